#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/combinable.h"
#include "support/fixtures.h"
#include "tovrik/adaptive.h"
#include "tovrik/adaptive_internal.h"
#include "tovrik/blend_internal.h"
#include "tovrik/booleans.h"
#include "tovrik/core/jobs.h"
#include "tovrik/corpus.h"

using namespace tovrik;

namespace {

// A flat (n+1)×(n+1) grid over [0,1]²: vertex i + (n+1)·j at (i/n, j/n).
MeshBuffers flat_grid(int n) {
  MeshBuffers g;
  g.points.resize((n + 1) * (n + 1), 3);
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i) g.points.row(i + (n + 1) * j) << double(i) / n, double(j) / n, 0.0;
  g.triangles.resize(2 * n * n, 3);
  int t = 0;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const int v = i + (n + 1) * j;
      g.triangles.row(t++) << v, v + 1, v + n + 2;
      g.triangles.row(t++) << v, v + n + 2, v + n + 1;
    }
  return g;
}

Mask flags(Eigen::Index n, std::initializer_list<int> on) {
  Mask m = Mask::Constant(n, false);
  for (int v : on) m[v] = true;
  return m;
}

bool has_point(const PointArray& p, const Eigen::RowVector3d& q) {
  for (Eigen::Index v = 0; v < p.rows(); ++v)
    if ((p.row(v).array() == q.array()).all()) return true;
  return false;
}

constexpr double inf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(CollapseShortEdges, FixedEndsStayAndFreeEdgesMeetHalfway) {
  MeshBuffers g = flat_grid(4);
  g.points.row(6) << 0.48, 0.25, 0.0;  // edge 6–7 is 0.02 long
  const Labels labels = Labels::LinSpaced(32, 0, 31).cast<std::int8_t>() ;
  const Eigen::RowVector3d seven = g.points.row(7);
  // Only 6 may move: it goes onto 7, which keeps its exact coordinates.
  CollapseResult onto = collapse_short_edges(g.points, g.triangles, labels, flags(25, {6}), 0.05, inf);
  EXPECT_EQ(onto.collapsed, 1);
  EXPECT_EQ(onto.mesh.points.rows(), 24);
  EXPECT_EQ(onto.mesh.faces.rows(), 30);
  EXPECT_TRUE(has_point(onto.mesh.points, seven));
  // Every surviving triangle kept its own label: the labels left are distinct.
  std::vector<int> left(onto.mesh.source.data(), onto.mesh.source.data() + onto.mesh.source.size());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(std::unique(left.begin(), left.end()), left.end());
  // Both free: the midpoint.
  CollapseResult half = collapse_short_edges(g.points, g.triangles, labels, flags(25, {6, 7}), 0.05, inf);
  EXPECT_EQ(half.collapsed, 1);
  EXPECT_TRUE(has_point(half.mesh.points, Eigen::RowVector3d(0.49, 0.25, 0.0)));
  EXPECT_FALSE(has_point(half.mesh.points, seven));
  // No edge short enough: the inputs come back as they are.
  CollapseResult none = collapse_short_edges(g.points, g.triangles, labels, flags(25, {6}), 0.01, inf);
  EXPECT_EQ(none.collapsed, 0);
  EXPECT_EQ(none.mesh.faces, g.triangles);
}

TEST(CollapseShortEdges, RefusesOpenEdgesNeighboursAndLongResults) {
  MeshBuffers g = flat_grid(4);
  g.points.row(1) << 0.48, 0.0, 0.0;  // boundary edge 1–2
  const Labels labels = Labels::Zero(32);
  EXPECT_EQ(collapse_short_edges(g.points, g.triangles, labels, flags(25, {1, 2}), 0.05, inf).collapsed, 0);

  MeshBuffers h = flat_grid(4);
  h.points.row(6) << 0.48, 0.25, 0.0;  // 6–7: 0.02
  h.points.row(8) << 0.53, 0.25, 0.0;  // 7–8: 0.03, shares vertex 7
  const Mask inner = flags(25, {6, 7, 8, 11, 12, 13, 16, 17, 18});
  CollapseResult first = collapse_short_edges(h.points, h.triangles, labels, inner, 0.05, inf);
  EXPECT_EQ(first.collapsed, 1);  // the shorter one only
  EXPECT_TRUE(has_point(first.mesh.points, Eigen::RowVector3d(0.49, 0.25, 0.0)));
  // A collapse that would leave an edge longer than `high` is refused.
  EXPECT_EQ(collapse_short_edges(h.points, h.triangles, labels, inner, 0.025, 0.2).collapsed, 0);
}

