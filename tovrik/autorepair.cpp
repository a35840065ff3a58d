#include "tovrik/autorepair.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tovrik/cleanup.h"
#include "tovrik/core/jobs.h"
#include "tovrik/fill.h"
#include "tovrik/fill_internal.h"
#include "tovrik/holes.h"
#include "tovrik/islands.h"
#include "tovrik/numbers.h"
#include "tovrik/topology.h"

namespace tovrik {

namespace {

// Progress reports go to the job when there is one; without one they do nothing.
struct Progress {
  JobContext* ctx;
  void operator()(double fraction, const std::string& message) const {
    if (ctx) ctx->progress(fraction, message);
  }
};

// One fill that was computed and accepted by its method, with its log name.
struct Kept {
  HoleFill fill;
  std::string message;
};

// A result keeps the baseline's manifoldness and, when it had one, its consistent winding.
struct Baseline {
  std::int64_t non_manifold = 0;
  bool oriented = true;

  // Counted with the split seams joined, as every measure of the repair is.
  static Baseline of(const Surface& surface) {
    const EdgeStats& stats = surface.topology().stats();
    return {stats.non_manifold, stats.consistent};
  }
  bool passes(const Surface& surface) const {
    const Baseline result = of(surface);
    return result.non_manifold <= non_manifold && (result.oriented || !oriented);
  }
};

bool all_ok(const std::vector<HoleFill>& fills) {
  return std::all_of(fills.begin(), fills.end(), [](const HoleFill& fill) { return fill.ok(); });
}

std::string failed_check(const std::string& message) {
  static const std::string filled = "filled with";
  std::string out = message;
  const auto at = out.find(filled);
  if (at != std::string::npos) out.replace(at, filled.size(), "patch failed the manifold/winding check with");
  return out;
}

// The surface with every hole filled that passes; the log says which were left open.
Surface fill_holes(const Surface& surface, const AutoRepairSettings& settings, const ShownLength& scale,
                   const Progress& progress, std::vector<RepairAction>& log) {
  const std::vector<Hole> holes = find_holes(surface);
  if (holes.empty()) {
    log.push_back({"Holes", INFO, "No holes."});
    return surface;
  }
  const auto count = static_cast<std::int64_t>(holes.size());
  const double limit = settings.max_hole_size ? *settings.max_hole_size
                                              : DEFAULT_MAX_HOLE_FRACTION * surface.box().diagonal();
  const FillFaces faces = fill_faces(surface, holes);

  std::vector<Kept> kept;
  for (std::int64_t i = 0; i < count; ++i) {
    const Hole& hole = holes[static_cast<std::size_t>(i)];
    progress(0.5 + 0.4 * static_cast<double>(i) / static_cast<double>(count),
             "hole " + std::to_string(i + 1) + " of " + std::to_string(count));
    const std::string name =
        "Hole " + std::to_string(hole.index + 1) + " (size " + scale(hole.diameter) + ")";
    if (!hole.simple) {
      log.push_back({"Holes", SKIPPED,
                     name + ": its boundary cannot be traced as closed loops (loose ends at non-manifold edges)."});
      continue;
    }
    if (hole.diameter > limit) {
      log.push_back({"Holes", SKIPPED,
                     name + ": larger than the " + scale(limit) +
                         " limit, treated as an intentional opening."});
      continue;
    }
    const bool flat = hole.flat();
    const std::string method = flat ? "Plane Fill" : "Curved Fill";
    HoleFill fill = _repair_fill(faces, hole);
    if (!fill.ok()) {
      log.push_back({"Holes", SKIPPED, name + ": " + method + " refused — " + fill.error + "."});
      continue;
    }
    kept.push_back({std::move(fill), name + ": filled with " + method + "."});
  }
  if (kept.empty()) return surface;

  const Baseline baseline = Baseline::of(surface);
  std::vector<HoleFill> joint;
  joint.reserve(kept.size());
  for (const Kept& k : kept) joint.push_back(k.fill);
  const Surface together = _assembled(surface, joint);
  if (all_ok(joint) && baseline.passes(together)) {
    for (const Kept& k : kept) log.push_back({"Holes", DONE, k.message});
    return together;
  }

  // One at a time: each fill joins the accepted ones only when all of them still
  // assemble and the result passes the check.
  std::vector<HoleFill> accepted;
  Surface current = surface;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    bool pass = false;
    if (joint[k].ok()) {
      std::vector<HoleFill> trial = accepted;
      trial.push_back(kept[k].fill);
      const Surface r = _assembled(surface, trial);
      if (all_ok(trial) && baseline.passes(r)) {
        pass = true;
        accepted.push_back(kept[k].fill);
        current = r;
      }
    }
    log.push_back({"Holes", pass ? DONE : SKIPPED, pass ? kept[k].message : failed_check(kept[k].message)});
  }
  return current;
}

// The repair on the surface read from the input; the caller writes the result.
Surface repaired(const Surface& input, const AutoRepairSettings& settings, const Progress& progress,
                 const ShownLength& scale, AutoRepairResult& result) {
  std::vector<RepairAction>& log = result.log;
  progress(0.0, "measuring");
  result.before = MeshStats::of(input);
  Surface current = input;

  if (settings.cleanup) {
    progress(0.1, "cleaning up");
    CleanupSettings steps;
    steps.scale = scale.scale;
    SurfaceCleanup cleaned = cleanup(current, steps);
    for (const StepReport& step : cleaned.report.steps)
      log.push_back({"Cleanup", step.changed != 0 ? DONE : INFO, step.message});
    if (cleaned.report.non_manifold_after > 0)
      log.push_back({"Cleanup", SKIPPED,
                     format_count(cleaned.report.non_manifold_after) +
                         " non-manifold edges left as they are; they need a decision about which surface is meant "
                         "(e.g. delete or extract triangles)."});
    current = cleaned.surface;
  }

  if (settings.remove_islands) {
    progress(0.3, "looking for small parts");
    const Islands islands = find_islands(current);
    std::vector<Component> small = small_components(islands, settings.island_fraction);
    const std::vector<Component> enclosed = enclosed_components(current, islands, small);
    if (!enclosed.empty()) {
      std::set<std::int64_t> inside;
      for (const Component& part : enclosed) inside.insert(part.label);
      std::erase_if(small, [&](const Component& part) { return inside.count(part.label) != 0; });
      log.push_back({"Islands", INFO,
                     "Kept " + format_count(static_cast<std::int64_t>(enclosed.size())) +
                         " small closed part(s) inside another part; they are cavities (or parts in them), not "
                         "debris."});
    }
    if (!small.empty()) {
      std::int64_t triangles = 0;
      for (const Component& part : small) triangles += part.triangles;
      current = remove_components(current, islands, small);
      log.push_back({"Islands", DONE,
                     "Removed " + format_count(static_cast<std::int64_t>(small.size())) + " small part(s) (" +
                         format_count(triangles) + " triangles), each under " +
                         format_fixed(settings.island_fraction * 100.0, 1) + "% of the largest part."});
    } else {
      log.push_back({"Islands", INFO, "No small parts to remove."});
    }
    const auto others = static_cast<std::int64_t>(islands.components.size()) -
                        static_cast<std::int64_t>(small.size()) - static_cast<std::int64_t>(enclosed.size()) - 1;
    if (others > 0)
      log.push_back({"Islands", SKIPPED,
                     "Kept " + format_count(others) +
                         " other substantial part(s); remove them in the Islands panel if they are not wanted."});
  }

  if (settings.fill_holes) {
    progress(0.5, "filling holes");
    current = fill_holes(current, settings, scale, progress, log);
    if (settings.cleanup) {
      SurfaceStep wound = orient_faces(current);
      if (wound.report.changed != 0) {
        log.push_back({"Cleanup", DONE, wound.report.message});
        current = wound.surface;
      }
    }
  }

  progress(0.95, "checking the result");
  if (result.changed()) {
    // Measured on the result itself: the holes are found again rather than taken
    // from the count the filling left, so `after` never calls a mesh watertight
    // while a hole is still in it.
    result.after = MeshStats::of(current);
    return current;
  }
  result.after = result.before;
  return input;
}

}  // namespace

