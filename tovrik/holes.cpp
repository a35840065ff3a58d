#include "tovrik/holes_internal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <Eigen/Eigenvalues>
#include <vtkCellArray.h>
#include <vtkCellArrayIterator.h>
#include <vtkCellData.h>
#include <vtkDoubleArray.h>
#include <vtkIdTypeArray.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>

#include "tovrik/parallel.h"
#include "tovrik/scratch.h"

namespace tovrik {

namespace {

using Vec3 = Eigen::Vector3d;

Vec3 _point(const PointArray& points, std::int64_t i) {
  return Vec3(points(i, 0), points(i, 1), points(i, 2));
}

void _check_edges(const EdgeArray& edges, std::int64_t n_points) {
  for (Eigen::Index i = 0; i < edges.rows(); ++i)
    for (int c = 0; c < 2; ++c)
      if (edges(i, c) < 0 || edges(i, c) >= n_points)
        throw std::out_of_range("Edge vertex index " + std::to_string(edges(i, c)) +
                                " is out of range for a mesh with " + std::to_string(n_points) +
                                " points");
}

// Points and triangle cells of a mesh, tolerating cells that are not triangles
// (they are skipped) so that hole finding never raises.
MeshBuffers _tolerant_buffers(vtkPolyData* mesh) {
  MeshBuffers out;
  out.triangles.resize(0, 3);
  if (!mesh) {
    out.points.resize(0, 3);
    return out;
  }
  try {
    return to_buffers(mesh);
  } catch (const std::invalid_argument&) {
  }
  const vtkIdType n = mesh->GetNumberOfPoints();
  out.points.resize(n, 3);
  for (vtkIdType i = 0; i < n; ++i) {
    double p[3];
    mesh->GetPoint(i, p);
    out.points.row(i) << p[0], p[1], p[2];
  }
  vtkCellArray* polys = mesh->GetPolys();
  std::vector<std::int64_t> ids;
  if (polys) {
    auto it = vtk::TakeSmartPointer(polys->NewIterator());
    for (it->GoToFirstCell(); !it->IsDoneWithTraversal(); it->GoToNextCell()) {
      vtkIdType size;
      const vtkIdType* cell;
      it->GetCurrentCell(size, cell);
      if (size != 3) continue;
      ids.insert(ids.end(), cell, cell + 3);
    }
  }
  out.triangles.resize(static_cast<Eigen::Index>(ids.size() / 3), 3);
  std::copy(ids.begin(), ids.end(), out.triangles.data());
  return out;
}

// The table without triangles that repeat a corner or leave the point table;
// nothing (no copy) when every triangle is sound.
std::optional<TriangleArray> _reduced(const TriangleArray& faces, std::int64_t n) {
  auto sound = [&](Eigen::Index t) {
    const std::int64_t a = faces(t, 0), b = faces(t, 1), c = faces(t, 2);
    return a != b && b != c && a != c && a >= 0 && b >= 0 && c >= 0 && a < n && b < n && c < n;
  };
  const Eigen::Index m = faces.rows();
  Eigen::Index bad = 0;
  for (Eigen::Index t = 0; t < m; ++t) bad += !sound(t);
  if (bad == 0) return std::nullopt;
  TriangleArray out(m - bad, 3);
  Eigen::Index k = 0;
  for (Eigen::Index t = 0; t < m; ++t)
    if (sound(t)) out.row(k++) = faces.row(t);
  return out;
}

// The state of one find_holes call that some pieces need and others do not: built
// at most once, on first use.
class Context {
 public:
  Context(const PointArray& points, const TriangleArray& faces, const EdgeArray& boundary)
      : points_(points), faces_(faces), boundary_(boundary),
        base_(std::max<std::int64_t>(points.rows(), 1)) {}

  const PointArray& points() const { return points_; }
  std::int64_t base() const { return base_; }

