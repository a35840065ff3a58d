#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>
#include <set>

#include "support/fixtures.h"
#include "tovrik/corpus.h"
#include "tovrik/fill.h"
#include "tovrik/fill_internal.h"
#include "tovrik/geometry.h"
#include "tovrik/holes.h"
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

// ---- ears and curved fills of whole holes ------------------------------------------

namespace {

using Vec2 = Eigen::Vector2d;
using tovrik::testing::closed_and_consistent;

// A sheet of rings around a hole: the rim polygon (counter-clockwise) scaled by each
// factor in turn, consecutive rings joined by quads split into triangles facing +Z
// (then lifted by `height`). The first ring is the hole's rim.
struct Sheet {
  Mesh mesh;
  std::int64_t rim = 0;  // rim points: ids 0 … rim − 1
};

Sheet sheet(const std::vector<Vec2>& rim, const std::vector<double>& scales,
            const std::function<double(double, double)>& height = [](double, double) { return 0.0; }) {
  const std::int64_t m = static_cast<std::int64_t>(rim.size());
  PointArray p(m * static_cast<std::int64_t>(scales.size()), 3);
  for (std::size_t r = 0; r < scales.size(); ++r)
    for (std::int64_t j = 0; j < m; ++j) {
      const Vec2 q = rim[static_cast<std::size_t>(j)] * scales[r];
      p.row(static_cast<Eigen::Index>(r) * m + j) << q.x(), q.y(), height(q.x(), q.y());
    }
  std::vector<std::array<std::int64_t, 3>> tris;
  for (std::int64_t r = 0; r + 1 < static_cast<std::int64_t>(scales.size()); ++r)
    for (std::int64_t j = 0; j < m; ++j) {
      const std::int64_t a = r * m + j, b = r * m + (j + 1) % m, c = a + m, d = b + m;
      tris.push_back({a, c, d});
      tris.push_back({a, d, b});
    }
  TriangleArray t(static_cast<Eigen::Index>(tris.size()), 3);
  for (std::size_t i = 0; i < tris.size(); ++i) t.row(static_cast<Eigen::Index>(i)) << tris[i][0], tris[i][1], tris[i][2];
  return {mesh_from_buffers(p, t), m};
}

// A regular hexagon of unit sides with `per_side` points on each side.
std::vector<Vec2> hexagon(int per_side) {
  std::vector<Vec2> out;
  for (int s = 0; s < 6; ++s) {
    const Vec2 a(std::cos(s * PI / 3), std::sin(s * PI / 3)), b(std::cos((s + 1) * PI / 3), std::sin((s + 1) * PI / 3));
    for (int i = 0; i < per_side; ++i) out.push_back(a + (b - a) * (double(i) / per_side));
  }
  return out;
}

std::vector<Vec2> circle(int count) {
  std::vector<Vec2> out;
  for (int i = 0; i < count; ++i) out.emplace_back(std::cos(2 * PI * i / count), std::sin(2 * PI * i / count));
  return out;
}

// The hole around the sheet's first ring (not its outer border).
Hole inner_hole(vtkPolyData* mesh, std::int64_t rim) {
  for (const Hole& h : find_holes(mesh))
    if (h.vertices.size() == rim && h.vertices.minCoeff() == 0) return h;
  ADD_FAILURE() << "no inner hole";
  return {};
}

std::vector<std::int64_t> loop_ids(const Hole& h) {
  return std::vector<std::int64_t>(h.vertices.data(), h.vertices.data() + h.vertices.size());
}

// A closed sphere without the triangles whose centroid lies above `z`.
Mesh capless_sphere(int segments, double z) {
  const MeshBuffers b = to_buffers(tovrik::testing::sphere(segments));
  std::vector<Eigen::Index> kept;
  for (Eigen::Index t = 0; t < b.triangles.rows(); ++t) {
    double c = 0;
    for (int j = 0; j < 3; ++j) c += b.points(b.triangles(t, j), 2) / 3;
    if (c <= z) kept.push_back(t);
  }
  TriangleArray t(static_cast<Eigen::Index>(kept.size()), 3);
  for (std::size_t i = 0; i < kept.size(); ++i) t.row(static_cast<Eigen::Index>(i)) = b.triangles.row(kept[i]);
  return mesh_from_buffers(b.points, t);
}

}  // namespace

