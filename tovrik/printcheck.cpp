#include "tovrik/printcheck_internal.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <vtkCellArray.h>
#include <vtkDoubleArray.h>
#include <vtkGenericCell.h>
#include <vtkNew.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkStaticCellLocator.h>

#include "tovrik/cleanup.h"
#include "tovrik/core/jobs.h"
#include "tovrik/holes.h"
#include "tovrik/islands.h"
#include "tovrik/kernel_cgal.h"
#include "tovrik/morton.h"
#include "tovrik/numbers.h"
#include "tovrik/parallel.h"
#include "tovrik/random_draws.h"
#include "tovrik/union_find.h"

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

// The crossing test of one candidate pair, decided exactly by the kernel's
// predicates once a quick look at the planes has not parted them.
bool pair_crosses(const Tri& a, const Tri& b) {
  if (parted(a, b) || parted(b, a)) return false;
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

// ---- the print check --------------------------------------------------------------

namespace {

// Samples measured between two progress reports of the wall check.
constexpr std::int64_t WALL_REPORT_EVERY = 500;
// A sampled surface share above this is reported as thin.
constexpr double THIN_SHARE = 0.001;

// "{n} {word}" with the plural unless n is 1, n with thousands separators.
std::string counted(std::int64_t n, const std::string& word, const std::string& plural = "") {
  return format_count(n) + " " + (n == 1 ? word : plural.empty() ? word + "s" : plural);
}

std::string joined(const std::vector<std::string>& parts, const std::string& between) {
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? between : "") + parts[k];
  return out;
}

std::vector<std::int64_t> flagged(const Mask& mask) {
  std::vector<std::int64_t> out;
  for (Eigen::Index k = 0; k < mask.size(); ++k)
    if (mask[k]) out.push_back(k);
  return out;
}

// The triangles whose part label is flagged.
std::vector<std::int64_t> faces_of_parts(const IdArray& labels, const std::vector<char>& chosen) {
  std::vector<std::int64_t> out;
  for (Eigen::Index t = 0; t < labels.size(); ++t)
    if (labels[t] >= 0 && chosen[static_cast<std::size_t>(labels[t])]) out.push_back(t);
  return out;
}

// Of each set of triangles on the same three ids (any order), all but the
// lowest-numbered.
std::vector<std::int64_t> duplicate_copies(const TriangleArray& faces) {
  const std::int64_t m = faces.rows();
  std::vector<std::array<std::int64_t, 4>> rows(static_cast<std::size_t>(m));
  for (std::int64_t t = 0; t < m; ++t) {
    std::array<std::int64_t, 3> v = {faces(t, 0), faces(t, 1), faces(t, 2)};
    std::sort(v.begin(), v.end());
    rows[static_cast<std::size_t>(t)] = {v[0], v[1], v[2], t};
  }
  std::sort(rows.begin(), rows.end());
  std::vector<std::int64_t> out;
  for (std::size_t k = 1; k < rows.size(); ++k)
    if (rows[k][0] == rows[k - 1][0] && rows[k][1] == rows[k - 1][1] && rows[k][2] == rows[k - 1][2])
      out.push_back(rows[k][3]);
  std::sort(out.begin(), out.end());
  return out;
}

// Whether the mesh holds exactly these points and, as its only cells, these
// triangles, so that its cell ids are the table's rows.
bool holds(vtkPolyData* mesh, const PointArray& points, const TriangleArray& faces) {
  if (!mesh || mesh->GetNumberOfPoints() != points.rows() || mesh->GetNumberOfCells() != faces.rows() ||
      mesh->GetNumberOfPolys() != faces.rows())
    return false;
  if (points.rows() > 0) {
    auto* data = vtkDoubleArray::FastDownCast(mesh->GetPoints()->GetData());
    if (!data || !std::equal(points.data(), points.data() + points.size(), data->GetPointer(0))) return false;
  }
  try {
    return to_buffers(mesh).triangles == faces;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

}  // namespace

MeshBuffers triangle_buffers(vtkPolyData* mesh) {
  const Surface surface = surface_of(mesh, NonTriangles::triangulate);
  return {surface.points(), surface.faces()};
}

std::vector<Finding> PrintReport::errors() const {
  std::vector<Finding> out;
  for (const Finding& f : findings)
    if (f.severity == ERROR) out.push_back(f);
  return out;
}

std::vector<Finding> PrintReport::warnings() const {
  std::vector<Finding> out;
  for (const Finding& f : findings)
    if (f.severity == WARNING) out.push_back(f);
  return out;
}

std::string PrintReport::verdict() const {
  const std::size_t e = errors().size(), w = warnings().size();
  if (e > 0)
    return std::to_string(e) + " problem(s) to fix before printing, " + std::to_string(w) + " to review.";
  if (w > 0) return "No blocking problems found; " + std::to_string(w) + " to review.";
  std::string out = "No problems found by these checks.";
  if (!skipped.empty()) out += " Some checks could not run (see below).";
  return out + " Your slicer's settings still decide whether it prints well.";
}

std::optional<std::vector<std::int64_t>> _faces_with_edges(const TriangleArray& faces, std::int64_t n,
                                                           const EdgeArray& edges) {
  if (edges.rows() == 0) return std::nullopt;
  const std::int64_t base = std::max<std::int64_t>(n, 1);
  std::vector<std::int64_t> keys(static_cast<std::size_t>(edges.rows()));
  for (Eigen::Index k = 0; k < edges.rows(); ++k)
    keys[static_cast<std::size_t>(k)] =
        std::min(edges(k, 0), edges(k, 1)) * base + std::max(edges(k, 0), edges(k, 1));
  std::sort(keys.begin(), keys.end());
  std::vector<std::int64_t> out;
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    for (int s = 0; s < 3; ++s) {
      const std::int64_t a = faces(t, s), b = faces(t, (s + 1) % 3);
      if (std::binary_search(keys.begin(), keys.end(), std::min(a, b) * base + std::max(a, b))) {
        out.push_back(t);
        break;
      }
    }
  return out;
}

namespace {

IdArray _non_manifold_vertices(const TriangleArray& faces, std::int64_t n, const EdgeUses& uses) {
  const std::int64_t m = faces.rows();
  if (m == 0) return IdArray(0);
  // Corner 3f + k is corner k of triangle f; a triangle's corner at a vertex is the
  // first of its corners holding it.
  const auto corner = [&](std::int64_t f, std::int64_t v) {
    for (int k = 0; k < 3; ++k)
      if (faces(f, k) == v) return 3 * f + k;
    return 3 * f;
  };
  UnionFind fans(3 * m);
  for_each_edge(uses, [&](std::int64_t lo, std::int64_t hi, std::int64_t first, std::int64_t count) {
    for (std::int64_t i = first + 1; i < first + count; ++i) {
      const std::int64_t f = uses.face(i - 1);
      const std::int64_t g = uses.face(i);
      fans.unite(corner(f, lo), corner(g, lo));
      fans.unite(corner(f, hi), corner(g, hi));
    }
  });
  // A vertex is non-manifold when its corners lie in more than one fan. A repeated
  // corner of a degenerate triangle is not a fan of its own.
  std::vector<std::int64_t> fan(static_cast<std::size_t>(n), -1);
  std::vector<char> split(static_cast<std::size_t>(n), 0);
  for (std::int64_t f = 0; f < m; ++f)
    for (int k = 0; k < 3; ++k) {
      const std::int64_t v = faces(f, k);
      if (corner(f, v) != 3 * f + k) continue;
      const std::int64_t root = fans.find(3 * f + k);
      std::int64_t& seen = fan[static_cast<std::size_t>(v)];
      if (seen < 0)
        seen = root;
      else if (seen != root)
        split[static_cast<std::size_t>(v)] = 1;
    }
  std::vector<std::int64_t> out;
  for (std::int64_t v = 0; v < n; ++v)
    if (split[static_cast<std::size_t>(v)]) out.push_back(v);
  return Eigen::Map<const IdArray>(out.data(), static_cast<Eigen::Index>(out.size()));
}

}  // namespace

IdArray non_manifold_vertices(const TriangleArray& faces, std::int64_t n) {
  validate_faces(faces, n);
  return _non_manifold_vertices(faces, n, EdgeUses(faces, n));
}

ThinWalls thin_wall_faces(vtkPolyData* mesh, const PointArray& points, const TriangleArray& faces,
                          double min_wall, std::mt19937_64& rng, JobContext* ctx) {
  validate_faces(faces, points.rows());
  const std::int64_t m = faces.rows();
  ThinWalls out;
  out.faces.resize(0);
  // Twice the area of each usable triangle, and its unit normal.
  std::vector<std::int64_t> usable;
  std::vector<double> weight;
  std::vector<Vec3> normal;
  for (std::int64_t t = 0; t < m; ++t) {
    const Vec3 a = points.row(faces(t, 0)), b = points.row(faces(t, 1)), c = points.row(faces(t, 2));
    const Vec3 cross = (b - a).cross(c - a);
    const double length = cross.norm();
    if (!(length > 0.0) || !std::isfinite(length)) continue;
    usable.push_back(t);
    weight.push_back(length);
    normal.push_back(cross / length);
  }
  if (usable.empty()) return out;

  // The samples: indices into `usable` with their weights.
  std::vector<std::size_t> sample;
  std::vector<double> sample_weight;
  if (static_cast<std::int64_t>(usable.size()) <= WALL_SAMPLES) {
    sample.resize(usable.size());
    for (std::size_t k = 0; k < usable.size(); ++k) sample[k] = k;
    sample_weight = weight;
  } else {
    std::vector<double> cumulative(usable.size());
    double total = 0.0;
    for (std::size_t k = 0; k < usable.size(); ++k) cumulative[k] = total += weight[k];
    std::vector<std::int64_t> drawn(usable.size(), 0);
    for (std::int64_t i = 0; i < WALL_SAMPLES; ++i) {
      const double x = uniform_draw(rng) * total;
      const auto it = std::upper_bound(cumulative.begin(), cumulative.end(), x);
      ++drawn[std::min<std::size_t>(static_cast<std::size_t>(it - cumulative.begin()), usable.size() - 1)];
    }
    for (std::size_t k = 0; k < usable.size(); ++k)
      if (drawn[k] > 0) {
        sample.push_back(k);
        sample_weight.push_back(static_cast<double>(drawn[k]));
      }
  }

  // The rays meet exactly the given triangles, in the given placement.
  Mesh own;
  vtkPolyData* surface = mesh;
  if (!holds(mesh, points, faces)) {
    own = query_mesh(points, faces);
    surface = own;
  }
  vtkNew<vtkStaticCellLocator> locator;
  locator->SetDataSet(surface);
  locator->BuildLocator();
  const double start = 1e-6 * (points.colwise().maxCoeff() - points.colwise().minCoeff()).maxCoeff();

  vtkNew<vtkGenericCell> cell;
  std::vector<std::int64_t> thin;
  double thin_weight = 0.0, all_weight = 0.0;
  const std::int64_t samples = static_cast<std::int64_t>(sample.size());
  for (std::int64_t k = 0; k < samples; ++k) {
    if (ctx && k % WALL_REPORT_EVERY == 0)
      ctx->progress(0.1 + 0.35 * static_cast<double>(k) / static_cast<double>(samples), "measuring wall thickness");
    const std::size_t u = sample[static_cast<std::size_t>(k)];
    const std::int64_t t = usable[u];
    const Vec3 c = (points.row(faces(t, 0)) + points.row(faces(t, 1)) + points.row(faces(t, 2))).transpose() / 3.0;
    const Vec3 p0 = c - start * normal[u], p1 = c - min_wall * normal[u];
    double along = 0.0, x[3], pcoords[3];
    int sub = 0;
    vtkIdType hit = -1;
    const int found = locator->IntersectWithLine(p0.data(), p1.data(), 0.0, along, x, pcoords, sub, hit, cell);
    all_weight += sample_weight[static_cast<std::size_t>(k)];
    if (found && hit >= 0 && hit != t) {
      thin.push_back(t);
      thin_weight += sample_weight[static_cast<std::size_t>(k)];
    }
  }
  out.faces = Eigen::Map<const IdArray>(thin.data(), static_cast<Eigen::Index>(thin.size()));
  out.share = thin.empty() || !(all_weight > 0.0) ? 0.0 : thin_weight / all_weight;
  return out;
}

PrintReport check_printability(vtkPolyData* mesh, const Eigen::Matrix4d& transform_mm,
                               const PrintSettings& settings, std::uint64_t seed, JobContext* ctx) {
  PrintReport report;
  validate_mesh(mesh);
  // Read once; the checks below work on the surface's arrays.
  const Surface read = surface_of(mesh, NonTriangles::triangulate);
  if (read.triangle_count() == 0) {
    report.findings.push_back({std::string(ERROR), "Empty mesh", "There is nothing to print.", std::nullopt,
                               std::nullopt, 0});
    return report;
  }
  const std::int64_t n = read.vertex_count(), m = read.triangle_count();
  validate_faces(read.faces(), n);
  const Eigen::Matrix3d r = transform_mm.topLeftCorner<3, 3>();
  PointArray points = read.points() * r.transpose();
  points.rowwise() += transform_mm.topRightCorner<3, 1>().transpose();
  // A mirroring placement turns the winding inside out; reversing every triangle
  // keeps outward outward.
  TriangleArray placed_faces = read.faces();
  if (r.determinant() < 0.0) placed_faces.col(1).swap(placed_faces.col(2));

  if (ctx) ctx->progress(0.02, "checking edges");
  // Texture and colour seams are closed in space: every check sees them joined, and
  // reads the one edge table of the joined triangles.
  const WeldedTopology topology(points, std::move(placed_faces));
  const TriangleArray& faces = topology.faces();
  const Mesh joined_mesh = query_mesh(points, faces);
  const EdgeStats& stats = topology.stats();
  const std::int64_t open_edges = stats.boundary.rows();
  const auto add = [&](std::string_view severity, std::string title, std::string detail,
                       std::optional<std::string_view> action, std::optional<std::vector<std::int64_t>> ids,
                       std::int64_t count) {
    report.findings.push_back({std::string(severity), std::move(title), std::move(detail),
                               action ? std::optional<std::string>(std::string(*action)) : std::nullopt,
                               std::move(ids), count});
  };

  // 1. Open edges and holes.
  report.checked.emplace_back("open edges and holes");
  if (open_edges > 0) {
    const auto holes = static_cast<std::int64_t>(find_holes(points, topology).size());
    // Open edges that close no loop (triangles touching only at a corner, or a
    // triangle with a repeated corner) are counted as edges rather than as no hole.
    std::string title = holes > 0 ? "Open surface: " + counted(holes, "hole")
                                  : "Open surface: " + counted(open_edges, "open edge");
    add(ERROR, std::move(title),
        counted(open_edges, "open edge") +
            ". A slicer has to guess what is inside; the result can have missing walls or no infill. "
            "Fill the holes (or use Auto Repair).",
        FILL_HOLES, _faces_with_edges(faces, n, stats.boundary), holes > 0 ? holes : open_edges);
  }

  // 2. Non-manifold edges.
  report.checked.emplace_back("non-manifold edges");
  if (stats.non_manifold > 0) {
    const EdgeUses& uses = topology.edges();
    std::vector<std::array<std::int64_t, 2>> shared;
    for_each_edge(uses, [&](std::int64_t lo, std::int64_t hi, std::int64_t, std::int64_t count) {
      if (count > 2) shared.push_back({lo, hi});
    });
    EdgeArray edges(static_cast<Eigen::Index>(shared.size()), 2);
    for (std::size_t k = 0; k < shared.size(); ++k)
      edges.row(static_cast<Eigen::Index>(k)) << shared[k][0], shared[k][1];
    add(ERROR, counted(stats.non_manifold, "non-manifold edge"),
        "Three or more triangles meet at one edge, so inside and outside are ambiguous there.", AUTO_REPAIR,
        _faces_with_edges(faces, n, edges), stats.non_manifold);
  }

  // 3. Non-manifold vertices.
  report.checked.emplace_back("non-manifold vertices");
  const IdArray pinched = _non_manifold_vertices(faces, n, topology.edges());
  if (pinched.size() > 0) {
    std::vector<char> at(static_cast<std::size_t>(n), 0);
    for (Eigen::Index k = 0; k < pinched.size(); ++k) at[static_cast<std::size_t>(pinched[k])] = 1;
    std::vector<std::int64_t> ids;
    for (std::int64_t t = 0; t < m; ++t)
      if (at[faces(t, 0)] || at[faces(t, 1)] || at[faces(t, 2)]) ids.push_back(t);
    add(WARNING, counted(pinched.size(), "non-manifold vertex", "non-manifold vertices"),
        "Separate parts of the surface touch at a single point. Slicers may join or split them there "
        "unpredictably; move them apart or merge them with a Boolean.",
        std::nullopt, std::move(ids), pinched.size());
  }

  // 4. Normals, after finding the parts and how deeply each is nested.
  if (ctx) ctx->progress(0.05, "counting parts");
  const Islands islands = find_islands(points, topology);
  const auto parts = static_cast<std::int64_t>(islands.components.size());
  Mask closed = Mask::Constant(parts, false);
  for (const Component& c : islands.components) closed[c.label] = c.closed;
  const IdArray depth = nesting_depth(points, faces, islands.labels, closed);
  report.checked.emplace_back("normals (triangle winding)");
  if (!stats.consistent) {
    add(ERROR, "Inconsistent normals",
        "Some triangles face the wrong way, so the slicer cannot tell inside from outside everywhere. "
        "Clean up fixes the winding.",
        CLEAN_UP, std::nullopt, 0);
  } else if (open_edges == 0 && stats.non_manifold == 0) {
    const Mask inverted = inverted_parts(points, faces, islands.labels, closed, depth);
    const auto wrong = static_cast<std::int64_t>(inverted.count());
    if (wrong > 0 && wrong == parts) {
      add(ERROR, "Inside out", "All normals point inward, so the solid is inverted. Clean up flips it.", CLEAN_UP,
          std::nullopt, 0);
    } else if (wrong > 0) {
      std::vector<char> chosen(static_cast<std::size_t>(parts), 0);
      for (std::int64_t k = 0; k < parts; ++k) chosen[static_cast<std::size_t>(k)] = inverted[k];
      add(ERROR, "Inside out",
          format_count(wrong) + " of " + format_count(parts) + " closed parts " + (wrong == 1 ? "faces" : "face") +
              " the wrong way: a solid facing inward or a cavity facing outward, so the slicer reads it as the "
              "opposite of what it is. Clean up flips it.",
          CLEAN_UP, faces_of_parts(islands.labels, chosen), wrong);
    }
  }

  // 5. Degenerate and duplicate triangles.
  report.checked.emplace_back("degenerate and duplicate triangles");
  const std::vector<std::int64_t> degenerate = flagged(degenerate_faces(points, faces));
  if (!degenerate.empty())
    add(WARNING, counted(static_cast<std::int64_t>(degenerate.size()), "degenerate triangle"),
        "Triangles with no area can confuse slicers and repairs. Clean up removes them.", CLEAN_UP, degenerate,
        static_cast<std::int64_t>(degenerate.size()));
  const std::vector<std::int64_t> copies = duplicate_copies(faces);
  if (!copies.empty())
    add(WARNING, counted(static_cast<std::int64_t>(copies.size()), "duplicate triangle"),
        "The same triangle is stored more than once (often from merged scans). Clean up removes the copies.",
        CLEAN_UP, copies, static_cast<std::int64_t>(copies.size()));

  // 6. Loose parts: debris (small and not inside anything), cavities (inside an odd
  // number of closed parts) and the separate solids that remain.
  report.checked.emplace_back("loose parts");
  if (parts > 1) {
    std::vector<Component> debris;
    for (const Component& c : small_components(islands, DEBRIS_FRACTION))
      if (depth[c.label] == 0) debris.push_back(c);
    std::vector<char> cavity(static_cast<std::size_t>(parts), 0);
    std::int64_t cavities = 0;
    for (std::int64_t k = 0; k < parts; ++k)
      if (depth[k] % 2 == 1) {
        cavity[static_cast<std::size_t>(k)] = 1;
        ++cavities;
      }
    if (!debris.empty())
      add(WARNING, counted(static_cast<std::int64_t>(debris.size()), "tiny loose part"),
          "Small separate fragments (scan debris) print as specks or fail. Remove Islands deletes them.",
          REMOVE_ISLANDS, islands.faces_of(debris), static_cast<std::int64_t>(debris.size()));
    // The largest part is counted apart; when it is itself a cavity (a wrinkled inner
    // shell larger in area than its container) it must not be subtracted twice.
    const std::int64_t others =
        std::max<std::int64_t>(0, parts - 1 - static_cast<std::int64_t>(debris.size()) - cavities);
    if (others > 0)
      add(INFO, counted(others + 1, "separate part"),
          "The object consists of several separate solids; they print as separate pieces unless they touch or "
          "overlap.",
          std::nullopt, std::nullopt, others + 1);
    if (cavities > 0)
      add(INFO, counted(cavities, "enclosed cavity", "enclosed cavities"),
          "The solid is hollow with no way out. That is fine for filament, but a resin print traps uncured resin "
          "inside: add drain holes (Hollow can drill them).",
          std::nullopt, faces_of_parts(islands.labels, cavity), cavities);
  }

  // 7. Size: the extents of the placed triangles (points no triangle uses are not
  // printed and do not count).
  report.checked.emplace_back("size and build volume");
  {
    Eigen::RowVector3d lo = Eigen::RowVector3d::Constant(INF), hi = Eigen::RowVector3d::Constant(-INF);
    for (std::int64_t t = 0; t < m; ++t)
      for (int k = 0; k < 3; ++k) {
        lo = lo.cwiseMin(points.row(faces(t, k)));
        hi = hi.cwiseMax(points.row(faces(t, k)));
      }
    std::array<double, 3> extent;
    std::vector<std::string> dims;
    for (int k = 0; k < 3; ++k) {
      extent[k] = hi[k] - lo[k];
      dims.push_back(format_plain(extent[k], 3));
    }
    report.size_mm = extent;
    std::array<double, 3> sorted = extent, sides = settings.build_volume;
    std::sort(sorted.begin(), sorted.end());
    std::sort(sides.begin(), sides.end());
    if (sorted[2] < settings.min_size) {
      add(ERROR, "Very small: " + joined(dims, " × ") + " mm",
          "Smaller than a nozzle can draw. If it should be bigger, the units are probably wrong (for example inches "
          "read as millimetres); fix them with Transform → Units.",
          TRANSFORM, std::nullopt, 0);
    } else if (sorted[0] > sides[0] || sorted[1] > sides[1] || sorted[2] > sides[2]) {
      std::vector<std::string> volume;
      for (double side : settings.build_volume) volume.push_back(format_g(side));
      add(WARNING, "Larger than the build volume: " + joined(dims, " × ") + " mm",
          "It does not fit a " + joined(volume, " × ") +
              " mm printer in any axis-aligned orientation. Scale it, check its units, or cut it into parts (Plane "
              "cut).",
          TRANSFORM, std::nullopt, 0);
    }
  }

  // 8. Self-intersections.
  bool crossings_ruled_out = false;
  if (m > SELF_INTERSECTION_LIMIT) {
    report.skipped.emplace_back("self-intersections (over 600,000 triangles; reduce the mesh to check)");
  } else {
    report.checked.emplace_back("self-intersections");
    const IdArray crossing = self_intersections(points, faces, ctx);
    crossings_ruled_out = crossing.size() == 0;
    if (!crossings_ruled_out)
      add(WARNING, counted(crossing.size(), "self-intersecting triangle"),
          "The surface passes through itself. Most slicers cope with overlapping parts, but crossings inside one "
          "surface can leave gaps or extra walls. Fix self-intersections joins overlapping parts and repairs folds.",
          FIX_INTERSECTIONS, std::vector<std::int64_t>(crossing.data(), crossing.data() + crossing.size()),
          crossing.size());
  }

  // 9. Wall thickness, only on a closed, consistently wound surface known to be free
  // of crossings: elsewhere an inward ray can leave the solid through a hole or a
  // fold and the measure means nothing.
  if (open_edges > 0 || stats.non_manifold > 0 || !stats.consistent) {
    report.skipped.emplace_back(
        "wall thickness (needs a closed, consistently oriented solid; fix the errors above first)");
  } else if (!crossings_ruled_out) {
    report.skipped.emplace_back(
        "wall thickness (unreliable while the surface intersects itself or was not checked for that)");
  } else {
    const std::string wall = format_g(settings.min_wall);
    report.checked.push_back("wall thickness (at least " + wall + " mm, sampled)");
    std::mt19937_64 rng(seed);
    const ThinWalls walls = thin_wall_faces(joined_mesh, points, faces, settings.min_wall, rng, ctx);
    if (walls.share > THIN_SHARE) {
      const std::string share =
          walls.share >= 0.01 ? "about " + format_fixed(walls.share * 100.0, 0) + "%" : "under 1 %";
      add(WARNING, "Thin walls: " + share + " of the surface",
          "Walls thinner than " + wall +
              " mm may not print or may break. Thicken them in your design, scale the model, or use a finer nozzle.",
          std::nullopt, std::vector<std::int64_t>(walls.faces.data(), walls.faces.data() + walls.faces.size()),
          walls.faces.size());
    }
  }

  if (ctx) ctx->progress(1.0, "done");
  return report;
}

PrintReport printcheck_job(JobContext& ctx, const Mesh& mesh, const Eigen::Matrix4d& transform_mm,
                           const PrintSettings& settings) {
  return check_printability(mesh, transform_mm, settings, 0, &ctx);
}

}  // namespace tovrik
