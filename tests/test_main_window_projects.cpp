/*
 * Drives a main window through the life of a project: saving, loading, autosaving, quitting and
 * recovering work after a crash. Loads, autosaves and background saves start as jobs, and the
 * window takes up their results in finish_jobs(), so several tests slip an edit or a new scene in
 * between. The window compares the edit counter _edits with _saved_edits and _autosaved_edits to
 * tell what is still unwritten, and _document tells one scene from the next. A ModalAnswers object
 * has to exist before the call that opens a box, because it supplies the answer while that call is
 * still running.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <QCloseEvent>
#include <QLabel>
#include <QSettings>
#include <QTest>
#include <QListWidget>
#include <QStatusBar>
#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkProperty.h>

#include "support/fixtures.h"
#include "support/modal.h"
#include "support/qt_app.h"
#include "support/window_fixture.h"
#include "tovrik/autosave.h"
#include "tovrik/dialogs.h"
#include "tovrik/main_window.h"
#include "tovrik/project.h"
#include "tovrik/view.h"
#include "tovrik/welcome.h"

using namespace tovrik;
using namespace tovrik::testing;
namespace fs = std::filesystem;

TOVRIK_QT_TEST_APPLICATION();

namespace {

class Projects : public FileWindowTest {
 protected:
  // Writes a project file directly, without the window, so its project_path and edit counters stay
  // as they were. Names and sizes follow the index: with objects = 2 the file holds "part 0" of
  // size 10 and "part 1" of size 11.
  fs::path saved(const std::string& name, std::size_t objects = 1) {
    Project project;
    for (std::size_t i = 0; i < objects; ++i) {
      ObjectRecord record;
      record.name = "part " + std::to_string(i);
      record.mesh = closed_cube(10.0 + static_cast<double>(i));
      project.objects.push_back(record);
    }
    return write_project(folder / name, project);
  }

  // A missing folder counts as 0, because directory_iterator would throw on it. A
  // default-constructed iterator is the end, so the distance is the number of direct entries,
  // whatever their type.
  std::size_t files_in(const fs::path& dir) {
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  std::string message() const { return window->statusBar()->currentMessage().toStdString(); }
};

}  // namespace

TEST_F(Projects, TitleFollowsTheDocument) {
  EXPECT_EQ(window->windowTitle().toStdString(), EMPTY_TITLE);
  EXPECT_FALSE(window->is_modified());
  add("cube.stl", closed_cube());
  EXPECT_TRUE(window->is_modified());
  // "[*]" is Qt's placeholder for the modified mark, and windowTitle() returns it unreplaced. The
  // text is therefore the same before and after an edit, which is why isWindowModified() is
  // checked separately.
  EXPECT_EQ(window->windowTitle().toStdString(), "Untitled[*] — Tovrik");
  EXPECT_TRUE(window->isWindowModified());
  // The name is passed without a suffix and the save adds ".tovrik". With true as the second
  // argument the save is complete on return, so the checks below need no finish_jobs().
  ASSERT_TRUE(window->save_project_to(folder / "bracket", true));
  EXPECT_EQ(window->project_path, folder / "bracket.tovrik");
  EXPECT_EQ(window->windowTitle().toStdString(), "bracket[*] — Tovrik");
  EXPECT_FALSE(window->isWindowModified());
  EXPECT_FALSE(window->is_modified());
  EXPECT_EQ(message(), "Saved bracket.tovrik.");
}

TEST_F(Projects, TriangleSelectionsMarkTheDocumentButClickingAnotherObjectDoesNot) {
  add("a", closed_cube());
  add("b", closed_cube());
  ASSERT_TRUE(window->save_project_to(folder / "sel.tovrik", true));
  ASSERT_FALSE(window->isWindowModified());
  // Visiting both rows guarantees at least one real change of the active object, whichever row was
  // current after the adds.
  window->scene_list->setCurrentRow(0);
  window->scene_list->setCurrentRow(1);
  EXPECT_FALSE(window->is_modified());
  EXPECT_FALSE(window->isWindowModified());
  const std::string b = window->scene.objects()[1]->id();
  // Selected triangles are stored in the project, so selecting some counts as an edit, unlike
  // making another object active.
  window->selection.select_faces(b, std::vector<std::int64_t>{2, 3});
  EXPECT_TRUE(window->is_modified());
  EXPECT_TRUE(window->isWindowModified());
  EXPECT_EQ(window->windowTitle().toStdString(), "sel[*] — Tovrik");
}

TEST_F(Projects, TriangleSelectionsAndTheActiveObjectTravelWithTheProject) {
  add("a", closed_cube());
  add("b", closed_cube(5));
  add("c", closed_cube(7));
  const auto& objects = window->scene.objects();
  window->selection.select_faces(objects[1]->id(), std::vector<std::int64_t>{1, 4, 7});
  // ADD keeps the triangles already chosen on the second object, so the file has to carry
  // selections on two objects at once.
  window->selection.select_faces(objects[2]->id(), std::vector<std::int64_t>{0}, SelectMode::ADD);
  // The active object is deliberately one with no selected triangles. The load can then not derive
  // it from the selection and has to restore it separately.
  window->scene_list->setCurrentRow(0);
  ASSERT_TRUE(window->save_project_to(folder / "sel.tovrik", true));

  // The save has just completed, so New finds nothing unsaved and opens no box; none is prepared
  // here.
  window->new_project();
  ASSERT_TRUE(window->scene.empty());
  window->load_project(folder / "sel.tovrik");
  finish_jobs();
  ASSERT_EQ(window->scene.size(), 3u);
  // Ids are read again from the loaded scene, so the checks do not rely on an id surviving the
  // trip through the file.
  const auto& loaded = window->scene.objects();
  EXPECT_EQ(window->selection.active_id(), loaded[0]->id());
  EXPECT_EQ(window->selection.count(loaded[0]->id()), 0);
  const IdArray b = window->selection.selected_faces(loaded[1]->id());
  EXPECT_EQ(std::vector<std::int64_t>(b.data(), b.data() + b.size()), (std::vector<std::int64_t>{1, 4, 7}));
  EXPECT_EQ(window->selection.count(loaded[2]->id()), 1);
  // Restoring them is part of the load, not an edit.
  EXPECT_FALSE(window->is_modified());
  // The overlay of the restored triangles is drawn.
  EXPECT_EQ(window->_overlays.count(loaded[1]->id()), 1u);
}

TEST_F(Projects, NewShowsTheWelcomePanelWhenItsSettingIsOn) {
  add("a", closed_cube());
  // Hidden first, so that finding the panel shown later proves new_project() brought it up.
  window->welcome->hide();
  {
    // The added cube is unsaved, so New asks. The scope ends this answer before the second
    // new_project(), which must get by without one.
    ModalAnswers answers({press(QMessageBox::Discard)});
    window->new_project();
  }
  EXPECT_TRUE(window->scene.empty());
  EXPECT_FALSE(window->welcome->isHidden());
  window->welcome->hide();
  // The same window obeys the changed value, so the setting has to be read on every New and not
  // once at construction.
  QSettings().setValue("welcome/show_at_startup", false);
  window->new_project();  // empty and without a project: no question
  EXPECT_TRUE(window->welcome->isHidden());
}

TEST_F(Projects, SaveWrittenOnTheFileThreadReadsBack) {
  const std::string id = add("cube.stl", closed_cube(4.0), Units::INCH);
  ASSERT_TRUE(window->save_project_to(folder / "p.tovrik", true));
  const Project back = read_project(folder / "p.tovrik");
  ASSERT_EQ(back.objects.size(), 1u);
  EXPECT_EQ(back.objects[0].name, "cube.stl");
  EXPECT_EQ(back.objects[0].units, Units::INCH);
  // The view is saved beside the objects: camera position and edge display come back from the file
  // as well as the mesh.
  ASSERT_TRUE(back.settings.contains("camera"));
  EXPECT_EQ(back.settings["camera"]["position"].size(), 3u);
  EXPECT_FALSE(back.settings["show_edges"].get<bool>());
  (void)id;
}

TEST_F(Projects, EditingWhileASaveRunsKeepsTheDocumentModifiedAndTheAutosave) {
  add("a", closed_cube());
  window->_autosave();
  finish_jobs();
  ASSERT_TRUE(fs::exists(window->autosave->path()));
  // With false the call returns before the window has taken up the result. The file will hold the
  // scene as it was here, with "a" alone.
  ASSERT_TRUE(window->save_project_to(folder / "p.tovrik", false));
  add("b", closed_cube());  // before the poll collects the save
  finish_jobs();
  // The save is still taken up and sets the path, but the edit counter has moved on since it
  // started. The document stays modified and the autosave stays on disk, because "b" is in no
  // project file yet.
  EXPECT_EQ(window->project_path, folder / "p.tovrik");
  EXPECT_TRUE(window->is_modified());
  EXPECT_TRUE(fs::exists(window->autosave->path()));
}

TEST_F(Projects, SaveWithNothingChangedDiscardsTheAutosave) {
  add("a", closed_cube());
  window->_autosave();
  finish_jobs();
  ASSERT_TRUE(fs::exists(window->autosave->path()));
  ASSERT_TRUE(window->save_project_to(folder / "p.tovrik", true));
  // Once the project file holds everything, the autosave has no purpose and would be offered as
  // lost work later, so both the copy and its info file go.
  EXPECT_FALSE(fs::exists(window->autosave->path()));
  EXPECT_FALSE(fs::exists(window->autosave->info_path()));
}

TEST_F(Projects, FailedSaveLeavesTheOldFileAndTheDocumentModified) {
  const fs::path path = saved("old.tovrik");
  const std::string before = read_bytes(path);
  // The read-only file is what makes the save fail. The bytes read beforehand show afterwards that
  // the failure left no half-written project.
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  add("a", closed_cube());
  ModalAnswers answers({press(QMessageBox::Ok)});
  EXPECT_FALSE(window->save_project_to(path, true));
  ASSERT_EQ(answers.boxes().size(), 1u);
  EXPECT_EQ(answers.boxes()[0].title, "Save old.tovrik");
  // rfind(text, 0) == 0 means "starts with". The reason after the colon comes from the failing
  // operation, so its wording is not fixed here.
  EXPECT_EQ(answers.boxes()[0].text.rfind("Save old.tovrik failed: ", 0), 0u) << answers.boxes()[0].text;
  EXPECT_EQ(read_bytes(path), before);
  EXPECT_TRUE(window->is_modified());
  // A failed save must not adopt the path, or the title and the next save would refer to a file
  // that does not hold this scene.
  EXPECT_FALSE(window->project_path.has_value());
  fs::permissions(path, fs::perms::owner_all);
}

TEST_F(Projects, LoadReplacesTheSceneAndClearsTheHistory) {
  const fs::path path = saved("two.tovrik", 2);
  add("mine", closed_cube());
  ASSERT_TRUE(window->undo_stack.can_undo());
  // Making the counters equal stands in for a save: the document counts as unmodified while no
  // file is written and project_path stays unset.
  window->_saved_edits = window->_edits;  // nothing unsaved
  const std::uint64_t document = window->_document;
  window->load_project(path);
  finish_jobs();
  ASSERT_EQ(window->scene.size(), 2u);
  EXPECT_EQ(window->scene.objects()[0]->name(), "part 0");
  EXPECT_FALSE(window->undo_stack.can_undo());
  // Replacing the scene raises the document number by one. Jobs started for the earlier scene can
  // be recognised by it when they finish.
  EXPECT_EQ(window->_document, document + 1);
  EXPECT_EQ(window->project_path, path);
  EXPECT_EQ(window->windowTitle().toStdString(), "two[*] — Tovrik");
  EXPECT_FALSE(window->isWindowModified());
  EXPECT_EQ(message(), "Opened two.tovrik.");
}

TEST_F(Projects, LoadFinishingAfterAnEditAsksAndCancelKeepsTheEdit) {
  const fs::path path = saved("late.tovrik");
  window->load_project(path);
  // The edit falls between the start of the load and the collection of its result, so the question
  // appears inside finish_jobs(), and the answer has to be ready by then.
  add("edited meanwhile", closed_cube());
  ModalAnswers answers({press(QMessageBox::Cancel)});
  finish_jobs();
  ASSERT_EQ(answers.boxes().size(), 1u);
  EXPECT_EQ(answers.boxes()[0].title, "Open project");
  EXPECT_EQ(answers.boxes()[0].text,
            "The scene changed while late.tovrik was loading. Open it anyway and discard those changes?");
  ASSERT_EQ(window->scene.size(), 1u);
  EXPECT_EQ(window->scene.objects()[0]->name(), "edited meanwhile");
  EXPECT_EQ(message(), "Did not open late.tovrik.");
}

TEST_F(Projects, FailedLoadLeavesTheSceneAndSkipsTheCallback) {
  const fs::path path = folder / "not.tovrik";
  write_bytes(path, "not a zip at all");
  add("kept", closed_cube());
  bool called = false;
  ModalAnswers answers({press(QMessageBox::Ok)});
  // The callback is for work that follows a successful open. Here reading fails, so one error box
  // appears, the callback stays uncalled and "kept" remains in the scene.
  window->load_project(path, [&] { called = true; });
  finish_jobs();
  ASSERT_EQ(answers.boxes().size(), 1u);
  EXPECT_EQ(answers.boxes()[0].title, "Open not.tovrik");
  EXPECT_FALSE(called);
  ASSERT_EQ(window->scene.size(), 1u);
}

TEST_F(Projects, SaveOfAnEarlierDocumentOnlyReports) {
  add("a", closed_cube());
  ASSERT_TRUE(window->save_project_to(folder / "early.tovrik", false));
  // Swapping the scene directly avoids the question that new_project() would ask about the unsaved
  // cube.
  window->_replace_scene(Project{}, std::nullopt, false);  // New, before the save is collected
  finish_jobs();
  EXPECT_TRUE(fs::exists(folder / "early.tovrik"));
  // The late save belongs to the previous document. Taking over its path would tie the new empty
  // scene to early.tovrik, and a later save would overwrite that file with the wrong content.
  EXPECT_FALSE(window->project_path.has_value());
  EXPECT_EQ(message(), "Saved early.tovrik.");
}

TEST_F(Projects, ConfirmDiscardAsksOnlyWithUnsavedWork) {
  EXPECT_TRUE(window->_confirm_discard("New project"));  // empty, no project: no box
  add("a", closed_cube());
  {
    ModalAnswers answers({press(QMessageBox::Cancel)});
    // The argument becomes the title of the box. A result of false tells the caller to stop, true
    // that it may go on and drop the scene.
    EXPECT_FALSE(window->_confirm_discard("Quit Tovrik"));
    ASSERT_EQ(answers.boxes().size(), 1u);
    EXPECT_EQ(answers.boxes()[0].title, "Quit Tovrik");
    EXPECT_EQ(answers.boxes()[0].text, "Save the changes to this project first?");
  }
  {
    ModalAnswers answers({press(QMessageBox::Discard)});
    EXPECT_TRUE(window->_confirm_discard("New project"));
  }
  {
    // Save, then cancel the file dialog: nothing happens.
    ModalAnswers answers({press(QMessageBox::Save), reject()});
    EXPECT_FALSE(window->_confirm_discard("Open project"));
    // Two answers used means that both the question and the file dialog were reached. Cancelling
    // the dialog counts as cancelling the whole action, since the work is still unsaved.
    EXPECT_EQ(answers.used(), 2u);
  }
  {
    ModalAnswers answers({press(QMessageBox::Save), choose_file(QString::fromStdString((folder / "kept").string()))});
    // The file is checked without finish_jobs(), so the save has to be complete by the time true
    // is returned; the caller may replace the scene right after.
    EXPECT_TRUE(window->_confirm_discard("Open project"));
    EXPECT_TRUE(fs::exists(folder / "kept.tovrik"));
  }
}

TEST_F(Projects, QuitCancelledStaysOpenAndQuitDiscardedCleansTheAutosave) {
  add("a", closed_cube());
  window->_autosave();
  finish_jobs();
  ASSERT_TRUE(fs::exists(window->autosave->path()));
  {
    ModalAnswers answers({press(QMessageBox::Cancel)});
    // The handler is called directly with an event of our own so that its verdict can be read. A
    // Qt event starts out accepted, so a cancelled quit has to ignore it explicitly.
    QCloseEvent event;
    window->closeEvent(&event);
    EXPECT_FALSE(event.isAccepted());
    EXPECT_FALSE(window->plotter->is_closed());
  }
  {
    ModalAnswers answers({press(QMessageBox::Discard)});
    QCloseEvent event;
    window->closeEvent(&event);
    EXPECT_TRUE(event.isAccepted());
  }
  EXPECT_TRUE(window->plotter->is_closed());
  EXPECT_TRUE(window->autosave->closed());
  // Counting the whole folder catches anything the store leaves behind, not just the files at
  // path() and info_path().
  EXPECT_EQ(files_in(autosave_folder), 0u);
}

TEST_F(Projects, AutosaveWritesOnlyWhenSomethingChanged) {
  window->_autosave();
  EXPECT_FALSE(window->_autosave_job);  // nothing changed since construction
  add("a", closed_cube());
  window->_autosave();
  ASSERT_TRUE(window->_autosave_job);
  window->_autosave();  // the first is still running: no second job
  EXPECT_EQ(window->jobs.active_jobs().size(), 1u);
  finish_jobs();
  EXPECT_FALSE(window->_autosave_job);
  // The counter is brought up to date when the finished job is collected. With both equal, the
  // next _autosave() has nothing to write.
  EXPECT_EQ(window->_autosaved_edits, window->_edits);
  EXPECT_TRUE(fs::exists(window->autosave->path()));
  EXPECT_TRUE(fs::exists(window->autosave->info_path()));
  // An emptied scene discards the autosave instead of writing one.
  window->undo_stack.undo();
  // Undo takes away the only object. The old copy is removed within this call, without a job, so a
  // crash now would not bring back an object the user has undone.
  window->_autosave();
  EXPECT_FALSE(window->_autosave_job);
  EXPECT_FALSE(fs::exists(window->autosave->path()));
}

TEST_F(Projects, AutosaveFailureShowsTheWarningUntilASaveSucceeds) {
  // The folder cannot be made: a regular file stands where it should be.
  write_bytes(autosave_folder, "in the way");
  // The window is built again after the file is in place, so its autosave store meets the blocked
  // folder from the start.
  window = std::make_unique<MainWindow>();
  add("a", closed_cube());
  window->_autosave();
  finish_jobs();
  EXPECT_FALSE(window->autosave_label->isHidden());
  EXPECT_EQ(window->autosave_label->text().toStdString(), "⚠ Autosave failing");
  EXPECT_EQ(window->autosave_label->toolTip().toStdString().rfind("The last autosave failed: ", 0), 0u);
  EXPECT_NE(window->autosave_label->toolTip().toStdString().find(
                "\nTovrik tries again every minute; until one succeeds, a crash may lose recent work. "
                "Saving the project keeps it safe."),
            std::string::npos);
  EXPECT_EQ(message().rfind("Autosave failed: ", 0), 0u);
  // A failed attempt is not recorded as autosaved, so the edits still count as unwritten and a
  // later attempt has a reason to run.
  EXPECT_NE(window->_autosaved_edits, window->_edits);
  // The project goes to another folder, which is writable. The work is on disk again, so the
  // warning is withdrawn although the autosave folder is still blocked.
  ASSERT_TRUE(window->save_project_to(folder / "safe.tovrik", true));
  EXPECT_TRUE(window->autosave_label->isHidden());
}

TEST_F(Projects, AutosaveOfAnEarlierDocumentIsDiscarded) {
  add("a", closed_cube());
  window->_autosave();
  // The scene is replaced while the autosave is uncollected. Its result describes a document that
  // was discarded, so keeping the files would offer unwanted work for recovery.
  window->_replace_scene(Project{}, std::nullopt, false);
  finish_jobs();
  EXPECT_FALSE(fs::exists(window->autosave->path()));
  EXPECT_FALSE(fs::exists(window->autosave->info_path()));
}

TEST(AutosaveDirectory, EnvironmentWinsUnlessEmpty) {
  ::setenv("TOVRIK_AUTOSAVE_DIR", "/tmp/chosen-autosave", 1);
  EXPECT_EQ(autosave_directory(), fs::path("/tmp/chosen-autosave"));
  ::setenv("TOVRIK_AUTOSAVE_DIR", "", 1);
  // An empty variable has to act like an unset one; the comparison after unsetenv confirms that
  // both give this same path.
  const fs::path fallback = autosave_directory();
  EXPECT_EQ(fallback.filename(), "autosave");
  // The fallback must lie inside some parent folder. A bare "autosave" would depend on the
  // directory the program was started from.
  EXPECT_NE(fallback, fs::path("autosave"));
  ::unsetenv("TOVRIK_AUTOSAVE_DIR");
  EXPECT_EQ(autosave_directory(), fallback);
}

TEST_F(Projects, ViewSettingsRoundTripAndBadCamerasFit) {
  add("a", closed_cube(10));
  vtkCamera* camera = window->plotter->camera();
  camera->SetPosition(100, 20, 30);
  camera->SetFocalPoint(1, 2, 3);
  camera->SetViewUp(0, 0, 1);
  camera->SetParallelProjection(true);
  camera->SetParallelScale(17);
  nlohmann::ordered_json settings = window->_view_settings();
  // ordered_json keeps keys in the order they were inserted, so begin() shows which key is written
  // first.
  EXPECT_EQ(settings.begin().key(), "show_edges");
  EXPECT_EQ(settings["camera"].begin().key(), "position");
  // Changed by hand so that it differs from the window's state. The edge checks below can then
  // pass only if the value was taken from the JSON.
  settings["show_edges"] = true;

  // Moves the camera away from the captured view, so that the values read back must come from
  // applying the settings.
  camera->SetPosition(5, 5, 5);
  camera->SetParallelProjection(false);
  window->_apply_view_settings(settings);
  double position[3];
  camera->GetPosition(position);
  EXPECT_DOUBLE_EQ(position[0], 100);
  EXPECT_TRUE(camera->GetParallelProjection());
  EXPECT_DOUBLE_EQ(camera->GetParallelScale(), 17);
  EXPECT_TRUE(window->ortho_action->isChecked());
  EXPECT_TRUE(window->_show_edges);
  EXPECT_TRUE(window->edges_action->isChecked());
  // The wireframe reaches a panel's surface as well as the objects.
  vtkActor* surface = window->add_surface(closed_cube(2));
  // Edges go off and on again while the surface exists, so both directions are seen to reach an
  // actor that was already there.
  settings["show_edges"] = false;
  window->_apply_view_settings(settings);
  EXPECT_FALSE(surface->GetProperty()->GetEdgeVisibility());
  EXPECT_FALSE(window->edges_action->isChecked());
  settings["show_edges"] = true;
  window->_apply_view_settings(settings);
  EXPECT_TRUE(surface->GetProperty()->GetEdgeVisibility());
  EXPECT_TRUE(window->_actors.begin()->second->GetProperty()->GetEdgeVisibility());

  // Four kinds of damage: a position with two numbers, text among the numbers, text as the
  // parallel scale, and no position at all.
  for (const char* bad : {R"({"position": [1, 2], "focal_point": [0,0,0], "up": [0,0,1]})",
                          R"({"position": [1, 2, "x"], "focal_point": [0,0,0], "up": [0,0,1]})",
                          R"({"position": [1, 2, 3], "focal_point": [0,0,0], "up": [0,0,1], "parallel_scale": "big"})",
                          R"({"focal_point": [0,0,0], "up": [0,0,1]})"}) {
    // Put back on every pass. If a damaged camera were merely ignored, x = 100 and y = 20 would
    // still be there and the check would catch it.
    camera->SetPosition(100, 20, 30);
    nlohmann::ordered_json broken = nlohmann::ordered_json::object();
    broken["camera"] = nlohmann::ordered_json::parse(bad);
    window->_apply_view_settings(broken);
    camera->GetPosition(position);
    EXPECT_FALSE(position[0] == 100 && position[1] == 20) << bad;  // fitted instead
    // These settings have no "show_edges" key, and a missing key means off, although edges were on
    // before the loop.
    EXPECT_FALSE(window->_show_edges);
  }
}

TEST_F(Projects, RecoveryOffersAndRestoresTheWork) {
  // An autosave left by a process that is gone (no lock, a pid that runs nothing).
  {
    AutosaveStore crashed(autosave_folder, 0x7ffffff0);
    Project project;
    ObjectRecord record;
    record.name = "scan.stl";
    record.mesh = closed_cube(3.0);
    project.objects.push_back(record);
    // No project path is given, as for work that was never saved. That is why the list shows
    // "Unsaved work" and the recovered document is "Untitled".
    crashed.write(project, std::nullopt);
  }
  ModalAnswers answers({with<RecoveryDialog>([](RecoveryDialog* dialog) {
                          EXPECT_EQ(dialog->list()->count(), 1);
                          EXPECT_TRUE(dialog->list()->item(0)->text().startsWith(
                              QString::fromUtf8("Unsaved work — autosaved ")));
                          // No row is chosen here, so the dialog has to open with a current row
                          // already set for this to recover anything.
                          dialog->recover_current();
                        }, false)});
  window->offer_recovery();
  EXPECT_EQ(answers.used(), 1u);
  ASSERT_EQ(window->scene.size(), 1u);
  EXPECT_EQ(window->scene.objects()[0]->name(), "scan.stl");
  // Recovered work is in no project file yet, so it must count as modified, or quitting would drop
  // it without a question.
  EXPECT_TRUE(window->is_modified());
  EXPECT_EQ(window->windowTitle().toStdString(), "Untitled[*] — Tovrik");
  EXPECT_EQ(message().rfind("Recovered 1 object(s) autosaved ", 0), 0u) << message();
  ASSERT_TRUE(window->_autosave_job);  // autosaved again at once
  finish_jobs();
  EXPECT_EQ(window->_autosaved_edits, window->_edits);
  const Project mine = read_project(window->autosave->path());
  EXPECT_EQ(mine.objects.size(), 1u);
  // The crashed session's files are gone: only this session's three remain.
  EXPECT_EQ(files_in(autosave_folder), 3u);
  // A second store on the same folder stands for another session. This window's autosave is there
  // but belongs to a running session, so it must not be offered.
  AutosaveStore other(autosave_folder);
  EXPECT_TRUE(other.recoverable().empty());
}

TEST_F(Projects, DamagedAutosaveWarnsAndStaysOffered) {
  fs::create_directories(autosave_folder);
  write_bytes(autosave_folder / "0123456789ab.tovrik", "damaged");
  // The info file is readable and shares its stem with the damaged project file. The entry can
  // therefore be listed, and the failure shows up later, when the project itself is read.
  std::ofstream(autosave_folder / "0123456789ab.json")
      << R"({"pid": 0, "saved_at": "2026-01-01T00:00:00+00:00", "project_path": null, "objects": 1})";
  // Answers are used in order: first the recovery dialog, then the warning that follows. boxes()
  // records the warning and not the dialog, hence a size of 1 below.
  ModalAnswers answers({with<RecoveryDialog>([](RecoveryDialog* d) { d->recover_current(); }, false),
                        press(QMessageBox::Ok)});
  window->offer_recovery();
  ASSERT_EQ(answers.boxes().size(), 1u);
  EXPECT_EQ(answers.boxes()[0].title, "Recover work");
  EXPECT_EQ(answers.boxes()[0].text.rfind("The autosave could not be recovered: ", 0), 0u);
  EXPECT_TRUE(window->scene.empty());
  // The failed entry is not deleted, so the user can try again or rescue the file by other means.
  EXPECT_EQ(window->autosave->recoverable().size(), 1u);
}

TEST_F(Projects, NoRecoverableWorkShowsNoDialog) {
  // The answer is there in case a dialog does open: it would be rejected and counted, and the test
  // would fail instead of waiting for input.
  ModalAnswers answers({reject()});
  window->offer_recovery();
  // Lets anything queued for the event loop run, so a dialog opened with a delay would still be
  // counted.
  QApplication::processEvents();
  EXPECT_EQ(answers.used(), 0u);
}
