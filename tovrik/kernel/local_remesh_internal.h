#pragma once
// The local operators' own steps and measures, declared for their source, their
// tests and the seam joins that reuse them (the nearby-overlap test, the band's
// distance from the seam, the measures). The unit's interface is local_remesh.h.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/SparseCore>

#include "tovrik/kernel/local_remesh.h"
#include "tovrik/kernel/mesh_tables.h"

namespace tovrik {

// Unit triangle normals ((b − a) × (c − a), length floored at 1e-300).
PointArray _normals(const PointArray& points, const TriangleArray& faces);

// Per vertex the normalised sum of the area-weighted normals of the given
// triangles around it (hole finding's _vertex_normals, each row scaled to unit
// length); zero for a vertex none of them uses.
PointArray _unit_vertex_normals(const PointArray& points, const TriangleArray& faces);

// The total area of the triangles.
double _area(const PointArray& points, const TriangleArray& faces);

// min_angles for triangles given by their corners (row t of a, b, c).
Eigen::VectorXd _corner_min_angles(const PointArray& a, const PointArray& b, const PointArray& c);

// Per row the angle at apex between the directions to a and to b, in radians.
Eigen::VectorXd _opposite_angles(const PointArray& points, const IdArray& apex, const IdArray& a,
                                 const IdArray& b);

using SparseIncidence = Eigen::SparseMatrix<std::int8_t, Eigen::RowMajor, std::int64_t>;
// Symmetric n×n vertex adjacency of an edge table.
SparseIncidence _adjacency(const EdgeArray& edges, std::int64_t n);

// n×m vertex-by-triangle incidence.
SparseIncidence _vertex_faces(const TriangleArray& faces, std::int64_t n);

// Drops triangles with a repeated corner and vertices no triangle uses; vertices
// keep their order; labels and flags follow.
LocalMesh _compact(const PointArray& points, const TriangleArray& faces, const Labels& source,
                   const Mask& free);

// ---- folds ------------------------------------------------------------------------

// True when a changed triangle (one flag per triangle) crosses, or overlaps in one
// plane, a triangle within two rings of it with which it shares no vertex id: the
// exact test of self_intersections run over the changed triangles grown twice.
bool _overlaps_nearby(const PointArray& points, const TriangleArray& faces,
                      const Mask& changed);

// A key that names a triangle by the positions of its corners: the three corners'
// 24-byte coordinate images (as stored) sorted bytewise and joined, so that corner
// order and vertex numbering do not matter.
using CornerKey = std::array<unsigned char, 72>;
struct CornerKeyHash {
  std::size_t operator()(const CornerKey& key) const;
};
std::vector<CornerKey> _face_keys(const PointArray& points, const TriangleArray& faces);

// ---- the band's distance from the seam ------------------------------------------

// The distinct vertices of the seam edges (flat ones left out), ascending, from a
// given edge table: the vertices of seam_edges with points.
IdArray _seam_vertices(const PointArray& points, const TriangleArray& faces,
                       const Labels& source, const EdgeTable& table);

// Distance along the mesh from the seam's vertices, limited by the radius.
Lengths _distance(const PointArray& points, const TriangleArray& faces, const Labels& source,
                  double radius, const EdgeTable* table = nullptr);

// Small steps shared with the Adaptive Union.
namespace local_remesh {

// Whether a triangle with this smallest angle (degrees) has a reliable direction:
// above DEGENERATE_ANGLE.
bool reliable_angle(double angle);
// Refuses (invalid-value error) labels that are not one per triangle, free flags
// that are not one per vertex, and vertex ids outside the points.
void check_sizes(const PointArray& points, const TriangleArray& faces, const Labels& source,
                 const Mask* free);
// The rows of the given triangles, in the given order.
TriangleArray rows_of(const TriangleArray& faces, const std::vector<std::int64_t>& ids);
// Flags per vertex: the corners of the marked triangles.
std::vector<char> corners_of(const TriangleArray& faces, const std::vector<char>& marked, std::int64_t n);
// The triangles with a corner among the flagged vertices.
std::vector<char> with_corner(const TriangleArray& faces, const std::vector<char>& vertex);

// The ids of the triangles with a corner among the marked vertices, and those rows.
template <class Marked>
std::vector<std::int64_t> touching(const TriangleArray& faces, const Marked& marked, TriangleArray& rows) {
  std::vector<std::int64_t> ids;
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    if (marked[faces(t, 0)] || marked[faces(t, 1)] || marked[faces(t, 2)]) ids.push_back(t);
  rows.resize(static_cast<Eigen::Index>(ids.size()), 3);
  for (std::size_t i = 0; i < ids.size(); ++i) rows.row(static_cast<Eigen::Index>(i)) = faces.row(ids[i]);
  return ids;
}

}  // namespace local_remesh

}  // namespace tovrik
