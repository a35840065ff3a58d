#pragma once
// Triangle reduction and the deviation it causes.
//
// decimate() reduces a mesh to about a target triangle count and measures how far
// the surface moved, both ways at the vertices (an approximation of the Hausdorff
// distance). The default reducer is a quadric-error edge collapse with volume
// preservation, written here over flat arrays: a heap of edge costs with lazy
// invalidation (per-vertex version stamps), corner lists per vertex, and no
// allocation per collapse. A collapse that would break the surface's topology (the
// link condition), flip a triangle or pinch two borders together is refused, so a
// closed manifold surface stays closed and manifold. Open borders carry plane
// quadrics weighted by BOUNDARY_WEIGHT when they are to stay put. "Preserve sharp
// edges" switches to VTK's feature-preserving reducer (vtkDecimatePro).
//
// The reducers see geometry only. Per-vertex data (colours, texture coordinates,
// normals, any other point array) is carried afterwards: every reduced vertex is
// located on the input's triangles and takes the barycentric blend of their corner
// values; integer arrays come back rounded (halves to even) and clipped to their
// type. A mesh with texture seams (coincident vertices) is reduced welded and split
// again per chart (a piece connected through shared vertex ids), each side with its
// own copies of the seam vertices and its own data.
//
// Every function is pure: the input mesh is never changed, and any number of calls
// may run at once. The deviation's closest-point queries run over all cores on one
// shared bounding-volume tree of the triangles.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <Eigen/Core>

#include "tovrik/mesh.h"

namespace tovrik {

class JobContext;

// Degrees: the default feature angle of the feature-preserving reducer (the
// smoothing unit has a DEFAULT_FEATURE_ANGLE of its own).
inline constexpr double DECIMATE_FEATURE_ANGLE = 30.0;
// A result above this multiple of the target gets a warning.
inline constexpr double TARGET_SLACK = 1.1;
// The weight of the border planes when open borders are to stay put.
inline constexpr double BOUNDARY_WEIGHT = 1000.0;

struct DecimateSettings {
  // The number of triangles asked for (clipped to 4 … the input's count).
  std::int64_t target_triangles = 0;
  // Open borders stay put.
  bool preserve_boundary = true;
  // Use the feature-preserving reducer, which keeps edges sharper than feature_angle.
  bool preserve_sharp = false;
  // Degrees; used only with preserve_sharp.
  double feature_angle = DECIMATE_FEATURE_ANGLE;

  bool operator==(const DecimateSettings&) const = default;
};

struct DecimateResult {
  // The reduced mesh, in the input's coordinates.
  Mesh mesh;
  // Triangles of the input (after triangulation) and of the result.
  std::int64_t triangles_before = 0;
  std::int64_t triangles_after = 0;
  // The largest and the mean vertex-to-surface distance, both ways.
  double max_deviation = 0.0;
  double mean_deviation = 0.0;
  // max_deviation over the input's bounding-box diagonal (over 1 when that is 0).
  double relative_max = 0.0;
  // Flaps removed after the reduction.
  std::int64_t flaps_removed = 0;
  // Set when the reducer stopped well above the target, and when the reduction
  // changed how many holes or parts the surface has (as the mesh report counts
  // them); one sentence for each, in that order.
  std::string warning;
  // The triangle count of the reduced copy a preview ran on; none for a full run.
  std::optional<std::int64_t> preview_triangles;

  // 1 − after / max(before, 1).
  double reduction() const {
    return 1.0 - static_cast<double>(triangles_after) /
                     static_cast<double>(triangles_before > 1 ? triangles_before : 1);
  }
};

// Reduces a copy of the mesh. Without a context progress is not reported and the
// run cannot be cancelled; with one, a cancellation raises JobCancelled. Nothing is
// refused: a target that removes nothing gives an untouched deep copy with equal
// counts, and a reducer that stops early or changes the surface's holes or parts
// gives a result with the warning. A mesh that fails validate_mesh raises its error.
DecimateResult decimate(vtkPolyData* mesh, const DecimateSettings& settings, JobContext* context = nullptr);

// The job entry: decimate with the job's context. Hand it a copy of the scene's mesh
// or a mesh nobody changes while it runs.
DecimateResult decimate_job(JobContext& context, const Mesh& mesh, const DecimateSettings& settings);

// Per point the distance to the nearest point of the surface's triangles; all zeros
// when there are no points or the surface has no triangles. Runs over all cores.
Eigen::VectorXd surface_distances(const PointArray& points, vtkPolyData* surface);

// (max, mean) of the distances from the vertices of `original` to `result` joined
// with those from the vertices of `result` to `original`; (0, 0) when either mesh
// has no triangles.
std::pair<double, double> deviation(vtkPolyData* original, vtkPolyData* result);

// The mesh without flaps (a triangle with exactly one edge used by more than two
// triangles and two edges used by it alone), repeated until none is left, and the
// number removed. Per-vertex data follows its points; the input is not changed.
std::pair<Mesh, std::int64_t> remove_flaps(vtkPolyData* mesh);

}  // namespace tovrik
