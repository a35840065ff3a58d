// View input: clicks routed to panels or selection, the view's menu, lasso and brush.
#include "tovrik/main_window.h"

#include <algorithm>
#include <cmath>
#include <span>

#include <QAbstractSpinBox>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QStatusBar>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>
#include <vtkActor.h>
#include <vtkCallbackCommand.h>
#include <vtkCommand.h>
#include <vtkGenericRenderWindowInteractor.h>
#include <vtkPropCollection.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>

#include "tovrik/measure_tool.h"
#include "tovrik/numbers.h"
#include "tovrik/view.h"

namespace tovrik {

// ==== View input and click picking ====

namespace {

bool is_input_field(const QWidget* widget) {
  return qobject_cast<const QAbstractSpinBox*>(widget) != nullptr ||
         qobject_cast<const QComboBox*>(widget) != nullptr ||
         qobject_cast<const QLineEdit*>(widget) != nullptr ||
         qobject_cast<const QPlainTextEdit*>(widget) != nullptr ||
         qobject_cast<const QTextEdit*>(widget) != nullptr;
}

// The selection mode of the interactor's current mouse event, from its own Shift and
// Ctrl flags.
SelectMode event_select_mode(vtkRenderWindowInteractor* interactor) {
  Qt::KeyboardModifiers modifiers;
  if (interactor->GetShiftKey()) modifiers |= Qt::ShiftModifier;
  if (interactor->GetControlKey()) modifiers |= Qt::ControlModifier;
  return select_mode_from_modifiers(modifiers);
}

}  // namespace

void MainWindow::_connect_view_input() {
  scene_picker = std::make_unique<ScenePicker>(plotter->renderer());
  vtkRenderWindowInteractor* interactor = plotter->interactor();
  auto press = vtkSmartPointer<vtkCallbackCommand>::New();
  press->SetClientData(this);
  press->SetCallback([](vtkObject*, unsigned long, void* self, void*) {
    static_cast<MainWindow*>(self)->_on_left_press();
  });
  auto release = vtkSmartPointer<vtkCallbackCommand>::New();
  release->SetClientData(this);
  release->SetCallback([](vtkObject*, unsigned long, void* self, void*) {
    static_cast<MainWindow*>(self)->_on_left_release();
  });
  // Passive observers see every event, also while a camera style holds the focus of
  // the mouse (the trackball grabs it from a left press to its release), so clicks
  // are seen under every style.
  press->PassiveObserverOn();
  release->PassiveObserverOn();
  interactor->AddObserver(vtkCommand::LeftButtonPressEvent, press);
  interactor->AddObserver(vtkCommand::LeftButtonReleaseEvent, release);
  plotter->installEventFilter(this);
}

std::map<std::string, vtkActor*> MainWindow::_pickable_actors() const {
  std::map<std::string, vtkActor*> out;
  for (const auto& [id, actor] : _actors)
    if (actor->GetVisibility()) out[id] = actor;
  return out;
}

void MainWindow::_on_left_press() {
  const int* p = plotter->interactor()->GetEventPosition();
  _press_position = std::array<int, 2>{p[0], p[1]};
}

void MainWindow::_on_left_release() {
  if (!_press_position) return;
  const std::array<int, 2> press = *_press_position;
  _press_position.reset();
  const int* p = plotter->interactor()->GetEventPosition();
  if (std::abs(p[0] - press[0]) <= CLICK_TOLERANCE && std::abs(p[1] - press[1]) <= CLICK_TOLERANCE)
    pick_at(p[0], p[1], event_select_mode(plotter->interactor()));
}

void MainWindow::_connect_picking_actions() {
  connect(pick_mode_group, &QActionGroup::triggered, this, [this] { _pick_mode_changed(); });
  connect(select_hidden_action, &QAction::toggled, this,
          [this](bool on) { select_tool->visible_only = !on; });
}

void MainWindow::_connect_brush_size() {
  brush_size->setValue(select_tool->brush_radius);
  connect(brush_size, &QSpinBox::valueChanged, this, [this](int radius) {
    select_tool->brush_radius = radius;
  });
}

void MainWindow::_force_pick_objects() {
  pick_object_action->setChecked(true);
  _pick_mode_changed();
}

void MainWindow::_pick_mode_changed() {
  if (ToolPanel* owner = _view_owner(); owner != nullptr && !pick_object_action->isChecked()) {
    pick_object_action->setChecked(true);
    statusBar()->showMessage(
        QString("Close %1 before selecting triangles.").arg(owner->windowTitle()), 5000);
  }
  std::optional<std::string> mode;
  if (lasso_action->isChecked())
    mode = "lasso";
  else if (brush_action->isChecked())
    mode = "brush";
  select_tool->set_mode(mode);
  if (brush_box != nullptr) brush_box->setEnabled(brush_action->isChecked());
}

bool MainWindow::_offer_click(ToolPanel* panel, int x, int y) {
  const std::optional<std::string> id = panel->object_id();
  if (!id || !scene.contains(*id)) return false;
  const auto found = _actors.find(*id);
  if (found == _actors.end()) return false;
  // The panel may hide the object's own drawing behind its preview; the pick sees
  // only visible actors, so the actor is shown for the pick alone.
  vtkActor* actor = found->second;
  const int visible = actor->GetVisibility();
  actor->VisibilityOn();
  std::optional<PickResult> hit;
  try {
    hit = scene_picker->pick(x, y, {{*id, actor}});
  } catch (...) {
    actor->SetVisibility(visible);
    throw;
  }
  actor->SetVisibility(visible);
  if (!hit) return false;
  return panel->add_drain_at(hit->object_id, hit->face,
                             Vector3(hit->position[0], hit->position[1], hit->position[2]));
}

void MainWindow::pick_at(int x, int y, SelectMode mode) {
  // Cell locators must see the real triangles, never a reduced copy.
  _full_detail();
  const bool lasso_or_brush = select_tool->mode().has_value();
  // A panel that takes every click (Fill Holes) gets it in display coordinates, and
  // the click ends there, hit or not.
  if (!lasso_or_brush)
    for (ToolPanel* panel : tool_panels)
      if (panel->active() && panel->takes_clicks()) {
        panel->toggle_at(x, y);
        return;
      }
  const auto pickable = _pickable_actors();
  // Lay flat waits for a face: a hit lays that object flat, a miss keeps waiting.
  if (lay_flat_action->isChecked()) {
    if (const auto hit = scene_picker->pick(x, y, pickable)) {
      lay_flat_action->setChecked(false);
      lay_flat(hit->object_id, hit->face);
    }
    return;
  }
  // A panel that accepts clicks on its object (Hollow / Thicken) may consume one;
  // a click it refuses goes on.
  if (!lasso_or_brush)
    for (ToolPanel* panel : tool_panels)
      if (panel->active() && panel->accepts_clicks()) {
        if (_offer_click(panel, x, y)) return;
        break;
      }
  // The Measure panel takes the click as a measuring point, hit or not.
  if (measure_tool != nullptr && measure_tool->active() && !lasso_or_brush) {
    if (const auto hit = scene_picker->pick(x, y, pickable))
      measure_tool->add_point(Vector3(hit->position[0], hit->position[1], hit->position[2]));
    return;
  }
  // The panels that work inside the view, and lasso and brush, own the left button.
  if (_view_owner() != nullptr || lasso_or_brush) return;
  const auto hit = scene_picker->pick(x, y, pickable);
  if (pick_object_action->isChecked()) {
    if (hit) _select(hit->object_id);
    return;
  }
  if (!hit) {
    if (mode == SelectMode::REPLACE) selection.clear_faces();
    return;
  }
  _select(hit->object_id);
  if (pick_region_action->isChecked()) {
    selection.select_region(hit->object_id, hit->face, mode);
  } else {
    const std::int64_t face = hit->face;
    selection.select_faces(hit->object_id, std::span<const std::int64_t>(&face, 1), mode);
  }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched != plotter) return QMainWindow::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease: return true;
    case QEvent::MouseButtonPress: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::RightButton) _right_press = mouse->position().toPoint();
      break;
    }
    case QEvent::MouseButtonRelease: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() != Qt::RightButton || !_right_press) break;
      const QPoint press = *_right_press;
      _right_press.reset();
      const QPoint at = mouse->position().toPoint();
      if (std::abs(at.x() - press.x()) > CLICK_TOLERANCE || std::abs(at.y() - press.y()) > CLICK_TOLERANCE)
        break;
      const auto display = plotter->display_position(mouse->position());
      const QPoint global = mouse->globalPosition().toPoint();
      QTimer::singleShot(0, this, [this, display, global] {
        show_viewport_menu(display[0], display[1], global);
      });
      break;
    }
    default: break;
  }
  return QMainWindow::eventFilter(watched, event);
}