TEST(CollapseShortEdges, OnlyModeWithTinyMovesFixedSurfaceByLittle) {
  MeshBuffers g = flat_grid(4);
  g.points.row(6) << 0.48, 0.25, 0.0;
  const Labels labels = Labels::Zero(32);
  Mask only = Mask::Constant(32, false);
  // Triangle (6, 7, 12) is marked; nothing is free.
  for (Eigen::Index t = 0; t < 32; ++t)
    if (g.triangles(t, 0) == 6 && g.triangles(t, 1) == 7) only[t] = true;
  ASSERT_EQ(only.count(), 1);
  const Mask fixed = Mask::Constant(25, false);
  EXPECT_EQ(collapse_short_edges(g.points, g.triangles, labels, fixed, 0, inf, &only).collapsed, 0);
  CollapseResult r = collapse_short_edges(g.points, g.triangles, labels, fixed, 0, inf, &only, 0.05);
  EXPECT_EQ(r.collapsed, 1);
  // The higher id (7) stays where it was.
  EXPECT_TRUE(has_point(r.mesh.points, g.points.row(7)));
  EXPECT_FALSE(has_point(r.mesh.points, g.points.row(6)));
}

TEST(FlipForValence, FlipsNonDelaunayFlatPairsOnly) {
  // f = (a, b, c), g = (b, a, d): both angles opposite a–b are wide.
  PointArray p(4, 3);
  p << 0, 0, 0, 2, 0, 0, 1, 0.2, 0, 1, -0.2, 0;
  TriangleArray f(2, 3);
  f << 0, 1, 2, 1, 0, 3;
  Labels s(2);
  s << 0, 1;
  const Mask all = Mask::Constant(4, true);
  FlipResult r = flip_for_valence(p, f, s, all);
  ASSERT_EQ(r.flipped, 1);
  TriangleArray want(2, 3);
  want << 0, 3, 2, 3, 1, 2;
  EXPECT_EQ(r.faces, want);
  EXPECT_TRUE((r.source == s).all());
  // A fixed corner, or a crease sharper than 20°, stops it.
  EXPECT_EQ(flip_for_valence(p, f, s, flags(4, {0, 1, 2})).flipped, 0);
  PointArray creased = p;
  creased(2, 2) = 0.2;
  creased(3, 2) = 0.2;
  EXPECT_EQ(flip_for_valence(creased, f, s, all).flipped, 0);
}

TEST(RelaxTangentially, MovesAlongTheSurfaceAndUndoesTurns) {
  const MeshBuffers ball = to_buffers(tovrik::testing::sphere(16));
  Mask free = Mask::Constant(ball.points.rows(), false);
  for (Eigen::Index v = 0; v < free.size(); v += 3) free[v] = true;
  const PointArray moved = relax_tangentially(ball.points, ball.triangles, free, 0.5);
  std::vector<std::int64_t> local;
  for (Eigen::Index t = 0; t < ball.triangles.rows(); ++t)
    for (int j = 0; j < 3; ++j)
      if (free[ball.triangles(t, j)]) { local.push_back(t); break; }
  TriangleArray lf(static_cast<Eigen::Index>(local.size()), 3);
  for (std::size_t i = 0; i < local.size(); ++i) lf.row(static_cast<Eigen::Index>(i)) = ball.triangles.row(local[i]);
  const PointArray normals = _unit_vertex_normals(ball.points, lf);
  bool any = false;
  for (Eigen::Index v = 0; v < moved.rows(); ++v) {
    const Eigen::RowVector3d step = moved.row(v) - ball.points.row(v);
    if (!free[v]) EXPECT_TRUE((moved.row(v).array() == ball.points.row(v).array()).all());
    EXPECT_NEAR(step.dot(normals.row(v)), 0.0, 1e-12);
    any |= step.norm() > 1e-6;
  }
  EXPECT_TRUE(any);

  // A huge step would turn triangles over: their corners go back.
  MeshBuffers g = flat_grid(4);
  const PointArray far = relax_tangentially(g.points, g.triangles, flags(25, {6, 12}), 6.0);
  const PointArray before = _normals(g.points, g.triangles), after = _normals(far, g.triangles);
  for (Eigen::Index t = 0; t < g.triangles.rows(); ++t) EXPECT_GE(before.row(t).dot(after.row(t)), 0.3) << t;
}

TEST(SubdivideNearBand, SplitsCoarseTrianglesIntoFourAndLeavesThinOnes) {
  // Two unit triangles folded at their shared edge, one from A and one from B.
  PointArray p(4, 3);
  p << 0, 0, 0, 1, 0, 0, 0.5, 0.866, 0, 0.5, -0.5, 0.7;
  TriangleArray f(2, 3);
  f << 0, 1, 2, 1, 0, 3;
  Labels s(2);
  s << 0, 1;
  const BandTriangles r = subdivide_near_band(p, f, s, 0.1, 0.6, 1);
  EXPECT_EQ(r.faces.rows(), 8);
  EXPECT_EQ(r.points.rows(), 9);
  EXPECT_EQ((r.source == 0).count(), 4);
  EXPECT_NEAR(_area(r.points, r.faces), _area(p, f), 1e-12);
  EXPECT_TRUE((r.points.topRows(4).array() == p.array()).all());
  // Thin triangles (a short edge) stay whole.
  PointArray thin = p;
  thin.row(2) << 0.1, 0.05, 0.0;
  thin.row(3) << 0.9, -0.03, 0.05;
  EXPECT_EQ(subdivide_near_band(thin, f, s, 0.1, 0.6).faces.rows(), 2);
}

