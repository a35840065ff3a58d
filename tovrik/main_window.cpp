#include "tovrik/main_window.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <thread>
#include <typeinfo>

#include <QAbstractSpinBox>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QDockWidget>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImageWriter>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QShortcutEvent>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <vtkActor.h>
#include <vtkCallbackCommand.h>
#include <vtkCamera.h>
#include <vtkCellArray.h>
#include <vtkCommand.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkGenericRenderWindowInteractor.h>
#include <vtkMatrix4x4.h>
#include <vtkPoints.h>
#include <vtkPolyDataMapper.h>
#include <vtkPropCollection.h>
#include <vtkProperty.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>

#include "tovrik/analysis.h"
#include "tovrik/attributes.h"
#include "tovrik/cut_tool.h"
#include "tovrik/dialogs.h"
#include "tovrik/geometry.h"
#include "tovrik/measure_tool.h"
#include "tovrik/numbers.h"
#include "tovrik/operations.h"
#include "tovrik/panels.h"
#include "tovrik/placement.h"
#include "tovrik/threemf.h"
#include "tovrik/tool_strip.h"
#include "tovrik/top_bar.h"
#include "tovrik/transform_tool.h"
#include "tovrik/view.h"
#include "tovrik/welcome.h"

namespace tovrik {

namespace {

constexpr int ID_ROLE = Qt::UserRole;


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
  _connect_panels_actions();
  _connect_bars_actions();
  _connect_display_actions();
  _connect_projects_actions();
  _connect_files_actions();
  // 11. The Scene panel.
  _make_scene_panel();
  // 12-13. The tool docks, and tool_panels in dispatch order.
  cut_tool = new CutTool(this);
  _add_tool_dock(cut_tool);
  transform_tool = new TransformTool(this);
  _add_tool_dock(transform_tool);
  tool_panels.push_back(cut_tool);
  tool_panels.push_back(transform_tool);
  measure_tool = new MeasureTool(this);
  _add_tool_dock(measure_tool);
  tool_panels.push_back(measure_tool);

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
  statusBar()->showMessage(QString::fromUtf8(READY_MESSAGE));
  // 23. The welcome panel at start-up.
  if (WelcomePanel::show_at_startup()) welcome->show();

}

MainWindow::~MainWindow() {
  // The scene outlives the widgets; its listeners must not reach them afterwards.
  _job_timer->stop();
  plotter->renderer()->RemoveObserver(_render_start_observer);
  jobs.shutdown(true);
  for (auto& off : _subscriptions) off();
  _subscriptions.clear();
  // Panels take their widgets out of the view while the view still exists (Qt
  // deletes the view before the docks).
  for (ToolPanel* panel : tool_panels) panel->close_tool();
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

// ---- view commands ---------------------------------------------------------------------

void MainWindow::_render() { plotter->render(); }

std::optional<Bounds> MainWindow::_visible_bounds() const {
  return world_bounds(scene.objects(), true, display_units());
}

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
  // An error escaping a job's callback or a listener must not leave through the
  // event loop, which cannot carry it and would end the program. The runner has
  // finished every job of the tick before passing it on; it is reported on the
  // standard error stream, and the next tick brings the job line and the timer up
  // to date.
  try {
    jobs.poll();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Unhandled error in a job callback: %s\n", error.what());
    return;
  } catch (...) {
    std::fprintf(stderr, "Unhandled error in a job callback\n");
    return;
  }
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

// ==== Actions, menus and shortcuts ====

namespace {

// Alt+H is both Show all's shortcut and, off macOS, the mnemonic of the "&Help" menu,
// which the menu bar registers as a window shortcut of its own. Qt's shortcut map
// then finds two owners for one key: it sends each press to one of them in turn,
// marked ambiguous, and neither acts on an ambiguous shortcut (the action only
// warns, the menu bar opens Help every other press). This filter sits on both
// owners: an ambiguous shortcut event for the action's own key runs the action, so
// every press of Alt+H shows all objects whichever owner Qt picked, and the menu
// keeps its title and opens as usual from the mouse or by Alt alone.
class MnemonicShortcutRouter : public QObject {
 public:
  MnemonicShortcutRouter(QAction* action, QObject* parent) : QObject(parent), action_(action) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Shortcut) return false;
    const auto* shortcut = static_cast<QShortcutEvent*>(event);
    if (!shortcut->isAmbiguous() || !action_->shortcuts().contains(shortcut->key())) return false;
    if (action_->isEnabled()) action_->trigger();
    return true;
  }

 private:
  QAction* action_;
};

}  // namespace

void MainWindow::_make_actions() {
  // An action of the window: its text, its shortcut (none when empty) and tooltip.
  auto make = [this](const QString& text, const QKeySequence& key = {}, const QString& tip = {}) {
    auto* action = new QAction(text, this);
    if (!key.isEmpty()) action->setShortcut(key);
    if (!tip.isEmpty()) action->setToolTip(tip);
    return action;
  };
  // A menu draws a checkable action's icon in place of its check mark, and the
  // style's mark for a checked icon is lost on the dark menus: checkable actions keep
  // their icons for the bars and show check marks in the menus.
  auto checkable = [](QAction* action, bool checked) {
    action->setCheckable(true);
    action->setChecked(checked);
    action->setIconVisibleInMenu(false);
    return action;
  };
  auto on_trigger = [this](QAction* action, auto slot) {
    connect(action, &QAction::triggered, this, [this, slot] { (this->*slot)(); });
  };

  // The creation order is the order of the shortcuts dialog's keyboard rows.
  new_project_action = make("New project", QKeySequence::New);
  open_project_action = make("Open project…", QKeySequence("Ctrl+Shift+O"));
  save_project_action = make("Save project", QKeySequence::Save,
                             "Save all objects, their placement and the view");
  save_project_as_action = make("Save project as…");
  open_action = make("Open mesh…", QKeySequence::Open);
  export_action = make("Export selected mesh…", QKeySequence("Ctrl+Shift+S"));
  export_3mf_action = make("Export visible objects as 3MF…", {},
                           "Write every visible object, placed and with units, to one 3MF file "
                           "for slicers");

  undo_action = make("Undo", QKeySequence::Undo);
  undo_action->setProperty(HELP_TEXT_PROPERTY, "Undo the last edit");
  redo_action = make("Redo", QKeySequence::Redo);
  redo_action->setProperty(HELP_TEXT_PROPERTY, "Redo the last undone edit");
  connect(undo_action, &QAction::triggered, this, [this] { _run_history(true); });
  connect(redo_action, &QAction::triggered, this, [this] { _run_history(false); });

  pick_mode_group = new QActionGroup(this);
  pick_mode_group->setExclusive(true);
  pick_object_action = make("Pick objects", {}, "Click an object in the viewport to select it");
  pick_triangle_action = make("Pick triangles", {},
                              "Click to select a triangle. Shift adds, Ctrl/⌘ removes.");
  pick_region_action = make("Pick regions", {},
                            "Click to select a connected region. Shift adds, Ctrl/⌘ removes.");
  lasso_action = make("Lasso select", {},
                      "Drag around triangles to select them. Shift adds, Ctrl/⌘ removes. "
                      "Right-drag and scroll still move the camera.");
  brush_action = make("Brush select", {},
                      "Paint over triangles to select them. Ctrl/⌘ paints them out. Right-drag "
                      "and scroll still move the camera.");
  for (QAction* mode : {pick_object_action, pick_triangle_action, pick_region_action, lasso_action,
                        brush_action}) {
    checkable(mode, false);
    pick_mode_group->addAction(mode);
  }
  pick_object_action->setChecked(true);
  select_hidden_action = checkable(
      make("Select hidden triangles too", {},
           "Lasso and brush also select triangles behind other surfaces"),
      false);

  grow_action = make("Grow selection", QKeySequence("Ctrl+]"));
  shrink_action = make("Shrink selection", QKeySequence("Ctrl+["));
  extract_action = make("Extract selected triangles", QKeySequence("Ctrl+E"),
                        "Move the selected triangles into a new object");
  delete_faces_action = make("Delete selected triangles");
  delete_action = make("Delete selection");
  delete_action->setShortcuts({QKeySequence(QKeySequence::Delete), QKeySequence("Backspace")});
  addAction(delete_action);  // in no menu: the window itself carries its shortcuts
  invert_action = make("Invert selection", QKeySequence("Ctrl+I"));
  clear_selection_action = make("Clear selection", QKeySequence("Escape"));

  fit_action = make("Fit view", QKeySequence("F"));
  on_trigger(fit_action, &MainWindow::fit_view);
  frame_selected_action = make("Frame selected", QKeySequence("Shift+F"));
  on_trigger(frame_selected_action, &MainWindow::frame_selected);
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
  ortho_action = checkable(make("Orthographic", QKeySequence("5"),
                                "Switch between perspective and orthographic projection"),
                           false);
  connect(ortho_action, &QAction::toggled, this, [this](bool on) { set_orthographic(on); });
  grid_action = checkable(make("Show grid", QKeySequence("G")), true);
  connect(grid_action, &QAction::toggled, this, [this] { _update_grid(); });
  axes_action = checkable(make("Show axes"), true);
  connect(axes_action, &QAction::toggled, this, [this](bool on) { set_axes_visible(on); });
  edges_action = checkable(make("Show wireframe"), false);
  screenshot_action = make("Save screenshot…", {}, "Save the view as a PNG or JPEG image");

  hide_selected_action = make("Hide selected", QKeySequence("H"));
  on_trigger(hide_selected_action, &MainWindow::hide_selected);
  hide_others_action = make("Hide others", QKeySequence("Shift+H"));
  on_trigger(hide_others_action, &MainWindow::hide_others);
  show_all_action = make("Show all", QKeySequence("Alt+H"));
  on_trigger(show_all_action, &MainWindow::show_all);
  show_all_action->installEventFilter(new MnemonicShortcutRouter(show_all_action, show_all_action));

  guide_action = make("User guide");
  shortcuts_action = make("Keyboard and mouse shortcuts", QKeySequence::HelpContents);
  on_trigger(shortcuts_action, &MainWindow::show_shortcuts);
  welcome_action = make("Welcome panel");
  about_action = make("About Tovrik");
  about_action->setMenuRole(QAction::NoRole);  // stays in the Help menu on macOS too
  app_about_action = make("About Tovrik");
  app_about_action->setMenuRole(QAction::AboutRole);
  connect(app_about_action, &QAction::triggered, about_action, &QAction::trigger);

  printcheck_action = make("Printability check…", QKeySequence("Ctrl+Shift+P"),
                           "Find what would trouble a slicer: holes, bad edges, flipped normals, "
                           "size, thin walls, self-intersections");
  cut_action = make("Plane cut…", QKeySequence("C"), "Cut the selected object with a draggable plane");
  transform_action = make("Transform…", QKeySequence("T"),
                          "Move, rotate, scale or change the units of the selected object");
  holes_action = make("Find holes…", QKeySequence("Ctrl+Shift+H"),
                      "List and highlight the open boundaries of the selected mesh");
  sculpt_action = make("Sculpt brushes…", QKeySequence("S"),
                       "Smooth, Move, Flatten, Inflate or Deflate by painting on the model");
  boolean_action = make("Boolean (union / difference / intersection)…", QKeySequence("Ctrl+B"),
                        "Combine two objects with a preview of where they overlap");
  autofit_action = make("Auto-Fit overlapping parts…", {},
                        "Line up two scans of the same object where they overlap");
  split_action = make("Split into parts", {},
                      "Make one object per connected part of the selected mesh");
  hollow_action = make("Hollow / Thicken…", {},
                       "Hollow a solid to a wall thickness, or turn a surface into a solid of a "
                       "given thickness");
  compare_action = make("Compare with another object…", {},
                        "Colour the selected object by its distance from another one: a scan "
                        "against its repair, say");
  autorepair_action = make("Auto repair…", {},
                           "Run the safe repairs in order with a dry run and a log of every action");
  cleanup_action = make("Clean up mesh…", {},
                        "Merge duplicate vertices, remove broken triangles and fix triangle "
                        "winding, with a report of every change");
  islands_action = make("Remove islands…", {},
                        "List the separate parts of the mesh and remove stray fragments");
  flip_action = make("Flip normals", {},
                     "Turn the selected triangles (or all, with none selected) to face the other "
                     "way");
  intersections_action = make("Fix self-intersections…", {},
                              "Join overlapping parts and repair folds where the surface passes "
                              "through itself");
  make_solid_action = make("Make solid…", {},
                           "Rebuild the mesh as one closed solid, closing holes and cracks: for "
                           "scans too broken to repair");
  analyze_action = make("Analyze mesh…", {},
                        "Check the selected mesh for holes, non-manifold edges and loose parts");
  on_trigger(analyze_action, &MainWindow::analyze_selected);
  reduce_action = make("Reduce triangles…", {},
                       "Simplify the mesh to fewer triangles with a deviation preview");
  smooth_action = make("Smooth…", {}, "Smooth the whole mesh or the selected triangles");
  remesh_action = make("Remesh…", {},
                       "Even out the triangles to a target edge length, for the whole mesh or the "
                       "selected triangles");

  add_shape_action = make("Add shape…", {},
                          "Add a box, cylinder or sphere, for example to cut a hole with Boolean "
                          "difference");
  add_text_action = make("Add text…", {},
                         "Add text as a solid, to emboss (Boolean union) or engrave (difference) a "
                         "label");
  duplicate_action = make("Duplicate", QKeySequence("Ctrl+D"),
                          "Add a copy of the selected object beside it");
  rename_action = make("Rename…", QKeySequence("F2"),
                       "Rename the selected object (also: double-click it in the Scene panel). "
                       "Exports and 3MF files use the name.");
  drop_action = make("Drop to bed", QKeySequence("B"),
                     "Move the selected object down (or up) until its lowest point rests on the "
                     "bed, Z = 0");
  lay_flat_action = checkable(make("Lay flat on face", QKeySequence("L"),
                                   "Click a face of a model: it turns so that face rests on the bed"),
                              false);
  lock_action = checkable(make("Lock", {}, "Lock the selected object against edits"), false);
  move_up_action = make("Up", {}, "Move the selected object up");
  move_down_action = make("Down", {}, "Move the selected object down");
  remove_action = make("Remove", {}, "Remove the selected object from the scene");
  measure_action = make("Measure…", QKeySequence("M"),
                        "See the object's size, and click two points to measure the distance "
                        "between them");

  // The repair, shaping, combining, comparing and rebuilding tools are not in this
  // build: their entries say so when used instead of silently doing nothing.
  for (QAction* action : {autorepair_action, holes_action, cleanup_action, islands_action,
                          intersections_action, make_solid_action, printcheck_action,
                          hollow_action, sculpt_action, boolean_action, autofit_action,
                          compare_action, reduce_action, smooth_action, remesh_action}) {
    connect(action, &QAction::triggered, this, [this, action] {
      QString name = action->text();
      name.remove(QChar(u'…')).remove('&');
      statusBar()->showMessage(QString("%1 is not part of this build yet.").arg(name.trimmed()), 5000);
    });
  }
}

