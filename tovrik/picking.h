#pragma once
// From a screen position to an object, a triangle and a point, without any user
// interface. Picks only among the actors it is given, so selection overlays, panel
// surfaces, the floor grid and hidden objects are never hit. Each shown mesh gets
// one static cell locator, built on its first pick and kept until the mesh changes,
// so a click on a large scan never tests every triangle.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <vtkSmartPointer.h>
#include <vtkType.h>

class vtkActor;
class vtkCellPicker;
class vtkDataSet;
class vtkRenderer;
class vtkStaticCellLocator;

namespace tovrik {

// A fraction of the render window's diagonal.
inline constexpr double PICK_TOLERANCE = 0.0005;

struct PickResult {
  std::string object_id;                  // the object hit
  std::int64_t face = -1;                 // the triangle hit, in that object's mesh
  std::array<double, 3> position{0, 0, 0};  // the point hit, in view coordinates

  bool operator==(const PickResult&) const = default;
};

class ScenePicker {
 public:
  explicit ScenePicker(vtkRenderer* renderer);
  ~ScenePicker();
  ScenePicker(const ScenePicker&) = delete;
  ScenePicker& operator=(const ScenePicker&) = delete;

  // The nearest hit at (x, y) in VTK display coordinates (device pixels, origin at
  // the bottom left) among the given actors (object id → actor), or none. The actors
  // must be visible and pickable to be hit.
  std::optional<PickResult> pick(double x, double y, const std::map<std::string, vtkActor*>& actors);

  // The number of locators held (the meshes of the last pick that have triangles).
  std::size_t cached_locators() const { return locators_.size(); }

 private:
  struct Cached {
    vtkSmartPointer<vtkDataSet> mesh;
    vtkMTimeType mtime = 0;
    vtkSmartPointer<vtkStaticCellLocator> locator;
  };

  vtkRenderer* renderer_;
  vtkSmartPointer<vtkCellPicker> picker_;
  std::map<const vtkDataSet*, Cached> locators_;
};

}  // namespace tovrik
