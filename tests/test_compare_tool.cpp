#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <vtkActor.h>
#include <vtkMapper.h>
#include <vtkScalarBarActor.h>
#include <vtkScalarsToColors.h>

#include "support/fixtures.h"
#include "support/panel_window.h"
#include "support/qt_app.h"
#include "tovrik/compare_tool.h"
#include "tovrik/spin.h"
#include "tovrik/view.h"

using namespace tovrik;
using tovrik::testing::shifted;
using tovrik::testing::closed_cube;
using tovrik::testing::open_cube;

TOVRIK_QT_TEST_APPLICATION();

namespace {

class CompareTest : public tovrik::testing::PanelWindowTest {
 protected:
  void SetUp() override {
    PanelWindowTest::SetUp();
    tool = window->compare_tool;
  }



  bool own_drawing_shown(const std::string& id) { return window->_actors.at(id)->GetVisibility() != 0; }

  std::array<double, 2> colour_range() {
    const double* r = tool->drawing->GetMapper()->GetLookupTable()->GetRange();
    return {r[0], r[1]};
  }

  std::string report() { return tool->report->text().toStdString(); }

  CompareTool* tool = nullptr;
};

}  // namespace

TEST_F(CompareTest, IsADockOfTheWindowHiddenUntilStarted) {
  EXPECT_EQ(tool->windowTitle(), "Compare");
  EXPECT_EQ(tool->width(), CompareTool::PANEL_WIDTH);
  EXPECT_EQ(tool->features(), QDockWidget::NoDockWidgetFeatures);
  EXPECT_FALSE(tool->isVisibleTo(window.get()));
  EXPECT_NE(std::find(window->tool_panels.begin(), window->tool_panels.end(), tool), window->tool_panels.end());

  // Without a selection the menu entry does nothing.
  add("part", closed_cube(1.0));
  window->scene_list->setCurrentItem(nullptr);
  window->start_compare();
  EXPECT_FALSE(tool->active());
}

// The compared 10 mm cube sits 5 mm inside a 2 cm cube: both are measured as placed in
// the display unit (the first object's, millimetres), and every corner is 5 mm inside.
TEST_F(CompareTest, SignedDistancesInTheDisplayUnitColourTheObjectAndChangeNothing) {
  const std::string part = add("part", closed_cube(10.0));
  window->scene.set_transform(part, shifted(5, 5, 5));
  const std::string shell = add("shell", closed_cube(2.0), Units::CENTIMETER);
  window->scene.set_locked(part, true);  // Compare is allowed on a locked object
  select(part);
  const auto steps = window->undo_stack.undo_count();
  window->start_compare();
  ASSERT_TRUE(tool->active());
  EXPECT_EQ(tool->heading->text().toStdString(),
            "Colours <b>part</b> by how far it is from the other object's surface.");
  EXPECT_EQ(tool->reference_id(), shell);
  EXPECT_TRUE(tool->signed_box->isEnabled());
  EXPECT_EQ(report(), "Measuring…");
  finish_jobs();

  ASSERT_TRUE(tool->result());
  const Deviation& r = *tool->result();
  EXPECT_TRUE(r.is_signed);
  EXPECT_NEAR(r.largest, 5.0, 1e-9);
  EXPECT_NEAR(r.inside(), 5.0, 1e-9);
  EXPECT_EQ(r.outside(), 0.0);
  EXPECT_EQ(report(),
            "Largest distance: <b>5 mm</b><br>Furthest outside: 0 mm, furthest inside: 5 mm<br>"
            "Mean distance: 5 mm, RMS 5 mm<br>95 % of the vertices are within 5 mm.<br>"
            "<i>Blue: inside the reference. Grey: on it. Red: outside.</i>");

  // Drawn in place of both objects, blue to red over -range … +range, with its legend.
  EXPECT_DOUBLE_EQ(tool->range(), 5.0);
  ASSERT_TRUE(tool->drawing);
  EXPECT_EQ(colour_range(), (std::array<double, 2>{-5.0, 5.0}));
  EXPECT_TRUE(window->plotter->scalar_bars().count("Distance (mm)"));
  // Room between the title and the bar for the top label.
  EXPECT_GE(window->plotter->scalar_bars().at("Distance (mm)")->GetVerticalTitleSeparation(), 12);
  EXPECT_FALSE(own_drawing_shown(part));
  EXPECT_FALSE(own_drawing_shown(shell));

  // A range of one's own redraws from the stored result without measuring again.
  tool->auto_box->setChecked(false);
  EXPECT_TRUE(tool->range_box->isEnabled());
  tool->range_box->setValue(2.5);
  EXPECT_FALSE(window->jobs.busy());
  EXPECT_EQ(colour_range(), (std::array<double, 2>{-2.5, 2.5}));

  // Done puts the objects' own drawings back; the document never changed.
  tool->done_button->click();
  EXPECT_FALSE(tool->active());
  EXPECT_FALSE(tool->result());
  EXPECT_FALSE(tool->drawing);
  EXPECT_FALSE(window->plotter->scalar_bars().count("Distance (mm)"));
  EXPECT_TRUE(own_drawing_shown(part));
  EXPECT_TRUE(own_drawing_shown(shell));
  EXPECT_EQ(window->undo_stack.undo_count(), steps);
}

