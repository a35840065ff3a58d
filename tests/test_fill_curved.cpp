#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "support/fixtures.h"
#include "tovrik/fill.h"
#include "tovrik/topology.h"
#include "tovrik/triangulate.h"

using namespace tovrik;

namespace {
constexpr double PI = 3.14159265358979323846;

UvArray polygon(std::initializer_list<std::pair<double, double>> corners) {
  UvArray uv(static_cast<Eigen::Index>(corners.size()), 2);
  Eigen::Index i = 0;
  for (const auto& [x, y] : corners) uv.row(i++) << x, y;
  return uv;
}

UvArray reversed(const UvArray& uv) { return uv.colwise().reverse(); }

double twice_area(const UvArray& all, const std::int64_t* t) {
  const Eigen::RowVector2d a = all.row(t[0]), b = all.row(t[1]), c = all.row(t[2]);
  return (b.x() - a.x()) * (c.y() - a.y()) - (b.y() - a.y()) * (c.x() - a.x());
}

double polygon_area(const UvArray& uv) {
  double twice = 0;
  for (Eigen::Index i = 0; i < uv.rows(); ++i) {
    const Eigen::RowVector2d a = uv.row(i), b = uv.row((i + 1) % uv.rows());
    twice += a.x() * b.y() - a.y() * b.x();
  }
  return std::abs(twice) / 2;
}

// Every check a triangulation of the polygon with its interior points must pass.
void expect_valid_fill(const UvArray& uv, const UvArray& interior, const TriangleArray& tris) {
  const Eigen::Index n = uv.rows(), k = interior.rows();
  UvArray all(n + k, 2);
  all << uv, interior;
  ASSERT_EQ(tris.rows(), n - 2 + 2 * k);
  double area = 0;
  std::set<std::pair<std::int64_t, std::int64_t>> edges;
  for (Eigen::Index t = 0; t < tris.rows(); ++t) {
    const double twice = twice_area(all, tris.row(t).data());
    EXPECT_GT(twice, 0) << "triangle " << t << " is not counter-clockwise";
    area += twice / 2;
    for (int j = 0; j < 3; ++j) {
      const std::int64_t a = tris(t, j), b = tris(t, (j + 1) % 3);
      edges.insert({std::min(a, b), std::max(a, b)});
    }
  }
  EXPECT_NEAR(area, polygon_area(uv), 1e-9 * polygon_area(uv));
  for (Eigen::Index i = 0; i < n; ++i) {
    const std::int64_t a = i, b = (i + 1) % n;
    EXPECT_TRUE(edges.count({std::min(a, b), std::max(a, b)})) << "rim edge " << a << "-" << b;
  }
}

// A notched polygon whose plain Delaunay triangulation lacks rim edges: a wide
// V cut deep into a square, with interior points packed more densely than the rim.
struct Notch {
  UvArray rim = polygon({{0, 0}, {10, 0}, {10, 10}, {5, 1}, {0, 10}});
  UvArray interior;
  Notch() { interior = _lattice_inside(rim, 0.6); }
};
}  // namespace

TEST(DiskLayout, SpreadsTheRimAroundTheCircleByArcLength) {
  // Ten equal steps: 36 degrees apart from angle 0.
  PointArray ring(10, 3);
  for (int i = 0; i < 10; ++i) ring.row(i) << 3 * std::cos(i * 0.3), 3 * std::sin(i * 0.3), 0.2 * i;
  // Unequal steps: the angles follow the cumulative length.
  PointArray uneven(4, 3);
  uneven << 0, 0, 0, 1, 0, 0, 1, 3, 0, 0, 3, 0;  // steps 1, 3, 1, 3
  struct Case {
    PointArray ring;
    std::vector<double> degrees;
  };
  std::vector<double> tens;
  for (int i = 0; i < 10; ++i) tens.push_back(36.0 * i);
  // The ring of ten lies on a helix, so its closing step differs; take a plane ring.
  PointArray plane(10, 3);
  for (int i = 0; i < 10; ++i) plane.row(i) << std::cos(i * PI / 5), std::sin(i * PI / 5), 0;
  for (const Case& c : {Case{plane, tens}, Case{uneven, {0, 45, 180, 225}}}) {
    const auto [uv, spacing] = _disk_layout(c.ring);
    ASSERT_EQ(uv.rows(), c.ring.rows());
    for (Eigen::Index i = 0; i < uv.rows(); ++i) {
      const double angle = c.degrees[static_cast<std::size_t>(i)] * PI / 180;
      EXPECT_NEAR(uv(i, 0), std::cos(angle), 1e-12);
      EXPECT_NEAR(uv(i, 1), std::sin(angle), 1e-12);
    }
    EXPECT_NEAR(spacing, 2 * PI / static_cast<double>(c.ring.rows()), 1e-12);
  }
}