  // The directed keys (a × base + b) of the boundary edges as their triangle runs
  // them, ascending.
  const std::vector<std::int64_t>& directed() {
    if (!directed_) {
      std::vector<char> on_rim(static_cast<std::size_t>(points_.rows()), 0);
      std::vector<std::int64_t> keys(static_cast<std::size_t>(boundary_.rows()));
      for (Eigen::Index i = 0; i < boundary_.rows(); ++i) {
        on_rim[boundary_(i, 0)] = on_rim[boundary_(i, 1)] = 1;
        keys[i] = boundary_(i, 0) * base_ + boundary_(i, 1);
      }
      std::vector<std::int64_t> out;
      out.reserve(keys.size());
      for (Eigen::Index t = 0; t < faces_.rows(); ++t) {
        for (int s = 0; s < 3; ++s) {
          const std::int64_t a = faces_(t, s), b = faces_(t, (s + 1) % 3);
          if (!on_rim[a] || !on_rim[b]) continue;
          const std::int64_t key = std::min(a, b) * base_ + std::max(a, b);
          if (std::binary_search(keys.begin(), keys.end(), key)) out.push_back(a * base_ + b);
        }
      }
      std::sort(out.begin(), out.end());
      directed_ = std::move(out);
    }
    return *directed_;
  }

  const PointArray& normals() {
    if (!normals_) normals_ = _vertex_normals(points_, faces_);
    return *normals_;
  }

  // Whether three ids are the corners of one triangle.
  bool is_triangle(std::int64_t a, std::int64_t b, std::int64_t c) {
    if (!triples_) {
      std::vector<std::array<std::int64_t, 3>> triples(static_cast<std::size_t>(faces_.rows()));
      for (Eigen::Index t = 0; t < faces_.rows(); ++t) {
        triples[t] = {faces_(t, 0), faces_(t, 1), faces_(t, 2)};
        std::sort(triples[t].begin(), triples[t].end());
      }
      std::sort(triples.begin(), triples.end());
      triples_ = std::move(triples);
    }
    std::array<std::int64_t, 3> key = {a, b, c};
    std::sort(key.begin(), key.end());
    return std::binary_search(triples_->begin(), triples_->end(), key);
  }

