/*
 * Checks the measuring panel of the main window: the size of the active object, the distance
 * between two points, and the markers drawn for them. A test starts the tool, hands it points
 * through add_point() as a click would, and compares the labels and the plotter's actors with
 * worked values. Scene events reach the tool through the window: moving or removing an object
 * clears the points, while a change of display unit converts them.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Geometry>

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <vtkActor.h>
#include <vtkProperty.h>

#include "support/fixtures.h"
#include "support/qt_app.h"
#include "tovrik/core/commands.h"
#include "tovrik/main_window.h"
#include "tovrik/measure_tool.h"
#include "tovrik/view.h"

using namespace tovrik;
using tovrik::testing::closed_cube;

TOVRIK_QT_TEST_APPLICATION();

namespace {

class MeasureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<MainWindow>();
    // The test keeps a plain pointer; the tool is a dock of the window and is valid as long as the
    // window is.
    tool = window->measure_tool;
    box = window->scene.add("box", closed_cube(20.0))->id();
  }

  // Finds the row by the id stored under Qt::UserRole, because rows shift when objects are moved.
  // An unknown id leaves the current row as it was.
  void select(const std::string& id) {
    for (int row = 0; row < window->scene_list->count(); ++row)
      if (window->scene_list->item(row)->data(Qt::UserRole).toString().toStdString() == id)
        window->scene_list->setCurrentRow(row);
  }

  std::string text(QLabel* label) { return label->text().toStdString(); }

  std::unique_ptr<MainWindow> window;
  MeasureTool* tool = nullptr;
  std::string box;
};

}  // namespace

TEST_F(MeasureTest, IsADockOfTheWindowHiddenUntilStarted) {
  EXPECT_EQ(tool->windowTitle(), "Measure");
  EXPECT_EQ(tool->width(), MeasureTool::PANEL_WIDTH);
  EXPECT_EQ(tool->features(), QDockWidget::NoDockWidgetFeatures);
  EXPECT_FALSE(tool->active());
  // isVisibleTo() asks whether the panel would show if the window did, so the answer does not
  // depend on the test window being on screen.
  EXPECT_FALSE(tool->isVisibleTo(window.get()));
  EXPECT_NE(std::find(window->tool_panels.begin(), window->tool_panels.end(), tool),
            window->tool_panels.end());
}

TEST_F(MeasureTest, SizeOfTheActiveObjectAsPlacedInItsOwnUnit) {
  // Without an active object there is nothing to measure, and the label has to ask for a selection
  // instead of keeping an old size.
  window->scene_list->setCurrentItem(nullptr);
  tool->start();
  EXPECT_TRUE(tool->active());
  EXPECT_EQ(text(tool->size_label), "Select an object to see its size.");
  select(box);
  tool->refresh();
  EXPECT_EQ(text(tool->size_label), "<b>box</b><br>Size (X × Y × Z): 20 × 20 × 20 mm");

  // A rotated object: the extent of its rotated vertices.
  Matrix4 turned = Matrix4::Identity();
  // Turned 45° about Z, the 20 × 20 base spans its diagonal along X and Y: 20·√2 ≈ 28.28. The
  // height stays 20.
  turned.topLeftCorner<3, 3>() = Eigen::AngleAxisd(M_PI / 4, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  window->scene.set_transform(box, turned);
  tool->refresh();
  EXPECT_EQ(text(tool->size_label), "<b>box</b><br>Size (X × Y × Z): 28.28 × 28.28 × 20 mm");
}

TEST_F(MeasureTest, TwoPointsGiveTheirDistanceAndAThirdStartsOver) {
  tool->start();
  EXPECT_FALSE(tool->clear_button->isEnabled());
  tool->add_point({0, 0, 0});
  EXPECT_EQ(text(tool->point_a_label), "0, 0, 0 mm");
  EXPECT_EQ(text(tool->point_b_label), "—");
  EXPECT_EQ(text(tool->distance_label), "—");
  EXPECT_TRUE(tool->clear_button->isEnabled());
  EXPECT_EQ(tool->markers.size(), 1u);

  tool->add_point({3, 4, 0});
  EXPECT_EQ(text(tool->point_b_label), "3, 4, 0 mm");
  // A 3-4-5 triangle: √(3² + 4² + 0²) = 5, with the differences shown per axis.
  EXPECT_EQ(text(tool->distance_label), "<b>5 mm (ΔX 3, ΔY 4, ΔZ 0)</b>");
  EXPECT_EQ(tool->markers.size(), 3u);  // two spheres and the line
  EXPECT_NE(window->plotter->actor("measure_line"), nullptr);

  // With two points set, the next one becomes a new A, so B and the line must go. The label rounds
  // 1.23456 to 1.235.
  tool->add_point({1.23456, 20, 20});
  ASSERT_EQ(tool->points().size(), 1u);
  EXPECT_EQ(text(tool->point_a_label), "1.235, 20, 20 mm");
  EXPECT_EQ(text(tool->point_b_label), "—");
  EXPECT_EQ(window->plotter->actor("measure_line"), nullptr);
}

TEST_F(MeasureTest, MarkersAreSizedByTheWholeSceneAndNotPickable) {
  tool->start();
  // A 20 mm box: the diagonal is 20·√3.
  EXPECT_NEAR(tool->marker_radius(), 20 * std::sqrt(3.0) * 0.006, 1e-12);
  tool->add_point({20, 10, 10});
  vtkActor* marker = tool->markers.front();
  double bounds[6];
  marker->GetBounds(bounds);
  EXPECT_NEAR((bounds[5] - bounds[4]) / 2, tool->marker_radius(), 1e-6);  // float points
  EXPECT_NEAR((bounds[5] + bounds[4]) / 2, 10, 1e-6);
  // A pickable marker could be hit by the next click in place of the object beneath it.
  EXPECT_FALSE(marker->GetPickable());
  const QColor a(MeasureTool::MARKER_COLORS[0]);
  EXPECT_NEAR(marker->GetProperty()->GetColor()[0], a.redF(), 1e-6);

  // Hidden objects count, the radius never falls below 1e-6.
  const std::string far = window->scene.add("far", closed_cube(20.0))->id();
  Matrix4 moved = Matrix4::Identity();
  moved(0, 3) = 100;
  window->scene.set_transform(far, moved);
  window->scene.set_visible(far, false);
  // Moved by 100, the second box stretches the scene to 120 along X, while Y and Z stay at 20. The
  // diagonal is about 123.3 and the radius about 0.74.
  const double diagonal = std::sqrt(120.0 * 120 + 20 * 20 + 20 * 20);
  EXPECT_NEAR(tool->marker_radius(), diagonal * 0.006, 1e-12);
  window->scene.clear();
  // An empty scene has no diagonal; the radius is then what a diagonal of 100 would give, 100 ·
  // 0.006.
  EXPECT_NEAR(tool->marker_radius(), 0.6, 1e-12);
  window->scene.add("tiny", closed_cube(1e-7));
  // The diagonal of 1e-7·√3 would give a radius near 1e-9, so the lower limit takes effect.
  EXPECT_DOUBLE_EQ(tool->marker_radius(), 1e-6);
}

TEST_F(MeasureTest, ClosingForgetsThePointsAndRemovesTheMarkers) {
  tool->start();
  tool->add_point({0, 0, 0});
  tool->add_point({1, 0, 0});
  // Clicking Done takes the same way out as a user does, so the button's connection is tested
  // along with the clean-up.
  tool->done_button->click();
  EXPECT_FALSE(tool->active());
  EXPECT_TRUE(tool->points().empty());
  EXPECT_TRUE(tool->markers.empty());
  for (const char* name : {"measure_a", "measure_b", "measure_line"})
    EXPECT_EQ(window->plotter->actor(name), nullptr) << name;
  // Closed: clicks add nothing.
  tool->add_point({0, 0, 0});
  EXPECT_TRUE(tool->points().empty());
  tool->start();
  EXPECT_EQ(text(tool->point_a_label), "—");
}

// Scene events reach the panel through the window, after its own reaction.
TEST_F(MeasureTest, ChangesAndRemovalsClearThePointsWhileOtherEventsKeepThem) {
  const std::string other = window->scene.add("other", closed_cube(5.0))->id();
  tool->start();
  tool->add_point({0, 0, 0});
  tool->add_point({1, 0, 0});
  // None of these five events moves a surface that is already there, so the measured points still
  // hold. Moving "other" to the front keeps the display unit too, as both objects are in mm.
  window->scene.rename(box, "renamed");
  window->scene.set_visible(other, false);
  window->scene.set_locked(box, true);
  window->scene.move(other, 0);
  window->scene.add("third", closed_cube(1.0));
  EXPECT_EQ(tool->points().size(), 2u);
  // A move of any object, not only the one the points lie on.
  Matrix4 moved = Matrix4::Identity();
  moved(0, 3) = 3;
  window->scene.set_transform(other, moved);
  EXPECT_TRUE(tool->points().empty());
  EXPECT_TRUE(tool->markers.empty());
  // A point is placed again so that the removal has something to clear.
  tool->add_point({0, 0, 0});
  window->scene.remove(other);
  EXPECT_TRUE(tool->points().empty());
  EXPECT_FALSE(tool->clear_button->isEnabled());
}

TEST_F(MeasureTest, AChangeOfDisplayUnitCarriesThePointsIntoTheNewUnit) {
  tool->start();
  tool->add_point({0, 0, 0});
  // 25.4 mm is exactly one inch, so the converted distance is a round 1.
  tool->add_point({25.4, 0, 0});
  // An object in inches moves to the front: the view now shows inches.
  const std::string inch = window->scene.add("inch", closed_cube(1.0), Units::INCH)->id();
  // The first object in the list decides the display unit, so the order alone switches it from mm
  // to inches.
  window->scene.move(inch, 0);
  ASSERT_EQ(window->display_units(), Units::INCH);
  ASSERT_EQ(tool->points().size(), 2u);
  // The points are converted and not cleared: 25.4 mm becomes 1 in, and the labels follow in the
  // new unit.
  EXPECT_NEAR(tool->points()[1].x(), 1.0, 1e-12);
  EXPECT_EQ(text(tool->distance_label), "<b>1 in (ΔX 1, ΔY 0, ΔZ 0)</b>");
  EXPECT_EQ(text(tool->point_b_label), "1, 0, 0 in");
  // The marker of B stays on the same spot of the drawing, now in inches.
  double bounds[6];
  tool->markers[1]->GetBounds(bounds);
  EXPECT_NEAR((bounds[0] + bounds[1]) / 2, 1.0, 1e-6);
}
