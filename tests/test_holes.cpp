#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkPolyData.h>

#include "support/fixtures.h"
#include "tovrik/corpus.h"
#include "tovrik/geometry.h"
#include "tovrik/holes.h"
#include "tovrik/holes_internal.h"
#include "tovrik/topology.h"

using namespace tovrik;
using tovrik::testing::closed_cube;
using tovrik::testing::open_cube;

namespace {

std::vector<std::int64_t> ids_of(const IdArray& a) { return {a.data(), a.data() + a.size()}; }

// The grid of n×n unit-less cells without the cells listed as (i, j).
MeshBuffers grid_without(int n, std::set<std::pair<int, int>> cells) {
  MeshBuffers g = to_buffers(tovrik::testing::grid(n));
  std::vector<Eigen::Index> keep;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      if (!cells.count({i, j})) {
        keep.push_back(2 * (j * n + i));
        keep.push_back(2 * (j * n + i) + 1);
      }
  TriangleArray t(static_cast<Eigen::Index>(keep.size()), 3);
  for (std::size_t k = 0; k < keep.size(); ++k) t.row(k) = g.triangles.row(keep[k]);
  g.triangles = t;
  return g;
}

// A copy of the buffers with one triangle added on new points.
std::int64_t add_point(MeshBuffers& b, Eigen::Vector3d p) {
  b.points.conservativeResize(b.points.rows() + 1, 3);
  b.points.row(b.points.rows() - 1) = p.transpose();
  return b.points.rows() - 1;
}
void add_triangle(MeshBuffers& b, std::int64_t x, std::int64_t y, std::int64_t z) {
  b.triangles.conservativeResize(b.triangles.rows() + 1, 3);
  b.triangles.row(b.triangles.rows() - 1) << x, y, z;
}

}  // namespace

TEST(FindHoles, MeshesWithoutHolesGiveNone) {
  EXPECT_TRUE(find_holes(closed_cube()).empty());
  EXPECT_TRUE(find_holes(empty_mesh()).empty());
  EXPECT_TRUE(find_holes(nullptr).empty());
  EXPECT_TRUE(find_holes(tovrik::testing::sphere(12)).empty());
}

