/*
 * Rounds off the seam between the parts labelled in a triangle mesh by averaging the vertices near
 * it. blend_seam cuts the surroundings of the seam out with BandRegion, splits its long edges,
 * smooths it over many passes and then tries saved stages from strongest to weakest until one
 * passes the checks. BandRegion::stitch puts the worked region back into the unchanged rest, which
 * only works while the shared vertices keep the first ids of the region. blend_job runs this for a
 * mesh with an optional placement and turns invalid arguments into a refused result that carries a
 * copy of the input.
 */
#include "tovrik/blend_internal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

#include <cstdio>
#include <map>
#include <string>

#include "tovrik/booleans.h"
#include "tovrik/core/jobs.h"
#include "tovrik/fill.h"
#include "tovrik/fill_internal.h"
#include "tovrik/kdtree.h"
#include "tovrik/parallel.h"
#include "tovrik/seam_internal.h"
#include "tovrik/smooth.h"
#include "tovrik/smooth_internal.h"

namespace tovrik {

using Choice = Eigen::Array<std::int8_t, Eigen::Dynamic, 1>;

// Splits the mesh into a region around the seam and a rest that stays as it is. Vertices used by
// both sides are stored twice, in the region and among the kept points, so that stitch can join
// the two by id and needs no comparison of positions. Throws invalid_argument for a wrong label
// count or a mesh without a seam.
BandRegion::BandRegion(const PointArray& in_points, const TriangleArray& in_faces,
                       const Labels& in_source, double radius) {
  const std::int64_t n = in_points.rows(), m = in_faces.rows();
  if (in_source.size() != m)
    throw std::invalid_argument("Expected one source label per triangle");
  const EdgeArray seam = seam_edges(in_faces, n, in_source, &in_points);
  if (seam.rows() == 0) throw std::invalid_argument("The mesh has no seam to cut a band around");
  double longest = 0.0;
  std::vector<std::int64_t> seam_ids(seam.data(), seam.data() + seam.size());
  for (Eigen::Index e = 0; e < seam.rows(); ++e)
    longest = std::max(longest, (in_points.row(seam(e, 0)) - in_points.row(seam(e, 1))).norm());
  std::sort(seam_ids.begin(), seam_ids.end());
  seam_ids.erase(std::unique(seam_ids.begin(), seam_ids.end()), seam_ids.end());
  // The tree knows only the ends of the seam edges, while a vertex may be nearest to the middle of
  // one. By the triangle inequality, a vertex within the radius of any point on an edge is within
  // radius plus edge length of its ends: with radius 2 and longest edge 1, asking within 3 misses
  // none.
  const double reach = radius + longest;
  PointArray seam_points(static_cast<Eigen::Index>(seam_ids.size()), 3);
  for (std::size_t i = 0; i < seam_ids.size(); ++i)
    seam_points.row(static_cast<Eigen::Index>(i)) = in_points.row(seam_ids[i]);
  // Only vertices within the seam's box grown by the reach (padded against rounding)
  // can be near; the tree is asked about those with a ball of that reach, which ends
  // early where no seam vertex is close.
  const double pad = reach * (1.0 + 1e-9);
  const Eigen::RowVector3d lo = seam_points.colwise().minCoeff().array() - pad;
  const Eigen::RowVector3d hi = seam_points.colwise().maxCoeff().array() + pad;
  // The box above has to be taken first, because the seam points are moved into the tree here.
  const PointTree tree(std::move(seam_points));
  // One char per vertex, not vector<bool>: the parallel blocks write neighbouring entries at once,
  // and packed bits would share bytes between threads.
  std::vector<char> near(static_cast<std::size_t>(n), 0);
  parallel_for(n, [&](std::int64_t begin, std::int64_t end) {
    std::vector<std::int64_t> ids;
    std::vector<double> distances;
    for (std::int64_t v = begin; v < end; ++v) {
      const Eigen::RowVector3d p = in_points.row(v);
      if ((p.array() < lo.array()).any() || (p.array() > hi.array()).any()) continue;
      tree.within(p.transpose(), reach, ids, distances);
      near[v] = std::any_of(distances.begin(), distances.end(), [&](double d) { return d < reach; });
    }
  });
  inside = Mask::Constant(m, false);
  for (std::int64_t t = 0; t < m; ++t)
    inside[t] = near[in_faces(t, 0)] || near[in_faces(t, 1)] || near[in_faces(t, 2)];
  std::vector<char> mark(static_cast<std::size_t>(n));
  // Each round first marks the corners of the whole current region and only then adds the
  // triangles touching a mark. Doing both in one loop would let the region spread along the
  // triangle order instead of growing by exactly one ring.
  for (int ring = 0; ring < RINGS; ++ring) {
    std::fill(mark.begin(), mark.end(), 0);
    for (std::int64_t t = 0; t < m; ++t)
      if (inside[t]) mark[in_faces(t, 0)] = mark[in_faces(t, 1)] = mark[in_faces(t, 2)] = 1;
    for (std::int64_t t = 0; t < m; ++t)
      inside[t] = mark[in_faces(t, 0)] || mark[in_faces(t, 1)] || mark[in_faces(t, 2)];
  }
  // With nothing left outside there is no rest to join, so the region is the input with its own
  // vertex numbering, shared is empty, and stitch hands the worked arrays straight back.
  if (inside.all()) {
    whole_ = true;
    points = in_points;
    faces = in_faces;
    source = in_source;
    shared.resize(0);
    return;
  }
  std::vector<char> in_use(static_cast<std::size_t>(n), 0), out_use(static_cast<std::size_t>(n), 0);
  for (std::int64_t t = 0; t < m; ++t)
    for (int j = 0; j < 3; ++j) (inside[t] ? in_use : out_use)[in_faces(t, j)] = 1;
  std::vector<std::int64_t> shared_ids, only_ids;
  kept_position_ = IdArray::Constant(n, -1);
  std::int64_t kept = 0;
  for (std::int64_t v = 0; v < n; ++v) {
    if (in_use[v] && out_use[v]) shared_ids.push_back(v);
    // The else belongs to this test alone, so shared vertices get a kept position as well as a
    // place in the region. A vertex that no triangle uses is also kept, and so survives the cut.
    if (in_use[v] && !out_use[v]) only_ids.push_back(v);
    else kept_position_[v] = kept++;
  }
  shared = Eigen::Map<IdArray>(shared_ids.data(), static_cast<Eigen::Index>(shared_ids.size()));
  kept_points_.resize(kept, 3);
  for (std::int64_t v = 0; v < n; ++v)
    if (kept_position_[v] >= 0) kept_points_.row(kept_position_[v]) = in_points.row(v);
  std::vector<std::int64_t> region_id(static_cast<std::size_t>(n), -1);
  const std::size_t r = shared_ids.size() + only_ids.size();
  points.resize(static_cast<Eigen::Index>(r), 3);
  std::size_t next = 0;
  // Shared vertices are numbered first, which stitch and closes rely on. With shared vertices 10
  // and 14 and inner vertex 12, the region ids are 0, 1 and 2 in that order.
  for (const auto* list : {&shared_ids, &only_ids})
    for (std::int64_t v : *list) {
      region_id[v] = static_cast<std::int64_t>(next);
      points.row(static_cast<Eigen::Index>(next++)) = in_points.row(v);
    }
  const std::int64_t inner = inside.count();
  faces.resize(inner, 3);
  source.resize(inner);
  rest_faces_.resize(m - inner, 3);
  rest_source_.resize(m - inner);
  std::int64_t fi = 0, ri = 0;
  for (std::int64_t t = 0; t < m; ++t) {
    if (inside[t]) {
      for (int j = 0; j < 3; ++j) faces(fi, j) = region_id[in_faces(t, j)];
      source[fi++] = in_source[t];
    } else {
      // Never -1 here: a corner of an outside triangle is used outside, and only vertices used
      // solely inside lack a kept position.
      for (int j = 0; j < 3; ++j) rest_faces_(ri, j) = kept_position_[in_faces(t, j)];
      rest_source_[ri++] = in_source[t];
    }
  }
}

// Joins a worked region to the rest: kept points first, then the region's vertices beyond the
// shared ones; rest triangles first, then the worked ones. The caller may add, drop or move
// vertices after the first shared.size() rows, but those rows must still stand for the same shared
// vertices in the same order, as only their number can be checked here.
BandMesh BandRegion::stitch(const PointArray& r_points, const TriangleArray& r_faces,
                            const Labels& r_source, const Mask& flags) const {
  if (whole_) return {r_points, r_faces, r_source, flags};
  const std::int64_t s = shared.size(), k = kept_points_.rows();
  if (r_points.rows() < s || flags.size() != r_points.rows() || r_source.size() != r_faces.rows())
    throw std::invalid_argument("The worked region does not fit the band it was cut from");
  const std::int64_t extra = r_points.rows() - s;
  BandMesh out;
  out.points.resize(k + extra, 3);
  out.points.topRows(k) = kept_points_;
  // The first s rows are left out, so shared vertices take their positions from the cut. Any move
  // given to them in the worked region has no effect on the result.
  out.points.bottomRows(extra) = r_points.bottomRows(extra);
  const std::int64_t rest = rest_faces_.rows(), worked = r_faces.rows();
  out.faces.resize(rest + worked, 3);
  out.faces.topRows(rest) = rest_faces_;
  for (std::int64_t t = 0; t < worked; ++t)
    for (int j = 0; j < 3; ++j) {
      const std::int64_t i = r_faces(t, j);
      if (i < 0 || i >= r_points.rows()) throw std::out_of_range("Region vertex id out of range");
      // With 2 shared vertices and 10 kept points, region id 1 becomes the kept position of the
      // second shared vertex, and region id 5 becomes 10 + (5 - 2) = 13.
      out.faces(rest + t, j) = i < s ? kept_position_[shared[i]] : k + (i - s);
    }
  out.source.resize(rest + worked);
  out.source.head(rest) = rest_source_;
  out.source.tail(worked) = r_source;
  // Kept vertices, the shared ones among them, come out unflagged whatever the region's flags say.
  out.flags = Mask::Constant(k + extra, false);
  out.flags.tail(extra) = flags.tail(extra);
  return out;
}

// Picks for each triangle the side, 0 to 2, that it would be split across. Sides within the tie
// margin of the longest count as equal and the highest edge id wins, so the choice does not hang
// on rounding or on the corner a triangle starts with: lengths 3, 3, 2 on edges 5, 9, 12 give edge
// 9 for a margin below a third. Negative lengths bar a side, and a triangle with three barred
// sides gets 0.
Choice _longest(const Lengths& length, const TriangleArray& face_edges) {
  const std::int64_t m = face_edges.rows();
  Choice out(m);
  for (std::int64_t t = 0; t < m; ++t) {
    double top = -1.0;
    for (int j = 0; j < 3; ++j) top = std::max(top, length[face_edges(t, j)]);
    int pick = 0;
    if (top >= 0.0) {
      const double floor = top * (1.0 - blend::LENGTH_TIE);
      std::int64_t best = -1;
      for (int j = 0; j < 3; ++j) {
        const double l = length[face_edges(t, j)];
        if (l >= 0.0 && l >= floor && face_edges(t, j) > best) {
          best = face_edges(t, j);
          pick = j;
        }
      }
    }
    out[t] = static_cast<std::int8_t>(pick);
  }
  return out;
}

// Extends the marked edges until every triangle with a marked side also has its target side
// marked, which refine_band needs to split each triangle from the middle of its target. Marking a
// target can oblige the neighbour across it, so the sweeps repeat until one changes nothing; marks
// are only ever added, so this ends.
Mask _bisection_closure(const TriangleArray& face_edges, const Choice& target,
                        const Mask& candidate) {
  Mask marked = candidate;
  const std::int64_t m = face_edges.rows();
  for (bool changed = true; changed;) {
    changed = false;
    for (std::int64_t t = 0; t < m; ++t) {
      const std::int64_t goal = face_edges(t, target[t]);
      if (marked[goal]) continue;
      if (marked[face_edges(t, 0)] || marked[face_edges(t, 1)] || marked[face_edges(t, 2)]) {
        marked[goal] = true;
        changed = true;
      }
    }
  }
  return marked;
}

// Splits edges longer than edge_length near the seam, pass by pass, until none is left or a limit
// is met. Midpoints are appended after the existing vertices, so old ids stay valid. Where movable
// flags are given they decide which edges are near, and the distance to the seam is not computed.
RefinedBand refine_band(const PointArray& points, const TriangleArray& faces,
                        const Labels& source, double radius, double edge_length,
                        JobContext* ctx, const Mask* movable, bool both_movable) {
  RefinedBand out{points, faces, source, std::nullopt};
  if (movable) {
    if (movable->size() != points.rows())
      throw std::invalid_argument("Expected one movable flag per vertex");
    out.movable = *movable;
  }
  if (source.size() != faces.rows())
    throw std::invalid_argument("Expected one source label per triangle");
  for (int pass = 0; pass < blend::MAX_REFINE_PASSES; ++pass) {
    const std::int64_t n = out.points.rows(), m = out.faces.rows();
    // Tested only between passes. One pass can turn a triangle into four, so the result may end
    // above this limit.
    if (m > blend::MAX_TRIANGLES) break;
    if (ctx) ctx->progress(0.5 * pass / blend::MAX_REFINE_PASSES, "refining the seam");
    const EdgeTable table = _edges(out.faces, n);
    const std::int64_t k = table.edges.rows();
    Lengths length(k);
    for (std::int64_t e = 0; e < k; ++e)
      length[e] = (out.points.row(table.edges(e, 0)) - out.points.row(table.edges(e, 1))).norm();
    Mask near(k);
    if (movable) {
      const Mask& mv = *out.movable;
      for (std::int64_t e = 0; e < k; ++e) {
        const bool a = mv[table.edges(e, 0)], b = mv[table.edges(e, 1)];
        // both_movable limits the splitting to edges with two movable ends; otherwise one is
        // enough, which also takes in the edges leading out of the movable area.
        near[e] = both_movable ? (a && b) : (a || b);
      }
    } else {
      const Lengths dist = _distance(out.points, out.faces, out.source, radius, &table);
      for (std::int64_t e = 0; e < k; ++e)
        near[e] = std::min(dist[table.edges(e, 0)], dist[table.edges(e, 1)]) < radius;
    }
    const Mask candidate = near && (length.array() > edge_length);
    if (!candidate.any()) break;
    std::vector<std::int32_t> count(static_cast<std::size_t>(k), 0);
    for (std::int64_t t = 0; t < m; ++t)
      for (int j = 0; j < 3; ++j) ++count[table.face_edges(t, j)];
    Lengths rank(k);
    for (std::int64_t e = 0; e < k; ++e)
      rank[e] = near[e] && (count[e] == 2 || candidate[e]) ? length[e] : -1.0;
    const Choice target = _longest(rank, table.face_edges);
    const Mask marked = _bisection_closure(table.face_edges, target, candidate);
    // A midpoint per marked edge, numbered after the existing points in edge order.
    IdArray mid = IdArray::Constant(k, -1);
    std::int64_t added = 0;
    // Both triangles at an edge look up the same midpoint here, so the split leaves no gap between
    // them.
    for (std::int64_t e = 0; e < k; ++e)
      if (marked[e]) mid[e] = n + added++;
    PointArray next_points(n + added, 3);
    next_points.topRows(n) = out.points;
    std::optional<Mask> next_movable;
    if (movable) {
      next_movable = Mask::Constant(n + added, false);
      next_movable->head(n) = *out.movable;
    }
    for (std::int64_t e = 0; e < k; ++e)
      if (marked[e]) {
        const std::int64_t a = table.edges(e, 0), b = table.edges(e, 1);
        next_points.row(mid[e]) = 0.5 * (out.points.row(a) + out.points.row(b));
        // A midpoint may move only when both ends may, so splitting does not push the movable area
        // outwards.
        if (next_movable) (*next_movable)[mid[e]] = (*out.movable)[a] && (*out.movable)[b];
      }
    // Seven groups: untouched; first halves whole, (c, l, m), (l, a, m); second halves
    // whole, (b, r, m), (r, c, m).
    TriangleGroups groups(7);
    auto put = [&](int g, std::int64_t x, std::int64_t y, std::int64_t z, std::int8_t label) {
      groups.put(g, x, y, z, label);
    };
    for (std::int64_t t = 0; t < m; ++t) {
      const auto& fe = table.face_edges;
      const std::int8_t label = out.source[t];
      if (!marked[fe(t, 0)] && !marked[fe(t, 1)] && !marked[fe(t, 2)]) {
        put(0, out.faces(t, 0), out.faces(t, 1), out.faces(t, 2), label);
        continue;
      }
      // Turns the triangle so that its target side runs from a to b, with c opposite; the turn
      // keeps the winding. For corners (0, 1, 2), target 0 with midpoint 7 and midpoint 8 on the
      // side from 2 to 0, the pieces are (2, 8, 7), (8, 0, 7) and (1, 2, 7).
      const int j = target[t];
      const std::int64_t a = out.faces(t, j), b = out.faces(t, (j + 1) % 3),
                         c = out.faces(t, (j + 2) % 3);
      // Always a real vertex: the closure marked the target of every triangle that has a marked
      // side. The midpoints r and l of the other two sides may be -1, which leaves that half
      // whole.
      const std::int64_t mm = mid[fe(t, j)];
      const std::int64_t r = mid[fe(t, (j + 1) % 3)], l = mid[fe(t, (j + 2) % 3)];
      if (l < 0) {
        put(1, c, a, mm, label);
      } else {
        put(2, c, l, mm, label);
        put(3, l, a, mm, label);
      }
      if (r < 0) {
        put(4, b, c, mm, label);
      } else {
        put(5, b, r, mm, label);
        put(6, r, c, mm, label);
      }
    }
    TriangleArray next_faces;
    Labels next_source;
    groups.flatten(next_faces, next_source);
    out.points = std::move(next_points);
    out.faces = std::move(next_faces);
    out.source = std::move(next_source);
    if (next_movable) out.movable = std::move(next_movable);
  }
  return out;
}

// ---- Smooth Union ------------------------------------------------------------------

namespace {

// A signed whole percentage ("+31%", "-27%") and an unsigned one ("50%").
std::string signed_percent(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.0f%%", 100.0 * share);
  return text;
}

std::string whole_percent(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f%%", 100.0 * share);
  return text;
}

// The answer when no blend is made: a copy of the input with its own labels, an empty band and the
// reason. The triangle count must be that of the mesh, as it sets the length of the band mask.
BlendResult refused(vtkPolyData* mesh, const Labels& source, std::int64_t triangles,
                    std::string reason) {
  BlendResult out;
  out.mesh = deep_copy(mesh);
  out.source = source;
  out.band = Mask::Constant(triangles, false);
  out.error = std::move(reason);
  return out;
}

// The rows of a triangle table marked in a mask, and their ids.
TriangleArray rows_of(const TriangleArray& faces, const Mask& keep, std::vector<std::int64_t>& ids) {
  ids.clear();
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    if (keep[t]) ids.push_back(t);
  TriangleArray out(static_cast<Eigen::Index>(ids.size()), 3);
  for (std::size_t i = 0; i < ids.size(); ++i) out.row(static_cast<Eigen::Index>(i)) = faces.row(ids[i]);
  return out;
}

// Triangles with a corner flagged in a per-vertex mask.
Mask touching_vertices(const TriangleArray& faces, const std::vector<char>& vertex) {
  Mask out(faces.rows());
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    out[t] = vertex[faces(t, 0)] || vertex[faces(t, 1)] || vertex[faces(t, 2)];
  return out;
}

// These are the triangles that smoothing can change, since only free vertices move.
Mask with_free_corner(const TriangleArray& faces, const Mask& free) {
  Mask out(faces.rows());
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    out[t] = free[faces(t, 0)] || free[faces(t, 1)] || free[faces(t, 2)];
  return out;
}

// The folded triangles among the marked ones (pairs taken among them only), as ids of
// the whole table, ascending.
IdArray folded_among(const PointArray& points, const TriangleArray& faces, const Mask& among) {
  std::vector<std::int64_t> ids;
  const TriangleArray sub = rows_of(faces, among, ids);
  const IdArray local = folded_faces(points, sub);
  IdArray out(local.size());
  for (Eigen::Index i = 0; i < local.size(); ++i) out[i] = ids[static_cast<std::size_t>(local[i])];
  return out;
}

// Directed edges of a triangle table keyed (lower × base + higher) × 2 + (a > b), sorted.
std::vector<std::int64_t> directed_edges(const TriangleArray& faces, std::int64_t base) {
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(3 * faces.rows()));
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    for (int j = 0; j < 3; ++j) {
      const std::int64_t a = faces(t, j), b = faces(t, (j + 1) % 3);
      // With base 10, the edge from 2 to 5 gives (2 × 10 + 5) × 2 = 50 and the edge from 5 to 2
      // gives 51. Sorting puts the two directions side by side, and halving either gives the same
      // undirected key 25. The base must be larger than every vertex id, or different edges could
      // share a key.
      out.push_back((std::min(a, b) * base + std::max(a, b)) * 2 + (a > b ? 1 : 0));
    }
  std::sort(out.begin(), out.end());
  return out;
}

// Splits sorted directed edges into those run once with no reverse (open) and the
// undirected edges run both ways (matched); false when an edge is run twice the same
// way or by more than two triangles.
bool split_edges(const std::vector<std::int64_t>& edges, std::vector<std::int64_t>& open,
                 std::vector<std::int64_t>& matched) {
  open.clear();
  matched.clear();
  for (std::size_t i = 0; i < edges.size();) {
    // From i to j run all uses of one undirected edge: 50 alone is open, 50 and 51 are matched as
    // 25, and 50 twice is refused.
    std::size_t j = i;
    while (j < edges.size() && edges[j] / 2 == edges[i] / 2) ++j;
    if (j - i == 1) open.push_back(edges[i]);
    else if (j - i == 2 && edges[i] != edges[i + 1]) matched.push_back(edges[i] / 2);
    else return false;
    i = j;
  }
  return true;
}

// Whether the whole mesh with the worked region put back is closed, for an input
// that was. The rest is unchanged and closed against the region as it was cut out, so
// it is enough that the worked region runs no edge twice the same way or three times,
// leaves exactly the cut-out region's open edges open, and adds no edge between two
// kept vertices that the rest might also use; in that last case the whole mesh decides.
bool closes(const PointArray& points, const TriangleArray& faces, const BandRegion& whole) {
  auto whole_mesh_closed = [&] {
    const BandMesh all =
        whole.stitch(points, faces, Labels::Zero(faces.rows()), Mask::Constant(points.rows(), false));
    return _closed(all.faces, all.points.rows());
  };
  if (whole.whole()) return _closed(faces, points.rows());
  const std::int64_t s = whole.shared.size();
  // Both tables need the same base, or equal edges would get different keys. Their keys can be
  // compared only because the shared vertices have the same ids in both, even though the inner
  // vertices may differ.
  const std::int64_t base = std::max<std::int64_t>({points.rows(), whole.points.rows(), 1});
  std::vector<std::int64_t> open, matched, open0, matched0;
  if (!split_edges(directed_edges(faces, base), open, matched)) return false;
  // If the region was already irregular when cut out, it is no measure for the worked one, and the
  // stitched mesh is tested as a whole.
  if (!split_edges(directed_edges(whole.faces, base), open0, matched0)) return whole_mesh_closed();
  if (open != open0) return false;
  // Takes an undirected key apart into its lower and higher vertex id; ids below s are the shared
  // vertices.
  auto kept_ends = [&](std::int64_t key) { return key / base < s && key % base < s; };
  std::vector<std::int64_t> kept0;
  for (std::int64_t key : matched0)
    if (kept_ends(key)) kept0.push_back(key);
  // An edge between two shared vertices that the cut-out region did not have may also exist in the
  // rest, where it would then be used more than twice. The binary search works because kept0 keeps
  // the sorted order of the edges.
  for (std::int64_t key : matched)
    if (kept_ends(key) && !std::binary_search(kept0.begin(), kept0.end(), key)) return whole_mesh_closed();
  return true;
}

void check_free(const PointArray& points, const Mask& free) {
  if (free.size() != points.rows()) throw std::invalid_argument("Expected one free flag per vertex");
}

}  // namespace

