#include <gtest/gtest.h>

#include <any>
#include <string>

#include <vtkFloatArray.h>
#include <vtkPointData.h>

#include "support/fixtures.h"
#include "tovrik/booleans.h"
#include "tovrik/core/jobs.h"
#include "tovrik/geometry.h"
#include "tovrik/intersections.h"
#include "tovrik/intersections_internal.h"
#include "tovrik/primitives.h"

using namespace tovrik;
using tovrik::testing::closed_cube;
using tovrik::testing::fin;
using tovrik::testing::joined;
using tovrik::testing::open_cube;
using tovrik::testing::sphere;
using tovrik::testing::table;

namespace {

MeshBuffers moved(MeshBuffers b, double x, double y, double z) {
  b.points.col(0).array() += x;
  b.points.col(1).array() += y;
  b.points.col(2).array() += z;
  return b;
}

MeshBuffers shape(const char* kind, double width, double depth, double height, int segments = 24) {
  ShapeSize size;
  size.width = width;
  size.depth = depth;
  size.height = height;
  size.segments = segments;
  return to_buffers(make_shape(kind, size));
}

// A 20 mm box with a closed peg pushed through its top and its +X side.
Mesh box_with_peg() {
  return mesh_from_buffers(joined({shape(BOX, 20, 20, 20), moved(shape(CYLINDER, 6, 0, 30), 8, 0, 5)}));
}

// A flat 12 × 12 sheet of unit cells with one inner vertex dragged 2.5 cells along X
// in its plane, so its fan overlaps cells it shares no vertex with; each vertex
// carries a colour value.
Mesh folded_sheet() {
  Mesh sheet = tovrik::testing::grid(12);
  MeshBuffers b = to_buffers(sheet);
  b.points *= 12.0;
  b.points(5 * 13 + 5, 0) += 2.5;
  Mesh out = mesh_from_buffers(b);
  auto shade = vtkSmartPointer<vtkFloatArray>::New();
  shade->SetName("shade");
  shade->SetNumberOfValues(out->GetNumberOfPoints());
  for (vtkIdType i = 0; i < out->GetNumberOfPoints(); ++i) shade->SetValue(i, 0.5f);
  out->GetPointData()->AddArray(shade);
  return out;
}

std::vector<std::string> lines(const IntersectionResult& r) {
  std::vector<std::string> out;
  for (const RepairAction& a : r.log) out.push_back(a.step + " | " + a.status + " | " + a.detail);
  return out;
}

}  // namespace

TEST(FixSelfIntersections, SphereIsLeftAsItWas) {
  const Mesh ball = sphere(16);
  const IntersectionResult r = fix_self_intersections(ball);
  EXPECT_EQ(lines(r), std::vector<std::string>{"Self-intersections | info | No triangles cross each other."});
  EXPECT_EQ(r.crossing_before, 0);
  EXPECT_EQ(r.crossing_after, 0);
  EXPECT_FALSE(r.changed());
  EXPECT_NE(r.mesh.Get(), ball.Get());
  EXPECT_EQ(to_buffers(r.mesh).points, to_buffers(ball).points);
  EXPECT_EQ(to_buffers(r.mesh).triangles, to_buffers(ball).triangles);
}

TEST(FixSelfIntersections, OverlappingClosedPartsAreUnited) {
  const Mesh mesh = box_with_peg();
  auto shade = vtkSmartPointer<vtkFloatArray>::New();
  shade->SetName("shade");
  shade->SetNumberOfValues(mesh->GetNumberOfPoints());
  shade->Fill(0.5);
  mesh->GetPointData()->AddArray(shade);
  const std::int64_t cells = mesh->GetNumberOfCells();
  const IntersectionResult r = fix_self_intersections(mesh);
  ASSERT_GT(r.crossing_before, 0);
  EXPECT_EQ(lines(r),
            (std::vector<std::string>{
                "Overlapping parts | done | Joined 2 overlapping closed parts into one with a Boolean union.",
                "Self-intersections | info | All " + std::to_string(r.crossing_before) +
                    " crossing triangles are gone."}));
  EXPECT_EQ(r.crossing_after, 0);
  EXPECT_TRUE(r.changed());
  EXPECT_EQ(crossing_faces(r.mesh).size(), 0);
  EXPECT_TRUE(check_solid(SolidInput(r.mesh)).ok());
  // The union lost the peg's inside: less than box plus peg, more than the box.
  const double v = signed_volume(r.mesh);
  EXPECT_GT(v, 8000.0);
  EXPECT_LT(v, 8000.0 + 3.14159 * 9 * 30);
  EXPECT_EQ(mesh->GetNumberOfCells(), cells);  // the input is untouched
  // The kernel carries no per-vertex data, so the united mesh has none.
  EXPECT_EQ(r.mesh->GetPointData()->GetNumberOfArrays(), 0);
}