// An open reference gives sizes only: grey to red from 0, and the unsigned legend.
TEST_F(CompareTest, AnOpenReferenceGivesSizesOnly) {
  const std::string part = add("part", closed_cube(1.0));
  window->scene.set_transform(part, shifted(0, 0, 2));
  add("tray", open_cube());
  select(part);
  window->start_compare();
  EXPECT_FALSE(tool->signed_box->isEnabled());
  EXPECT_EQ(tool->signed_box->toolTip().toStdString(),
            "The reference is not a closed solid, so inside and outside are not known; distances are "
            "sizes only");
  finish_jobs();
  ASSERT_TRUE(tool->result());
  const Deviation& r = *tool->result();
  EXPECT_FALSE(r.is_signed);
  EXPECT_NEAR(r.largest, 2.0, 1e-9);
  EXPECT_EQ(r.outside(), r.largest);
  EXPECT_EQ(r.inside(), 0.0);
  EXPECT_EQ(report(),
            "Largest distance: <b>2 mm</b><br>Mean distance: 1.5 mm, RMS 1.581 mm<br>"
            "95 % of the vertices are within 2 mm.<br><i>Grey: on the reference. Red: away from it "
            "(inside and outside are not known: the reference is not a closed solid).</i>");
  EXPECT_EQ(colour_range(), (std::array<double, 2>{0.0, 2.0}));
}

// Two copies of a scan at one place whose file also holds vertices that no triangle
// uses, far off its surface: the panel measures the surface alone and reads 0.
TEST_F(CompareTest, VerticesNoTriangleUsesAreNotMeasured) {
  MeshBuffers b = to_buffers(closed_cube(10.0));
  b.points.conservativeResize(b.points.rows() + 2, 3);
  b.points.bottomRows(2) << 40, 0, 0, 5, 5, 5;
  const std::string scan = add("scan", mesh_from_buffers(b));
  add("copy", mesh_from_buffers(b));
  select(scan);
  window->start_compare();
  finish_jobs();
  ASSERT_TRUE(tool->result());
  EXPECT_EQ(tool->result()->largest, 0.0);
  EXPECT_EQ(tool->result()->rms, 0.0);
  EXPECT_EQ(tool->result()->distances.size(), b.points.rows());
  EXPECT_EQ(report(),
            "Largest distance: <b>0 mm</b><br>Furthest outside: 0 mm, furthest inside: 0 mm<br>"
            "Mean distance: 0 mm, RMS 0 mm<br>95 % of the vertices are within 0 mm.<br>"
            "<i>Blue: inside the reference. Grey: on it. Red: outside.</i>");
}

