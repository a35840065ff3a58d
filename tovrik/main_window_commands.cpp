// The window's object commands: edits of the active object and its triangles, undo.
#include "tovrik/main_window.h"

#include <numeric>
#include <span>

#include <QAction>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QStatusBar>
#include <vtkPolyData.h>

#include "tovrik/dialogs.h"
#include "tovrik/numbers.h"
#include "tovrik/placement.h"
#include "tovrik/primitives.h"
#include "tovrik/text3d.h"

namespace tovrik {

// ==== Object commands ====

namespace {

// "'{name}' is locked. Unlock it first."
QString locked_text(const ObjectLockedError& error) {
  return QString::fromStdString(std::string(error.what()) + ". Unlock it first.");
}

QString text_of(const std::exception& error) { return QString::fromStdString(error.what()); }

// The text passed in has to end with its own full stop, since the hint is added as a further
// sentence: "Deleted 12 triangles. Undo with ⌘Z."
QString undo_hint(const std::string& text) { return QString::fromStdString(text + " Undo with ⌘Z."); }

}  // namespace

// Needs the actions from _make_actions and must run once, since a second run would make each click
// act twice.
void MainWindow::_connect_command_actions() {
  // triggered, not toggled: _update_selection sets this check mark from code to show the object's
  // state, and with toggled that could push a lock command onto the history.
  connect(lock_action, &QAction::triggered, this, [this](bool locked) { toggle_lock(locked); });
  connect(move_up_action, &QAction::triggered, this, [this] { move_selected(-1); });
  connect(move_down_action, &QAction::triggered, this, [this] { move_selected(1); });
  connect(remove_action, &QAction::triggered, this, [this] { remove_selected(); });
  connect(split_action, &QAction::triggered, this, [this] { split_selected(); });
  connect(rename_action, &QAction::triggered, this, [this] { rename_selected(); });
  connect(drop_action, &QAction::triggered, this, [this] { drop_selected(); });
  // toggled, not triggered: the mode is also left from code, by clear_selection and by
  // _update_selection when the scene is empty, and _lay_flat_toggled has to run then too.
  connect(lay_flat_action, &QAction::toggled, this, [this](bool on) { _lay_flat_toggled(on); });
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

void MainWindow::toggle_lock(bool locked) {
  if (const auto id = selected_id()) undo_stack.push(std::make_shared<SetLockedCommand>(*id, locked));
}

void MainWindow::move_selected(int offset) {
  const auto id = selected_id();
  if (!id) return;
  // The index is made signed before the offset is added, so 0 and -1 give -1 and not a huge
  // number. The range is not checked here: _update_selection keeps Up disabled at the first place
  // and Down at the last.
  const auto index = static_cast<std::int64_t>(scene.index_of(*id)) + offset;
  undo_stack.push(std::make_shared<MoveObjectCommand>(*id, index));
}

// Handles refusals itself and returns nothing, so a caller has to look at the scene to learn
// whether the object went, as delete_selection does.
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
    // The guard must be a named local to last through the commit. It ends with the try block, also
    // when commit_split throws, so it is gone before a dialog opens.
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
  // Trimming comes first, so " Gear " becomes "Gear", and an entry of spaces counts as empty and
  // is dropped below.
  const std::string name = answer.trimmed().toStdString();
  // The object may have gone while the dialog was open.
  if (!accepted || name.empty() || name == old_name || !scene.contains(*id)) return;
  auto command = std::make_shared<RenameCommand>(*id, name);
  // Set before the push, because the undo entry takes its text from the label: "Undo Rename Gear"
  // for an object that was called Gear.
  command->label = "Rename " + old_name;
  undo_stack.push(command);
}

void MainWindow::drop_selected() {
  const auto id = selected_id();
  if (!id) return;
  const ObjectPtr object = scene.get(*id);
  _place(*id, dropped(object->mesh(), object->transform()), "Drop", "on the bed");
}

// Shared end of Drop to bed and Lay flat. label names the history step and titles the error
// dialog. phrase has to fit both messages: "Gear on the bed. Undo with ⌘Z." after a move, and
// "Gear is already on the bed." when commit_place reports none.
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
  // Needed on entering and on leaving, because Clear selection, and with it Escape, is enabled by
  // this mode even without selected triangles.
  _update_selection();
  if (on)
    statusBar()->showMessage(
        QStringLiteral("Click the face that should rest on the bed (L or Esc to cancel)."));
}

