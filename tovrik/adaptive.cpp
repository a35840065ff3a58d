/*
 * Rebuilds the surface around the seam, where triangles with different source labels meet, as a
 * smooth band of evenly sized triangles. `adaptive_job` brings radius and mesh into one set of
 * units and calls `adaptive_union`, which lets `_precheck` refuse hopeless cases and then runs
 * `attempt`, a second time on a subdivided surface if the first fails. `attempt` cuts out a
 * region, remeshes and fairs it, stitches it back and tests it. Source labels run parallel to the
 * triangles and `free` to the points, so each step that renumbers one must replace its partner
 * too. Refusals come back as results holding the input mesh and a reason.
 */
#include "tovrik/adaptive_internal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include <Eigen/QR>
#include <Eigen/SparseLU>
#include <vtkImplicitPolyDataDistance.h>
#include <vtkNew.h>

#include "tovrik/blend_internal.h"
#include "tovrik/booleans.h"
#include "tovrik/core/jobs.h"
#include "tovrik/fill.h"
#include "tovrik/fill_internal.h"
#include "tovrik/holes.h"
#include "tovrik/holes_internal.h"
#include "tovrik/numbers.h"
#include "tovrik/parallel.h"
#include "tovrik/printcheck.h"
#include "tovrik/smooth.h"
#include "tovrik/smooth_internal.h"
#include "tovrik/union_find.h"

namespace tovrik {

namespace {

constexpr double PI = 3.14159265358979323846;

using local_remesh::check_sizes;
using local_remesh::corners_of;
using local_remesh::reliable_angle;
using local_remesh::rows_of;
using local_remesh::touching;
using local_remesh::with_corner;

}  // namespace

// ---- Adaptive Union --------------------------------------------------------------

IdArray sharp_edge_vertices(const PointArray& points, const TriangleArray& faces, const Labels& source,
                            double angle) {
  check_sizes(points, faces, source, nullptr);
  const EdgeArray pairs = face_pairs(faces, points.rows());
  const PointArray normal = _normals(points, faces);
  const Eigen::VectorXd smallest = min_angles(points, faces);
  // Comparing cosines avoids an arc cosine per pair: for an angle of 60 the limit is 0.5, and a
  // dot product below it means the two normals are more than 60° apart.
  const double limit = std::cos(angle * PI / 180.0);
  std::vector<std::int64_t> out;
  for (Eigen::Index i = 0; i < pairs.rows(); ++i) {
    const std::int64_t f = pairs(i, 0), g = pairs(i, 1);
    // Pairs across the seam are skipped, since the seam is itself a crease and is what the join
    // replaces. The negated comparison also skips a pair whose dot product is NaN.
    if (source[f] != source[g] || !(normal.row(f).dot(normal.row(g)) < limit)) continue;
    // A degenerate triangle (the kernel leaves zero-area slivers along the seam) has
    // no reliable direction, so it makes no crease.
    if (!reliable_angle(smallest[f]) || !reliable_angle(smallest[g])) continue;
    // The shared edge: the corners of f that g uses too.
    for (int j = 0; j < 3; ++j) {
      const std::int64_t v = faces(f, j);
      if (v == faces(g, 0) || v == faces(g, 1) || v == faces(g, 2)) out.push_back(v);
    }
  }
  // A vertex on several creases, or on both ends of neighbouring ones, was pushed more than once;
  // the result lists it once, in ascending order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  // The map only views `out`; returning it as an `IdArray` copies the ids before the vector is
  // destroyed.
  return Eigen::Map<IdArray>(out.data(), static_cast<Eigen::Index>(out.size()));
}

// Smallest distance along the surface between two separate seam loops, or infinity when there are
// fewer than two. Each loop in turn is the source of one distance field, which is read at the
// vertices of the other loops. `limit` is handed to the distance search, so the caller should
// compare the result only with values up to it.
double seam_gap(const PointArray& points, const TriangleArray& faces, const Labels& source, double limit) {
  check_sizes(points, faces, source, nullptr);
  const double none = std::numeric_limits<double>::infinity();
  const std::int64_t n = points.rows();
  const EdgeArray seam = seam_edges(faces, n, source, &points);
  if (seam.rows() == 0) return none;
  // Seam edges joined end to end form one set. Two loops that touch at a vertex therefore count as
  // one, and no gap is measured between them.
  UnionFind loops(n);
  for (Eigen::Index e = 0; e < seam.rows(); ++e) loops.unite(seam(e, 0), seam(e, 1));
  std::vector<std::int64_t> vertices(seam.data(), seam.data() + seam.size());
  std::sort(vertices.begin(), vertices.end());
  vertices.erase(std::unique(vertices.begin(), vertices.end()), vertices.end());
  // Loop members, grouped by root in the order of their lowest vertex.
  std::vector<std::int64_t> root_of(vertices.size());
  std::vector<std::int64_t> roots;
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    root_of[i] = loops.find(vertices[i]);
    if (std::find(roots.begin(), roots.end(), root_of[i]) == roots.end()) roots.push_back(root_of[i]);
  }
  if (roots.size() < 2) return none;
  double gap = none;
  for (std::int64_t root : roots) {
    std::vector<std::int64_t> seeds;
    for (std::size_t i = 0; i < vertices.size(); ++i)
      if (root_of[i] == root) seeds.push_back(vertices[i]);
    // All vertices of the loop are seeds together, so one search per loop is enough, however many
    // vertices it has.
    const Lengths d = geodesic_distance(points, faces, Eigen::Map<IdArray>(seeds.data(), static_cast<Eigen::Index>(seeds.size())), limit);
    for (std::size_t i = 0; i < vertices.size(); ++i)
      if (root_of[i] != root) gap = std::min(gap, d[vertices[i]]);
  }
  return gap;
}

