/*
 * Turns left-button gestures in the view into brush strokes on one object. start() binds the
 * object and installs the panel's own camera style; a press creates the stroke and its live mesh,
 * moves feed it drags or dabs, and end_stroke() commits or discards the result. Hits are kept in
 * world space, where the radius field is also measured, and go into object space just before they
 * reach the stroke. The handlers tell the gestures apart by shared state: object_id_ means the
 * panel is active, stroke_ that a stroke runs, orbiting_ that the button turns the camera.
 */
#include "tovrik/sculpt_tool.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QVBoxLayout>
#include <Eigen/LU>
#include <vtkActor.h>
#include <vtkCellArray.h>
#include <vtkCellPicker.h>
#include <vtkDoubleArray.h>
#include <vtkGenericRenderWindowInteractor.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkRenderer.h>
#include <vtkStaticCellLocator.h>

#include "tovrik/buttons.h"
#include "tovrik/numbers.h"
#include "tovrik/operations.h"
#include "tovrik/select_tool.h"
#include "tovrik/spin.h"
#include "tovrik/topology.h"
#include "tovrik/view.h"

namespace tovrik {

// The first string of each pair is the key that brush() hands to the sculpt unit and end_stroke()
// looks up again; the second is display text. Changing a label is harmless, changing a key alters
// which brush is asked for.
const std::array<std::pair<const char*, const char*>, 5> SculptTool::BRUSH_NAMES{{
    {"smooth", "Smooth"}, {"move", "Move"}, {"flatten", "Flatten"}, {"inflate", "Inflate"}, {"deflate", "Deflate"}}};
const std::array<std::pair<const char*, const char*>, 3> SculptTool::FALLOFF_NAMES{
    {{"smooth", "Smooth"}, {"linear", "Linear"}, {"constant", "Constant"}}};
// on_left_press() tests for "none" and "inside" by these keys and passes the key on to
// mask_from_faces() for the modes other than "none".
const std::array<std::pair<const char*, const char*>, 3> SculptTool::MASKS{
    {{"none", "No mask"}, {"inside", "Only the selected triangles"}, {"protect", "Protect the selected triangles"}}};

namespace {

constexpr const char* RING_NAME = "sculpt_ring";

// The key goes in as item data beside the visible label, so readers use currentData() and don't
// depend on the wording. The first entry becomes the initial choice, since adding to an empty
// combo box selects it.
void fill_box(QComboBox* box, const auto& names) {
  for (const auto& [name, label] : names) box->addItem(label, QString(name));
}

}  // namespace

SculptTool::SculptTool(ToolHost* window) : ToolPanel("Sculpt", window, PANEL_WIDTH) {
  auto* content = new QWidget(this);
  auto* layout = new QVBoxLayout(content);
  target_label = new QLabel(content);
  target_label->setWordWrap(true);
  target_label->setTextFormat(Qt::RichText);
  layout->addWidget(target_label);

  auto* form = new QFormLayout();
  brush_box = new QComboBox(content);
  fill_box(brush_box, BRUSH_NAMES);
  form->addRow("Brush:", brush_box);
  radius_field = new SpinBox(content);
  radius_field->setDecimals(3);
  radius_field->setRange(1e-06, 1e9);
  radius_field->setSuffix(" mm");
  form->addRow("Radius:", radius_field);
  strength_field = new SpinBox(content);
  strength_field->setDecimals(2);
  strength_field->setRange(0.01, 1.0);
  strength_field->setSingleStep(0.05);
  strength_field->setValue(0.5);
  form->addRow("Strength:", strength_field);
  falloff_box = new QComboBox(content);
  fill_box(falloff_box, FALLOFF_NAMES);
  form->addRow("Falloff:", falloff_box);
  mask_box = new QComboBox(content);
  fill_box(mask_box, MASKS);
  mask_box->setToolTip("Paint a mask with Lasso or Brush select before sculpting");
  form->addRow("Mask:", mask_box);
  layout->addLayout(form);

  hint_label = new QLabel(
      "Left-drag on the model to sculpt; each stroke is one undo step. Right-drag and scroll still move the camera.",
      content);
  hint_label->setWordWrap(true);
  hint_label->setStyleSheet("color: #9aa5b1;");
  layout->addWidget(hint_label);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  done_button = primary(new QPushButton("Done", content));
  connect(done_button, &QPushButton::clicked, this, [this] { close_tool(); });
  buttons->addWidget(done_button);
  layout->addLayout(buttons);

  status_label = new QLabel(content);
  status_label->setWordWrap(true);
  layout->addWidget(status_label);
  layout->addStretch();
  setWidget(content);

  // The callbacks capture this, so the style must not stay installed in the view after the panel
  // is gone; close_tool() puts the former style back.
  auto style = vtkSmartPointer<ToolCameraStyle>::New();
  style->on_left_press = [this] { on_left_press(); };
  style->on_left_release = [this] { on_left_release(); };
  style->on_mouse_move = [this] { on_mouse_move(); };
  own_style_ = style;
  picker_ = vtkSmartPointer<vtkCellPicker>::New();
  picker_->SetTolerance(0.0005);
  // Picking is limited to the actors in the pick list, which setup_picking() fills with the
  // sculpted object's actor. Other objects in front of it don't take the hit.
  picker_->PickFromListOn();
}

SculptTool::~SculptTool() = default;

// Reads the controls afresh on each call; on_left_press() hands the result to the new stroke, so
// later changes in the panel wait for the next one. The radius is divided by the display scale: 10
// in the field with an object shown at scale 2 gives 5 in object units.
sculpt::Brush SculptTool::brush() const {
  sculpt::Brush b;
  b.kind = brush_box->currentData().toString().toStdString();
  b.radius = radius_field->value() / display_scale();
  b.strength = strength_field->value();
  b.falloff = falloff_box->currentData().toString().toStdString();
  return b;
}

// Falls back to the identity when no object is bound or the scene has lost it, so the conversions
// below still have an invertible matrix to work with.
Matrix4 SculptTool::matrix() const {
  if (!object_id_ || !window()->scene.contains(*object_id_)) return Matrix4::Identity();
  return window()->display_matrix(*window()->scene.get(*object_id_));
}

// The cube root of the volume factor gives one length factor for the whole matrix: a uniform scale
// of 2 has determinant 8 and gives 2. With unequal axes it is their geometric mean, so the radius
// is then an average. The absolute value lets mirrored objects through, and a flat matrix gives 1
// so that brush() never divides by zero.
double SculptTool::display_scale() const {
  const double det = std::abs(matrix().topLeftCorner<3, 3>().determinant());
  return det == 0.0 ? 1.0 : std::cbrt(det);
}

// Points take the full matrix, translation included, and are divided by the fourth coordinate.
Vector3 SculptTool::to_object(const Vector3& world) const {
  const Eigen::Vector4d p = matrix().inverse() * world.homogeneous();
  return p.head<3>() / p[3];
}

// Offsets between two points must not pick up the translation, so just the upper 3x3 block is
// inverted.
Vector3 SculptTool::vector_to_object(const Vector3& world) const {
  return matrix().topLeftCorner<3, 3>().inverse() * world;
}

// Normals go to world space by the inverse transpose of the 3x3 block, as pick() does, so the way
// back is the plain transpose. The result isn't normalised: a uniform scale of 2 turns a unit
// normal into one of length 2.
Vector3 SculptTool::normal_to_object(const Vector3& world) const {
  return matrix().topLeftCorner<3, 3>().transpose() * world;
}

std::array<int, 2> SculptTool::event_position() const { return window()->plotter->event_position(); }

// Also serves to switch objects: the open session is closed first, which drops its unfinished
// stroke. An unknown id therefore leaves the panel closed.
void SculptTool::start(const std::string& object_id) {
  close_tool();
  if (!window()->scene.contains(object_id)) return;
  const ObjectPtr obj = window()->scene.get(object_id);
  object_id_ = object_id;
  double b[6];
  obj->mesh()->GetBounds(b);
  const double d = obj->mesh()->GetNumberOfPoints() > 0
                       ? std::sqrt((b[1] - b[0]) * (b[1] - b[0]) + (b[3] - b[2]) * (b[3] - b[2]) +
                                   (b[5] - b[4]) * (b[5] - b[4]))
                       : 0.0;
  // Needs object_id_ to be set already, because matrix() looks the object up through it.
  const double s = display_scale();
  {
    const QSignalBlocker block(radius_field);
    // One step is a hundredth of the displayed bounding-box diagonal. An empty mesh has diagonal 0
    // and leaves the former step in place.
    if (d * s > 0.0) radius_field->setSingleStep(d * s / 100.0);
    // A new object gets a radius of 8 % of its displayed diagonal, so a diagonal of 100 gives 8.
    // sized_for_ survives close_tool(), so reopening the same object keeps the radius the user had
    // set.
    if (sized_for_ != object_id) {
      const double typical = 0.08 * d * s;
      fit_decimals(radius_field, typical, true);
      if (typical > 0.0) radius_field->setValue(round_default(typical));
      sized_for_ = object_id;
    }
    radius_field->setSuffix(" " + QString::fromStdString(units_text(window()->display_units())));
  }
  target_label->setText(QString("<b>%1</b> — %2 vertices.")
                            .arg(QString::fromStdString(obj->name()).toHtmlEscaped(),
                                 QString::fromStdString(format_count(obj->mesh()->GetNumberOfPoints()))));
  status_label->clear();
  View* view = window()->plotter;
  // Without this test a style that is already installed would be saved as its own predecessor, and
  // close_tool() could not return the view to the former one.
  if (view && view->interaction_style() != own_style_.Get()) {
    previous_style_ = view->interaction_style();
    view->set_interaction_style(own_style_);
  }
  setup_picking();
  show();
  raise();
}

// Points the picker at the current actor and a locator built from the current mesh. It has to run
// again whenever the mesh changes, since the same locator_ also serves the hits during a stroke.
void SculptTool::setup_picking() {
  picker_->InitializePickList();
  picker_->RemoveAllLocators();
  if (!object_id_ || !window()->scene.contains(*object_id_)) return;
  const auto actor = window()->_actors.find(*object_id_);
  if (actor != window()->_actors.end()) picker_->AddPickList(actor->second);
  locator_ = sculpt::cell_locator(window()->scene.get(*object_id_)->mesh());
  picker_->AddLocator(locator_);
}

// Returns a world-space hit by one of two routes. Before a stroke the VTK picker tests the
// object's actor. During a stroke that actor is hidden and the shape is changing, so the ray is
// taken into object space and tested by the stroke itself.
std::optional<SculptTool::Hit> SculptTool::pick(int x, int y) const {
  View* view = window()->plotter;
  if (!view) return std::nullopt;
  if (!stroke_) {
    if (picker_->Pick(x, y, 0.0, view->renderer()) == 0 || picker_->GetCellId() < 0) return std::nullopt;
    const double* p = picker_->GetPickPosition();
    const double* n = picker_->GetPickNormal();
    return Hit{Vector3(p[0], p[1], p[2]), Vector3(n[0], n[1], n[2])};
  }
  // Display depths 0 and 1 are the near and far ends of the line of sight through the pixel.
  const Vector3 near = to_object(view->display_to_world(x, y, 0.0));
  const Vector3 far = to_object(view->display_to_world(x, y, 1.0));
  const auto hit = stroke_->hit(near, far, locator_);
  if (!hit) return std::nullopt;
  const Matrix4 m = matrix();
  const Eigen::Vector4d p = m * hit->point.homogeneous();
  // The inverse transpose keeps the normal perpendicular to the surface under unequal scaling,
  // where the plain matrix would tilt it.
  const Vector3 n = m.topLeftCorner<3, 3>().inverse().transpose() * hit->normal;
  return Hit{p.head<3>() / p[3], n};
}

// Decides what the whole gesture will be. With Alt held, or without a hit, it becomes an orbit
// that lasts until the release; otherwise a stroke starts here. The pick has to come before
// stroke_ is set, because pick() changes its route once a stroke exists.
void SculptTool::on_left_press() {
  if (!active()) return;
  auto* style = ToolCameraStyle::of(own_style_);
  const auto at = event_position();
  const auto hit = alt_held() || window()->plotter->interactor()->GetAltKey() ? std::nullopt : pick(at[0], at[1]);
  if (!hit) {
    orbiting_ = true;
    style->orbit_down();
    return;
  }
  const ObjectPtr obj = window()->scene.get(*object_id_);
  const std::string mode = mask_box->currentData().toString().toStdString();
  const IdArray selected = window()->selection.selected_faces(*object_id_);
  // Returning here leaves both stroke_ and orbiting_ unset, so the release that follows finds
  // nothing to end.
  if (mode == "inside" && selected.size() == 0) {
    window()->statusBar()->showMessage(
        "Nothing is selected, so nothing can move: select triangles to sculpt, or choose another mask", 6000);
    return;
  }
  // Left empty for "none", which tells the stroke that there is no mask at all.
  std::optional<Mask> movable;
  if (mode != "none") {
    const std::vector<std::int64_t> faces(selected.begin(), selected.end());
    movable = sculpt::mask_from_faces(obj->mesh()->GetNumberOfPoints(), faces_of(obj->mesh()), faces, mode);
  }
  const sculpt::Brush b = brush();
  stroke_ = std::make_unique<sculpt::Stroke>(obj->mesh(), b, movable, topology_);
  // Kept and handed to the next stroke on this object; close_tool() drops it.
  topology_ = stroke_->topology;

  // The live copy shares the stroke's triangles and arrays; only its positions are
  // its own, replaced as the stroke goes on.
  live_ = Mesh::New();
  live_->ShallowCopy(stroke_->mesh);
  auto positions = vtkSmartPointer<vtkPoints>::New();
  positions->SetDataType(stroke_->mesh->GetPoints()->GetDataType());  // 64-bit stays 64-bit
  positions->DeepCopy(stroke_->mesh->GetPoints());
  live_->SetPoints(positions);
  // The object's own actor would otherwise cover the live copy. end_stroke() shows it again.
  window()->set_object_actor_visible(*object_id_, false);
  SurfaceStyle surface;
  surface.color = QColor(LIVE_COLOR);
  surface.pickable = false;
  live_actor_ = window()->add_surface(live_, surface);
  window()->follow(live_actor_, *object_id_);

  const Vector3 point = to_object(hit->point);
  const Vector3 normal = normal_to_object(hit->normal);
  // Move takes hold of the surface once and then follows the pointer; the display depth of the
  // grabbed point is stored so that later positions can be unprojected at that depth. The other
  // brushes apply a first dab at once, so a click without movement already has an effect.
  if (b.kind == sculpt::MOVE) {
    stroke_->grab(point, normal);
    grab_point_ = hit->point;
    grab_depth_ = window()->plotter->world_to_display(hit->point)[2];
    remove_ring();
  } else {
    stroke_->dab(point, normal);
    last_dab_ = hit->point;
  }
  refresh_live();
}

void SculptTool::on_mouse_move() {
  if (!active()) return;
  auto* style = ToolCameraStyle::of(own_style_);
  const auto at = event_position();
  if (!stroke_) {
    style->own_move();
    if (!orbiting_) draw_ring(pick(at[0], at[1]));
    return;
  }
  if (stroke_->brush.kind == sculpt::MOVE) {
    if (!grab_point_) return;
    // The pointer is unprojected at the grab depth, so the drag runs parallel to the screen. The
    // offset is the total since the grab, not the step since the last event.
    const Vector3 to = window()->plotter->display_to_world(at[0], at[1], grab_depth_);
    stroke_->drag(vector_to_object(to - *grab_point_));
    refresh_live();
    return;
  }
  // The ring and a dab, if the pointer went far enough, show in one frame.
  const auto hit = pick(at[0], at[1]);
  place_ring(hit);
  // Both the distance and the radius are in world units: with a radius of 8, a new dab needs 2
  // units of travel. last_dab_ stays put while the pointer is off the model, so the spacing
  // carries on from there when it returns.
  if (hit && (!last_dab_ || (hit->point - *last_dab_).norm() >= DAB_SPACING * radius_field->value())) {
    stroke_->dab(to_object(hit->point), normal_to_object(hit->normal));
    last_dab_ = hit->point;
    update_live();
  }
  window()->plotter->render();
}

void SculptTool::on_left_release() {
  if (!active()) return;
  if (orbiting_) {
    orbiting_ = false;
    ToolCameraStyle::of(own_style_)->orbit_up();
    return;
  }
  end_stroke(true);
}

void SculptTool::refresh_live() {
  update_live();
  window()->plotter->render();
}

void SculptTool::update_live() {
  if (!stroke_ || !live_) return;
  vtkPoints* points = live_->GetPoints();
  const PointArray& p = stroke_->points;
  // The block copy is valid just for doubles with the same number of points; in other cases
  // SetPoint() converts each position to the array's own type.
  if (auto* coords = vtkDoubleArray::FastDownCast(points->GetData()); coords && coords->GetNumberOfTuples() == p.rows()) {
    std::copy(p.data(), p.data() + p.size(), coords->GetPointer(0));
    coords->Modified();
  } else {
    for (Eigen::Index i = 0; i < p.rows(); ++i) points->SetPoint(i, p(i, 0), p(i, 1), p(i, 2));
  }
  // VTK redraws from modification times, so without this call the written positions would not
  // show.
  points->Modified();
}

// Ends the stroke whether it is recorded or not, and does nothing without one. stroke_ is cleared
// before the commit because on_scene_event() ignores events while it is set; a change reported by
// the commit can then rebuild the picking.
void SculptTool::end_stroke(bool record) {
  if (!stroke_) return;
  const std::unique_ptr<sculpt::Stroke> stroke = std::move(stroke_);
  stroke_.reset();
  if (live_actor_ && window()->plotter) window()->plotter->remove_actor(live_actor_);
  live_actor_ = nullptr;
  // The live copy holds the stroke's final positions: the scene takes its own copy
  // of it.
  const Mesh shaped = std::move(live_);
  live_ = nullptr;
  last_dab_.reset();
  grab_point_.reset();
  // A copy, so the id stays valid even if an event during the commit closes the panel and resets
  // object_id_.
  const std::string id = *object_id_;
  // A stroke that moved nothing leaves no undo step.
  if (record && stroke->changed()) {
    const QString label = brush_box->currentText();
    // The brush the stroke was made with, not the one chosen since.
    QString used = label;
    for (const auto& [kind, text] : BRUSH_NAMES)
      if (stroke->brush.kind == kind) used = text;
    try {
      commit_stroke(window()->undo_stack, id, shaped ? shaped : stroke->result(), used.toStdString());
      status_label->setText(QString("%1 stroke applied (%2 dabs). Undo with ⌘Z.").arg(used).arg(stroke->dabs));
    } catch (const ObjectLockedError& error) {
      status_label->setText(QString::fromUtf8(error.what()) + ". Unlock it first.");
    }
  }
  if (window()->scene.contains(id)) window()->set_object_actor_visible(id, true);
}

void SculptTool::remove_ring() {
  if (ring_ && window()->plotter) window()->plotter->remove_actor(ring_);
  ring_ = nullptr;
}

void SculptTool::draw_ring(const std::optional<Hit>& hit) {
  place_ring(hit);
  if (View* view = window()->plotter) view->render();
}

// Rebuilds the ring from scratch on each call, without rendering, so a caller can combine it with
// other changes in one frame. No hit simply leaves the ring removed.
void SculptTool::place_ring(const std::optional<Hit>& hit) {
  remove_ring();
  View* view = window()->plotter;
  if (!view) return;
  if (hit) {
    Vector3 n = hit->normal;
    n /= std::max(n.norm(), 1e-30);
    // The helper axis must not be nearly parallel to the normal, or the cross product would
    // vanish. For the normal (1, 0, 0) Y is chosen, which gives u = (0, 0, 1) and v = (0, -1, 0).
    const Vector3 axis = std::abs(n.x()) >= 0.9 ? Vector3::UnitY() : Vector3::UnitX();
    const Vector3 u = n.cross(axis).normalized();
    const Vector3 v = n.cross(u);
    const double r = radius_field->value();
    auto points = vtkSmartPointer<vtkPoints>::New();
    auto lines = vtkSmartPointer<vtkCellArray>::New();
    lines->InsertNextCell(49);
    // 48 steps of 7.5 degrees; the 49th point repeats the first angle and closes the line.
    for (int i = 0; i < 49; ++i) {
      const double a = 2.0 * std::numbers::pi * i / 48.0;
      Vector3 p = hit->point + r * (std::cos(a) * u + std::sin(a) * v);
      // A circle in the plane of one triangle dips under a curved or rough surface:
      // each point goes onto the surface seen under it, then a little towards the
      // eye, so the whole ring shows. Beyond the silhouette it stays in the plane.
      const Vector3 at = view->world_to_display(p);
      const int x = static_cast<int>(std::lround(at.x())), y = static_cast<int>(std::lround(at.y()));
      if (const auto under = pick(x, y)) p = under->point;
      const Vector3 eye = view->display_to_world(x, y, 0.0) - p;
      p += 0.05 * r * eye / std::max(eye.norm(), 1e-30);
      lines->InsertCellPoint(points->InsertNextPoint(p.x(), p.y(), p.z()));
    }
    auto ring = vtkSmartPointer<vtkPolyData>::New();
    ring->SetPoints(points);
    ring->SetLines(lines);
    DrawStyle style;
    style.color = QColor(RING_COLOR);
    style.line_width = 3.0;
    style.pickable = false;
    ring_ = view->add_mesh(ring, RING_NAME, style);
  }
}

// The order matters: end_stroke() reads object_id_, so the id is reset after it, and a running
// orbit is finished while the panel's own style is still installed. Calling it on a closed panel
// has no effect.
void SculptTool::close_tool() {
  if (!active()) return;
  end_stroke(false);
  if (orbiting_) {
    orbiting_ = false;
    ToolCameraStyle::of(own_style_)->orbit_up();
  }
  remove_ring();
  View* view = window()->plotter;
  if (view && previous_style_) view->set_interaction_style(previous_style_);
  previous_style_ = nullptr;
  picker_->RemoveAllLocators();
  picker_->InitializePickList();
  object_id_.reset();
  topology_.reset();
  locator_ = nullptr;
  hide();
  if (view) view->render();
}

// Events during a stroke are ignored, so the locator isn't replaced under it.
void SculptTool::on_scene_event(EventKind kind, const std::string& object_id) {
  if (!active() || object_id != *object_id_ || stroke_) return;
  if (kind == EventKind::removed)
    close_tool();
  else if (kind == EventKind::changed)
    setup_picking();
}

// Converts the field so that it keeps the same physical radius, even while the panel is closed:
// with a factor of 0.1, radius 8 and step 1 become 0.8 and 0.1. The new value is worked out before
// fit_decimals() and set after it, so the old number of decimals can't round it. The ring is
// removed because it was drawn in the old units; the next pointer move draws a new one.
void SculptTool::on_display_units_changed(Units previous) {
  const Units now = window()->display_units();
  const double factor = unit_scale(previous, now);
  const QSignalBlocker block(radius_field);
  const double value = radius_field->value() * factor;
  radius_field->setSingleStep(radius_field->singleStep() * factor);
  fit_decimals(radius_field, value, true);
  radius_field->setValue(value);
  radius_field->setSuffix(" " + QString::fromStdString(units_text(now)));
  if (active()) remove_ring();
}

}  // namespace tovrik