void MainWindow::_make_menus_and_toolbar() {
  QMenuBar* bar = menuBar();
  auto add_menu = [bar](const QString& title, const std::vector<QAction*>& entries) {
    QMenu* menu = bar->addMenu(title);
    for (QAction* entry : entries) {
      if (entry == nullptr)
        menu->addSeparator();
      else
        menu->addAction(entry);
    }
    return menu;
  };
  constexpr QAction* separator = nullptr;

  QMenu* file = add_menu("&File", {new_project_action, open_project_action, save_project_action,
                                   save_project_as_action, separator, open_action, export_action,
                                   export_3mf_action, separator});
  QAction* exit = file->addAction("E&xit");
  connect(exit, &QAction::triggered, this, &QWidget::close);

  add_menu("&Edit", {undo_action, redo_action, separator, pick_object_action, pick_triangle_action,
                     pick_region_action, lasso_action, brush_action, select_hidden_action,
                     separator, invert_action, grow_action, shrink_action, clear_selection_action,
                     separator, delete_faces_action, extract_action});
  add_menu("&Object", {add_shape_action, add_text_action, duplicate_action, rename_action,
                       separator, drop_action, lay_flat_action, separator, lock_action,
                       move_up_action, move_down_action, separator, hide_selected_action,
                       hide_others_action, show_all_action, separator, remove_action});
  add_menu("&Tools", {transform_action, cut_action, split_action, hollow_action, separator,
                      measure_action, compare_action});
  add_menu("&Repair", {autorepair_action, separator, holes_action, cleanup_action, islands_action,
                       flip_action, intersections_action, make_solid_action, analyze_action,
                       printcheck_action});
  add_menu("&Sculpt", {sculpt_action});
  add_menu("&Combine", {boolean_action, autofit_action});
  add_menu("O&ptimize", {reduce_action, smooth_action, remesh_action});

  QMenu* view = add_menu("&View", {fit_action, frame_selected_action});
  QMenu* standard = view->addMenu("Standard views");
  for (QAction* action : view_actions) standard->addAction(action);
  QAction* panel = scene_dock->toggleViewAction();
  panel->setText("Scene panel");
  for (QAction* entry : {ortho_action, separator, grid_action, axes_action, edges_action,
                         separator, panel, separator, screenshot_action}) {
    if (entry == nullptr)
      view->addSeparator();
    else
      view->addAction(entry);
  }

  std::vector<QAction*> help{guide_action, shortcuts_action, welcome_action, separator,
                             about_action};
#ifdef Q_OS_MACOS
  help.push_back(app_about_action);  // Qt moves it into the application menu
#endif
  add_menu("&Help", help);
  // The menu bar owns the Help mnemonic's shortcut; see MnemonicShortcutRouter.
  bar->installEventFilter(new MnemonicShortcutRouter(show_all_action, bar));

  // The brush-size box. It waits hidden until the top toolbar takes it in, which
  // shows it; until Brush select is the pick mode it stays disabled.
  brush_box = new QWidget(this);
  brush_box->hide();
  auto* brush_layout = new QVBoxLayout(brush_box);
  brush_layout->setContentsMargins(6, 4, 6, 2);
  brush_layout->setSpacing(2);
  brush_size = new QSpinBox(brush_box);
  brush_size->setRange(4, 300);
  brush_size->setSuffix(" px");
  brush_size->setToolTip("Brush radius on screen");
  brush_size->setValue(30);
  brush_layout->addWidget(brush_size);
  auto* brush_label = new QLabel("Brush size", brush_box);
  brush_label->setAlignment(Qt::AlignCenter);
  brush_layout->addWidget(brush_label);
  brush_box->setEnabled(brush_action->isChecked());

  top_bar_groups = {
      {TopBarButton{"open", "Open", open_action}, TopBarButton{"export", "Export", export_action}},
      {TopBarButton{"transform", "Transform", transform_action},
       TopBarButton{"cut", "Cut", cut_action}, TopBarButton{"split", "Split", split_action},
       TopBarButton{"lay_flat", "Lay Flat", lay_flat_action}},
      {TopBarButton{"autorepair", "Auto Repair", autorepair_action},
       TopBarButton{"fill_holes", "Fill Holes", holes_action},
       TopBarButton{"cleanup", "Clean Up", cleanup_action},
       TopBarButton{"islands", "Islands", islands_action}},
      {TopBarButton{"reduce", "Reduce", reduce_action},
       TopBarButton{"smooth", "Smooth", smooth_action},
       TopBarButton{"remesh", "Remesh", remesh_action},
       TopBarButton{"sculpt", "Sculpt", sculpt_action}},
      {TopBarButton{"boolean", "Boolean", boolean_action},
       TopBarButton{"autofit", "Auto-Fit", autofit_action}},
      {TopBarButton{"printcheck", "Print Check", printcheck_action},
       TopBarButton{"measure", "Measure", measure_action}},
      {TopBarButton{"fit", "Fit View", fit_action}, TopBarButton{"ortho", "Ortho", ortho_action},
       TopBarButton{"grid", "Grid", grid_action},
       TopBarButton{"wireframe", "Wireframe", edges_action}},
      {brush_box},
  };
  tool_strip_groups = {
      {{"pick_object", pick_object_action},
       {"pick_triangle", pick_triangle_action},
       {"pick_region", pick_region_action},
       {"lasso", lasso_action},
       {"brush", brush_action},
       {"invert", invert_action},
       {"clear", clear_selection_action},
       {"delete", delete_faces_action},
       {"extract", extract_action}},
      {{"hidden", select_hidden_action}, {"grow", grow_action}, {"shrink", shrink_action}},
      {{"undo", undo_action}, {"redo", redo_action}},
  };
}

void MainWindow::_update_selection() {
  const std::optional<std::string> id = selected_id();
  const bool selected = id.has_value();

  // 1. What needs a selected object.
  for (QAction* action :
       {export_action, lock_action, move_up_action, move_down_action, remove_action, invert_action,
        analyze_action, printcheck_action, frame_selected_action, hide_selected_action,
        hide_others_action, cut_action, split_action, transform_action, holes_action,
        cleanup_action, islands_action, autorepair_action, reduce_action, smooth_action,
        remesh_action, sculpt_action, duplicate_action, rename_action, drop_action,
        make_solid_action, hollow_action, intersections_action, flip_action})
    action->setEnabled(selected);
  // 2-3. Lay flat needs an object to click; Compare a second object.
  lay_flat_action->setEnabled(!scene.empty());
  compare_action->setEnabled(selected && scene.size() >= 2);
  if (scene.empty()) lay_flat_action->setChecked(false);  // leaves the Lay flat mode
  // 4. The Measure panel's size readout follows the selected object (its dock exists
  // from constructor step 12 on).
  if (measure_tool != nullptr) measure_tool->refresh();

  // 5. Clear selection: some triangles to clear, or the Lay flat mode to leave (Escape).
  clear_selection_action->setEnabled(!selection.objects_with_faces().empty() ||
                                     lay_flat_action->isChecked());
  // 6. The triangle edits need triangles of the selected object.
  const std::int64_t faces = selected ? selection.count(*id) : 0;
  for (QAction* action : {delete_faces_action, extract_action, grow_action, shrink_action})
    action->setEnabled(faces > 0);

  // 7. Without a selected object the rules end here.
  if (!selected) {
    lock_action->setChecked(false);
    flip_action->setText("Flip normals");
    return;
  }
  const ObjectPtr object = scene.get(*id);
  // 8. Lock shows the lock state; Up and Down go by position.
  lock_action->setChecked(object->locked());
  const std::size_t index = scene.index_of(*id);
  move_up_action->setEnabled(index > 0);
  move_down_action->setEnabled(index + 1 < scene.size());
  // 9. What a lock forbids. The rest stays usable, and the operation itself refuses
  // the edits a lock forbids.
  if (object->locked())
    for (QAction* action :
         {remove_action, cut_action, split_action, holes_action, cleanup_action, islands_action,
          autorepair_action, reduce_action, smooth_action, remesh_action, sculpt_action,
          drop_action, make_solid_action, hollow_action, intersections_action, flip_action})
      action->setEnabled(false);

  // 10. Flip names the triangles it will turn.
  const QString count = QString::fromStdString(format_count(faces));
  flip_action->setText(faces > 0 ? QString("Flip %1 selected triangles").arg(count) : "Flip normals");

  // 11. The status line of the selected object.
  vtkPolyData* mesh = object->mesh();
  QString status =
      QString::fromUtf8("%1 — %2 vertices, %3 triangles, units: %4")
          .arg(QString::fromStdString(object->name()),
               QString::fromStdString(format_count(mesh->GetNumberOfPoints())),
               QString::fromStdString(format_count(mesh->GetNumberOfPolys())),
               QString::fromStdString(units_text(object->units())));
  if (faces > 0) status += QString("; %1 triangles selected").arg(count);
  statusBar()->showMessage(status);
}

