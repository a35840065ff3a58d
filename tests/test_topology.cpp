#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <vtkCellArray.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>

#include "support/fixtures.h"
#include "tovrik/topology.h"

using namespace tovrik;
using tovrik::testing::closed_cube;

namespace {

using tovrik::testing::points_of;
using tovrik::testing::table;

EdgeArray edge_table(std::initializer_list<std::array<std::int64_t, 2>> rows) {
  EdgeArray e(static_cast<Eigen::Index>(rows.size()), 2);
  Eigen::Index i = 0;
  for (const auto& r : rows) e.row(i++) << r[0], r[1];
  return e;
}

std::vector<std::int64_t> ids(const IdArray& a) { return {a.data(), a.data() + a.size()}; }

// Sorts and counts edges the slow, obvious way, to check the radix path.
EdgeStats reference_stats(const TriangleArray& f, std::int64_t n) {
  std::vector<std::int64_t> und, dir;
  for (Eigen::Index t = 0; t < f.rows(); ++t)
    for (int s = 0; s < 3; ++s) {
      std::int64_t a = f(t, s), b = f(t, (s + 1) % 3);
      dir.push_back(a * n + b);
      und.push_back(std::min(a, b) * n + std::max(a, b));
    }
  std::sort(und.begin(), und.end());
  std::sort(dir.begin(), dir.end());
  EdgeStats out;
  std::vector<std::int64_t> boundary;
  for (std::size_t i = 0; i < und.size();) {
    std::size_t j = i;
    while (j < und.size() && und[j] == und[i]) ++j;
    if (j - i == 1) boundary.push_back(und[i]);
    if (j - i > 2) ++out.non_manifold;
    i = j;
  }
  out.consistent = std::adjacent_find(dir.begin(), dir.end()) == dir.end();
  out.boundary.resize(static_cast<Eigen::Index>(boundary.size()), 2);
  for (std::size_t k = 0; k < boundary.size(); ++k)
    out.boundary.row(static_cast<Eigen::Index>(k)) << boundary[k] / n, boundary[k] % n;
  return out;
}

}  // namespace

TEST(FacesOf, ReadsCellsInOrderAndEmptyMesh) {
  Mesh cube = closed_cube();
  const TriangleArray f = faces_of(cube);
  ASSERT_EQ(f.rows(), 12);
  EXPECT_EQ(f.row(0), (Eigen::RowVector<std::int64_t, 3>() << 0, 2, 1).finished());
  EXPECT_EQ(f.row(11), (Eigen::RowVector<std::int64_t, 3>() << 3, 4, 7).finished());
  EXPECT_EQ(faces_of(empty_mesh()).rows(), 0);
  EXPECT_EQ(faces_of(empty_mesh()).cols(), 3);
  auto no_cells = vtkSmartPointer<vtkPolyData>::New();
  EXPECT_EQ(faces_of(no_cells).rows(), 0);
}

TEST(FacesOf, ThirtyTwoBitStorageAndQuadsRefused) {
  auto mesh = vtkSmartPointer<vtkPolyData>::New();
  auto polys = vtkSmartPointer<vtkCellArray>::New();
  polys->Use32BitStorage();
  const vtkIdType tri[3] = {0, 1, 2};
  polys->InsertNextCell(3, tri);
  mesh->SetPolys(polys);
  EXPECT_EQ(faces_of(mesh), table({{0, 1, 2}}));

  auto quad_cells = vtkSmartPointer<vtkCellArray>::New();
  const vtkIdType a[4] = {0, 1, 2, 3}, b[2] = {0, 1};
  quad_cells->InsertNextCell(4, a);
  quad_cells->InsertNextCell(2, b);  // 6 ids for 2 cells, like two triangles' worth
  mesh->SetPolys(quad_cells);
  EXPECT_THROW(faces_of(mesh), std::invalid_argument);
}

TEST(EdgeKeys, BlockLayoutAndDirection) {
  const TriangleArray f = table({{0, 1, 2}, {3, 2, 1}});
  const IdArray directed = edge_keys(f, 4, true);
  // a→b block, then b→c, then c→a; key = first × 4 + second.
  EXPECT_EQ(ids(directed), (std::vector<std::int64_t>{1, 14, 6, 9, 8, 7}));
  const IdArray undirected = edge_keys(f, 4, false);
  EXPECT_EQ(ids(undirected), (std::vector<std::int64_t>{1, 11, 6, 6, 2, 7}));
  // Column t of the three rows holds triangle t's keys.
  for (Eigen::Index t = 0; t < 2; ++t)
    for (int s = 0; s < 3; ++s) {
      const std::int64_t k = undirected[s * 2 + t];
      const std::int64_t a = f(t, s), b = f(t, (s + 1) % 3);
      EXPECT_EQ(k, std::min(a, b) * 4 + std::max(a, b));
    }
  EXPECT_EQ(edge_keys(TriangleArray(0, 3), 0, false).size(), 0);
}