TEST(FindHoles, LoneTriangleIsOneSimpleHoleWithItsArea) {
  PointArray p(3, 3);
  p << 0, 0, 0, 2, 0, 0, 0, 3, 0;
  TriangleArray t(1, 3);
  t << 2, 0, 1;
  const auto holes = find_holes(p, t);
  ASSERT_EQ(holes.size(), 1u);
  const Hole& h = holes[0];
  EXPECT_TRUE(h.simple);
  EXPECT_EQ(h.branch_vertices, 0);
  EXPECT_EQ(ids_of(h.vertices), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_NEAR(h.area, 3.0, 1e-12);
  EXPECT_NEAR(h.perimeter, 5.0 + std::sqrt(13.0), 1e-12);
  EXPECT_NEAR(h.diameter, 3.0, 1e-12);
  EXPECT_TRUE(h.flat());
  // The loop 0 → 1 → 2 runs counter-clockwise seen from +Z.
  EXPECT_NEAR(h.normal.z(), 1.0, 1e-12);
  EXPECT_TRUE(h.center.isApprox(Eigen::Vector3d(2.0 / 3, 1.0, 0)));
}

TEST(FindHoles, OpenCubeLoopStartsAtLowestIdTowardsLowerNeighbour) {
  const MeshBuffers b = to_buffers(open_cube());
  const auto holes = find_holes(b.points, b.triangles);
  ASSERT_EQ(holes.size(), 1u);
  const Hole& h = holes[0];
  ASSERT_TRUE(h.simple);
  ASSERT_EQ(h.vertices.size(), 4);
  const std::set<std::int64_t> rim(h.vertices.data(), h.vertices.data() + 4);
  EXPECT_EQ(h.vertices[0], *rim.begin());
  // The second vertex is the lower of the first's two rim neighbours (the last
  // vertex is the other one).
  EXPECT_LT(h.vertices[1], h.vertices[3]);
  EXPECT_NEAR(h.area, 1.0, 1e-12);
  EXPECT_NEAR(h.perimeter, 4.0, 1e-12);
  EXPECT_TRUE(h.flat());
  EXPECT_NEAR(std::abs(h.normal.z()), 1.0, 1e-12);
  EXPECT_NEAR(h.center.z(), 1.0, 1e-12);
  // Edges as (lower, higher) pairs.
  for (Eigen::Index i = 0; i < h.edges.rows(); ++i) EXPECT_LT(h.edges(i, 0), h.edges(i, 1));
}

TEST(FindHoles, HolesTouchingAtOneVertexAreCutApart) {
  // Cells (1,1) and (2,2) of a 4×4 grid touch at grid vertex (2,2).
  const MeshBuffers g = grid_without(4, {{1, 1}, {2, 2}});
  const auto holes = find_holes(g.points, g.triangles);
  ASSERT_EQ(holes.size(), 3u);
  EXPECT_NEAR(holes[0].perimeter, 4.0, 1e-12);  // the grid's outer rim
  EXPECT_EQ(holes[0].branch_vertices, 0);
  const std::int64_t pinch = 2 * 5 + 2;
  for (int k = 1; k < 3; ++k) {
    const Hole& h = holes[k];
    SCOPED_TRACE(k);
    EXPECT_TRUE(h.simple);
    EXPECT_EQ(h.branch_vertices, 1);
    EXPECT_EQ(h.vertices.size(), 4);
    EXPECT_NEAR(h.perimeter, 1.0, 1e-12);
    EXPECT_NEAR(h.area, 1.0 / 16, 1e-12);
    EXPECT_EQ(std::count(h.vertices.data(), h.vertices.data() + 4, pinch), 1);
    // Cut loops run with the triangles' winding (counter-clockwise from +Z here, so
    // the hole runs clockwise) and list consecutive pairs.
    for (Eigen::Index i = 0; i < 4; ++i) {
      EXPECT_EQ(h.edges(i, 0), h.vertices[i]);
      EXPECT_EQ(h.edges(i, 1), h.vertices[(i + 1) % 4]);
    }
  }
  // Equal perimeters: the hole of the lower cell was found first.
  EXPECT_LT(holes[1].center.x(), holes[2].center.x());
  EXPECT_EQ(holes[1].index, 1);
  EXPECT_EQ(holes[2].index, 2);
}

TEST(FindHoles, EqualPerimetersKeepTheOrderOfTheirFirstEdges) {
  const MeshBuffers g = grid_without(8, {{6, 6}, {1, 1}, {6, 1}});
  const auto holes = find_holes(g.points, g.triangles);
  ASSERT_EQ(holes.size(), 4u);
  std::vector<std::int64_t> first;
  for (int k = 1; k < 4; ++k) first.push_back(*std::min_element(holes[k].vertices.data(), holes[k].vertices.data() + 4));
  EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
  for (int k = 1; k < 4; ++k) EXPECT_EQ(holes[k].branch_vertices, 0);
}

// Pieces that cannot be cut into loops, and a triangle hanging at one vertex.
TEST(FindHoles, BranchedAndOpenPieces) {
  const MeshBuffers cube = to_buffers(closed_cube());
  const MeshBuffers open = to_buffers(open_cube());
  // The top rim vertex with the lowest id, and a vertical edge down from it.
  const auto rim = find_holes(open.points, open.triangles)[0].vertices;
  const std::int64_t v = rim[0];
  std::int64_t below = -1;
  for (Eigen::Index i = 0; i < open.points.rows(); ++i)
    if (open.points(i, 0) == open.points(v, 0) && open.points(i, 1) == open.points(v, 1) && i != v) below = i;
  ASSERT_GE(below, 0);

  struct Case {
    const char* name;
    MeshBuffers mesh;
    int simple, non_simple;
    std::int64_t branch;
    int vertices;
  };
  std::vector<Case> cases;
  {  // A fin on an edge that two cube triangles already share: an open chain.
    MeshBuffers b = cube;
    const std::int64_t p = add_point(b, {0.5, -1.0, 0.5});
    add_triangle(b, cube.triangles(0, 0), cube.triangles(0, 1), p);
    cases.push_back({"fin", b, 0, 1, 0, 3});
  }
  {  // A fin down a side edge of the open cube from a rim vertex: a dangling edge.
    MeshBuffers b = open;
    const std::int64_t p = add_point(b, {-1.0, -1.0, 0.5});
    add_triangle(b, v, below, p);
    cases.push_back({"dangling edge", b, 0, 1, 1, 6});
  }
  {  // A triangle hanging from the rim at one vertex: its own rim is dropped.
    MeshBuffers b = open;
    const std::int64_t p = add_point(b, {-1.0, -1.0, 1.5});
    const std::int64_t q = add_point(b, {-1.0, -2.0, 1.5});
    add_triangle(b, v, p, q);
    cases.push_back({"hanging triangle", b, 1, 0, 1, 4});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto holes = find_holes(c.mesh.points, c.mesh.triangles);
    ASSERT_EQ(holes.size(), static_cast<std::size_t>(c.simple + c.non_simple));
    const Hole& h = holes[0];
    EXPECT_EQ(h.simple, c.simple == 1);
    EXPECT_EQ(h.branch_vertices, c.branch);
    EXPECT_EQ(h.vertices.size(), c.vertices);
    if (!h.simple) {
      EXPECT_EQ(h.area, 0.0);
      EXPECT_TRUE(std::is_sorted(h.vertices.data(), h.vertices.data() + h.vertices.size()));
    } else {
      EXPECT_NEAR(h.area, 1.0, 1e-12);
    }
  }
}

TEST(FindHoles, BadlyFormedTablesNeverRaise) {
  const MeshBuffers open = to_buffers(open_cube());
  MeshBuffers b = open;
  add_triangle(b, 0, 0, 1);     // repeated corner
  add_triangle(b, 0, 1, 99);    // beyond the points
  add_triangle(b, -3, 1, 2);    // negative id
  const auto holes = find_holes(b.points, b.triangles);
  ASSERT_EQ(holes.size(), 1u);
  EXPECT_NEAR(holes[0].area, 1.0, 1e-12);
  EXPECT_NO_THROW(find_holes(mesh_from_buffers(b.points, b.triangles)));

  // A quad cell among the triangles is skipped, not refused.
  Mesh mesh = open_cube();
  const vtkIdType quad[4] = {0, 1, 2, 3};
  mesh->GetPolys()->InsertNextCell(4, quad);
  EXPECT_NO_THROW(find_holes(mesh));
  EXPECT_EQ(find_holes(mesh).size(), 1u);
}

TEST(FindHoles, SplitSeamsAreLeftOutUnlessAskedFor) {
  // The closed cube with its top two triangles on copies of the top vertices.
  const MeshBuffers cube = to_buffers(closed_cube());
  auto split = [&](double shift) {
    MeshBuffers b = cube;
    std::map<std::int64_t, std::int64_t> copy;
    for (Eigen::Index t = 0; t < cube.triangles.rows(); ++t) {
      bool top = true;
      for (int c = 0; c < 3; ++c) top = top && cube.points(cube.triangles(t, c), 2) == 1.0;
      if (!top) continue;
      for (int c = 0; c < 3; ++c) {
        const std::int64_t v = cube.triangles(t, c);
        if (!copy.count(v)) copy[v] = add_point(b, cube.points.row(v).transpose());
        b.triangles(t, c) = copy[v];
      }
    }
    b.points(copy.begin()->second, 0) += shift;
    return b;
  };
  const MeshBuffers seam = split(0.0);
  EXPECT_TRUE(find_holes(seam.points, seam.triangles).empty());
  const auto listed = find_holes(seam.points, seam.triangles, true);
  ASSERT_EQ(listed.size(), 2u);
  for (const Hole& h : listed) {
    EXPECT_TRUE(h.seam);
    EXPECT_TRUE(h.simple);
  }
  // Close but not coincident: a real opening, listed either way. By the mesh's ids
  // it is the two rims; with the coincident rest of the seam joined it is the one
  // thin crack between the moved copy and its original.
  const MeshBuffers near = split(1e-7);
  const auto raw = find_holes(near.points, near.triangles, true);
  ASSERT_EQ(raw.size(), 2u);
  for (const Hole& h : raw) EXPECT_FALSE(h.seam);
  const auto crack = find_holes(near.points, near.triangles);
  ASSERT_EQ(crack.size(), 1u);
  EXPECT_FALSE(crack[0].seam);
  EXPECT_TRUE(crack[0].simple);
  ASSERT_EQ(crack[0].vertices.size(), 4);
  // Its rim runs through the moved copy and through the original, 1e-7 apart.
  double closest = 1.0;
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j)
      closest = std::min(closest, (near.points.row(crack[0].vertices[i]) - near.points.row(crack[0].vertices[j])).norm());
  EXPECT_NEAR(closest, 1e-7, 1e-12);
  // Welded for measuring, the split cube is closed; the mesh ids are untouched
  // elsewhere.
  const TriangleArray welded = weld_seams(seam.points, seam.triangles);
  const EdgeStats stats = edge_stats(welded, seam.points.rows());
  EXPECT_EQ(stats.boundary.rows(), 0);
  EXPECT_TRUE(stats.consistent);
  EXPECT_EQ(weld_seams(cube.points, cube.triangles), cube.triangles);
}

