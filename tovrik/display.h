#pragma once
// Geometry of the 3D view, without any user interface: the unit the view shows the
// scene in, how an object is placed in the view, axis-aligned bounds of objects, the
// floor grid and the cameras of the standard views. Keeps no state.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>
#include <vtkSmartPointer.h>

#include "tovrik/core/scene.h"
#include "tovrik/mesh.h"
#include "tovrik/transform.h"

class vtkMatrix4x4;

namespace tovrik {

// One named side the view can look from: the direction from the looked-at centre
// towards the camera (not normalised) and the view-up vector.
struct StandardView {
  std::string_view name;
  Eigen::Vector3d direction;
  Eigen::Vector3d view_up;
};

// "front", "back", "right", "left", "top", "bottom", "iso", in this order.
const std::vector<StandardView>& standard_views();

// A camera: position, focal point and view-up.
struct CameraPose {
  Eigen::Vector3d position;
  Eigen::Vector3d focal_point;
  Eigen::Vector3d view_up;
};

// The unit of the first object, millimetres when there is none.
Units display_units(const std::vector<ObjectPtr>& objects);

// The object's transform followed by the uniform scale into `unit`
// (diag(f, f, f, 1) · transform, translation scaled too).
Matrix4 display_matrix(const SceneObject& object, Units unit);

// The inverse mapping: a matrix made in the view back into the object's own unit.
Matrix4 object_matrix(const SceneObject& object, Units unit, const Matrix4& view_matrix);

// The placed box corners of the objects (hidden ones skipped with visible_only).
// With a unit every object is placed by its display matrix, otherwise by its own
// transform. None when no object counts. An object without vertices counts as the
// single point at its origin.
std::optional<Bounds> world_bounds(const std::vector<ObjectPtr>& objects, bool visible_only = true,
                                   std::optional<Units> unit = std::nullopt);

// The exact extent of one object's placed vertices, hidden or not.
Bounds surface_bounds(const SceneObject& object, std::optional<Units> unit = std::nullopt);

// 1, 2 or 5 times a power of ten that cuts `length` into about target_cells cells;
// 1 for a length that is not finite or not above zero.
double nice_step(double length, int target_cells = 10);

struct FloorGrid {
  Mesh lines;   // two points per line, one line cell per pair, all at Z = 0
  double step;  // spacing of the lines
};

// The grid on the bed (Z = 0) under the X and Y range of the bounds.
FloorGrid floor_grid(const Bounds& bounds, int target_cells = 10);

// The camera that looks at the bounds from the named side, at four times the radius
// of their bounding sphere. An unknown name is an invalid-value error.
CameraPose standard_view(std::string_view name, const Bounds& bounds);

// A VTK 4×4 matrix (actors' user matrices, camera transforms) and back; no matrix
// (an actor without a user matrix) reads as the identity.
Matrix4 from_vtk_matrix(vtkMatrix4x4* matrix);
vtkSmartPointer<vtkMatrix4x4> to_vtk_matrix(const Matrix4& matrix);

}  // namespace tovrik
