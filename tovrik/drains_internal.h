#pragma once
// The drain unit's own steps, for its source and its tests: the cutting cylinder of
// one drain, the clearance from the border of the downward surface, the crossings of
// a segment and the winding's normals. The unit's interface is drains.h.
#include <string>
#include <utility>
#include <vector>

#include "tovrik/drains.h"

namespace tovrik {

// The cutting cylinder of one drain (closed, outward-facing), or a null mesh and the
// reason it cannot be cut.
std::pair<Mesh, std::string> _hole(const Drain& drain, vtkPolyData* outer, vtkPolyData* cavity,
                                   double diameter);

// Per query centre the distance to the border of the downward surface (its edges
// shared with a triangle that does not face down, and its open edges), the border
// sampled every `step` at most; infinite everywhere when there is no border.
Eigen::VectorXd _clearance(const PointArray& points, const TriangleArray& faces, const Mask& down,
                           const PointArray& centres, double step);

// The distances from `start` of the segment's crossings with the mesh, ascending; a
// crossing through an edge or corner shared by several triangles counts once.
std::vector<double> _hits(vtkPolyData* mesh, const Eigen::Vector3d& start, const Eigen::Vector3d& end);

// Per point the normal following the triangles' winding (no splitting, no reordering,
// no automatic orientation).
PointArray _outward_normals(vtkPolyData* mesh);

}  // namespace tovrik
