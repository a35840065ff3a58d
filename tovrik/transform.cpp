/*
 * Builds placement matrices from position, rotation and scale, and takes them apart again.
 * decompose() first asks has_shear(), then reads the scale from the column lengths and hands the
 * remaining rotation to rotation_degrees(); it undoes compose() only when both get the same pivot.
 * box_rescale() works on a finished matrix and uses is_axis_aligned() to choose between per-axis
 * and uniform factors. Bad input is reported by throwing std::invalid_argument.
 */
#include "tovrik/transform.h"

#include <cmath>
#include <stdexcept>

#include <Eigen/LU>

namespace tovrik {

namespace {
constexpr double DEGREES = 180.0 / M_PI;

// The angle in degrees, normalised to −180…180 (atan2 and asin already are; this
// only guards the rounding at the ends).
double to_degrees(double radians) { return radians * DEGREES; }
}  // namespace

Vector3 pivot_point(const Bounds& b, std::string_view kind) {
  if (kind == "center") return {(b[0] + b[1]) / 2, (b[2] + b[3]) / 2, (b[4] + b[5]) / 2};
  if (kind == "bottom") return {(b[0] + b[1]) / 2, (b[2] + b[3]) / 2, b[4]};
  if (kind == "origin") return Vector3::Zero();
  throw std::invalid_argument("Unknown pivot: " + std::string(kind));
}

Matrix3 rotation_matrix(const Vector3& degrees) {
  const Vector3 r = degrees / DEGREES;
  const double cx = std::cos(r.x()), sx = std::sin(r.x());
  const double cy = std::cos(r.y()), sy = std::sin(r.y());
  const double cz = std::cos(r.z()), sz = std::sin(r.z());
  Matrix3 rx, ry, rz;
  rx << 1, 0, 0, 0, cx, -sx, 0, sx, cx;
  ry << cy, 0, sy, 0, 1, 0, -sy, 0, cy;
  rz << cz, -sz, 0, sz, cz, 0, 0, 0, 1;
  return rz * ry * rx;
}

Vector3 rotation_degrees(const Matrix3& r) {
  const double sy = -r(2, 0);
  // Entry (2, 0) is −sin Y. Within about 0.003 degrees of ±90, cos Y is too small to tell X from Z
  // reliably, so Y snaps to the pole.
  if (std::abs(sy) < 0.999999999) {
    return {to_degrees(std::atan2(r(2, 1), r(2, 2))), to_degrees(std::asin(sy)),
            to_degrees(std::atan2(r(1, 0), r(0, 0)))};
  }
  // Gimbal lock: X and Z turn about the same axis; Z carries the whole turn.
  const double y = sy > 0 ? 90.0 : -90.0;
  // Angles (30, 90, 50) come back as (0, 90, 20), which give the same matrix.
  return {0.0, y, to_degrees(std::atan2(-r(0, 1), r(1, 1)))};
}

Matrix4 compose(const TransformParams& params, const Vector3& pivot) {
  for (int i = 0; i < 3; ++i) {
    const double s = params.scale[i];
    // NaN passes the magnitude test, so isfinite() has to catch it.
    if (!std::isfinite(s) || std::abs(s) < 1e-12)
      throw std::invalid_argument("Scale must be finite and non-zero");
  }
  const Matrix3 linear = rotation_matrix(params.rotation) * params.scale.asDiagonal();
  Matrix4 m = Matrix4::Identity();
  m.topLeftCorner<3, 3>() = linear;
  // With scale 2, pivot x = 1 and position x = 5 the translation is 3, and the pivot lands on 1 ·
  // 2 + 3 = 5.
  m.topRightCorner<3, 1>() = params.position - linear * pivot;
  return m;
}

bool has_shear(const Matrix4& matrix, double tolerance) {
  Matrix3 columns = matrix.topLeftCorner<3, 3>();
  for (int c = 0; c < 3; ++c) {
    const double length = columns.col(c).norm();
    if (!(length > 0.0)) return true;
    // Unit columns make the test independent of scale: the products below are cosines between the
    // axes, 0 when perpendicular.
    columns.col(c) /= length;
  }
  const Matrix3 gram = columns.transpose() * columns;
  const Matrix3 identity = Matrix3::Identity();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (std::abs(gram(i, j) - identity(i, j)) > tolerance + 1e-5 * std::abs(identity(i, j)))
        return true;
  return false;
}

TransformParams decompose(const Matrix4& matrix, const Vector3& pivot) {
  if (has_shear(matrix))
    throw std::invalid_argument(
        "The transform contains shear and cannot be edited as move/rotate/scale");
  const Matrix3 linear = matrix.topLeftCorner<3, 3>();
  TransformParams out;
  Matrix3 rotation = linear;
  for (int c = 0; c < 3; ++c) {
    out.scale[c] = linear.col(c).norm();
    rotation.col(c) /= out.scale[c];
  }
  // A negative determinant means a mirror, which angles cannot express. diag(1, −2, 1) becomes
  // scale (−1, 2, 1) with a half turn about Z.
  if (rotation.determinant() < 0) {
    out.scale.x() = -out.scale.x();
    rotation.col(0) = -rotation.col(0);
  }
  out.position = linear * pivot + matrix.topRightCorner<3, 1>();
  out.rotation = rotation_degrees(rotation);
  return out;
}

bool is_axis_aligned(const Matrix4& matrix, double tolerance) {
  const Matrix3 linear = matrix.topLeftCorner<3, 3>();
  const double limit = tolerance * std::max(1.0, linear.cwiseAbs().maxCoeff());
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (i != j && std::abs(linear(i, j)) > limit) return false;
  return true;
}

Matrix4 box_rescale(const Matrix4& matrix, const Bounds& old_bounds, const Bounds& new_bounds) {
  Vector3 old_size, new_size;
  for (int a = 0; a < 3; ++a) {
    old_size[a] = old_bounds[2 * a + 1] - old_bounds[2 * a];
    new_size[a] = new_bounds[2 * a + 1] - new_bounds[2 * a];
  }
  const double reference = std::max(old_size.maxCoeff(), 1e-300);
  std::array<bool, 3> flat{};
  Vector3 factor = Vector3::Ones();
  for (int a = 0; a < 3; ++a) {
    // An axis without thickness has no usable ratio; it keeps factor 1 and its old centre.
    flat[a] = old_size[a] <= 1e-9 * reference;
    if (!flat[a]) factor[a] = new_size[a] / old_size[a];
    // Also refuses a size that is not a number, which no comparison lets through.
    if (!(factor[a] > 0.0)) throw std::invalid_argument("The box cannot be flipped inside out");
  }
  if (!is_axis_aligned(matrix)) {
    // Per-axis world scaling would shear a rotated object: use the factor of the
    // axis that changed most, growing or shrinking (the first on a tie).
    int most = 0;
    // Logarithms weigh growing and shrinking alike: of the factors 1.5, 0.5 and 1, the 0.5 wins.
    for (int a = 1; a < 3; ++a)
      if (std::abs(std::log(factor[a])) > std::abs(std::log(factor[most]))) most = a;
    factor.setConstant(factor[most]);
  }
  Matrix4 w = Matrix4::Identity();
  for (int a = 0; a < 3; ++a) {
    const double old_centre = (old_bounds[2 * a] + old_bounds[2 * a + 1]) / 2;
    const double new_centre = flat[a] ? old_centre : (new_bounds[2 * a] + new_bounds[2 * a + 1]) / 2;
    w(a, a) = factor[a];
    // Sends the old centre to the new one. Stretching 0…10 to 0…20 gives factor 2 and offset 10 −
    // 2 · 5 = 0, so the face at 0 stays put.
    w(a, 3) = new_centre - factor[a] * old_centre;
  }
  return w * matrix;
}

}  // namespace tovrik
