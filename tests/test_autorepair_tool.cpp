/*
 * Drives the auto repair tool of a main window through dry run, apply, cancellation and refusal,
 * reading its log as HTML along with the status text and the undo stack. Each test adds an object,
 * opens the tool on it and calls finish_jobs() before it looks at an outcome, since repairs run as
 * jobs. A finished dry run leaves a result that apply can record at once; without one, apply has
 * to start a job first. Adding the object is itself one undo step, so the undo counts begin at 1.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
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
#include "tovrik/autorepair_tool.h"
#include "tovrik/core/commands.h"
#include "tovrik/main_window.h"
#include "tovrik/operations.h"
#include "tovrik/spin.h"

using namespace tovrik;
using tovrik::testing::closed_cube;
using tovrik::testing::joined;

TOVRIK_QT_TEST_APPLICATION();

namespace {

// An open box of side 100/√3 (a diagonal of 100) with a speck of a cube beside it.
Mesh holed_with_speck() {
  const double side = 100.0 / std::sqrt(3.0);
  MeshBuffers box = to_buffers(tovrik::testing::open_cube());
  box.points *= side;
  MeshBuffers speck = to_buffers(closed_cube(0.5));
  // Moves the speck past the far side of the box with a gap of 5, so the two never touch. That
  // makes the 2 in the log's row of separate parts, and stretches the overall diagonal slightly
  // beyond the box's own 100.
  speck.points.col(0).array() += side + 5.0;
  return mesh_from_buffers(joined({box, speck}));
}

class AutoRepairToolTest : public tovrik::testing::PanelWindowTest {
 protected:
  // The base class has to run first: the window it sets up is where the tool pointer comes from.
  void SetUp() override {
    PanelWindowTest::SetUp();
    tool = window->autorepair_tool;
  }


  std::string log() const { return tool->log_html().toStdString(); }

  AutoRepairTool* tool = nullptr;
};

TEST_F(AutoRepairToolTest, DryRunShowsTheLogAndApplyRecordsItWithoutComputingAgain) {
  // The angle brackets in the name check that the label escapes it; unescaped, Qt would read <2>
  // as markup.
  const std::string id = add("scan <2>", holed_with_speck());
  const MeshBuffers before = to_buffers(window->scene.get(id)->mesh());
  window->_select(id);
  window->autorepair_action->trigger();
  ASSERT_TRUE(tool->active());
  EXPECT_EQ(tool->windowTitle(), "Auto Repair");
  EXPECT_EQ(tool->target_label->text().toStdString(),
            "<b>scan &lt;2&gt;</b>. Runs the safe repairs in order and skips anything uncertain. Dry run first to "
            "read what it would do.");
  EXPECT_EQ(log(), "<i>Press Dry run to see what auto repair would change.</i>");
  // A diagonal of about 103 mm: a tenth of it, two significant digits.
  EXPECT_EQ(tool->hole_field->value(), 10.0);
  EXPECT_EQ(tool->hole_field->decimals(), 3);
  EXPECT_EQ(tool->hole_field->suffix().toStdString(), " mm");
  // The box's opening is 58 mm wide.
  tool->hole_field->setValue(100.0);

  tool->dry_run();
  EXPECT_EQ(log(), "<i>Working…</i>");
  finish_jobs();
  ASSERT_TRUE(tool->result().has_value());
  // Kept as plain text for the checks below. rfind with a start position of 0 can match only at
  // the very beginning, so a result of 0 means the log starts with that text.
  const std::string shown = log();
  // Notes in grey, actions done in green.
  EXPECT_EQ(shown.rfind("<b>Dry run — nothing has been changed yet</b><table cellspacing='4'><tr><td "
                        "style='color:#9aa5b1'>·</td><td><b>Cleanup</b></td>",
                        0),
            0u)
      << shown;
  EXPECT_NE(shown.find("<tr><td style='color:#5cc88a'>✔</td><td><b>Holes</b></td>"), std::string::npos) << shown;
  EXPECT_NE(shown.find("<tr><td>Holes</td><td align='right'>1</td><td>→</td><td>0</td></tr>"), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("<tr><td>Separate parts</td><td align='right'>2</td><td>→</td><td>1</td></tr>"),
            std::string::npos);
  // The log already reports the repaired counts, but the scene's mesh must still have its old
  // number of triangles.
  EXPECT_EQ(window->scene.get(id)->mesh()->GetNumberOfCells(), before.triangles.rows());

  // A move keeps the result: Apply records it at once.
  Matrix4 moved = Matrix4::Identity();
  moved(0, 3) = 10.0;
  window->undo_stack.push(std::make_shared<SetTransformCommand>(id, moved));
  ASSERT_TRUE(tool->result().has_value());
  // Counted after the move was pushed, so the one step expected below is the repair alone.
  const std::size_t steps = window->undo_stack.undo_count();
  tool->apply_button->click();
  // Checked straight after the click, without finish_jobs(): a second computation would still show
  // as a busy runner here.
  EXPECT_FALSE(window->jobs.busy());
  EXPECT_EQ(window->undo_stack.undo_count(), steps + 1);
  const std::size_t done = tool->log_html().count(QString::fromUtf8("✔"));
  EXPECT_EQ(status().toStdString(),
            "Auto repair applied " + std::to_string(done) + " action(s). Undo with ⌘Z.");
  EXPECT_EQ(log().rfind("<b>Applied</b><table", 0), 0u);
  EXPECT_TRUE(tovrik::testing::closed_and_consistent(window->scene.get(id)->mesh()));

  // One undo takes back the repair and leaves the move in place. The points still compare equal to
  // those from the start, because the move lives in the object's transform and not in its mesh.
  window->undo_stack.undo();
  const MeshBuffers after = to_buffers(window->scene.get(id)->mesh());
  EXPECT_EQ(after.points, before.points);
  EXPECT_EQ(after.triangles, before.triangles);
}

TEST_F(AutoRepairToolTest, ScalingDropsTheResultAndSettingsCancelTheJob) {
  const std::string id = add("scan", holed_with_speck());
  tool->start(id);
  tool->hole_field->setValue(100.0);
  tool->dry_run();
  finish_jobs();
  ASSERT_TRUE(tool->result().has_value());
  const std::string shown = log();
  Matrix4 scaled = Matrix4::Identity();
  // Doubles the object as placed. Lengths in the panel are as placed, so a field of 100 mm then
  // means 50 in object coordinates, which the last checks rely on.
  scaled.topLeftCorner<3, 3>() *= 2.0;
  window->undo_stack.push(std::make_shared<SetTransformCommand>(id, scaled));
  EXPECT_FALSE(tool->result().has_value());
  // Only the result is dropped; the log of the finished dry run stays readable.
  EXPECT_EQ(log(), shown);
  // With no result left to record, apply starts a new job and returns while it is still running,
  // which gives the next lines something to cancel.
  tool->apply();
  EXPECT_TRUE(tool->job().running());
  // A setting changed while it runs: the job is dropped and the prompt returns.
  tool->islands_box->setChecked(false);
  EXPECT_FALSE(tool->job().running());
  EXPECT_EQ(log(), "<i>Press Dry run to see what auto repair would change.</i>");
  finish_jobs();
  EXPECT_FALSE(tool->result().has_value());
  // The two steps are the added object and the scaling; the cancelled apply recorded nothing.
  EXPECT_EQ(window->undo_stack.undo_count(), 2u);
  // The max hole size is a length in object coordinates.
  EXPECT_DOUBLE_EQ(*tool->settings().max_hole_size, tool->hole_field->value() / 2.0);
  EXPECT_FALSE(tool->settings().remove_islands);
}

TEST_F(AutoRepairToolTest, AnApplyReadsTheObjectInPlaceAndCopiesOnlyForTheUndoStep) {
  // The job reads the scene's own mesh (the scene never changes it in place) and
  // writes its result once; the one whole-mesh copy is the undo step's.
  const std::string id = add("scan", holed_with_speck());
  tool->start(id);
  tool->hole_field->setValue(100.0);
  const std::size_t steps = window->undo_stack.undo_count();
  // The counters keep running, so only differences mean anything. They are read after start(),
  // which keeps the work of adding the object and opening the tool out of the figures.
  const auto reads = mesh_read_count(), writes = mesh_write_count(), copies = mesh_copy_count();
  tool->apply();
  finish_jobs();
  ASSERT_EQ(window->undo_stack.undo_count(), steps + 1) << log();
  EXPECT_EQ(mesh_read_count() - reads, 1u);
  EXPECT_EQ(mesh_write_count() - writes, 1u);
  EXPECT_EQ(mesh_copy_count() - copies, 1u);
}

TEST_F(AutoRepairToolTest, AMeshItCannotImproveIsRefused) {
  const std::string id = add("cube", closed_cube(10));
  tool->start(id);
  tool->apply();
  finish_jobs();
  EXPECT_NE(log().find("<p>Nothing could be changed safely.</p>"), std::string::npos) << log();
  EXPECT_EQ(status().toStdString(), "Auto repair found nothing it could safely change");
  // Still just the step that added the cube: a refused repair must not leave an empty undo step
  // behind.
  EXPECT_EQ(window->undo_stack.undo_count(), 1u);

  MeshStats a;
  a.vertices = 1234;
  a.triangles = 2000;
  a.parts = 2;
  a.holes = 3;
  MeshStats b = a;
  b.holes = 0;
  b.parts = 1;
  // Only holes and parts differ between the two, yet the watertight row turns from no to yes, so
  // that row is worked out from the other figures and not set by the test. Vertex and triangle
  // counts get a comma between thousands.
  EXPECT_EQ(AutoRepairTool::_stats_table(a, b).toStdString(),
            "<p><b>Before → after</b></p><table cellspacing='4'>"
            "<tr><td>Vertices</td><td align='right'>1,234</td><td>→</td><td>1,234</td></tr>"
            "<tr><td>Triangles</td><td align='right'>2,000</td><td>→</td><td>2,000</td></tr>"
            "<tr><td>Separate parts</td><td align='right'>2</td><td>→</td><td>1</td></tr>"
            "<tr><td>Holes</td><td align='right'>3</td><td>→</td><td>0</td></tr>"
            "<tr><td>Non-manifold edges</td><td align='right'>0</td><td>→</td><td>0</td></tr>"
            "<tr><td>Consistent winding</td><td align='right'>yes</td><td>→</td><td>yes</td></tr>"
            "<tr><td>Faces outward</td><td align='right'>yes</td><td>→</td><td>yes</td></tr>"
            "<tr><td>Watertight</td><td align='right'>no</td><td>→</td><td>yes</td></tr></table>");
}

}  // namespace
