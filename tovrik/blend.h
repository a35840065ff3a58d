#pragma once
// The band toolkit of the seam joins: the edge table, the seam's vertices and the
// distance from the seam, the cut-out working region (BandRegion) and longest-edge
// bisection near the seam (refine_band); and Smooth Union (blend_seam, blend_job),
// which rounds the seam of a Boolean result into a soft transition by smoothing the
// vertices strictly within a radius of it (along the surface) on a refined band, and
// falls back to gentler blends when a stronger one folds, crosses the surface, opens
// it or changes the volume too much.
//
// Notation as in seam.h. An edge table lists the distinct undirected edges as
// (lower, higher) rows in ascending key order; a triangle's edge j runs from its
// corner j to corner j+1 (edge 2 from corner 2 to corner 0).
//
// Every function is pure: it returns new arrays and never changes its arguments.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "tovrik/mesh.h"
#include "tovrik/seam.h"
#include "tovrik/topology.h"

namespace tovrik {

class JobContext;

namespace blend {
inline constexpr int MAX_REFINE_PASSES = 24;
inline constexpr std::int64_t MAX_TRIANGLES = 3'000'000;
// Edges within this relative length of a triangle's longest count as equally long.
inline constexpr double LENGTH_TIE = 0.0001;
// Upper bound of the smoothing passes.
inline constexpr int MAX_SMOOTH_PASSES = 300;
// Checkpoints kept while smoothing: the full number of passes and its halvings.
inline constexpr int BLEND_STEPS = 4;
// Largest relative volume change of an accepted blend.
inline constexpr double MAX_VOLUME_CHANGE = 0.25;
}  // namespace blend

// A mesh with its labels and one flag per vertex.
struct BandMesh {
  PointArray points;
  TriangleArray faces;
  Labels source;
  Mask flags;
};

// The part of a mesh a seam operation can reach, cut out to work on and stitched
// back. Shared vertices (used by region and rest) come first in the region and must
// stay in place; everything after them may change.
class BandRegion {
 public:
  static constexpr int RINGS = 3;

  // Requires at least one seam edge (an invalid-value error otherwise).
  BandRegion(const PointArray& points, const TriangleArray& faces, const Labels& source,
             double radius);

  Mask inside;          // per input triangle
  PointArray points;    // shared vertices first, then the region-only ones
  TriangleArray faces;  // region triangles in input order, region ids
  Labels source;
  IdArray shared;       // input ids of the shared vertices, ascending

  bool whole() const { return whole_; }

  // The whole mesh with a worked region put back; flags are per region vertex and
  // come back false for the kept vertices.
  BandMesh stitch(const PointArray& points, const TriangleArray& faces, const Labels& source,
                  const Mask& flags) const;

 private:
  bool whole_ = false;
  PointArray kept_points_;     // every input vertex that is not region-only, ascending
  IdArray kept_position_;      // per input vertex its place in that list, or −1
  TriangleArray rest_faces_;   // the rest's triangles in kept positions
  Labels rest_source_;
};

struct RefinedBand {
  PointArray points;
  TriangleArray faces;
  Labels source;
  // With a movable mask: the mask for the new points (a midpoint is movable when
  // both ends of its edge are).
  std::optional<Mask> movable;
};

// Longest-edge bisection of the edges near the seam until none is longer than
// edge_length (up to blend::MAX_REFINE_PASSES passes, stopping beyond
// blend::MAX_TRIANGLES). Near: an end strictly within the radius of the seam, or
// with a movable mask an end movable (both ends with both_movable). Labels follow
// their parents; the result stays conforming.
RefinedBand refine_band(const PointArray& points, const TriangleArray& faces,
                        const Labels& source, double radius, double edge_length,
                        JobContext* ctx = nullptr, const Mask* movable = nullptr,
                        bool both_movable = false);

// ---- Smooth Union ------------------------------------------------------------------

// The outcome of a blend. A refusal carries a deep copy of the input mesh, the input's
// labels, an all-false band (one entry per input triangle), zero counts, no volume
// change and the reason in `error`.
struct BlendResult {
  Mesh mesh;    // the result in the input mesh's own coordinates
  Labels source;  // one label per triangle of mesh, passed on through splits and flips
  // The triangles with a corner strictly within the radius of the seam (measured on
  // the refined mesh before smoothing).
  Mask band;
  std::int64_t triangles_added = 0;  // result minus input triangles (may be negative)
  std::int64_t moved_vertices = 0;   // worked vertices whose position changed at all
  double max_displacement = 0.0;     // the largest such movement (as placed from blend_job)
  // (|result volume| − |input volume|) ÷ |input volume| when the input and the result
  // are closed and the input's volume is not 0.
  std::optional<double> volume_change;
  std::string error;                  // the refusal, a sentence without a final stop
  std::vector<std::string> warnings;  // lower-case clauses without a final stop
  bool ok() const { return error.empty(); }
};

// Rounds the seam of a labelled Boolean result, in the mesh's own coordinates with
// the radius in the same units; strength runs from 0 to 1 (clipped; not a number is
// an invalid-value error). Every vertex at or beyond the radius from the seam along
// the surface keeps its exact coordinates. Refusals ("Nothing to blend: …", "The blend
// was rejected: …") come back as results. Progress through ctx: "refining the seam"
// (0 to 0.48), "blending the seam" (0.5 to 0.95, once per pass), "checking the blend"
// (0.95); each report is a cancellation point. The input is not changed. A label count
// that does not match the triangles is an invalid-value error, a vertex id outside
// the points an out-of-range error; a coordinate that is not finite is refused with
// invalid_coordinates().
BlendResult blend_seam(vtkPolyData* mesh, const Labels& source, double radius,
                       double strength = 0.5, JobContext* ctx = nullptr);

// The Combine panel's job over a deep copy of the Boolean result. With a transform the
// radius and the reported displacement are as placed while the result stays in the
// mesh's own coordinates: a transform that keeps shapes divides the radius by its
// scale; one that stretches blends the placed mesh and maps the result back, so that
// untouched vertices come back bit for bit. Ends with progress 1.0, "done". A mesh
// that cannot be read as triangles is a refusal, not an exception.
BlendResult blend_job(JobContext& ctx, const Mesh& mesh, const Labels& source, double radius,
                      double strength,
                      const std::optional<Eigen::Matrix4d>& transform = std::nullopt);

}  // namespace tovrik
