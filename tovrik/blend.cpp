#include "tovrik/blend.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tovrik/core/jobs.h"
#include "tovrik/kdtree.h"
#include "tovrik/parallel.h"

namespace tovrik {

using Choice = Eigen::Array<std::int8_t, Eigen::Dynamic, 1>;

EdgeTable _edges(const TriangleArray& faces, std::int64_t n) {
  const std::int64_t m = faces.rows();
  const IdArray keys = edge_keys(faces, n, false);
  std::vector<std::pair<std::int64_t, std::int64_t>> order(static_cast<std::size_t>(3 * m));
  for (std::int64_t k = 0; k < 3 * m; ++k) order[k] = {keys[k], k};
  std::sort(order.begin(), order.end());
  const std::int64_t base = std::max<std::int64_t>(n, 1);
  EdgeTable table;
  table.face_edges.resize(m, 3);
  std::vector<std::int64_t> distinct;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i == 0 || order[i].first != order[i - 1].first) distinct.push_back(order[i].first);
    const std::int64_t k = order[i].second;
    table.face_edges(k % m, k / m) = static_cast<std::int64_t>(distinct.size()) - 1;
  }
  table.edges.resize(static_cast<Eigen::Index>(distinct.size()), 2);
  for (std::size_t e = 0; e < distinct.size(); ++e) {
    table.edges(static_cast<Eigen::Index>(e), 0) = distinct[e] / base;
    table.edges(static_cast<Eigen::Index>(e), 1) = distinct[e] % base;
  }
  return table;
}

IdArray _seam_vertices(const PointArray& points, const TriangleArray& faces,
                       const Labels& source, const EdgeTable& table) {
  const std::int64_t k = table.edges.rows();
  const std::int64_t m = faces.rows();
  std::vector<std::int32_t> count(static_cast<std::size_t>(k), 0);
  std::vector<std::int8_t> lo(static_cast<std::size_t>(k), 127), hi(static_cast<std::size_t>(k), -128);
  std::vector<std::int64_t> first(static_cast<std::size_t>(k), -1), last(static_cast<std::size_t>(k), -1);
  for (std::int64_t t = 0; t < m; ++t)
    for (int j = 0; j < 3; ++j) {
      const std::int64_t e = table.face_edges(t, j);
      ++count[e];
      lo[e] = std::min(lo[e], source[t]);
      hi[e] = std::max(hi[e], source[t]);
      if (first[e] < 0) first[e] = t;
      last[e] = t;
    }
  std::vector<char> seam(static_cast<std::size_t>(points.rows()), 0);
  for (std::int64_t e = 0; e < k; ++e) {
    if (count[e] == 0 || lo[e] == hi[e]) continue;
    if (count[e] == 2 && _flat_pair(points, faces, first[e], last[e])) continue;
    seam[table.edges(e, 0)] = 1;
    seam[table.edges(e, 1)] = 1;
  }
  std::vector<std::int64_t> ids;
  for (std::size_t v = 0; v < seam.size(); ++v)
    if (seam[v]) ids.push_back(static_cast<std::int64_t>(v));
  return Eigen::Map<IdArray>(ids.data(), static_cast<Eigen::Index>(ids.size()));
}

Lengths _distance(const PointArray& points, const TriangleArray& faces, const Labels& source,
                  double radius, const EdgeTable* table) {
  IdArray seeds;
  if (table) {
    seeds = _seam_vertices(points, faces, source, *table);
  } else {
    SeamRegion region;
    region.edges = seam_edges(faces, points.rows(), source, &points);
    seeds = region.seam_vertices();
  }
  return geodesic_distance(points, faces, seeds, radius);
}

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
  const double reach = radius + longest;
  PointArray seam_points(static_cast<Eigen::Index>(seam_ids.size()), 3);
  for (std::size_t i = 0; i < seam_ids.size(); ++i)
    seam_points.row(static_cast<Eigen::Index>(i)) = in_points.row(seam_ids[i]);
  const PointTree tree(std::move(seam_points));
  std::vector<char> near(static_cast<std::size_t>(n), 0);
  parallel_for(n, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t v = begin; v < end; ++v)
      near[v] = tree.nearest(in_points.row(v).transpose()).second < reach;
  });
  inside = Mask::Constant(m, false);
  for (std::int64_t t = 0; t < m; ++t)
    inside[t] = near[in_faces(t, 0)] || near[in_faces(t, 1)] || near[in_faces(t, 2)];
  std::vector<char> mark(static_cast<std::size_t>(n));
  for (int ring = 0; ring < RINGS; ++ring) {
    std::fill(mark.begin(), mark.end(), 0);
    for (std::int64_t t = 0; t < m; ++t)
      if (inside[t]) mark[in_faces(t, 0)] = mark[in_faces(t, 1)] = mark[in_faces(t, 2)] = 1;
    for (std::int64_t t = 0; t < m; ++t)
      inside[t] = mark[in_faces(t, 0)] || mark[in_faces(t, 1)] || mark[in_faces(t, 2)];
  }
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
      for (int j = 0; j < 3; ++j) rest_faces_(ri, j) = kept_position_[in_faces(t, j)];
      rest_source_[ri++] = in_source[t];
    }
  }
}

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
  out.points.bottomRows(extra) = r_points.bottomRows(extra);
  const std::int64_t rest = rest_faces_.rows(), worked = r_faces.rows();
  out.faces.resize(rest + worked, 3);
  out.faces.topRows(rest) = rest_faces_;
  for (std::int64_t t = 0; t < worked; ++t)
    for (int j = 0; j < 3; ++j) {
      const std::int64_t i = r_faces(t, j);
      if (i < 0 || i >= r_points.rows()) throw std::out_of_range("Region vertex id out of range");
      out.faces(rest + t, j) = i < s ? kept_position_[shared[i]] : k + (i - s);
    }
  out.source.resize(rest + worked);
  out.source.head(rest) = rest_source_;
  out.source.tail(worked) = r_source;
  out.flags = Mask::Constant(k + extra, false);
  out.flags.tail(extra) = flags.tail(extra);
  return out;
}

void TriangleGroups::flatten(TriangleArray& faces, Labels& source) const {
  std::size_t total = 0;
  for (const auto& g : rows_) total += g.size();
  faces.resize(static_cast<Eigen::Index>(total), 3);
  source.resize(static_cast<Eigen::Index>(total));
  Eigen::Index row = 0;
  for (const auto& g : rows_)
    for (const auto& r : g) {
      faces.row(row) << r[0], r[1], r[2];
      source[row++] = static_cast<std::int8_t>(r[3]);
    }
}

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
      const int j = target[t];
      const std::int64_t a = out.faces(t, j), b = out.faces(t, (j + 1) % 3),
                         c = out.faces(t, (j + 2) % 3);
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

}  // namespace tovrik
