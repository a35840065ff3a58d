// Approximated centroidal Voronoi clustering of surface vertices.
//
// Inside this unit vertex and triangle ids are 32-bit (Id) to halve the memory of
// the subdivided copies the clustering works on; `rows` structures are compressed
// rows (row r holds ids[offset[r] … offset[r + 1])). A cluster's "members" are its
// vertices in ascending id order.
#include "tovrik/acvd.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <iterator>

#include <Eigen/Eigenvalues>

#include "tovrik/morton.h"
#include "tovrik/parallel.h"
#include "tovrik/scratch.h"
#include "tovrik/surface_distance.h"

namespace tovrik {
namespace {

using Id = std::int32_t;
constexpr Id NONE = -1;
constexpr std::int64_t ID_LIMIT = std::numeric_limits<Id>::max();

// A piece cut off from its cluster becomes a cluster of its own when it weighs at
// least this share of a mean cluster; lighter pieces join a neighbour.
constexpr double PIECE_KEEP = 0.4;
// A failing cluster lighter than this share of a mean cluster, or of fewer vertices
// than SPLIT_VERTICES, is merged into a neighbour instead of being split (halves of
// a few vertices each would fail again).
constexpr double SMALL_CLUSTER = 0.3;
constexpr std::size_t SPLIT_VERTICES = 8;
// The fewest clusters a part gets (where it has the vertices): a small closed part
// then closes as an octahedron, whose faces meet at gentle angles, not as a
// tetrahedron, whose faces meet so sharply that they count as folded.
constexpr std::int64_t MIN_PART_CLUSTERS = 6;
// The most rounds of merging fold tips.
constexpr int FOLD_ROUNDS = 4;
// Directions of the cluster quadric weaker than this share of the strongest are left
// out when a cluster's point is placed (feature_point).
constexpr double FEATURE_WEIGHT = 0.1;
// Edges longer than this share of the cluster spacing are split before clustering.
constexpr double REFINE_EDGE = 0.75;
// Splits and cut-off pieces may add at most this share of the asked-for clusters
// (rounded down): a count too small for the shape stays refused.
constexpr std::int64_t SPLIT_SHARE = 8;
// Rounds of mending by merges and splits before the clusters still failing are
// refined by splits alone (refine_until_simple).
constexpr int MEND_BEFORE_REFINING = 6;
// The most times the energy is lowered again over a refined region.
constexpr int RELAX_ROUNDS = 2;
// A cluster whose vertex normals spread more than this (the variance along their
// strongest direction; about 0.18 for normals evenly over a quarter turn, 0.04 for
// the scatter of a noisy scan) bends around the surface: it is split across the
// bend, and where it meets a fold of the cluster mesh it is split to undo the fold.
constexpr double WRAP_SPREAD = 0.12;
// The most rounds of splitting clusters at folds of the cluster mesh.
constexpr int FOLD_SPLIT_ROUNDS = 8;
// Two clusters whose mean normals meet at a cosine below this lie on two sides of a
// part that turns sharply between them.
constexpr double FOLD_TURN = 0.3;

// Loops over the whole surface: large chunks, handed out in one round, so that a
// loop costs one start of a team; below the threshold it stays on the calling
// thread.
constexpr ParallelOptions BULK{16384, 65536, 1 << 20};
// The same for loops over clusters, whose items cost more.
constexpr ParallelOptions PER_CLUSTER{512, 8192, 1 << 20};

// Sorts over all cores when there is enough to sort (starting a team costs more
// than sorting a few thousand ids): blocks are sorted side by side, then merged in
// pairs, the merges of a round side by side. The keys sorted here are distinct, so
// every sort gives the same order.
template <class It, class Less>
void sort_ids(It first, It last, Less less) {
  using T = typename std::iterator_traits<It>::value_type;
  const std::int64_t n = last - first;
  std::int64_t blocks = 1;
  while (blocks < parallel_threads() && n / (2 * blocks) >= 50000) blocks *= 2;
  if (blocks == 1) {
    std::sort(first, last, less);
    return;
  }
  auto bound = [&](std::int64_t b) { return n * b / blocks; };
  const ParallelOptions each{1, 2, 1 << 20};
  parallel_for(blocks, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t b = begin; b < end; ++b) std::sort(first + bound(b), first + bound(b + 1), less);
  }, {}, each);
  FillVector<T> buffer(static_cast<std::size_t>(n));
  T* from = &*first;
  T* to = buffer.data();
  for (std::int64_t width = 1; width < blocks; width *= 2) {
    parallel_for(blocks / (2 * width), [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t p = begin; p < end; ++p) {
        const std::int64_t lo = bound(2 * p * width), mid = bound((2 * p + 1) * width), hi = bound((2 * p + 2) * width);
        std::merge(from + lo, from + mid, from + mid, from + hi, to + lo, less);
      }
    }, {}, each);
    std::swap(from, to);
  }
  if (from != &*first) std::copy(from, from + n, first);
}

struct Rows {
  ScratchArray<std::int64_t> offset;
  ScratchArray<Id> ids;

  const Id* begin(std::int64_t r) const { return ids.data() + offset[r]; }
  const Id* end(std::int64_t r) const { return ids.data() + offset[r + 1]; }
  std::int64_t size(std::int64_t r) const { return offset[r + 1] - offset[r]; }
  std::int64_t items() const { return static_cast<std::int64_t>(ids.size()); }
};

// Row offsets for these row sizes (the running sum, starting at 0).
ScratchArray<std::int64_t> offsets_of(const ScratchArray<std::int64_t>& sizes) {
  ScratchArray<std::int64_t> offset(sizes.size() + 1);
  offset[0] = 0;
  for (std::size_t r = 0; r < sizes.size(); ++r) offset[r + 1] = offset[r] + sizes[r];
  return offset;
}

// Rows of `buckets` buckets: item i (in ascending order) goes into bucket key(i)
// with the value value(i); a negative key leaves the item out.
template <class Key, class Value>
Rows bucketed(std::int64_t buckets, std::int64_t items, Key key, Value value) {
  ScratchArray<std::int64_t> count(static_cast<std::size_t>(buckets));
  std::fill(count.begin(), count.end(), 0);
  for (std::int64_t i = 0; i < items; ++i) {
    const std::int64_t b = key(i);
    if (b >= 0) ++count[b];
  }
  Rows rows;
  rows.offset = offsets_of(count);
  rows.ids = ScratchArray<Id>(static_cast<std::size_t>(rows.offset[buckets]));
  std::copy(rows.offset.begin(), rows.offset.end() - 1, count.begin());
  for (std::int64_t i = 0; i < items; ++i) {
    const std::int64_t b = key(i);
    if (b >= 0) rows.ids[count[b]++] = value(i);
  }
  return rows;
}

// The surface the clustering works on: positions about the centre of its box.
struct Surface {
  Id n = 0, m = 0;
  PointArray x;
  FillVector<Id> tri;  // 3 per triangle

  Id corner(std::int64_t t, int s) const { return tri[3 * t + s]; }
  Eigen::Vector3d point(std::int64_t v) const { return x.row(v).transpose(); }
};

Surface surface_of(const PointArray& points, const TriangleArray& faces) {
  validate_faces(faces, points.rows());
  if (points.rows() > ID_LIMIT || faces.rows() > ID_LIMIT)
    throw std::invalid_argument("The clustering takes at most 2,147,483,647 points and triangles");
  Surface s;
  s.n = static_cast<Id>(points.rows());
  s.m = static_cast<Id>(faces.rows());
  resize_for_fill(s.x, points.rows(), Eigen::Index{3});
  s.tri.resize(static_cast<std::size_t>(3 * faces.rows()));
  parallel_for(std::max(points.rows(), faces.rows()), [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t v = begin; v < std::min<std::int64_t>(end, s.n); ++v) s.x.row(v) = points.row(v);
    for (std::int64_t t = begin; t < std::min<std::int64_t>(end, s.m); ++t)
      for (int c = 0; c < 3; ++c) s.tri[3 * t + c] = static_cast<Id>(faces(t, c));
  }, {}, BULK);
  return s;
}

// A surface of n points and m triangles whose first points are those of `s`, the
// rest and the triangles still to be filled in.
Surface grown_from(const Surface& s, std::int64_t n, std::int64_t m) {
  Surface out;
  out.n = static_cast<Id>(n);
  out.m = static_cast<Id>(m);
  resize_for_fill(out.x, n, std::int64_t{3});
  out.tri.resize(static_cast<std::size_t>(3 * m));
  parallel_for(s.n, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t v = begin; v < end; ++v) out.x.row(v) = s.x.row(v);
  }, {}, BULK);
  return out;
}

TriangleArray faces_of(const Surface& s) {
  TriangleArray faces(s.m, 3);
  for (std::int64_t t = 0; t < s.m; ++t)
    for (int c = 0; c < 3; ++c) faces(t, c) = s.corner(t, c);
  return faces;
}

// The distinct undirected edges of the triangles: per lower id the higher ids in
// ascending order, so that the rows read in order give the edges in ascending
// edge-key order.
Rows edges_of(const Surface& s) {
  Rows raw = bucketed(
      s.n, 3 * std::int64_t{s.m}, [&](std::int64_t i) { return std::min(s.tri[i], s.tri[i - i % 3 + (i + 1) % 3]); },
      [&](std::int64_t i) { return std::max(s.tri[i], s.tri[i - i % 3 + (i + 1) % 3]); });
  ScratchArray<std::int64_t> kept(static_cast<std::size_t>(s.n));
  parallel_for(s.n, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t v = begin; v < end; ++v) {
      Id* first = raw.ids.data() + raw.offset[v];
      Id* last = raw.ids.data() + raw.offset[v + 1];
      std::sort(first, last);
      kept[v] = std::unique(first, last) - first;
    }
  }, {}, BULK);
  Rows edges;
  edges.offset = offsets_of(kept);
  edges.ids = ScratchArray<Id>(static_cast<std::size_t>(edges.offset[s.n]));
  parallel_for(s.n, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t v = begin; v < end; ++v)
      std::copy_n(raw.begin(v), kept[v], edges.ids.begin() + edges.offset[v]);
  }, {}, BULK);
  return edges;
}

