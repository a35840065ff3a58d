// Projects, autosave and recovery: saving, loading, the title, recovery and closing.
#include "tovrik/main_window_internal.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <typeinfo>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTimer>
#include <vtkCamera.h>
#include <vtkPolyData.h>
#include <vtkRenderer.h>

#include "tovrik/dialogs.h"
#include "tovrik/view.h"
#include "tovrik/welcome.h"

namespace tovrik {

// ==== Projects, autosave and recovery ====

namespace {

// Only the last path component is kept for titles and messages, so /home/a/part.tovrik gives
// part.tovrik.
QString file_name_of(const std::filesystem::path& path) {
  return QString::fromStdString(path.filename().string());
}

// The name of an error's kind, for errors without a text.
std::string error_kind(const std::exception& error) {
  // typeid on a reference to a polymorphic type names the thrown type, not std::exception.
  // __cxa_demangle sets status to 0 on success and returns a malloc'd buffer, which is why the
  // text is copied into a string before free(). If it fails, the raw type name is used, and free()
  // accepts the null pointer.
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
    // get<double>() throws on an entry that is not a number, so the kind is tested first: [0, 1,
    // null] ends at the third entry and yields nullopt.
    if (!value[i].is_number()) return std::nullopt;
    out[i] = value[i].get<double>();
    if (!std::isfinite(out[i])) return std::nullopt;
  }
  return out;
}

// Reads a setting loosely, so a file with an odd value type still loads. A missing key, null,
// array or object counts as false, 0 is false and 2 is true. A string is true whenever it has
// characters, so even "false" reads as true.
bool truthy(const nlohmann::ordered_json& settings, const char* key) {
  // The contains() test must come first, because operator[] on a const JSON object is undefined
  // for a key that is not there.
  if (!settings.is_object() || !settings.contains(key)) return false;
  const auto& value = settings[key];
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get<std::string>().empty();
  return false;
}

}  // namespace

// The environment variable wins, and one set to nothing counts as unset. Next comes the platform's
// application data folder, and a hidden folder in the home directory serves when Qt reports none.
std::filesystem::path autosave_directory() {
  const char* chosen = std::getenv("TOVRIK_AUTOSAVE_DIR");
  if (chosen != nullptr && *chosen != '\0') return chosen;
  const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (!data.isEmpty()) return std::filesystem::path(data.toStdString()) / "autosave";
  return std::filesystem::path(QDir::homePath().toStdString()) / ".tovrik" / "autosave";
}

// Runs inside the autosave job and turns a failure into a returned text, so the job still ends
// normally and _autosave can show the text in its warning label. An empty result means the
// autosave succeeded.
std::optional<std::string> _quiet_autosave(JobContext& context, AutosaveStore& store,
                                           const Project& project,
                                           const std::optional<std::string>& project_path) {
  try {
    autosave_job(context, store, project, project_path);
    return std::nullopt;
  } catch (const JobCancelled&) {
    // Cancelling is not a failure and must reach the job system. This handler has to stand before
    // the general ones, or a cancelled job would come back as an error text.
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
  // The store is held by a shared pointer because each autosave job captures its own copy, which
  // keeps the store alive for as long as the job needs it.
  autosave = std::make_shared<AutosaveStore>(autosave_directory());
  _autosave_timer = new QTimer(this);
  _autosave_timer->setInterval(AUTOSAVE_MS);
  // A tick is only an attempt: _autosave returns at once when nothing has changed since the last
  // success or when an earlier job is still running.
  connect(_autosave_timer, &QTimer::timeout, this, [this] { _autosave(); });
  _autosave_timer->start();
}

// The modified state is a comparison of two edit counts, not a flag. A save that began at count 7
// records 7, so an edit made meanwhile, count 8, still shows as unsaved.
bool MainWindow::is_modified() const { return _edits != _saved_edits; }

void MainWindow::_update_title() {
  // The neutral title needs both conditions: an emptied scene that has a project file keeps that
  // file's name.
  if (!project_path && scene.empty()) {
    setWindowTitle(QString::fromUtf8(EMPTY_TITLE));
    setWindowModified(false);
    return;
  }
  const QString name =
      project_path ? QString::fromStdString(project_path->stem().string()) : QString("Untitled");
  // Qt replaces [*] with an asterisk while the window is marked modified and hides it otherwise,
  // so the placeholder must stay in the title for setWindowModified to show anything.
  setWindowTitle(name + QString::fromUtf8("[*] — Tovrik"));
  setWindowModified(is_modified());
}

// Builds the settings object stored with a project. _apply_view_settings reads the same keys back,
// so a key renamed here must be renamed there too, or old and new files lose that part of the
// view.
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

// Restores what _view_settings wrote, but tolerates missing or malformed parts. The camera is
// placed only when position, focal point, up vector and scale are all usable; otherwise nothing of
// it is applied and the view is fitted to the scene.
void MainWindow::_apply_view_settings(const nlohmann::ordered_json& settings) {
  // The edges action shows the state; the wireframe switch reaches every object and
  // every live panel surface (drawn with the current state, so only a change needs it).
  const bool edges = truthy(settings, "show_edges");
  if (edges_action != nullptr) {
    // Signals are blocked so that setting the check mark does not run the action's own handlers;
    // toggle_wireframe is called below instead, and only on a change.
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
    // A missing scale must not reject the camera, so it starts with a placeholder that is never
    // applied. A scale that is present but not a finite number empties the optional and rejects
    // the whole camera.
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
      // The near and far planes still belong to the old camera position; without a reset, objects
      // could be cut off in the restored view.
      plotter->renderer()->ResetCameraClippingRange();
      placed = true;
    }
  }
  if (!placed) fit_view();
  _render();
}

