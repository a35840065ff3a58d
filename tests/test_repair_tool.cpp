/*
 * Runs a minimal repair panel inside a real main window and checks the shared panel behaviour by
 * the text its hooks leave in a log. The fixture registers the panel and adds a cube. Tests then
 * start the panel on that cube, push commands on the undo stack or start jobs, and compare the
 * whole log, so a missing, extra or misplaced hook call fails. Job results arrive through
 * finish_jobs(), which has to run before a job's log entries are checked.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QStatusBar>
#include <vtkPolyData.h>

#include "support/fixtures.h"
#include "support/panel_window.h"
#include "support/qt_app.h"
#include "tovrik/core/commands.h"
#include "tovrik/main_window.h"
#include "tovrik/repair_tool.h"

using namespace tovrik;
using tovrik::testing::closed_cube;

TOVRIK_QT_TEST_APPLICATION();

namespace {

// The smallest panel on the skeleton: one job slot, and a log of its hooks.
class ProbePanel : public RepairTool {
 public:
  explicit ProbePanel(ToolHost* window) : RepairTool("Probe", window, 300) { watch(slot); }

  // The cell count itself is not checked. What matters is which callback run_job() picks, as each
  // one logs a different word with the job's label.
  JobPtr count_cells(const std::string& label) {
    return run_job(
        slot, label,
        [this](JobContext&, vtkPolyData* mesh) {
          // Kept to compare addresses after the job. Don't dereference it there, since nothing
          // here keeps the mesh alive.
          seen_mesh = mesh;
          return std::any(mesh->GetNumberOfCells());
        },
        [this](const JobPtr& job) { log.push_back("done " + job->label); },
        [this](const JobPtr& job) { log.push_back("stopped " + job->label + ": " + job->stop_reason()); },
        false);
  }
  bool try_commit(const std::function<void()>& operation) { return commit(operation); }

  JobSlot slot;
  std::vector<std::string> log;
  vtkPolyData* seen_mesh = nullptr;

 protected:
  void started() override { log.push_back("started"); }
  void closing() override { log.push_back("closing"); }
  void object_changed() override { log.push_back("changed"); }
};

class RepairToolTest : public tovrik::testing::PanelWindowTest {
 protected:
  // The base class makes the window, so it goes first. The panel is still inactive when the cube
  // arrives, which leaves its log empty for the tests.
  void SetUp() override {
    PanelWindowTest::SetUp();
    panel = new ProbePanel(window.get());
    window->tool_panels.push_back(panel);
    id = add("cube", closed_cube(2));
  }


  ProbePanel* panel = nullptr;
  std::string id;
};

// Of the four commands, moving another object and renaming the panel's own one log nothing. The
// new mesh gives "changed" and the removal gives "closing".
TEST_F(RepairToolTest, StartCloseAndTheObjectsEvents) {
  EXPECT_TRUE(panel->isHidden());
  EXPECT_TRUE(panel->features() == QDockWidget::NoDockWidgetFeatures);
  panel->start(id);
  EXPECT_TRUE(panel->active());
  EXPECT_FALSE(panel->isHidden());
  const std::string other = add("other", closed_cube(1));
  Matrix4 shifted = Matrix4::Identity();
  shifted(1, 3) = 4.0;
  window->undo_stack.push(std::make_shared<SetTransformCommand>(other, shifted));
  window->undo_stack.push(std::make_shared<RenameCommand>(id, "renamed"));
  window->undo_stack.push(std::make_shared<ReplaceMeshCommand>(id, closed_cube(3)));
  window->undo_stack.push(std::make_shared<RemoveObjectCommand>(id));
  EXPECT_FALSE(panel->active());
  EXPECT_TRUE(panel->isHidden());
  EXPECT_EQ(panel->log, (std::vector<std::string>{"started", "changed", "closing"}));
  panel->close_tool();  // inactive: nothing more
  EXPECT_EQ(panel->log.size(), 3u);
}

// Both jobs use the same slot, so starting the second silences the first, with neither a "done"
// nor a "stopped" entry.
TEST_F(RepairToolTest, OnlyTheSlotsLatestJobIsHeardAndItWorksOnACopy) {
  panel->start(id);
  ASSERT_TRUE(panel->count_cells("first"));
  ASSERT_TRUE(panel->count_cells("second"));
  finish_jobs();
  EXPECT_EQ(panel->log, (std::vector<std::string>{"started", "done second"}));
  EXPECT_FALSE(panel->slot.running());
  ASSERT_NE(panel->seen_mesh, nullptr);
  EXPECT_NE(panel->seen_mesh, window->scene.get(id)->mesh());

  // A move makes a job that reads the placement stale; closing drops a running one.
  panel->log.clear();
  ASSERT_TRUE(panel->count_cells("moved"));
  Matrix4 moved = Matrix4::Identity();
  moved(0, 3) = 1.0;
  window->undo_stack.push(std::make_shared<SetTransformCommand>(id, moved));
  finish_jobs();
  // "changed" comes first because the push reports the move at once, while the job's end is heard
  // in finish_jobs().
  EXPECT_EQ(panel->log, (std::vector<std::string>{"changed", "stopped moved: the object changed while it ran"}));
  panel->log.clear();
  ASSERT_TRUE(panel->count_cells("closed"));
  panel->close_tool();
  finish_jobs();
  EXPECT_EQ(panel->log, (std::vector<std::string>{"closing"}));
}

TEST_F(RepairToolTest, ARefusedCommitShowsItsReason) {
  panel->start(id);
  struct Case {
    const char* name;
    std::function<void()> operation;
    bool committed;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"refusal", [] { throw std::invalid_argument("The cleanup would not change anything"); }, false,
       "The cleanup would not change anything"},
      {"locked", [] { throw ObjectLockedError("cube"); }, false, "'cube' is locked. Unlock it first."},
      {"done", [] {}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A message left by the previous case would otherwise still be showing when the next one is
    // compared.
    window->statusBar()->clearMessage();
    EXPECT_EQ(panel->try_commit(c.operation), c.committed);
    // Without a message of its own the line keeps its standing text.
    EXPECT_EQ(status().toStdString(), c.status.empty() ? window->standing_status().toStdString() : c.status);
  }
  // The name's own markup is escaped and only the outer tags stay live.
  EXPECT_EQ(bold_name("a<b>&"), "<b>a&lt;b&gt;&amp;</b>");
}

}  // namespace
