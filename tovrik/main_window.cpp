#include "tovrik/main_window.h"

#include <cmath>

#include <QAction>
#include <QDockWidget>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkMatrix4x4.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>

#include "tovrik/analysis.h"
#include "tovrik/numbers.h"
#include "tovrik/view.h"

namespace tovrik {

namespace {

constexpr int ID_ROLE = Qt::UserRole;

void set_user_matrix(vtkActor* actor, const Matrix4& matrix) {
  auto m = vtkSmartPointer<vtkMatrix4x4>::New();
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m->SetElement(r, c, matrix(r, c));
  actor->SetUserMatrix(m);
}

void set_colour(vtkActor* actor, const char* colour) {
  const QColor c(colour);
  actor->GetProperty()->SetColor(c.redF(), c.greenF(), c.blueF());
}

}  // namespace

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
  _subscriptions.push_back(scene.subscribe([this](const SceneEvent& e) { _on_scene_event(e); }));
  _subscriptions.push_back(undo_stack.subscribe([this] { _update_undo_actions(); }));
  _subscriptions.push_back(jobs.subscribe([this](const JobPtr& job) { _on_job_finished(job); }));
  // 4. The job poll.
  _job_timer = new QTimer(this);
  _job_timer->setInterval(JOB_POLL_MS);
  connect(_job_timer, &QTimer::timeout, this, [this] { _poll_jobs(); });
  // 6. The autosave store and its timer.

  // 8. The view.
  _make_view();
  // 9. The lasso and brush tool.

  // 10. The actions.
  _make_actions();
  // 11. The Scene panel.
  _make_scene_panel();
  // 12-13. The tool docks, and tool_panels in dispatch order.

  // 14. The welcome panel.

  // 15. Menus, the top toolbar and the tool strip.
  _make_menus();
  // 16. The status bar.
  _make_status_bar();

  _update_selection();
  _update_grid();
  set_standard_view("iso");
  _update_undo_actions();
  setAcceptDrops(true);
  statusBar()->showMessage(QString::fromUtf8(READY_MESSAGE));
  // 23. The welcome panel at start-up.

}