TEST(SeamEdges, CoincidentPartnersInEitherDirection) {
  PointArray p(6, 3);
  p << 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 2, 0, 0, 2, 0, 0;
  EdgeArray e(4, 2);
  e << 0, 1,   // partner: 3 → 2 reversed
      3, 2,
      1, 4,    // ends at distinct positions, no partner
      4, 5;    // both ends at one position
  const Mask flags = seam_edges(p, e);
  EXPECT_TRUE(flags[0]);
  EXPECT_TRUE(flags[1]);
  EXPECT_FALSE(flags[2]);
  EXPECT_FALSE(flags[3]);
  EXPECT_FALSE(seam_edges(p, e.topRows(1))[0]);
  EXPECT_THROW(seam_edges(p, (EdgeArray(2, 2) << 0, 1, 1, 9).finished()), std::out_of_range);
}

TEST(FindHoles, MeasuresOfCurvedAndFlatHoles) {
  // A sphere with a square-ish window cut out: the rim bends with the sphere.
  MeshBuffers s = to_buffers(tovrik::testing::sphere(24));
  std::vector<Eigen::Index> keep;
  for (Eigen::Index t = 0; t < s.triangles.rows(); ++t) {
    Eigen::Vector3d c = Eigen::Vector3d::Zero();
    for (int k = 0; k < 3; ++k) c += s.points.row(s.triangles(t, k)).transpose() / 3.0;
    if (!(c.x() > 0.2 && c.y() > 0.2)) keep.push_back(t);
  }
  TriangleArray t(static_cast<Eigen::Index>(keep.size()), 3);
  for (std::size_t k = 0; k < keep.size(); ++k) t.row(k) = s.triangles.row(keep[k]);
  const auto curved = find_holes(s.points, t);
  ASSERT_EQ(curved.size(), 1u);
  EXPECT_TRUE(curved[0].simple);
  EXPECT_FALSE(curved[0].flat());
  // The window faces outward, away from the sphere's centre, whichever way its
  // loop runs... up to the sign the loop's direction gives.
  EXPECT_GT(std::abs(curved[0].normal.dot(Eigen::Vector3d(1, 1, 0).normalized())), 0.9);

  // A long thin strip bent along a quarter circle: its outline is a crack whose
  // best-fit plane lies across the surface, so the vector area gives the normal.
  const int steps = 40;
  const double radius = 10.0, half = 0.05;
  PointArray p(2 * (steps + 1), 3);
  for (int i = 0; i <= steps; ++i) {
    const double a = M_PI / 2 * i / steps;
    p.row(2 * i) << radius * std::cos(a), radius * std::sin(a), -half;
    p.row(2 * i + 1) << radius * std::cos(a), radius * std::sin(a), half;
  }
  TriangleArray strip(2 * steps, 3);
  for (int i = 0; i < steps; ++i) {
    strip.row(2 * i) << 2 * i, 2 * i + 2, 2 * i + 3;
    strip.row(2 * i + 1) << 2 * i, 2 * i + 3, 2 * i + 1;
  }
  const auto crack = find_holes(p, strip);
  ASSERT_EQ(crack.size(), 1u);
  EXPECT_GT(std::abs(crack[0].normal.dot(Eigen::Vector3d(1, 1, 0).normalized())), 0.999);
  EXPECT_NEAR(crack[0].area, 2 * half * radius * std::sqrt(2.0), 0.01);
}