TEST(DiskLayout, SpacingHasAFloorForLongRims) {
  PointArray ring(100000, 3);
  for (int i = 0; i < 100000; ++i) ring.row(i) << std::cos(i * 2 * PI / 1e5), std::sin(i * 2 * PI / 1e5), 0;
  EXPECT_NEAR(_disk_layout(ring).second, std::sqrt(PI / 17320), 1e-12);
  EXPECT_NEAR(_disk_layout(ring).second, 0.0134679, 1e-7);
}

TEST(LatticeInside, UnitSquareKeepsPointsClearOfTheRim) {
  const double h = 0.25 * std::sqrt(3.0) / 2;
  // Rows 0.25·√3/2 apart; odd rows shifted by 0.125; points at exactly 0.125 from a
  // side are dropped, so odd rows keep only their two middle points.
  const std::vector<std::pair<double, double>> expected = {
      {0.375, h},     {0.625, h},                    // row 1
      {0.25, 2 * h},  {0.5, 2 * h},  {0.75, 2 * h},  // row 2
      {0.375, 3 * h}, {0.625, 3 * h},                // row 3
      {0.25, 4 * h},  {0.5, 4 * h},  {0.75, 4 * h},  // row 4
  };
  const UvArray square = polygon({{0, 0}, {1, 0}, {1, 1}, {0, 1}});
  for (const UvArray& rim : {square, reversed(square)}) {
    const UvArray points = _lattice_inside(rim, 0.25);
    ASSERT_EQ(points.rows(), static_cast<Eigen::Index>(expected.size()));
    for (Eigen::Index i = 0; i < points.rows(); ++i) {
      EXPECT_NEAR(points(i, 0), expected[static_cast<std::size_t>(i)].first, 1e-12) << i;
      EXPECT_NEAR(points(i, 1), expected[static_cast<std::size_t>(i)].second, 1e-12) << i;
    }
  }
}

TEST(LatticeInside, FollowsTheEvenOddRuleAndSkipsThinShapes) {
  // A strip narrower than one spacing holds no point.
  EXPECT_EQ(_lattice_inside(polygon({{0, 0}, {10, 0}, {10, 0.9}, {0, 0.9}}), 1.0).rows(), 0);
  EXPECT_EQ(_lattice_inside(polygon({{0, 0}, {1, 0}}), 0.1).rows(), 0);
  EXPECT_EQ(_lattice_inside(polygon({{0, 0}, {1, 0}, {0, 1}}), 0.0).rows(), 0);
  // A U shape: no point in the notch, every point clear of the rim.
  const UvArray u = polygon({{0, 0}, {3, 0}, {3, 3}, {2, 3}, {2, 1}, {1, 1}, {1, 3}, {0, 3}});
  const UvArray points = _lattice_inside(u, 0.2);
  EXPECT_GT(points.rows(), 50);
  for (Eigen::Index i = 0; i < points.rows(); ++i) {
    const double x = points(i, 0), y = points(i, 1);
    EXPECT_FALSE(x > 0.9 && x < 2.1 && y > 0.9) << x << ", " << y;
    EXPECT_GT(std::min({x, 3 - x, y, 3 - y}), 0.1);
  }
  // A long thin diagonal crack gets points along its length only.
  const UvArray crack = polygon({{0, 0}, {100, 99}, {100, 101}, {0, 2}});
  const UvArray along = _lattice_inside(crack, 0.25);
  EXPECT_GT(along.rows(), 100);
  for (Eigen::Index i = 0; i < along.rows(); ++i) {
    const double offset = along(i, 1) - 0.99 * along(i, 0);
    EXPECT_GT(offset, 0.1);
    EXPECT_LT(offset, 1.9);
  }
}

