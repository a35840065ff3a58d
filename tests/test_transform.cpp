/*
 * Checks the matrix functions behind move, rotate and scale editing with hand-worked numbers.
 * Parameters go through compose into a matrix and back through decompose about the same pivot,
 * while box_rescale derives a new matrix from an old and a new bounding box. Matrices that no set
 * of parameters can describe are built directly with with_linear. Refusals are checked by their
 * exact message, because the panel shows that text to the user.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/LU>

#include "tovrik/transform.h"

using namespace tovrik;

namespace {
void expect_near(const Vector3& got, const Vector3& want, double tol = 1e-9) {
  EXPECT_TRUE((got - want).cwiseAbs().maxCoeff() <= tol) << got.transpose() << " vs " << want.transpose();
}

// Bypasses compose, so a test can build shear or a zero scale that compose could not produce.
Matrix4 with_linear(const Matrix3& linear, const Vector3& t = Vector3::Zero()) {
  Matrix4 m = Matrix4::Identity();
  m.topLeftCorner<3, 3>() = linear;
  m.topRightCorner<3, 1>() = t;
  return m;
}
}  // namespace

TEST(Transform, PivotKinds) {
  const Bounds b{0, 10, -2, 2, 1, 5};
  expect_near(pivot_point(b, "center"), {5, 0, 3});
  // Bounds run min, max per axis, so X is (0 + 10) / 2 = 5 and Z takes its minimum, 1, instead of
  // the midpoint 3.
  expect_near(pivot_point(b, "bottom"), {5, 0, 1});
  expect_near(pivot_point(b, "origin"), {0, 0, 0});
  try {
    pivot_point(b, "corner");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown pivot: corner");
  }
  EXPECT_STREQ(PIVOTS[1].label, "Bottom centre");
}

TEST(Transform, RotationOrderIsXThenYThenZ) {
  // 90 degrees about X then 90 about Z: +Y goes to +Z (X turn), stays under Z.
  const Matrix3 r = rotation_matrix({90, 0, 90});
  expect_near(r * Vector3::UnitY(), Vector3::UnitZ(), 1e-12);
  // The X turn leaves +X alone and the Z turn takes it to +Y. In the opposite order it would end
  // on +Z.
  expect_near(r * Vector3::UnitX(), Vector3::UnitY(), 1e-12);
}

TEST(Transform, ComposeDecomposeRoundTrip) {
  const TransformParams params{{4, -5, 6}, {10, 20, 30}, {1, 2, 3}};
  for (const Vector3& pivot : {Vector3(0, 0, 0), Vector3(1.5, -2, 7), Vector3(-100, 3, 0.25)}) {
    const Matrix4 m = compose(params, pivot);
    // The position is where the pivot lands, not the translation column, which is position minus
    // linear * pivot.
    expect_near(m.topLeftCorner<3, 3>() * pivot + m.topRightCorner<3, 1>(), params.position);
    const TransformParams back = decompose(m, pivot);
    expect_near(back.position, params.position);
    expect_near(back.rotation, params.rotation);
    expect_near(back.scale, params.scale);
  }
}

TEST(Transform, GimbalLockGoesToZ) {
  struct Case {
    Vector3 in, out;
  };
  // At Y = 90 the X and Z turns share an axis, so only 40 - 30 = 10 is recoverable; at -90 it is
  // 40 + 30 = 70.
  for (const Case& c : {Case{{30, 90, 40}, {0, 90, 10}}, Case{{30, -90, 40}, {0, -90, 70}}}) {
    expect_near(rotation_degrees(rotation_matrix(c.in)), c.out, 1e-6);
    // Both describe the same turn.
    EXPECT_TRUE(rotation_matrix(c.out).isApprox(rotation_matrix(c.in), 1e-9));
  }
}

TEST(Transform, MirrorIsCarriedByNegativeXScale) {
  // Mirroring Y equals a negative X scale followed by a half turn about Z, so the matrix survives
  // although the scale signs differ.
  const Matrix4 mirror_y = with_linear(Vector3(1, -1, 1).asDiagonal(), {1, 2, 3});
  const Vector3 pivot(0.5, 0.5, 0.5);
  const TransformParams p = decompose(mirror_y, pivot);
  EXPECT_LT(p.scale.x(), 0);
  EXPECT_GT(p.scale.y(), 0);
  EXPECT_GT(p.scale.z(), 0);
  EXPECT_TRUE(compose(p, pivot).isApprox(mirror_y, 1e-12));

  // A rotated, non-uniformly scaled mirror survives the round trip too.
  Matrix3 linear = rotation_matrix({15, -40, 120}) * Vector3(2, 0.5, 3).asDiagonal();
  // Negating one column makes the determinant negative but keeps the columns perpendicular, so
  // this is no shear.
  linear.col(1) = -linear.col(1);
  const Matrix4 m = with_linear(linear, {-3, 0, 9});
  EXPECT_TRUE(compose(decompose(m, pivot), pivot).isApprox(m, 1e-12));
}

TEST(Transform, ShearIsDetectedAndRefused) {
  Matrix3 shear;
  // Filled row by row: 0.5 lands at (0, 1), giving the first two columns a dot product of 0.5.
  shear << 1, 0.5, 0, 0, 1, 0, 0, 0, 1;
  EXPECT_TRUE(has_shear(with_linear(shear)));
  EXPECT_FALSE(has_shear(with_linear(rotation_matrix({10, 20, 30}) * Vector3(1, 5, 0.1).asDiagonal())));
  try {
    decompose(with_linear(shear), Vector3::Zero());
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "The transform contains shear and cannot be edited as move/rotate/scale");
  }
  // Flattened to nothing along one axis.
  EXPECT_THROW(decompose(with_linear(Vector3(1, 0, 1).asDiagonal()), Vector3::Zero()),
               std::invalid_argument);
  // The tolerance: off-diagonal within 1e-6, diagonal within 1.1e-5.
  Matrix3 tiny;
  tiny << 1, 5e-7, 0, 0, 1, 0, 0, 0, 1;
  EXPECT_FALSE(has_shear(with_linear(tiny)));
}

TEST(Transform, ComposeRefusesZeroScale) {
  // The list type is spelled out because NAN and INFINITY are floats and would not deduce together
  // with doubles.
  for (double s : std::initializer_list<double>{0.0, 1e-13, NAN, INFINITY}) {
    try {
      compose({{0, 0, 0}, {0, 0, 0}, {1, s, 1}}, Vector3::Zero());
      FAIL() << s;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Scale must be finite and non-zero");
    }
  }
  EXPECT_NO_THROW(compose({{0, 0, 0}, {0, 0, 0}, {-2, 1, 1}}, Vector3::Zero()));
}

TEST(Transform, AxisAligned) {
  EXPECT_TRUE(is_axis_aligned(with_linear(rotation_matrix({0, 0, 180}))));
  EXPECT_TRUE(is_axis_aligned(with_linear(Vector3(-1, 2, 3).asDiagonal())));
  EXPECT_FALSE(is_axis_aligned(with_linear(rotation_matrix({0, 0, 10}))));
}

TEST(Transform, BoxRescaleUnrotated) {
  const Matrix4 m = Matrix4::Identity();
  const Matrix4 r = box_rescale(m, {0, 10, 0, 5, 0, 5}, {0, 20, 0, 5, 0, 5});
  EXPECT_DOUBLE_EQ(r(0, 0), 2);
  EXPECT_DOUBLE_EQ(r(1, 1), 1);
  EXPECT_DOUBLE_EQ(r(2, 2), 1);
  EXPECT_DOUBLE_EQ(r(0, 3), 0);  // X min stays at 0
  EXPECT_DOUBLE_EQ(r(1, 3), 0);

  // A half turn about Z is axis-aligned and scales per axis.
  const Matrix4 turned = with_linear(rotation_matrix({0, 0, 180}));
  // Y grows from 10 to 30, a factor of 3. The half turn makes the diagonal entries negative, hence
  // the absolute values.
  const Matrix4 t = box_rescale(turned, {0, 10, 0, 10, 0, 10}, {0, 10, 0, 30, 0, 10});
  EXPECT_NEAR(std::abs(t(1, 1)), 3, 1e-12);
  EXPECT_NEAR(std::abs(t(0, 0)), 1, 1e-12);
}

TEST(Transform, BoxRescaleRotatedIsUniform) {
  const Matrix4 m = with_linear(rotation_matrix({0, 0, 30}));
  // The axis ratios are 2, 1 and 0.25. Applying them separately to a 30 degree turn would shear
  // it, so one factor, 0.25, is expected everywhere.
  const Matrix4 r = box_rescale(m, {0, 4, 0, 4, 0, 4}, {0, 8, 0, 4, 0, 1});
  const Matrix3 w = r.topLeftCorner<3, 3>() * m.topLeftCorner<3, 3>().inverse();
  EXPECT_TRUE(w.isApprox(0.25 * Matrix3::Identity(), 1e-12));
  EXPECT_FALSE(has_shear(r));
}

TEST(Transform, BoxRescaleFlatAxisAndRefusals) {
  // A flat Z extent has no ratio (4 / 0), so Z keeps scale 1 and the requested range 5 to 9 is
  // ignored.
  const Matrix4 r = box_rescale(Matrix4::Identity(), {0, 10, 0, 10, 2, 2}, {0, 20, 0, 10, 5, 9});
  EXPECT_DOUBLE_EQ(r(2, 2), 1);
  EXPECT_DOUBLE_EQ(r(2, 3), 0);  // keeps its Z centre
  EXPECT_DOUBLE_EQ(r(0, 0), 2);
  // One target has zero width and the other has its X limits swapped, giving ratios of 0 and -1.
  for (const Bounds& bad : {Bounds{0, 0, 0, 10, 0, 10}, Bounds{10, 0, 0, 10, 0, 10}}) {
    try {
      box_rescale(Matrix4::Identity(), {0, 10, 0, 10, 0, 10}, bad);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "The box cannot be flipped inside out");
    }
  }
}