TEST(FindHoles, CorpusScans) {
  const Case sample = many_holes();
  const auto holes = find_holes(sample.mesh);
  ASSERT_EQ(holes.size(), 6u);
  for (const Hole& h : holes) {
    EXPECT_TRUE(h.simple);
    EXPECT_EQ(h.branch_vertices, 0);
    EXPECT_GT(h.area, 0.0);
    EXPECT_FALSE(h.seam);
  }
  for (std::size_t i = 1; i < holes.size(); ++i) EXPECT_GE(holes[i - 1].perimeter, holes[i].perimeter);

  const auto bunny = tovrik::testing::data_file("stanford-bunny.obj");
  if (!bunny) GTEST_SKIP() << "shared data not found";
  const auto base = find_holes(load_surface(*bunny));
  EXPECT_EQ(base.size(), 5u);
  for (const Hole& h : base) EXPECT_TRUE(h.simple);
}

TEST(HolesPolydata, LinesCarryTheirHoleIndex) {
  EXPECT_EQ(holes_polydata(open_cube(), {})->GetNumberOfPoints(), 0);
  EXPECT_EQ(holes_polydata(open_cube(), {})->GetNumberOfLines(), 0);

  const Mesh mesh = tovrik::testing::grid(3);
  Hole a, b;
  a.index = 4;
  a.edges.resize(5, 2);
  a.edges << 0, 1, 1, 2, 2, 6, 6, 5, 5, 0;
  b.index = 7;
  b.edges.resize(3, 2);
  b.edges << 9, 10, 10, 14, 14, 9;
  const Mesh lines = holes_polydata(mesh, {a, b});
  EXPECT_EQ(lines->GetNumberOfPoints(), 8);
  ASSERT_EQ(lines->GetNumberOfLines(), 8);
  EXPECT_EQ(lines->GetPoints()->GetDataType(), VTK_DOUBLE);
  vtkDataArray* hole = lines->GetCellData()->GetArray("hole");
  ASSERT_NE(hole, nullptr);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(hole->GetComponent(i, 0), i < 5 ? 4 : 7);
  // Points in ascending id order: local point 5 is mesh vertex 9.
  double p[3], q[3];
  lines->GetPoint(5, p);
  mesh->GetPoint(9, q);
  EXPECT_EQ(Eigen::Vector3d(p[0], p[1], p[2]), Eigen::Vector3d(q[0], q[1], q[2]));
  // The first line of the second hole joins vertices 9 and 10.
  vtkIdType size;
  const vtkIdType* pts;
  lines->GetLines()->GetCellAtId(5, size, pts);
  EXPECT_EQ(pts[0], 5);
  EXPECT_EQ(pts[1], 6);
}

