/*
 * Computes new placement matrices from a mesh and its current matrix, measuring the placed
 * vertices rather than the stored ones. Laying flat chains the other steps: the placed normal of
 * the chosen triangle gives a rotation, this is applied about the centre of the placed box, and
 * the result is dropped to Z = 0. New motion is multiplied on the left or added to the translation
 * column, so it acts in world axes after the existing placement.
 */
#include "tovrik/placement.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <vtkPoints.h>

#include "tovrik/numbers.h"

namespace tovrik {

namespace {
// The vertex positions as doubles, whatever the point type.
PointArray points_of(vtkPolyData* mesh) {
  const vtkIdType n = mesh->GetNumberOfPoints();
  PointArray points(n, 3);
  for (vtkIdType i = 0; i < n; ++i) mesh->GetPoint(i, points.row(i).data());
  return points;
}

Vector3 placed_point(vtkPolyData* mesh, vtkIdType id, const Matrix4& m) {
  double p[3];
  mesh->GetPoint(id, p);
  return m.topLeftCorner<3, 3>() * Vector3(p[0], p[1], p[2]) + m.topRightCorner<3, 1>();
}
}  // namespace

PointArray world_points(vtkPolyData* mesh, const Matrix4& matrix) {
  const PointArray points = points_of(mesh);
  const Matrix3 linear = matrix.topLeftCorner<3, 3>();
  const Eigen::RowVector3d t = matrix.topRightCorner<3, 1>().transpose();
  // Points are rows here, so L·p becomes p·Lᵀ.
  PointArray placed = points * linear.transpose();
  placed.rowwise() += t;
  return placed;
}

Matrix4 dropped(vtkPolyData* mesh, const Matrix4& matrix) {
  if (mesh->GetNumberOfPoints() == 0) return matrix;
  const PointArray placed = world_points(mesh, matrix);
  Matrix4 out = matrix;
  // A lowest placed Z of -3 raises the object by 3; one of 5 lowers it by 5.
  out(2, 3) -= placed.col(2).minCoeff();
  return out;
}

Vector3 face_normal(vtkPolyData* mesh, vtkIdType triangle, const Matrix4& matrix) {
  vtkCellArray* polys = mesh->GetPolys();
  if (!polys || triangle < 0 || triangle >= polys->GetNumberOfCells())
    throw std::out_of_range("Triangle " + std::to_string(triangle) + " is not in the mesh");
  vtkIdType count = 0;
  const vtkIdType* ids = nullptr;
  polys->GetCellAtId(triangle, count, ids);
  if (count < 3)
    throw std::invalid_argument("That triangle has no area, so it has no direction to lay flat on");
  for (int k = 0; k < 3; ++k)
    if (ids[k] < 0 || ids[k] >= mesh->GetNumberOfPoints())
      throw std::out_of_range("Triangle " + std::to_string(triangle) + " uses a vertex that is not in the mesh");
  const Vector3 a = placed_point(mesh, ids[0], matrix);
  const Vector3 b = placed_point(mesh, ids[1], matrix);
  const Vector3 c = placed_point(mesh, ids[2], matrix);
  Vector3 n = (b - a).cross(c - a);
  if (n.x() == 0.0 && n.y() == 0.0 && n.z() == 0.0)
    throw std::invalid_argument("That triangle has no area, so it has no direction to lay flat on");
  // A mirroring placement reverses the placed winding.
  if (matrix.topLeftCorner<3, 3>().determinant() < 0) n = -n;
  return n.normalized();
}

Matrix3 rotation_between(const Vector3& a, const Vector3& b) {
  const Vector3 axis = a.cross(b);
  const double s = axis.norm();
  const double c = a.dot(b);
  if (s < 1e-12) {
    if (c > 0) return Matrix3::Identity();
    const Vector3 helper = std::abs(a.x()) >= 0.9 ? Vector3::UnitY() : Vector3::UnitX();
    const Vector3 half = a.cross(helper).normalized();
    return 2.0 * half * half.transpose() - Matrix3::Identity();
  }
  Matrix3 k;
  k << 0, -axis.z(), axis.y(), axis.z(), 0, -axis.x(), -axis.y(), axis.x(), 0;
  // Rodrigues' formula with an axis of length s instead of 1: k already carries the sine, and k·k
  // has to be divided by s².
  return Matrix3::Identity() + k + k * k * ((1 - c) / (s * s));
}

Matrix4 laid_flat(vtkPolyData* mesh, const Matrix4& matrix, vtkIdType triangle) {
  // Throws unless the triangle's vertices exist, so the placed points below are not empty when
  // their minimum is taken.
  const Vector3 normal = face_normal(mesh, triangle, matrix);
  const Matrix3 turn = rotation_between(normal, DOWN);
  const PointArray placed = world_points(mesh, matrix);
  const Vector3 centre =
      ((placed.colwise().minCoeff() + placed.colwise().maxCoeff()) / 2).transpose();
  Matrix4 about = Matrix4::Identity();
  about.topLeftCorner<3, 3>() = turn;
  // Turning about the centre is R·p + (c - R·c), which leaves c where it is; R alone would swing
  // the object about the origin.
  about.topRightCorner<3, 1>() = centre - turn * centre;
  return dropped(mesh, about * matrix);
}

Matrix4 beside(vtkPolyData* mesh, const Matrix4& matrix, double gap) {
  if (mesh->GetNumberOfPoints() == 0) return matrix;
  const PointArray placed = world_points(mesh, matrix);
  // A width of 20 with a gap of 0.1 moves by 22, leaving 2 between the boxes.
  double move = (placed.col(0).maxCoeff() - placed.col(0).minCoeff()) * (1 + gap);
  if (move == 0.0) move = 1.0;
  Matrix4 out = matrix;
  out(0, 3) += move;
  return out;
}

std::string describe_distance(const Vector3& a, const Vector3& b, std::string_view unit) {
  const Vector3 d = b - a;
  return format_g4(d.norm()) + " " + std::string(unit) + " (ΔX " + format_g4(std::abs(d.x())) +
         ", ΔY " + format_g4(std::abs(d.y())) + ", ΔZ " + format_g4(std::abs(d.z())) + ")";
}

}  // namespace tovrik