TEST_F(CompareTest, ChangesOfTheObjectsDropTheResultAndAChangedDisplayUnitKeepsTheRangesSize) {
  const std::string part = add("part", closed_cube(10.0));
  window->scene.set_transform(part, shifted(5, 5, 5));
  const std::string shell = add("shell", closed_cube(20.0));
  select(part);
  window->start_compare();
  finish_jobs();
  ASSERT_TRUE(tool->result());

  // A change of the reference drops the result; Compare measures again. The shell
  // moved 6 mm along X leaves the part's left corners 1 mm outside it.
  window->scene.set_transform(shell, shifted(6, 0, 0));
  EXPECT_FALSE(tool->result());
  EXPECT_FALSE(tool->drawing);
  EXPECT_EQ(report(), "Compare to measure.");
  EXPECT_TRUE(own_drawing_shown(part));
  tool->compare_button->click();
  finish_jobs();
  ASSERT_TRUE(tool->result());
  EXPECT_NEAR(tool->result()->outside(), 1.0, 1e-9);
  EXPECT_NEAR(tool->result()->inside(), 5.0, 1e-9);

  // The display unit follows the first object: 5 mm of colour range read 0.5 cm.
  window->scene.set_units(part, Units::CENTIMETER);
  EXPECT_TRUE(tool->active());
  EXPECT_FALSE(tool->result());
  EXPECT_NEAR(tool->range(), 0.5, 1e-12);
  EXPECT_EQ(report(), "The display unit changed. Compare to measure again.");
}

// The reference offered is a visible object near the compared one, never a hidden
// statue first in the list; with only hidden objects to compare with nothing is
// measured until the user presses Compare.
TEST_F(CompareTest, AHiddenFirstObjectIsNeverTheDefaultReference) {
  const std::string statue = add("statue", closed_cube(100.0));
  window->scene.set_transform(statue, shifted(400, 0, 0));
  window->scene.set_visible(statue, false);
  const std::string part = add("part", closed_cube(10.0));
  const std::string near = add("near", closed_cube(10.0));
  window->scene.set_transform(near, shifted(12, 0, 0));
  select(part);
  window->start_compare();
  EXPECT_EQ(tool->reference_id(), near);
  EXPECT_EQ(report(), "Measuring…");
  finish_jobs();
  ASSERT_TRUE(tool->result());
  EXPECT_NEAR(tool->result()->largest, 12.0, 1e-9);
  EXPECT_EQ(tool->range_box->suffix().toStdString(), " mm");

  window->scene.remove(near);
  ASSERT_TRUE(tool->active());
  EXPECT_EQ(tool->reference_id(), statue);
  EXPECT_FALSE(tool->result());
  EXPECT_FALSE(window->jobs.busy());
  EXPECT_EQ(report(), "Compare to measure.");
  tool->compare_button->click();
  finish_jobs();
  EXPECT_TRUE(tool->result());
}

TEST_F(CompareTest, WithoutAReferenceThePanelWaitsForOne) {
  const std::string part = add("part", closed_cube(1.0));
  const std::string other = add("other", closed_cube(2.0));
  select(part);
  window->start_compare();
  finish_jobs();
  ASSERT_TRUE(tool->result());

  // The only reference goes: the panel stays open with nothing to compare with.
  window->scene.remove(other);
  EXPECT_TRUE(tool->active());
  EXPECT_EQ(tool->reference_box->count(), 0);
  EXPECT_FALSE(tool->reference_id());
  EXPECT_FALSE(tool->compare_button->isEnabled());
  EXPECT_FALSE(tool->result());
  EXPECT_EQ(report(), "Add or import a second object to compare with.");

  // A new object becomes the reference; the user measures with Compare.
  const std::string next = add("next", closed_cube(3.0));
  EXPECT_EQ(tool->reference_id(), next);
  EXPECT_TRUE(tool->compare_button->isEnabled());
  EXPECT_EQ(report(), "Compare to measure.");
  EXPECT_FALSE(window->jobs.busy());

  // Removing the compared object closes the panel.
  window->scene.remove(part);
  EXPECT_FALSE(tool->active());
}
