#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "tovrik/core/jobs.h"
#include "tovrik/printcheck.h"

namespace tovrik {
namespace {

using Vec3 = Eigen::Vector3d;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Two meshes in one table, the second's ids shifted past the first's points, the
// second moved by `shift`.
MeshBuffers joined(const MeshBuffers& a, const MeshBuffers& b, const Vec3& shift) {
  MeshBuffers out;
  out.points.resize(a.points.rows() + b.points.rows(), 3);
  out.points.topRows(a.points.rows()) = a.points;
  out.points.bottomRows(b.points.rows()) = b.points.rowwise() + shift.transpose();
  out.triangles.resize(a.triangles.rows() + b.triangles.rows(), 3);
  out.triangles.topRows(a.triangles.rows()) = a.triangles;
  out.triangles.bottomRows(b.triangles.rows()) = b.triangles.array() + a.points.rows();
  return out;
}

MeshBuffers buffers(std::vector<Vec3> points, std::vector<std::array<std::int64_t, 3>> tris) {
  MeshBuffers b;
  b.points.resize(static_cast<Eigen::Index>(points.size()), 3);
  for (std::size_t i = 0; i < points.size(); ++i) b.points.row(static_cast<Eigen::Index>(i)) = points[i];
  b.triangles.resize(static_cast<Eigen::Index>(tris.size()), 3);
  for (std::size_t i = 0; i < tris.size(); ++i)
    b.triangles.row(static_cast<Eigen::Index>(i)) << tris[i][0], tris[i][1], tris[i][2];
  return b;
}

std::vector<std::int64_t> ids_of(const IdArray& a) { return {a.data(), a.data() + a.size()}; }

// The definition itself, pair by pair with no search structure: the crossing set of
// a small mesh to hold the search against.
std::vector<std::int64_t> every_pair(const MeshBuffers& b) {
  const Eigen::Index m = b.triangles.rows();
  std::vector<std::array<Vec3, 3>> c(static_cast<std::size_t>(m));
  std::vector<double> reach(static_cast<std::size_t>(m));
  for (Eigen::Index f = 0; f < m; ++f) {
    for (int k = 0; k < 3; ++k) c[f][k] = b.points.row(b.triangles(f, k)).transpose();
    const Vec3 centroid = (c[f][0] + c[f][1] + c[f][2]) / 3.0;
    reach[f] = std::max({(c[f][0] - centroid).norm(), (c[f][1] - centroid).norm(), (c[f][2] - centroid).norm()});
  }
  std::vector<bool> hit(static_cast<std::size_t>(m), false);
  for (Eigen::Index i = 0; i < m; ++i)
    for (Eigen::Index j = i + 1; j < m; ++j) {
      bool shared = false;
      for (int x = 0; x < 3; ++x)
        for (int y = 0; y < 3; ++y) shared = shared || b.triangles(i, x) == b.triangles(j, y);
      if (shared) continue;
      bool crosses = _coplanar_overlaps(c[i].data(), c[j].data(), std::max(reach[i], reach[j]));
      for (int e = 0; e < 3 && !crosses; ++e) {
        const int f = (e + 1) % 3;
        crosses = _segment_crosses(c[i][e], c[i][f], c[j][0], c[j][1], c[j][2], PAIRWISE_DETERMINANT_FLOOR) ||
                  _segment_crosses(c[j][e], c[j][f], c[i][0], c[i][1], c[i][2], PAIRWISE_DETERMINANT_FLOOR);
      }
      if (crosses) hit[i] = hit[j] = true;
    }
  std::vector<std::int64_t> out;
  for (Eigen::Index i = 0; i < m; ++i)
    if (hit[i]) out.push_back(i);
  return out;
}

TEST(PairwiseHits, SegmentsAgainstOneTriangle) {
  // The triangle (0,0,0) (1,0,0) (0,1,0) in the plane z = 0.
  struct Case {
    const char* name;
    Vec3 p0, p1;
    bool hits;
  };
  const Case cases[] = {
      {"through the interior", {0.25, 0.25, -1}, {0.25, 0.25, 1}, true},
      {"obliquely through the interior", {0, 0, -1}, {0.5, 0.5, 1}, true},
      {"ends on the triangle", {0.25, 0.25, -1}, {0.25, 0.25, 0}, false},
      {"starts on the triangle", {0.25, 0.25, 0}, {0.25, 0.25, 1}, false},
      {"through an edge", {0.5, 0, -1}, {0.5, 0, 1}, false},
      {"through the slanted edge", {0.5, 0.5, -1}, {0.5, 0.5, 1}, false},
      {"through a corner", {0, 0, -1}, {0, 0, 1}, false},
      {"beside the triangle", {1, 1, -1}, {1, 1, 1}, false},
      {"short of the plane", {0.25, 0.25, -1}, {0.25, 0.25, -0.5}, false},
      {"in the plane across the triangle", {-1, 0.25, 0}, {2, 0.25, 0}, false},
      {"nearly parallel, above the floor", {-0.75, 0.25, -1e-11}, {1.25, 0.25, 1e-11}, true},
      {"nearly parallel, below the floor", {-0.75, 0.25, -1e-13}, {1.25, 0.25, 1e-13}, false},
      {"of no length", {0.25, 0.25, 0}, {0.25, 0.25, 0}, false},
      {"not a number", {NaN, 0.25, -1}, {0.25, 0.25, 1}, false},
  };
  const auto n = static_cast<Eigen::Index>(std::size(cases));
  PointArray p0(n, 3), p1(n, 3);
  CornerArray triangles(n, 9);
  for (Eigen::Index k = 0; k < n; ++k) {
    p0.row(k) = cases[k].p0;
    p1.row(k) = cases[k].p1;
    triangles.row(k) << 0, 0, 0, 1, 0, 0, 0, 1, 0;
  }
  const Mask hits = _pairwise_hits(p0, p1, triangles);
  for (Eigen::Index k = 0; k < n; ++k) EXPECT_EQ(hits(k), cases[k].hits) << cases[k].name;

  // A triangle without area is crossed by nothing.
  CornerArray flat(1, 9);
  flat.row(0) << 0, 0, 0, 1, 0, 0, 2, 0, 0;
  EXPECT_FALSE(_pairwise_hits(p0.topRows(1), p1.topRows(1), flat)(0));
  EXPECT_THROW(_pairwise_hits(p0, p1.topRows(2), triangles), std::invalid_argument);
}

TEST(CoplanarOverlaps, PairsInOnePlane) {
  const Vec3 big[3] = {{0, 0, 0}, {4, 0, 0}, {0, 4, 0}};
  struct Case {
    const char* name;
    Vec3 b[3];
    bool overlaps;
  };
  const Case cases[] = {
      {"small triangle inside", {{1, 1, 0}, {2, 1, 0}, {1, 2, 0}}, true},
      {"the same triangle", {{0, 0, 0}, {4, 0, 0}, {0, 4, 0}}, true},
      {"edges crossing", {{1, 1, 0}, {5, 1, 0}, {1, -2, 0}}, true},
      {"sharing an edge, on the far side", {{4, 0, 0}, {0, 4, 0}, {4, 4, 0}}, false},
      {"touching at a corner", {{4, 0, 0}, {6, 0, 0}, {5, 1, 0}}, false},
      {"apart in the plane", {{5, 5, 0}, {6, 5, 0}, {5, 6, 0}}, false},
      {"inside but lifted off the plane", {{1, 1, 1e-3}, {2, 1, 1e-3}, {1, 2, 1e-3}}, false},
      {"inside and tilted out of the plane", {{1, 1, 0}, {2, 1, 0}, {1, 2, 1}}, false},
      {"without area", {{1, 1, 0}, {2, 1, 0}, {3, 1, 0}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_coplanar_overlaps(big, c.b, 3.0), c.overlaps) << c.name;
    // Which triangle comes first only matters for the plane test.
    if (c.b[2].z() == 0 && c.b[0].z() == 0) EXPECT_EQ(_coplanar_overlaps(c.b, big, 3.0), c.overlaps) << c.name;
  }
  // A plane seen across another axis: the same pair turned to lie in x = 2.
  const Vec3 turned_big[3] = {{2, 0, 0}, {2, 4, 0}, {2, 0, 4}};
  const Vec3 turned_small[3] = {{2, 1, 1}, {2, 2, 1}, {2, 1, 2}};
  EXPECT_TRUE(_coplanar_overlaps(turned_big, turned_small, 3.0));
}

TEST(SelfIntersections, SmallMeshes) {
  const Vec3 x(1, 0, 0), y(0, 1, 0), z(0, 0, 1);
  struct Case {
    const char* name;
    MeshBuffers mesh;
    std::vector<std::int64_t> expected;
  };
  // Two triangles that pass through each other: a horizontal one and an upright one
  // whose lower edge runs through it.
  const std::vector<Vec3> pierce = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0.5, 0.5, -1}, {0.6, 0.5, 1}, {0.5, 0.6, 1}};
  // Ids 6 and 7 repeat positions 0 and 3.
  std::vector<Vec3> repeated = pierce;
  repeated.push_back(pierce[0]);
  std::vector<Case> cases;
  cases.push_back({"no triangles", buffers({}, {}), {}});
  cases.push_back({"one triangle", buffers({{0, 0, 0}, x, y}, {{0, 1, 2}}), {}});
  cases.push_back({"a triangle piercing another", buffers(pierce, {{0, 1, 2}, {3, 4, 5}}), {0, 1}});
  cases.push_back({"neighbours folded through each other at a shared vertex",
                   buffers({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {1, 1, -1}, {0.1, 0.1, 1}},
                           {{0, 1, 2}, {0, 3, 4}}),
                   {}});
  cases.push_back({"the same fold with the shared corner split into two ids",
                   buffers({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {1, 1, -1}, {0.1, 0.1, 1}, {0, 0, 0}},
                           {{0, 1, 2}, {5, 3, 4}}),
                   {0, 1}});
  cases.push_back({"coplanar overlap", buffers({{0, 0, 0}, {4, 0, 0}, {0, 4, 0}, {1, 1, 0}, {2, 1, 0}, {1, 2, 0}},
                                               {{0, 1, 2}, {3, 4, 5}}),
                   {0, 1}});
  cases.push_back({"a split seam: coplanar neighbours sharing only positions",
                   buffers({{0, 0, 0}, x, y, x, y, x + y}, {{0, 1, 2}, {3, 5, 4}}), {}});
  cases.push_back({"an unmerged duplicate triangle", buffers({{0, 0, 0}, x, y, {0, 0, 0}, x, y}, {{0, 1, 2}, {3, 4, 5}}),
                   {0, 1}});
  cases.push_back({"a closed cube", to_buffers(testing::closed_cube()), {}});
  cases.push_back({"a closed sphere", to_buffers(testing::sphere(24)), {}});
  cases.push_back({"a sliver whose corners are all on one line, run through a triangle",
                   buffers({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0.5, 0.5, -1}, {0.5, 0.5, 0.5}, {0.5, 0.5, 1}},
                           {{0, 1, 2}, {3, 4, 5}}),
                   {0, 1}});
  cases.push_back({"a corner that is not a number", buffers({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {NaN, 0.5, -1}, {0.6, 0.5, 1}, {0.5, 0.6, 1}},
                                                            {{0, 1, 2}, {3, 4, 5}}),
                   {}});
  for (const Case& c : cases) {
    EXPECT_EQ(ids_of(self_intersections(c.mesh.points, c.mesh.triangles)), c.expected) << c.name;
    if (c.mesh.triangles.rows() > 0) EXPECT_EQ(every_pair(c.mesh), c.expected) << c.name;
  }
}