// `levels` midpoint subdivisions at once (see subdivide_midpoints).
Surface subdivided(const Surface& s, int levels) {
  if (levels <= 0 || s.m == 0) return s;
  const std::int64_t f = std::int64_t{1} << levels;
  const Rows edges = edges_of(s);
  const std::int64_t n_edges = edges.offset[s.n];
  const std::int64_t per_edge = f - 1, per_face = (f - 1) * (f - 2) / 2;
  const std::int64_t n = s.n + n_edges * per_edge + std::int64_t{s.m} * per_face;
  const std::int64_t m = std::int64_t{s.m} * f * f;
  if (n > ID_LIMIT || m > ID_LIMIT)
    throw std::invalid_argument("The clustering takes at most 2,147,483,647 points and triangles");
  Surface out = grown_from(s, n, m);
  // The edge's inner points, from its lower id to its higher.
  FillVector<Id> edge_low(static_cast<std::size_t>(n_edges));
  parallel_for(s.n, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t v = begin; v < end; ++v)
      for (std::int64_t e = edges.offset[v]; e < edges.offset[v + 1]; ++e) edge_low[e] = static_cast<Id>(v);
  }, {}, BULK);
  parallel_for(n_edges, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t e = begin; e < end; ++e) {
      const Eigen::Vector3d lo = s.point(edge_low[e]), hi = s.point(edges.ids[e]);
      for (std::int64_t q = 1; q < f; ++q)
        out.x.row(s.n + e * per_edge + q - 1) = (lo + (hi - lo) * (static_cast<double>(q) / f)).transpose();
    }
  }, {}, BULK);
  const std::int64_t face_base = s.n + n_edges * per_edge;
  parallel_for(s.m, [&](std::int64_t begin, std::int64_t end) {
    // Grid point (i, j) of a triangle abc lies at a + (b − a)·j/f + (c − a)·i/f,
    // i, j ≥ 0, i + j ≤ f; row i starts at i·(f + 1) − i·(i − 1)/2.
    FillVector<Id> grid(static_cast<std::size_t>((f + 1) * (f + 2) / 2));
    auto at = [&](std::int64_t i, std::int64_t j) -> Id& { return grid[i * (f + 1) - i * (i - 1) / 2 + j]; };
    auto edge_id = [&](Id p, Id q) {
      const Id lo = std::min(p, q), hi = std::max(p, q);
      const Id* row = edges.begin(lo);
      return edges.offset[lo] + (std::lower_bound(row, edges.end(lo), hi) - row);
    };
    // The q-th point (0 < q < f) on the way from p to r.
    auto on_edge = [&](Id p, Id r, std::int64_t q) {
      const std::int64_t e = edge_id(p, r);
      const std::int64_t step = p <= r ? q : f - q;
      return static_cast<Id>(s.n + e * per_edge + step - 1);
    };
    for (std::int64_t t = begin; t < end; ++t) {
      const Id a = s.corner(t, 0), b = s.corner(t, 1), c = s.corner(t, 2);
      at(0, 0) = a;
      at(0, f) = b;
      at(f, 0) = c;
      for (std::int64_t q = 1; q < f; ++q) {
        at(0, q) = on_edge(a, b, q);
        at(q, 0) = on_edge(a, c, q);
        at(q, f - q) = on_edge(b, c, q);
      }
      std::int64_t inner = face_base + t * per_face;
      const Eigen::Vector3d pa = s.point(a), pb = s.point(b), pc = s.point(c);
      for (std::int64_t i = 1; i + 1 < f; ++i)
        for (std::int64_t j = 1; i + j < f; ++j) {
          out.x.row(inner) = (pa + (pb - pa) * (static_cast<double>(j) / f) + (pc - pa) * (static_cast<double>(i) / f))
                                 .transpose();
          at(i, j) = static_cast<Id>(inner++);
        }
      Id* child = out.tri.data() + 3 * t * f * f;
      for (std::int64_t i = 0; i < f; ++i)
        for (std::int64_t j = 0; i + j < f; ++j) {
          *child++ = at(i, j), *child++ = at(i, j + 1), *child++ = at(i + 1, j);
          if (i + j + 1 < f) *child++ = at(i, j + 1), *child++ = at(i + 1, j + 1), *child++ = at(i + 1, j);
        }
    }
  }, {}, BULK);
  return out;
}

// Per triangle the ids of its edges a→b, b→c, c→a in `edges` (edges_of).
FillVector<Id> triangle_edges(const Surface& s, const Rows& edges) {
  FillVector<Id> out(static_cast<std::size_t>(3 * std::int64_t{s.m}));
  parallel_for(3 * std::int64_t{s.m}, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      const Id p = s.tri[i], q = s.tri[i - i % 3 + (i + 1) % 3];
      const Id lo = std::min(p, q), hi = std::max(p, q);
      out[i] = static_cast<Id>(edges.offset[lo] + (std::lower_bound(edges.begin(lo), edges.end(lo), hi) - edges.begin(lo)));
    }
  }, {}, BULK);
  return out;
}

// The lower end of every edge of `edges` (edges_of), in edge order.
FillVector<Id> edge_lows(const Rows& edges) {
  FillVector<Id> low(edges.ids.size());
  const auto n = static_cast<std::int64_t>(edges.offset.size()) - 1;
  parallel_for(n, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t v = begin; v < end; ++v)
      std::fill(low.begin() + edges.offset[v], low.begin() + edges.offset[v + 1], static_cast<Id>(v));
  }, {}, BULK);
  return low;
}

// Splits every edge longer than `longest` until none is (or the next pass would
// take the triangles past `cap`). A triangle with all three edges split becomes four
// at its edge midpoints; with one or two, its longest edge pq (opposite r, midpoint
// M) is split too, and it becomes (p, M, r) and (M, q, r), each split again through
// the midpoint of its other split edge (longest-edge bisection), so the triangles
// stay joined edge to edge. New points follow the old ones in edge order; children
// follow in triangle order.
struct Refined {
  Surface s;
  Rows edges;              // edges_of(s)
  FillVector<Id> sides;   // triangle_edges(s, edges)
};

Refined refined(Surface s, double longest, std::int64_t cap) {
  for (int pass = 0;; ++pass) {
    Rows edges = edges_of(s);
    FillVector<Id> sides = triangle_edges(s, edges);
    if (pass == 40 || s.m == 0) return {std::move(s), std::move(edges), std::move(sides)};
    const auto n_edges = static_cast<std::int64_t>(edges.ids.size());
    const FillVector<Id> low = edge_lows(edges);
    ScratchArray<double> length(static_cast<std::size_t>(n_edges));
    ScratchArray<char> split(static_cast<std::size_t>(n_edges));
    parallel_for(n_edges, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t e = begin; e < end; ++e) {
        length[e] = (s.point(low[e]) - s.point(edges.ids[e])).norm();
        split[e] = length[e] > longest;
      }
    }, {}, BULK);
    if (std::find(split.begin(), split.end(), 1) == split.end())
      return {std::move(s), std::move(edges), std::move(sides)};
    // The slot of each triangle's longest edge (the lowest edge id on a tie).
    auto longest_slot = [&](std::int64_t t) {
      int best = 0;
      for (int c = 1; c < 3; ++c) {
        const std::int64_t e = sides[3 * t + c], b = sides[3 * t + best];
        if (std::tie(length[e], b) > std::tie(length[b], e)) best = c;
      }
      return best;
    };
    // A triangle with a split edge has its longest edge split as well, unless all
    // three are.
    for (bool changed = true; changed;) {
      changed = false;
      for (std::int64_t t = 0; t < s.m; ++t) {
        const std::int64_t e = sides[3 * t + longest_slot(t)];
        if (!split[e] && (split[sides[3 * t]] || split[sides[3 * t + 1]] || split[sides[3 * t + 2]]))
          split[e] = 1, changed = true;
      }
    }
    ScratchArray<std::int64_t> midpoint(static_cast<std::size_t>(n_edges));
    std::int64_t n = s.n;
    for (std::int64_t e = 0; e < n_edges; ++e)
      if (split[e]) midpoint[e] = n++;
    ScratchArray<std::int64_t> first(static_cast<std::size_t>(s.m) + 1);
    first[0] = 0;
    for (std::int64_t t = 0; t < s.m; ++t)
      first[t + 1] = first[t] + 1 + split[sides[3 * t]] + split[sides[3 * t + 1]] + split[sides[3 * t + 2]];
    const std::int64_t m = first[s.m];
    if (m > cap || n > ID_LIMIT || m > ID_LIMIT) return {std::move(s), std::move(edges), std::move(sides)};
    Surface out = grown_from(s, n, m);
    parallel_for(n_edges, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t e = begin; e < end; ++e)
        if (split[e]) out.x.row(midpoint[e]) = 0.5 * (s.x.row(low[e]) + s.x.row(edges.ids[e]));
    }, {}, BULK);
    parallel_for(s.m, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t t = begin; t < end; ++t) {
        Id* at = out.tri.data() + 3 * first[t];
        auto emit = [&](std::int64_t a, std::int64_t b, std::int64_t c) {
          *at++ = static_cast<Id>(a), *at++ = static_cast<Id>(b), *at++ = static_cast<Id>(c);
        };
        const int l = longest_slot(t);
        const Id p = s.corner(t, l), q = s.corner(t, (l + 1) % 3), r = s.corner(t, (l + 2) % 3);
        const std::int64_t pq = sides[3 * t + l], qr = sides[3 * t + (l + 1) % 3], rp = sides[3 * t + (l + 2) % 3];
        if (!split[pq]) {
          emit(p, q, r);
          continue;
        }
        const std::int64_t mid = midpoint[pq];
        if (split[qr] && split[rp]) {
          const std::int64_t m_qr = midpoint[qr], m_rp = midpoint[rp];
          emit(p, mid, m_rp);
          emit(mid, q, m_qr);
          emit(m_rp, m_qr, r);
          emit(mid, m_qr, m_rp);
          continue;
        }
        if (split[rp]) {
          emit(p, mid, midpoint[rp]);
          emit(mid, r, midpoint[rp]);
        } else {
          emit(p, mid, r);
        }
        if (split[qr]) {
          emit(mid, q, midpoint[qr]);
          emit(mid, midpoint[qr], r);
        } else {
          emit(mid, q, r);
        }
      }
    }, {}, BULK);
    s = std::move(out);
  }
}

// What the clustering needs to know of the surface's connectivity.
struct Graph {
  Rows adjacency;  // distinct edge neighbours, ascending
  Rows incident;   // triangles at each vertex, ascending, each once
  FillVector<double> mass;
  FillVector<char> used;
  FillVector<char> border;     // on an edge of one triangle
  FillVector<char> irregular;  // on an edge of more than two triangles
  bool oriented = true;         // no edge run twice the same way
  FillVector<Id> part;         // edge-connected part; NONE when unused
  Id parts = 0;
  double total_mass = 0.0;

  bool joined(Id v, Id u) const { return std::binary_search(adjacency.begin(v), adjacency.end(v), u); }
};

