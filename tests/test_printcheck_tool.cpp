/*
 * Drives the print check panel through a main window and compares the text, buttons, selection and
 * tool states it produces with exact expectations. Meshes are built in code with known defects,
 * added to the scene, and checked by a background job that the panel starts. Nothing of the result
 * can be read until finish_jobs() has let that job end, so assertions before that call describe
 * the waiting state and those after it the report. The fixture supplies the panel and turns its
 * rows into comparable values, and the cases then follow a check through fixing, outdating,
 * cancelling and refusal.
 */
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <vtkCellArray.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>

#include "support/fixtures.h"
#include "support/modal.h"
#include "support/panel_window.h"
#include "support/qt_app.h"
#include "tovrik/autorepair_tool.h"
#include "tovrik/cleanup_tool.h"
#include "tovrik/core/commands.h"
#include "tovrik/holes_tool.h"
#include "tovrik/islands_tool.h"
#include "tovrik/main_window.h"
#include "tovrik/printcheck_tool.h"
#include "tovrik/rebuild_tool.h"
#include "tovrik/spin.h"
#include "tovrik/transform_tool.h"

using namespace tovrik;
using tovrik::testing::closed_cube;
using tovrik::testing::joined;

TOVRIK_QT_TEST_APPLICATION();

namespace {

// Scales before moving, so the offsets are in final units: a unit cube with scale 10 and x 20
// spans 20 to 30 in x. One yz value moves y and z alike, which is enough to place a cube
// diagonally from another.
MeshBuffers shifted(const Mesh& mesh, double scale, double x, double yz = 0.0) {
  MeshBuffers b = to_buffers(mesh);
  b.points *= scale;
  b.points.col(0).array() += x;
  b.points.col(1).array() += yz;
  b.points.col(2).array() += yz;
  return b;
}

// A dirty scan: an open box (one hole), a closed cube with one triangle stored twice
// (its three edges are then used by three triangles each),
// a second cube touching that one at a single corner, and a speck of a cube.
Mesh dirty_scan() {
  MeshBuffers doubled = shifted(closed_cube(), 10.0, 20.0);
  // conservativeResize keeps the existing rows, where a plain resize would lose them. The added
  // row holds nothing useful until the next statement copies triangle 0 into it.
  doubled.triangles.conservativeResize(doubled.triangles.rows() + 1, 3);
  doubled.triangles.row(doubled.triangles.rows() - 1) = doubled.triangles.row(0);
  // Along x the box takes 0 to 10, the doubled cube 20 to 30, the next cube 30 to 40 and the speck
  // 50 to 50.1. The third piece is also raised by 10 in y and z, so it meets the second only at
  // (30, 10, 10). The gaps keep the other pieces apart.
  MeshBuffers scan = joined({shifted(tovrik::testing::open_cube(), 10.0, 0.0), doubled,
                             shifted(closed_cube(), 10.0, 30.0, 10.0), shifted(closed_cube(), 0.1, 50.0)});
  // The touching corner is one vertex of both cubes.
  const IdArray welded = welded_ids(scan.points);
  // Equal coordinates alone do not join two cubes, because their triangles still name different
  // point rows. Rewriting the indices makes both cubes use one id at the shared corner, and this
  // is what the non-manifold vertex finding depends on.
  for (Eigen::Index t = 0; t < scan.triangles.rows(); ++t)
    for (int k = 0; k < 3; ++k) scan.triangles(t, k) = welded[scan.triangles(t, k)];
  return mesh_from_buffers(scan);
}

// One square as a single quad cell, an open surface the check triangulates.
Mesh quad_plate() {
  auto points = vtkSmartPointer<vtkPoints>::New();
  for (const auto& p : {std::array<double, 3>{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}})
    points->InsertNextPoint(p.data());
  auto polys = vtkSmartPointer<vtkCellArray>::New();
  // The ids follow the insertion order above and walk around the square. Listing them crosswise
  // would make a self-crossing cell.
  const vtkIdType quad[4] = {0, 1, 2, 3};
  polys->InsertNextCell(4, quad);
  Mesh mesh = Mesh::New();
  mesh->SetPoints(points);
  mesh->SetPolys(polys);
  return mesh;
}

class PrintCheckToolTest : public tovrik::testing::PanelWindowTest {
 protected:
  // The base class runs first because the panel is taken from its window.
  void SetUp() override {
    PanelWindowTest::SetUp();
    tool = window->printcheck_tool;
  }

