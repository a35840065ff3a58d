/*
 * Drives the Reduce panel through a real main window, from opening it on a selected mesh to
 * committing or refusing the result. Edits to the keep and target fields are checked against each
 * other synchronously. Reductions finish later, so the tests first read the interim report text
 * and then run the event loop until the tool has a result. Outcomes are read from the panel's
 * report, the window's status line, the scene's mesh and the undo stack.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <vtkActor.h>
#include <vtkPolyData.h>
#include <vtkProperty.h>

#include "support/fixtures.h"
#include "support/panel_window.h"
#include "support/qt_app.h"
#include "tovrik/core/commands.h"
#include "tovrik/main_window.h"
#include "tovrik/numbers.h"
#include "tovrik/reduce_tool.h"
#include "tovrik/spin.h"

using namespace tovrik;
using tovrik::testing::fin;
using tovrik::testing::sized_mesh;
using tovrik::testing::sphere;

TOVRIK_QT_TEST_APPLICATION();

namespace {

class ReduceToolTest : public tovrik::testing::PanelWindowTest {
 protected:
  // The base SetUp has to run first, because the panel pointer is read from the window it
  // prepares.
  void SetUp() override {
    PanelWindowTest::SetUp();
    tool = window->reduce_tool;
  }

  // Selecting comes before start_reduce, which gets no id and so works from the selection. The
  // returned id lets a test look the mesh up again or replace it.
  std::string open(const std::string& name, const Mesh& mesh) {
    const std::string id = add(name, mesh);
    window->_select(id);
    window->start_reduce();
    return id;
  }

  std::string report() const { return tool->report->text().toStdString(); }

  // Borrowed from the window; the fixture never deletes it.
  ReduceTool* tool = nullptr;
};

TEST_F(ReduceToolTest, KeepAndTargetFollowEachOtherOnAThousandTriangles) {
  const std::string id = open("part", sized_mesh(1000));
  ASSERT_TRUE(tool->active());
  EXPECT_EQ(tool->windowTitle(), "Reduce");
  EXPECT_EQ(tool->heading->text().toStdString(), "<b>part</b> — 1,000 triangles.");
  EXPECT_EQ(report(), "Preview shows the reduced mesh and how far it moved.");
  EXPECT_EQ(tool->target_field->maximum(), 1000);
  EXPECT_EQ(tool->target_field->value(), 500);
  EXPECT_FALSE(tool->angle_field->isEnabled());

  // Each row sets one field, named by edit, and leaves the other input at 0 unused; both fields
  // are then compared with the *_after values.
  struct Case {
    const char* edit;
    double keep;
    int target;
    double keep_after;
    int target_after;
  };
  // Rows run in order on one panel. Keeping 0.1 % of 1,000 would be 1 triangle, but the target
  // stops at 4 while the share stays 0.1. The 100 % row then moves the target off 4, so that
  // setting it to 4 again is a real change and gives 4 / 1,000 = 0.4 %.
  const Case cases[] = {
      {"keep", 50.0, 0, 50.0, 500},
      {"target", 0, 333, 33.3, 333},
      {"keep", 0.1, 0, 0.1, 4},
      {"keep", 100.0, 0, 100.0, 1000},
      {"target", 0, 4, 0.4, 4},
      {"keep", 12.5, 0, 12.5, 125},
  };
  for (const Case& c : cases) {
    if (std::string(c.edit) == "keep")
      tool->keep_field->setValue(c.keep);
    else
      tool->target_field->setValue(c.target);
    EXPECT_DOUBLE_EQ(tool->keep_field->value(), c.keep_after) << c.edit << " " << c.keep << " " << c.target;
    EXPECT_EQ(tool->target_field->value(), c.target_after) << c.edit << " " << c.keep << " " << c.target;
    EXPECT_EQ(tool->settings().target_triangles, c.target_after);
  }

  // The target reads with thousands separators.
  tool->keep_field->setValue(100.0);
  EXPECT_EQ(tool->target_field->text().toStdString(), "1,000");
  tool->keep_field->setValue(12.5);

  // The share persists when the count changes: 12.5 % of 2,000 after the mesh grows.
  window->undo_stack.push(std::make_shared<ReplaceMeshCommand>(id, sized_mesh(2000), "Grow"));
  EXPECT_EQ(tool->heading->text().toStdString(), "<b>part</b> — 2,000 triangles.");
  EXPECT_EQ(tool->target_field->maximum(), 2000);
  EXPECT_EQ(tool->target_field->value(), 250);
  // Undo brings back the 1,000 triangles, and the kept share gives 125 again.
  window->undo_stack.undo();
  EXPECT_EQ(tool->target_field->value(), 125);
}

TEST_F(ReduceToolTest, PreviewDrawsEdgesReportsAndApplyCommitsTheSameResult) {
  const std::string id = open("ball", sphere(16));
  const auto before = window->scene.get(id)->mesh()->GetNumberOfPolys();
  tool->sharp_box->setChecked(true);
  EXPECT_TRUE(tool->angle_field->isEnabled());
  tool->sharp_box->setChecked(false);
  tool->preview_button->setChecked(true);
  // Read before the event loop runs again, so the interim text is still showing.
  EXPECT_EQ(report(), "Computing preview…");
  ASSERT_TRUE(QTest::qWaitFor([&] { return tool->has_result(); }, 10000));
  const DecimateResult* r = tool->reduce_result();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->triangles_before, before);
  const std::string text = report();
  // rfind with position 0 matches only at the start, making this a prefix test.
  EXPECT_EQ(text.rfind(std::to_string(before) + " → " + std::to_string(r->triangles_after) + " triangles (", 0), 0u)
      << text;
  EXPECT_NE(text.find("Deviation from the original: max "), std::string::npos) << text;
  EXPECT_NE(text.find(" mm ("), std::string::npos) << text;
  ASSERT_NE(tool->preview_actor(), nullptr);
  EXPECT_TRUE(tool->preview_actor()->GetProperty()->GetEdgeVisibility());
  // VTK pickers skip an actor that is not pickable, so the preview does not intercept picks.
  EXPECT_FALSE(tool->preview_actor()->GetPickable());

  // Copied out before apply, since r points at a result held by the tool and the panel closes on
  // commit.
  const auto after = r->triangles_after;
  EXPECT_LT(after, before);
  // With the preview's result ready, apply commits at once and no wait is needed.
  tool->apply();
  EXPECT_FALSE(tool->active());
  EXPECT_EQ(window->scene.get(id)->mesh()->GetNumberOfPolys(), after);
  // The status line counts the committed mesh, which the commit's own change event
  // has already taken from the panel.
  EXPECT_EQ(status().toStdString(), "Reduced to " + format_count(after) + " triangles. Undo with ⌘Z.");
}

TEST_F(ReduceToolTest, AMeshOfThreeTrianglesIsRefusedAndThePanelStays) {
  open("fin", fin());
  // The target's floor of 4 holds even above the mesh's own count of 3, so the request cannot
  // remove anything.
  EXPECT_EQ(tool->target_field->value(), 4);
  EXPECT_EQ(tool->target_field->maximum(), 4);
  EXPECT_TRUE(tool->apply_button->isEnabled());
  // Counted after opening, so steps made by the setup do not matter.
  const auto steps = window->undo_stack.undo_count();
  tool->apply();
  EXPECT_EQ(report(), "Reducing…");
  // No preview was made, so apply starts the computation itself. A refused reduction also counts
  // as a result, which ends this wait.
  ASSERT_TRUE(QTest::qWaitFor([&] { return tool->has_result(); }, 10000));
  EXPECT_TRUE(tool->active());
  EXPECT_NE(report().find("⚠ Not applied: The reduction would not remove any triangles."), std::string::npos)
      << report();
  EXPECT_EQ(status(), "The reduction would not remove any triangles");
  EXPECT_EQ(window->undo_stack.undo_count(), steps);
}

}  // namespace
