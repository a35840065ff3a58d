/*
 * Tests the print check from its geometric predicates up to the finished report. Helpers build
 * small meshes as tables of points and ids, which become a Mesh where a function wants one, and
 * the results are compared with triangle ids, titles and texts worked out by hand. The
 * self-intersection search is held against every_pair, which asks the kernel about pairs one by
 * one, and the kernel in turn against the tests with tolerances. Expected ids follow the order in
 * which the helpers write their rows, so reordering a helper's triangles changes the expected
 * lists. Random input comes from engines with fixed seeds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <vtkCellArray.h>
#include <vtkNew.h>

#include "support/fixtures.h"
#include "tovrik/core/jobs.h"
#include "tovrik/kernel_cgal.h"
#include "tovrik/numbers.h"
#include "tovrik/printcheck.h"
#include "tovrik/printcheck_internal.h"

namespace tovrik {
namespace {

using Vec3 = Eigen::Vector3d;
// The thin samples of the 60 × 60 grid plate drawn with seed 0.
constexpr Eigen::Index PINNED_THIN_COUNT = 4770;
// Results are in ascending order without repeats, so the gaps at 0, 2 and 5 are triangles that
// were not reported. This list and the count above depend on the row order of grid_plate and on
// the sequence of draws; changing either one calls for new values.
const std::vector<std::int64_t> PINNED_FIRST_THIN = {1, 3, 4, 6};
// Every ordered comparison with this value is false. The cases that hold it expect no hit and no
// exception.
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
  // Behind 8 points, the triangle (0, 1, 2) of the second mesh becomes (8, 9, 10). Its rows also
  // come after all rows of the first, so a triangle id below a.triangles.rows() belongs to the
  // first mesh; the test with two spheres relies on that.
  out.triangles.bottomRows(b.triangles.rows()) = b.triangles.array() + a.points.rows();
  return out;
}

// The ids are not compared with the number of points, which lets a test hand over a table that
// points past its end. Empty lists give tables with no rows but still three columns.
MeshBuffers buffers(std::vector<Vec3> points, std::vector<std::array<std::int64_t, 3>> tris) {
  MeshBuffers b;
  b.points.resize(static_cast<Eigen::Index>(points.size()), 3);
  // Eigen accepts a column vector assigned to a row and transposes it.
  for (std::size_t i = 0; i < points.size(); ++i) b.points.row(static_cast<Eigen::Index>(i)) = points[i];
  b.triangles.resize(static_cast<Eigen::Index>(tris.size()), 3);
  for (std::size_t i = 0; i < tris.size(); ++i)
    b.triangles.row(static_cast<Eigen::Index>(i)) << tris[i][0], tris[i][1], tris[i][2];
  return b;
}

// Copies the ids into a standard vector so that they can be compared with a braced list and
// printed when a check fails. An empty array gives an empty vector.
std::vector<std::int64_t> ids_of(const IdArray& a) { return {a.data(), a.data() + a.size()}; }

// Sorts copies of both id triples, so neither the starting corner nor the winding matters: (4, 5,
// 6) and (6, 5, 4) are the same. Only ids are compared; two triangles at the same place under
// different ids are not the same here.
bool same_ids(const MeshBuffers& b, Eigen::Index i, Eigen::Index j) {
  std::array<std::int64_t, 3> x{b.triangles(i, 0), b.triangles(i, 1), b.triangles(i, 2)};
  std::array<std::int64_t, 3> y{b.triangles(j, 0), b.triangles(j, 1), b.triangles(j, 2)};
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

// Returns the positions as values in one contiguous array, because the predicates take a pointer
// to three vectors. The rows are transposed into column vectors on the way.
std::array<Vec3, 3> corners(const MeshBuffers& b, Eigen::Index f) {
  return {b.points.row(b.triangles(f, 0)).transpose(), b.points.row(b.triangles(f, 1)).transpose(),
          b.points.row(b.triangles(f, 2)).transpose()};
}

// The definition itself, pair by pair with no search structure: the crossing set of
// a small mesh to hold the search against.
std::vector<std::int64_t> every_pair(const MeshBuffers& b) {
  // A mesh of m triangles costs m(m - 1) / 2 questions, 41,328 for the 288 triangles of a flat
  // grid, so this suits small meshes only. Both triangles of a crossing pair are marked, and
  // collecting the marks in a final pass gives ascending ids without repeats, the form in which
  // the search returns its own.
  const Eigen::Index m = b.triangles.rows();
  std::vector<bool> hit(static_cast<std::size_t>(m), false);
  for (Eigen::Index i = 0; i < m; ++i)
    for (Eigen::Index j = i + 1; j < m; ++j) {
      // Two triangles on the same three ids coincide completely and would count as an overlap, so
      // they are passed over. Copies with ids of their own are still judged, as the unmerged
      // duplicate among the small meshes shows.
      if (same_ids(b, i, j)) continue;
      const auto ci = corners(b, i), cj = corners(b, j);
      if (kernel::triangles_cross(ci.data(), cj.data())) hit[i] = hit[j] = true;
    }
  std::vector<std::int64_t> out;
  for (Eigen::Index i = 0; i < m; ++i)
    if (hit[i]) out.push_back(i);
  return out;
}

// The tests with tolerances, for a pair that shares no vertex id: an edge of one
// through the other, or an overlap in one plane.
bool crosses_within_tolerances(const std::array<Vec3, 3>& a, const std::array<Vec3, 3>& b) {
  // The largest distance from the centroid to a corner measures how big a triangle is. The larger
  // value of the two goes to the coplanar test as its length scale, so that the order of the pair
  // does not change the scale.
  const auto reach = [](const std::array<Vec3, 3>& c) {
    const Vec3 centroid = (c[0] + c[1] + c[2]) / 3.0;
    return std::max({(c[0] - centroid).norm(), (c[1] - centroid).norm(), (c[2] - centroid).norm()});
  };
  if (_coplanar_overlaps(a.data(), b.data(), std::max(reach(a), reach(b)))) return true;
  // Runs through the edges 0–1, 1–2 and 2–0 of both triangles. Both directions are needed: when a
  // narrow triangle pierces a wide one, the narrow one's edges pass through the wide one while the
  // wide one's edges may all miss.
  for (int e = 0; e < 3; ++e) {
    const int f = (e + 1) % 3;
    if (_segment_crosses(a[e], a[f], b[0], b[1], b[2], PAIRWISE_DETERMINANT_FLOOR) ||
        _segment_crosses(b[e], b[f], a[0], a[1], a[2], PAIRWISE_DETERMINANT_FLOOR))
      return true;
  }
  return false;
}

// Each row is a question of its own: does the segment from p0 to p1 pass through the triangle in
// the same row? Only a crossing strictly between the ends of the segment and strictly inside the
// triangle counts; touching an end, an edge or a corner does not.
TEST(PairwiseHits, SegmentsAgainstOneTriangle) {
  // The triangle (0,0,0) (1,0,0) (0,1,0) in the plane z = 0.
  struct Case {
    const char* name;
    Vec3 p0, p1;
    bool hits;
  };
  // Both nearly parallel segments meet the plane at their midpoint (0.25, 0.25, 0), well inside
  // the triangle. They differ only in how far they rise, 2e-11 against 2e-13. With edges of length
  // 1 at a right angle, the determinant of the direction and the two edges has just that size, so
  // the two cases lie on either side of the floor.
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
  // All cases go through one call, so this also checks that rows do not influence each other, for
  // example that the row holding a NaN leaves the others intact.
  const Mask hits = _pairwise_hits(p0, p1, triangles);
  for (Eigen::Index k = 0; k < n; ++k) EXPECT_EQ(hits(k), cases[k].hits) << cases[k].name;

  // A triangle without area is crossed by nothing.
  CornerArray flat(1, 9);
  flat.row(0) << 0, 0, 0, 1, 0, 0, 2, 0, 0;
  EXPECT_FALSE(_pairwise_hits(p0.topRows(1), p1.topRows(1), flat)(0));
  // Fourteen start points against two end points: tables of unequal length are refused instead of
  // being read past the shorter one.
  EXPECT_THROW(_pairwise_hits(p0, p1.topRows(2), triangles), std::invalid_argument);
}

TEST(CoplanarOverlaps, PairsInOnePlane) {
  const Vec3 big[3] = {{0, 0, 0}, {4, 0, 0}, {0, 4, 0}};
  struct Case {
    const char* name;
    Vec3 b[3];
    bool overlaps;
  };
  // Overlap means shared area, so a common edge or a single common corner is not enough. In the
  // case of crossing edges, the edge along y = 1 leaves the big triangle through its slanted side
  // at (3, 1), and part of the area lies on each side.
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
    // The scale 3.0 is about the reach of the big triangle: its centroid is (4/3, 4/3), and the
    // farthest corners are √(2.667² + 1.333²) ≈ 2.98 away. At this scale a lift of 1e-3 must
    // already count as being out of the plane.
    EXPECT_EQ(_coplanar_overlaps(big, c.b, 3.0), c.overlaps) << c.name;
    // Which triangle comes first only matters for the plane test.
    if (c.b[2].z() == 0 && c.b[0].z() == 0) EXPECT_EQ(_coplanar_overlaps(c.b, big, 3.0), c.overlaps) << c.name;
  }
  // A plane seen across another axis: the same pair turned to lie in x = 2.
  const Vec3 turned_big[3] = {{2, 0, 0}, {2, 4, 0}, {2, 0, 4}};
  // These are the first case's triangles with (x, y, 0) moved to (2, x, y). Dropping z here would
  // flatten both onto the line x = 2 and leave no area to compare, so the axis to drop has to
  // follow from the plane.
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
  // Neighbours are judged like any other pair: the kernel refuses a fold as much as a
  // crossing of strangers.
  cases.push_back({"neighbours folded through each other at a shared vertex",
                   buffers({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {1, 1, -1}, {0.1, 0.1, 1}},
                           {{0, 1, 2}, {0, 3, 4}}),
                   {0, 1}});
  // The fourth point (0.5, 0.5, 0) lies on the slanted side of the first triangle, so the second
  // triangle covers part of the first although they properly share the edge 0–1. Sharing an edge
  // is therefore no reason to skip a pair.
  cases.push_back({"neighbours across an edge, folded flat onto each other",
                   buffers({{0, 0, 0}, x, y, {0.5, 0.5, 0}}, {{0, 1, 2}, {1, 0, 3}}), {0, 1}});
  // The counterpart to the flat fold: the two triangles have the edge 0–1 in common and nothing
  // else, which is how neighbours in a sound mesh meet.
  cases.push_back({"neighbours across an edge at a right angle",
                   buffers({{0, 0, 0}, x, y, z}, {{0, 1, 2}, {1, 0, 3}}), {}});
  // Seen from the shared vertex, the first triangle spans the directions from 0° to about 79° and
  // the second those from about 174° to 264°. The sectors are apart, so the two meet at that one
  // point only.
  cases.push_back({"neighbours in one plane around a shared vertex, apart",
                   buffers({{0, 0, 0}, x, {0.2, 1, 0}, {-1, 0.1, 0}, {-0.1, -1, 0}}, {{0, 1, 2}, {0, 3, 4}}), {}});
  // The contact is the single point (0.5, 0.5, 0), since the other two corners are at z = 1.
  // Touching without passing through is not an intersection.
  cases.push_back({"a corner resting on the inside of another triangle",
                   buffers({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0.5, 0.5, 0}, {1, 0.5, 1}, {0.5, 1, 1}},
                           {{0, 1, 2}, {3, 4, 5}}),
                   {}});
  // Edges that meet exactly at both ends of the overlap: no edge passes through an
  // inside, yet a segment runs through the inside of both.
  cases.push_back({"edges meeting edges at both ends of the overlap",
                   buffers({{0, 0, 0}, {4, 0, 0}, {0, 4, 0}, {0.5, 0.5, 1}, {1.5, -0.5, -1}, {-0.5, 1.5, -1}},
                           {{0, 1, 2}, {3, 4, 5}}),
                   {0, 1}});
  // The edge from point 3 to point 4 meets the plane at (1.05, 1e-13), just inside the edge along
  // y = 0, and the rest of the cut lies outside. Only 1e-13 of depth is shared, which a test with
  // tolerances could round away; the exact kernel has to see it.
  cases.push_back({"a crossing a hair inside an edge",
                   buffers({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {1, 1e-13, -1}, {1.1, 1e-13, 1}, {1, -1, 1}},
                           {{0, 1, 2}, {3, 4, 5}}),
                   {0, 1}});
  // Id 5 repeats the position of id 0, so the geometry is that of the fold at a shared vertex
  // while no id is shared. The answer must come from positions and not from ids.
  cases.push_back({"the same fold with the shared corner split into two ids",
                   buffers({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {1, 1, -1}, {0.1, 0.1, 1}, {0, 0, 0}},
                           {{0, 1, 2}, {5, 3, 4}}),
                   {0, 1}});
  // The small triangle lies strictly inside the big one, so no edge crosses any other; only a test
  // for area in a common plane finds this pair.
  cases.push_back({"coplanar overlap", buffers({{0, 0, 0}, {4, 0, 0}, {0, 4, 0}, {1, 1, 0}, {2, 1, 0}, {1, 2, 0}},
                                               {{0, 1, 2}, {3, 4, 5}}),
                   {0, 1}});
  // Ids 3 and 4 repeat the positions of 1 and 2. The two halves of the unit square meet along the
  // whole diagonal without sharing an id, as at a texture seam, and that contact must not be
  // reported.
  cases.push_back({"a split seam: coplanar neighbours sharing only positions",
                   buffers({{0, 0, 0}, x, y, x, y, x + y}, {{0, 1, 2}, {3, 5, 4}}), {}});
  // All six ids differ, so the exemption for triangles on the same three ids does not apply, and
  // the full overlap is reported for both.
  cases.push_back({"an unmerged duplicate triangle", buffers({{0, 0, 0}, x, y, {0, 0, 0}, x, y}, {{0, 1, 2}, {3, 4, 5}}),
                   {0, 1}});
  cases.push_back({"a closed cube", to_buffers(testing::closed_cube()), {}});
  cases.push_back({"a closed sphere", to_buffers(testing::sphere(24)), {}});
  // The three corners share x = y = 0.5, so the triangle has no area and no normal. Its edges
  // still run through (0.5, 0.5, 0) inside the first triangle, and that counts.
  cases.push_back({"a sliver whose corners are all on one line, run through a triangle",
                   buffers({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0.5, 0.5, -1}, {0.5, 0.5, 0.5}, {0.5, 0.5, 1}},
                           {{0, 1, 2}, {3, 4, 5}}),
                   {0, 1}});
  // A position that is not finite can neither be shown to cross nor to miss. The pair is expected
  // to come out as no crossing, from the search and from the direct question alike, without an
  // exception.
  cases.push_back({"a corner that is not a number", buffers({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {NaN, 0.5, -1}, {0.6, 0.5, 1}, {0.5, 0.6, 1}},
                                                            {{0, 1, 2}, {3, 4, 5}}),
                   {}});
  // Each expected list is checked twice, against the search and against the direct test of the
  // pairs, so a wrong expectation can be told from a fault in the search.
  for (const Case& c : cases) {
    EXPECT_EQ(ids_of(self_intersections(c.mesh.points, c.mesh.triangles)), c.expected) << c.name;
    if (c.mesh.triangles.rows() > 0) EXPECT_EQ(every_pair(c.mesh), c.expected) << c.name;
  }
}

TEST(SelfIntersections, TwoOverlappingSpheresMarkTheirIntersectionCurve) {
  const MeshBuffers one = to_buffers(testing::sphere(20));
  // The centres are √(1 + 0.09 + 0.04) ≈ 1.06 apart and both radii are 1, so the surfaces cut each
  // other in a circle. The uneven shift keeps the two triangulations from lining up.
  const MeshBuffers both = joined(one, one, Vec3(1.0, 0.3, 0.2));
  const std::vector<std::int64_t> found = ids_of(self_intersections(both.points, both.triangles));
  EXPECT_EQ(found, every_pair(both));
  const std::int64_t m = one.triangles.rows();
  // Counts the hits on each sphere separately. A crossing always marks a triangle on both, and the
  // minimum keeps the comparison above from passing on two empty lists.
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

TEST(SelfIntersections, FlatGridsMatchEveryPairTest) {
  // A grid of 12 × 12 squares in one plane, its inner points moved within the plane:
  // by a little (neighbours side by side in one plane, the case a flat region gives),
  // and by up to a square's width, which folds some triangles over their neighbours.
  // Lifted by a hair as well, and tilted out of the axes, so that the planes are
  // exact in one grid and only nearly shared in the others.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const int n = 12;
  // Eight grids in all. The generator is not reset between them, so each one has its own
  // displacements, while the fixed seed keeps a run repeatable.
  for (const double moved : {0.2, 0.9})
    for (const double lift : {0.0, 1e-9})
      for (const bool tilted : {false, true}) {
        std::vector<Vec3> points;
        for (int j = 0; j <= n; ++j)
          for (int i = 0; i <= n; ++i) {
            Vec3 p(i, j, 0.0);
            // Only inner points move, so the outline of the grid stays a square. With up to 0.2 of
            // movement, neighbouring points stay at least 0.6 apart along their grid direction and
            // drift at most 0.4 across it, so twice the signed area is at least 0.36 - 0.16 = 0.2
            // and no triangle turns over. With 0.9, neighbours can pass each other.
            if (i > 0 && j > 0 && i < n && j < n) p += Vec3(moved * u(rng), moved * u(rng), lift * u(rng));
            // A rotation about the x axis with cosine 0.6 and sine 0.8, followed by a shift.
            // Neither factor is exact in binary, so the rotated points are rounded to positions
            // slightly off a common plane, unlike those of the untilted, unlifted grid.
            if (tilted) p = Vec3(p.x(), 0.6 * p.y() - 0.8 * p.z(), 0.8 * p.y() + 0.6 * p.z()) + Vec3(3.0, -2.0, 5.0);
            points.push_back(p);
          }
        std::vector<std::array<std::int64_t, 3>> tris;
        // Points are numbered along i first, with 13 to a row: (1, 2) gets 2 × 13 + 1 = 27. Both
        // triangles of a square use this numbering and share the diagonal from (i, j) to (i + 1, j
        // + 1).
        auto id = [n](int i, int j) { return static_cast<std::int64_t>(j * (n + 1) + i); };
        for (int j = 0; j < n; ++j)
          for (int i = 0; i < n; ++i) {
            tris.push_back({id(i, j), id(i + 1, j), id(i + 1, j + 1)});
            tris.push_back({id(i, j), id(i + 1, j + 1), id(i, j + 1)});
          }
        const MeshBuffers grid = buffers(points, tris);
        const std::vector<std::int64_t> found = ids_of(self_intersections(grid.points, grid.triangles));
        const std::string name = "moved " + std::to_string(moved) + (lift > 0 ? ", lifted" : "") + (tilted ? ", tilted" : "");
        EXPECT_EQ(found, every_pair(grid)) << name;
        // States outright what each kind of grid must give, so agreement with every_pair cannot
        // come from both sides being wrong in the same simple way, such as finding nothing.
        if (moved < 0.5) EXPECT_TRUE(found.empty()) << name;
        else EXPECT_FALSE(found.empty()) << name;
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
    // Every fiftieth triangle, 12 of the 600, is drawn from a box of side 0.5 instead of 0.08. The
    // mixture matters to a search structure, since a large triangle meets many small ones that lie
    // far from its centre.
    const double size = t % 50 == 0 ? 0.5 : 0.08;
    const Vec3 base(u(rng), u(rng), u(rng));
    const auto n = static_cast<std::int64_t>(points.size());
    for (int k = 0; k < 3; ++k) {
      Vec3 p = base + size * Vec3(u(rng) - 0.5, u(rng) - 0.5, u(rng) - 0.5);
      // Every third triangle is flattened onto z = 0.5 exactly, so 200 of them have three corners
      // in the same plane and can overlap without any edge passing through an inside.
      if (t % 3 == 0) p.z() = 0.5;
      points.push_back(p);
    }
    // Point n - 1 is the last point of the previous triangle, which lies somewhere else in the
    // box, so such a triangle can be much longer than the rest. The check on n keeps the very
    // first triangle from using id -1. Point n + 2 then stays in the table unused.
    if (t % 7 == 0 && n >= 3)
      tris.push_back({n - 1, n, n + 1});  // shares a corner with the previous triangle
    else
      tris.push_back({n, n + 1, n + 2});
  }
  const MeshBuffers soup = buffers(points, tris);
  const std::vector<std::int64_t> found = ids_of(self_intersections(soup.points, soup.triangles));
  EXPECT_GT(found.size(), 50u);
  EXPECT_EQ(found, every_pair(soup));
  // In general position the exact test and the tests with tolerances agree on every
  // pair that shares no vertex id.
  std::int64_t crossing = 0;
  for (Eigen::Index i = 0; i < soup.triangles.rows(); ++i)
    for (Eigen::Index j = i + 1; j < soup.triangles.rows(); ++j) {
      // Pairs with a common id are left out because crosses_within_tolerances is meant for pairs
      // without one. The search itself judges them too, and the comparison with every_pair above
      // covers them.
      bool shared = false;
      for (int a = 0; a < 3; ++a)
        for (int c = 0; c < 3; ++c) shared = shared || soup.triangles(i, a) == soup.triangles(j, c);
      if (shared) continue;
      const auto ci = corners(soup, i), cj = corners(soup, j);
      const bool exact = kernel::triangles_cross(ci.data(), cj.data());
      EXPECT_EQ(exact, crosses_within_tolerances(ci, cj)) << i << " " << j;
      // Adds one for each crossing pair. The minimum at the end makes sure that the two tests
      // agreed on crossings as well and not just on the many pairs that are far apart.
      crossing += exact;
    }
  EXPECT_GT(crossing, 25);
}

TEST(SelfIntersections, ReportsProgressPerChunkAndStopsWhenCancelled) {
  // 50,000 triangles: chunks start at 0, 20,000 and 40,000.
  const MeshBuffers mesh = to_buffers(testing::sized_mesh(50000));
  // The job's own function is never run here. The job only holds the progress, the message and the
  // cancel flag, and the context hands these to the search.
  Job job(1, "Check", {}, {}, [](JobContext&) { return std::any(); });
  JobContext context(job);
  EXPECT_EQ(self_intersections(mesh.points, mesh.triangles, &context).size(), 0);
  // Progress is reported at the start of a chunk, so the last value belongs to the chunk starting
  // at 40,000: 0.5 + 0.35 × 0.8 = 0.78. The search does not raise it to the end of its range
  // afterwards.
  EXPECT_DOUBLE_EQ(job.progress(), 0.5 + 0.35 * 40000.0 / 50000.0);
  EXPECT_EQ(job.message(), "looking for self-intersections");

  Job cancelled(2, "Check", {}, {}, [](JobContext&) { return std::any(); });
  JobContext stopped(cancelled);
  // Cancelled before the call, so the exception has to come from a check inside the search. The
  // same mesh runs to its end under the first job.
  cancelled.cancel();
  EXPECT_THROW(self_intersections(mesh.points, mesh.triangles, &stopped), JobCancelled);
}

TEST(SelfIntersections, RefusesIdsOutsideThePointTable) {
  // With three points the valid ids are 0 to 2, so 3 is the first one outside. The first triangle
  // is sound, which shows that the whole table is checked.
  const MeshBuffers mesh = buffers({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 1, 3}});
  EXPECT_THROW(self_intersections(mesh.points, mesh.triangles), std::out_of_range);
}

// ---- the print check ------------------------------------------------------------

Mesh mesh_of(const MeshBuffers& b) { return mesh_from_buffers(b.points, b.triangles); }

// Scales along the axes about the origin. The last diagonal entry stays 1, as an affine placement
// needs.
Eigen::Matrix4d scaled(double sx, double sy, double sz) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m(0, 0) = sx;
  m(1, 1) = sy;
  m(2, 2) = sz;
  return m;
}
const Eigen::Matrix4d IDENTITY = Eigen::Matrix4d::Identity();

// The cube has one corner at the given position and extends from there towards positive x, y and
// z. Its 12 triangles keep their order, so in a joined mesh the second cube holds the ids 12 to
// 23.
MeshBuffers cube_buffers(double size, const Vec3& at = Vec3::Zero()) {
  MeshBuffers b = to_buffers(testing::closed_cube(size));
  b.points.rowwise() += at.transpose();
  return b;
}

// Swapping two corners of each triangle turns its winding round, (a, b, c) into (a, c, b), and
// leaves ids and edges alone. The argument is a copy, so the caller's mesh does not change.
MeshBuffers reversed(MeshBuffers b) {
  b.triangles.col(1).swap(b.triangles.col(2));
  return b;
}

// A closed cone: base circle of `sides` corners at height z0, apex at z0 + height
// (negative height: pointing down), the base closed by a fan around its centre.
MeshBuffers cone(int sides, double radius, double z0, double height) {
  // Point ids 0 to sides - 1 go round the base, then comes the apex at id sides and the base
  // centre at sides + 1. The first half of the triangles is the side surface and the second half
  // the base fan; tests use both facts to find the apex and to count the side triangles.
  MeshBuffers b;
  b.points.resize(sides + 2, 3);
  for (int i = 0; i < sides; ++i) {
    const double a = 2.0 * M_PI * i / sides;
    b.points.row(i) << radius * std::cos(a), radius * std::sin(a), z0;
  }
  b.points.row(sides) << 0, 0, z0 + height;  // apex
  b.points.row(sides + 1) << 0, 0, z0;        // base centre
  b.triangles.resize(2 * sides, 3);
  for (int i = 0; i < sides; ++i) {
    // The last corner is joined to corner 0 again, which closes the surface without a doubled
    // point.
    const int j = (i + 1) % sides;
    b.triangles.row(i) << i, j, sides;
    b.triangles.row(sides + i) << sides + 1, j, i;
  }
  // The rows are written for an apex above the base. With the apex below, the same rows would face
  // inward, so the winding is turned round.
  if (height < 0) b = reversed(b);
  return b;
}

// A closed torus of a × b quads (2ab triangles), outward-facing, in millimetres.
MeshBuffers torus(int a, int b, double major = 30.0, double minor = 10.0) {
  MeshBuffers out;
  out.points.resize(static_cast<Eigen::Index>(a) * b, 3);
  for (int i = 0; i < a; ++i)
    for (int j = 0; j < b; ++j) {
      const double u = 2.0 * M_PI * i / a, v = 2.0 * M_PI * j / b;
      out.points.row(static_cast<Eigen::Index>(i) * b + j) << (major + minor * std::cos(v)) * std::cos(u),
          (major + minor * std::cos(v)) * std::sin(u), minor * std::sin(v);
    }
  out.triangles.resize(2 * static_cast<Eigen::Index>(a) * b, 3);
  Eigen::Index t = 0;
  for (int i = 0; i < a; ++i)
    for (int j = 0; j < b; ++j) {
      // The corners of one quad in order, p and q on ring position j and r and s on the next. Both
      // indices wrap round to 0, so the surface closes in both directions without repeated points.
      // The widening before each product keeps the arithmetic in 64 bits.
      const std::int64_t p = static_cast<std::int64_t>(i) * b + j, q = static_cast<std::int64_t>((i + 1) % a) * b + j,
                         r = static_cast<std::int64_t>((i + 1) % a) * b + (j + 1) % b,
                         s = static_cast<std::int64_t>(i) * b + (j + 1) % b;
      out.triangles.row(t++) << p, q, r;
      out.triangles.row(t++) << p, r, s;
    }
  return out;
}

// The mesh with its first triangle split at its centroid into three (two more
// triangles, still closed and clean).
MeshBuffers split_first(MeshBuffers b) {
  const Eigen::Index n = b.points.rows(), m = b.triangles.rows();
  const Eigen::RowVector3d c =
      (b.points.row(b.triangles(0, 0)) + b.points.row(b.triangles(0, 1)) + b.points.row(b.triangles(0, 2))) / 3.0;
  b.points.conservativeResize(n + 1, 3);
  b.points.row(n) = c;
  const std::int64_t x = b.triangles(0, 0), y = b.triangles(0, 1), z = b.triangles(0, 2);
  b.triangles.conservativeResize(m + 2, 3);
  b.triangles.row(0) << x, y, n;
  b.triangles.row(m) << y, z, n;
  b.triangles.row(m + 1) << z, x, n;
  return b;
}

// Keeps the order of the report, so comparing the result with a list also checks the order of the
// findings and that there are no others.
std::vector<std::string> titles(const PrintReport& r) {
  std::vector<std::string> out;
  for (const Finding& f : r.findings) out.push_back(f.title);
  return out;
}

// Returns a pointer into the report, or null when no finding has this exact title. The report has
// to outlive the pointer, which is why the tests keep it in a local variable.
const Finding* titled(const PrintReport& r, const std::string& title) {
  for (const Finding& f : r.findings)
    if (f.title == title) return &f;
  return nullptr;
}

// The order is the order in which the checks are reported, and whole lists are compared with it.
// The last two entries are the checks that fall away above the triangle limit, and the last one
// carries the default minimum wall in its text.
const std::vector<std::string> ALL_CHECKS = {"open edges and holes",
                                             "non-manifold edges",
                                             "non-manifold vertices",
                                             "normals (triangle winding)",
                                             "degenerate and duplicate triangles",
                                             "loose parts",
                                             "size and build volume",
                                             "self-intersections",
                                             "wall thickness (at least 0.8 mm, sampled)"};
// The texts for skipped checks are compared word for word. The wall check has two different
// reasons: this one for an open or inconsistently wound surface, and the next for one that
// intersects itself or was too large to be tested for that.
const std::string CLOSED_REASON =
    "wall thickness (needs a closed, consistently oriented solid; fix the errors above first)";
const std::string CROSSING_REASON =
    "wall thickness (unreliable while the surface intersects itself or was not checked for that)";
const std::string SIZE_REASON = "self-intersections (over 600,000 triangles; reduce the mesh to check)";

TEST(CheckPrintability, EmptyMeshIsTheOnlyFinding) {
  // A mesh with a point but no triangle must be treated like one with nothing in it. The check
  // ends at once in both cases: no other check is listed, neither as done nor as skipped.
  for (const Mesh& mesh : {empty_mesh(), mesh_from_buffers(testing::points_of({{0, 0, 0}}), TriangleArray(0, 3))}) {
    const PrintReport r = check_printability(mesh, IDENTITY);
    ASSERT_EQ(r.findings.size(), 1u);
    EXPECT_EQ(r.findings[0].severity, "error");
    EXPECT_EQ(r.findings[0].title, "Empty mesh");
    EXPECT_EQ(r.findings[0].detail, "There is nothing to print.");
    EXPECT_FALSE(r.findings[0].action);
    EXPECT_TRUE(r.checked.empty());
    EXPECT_TRUE(r.skipped.empty());
    EXPECT_EQ(r.verdict(), "1 problem(s) to fix before printing, 0 to review.");
  }
}

TEST(CheckPrintability, CleanCubeRunsEveryCheckAndFindsNothing) {
  // The same cube as triangles, as quads (triangulated first), with a texture seam
  // (its top held by copies of its corners), and placed by a mirroring matrix.
  MeshBuffers seam = cube_buffers(20);
  const Eigen::Index n = seam.points.rows();
  seam.points.conservativeResize(n + 4, 3);
  // Points 4 to 7 are the top corners, copied here to ids 8 to 11. Once the two top triangles use
  // the copies, no id joins them to the sides, so by ids alone the cube would have open edges and
  // a second part. Finding nothing requires matching by position.
  for (int k = 0; k < 4; ++k) seam.points.row(n + k) = seam.points.row(4 + k);
  seam.triangles.row(2) << n, n + 1, n + 2;
  seam.triangles.row(3) << n, n + 2, n + 3;
  const Mesh quads = mesh_from_buffers(cube_buffers(20).points, TriangleArray(0, 3));
  {
    vtkNew<vtkCellArray> cells;
    for (const std::array<vtkIdType, 4>& q : std::vector<std::array<vtkIdType, 4>>{
             {0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4}, {2, 3, 7, 6}, {1, 2, 6, 5}, {3, 0, 4, 7}})
      cells->InsertNextCell(4, q.data());
    quads->SetPolys(cells);
  }
  // Its determinant is negative, so it turns outward triangles into inward ones, and the cube ends
  // up between x = 30 and x = 50. The report must allow for the mirroring and not call the cube
  // inside out.
  Eigen::Matrix4d mirrored = scaled(-1, 1, 1);
  mirrored(0, 3) = 50;
  struct Case {
    const char* name;
    Mesh mesh;
    Eigen::Matrix4d placement;
  };
  const Case cases[] = {{"triangles", mesh_of(cube_buffers(20)), IDENTITY},
                        {"quads", quads, IDENTITY},
                        {"a texture seam", mesh_of(seam), IDENTITY},
                        {"mirrored", mesh_of(cube_buffers(20)), mirrored},
                        {"in cm, placed in mm", testing::closed_cube(2.0), scaled(10, 10, 10)}};
  for (const Case& c : cases) {
    const PrintReport r = check_printability(c.mesh, c.placement);
    EXPECT_EQ(titles(r), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(r.checked, ALL_CHECKS) << c.name;
    EXPECT_TRUE(r.skipped.empty()) << c.name;
    // Compared exactly and the same for all five cases, including the cube of size 2 that its
    // placement enlarges tenfold: the size is that of the placed object.
    EXPECT_EQ(r.size_mm, (std::array<double, 3>{20, 20, 20})) << c.name;
    EXPECT_EQ(r.verdict(), "No problems found by these checks. Your slicer's settings still decide whether it prints well.")
        << c.name;
  }
}

TEST(CheckPrintability, TopologyFindings) {
  // A fin on the cube's edge 0–1, and a bowtie of two triangles sharing a corner.
  MeshBuffers fin = cube_buffers(20);
  fin.points.conservativeResize(9, 3);
  fin.points.row(8) << 10, -10, -5;
  fin.triangles.conservativeResize(13, 3);
  // The edge 0–1 already belongs to two cube triangles, 0 and 4. The fin makes it three, and its
  // other two edges, 0–8 and 1–8, belong to the fin alone.
  fin.triangles.row(12) << 0, 1, 8;
  const MeshBuffers bowtie = {testing::points_of({{0, 0, 0}, {10, 0, 0}, {5, 5, 0}, {0, 10, 0}, {10, 10, 0}}),
                              testing::table({{0, 1, 2}, {2, 4, 3}})};
  const MeshBuffers cones = [] {
    MeshBuffers up = cone(16, 10, -20, 20), down = cone(16, 10, 20, -20);
    MeshBuffers both = testing::joined({up, down});
    // One apex: the second cone's apex id becomes the first's.
    const std::int64_t apex = 16, other = up.points.rows() + 16;
    for (Eigen::Index t = 0; t < both.triangles.rows(); ++t)
      for (int k = 0; k < 3; ++k)
        if (both.triangles(t, k) == other) both.triangles(t, k) = apex;
    return both;
  }();
  MeshBuffers reversed_cube = reversed(cube_buffers(20));
  MeshBuffers flipped_one = cube_buffers(20);
  flipped_one.triangles.row(5) << 0, 4, 5;  // one triangle run the other way
  MeshBuffers open = to_buffers(testing::open_cube());
  open.points *= 20.0;

  struct Case {
    const char* name;
    MeshBuffers mesh;
    std::vector<std::string> titles;
  };
  const Case cases[] = {
      {"a box without its top", open, {"Open surface: 1 hole"}},
      // A third triangle on an edge runs it in a direction one of the others runs too.
      {"a fin", fin, {"Open surface: 1 hole", "1 non-manifold edge", "Inconsistent normals"}},
      // Triangles touching only at a corner are separate parts, and their open edges
      // close no hole outline.
      {"a bowtie", bowtie, {"Open surface: 6 open edges", "1 non-manifold vertex", "2 separate parts"}},
      {"two cones tip to tip", cones, {"1 non-manifold vertex", "2 separate parts"}},
      {"a reversed solid", reversed_cube, {"Inside out"}},
      {"one triangle the wrong way", flipped_one, {"Inconsistent normals"}},
  };
  for (const Case& c : cases) {
    const PrintReport r = check_printability(mesh_of(c.mesh), IDENTITY);
    EXPECT_EQ(titles(r), c.titles) << c.name;
  }

  // The detail counts edges and the finding counts holes: two open edges, one hole. The list names
  // triangle 12, to which both open edges belong.
  const PrintReport f = check_printability(mesh_of(fin), IDENTITY);
  const Finding* hole = titled(f, "Open surface: 1 hole");
  ASSERT_TRUE(hole);
  EXPECT_EQ(hole->severity, "error");
  EXPECT_EQ(hole->action, std::string("fill_holes"));
  EXPECT_EQ(hole->detail.substr(0, 15), "2 open edges. A");
  EXPECT_EQ(hole->faces, std::vector<std::int64_t>{12});
  EXPECT_EQ(hole->count, 1);
  const Finding* edge = titled(f, "1 non-manifold edge");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->action, std::string("auto_repair"));
  // All triangles on the edge are listed, the two sound cube triangles along with the fin, since
  // the edge itself does not tell which of them is too many.
  EXPECT_EQ(edge->faces, (std::vector<std::int64_t>{0, 4, 12}));
  EXPECT_EQ(f.skipped, std::vector<std::string>{CLOSED_REASON});

  const PrintReport c = check_printability(mesh_of(cones), IDENTITY);
  EXPECT_EQ(c.findings[0].severity, "warning");
  EXPECT_FALSE(c.findings[0].action);
  EXPECT_EQ(c.findings[0].faces->size(), 32u);  // the side triangles of both cones

  const PrintReport o = check_printability(mesh_of(open), IDENTITY);
  EXPECT_EQ(o.findings[0].detail,
            "4 open edges. A slicer has to guess what is inside; the result can have missing walls or no infill. "
            "Fill the holes (or use Auto Repair).");
  EXPECT_EQ(o.skipped, std::vector<std::string>{CLOSED_REASON});

  const PrintReport inv = check_printability(mesh_of(reversed_cube), IDENTITY);
  EXPECT_EQ(inv.findings[0].detail, "All normals point inward, so the solid is inverted. Clean up flips it.");
  EXPECT_EQ(inv.findings[0].action, std::string("clean_up"));
  // When the whole solid is inverted there is no list of triangles. Compare the test with three
  // cubes, where only the reversed one is listed.
  EXPECT_FALSE(inv.findings[0].faces);
}

TEST(CheckPrintability, OpenEdgesWithoutAHoleLoopAreCountedAsEdges) {
  // A triangle with a repeated corner on the cube's edge: its edges 0–1 and 1–0 add
  // a use to that edge and the pair 1–1 is open, but there is no hole outline.
  MeshBuffers b = cube_buffers(20);
  b.triangles.conservativeResize(13, 3);
  // The triangle uses the cube's edge 0–1 twice, which brings that edge from two uses to four, and
  // the pair 1–1 once. Only the pair 1–1 is left as an open edge, hence the count of one and the
  // singular in the title.
  b.triangles.row(12) << 0, 1, 1;
  const PrintReport r = check_printability(mesh_of(b), IDENTITY);
  ASSERT_FALSE(r.findings.empty());
  const Finding& open = r.findings[0];
  EXPECT_EQ(open.title, "Open surface: 1 open edge");
  EXPECT_EQ(open.count, 1);
  EXPECT_EQ(open.detail.substr(0, 13), "1 open edge. ");
  EXPECT_EQ(open.faces, std::vector<std::int64_t>{12});
}

TEST(CheckPrintability, SomePartsInsideOut) {
  // Three cubes side by side, the second one reversed.
  const MeshBuffers b = testing::joined(
      {cube_buffers(20), reversed(cube_buffers(20, Vec3(30, 0, 0))), cube_buffers(20, Vec3(60, 0, 0))});
  const PrintReport r = check_printability(mesh_of(b), IDENTITY);
  const Finding* inside = titled(r, "Inside out");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->detail,
            "1 of 3 closed parts faces the wrong way: a solid facing inward or a cavity facing outward, so the "
            "slicer reads it as the opposite of what it is. Clean up flips it.");
  EXPECT_EQ(inside->count, 1);
  // Triangles 12 to 23 are the second cube, since joining keeps the order of the meshes and each
  // cube has 12.
  std::vector<std::int64_t> second(12);
  std::iota(second.begin(), second.end(), 12);
  EXPECT_EQ(inside->faces, second);
}

TEST(CheckPrintability, LooseParts) {
  const MeshBuffers stone = to_buffers(testing::sphere(24, 20.0));
  const MeshBuffers debris = testing::joined({stone, cube_buffers(0.3, Vec3(40, 0, 0)),
                                              cube_buffers(0.3, Vec3(0, 40, 0)), cube_buffers(0.3, Vec3(0, 0, 40))});
  // Sizes 20 and 19 are close enough that neither cube is a speck beside the other, so they count
  // as two parts and not as debris.
  const MeshBuffers pair = testing::joined({cube_buffers(20), cube_buffers(19, Vec3(30, 0, 0))});
  // A hollow solid: the inner shell faces inward and is far below the debris share.
  const MeshBuffers hollow = testing::joined({cube_buffers(20), reversed(cube_buffers(1, Vec3(9.5, 9.5, 9.5)))});
  // A hollow solid beside a second solid, and a speck in the hollow's cavity.
  const MeshBuffers mixed = testing::joined(
      {cube_buffers(20), reversed(cube_buffers(10, Vec3(5, 5, 5))), cube_buffers(20, Vec3(30, 0, 0))});
  struct Case {
    const char* name;
    MeshBuffers mesh;
    std::vector<std::string> titles;
  };
  // The mixed mesh has three closed shells but is expected to give two parts and one cavity: the
  // shell that faces inward is not counted among the parts.
  const Case cases[] = {
      {"three specks", debris, {"3 tiny loose parts"}},
      {"two solids side by side", pair, {"2 separate parts"}},
      {"a cavity", hollow, {"1 enclosed cavity"}},
      {"a hollow solid beside a second solid", mixed, {"2 separate parts", "1 enclosed cavity"}},
  };
  for (const Case& c : cases) {
    const PrintReport r = check_printability(mesh_of(c.mesh), IDENTITY);
    EXPECT_EQ(titles(r), c.titles) << c.name;
  }

  const PrintReport d = check_printability(mesh_of(debris), IDENTITY);
  EXPECT_EQ(d.findings[0].severity, "warning");
  EXPECT_EQ(d.findings[0].action, std::string("remove_islands"));
  // Three cubes of 12 triangles make 36. They were joined after the large body, so the first id
  // listed is that body's triangle count, and the large body itself is not in the list.
  EXPECT_EQ(d.findings[0].faces->size(), 36u);
  EXPECT_EQ(d.findings[0].faces->front(), stone.triangles.rows());
  EXPECT_EQ(d.verdict(), "No blocking problems found; 1 to review.");

  const PrintReport p = check_printability(mesh_of(pair), IDENTITY);
  EXPECT_EQ(p.findings[0].severity, "info");
  EXPECT_FALSE(p.findings[0].faces);
  EXPECT_EQ(p.findings[0].count, 2);
  // Info findings do not enter the verdict.
  EXPECT_EQ(p.verdict(), "No problems found by these checks. Your slicer's settings still decide whether it prints well.");

  const PrintReport h = check_printability(mesh_of(hollow), IDENTITY);
  EXPECT_EQ(h.findings[0].severity, "info");
  EXPECT_FALSE(h.findings[0].action);
  std::vector<std::int64_t> inner(12);
  std::iota(inner.begin(), inner.end(), 12);
  EXPECT_EQ(h.findings[0].faces, inner);
  EXPECT_EQ(h.findings[0].count, 1);
}

TEST(CheckPrintability, DegenerateAndDuplicateTriangles) {
  // Two cubes: one with a sliver on its own corners' line, one with a copy of a
  // triangle in the other winding.
  MeshBuffers sliver = cube_buffers(20);
  sliver.points.conservativeResize(9, 3);
  sliver.points.row(8) << 10, 0, 0;  // on edge 0–1
  sliver.triangles.conservativeResize(13, 3);
  sliver.triangles.row(12) << 0, 8, 1;
  MeshBuffers copy = cube_buffers(20);
  copy.triangles.conservativeResize(14, 3);
  // Neither copy starts at the same corner as the other, and they run in opposite directions:
  // 4–6–5 against 6–4–5, which is 4–5–6 turned. Both are still copies of the same top triangle.
  // Only the two added rows are reported, not the one that came first.
  copy.triangles.row(12) << 4, 6, 5;
  copy.triangles.row(13) << 6, 4, 5;
  const PrintReport s = check_printability(mesh_of(sliver), IDENTITY);
  const Finding* degenerate = titled(s, "1 degenerate triangle");
  ASSERT_TRUE(degenerate);
  EXPECT_EQ(degenerate->faces, std::vector<std::int64_t>{12});
  EXPECT_EQ(degenerate->action, std::string("clean_up"));
  const PrintReport c = check_printability(mesh_of(copy), IDENTITY);
  const Finding* copies = titled(c, "2 duplicate triangles");
  ASSERT_TRUE(copies);
  EXPECT_EQ(copies->severity, "warning");
  EXPECT_EQ(copies->faces, (std::vector<std::int64_t>{12, 13}));
  EXPECT_EQ(copies->count, 2);
}

TEST(CheckPrintability, SizeAgainstTheBuildVolume) {
  struct Case {
    const char* name;
    Eigen::Matrix4d placement;
    std::vector<std::string> titles;
  };
  // Maps (x, y, z) to (240y, -180x, 200z), so the unit cube lies between 0 and 240 along x and
  // between -180 and 0 along y. Sizes must come from the extent, since the cube no longer starts
  // at the origin.
  Eigen::Matrix4d turned = Eigen::Matrix4d::Zero();  // 240 along x, 180 along y
  turned(0, 1) = 240;
  turned(1, 0) = -180;
  turned(2, 2) = 200;
  turned(3, 3) = 1;
  // The default volume is 250 × 210 × 210 mm, and an object may be turned by right angles to fit.
  // 180 × 240 × 200 fits with its 240 along the 250, while 211 × 250 × 211 leaves two sides of 211
  // for 210. An exact fit is allowed. The half-millimetre cube is also thin everywhere, since its
  // opposite faces are 0.5 mm apart.
  const Case cases[] = {
      {"half a millimetre", scaled(0.5, 0.5, 0.5), {"Very small: 0.5 × 0.5 × 0.5 mm", "Thin walls: about 100% of the surface"}},
      {"too long", scaled(300, 100, 100), {"Larger than the build volume: 300 × 100 × 100 mm"}},
      {"fits when turned", scaled(180, 240, 200), {}},
      {"fits when turned, placed turned", turned, {}},
      {"exactly the build volume", scaled(210, 250, 210), {}},
      {"a hair too tall", scaled(211, 250, 211), {"Larger than the build volume: 211 × 250 × 211 mm"}},
  };
  for (const Case& c : cases) {
    const PrintReport r = check_printability(testing::closed_cube(), c.placement);
    EXPECT_EQ(titles(r), c.titles) << c.name;
  }
  const PrintReport small = check_printability(testing::closed_cube(), scaled(0.5, 0.5, 0.5));
  EXPECT_EQ(small.findings[0].severity, "error");
  EXPECT_EQ(small.findings[0].action, std::string("transform"));
  // The size concerns the object as a whole, so there is neither a count nor a list of triangles.
  EXPECT_EQ(small.findings[0].count, 0);
  EXPECT_FALSE(small.findings[0].faces);
  const PrintReport large = check_printability(testing::closed_cube(), scaled(300, 100, 100));
  EXPECT_EQ(large.findings[0].severity, "warning");
  EXPECT_EQ(large.findings[0].detail,
            "It does not fit a 250 × 210 × 210 mm printer in any axis-aligned orientation. Scale it, check its "
            "units, or cut it into parts (Plane cut).");
  EXPECT_EQ(large.size_mm, (std::array<double, 3>{300, 100, 100}));
  // Another printer; and a point no triangle uses does not make the object larger.
  MeshBuffers stray = cube_buffers(100);
  stray.points.conservativeResize(9, 3);
  stray.points.row(8) << 1000, 0, 0;
  PrintSettings small_printer;
  // The cube of 100 mm fits along 120.5 but not along either 90. The title must still give 100 and
  // not the 1000 of the unused point, and the detail must keep the decimal in 120.5.
  small_printer.build_volume = {120.5, 90, 90};
  EXPECT_EQ(titles(check_printability(mesh_of(stray), IDENTITY, small_printer)),
            std::vector<std::string>{"Larger than the build volume: 100 × 100 × 100 mm"});
  EXPECT_EQ(titles(check_printability(mesh_of(stray), IDENTITY)), std::vector<std::string>{});
  EXPECT_NE(check_printability(mesh_of(cube_buffers(100)), IDENTITY, small_printer).findings[0].detail.find("120.5 × 90 × 90 mm"),
            std::string::npos);
}

TEST(CheckPrintability, CrossingsSkipTheWallCheck) {
  // Two cubes passing through each other.
  const MeshBuffers b = testing::joined({cube_buffers(20), cube_buffers(20, Vec3(10.3, 9.1, 7.7))});
  const PrintReport r = check_printability(mesh_of(b), IDENTITY);
  // Self-intersection is the last check to run here, so its finding is at the end of the list,
  // behind what earlier checks may have added. The empty case is caught so that the assertion
  // fails instead of the access.
  const Finding* crossing = r.findings.empty() ? nullptr : &r.findings.back();
  ASSERT_TRUE(crossing);
  EXPECT_EQ(crossing->severity, "warning");
  EXPECT_EQ(crossing->action, std::string("fix_intersections"));
  EXPECT_EQ(crossing->title, format_count(crossing->count) + " self-intersecting triangles");
  EXPECT_GT(crossing->count, 0);
  EXPECT_EQ(r.skipped, std::vector<std::string>{CROSSING_REASON});
  EXPECT_EQ(r.checked.back(), "self-intersections");
}

TEST(CheckPrintability, SelfIntersectionsAndWallsStopAboveTheLimit) {
  // Closed, clean tori: exactly at the limit both checks run; two triangles more and
  // both are skipped with their reasons.
  const MeshBuffers at = torus(500, 600);
  ASSERT_EQ(at.triangles.rows(), SELF_INTERSECTION_LIMIT);
  const MeshBuffers above = torus(491, 611);
  ASSERT_EQ(above.triangles.rows(), SELF_INTERSECTION_LIMIT + 2);
  const PrintReport r = check_printability(mesh_of(at), IDENTITY);
  EXPECT_EQ(titles(r), std::vector<std::string>{});
  EXPECT_EQ(r.checked, ALL_CHECKS);
  const PrintReport s = check_printability(mesh_of(above), IDENTITY);
  EXPECT_EQ(titles(s), std::vector<std::string>{});
  EXPECT_EQ(s.checked, std::vector<std::string>(ALL_CHECKS.begin(), ALL_CHECKS.end() - 2));
  // Two reasons for one cause: the wall check needs to know that the surface does not cross
  // itself, so it falls away along with the search that would have told it.
  EXPECT_EQ(s.skipped, (std::vector<std::string>{SIZE_REASON, CROSSING_REASON}));
  EXPECT_EQ(s.verdict(),
            "No problems found by these checks. Some checks could not run (see below). Your slicer's settings still "
            "decide whether it prints well.");
}

TEST(CheckPrintability, ThinWallsAreMeasuredInPlacedMillimetres) {
  struct Case {
    const char* name;
    double thickness;  // in object units
    Eigen::Matrix4d placement;
    double min_wall;
    std::string title;
  };
  // In placed millimetres the plates are 0.4, 0.04 × 10 = 0.4, 0.4 × 10 = 4 and 0.4 thick. The
  // second shows that the thickness is measured after placement, the third that the object's own
  // number does not count, and the last that the setting does. The 98% are the two faces, 2,400 of
  // 2,456 mm².
  const Case cases[] = {
      {"a 0.4 mm plate", 0.4, IDENTITY, 0.8, "Thin walls: about 98% of the surface"},
      {"a 0.04 cm plate placed in mm", 0.04, scaled(10, 10, 10), 0.8, "Thin walls: about 98% of the surface"},
      {"a 0.4 unit plate placed ten times larger", 0.4, scaled(10, 10, 10), 0.8, ""},
      {"a 0.4 mm plate against a 0.3 mm minimum", 0.4, IDENTITY, 0.3, ""},
  };
  for (const Case& c : cases) {
    const double unit = c.placement(0, 0);
    const Mesh plate = mesh_of([&] {
      MeshBuffers b = cube_buffers(1);
      // Dividing by the scale keeps the placed plate at 40 × 30 mm in every case. The thickness is
      // not divided, because its change under the placement is what is being tested.
      b.points.col(0) *= 40.0 / unit;
      b.points.col(1) *= 30.0 / unit;
      b.points.col(2) *= c.thickness;
      return b;
    }());
    PrintSettings settings;
    settings.min_wall = c.min_wall;
    const PrintReport r = check_printability(plate, c.placement, settings);
    EXPECT_EQ(r.checked.back(), "wall thickness (at least " + format_g(c.min_wall) + " mm, sampled)") << c.name;
    if (c.title.empty()) {
      EXPECT_EQ(titles(r), std::vector<std::string>{}) << c.name;
      continue;
    }
    ASSERT_EQ(titles(r), std::vector<std::string>{c.title}) << c.name;
    const Finding& thin = r.findings[0];
    EXPECT_EQ(thin.severity, "warning");
    EXPECT_FALSE(thin.action);
    // The rim triangles are not listed, since from a rim face the opposite wall is 30 or 40 mm
    // away.
    EXPECT_EQ(thin.faces, (std::vector<std::int64_t>{0, 1, 2, 3})) << c.name;  // bottom and top
    EXPECT_EQ(thin.count, 4);
    EXPECT_EQ(thin.detail,
              "Walls thinner than 0.8 mm may not print or may break. Thicken them in your design, scale the model, "
              "or use a finer nozzle.");
  }
}

// A 40 × 30 × 0.4 mm plate whose top and bottom are grids of k × k squares (the
// first 4k² triangles, all of the same area) and whose rim is a band of long thin
// triangles; one zero-area triangle comes last.
MeshBuffers grid_plate(int k) {
  // Layer 0 is the bottom at z = 0 and layer 1 the top at z = 0.4, each with (k + 1)² points. For
  // k = 20, id(1, 2, 3) is 441 + 42 + 3 = 486.
  const auto id = [k](int layer, int i, int j) {
    return static_cast<std::int64_t>(layer) * (k + 1) * (k + 1) + i * (k + 1) + j;
  };
  MeshBuffers b;
  b.points.resize(2 * (k + 1) * (k + 1), 3);
  for (int layer = 0; layer < 2; ++layer)
    for (int i = 0; i <= k; ++i)
      for (int j = 0; j <= k; ++j) b.points.row(id(layer, i, j)) << 40.0 * i / k, 30.0 * j / k, 0.4 * layer;
  std::vector<std::array<std::int64_t, 3>> tris;
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j) {
      // Four triangles per square, two for the top and two for the bottom with the opposite
      // winding so that they face down. Writing all of them before the rim is what makes every id
      // below 4k² a thin one.
      tris.push_back({id(1, i, j), id(1, i + 1, j), id(1, i + 1, j + 1)});
      tris.push_back({id(1, i, j), id(1, i + 1, j + 1), id(1, i, j + 1)});
      tris.push_back({id(0, i, j), id(0, i + 1, j + 1), id(0, i + 1, j)});
      tris.push_back({id(0, i, j), id(0, i, j + 1), id(0, i + 1, j + 1)});
    }
  // The rim, walked counter-clockwise seen from above.
  std::vector<std::pair<int, int>> rim;
  // Each side stops one point short of its corner and the next side starts with it, so the 4k rim
  // points appear once each. Two triangles per step give 8k: 160 for k = 20 and 480 for k = 60.
  for (int i = 0; i < k; ++i) rim.push_back({i, 0});
  for (int j = 0; j < k; ++j) rim.push_back({k, j});
  for (int i = k; i > 0; --i) rim.push_back({i, k});
  for (int j = k; j > 0; --j) rim.push_back({0, j});
  for (std::size_t r = 0; r < rim.size(); ++r) {
    const auto [i, j] = rim[r];
    const auto [i2, j2] = rim[(r + 1) % rim.size()];
    tris.push_back({id(0, i, j), id(0, i2, j2), id(1, i2, j2)});
    tris.push_back({id(0, i, j), id(1, i2, j2), id(1, i, j)});
  }
  // The repeated corner leaves this triangle without area. Being the last row, it can be cut out
  // on its own with bottomRows(1).
  tris.push_back({id(1, 0, 0), id(1, 0, 0), id(1, 1, 1)});
  b.triangles.resize(static_cast<Eigen::Index>(tris.size()), 3);
  for (std::size_t t = 0; t < tris.size(); ++t)
    b.triangles.row(static_cast<Eigen::Index>(t)) << tris[t][0], tris[t][1], tris[t][2];
  return b;
}

// The share of the plate's surface in its top and bottom.
constexpr double PLATE_THIN_SHARE = 2400.0 / (2400.0 + 0.4 * 140.0);

TEST(ThinWallFaces, FewTrianglesAreEachMeasuredAndWeighedByArea) {
  const MeshBuffers b = grid_plate(20);  // 1,600 + 160 triangles
  std::mt19937_64 rng(0);
  // With so few triangles none is left to chance, so the share is the exact ratio of areas up to
  // rounding. Sampling could not meet a tolerance of 1e-9.
  const ThinWalls w = thin_wall_faces(mesh_of(b), b.points, b.triangles, 0.8, rng);
  std::vector<std::int64_t> top_and_bottom(4 * 20 * 20);
  std::iota(top_and_bottom.begin(), top_and_bottom.end(), 0);
  EXPECT_EQ(ids_of(w.faces), top_and_bottom);
  EXPECT_NEAR(w.share, PLATE_THIN_SHARE, 1e-9);
  // Nothing is thin against a thinner minimum; no usable triangle gives nothing.
  const ThinWalls none = thin_wall_faces(mesh_of(b), b.points, b.triangles, 0.3, rng);
  EXPECT_EQ(none.faces.size(), 0);
  EXPECT_EQ(none.share, 0.0);
  // Only the triangle without area is handed over, so the total area is zero. The result has to be
  // an empty list and a share of 0, not a division by zero.
  const ThinWalls flat = thin_wall_faces(nullptr, b.points, b.triangles.bottomRows(1), 0.8, rng);
  EXPECT_EQ(flat.faces.size(), 0);
  EXPECT_EQ(flat.share, 0.0);
}

TEST(ThinWallFaces, ManyTrianglesAreDrawnByAreaReproducibly) {
  const MeshBuffers b = grid_plate(60);  // 14,400 + 480 triangles
  const Mesh plate = mesh_of(b);
  std::mt19937_64 first(5), again(5), other(6);
  const ThinWalls a = thin_wall_faces(plate, b.points, b.triangles, 0.8, first);
  // Passes no mesh, unlike the call above it. With the same seed the result must be identical, so
  // the mesh argument may be null and has no influence on the outcome.
  const ThinWalls same = thin_wall_faces(nullptr, b.points, b.triangles, 0.8, again);
  const ThinWalls c = thin_wall_faces(plate, b.points, b.triangles, 0.8, other);
  EXPECT_EQ(ids_of(a.faces), ids_of(same.faces));
  EXPECT_EQ(a.share, same.share);
  EXPECT_NE(ids_of(a.faces), ids_of(c.faces));
  for (const ThinWalls* w : {&a, &c}) {
    const std::vector<std::int64_t> ids = ids_of(w->faces);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    // About 6,000 draws over 14,400 equal squares' halves give some 5,000 distinct ones.
    EXPECT_GT(ids.size(), 4000u);
    // A triangle drawn twice is listed once, so there are fewer ids than draws. About 98% of 6,000
    // draws fall on the 14,400 face triangles, and the expected number of distinct ones is 14,400
    // × (1 - e^-0.41), close to 4,800.
    EXPECT_LT(ids.size(), static_cast<std::size_t>(WALL_SAMPLES));
    EXPECT_LT(ids.back(), 4 * 60 * 60);
    // The share is now an estimate. For some 6,000 independent draws its standard deviation would
    // be about 0.002, so 0.01 leaves ample room.
    EXPECT_NEAR(w->share, PLATE_THIN_SHARE, 0.01);
  }
  // The draws use the engine's raw output only, so these hold with every standard
  // library.
  std::mt19937_64 fixed(0);
  // The standard fixes the output of this engine for a given seed but leaves the algorithms of its
  // distributions open, which is why pinned numbers are possible only without them.
  const ThinWalls pinned = thin_wall_faces(plate, b.points, b.triangles, 0.8, fixed);
  EXPECT_EQ(pinned.faces.size(), PINNED_THIN_COUNT);
  EXPECT_EQ(ids_of(pinned.faces.head(4)), PINNED_FIRST_THIN);
}

TEST(ThinWallFaces, ReportsProgressAndStopsWhenCancelled) {
  const MeshBuffers b = grid_plate(20);
  std::mt19937_64 rng(0);
  Job job(1, "Check", {}, {}, [](JobContext&) { return std::any(); });
  JobContext context(job);
  thin_wall_faces(nullptr, b.points, b.triangles, 0.8, rng, &context);
  // The last report comes after 1,500 of 1,760 triangles, 0.1 + 0.35 × 0.852 ≈ 0.398. The divisor
  // is 1,760 and not 1,761, because the triangle without area is not measured.
  EXPECT_DOUBLE_EQ(job.progress(), 0.1 + 0.35 * 1500.0 / 1760.0);
  EXPECT_EQ(job.message(), "measuring wall thickness");
  Job cancelled(2, "Check", {}, {}, [](JobContext&) { return std::any(); });
  JobContext stopped(cancelled);
  cancelled.cancel();
  EXPECT_THROW(thin_wall_faces(nullptr, b.points, b.triangles, 0.8, rng, &stopped), JobCancelled);
}

TEST(NonManifoldVertices, FansMeetingAtOneVertex) {
  const MeshBuffers cones = [] {
    // Each cone has 10 points with the apex at id 8, so the second apex is 18 in the joined table
    // until the loop below gives it the first one's id.
    MeshBuffers both = testing::joined({cone(8, 1, -1, 1), cone(8, 1, 1, -1)});
    for (Eigen::Index t = 0; t < both.triangles.rows(); ++t)
      for (int k = 0; k < 3; ++k)
        if (both.triangles(t, k) == 18) both.triangles(t, k) = 8;  // one apex
    return both;
  }();
  struct Case {
    const char* name;
    MeshBuffers mesh;
    std::vector<std::int64_t> expected;
  };
  // Several cases have all their points at zero, since only the ids matter. A vertex is reported
  // when its triangles form more than one group linked through edges at that vertex. In the
  // square, 0–1–4, 1–2–4 and 2–5–4 hang together and so do the other three, but no edge at 4 links
  // the groups. Three triangles on one edge are a single group, so its ends are not reported.
  const Case cases[] = {
      {"no triangles", {PointArray(3, 3), TriangleArray(0, 3)}, {}},
      {"a closed cube", cube_buffers(1), {}},
      {"an open cube", to_buffers(testing::open_cube()), {}},
      {"three triangles on one edge", to_buffers(testing::fin()), {}},
      {"a bowtie", {PointArray::Zero(5, 3), testing::table({{0, 1, 2}, {2, 3, 4}})}, {2}},
      {"two cones tip to tip", cones, {8}},
      {"two holes meeting at a vertex: a square with two opposite corner triangles missing",
       {PointArray::Zero(9, 3), testing::table({{0, 1, 4}, {1, 2, 4}, {2, 5, 4}, {3, 4, 6}, {4, 7, 6}, {4, 8, 7}})},
       {4}},
      {"a triangle with a repeated corner", {PointArray::Zero(3, 3), testing::table({{0, 0, 1}, {0, 1, 2}})}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ids_of(non_manifold_vertices(c.mesh.triangles, c.mesh.points.rows())), c.expected) << c.name;
  EXPECT_THROW(non_manifold_vertices(testing::table({{0, 1, 3}}), 3), std::out_of_range);
}

TEST(FacesWithEdges, TrianglesHoldingAnyOfTheEdges) {
  const TriangleArray faces = to_buffers(testing::closed_cube()).triangles;
  // No edges to look for gives no list at all. That differs from the last case below, where an
  // edge is asked for that no triangle has and the answer is a list with nothing in it.
  EXPECT_FALSE(_faces_with_edges(faces, 8, EdgeArray(0, 2)));
  struct Case {
    EdgeArray edges;
    std::vector<std::int64_t> expected;
  };
  // Edges 0–2 and 6–4 are the diagonals of the bottom and top, each shared by two triangles. The
  // direction in which an edge is given must not matter, and the answer is in ascending order
  // although the top edge comes first. From 0 to 6 is the diagonal through the cube, which is not
  // an edge.
  EdgeArray one(1, 2), turned(1, 2), two(2, 2), absent(1, 2);
  one << 0, 2;
  turned << 2, 0;
  two << 6, 4, 0, 2;
  absent << 0, 6;
  for (const Case& c : {Case{one, {0, 1}}, Case{turned, {0, 1}}, Case{two, {0, 1, 2, 3}}, Case{absent, {}}})
    EXPECT_EQ(_faces_with_edges(faces, 8, c.edges), c.expected);
}

TEST(PrintReport, Verdicts) {
  const Finding error{"error", "e", "", std::nullopt, std::nullopt, 0};
  const Finding warning{"warning", "w", "", std::nullopt, std::nullopt, 0};
  const Finding info{"info", "i", "", std::nullopt, std::nullopt, 0};
  struct Case {
    std::vector<Finding> findings;
    std::vector<std::string> skipped;
    std::string verdict;
  };
  const std::string tail = " Your slicer's settings still decide whether it prints well.";
  // One error decides the wording and warnings are then only counted. Skipped checks are mentioned
  // only when there is neither an error nor a warning, and info findings never enter the counts.
  const Case cases[] = {
      {{error, warning, warning, info}, {}, "1 problem(s) to fix before printing, 2 to review."},
      {{error, error}, {"x"}, "2 problem(s) to fix before printing, 0 to review."},
      {{warning, info}, {"x"}, "No blocking problems found; 1 to review."},
      {{info}, {}, "No problems found by these checks." + tail},
      {{}, {"x"}, "No problems found by these checks. Some checks could not run (see below)." + tail},
  };
  for (const Case& c : cases) {
    PrintReport r;
    r.findings = c.findings;
    r.skipped = c.skipped;
    EXPECT_EQ(r.verdict(), c.verdict);
    EXPECT_EQ(r.verdict().find("printable"), std::string::npos);
  }
  PrintReport r;
  r.findings = {warning, error, info, warning};
  EXPECT_EQ(r.errors().size(), 1u);
  EXPECT_EQ(r.warnings().size(), 2u);
  // Twelve thousand errors are written without a separator.
  r.findings.assign(12000, error);
  EXPECT_EQ(r.verdict(), "12000 problem(s) to fix before printing, 0 to review.");
}

TEST(PrintcheckJob, ReportsEachPhaseAndStopsWhenCancelled) {
  const Mesh cube = testing::closed_cube(20.0);
  Job job(1, "Check", {}, {}, [](JobContext&) { return std::any(); });
  JobContext context(job);
  // Called directly with a context, so the job's own function does not run. The progress and
  // message checked next are set by printcheck_job itself at its end.
  const PrintReport r = printcheck_job(context, cube, IDENTITY, PrintSettings{});
  EXPECT_EQ(r.checked, ALL_CHECKS);
  EXPECT_EQ(job.progress(), 1.0);
  EXPECT_EQ(job.message(), "done");
  // The job is the check with seed 0.
  const PrintReport plate = check_printability(mesh_of(grid_plate(60)), IDENTITY, {}, 0);
  Job again(2, "Check", {}, {}, [](JobContext&) { return std::any(); });
  JobContext again_context(again);
  EXPECT_EQ(printcheck_job(again_context, mesh_of(grid_plate(60)), IDENTITY, {}).findings[0].faces,
            plate.findings[0].faces);

  Job cancelled(3, "Check", {}, {}, [](JobContext&) { return std::any(); });
  JobContext stopped(cancelled);
  cancelled.cancel();
  EXPECT_THROW(printcheck_job(stopped, cube, IDENTITY, PrintSettings{}), JobCancelled);
}

TEST(CheckPrintability, ClosedTexturedModelsAreClosedAndOnePiece) {
  // Placed at about 40 mm, every closed textured model is closed, manifold, one part
  // and faces outward; its seams show in no finding.
  for (const auto& [name, mesh] : testing::closed_textured_models()) {
    const std::array<double, 6> b = testing::bounds_of(mesh);
    // The bounds come as minimum and maximum per axis. Dividing 40 by the largest extent brings
    // models of any unit to the same size, which keeps them inside the build volume.
    const double size = std::max({b[1] - b[0], b[3] - b[2], b[5] - b[4]});
    const PrintReport r = check_printability(mesh, scaled(40 / size, 40 / size, 40 / size));
    for (const Finding& f : r.findings) {
      const std::string action = f.action.value_or("");
      EXPECT_NE(action, FILL_HOLES) << name << ": " << f.title;
      EXPECT_NE(action, REMOVE_ISLANDS) << name << ": " << f.title;
      EXPECT_NE(action, AUTO_REPAIR) << name << ": " << f.title;
      EXPECT_NE(f.title, "Inconsistent normals") << name;
      EXPECT_NE(f.title, "Inside out") << name;
      // Searching for part of the title covers any count as well as singular and plural: "vert"
      // stands in both vertex and vertices. Other findings, such as thin walls, are allowed here.
      EXPECT_EQ(f.title.find("separate part"), std::string::npos) << name;
      EXPECT_EQ(f.title.find("non-manifold vert"), std::string::npos) << name;
    }
  }
}

}  // namespace
}  // namespace tovrik
