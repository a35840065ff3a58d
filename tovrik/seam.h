#pragma once
// The seam of a Boolean result and the band around it.
//
// Notation: n points (n×3 doubles), m triangles (m×3 vertex ids), one source label
// per triangle (0 from A, 1 from B, −1 unknown; any value counts as a label of its
// own). An undirected edge (i, j), i < j, is keyed i × max(n, 1) + j; edge tables
// hold (lower, higher) rows in ascending key order.
//
// A seam edge is an edge whose triangles do not all carry one label. Where exactly
// two triangles meet at it and lie in one plane (unit normals' dot product above
// seam::FLAT_COSINE) it is no seam: which input a shared face was credited to is
// arbitrary there and there is no crease.
//
// Distances run along mesh edges (a bounded multi-source shortest-path search).
// Every function is pure: it never changes its arguments.
#include <cstdint>
#include <limits>
#include <optional>

#include <Eigen/Core>

#include "tovrik/mesh.h"
#include "tovrik/topology.h"

namespace tovrik {

// One source label per triangle.
using Labels = Eigen::Array<std::int8_t, Eigen::Dynamic, 1>;
// One length per vertex or per edge.
using Lengths = Eigen::VectorXd;

namespace seam {
// Two triangles meeting at a label change whose normals agree this closely share a
// plane (about 0.08 degrees).
inline constexpr double FLAT_COSINE = 0.999999;
}  // namespace seam

// The seam edges as (lower, higher) rows in key order (0×2 without triangles).
// With points, flat seam edges are left out; without, every label change counts.
EdgeArray seam_edges(const TriangleArray& faces, std::int64_t n_points, const Labels& source,
                     const PointArray* points = nullptr);

// Per vertex the distance along mesh edges to the nearest seed; +inf beyond the
// limit (a vertex at exactly the limit keeps its distance) and everywhere when there
// are no seeds. Edge lengths are floored at 1e-300 so coincident vertices stay joined.
Lengths geodesic_distance(const PointArray& points, const TriangleArray& faces,
                          const IdArray& seeds,
                          double limit = std::numeric_limits<double>::infinity());

struct SeamRegion {
  EdgeArray edges;   // seam edges, (lower, higher), ascending key order
  Lengths distance;  // per vertex, from the nearest seam vertex; +inf beyond the radius
  Mask band;         // per triangle: a corner lies within the radius
  double radius = 0.0;

  // The distinct vertices of the seam edges, ascending.
  IdArray seam_vertices() const;
  // The ids of the band's triangles, ascending.
  IdArray band_faces() const;
  bool empty() const { return edges.rows() == 0; }
};

// The seam and band of a result mesh. With a transform, radius and distances are as
// placed by it (vertex and triangle ids stay those of the mesh). A radius of 0 gives
// the triangles touching the seam, a negative radius an empty band.
SeamRegion seam_region(vtkPolyData* mesh, const Labels& source, double radius,
                       const std::optional<Eigen::Matrix4d>& transform = std::nullopt);

// The mesh's points with one two-point line per seam edge, for drawing; an empty
// mesh for an empty region.
Mesh seam_lines(vtkPolyData* mesh, const SeamRegion& region);

// The scale of a transform whose linear part keeps shapes (rotations, mirrors and
// a uniform scale); none for one that stretches.
std::optional<double> shape_scale(const Eigen::Matrix4d& transform);

// Points mapped by a transform (p ↦ L p + t, always the same arithmetic).
PointArray placed_points(const PointArray& points, const Eigen::Matrix4d& transform);
// The triangles with every corner order reversed when `mirror` is set.
TriangleArray wound(const TriangleArray& faces, bool mirror);

// A new mesh of points and triangles only, moved by the transform; a mirror reverses
// every triangle's corner order so that it still faces outward. Orders are kept.
Mesh placed(vtkPolyData* mesh, const Eigen::Matrix4d& transform);

// A mesh computed from placed(original, transform), mapped back into original's
// coordinates; every vertex equal bit for bit to a placed input vertex takes that
// input vertex's own coordinates, so untouched vertices round-trip exactly.
Mesh unplaced(vtkPolyData* result, const Eigen::Matrix4d& transform, vtkPolyData* original);

}  // namespace tovrik
