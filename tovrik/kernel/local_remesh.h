#pragma once
// Local remeshing operators over triangle arrays: edge collapse, flips for shape and
// valence, tangential relaxation, 1-to-4 subdivision near the band and the tidy-up
// of needles after refinement, with the small measures they share; the fold tools
// (finding folded triangle pairs, untangling, flipping and repairing them, the exact
// overlap test around changed triangles), the measure of fine detail in a band and
// the bi-Laplacian fairing of a band along vertex normals. The seam joins (Smooth
// Union, Adaptive Union) and the Boolean's crossing clean-up build on them.
//
// Notation as in seam.h: points n×3, triangles m×3 counter-clockwise seen from
// outside, one source label per triangle, one free flag per vertex. A triangle is
// degenerate here when its smallest corner angle is at most
// adaptive::DEGENERATE_ANGLE degrees; its direction is unreliable then.
//
// The operators change only what lies around free vertices: every other vertex
// keeps its exact coordinates. Each surviving, flipped or new triangle keeps its
// parent's label. They return new arrays and never change their arguments; the
// order of work is fixed (stable sorts by edge id), so results do not depend on
// threads.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "tovrik/mesh.h"
#include "tovrik/seam.h"
#include "tovrik/topology.h"

namespace tovrik {

// The operators' constants, in the namespace of the unit that names them (adaptive).
namespace adaptive {
inline constexpr double DEGENERATE_ANGLE = 1.0;  // degrees
inline constexpr int COLLAPSE_PICKS = 64;
inline constexpr int LAZY_PICKS = 8;
inline constexpr double COLLAPSE_TIE = 0.05;
// Two triangles count as one flat region for a flip (cos 20°).
inline constexpr double FLAT_COSINE = 0.9396926207859084;
inline constexpr double TIDY_SHORT = 0.1;
inline constexpr int TIDY_ROUNDS = 20;
// Passes of untangle and rounds of repair_folds by default.
inline constexpr int UNTANGLE_PASSES = 20;
inline constexpr int REPAIR_ROUNDS = 4;
// Vertices detail_level fits at most (a seeded sample beyond that).
inline constexpr std::int64_t DETAIL_SAMPLES = 2000;
// Each triangle's half cotangent weight is clipped to this range.
inline constexpr double COTANGENT_MIN = 0.001;
inline constexpr double COTANGENT_MAX = 1000.0;
// Times the target edge length: band edges shorter than this are collapsed before
// the band is bisected (collapse_needles).
inline constexpr double NEEDLE_EDGE = 1e-9;
}  // namespace adaptive

// Triangles gathered into numbered groups, each with its label, and laid out group
// after group (each group in the order of its additions): the table order of the
// splitting operators.
class TriangleGroups {
 public:
  explicit TriangleGroups(int groups) : rows_(static_cast<std::size_t>(groups)) {}
  void put(int group, std::int64_t x, std::int64_t y, std::int64_t z, std::int8_t label) {
    rows_[static_cast<std::size_t>(group)].push_back({x, y, z, label});
  }
  void flatten(TriangleArray& faces, Labels& source) const;

 private:
  std::vector<std::vector<std::array<std::int64_t, 4>>> rows_;
};

// The smallest corner angle of each triangle, in degrees.
Eigen::VectorXd min_angles(const PointArray& points, const TriangleArray& faces);

// A mesh with its labels and free flags.
struct LocalMesh {
  PointArray points;
  TriangleArray faces;
  Labels source;
  Mask free;
};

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

// Collapses the band's needles of next to no length (edges shorter than NEEDLE_EDGE
// × edge_length with an end strictly within the radius of the seam), as a Boolean
// cut leaves them where it passes a corner, so that bisection can follow: splitting
// the long edges from the opposite corner to both ends of such a needle would round
// the two midpoints onto one position, pass after pass, and leave rows of
// coincident vertices and flat triangles across the band.
BandTriangles collapse_needles(const PointArray& points, const TriangleArray& faces,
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

// ---- folds ------------------------------------------------------------------------
//
// Two edge-sharing triangles are folded when both are reliable (smallest angle above
// DEGENERATE_ANGLE) and their unit normals' dot product is below FOLD_COSINE: they
// face nearly opposite ways across their edge.

// The pairs of triangles that share an edge, k×2 triangle ids: the three edges of
// every triangle (all first edges first) keyed by their sorted ends and sorted
// stably; consecutive equal keys make a pair (an edge of three triangles gives two).
EdgeArray face_pairs(const TriangleArray& faces, std::int64_t n);

// The ascending ids of the folded triangles among the given pairs (face_pairs of the
// table when none are given).
IdArray folded_faces(const PointArray& points, const TriangleArray& faces,
                     const EdgeArray* pairs = nullptr);

// New points in which every free corner of a folded pair near the free vertices has
// moved to the mean of its neighbours, pass after pass, until nothing is folded
// there or the passes run out. Only free vertices move.
PointArray untangle(const PointArray& points, const TriangleArray& faces, const Mask& free,
                    int passes = adaptive::UNTANGLE_PASSES);

struct FoldFlips {
  TriangleArray faces;
  std::int64_t flips = 0;
};

// Flips the shared edge of two folded triangles where both new triangles face the
// surface's way (the summed vertex normals of the four corners) and have a smallest
// angle above DEGENERATE_ANGLE. A flip whose new edge exists already is not made
// (it would join a third triangle to that edge), and a triangle takes part in at
// most one flip per call. Positions do not change; each changed triangle keeps its
// row, so its label.
FoldFlips flip_folded_pairs(const PointArray& points, const TriangleArray& faces,
                            const IdArray& folded);

// Up to `rounds` rounds of untangling, flipping the folded triangles that have a free
// corner, and, when no flip helps, collapsing their shortest usable edge (with tiny
// > 0 also edges between fixed vertices shorter than tiny). Stops as soon as no
// such triangle is folded or nothing could be done.
LocalMesh repair_folds(const PointArray& points, const TriangleArray& faces,
                       const Labels& source, const Mask& free,
                       int rounds = adaptive::REPAIR_ROUNDS, double tiny = 0.0);


// ---- detail and fairing ----------------------------------------------------------

// How much fine detail (such as scan texture) the band holds, in units of the median
// edge length: the root mean square, over up to `samples` band vertices (distance
// below radius; a sample drawn with a fixed seed), of the residual of a quadratic
// height field fitted over each vertex's two rings. Vertices on the seam (distance
// 0), with an edge over 3 × the median, or with such a vertex within two rings are
// left out; so is a vertex with fewer than 8 two-ring neighbours. 0.0 when nothing
// is fitted.
double detail_level(const PointArray& points, const TriangleArray& faces, const Lengths& distance,
                    double radius, std::int64_t samples = adaptive::DETAIL_SAMPLES);

using SparseMatrix = Eigen::SparseMatrix<double>;

// The n×n cotangent Laplacian D⁻¹ W − I: W sums, per edge, each triangle's half
// cotangent of the opposite angle clipped to [COTANGENT_MIN, COTANGENT_MAX] (so every
// weight is positive); D holds W's row sums (a row without weights is −I's).
SparseMatrix cotangent_laplacian(const PointArray& points, const TriangleArray& faces);

// The free vertices placed on the bi-Laplacian surface with every other vertex
// fixed, each moving only along its own vertex normal (one height per vertex, a
// least-squares fit solved by sparse LU): their new positions, k×3 in ascending
// vertex id (0×3 without free vertices), or none when the system has no solution.
std::optional<PointArray> fair_band(const PointArray& points, const TriangleArray& faces,
                                    const Mask& free);


}  // namespace tovrik
