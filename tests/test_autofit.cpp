/*
 * Fits a moved copy of a made-up surface back onto the original and measures how far the result
 * misses the known answer. The fitted `delta` is applied after the moving part's placement, so
 * `delta * moved` should land on the fixed part's placement. Other tests feed input that must be
 * refused, flat plates that leave directions free, and an inside-out part. The rest call the
 * underscore helpers, the sampler and the job wrapper directly. Random numbers come from
 * generators with fixed seeds, which keeps the surfaces the same from run to run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "support/fixtures.h"
#include "tovrik/autofit.h"
#include "tovrik/autofit_internal.h"
#include "tovrik/core/jobs.h"
#include "tovrik/random_draws.h"

namespace tovrik::autofit {
namespace {

// An irregular open surface, 60 × 60 mm: a height field with bumps at uneven spots,
// so no turn or slide maps it onto itself. `noise` shakes the heights.
Mesh terrain(double noise = 0.0, std::uint64_t seed = 1) {
  const int n = 60;
  std::mt19937_64 random(seed);
  PointArray p((n + 1) * (n + 1), 3);
  // A smooth hill of height `h` at (cx, cy) that has dropped to h/e at distance `w`; a negative
  // `h` makes a dent.
  auto bump = [](double x, double y, double cx, double cy, double h, double w) {
    return h * std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (w * w));
  };
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i) {
      const double x = i, y = j;
      double z = bump(x, y, 17, 22, 8, 7) + bump(x, y, 41, 35, -5, 9) + bump(x, y, 30, 50, 6, 5) +
                 bump(x, y, 50, 12, 4, 4) + 0.05 * x + 0.02 * y;
      // Without noise the generator is not drawn from, so the seed then has no effect.
      if (noise > 0) z += noise * (uniform_draw(random) - 0.5);
      // x runs fastest: point (i, j) is row j * 61 + i, so (2, 1) is row 63. The triangle table
      // must count the points the same way.
      p.row(j * (n + 1) + i) << x, y, z;
    }
  return mesh_from_buffers(p, tovrik::testing::grid_triangles(n));
}

// Turns about the point `about` and then shifts, so `about` itself ends at `about + shift`: (30,
// 30, 5) shifted by (2, -1, 0.5) goes to (32, 29, 5.5). Turning about the middle of the terrain
// keeps the parts overlapping, where a turn about the origin would also carry them sideways.
Eigen::Matrix4d motion(double degrees, const Eigen::Vector3d& axis, const Eigen::Vector3d& shift,
                       const Eigen::Vector3d& about) {
  const Eigen::Matrix3d r = _rotation(axis.normalized() * degrees * M_PI / 180.0);
  return _matrix(r, about - r * about + shift);
}

TEST(Autofit, ANoisyMovedCopyFitsBackConfidently) {
  const Mesh fixed = terrain();
  const Mesh moving = terrain(0.02, 7);
  const Eigen::Matrix4d moved = motion(3.0, {1, 2, 3}, {2.0, -1.0, 0.5}, {30, 30, 5});
  const FitResult r = fit(fixed, Eigen::Matrix4d::Identity(), moving, moved);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(r.confident()) << (r.warnings.empty() ? "" : r.warnings.front());
  const Eigen::Matrix4d back = r.delta * moved;  // should be close to the identity
  EXPECT_LT(_angle(back.topLeftCorner<3, 3>()), 0.2);
  // The miss is measured at the middle of the part, because the translation column alone also
  // holds the effect of any leftover turn about the origin. A turn error of 0.2° would move a
  // point 42 mm away by about 0.15 mm, three times the limit here.
  const Eigen::Vector3d centre(30, 30, 5);
  EXPECT_LT((back.topLeftCorner<3, 3>() * centre + back.topRightCorner<3, 1>() - centre).norm(), 0.05);
  EXPECT_GT(r.overlap, 0.9);
  EXPECT_LT(r.rms, 0.05);
  EXPECT_NEAR(r.rotation, 3.0, 0.2);
  EXPECT_GT(r.iterations, 1);
  EXPECT_TRUE(r.alternatives.empty());
  EXPECT_TRUE(r.slides.empty());
}

TEST(Autofit, TwoRunsGiveTheSameSuggestion) {
  const Mesh fixed = terrain();
  const Mesh moving = terrain(0.02, 7);
  const Eigen::Matrix4d moved = motion(2.0, {0, 1, 1}, {1.0, 1.0, 0.0}, {30, 30, 5});
  const FitResult a = fit(fixed, Eigen::Matrix4d::Identity(), moving, moved, false);
  const FitResult b = fit(fixed, Eigen::Matrix4d::Identity(), moving, moved, false);
  // Compared exactly, without a tolerance, so that any dependence on leftover random state or on
  // the order of work shows up.
  EXPECT_EQ(a.delta, b.delta);
  EXPECT_EQ(a.rms, b.rms);
  EXPECT_EQ(a.overlap, b.overlap);
  EXPECT_EQ(a.iterations, b.iterations);
}

TEST(Autofit, EarlyRefusals) {
  const Mesh plane = tovrik::testing::grid(4);
  PointArray flat(3, 3);
  flat << 0, 0, 0, 1, 0, 0, 2, 0, 0;  // a triangle without area
  TriangleArray one(1, 3);
  one << 0, 1, 2;
  struct Case {
    Mesh fixed, moving;
    Eigen::Matrix4d moved;
    std::string error;
  };
  const std::string far_error =
      "The parts share too little surface to fit (0% overlap); place the moving part closer by hand first";
  // Which side is degenerate matters: a moving part without area gets its own message, while a
  // fixed part without area comes out as 0% overlap. In the last row a 60 mm wide terrain is
  // shifted by 100 mm, which leaves a gap of 40 mm.
  const Case cases[] = {
      {plane, empty_mesh(), Eigen::Matrix4d::Identity(), "Both parts need triangles to fit"},
      {empty_mesh(), plane, Eigen::Matrix4d::Identity(), "Both parts need triangles to fit"},
      {plane, mesh_from_buffers(flat, one), Eigen::Matrix4d::Identity(), "One of the parts has no surface area"},
      {mesh_from_buffers(flat, one), plane, Eigen::Matrix4d::Identity(), far_error},
      {terrain(), terrain(), _matrix(Eigen::Matrix3d::Identity(), {100, 0, 0}), far_error},
  };
  for (const Case& c : cases) {
    const FitResult r = fit(c.fixed, Eigen::Matrix4d::Identity(), c.moving, c.moved);
    EXPECT_EQ(r.error, c.error);
    EXPECT_FALSE(r.ok());
    // A refusal leaves `delta` at the identity, so applying it would move nothing.
    EXPECT_EQ(r.delta, Eigen::Matrix4d::Identity());
  }
}

TEST(Autofit, ASmallRimOfContactIsRefusedWithItsOverlap) {
  // The moving copy shifted so that only a thin strip still overlaps.
  const FitResult r = fit(terrain(), Eigen::Matrix4d::Identity(), terrain(),
                          _matrix(Eigen::Matrix3d::Identity(), {58.5, 0, 0}), false);
  ASSERT_FALSE(r.ok());
  // Shifted by 58.5 of 60 mm, the parts share a strip 1.5 mm wide, 2.5% of the width. The
  // percentage in the message is left open, and the overlap is compared with the limit below
  // instead.
  EXPECT_NE(r.error.find("The parts share too little surface to fit ("), std::string::npos);
  EXPECT_NE(r.error.find("% overlap); place the moving part closer by hand first"), std::string::npos);
  EXPECT_LT(r.overlap, MIN_OVERLAP);
}

TEST(Autofit, FlatPlatesReportTheirThreeFreeDirections) {
  const Mesh plate = tovrik::testing::grid(30);
  // Both placements carry the same scale of 50, so the motion still to be found is rigid.
  const Eigen::Matrix4d scale_up = _matrix(Eigen::Matrix3d::Identity() * 50.0, Eigen::Vector3d::Zero());
  const Eigen::Matrix4d moved = _matrix(Eigen::Matrix3d::Identity() * 50.0, {1.0, 0.5, 0.2});
  const FitResult r = fit(plate, scale_up, plate, moved);
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.slides.size(), 3u);
  // A multiset ignores the order of the directions but would still notice one reported twice.
  std::multiset<std::string> got(r.slides.begin(), r.slides.end());
  EXPECT_EQ(got, (std::multiset<std::string>{"slide along X", "slide along Y", "turn about an axis near Z"}));
  ASSERT_FALSE(r.warnings.empty());
  EXPECT_EQ(r.warnings.back().rfind("the shared surface cannot pin the part down: it could still ", 0), 0u);
  EXPECT_TRUE(r.alternatives.empty());  // no symmetric search with slides
  EXPECT_FALSE(r.confident());
}

TEST(Autofit, AnInsideOutPartFitsWithAWarningAndAMirrorKeepsNormalsOutward) {
  MeshBuffers b = to_buffers(terrain());
  // Swapping two corners of each triangle reverses its winding and so its normal, while the points
  // stay where they are.
  b.triangles.col(1).swap(b.triangles.col(2));
  const Mesh inside_out = mesh_from_buffers(b.points, b.triangles);
  const FitResult r = fit(terrain(), Eigen::Matrix4d::Identity(), inside_out,
                          motion(2.0, {0, 0, 1}, {1, 0, 0}, {30, 30, 5}), false);
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_FALSE(r.warnings.empty());
  EXPECT_EQ(r.warnings.front(),
            "the parts face opposite ways (one of them is inside out — run Clean up on it); they were fitted regardless");
  EXPECT_FALSE(r.confident());

  // A mirroring placement reverses the corners, so the normal still points out.
  Eigen::Matrix4d mirror = Eigen::Matrix4d::Identity();
  mirror(2, 2) = -1.0;
  const MeshBuffers w = _world(tovrik::testing::grid(1), mirror);
  const Eigen::Vector3d a = w.points.row(w.triangles(0, 0)), bb = w.points.row(w.triangles(0, 1)),
                        c = w.points.row(w.triangles(0, 2));
  // The grid lies in z = 0, so the mirror moves none of its points; the sign can change only
  // because `_world` swapped the corner order.
  EXPECT_LT((bb - a).cross(c - a).z(), 0.0);  // the grid faced +Z; mirrored in Z it faces -Z
}

TEST(Autofit, SlidesOfANormalMatrix) {
  Eigen::Matrix<double, 6, 6> h = Eigen::Matrix<double, 6, 6>::Zero();
  // A matrix of zeros gives no directions, although nothing in it holds the part.
  EXPECT_TRUE(_slides(h).empty());
  // The first three diagonal entries stand for turns about X, Y and Z, the last three for slides
  // along them. An entry counts as free when it is small compared with the largest, here 1.
  h.diagonal() << 1, 1, 1e-5, 1, 1, 1;  // the turn about Z is free
  EXPECT_EQ(_slides(h), (std::vector<std::string>{"turn about an axis near Z"}));
  h.diagonal() << 1, 1, 1, 1, 0.002, 1;  // at the ratio counts as free
  EXPECT_EQ(_slides(h), (std::vector<std::string>{"slide along Y"}));
}

TEST(Autofit, SamplingAndRotationHelpers) {
  std::mt19937_64 random(0);
  const MeshBuffers g = to_buffers(tovrik::testing::grid(2));
  const auto [points, normals] = sample_surface(g.points, g.triangles, 500, random);
  ASSERT_EQ(points.rows(), 500);
  EXPECT_TRUE((points.col(2).array() == 0.0).all());
  EXPECT_TRUE((points.col(0).array() >= 0.0).all() && (points.col(0).array() <= 1.0).all());
  EXPECT_TRUE((normals.col(2).array() == 1.0).all());
  // The first call advanced `random`, so repeating the draw needs a new generator with the same
  // seed.
  std::mt19937_64 again(0);
  EXPECT_EQ(sample_surface(g.points, g.triangles, 500, again).first, points);

  // An angle this close to zero has no usable axis and must give the exact identity.
  EXPECT_EQ(_rotation(Eigen::Vector3d(1e-16, 0, 0)), Eigen::Matrix3d::Identity());
  // The vector's direction is the axis and its length the angle in radians, while `_angle` answers
  // in degrees.
  const Eigen::Matrix3d quarter = _rotation(Eigen::Vector3d(0, 0, M_PI / 2));
  EXPECT_NEAR((quarter * Eigen::Vector3d(1, 0, 0) - Eigen::Vector3d(0, 1, 0)).norm(), 0.0, 1e-15);
  EXPECT_NEAR(_angle(quarter), 90.0, 1e-12);
}

TEST(Autofit, TheJobReportsProgressAndFinishes) {
  // The job's own function is never run; the job is there to receive the progress that
  // `autofit_job` reports through the context.
  Job job(1, "Auto-Fit", {}, {}, [](JobContext&) { return std::any(); });
  JobContext context(job);
  const FitResult r = autofit_job(context, terrain(), Eigen::Matrix4d::Identity(), terrain(0.02, 3),
                                  motion(1.0, {1, 0, 0}, {0.5, 0, 0}, {30, 30, 5}));
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_DOUBLE_EQ(job.progress(), 1.0);
}

}  // namespace
}  // namespace tovrik::autofit