void MainWindow::_update_undo_actions() {
  if (undo_action == nullptr) return;  // a history change before the actions exist
  const auto undo = undo_stack.undo_label();
  const auto redo = undo_stack.redo_label();
  undo_action->setEnabled(undo.has_value());
  redo_action->setEnabled(redo.has_value());
  undo_action->setText(undo ? QString("Undo %1").arg(QString::fromStdString(*undo)) : "Undo");
  redo_action->setText(redo ? QString("Redo %1").arg(QString::fromStdString(*redo)) : "Redo");
}

void MainWindow::show_shortcuts() {
  ShortcutsDialog dialog(this, findChildren<QAction*>());
  dialog.exec();
}

// ==== end of actions ====

// ==== Scene display: actors, overlays, followers, reduced copies ====

namespace {

// The object's selected triangles as a mesh of their own on the object's points (the
// points are shared, not copied: scene meshes are never changed in place).
Mesh faces_mesh(vtkPolyData* mesh, const IdArray& faces) {
  auto cells = vtkSmartPointer<vtkCellArray>::New();
  cells->AllocateExact(faces.size(), faces.size() * 3);
  vtkIdType n = 0;
  const vtkIdType* points = nullptr;
  for (const std::int64_t face : faces) {
    mesh->GetCellPoints(static_cast<vtkIdType>(face), n, points);
    cells->InsertNextCell(n, points);
  }
  auto cut = Mesh::New();
  cut->SetPoints(mesh->GetPoints());
  cut->SetPolys(cells);
  return cut;
}

}  // namespace

Mesh _orbit_copy(JobContext& context, LodCache& cache, const LodKey& key, const Mesh& mesh) {
  try {
    return cache.get(key, mesh, &context);
  } catch (const JobCancelled&) {
    throw;
  } catch (...) {
    // The object is simply drawn in full detail.
    return nullptr;
  }
}

std::array<double, 3> _extent(const Bounds& bounds) {
  return {bounds[1] - bounds[0], bounds[3] - bounds[2], bounds[5] - bounds[4]};
}

Units MainWindow::display_units() const { return tovrik::display_units(scene.objects()); }

Matrix4 MainWindow::display_matrix(const SceneObject& object) const {
  return tovrik::display_matrix(object, display_units());
}

Matrix4 MainWindow::from_display(const SceneObject& object, const Matrix4& view_matrix) const {
  return object_matrix(object, display_units(), view_matrix);
}

bool MainWindow::_drawn(const SceneObject& object) const {
  return object.visible() && _tool_hidden.count(object.id()) == 0;
}

void MainWindow::_on_scene_event(const SceneEvent& event) {
  const std::string& id = event.object_id;
  ++_edits;
  _update_title();
  _sync_display_units();
  _welcome_follow_scene();
  if (event.kind == EventKind::removed) {
    if (_actors.erase(id) != 0) plotter->remove_actor(id);
    _proxies.erase(id);
    _proxy_asked.erase(id);
    _tool_hidden.erase(id);
    _sync_overlay(id);
  } else {
    _sync_actor(id);
    _sync_overlay(id, false);
  }
  if (event.kind == EventKind::changed || event.kind == EventKind::relabelled)
    _update_list_item(id);
  else
    _list_changed();
  if (!_redraw_later) _update_grid(false);
  for (ToolPanel* panel : tool_panels) panel->on_scene_event(event.kind, id);
  if (!_redraw_later) _render();
}

void MainWindow::_sync_display_units() {
  const Units now = display_units();
  if (now == _shown_units) return;
  const Units previous = _shown_units;
  _shown_units = now;
  for (const auto& object : scene.objects()) {
    _sync_actor(object->id());
    _sync_overlay(object->id());
  }
  for (ToolPanel* panel : tool_panels) panel->on_display_units_changed(previous);
  if (!scene.empty()) fit_view();
}

void MainWindow::_sync_actor(const std::string& object_id) {
  if (!scene.contains(object_id)) return;
  const ObjectPtr object = scene.get(object_id);
  vtkPolyData* mesh = object->mesh();
  auto found = _actors.find(object_id);
  if (auto proxy = _proxies.find(object_id); proxy != _proxies.end()) {
    if (found != _actors.end()) found->second->SetMapper(proxy->second.own);
    if (proxy->second.mesh.Get() != mesh) _proxies.erase(proxy);
  }
  vtkActor* actor = nullptr;
  if (found == _actors.end()) {
    DrawStyle style;
    style.color = QColor(MESH_COLOR);
    style.show_edges = _show_edges;
    actor = plotter->add_mesh(mesh, object_id, style);
    _actors[object_id] = actor;
  } else {
    actor = found->second;
    auto* mapper = vtkPolyDataMapper::SafeDownCast(actor->GetMapper());
    if (mapper != nullptr && mapper->GetInput() != mesh) mapper->SetInputData(mesh);
  }
  actor->SetUserMatrix(to_vtk_matrix(display_matrix(*object)));
  actor->SetVisibility(_drawn(*object));
  set_color(actor, QColor(selection.active_id() == object_id ? ACTIVE_COLOR : MESH_COLOR));
  _place_followers(object_id);
}

void MainWindow::_place_followers(const std::string& object_id) {
  std::erase_if(_followers, [](const Follower& f) { return f.actor == nullptr; });
  if (!scene.contains(object_id)) return;
  const ObjectPtr object = scene.get(object_id);
  const Matrix4 placed = display_matrix(*object);
  for (const Follower& follower : _followers) {
    if (follower.object_id != object_id) continue;
    follower.actor->SetUserMatrix(to_vtk_matrix(follower.matrix ? Matrix4(placed * *follower.matrix) : placed));
    follower.actor->SetVisibility(object->visible());
  }
}

vtkProp3D* MainWindow::follow(vtkProp3D* actor, const std::string& object_id,
                              const std::optional<Matrix4>& matrix) {
  std::erase_if(_followers, [actor](const Follower& f) { return f.actor == nullptr || f.actor == actor; });
  _followers.push_back({actor, object_id, matrix});
  _place_followers(object_id);
  return actor;
}

vtkActor* MainWindow::add_surface(vtkPolyData* mesh, const SurfaceStyle& style) {
  DrawStyle draw = style;
  draw.show_edges = _show_edges;
  const std::string name = style.name.empty() ? "surface_" + std::to_string(++_surface_count) : style.name;
  vtkActor* actor = plotter->add_mesh(mesh, name, draw);
  std::erase_if(_surfaces, [](const vtkWeakPointer<vtkActor>& a) { return a == nullptr; });
  _surfaces.emplace_back(actor);
  if (style.reset_camera) plotter->reset_camera();
  if (style.render) _render();
  return actor;
}

void MainWindow::toggle_wireframe(bool on) {
  _show_edges = on;
  for (const auto& [id, actor] : _actors) actor->GetProperty()->SetEdgeVisibility(on);
  std::erase_if(_surfaces, [](const vtkWeakPointer<vtkActor>& a) { return a == nullptr; });
  for (const auto& surface : _surfaces) surface->GetProperty()->SetEdgeVisibility(on);
  _render();
}

void MainWindow::set_object_actor_visible(const std::string& object_id, bool visible) {
  if (visible)
    _tool_hidden.erase(object_id);
  else if (scene.contains(object_id))
    _tool_hidden.insert(object_id);
  if (scene.contains(object_id)) {
    const bool drawn = _drawn(*scene.get(object_id));
    if (auto it = _actors.find(object_id); it != _actors.end()) it->second->SetVisibility(drawn);
    if (auto it = _overlays.find(object_id); it != _overlays.end()) it->second->SetVisibility(drawn);
  }
  _render();
}

void MainWindow::_sync_overlay(const std::string& object_id, bool rebuild) {
  const bool present = scene.contains(object_id);
  auto found = _overlays.find(object_id);
  if (!rebuild && found != _overlays.end() && present &&
      _overlay_meshes[object_id].Get() == scene.get(object_id)->mesh()) {
    const ObjectPtr object = scene.get(object_id);
    found->second->SetUserMatrix(to_vtk_matrix(display_matrix(*object)));
    found->second->SetVisibility(_drawn(*object));
    return;
  }
  if (found != _overlays.end()) {
    plotter->remove_actor(found->second.Get());
    _overlays.erase(found);
    _overlay_meshes.erase(object_id);
  }
  if (!present) return;
  const IdArray faces = selection.selected_faces(object_id);
  if (faces.size() == 0) return;
  const ObjectPtr object = scene.get(object_id);
  DrawStyle style;
  style.color = QColor(FACE_SELECTION_COLOR);
  style.pickable = false;
  vtkActor* overlay = plotter->add_mesh(faces_mesh(object->mesh(), faces), "selection_" + object_id, style);
  // Drawn over the object's own coincident surface.
  vtkMapper* mapper = overlay->GetMapper();
  vtkMapper::SetResolveCoincidentTopologyToPolygonOffset();
  mapper->SetRelativeCoincidentTopologyPolygonOffsetParameters(-2, -2);
  overlay->SetUserMatrix(to_vtk_matrix(display_matrix(*object)));
  overlay->SetVisibility(_drawn(*object));
  _overlays[object_id] = overlay;
  _overlay_meshes[object_id] = object->mesh_ref();
}

bool MainWindow::_view_moving() const {
  return plotter->render_window()->GetDesiredUpdateRate() > plotter->interactor()->GetStillUpdateRate();
}

void MainWindow::_on_render_start(vtkObject*, unsigned long, void*) {
  // Called from inside VTK's render: nothing may escape into it.
  try {
    _choose_detail();
  } catch (const std::exception& error) {
    qWarning("Choosing the level of detail failed: %s", error.what());
  } catch (...) {
    qWarning("Choosing the level of detail failed");
  }
}