// Turns strength into a number of passes that grows with the square of radius over edge length, as
// the reach of repeated averaging grows only with the square root of the passes. With the ratio 4
// that blend_seam uses, strength 0.5 asks for 0.5 × 4 × 16 = 32. Strength 0 still gives one pass.
int _smooth_passes(double strength, double radius, double edge_length) {
  if (std::isnan(strength)) throw std::invalid_argument("The blend strength must be a number");
  const double s = std::clamp(strength, 0.0, 1.0);
  const double ratio = radius / edge_length;
  const double want = s * 4.0 * ratio * ratio;
  // Written as a negation so that a NaN from a degenerate ratio also ends at the limit, and so
  // that nothing too large reaches the cast to int.
  if (!(want < blend::MAX_SMOOTH_PASSES)) return blend::MAX_SMOOTH_PASSES;
  // Nearest whole number, halves to the even one, whatever the floating-point mode.
  double whole = std::floor(want);
  const double rest = want - whole;
  // 2.5 stays at 2 because 2 is even, while 3.5 goes up to 4.
  if (rest > 0.5 || (rest == 0.5 && std::fmod(whole, 2.0) != 0.0)) whole += 1.0;
  return std::clamp(static_cast<int>(whole), 1, blend::MAX_SMOOTH_PASSES);
}