TEST(EdgeKeys, OutOfRangeIdsAreAClearError) {
  EXPECT_THROW(edge_keys(table({{0, 1, 5}}), 3, false), std::out_of_range);
  EXPECT_THROW(edge_keys(table({{0, -1, 2}}), 3, false), std::out_of_range);
  EXPECT_THROW(edge_stats(table({{0, 1, 3}}), 3), std::out_of_range);
  EXPECT_THROW(edge_stats(table({{0, 1, std::numeric_limits<std::int64_t>::max()}}), 3),
               std::out_of_range);
  EXPECT_THROW(degenerate_faces(points_of({{0, 0, 0}}), table({{0, 0, 1}})), std::out_of_range);
}

TEST(ValidateMesh, CellsOfEveryKindAndStorageStayInsideThePoints) {
  struct Case {
    const char* name;
    bool bits32;
    int kind;  // 0 vertices, 1 lines, 2 polygons, 3 strips
    vtkIdType id;
    const char* error;  // none: valid
  };
  const Case cases[] = {
      {"a polygon on point -1", false, 2, -1, "Triangle vertex index -1 is out of range for a mesh with 8 points"},
      {"a polygon past the points", false, 2, 8, "Triangle vertex index 8 is out of range for a mesh with 8 points"},
      {"a polygon on 2^40", false, 2, vtkIdType{1} << 40,
       "Triangle vertex index 1099511627776 is out of range for a mesh with 8 points"},
      {"32-bit polygons", true, 2, -1, "Triangle vertex index -1 is out of range for a mesh with 8 points"},
      {"a line", false, 1, 9, "Triangle vertex index 9 is out of range for a mesh with 8 points"},
      {"a vertex cell", true, 0, 12, "Triangle vertex index 12 is out of range for a mesh with 8 points"},
      {"a strip", false, 3, -7, "Triangle vertex index -7 is out of range for a mesh with 8 points"},
      {"the last point", false, 2, 7, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mesh mesh = closed_cube();
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    if (c.bits32) cells->Use32BitStorage();
    // A vertex cell holds the id alone, a line one more point, the others two more.
    const std::vector<vtkIdType> ids = c.kind == 0 ? std::vector<vtkIdType>{c.id}
                                       : c.kind == 1 ? std::vector<vtkIdType>{0, c.id}
                                                     : std::vector<vtkIdType>{0, 1, c.id};
    cells->InsertNextCell(static_cast<vtkIdType>(ids.size()), ids.data());
    if (c.kind == 0) mesh->SetVerts(cells);
    if (c.kind == 1) mesh->SetLines(cells);
    if (c.kind == 2) mesh->SetPolys(cells);
    if (c.kind == 3) mesh->SetStrips(cells);
    if (!c.error) {
      EXPECT_NO_THROW(validate_mesh(mesh));
      continue;
    }
    try {
      validate_mesh(mesh);
      ADD_FAILURE() << "accepted";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  EXPECT_NO_THROW(validate_mesh(nullptr));
  EXPECT_NO_THROW(validate_mesh(empty_mesh()));
}

TEST(ValidateMesh, CoordinatesThatAreNotNumbersInDoublesAndFloats) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  for (bool single : {false, true})
    for (double bad : {nan, inf, -inf, 0.0, -0.0, 1e300}) {
      SCOPED_TRACE(std::to_string(bad) + (single ? " as float" : " as double"));
      Mesh mesh = closed_cube();
      auto points = vtkSmartPointer<vtkPoints>::New();
      points->SetDataType(single ? VTK_FLOAT : VTK_DOUBLE);
      points->DeepCopy(mesh->GetPoints());
      double p[3];
      points->GetPoint(5, p);
      p[1] = bad;
      points->SetPoint(5, p);
      mesh->SetPoints(points);
      const bool finite = std::isfinite(static_cast<double>(single ? static_cast<float>(bad) : bad));
      EXPECT_EQ(finite_points(mesh), finite);
      if (finite) {
        EXPECT_NO_THROW(validate_mesh(mesh, "The reference"));
        continue;
      }
      try {
        validate_mesh(mesh, "The reference");
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "The reference has vertices with invalid coordinates");
      }
    }
  EXPECT_TRUE(finite_points(nullptr));
  EXPECT_EQ(invalid_coordinates(), "The mesh has vertices with invalid coordinates");
}

TEST(EdgeStats, ClosedFlippedAndFinnedCubes) {
  const TriangleArray cube = faces_of(closed_cube());
  EdgeStats closed = edge_stats(cube, 8);
  EXPECT_EQ(closed.boundary.rows(), 0);
  EXPECT_EQ(closed.non_manifold, 0);
  EXPECT_TRUE(closed.consistent);

  TriangleArray flipped = cube;
  std::swap(flipped(3, 1), flipped(3, 2));
  EdgeStats f = edge_stats(flipped, 8);
  EXPECT_EQ(f.boundary.rows(), 0);
  EXPECT_FALSE(f.consistent);

  // A stray triangle on the cube's edge 0–1 (to a new vertex 8).
  TriangleArray stray(13, 3);
  stray.topRows(12) = cube;
  stray.row(12) << 0, 1, 8;
  EdgeStats s = edge_stats(stray, 9);
  EXPECT_EQ(s.non_manifold, 1);
  EXPECT_FALSE(s.consistent);
  EXPECT_EQ(s.boundary, edge_table({{0, 8}, {1, 8}}));
}

TEST(EdgeStats, BoundaryInKeyOrderRepeatedCornersAndEmpty) {
  // Open cube: the missing top face leaves the square 4–5–6–7.
  const TriangleArray open = faces_of(tovrik::testing::open_cube());
  EdgeStats s = edge_stats(open, 8);
  EXPECT_EQ(s.boundary, edge_table({{4, 5}, {4, 7}, {5, 6}, {6, 7}}));
  EXPECT_TRUE(s.consistent);

  EdgeStats degenerate = edge_stats(table({{2, 2, 5}}), 6);
  EXPECT_EQ(degenerate.boundary, edge_table({{2, 2}}));
  EXPECT_TRUE(degenerate.consistent);

  EdgeStats empty = edge_stats(TriangleArray(0, 3), 0);
  EXPECT_EQ(empty.boundary.rows(), 0);
  EXPECT_EQ(empty.non_manifold, 0);
  EXPECT_TRUE(empty.consistent);
}

TEST(EdgeStats, MatchesPlainSortingOnRandomTables) {
  // Large enough to take the radix path, with many repeated and flipped edges.
  std::mt19937_64 rng(7);
  for (std::int64_t n : {5, 40, 3000}) {
    std::uniform_int_distribution<std::int64_t> id(0, n - 1);
    TriangleArray f(2000, 3);
    for (Eigen::Index i = 0; i < f.size(); ++i) f.data()[i] = id(rng);
    const EdgeStats got = edge_stats(f, n), want = reference_stats(f, n);
    EXPECT_EQ(got.boundary, want.boundary) << n;
    EXPECT_EQ(got.non_manifold, want.non_manifold) << n;
    EXPECT_EQ(got.consistent, want.consistent) << n;
  }
  // Above the size from which the table is built on every core.
  for (std::int64_t n : {20000, 400000}) {
    std::uniform_int_distribution<std::int64_t> id(0, n - 1);
    TriangleArray f(60000, 3);
    for (Eigen::Index i = 0; i < f.size(); ++i) f.data()[i] = id(rng);
    for (Eigen::Index t = 0; t < 20000; ++t) f.row(t + 30000) = f.row(t).reverse();  // shared, some flipped
    const EdgeStats got = edge_stats(f, n), want = reference_stats(f, n);
    EXPECT_EQ(got.boundary, want.boundary) << n;
    EXPECT_EQ(got.non_manifold, want.non_manifold) << n;
    EXPECT_EQ(got.consistent, want.consistent) << n;
  }
  const TriangleArray sphere = faces_of(tovrik::testing::sphere(40));
  const EdgeStats s = edge_stats(sphere, sphere.maxCoeff() + 1);
  EXPECT_EQ(s.boundary.rows(), 0);
  EXPECT_TRUE(s.consistent);
}

TEST(WeldedIds, SeamsSignedZeroNanAndIdentity) {
  // Vertices 2 and 5 at the origin, 7 at (0, 0, -0): all three one position.
  PointArray p = PointArray::Zero(8, 3);
  for (int i = 0; i < 8; ++i) p.row(i) << i + 1, 0.5 * i, 2;
  p.row(2) << 0, 0, 0;
  p.row(5) << 0, 0, 0;
  p.row(7) << 0, 0, -0.0;
  p.row(6) << 1, 3, 2;  // same X as vertex 0 but a different position
  EXPECT_EQ(ids(welded_ids(p)), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 2, 6, 2}));
  const Mask split = split_vertices(p);
  EXPECT_EQ(std::vector<bool>(split.begin(), split.end()),
            (std::vector<bool>{false, false, true, false, false, true, false, true}));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  PointArray q = points_of({{nan, 0, 0}, {nan, 0, 0}, {1, nan, 0}, {1, nan, 0}, {1, 2, 3}});
  EXPECT_EQ(ids(welded_ids(q)), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(ids(welded_ids(points_of({{1, 1, 1}}))), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(welded_ids(PointArray(0, 3)).size(), 0);
}

TEST(WeldedIds, ManyPointsOnEveryCoreAsOnOne) {
  // From a hundred thousand points the weld runs on every core; it gives the lowest
  // id at each exact position as the sort of a few points does, with signed zeros,
  // numbers that are not numbers, equal X at different positions and long runs of
  // copies (a soup) among them.
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int> coordinate(-3, 3), kind(0, 9);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Eigen::Index n : {Eigen::Index{150000}, Eigen::Index{400000}}) {
    PointArray p(n, 3);
    for (Eigen::Index i = 0; i < n; ++i) {
      for (int c = 0; c < 3; ++c) p(i, c) = 0.25 * coordinate(rng);
      const int k = kind(rng);
      if (k == 0 && p(i, 1) == 0) p(i, 1) = -0.0;
      if (k == 1) p(i, 2) = nan;
      if (k == 2) p(i, 0) = 1e3 + static_cast<double>(i);  // a position of its own
    }
    // The reference: ids ordered by position, then id; each run maps to its first.
    std::vector<Eigen::Index> order;
    for (Eigen::Index i = 0; i < n; ++i)
      if (!std::isnan(p(i, 2))) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](Eigen::Index a, Eigen::Index b) {
      for (int c = 0; c < 3; ++c)
        if (p(a, c) != p(b, c)) return p(a, c) < p(b, c);
      return a < b;
    });
    std::vector<std::int64_t> want(static_cast<std::size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i) want[i] = i;
    for (std::size_t k = 1, first = 0; k < order.size(); ++k) {
      const Eigen::Index a = order[first], b = order[k];
      if (p(a, 0) == p(b, 0) && p(a, 1) == p(b, 1) && p(a, 2) == p(b, 2))
        want[b] = a;
      else
        first = k;
    }
    EXPECT_EQ(ids(welded_ids(p)), want) << n;
  }
}