void MainWindow::_choose_detail() {
  const bool moving = _view_moving();
  // The panel that works on its object inside the view keeps that object's own actor.
  const ToolPanel* owner = _view_owner();
  const std::optional<std::string> owned = owner != nullptr ? owner->object_id() : std::nullopt;
  for (const auto& object : scene.objects()) {
    const std::string& id = object->id();
    auto actor = _actors.find(id);
    if (actor == _actors.end()) continue;
    auto proxy = _proxies.find(id);
    const bool full = !moving || !_drawn(*object) || owned == id ||
                      object->mesh()->GetNumberOfPolys() <= ORBIT_LOD_THRESHOLD;
    if (full) {
      if (proxy != _proxies.end()) actor->second->SetMapper(proxy->second.own);
    } else if (proxy != _proxies.end() && proxy->second.mesh.Get() == object->mesh()) {
      actor->second->SetMapper(proxy->second.proxy);
    } else {
      auto asked = _proxy_asked.find(id);
      if (asked == _proxy_asked.end() || asked->second != scene.mesh_revision(id)) _make_proxy(id);
    }
  }
}

void MainWindow::_full_detail(const std::optional<std::vector<std::string>>& object_ids) {
  for (const auto& [id, proxy] : _proxies) {
    if (object_ids && std::find(object_ids->begin(), object_ids->end(), id) == object_ids->end()) continue;
    if (auto actor = _actors.find(id); actor != _actors.end()) actor->second->SetMapper(proxy.own);
  }
}

void MainWindow::_make_proxy(const std::string& object_id) {
  const ObjectPtr object = scene.get(object_id);
  const std::uint64_t revision = scene.mesh_revision(object_id).value();
  // The scene's own mesh goes to the job uncopied: the scene never changes it in
  // place, and it was made safe for concurrent reads when it entered the scene.
  const Mesh mesh = object->mesh_ref();
  JobOptions options;
  options.inputs = {object_id};
  options.ignore_placement = true;
  options.on_done = [this, object_id, mesh](const JobPtr& job) { _adopt_proxy(object_id, mesh, job); };
  try {
    jobs.submit(
        "Orbit view of " + object->name(),
        [cache = &lod_cache, key = LodKey{object_id, revision}, mesh](JobContext& context) -> std::any {
          return _orbit_copy(context, *cache, key, mesh);
        },
        std::move(options));
  } catch (const JobQueueFull&) {
    return;  // asked again on a later moving frame
  }
  _proxy_asked[object_id] = revision;
  _job_timer->start();
}

void MainWindow::_adopt_proxy(const std::string& object_id, const Mesh& source, const JobPtr& job) {
  const auto* copy = std::any_cast<Mesh>(&job->result());
  if (copy == nullptr || !*copy) return;
  auto actor = _actors.find(object_id);
  if (actor == _actors.end() || !scene.contains(object_id) || scene.get(object_id)->mesh() != source.Get())
    return;
  vtkMapper* own = actor->second->GetMapper();
  if (auto existing = _proxies.find(object_id); existing != _proxies.end()) own = existing->second.own;
  // A mapper of the same kind and settings; swapping the two per frame uploads nothing.
  auto proxy = vtk::TakeSmartPointer(own->NewInstance());
  auto* poly = vtkPolyDataMapper::SafeDownCast(proxy);
  if (poly == nullptr) return;
  // The polygonal mapper's own copy: the OpenGL subclass would also copy its custom
  // shader code through accessors that only warn.
  poly->vtkPolyDataMapper::ShallowCopy(own);
  poly->SetInputData(*copy);
  _proxies[object_id] = Proxy{source, proxy, own};
}

void MainWindow::_connect_display_actions() {
  connect(edges_action, &QAction::triggered, this, [this](bool on) { toggle_wireframe(on); });
}

// ==== end of display ====

// ==== Scene list ====

void MainWindow::_list_changed() {
  if (_redraw_later)
    _list_stale = true;
  else
    _rebuild_list();
}

void MainWindow::_rebuild_list() {
  _list_stale = false;
  const auto kept = selected_id();
  const int scroll = scene_list->verticalScrollBar()->value();
  {
    const QSignalBlocker blocker(scene_list);
    scene_list->clear();
    _list_items.clear();
    for (const auto& object : scene.objects()) {
      auto* item = new QListWidgetItem;
      item->setData(ID_ROLE, QString::fromStdString(object->id()));
      item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
      _label_item(item, *object);
      _list_items[object->id()] = item;
      scene_list->addItem(item);
    }
  }
  // Making a row current reaches the Selection through the row-change signal; the
  // caller renders afterwards.
  _list_rebuilding = true;
  try {
    if (kept && _list_items.count(*kept) != 0)
      scene_list->setCurrentItem(_list_items.at(*kept));
    else if (scene_list->count() > 0)
      scene_list->setCurrentRow(scene_list->count() - 1);
  } catch (...) {
    _list_rebuilding = false;
    throw;
  }
  _list_rebuilding = false;
  scene_list->verticalScrollBar()->setValue(scroll);
  _update_selection();
}

void MainWindow::_update_list_item(const std::string& object_id) {
  auto it = _list_items.find(object_id);
  if (it == _list_items.end()) {
    _list_changed();
    return;
  }
  if (!scene.contains(object_id)) return;
  {
    const QSignalBlocker blocker(scene_list);
    _label_item(it->second, *scene.get(object_id));
  }
  _update_selection();
}

void MainWindow::_label_item(QListWidgetItem* item, const SceneObject& object) {
  QString text = QString::fromStdString(object.name());
  if (object.locked()) text += QString::fromUtf8("  🔒");
  item->setText(text);
  item->setCheckState(object.visible() ? Qt::Checked : Qt::Unchecked);
  const auto triangles = static_cast<std::int64_t>(object.mesh()->GetNumberOfPolys());
  item->setToolTip(QString("%1 triangles, %2. Tick to show, untick to hide.")
                       .arg(QString::fromStdString(format_count(triangles)),
                            QString::fromStdString(units_text(object.units()))));
}

void MainWindow::_select(const std::string& object_id) {
  const QString id = QString::fromStdString(object_id);
  for (int row = 0; row < scene_list->count(); ++row) {
    if (scene_list->item(row)->data(ID_ROLE).toString() == id) {
      scene_list->setCurrentRow(row);
      return;
    }
  }
}

void MainWindow::_active_row_changed() {
  const std::optional<std::string> id = selected_id();
  // Another object made active while a panel works on its own inside the view.
  if (const ToolPanel* owner = _view_owner(); owner != nullptr && id) {
    const std::optional<std::string> owned = owner->object_id();
    if (owned && scene.contains(*owned) && *owned != *id) _close_tools();
  }
  selection.set_active(id);
}

void MainWindow::_item_changed(QListWidgetItem* item) {
  if (item == nullptr) return;
  const std::string id = item->data(ID_ROLE).toString().toStdString();
  if (!scene.contains(id)) return;
  scene.set_visible(id, item->checkState() == Qt::Checked);
}

void MainWindow::_on_selection_changed(const std::optional<std::string>& object_id) {
  if (object_id) ++_edits;
  for (ToolPanel* panel : tool_panels) panel->on_selection_changed();
  if (!object_id) {
    for (const auto& [id, actor] : _actors)
      set_color(actor, QColor(selection.active_id() == id ? ACTIVE_COLOR : MESH_COLOR));
  } else if (_actors.count(*object_id) != 0) {
    _sync_overlay(*object_id);
  }
  _update_selection();
  // Inside a batch, or while the list is rebuilt, the caller renders once at its end.
  if (!_redraw_later && !_list_rebuilding) _render();
}

// ==== end of list ====

// ==== Tool host: the tool docks and their start rules ====

void MainWindow::_add_tool_dock(ToolPanel* panel) {
  addDockWidget(Qt::RightDockWidgetArea, panel);
  panel->hide();
}

std::optional<std::string> MainWindow::_editable_id(const QString& title) {
  const auto id = selected_id();
  if (!id) return std::nullopt;
  const ObjectPtr object = scene.get(*id);
  if (object->locked()) {
    QMessageBox::information(
        this, title, QString("'%1' is locked. Unlock it first.").arg(QString::fromStdString(object->name())));
    return std::nullopt;
  }
  return id;
}

std::optional<std::string> MainWindow::_start_editable(const QString& title, bool clear_triangles,
                                                       bool force_pick_objects) {
  const auto id = _editable_id(title);
  if (!id) return std::nullopt;
  if (clear_triangles) selection.clear_faces();
  _close_tools();
  if (force_pick_objects) _force_pick_objects();
  return id;
}

std::optional<std::string> MainWindow::_start_on_active(bool force_pick_objects) {
  const auto id = selected_id();
  if (!id) return std::nullopt;
  _close_tools();
  if (force_pick_objects) _force_pick_objects();
  return id;
}

std::optional<std::string> MainWindow::_start_on_any() {
  const auto id = selected_id();
  _close_tools();
  return id;
}

void MainWindow::_start_without_object(bool force_pick_objects) {
  _close_tools();
  if (force_pick_objects) _force_pick_objects();
}

void MainWindow::_close_tools() {
  // The Cut panel comes first in tool_panels; its close_tool is its cancel.
  for (ToolPanel* panel : tool_panels) panel->close_tool();
  lay_flat_action->setChecked(false);
}

void MainWindow::_close_panels() {
  const bool blocked = lay_flat_action->blockSignals(true);
  _close_tools();
  lay_flat_action->setChecked(true);
  lay_flat_action->blockSignals(blocked);
}

ToolPanel* MainWindow::_view_owner() const {
  for (ToolPanel* panel : tool_panels)
    if (panel->owns_view() && panel->active()) return panel;
  return nullptr;
}

// ==== end of tools ====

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