Graph graph_of(const Surface& s, const Rows& edges, const FillVector<Id>& sides) {
  Graph g;
  const std::int64_t n = s.n, m = s.m;
  g.incident = bucketed(
      n, 3 * m,
      [&](std::int64_t i) {
        const std::int64_t t = i / 3, c = i % 3;
        for (std::int64_t d = 0; d < c; ++d)
          if (s.corner(t, static_cast<int>(d)) == s.tri[i]) return std::int64_t{-1};
        return std::int64_t{s.tri[i]};
      },
      [](std::int64_t i) { return static_cast<Id>(i / 3); });

  // Neighbours from the distinct edges: each row holds the lower neighbours, then
  // the higher ones, so it is ascending.
  const auto n_edges = static_cast<std::int64_t>(edges.ids.size());
  const FillVector<Id> low = edge_lows(edges);
  // Counted and filled over all cores; the lower neighbours land in any order and
  // are sorted per row, so the rows come out the same whatever the threads.
  ScratchArray<std::int64_t> lower(static_cast<std::size_t>(n)), higher(static_cast<std::size_t>(n));
  std::fill(lower.begin(), lower.end(), 0);
  parallel_for(n, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t v = begin; v < end; ++v) {
      std::int64_t count = 0;
      for (const Id* u = edges.begin(v); u != edges.end(v); ++u) count += *u != v;
      higher[v] = count;
    }
  }, {}, BULK);
  parallel_for(n_edges, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t e = begin; e < end; ++e)
      if (low[e] != edges.ids[e]) std::atomic_ref<std::int64_t>(lower[edges.ids[e]]).fetch_add(1, std::memory_order_relaxed);
  }, {}, BULK);
  ScratchArray<std::int64_t> degree(static_cast<std::size_t>(n));
  for (std::int64_t v = 0; v < n; ++v) degree[v] = lower[v] + higher[v];
  g.adjacency.offset = offsets_of(degree);
  g.adjacency.ids = ScratchArray<Id>(static_cast<std::size_t>(g.adjacency.offset[n]));
  // Reused as the write positions of the lower neighbours.
  parallel_for(n, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t v = begin; v < end; ++v) {
      Id* at = g.adjacency.ids.data() + g.adjacency.offset[v] + lower[v];
      for (const Id* u = edges.begin(v); u != edges.end(v); ++u)
        if (*u != v) *at++ = *u;
      lower[v] = g.adjacency.offset[v];
    }
  }, {}, BULK);
  parallel_for(n_edges, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t e = begin; e < end; ++e) {
      const Id a = low[e], b = edges.ids[e];
      if (a != b) g.adjacency.ids[std::atomic_ref<std::int64_t>(lower[b]).fetch_add(1, std::memory_order_relaxed)] = a;
    }
  }, {}, BULK);
  parallel_for(n, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t v = begin; v < end; ++v)
      std::sort(g.adjacency.ids.data() + g.adjacency.offset[v], g.adjacency.ids.data() + lower[v]);
  }, {}, BULK);

  // Edge classes: how many triangle sides use each edge, and in which direction.
  ScratchArray<std::int32_t> forward(static_cast<std::size_t>(n_edges)), backward(static_cast<std::size_t>(n_edges));
  std::fill(forward.begin(), forward.end(), 0);
  std::fill(backward.begin(), backward.end(), 0);
  parallel_for(3 * m, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      const Id p = s.tri[i], q = s.tri[i - i % 3 + (i + 1) % 3];
      std::atomic_ref<std::int32_t>((p < q ? forward : backward)[sides[i]]).fetch_add(1, std::memory_order_relaxed);
    }
  }, {}, BULK);
  g.border.assign(static_cast<std::size_t>(n), 0);
  g.irregular.assign(static_cast<std::size_t>(n), 0);
  FillVector<char> misoriented(static_cast<std::size_t>(n), 0);
  // Per lower end, so that each thread writes its own vertices' flags; the higher
  // end's flags go through atomic stores of the same value.
  parallel_for(n, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t v = begin; v < end; ++v)
      for (std::int64_t e = edges.offset[v]; e < edges.offset[v + 1]; ++e) {
        const Id hi = edges.ids[e];
        if (hi == v) continue;
        const std::int32_t uses = forward[e] + backward[e];
        if (uses == 1) {
          std::atomic_ref<char>(g.border[v]).store(1, std::memory_order_relaxed);
          std::atomic_ref<char>(g.border[hi]).store(1, std::memory_order_relaxed);
        }
        if (uses > 2) {
          std::atomic_ref<char>(g.irregular[v]).store(1, std::memory_order_relaxed);
          std::atomic_ref<char>(g.irregular[hi]).store(1, std::memory_order_relaxed);
        }
        if (forward[e] > 1 || backward[e] > 1) misoriented[v] = 1;
      }
  }, {}, BULK);
  g.oriented = std::find(misoriented.begin(), misoriented.end(), 1) == misoriented.end();

  // Masses: a third of the area of each triangle at each of its corners.
  ScratchArray<double> area(static_cast<std::size_t>(m));
  parallel_for(m, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t t = begin; t < end; ++t) {
      const Eigen::Vector3d a = s.point(s.corner(t, 0)), b = s.point(s.corner(t, 1)), c = s.point(s.corner(t, 2));
      const double third = 0.5 * (b - a).cross(c - a).norm() / 3.0;
      area[t] = std::isfinite(third) ? third : 0.0;
    }
  }, {}, BULK);
  g.mass.assign(static_cast<std::size_t>(n), 0.0);
  g.used.assign(static_cast<std::size_t>(n), 0);
  parallel_for(n, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t v = begin; v < end; ++v) {
      double mass = 0.0;
      for (const Id* t = g.incident.begin(v); t != g.incident.end(v); ++t) mass += area[*t];
      g.mass[v] = mass;
      g.used[v] = g.incident.size(v) > 0;
    }
  }, {}, BULK);
  g.total_mass = std::accumulate(g.mass.begin(), g.mass.end(), 0.0);
  const std::int64_t used = std::count(g.used.begin(), g.used.end(), 1);
  // A floor so that no cluster of degenerate triangles has zero mass.
  const double floor = g.total_mass > 0.0 ? 1e-9 * g.total_mass / static_cast<double>(std::max<std::int64_t>(used, 1)) : 1.0;
  for (std::int64_t v = 0; v < n; ++v)
    if (g.used[v]) g.mass[v] = std::max(g.mass[v], floor);
  g.total_mass = std::accumulate(g.mass.begin(), g.mass.end(), 0.0);

  // Parts, numbered in the order of their lowest vertex: the ends of every edge are
  // joined over all cores, each set's root being its lowest vertex (a root is only
  // ever linked below a lower one), then the roots are numbered in ascending order.
  FillVector<Id> root(static_cast<std::size_t>(n));
  parallel_for(n, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t v = begin; v < end; ++v) root[v] = static_cast<Id>(v);
  }, {}, BULK);
  auto find = [&](Id v) {
    for (;;) {
      Id p = std::atomic_ref<Id>(root[v]).load(std::memory_order_relaxed);
      if (p == v) return v;
      const Id q = std::atomic_ref<Id>(root[p]).load(std::memory_order_relaxed);
      // Path halving: v skips to its grandparent.
      if (q != p) std::atomic_ref<Id>(root[v]).compare_exchange_weak(p, q, std::memory_order_relaxed);
      v = q;
    }
  };
  parallel_for(n_edges, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t e = begin; e < end; ++e) {
      Id a = low[e], b = edges.ids[e];
      for (;;) {
        a = find(a);
        b = find(b);
        if (a == b) break;
        if (a < b) std::swap(a, b);
        Id expected = a;
        if (std::atomic_ref<Id>(root[a]).compare_exchange_strong(expected, b, std::memory_order_relaxed)) break;
      }
    }
  }, {}, BULK);
  parallel_for(n, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t v = begin; v < end; ++v) root[v] = find(static_cast<Id>(v));
  }, {}, BULK);
  g.part.assign(static_cast<std::size_t>(n), NONE);
  for (std::int64_t v = 0; v < n; ++v)
    if (g.used[v] && root[v] == v) g.part[v] = g.parts++;
  parallel_for(n, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t v = begin; v < end; ++v)
      if (g.used[v] && root[v] != v) g.part[v] = g.part[root[v]];
  }, {}, BULK);
  return g;
}

// The per-cluster sums the energy is computed from.
struct Sum {
  Eigen::Vector3d weighted = Eigen::Vector3d::Zero();  // Σ mass · position
  double mass = 0.0;
  std::int64_t count = 0;

  Eigen::Vector3d centroid() const { return weighted / mass; }
};

struct State {
  const Surface& s;
  const Graph& g;
  const std::function<void()>& checkpoint;
  FillVector<Id> label;
  FillVector<Sum> sums;
  std::int64_t k = 0;  // labels handed out (some clusters may be empty)
  int passes = 0;
  std::int64_t moves = 0;
  // Scratch of the border moves, one entry per vertex.
  FillVector<Id> proposal;
  FillVector<double> gain;
  FillVector<char> accepted, marked;

  State(const Surface& surface, const Graph& graph, const std::function<void()>& check)
      : s(surface),
        g(graph),
        checkpoint(check),
        proposal(static_cast<std::size_t>(surface.n), NONE),
        gain(static_cast<std::size_t>(surface.n), 0.0),
        accepted(static_cast<std::size_t>(surface.n), 0),
        marked(static_cast<std::size_t>(surface.n), 0) {}
};

Rows members_of(const State& st) {
  return bucketed(
      st.k, st.s.n, [&](std::int64_t v) { return std::int64_t{st.label[v]}; },
      [](std::int64_t v) { return static_cast<Id>(v); });
}

void rebuild_sums(State& st) {
  const Rows members = members_of(st);
  st.sums.assign(static_cast<std::size_t>(st.k), Sum{});
  parallel_for(st.k, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t c = begin; c < end; ++c) {
      Sum& sum = st.sums[c];
      for (const Id* v = members.begin(c); v != members.end(c); ++v) {
        sum.weighted += st.g.mass[*v] * st.s.point(*v);
        sum.mass += st.g.mass[*v];
        ++sum.count;
      }
    }
  }, {}, PER_CLUSTER);
}

// Whether the neighbours of v labelled `label` form at most one connected run
// around v, so that v may leave (or join) that cluster without splitting it (or
// closing a ring in it). In v's link, a set of k neighbours in r separate runs has
// k − r edges among them.
bool one_run(const Graph& g, const FillVector<Id>& labels, Id v, Id label) {
  std::array<Id, 32> members{};
  std::int64_t k = 0;
  for (const Id* u = g.adjacency.begin(v); u != g.adjacency.end(v); ++u)
    if (labels[*u] == label) {
      if (k == static_cast<std::int64_t>(members.size())) return false;
      members[static_cast<std::size_t>(k++)] = *u;
    }
  if (k <= 1) return true;
  std::int64_t edges = 0;
  for (std::int64_t i = 0; i < k; ++i)
    for (std::int64_t j = i + 1; j < k; ++j) edges += g.joined(members[i], members[j]) ? 1 : 0;
  // All neighbours in the cluster: a closed ring has k edges and is one run.
  if (k == g.adjacency.size(v) && edges >= k) return true;
  return k - edges == 1;
}

// The change of the energy when a vertex of mass w at p leaves `from` for `to`: the
// cost of adding it to `to` less the energy given back by taking it out of `from`
// (which holds more than it).
double move_change(const Sum& from, const Sum& to, double w, const Eigen::Vector3d& p) {
  return w * to.mass / (to.mass + w) * (p - to.centroid()).squaredNorm() -
         w * from.mass / (from.mass - w) * (p - from.centroid()).squaredNorm();
}

// The best energy-lowering move of v to a neighbouring cluster, or NONE.
std::pair<Id, double> best_move(const State& st, Id v) {
  const Id a = st.label[v];
  if (a < 0 || st.sums[a].count <= 1) return {NONE, 0.0};
  const double w = st.g.mass[v];
  const Eigen::Vector3d p = st.s.point(v);
  const Sum& from = st.sums[a];
  // Energy given back by taking v out of a, and the cost of adding it to b.
  const double release = w * from.mass / (from.mass - w) * (p - from.centroid()).squaredNorm();
  Id best = a;
  double best_change = -1e-12 * release;
  for (const Id* u = st.g.adjacency.begin(v); u != st.g.adjacency.end(v); ++u) {
    const Id b = st.label[*u];
    if (b == a || b == best || b < 0) continue;
    const Sum& to = st.sums[b];
    const double change = w * to.mass / (to.mass + w) * (p - to.centroid()).squaredNorm() - release;
    if (change < best_change && one_run(st.g, st.label, v, b)) best = b, best_change = change;
  }
  if (best == a || !one_run(st.g, st.label, v, a)) return {NONE, 0.0};
  return {best, best_change};
}

