#pragma once
// Islands: the edge-connected parts of a mesh, measured and ranked, so that stray
// fragments (scan specks, debris) can be found and removed.
//
// Parts are triangles joined through shared edges (also at a non-manifold edge, and
// across split seams, whose copies are one vertex in space); a piece that touches the
// rest only at a vertex is a part of its own. Labels number
// the parts from 0 in ascending order of each part's lowest triangle. All measures
// come from per-label sums, minima and maxima over sorted edge keys, never part by
// part. Pure functions; the input is never changed.
#include <cstdint>
#include <set>
#include <vector>

#include <Eigen/Core>

#include "tovrik/kernel/surface.h"
#include "tovrik/mesh.h"
#include "tovrik/topology.h"

namespace tovrik {

// Default share of the largest part under which a part is small.
inline constexpr double DEFAULT_SMALL_FRACTION = 0.05;
// Triangles of a candidate whose centroids probe whether it lies inside a container.
inline constexpr int ENCLOSED_PROBES = 5;

// One part.
struct Component {
  // Rank in the Islands order, from 0 (the largest).
  std::int64_t index = 0;
  // The part's label in Islands::labels.
  std::int64_t label = 0;
  std::int64_t triangles = 0;
  double area = 0.0;
  // Diagonal of the axis-aligned box around its triangles' corners.
  double size = 0.0;
  // Centre of that box.
  Eigen::Vector3d center = Eigen::Vector3d::Zero();
  // No edge of the part is used by only one triangle.
  bool closed = false;
};

struct Islands {
  // In rank order: area, then size, then triangle count, largest first; ties keep
  // ascending label order.
  std::vector<Component> components;
  // Per triangle of the mesh, its part's label.
  IdArray labels;

  // The ascending triangle indices of the given parts (matched by label).
  std::vector<std::int64_t> faces_of(const std::vector<Component>& parts) const;
};

// The parts of the mesh as its surface lies in space: triangles joined through the
// copies along split seams too (WeldedTopology), so a texture chart is no part of its
// own. A vertex id outside the points or a coordinate that is not finite is refused
// (validate_mesh); so is it by enclosed_components.
Islands find_islands(vtkPolyData* mesh);
// The same of a surface, from its welded topology and parts.
Islands find_islands(const Surface& surface);
// The same from a welded topology built over the mesh's points.
Islands find_islands(const PointArray& points, const WeldedTopology& topology);

// The parts that are small next to the largest, in rank order (never the largest):
// area below fraction × its area, or both triangle count and size below fraction
// × its count and size.
std::vector<Component> small_components(const Islands& islands, double fraction = DEFAULT_SMALL_FRACTION);

// Of the candidates, the closed ones that lie inside a closed part that is not a
// candidate itself, in the order of the candidates.
std::vector<Component> enclosed_components(vtkPolyData* mesh, const Islands& islands,
                                           const std::vector<Component>& candidates);
std::vector<Component> enclosed_components(const Surface& surface, const Islands& islands,
                                           const std::vector<Component>& candidates);

// The component indices that must not be removed: 0 when `largest` (and there is a
// part), and every part holding one of the selected triangles.
std::set<std::int64_t> protected_components(const Islands& islands, bool largest = true,
                                            const std::vector<std::int64_t>& selected_faces = {});

// A new mesh without the triangles of the given parts (unused points dropped,
// per-vertex data following its points); an empty mesh when nothing is left.
Mesh remove_components(vtkPolyData* mesh, const Islands& islands, const std::vector<Component>& components);
// The same of a surface: the kept triangles on the points they use, whose arrays
// follow them.
Surface remove_components(const Surface& surface, const Islands& islands, const std::vector<Component>& components);

}  // namespace tovrik
