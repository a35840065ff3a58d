/*
 * Checks hole filling from its smallest tests upwards: segment and coplanar crossings, the face
 * index, patch orientation and folds, assembly into a mesh, Plane Fill with its fallbacks, and the
 * background job. Most cases build a small mesh, measure a Hole from a vertex loop with hole_of,
 * then either call one internal step directly or run plane_fill and inspect the FillResult. Where
 * a fast search is under test, its answer is compared with a brute-force loop written in the test.
 * Random inputs use fixed seeds, so a failure repeats. Refusal texts are compared as literal
 * strings, so rewording a message in the library means changing it here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include <vtkCellData.h>
#include <vtkFloatArray.h>
#include <vtkIntArray.h>
#include <vtkPointData.h>
#include <vtkUnsignedCharArray.h>

#include "support/fixtures.h"
#include "tovrik/core/jobs.h"
#include "tovrik/fill.h"
#include "tovrik/fill_internal.h"
#include "tovrik/geometry.h"
#include "tovrik/holes.h"
#include "tovrik/kernel/crossings_internal.h"
#include "tovrik/triangulate.h"

using namespace tovrik;
using tovrik::testing::closed_and_consistent;
using tovrik::testing::signed_volume;

namespace {

using Vec3 = Eigen::Vector3d;

using tovrik::testing::points_of;
using tovrik::testing::table;

// A hole record measured from its loop: the vector-area normal, the loop's area
// seen along it, its box's largest side as the diameter.
Hole hole_of(const PointArray& p, const std::vector<std::int64_t>& loop) {
  // Everything is measured from the loop order given, so reversing the loop flips the normal but
  // leaves area, diameter and perimeter as they are. The record is marked simple without testing
  // it; a test that needs a branched hole clears the flag itself.
  Hole h;
  h.vertices = Eigen::Map<const IdArray>(loop.data(), static_cast<Eigen::Index>(loop.size()));
  h.simple = true;
  const auto n = loop.size();
  h.edges = EdgeArray(static_cast<Eigen::Index>(n), 2);
  // The box starts inside out, with the low corner at 1e300 and the high one at −1e300, so the
  // first point visited sets both corners and no special case is needed for it.
  Vec3 center = Vec3::Zero(), lo = Vec3::Constant(1e300), hi = Vec3::Constant(-1e300);
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3 q = p.row(loop[i]).transpose();
    center += q / static_cast<double>(n);
    lo = lo.cwiseMin(q);
    hi = hi.cwiseMax(q);
    // The modulo closes the loop: for four points the last edge runs from loop[3] back to loop[0].
    // Without it the perimeter and the edge table would miss the closing side.
    h.edges.row(static_cast<Eigen::Index>(i)) << loop[i], loop[(i + 1) % n];
    h.perimeter += (p.row(loop[(i + 1) % n]) - p.row(loop[i])).norm();
  }
  // Half the cross products of successive spokes from the centre add up to the vector area. For a
  // flat rim its length is the enclosed area; for a bent one it is the area seen along its own
  // direction.
  Vec3 area = Vec3::Zero();
  for (std::size_t i = 0; i < n; ++i)
    area += 0.5 * (p.row(loop[i]).transpose() - center).cross(p.row(loop[(i + 1) % n]).transpose() - center);
  h.center = center;
  // A rim whose vector area is exactly zero has no direction to normalize, so +Z stands in for it
  // and the area on the next line comes out as 0 instead of NaN.
  h.normal = area.norm() > 0 ? Vec3(area.normalized()) : Vec3::UnitZ();
  h.area = std::abs(area.dot(h.normal));
  h.diameter = (hi - lo).maxCoeff();
  return h;
}

// A flat n×n grid over [0, n]² without the two triangles of each listed cell (i, j).
struct HoledGrid {
  // Shares its vertex numbering with the loops below: ids are handed out row by row, and the
  // removed cells leave their corner points in place, so loop ids index the mesh's points
  // directly.
  Mesh mesh;
  std::vector<std::vector<std::int64_t>> loops;  // each cell's rim, running with the mesh
};

// Vertex (i, j) has id j·(n + 1) + i. For n = 3 the cell (1, 1) therefore has the corners 5, 6, 9
// and 10, and its loop reads 5, 9, 10, 6. Loops come back in the order the cells were listed,
// which the tests rely on when they index them.
HoledGrid grid_without(int n, const std::vector<std::pair<int, int>>& cells) {
  PointArray p((n + 1) * (n + 1), 3);
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i) p.row(j * (n + 1) + i) << i, j, 0.0;
  // A set makes the lookup independent of the order of the listed cells. The loops further down
  // are built from the original list instead, to keep the caller's order.
  std::set<std::pair<int, int>> gone(cells.begin(), cells.end());
  std::vector<std::array<std::int64_t, 3>> rows;
  HoledGrid out;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      // a and b are the lower corners, c and d the upper ones. Both triangles of a cell wind
      // counter-clockwise seen from +Z, so the whole sheet faces up.
      const std::int64_t a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
      if (gone.count({i, j})) continue;
      rows.push_back({a, b, d});
      rows.push_back({a, d, c});
    }
  for (const auto& [i, j] : cells) {
    const std::int64_t a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
    // The order a, c, d, b is clockwise seen from above. The left neighbour's triangle already
    // runs its right side from a to c, so the loop goes the same way as the surrounding triangles,
    // and hole_of gives such a loop a normal along −Z.
    out.loops.push_back({a, c, d, b});
  }
  TriangleArray t(static_cast<Eigen::Index>(rows.size()), 3);
  for (std::size_t k = 0; k < rows.size(); ++k) t.row(static_cast<Eigen::Index>(k)) << rows[k][0], rows[k][1], rows[k][2];
  out.mesh = mesh_from_buffers(p, t);
  return out;
}

// Reads the points back through the buffer conversion, so the hole measurements use the
// coordinates stored in the mesh and not those it was built from.
PointArray mesh_points(vtkPolyData* mesh) { return to_buffers(mesh).points; }

// `count` points around the unit circle in the XY plane and their loop.
std::pair<PointArray, std::vector<std::int64_t>> circle(std::int64_t count) {
  // The ring is flat and does not cross itself, so any refusal of it by a search with a point
  // limit can be put down to the number of points alone.
  PointArray ring(count, 3);
  std::vector<std::int64_t> loop;
  for (Eigen::Index i = 0; i < count; ++i) {
    const double a = 2 * M_PI * i / count;
    ring.row(i) << std::cos(a), std::sin(a), 0;
    loop.push_back(i);
  }
  return {ring, loop};
}

// Sorting each row drops the winding and the starting corner, and the set drops repeats, so two
// tables compare equal when they hold the same triangles as vertex sets. Use same_direction_edges
// where the winding matters.
std::set<std::array<std::int64_t, 3>> sorted_rows(const TriangleArray& t) {
  std::set<std::array<std::int64_t, 3>> out;
  for (Eigen::Index i = 0; i < t.rows(); ++i) {
    std::array<std::int64_t, 3> r = {t(i, 0), t(i, 1), t(i, 2)};
    std::sort(r.begin(), r.end());
    out.insert(r);
  }
  return out;
}

// The number of shared edges run in the same direction by the patch and the mesh.
int same_direction_edges(const TriangleArray& patch, const TriangleArray& mesh) {
  // Two neighbouring triangles that face the same way run their common edge in opposite
  // directions. A patch that fits the mesh therefore scores 0 here, and each rim edge that runs
  // the same way in both adds one.
  std::set<std::pair<std::int64_t, std::int64_t>> directed;
  for (Eigen::Index f = 0; f < mesh.rows(); ++f)
    for (int k = 0; k < 3; ++k) directed.insert({mesh(f, k), mesh(f, (k + 1) % 3)});
  int same = 0;
  for (Eigen::Index f = 0; f < patch.rows(); ++f)
    for (int k = 0; k < 3; ++k) same += directed.count({patch(f, k), patch(f, (k + 1) % 3)});
  return same;
}

}  // namespace

// ---- crossing tests --------------------------------------------------------------

TEST(SegmentHits, OnlyStrictPassesThroughTheInteriorCount) {
  const Vec3 c0(0, 0, 0), c1(1, 0, 0), c2(0, 1, 0);
  struct Case {
    const char* name;
    Vec3 p0, p1;
    bool hits;
  };
  // The triangle covers x + y < 1 in the plane z = 0. (0.25, 0.25) sums to 0.5 and is inside;
  // (0.75, 0.75) sums to 1.5 and is beside it. Touching cases must be false, since a patch
  // legitimately meets its surroundings at edges and corners.
  const Case cases[] = {
      {"through the interior", {0.25, 0.25, -1}, {0.25, 0.25, 1}, true},
      {"ends on the triangle", {0.25, 0.25, 0}, {0.25, 0.25, 1}, false},
      {"stops short of it", {0.25, 0.25, 0.5}, {0.25, 0.25, 1}, false},
      {"through an edge", {0.5, 0, -1}, {0.5, 0, 1}, false},
      {"through a corner", {0, 0, -1}, {0, 0, 1}, false},
      {"passes beside it", {0.75, 0.75, -1}, {0.75, 0.75, 1}, false},
      {"lies in its plane", {-1, 0.25, 0}, {2, 0.25, 0}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(_segment_hits(c.p0, c.p1, c0, c1, c2), c.hits) << c.name;
  // The matrix form agrees with the single test.
  PointArray p0(2, 3), p1(2, 3);
  p0 << 0.25, 0.25, -1, 0.75, 0.75, -1;
  p1 << 0.25, 0.25, 1, 0.75, 0.75, 1;
  // One row holds the three corners of a triangle one after another as nine numbers. The result
  // has a row for each segment and a column for each triangle.
  CornerArray tri(1, 9);
  tri << 0, 0, 0, 1, 0, 0, 0, 1, 0;
  const auto m = _segments_hit_triangles(p0, p1, tri);
  EXPECT_TRUE(m(0, 0));
  EXPECT_FALSE(m(1, 0));
}

TEST(CoplanarOverlaps, SharedAreaCountsTouchingDoesNot) {
  const Vec3 big[3] = {{0, 0, 0}, {4, 0, 0}, {0, 4, 0}};
  struct Case {
    const char* name;
    Vec3 other[3];
    bool overlaps;
  };
  // The last argument, 3.0, is a length of the order of the triangles: the far corners of the big
  // one lie √((8/3)² + (4/3)²) ≈ 2.98 from its centroid. The brute-force test further down passes
  // the larger of the two triangles' distances in the same place.
  const Case cases[] = {
      {"shares an edge's positions", {{4, 0, 0}, {0, 4, 0}, {4, 4, 0}}, false},
      {"lies inside", {{0.5, 0.5, 0}, {1, 0.5, 0}, {0.5, 1, 0}}, true},
      {"edges cross", {{1, -1, 0}, {2, 2, 0}, {3, -1, 0}}, true},
      {"apart", {{5, 5, 0}, {6, 5, 0}, {5, 6, 0}}, false},
      {"touches at a corner", {{4, 0, 0}, {5, 0, 0}, {5, 1, 0}}, false},
      {"inside but lifted off the plane", {{0.5, 0.5, 0.1}, {1, 0.5, 0.1}, {0.5, 1, 0.1}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_coplanar_overlaps(big, c.other, 3.0), c.overlaps) << c.name;
    // Swapping the arguments guards against a test that only looks for corners of one triangle
    // inside the other, which would miss containment one way round.
    EXPECT_EQ(_coplanar_overlaps(c.other, big, 3.0), c.overlaps) << c.name << " (swapped)";
  }
}

// The cells, box culling and blocks of the patch test give exactly what a test of
// every pair gives.
TEST(CrossingMask, MatchesEveryPairTested) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> coordinate(0.0, 10.0), offset(-0.8, 0.8);
  // Centres spread over a cube of side 10 with corners at most 0.8 away per axis give a mix of
  // crossing and free triangles. Each triangle has its own three ids at first, so random
  // neighbours are not skipped as sharing a corner.
  const int count = 600;
  PointArray points(3 * count, 3);
  TriangleArray faces(count, 3);
  for (int t = 0; t < count; ++t) {
    const Vec3 centre(coordinate(random), coordinate(random), coordinate(random));
    for (int k = 0; k < 3; ++k)
      points.row(3 * t + k) = (centre + Vec3(offset(random), offset(random), offset(random))).transpose();
    faces.row(t) << 3 * t, 3 * t + 1, 3 * t + 2;
  }
  // A few triangles share a corner id with another one: never compared.
  faces(1, 0) = faces(0, 0);
  // The patch rows are also part of the other faces. A triangle shares all its ids with itself, so
  // the shared-corner rule keeps it from being reported as overlapping itself.
  const TriangleArray patch = faces.topRows(200);
  const TriangleArray others = faces;
  auto corners = [&](const TriangleArray& t, Eigen::Index r, Vec3* c) {
    for (int k = 0; k < 3; ++k) c[k] = points.row(t(r, k)).transpose();
  };
  // The distance from the centroid to the farthest corner; the larger value of a pair sets the
  // scale handed to the coplanar test.
  auto reach = [](const Vec3* c) {
    const Vec3 g = (c[0] + c[1] + c[2]) / 3.0;
    return std::max({(c[0] - g).norm(), (c[1] - g).norm(), (c[2] - g).norm()});
  };
  Mask expected = Mask::Constant(patch.rows(), false);
  for (Eigen::Index i = 0; i < patch.rows(); ++i)
    for (Eigen::Index j = 0; j < others.rows(); ++j) {
      bool shared = false;
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) shared |= patch(i, a) == others(j, b);
      if (shared) continue;
      Vec3 a[3], b[3];
      corners(patch, i, a);
      corners(others, j, b);
      bool hit = _coplanar_overlaps(a, b, std::max(reach(a), reach(b)));
      // Two triangles that cross outside a common plane have an edge of one passing through the
      // other, so all three edges are tried in both directions. Testing one direction alone would
      // miss a large triangle pierced by a small one.
      for (int k = 0; k < 3; ++k) {
        hit |= _segment_hits(a[k], a[(k + 1) % 3], b[0], b[1], b[2]);
        hit |= _segment_hits(b[k], b[(k + 1) % 3], a[0], a[1], a[2]);
      }
      expected(i) = expected(i) || hit;
    }
  // These two guards keep the comparison meaningful: a mask of all false or all true could match
  // by accident, so the random scene must contain both outcomes.
  ASSERT_GT(expected.count(), 5);
  ASSERT_LT(expected.count(), patch.rows());
  const Mask mask = _crossing_mask(points, patch, others);
  EXPECT_TRUE((mask == expected).all());
  EXPECT_TRUE(_patch_intersects_mesh(points, patch, others));
  // With the last argument set, the search may stop once it has found a crossing, so the mask can
  // be incomplete. It is therefore held to two weaker rules: at least one hit is marked, and
  // nothing is marked that the full test leaves clear.
  const Mask first = _crossing_mask(points, patch, others, true);
  EXPECT_GE(first.count(), 1);
  EXPECT_TRUE((first && !expected).count() == 0);
}

TEST(CrossingMask, NeighboursAreNeverComparedAndFarFacesNeverCross) {
  // Two triangles folded through each other at a shared corner id.
  const PointArray p = points_of({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {1, 1, -1}, {1, 1, 1}, {50, 50, 50},
                                  {51, 50, 50}, {50, 51, 50}});
  const TriangleArray patch = table({{0, 1, 2}});
  EXPECT_FALSE(_crossing_mask(p, patch, table({{0, 3, 4}}))(0));
  // The same segment on its own triangle crosses.
  const PointArray q = points_of({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0.5, 0.5, -1}, {0.5, 0.5, 1}, {3, 3, 0}});
  // Here the segment from (0.5, 0.5, −1) to (0.5, 0.5, 1) passes well inside the patch triangle,
  // where x + y stays below 2, and the two triangles have no id in common, so the pair is really
  // compared.
  EXPECT_TRUE(_crossing_mask(q, patch, table({{3, 4, 5}}))(0));
  EXPECT_FALSE(_crossing_mask(p, patch, table({{5, 6, 7}}))(0));
  // An empty patch has to give an empty mask, not an error, since callers may ask about a patch
  // without triangles.
  EXPECT_EQ(_crossing_mask(p, TriangleArray(0, 3), table({{5, 6, 7}})).size(), 0);
}

// ---- the face index --------------------------------------------------------------

TEST(FaceIndex, NearFindsExactlyTheFacesWhoseBoxesMeetTheQuery) {
  Mesh mesh = tovrik::testing::sphere(24);
  MeshBuffers b = to_buffers(mesh);
  // One very long triangle across the sphere.
  PointArray points(b.points.rows() + 2, 3);
  points.topRows(b.points.rows()) = b.points;
  points.row(b.points.rows()) << -5, -5, 0;
  points.row(b.points.rows() + 1) << 5, 5, 0.1;
  TriangleArray faces(b.triangles.rows() + 1, 3);
  faces.topRows(b.triangles.rows()) = b.triangles;
  // The long triangle's box covers nearly the whole sphere, so most queries meet it. An index that
  // files faces by position alone, without regard to their length, would lose it.
  faces.row(b.triangles.rows()) << 0, b.points.rows(), b.points.rows() + 1;
  const FaceIndex index(points, faces);
  EXPECT_EQ(index.size(), faces.rows());
  std::mt19937 random(3);
  std::uniform_real_distribution<double> where(-1.2, 1.2), size(0.0, 0.4);
  for (int q = 0; q < 40; ++q) {
    PointArray corners(2, 3);
    corners.row(0) << where(random), where(random), where(random);
    corners.row(1) = corners.row(0) + Eigen::RowVector3d(size(random), size(random), size(random));
    // The first query has no extent at all, so it depends on the padding and on comparisons that
    // include equality.
    if (q == 0) corners.row(1) = corners.row(0);  // a single point
    const Eigen::RowVector3d lo = corners.colwise().minCoeff(), hi = corners.colwise().maxCoeff();
    // The brute-force test has to use the same margin as the index, a millionth of the query's
    // largest side but at least a millionth of a unit. With another margin, faces that just touch
    // the query could be in one list and not the other.
    const double pad = 1e-6 * std::max((hi - lo).maxCoeff(), 1.0);
    std::vector<std::int64_t> expected;
    for (Eigen::Index f = 0; f < faces.rows(); ++f) {
      bool meets = true;
      for (int k = 0; k < 3; ++k) {
        const double flo = std::min({points(faces(f, 0), k), points(faces(f, 1), k), points(faces(f, 2), k)});
        const double fhi = std::max({points(faces(f, 0), k), points(faces(f, 1), k), points(faces(f, 2), k)});
        meets &= flo <= hi[k] + pad && fhi >= lo[k] - pad;
      }
      if (meets) expected.push_back(f);
    }
    // The expected ids were collected in ascending order, so this also requires near_rows to
    // return them sorted and without repeats, which the binary searches below depend on.
    EXPECT_EQ(index.near_rows(corners), expected) << "query " << q;
  }
  // A query at one vertex finds every face at it; rings add their neighbours.
  const std::int64_t v = 100;
  PointArray at(1, 3);
  at.row(0) = points.row(v);
  const std::vector<std::int64_t> found = index.near_rows(at);
  std::vector<std::int64_t> around, ring;
  std::set<std::int64_t> neighbours;
  for (Eigen::Index f = 0; f < faces.rows(); ++f)
    if ((faces.row(f).array() == v).any()) {
      around.push_back(f);
      for (int k = 0; k < 3; ++k) neighbours.insert(faces(f, k));
    }
  // A face at v has v inside its box, so the point query must return it. The reverse does not
  // hold: a box may contain v although its face does not touch it, and so the test asks only for
  // inclusion.
  for (std::int64_t f : around) EXPECT_TRUE(std::binary_search(found.begin(), found.end(), f));
  for (Eigen::Index f = 0; f < faces.rows(); ++f)
    for (int k = 0; k < 3; ++k)
      if (neighbours.count(faces(f, k))) {
        ring.push_back(f);
        // Leaving after the first matching corner enters a face once, even when two or three of
        // its corners are neighbours of v.
        break;
      }
  // With no corner points the box search adds nothing and the result comes from the vertex ids
  // alone: zero rings gives the faces at v, one ring also the faces touching any vertex of those.
  EXPECT_EQ(index.near_rows(PointArray(0, 3), {v}, 0), around);
  EXPECT_EQ(index.near_rows(PointArray(0, 3), {v}, 1), ring);
  EXPECT_EQ(sorted_rows(index.near(PointArray(0, 3), {v}, 0)), sorted_rows(_faces_at(faces, {v})));
}

TEST(FaceIndex, NearIsExactOverAMeshLargeEnoughForManyTrees) {
  // About 260,000 short faces: the index holds them in several trees, and queries at
  // face centres and across the sphere meet the cuts between them.
  const MeshBuffers b = to_buffers(tovrik::testing::large_sphere(262144));
  const FaceIndex index(b.points, b.triangles);
  const TriangleArray& faces = b.triangles;
  std::mt19937 random(5);
  std::uniform_int_distribution<Eigen::Index> face(0, faces.rows() - 1);
  std::uniform_real_distribution<double> where(-55.0, 55.0), size(0.0, 3.0);
  for (int q = 0; q < 40; ++q) {
    PointArray corners(2, 3);
    // Even queries are single points at a face's centre, which lies inside that face's own box.
    // Odd ones are boxes up to 3 wide in X and Y and up to 60 tall, long enough to cut through
    // much of the sphere.
    if (q % 2 == 0) {
      const Eigen::Index f = face(random);
      corners.row(0) = (b.points.row(faces(f, 0)) + b.points.row(faces(f, 1)) + b.points.row(faces(f, 2))) / 3.0;
      corners.row(1) = corners.row(0);
    } else {
      corners.row(0) << where(random), where(random), where(random);
      corners.row(1) = corners.row(0) + Eigen::RowVector3d(size(random), size(random), 20.0 * size(random));
    }
    const Eigen::RowVector3d lo = corners.colwise().minCoeff(), hi = corners.colwise().maxCoeff();
    const double pad = 1e-6 * std::max((hi - lo).maxCoeff(), 1.0);
    std::vector<std::int64_t> expected;
    for (Eigen::Index f = 0; f < faces.rows(); ++f) {
      bool meets = true;
      for (int k = 0; k < 3 && meets; ++k) {
        const double x = b.points(faces(f, 0), k), y = b.points(faces(f, 1), k), z = b.points(faces(f, 2), k);
        meets = std::min({x, y, z}) <= hi[k] + pad && std::max({x, y, z}) >= lo[k] - pad;
      }
      if (meets) expected.push_back(f);
    }
    // Guards the even queries against comparing two empty lists: the face whose centre was taken
    // has to be in the expected answer.
    if (q % 2 == 0) EXPECT_FALSE(expected.empty());
    EXPECT_EQ(index.near_rows(corners), expected) << "query " << q;
  }
}

// ---- patches against the mesh ----------------------------------------------------

TEST(OrientLikeMesh, TurnsAPatchThatRunsWithTheMesh) {
  const TriangleArray mesh = table({{0, 1, 2}, {0, 2, 3}});
  struct Case {
    const char* name;
    TriangleArray patch;
    bool reversed;
  };
  // The mesh runs 0→1 and 1→2. Patch edge 1→0 agrees with it and 0→1 clashes. In the last case 0→1
  // clashes while 2→1 agrees, one against one, and the patch must stay as it is: only a majority
  // of clashes turns it.
  const Case cases[] = {
      {"runs against the mesh", table({{1, 0, 4}}), false},
      {"runs with the mesh", table({{0, 1, 4}}), true},
      {"as many clashes as agreements", table({{0, 1, 4}, {2, 1, 5}}), false},
  };
  for (const Case& c : cases) {
    const TriangleArray out = _orient_like_mesh(c.patch, mesh, 6);
    TriangleArray turned = c.patch;
    // Swapping the first and last columns reverses each triangle's winding, so (0, 1, 4) becomes
    // (4, 1, 0). The tables are compared corner by corner, so a reversal done by another swap
    // would fail even though the winding were right.
    turned.col(0) = c.patch.col(2);
    turned.col(2) = c.patch.col(0);
    EXPECT_EQ(out, c.reversed ? turned : c.patch) << c.name;
  }
}

TEST(FoldTests, FoldedCompareTheNormalsAcrossEachSharedEdge) {
  // (0, 1, 2) faces +Z; the second triangle turns about the shared edge 0–1.
  auto pair_with = [](double y, double z) {
    return points_of({{0, 0, 0}, {1, 0, 0}, {0.5, 1, 0}, {0.5, y, z}});
  };
  // The second triangle's normal is (0, z, −y) before scaling, so its cosine against +Z is −y /
  // √(y² + z²). With y = 1 and z = √24 that is −1/5; with y = 3 and z = √91 it is −3/10. The
  // cosine at which a pair counts as folded lies between these two.
  const TriangleArray faces = table({{0, 1, 2}, {1, 0, 3}});
  EXPECT_FALSE(_folded(pair_with(-1, 0), faces));                   // flat
  EXPECT_FALSE(_folded(pair_with(1, std::sqrt(24.0)), faces));      // cosine −0.2
  EXPECT_TRUE(_folded(pair_with(3, std::sqrt(91.0)), faces));       // cosine −0.3
  EXPECT_FALSE(_folded(pair_with(1, std::sqrt(24.0)), table({{0, 1, 2}})));
  // The second row uses vertex 1 twice and has no area. Its normal must come back as zeros:
  // dividing by its length would give NaN, and comparisons of cosines with NaN are false whichever
  // way they are asked.
  const auto [normals, areas] = _triangle_normals(pair_with(-1, 0), table({{0, 1, 2}, {0, 1, 1}}));
  EXPECT_NEAR(normals(0, 2), 1.0, 1e-12);
  EXPECT_NEAR(areas(0), 0.5, 1e-12);
  EXPECT_EQ(normals.row(1).norm(), 0.0);
}

TEST(FoldTests, SeamFoldedBackNeedsMoreThanHalfOfTheSharedEdges) {
  // Three mesh triangles with one free edge each (0–1, 3–4, 8–9); patch triangles on
  // those edges either continue the surface or lie back over it.
  const PointArray p = points_of({{0, 0, 0}, {1, 0, 0}, {0.5, -1, 0}, {10, 0, 0}, {11, 0, 0},
                                  {10.5, -1, 0}, {0.5, 1, 0}, {10.5, -0.9, 0.05}, {20, 0, 0},
                                  {21, 0, 0}, {20.5, -1, 0}, {20.5, -0.9, 0.05}});
  const TriangleArray mesh = table({{0, 1, 2}, {3, 4, 5}, {8, 9, 10}});
  // Triangle (1, 0, 6) carries on from its neighbour, while (4, 3, 7) lies almost on top of the
  // mesh triangle it joins. One fold in two shared edges is exactly half and passes; adding (9, 8,
  // 11) makes two in three, which is more than half.
  const TriangleArray half = table({{1, 0, 6}, {4, 3, 7}});
  const TriangleArray most = table({{1, 0, 6}, {4, 3, 7}, {9, 8, 11}});
  EXPECT_FALSE(_seam_folded_back(p, half, mesh));
  EXPECT_TRUE(_seam_folded_back(p, most, mesh));
  EXPECT_FALSE(_seam_folded_back(p, table({{6, 7, 11}}), mesh));  // no shared edge
}

TEST(FoldTests, FlipFoldsSwapsTheDiagonalOfAFoldedPairOnce) {
  // Split along 0–2, the halves of the quadrilateral 0 1 2 3 lie on one side of it.
  const PointArray p = points_of({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0.9, 0.5, 0}, {5, 5, 5}});
  // The first triangle faces up and the second, with (1, 1) × (0.9, 0.5) = −0.4, faces down. Their
  // areas of 0.5 and 0.2 overlap. Along the other diagonal, 1–3, the halves have areas 0.25 and
  // 0.05, both facing up, and together they cover the real 0.3.
  TriangleArray patch = table({{0, 1, 2}, {0, 2, 3}});
  const auto [n, a] = _triangle_normals(p, patch);
  ASSERT_LT(n.row(0).dot(n.row(1)), FOLD_COSINE);
  EXPECT_EQ(_flip_folds(p, patch, TriangleArray(0, 3)), 1);
  EXPECT_EQ(sorted_rows(patch), sorted_rows(table({{1, 2, 3}, {0, 1, 3}})));
  EXPECT_FALSE(_folded(p, patch));
  // Unfolded: nothing changes.
  const TriangleArray before = patch;
  EXPECT_EQ(_flip_folds(p, patch, TriangleArray(0, 3)), 0);
  EXPECT_EQ(patch, before);
  // The other diagonal already exists around the patch: no flip.
  TriangleArray again = table({{0, 1, 2}, {0, 2, 3}});
  // The surrounding triangle (1, 3, 4) already uses edge 1–3. Flipping would put two patch
  // triangles on it as well, making three on one edge, so the fold is kept and the count is 0.
  EXPECT_EQ(_flip_folds(p, again, table({{1, 3, 4}})), 0);
  EXPECT_EQ(again, table({{0, 1, 2}, {0, 2, 3}}));
}

// ---- assembly --------------------------------------------------------------------

namespace {

// Builds a finished fill by hand, so _assemble can be tested with patches that the fill methods
// themselves would not produce. New points are numbered from the mesh's point count upwards within
// each fill.
HoleFill fill_with(const Hole& hole, const TriangleArray& faces, PointArray new_points = PointArray(0, 3)) {
  HoleFill f;
  f.hole = hole;
  f.faces = faces;
  f.new_points = std::move(new_points);
  return f;
}

}  // namespace

TEST(Assemble, RefusesPatchesThatClashAndKeepsTheOthers) {
  HoledGrid g = grid_without(4, {{0, 0}, {2, 2}});
  const PointArray p = mesh_points(g.mesh);
  const Hole a = hole_of(p, g.loops[0]), b = hole_of(p, g.loops[1]);
  const auto& la = g.loops[0];
  const auto& lb = g.loops[1];
  const TriangleArray faces = faces_of(g.mesh);
  struct Case {
    const char* name;
    std::vector<HoleFill> fills;
    std::vector<std::string> errors;
  };
  // A triangle of the mesh next to hole a (cell (1, 0)): a = 1, b = 2, d = 7.
  std::vector<Case> cases;
  // Fills are taken in order and checked against the mesh together with the patches accepted
  // before them. That is why the later cases refuse the second fill and keep the first: whichever
  // comes first wins.
  cases.push_back({"two clean patches",
                   {fill_with(a, table({{la[0], la[1], la[2]}, {la[0], la[2], la[3]}})),
                    fill_with(b, table({{lb[0], lb[1], lb[2]}, {lb[0], lb[2], lb[3]}}))},
                   {"", ""}});
  cases.push_back({"a patch repeating a mesh triangle",
                   {fill_with(a, table({{faces(0, 0), faces(0, 1), faces(0, 2)}}))},
                   {"the patch would cover a triangle that is already there (a flap attached at one "
                    "vertex, not a hole)"}});
  cases.push_back({"two triangles over the same three vertices",
                   {fill_with(a, table({{la[0], la[1], la[2]}, {la[2], la[1], la[0]}}))},
                   {"the patch would cover a triangle that is already there (a flap attached at one "
                    "vertex, not a hole)"}});
  // Each rim edge of hole b has one mesh triangle beside it, and the first patch adds the second.
  // The lone triangle of the next fill would be the third on edge lb[0]–lb[1].
  cases.push_back({"a third triangle on an edge that has two",
                   {fill_with(b, table({{lb[0], lb[1], lb[2]}, {lb[0], lb[2], lb[3]}})),
                    fill_with(b, table({{lb[0], lb[1], 0}}))},
                   {"", "the patch would create non-manifold edges"}});
  cases.push_back({"a patch on the same hole as an earlier one",
                   {fill_with(a, table({{la[0], la[1], la[2]}, {la[0], la[2], la[3]}})),
                    fill_with(a, table({{la[0], la[1], la[2]}, {la[0], la[2], la[3]}}))},
                   {"", "the patch would cover a triangle that is already there (a flap attached at one "
                        "vertex, not a hole)"}});
  for (Case& c : cases) {
    const FillResult r = _assemble(g.mesh, c.fills);
    ASSERT_EQ(r.fills.size(), c.errors.size()) << c.name;
    std::int64_t added = 0;
    // A refusal is written in two places, the returned fills and the caller's own vector, and it
    // clears the faces. Code that walks the result has to look at ok() before it reads the faces,
    // as the count below does.
    for (std::size_t i = 0; i < c.errors.size(); ++i) {
      EXPECT_EQ(r.fills[i].error, c.errors[i]) << c.name << " fill " << i;
      EXPECT_EQ(c.fills[i].error, c.errors[i]) << c.name << ": the caller's fills see the refusals";
      EXPECT_EQ(r.fills[i].faces.has_value(), c.errors[i].empty()) << c.name;
      if (r.fills[i].ok()) added += r.fills[i].faces->rows();
    }
    EXPECT_EQ(r.mesh->GetNumberOfCells(), faces.rows() + added) << c.name;
    const IdArray patch = r.patch_faces();
    // Patch triangles are appended behind the mesh's own, so the first of them has the id that was
    // the old triangle count, and existing triangle ids stay valid.
    ASSERT_EQ(patch.size(), added) << c.name;
    if (added) EXPECT_EQ(patch(0), faces.rows()) << c.name;
  }
}

TEST(Assemble, AnEdgeThatAlreadyHasThreeTrianglesIsNoRefusal) {
  // A fin: edge 0–1 carries three triangles; a patch adds a fourth.
  const Mesh fin = tovrik::testing::fin();
  const PointArray p = mesh_points(fin);
  Hole h = hole_of(p, {0, 1, 2});
  PointArray extra(1, 3);
  extra << 0.5, 0.5, -1;
  // Three triangles around edge 0–1 use five points, 0 to 4, so id 5 is the added one. The edge
  // was non-manifold before the patch came, so the patch is not blamed for it; only a patch that
  // itself brings an edge above two is refused.
  std::vector<HoleFill> fills = {fill_with(h, table({{1, 0, 5}}), extra)};
  const FillResult r = _assemble(fin, fills);
  EXPECT_TRUE(r.fills[0].ok()) << r.fills[0].error;
  EXPECT_EQ(r.added_points(), 1);
}

TEST(Assemble, NewPointsAreNumberedAfterAcceptedFillsAndCarryTheirRimValues) {
  HoledGrid g = grid_without(6, {{0, 0}, {2, 2}, {4, 4}});
  const PointArray p = mesh_points(g.mesh);
  const vtkIdType n = g.mesh->GetNumberOfPoints();
  // Per-vertex colours and texture coordinates, a per-triangle array.
  auto colours = vtkSmartPointer<vtkUnsignedCharArray>::New();
  colours->SetName("RGB");
  colours->SetNumberOfComponents(3);
  colours->SetNumberOfTuples(n);
  auto uvs = vtkSmartPointer<vtkFloatArray>::New();
  uvs->SetName("UV");
  uvs->SetNumberOfComponents(2);
  uvs->SetNumberOfTuples(n);
  // The values encode the vertex id, so a copied value shows which rim vertex it came from. The
  // grid has 7 × 7 = 49 points, so the modulo does not wrap any of them.
  for (vtkIdType i = 0; i < n; ++i) {
    const double c[3] = {double(i % 256), 0, 0};
    colours->SetTuple(i, c);
    const double t[2] = {double(i), -double(i)};
    uvs->SetTuple(i, t);
  }
  // Colours and texture coordinates are set as the active scalars and coordinates, and are read
  // back through the same roles from the result, so losing the role counts as a failure just like
  // losing the array.
  g.mesh->GetPointData()->SetScalars(colours);
  g.mesh->GetPointData()->SetTCoords(uvs);
  auto labels = vtkSmartPointer<vtkIntArray>::New();
  labels->SetName("label");
  labels->SetNumberOfTuples(g.mesh->GetNumberOfCells());
  labels->Fill(1);
  g.mesh->GetCellData()->AddArray(labels);

  // Each fill: a fan from one new point at the cell's centre, close to rim corner 0.
  auto fan = [&](std::size_t k, double shift) {
    const auto& l = g.loops[k];
    const Hole h = hole_of(p, l);
    PointArray centre(1, 3);
    // Moved by 0.2 in both X and Y, the new point is about 0.28 from corner 0 and farther from the
    // other three, so there is no tie over which rim vertex its values come from.
    centre.row(0) = p.row(l[0]) + Eigen::RowVector3d(shift, shift, 0);
    // All three fans call their new point n. They are written without knowing of each other, so
    // _assemble has to renumber them; otherwise the fills would all point at the same vertex.
    const std::int64_t c = n;  // the fill's own first new point
    return fill_with(h, table({{l[0], l[1], c}, {l[1], l[2], c}, {l[2], l[3], c}, {l[3], l[0], c}}),
                     centre);
  };
  std::vector<HoleFill> fills = {fan(0, 0.2), fan(1, 0.2), fan(2, 0.2)};
  // The middle one is refused: its blend ring overlaps the first one's.
  fills[0].moved_ids = IdArray::Constant(1, g.loops[0][0]);
  fills[0].moved_points = PointArray(1, 3);
  fills[0].moved_points << 0, 0, 0.5;
  fills[1].moved_ids = IdArray::Constant(1, g.loops[0][0]);
  fills[1].moved_points = PointArray(1, 3);
  fills[1].moved_points << 0, 0, 0.7;
  const FillResult r = _assemble(g.mesh, fills);
  EXPECT_TRUE(r.fills[0].ok());
  EXPECT_EQ(r.fills[1].error,
            "its blend rings overlap those of another hole filled with it; fill it on its own "
            "afterwards, or use fewer blend rings");
  EXPECT_TRUE(r.fills[2].ok());
  EXPECT_EQ(r.added_points(), 2);
  ASSERT_EQ(r.mesh->GetNumberOfPoints(), n + 2);
  const MeshBuffers out = to_buffers(r.mesh);
  EXPECT_EQ(out.points.row(g.loops[0][0]), Eigen::RowVector3d(0, 0, 0.5));
  // The third fill's new point follows the first fill's only.
  const TriangleArray last = out.triangles.bottomRows(4);
  // The third fill wrote its point as 49. The refused second fill takes no number, so the point
  // becomes 50, not 51. Counting refused fills would leave a gap and point the triangles past the
  // end of the table.
  EXPECT_EQ(last.col(2).minCoeff(), n + 1);
  EXPECT_EQ(last.col(2).maxCoeff(), n + 1);
  EXPECT_EQ(r.patch_faces().size(), 8);
  vtkDataArray* rgb = r.mesh->GetPointData()->GetScalars();
  vtkDataArray* uv = r.mesh->GetPointData()->GetTCoords();
  ASSERT_NE(rgb, nullptr);
  ASSERT_NE(uv, nullptr);
  // Point 49 belongs to the first fill and takes the colour of vertex 0; point 50 belongs to the
  // third and takes the texture coordinates of its corner 0, vertex 32.
  EXPECT_EQ(rgb->GetTuple(n)[0], double(g.loops[0][0] % 256));
  EXPECT_EQ(uv->GetTuple(n + 1)[0], double(g.loops[2][0]));
  // The label array has one value per old triangle and none for the patch, so it is dropped once
  // triangles are added. When nothing is accepted, as below, the counts still match and it stays.
  EXPECT_EQ(r.mesh->GetCellData()->GetNumberOfArrays(), 0);

  // Nothing accepted: a deep copy that keeps its per-triangle arrays.
  std::vector<HoleFill> none = {HoleFill{}};
  none[0].error = "refused";
  const FillResult copy = _assemble(g.mesh, none);
  EXPECT_NE(copy.mesh.Get(), g.mesh.Get());
  EXPECT_EQ(copy.mesh->GetNumberOfCells(), g.mesh->GetNumberOfCells());
  EXPECT_NE(copy.mesh->GetCellData()->GetArray("label"), nullptr);
  EXPECT_EQ(copy.patch_faces().size(), 0);
}

// ---- Plane Fill ------------------------------------------------------------------

TEST(PlaneFill, ClosesTheCubeWithoutItsTop) {
  Mesh cube = tovrik::testing::open_cube();
  MeshBuffers b = to_buffers(cube);
  // Scaled to an edge of 10, the closed cube has to enclose 10³ = 1000. The volume is signed, so
  // the test also fails if the whole surface ends up facing inward.
  b.points *= 10.0;
  cube = mesh_from_buffers(b);
  const Hole top = hole_of(b.points, {4, 5, 6, 7});
  const FillResult r = plane_fill(cube, {top});
  ASSERT_EQ(r.filled().size(), 1u) << r.fills[0].error;
  EXPECT_EQ(r.fills[0].faces->rows(), 2);
  EXPECT_EQ(r.added_points(), 0);
  EXPECT_EQ(r.mesh->GetNumberOfPoints(), 8);
  EXPECT_TRUE(closed_and_consistent(r.mesh));
  EXPECT_NEAR(signed_volume(r.mesh), 1000.0, 1e-9);
  EXPECT_EQ(r.fills[0].deviation, 0.0);
  EXPECT_EQ(r.fills[0].note, "");
}

TEST(PlaneFill, ASquareHoleInASheetGetsTwoTrianglesAgainstTheMesh) {
  HoledGrid g = grid_without(3, {{1, 1}});
  const PointArray p = mesh_points(g.mesh);
  // Either direction of the loop gives the same patch.
  for (bool reversed : {false, true}) {
    // The loop's direction decides the sign of the hole's normal, and the patch must not depend on
    // it: the zero count of same-direction edges below shows it was turned to suit the mesh both
    // times.
    std::vector<std::int64_t> loop = g.loops[0];
    if (reversed) std::reverse(loop.begin(), loop.end());
    Hole h = hole_of(p, loop);
    const HoleFill f = plane_fill_hole(g.mesh, h);
    ASSERT_TRUE(f.ok()) << f.error;
    EXPECT_EQ(f.faces->rows(), 2);
    EXPECT_EQ(f.deviation, 0.0);
    EXPECT_EQ(f.max_distance, 0.0);
    EXPECT_EQ(same_direction_edges(*f.faces, faces_of(g.mesh)), 0);
    EXPECT_EQ(sorted_rows(*f.faces).size(), 2u);
  }
}

TEST(PlaneFill, RefusalsComeInTheirOrder) {
  HoledGrid g = grid_without(3, {{1, 1}});
  const PointArray p = mesh_points(g.mesh);
  const Hole square = hole_of(p, g.loops[0]);
  // Each record is a copy of a good square with one property spoiled, so a case reaches the check
  // it is meant for. The mesh itself is unchanged; the checks read these values from the Hole.
  Hole branched = square;
  branched.simple = false;
  Hole two = square;
  two.vertices.conservativeResize(2);
  Hole slit = square;
  slit.area = 0.0;
  struct Case {
    const char* name;
    Hole hole;
    std::optional<Vec3> normal;
    std::string error;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The slit is also given a zero normal, so its message shows that the area is checked before the
  // normal. The edge-on case has corners at x = 1 and 2, each 0.5 from the centre, and 0.5 over a
  // size of 1 gives the 50.0% in the text.
  const Case cases[] = {
      {"branched", branched, std::nullopt, "its boundary branches (holes touch at a vertex)"},
      {"two points", two, std::nullopt, "it has fewer than three boundary points"},
      {"slit", slit, Vec3(0, 0, 0), "it has no area: its two sides lie on each other (a seam or a slit)"},
      {"zero normal", square, Vec3(0, 0, 0), "the plane normal is zero"},
      {"non-finite normal", square, Vec3(nan, 0, 1), "the plane normal is zero"},
      {"seen edge-on", square, Vec3(1, 0, 0), "it is not flat enough: deviation 50.0% of its size is "
                                               "above the 2.0% limit; raise Max deviation to fill it anyway"},
  };
  for (const Case& c : cases) EXPECT_EQ(plane_fill_hole(g.mesh, c.hole, c.normal).error, c.error) << c.name;
}

TEST(PlaneFill, FlatnessIsMeasuredAgainstTheLimit) {
  // A square rim whose corners rise and fall by h: rms distance h, size 1.
  auto saddle = [](double h) {
    return points_of({{0, 0, h}, {1, 0, -h}, {1, 1, h}, {0, 1, -h}});
  };
  // All four corners are 0.0346 from the mean plane, so the rms and the largest distance agree.
  // Over a size of 1 that is 3.46%, printed as 3.5%.
  const PointArray p = saddle(0.0346);
  const Mesh mesh = mesh_from_buffers(p, TriangleArray(0, 3));
  const Hole h = hole_of(p, {0, 1, 2, 3});
  const HoleFill refused = plane_fill_hole(mesh, h);
  EXPECT_EQ(refused.error,
            "it is not flat enough: deviation 3.5% of its size is above the 2.0% limit; raise Max "
            "deviation to fill it anyway");
  EXPECT_NEAR(refused.deviation, 0.0346, 1e-12);
  EXPECT_NEAR(refused.max_distance, 0.0346, 1e-12);
  // At exactly the limit it goes in.
  const HoleFill at_limit = plane_fill_hole(mesh, h, std::nullopt, refused.deviation);
  EXPECT_TRUE(at_limit.ok()) << at_limit.error;
  EXPECT_FALSE(plane_fill_hole(mesh, h, std::nullopt, refused.deviation * (1 - 1e-9)).ok());
}

TEST(PlaneFill, AGivenNormalAlongWhichTheRimOverlapsItselfHasNoFallback) {
  // A skew rim whose view along Z is a bow tie.
  const PointArray p = points_of({{0, 0, 0}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}});
  const Mesh mesh = mesh_from_buffers(p, TriangleArray(0, 3));
  const Hole h = hole_of(p, {0, 1, 2, 3});
  // The limit of 1.0 lets this very uneven rim past the flatness check, so the overlap is what
  // stops it. Seen along Z, the sides 0–1 and 2–3 cross at (0.5, 0.5). The caller chose the
  // direction, so no tilted or 3D patch is tried in its place.
  const HoleFill f = plane_fill_hole(mesh, h, Vec3(0, 0, 1), 1.0);
  EXPECT_EQ(f.error, "its boundary overlaps itself when seen along the plane normal");
  EXPECT_EQ(f.note, "");
}

TEST(PlaneFill, AnOpenSheetsOuterBorderIsAFlapNotAHole) {
  const Mesh sheet = tovrik::testing::grid(2);
  const PointArray p = mesh_points(sheet);
  // The border of the 3×3 points, walked around.
  const Hole border = hole_of(p, {0, 1, 2, 5, 8, 7, 6, 3});
  // A patch over the outer border covers the same square as the sheet. Turned to run against the
  // mesh along the border, it faces the opposite way at each shared edge, which is what the seam
  // test looks for.
  const HoleFill f = plane_fill_hole(sheet, border);
  EXPECT_EQ(f.error, "it would fold back onto the surface around it (a flap, not a hole)");
}

TEST(PlaneFill, APatchThroughTheSurroundingSurfaceIsRefused) {
  // A square hole with a loose vertical triangle standing through its middle.
  HoledGrid g = grid_without(3, {{1, 1}});
  MeshBuffers b = to_buffers(g.mesh);
  PointArray points(b.points.rows() + 3, 3);
  points.topRows(b.points.rows()) = b.points;
  const std::int64_t s = b.points.rows();
  // At z = 0 the standing triangle spans x from 1.35 to 1.65 at y = 1.5. Both diagonals of the
  // square hole pass through (1.5, 1.5), so neither way of splitting it avoids the obstacle.
  points.row(s) << 1.2, 1.5, -1;
  points.row(s + 1) << 1.8, 1.5, -1;
  points.row(s + 2) << 1.5, 1.5, 1;
  TriangleArray faces(b.triangles.rows() + 1, 3);
  faces.topRows(b.triangles.rows()) = b.triangles;
  faces.row(b.triangles.rows()) << s, s + 1, s + 2;
  const Mesh mesh = mesh_from_buffers(points, faces);
  const Hole h = hole_of(points, g.loops[0]);
  const HoleFill f = plane_fill_hole(mesh, h);
  EXPECT_EQ(f.error, "the flat patch would cut through the surrounding surface");
  EXPECT_EQ(f.note, "");
}

TEST(PlaneFill, TheIndexGivesTheSameFillsAsThePlainTable) {
  std::vector<std::pair<int, int>> cells;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) cells.push_back({3 * i + 1, 3 * j + 1});
  HoledGrid g = grid_without(13, cells);
  const PointArray p = mesh_points(g.mesh);
  std::vector<Hole> holes;
  for (const auto& loop : g.loops) holes.push_back(hole_of(p, loop));
  // The test needs exactly the smallest number of holes for which an index is built, here 4 × 4 =
  // 16. If the constant changes, this grid has to change with it.
  ASSERT_EQ(holes.size(), INDEX_MIN_HOLES);
  const std::vector<Hole> fewer(holes.begin(), holes.end() - 1);
  EXPECT_FALSE(fill_faces(g.mesh, fewer).indexed());
  const FillFaces indexed = fill_faces(g.mesh, holes);
  ASSERT_TRUE(indexed.indexed());
  const FillFaces plain = plain_faces(g.mesh);
  for (const Hole& h : holes) {
    const HoleFill a = plane_fill_hole(g.mesh, h, std::nullopt, DEFAULT_MAX_DEVIATION, &plain);
    const HoleFill b = plane_fill_hole(g.mesh, h, std::nullopt, DEFAULT_MAX_DEVIATION, &indexed);
    ASSERT_TRUE(a.ok()) << a.error;
    // The tables are compared row by row, not as sets: a lookup that changed the order or winding
    // of the patch triangles would make results depend on how many holes were selected.
    EXPECT_EQ(*a.faces, *b.faces);
  }
  const FillResult r = plane_fill(g.mesh, holes);
  EXPECT_EQ(r.filled().size(), holes.size());
  EXPECT_EQ(r.mesh->GetNumberOfCells(), g.mesh->GetNumberOfCells() + 2 * 16);
}

TEST(PlaneFill, TheBunnysBaseHolesCloseWatertight) {
  const auto path = tovrik::testing::data_file("stanford-bunny.obj");
  if (!path) GTEST_SKIP() << "the shared scans are not here";
  const Mesh bunny = load_surface(*path);
  const std::vector<Hole> holes = find_holes(bunny);
  ASSERT_EQ(holes.size(), 5u);
  // Three of them stray more than 2% from their planes.
  const FillResult strict = plane_fill(bunny, holes);
  EXPECT_EQ(strict.filled().size(), 2u);
  for (const HoleFill& f : strict.refused())
    EXPECT_EQ(f.error.rfind("it is not flat enough: deviation ", 0), 0u) << f.error;
  const FillResult r = plane_fill(bunny, holes, std::nullopt, 0.05);
  ASSERT_EQ(r.filled().size(), 5u);
  // Plane Fill only joins points of the rim, so the point count must not change even though five
  // holes were closed.
  EXPECT_EQ(r.mesh->GetNumberOfPoints(), bunny->GetNumberOfPoints());
  EXPECT_TRUE(closed_and_consistent(r.mesh));
  EXPECT_TRUE(find_holes(r.mesh).empty());
}

// ---- the least-area patch and untangling -----------------------------------------

TEST(MinimalPatch, LeastAreaOverTheRimAvoidingExistingEdges) {
  // A skew quadrilateral: the diagonal 1–3 spans less area than 0–2.
  const PointArray p = points_of({{0, 0, 0}, {1, 0, 0}, {1, 1, 1}, {0, 1, 0}, {0.5, 0.5, -3}});
  // Split along 1–3 the areas are 0.5 + √3/2 ≈ 1.366; along 0–2 they are 2 × √2/2 ≈ 1.414. The
  // first is smaller and is expected when nothing bars it.
  const std::vector<std::int64_t> loop = {0, 1, 2, 3};
  const auto free = _minimal_patch(p, TriangleArray(0, 3), loop);
  ASSERT_TRUE(free);
  EXPECT_EQ(sorted_rows(*free), sorted_rows(table({{0, 1, 3}, {1, 2, 3}})));
  // With 1–3 already an edge of the mesh (below the rim), the patch takes 0–2 and
  // runs the rim against the mesh.
  const TriangleArray mesh = table({{1, 0, 4}, {2, 1, 4}, {3, 2, 4}, {0, 3, 4}, {1, 3, 4}});
  const auto barred = _minimal_patch(p, mesh, loop);
  ASSERT_TRUE(barred);
  EXPECT_EQ(sorted_rows(*barred), sorted_rows(table({{0, 1, 2}, {0, 2, 3}})));
  // The mesh triangles at the rim run 1→0, 2→1 and so on, so a patch that follows the loop 0→1→2→3
  // meets each of them in the opposite direction.
  EXPECT_EQ(same_direction_edges(*barred, table({{1, 0, 4}, {2, 1, 4}, {3, 2, 4}, {0, 3, 4}})), 0);
  // Collinear points alone give no triangles; too long a rim gives none.
  EXPECT_FALSE(_minimal_patch(points_of({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}), TriangleArray(0, 3), {0, 1, 2}));
  const auto [ring, big] = circle(MINIMAL_MAX_POINTS + 1);
  // The ring would be easy to triangulate, so an empty answer shows the point limit at work. The
  // limit is there because the cost of such a search grows quickly with the rim.
  EXPECT_FALSE(_minimal_patch(ring, TriangleArray(0, 3), big));
}

namespace {

double patch_area(const PointArray& p, const TriangleArray& t) {
  double sum = 0;
  for (Eigen::Index f = 0; f < t.rows(); ++f) {
    const Vec3 a = p.row(t(f, 0)).transpose(), b = p.row(t(f, 1)).transpose(), c = p.row(t(f, 2)).transpose();
    sum += 0.5 * (b - a).cross(c - a).norm();
  }
  return sum;
}

// The exhaustive least total area over every triangulation of the loop 0..L−1.
double least_area_by_all_triangles(const PointArray& p) {
  // w(i, k) is the least area that closes the stretch from i to k with the chord i–k. It is the
  // cheapest triangle (i, m, k) plus the two stretches on either side of m. Neighbouring points
  // start at 0, since a single edge spans nothing.
  const Eigen::Index L = p.rows();
  std::vector<double> w(static_cast<std::size_t>(L * L), std::numeric_limits<double>::infinity());
  for (Eigen::Index i = 0; i + 1 < L; ++i) w[static_cast<std::size_t>(i * L + i + 1)] = 0;
  // Stretches are solved from short to long, because one of length gap needs the values of all
  // shorter ones inside it. The answer for the whole rim is w(0, L − 1).
  for (Eigen::Index gap = 2; gap < L; ++gap)
    for (Eigen::Index i = 0; i + gap < L; ++i) {
      const Eigen::Index k = i + gap;
      double& best = w[static_cast<std::size_t>(i * L + k)];
      for (Eigen::Index m = i + 1; m < k; ++m)
        best = std::min(best, patch_area(p, table({{i, m, k}})) + w[static_cast<std::size_t>(i * L + m)] +
                                  w[static_cast<std::size_t>(m * L + k)]);
    }
  return w[static_cast<std::size_t>(L - 1)];
}

}  // namespace

TEST(MinimalPatch, ARimInSpaceGetsATriangulationOfNearlyTheLeastArea) {
  // Wavy scan-like rims: the search over Delaunay triangles stays within 0.5% of the
  // least area over all triangles, and its patch closes the rim as a disc.
  std::mt19937 random(5);
  std::uniform_real_distribution<double> jitter(-0.05, 0.05);
  for (const int count : {12, 60, 150}) {
    PointArray p(count, 3);
    for (int i = 0; i < count; ++i) {
      const double a = 2 * M_PI * i / count;
      p.row(i) << 3 * std::cos(a) + jitter(random), 3 * std::sin(a) + jitter(random),
          0.4 * std::sin(4 * a) + jitter(random);
    }
    std::vector<std::int64_t> loop(static_cast<std::size_t>(count));
    std::iota(loop.begin(), loop.end(), 0);
    const auto patch = _minimal_patch(p, TriangleArray(0, 3), loop);
    ASSERT_TRUE(patch) << count;
    // A disc whose corners all lie on its rim of L points has L − 2 triangles. The edge counts
    // below agree with that: for 12 points, 10 triangles have 30 sides, which are 12 rim edges
    // once and 9 inner ones twice.
    ASSERT_EQ(patch->rows(), count - 2);
    std::map<std::pair<std::int64_t, std::int64_t>, int> uses;
    for (Eigen::Index f = 0; f < patch->rows(); ++f)
      for (int k = 0; k < 3; ++k) {
        const std::int64_t a = (*patch)(f, k), b = (*patch)(f, (k + 1) % 3);
        ++uses[{std::min(a, b), std::max(a, b)}];
      }
    for (const auto& [edge, n] : uses) {
      // Edges are stored with the smaller id first, so the closing side appears as (0, count − 1)
      // and needs its own test beside that for consecutive ids.
      const bool rim = edge.second == edge.first + 1 || (edge.first == 0 && edge.second == count - 1);
      EXPECT_EQ(n, rim ? 1 : 2) << count;
    }
    const double least = least_area_by_all_triangles(p);
    EXPECT_LE(patch_area(p, *patch), least * 1.005) << count;
    // No patch can be smaller than the exhaustive minimum, so falling below it would mean a gap or
    // a wrong area. The tiny factor allows only for the sums being added in a different order.
    EXPECT_GE(patch_area(p, *patch), least * (1 - 1e-12)) << count;
  }
}

TEST(MinimalPatch, WhenTheDelaunayTrianglesCannotCloseTheRimAllTrianglesAreSearched) {
  // A flat convex pentagon: its Delaunay triangles form one triangulation. With one
  // of its diagonals already a mesh edge, only a search over all triangles closes it.
  const PointArray p = points_of({{0, 0, 0}, {4, 0, 0}, {5, 3, 0}, {2, 5, 0}, {-1, 3, 0}, {2, 2, -1}});
  const std::vector<std::int64_t> loop = {0, 1, 2, 3, 4};
  std::array<std::int64_t, 2> diagonal{-1, -1};
  for (const auto& f : delaunay_faces(p.topRows(5)))
    for (int k = 0; k < 3; ++k) {
      const std::int64_t a = f[k], b = f[(k + 1) % 3];
      const std::int64_t lo = std::min(a, b), hi = std::max(a, b);
      // An edge is a diagonal if its ends are neither consecutive nor the pair 0 and 4. Two
      // diagonals turn up in a triangulated pentagon, and the last one seen is kept; barring
      // either is enough.
      if (hi - lo != 1 && !(lo == 0 && hi == 4)) diagonal = {lo, hi};
    }
  ASSERT_GE(diagonal[0], 0);
  const TriangleArray mesh = table({{diagonal[0], diagonal[1], 5}});
  const auto patch = _minimal_patch(p, mesh, loop);
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->rows(), 3);
  // Flat and convex: every triangulation covers the pentagon's area, 21.
  EXPECT_NEAR(patch_area(p, *patch), 21.0, 1e-9);
  for (Eigen::Index f = 0; f < patch->rows(); ++f)
    for (int k = 0; k < 3; ++k) {
      const std::int64_t a = (*patch)(f, k), b = (*patch)(f, (k + 1) % 3);
      EXPECT_FALSE(std::min(a, b) == diagonal[0] && std::max(a, b) == diagonal[1]);
    }
}

TEST(TightPatch, FlipsTheDiagonalThatAnObstaclePierces) {
  // The least-area diagonal 1–3 is pierced by a loose triangle; 0–2 is clear.
  const PointArray p = points_of({{0, 0, 0}, {1, 0, 0}, {1, 1, 1}, {0, 1, 0},
                                  {0.05, 0.1, -0.5}, {0.15, 0.1, -0.5}, {0.1, 0.1, 0.04}});
  const TriangleArray obstacle = table({{4, 5, 6}});
  // The obstacle's tip is at (0.1, 0.1, 0.04). Triangle (0, 1, 3) lies at z = 0 there, so the tip
  // pokes through it. Split along 0–2, the surface is at z = 0.1 over the same spot and passes
  // above the tip.
  TriangleArray pierced = table({{0, 1, 3}, {1, 2, 3}});
  ASSERT_TRUE(_patch_intersects_mesh(p, pierced, obstacle));
  EXPECT_TRUE(_untangle(p, pierced, obstacle));
  EXPECT_EQ(sorted_rows(pierced), sorted_rows(table({{0, 1, 2}, {0, 2, 3}})));
  EXPECT_EQ(_crossing_counts(p, pierced, obstacle).sum(), 0);
  const auto tight = _tight_patch(p, obstacle, {0, 1, 2, 3});
  ASSERT_TRUE(tight);
  EXPECT_FALSE(_patch_intersects_mesh(p, *tight, obstacle));
  // An obstacle through both diagonals' triangles cannot be untangled.
  const PointArray q = points_of({{0, 0, 0}, {1, 0, 0}, {1, 1, 1}, {0, 1, 0},
                                  {0.2, 0.5, -2}, {0.8, 0.5, -2}, {0.5, 0.5, 3}});
  // This obstacle reaches z = 3 in the middle of the square, where the surface is at 0 with one
  // diagonal and at 0.5 with the other. Flipping cannot help, so both _untangle and _tight_patch
  // have to report failure.
  TriangleArray stuck = table({{0, 1, 3}, {1, 2, 3}});
  ASSERT_TRUE(_patch_intersects_mesh(q, stuck, obstacle));
  EXPECT_FALSE(_untangle(q, stuck, obstacle));
  EXPECT_FALSE(_tight_patch(q, obstacle, {0, 1, 2, 3}));
}

TEST(ClearDirection, FindsTheSmallestClearTiltAndSkipsLongRims) {
  // A planar square seen along its normal is clear at once; the search starts at the
  // first tilt.
  const PointArray square = points_of({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
  const auto clear = _clear_direction(square, {0, 1, 2, 3}, Vec3::UnitZ());
  ASSERT_TRUE(clear);
  // The angle comes back in radians. The untilted direction is not tried, since the callers come
  // here after it has failed, so even this clear square reports the first step of 1.5°.
  EXPECT_NEAR(clear->second, 1.5 * M_PI / 180, 1e-12);
  EXPECT_NEAR(clear->first.norm(), 1.0, 1e-12);
  EXPECT_NEAR(clear->first.dot(Vec3::UnitZ()), std::cos(1.5 * M_PI / 180), 1e-12);
  // A bow tie seen along Z stays crossed within 30 degrees.
  const PointArray tie = points_of({{0, 0, 0}, {1, 1, 0}, {1, 0, 0.01}, {0, 1, 0.01}});
  EXPECT_FALSE(_clear_direction(tie, {0, 1, 2, 3}, Vec3::UnitZ()));
  const auto [ring, big] = circle(CLEAR_VIEW_MAX_POINTS + 1);
  EXPECT_FALSE(_clear_direction(ring, big, Vec3::UnitZ()));
}

TEST(FillSettings, CompareByValue) {
  FillSettings a, b;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.method, PLANE);
  b.normal = Vec3(0, 0, 1);
  // Setting the normal on one side only must count as a difference, and equal vectors set
  // separately on both sides must not.
  EXPECT_FALSE(a == b);
  a.normal = Vec3(0, 0, 1);
  EXPECT_EQ(a, b);
  a.curvature = 0.5;
  EXPECT_FALSE(a == b);
}

namespace {

// A closed thin wall (`columns` points 0.5 apart along X on each rim) leaning over by `slope` (its faces are the planes y = slope·z
// and y = thickness + slope·z), open along its top: the top rims of its two faces
// zigzag up and down by `teeth` in opposite phase, so that seen from above the
// teeth of the two faces overlap once slope × teeth exceeds the thickness.
struct Wall {
  // Points come in four rows of equal length: front bottom, front top, back bottom, back top. The
  // rim uses the two top rows.
  Mesh mesh;
  std::vector<std::int64_t> rim;
};

Wall leaning_wall(int columns, double slope, double thickness = 0.05, double teeth = 0.2) {
  const int n = columns;  // points per row
  const double height = 2.0, step = 0.5;
  PointArray p(4 * n, 3);
  auto bf = [&](int i) { return std::int64_t(i); };
  auto tf = [&](int i) { return std::int64_t(n + i); };
  auto bb = [&](int i) { return std::int64_t(2 * n + i); };
  auto tb = [&](int i) { return std::int64_t(3 * n + i); };
  for (int i = 0; i < n; ++i) {
    // On even columns the front rim is at 2.0 and the back at 1.8, on odd ones the reverse. With
    // slope 1 an even column has its front at y = 2.0 and its back at 1.85, an odd one 1.8 and
    // 2.05, so the two rims swap sides at each step.
    const double zf = height - (i % 2 ? teeth : 0.0), zb = height - (i % 2 ? 0.0 : teeth);
    p.row(bf(i)) << i * step, 0, 0;
    p.row(tf(i)) << i * step, slope * zf, zf;
    p.row(bb(i)) << i * step, thickness, 0;
    p.row(tb(i)) << i * step, thickness + slope * zb, zb;
  }
  std::vector<std::array<std::int64_t, 3>> t;
  for (int i = 0; i + 1 < n; ++i) {
    t.push_back({bf(i), bf(i + 1), tf(i + 1)});
    t.push_back({bf(i), tf(i + 1), tf(i)});
    t.push_back({bb(i), tb(i + 1), bb(i + 1)});
    t.push_back({bb(i), tb(i), tb(i + 1)});
    t.push_back({bf(i), bb(i), bb(i + 1)});
    t.push_back({bf(i), bb(i + 1), bf(i + 1)});
  }
  // The two end caps and the bottom strip leave the top as the single opening, so the filled wall
  // can be tested for being closed.
  t.push_back({bf(0), tf(0), tb(0)});
  t.push_back({bf(0), tb(0), bb(0)});
  t.push_back({bf(n - 1), tb(n - 1), tf(n - 1)});
  t.push_back({bf(n - 1), bb(n - 1), tb(n - 1)});
  TriangleArray faces(static_cast<Eigen::Index>(t.size()), 3);
  for (std::size_t k = 0; k < t.size(); ++k) faces.row(static_cast<Eigen::Index>(k)) << t[k][0], t[k][1], t[k][2];
  Wall w;
  w.mesh = mesh_from_buffers(p, faces);
  // The rim goes out along the front and returns along the back, which makes 2 × columns points:
  // 42 for 21 columns and 1002 for 501.
  for (int i = 0; i < n; ++i) w.rim.push_back(tf(i));
  for (int i = n - 1; i >= 0; --i) w.rim.push_back(tb(i));
  return w;
}

}  // namespace

TEST(PlaneFill, ARaggedRimAcrossAThinWallFallsBackInOrder) {
  struct Case {
    const char* name;
    int columns;
    double slope;
    std::string note, error;
  };
  // The cases follow the order of the fallbacks: best-fit plane, tilted plane, least-area patch in
  // space, refusal. At slope 0.26, slope × teeth is 0.052 against a thickness of 0.05, so the
  // overlap is a mere 0.002 and the smallest tilt removes it.
  const Case cases[] = {
      {"upright: clear from above", 21, 0.0, "", ""},
      {"clear at the first tilt", 21, 0.26,
       "laid flat 1.5\u00b0 off its best-fit plane, where its rim does not overlap itself", ""},
      {"no clear view within 30 degrees", 21, 1.0,
       "its rim is too ragged to lay flat, so it was triangulated across the rim in 3D", ""},
      {"too long a rim for the least-area patch", 501, 1.0, "",
       "its boundary overlaps itself when seen along the plane normal"},
  };
  for (const Case& c : cases) {
    const Wall w = leaning_wall(c.columns, c.slope);
    const PointArray p = mesh_points(w.mesh);
    const Hole h = hole_of(p, w.rim);
    std::vector<HoleFill> fills = {plane_fill_hole(w.mesh, h)};
    EXPECT_EQ(fills[0].note, c.note) << c.name;
    EXPECT_EQ(fills[0].error, c.error) << c.name;
    // A refused fill has no patch to assemble, so the checks below would have nothing to look at.
    if (!c.error.empty()) continue;
    const FillResult r = _assemble(w.mesh, fills);
    EXPECT_TRUE(r.fills[0].ok()) << c.name << ": " << r.fills[0].error;
    EXPECT_TRUE(closed_and_consistent(r.mesh)) << c.name;
    const PointArray q = mesh_points(r.mesh);
    // The patch is tested against the finished mesh, which contains the patch too, so this also
    // catches patch triangles that cut through each other. Pairs with a common vertex are skipped,
    // so the seam does not count as a crossing.
    EXPECT_FALSE(_patch_intersects_mesh(q, *r.fills[0].faces, faces_of(r.mesh))) << c.name;
  }
}

// ---- the background job ----------------------------------------------------------

TEST(FillJob, FillsEveryHoleAndReportsEachOne) {
  HoledGrid g = grid_without(6, {{1, 1}, {4, 4}});
  const PointArray p = mesh_points(g.mesh);
  const std::vector<Hole> holes = {hole_of(p, g.loops[0]), hole_of(p, g.loops[1])};
  Job job(1, "Fill", {}, {}, [](JobContext&) { return std::any(); });
  JobContext ctx(job);
  const FillResult r = fill_job(ctx, g.mesh, holes, FillSettings{});
  EXPECT_EQ(r.filled().size(), 2u);
  EXPECT_EQ(r.mesh->GetNumberOfCells(), g.mesh->GetNumberOfCells() + 4);
  EXPECT_EQ(job.progress(), 1.0);
  EXPECT_EQ(job.message(), "combining");

  // The curved method goes to Curved Fill: both square holes close.
  FillSettings curved;
  // The same context is used for a second run, so the progress and message checks for the first
  // one have to come before it.
  curved.method = std::string(CURVED);
  const FillResult c = fill_job(ctx, g.mesh, holes, curved);
  EXPECT_EQ(c.filled().size(), 2u) << c.fills[0].error;
  EXPECT_TRUE(find_holes(c.mesh).size() == 1);  // only the sheet's outer border

  // No holes: only the last report, and a copy of the mesh.
  Job empty(2, "Fill", {}, {}, [](JobContext&) { return std::any(); });
  JobContext none(empty);
  const FillResult copy = fill_job(none, g.mesh, {}, FillSettings{});
  EXPECT_TRUE(copy.fills.empty());
  // Even without holes the result is a mesh of its own, so a caller may change it without touching
  // the input.
  EXPECT_NE(copy.mesh.Get(), g.mesh.Get());
  EXPECT_EQ(copy.mesh->GetNumberOfCells(), g.mesh->GetNumberOfCells());
  EXPECT_EQ(empty.message(), "combining");

  // A cancelled job stops at its first report.
  Job cancelled(3, "Fill", {}, {}, [](JobContext&) { return std::any(); });
  JobContext stopped(cancelled);
  // Cancelling does not interrupt anything by itself; it takes effect when fill_job next reports.
  // Set before the call, it has to surface as JobCancelled and not as a partial result.
  cancelled.cancel();
  EXPECT_THROW(fill_job(stopped, g.mesh, holes, FillSettings{}), JobCancelled);
}