// Border moves while the energy falls, starting from the `active` vertices. Each
// pass finds every active vertex's best move in parallel from the labels and sums at
// its start, keeps the moves of vertices that beat every moving neighbour (so that
// no two neighbours move at once and every kept move stays valid), and applies them
// in the order of the active list; the next pass looks at the moved vertices, their
// neighbours and the vertices whose move waited.
void minimise(State& st, FillVector<Id> active) {
  FillVector<Id> next;
  for (int pass = 0; pass < ACVD_MAX_PASSES && !active.empty(); ++pass) {
    if (st.checkpoint) st.checkpoint();
    const auto count = static_cast<std::int64_t>(active.size());
    parallel_for(count, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t i = begin; i < end; ++i) {
        const Id v = active[i];
        std::tie(st.proposal[v], st.gain[v]) = best_move(st, v);
      }
    }, {}, BULK);
    parallel_for(count, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t i = begin; i < end; ++i) {
        const Id v = active[i];
        bool wins = st.proposal[v] != NONE;
        for (const Id* u = st.g.adjacency.begin(v); wins && u != st.g.adjacency.end(v); ++u)
          if (st.proposal[*u] != NONE && std::tie(st.gain[*u], *u) < std::tie(st.gain[v], v)) wins = false;
        st.accepted[v] = wins;
      }
    }, {}, BULK);
    next.clear();
    auto push = [&](Id v) {
      if (!st.marked[v]) st.marked[v] = 1, next.push_back(v);
    };
    std::int64_t moved = 0;
    for (const Id v : active) {
      const Id b = st.proposal[v];
      if (b == NONE) continue;
      const Id a = st.label[v];
      const double w = st.g.mass[v];
      const Eigen::Vector3d p = st.s.point(v);
      // The moves applied before this one changed the sums: it must still lower the
      // energy as they stand, so that every applied move lowers it and no set of
      // moves can undo itself pass after pass.
      if (!st.accepted[v] || st.sums[a].count <= 1 || move_change(st.sums[a], st.sums[b], w, p) >= 0.0) {
        push(v);
        continue;
      }
      st.sums[a].weighted -= w * p;
      st.sums[a].mass -= w;
      --st.sums[a].count;
      st.sums[b].weighted += w * p;
      st.sums[b].mass += w;
      ++st.sums[b].count;
      st.label[v] = b;
      ++moved;
      push(v);
      for (const Id* u = st.g.adjacency.begin(v); u != st.g.adjacency.end(v); ++u)
        if (st.g.used[*u]) push(*u);
    }
    for (const Id v : active) st.proposal[v] = NONE;
    for (const Id v : next) st.marked[v] = 0;
    ++st.passes;
    st.moves += moved;
    if (moved == 0) break;
    std::swap(active, next);
    // Fresh sums now and then keep rounding from drifting.
    if (pass % 8 == 7) rebuild_sums(st);
  }
  rebuild_sums(st);
}

// Every used vertex, ascending.
FillVector<Id> used_vertices(const State& st) {
  FillVector<Id> out;
  for (Id v = 0; v < st.s.n; ++v)
    if (st.g.used[v]) out.push_back(v);
  return out;
}

// Seeds: the vertices of each part in space-filling (Morton) order; a seed at every
// equal share of the part's mass, at least MIN_PART_CLUSTERS per part where it has
// the vertices.
FillVector<Id> seeds_of(const State& st, std::int64_t wanted) {
  const Surface& s = st.s;
  const Graph& g = st.g;
  FillVector<Id> vertices = used_vertices(st);
  if (vertices.empty()) return {};
  Eigen::Vector3d low = s.point(vertices[0]), high = low;
  for (const Id v : vertices) {
    low = low.cwiseMin(s.point(v));
    high = high.cwiseMax(s.point(v));
  }
  const Eigen::Vector3d extent = (high - low).cwiseMax(Eigen::Vector3d::Constant(1e-300));
  FillVector<std::uint64_t> morton(static_cast<std::size_t>(s.n), 0);
  parallel_for(static_cast<std::int64_t>(vertices.size()), [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      const Id v = vertices[i];
      std::uint64_t code = 0;
      for (int axis = 0; axis < 3; ++axis) {
        const double f = std::clamp((s.x(v, axis) - low[axis]) / extent[axis], 0.0, 1.0);
        code |= morton_spread(static_cast<std::uint64_t>(f * 2097151.0)) << axis;
      }
      morton[v] = code;
    }
  }, {}, BULK);
  sort_ids(vertices.begin(), vertices.end(), [&](Id a, Id b) {
    return std::tie(g.part[a], morton[a], a) < std::tie(g.part[b], morton[b], b);
  });
  wanted = std::clamp<std::int64_t>(wanted, 1, static_cast<std::int64_t>(vertices.size()));
  FillVector<Id> seeds;
  for (std::size_t first = 0; first < vertices.size();) {
    std::size_t last = first;
    double part_mass = 0.0;
    while (last < vertices.size() && g.part[vertices[last]] == g.part[vertices[first]])
      part_mass += g.mass[vertices[last++]];
    const auto size = static_cast<std::int64_t>(last - first);
    const auto share = static_cast<std::int64_t>(std::llround(static_cast<double>(wanted) * part_mass / g.total_mass));
    const std::int64_t count = std::min(size, std::max<std::int64_t>(share, MIN_PART_CLUSTERS));
    FillVector<char> seeded(last - first, 0);
    double acc = 0.0;
    std::int64_t j = 0;
    for (std::size_t i = first; i < last && j < count; ++i) {
      acc += g.mass[vertices[i]];
      if (acc > (static_cast<double>(j) + 0.5) * part_mass / static_cast<double>(count)) {
        seeds.push_back(vertices[i]);
        seeded[i - first] = 1;
        ++j;
      }
    }
    for (std::size_t i = last; i > first && j < count; --i)
      if (!seeded[i - 1 - first]) seeds.push_back(vertices[i - 1]), ++j;
    first = last;
  }
  return seeds;
}

// Growth from the seeds in rounds: each round, every unlabelled vertex next to a
// cluster joins the lightest such cluster (by the masses at the start of the round,
// the lowest label on a tie).
void grow(State& st, const FillVector<Id>& seeds) {
  const Graph& g = st.g;
  st.label.assign(static_cast<std::size_t>(st.s.n), NONE);
  st.k = static_cast<std::int64_t>(seeds.size());
  FillVector<double> grown(static_cast<std::size_t>(st.k), 0.0);
  FillVector<Id> front;
  for (std::int64_t c = 0; c < st.k; ++c) {
    st.label[seeds[c]] = static_cast<Id>(c);
    grown[c] = g.mass[seeds[c]];
    front.push_back(seeds[c]);
  }
  FillVector<char> queued(static_cast<std::size_t>(st.s.n), 0);
  FillVector<Id> next, choice;
  while (!front.empty()) {
    next.clear();
    for (const Id v : front)
      for (const Id* u = g.adjacency.begin(v); u != g.adjacency.end(v); ++u)
        if (st.label[*u] == NONE && !queued[*u]) queued[*u] = 1, next.push_back(*u);
    choice.resize(next.size());
    parallel_for(static_cast<std::int64_t>(next.size()), [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t i = begin; i < end; ++i) {
        Id best = NONE;
        for (const Id* u = g.adjacency.begin(next[i]); u != g.adjacency.end(next[i]); ++u) {
          const Id c = st.label[*u];
          if (c != NONE && (best == NONE || std::tie(grown[c], c) < std::tie(grown[best], best))) best = c;
        }
        choice[i] = best;
      }
    }, {}, BULK);
    for (std::size_t i = 0; i < next.size(); ++i) {
      st.label[next[i]] = choice[i];
      grown[choice[i]] += g.mass[next[i]];
    }
    std::swap(front, next);
  }
}

// The triangles whose corners lie in three different clusters, one per set of three
// clusters (the lowest triangle id), in ascending triangle order.
FillVector<Id> corner_triangles(const Surface& s, const FillVector<Id>& label) {
  FillVector<char> three(static_cast<std::size_t>(s.m), 0);
  parallel_for(s.m, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t t = begin; t < end; ++t) {
      const Id a = label[s.corner(t, 0)], b = label[s.corner(t, 1)], c = label[s.corner(t, 2)];
      three[t] = a >= 0 && b >= 0 && c >= 0 && a != b && b != c && a != c;
    }
  }, {}, BULK);
  // (sorted labels, triangle), in triangle order: counted per block, then written at
  // each block's offset.
  const std::int64_t blocks = (std::int64_t{s.m} + BULK.grain - 1) / BULK.grain;
  FillVector<std::int64_t> start(static_cast<std::size_t>(blocks) + 1);
  start[0] = 0;
  parallel_for(blocks, [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t b = first; b < last; ++b)
      start[b + 1] = std::count(three.begin() + b * BULK.grain,
                                three.begin() + std::min<std::int64_t>(s.m, (b + 1) * BULK.grain), char{1});
  }, {}, ParallelOptions{1, 8, 1 << 20});
  for (std::int64_t b = 0; b < blocks; ++b) start[b + 1] += start[b];
  FillVector<std::array<Id, 4>> keyed(static_cast<std::size_t>(start[blocks]));
  parallel_for(blocks, [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t b = first; b < last; ++b) {
      std::int64_t at = start[b];
      for (std::int64_t t = b * BULK.grain; t < std::min<std::int64_t>(s.m, (b + 1) * BULK.grain); ++t)
        if (three[t]) {
          std::array<Id, 4> k = {label[s.corner(t, 0)], label[s.corner(t, 1)], label[s.corner(t, 2)], static_cast<Id>(t)};
          std::sort(k.begin(), k.begin() + 3);
          keyed[at++] = k;
        }
    }
  }, {}, ParallelOptions{1, 8, 1 << 20});
  sort_ids(keyed.begin(), keyed.end(), std::less<>());
  FillVector<Id> kept;
  for (std::size_t i = 0; i < keyed.size(); ++i)
    if (i == 0 || !std::equal(keyed[i].begin(), keyed[i].begin() + 3, keyed[i - 1].begin())) kept.push_back(keyed[i][3]);
  std::sort(kept.begin(), kept.end());
  return kept;
}

// Whether the triangles of the cluster mesh around one cluster form one fan: each
// pair (x, y) is the edge opposite the cluster in one triangle, in its winding. A
// closed fan when `open` is false, one open fan otherwise. With `directed`, the pairs
// must also chain head to tail.
bool one_fan(FillVector<std::pair<Id, Id>>& pairs, bool open, bool directed) {
  const auto d = static_cast<std::int64_t>(pairs.size());
  if (d == 0) return false;
  FillVector<Id> ends;
  for (const auto& [x, y] : pairs) ends.push_back(x), ends.push_back(y);
  std::sort(ends.begin(), ends.end());
  std::int64_t singles = 0;
  for (std::size_t i = 0; i < ends.size();) {
    std::size_t j = i;
    while (j < ends.size() && ends[j] == ends[i]) ++j;
    if (j - i == 1) ++singles;
    else if (j - i != 2) return false;
    i = j;
  }
  if (singles != (open ? 2 : 0)) return false;
  // Walk the chain from its start (an open fan: the single end that a pair leaves
  // from when directed, either single end otherwise).
  std::sort(pairs.begin(), pairs.end());
  FillVector<char> taken(static_cast<std::size_t>(d), 0);
  Id at = pairs[0].first;
  if (open) {
    for (std::size_t i = 0; i < ends.size(); ++i)
      if ((i == 0 || ends[i] != ends[i - 1]) && (i + 1 == ends.size() || ends[i] != ends[i + 1])) {
        at = ends[i];
        bool leaves = std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == at; });
        if (!directed || leaves) break;
      }
  }
  std::int64_t steps = 0;
  for (;;) {
    std::int64_t found = -1;
    for (std::int64_t i = 0; i < d && found < 0; ++i)
      if (!taken[i] && (pairs[i].first == at || (!directed && pairs[i].second == at))) found = i;
    if (found < 0) break;
    taken[found] = 1;
    at = pairs[found].first == at ? pairs[found].second : pairs[found].first;
    ++steps;
  }
  return steps == d;
}

