#pragma once
// The print check: what a slicer would trip over when the object is 3D-printed,
// and whether the triangles of one mesh pass through one another.
//
// The check only reports; it never changes geometry. Sizes are judged in
// millimetres on the mesh placed by the caller's object-to-world matrix. Each
// finding says what is wrong, how much of it there is, which triangles it concerns
// and which tool fixes it. Checks that would be unreliable are skipped with their
// reason and never count as passed; the verdict never calls the object printable.
//
// Notation: n points (n×3 doubles), m triangles (m×3 vertex ids). The search for
// triangles that pass through one another (self_intersections) and its pair tests
// are the kernel's (kernel/crossings.h); the print check reports what they find.
//
// Every function is pure and may run on any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "tovrik/kernel/crossings.h"
#include "tovrik/mesh.h"
#include "tovrik/topology.h"

namespace tovrik {

class JobContext;

// ---- the print check --------------------------------------------------------------

// Severities of a finding; the third, INFO ("info"), is the one text the repair
// log's statuses share (topology.h).
inline constexpr char ERROR[] = "error";
inline constexpr char WARNING[] = "warning";

// The tool a finding's Fix button opens.
inline constexpr std::string_view FILL_HOLES = "fill_holes";
inline constexpr std::string_view CLEAN_UP = "clean_up";
inline constexpr std::string_view REMOVE_ISLANDS = "remove_islands";
inline constexpr std::string_view AUTO_REPAIR = "auto_repair";
inline constexpr std::string_view TRANSFORM = "transform";
inline constexpr std::string_view FIX_INTERSECTIONS = "fix_intersections";

// Most triangle samples of the wall-thickness check.
inline constexpr std::int64_t WALL_SAMPLES = 6000;
// Share of the largest part under which a loose part counts as debris.
inline constexpr double DEBRIS_FRACTION = 0.01;

// What the check judges against; every length in millimetres.
struct PrintSettings {
  double min_wall = 0.8;                                   // thinnest wall that prints
  std::array<double, 3> build_volume = {250.0, 210.0, 210.0};  // the printer's three sides
  double min_size = 1.0;                                   // smallest extent worth printing
};

// One problem found.
struct Finding {
  std::string severity;               // ERROR, WARNING or INFO
  std::string title;
  std::string detail;
  std::optional<std::string> action;  // the tool that fixes it, or none
  // Ascending triangle ids of the checked (triangulated) mesh, or none.
  std::optional<std::vector<std::int64_t>> faces;
  // How many holes, edges, vertices, triangles or parts the title counts.
  std::int64_t count = 0;
};

struct PrintReport {
  std::vector<Finding> findings;     // in check order
  std::vector<std::string> checked;  // names of the checks that ran, in order
  std::vector<std::string> skipped;  // each a check that did not run, with its reason
  // Extents of the placed triangles along x, y and z in millimetres.
  std::array<double, 3> size_mm = {0.0, 0.0, 0.0};

  std::vector<Finding> errors() const;
  std::vector<Finding> warnings() const;
  // One sentence (or three) on the whole report; info findings do not enter it.
  std::string verdict() const;
};

// The report of the mesh placed by `transform_mm` (4×4 object-to-world, in
// millimetres). Other polygons than triangles are triangulated first; triangle ids in
// the findings are those of the triangulated mesh, for a triangle mesh its own.
// `seed` seeds the wall-thickness sampling, so a given mesh, placement, settings and
// seed always give the same report. With a job context it reports progress and stops
// at those reports once cancelled (JobCancelled). Nothing raises for a bad mesh: an
// empty one gives the single error "Empty mesh"; a mesh that fails validate_mesh
// (an id outside the point table, a coordinate that is not finite) raises its error.
PrintReport check_printability(vtkPolyData* mesh, const Eigen::Matrix4d& transform_mm,
                               const PrintSettings& settings = {}, std::uint64_t seed = 0,
                               JobContext* ctx = nullptr);

// The points and triangles of a mesh, its other polygons triangulated first (VTK's
// triangulation filter, vertices and lines dropped); a triangle mesh keeps its own
// triangle ids.
MeshBuffers triangle_buffers(vtkPolyData* mesh);

// The job function of the check (seed 0); the caller hands it a copy of the mesh.
PrintReport printcheck_job(JobContext& ctx, const Mesh& mesh, const Eigen::Matrix4d& transform_mm,
                           const PrintSettings& settings);

// The ascending ids of the vertices where separate fans of triangles meet (two
// solids touching at a point, two holes meeting at a vertex). Corners of triangles
// that share an edge are one fan at each end of the edge, at an edge of three or
// more triangles all of them, so such an edge alone makes no vertex non-manifold.
// Ids outside 0 … n−1 are an out-of-range error.
IdArray non_manifold_vertices(const TriangleArray& faces, std::int64_t n);

struct ThinWalls {
  IdArray faces;       // the thin sampled triangles, ascending
  double share = 0.0;  // weight of the thin samples over the weight of all samples
};

// The sampled triangles whose wall, measured inward along the winding normal from
// the centroid, is thinner than `min_wall`. `points` and `faces` are the placed,
// seam-joined mesh in millimetres and the rays are cast against exactly those
// triangles: `mesh` is used for the ray locator only when it holds these points and
// as many triangles, else one is built from them. With at most WALL_SAMPLES usable
// (non-zero area) triangles every one is a sample weighted by its area; otherwise
// WALL_SAMPLES draws with replacement, proportional to area, from `rng` (its raw
// output only, so every standard library draws the same), each distinct triangle
// weighted by how often it was drawn. Progress every 500 samples from 0.1 up to below
// 0.45 ("measuring wall thickness").
ThinWalls thin_wall_faces(vtkPolyData* mesh, const PointArray& points, const TriangleArray& faces,
                          double min_wall, std::mt19937_64& rng, JobContext* ctx = nullptr);

}  // namespace tovrik