 private:
  const PointArray& points_;
  const TriangleArray& faces_;
  const EdgeArray& boundary_;
  std::int64_t base_;
  std::optional<std::vector<std::int64_t>> directed_;
  std::optional<PointArray> normals_;
  std::optional<std::vector<std::array<std::int64_t, 3>>> triples_;
};

// The boundary edges gathered into pieces joined through shared vertices: each
// piece lists its edge rows in the order a depth-first search takes them off its
// stack, pieces in the order of their first (smallest-key) edge.
std::vector<std::vector<std::int64_t>> _component_edges(const EdgeArray& edges) {
  const std::int64_t k = edges.rows();
  // Compact vertex numbers and, per vertex, its edges in ascending row order.
  std::vector<std::int64_t> verts(edges.data(), edges.data() + edges.size());
  std::sort(verts.begin(), verts.end());
  verts.erase(std::unique(verts.begin(), verts.end()), verts.end());
  auto local = [&](std::int64_t v) {
    return std::lower_bound(verts.begin(), verts.end(), v) - verts.begin();
  };
  std::vector<std::int64_t> ends(2 * k);
  std::vector<std::int64_t> start(verts.size() + 1, 0);
  for (std::int64_t i = 0; i < k; ++i)
    for (int c = 0; c < 2; ++c) {
      ends[2 * i + c] = local(edges(i, c));
      ++start[ends[2 * i + c] + 1];
    }
  for (std::size_t v = 0; v < verts.size(); ++v) start[v + 1] += start[v];
  std::vector<std::int64_t> incident(2 * k);
  std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
  for (std::int64_t i = 0; i < k; ++i)
    for (int c = 0; c < 2; ++c) incident[fill[ends[2 * i + c]]++] = i;

  std::vector<std::vector<std::int64_t>> pieces;
  std::vector<char> taken(static_cast<std::size_t>(k), 0);
  std::vector<std::int64_t> stack;
  for (std::int64_t first = 0; first < k; ++first) {
    if (taken[first]) continue;
    std::vector<std::int64_t> piece;
    taken[first] = 1;
    stack.push_back(first);
    while (!stack.empty()) {
      const std::int64_t e = stack.back();
      stack.pop_back();
      piece.push_back(e);
      for (int c = 0; c < 2; ++c) {
        const std::int64_t v = ends[2 * e + c];
        for (std::int64_t j = start[v]; j < start[v + 1]; ++j) {
          const std::int64_t other = incident[j];
          if (!taken[other]) {
            taken[other] = 1;
            stack.push_back(other);
          }
        }
      }
    }
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

// Orders an unbranched loop: from the first edge's first vertex towards its other
// end, always on to the neighbour not just left.
std::vector<std::int64_t> _order_loop(const std::vector<std::pair<std::int64_t, std::int64_t>>& edges) {
  std::vector<std::pair<std::int64_t, std::int64_t>> adjacency;  // (vertex, neighbour)
  adjacency.reserve(2 * edges.size());
  for (const auto& [a, b] : edges) {
    adjacency.emplace_back(a, b);
    adjacency.emplace_back(b, a);
  }
  std::sort(adjacency.begin(), adjacency.end());
  auto neighbours = [&](std::int64_t v) {
    auto it = std::lower_bound(adjacency.begin(), adjacency.end(), std::make_pair(v, std::numeric_limits<std::int64_t>::min()));
    return std::make_pair(it->second, (it + 1)->second);
  };
  const std::int64_t start = edges.front().first;
  std::vector<std::int64_t> loop = {start};
  std::int64_t previous = start, current = edges.front().second;
  while (current != start && loop.size() <= edges.size()) {
    loop.push_back(current);
    const auto [p, q] = neighbours(current);
    const std::int64_t next = p == previous ? q : p;
    previous = current;
    current = next;
  }
  return loop;
}

// Cuts a branched piece into simple loops along the triangles' winding, or gives
// nothing when it cannot be cut.
std::optional<std::vector<std::vector<std::int64_t>>> _split_loops(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& edges, Context& context) {
  const std::vector<std::int64_t>& directed = context.directed();
  const std::int64_t base = context.base();
  const PointArray& points = context.points();
  // Compact vertex numbers in the order of first appearance.
  std::vector<std::int64_t> verts;
  for (const auto& [a, b] : edges) {
    verts.push_back(a);
    verts.push_back(b);
  }
  std::sort(verts.begin(), verts.end());
  verts.erase(std::unique(verts.begin(), verts.end()), verts.end());
  const std::size_t count = verts.size();
  auto local = [&](std::int64_t v) {
    return static_cast<std::size_t>(std::lower_bound(verts.begin(), verts.end(), v) - verts.begin());
  };
  std::vector<std::vector<std::int64_t>> heads(count);  // global ids of unused heads
  std::vector<std::int64_t> incoming(count, 0);
  std::vector<std::size_t> order;  // vertices with outgoing edges, first-received order
  for (auto [a, b] : edges) {
    if (std::binary_search(directed.begin(), directed.end(), a * base + b)) {
    } else if (std::binary_search(directed.begin(), directed.end(), b * base + a)) {
      std::swap(a, b);
    } else {
      return std::nullopt;
    }
    const std::size_t la = local(a);
    if (heads[la].empty()) order.push_back(la);
    heads[la].push_back(b);
    ++incoming[local(b)];
  }
  for (std::size_t v = 0; v < count; ++v)
    if (static_cast<std::int64_t>(heads[v].size()) != incoming[v]) return std::nullopt;

  const PointArray& normals = context.normals();
  std::vector<std::vector<std::int64_t>> loops;
  std::vector<std::int64_t> position(count, -1);  // place on the current path
  std::vector<std::int64_t> path;
  std::size_t next_start = 0;
  while (true) {
    while (next_start < order.size() && heads[order[next_start]].empty()) ++next_start;
    if (next_start == order.size()) break;
    const std::int64_t start = verts[order[next_start]];
    path.assign(1, start);
    position[local(start)] = 0;
    std::int64_t previous = -1;
    while (true) {
      const std::int64_t v = path.back();
      std::vector<std::int64_t>& out = heads[local(v)];
      if (out.empty()) return std::nullopt;
      if (out.size() > 1 && previous >= 0) {
        const Vec3 pv = _point(points, v);
        const Vec3 d_in = pv - _point(points, previous);
        const Vec3 nv = _point(normals, v);
        std::vector<std::pair<double, std::int64_t>> turns;
        turns.reserve(out.size());
        for (std::int64_t w : out) {
          const Vec3 d_out = _point(points, w) - pv;
          turns.emplace_back(std::atan2(nv.dot(d_in.cross(d_out)), d_in.dot(d_out)), w);
        }
        std::stable_sort(turns.begin(), turns.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = turns[i].second;
      }
      const std::int64_t w = out.front();
      out.erase(out.begin());
      const std::size_t lw = local(w);
      if (position[lw] >= 0) {
        const std::int64_t at = position[lw];
        loops.emplace_back(path.begin() + at, path.end());
        for (std::size_t i = static_cast<std::size_t>(at) + 1; i < path.size(); ++i) position[local(path[i])] = -1;
        path.resize(static_cast<std::size_t>(at) + 1);
        if (w == start && heads[lw].empty()) break;
      } else {
        position[lw] = static_cast<std::int64_t>(path.size());
        path.push_back(w);
      }
      previous = v;
    }
    for (std::int64_t p : path) position[local(p)] = -1;
  }
  for (const auto& loop : loops)
    if (loop.size() < 3) return std::nullopt;
  return loops;
}

// One hole before numbering.
struct Candidate {
  std::vector<std::int64_t> loop;  // empty for a non-simple hole
  EdgeArray edges;
  std::int64_t branch = 0;
};

void _measure(const PointArray& points, const Candidate& candidate, Hole& hole) {
  const EdgeArray& edges = candidate.edges;
  const bool simple = !candidate.loop.empty();
  double perimeter = 0.0;
  for (Eigen::Index i = 0; i < edges.rows(); ++i)
    perimeter += (_point(points, edges(i, 0)) - _point(points, edges(i, 1))).norm();
  hole.perimeter = perimeter;

  std::vector<std::int64_t> ids;
  if (simple) {
    ids = candidate.loop;
  } else {
    ids.assign(edges.data(), edges.data() + edges.size());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  hole.vertices = Eigen::Map<const IdArray>(ids.data(), static_cast<Eigen::Index>(ids.size()));
  const std::size_t k = ids.size();
  Vec3 center = Vec3::Zero();
  for (std::int64_t v : ids) center += _point(points, v);
  if (k > 0) center /= static_cast<double>(k);
  hole.center = center;

  // The right-singular vector of least singular value of the centred positions is
  // the eigenvector of least eigenvalue of their scatter matrix.
  Vec3 normal(0, 0, 1);
  if (k >= 3) {
    Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
    for (std::int64_t v : ids) {
      const Vec3 r = _point(points, v) - center;
      scatter += r * r.transpose();
    }
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(scatter);
    normal = solver.eigenvectors().col(0).normalized();
    if (!normal.allFinite() || normal.norm() == 0) normal = Vec3(0, 0, 1);
  }
  double area = 0.0;
  if (simple) {
    Vec3 vector_area = Vec3::Zero();
    for (std::size_t i = 0; i < k; ++i) {
      const Vec3 r0 = _point(points, ids[i]) - center;
      const Vec3 r1 = _point(points, ids[(i + 1) % k]) - center;
      vector_area += r0.cross(r1);
    }
    vector_area *= 0.5;
    const double size = vector_area.norm();
    if (size > 1e-12 * perimeter * perimeter) {
      const double agreement = vector_area.dot(normal) / size;
      if (std::abs(agreement) < NORMAL_AGREEMENT)
        normal = vector_area / size;
      else if (agreement < 0)
        normal = -normal;
    }
    area = std::abs(vector_area.dot(normal));
  }
  hole.normal = normal;
  hole.area = area;

  double diameter = 0.0;
  if (k > 0) {
    Vec3 lo = _point(points, ids[0]), hi = lo;
    for (std::int64_t v : ids) {
      lo = lo.cwiseMin(_point(points, v));
      hi = hi.cwiseMax(_point(points, v));
    }
    diameter = (hi - lo).maxCoeff();
  }
  hole.diameter = diameter;
  double squares = 0.0;
  for (std::int64_t v : ids) {
    const double d = (_point(points, v) - center).dot(normal);
    squares += d * d;
  }
  const double rms = k > 0 ? std::sqrt(squares / static_cast<double>(k)) : 0.0;
  hole.flatness = diameter > 0 ? rms / diameter : 0.0;
}

EdgeArray _pairs(const std::vector<std::pair<std::int64_t, std::int64_t>>& edges) {
  EdgeArray out(static_cast<Eigen::Index>(edges.size()), 2);
  for (std::size_t i = 0; i < edges.size(); ++i) out.row(i) << edges[i].first, edges[i].second;
  return out;
}

// The seam edges among a list of edges, with what the weld needs next. Two forms:
// for many edges (a triangle soup's boundary is every edge) the welded ids of all
// points, for a few the edges' distinct vertex ids (ascending) and, per id, the place
// of the lowest of them at its position. Both weld by the same exact positions, so
// they flag the same edges.
struct SeamScan {
  Mask seam;
  // Many edges: welded_ids of all points (borrowed or owned).
  const IdArray* point_welded = nullptr;
  IdArray owned;
  // A few edges.
  std::vector<std::int64_t> ids;
  IdArray welded;  // per place in ids, the place of the lowest id at its position

  // The place in ids of an edge's vertex.
  std::int64_t at(std::int64_t v) const { return std::lower_bound(ids.begin(), ids.end(), v) - ids.begin(); }
};

// Marks, among edges given by their welded ends, those whose (lower, higher) pair
// occurs at least twice and whose ends differ. The pairs are counted in a hash table
// of 64-bit slots filled by every core at once: each slot holds a pair's key plus
// one (0 is empty) and a mark once the key was met a second time, so the flags do
// not depend on the order of the inserts.
template <class End>
void _mark_repeated_pairs(Eigen::Index k, End&& end, Mask& out) {
  constexpr std::uint64_t TWICE = std::uint64_t{1} << 63;
  std::size_t size = 1024;
  while (size < 2 * static_cast<std::size_t>(k)) size <<= 1;
  int bits = 0;
  while ((std::size_t{1} << bits) < size) ++bits;
  const std::size_t mask = size - 1;
  ScratchArray<std::uint64_t> table(size);
  const ParallelOptions options{16384, 65536, 4};
  parallel_for(
      static_cast<std::int64_t>(size),
      [&](std::int64_t b, std::int64_t e) { std::fill(table.data() + b, table.data() + e, std::uint64_t{0}); }, {},
      options);
  // Ids lie below 2^31, so a pair's key takes 62 bits.
  auto key_of = [&](Eigen::Index i, std::uint64_t& key) {
    const std::int64_t a = end(i, 0), b = end(i, 1);
    if (a == b) return false;
    key = (static_cast<std::uint64_t>(std::min(a, b)) << 31 | static_cast<std::uint64_t>(std::max(a, b))) + 1;
    return true;
  };
  auto slot_of = [&](std::uint64_t key) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits)) & mask;
  };
  parallel_for(
      k,
      [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) {
          std::uint64_t key;
          if (!key_of(i, key)) continue;
          for (std::size_t h = slot_of(key);; h = (h + 1) & mask) {
            std::atomic_ref<std::uint64_t> slot(table[h]);
            std::uint64_t held = slot.load(std::memory_order_relaxed);
            if (held == 0 && slot.compare_exchange_strong(held, key, std::memory_order_relaxed)) break;
            // held is now the slot's key (a failed exchange reloads it).
            if ((held & ~TWICE) == key) {
              if (!(held & TWICE)) slot.fetch_or(TWICE, std::memory_order_relaxed);
              break;
            }
          }
        }
      },
      {}, options);
  parallel_for(
      k,
      [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) {
          std::uint64_t key;
          if (!key_of(i, key)) continue;
          std::size_t h = slot_of(key);
          while ((table[h] & ~TWICE) != key) h = (h + 1) & mask;
          out[i] = (table[h] & TWICE) != 0;
        }
      },
      {}, options);
}

SeamScan _seam_scan(const PointArray& points, const EdgeArray& edges, const IdArray* point_welded = nullptr) {
  SeamScan scan;
  const Eigen::Index k = edges.rows();
  const std::int64_t n = points.rows();
  scan.seam = Mask::Constant(k, false);
  Mask& out = scan.seam;
  if (k < 2) return scan;
  _check_edges(edges, n);
  if (point_welded || 8 * k >= n) {
    // Many edges: weld all points once, and count the edges by their welded ends.
    if (!point_welded) {
      scan.owned = welded_ids(points);
      point_welded = &scan.owned;
    }
    scan.point_welded = point_welded;
    const IdArray& welded = *point_welded;
    _mark_repeated_pairs(k, [&](Eigen::Index i, int c) { return welded[edges(i, c)]; }, out);
    return scan;
  }
  // A few edges: the distinct ids of the edges, ascending, welded among themselves.
  std::vector<std::int64_t>& ids = scan.ids;
  ids.assign(edges.data(), edges.data() + edges.size());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const std::int64_t count = static_cast<std::int64_t>(ids.size());
  PointArray positions(count, 3);
  for (std::int64_t i = 0; i < count; ++i) positions.row(i) = points.row(ids[i]);
  scan.welded = welded_ids(positions);
  const IdArray& welded = scan.welded;
  _mark_repeated_pairs(k, [&](Eigen::Index i, int c) { return welded[scan.at(edges(i, c))]; }, out);
  return scan;
}

}  // namespace

