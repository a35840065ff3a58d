/*
 * Drives the Fill Holes tool through a main window: an object is added to the scene, the tool is
 * started on it, holes are chosen, and the fill is previewed or applied as a background job. The
 * results are read back from the tool's labels and table, the scene and the undo stack. A preview
 * passes through a delay timer and then a job, and its result reaches the tool only once jobs are
 * collected, so the order of waiting and collecting matters throughout. Tests that hold the job
 * queue must release it before they collect. Click tests use a fixed snapshot with known pixel
 * positions, except the last one, which renders the real view.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Geometry>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <vtkCamera.h>
#include <vtkRenderer.h>
#include <vtkPolyData.h>

#include "support/fixtures.h"
#include "support/panel_window.h"
#include "support/qt_app.h"
#include "support/renders.h"
#include "tovrik/core/commands.h"
#include "tovrik/holes_tool.h"
#include "tovrik/main_window.h"
#include "tovrik/spin.h"
#include "tovrik/view.h"

using namespace tovrik;
using tovrik::testing::closed_cube;
using tovrik::testing::joined;

TOVRIK_QT_TEST_APPLICATION();

namespace {

// A box of side `size` with its lowest corner at (x, y) and its open top at `top`.
MeshBuffers open_box(double x, double y, double size, double top) {
  // The unit cube's open rim lies at Z = 1, so a height z becomes top - size + size * z and the
  // rim lands exactly on `top`. For size 1 and top 3 the floor is at 2 and the rim at 3.
  MeshBuffers b = to_buffers(tovrik::testing::open_cube());
  for (Eigen::Index i = 0; i < b.points.rows(); ++i) {
    b.points(i, 0) = x + size * b.points(i, 0);
    b.points(i, 1) = y + size * b.points(i, 1);
    b.points(i, 2) = top - size + size * b.points(i, 2);
  }
  return b;
}

// The parts become one scene object with one hole per box. Holes are numbered by falling
// perimeter, not by the order of the parts, so a size 2 box given second still holds hole 0.
Mesh boxes(const std::vector<MeshBuffers>& parts) { return mesh_from_buffers(joined(parts)); }

// Only the 3×3 block is multiplied. The homogeneous 1 stays, since scaling it as well would cancel
// the factor.
Matrix4 scaled(double factor) {
  Matrix4 m = Matrix4::Identity();
  m.topLeftCorner<3, 3>() *= factor;
  return m;
}

class HolesToolTest : public tovrik::testing::PanelWindowTest {
 protected:
  // The base fixture has to run first, because the window it sets up is read on the next line. The
  // tool is borrowed from that window and is not deleted here.
  void SetUp() override {
    PanelWindowTest::SetUp();
    tool = window->holes_tool;
  }


  // Waits out the preview delay and collects the preview job.
  void wait_for_preview() {
    // The job does not exist until the timer fires, so collecting without this wait would find
    // nothing to collect. The extra 50 ms gives the timer room to fire late.
    QTest::qWait(HolesTool::PREVIEW_DELAY_MS + 50);
    finish_jobs();
  }

  // The table returns null for a cell that was never filled, so the row must exist before this is
  // called.
  std::string cell(int row, int column) const { return tool->table->item(row, column)->text().toStdString(); }
  std::string summary() const { return tool->summary_label->text().toStdString(); }
  std::string fill_report() const { return tool->fill_label->text().toStdString(); }

  HolesTool* tool = nullptr;
};

TEST_F(HolesToolTest, ListsTheHolesWithTheirMeasuresAsPlaced) {
  // The angle brackets in the name check that it is escaped before it goes into the summary, which
  // is itself markup.
  const std::string id = add("box <1>", tovrik::testing::open_cube(), Units::CENTIMETER);
  // The transform is pushed before the tool opens, so the first listing already has to measure the
  // hole as placed.
  window->undo_stack.push(std::make_shared<SetTransformCommand>(id, scaled(2.0)));
  window->_select(id);
  window->holes_action->trigger();
  ASSERT_TRUE(tool->active());
  EXPECT_FALSE(tool->isHidden());
  EXPECT_EQ(tool->windowTitle(), "Fill Holes");
  EXPECT_EQ(summary(), "<b>box &lt;1&gt;</b>: 1 hole(s). Choose holes in the list, or click them in the view.");
  EXPECT_FALSE(tool->holes_section->isHidden());
  EXPECT_TRUE(tool->zoom_button->isEnabled());
  ASSERT_EQ(tool->table->rowCount(), 1);
  const std::vector<std::string> headers{"#", "Perimeter (cm)", "Area (cm²)", "Shape", "Edges"};
  for (int c = 0; c < 5; ++c) EXPECT_EQ(tool->table->horizontalHeaderItem(c)->text().toStdString(), headers[c]);
  // The unit square's rim, as placed at twice its size.
  EXPECT_EQ(cell(0, 0), "1");
  // Lengths grow with the factor and areas with its square: the rim of 4 becomes 4 × 2 = 8 and the
  // area of 1 becomes 1 × 2² = 4.
  EXPECT_EQ(cell(0, 1), "8");
  EXPECT_EQ(cell(0, 2), "4");
  EXPECT_EQ(cell(0, 3), "flat");
  EXPECT_EQ(cell(0, 4), "4");
  EXPECT_EQ(tool->table->item(0, 0)->background().color(), QColor(78, 154, 241));
  EXPECT_EQ(tool->detail_label->text().toStdString(), "No holes chosen.");
  EXPECT_FALSE(tool->apply_button->isEnabled());

  tool->choose_all();
  EXPECT_EQ(tool->detail_label->text().toStdString(), "1 chosen, total perimeter 8 cm.");
  EXPECT_TRUE(tool->apply_button->isEnabled());
  EXPECT_EQ(tool->drawings().size(), 2u);  // all rims and the chosen rim

  tool->done_button->click();
  EXPECT_FALSE(tool->active());
  EXPECT_TRUE(tool->isHidden());
  EXPECT_TRUE(tool->drawings().empty());
}

TEST_F(HolesToolTest, SummariesOfClosedAndTangledBoundaries) {
  const std::string cube = add("cube", closed_cube(3));
  tool->start(cube);
  EXPECT_EQ(summary(), "<b>cube</b> has no holes: every edge is shared by two triangles.");
  EXPECT_TRUE(tool->holes_section->isHidden());
  EXPECT_FALSE(tool->zoom_button->isEnabled());

  // Three triangles on one edge: a boundary with odd degrees that cannot be traced.
  const std::string fin = add("fin", tovrik::testing::fin());
  tool->start(fin);
  EXPECT_EQ(summary(),
            "<b>fin</b>: 1 hole(s), <span style='color:#f0a04b'>1 with a boundary that cannot be traced as "
            "loops</span> (loose ends at non-manifold edges; Clean Up may help). Choose holes in the list, or "
            "click them in the view.");
  // A boundary that cannot be traced encloses no measured area; find_holes leaves it at 0, and the
  // table shows a dash instead of that number.
  EXPECT_EQ(cell(0, 2), "—");
  EXPECT_EQ(cell(0, 3), "⚠ branching");
}

TEST_F(HolesToolTest, ChoosingButtonsAndTheTableSelection) {
  struct Case {
    const char* name;
    std::vector<MeshBuffers> parts;
    // A pointer to the member behind the button, so that one loop can run each way of choosing.
    void (HolesTool::*button)();
    std::vector<std::int64_t> rows;
  };
  const std::vector<Case> cases = {
      {"one hole, all", {open_box(0, 0, 1, 1)}, &HolesTool::choose_all, {0}},
      {"one hole, all but largest", {open_box(0, 0, 1, 1)}, &HolesTool::choose_all_but_largest, {}},
      {"two holes, all but largest", {open_box(0, 0, 1, 1), open_box(3, 0, 2, 2)},
       &HolesTool::choose_all_but_largest, {1}},
      {"two holes, none", {open_box(0, 0, 1, 1), open_box(3, 0, 2, 2)}, &HolesTool::choose_none, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tool->start(add(c.name, boxes(c.parts)));
    // Starting from a choice of hole 0 shows that each button replaces the choice instead of
    // adding to it. Without it, the cases that expect no rows would pass even if the button did
    // nothing.
    tool->choose({0});
    (tool->*c.button)();
    std::vector<std::int64_t> rows;
    for (const Hole& hole : tool->chosen_holes()) rows.push_back(hole.index);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(tool->apply_button->isEnabled(), !c.rows.empty());
  }
  // The largest perimeter comes first.
  EXPECT_EQ(tool->holes()[0].perimeter, 8.0);
}

TEST_F(HolesToolTest, QuickChangesStartOnePreviewAndApplyRecordsItAsOneStep) {
  const std::string id = add("box", boxes({open_box(0, 0, 1, 1), open_box(3, 0, 2, 2)}));
  const MeshBuffers before = to_buffers(window->scene.get(id)->mesh());
  tool->start(id);
  int previews = 0;
  auto unsubscribe = window->jobs.subscribe([&](const JobPtr& job) {
    if (job->label == "Plane fill 2 holes") ++previews;
  });
  tool->choose_all();
  tool->preview_button->setChecked(true);
  // No events are processed between these changes, so the delay timer cannot fire until
  // wait_for_preview runs the event loop. All five values therefore fall into one preview.
  for (double value : {3.0, 4.0, 5.0, 6.0, 7.0}) tool->deviation_field->setValue(value);
  EXPECT_EQ(fill_report(), "Computing preview…");
  EXPECT_TRUE(tool->preview_timer()->isActive());
  EXPECT_FALSE(tool->preview_job().running());
  wait_for_preview();
  unsubscribe();
  EXPECT_EQ(previews, 1);
  ASSERT_TRUE(tool->preview().has_value());
  // Each rim is a square of four edges, which two triangles close, so two holes take 2 × 2 = 4.
  EXPECT_EQ(fill_report(), "Fills 2 of 2 chosen hole(s), adding 4 triangles.");
  EXPECT_EQ(tool->drawings().size(), 3u);  // rims, chosen rims, patches

  const std::size_t steps = window->undo_stack.undo_count();
  tool->apply_button->click();
  // The preview is recorded as it is: no job.
  EXPECT_FALSE(window->jobs.busy());
  EXPECT_EQ(window->undo_stack.undo_count(), steps + 1);
  EXPECT_EQ(status().toStdString(), "Plane fill: 2 hole(s) in box. Undo with ⌘Z.");
  // An open box has 12 - 2 = 10 triangles, so the two boxes and their patches come to 2 × 10 + 4 =
  // 24.
  EXPECT_EQ(window->scene.get(id)->mesh()->GetNumberOfCells(), 24);
  EXPECT_FALSE(tool->preview_button->isChecked());
  EXPECT_EQ(fill_report(), "Fills 2 of 2 chosen hole(s), adding 4 triangles.");
  EXPECT_EQ(summary(), "<b>box</b> has no holes: every edge is shared by two triangles.");

  // Undo must bring back the very same numbers, hence the exact comparison of points and triangles
  // below. The tool has to list the two holes again without being restarted.
  window->undo_stack.undo();
  const MeshBuffers after = to_buffers(window->scene.get(id)->mesh());
  EXPECT_EQ(after.points, before.points);
  EXPECT_EQ(after.triangles, before.triangles);
  EXPECT_EQ(tool->holes().size(), 2u);
}

TEST_F(HolesToolTest, ApplyWithoutAPreviewFillsInTheBackground) {
  const std::string id = add("box", tovrik::testing::open_cube());
  tool->start(id);
  // The second method is the curved fill, which swaps the deviation field for the curvature field
  // and its note.
  tool->method_box->setCurrentIndex(1);
  EXPECT_TRUE(tool->deviation_field->isHidden());
  EXPECT_FALSE(tool->curvature_field->isHidden());
  EXPECT_FALSE(tool->curved_note->isHidden());
  tool->choose_all();
  tool->apply_fill();
  EXPECT_EQ(fill_report(), "Filling…");
  ASSERT_TRUE(tool->apply_job().running());
  EXPECT_EQ(tool->apply_job().job()->label, "Curved fill 1 hole");
  finish_jobs();
  EXPECT_TRUE(status().startsWith("Curved fill: 1 hole(s) in box")) << status().toStdString();
  EXPECT_TRUE(tool->holes().empty());
  // Finding the text at position 0 is a prefix test. The number of triangles is left open, as it
  // depends on how the curved fill divides the patch.
  EXPECT_TRUE(fill_report().rfind("Fills 1 of 1 chosen hole(s), adding ", 0) == 0) << fill_report();
}

TEST_F(HolesToolTest, ResultsOfOutdatedJobsAreIgnored) {
  const std::string id = add("box", boxes({open_box(0, 0, 1, 1), open_box(3, 0, 2, 2)}));
  tool->start(id);
  tool->choose_all();
  // The preview waits behind another job, so that it is still uncollected below.
  std::atomic<bool> release{false};
  // The job reads `release` by reference, so it has to end before this test returns.
  ASSERT_TRUE(window->run_job("hold", [&release](JobContext&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::any();
  }));
  tool->preview_button->setChecked(true);
  while (tool->preview_timer()->isActive()) QApplication::processEvents();
  ASSERT_TRUE(tool->preview_job().running());
  // The job is kept here because the next choice makes the tool let go of it, and its end is still
  // checked afterwards.
  const JobPtr outdated = tool->preview_job().job();
  release = true;
  // Waiting on the job itself lets it finish without handing its result to the tool, which
  // finish_jobs would do. `release` must already be set, or the job ahead of it would never end.
  ASSERT_TRUE(outdated->wait(std::chrono::seconds(20)));
  // A new choice after the preview was computed but before it was collected: that
  // result must not show.
  tool->choose({1});
  finish_jobs();
  EXPECT_TRUE(outdated->finished());
  EXPECT_FALSE(tool->preview().has_value());
  // The new choice has its own delay running, so the report announces that preview and not the
  // discarded one.
  EXPECT_EQ(fill_report(), "Computing preview…");
  wait_for_preview();
  ASSERT_TRUE(tool->preview().has_value());
  EXPECT_EQ(tool->preview()->fills.size(), 1u);

  // An apply job whose mesh changes meanwhile ends stale and records nothing.
  tool->preview_button->setChecked(false);
  tool->choose_all();
  tool->apply_fill();
  ASSERT_TRUE(tool->apply_job().running());
  const std::size_t steps = window->undo_stack.undo_count();
  window->undo_stack.push(std::make_shared<ReplaceMeshCommand>(id, tovrik::testing::open_cube(), "Replace"));
  finish_jobs();
  // The one added step is the replacement itself.
  EXPECT_EQ(window->undo_stack.undo_count(), steps + 1);
  EXPECT_EQ(fill_report(), "Not filled: the object changed while it ran. Nothing was changed.");
}

TEST_F(HolesToolTest, MovesKeepTheChoiceAndPreviewWhileScalingDropsThem) {
  const std::string id = add("box", tovrik::testing::open_cube());
  tool->start(id);
  tool->choose_all();
  tool->plane_box->setCurrentIndex(3);  // flat in Z
  tool->preview_button->setChecked(true);
  wait_for_preview();
  ASSERT_TRUE(tool->preview().has_value());

  Matrix4 moved = Matrix4::Identity();
  moved(0, 3) = 5.0;
  // A shift changes neither lengths nor directions, so the fill, which is held in the object's own
  // coordinates, stays valid.
  window->undo_stack.push(std::make_shared<SetTransformCommand>(id, moved));
  EXPECT_TRUE(tool->preview().has_value());
  EXPECT_EQ(tool->chosen_holes().size(), 1u);

  // Turned a quarter about X: world Z is the object's −Y, and a fresh fill is needed.
  Matrix4 turned = Matrix4::Identity();
  // This rotation takes the object's +Y to world +Z, so the world direction (0, 0, 1) reads (0, 1,
  // 0) in the object's coordinates. The comparison below is approximate because the cosine of π/2
  // is not exactly 0 in floating point.
  turned.topLeftCorner<3, 3>() = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX()).toRotationMatrix();
  window->undo_stack.push(std::make_shared<SetTransformCommand>(id, turned));
  ASSERT_TRUE(tool->settings().normal.has_value());
  EXPECT_TRUE(tool->settings().normal->isApprox(Eigen::Vector3d(0, 1, 0), 1e-12))
      << tool->settings().normal->transpose();
  EXPECT_NE(*tool->settings().normal, Eigen::Vector3d(0, 0, 1));

  // The transform replaces the earlier one instead of adding to it, so the rim measures 4 × 3 =
  // 12.
  window->undo_stack.push(std::make_shared<SetTransformCommand>(id, scaled(3.0)));
  EXPECT_FALSE(tool->preview().has_value());
  EXPECT_TRUE(tool->chosen_holes().empty());
  EXPECT_EQ(cell(0, 1), "12");
}

TEST_F(HolesToolTest, AFullQueueRefusesThePreviewAndALockRefusesTheFill) {
  const std::string id = add("box", tovrik::testing::open_cube());
  tool->start(id);
  tool->choose_all();
  // Three computations and a save hold the queue.
  std::atomic<bool> release{false};
  auto hold = [&release](JobContext&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::any();
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(window->run_job("hold", hold));
  JobOptions io;
  io.io = true;
  ASSERT_TRUE(window->run_job("save", hold, io));
  tool->preview_button->setChecked(true);
  // Only the delay is waited out here. The holding jobs cannot end before `release` is set, so
  // there is nothing to collect yet.
  QTest::qWait(HolesTool::PREVIEW_DELAY_MS + 50);
  EXPECT_EQ(fill_report(),
            "No preview: too many jobs are running. Change the choice or Preview again when one has finished.");
  EXPECT_FALSE(tool->preview_job().running());
  release = true;
  finish_jobs();

  // Switching Preview off and on asks for it again, as the message advises.
  tool->preview_button->setChecked(false);
  tool->preview_button->setChecked(true);
  wait_for_preview();
  ASSERT_TRUE(tool->preview().has_value());
  // Locking after the preview is ready shows that even a finished result is not recorded on a
  // locked object. The preview is kept and the mesh still has its 10 triangles.
  window->scene.set_locked(id, true);
  tool->apply_fill();
  EXPECT_EQ(status().toStdString(), "'box' is locked. Unlock it first.");
  EXPECT_TRUE(tool->preview().has_value());
  EXPECT_EQ(window->scene.get(id)->mesh()->GetNumberOfCells(), 10);
}

// Clicks against a frozen frame: the camera at Z = 10 looking down, 40 pixels per
// unit, the world origin at pixel (100, 100).
ViewSnapshot top_view(std::optional<float> depth = std::nullopt) {
  ViewSnapshot snapshot;
  snapshot.width = snapshot.height = 200;
  snapshot.view = Matrix4::Identity();
  snapshot.view(2, 3) = -10.0;
  // The last row stays that of the identity, so the projection is parallel and depth does not
  // change the size on screen. A world x of 0.5 becomes 0.4 × 0.5 = 0.2, which is pixel (0.2 + 1)
  // × 100 = 120.
  Matrix4 lens = Matrix4::Identity();
  lens(0, 0) = lens(1, 1) = 0.4;
  // The negative factor makes nearer points come out smaller: Z = 1 gives -0.01 × (1 - 10) = 0.09
  // and Z = 5 gives 0.05.
  lens(2, 2) = -0.01;
  snapshot.projection = lens * snapshot.view;
  if (depth) {
    auto image = std::make_shared<DepthImage>();
    image->rows = image->columns = 200;
    // Every pixel gets the same depth, measured along the view axis and negative in front of the
    // camera. A rim at Z = 1 lies at -9, so -20 is behind it and -2 hides it.
    image->z.assign(200 * 200, *depth);
    snapshot.depth = image;
  }
  return snapshot;
}

TEST_F(HolesToolTest, AClickFindsTheRimBeforeTheOpeningAndTheNearerHole) {
  const float nothing = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<MeshBuffers> parts;
    double x, y;
    std::optional<float> depth;
    // The hit hole by the lowest corner of its rim, or none.
    std::optional<std::array<double, 2>> hit;
  };
  // The rim along y = 0 lies at pixel row 100, so a click at 101 is 1 pixel off and hits, while 89
  // is 11 pixels off and misses. In the last case the edges at x = 1 and x = 1.25 lie at pixels
  // 140 and 150, so 145 is equally far from both and the depth decides.
  const std::vector<Case> cases = {
      {"on a rim", {open_box(0, 0, 1, 1)}, 120, 101, std::nullopt, std::array<double, 2>{0, 0}},
      {"just beyond the tolerance", {open_box(0, 0, 1, 1)}, 120, 89, std::nullopt, std::nullopt},
      {"inside the opening, nothing drawn", {open_box(0, 0, 1, 1)}, 120, 120, nothing, std::array<double, 2>{0, 0}},
      {"inside the opening, the floor behind it", {open_box(0, 0, 1, 1)}, 120, 120, -20.0f,
       std::array<double, 2>{0, 0}},
      {"inside the opening, a surface in front", {open_box(0, 0, 1, 1)}, 120, 120, -2.0f, std::nullopt},
      {"a rim beats a nearer opening", {open_box(0, 0, 1, 1), open_box(-1.5, -1.5, 4, 5)}, 120, 100,
       std::nullopt, std::array<double, 2>{0, 0}},
      {"between two rims the nearer wins", {open_box(0, 0, 1, 1), open_box(1.25, 0, 1, 3)}, 145, 120,
       std::nullopt, std::array<double, 2>{1.25, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Objects of earlier cases stay in the scene, so the hit has to come from the object the tool
    // was just started on.
    const std::string id = add(c.name, boxes(c.parts));
    tool->start(id);
    const std::optional<Hole> hole = tool->hole_at(c.x, c.y, top_view(c.depth));
    ASSERT_EQ(hole.has_value(), c.hit.has_value());
    if (!hole) continue;
    const PointArray points = to_buffers(window->scene.get(id)->mesh()).points;
    // Starting far above all the coordinates lets the first rim point set the minimum. The lowest
    // corner tells the boxes apart, since each one in a case starts at a different x.
    Eigen::Vector3d low = Eigen::Vector3d::Constant(1e9);
    for (Eigen::Index i = 0; i < hole->vertices.size(); ++i)
      low = low.cwiseMin(Eigen::Vector3d(points.row(hole->vertices[i]).transpose()));
    EXPECT_EQ(low.x(), (*c.hit)[0]);
    EXPECT_EQ(low.y(), (*c.hit)[1]);
  }
}

// A square frame from (0, 0) to (4, 4) around a 2 × 2 hole: the frame's outer rim
// (lifted to `outer_z`, nearer the camera of top_view) holds the inner hole on screen.
Mesh frame(double outer_z) {
  MeshBuffers b;
  b.points.resize(25, 3);
  for (int j = 0; j < 5; ++j)
    for (int i = 0; i < 5; ++i) {
      const bool rim = i == 0 || j == 0 || i == 4 || j == 4;
      b.points.row(5 * j + i) << i, j, rim ? outer_z : 0.0;
    }
  std::vector<std::array<std::int64_t, 3>> faces;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      // The four middle cells are left out, which leaves 12 cells and 24 triangles. Point 12, in
      // the middle, then belongs to no triangle and so adds no boundary.
      if (i >= 1 && i <= 2 && j >= 1 && j <= 2) continue;  // the hole
      // The cell's corners are a, a + 1, a + 6 and a + 5, and both triangles run counter-clockwise
      // seen from +Z. Cell (0, 0) gives 0, 1, 6 and 0, 6, 5.
      const std::int64_t a = 5 * j + i;
      faces.push_back({a, a + 1, a + 6});
      faces.push_back({a, a + 6, a + 5});
    }
  b.triangles.resize(static_cast<Eigen::Index>(faces.size()), 3);
  for (std::size_t f = 0; f < faces.size(); ++f)
    b.triangles.row(static_cast<Eigen::Index>(f)) << faces[f][0], faces[f][1], faces[f][2];
  return mesh_from_buffers(b);
}

TEST_F(HolesToolTest, AClickInsideARingHoleInsideABiggerRimPicksTheInnerOne) {
  struct Case {
    const char* name;
    double outer_z;
    double x, y;
    // The hit hole by its perimeter: 8 for the inner hole, 16 for the outer rim.
    double perimeter;
  };
  // On screen the outer rim spans pixels 100 to 260 and the inner one 140 to 220. A click at (120,
  // 180) is 20 pixels from both, too far to count as on a rim, and lies inside the outer one
  // alone.
  const Case cases[] = {
      {"flat frame, the middle of the hole", 0.0, 180, 180, 8.0},
      {"outer rim nearer the camera", 0.5, 180, 180, 8.0},
      {"off-centre inside the hole", 0.5, 160, 200, 8.0},
      {"on the frame, away from both rims", 0.5, 120, 180, 16.0},
      {"on the inner rim", 0.5, 140, 180, 8.0},
      {"on the outer rim", 0.5, 101, 180, 16.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = add(c.name, frame(c.outer_z));
    tool->start(id);
    ASSERT_EQ(tool->holes().size(), 2u);
    const std::optional<Hole> hole = tool->hole_at(c.x, c.y, top_view());
    ASSERT_TRUE(hole.has_value());
    EXPECT_NEAR(hole->perimeter, c.perimeter, 1e-9);
  }
}

TEST_F(HolesToolTest, ClicksInTheViewToggleHoles) {
  show();
  const std::string id = add("boxes", boxes({open_box(0, 0, 10, 10), open_box(20, 0, 5, 5)}));
  window->_select(id);
  window->start_holes();
  vtkCamera* camera = window->plotter->camera();
  camera->SetPosition(10, -60, 90);
  camera->SetFocalPoint(10, 5, 0);
  camera->SetViewUp(0, 1, 0);
  window->plotter->reset_camera(Bounds{-5, 30, -5, 15, 0, 10});
  window->plotter->render();
  // The middle of the large box's front rim edge, on screen.
  const Vector3 rim = window->plotter->world_to_display(Vector3(5, 0, 10));
  const int x = static_cast<int>(std::lround(rim.x())), y = static_cast<int>(std::lround(rim.y()));
  window->pick_at(x, y);
  ASSERT_EQ(tool->chosen_holes().size(), 1u);
  EXPECT_EQ(tool->chosen_holes()[0].index, 0);
  // Choosing hole 1 alone first shows that a click adds or removes only the hole under it and
  // leaves the rest of the choice as it was.
  tool->choose({1});
  EXPECT_TRUE(tool->toggle_at(x, y));
  EXPECT_EQ(tool->chosen_holes().size(), 2u);
  EXPECT_TRUE(tool->toggle_at(x, y));
  ASSERT_EQ(tool->chosen_holes().size(), 1u);
  EXPECT_EQ(tool->chosen_holes()[0].index, 1);
  EXPECT_FALSE(tool->toggle_at(2, 2));
  EXPECT_EQ(tool->chosen_holes().size(), 1u);

  // On a still view a click renders nothing itself: the rims' screen lookup is kept
  // for the camera and the drawn scene, and the chosen rim shows on the next paint.
  // A turn of the camera or another object shown takes one new snapshot.
  const auto renders_during = [&](const std::function<void()>& work) {
    return tovrik::testing::renders_during(window->plotter, work);
  };
  // Two toggles in a row cancel out, so the choice is again hole 1 alone for the zoom at the end.
  EXPECT_EQ(renders_during([&] { EXPECT_TRUE(tool->toggle_at(x, y)); }), 0);
  EXPECT_EQ(renders_during([&] { EXPECT_TRUE(tool->toggle_at(x, y)); }), 0);
  EXPECT_EQ(tool->chosen_holes().size(), 1u);
  camera->Azimuth(1.0);
  EXPECT_EQ(renders_during([&] { tool->hole_at(x, y); }), 1);
  EXPECT_EQ(renders_during([&] { tool->hole_at(x, y); }), 0);
  const std::string other = add("other", closed_cube(1.0));
  EXPECT_EQ(renders_during([&] { tool->hole_at(x, y); }), 1);
  // Hiding an object changes the drawn scene just as adding one does, so it also costs one
  // snapshot, and the lookup after it costs none.
  window->scene.set_visible(other, false);
  EXPECT_EQ(renders_during([&] { tool->hole_at(x, y); }), 1);
  EXPECT_EQ(renders_during([&] { tool->hole_at(x, y); }), 0);
  // The camera's focus moves to the chosen (small) hole's rim.
  tool->zoom_to_chosen();
  double focus[3];
  camera->GetFocalPoint(focus);
  // The small box spans 20 to 25 in x and 0 to 5 in y with its rim at Z = 5, so the rim's middle
  // is (22.5, 2.5, 5).
  EXPECT_NEAR(focus[0], 22.5, 1e-9);
  EXPECT_NEAR(focus[1], 2.5, 1e-9);
  EXPECT_NEAR(focus[2], 5.0, 1e-9);
}

}  // namespace