struct Verdict {
  FillVector<char> bad;     // per cluster
  FillVector<char> pieces;  // per cluster: in more than one piece
  FillVector<char> enclosed;  // per cluster: ClusterCheck::enclosed
  std::int64_t bad_count = 0;
};

// Scratch of check_cluster, one per thread.
struct CheckScratch {
  FillVector<Id> queue;
  FillVector<std::pair<std::array<Id, 3>, Id>> corners;  // (sorted labels, triangle)
  FillVector<std::pair<Id, Id>> pairs;
};

struct ClusterCheck {
  bool bad = false;
  bool pieces = false;  // in more than one piece
  // One disk whose fan has fewer than three triangles: it lies inside one or two
  // neighbours, and so would the halves of a split, round after round.
  bool enclosed = false;
};

// Judges one cluster over its `members` (those still labelled c count): one piece,
// Euler characteristic 1, and one fan of cluster mesh triangles, open exactly when
// the cluster reaches an open border. A cluster with a vertex on an edge of more than
// two triangles is judged by its pieces only. `seen` is all zero on entry and on
// return.
ClusterCheck check_cluster(const State& st, const Id* first, const Id* last, Id c, FillVector<char>& seen,
                           CheckScratch& scratch) {
  const Surface& s = st.s;
  const Graph& g = st.g;
  ClusterCheck check;
  std::int64_t size = 0, pieces = 0, edges = 0, triangles = 0;
  bool open = false, skip = false;
  scratch.corners.clear();
  for (const Id* v = first; v != last; ++v) {
    if (st.label[*v] != c) continue;
    ++size;
    open = open || g.border[*v];
    skip = skip || g.irregular[*v];
    for (const Id* u = g.adjacency.begin(*v); u != g.adjacency.end(*v); ++u)
      if (*u > *v && st.label[*u] == c) ++edges;
    for (const Id* t = g.incident.begin(*v); t != g.incident.end(*v); ++t) {
      const Id a = st.label[s.corner(*t, 0)], b = st.label[s.corner(*t, 1)], d = st.label[s.corner(*t, 2)];
      if (a == c && b == c && d == c) {
        if (std::min({s.corner(*t, 0), s.corner(*t, 1), s.corner(*t, 2)}) == *v) ++triangles;
      } else if (a >= 0 && b >= 0 && d >= 0 && a != b && b != d && a != d) {
        std::array<Id, 3> key = {a, b, d};
        std::sort(key.begin(), key.end());
        scratch.corners.emplace_back(key, *t);
      }
    }
    if (seen[*v]) continue;
    ++pieces;
    scratch.queue.assign(1, *v);
    seen[*v] = 1;
    for (std::size_t head = 0; head < scratch.queue.size(); ++head)
      for (const Id* u = g.adjacency.begin(scratch.queue[head]); u != g.adjacency.end(scratch.queue[head]); ++u)
        if (st.label[*u] == c && !seen[*u]) seen[*u] = 1, scratch.queue.push_back(*u);
  }
  for (const Id* v = first; v != last; ++v) seen[*v] = 0;
  if (size == 0) return check;
  check.pieces = pieces > 1;
  check.bad = pieces > 1 || size - edges + triangles != 1;
  if (check.bad || skip) return check;
  // One triangle per set of three clusters, the lowest id, as the cluster mesh has.
  std::sort(scratch.corners.begin(), scratch.corners.end());
  scratch.pairs.clear();
  for (std::size_t i = 0; i < scratch.corners.size(); ++i) {
    if (i > 0 && scratch.corners[i].first == scratch.corners[i - 1].first) continue;
    const Id t = scratch.corners[i].second;
    int at = 0;
    while (st.label[s.corner(t, at)] != c) ++at;
    scratch.pairs.emplace_back(st.label[s.corner(t, (at + 1) % 3)], st.label[s.corner(t, (at + 2) % 3)]);
  }
  check.bad = !one_fan(scratch.pairs, open, g.oriented);
  check.enclosed = check.bad && !open && scratch.pairs.size() < 3;
  return check;
}

// Judges every cluster (check_cluster).
Verdict judge(const State& st) {
  const Rows members = members_of(st);
  Verdict verdict;
  verdict.bad.assign(static_cast<std::size_t>(st.k), 0);
  verdict.pieces.assign(static_cast<std::size_t>(st.k), 0);
  verdict.enclosed.assign(static_cast<std::size_t>(st.k), 0);
  FillVector<char> seen(static_cast<std::size_t>(st.s.n), 0);
  parallel_for(st.k, [&](std::int64_t begin, std::int64_t end) {
    CheckScratch scratch;
    for (std::int64_t c = begin; c < end; ++c) {
      const ClusterCheck check = check_cluster(st, members.begin(c), members.end(c), static_cast<Id>(c), seen, scratch);
      verdict.bad[c] = check.bad;
      verdict.pieces[c] = check.pieces;
      verdict.enclosed[c] = check.enclosed;
    }
  }, {}, PER_CLUSTER);
  verdict.bad_count = std::count(verdict.bad.begin(), verdict.bad.end(), 1);
  return verdict;
}

// The cluster, other than `except`, that the vertices share most edges with (the
// lowest label on a tie), or NONE.
Id best_neighbour(const State& st, const FillVector<Id>& vertices, Id except) {
  FillVector<Id> around;
  for (const Id v : vertices)
    for (const Id* u = st.g.adjacency.begin(v); u != st.g.adjacency.end(v); ++u) {
      const Id c = st.label[*u];
      if (c != NONE && c != except && c != st.label[v]) around.push_back(c);
    }
  std::sort(around.begin(), around.end());
  Id best = NONE;
  std::size_t best_count = 0;
  for (std::size_t i = 0; i < around.size();) {
    std::size_t j = i;
    while (j < around.size() && around[j] == around[i]) ++j;
    if (j - i > best_count) best = around[i], best_count = j - i;
    i = j;
  }
  return best;
}

// The connected pieces of a cluster among `vertices` (its members), each in the
// order found.
FillVector<FillVector<Id>> pieces_of(const State& st, const Id* first, const Id* last, Id c,
                                       FillVector<char>& seen) {
  FillVector<FillVector<Id>> pieces;
  for (const Id* v = first; v != last; ++v) {
    if (seen[*v] || st.label[*v] != c) continue;
    FillVector<Id> piece(1, *v);
    seen[*v] = 1;
    for (std::size_t head = 0; head < piece.size(); ++head)
      for (const Id* u = st.g.adjacency.begin(piece[head]); u != st.g.adjacency.end(piece[head]); ++u)
        if (st.label[*u] == c && !seen[*u]) seen[*u] = 1, piece.push_back(*u);
    pieces.push_back(std::move(piece));
  }
  for (const auto& piece : pieces)
    for (const Id v : piece) seen[v] = 0;
  return pieces;
}

// Splits a connected cluster in two: the ends of a double sweep of breadth-first
// searches seed the halves, which then grow over the cluster together.
void split(State& st, FillVector<Id> vertices, Id c, Id fresh, FillVector<Id>& hops) {
  auto farthest = [&](Id from) {
    for (const Id v : vertices) hops[v] = -1;
    FillVector<Id> queue(1, from);
    hops[from] = 0;
    for (std::size_t head = 0; head < queue.size(); ++head)
      for (const Id* u = st.g.adjacency.begin(queue[head]); u != st.g.adjacency.end(queue[head]); ++u)
        if (st.label[*u] == c && hops[*u] < 0) hops[*u] = hops[queue[head]] + 1, queue.push_back(*u);
    return queue.back();
  };
  const Id one = farthest(vertices.front());
  const Id two = farthest(one);
  if (one == two) return;
  for (const Id v : vertices) hops[v] = -1;
  FillVector<Id> queue = {one, two};
  hops[one] = 0;
  hops[two] = 1;  // the side each vertex joins
  for (std::size_t head = 0; head < queue.size(); ++head)
    for (const Id* u = st.g.adjacency.begin(queue[head]); u != st.g.adjacency.end(queue[head]); ++u)
      if (st.label[*u] == c && hops[*u] < 0) hops[*u] = hops[queue[head]], queue.push_back(*u);
  for (const Id v : vertices)
    if (hops[v] == 1) st.label[v] = fresh;
  for (const Id v : vertices) hops[v] = 0;
}

struct MendCounts {
  std::int64_t budget = 0;
  std::int64_t splits = 0, merges = 0;
  // A split was wanted when the budget had run out.
  bool short_of_clusters = false;
};

// Mends the failing clusters and returns the labels that changed.
FillVector<Id> mend(State& st, const Verdict& verdict, MendCounts& counts) {
  const Rows members = members_of(st);
  std::int64_t live = 0;
  for (std::int64_t c = 0; c < st.k; ++c) live += members.size(c) > 0;
  const double mean = st.g.total_mass / static_cast<double>(std::max<std::int64_t>(live, 1));
  FillVector<char> seen(static_cast<std::size_t>(st.s.n), 0);
  FillVector<Id> changed, to_split;
  auto mass_of = [&](const FillVector<Id>& vertices) {
    double mass = 0.0;
    for (const Id v : vertices) mass += st.g.mass[v];
    return mass;
  };
  auto merge = [&](const FillVector<Id>& vertices, Id c) {
    const Id target = best_neighbour(st, vertices, c);
    if (target == NONE) return false;
    for (const Id v : vertices) st.label[v] = target;
    changed.push_back(target);
    ++counts.merges;
    return true;
  };
  // Only the clusters that were judged: pieces made clusters of their own below get
  // labels past them.
  const Id judged = static_cast<Id>(verdict.bad.size());
  for (Id c = 0; c < judged; ++c) {
    if (!verdict.bad[c]) continue;
    FillVector<FillVector<Id>> pieces = pieces_of(st, members.begin(c), members.end(c), c, seen);
    if (pieces.empty()) continue;
    if (pieces.size() > 1) {
      changed.push_back(c);
      // The heaviest piece keeps the label (the first found on a tie).
      std::size_t main = 0;
      for (std::size_t p = 1; p < pieces.size(); ++p)
        if (mass_of(pieces[p]) > mass_of(pieces[main])) main = p;
      for (std::size_t p = 0; p < pieces.size(); ++p) {
        if (p == main) continue;
        if (mass_of(pieces[p]) >= PIECE_KEEP * mean && counts.budget > 0) {
          const auto fresh = static_cast<Id>(st.k++);
          for (const Id v : pieces[p]) st.label[v] = fresh;
          changed.push_back(fresh);
          --counts.budget;
          ++counts.splits;
        } else {
          merge(pieces[p], c);
        }
      }
      continue;
    }
    // Small clusters, and clusters enclosed by one or two neighbours, are merged.
    if (pieces[0].size() < SPLIT_VERTICES || mass_of(pieces[0]) < SMALL_CLUSTER * mean || verdict.enclosed[c]) {
      if (merge(pieces[0], c)) changed.push_back(c);
      continue;
    }
    to_split.push_back(c);
  }
  if (!to_split.empty()) {
    const Rows now = members_of(st);
    FillVector<Id> hops(static_cast<std::size_t>(st.s.n), 0);
    for (const Id c : to_split) {
      if (counts.budget <= 0) {
        counts.short_of_clusters = true;
        break;
      }
      if (now.size(c) < 2) continue;
      const auto fresh = static_cast<Id>(st.k++);
      split(st, FillVector<Id>(now.begin(c), now.end(c)), c, fresh, hops);
      changed.push_back(c);
      changed.push_back(fresh);
      --counts.budget;
      ++counts.splits;
    }
  }
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  return changed;
}