TEST(ConstrainedTriangulation, KeepsEveryRimEdgeAndRunsCounterClockwise) {
  const UvArray square = polygon({{0, 0}, {1, 0}, {1, 1}, {0, 1}});
  const UvArray ell = polygon({{0, 0}, {4, 0}, {4, 1}, {1, 1}, {1, 4}, {0, 4}});
  const UvArray star = [] {
    UvArray s(10, 2);
    for (int i = 0; i < 10; ++i) {
      const double r = i % 2 == 0 ? 3.0 : 1.2, a = i * PI / 5;
      s.row(i) << r * std::cos(a), r * std::sin(a);
    }
    return s;
  }();
  struct Case {
    UvArray rim;
    double spacing;  // 0: no interior points
  };
  for (const Case& c : {Case{square, 0}, Case{reversed(square), 0}, Case{square, 0.2}, Case{ell, 0.3},
                        Case{reversed(ell), 0.3}, Case{star, 0.25}, Case{reversed(star), 0}}) {
    const UvArray interior = c.spacing > 0 ? _lattice_inside(c.rim, c.spacing) : UvArray(0, 2);
    const auto tris = _constrained_triangulation(c.rim, interior);
    ASSERT_TRUE(tris.has_value());
    expect_valid_fill(c.rim, interior, *tris);
  }
  EXPECT_EQ(_constrained_triangulation(square, UvArray(0, 2))->rows(), 2);
}

TEST(ConstrainedTriangulation, RefusesWhatCannotBeTriangulated) {
  const UvArray square = polygon({{0, 0}, {1, 0}, {1, 1}, {0, 1}});
  // Too few points, a point on top of a rim point, a bow tie, a point outside.
  EXPECT_FALSE(_constrained_triangulation(polygon({{0, 0}, {1, 0}}), UvArray(0, 2)));
  EXPECT_FALSE(_constrained_triangulation(square, polygon({{0.5, 0.5}, {1, 1}})));
  EXPECT_FALSE(_constrained_triangulation(polygon({{0, 0}, {1, 1}, {1, 0}, {0, 1}}), UvArray(0, 2)));
  EXPECT_FALSE(_constrained_triangulation(square, polygon({{0.5, 0.5}, {3, 3}})));
  EXPECT_FALSE(_constrained_triangulation(polygon({{0, 0}, {1, 0}, {2, 0}}), UvArray(0, 2)));
  UvArray bad = square;
  bad(2, 0) = std::nan("");
  EXPECT_FALSE(_constrained_triangulation(bad, UvArray(0, 2)));
}

TEST(RecoveredTriangulation, ForcesMissingRimEdgesByFlips) {
  const Notch notch;
  ASSERT_GT(notch.interior.rows(), 20);
  // The plain Delaunay triangulation of these points lacks a rim edge.
  std::vector<Point2> all;
  for (Eigen::Index i = 0; i < notch.rim.rows(); ++i) all.emplace_back(notch.rim(i, 0), notch.rim(i, 1));
  for (Eigen::Index i = 0; i < notch.interior.rows(); ++i)
    all.emplace_back(notch.interior(i, 0), notch.interior(i, 1));
  const auto plain = delaunay(all);
  ASSERT_TRUE(plain.has_value());
  std::set<std::pair<std::int64_t, std::int64_t>> edges;
  for (const auto& t : *plain)
    for (int j = 0; j < 3; ++j) edges.insert({std::min(t[j], t[(j + 1) % 3]), std::max(t[j], t[(j + 1) % 3])});
  int missing = 0;
  for (std::int64_t i = 0; i < 5; ++i) missing += !edges.count({std::min(i, (i + 1) % 5), std::max(i, (i + 1) % 5)});
  ASSERT_GT(missing, 0);

  for (const UvArray& rim : {notch.rim, reversed(notch.rim)}) {
    const auto tris = _recovered_triangulation(rim, notch.interior);
    ASSERT_TRUE(tris.has_value());
    expect_valid_fill(rim, notch.interior, *tris);
  }
  const auto tris = _constrained_triangulation(notch.rim, notch.interior);
  ASSERT_TRUE(tris.has_value());
  expect_valid_fill(notch.rim, notch.interior, *tris);
}