void MainWindow::_run_history(bool undo) {
  // A sculpt stroke in progress edits the mesh the history would change under it.
  for (const ToolPanel* panel : tool_panels)
    if (panel->has_stroke()) {
      statusBar()->showMessage(QStringLiteral("Finish the sculpt stroke before undoing"), 4000);
      return;
    }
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

// Calls the given Selection method for the selected object, so grow, shrink and invert share one
// test for no selection.
void MainWindow::_with_selected(void (Selection::*operation)(const std::string&)) {
  if (const auto id = selected_id()) (selection.*operation)(*id);
}

void MainWindow::delete_selection() {
  const auto id = selected_id();
  if (!id) return;
  // Selected triangles take precedence: with 5 of them selected only those are to go, and the
  // object stays. Removing the whole object is tried only when the count is 0.
  if (selection.count(*id) > 0) {
    delete_selected_faces();
    return;
  }
  const std::string name = scene.get(*id)->name();
  remove_selected();
  // remove_selected may have refused, for example for a locked object, and has then shown its own
  // dialog. The message appears only if the object is gone.
  if (!scene.contains(*id))
    statusBar()->showMessage(undo_hint("Removed " + name + ": no triangles were selected."), 8000);
}

void MainWindow::delete_selected_faces() { _edit_selected_faces(false); }

void MainWindow::extract_selected_faces() { _edit_selected_faces(true); }

void MainWindow::_edit_selected_faces(bool extract) {
  const auto id = selected_id();
  if (!id) return;
  const IdArray faces = selection.selected_faces(*id);
  // indices is built on the buffer of faces, so faces has to stay a named local until the commit
  // has returned. An empty selection is not filtered out here; the enabling rules keep both
  // actions disabled at 0.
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

// The unit is read once and used for the bounds, the dialog and the commit, so that size and
// position are in the same measure. Nothing reaches the scene before the dialog is accepted.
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
    // The formula takes the shape to stand on Z = 0 and to be centred in X and Y. For an object
    // from Z = 0 to 20 and a shape 8 high, the base goes to 10 - 4 = 6, so the shape spans 6 to 14
    // around the centre at 10.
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
  // All zeros serve the case without an object: the position formula below then gives the origin
  // with no extra branch.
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
  // Centred over the object in X and Y, at a height below its top by 0.3 of the depth. For a top
  // at 20 and a depth of 2, that is 20 - 0.6 = 19.4.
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
  // Selected only after the matrix has been found, so a click on a triangle that cannot be used
  // leaves the selection as it was.
  _select(object_id);
  _place(object_id, matrix, "Lay flat", "laid flat on that face");
}

// Each call undoes one thing. With the Lay flat mode on and triangles selected, the first Escape
// leaves the mode and keeps the triangles, and the second clears them.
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
    // No selected triangles means the whole mesh, so the call without a list is used then.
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
  // Triangles are numbered from 0, so a mesh of 4 gives 0, 1, 2, 3, and REPLACE puts them in place
  // of what was selected before.
  std::vector<std::int64_t> every(static_cast<std::size_t>(scene.get(*id)->mesh()->GetNumberOfPolys()));
  std::iota(every.begin(), every.end(), std::int64_t{0});
  selection.select_faces(*id, every, SelectMode::REPLACE);
}

void MainWindow::invert_selection() { _with_selected(&Selection::invert); }

// ==== end of commands ====

}  // namespace tovrik