Mask seam_edges(const PointArray& points, const EdgeArray& edges) { return _seam_scan(points, edges).seam; }

WeldedTopology::WeldedTopology(const PointArray& points, TriangleArray faces, const IdArray* welded)
    : faces_(std::move(faces)) {
  const std::int64_t n = points.rows();
  validate_faces(faces_, n);
  edges_ = EdgeUses(faces_, n);
  stats_ = edge_stats(edges_);
  const SeamScan scan = _seam_scan(points, stats_.boundary, welded);
  if (!scan.seam.any()) return;
  // Every vertex of a seam edge goes to the lowest-numbered seam vertex at its
  // position; all others stay.
  const EdgeArray& boundary = stats_.boundary;
  std::int64_t* v = faces_.data();
  const std::int64_t size = faces_.size();
  const ParallelOptions options{65536, 200000, 4};
  if (scan.point_welded) {
    // Seam vertices in ascending id order: the first one met at a position (by its
    // welded id) is the lowest there.
    const IdArray& at = *scan.point_welded;
    ScratchArray<char> on_seam(static_cast<std::size_t>(n));
    std::fill(on_seam.begin(), on_seam.end(), char{0});
    for (Eigen::Index i = 0; i < scan.seam.size(); ++i)
      if (scan.seam[i]) on_seam[static_cast<std::size_t>(boundary(i, 0))] = on_seam[static_cast<std::size_t>(boundary(i, 1))] = 1;
    ScratchArray<std::int64_t> lowest(static_cast<std::size_t>(n));
    std::fill(lowest.begin(), lowest.end(), std::int64_t{-1});
    for (std::int64_t p = 0; p < n; ++p) {
      if (!on_seam[static_cast<std::size_t>(p)]) continue;
      std::int64_t& first = lowest[static_cast<std::size_t>(at[p])];
      if (first < 0) first = p;
    }
    parallel_for(
        size,
        [&](std::int64_t b, std::int64_t e) {
          for (std::int64_t i = b; i < e; ++i)
            if (on_seam[static_cast<std::size_t>(v[i])]) v[i] = lowest[static_cast<std::size_t>(at[v[i]])];
        },
        {}, options);
  } else {
    // The scan's places are in ascending id order, so the first seam vertex met in
    // each group of one position is its lowest.
    const std::int64_t count = static_cast<std::int64_t>(scan.ids.size());
    std::vector<char> on_seam(static_cast<std::size_t>(count), 0);
    for (Eigen::Index i = 0; i < scan.seam.size(); ++i)
      if (scan.seam[i])
        for (int c = 0; c < 2; ++c) on_seam[static_cast<std::size_t>(scan.at(boundary(i, c)))] = 1;
    std::vector<std::int64_t> lowest(static_cast<std::size_t>(count), -1);
    std::vector<std::int64_t> to(static_cast<std::size_t>(n));
    std::iota(to.begin(), to.end(), std::int64_t{0});
    for (std::int64_t i = 0; i < count; ++i) {
      if (!on_seam[static_cast<std::size_t>(i)]) continue;
      std::int64_t& first = lowest[static_cast<std::size_t>(scan.welded[i])];
      if (first < 0) first = i;
      to[static_cast<std::size_t>(scan.ids[static_cast<std::size_t>(i)])] = scan.ids[static_cast<std::size_t>(first)];
    }
    for (std::int64_t i = 0; i < size; ++i) v[i] = to[static_cast<std::size_t>(v[i])];
  }
  joined_ = true;
  edges_ = EdgeUses(faces_, n);
  stats_ = edge_stats(edges_);
}

