// Opening, importing, exporting and screenshots.
#include "tovrik/main_window.h"

#include <algorithm>
#include <limits>

#include <QAction>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QMimeData>
#include <QSettings>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>
#include <vtkPoints.h>
#include <vtkPolyData.h>

#include "tovrik/attributes.h"
#include "tovrik/dialogs.h"
#include "tovrik/geometry.h"
#include "tovrik/threemf.h"
#include "tovrik/view.h"

namespace tovrik {

// ==== Opening, importing, exporting and screenshots ====

namespace {

// Only the last extension counts, and the dot stays: "Lid.v2.STL" gives ".stl", and a name without
// an extension gives an empty string.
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
  // The box starts inside out, low at plus infinity and high at minus infinity, so the first point
  // sets both corners without a special case.
  Eigen::Vector3d low = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
  Eigen::Vector3d high = -low;
  for (const auto& [mesh, matrix] : meshes) {
    vtkPoints* points = mesh->GetPoints();
    const vtkIdType n = points != nullptr ? points->GetNumberOfPoints() : 0;
    for (vtkIdType i = 0; i < n; ++i) {
      double p[3];
      points->GetPoint(i, p);
      // The corners are taken from the transformed points and not from a transformed box, so the
      // size stays tight for rotated meshes.
      const Eigen::Vector4d placed = matrix * Eigen::Vector4d(p[0], p[1], p[2], 1.0);
      low = low.cwiseMin(placed.head<3>());
      high = high.cwiseMax(placed.head<3>());
    }
  }
  // Without any points low is still above high, and zeros are returned instead of infinite sizes.
  if (!(low.array() <= high.array()).all()) return {0, 0, 0};
  return {high.x() - low.x(), high.y() - low.y(), high.z() - low.z()};
}

// Gives the units last accepted in import_file, or millimetres when nothing is stored or the
// stored text cannot be parsed.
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
  // The name is returned as typed and may lack a suffix. The chosen filter is returned with it so
  // that the caller can complete the name.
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
  // Cancelling the dialog gives an empty name, which ends the action here.
  if (!file.isEmpty()) import_file(file.toStdString());
}

// Sorts the paths into projects, meshes and the rest. The rest are reported in one message and do
// not stop the others; at most one project is loaded, and the meshes are imported after it.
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
  // Refusing to discard the current work drops the whole request, including any meshes that came
  // with the project.
  if (!_confirm_discard("Open project")) return;
  // The meshes are handed over as a follow-up step, so that they are added to the loaded project
  // and not to the scene it replaces.
  load_project(projects.front(), [this, meshes] { _import_all(meshes); });
}

void MainWindow::_import_all(const std::vector<std::string>& paths) {
  // Each file asks for its own units and makes its own undo step. Cancelling or failing on one
  // does not stop the files after it.
  for (const std::string& path : paths) import_file(path);
}

// Both drag handlers use this filter, so what is offered on entry and what is opened on the drop
// follow the same rules.
std::vector<std::string> MainWindow::_dropped_paths(const QMimeData* data) const {
  std::vector<std::string> paths;
  if (data == nullptr || !data->hasUrls()) return paths;
  for (const QUrl& url : data->urls()) {
    if (!url.isLocalFile()) continue;
    const std::string path = url.toLocalFile().toStdString();
    const std::string suffix = lower_suffix(path);
    // The suffix alone is not enough: a folder named "parts.stl" would pass that test, so folders
    // are excluded.
    if ((suffix == project::SUFFIX || is_mesh_suffix(suffix)) && !QFileInfo(url.toLocalFile()).isDir())
      paths.push_back(path);
  }
  return paths;
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  // One usable file is enough to accept the drag; the others are left out when the drop is
  // handled.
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
  // 3MF files carry their own units and placements, so they take a separate path that does not ask
  // for units.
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
  // The size is measured with the identity matrix because the new object has no placement yet. The
  // dialog thus gets the raw coordinate extent, which helps the user judge the unit.
  const std::array<double, 3> extent = placed_extent({{result.mesh.Get(), Matrix4::Identity()}});
  UnitsDialog dialog(this, "Import units",
                     QString("%1 does not store units. What unit are its coordinates in?").arg(name),
                     extent, import_default_units(), std::nullopt, result.warnings);
  // Nothing has been added to the scene up to this point, so cancelling leaves no trace.
  if (dialog.exec() != QDialog::Accepted) return;
  const Units units = dialog.units();
  // The accepted unit becomes the suggestion for the next import. It is stored before the object
  // is added, so it is kept even if that fails.
  QSettings().setValue("import/units", QString::fromStdString(units_text(units)));
  auto command = std::make_shared<AddObjectCommand>(name.toStdString(), result.mesh, units, file);
  command->label = "Import " + name.toStdString();
  try {
    undo_stack.push(command);
  } catch (const std::exception& error) {
    QMessageBox::critical(this, "Import failed", QString::fromStdString(error.what()));
    return;
  }
  // The id is read from the command's object after the push has gone through, and the command is
  // held by a shared pointer so it is still there to ask.
  _activate_and_fit(command->object->id());
}

