// The main window's construction, batched redraws, view commands and floor grid.
#include "tovrik/main_window.h"

#include <algorithm>
#include <cmath>

#include <QDockWidget>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkCommand.h>
#include <vtkRenderer.h>

#include "tovrik/numbers.h"
#include "tovrik/view.h"
#include "tovrik/welcome.h"

namespace tovrik {

// ---- batch ---------------------------------------------------------------------------

MainWindow::OneRedraw::OneRedraw(MainWindow& window)
    : window_(window), outer_(window._batch_depth == 0) {
  ++window_._batch_depth;
  if (outer_) window_._redraw_later = true;
}

MainWindow::OneRedraw::~OneRedraw() {
  --window_._batch_depth;
  if (!outer_) return;
  window_._redraw_later = false;
  // The end work runs while an error may be unwinding the batch: it must not throw.
  try {
    if (window_._list_stale) window_._rebuild_list();
    window_._update_grid(true);
  } catch (const std::exception& error) {
    qWarning("Redrawing after a batch of changes failed: %s", error.what());
  } catch (...) {
    qWarning("Redrawing after a batch of changes failed");
  }
}

// ---- construction ----------------------------------------------------------------------

MainWindow::MainWindow() {
  setWindowTitle(QString::fromUtf8(EMPTY_TITLE));
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    resize(std::min(1440, area.width()), std::min(900, area.height()));
    QRect frame = geometry();
    frame.moveCenter(area.center());
    move(frame.topLeft());
  }

  // 3. The document objects and their listeners, in this order (the selection
  // subscribes to the scene in its constructor, before the window).
  _subscriptions.push_back(selection.subscribe(
      [this](const std::optional<std::string>& id) { _on_selection_changed(id); }));
  _subscriptions.push_back(scene.subscribe([this](const SceneEvent& e) { _on_scene_event(e); }));
  _subscriptions.push_back(undo_stack.subscribe([this] { _update_undo_actions(); }));
  undo_stack.guard = [this](const Command& command) { return _confirm_data_loss(command); };
  _subscriptions.push_back(jobs.subscribe([this](const JobPtr& job) { _on_job_finished(job); }));
  // 4. The job poll.
  _job_timer = new QTimer(this);
  _job_timer->setInterval(JOB_POLL_MS);
  connect(_job_timer, &QTimer::timeout, this, [this] { _poll_jobs(); });
  jobs.set_wake([this] { _wake_poll(); });
  // 6. The autosave store and its timer.
  _make_autosave();

  // 8. The view.
  _make_view();
  _render_start_observer =
      plotter->renderer()->AddObserver(vtkCommand::StartEvent, this, &MainWindow::_on_render_start);
  _connect_view_input();
  // 9. The lasso and brush tool.
  select_tool = std::make_unique<ScreenSelectTool>(this);

  // 10. The actions.
  _make_actions();
  _connect_picking_actions();
  _connect_command_actions();
  _connect_tools_actions();
  _connect_bars_actions();
  _connect_display_actions();
  _connect_projects_actions();
  _connect_files_actions();
  // 11. The Scene panel.
  _make_scene_panel();
  // 12-13. The tool docks, and tool_panels in dispatch order.
  _make_tool_docks();

  // 14. The welcome panel.
  welcome = new WelcomePanel(this);
  addDockWidget(Qt::RightDockWidgetArea, welcome);

  // 15. Menus, the top toolbar and the tool strip.
  _make_menus_and_toolbar();
  _make_bars();
  _connect_brush_size();
  // 16. The status bar.
  _make_status_bar();

  _update_selection();
  _update_grid();
  set_standard_view("iso");
  _update_undo_actions();
  setAcceptDrops(true);
  // A temporary message leaves the line blank when it ends: the standing text
  // comes back instead.
  connect(statusBar(), &QStatusBar::messageChanged, this, [this](const QString& message) {
    if (message.isEmpty() && !_standing_status.isEmpty()) statusBar()->showMessage(_standing_status);
  });
  _set_standing_status(QString::fromUtf8(READY_MESSAGE));
  // 23. The welcome panel at start-up.
  if (WelcomePanel::show_at_startup()) welcome->show();

}

MainWindow::~MainWindow() {
  // The scene outlives the widgets; its listeners must not reach them afterwards.
  jobs.set_wake(nullptr);
  _job_timer->stop();
  plotter->renderer()->RemoveObserver(_render_start_observer);
  jobs.shutdown(true);
  for (auto& off : _subscriptions) off();
  _subscriptions.clear();
  // Panels take their widgets out of the view while the view still exists (Qt
  // deletes the view before the docks).
  for (ToolPanel* panel : tool_panels) panel->close_tool();
  // Qt deletes the child widgets after this object's own members and its ToolHost
  // part are gone: no signal of the list may reach them then.
  if (scene_list != nullptr) scene_list->disconnect(this);
}

void MainWindow::_make_view() {
  auto* container = new QWidget(this);
  auto* layout = new QVBoxLayout(container);
  layout->setContentsMargins(0, 0, 0, 0);
  plotter = new View(container);
  layout->addWidget(plotter);
  setCentralWidget(container);
  plotter->set_background(QColor(VIEW_BACKGROUND));
  plotter->set_axes_visible(true);
}

