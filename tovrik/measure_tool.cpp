/*
 * Lets the user pick up to two surface points and shows their coordinates, the distance between
 * them and the size of the selected object. The points live in points_, in the view's display
 * unit. Changing them ends in _update(), which rewrites the labels, sets the Clear button and
 * redraws the markers from scratch. The size text takes a separate path through refresh(), which
 * reads the selected object and never touches the points. Scene events and unit changes are
 * ignored while the panel is closed.
 */
#include "tovrik/measure_tool.h"

#include <algorithm>
#include <cmath>

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <vtkActor.h>
#include <vtkLineSource.h>
#include <vtkPolyData.h>
#include <vtkSphereSource.h>

#include "tovrik/buttons.h"
#include "tovrik/display.h"
#include "tovrik/tool_host.h"
#include "tovrik/numbers.h"
#include "tovrik/placement.h"
#include "tovrik/view.h"

namespace tovrik {

namespace {

constexpr const char* EMPTY = "—";
// View names of the marker actors: A, B and the line between them.
constexpr std::array<const char*, 3> MARKER_NAMES{"measure_a", "measure_b", "measure_line"};

QLabel* value_label(QWidget* parent) {
  auto* label = new QLabel(QString::fromUtf8(EMPTY), parent);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

QString point_text(const Vector3& point, Units units) {
  return QString::fromStdString(format_g4(point.x()) + ", " + format_g4(point.y()) + ", " +
                                format_g4(point.z()) + " " + units_text(units));
}

}  // namespace

// Builds the widgets once. The three point labels start with the dash that _update() writes for a
// missing point, and Clear starts disabled because there is nothing to clear yet.
MeasureTool::MeasureTool(ToolHost* window) : ToolPanel(QStringLiteral("Measure"), window, PANEL_WIDTH) {
  setObjectName(QStringLiteral("measureTool"));
  auto* content = new QWidget(this);
  auto* layout = new QVBoxLayout(content);

  size_label = value_label(content);
  size_label->setTextFormat(Qt::RichText);
  layout->addWidget(size_label);
  auto* hint = new QLabel(
      QStringLiteral("Click two points on a model to measure the distance between them. A third "
                     "click starts again."),
      content);
  hint->setWordWrap(true);
  layout->addWidget(hint);

  auto* form = new QFormLayout;
  point_a_label = value_label(content);
  point_b_label = value_label(content);
  distance_label = value_label(content);
  form->addRow(QStringLiteral("Point A:"), point_a_label);
  form->addRow(QStringLiteral("Point B:"), point_b_label);
  form->addRow(QStringLiteral("Distance:"), distance_label);
  layout->addLayout(form);

  auto* buttons = new QHBoxLayout;
  clear_button = new QPushButton(QStringLiteral("Clear"), content);
  done_button = primary(new QPushButton(QStringLiteral("Done"), content));
  buttons->addWidget(clear_button);
  buttons->addStretch(1);
  buttons->addWidget(done_button);
  layout->addLayout(buttons);
  layout->addStretch(1);
  setWidget(content);

  connect(clear_button, &QPushButton::clicked, this, [this] { clear_points(); });
  connect(done_button, &QPushButton::clicked, this, [this] { close_tool(); });
  clear_button->setEnabled(false);
}

// Going through close_tool() first drops the points and markers of an earlier session, so opening
// twice acts like a fresh start.
void MeasureTool::start() {
  if (open_) close_tool();
  open_ = true;
  refresh();
  _update();
  show();
  raise();
}

// The flag goes down before clear_points(), which still works because _update() does not test
// open_; that is how the markers leave the view on closing.
void MeasureTool::close_tool() {
  if (!open_) return;
  open_ = false;
  clear_points();
  hide();
}

// The id is ignored on purpose. Other kinds of event, such as a new selection, keep the points and
// only renew the size text.
void MeasureTool::on_scene_event(EventKind kind, const std::string& object_id) {
  (void)object_id;
  if (!open_) return;
  // Any removal or change may have moved the surface under a point, whichever
  // object the points lie on.
  if ((kind == EventKind::removed || kind == EventKind::changed) && !points_.empty()) clear_points();
  refresh();
}

void MeasureTool::on_display_units_changed(Units previous) {
  if (!open_ || points_.empty()) return;
  // The window must already report the new unit here, while the argument carries the old one.
  // Going from mm to cm gives a factor of 0.1, so a coordinate of 50 becomes 5. The size text
  // needs no change, being written in the object's own unit.
  const double factor = unit_scale(previous, window()->display_units());
  for (Vector3& point : points_) point *= factor;
  _update();
}

void MeasureTool::add_point(const Vector3& position) {
  if (!open_) return;
  // Keeps points_ at two entries or fewer, which _draw_markers() relies on when it indexes the
  // colours and names by point number.
  if (points_.size() >= 2) points_.clear();
  points_.push_back(position);
  _update();
}

void MeasureTool::refresh() {
  if (!open_) return;
  const ToolHost& host = *window();
  const auto id = host.selected_id();
  if (!id) {
    size_label->setText(QStringLiteral("Select an object to see its size."));
    return;
  }
  const ObjectPtr object = host.scene.get(*id);
  // The placed vertices in the object's own unit.
  const Bounds b = surface_bounds(*object);
  const std::string sides = format_g4(b[1] - b[0]) + " × " + format_g4(b[3] - b[2]) + " × " +
                            format_g4(b[5] - b[4]) + " " + units_text(object->units());
  // The label shows rich text, so the object's name is escaped; a name containing "<" would
  // otherwise be read as markup.
  size_label->setText(QStringLiteral("<b>%1</b><br>Size (X × Y × Z): %2")
                          .arg(QString::fromStdString(object->name()).toHtmlEscaped(),
                               QString::fromStdString(sides)));
}

void MeasureTool::clear_points() {
  points_.clear();
  _update();
}

double MeasureTool::marker_radius() const {
  const ToolHost& host = *window();
  // Stands in when world_bounds() gives no box, which makes the radius 100 × 0.006 = 0.6. A flat
  // box of 30 × 40 has a diagonal of 50 and gives 0.3.
  double diagonal = 100.0;
  if (const auto b = world_bounds(host.scene.objects(), false, host.display_units()))
    diagonal = std::sqrt(std::pow(b->at(1) - b->at(0), 2) + std::pow(b->at(3) - b->at(2), 2) +
                         std::pow(b->at(5) - b->at(4), 2));
  // The floor keeps the spheres from shrinking to radius zero when the box has no extent.
  return std::max(diagonal * MARKER_SHARE, 1e-6);
}

// Brings labels, button and markers in line with points_. Call it after every change of the
// points, since nothing else does so.
void MeasureTool::_update() {
  const Units units = window()->display_units();
  point_a_label->setText(points_.size() > 0 ? point_text(points_[0], units) : QString::fromUtf8(EMPTY));
  point_b_label->setText(points_.size() > 1 ? point_text(points_[1], units) : QString::fromUtf8(EMPTY));
  if (points_.size() == 2)
    distance_label->setText(QStringLiteral("<b>%1</b>").arg(
        QString::fromStdString(describe_distance(points_[0], points_[1], units_text(units)))));
  else
    distance_label->setText(QString::fromUtf8(EMPTY));
  clear_button->setEnabled(!points_.empty());
  _draw_markers();
}

// Asks for all three names whatever was drawn, so a B sphere or a line from a finished measurement
// cannot outlive a restart with a new A.
void MeasureTool::_remove_markers() {
  View* view = window()->plotter;
  for (const char* name : MARKER_NAMES) view->remove_actor(name);
  markers.clear();
}

void MeasureTool::_draw_markers() {
  _remove_markers();
  View* view = window()->plotter;
  if (!points_.empty()) {
    const double radius = marker_radius();
    for (std::size_t i = 0; i < points_.size(); ++i) {
      auto sphere = vtkSmartPointer<vtkSphereSource>::New();
      sphere->SetCenter(points_[i].data());
      sphere->SetRadius(radius);
      sphere->SetThetaResolution(24);
      sphere->SetPhiResolution(16);
      // GetOutput() does not run the VTK pipeline by itself; without this call the mesh handed to
      // the view would be empty.
      sphere->Update();
      DrawStyle style;
      style.color = QColor(MARKER_COLORS[i]);
      // Keeps the sphere out of picking, so the next click near a point reaches the model's
      // surface and not the marker.
      style.pickable = false;
      markers.emplace_back(view->add_mesh(sphere->GetOutput(), MARKER_NAMES[i], style));
    }
    if (points_.size() == 2) {
      auto line = vtkSmartPointer<vtkLineSource>::New();
      line->SetPoint1(points_[0].data());
      line->SetPoint2(points_[1].data());
      line->Update();
      DrawStyle style;
      style.color = QColor(LINE_COLOR);
      style.line_width = 3.0;
      style.pickable = false;
      markers.emplace_back(view->add_mesh(line->GetOutput(), MARKER_NAMES[2], style));
    }
  }
  view->render();
}

}  // namespace tovrik