MainWindow::~MainWindow() {
  // The scene outlives the widgets; its listeners must not reach them afterwards.
  _job_timer->stop();
  jobs.shutdown(true);
  for (auto& off : _subscriptions) off();
  _subscriptions.clear();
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

void MainWindow::_make_actions() {
  auto make = [this](const QString& text, const QKeySequence& key, const QString& tip = {}) {
    auto* action = new QAction(text, this);
    if (!key.isEmpty()) action->setShortcut(key);
    if (!tip.isEmpty()) action->setStatusTip(tip);
    return action;
  };
  undo_action = make("Undo", QKeySequence::Undo);
  redo_action = make("Redo", QKeySequence::Redo);
  connect(undo_action, &QAction::triggered, this, [this] { _run_history(true); });
  connect(redo_action, &QAction::triggered, this, [this] { _run_history(false); });

  fit_action = make("Fit view", QKeySequence("F"));
  connect(fit_action, &QAction::triggered, this, [this] { fit_view(); });
  frame_selected_action = make("Frame selected", QKeySequence("Shift+F"));
  connect(frame_selected_action, &QAction::triggered, this, [this] { frame_selected(); });
  const std::array<std::tuple<const char*, const char*, const char*>, 7> views{{
      {"front", "Front", "1"},
      {"back", "Back", "Ctrl+1"},
      {"right", "Right", "3"},
      {"left", "Left", "Ctrl+3"},
      {"top", "Top", "7"},
      {"bottom", "Bottom", "Ctrl+7"},
      {"iso", "Isometric", "0"},
  }};
  for (const auto& [name, label, key] : views) {
    QAction* action = make(QString("%1 view").arg(label), QKeySequence(key));
    const std::string view_name = name;
    connect(action, &QAction::triggered, this, [this, view_name] { set_standard_view(view_name); });
    view_actions.push_back(action);
  }
  ortho_action = make("Orthographic", QKeySequence("5"),
                      "Switch between perspective and orthographic projection");
  ortho_action->setCheckable(true);
  connect(ortho_action, &QAction::toggled, this, [this](bool on) { set_orthographic(on); });
  grid_action = make("Show grid", QKeySequence("G"));
  grid_action->setCheckable(true);
  grid_action->setChecked(true);
  connect(grid_action, &QAction::toggled, this, [this] { _update_grid(); });
  axes_action = make("Show axes", {});
  axes_action->setCheckable(true);
  axes_action->setChecked(true);
  connect(axes_action, &QAction::toggled, this, [this](bool on) { set_axes_visible(on); });
  hide_selected_action = make("Hide selected", QKeySequence("H"));
  connect(hide_selected_action, &QAction::triggered, this, [this] { hide_selected(); });
  hide_others_action = make("Hide others", QKeySequence("Shift+H"));
  connect(hide_others_action, &QAction::triggered, this, [this] { hide_others(); });
  analyze_action = make("Analyze mesh…", {},
                        "Check the selected mesh for holes, non-manifold edges and loose parts");
  connect(analyze_action, &QAction::triggered, this, [this] { analyze_selected(); });
  show_all_action = make("Show all", QKeySequence("Alt+H"));
  connect(show_all_action, &QAction::triggered, this, [this] { show_all(); });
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
  connect(scene_list, &QListWidget::currentItemChanged, this, [this] { _active_row_changed(); });
  layout->addWidget(scene_list);
  scene_dock->setWidget(content);
  addDockWidget(Qt::LeftDockWidgetArea, scene_dock);
  resizeDocks({scene_dock}, {SCENE_WIDTH}, Qt::Horizontal);
}

void MainWindow::_make_menus() {
  QMenu* edit = menuBar()->addMenu("&Edit");
  edit->addAction(undo_action);
  edit->addAction(redo_action);
  QMenu* object = menuBar()->addMenu("&Object");
  object->addAction(hide_selected_action);
  object->addAction(hide_others_action);
  object->addAction(show_all_action);
  QMenu* repair = menuBar()->addMenu("&Repair");
  repair->addAction(analyze_action);
  QMenu* view = menuBar()->addMenu("&View");
  view->addAction(fit_action);
  view->addAction(frame_selected_action);
  QMenu* standard = view->addMenu("Standard views");
  for (QAction* action : view_actions) standard->addAction(action);
  view->addAction(ortho_action);
  view->addSeparator();
  view->addAction(grid_action);
  view->addAction(axes_action);
  view->addSeparator();
  QAction* panel = scene_dock->toggleViewAction();
  panel->setText("Scene panel");
  view->addAction(panel);
}

void MainWindow::_make_status_bar() {
  job_label = new QLabel(this);
  job_progress = new QProgressBar(this);
  job_progress->setRange(0, 100);
  job_progress->setFixedWidth(160);
  job_cancel_button = new QPushButton("Cancel", this);
  connect(job_cancel_button, &QPushButton::clicked, this, [this] { cancel_shown_job(); });
  grid_label = new QLabel(this);
  autosave_label = new QLabel(QString::fromUtf8("⚠ Autosave failing"), this);
  QStatusBar* bar = statusBar();
  bar->addPermanentWidget(grid_label);
  bar->addPermanentWidget(autosave_label);
  bar->addPermanentWidget(job_label);
  bar->addPermanentWidget(job_progress);
  bar->addPermanentWidget(job_cancel_button);
  autosave_label->hide();
  job_label->hide();
  job_progress->hide();
  job_cancel_button->hide();
}

// ---- display ---------------------------------------------------------------------------

Units MainWindow::display_units() const { return tovrik::display_units(scene.objects()); }

Matrix4 MainWindow::display_matrix(const SceneObject& object) const {
  return tovrik::display_matrix(object, display_units());
}

Matrix4 MainWindow::from_display(const SceneObject& object, const Matrix4& view_matrix) const {
  return object_matrix(object, display_units(), view_matrix);
}

bool MainWindow::_drawn(const SceneObject& object) const { return object.visible(); }

void MainWindow::_render() { plotter->render(); }

void MainWindow::_on_scene_event(const SceneEvent& event) {
  ++_edits;
  _sync_display_units();
  if (event.kind == EventKind::removed) {
    auto it = _actors.find(event.object_id);
    if (it != _actors.end()) {
      plotter->remove_actor(event.object_id);
      _actors.erase(it);
    }
  } else {
    _sync_actor(event.object_id);
  }
  if (event.kind == EventKind::changed || event.kind == EventKind::relabelled)
    _update_list_item(event.object_id);
  else
    _list_changed();
  if (_redraw_later) return;
  _update_grid(false);
  _render();
}

void MainWindow::_sync_display_units() {
  const Units now = display_units();
  if (now == _shown_units) return;
  _shown_units = now;
  for (const auto& object : scene.objects()) _sync_actor(object->id());
  if (!scene.empty()) fit_view();
}

void MainWindow::_sync_actor(const std::string& object_id) {
  if (!scene.contains(object_id)) return;
  const ObjectPtr object = scene.get(object_id);
  vtkActor* actor = nullptr;
  auto it = _actors.find(object_id);
  if (it == _actors.end()) {
    DrawStyle style;
    style.color = QColor(MESH_COLOR);
    style.show_edges = _show_edges;
    actor = plotter->add_mesh(object->mesh(), object_id, style);
    _actors[object_id] = actor;
  } else {
    actor = it->second;
    auto* mapper = vtkPolyDataMapper::SafeDownCast(actor->GetMapper());
    if (mapper != nullptr && mapper->GetInput() != object->mesh()) mapper->SetInputData(object->mesh());
  }
  set_user_matrix(actor, display_matrix(*object));
  actor->SetVisibility(_drawn(*object));
  set_colour(actor, selected_id() == object_id ? ACTIVE_COLOR : MESH_COLOR);
}

std::optional<Bounds> MainWindow::_visible_bounds() const {
  return world_bounds(scene.objects(), true, display_units());
}

// ---- view commands ---------------------------------------------------------------------

std::optional<std::string> MainWindow::selected_id() const {
  if (scene_list == nullptr) return std::nullopt;
  QListWidgetItem* item = scene_list->currentItem();
  if (item == nullptr) return std::nullopt;
  const std::string id = item->data(ID_ROLE).toString().toStdString();
  if (!scene.contains(id)) return std::nullopt;
  return id;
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

// ---- jobs ----------------------------------------------------------------------------

JobPtr MainWindow::run_job(const std::string& label, JobFunction function, JobOptions options) {
  JobPtr job;
  try {
    job = jobs.submit(label, std::move(function), std::move(options));
  } catch (const JobQueueFull& full) {
    QMessageBox::information(this, QString::fromStdString(label), QString::fromStdString(full.what()));
    return nullptr;
  }
  _job_timer->start();
  _update_job_status();
  return job;
}

void MainWindow::cancel_shown_job() {
  const auto active = jobs.active_jobs();
  if (!active.empty()) active.front()->cancel();
}

void MainWindow::_poll_jobs() {
  jobs.poll();
  _update_job_status();
  if (!jobs.busy()) _job_timer->stop();
}

void MainWindow::_update_job_status() {
  const auto active = jobs.active_jobs();
  const bool any = !active.empty();
  job_label->setVisible(any);
  job_progress->setVisible(any);
  job_cancel_button->setVisible(any);
  if (!any) return;
  const JobPtr& first = active.front();
  const std::string message = first->message();
  QString text = QString::fromStdString(first->label) +
                 (message.empty() ? QString::fromUtf8("…") : ": " + QString::fromStdString(message));
  if (active.size() > 1) text += QString(" (+%1 queued)").arg(active.size() - 1);
  job_label->setText(text);
  job_progress->setValue(static_cast<int>(std::lround(first->progress() * 100)));
}

void MainWindow::_on_job_finished(const JobPtr& job) {
  const QString label = QString::fromStdString(job->label);
  switch (job->state()) {
    case JobState::FAILED: {
      QMessageBox box(QMessageBox::Warning, label, QString::fromStdString(job->error_message()),
                      QMessageBox::Ok, this);
      box.setInformativeText("Nothing in the document was changed.");
      box.setDetailedText(QString::fromStdString(job->error_details()));
      box.exec();
      break;
    }
    case JobState::CANCELLED: statusBar()->showMessage(label + " cancelled", 5000); break;
    case JobState::STALE:
      statusBar()->showMessage(label + ": result discarded because the mesh changed while it ran",
                               8000);
      break;
    default: break;
  }
}

void MainWindow::analyze_selected() {
  const auto id = selected_id();
  if (!id) return;
  const ObjectPtr object = scene.get(*id);
  const std::string name = object->name();
  MeshBuffers copy = to_buffers(object->mesh());
  JobOptions options;
  options.inputs = {*id};
  options.on_done = [this, name](const JobPtr& job) {
    QMessageBox::information(this, QString::fromStdString("Analysis of " + name),
                             QString::fromStdString(job->result_as<MeshReport>().summary()));
  };
  run_job("Analyze " + name,
          [copy = std::move(copy)](JobContext& context) -> std::any { return analyze_mesh(context, copy); },
          std::move(options));
}

// ---- Scene list --------------------------------------------------------------------------

void MainWindow::_list_changed() {
  if (_redraw_later)
    _list_stale = true;
  else
    _rebuild_list();
}

void MainWindow::_rebuild_list() {
  _list_stale = false;
  const auto kept = selected_id();
  const bool blocked = scene_list->blockSignals(true);
  scene_list->clear();
  _list_items.clear();
  QListWidgetItem* current = nullptr;
  for (const auto& object : scene.objects()) {
    auto* item = new QListWidgetItem(scene_list);
    item->setData(ID_ROLE, QString::fromStdString(object->id()));
    _label_item(item, *object);
    _list_items[object->id()] = item;
    if (kept && *kept == object->id()) current = item;
  }
  scene_list->setCurrentItem(current);
  scene_list->blockSignals(blocked);
  _update_selection();
}

void MainWindow::_update_list_item(const std::string& object_id) {
  auto it = _list_items.find(object_id);
  if (it == _list_items.end() || !scene.contains(object_id)) return;
  _label_item(it->second, *scene.get(object_id));
}

void MainWindow::_label_item(QListWidgetItem* item, const SceneObject& object) {
  QString text = QString::fromStdString(object.name());
  if (object.locked()) text += QString::fromUtf8(" 🔒");
  item->setText(text);
  item->setForeground(object.visible() ? QColor("#e8edf3") : QColor("#6b7581"));
}

void MainWindow::_active_row_changed() {
  for (const auto& [id, actor] : _actors)
    set_colour(actor, selected_id() == id ? ACTIVE_COLOR : MESH_COLOR);
  _update_selection();
  _render();
}

// ---- actions -----------------------------------------------------------------------------

void MainWindow::_update_selection() {
  const bool selected = selected_id().has_value();
  for (QAction* action : {frame_selected_action, hide_selected_action, hide_others_action,
                          analyze_action})
    if (action != nullptr) action->setEnabled(selected);
}

void MainWindow::_update_undo_actions() {
  if (undo_action == nullptr) return;
  const auto undo = undo_stack.undo_label();
  const auto redo = undo_stack.redo_label();
  undo_action->setEnabled(undo.has_value());
  redo_action->setEnabled(redo.has_value());
  undo_action->setText(undo ? QString("Undo %1").arg(QString::fromStdString(*undo)) : "Undo");
  redo_action->setText(redo ? QString("Redo %1").arg(QString::fromStdString(*redo)) : "Redo");
}

void MainWindow::_run_history(bool undo) {
  try {
    auto batch = _one_redraw();
    if (undo)
      undo_stack.undo();
    else
      undo_stack.redo();
  } catch (const ObjectLockedError& error) {
    QMessageBox::warning(this, undo ? "Undo" : "Redo",
                         QString::fromStdString(std::string(error.what()) + ". Unlock it first."));
  } catch (const std::invalid_argument& error) {
    statusBar()->showMessage(QString::fromStdString(error.what()), 6000);
  }
}

// ==== Actions, menus and shortcuts ====

// ==== end of actions ====

// ==== Scene display: actors, overlays, followers, reduced copies ====

// ==== end of display ====

// ==== Scene list ====

// ==== end of list ====

// ==== Tool host: the tool docks and their start rules ====

// ==== end of tools ====

// ==== View input and click picking ====

// ==== end of picking ====

// ==== Lasso and brush selection services ====

// ==== end of screen ====

// ==== Object commands ====

// ==== end of commands ====

// ==== Projects, autosave and recovery ====

// ==== end of projects ====

// ==== Opening, importing, exporting and screenshots ====

// ==== end of files ====

// ==== Welcome panel, toolbars and About ====

// ==== end of bars ====

}  // namespace tovrik
