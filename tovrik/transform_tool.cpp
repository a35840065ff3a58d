/*
 * Lets the user move, turn, scale, mirror and change the units of one scene object, through
 * handles in the viewport and a panel of number fields. Handle drags and typed values both end as
 * a matrix in TransformTool::push(), which puts an undoable command on the stack; mirroring and
 * units use commit functions of their own. refresh() reads the object back, fills params_ and the
 * fields, and rebuilds the handles. While a handle is dragged only the actor moves; the object
 * itself changes on release. Because refresh() destroys the handles, code running inside their
 * callbacks must call refresh_later() instead.
 */
#include "tovrik/transform_tool.h"

#include <cmath>

#include <Eigen/Geometry>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <vtkActor.h>
#include <vtkAppendPolyData.h>
#include <vtkArrowSource.h>
#include <vtkBoxWidget.h>
#include <vtkCallbackCommand.h>
#include <vtkCamera.h>
#include <vtkCellPicker.h>
#include <vtkCommand.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkGenericRenderWindowInteractor.h>
#include <vtkMatrix4x4.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRegularPolygonSource.h>
#include <vtkRenderer.h>
#include <vtkTransform.h>
#include <vtkTransformPolyDataFilter.h>
#include <vtkTubeFilter.h>

#include "tovrik/buttons.h"
#include "tovrik/core/commands.h"
#include "tovrik/dialogs.h"
#include "tovrik/display.h"
#include "tovrik/tool_host.h"
#include "tovrik/numbers.h"
#include "tovrik/operations.h"
#include "tovrik/spin.h"
#include "tovrik/view.h"

