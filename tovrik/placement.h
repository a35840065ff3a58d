#pragma once
// Placing objects for printing: placed vertices, dropping onto the bed (Z = 0),
// turning a chosen face down, the offset of a duplicate and the text of a measured
// distance. Every function returns a new matrix, array or text; the mesh is never
// changed.
#include <string>
#include <string_view>

#include "tovrik/mesh.h"
#include "tovrik/transform.h"

namespace tovrik {

// Straight down, onto the bed.
inline const Vector3 DOWN{0.0, 0.0, -1.0};

// The n×3 placed positions L·p + t of all vertices.
PointArray world_points(vtkPolyData* mesh, const Matrix4& matrix);

// The matrix moved along Z so the lowest placed vertex rests on the bed (up when the
// object is below it). A mesh without points leaves the matrix unchanged.
Matrix4 dropped(vtkPolyData* mesh, const Matrix4& matrix);

// The unit outward normal of one triangle as placed; a mirroring placement is
// accounted for. A triangle without area is an invalid-value error; a triangle
// number outside the mesh an out-of-range error.
Vector3 face_normal(vtkPolyData* mesh, vtkIdType triangle, const Matrix4& matrix);

// The shortest rotation turning unit vector a onto unit vector b.
Matrix3 rotation_between(const Vector3& a, const Vector3& b);

// The matrix turned about the placed box centre so the triangle faces DOWN, then
// dropped onto the bed.
Matrix4 laid_flat(vtkPolyData* mesh, const Matrix4& matrix, vtkIdType triangle);

// The matrix moved along +X by the placed width × (1 + gap), or by 1.0 when that is
// 0; a mesh without points leaves it unchanged.
Matrix4 beside(vtkPolyData* mesh, const Matrix4& matrix, double gap = 0.1);

// "12.5 mm (ΔX 10, ΔY 7.5, ΔZ 0)": length and absolute deltas with four significant
// digits.
std::string describe_distance(const Vector3& a, const Vector3& b, std::string_view unit);

}  // namespace tovrik