void MainWindow::pick_at(int x, int y, SelectMode mode) {
  // Cell locators must see the real triangles, never a reduced copy.
  _full_detail();
  const bool lasso_or_brush = select_tool->mode().has_value();
  const auto pickable = _pickable_actors();
  // Lay flat waits for a face: a hit lays that object flat, a miss keeps waiting.
  if (lay_flat_action->isChecked()) {
    if (const auto hit = scene_picker->pick(x, y, pickable)) {
      lay_flat_action->setChecked(false);
      lay_flat(hit->object_id, hit->face);
    }
    return;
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

ViewSnapshot MainWindow::capture_view() {
  _full_detail();
  std::vector<vtkProp*> leave_out{_grid_actor.Get(), select_tool->outline_actor()};
  for (const auto& [id, overlay] : _overlays) leave_out.push_back(overlay.Get());
  // The orientation marker draws into a corner of the same depth buffer with its own
  // camera: it stays out of the depth image too.
  const bool axes = plotter->axes_visible();
  auto read = [this, axes](int& width, int& height) {
    if (axes) plotter->set_axes_visible(false);
    std::vector<float> depth = plotter->depth_buffer(width, height);
    if (axes) plotter->set_axes_visible(true);
    return depth;
  };
  return ViewSnapshot::capture(plotter->renderer(), leave_out, read, [this] { plotter->render(); });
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

// ==== Object commands ====

namespace {

// "'{name}' is locked. Unlock it first."
QString locked_text(const ObjectLockedError& error) {
  return QString::fromStdString(std::string(error.what()) + ". Unlock it first.");
}

QString text_of(const std::exception& error) { return QString::fromStdString(error.what()); }

QString undo_hint(const std::string& text) { return QString::fromStdString(text + " Undo with ⌘Z."); }

}  // namespace

void MainWindow::_connect_command_actions() {
  connect(lock_action, &QAction::triggered, this, [this](bool locked) { toggle_lock(locked); });
  connect(move_up_action, &QAction::triggered, this, [this] { move_selected(-1); });
  connect(move_down_action, &QAction::triggered, this, [this] { move_selected(1); });
  connect(remove_action, &QAction::triggered, this, [this] { remove_selected(); });
  connect(split_action, &QAction::triggered, this, [this] { split_selected(); });
  connect(rename_action, &QAction::triggered, this, [this] { rename_selected(); });
  connect(drop_action, &QAction::triggered, this, [this] { drop_selected(); });
  connect(lay_flat_action, &QAction::toggled, this, [this](bool on) { _lay_flat_toggled(on); });
  connect(measure_action, &QAction::triggered, this, [this] { start_measure(); });
  connect(delete_action, &QAction::triggered, this, [this] { delete_selection(); });
  connect(delete_faces_action, &QAction::triggered, this, [this] { delete_selected_faces(); });
  connect(extract_action, &QAction::triggered, this, [this] { extract_selected_faces(); });
  connect(add_shape_action, &QAction::triggered, this, [this] { add_shape(); });
  connect(add_text_action, &QAction::triggered, this, [this] { add_text(); });
  connect(duplicate_action, &QAction::triggered, this, [this] { duplicate_selected(); });
  connect(clear_selection_action, &QAction::triggered, this, [this] { clear_selection(); });
  connect(flip_action, &QAction::triggered, this, [this] { flip_selected(); });
  connect(invert_action, &QAction::triggered, this, [this] { invert_selection(); });
  connect(grow_action, &QAction::triggered, this, [this] { _with_selected(&Selection::grow); });
  connect(shrink_action, &QAction::triggered, this, [this] { _with_selected(&Selection::shrink); });
}

void MainWindow::start_measure() {
  _start_without_object(true);
  measure_tool->start();
}

void MainWindow::toggle_lock(bool locked) {
  if (const auto id = selected_id()) undo_stack.push(std::make_shared<SetLockedCommand>(*id, locked));
}

void MainWindow::move_selected(int offset) {
  const auto id = selected_id();
  if (!id) return;
  const auto index = static_cast<std::int64_t>(scene.index_of(*id)) + offset;
  undo_stack.push(std::make_shared<MoveObjectCommand>(*id, index));
}

void MainWindow::remove_selected() {
  const auto id = selected_id();
  if (!id) return;
  try {
    undo_stack.push(std::make_shared<RemoveObjectCommand>(*id));
  } catch (const ObjectLockedError& error) {
    QMessageBox::information(this, QStringLiteral("Remove"), locked_text(error));
  } catch (const std::invalid_argument& error) {
    QMessageBox::information(this, QStringLiteral("Remove"), text_of(error));
  }
}

void MainWindow::split_selected() {
  const auto id = selected_id();
  if (!id) return;
  std::vector<std::string> parts;
  try {
    auto batch = _one_redraw();
    parts = commit_split(undo_stack, *id);
  } catch (const ObjectLockedError& error) {
    QMessageBox::information(this, QStringLiteral("Split into parts"), locked_text(error));
    return;
  } catch (const std::invalid_argument& error) {
    QMessageBox::information(this, QStringLiteral("Split into parts"), text_of(error));
    return;
  }
  if (parts.size() < 2)
    statusBar()->showMessage(QStringLiteral("The mesh is a single connected part; nothing to split."), 6000);
  else
    statusBar()->showMessage(undo_hint("Split into " + std::to_string(parts.size()) + " objects."), 6000);
}

void MainWindow::rename_selected() {
  const auto id = selected_id();
  if (!id) return;
  const std::string old_name = scene.get(*id)->name();
  bool accepted = false;
  const QString answer =
      QInputDialog::getText(this, QStringLiteral("Rename"), QStringLiteral("Name:"), QLineEdit::Normal,
                            QString::fromStdString(old_name), &accepted);
  const std::string name = answer.trimmed().toStdString();
  // The object may have gone while the dialog was open.
  if (!accepted || name.empty() || name == old_name || !scene.contains(*id)) return;
  auto command = std::make_shared<RenameCommand>(*id, name);
  command->label = "Rename " + old_name;
  undo_stack.push(command);
}

void MainWindow::drop_selected() {
  const auto id = selected_id();
  if (!id) return;
  const ObjectPtr object = scene.get(*id);
  _place(*id, dropped(object->mesh(), object->transform()), "Drop", "on the bed");
}

void MainWindow::_place(const std::string& object_id, const Matrix4& matrix, const std::string& label,
                        const std::string& phrase) {
  const std::string name = scene.get(object_id)->name();
  bool moved = false;
  try {
    moved = commit_place(undo_stack, object_id, matrix, label);
  } catch (const ObjectLockedError& error) {
    QMessageBox::information(this, QString::fromStdString(label), locked_text(error));
    return;
  } catch (const std::invalid_argument& error) {
    QMessageBox::information(this, QString::fromStdString(label), text_of(error));
    return;
  }
  statusBar()->showMessage(QString::fromStdString(moved ? name + " " + phrase + ". Undo with ⌘Z."
                                                        : name + " is already " + phrase + "."),
                           6000);
}

void MainWindow::_lay_flat_toggled(bool on) {
  if (on) {
    // Every panel closes while the action stays on; a click then picks an object.
    _close_panels();
    _force_pick_objects();
  }
  _update_selection();
  if (on)
    statusBar()->showMessage(
        QStringLiteral("Click the face that should rest on the bed (L or Esc to cancel)."));
}

void MainWindow::_run_history(bool undo) {
  try {
    // A step that changes many objects rebuilds the list, the grid and the view once.
    auto batch = _one_redraw();
    if (undo)
      undo_stack.undo();
    else
      undo_stack.redo();
  } catch (const ObjectLockedError& error) {
    // The step stays where it was; redo is refused under the same title.
    QMessageBox::information(this, QStringLiteral("Undo"), locked_text(error));
  } catch (const std::invalid_argument& error) {
    statusBar()->showMessage(QString::fromStdString(error.what()), 6000);
  }
}

void MainWindow::_with_selected(void (Selection::*operation)(const std::string&)) {
  if (const auto id = selected_id()) (selection.*operation)(*id);
}

void MainWindow::delete_selection() {
  const auto id = selected_id();
  if (!id) return;
  if (selection.count(*id) > 0) {
    delete_selected_faces();
    return;
  }
  const std::string name = scene.get(*id)->name();
  remove_selected();
  if (!scene.contains(*id))
    statusBar()->showMessage(undo_hint("Removed " + name + ": no triangles were selected."), 8000);
}

void MainWindow::delete_selected_faces() { _edit_selected_faces(false); }

void MainWindow::extract_selected_faces() { _edit_selected_faces(true); }

void MainWindow::_edit_selected_faces(bool extract) {
  const auto id = selected_id();
  if (!id) return;
  const IdArray faces = selection.selected_faces(*id);
  const FaceIndices indices(faces.data(), static_cast<std::size_t>(faces.size()));
  try {
    if (extract) {
      // The extract follows its object, which stays active.
      commit_extract_faces(undo_stack, *id, indices);
      statusBar()->showMessage(undo_hint("Extracted " + format_count(faces.size()) + " triangles."), 6000);
    } else {
      const std::int64_t deleted = commit_delete_faces(undo_stack, *id, indices);
      statusBar()->showMessage(undo_hint("Deleted " + format_count(deleted) + " triangles."), 6000);
    }
  } catch (const std::invalid_argument& error) {
    QMessageBox::information(this, QStringLiteral("Selected triangles"), text_of(error));
  } catch (const ObjectLockedError& error) {
    QMessageBox::information(this, QStringLiteral("Selected triangles"), text_of(error));
  }
}

void MainWindow::add_shape() {
  const Units unit = display_units();
  const auto id = selected_id();
  std::optional<Bounds> box;
  QString note = QStringLiteral("The shape goes on the bed at the origin.");
  if (id) {
    const ObjectPtr object = scene.get(*id);
    box = world_bounds({object}, false, unit);
    note = QStringLiteral("The shape goes at the centre of %1.").arg(QString::fromStdString(object->name()));
  }
  ShapeDialog dialog(this, unit, note + QStringLiteral(" Move it with Transform."));
  if (dialog.exec() != QDialog::Accepted) return;
  const std::string kind = dialog.kind();
  const ShapeSize size = dialog.size();
  const Mesh mesh = make_shape(kind, size);
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  if (box) {
    // The shape's middle height sits at the object's centre.
    double shape[6];
    mesh->GetBounds(shape);
    const Bounds& b = *box;
    position = {(b[0] + b[1]) / 2, (b[2] + b[3]) / 2, (b[4] + b[5]) / 2 - shape[5] / 2};
  }
  const std::string added =
      commit_add_shape(undo_stack, shape_name(kind, size, units_text(unit)), mesh, unit, position);
  _select(added);
  if (!id) fit_view();
}

void MainWindow::add_text() {
  const Units unit = display_units();
  const auto id = selected_id();
  Bounds extent{0, 0, 0, 0, 0, 0};
  QString note = QStringLiteral("The text goes on the bed at the origin, reading along X.");
  if (id) {
    const ObjectPtr object = scene.get(*id);
    extent = surface_bounds(*object, unit);
    note = QStringLiteral(
               "The text goes on top of %1, sunk in a little so a Boolean union joins them. Move it "
               "with Transform; Boolean difference engraves it instead.")
               .arg(QString::fromStdString(object->name()));
  }
  TextDialog dialog(this, unit, note);
  if (dialog.exec() != QDialog::Accepted) return;
  const TextSettings settings = dialog.settings();
  Mesh mesh;
  try {
    mesh = make_text(settings);
  } catch (const std::exception& error) {
    // A text without outlines, and also a font that cannot be read.
    QMessageBox::information(this, QStringLiteral("Add text"), text_of(error));
    return;
  }
  // Sunk into the object's top so that a Boolean union joins the two.
  const double sink = id ? 0.3 * settings.depth : 0.0;
  const Eigen::Vector3d position{(extent[0] + extent[1]) / 2, (extent[2] + extent[3]) / 2, extent[5] - sink};
  const std::string added = commit_add_shape(undo_stack, text_name(settings), mesh, unit, position);
  _select(added);
  if (!id) fit_view();
}

void MainWindow::duplicate_selected() {
  const auto id = selected_id();
  if (!id) return;
  const std::string copy = commit_duplicate(undo_stack, *id);
  _select(copy);
  statusBar()->showMessage(undo_hint("Copy added beside the original."), 6000);
}

void MainWindow::lay_flat(const std::string& object_id, std::int64_t triangle) {
  const ObjectPtr object = scene.get(object_id);
  Matrix4 matrix;
  try {
    matrix = laid_flat(object->mesh(), object->transform(), triangle);
  } catch (const std::invalid_argument& error) {
    // A triangle without area has no normal to turn down.
    statusBar()->showMessage(text_of(error), 6000);
    return;
  }
  _select(object_id);
  _place(object_id, matrix, "Lay flat", "laid flat on that face");
}

void MainWindow::clear_selection() {
  if (lay_flat_action->isChecked())
    lay_flat_action->setChecked(false);
  else
    selection.clear_faces();
}

void MainWindow::flip_selected() {
  const auto id = selected_id();
  if (!id) return;
  const IdArray faces = selection.selected_faces(*id);
  try {
    const std::int64_t flipped =
        faces.size() > 0
            ? commit_flip(undo_stack, *id, FaceIndices(faces.data(), static_cast<std::size_t>(faces.size())))
            : commit_flip(undo_stack, *id);
    statusBar()->showMessage(undo_hint("Flipped " + format_count(flipped) + " triangles."), 6000);
  } catch (const std::invalid_argument& error) {
    QMessageBox::information(this, QStringLiteral("Flip normals"), text_of(error));
  } catch (const ObjectLockedError& error) {
    QMessageBox::information(this, QStringLiteral("Flip normals"), text_of(error));
  }
}

void MainWindow::select_all_triangles() {
  const auto id = selected_id();
  if (!id) return;
  std::vector<std::int64_t> every(static_cast<std::size_t>(scene.get(*id)->mesh()->GetNumberOfPolys()));
  std::iota(every.begin(), every.end(), std::int64_t{0});
  selection.select_faces(*id, every, SelectMode::REPLACE);
}

void MainWindow::invert_selection() { _with_selected(&Selection::invert); }

// ==== end of commands ====

// ==== Projects, autosave and recovery ====

namespace {

QString file_name_of(const std::filesystem::path& path) {
  return QString::fromStdString(path.filename().string());
}

// The name of an error's kind, for errors without a text.
std::string error_kind(const std::exception& error) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
  std::string text = status == 0 && name != nullptr ? name : typeid(error).name();
  std::free(name);
  return text;
}

// Three finite numbers from a JSON array, or none.
std::optional<std::array<double, 3>> vector3(const nlohmann::ordered_json& value) {
  if (!value.is_array() || value.size() != 3) return std::nullopt;
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!value[i].is_number()) return std::nullopt;
    out[i] = value[i].get<double>();
    if (!std::isfinite(out[i])) return std::nullopt;
  }
  return out;
}

bool truthy(const nlohmann::ordered_json& settings, const char* key) {
  if (!settings.is_object() || !settings.contains(key)) return false;
  const auto& value = settings[key];
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get<std::string>().empty();
  return false;
}

}  // namespace

