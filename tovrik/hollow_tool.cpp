#include "tovrik/hollow_tool.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStringList>
#include <QWidget>
#include <vtkActor.h>
#include <vtkDiskSource.h>
#include <vtkPolyData.h>

#include "tovrik/holes.h"
#include "tovrik/numbers.h"
#include "tovrik/placement.h"
#include "tovrik/preview_tool.h"
#include "tovrik/solidify.h"
#include "tovrik/spin.h"
#include "tovrik/view.h"

namespace tovrik {

namespace {

QString count_text(std::int64_t n) { return QString::fromStdString(format_count(n)); }

QString plain(const std::string& text) { return QString::fromStdString(text).toHtmlEscaped(); }

QString unit_suffix(const SceneObject& object) { return " " + QString::fromStdString(units_text(object.units())); }

// A drain marker's lift off the surface, as a share of its radius, so it is not
// hidden in the surface it sits on.
constexpr double MARKER_LIFT = 0.05;
// The least radius of a drain marker, as a share of the diagonal of the model's box.
constexpr double MARKER_SHARE = 0.01;

}  // namespace

HollowTool::HollowTool(ToolHost* window)
    : RebuildTool("Hollow / Thicken",
                  "Hollow keeps the outside and adds an inner wall, to save material and print time, with drain holes "
                  "so resin can run out. Thicken turns a surface, open or closed, into a solid of the given thickness.",
                  false, window) {
  QFormLayout* form = settings_form();

  auto* modes = new QWidget(widget());
  auto* mode_row = new QHBoxLayout(modes);
  mode_row->setContentsMargins(0, 0, 0, 0);
  auto* group = new QButtonGroup(this);
  hollow_button = new QRadioButton("Hollow", modes);
  thicken_button = new QRadioButton("Thicken", modes);
  group->addButton(hollow_button);
  group->addButton(thicken_button);
  hollow_button->setChecked(true);
  mode_row->addWidget(hollow_button);
  mode_row->addWidget(thicken_button);
  mode_row->addStretch();
  form->addRow(modes);
  connect(hollow_button, &QRadioButton::toggled, this, [this] { _mode_changed(); });

  thickness_label = new QLabel("Wall thickness:", widget());
  thickness_box = _length_box();
  form->addRow(thickness_label, thickness_box);
  detail_box = _detail_box();
  form->addRow("Detail:", detail_box);
  keep_count_box = new QCheckBox("Keep about the original's triangle count", widget());
  keep_count_box->setChecked(true);
  connect(keep_count_box, &QCheckBox::toggled, this, [this] { _changed(); });
  form->addRow(keep_count_box);

  drains_box = new QComboBox(widget());
  drains_box->addItem("None", 0);
  drains_box->addItem("1 at the bottom", 1);
  drains_box->addItem("2 at the bottom", 2);
  drains_box->setCurrentIndex(2);
  drains_box->setToolTip(
      "Holes at the lowest points as the model sits, so resin can run out; a second one lets air in. Click the "
      "model to add holes of your own.");
  connect(drains_box, &QComboBox::currentIndexChanged, this, [this] { _changed(); });
  form->addRow("Drain holes:", drains_box);
  diameter_box = _length_box();
  diameter_box->setToolTip("Drain hole diameter");
  form->addRow("Hole diameter:", diameter_box);

  auto* placed_row = new QWidget(widget());
  auto* placed_layout = new QHBoxLayout(placed_row);
  placed_layout->setContentsMargins(0, 0, 0, 0);
  placed_line = new QLabel(placed_row);
  placed_line->setWordWrap(true);
  clear_button = new QPushButton("Clear", placed_row);
  clear_button->setToolTip("Remove the holes you placed by clicking");
  placed_layout->addWidget(placed_line, 1);
  placed_layout->addWidget(clear_button);
  connect(clear_button, &QPushButton::clicked, this, [this] { clear_drains(); });
  form->addRow(placed_row);
  _update_placed_line();
}

std::string HollowTool::mode() const { return hollow_button->isChecked() ? HOLLOW : THICKEN; }

void HollowTool::_mode_changed() {
  const bool hollow = mode() == HOLLOW;
  thickness_label->setText(hollow ? "Wall thickness:" : "Thickness:");
  thickness_box->setToolTip(hollow ? "How thick the remaining wall is, measured inward from the surface"
                                   : "The solid's total thickness, half on each side of the surface");
  QFormLayout* form = settings_form();
  for (QWidget* row : {static_cast<QWidget*>(drains_box), static_cast<QWidget*>(diameter_box),
                       placed_line->parentWidget()})
    form->setRowVisible(row, hollow);
  _changed();
}

void HollowTool::_update_placed_line() {
  const auto n = static_cast<std::int64_t>(placed_.size());
  if (n == 0)
    placed_line->setText("Click the model to place more holes.");
  else
    placed_line->setText(QString("%1 %2 placed by clicking.").arg(count_text(n), n == 1 ? "hole" : "holes"));
  clear_button->setEnabled(n > 0);
}

// ---- defaults and units ----

void HollowTool::_set_defaults(const SceneObject& target) {
  {
    const QSignalBlocker block_hollow(hollow_button);
    const QSignalBlocker block_thicken(thicken_button);
    (find_holes(target.mesh()).empty() ? hollow_button : thicken_button)->setChecked(true);
  }
  _mode_changed();
  placed_.clear();
  _update_placed_line();
  // Millimetre sizes as placed: a 3 mm hole and a 2 mm wall.
  const double mm = unit_scale(Units::MILLIMETER, target.units());
  const QSignalBlocker block_diameter(diameter_box);
  const QSignalBlocker block_thickness(thickness_box);
  diameter_box->setSuffix(unit_suffix(target));
  fit_decimals(diameter_box, mm / 10.0);
  diameter_box->setSingleStep(round_default(mm / 2.0));
  diameter_box->setValue(round_default(3.0 * mm));
  thickness_box->setSuffix(unit_suffix(target));
  fit_decimals(thickness_box, 2.0 * mm / 10.0);
  thickness_box->setSingleStep(round_default(2.0 * mm / 4.0));
  thickness_box->setValue(round_default(2.0 * mm));
  // Where these and the detail would need more than MAX_VOXELS, the detail comes down
  // until the grid fits.
  _fit_detail(detail_box, target, [&](int detail) { return _pad(target, detail); });
}

void HollowTool::_rescale(const SceneObject& target, double factor) {
  for (SpinBox* box : {thickness_box, diameter_box}) {
    scale_length(box, factor);
    box->setSuffix(unit_suffix(target));
  }
  for (Drain& drain : placed_) drain.point *= factor;
}

// ---- drains ----

bool HollowTool::accepts_clicks() const { return active() && mode() == HOLLOW; }

bool HollowTool::add_drain_at(const std::string& id, std::int64_t face, const Vector3& position) {
  if (!accepts_clicks() || id != *object_id()) return false;
  const ObjectPtr target = object();
  vtkPolyData* mesh = target->mesh();
  if (face < 0 || face >= mesh->GetNumberOfCells()) return false;
  vtkIdType count = 0;
  const vtkIdType* corners = nullptr;
  mesh->GetCellPoints(face, count, corners);
  if (count < 3) return false;
  Vector3 a, b, c;
  mesh->GetPoint(corners[0], a.data());
  mesh->GetPoint(corners[1], b.data());
  mesh->GetPoint(corners[2], c.data());
  const Vector3 normal = (b - a).cross(c - a);
  if (!(normal.norm() > 0.0)) return false;
  const Matrix4 to_object = window()->display_matrix(*target).inverse();
  Drain drain;
  drain.point = (to_object * position.homogeneous()).hnormalized();
  drain.normal = normal.normalized();
  placed_.push_back(drain);
  _update_placed_line();
  _changed();
  return true;
}

void HollowTool::clear_drains() {
  placed_.clear();
  _update_placed_line();
  _changed();
}

std::optional<DrainSettings> HollowTool::_drain_settings() const {
  if (mode() != HOLLOW || !active()) return std::nullopt;
  const int automatic = drains_box->currentData().toInt();
  if (automatic == 0 && placed_.empty()) return std::nullopt;
  const ObjectPtr target = object();
  DrainSettings settings;
  settings.diameter = diameter_box->value() / placed_scale(*target);
  settings.automatic = automatic;
  settings.placed = placed_;
  // World up seen in object coordinates: the automatic holes go where the model is
  // lowest as it sits on the plate.
  const Vector3 up = target->transform().block<1, 3>(2, 0).transpose();
  if (up.norm() > 0.0) settings.up = up.normalized();
  return settings;
}

// ---- the job ----

RebuildTool::Key HollowTool::_key() const {
  Key key{mode() == HOLLOW ? 1.0 : 0.0, thickness_box->value(), static_cast<double>(detail_box->value()),
          keep_count_box->isChecked() ? 1.0 : 0.0};
  const std::optional<DrainSettings> drains = _drain_settings();
  key.push_back(drains ? 1.0 : 0.0);
  if (drains) {
    key.insert(key.end(), {drains->diameter, static_cast<double>(drains->automatic), drains->up.x(), drains->up.y(),
                           drains->up.z()});
    for (const Drain& drain : drains->placed)
      key.insert(key.end(), {drain.point.x(), drain.point.y(), drain.point.z(), drain.normal.x(), drain.normal.y(),
                             drain.normal.z()});
  }
  return key;
}

RebuildTool::JobArgs HollowTool::_job_args(const SceneObject& target) const {
  const double spacing = spacing_for(target.mesh(), detail_box->value());
  const std::optional<std::int64_t> reduce_to = _target(target, keep_count_box->isChecked());
  const double thickness = thickness_box->value() / placed_scale(target);
  // The notes' lengths as placed, in the object's unit.
  const ShownLength shown(placed_scale(target), units_text(target.units()));
  if (mode() == HOLLOW) {
    const std::optional<DrainSettings> drains = _drain_settings();
    return {"Hollow", [thickness, spacing, reduce_to, drains, shown](JobContext& context, vtkPolyData* mesh) {
              return std::any(hollow_job(context, mesh, thickness, spacing, reduce_to, drains, shown));
            }};
  }
  return {"Thicken", [thickness, spacing, reduce_to, shown](JobContext& context, vtkPolyData* mesh) {
            return std::any(thicken_job(context, mesh, thickness, spacing, reduce_to, shown));
          }};
}

double HollowTool::_pad(const SceneObject& target, int detail) const {
  if (mode() == HOLLOW) return spacing_for(target.mesh(), detail);
  return thickness_box->value() / placed_scale(target) / 2.0;
}

QString HollowTool::_grid_text(const SceneObject& target) const {
  return _voxel_text(target, detail_box->value(), _pad(target, detail_box->value()));
}

Mesh HollowTool::_result_mesh(const std::any& result) const { return std::any_cast<const SolidResult&>(result).mesh; }

QString HollowTool::_undo_label(const std::any& result) const {
  const auto& solid = std::any_cast<const SolidResult&>(result);
  QString holes;
  if (solid.drains && !solid.drains->drilled.empty()) {
    const auto n = static_cast<std::int64_t>(solid.drains->drilled.size());
    holes = QString(", %1 drain hole%2").arg(count_text(n), n > 1 ? "s" : "");
  }
  return QString("%1 (%2%3%4)")
      .arg(mode() == HOLLOW ? "Hollow" : "Thicken", thickness_box->textFromValue(thickness_box->value()),
           thickness_box->suffix(), holes);
}

QString HollowTool::_report(const std::any& result) const {
  const auto& solid = std::any_cast<const SolidResult&>(result);
  QStringList lines;
  if (mode() == HOLLOW) {
    // Volumes as placed.
    const double s = std::pow(placed(), 3);
    const double before = solid.volume_before.value_or(0.0);
    const double after = solid.volume_after.value_or(0.0);
    const double saved = before == 0.0 ? 0.0 : 1.0 - after / before;
    lines << QString::fromUtf8("Material left: %1 %2³ of %3 %2³ (%4% less). The inner surface is shown in orange.")
                 .arg(_volume(after * s), unit(), _volume(before * s),
                      QString::fromStdString(format_fixed(saved * 100.0, 0)));
    if (solid.drains) {
      const auto cut = static_cast<std::int64_t>(solid.drains->drilled.size());
      if (cut > 0)
        lines << QString("Drain holes cut: %1.").arg(count_text(cut));
      else
        lines << warning("No drain holes could be cut.");
      for (const auto& refused : solid.drains->refused) {
        QString clause = QString::fromStdString(refused.second);
        if (clause.endsWith('.')) clause.chop(1);
        lines << warning(QString("A hole was left out: %1.").arg(clause.toHtmlEscaped()));
      }
    }
  } else {
    lines << QString("Closed solid of %1 triangles.").arg(count_text(solid.mesh->GetNumberOfCells()));
  }
  for (const std::string& note : solid.notes) lines << warning(plain(note));
  return lines.join("<br>");
}

// ---- drawing ----

std::vector<RebuildTool::PreviewPart> HollowTool::_preview_parts(const std::any& result) const {
  if (mode() != HOLLOW) return RebuildTool::_preview_parts(result);
  const auto& solid = std::any_cast<const SolidResult&>(result);
  const bool drilled = solid.drains && !solid.drains->drilled.empty();
  SurfaceStyle outer;
  outer.color = QColor(PREVIEW_COLOR);
  outer.opacity = 0.3;
  SurfaceStyle cavity;
  cavity.color = QColor(CAVITY_COLOR);
  std::vector<PreviewPart> parts{{drilled ? solid.mesh : Mesh(object()->mesh()), outer}};
  if (solid.inner) parts.emplace_back(solid.inner, cavity);
  return parts;
}

void HollowTool::_draw() {
  _draw_parts();
  if (active()) {
    // The hole's own size, but never less than a share of the model's size, so that
    // a marker stays in sight on a large model.
    const double radius = std::max(diameter_box->value() / 2.0 / placed(), MARKER_SHARE * object()->mesh()->GetLength());
    for (const Drain& drain : placed_) {
      auto disk = vtkSmartPointer<vtkDiskSource>::New();
      disk->SetInnerRadius(0.0);
      disk->SetOuterRadius(radius);
      disk->SetCircumferentialResolution(MARKER_SEGMENTS);
      disk->Update();
      // The disc lies in its own XY plane; this takes it onto the drain, facing
      // along the drain's normal, lifted a little off the surface.
      Matrix4 place = Matrix4::Identity();
      place.topLeftCorner<3, 3>() = rotation_between(Vector3::UnitZ(), drain.normal);
      place.block<3, 1>(0, 3) = drain.point + drain.normal * (MARKER_LIFT * radius);
      SurfaceStyle style;
      style.color = QColor(CAVITY_COLOR);
      style.pickable = false;
      vtkActor* actor = window()->add_surface(disk->GetOutput(), style);
      window()->follow(actor, *object_id(), place);
      add_drawing(actor);
    }
  }
  window()->plotter->render();
}

}  // namespace tovrik
