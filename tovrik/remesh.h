#pragma once
// Remeshing to a target edge length: evenly sized triangles over the whole surface
// or inside a chosen patch.
//
// The whole-mesh remesh evens out the input surface itself as an isotropic remesher
// does: edges longer than 4/3 of the length are split, shorter than 4/5 of it
// collapsed where that keeps the topology and turns no triangle over, edges flipped
// towards six a vertex, and every vertex moved towards the centre of its neighbours
// and back onto the input surface. Open borders keep their outline (a vertex where
// the rim turns sharply stays), creases sharper than 60 degrees and longer than two
// lengths are kept (their vertices move along them; their corners stay), and where
// the result folds or crosses itself the length is lowered on the input around it
// and the rounds run again, so thin parts come out finer instead of being refused.
// An input with edges of more than two triangles, or wound inconsistently, is
// refused with a reason that sends it to Clean up; vertices where two sheets meet at
// a point are split first (each fan of triangles its own copy), and the result keeps
// the parts and holes of that split surface. Every result is tested (topology,
// non-manifold edges, winding, folds away from folds and crossings of the input
// itself, and crossings of itself where the input has none) and a result that fails
// is refused with a reason, never returned as a success; a fold or crossing that the
// refining could not undo is refused with the place where the shape is too thin or
// too sharp for the length. Any other refusal is tried once more by clustering the
// surface into regions of about equal area (acvd.h), one vertex per region, evened
// out in the same way, and again on a smoothed copy where that clustering folds.
// Holes are never filled and parts never dropped: a result whose holes or parts
// differ from the input's is refused.
//
// Notation: n points, m triangles (m×3 vertex ids), as in topology.h. L is the
// target edge length in the mesh's own unit.
//
// Every function is pure: the input is never changed, so any number may run at once
// on any threads (each works on its own copies).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tovrik/mesh.h"

namespace tovrik {

class JobContext;

// The most triangles a remesh result may have (named apart from the 3MF reader's
// limit of the same kind).
inline constexpr std::int64_t REMESH_MAX_TRIANGLES = 20'000'000;
// The most triangles of the subdivided copy that the clustering works on.
inline constexpr std::int64_t REMESH_MAX_WORK_TRIANGLES = 50'000'000;

struct RemeshResult {
  // The result; on refusal see remesh and remesh_patch.
  Mesh mesh;
  // Triangles of the input (after triangulation).
  std::int64_t triangles_before = 0;
  std::int64_t triangles_after = 0;
  // Mean length of the result's distinct edges.
  double edge_mean = 0.0;
  // Population standard deviation of those lengths over their mean.
  double edge_spread = 0.0;
  // Largest and mean vertex-to-surface distance between input and result, both
  // ways; 0 on refusal.
  double max_deviation = 0.0;
  double mean_deviation = 0.0;
  // Why the result is refused (a lower-case clause); empty when it is accepted.
  std::string error;
  // The triangle count of the reduced copy a preview ran on; none for a full run.
  std::optional<std::int64_t> preview_triangles;

  bool ok() const { return error.empty(); }
};

// The topological signature a remesh must keep.
struct Topology {
  // Vertices used by triangles − distinct undirected edges + triangles.
  std::int64_t euler = 0;
  // Holes as find_holes lists them by default (split texture seams are no holes).
  std::int64_t holes = 0;
  // Edge-connected parts (find_islands).
  std::int64_t parts = 0;
  // Edges used by more than two triangles.
  std::int64_t non_manifold = 0;
  // Every shared edge is run in opposite directions.
  bool oriented = true;

  // The signature of the mesh's triangles by vertex id.
  static Topology of(vtkPolyData* mesh);
  static Topology of(const PointArray& points, const TriangleArray& faces);

  bool operator==(const Topology&) const = default;
};

// Remeshes the whole mesh to about edge length L. A mesh with other polygons is
// triangulated first. With a context, progress is reported and each report is a
// cancellation point. Refusals come back as a result with `error` set (too large:
// an untouched copy of the input; a failed test: the first attempt's mesh with zero
// deviations; a coordinate that is not finite: a copy and INVALID_COORDINATES). A
// non-positive length or a mesh without triangles is an invalid-value error, a
// vertex id outside the points an out-of-range error.
RemeshResult remesh(vtkPolyData* mesh, double edge_length, JobContext* ctx = nullptr);

// The lengths of the distinct undirected edges of `faces` (of all the mesh's
// triangles when none), in ascending order of their edge keys.
Eigen::VectorXd edge_lengths(vtkPolyData* mesh, const std::optional<TriangleArray>& faces = std::nullopt);
Eigen::VectorXd edge_lengths(const PointArray& points, const TriangleArray& faces);

// Patch remeshing

// Remeshes only the chosen triangles: they are replaced by a triangular lattice at
// the edge length, triangulated together with the chosen area's rim, whose vertices
// stay the same vertices at exactly the same positions, and lifted onto the old
// surface. The area must be one disk-like region that can be seen flat from one
// direction; otherwise, and when the new triangles would not stitch cleanly into
// the triangles around the rim, the result is refused (an untouched copy and the
// reason). The rest of the mesh keeps its triangles, positions and per-vertex data;
// vertices that only chosen triangles used are dropped and the ids compacted, the
// new vertices coming last. Work and tests stay within the chosen area and the
// triangles around its rim, whatever the size of the mesh. Never raises for a
// refusal (a coordinate that is not finite: INVALID_COORDINATES); a triangle index
// outside the mesh, or a vertex id outside the points, is an out-of-range error.
RemeshResult remesh_patch(vtkPolyData* mesh, std::span<const std::int64_t> patch_faces, double edge_length);

// The job entry of all remeshing: `remesh` with the job's context when `patch_faces`
// is none, else one progress report (a cancellation point) and `remesh_patch`. Hand
// it a copy of the scene's mesh.
RemeshResult remesh_job(JobContext& ctx, const Mesh& mesh, double edge_length,
                        const std::optional<std::vector<std::int64_t>>& patch_faces = std::nullopt);

}  // namespace tovrik
