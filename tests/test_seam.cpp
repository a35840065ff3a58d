/*
 * Checks the chain that finds the seam between two labelled parts of a mesh: label changes give
 * seam edges, distances run from the seam along the mesh edges, and the triangles within a radius
 * form a band. Label 0 stands for part A and 1 for part B. The later tests cover placement
 * matrices, where the radius and the distances are measured in placed units, and the way back to
 * the object's own coordinates.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <Eigen/Geometry>

#include "support/fixtures.h"
#include "tovrik/seam.h"

using namespace tovrik;
using tovrik::testing::closed_cube;
using tovrik::testing::grid;
using tovrik::testing::sphere;

namespace {

// The sizes are compared first because Eigen's elementwise comparison needs arrays of equal size.
bool same(const Mask& a, const Mask& b) { return a.size() == b.size() && (a == b).all(); }

// A cube whose top face (triangles 2 and 3) comes from B: the seam is the top rim.
Labels cube_labels(std::int8_t top = 1) {
  Labels l = Labels::Zero(12);
  l[2] = l[3] = top;
  return l;
}

// A flat grid whose right half comes from B: a label change with no crease.
Labels half_labels(const MeshBuffers& b) {
  Labels l(b.triangles.rows());
  for (Eigen::Index t = 0; t < b.triangles.rows(); ++t) {
    double x = 0;
    for (int j = 0; j < 3; ++j) x += b.points(b.triangles(t, j), 0) / 3;
    // The mean x of the corners decides. With 4 cells x = 0.5 is a grid line, so no mean falls on
    // it: corners at 0.25, 0.5 and 0.5 give 0.417 and A, while 0.5, 0.5 and 0.75 give 0.583 and B.
    l[t] = x > 0.5 ? 1 : 0;
  }
  return l;
}

}  // namespace

TEST(SeamEdges, CreasesCountFlatLabelChangesOnlyWithoutPoints) {
  const MeshBuffers cube = to_buffers(closed_cube());
  const EdgeArray rim = seam_edges(cube.triangles, 8, cube_labels(), &cube.points);
  EdgeArray expected(4, 2);
  // The comparison covers order too: the smaller id comes first in each edge, and the edges
  // ascend.
  expected << 4, 5, 4, 7, 5, 6, 6, 7;
  EXPECT_EQ(rim, expected);
  // An unknown label differs from A's like any other.
  EXPECT_EQ(seam_edges(cube.triangles, 8, cube_labels(-1), &cube.points), expected);
  // The diagonal of the top face is shared by two B triangles: no seam.
  EXPECT_EQ(seam_edges(cube.triangles, 8, Labels::Zero(12), &cube.points).rows(), 0);

  const MeshBuffers flat = to_buffers(grid(4));
  const Labels half = half_labels(flat);
  EXPECT_EQ(seam_edges(flat.triangles, flat.points.rows(), half, &flat.points).rows(), 0);
  EXPECT_GT(seam_edges(flat.triangles, flat.points.rows(), half).rows(), 0);
  EXPECT_EQ(seam_edges(TriangleArray(0, 3), 0, Labels(0)).rows(), 0);
}

TEST(GeodesicDistance, RunsAlongEdgesAndStopsAtTheLimit) {
  // A strip of unit squares along X: vertices 2i at (i, 0), 2i+1 at (i, 1).
  PointArray p(8, 3);
  TriangleArray f(6, 3);
  for (int i = 0; i < 4; ++i) {
    p.row(2 * i) << i, 0, 0;
    p.row(2 * i + 1) << i, 1, 0;
  }
  for (int i = 0; i < 3; ++i) {
    // Each square is split from vertex 2i to 2i + 3, so vertex 3 is one diagonal, √2, from the
    // seed, not 2 along the sides.
    f.row(2 * i) << 2 * i, 2 * i + 2, 2 * i + 3;
    f.row(2 * i + 1) << 2 * i, 2 * i + 3, 2 * i + 1;
  }
  IdArray seeds(1);
  seeds << 0;
  const Lengths d = geodesic_distance(p, f, seeds, 2.0);
  EXPECT_DOUBLE_EQ(d[0], 0.0);
  EXPECT_DOUBLE_EQ(d[1], 1.0);
  EXPECT_DOUBLE_EQ(d[2], 1.0);
  EXPECT_DOUBLE_EQ(d[3], std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(d[4], 2.0);  // exactly at the limit: kept
  // Vertex 6 lies 3 away, beyond the limit of 2, and stays infinite.
  EXPECT_TRUE(std::isinf(d[6]));
  EXPECT_TRUE(geodesic_distance(p, f, IdArray(0)).array().isInf().all());
}

TEST(SeamRegion, BandFollowsTheRadius) {
  Mesh cube = closed_cube();
  const SeamRegion touching = seam_region(cube, cube_labels(), 0.0);
  // Every triangle has a corner on the top rim except the two bottom ones.
  EXPECT_EQ(touching.band.count(), 10);
  EXPECT_EQ(touching.seam_vertices().size(), 4);
  // A negative radius leaves even the triangles that touch the seam out of the band.
  EXPECT_EQ(seam_region(cube, cube_labels(), -1.0).band.count(), 0);
  // Without a label change there is no seam to measure from, so even a radius of 5 gathers
  // nothing.
  const SeamRegion none = seam_region(cube, Labels::Zero(12), 5.0);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none.distance.array().isInf().all());
  EXPECT_EQ(none.band.count(), 0);
}

TEST(SeamRegion, PlacedUnderScaleOrStretch) {
  Mesh ball = sphere(24);
  const MeshBuffers b = to_buffers(ball);
  Labels labels(b.triangles.rows());
  for (Eigen::Index t = 0; t < b.triangles.rows(); ++t)
    labels[t] = b.points(b.triangles(t, 0), 2) + b.points(b.triangles(t, 1), 2) +
                            b.points(b.triangles(t, 2), 2) > 0.9 ? 1 : 0;
  Eigen::Matrix4d scale = Eigen::Matrix4d::Identity();
  scale.topLeftCorner<3, 3>() *= 2.0;
  scale(0, 3) = 5.0;
  const SeamRegion plain = seam_region(ball, labels, 0.5);
  // Doubling the size doubles the lengths, so radius 1.0 here reaches the same triangles as 0.5 on
  // the unplaced ball; the shift by 5 has no effect.
  const SeamRegion scaled = seam_region(ball, labels, 1.0, scale);
  EXPECT_TRUE(same(scaled.band, plain.band));
  EXPECT_EQ(scaled.radius, 1.0);
  // Vertices out of reach are skipped, since the difference of two infinities is not a number.
  for (Eigen::Index v = 0; v < plain.distance.size(); ++v)
    if (std::isfinite(plain.distance[v])) EXPECT_NEAR(scaled.distance[v], 2 * plain.distance[v], 1e-12);
  Eigen::Matrix4d stretch = Eigen::Matrix4d::Identity();
  stretch(2, 2) = 3.0;
  // A stretch along z has no single factor to divide the radius by, so the band has to match the
  // one measured on the mesh after it is really stretched.
  const SeamRegion stretched = seam_region(ball, labels, 0.5, stretch);
  EXPECT_TRUE(same(stretched.band, seam_region(placed(ball, stretch), labels, 0.5).band));
  EXPECT_FALSE(same(stretched.band, plain.band));
}

TEST(ShapeScale, KeepsShapesOnly) {
  const Eigen::Matrix3d rotation =
      Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  struct Case {
    Eigen::Matrix3d linear;
    std::optional<double> scale;
  } cases[] = {
      {rotation, 1.0},
      {Eigen::Vector3d(-1, 1, 1).asDiagonal(), 1.0},
      {3.0 * Eigen::Matrix3d::Identity(), 3.0},
      {Eigen::Vector3d(1, 1, 1.001).asDiagonal(), std::nullopt},
      {Eigen::Matrix3d::Zero(), std::nullopt},
  };
  for (const Case& c : cases) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = c.linear;
    // The translation must not influence the scale.
    m(1, 3) = 4.0;
    const auto s = shape_scale(m);
    ASSERT_EQ(s.has_value(), c.scale.has_value());
    if (s) EXPECT_NEAR(*s, *c.scale, 1e-12);
  }
}

TEST(Placement, MirrorRewindsAndUntouchedVerticesComeBackExactly) {
  Mesh ball = sphere(12);
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  // The factor -1.7 on one axis makes the determinant negative, about -4.9, so the placement
  // mirrors as well as rotates and scales.
  m.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(0.3, Eigen::Vector3d(0, 1, 1).normalized()).toRotationMatrix() *
      Eigen::Vector3d(-1.7, 1.7, 1.7).asDiagonal();
  m.col(3).head<3>() << 0.1, 0.2, 0.3;
  Mesh world = placed(ball, m);
  // A mirror alone would turn the surface inside out; a positive volume shows that the triangles
  // were rewound.
  EXPECT_GT(tovrik::testing::signed_volume(world), 0.0);
  EXPECT_TRUE(tovrik::testing::closed_and_consistent(world));
  MeshBuffers moved = to_buffers(world);
  moved.points(0, 0) += 0.25;  // the work moved one vertex
  Mesh back = unplaced(mesh_from_buffers(moved), m, ball);
  const MeshBuffers own = to_buffers(ball), got = to_buffers(back);
  EXPECT_EQ(got.triangles, own.triangles);
  // Vertex 0 was moved, so the exact comparison starts at 1. Going through the matrix and its
  // inverse would leave rounding errors, which is why unplaced() also gets the original ball.
  for (Eigen::Index v = 1; v < own.points.rows(); ++v)
    EXPECT_TRUE((got.points.row(v).array() == own.points.row(v).array()).all()) << v;
  // The world shift of 0.25 becomes 0.25 / 1.7 ≈ 0.147 in the ball's own size.
  EXPECT_GT((got.points.row(0) - own.points.row(0)).norm(), 0.1);
}
