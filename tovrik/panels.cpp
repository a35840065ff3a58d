/*
 * Gives tool panels their shared texts and the decisions behind their widgets. It reads the scene
 * and the job list without changing them and writes only to the labels, combo boxes and spin boxes
 * it is given. Length settings follow an object through a record: sizing() notes its unit and
 * diagonal, resize_factor() later compares that record with the object as it is now, and
 * scale_length() applies the resulting factor to a field.
 */
#include "tovrik/panels.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <vtkPolyData.h>

#include "tovrik/display.h"
#include "tovrik/numbers.h"
#include "tovrik/spin.h"
#include "tovrik/tool_host.h"

namespace tovrik {

QString length_text(double value, Units units, int digits, int power) {
  return QString::fromStdString(format_length(value, units_text(units), digits, power));
}

QString warning(const QString& text) {
  return QStringLiteral("<span style='color:%1'>⚠ %2</span>")
      .arg(QLatin1String(WARNING_COLOR), text);
}

void show_refusal(QLabel* label, const QString& reason) {
  // The line below adds its own full stop, so "Mesh is locked." and "Mesh is locked" both end with
  // exactly one.
  QString clause = reason;
  while (clause.endsWith(QLatin1Char('.'))) clause.chop(1);
  // The reason is plain text (an error's sentence, object names in it); the label
  // shows rich text.
  const QString line = warning(QStringLiteral("Not applied: %1.").arg(clause.toHtmlEscaped()));
  // The present text goes back unescaped because it may already hold markup, and repeated refusals
  // pile up as further lines.
  const QString current = label->text();
  label->setText(current.isEmpty() ? line : current + QStringLiteral("<br>") + line);
}

void show_refusal(QLabel* label, const std::exception& reason) {
  show_refusal(label, QString::fromUtf8(reason.what()));
}

bool scan_in_background(std::int64_t triangles, std::size_t active_compute_jobs,
                        std::size_t max_pending) {
  if (triangles <= SCAN_INLINE) return false;
  // A full queue gives false just as a small mesh does, so the result alone does not tell which
  // case applied.
  return active_compute_jobs < max_pending;
}

bool scan_in_background(const ToolHost& window, const SceneObject& object) {
  std::size_t compute = 0;
  for (const JobPtr& job : window.jobs.active_jobs())
    if (!job->io) ++compute;
  return scan_in_background(object.mesh()->GetNumberOfPolys(), compute, window.jobs.max_pending());
}

void fill_object_box(QComboBox* box, const std::vector<ObjectPtr>& objects) {
  const QVariant kept = box->currentData();
  const bool blocked = box->blockSignals(true);
  box->clear();
  for (const auto& object : objects)
    box->addItem(QString::fromStdString(object->name()), QString::fromStdString(object->id()));
  // With nothing chosen before, or the old id gone, this is -1; an empty box keeps -1, which means
  // no selection.
  int index = kept.isValid() ? box->findData(kept) : -1;
  if (index < 0 && box->count() > 0) index = 0;
  box->setCurrentIndex(index);
  box->blockSignals(blocked);
}

std::optional<std::string> default_partner(const Scene& scene, const std::string& a) {
  const std::vector<ObjectPtr> objects = scene.objects();
  std::optional<Bounds> own;
  // When this stays empty, each gap below is 0 and visibility, then scene order, decides.
  if (scene.contains(a)) own = world_bounds({scene.get(a)}, false, Units::MILLIMETER);
  // (hidden, gap, scene position): the smallest wins.
  using Rank = std::tuple<bool, double, std::size_t>;
  std::optional<Rank> best;
  std::optional<std::string> chosen;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const ObjectPtr& other = objects[i];
    if (other->id() == a) continue;
    double gap = 0.0;
    const std::optional<Bounds> box = world_bounds({other}, false, Units::MILLIMETER);
    if (own && box) {
      double squared = 0.0;
      for (int axis = 0; axis < 3; ++axis) {
        // At most one difference is positive: 0..10 against 14..20 gives 4, and overlapping ranges
        // give 0. Axis gaps of 3, 4 and 0 make a distance of 5.
        const double apart = std::max({0.0, (*box)[2 * axis] - (*own)[2 * axis + 1],
                                       (*own)[2 * axis] - (*box)[2 * axis + 1]});
        squared += apart * apart;
      }
      gap = std::sqrt(squared);
    }
    const Rank rank{!other->visible(), gap, i};
    if (!best || rank < *best) {
      best = rank;
      chosen = other->id();
    }
  }
  return chosen;
}

double placed_scale(const SceneObject& object) {
  const double det = object.transform().topLeftCorner<3, 3>().determinant();
  // Doubling all axes gives a determinant of 8 and a scale of 2; the absolute value lets a
  // mirrored placement count the same.
  const double scale = std::cbrt(std::abs(det));
  return scale == 0.0 || !std::isfinite(scale) ? 1.0 : scale;
}

bool moved_only(const Scene& scene, const std::string& object_id, std::optional<double> scale) {
  if (!scale) return false;
  const auto revision = scene.revision(object_id);
  const auto mesh_revision = scene.mesh_revision(object_id);
  if (revision == mesh_revision) return false;
  const double now = placed_scale(*scene.get(object_id));
  return std::abs(now - *scale) <= 1e-9 * std::max(std::abs(now), std::abs(*scale));
}

Sizing sizing(const SceneObject& object) {
  double diagonal = 0.0;
  vtkPolyData* mesh = object.mesh();
  // VTK reports inverted bounds (1, -1) for an empty mesh, which would pass as a diagonal of about
  // 3.46.
  if (mesh != nullptr && mesh->GetNumberOfPoints() > 0) {
    double b[6];
    mesh->GetBounds(b);
    diagonal = std::hypot(b[1] - b[0], b[3] - b[2], b[5] - b[4]);
  }
  if (diagonal == 0.0 || !std::isfinite(diagonal)) diagonal = 1.0;
  return {object.id(), object.units(), diagonal};
}

std::optional<double> resize_factor(const SceneObject& object, const std::optional<Sizing>& sized) {
  if (!sized || sized->object_id != object.id()) return std::nullopt;
  if (object.units() == sized->units) return 1.0;
  const double factor = unit_scale(sized->units, object.units());
  // Both diagonals are nonzero and finite when they come from sizing(), so the logarithms are
  // usable. With a factor of 0.1, a ratio near 0.1 means converted and one near 1 means
  // relabelled.
  const double ratio = sizing(object).diagonal / sized->diagonal;
  // A conversion scales the coordinates by the unit factor; a relabelling keeps them.
  if (std::abs(std::log(ratio / factor)) < std::abs(std::log(ratio))) return factor;
  return 1.0;
}

void scale_length(QDoubleSpinBox* field, double factor) {
  if (factor == 1.0) return;
  const double value = round_default(field->value() * factor, 4);
  const bool blocked = field->blockSignals(true);
  field->setSingleStep(field->singleStep() * factor);
  // This comes before setValue because a QDoubleSpinBox rounds to its current decimals: with two,
  // 0.0125 would be stored as 0.01.
  fit_decimals(field, value / 10, field->minimum() > 0);
  field->setValue(value);
  field->blockSignals(blocked);
}

}  // namespace tovrik