// Builds the result of a refusal so that callers can handle it like any other: the mesh is a copy
// of the input with its labels unchanged, and both masks have one false entry per polygon.
AdaptiveResult _failed(vtkPolyData* mesh, const Labels& source, const std::string& reason) {
  AdaptiveResult out;
  out.mesh = deep_copy(mesh);
  out.source = source;
  const Eigen::Index m = mesh->GetNumberOfPolys();
  out.band = Mask::Constant(m, false);
  out.rebuilt = Mask::Constant(m, false);
  out.triangles_before = m;
  out.error = reason;
  return out;
}

namespace {

using adaptive::Checked;

// A window of a job's progress: reports low + (high − low) × fraction.
struct Part {
  // Null when the work runs outside a job; both methods then do nothing.
  JobContext* ctx = nullptr;
  double low = 0.0, high = 1.0;
  // In the window 0.5 to 1.0 a fraction of 0.7 is reported as 0.85, so a second attempt goes on
  // where the first one's window ended.
  void progress(double fraction, const std::string& message) const {
    if (ctx) ctx->progress(low + (high - low) * fraction, message);
  }
  void check() const {
    if (ctx) ctx->check_cancelled();
  }
};

void check_cancelled(JobContext* ctx) {
  if (ctx) ctx->check_cancelled();
}

std::string length_text(double value, const ShownLength& shown) { return shown(value); }

// One flag per triangle, set as soon as one corner is free. Triangles on the rim of the band count
// too, though one or two of their corners stay fixed, because their shape changes when the free
// corner moves.
std::vector<char> free_corner(const TriangleArray& faces, const Mask& free) {
  std::vector<char> out(static_cast<std::size_t>(faces.rows()), 0);
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    out[t] = free[faces(t, 0)] || free[faces(t, 1)] || free[faces(t, 2)];
  return out;
}

// The ids ascend, and entry i belongs to row i of the triangles picked with the same list;
// `attempt` relies on this to turn a row of a subset back into a triangle of the region.
std::vector<std::int64_t> ids_where(const std::vector<char>& flags) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < flags.size(); ++i)
    if (flags[i]) out.push_back(static_cast<std::int64_t>(i));
  return out;
}

// Moves every free vertex by half the normal part of its umbrella vector, passes
// times: the crease softens without dragging vertices along the surface.
void soften(PointArray& points, const TriangleArray& faces, const Mask& free) {
  TriangleArray around;
  touching(faces, free, around);
  if (around.rows() == 0) return;
  // The weights come from the connectivity alone, which does not change here, so one matrix serves
  // all passes. The entries of row v are the neighbours of v and their weights.
  const NeighbourMatrix average = _neighbour_average(around, points.rows());
  std::vector<std::int64_t> moving;
  // A vertex with an empty row has no neighbours; its average would be zero and would pull it
  // towards the origin, so it is left out.
  for (Eigen::Index v = 0; v < points.rows(); ++v)
    if (free[v] && average.outerIndexPtr()[v] != average.outerIndexPtr()[v + 1]) moving.push_back(v);
  for (int pass = 0; pass < adaptive::SOFTEN_PASSES; ++pass) {
    // The normals are taken anew in each pass, because the pass before moved the points they
    // depend on.
    const PointArray normal = _unit_vertex_normals(points, around);
    std::vector<Eigen::RowVector3d> step(moving.size());
    for (std::size_t q = 0; q < moving.size(); ++q) {
      const std::int64_t v = moving[q];
      Eigen::RowVector3d mean = Eigen::RowVector3d::Zero();
      for (int e = average.outerIndexPtr()[v]; e < average.outerIndexPtr()[v + 1]; ++e)
        mean += average.valuePtr()[e] * points.row(average.innerIndexPtr()[e]);
      const Eigen::RowVector3d d = mean - points.row(v);
      // Only the part along the normal is kept: with d = (0.2, 0, 0.4) and normal (0, 0, 1) the
      // step is (0, 0, 0.2), and the sideways 0.2 is dropped.
      step[q] = 0.5 * d.dot(normal.row(v)) * normal.row(v);
    }
    // Steps are applied only after all of them are computed, so each vertex sees its neighbours as
    // they were at the start of the pass and the order of the vertices has no influence.
    for (std::size_t q = 0; q < moving.size(); ++q) points.row(moving[q]) += step[q];
  }
}

