#pragma once
// Triangulation of nested planar polygons and extrusion of planar outlines.
//
// A set of rings in the plane bounds a region: material lies where a point is
// enclosed by an odd number of rings, so outer contours and the holes inside them
// (and islands inside holes) may come in any order. Rings are expected to run
// counter-clockwise around material and clockwise around holes; the triangles then
// run counter-clockwise, that is, they face +Z for rings in the XY plane. Each ring
// should be simple; rings may touch one another at points.
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "tovrik/mesh.h"

namespace tovrik {

using Point2 = Eigen::Vector2d;
using Ring = std::vector<Point2>;
using Polygons = std::vector<Ring>;

// Triangles over the region bounded by the rings, using exactly the rings' edges as
// boundary (collinear runs included) and adding no vertex. Each triangle lists three
// vertex numbers counted through all rings in order. Rings that cross each other or
// themselves are triangulated as far as possible: triangles that would need a vertex
// at a crossing are left out. Where several ring vertices share one position (rings
// touching at a point), each triangle uses the vertex of the ring that bounds it.
std::vector<std::array<std::int64_t, 3>> triangulate(const Polygons& rings);

// The same with further vertices inside the region: the points of `inner` are
// numbered after all ring vertices, in order, and every triangle of the region uses
// them as corners (the result is Delaunay except across ring edges). A point at the
// position of an earlier point (ring vertex or inner point) is merged into it, so
// its own number never appears; points outside the region only reach triangles
// outside it, which are left out.
std::vector<std::array<std::int64_t, 3>> triangulate(const Polygons& rings,
                                                     const std::vector<Point2>& inner);

// The Delaunay triangulation of the points: triangles of point numbers, counter-
// clockwise, covering their convex hull. None when two points coincide (the
// triangulation would leave one out) or when the points span no area.
std::optional<std::vector<std::array<std::int64_t, 3>>> delaunay(const std::vector<Point2>& points);

// The triangles of the 3-D Delaunay triangulation of the points: every face of its
// tetrahedra once, or every triangle when all points lie in one plane, each as three
// point numbers in ascending order. A point at the position of an earlier one is left
// out (its number never appears); empty when the points span no plane.
std::vector<std::array<std::int64_t, 3>> delaunay_faces(const PointArray& points);

// The closed solid swept by the region from Z = 0 to Z = height: the region's
// triangles facing down at the bottom and up at the top, and a wall along every
// ring edge, all facing outwards. Rings must not cross; where they touch, every ring
// keeps vertices of its own, so each edge has exactly two faces. The first points
// are the rings' vertices at Z = 0 in ring order (repeated consecutive points
// dropped), then the same at Z = height. Height must be above zero.
MeshBuffers extrude(const Polygons& rings, double height);

}  // namespace tovrik
