#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "support/fixtures.h"
#include "tovrik/compare.h"
#include "tovrik/core/jobs.h"

namespace tovrik {
namespace {

using testing::closed_cube;

using tovrik::testing::points_of;

TEST(Compare, ACubeAgainstItselfIsZeroEverywhere) {
  const Mesh cube = closed_cube(10.0);
  const Deviation d = deviation(to_buffers(cube).points, cube);
  EXPECT_TRUE(d.is_signed);
  EXPECT_EQ(d.largest, 0.0);
  EXPECT_EQ(d.mean, 0.0);
  EXPECT_EQ(d.within, 0.0);
}

// The cube with `extra` points that no triangle uses, far from its surface.
Mesh with_loose_points(vtkPolyData* mesh, const PointArray& extra) {
  MeshBuffers b = to_buffers(mesh);
  const Eigen::Index n = b.points.rows();
  b.points.conservativeResize(n + extra.rows(), 3);
  b.points.bottomRows(extra.rows()) = extra;
  return mesh_from_buffers(b);
}

TEST(Compare, VerticesNoTriangleUsesCountNowhere) {
  const Mesh cube = with_loose_points(closed_cube(10.0), points_of({{30, 0, 0}, {5, 5, 5}, {-7, 2, 40}}));
  const PointArray points = to_buffers(cube).points;
  const Mask measured = surface_vertices(cube);
  ASSERT_EQ(measured.size(), points.rows());
  EXPECT_EQ(measured.count(), 8);
  EXPECT_FALSE(measured.tail(3).any());
  // Against itself it reads 0 everywhere, signed, with a distance for every point.
  const Deviation d = deviation(points, cube, true, nullptr, &measured);
  EXPECT_TRUE(d.is_signed);
  EXPECT_EQ(d.distances.size(), points.rows());
  EXPECT_EQ(d.largest, 0.0);
  EXPECT_EQ(d.mean, 0.0);
  EXPECT_EQ(d.rms, 0.0);
  EXPECT_EQ(d.within, 0.0);
  EXPECT_EQ(d.outside(), 0.0);
  EXPECT_EQ(d.inside(), 0.0);
  EXPECT_EQ(d.distances.cwiseAbs().maxCoeff(), 0.0);
  // Moved off the cube, the surface's vertices alone make the summary, as they do
  // without the loose points.
  PointArray moved = points;
  moved.col(0).array() += 1.0;
  const Deviation shifted = deviation(moved, closed_cube(10.0), true, nullptr, &measured);
  EXPECT_NEAR(shifted.largest, 1.0, 1e-12);
  EXPECT_NEAR(shifted.mean, 0.5, 1e-12);
  EXPECT_NEAR(shifted.rms, 0.707107, 1e-6);
  EXPECT_TRUE(shifted.distances.tail(3).isZero());
  // A loose vertex with a coordinate that is not finite is not measured either; a mask
  // of another length is refused.
  PointArray broken = points;
  broken(points.rows() - 1, 0) = std::nan("");
  EXPECT_EQ(deviation(broken, cube, true, nullptr, &measured).largest, 0.0);
  const Mask short_mask = Mask::Constant(3, true);
  EXPECT_THROW(deviation(points, cube, true, nullptr, &short_mask), std::out_of_range);
}

TEST(Compare, PointsInsideAreNegativeAndOutsidePositive) {
  const Mesh cube = closed_cube(10.0);
  const Deviation d = deviation(points_of({{5, 5, 5}, {15, 5, 5}, {9.9, 9.9, 9.9}, {11, 11, 11}, {10.5, 5, -0.5}}), cube);
  ASSERT_TRUE(d.is_signed);
  EXPECT_NEAR(d.distances[0], -5.0, 1e-12);
  EXPECT_NEAR(d.distances[1], 5.0, 1e-12);
  // Near a corner and an edge the side comes from the feature's pseudo-normal.
  EXPECT_NEAR(d.distances[2], -0.1, 1e-12);
  EXPECT_NEAR(d.distances[3], std::sqrt(3.0), 1e-12);
  EXPECT_NEAR(d.distances[4], std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(d.outside(), 5.0, 1e-12);
  EXPECT_NEAR(d.inside(), 5.0, 1e-12);

  // Unsigned on request: sizes, and the derived values follow.
  const Deviation u = deviation(points_of({{5, 5, 5}}), cube, false);
  EXPECT_FALSE(u.is_signed);
  EXPECT_NEAR(u.distances[0], 5.0, 1e-12);
  EXPECT_EQ(u.outside(), u.largest);
  EXPECT_EQ(u.inside(), 0.0);
  // All points inside: nothing outside.
  EXPECT_EQ(deviation(points_of({{5, 5, 5}, {2, 3, 4}}), cube).outside(), 0.0);
}

TEST(Compare, AShiftedCubeSummary) {
  const Mesh cube = closed_cube(10.0);
  PointArray shifted = to_buffers(cube).points;
  shifted.col(0).array() += 1.0;
  const Deviation d = deviation(shifted, cube);
  EXPECT_NEAR(d.largest, 1.0, 1e-12);
  EXPECT_NEAR(d.mean, 0.5, 1e-12);
  EXPECT_NEAR(d.rms, 0.707107, 1e-6);
}

TEST(Compare, AnOpenReferenceGivesSizesOnly) {
  const Mesh open = testing::open_cube();
  EXPECT_FALSE(can_sign(open));
  EXPECT_TRUE(can_sign(closed_cube()));
  const Deviation d = deviation(points_of({{0.5, 0.5, 0.5}, {0.5, 0.5, 3.0}}), open);
  EXPECT_FALSE(d.is_signed);
  EXPECT_NEAR(d.distances[0], 0.5, 1e-12);
  EXPECT_NEAR(d.distances[1], std::sqrt(0.25 + 4.0), 1e-12);  // to the middle of a rim edge
  EXPECT_EQ(d.outside(), d.largest);
  EXPECT_EQ(d.inside(), 0.0);
}

TEST(Compare, AMirroredReferenceStillFacesOutward) {
  Eigen::Matrix4d mirror = Eigen::Matrix4d::Identity();
  mirror(0, 0) = -1.0;
  const Mesh placed = placed_reference(closed_cube(10.0), mirror);  // now over x in [-10, 0]
  const Deviation d = deviation(points_of({{-5, 5, 5}, {3, 5, 5}}), placed);
  ASSERT_TRUE(d.is_signed);
  EXPECT_NEAR(d.distances[0], -5.0, 1e-12);
  EXPECT_NEAR(d.distances[1], 3.0, 1e-12);
}

TEST(Compare, EmptyInputs) {
  try {
    deviation(points_of({{0, 0, 0}}), empty_mesh());
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "The reference has no triangles");
  }
  const Deviation none = deviation(PointArray(0, 3), closed_cube());
  EXPECT_EQ(none.distances.size(), 0);
  EXPECT_EQ(none.largest, 0.0);
  EXPECT_EQ(none.rms, 0.0);
  EXPECT_EQ(none.within, 0.0);
}

TEST(Compare, WithinIsTheInterpolatedQuantile) {
  Eigen::VectorXd v(20);
  for (int i = 0; i < 20; ++i) v[i] = 19 - i;  // any order
  EXPECT_NEAR(quantile(v, COVERAGE), 18.05, 1e-12);
  EXPECT_EQ(quantile(Eigen::VectorXd::Constant(1, 4.0), COVERAGE), 4.0);
}

TEST(Compare, DistancesMatchABruteForceSearchOnASphere) {
  // The sphere's triangles are closed and outward: signs follow inside/outside, and
  // sizes equal the nearest of all triangles found one by one.
  const Mesh ball = testing::sphere(12, 1.0);
  const MeshBuffers b = to_buffers(ball);
  std::mt19937_64 random(5);
  PointArray q(200, 3);
  for (Eigen::Index i = 0; i < q.rows(); ++i)
    for (int k = 0; k < 3; ++k) q(i, k) = 3.0 * (static_cast<double>(random() >> 11) * 0x1.0p-53) - 1.5;
  const Deviation d = deviation(q, ball);
  ASSERT_TRUE(d.is_signed);
  const Deviation sizes = deviation(q, ball, false);
  for (Eigen::Index i = 0; i < q.rows(); ++i) {
    EXPECT_NEAR(std::abs(d.distances[i]), sizes.distances[i], 1e-12);
    // Far from the surface the sign is plain from the radius.
    const double r = q.row(i).norm();
    if (r < 0.8) EXPECT_LT(d.distances[i], 0.0) << i;
    if (r > 1.05) EXPECT_GT(d.distances[i], 0.0) << i;
  }
  // Brute force for the sizes: every triangle sampled densely gives an upper bound,
  // the size can be at most that.
  for (Eigen::Index i = 0; i < 20; ++i) {
    double best = 1e300;
    for (Eigen::Index t = 0; t < b.triangles.rows(); ++t)
      for (int s = 0; s <= 10; ++s)
        for (int u = 0; u <= 10 - s; ++u) {
          const Eigen::RowVector3d p = b.points.row(b.triangles(t, 0)) * (1 - (s + u) / 10.0) +
                                       b.points.row(b.triangles(t, 1)) * (s / 10.0) +
                                       b.points.row(b.triangles(t, 2)) * (u / 10.0);
          best = std::min(best, (p - q.row(i)).norm());
        }
    EXPECT_LE(sizes.distances[i], best + 1e-12);
    EXPECT_GT(sizes.distances[i], best - 0.05);
  }
}

TEST(Compare, TheJobReportsItsProgress) {
  Job job(1, "Compare", {}, {}, [](JobContext&) { return std::any(); });
  JobContext context(job);
  const Deviation d = deviation_job(context, points_of({{5, 5, 5}}), closed_cube(10.0), true);
  EXPECT_NEAR(d.distances[0], -5.0, 1e-12);
  EXPECT_DOUBLE_EQ(job.progress(), 1.0);
}

}  // namespace
}  // namespace tovrik
