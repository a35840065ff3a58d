#pragma once
// Hole finding: the open boundary loops of a triangle mesh, each measured.
//
// A hole is a connected piece of the boundary (the edges exactly one triangle
// uses). A piece that passes more than once through a vertex, with an even number
// of its edges at every vertex, is cut into simple loops along the triangles'
// winding, taking the rightmost turn at each branch vertex; each loop is a hole of
// its own. A piece that cannot be cut (loose ends, odd degrees, inconsistent
// winding) stays one non-simple hole without an ordered loop. Split seams (two rows
// of vertices at exactly the same positions) are closed in space and are left out
// unless asked for.
//
// Notation: n points (n×3 doubles), m triangles (m×3 vertex ids); edge keys as in
// topology.h (lower id × max(n, 1) + higher id). Boundaries are found by counting
// sorted edge keys; only boundary edges are gathered, ordered and walked.
//
// Every function is pure and never changes its arguments, so any number may run at
// once on any threads. find_holes never raises: triangles with a repeated corner or
// an id outside the point table are ignored, other cells than triangles too.
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "tovrik/kernel/surface.h"
#include "tovrik/mesh.h"
#include "tovrik/topology.h"

namespace tovrik {

// The largest flatness of a flat hole.
inline constexpr double FLAT_TOLERANCE = 0.02;
// Below this absolute cosine between the best-fit normal and the loop's vector
// area, the vector area's direction is taken as the hole's normal.
inline constexpr double NORMAL_AGREEMENT = 0.9;

// One hole.
struct Hole {
  // Position in the list find_holes returns, from 0 (largest perimeter first).
  std::int64_t index = 0;
  // Simple hole: the loop's vertex ids in walking order, each once (the loop closes
  // from the last to the first). Non-simple hole: its distinct ids, ascending.
  IdArray vertices;
  // The boundary edges: an untouched loop's edges as (lower, higher) pairs in the
  // order they were gathered; a loop cut out of a branched piece as consecutive
  // walking pairs, the last closing the loop; a non-simple hole's as (lower, higher).
  EdgeArray edges;
  // One ordered closed loop that can be filled.
  bool simple = false;
  // How many of its vertices have more than two boundary edges of its piece.
  std::int64_t branch_vertices = 0;
  // Sum of the edge lengths.
  double perimeter = 0.0;
  // The area the loop spans seen along `normal`; 0 for a non-simple hole.
  double area = 0.0;
  // Mean position of `vertices`.
  Eigen::Vector3d center = Eigen::Vector3d::Zero();
  // Unit direction the hole faces: the side from which the loop runs
  // counter-clockwise when its vector area decides it.
  Eigen::Vector3d normal = Eigen::Vector3d::UnitZ();
  // Largest side of the axis-aligned box around `vertices`.
  double diameter = 0.0;
  // RMS distance of `vertices` from the plane through `center` across `normal`,
  // divided by `diameter` (0 when the diameter is 0).
  double flatness = 0.0;
  // Every edge has a coincident partner edge on the boundary (a split seam).
  bool seam = false;

  bool flat() const { return flatness <= FLAT_TOLERANCE; }
};

// The holes of the mesh, largest perimeter first (equal perimeters in the order of
// their first boundary edges). With `seams`, holes lying wholly on split seams are
// listed too, with `seam` set, all in the mesh's own ids; otherwise the holes are
// those of the welded topology (below).
std::vector<Hole> find_holes(vtkPolyData* mesh, bool seams = false);
std::vector<Hole> find_holes(const Surface& surface, bool seams = false);
// The same over plain arrays.
std::vector<Hole> find_holes(const PointArray& points, const TriangleArray& faces,
                             bool seams = false);

// Per edge: another edge of the list joins the same two positions exactly (either
// direction) and the edge's ends are not at one position. Ids outside the point
// table are an out-of-range error.
Mask seam_edges(const PointArray& points, const EdgeArray& edges);

// The triangle table with every vertex of a boundary seam edge replaced by the
// lowest-numbered seam vertex at exactly its position; the table itself when there
// is no seam. For measuring only: editing through it would join the attributes the
// seam keeps apart.
TriangleArray weld_seams(const PointArray& points, const TriangleArray& faces);

// The surface for tools that keep no per-vertex data (the Boolean kernel and its
// checks): the triangles joined across split seams, on only the points they use
// (ascending old ids). The input as it is when it has no seam.
MeshBuffers welded_surface(MeshBuffers mesh);

// The holes of a surface read through its welded topology: split seams are joined
// there, so they are never holes, and a hole that runs along a seam has only its own
// rim (seam vertices by the lowest id of their copies). Triangles with a repeated
// corner are ignored.
std::vector<Hole> find_holes(const PointArray& points, const WeldedTopology& topology);

// Lines for drawing the holes: the vertices their edges use (ascending ids, 64-bit
// positions), one two-point line per edge hole after hole, and the per-line integer
// array "hole" holding each line's hole index. Edge ids outside the mesh are an
// out-of-range error.
Mesh holes_polydata(vtkPolyData* mesh, const std::vector<Hole>& holes);

}  // namespace tovrik