// Gathers the scene, view, active object and triangle selections for both saving and autosaving.
// Objects with no selected faces get no entry in the map.
Project MainWindow::project_snapshot() {
  SelectionMap selections;
  for (const std::string& id : selection.objects_with_faces()) {
    const IdArray faces = selection.selected_faces(id);
    if (faces.size() > 0) selections[id].assign(faces.data(), faces.data() + faces.size());
  }
  return snapshot(scene, _view_settings(), selected_id(), selections);
}

// Returns true when the caller may go on and replace or close the document. An empty scene without
// a project file never asks, whatever the edit counts say.
bool MainWindow::_confirm_discard(const QString& title) {
  if (!is_modified() || (scene.empty() && !project_path)) return true;
  const QString name = project_path ? file_name_of(*project_path) : QString("this project");
  QMessageBox box(QMessageBox::Question, title, QString("Save the changes to %1 first?").arg(name),
                  QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, this);
  box.setDefaultButton(QMessageBox::Save);
  const int answer = box.exec();
  if (answer == QMessageBox::Discard) return true;
  // The save has to be waited for, since the caller is about to drop the scene. A failed save, or
  // a cancelled file dialog, returns false and so stops the caller.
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

// Writes a snapshot in a background job. With wait false, the result true means only that the job
// was started; with wait true it means that the job ended as DONE.
bool MainWindow::save_project_to(const std::filesystem::path& path, bool wait) {
  std::filesystem::path target = path;
  std::string suffix = target.extension().string();
  std::transform(suffix.begin(), suffix.end(), suffix.begin(), ::tolower);
  // The suffix is compared in lower case and appended, not swapped in: with .tovrik as the suffix,
  // Part.TOVRIK stays as it is and part.stl becomes part.stl.tovrik.
  if (suffix != project::SUFFIX) target += project::SUFFIX;
  const QString name = file_name_of(target);
  Project project = project_snapshot();
  // Both counts are taken together with the snapshot, so the completion can tell which edits the
  // file holds and whether the window still shows the same document.
  const std::uint64_t edits = _edits;
  const std::uint64_t document = _document;
  JobOptions options;
  options.io = true;
  options.on_done = [this, name, edits, document](const JobPtr& job) {
    const QString saved = QString("Saved %1.").arg(name);
    // Another document was put in place during the save. The file is written, but its path and
    // edit count must not be given to the new document.
    if (document != _document) {
      statusBar()->showMessage(saved, 6000);
      return;
    }
    project_path = job->result_as<std::filesystem::path>();
    _saved_edits = edits;
    // The autosave is dropped only if the saved file holds everything. When edits went from 7 to 8
    // during the save, the autosave stays and the title keeps its modified mark.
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
  // Waiting keeps the window responsive by handling events and polling the jobs, with a 5 ms sleep
  // so that the loop does not take a whole processor core.
  while (!job->finished()) {
    QApplication::processEvents();
    jobs.poll();
    if (!job->finished()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The job may finish between the poll in the loop and the test that ends it, so one more poll is
  // needed.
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

// Loads in the background and replaces the scene only when the job is done. The current document
// stays in use until then, and on_loaded runs only after the new scene is in place, not when the
// user declines.
void MainWindow::load_project(const std::filesystem::path& path, std::function<void()> on_loaded) {
  const QString name = file_name_of(path);
  const std::uint64_t edits = _edits;
  const std::uint64_t document = _document;
  JobOptions options;
  options.io = true;
  options.on_done = [this, path, name, edits, document, on_loaded](const JobPtr& job) {
    // The caller's question covered changes made before loading began. This one asks again only if
    // the edits or the document have moved since then and unsaved work exists: a start at count 5
    // that is still at 5 opens without a question.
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

// The one route by which new, open and recover swap the document. The modified argument says
// whether the new content counts as unsaved, as recovered work does.
void MainWindow::_replace_scene(const Project& project,
                                const std::optional<std::filesystem::path>& path, bool modified) {
  // Everything that can fail is built before the document is touched.
  const std::vector<ObjectPtr> objects = build_objects(project);
  // Kept in step with objects by index, and checked against each mesh's cell count because the
  // stored triangle ids come from a file.
  std::vector<std::vector<std::int64_t>> selections;
  for (std::size_t i = 0; i < objects.size(); ++i)
    selections.push_back(valid_selection(project.objects[i].selection, objects[i]->mesh()->GetNumberOfCells()));
  _close_tools();
  // Save, load and autosave jobs still running compare this number with the one they captured, and
  // so learn that their document is gone.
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
  // The stored index may be absent or out of range: with three objects, 2 is used and 3 is
  // ignored.
  if (project.active && *project.active < objects.size())
    _activate_object(objects[*project.active]->id());
  _apply_view_settings(project.settings);
  project_path = path;
  // This must follow the inserts and selections above, which can move the edit count. If modified,
  // both marks are set one off: at count 12 they become 11, so the title shows unsaved work and
  // _autosave does not skip it.
  _saved_edits = _autosaved_edits = modified ? _edits - 1 : _edits;
  _update_title();
}

void MainWindow::_activate_object(const std::string& object_id) {
  // A stale list may not yet hold items for objects just inserted, so it is rebuilt before the
  // lookup. An unknown id changes nothing.
  if (_list_stale) _rebuild_list();
  auto it = _list_items.find(object_id);
  if (it != _list_items.end()) scene_list->setCurrentItem(it->second);
}

void MainWindow::_hide_autosave_warning() {
  autosave_label->hide();
  autosave_label->setToolTip(QString());
}

// Starts at most one autosave job at a time, and only if the edit count differs from that of the
// last successful one.
void MainWindow::_autosave() {
  if (_edits == _autosaved_edits || _autosave_job) return;
  // An empty scene has nothing to recover, so the stored autosave is removed instead of being
  // replaced by an empty one.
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
    // Cleared before any return; if the pointer stayed set, the test at the top of _autosave would
    // block every later autosave.
    _autosave_job = nullptr;
    // The job wrote the former document after _replace_scene had already discarded its autosave,
    // so the store is emptied again.
    if (document != _document) {
      autosave->discard();
      return;
    }
    const auto& failure = job->result_as<std::optional<std::string>>();
    // _autosaved_edits is left alone on failure, which makes the next timer tick try again.
    if (failure) {
      const QString text = QString::fromStdString(*failure);
      statusBar()->showMessage("Autosave failed: " + text, 8000);
      autosave_label->setToolTip(
          "The last autosave failed: " + text +
          "\nTovrik tries again every minute; until one succeeds, a crash may lose recent work. "
          "Saving the project keeps it safe.");
      autosave_label->show();
    } else {
      // Records the count at the snapshot, not the current one: if edits went from 20 to 21 during
      // the job, the next tick saves again.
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

// An unreadable autosave folder is only logged, so it does not stop the program from starting work
// without recovery.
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

// Loads the entry before touching the scene, so a ProjectError leaves the current document as it
// was.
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
    // Adopting has to follow _replace_scene, which discards the store's current autosave. A
    // failure here only adds a note, since the recovered objects are already in the scene.
    autosave->adopt(entry);
  } catch (const std::exception& error) {
    note = QString(" The autosave folder cannot be changed: %1").arg(error.what());
  }
  // Writes the recovered work again at once instead of waiting for the timer; the scene was marked
  // modified, so the edit counts differ and the attempt is not skipped.
  _autosave();
  statusBar()->showMessage(QString("Recovered %1 object(s) autosaved %2. Save the project to keep them.")
                                   .arg(project.objects.size())
                                   .arg(QString::fromStdString(entry.saved_at)) +
                               note,
                           10000);
}

// The user's answer comes first, because nothing may be shut down if closing is refused. After
// that the order matters: timers stop before the jobs do, and the jobs end before the store and
// view they may use are closed.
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
  // An autosave still being written gets up to 30 seconds to finish before the store is closed.
  if (_autosave_job && !_autosave_job->finished()) _autosave_job->wait(std::chrono::seconds(30));
  autosave->close();
  plotter->close_view();
  event->accept();
}

void MainWindow::_connect_projects_actions() {
  // The lambdas drop the checked flag that triggered carries; connected directly, save_project
  // would receive it as its wait argument.
  connect(new_project_action, &QAction::triggered, this, [this] { new_project(); });
  connect(open_project_action, &QAction::triggered, this, [this] { open_project(); });
  connect(save_project_action, &QAction::triggered, this, [this] { save_project(); });
  connect(save_project_as_action, &QAction::triggered, this, [this] { save_project_as(); });
}

// ==== end of projects ====

}  // namespace tovrik
