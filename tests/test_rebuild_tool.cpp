#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <vtkActor.h>
#include <vtkPolyData.h>

#include "support/fixtures.h"
#include "support/modal.h"
#include "support/panel_window.h"
#include "support/qt_app.h"
#include "tovrik/core/commands.h"
#include "tovrik/intersections.h"
#include "tovrik/main_window.h"
#include "tovrik/numbers.h"
#include "tovrik/operations.h"
#include "tovrik/primitives.h"
#include "tovrik/rebuild_tool.h"
#include "tovrik/solidify.h"
#include "tovrik/spin.h"

using namespace tovrik;
using tovrik::testing::closed_cube;
using tovrik::testing::open_box;
using tovrik::testing::shifted;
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
  window->undo_stack.push(std::make_shared<SetTransformCommand>(id, shifted(5.0, 0, 0)));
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
      {&MainWindow::start_make_solid, "Make solid"},
      {&MainWindow::start_hollow, "Hollow / Thicken"},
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

// The open box with a fin inside it on one of its upright edges: the edge is shared by
// three triangles, so the fin's rim is no loop that a patch can fill, and it keeps the
// wide closing. Its widest hole is the box's 10 mm top, as for the open box.
Mesh fin_box(double side) {
  MeshBuffers b = to_buffers(open_box(side));
  b.points.conservativeResize(b.points.rows() + 1, 3);
  b.points.row(b.points.rows() - 1) = Eigen::RowVector3d(0.5, 0.5, 0.5) * side;
  b.triangles.conservativeResize(b.triangles.rows() + 1, 3);
  b.triangles.row(b.triangles.rows() - 1) << 0, 4, b.points.rows() - 1;
  return mesh_from_buffers(b);
}

class MakeSolidToolTest : public tovrik::testing::PanelWindowTest {
 protected:
  void SetUp() override {
    PanelWindowTest::SetUp();
    tool = window->make_solid_tool;
  }

  std::string report() const { return tool->report->text().toStdString(); }
  std::string grid() const { return tool->grid_line->text().toStdString(); }

  MakeSolidTool* tool = nullptr;
};

TEST_F(MakeSolidToolTest, TheGridLineCountsTheGridTheJobBuilds) {
  const std::string too_many = "<br><span style='color:#f0a04b'>⚠ Too many voxels: lower the detail.</span>";
  struct Case {
    Mesh mesh;
    Units units;
    double scale;
    int detail;
    std::string line;
  };
  // Along each axis the box, the pad and two more voxels on each side, plus one point.
  // The pad is half the gap (at least a voxel) where the closing has the gap's radius:
  // on a closed mesh, and round a rim that gets no patch; where every hole is
  // patched the closing runs at the voxel scale and the pad is one voxel.
  const std::vector<Case> cases{
      // 207 points a side: the gap of two voxels pads one.
      {closed_cube(20), Units::MILLIMETER, 1.0, 200, "Voxel size 0.1 mm, about 8.9 million voxels."},
      // 332 points a side are 36.6 million, under the bound.
      {closed_cube(20), Units::MILLIMETER, 1.0, 325, "Voxel size 0.0615 mm, about 36.6 million voxels."},
      // Shown as placed: a cube drawn twice its size has twice the voxel size.
      {closed_cube(20), Units::INCH, 2.0, 100, "Voxel size 0.4 in, about 1.2 million voxels."},
      // The 12 mm gap patches the 10 mm hole: one voxel of pad, 68 points a side (the
      // 66 voxels across come out a hair over in floating point).
      {open_box(10), Units::MILLIMETER, 1.0, 60, "Voxel size 0.167 mm, about 0.3 million voxels."},
      // The fin's rim keeps the 12 mm gap's closing, which pads 6 mm on each side: 137
      // points a side.
      {fin_box(10), Units::MILLIMETER, 1.0, 60, "Voxel size 0.167 mm, about 2.6 million voxels."},
  };
  for (const Case& c : cases) {
    const std::string id = add("part", c.mesh, c.units);
    if (c.scale != 1.0) {
      Matrix4 scaled = Matrix4::Identity();
      scaled.topLeftCorner<3, 3>() *= c.scale;
      window->scene.set_transform(id, scaled);
    }
    tool->detail_box->setValue(c.detail);
    tool->start(id);
    EXPECT_EQ(grid(), c.line) << c.detail;
    tool->close_tool();
    window->scene.remove(id);
  }
  // The job's grid is the one counted, closed or open, patched or not.
  const std::vector<std::pair<Mesh, std::int64_t>> jobs{
      {closed_cube(20), 68}, {open_box(10), 68}, {fin_box(10), 137}};
  for (const auto& [mesh, side] : jobs) {
    const std::string id = add("part", mesh);
    tool->detail_box->setValue(60);
    tool->start(id);
    tool->preview();
    finish_jobs();
    ASSERT_TRUE(tool->has_result());
    EXPECT_EQ(std::any_cast<const SolidResult&>(tool->result()).voxels, side * side * side) << side;
    tool->close_tool();
    window->scene.remove(id);
  }
  // The line follows the detail and the gap while the panel is open: below the hole's
  // width the gap patches nothing, and its closing pads 2 mm.
  const std::string box = add("box", open_box(10));
  tool->detail_box->setValue(60);
  tool->start(box);
  EXPECT_EQ(grid(), "Voxel size 0.167 mm, about 0.3 million voxels.");
  tool->gap_box->setValue(4.0);
  EXPECT_EQ(grid(), "Voxel size 0.167 mm, about 0.7 million voxels.");
  tool->detail_box->setValue(400);
  EXPECT_EQ(grid(), "Voxel size 0.025 mm, about 180.4 million voxels." + too_many);
}