bool MainWindow::event(QEvent* event) {
  if (event->type() == QEvent::ShortcutOverride) {
    auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() == Qt::Key_Delete || key->key() == Qt::Key_Backspace) &&
        is_input_field(QApplication::focusWidget())) {
      event->accept();
      return true;
    }
  }
  return QMainWindow::event(event);
}

void MainWindow::show_viewport_menu(int x, int y, const QPoint& global) {
  std::unique_ptr<QMenu> menu(viewport_menu(x, y));
  menu->exec(global);
}

QMenu* MainWindow::viewport_menu(int x, int y) {
  auto* menu = new QMenu(this);
  menu->setToolTipsVisible(true);
  auto active = selected_id();
  std::int64_t count = active ? selection.count(*active) : 0;
  std::optional<PickResult> hit;
  if (count == 0 && _view_owner() == nullptr) {
    _full_detail();
    hit = scene_picker->pick(x, y, _pickable_actors());
    if (hit && hit->object_id != active) {
      _select(hit->object_id);
      active = selected_id();
      count = active ? selection.count(*active) : 0;
    }
  }
  if (active && count > 0) {
    menu->addAction(QString("%1 triangles selected").arg(QString::fromStdString(format_count(count))))
        ->setEnabled(false);
    menu->addSeparator();
    menu->addActions({delete_faces_action, extract_action});
    menu->addSeparator();
    menu->addActions({invert_action, grow_action, shrink_action, clear_selection_action, flip_action});
  } else if (active) {
    const ObjectPtr object = scene.get(*active);
    menu->addAction(QString::fromStdString(object->name()))->setEnabled(false);
    menu->addSeparator();
    connect(menu->addAction("Select all triangles"), &QAction::triggered, this,
            [this] { select_all_triangles(); });
    menu->addSeparator();
    if (hit && scene.contains(hit->object_id)) {
      QAction* flat = menu->addAction("Lay flat on this face");
      flat->setToolTip("Turn the object so the face under the pointer rests on the bed");
      flat->setEnabled(!scene.get(hit->object_id)->locked());
      connect(flat, &QAction::triggered, this,
              [this, id = hit->object_id, face = hit->face] { lay_flat(id, face); });
    }
    menu->addActions({transform_action, cut_action, drop_action, duplicate_action, rename_action});
    menu->addSeparator();
    menu->addActions({hide_selected_action, hide_others_action, show_all_action, frame_selected_action,
                      lock_action});
    menu->addSeparator();
    menu->addAction(remove_action);
  } else {
    menu->addAction(show_all_action);
  }
  menu->addSeparator();
  QMenu* modes = menu->addMenu("Selection mode");
  modes->addActions({pick_object_action, pick_triangle_action, pick_region_action, lasso_action,
                     brush_action});
  menu->addAction(fit_action);
  menu->addSeparator();
  menu->addActions({undo_action, redo_action});
  return menu;
}

