#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <vtkActor.h>
#include <vtkPolyData.h>

#include "support/fixtures.h"
#include "support/modal.h"
#include "support/panel_window.h"
#include "support/qt_app.h"
#include "tovrik/core/commands.h"
#include "tovrik/intersections.h"
#include "tovrik/main_window.h"
#include "tovrik/primitives.h"
#include "tovrik/rebuild_tool.h"

using namespace tovrik;
using tovrik::testing::closed_cube;
using tovrik::testing::joined;

TOVRIK_QT_TEST_APPLICATION();

namespace {

MeshBuffers shape(const char* kind, double width, double depth, double height) {
  ShapeSize size;
  size.width = width;
  size.depth = depth;
  size.height = height;
  size.segments = 16;
  return to_buffers(make_shape(kind, size));
}

// A 20 mm box with a closed peg pushed through its top and its +X side: two closed
// parts whose surfaces cross.
Mesh box_with_peg() {
  MeshBuffers peg = shape(CYLINDER, 6, 0, 30);
  peg.points.col(0).array() += 8.0;
  peg.points.col(2).array() += 5.0;
  return mesh_from_buffers(joined({shape(BOX, 20, 20, 20), peg}));
}

Matrix4 moved_by(double x) {
  Matrix4 m = Matrix4::Identity();
  m(0, 3) = x;
  return m;
}

class RebuildToolTest : public tovrik::testing::PanelWindowTest {
 protected:
  void SetUp() override {
    PanelWindowTest::SetUp();
    tool = window->intersections_tool;
  }

  std::string report() const { return tool->report->text().toStdString(); }
  const IntersectionResult& result() const { return std::any_cast<const IntersectionResult&>(tool->result()); }
  bool object_drawn(const std::string& id) const { return window->_actors.at(id)->GetVisibility() != 0; }