TEST(FixSelfIntersections, OpenCrossingPartsAreNotJoined) {
  // A closed box crossed by an open sheet: the union is refused with its sentence,
  // the rounds still try, and whatever still crosses is reported.
  MeshBuffers sheet = to_buffers(tovrik::testing::grid(6));
  sheet.points *= 30.0;
  const Mesh mesh = mesh_from_buffers(joined({shape(BOX, 20, 20, 20), moved(sheet, -14.3, -14.6, 10.2)}));
  const IntersectionResult r = fix_self_intersections(mesh);
  ASSERT_GE(r.log.size(), 2u);
  EXPECT_EQ(lines(r).front(),
            "Overlapping parts | skipped | The crossing parts are not closed solids, so they cannot be "
            "joined; fill their holes first.");
  EXPECT_GT(r.crossing_after, 0);
  EXPECT_FALSE(r.changed());
  EXPECT_EQ(lines(r).back(), "Self-intersections | skipped | " + std::to_string(r.crossing_after) +
                                 " triangles still cross. Make solid rebuilds the whole surface without any.");
}

TEST(FixSelfIntersections, FoldIsCutOutAndRefilled) {
  const Mesh mesh = folded_sheet();
  const IntersectionResult r = fix_self_intersections(mesh);
  ASSERT_GT(r.crossing_before, 0);
  ASSERT_EQ(r.log.size(), 2u) << ::testing::PrintToString(lines(r));
  EXPECT_EQ(lines(r)[0],
            "Folds | done | Cut out 1 cluster of crossing triangles with 1 ring around them and filled the gaps.");
  EXPECT_EQ(lines(r)[1], "Self-intersections | info | All " + std::to_string(r.crossing_before) +
                             " crossing triangles are gone.");
  EXPECT_EQ(r.crossing_after, 0);
  EXPECT_TRUE(_no_worse(mesh, r.mesh));
  // Only the sheet's own border stays open, and the colours survive the repair.
  EXPECT_EQ(edge_stats(faces_of(r.mesh), r.mesh->GetNumberOfPoints()).boundary.rows(), 48);
  ASSERT_NE(r.mesh->GetPointData()->GetArray("shade"), nullptr);
  EXPECT_EQ(r.mesh->GetPointData()->GetArray("shade")->GetNumberOfTuples(), r.mesh->GetNumberOfPoints());
}

TEST(FixSelfIntersections, JobReportsAndCancels) {
  Job job(1, "Fix", {}, {}, [](JobContext&) { return std::any(); });
  JobContext ctx(job);
  const IntersectionResult r = fix_intersections_job(ctx, box_with_peg());
  EXPECT_EQ(r.crossing_after, 0);
  EXPECT_EQ(job.progress(), 1.0);
  EXPECT_EQ(job.message(), "done");

  Job cancelled(2, "Fix", {}, {}, [](JobContext&) { return std::any(); });
  JobContext stopped(cancelled);
  cancelled.cancel();
  EXPECT_THROW(fix_intersections_job(stopped, box_with_peg()), JobCancelled);
}

TEST(RepairClusters, WholeClosedPartsLeaveNoHoleAndStay) {
  // Two small crossing cubes: ring growth takes each whole, so no hole is left to
  // fill and nothing is removed.
  const Mesh mesh = mesh_from_buffers(
      joined({to_buffers(closed_cube(1.0)), moved(to_buffers(closed_cube(1.0)), 0.31, 0.43, 0.57)}));
  const IdArray crossing = crossing_faces(mesh);
  ASSERT_GT(crossing.size(), 0);
  const auto [out, fixed] = _repair_clusters(mesh, crossing, 1);
  EXPECT_EQ(out.Get(), mesh.Get());
  EXPECT_EQ(fixed, 0);
}

