#include <gtest/gtest.h>

#include <set>

#include "support/fixtures.h"
#include "tovrik/triangulate.h"

using namespace tovrik;

namespace {
Ring square(double lo, double hi, bool clockwise) {
  Ring r{{lo, lo}, {hi, lo}, {hi, hi}, {lo, hi}};
  if (clockwise) std::reverse(r.begin(), r.end());
  return r;
}

double area(const Polygons& rings, const std::vector<std::array<std::int64_t, 3>>& tris) {
  std::vector<Point2> all;
  for (const Ring& r : rings) all.insert(all.end(), r.begin(), r.end());
  double sum = 0;
  for (const auto& t : tris) {
    const Point2 a = all[t[0]], b = all[t[1]], c = all[t[2]];
    sum += ((b - a).x() * (c - a).y() - (b - a).y() * (c - a).x()) / 2;
  }
  return sum;
}
}  // namespace

TEST(Triangulate, NestedRingsFillMaterialOnly) {
  // A frame with an island in its hole: 16 − 4 + 1 = 13.
  const Polygons rings{square(0, 4, false), square(1, 3, true), square(1.5, 2.5, false)};
  const auto tris = triangulate(rings);
  EXPECT_NEAR(area(rings, tris), 16 - 4 + 1, 1e-12);
  for (const auto& t : tris)
    for (std::int64_t v : t) EXPECT_LT(v, 12);
}

TEST(Triangulate, CollinearRunsKeepTheirVertices) {
  // A square whose bottom edge has three points in a straight line.
  const Polygons rings{{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 3}, {0, 3}}};
  const auto tris = triangulate(rings);
  EXPECT_EQ(tris.size(), 4u);  // n − 2 triangles, no vertex skipped or added
  EXPECT_NEAR(area(rings, tris), 9, 1e-12);
}

TEST(Triangulate, ExtrusionIsClosed) {
  const Polygons rings{square(0, 4, false), square(1, 3, true)};
  Mesh solid = mesh_from_buffers(extrude(rings, 2.5));
  EXPECT_TRUE(tovrik::testing::closed_and_consistent(solid));
  EXPECT_NEAR(tovrik::testing::signed_volume(solid), 12 * 2.5, 1e-9);
  EXPECT_THROW(extrude(rings, 0), std::invalid_argument);
}

TEST(Triangulate, RingsTouchingAtAPointStayManifold) {
  // Two squares meeting at one corner, and a square hole touching its frame's corner.
  const Polygons corners{square(0, 1, false), square(1, 2, false)};
  const Polygons notch{square(0, 4, false), {{0, 0}, {1, 2}, {2, 1}}};
  for (const Polygons& rings : {corners, notch}) {
    Mesh solid = mesh_from_buffers(extrude(rings, 1.0));
    EXPECT_TRUE(tovrik::testing::closed_and_consistent(solid));
    EXPECT_GT(tovrik::testing::signed_volume(solid), 1.9);
  }
}

TEST(Triangulate, InnerPointsBecomeCornersInsideTheRegion) {
  const Polygons rings{square(0, 4, false)};
  // Inner points are numbered after the ring; one repeating a ring corner is merged
  // into it, one outside the region reaches no triangle of it.
  struct Case {
    std::vector<Point2> inner;
    std::size_t triangles;
    std::int64_t highest;
  };
  for (const Case& c : {Case{{{1, 1}, {3, 1}, {2, 3}}, 8, 6}, Case{{{2, 2}, {4, 4}}, 4, 4},
                        Case{{{2, 2}, {9, 9}}, 4, 4}}) {
    const auto tris = triangulate(rings, c.inner);
    EXPECT_EQ(tris.size(), c.triangles);
    std::int64_t highest = 0;
    for (const auto& t : tris) highest = std::max({highest, t[0], t[1], t[2]});
    EXPECT_EQ(highest, c.highest);
    Ring all = rings[0];
    all.insert(all.end(), c.inner.begin(), c.inner.end());
    EXPECT_NEAR(area({all}, tris), 16, 1e-12);
  }
}

TEST(Triangulate, DelaunayCoversTheHullOrRefuses) {
  const std::vector<Point2> grid{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1.1}, {2, 1}};
  const auto tris = delaunay(grid);
  ASSERT_TRUE(tris.has_value());
  EXPECT_EQ(tris->size(), 4u);
  for (const auto& t : *tris) {
    const Point2 a = grid[t[0]], b = grid[t[1]], c = grid[t[2]];
    EXPECT_GT((b - a).x() * (c - a).y() - (b - a).y() * (c - a).x(), 0);
  }
  EXPECT_FALSE(delaunay({{0, 0}, {1, 0}, {0, 1}, {1, 0}}));  // a repeated point
  EXPECT_FALSE(delaunay({{0, 0}, {1, 1}, {2, 2}}));          // no area
  EXPECT_FALSE(delaunay({}));
}

TEST(Triangulate, DelaunayFacesInSpaceAndInAPlane) {
  // Each face once with its numbers ascending; a repeated position keeps only its
  // first number; points spanning no plane give nothing.
  struct Case {
    std::vector<std::array<double, 3>> points;
    std::set<std::array<std::int64_t, 3>> faces;
  };
  const std::vector<Case> cases = {
      // A tetrahedron: its four faces.
      {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}}},
      // Two tetrahedra on the triangle 0–1–2 (a tall bipyramid): the shared face once.
      {{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0.5, 0.5, 3}, {0.5, 0.5, -3}},
       {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}, {0, 1, 4}, {0, 2, 4}, {1, 2, 4}}},
      // Four points in a plane, not on one circle: the two triangles along the
      // diagonal 0–2 (the circle through 0, 1, 3 holds 2); the repeat of point 1
      // never appears.
      {{{0, 0, 0}, {3, 0, 0}, {3, 1, 0}, {0, 1.5, 0}, {3, 0, 0}}, {{0, 1, 2}, {0, 2, 3}}},
      {{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}, {}},
      {{{0, 0, 0}, {1, 0, 0}}, {}},
  };
  for (const Case& c : cases) {
    PointArray points(static_cast<Eigen::Index>(c.points.size()), 3);
    for (std::size_t i = 0; i < c.points.size(); ++i)
      points.row(static_cast<Eigen::Index>(i)) << c.points[i][0], c.points[i][1], c.points[i][2];
    const auto faces = delaunay_faces(points);
    const std::set<std::array<std::int64_t, 3>> distinct(faces.begin(), faces.end());
    EXPECT_EQ(distinct.size(), faces.size());
    EXPECT_EQ(distinct, c.faces);
  }
}