TriangleArray weld_seams(const PointArray& points, const TriangleArray& faces) {
  return WeldedTopology(points, faces).faces();
}

MeshBuffers welded_surface(MeshBuffers mesh) {
  const std::int64_t n = mesh.points.rows();
  WeldedTopology topology(mesh.points, std::move(mesh.triangles));
  mesh.triangles = topology.faces();
  if (!topology.joined()) return mesh;
  std::vector<std::int64_t> index(static_cast<std::size_t>(n), -1);
  for (Eigen::Index i = 0; i < mesh.triangles.size(); ++i) index[static_cast<std::size_t>(mesh.triangles.data()[i])] = 0;
  std::int64_t used = 0;
  for (std::int64_t v = 0; v < n; ++v)
    if (index[static_cast<std::size_t>(v)] == 0) {
      index[static_cast<std::size_t>(v)] = used;
      mesh.points.row(used++) = mesh.points.row(v);
    }
  mesh.points.conservativeResize(used, 3);
  for (Eigen::Index i = 0; i < mesh.triangles.size(); ++i)
    mesh.triangles.data()[i] = index[static_cast<std::size_t>(mesh.triangles.data()[i])];
  return mesh;
}

namespace {

// The holes of a table without repeated corners, given its boundary edges (ascending
// key order) and the keys of those that lie on split seams.
std::vector<Hole> _holes(const PointArray& points, const TriangleArray& faces, const EdgeArray& boundary,
                         const std::vector<std::int64_t>& seam_keys, bool seams) {
  if (boundary.rows() == 0) return {};
  const std::int64_t base = std::max<std::int64_t>(points.rows(), 1);
  Context context(points, faces, boundary);
  std::vector<Candidate> candidates;
  for (const std::vector<std::int64_t>& piece : _component_edges(boundary)) {
    std::vector<std::pair<std::int64_t, std::int64_t>> edges;
    edges.reserve(piece.size());
    for (std::int64_t e : piece) edges.emplace_back(boundary(e, 0), boundary(e, 1));
    std::vector<std::int64_t> ends;
    ends.reserve(2 * edges.size());
    for (const auto& [a, b] : edges) {
      ends.push_back(a);
      ends.push_back(b);
    }
    std::sort(ends.begin(), ends.end());
    // Degrees as runs of the sorted ends.
    std::vector<std::int64_t> branch_ids;
    bool all_two = true, all_even = true;
    for (std::size_t i = 0; i < ends.size();) {
      std::size_t j = i;
      while (j < ends.size() && ends[j] == ends[i]) ++j;
      const std::size_t degree = j - i;
      all_two = all_two && degree == 2;
      all_even = all_even && degree % 2 == 0;
      if (degree > 2) branch_ids.push_back(ends[i]);
      i = j;
    }
    const std::int64_t branch = static_cast<std::int64_t>(branch_ids.size());
    if (all_two && edges.size() >= 3) {
      candidates.push_back({_order_loop(edges), _pairs(edges), 0});
      continue;
    }
    std::optional<std::vector<std::vector<std::int64_t>>> loops;
    if (branch >= 1 && all_even) loops = _split_loops(edges, context);
    if (!loops) {
      candidates.push_back({{}, _pairs(edges), branch});
      continue;
    }
    for (std::vector<std::int64_t>& loop : *loops) {
      if (loop.size() == 3 && context.is_triangle(loop[0], loop[1], loop[2])) continue;
      Candidate c;
      c.edges.resize(static_cast<Eigen::Index>(loop.size()), 2);
      for (std::size_t i = 0; i < loop.size(); ++i) {
        c.edges.row(i) << loop[i], loop[(i + 1) % loop.size()];
        c.branch += std::binary_search(branch_ids.begin(), branch_ids.end(), loop[i]);
      }
      c.loop = std::move(loop);
      candidates.push_back(std::move(c));
    }
  }

  std::vector<Hole> holes;
  for (const Candidate& c : candidates) {
    bool on_seam = !seam_keys.empty();
    for (Eigen::Index i = 0; on_seam && i < c.edges.rows(); ++i) {
      const std::int64_t a = c.edges(i, 0), b = c.edges(i, 1);
      on_seam = std::binary_search(seam_keys.begin(), seam_keys.end(), std::min(a, b) * base + std::max(a, b));
    }
    if (on_seam && !seams) continue;
    Hole hole;
    hole.edges = c.edges;
    hole.simple = !c.loop.empty();
    hole.branch_vertices = c.branch;
    hole.seam = on_seam;
    _measure(points, c, hole);
    holes.push_back(std::move(hole));
  }
  std::stable_sort(holes.begin(), holes.end(),
                   [](const Hole& a, const Hole& b) { return a.perimeter > b.perimeter; });
  for (std::size_t i = 0; i < holes.size(); ++i) holes[i].index = static_cast<std::int64_t>(i);
  return holes;
}

std::vector<Hole> _find_holes(const PointArray& points, TriangleArray faces, bool seams) {
  const std::int64_t n = points.rows();
  if (faces.rows() == 0 || n == 0) return {};
  if (std::optional<TriangleArray> reduced = _reduced(faces, n)) faces = std::move(*reduced);
  if (faces.rows() == 0) return {};
  if (!seams) return find_holes(points, WeldedTopology(points, std::move(faces)));
  const EdgeStats stats = edge_stats(faces, n);
  const std::int64_t base = std::max<std::int64_t>(n, 1);
  const Mask seam = seam_edges(points, stats.boundary);
  std::vector<std::int64_t> seam_keys;  // ascending, as the boundary is
  for (Eigen::Index i = 0; i < seam.size(); ++i)
    if (seam[i]) seam_keys.push_back(stats.boundary(i, 0) * base + stats.boundary(i, 1));
  return _holes(points, faces, stats.boundary, seam_keys, true);
}

}  // namespace

