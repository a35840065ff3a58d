#pragma once
// Adaptive Union, which rebuilds the band around a Boolean seam from evenly shaped
// triangles and fairs it. Its local remeshing operators (edge collapse, flips,
// relaxation, subdivision near the band, the tidy-up of needles), the fold tools and
// the band fairing are the kernel's (kernel/local_remesh.h), which this header
// includes: they keep the unit's names and constants (adaptive::).
//
// Notation as in seam.h and blend.h: points n×3, triangles m×3 counter-clockwise
// seen from outside, one source label per triangle, one free flag per vertex.
//
// Vertices outside the band keep their exact coordinates; results do not depend on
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
#include "tovrik/kernel/local_remesh.h"
#include "tovrik/mesh.h"
#include "tovrik/numbers.h"
#include "tovrik/seam.h"
#include "tovrik/topology.h"

namespace tovrik {

namespace adaptive {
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
