/*
 * Removes places where a triangle mesh crosses itself, first by uniting closed parts that overlap,
 * then by cutting out clusters of crossing triangles and refilling the gaps.
 * `fix_self_intersections` drives both steps on a copy of the input. The list of crossing
 * triangles steers them and holds triangle numbers, so it has to be computed again whenever the
 * working mesh is replaced. A trial repair is kept only if it leaves fewer crossings and no worse
 * edges; otherwise the next round cuts wider. The log in the result records what was done or
 * declined.
 */
#include "tovrik/intersections_internal.h"

#include <algorithm>
#include <exception>
#include <string>

#include <vtkAppendPolyData.h>
#include <vtkCellArray.h>
#include <vtkCleanPolyData.h>
#include <vtkNew.h>
#include <vtkPointData.h>

#include "tovrik/booleans.h"
#include "tovrik/booleans_internal.h"
#include "tovrik/core/jobs.h"
#include "tovrik/core/selection.h"
#include "tovrik/fill.h"
#include "tovrik/fill_internal.h"
#include "tovrik/holes.h"
#include "tovrik/kernel/crossings.h"
#include "tovrik/kernel/mesh_builders.h"
#include "tovrik/kernel_cgal.h"
#include "tovrik/numbers.h"
#include "tovrik/union_find.h"

