#include <gtest/gtest.h>

#include <cmath>

#include "support/fixtures.h"
#include "tovrik/adaptive.h"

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