// The pass counts whose positions are kept, each half of the one before, strongest first and
// without repeats: 5 passes give 5, 2, 1, provided there are steps enough. The first is the full
// count, so the last smoothing pass is always kept.
std::vector<int> _checkpoints(int passes) {
  std::vector<int> out;
  for (int k = 0; k < blend::BLEND_STEPS; ++k) {
    const int c = std::max(passes >> k, 1);
    if (out.empty() || out.back() != c) out.push_back(c);
  }
  return out;
}

// Returns an empty text for an acceptable blend, or else a reason phrased to follow "The blend was
// rejected: ". Both sets of positions are judged on the same triangle table, so triangle ids agree
// before and after. A volume of zero skips the volume test.
std::string _blend_problem(const PointArray& points, const PointArray& original,
                           const TriangleArray& faces, const Mask& free, const BandRegion& whole,
                           double volume, bool closed) {
  check_free(points, free);
  if (original.rows() != points.rows())
    throw std::invalid_argument("Expected the starting position of every region vertex");
  const Mask changed = with_free_corner(faces, free);
  std::vector<char> corner(static_cast<std::size_t>(points.rows()), 0);
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    if (changed[t]) corner[faces(t, 0)] = corner[faces(t, 1)] = corner[faces(t, 2)] = 1;
  // A fold lies between two triangles, and one of them may not have moved. So the search covers
  // the changed triangles and all that touch their corners.
  const Mask around = touching_vertices(faces, corner);

  // New folds; those that were there before the smoothing are tolerated.
  const IdArray now = folded_among(points, faces, around);
  if (now.size() > 0) {
    const IdArray before = folded_among(original, faces, around);
    const std::vector<std::int64_t> b(before.data(), before.data() + before.size());
    for (Eigen::Index i = 0; i < now.size(); ++i)
      if (!std::binary_search(b.begin(), b.end(), now[i])) return "triangles in the blend would fold over";
  }

  if (volume != 0.0) {
    // The rest of the mesh does not move: the region's change is the solid's.
    const double change = (signed_volume(points, faces) - signed_volume(original, faces)) / volume;
    if (std::abs(change) > blend::MAX_VOLUME_CHANGE)
      return "it would change the volume by " + signed_percent(change);
  }

  const BandMesh stitched =
      whole.stitch(points, faces, Labels::Zero(faces.rows()), Mask::Constant(points.rows(), false));
  if (closed && !closes(points, faces, whole)) return "it would leave the surface open";
  Mask marked = Mask::Constant(stitched.faces.rows(), false);
  // stitch puts the worked triangles last and in their own order, so the region's marks fit the
  // tail.
  marked.tail(faces.rows()) = changed;
  if (_overlaps_nearby(stitched.points, stitched.faces, marked))
    return "it would cross other parts of the surface";
  std::vector<std::int64_t> ids;
  const TriangleArray moved = rows_of(stitched.faces, marked, ids);
  if (_patch_intersects_mesh(stitched.points, moved, stitched.faces))
    return "it would cross other parts of the surface";
  return "";
}