TEST(RecoveredTriangulation, RefusesCoincidentPoints) {
  const Notch notch;
  UvArray interior(notch.interior.rows() + 1, 2);
  interior << notch.interior, notch.rim.row(3);
  EXPECT_FALSE(_recovered_triangulation(notch.rim, interior));
  EXPECT_FALSE(_constrained_triangulation(notch.rim, interior));
  const UvArray square = polygon({{0, 0}, {1, 0}, {1, 1}, {0, 1}});
  EXPECT_FALSE(_recovered_triangulation(square, polygon({{0.5, 0.5}, {0.5, 0.5}})));
  ASSERT_TRUE(_recovered_triangulation(square, polygon({{0.5, 0.5}})));
  expect_valid_fill(square, polygon({{0.5, 0.5}}), *_recovered_triangulation(square, polygon({{0.5, 0.5}})));
}

TEST(UniformLaplacian, AveragesNeighboursMinusTheVertex) {
  // A fan of three triangles around vertex 0, and vertex 5 used by nothing.
  TriangleArray faces(3, 3);
  faces << 0, 1, 2, 0, 2, 3, 0, 3, 4;
  const Eigen::MatrixXd l = Eigen::MatrixXd(_uniform_laplacian(faces, 6));
  Eigen::MatrixXd expected = -Eigen::MatrixXd::Identity(6, 6);
  expected.row(0).segment(1, 4).setConstant(0.25);
  expected(1, 0) = expected(1, 2) = 0.5;
  expected(2, 0) = expected(2, 1) = expected(2, 3) = 1.0 / 3;
  expected(3, 0) = expected(3, 2) = expected(3, 4) = 1.0 / 3;
  expected(4, 0) = expected(4, 3) = 0.5;
  EXPECT_TRUE(l.isApprox(expected, 1e-15)) << l;
}

namespace {
struct Grid {
  static constexpr int n = 8;
  PointArray points;
  TriangleArray faces;
  std::vector<std::int64_t> free;  // vertices at least two steps from the border
  Grid() {
    const MeshBuffers b = to_buffers(tovrik::testing::grid(n));
    points = b.points;
    faces = b.triangles;
    for (int j = 2; j <= n - 2; ++j)
      for (int i = 2; i <= n - 2; ++i) free.push_back(j * (n + 1) + i);
  }
  static std::int64_t id(int i, int j) { return j * (n + 1) + i; }
};
}  // namespace

TEST(Fair, ReproducesAPlaneAtEveryCurvature) {
  Grid g;
  // The plane z = x + 2y; the free vertices start far off it.
  for (Eigen::Index v = 0; v < g.points.rows(); ++v) g.points(v, 2) = g.points(v, 0) + 2 * g.points(v, 1);
  for (std::int64_t v : g.free) g.points.row(v) << 7, -3, 11;
  for (double c : {0.0, 0.3, 1.0}) {
    const auto solved = _fair(g.faces, g.points, g.free, c);
    ASSERT_TRUE(solved.has_value());
    ASSERT_EQ(solved->rows(), static_cast<Eigen::Index>(g.free.size()));
    for (std::size_t i = 0; i < g.free.size(); ++i) {
      const std::int64_t v = g.free[i];
      const double x = double(v % (Grid::n + 1)) / Grid::n, y = double(v / (Grid::n + 1)) / Grid::n;
      EXPECT_NEAR((*solved)(static_cast<Eigen::Index>(i), 0), x, 1e-12);
      EXPECT_NEAR((*solved)(static_cast<Eigen::Index>(i), 1), y, 1e-12);
      EXPECT_NEAR((*solved)(static_cast<Eigen::Index>(i), 2), x + 2 * y, 1e-12);
    }
  }
}

