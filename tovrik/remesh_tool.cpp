/*
 * Lets the user pick an edge length, runs the remesh as a job and reports on, draws or commits the
 * outcome. The length field feeds both the key that tells one request from another and the jobs
 * themselves, which end in remesh_job with either the chosen triangles or none. Results travel as
 * std::any holding a RemeshResult. The field and the report use placed lengths while the mesh
 * keeps its own, so the placed scale divides on the way in and multiplies on the way out.
 */
#include "tovrik/remesh_tool.h"

#include <algorithm>
#include <cmath>

#include <QFormLayout>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <vtkPolyData.h>

#include "tovrik/numbers.h"
#include "tovrik/operations.h"
#include "tovrik/spin.h"
#include "tovrik/topology.h"

namespace tovrik {

namespace {

const RemeshResult& as_remesh(const std::any& result) { return std::any_cast<const RemeshResult&>(result); }

QString count_text(std::int64_t n) { return QString::fromStdString(format_count(n)); }

// An absent list must stay distinct from an empty one: remesh_job remeshes the whole mesh for the
// first, while remesh_patch refuses the second.
std::optional<std::vector<std::int64_t>> as_vector(const std::optional<IdArray>& faces) {
  if (!faces) return std::nullopt;
  return std::vector<std::int64_t>(faces->begin(), faces->end());
}

}  // namespace

std::optional<double> sampled_mean_edge(vtkPolyData* mesh) {
  const TriangleArray faces = faces_of(mesh);
  const std::int64_t m = faces.rows();
  if (m == 0) return std::nullopt;
  // Integer division keeps the sample below 400,000 triangles: 399,999 give step 1 and are all
  // measured, 1,000,000 give step 5 and 200,000 samples.
  const std::int64_t step = std::max<std::int64_t>(1, m / 200'000);
  double sum = 0.0;
  std::int64_t edges = 0;
  for (std::int64_t f = 0; f < m; f += step) {
    double p[3][3];
    for (int k = 0; k < 3; ++k) mesh->GetPoint(faces(f, k), p[k]);
    for (int k = 0; k < 3; ++k) {
      const double* a = p[k];
      const double* b = p[(k + 1) % 3];
      sum += std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
      ++edges;
    }
  }
  return sum / static_cast<double>(edges);
}

RemeshTool::RemeshTool(ToolHost* window) : PreviewTool(window, {"Remesh", "remesh", "Remeshing…", 400, true}) {
  auto* form = new QFormLayout();
  length_field = new SpinBox(this);
  length_field->setToolTip("Target length of the new triangle edges");
  // A Qt double spin box stops at 99.99 by default, which would clamp longer edges.
  length_field->setMaximum(1e9);
  form->addRow("Edge length:", length_field);
  fields->addLayout(form);
  connect(length_field, &QDoubleSpinBox::valueChanged, this, [this] { changed(); });
}

const RemeshResult* RemeshTool::remesh_result() const { return has_result() ? &as_remesh(result()) : nullptr; }

// With a placed scale of 2, a field value of 10 asks the job for edges of 5 in mesh coordinates.
double RemeshTool::own_length() const { return length_field->value() / current_placed_scale(); }

std::any RemeshTool::key() const {
  std::optional<IdArray> faces;
  if (selected_scope() && object_id()) {
    IdArray ids = window()->selection.selected_faces(*object_id());
    // same_key compares the ids position by position, so sorting makes the order of selection
    // irrelevant.
    std::sort(ids.begin(), ids.end());
    faces = std::move(ids);
  }
  return Key{length_field->value(), std::move(faces)};
}

bool RemeshTool::same_key(const std::any& a, const std::any& b) const {
  const Key& x = std::any_cast<const Key&>(a);
  const Key& y = std::any_cast<const Key&>(b);
  if (x.first != y.first || x.second.has_value() != y.second.has_value()) return false;
  // Both sides agree on having a list by now; the four-iterator form also rejects lists of
  // different lengths.
  return !x.second || std::equal(x.second->begin(), x.second->end(), y.second->begin(), y.second->end());
}

JobFunction RemeshTool::full_job(const Mesh& copy, const std::optional<IdArray>& faces) const {
  // The length is read when the job is made, so later edits of the field do not reach it.
  return [copy, faces = as_vector(faces), length = own_length()](JobContext& context) -> std::any {
    return remesh_job(context, copy, length, faces);
  };
}

JobFunction RemeshTool::copy_job(LodCache& cache, const LodKey& lod_key, const LodSource& source) const {
  // The cache is held by reference and must outlive the job; the key and source are copied.
  return [&cache, lod_key, source, length = own_length()](JobContext& context) -> std::any {
    return preview_job(context, cache, lod_key, source, remesh_job, length,
                       std::optional<std::vector<std::int64_t>>{});
  };
}

QString RemeshTool::result_report(const std::any& any) const {
  const RemeshResult& r = as_remesh(any);
  if (!r.ok()) return warning(QString("Not possible: %1.").arg(QString::fromStdString(r.error)));
  const ObjectPtr obj = object();
  const double scale = current_placed_scale();
  const Units units = obj ? obj->units() : Units::MILLIMETER;
  // The spread is a fraction, so 0.25 shows as 25%.
  QString text = QString("%1 → %2 triangles.<br>New edges: average %3, spread %4.<br>Deviation from the original: "
                         "max %5, mean %6.<br>Topology and winding checked ✓")
                     .arg(count_text(r.triangles_before), count_text(r.triangles_after),
                          length_text(r.edge_mean * scale, units), QString::asprintf("%.0f%%", r.edge_spread * 100.0),
                          length_text(r.max_deviation * scale, units), length_text(r.mean_deviation * scale, units));
  if (r.preview_triangles.value_or(0) > 0) text += copy_line(*r.preview_triangles);
  return text;
}

std::int64_t RemeshTool::preview_triangles(const std::any& result) const {
  return as_remesh(result).preview_triangles.value_or(0);
}

QString RemeshTool::commit(const std::any& result) {
  // Needs a current object, since the id is dereferenced unchecked.
  commit_remesh(window()->undo_stack, *object_id(), as_remesh(result));
  return "Remesh applied. Undo with ⌘Z.";
}

Mesh RemeshTool::drawn_mesh(const std::any& result) const {
  const RemeshResult& r = as_remesh(result);
  return r.ok() ? r.mesh : nullptr;
}

void RemeshTool::size_length(const SceneObject& object, std::optional<double> mean) {
  // Keeps the value set here from triggering changed() as if the user had typed it.
  const QSignalBlocker block(length_field);
  // Compares with the sizing stored by the previous call, so sized_ may be replaced only at the
  // end. Without a factor the field restarts from the mean, otherwise the user's value is scaled.
  const auto factor = resize_factor(object, sized_);
  if (!factor) {
    const double typical = mean.value_or(1.0);
    fit_decimals(length_field, typical, true);
    length_field->setValue(round_default(typical, 3));
  } else {
    scale_length(length_field, *factor);
  }
  if (mean) length_field->setSingleStep(*mean / 10.0);
  length_field->setSuffix(" " + QString::fromStdString(units_text(object.units())));
  sized_ = sizing(object);
}

void RemeshTool::write_opening(const SceneObject& object) {
  const double mean = sampled_mean_edge(object.mesh()).value_or(1.0) * current_placed_scale();
  size_length(object, mean);
  // One arg() call fills all places together, so an object name containing %2 is left alone;
  // escaping keeps its markup from being rendered.
  heading->setText(QString("<b>%1</b> — %2 triangles, average edge %3.")
                       .arg(QString::fromStdString(object.name()).toHtmlEscaped(),
                            count_text(object.mesh()->GetNumberOfPolys()), length_text(mean, object.units())));
  report->setText("Preview shows the new triangles and how far they moved.");
}

void RemeshTool::mesh_changed(const SceneObject&) {
  // After the change handling, at the next turn of the event loop: the length
  // follows a conversion of the object's unit.
  QTimer::singleShot(0, this, [this] {
    // The object is looked up again because it may be gone by the time the timer fires.
    if (const ObjectPtr obj = object()) size_length(*obj, std::nullopt);
  });
}

}  // namespace tovrik