// Smooths the seam and returns the new mesh with its labels, band and figures. Conditions a user
// can meet, such as no seam or a radius of zero, come back as a refused result, while a wrong
// label count or a NaN strength throws.
BlendResult blend_seam(vtkPolyData* mesh, const Labels& source, double radius, double strength,
                       JobContext* ctx) {
  const MeshBuffers input = to_buffers(mesh);
  const PointArray& points = input.points;
  const TriangleArray& faces = input.triangles;
  const std::int64_t n = points.rows(), m = faces.rows();
  if (source.size() != m) throw std::invalid_argument("Expected one source label per triangle");
  if (std::isnan(strength)) throw std::invalid_argument("The blend strength must be a number");
  validate_faces(faces, n);
  if (!points.allFinite()) return refused(mesh, source, m, invalid_coordinates());
  // The negated test also catches a NaN radius.
  if (!(radius > 0.0))
    return refused(mesh, source, m, "Nothing to blend: the radius must be larger than zero");
  // Everything up to the stitching works on the cut-out region, which needs a seam
  // (and finds it, so the whole mesh's edges are sorted only once).
  std::optional<BandRegion> cut;
  // The label count was checked above, so the constructor's own complaint can only be the missing
  // seam.
  try {
    cut.emplace(points, faces, source, radius);
  } catch (const std::invalid_argument&) {
    return refused(mesh, source, m,
                   "Nothing to blend: there is no seam: A and B do not touch, or one lies wholly "
                   "inside the other");
  }
  const BandRegion& region = *cut;
  const double edge = radius / 4.0;
  const BandTriangles untied = collapse_needles(region.points, region.faces, region.source, radius, edge);
  const RefinedBand refined = refine_band(untied.points, untied.faces, untied.source, radius, edge, ctx);
  const BandTriangles tidy = tidy_band(refined.points, refined.faces, refined.source, radius, edge);
  const std::int64_t r = tidy.points.rows();
  const Lengths distance = _distance(tidy.points, tidy.faces, tidy.source, radius);
  Eigen::VectorXd step(r);
  Mask free(r);
  std::vector<std::int64_t> movers;
  for (std::int64_t v = 0; v < r; ++v) {
    const double t = std::min(std::max(distance[v] / radius, 0.0), 1.0);
    // A smooth step from 1 on the seam to 0 at the radius, so the blend fades out without a
    // crease. Halfway out t is 0.5, the weight is 1 - 0.25 × 2 = 0.5 and the vertex goes a quarter
    // of the way to its neighbours' mean in each pass. From the radius outwards the weight is 0
    // and the vertex is fixed.
    const double weight = 1.0 - t * t * (3.0 - 2.0 * t);
    free[v] = weight > 0.0;
    step[v] = 0.5 * weight;
    if (free[v]) movers.push_back(v);
  }
  const PointArray original = tidy.points;
  const int passes = _smooth_passes(strength, radius, edge);
  const std::vector<int> checkpoints = _checkpoints(passes);

  // Smoothing, keeping the free vertices' positions at every checkpoint.
  std::map<int, PointArray> kept;
  const std::int64_t k = static_cast<std::int64_t>(movers.size());
  if (k > 0) {
    const NeighbourMatrix average = _neighbour_average(tidy.faces, r);
    const int* outer = average.outerIndexPtr();
    const int* inner = average.innerIndexPtr();
    const double* value = average.valuePtr();
    PointArray now = original;
    PointArray next(k, 3);
    for (int i = 0; i < passes; ++i) {
      // refine_band reports the first half of the progress; smoothing goes on from 0.5 towards
      // 0.95.
      if (ctx) ctx->progress(0.5 + 0.45 * i / passes, "blending the seam");
      // Every vertex reads the positions of the previous pass from now and writes only its own row
      // of next. Updating in place would make the result depend on the vertex order and on how the
      // threads share the work.
      parallel_for(k, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t j = begin; j < end; ++j) {
          const std::int64_t v = movers[static_cast<std::size_t>(j)];
          Eigen::RowVector3d mean = Eigen::RowVector3d::Zero();
          for (int e = outer[v]; e < outer[v + 1]; ++e) mean += value[e] * now.row(inner[e]);
          // A vertex on no edge has no neighbours to move towards.
          next.row(j) = outer[v] == outer[v + 1] ? Eigen::RowVector3d(now.row(v))
                                                 : Eigen::RowVector3d(now.row(v) + step[v] * (mean - now.row(v)));
        }
      });
      for (std::int64_t j = 0; j < k; ++j) now.row(movers[static_cast<std::size_t>(j)]) = next.row(j);
      // Only the movers' rows are stored, in the order of movers; the trials below put them back
      // over the original positions.
      if (std::find(checkpoints.begin(), checkpoints.end(), i + 1) != checkpoints.end()) kept[i + 1] = next;
    }
  }
  if (ctx) ctx->progress(0.95, "checking the blend");

  const bool input_closed = _closed(faces, n);
  // Zero stands for an open input, where a volume has no meaning, and turns off the volume test
  // and the reported change.
  const double volume = input_closed ? std::abs(signed_volume(points, faces)) : 0.0;

  // The strongest checkpoint without a problem wins; flips made on the way stay.
  // A closed result must also be a valid Boolean input again, mended where
  // rounding left a flat or crossing triangle in the band.
  TriangleArray table = tidy.faces;
  PointArray final_points = original;
  const Mask near = distance.array() < radius;
  std::optional<BandMesh> mended;
  int done = passes;
  if (k > 0) {
    std::string problem;
    done = 0;
    // Each trial starts from the original positions and a weaker stage, not from the rejected
    // trial. The check comes after untangling and flipping, because both can change what it has to
    // judge.
    for (int count : checkpoints) {
      PointArray trial = original;
      const PointArray& at = kept.at(count);
      for (std::int64_t j = 0; j < k; ++j) trial.row(movers[static_cast<std::size_t>(j)]) = at.row(j);
      trial = untangle(trial, table, free);
      const IdArray folded = folded_among(trial, table, with_free_corner(table, free));
      if (folded.size() > 0) table = flip_folded_pairs(trial, table, folded).faces;
      problem = _blend_problem(trial, original, table, free, region, volume, input_closed);
      if (problem.empty() && input_closed) {
        const BandMesh stitched = region.stitch(trial, table, tidy.source, near);
        if (_closed(stitched.faces, stitched.points.rows())) {
          // A mend is stored only when it is valid, and then the problem is still empty and the
          // loop ends, so mended always belongs to the trial that won.
          SolidMend mend = mend_solid(stitched.points, stitched.faces, &stitched.source, &stitched.flags);
          if (!mend.valid) problem = "it would cross other parts of the surface";
          else if (mend.changed)
            mended = BandMesh{std::move(mend.points), std::move(mend.faces), std::move(mend.source), std::move(mend.near)};
        }
      }
      if (problem.empty()) {
        done = count;
        final_points = std::move(trial);
        break;
      }
    }
    // No stage passed. The reason given is that of the weakest one, since each trial overwrites
    // the last.
    if (done == 0)
      return refused(mesh, source, m,
                     "The blend was rejected: " + problem + "; try a smaller radius or strength");
  }

  BlendResult out;
  // Measured on the region before any mending, where each row is still the same vertex as in
  // original.
  for (std::int64_t v = 0; v < r; ++v) {
    const double moved = (final_points.row(v) - original.row(v)).norm();
    if (moved > 0.0) ++out.moved_vertices;
    out.max_displacement = std::max(out.max_displacement, moved);
  }
  const BandMesh stitched = mended ? *mended : region.stitch(final_points, table, tidy.source, near);
  out.mesh = mesh_from_buffers(stitched.points, stitched.faces);
  out.source = stitched.source;
  out.band = Mask(stitched.faces.rows());
  for (Eigen::Index t = 0; t < stitched.faces.rows(); ++t)
    out.band[t] = stitched.flags[stitched.faces(t, 0)] || stitched.flags[stitched.faces(t, 1)] ||
                  stitched.flags[stitched.faces(t, 2)];
  out.triangles_added = stitched.faces.rows() - m;
  if (volume != 0.0 && _closed(stitched.faces, stitched.points.rows()))
    out.volume_change = (std::abs(signed_volume(stitched.points, stitched.faces)) - volume) / volume;
  // If 32 passes were asked for and the stage after 16 won, the warning says 50%.
  if (done < passes)
    out.warnings.push_back("the seam was blended only " +
                           whole_percent(static_cast<double>(done) / passes) +
                           " as much as asked, as more would fold or cross triangles; a smaller "
                           "radius may do better");
  return out;
}

