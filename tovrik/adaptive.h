#pragma once
// Local remeshing operators over triangle arrays: edge collapse, flips for shape and
// valence, tangential relaxation, 1-to-4 subdivision near the band and the tidy-up
// of needles after refinement, with the small measures they share.
//
// Notation as in seam.h and blend.h: points n×3, triangles m×3 counter-clockwise
// seen from outside, one source label per triangle, one free flag per vertex.
// A triangle is degenerate here when its smallest corner angle is at most
// adaptive::DEGENERATE_ANGLE degrees; its direction is unreliable then.
//
// The operators change only what lies around free vertices: every other vertex
// keeps its exact coordinates. Each surviving, flipped or new triangle keeps its
// parent's label. They return new arrays and never change their arguments; the
// order of work is fixed (stable sorts by edge id), so results do not depend on
// threads.
#include <cstdint>
#include <limits>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "tovrik/blend.h"
#include "tovrik/mesh.h"
#include "tovrik/seam.h"
#include "tovrik/topology.h"

namespace tovrik {

namespace adaptive {
inline constexpr double DEGENERATE_ANGLE = 1.0;  // degrees
inline constexpr int COLLAPSE_PICKS = 64;
inline constexpr int LAZY_PICKS = 8;
inline constexpr double COLLAPSE_TIE = 0.05;
// Two triangles count as one flat region for a flip (cos 20°).
inline constexpr double FLAT_COSINE = 0.9396926207859084;
inline constexpr double TIDY_SHORT = 0.1;
inline constexpr int TIDY_ROUNDS = 20;
}  // namespace adaptive

// Unit triangle normals ((b − a) × (c − a), length floored at 1e-300).
PointArray _normals(const PointArray& points, const TriangleArray& faces);
// Per vertex the normalised sum of the area-weighted normals of the given
// triangles around it (hole finding's _vertex_normals, each row scaled to unit
// length); zero for a vertex none of them uses.
PointArray _unit_vertex_normals(const PointArray& points, const TriangleArray& faces);
double _area(const PointArray& points, const TriangleArray& faces);
// The smallest corner angle of each triangle, in degrees.
Eigen::VectorXd min_angles(const PointArray& points, const TriangleArray& faces);
// The same for triangles given by their corners (row t of a, b, c).
Eigen::VectorXd _corner_min_angles(const PointArray& a, const PointArray& b, const PointArray& c);
// Per row the angle at apex between the directions to a and to b, in radians.
Eigen::VectorXd _opposite_angles(const PointArray& points, const IdArray& apex, const IdArray& a,
                                 const IdArray& b);
using SparseIncidence = Eigen::SparseMatrix<std::int8_t, Eigen::RowMajor, std::int64_t>;
// Symmetric n×n vertex adjacency of an edge table.
SparseIncidence _adjacency(const EdgeArray& edges, std::int64_t n);
// n×m vertex-by-triangle incidence.
SparseIncidence _vertex_faces(const TriangleArray& faces, std::int64_t n);

// A mesh with its labels and free flags.
struct LocalMesh {
  PointArray points;
  TriangleArray faces;
  Labels source;
  Mask free;
};

// Drops triangles with a repeated corner and vertices no triangle uses; vertices
// keep their order; labels and flags follow.
LocalMesh _compact(const PointArray& points, const TriangleArray& faces, const Labels& source,
                   const Mask& free);

struct CollapseResult {
  LocalMesh mesh;
  std::int64_t collapsed = 0;
};

// Collapses usable edges (an end free) shorter than `low`, at most one per
// neighbourhood, refusing any that would leave an edge longer than `high` or turn
// a triangle over; a free–fixed edge collapses onto the fixed end, a free–free edge
// to its midpoint. With `only` (one flag per triangle) it collapses the shortest
// usable edge of each marked triangle whatever its length, and with tiny > 0 also
// edges between fixed vertices shorter than tiny.
CollapseResult collapse_short_edges(const PointArray& points, const TriangleArray& faces,
                                    const Labels& source, const Mask& free, double low,
                                    double high, const Mask* only = nullptr, double tiny = 0.0);

struct FlipResult {
  TriangleArray faces;
  Labels source;
  std::int64_t flipped = 0;
};

// Flips edges between triangles whose corners are all free, where the two lie flat
// together and stay so: always when the edge is not Delaunay, otherwise when the
// valences come nearer to 6. Points do not change.
FlipResult flip_for_valence(const PointArray& points, const TriangleArray& faces,
                            const Labels& source, const Mask& free);

struct BandTriangles {
  PointArray points;
  TriangleArray faces;
  Labels source;
};

// Collapses the needles that refinement leaves in the band (edges shorter than
// TIDY_SHORT × edge_length with an end strictly within the radius of the seam).
BandTriangles tidy_band(const PointArray& points, const TriangleArray& faces,
                        const Labels& source, double radius, double edge_length);

// Moves free vertices towards the mean of their neighbours, within the tangent
// plane; corners of triangles that would turn over go back (up to three times).
PointArray relax_tangentially(const PointArray& points, const TriangleArray& faces,
                              const Mask& free, double amount = 0.5);

// Splits coarse triangles near the band into four similar ones (edges split where
// needed to keep the mesh conforming).
BandTriangles subdivide_near_band(const PointArray& points, const TriangleArray& faces,
                                  const Labels& source, double radius, double max_edge,
                                  int passes = 8);

}  // namespace tovrik
