/*
 * Checks replacing a chosen set of triangles by new ones of a given edge length, and the job entry
 * that picks between a chosen area and the whole mesh. Small helpers build flat, spiral and
 * painted meshes and select triangles by centroid; those ids go to remesh_patch, and the result is
 * compared with its input. The comparisons lean on the output order: surviving vertices then new
 * ones, unchosen triangles then new ones. Edge counts and Euler numbers then show whether the new
 * area is still joined to its surroundings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkIntArray.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkUnsignedCharArray.h>

#include "support/fixtures.h"
#include "tovrik/core/jobs.h"
#include "tovrik/geometry.h"
#include "tovrik/holes.h"
#include "tovrik/remesh.h"
#include "tovrik/remesh_internal.h"
#include "tovrik/surface_distance.h"
#include "tovrik/topology.h"

using namespace tovrik;
using namespace tovrik::testing;

namespace {

// Shared by the refusal table and the job test, where an empty selection must give this text
// instead of remeshing the whole mesh.
const std::string CHOOSE = "choose some triangles and a positive edge length";

// The triangles whose centroids pass the test, ascending.
std::vector<std::int64_t> faces_where(vtkPolyData* mesh, const std::function<bool(const Eigen::Vector3d&)>& keep) {
  const MeshBuffers b = to_buffers(mesh);
  std::vector<std::int64_t> out;
  for (Eigen::Index f = 0; f < b.triangles.rows(); ++f) {
    const Eigen::Vector3d c =
        (b.points.row(b.triangles(f, 0)) + b.points.row(b.triangles(f, 1)) + b.points.row(b.triangles(f, 2))).transpose() / 3.0;
    // Walking the ids upwards leaves the list sorted, which the binary_search over the chosen ids
    // further down depends on.
    if (keep(c)) out.push_back(f);
  }
  return out;
}

// Only x and y are compared, so tests with geometry standing above the plane add their own z
// condition. On grid(10) the centroids lie a third of a cell away from the grid lines, so bounds
// at multiples of 0.1 cut cleanly between cells: 0.3 to 0.7 takes 4 × 4 cells, or 32 triangles.
bool in_box(const Eigen::Vector3d& c, double lo, double hi) {
  return c.x() > lo && c.x() < hi && c.y() > lo && c.y() < hi;
}

std::vector<std::int64_t> all_faces(vtkPolyData* mesh) {
  std::vector<std::int64_t> out(static_cast<std::size_t>(mesh->GetNumberOfPolys()));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int64_t>(i);
  return out;
}

// A spiral ramp of 1.25 turns between radii 1 and 2, rising as it turns: every
// triangle faces upwards, but its rim seen from above runs over itself.
Mesh ramp() {
  // 60 steps need 61 rows of 3 points, 183 in all, and the 2 strips between the rings give 2 × 60
  // × 2 = 240 triangles.
  const int steps = 60, rings = 3;
  PointArray p(steps * rings + rings, 3);
  for (int s = 0; s <= steps; ++s) {
    const double angle = 2.5 * M_PI * s / steps;
    for (int k = 0; k < rings; ++k) {
      const double radius = 1.0 + 0.5 * k;
      // After a full turn the surface is 0.15 × 2π ≈ 0.94 higher, so the last quarter turn passes
      // over the first without touching it; the overlap exists only in the view from above.
      p.row(s * rings + k) << radius * std::cos(angle), radius * std::sin(angle), 0.15 * angle;
    }
  }
  TriangleArray t(2 * steps * (rings - 1), 3);
  Eigen::Index row = 0;
  for (int s = 0; s < steps; ++s)
    for (int k = 0; k + 1 < rings; ++k) {
      // a and b are the inner and outer points of this row, c and d those of the next row. Both
      // triangles run counterclockwise seen from above, which makes them face upwards.
      const std::int64_t a = s * rings + k, b = a + 1, c = a + rings, d = c + 1;
      t.row(row++) << a, b, d;
      t.row(row++) << a, d, c;
    }
  return mesh_from_buffers(p, t);
}

// The grid with float positions and per-vertex data: constant 8-bit colours, the x
// coordinate as doubles, 100·x as integers, and active texture coordinates.
Mesh painted_grid(int n) {
  Mesh mesh = grid(n);
  const vtkIdType count = mesh->GetNumberOfPoints();
  auto floats = vtkSmartPointer<vtkFloatArray>::New();
  floats->SetNumberOfComponents(3);
  floats->SetNumberOfTuples(count);
  // The positions are read from the old points while the mesh still holds them, so the swap to the
  // float array has to come after this loop.
  for (vtkIdType i = 0; i < count; ++i) floats->SetTuple(i, mesh->GetPoint(i));
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetData(floats);
  mesh->SetPoints(points);

  auto colours = vtkSmartPointer<vtkUnsignedCharArray>::New();
  colours->SetName("RGB");
  colours->SetNumberOfComponents(3);
  auto height = vtkSmartPointer<vtkDoubleArray>::New();
  height->SetName("height");
  auto percent = vtkSmartPointer<vtkIntArray>::New();
  percent->SetName("percent");
  auto uv = vtkSmartPointer<vtkFloatArray>::New();
  uv->SetName("UV");
  uv->SetNumberOfComponents(2);
  for (vtkIdType i = 0; i < count; ++i) {
    // Read back after the swap, so the data derives from the float-rounded positions, and height
    // equals the stored x exactly.
    const double x = mesh->GetPoint(i)[0], y = mesh->GetPoint(i)[1];
    colours->InsertNextTuple3(200, 100, 50);
    height->InsertNextValue(x);
    // Rounding matters because a float 0.7 is slightly below 0.7: 100·x is about 69.999999, which
    // a plain cast would turn into 69 instead of 70.
    percent->InsertNextValue(static_cast<int>(std::lround(100 * x)));
    uv->InsertNextTuple2(x, y);
  }
  mesh->GetPointData()->AddArray(colours);
  mesh->GetPointData()->AddArray(height);
  mesh->GetPointData()->AddArray(percent);
  // Makes UV the active texture coordinates as well as an array that can be found by name, so both
  // ways of reaching it can be tested.
  mesh->GetPointData()->SetTCoords(uv);
  return mesh;
}

// Vertices minus edges plus triangles: 1 for a disc such as the flat grid (121 − 320 + 200), 2 for
// a closed sphere. A hole or a seam that came apart changes the number.
std::int64_t euler(vtkPolyData* mesh) {
  const TriangleArray f = faces_of(mesh);
  const IdArray keys = edge_keys(f, mesh->GetNumberOfPoints(), false);
  // The set merges the repeated keys of an edge shared by two triangles, so it counts once.
  std::set<std::int64_t> edges(keys.data(), keys.data() + keys.size());
  // Vertices are counted through the triangles, so a point that no triangle uses does not shift
  // the result.
  std::set<std::int64_t> used(f.data(), f.data() + f.size());
  return static_cast<std::int64_t>(used.size()) - static_cast<std::int64_t>(edges.size()) + f.rows();
}

}  // namespace

TEST(RemeshPatch, RefusalsComeInTheirOrderWithAnUntouchedCopy) {
  const Mesh flat = grid(10);
  const Mesh ball = sphere(24);
  const Mesh spiral = ramp();
  const auto square = faces_where(flat, [](const Eigen::Vector3d& c) { return in_box(c, 0.3, 0.7); });
  // Two squares of 2 × 2 cells that have just the vertex (0.4, 0.4) in common and no edge, so they
  // do not count as connected.
  auto corners = faces_where(flat, [](const Eigen::Vector3d& c) { return in_box(c, 0.2, 0.4); });
  for (std::int64_t f : faces_where(flat, [](const Eigen::Vector3d& c) { return in_box(c, 0.4, 0.6); }))
    corners.push_back(f);
  // 6 × 6 cells without the middle 2 × 2: connected, but with an inner rim as well as an outer
  // one.
  const auto ring = faces_where(
      flat, [](const Eigen::Vector3d& c) { return in_box(c, 0.2, 0.8) && !in_box(c, 0.4, 0.6); });
  // Reaching below the equator brings in triangles that face downwards, so no view from above
  // shows the whole area unfolded.
  const auto cap = faces_where(ball, [](const Eigen::Vector3d& c) { return c.z() > -0.4; });
  // The size refusal is worded from the chosen area (0.16), not the mesh's.
  const std::string too_small = _size_error(0.16, 0, 1, 1e-5);
  // An empty text would leave the case below without a refusal to compare against.
  ASSERT_FALSE(too_small.empty());

  // One refused call: the name labels a failure, and error is the complete message expected, not a
  // part of it.
  struct Case {
    const char* name;
    Mesh mesh;
    std::vector<std::int64_t> faces;
    double length;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"zero length", flat, square, 0.0, CHOOSE},
      {"negative length", flat, square, -0.1, CHOOSE},
      {"nothing chosen", flat, {}, 0.1, CHOOSE},
      {"too many triangles", flat, square, 1e-5, too_small},
      {"two squares meeting at a corner", flat, corners, 0.05, "the selected triangles must form one connected area"},
      {"a ring around a hole", flat, ring, 0.05,
       "the selected area must be a single patch with one outer edge (no holes inside it)"},
      {"a whole closed surface", ball, all_faces(ball), 0.1,
       "the selected area must be a single patch with one outer edge (no holes inside it)"},
      {"more than half a sphere", ball, cap, 0.1,
       "the selected area curves too much to be seen flat from one direction; select a smaller area"},
      {"a ramp over itself", spiral, all_faces(spiral), 0.2,
       "the edge of the selected area overlaps itself seen from above"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the call, so the last check in the loop would notice a change made to the input
    // itself.
    const std::int64_t points = c.mesh->GetNumberOfPoints(), triangles = c.mesh->GetNumberOfPolys();
    const RemeshResult r = remesh_patch(c.mesh, c.faces, c.length);
    EXPECT_EQ(r.error, c.error);
    EXPECT_FALSE(r.ok());
    // A refusal still returns a mesh, and it must be a separate object: a caller may then edit the
    // result without altering the input.
    ASSERT_NE(r.mesh.Get(), c.mesh.Get());
    EXPECT_EQ(r.mesh->GetNumberOfPoints(), points);
    EXPECT_TRUE(faces_of(r.mesh) == faces_of(c.mesh));
    EXPECT_EQ(r.triangles_before, triangles);
    EXPECT_EQ(r.triangles_after, triangles);
    // With nothing remeshed the measurements stay at zero, and both triangle counts repeat the
    // input's.
    EXPECT_EQ(r.edge_mean, 0.0);
    EXPECT_EQ(r.max_deviation, 0.0);
    EXPECT_EQ(c.mesh->GetNumberOfPoints(), points);
  }
}

TEST(RemeshPatch, AnIndexOutsideTheMeshIsAnError) {
  // grid(10) has 200 triangles with ids 0 to 199, so 200 is the first one past the end. A bad id
  // throws, unlike the refusals above, which come back as text.
  const std::vector<std::int64_t> faces = {0, 200};
  EXPECT_THROW(remesh_patch(grid(10), faces, 0.1), std::out_of_range);
}

TEST(RemeshPatch, AFlatSquareIsReplacedWhileTheRestStaysBitForBit) {
  const Mesh mesh = painted_grid(10);
  const auto chosen = faces_where(mesh, [](const Eigen::Vector3d& c) { return in_box(c, 0.3, 0.7); });
  ASSERT_EQ(chosen.size(), 32u);
  const double length = 0.05;
  const RemeshResult r = remesh_patch(mesh, chosen, length);
  ASSERT_TRUE(r.ok()) << r.error;

  // The vertices strictly inside the square (3×3) go; every other one keeps its
  // place in id order, and the lattice points follow.
  const TriangleArray before = faces_of(mesh), after = faces_of(r.mesh);
  std::vector<std::int64_t> kept;
  for (vtkIdType i = 0; i < mesh->GetNumberOfPoints(); ++i) {
    const double* p = mesh->GetPoint(i);
    // The removed vertices have both coordinates among 0.4, 0.5 and 0.6. The limits lie halfway
    // between grid lines, so float rounding cannot move a vertex to the other side.
    const bool inner = p[0] > 0.35 && p[0] < 0.65 && p[1] > 0.35 && p[1] < 0.65;
    if (!inner) kept.push_back(i);
  }
  // 121 − 9 = 112 vertices are kept; anything beyond that was added by the remesh.
  ASSERT_GT(r.mesh->GetNumberOfPoints(), static_cast<vtkIdType>(kept.size()));
  // Must hold before the raw pointers are used, because SafeDownCast gives null for points of
  // another type.
  ASSERT_EQ(r.mesh->GetPoints()->GetDataType(), VTK_FLOAT);
  auto* in_xyz = vtkFloatArray::SafeDownCast(mesh->GetPoints()->GetData());
  auto* out_xyz = vtkFloatArray::SafeDownCast(r.mesh->GetPoints()->GetData());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto o = static_cast<vtkIdType>(i);
    // Compares the 12 bytes of the three floats, so even a change of the last bit, or of the sign
    // of a zero, counts as a difference.
    EXPECT_EQ(std::memcmp(in_xyz->GetPointer(3 * kept[i]), out_xyz->GetPointer(3 * o), 3 * sizeof(float)), 0);
    for (const char* name : {"RGB", "height", "percent", "UV"}) {
      vtkDataArray* a = mesh->GetPointData()->GetArray(name);
      vtkDataArray* b = r.mesh->GetPointData()->GetArray(name);
      ASSERT_NE(b, nullptr) << name;
      for (int c = 0; c < a->GetNumberOfComponents(); ++c)
        EXPECT_EQ(a->GetComponent(kept[i], c), b->GetComponent(o, c)) << name;
    }
  }
  // The unchosen triangles come first, in order, on the same vertices.
  std::vector<std::int64_t> renumber(static_cast<std::size_t>(mesh->GetNumberOfPoints()), -1);
  // Maps input ids to output ids. Removed vertices stay at −1, so an unchosen triangle that had
  // lost a corner would fail the comparison below.
  for (std::size_t i = 0; i < kept.size(); ++i) renumber[static_cast<std::size_t>(kept[i])] = static_cast<std::int64_t>(i);
  Eigen::Index row = 0;
  for (Eigen::Index f = 0; f < before.rows(); ++f) {
    if (std::binary_search(chosen.begin(), chosen.end(), f)) continue;
    for (int c = 0; c < 3; ++c) EXPECT_EQ(after(row, c), renumber[static_cast<std::size_t>(before(f, c))]);
    // Advances just for unchosen triangles, so after the loop it is 200 − 32 = 168, the row where
    // the new triangles start.
    ++row;
  }
  const Eigen::Index added = after.rows() - row;
  EXPECT_EQ(r.triangles_before, 200);
  EXPECT_EQ(r.triangles_after, after.rows());
  // The target length is half the grid spacing, so the square needs more triangles than the 32 it
  // had.
  EXPECT_GT(added, 32);

  // The rim stays shared: the only open edges are the grid's outer border, and
  // the whole stays manifold and consistently wound.
  const EdgeStats stats = edge_stats(after, r.mesh->GetNumberOfPoints());
  // The border has 4 × 10 edges. If the new triangles had their own copy of the rim, its 16 edges
  // would be open on both sides and the count would rise to 72.
  EXPECT_EQ(stats.boundary.rows(), 40);
  EXPECT_EQ(stats.non_manifold, 0);
  EXPECT_TRUE(stats.consistent);
  EXPECT_EQ(euler(r.mesh), 1);

  // New points lie in the plane inside the square, with blended data.
  vtkDataArray* colours = r.mesh->GetPointData()->GetArray("RGB");
  vtkDataArray* height = r.mesh->GetPointData()->GetArray("height");
  vtkDataArray* percent = r.mesh->GetPointData()->GetArray("percent");
  EXPECT_EQ(colours->GetDataType(), VTK_UNSIGNED_CHAR);
  EXPECT_EQ(percent->GetDataType(), VTK_INT);
  ASSERT_NE(r.mesh->GetPointData()->GetTCoords(), nullptr);
  EXPECT_STREQ(r.mesh->GetPointData()->GetTCoords()->GetName(), "UV");
  // New points follow the kept ones, so their ids start at kept.size().
  for (vtkIdType i = static_cast<vtkIdType>(kept.size()); i < r.mesh->GetNumberOfPoints(); ++i) {
    const double* p = r.mesh->GetPoint(i);
    EXPECT_EQ(p[2], 0.0);
    // Strict bounds: added points lie inside the square, and none splits an edge of the rim, which
    // the triangles outside still use.
    EXPECT_TRUE(p[0] > 0.3 && p[0] < 0.7 && p[1] > 0.3 && p[1] < 0.7);
    // Blending equal colours must give the same colour back; a weighting that did not add up to
    // one would show here.
    EXPECT_EQ(colours->GetComponent(i, 0), 200);
    EXPECT_EQ(colours->GetComponent(i, 2), 50);
    EXPECT_NEAR(height->GetComponent(i, 0), p[0], 1e-6);
    // An integer array holds the blended value rounded to the nearest whole number, hence up to
    // 0.5 away; the small extra allows for float positions.
    EXPECT_LE(std::abs(percent->GetComponent(i, 0) - 100 * p[0]), 0.5 + 1e-4);
  }
  // Accepts 0.035 to 0.065: the fixed rim edges of 0.1 and the fit of the lattice against them
  // keep the mean from matching exactly.
  EXPECT_NEAR(r.edge_mean, length, 0.3 * length);
  EXPECT_LT(r.edge_spread, 0.35);
  EXPECT_LT(r.max_deviation, 1e-6);
}

TEST(RemeshPatch, ASphereCapStaysClosedAndOnTheOldSurface) {
  const Mesh ball = sphere(32);
  const auto chosen = faces_where(ball, [](const Eigen::Vector3d& c) { return c.z() > 0.6; });
  const RemeshResult r = remesh_patch(ball, chosen, 0.08);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(closed_and_consistent(r.mesh));
  EXPECT_EQ(euler(r.mesh), 2);
  EXPECT_NEAR(signed_volume(r.mesh), signed_volume(ball), 0.01 * signed_volume(ball));

  // Every point of the result lies on the input surface.
  const MeshBuffers in = to_buffers(ball), out = to_buffers(r.mesh);
  const SurfaceDistance surface(in.points, in.triangles);
  // Tests the vertices alone. The flat triangles between them may still cut across the old facets,
  // so the deviation below can be positive although this distance is practically zero.
  EXPECT_LT(surface.distances(out.points, false).maxCoeff(), 1e-9);
  EXPECT_GT(r.max_deviation, 0.0);
  EXPECT_LT(r.max_deviation, 0.02);
  // The mean counts every untouched vertex of both meshes as 0.
  EXPECT_LT(r.mean_deviation, r.max_deviation / 4);
}

TEST(RemeshPatch, AnAreaTooSmallForTheLatticeIsTriangulatedOnItsRim) {
  const Mesh mesh = grid(10);
  // An array shorter than the points is not per-vertex data and is not carried.
  auto stub = vtkSmartPointer<vtkDoubleArray>::New();
  stub->SetName("stub");
  // Three values against 121 points.
  stub->SetNumberOfTuples(3);
  stub->FillValue(1.0);
  mesh->GetPointData()->AddArray(stub);
  const auto chosen = faces_where(mesh, [](const Eigen::Vector3d& c) { return in_box(c, 0.3, 0.5); });
  ASSERT_EQ(chosen.size(), 8u);
  // An edge length of 1.0 is far larger than the 0.2 wide square, so no new point fits inside and
  // the rim is all there is to connect.
  const RemeshResult r = remesh_patch(mesh, chosen, 1.0);
  ASSERT_TRUE(r.ok()) << r.error;
  // The centre vertex goes; the 8 rim vertices take 6 triangles.
  EXPECT_EQ(r.mesh->GetNumberOfPoints(), 120);
  // 200 − 8 + 6: a polygon with 8 corners is cut into 8 − 2 triangles.
  EXPECT_EQ(r.triangles_after, 198);
  EXPECT_EQ(edge_stats(faces_of(r.mesh), 120).boundary.rows(), 40);
  EXPECT_EQ(r.mesh->GetPointData()->GetArray("stub"), nullptr);
}

TEST(RemeshJob, AChosenAreaIsRemeshedAfterOneProgressReport) {
  const Mesh mesh = grid(10);
  const auto chosen = faces_where(mesh, [](const Eigen::Vector3d& c) { return in_box(c, 0.3, 0.7); });
  Job job(1, "Remesh", {}, {}, {});
  JobContext context(job);
  // The length comes before the faces here, the reverse of remesh_patch.
  const RemeshResult r = remesh_job(context, mesh, 0.05, chosen);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.triangles_after, remesh_patch(mesh, chosen, 0.05).triangles_after);
  // Exactly the value of the single report: the job's progress is not moved on when the remesh
  // finishes.
  EXPECT_EQ(job.progress(), 0.2);
  EXPECT_EQ(job.message(), "remeshing the selected area");
  // An empty list is a choice of nothing and is refused; leaving the argument out is what asks for
  // the whole mesh.
  EXPECT_EQ(remesh_job(context, mesh, 0.05, std::vector<std::int64_t>{}).error, CHOOSE);

  // Either entry stops at its first report once cancelled.
  for (const auto& faces : {std::optional<std::vector<std::int64_t>>(chosen), std::optional<std::vector<std::int64_t>>()}) {
    Job cancelled(2, "Remesh", {}, {}, {});
    JobContext stopped(cancelled);
    // Cancelled before the call, so the exception has to come from a report inside it.
    cancelled.cancel();
    EXPECT_THROW(remesh_job(stopped, mesh, 0.05, faces), JobCancelled);
  }
}

TEST(RemeshJob, NoChoiceRemeshesTheWholeMesh) {
  const Mesh ball = sphere(16);
  // Remeshing at the mesh's own mean edge keeps the triangle count moderate and the test quick.
  const double length = edge_lengths(ball).mean();
  Job job(1, "Remesh", {}, {}, {});
  JobContext context(job);
  const RemeshResult whole = remesh_job(context, ball, length);
  const RemeshResult direct = remesh(ball, length);
  EXPECT_EQ(whole.error, direct.error);
  EXPECT_EQ(whole.triangles_after, direct.triangles_after);
  EXPECT_EQ(whole.edge_mean, direct.edge_mean);
  // The whole-mesh route reports further than the one step at 0.2 that a chosen area gets.
  EXPECT_GT(job.progress(), 0.2);
}

TEST(RemeshPatch, ATriangleTouchingTheAreaInsideKeepsItsVertex) {
  // A flap standing on the square's centre vertex, which the chosen triangles also
  // use: the vertex stays for the flap, which keeps its exact corners.
  const MeshBuffers plane = to_buffers(grid(10));
  // Row 5, column 5 of an 11-wide grid: id 60, at (0.5, 0.5).
  const std::int64_t centre = 5 * 11 + 5;
  MeshBuffers b = joined({plane, {points_of({{0.5, 0.5, 0.0}, {0.6, 0.5, 0.3}, {0.5, 0.6, 0.3}}), table({{0, 1, 2}})}});
  // Joining gave the flap its own copy of the centre point. Pointing its first corner at the
  // grid's vertex makes the two share it; the copy stays behind unused.
  b.triangles(b.triangles.rows() - 1, 0) = centre;
  const Mesh mesh = mesh_from_buffers(b.points, b.triangles);
  // The flap's centroid is at about (0.53, 0.53, 0.2), inside the box seen from above, so the z
  // test is what keeps it out of the selection.
  const auto chosen = faces_where(mesh, [](const Eigen::Vector3d& c) { return c.z() == 0.0 && in_box(c, 0.3, 0.7); });
  const RemeshResult r = remesh_patch(mesh, chosen, 0.05);
  ASSERT_TRUE(r.ok()) << r.error;
  const MeshBuffers out = to_buffers(r.mesh);
  // The unchosen triangles come first, the flap last among them.
  const Eigen::Index flap = r.triangles_before - 32 - 1;
  // Looked up through the triangle's new ids, because removing the other 8 inner vertices
  // renumbers those after them.
  PointArray corners(3, 3);
  for (int c = 0; c < 3; ++c) corners.row(c) = out.points.row(out.triangles(flap, c));
  EXPECT_TRUE(corners == points_of({{0.5, 0.5, 0.0}, {0.6, 0.5, 0.3}, {0.5, 0.6, 0.3}}));
}

TEST(RemeshPatch, AreasOfRealScansAreRemeshedInPlace) {
  // The triangles with the nearest centroids around a corner of one triangle: an
  // area on the bunny's open range scan, and one inside a texture chart of the cow.
  struct Case {
    const char* file;
    Eigen::Index around;
    int count;
  };
  for (const Case& c : {Case{"stanford-bunny.obj", 1000, 400}, Case{"spot.obj", 3000, 50}}) {
    SCOPED_TRACE(c.file);
    const auto path = data_file(c.file);
    // Skipping leaves the whole test, so a missing first file also passes over the second.
    if (!path) GTEST_SKIP() << "no test data";
    const Mesh mesh = load_surface(*path);
    const MeshBuffers b = to_buffers(mesh);
    const Eigen::Vector3d at = b.points.row(b.triangles(c.around, 0)).transpose();
    std::vector<std::pair<double, std::int64_t>> by_distance;
    for (Eigen::Index f = 0; f < b.triangles.rows(); ++f) {
      const Eigen::Vector3d centroid =
          (b.points.row(b.triangles(f, 0)) + b.points.row(b.triangles(f, 1)) + b.points.row(b.triangles(f, 2)))
              .transpose() / 3.0;
      by_distance.emplace_back((centroid - at).norm(), f);
    }
    // Pairs compare by distance and then by id, so equal distances still give the same selection
    // on every run.
    std::sort(by_distance.begin(), by_distance.end());
    std::vector<std::int64_t> chosen;
    for (int i = 0; i < c.count; ++i) chosen.push_back(by_distance[static_cast<std::size_t>(i)].second);
    // Back to ascending ids, the same form faces_where returns.
    std::sort(chosen.begin(), chosen.end());
    TriangleArray area(c.count, 3);
    for (int i = 0; i < c.count; ++i) area.row(i) = b.triangles.row(chosen[static_cast<std::size_t>(i)]);
    // Measured on the chosen triangles alone, so the new ones come out about as large as those
    // they replace, whatever the rest of the scan looks like.
    const double length = edge_lengths(b.points, area).mean();

    const RemeshResult r = remesh_patch(mesh, chosen, length);
    ASSERT_TRUE(r.ok()) << r.error;
    const EdgeStats before = edge_stats(b.triangles, b.points.rows());
    const EdgeStats after = edge_stats(faces_of(r.mesh), r.mesh->GetNumberOfPoints());
    // A range scan has open edges of its own, so the count is compared with the input's instead of
    // zero.
    EXPECT_EQ(after.boundary.rows(), before.boundary.rows());
    EXPECT_EQ(after.non_manifold, 0);
    EXPECT_TRUE(after.consistent);
    EXPECT_LT(r.max_deviation, 0.25 * length);
    EXPECT_LT(r.edge_spread, 0.35);
    const std::string uv = texture_coordinates_name(mesh);
    EXPECT_EQ(texture_coordinates_name(r.mesh), uv);
  }
}

TEST(RemeshPatch, TheNewTrianglesAreTestedWithTheTrianglesAroundTheRim) {
  const auto square = [](vtkPolyData* mesh) {
    return faces_where(mesh, [](const Eigen::Vector3d& c) { return c.z() == 0.0 && in_box(c, 0.3, 0.7); });
  };
  // A triangle next to the rim turned over onto its neighbour.
  MeshBuffers turned = to_buffers(grid(10));
  // Vertex 57 lies one grid step outside the square. No chosen triangle uses it, so the fold sits
  // among the kept triangles and is still found.
  turned.points.row(5 * 11 + 2) << 0.25, 0.42, 0.0;
  const Mesh folded = mesh_from_buffers(turned.points, turned.triangles);
  EXPECT_EQ(remesh_patch(folded, square(folded), 1.0).error, "the result would have folded triangles");

  // A flap standing on an inner edge of the new triangles between two rim vertices.
  const Mesh plain = grid(10);
  // A trial run shows which rim vertices the new triangles connect; the flap is then built on one
  // of those connections. This relies on the same rim being triangulated the same way again.
  const RemeshResult first = remesh_patch(plain, square(plain), 1.0);
  ASSERT_TRUE(first.ok()) << first.error;
  const MeshBuffers out = to_buffers(first.mesh);
  const Eigen::Index first_new = first.triangles_before - 32;
  std::optional<std::pair<std::int64_t, std::int64_t>> chord;
  for (Eigen::Index t = first_new; t < out.triangles.rows() && !chord; ++t)
    for (int k = 0; k < 3 && !chord; ++k) {
      const std::int64_t a = out.triangles(t, k), b = out.triangles(t, (k + 1) % 3);
      const Eigen::RowVector3d pa = out.points.row(a), pb = out.points.row(b);
      // Both ends on the square's border, but not along one side of it.
      auto on_border = [](const Eigen::RowVector3d& p) {
        return std::abs(p.x() - 0.3) < 1e-9 || std::abs(p.x() - 0.7) < 1e-9 || std::abs(p.y() - 0.3) < 1e-9 ||
               std::abs(p.y() - 0.7) < 1e-9;
      };
      // Equal x or y covers rim edges, and also chords running straight across, which are passed
      // over; one slanted chord is enough.
      const bool along = std::abs(pa.x() - pb.x()) < 1e-9 || std::abs(pa.y() - pb.y()) < 1e-9;
      if (on_border(pa) && on_border(pb) && !along) chord = std::make_pair(a, b);
    }
  ASSERT_TRUE(chord.has_value());
  // The same two vertices in the input, found by position.
  const MeshBuffers in = to_buffers(plain);
  auto input_id = [&](std::int64_t id) {
    // Kept vertices are copied unchanged, so exact equality finds them. Output ids cannot be used
    // directly, since the 9 removed vertices shift the numbering.
    for (Eigen::Index i = 0; i < in.points.rows(); ++i)
      if (in.points.row(i) == out.points.row(id)) return static_cast<std::int64_t>(i);
    return std::int64_t{-1};
  };
  // Adds the apex by itself with an empty triangle table, so its id is in.points.rows(), 121.
  MeshBuffers flapped = joined({in, {points_of({{0.5, 0.5, 0.4}}), TriangleArray(0, 3)}});
  // conservativeResize keeps the existing rows but leaves the new one unset until the next
  // statement fills it.
  flapped.triangles.conservativeResize(flapped.triangles.rows() + 1, 3);
  flapped.triangles.row(flapped.triangles.rows() - 1) << input_id(chord->first), input_id(chord->second),
      in.points.rows();
  const Mesh flap = mesh_from_buffers(flapped.points, flapped.triangles);
  // The chord already lies between two new triangles, and the flap makes a third on the same edge.
  // Looking at the new triangles alone would not show this.
  EXPECT_EQ(remesh_patch(flap, square(flap), 1.0).error, "the result would have non-manifold edges");
}