TEST(SelfIntersections, TwoOverlappingSpheresMarkTheirIntersectionCurve) {
  const MeshBuffers one = to_buffers(testing::sphere(20));
  const MeshBuffers both = joined(one, one, Vec3(1.0, 0.3, 0.2));
  const std::vector<std::int64_t> found = ids_of(self_intersections(both.points, both.triangles));
  EXPECT_EQ(found, every_pair(both));
  const std::int64_t m = one.triangles.rows();
  const auto first = std::count_if(found.begin(), found.end(), [m](std::int64_t f) { return f < m; });
  EXPECT_GT(first, 20);
  EXPECT_GT(static_cast<std::int64_t>(found.size()) - first, 20);
  // Every triangle found lies on the curve: one of its corners is within one edge
  // length of the other sphere's surface.
  const Vec3 centres[2] = {Vec3(1.0, 0.3, 0.2), Vec3(0, 0, 0)};
  for (std::int64_t f : found) {
    double nearest = 1e9;
    for (int k = 0; k < 3; ++k) {
      const Vec3 p = both.points.row(both.triangles(f, k)).transpose();
      nearest = std::min(nearest, std::abs((p - centres[f < m ? 0 : 1]).norm() - 1.0));
    }
    EXPECT_LT(nearest, 0.2) << "triangle " << f;
  }
}