// ==== end of picking ====

// ==== Lasso and brush selection services ====

std::vector<std::string> MainWindow::selectable_objects() const {
  // The renderer keeps its props in the order they were added.
  std::map<vtkProp*, std::string> ids;
  for (const auto& [id, actor] : _actors)
    if (actor->GetVisibility()) ids[actor.Get()] = id;
  std::vector<std::string> out;
  vtkPropCollection* props = plotter->renderer()->GetViewProps();
  vtkCollectionSimpleIterator it;
  props->InitTraversal(it);
  while (vtkProp* prop = props->GetNextProp(it)) {
    auto found = ids.find(prop);
    if (found != ids.end()) out.push_back(found->second);
  }
  return out;
}

ViewSnapshot MainWindow::capture_view(const std::vector<vtkProp*>& also_leave_out) {
  _full_detail();
  std::vector<vtkProp*> leave_out{_grid_actor.Get(), select_tool->outline_actor()};
  for (const auto& [id, overlay] : _overlays) leave_out.push_back(overlay.Get());
  leave_out.insert(leave_out.end(), also_leave_out.begin(), also_leave_out.end());
  // The orientation marker draws into a corner of the same depth buffer with its own
  // camera: it stays out of the depth image too.
  const bool axes = plotter->axes_visible();
  auto read = [this, axes](int& width, int& height) {
    if (axes) plotter->set_axes_visible(false);
    std::vector<float> depth = plotter->depth_buffer(width, height);
    if (axes) plotter->set_axes_visible(true);
    return depth;
  };
  // The depth pass drew the view without the left-out props; the full frame is only
  // asked for, not drawn here: the caller usually redraws at once (a chosen rim, a
  // selection), and that one render then shows it.
  return ViewSnapshot::capture(plotter->renderer(), leave_out, read, [this] { plotter->interactor()->Render(); });
}

void MainWindow::apply_screen_selection(const ViewSnapshot& snapshot, const ScreenHitTest& hit,
                                        SelectMode mode, bool visible_only) {
  std::vector<std::pair<std::string, IdArray>> hits;
  for (const std::string& id : selectable_objects()) {
    const ObjectPtr object = scene.get(id);
    IdArray faces = select_faces(object->mesh(), display_matrix(*object), snapshot, hit, visible_only);
    if (faces.size() > 0) hits.emplace_back(id, std::move(faces));
  }
  if (mode == SelectMode::REPLACE) {
    selection.clear_faces();
    mode = SelectMode::ADD;
  }
  for (const auto& [id, faces] : hits)
    selection.select_faces(id, std::span<const std::int64_t>(faces.data(), faces.size()), mode);
  if (hits.empty()) return;
  const auto active = selected_id();
  const bool active_hit = active && std::any_of(hits.begin(), hits.end(),
                                                [&](const auto& h) { return h.first == *active; });
  if (active_hit) return;
  const auto most = std::max_element(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
    return a.second.size() < b.second.size();
  });
  _select(most->first);
}

// ==== end of screen ====

}  // namespace tovrik
