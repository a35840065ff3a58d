/*
 * Turns the fields of a panel into SmoothSettings, builds the jobs that smooth with them, and
 * words, draws or commits the SmoothResult that comes back. PreviewTool reaches this code through
 * the overrides: a field edit calls changed(), key() and same_key() tell whether two requests are
 * equal, and full_job or copy_job supplies the work. Results travel as std::any and are opened by
 * as_smooth. The widgets are read while a job is being built, so the running job touches none of
 * them.
 */
#include "tovrik/smooth_tool.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpinBox>
#include <QVBoxLayout>
#include <vtkPolyData.h>

#include "tovrik/numbers.h"
#include "tovrik/operations.h"
#include "tovrik/printcheck.h"
#include "tovrik/spin.h"

namespace tovrik {

namespace {

// Casting to a reference copies nothing, so what is returned lives only as long as the std::any;
// one that holds another type throws std::bad_any_cast.
const SmoothResult& as_smooth(const std::any& result) { return std::any_cast<const SmoothResult&>(result); }


}  // namespace

SmoothTool::SmoothTool(ToolHost* window)
    : PreviewTool(window, {"Smooth", "smooth", "Smoothing…", 300, true}) {
  auto* form = new QFormLayout();
  method_box = new QComboBox(this);
  // The second argument is the item's data, which settings() reads as the method; the shown text
  // matters too, since commit takes its first word.
  method_box->addItem("Taubin (keeps volume)", QString::fromStdString(TAUBIN));
  method_box->addItem("Laplacian (shrinks)", QString::fromStdString(LAPLACIAN));
  form->addRow("Method:", method_box);
  passes_field = new QSpinBox(this);
  passes_field->setRange(1, 500);
  passes_field->setValue(10);
  form->addRow("Passes:", passes_field);
  strength_field = new SpinBox(this);
  strength_field->setDecimals(2);
  strength_field->setRange(0.01, 1.0);
  strength_field->setSingleStep(0.05);
  strength_field->setValue(0.5);
  form->addRow("Strength:", strength_field);
  fields->addLayout(form);

  boundary_box = new QCheckBox("Keep open borders in place", this);
  boundary_box->setChecked(true);
  fields->addWidget(boundary_box);
  auto* feature_row = new QHBoxLayout();
  features_box = new QCheckBox("Keep edges sharper than", this);
  angle_field = new SpinBox(this);
  angle_field->setSuffix("°");
  angle_field->setDecimals(2);
  angle_field->setRange(1.0, 179.0);
  angle_field->setSingleStep(1.0);
  angle_field->setValue(DEFAULT_FEATURE_ANGLE);
  feature_row->addWidget(features_box);
  feature_row->addWidget(angle_field);
  fields->addLayout(feature_row);

  // Connected after the initial values are set, so filling in the defaults does not call
  // changed().
  connect(method_box, &QComboBox::currentIndexChanged, this, [this] { changed(); });
  connect(passes_field, &QSpinBox::valueChanged, this, [this] { changed(); });
  connect(strength_field, &QDoubleSpinBox::valueChanged, this, [this] { changed(); });
  connect(boundary_box, &QCheckBox::toggled, this, [this] { changed(); });
  connect(features_box, &QCheckBox::toggled, this, [this] { changed(); });
  connect(angle_field, &QDoubleSpinBox::valueChanged, this, [this] { changed(); });
  update_enabling();
}

SmoothSettings SmoothTool::settings() const {
  SmoothSettings s;
  s.iterations = passes_field->value();
  // Passed on unclipped: with 0.8 the Laplacian method steps by 0.8, while smooth_factors limits
  // Taubin to 0.65.
  s.strength = strength_field->value();
  s.method = method_box->currentData().toString().toStdString();
  s.preserve_boundary = boundary_box->isChecked();
  s.preserve_features = features_box->isChecked();
  s.feature_angle = angle_field->value();
  return s;
}

const SmoothResult* SmoothTool::smooth_result() const {
  return has_result() ? &as_smooth(result()) : nullptr;
}

std::any SmoothTool::key() const {
  std::optional<IdArray> faces;
  if (selected_scope() && object_id()) {
    IdArray ids = window()->selection.selected_faces(*object_id());
    // Sorted so that the order of picking does not matter: 7, 2, 5 and 5, 7, 2 both become 2, 5,
    // 7. An empty selection stays an empty list, which differs from none, the whole mesh.
    std::sort(ids.begin(), ids.end());
    faces = std::move(ids);
  }
  return Key{settings(), std::move(faces)};
}

bool SmoothTool::same_key(const std::any& a, const std::any& b) const {
  const Key& x = std::any_cast<const Key&>(a);
  const Key& y = std::any_cast<const Key&>(b);
  if (!(x.first == y.first) || x.second.has_value() != y.second.has_value()) return false;
  // The four-iterator form compares lengths as well, so selections of different sizes are unequal
  // and neither is read past its end.
  return !x.second || std::equal(x.second->begin(), x.second->end(), y.second->begin(), y.second->end());
}

JobFunction SmoothTool::full_job(const Mesh& copy, const std::optional<IdArray>& faces) const {
  // The settings are captured by value here, so later edits of the fields cannot change a job
  // already built.
  return [copy, faces, s = settings()](JobContext& context) -> std::any { return smooth_job(context, copy, s, faces); };
}

JobFunction SmoothTool::copy_job(LodCache& cache, const LodKey& lod_key, const LodSource& source) const {
  return [&cache, lod_key, source, s = settings()](JobContext& context) -> std::any {
    // No triangle choice is passed, because triangle indices belong to the full mesh and mean
    // nothing on a reduced copy. The cache is captured by reference and must outlive the job.
    return preview_job(context, cache, lod_key, source, smooth_job, s, std::optional<IdArray>{});
  };
}

QString SmoothTool::result_report(const std::any& any) const {
  const SmoothResult& r = as_smooth(any);
  const ObjectPtr obj = object();
  // Distances come in the mesh's own unit and are multiplied by this: 0.2 at a scale of 10 reads
  // as 2. The volume and area changes are ratios and need no scaling.
  const double scale = current_placed_scale();
  const Units units = obj ? obj->units() : Units::MILLIMETER;
  QString text = QString("Moved %1 vertices: max %2, mean %3.<br>")
                     .arg(QString::fromStdString(format_count(r.moved_vertices)),
                          length_text(r.max_displacement * scale, units), length_text(r.mean_displacement * scale, units));
  text += r.volume_change ? QString("Volume change %1").arg(signed_percent(*r.volume_change))
                          : QString("Open surface (no volume)");
  text += QString(", area change %1.").arg(signed_percent(r.area_change));
  if (r.preview_triangles.value_or(0) > 0) text += copy_line(*r.preview_triangles);
  // The bounds are fractions: a volume going from 1000 to 985 gives −0.015 and warns, while a
  // change of exactly 1% does not. An open surface has no volume change and gets neither warning.
  if (r.volume_change && *r.volume_change < -0.01)
    text += "<br>" + warning("Noticeable shrinkage; Taubin or fewer passes keep the size better.");
  else if (r.volume_change && *r.volume_change > 0.01)
    text += "<br>" + warning("Noticeable growth; fewer passes keep the size better.");
  if (r.held_vertices > 0)
    text += "<br>" + warning(QString("Kept %1 vertices in place: moving them would have made the surface cross "
                                     "itself.")
                                 .arg(QString::fromStdString(format_count(r.held_vertices))));
  if (!r.crossings_checked)
    text += "<br>" + warning(QString("Not checked for new self-intersections: more than %1 triangles moved.")
                                 .arg(QString::fromStdString(format_count(SELF_INTERSECTION_LIMIT))));
  return text;
}

std::int64_t SmoothTool::preview_triangles(const std::any& result) const {
  return as_smooth(result).preview_triangles.value_or(0);
}

QString SmoothTool::commit(const std::any& result) {
  // The method word is the first word of the shown method text.
  const QString method = method_box->currentText().section(' ', 0, 0);
  // Needs a current object, since object_id() is dereferenced unchecked.
  commit_smooth(window()->undo_stack, *object_id(), as_smooth(result), method.toStdString());
  return "Smoothing applied. Undo with ⌘Z.";
}

Mesh SmoothTool::drawn_mesh(const std::any& result) const { return as_smooth(result).mesh; }

void SmoothTool::write_opening(const SceneObject& object) {
  // The name goes into rich text, so it is escaped, or a "<" in it would be read as markup. Both
  // values go into one arg call, which keeps a "%2" inside a name from being replaced.
  heading->setText(QString("<b>%1</b> — %2 vertices.")
                       .arg(QString::fromStdString(object.name()).toHtmlEscaped(),
                            QString::fromStdString(format_count(object.mesh()->GetNumberOfPoints()))));
  report->setText("Preview shows the smoothed surface and how much it shrinks.");
}

void SmoothTool::update_enabling() { angle_field->setEnabled(features_box->isChecked()); }

}  // namespace tovrik