std::filesystem::path autosave_directory() {
  const char* chosen = std::getenv("TOVRIK_AUTOSAVE_DIR");
  if (chosen != nullptr && *chosen != '\0') return chosen;
  const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (!data.isEmpty()) return std::filesystem::path(data.toStdString()) / "autosave";
  return std::filesystem::path(QDir::homePath().toStdString()) / ".tovrik" / "autosave";
}

std::optional<std::string> _quiet_autosave(JobContext& context, AutosaveStore& store,
                                           const Project& project,
                                           const std::optional<std::string>& project_path) {
  try {
    autosave_job(context, store, project, project_path);
    return std::nullopt;
  } catch (const JobCancelled&) {
    throw;
  } catch (const std::exception& error) {
    const std::string text = error.what();
    return text.empty() ? error_kind(error) : text;
  } catch (...) {
    return std::string("unknown error");
  }
}

void MainWindow::_make_autosave() {
  // A change of a triangle selection counts as an edit (the list's listener counts
  // it); the modified mark in the title follows.
  _subscriptions.push_back(selection.subscribe([this](const std::optional<std::string>& object_id) {
    if (object_id) _update_title();
  }));
  autosave = std::make_shared<AutosaveStore>(autosave_directory());
  _autosave_timer = new QTimer(this);
  _autosave_timer->setInterval(AUTOSAVE_MS);
  connect(_autosave_timer, &QTimer::timeout, this, [this] { _autosave(); });
  _autosave_timer->start();
}

bool MainWindow::is_modified() const { return _edits != _saved_edits; }

void MainWindow::_update_title() {
  if (!project_path && scene.empty()) {
    setWindowTitle(QString::fromUtf8(EMPTY_TITLE));
    setWindowModified(false);
    return;
  }
  const QString name =
      project_path ? QString::fromStdString(project_path->stem().string()) : QString("Untitled");
  setWindowTitle(name + QString::fromUtf8("[*] — Tovrik"));
  setWindowModified(is_modified());
}

nlohmann::ordered_json MainWindow::_view_settings() const {
  vtkCamera* camera = plotter->camera();
  double position[3], focal[3], up[3];
  camera->GetPosition(position);
  camera->GetFocalPoint(focal);
  camera->GetViewUp(up);
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  settings["show_edges"] = _show_edges;
  nlohmann::ordered_json view = nlohmann::ordered_json::object();
  view["position"] = {position[0], position[1], position[2]};
  view["focal_point"] = {focal[0], focal[1], focal[2]};
  view["up"] = {up[0], up[1], up[2]};
  view["parallel"] = camera->GetParallelProjection() != 0;
  view["parallel_scale"] = camera->GetParallelScale();
  settings["camera"] = view;
  return settings;
}

void MainWindow::_apply_view_settings(const nlohmann::ordered_json& settings) {
  // The edges action shows the state; the wireframe switch reaches every object and
  // every live panel surface (drawn with the current state, so only a change needs it).
  const bool edges = truthy(settings, "show_edges");
  if (edges_action != nullptr) {
    const QSignalBlocker blocker(edges_action);
    edges_action->setChecked(edges);
  }
  if (edges != _show_edges) toggle_wireframe(edges);
  bool placed = false;
  if (settings.is_object() && settings.contains("camera") && settings["camera"].is_object()) {
    const auto& view = settings["camera"];
    const auto position = view.contains("position") ? vector3(view["position"]) : std::nullopt;
    const auto focal = view.contains("focal_point") ? vector3(view["focal_point"]) : std::nullopt;
    const auto up = view.contains("up") ? vector3(view["up"]) : std::nullopt;
    std::optional<double> scale = 1.0;
    if (view.contains("parallel_scale")) {
      const auto& value = view["parallel_scale"];
      scale = value.is_number() && std::isfinite(value.get<double>())
                  ? std::optional<double>(value.get<double>())
                  : std::nullopt;
    }
    if (position && focal && up && scale) {
      vtkCamera* camera = plotter->camera();
      camera->SetPosition(position->data());
      camera->SetFocalPoint(focal->data());
      camera->SetViewUp(up->data());
      const bool parallel = truthy(view, "parallel");
      camera->SetParallelProjection(parallel);
      if (view.contains("parallel_scale")) camera->SetParallelScale(*scale);
      if (ortho_action != nullptr) {
        const QSignalBlocker blocker(ortho_action);
        ortho_action->setChecked(parallel);
      }
      plotter->renderer()->ResetCameraClippingRange();
      placed = true;
    }
  }
  if (!placed) fit_view();
  _render();
}

Project MainWindow::project_snapshot() {
  SelectionMap selections;
  for (const std::string& id : selection.objects_with_faces()) {
    const IdArray faces = selection.selected_faces(id);
    if (faces.size() > 0) selections[id].assign(faces.data(), faces.data() + faces.size());
  }
  return snapshot(scene, _view_settings(), selected_id(), selections);
}

bool MainWindow::_confirm_discard(const QString& title) {
  if (!is_modified() || (scene.empty() && !project_path)) return true;
  const QString name = project_path ? file_name_of(*project_path) : QString("this project");
  QMessageBox box(QMessageBox::Question, title, QString("Save the changes to %1 first?").arg(name),
                  QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, this);
  box.setDefaultButton(QMessageBox::Save);
  const int answer = box.exec();
  if (answer == QMessageBox::Discard) return true;
  if (answer == QMessageBox::Save) return save_project(true);
  return false;
}

bool MainWindow::save_project(bool wait) {
  if (project_path) return save_project_to(*project_path, wait);
  return save_project_as(wait);
}

bool MainWindow::save_project_as(bool wait) {
  const QString start = project_path ? QString::fromStdString(project_path->string())
                                     : QDir::homePath() + "/Untitled.tovrik";
  const auto path = _save_path("Save project", start, {{"Tovrik projects", project::SUFFIX}});
  if (!path) return false;
  return save_project_to(*path, wait);
}