// Adds all items of the file as a single undo step and returns their ids in file order. An empty
// result means that reading or adding failed, or that the file held no items.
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
    // The guard lives until the end of the try block, so activating the object and fitting the
    // view happen after it has been released.
    auto batch = _one_redraw();
    undo_stack.transaction("Import " + name.toStdString(), [&](Transaction& transaction) {
      for (const ThreeMFItem& item : data.items) {
        auto add = transaction.push(std::make_shared<AddObjectCommand>(item.name, item.mesh, item.units, file));
        // The transform command needs the id of the object just added, so each add must come
        // before its transform within the transaction.
        transaction.push(std::make_shared<SetTransformCommand>(add->object->id(), item.transform));
        ids.push_back(add->object->id());
      }
    });
  } catch (const std::exception& error) {
    QMessageBox::critical(this, "Import failed", QString::fromStdString(error.what()));
    // The list may already hold ids from items handled before the failure, so an empty one is
    // returned in its place.
    return {};
  }
  if (ids.empty()) return ids;
  // Only the first object becomes active. Non-empty ids also guarantee that data.items has a first
  // entry for the message below, which names that item's units.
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

// Collects the mesh replacements that would drop attributes and asks once for all of them. It is
// meant to be called before the command runs, since it compares the mesh now in the scene with the
// new one.
bool MainWindow::_confirm_data_loss(const Command& command) {
  std::vector<const Command*> steps;
  if (const auto* composite = dynamic_cast<const CompositeCommand*>(&command)) {
    // A composite is opened one level deep; a composite inside it is treated as a single step and
    // not searched.
    for (const CommandPtr& step : composite->commands) steps.push_back(step.get());
  } else {
    steps.push_back(&command);
  }
  QStringList phrases;
  for (const Command* step : steps) {
    const auto* replace = dynamic_cast<const ReplaceMeshCommand*>(step);
    // Other kinds of command are passed over, as is a replacement whose object is not in the
    // scene, because there is no present mesh to compare with.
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
  // Cancel is the default, so pressing Enter without reading does not confirm the loss.
  box.setDefaultButton(QMessageBox::Cancel);
  return box.exec() == QMessageBox::Yes;
}

// Joins the losses of all objects into one set, so that an export of many objects asks a single
// question and names each kind once. With no losses it returns true without asking.
bool MainWindow::_confirm_export_losses(const std::vector<ObjectPtr>& objects, const std::string& suffix) {
  Kinds lost;
  for (const ObjectPtr& object : objects) {
    const Kinds more = export_losses(object->mesh(), suffix);
    lost.insert(more.begin(), more.end());
  }
  if (lost.empty()) return true;
  // Turns the suffix into a format name for the message by dropping the dot: ".stl" becomes "STL".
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

// Returns a path that ends in one of the given suffixes, or nothing if the user cancels. The list
// of types must not be empty, since its first entry is the fallback.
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
  // Filters and types share their order, so the index of the chosen filter finds its suffix. With
  // the OBJ filter at index 1, "part" becomes "part.obj".
  for (int i = 0; i < filters.size(); ++i)
    if (filters[i] == chosen->second) suffix = types[static_cast<std::size_t>(i)].second;
  const QString completed = name + suffix;
  // The dialog asked about the name as typed, not about the completed one. If "part" was typed and
  // "part.stl" exists, the question has to be asked here.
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
  // The format follows the suffix of the returned path and not the filter, because the user may
  // have typed a different suffix.
  const std::string suffix = lower_suffix(*path);
  if (suffix == ".3mf") {
    _export_3mf({object}, *path);
    return;
  }
  // The loss question comes before the units dialog, so the user does not choose units for an
  // export that is then called off.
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
  // Visibility here is the object's own flag, so an object that a tool has hidden for the moment
  // is still exported.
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

// Serves both the single export and the export of all visible objects. An empty list ends it
// quietly, which also protects the front() call below.
void MainWindow::_export_3mf(const std::vector<ObjectPtr>& objects, const std::string& file) {
  if (objects.empty() || !_confirm_export_losses(objects, ".3mf")) return;
  const Units first = objects.front()->units();
  std::vector<std::pair<vtkPolyData*, Matrix4>> placed;
  // Objects may use different units, so their placements are expressed in the first object's units
  // before the boxes are joined. These matrices serve only the size passed to the dialog.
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
  // An object name may contain characters that file names do not allow on some platforms. Each is
  // replaced by a dash, so "lid:a/b" becomes "lid-a-b" and the slash cannot be taken for a folder.
  for (const QChar c : QString("\\/:*?\"<>|")) base.replace(c, QChar('-'));
  const auto chosen = run_save_dialog(this, "Save screenshot", folder + "/" + base + ".png",
                                      {PNG_FILTER, JPEG_FILTER});
  if (!chosen) return;
  // The suffix, lower-cased, chooses the format; without one the chosen filter does.
  QString path = chosen->first;
  const QString lower = path.toLower();
  if (lower.endsWith(".png"))
    path = path.left(path.size() - 4) + ".png";
  else if (lower.endsWith(".jpg"))
    path = path.left(path.size() - 4) + ".jpg";
  else if (lower.endsWith(".jpeg"))
    path = path.left(path.size() - 5) + ".jpeg";
  else
    path += chosen->second == JPEG_FILTER ? ".jpg" : ".png";
  try {
    plotter->save_screenshot(path, 2);
  } catch (const std::exception& error) {
    QMessageBox::critical(this, "Save screenshot",
                          "The image could not be saved: " + QString::fromStdString(error.what()));
    return;
  }
  statusBar()->showMessage("Saved " + path, 8000);
}

void MainWindow::_connect_files_actions() {
  // The lambdas drop the checked state that triggered sends, which these methods do not take.
  connect(open_action, &QAction::triggered, this, [this] { open_mesh(); });
  connect(export_action, &QAction::triggered, this, [this] { export_mesh(); });
  connect(export_3mf_action, &QAction::triggered, this, [this] { export_visible_3mf(); });
  connect(screenshot_action, &QAction::triggered, this, [this] { save_screenshot(); });
}

// ==== end of files ====

}  // namespace tovrik
