#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <vtkPolyData.h>

#include "support/fixtures.h"
#include "support/panel_window.h"
#include "support/qt_app.h"
#include "tovrik/cleanup_tool.h"
#include "tovrik/core/commands.h"
#include "tovrik/main_window.h"
#include "tovrik/operations.h"
#include "tovrik/spin.h"

using namespace tovrik;
using tovrik::testing::closed_cube;

TOVRIK_QT_TEST_APPLICATION();

namespace {

// A cube of side `size` as an STL soup (every triangle with corners of its own) with
// its first triangle twice: 39 corners, 13 triangles.
Mesh dirty_soup(double size = 100.0 / std::sqrt(3.0)) {
  const MeshBuffers cube = to_buffers(closed_cube(size));
  MeshBuffers soup;
  soup.points.resize(3 * 13, 3);
  soup.triangles.resize(13, 3);
  for (int t = 0; t < 13; ++t)
    for (int c = 0; c < 3; ++c) {
      soup.points.row(3 * t + c) = cube.points.row(cube.triangles(t % 12, c));
      soup.triangles(t, c) = 3 * t + c;
    }
  return mesh_from_buffers(soup);
}

class CleanupToolTest : public tovrik::testing::PanelWindowTest {
 protected:
  void SetUp() override {
    PanelWindowTest::SetUp();
    tool = window->cleanup_tool;
  }


  std::string report() const { return tool->report_label->text().toStdString(); }