TEST(Compact, DropsRepeatedCornersAndUnusedVertices) {
  PointArray p = PointArray::Random(5, 3);
  TriangleArray f(3, 3);
  f << 0, 1, 2, 2, 2, 3, 4, 2, 1;
  Labels s(3);
  s << 5, 6, 7;
  const LocalMesh c = _compact(p, f, s, flags(5, {3, 4}));
  TriangleArray want(2, 3);
  want << 0, 1, 2, 3, 2, 1;
  EXPECT_EQ(c.faces, want);
  EXPECT_EQ(c.points.rows(), 4);
  EXPECT_EQ(c.points.row(3), p.row(4));
  EXPECT_EQ(c.source[1], 7);
  EXPECT_TRUE(c.free[3]);
  EXPECT_FALSE(c.free[2]);
}

// ---- folds ------------------------------------------------------------------------

namespace {

// The ids of a triangle table's rows equal to (a, b, c).
std::int64_t row_of(const TriangleArray& f, std::int64_t a, std::int64_t b, std::int64_t c) {
  for (Eigen::Index t = 0; t < f.rows(); ++t)
    if (f(t, 0) == a && f(t, 1) == b && f(t, 2) == c) return t;
  return -1;
}

std::vector<std::int64_t> ids_of(const IdArray& ids) { return {ids.data(), ids.data() + ids.size()}; }

}  // namespace