namespace tovrik {

namespace {

// Axis colours of the gizmo (X, Y, Z) and of the part under the mouse while dragged.
constexpr std::array<const char*, 3> AXIS_COLORS{"#e05656", "#6cc24a", "#4a8fe7"};
constexpr const char* DRAG_COLOR = "#ffd166";
// Observers of the gizmo run before the view's widgets (priority ≤ 1) and its camera.
constexpr float GIZMO_PRIORITY = 2.0f;

// The rotation turning +X onto the given axis, as a VTK transform step.
void orient_x_to(vtkTransform* transform, int axis) {
  // The arrow source points along +X, so axis 0 needs no turn. A quarter turn about Z takes +X to
  // +Y, and a negative one about Y takes it to +Z.
  if (axis == 1) transform->RotateZ(90.0);
  if (axis == 2) transform->RotateY(-90.0);
}

// An arrow along the view axis, from the centre out to `length`.
vtkSmartPointer<vtkPolyData> arrow_shape(int axis, double length) {
  auto source = vtkSmartPointer<vtkArrowSource>::New();
  // The source arrow is one unit long, so these sizes are fractions of the final length: with
  // length 5 the shaft radius becomes 0.1.
  source->SetShaftRadius(0.02);
  source->SetTipRadius(0.07);
  source->SetTipLength(0.22);
  source->SetShaftResolution(16);
  source->SetTipResolution(24);
  auto transform = vtkSmartPointer<vtkTransform>::New();
  orient_x_to(transform, axis);
  transform->Scale(length, length, length);
  auto place = vtkSmartPointer<vtkTransformPolyDataFilter>::New();
  place->SetInputConnection(source->GetOutputPort());
  place->SetTransform(transform);
  // The caller gets plain data, not a pipeline connection, so the filter has to run before it goes
  // out of scope.
  place->Update();
  return place->GetOutput();
}

// A thin torus in the plane perpendicular to the view axis.
vtkSmartPointer<vtkPolyData> ring_shape(int axis, double radius) {
  auto circle = vtkSmartPointer<vtkRegularPolygonSource>::New();
  circle->SetNumberOfSides(96);
  circle->SetRadius(radius);
  // The tube filter sweeps along lines, so the circle is produced as a closed polyline and not as
  // a filled polygon.
  circle->GeneratePolygonOff();
  circle->GeneratePolylineOn();
  double normal[3] = {0, 0, 0};
  normal[axis] = 1.0;
  circle->SetNormal(normal);
  auto tube = vtkSmartPointer<vtkTubeFilter>::New();
  tube->SetInputConnection(circle->GetOutputPort());
  // The thickness follows the ring: a radius of 10 gives a tube of radius 0.25.
  tube->SetRadius(radius * 0.025);
  tube->SetNumberOfSides(10);
  tube->Update();
  return tube->GetOutput();
}

Vector3 unit_axis(int axis) {
  Vector3 a = Vector3::Zero();
  a[axis] = 1.0;
  return a;
}

}  // namespace

// ---- the gizmo -----------------------------------------------------------------------

MoveRotateGizmo::MoveRotateGizmo(View* view, vtkActor* target, const Vector3& center, double size,
                                 std::function<void(const Matrix4&)> on_release)
    : view_(view), target_(target), center_(center), size_(size), on_release_(std::move(on_release)) {
  // The parts live in a renderer of their own on the layer above the scene: it
  // clears only depth, so they are drawn on top, and the scene's picks never see them.
  overlay_ = vtkSmartPointer<vtkRenderer>::New();
  // The interactor skips non-interactive renderers when it looks for the one under the mouse, so
  // camera control stays with the scene.
  overlay_->InteractiveOff();
  overlay_->SetLayer(1);
  vtkGenericOpenGLRenderWindow* window = view_->render_window();
  // Layer 1 needs a window with at least two layers. The old count is kept so that the destructor
  // can put it back.
  layers_before_ = window->GetNumberOfLayers();
  if (layers_before_ < 2) window->SetNumberOfLayers(2);
  window->AddRenderer(overlay_);

  picker_ = vtkSmartPointer<vtkCellPicker>::New();
  picker_->SetTolerance(0.004);
  // Only actors on the pick list are tested; the loop below adds the six parts to it.
  picker_->PickFromListOn();
  for (int part = 0; part < 6; ++part) {
    // Parts 0 to 2 are the arrows and 3 to 5 the rings, each in the order X, Y, Z. So part % 3 is
    // the axis and part < 3 tells a move from a turn; part 4 is the Y ring. measure(), motion(),
    // move() and release() rely on this numbering.
    const int axis = part % 3;
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(part < 3 ? arrow_shape(axis, size_ * ARROW_LENGTH)
                                  : ring_shape(axis, size_ * RING_RADIUS));
    auto actor = vtkSmartPointer<vtkActor>::New();
    actor->SetMapper(mapper);
    set_color(actor, QColor(AXIS_COLORS[axis]));
    actor->GetProperty()->SetAmbient(0.35);
    actor->GetProperty()->SetDiffuse(0.7);
    overlay_->AddActor(actor);
    picker_->AddPickList(actor);
    parts_[part] = actor;
  }
  // The shapes are built around the origin, and this puts them at center_ through their user
  // matrices.
  place_parts(Matrix4::Identity());

  // The overlay looks through a copy of the scene's camera, taken at the start of
  // each frame, with a clipping range of its own so no part is cut off.
  callback_ = vtkSmartPointer<vtkCallbackCommand>::New();
  // The callback holds a bare pointer to this gizmo, so the destructor has to remove every
  // observer registered below.
  callback_->SetClientData(this);
  callback_->SetCallback(&MoveRotateGizmo::on_event);
  overlay_->SetActiveCamera(vtkSmartPointer<vtkCamera>::New());
  // The event comes from the scene's renderer, which draws before the layer above it, so the
  // copied camera is current when the parts are drawn.
  camera_tag_ = view_->renderer()->AddObserver(vtkCommand::StartEvent, callback_);
  vtkGenericRenderWindowInteractor* interactor = view_->interactor();
  interactor_tags_[0] =
      interactor->AddObserver(vtkCommand::LeftButtonPressEvent, callback_, GIZMO_PRIORITY);
  interactor_tags_[1] = interactor->AddObserver(vtkCommand::MouseMoveEvent, callback_, GIZMO_PRIORITY);
  interactor_tags_[2] =
      interactor->AddObserver(vtkCommand::LeftButtonReleaseEvent, callback_, GIZMO_PRIORITY);
  sync_camera();
}

MoveRotateGizmo::~MoveRotateGizmo() {
  vtkGenericRenderWindowInteractor* interactor = view_->interactor();
  // Observers go first: a later event would otherwise call on_event() with a pointer to a
  // destroyed gizmo.
  for (unsigned long tag : interactor_tags_) interactor->RemoveObserver(tag);
  view_->renderer()->RemoveObserver(camera_tag_);
  vtkGenericOpenGLRenderWindow* window = view_->render_window();
  window->RemoveRenderer(overlay_);
  // Restores the layer count only if the constructor raised it.
  if (layers_before_ < 2) window->SetNumberOfLayers(layers_before_);
}

// Static entry point for all four observers; client is the gizmo that registered them.
void MoveRotateGizmo::on_event(vtkObject* caller, unsigned long event, void* client, void*) {
  auto* self = static_cast<MoveRotateGizmo*>(client);
  // This event is sent by the renderer, so it has to be handled before caller is cast to an
  // interactor.
  if (event == vtkCommand::StartEvent) {
    self->sync_camera();
    return;
  }
  auto* interactor = static_cast<vtkRenderWindowInteractor*>(caller);
  const int* p = interactor->GetEventPosition();
  // Noted before the dispatch, because release() clears part_. Without it the button release that
  // ends a drag would pass on to the camera. A press that starts a drag is caught by the second
  // half of the test below.
  const bool was_dragging = self->part_ != NO_PART;
  switch (event) {
    case vtkCommand::LeftButtonPressEvent: self->press(p[0], p[1]); break;
    case vtkCommand::MouseMoveEvent: self->move(p[0], p[1]); break;
    case vtkCommand::LeftButtonReleaseEvent: self->release(); break;
    default: break;
  }
  // Whatever belongs to a drag of the gizmo reaches neither the widgets nor the camera.
  if (was_dragging || self->part_ != NO_PART) self->callback_->SetAbortFlag(1);
}

void MoveRotateGizmo::sync_camera() {
  vtkCamera* camera = overlay_->GetActiveCamera();
  camera->DeepCopy(view_->camera());
  // Has to follow the copy, which also brings over the scene's clipping range; this one is
  // computed from the parts alone.
  overlay_->ResetCameraClippingRange();
}

int MoveRotateGizmo::part_at(int x, int y) {
  // The pick looks through the overlay's camera, which must match the scene's current view, or the
  // part found would not be the one under the mouse.
  sync_camera();
  if (picker_->Pick(x, y, 0.0, overlay_) == 0) return NO_PART;
  vtkActor* hit = picker_->GetActor();
  for (int part = 0; part < 6; ++part)
    if (parts_[part].Get() == hit) return part;
  return NO_PART;
}

// Returns the line of sight under a display position as a point on the near plane and a unit
// direction, in world coordinates. It is empty when the viewport has no area or the camera matrix
// gives no usable direction.
std::optional<std::pair<Vector3, Vector3>> MoveRotateGizmo::ray(int x, int y) const {
  // Through the inverse of the camera's world-to-clip matrix: display → clip space
  // at the near (−1) and far (+1) planes → world.
  vtkRenderer* renderer = view_->renderer();
  const int* origin = renderer->GetOrigin();
  const int* size = renderer->GetSize();
  if (size[0] <= 0 || size[1] <= 0) return std::nullopt;
  vtkMatrix4x4* clip = view_->camera()->GetCompositeProjectionTransformMatrix(
      renderer->GetTiledAspectRatio(), -1.0, 1.0);
  const Matrix4 to_world = from_vtk_matrix(clip).inverse();
  // Maps pixels to −1…1 across the viewport: with origin 0 and a width of 800, x = 600 gives 0.5.
  const double nx = 2.0 * (x - origin[0]) / size[0] - 1.0;
  const double ny = 2.0 * (y - origin[1]) / size[1] - 1.0;
  auto world = [&](double nz) {
    const Eigen::Vector4d p = to_world * Eigen::Vector4d(nx, ny, nz, 1.0);
    // Under perspective the fourth component is not 1, and dividing by it gives the actual point.
    return Vector3(p.head<3>() / p[3]);
  };
  const Vector3 near_point = world(-1.0);
  const Vector3 direction = world(1.0) - near_point;
  // A camera matrix that cannot be inverted shows up here as infinite or NaN components.
  if (!direction.allFinite() || direction.norm() == 0.0) return std::nullopt;
  // measure() relies on the unit length: its 1 − b² is valid only for unit vectors.
  return std::make_pair(near_point, direction.normalized());
}

// Turns a mouse position into one number for the part: a signed distance from the centre along an
// arrow's axis, or an angle in radians around a ring's axis. press() keeps the first reading and
// move() uses the difference from it, so the zero point does not matter. An empty result means the
// view gives no stable answer.
std::optional<double> MoveRotateGizmo::measure(int part, int x, int y) const {
  const auto r = ray(x, y);
  if (!r) return std::nullopt;
  const auto& [origin, direction] = *r;
  const Vector3 axis = unit_axis(part % 3);
  if (part < 3) {
    // The point of the axis closest to the ray: minimise |c + t·a − (o + s·d)|.
    const Vector3 w = center_ - origin;
    const double b = axis.dot(direction);
    // The squared sine of the angle between the axis and the line of sight. Below 1e-6, about 0.06
    // degrees, a tiny mouse movement would send the distance towards infinity.
    const double denominator = 1.0 - b * b;
    if (denominator < 1e-6) return std::nullopt;  // the axis points at the viewer
    // With the centre at the origin, the X axis and a ray going down −Z from (3, 0, 10), b is 0
    // and axis · w is −3, so the distance is 3.
    return (b * direction.dot(w) - axis.dot(w)) / denominator;
  }
  // Where the ray meets the ring's plane, as an angle about the axis.
  const double facing = axis.dot(direction);
  if (std::abs(facing) < 1e-6) return std::nullopt;  // the ring is seen edge-on
  const Vector3 hit = origin + direction * (axis.dot(center_ - origin) / facing);
  // Taking the next axis in cyclic order makes u, v and the axis right-handed: for X they are Y
  // and Z. The angle then grows in the same sense as the rotation built by motion(), from
  // whichever side the ring is seen.
  const Vector3 u = unit_axis((part + 1) % 3);
  const Vector3 v = axis.cross(u);
  const Vector3 offset = hit - center_;
  return std::atan2(offset.dot(v), offset.dot(u));
}

// Turns an amount from measure() into a world-space matrix: a shift along the axis, or a turn in
// radians about the line through center_.
Matrix4 MoveRotateGizmo::motion(int part, double amount) const {
  Matrix4 m = Matrix4::Identity();
  const Vector3 axis = unit_axis(part % 3);
  if (part < 3) {
    m.topRightCorner<3, 1>() = axis * amount;
    return m;
  }
  const Matrix3 turn = Eigen::AngleAxisd(amount, axis).toRotationMatrix();
  m.topLeftCorner<3, 3>() = turn;
  // Keeps the centre fixed. For centre (1, 0, 0) and a quarter turn about Z, the turned centre is
  // (0, 1, 0), so the shift is (1, −1, 0) and brings it back.
  m.topRightCorner<3, 1>() = center_ - turn * center_;
  return m;
}

void MoveRotateGizmo::place_parts(const Matrix4& motion) {
  Matrix4 at = Matrix4::Identity();
  at.topRightCorner<3, 1>() = center_;
  // The parts travel with a move; a turn leaves them in place, axes still in view.
  Matrix4 moved = Matrix4::Identity();
  moved.topRightCorner<3, 1>() = motion.topRightCorner<3, 1>();
  // A turn about a centre away from the origin also carries a translation. That shift is not a
  // move, so it is dropped whenever the linear part is not the identity.
  if (!motion.topLeftCorner<3, 3>().isIdentity(1e-12)) moved = Matrix4::Identity();
  const auto matrix = to_vtk_matrix(moved * at);
  for (auto& actor : parts_) actor->SetUserMatrix(matrix);
}

// Starts a drag only if a part was hit and can be measured. Otherwise part_ stays NO_PART, and
// on_event() lets the press through to the camera.
void MoveRotateGizmo::press(int x, int y) {
  const int part = part_at(x, y);
  if (part == NO_PART) return;
  const auto amount = measure(part, x, y);
  if (!amount) return;
  part_ = part;
  start_amount_ = *amount;
  // Each later move applies the whole motion since the press to this matrix, so rounding does not
  // build up over many mouse events.
  start_matrix_ = from_vtk_matrix(target_->GetUserMatrix());
  set_color(parts_[part], QColor(DRAG_COLOR));
  view_->render();
}

void MoveRotateGizmo::move(int x, int y) {
  if (part_ == NO_PART) return;
  const auto amount = measure(part_, x, y);
  // With no reading at this position the object stays where the last good one put it.
  if (!amount) return;
  double delta = *amount - start_amount_;
  // atan2 jumps between 180 and −180 degrees. Dragging from 170 to −170 gives −340, which the
  // remainder turns into 20. Beyond half a turn the sign changes but the orientation is the same.
  if (part_ >= 3) delta = std::remainder(delta, 2.0 * M_PI);
  const Matrix4 m = motion(part_, delta);
  // The motion is multiplied from the left because it is expressed in world space, not along the
  // object's own axes.
  target_->SetUserMatrix(to_vtk_matrix(m * start_matrix_));
  place_parts(m);
  view_->render();
}

void MoveRotateGizmo::release() {
  if (part_ == NO_PART) return;
  set_color(parts_[part_], QColor(AXIS_COLORS[part_ % 3]));
  // Cleared before the callback, so code it runs finds no drag in progress.
  part_ = NO_PART;
  // The actor already carries the result of the last move. A click without movement reports the
  // starting placement, which push() discards when it matches the object.
  const Matrix4 matrix = from_vtk_matrix(target_->GetUserMatrix());
  // The callback may lead to this gizmo being replaced, but only on a later turn of
  // the event loop; it is safe to call last.
  if (on_release_) on_release_(matrix);
}

// ---- the panel -----------------------------------------------------------------------

TransformTool::TransformTool(ToolHost* window) : ToolPanel("Transform", window, PANEL_WIDTH) {
  auto* content = new QWidget(this);
  auto* layout = new QVBoxLayout(content);

  target_label = new QLabel(content);
  target_label->setWordWrap(true);
  layout->addWidget(target_label);

  auto* form = new QFormLayout();
  pivot_box = new QComboBox(content);
  // The visible text is the label, while the key goes into the item data, where pivot() reads it.
  for (const auto& kind : PIVOTS) pivot_box->addItem(kind.label, QString(kind.key));
  pivot_box->setToolTip("Point the object rotates and scales about");
  pivot_box->setCurrentIndex(0);
  form->addRow("Pivot:", pivot_box);

  // Builds one row of three fields with a symmetric range and stores them in the given array, so
  // the arrays must be filled here before the connections below use them.
  auto field_row = [&](std::array<SpinBox*, 3>& row, double range, int decimals, const QString& suffix) {
    auto* line = new QHBoxLayout();
    for (auto& field : row) {
      field = new SpinBox(content);
      field->setRange(-range, range);
      field->setDecimals(decimals);
      field->setKeyboardTracking(false);
      if (!suffix.isEmpty()) field->setSuffix(suffix);
      line->addWidget(field);
    }
    return line;
  };
  form->addRow("Position:", field_row(position_fields, 1e9, 3, {}));
  form->addRow("Rotation:", field_row(rotation_fields, 360, 2, QString::fromUtf8("°")));
  form->addRow("Scale:", field_row(scale_fields, 1e6, 6, {}));
  layout->addLayout(form);
  for (int i = 0; i < 3; ++i) {
    // editingFinished is also sent when a field just loses the focus, so typed() has to cope with
    // nothing having changed. Scale fields pass their axis, which uniform scaling needs; the
    // others pass none.
    connect(position_fields[i], &QAbstractSpinBox::editingFinished, this, [this] { typed(std::nullopt); });
    connect(rotation_fields[i], &QAbstractSpinBox::editingFinished, this, [this] { typed(std::nullopt); });
    connect(scale_fields[i], &QAbstractSpinBox::editingFinished, this, [this, i] { typed(i); });
  }

  uniform_box = new QCheckBox("Uniform scale", content);
  uniform_box->setChecked(true);
  layout->addWidget(uniform_box);
  handles_box = new QCheckBox("Scale handles in the viewport", content);
  handles_box->setToolTip("Drag the box faces to resize; the opposite face stays put");
  handles_box->setChecked(false);
  // Toggling swaps the arrows and rings for the box, or back; the two are not shown together.
  connect(handles_box, &QCheckBox::toggled, this, [this] { rebuild_widgets(); });
  layout->addWidget(handles_box);

  auto* mirror_row = new QHBoxLayout();
  mirror_row->addWidget(new QLabel("Mirror:", content));
  const std::array<const char*, 3> axes{"X", "Y", "Z"};
  for (int axis = 0; axis < 3; ++axis) {
    auto* button = new QPushButton(axes[axis], content);
    button->setToolTip(
        QString("Mirror the object across its centre along %1, as seen in the scene (undoable)").arg(axes[axis]));
    connect(button, &QPushButton::clicked, this, [this, axis] { mirror(axis); });
    mirror_row->addWidget(button);
    mirror_buttons[axis] = button;
  }
  layout->addLayout(mirror_row);

  size_label = new QLabel(content);
  layout->addWidget(size_label);
  warning_label = new QLabel(content);
  warning_label->setWordWrap(true);
  warning_label->setStyleSheet(QString("color: %1;").arg(WARNING_COLOR));
  layout->addWidget(warning_label);

  layout->addWidget(new QLabel("Units:", content));
  auto* unit_row = new QHBoxLayout();
  unit_box = new QComboBox(content);
  for (const auto& [units, name] : UNIT_NAMES) {
    const QString text = QString::fromStdString(units_text(units));
    // The units text doubles as item data: refresh() looks it up there and chosen_units() parses
    // it back.
    unit_box->addItem(text, text);
    unit_box->setItemData(unit_box->count() - 1, QString(name), Qt::ToolTipRole);
  }
  unit_row->addWidget(unit_box);
  convert_button = new QPushButton("Convert", content);
  convert_button->setToolTip("Keep the physical size: coordinates are multiplied by the unit factor");
  connect(convert_button, &QPushButton::clicked, this, [this] { convert_units(); });
  unit_row->addWidget(convert_button);
  relabel_button = new QPushButton("Relabel", content);
  relabel_button->setToolTip("Keep the numbers: only the unit label changes, so the physical size changes");
  connect(relabel_button, &QPushButton::clicked, this, [this] { relabel_units(); });
  unit_row->addWidget(relabel_button);
  layout->addLayout(unit_row);
  units_label = new QLabel(content);
  units_label->setWordWrap(true);
  layout->addWidget(units_label);

  auto* buttons = new QHBoxLayout();
  reset_button = new QPushButton("Reset", content);
  reset_button->setToolTip("Remove all moves, rotations and scaling (undoable)");
  connect(reset_button, &QPushButton::clicked, this, [this] { reset(); });
  buttons->addWidget(reset_button);
  buttons->addStretch();
  done_button = primary(new QPushButton("Done", content));
  connect(done_button, &QPushButton::clicked, this, [this] { close_tool(); });
  buttons->addWidget(done_button);
  layout->addLayout(buttons);

  auto* hint = new QLabel("Drag the arrows to move and the rings to rotate. Each change can be undone.", content);
  hint->setWordWrap(true);
  layout->addWidget(hint);
  layout->addStretch();

  // Connected after the fields, labels and buttons that refresh() touches have been created. A new
  // pivot changes the displayed position and the handles, not the object.
  connect(pivot_box, &QComboBox::currentIndexChanged, this, [this] { refresh(); });
  setWidget(content);
}

TransformTool::~TransformTool() {
  // Destroying the gizmo takes its observers and renderer out of the view. The box is switched off
  // so that it no longer reacts to the mouse.
  gizmo_.reset();
  if (box_) box_->Off();
}

// Fixed order: position 0 to 2, rotation 3 to 5, scale 6 to 8. shown_ and the arrays in typed()
// use the same indices.
std::array<SpinBox*, 9> TransformTool::fields() const {
  return {position_fields[0], position_fields[1], position_fields[2], rotation_fields[0], rotation_fields[1],
          rotation_fields[2], scale_fields[0],    scale_fields[1],    scale_fields[2]};
}

void TransformTool::start(const std::string& object_id) {
  // Takes down the handles of a previous object first. The new id must be set before refresh(),
  // which does nothing without one.
  close_tool();
  object_id_ = object_id;
  show();
  raise();
  refresh();
}

void TransformTool::close_tool() {
  // Makes a repeated call, or one before any object was chosen, do nothing.
  if (!object_id_) return;
  remove_widgets();
  object_id_.reset();
  params_.reset();
  hide();
  // Redraws the viewport without the handles just removed.
  window()->plotter->render();
}

void TransformTool::on_scene_event(EventKind kind, const std::string& object_id) {
  if (!object_id_ || object_id != *object_id_) return;
  if (kind == EventKind::removed) {
    // A removed object has nothing left to show, so the tool closes at once, while the other
    // events lead to a deferred refresh.
    close_tool();
  } else if (kind == EventKind::changed || kind == EventKind::relabelled) {
    refresh_later();
  }
}

void TransformTool::on_display_units_changed(Units) {
  // The handles are placed in display coordinates, so a change of display unit calls for new ones.
  if (object_id_) refresh_later();
}

void TransformTool::refresh_later(const QString& message) {
  // Waits for the next turn of the event loop. The caller may be inside the gizmo's or the box's
  // own callback, and refresh() destroys both. Passing the panel as context makes Qt drop the call
  // if the panel is gone by then.
  QTimer::singleShot(0, this, [this, message] { refresh(message); });
}

void TransformTool::status(const QString& text) { window()->statusBar()->showMessage(text, 6000); }

Vector3 TransformTool::pivot() const {
  // Reads object_id_ without a check, so it must be set before calling.
  const ObjectPtr object = window()->scene.get(*object_id_);
  const std::string key = pivot_box->currentData().toString().toStdString();
  Bounds own{};
  // These are the mesh's own bounds, before placement, because compose() and decompose() expect
  // the pivot in object coordinates.
  object->mesh()->GetBounds(own.data());
  // An object without vertices turns about its origin.
  if (object->mesh()->GetNumberOfPoints() == 0) own.fill(0.0);
  return pivot_point(own, key);
}

Units TransformTool::chosen_units() const {
  return units_from_text(unit_box->currentData().toString().toStdString());
}

// Brings the whole panel in line with the object: parameters, fields, labels, enabled state and
// handles. A message takes the place of the locked notice, but an error from decompose() replaces
// the message.
void TransformTool::refresh(const QString& message) {
  if (!object_id_ || !window()->scene.contains(*object_id_)) return;
  const ObjectPtr object = window()->scene.get(*object_id_);
  const QString unit = QString::fromStdString(units_text(object->units()));
  target_label->setText(
      QString::fromUtf8("<b>%1</b> — units: %2").arg(QString::fromStdString(object->name()).toHtmlEscaped(), unit));

  bool editable = !object->locked();
  try {
    params_ = decompose(object->transform(), pivot());
    if (!message.isEmpty())
      warning_label->setText(message);
    else
      warning_label->setText(editable ? QString() : QString("The object is locked."));
  } catch (const std::invalid_argument& error) {
    // Without parameters, typed() ignores input and rebuild_widgets() creates no handles, so a
    // sheared object cannot be edited through them.
    params_.reset();
    editable = false;
    warning_label->setText(QString::fromUtf8(error.what()));
  }

  const Bounds placed = surface_bounds(*object);
  const Vector3 sides(placed[1] - placed[0], placed[3] - placed[2], placed[5] - placed[4]);
  // Setting or disabling fields can end an edit in progress and call typed(). The flag makes
  // typed() ignore that, so filling the panel does not create an undo step.
  updating_ = true;
  for (SpinBox* field : position_fields) fit_decimals(field, sides.maxCoeff() / 10.0);
  if (params_) {
    for (int i = 0; i < 3; ++i) {
      position_fields[i]->setValue(params_->position[i]);
      rotation_fields[i]->setValue(params_->rotation[i]);
      scale_fields[i]->setValue(params_->scale[i]);
    }
  }
  const auto all = fields();
  for (int i = 0; i < 9; ++i) {
    // Read back from the field, because a spin box rounds and clamps what it is given: a scale of
    // 1/3 is shown as 0.333333. typed() compares with this value to tell which fields the user
    // really changed.
    shown_[i] = all[i]->value();
    all[i]->setEnabled(editable);
  }
  // Also discards a unit that was chosen in the box but not applied.
  unit_box->setCurrentIndex(unit_box->findData(unit));
  updating_ = false;

  for (QWidget* w : {static_cast<QWidget*>(convert_button), static_cast<QWidget*>(relabel_button),
                     static_cast<QWidget*>(handles_box)})
    w->setEnabled(editable);
  for (QPushButton* button : mirror_buttons) button->setEnabled(editable);

  size_label->setText(QString::fromUtf8("Size: %1 × %2 × %3 %4")
                          .arg(QString::fromStdString(format_plain(sides[0], 4)),
                               QString::fromStdString(format_plain(sides[1], 4)),
                               QString::fromStdString(format_plain(sides[2], 4)), unit));
  units_label->setText("Convert keeps the physical size; Relabel keeps the numbers and changes the size.");
  if (editable)
    rebuild_widgets();
  else
    remove_widgets();
}

void TransformTool::typed(std::optional<int> scale_axis) {
  // params_ is empty when the matrix has shear, and then there is nothing to start from.
  if (!object_id_ || updating_ || !params_) return;
  const auto all = fields();
  std::array<double, 9> current{};
  for (int i = 0; i < 3; ++i) {
    current[i] = params_->position[i];
    current[3 + i] = params_->rotation[i];
    current[6 + i] = params_->scale[i];
  }
  std::array<double, 9> value{};
  // An untouched field contributes the exact stored value, not its rounded display. Typing a new X
  // position therefore leaves a scale of 1/3 at full precision.
  for (int i = 0; i < 9; ++i) value[i] = all[i]->value() != shown_[i] ? all[i]->value() : current[i];
  TransformParams next;
  for (int i = 0; i < 3; ++i) {
    next.position[i] = value[i];
    next.rotation[i] = value[3 + i];
    next.scale[i] = value[6 + i];
  }
  if (uniform_box->isChecked() && scale_axis) {
    const int axis = *scale_axis;
    const double now = params_->scale[axis];
    // Skips fields that were left without a change and avoids dividing by zero.
    if (next.scale[axis] != now && now != 0.0) {
      // The absolute value keeps the signs of the other axes. Scale (2, 1, −4) with X typed as 3
      // becomes (3, 1.5, −6); with X typed as −2 the factor is 1, so only X is mirrored.
      const double factor = std::abs(next.scale[axis] / now);
      for (int i = 0; i < 3; ++i)
        if (i != axis) next.scale[i] = params_->scale[i] * factor;
    }
  }
  Matrix4 matrix;
  try {
    // Must use the pivot that params_ was taken apart with. They agree because changing the pivot
    // box runs refresh().
    matrix = compose(next, pivot());
  } catch (const std::invalid_argument& error) {
    // Shows the stored values again along with the error, for instance after typing a scale of 0.
    // No handle callback is running here, so the refresh can be immediate.
    refresh(QString::fromUtf8(error.what()));
    return;
  }
  push(matrix);
}

// Common path for typed values, both kinds of handles and the reset. It expects a matrix in the
// object's own units and world space, not in display coordinates.
void TransformTool::push(const Matrix4& matrix) {
  if (!object_id_ || !window()->scene.contains(*object_id_)) return;
  const ObjectPtr object = window()->scene.get(*object_id_);
  // A difference of at most 1e-9 in every entry counts as no change, so a plain click or a lost
  // focus adds no undo step.
  if (((matrix - object->transform()).array().abs() <= 1e-9).all()) return;
  try {
    // Nothing is refreshed here on success; the panel follows through on_scene_event().
    window()->undo_stack.push(std::make_shared<SetTransformCommand>(*object_id_, matrix));
  } catch (const ObjectLockedError& error) {
    // The gizmo may have moved the drawing; put it back on the object's placement.
    window()->_sync_actor(*object_id_);
    window()->plotter->render();
    refresh_later(QString::fromUtf8(error.what()) + ". Unlock it first.");
  } catch (const std::invalid_argument& error) {
    // The undo guard declined: nothing changed; show the placement again.
    window()->_sync_actor(*object_id_);
    refresh_later(QString::fromUtf8(error.what()));
  }
}

void TransformTool::remove_widgets() {
  if (gizmo_) gizmo_.reset();
  if (box_) {
    // Order matters: the box needs its interactor to switch itself off, so the interactor is
    // cleared last. The observer is removed because it holds a bare pointer to this panel.
    box_->Off();
    box_->RemoveObserver(box_callback_);
    box_->SetInteractor(nullptr);
    box_ = nullptr;
  }
}

void TransformTool::rebuild_widgets() {
  // Comes before the checks below, so handles also disappear when no new ones can be made.
  remove_widgets();
  ToolHost* w = window();
  if (!object_id_ || !w->scene.contains(*object_id_)) return;
  const ObjectPtr object = w->scene.get(*object_id_);
  auto actor_it = w->_actors.find(*object_id_);
  if (object->locked() || actor_it == w->_actors.end() || !params_) {
    w->plotter->render();
    return;
  }
  vtkActor* actor = actor_it->second;
  if (handles_box->isChecked()) {
    const auto bounds = world_bounds({object}, false, w->display_units());
    if (!bounds) return;
    // Remembered as the starting box; box_released() measures the drag against it.
    box_bounds_ = *bounds;
    box_ = vtkSmartPointer<vtkBoxWidget>::New();
    box_->SetInteractor(w->plotter->interactor());
    box_->SetDefaultRenderer(w->plotter->renderer());
    box_->SetCurrentRenderer(w->plotter->renderer());
    // Makes the widget fit the bounds exactly. With another factor, box_released() would see a
    // size change even without a drag.
    box_->SetPlaceFactor(1.0);
    // PlaceWidget() takes a writable array, so it gets a copy and box_bounds_ stays as it was.
    Bounds placed = box_bounds_;
    box_->PlaceWidget(placed.data());
    // Keeps the box parallel to the axes, so the extremes of its corners describe it completely.
    box_->RotationEnabledOff();
    box_callback_ = vtkSmartPointer<vtkCallbackCommand>::New();
    box_callback_->SetClientData(this);
    box_callback_->SetCallback([](vtkObject*, unsigned long, void* client, void*) {
      static_cast<TransformTool*>(client)->box_released();
    });
    box_->AddObserver(vtkCommand::EndInteractionEvent, box_callback_);
    box_->On();
  } else {
    const Matrix4 view = w->display_matrix(*object);
    // The pivot is in object coordinates; the display matrix carries it to where the actor is
    // drawn. homogeneous() appends the 1 that lets the translation take effect.
    const Vector3 centre = (view * pivot().homogeneous()).head<3>();
    double b[6];
    actor->GetBounds(b);
    const double diagonal = Vector3(b[1] - b[0], b[3] - b[2], b[5] - b[4]).norm();
    // A single point or unusable bounds would give a gizmo of no size, so the diagonal falls back
    // to 1.
    const double size = GIZMO_SCALE * (diagonal > 0 && std::isfinite(diagonal) ? diagonal : 1.0);
    const std::string id = *object_id_;
    gizmo_ = std::make_unique<MoveRotateGizmo>(w->plotter, actor, centre, size, [this, id](const Matrix4& v) {
      // The id is captured by value and compared, so a release does nothing if the tool has since
      // closed or moved to another object.
      if (!object_id_ || *object_id_ != id || !window()->scene.contains(id)) return;
      // The gizmo reports a display-space matrix, which has to be converted before it can be
      // compared with or stored in the object.
      push(window()->from_display(*window()->scene.get(id), v));
    });
  }
  w->plotter->render();
}

void TransformTool::box_released() {
  if (!object_id_ || !box_ || !window()->scene.contains(*object_id_)) return;
  auto outline = vtkSmartPointer<vtkPolyData>::New();
  box_->GetPolyData(outline);
  // Starts inverted, so the first corner sets both the minimum and the maximum.
  Bounds now{1e300, -1e300, 1e300, -1e300, 1e300, -1e300};
  // The widget's first eight points are its corners; the ones after them are face centres and the
  // middle, which add nothing to the extent.
  for (vtkIdType i = 0; i < 8 && i < outline->GetNumberOfPoints(); ++i) {
    double p[3];
    outline->GetPoint(i, p);
    for (int a = 0; a < 3; ++a) {
      now[2 * a] = std::min(now[2 * a], p[a]);
      now[2 * a + 1] = std::max(now[2 * a + 1], p[a]);
    }
  }
  const ObjectPtr object = window()->scene.get(*object_id_);
  Matrix4 view;
  try {
    view = box_rescale(window()->display_matrix(*object), box_bounds_, now);
  } catch (const std::invalid_argument& error) {
    // Deferred because this runs inside the box widget's own callback. The refresh also replaces
    // the rejected box with a fresh one.
    refresh_later(QString::fromUtf8(error.what()));
    return;
  }
  const Matrix4 own = window()->from_display(*object, view);
  // Has to be worked out before push(), after which the object may already hold the new matrix and
  // the comparison would always succeed.
  const bool unchanged = ((own - object->transform()).array().abs() <= 1e-9).all();
  push(own);
  // A release that changed nothing leaves the box where it was dragged; put it back.
  if (unchanged) refresh_later();
}

void TransformTool::mirror(int axis) {
  if (!object_id_) return;
  const std::array<const char*, 3> names{"X", "Y", "Z"};
  try {
    // Does not go through push(), so the errors are caught here. A button click is not a handle
    // callback, so the panel can refresh at once.
    commit_mirror(window()->undo_stack, *object_id_, axis);
    status(QString::fromUtf8("Mirrored along %1. Undo with ⌘Z.").arg(names[axis]));
  } catch (const ObjectLockedError& error) {
    refresh(QString::fromUtf8(error.what()));
  } catch (const std::invalid_argument& error) {
    refresh(QString::fromUtf8(error.what()));
  }
}

void TransformTool::reset() {
  if (!object_id_ || !window()->scene.contains(*object_id_)) return;
  // refresh() does not disable this button, so the lock is tested here. The reset needs no
  // params_, and so it also works on a matrix with shear, where the fields are disabled.
  if (window()->scene.get(*object_id_)->locked()) return;
  push(Matrix4::Identity());
}

void TransformTool::convert_units() {
  if (!object_id_) return;
  // Read before the commit and reused in the message; the refresh after an error sets the box back
  // to the object's own unit.
  const Units to = chosen_units();
  try {
    const double factor = commit_convert_units(window()->undo_stack, *object_id_, to);
    status(QString::fromUtf8("Converted to %1 (coordinates × %2); size unchanged.")
               .arg(QString::fromStdString(units_text(to)), QString::fromStdString(format_general(factor, 6))));
  } catch (const ObjectLockedError& error) {
    refresh(QString::fromUtf8(error.what()) + ". Unlock it first.");
  } catch (const std::invalid_argument& error) {
    refresh(QString::fromUtf8(error.what()));
  }
}

void TransformTool::relabel_units() {
  if (!object_id_) return;
  const Units to = chosen_units();
  try {
    // Runs the same way as convert_units(), but the numbers stay as they are, so there is no
    // factor to report.
    commit_relabel_units(window()->undo_stack, *object_id_, to);
    status(QString("Units relabelled to %1; the numbers did not change.")
               .arg(QString::fromStdString(units_text(to))));
  } catch (const ObjectLockedError& error) {
    refresh(QString::fromUtf8(error.what()) + ". Unlock it first.");
  } catch (const std::invalid_argument& error) {
    refresh(QString::fromUtf8(error.what()));
  }
}

}  // namespace tovrik
