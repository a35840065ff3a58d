#include "tovrik/kernel/crossings_internal.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "tovrik/core/jobs.h"
#include "tovrik/kernel_cgal.h"
#include "tovrik/morton.h"
#include "tovrik/parallel.h"

namespace tovrik {

namespace {

using Vec3 = Eigen::Vector3d;
using Vec2 = Eigen::Vector2d;

// Triangles whose neighbours are searched between two progress reports.
constexpr std::int64_t CHUNK = 20000;
// Largest distance of a corner from the other triangle's plane, times the scale,
// for the two to count as lying in one plane.
constexpr double COPLANAR_DISTANCE = 1e-9;
// Smallest 2D orientation value, times the squared scale, that counts as a side.
constexpr double COPLANAR_SIDE = 1e-12;
// Triangles per leaf of the box tree.
constexpr std::int64_t LEAF = 8;

// A closed axis-aligned box; an empty one has lo = +inf and hi = −inf.
struct Box {
  double lo[3];
  double hi[3];
};

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr Box EMPTY_BOX = {{INF, INF, INF}, {-INF, -INF, -INF}};

// Evaluated without branches: in the search most outcomes are unpredictable.
inline bool overlap(const Box& a, const Box& b) {
  return (a.lo[0] <= b.hi[0]) & (b.lo[0] <= a.hi[0]) & (a.lo[1] <= b.hi[1]) &
         (b.lo[1] <= a.hi[1]) & (a.lo[2] <= b.hi[2]) & (b.lo[2] <= a.hi[2]);
}

inline void grow(Box& into, const Box& b) {
  for (int k = 0; k < 3; ++k) {
    into.lo[k] = std::min(into.lo[k], b.lo[k]);
    into.hi[k] = std::max(into.hi[k], b.hi[k]);
  }
}

// What the search keeps of one triangle, in tree order.
struct Tri {
  Vec3 c[3];
  Vec3 centroid;
  double reach;
  std::int64_t v[3];
};

// Triangle ids in ascending order of their 63-bit keys, ties in id order (a stable
// least-significant-digit radix sort, 16 bits per pass, keys moved with their ids).
std::vector<std::int64_t> sorted_by_key(std::vector<std::uint64_t> keys) {
  const std::size_t m = keys.size();
  // Below a few thousand keys a comparison sort is faster than clearing the counts.
  if (m < 4096) {
    std::vector<std::int64_t> order(m);
    for (std::size_t i = 0; i < m; ++i) order[i] = static_cast<std::int64_t>(i);
    std::sort(order.begin(), order.end(), [&](std::int64_t p, std::int64_t q) {
      return keys[static_cast<std::size_t>(p)] != keys[static_cast<std::size_t>(q)]
                 ? keys[static_cast<std::size_t>(p)] < keys[static_cast<std::size_t>(q)]
                 : p < q;
    });
    return order;
  }
  std::vector<std::int64_t> order(m), next(m);
  std::vector<std::uint64_t> next_keys(m);
  for (std::size_t i = 0; i < m; ++i) order[i] = static_cast<std::int64_t>(i);
  std::vector<std::size_t> count(1 << 16);
  for (int shift = 0; shift < 64; shift += 16) {
    std::fill(count.begin(), count.end(), 0);
    for (std::size_t i = 0; i < m; ++i) ++count[(keys[i] >> shift) & 0xffff];
    if (count[keys.empty() ? 0 : (keys[0] >> shift) & 0xffff] == m) continue;  // one digit
    std::size_t sum = 0;
    for (std::size_t& c : count) {
      const std::size_t here = c;
      c = sum;
      sum += here;
    }
    for (std::size_t i = 0; i < m; ++i) {
      const std::size_t at = count[(keys[i] >> shift) & 0xffff]++;
      next[at] = order[i];
      next_keys[at] = keys[i];
    }
    order.swap(next);
    keys.swap(next_keys);
  }
  return order;
}

// Whether b's corners, apart from those at one of a's corner positions, lie on one
// side of a's plane beyond any rounding of the test (each distance is measured
// with a bound far above the error of its few products). The exact test below
// would then find nothing: b cannot pass through a, nor lie in its plane.
bool parted(const Tri& a, const Tri& b) {
  const Vec3 e1 = a.c[1] - a.c[0], e2 = a.c[2] - a.c[0];
  const Vec3 n = e1.cross(e2);
  const double scale = 1e-13 * e1.norm() * e2.norm();
  int above = 0, below = 0;
  for (int k = 0; k < 3; ++k) {
    if (b.c[k] == a.c[0] || b.c[k] == a.c[1] || b.c[k] == a.c[2]) continue;
    const Vec3 d = b.c[k] - a.c[0];
    const double side = n.dot(d), limit = scale * d.norm();
    if (side > limit) ++above;
    else if (side < -limit) ++below;
    else return false;
  }
  return (above == 0) != (below == 0);
}

// Whether a plane through an edge of either triangle keeps them apart: it holds the
// edge and the sum of their unit normals (so it stands across both when they lie
// nearly in one plane), the edge's own triangle lies on one side of it, and the
// other's corners beyond any rounding of the test on the other side. Corners at the
// edge's two ends lie in the plane: a corner the two share there is where they
// touch, not a crossing. Such pairs are neighbours and near ones in a flat region,
// where the planes of parted cannot tell them apart and the exact test decides only
// slowly (exactly coplanar corners take its exact arithmetic).
bool split_by_edge_plane(const Tri& a, const Tri& b) {
  const Vec3 na = (a.c[1] - a.c[0]).cross(a.c[2] - a.c[0]), nb = (b.c[1] - b.c[0]).cross(b.c[2] - b.c[0]);
  const double la = na.norm(), lb = nb.norm();
  if (!(la > 0.0 && lb > 0.0)) return false;
  const Vec3 up = na / la + nb / lb;
  // Triangles that face nearly opposite ways may lie folded onto each other.
  if (!(up.squaredNorm() > 0.25)) return false;
  // The side of t's corners that are not at the edge's ends: +1 or -1 when all lie
  // beyond the bound on that side, 0 when any does not.
  auto side = [](const Tri& t, const Vec3& p, const Vec3& q, const Vec3& w) {
    int found = 0;
    for (int k = 0; k < 3; ++k) {
      if (t.c[k] == p || t.c[k] == q) continue;
      const Vec3 d = t.c[k] - p;
      const double s = w.dot(d), limit = 1e-13 * w.norm() * d.norm();
      const int here = s > limit ? 1 : s < -limit ? -1 : 0;
      if (here == 0 || (found != 0 && here != found)) return 0;
      found = here;
    }
    return found;
  };
  for (const Tri* t : {&a, &b})
    for (int k = 0; k < 3; ++k) {
      const Vec3& p = t->c[k];
      const Vec3& q = t->c[k == 2 ? 0 : k + 1];
      const Vec3 w = up.cross(q - p);
      if (!(w.squaredNorm() > 0.0)) continue;
      const int sa = side(a, p, q, w), sb = side(b, p, q, w);
      if (sa != 0 && sb != 0 && sa != sb) return true;
    }
  return false;
}

// The crossing test of one candidate pair, decided exactly by the kernel's
// predicates once a quick look at the planes has not parted them.
bool pair_crosses(const Tri& a, const Tri& b) {
  if (parted(a, b) || parted(b, a) || split_by_edge_plane(a, b)) return false;
  return kernel::triangles_cross(a.c, b.c);
}

// A triangle and a copy of it over the same vertex ids are one triangle twice (a
// duplicate for the cleanup), not two that cross.
inline bool same_corners(const Tri& a, const Tri& b) {
  for (int i = 0; i < 3; ++i)
    if ((a.v[i] != b.v[0] && a.v[i] != b.v[1] && a.v[i] != b.v[2]) ||
        (b.v[i] != a.v[0] && b.v[i] != a.v[1] && b.v[i] != a.v[2]))
      return false;
  return true;
}

inline bool marked(std::vector<std::uint8_t>& marks, std::int64_t i) {
  return std::atomic_ref<std::uint8_t>(marks[static_cast<std::size_t>(i)])
             .load(std::memory_order_relaxed) != 0;
}

inline void mark(std::vector<std::uint8_t>& marks, std::int64_t i) {
  std::atomic_ref<std::uint8_t>(marks[static_cast<std::size_t>(i)])
      .store(1, std::memory_order_relaxed);
}

}  // namespace

bool _segment_crosses(const Vec3& p0, const Vec3& p1, const Vec3& c0, const Vec3& c1,
                      const Vec3& c2, double floor) {
  const Vec3 d = p1 - p0, e1 = c1 - c0, e2 = c2 - c0;
  const Vec3 p = d.cross(e2);
  const double det = e1.dot(p);
  // Written so that a value that is not a number fails every comparison.
  if (!(std::abs(det) > floor * d.norm() * e1.norm() * e2.norm())) return false;
  const Vec3 t_vec = p0 - c0;
  const double u = t_vec.dot(p) / det;
  if (!(u > CROSSING_MARGIN)) return false;
  const Vec3 q = t_vec.cross(e1);
  const double v = d.dot(q) / det;
  if (!(v > CROSSING_MARGIN && u + v < 1.0 - CROSSING_MARGIN)) return false;
  const double t = e2.dot(q) / det;
  return t > CROSSING_MARGIN && t < 1.0 - CROSSING_MARGIN;
}

Mask _pairwise_hits(const PointArray& p0, const PointArray& p1, const CornerArray& triangles) {
  const Eigen::Index k = p0.rows();
  if (p1.rows() != k || triangles.rows() != k)
    throw std::invalid_argument("The segment and triangle tables differ in length (" +
                                std::to_string(k) + ", " + std::to_string(p1.rows()) + " and " +
                                std::to_string(triangles.rows()) + " rows)");
  Mask hits(k);
  for (Eigen::Index i = 0; i < k; ++i) {
    const auto row = triangles.row(i);
    hits(i) = _segment_crosses(p0.row(i).transpose(), p1.row(i).transpose(),
                               Vec3(row(0), row(1), row(2)), Vec3(row(3), row(4), row(5)),
                               Vec3(row(6), row(7), row(8)), PAIRWISE_DETERMINANT_FLOOR);
  }
  return hits;
}

bool _coplanar_overlaps(const Vec3 a[3], const Vec3 b[3], double scale) {
  const Vec3 n = (a[1] - a[0]).cross(a[2] - a[0]);
  const double tolerance = COPLANAR_DISTANCE * std::max(scale, 1e-300);
  const double n_length = n.norm();
  if (!(n_length > tolerance * scale)) return false;
  if (!((b[1] - b[0]).cross(b[2] - b[0]).norm() > tolerance * scale)) return false;
  for (int k = 0; k < 3; ++k)
    if (!(std::abs((b[k] - a[0]).dot(n) / n_length) <= tolerance)) return false;
  // Drop the axis of the normal's largest component (the first of equal ones).
  int axis = 0;
  for (int k = 1; k < 3; ++k)
    if (std::abs(n[k]) > std::abs(n[axis])) axis = k;
  const int x = axis == 0 ? 1 : 0;
  const int y = axis == 2 ? 1 : 2;
  const Vec2 pa[3] = {{a[0][x], a[0][y]}, {a[1][x], a[1][y]}, {a[2][x], a[2][y]}};
  const Vec2 pb[3] = {{b[0][x], b[0][y]}, {b[1][x], b[1][y]}, {b[2][x], b[2][y]}};
  const double eps = COPLANAR_SIDE * scale * scale;
  const auto side = [](const Vec2& p, const Vec2& q, const Vec2& r) {
    return (q.x() - p.x()) * (r.y() - p.y()) - (q.y() - p.y()) * (r.x() - p.x());
  };
  const auto opposite = [eps](double s, double t) {
    return (s > eps && t < -eps) || (s < -eps && t > eps);
  };
  for (int i = 0; i < 3; ++i) {
    const Vec2& p = pa[i];
    const Vec2& q = pa[(i + 1) % 3];
    for (int j = 0; j < 3; ++j) {
      const Vec2& r = pb[j];
      const Vec2& s = pb[(j + 1) % 3];
      if (opposite(side(p, q, r), side(p, q, s)) && opposite(side(r, s, p), side(r, s, q)))
        return true;
    }
  }
  const auto strictly_inside = [&](const Vec2* t, const Vec2& c) {
    const double s0 = side(t[0], t[1], c), s1 = side(t[1], t[2], c), s2 = side(t[2], t[0], c);
    return (s0 > eps && s1 > eps && s2 > eps) || (s0 < -eps && s1 < -eps && s2 < -eps);
  };
  const Vec2 ca = (pa[0] + pa[1] + pa[2]) / 3.0;
  const Vec2 cb = (pb[0] + pb[1] + pb[2]) / 3.0;
  return strictly_inside(pa, cb) || strictly_inside(pb, ca);
}

// The search: triangles are put in Morton order of their centroids and grouped in
// leaves of LEAF consecutive triangles under a complete binary tree of boxes (heap
// layout, node 1 the root). Each leaf walks the tree with its own box, and each of
// its triangles meets only the triangles before it in this order among the leaves
// found, so each unordered pair is seen once.
// A pair goes on to the exact test only when its boxes overlap (closed on every
// axis) and its centroids lie within twice the larger reach; neighbours are tested
// too, since they can fold onto or through each other. A pair whose two triangles
// are both known to cross something already is not tested again, since the answer
// is per triangle.
IdArray self_intersections(const PointArray& points, const TriangleArray& faces, JobContext* ctx) {
  const std::int64_t m = faces.rows();
  if (m < 2) return IdArray(0);
  validate_faces(faces, points.rows());
  // The set-up loops run in one parallel round each.
  ParallelOptions setup;
  setup.chunks_per_round = std::int64_t{1} << 20;

  // Morton keys of the centroids over their common box. A triangle with a corner
  // that is not finite gets an empty box below and so meets nothing.
  std::vector<Vec3> centroid(static_cast<std::size_t>(m));
  parallel_for(m, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t f = begin; f < end; ++f)
      centroid[static_cast<std::size_t>(f)] =
          (points.row(faces(f, 0)) + points.row(faces(f, 1)) + points.row(faces(f, 2))).transpose() / 3.0;
  }, {}, setup);
  Box all = EMPTY_BOX;
  for (const Vec3& c : centroid) {
    if (!c.allFinite()) continue;
    const Box point = {{c[0], c[1], c[2]}, {c[0], c[1], c[2]}};
    grow(all, point);
  }
  std::vector<std::uint64_t> keys(static_cast<std::size_t>(m), 0);
  if (all.lo[0] <= all.hi[0]) {
    double scale[3];
    for (int k = 0; k < 3; ++k) {
      const double side = all.hi[k] - all.lo[k];
      scale[k] = side > 0 ? 2097151.0 / side : 0.0;
    }
    parallel_for(m, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t f = begin; f < end; ++f) {
        const Vec3& c = centroid[static_cast<std::size_t>(f)];
        if (!c.allFinite()) continue;
        std::uint64_t key = 0;
        for (int k = 0; k < 3; ++k) {
          const double q = std::clamp((c[k] - all.lo[k]) * scale[k], 0.0, 2097151.0);
          key |= morton_spread(static_cast<std::uint64_t>(q)) << k;
        }
        keys[static_cast<std::size_t>(f)] = key;
      }
    }, {}, setup);
  }
  std::vector<Vec3>().swap(centroid);
  const std::vector<std::int64_t> order = sorted_by_key(std::move(keys));

  // Per triangle in tree order: corners, centroid, reach, box.
  std::vector<Tri> tri(static_cast<std::size_t>(m));
  std::vector<Box> box(static_cast<std::size_t>(m));
  parallel_for(m, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      const std::int64_t f = order[static_cast<std::size_t>(i)];
      Tri& t = tri[static_cast<std::size_t>(i)];
      Box& b = box[static_cast<std::size_t>(i)];
      for (int k = 0; k < 3; ++k) {
        t.v[k] = faces(f, k);
        t.c[k] = points.row(t.v[k]).transpose();
      }
      t.centroid = (t.c[0] + t.c[1] + t.c[2]) / 3.0;
      t.reach = std::max({(t.c[0] - t.centroid).norm(), (t.c[1] - t.centroid).norm(),
                          (t.c[2] - t.centroid).norm()});
      b = EMPTY_BOX;
      if (!(t.c[0].allFinite() && t.c[1].allFinite() && t.c[2].allFinite() && std::isfinite(t.reach)))
        continue;
      for (int k = 0; k < 3; ++k) {
        b.lo[k] = std::min({t.c[0][k], t.c[1][k], t.c[2][k]});
        b.hi[k] = std::max({t.c[0][k], t.c[1][k], t.c[2][k]});
      }
    }
  }, {}, setup);

  // The box tree: `leaves` padded to a power of two, node k's children 2k and 2k + 1.
  const std::int64_t leaves = (m + LEAF - 1) / LEAF;
  int depth = 0;
  while ((std::int64_t{1} << depth) < leaves) ++depth;
  const std::int64_t width = std::int64_t{1} << depth;
  std::vector<Box> node(static_cast<std::size_t>(2 * width), EMPTY_BOX);
  parallel_for(leaves, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t leaf = begin; leaf < end; ++leaf) {
      Box& into = node[static_cast<std::size_t>(width + leaf)];
      for (std::int64_t j = leaf * LEAF; j < std::min(m, leaf * LEAF + LEAF); ++j)
        grow(into, box[static_cast<std::size_t>(j)]);
    }
  }, {}, setup);
  for (int d = depth - 1; d >= 0; --d) {
    const std::int64_t first = std::int64_t{1} << d;
    parallel_for(first, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t k = first + begin; k < first + end; ++k) {
        Box& into = node[static_cast<std::size_t>(k)];
        into = node[static_cast<std::size_t>(2 * k)];
        grow(into, node[static_cast<std::size_t>(2 * k + 1)]);
      }
    }, {}, setup);
  }

  // One walk of the tree per leaf: the leaves up to and including it whose boxes
  // overlap its box; then every triangle of the leaf meets the earlier triangles of
  // those leaves. `near` is the walking thread's own list, reused from leaf to leaf.
  std::vector<std::uint8_t> marks(static_cast<std::size_t>(m), 0);
  const auto query_leaf = [&](std::int64_t leaf, std::vector<std::int64_t>& near) {
    const Box& q = node[static_cast<std::size_t>(width + leaf)];
    if (q.lo[0] > q.hi[0]) return;
    near.clear();
    struct Entry {
      std::int64_t node;
      int depth;
    };
    Entry stack[2 * 64 + 2];
    int top = 0;
    stack[top++] = {1, 0};
    while (top > 0) {
      const Entry e = stack[--top];
      const std::int64_t first_leaf = (e.node - (std::int64_t{1} << e.depth)) << (depth - e.depth);
      if (first_leaf > leaf || !overlap(node[static_cast<std::size_t>(e.node)], q)) continue;
      if (e.depth < depth) {
        stack[top++] = {2 * e.node + 1, e.depth + 1};
        stack[top++] = {2 * e.node, e.depth + 1};
      } else {
        near.push_back(first_leaf);
      }
    }
    const std::int64_t last = std::min(m, leaf * LEAF + LEAF);
    for (std::int64_t i = leaf * LEAF; i < last; ++i) {
      const Box& bi = box[static_cast<std::size_t>(i)];
      if (bi.lo[0] > bi.hi[0]) continue;
      const Tri& a = tri[static_cast<std::size_t>(i)];
      for (const std::int64_t other : near) {
        if (!overlap(node[static_cast<std::size_t>(width + other)], bi)) continue;
        const std::int64_t end = std::min(i, other * LEAF + LEAF);
        for (std::int64_t j = other * LEAF; j < end; ++j) {
          if (!overlap(box[static_cast<std::size_t>(j)], bi)) continue;
          const Tri& b = tri[static_cast<std::size_t>(j)];
          // Triangles that share a point lie within the sum of their reaches (with
          // room for the rounding of centroids and reaches).
          const double scale = 2.0 * (1.0 + 1e-9) * std::max(a.reach, b.reach);
          if ((a.centroid - b.centroid).squaredNorm() > scale * scale) continue;
          if (marked(marks, i) && marked(marks, j)) continue;
          if (same_corners(a, b)) continue;
          if (pair_crosses(a, b)) {
            mark(marks, i);
            mark(marks, j);
          }
        }
      }
    }
  };

  ParallelOptions options;
  options.grain = 32;
  options.threshold = 128;
  options.chunks_per_round = std::int64_t{1} << 20;
  static_assert(CHUNK % LEAF == 0, "chunks hold whole leaves");
  for (std::int64_t start = 0; start < m; start += CHUNK) {
    if (ctx)
      ctx->progress(0.5 + 0.35 * static_cast<double>(start) / static_cast<double>(m),
                    "looking for self-intersections");
    const std::int64_t first = start / LEAF;
    const std::int64_t count = std::min(CHUNK / LEAF, leaves - first);
    parallel_for(
        count,
        [&](std::int64_t begin, std::int64_t end) {
          thread_local std::vector<std::int64_t> near;
          for (std::int64_t leaf = first + begin; leaf < first + end; ++leaf) query_leaf(leaf, near);
        },
        {}, options);
  }

  std::vector<std::int64_t> found;
  for (std::int64_t i = 0; i < m; ++i)
    if (marks[static_cast<std::size_t>(i)]) found.push_back(order[static_cast<std::size_t>(i)]);
  std::sort(found.begin(), found.end());
  IdArray out(static_cast<Eigen::Index>(found.size()));
  for (std::size_t k = 0; k < found.size(); ++k) out(static_cast<Eigen::Index>(k)) = found[k];
  return out;
}

}  // namespace tovrik
