#pragma once
// Plain matrix arithmetic on an object's placement.
//
// An object matrix maps object coordinates to world coordinates: affine, last row
// (0, 0, 0, 1), linear part L (upper-left 3×3) and translation t. A matrix without
// shear is written
//     M = T(position) · R · S(scale) · T(−pivot),   R = Rz · Ry · Rx (degrees),
// so the object turns first about world X, then Y, then Z. A mirror is always
// carried by a negative X scale. Every function is pure.
#include <array>
#include <string>
#include <string_view>

#include <Eigen/Core>

namespace tovrik {

using Matrix4 = Eigen::Matrix4d;
using Matrix3 = Eigen::Matrix3d;
using Vector3 = Eigen::Vector3d;

// Six numbers: xmin, xmax, ymin, ymax, zmin, zmax.
using Bounds = std::array<double, 6>;

// position: where the pivot lands in the world; rotation: degrees about X, Y, Z;
// scale: per object axis, never zero.
struct TransformParams {
  Vector3 position = Vector3::Zero();
  Vector3 rotation = Vector3::Zero();
  Vector3 scale = Vector3::Ones();
};

struct PivotKind {
  const char* key;
  const char* label;
};
// The pivot kinds in the order the Transform panel offers them.
inline constexpr std::array<PivotKind, 3> PIVOTS{{
    {"center", "Bounding box centre"},
    {"bottom", "Bottom centre"},
    {"origin", "Object origin (0, 0, 0)"},
}};

// The pivot in object coordinates from the object's own bounds. An unknown kind is
// an invalid-value error "Unknown pivot: {kind}".
Vector3 pivot_point(const Bounds& local_bounds, std::string_view kind);

// Rz · Ry · Rx for angles in degrees about X, Y and Z.
Matrix3 rotation_matrix(const Vector3& degrees);

// The angles (each in −180…180) that rotation_matrix turns back into `rotation`.
// At Y = ±90 degrees the whole turn about the vertical is carried by Z.
Vector3 rotation_degrees(const Matrix3& rotation);

// L = R(rotation) · S(scale), translation position − L·pivot. A scale factor that
// is not finite or below 1e-12 in magnitude is an invalid-value error.
Matrix4 compose(const TransformParams& params, const Vector3& pivot);

// True when the linear part is not a rotation times per-axis scales (or a column
// has zero length).
bool has_shear(const Matrix4& matrix, double tolerance = 1e-6);

// The parameters that compose() turns back into `matrix` with this pivot; a matrix
// with shear is an invalid-value error.
TransformParams decompose(const Matrix4& matrix, const Vector3& pivot);

// True when the object is not rotated (per-axis scales, mirrors and half turns that
// keep the axes allowed).
bool is_axis_aligned(const Matrix4& matrix, double tolerance = 1e-6);

// The matrix after the object's world box was dragged from `old_bounds` to
// `new_bounds`. A rotated object is scaled uniformly by the factor of the axis that
// changed most, so it never shears. A box turned inside out or squashed to nothing
// is an invalid-value error.
Matrix4 box_rescale(const Matrix4& matrix, const Bounds& old_bounds, const Bounds& new_bounds);

}  // namespace tovrik
