#pragma once
// Local remeshing operators over triangle arrays: edge collapse, flips for shape and
// valence, tangential relaxation, 1-to-4 subdivision near the band and the tidy-up
// of needles after refinement, with the small measures they share; the fold tools
// (finding folded triangle pairs, untangling, flipping and repairing them, the exact
// overlap test around changed triangles), the measure of fine detail in a band and
// the bi-Laplacian fairing of a band along vertex normals; and Adaptive Union, which
// rebuilds the band around a Boolean seam from evenly shaped triangles and fairs it.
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
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "tovrik/blend.h"
#include "tovrik/mesh.h"
#include "tovrik/numbers.h"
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
// Passes of untangle and rounds of repair_folds by default.
inline constexpr int UNTANGLE_PASSES = 20;
inline constexpr int REPAIR_ROUNDS = 4;
// Vertices detail_level fits at most (a seeded sample beyond that).
inline constexpr std::int64_t DETAIL_SAMPLES = 2000;
// Each triangle's half cotangent weight is clipped to this range.
inline constexpr double COTANGENT_MIN = 0.001;
inline constexpr double COTANGENT_MAX = 1000.0;

// Adaptive Union.
inline constexpr int REMESH_ITERATIONS = 4;
// Degrees: a smallest rebuilt angle below this gives the quality warning.
inline constexpr double MIN_ANGLE_WARNING = 2.0;
// Degrees: a rebuilt triangle with a smaller angle is thin; above this share of thin
// triangles the quality warning is given.
inline constexpr double THIN_ANGLE = 15.0;
inline constexpr double THIN_SHARE = 0.05;
// Detail level above which the join warns that it smooths detail away.
inline constexpr double DETAIL_WARNING = 0.02;
inline constexpr int SOFTEN_PASSES = 10;
inline constexpr int RELAX_PASSES = 3;
inline constexpr int COLLAPSE_ROUNDS = 6;
// Times the target edge length: edges between fixed vertices the fold repair may
// collapse.
inline constexpr double TINY_EDGE = 0.1;
// Times the target edge length: band edges shorter than this are collapsed before
// the band is bisected (collapse_needles).
inline constexpr double NEEDLE_EDGE = 1e-9;
// Degrees: the crease angle of the sharp-edge check.
inline constexpr double SHARP_ANGLE = 60.0;
inline constexpr std::string_view NEAR_SHARP_EDGE =
    "The join was rejected: the band reaches a sharp edge of the model";
inline constexpr std::string_view SEAMS_TOO_CLOSE =
    "The join was rejected: two seams come too close together";
// Fractions of the fairing tried in turn.
inline constexpr double FAIRING_STEPS[4] = {1.0, 0.75, 0.5, 0.25};
// The target edge length is raised until the band holds about this many triangles.
inline constexpr std::int64_t MAX_JOIN_TRIANGLES = 200000;
// Most triangles at one vertex in or beside the join.
inline constexpr std::int64_t MAX_FAN = 1000;
// Most band triangles before the join is refused.
inline constexpr std::int64_t MAX_BAND_TRIANGLES = 500000;
// The area of an equilateral triangle of unit side.
inline constexpr double TRIANGLE_AREA = 0.4330127018922193;

// What both attempts of a join share, measured once on the input.
struct Checked {
  bool was_closed = false;
  double length = 0.0;        // the target edge length
  double angle_before = 0.0;  // degrees
  double detail = 0.0;
};
}  // namespace adaptive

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

// ---- Adaptive Union --------------------------------------------------------------

struct AdaptiveResult {
  Mesh mesh;                   // the joined mesh (points and triangles only)
  Labels source;               // one source label per triangle of mesh
  Mask band;                   // per triangle: a corner was re-placed
  Mask rebuilt;                // per triangle: every corner was re-placed
  double edge_length = 0.0;    // the target edge length used
  std::int64_t triangles_before = 0;
  std::int64_t band_triangles = 0;
  double min_angle_before = 0.0;  // degrees, the band's inner triangles before
  double min_angle_after = 0.0;   // degrees, the rebuilt triangles
  double max_displacement = 0.0;  // largest distance of a re-placed vertex from the input
  double detail_level = 0.0;
  // Lower-case clauses without a final stop.
  std::vector<std::string> warnings;
  // The refusal, a sentence without a final stop; empty for a join.
  std::string error;

  bool ok() const { return error.empty(); }
};

// Rebuilds the band within `radius` (along the surface) of the seam of a Boolean
// result: remeshed to one target edge length (radius / 5 when none or 0 is given,
// raised to keep the band near MAX_JOIN_TRIANGLES), faired onto the bi-Laplacian
// surface, checked for folds, crossings, closedness and displacement. Vertices
// outside the band keep their exact coordinates. A join that cannot be made is a
// result with `error` set and a copy of the input; nothing is raised for it. With a
// context, progress ("re-triangulating the join", "fairing the join", "checking the
// result") and cancellation (JobCancelled). `display_scale` turns the mesh's lengths
// into the user's for the texts, with the user's unit when it carries one.
AdaptiveResult adaptive_union(vtkPolyData* mesh, const Labels& source, double radius,
                              std::optional<double> edge_length = std::nullopt,
                              JobContext* ctx = nullptr, const ShownLength& display_scale = {});

// The Combine panel's job, on a deep copy of the Boolean result. With the placement
// of A, the radius is as placed and so are the reported edge length and displacement;
// the mesh stays in its own coordinates. Ends with progress 1.0 and "done".
AdaptiveResult adaptive_job(JobContext& ctx, const Mesh& mesh, const Labels& source, double radius,
                            const ShownLength& display_scale = {},
                            const std::optional<Eigen::Matrix4d>& transform = std::nullopt);

// The sorted, distinct vertices of every edge between two reliable triangles of one
// input (equal labels) whose unit normals' dot product is below cos(angle).
IdArray sharp_edge_vertices(const PointArray& points, const TriangleArray& faces,
                            const Labels& source, double angle = adaptive::SHARP_ANGLE);

// The smallest distance along the mesh (up to `limit`) between two separate seam
// loops; infinity with fewer than two loops or none that close.
double seam_gap(const PointArray& points, const TriangleArray& faces, const Labels& source,
                double limit);

}  // namespace tovrik
