#pragma once
// Auto-Fit's own steps, declared for its source, its tests and its benchmark. The
// unit's interface is autofit.h.
#include "tovrik/autofit.h"

namespace tovrik::autofit {

// The free directions of a normal matrix: "turn about an axis near X", "slide along Y".
std::vector<std::string> _slides(const Eigen::Matrix<double, 6, 6>& hessian);

// A mesh's points and triangles in world coordinates; a mirroring placement reverses
// the corner order so that normals stay outward.
MeshBuffers _world(vtkPolyData* mesh, const Eigen::Matrix4d& transform);

// Rodrigues' rotation of an axis-angle vector (the identity below 1e-15).
Eigen::Matrix3d _rotation(const Eigen::Vector3d& axis_angle);

// The angle of a rotation matrix, in degrees.
double _angle(const Eigen::Matrix3d& rotation);

// [rotation translation; 0 0 0 1].
Eigen::Matrix4d _matrix(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation);

}  // namespace tovrik::autofit