TEST(SelfIntersections, RandomSoupMatchesEveryPairTest) {
  // Small triangles of mixed sizes in a unit box, some of them in one plane, some
  // sharing corners: crossings, coplanar overlaps and shared vertices together.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<Vec3> points;
  std::vector<std::array<std::int64_t, 3>> tris;
  for (int t = 0; t < 600; ++t) {
    const double size = t % 50 == 0 ? 0.5 : 0.08;
    const Vec3 base(u(rng), u(rng), u(rng));
    const auto n = static_cast<std::int64_t>(points.size());
    for (int k = 0; k < 3; ++k) {
      Vec3 p = base + size * Vec3(u(rng) - 0.5, u(rng) - 0.5, u(rng) - 0.5);
      if (t % 3 == 0) p.z() = 0.5;
      points.push_back(p);
    }
    if (t % 7 == 0 && n >= 3)
      tris.push_back({n - 1, n, n + 1});  // shares a corner with the previous triangle
    else
      tris.push_back({n, n + 1, n + 2});
  }
  const MeshBuffers soup = buffers(points, tris);
  const std::vector<std::int64_t> found = ids_of(self_intersections(soup.points, soup.triangles));
  EXPECT_GT(found.size(), 50u);
  EXPECT_EQ(found, every_pair(soup));
}

TEST(SelfIntersections, ReportsProgressPerChunkAndStopsWhenCancelled) {
  // 50,000 triangles: chunks start at 0, 20,000 and 40,000.
  const MeshBuffers mesh = to_buffers(testing::sized_mesh(50000));
  Job job(1, "Check", {}, {}, [](JobContext&) { return std::any(); });
  JobContext context(job);
  EXPECT_EQ(self_intersections(mesh.points, mesh.triangles, &context).size(), 0);
  EXPECT_DOUBLE_EQ(job.progress(), 0.5 + 0.35 * 40000.0 / 50000.0);
  EXPECT_EQ(job.message(), "looking for self-intersections");

  Job cancelled(2, "Check", {}, {}, [](JobContext&) { return std::any(); });
  JobContext stopped(cancelled);
  cancelled.cancel();
  EXPECT_THROW(self_intersections(mesh.points, mesh.triangles, &stopped), JobCancelled);
}

TEST(SelfIntersections, RefusesIdsOutsideThePointTable) {
  const MeshBuffers mesh = buffers({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 1, 3}});
  EXPECT_THROW(self_intersections(mesh.points, mesh.triangles), std::out_of_range);
}

}  // namespace
}  // namespace tovrik
