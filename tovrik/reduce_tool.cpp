/*
 * Drives a panel that turns two linked number fields and three options into decimation settings,
 * hands them to background jobs and reports what comes back. Edits end in changed(), while key()
 * and same_key() let the settings of two moments be compared. A job runs either on the full mesh
 * or on a reduced copy with a proportionally smaller target, and both deliver a DecimateResult
 * inside a std::any. The two linked fields share triangles_ and the syncing_ flag, so triangles_
 * has to be counted before either field can be derived from the other.
 */
#include "tovrik/reduce_tool.h"

#include <algorithm>
#include <cmath>

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QSpinBox>
#include <QVBoxLayout>
#include <vtkPolyData.h>

#include "tovrik/numbers.h"
#include "tovrik/operations.h"
#include "tovrik/spin.h"

namespace tovrik {

namespace {

// The reference points into the std::any, so it is valid only as long as that object lives; a
// std::any holding another type makes the cast throw.
const DecimateResult& as_reduce(const std::any& result) { return std::any_cast<const DecimateResult&>(result); }

QString count_text(std::int64_t n) { return QString::fromStdString(format_count(n)); }

// To the nearest whole number, a half going to the even neighbour.
std::int64_t round_even(double value) { return static_cast<std::int64_t>(std::nearbyint(value)); }

// The target for a share of T triangles.
std::int64_t target_for(std::int64_t triangles, double percent) {
  // The floor of 4 matches the target field's minimum: 1,001 triangles at 50 % give 500.5, rounded
  // to 500, while 5 at 50 % give 2.5, rounded to 2 and raised to 4.
  return std::max<std::int64_t>(round_even(static_cast<double>(triangles) * percent / 100.0), 4);
}

}  // namespace

ReduceTool::ReduceTool(ToolHost* window) : PreviewTool(window, {"Reduce", "reduce", "Reducing…", 300, false}) {
  auto* form = new QFormLayout();
  keep_field = new SpinBox(this);
  keep_field->setSuffix(" % of triangles");
  keep_field->setDecimals(1);
  keep_field->setRange(0.1, 100.0);
  keep_field->setSingleStep(1.0);
  keep_field->setValue(50.0);
  form->addRow("Keep:", keep_field);
  target_field = new QSpinBox(this);
  // The C locale of the panels omits group separators by default: this field shows
  // them ("134,343") and reads them back.
  QLocale grouped = QLocale::c();
  grouped.setNumberOptions(QLocale::DefaultNumberOptions);
  target_field->setLocale(grouped);
  target_field->setGroupSeparatorShown(true);
  // The upper limit stays below the largest 32-bit int, which is what QSpinBox stores.
  target_field->setRange(4, 2'000'000'000);
  form->addRow("Target:", target_field);
  fields->addLayout(form);

  boundary_box = new QCheckBox("Keep open borders in place", this);
  boundary_box->setChecked(true);
  fields->addWidget(boundary_box);
  auto* sharp_row = new QHBoxLayout();
  sharp_box = new QCheckBox("Preserve sharp edges sharper than", this);
  angle_field = new SpinBox(this);
  angle_field->setSuffix("°");
  angle_field->setDecimals(2);
  angle_field->setRange(1.0, 179.0);
  angle_field->setSingleStep(1.0);
  angle_field->setValue(DECIMATE_FEATURE_ANGLE);
  sharp_row->addWidget(sharp_box);
  sharp_row->addWidget(angle_field);
  fields->addLayout(sharp_row);

  // Connected only after the starting values are set, so filling the fields above triggers none of
  // these handlers.
  connect(keep_field, &QDoubleSpinBox::valueChanged, this, [this] { keep_changed(); });
  connect(target_field, &QSpinBox::valueChanged, this, [this] { target_changed(); });
  connect(boundary_box, &QCheckBox::toggled, this, [this] { changed(); });
  connect(sharp_box, &QCheckBox::toggled, this, [this] { changed(); });
  connect(angle_field, &QDoubleSpinBox::valueChanged, this, [this] { changed(); });
  update_enabling();
}

DecimateSettings ReduceTool::settings() const {
  DecimateSettings s;
  s.target_triangles = target_field->value();
  s.preserve_boundary = boundary_box->isChecked();
  s.preserve_sharp = sharp_box->isChecked();
  s.feature_angle = angle_field->value();
  return s;
}

const DecimateResult* ReduceTool::reduce_result() const { return has_result() ? &as_reduce(result()) : nullptr; }

void ReduceTool::count_triangles(const SceneObject& object) {
  triangles_ = object.mesh()->GetNumberOfPolys();
  heading->setText(QString("<b>%1</b> — %2 triangles.")
                       .arg(QString::fromStdString(object.name()).toHtmlEscaped(), count_text(triangles_)));
  // Lowering the maximum can clamp the target and emit valueChanged. Unguarded, going from 1,000
  // triangles at 50 % to 300 would clamp 500 to 300 and turn the share into 100 %; guarded, the
  // share stays 50 % and the target becomes 150.
  syncing_ = true;
  // At least 4, so that an empty or tiny mesh cannot push the maximum below the field's minimum.
  target_field->setMaximum(static_cast<int>(std::clamp<std::int64_t>(triangles_, 4, 2'000'000'000)));
  target_field->setValue(static_cast<int>(std::min<std::int64_t>(target_for(triangles_, keep_field->value()),
                                                                  2'000'000'000)));
  syncing_ = false;
}

void ReduceTool::keep_changed() {
  if (!active() || syncing_) return;
  syncing_ = true;
  target_field->setValue(
      static_cast<int>(std::min<std::int64_t>(target_for(triangles_, keep_field->value()), 2'000'000'000)));
  syncing_ = false;
  changed();
}

void ReduceTool::target_changed() {
  if (!active() || syncing_) return;
  syncing_ = true;
  // The percentage is rounded to one decimal, but the typed count stays exact because syncing_
  // stops keep_changed() from writing back: 1,234 of 100,000 shows as 1.2 %, which would otherwise
  // reset the target to 1,200. The divisor of at least 1 covers an empty mesh.
  keep_field->setValue(100.0 * target_field->value() / static_cast<double>(std::max<std::int64_t>(triangles_, 1)));
  syncing_ = false;
  changed();
}

std::any ReduceTool::key() const { return settings(); }

// std::any has no equality of its own, so both keys are cast back to the type that key() stores.
bool ReduceTool::same_key(const std::any& a, const std::any& b) const {
  return std::any_cast<const DecimateSettings&>(a) == std::any_cast<const DecimateSettings&>(b);
}

JobFunction ReduceTool::full_job(const Mesh& copy, const std::optional<IdArray>&) const {
  // The settings are captured by value when the job is created, so the job never reads the widgets
  // and later edits do not alter it.
  return [copy, s = settings()](JobContext& context) -> std::any { return decimate_job(context, copy, s); };
}

JobFunction ReduceTool::copy_job(LodCache& cache, const LodKey& lod_key, const LodSource& source) const {
  const DecimateSettings s = settings();
  // An absolute target would be wrong for a smaller copy, so it is turned into a share of the full
  // count: 250,000 of 1,000,000 is 0.25, which asks a copy of 80,000 triangles for 20,000.
  const double share = static_cast<double>(s.target_triangles) / static_cast<double>(std::max<std::int64_t>(triangles_, 1));
  auto scaled = for_preview([s, share](const Mesh& reduced) {
    DecimateSettings r = s;
    r.target_triangles = std::max<std::int64_t>(
        4, round_even(static_cast<double>(reduced->GetNumberOfPolys()) * share));
    return r;
  });
  // The cache is captured by reference and must outlive the job; the other captures are held by
  // value.
  return [&cache, lod_key, source, scaled](JobContext& context) -> std::any {
    return preview_job(context, cache, lod_key, source, decimate_job, scaled);
  };
}

QString ReduceTool::result_report(const std::any& any) const {
  const DecimateResult& r = as_reduce(any);
  const ObjectPtr obj = object();
  // Deviations are multiplied by the placed scale before they are shown as lengths; the relative
  // maximum is a ratio and needs no scaling.
  const double scale = current_placed_scale();
  const Units units = obj ? obj->units() : Units::MILLIMETER;
  QString text = QString("%1 → %2 triangles (%3 fewer).<br>Deviation from the original: max %4 (%5 of the size), "
                         "mean %6.")
                     .arg(count_text(r.triangles_before), count_text(r.triangles_after),
                          QString::asprintf("%.0f%%", r.reduction() * 100.0),
                          length_text(r.max_deviation * scale, units), QString::asprintf("%.2f%%", r.relative_max * 100.0),
                          length_text(r.mean_deviation * scale, units));
  if (r.preview_triangles.value_or(0) > 0) text += copy_line(*r.preview_triangles);
  if (r.flaps_removed > 0)
    text += QString("<br>Removed %1 stray triangle(s) the reducer left hanging off an edge.").arg(r.flaps_removed);
  if (!r.warning.empty()) text += "<br>" + warning(QString::fromStdString(r.warning));
  return text;
}

std::int64_t ReduceTool::preview_triangles(const std::any& result) const {
  return as_reduce(result).preview_triangles.value_or(0);
}

QString ReduceTool::commit(const std::any& result) {
  const DecimateResult& r = as_reduce(result);
  // Dereferences the object id unchecked, so an object must be set when this is called.
  commit_decimate(window()->undo_stack, *object_id(), r);
  return QString("Reduced to %1 triangles. Undo with ⌘Z.").arg(count_text(r.triangles_after));
}

Mesh ReduceTool::drawn_mesh(const std::any& result) const { return as_reduce(result).mesh; }

void ReduceTool::write_opening(const SceneObject& object) {
  count_triangles(object);
  report->setText("Preview shows the reduced mesh and how far it moved.");
}

// Recounting also derives the target afresh from the current share, replacing a count typed
// earlier.
void ReduceTool::mesh_changed(const SceneObject& object) { count_triangles(object); }

// Disabling the field does not clear it: settings() still passes its angle on, next to the
// preserve_sharp flag.
void ReduceTool::update_enabling() { angle_field->setEnabled(sharp_box->isChecked()); }

}  // namespace tovrik