bool MainWindow::save_project_to(const std::filesystem::path& path, bool wait) {
  std::filesystem::path target = path;
  std::string suffix = target.extension().string();
  std::transform(suffix.begin(), suffix.end(), suffix.begin(), ::tolower);
  if (suffix != project::SUFFIX) target += project::SUFFIX;
  const QString name = file_name_of(target);
  Project project = project_snapshot();
  const std::uint64_t edits = _edits;
  const std::uint64_t document = _document;
  JobOptions options;
  options.io = true;
  options.on_done = [this, name, edits, document](const JobPtr& job) {
    const QString saved = QString("Saved %1.").arg(name);
    if (document != _document) {
      statusBar()->showMessage(saved, 6000);
      return;
    }
    project_path = job->result_as<std::filesystem::path>();
    _saved_edits = edits;
    if (_edits == edits) {
      autosave->discard();
      _autosaved_edits = edits;
      _hide_autosave_warning();
    }
    _update_title();
    statusBar()->showMessage(saved, 6000);
  };
  const JobPtr job = run_job(
      "Save " + name.toStdString(),
      [target, project = std::move(project)](JobContext& context) -> std::any {
        return save_job(context, target, project);
      },
      std::move(options));
  if (!job) return false;
  if (!wait) return true;
  while (!job->finished()) {
    QApplication::processEvents();
    jobs.poll();
    if (!job->finished()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  jobs.poll();
  _update_job_status();
  return job->state() == JobState::DONE;
}

void MainWindow::new_project() {
  if (!_confirm_discard("New project")) return;
  _replace_scene(Project{}, std::nullopt, false);
  if (WelcomePanel::show_at_startup()) welcome->show();
}

void MainWindow::open_project() {
  if (!_confirm_discard("Open project")) return;
  const QString file =
      QFileDialog::getOpenFileName(this, "Open project", QString(), "Tovrik projects (*.tovrik)");
  if (file.isEmpty()) return;
  load_project(file.toStdString());
}

void MainWindow::load_project(const std::filesystem::path& path, std::function<void()> on_loaded) {
  const QString name = file_name_of(path);
  const std::uint64_t edits = _edits;
  const std::uint64_t document = _document;
  JobOptions options;
  options.io = true;
  options.on_done = [this, path, name, edits, document, on_loaded](const JobPtr& job) {
    if ((_edits != edits || _document != document) && is_modified()) {
      QMessageBox box(QMessageBox::Question, "Open project",
                      QString("The scene changed while %1 was loading. Open it anyway and discard "
                              "those changes?")
                          .arg(name),
                      QMessageBox::NoButton, this);
      QPushButton* open = box.addButton("Open", QMessageBox::AcceptRole);
      QPushButton* cancel = box.addButton(QMessageBox::Cancel);
      box.setDefaultButton(cancel);
      box.exec();
      if (box.clickedButton() != open) {
        statusBar()->showMessage(QString("Did not open %1.").arg(name), 6000);
        return;
      }
    }
    _replace_scene(job->result_as<Project>(), path, false);
    statusBar()->showMessage(QString("Opened %1.").arg(name), 6000);
    if (on_loaded) on_loaded();
  };
  run_job(
      "Open " + name.toStdString(),
      [path](JobContext& context) -> std::any { return load_job(context, path); },
      std::move(options));
}

void MainWindow::_replace_scene(const Project& project,
                                const std::optional<std::filesystem::path>& path, bool modified) {
  // Everything that can fail is built before the document is touched.
  const std::vector<ObjectPtr> objects = build_objects(project);
  std::vector<std::vector<std::int64_t>> selections;
  for (std::size_t i = 0; i < objects.size(); ++i)
    selections.push_back(valid_selection(project.objects[i].selection, objects[i]->mesh()->GetNumberOfCells()));
  _close_tools();
  ++_document;
  autosave->discard();
  _hide_autosave_warning();
  {
    auto batch = _one_redraw();
    scene.clear();
    undo_stack.clear();
    for (std::size_t i = 0; i < objects.size(); ++i) {
      scene.insert(objects[i]);
      if (!selections[i].empty()) selection.select_faces(objects[i]->id(), selections[i], SelectMode::ADD);
    }
  }
  if (project.active && *project.active < objects.size())
    _activate_object(objects[*project.active]->id());
  _apply_view_settings(project.settings);
  project_path = path;
  _saved_edits = _autosaved_edits = modified ? _edits - 1 : _edits;
  _update_title();
}

void MainWindow::_activate_object(const std::string& object_id) {
  if (_list_stale) _rebuild_list();
  auto it = _list_items.find(object_id);
  if (it != _list_items.end()) scene_list->setCurrentItem(it->second);
}

void MainWindow::_hide_autosave_warning() {
  autosave_label->hide();
  autosave_label->setToolTip(QString());
}

void MainWindow::_autosave() {
  if (_edits == _autosaved_edits || _autosave_job) return;
  if (scene.empty()) {
    autosave->discard();
    _autosaved_edits = _edits;
    _hide_autosave_warning();
    return;
  }
  Project project = project_snapshot();
  const std::uint64_t edits = _edits;
  const std::uint64_t document = _document;
  std::optional<std::string> path;
  if (project_path) path = project_path->string();
  JobOptions options;
  options.io = true;
  options.on_done = [this, edits, document](const JobPtr& job) {
    _autosave_job = nullptr;
    if (document != _document) {
      autosave->discard();
      return;
    }
    const auto& failure = job->result_as<std::optional<std::string>>();
    if (failure) {
      const QString text = QString::fromStdString(*failure);
      statusBar()->showMessage("Autosave failed: " + text, 8000);
      autosave_label->setToolTip(
          "The last autosave failed: " + text +
          "\nTovrik tries again every minute; until one succeeds, a crash may lose recent work. "
          "Saving the project keeps it safe.");
      autosave_label->show();
    } else {
      _autosaved_edits = edits;
      _hide_autosave_warning();
    }
  };
  options.on_abandoned = [this](const JobPtr&) { _autosave_job = nullptr; };
  _autosave_job = run_job(
      "Autosave",
      [store = autosave, project = std::move(project), path](JobContext& context) -> std::any {
        return _quiet_autosave(context, *store, project, path);
      },
      std::move(options));
}

void MainWindow::offer_recovery() {
  std::vector<Recoverable> entries;
  try {
    entries = autosave->recoverable();
  } catch (const std::exception& error) {
    qWarning("The autosave folder cannot be read: %s", error.what());
    return;
  }
  if (entries.empty()) return;
  RecoveryDialog dialog(this, std::move(entries));
  if (dialog.exec() == QDialog::Accepted && dialog.chosen) recover(*dialog.chosen);
}

void MainWindow::recover(const Recoverable& entry) {
  Project project;
  try {
    project = load(entry);
  } catch (const ProjectError& error) {
    QMessageBox::warning(this, "Recover work", QString::fromStdString(error.what()));
    return;
  }
  std::optional<std::filesystem::path> path;
  if (entry.project_path) path = *entry.project_path;
  _replace_scene(project, path, true);
  QString note;
  try {
    autosave->adopt(entry);
  } catch (const std::exception& error) {
    note = QString(" The autosave folder cannot be changed: %1").arg(error.what());
  }
  _autosave();
  statusBar()->showMessage(QString("Recovered %1 object(s) autosaved %2. Save the project to keep them.")
                                   .arg(project.objects.size())
                                   .arg(QString::fromStdString(entry.saved_at)) +
                               note,
                           10000);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (plotter->is_closed()) {
    event->accept();
    return;
  }
  if (!_confirm_discard("Quit Tovrik")) {
    event->ignore();
    return;
  }
  _autosave_timer->stop();
  _close_tools();
  _job_timer->stop();
  jobs.shutdown(true);
  if (_autosave_job && !_autosave_job->finished()) _autosave_job->wait(std::chrono::seconds(30));
  autosave->close();
  plotter->close_view();
  event->accept();
}

void MainWindow::_connect_projects_actions() {
  connect(new_project_action, &QAction::triggered, this, [this] { new_project(); });
  connect(open_project_action, &QAction::triggered, this, [this] { open_project(); });
  connect(save_project_action, &QAction::triggered, this, [this] { save_project(); });
  connect(save_project_as_action, &QAction::triggered, this, [this] { save_project_as(); });
}

// ==== end of projects ====

// ==== Opening, importing, exporting and screenshots ====

namespace {

std::string lower_suffix(const std::string& path) {
  std::string suffix = std::filesystem::path(path).extension().string();
  std::transform(suffix.begin(), suffix.end(), suffix.begin(), ::tolower);
  return suffix;
}

bool is_mesh_suffix(const std::string& suffix) {
  return std::find(MESH_SUFFIXES.begin(), MESH_SUFFIXES.end(), suffix) != MESH_SUFFIXES.end();
}

QString base_name(const std::string& path) {
  return QString::fromStdString(std::filesystem::path(path).filename().string());
}

// The side lengths of the box around the given placed meshes.
std::array<double, 3> placed_extent(const std::vector<std::pair<vtkPolyData*, Matrix4>>& meshes) {
  Eigen::Vector3d low = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
  Eigen::Vector3d high = -low;
  for (const auto& [mesh, matrix] : meshes) {
    vtkPoints* points = mesh->GetPoints();
    const vtkIdType n = points != nullptr ? points->GetNumberOfPoints() : 0;
    for (vtkIdType i = 0; i < n; ++i) {
      double p[3];
      points->GetPoint(i, p);
      const Eigen::Vector4d placed = matrix * Eigen::Vector4d(p[0], p[1], p[2], 1.0);
      low = low.cwiseMin(placed.head<3>());
      high = high.cwiseMax(placed.head<3>());
    }
  }
  if (!(low.array() <= high.array()).all()) return {0, 0, 0};
  return {high.x() - low.x(), high.y() - low.y(), high.z() - low.z()};
}

Units import_default_units() {
  const std::string stored = QSettings().value("import/units", "mm").toString().toStdString();
  try {
    return units_from_text(stored);
  } catch (const std::exception&) {
    return Units::MILLIMETER;
  }
}

// Waits for the user's answer to a file dialog; the selected name and filter.
std::optional<std::pair<QString, QString>> run_save_dialog(QWidget* parent, const QString& title,
                                                          const QString& start,
                                                          const QStringList& filters) {
  QFileDialog dialog(parent, title, start);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilters(filters);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return std::make_pair(dialog.selectedFiles().front(), dialog.selectedNameFilter());
}

}  // namespace

void MainWindow::_activate_and_fit(const std::string& object_id) {
  _activate_object(object_id);
  fit_view();
}

void MainWindow::open_mesh() {
  const QString file = QFileDialog::getOpenFileName(this, "Import mesh", QString(),
                                                    "Mesh files (*.stl *.obj *.ply *.3mf)");
  if (!file.isEmpty()) import_file(file.toStdString());
}

void MainWindow::open_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> projects, meshes, others;
  for (const std::string& path : paths) {
    const std::string suffix = lower_suffix(path);
    if (suffix == project::SUFFIX)
      projects.push_back(path);
    else if (is_mesh_suffix(suffix))
      meshes.push_back(path);
    else
      others.push_back(path);
  }
  if (!others.empty()) {
    QStringList names;
    for (const std::string& path : others) names << base_name(path);
    QMessageBox::information(
        this, "Open",
        QString("Tovrik cannot open %1. It opens .tovrik projects and STL, OBJ, PLY and 3MF meshes.")
            .arg(names.join(", ")));
  }
  if (projects.empty()) {
    _import_all(meshes);
    return;
  }
  if (projects.size() > 1)
    statusBar()->showMessage(
        QString("Opening %1; one project can be open at a time.").arg(base_name(projects.front())), 8000);
  if (!_confirm_discard("Open project")) return;
  load_project(projects.front(), [this, meshes] { _import_all(meshes); });
}

void MainWindow::_import_all(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) import_file(path);
}

std::vector<std::string> MainWindow::_dropped_paths(const QMimeData* data) const {
  std::vector<std::string> paths;
  if (data == nullptr || !data->hasUrls()) return paths;
  for (const QUrl& url : data->urls()) {
    if (!url.isLocalFile()) continue;
    const std::string path = url.toLocalFile().toStdString();
    const std::string suffix = lower_suffix(path);
    if ((suffix == project::SUFFIX || is_mesh_suffix(suffix)) && !QFileInfo(url.toLocalFile()).isDir())
      paths.push_back(path);
  }
  return paths;
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (!_dropped_paths(event->mimeData()).empty())
    event->acceptProposedAction();
  else
    event->ignore();
}

void MainWindow::dropEvent(QDropEvent* event) {
  const std::vector<std::string> paths = _dropped_paths(event->mimeData());
  if (paths.empty()) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  // The drop finishes before any dialog opens.
  QTimer::singleShot(0, this, [this, paths] { open_paths(paths); });
}

void MainWindow::import_file(const std::string& file) {
  if (lower_suffix(file) == ".3mf") {
    import_3mf(file);
    return;
  }
  ImportResult result;
  try {
    result = import_mesh(file);
  } catch (const std::exception& error) {
    QMessageBox::critical(this, "Import failed", QString::fromStdString(error.what()));
    return;
  }
  const QString name = base_name(file);
  const std::array<double, 3> extent = placed_extent({{result.mesh.Get(), Matrix4::Identity()}});
  UnitsDialog dialog(this, "Import units",
                     QString("%1 does not store units. What unit are its coordinates in?").arg(name),
                     extent, import_default_units(), std::nullopt, result.warnings);
  if (dialog.exec() != QDialog::Accepted) return;
  const Units units = dialog.units();
  QSettings().setValue("import/units", QString::fromStdString(units_text(units)));
  auto command = std::make_shared<AddObjectCommand>(name.toStdString(), result.mesh, units, file);
  command->label = "Import " + name.toStdString();
  try {
    undo_stack.push(command);
  } catch (const std::exception& error) {
    QMessageBox::critical(this, "Import failed", QString::fromStdString(error.what()));
    return;
  }
  _activate_and_fit(command->object->id());
}