TEST(RepairClusters, GrowthAndClusters) {
  // A strip of four triangles in a row (each shares a vertex with the next) and one
  // apart from them.
  const TriangleArray faces = table({{0, 1, 2}, {2, 3, 4}, {4, 5, 6}, {6, 7, 8}, {9, 10, 11}});
  IdArray start(1);
  start << 0;
  struct Case {
    int rings;
    std::vector<bool> marked;
  };
  for (const Case& c : {Case{0, {1, 0, 0, 0, 0}}, Case{1, {1, 1, 0, 0, 0}}, Case{2, {1, 1, 1, 0, 0}},
                        Case{5, {1, 1, 1, 1, 0}}}) {
    const Mask m = _grown(faces, 12, start, c.rings);
    for (int f = 0; f < 5; ++f) EXPECT_EQ(m[f], c.marked[f]) << "rings " << c.rings << " triangle " << f;
  }

  Mask mask(5);
  mask << false, true, true, false, true;
  const std::vector<IdArray> clusters = _clusters(faces, 12, mask);
  ASSERT_EQ(clusters.size(), 2u);
  EXPECT_EQ(clusters[0], (IdArray(2) << 1, 2).finished());
  EXPECT_EQ(clusters[1], (IdArray(1) << 4).finished());
  EXPECT_TRUE(_clusters(faces, 12, Mask::Constant(5, false)).empty());
}

TEST(RepairClusters, NoWorseComparesOpenAndNonManifoldEdgesAndWinding) {
  MeshBuffers turned = to_buffers(closed_cube());
  std::swap(turned.triangles(0, 1), turned.triangles(0, 2));
  struct Case {
    const char* name;
    Mesh before, after;
    bool expected;
  };
  const Case cases[] = {
      {"closed to open", closed_cube(), open_cube(), false},
      {"open to closed", open_cube(), closed_cube(), true},
      {"same", closed_cube(), closed_cube(), true},
      {"to a fin", tovrik::testing::grid(3), fin(), false},
      {"loses its winding", closed_cube(), mesh_from_buffers(turned), false},
      {"inconsistent before", mesh_from_buffers(turned), closed_cube(), true},
  };
  for (const Case& c : cases) EXPECT_EQ(_no_worse(c.before, c.after), c.expected) << c.name;
}

TEST(FixSelfIntersections, ClosedTexturedScanIsOnePart) {
  // Spot is closed, but its import splits the vertices along the texture seams, so by
  // vertex ids it falls apart in open charts; welded it is one closed part, and a box
  // pushed into its side is united with it.
  const auto path = tovrik::testing::data_file("spot.obj");
  if (!path) GTEST_SKIP() << "the shared test meshes are not there";
  const MeshBuffers spot = to_buffers(load_surface(*path));
  const Mesh mesh = mesh_from_buffers(joined({spot, moved(shape(BOX, 0.3, 0.3, 0.3), 0.45, 0.1, -0.1)}));
  const IntersectionResult r = fix_self_intersections(mesh);
  ASSERT_GT(r.crossing_before, 0);
  EXPECT_EQ(lines(r).front(),
            "Overlapping parts | done | Joined 2 overlapping closed parts into one with a Boolean union.");
  EXPECT_EQ(r.crossing_after, 0);
  EXPECT_TRUE(check_solid(SolidInput(r.mesh)).ok());
}

TEST(FixSelfIntersections, SpikeThroughAClosedSurfaceIsCutOutAtBothEnds) {
  // The north pole of a sphere pulled down through the south cap: the spike's fan and
  // the triangles it pierces are two clusters; both are cut out and filled, and the
  // surface stays closed and consistently wound.
  MeshBuffers b = to_buffers(sphere(16));
  b.points.row(0) << 0.05, 0.03, -1.5;
  const IntersectionResult r = fix_self_intersections(mesh_from_buffers(b));
  ASSERT_GT(r.crossing_before, 0);
  EXPECT_EQ(lines(r)[0],
            "Folds | done | Cut out 2 clusters of crossing triangles with 1 ring around them and filled the gaps.");
  EXPECT_EQ(r.crossing_after, 0);
  EXPECT_TRUE(tovrik::testing::closed_and_consistent(r.mesh));
  EXPECT_GT(signed_volume(r.mesh), 3.5);
}
