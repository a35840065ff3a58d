/*
 * Runs the hollow and thicken panel inside a real main window: an object is added to the scene,
 * the panel is started on it, and its widgets, drain holes, report and drawings are read back.
 * Clicks and drain points come in as world coordinates and are kept in the object's own, so
 * several tests give the object a transform that makes the two differ. Previewing and applying
 * work through jobs, so results and undo steps are checked only after finish_jobs(). One test
 * fills in a result by hand to pin the wording of the report.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <vtkCamera.h>
#include <vtkPolyData.h>

#include "support/fixtures.h"
#include "support/panel_window.h"
#include "support/qt_app.h"
#include "tovrik/core/commands.h"
#include "tovrik/hollow_tool.h"
#include "tovrik/main_window.h"
#include "tovrik/numbers.h"
#include "tovrik/operations.h"
#include "tovrik/solidify.h"
#include "tovrik/spin.h"

using namespace tovrik;
using tovrik::testing::closed_cube;
using tovrik::testing::open_box;
using tovrik::testing::shifted;

TOVRIK_QT_TEST_APPLICATION();

namespace {

// The panel with its report reachable, for results made up by the test.
class ReportProbe : public HollowTool {
 public:
  using HollowTool::_report;
  using HollowTool::HollowTool;
};

// Tests share one window and its own panel; the objects they add go into that window's scene.
class HollowToolTest : public tovrik::testing::PanelWindowTest {
 protected:
  // The base class set-up has to come first, because the panel is read from its window.
  void SetUp() override {
    PanelWindowTest::SetUp();
    tool = window->hollow_tool;
  }

  std::string report() const { return tool->report->text().toStdString(); }
  // The cast throws std::bad_any_cast when the panel holds no SolidResult, so has_result() is
  // asserted before this is called.
  const SolidResult& result() const { return std::any_cast<const SolidResult&>(tool->result()); }
  // Whether the drain rows are shown (the form hides the whole row).
  bool drain_rows_shown() const { return !tool->drains_box->isHidden() && !tool->diameter_box->isHidden(); }

  // Borrowed from the window, so the fixture never deletes it.
  HollowTool* tool = nullptr;
};

TEST_F(HollowToolTest, DefaultsFollowTheMeshAndItsUnit) {
  struct Case {
    Mesh mesh;
    Units units;
    std::string mode;
    double diameter;
    double thickness;
    std::string suffix;
  };
  // A closed mesh starts in hollow mode and an open one in thicken mode. The inch row has the
  // millimetre defaults divided by 25.4 and rounded: 3 / 25.4 = 0.118 shows as 0.12, and 2 / 25.4
  // = 0.0787 as 0.079.
  const std::vector<Case> cases{
      {closed_cube(20), Units::MILLIMETER, HollowTool::HOLLOW, 3.0, 2.0, " mm"},
      {closed_cube(1), Units::INCH, HollowTool::HOLLOW, 0.12, 0.079, " in"},
      {open_box(20), Units::MILLIMETER, HollowTool::THICKEN, 3.0, 2.0, " mm"},
  };
  for (const Case& c : cases) {
    const std::string id = add("part", c.mesh, c.units);
    tool->start(id);
    EXPECT_EQ(tool->mode(), c.mode);
    EXPECT_DOUBLE_EQ(tool->diameter_box->value(), c.diameter);
    EXPECT_DOUBLE_EQ(tool->thickness_box->value(), c.thickness);
    EXPECT_EQ(tool->thickness_box->suffix().toStdString(), c.suffix);
    // Holds for the thicken row too: the drain choice keeps its default even while its row is
    // hidden.
    EXPECT_EQ(tool->drains_box->currentText().toStdString(), "2 at the bottom");
    const bool hollow = c.mode == HollowTool::HOLLOW;
    EXPECT_EQ(tool->thickness_label->text().toStdString(), hollow ? "Wall thickness:" : "Thickness:");
    EXPECT_EQ(drain_rows_shown(), hollow);
    EXPECT_EQ(tool->accepts_clicks(), hollow);
    EXPECT_EQ(tool->placed_line->text().toStdString(), "Click the model to place more holes.");
    EXPECT_FALSE(tool->clear_button->isEnabled());
    // Each row works on an object of its own, so the next start() can't pick up the mesh or unit
    // of this one.
    window->scene.remove(id);
  }
}

TEST_F(HollowToolTest, DrainSettingsAreInObjectCoordinatesAsTheModelSits) {
  const std::string id = add("cube", closed_cube(20));
  // Turned a quarter about X and drawn twice its size: world up is the object's +Y.
  Matrix4 placed = Matrix4::Identity();
  // Filled row by row. The second column is (0, 0, 2), so the object's +Y ends up along world +Z
  // at twice the length; the X scale is still 0 here and is set on the next line.
  placed.topLeftCorner<3, 3>() << 0, 0, 0, 0, 0, -2, 0, 2, 0;
  placed(0, 0) = 2.0;
  window->scene.set_transform(id, placed);
  tool->start(id);
  std::optional<DrainSettings> drains = tool->_drain_settings();
  ASSERT_TRUE(drains.has_value());
  // The box says 3 mm as the user sees it; the object is drawn at twice its size, so the drill
  // needs 3 / 2 = 1.5 in object coordinates.
  EXPECT_DOUBLE_EQ(drains->diameter, 1.5);
  EXPECT_EQ(drains->automatic, 2);
  EXPECT_NEAR((drains->up - Vector3(0, 1, 0)).norm(), 0.0, 1e-12);
  EXPECT_TRUE(drains->placed.empty());
  // No automatic and no placed drain: none; a placed one brings them back.
  tool->drains_box->setCurrentIndex(0);
  EXPECT_FALSE(tool->_drain_settings().has_value());
  // The point is given in world coordinates: x = 10 at scale 2 is x = 5 in the object, as checked
  // below.
  ASSERT_TRUE(tool->add_drain_at(id, 0, Vector3(10, 0, 0)));
  drains = tool->_drain_settings();
  ASSERT_TRUE(drains.has_value());
  EXPECT_EQ(drains->automatic, 0);
  ASSERT_EQ(drains->placed.size(), 1u);
  EXPECT_NEAR((drains->placed[0].point - Vector3(5, 0, 0)).norm(), 0.0, 1e-12);
  // Converted to centimetres: the drain and the sizes keep their place and size.
  commit_convert_units(window->undo_stack, id, Units::CENTIMETER);
  settle();
  ASSERT_EQ(tool->placed_drains().size(), 1u);
  // 5 mm becomes 0.5 cm. The boxes follow in the same way, from 3 to 0.3 and from 2 to 0.2, so the
  // real sizes don't change.
  EXPECT_NEAR((tool->placed_drains()[0].point - Vector3(0.5, 0, 0)).norm(), 0.0, 1e-12);
  EXPECT_DOUBLE_EQ(tool->diameter_box->value(), 0.3);
  EXPECT_DOUBLE_EQ(tool->thickness_box->value(), 0.2);
  EXPECT_EQ(tool->diameter_box->suffix().toStdString(), " cm");
  // The placed drain is still in the list at this point, yet thickening must give no drain
  // settings, since a drain needs a cavity.
  tool->thicken_button->setChecked(true);
  EXPECT_FALSE(tool->_drain_settings().has_value());
}

TEST_F(HollowToolTest, AClickOnTheModelPlacesADrainWithItsMarker) {
  show();
  const std::string id = add("cube", closed_cube(20));
  // Moved 5 along X so that a point left in world coordinates would show up as x = 15 instead of
  // 10.
  window->scene.set_transform(id, shifted(5.0, 0, 0));
  const std::string other = add("other", closed_cube(5));
  window->_select(id);
  window->start_hollow();
  ASSERT_TRUE(tool->active());
  vtkCamera* camera = window->plotter->camera();
  camera->SetPosition(15, -80, 10);
  camera->SetFocalPoint(15, 10, 10);
  camera->SetViewUp(0, 0, 1);
  // These are the bounds of the cube as placed. Resetting the camera changes the projection, so
  // the screen position of the spot is worked out only after this and the render.
  window->plotter->reset_camera(Bounds{5, 25, 0, 20, 0, 20});
  window->plotter->render();
  // A point on the front (-Y) face as placed, on screen.
  const Vector3 spot = window->plotter->world_to_display(Vector3(15, 0, 12));
  // Rounding to whole pixels moves the picked point slightly within the face, hence the tolerance
  // of 0.05 on x and z below. The distance to the face isn't affected, so y is held to 1e-6.
  const int x = static_cast<int>(std::lround(spot.x())), y = static_cast<int>(std::lround(spot.y()));
  window->pick_at(x, y);
  ASSERT_EQ(tool->placed_drains().size(), 1u);
  const Drain& drain = tool->placed_drains()[0];
  // In object coordinates, facing out of the face it was put on.
  EXPECT_NEAR(drain.point.x(), 10.0, 0.05);
  EXPECT_NEAR(drain.point.y(), 0.0, 1e-6);
  EXPECT_NEAR(drain.point.z(), 12.0, 0.05);
  EXPECT_NEAR((drain.normal - Vector3(0, -1, 0)).norm(), 0.0, 1e-12);
  EXPECT_EQ(tool->placed_line->text().toStdString(), "1 hole placed by clicking.");
  EXPECT_TRUE(tool->clear_button->isEnabled());
  EXPECT_EQ(tool->drawings().size(), 1u);  // the marker, without a result
  // The click went to the panel, not to the selection.
  EXPECT_EQ(window->selection.count(id), 0);

  // The second drain skips the picking and goes straight in by triangle and world point.
  EXPECT_TRUE(tool->add_drain_at(id, 0, Vector3(15, 10, 0)));
  EXPECT_EQ(tool->placed_line->text().toStdString(), "2 holes placed by clicking.");
  EXPECT_EQ(tool->drawings().size(), 2u);
  // Another object's triangle is refused.
  EXPECT_FALSE(tool->add_drain_at(other, 0, Vector3(1, 1, 0)));
  tool->clear_button->click();
  EXPECT_TRUE(tool->placed_drains().empty());
  EXPECT_EQ(tool->placed_line->text().toStdString(), "Click the model to place more holes.");
  EXPECT_FALSE(tool->has_drawings());

  // In thicken mode the panel takes no clicks.
  tool->thicken_button->setChecked(true);
  EXPECT_FALSE(tool->accepts_clicks());
  // The same call succeeded above in hollow mode, so it is the mode that refuses it here.
  EXPECT_FALSE(tool->add_drain_at(id, 0, Vector3(15, 10, 0)));
  EXPECT_FALSE(drain_rows_shown());
  EXPECT_EQ(tool->thickness_label->text().toStdString(), "Thickness:");
}

TEST_F(HollowToolTest, TheDrainMarkerIsInSightAtTheModelsScale) {
  // The 3 mm hole's own size on a 20 mm cube; on a 500 mm cube a 3 mm disc would be a
  // speck, so the marker is a hundredth of the box diagonal across each way from its
  // centre.
  struct Case {
    double side;
    double width;
  };
  // The larger of the two sizes wins. For side 20 the diagonal gives 0.02 × 34.64 = 0.69, less
  // than the hole's 3; for side 500 it gives 0.02 × 866 = 17.3, so the marker is wider than the
  // hole.
  for (const Case& c : {Case{20.0, 3.0}, Case{500.0, 0.02 * std::sqrt(3.0) * 500.0}}) {
    const std::string id = add("cube", closed_cube(c.side));
    tool->start(id);
    ASSERT_TRUE(tool->add_drain_at(id, 0, Vector3(c.side / 2, c.side / 2, 0)));
    ASSERT_EQ(tool->drawings().size(), 1u);
    // VTK gives the bounds as xmin, xmax, ymin, ymax, zmin, zmax, and a null pointer for a prop
    // without any.
    const double* b = tool->drawings()[0]->GetBounds();
    ASSERT_NE(b, nullptr);
    // The disc lies in the bottom face: its extent along X and Y is its width.
    EXPECT_NEAR(b[1] - b[0], c.width, 0.01 * c.width) << c.side;
    EXPECT_NEAR(b[3] - b[2], c.width, 0.01 * c.width) << c.side;
    // Closed before the next size, which again expects exactly one drawing.
    tool->close_tool();
  }
}

TEST_F(HollowToolTest, AHollowedBoxWithTwoDrainsAppliesAsOneStep) {
  show();
  const std::string id = add("box", closed_cube(20));
  // Taken before anything runs, so that undo can be compared value for value, without a tolerance.
  const MeshBuffers before = to_buffers(window->scene.get(id)->mesh());
  tool->detail_box->setValue(40);
  tool->start(id);
  ASSERT_EQ(tool->mode(), HollowTool::HOLLOW);
  tool->preview();
  finish_jobs();
  ASSERT_TRUE(tool->has_result());
  const SolidResult& solid = result();
  ASSERT_TRUE(solid.drains.has_value());
  ASSERT_EQ(solid.drains->drilled.size(), 2u) << report();
  // The share taken away, worked out from the result itself since the exact volume depends on the
  // detail setting: 6,000 left of 8,000 would be 0.25, shown as 25% less.
  const double saved = 1.0 - *solid.volume_after / *solid.volume_before;
  EXPECT_EQ(report(), "Material left: " + format_count(std::llround(*solid.volume_after)) + " mm³ of 8,000 mm³ (" +
                          format_fixed(saved * 100.0, 0) +
                          "% less). The inner surface is shown in orange.<br>Drain holes cut: 2.");
  // The drilled solid at 0.3 opacity and the cavity in orange.
  EXPECT_EQ(tool->drawings().size(), 2u);

  // Moving the object drops the result: the drains' up direction follows it.
  window->undo_stack.push(std::make_shared<SetTransformCommand>(id, shifted(1.0, 0, 0)));
  EXPECT_FALSE(tool->has_result());
  // With the preview dropped, apply() has to compute again before it can commit, so the jobs must
  // finish before the panel closes and the step exists.
  tool->apply();
  finish_jobs();
  EXPECT_FALSE(tool->active());
  EXPECT_EQ(*window->undo_stack.undo_label(), "Hollow (2 mm, 2 drain holes)");
  EXPECT_EQ(status().toStdString(), "Hollow / Thicken applied. Undo with ⌘Z.");

  // One undo takes back the hollowing alone. The move was pushed earlier as a step of its own and
  // doesn't touch the mesh points.
  window->undo_stack.undo();
  const MeshBuffers after = to_buffers(window->scene.get(id)->mesh());
  EXPECT_EQ(after.points, before.points);
  EXPECT_EQ(after.triangles, before.triangles);
}

TEST_F(HollowToolTest, AnOpenBoxIsThickenedIntoAClosedSolid) {
  const std::string id = add("sheet", open_box(20));
  tool->detail_box->setValue(40);
  tool->start(id);
  ASSERT_EQ(tool->mode(), HollowTool::THICKEN);
  // Applied without a preview, so the job both computes the solid and leads to the commit.
  tool->apply();
  finish_jobs();
  EXPECT_FALSE(tool->active());
  EXPECT_EQ(*window->undo_stack.undo_label(), "Thicken (2 mm)");
  EXPECT_TRUE(tovrik::testing::closed_and_consistent(window->scene.get(id)->mesh()));
}

TEST_F(HollowToolTest, TheReportWarnsOfRefusedDrainsAndNotes) {
  // A second panel on the same window, apart from the fixture's own.
  ReportProbe probe(window.get());
  const std::string id = add("box", closed_cube(20));
  probe.start(id);
  SolidResult solid;
  solid.mesh = closed_cube(20);
  solid.volume_before = 8000.0;
  // Chosen for its rounding: 31.25 is shown as 31.2, and 1 - 31.25 / 8000 = 99.6% as 100%.
  solid.volume_after = 31.25;
  solid.notes = {"The wall is under three voxels thick (0.5 each); raise the detail for a more even wall."};
  // Drilling was tried but the drilled list is empty, which calls for the "No drain holes"
  // warning; without a value here there would be no drilling to report on.
  solid.drains = DrillResult{};
  // One reason ends without a full stop and one with it; both must come out with exactly one.
  solid.drains->refused = {{Drain{}, "the hole would not reach the cavity"},
                           {Drain{}, "A difference of the cutters failed."}};
  const std::string warn = "<span style='color:#f0a04b'>⚠ ";
  // The order is fixed: material, drilling, each refused drain, then the notes.
  EXPECT_EQ(probe._report(std::any(solid)).toStdString(),
            "Material left: 31.2 mm³ of 8,000 mm³ (100% less). The inner surface is shown in orange.<br>" + warn +
                "No drain holes could be cut.</span><br>" + warn +
                "A hole was left out: the hole would not reach the cavity.</span><br>" + warn +
                "A hole was left out: A difference of the cutters failed.</span><br>" + warn +
                "The wall is under three voxels thick (0.5 each); raise the detail for a more even wall.</span>");
  probe.close_tool();
}

}  // namespace
