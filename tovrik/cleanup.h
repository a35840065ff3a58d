#pragma once
// Topology cleanup: four explicit repair steps and the fixed-order run of a chosen
// set of them, plus the measures of how closed parts sit and face.
//
// Each step takes a mesh and returns a new mesh with a report; the input is never
// changed. Tolerances are explicit and relative to the model's size, and every step
// says in one sentence what it did. Steps that drop points keep the remaining
// points in their order and carry every per-vertex array with them; per-triangle
// arrays are not carried. A step that changes nothing returns a deep copy.
//
// Notation: n points, m triangles, parts labelled 0 … k−1 per triangle. Edges are
// compared by their (lower id, higher id) pairs, grouped by a counting sort on the
// lower id. No step raises for a badly formed mesh: triangles with an id outside
// the point table are dropped by every step that rebuilds the mesh.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "tovrik/kernel/surface.h"
#include "tovrik/mesh.h"
#include "tovrik/topology.h"

namespace tovrik {

// Default merge distance as a fraction of the bounding-box diagonal.
inline constexpr double DEFAULT_MERGE_TOLERANCE = 1e-6;
// Triangles of a closed part whose centroids probe whether it lies inside another.
inline constexpr int NESTING_PROBES = 5;

// One cleanup step as it ran.
struct StepReport {
  // The step's title as shown, e.g. "Merge duplicate vertices".
  std::string name;
  // How many vertices or triangles the step changed; 0 when it changed nothing.
  std::int64_t changed = 0;
  // One sentence on what the step did or found.
  std::string message;
};

// What a cleanup did, step by step in the order the steps ran.
struct CleanupReport {
  std::vector<StepReport> steps;
  std::int64_t vertices_before = 0, vertices_after = 0;
  std::int64_t faces_before = 0, faces_after = 0;
  // Edges used by more than two triangles.
  std::int64_t non_manifold_before = 0, non_manifold_after = 0;
  // The result's winding is consistent (no directed edge used twice).
  bool oriented_after = true;

  // True when any step changed something.
  bool changed() const {
    for (const StepReport& step : steps)
      if (step.changed != 0) return true;
    return false;
  }
};

struct StepResult {
  Mesh mesh;
  StepReport report;
};

struct CleanupResult {
  Mesh mesh;
  CleanupReport report;
};

// The same of a surface, for the steps of a chain that hand it on.
struct SurfaceStep {
  Surface surface;
  StepReport report;
};

struct SurfaceCleanup {
  Surface surface;
  CleanupReport report;
};

// Which steps `cleanup` runs (always in the order merge, zero-area, duplicates,
// winding) and with what.
struct CleanupSettings {
  bool merge_vertices = true;
  // Merge distance as a fraction of the bounding-box diagonal.
  double merge_tolerance = DEFAULT_MERGE_TOLERANCE;
  bool duplicate_faces = true;
  bool degenerate_faces = true;
  bool orient = true;
  // The object's placed scale: the merge message gives its distance times this.
  double scale = 1.0;
};

// Runs the chosen steps, each on the previous one's result. No step chosen: a deep
// copy and a report without steps. A coordinate that is NaN or infinite is refused
// with validate_coordinates' invalid-value error: no step could use it.
CleanupResult cleanup(vtkPolyData* mesh, const CleanupSettings& settings = {});
// The same of a surface; nothing changed gives the surface itself.
SurfaceCleanup cleanup(const Surface& surface, const CleanupSettings& settings = {});

// Joins vertices at most tolerance × diagonal apart (chains join transitively) into
// the group's lowest id, unless their appearance data differ (a seam); drops the
// triangles that collapse and the points no triangle uses.
StepResult merge_duplicate_vertices(vtkPolyData* mesh, double tolerance = DEFAULT_MERGE_TOLERANCE,
                                    double scale = 1.0);
// Flips the long edge of slivers, then removes the zero-area triangles whose removal
// does not open the mesh.
StepResult remove_degenerate_faces(vtkPolyData* mesh, double tolerance = DEGENERATE_TOLERANCE);
// Removes every later copy of a triangle on the same three ids (either winding).
StepResult remove_duplicate_faces(vtkPolyData* mesh);
// Makes the winding consistent per part (across edges of exactly two triangles),
// closed parts facing outward, cavities inward, open parts with their majority.
StepResult orient_faces(vtkPolyData* mesh);
SurfaceStep orient_faces(const Surface& surface);

// The signed volume of each of `parts` parts, measured about each part's centre.
Eigen::VectorXd part_volumes(const PointArray& points, const TriangleArray& faces,
                             const IdArray& labels, std::int64_t parts);
// Per part how many closed parts enclose it; 0 for open parts. One flag per label.
IdArray nesting_depth(const PointArray& points, const TriangleArray& faces, const IdArray& labels,
                      const Mask& closed);
// Per part: closed and facing the wrong way for its depth (negative volume at even
// depth, or not negative at odd depth).
Mask inverted_parts(const PointArray& points, const TriangleArray& faces, const IdArray& labels,
                    const Mask& closed, const std::optional<IdArray>& depth = std::nullopt);

// Per probe point whether it lies inside the closed surface (VTK's enclosed-points
// test with its closed-surface check off and its default tolerance).
Mask enclosed_points(vtkPolyData* surface, const PointArray& probes);

// A closed surface of the given triangles alone, for enclosed_points: only the
// points they use, exactly coincident points merged.
Mesh part_surface(const PointArray& points, const TriangleArray& faces, const std::vector<std::int64_t>& triangles);

}  // namespace tovrik
