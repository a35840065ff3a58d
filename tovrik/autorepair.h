#pragma once
// Guided automatic repair: the safe repair steps in a fixed order, with one log line
// for every action taken, skipped or merely noted.
//
// The order is cleanup, removal of small parts, filling of holes (all together
// first, then one at a time when the joint result fails the manifold and winding
// check), and a final winding pass. What cannot be decided safely is left as it is
// and logged as skipped: non-manifold edges are reported and never changed,
// substantial extra parts are kept, openings above the size limit are treated as
// intentional, and a hole whose fill is refused stays open.
//
// The input mesh is never changed; the outcome is a fresh mesh with the log and the
// measures before and after, so a dry run and the real repair compute the same.
// Nothing a step refuses raises; only cancellation does (JobCancelled at a progress
// report of the job context).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovrik/mesh.h"
#include "tovrik/numbers.h"
#include "tovrik/topology.h"

namespace tovrik {

class JobContext;

// The statuses of a log line; the third, INFO ("info"), is shared with the print
// check's severities (topology.h).
inline constexpr char DONE[] = "done";
inline constexpr char SKIPPED[] = "skipped";
// The default largest hole, as a share of the bounding-box diagonal.
inline constexpr double DEFAULT_MAX_HOLE_FRACTION = 0.1;
// The default share of the largest part under which a part is removed.
inline constexpr double DEFAULT_ISLAND_FRACTION = 0.01;

// One log line of a repair. `status` is DONE, SKIPPED or INFO; `detail` is a whole
// sentence for the user.
struct RepairAction {
  std::string step;
  std::string status;
  std::string detail;

  bool operator==(const RepairAction&) const = default;
};

struct AutoRepairSettings {
  // Run the cleanup and, after filling, the winding pass.
  bool cleanup = true;
  // Remove small parts.
  bool remove_islands = true;
  // The share of the largest part under which a part counts as small.
  double island_fraction = DEFAULT_ISLAND_FRACTION;
  bool fill_holes = true;
  // The largest hole diameter that is filled, in the mesh's own coordinates; none:
  // DEFAULT_MAX_HOLE_FRACTION × the bounding-box diagonal (0 without points).
  std::optional<double> max_hole_size;

  bool operator==(const AutoRepairSettings&) const = default;
};

// A mesh's measures, all read through one welded topology (holes.h): the copies along
// split seams count as one vertex, so a textured model is measured as its surface
// lies in space.
struct MeshStats {
  std::int64_t vertices = 0;
  std::int64_t triangles = 0;
  // Edge-connected parts.
  std::int64_t parts = 0;
  // Boundary holes, split seams left out.
  std::int64_t holes = 0;
  // Edges used by more than two triangles.
  std::int64_t non_manifold_edges = 0;
  // Consistent winding: no directed edge used twice.
  bool oriented = true;
  // No closed part faces the wrong way for where it sits.
  bool outward = true;

  bool watertight() const { return holes == 0 && non_manifold_edges == 0 && oriented && outward; }
  bool operator==(const MeshStats&) const = default;

  // Measures a mesh; `holes`, when given, is taken as the hole count instead of
  // finding the holes again. A mesh without triangles is its point count, no parts
  // and no holes, oriented and outward.
  static MeshStats of(vtkPolyData* mesh, std::optional<std::int64_t> holes = std::nullopt);
};

// The outcome of an automatic repair.
struct AutoRepairResult {
  // The repaired mesh.
  Mesh mesh;
  MeshStats before;
  MeshStats after;
  // The log lines in the order they were written.
  std::vector<RepairAction> log;

  // Some line is DONE.
  bool changed() const {
    for (const auto& action : log)
      if (action.status == DONE) return true;
    return false;
  }
  // The DONE lines, in log order.
  std::vector<RepairAction> done() const { return with_status(DONE); }
  // The SKIPPED lines, in log order.
  std::vector<RepairAction> skipped() const { return with_status(SKIPPED); }

 private:
  std::vector<RepairAction> with_status(const std::string& status) const {
    std::vector<RepairAction> out;
    for (const auto& action : log)
      if (action.status == status) out.push_back(action);
    return out;
  }
};

// Repairs a copy of `mesh`. Without a job context nothing is reported and the run
// cannot be cancelled; with one, each progress report is a cancellation point. A
// coordinate that is not finite is refused at once (validate_coordinates).
// `scale` carries the object's placed scale, by which every length in the log is
// multiplied, and the object's unit, written after each length when it is given.
AutoRepairResult auto_repair(vtkPolyData* mesh, const AutoRepairSettings& settings = {},
                             JobContext* ctx = nullptr, const ShownLength& scale = {});

// The job of the Auto Repair panel; `mesh` is the job's own copy.
AutoRepairResult auto_repair_job(JobContext& ctx, vtkPolyData* mesh, const AutoRepairSettings& settings = {},
                                 const ShownLength& scale = {});

}  // namespace tovrik