TEST(VertexNormals, SumsUnnormalisedCrossProducts) {
  PointArray p(5, 3);
  p << 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 7, 7, 7;
  TriangleArray t(2, 3);
  t << 0, 1, 2, 0, 3, 1;
  const PointArray n = _vertex_normals(p, t);
  EXPECT_EQ(Eigen::Vector3d(n.row(0)), Eigen::Vector3d(0, 1, 1));
  EXPECT_EQ(Eigen::Vector3d(n.row(2)), Eigen::Vector3d(0, 0, 1));
  EXPECT_EQ(Eigen::Vector3d(n.row(3)), Eigen::Vector3d(0, 1, 0));
  EXPECT_EQ(Eigen::Vector3d(n.row(4)), Eigen::Vector3d::Zero());
}

TEST(FindHoles, ClosedTexturedModelsHaveNone) {
  // Every chart border is a split seam: no hole, while the raw listing shows the
  // seams' loops, each flagged.
  for (const auto& [name, mesh] : tovrik::testing::closed_textured_models()) {
    EXPECT_TRUE(find_holes(mesh).empty()) << name;
    const auto seams = find_holes(mesh, true);
    EXPECT_FALSE(seams.empty()) << name;
    for (const Hole& h : seams) EXPECT_TRUE(h.seam) << name;
    const MeshBuffers b = to_buffers(mesh);
    const WeldedTopology topology(b.points, b.triangles);
    EXPECT_TRUE(topology.joined()) << name;
    EXPECT_EQ(topology.stats().boundary.rows(), 0) << name;
    EXPECT_EQ(topology.stats().non_manifold, 0) << name;
    EXPECT_TRUE(topology.stats().consistent) << name;
  }
}