namespace tovrik {

namespace {

void report(JobContext* ctx, double fraction, const std::string& message) {
  // A null context means the caller wants no progress, so the message is dropped.
  if (ctx) ctx->progress(fraction, message);
}

// "1 cluster", "2 clusters": the count with thousands separators.
std::string counted(std::int64_t count, const std::string& word) {
  return format_count(count) + " " + word + (count > 1 ? "s" : "");
}

// A text without the full stops it ends with.
std::string without_full_stop(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// The rows of `faces` whose flag is set, in order.
TriangleArray rows_of(const TriangleArray& faces, const Mask& keep) {
  // Sized by the number of set flags, so `keep` needs one flag per row of `faces`; the loop then
  // fills the rows exactly.
  TriangleArray out(keep.count(), 3);
  std::int64_t row = 0;
  for (std::int64_t f = 0; f < faces.rows(); ++f)
    if (keep[f]) out.row(row++) = faces.row(f);
  return out;
}

// A mesh with these triangles over every point of `mesh`, used or not, sharing its
// points and per-vertex arrays (neither is changed by anything that reads it here).
Mesh over_points(vtkPolyData* mesh, const TriangleArray& faces) {
  // Built with no points at first, so the triangle indices are valid only once SetPoints has run.
  // Keeping the full point list means vertex numbers stay those of `mesh`, which lets ownership
  // tables, holes and patches be used across differently cut meshes.
  Mesh out = mesh_from_buffers(PointArray(0, 3), faces);
  out->SetPoints(mesh->GetPoints());
  out->GetPointData()->ShallowCopy(mesh->GetPointData());
  return out;
}

}  // namespace

// Judged from the log alone: a step that alters the mesh must add a DONE entry, while INFO and
// SKIPPED entries do not count as a change.
bool IntersectionResult::changed() const {
  return std::any_of(log.begin(), log.end(), [](const RepairAction& a) { return a.status == DONE; });
}

// The ids returned are triangle rows of this very mesh and mean nothing for a mesh rebuilt from
// it.
IdArray crossing_faces(vtkPolyData* mesh, JobContext* ctx) {
  const MeshBuffers buffers = to_buffers(mesh);
  return self_intersections(buffers.points, buffers.triangles, ctx);
}

// Flags the start triangles and then `rings` layers of neighbours, where sharing a single vertex
// is enough to be a neighbour. With `rings` 0 only the start triangles are flagged; repeated ids
// in `start` do no harm.
Mask _grown(const TriangleArray& faces, std::int64_t n_points, const IdArray& start, int rings) {
  const std::int64_t m = faces.rows();
  Mask marked = Mask::Constant(m, false);
  for (Eigen::Index i = 0; i < start.size(); ++i) marked[start(i)] = true;
  std::vector<char> vertex(static_cast<std::size_t>(n_points), 0);
  for (int ring = 0; ring < rings; ++ring) {
    // The corners are marked in a pass of their own before any triangle is added. In a single pass
    // a newly added triangle could pass the mark on at once, and one ring would spread by an
    // amount depending on triangle order.
    for (std::int64_t f = 0; f < m; ++f)
      if (marked[f])
        for (int k = 0; k < 3; ++k) vertex[static_cast<std::size_t>(faces(f, k))] = 1;
    for (std::int64_t f = 0; f < m; ++f)
      if (!marked[f])
        for (int k = 0; k < 3; ++k)
          if (vertex[static_cast<std::size_t>(faces(f, k))]) marked[f] = true;
  }
  return marked;
}

// Splits the flagged triangles into groups connected through shared vertices. Two groups therefore
// never have a vertex in common, which the vertex ownership in `_repair_clusters` relies on.
std::vector<IdArray> _clusters(const TriangleArray& faces, std::int64_t n_points, const Mask& mask) {
  const std::int64_t m = faces.rows();
  // Triangles joined through the first flagged triangle at each vertex.
  UnionFind sets(m);
  std::vector<std::int64_t> first(static_cast<std::size_t>(n_points), -1);
  for (std::int64_t f = 0; f < m; ++f) {
    if (!mask[f]) continue;
    for (int k = 0; k < 3; ++k) {
      std::int64_t& at = first[static_cast<std::size_t>(faces(f, k))];
      if (at < 0)
        at = f;
      else
        sets.unite(at, f);
    }
  }
  // Indexed by the set's root triangle. Groups are numbered as their lowest triangle is met, so
  // the order is repeatable: flagged triangles 2, 5 and 7 with 2 and 7 joined give group 0 = {2,
  // 7} and group 1 = {5}.
  std::vector<std::int64_t> number(static_cast<std::size_t>(m), -1);
  std::vector<std::vector<std::int64_t>> members;
  for (std::int64_t f = 0; f < m; ++f) {
    if (!mask[f]) continue;
    std::int64_t& c = number[static_cast<std::size_t>(sets.find(f))];
    if (c < 0) {
      c = static_cast<std::int64_t>(members.size());
      members.emplace_back();
    }
    members[static_cast<std::size_t>(c)].push_back(f);
  }
  std::vector<IdArray> out;
  out.reserve(members.size());
  for (const auto& list : members)
    out.push_back(Eigen::Map<const IdArray>(list.data(), static_cast<Eigen::Index>(list.size())));
  return out;
}

// Compares edge counts only: boundary and non-manifold edges may not increase, and a consistent
// orientation may not be lost. A mesh that was already inconsistent may stay so.
bool _no_worse(vtkPolyData* before, vtkPolyData* after) {
  const EdgeStats a = edge_stats(faces_of(before), before->GetNumberOfPoints());
  const EdgeStats b = edge_stats(faces_of(after), after->GetNumberOfPoints());
  return b.boundary.rows() <= a.boundary.rows() && b.non_manifold <= a.non_manifold &&
         (b.consistent || !a.consistent);
}

// Returns the very same mesh object when nothing was joined; the caller compares pointers to tell
// whether the crossings must be searched again.
Mesh _union_overlapping_parts(vtkPolyData* mesh, const IdArray& crossing,
                              std::vector<RepairAction>& log) {
  // Parts are found and checked with the copies along texture seams welded (they are
  // one surface in space): a closed textured scan is a closed part. The kernel
  // keeps no per-vertex data, so nothing is lost by uniting the welded parts.
  const MeshBuffers buffers = to_buffers(mesh);
  const std::int64_t m = buffers.triangles.rows();
  // The label maximum below needs at least one triangle.
  if (m == 0) return Mesh(mesh);
  const IdArray weld = welded_ids(buffers.points);
  TriangleArray faces = buffers.triangles;
  // Only the vertex indices change, not the order of the triangles, so `crossing`, `labels` and
  // the original mesh keep the same triangle numbers.
  for (Eigen::Index i = 0; i < faces.size(); ++i) faces.data()[i] = weld(faces.data()[i]);
  const Mesh welded = mesh_from_buffers(buffers.points, faces);
  const IdArray labels = face_region_labels(faces, buffers.points.rows());
  const std::int64_t regions = labels.maxCoeff() + 1;
  std::vector<char> involved(static_cast<std::size_t>(regions), 0);
  for (Eigen::Index i = 0; i < crossing.size(); ++i) involved[static_cast<std::size_t>(labels(crossing(i)))] = 1;
  // With fewer than two parts involved the crossings lie within one part, a fold that a union of
  // parts does not address, so this is left to the cluster repair without a log entry.
  if (std::count(involved.begin(), involved.end(), 1) < 2) return Mesh(mesh);

  // Every involved region that is a closed solid is united; everything else, the
  // other regions included, is set aside in one piece and appended unchanged.
  std::vector<Mesh> solids;
  std::vector<char> solid_region(static_cast<std::size_t>(regions), 0);
  for (std::int64_t r = 0; r < regions; ++r) {
    if (!involved[static_cast<std::size_t>(r)]) continue;
    const Mask keep = labels.array() == r;
    Mesh part = subset_faces(welded, keep);
    if (check_solid(SolidInput(part)).ok()) {
      solids.push_back(part);
      solid_region[static_cast<std::size_t>(r)] = 1;
    }
  }
  // One closed part has no partner to be united with, so two are needed even if other crossing
  // parts are open.
  if (solids.size() < 2) {
    log.push_back({"Overlapping parts", SKIPPED,
                   "The crossing parts are not closed solids, so they cannot be joined; fill their "
                   "holes first."});
    return Mesh(mesh);
  }

  Mesh united;
  try {
    std::vector<kernel::Manifold> inputs;
    inputs.reserve(solids.size());
    for (const Mesh& solid : solids) inputs.push_back(to_manifold(SolidInput(solid)));
    const kernel::Manifold all = kernel::Manifold::batch_boolean(inputs, kernel::OpType::Add);
    if (all.status() != kernel::Status::NoError)
      throw std::runtime_error("the Boolean kernel failed (" + kernel::status_name(all.status()) + ")");
    if (all.is_empty()) return Mesh(mesh);
    united = _from_manifold(all, std::nullopt).first;
  } catch (const JobCancelled&) {
    // Passed on ahead of the general handler, so a cancelled job is not logged as a failed union.
    throw;
  } catch (const std::exception& error) {
    log.push_back({"Overlapping parts", SKIPPED,
                   "The union failed: " + without_full_stop(error.what()) + "."});
    return Mesh(mesh);
  }
  if (!united || united->GetNumberOfCells() == 0) return Mesh(mesh);
  log.push_back({"Overlapping parts", DONE,
                 "Joined " + format_count(static_cast<std::int64_t>(solids.size())) +
                     " overlapping closed parts into one with a Boolean union."});

  vtkNew<vtkAppendPolyData> append;
  append->AddInputData(united);
  Mask aside(m);
  for (std::int64_t f = 0; f < m; ++f) aside[f] = !solid_region[static_cast<std::size_t>(labels(f))];
  // Taken from the original mesh rather than the welded one; the labels apply to it because both
  // number their triangles alike.
  if (aside.any()) append->AddInputData(subset_faces(mesh, aside));
  vtkNew<vtkCleanPolyData> clean;
  clean->SetInputConnection(append->GetOutputPort());
  clean->SetOutputPointsPrecision(vtkAlgorithm::DOUBLE_PRECISION);
  clean->PointMergingOn();
  // A tolerance of zero merges only points with identical coordinates, so close but distinct
  // points stay apart.
  clean->SetTolerance(0.0);
  clean->Update();
  Mesh out = Mesh::New();
  out->ShallowCopy(clean->GetOutput());
  return out;
}

// Returns the repaired mesh and the number of clusters replaced, or the given mesh itself and 0
// when none could be. It works in stages: group the grown crossings, assign owners, find the holes
// left with all clusters removed, patch those holes, then assemble the clusters whose patches
// hold. The crossings are not tested again here; the caller does that.
std::pair<Mesh, std::int64_t> _repair_clusters(vtkPolyData* mesh, const IdArray& crossing, int rings,
                                               JobContext* ctx) {
  const TriangleArray faces = faces_of(mesh);
  const std::int64_t m = faces.rows();
  const std::int64_t n = mesh->GetNumberOfPoints();
  validate_faces(faces, n);
  const std::vector<IdArray> clusters = _clusters(faces, n, _grown(faces, n, crossing, rings));
  if (clusters.empty()) return {Mesh(mesh), 0};

  // Ownership: per triangle and per vertex the cluster it is cut out with, or −1.
  std::vector<std::int64_t> face_owner(static_cast<std::size_t>(m), -1);
  std::vector<std::int64_t> vertex_owner(static_cast<std::size_t>(n), -1);
  for (std::size_t c = 0; c < clusters.size(); ++c)
    for (Eigen::Index i = 0; i < clusters[c].size(); ++i) {
      const std::int64_t f = clusters[c](i);
      face_owner[static_cast<std::size_t>(f)] = static_cast<std::int64_t>(c);
      // Clusters share no vertex, so this never overwrites another cluster's number.
      for (int k = 0; k < 3; ++k) vertex_owner[static_cast<std::size_t>(faces(f, k))] = static_cast<std::int64_t>(c);
    }

  // Small fragments left between cluster triangles go with the cluster they touch
  // (the highest-numbered one), or they would float inside the cut-out.
  {
    Mask rest(m);
    for (std::int64_t f = 0; f < m; ++f) rest[f] = face_owner[static_cast<std::size_t>(f)] < 0;
    const TriangleArray rest_faces = rows_of(faces, rest);
    std::vector<std::int64_t> rest_ids;
    rest_ids.reserve(static_cast<std::size_t>(rest_faces.rows()));
    for (std::int64_t f = 0; f < m; ++f)
      if (rest[f]) rest_ids.push_back(f);
    if (rest_faces.rows() > 0) {
      const IdArray region = face_region_labels(rest_faces, n);
      const std::int64_t count = region.maxCoeff() + 1;
      // Both tables are completed before any owner changes below, so a fragment handed to a
      // cluster cannot influence where the next one goes.
      std::vector<std::int64_t> size(static_cast<std::size_t>(count), 0), touches(static_cast<std::size_t>(count), -1);
      for (std::int64_t r = 0; r < rest_faces.rows(); ++r) {
        const auto g = static_cast<std::size_t>(region(r));
        ++size[g];
        for (int k = 0; k < 3; ++k)
          touches[g] = std::max(touches[g], vertex_owner[static_cast<std::size_t>(rest_faces(r, k))]);
      }
      // A fragment must be smaller than 10 triangles or 0.1 % of the mesh, whichever is larger.
      // With 2,000 triangles the limit is 10; with 50,000 it is 50, so a fragment of 49 goes with
      // the cluster and one of 50 stays.
      const double limit = std::max(10.0, 0.001 * static_cast<double>(m));
      for (std::int64_t r = 0; r < rest_faces.rows(); ++r) {
        const auto g = static_cast<std::size_t>(region(r));
        if (touches[g] < 0 || static_cast<double>(size[g]) >= limit) continue;
        const std::int64_t f = rest_ids[static_cast<std::size_t>(r)];
        face_owner[static_cast<std::size_t>(f)] = touches[g];
        for (int k = 0; k < 3; ++k) {
          std::int64_t& owner = vertex_owner[static_cast<std::size_t>(faces(f, k))];
          // A vertex that already belongs to a cluster keeps its owner, even when the fragment
          // goes to a higher-numbered one.
          if (owner < 0) owner = touches[g];
        }
      }
    }
  }

  // The base: the mesh without any cluster, and the holes each cluster leaves.
  Mask kept(m);
  for (std::int64_t f = 0; f < m; ++f) kept[f] = face_owner[static_cast<std::size_t>(f)] < 0;
  const Mesh base = over_points(mesh, rows_of(faces, kept));
  std::vector<std::vector<Hole>> holes(clusters.size());
  for (const Hole& hole : find_holes(base)) {
    // A hole goes to the highest-numbered cluster on its rim. One that touches no cluster was in
    // the mesh before the cut and is left open.
    std::int64_t owner = -1;
    for (Eigen::Index i = 0; i < hole.vertices.size(); ++i)
      owner = std::max(owner, vertex_owner[static_cast<std::size_t>(hole.vertices(i))]);
    if (owner >= 0) holes[static_cast<std::size_t>(owner)].push_back(hole);
  }

  // One patch per hole; a cluster qualifies when every patch succeeded.
  const FillFaces base_faces = plain_faces(base);
  std::vector<std::int64_t> qualifying;
  std::vector<std::vector<HoleFill>> patches(clusters.size());
  for (std::size_t c = 0; c < clusters.size(); ++c) {
    // A cluster that left no hole of its own has nothing to patch and is not cut out.
    if (holes[c].empty()) continue;
    if (ctx) ctx->check_cancelled();
    const bool simple = std::all_of(holes[c].begin(), holes[c].end(), [](const Hole& h) { return h.simple; });
    // One rim that is not simple rules out the whole cluster, since cutting it would leave a gap
    // unfilled.
    if (!simple) continue;
    bool ok = true;
    for (const Hole& hole : holes[c]) {
      HoleFill fill = hole.flat() ? plane_fill_hole(base, hole, std::nullopt, DEFAULT_MAX_DEVIATION, &base_faces)
                                  : curved_fill_hole(base, hole, DEFAULT_CURVATURE, 0, &base_faces);
      ok = ok && fill.ok();
      patches[c].push_back(std::move(fill));
      if (!ok) break;
    }
    if (ok) qualifying.push_back(static_cast<std::int64_t>(c));
  }

  // Assemble the qualifying clusters' patches onto the mesh without them; a cluster
  // with a refused patch drops out and the rest are assembled again.
  while (!qualifying.empty()) {
    std::vector<char> cut(clusters.size(), 0);
    for (const std::int64_t c : qualifying) cut[static_cast<std::size_t>(c)] = 1;
    Mask trial_keep(m);
    for (std::int64_t f = 0; f < m; ++f) {
      const std::int64_t owner = face_owner[static_cast<std::size_t>(f)];
      // Clusters that did not qualify keep their original triangles, crossings included, rather
      // than leaving a hole.
      trial_keep[f] = owner < 0 || !cut[static_cast<std::size_t>(owner)];
    }
    const Mesh trial_base = over_points(mesh, rows_of(faces, trial_keep));
    std::vector<HoleFill> fills;
    std::vector<std::int64_t> fill_cluster;
    for (const std::int64_t c : qualifying)
      for (const HoleFill& fill : patches[static_cast<std::size_t>(c)]) {
        // Copied afresh in each pass, because the state of these fills is read again after
        // assembly while `patches` must stay as computed.
        fills.push_back(fill);
        fill_cluster.push_back(c);
      }
    const FillResult assembled = _assemble(trial_base, fills);
    std::vector<char> refused(clusters.size(), 0);
    bool any = false;
    for (std::size_t i = 0; i < fills.size(); ++i)
      if (!fills[i].ok()) {
        refused[static_cast<std::size_t>(fill_cluster[i])] = 1;
        any = true;
      }
    if (!any) {
      const Mesh out = subset_faces(assembled.mesh, Mask::Constant(assembled.mesh->GetNumberOfCells(), true));
      return {out, static_cast<std::int64_t>(qualifying.size())};
    }
    // At least one cluster leaves here in each pass, so the loop ends. For example, if {0, 2, 5}
    // qualify and a patch of 2 is refused, the next pass tries {0, 5} and cluster 2 keeps its old
    // triangles.
    std::erase_if(qualifying, [&](std::int64_t c) { return refused[static_cast<std::size_t>(c)] != 0; });
  }
  return {Mesh(mesh), 0};
}

// Always returns a mesh, even when nothing crosses or some crossings remain; `crossing_after` and
// the log tell how far it got.
IntersectionResult fix_self_intersections(vtkPolyData* mesh, JobContext* ctx) {
  validate_mesh(mesh);
  IntersectionResult result;
  report(ctx, 0.02, "looking for self-intersections");
  IdArray crossing = crossing_faces(mesh, ctx);
  result.crossing_before = crossing.size();
  Mesh work = deep_copy(mesh);
  if (crossing.size() == 0) {
    result.log.push_back({"Self-intersections", INFO, "No triangles cross each other."});
    result.mesh = work;
    return result;
  }

  report(ctx, 0.2, "joining overlapping parts");
  const Mesh joined = _union_overlapping_parts(work, crossing, result.log);
  if (joined.Get() != work.Get()) {
    work = joined;
    // The union renumbers the triangles, so the old list no longer applies.
    crossing = crossing_faces(work, ctx);
  }

  int rings = 1;
  for (int round = 1; round <= MAX_ROUNDS; ++round) {
    // Failed tries count as rounds too, so the work is bounded by MAX_ROUNDS as well as by
    // MAX_RINGS.
    if (crossing.size() == 0 || rings > MAX_RINGS) break;
    report(ctx, 0.3 + 0.6 * round / MAX_ROUNDS, "cutting out and refilling, round " + std::to_string(round));
    auto [trial, fixed] = _repair_clusters(work, crossing, rings, ctx);
    if (fixed > 0 && _no_worse(work, trial)) {
      IdArray left = crossing_faces(trial, ctx);
      // The count must strictly fall. An equal count could mean one fold was exchanged for
      // another, and the rounds would be spent without gain.
      if (left.size() < crossing.size()) {
        result.log.push_back({"Folds", DONE,
                              "Cut out " + counted(fixed, "cluster") + " of crossing triangles with " +
                                  counted(rings, "ring") + " around them and filled the gaps."});
        // Mesh and crossing list are replaced together, and `rings` stays as it is, so the next
        // round tries the same width on what is left.
        work = trial;
        crossing = std::move(left);
        continue;
      }
    }
    // Reached when no cluster could be replaced, the edges got worse or the crossings did not
    // drop. The trial is discarded and the same mesh is cut one ring wider, to reach cleaner
    // triangles for the rim.
    ++rings;
  }

  result.crossing_after = crossing.size();
  if (result.crossing_after > 0)
    result.log.push_back({"Self-intersections", SKIPPED,
                          format_count(result.crossing_after) +
                              " triangles still cross. Make solid rebuilds the whole surface without any."});
  else
    result.log.push_back({"Self-intersections", INFO,
                          "All " + format_count(result.crossing_before) + " crossing triangles are gone."});
  report(ctx, 1.0, "done");
  result.mesh = work;
  return result;
}

// The job form takes its context by reference, so progress and cancellation are always connected.
IntersectionResult fix_intersections_job(JobContext& ctx, vtkPolyData* mesh) {
  return fix_self_intersections(mesh, &ctx);
}

}  // namespace tovrik