  IntersectionsTool* tool = nullptr;
};

TEST_F(RebuildToolTest, ACleanMeshHasNothingToApply) {
  show();
  const std::string id = add("cube", closed_cube(10));
  window->_select(id);
  window->intersections_action->trigger();
  ASSERT_TRUE(tool->active());
  EXPECT_EQ(tool->windowTitle(), "Fix Self-Intersections");
  EXPECT_EQ(tool->width(), RebuildTool::PANEL_WIDTH);
  EXPECT_EQ(tool->object_line->text().toStdString(), "<b>cube</b> — 12 triangles, mm.");
  // The preview starts as the panel opens.
  EXPECT_TRUE(tool->job().running());
  EXPECT_EQ(report(), "Working… (the status bar shows the progress)");
  finish_jobs();
  ASSERT_TRUE(tool->has_result());
  EXPECT_EQ(report(), "Crossing triangles: 0 → 0.<br>No triangles cross each other.");

  const std::size_t steps = window->undo_stack.undo_count();
  tool->apply_button->click();
  EXPECT_FALSE(window->jobs.busy());
  EXPECT_EQ(status().toStdString(), "Nothing was changed, so there is nothing to apply.");
  EXPECT_EQ(window->undo_stack.undo_count(), steps);
  EXPECT_TRUE(tool->active());
  EXPECT_TRUE(tool->has_result());
}

TEST_F(RebuildToolTest, ABoxWithAPegIsJoinedAndApplyIsOneUndoStep) {
  show();
  const std::string id = add("box <1>", box_with_peg());
  const MeshBuffers before = to_buffers(window->scene.get(id)->mesh());
  tool->start(id);
  finish_jobs();
  ASSERT_TRUE(tool->has_result());
  const std::int64_t crossing = result().crossing_before;
  ASSERT_GT(crossing, 0);
  EXPECT_EQ(report(), "Crossing triangles: " + std::to_string(crossing) +
                          " → 0.<br>• Joined 2 overlapping closed parts into one with a Boolean union.<br>All " +
                          std::to_string(crossing) + " crossing triangles are gone.");
  // The result is drawn in place of the object; Show original switches back.
  EXPECT_FALSE(object_drawn(id));
  EXPECT_TRUE(tool->has_drawings());
  tool->show_original->setChecked(true);
  EXPECT_TRUE(object_drawn(id));
  EXPECT_FALSE(tool->has_drawings());
  tool->show_original->setChecked(false);
  EXPECT_FALSE(object_drawn(id));

  // Moving the object keeps the result, and Apply commits it without a new job.
  window->undo_stack.push(std::make_shared<SetTransformCommand>(id, moved_by(5.0)));
  ASSERT_TRUE(tool->has_result());
  const std::size_t steps = window->undo_stack.undo_count();
  tool->apply_button->click();
  EXPECT_FALSE(window->jobs.busy());
  EXPECT_EQ(window->undo_stack.undo_count(), steps + 1);
  EXPECT_EQ(*window->undo_stack.undo_label(), "Fix self-intersections (" + std::to_string(crossing) + " → 0)");
  EXPECT_EQ(status().toStdString(), "Fix Self-Intersections applied. Undo with ⌘Z.");
  EXPECT_FALSE(tool->active());
  EXPECT_TRUE(tool->isHidden());
  EXPECT_TRUE(object_drawn(id));
  EXPECT_EQ(crossing_faces(window->scene.get(id)->mesh()).size(), 0);

  window->undo_stack.undo();
  const MeshBuffers after = to_buffers(window->scene.get(id)->mesh());
  EXPECT_EQ(after.points, before.points);
  EXPECT_EQ(after.triangles, before.triangles);
}

TEST_F(RebuildToolTest, AMeshEditDropsTheResultAndCancelsARunningApply) {
  const std::string id = add("box", box_with_peg());
  tool->start(id);
  finish_jobs();
  ASSERT_TRUE(tool->has_result());
  // Scaling is more than a move: the result goes.
  Matrix4 scaled = Matrix4::Identity();
  scaled.topLeftCorner<3, 3>() *= 2.0;
  window->undo_stack.push(std::make_shared<SetTransformCommand>(id, scaled));
  EXPECT_FALSE(tool->has_result());
  EXPECT_EQ(report(), "");

  // Apply without a result computes one; a mesh edit meanwhile cancels it, and the
  // job's late callbacks are ignored.
  tool->apply();
  ASSERT_TRUE(tool->job().running());
  EXPECT_TRUE(tool->applying());
  const JobPtr dropped = tool->job().job();
  window->undo_stack.push(std::make_shared<ReplaceMeshCommand>(id, closed_cube(10), "Replace"));
  EXPECT_FALSE(tool->job().running());
  EXPECT_EQ(report(), APPLY_CANCELLED);
  const std::size_t steps = window->undo_stack.undo_count();
  finish_jobs();
  EXPECT_FALSE(tool->has_result());
  EXPECT_EQ(report(), APPLY_CANCELLED);
  EXPECT_EQ(window->undo_stack.undo_count(), steps);
  EXPECT_TRUE(tool->active());

  // A preview started again is the panel's job; removing the object closes the panel.
  tool->preview();
  EXPECT_NE(tool->job().job(), dropped);
  finish_jobs();
  EXPECT_EQ(report(), "Crossing triangles: 0 → 0.<br>No triangles cross each other.");
  window->scene.remove(id);
  EXPECT_FALSE(tool->active());
  EXPECT_FALSE(tool->has_result());
}

TEST_F(RebuildToolTest, ARefusedCommitKeepsTheResultWithTheReason) {
  const std::string id = add("box", box_with_peg());
  tool->start(id);
  finish_jobs();
  ASSERT_TRUE(tool->has_result());
  const std::string shown = report();
  window->scene.set_locked(id, true);
  tool->apply();
  EXPECT_EQ(report(), shown + "<br><span style='color:#f0a04b'>⚠ Not applied: 'box' is locked.</span>");
  EXPECT_EQ(status().toStdString(), "'box' is locked");
  EXPECT_TRUE(tool->active());
  EXPECT_TRUE(tool->has_result());
  EXPECT_EQ(window->undo_stack.undo_count(), 1u);
}

TEST_F(RebuildToolTest, ALockedObjectIsRefusedAndTheOpenPanelStays) {
  const std::string open = add("open", box_with_peg());
  const std::string locked = add("kept", closed_cube(10));
  window->scene.set_locked(locked, true);
  window->_select(locked);
  settle();
  tool->start(open);
  struct Case {
    void (MainWindow::*start)();
    std::string title;
  };
  const std::vector<Case> cases{
      {&MainWindow::start_intersections, "Fix self-intersections"},
  };
  for (const Case& c : cases) {
    tovrik::testing::ModalAnswers answers({tovrik::testing::press(QMessageBox::Ok)});
    ((*window).*c.start)();
    ASSERT_EQ(answers.boxes().size(), 1u);
    EXPECT_EQ(answers.boxes()[0].title, c.title);
    EXPECT_EQ(answers.boxes()[0].text, "'kept' is locked. Unlock it first.");
    EXPECT_TRUE(tool->active());
    EXPECT_EQ(tool->object_id(), open);
  }
}

}  // namespace
