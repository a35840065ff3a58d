#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "support/fixtures.h"
#include "tovrik/blend.h"

using namespace tovrik;
using tovrik::testing::closed_cube;
using tovrik::testing::sphere;

namespace {

bool same(const Mask& a, const Mask& b) { return a.size() == b.size() && (a == b).all(); }

struct Labelled {
  MeshBuffers mesh;
  Labels source;
};

// A sphere whose cap above z = 0.3 comes from B.
Labelled capped_sphere(int segments) {
  Labelled out{to_buffers(sphere(segments)), {}};
  const auto& p = out.mesh.points;
  const auto& f = out.mesh.triangles;
  out.source.resize(f.rows());
  for (Eigen::Index t = 0; t < f.rows(); ++t)
    out.source[t] = p(f(t, 0), 2) + p(f(t, 1), 2) + p(f(t, 2), 2) > 0.9 ? 1 : 0;
  return out;
}

double label_area(const PointArray& p, const TriangleArray& f, const Labels& s, int label) {
  double area = 0;
  for (Eigen::Index t = 0; t < f.rows(); ++t)
    if (s[t] == label)
      area += 0.5 * (p.row(f(t, 1)) - p.row(f(t, 0))).cross(p.row(f(t, 2)) - p.row(f(t, 0))).norm();
  return area;
}

}  // namespace

TEST(EdgeTable, EdgesRunFromCornerToNextCorner) {
  const MeshBuffers cube = to_buffers(closed_cube());
  const EdgeTable table = _edges(cube.triangles, 8);
  EXPECT_EQ(table.edges.rows(), 18);
  for (Eigen::Index t = 0; t < 12; ++t)
    for (int j = 0; j < 3; ++j) {
      std::int64_t a = cube.triangles(t, j), b = cube.triangles(t, (j + 1) % 3);
      if (a > b) std::swap(a, b);
      EXPECT_EQ(table.edges(table.face_edges(t, j), 0), a);
      EXPECT_EQ(table.edges(table.face_edges(t, j), 1), b);
    }
  const Labelled cap = capped_sphere(16);
  const EdgeTable st = _edges(cap.mesh.triangles, cap.mesh.points.rows());
  SeamRegion r;
  r.edges = seam_edges(cap.mesh.triangles, cap.mesh.points.rows(), cap.source, &cap.mesh.points);
  EXPECT_EQ(_seam_vertices(cap.mesh.points, cap.mesh.triangles, cap.source, st), r.seam_vertices());
}

TEST(Longest, NearTiesGoToTheHigherEdgeAtAnyScale) {
  TriangleArray fe(1, 3);
  fe << 5, 3, 9;
  for (double scale : {1e-6, 1.0, 1e6}) {
    Lengths len = Lengths::Zero(10);
    len[5] = 1.0 * scale;
    len[3] = 0.5 * scale;
    len[9] = (1.0 - 0.5e-4) * scale;  // within the tie: the higher id wins
    EXPECT_EQ(_longest(len, fe)[0], 2);
    len[9] = (1.0 - 2e-4) * scale;
    EXPECT_EQ(_longest(len, fe)[0], 0);
  }
  Lengths none = Lengths::Constant(10, -1.0);
  EXPECT_EQ(_longest(none, fe)[0], 0);
}

TEST(BandRegion, SmallMeshIsWholeAndStitchGivesItsArgumentsBack) {
  const MeshBuffers cube = to_buffers(closed_cube());
  Labels s = Labels::Zero(12);
  s[2] = s[3] = 1;
  const BandRegion whole(cube.points, cube.triangles, s, 0.1);
  EXPECT_TRUE(whole.whole());
  EXPECT_EQ(whole.shared.size(), 0);
  const Mask flags = Mask::Constant(8, true);
  const BandMesh back = whole.stitch(cube.points, cube.triangles, s, flags);
  EXPECT_EQ(back.faces, cube.triangles);
  EXPECT_TRUE(same(back.flags, flags));
  EXPECT_THROW(BandRegion(cube.points, cube.triangles, Labels::Zero(12), 0.1), std::invalid_argument);
}

