#pragma once
// The local operators' and the Adaptive Union's own steps, declared for the unit's
// source, its tests and Smooth Union (which shares the nearby-overlap test). The
// unit's interface is adaptive.h; the notation and the free-mask promise are the
// same.
#include "tovrik/adaptive.h"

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

// ---- Adaptive Union --------------------------------------------------------------

// The checks made before any work: a refusal text, or what the attempts share.
std::variant<adaptive::Checked, std::string> _precheck(vtkPolyData* mesh, const Labels& source,
                                                        double radius,
                                                        std::optional<double> edge_length,
                                                        const ShownLength& display_scale,
                                                        JobContext* ctx = nullptr);

// A refused join: a deep copy of the input, its labels, empty masks and the reason.
AdaptiveResult _failed(vtkPolyData* mesh, const Labels& source, const std::string& reason);

}  // namespace tovrik