std::vector<Hole> find_holes(vtkPolyData* mesh, bool seams) {
  MeshBuffers buffers = _tolerant_buffers(mesh);
  return _find_holes(buffers.points, std::move(buffers.triangles), seams);
}

std::vector<Hole> find_holes(const PointArray& points, const TriangleArray& faces, bool seams) {
  return _find_holes(points, faces, seams);
}

std::vector<Hole> find_holes(const PointArray& points, const WeldedTopology& topology) {
  const TriangleArray& all = topology.faces();
  const Eigen::Index m = all.rows();
  if (m == 0 || points.rows() == 0) return {};
  // Triangles with a repeated corner (joining can make some) are left out.
  Mask skip(m);
  for (Eigen::Index t = 0; t < m; ++t)
    skip[t] = all(t, 0) == all(t, 1) || all(t, 1) == all(t, 2) || all(t, 0) == all(t, 2);
  if (!skip.any()) return _holes(points, all, topology.stats().boundary, {}, false);
  TriangleArray reduced(m - skip.count(), 3);
  for (Eigen::Index t = 0, k = 0; t < m; ++t)
    if (!skip[t]) reduced.row(k++) = all.row(t);
  return _holes(points, reduced, edge_stats(topology.edges(), &skip).boundary, {}, false);
}