// Whether a changed triangle of the stitched mesh crosses a triangle of the whole
// mesh it shares no vertex with. The rest of the mesh (the first `rest` triangles,
// which no fraction changes) is searched through an index built on first use; the
// region's own triangles are all tested.
class WholeMeshCrossings {
 public:
  // Gathers the candidates that could be crossed, then tests the changed triangles against them.
  // The index of the first call is used again later, so one object may only serve meshes whose
  // first `rest` triangles keep their positions; `attempt` makes a new one for each run.
  bool any(const BandMesh& stitched, std::int64_t rest, const std::vector<std::int64_t>& changed,
           double cell, JobContext* ctx) {
    if (changed.empty()) return false;
    const std::int64_t total = stitched.faces.rows();
    if (rest > 0 && !index_) index_ = std::make_unique<FaceIndex>(stitched.points, stitched.faces.topRows(rest));
    std::vector<std::int64_t> others_ids;
    for (std::int64_t t = rest; t < total; ++t) others_ids.push_back(t);
    if (index_) {
      // Changed triangles gathered into cells by centroid; one index query per cell.
      struct Celled {
        std::array<std::int64_t, 3> key;
        std::int64_t t;
      };
      std::vector<Celled> order;
      order.reserve(changed.size());
      // Keeps the divisions below finite when the cell size is zero.
      const double size = std::max(cell, 1e-300);
      for (std::int64_t t : changed) {
        const Eigen::RowVector3d c =
            (stitched.points.row(stitched.faces(t, 0)) + stitched.points.row(stitched.faces(t, 1)) +
             stitched.points.row(stitched.faces(t, 2))) / 3.0;
        // With a cell of 2, a centroid at (5, −1, 0.5) gets the key (2, −1, 0). Rounding down
        // rather than towards zero keeps the cells on both sides of zero apart.
        order.push_back({{static_cast<std::int64_t>(std::floor(c[0] / size)),
                          static_cast<std::int64_t>(std::floor(c[1] / size)),
                          static_cast<std::int64_t>(std::floor(c[2] / size))}, t});
      }
      // Sorting puts triangles of one cell next to each other, so the loop below can take each
      // cell as one run from `begin` to `end`.
      std::stable_sort(order.begin(), order.end(), [](const Celled& a, const Celled& b) { return a.key < b.key; });
      std::vector<char> near(static_cast<std::size_t>(rest), 0);
      for (std::size_t begin = 0; begin < order.size();) {
        std::size_t end = begin;
        while (end < order.size() && order[end].key == order[begin].key) ++end;
        PointArray corners(static_cast<Eigen::Index>(3 * (end - begin)), 3);
        for (std::size_t i = begin; i < end; ++i)
          for (int j = 0; j < 3; ++j)
            corners.row(static_cast<Eigen::Index>(3 * (i - begin) + j)) = stitched.points.row(stitched.faces(order[i].t, j));
        // Neighbouring cells can find the same triangle; the flags make sure it is listed only
        // once, and in ascending order.
        for (std::int64_t f : index_->near_rows(corners)) near[f] = 1;
        begin = end;
        if ((begin & 1023) == 0) check_cancelled(ctx);
      }
      for (std::int64_t f = 0; f < rest; ++f)
        if (near[f]) others_ids.push_back(f);
    }
    check_cancelled(ctx);
    const TriangleArray others = rows_of(stitched.faces, others_ids);
    // The work goes in portions so that a cancellation is noticed between them and a crossing
    // found early ends the search: 45,000 changed triangles are tested as 20,000, 20,000 and
    // 5,000.
    constexpr std::size_t CHUNK = 20000;
    for (std::size_t begin = 0; begin < changed.size(); begin += CHUNK) {
      check_cancelled(ctx);
      const std::vector<std::int64_t> part(changed.begin() + static_cast<std::ptrdiff_t>(begin),
                                           changed.begin() + static_cast<std::ptrdiff_t>(std::min(changed.size(), begin + CHUNK)));
      if (_patch_intersects_mesh(stitched.points, rows_of(stitched.faces, part), others)) return true;
    }
    return false;
  }