  CleanupTool* tool = nullptr;
};

TEST_F(CleanupToolTest, CheckShowsTheChangesAndApplyRecordsThemAsOneStep) {
  const std::string id = add("soup <1>", dirty_soup());
  const MeshBuffers before = to_buffers(window->scene.get(id)->mesh());
  window->_select(id);
  window->cleanup_action->trigger();
  ASSERT_TRUE(tool->active());
  EXPECT_EQ(tool->windowTitle(), "Clean Up");
  EXPECT_EQ(tool->target_label->text().toStdString(),
            "<b>soup &lt;1&gt;</b> — 39 vertices, 13 triangles. Choose the repairs, then Check to see what would "
            "change.");
  // A diagonal of 100 mm: 0.0001 mm with six decimals.
  EXPECT_EQ(tool->tolerance_field->value(), 0.0001);
  EXPECT_EQ(tool->tolerance_field->decimals(), 6);
  EXPECT_DOUBLE_EQ(tool->tolerance_field->singleStep(), 0.0001);
  EXPECT_EQ(tool->unit_label->text().toStdString(), "mm");

  const std::optional<CleanupReport> checked = tool->check();
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(window->scene.get(id)->mesh()->GetNumberOfCells(), 13);
  const std::string shown = report();
  EXPECT_EQ(shown.rfind("<b>Would change:</b><br>• ", 0), 0u) << shown;
  // Edges are counted as the soup lies in space: its duplicate triangle makes three
  // edges non-manifold, and removing it mends them.
  EXPECT_NE(shown.find("<br>Vertices 39 → 8, triangles 13 → 12.<br><span style='color:#f0a04b'>⚠ Non-manifold edges "
                       "(more than two triangles on one edge): 3 → 0. These are reported, not changed.</span>"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("Nothing to change."), std::string::npos);

  const std::size_t steps = window->undo_stack.undo_count();
  tool->apply();
  EXPECT_EQ(window->undo_stack.undo_count(), steps + 1);
  EXPECT_EQ(status().toStdString(), "Cleanup applied. Undo with ⌘Z.");
  EXPECT_EQ(report(), "<b>Applied:</b>" + shown.substr(std::string("<b>Would change:</b>").size()));
  EXPECT_EQ(window->scene.get(id)->mesh()->GetNumberOfCells(), 12);
  EXPECT_TRUE(tovrik::testing::closed_and_consistent(window->scene.get(id)->mesh()));

  // A second Apply computes afresh on the cleaned mesh and is refused.
  tool->apply();
  EXPECT_EQ(status().toStdString(), "The cleanup would not change anything");
  EXPECT_EQ(window->undo_stack.undo_count(), steps + 1);

  window->undo_stack.undo();
  const MeshBuffers after = to_buffers(window->scene.get(id)->mesh());
  EXPECT_EQ(after.points, before.points);
  EXPECT_EQ(after.triangles, before.triangles);
}

TEST_F(CleanupToolTest, EveryStepOffChangesNothing) {
  const std::string id = add("soup", dirty_soup());
  tool->start(id);
  for (QCheckBox* box : {tool->merge_box, tool->zero_area_box, tool->duplicates_box, tool->winding_box})
    box->setChecked(false);
  tool->check();
  // In space the soup's duplicate triangle stays on three edges of the cube.
  EXPECT_EQ(report(),
            "<b>Would change:</b><br>Vertices 39 → 39, triangles 13 → 13.<br><span style='color:#f0a04b'>⚠ "
            "Non-manifold edges (more than two triangles on one edge): 3 → 3. These are reported, not "
            "changed.</span><br><span style='color:#f0a04b'>⚠ Winding is still inconsistent (parts joined through "
            "non-manifold edges).</span><br>Nothing to change.");
  tool->apply();
  EXPECT_EQ(status().toStdString(), "The cleanup would not change anything");
  EXPECT_EQ(window->scene.get(id)->mesh()->GetNumberOfCells(), 13);
}

TEST_F(CleanupToolTest, TheToleranceFollowsTheObjectAndItsUnit) {
  const std::string id = add("soup", dirty_soup());
  const std::string other = add("small", closed_cube(1000.0 / std::sqrt(3.0) * 0.0123));
  tool->start(id);
  tool->tolerance_field->setValue(0.05);
  tool->start(id);
  EXPECT_EQ(tool->tolerance_field->value(), 0.05);
  // Converted to centimetres: the physical length stays.
  commit_convert_units(window->undo_stack, id, Units::CENTIMETER);
  settle();
  EXPECT_DOUBLE_EQ(tool->tolerance_field->value(), 0.005);
  EXPECT_EQ(tool->unit_label->text().toStdString(), "cm");
  // Only relabelled: the number stays.
  commit_relabel_units(window->undo_stack, id, Units::MILLIMETER);
  settle();
  EXPECT_DOUBLE_EQ(tool->tolerance_field->value(), 0.005);
  // Another object: a millionth of its diagonal (12.3 mm), two significant digits.
  tool->start(other);
  EXPECT_DOUBLE_EQ(tool->tolerance_field->value(), 0.000012);
}

TEST_F(CleanupToolTest, LargeMeshesAreCleanedAsJobsKeyedByTheirSettings) {
  // Above the inline limit, with copies of its first triangle to remove.
  const std::string id = add("big", tovrik::testing::sized_mesh(SCAN_INLINE + 10));
  tool->start(id);
  int jobs = 0;
  auto unsubscribe = window->jobs.subscribe([&](const JobPtr&) { ++jobs; });

  // Apply during the matching Check takes its job over.
  EXPECT_FALSE(tool->check().has_value());
  EXPECT_EQ(report(), "Checking…");
  tool->apply();
  EXPECT_EQ(report(), "Cleaning up…");
  EXPECT_TRUE(tool->applying());
  finish_jobs();
  EXPECT_EQ(jobs, 1);
  EXPECT_EQ(status().toStdString(), "Cleanup applied. Undo with ⌘Z.");
  EXPECT_EQ(report().rfind("<b>Applied:</b>", 0), 0u) << report();
  EXPECT_LT(window->scene.get(id)->mesh()->GetNumberOfCells(), SCAN_INLINE + 10);

  // A setting changed while an Apply runs cancels it; during a Check it clears the report.
  window->undo_stack.undo();
  tool->apply();
  ASSERT_TRUE(tool->job().running());
  tool->winding_box->setChecked(false);
  EXPECT_EQ(report(), "Apply cancelled: the settings changed. Nothing was changed.");
  EXPECT_FALSE(tool->job().running());
  tool->check();
  ASSERT_TRUE(tool->job().running());
  tool->winding_box->setChecked(true);
  EXPECT_EQ(report(), "");
  finish_jobs();
  EXPECT_EQ(report(), "");
  unsubscribe();
  EXPECT_FALSE(tool->has_checked_result());
}

}  // namespace
