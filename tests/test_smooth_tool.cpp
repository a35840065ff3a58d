/*
 * Drives the mesh smoothing panel through a real main window and checks what a user would see:
 * report texts, button states, which actor is drawn, and the undo stack. A test adds a mesh,
 * selects it and then calls start_smooth(), since the tool takes its object and scope from the
 * selection at that moment. Previews and Apply jobs finish asynchronously, so tests spin the event
 * loop until the tool reports a result or closes. The window, its scene and its tool are shared by
 * the steps of a test, so later checks build on the state left by earlier ones.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <vtkActor.h>
#include <vtkCallbackCommand.h>
#include <vtkCellArray.h>
#include <vtkMapper.h>
#include <vtkCommand.h>
#include <vtkRenderer.h>
#include <vtkPolyData.h>

#include "support/fixtures.h"
#include "support/panel_window.h"
#include "support/qt_app.h"
#include "tovrik/main_window.h"
#include "tovrik/panels.h"
#include "tovrik/smooth_tool.h"
#include "tovrik/spin.h"
#include "tovrik/view.h"

using namespace tovrik;
using tovrik::testing::sphere;

TOVRIK_QT_TEST_APPLICATION();

namespace {

// Adds shortcuts for the smoothing panel to the window fixture. They read the live widgets and
// actors at each call, so a value from before a step must be saved if it is to be compared
// afterwards.
class SmoothToolTest : public tovrik::testing::PanelWindowTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the next line reads the tool out of window.
    PanelWindowTest::SetUp();
    tool = window->smooth_tool;
  }

  std::string report() const { return tool->report->text().toStdString(); }
  bool object_drawn(const std::string& id) const { return window->_actors.at(id)->GetVisibility() != 0; }

  // Presses Preview and waits for the preview job's result.
  void preview() {
    tool->preview_button->setChecked(true);
    // qWaitFor keeps processing events while it polls, up to ten seconds. On a timeout the ASSERT
    // leaves only this helper, not the calling test, so callers that dereference the preview actor
    // or the result check it themselves.
    ASSERT_TRUE(QTest::qWaitFor([&] { return tool->has_result(); }, 10000));
  }

  // Borrowed from window in SetUp; nothing here deletes it.
  SmoothTool* tool = nullptr;
};

// Builds the ids 0 to n-1, so 12 gives 0 through 11. The count must not be negative, and the mesh
// needs at least that many triangles for the ids to be meaningful.
std::vector<std::int64_t> first_faces(int n) {
  std::vector<std::int64_t> faces(n);
  for (int i = 0; i < n; ++i) faces[i] = i;
  return faces;
}

TEST_F(SmoothToolTest, OpensWithHeadingDefaultsAndTheScopeOfTheSelection) {
  const std::string id = add("ball", sphere(16));
  window->_select(id);
  window->start_smooth();
  ASSERT_TRUE(tool->active());
  EXPECT_EQ(tool->windowTitle(), "Smooth");
  EXPECT_FALSE(tool->isHidden());
  EXPECT_EQ(tool->width(), SmoothTool::PANEL_WIDTH);
  const auto mesh = window->scene.get(id)->mesh();
  EXPECT_EQ(tool->heading->text().toStdString(),
            "<b>ball</b> — " + std::to_string(mesh->GetNumberOfPoints()) + " vertices.");
  EXPECT_EQ(report(), "Preview shows the smoothed surface and how much it shrinks.");
  EXPECT_TRUE(tool->whole_button->isChecked());
  EXPECT_FALSE(tool->selected_button->isEnabled());
  EXPECT_EQ(tool->selected_button->text(), "Selected triangles");
  EXPECT_EQ(tool->selected_button->toolTip(), "Select triangles first: Lasso or Brush on the right-hand strip");
  EXPECT_FALSE(tool->angle_field->isEnabled());

  const SmoothSettings s = tool->settings();
  EXPECT_EQ(s, SmoothSettings{});
  tool->method_box->setCurrentIndex(1);
  // The angle only matters when features are preserved, so its field is disabled until this box is
  // ticked.
  tool->features_box->setChecked(true);
  EXPECT_TRUE(tool->angle_field->isEnabled());
  EXPECT_EQ(tool->settings().method, LAPLACIAN);
  EXPECT_TRUE(tool->settings().preserve_features);

  // Twelve selected triangles: the scope follows them at the next opening.
  const auto faces = first_faces(12);
  window->selection.select_faces(id, faces);
  window->start_smooth();
  EXPECT_TRUE(tool->selected_button->isChecked());
  EXPECT_TRUE(tool->selected_button->isEnabled());
  EXPECT_EQ(tool->selected_button->text(), "Selected triangles (12)");
  EXPECT_TRUE(tool->selected_button->toolTip().isEmpty());

  // Clearing the selection keeps the checked button usable but refuses to run.
  tool->preview_button->setChecked(true);
  window->selection.clear_faces();
  EXPECT_EQ(tool->selected_button->text(), "Selected triangles (none)");
  EXPECT_TRUE(tool->selected_button->isEnabled());
  EXPECT_FALSE(tool->apply_button->isEnabled());
  EXPECT_EQ(report(), NOTHING_SELECTED);
  EXPECT_FALSE(tool->preview_timer()->isActive());
  EXPECT_EQ(tool->current_job(), nullptr);
}

TEST_F(SmoothToolTest, PreviewReportsAndDrawsThenApplyCommitsItAsOneStep) {
  const std::string id = add("ball", sphere(16));
  window->_select(id);
  window->start_smooth();
  tool->method_box->setCurrentIndex(1);  // Laplacian shrinks a sphere noticeably
  tool->passes_field->setValue(50);
  preview();
  const std::string text = report();
  // Searching backwards from position 0 can match only at the very start, so the result is 0 when
  // the report begins with this word and npos otherwise.
  EXPECT_EQ(text.rfind("Moved ", 0), 0u) << text;
  // The minus sign is part of the match: the sphere must have lost volume, not just changed it.
  EXPECT_NE(text.find("Volume change -"), std::string::npos) << text;
  EXPECT_NE(text.find("Noticeable shrinkage"), std::string::npos) << text;
  // The preview must have run on the full mesh, because that is what lets apply() below commit it
  // directly.
  EXPECT_EQ(text.find("copy for speed"), std::string::npos) << text;
  ASSERT_NE(tool->preview_actor(), nullptr);
  EXPECT_FALSE(object_drawn(id));
  tool->show_original->setChecked(true);
  EXPECT_EQ(tool->preview_actor(), nullptr);
  EXPECT_TRUE(object_drawn(id));
  tool->show_original->setChecked(false);

  const auto before_steps = window->undo_stack.undo_count();
  // Taken before apply(), which closes the tool, so the committed points can still be compared
  // with the previewed ones.
  const Mesh smoothed = tool->smooth_result()->mesh;
  tool->apply();
  // A fitting full-resolution result is committed without a new job.
  EXPECT_FALSE(tool->active());
  EXPECT_TRUE(tool->isHidden());
  EXPECT_EQ(window->undo_stack.undo_count(), before_steps + 1);
  EXPECT_EQ(window->undo_stack.undo_label(), "Smooth (Laplacian)");
  EXPECT_EQ(status(), "Smoothing applied. Undo with ⌘Z.");
  EXPECT_TRUE(object_drawn(id));
  const auto mesh = window->scene.get(id)->mesh();
  ASSERT_EQ(mesh->GetNumberOfPoints(), smoothed->GetNumberOfPoints());
  double p[3], q[3];
  mesh->GetPoint(7, p);
  smoothed->GetPoint(7, q);
  // Compared exactly, without a tolerance: the commit must carry over the previewed coordinates.
  EXPECT_EQ(p[0], q[0]);
  EXPECT_EQ(p[2], q[2]);
}

TEST_F(SmoothToolTest, ANewPreviewOfTheSameTrianglesIsDrawnOnTheSameActorWithItsOwnPoints) {
  // Smoothing moves points and keeps the triangles: the next preview is drawn by the
  // actor already there, over the triangle table it already holds, so that only the
  // points are uploaded again. It must show the new points, not the old ones.
  show();
  const std::string id = add("ball", sphere(16));
  window->_select(id);
  window->start_smooth();
  preview();
  vtkActor* actor = tool->preview_actor();
  ASSERT_NE(actor, nullptr);
  // Looks the actor up again at each call, so it follows a replaced actor. It must not be called
  // while there is no preview actor.
  auto drawn = [&] { return vtkPolyData::SafeDownCast(tool->preview_actor()->GetMapper()->GetInput()); };
  vtkCellArray* triangles = drawn()->GetPolys();

  // Preview is still pressed, so changing the field asks for a new result. The wait below depends
  // on the old result ceasing to count at once; otherwise it would return immediately with the
  // previous points.
  tool->passes_field->setValue(tool->passes_field->value() + 15);
  ASSERT_TRUE(QTest::qWaitFor([&] { return tool->has_result(); }, 10000));
  EXPECT_EQ(tool->preview_actor(), actor);
  EXPECT_TRUE(window->plotter->renderer()->HasViewProp(actor));
  EXPECT_EQ(drawn()->GetPolys(), triangles);
  const Mesh result = tool->smooth_result()->mesh;
  ASSERT_EQ(drawn()->GetNumberOfPoints(), result->GetNumberOfPoints());
  // The first, one inner and the last point are sampled; the last would reveal an update that
  // stopped short.
  for (vtkIdType i : {vtkIdType{0}, vtkIdType{7}, result->GetNumberOfPoints() - 1}) {
    double p[3], q[3];
    drawn()->GetPoint(i, p);
    result->GetPoint(i, q);
    EXPECT_EQ(p[0], q[0]);
    EXPECT_EQ(p[1], q[1]);
    EXPECT_EQ(p[2], q[2]);
  }
  EXPECT_FALSE(object_drawn(id));

  // Without the preview on screen the next one starts from a new actor again.
  tool->show_original->setChecked(true);
  EXPECT_EQ(tool->preview_actor(), nullptr);
  tool->show_original->setChecked(false);
  ASSERT_NE(tool->preview_actor(), nullptr);
  // A new actor draws the result mesh object itself, hence the pointer comparison. No wait is
  // needed, since hiding the preview did not discard its result.
  EXPECT_EQ(drawn(), tool->smooth_result()->mesh.Get());
}

TEST_F(SmoothToolTest, AFinishedPreviewIsDrawnInOneRenderThatShowsItInPlaceOfTheObject) {
  // Each render the preview's arrival makes is recorded with what it draws: the
  // preview in the view and the object's own drawing hidden.
  show();
  const std::string id = add("ball", sphere(16));
  window->_select(id);
  window->start_smooth();
  QTest::qWait(100);  // the dock's arrival resizes the view, which draws again once
  // The callback is a plain function pointer and cannot capture, so everything it needs travels
  // through this struct as client data. It lives on the stack, so the observer must be removed
  // before the test returns.
  struct Seen {
    SmoothTool* tool;
    vtkActor* object;
    vtkRenderer* renderer;
    std::vector<bool> as_it_stays;  // per render
  } seen{tool, window->_actors.at(id), window->plotter->renderer(), {}};
  vtkNew<vtkCallbackCommand> observer;
  observer->SetClientData(&seen);
  observer->SetCallback([](vtkObject*, unsigned long, void* data, void*) {
    auto& s = *static_cast<Seen*>(data);
    vtkActor* preview = s.tool->preview_actor();
    // The null test comes first because the later terms dereference the preview actor. The entry
    // is true only when the preview is visible in the renderer and the object is hidden.
    s.as_it_stays.push_back(preview != nullptr && s.renderer->HasViewProp(preview) && preview->GetVisibility() &&
                            !s.object->GetVisibility());
  });
  // StartEvent fires as the renderer begins to draw, so each entry records the state that render
  // is about to show.
  const unsigned long tag = seen.renderer->AddObserver(vtkCommand::StartEvent, observer);
  preview();
  // Removed before the ASSERT, which could return from the test and leave the renderer with a
  // pointer to a dead struct.
  seen.renderer->RemoveObserver(tag);
  ASSERT_NE(tool->preview_actor(), nullptr);
  // The whole vector is compared, so the number of renders counts too. Hiding the object in one
  // render and adding the preview in another would give two entries, and no render at all would
  // give none.
  EXPECT_EQ(seen.as_it_stays, std::vector<bool>{true});

  // Ticking "Show original" takes the preview away in one render as well.
  seen.as_it_stays.clear();
  const unsigned long again = seen.renderer->AddObserver(vtkCommand::StartEvent, observer);
  tool->show_original->setChecked(true);
  seen.renderer->RemoveObserver(again);
  EXPECT_EQ(seen.as_it_stays, std::vector<bool>{false});
  EXPECT_TRUE(object_drawn(id));
}

TEST_F(SmoothToolTest, ARefusedCommitKeepsTheResultForTheNextApply) {
  const std::string id = add("ball", sphere(12));
  window->_select(id);
  window->start_smooth();
  preview();
  // Locked only after the preview has finished, so that the refusal comes from the commit and not
  // from opening the tool.
  window->scene.set_locked(id, true);
  tool->apply();
  EXPECT_TRUE(tool->active());
  EXPECT_NE(report().find("⚠ Not applied: 'ball' is locked."), std::string::npos) << report();
  EXPECT_EQ(report().rfind("Moved ", 0), 0u);
  EXPECT_TRUE(tool->has_result());
  window->scene.set_locked(id, false);
  // Counted after the refused attempt, so the single added step belongs to the second apply().
  const auto steps = window->undo_stack.undo_count();
  tool->apply();
  EXPECT_EQ(tool->current_job(), nullptr);
  EXPECT_FALSE(tool->active());
  EXPECT_EQ(window->undo_stack.undo_count(), steps + 1);
}

TEST_F(SmoothToolTest, ApplyComputesWhenNothingFitsAndAFieldChangeCancelsIt) {
  const std::string id = add("ball", sphere(12));
  window->_select(id);
  window->start_smooth();
  tool->apply();
  // No wait separates apply() from these checks: the text and the job must be in place when it
  // returns.
  EXPECT_EQ(report(), "Smoothing…");
  ASSERT_NE(tool->current_job(), nullptr);
  EXPECT_TRUE(tool->applying());
  // A spin box signals only an actual change, so the value has to differ from the current one for
  // the Apply to be cancelled.
  tool->passes_field->setValue(3);
  EXPECT_EQ(report(), APPLY_CANCELLED);
  EXPECT_EQ(tool->current_job(), nullptr);
  // With Preview pressed the cancelled Apply is followed by a preview.
  tool->apply();
  tool->preview_button->setChecked(true);
  EXPECT_EQ(report(), std::string(APPLY_CANCELLED) + " Computing preview…");

  // An Apply job that runs to its end commits and closes.
  tool->apply();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !tool->active(); }, 10000));
  // The method box was left untouched, so the label names the default method.
  EXPECT_EQ(window->undo_stack.undo_label(), "Smooth (Taubin)");
}

TEST_F(SmoothToolTest, TheReportSaysWhichVerticesWereKeptToAvoidCrossings) {
  // A slab with 0.02-long triangles beside 41-long ones: smoothing would fold its
  // fine end through the faces beside it, so some vertices stay in place.
  std::vector<double> xs;
  // The fourth power crowds the stations towards zero: i = 1 gives 100/4096, about 0.024, while i
  // = 7 gives about 58.6, leaving a last step of about 41.4 up to 100.
  for (int i = 0; i <= 8; ++i) xs.push_back(100.0 * std::pow(i / 8.0, 4.0));
  const std::string id = add("slab", tovrik::testing::gridded_box(xs, {0.0, 2.5, 5.0, 7.5, 10.0}, {0.0, 0.5}));
  window->_select(id);
  window->start_smooth();
  preview();
  const SmoothResult* r = tool->smooth_result();
  ASSERT_NE(r, nullptr);
  // Guards the text check below, which is only meaningful when at least one vertex was held.
  ASSERT_GT(r->held_vertices, 0);
  EXPECT_NE(report().find("⚠ Kept " + std::to_string(r->held_vertices) +
                          " vertices in place: moving them would have made the surface cross itself."),
            std::string::npos)
      << report();
  EXPECT_EQ(report().find("Not checked"), std::string::npos) << report();
}

TEST_F(SmoothToolTest, LockedObjectsAreRefusedAndClosingRestoresTheObject) {
  const std::string id = add("ball", sphere(12));
  window->_select(id);
  window->scene.set_locked(id, true);
  // Queued before start_smooth() because the refusal opens a modal box that blocks inside that
  // call. The box's own event loop fires the timer, which closes it; queued afterwards, it would
  // never get the chance.
  QTimer::singleShot(0, [] {
    if (auto* box = QApplication::activeModalWidget()) box->close();
  });
  window->start_smooth();
  EXPECT_FALSE(tool->active());
  window->scene.set_locked(id, false);

  window->start_smooth();
  preview();
  EXPECT_FALSE(object_drawn(id));
  tool->passes_field->setValue(20);
  // The new preview does not start within setValue(), so the test waits for a job to exist and
  // closes the tool while one is under way.
  ASSERT_TRUE(QTest::qWaitFor([&] { return tool->current_job() != nullptr; }, 5000));
  // Keeps a handle of its own, because the tool lets go of the job on closing and the cancel flag
  // is read after that.
  const JobPtr job = tool->current_job();
  tool->cancel_button->click();
  EXPECT_FALSE(tool->active());
  EXPECT_TRUE(job->cancel_requested());
  EXPECT_EQ(tool->preview_actor(), nullptr);
  EXPECT_TRUE(object_drawn(id));
  EXPECT_FALSE(tool->preview_button->isChecked());
}

}  // namespace