TEST(WeldedIds, WeldedTableClosesASeam) {
  // A closed cube whose vertex 6 is duplicated as vertex 8 in three triangles.
  Mesh cube = closed_cube();
  MeshBuffers b = to_buffers(cube);
  PointArray p(9, 3);
  p.topRows(8) = b.points;
  p.row(8) = b.points.row(6);
  TriangleArray f = b.triangles;
  for (Eigen::Index t : {2, 3, 7})
    for (int c = 0; c < 3; ++c)
      if (f(t, c) == 6) f(t, c) = 8;
  EXPECT_GT(edge_stats(f, 9).boundary.rows(), 0);
  const IdArray w = welded_ids(p);
  const TriangleArray welded = f.unaryExpr([&](std::int64_t v) { return w[v]; });
  const EdgeStats s = edge_stats(welded, 9);
  EXPECT_EQ(s.boundary.rows(), 0);
  EXPECT_TRUE(s.consistent);
}

TEST(DegenerateFaces, ScaleFreeFlatness) {
  struct Case {
    double height, scale;
    bool degenerate;
  };
  for (const Case c : {Case{1e-7, 1, true}, Case{1e-5, 1, false}, Case{1e-7, 1e6, true},
                       Case{1e-5, 1e6, false}, Case{1e-7, 1e-6, true}, Case{1e-5, 1e-6, false}}) {
    PointArray p = points_of({{0, 0, 0}, {1, 0, 0}, {0.3, c.height, 0}}) * c.scale;
    EXPECT_EQ(degenerate_faces(p, table({{0, 1, 2}}))[0], c.degenerate)
        << c.height << " at scale " << c.scale;
  }
  const PointArray p = points_of({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
  const Mask m = degenerate_faces(p, table({{0, 0, 1}, {0, 1, 2}, {2, 1, 1}}));
  EXPECT_EQ(std::vector<bool>(m.begin(), m.end()), (std::vector<bool>{true, false, true}));
  // Three distinct ids at one position.
  EXPECT_TRUE(degenerate_faces(PointArray::Zero(3, 3), table({{0, 1, 2}}))[0]);
  EXPECT_EQ(degenerate_faces(p, TriangleArray(0, 3)).size(), 0);
  EXPECT_FALSE(degenerate_faces(p, table({{0, 1, 2}}), 0.0)[0]);
}

TEST(ChainLoops, FigureEightPathAndMixtures) {
  // Two squares sharing vertex 0.
  const LoopChains eight =
      chain_loops(edge_table({{0, 1}, {1, 2}, {2, 3}, {3, 0}, {0, 4}, {4, 5}, {5, 6}, {6, 0}}));
  ASSERT_EQ(eight.loops.size(), 2u);
  EXPECT_EQ(eight.open_chains, 0);
  for (const auto& loop : eight.loops) EXPECT_EQ(loop.size(), 4u);
  EXPECT_EQ(eight.loops[0], (std::vector<std::int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(eight.loops[1], (std::vector<std::int64_t>{0, 4, 5, 6}));

  const LoopChains path = chain_loops(edge_table({{10, 11}, {11, 12}, {12, 13}}));
  EXPECT_TRUE(path.loops.empty());
  EXPECT_EQ(path.open_chains, 1);

  const LoopChains mixed =
      chain_loops(edge_table({{7, 8}, {20, 21}, {8, 9}, {21, 22}, {9, 7}}));
  ASSERT_EQ(mixed.loops.size(), 1u);
  EXPECT_EQ(mixed.loops[0], (std::vector<std::int64_t>{7, 8, 9}));
  EXPECT_EQ(mixed.open_chains, 1);

  // Edges given in scrambled order and direction still close one loop.
  const LoopChains square = chain_loops(edge_table({{3, 2}, {0, 1}, {3, 0}, {1, 2}}));
  ASSERT_EQ(square.loops.size(), 1u);
  EXPECT_EQ(square.loops[0].size(), 4u);

  EXPECT_TRUE(chain_loops(EdgeArray(0, 2)).loops.empty());
}

TEST(PlaneBasis, HelperAxisAndFrame) {
  auto [u, v] = plane_basis(Eigen::Vector3d(0, 0, 1));
  EXPECT_TRUE(u.isApprox(Eigen::Vector3d(0, 1, 0)));
  EXPECT_TRUE(v.isApprox(Eigen::Vector3d(-1, 0, 0)));
  auto [ux, vx] = plane_basis(Eigen::Vector3d(1, 0, 0));
  EXPECT_TRUE(ux.isApprox(Eigen::Vector3d(0, 0, 1)));
  EXPECT_TRUE(vx.isApprox(Eigen::Vector3d(0, -1, 0)));
  const Eigen::Vector3d n = Eigen::Vector3d(0.3, -0.5, 0.8).normalized();
  auto [a, b] = plane_basis(n);
  EXPECT_NEAR(a.norm(), 1, 1e-12);
  EXPECT_NEAR(b.norm(), 1, 1e-12);
  EXPECT_NEAR(a.dot(n), 0, 1e-12);
  EXPECT_NEAR(a.cross(b).dot(n), 1, 1e-12);
}

TEST(LoopsSelfIntersect, SquareBowTieAndTouchingLoops) {
  const Eigen::Vector3d z(0, 0, 1);
  const PointArray p = points_of({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 0}, {2, 1, 0}});
  EXPECT_FALSE(loops_self_intersect(p, {{0, 1, 2, 3}}, z));
  EXPECT_TRUE(loops_self_intersect(p, {{0, 2, 1, 3}}, z));
  // Two squares touching along the line x = 1 at distinct ids.
  PointArray q(8, 3);
  q << 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0.5, 0, 2, 0.5, 0, 2, 1.5, 0, 1, 1.5, 0;
  EXPECT_FALSE(loops_self_intersect(q, {{0, 1, 2, 3}, {4, 5, 6, 7}}, z));
  // Viewed along X the bow-tie collapses onto a line: nothing crosses properly.
  EXPECT_FALSE(loops_self_intersect(p, {{0, 2, 1, 3}}, Eigen::Vector3d(1, 0, 0)));
  EXPECT_THROW(loops_self_intersect(p, {{0, 1, 9}}, z), std::out_of_range);
}

TEST(LoopsSelfIntersect, ManySegmentsAcrossBlocks) {
  // A 2000-gon circle is simple; swapping two far-apart vertices makes it cross.
  const int k = 2000;
  PointArray p(k, 3);
  std::vector<std::int64_t> loop(k);
  for (int i = 0; i < k; ++i) {
    p.row(i) << std::cos(2 * M_PI * i / k), std::sin(2 * M_PI * i / k), 0;
    loop[i] = i;
  }
  EXPECT_FALSE(loops_self_intersect(p, {loop}, Eigen::Vector3d(0, 0, 1)));
  std::swap(loop[100], loop[1500]);
  EXPECT_TRUE(loops_self_intersect(p, {loop}, Eigen::Vector3d(0, 0, 1)));
  p(5, 0) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(loops_self_intersect(p, {loop}, Eigen::Vector3d(0, 0, 1)));
}

TEST(Measures, AreaAndSignedVolume) {
  TriangleArray flipped = to_buffers(closed_cube(2.0)).triangles;
  flipped.col(1).swap(flipped.col(2));
  struct Case {
    const char* name;
    MeshBuffers mesh;
    double area, volume;
  };
  MeshBuffers shifted = to_buffers(closed_cube(2.0));
  shifted.points.col(0).array() += 1000.0;
  const std::vector<Case> cases = {
      {"cube of side 2", to_buffers(closed_cube(2.0)), 24.0, 8.0},
      {"far from the origin", shifted, 24.0, 8.0},
      {"inside out", {to_buffers(closed_cube(2.0)).points, flipped}, 24.0, -8.0},
      {"two parts", to_buffers(tovrik::testing::two_parts()), 12.0, 2.0},
      {"no triangles", {points_of({{1, 2, 3}}), TriangleArray(0, 3)}, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(surface_area(c.mesh.points, c.mesh.triangles), c.area, 1e-9) << c.name;
    EXPECT_NEAR(signed_volume(c.mesh.points, c.mesh.triangles), c.volume, 1e-9) << c.name;
    EXPECT_NEAR(centred_signed_volume(c.mesh.points, c.mesh.triangles), c.volume, 1e-9) << c.name;
  }
  // Far from the origin only the sum about the surface's own centre keeps its
  // digits: a unit-sided cube moved by 1e12 (its corners are exact doubles there).
  MeshBuffers far = to_buffers(closed_cube(16.0));
  far.points.array() += 1e12;
  EXPECT_DOUBLE_EQ(centred_signed_volume(far.points, far.triangles), 4096.0);
  EXPECT_GT(std::abs(signed_volume(far.points, far.triangles) - 4096.0), 1.0);
  // Many triangles (the parallel path): a fine sphere close to 4πr² and 4πr³/3.
  const MeshBuffers s = to_buffers(tovrik::testing::sphere(120, 2.0));
  EXPECT_NEAR(surface_area(s.points, s.triangles), 16 * M_PI, 0.01);
  EXPECT_NEAR(signed_volume(s.points, s.triangles), 32 * M_PI / 3, 0.02);
}

TEST(EdgeUses, GroupsInKeyThenUseOrderOnOneThreadOrMany) {
  // Every use once, grouped by lower id and ordered by (higher id, use), with its
  // direction; small tables are built on the calling thread, large ones on every
  // core, and both give exactly this layout.
  std::mt19937_64 rng(11);
  for (const auto& [m, n] : {std::pair<Eigen::Index, std::int64_t>{300, 50}, {70000, 30000}, {70000, 2000000}}) {
    std::uniform_int_distribution<std::int64_t> id(0, n - 1);
    TriangleArray f(m, 3);
    for (Eigen::Index i = 0; i < f.size(); ++i) f.data()[i] = id(rng);
    std::vector<std::array<std::int64_t, 4>> want;  // lo, hi, use, reversed
    for (Eigen::Index t = 0; t < m; ++t)
      for (int c = 0; c < 3; ++c) {
        const std::int64_t a = f(t, c), b = f(t, (c + 1) % 3);
        want.push_back({std::min(a, b), std::max(a, b), 3 * t + c, b < a});
      }
    std::sort(want.begin(), want.end());
    const EdgeUses uses(f, n);
    ASSERT_EQ(uses.size(), 3 * m);
    std::vector<std::array<std::int64_t, 4>> got;
    for (std::int64_t v = 0; v < n; ++v)
      for (std::int64_t i = uses.begin(v); i < uses.end(v); ++i) {
        got.push_back({v, uses.hi(i), uses.use(i), uses.reversed(i)});
        EXPECT_EQ(uses.face(i), uses.use(i) / 3);
      }
    EXPECT_EQ(got, want) << m << " triangles over " << n << " points";
    // find() gives the run of one undirected edge, in either direction.
    const auto [first, count] = uses.find(f(5, 1), f(5, 0));
    ASSERT_GE(count, 1);
    for (std::int64_t i = first; i < first + count; ++i)
      EXPECT_EQ(uses.hi(i), std::max(f(5, 0), f(5, 1)));
    EXPECT_EQ(uses.find(n - 1, n - 1).second, 0);
  }
}

TEST(SplitPinchedVertices, EachFanGetsItsOwnVertex) {
  // Two cubes that share one corner vertex: (1, 1, 1) of the first is the second's
  // corner 0.
  MeshBuffers two = tovrik::testing::joined({to_buffers(closed_cube()), to_buffers(closed_cube())});
  two.points.bottomRows(8).array() += 1.0;
  const Eigen::Index shared = 6;  // the first cube's corner at (1, 1, 1)
  ASSERT_EQ(two.points.row(shared), two.points.row(8));
  for (Eigen::Index t = 12; t < 24; ++t)
    for (int j = 0; j < 3; ++j)
      if (two.triangles(t, j) == 8) two.triangles(t, j) = shared;
  const PinchSplit split = split_pinched_vertices(two.triangles, two.points.rows());
  ASSERT_EQ(split.origin.size(), 17);
  EXPECT_EQ(split.origin[16], shared);
  // The first cube (lower triangle ids) keeps the vertex, the second takes the copy.
  EXPECT_TRUE((split.faces.topRows(12).array() != 16).all());
  EXPECT_TRUE((split.faces.bottomRows(12).array() != shared).all());
  EXPECT_EQ(edge_stats(split.faces, 17).boundary.rows(), 0);
  // Nothing to split: the table comes back as it was.
  const TriangleArray cube = to_buffers(closed_cube()).triangles;
  const PinchSplit none = split_pinched_vertices(cube, 8);
  EXPECT_EQ(none.faces, cube);
  EXPECT_EQ(none.origin.size(), 8);
  EXPECT_THROW(split_pinched_vertices(cube, 7), std::out_of_range);
}

TEST(SplitPinchedVertices, TheWalkAroundEachVertexFindsWhatTheSplitWouldSplit) {
  // Two cubes sharing a corner, two sharing nothing, one sphere, and a fan walk that
  // must not be fooled by an open table (it answers yes, and the split decides).
  MeshBuffers corner = tovrik::testing::joined({to_buffers(closed_cube()), to_buffers(closed_cube())});
  corner.points.bottomRows(8).array() += 1.0;
  for (Eigen::Index t = 12; t < 24; ++t)
    for (int j = 0; j < 3; ++j)
      if (corner.triangles(t, j) == 8) corner.triangles(t, j) = 6;
  const MeshBuffers apart = to_buffers(tovrik::testing::two_parts());
  const MeshBuffers ball = to_buffers(tovrik::testing::sphere(20));
  const MeshBuffers open = to_buffers(tovrik::testing::open_cube());
  const struct {
    const char* name;
    const MeshBuffers& mesh;
    bool pinched;
  } cases[] = {{"cubes at a corner", corner, true}, {"cubes apart", apart, false}, {"sphere", ball, false},
               {"open cube", open, true}};
  for (const auto& c : cases) {
    const EdgeUses uses(c.mesh.triangles, c.mesh.points.rows());
    EXPECT_EQ(has_pinched_vertices(c.mesh.triangles, uses), c.pinched) << c.name;
  }
  EXPECT_FALSE(has_pinched_vertices(TriangleArray(0, 3), EdgeUses(TriangleArray(0, 3), 0)));
}
