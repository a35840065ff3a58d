/*
 * Drives a real MainWindow and reads back what it shows: start-up state, status line, grid,
 * camera, selection, redraw batching and the background job line. The fixture gives each test its
 * own window; a test then changes the scene or runs jobs and checks the widgets and actors that
 * result. Job results and timed messages arrive through the event loop, so the test thread waits
 * with QTest helpers or poll_until instead of sleeping. Jobs that have to stay unfinished are held
 * by an atomic flag that the test releases, and modal boxes are answered by a ModalAnswers created
 * before the box can open.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <QAction>
#include <QDockWidget>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <vtkActor.h>
#include <vtkCallbackCommand.h>
#include <vtkMatrix4x4.h>
#include <vtkRenderer.h>
#include <vtkCamera.h>
#include <vtkPolyData.h>

#include "support/fixtures.h"
#include "support/modal.h"
#include "support/qt_app.h"
#include "support/renders.h"
#include "tovrik/autofit_tool.h"
#include "tovrik/autorepair_tool.h"
#include "tovrik/cleanup_tool.h"
#include "tovrik/combine_tool.h"
#include "tovrik/compare_tool.h"
#include "tovrik/hollow_tool.h"
#include "tovrik/rebuild_tool.h"
#include "tovrik/cut_tool.h"
#include "tovrik/holes_tool.h"
#include "tovrik/islands_tool.h"
#include "tovrik/main_window.h"
#include "tovrik/measure_tool.h"
#include "tovrik/printcheck_tool.h"
#include "tovrik/reduce_tool.h"
#include "tovrik/remesh_tool.h"
#include "tovrik/sculpt_tool.h"
#include "tovrik/smooth_tool.h"
#include "tovrik/transform_tool.h"
#include "tovrik/panels.h"
#include "tovrik/view.h"
#include "tovrik/welcome.h"

using namespace tovrik;
using tovrik::testing::closed_cube;
using tovrik::testing::ModalAnswers;
using tovrik::testing::press;
using tovrik::testing::reject;

TOVRIK_QT_TEST_APPLICATION();

namespace {

// GoogleTest creates a new fixture object for each test, so no selection, undo history or job
// carries over from one window to the next. The window is built but not shown; a test that depends
// on real visibility calls show() itself.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<MainWindow>();
    window->resize(1000, 700);
  }

  // The ASSERT inside returns from this helper only. If the window is never exposed the test is
  // marked as failed, but its body still goes on after the call.
  void show() {
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QApplication::processEvents();
  }

  // Makes the row whose Qt::UserRole data equals the id current, as a click on it would. An id
  // that is in no row leaves the selection as it was, so a wrong id shows up in the checks that
  // follow, not here.
  void select(const std::string& id) {
    for (int row = 0; row < window->scene_list->count(); ++row)
      if (window->scene_list->item(row)->data(Qt::UserRole).toString().toStdString() == id)
        window->scene_list->setCurrentRow(row);
  }

  int renders_during(const std::function<void()>& work) {
    return tovrik::testing::renders_during(window->plotter, work);
  }

  std::unique_ptr<MainWindow> window;
};

// A pure translation: the offset goes into the first three rows of the last column and the
// rotation part stays the identity.
Matrix4 moved(double x, double y, double z) {
  Matrix4 m = Matrix4::Identity();
  m.topRightCorner<3, 1>() = Eigen::Vector3d(x, y, z);
  return m;
}

}  // namespace

TEST_F(WindowTest, StateRightAfterConstruction) {
  EXPECT_EQ(window->windowTitle().toStdString(), EMPTY_TITLE);
  EXPECT_EQ(window->statusBar()->currentMessage().toStdString(), READY_MESSAGE);
  EXPECT_EQ(window->grid_label->text().toStdString(), "Grid: 20 mm");
  // A child of a window that is not shown reports isVisible() as false whatever its own state is.
  // The hidden-widget checks below mean something only once the window is up.
  show();
  EXPECT_TRUE(window->grid_label->isVisible());
  EXPECT_FALSE(window->autosave_label->isVisible());
  EXPECT_EQ(window->autosave_label->text().toStdString(), "⚠ Autosave failing");
  EXPECT_FALSE(window->job_label->isVisible());
  EXPECT_FALSE(window->job_progress->isVisible());
  EXPECT_FALSE(window->job_cancel_button->isVisible());
  EXPECT_EQ(window->job_progress->width(), 160);
  EXPECT_EQ(window->job_cancel_button->text(), "Cancel");
  EXPECT_FALSE(window->undo_action->isEnabled());
  EXPECT_FALSE(window->redo_action->isEnabled());
  EXPECT_EQ(window->scene_dock->windowTitle(), "Scene");
  for (ToolPanel* panel : window->tool_panels) EXPECT_FALSE(panel->active());
  // The Scene dock and the welcome panel are left out because they may be open at start; the
  // welcome panel is compared with its stored start-up choice just below.
  for (QDockWidget* dock : window->findChildren<QDockWidget*>())
    if (dock != window->scene_dock && dock != window->welcome) EXPECT_FALSE(dock->isVisible());
  EXPECT_EQ(window->welcome->isVisible(), WelcomePanel::show_at_startup());
  EXPECT_FALSE(window->selected_id().has_value());
  EXPECT_FALSE(window->frame_selected_action->isEnabled());
  ASSERT_EQ(window->view_actions.size(), 7u);
  EXPECT_EQ(window->view_actions[6]->text(), "Isometric view");

  // Isometric over the default bounds, and the grid from -80 to 100.
  double position[3], focal[3];
  window->plotter->camera()->GetPosition(position);
  window->plotter->camera()->GetFocalPoint(focal);
  EXPECT_NEAR(focal[0], 0, 1e-9);
  EXPECT_NEAR(focal[2], 25, 1e-9);
  // The camera looks from equal distances along +x, -y and +z, so the offset from the focal point
  // has the form (d, -d, d). Comparing the components with each other keeps the check independent
  // of how far away the camera stands.
  EXPECT_NEAR(position[0] - focal[0], -(position[1] - focal[1]), 1e-6);
  EXPECT_NEAR(position[0] - focal[0], position[2] - focal[2], 1e-6);
  ASSERT_TRUE(window->_grid_actor);
  double bounds[6];
  window->_grid_actor->GetBounds(bounds);
  EXPECT_DOUBLE_EQ(bounds[0], -80);
  EXPECT_DOUBLE_EQ(bounds[1], 100);
  EXPECT_FALSE(window->_grid_actor->GetPickable());
  // The renderer side must hold the same actor under the name "floor_grid" as the window keeps in
  // _grid_actor, or a later rebuild would leave the two out of step.
  EXPECT_EQ(window->plotter->actor("floor_grid"), window->_grid_actor.Get());
}

// The status line's standing text (the ready line, the selected object's line)
// comes back when a temporary message ends, instead of leaving the line blank, and a
// new standing text waits behind a temporary message.
TEST_F(WindowTest, TheStatusLineReturnsToItsStandingTextAfterAMessage) {
  QStatusBar* bar = window->statusBar();
  bar->showMessage("Saved somewhere", 30);
  EXPECT_EQ(bar->currentMessage().toStdString(), "Saved somewhere");
  // The 30 ms message ends through a timer, so the wait has to run the event loop. The 2000 ms is
  // an upper limit; the wait returns as soon as the ready line is back.
  ASSERT_TRUE(QTest::qWaitFor([&] { return bar->currentMessage().toStdString() == READY_MESSAGE; }, 2000));

  const std::string part = window->scene.add("part", closed_cube(10))->id();
  select(part);
  // A closed cube has 8 corners and 6 faces of 2 triangles each, hence 8 vertices and 12
  // triangles.
  const std::string line = "part — 8 vertices, 12 triangles, units: mm";
  EXPECT_EQ(bar->currentMessage().toStdString(), line);
  bar->showMessage("Copy added beside the original. Undo with ⌘Z.", 30);
  ASSERT_TRUE(QTest::qWaitFor([&] { return bar->currentMessage().toStdString() == line; }, 2000));

  // Selected while a message is up: the message stays for its time, then the new line.
  const std::string other = window->scene.add("other", closed_cube(2))->id();
  bar->showMessage("Opened other.stl", 200);
  select(other);
  EXPECT_EQ(bar->currentMessage().toStdString(), "Opened other.stl");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return bar->currentMessage().toStdString() == "other — 8 vertices, 12 triangles, units: mm"; }, 2000));

  // Nothing selected: no object's line is left standing.
  window->scene_list->setCurrentItem(nullptr);
  EXPECT_EQ(bar->currentMessage().toStdString(), "");
  bar->showMessage("Hidden", 30);
  // Waits well past the 30 ms of the message, so an object's line that came back by mistake would
  // be seen here.
  QTest::qWait(100);
  EXPECT_EQ(bar->currentMessage().toStdString(), "");
}

TEST_F(WindowTest, RenderedFrameShowsABoxInItsColour) {
  show();
  // The push runs the command, which puts the box in the scene and also enables Undo, checked at
  // the end.
  window->undo_stack.push(std::make_shared<AddObjectCommand>("box", closed_cube(20)));
  window->set_standard_view("front");
  const QImage frame = window->plotter->capture(1);
  ASSERT_FALSE(frame.isNull());
  const QColor centre = frame.pixelColor(frame.width() / 2, frame.height() / 2);
  // The only object is the active one.
  const QColor mesh(ACTIVE_COLOR);
  // The box is lit, so its pixels may differ a little from the plain colour; 8 steps per channel
  // are allowed. The background pixel near the corner has to match exactly.
  EXPECT_NEAR(centre.red(), mesh.red(), 8);
  EXPECT_NEAR(centre.green(), mesh.green(), 8);
  EXPECT_NEAR(centre.blue(), mesh.blue(), 8);
  const QColor corner = frame.pixelColor(3, 3);
  EXPECT_EQ(corner, QColor(VIEW_BACKGROUND));
  EXPECT_TRUE(window->undo_action->isEnabled());
  EXPECT_EQ(window->scene_list->count(), 1);
}

TEST_F(WindowTest, GridFollowsXYAndUnitButNotZ) {
  auto part = window->scene.add("part", closed_cube(10));
  // Holding a reference keeps the first grid actor alive after the window drops it. Without it a
  // new actor could be allocated at the same address and the comparison by pointer would prove
  // nothing.
  vtkSmartPointer<vtkActor> grid = window->_grid_actor;
  window->scene.set_transform(part->id(), moved(0, 0, 30));
  EXPECT_EQ(window->_grid_actor.Get(), grid.Get());
  // The z offset stays at 30 and x moves by just 0.001, so the rebuild seen here can come from x
  // alone. Even a shift far smaller than the 2 mm grid step counts as a change.
  window->scene.set_transform(part->id(), moved(0.001, 0, 30));
  EXPECT_NE(window->_grid_actor.Get(), grid.Get());
  EXPECT_EQ(window->grid_label->text().toStdString(), "Grid: 2 mm");

  window->grid_action->setChecked(false);
  EXPECT_FALSE(window->_grid_actor);
  // isVisibleTo asks whether the label would be visible if the window were. It is needed because
  // this test never shows the window, where isVisible() would be false in both states.
  EXPECT_FALSE(window->grid_label->isVisibleTo(window.get()));
  EXPECT_FALSE(window->_grid_key.has_value());
  window->grid_action->setChecked(true);
  EXPECT_TRUE(window->_grid_actor);
  EXPECT_TRUE(window->grid_label->isVisibleTo(window.get()));

  // Hiding everything falls back to the default bounds.
  window->scene.set_visible(part->id(), false);
  EXPECT_EQ(window->grid_label->text().toStdString(), "Grid: 20 mm");
}

TEST_F(WindowTest, FirstObjectInInchesSetsTheDisplayUnit) {
  // The first object decides the unit the view is drawn in. The second one is 25.4 mm wide and is
  // drawn 1 inch wide, so its actor matrix carries a scale of 1 / 25.4 while its own transform
  // stays in millimetres.
  auto inch = window->scene.add("inch part", closed_cube(2), Units::INCH);
  auto mm = window->scene.add("mm part", closed_cube(25.4));
  EXPECT_EQ(window->display_units(), Units::INCH);
  EXPECT_TRUE(window->grid_label->text().endsWith(" in"));
  vtkMatrix4x4* placed = window->_actors.at(mm->id())->GetUserMatrix();
  EXPECT_NEAR(placed->GetElement(0, 0), 1 / 25.4, 1e-12);
  // from_display has to undo display_matrix. If the two did not cancel, a placement read back from
  // the view would change the object by the unit factor.
  const Matrix4 back = window->from_display(*mm, window->display_matrix(*mm));
  EXPECT_TRUE(back.isApprox(mm->transform()));
  // With the inch part gone the millimetre part is first, so the unit changes and the remaining
  // actor has to be placed again with scale 1.
  window->scene.remove(inch->id());
  EXPECT_EQ(window->display_units(), Units::MILLIMETER);
  EXPECT_NEAR(window->_actors.at(mm->id())->GetUserMatrix()->GetElement(0, 0), 1.0, 1e-12);
  EXPECT_EQ(window->_actors.count(inch->id()), 0u);
}

TEST_F(WindowTest, HideCommandsNeedASelectedObject) {
  auto a = window->scene.add("a", closed_cube());
  auto b = window->scene.add("b", closed_cube());
  window->scene_list->setCurrentItem(nullptr);  // the first row became current
  // With nothing selected both commands must do nothing. In particular "hide others" must not
  // treat every object as an other one and empty the view.
  window->hide_selected();
  window->hide_others();
  EXPECT_TRUE(a->visible());
  EXPECT_TRUE(b->visible());

  select(a->id());
  EXPECT_EQ(window->selected_id(), a->id());
  EXPECT_TRUE(window->hide_selected_action->isEnabled());
  window->hide_selected();
  EXPECT_FALSE(a->visible());
  // A hidden object keeps its entry in _actors; only the actor's visibility is switched off. A
  // removed object loses its entry.
  EXPECT_FALSE(window->_actors.at(a->id())->GetVisibility());

  // Hide others shows the hidden selected object, hides the rest, renders once.
  show();
  // Two objects change here, a becomes visible and b hidden, yet the view may be drawn just once
  // for the pair.
  const int renders = renders_during([&] { window->hide_others(); });
  EXPECT_TRUE(a->visible());
  EXPECT_FALSE(b->visible());
  EXPECT_EQ(renders, 1);
  // Row 1 is b. Its check box follows the visibility that the command set, not a click in the
  // list.
  EXPECT_EQ(window->scene_list->item(1)->checkState(), Qt::Unchecked);

  window->show_all();
  EXPECT_TRUE(b->visible());

  // A removed object is no longer selected: the last row becomes current.
  window->scene.remove(a->id());
  EXPECT_EQ(window->selected_id(), b->id());
}

TEST_F(WindowTest, FrameSelectedFramesAHiddenObject) {
  auto far = window->scene.add("far", closed_cube(1));
  window->scene.set_transform(far->id(), moved(500, 0, 0));
  window->scene.add("near", closed_cube(1));
  select(far->id());
  window->scene.set_visible(far->id(), false);
  window->frame_selected();
  double focal[3];
  window->plotter->camera()->GetFocalPoint(focal);
  // The cube spans 0 to 1 along x and is moved by 500, so its centre is at 500.5. The object is
  // hidden at this point and must still be framed.
  EXPECT_NEAR(focal[0], 500.5, 1e-6);
  window->fit_view();
  window->plotter->camera()->GetFocalPoint(focal);
  // Fitting the view counts visible objects, which leaves "near" with its centre at 0.5. If the
  // hidden cube were counted too, the bounds would run from 0 to 501 and the centre would be
  // 250.5.
  EXPECT_NEAR(focal[0], 0.5, 1e-6);
}

TEST_F(WindowTest, OrthographicKeepsTheApparentSize) {
  window->scene.add("part", closed_cube(10));
  window->fit_view();
  vtkCamera* camera = window->plotter->camera();
  const double distance = camera->GetDistance();
  window->ortho_action->setChecked(true);
  EXPECT_TRUE(camera->GetParallelProjection());
  // Multiplying by pi / 360 turns the view angle in degrees into half the angle in radians. For an
  // angle of 30 degrees the scale is the distance times sin 15°, about 0.259 of the distance.
  EXPECT_NEAR(camera->GetParallelScale(), distance * std::sin(camera->GetViewAngle() * M_PI / 360), 1e-9);
  window->ortho_action->setChecked(false);
  EXPECT_FALSE(camera->GetParallelProjection());
  // Going back to perspective must restore the distance, or each round trip through the switch
  // would make the part look nearer or farther.
  EXPECT_NEAR(camera->GetDistance(), distance, 1e-9 * distance);
}

TEST_F(WindowTest, BatchRedrawsOnceAtTheEndEvenAfterAnError) {
  show();
  int renders = renders_during([&] {
    try {
      // Each guard returned by _one_redraw() holds updates back for as long as it lives. The end
      // of the inner one must not flush while the outer one is alive, which is what the two checks
      // after the inner block show.
      auto outer = window->_one_redraw();
      {
        auto inner = window->_one_redraw();
        window->scene.add("a", closed_cube());
        window->scene.add("b", closed_cube());
      }
      EXPECT_TRUE(window->_redraw_later);
      EXPECT_EQ(window->scene_list->count(), 0);  // rebuilt once, at the end
      window->scene.add("c", closed_cube());
      // Leaves the scope by an exception, so the outer guard is released during unwinding. The
      // single redraw has to happen on that path too, with all three objects in the list.
      throw std::runtime_error("stop");
    } catch (const std::runtime_error&) {
    }
  });
  EXPECT_EQ(renders, 1);
  EXPECT_FALSE(window->_redraw_later);
  EXPECT_EQ(window->scene_list->count(), 3);
  EXPECT_EQ(window->grid_label->text().toStdString(), "Grid: 0.2 mm");
}

TEST_F(WindowTest, UndoAddsAndRemovesInOneBatch) {
  auto command = std::make_shared<AddObjectCommand>("box", closed_cube());
  window->undo_stack.push(command);
  // Undo and redo are checked on the actors as well as on the list rows, since an actor left
  // behind would stay in the view without a row to select it by.
  EXPECT_EQ(window->_actors.size(), 1u);
  window->undo_action->trigger();
  EXPECT_TRUE(window->_actors.empty());
  EXPECT_EQ(window->scene_list->count(), 0);
  EXPECT_TRUE(window->redo_action->isEnabled());
  window->redo_action->trigger();
  EXPECT_EQ(window->scene_list->count(), 1);
}

namespace {

// Waits up to about 4 seconds, in 400 steps of 10 ms. QTest::qWait runs the event loop, so the
// window's job timer can fire meanwhile. The condition is tested once more at the end, so a
// success in the last step still counts.
bool poll_until(MainWindow& window, const std::function<bool()>& done) {
  for (int i = 0; i < 400 && !done(); ++i) QTest::qWait(10);
  return done();
}

}  // namespace

TEST_F(WindowTest, JobLineRunsToCompletion) {
  show();
  // Works as a gate with two positions. While it is false the job waits before reporting anything,
  // so the first label can be read; true lets it report and then holds it there, so the progress
  // text cannot vanish before it is checked; false again lets it finish.
  std::atomic<bool> go{false};
  bool finished = false;
  JobOptions options;
  options.on_done = [&](const JobPtr&) { finished = true; };
  JobPtr job = window->run_job("Analyze part", [&](JobContext& context) -> std::any {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    context.progress(0.05, "Counting edges");
    while (go) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 1;
  }, options);
  ASSERT_TRUE(job);
  EXPECT_TRUE(window->job_label->isVisible());
  EXPECT_EQ(window->job_label->text().toStdString(), "Analyze part…");
  EXPECT_EQ(window->job_progress->value(), 0);
  go = true;
  ASSERT_TRUE(poll_until(*window, [&] { return window->job_label->text().contains("Counting"); }));
  EXPECT_EQ(window->job_label->text().toStdString(), "Analyze part: Counting edges");
  // The job reports a fraction and the bar shows percent: 0.05 becomes 5.
  EXPECT_EQ(window->job_progress->value(), 5);
  // The longer text is shown whole: the label grows with it.
  QApplication::processEvents();
  EXPECT_GE(window->job_label->width(), window->job_label->sizeHint().width());
  go = false;
  ASSERT_TRUE(poll_until(*window, [&] { return finished; }));
  EXPECT_FALSE(window->job_label->isVisible());
  EXPECT_FALSE(window->_job_timer->isActive());
}

// The report of a finished job opens with the job line already gone: no progress
// and no Cancel behind a result that is there.
TEST_F(WindowTest, AReportOpensAfterItsJobLineIsGone) {
  show();
  auto part = window->scene.add("part", closed_cube());
  select(part->id());
  // Both start as true so that the checks fail if the box never opens and the answer below never
  // runs.
  bool line_seen = true, cancel_seen = true;
  ModalAnswers answers({[&](QWidget* widget) {
    line_seen = window->job_label->isVisible() || window->job_progress->isVisible();
    cancel_seen = window->job_cancel_button->isVisible();
    qobject_cast<QMessageBox*>(widget)->button(QMessageBox::Ok)->click();
  }});
  // The analysis runs as a job and its report opens later from the event loop, inside the poll
  // below. That is why the answer has to be in place before this call.
  window->analyze_selected();
  ASSERT_TRUE(poll_until(*window, [&] { return answers.used() == 1 && !window->jobs.busy(); }));
  EXPECT_EQ(answers.boxes()[0].title, "Analysis of part");
  EXPECT_FALSE(line_seen);
  EXPECT_FALSE(cancel_seen);

  // The same for a failure box, and for a job whose own callback opens a box.
  ModalAnswers failure({[&](QWidget* widget) {
    line_seen = window->job_label->isVisible();
    qobject_cast<QMessageBox*>(widget)->button(QMessageBox::Ok)->click();
  }});
  // The first box left this at false. Without the reset the last check would pass even if the
  // failure box never looked at the job line.
  line_seen = true;
  window->run_job("Remesh part", [](JobContext&) -> std::any { throw std::runtime_error("no triangles"); });
  ASSERT_TRUE(poll_until(*window, [&] { return failure.used() == 1 && !window->jobs.busy(); }));
  EXPECT_FALSE(line_seen);
}

TEST_F(WindowTest, CancelStopsTheShownJobOnly) {
  show();
  // Runs for at least 2 seconds if nobody stops it and asks about cancelling in every round, so a
  // cancel takes effect within a step or so. A job that never calls check_cancelled() would not
  // notice it.
  auto spin = [](JobContext& context) -> std::any {
    for (int i = 0; i < 2000; ++i) {
      context.check_cancelled();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
  };
  JobPtr first = window->run_job("Remesh part", spin);
  JobOptions io;
  // Marks the job as file work. It still counts in the label as queued behind the shown job.
  io.io = true;
  JobPtr save = window->run_job("Autosave", [](JobContext&) -> std::any {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
  }, io);
  EXPECT_TRUE(window->job_label->text().endsWith(" (+1 queued)"));
  // The button acts on the job in the label, the remesh. The save must still run to its end, since
  // cancelling a computation may not drop a file being written.
  window->job_cancel_button->click();
  ASSERT_TRUE(poll_until(*window, [&] { return !window->jobs.busy(); }));
  EXPECT_EQ(first->state(), JobState::CANCELLED);
  EXPECT_EQ(save->state(), JobState::DONE);
  EXPECT_EQ(window->statusBar()->currentMessage().toStdString(), "Remesh part cancelled");
}

TEST_F(WindowTest, MovedInputMakesTheJobStale) {
  show();
  auto part = window->scene.add("part", closed_cube());
  std::atomic<bool> go{false};
  JobOptions options;
  // Names the objects the job depends on. A change to one of them while the job runs makes the
  // result stale.
  options.inputs = {part->id()};
  JobPtr job = window->run_job("Smooth part", [&](JobContext&) -> std::any {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 0;
  }, options);
  // The gate is still closed, so the move is certain to happen before the job can finish. Opening
  // it first would turn the outcome into a race.
  window->scene.set_transform(part->id(), moved(1, 0, 0));
  go = true;
  ASSERT_TRUE(poll_until(*window, [&] { return !window->jobs.busy(); }));
  EXPECT_EQ(job->state(), JobState::STALE);
  EXPECT_EQ(window->statusBar()->currentMessage().toStdString(),
            "Smooth part: result discarded because the mesh changed while it ran");
}


TEST_F(WindowTest, TheDockListHoldsThePanelsThatExist) {
  const std::vector<ToolPanel*> expected{window->cut_tool,        window->transform_tool,
                                         window->holes_tool,      window->cleanup_tool,
                                         window->islands_tool,    window->autorepair_tool,
                                         window->reduce_tool,     window->smooth_tool,
                                         window->remesh_tool,     window->sculpt_tool,
                                         window->combine_tool,    window->autofit_tool,
                                         window->printcheck_tool,
                                         window->measure_tool,    window->make_solid_tool,
                                         window->compare_tool,    window->hollow_tool,
                                         window->intersections_tool};
  // Compares pointers in order, so the sequence of the panels counts as well as which ones are
  // there. A new panel has to be added at the same place in both lists.
  EXPECT_EQ(window->tool_panels, expected);
  for (ToolPanel* panel : window->tool_panels) {
    EXPECT_EQ(window->dockWidgetArea(panel), Qt::RightDockWidgetArea);
    // isHidden() reports the panel's own state and so works although the window is not shown;
    // isVisible() would be false for every panel here.
    EXPECT_TRUE(panel->isHidden());
  }
}

TEST_F(WindowTest, FailedJobShowsOneWarningBox) {
  show();
  bool abandoned = false;
  JobOptions options;
  options.on_abandoned = [&](const JobPtr&) { abandoned = true; };
  QString informative;
  bool has_details = false;
  JobPtr job;
  // The second answer is a spare. If the failure opened another box, reject() would close it and
  // used() would read 2, where a missing answer could leave the test stuck in the box.
  ModalAnswers answers({[&](QWidget* widget) {
                          auto* box = qobject_cast<QMessageBox*>(widget);
                          informative = box->informativeText();
                          has_details = !box->detailedText().isEmpty();
                          box->button(QMessageBox::Ok)->click();
                        },
                        reject()});
  job = window->run_job("Remesh part", [](JobContext&) -> std::any {
    throw std::runtime_error("the mesh has no triangles");
  }, options);
  ASSERT_TRUE(poll_until(*window, [&] { return !window->jobs.busy(); }));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->state(), JobState::FAILED);
  // A failed job ends through on_abandoned, so a caller that set something up before starting can
  // undo it there.
  EXPECT_TRUE(abandoned);
  ASSERT_EQ(answers.used(), 1u) << "one box";
  EXPECT_EQ(answers.boxes()[0].title, "Remesh part");
  EXPECT_EQ(answers.boxes()[0].text, "Remesh part failed: the mesh has no triangles");
  EXPECT_EQ(informative, "Nothing in the document was changed.");
  EXPECT_TRUE(has_details);
  EXPECT_FALSE(window->job_label->isVisible());
}

TEST_F(WindowTest, FullQueueRefusesTheFifthComputeJobButNotASave) {
  show();
  std::atomic<bool> go{false};
  // Each job gets a copy of this lambda, but all copies refer to the one flag above. The test
  // therefore has to wait until no job is left before it returns and the flag goes away.
  auto wait = [&](JobContext&) -> std::any {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 0;
  };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(window->run_job("Smooth " + std::to_string(i), wait));
  {
    ModalAnswers answers({press(QMessageBox::Ok)});
    // A refused job gives back an empty JobPtr after the box has been closed, so callers have to
    // test the result before using it.
    EXPECT_FALSE(window->run_job("Reduce part", wait));
    ASSERT_EQ(answers.boxes().size(), 1u);
    EXPECT_EQ(answers.boxes()[0].title, "Reduce part");
    EXPECT_EQ(answers.boxes()[0].text,
              "4 jobs are already running or waiting. Wait for one to finish or cancel it.");
  }
  // The shown job is not counted as queued: four jobs in all give +3, and the save below makes it
  // +4.
  EXPECT_TRUE(window->job_label->text().endsWith(" (+3 queued)"));

  JobOptions io;
  io.io = true;
  EXPECT_TRUE(window->run_job("Save project", wait, io)) << "file jobs are never refused";
  EXPECT_TRUE(window->job_label->text().endsWith(" (+4 queued)"));
  go = true;
  ASSERT_TRUE(poll_until(*window, [&] { return !window->jobs.busy(); }));
  EXPECT_FALSE(window->job_label->isVisible());
  EXPECT_FALSE(window->_job_timer->isActive());
}

TEST_F(WindowTest, DoubleClickOnARowRenamesOnce) {
  auto part = window->scene.add("part", closed_cube());
  select(part->id());
  ModalAnswers answers({reject(), reject()});
  // Emits the list's signal directly, so the test needs no mouse position. The spare second
  // reject() closes a second dialog, should the signal be connected twice, and the count then
  // gives it away.
  Q_EMIT window->scene_list->itemDoubleClicked(window->scene_list->currentItem());
  EXPECT_EQ(answers.used(), 1u) << "one rename dialog";
  EXPECT_EQ(part->name(), "part");
}

TEST_F(WindowTest, AnErrorFromAJobCallbackLeavesTheWindowRunning) {
  show();
  int calls = 0;
  JobOptions options;
  // The callback throws on purpose. The count shows that the same result is not delivered again on
  // the next tick, and the second job shows that the error did not keep later jobs from finishing.
  options.on_done = [&](const JobPtr&) {
    ++calls;
    throw std::runtime_error("callback broke");
  };
  ASSERT_TRUE(window->run_job("Analyze part", [](JobContext&) -> std::any { return 1; }, options));
  JobPtr second = window->run_job("Smooth part", [](JobContext&) -> std::any { return 2; });
  // The tick that met the error passed it on after finishing every job; the next one
  // hides the job line and stops the poll.
  ASSERT_TRUE(poll_until(*window, [&] { return !window->_job_timer->isActive(); }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(second->state(), JobState::DONE);
  EXPECT_FALSE(window->job_label->isVisible());
}