void MainWindow::_make_scene_panel() {
  scene_dock = new QDockWidget("Scene", this);
  scene_dock->setObjectName("sceneDock");
  scene_dock->setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable);
  scene_dock->setAllowedAreas(Qt::LeftDockWidgetArea | Qt::RightDockWidgetArea);
  auto* content = new QWidget(scene_dock);
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(4, 4, 4, 4);
  scene_list = new QListWidget(content);
  _install_row_painter();
  connect(scene_list, &QListWidget::currentItemChanged, this, [this] { _active_row_changed(); });
  connect(scene_list, &QListWidget::itemChanged, this,
          [this](QListWidgetItem* item) { _item_changed(item); });
  connect(scene_list, &QListWidget::itemDoubleClicked, this, [this] { rename_selected(); });
  layout->addWidget(scene_list);
  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 0, 0, 0);
  for (QAction* action : {lock_action, move_up_action, move_down_action, remove_action}) {
    auto* button = new QToolButton(content);
    button->setDefaultAction(action);
    buttons->addWidget(button);
  }
  buttons->addStretch(1);
  layout->addLayout(buttons);
  scene_dock->setWidget(content);
  addDockWidget(Qt::LeftDockWidgetArea, scene_dock);
  resizeDocks({scene_dock}, {SCENE_WIDTH}, Qt::Horizontal);
}

// ---- view commands ---------------------------------------------------------------------

void MainWindow::_render() { plotter->render(); }

std::optional<Bounds> MainWindow::_visible_bounds() const {
  return world_bounds(scene.objects(), true, display_units());
}

void MainWindow::fit_view() {
  if (auto bounds = _visible_bounds())
    plotter->reset_camera(*bounds);
  else
    plotter->reset_camera();
  _render();
}

void MainWindow::frame_selected() {
  const auto id = selected_id();
  if (!id) return;
  const auto bounds = world_bounds({scene.get(*id)}, false, display_units());
  if (!bounds) return;
  plotter->reset_camera(*bounds);
  _render();
}

void MainWindow::set_standard_view(const std::string& name) {
  const Bounds bounds = _visible_bounds().value_or(DEFAULT_BOUNDS);
  const CameraPose pose = standard_view(name, bounds);
  vtkCamera* camera = plotter->camera();
  camera->SetPosition(pose.position.data());
  camera->SetFocalPoint(pose.focal_point.data());
  camera->SetViewUp(pose.view_up.data());
  plotter->reset_camera(bounds);
  _render();
}

void MainWindow::set_orthographic(bool enabled) {
  vtkCamera* camera = plotter->camera();
  const double half_angle = std::sin(camera->GetViewAngle() * M_PI / 360.0);
  if (enabled && !camera->GetParallelProjection()) {
    camera->SetParallelScale(camera->GetDistance() * half_angle);
    camera->ParallelProjectionOn();
  } else if (!enabled && camera->GetParallelProjection()) {
    // Back to the distance at which perspective shows the same size.
    const double distance = camera->GetParallelScale() / half_angle;
    double focal[3], direction[3];
    camera->GetFocalPoint(focal);
    camera->GetDirectionOfProjection(direction);
    camera->SetPosition(focal[0] - direction[0] * distance, focal[1] - direction[1] * distance,
                        focal[2] - direction[2] * distance);
    camera->ParallelProjectionOff();
  }
  plotter->renderer()->ResetCameraClippingRange();
  _render();
}

void MainWindow::set_axes_visible(bool visible) {
  plotter->set_axes_visible(visible);
  _render();
}

void MainWindow::hide_selected() {
  if (const auto id = selected_id()) scene.set_visible(*id, false);
}

void MainWindow::hide_others() {
  const auto id = selected_id();
  if (!id) return;
  auto batch = _one_redraw();
  for (const auto& object : scene.objects()) scene.set_visible(object->id(), object->id() == *id);
}

void MainWindow::show_all() {
  auto batch = _one_redraw();
  for (const auto& object : scene.objects()) scene.set_visible(object->id(), true);
}

void MainWindow::_update_grid(bool render) {
  const bool show = grid_action == nullptr || grid_action->isChecked();
  const Bounds bounds = _visible_bounds().value_or(DEFAULT_BOUNDS);
  const Units unit = display_units();
  std::optional<std::tuple<double, double, double, double, Units>> key;
  if (show) key = std::make_tuple(bounds[0], bounds[1], bounds[2], bounds[3], unit);
  if (key != _grid_key) {
    _grid_key = key;
    if (_grid_actor) {
      plotter->remove_actor(_grid_actor.Get());
      _grid_actor = nullptr;
    }
    if (show) {
      const FloorGrid grid = floor_grid(bounds);
      DrawStyle style;
      style.color = QColor(GRID_COLOR);
      style.pickable = false;
      _grid_actor = plotter->add_mesh(grid.lines, "floor_grid", style);
      grid_label->setText(QString("Grid: %1 %2")
                              .arg(QString::fromStdString(format_g(grid.step)),
                                   QString::fromStdString(units_text(unit))));
    }
  }
  grid_label->setVisible(show);
  if (render) _render();
}

}  // namespace tovrik