TEST_F(MakeSolidToolTest, TheGridLineFollowsAnEditOfTheMesh) {
  // The holes decide the pad: the open box's is patched at the 12 mm gap (one voxel
  // of pad), the fin's rim keeps that gap's closing (6 mm). An edit that gives the
  // object the other mesh, and its undo, recount the grid at the same settings.
  const std::string id = add("box", open_box(10));
  tool->detail_box->setValue(60);
  tool->start(id);
  const std::string patched = "Voxel size 0.167 mm, about 0.3 million voxels.";
  EXPECT_EQ(grid(), patched);
  commit_rebuild(window->undo_stack, id, fin_box(10), "edit");
  settle();
  ASSERT_TRUE(tool->active());
  EXPECT_DOUBLE_EQ(tool->gap_box->value(), 12.0);
  EXPECT_EQ(grid(), "Voxel size 0.167 mm, about 2.6 million voxels.");
  window->undo_stack.undo();
  settle();
  EXPECT_EQ(grid(), patched);
}

TEST_F(MakeSolidToolTest, TheGapStartsAboveTheWidestHoleAndFollowsAUnitConversion) {
  const std::string id = add("box", open_box(10));
  tool->detail_box->setValue(100);
  tool->start(id);
  EXPECT_EQ(tool->object_line->text().toStdString(), "<b>box</b> — 10 triangles, mm.");
  // 1.2 × the 10 mm hole; two voxels would be only 0.2 mm.
  EXPECT_DOUBLE_EQ(tool->gap_box->value(), 12.0);
  EXPECT_EQ(tool->gap_box->suffix().toStdString(), " mm");
  EXPECT_EQ(tool->gap_box->decimals(), 3);
  EXPECT_DOUBLE_EQ(tool->gap_box->singleStep(), 0.1);
  EXPECT_EQ(tool->detail_box->value(), 100);

  commit_convert_units(window->undo_stack, id, Units::CENTIMETER);
  settle();
  EXPECT_DOUBLE_EQ(tool->gap_box->value(), 1.2);
  EXPECT_EQ(tool->gap_box->suffix().toStdString(), " cm");

  // A closed mesh starts at two voxels.
  const std::string cube = add("cube", closed_cube(20));
  tool->start(cube);
  EXPECT_DOUBLE_EQ(tool->gap_box->value(), 0.4);
}

TEST_F(MakeSolidToolTest, DefaultsThatWouldNeedTooManyVoxelsLowerTheDetail) {
  // At 200 voxels the 12 mm gap, whose closing the fin's rim keeps, pads the 10 mm
  // box's grid to 446 points a side, 89 million; at 152 it has 340 points a side,
  // under 40 million (at 153, 342).
  const std::string id = add("box", fin_box(10));
  tool->detail_box->setValue(200);
  tool->start(id);
  EXPECT_EQ(tool->detail_box->value(), 152);
  EXPECT_DOUBLE_EQ(tool->gap_box->value(), 12.0);
  EXPECT_EQ(grid(), "Voxel size 0.0658 mm, about 39.3 million voxels.<br><span style='color:#9aa5b1'>The detail "
                    "was lowered from 200 to 152 voxels: at 200 the grid would need 89 million voxels, and the "
                    "most is 40 million.</span>");
  // The note goes once the detail is chosen by hand; a closed cube needs no lowering.
  tool->detail_box->setValue(150);
  EXPECT_EQ(grid().find("lowered"), std::string::npos);
  const std::string cube = add("cube", closed_cube(20));
  tool->detail_box->setValue(200);
  tool->start(cube);
  EXPECT_EQ(tool->detail_box->value(), 200);
  EXPECT_EQ(grid(), "Voxel size 0.1 mm, about 8.9 million voxels.");
  // Nor does the open box: its hole is patched, so its grid pads one voxel, 207
  // points a side.
  const std::string open = add("open", open_box(10));
  tool->start(open);
  EXPECT_EQ(tool->detail_box->value(), 200);
  EXPECT_DOUBLE_EQ(tool->gap_box->value(), 12.0);
  EXPECT_EQ(grid(), "Voxel size 0.05 mm, about 8.9 million voxels.");
}