TEST(Fair, MixesTheTwoSolutionsByCurvature) {
  Grid g;
  // A tent over the border ring: the membrane and the thin plate differ inside.
  for (Eigen::Index v = 0; v < g.points.rows(); ++v)
    g.points(v, 2) = std::abs(g.points(v, 0) - 0.5) + std::abs(g.points(v, 1) - 0.5);
  const auto membrane = _fair(g.faces, g.points, g.free, 0.0);
  const auto plate = _fair(g.faces, g.points, g.free, 1.0);
  const auto mixed = _fair(g.faces, g.points, g.free, 0.25);
  ASSERT_TRUE(membrane && plate && mixed);
  EXPECT_GT((*membrane - *plate).cwiseAbs().maxCoeff(), 1e-3);
  EXPECT_LT((*mixed - (0.75 * *membrane + 0.25 * *plate)).cwiseAbs().maxCoeff(), 1e-12);
  // Far faces change nothing: the same solve with faces of a second, distant grid.
  TriangleArray more(2 * g.faces.rows(), 3);
  PointArray points(2 * g.points.rows(), 3);
  points << g.points, g.points.rowwise() + Eigen::RowVector3d(5, 0, 0);
  more << g.faces, g.faces.array() + g.points.rows();
  const auto again = _fair(more, points, g.free, 0.25);
  ASSERT_TRUE(again);
  EXPECT_LT((*again - *mixed).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(Fair, ReportsSingularSystems) {
  // Every vertex of a closed cube free: nothing holds the surface anywhere.
  const MeshBuffers cube = to_buffers(tovrik::testing::closed_cube());
  std::vector<std::int64_t> all(8);
  std::iota(all.begin(), all.end(), 0);
  for (double c : {0.0, 0.5, 1.0}) EXPECT_FALSE(_fair(cube.triangles, cube.points, all, c)) << c;
  // No free vertex: nothing to solve.
  const auto none = _fair(cube.triangles, cube.points, {}, 1.0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->rows(), 0);
}

TEST(RingsAround, GrowsByEdgeSteps) {
  Grid g;
  const std::int64_t centre = Grid::id(4, 4);
  EXPECT_TRUE(_rings_around(g.faces, g.points.rows(), {centre}, 0).empty());
  EXPECT_TRUE(_rings_around(g.faces, g.points.rows(), {centre}, -2).empty());
  EXPECT_EQ(_rings_around(g.faces, g.points.rows(), {centre}, 1), std::vector<std::int64_t>{centre});
  std::vector<std::int64_t> two{centre,          Grid::id(3, 3), Grid::id(4, 3), Grid::id(3, 4),
                                Grid::id(5, 4), Grid::id(4, 5), Grid::id(5, 5)};
  std::sort(two.begin(), two.end());
  EXPECT_EQ(_rings_around(g.faces, g.points.rows(), {centre}, 2), two);
  EXPECT_EQ(_rings_around(g.faces, g.points.rows(), {centre}, 3).size(), 19u);
}

TEST(PinnedBorders, HoldsOtherBordersAndTouchingLoops) {
  Grid g;
  // Cut two squares that touch at the corner (4, 4): squares (3, 3) and (4, 4).
  auto square_faces = [](int i, int j) {
    const std::int64_t t = 2 * (j * Grid::n + i);
    return std::vector<std::int64_t>{t, t + 1};
  };
  std::vector<bool> drop(static_cast<std::size_t>(g.faces.rows()), false);
  for (auto [i, j] : {std::pair{3, 3}, std::pair{4, 4}})
    for (std::int64_t t : square_faces(i, j)) drop[static_cast<std::size_t>(t)] = true;
  TriangleArray kept(g.faces.rows() - 4, 3);
  for (Eigen::Index t = 0, r = 0; t < g.faces.rows(); ++t)
    if (!drop[static_cast<std::size_t>(t)]) kept.row(r++) = g.faces.row(t);
  // The loop of the first square; the touching corner has four open edges.
  const std::vector<std::int64_t> rim{Grid::id(3, 3), Grid::id(4, 3), Grid::id(4, 4), Grid::id(3, 4)};
  EXPECT_EQ(_pinned_borders(kept, rim, rim), std::vector<std::int64_t>{Grid::id(4, 4)});
  // Three rings reach the second square's rim too, but not the grid's outer border.
  const auto near = _rings_around(kept, g.points.rows(), rim, 3);
  std::vector<std::int64_t> expected{Grid::id(5, 4), Grid::id(4, 5), Grid::id(5, 5), Grid::id(4, 4)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(_pinned_borders(kept, near, rim), expected);
  // Five rings also reach the outer border.
  const auto far = _rings_around(kept, g.points.rows(), rim, 5);
  const auto pinned = _pinned_borders(kept, far, rim);
  EXPECT_TRUE(std::binary_search(pinned.begin(), pinned.end(), Grid::id(0, 3)));
  EXPECT_FALSE(std::binary_search(pinned.begin(), pinned.end(), Grid::id(3, 3)));
}