namespace {

// A closed blend mapped back from its placement is rounded once more: it must still
// be a valid Boolean input, mended in its band where needed, or it is refused.
void keep_valid(BlendResult& out, vtkPolyData* input, const Labels& source) {
  if (!out.ok()) return;
  const MeshBuffers b = to_buffers(out.mesh);
  if (!_closed(b.triangles, b.points.rows())) return;
  // mend_solid is given flags per vertex, but the result holds the band per triangle, so every
  // corner of a band triangle is flagged.
  Mask near = Mask::Constant(b.points.rows(), false);
  for (Eigen::Index t = 0; t < b.triangles.rows(); ++t)
    if (out.band[t]) near[b.triangles(t, 0)] = near[b.triangles(t, 1)] = near[b.triangles(t, 2)] = true;
  const SolidMend mend = mend_solid(b.points, b.triangles, &out.source, &near);
  if (!mend.valid) {
    out = refused(input, source, input->GetNumberOfCells(),
                  "The blend was rejected: it would cross other parts of the surface; try a smaller radius or strength");
    return;
  }
  if (!mend.changed) return;
  // The count already compares the blend with the input, so only the mend's own difference is
  // added: 40 added and 2 lost in the mend leave 38.
  out.triangles_added += mend.faces.rows() - b.triangles.rows();
  out.mesh = mend.mesh();
  out.source = mend.source;
  out.band = Mask(mend.faces.rows());
  for (Eigen::Index t = 0; t < mend.faces.rows(); ++t)
    out.band[t] = mend.near[mend.faces(t, 0)] || mend.near[mend.faces(t, 1)] || mend.near[mend.faces(t, 2)];
}

}  // namespace

