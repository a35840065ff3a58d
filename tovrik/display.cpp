/*
 * Works out by calculation alone where objects sit in the view and what grid and cameras suit
 * them. An object's matrix, chosen by placing_matrix, carries its mesh into the view; Extent
 * gathers the placed points into a Bounds, ordered low X, high X, low Y, high Y, low Z, high Z.
 * Bounds in that order are what floor_grid and standard_view read by index. display_matrix and
 * object_matrix undo each other only when given the same object unit and view unit.
 */
#include "tovrik/display.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <vtkCellArray.h>
#include <vtkMatrix4x4.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>

#include "tovrik/placement.h"

namespace tovrik {

namespace {

// The matrix that places an object: its own transform, or its display matrix.
Matrix4 placing_matrix(const SceneObject& object, std::optional<Units> unit) {
  return unit ? display_matrix(object, *unit) : object.transform();
}

// The mesh's own axis-aligned box; an empty mesh is the point at its origin.
Bounds own_box(vtkPolyData* mesh) {
  // All eight corners of this box coincide, so the placing matrix moves them to its translation.
  if (mesh == nullptr || mesh->GetNumberOfPoints() == 0) return {0, 0, 0, 0, 0, 0};
  Bounds box;
  mesh->GetBounds(box.data());
  return box;
}

struct Extent {
  // Starts inside out, so the first point added becomes both low and high.
  Eigen::Vector3d low = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
  Eigen::Vector3d high = Eigen::Vector3d::Constant(-std::numeric_limits<double>::infinity());
  bool empty = true;

  void add(const Eigen::Vector3d& p) {
    low = low.cwiseMin(p);
    high = high.cwiseMax(p);
    empty = false;
  }
  Bounds bounds() const { return {low.x(), high.x(), low.y(), high.y(), low.z(), high.z()}; }
};

// Takes all eight corners because a rotation can make any of them the extreme one. The result can
// be larger than the placed mesh itself.
void add_box_corners(Extent& extent, const Bounds& box, const Matrix4& matrix) {
  for (int i = 0; i < 8; ++i) {
    // Bits 0, 1 and 2 of i choose high or low for X, Y and Z: i = 5 takes high X, low Y, high Z.
    const Eigen::Vector4d corner(box[(i & 1) ? 1 : 0], box[(i & 2) ? 3 : 2], box[(i & 4) ? 5 : 4],
                                 1.0);
    extent.add((matrix * corner).head<3>());
  }
}

}  // namespace

const std::vector<StandardView>& standard_views() {
  static const std::vector<StandardView> views = {
      {"front", {0, -1, 0}, {0, 0, 1}}, {"back", {0, 1, 0}, {0, 0, 1}},
      {"right", {1, 0, 0}, {0, 0, 1}},  {"left", {-1, 0, 0}, {0, 0, 1}},
      {"top", {0, 0, 1}, {0, 1, 0}},    {"bottom", {0, 0, -1}, {0, -1, 0}},
      {"iso", {1, -1, 1}, {0, 0, 1}},
  };
  return views;
}

Units display_units(const std::vector<ObjectPtr>& objects) {
  return objects.empty() ? Units::MILLIMETER : objects.front()->units();
}

Matrix4 display_matrix(const SceneObject& object, Units unit) {
  const double f = unit_scale(object.units(), unit);
  Matrix4 scale = Matrix4::Identity();
  // Scales the 3×3 block only, so the last diagonal entry stays 1. As the scale multiplies from
  // the left, f = 10 turns a translation of 2 into 20.
  scale.topLeftCorner<3, 3>() *= f;
  return scale * object.transform();
}

// Reads only the object's unit; its current transform plays no part, since view_matrix already
// holds the whole placement.
Matrix4 object_matrix(const SceneObject& object, Units unit, const Matrix4& view_matrix) {
  const double f = unit_scale(object.units(), unit);
  Matrix4 inverse_scale = Matrix4::Identity();
  inverse_scale.topLeftCorner<3, 3>() /= f;
  return inverse_scale * view_matrix;
}

std::optional<Bounds> world_bounds(const std::vector<ObjectPtr>& objects, bool visible_only,
                                   std::optional<Units> unit) {
  Extent extent;
  for (const auto& object : objects) {
    if (visible_only && !object->visible()) continue;
    add_box_corners(extent, own_box(object->mesh()), placing_matrix(*object, unit));
  }
  if (extent.empty) return std::nullopt;
  return extent.bounds();
}

Bounds surface_bounds(const SceneObject& object, std::optional<Units> unit) {
  vtkPolyData* mesh = object.mesh();
  const Matrix4 matrix = placing_matrix(object, unit);
  Extent extent;
  // A minimum over no rows is undefined in Eigen, so an empty mesh goes through its box instead.
  if (mesh == nullptr || mesh->GetNumberOfPoints() == 0) {
    add_box_corners(extent, own_box(mesh), matrix);
    return extent.bounds();
  }
  const PointArray placed = world_points(mesh, matrix);
  extent.low = placed.colwise().minCoeff().transpose();
  extent.high = placed.colwise().maxCoeff().transpose();
  return extent.bounds();
}

double nice_step(double length, int target_cells) {
  // A target of zero or less also gives 1, which keeps the division and the logarithm below valid.
  if (!std::isfinite(length) || !(length > 0) || target_cells <= 0) return 1.0;
  const double raw = length / target_cells;
  // The largest power of ten not above raw. The step is rounded up from raw: length 30 in 10 cells
  // gives raw 3 and step 5, while length 75 gives raw 7.5, passes 5 and ends at 10.
  const double p = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0})
    if (m * p >= raw) return m * p;
  return 10.0 * p;
}