TEST(FindHoles, AHoleAcrossASeamIsItsOwnRim) {
  // The textured box without one triangle of its top: the opening's rim runs along
  // two chart borders. It is one simple hole of three edges (seam vertices by the
  // lowest of their copies), not a loop round the slits of the seams.
  const Mesh box = tovrik::testing::textured_box();
  const MeshBuffers b = to_buffers(box);
  MeshBuffers open = b;
  open.triangles.resize(11, 3);
  open.triangles.topRows(2) = b.triangles.topRows(2);
  open.triangles.bottomRows(9) = b.triangles.bottomRows(9);  // triangle 2, half of the top, is gone
  const auto holes = find_holes(open.points, open.triangles);
  ASSERT_EQ(holes.size(), 1u);
  EXPECT_TRUE(holes[0].simple);
  EXPECT_FALSE(holes[0].seam);
  EXPECT_EQ(holes[0].edges.rows(), 3);
  EXPECT_NEAR(holes[0].perimeter, 2.0 + std::sqrt(2.0), 1e-12);
  EXPECT_NEAR(holes[0].area, 0.5, 1e-12);
  // Its vertices are ids of the mesh at the missing triangle's corners.
  for (Eigen::Index i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(open.points(holes[0].vertices[i], 2), 1.0);
}

TEST(WeldedTopology, SameWeldFromAllPointsOrFromTheBoundaryAlone) {
  // The seams are found from the welded ids of all points when the boundary holds
  // many of them (a soup's boundary is every edge, counted on every core), given by
  // the caller or not, and from the boundary's own vertices when it holds few (here
  // forced by far-away unused points). All three give the same joined table.
  std::vector<std::pair<std::string, MeshBuffers>> cases;
  for (const auto& [name, mesh] : tovrik::testing::closed_textured_models()) cases.emplace_back(name, to_buffers(mesh));
  cases.emplace_back("sphere soup", tovrik::testing::soup_of(to_buffers(tovrik::testing::sphere(130))));
  for (const auto& [name, b] : cases) {
    const IdArray welded = welded_ids(b.points);
    const WeldedTopology plain(b.points, b.triangles), given(b.points, b.triangles, &welded);
    const Eigen::Index n = b.points.rows(), extra = 8 * 3 * b.triangles.rows();
    PointArray padded(n + extra, 3);
    padded.topRows(n) = b.points;
    for (Eigen::Index i = 0; i < extra; ++i) padded.row(n + i) << 1e6 + static_cast<double>(i), 0, 0;
    const WeldedTopology few(padded, b.triangles);
    EXPECT_TRUE(plain.joined()) << name;
    EXPECT_EQ(plain.faces(), given.faces()) << name;
    EXPECT_EQ(plain.faces(), few.faces()) << name;
    EXPECT_EQ(plain.stats().boundary, few.stats().boundary) << name;
    EXPECT_EQ(plain.stats().non_manifold, few.stats().non_manifold) << name;
    EXPECT_EQ(plain.faces(), weld_seams(b.points, b.triangles)) << name;
    const EdgeArray raw = edge_stats(b.triangles, n).boundary;
    const Mask many = seam_edges(b.points, raw);
    EXPECT_TRUE((many == seam_edges(padded, raw)).all()) << name;
    if (name == "sphere soup") {
      EXPECT_TRUE(many.all());
      EXPECT_EQ(plain.stats().boundary.rows(), 0);
    }
  }
}