TEST(ClipEars, ClosesNotchesBelowTheAngleSharpestFirst) {
  struct Case {
    std::vector<Vec2> rim;
    double degrees;
    Eigen::Index ears;
    std::size_t left;
  };
  const std::vector<Vec2> square{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const std::vector<Vec2> triangle{{0, 0}, {1, 0}, {0, 1}};
  for (const Case& c : {Case{triangle, 100, 1, 0},       // one ear, no angle test
                        Case{square, 100, 2, 0},         // one ear and the last triangle
                        Case{hexagon(1), 100, 0, 6},     // 120 degrees reach the limit
                        Case{hexagon(1), 135, 4, 0},     // closed by ears alone
                        Case{hexagon(2), 100, 0, 12},    // straight side points are no notches
                        Case{hexagon(2), 135, 10, 0}}) { // clipping a corner sharpens its neighbours
    const Sheet s = sheet(c.rim, {1, 2, 3});
    const Hole h = inner_hole(s.mesh, s.rim);
    const MeshBuffers b = to_buffers(s.mesh);
    const auto [ears, left] = _clip_ears(b.points, b.triangles, loop_ids(h), c.degrees * PI / 180);
    EXPECT_EQ(ears.rows(), c.ears) << c.rim.size() << " at " << c.degrees;
    EXPECT_EQ(left.size(), c.left);
    if (c.left == c.rim.size()) EXPECT_EQ(left, loop_ids(h));
    // The ears run against the mesh: with them the sheet has no inner border left.
    if (c.left == 0) {
      TriangleArray all(b.triangles.rows() + ears.rows(), 3);
      all << b.triangles, ears;
      const EdgeStats stats = edge_stats(all, b.points.rows());
      EXPECT_TRUE(stats.consistent);
      EXPECT_EQ(stats.boundary.rows(), static_cast<Eigen::Index>(c.rim.size()));  // the outer border only
    }
  }
}

TEST(ClipEars, SkipsANotchWhoseClosingEdgeExists) {
  const Sheet s = sheet({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {1, 2});
  MeshBuffers b = to_buffers(s.mesh);
  // An extra face standing on the diagonal 0–2 above the hole.
  PointArray points(b.points.rows() + 1, 3);
  points << b.points, Eigen::RowVector3d(0.5, 0.5, 1.0);
  TriangleArray faces(b.triangles.rows() + 1, 3);
  faces << b.triangles, Eigen::Matrix<std::int64_t, 1, 3>(0, 2, points.rows() - 1);
  const Hole h = inner_hole(s.mesh, 4);
  const auto [ears, left] = _clip_ears(points, faces, loop_ids(h), 100 * PI / 180);
  ASSERT_EQ(ears.rows(), 2);
  // The notches at 1 and 3 would close the existing edge 0–2, so the first ear is
  // cut at 0 or 2.
  const std::int64_t tip = ears(0, 1);
  EXPECT_TRUE(tip == 0 || tip == 2) << tip;
}

TEST(CurvedFill, AFlatHexagonStaysFlatAtAnyCurvature) {
  const Sheet s = sheet(hexagon(4), {1, 1.25, 1.6, 2, 2.5});
  const Hole h = inner_hole(s.mesh, s.rim);
  for (double c : {0.0, 0.5, 1.0}) {
    const HoleFill fill = curved_fill_hole(s.mesh, h, c);
    ASSERT_TRUE(fill.ok()) << fill.error;
    EXPECT_EQ(fill.note, "");
    const Eigen::Index k = fill.new_points.rows();
    EXPECT_GT(k, 10);
    EXPECT_EQ(fill.faces->rows(), 24 - 2 + 2 * k);
    EXPECT_LT(fill.new_points.col(2).cwiseAbs().maxCoeff(), 1e-9) << c;
    EXPECT_LT(fill.bulge, 1e-9);
    EXPECT_EQ(fill.moved_ids.size(), 0);
    std::vector<HoleFill> fills{fill};
    const FillResult result = _assemble(s.mesh, fills);
    ASSERT_EQ(result.filled().size(), 1u);
    const EdgeStats stats = edge_stats(faces_of(result.mesh), result.mesh->GetNumberOfPoints());
    EXPECT_TRUE(stats.consistent);
    EXPECT_EQ(stats.non_manifold, 0);
    EXPECT_EQ(find_holes(result.mesh).size(), 1u);  // only the outer border is left
  }
}

TEST(CurvedFill, ACapContinuesTheSphere) {
  const Mesh mesh = capless_sphere(24, 0.75);
  const std::vector<Hole> holes = find_holes(mesh);
  ASSERT_EQ(holes.size(), 1u);
  double bulge_at[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const FillResult result = curved_fill(mesh, holes, i);
    ASSERT_EQ(result.filled().size(), 1u) << result.fills[0].error;
    const HoleFill& fill = result.fills[0];
    EXPECT_TRUE(closed_and_consistent(result.mesh));
    EXPECT_GT(fill.new_points.rows(), 10);
    bulge_at[i] = fill.bulge;
    if (i == 1)  // the thin plate follows the sphere's curve over the cap
      for (Eigen::Index p = 0; p < fill.new_points.rows(); ++p) {
        EXPECT_NEAR(fill.new_points.row(p).norm(), 1.0, 0.1);
      }
  }
  EXPECT_LT(bulge_at[0], 0.02);  // the membrane lies almost in the rim's plane
  EXPECT_GT(bulge_at[1], 0.1);
  // A curvature above 1 is taken as 1.
  const HoleFill above = curved_fill_hole(mesh, holes[0], 1.5);
  const HoleFill one = curved_fill_hole(mesh, holes[0], 1.0);
  ASSERT_TRUE(above.ok() && one.ok());
  EXPECT_TRUE(above.new_points.isApprox(one.new_points));
}

TEST(CurvedFill, RefusalsComeInTheirOrder) {
  const Sheet s = sheet(hexagon(1), {1, 2});
  Hole branched = inner_hole(s.mesh, s.rim);
  branched.simple = false;
  Hole two = inner_hole(s.mesh, s.rim);
  two.vertices = two.vertices.head(2).eval();
  two.area = 1;
  Hole slit = inner_hole(s.mesh, s.rim);
  slit.area = 0;
  // A lone triangle: its own rim is a hole, but no surface is around it.
  const Mesh lone = mesh_from_buffers((PointArray(3, 3) << 0, 0, 0, 1, 0, 0, 0, 1, 0).finished(),
                                      (TriangleArray(1, 3) << 0, 1, 2).finished());
  struct Case {
    vtkPolyData* mesh;
    Hole hole;
    std::string error;
  };
  for (const Case& c : {Case{s.mesh, branched, "its boundary branches (holes touch at a vertex)"},
                        Case{s.mesh, two, "it has fewer than three boundary points"},
                        Case{s.mesh, slit, "it has no area: its two sides lie on each other (a seam or a slit)"},
                        Case{lone, find_holes(lone).at(0),
                             "there is too little surrounding surface to infer a shape from"}}) {
    const HoleFill fill = curved_fill_hole(c.mesh, c.hole);
    EXPECT_FALSE(fill.ok());
    EXPECT_EQ(fill.error, c.error);
    EXPECT_EQ(fill.note, "");
  }
}

TEST(CurvedFill, HolesWithoutLatticePointsOrClosedByEars) {
  struct Case {
    std::vector<Vec2> rim;
    Eigen::Index triangles;
  };
  // A unit hexagon leaves no lattice point clear of its rim; a square hole is closed
  // by one ear and the last triangle.
  for (const Case& c : {Case{hexagon(1), 4}, Case{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 2}}) {
    const Sheet s = sheet(c.rim, {1, 2, 3});
    const HoleFill fill = curved_fill_hole(s.mesh, inner_hole(s.mesh, s.rim));
    ASSERT_TRUE(fill.ok()) << fill.error;
    EXPECT_EQ(fill.faces->rows(), c.triangles);
    EXPECT_EQ(fill.new_points.rows(), 0);
    EXPECT_EQ(fill.bulge, 0.0);
  }
}

TEST(CurvedFill, BlendRingsFreeTheRimAndItsNeighboursButNotOtherBorders) {
  // Rings of 24 points at 1, 1.25, 1.6, 2: the outer border is three steps out.
  const Sheet s = sheet(hexagon(4), {1, 1.25, 1.6, 2}, [](double x, double y) { return 0.1 * x * y; });
  const Hole h = inner_hole(s.mesh, s.rim);
  struct Case {
    int rings;
    std::int64_t moved;
    std::int64_t highest;  // largest moved id: ring r holds ids 24·r … 24·r + 23
  };
  for (const Case& c : {Case{0, 0, -1}, Case{1, 24, 23}, Case{2, 48, 47}, Case{3, 72, 71}, Case{6, 72, 71}}) {
    const HoleFill fill = curved_fill_hole(s.mesh, h, 1.0, c.rings);
    ASSERT_TRUE(fill.ok()) << fill.error;
    EXPECT_EQ(fill.moved_ids.size(), c.moved) << c.rings;
    EXPECT_EQ(fill.moved_points.rows(), c.moved);
    if (c.moved > 0) EXPECT_EQ(fill.moved_ids.maxCoeff(), c.highest);
  }
}

TEST(CurvedFill, ARimOverlappingItselfInItsPlaneIsLaidOnTheCircle) {
  // A saddle rim seen along X crosses itself; the hole is given that view.
  const Sheet s = sheet(circle(32), {1, 1.2, 1.45, 1.75}, [](double x, double y) { return 0.3 * (x * x - y * y); });
  Hole h = inner_hole(s.mesh, s.rim);
  const MeshBuffers b = to_buffers(s.mesh);
  h.normal = Eigen::Vector3d::UnitX();
  ASSERT_TRUE(loops_self_intersect(b.points, {loop_ids(h)}, h.normal));
  const HoleFill fill = curved_fill_hole(s.mesh, h);
  ASSERT_TRUE(fill.ok()) << fill.error;
  EXPECT_GT(fill.new_points.rows(), 10);
  // The patch spans the saddle: every new point lies inside the rim's cylinder.
  for (Eigen::Index p = 0; p < fill.new_points.rows(); ++p)
    EXPECT_LT(fill.new_points.row(p).head<2>().norm(), 1.0);
  std::vector<HoleFill> fills{fill};
  const FillResult result = _assemble(s.mesh, fills);
  EXPECT_EQ(result.filled().size(), 1u);
  EXPECT_EQ(find_holes(result.mesh).size(), 1u);
}

TEST(CurvedFill, AnUnsolvableSystemIsNeitherRetriedNorClosedTightly) {
  // Blend rings that free a whole small sphere leave nothing to hold the surface.
  const Mesh mesh = capless_sphere(6, 0.8);
  const std::vector<Hole> holes = find_holes(mesh);
  ASSERT_EQ(holes.size(), 1u);
  const HoleFill fill = curved_fill_hole(mesh, holes[0], 1.0, 10);
  EXPECT_EQ(fill.error, "the surface equations could not be solved for this hole");
  EXPECT_EQ(fill.note, "");
  EXPECT_FALSE(fill.faces.has_value());
}

TEST(CurvedFill, TheStanfordBunnyClosesWatertight) {
  const auto path = tovrik::testing::data_file("stanford-bunny.obj");
  if (!path) GTEST_SKIP() << "no test data";
  const Mesh bunny = load_surface(*path);
  const std::vector<Hole> holes = find_holes(bunny);
  ASSERT_FALSE(holes.empty());
  const FillResult result = curved_fill(bunny, holes);
  for (const HoleFill& fill : result.fills) EXPECT_TRUE(fill.ok()) << fill.error;
  EXPECT_TRUE(find_holes(result.mesh).empty());
  const EdgeStats stats = edge_stats(faces_of(result.mesh), result.mesh->GetNumberOfPoints());
  EXPECT_EQ(stats.boundary.rows(), 0);
  EXPECT_EQ(stats.non_manifold, 0);
  EXPECT_TRUE(stats.consistent);
}

namespace {
// A sphere roughened radially by up to ±`noise` (fixed seed), without the triangles
// whose centroid lies within `angle` of a tilted axis: a jagged, staircase rim.
Mesh rough_capless_sphere(int segments, double noise, double angle) {
  MeshBuffers b = to_buffers(tovrik::testing::sphere(segments));
  std::uint64_t state = 12345;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  for (Eigen::Index i = 0; i < b.points.rows(); ++i) b.points.row(i) *= 1.0 + noise * (2 * next() - 1);
  const Eigen::RowVector3d axis = Eigen::RowVector3d(1.0, 0.3, 0.2).normalized();
  std::vector<Eigen::Index> kept;
  for (Eigen::Index t = 0; t < b.triangles.rows(); ++t) {
    const Eigen::RowVector3d c =
        (b.points.row(b.triangles(t, 0)) + b.points.row(b.triangles(t, 1)) + b.points.row(b.triangles(t, 2))) / 3;
    if (c.normalized().dot(axis) <= std::cos(angle)) kept.push_back(t);
  }
  TriangleArray t(static_cast<Eigen::Index>(kept.size()), 3);
  for (std::size_t i = 0; i < kept.size(); ++i) t.row(static_cast<Eigen::Index>(i)) = b.triangles.row(kept[i]);
  return mesh_from_buffers(b.points, t);
}
}  // namespace

TEST(CurvedFill, ARaggedRimThatKeepsFoldingIsClosedTightly) {
  const Mesh mesh = rough_capless_sphere(32, 0.045, 0.7);
  const std::vector<Hole> holes = find_holes(mesh);
  ASSERT_EQ(holes.size(), 1u);
  ASSERT_TRUE(holes[0].simple);
  // Every ear angle folds the smooth patch ...
  const FillFaces faces = plain_faces(mesh);
  for (double angle : {EAR_ANGLE, EAR_FALLBACKS[0], EAR_FALLBACKS[1]}) {
    const HoleFill attempt = _curved_fill_attempt(mesh, faces, holes[0], 1.0, 0, angle);
    EXPECT_NE(attempt.error.find("fold"), std::string::npos) << angle << ": " << attempt.error;
  }
  // ... so the rim is closed by the tight patch over its own vertices.
  const FillResult result = curved_fill(mesh, holes);
  ASSERT_EQ(result.filled().size(), 1u) << result.fills[0].error;
  const HoleFill& fill = result.fills[0];
  EXPECT_EQ(fill.note, "its rim is too ragged for a smooth patch, so it was closed tightly across the rim instead");
  EXPECT_EQ(fill.new_points.rows(), 0);
  EXPECT_EQ(fill.faces->rows(), holes[0].vertices.size() - 2);
  EXPECT_TRUE(closed_and_consistent(result.mesh));
}

TEST(CurvedFill, TheSampleScanClosesWithALowerCurvatureWhereTheFullOneFolds) {
  const Case sample = many_holes();
  const std::vector<Hole> holes = find_holes(sample.mesh);
  ASSERT_EQ(holes.size(), 6u);
  const FillResult result = curved_fill(sample.mesh, holes);
  ASSERT_EQ(result.filled().size(), 6u);
  EXPECT_TRUE(closed_and_consistent(result.mesh));
  // The largest hole folds at full curvature and is filled at half of it.
  EXPECT_EQ(result.fills[0].note, "filled with curvature 50%; 100% would fold the patch");
  for (std::size_t i = 1; i < result.fills.size(); ++i) EXPECT_EQ(result.fills[i].note, "") << i;
  // Curvature 0 is tried alone and never notes a lower curvature.
  const HoleFill membrane = curved_fill_hole(sample.mesh, holes[0], 0.0);
  ASSERT_TRUE(membrane.ok()) << membrane.error;
  EXPECT_EQ(membrane.note, "");
  EXPECT_LT(membrane.bulge, result.fills[0].bulge);
}

TEST(CurvedFill, TheFaceIndexGivesTheSameFillsAsThePlainTable) {
  const Case sample = many_holes();
  const std::vector<Hole> holes = find_holes(sample.mesh);
  const FillFaces plain = plain_faces(sample.mesh);
  FillFaces indexed;
  indexed.index = std::make_shared<FaceIndex>(plain.surface);
  for (int rings : {0, 2})
    for (const Hole& hole : holes) {
      const HoleFill a = curved_fill_hole(sample.mesh, hole, 1.0, rings, &plain);
      const HoleFill b = curved_fill_hole(sample.mesh, hole, 1.0, rings, &indexed);
      ASSERT_EQ(a.ok(), b.ok()) << hole.index;
      EXPECT_EQ(a.error, b.error);
      EXPECT_EQ(a.note, b.note);
      if (!a.ok()) continue;
      EXPECT_EQ(*a.faces, *b.faces) << hole.index << " rings " << rings;
      EXPECT_EQ(a.new_points, b.new_points);
      EXPECT_EQ(a.moved_ids, b.moved_ids);
      EXPECT_EQ(a.moved_points, b.moved_points);
    }
}