Mesh holes_polydata(vtkPolyData* mesh, const std::vector<Hole>& holes) {
  const std::int64_t n = mesh ? mesh->GetNumberOfPoints() : 0;
  std::vector<std::int64_t> ids;
  std::int64_t lines = 0;
  for (const Hole& hole : holes) {
    _check_edges(hole.edges, n);
    ids.insert(ids.end(), hole.edges.data(), hole.edges.data() + hole.edges.size());
    lines += hole.edges.rows();
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  auto out = Mesh::New();
  auto coords = vtkSmartPointer<vtkDoubleArray>::New();
  coords->SetNumberOfComponents(3);
  coords->SetNumberOfTuples(static_cast<vtkIdType>(ids.size()));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    double p[3];
    mesh->GetPoint(ids[i], p);
    coords->SetTypedTuple(static_cast<vtkIdType>(i), p);
  }
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetData(coords);
  out->SetPoints(points);

  auto cells = vtkSmartPointer<vtkCellArray>::New();
  cells->AllocateExact(lines, 2 * lines);
  auto hole_of = vtkSmartPointer<vtkIdTypeArray>::New();
  hole_of->SetName("hole");
  hole_of->SetNumberOfTuples(lines);
  vtkIdType line = 0;
  auto local = [&](std::int64_t v) {
    return static_cast<vtkIdType>(std::lower_bound(ids.begin(), ids.end(), v) - ids.begin());
  };
  for (const Hole& hole : holes)
    for (Eigen::Index i = 0; i < hole.edges.rows(); ++i) {
      const vtkIdType pair[2] = {local(hole.edges(i, 0)), local(hole.edges(i, 1))};
      cells->InsertNextCell(2, pair);
      hole_of->SetValue(line++, hole.index);
    }
  out->SetLines(cells);
  out->GetCellData()->AddArray(hole_of);
  return out;
}

}  // namespace tovrik
