#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include <vtkDataArray.h>
#include <vtkPointData.h>

#include "support/fixtures.h"
#include "tovrik/autorepair.h"
#include "tovrik/cleanup.h"
#include "tovrik/core/jobs.h"
#include "tovrik/corpus.h"
#include "tovrik/geometry.h"
#include "tovrik/holes.h"

using namespace tovrik;
using tovrik::testing::closed_and_consistent;
using tovrik::testing::joined;

namespace {

MeshBuffers cube_at(double x, double y, double z, double size) {
  MeshBuffers b = to_buffers(tovrik::testing::closed_cube(size));
  b.points.col(0).array() += x;
  b.points.col(1).array() += y;
  b.points.col(2).array() += z;
  return b;
}

// A small closed tetrahedron facing outward, its first corner at (x, y, z).
MeshBuffers tetrahedron_at(double x, double y, double z, double size) {
  MeshBuffers b;
  b.points = tovrik::testing::points_of({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  b.points *= size;
  b.points.col(0).array() += x;
  b.points.col(1).array() += y;
  b.points.col(2).array() += z;
  b.triangles = tovrik::testing::table({{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}});
  return b;
}

Mesh mesh_of(const MeshBuffers& b) { return mesh_from_buffers(b.points, b.triangles); }

Mesh reversed(vtkPolyData* mesh) {
  MeshBuffers b = to_buffers(mesh);
  b.triangles.col(1).swap(b.triangles.col(2));
  return mesh_of(b);
}

// The unit cube with a stray triangle on its bottom front edge (0–1): three
// triangles share that edge.
Mesh cube_with_fin() {
  MeshBuffers b = to_buffers(tovrik::testing::closed_cube());
  b.points.conservativeResize(9, 3);
  b.points.row(8) << 0.5, -0.5, -0.5;
  b.triangles.conservativeResize(13, 3);
  b.triangles.row(12) << 1, 0, 8;
  return mesh_of(b);
}

std::vector<RepairAction> lines_of(const AutoRepairResult& r, const std::string& step) {
  std::vector<RepairAction> out;
  for (const RepairAction& a : r.log)
    if (a.step == step) out.push_back(a);
  return out;
}

}  // namespace

namespace tovrik {
void PrintTo(const RepairAction& a, std::ostream* os) { *os << a.step << " | " << a.status << " | " << a.detail; }
}  // namespace tovrik

namespace {

std::string dump(const AutoRepairResult& r) {
  std::string out;
  for (const RepairAction& a : r.log) out += a.step + " | " + a.status + " | " + a.detail + "\n";
  return out;
}

}  // namespace

TEST(MeshStats, MeasuresTopologyPartsAndFacing) {
  struct Row {
    const char* name;
    Mesh mesh;
    MeshStats expected;
    bool watertight;
  };
  const Mesh points_only = mesh_from_buffers(tovrik::testing::points_of({{0, 0, 0}, {1, 0, 0}}), TriangleArray(0, 3));
  const std::vector<Row> rows = {
      {"empty", empty_mesh(), {0, 0, 0, 0, 0, true, true}, true},
      {"points only", points_only, {2, 0, 0, 0, 0, true, true}, true},
      {"closed cube", tovrik::testing::closed_cube(), {8, 12, 1, 0, 0, true, true}, true},
      {"open cube", tovrik::testing::open_cube(), {8, 10, 1, 1, 0, true, true}, false},
      // Three uses of one edge always run it twice in one direction.
      {"fin", cube_with_fin(), {9, 13, 1, 1, 1, false, true}, false},
      {"inside out", reversed(tovrik::testing::closed_cube()), {8, 12, 1, 0, 0, true, false}, false},
      {"two parts", tovrik::testing::two_parts(), {16, 24, 2, 0, 0, true, true}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const MeshStats stats = MeshStats::of(row.mesh);
    EXPECT_EQ(stats, row.expected);
    EXPECT_EQ(stats.watertight(), row.watertight);
  }
  // A known hole count is taken as it is.
  EXPECT_EQ(MeshStats::of(tovrik::testing::open_cube(), 0).holes, 0);
  EXPECT_TRUE(MeshStats::of(tovrik::testing::open_cube(), 0).watertight());
}

TEST(AutoRepair, CleanClosedMeshIsLeftAsItIs) {
  const Mesh cube = tovrik::testing::closed_cube(20.0);
  const AutoRepairResult r = auto_repair(cube);
  const CleanupReport steps = cleanup(cube).report;
  ASSERT_EQ(r.log.size(), steps.steps.size() + 2) << dump(r);
  for (std::size_t i = 0; i < steps.steps.size(); ++i)
    EXPECT_EQ(r.log[i], (RepairAction{"Cleanup", INFO, steps.steps[i].message}));
  EXPECT_EQ(r.log[r.log.size() - 2], (RepairAction{"Islands", INFO, "No small parts to remove."}));
  EXPECT_EQ(r.log.back(), (RepairAction{"Holes", INFO, "No holes."}));
  EXPECT_FALSE(r.changed());
  EXPECT_TRUE(r.done().empty());
  EXPECT_TRUE(r.skipped().empty());
  EXPECT_EQ(r.after, r.before);
  EXPECT_TRUE(r.after.watertight());
  // A copy of the input, not the input itself.
  EXPECT_NE(r.mesh.Get(), cube.Get());
  EXPECT_EQ(to_buffers(r.mesh).triangles, to_buffers(cube).triangles);
  EXPECT_EQ(to_buffers(r.mesh).points, to_buffers(cube).points);
}

TEST(AutoRepair, AMeshWithoutTrianglesHasNothingToRepair) {
  const AutoRepairResult r = auto_repair(empty_mesh());
  EXPECT_FALSE(r.changed()) << dump(r);
  EXPECT_TRUE(r.skipped().empty());
  EXPECT_EQ(r.log.back(), (RepairAction{"Holes", INFO, "No holes."}));
  EXPECT_TRUE(r.after.watertight());
  EXPECT_EQ(r.mesh->GetNumberOfCells(), 0);
}

TEST(AutoRepair, CubeWithoutItsTopKeepsTheOpeningUnlessTheLimitAllowsIt) {
  struct Row {
    const char* name;
    AutoRepairSettings settings;
    ShownLength scale;
    std::vector<RepairAction> holes;
    bool closed;
  };
  AutoRepairSettings wide;
  wide.max_hole_size = 1.5;
  AutoRepairSettings no_holes;
  no_holes.fill_holes = false;
  const std::vector<Row> rows = {
      // The unit opening is larger than a tenth of the √3 diagonal.
      {"default limit", {}, 1.0,
       {{"Holes", SKIPPED, "Hole 1 (size 1): larger than the 0.173 limit, treated as an intentional opening."}},
       false},
      {"placed ten times larger", {}, 10.0,
       {{"Holes", SKIPPED, "Hole 1 (size 10): larger than the 1.73 limit, treated as an intentional opening."}},
       false},
      {"with the object's unit", {}, ShownLength(0.001, "m"),
       {{"Holes", SKIPPED,
         "Hole 1 (size 1 mm): larger than the 0.173 mm limit, treated as an intentional opening."}},
       false},
      {"limit above the opening", wide, 1.0, {{"Holes", DONE, "Hole 1 (size 1): filled with Plane Fill."}}, true},
      {"filling off", no_holes, 1.0, {}, false},
  };
  const Mesh open = tovrik::testing::open_cube();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const AutoRepairResult r = auto_repair(open, row.settings, nullptr, row.scale);
    EXPECT_EQ(lines_of(r, "Holes"), row.holes) << dump(r);
    EXPECT_EQ(r.changed(), row.closed);
    EXPECT_EQ(r.before.holes, 1);
    EXPECT_EQ(r.after.holes, row.closed ? 0 : 1);
    EXPECT_EQ(r.after.watertight(), row.closed);
    EXPECT_EQ(closed_and_consistent(r.mesh), row.closed);
    EXPECT_EQ(open->GetNumberOfCells(), 10);
  }
}

TEST(AutoRepair, StepsSwitchedOffWriteNoLines) {
  // Without filling, removing the speck is the one thing done and the opening is
  // counted again after.
  AutoRepairSettings settings;
  settings.fill_holes = false;
  const AutoRepairResult r =
      auto_repair(mesh_of(joined({to_buffers(tovrik::testing::open_cube()), tetrahedron_at(50, 0, 0, 0.01)})), settings);
  EXPECT_TRUE(r.changed()) << dump(r);
  EXPECT_TRUE(lines_of(r, "Holes").empty());
  EXPECT_EQ(r.after.holes, 1);
  EXPECT_EQ(r.after.parts, 1);

  // Without the cleanup no winding pass follows the filling either.
  AutoRepairSettings no_cleanup;
  no_cleanup.cleanup = false;
  no_cleanup.max_hole_size = 1.5;
  // The inside-out open box closes but stays inside out.
  const AutoRepairResult filled = auto_repair(reversed(tovrik::testing::open_cube()), no_cleanup);
  EXPECT_TRUE(lines_of(filled, "Cleanup").empty()) << dump(filled);
  EXPECT_EQ(filled.after.holes, 0);
  EXPECT_TRUE(filled.after.oriented);
  EXPECT_FALSE(filled.after.outward);
}

TEST(AutoRepair, SmallLooseSpecksGoWhileCavitiesAndSubstantialPartsStay) {
  struct Row {
    const char* name;
    MeshBuffers mesh;
    std::vector<RepairAction> islands;
    std::int64_t parts_after;
  };
  const MeshBuffers cube = cube_at(0, 0, 0, 10);
  const MeshBuffers far_speck = tetrahedron_at(100, 0, 0, 0.05);
  const MeshBuffers cavity = cube_at(4, 4, 4, 0.5);
  const MeshBuffers second = cube_at(30, 0, 0, 8);
  const std::vector<Row> rows = {
      {"cube with a far tetrahedron", joined({cube, far_speck}),
       {{"Islands", DONE, "Removed 1 small part(s) (4 triangles), each under 1.0% of the largest part."}}, 1},
      {"cavity, speck and a second body", joined({cube, cavity, far_speck, second}),
       {{"Islands", INFO,
         "Kept 1 small closed part(s) inside another part; they are cavities (or parts in them), not debris."},
        {"Islands", DONE, "Removed 1 small part(s) (4 triangles), each under 1.0% of the largest part."},
        {"Islands", SKIPPED,
         "Kept 1 other substantial part(s); remove them in the Islands panel if they are not wanted."}},
       3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const AutoRepairResult r = auto_repair(mesh_of(row.mesh));
    EXPECT_EQ(lines_of(r, "Islands"), row.islands) << dump(r);
    EXPECT_EQ(lines_of(r, "Holes"), (std::vector<RepairAction>{{"Holes", INFO, "No holes."}}));
    EXPECT_EQ(r.after.parts, row.parts_after);
    EXPECT_EQ(r.after.triangles, row.mesh.triangles.rows() - 4);
    EXPECT_TRUE(r.after.watertight());
    EXPECT_EQ(r.after, MeshStats::of(r.mesh));
  }
}

TEST(AutoRepair, NonManifoldEdgesAreReportedAndNeverChanged) {
  const AutoRepairResult r = auto_repair(cube_with_fin());
  const std::vector<RepairAction> skipped = r.skipped();
  ASSERT_EQ(skipped.size(), 2u) << dump(r);
  EXPECT_EQ(skipped[0], (RepairAction{"Cleanup", SKIPPED,
                                      "1 non-manifold edges left as they are; they need a decision about which "
                                      "surface is meant (e.g. delete or extract triangles)."}));
  EXPECT_EQ(skipped[1], (RepairAction{"Holes", SKIPPED,
                                      "Hole 1 (size 1): its boundary cannot be traced as closed loops (loose ends "
                                      "at non-manifold edges)."}));
  const MeshStats result = MeshStats::of(r.mesh);
  EXPECT_EQ(result.non_manifold_edges, 1);
  EXPECT_EQ(result.triangles, 13);
  EXPECT_EQ(result.holes, 1);
}

TEST(AutoRepair, ARefusedFillIsQuotedAndTheOthersStillClose) {
  // The open cube and a loose triangle: the triangle's own rim is a hole, but a
  // patch over it would lie on the triangle itself. Skipped holes are logged
  // before the filled ones.
  MeshBuffers loose;
  loose.points = tovrik::testing::points_of({{3, 0, 0}, {3.1, 0, 0}, {3, 0.1, 0}});
  loose.triangles = tovrik::testing::table({{0, 1, 2}});
  const Mesh mesh = mesh_of(joined({to_buffers(tovrik::testing::open_cube()), loose}));
  AutoRepairSettings settings;
  settings.remove_islands = false;
  settings.max_hole_size = 2.0;
  const AutoRepairResult r = auto_repair(mesh, settings);
  EXPECT_EQ(lines_of(r, "Holes"),
            (std::vector<RepairAction>{
                {"Holes", SKIPPED,
                 "Hole 2 (size 0.1): Plane Fill refused — it would fold back onto the surface around it (a flap, "
                 "not a hole)."},
                {"Holes", DONE, "Hole 1 (size 1): filled with Plane Fill."}}))
      << dump(r);
  EXPECT_EQ(r.after.holes, 1);
  EXPECT_EQ(r.after, MeshStats::of(r.mesh));
}

TEST(AutoRepair, PatchesThatJoinIntoANonManifoldEdgeAreTriedOneAtATime) {
  // Two flat four-sided holes through the same two vertices u and v, in crossing
  // planes: each patch alone takes the short diagonal u–v, both together would
  // use that edge four times. The first is filled, the second fails the check.
  const Mesh mesh = mesh_of(MeshBuffers{
      tovrik::testing::points_of(
          {{0, 0, 0.3}, {0, 0, -0.3}, {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}}),
      // u = 0, v = 1, a = 2, c = 3, b = 4, d = 5.
      tovrik::testing::table({{0, 3, 4}, {0, 5, 2}, {1, 4, 3}, {1, 2, 5}})});
  AutoRepairSettings settings;
  settings.remove_islands = false;
  settings.max_hole_size = 5.0;
  const AutoRepairResult r = auto_repair(mesh, settings);
  EXPECT_EQ(lines_of(r, "Holes"),
            (std::vector<RepairAction>{
                {"Holes", DONE, "Hole 1 (size 2): filled with Plane Fill."},
                {"Holes", SKIPPED, "Hole 2 (size 2): patch failed the manifold/winding check with Plane Fill."}}))
      << dump(r);
  EXPECT_EQ(r.after.non_manifold_edges, 0);
  EXPECT_EQ(r.after.holes, 1);
  EXPECT_EQ(r.after, MeshStats::of(r.mesh));
}

TEST(AutoRepair, SampleScanEndsWithoutHoles) {
  const Case sample = many_holes();
  const AutoRepairResult r = auto_repair(sample.mesh);
  EXPECT_GT(r.before.holes, 0);
  const std::vector<RepairAction> filled = lines_of(r, "Holes");
  ASSERT_EQ(static_cast<std::int64_t>(filled.size()), r.before.holes) << dump(r);
  for (const RepairAction& line : filled) EXPECT_EQ(line.status, DONE) << line.detail;
  EXPECT_EQ(r.after.holes, 0);
  EXPECT_TRUE(find_holes(r.mesh).empty());
  EXPECT_TRUE(r.after.watertight());
  EXPECT_EQ(r.after, MeshStats::of(r.mesh));
}

TEST(AutoRepair, BunnyBecomesWatertight) {
  const auto path = tovrik::testing::data_file("stanford-bunny.obj");
  if (!path) GTEST_SKIP() << "the shared scans are not here";
  const Mesh bunny = load_surface(*path);
  // Its largest base hole spans about 17% of the box diagonal: with the default
  // limit of 10% it stays open as an intended opening, so the limit is raised.
  AutoRepairSettings settings;
  settings.max_hole_size = 0.05;
  const AutoRepairResult r = auto_repair(bunny, settings);
  EXPECT_FALSE(r.before.watertight());
  EXPECT_TRUE(r.after.watertight()) << dump(r);
  EXPECT_EQ(r.after, MeshStats::of(r.mesh));
  EXPECT_TRUE(closed_and_consistent(r.mesh));
  // The flat base holes take Plane Fill, the curved ones Curved Fill.
  int plane = 0, curved = 0;
  for (const RepairAction& line : r.done()) {
    plane += line.detail.ends_with("filled with Plane Fill.");
    curved += line.detail.ends_with("filled with Curved Fill.");
  }
  EXPECT_GT(plane, 0);
  EXPECT_GT(curved, 0);
}

TEST(AutoRepairJob, ReportsItsLastStepAndStopsWhenCancelled) {
  const Mesh open = tovrik::testing::open_cube();
  AutoRepairSettings settings;
  settings.max_hole_size = 1.5;
  Job job(1, "Auto repair", {}, {}, [](JobContext&) { return std::any(); });
  JobContext ctx(job);
  const AutoRepairResult r = auto_repair_job(ctx, open, settings);
  EXPECT_EQ(r.after.holes, 0);
  EXPECT_DOUBLE_EQ(job.progress(), 0.95);
  EXPECT_EQ(job.message(), "checking the result");

  Job cancelled(2, "Auto repair", {}, {}, [](JobContext&) { return std::any(); });
  JobContext stopped(cancelled);
  cancelled.cancel();
  EXPECT_THROW(auto_repair_job(stopped, open, settings), JobCancelled);
}

TEST(AutoRepair, ClosedTexturedModelsAreLeftAsTheyAre) {
  // A texture chart is no small part and a seam no hole: the repair finds nothing to
  // do, keeps every chart and its texture coordinates, and measures the model as the
  // one closed part it is. Among the models is the cow with a six-triangle chart,
  // which the repair once removed as a small part, filling the hole it left.
  for (const auto& [name, mesh] : tovrik::testing::closed_textured_models()) {
    const AutoRepairResult r = auto_repair(mesh);
    EXPECT_FALSE(r.changed()) << name << "\n" << dump(r);
    EXPECT_EQ(r.before.parts, 1) << name;
    EXPECT_EQ(r.before.holes, 0) << name;
    EXPECT_TRUE(r.before.watertight()) << name;
    EXPECT_EQ(r.after, r.before) << name;
    EXPECT_TRUE(tovrik::testing::same_mesh(r.mesh, mesh)) << name;
    const std::vector<RepairAction> islands = lines_of(r, "Islands");
    ASSERT_EQ(islands.size(), 1u) << name << "\n" << dump(r);
    EXPECT_EQ(islands[0], (RepairAction{"Islands", INFO, "No small parts to remove."})) << name;
    EXPECT_EQ(lines_of(r, "Holes"), (std::vector<RepairAction>{{"Holes", INFO, "No holes."}})) << name;
  }
}

TEST(AutoRepair, AfterIsMeasuredOnTheResult) {
  // Whatever the filling did, `after` is the result's own measure: it never says
  // watertight while a hole can be found in the result. A textured box with a hole
  // across two seams is closed with its texture coordinates kept; a hole above the
  // size limit stays and is counted.
  const MeshBuffers box = to_buffers(tovrik::testing::textured_box());
  Mesh holed = tovrik::testing::textured_box();
  {
    MeshBuffers b = box;
    b.triangles.row(2) = b.triangles.row(11);
    b.triangles.conservativeResize(11, 3);
    Mesh m = mesh_of(b);
    m->GetPointData()->SetTCoords(holed->GetPointData()->GetTCoords());
    holed = m;
  }
  AutoRepairSettings wide, tight;
  wide.max_hole_size = 2.0;
  tight.max_hole_size = 0.1;
  struct Case {
    std::string name;
    Mesh mesh;
    AutoRepairSettings settings;
    std::int64_t holes_left;
  };
  const std::vector<Case> cases = {
      {"textured box with a hole across two seams", holed, wide, 0},
      {"the same with a size limit below the hole", holed, tight, 1},
      {"open cube, its opening above the default limit", tovrik::testing::open_cube(), {}, 1},
      {"sample scan", many_holes().mesh, {}, 0},
  };
  for (const Case& c : cases) {
    const AutoRepairResult r = auto_repair(c.mesh, c.settings);
    EXPECT_EQ(r.after, MeshStats::of(r.mesh)) << c.name;
    EXPECT_EQ(r.after.holes, static_cast<std::int64_t>(find_holes(r.mesh).size())) << c.name;
    EXPECT_EQ(r.after.holes, c.holes_left) << c.name << "\n" << dump(r);
    EXPECT_EQ(r.after.parts, 1) << c.name;
    if (c.holes_left == 0) EXPECT_TRUE(r.after.watertight()) << c.name << "\n" << dump(r);
  }
  const AutoRepairResult closed = auto_repair(holed, wide);
  vtkDataArray* uv = closed.mesh->GetPointData()->GetArray("TCoords");
  ASSERT_NE(uv, nullptr);
  EXPECT_EQ(uv->GetNumberOfTuples(), closed.mesh->GetNumberOfPoints());
}

TEST(AutoRepair, ReadsItsInputOnceWritesItsResultOnceAndCopiesNothing) {
  // Every step of the chain hands the surface on: whatever the repair does, the
  // input is converted once, the result once, and no mesh is deep-copied (the one
  // copy an Apply makes is the undo step's).
  MeshBuffers wound = to_buffers(tovrik::testing::closed_cube(10.0));
  wound.triangles.row(3) = wound.triangles.row(3).reverse().eval();
  wound.triangles.conservativeResize(13, 3);
  wound.triangles.row(12) = wound.triangles.row(0);
  const struct {
    const char* name;
    Mesh mesh;
  } cases[] = {
      {"a clean cube", tovrik::testing::closed_cube(20.0)},
      {"a cube with a reversed and a doubled triangle", mesh_of(wound)},
      {"cavity, speck and a second body",
       mesh_of(joined({cube_at(0, 0, 0, 10), cube_at(4, 4, 4, 0.5), tetrahedron_at(100, 0, 0, 0.05),
                       cube_at(30, 0, 0, 8)}))},
      {"the sample scan with many holes", many_holes().mesh},
  };
  for (const auto& c : cases) {
    const auto reads = mesh_read_count(), writes = mesh_write_count(), copies = mesh_copy_count();
    const AutoRepairResult r = auto_repair(c.mesh);
    EXPECT_EQ(mesh_read_count() - reads, 1u) << c.name;
    EXPECT_EQ(mesh_write_count() - writes, 1u) << c.name;
    EXPECT_EQ(mesh_copy_count() - copies, 0u) << c.name;
    EXPECT_NE(r.mesh.Get(), c.mesh.Get()) << c.name;
  }
}