MeshStats MeshStats::of(vtkPolyData* mesh, std::optional<std::int64_t> holes) {
  return of(surface_of(mesh, NonTriangles::refuse), holes);
}

MeshStats MeshStats::of(const Surface& surface, std::optional<std::int64_t> holes) {
  MeshStats stats;
  stats.vertices = surface.vertex_count();
  stats.triangles = surface.triangle_count();
  if (stats.triangles == 0) return stats;
  // One welded topology for every count, so that edges, parts and holes agree: the
  // copies along a texture seam are one vertex, a chart no part and its rim no hole.
  const PointArray& points = surface.points();
  const WeldedTopology& topology = surface.topology();
  stats.non_manifold_edges = topology.stats().non_manifold;
  stats.oriented = topology.stats().consistent;
  const Islands islands = find_islands(surface);
  stats.parts = static_cast<std::int64_t>(islands.components.size());
  Mask closed = Mask::Constant(stats.parts, false);
  for (const Component& part : islands.components) closed[part.label] = part.closed;
  const Mask inverted = inverted_parts(points, topology.faces(), islands.labels, closed);
  stats.outward = !inverted.any();
  stats.holes = holes ? *holes : static_cast<std::int64_t>(find_holes(points, topology).size());
  return stats;
}

AutoRepairResult auto_repair(vtkPolyData* mesh, const AutoRepairSettings& settings, JobContext* ctx,
                             const ShownLength& scale) {
  validate_coordinates(mesh);
  // The input is read once and the result written once; every step between hands
  // the surface on, and the input itself is never changed.
  const Surface input = surface_of(mesh, NonTriangles::refuse);
  AutoRepairResult result;
  result.mesh = mesh_of(repaired(input, settings, Progress{ctx}, scale, result));
  return result;
}

AutoRepairResult auto_repair_job(JobContext& ctx, vtkPolyData* mesh, const AutoRepairSettings& settings,
                                 const ShownLength& scale) {
  return auto_repair(mesh, settings, &ctx, scale);
}

}  // namespace tovrik
