/*
 * Drives the remesh panel through a real window: an object is selected, the panel opened on it,
 * and its fields and buttons are read or set as a user would. The tests follow the edge length as
 * it is sized, kept and converted for an object, then a preview from its background result to a
 * single undo step. Results and unit changes arrive through the event loop, so the tests wait for
 * them before reading the panel.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <vtkActor.h>
#include <vtkPolyData.h>
#include <vtkProperty.h>

#include "support/fixtures.h"
#include "support/panel_window.h"
#include "support/qt_app.h"
#include "tovrik/main_window.h"
#include "tovrik/operations.h"
#include "tovrik/remesh_tool.h"
#include "tovrik/spin.h"

using namespace tovrik;
using tovrik::testing::closed_cube;
using tovrik::testing::grid;
using tovrik::testing::sphere;

TOVRIK_QT_TEST_APPLICATION();

namespace {

class RemeshToolTest : public tovrik::testing::PanelWindowTest {
 protected:
  void SetUp() override {
    PanelWindowTest::SetUp();
    // The window comes from the base SetUp, so the panel can be fetched only after it has run.
    tool = window->remesh_tool;
  }

  // Also used to open the panel again on the same object, which shows what it remembers.
  void open(const std::string& id) {
    window->_select(id);
    window->start_remesh();
  }

  std::string report() const { return tool->report->text().toStdString(); }

  // Borrowed from the window, which the fixture does not hand over; not to be deleted here.
  RemeshTool* tool = nullptr;
};

TEST(SampledMeanEdge, MeansTheThreeEdgesOfEveryTriangle) {
  // A 1 × 1 grid of two right triangles: edges 1, 1 and √2 each.
  EXPECT_DOUBLE_EQ(*sampled_mean_edge(grid(1)), (2.0 + std::sqrt(2.0)) / 3.0);
  // Without triangles there is no mean, and the result is empty instead of zero.
  EXPECT_FALSE(sampled_mean_edge(empty_mesh()).has_value());
}

TEST_F(RemeshToolTest, TheLengthIsSizedPerObjectAndFollowsAUnitConversion) {
  const std::string flat = add("flat", grid(10));  // mean edge (2 + √2) / 30 ≈ 0.1138
  open(flat);
  ASSERT_TRUE(tool->active());
  EXPECT_EQ(tool->windowTitle(), "Remesh");
  EXPECT_EQ(tool->heading->text().toStdString(), "<b>flat</b> — 200 triangles, average edge 0.114 mm.");
  EXPECT_EQ(report(), "Preview shows the new triangles and how far they moved.");
  // The field starts at the mean rounded to three decimals, not at 0.1138.
  EXPECT_DOUBLE_EQ(tool->length_field->value(), 0.114);
  EXPECT_EQ(tool->length_field->suffix(), " mm");
  EXPECT_TRUE(tool->whole_button->isChecked());

  tool->length_field->setValue(2.0);
  open(flat);
  // A typed length survives reopening on the same object and is not sized afresh.
  EXPECT_DOUBLE_EQ(tool->length_field->value(), 2.0);

  // A conversion to centimetres while open keeps the physical length.
  commit_convert_units(window->undo_stack, flat, Units::CENTIMETER);
  ASSERT_TRUE(QTest::qWaitFor([&] { return tool->length_field->suffix() == " cm"; }, 2000));
  EXPECT_DOUBLE_EQ(tool->length_field->value(), 0.2);

  const std::string cube = add("cube", closed_cube(30));
  open(cube);
  // Another object gets a length of its own; neither the value nor the centimetres carry over.
  EXPECT_NE(tool->length_field->value(), 0.2);
  EXPECT_EQ(tool->length_field->suffix(), " mm");
}

TEST_F(RemeshToolTest, PreviewReportsAndApplyCommitsItWithoutANewJob) {
  const std::string id = add("ball", sphere(16, 10.0));
  std::vector<std::int64_t> faces(12);
  for (int i = 0; i < 12; ++i) faces[i] = i;
  window->selection.select_faces(id, faces);
  open(id);
  // With triangles already selected the panel starts on them, so the test switches to the whole
  // object explicitly.
  EXPECT_TRUE(tool->selected_button->isChecked());
  EXPECT_EQ(tool->selected_button->text(), "Selected triangles (12)");
  tool->whole_button->setChecked(true);
  tool->preview_button->setChecked(true);
  // Checking the preview button only starts the work, so wait until the result is there.
  ASSERT_TRUE(QTest::qWaitFor([&] { return tool->has_result(); }, 20000));
  const RemeshResult* r = tool->remesh_result();
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->ok()) << r->error;
  EXPECT_NE(report().find(" triangles.<br>New edges: average "), std::string::npos) << report();
  EXPECT_NE(report().find("Topology and winding checked ✓"), std::string::npos) << report();
  ASSERT_NE(tool->preview_actor(), nullptr);
  EXPECT_TRUE(tool->preview_actor()->GetProperty()->GetEdgeVisibility());
  // Read before applying, so the check below proves that exactly one undo step is added.
  const auto steps = window->undo_stack.undo_count();
  tool->apply();
  // Closed right after the call, with no waiting: apply commits the previewed result.
  EXPECT_FALSE(tool->active());
  EXPECT_EQ(window->undo_stack.undo_count(), steps + 1);
  EXPECT_EQ(status(), "Remesh applied. Undo with ⌘Z.");
}

}  // namespace