TEST_F(MakeSolidToolTest, ASheetAtTheDefaultsEnclosesNothing) {
  // A flat 20 mm sheet: its rim is one 20 mm hole, so the default gap of 24 mm pads
  // the grid by 12 mm on every side; the run says what is wrong with the sheet.
  MeshBuffers flat = to_buffers(tovrik::testing::grid(25));
  flat.points *= 20.0;
  const std::string id = add("sheet", mesh_from_buffers(flat));
  tool->detail_box->setValue(60);
  tool->start(id);
  EXPECT_DOUBLE_EQ(tool->gap_box->value(), 24.0);
  tovrik::testing::ModalAnswers answers({tovrik::testing::press(QMessageBox::Ok)});
  tool->preview();
  finish_jobs();
  EXPECT_EQ(report(), "Stopped: it failed. Nothing was changed.");
  ASSERT_EQ(answers.boxes().size(), 1u);
  EXPECT_NE(answers.boxes()[0].text.find("Nothing is enclosed"), std::string::npos) << answers.boxes()[0].text;
}

TEST_F(MakeSolidToolTest, AnOpenBoxIsClosedAndApplyReusesThePreview) {
  show();
  const std::string id = add("box", open_box(10));
  const MeshBuffers before = to_buffers(window->scene.get(id)->mesh());
  window->_select(id);
  tool->detail_box->setValue(32);
  window->make_solid_action->trigger();
  ASSERT_TRUE(tool->active());
  EXPECT_FALSE(tool->job().running());
  tool->preview_button->click();
  EXPECT_EQ(report(), "Working… (the status bar shows the progress)");
  finish_jobs();
  ASSERT_TRUE(tool->has_result());
  const auto& solid = std::any_cast<const SolidResult&>(tool->result());
  const std::string triangles = format_count(solid.mesh->GetNumberOfCells());
  EXPECT_EQ(report().rfind("Closed solid of " + triangles + " triangles, built from voxels of " +
                               format_g3(solid.spacing) + " mm.",
                           0),
            0u)
      << report();
  EXPECT_TRUE(tovrik::testing::closed_and_consistent(solid.mesh));

  // A move keeps the result; Apply records it without a new job.
  window->undo_stack.push(std::make_shared<SetTransformCommand>(id, shifted(3.0, 0, 0)));
  ASSERT_TRUE(tool->has_result());
  const std::size_t steps = window->undo_stack.undo_count();
  tool->apply_button->click();
  EXPECT_FALSE(window->jobs.busy());
  EXPECT_EQ(window->undo_stack.undo_count(), steps + 1);
  EXPECT_EQ(*window->undo_stack.undo_label(), "Make solid (" + triangles + " triangles)");
  EXPECT_EQ(status().toStdString(), "Make Solid applied. Undo with ⌘Z.");
  EXPECT_FALSE(tool->active());
  EXPECT_TRUE(tovrik::testing::closed_and_consistent(window->scene.get(id)->mesh()));

  window->undo_stack.undo();
  const MeshBuffers after = to_buffers(window->scene.get(id)->mesh());
  EXPECT_EQ(after.points, before.points);
  EXPECT_EQ(after.triangles, before.triangles);
}

TEST_F(MakeSolidToolTest, ChangedSettingsRunAgainAndCancelARunningApply) {
  const std::string id = add("box", open_box(10));
  tool->detail_box->setValue(32);
  tool->start(id);
  tool->preview();
  finish_jobs();
  ASSERT_TRUE(tool->has_result());
  // A changed setting drops the result: Apply computes again.
  tool->keep_surface_box->setChecked(false);
  EXPECT_FALSE(tool->has_result());
  tool->apply();
  EXPECT_TRUE(tool->job().running());
  EXPECT_TRUE(tool->applying());
  tool->detail_box->setValue(57);
  EXPECT_FALSE(tool->job().running());
  EXPECT_EQ(report(), APPLY_CANCELLED);
  finish_jobs();
  EXPECT_EQ(window->undo_stack.undo_count(), 1u);
  EXPECT_FALSE(tool->has_result());
  // Scaling the object drops a result, unlike a move.
  tool->preview();
  finish_jobs();
  ASSERT_TRUE(tool->has_result());
  Matrix4 scaled = Matrix4::Identity();
  scaled.topLeftCorner<3, 3>() *= 2.0;
  window->undo_stack.push(std::make_shared<SetTransformCommand>(id, scaled));
  EXPECT_FALSE(tool->has_result());
}

TEST_F(MakeSolidToolTest, TooManyVoxelsFailTheJob) {
  const std::string id = add("cube", closed_cube(20));
  tool->start(id);
  tool->detail_box->setValue(400);
  tovrik::testing::ModalAnswers answers({tovrik::testing::press(QMessageBox::Ok)});
  tool->preview();
  finish_jobs();
  EXPECT_EQ(report(), "Stopped: it failed. Nothing was changed.");
  ASSERT_EQ(answers.boxes().size(), 1u);
  EXPECT_EQ(answers.boxes()[0].title, "Make solid cube");
  EXPECT_FALSE(tool->has_result());
}

}  // namespace