TEST(BandRegion, UnchangedRegionStitchesBackToTheSameSurface) {
  const Labelled cap = capped_sphere(48);
  const auto& p = cap.mesh.points;
  const auto& f = cap.mesh.triangles;
  const BandRegion region(p, f, cap.source, 0.05);
  ASSERT_FALSE(region.whole());
  EXPECT_GT(region.inside.count(), 0);
  EXPECT_LT(region.inside.count(), f.rows() / 2);
  for (Eigen::Index i = 0; i < region.shared.size(); ++i)
    EXPECT_EQ(region.points.row(i), p.row(region.shared[i]));
  const BandMesh back = region.stitch(region.points, region.faces, region.source,
                                      Mask::Constant(region.points.rows(), true));
  ASSERT_EQ(back.faces.rows(), f.rows());
  ASSERT_EQ(back.points.rows(), p.rows());
  // The same triangles by their corner positions and labels, whatever the order.
  std::multiset<std::vector<double>> want, got;
  auto key = [](const PointArray& pts, const TriangleArray& tri, const Labels& s, Eigen::Index t) {
    std::vector<double> k;
    for (int j = 0; j < 3; ++j)
      for (int c = 0; c < 3; ++c) k.push_back(pts(tri(t, j), c));
    k.push_back(s[t]);
    return k;
  };
  for (Eigen::Index t = 0; t < f.rows(); ++t) {
    want.insert(key(p, f, cap.source, t));
    got.insert(key(back.points, back.faces, back.source, t));
  }
  EXPECT_EQ(got, want);
  // Region-only vertices come last and carry their flags; kept ones are false.
  const Eigen::Index only = region.points.rows() - region.shared.size();
  EXPECT_EQ(back.flags.count(), only);
  EXPECT_TRUE(back.flags.tail(only).all());
}

TEST(RefineBand, SplitsNearEdgesConformingWithLabelsFollowingParents) {
  const Labelled cap = capped_sphere(16);
  const auto& p = cap.mesh.points;
  const auto& f = cap.mesh.triangles;
  const double length = 0.05, radius = 0.15;
  const RefinedBand r = refine_band(p, f, cap.source, radius, length);
  EXPECT_GT(r.faces.rows(), 2 * f.rows());
  EXPECT_TRUE(tovrik::testing::closed_and_consistent(mesh_from_buffers(r.points, r.faces)));
  EXPECT_TRUE((r.points.topRows(p.rows()).array() == p.array()).all());
  for (int label : {0, 1})
    EXPECT_NEAR(label_area(r.points, r.faces, r.source, label), label_area(p, f, cap.source, label),
                1e-9);
  const EdgeTable table = _edges(r.faces, r.points.rows());
  const Lengths d = _distance(r.points, r.faces, r.source, radius, &table);
  for (Eigen::Index e = 0; e < table.edges.rows(); ++e)
    if (std::min(d[table.edges(e, 0)], d[table.edges(e, 1)]) < radius)
      EXPECT_LE((r.points.row(table.edges(e, 0)) - r.points.row(table.edges(e, 1))).norm(), length);
  // Already fine enough: nothing changes.
  const RefinedBand again = refine_band(r.points, r.faces, r.source, radius, length);
  EXPECT_EQ(again.faces, r.faces);
  EXPECT_EQ(again.points.rows(), r.points.rows());
}

TEST(RefineBand, MovableMaskDecidesAndPropagates) {
  const MeshBuffers cube = to_buffers(closed_cube());
  Mask movable = Mask::Constant(8, false);
  movable[4] = movable[5] = movable[6] = movable[7] = true;  // the top face
  const RefinedBand r =
      refine_band(cube.points, cube.triangles, Labels::Zero(12), 0.0, 0.6, nullptr, &movable, true);
  ASSERT_TRUE(r.movable);
  EXPECT_TRUE(tovrik::testing::closed_and_consistent(mesh_from_buffers(r.points, r.faces)));
  for (Eigen::Index v = 8; v < r.points.rows(); ++v)
    EXPECT_EQ((*r.movable)[v], std::abs(r.points(v, 2) - 1.0) < 1e-12) << v;
  EXPECT_GT(r.points.rows(), 8);
}