// The vertices of the given clusters, ascending.
FillVector<Id> vertices_in(const State& st, const FillVector<Id>& clusters) {
  FillVector<char> chosen(static_cast<std::size_t>(st.k), 0);
  for (const Id c : clusters) chosen[c] = 1;
  FillVector<Id> out;
  for (Id v = 0; v < st.s.n; ++v)
    if (st.label[v] >= 0 && chosen[st.label[v]]) out.push_back(v);
  return out;
}

// The unit normal of a vertex: the sum of its triangles' area vectors, normalised
// (zero where they cancel).
Eigen::Vector3d vertex_normal(const State& st, Id v) {
  const Surface& s = st.s;
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (const Id* t = st.g.incident.begin(v); t != st.g.incident.end(v); ++t) {
    const Eigen::Vector3d a = s.point(s.corner(*t, 0));
    sum += (s.point(s.corner(*t, 1)) - a).cross(s.point(s.corner(*t, 2)) - a);
  }
  const double length = sum.norm();
  return length > 0.0 && std::isfinite(length) ? Eigen::Vector3d(sum / length) : Eigen::Vector3d::Zero();
}

// How far the vertex normals of a cluster spread (the mass-weighted variance of
// their strongest direction about their mean), and that direction.
std::pair<double, Eigen::Vector3d> normal_spread(const State& st, const FillVector<Id>& vertices) {
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  double mass = 0.0;
  FillVector<Eigen::Vector3d> normals(vertices.size());
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    normals[i] = vertex_normal(st, vertices[i]);
    mean += st.g.mass[vertices[i]] * normals[i];
    mass += st.g.mass[vertices[i]];
  }
  if (!(mass > 0.0)) return {0.0, Eigen::Vector3d::UnitX()};
  mean /= mass;
  Eigen::Matrix3d spread = Eigen::Matrix3d::Zero();
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    const Eigen::Vector3d d = normals[i] - mean;
    spread += st.g.mass[vertices[i]] * d * d.transpose();
  }
  spread /= mass;
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(spread);
  if (eigen.info() != Eigen::Success) return {0.0, Eigen::Vector3d::UnitX()};
  return {eigen.eigenvalues()[2], eigen.eigenvectors().col(2)};
}

// Splits a cluster across the way its surface turns: the vertices whose normal leans
// along the normals' strongest direction of spread from their mean go to `fresh`.
// A cluster wrapped around a thin part so becomes two halves of the wrap, and a
// cluster across a sharp bend one on each side. Returns false, changing nothing,
// when one side would be empty.
bool split_by_normals(State& st, const FillVector<Id>& vertices, Id fresh) {
  const auto [variance, direction] = normal_spread(st, vertices);
  if (!(variance > 0.0)) return false;
  FillVector<double> along(vertices.size());
  double mean = 0.0, mass = 0.0;
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    along[i] = vertex_normal(st, vertices[i]).dot(direction);
    mean += st.g.mass[vertices[i]] * along[i];
    mass += st.g.mass[vertices[i]];
  }
  mean /= mass;
  std::size_t count = 0;
  for (std::size_t i = 0; i < vertices.size(); ++i) count += along[i] > mean;
  if (count == 0 || count == vertices.size()) return false;
  for (std::size_t i = 0; i < vertices.size(); ++i)
    if (along[i] > mean) st.label[vertices[i]] = fresh;
  return true;
}

// Judges the given clusters again (check_cluster) over `members`, growing the
// verdict to the clusters there are now; the others keep their verdict.
void judge_some(const State& st, const Rows& members, const FillVector<Id>& clusters, Verdict& verdict) {
  verdict.bad.resize(static_cast<std::size_t>(st.k), 0);
  verdict.pieces.resize(static_cast<std::size_t>(st.k), 0);
  verdict.enclosed.resize(static_cast<std::size_t>(st.k), 0);
  FillVector<char> seen(static_cast<std::size_t>(st.s.n), 0);
  parallel_for(static_cast<std::int64_t>(clusters.size()), [&](std::int64_t begin, std::int64_t end) {
    CheckScratch scratch;
    for (std::int64_t i = begin; i < end; ++i) {
      const Id c = clusters[i];
      const ClusterCheck check = check_cluster(st, members.begin(c), members.end(c), c, seen, scratch);
      verdict.bad[c] = check.bad;
      verdict.pieces[c] = check.pieces;
      verdict.enclosed[c] = check.enclosed;
    }
  }, {}, PER_CLUSTER);
  verdict.bad_count = std::count(verdict.bad.begin(), verdict.bad.end(), 1);
}

// The clusters of the given vertices and of their neighbours, ascending, each once:
// those whose check can change when these vertices change cluster.
FillVector<Id> clusters_around(const State& st, const FillVector<Id>& vertices) {
  FillVector<char> chosen(static_cast<std::size_t>(st.k), 0);
  for (const Id v : vertices) {
    if (st.label[v] >= 0) chosen[st.label[v]] = 1;
    for (const Id* u = st.g.adjacency.begin(v); u != st.g.adjacency.end(v); ++u)
      if (st.label[*u] >= 0) chosen[st.label[*u]] = 1;
  }
  FillVector<Id> out;
  for (Id c = 0; c < static_cast<Id>(st.k); ++c)
    if (chosen[c]) out.push_back(c);
  return out;
}

// The clusters of both lists, ascending, each once.
FillVector<Id> with_clusters(FillVector<Id> clusters, const FillVector<Id>& more) {
  clusters.insert(clusters.end(), more.begin(), more.end());
  std::sort(clusters.begin(), clusters.end());
  clusters.erase(std::unique(clusters.begin(), clusters.end()), clusters.end());
  return clusters;
}

// Makes every cluster pass its check by splitting only, where the rounds of mending
// left some failing: the clustering is then finer exactly where the surface is
// narrower than a cluster (a horn, an ear, a tail, a thin wall's rim) or where
// clusters wrap around a part, and stays as it was elsewhere. Each round, a cluster
// in pieces gives every piece but the heaviest a cluster of its own; another failing
// cluster of more than one vertex is split in two; a failing cluster of one vertex
// has every neighbouring cluster of more than one vertex split in two (such a
// cluster fails only through how its neighbours meet it). Nothing is ever merged, so
// every round adds clusters and the rounds end: at worst every vertex of a region is
// a cluster of its own, and the cluster mesh there is the surface itself, which
// passes wherever the surface is a manifold (so only clusters of one vertex with no
// neighbour left to split can stay failing, on edges of more than two triangles).
// The energy is lowered again over the refined region at most RELAX_ROUNDS times,
// each followed by new checks; after that the splits alone finish. Returns the
// clusters that still fail.
std::int64_t refine_until_simple(State& st, Verdict verdict, std::int64_t& splits) {
  int relaxed = 0;
  FillVector<Id> region;  // the vertices relabelled since the last relaxation
  FillVector<char> in_region(static_cast<std::size_t>(st.s.n), 0);
  FillVector<Id> hops(static_cast<std::size_t>(st.s.n), 0);
  FillVector<char> seen(static_cast<std::size_t>(st.s.n), 0);
  for (;;) {
    if (st.checkpoint) st.checkpoint();
    if (verdict.bad_count == 0) {
      if (region.empty() || relaxed == RELAX_ROUNDS) return 0;
      // Lower the energy over the refined region and its neighbours, then check
      // what the moves may have changed.
      ++relaxed;
      const FillVector<Id> around = clusters_around(st, region);
      rebuild_sums(st);
      FillVector<Id> moved = vertices_in(st, around);
      const FillVector<Id> before(st.label.begin(), st.label.end());
      minimise(st, moved);
      FillVector<Id> changed, left;
      for (const Id v : moved)
        if (st.label[v] != before[v]) changed.push_back(v), left.push_back(before[v]);
      for (const Id v : region) in_region[v] = 0;
      region.clear();
      if (changed.empty()) return 0;
      const Rows members = members_of(st);
      judge_some(st, members, with_clusters(clusters_around(st, changed), left), verdict);
      continue;
    }
    const Rows members = members_of(st);
    FillVector<Id> relabelled;
    // The clusters that lost vertices: their checks change too, also where a piece
    // that left lies apart from the rest.
    FillVector<Id> left;
    auto relabel = [&](const FillVector<Id>& vertices, Id fresh) {
      for (const Id v : vertices) {
        left.push_back(st.label[v]);
        st.label[v] = fresh;
        relabelled.push_back(v);
      }
    };
    FillVector<char> to_split(static_cast<std::size_t>(st.k), 0);
    const auto judged = static_cast<Id>(verdict.bad.size());
    for (Id c = 0; c < judged; ++c) {
      if (!verdict.bad[c]) continue;
      const std::int64_t size = members.size(c);
      if (size == 0) continue;
      if (verdict.pieces[c]) {
        FillVector<FillVector<Id>> pieces = pieces_of(st, members.begin(c), members.end(c), c, seen);
        std::size_t main = 0;
        double heaviest = -1.0;
        for (std::size_t p = 0; p < pieces.size(); ++p) {
          double mass = 0.0;
          for (const Id v : pieces[p]) mass += st.g.mass[v];
          if (mass > heaviest) main = p, heaviest = mass;
        }
        for (std::size_t p = 0; p < pieces.size(); ++p)
          if (p != main) relabel(pieces[p], static_cast<Id>(st.k++)), ++splits;
      } else if (size > 1) {
        to_split[c] = 1;
      } else {
        const Id v = *members.begin(c);
        for (const Id* u = st.g.adjacency.begin(v); u != st.g.adjacency.end(v); ++u) {
          const Id b = st.label[*u];
          if (b >= 0 && b < judged && members.size(b) > 1 && !verdict.pieces[b]) to_split[b] = 1;
        }
      }
    }
    for (Id c = 0; c < judged; ++c) {
      if (!to_split[c]) continue;
      const FillVector<Id> vertices(members.begin(c), members.end(c));
      const auto fresh = static_cast<Id>(st.k++);
      // A cluster wrapped around a thin part is split across the wrap, which makes
      // two halves of it; a flat one in two halves by distance.
      if (normal_spread(st, vertices).first < WRAP_SPREAD || !split_by_normals(st, vertices, fresh))
        split(st, vertices, c, fresh, hops);
      ++splits;
      left.push_back(c);
      for (const Id v : vertices) relabelled.push_back(v);
    }
    if (relabelled.empty()) return verdict.bad_count;
    for (const Id v : relabelled)
      if (!in_region[v]) in_region[v] = 1, region.push_back(v);
    rebuild_sums(st);
    const Rows now = members_of(st);
    judge_some(st, now, with_clusters(clusters_around(st, relabelled), left), verdict);
  }
}