 private:
  std::unique_ptr<FaceIndex> index_;
};

// The problem clause of a closed join that a following Boolean would refuse.
std::string unusable_in_boolean(const std::vector<std::string>& problems) {
  std::string text = "the result could not be used in a Boolean (";
  for (std::size_t i = 0; i < problems.size(); ++i) text += (i ? "; " : "") + problems[i];
  return text + ")";
}

// One full try at the join. `checked` must come from `_precheck` for the same mesh, labels and
// radius. The radius has two roles: vertices nearer than `r` to the seam may move, and a result
// lying farther than `r` from the input surface is refused.
AdaptiveResult attempt(vtkPolyData* mesh, const MeshBuffers& input, const Labels& source, double r,
                       const Checked& checked, const Part& part, bool subdivide, const ShownLength& display_scale) {
  // Both edge limits follow from the target length: for a length of 3 the split limit is 4 and the
  // collapse limit used below, 0.8 times the length, is 2.4.
  const double length = checked.length, split = 4.0 / 3.0 * length;
  auto refuse = [&](const std::string& reason) { return _failed(mesh, source, reason); };
  PointArray points = input.points;
  TriangleArray faces = input.triangles;
  Labels labels = source;
  if (subdivide) {
    BandTriangles sub = subdivide_near_band(points, faces, labels, r, 2.0 * length);
    points = std::move(sub.points);
    faces = std::move(sub.faces);
    labels = std::move(sub.source);
    part.check();
  }
  // Remeshing works on this region only. The object is needed until the end, because its `stitch`
  // puts the rebuilt triangles back beside the ones outside.
  const BandRegion region(points, faces, labels, r);
  const BandTriangles cut = collapse_needles(region.points, region.faces, region.source, r, length);
  RefinedBand refined = refine_band(cut.points, cut.faces, cut.source, r, split);
  part.check();
  BandTriangles tidy = tidy_band(refined.points, refined.faces, refined.source, r, split);
  PointArray rp = std::move(tidy.points);
  TriangleArray rf = std::move(tidy.faces);
  Labels rs = std::move(tidy.source);
  // Distances are measured again because the steps above changed the vertices. A vertex at exactly
  // `r` stays fixed, which holds the band to the surface around it.
  Mask free = _distance(rp, rf, rs, r).array() < r;
  // Remembers the triangles by their corner positions as they are before remeshing. A triangle
  // between fixed vertices can be new although no vertex moved, and only a missing key reveals it.
  std::unordered_set<CornerKey, CornerKeyHash> unchanged;
  for (const CornerKey& key : _face_keys(rp, rf)) unchanged.insert(key);

  for (int k = 0; k < adaptive::REMESH_ITERATIONS; ++k) {
    part.progress(0.7 * k / adaptive::REMESH_ITERATIONS, "re-triangulating the join");
    // The first round needs no refinement, as it was done before the loop. Later rounds pass
    // `free` along instead of measuring distances again, so a vertex does not become fixed or free
    // merely because the surface has moved.
    if (k > 0) {
      RefinedBand again = refine_band(rp, rf, rs, r, split, nullptr, &free, true);
      rp = std::move(again.points);
      rf = std::move(again.faces);
      rs = std::move(again.source);
      free = std::move(*again.movable);
    }
    soften(rp, rf, free);
    // A collapse can leave new short edges behind, so it is repeated until a round finds none or
    // the rounds run out. Points, triangles, labels and `free` are replaced together, since
    // removing vertices renumbers them.
    for (int round = 0; round < adaptive::COLLAPSE_ROUNDS; ++round) {
      part.progress(0.7 * (k + 0.5) / adaptive::REMESH_ITERATIONS, "re-triangulating the join");
      CollapseResult c = collapse_short_edges(rp, rf, rs, free, 0.8 * length, split);
      rp = std::move(c.mesh.points);
      rf = std::move(c.mesh.faces);
      rs = std::move(c.mesh.source);
      free = std::move(c.mesh.free);
      if (c.collapsed == 0) break;
    }
    // Flips change triangles and labels but no points, and the relaxation after them moves points
    // only, so `free` still fits its vertices after both.
    FlipResult f = flip_for_valence(rp, rf, rs, free);
    rf = std::move(f.faces);
    rs = std::move(f.source);
    for (int pass = 0; pass < adaptive::RELAX_PASSES; ++pass) rp = relax_tangentially(rp, rf, free);
  }

  part.progress(0.7, "fairing the join");
  {
    // Counts the triangles at each vertex. Only corners of triangles with a free corner are
    // compared with the limit, so a large fan elsewhere in the region does not refuse the join.
    // The test comes before the fairing, which would otherwise be solved for nothing.
    std::vector<std::int64_t> fan(static_cast<std::size_t>(rp.rows()), 0);
    for (Eigen::Index i = 0; i < rf.size(); ++i) ++fan[rf.data()[i]];
    const std::vector<char> band = free_corner(rf, free);
    std::int64_t most = 0;
    for (Eigen::Index t = 0; t < rf.rows(); ++t)
      if (band[t])
        for (int j = 0; j < 3; ++j) most = std::max(most, fan[rf(t, j)]);
    if (most > adaptive::MAX_FAN)
      return refuse("The join was rejected: " + format_count(most) +
                    " triangles meet at one vertex beside it (a long, thin triangle split into a fan); try a "
                    "smaller radius or a smooth union");
  }
  const std::optional<PointArray> faired = fair_band(rp, rf, free);
  if (!faired) return refuse("The join could not be faired (the surface equations have no solution)");
  part.progress(0.85, "checking the result");

  // Free vertices in ascending order; row i of `faired` is the target of `movable[i]`.
  std::vector<std::int64_t> movable;
  for (Eigen::Index v = 0; v < free.size(); ++v)
    if (free[v]) movable.push_back(v);
  WholeMeshCrossings crossings;
  std::optional<BandMesh> accepted;
  double fraction = 1.0;
  std::string problem;
  // Each step starts again from the unfaired points, and the first one to pass all tests is taken.
  // With a = 0.5 a vertex at height 1 whose target is 3 is tried at 2. When none passes, the
  // refusal names the problem of the last step tried.
  for (double a : adaptive::FAIRING_STEPS) {
    part.progress(0.85 + 0.15 * (1.0 - a), "checking the result");
    PointArray trial = rp;
    for (std::size_t i = 0; i < movable.size(); ++i)
      trial.row(movable[i]) = rp.row(movable[i]) + a * (faired->row(static_cast<Eigen::Index>(i)) - rp.row(movable[i]));
    // The repair may replace points, triangles and labels, so the tests below must read `fixed`
    // and not `trial`, `rf` or `rs`.
    LocalMesh fixed = repair_folds(trial, rf, rs, free, adaptive::REPAIR_ROUNDS, adaptive::TINY_EDGE * length);
    // Changed: a free corner, or corner positions that were not there before the work.
    std::vector<char> changed = free_corner(fixed.faces, fixed.free);
    const std::vector<CornerKey> keys = _face_keys(fixed.points, fixed.faces);
    for (std::size_t t = 0; t < keys.size(); ++t)
      if (!changed[t] && !unchanged.count(keys[t])) changed[t] = 1;
    // Folds among the triangles that share a vertex with a changed one.
    const std::vector<char> around = with_corner(fixed.faces, corners_of(fixed.faces, changed, fixed.points.rows()));
    const std::vector<std::int64_t> around_ids = ids_where(around);
    const IdArray folded = folded_faces(fixed.points, rows_of(fixed.faces, around_ids));
    bool folds = false;
    // A fold counts only if the triangle was changed, so folds the input already had nearby do not
    // refuse the join. The index goes through two lists: if `folded` names row 4 and
    // `around_ids[4]` is 17, the flag read is `changed[17]`.
    for (Eigen::Index i = 0; i < folded.size() && !folds; ++i) folds = changed[around_ids[folded[i]]];
    if (folds) {
      problem = "triangles in the join would fold over";
      continue;
    }
    BandMesh stitched = region.stitch(fixed.points, fixed.faces, fixed.source, fixed.free);
    // The stitched mesh holds the outside triangles first and the region's after them. With 1000
    // triangles in all and 300 in the region, `outside` is 700 and region triangle 5 is row 705.
    const std::int64_t outside = stitched.faces.rows() - fixed.faces.rows();
    Mask changed_all = Mask::Constant(stitched.faces.rows(), false);
    std::vector<std::int64_t> changed_ids;
    for (std::size_t t = 0; t < changed.size(); ++t)
      if (changed[t]) changed_all[outside + static_cast<Eigen::Index>(t)] = true, changed_ids.push_back(outside + static_cast<std::int64_t>(t));
    part.check();
    // A closed join must be a valid Boolean input again: the exact test over every
    // triangle with a moved or new corner, against the whole mesh, with what rounding
    // left flat or crossing there mended; a join that cannot be mended so is no
    // closed solid to hand on. An open input is held to the crossing tests: no
    // changed triangle may cross another.
    if (checked.was_closed && _closed(stitched.faces, stitched.points.rows())) {
      // The flags cover the free vertices; the corners of changed triangles are added because a
      // new triangle may have only fixed corners and still need mending.
      Mask near = stitched.flags;
      for (std::int64_t t : changed_ids)
        for (int j = 0; j < 3; ++j) near[stitched.faces(t, j)] = true;
      SolidMend mend = mend_solid(stitched.points, stitched.faces, &stitched.source, &near);
      if (!mend.valid) {
        problem = unusable_in_boolean(mend.problems);
        continue;
      }
      // The mended mesh may have other triangles in other rows, so `changed_ids`, `changed_all`
      // and `outside` must not be used with it afterwards.
      if (mend.changed)
        stitched = BandMesh{std::move(mend.points), std::move(mend.faces), std::move(mend.source), std::move(mend.near)};
    } else if (_overlaps_nearby(stitched.points, stitched.faces, changed_all) ||
               crossings.any(stitched, outside, changed_ids, 4.0 * length, part.ctx)) {
      problem = "it would cross other parts of the surface";
      continue;
    }
    accepted = std::move(stitched);
    fraction = a;
    break;
  }
  if (!accepted) return refuse("The join was rejected: " + problem + "; try a smaller radius or a smooth union");
  const BandMesh& out = *accepted;
  // A closed input whose stitched mesh came out open took the branch with the crossing tests
  // above, so this is where it is refused.
  if (checked.was_closed && !_closed(out.faces, out.points.rows()))
    return refuse("The join was rejected: the result would not be a closed, consistently oriented solid");

  AdaptiveResult result;
  const Eigen::Index m = out.faces.rows();
  result.band = Mask::Constant(m, false);
  result.rebuilt = Mask::Constant(m, false);
  for (Eigen::Index t = 0; t < m; ++t) {
    // Counts the flagged corners: a triangle with two of them belongs to the band but is not
    // rebuilt, one with all three is both.
    const int corners = out.flags[out.faces(t, 0)] + out.flags[out.faces(t, 1)] + out.flags[out.faces(t, 2)];
    result.band[t] = corners > 0;
    result.rebuilt[t] = corners == 3;
  }
  result.mesh = mesh_from_buffers(out.points, out.faces);
  result.source = out.source;

  // The largest distance from a flagged vertex to the input surface, not to its own earlier place,
  // so sliding along the surface costs nothing. The function's sign only tells the side, hence the
  // absolute value.
  double displacement = 0.0;
  if (out.flags.any()) {
    vtkNew<vtkImplicitPolyDataDistance> distance;
    distance->SetInput(mesh);
    for (Eigen::Index v = 0; v < out.points.rows(); ++v) {
      if (!out.flags[v]) continue;
      double x[3] = {out.points(v, 0), out.points(v, 1), out.points(v, 2)};
      displacement = std::max(displacement, std::abs(distance->EvaluateFunction(x)));
      if ((v & 4095) == 0) part.check();
    }
  }
  if (displacement > r)
    return refuse("The join was rejected: it would move the surface by " + length_text(displacement, display_scale) +
                  ", more than the band radius " + length_text(r, display_scale));

  std::vector<std::int64_t> rebuilt_ids;
  for (Eigen::Index t = 0; t < m; ++t)
    if (result.rebuilt[t]) rebuilt_ids.push_back(t);
  double angle_after = 0.0, thin_share = 0.0;
  if (!rebuilt_ids.empty()) {
    const Eigen::VectorXd angles = min_angles(out.points, rows_of(out.faces, rebuilt_ids));
    angle_after = angles.minCoeff();
    thin_share = static_cast<double>((angles.array() < adaptive::THIN_ANGLE).count()) / static_cast<double>(angles.size());
  }
  if (angle_after < adaptive::MIN_ANGLE_WARNING || thin_share > adaptive::THIN_SHARE)
    result.warnings.push_back("triangle quality in the join is poor (" + format_fixed(100.0 * thin_share, 0) +
                              "% of its triangles have an angle under 15°, the smallest " +
                              format_fixed(angle_after, 1) + "°)");
  if (checked.detail > adaptive::DETAIL_WARNING)
    result.warnings.push_back(
        "the band held fine surface detail (such as scan texture) that the join smooths away; a smaller radius "
        "keeps more of it");
  if (fraction < 1.0)
    result.warnings.push_back("the join was faired only " + format_fixed(100.0 * fraction, 0) +
                              "% of the way, as the full blend would fold triangles; a smaller radius may do better");
  // Larger displacements than `r` have been refused by now, so this covers the last quarter: for a
  // radius of 4, anything above 3 and up to 4.
  if (displacement > 0.75 * r)
    result.warnings.push_back("the join moves the surface by up to " + length_text(displacement, display_scale) +
                              ", close to the band radius");
  result.edge_length = length;
  result.triangles_before = input.triangles.rows();
  result.band_triangles = result.band.count();
  result.min_angle_before = checked.angle_before;
  result.min_angle_after = angle_after;
  result.max_displacement = displacement;
  result.detail_level = checked.detail;
  return result;
}

}  // namespace