FloorGrid floor_grid(const Bounds& bounds, int target_cells) {
  // The floor of 1e-9 keeps the step above zero when the bounds are a single point.
  const double span = std::max({bounds[1] - bounds[0], bounds[3] - bounds[2], 1e-9});
  const double step = nice_step(1.5 * span, target_cells);
  const double cx = 0.5 * (bounds[0] + bounds[1]);
  const double cy = 0.5 * (bounds[2] + bounds[3]);
  const double half = std::ceil(0.75 * span / step) * step;
  // Snapping to multiples of the step keeps the lines on round coordinates. X 0 to 100 and Y 0 to
  // 40 with 10 cells give step 20, half 80, x0 = -40, y0 = -60 and n = 9, so X ends at 140, beyond
  // cx + half = 130.
  const double x0 = std::floor((cx - half) / step) * step;
  const double y0 = std::floor((cy - half) / step) * step;
  // One cell more than 2·half needs, so the grid still reaches cx + half after
  // snapping its start down to a multiple of the step.
  const long n = std::lround(2.0 * half / step) + 1;
  const double x_last = x0 + static_cast<double>(n) * step;
  const double y_last = y0 + static_cast<double>(n) * step;

  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetDataTypeToDouble();
  // Both directions have n + 1 lines of two points each. SetPoint does not grow the array, so the
  // size must be set first.
  points->SetNumberOfPoints(4 * (n + 1));
  auto lines = vtkSmartPointer<vtkCellArray>::New();
  vtkIdType next = 0;
  auto add_line = [&](double xa, double ya, double xb, double yb) {
    points->SetPoint(next, xa, ya, 0.0);
    points->SetPoint(next + 1, xb, yb, 0.0);
    const vtkIdType ids[2] = {next, next + 1};
    lines->InsertNextCell(2, ids);
    next += 2;
  };
  for (long k = 0; k <= n; ++k) {
    const double x = x0 + static_cast<double>(k) * step;
    add_line(x, y0, x, y_last);
  }
  for (long k = 0; k <= n; ++k) {
    const double y = y0 + static_cast<double>(k) * step;
    add_line(x0, y, x_last, y);
  }
  Mesh mesh = Mesh::New();
  mesh->SetPoints(points);
  mesh->SetLines(lines);
  return {mesh, step};
}

CameraPose standard_view(std::string_view name, const Bounds& bounds) {
  const StandardView* view = nullptr;
  for (const auto& candidate : standard_views())
    if (candidate.name == name) view = &candidate;
  if (view == nullptr) throw std::invalid_argument("Unknown view '" + std::string(name) + "'");
  const Eigen::Vector3d low(bounds[0], bounds[2], bounds[4]);
  const Eigen::Vector3d high(bounds[1], bounds[3], bounds[5]);
  const Eigen::Vector3d centre = 0.5 * (low + high);
  // The minimum radius keeps the camera apart from its focal point when the bounds have no size.
  const double radius = std::max(0.5 * (high - low).norm(), 1e-6);
  // Normalising matters for "iso", whose direction is longer than 1 and would otherwise put the
  // camera further off than the other views.
  return {centre + view->direction.normalized() * 4.0 * radius, centre, view->view_up};
}

Matrix4 from_vtk_matrix(vtkMatrix4x4* matrix) {
  Matrix4 out = Matrix4::Identity();
  if (matrix == nullptr) return out;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out(r, c) = matrix->GetElement(r, c);
  return out;
}

vtkSmartPointer<vtkMatrix4x4> to_vtk_matrix(const Matrix4& matrix) {
  auto out = vtkSmartPointer<vtkMatrix4x4>::New();
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out->SetElement(r, c, matrix(r, c));
  return out;
}

}  // namespace tovrik