// Labels renumbered 0, 1, … in ascending order with the empty clusters left out;
// returns each old label's new one (NONE for an empty cluster).
FillVector<Id> compact(State& st) {
  FillVector<Id> id(static_cast<std::size_t>(st.k), NONE);
  for (const Id c : st.label)
    if (c >= 0) id[c] = 0;
  Id next = 0;
  for (Id& i : id)
    if (i == 0) i = next++;
  for (Id& c : st.label)
    if (c >= 0) c = id[c];
  st.k = next;
  rebuild_sums(st);
  return id;
}

// The point nearest `centroid` among those that minimise the area-weighted sum of
// squared distances to the planes of the cluster's triangles (each triangle counted
// a third for each of its corners in the cluster), directions of little weight
// against the strongest left out: the centroid's foot on a flat patch, a point on
// the crease where two faces meet, the corner where three do. Points so placed keep
// a sharp edge or a thin wall's rim in the cluster mesh instead of cutting across it
// with overturned triangles.
Eigen::Vector3d feature_point(const State& st, const Id* first, const Id* last, const Eigen::Vector3d& centroid) {
  const Surface& s = st.s;
  Eigen::Matrix3d a = Eigen::Matrix3d::Zero();
  Eigen::Vector3d b = Eigen::Vector3d::Zero();
  for (const Id* v = first; v != last; ++v)
    for (const Id* t = st.g.incident.begin(*v); t != st.g.incident.end(*v); ++t) {
      const Eigen::Vector3d p = s.point(s.corner(*t, 0));
      const Eigen::Vector3d n = (s.point(s.corner(*t, 1)) - p).cross(s.point(s.corner(*t, 2)) - p);
      const double twice_area = n.norm();
      if (!(twice_area > 0.0) || !std::isfinite(twice_area)) continue;
      const Eigen::Vector3d unit = n / twice_area;
      const double w = twice_area / 6.0;
      a += w * unit * unit.transpose();
      b += w * unit * unit.dot(p - centroid);
    }
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(a);
  if (eigen.info() != Eigen::Success) return centroid;
  const Eigen::Vector3d values = eigen.eigenvalues();
  const double strongest = values.maxCoeff();
  if (!(strongest > 0.0)) return centroid;
  Eigen::Vector3d offset = Eigen::Vector3d::Zero();
  for (int i = 0; i < 3; ++i)
    if (values[i] > FEATURE_WEIGHT * strongest) {
      const Eigen::Vector3d axis = eigen.eigenvectors().col(i);
      offset += axis * (axis.dot(b) / values[i]);
    }
  return centroid + offset;
}

// Per cluster the nearest point to its centroid on the triangles whose corners all
// lie in it, or on the triangles that touch it when there are none. With `known`,
// the clusters that `stale` does not flag keep their site from it (a site depends on
// the cluster's members alone).
PointArray sites_of(const State& st, const PointArray* known = nullptr, const FillVector<char>* stale = nullptr) {
  const Surface& s = st.s;
  const Rows inside = bucketed(
      st.k, s.m,
      [&](std::int64_t t) {
        const Id a = st.label[s.corner(t, 0)];
        return a >= 0 && st.label[s.corner(t, 1)] == a && st.label[s.corner(t, 2)] == a ? std::int64_t{a}
                                                                                         : std::int64_t{-1};
      },
      [](std::int64_t t) { return static_cast<Id>(t); });
  const Rows members = members_of(st);
  PointArray sites(st.k, 3);
  parallel_for(st.k, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t c = begin; c < end; ++c) {
      if (known && !(*stale)[c]) {
        sites.row(c) = known->row(c);
        continue;
      }
      const Eigen::Vector3d centroid = st.sums[c].mass > 0.0 ? st.sums[c].centroid() : Eigen::Vector3d::Zero();
      const Eigen::Vector3d centre = feature_point(st, members.begin(c), members.end(c), centroid);
      Eigen::Vector3d best = centre;
      double best_distance = std::numeric_limits<double>::infinity();
      auto consider = [&](Id t) {
        const Eigen::Vector3d q =
            closest_point_on_triangle(centre, s.point(s.corner(t, 0)), s.point(s.corner(t, 1)), s.point(s.corner(t, 2)));
        const double d = (q - centre).squaredNorm();
        if (d < best_distance) best = q, best_distance = d;
      };
      for (const Id* t = inside.begin(c); t != inside.end(c); ++t) consider(*t);
      if (inside.size(c) == 0)
        for (const Id* v = members.begin(c); v != members.end(c); ++v)
          for (const Id* t = st.g.incident.begin(*v); t != st.g.incident.end(*v); ++t) consider(*t);
      sites.row(c) = best.transpose();
    }
  }, {}, PER_CLUSTER);
  return sites;
}

// The clusters at the tips of folds of the cluster mesh (with the clusters' sites as
// its points): for every two triangles on one edge that face (nearly) opposite ways
// (unit normals' dot product below FOLD_COSINE), the end of that edge that is in
// more such folds, the lower label on a tie. Ascending, each once. The sites and
// the cluster mesh's triangles (corner_triangles) it was judged on come with it, so
// that a clustering left as it is needs neither again.
struct FoldScan {
  FillVector<Id> tips;
  // Every folded edge (lower, higher), ascending.
  FillVector<std::pair<Id, Id>> folded;
  PointArray sites;
  FillVector<Id> kept;
};

FoldScan fold_tips(const State& st, const PointArray* known = nullptr, const FillVector<char>* stale = nullptr) {
  const Surface& s = st.s;
  FoldScan scan;
  scan.sites = sites_of(st, known, stale);
  scan.kept = corner_triangles(s, st.label);
  const PointArray& sites = scan.sites;
  const FillVector<Id>& kept = scan.kept;
  const auto k = static_cast<std::int64_t>(kept.size());
  PointArray normals(k, 3);
  TriangleArray corners(k, 3);
  parallel_for(k, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      const Id t = kept[i];
      const Id a = st.label[s.corner(t, 0)], b = st.label[s.corner(t, 1)], c = st.label[s.corner(t, 2)];
      const Eigen::Vector3d n = (sites.row(b) - sites.row(a)).transpose().cross((sites.row(c) - sites.row(a)).transpose());
      const double length = n.norm();
      normals.row(i) = (length > 0.0 ? Eigen::Vector3d(n / length) : Eigen::Vector3d::Zero()).transpose();
      corners.row(i) << a, b, c;
    }
  }, {}, PER_CLUSTER);
  // The folded edges (two triangles facing nearly opposite ways) from the edge table
  // of the cluster mesh, per block of lower labels, in ascending (lower, higher) order.
  const EdgeUses uses = edge_uses(corners, st.k);
  constexpr std::int64_t BLOCK = 8192;
  const std::int64_t blocks = (st.k + BLOCK - 1) / BLOCK;
  FillVector<FillVector<std::pair<Id, Id>>> found(static_cast<std::size_t>(blocks));
  parallel_for(blocks, [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t b = first; b < last; ++b)
      for_each_edge(uses, [&](std::int64_t lo, std::int64_t hi, std::int64_t use, std::int64_t count) {
        if (count == 2 && normals.row(uses.face(use)).dot(normals.row(uses.face(use + 1))) < FOLD_COSINE)
          found[b].emplace_back(static_cast<Id>(lo), static_cast<Id>(hi));
      }, b * BLOCK, std::min(st.k, (b + 1) * BLOCK));
  }, {}, ParallelOptions{1, 8, 1 << 20});
  FillVector<std::pair<Id, Id>> folds;
  for (const auto& block : found) folds.insert(folds.end(), block.begin(), block.end());
  FillVector<std::int64_t> count(static_cast<std::size_t>(st.k), 0);
  for (const auto& [p, q] : folds) ++count[p], ++count[q];
  FillVector<Id>& tips = scan.tips;
  for (const auto& [p, q] : folds) tips.push_back(count[q] > count[p] ? q : p);
  scan.folded = folds;
  std::sort(tips.begin(), tips.end());
  tips.erase(std::unique(tips.begin(), tips.end()), tips.end());
  return scan;
}

// Merges each fold tip into the neighbour it shares most edges with, when that
// leaves the merged cluster and every cluster around the tip passing the checks;
// a tip next to a cluster already changed here waits for the next round. Returns the
// clusters that grew.
FillVector<Id> merge_fold_tips(State& st, const FillVector<Id>& tips, MendCounts& counts) {
  if (tips.empty()) return {};
  const Rows members = members_of(st);
  FillVector<char> touched(static_cast<std::size_t>(st.k), 0), seen(static_cast<std::size_t>(st.s.n), 0);
  CheckScratch scratch;
  FillVector<Id> changed, around, merged;
  for (const Id tip : tips) {
    const FillVector<Id> vertices(members.begin(tip), members.end(tip));
    if (touched[tip] || vertices.empty()) continue;
    const Id target = best_neighbour(st, vertices, tip);
    if (target == NONE) continue;
    around.assign(1, target);
    for (const Id v : vertices)
      for (const Id* u = st.g.adjacency.begin(v); u != st.g.adjacency.end(v); ++u)
        if (st.label[*u] != NONE && st.label[*u] != tip) around.push_back(st.label[*u]);
    std::sort(around.begin(), around.end());
    around.erase(std::unique(around.begin(), around.end()), around.end());
    if (std::any_of(around.begin(), around.end(), [&](Id c) { return touched[c]; })) continue;
    for (const Id v : vertices) st.label[v] = target;
    merged.assign(members.begin(target), members.end(target));
    merged.insert(merged.end(), vertices.begin(), vertices.end());
    bool ok = true;
    for (const Id c : around) {
      const bool grown = c == target;
      const Id* first = grown ? merged.data() : members.begin(c);
      const Id* last = grown ? merged.data() + merged.size() : members.end(c);
      if (check_cluster(st, first, last, c, seen, scratch).bad) {
        ok = false;
        break;
      }
    }
    if (!ok) {
      for (const Id v : vertices) st.label[v] = tip;
      continue;
    }
    touched[tip] = 1;
    for (const Id c : around) touched[c] = 1;
    changed.push_back(target);
    ++counts.merges;
  }
  return changed;
}