  // The label holds rich text, so expected strings must include the tags and colours.
  std::string verdict() const { return tool->verdict_label->text().toStdString(); }
  // The bold first line of each row, the buttons it offers.
  struct Shown {
    std::string heading;
    bool show;
    std::string fix;
    // Needed to compare whole vectors of rows in one EXPECT_EQ, which checks order and count too.
    bool operator==(const Shown&) const = default;
    // GoogleTest finds this by argument-dependent lookup and uses it to print readable rows when a
    // comparison fails.
    friend void PrintTo(const Shown& s, std::ostream* os) {
      *os << s.heading << (s.show ? " [Show]" : "") << (s.fix.empty() ? "" : " [" + s.fix + "]");
    }
  };
  std::vector<Shown> shown_rows() const {
    std::vector<Shown> out;
    for (const auto& row : tool->rows()) {
      const std::string text = row.label->text().toStdString();
      // Without a "<br>" find() gives npos and substr() keeps the whole text, so one-line rows
      // work too. A missing fix button becomes an empty string.
      out.push_back({text.substr(0, text.find("<br>")), row.show_button != nullptr,
                     row.fix_button ? row.fix_button->text().toStdString() : ""});
    }
    return out;
  }

  // Borrowed from the window in SetUp().
  PrintCheckTool* tool = nullptr;
};

TEST_F(PrintCheckToolTest, AClosedLockedCubeIsCheckedAtOnceAsPlacedInMillimetres) {
  // 2 cm on a side, so 20 mm; locked objects are checked too.
  const std::string id = add("cube <1>", closed_cube(2.0), Units::CENTIMETER);
  window->scene.set_locked(id, true);
  window->_select(id);
  window->printcheck_action->trigger();
  ASSERT_TRUE(tool->active());
  EXPECT_EQ(tool->windowTitle(), "Print Check");
  EXPECT_EQ(tool->target_label->text().toStdString(),
            "<b>cube &lt;1&gt;</b> — 12 triangles, in cm; judged in mm as placed.");
  EXPECT_EQ(verdict(), "Checking…");
  EXPECT_TRUE(tool->job().running());
  EXPECT_TRUE(tool->inch_label->isHidden());
  // The "Checking…" and running assertions must come before this call, since it lets the check end
  // and the verdict replace that text.
  finish_jobs();
  ASSERT_TRUE(tool->report().has_value());
  EXPECT_EQ(verdict(),
            "<b style='color:#7fc8a9'>No problems found by these checks. Your slicer's settings still decide whether it "
            "prints well.</b>");
  EXPECT_TRUE(tool->rows().empty());
  ASSERT_NE(tool->footer(), nullptr);
  EXPECT_EQ(tool->footer()->text().toStdString(),
            "Size: 20 × 20 × 20 mm.<br>Checked: open edges and holes, non-manifold edges, non-manifold vertices, "
            "normals (triangle winding), degenerate and duplicate triangles, loose parts, size and build volume, "
            "self-intersections, wall thickness (at least 0.8 mm, sampled).");

  // Done closes the panel; its lines keep their text until the next start.
  tool->done_button->click();
  EXPECT_FALSE(tool->active());
  EXPECT_TRUE(tool->isHidden());
  EXPECT_FALSE(tool->report().has_value());
  EXPECT_EQ(tool->footer(), nullptr);
  EXPECT_NE(verdict().find("No problems found"), std::string::npos);
}

TEST_F(PrintCheckToolTest, FindingsAreGroupedBySeverityWithTheirButtons) {
  const std::string id = add("scan & co", dirty_scan());
  tool->start(id);
  finish_jobs();
  ASSERT_TRUE(tool->report().has_value());
  EXPECT_EQ(verdict(), "<b style='color:#e05656'>3 problem(s) to fix before printing, 3 to review.</b>");
  // The check lists the pinched corner (a warning) before the winding (an error).
  const std::vector<Shown> expected{
      {"<b style='color:#e05656'>✖ Open surface: 1 hole</b>", true, "Fill holes…"},
      {"<b style='color:#e05656'>✖ 3 non-manifold edges</b>", true, "Auto repair…"},
      {"<b style='color:#e05656'>✖ Inconsistent normals</b>", false, "Clean up…"},
      {"<b style='color:#f0a04b'>⚠ 1 non-manifold vertex</b>", true, ""},
      {"<b style='color:#f0a04b'>⚠ 1 duplicate triangle</b>", true, "Clean up…"},
      {"<b style='color:#f0a04b'>⚠ 1 tiny loose part</b>", true, "Remove islands…"},
      {"<b style='color:#8fb3d9'>ℹ 3 separate parts</b>", false, ""},
  };
  // The doubled triangle alone accounts for two rows: its three edges go from two users to three,
  // giving 3 non-manifold edges, and the copy itself is the 1 duplicate triangle.
  EXPECT_EQ(shown_rows(), expected);
  EXPECT_EQ(tool->rows()[0].show_button->toolTip().toStdString(), "Select the affected triangles");
  const std::string footer = tool->footer()->text().toStdString();
  EXPECT_NE(footer.find("<br>Not checked: wall thickness (needs a closed, consistently oriented solid; fix the "
                        "errors above first)."),
            std::string::npos)
      << footer;

  // Show selects the four triangles along the box's rim, and only those.
  tool->rows()[0].show_button->click();
  const IdArray selected = window->selection.selected_faces(id);
  // Compares ids in order as well as in number, so the selection has to match the finding's own
  // list exactly.
  EXPECT_EQ(std::vector<std::int64_t>(selected.data(), selected.data() + selected.size()),
            *tool->rows()[0].finding.faces);
  EXPECT_EQ(selected.size(), 4);
  EXPECT_EQ(status().toStdString(), "Selected 4 affected triangles of 'Open surface: 1 hole'.");
  // Ids the mesh no longer has are left out.
  Finding stale;
  stale.title = "Old";
  stale.faces = std::vector<std::int64_t>{2, 5, 100000};
  tool->show_faces(stale);
  // A count of 2 also shows that the new selection replaces the earlier four triangles. Adding to
  // them would leave at least four.
  EXPECT_EQ(window->selection.count(id), 2);
  EXPECT_EQ(status().toStdString(), "Selected 2 affected triangles of 'Old'.");
}

TEST_F(PrintCheckToolTest, AMeshOfOtherPolygonsOffersNoShowButton) {
  const std::string id = add("plate", quad_plate());
  tool->start(id);
  finish_jobs();
  ASSERT_FALSE(tool->rows().empty());
  // The finding is made on triangles cut from the quad, while the mesh itself has one four-sided
  // cell, so triangle ids would not name its cells. The fix is still offered because it needs no
  // such ids.
  EXPECT_EQ(shown_rows()[0], (Shown{"<b style='color:#e05656'>✖ Open surface: 1 hole</b>", false, "Fill holes…"}));
}

TEST_F(PrintCheckToolTest, FixOpensTheMatchingToolOnTheCheckedObject) {
  const std::string id = add("box", tovrik::testing::open_cube());
  const std::string other = add("other", closed_cube());
  struct Case {
    std::string_view action;
    // Evaluated only after fix() has run, so it reads the tool's state at that moment.
    std::function<bool()> opened;
  };
  const std::vector<Case> cases{
      {FILL_HOLES, [&] { return window->holes_tool->active(); }},
      {CLEAN_UP, [&] { return window->cleanup_tool->active(); }},
      {REMOVE_ISLANDS, [&] { return window->islands_tool->active(); }},
      {AUTO_REPAIR, [&] { return window->autorepair_tool->active(); }},
      {TRANSFORM, [&] { return window->transform_tool->active(); }},
      {FIX_INTERSECTIONS, [&] { return window->intersections_tool->active(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action));
    window->_select(id);
    tool->start(id);
    // Moves the selection away after the check starts. Finding id selected again below proves that
    // fix() goes by the checked object and not by the current selection.
    window->_select(other);
    Finding finding;
    finding.action = std::string(c.action);
    tool->fix(finding);
    EXPECT_FALSE(tool->active());
    EXPECT_TRUE(c.opened());
    EXPECT_EQ(window->selected_id(), id);
    // Work started by the opened tool, or left from the check, ends here before the tools are
    // closed, so the next case begins with nothing pending.
    finish_jobs();
    window->_close_tools();
  }
  window->_close_tools();

  // An action without a tool does nothing.
  tool->start(id);
  Finding none;
  none.action = "paint";
  tool->fix(none);
  EXPECT_TRUE(tool->active());
}

TEST_F(PrintCheckToolTest, AnEditingFixOnALockedObjectLeavesThePanelWithItsReport) {
  const std::string id = add("box", tovrik::testing::open_cube());
  window->scene.set_locked(id, true);
  window->_select(id);
  window->printcheck_action->trigger();
  finish_jobs();
  ASSERT_TRUE(tool->report().has_value());
  ASSERT_EQ(tool->rows()[0].fix_button->text().toStdString(), "Fill holes…");
  // Has to exist before the click, because the message box opens during it and this answer is what
  // closes it.
  tovrik::testing::ModalAnswers answers({[](QWidget* box) { box->close(); }});
  tool->rows()[0].fix_button->click();
  ASSERT_EQ(answers.boxes().size(), 1u);
  EXPECT_EQ(answers.boxes()[0].title, "Fill holes");
  EXPECT_EQ(answers.boxes()[0].text, "'box' is locked. Unlock it first.");
  // The refusal must come before the panel gives way: the user keeps the findings and can unlock
  // the object and try again.
  EXPECT_TRUE(tool->active());
  EXPECT_FALSE(window->holes_tool->active());
  EXPECT_TRUE(tool->report().has_value());
  EXPECT_FALSE(tool->rows().empty());
}

TEST_F(PrintCheckToolTest, ChangesOutdateTheResultAndOnlyTheCurrentCheckIsHeard) {
  const std::string id = add("cube", closed_cube(20.0));
  // A field changed before anything was checked changes no text.
  tool->start(id);
  tool->close_tool();
  // A marker text the panel would not write itself, so any update caused by the field would show.
  tool->verdict_label->setText("kept");
  tool->wall_field->setValue(1.0);
  EXPECT_EQ(verdict(), "kept");

  // A field changed while the check runs cancels it.
  tool->start(id);
  ASSERT_TRUE(tool->job().running());
  tool->wall_field->setValue(1.5);
  EXPECT_FALSE(tool->job().running());
  EXPECT_EQ(verdict(), "<i>The settings changed; press Check again.</i>");
  // Lets whatever the cancelled job still delivers arrive. The late result must neither create a
  // report nor overwrite the message.
  finish_jobs();
  EXPECT_FALSE(tool->report().has_value());
  EXPECT_EQ(verdict(), "<i>The settings changed; press Check again.</i>");

  // A check, a change and a check again: only the last is shown, with the new wall.
  tool->run_check();
  tool->volume_fields[0]->setValue(300.0);
  // Changing the volume has already stopped the first check, so this click starts a second one.
  // The report that follows has to carry 300 for the volume and the 1.5 wall set earlier.
  tool->check_button->click();
  finish_jobs();
  ASSERT_TRUE(tool->report().has_value());
  EXPECT_EQ(tool->settings().build_volume, (std::array<double, 3>{300.0, 210.0, 210.0}));
  EXPECT_EQ(tool->report()->checked.back(), "wall thickness (at least 1.5 mm, sampled)");

  // A move drops the findings.
  Matrix4 moved = Matrix4::Identity();
  // Row 0, column 3 of the matrix is the x translation, so the object moves by 5 while its mesh
  // stays the same. The findings still go, since the check judges the object as placed.
  moved(0, 3) = 5.0;
  window->undo_stack.push(std::make_shared<SetTransformCommand>(id, moved));
  EXPECT_FALSE(tool->report().has_value());
  EXPECT_EQ(tool->footer(), nullptr);
  EXPECT_EQ(verdict(), "<i>The object changed; press Check again.</i>");

  // A check stopped from outside says why.
  tool->run_check();
  ASSERT_TRUE(tool->job().running());
  // Cancels the job directly and not through a panel field, so the panel learns of it only when
  // the job's end is delivered. That is why the verdict is read after finish_jobs() and has its
  // own wording.
  tool->job().job()->cancel();
  finish_jobs();
  EXPECT_EQ(verdict(), "<i>Not checked: it was cancelled. Press Check again.</i>");
  EXPECT_FALSE(tool->report().has_value());

  // Removing the object closes the panel.
  window->undo_stack.push(std::make_shared<RemoveObjectCommand>(id));
  EXPECT_FALSE(tool->active());
}

TEST_F(PrintCheckToolTest, AFullQueueLeavesTheObjectUnchecked) {
  const std::string id = add("cube", closed_cube(10.0));
  // Read by the held jobs while the test writes it, hence atomic. They capture it by reference, so
  // they must end before this function returns.
  std::atomic<bool> go{false};
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(window->run_job("hold", [&go](JobContext&) {
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return std::any();
    }));
  tovrik::testing::ModalAnswers answers({[](QWidget* box) { box->close(); }});
  tool->start(id);
  ASSERT_EQ(answers.boxes().size(), 1u);
  EXPECT_EQ(answers.boxes()[0].title, "Printability check cube");
  EXPECT_EQ(verdict(), "<i>Not checked. Press Check again.</i>");
  EXPECT_FALSE(tool->job().running());
  // Must come before finish_jobs(): the held jobs loop until they see true, and waiting for them
  // first would never end. The refused check is not started later when room appears, as the
  // missing report shows.
  go = true;
  finish_jobs();
  EXPECT_FALSE(tool->report().has_value());
}

TEST_F(PrintCheckToolTest, TheInchEchoFollowsTheDisplayUnit) {
  const std::string inches = add("part in", closed_cube(1.0), Units::INCH);
  const std::string mm = add("part mm", closed_cube(10.0));
  tool->start(mm);
  EXPECT_FALSE(tool->inch_label->isHidden());
  // The fields hold millimetres and are divided by 25.4: 0.8 gives 0.0315, 250 gives 9.84 and 210
  // gives 8.27. The echo appears although the checked object is in millimetres, because the scene
  // also holds one in inches.
  EXPECT_EQ(tool->inch_label->text().toStdString(), "In inches: wall 0.0315 in, build volume 9.84 × 8.27 × 8.27 in.");
  tool->wall_field->setValue(2.54);
  EXPECT_EQ(tool->inch_label->text().toStdString(), "In inches: wall 0.1 in, build volume 9.84 × 8.27 × 8.27 in.");
  // The echo is display only, and the settings keep the millimetre value as typed.
  EXPECT_DOUBLE_EQ(tool->settings().min_wall, 2.54);
  // The inch object goes: millimetres are shown, and the echo goes with them.
  window->undo_stack.push(std::make_shared<RemoveObjectCommand>(inches));
  EXPECT_TRUE(tool->inch_label->isHidden());
  EXPECT_TRUE(tool->active());
}

}  // namespace