TEST(FacePairs, PairsConsecutiveTrianglesOfEachEdge) {
  // Three triangles on edge 0–1 give two pairs; triangle 3 shares edge 1–2 with 0.
  const TriangleArray f = tovrik::testing::table({{0, 1, 2}, {1, 0, 3}, {0, 1, 4}, {2, 1, 5}});
  const EdgeArray pairs = face_pairs(f, 6);
  std::vector<std::array<std::int64_t, 2>> got;
  for (Eigen::Index i = 0; i < pairs.rows(); ++i) got.push_back({pairs(i, 0), pairs(i, 1)});
  // Edge 1–2 is triangle 3's first edge but triangle 0's second: all first edges come first.
  const std::vector<std::array<std::int64_t, 2>> want = {{0, 1}, {1, 2}, {3, 0}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(face_pairs(tovrik::testing::table({{0, 1, 2}}), 3).rows(), 0);
}

TEST(FoldedFaces, FinIsFoldedRightAngleAndSliverAreNot) {
  const double deg = 3.14159265358979323846 / 180.0;
  struct Case {
    const char* name;
    std::array<double, 3> apex;  // the second triangle's third corner
    bool folded;
  };
  const Case cases[] = {
      {"zero-thickness fin", {0.5, 0.8, 0.0}, true},
      {"right angle", {0.5, 0.0, 1.0}, false},
      {"flat continuation", {0.5, -0.8, 0.0}, false},
      {"fin with a 1.5 degree sliver", {0.5, 0.5 * std::tan(1.5 * deg), 0.0}, true},
      {"fin with a 0.5 degree sliver", {0.5, 0.5 * std::tan(0.5 * deg), 0.0}, false},
  };
  for (const Case& c : cases) {
    const PointArray p = tovrik::testing::points_of({{0, 0, 0}, {1, 0, 0}, {0.5, 1, 0}, c.apex});
    const TriangleArray f = tovrik::testing::table({{0, 1, 2}, {1, 0, 3}});
    const std::vector<std::int64_t> want = c.folded ? std::vector<std::int64_t>{0, 1} : std::vector<std::int64_t>{};
    EXPECT_EQ(ids_of(folded_faces(p, f)), want) << c.name;
    const EdgeArray pairs = face_pairs(f, 4);
    EXPECT_EQ(ids_of(folded_faces(p, f, &pairs)), want) << c.name;
  }
}

TEST(Untangle, MovesOnlyTangledFreeVerticesBackIntoTheirRing) {
  MeshBuffers g = flat_grid(4);
  g.points.row(12) << 0.8, 0.5, 0.0;  // pushed past its neighbour 13
  ASSERT_GT(folded_faces(g.points, g.triangles).size(), 0);
  const PointArray out = untangle(g.points, g.triangles, flags(25, {12}));
  EXPECT_EQ(folded_faces(out, g.triangles).size(), 0);
  EXPECT_NEAR((out.row(12) - Eigen::RowVector3d(0.5, 0.5, 0.0)).norm(), 0.0, 1e-12);
  for (Eigen::Index v = 0; v < 25; ++v)
    if (v != 12) EXPECT_TRUE((out.row(v).array() == g.points.row(v).array()).all()) << v;
  // A fixed tangle stays; nothing folded: nothing moves.
  EXPECT_TRUE((untangle(g.points, g.triangles, flags(25, {})).array() == g.points.array()).all());
  const MeshBuffers flat = flat_grid(4);
  EXPECT_TRUE((untangle(flat.points, flat.triangles, flags(25, {6, 12, 18})).array() == flat.points.array()).all());
}

TEST(FlipFoldedPairs, FlipsTheOtherDiagonalButNeverOntoAnExistingEdge) {
  // f = (a, b, c) faces +Z, g = (b, a, d) faces −Z with d beyond c: g lies over f.
  const PointArray p = tovrik::testing::points_of(
      {{0, 0, 0}, {1, 0, 0}, {0.5, 0.3, 0}, {0.5, 0.8, 0}, {0.2, 0.55, 0}});
  const TriangleArray pair = tovrik::testing::table({{0, 1, 2}, {1, 0, 3}});
  IdArray folded(2);
  folded << 0, 1;
  const FoldFlips flipped = flip_folded_pairs(p, pair, folded);
  ASSERT_EQ(flipped.flips, 1);
  EXPECT_EQ(flipped.faces.row(0), Eigen::RowVector3<std::int64_t>(0, 3, 2));
  EXPECT_EQ(flipped.faces.row(1), Eigen::RowVector3<std::int64_t>(3, 1, 2));
  EXPECT_EQ(folded_faces(p, flipped.faces).size(), 0);

  // The same pair beside a triangle that already uses c–d: flipping would give that
  // edge a third triangle, so nothing is flipped.
  const TriangleArray beside = tovrik::testing::table({{0, 1, 2}, {1, 0, 3}, {3, 2, 4}});
  const FoldFlips refused = flip_folded_pairs(p, beside, folded);
  EXPECT_EQ(refused.flips, 0);
  EXPECT_EQ(refused.faces, beside);

  const FoldFlips none = flip_folded_pairs(p, pair, IdArray(0));
  EXPECT_EQ(none.flips, 0);
  EXPECT_EQ(none.faces, pair);
}

TEST(RepairFolds, LeavesAnUnfoldedMeshAloneAndUndoesATangle) {
  const MeshBuffers flat = flat_grid(4);
  const Labels labels = Labels::LinSpaced(32, 0, 31).cast<std::int8_t>();
  const Mask inner = flags(25, {6, 7, 8, 11, 12, 13, 16, 17, 18});
  const LocalMesh same = repair_folds(flat.points, flat.triangles, labels, inner);
  EXPECT_EQ(same.faces, flat.triangles);
  EXPECT_TRUE((same.points.array() == flat.points.array()).all());
  EXPECT_TRUE((same.source == labels).all());

  MeshBuffers g = flat_grid(4);
  g.points.row(12) << 0.8, 0.5, 0.0;
  const LocalMesh mended = repair_folds(g.points, g.triangles, labels, inner, 4, 0.01);
  EXPECT_EQ(folded_faces(mended.points, mended.faces).size(), 0);
  EXPECT_EQ(mended.source.size(), mended.faces.rows());
}

TEST(OverlapsNearby, FindsAChangedTriangleLyingOnANeighbourTwoRingsAway) {
  // A triangle hinged at grid corner 0 lies flat over the cell of vertex 6, which is
  // two rings from it and shares no vertex with it.
  MeshBuffers g = flat_grid(4);
  PointArray p(27, 3);
  p.topRows(25) = g.points;
  p.row(25) << 0.30, 0.34, 0.0;
  p.row(26) << 0.34, 0.30, 0.0;
  TriangleArray f(33, 3);
  f.topRows(32) = g.triangles;
  f.row(32) << 0, 26, 25;
  Mask changed = Mask::Constant(33, false);
  changed[32] = true;
  EXPECT_TRUE(_overlaps_nearby(p, f, changed));
  // Grid triangles touch their neighbours only along edges and at corners.
  Mask cell = Mask::Constant(32, false);
  cell[row_of(g.triangles, 6, 7, 12)] = true;
  EXPECT_FALSE(_overlaps_nearby(g.points, g.triangles, cell));
  EXPECT_FALSE(_overlaps_nearby(p, f, Mask::Constant(33, false)));
}

TEST(FaceKeys, NameTrianglesByCornerPositions) {
  const PointArray p = tovrik::testing::points_of({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  // The same triangles renumbered, as a compaction would leave them.
  const PointArray q = tovrik::testing::points_of({{0, 0, 1}, {0, 1, 0}, {0, 0, 0}, {1, 0, 0}});
  const auto keys = _face_keys(p, tovrik::testing::table({{0, 1, 2}, {2, 0, 1}, {0, 1, 3}}));
  const auto moved = _face_keys(q, tovrik::testing::table({{2, 3, 1}, {2, 3, 0}}));
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_NE(keys[0], keys[2]);
  EXPECT_EQ(moved[0], keys[0]);
  EXPECT_EQ(moved[1], keys[2]);
  EXPECT_EQ(CornerKeyHash{}(moved[0]), CornerKeyHash{}(keys[1]));
}

// ---- detail and fairing ----------------------------------------------------------

TEST(DetailLevel, SmoothBandsAreNearZeroAndTextureRaisesIt) {
  const MeshBuffers ball = to_buffers(tovrik::testing::sphere(32));
  const Lengths distance = Lengths::Constant(ball.points.rows(), 1.0);
  const double smooth = detail_level(ball.points, ball.triangles, distance, 2.0);
  EXPECT_LT(smooth, 0.005);
  // Offsets along the normals of a tenth of the edge length are texture.
  PointArray rough = ball.points;
  std::mt19937 random(3);
  std::uniform_real_distribution<double> offset(-0.01, 0.01);
  for (Eigen::Index v = 0; v < rough.rows(); ++v) rough.row(v) *= 1.0 + offset(random);
  const double textured = detail_level(rough, ball.triangles, distance, 2.0);
  EXPECT_GT(textured, 0.02);
  // A seeded sample repeats exactly.
  EXPECT_EQ(detail_level(rough, ball.triangles, distance, 2.0, 50),
            detail_level(rough, ball.triangles, distance, 2.0, 50));
  // Beyond the radius, on the seam, or with too few neighbours nothing is fitted.
  EXPECT_EQ(detail_level(rough, ball.triangles, distance, 1.0), 0.0);
  EXPECT_EQ(detail_level(rough, ball.triangles, Lengths::Zero(rough.rows()), 2.0), 0.0);
  const MeshBuffers square = flat_grid(1);
  EXPECT_EQ(detail_level(square.points, square.triangles, Lengths::Constant(4, 1.0), 2.0), 0.0);
}

TEST(CotangentLaplacian, RowsSumToZeroWithPositiveClippedWeights) {
  MeshBuffers g = flat_grid(3);
  g.points.row(5) << 0.34, 0.3333333333333333, 0.0;  // nearly a sliver next to vertex 4
  struct Case {
    const char* name;
    MeshBuffers mesh;
  };
  const Case cases[] = {{"sphere", to_buffers(tovrik::testing::sphere(12))}, {"open grid", g}};
  for (const Case& c : cases) {
    const SparseMatrix l = cotangent_laplacian(c.mesh.points, c.mesh.triangles);
    ASSERT_EQ(l.rows(), c.mesh.points.rows());
    Eigen::VectorXd sum = Eigen::VectorXd::Zero(l.rows());
    for (int col = 0; col < l.outerSize(); ++col)
      for (SparseMatrix::InnerIterator it(l, col); it; ++it) {
        sum[it.row()] += it.value();
        if (it.row() == it.col()) EXPECT_EQ(it.value(), -1.0) << c.name;
        else EXPECT_GT(it.value(), 0.0) << c.name;
      }
    EXPECT_LT(sum.cwiseAbs().maxCoeff(), 1e-12) << c.name;
  }
  // A vertex no triangle uses keeps the row of −I.
  const PointArray p = tovrik::testing::points_of({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}});
  const SparseMatrix lonely = cotangent_laplacian(p, tovrik::testing::table({{0, 1, 2}}));
  EXPECT_EQ(lonely.coeff(3, 3), -1.0);
  EXPECT_EQ(lonely.row(3).sum(), -1.0);
}

TEST(FairBand, KeepsAPlanarBandAndFlattensABump) {
  const MeshBuffers g = flat_grid(8);
  Mask free = Mask::Constant(81, false);
  std::vector<std::int64_t> inner;
  for (int j = 2; j <= 6; ++j)
    for (int i = 2; i <= 6; ++i) free[i + 9 * j] = true, inner.push_back(i + 9 * j);
  const std::optional<PointArray> flat = fair_band(g.points, g.triangles, free);
  ASSERT_TRUE(flat.has_value());
  ASSERT_EQ(flat->rows(), 25);
  for (std::size_t i = 0; i < inner.size(); ++i)
    EXPECT_LT((flat->row(static_cast<Eigen::Index>(i)) - g.points.row(inner[i])).norm(), 1e-12);

  // A shallow bump (normals nearly upright) is faired back to the plane.
  PointArray bumped = g.points;
  for (std::int64_t v : inner) bumped(v, 2) = 0.001;
  bumped(40, 2) = 0.002;
  const std::optional<PointArray> faired = fair_band(bumped, g.triangles, free);
  ASSERT_TRUE(faired.has_value());
  EXPECT_LT(faired->col(2).cwiseAbs().maxCoeff(), 1e-4);

  EXPECT_EQ(fair_band(g.points, g.triangles, Mask::Constant(81, false))->rows(), 0);
}

// ---- Adaptive Union --------------------------------------------------------------

namespace {

MeshBuffers moved_by(MeshBuffers b, double x, double y = 0.0, double z = 0.0) {
  b.points.col(0).array() += x;
  b.points.col(1).array() += y;
  b.points.col(2).array() += z;
  return b;
}

struct Joined {
  Mesh mesh;
  Labels source;
};

Joined united(const MeshBuffers& a, const MeshBuffers& b) {
  BooleanResult r = boolean(a, b, Operation::UNION);
  return {r.mesh, *r.source};
}

// Two overlapping smooth spheres: one seam circle, no crease near it.
const Joined& two_balls() {
  static const Joined joined = united(to_buffers(tovrik::testing::sphere(24)),
                                      moved_by(to_buffers(tovrik::testing::sphere(24)), 1.2));
  return joined;
}

Job idle_job() {
  return Job(1, "Adaptive union", {}, {}, [](JobContext&) { return std::any(); });
}

}  // namespace

TEST(AdaptiveUnion, RebuildsTheBandAndKeepsEverythingElseExactly) {
  const Joined& in = two_balls();
  const MeshBuffers before = to_buffers(in.mesh);
  const AdaptiveResult r = adaptive_union(in.mesh, in.source, 0.3);
  ASSERT_TRUE(r.ok()) << r.error;
  const MeshBuffers after = to_buffers(r.mesh);
  EXPECT_TRUE(tovrik::testing::closed_and_consistent(r.mesh));
  EXPECT_EQ(r.source.size(), after.triangles.rows());
  EXPECT_EQ(r.band.size(), after.triangles.rows());
  EXPECT_EQ(r.triangles_before, before.triangles.rows());
  EXPECT_EQ(r.band_triangles, r.band.count());
  EXPECT_GT(r.rebuilt.count(), 0);
  EXPECT_TRUE((r.rebuilt <= r.band).all());
  EXPECT_DOUBLE_EQ(r.edge_length, 0.3 / 5.0);
  EXPECT_GT(r.min_angle_after, adaptive::MIN_ANGLE_WARNING);
  EXPECT_GT(r.max_displacement, 0.0);
  EXPECT_LE(r.max_displacement, 0.3);
  // Every input triangle farther than twice the radius from the seam is still there,
  // corner for corner.
  const Lengths distance = _distance(before.points, before.triangles, in.source, inf);
  std::unordered_set<CornerKey, CornerKeyHash> output_keys;
  for (const CornerKey& k : _face_keys(after.points, after.triangles)) output_keys.insert(k);
  const std::vector<CornerKey> keys = _face_keys(before.points, before.triangles);
  std::int64_t far = 0;
  for (Eigen::Index t = 0; t < before.triangles.rows(); ++t) {
    if ((distance(before.triangles.row(t)).array() <= 0.6).any()) continue;
    ++far;
    ASSERT_TRUE(output_keys.count(keys[static_cast<std::size_t>(t)])) << t;
  }
  EXPECT_GT(far, before.triangles.rows() / 2);
  // Both sides of the join stay labelled.
  EXPECT_GT((r.source == 0).count(), 0);
  EXPECT_GT((r.source == 1).count(), 0);
}

TEST(AdaptiveUnion, RefusalsNameTheirReasonAndKeepTheInput) {
  const Joined& balls = two_balls();
  const Joined apart = united(to_buffers(tovrik::testing::closed_cube()),
                              moved_by(to_buffers(tovrik::testing::closed_cube()), 3.0));
  // B's edges run through A's face: the seam meets a sharp edge at distance 0.
  const Joined cubes = united(to_buffers(tovrik::testing::closed_cube()),
                              moved_by(to_buffers(tovrik::testing::closed_cube(0.5)), 0.75, 0.25, 0.25));
  struct Case {
    const char* name;
    const Joined* in;
    double radius;
    std::string error;
  };
  const Case cases[] = {
      {"zero radius", &balls, 0.0, "Nothing to join: the radius must be larger than zero"},
      {"negative radius", &balls, -1.0, "Nothing to join: the radius must be larger than zero"},
      {"no seam", &apart, 0.2,
       "Nothing to join: there is no seam (A and B do not touch, or one lies wholly inside the other)"},
      {"seam into a cube edge", &cubes, 0.1,
       std::string(adaptive::NEAR_SHARP_EDGE) + " 0 from the seam; the seam runs into it; use a smooth union"},
  };
  for (const Case& c : cases) {
    const AdaptiveResult r = adaptive_union(c.in->mesh, c.in->source, c.radius);
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.mesh->GetNumberOfCells(), c.in->mesh->GetNumberOfCells()) << c.name;
    EXPECT_NE(r.mesh.Get(), c.in->mesh.Get()) << c.name;
    EXPECT_EQ(r.band.count(), 0) << c.name;
    EXPECT_TRUE((r.source == c.in->source).all()) << c.name;
  }
}

TEST(AdaptiveUnion, CorpusJoinsMeetTheirExpectations) {
  // The Boolean cases of the defect corpus with their expected adaptive outcomes:
  // coarse CAD faces, a ball in a box face, a peg near a box edge, six close seams.
  struct Case {
    const char* corpus;
    double radius;
    ShownLength display_scale;
    std::string error;  // "" for a join
  };
  const Case cases[] = {
      {"cad_plate_post", 0.3, 1.0, ""},
      {"cad_plate_post", 0.6, 1.0, ""},
      {"cad_box_sphere", 0.1, 1.0, ""},
      {"cad_box_sphere", 0.25, 1.0, ""},
      {"cad_box_peg_edge", 0.12, 1.0, ""},
      {"cad_box_peg_edge", 0.3, 10.0,
       std::string(adaptive::NEAR_SHARP_EDGE) + " 2.25 from the seam; use a radius under 1.8, or a smooth union"},
      {"cad_box_peg_edge", 0.3, ShownLength(0.001, "m"),
       std::string(adaptive::NEAR_SHARP_EDGE) + " 0.225 mm from the seam; use a radius under 0.18 mm, or a smooth union"},
      {"cad_cube_sphere", 0.05, 1.0,
       std::string(adaptive::SEAMS_TOO_CLOSE) +
           " (0.0151 apart), so their bands would overlap; use a radius under 0.00603, or a smooth union"},
  };
  for (const Case& c : cases) {
    const auto entry = std::find_if(CASES.begin(), CASES.end(), [&](const CaseEntry& e) { return e.name == c.corpus; });
    ASSERT_NE(entry, CASES.end()) << c.corpus;
    const tovrik::Case input = entry->build();
    const bool intersect = input.expected.value("operation", std::string()) == "intersection";
    const BooleanResult b = boolean(input.mesh, input.other, intersect ? Operation::INTERSECTION : Operation::UNION);
    const AdaptiveResult r = adaptive_union(b.mesh, *b.source, c.radius, std::nullopt, nullptr, c.display_scale);
    EXPECT_EQ(r.error, c.error) << c.corpus << " " << c.radius;
    if (c.error.empty()) {
      EXPECT_TRUE(tovrik::testing::closed_and_consistent(r.mesh)) << c.corpus << " " << c.radius;
      EXPECT_GT(r.rebuilt.count(), 0) << c.corpus;
      EXPECT_LE(r.max_displacement, c.radius) << c.corpus;
      // A closed join can be combined again, also by a box over the join.
      Eigen::Index t = 0;
      while (t < r.rebuilt.size() && !r.rebuilt[t]) ++t;
      ASSERT_LT(t, r.rebuilt.size()) << c.corpus;
      const Eigen::Vector3d at(r.mesh->GetPoint(faces_of(r.mesh)(t, 0)));
      tovrik::testing::expect_combinable(r.mesh, at, 2.0 * c.radius, std::string(c.corpus) + " " + std::to_string(c.radius));
    }
  }
}

TEST(AdaptivePrecheck, BandOfFiveHundredThousandPassesAndOneMoreIsRefused) {
  // A long roof: a ridge of `rows` cells whose two slopes come from A and B. With a
  // radius under one cell every triangle touches the ridge, so the band holds
  // 4 × rows triangles; one more in the plane of a slope past the ridge's end adds one.
  const std::int64_t rows = adaptive::MAX_BAND_TRIANGLES / 4;
  PointArray p(3 * (rows + 1) + 1, 3);
  for (std::int64_t j = 0; j <= rows; ++j)
    for (int i = 0; i < 3; ++i) p.row(3 * j + i) << i - 1.0, double(j), i == 1 ? 0.2 : 0.0;
  p.row(3 * (rows + 1)) << 0.0, rows + 0.5, 0.2;
  TriangleArray f(4 * rows + 1, 3);
  Labels source(4 * rows + 1);
  for (std::int64_t j = 0; j < rows; ++j)
    for (int i = 0; i < 2; ++i) {
      const std::int64_t v = 3 * j + i;
      f.row(4 * j + 2 * i) << v, v + 1, v + 4;
      f.row(4 * j + 2 * i + 1) << v, v + 4, v + 3;
      source[4 * j + 2 * i] = source[4 * j + 2 * i + 1] = static_cast<std::int8_t>(i);
    }
  f.row(4 * rows) << 3 * rows, 3 * rows + 1, 3 * (rows + 1);
  source[4 * rows] = 0;
  const Mesh exact = mesh_from_buffers(p, f.topRows(4 * rows));
  const auto passed = _precheck(exact, source.head(4 * rows), 0.5, std::nullopt, 1.0);
  ASSERT_TRUE(std::holds_alternative<adaptive::Checked>(passed)) << std::get<std::string>(passed);
  // The edge length grows so that the band's area holds about 200,000 triangles.
  const adaptive::Checked& checked = std::get<adaptive::Checked>(passed);
  const double area = 2.0 * rows * std::hypot(1.0, 0.2);
  EXPECT_NEAR(checked.length, std::sqrt(area / (adaptive::TRIANGLE_AREA * adaptive::MAX_JOIN_TRIANGLES)), 1e-9);
  EXPECT_FALSE(checked.was_closed);

  const Mesh one_more = mesh_from_buffers(p, f);
  const auto refused = _precheck(one_more, source, 0.5, std::nullopt, 1.0);
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_EQ(std::get<std::string>(refused),
            "The join was rejected: its band holds 500,001 triangles, too many to rebuild; use a smaller radius or a "
            "smooth union");
}

TEST(AdaptivePrecheck, EdgeLengthOfZeroMeansAFifthOfTheRadius) {
  const Joined& in = two_balls();
  struct Case {
    std::optional<double> given;
    double length;
  };
  for (const Case& c : {Case{std::nullopt, 0.06}, Case{0.0, 0.06}, Case{0.05, 0.05}}) {
    const auto checked = _precheck(in.mesh, in.source, 0.3, c.given, 1.0);
    ASSERT_TRUE(std::holds_alternative<adaptive::Checked>(checked));
    EXPECT_DOUBLE_EQ(std::get<adaptive::Checked>(checked).length, c.length);
    EXPECT_TRUE(std::get<adaptive::Checked>(checked).was_closed);
  }
}

TEST(AdaptiveJob, UniformPlacementScaleWorksAsTheUnscaledMesh) {
  const Joined& in = two_balls();
  const AdaptiveResult plain = adaptive_union(in.mesh, in.source, 0.3);
  ASSERT_TRUE(plain.ok()) << plain.error;
  Job job = idle_job();
  JobContext ctx(job);
  Eigen::Matrix4d twice = Eigen::Matrix4d::Identity();
  twice.topLeftCorner<3, 3>() *= 2.0;
  twice(0, 3) = 5.0;
  const AdaptiveResult scaled = adaptive_job(ctx, in.mesh, in.source, 0.6, 1.0, twice);
  ASSERT_TRUE(scaled.ok()) << scaled.error;
  // The same join in the mesh's own coordinates; lengths reported as placed.
  EXPECT_TRUE((to_buffers(scaled.mesh).points.array() == to_buffers(plain.mesh).points.array()).all());
  EXPECT_EQ(to_buffers(scaled.mesh).triangles, to_buffers(plain.mesh).triangles);
  EXPECT_DOUBLE_EQ(scaled.edge_length, 2.0 * plain.edge_length);
  EXPECT_DOUBLE_EQ(scaled.max_displacement, 2.0 * plain.max_displacement);
  EXPECT_EQ(job.progress(), 1.0);
  EXPECT_EQ(job.message(), "done");
  // A stretching placement works on the placed mesh and maps the join back: the
  // untouched vertices come back with their own coordinates, bit for bit.
  Eigen::Matrix4d stretch = Eigen::Matrix4d::Identity();
  stretch(2, 2) = 1.3;
  Job other = idle_job();
  JobContext other_ctx(other);
  const AdaptiveResult stretched = adaptive_job(other_ctx, in.mesh, in.source, 0.3, 1.0, stretch);
  ASSERT_TRUE(stretched.ok()) << stretched.error;
  const MeshBuffers input = to_buffers(in.mesh), output = to_buffers(stretched.mesh);
  std::int64_t kept = 0;
  for (Eigen::Index v = 0; v < input.points.rows(); ++v) kept += has_point(output.points, input.points.row(v));
  EXPECT_GT(kept, input.points.rows() / 2);
  EXPECT_TRUE(tovrik::testing::closed_and_consistent(stretched.mesh));
  // A cancelled job stops at its first check.
  Job cancelled = idle_job();
  JobContext stop(cancelled);
  cancelled.cancel();
  EXPECT_THROW(adaptive_job(stop, in.mesh, in.source, 0.6, 1.0, twice), JobCancelled);
}

TEST(SharpEdgeVertices, CreasesOfOneInputOnlyAndSeamGapsBetweenLoops) {
  const double deg = 3.14159265358979323846 / 180.0;
  struct Case {
    const char* name;
    double bend;  // degrees between the two triangles' normals
    std::int8_t second_label;
    std::vector<std::int64_t> sharp;
  };
  const Case cases[] = {
      {"right angle within one input", 90.0, 0, {0, 1}},
      {"61 degrees", 61.0, 0, {0, 1}},
      {"59 degrees", 59.0, 0, {}},
      {"right angle at the seam", 90.0, 1, {}},
  };
  for (const Case& c : cases) {
    const PointArray p = tovrik::testing::points_of(
        {{0, 0, 0}, {1, 0, 0}, {0.5, 1, 0}, {0.5, -std::cos(c.bend * deg), std::sin(c.bend * deg)}});
    const TriangleArray f = tovrik::testing::table({{0, 1, 2}, {1, 0, 3}});
    Labels labels(2);
    labels << 0, c.second_label;
    EXPECT_EQ(ids_of(sharp_edge_vertices(p, f, labels)), c.sharp) << c.name;
  }
  EXPECT_EQ(sharp_edge_vertices(to_buffers(tovrik::testing::closed_cube()).points,
                                to_buffers(tovrik::testing::closed_cube()).triangles, Labels::Zero(12))
                .size(),
            8);

  // Two balls on a big one: two seam circles about 0.4 apart along the surface.
  MeshBuffers small = to_buffers(tovrik::testing::sphere(16, 0.5));
  const double angle = 40.0 * 3.14159265358979323846 / 180.0;
  const Joined in = united(to_buffers(tovrik::testing::sphere(32, 2.0)),
                           tovrik::testing::joined({moved_by(small, 2.0), moved_by(small, 2.0 * std::cos(angle), 2.0 * std::sin(angle))}));
  const MeshBuffers b = to_buffers(in.mesh);
  const double gap = seam_gap(b.points, b.triangles, in.source, 2.0);
  EXPECT_GT(gap, 0.3);
  EXPECT_LT(gap, 0.6);
  EXPECT_EQ(seam_gap(b.points, b.triangles, in.source, 0.1), inf);
  const MeshBuffers one_loop = to_buffers(two_balls().mesh);
  EXPECT_EQ(seam_gap(one_loop.points, one_loop.triangles, two_balls().source, 10.0), inf);
}