// The whole clustering of a surface (positions already about their centre), with the
// triangles of its cluster mesh (corner_triangles) in `kept` when asked for.
Clustering clustered(const Surface& s, const Rows& edges, const FillVector<Id>& sides, std::int64_t wanted,
                     const std::function<void()>& checkpoint, FillVector<Id>* kept = nullptr) {
  Clustering result;
  result.labels = IdArray::Constant(s.n, -1);
  const Graph g = graph_of(s, edges, sides);
  State st(s, g, checkpoint);
  const FillVector<Id> seeds = seeds_of(st, wanted);
  if (seeds.empty()) return result;
  grow(st, seeds);
  rebuild_sums(st);
  minimise(st, used_vertices(st));
  MendCounts counts;
  counts.budget = static_cast<std::int64_t>(seeds.size()) / SPLIT_SHARE;
  // Each round mends what fails the checks; once every cluster passes, clusters at
  // the tips of folds are merged into a neighbour (a spike sharper than the cluster
  // mesh can show is cut off rather than folded).
  std::int64_t fold_tips_before = std::numeric_limits<std::int64_t>::max();
  int fold_rounds = 0;
  // The last fold scan, while the clustering is still as it was judged.
  std::optional<FoldScan> scan;
  // The sites of the last fold scan and the clusters changed since, when only fold
  // tips were merged after it.
  PointArray known_sites;
  FillVector<char> stale;
  bool merged = false, refined = false;
  for (int round = 0;; ++round) {
    if (checkpoint) checkpoint();
    // A round of fold-tip merges checked every cluster it changed and every cluster
    // around them, and no other cluster's check can change: the clustering still
    // passes, and is not judged again.
    Verdict verdict;
    if (!merged) {
      verdict = judge(st);
      result.unresolved = verdict.bad_count;
    }
    if (round == ACVD_MEND_ROUNDS) break;
    FillVector<Id> changed;
    bool relax = true, refining = false;
    if (verdict.bad_count > 0) {
      // Mending by merges and splits, a few rounds, then splits alone until every
      // cluster passes: what a refinement leaves failing cannot be split further.
      if (refined) break;
      if (round >= MEND_BEFORE_REFINING || counts.short_of_clusters || round + 1 == ACVD_MEND_ROUNDS) {
        refine_until_simple(st, std::move(verdict), counts.splits);
        refined = refining = true;
        relax = false;
        // Judged again in full in the next round, which then looks at the folds.
        changed.push_back(0);
      } else {
        changed = mend(st, verdict, counts);
        // Nothing the mending may do (no cluster left to add): refine instead.
        if (changed.empty()) {
          refine_until_simple(st, std::move(verdict), counts.splits);
          refined = refining = true;
          relax = false;
          changed.push_back(0);
        }
      }
    } else {
      // A merged tip is not relaxed again: the moves would only grow the spike back.
      relax = false;
      // Merging stops once a round leaves more fold tips than the one before, or
      // after FOLD_ROUNDS rounds.
      scan = merged ? fold_tips(st, &known_sites, &stale) : fold_tips(st);
      const FillVector<Id>& tips = scan->tips;
      if (static_cast<std::int64_t>(tips.size()) > fold_tips_before || fold_rounds++ == FOLD_ROUNDS) break;
      fold_tips_before = static_cast<std::int64_t>(tips.size());
      changed = merge_fold_tips(st, tips, counts);
      if (!changed.empty()) {
        known_sites = std::move(scan->sites);
        stale.assign(static_cast<std::size_t>(st.k), 0);
        for (const Id c : tips) stale[c] = 1;
        for (const Id c : changed) stale[c] = 1;
      }
    }
    merged = !relax && !changed.empty() && !refining;
    if (changed.empty()) break;
    scan.reset();
    result.mend_rounds = round + 1;
    rebuild_sums(st);
    if (relax) minimise(st, vertices_in(st, changed));
  }
  // Folds of the cluster mesh between clusters that bend around the surface lie
  // where it is narrower than a cluster (a horn, a tail): such clusters are split
  // across their bend, and the splits made simple again, so the part is drawn with
  // more, smaller triangles instead of folding.
  FillVector<Id> hops(static_cast<std::size_t>(s.n), 0);
  for (int round = 0; round < FOLD_SPLIT_ROUNDS; ++round) {
    if (checkpoint) checkpoint();
    const FoldScan folds = fold_tips(st);
    if (folds.folded.empty()) break;
    const Rows members = members_of(st);
    // The mean vertex normal of a cluster.
    auto mean_normal = [&](Id c) {
      Eigen::Vector3d sum = Eigen::Vector3d::Zero();
      for (const Id* v = members.begin(c); v != members.end(c); ++v) sum += st.g.mass[*v] * vertex_normal(st, *v);
      return sum;
    };
    FillVector<char> chosen(static_cast<std::size_t>(st.k), 0);
    for (const auto& [p, q] : folds.folded) {
      // A fold across which the surface itself turns (the clusters' mean normals
      // apart by more than FOLD_TURN), or a fold beside a cluster whose normals
      // spread as a bent one's do: the surface is narrower there than the
      // clusters, and such clusters are split. Folds between clusters that are
      // flat and face the same way are left to the untangling of the placed
      // result.
      const Eigen::Vector3d a = mean_normal(p), b = mean_normal(q);
      const bool turns = a.norm() > 0.0 && b.norm() > 0.0 && a.normalized().dot(b.normalized()) < FOLD_TURN;
      for (const Id c : {p, q}) {
        if (chosen[c] || members.size(c) < 2) continue;
        const FillVector<Id> vertices(members.begin(c), members.end(c));
        if (turns || normal_spread(st, vertices).first >= WRAP_SPREAD) chosen[c] = 1;
      }
    }
    bool split_any = false;
    for (Id c = 0; c < static_cast<Id>(chosen.size()); ++c) {
      if (!chosen[c]) continue;
      const FillVector<Id> vertices(members.begin(c), members.end(c));
      const auto fresh = static_cast<Id>(st.k++);
      if (normal_spread(st, vertices).first < WRAP_SPREAD || !split_by_normals(st, vertices, fresh))
        split(st, vertices, c, fresh, hops);
      ++counts.splits;
      split_any = true;
    }
    if (!split_any) break;
    scan.reset();
    rebuild_sums(st);
    result.unresolved = refine_until_simple(st, judge(st), counts.splits);
  }
  const FillVector<Id> renumbered = compact(st);
  result.clusters = st.k;
  for (Id v = 0; v < s.n; ++v) result.labels[v] = st.label[v];
  result.centroids.resize(st.k, 3);
  for (std::int64_t c = 0; c < st.k; ++c)
    result.centroids.row(c) = (st.sums[c].mass > 0.0 ? st.sums[c].centroid() : Eigen::Vector3d::Zero()).transpose();
  if (scan) {
    // Sites depend on a cluster's members only: those of the scan, renumbered.
    result.sites.resize(st.k, 3);
    for (std::size_t c = 0; c < renumbered.size(); ++c)
      if (renumbered[c] != NONE) result.sites.row(renumbered[c]) = scan->sites.row(static_cast<Eigen::Index>(c));
    if (kept) *kept = std::move(scan->kept);
  } else {
    result.sites = sites_of(st);
    if (kept) *kept = corner_triangles(s, st.label);
  }
  result.passes = st.passes;
  result.moves = st.moves;
  result.splits = counts.splits;
  result.merges = counts.merges;
  result.short_of_clusters = counts.short_of_clusters;
  return result;
}

// The centre of the box of the used points.
Eigen::Vector3d centre_of(const PointArray& points, const TriangleArray& faces) {
  FillVector<char> used(static_cast<std::size_t>(points.rows()), 0);
  for (Eigen::Index i = 0; i < faces.size(); ++i) used[faces.data()[i]] = 1;
  Eigen::Vector3d low = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity()), high = -low;
  for (Eigen::Index v = 0; v < points.rows(); ++v)
    if (used[v]) {
      low = low.cwiseMin(points.row(v).transpose());
      high = high.cwiseMax(points.row(v).transpose());
    }
  return faces.rows() > 0 ? Eigen::Vector3d(0.5 * (low + high)) : Eigen::Vector3d::Zero();
}

// The cluster mesh over the triangles `kept` of corner_triangles (found here when
// none are given).
MeshBuffers mesh_of(const Surface& s, const FillVector<Id>& label, const PointArray& sites, std::int64_t k,
                    const FillVector<Id>* given = nullptr) {
  const FillVector<Id> found = given ? FillVector<Id>{} : corner_triangles(s, label);
  const FillVector<Id>& kept = given ? *given : found;
  FillVector<std::int64_t> id(static_cast<std::size_t>(k), -1);
  for (const Id t : kept)
    for (int c = 0; c < 3; ++c) id[label[s.corner(t, c)]] = 0;
  std::int64_t next = 0;
  for (auto& i : id)
    if (i == 0) i = next++;
  MeshBuffers out;
  out.points.resize(next, 3);
  for (std::int64_t c = 0; c < k; ++c)
    if (id[c] >= 0) out.points.row(id[c]) = sites.row(c);
  out.triangles.resize(static_cast<Eigen::Index>(kept.size()), 3);
  for (std::size_t i = 0; i < kept.size(); ++i)
    for (int c = 0; c < 3; ++c) out.triangles(static_cast<Eigen::Index>(i), c) = id[label[s.corner(kept[i], c)]];
  return out;
}

}  // namespace

MeshBuffers subdivide_midpoints(const PointArray& points, const TriangleArray& faces, int levels) {
  const Surface s = subdivided(surface_of(points, faces), levels);
  return {s.x, faces_of(s)};
}

MeshBuffers split_long_edges(const PointArray& points, const TriangleArray& faces, double longest,
                             std::int64_t max_triangles) {
  const Refined work = refined(surface_of(points, faces), longest, max_triangles);
  return {work.s.x, faces_of(work.s)};
}

Clustering cluster_vertices(const PointArray& points, const TriangleArray& faces, std::int64_t clusters,
                            const std::function<void()>& checkpoint) {
  Surface s = surface_of(points, faces);
  const Eigen::Vector3d centre = centre_of(points, faces);
  s.x.rowwise() -= centre.transpose();
  const Rows edges = edges_of(s);
  Clustering result = clustered(s, edges, triangle_edges(s, edges), clusters, checkpoint);
  result.centroids.rowwise() += centre.transpose();
  result.sites.rowwise() += centre.transpose();
  return result;
}

MeshBuffers cluster_mesh(const TriangleArray& faces, const Clustering& clustering) {
  validate_faces(faces, clustering.labels.size());
  Surface s;
  s.n = static_cast<Id>(clustering.labels.size());
  s.m = static_cast<Id>(faces.rows());
  s.tri.resize(static_cast<std::size_t>(faces.size()));
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    for (int c = 0; c < 3; ++c) s.tri[3 * t + c] = static_cast<Id>(faces(t, c));
  FillVector<Id> label(clustering.labels.data(), clustering.labels.data() + clustering.labels.size());
  return mesh_of(s, label, clustering.sites, clustering.clusters);
}

AcvdResult acvd_remesh(const PointArray& points, const TriangleArray& faces, std::int64_t clusters,
                       std::int64_t max_triangles, const std::function<void()>& checkpoint) {
  Surface input = surface_of(points, faces);
  const Eigen::Vector3d centre = centre_of(points, faces);
  input.x.rowwise() -= centre.transpose();
  // Clusters need several vertices across to take a shape: edges longer than about
  // the spacing of the clusters are split.
  const std::int64_t wanted = std::max<std::int64_t>(clusters, 1);
  double area = 0.0;
  for (std::int64_t t = 0; t < input.m; ++t)
    area += 0.5 * (input.point(input.corner(t, 1)) - input.point(input.corner(t, 0)))
                      .cross(input.point(input.corner(t, 2)) - input.point(input.corner(t, 0)))
                      .norm();
  const double spacing = std::sqrt(area / (0.8660254037844386 * static_cast<double>(wanted)));
  const double longest = std::isfinite(spacing) && spacing > 0.0 ? REFINE_EDGE * spacing : std::numeric_limits<double>::infinity();
  const Refined work = refined(std::move(input), longest, max_triangles);
  if (checkpoint) checkpoint();
  FillVector<Id> kept;
  const Clustering clustering = clustered(work.s, work.edges, work.sides, clusters, checkpoint, &kept);
  AcvdResult result;
  FillVector<Id> label(clustering.labels.data(), clustering.labels.data() + clustering.labels.size());
  result.mesh = mesh_of(work.s, label, clustering.sites, clustering.clusters, &kept);
  result.mesh.points.rowwise() += centre.transpose();
  result.clusters = clustering.clusters;
  result.unresolved = clustering.unresolved;
  result.short_of_clusters = clustering.short_of_clusters;
  result.working = work.s.m;
  return result;
}

}  // namespace tovrik