// Tests whether a join can work and measures what `attempt` needs, without changing the mesh. A
// returned string is the reason for refusal, from the first test that fails; otherwise the result
// holds the edge length and the state of the surface before the work.
std::variant<Checked, std::string> _precheck(vtkPolyData* mesh, const Labels& source, double radius,
                                             std::optional<double> edge_length, const ShownLength& display_scale,
                                             JobContext* ctx) {
  const MeshBuffers input = to_buffers(mesh);
  check_sizes(input.points, input.triangles, source, nullptr);
  if (!input.points.allFinite()) return invalid_coordinates();
  const std::int64_t n = input.points.rows();
  const double r = radius;
  // Written as a negation so that a NaN radius is refused as well.
  if (!(r > 0.0)) return std::string("Nothing to join: the radius must be larger than zero");
  if (seam_edges(input.triangles, n, source, &input.points).rows() == 0)
    return std::string(
        "Nothing to join: there is no seam (A and B do not touch, or one lies wholly inside the other)");
  check_cancelled(ctx);
  Checked checked;
  checked.was_closed = _closed(input.triangles, n);
  // Twice the radius, because two bands of width `r` overlap when their seams are less than 2r
  // apart, and the surface between them must be in the region for `seam_gap` to measure it.
  const BandRegion region(input.points, input.triangles, source, 2.0 * r);
  check_cancelled(ctx);

  const Lengths distance = _distance(region.points, region.faces, region.source, r);
  const IdArray sharp = sharp_edge_vertices(region.points, region.faces, region.source);
  if (sharp.size() > 0) {
    double d = std::numeric_limits<double>::infinity();
    for (Eigen::Index i = 0; i < sharp.size(); ++i) d = std::min(d, distance[sharp[i]]);
    if (d < r) {
      // When the seam touches the edge no radius is small enough, so none is suggested. Otherwise
      // a distance of 5 leads to the advice of a radius under 4.
      const std::string hint = d < 1e-09 * std::max(r, 1e-30)
                                   ? std::string("the seam runs into it; use a smooth union")
                                   : "use a radius under " + length_text(0.8 * d, display_scale) + ", or a smooth union";
      return std::string(adaptive::NEAR_SHARP_EDGE) + " " + length_text(d, display_scale) + " from the seam; " + hint;
    }
  }
  check_cancelled(ctx);
  const double gap = seam_gap(region.points, region.faces, region.source, 2.0 * r);
  // With one seam loop the gap is infinite and the test passes. For a gap of 5 the advice is a
  // radius under 2, whose two bands reach 4 at most and leave some room.
  if (gap < 2.0 * r)
    return std::string(adaptive::SEAMS_TOO_CLOSE) + " (" + length_text(gap, display_scale) +
           " apart), so their bands would overlap; use a radius under " + length_text(0.4 * gap, display_scale) +
           ", or a smooth union";
  check_cancelled(ctx);

  std::vector<std::int64_t> band;
  for (Eigen::Index t = 0; t < region.faces.rows(); ++t)
    if (distance[region.faces(t, 0)] < r || distance[region.faces(t, 1)] < r || distance[region.faces(t, 2)] < r)
      band.push_back(t);
  const std::int64_t count = static_cast<std::int64_t>(band.size());
  if (count > adaptive::MAX_BAND_TRIANGLES)
    return "The join was rejected: its band holds " + format_count(count) +
           " triangles, too many to rebuild; use a smaller radius or a smooth union";
  double length = edge_length && *edge_length > 0.0 ? *edge_length : r / 5.0;
  const double area = surface_area(region.points, rows_of(region.faces, band));
  // Raises the length, even one the caller asked for, until the band's area divided by the area of
  // one new triangle stays within the cap. For example, with a factor of 0.5 and a cap of 100, an
  // area of 200 needs a length of at least √(200 / 50) = 2.
  length = std::max(length, std::sqrt(area / (adaptive::TRIANGLE_AREA * static_cast<double>(adaptive::MAX_JOIN_TRIANGLES))));
  checked.length = length;

  // Triangles with all corners inside the radius, unlike `band`, where one corner is enough; this
  // matches how `rebuilt` is chosen in the result, so the smallest angles before and after compare
  // like with like.
  std::vector<std::int64_t> inner;
  for (Eigen::Index t = 0; t < region.faces.rows(); ++t)
    if (distance[region.faces(t, 0)] < r && distance[region.faces(t, 1)] < r && distance[region.faces(t, 2)] < r)
      inner.push_back(t);
  // The empty case is handled apart because a smallest value of no angles does not exist.
  checked.angle_before = inner.empty() ? 0.0 : min_angles(region.points, rows_of(region.faces, inner)).minCoeff();
  check_cancelled(ctx);
  // The distances above are numbered by the region's vertices. `detail_level` is given the whole
  // mesh, so it needs one distance per input vertex, and out to twice the radius.
  const Lengths whole = _distance(input.points, input.triangles, source, 2.0 * r);
  check_cancelled(ctx);
  checked.detail = detail_level(input.points, input.triangles, whole, 2.0 * r);
  return checked;
}