std::vector<std::string> MainWindow::import_3mf(const std::string& file) {
  ThreeMFImport data;
  try {
    data = read_3mf(file);
  } catch (const std::exception& error) {
    QMessageBox::critical(this, "Import failed", QString::fromStdString(error.what()));
    return {};
  }
  const QString name = base_name(file);
  std::vector<std::string> ids;
  try {
    auto batch = _one_redraw();
    undo_stack.transaction("Import " + name.toStdString(), [&](Transaction& transaction) {
      for (const ThreeMFItem& item : data.items) {
        auto add = transaction.push(std::make_shared<AddObjectCommand>(item.name, item.mesh, item.units, file));
        transaction.push(std::make_shared<SetTransformCommand>(add->object->id(), item.transform));
        ids.push_back(add->object->id());
      }
    });
  } catch (const std::exception& error) {
    QMessageBox::critical(this, "Import failed", QString::fromStdString(error.what()));
    return {};
  }
  if (ids.empty()) return ids;
  _activate_and_fit(ids.front());
  statusBar()->showMessage(
      QString("Imported %1 object(s) from %2 in %3 (units and placement from the file).")
          .arg(ids.size())
          .arg(name, QString::fromStdString(units_text(data.items.front().units))),
      8000);
  if (!data.warnings.empty()) {
    QStringList warnings;
    for (const std::string& warning : data.warnings) warnings << QString::fromStdString(warning);
    QMessageBox::information(this, "3MF import", warnings.join("\n\n"));
  }
  return ids;
}

bool MainWindow::_confirm_data_loss(const Command& command) {
  std::vector<const Command*> steps;
  if (const auto* composite = dynamic_cast<const CompositeCommand*>(&command)) {
    for (const CommandPtr& step : composite->commands) steps.push_back(step.get());
  } else {
    steps.push_back(&command);
  }
  QStringList phrases;
  for (const Command* step : steps) {
    const auto* replace = dynamic_cast<const ReplaceMeshCommand*>(step);
    if (replace == nullptr || !scene.contains(replace->object_id)) continue;
    const ObjectPtr object = scene.get(replace->object_id);
    const Kinds lost = lost_attributes(object->mesh(), replace->new_mesh.Get());
    if (lost.empty()) continue;
    phrases << QString("'%1' and removes its %2")
                   .arg(QString::fromStdString(object->name()), QString::fromStdString(describe(lost)));
  }
  if (phrases.isEmpty()) return true;
  QMessageBox box(QMessageBox::Warning, "Appearance data will be lost",
                  QString("This change rebuilds the surface of %1. They cannot be recreated afterwards, "
                          "only brought back with Undo.\n\nContinue?")
                      .arg(phrases.join("; it also rebuilds ")),
                  QMessageBox::Yes | QMessageBox::Cancel, this);
  box.setDefaultButton(QMessageBox::Cancel);
  return box.exec() == QMessageBox::Yes;
}

bool MainWindow::_confirm_export_losses(const std::vector<ObjectPtr>& objects, const std::string& suffix) {
  Kinds lost;
  for (const ObjectPtr& object : objects) {
    const Kinds more = export_losses(object->mesh(), suffix);
    lost.insert(more.begin(), more.end());
  }
  if (lost.empty()) return true;
  const QString type = QString::fromStdString(suffix).mid(1).toUpper();
  const QString keep = QString::fromStdString(formats_keeping(lost).first);
  QMessageBox box(QMessageBox::Warning, "Export without appearance data",
                  QString("%1 files cannot store %2; the file will hold the geometry only. %3 keep "
                          "them.\n\nExport anyway?")
                      .arg(type, QString::fromStdString(describe(lost)), keep),
                  QMessageBox::Yes | QMessageBox::Cancel, this);
  box.setDefaultButton(QMessageBox::Cancel);
  return box.exec() == QMessageBox::Yes;
}

std::optional<std::string> MainWindow::_save_path(const QString& title, const QString& start,
                                                  const std::vector<std::pair<QString, QString>>& types) {
  QStringList filters;
  for (const auto& [label, suffix] : types) filters << QString("%1 (*%2)").arg(label, suffix);
  const auto chosen = run_save_dialog(this, title, start, filters);
  if (!chosen) return std::nullopt;
  const QString& name = chosen->first;
  for (const auto& [label, suffix] : types)
    if (name.toLower().endsWith(suffix.toLower())) return name.toStdString();
  QString suffix = types.front().second;
  for (int i = 0; i < filters.size(); ++i)
    if (filters[i] == chosen->second) suffix = types[static_cast<std::size_t>(i)].second;
  const QString completed = name + suffix;
  if (QFileInfo::exists(completed)) {
    QMessageBox box(QMessageBox::Question, title,
                    QString("%1 already exists. Do you want to replace it?").arg(QFileInfo(completed).fileName()),
                    QMessageBox::Yes | QMessageBox::Cancel, this);
    box.setDefaultButton(QMessageBox::Cancel);
    if (box.exec() != QMessageBox::Yes) return std::nullopt;
  }
  return completed.toStdString();
}

void MainWindow::export_mesh() {
  const auto id = selected_id();
  if (!id) {
    QMessageBox::information(this, "Export", "Select a mesh in the Scene panel first.");
    return;
  }
  const ObjectPtr object = scene.get(*id);
  const auto path = _save_path("Export mesh", QString(),
                               {{"STL mesh", ".stl"}, {"OBJ mesh", ".obj"}, {"PLY mesh", ".ply"}, {"3MF", ".3mf"}});
  if (!path) return;
  const std::string suffix = lower_suffix(*path);
  if (suffix == ".3mf") {
    _export_3mf({object}, *path);
    return;
  }
  if (!_confirm_export_losses({object}, suffix)) return;
  UnitsDialog dialog(this, "Export units",
                     "Choose the units to write. Coordinates are converted, and the object's position "
                     "and rotation are applied.",
                     placed_extent({{object->mesh(), object->transform()}}), object->units(), object->units());
  if (dialog.exec() != QDialog::Accepted) return;
  const Units units = dialog.units();
  try {
    export_surface(object->mesh(), *path, object->transform(), unit_scale(object->units(), units));
  } catch (const std::exception& error) {
    QMessageBox::critical(this, "Export failed", QString::fromStdString(error.what()));
    return;
  }
  statusBar()->showMessage(QString("Exported in %1: %2")
                               .arg(QString::fromStdString(units_text(units)), QString::fromStdString(*path)),
                           8000);
}

void MainWindow::export_visible_3mf() {
  std::vector<ObjectPtr> visible;
  for (const ObjectPtr& object : scene.objects())
    if (object->visible()) visible.push_back(object);
  if (visible.empty()) {
    QMessageBox::information(this, "Export 3MF", "There are no visible objects to export.");
    return;
  }
  const auto path = _save_path("Export 3MF", QString(), {{"3MF", ".3mf"}});
  if (!path) return;
  _export_3mf(visible, *path);
}

void MainWindow::_export_3mf(const std::vector<ObjectPtr>& objects, const std::string& file) {
  if (objects.empty() || !_confirm_export_losses(objects, ".3mf")) return;
  const Units first = objects.front()->units();
  std::vector<std::pair<vtkPolyData*, Matrix4>> placed;
  for (const ObjectPtr& object : objects)
    placed.emplace_back(object->mesh(), world_transform_in_units(*object, first));
  UnitsDialog dialog(this, "Export units",
                     "Choose the unit to store in the 3MF file. Objects in other units are converted; "
                     "each object's placement is kept as its build transform.",
                     placed_extent(placed), first, first);
  if (dialog.exec() != QDialog::Accepted) return;
  const Units units = dialog.units();
  std::vector<ThreeMFItem> items;
  for (const ObjectPtr& object : objects)
    items.push_back(ThreeMFItem{object->name(), object->mesh_ref(), object->transform(), object->units()});
  std::filesystem::path written;
  try {
    written = write_3mf(file, items, units);
  } catch (const std::exception& error) {
    QMessageBox::critical(this, "Export failed", QString::fromStdString(error.what()));
    return;
  }
  statusBar()->showMessage(QString("Exported %1 object(s) in %2: %3")
                               .arg(items.size())
                               .arg(QString::fromStdString(units_text(units)),
                                    QString::fromStdString(written.string())),
                           8000);
}

void MainWindow::save_screenshot() {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  QString base = "Tovrik";
  if (const auto id = selected_id()) base = QString::fromStdString(name_stem(scene.get(*id)->name()));
  for (const QChar c : QString("\\/:*?\"<>|")) base.replace(c, QChar('-'));
  const auto chosen = run_save_dialog(this, "Save screenshot", folder + "/" + base + ".png",
                                      {PNG_FILTER, JPEG_FILTER});
  if (!chosen) return;
  QString path = chosen->first;
  const QString lower = path.toLower();
  bool jpeg = false;
  if (lower.endsWith(".png")) {
    path = path.left(path.size() - 4) + ".png";
  } else if (lower.endsWith(".jpg")) {
    path = path.left(path.size() - 4) + ".jpg";
    jpeg = true;
  } else if (lower.endsWith(".jpeg")) {
    path = path.left(path.size() - 5) + ".jpeg";
    jpeg = true;
  } else if (chosen->second == JPEG_FILTER) {
    path += ".jpg";
    jpeg = true;
  } else {
    path += ".png";
  }
  QString failure;
  try {
    const QImage image = plotter->capture(2);
    if (image.isNull()) {
      failure = "the view could not be rendered";
    } else {
      QImageWriter writer(path, jpeg ? "jpeg" : "png");
      if (!writer.write(image)) failure = writer.errorString();
    }
  } catch (const std::exception& error) {
    failure = QString::fromStdString(error.what());
  }
  if (!failure.isEmpty()) {
    QMessageBox::critical(this, "Save screenshot", "The image could not be saved: " + failure);
    return;
  }
  statusBar()->showMessage("Saved " + path, 8000);
}

void MainWindow::_connect_files_actions() {
  connect(open_action, &QAction::triggered, this, [this] { open_mesh(); });
  connect(export_action, &QAction::triggered, this, [this] { export_mesh(); });
  connect(export_3mf_action, &QAction::triggered, this, [this] { export_visible_3mf(); });
  connect(screenshot_action, &QAction::triggered, this, [this] { save_screenshot(); });
}

// ==== end of files ====

// ==== Welcome panel, toolbars and About ====

void MainWindow::_connect_bars_actions() {
  connect(guide_action, &QAction::triggered, this, [] { open_guide(); });
  connect(welcome_action, &QAction::triggered, this, [this] { welcome->show(); });
  connect(about_action, &QAction::triggered, this, [this] { show_about(); });
}

void MainWindow::_make_bars() {
  top_bar = make_top_bar(this, top_bar_groups);
  addToolBar(Qt::TopToolBarArea, top_bar);
  tool_strip = make_tool_strip(this, tool_strip_groups);
  addToolBar(Qt::RightToolBarArea, tool_strip);
}

void MainWindow::_welcome_follow_scene() {
  // The panel is for an empty document: it goes once the scene holds an object, and
  // comes back only after New or from the Help menu.
  if (welcome != nullptr && !scene.empty()) welcome->hide();
}

void MainWindow::show_about() {
  AboutDialog dialog(this);
  dialog.exec();
}

// ==== end of bars ====

// ==== Transform and Cut panels ====

void MainWindow::start_cut() {
  if (const auto id = _start_editable("Plane cut", true, true)) cut_tool->start(*id);
}

void MainWindow::start_transform() {
  if (const auto id = _start_on_active(true)) transform_tool->start(*id);
}

void MainWindow::_connect_panels_actions() {
  connect(cut_action, &QAction::triggered, this, [this] { start_cut(); });
  connect(transform_action, &QAction::triggered, this, [this] { start_transform(); });
}

// ==== end of panels ====

}  // namespace tovrik