// Radius and the reported displacement are in placed units, whichever way the blend is made.
// Progress ends at 1 for a refused blend too.
BlendResult blend_job(JobContext& ctx, const Mesh& mesh, const Labels& source, double radius,
                      double strength, const std::optional<Eigen::Matrix4d>& transform) {
  BlendResult out;
  try {
    // No transform counts as scale 1. An empty scale means that no single factor converts lengths,
    // so the radius cannot simply be divided.
    const std::optional<double> scale = transform ? shape_scale(*transform) : std::optional<double>(1.0);
    if (!scale) {
      // A stretching placement: blend as placed, map the result back exactly.
      out = blend_seam(placed(mesh, *transform), source, radius, strength, &ctx);
      out.mesh = out.ok() ? unplaced(out.mesh, *transform, mesh) : deep_copy(mesh);
      keep_valid(out, mesh, source);
    } else {
      // Blending in the mesh's own coordinates spares the result a trip through the placement. At
      // scale 2 a radius of 6 becomes 3 here, and a displacement of 0.5 is reported as 1. The
      // volume change is a ratio and needs no conversion.
      out = blend_seam(mesh, source, radius / *scale, strength, &ctx);
      out.max_displacement *= *scale;
    }
  } catch (const std::invalid_argument& e) {
    // Only invalid arguments become a refused result; other exceptions pass on to the caller.
    const std::int64_t m = mesh->GetNumberOfCells();
    out = refused(mesh, source, m, std::string("The blend could not be made: ") + e.what());
  }
  ctx.progress(1.0, "done");
  return out;
}

}  // namespace tovrik
