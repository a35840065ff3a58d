/*
 * Drives a real main window through its commands and checks what they leave behind: the scene, the
 * undo label, the status line and the box that opened. The fixture builds a fresh window over
 * emptied settings for each test. Objects enter through add(), which goes to the scene directly
 * and then empties the history, so the steps counted afterwards belong to the command under test.
 * A command that opens a modal widget blocks until it closes, so it runs inside modal(), which
 * answers the widget from a timer.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QSettings>
#include <QStatusBar>
#include <QTimer>

#include "support/fixtures.h"
#include "support/qt_app.h"
#include "tovrik/core/commands.h"
#include "tovrik/dialogs.h"
#include "tovrik/display.h"
#include "tovrik/main_window.h"
#include "tovrik/spin.h"
#include "tovrik/measure_tool.h"

using namespace tovrik;
using tovrik::testing::closed_cube;
using tovrik::testing::two_parts;

TOVRIK_QT_TEST_APPLICATION();

namespace {

// Row 2, column 3 of the matrix is the Z translation, so raised(5) puts the bottom of a cube that
// starts at zero at height 5.
Matrix4 raised(double z) {
  Matrix4 m = Matrix4::Identity();
  m(2, 3) = z;
  return m;
}

// What a modal box or dialog showed.
struct Shown {
  QString title;
  QString text;
};

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = tovrik::testing::make_temp_dir("object-commands");
    // The default-constructed QSettings() below finds its store through these two names, so they
    // have to be set before it is used.
    QCoreApplication::setOrganizationName("Tovrik");
    QCoreApplication::setApplicationName("Tovrik");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(folder.string()));
    // Emptied before the window is constructed, so that settings stored by an earlier test cannot
    // change how this one starts.
    QSettings().clear();
    window = std::make_unique<MainWindow>();
  }
  void TearDown() override {
    // The window goes before the folder, so that nothing it does while being destroyed meets a
    // directory that is already gone.
    window.reset();
    std::filesystem::remove_all(folder);
  }

  // Selects through the list widget, as a user would, by comparing the id kept under Qt::UserRole
  // in each row. An id that is not listed leaves the current row as it was.
  void select(const std::string& id) {
    for (int row = 0; row < window->scene_list->count(); ++row)
      if (window->scene_list->item(row)->data(Qt::UserRole).toString().toStdString() == id)
        window->scene_list->setCurrentRow(row);
  }

  // An object in the scene, made active, with an empty history.
  std::string add(const std::string& name, const Mesh& mesh, const Matrix4& matrix = Matrix4::Identity()) {
    const std::string id = window->scene.add(name, mesh)->id();
    window->scene.set_transform(id, matrix);
    select(id);
    // Cleared last, after placing and selecting, so that a test's undo count starts at zero
    // whatever the setup did.
    window->undo_stack.clear();
    return id;
  }

  std::string message() const { return window->statusBar()->currentMessage().toStdString(); }
  // An empty string stands for an empty undo stack, which lets the tables below write "" for a
  // command that records nothing.
  std::string undo_label() const { return window->undo_stack.undo_label().value_or(""); }

  // Runs the command and answers the first modal widget it opens: with `answer`
  // when given (which may fill a dialog first), else by accepting it. Returns the
  // widget's title and, for a message box, its text; empty when nothing opened.
  Shown modal(const std::function<void()>& command, const std::function<void(QWidget*)>& answer = {}) {
    Shown shown;
    // The command blocks in the modal widget's own event loop, and a timer still fires inside that
    // loop. It polls because the widget appears at an unknown moment; if none appears, the timer
    // dies with this call and the result stays empty.
    QTimer timer;
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] {
      QWidget* widget = QApplication::activeModalWidget();
      if (widget == nullptr) return;
      // Stopped before answering, since the answer may itself keep events running, and a further
      // tick would then answer the widget twice.
      timer.stop();
      // Title and text are copied out before the answer closes the widget.
      shown.title = widget->windowTitle();
      if (auto* box = qobject_cast<QMessageBox*>(widget)) shown.text = box->text();
      // A given answer takes over completely and has to close the widget itself; otherwise the
      // command below would never return.
      if (answer)
        answer(widget);
      else if (auto* dialog = qobject_cast<QDialog*>(widget))
        dialog->accept();
    });
    timer.start();
    command();
    return shown;
  }

  std::filesystem::path folder;
  std::unique_ptr<MainWindow> window;
};

// Bounds are ordered as min and max pairs for X, Y and Z, so index 4 is the lowest Z after
// placement.
double placed_zmin(const SceneObject& object) { return surface_bounds(object)[4]; }

struct CommandCase {
  const char* what;
  std::vector<std::int64_t> selected;  // triangles of the cube selected first
  std::function<void(MainWindow&)> run;
  const char* label;  // "" when nothing is recorded
  const char* status;  // null where the status line of the selection shows instead
  // Receives the id the object had before the command ran; after a removal that id is no longer in
  // the scene.
  std::function<void(MainWindow&, const std::string&)> check;
};

}  // namespace

TEST_F(CommandTest, EachCommandRecordsOneStepAndSaysWhatItDid) {
  const std::vector<CommandCase> cases = {
      {"drop", {}, [](MainWindow& w) { w.drop_action->trigger(); }, "Drop part.stl",
       "part.stl on the bed. Undo with ⌘Z.",
       [](MainWindow& w, const std::string& id) { EXPECT_NEAR(placed_zmin(*w.scene.get(id)), 0, 1e-12); }},
      {"split one part", {}, [](MainWindow& w) { w.split_action->trigger(); }, "",
       "The mesh is a single connected part; nothing to split.",
       [](MainWindow& w, const std::string&) { EXPECT_EQ(w.scene.size(), 1u); }},
      {"lock", {}, [](MainWindow& w) { w.lock_action->trigger(); }, "Lock", nullptr,
       [](MainWindow& w, const std::string& id) {
         // Both sides are checked: the object's own flag and the check mark on the action that
         // shows it.
         EXPECT_TRUE(w.scene.get(id)->locked());
         EXPECT_TRUE(w.lock_action->isChecked());
       }},
      {"delete triangles", {0, 1}, [](MainWindow& w) { w.delete_faces_action->trigger(); },
       "Delete 2 triangles", "Deleted 2 triangles. Undo with ⌘Z.",
       [](MainWindow& w, const std::string& id) { EXPECT_EQ(w.scene.get(id)->mesh()->GetNumberOfPolys(), 10); }},
      {"delete selection with triangles", {3}, [](MainWindow& w) { w.delete_action->trigger(); },
       "Delete 1 triangles", "Deleted 1 triangles. Undo with ⌘Z.",
       [](MainWindow& w, const std::string& id) { EXPECT_EQ(w.scene.get(id)->mesh()->GetNumberOfPolys(), 11); }},
      {"delete selection without triangles", {}, [](MainWindow& w) { w.delete_action->trigger(); },
       "Remove part.stl", "Removed part.stl: no triangles were selected. Undo with ⌘Z.",
       [](MainWindow& w, const std::string& id) { EXPECT_FALSE(w.scene.contains(id)); }},
      {"extract", {0, 1, 2}, [](MainWindow& w) { w.extract_action->trigger(); }, "Extract 3 triangles",
       "Extracted 3 triangles. Undo with ⌘Z.",
       [](MainWindow& w, const std::string& id) {
         // The three triangles move rather than being copied: 12 become 9 in the original and 3 in
         // the new object. The extract takes the same transform, so it stays where it was, and the
         // original remains the active object.
         ASSERT_EQ(w.scene.size(), 2u);
         const ObjectPtr extract = w.scene.objects()[1];
         EXPECT_EQ(extract->name(), "part extract");
         EXPECT_EQ(extract->mesh()->GetNumberOfPolys(), 3);
         EXPECT_EQ(extract->transform(), w.scene.get(id)->transform());
         EXPECT_EQ(w.scene.get(id)->mesh()->GetNumberOfPolys(), 9);
         EXPECT_EQ(w.selected_id(), id);
       }},
      {"flip one", {5}, [](MainWindow& w) { w.flip_action->trigger(); }, "Flip 1 triangle",
       "Flipped 1 triangles. Undo with ⌘Z.",
       [](MainWindow& w, const std::string& id) {
         // One reversed triangle disagrees with its neighbours about the direction of their shared
         // edges, so the cube no longer counts as consistent.
         EXPECT_FALSE(tovrik::testing::closed_and_consistent(w.scene.get(id)->mesh()));
       }},
      {"flip all", {}, [](MainWindow& w) { w.flip_action->trigger(); }, "Flip 12 triangles",
       "Flipped 12 triangles. Undo with ⌘Z.",
       [](MainWindow& w, const std::string& id) {
         // With all twelve reversed the faces agree with each other again but point inward, which
         // shows only in the sign of the volume.
         EXPECT_LT(tovrik::testing::signed_volume(w.scene.get(id)->mesh()), 0);
       }},
      {"duplicate", {}, [](MainWindow& w) { w.duplicate_action->trigger(); }, "Duplicate part.stl",
       "Copy added beside the original. Undo with ⌘Z.",
       [](MainWindow& w, const std::string&) {
         ASSERT_EQ(w.scene.size(), 2u);
         const ObjectPtr copy = w.scene.objects()[1];
         EXPECT_EQ(copy->name(), "part copy");
         EXPECT_EQ(w.selected_id(), copy->id());
         // The cube is 10 wide and starts at X = 0, so a copy at 11 leaves a gap of 1. Unlike an
         // extract, the copy becomes the active object.
         EXPECT_NEAR(copy->transform()(0, 3), 11.0, 1e-12);
       }},
      {"lay flat", {}, [](MainWindow& w) { w.lay_flat(w.scene.objects()[0]->id(), 0); },
       "Lay flat part.stl", "part.stl laid flat on that face. Undo with ⌘Z.",
       [](MainWindow& w, const std::string& id) { EXPECT_NEAR(placed_zmin(*w.scene.get(id)), 0, 1e-9); }},
      {"remove", {}, [](MainWindow& w) { w.remove_action->trigger(); }, "Remove part.stl", nullptr,
       [](MainWindow& w, const std::string& id) { EXPECT_FALSE(w.scene.contains(id)); }},
  };
  for (const CommandCase& row : cases) {
    SCOPED_TRACE(row.what);
    // One window serves all rows, so each row starts from an emptied scene with a new cube, raised
    // by 5 to give drop and lay flat something to do.
    window->scene.clear();
    const std::string id = add("part.stl", closed_cube(10.0), raised(5));
    if (!row.selected.empty()) window->selection.select_faces(id, row.selected);
    // Without this, a message left by the previous row could satisfy the check for a command that
    // says nothing.
    window->statusBar()->clearMessage();
    row.run(*window);
    EXPECT_EQ(undo_label(), row.label);
    // The count is checked next to the label, because a command that recorded two steps could
    // still show the right label on top.
    EXPECT_EQ(window->undo_stack.undo_count(), std::string(row.label).empty() ? 0u : 1u);
    if (row.status != nullptr) EXPECT_EQ(message(), row.status);
    row.check(*window, id);
    window->undo_stack.clear();
  }
}

TEST_F(CommandTest, SplitMakesOneObjectPerPartInOneStep) {
  add("pair", two_parts());
  window->split_selected();
  EXPECT_EQ(undo_label(), "Split pair into 2 parts");
  EXPECT_EQ(message(), "Split into 2 objects. Undo with ⌘Z.");
  ASSERT_EQ(window->scene.size(), 2u);
  EXPECT_EQ(window->scene.objects()[0]->name(), "pair part 1");
  EXPECT_EQ(window->scene.objects()[1]->name(), "pair part 2");
  EXPECT_EQ(window->scene_list->count(), 2);
  // A single undo has to put the original back and take both parts away, in the list widget as
  // well as in the scene.
  window->undo_action->trigger();
  EXPECT_EQ(window->scene.size(), 1u);
  EXPECT_EQ(window->scene_list->count(), 1);
}

TEST_F(CommandTest, DroppingAnObjectAlreadyOnTheBedRecordsNothing) {
  // Placed with the identity matrix, the cube already has its lowest point at zero, so the drop
  // has no distance to cover.
  add("part", closed_cube(10.0));
  window->drop_selected();
  EXPECT_EQ(message(), "part is already on the bed.");
  EXPECT_FALSE(window->undo_stack.can_undo());
}

TEST_F(CommandTest, LockedObjectsAreRefusedInBoxesNamedAfterTheCommand) {
  // Two parts, so that splitting would have something to do: a single part is turned down with a
  // status message even when unlocked. The lock is set on the scene directly and leaves no undo
  // step.
  const std::string id = add("part", two_parts(), raised(5));
  window->scene.set_locked(id, true);
  const struct {
    const char* title;
    std::function<void()> run;
  } cases[] = {
      {"Remove", [&] { window->remove_selected(); }},
      {"Split into parts", [&] { window->split_selected(); }},
      {"Drop", [&] { window->drop_selected(); }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.title);
    window->statusBar()->clearMessage();
    const Shown shown = modal(row.run);
    EXPECT_EQ(shown.title.toStdString(), row.title);
    EXPECT_EQ(shown.text.toStdString(), "'part' is locked. Unlock it first.");
    EXPECT_FALSE(window->undo_stack.can_undo());
    // No message of its own: the line keeps its standing text.
    EXPECT_EQ(message(), window->standing_status().toStdString());
  }
  // These edits word the refusal more briefly, without the advice to unlock, and the two triangle
  // commands share a title instead of using their own names.
  for (const auto& [title, run] : std::initializer_list<std::pair<const char*, std::function<void()>>>{
           {"Flip normals", [&] { window->flip_selected(); }},
           {"Selected triangles", [&] {
              // A triangle is selected first so that the lock is the reason for the refusal, not
              // an empty selection.
              window->selection.select_faces(id, std::vector<std::int64_t>{0});
              window->delete_selected_faces();
            }}}) {
    const Shown shown = modal(run);
    EXPECT_EQ(shown.title.toStdString(), title);
    EXPECT_EQ(shown.text.toStdString(), "'part' is locked");
  }
  // Without selected triangles Delete is a removal, refused in the Remove box.
  window->selection.clear_faces();
  window->statusBar()->clearMessage();
  const Shown removal = modal([&] { window->delete_selection(); });
  EXPECT_EQ(removal.title.toStdString(), "Remove");
  EXPECT_EQ(message(), window->standing_status().toStdString());
  EXPECT_FALSE(window->undo_stack.can_undo());
  EXPECT_TRUE(window->scene.contains(id));
  EXPECT_NEAR(placed_zmin(*window->scene.get(id)), 5, 1e-12);
  // After all the refused commands the two cubes still have their 2 × 12 triangles and the object
  // still sits at height 5.
  EXPECT_EQ(window->scene.get(id)->mesh()->GetNumberOfPolys(), 24);
}

TEST_F(CommandTest, TriangleEditsThatCannotBeMadeAreRefusedWithTheirReason) {
  const std::string id = add("part", closed_cube(10.0));
  // Extracting all twelve triangles would leave an object with nothing in it, so the command
  // refuses and points to removing the object.
  window->select_all_triangles();
  const Shown all = modal([&] { window->extract_selected_faces(); });
  EXPECT_EQ(all.title.toStdString(), "Selected triangles");
  EXPECT_EQ(all.text.toStdString(), "Every triangle is selected; remove the whole object instead");
  window->selection.clear_faces();
  const Shown none = modal([&] { window->delete_selected_faces(); });
  EXPECT_EQ(none.text.toStdString(), "No triangles are selected");
  EXPECT_FALSE(window->undo_stack.can_undo());
  EXPECT_EQ(window->scene.get(id)->mesh()->GetNumberOfPolys(), 12);
}

TEST_F(CommandTest, AShapeGoesToTheOriginOfAnEmptySceneOrTheCentreOfTheActiveObject) {
  // No answer is given, so modal() accepts the dialog with its default values, which describe the
  // 20 mm box.
  const Shown first_dialog = modal([&] { window->add_shape_action->trigger(); });
  EXPECT_EQ(first_dialog.title.toStdString(), "Add shape");
  ASSERT_EQ(window->scene.size(), 1u);
  const ObjectPtr first = window->scene.objects()[0];
  EXPECT_EQ(first->name(), "Box 20 × 20 × 20 mm");
  EXPECT_EQ(undo_label(), "Add Box 20 × 20 × 20 mm");
  EXPECT_EQ(first->transform(), Matrix4::Identity());
  EXPECT_EQ(window->selected_id(), first->id());

  // A sphere of 10 beside nothing but the box: its middle height at the box's centre.
  modal([&] { window->add_shape(); }, [](QWidget* widget) {
    auto* dialog = qobject_cast<ShapeDialog*>(widget);
    ASSERT_NE(dialog, nullptr);
    dialog->kind_box->setCurrentIndex(dialog->kind_box->findData("sphere"));
    dialog->width_field->setValue(10);
    dialog->accept();
  });
  ASSERT_EQ(window->scene.size(), 2u);
  const ObjectPtr sphere = window->scene.objects()[1];
  EXPECT_EQ(sphere->name(), "Sphere 10 mm");
  const Bounds b = surface_bounds(*sphere);
  // The box stands on the bed from 0 to 20 and is centred in X, so its centre is at height 10 and
  // X = 0. The sphere of 10 then spans 5 to 15.
  EXPECT_NEAR((b[4] + b[5]) / 2, 10, 1e-6);
  EXPECT_NEAR((b[0] + b[1]) / 2, 0, 1e-6);
  EXPECT_EQ(window->selected_id(), sphere->id());

  // Cancel adds nothing.
  modal([&] { window->add_shape(); }, [](QWidget* widget) { qobject_cast<QDialog*>(widget)->reject(); });
  EXPECT_EQ(window->scene.size(), 2u);
}

TEST_F(CommandTest, TextOnAnActiveObjectSinksIntoItsTop) {
  const std::string id = add("plate", closed_cube(30.0));
  modal([&] { window->add_text_action->trigger(); }, [](QWidget* widget) {
    auto* dialog = qobject_cast<TextDialog*>(widget);
    ASSERT_NE(dialog, nullptr);
    dialog->text_field->setText("AB");
    dialog->depth_field->setValue(2);
    dialog->accept();
  });
  ASSERT_EQ(window->scene.size(), 2u);
  const ObjectPtr text = window->scene.objects()[1];
  EXPECT_EQ(text->name(), "Text “AB”");
  EXPECT_EQ(undo_label(), "Add Text “AB”");
  const Bounds b = surface_bounds(*text);
  // The top of the cube is at 30 and the text starts 0.6 below it, at 29.4, so the two bodies
  // overlap instead of only touching. In X it is centred on the cube, at 15.
  EXPECT_NEAR(b[4], 30 - 0.6, 1e-6);
  EXPECT_NEAR((b[0] + b[1]) / 2, 15, 1e-6);
  EXPECT_EQ(window->selected_id(), text->id());
  EXPECT_NE(window->selected_id(), id);

  // A text that cannot be built: the builder's reason in a box, nothing added.
  Shown refused;
  modal([&] { window->add_text(); }, [&](QWidget* widget) {
    auto* dialog = qobject_cast<TextDialog*>(widget);
    ASSERT_NE(dialog, nullptr);
    dialog->text_field->setText("   ");
    // The refusal box opens once the dialog has closed.
    QTimer::singleShot(50, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        refused = {box->windowTitle(), box->text()};
        box->accept();
      }
    });
    dialog->accept();
  });
  EXPECT_EQ(refused.title.toStdString(), "Add text");
  EXPECT_EQ(refused.text.toStdString(), "Type some text first");
  EXPECT_EQ(window->scene.size(), 2u);
}

TEST_F(CommandTest, EscapeLeavesLayFlatFirstAndThenClearsTheTriangles) {
  const std::string id = add("part", closed_cube(10.0));
  window->selection.select_faces(id, std::vector<std::int64_t>{0, 1});
  window->lay_flat_action->setChecked(true);
  EXPECT_TRUE(window->clear_selection_action->isEnabled());
  // One action does two jobs in a fixed order: the first trigger only leaves the mode and keeps
  // both triangles, and the second clears them.
  window->clear_selection_action->trigger();
  EXPECT_FALSE(window->lay_flat_action->isChecked());
  EXPECT_EQ(window->selection.count(id), 2);
  window->clear_selection_action->trigger();
  EXPECT_EQ(window->selection.count(id), 0);
}

TEST_F(CommandTest, SelectionCommandsWorkOnTheActiveObject) {
  const std::string other = add("other", closed_cube());
  window->selection.select_faces(other, std::vector<std::int64_t>{0});
  const std::string id = add("part", tovrik::testing::grid(4));
  window->select_all_triangles();
  // A grid of 4 × 4 squares has 32 triangles. Selecting them all also drops the triangle that was
  // selected on the other object.
  EXPECT_EQ(window->selection.count(id), 32);
  EXPECT_EQ(window->selection.count(other), 0);
  window->invert_action->trigger();
  EXPECT_EQ(window->selection.count(id), 0);
  // Inverting must work from an empty selection too: 32 to 0 above, and here back from 0 to 32.
  window->invert_selection();
  EXPECT_EQ(window->selection.count(id), 32);
  window->selection.select_faces(id, std::vector<std::int64_t>{0});
  window->grow_action->trigger();
  const std::int64_t grown = window->selection.count(id);
  EXPECT_GT(grown, 1);
  window->shrink_action->trigger();
  // Shrinking is only required to give fewer than the grown selection, not to return to the one
  // starting triangle.
  EXPECT_LT(window->selection.count(id), grown);
  EXPECT_EQ(window->undo_stack.undo_count(), 0u);
}

TEST_F(CommandTest, UndoAndRedoOfAStepOnALockedObjectAreRefusedAndStayOnTheirStack) {
  const std::string id = add("part", closed_cube(10.0), raised(5));
  window->drop_selected();
  // Locked through the scene, not the action, so the drop stays on top of the undo stack.
  window->scene.set_locked(id, true);
  const Shown undo = modal([&] { window->undo_action->trigger(); });
  EXPECT_EQ(undo.title.toStdString(), "Undo");
  EXPECT_EQ(undo.text.toStdString(), "'part' is locked. Unlock it first.");
  // The refused step is still there, so it can be undone once the object is unlocked, as happens
  // next.
  EXPECT_EQ(undo_label(), "Drop part");

  window->scene.set_locked(id, false);
  window->undo_action->trigger();
  EXPECT_NEAR(placed_zmin(*window->scene.get(id)), 5, 1e-12);
  window->scene.set_locked(id, true);
  const Shown redo = modal([&] { window->redo_action->trigger(); });
  // A refused redo opens its box under the same title as a refused undo.
  EXPECT_EQ(redo.title.toStdString(), "Undo");
  EXPECT_EQ(window->undo_stack.redo_label(), "Drop part");
}

TEST_F(CommandTest, ReorderingKeepsTheActiveObject) {
  const std::string first = add("first", closed_cube());
  add("second", closed_cube());
  select(first);
  window->move_down_action->trigger();
  EXPECT_EQ(undo_label(), "Reorder");
  EXPECT_EQ(window->scene.index_of(first), 1u);
  EXPECT_EQ(window->selected_id(), first);
  window->move_selected(+1);  // already last: the scene clamps the index
  EXPECT_EQ(window->scene.index_of(first), 1u);
}

TEST_F(CommandTest, RenameTrimsTheNameAndIgnoresBlankOrSameNames) {
  const std::string id = add("part", closed_cube());
  auto answer_with = [](const QString& text) {
    // The text is captured by value because the returned function outlives the reference parameter
    // it came from.
    return [text](QWidget* widget) {
      auto* dialog = qobject_cast<QInputDialog*>(widget);
      ASSERT_NE(dialog, nullptr);
      EXPECT_EQ(dialog->labelText(), "Name:");
      dialog->setTextValue(text);
      dialog->accept();
    };
  };
  // Three spaces trim to nothing and "part" is the present name, so neither may leave a step in
  // the history.
  for (const QString& text : {QString("   "), QString("part")}) {
    modal([&] { window->rename_selected(); }, answer_with(text));
    EXPECT_FALSE(window->undo_stack.can_undo());
  }
  const Shown shown = modal([&] { window->rename_selected(); }, answer_with("  bracket  "));
  EXPECT_EQ(shown.title.toStdString(), "Rename");
  EXPECT_EQ(window->scene.get(id)->name(), "bracket");
  EXPECT_EQ(undo_label(), "Rename part");
  // Allowed on a locked object.
  window->scene.set_locked(id, true);
  modal([&] { window->rename_selected(); }, answer_with("locked bracket"));
  EXPECT_EQ(window->scene.get(id)->name(), "locked bracket");
}

TEST_F(CommandTest, LayFlatModeClosesThePanelsAndForcesPickObjects) {
  add("part", closed_cube());
  // The measure panel and the lasso are both switched on first, so that entering the mode has a
  // panel to close and a pick mode to replace.
  window->measure_action->trigger();
  ASSERT_TRUE(window->measure_tool->active());
  window->lasso_action->setChecked(true);
  window->lay_flat_action->setChecked(true);
  EXPECT_TRUE(window->lay_flat_action->isChecked());
  EXPECT_FALSE(window->measure_tool->active());
  EXPECT_TRUE(window->pick_object_action->isChecked());
  EXPECT_EQ(message(), "Click the face that should rest on the bed (L or Esc to cancel).");
  // Starting a panel leaves the mode.
  window->start_measure();
  EXPECT_FALSE(window->lay_flat_action->isChecked());
  EXPECT_TRUE(window->measure_tool->active());
}
