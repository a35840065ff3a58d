/*
 * Turns the edges that only one triangle uses into measured, numbered holes. The find_holes
 * overloads differ in how they get a clean triangle table and its boundary: by way of a welded
 * topology when seams are joined, or straight from the mesh's own ids when seams are to be listed.
 * They all end in _holes, which gathers boundary edges into connected pieces, orders or cuts each
 * piece into loops, measures the results and sorts them by perimeter. A Context shared by the
 * pieces of one call builds its costly tables on first use. Edge keys must stay in ascending order
 * throughout, because membership is tested by binary search.
 */
#include "tovrik/holes_internal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <Eigen/Eigenvalues>
#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkDoubleArray.h>
#include <vtkIdTypeArray.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>

#include "tovrik/kernel/surface_internal.h"

namespace tovrik {

namespace {

using Vec3 = Eigen::Vector3d;

// Copies one row into a column vector, so that cross, dot and norm can be applied to it directly.
Vec3 _point(const PointArray& points, std::int64_t i) {
  return Vec3(points(i, 0), points(i, 1), points(i, 2));
}

// The table without triangles that repeat a corner or leave the point table;
// nothing (no copy) when every triangle is sound.
std::optional<TriangleArray> _reduced(const TriangleArray& faces, std::int64_t n) {
  // The range test matters beyond plain indexing: with n = 10, edge (1, 12) would get the key 1 ×
  // 10 + 12 = 22, the same as edge (2, 2).
  auto sound = [&](Eigen::Index t) {
    const std::int64_t a = faces(t, 0), b = faces(t, 1), c = faces(t, 2);
    return a != b && b != c && a != c && a >= 0 && b >= 0 && c >= 0 && a < n && b < n && c < n;
  };
  const Eigen::Index m = faces.rows();
  Eigen::Index bad = 0;
  for (Eigen::Index t = 0; t < m; ++t) bad += !sound(t);
  if (bad == 0) return std::nullopt;
  // Sized exactly from the first pass, so both passes must use the same test.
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
  // Holds references only, so the three tables must outlive the object. The base is at least 1 and
  // must match the one _holes uses for its seam keys.
  Context(const PointArray& points, const TriangleArray& faces, const EdgeArray& boundary)
      : points_(points), faces_(faces), boundary_(boundary),
        base_(std::max<std::int64_t>(points.rows(), 1)) {}

  const PointArray& points() const { return points_; }
  std::int64_t base() const { return base_; }

  // The directed keys (a × base + b) of the boundary edges as their triangle runs
  // them, ascending.
  const std::vector<std::int64_t>& directed() {
    if (!directed_) {
      // One flag per mesh vertex, a cheap filter that spares most interior edges the binary search
      // below.
      std::vector<char> on_rim(static_cast<std::size_t>(points_.rows()), 0);
      std::vector<std::int64_t> keys(static_cast<std::size_t>(boundary_.rows()));
      for (Eigen::Index i = 0; i < boundary_.rows(); ++i) {
        on_rim[boundary_(i, 0)] = on_rim[boundary_(i, 1)] = 1;
        // The boundary rows are (lower, higher) in ascending key order, so this list is already
        // sorted for the search.
        keys[i] = boundary_(i, 0) * base_ + boundary_(i, 1);
      }
      std::vector<std::int64_t> out;
      out.reserve(keys.size());
      for (Eigen::Index t = 0; t < faces_.rows(); ++t) {
        for (int s = 0; s < 3; ++s) {
          const std::int64_t a = faces_(t, s), b = faces_(t, (s + 1) % 3);
          if (!on_rim[a] || !on_rim[b]) continue;
          const std::int64_t key = std::min(a, b) * base_ + std::max(a, b);
          // Two rim vertices may also be joined by an interior edge, so the undirected key
          // decides. With base 10, a triangle running 7 to 2 is looked up as 27 and stored as 72,
          // which keeps its direction.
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
    // Corners are sorted within each triangle and again in the query, so neither winding nor
    // starting corner matters: (9, 4, 7) and (7, 9, 4) both become 4, 7, 9.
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
  // The two compact vertex numbers of edge i sit at 2i and 2i + 1.
  std::vector<std::int64_t> ends(2 * k);
  std::vector<std::int64_t> start(verts.size() + 1, 0);
  for (std::int64_t i = 0; i < k; ++i)
    for (int c = 0; c < 2; ++c) {
      ends[2 * i + c] = local(edges(i, c));
      // Counts go one slot to the right, so that the running sum gives each vertex's first place
      // in incident: degrees 2, 1, 3 become offsets 0, 2, 3, 6.
      ++start[ends[2 * i + c] + 1];
    }
  for (std::size_t v = 0; v < verts.size(); ++v) start[v + 1] += start[v];
  std::vector<std::int64_t> incident(2 * k);
  // A moving write position per vertex; start itself must stay unchanged for the search below.
  std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
  for (std::int64_t i = 0; i < k; ++i)
    for (int c = 0; c < 2; ++c) incident[fill[ends[2 * i + c]]++] = i;

  std::vector<std::vector<std::int64_t>> pieces;
  std::vector<char> taken(static_cast<std::size_t>(k), 0);
  std::vector<std::int64_t> stack;
  // Scanning rows upwards makes each piece begin at its smallest-key edge and fixes the order of
  // the pieces, which later settles ties between equal perimeters.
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
            // Marked when pushed, not when popped, so an edge reachable through several neighbours
            // enters the stack once.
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
  // Each edge is stored in both directions, so after sorting the two neighbours of a vertex lie
  // side by side. This relies on every vertex having exactly two edges, which _holes checks before
  // calling.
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
  // Edges 0-1, 1-2 and 0-2 give 0, then 1, then 2, and the next step is 0 again, which ends the
  // walk without repeating it. The size limit bounds the walk should it fail to return to its
  // start.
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
  // Builds the directed keys on the first branched piece; later pieces of the same call reuse
  // them.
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
  // Gives a mesh id its place in the ascending verts; heads, incoming and position are all indexed
  // by that place.
  auto local = [&](std::int64_t v) {
    return static_cast<std::size_t>(std::lower_bound(verts.begin(), verts.end(), v) - verts.begin());
  };
  std::vector<std::vector<std::int64_t>> heads(count);  // global ids of unused heads
  std::vector<std::int64_t> incoming(count, 0);
  std::vector<std::size_t> order;  // vertices with outgoing edges, first-received order
  for (auto [a, b] : edges) {
    // Each edge is turned to the direction its triangle runs it. An edge found in neither
    // direction makes the whole piece uncuttable.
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
  // A walk that enters a vertex must be able to leave it, so edges in and out must balance. An
  // even degree is not enough: four edges may be three out and one in.
  for (std::size_t v = 0; v < count; ++v)
    if (static_cast<std::int64_t>(heads[v].size()) != incoming[v]) return std::nullopt;

  // Fetched only after the tests above, so a piece refused there does not cause the vertex normals
  // to be computed.
  const PointArray& normals = context.normals();
  std::vector<std::vector<std::int64_t>> loops;
  std::vector<std::int64_t> position(count, -1);  // place on the current path
  std::vector<std::int64_t> path;
  std::size_t next_start = 0;
  // Each pass starts at a vertex that still has unused outgoing edges and walks until it is back
  // there with none left. Every step uses up one edge, so the walks end.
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
      // At the start of a walk there is no arriving direction to measure a turn from, so the first
      // stored edge is taken.
      if (out.size() > 1 && previous >= 0) {
        const Vec3 pv = _point(points, v);
        const Vec3 d_in = pv - _point(points, previous);
        const Vec3 nv = _point(normals, v);
        std::vector<std::pair<double, std::int64_t>> turns;
        turns.reserve(out.size());
        for (std::int64_t w : out) {
          const Vec3 d_out = _point(points, w) - pv;
          // Signed turning angle about the vertex normal, smallest first, so the rightmost turn
          // wins. Arriving along +x with normal +z, leaving along -y gives -90 degrees and is
          // taken before +y at +90.
          turns.emplace_back(std::atan2(nv.dot(d_in.cross(d_out)), d_in.dot(d_out)), w);
        }
        std::stable_sort(turns.begin(), turns.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = turns[i].second;
      }
      const std::int64_t w = out.front();
      out.erase(out.begin());
      const std::size_t lw = local(w);
      // Meeting a vertex already on the path closes a loop. With path 5, 8, 3, 9 and next vertex
      // 8, the loop 8, 3, 9 is cut off and the path goes on from 5, 8.
      if (position[lw] >= 0) {
        const std::int64_t at = position[lw];
        loops.emplace_back(path.begin() + at, path.end());
        // The cut-off vertices must be cleared so that a later loop may pass through them again;
        // the shared vertex keeps its place.
        for (std::size_t i = static_cast<std::size_t>(at) + 1; i < path.size(); ++i) position[local(path[i])] = -1;
        path.resize(static_cast<std::size_t>(at) + 1);
        // If the start still has unused edges, the walk continues from it and cuts further loops.
        if (w == start && heads[lw].empty()) break;
      } else {
        position[lw] = static_cast<std::int64_t>(path.size());
        path.push_back(w);
      }
      // After a cut this is the last vertex of the closed loop, not the path's previous entry, so
      // the next turn is judged from the edge that really arrived.
      previous = v;
    }
    for (std::int64_t p : path) position[local(p)] = -1;
  }
  // A single loop too short to be a polygon rejects the whole cut, and the caller keeps the piece
  // as one non-simple hole.
  for (const auto& loop : loops)
    if (loop.size() < 3) return std::nullopt;
  return loops;
}

// One hole before numbering.
struct Candidate {
  // Its emptiness is what _measure and _holes read to tell the two kinds of hole apart.
  std::vector<std::int64_t> loop;  // empty for a non-simple hole
  EdgeArray edges;
  std::int64_t branch = 0;
};

// The steps build on each other: the perimeter scales the area threshold, the centre serves the
// plane fit, and the final normal is needed for both area and flatness.
void _measure(const PointArray& points, const Candidate& candidate, Hole& hole) {
  const EdgeArray& edges = candidate.edges;
  const bool simple = !candidate.loop.empty();
  double perimeter = 0.0;
  for (Eigen::Index i = 0; i < edges.rows(); ++i)
    perimeter += (_point(points, edges(i, 0)) - _point(points, edges(i, 1))).norm();
  hole.perimeter = perimeter;

  std::vector<std::int64_t> ids;
  if (simple) {
    // Walking order is kept because the vector area below depends on consecutive vertices.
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
  // Fewer than three points fix no plane, so the normal stays +z.
  if (k >= 3) {
    Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
    for (std::int64_t v : ids) {
      const Vec3 r = _point(points, v) - center;
      scatter += r * r.transpose();
    }
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(scatter);
    // The solver returns eigenvalues in ascending order, so column 0 is the direction of least
    // spread. Its sign is arbitrary until the vector area settles it.
    normal = solver.eigenvectors().col(0).normalized();
    if (!normal.allFinite() || normal.norm() == 0) normal = Vec3(0, 0, 1);
  }
  double area = 0.0;
  if (simple) {
    Vec3 vector_area = Vec3::Zero();
    // Half the sum of cross products around the loop. For a unit square each of the four products
    // has length 0.5, which adds up to 2 and halves to an area of 1.
    for (std::size_t i = 0; i < k; ++i) {
      const Vec3 r0 = _point(points, ids[i]) - center;
      const Vec3 r1 = _point(points, ids[(i + 1) % k]) - center;
      vector_area += r0.cross(r1);
    }
    vector_area *= 0.5;
    const double size = vector_area.norm();
    // Measured against the squared perimeter, so the test does not depend on the unit. A loop
    // whose parts cancel, such as a symmetric figure eight, has no usable direction and keeps the
    // fitted normal.
    if (size > 1e-12 * perimeter * perimeter) {
      const double agreement = vector_area.dot(normal) / size;
      // With the limit at 0.9, an agreement of 0.95 keeps the fitted normal, -0.95 flips it, and
      // 0.5 or -0.5 replaces it by the vector area's own direction.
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
    // The largest box side, not the greatest distance between two vertices: a 3 by 4 rectangle
    // along the axes gives 4, not 5.
    diameter = (hi - lo).maxCoeff();
  }
  hole.diameter = diameter;
  double squares = 0.0;
  for (std::int64_t v : ids) {
    const double d = (_point(points, v) - center).dot(normal);
    squares += d * d;
  }
  const double rms = k > 0 ? std::sqrt(squares / static_cast<double>(k)) : 0.0;
  // Dividing by the diameter makes the value independent of size: an RMS distance of 0.1 across a
  // diameter of 10 gives 0.01, which counts as flat under FLAT_TOLERANCE.
  hole.flatness = diameter > 0 ? rms / diameter : 0.0;
}

EdgeArray _pairs(const std::vector<std::pair<std::int64_t, std::int64_t>>& edges) {
  EdgeArray out(static_cast<Eigen::Index>(edges.size()), 2);
  for (std::size_t i = 0; i < edges.size(); ++i) out.row(i) << edges[i].first, edges[i].second;
  return out;
}

}  // namespace

Mask seam_edges(const PointArray& points, const EdgeArray& edges) { return coincident_edges(points, edges); }

// Returns a table of its own, because the topology built here is gone once the statement ends.
TriangleArray weld_seams(const PointArray& points, const TriangleArray& faces) {
  return WeldedTopology(points, faces).faces();
}

// The inner call takes a Surface and so picks another overload rather than recursing. The
// argument's arrays are moved into that Surface.
MeshBuffers welded_surface(MeshBuffers mesh) {
  const Surface welded = welded_surface(Surface(std::move(mesh.points), std::move(mesh.triangles)));
  return {welded.points(), welded.faces()};
}

namespace {

// The holes of a table without repeated corners, given its boundary edges (ascending
// key order) and the keys of those that lie on split seams.
std::vector<Hole> _holes(const PointArray& points, const TriangleArray& faces, const EdgeArray& boundary,
                         const std::vector<std::int64_t>& seam_keys, bool seams) {
  // The boundary must describe exactly the triangles in faces, since Context looks up the edges'
  // directions there.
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
    // A vertex's degree is the length of its run: edges 1-2, 2-3 and 1-3 sort to 1, 1, 2, 2, 3, 3,
    // so every degree is two.
    bool all_two = true, all_even = true;
    for (std::size_t i = 0; i < ends.size();) {
      std::size_t j = i;
      while (j < ends.size() && ends[j] == ends[i]) ++j;
      const std::size_t degree = j - i;
      all_two = all_two && degree == 2;
      all_even = all_even && degree % 2 == 0;
      // Collected in ascending order, which the binary search over the cut loops needs.
      if (degree > 2) branch_ids.push_back(ends[i]);
      i = j;
    }
    const std::int64_t branch = static_cast<std::int64_t>(branch_ids.size());
    // A connected piece with two edges at every vertex is a single cycle, so it needs neither
    // triangle directions nor normals.
    if (all_two && edges.size() >= 3) {
      candidates.push_back({_order_loop(edges), _pairs(edges), 0});
      continue;
    }
    std::optional<std::vector<std::vector<std::int64_t>>> loops;
    // Each passage of a loop through a vertex uses two edges, so an odd degree rules out a full
    // cut.
    if (branch >= 1 && all_even) loops = _split_loops(edges, context);
    if (!loops) {
      candidates.push_back({{}, _pairs(edges), branch});
      continue;
    }
    for (std::vector<std::int64_t>& loop : *loops) {
      // Such a loop runs around a triangle already in the table, for instance one touching the
      // rest of the mesh at a single vertex, so there is no opening to list.
      if (loop.size() == 3 && context.is_triangle(loop[0], loop[1], loop[2])) continue;
      Candidate c;
      c.edges.resize(static_cast<Eigen::Index>(loop.size()), 2);
      for (std::size_t i = 0; i < loop.size(); ++i) {
        c.edges.row(i) << loop[i], loop[(i + 1) % loop.size()];
        // Adds 1 for each loop vertex that branches in the whole piece, even though within this
        // loop it has only two edges.
        c.branch += std::binary_search(branch_ids.begin(), branch_ids.end(), loop[i]);
      }
      c.loop = std::move(loop);
      candidates.push_back(std::move(c));
    }
  }

  std::vector<Hole> holes;
  for (const Candidate& c : candidates) {
    // Stays true only while every edge is found among the seam keys; one edge off the seam makes
    // it an ordinary hole.
    bool on_seam = !seam_keys.empty();
    for (Eigen::Index i = 0; on_seam && i < c.edges.rows(); ++i) {
      const std::int64_t a = c.edges(i, 0), b = c.edges(i, 1);
      // The edges of a cut loop run in walking direction, so the ends are put in order before the
      // key is formed.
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
  // Stability keeps equal perimeters in the order of their pieces, and numbering has to wait until
  // the order is final.
  std::stable_sort(holes.begin(), holes.end(),
                   [](const Hole& a, const Hole& b) { return a.perimeter > b.perimeter; });
  for (std::size_t i = 0; i < holes.size(); ++i) holes[i].index = static_cast<std::int64_t>(i);
  return holes;
}

// Takes the triangles by value because they may be replaced by the reduced table and are then
// moved into the topology.
std::vector<Hole> _find_holes(const PointArray& points, TriangleArray faces, bool seams) {
  const std::int64_t n = points.rows();
  if (faces.rows() == 0 || n == 0) return {};
  if (std::optional<TriangleArray> reduced = _reduced(faces, n)) faces = std::move(*reduced);
  if (faces.rows() == 0) return {};
  if (!seams) return find_holes(points, WeldedTopology(points, std::move(faces)));
  const EdgeStats stats = edge_stats(faces, n);
  const std::int64_t base = std::max<std::int64_t>(n, 1);
  // One flag per boundary row, so the mask and the boundary can be read with the same index.
  const Mask seam = seam_edges(points, stats.boundary);
  std::vector<std::int64_t> seam_keys;  // ascending, as the boundary is
  for (Eigen::Index i = 0; i < seam.size(); ++i)
    if (seam[i]) seam_keys.push_back(stats.boundary(i, 0) * base + stats.boundary(i, 1));
  return _holes(points, faces, stats.boundary, seam_keys, true);
}

}  // namespace

std::vector<Hole> find_holes(vtkPolyData* mesh, bool seams) { return find_holes(surface_of(mesh), seams); }

// Uses the surface's own topology when seams are joined and no triangle has to be dropped.
// Otherwise _find_holes works on a copy of the triangles, as the surface's topology would still
// include the unsound ones.
std::vector<Hole> find_holes(const Surface& surface, bool seams) {
  const PointArray& points = surface.points();
  const TriangleArray& faces = surface.faces();
  const std::int64_t n = points.rows();
  if (faces.rows() == 0 || n == 0) return {};
  // A surface whose triangles are all sound is read through its own welded topology.
  if (!seams && !_reduced(faces, n)) return find_holes(points, surface.topology());
  return _find_holes(points, faces, seams);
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
  // If vertices 9 and 12 are seam copies, a triangle (4, 9, 12) becomes (4, 9, 9) after joining
  // and has to be skipped.
  for (Eigen::Index t = 0; t < m; ++t)
    skip[t] = all(t, 0) == all(t, 1) || all(t, 1) == all(t, 2) || all(t, 0) == all(t, 2);
  if (!skip.any()) return _holes(points, all, topology.stats().boundary, {}, false);
  TriangleArray reduced(m - skip.count(), 3);
  for (Eigen::Index t = 0, k = 0; t < m; ++t)
    if (!skip[t]) reduced.row(k++) = all.row(t);
  // The skip mask leaves the same triangles out of the edge counts as out of the reduced table, so
  // the two stay consistent.
  return _holes(points, reduced, edge_stats(topology.edges(), &skip).boundary, {}, false);
}

Mesh holes_polydata(vtkPolyData* mesh, const std::vector<Hole>& holes) {
  // A null mesh counts as having no points. The edges are checked before any id reaches GetPoint.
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
  // A double array handed to vtkPoints keeps full precision, where vtkPoints would otherwise store
  // floats by default.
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
  // Room for one cell per line and two point ids per cell.
  cells->AllocateExact(lines, 2 * lines);
  auto hole_of = vtkSmartPointer<vtkIdTypeArray>::New();
  hole_of->SetName("hole");
  hole_of->SetNumberOfTuples(lines);
  vtkIdType line = 0;
  // The place of an id in the sorted list is its new point number: with ids 3, 8, 20, the edge (8,
  // 20) becomes (1, 2).
  auto local = [&](std::int64_t v) {
    return static_cast<vtkIdType>(std::lower_bound(ids.begin(), ids.end(), v) - ids.begin());
  };
  for (const Hole& hole : holes)
    for (Eigen::Index i = 0; i < hole.edges.rows(); ++i) {
      const vtkIdType pair[2] = {local(hole.edges(i, 0)), local(hole.edges(i, 1))};
      cells->InsertNextCell(2, pair);
      // Advances together with the inserted cells, so the value at each position belongs to the
      // line of the same number.
      hole_of->SetValue(line++, hole.index);
    }
  out->SetLines(cells);
  out->GetCellData()->AddArray(hole_of);
  return out;
}

}  // namespace tovrik