AdaptiveResult adaptive_union(vtkPolyData* mesh, const Labels& source, double radius,
                              std::optional<double> edge_length, JobContext* ctx, const ShownLength& display_scale) {
  std::variant<Checked, std::string> pre = _precheck(mesh, source, radius, edge_length, display_scale, ctx);
  if (const std::string* refusal = std::get_if<std::string>(&pre)) return _failed(mesh, source, *refusal);
  const Checked& checked = std::get<Checked>(pre);
  const MeshBuffers input = to_buffers(mesh);
  AdaptiveResult first = attempt(mesh, input, source, radius, checked, Part{ctx, 0.0, 0.5}, false, display_scale);
  if (first.ok()) return first;
  AdaptiveResult second = attempt(mesh, input, source, radius, checked, Part{ctx, 0.5, 1.0}, true, display_scale);
  // When both tries fail, the first result is returned, so the reason shown is the one for the
  // surface as it was given.
  return second.ok() ? second : first;
}

// The radius is meant in the units of the placed object, while the mesh is in its own coordinates.
// If the transform has a single scale, the radius is converted instead of the mesh: at scale 2 a
// radius of 6 becomes 3, and the default edge length of 0.6 found there is reported as 1.2.
AdaptiveResult adaptive_job(JobContext& ctx, const Mesh& mesh, const Labels& source, double radius,
                            const ShownLength& display_scale, const std::optional<Eigen::Matrix4d>& transform) {
  const std::optional<double> scale = transform ? shape_scale(*transform) : std::optional<double>(1.0);
  AdaptiveResult out;
  if (scale) {
    out = adaptive_union(mesh, source, radius / *scale, std::nullopt, &ctx, display_scale.scaled(*scale));
    out.edge_length *= *scale;
    out.max_displacement *= *scale;
  } else {
    // Without a single scale, one radius would be different lengths in different directions of the
    // mesh's own coordinates, so the join is made on the placed shape and mapped back.
    const Mesh as_placed = placed(mesh, *transform);
    out = adaptive_union(as_placed, source, radius, std::nullopt, &ctx, display_scale);
    // After a refusal the input is copied rather than mapped there and back, which would round its
    // coordinates.
    out.mesh = out.ok() ? unplaced(out.mesh, *transform, mesh) : deep_copy(mesh);
    // Mapped back, the join is rounded once more: what that breaks is mended.
    if (out.ok()) {
      const MeshBuffers b = to_buffers(out.mesh);
      if (_closed(b.triangles, b.points.rows())) {
        // The mending is kept to the join: the marked vertices are the corners of the band's
        // triangles, the place where new points were rounded.
        Mask near = Mask::Constant(b.points.rows(), false);
        for (Eigen::Index t = 0; t < b.triangles.rows(); ++t)
          if (out.band[t]) near[b.triangles(t, 0)] = near[b.triangles(t, 1)] = near[b.triangles(t, 2)] = true;
        const SolidMend mend = mend_solid(b.points, b.triangles, &out.source, &near);
        if (!mend.valid) {
          out = _failed(mesh, source, "The join was rejected: " + unusable_in_boolean(mend.problems) +
                                          "; try a smaller radius or a smooth union");
        } else if (mend.changed) {
          // Mending can change the number of triangles, so labels and both masks are replaced
          // along with the mesh; `band` and `rebuilt` are counted from the flagged corners by the
          // same rule as in `attempt`.
          out.mesh = mend.mesh();
          out.source = mend.source;
          out.band = Mask(mend.faces.rows());
          out.rebuilt = Mask(mend.faces.rows());
          for (Eigen::Index t = 0; t < mend.faces.rows(); ++t) {
            const int corners = mend.near[mend.faces(t, 0)] + mend.near[mend.faces(t, 1)] + mend.near[mend.faces(t, 2)];
            out.band[t] = corners > 0;
            out.rebuilt[t] = corners == 3;
          }
        }
      }
    }
  }
  // Needed because a first attempt that succeeds ends inside its window, at 0.5 at most, and a
  // refusal can stop earlier still.
  ctx.progress(1.0, "done");
  return out;
}

}  // namespace tovrik
