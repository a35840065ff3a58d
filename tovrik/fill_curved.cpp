// Curved Fill: the rim laid out in the plane, the lattice of interior points, their
// triangulation with every rim edge kept, and the fairing solve that places the
// new points on a smooth surface continuing the mesh around the hole.
//
// Notation: n rim points, k interior points; 2D triangles index the rim points
// first, then the interior points. Vertex pairs are compared as (lower, higher)
// pairs of 64-bit ids, so no key can overflow whatever the mesh's size.
#include "tovrik/fill_internal.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <numeric>
#include <unordered_map>

#include <Eigen/SparseCholesky>

#include "tovrik/holes_internal.h"
#include "tovrik/kdtree.h"
#include "tovrik/triangulate.h"
#include "tovrik/union_find.h"

namespace tovrik {

namespace {

constexpr double PI = 3.14159265358979323846;

using VertexPair = std::pair<std::int64_t, std::int64_t>;

// Putting the lower id first gives an edge one key whichever way a triangle runs along it, so (7,
// 3) and (3, 7) both become (3, 7). Every sorted edge list and the edge map of FlipMesh rely on
// this.
VertexPair unordered(std::int64_t a, std::int64_t b) { return a < b ? VertexPair{a, b} : VertexPair{b, a}; }

// Twice the signed area of the triangle a, b, c in the plane.
double orient(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& c) {
  return (b.x() - a.x()) * (c.y() - a.y()) - (b.y() - a.y()) * (c.x() - a.x());
}

// An exact zero gives 0, not a side. Products of two signs are therefore negative only when both
// values are non-zero and opposite.
int sign(double x) { return (x > 0) - (x < 0); }

// Whether the segments a–b and p–q cross at a point inside both: each pair of ends
// lies strictly on opposite sides of the other segment's line.
bool cross_strictly(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& p,
                    const Eigen::Vector2d& q) {
  // An end lying exactly on the other line makes a product 0 and the test false. Segments that
  // share an end, touch or run along each other therefore do not count as crossing, and force_edge
  // depends on that for edges that start at one of its own ends.
  return sign(orient(a, b, p)) * sign(orient(a, b, q)) < 0 &&
         sign(orient(p, q, a)) * sign(orient(p, q, b)) < 0;
}

// The shoelace area of the closed polygon, taken about its mean for precision.
double signed_area(const UvArray& uv) {
  // The result is positive for a counterclockwise polygon and negative for a clockwise one;
  // callers take the absolute value when they need a size. A unit square about its mean has four
  // terms of 0.5, so twice is 2 and the area 1.
  const Eigen::Index n = uv.rows();
  if (n < 3) return 0.0;
  const Eigen::RowVector2d mean = uv.colwise().mean();
  double twice = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    const Eigen::RowVector2d a = uv.row(i) - mean, b = uv.row((i + 1) % n) - mean;
    twice += a.x() * b.y() - a.y() * b.x();
  }
  return twice / 2;
}

double largest_side(const UvArray& uv) {
  // This is the longer side of the bounding box. Its square scales the sliver limit, which makes
  // that limit independent of the mesh's units.
  if (uv.rows() == 0) return 0.0;
  return (uv.colwise().maxCoeff() - uv.colwise().minCoeff()).maxCoeff();
}

// The checks a triangulation of the polygon with its interior points must pass:
// the count of any such triangulation, the polygon's area, no sliver, and every
// rim edge present. `all` holds the rim points followed by the interior points.
bool valid_fill(const std::vector<Point2>& all, const TriangleArray& tris, Eigen::Index n, Eigen::Index k,
                double area, double side) {
  // A simple polygon of n corners with k points inside always splits into n − 2 + 2k triangles. A
  // square with one interior point gives 4 − 2 + 2 = 4. A different count means a point was left
  // out or triangles cover something else.
  if (tris.rows() != n - 2 + 2 * k) return false;
  double sum = 0.0, smallest = std::numeric_limits<double>::infinity();
  std::vector<VertexPair> edges;
  edges.reserve(static_cast<std::size_t>(3 * tris.rows()));
  for (Eigen::Index t = 0; t < tris.rows(); ++t) {
    const double twice = orient(all[tris(t, 0)], all[tris(t, 1)], all[tris(t, 2)]);
    sum += twice / 2;
    smallest = std::min(smallest, twice);
    for (int j = 0; j < 3; ++j) edges.push_back(unordered(tris(t, j), tris(t, (j + 1) % 3)));
  }
  // Both limits are written as negated comparisons so that a NaN fails them. The sum is signed, so
  // a triangle turned the wrong way lowers it and misses the polygon's area.
  if (!(std::abs(sum - area) <= 1e-6 * area)) return false;
  // The smallest doubled area has to be positive as well as above the limit, so this also rejects
  // any clockwise triangle. Callers must turn the triangles counterclockwise first.
  if (!(smallest > 1e-12 * side * side)) return false;
  // An edge shared by two triangles stands in the list twice, which does no harm to the binary
  // search for rim edges. Index n − 1 wraps to 0, so the closing edge is checked too.
  std::sort(edges.begin(), edges.end());
  for (Eigen::Index i = 0; i < n; ++i)
    if (!std::binary_search(edges.begin(), edges.end(), unordered(i, (i + 1) % n))) return false;
  return true;
}

// The order fixes the numbering used by everything that reads the triangles: ids below n are rim
// points in rim order, and interior point j is n + j.
std::vector<Point2> rim_and_interior(const UvArray& uv, const UvArray& interior) {
  std::vector<Point2> all;
  all.reserve(static_cast<std::size_t>(uv.rows() + interior.rows()));
  for (Eigen::Index i = 0; i < uv.rows(); ++i) all.emplace_back(uv(i, 0), uv(i, 1));
  for (Eigen::Index i = 0; i < interior.rows(); ++i) all.emplace_back(interior(i, 0), interior(i, 1));
  return all;
}

TriangleArray to_table(const std::vector<std::array<std::int64_t, 3>>& tris) {
  TriangleArray out(static_cast<Eigen::Index>(tris.size()), 3);
  for (std::size_t t = 0; t < tris.size(); ++t)
    out.row(static_cast<Eigen::Index>(t)) << tris[t][0], tris[t][1], tris[t][2];
  return out;
}

// A mutable 2D triangulation with the triangles at every edge and every vertex,
// kept up to date through edge flips.
class FlipMesh {
 public:
  // Each triangle is entered under its three corners and three edges. Corner ids must lie below
  // n_points, because they index the vertex lists directly, and an edge has room for two triangles
  // only.
  FlipMesh(std::vector<std::array<std::int64_t, 3>> tris, std::size_t n_points)
      : tris_(std::move(tris)), at_vertex_(n_points) {
    for (std::size_t t = 0; t < tris_.size(); ++t)
      for (int j = 0; j < 3; ++j) {
        at_vertex_[static_cast<std::size_t>(tris_[t][j])].push_back(static_cast<std::int64_t>(t));
        add_to_edge(tris_[t][j], tris_[t][(j + 1) % 3], static_cast<std::int64_t>(t));
      }
  }

  const std::vector<std::array<std::int64_t, 3>>& triangles() const { return tris_; }
  std::vector<std::array<std::int64_t, 3>>& triangles() { return tris_; }
  const std::vector<std::int64_t>& at_vertex(std::int64_t v) const { return at_vertex_[static_cast<std::size_t>(v)]; }
  bool has_edge(std::int64_t a, std::int64_t b) const { return edges_.count(unordered(a, b)) > 0; }

  // The triangles at an edge: the second is −1 on the hull, both −1 for no edge.
  std::array<std::int64_t, 2> at_edge(std::int64_t a, std::int64_t b) const {
    auto it = edges_.find(unordered(a, b));
    return it == edges_.end() ? std::array<std::int64_t, 2>{-1, -1} : it->second;
  }

  // The corner of triangle t that is neither a nor b.
  std::int64_t third(std::int64_t t, std::int64_t a, std::int64_t b) const {
    // The answer is the apex opposite the edge a–b, as long as t really holds both ends. If it
    // does not, the first corner that differs from both comes back.
    for (std::int64_t v : tris_[static_cast<std::size_t>(t)])
      if (v != a && v != b) return v;
    return -1;
  }

  // Replaces the triangles (p, q, r) and (p, q, s) at the edge p–q by (p, s, r) and
  // (s, q, r): the edge p–q becomes r–s.
  void flip(std::int64_t p, std::int64_t q) {
    // The edge must have a triangle on both sides; callers check this before they flip. The pair
    // is a copy, so it stays usable after the map entry is erased below.
    const auto [t1, t2] = at_edge(p, q);
    const std::int64_t r = third(t1, p, q), s = third(t2, p, q);
    edges_.erase(unordered(p, q));
    // Of the four outer edges only two change owner: q–r passes from t1 to t2 and p–s from t2 to
    // t1. The edges p–r and q–s keep their triangles and need no update.
    replace_on_edge(q, r, t1, t2);
    replace_on_edge(p, s, t2, t1);
    edges_[unordered(r, s)] = {t1, t2};
    tris_[static_cast<std::size_t>(t1)] = {p, s, r};
    tris_[static_cast<std::size_t>(t2)] = {s, q, r};
    // Vertex p no longer belongs to t2 and q no longer to t1, while r and s each gain a triangle.
    // force_edge starts its walk from these lists, so a stale entry would send it into a triangle
    // that does not touch its start.
    drop(at_vertex_[static_cast<std::size_t>(p)], t2);
    drop(at_vertex_[static_cast<std::size_t>(q)], t1);
    at_vertex_[static_cast<std::size_t>(r)].push_back(t2);
    at_vertex_[static_cast<std::size_t>(s)].push_back(t1);
  }

 private:
  struct PairHash {
    std::size_t operator()(const VertexPair& e) const {
      return std::hash<std::int64_t>()(e.first * 0x9E3779B97F4A7C15ULL ^ e.second);
    }
  };

  void add_to_edge(std::int64_t a, std::int64_t b, std::int64_t t) {
    // The first triangle to name an edge takes slot 0 and leaves −1 in slot 1. The second fills
    // slot 1, so a −1 that remains marks a hull edge.
    auto [it, added] = edges_.try_emplace(unordered(a, b), std::array<std::int64_t, 2>{t, -1});
    if (!added) it->second[1] = t;
  }
  void replace_on_edge(std::int64_t a, std::int64_t b, std::int64_t from, std::int64_t to) {
    auto& pair = edges_[unordered(a, b)];
    for (auto& t : pair)
      if (t == from) t = to;
  }
  static void drop(std::vector<std::int64_t>& list, std::int64_t t) {
    list.erase(std::remove(list.begin(), list.end(), t), list.end());
  }

  std::vector<std::array<std::int64_t, 3>> tris_;
  std::vector<std::vector<std::int64_t>> at_vertex_;
  std::unordered_map<VertexPair, std::array<std::int64_t, 2>, PairHash> edges_;
};

// Forces the edge a–b into the triangulation by flipping the edges that cross it
// (Sloan's method); false when the walk or the flips cannot get there.
bool force_edge(FlipMesh& mesh, const std::vector<Point2>& p, std::int64_t a, std::int64_t b) {
  const Point2 &pa = p[static_cast<std::size_t>(a)], &pb = p[static_cast<std::size_t>(b)];
  auto at = [&](std::int64_t v) -> const Point2& { return p[static_cast<std::size_t>(v)]; };
  // The triangle at a whose opposite edge the segment a–b crosses.
  std::int64_t current = -1, u = -1, w = -1;
  // Of the triangles around a, the one sought has a far edge that the segment crosses strictly. If
  // the segment leaves a exactly through another vertex there is none, and the function gives up
  // instead of guessing a side.
  for (std::int64_t t : mesh.at_vertex(a)) {
    const auto& tri = mesh.triangles()[static_cast<std::size_t>(t)];
    std::int64_t others[2], count = 0;
    for (std::int64_t v : tri)
      if (v != a) others[count++] = v;
    if (count == 2 && cross_strictly(pa, pb, at(others[0]), at(others[1]))) {
      current = t;
      u = others[0];
      w = others[1];
      break;
    }
  }
  if (current < 0) return false;
  // Walk towards b through the triangles the segment passes, listing crossed edges.
  std::deque<VertexPair> queue{{u, w}};
  // The straight segment enters a triangle at most once, so taking more steps than there are
  // triangles means rounding has sent the walk in a circle.
  const std::size_t walk_limit = mesh.triangles().size() + 3;
  for (std::size_t step = 0;; ++step) {
    if (step > walk_limit) return false;
    const auto pair = mesh.at_edge(u, w);
    // The triangle on the other side of the crossed edge comes next. A −1 here means the walk has
    // left the hull before reaching b.
    const std::int64_t next = pair[0] == current ? pair[1] : pair[0];
    if (next < 0) return false;
    const std::int64_t v = mesh.third(next, u, w);
    if (v == b) break;
    // A vertex exactly on the segment would split the edge a–b in two, so the edge cannot exist as
    // a single one and the attempt fails.
    const int side = sign(orient(pa, pb, at(v)));
    if (side == 0) return false;
    // u and w must stay on opposite sides of the segment. The new vertex v replaces the one on its
    // own side, so u–w is again the edge through which the segment leaves the triangle.
    if (side == sign(orient(pa, pb, at(u))))
      u = v;
    else
      w = v;
    current = next;
    queue.push_back({u, w});
  }
  const std::size_t crossed = queue.size();
  // Edges that cannot be flipped yet return to the queue and could circulate without end, so the
  // work is capped. Three crossed edges allow 20 · 9 + 100 = 280 steps.
  const std::size_t limit = 20 * crossed * crossed + 100;
  for (std::size_t step = 0; step < limit && !queue.empty(); ++step) {
    const auto [e0, e1] = queue.front();
    queue.pop_front();
    const auto pair = mesh.at_edge(e0, e1);
    if (pair[0] < 0 || pair[1] < 0) return false;
    const std::int64_t r = mesh.third(pair[0], e0, e1), s = mesh.third(pair[1], e0, e1);
    // The other diagonal r–s must cross e0–e1 strictly, otherwise the flip would produce
    // overlapping or flat triangles. Flips of neighbouring edges change this quadrilateral, so the
    // edge goes to the back of the queue and gets another turn.
    if (!cross_strictly(at(r), at(s), at(e0), at(e1))) {
      queue.push_back({e0, e1});  // not a strictly convex quadrilateral yet
      continue;
    }
    mesh.flip(e0, e1);
    // The new diagonal may still cross a–b and then has to be removed in turn. If it ends at a or
    // b the strict test is false, so the wanted edge itself never enters the queue.
    if (cross_strictly(pa, pb, at(r), at(s))) queue.push_back({r, s});
  }
  // No crossing edge is left once the queue is empty, and the edge a–b is then present. Edges
  // still queued when the step limit runs out make this a failure.
  return queue.empty();
}

}  // namespace

// Lays the rim around the unit circle, each point at an angle proportional to its distance along
// the rim, so that a rim overlapping itself in projection still becomes a simple polygon. The
// second result is the lattice spacing to use there. Four equal steps land at 0°, 90°, 180° and
// 270°.
std::pair<UvArray, double> _disk_layout(const PointArray& ring) {
  const Eigen::Index n = ring.rows();
  // A unit disc has the area π, so this spacing puts about MAX_FILL_POINTS lattice points in it:
  // √(π / (0.866 · 20000)) is about 0.0135.
  const double floor_spacing = std::sqrt(PI / (LATTICE_CELL_AREA * static_cast<double>(MAX_FILL_POINTS)));
  UvArray uv(n, 2);
  if (n == 0) return {uv, floor_spacing};
  std::vector<double> steps(static_cast<std::size_t>(n));
  double total = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    steps[static_cast<std::size_t>(i)] = (ring.row((i + 1) % n) - ring.row(i)).norm();
    total += steps[static_cast<std::size_t>(i)];
  }
  // If every rim point coincides the length is zero; the tiny floor prevents a division by zero
  // and all angles become 0.
  total = std::max(total, 1e-300);
  double before = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double angle = 2 * PI * before / total;
    uv.row(i) << std::cos(angle), std::sin(angle);
    before += steps[static_cast<std::size_t>(i)];
  }
  // The spacing follows the mean arc between rim points until the floor takes over. With 100
  // points it is 2π / 100, about 0.063; with 1000 points the arc would be 0.0063, so the floor of
  // about 0.0135 is used.
  return {uv, std::max(2 * PI / static_cast<double>(n), floor_spacing)};
}

// Fills the polygon with a triangular lattice by scan lines: find where each lattice row crosses
// the rim, keep the columns between paired crossings, then drop points too close to the rim. Bad
// input or no room inside gives an empty table, which callers treat as a patch without interior
// points.
UvArray _lattice_inside(const UvArray& uv, double spacing) {
  const Eigen::Index n = uv.rows();
  if (n < 3 || !(spacing > 0) || !std::isfinite(spacing) || !uv.allFinite()) return UvArray(0, 2);
  const double xmin = uv.col(0).minCoeff(), xmax = uv.col(0).maxCoeff();
  const double ymin = uv.col(1).minCoeff(), ymax = uv.col(1).maxCoeff();
  // Rows of equilateral triangles with side `spacing` lie spacing · √3 / 2 apart. Together with
  // the half-step shift of odd rows, this makes all neighbours equally distant.
  const double h = spacing * std::sqrt(3.0) / 2;
  auto count_below = [](double start, double step, double end) {
    // How many of start, start + step, ... lie below end.
    std::int64_t count = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil((end - start) / step)));
    while (count > 0 && start + static_cast<double>(count - 1) * step >= end) --count;
    while (start + static_cast<double>(count) * step < end) ++count;
    return count;
  };
  const std::int64_t rows = count_below(ymin, h, ymax + spacing);
  const std::int64_t cols = count_below(xmin, spacing, xmax + spacing);
  if (rows == 0 || cols == 0) return UvArray(0, 2);

  // Where every edge crosses the rows (half-open in y, so a vertex on a row counts
  // once and horizontal edges never).
  std::vector<std::pair<std::int64_t, double>> crossings;
  // The test on the direction of y below also avoids a division by zero for horizontal edges.
  // Starting at the row under the lower end skips the rows that cannot meet the edge.
  for (Eigen::Index i = 0; i < n; ++i) {
    const Eigen::RowVector2d a = uv.row(i), b = uv.row((i + 1) % n);
    if (a.y() == b.y()) continue;
    const double lo = std::min(a.y(), b.y()), hi = std::max(a.y(), b.y());
    for (std::int64_t r = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor((lo - ymin) / h)));
         r < rows; ++r) {
      const double y = ymin + static_cast<double>(r) * h;
      if (y >= hi) break;
      if (y < lo) continue;
      crossings.push_back({r, a.x() + (y - a.y()) * (b.x() - a.x()) / (b.y() - a.y())});
    }
  }
  // Pairs sort by row and then by x, so the crossings of one row stand together from left to
  // right, ready to be paired.
  std::sort(crossings.begin(), crossings.end());

  std::vector<Eigen::Vector2d> candidates;
  std::vector<std::int64_t> row_columns;
  for (std::size_t first = 0; first < crossings.size();) {
    std::size_t last = first;
    while (last < crossings.size() && crossings[last].first == crossings[first].first) ++last;
    const std::int64_t r = crossings[first].first;
    const double y = ymin + static_cast<double>(r) * h;
    const double shift = r % 2 == 1 ? spacing / 2 : 0.0;
    row_columns.clear();
    // Spans pair the crossings from the right end of the row.
    for (std::size_t j = last; j >= first + 2; j -= 2) {
      // A closed polygon crosses a row an even number of times under the half-open rule, so every
      // crossing finds a partner. Where the rim overlaps itself, the pairing amounts to the
      // even-odd rule.
      const double left = crossings[j - 2].second, right = crossings[j - 1].second;
      // This column may lie just left of the span because of the floor, so x is tested against
      // both ends. A span includes its left end and excludes its right one.
      std::int64_t c = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor((left - xmin - shift) / spacing)));
      for (; c < cols; ++c) {
        const double x = xmin + static_cast<double>(c) * spacing + shift;
        if (x >= right) break;
        if (x >= left) row_columns.push_back(c);
      }
    }
    // Spans were visited from right to left; sorting puts the points of the row in ascending x, so
    // the numbering of the new points does not depend on the order of the spans.
    std::sort(row_columns.begin(), row_columns.end());
    for (std::int64_t c : row_columns) candidates.emplace_back(xmin + static_cast<double>(c) * spacing + shift, y);
    first = last;
  }
  if (candidates.empty()) return UvArray(0, 2);

  // Clearance from the rim: samples a quarter spacing apart along every edge find
  // the edges near each point, whose exact distance then decides.
  const double clearance = spacing / 2;
  // Points nearer to the rim than half a spacing are dropped because they would form thin
  // triangles with the rim edges. The tree narrows the search, so each candidate is measured
  // against a few edges and not the whole rim.
  std::vector<Eigen::Vector3d> samples;
  std::vector<Eigen::Index> sample_edge;
  for (Eigen::Index i = 0; i < n; ++i) {
    const Eigen::RowVector2d a = uv.row(i), b = uv.row((i + 1) % n);
    // The floor keeps the length positive even for two coincident rim points. Count is then at
    // least 2, and the division by count − 1 cannot be by zero.
    const double length = std::sqrt(std::max((b - a).squaredNorm(), 1e-30));
    const std::int64_t count = static_cast<std::int64_t>(std::ceil(length / (clearance / 2))) + 1;
    for (std::int64_t j = 0; j < count; ++j) {
      const double t = static_cast<double>(j) / static_cast<double>(count - 1);
      const Eigen::RowVector2d s = a + t * (b - a);
      samples.emplace_back(s.x(), s.y(), 0.0);
      sample_edge.push_back(i);
    }
  }
  PointArray sample_table(static_cast<Eigen::Index>(samples.size()), 3);
  for (std::size_t i = 0; i < samples.size(); ++i) sample_table.row(static_cast<Eigen::Index>(i)) = samples[i];
  const PointTree tree(std::move(sample_table));
  std::vector<std::int64_t> found, near_edges;
  std::vector<Eigen::Vector2d> kept;
  kept.reserve(candidates.size());
  for (const Eigen::Vector2d& p : candidates) {
    // No edge within the clearance can be missed. With spacing 1 the clearance is 0.5 and samples
    // are at most 0.25 apart, so such an edge has a sample within 0.5 + 0.125 = 0.625, inside the
    // search radius of 0.75.
    tree.within(Eigen::Vector3d(p.x(), p.y(), 0.0), clearance * 1.5, found);
    near_edges.clear();
    for (std::int64_t s : found) near_edges.push_back(sample_edge[static_cast<std::size_t>(s)]);
    std::sort(near_edges.begin(), near_edges.end());
    near_edges.erase(std::unique(near_edges.begin(), near_edges.end()), near_edges.end());
    bool clear = true;
    for (std::int64_t e : near_edges) {
      const Eigen::Vector2d a = uv.row(e).transpose(), b = uv.row((e + 1) % n).transpose();
      const Eigen::Vector2d d = b - a;
      const double length2 = d.squaredNorm();
      // Clamping measures to the segment instead of its infinite line. An edge of zero length uses
      // its first end.
      const double t = length2 > 0 ? std::clamp((p - a).dot(d) / length2, 0.0, 1.0) : 0.0;
      if ((p - (a + t * d)).norm() <= clearance) {
        clear = false;
        break;
      }
    }
    if (clear) kept.push_back(p);
  }
  UvArray out(static_cast<Eigen::Index>(kept.size()), 2);
  for (std::size_t i = 0; i < kept.size(); ++i) out.row(static_cast<Eigen::Index>(i)) = kept[i].transpose();
  return out;
}

std::optional<TriangleArray> _constrained_triangulation(const UvArray& uv, const UvArray& interior) {
  const Eigen::Index n = uv.rows(), k = interior.rows();
  // Coordinates that are not finite are stopped here, before they reach the triangulator or the
  // comparisons that follow.
  if (n < 3 || !uv.allFinite() || !interior.allFinite()) return std::nullopt;
  const std::vector<Point2> all = rim_and_interior(uv, interior);
  std::vector<std::array<std::int64_t, 3>> tris;
  // A failure inside the triangulator is an ordinary outcome for one hole, so an exception becomes
  // an empty result and the caller refuses just this hole.
  try {
    const Ring rim(all.begin(), all.begin() + n);
    const std::vector<Point2> inner(all.begin() + n, all.end());
    tris = triangulate({rim}, inner);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (tris.empty()) return std::nullopt;
  // valid_fill adds up signed areas, so all triangles are turned counterclockwise first, whichever
  // way the rim runs. For the same reason it gets the absolute area of the polygon.
  for (auto& t : tris)
    if (orient(all[t[0]], all[t[1]], all[t[2]]) < 0) std::swap(t[1], t[2]);
  TriangleArray table = to_table(tris);
  if (valid_fill(all, table, n, k, std::abs(signed_area(uv)), largest_side(uv))) return table;
  // The triangulator answered, but its result lost a rim edge, an interior point or some area, or
  // holds a sliver. The slower route through a Delaunay triangulation and edge flips then gets its
  // chance.
  return _recovered_triangulation(uv, interior);
}

// Triangulates all points without regard to the rim, forces each missing rim edge in by flips, and
// keeps what a flood fill from inside the rim reaches. Triangles between the rim and the convex
// hull fall away in that last step.
std::optional<TriangleArray> _recovered_triangulation(const UvArray& uv, const UvArray& interior) {
  const Eigen::Index n = uv.rows(), k = interior.rows();
  if (n < 3 || !uv.allFinite() || !interior.allFinite()) return std::nullopt;
  std::vector<Point2> p = rim_and_interior(uv, interior);
  Point2 mean = Point2::Zero();
  // Moving the points to their mean keeps coordinates small, so the orientation tests lose fewer
  // digits when the rim lies far from the origin.
  for (const Point2& q : p) mean += q;
  mean /= static_cast<double>(p.size());
  for (Point2& q : p) q -= mean;

  std::optional<std::vector<std::array<std::int64_t, 3>>> start;
  try {
    start = delaunay(p);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!start) return std::nullopt;
  FlipMesh mesh(std::move(*start), p.size());
  // Forcing an edge flips only edges that cross it. As the edges of a simple rim do not cross each
  // other, those already in place survive the later ones.
  for (Eigen::Index a = 0; a < n; ++a) {
    const std::int64_t b = (a + 1) % n;
    if (mesh.has_edge(a, b)) continue;
    if (!force_edge(mesh, p, a, b)) return std::nullopt;
  }

  auto& tris = mesh.triangles();
  // Swapping two corners does not disturb the edge and vertex tables of FlipMesh, because these
  // record which triangles meet and not their direction.
  for (auto& t : tris)
    if (orient(p[t[0]], p[t[1]], p[t[2]]) < 0) std::swap(t[1], t[2]);
  // The seed lies on the rim's inner side of its first edge.
  const bool ccw = signed_area(uv) > 0;
  std::int64_t seed = -1;
  // The edge 0–1 can have a triangle on each side. For a counterclockwise rim the inner one has
  // its third corner on the left, for a clockwise rim on the right; starting from the wrong one
  // would keep the outside.
  for (std::int64_t t : mesh.at_edge(0, 1)) {
    if (t < 0) continue;
    const double side = orient(p[0], p[1], p[static_cast<std::size_t>(mesh.third(t, 0, 1))]);
    if (ccw ? side > 0 : side < 0) seed = t;
  }
  if (seed < 0) return std::nullopt;
  // Flood from the seed without crossing a rim edge.
  auto is_rim = [n](std::int64_t a, std::int64_t b) {
    // Two rim ids form a rim edge when they are neighbours in the cycle. With n = 10, ids 9 and 0
    // differ by n − 1 = 9 and are the closing edge, while 2 and 5 form an inner diagonal that the
    // flood may cross.
    if (a >= n || b >= n) return false;
    const std::int64_t d = std::abs(a - b);
    return d == 1 || d == n - 1;
  };
  std::vector<char> inside(tris.size(), 0);
  std::vector<std::int64_t> stack{seed};
  inside[static_cast<std::size_t>(seed)] = 1;
  while (!stack.empty()) {
    const std::int64_t t = stack.back();
    stack.pop_back();
    const auto tri = tris[static_cast<std::size_t>(t)];
    for (int j = 0; j < 3; ++j) {
      const std::int64_t a = tri[j], b = tri[(j + 1) % 3];
      if (is_rim(a, b)) continue;
      // The pair includes the current triangle, which is already flagged, and −1 on the hull; the
      // test skips both.
      for (std::int64_t other : mesh.at_edge(a, b))
        if (other >= 0 && !inside[static_cast<std::size_t>(other)]) {
          inside[static_cast<std::size_t>(other)] = 1;
          stack.push_back(other);
        }
    }
  }
  std::vector<std::array<std::int64_t, 3>> kept;
  for (std::size_t t = 0; t < tris.size(); ++t)
    if (inside[t]) kept.push_back(tris[t]);
  // A flood that leaked through the rim, or an interior point outside it, changes the number of
  // triangles and is caught here.
  if (static_cast<Eigen::Index>(kept.size()) != n - 2 + 2 * k) return std::nullopt;
  double lo_x = p[0].x(), hi_x = lo_x, lo_y = p[0].y(), hi_y = lo_y;
  for (const Point2& q : p) {
    lo_x = std::min(lo_x, q.x());
    hi_x = std::max(hi_x, q.x());
    lo_y = std::min(lo_y, q.y());
    hi_y = std::max(hi_y, q.y());
  }
  const double side = std::max(hi_x - lo_x, hi_y - lo_y);
  for (const auto& t : kept)
    if (!(orient(p[t[0]], p[t[1]], p[t[2]]) > 1e-12 * side * side)) return std::nullopt;
  return to_table(kept);
}

// Row i holds 1/degree for each neighbour and −1 on the diagonal, so applying it to positions
// gives the mean of the neighbours minus the vertex. A vertex with four neighbours has four
// entries of 0.25. A vertex without any keeps only its −1.
Eigen::SparseMatrix<double> _uniform_laplacian(const TriangleArray& faces, std::int64_t n_points) {
  std::vector<VertexPair> edges;
  edges.reserve(static_cast<std::size_t>(3 * faces.rows()));
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    for (int j = 0; j < 3; ++j) {
      const std::int64_t a = faces(t, j), b = faces(t, (j + 1) % 3);
      if (a != b && a >= 0 && b >= 0 && a < n_points && b < n_points) edges.push_back(unordered(a, b));
    }
  std::sort(edges.begin(), edges.end());
  // An edge between two triangles is listed by both. Without this step it would count twice, and
  // inner edges would weigh more than border edges.
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::vector<std::int64_t> degree(static_cast<std::size_t>(std::max<std::int64_t>(n_points, 0)), 0);
  for (const auto& [a, b] : edges) {
    ++degree[static_cast<std::size_t>(a)];
    ++degree[static_cast<std::size_t>(b)];
  }
  std::vector<Eigen::Triplet<double>> entries;
  entries.reserve(2 * edges.size() + degree.size());
  for (const auto& [a, b] : edges) {
    entries.emplace_back(a, b, 1.0 / static_cast<double>(degree[static_cast<std::size_t>(a)]));
    entries.emplace_back(b, a, 1.0 / static_cast<double>(degree[static_cast<std::size_t>(b)]));
  }
  for (std::int64_t i = 0; i < n_points; ++i) entries.emplace_back(i, i, -1.0);
  Eigen::SparseMatrix<double> laplacian(n_points, n_points);
  laplacian.setFromTriplets(entries.begin(), entries.end());
  return laplacian;
}

// Solves for the positions of the free vertices with all others held, and returns them in the
// order of `free`. The ids in `free` must be distinct, as the sizes below count its entries. The
// current places of free vertices are not used, only those of the fixed ones. No result means an
// invalid id or an unsolvable system.
std::optional<PointArray> _fair(const TriangleArray& faces, const PointArray& points,
                                const std::vector<std::int64_t>& free, double curvature) {
  const std::int64_t n_points = points.rows();
  const Eigen::Index n_free = static_cast<Eigen::Index>(free.size());
  if (n_free == 0) return PointArray(0, 3);
  for (std::int64_t v : free)
    if (v < 0 || v >= n_points) return std::nullopt;
  std::vector<std::int64_t> sorted_free(free);
  std::sort(sorted_free.begin(), sorted_free.end());
  auto touches = [&faces](Eigen::Index t, const std::vector<std::int64_t>& set) {
    for (int j = 0; j < 3; ++j)
      if (std::binary_search(set.begin(), set.end(), faces(t, j))) return true;
    return false;
  };
  // The faces within two face rings of the free vertices: every face the operators
  // below reach. The systems are built over their vertices alone, renumbered with
  // the free vertices first, so the cost follows the hole and not the mesh.
  std::vector<std::int64_t> ring;
  // The biharmonic row of a free vertex averages over its neighbours' own Laplacian rows, so those
  // neighbours need their full degree. The first pass therefore collects the vertices next to free
  // ones, and the second takes every face at them.
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    if (touches(t, sorted_free))
      for (int j = 0; j < 3; ++j) ring.push_back(faces(t, j));
  std::sort(ring.begin(), ring.end());
  ring.erase(std::unique(ring.begin(), ring.end()), ring.end());
  std::vector<Eigen::Index> local_faces;
  std::vector<std::int64_t> used(sorted_free);
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    if (touches(t, ring)) {
      local_faces.push_back(t);
      for (int j = 0; j < 3; ++j) used.push_back(faces(t, j));
    }
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  for (std::int64_t v : used)
    if (v < 0 || v >= n_points) return std::nullopt;
  const Eigen::Index n_local = static_cast<Eigen::Index>(used.size());
  std::vector<Eigen::Index> local(used.size(), -1);
  auto slot = [&used](std::int64_t v) {
    return static_cast<std::size_t>(std::lower_bound(used.begin(), used.end(), v) - used.begin());
  };
  // Free vertex i takes local number i, which is what makes row i of the solution belong to
  // free[i]. The fixed vertices follow from n_free on, in ascending order of their mesh ids.
  for (Eigen::Index i = 0; i < n_free; ++i) local[slot(free[static_cast<std::size_t>(i)])] = i;
  Eigen::Index next = n_free;
  PointArray fixed_points(n_local - n_free, 3);
  for (std::size_t i = 0; i < used.size(); ++i)
    if (local[i] < 0) {
      local[i] = next;
      fixed_points.row(next - n_free) = points.row(used[i]);
      ++next;
    }
  TriangleArray renumbered(static_cast<Eigen::Index>(local_faces.size()), 3);
  for (std::size_t r = 0; r < local_faces.size(); ++r)
    for (int j = 0; j < 3; ++j)
      renumbered(static_cast<Eigen::Index>(r), j) = local[slot(faces(local_faces[r], j))];

  // A group of free vertices joined to no fixed vertex makes both systems singular.
  // Rounding can hide that from the factorisation (a tiny pivot instead of a zero
  // one), so it is decided on the graph: every free vertex must reach a fixed one.
  {
    UnionFind groups(n_local);
    for (Eigen::Index r = 0; r < renumbered.rows(); ++r) {
      groups.unite(renumbered(r, 0), renumbered(r, 1));
      groups.unite(renumbered(r, 1), renumbered(r, 2));
    }
    std::vector<char> held(static_cast<std::size_t>(n_local), 0);
    for (Eigen::Index v = n_free; v < n_local; ++v) held[static_cast<std::size_t>(groups.find(v))] = 1;
    for (Eigen::Index v = 0; v < n_free; ++v)
      if (!held[static_cast<std::size_t>(groups.find(v))]) return std::nullopt;
  }
  // Scaling each row of L by its vertex's degree gives the symmetric M = A − D, and
  // the biharmonic rows R·L scaled the same way are M_f · D⁻¹ · M, symmetric as
  // well: the same solutions from symmetric systems, which a sparse Cholesky-type
  // factorisation (LDLᵀ, reporting a zero pivot) solves several times faster than a
  // general LU. An isolated vertex keeps its row of L (scale 1).
  using Sparse = Eigen::SparseMatrix<double>;
  const Sparse laplacian = _uniform_laplacian(renumbered, n_local);
  Eigen::VectorXd degree = Eigen::VectorXd::Ones(n_local);
  // An off-diagonal entry in row i is 1 / degree(i), so its reciprocal recovers the degree without
  // counting the edges again.
  for (Eigen::Index col = 0; col < laplacian.outerSize(); ++col)
    for (Sparse::InnerIterator it(laplacian, col); it; ++it)
      if (it.row() != it.col()) degree[it.row()] = 1.0 / it.value();
  const Sparse symmetric = degree.asDiagonal() * laplacian;
  // Row-major storage makes the leading rows a cheap slice. The copy back to column-major order
  // serves the split into free and fixed columns in `solve`.
  const Eigen::SparseMatrix<double, Eigen::RowMajor> by_rows(symmetric);
  const Sparse rows = by_rows.topRows(n_free);
  const Eigen::MatrixXd fixed = fixed_points;
  // The fixed vertices' columns move to the right-hand side, leaving a square system in the free
  // ones. The three coordinates share the matrix, so one factorisation serves three right-hand
  // columns.
  auto solve = [&](const Sparse& system) -> std::optional<Eigen::MatrixXd> {
    const Sparse on_free = system.leftCols(n_free);
    const Sparse on_fixed = system.rightCols(n_local - n_free);
    const Eigen::MatrixXd rhs = -(on_fixed * fixed);
    // The harmonic block is negative definite, which a plain Cholesky factorisation would reject;
    // LDLᵀ accepts either sign.
    Eigen::SimplicialLDLT<Sparse> factor;
    factor.compute(on_free);
    if (factor.info() != Eigen::Success) return std::nullopt;
    Eigen::MatrixXd x = factor.solve(rhs);
    if (factor.info() != Eigen::Success || !x.allFinite()) return std::nullopt;
    return x;
  };
  // Each solution is computed by itself and only the results are mixed: one system
  // of the mixed operator behaves badly for curvatures between 0 and 1.
  Eigen::MatrixXd mixed = Eigen::MatrixXd::Zero(n_free, 3);
  // A part with zero weight is not solved at all, so curvature 0 needs only the harmonic system
  // and curvature 1 only the biharmonic one. Curvature 0.25 mixes 0.75 of the first with 0.25 of
  // the second.
  if (1.0 - curvature != 0.0) {
    auto harmonic = solve(rows);
    if (!harmonic) return std::nullopt;
    mixed += (1.0 - curvature) * *harmonic;
  }
  if (curvature != 0.0) {
    const Sparse biharmonic = rows * degree.cwiseInverse().asDiagonal() * symmetric;
    auto solved = solve(biharmonic);
    if (!solved) return std::nullopt;
    mixed += curvature * *solved;
  }
  PointArray out = mixed;
  return out;
}

// The start vertices count as the first ring: one ring returns just them, and three rings go two
// edge steps further. Ids outside the mesh are ignored. The result is ascending, which the set
// difference in _curved_fill_attempt needs.
std::vector<std::int64_t> _rings_around(const TriangleArray& faces, std::int64_t n_points,
                                        const std::vector<std::int64_t>& start, int rings) {
  if (rings <= 0) return {};
  std::vector<char> in(static_cast<std::size_t>(std::max<std::int64_t>(n_points, 0)), 0);
  std::vector<std::int64_t> out;
  for (std::int64_t v : start)
    if (v >= 0 && v < n_points && !in[static_cast<std::size_t>(v)]) {
      in[static_cast<std::size_t>(v)] = 1;
      out.push_back(v);
    }
  auto valid = [n_points](std::int64_t v) { return v >= 0 && v < n_points; };
  for (int step = 1; step < rings; ++step) {
    // New vertices are gathered first and marked only after the pass over the faces. Marking them
    // at once would let a single pass spread along the face table by more than one step.
    std::vector<std::int64_t> added;
    for (Eigen::Index t = 0; t < faces.rows(); ++t) {
      const std::int64_t a = faces(t, 0), b = faces(t, 1), c = faces(t, 2);
      if (!valid(a) || !valid(b) || !valid(c)) continue;
      if (!in[static_cast<std::size_t>(a)] && !in[static_cast<std::size_t>(b)] && !in[static_cast<std::size_t>(c)])
        continue;
      for (std::int64_t v : {a, b, c}) added.push_back(v);
    }
    const std::size_t before = out.size();
    for (std::int64_t v : added)
      if (!in[static_cast<std::size_t>(v)]) {
        in[static_cast<std::size_t>(v)] = 1;
        out.push_back(v);
      }
    if (out.size() == before) break;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Finds which of `vertices` lie on a border other than this hole's rim, so that blending does not
// pull another hole or the outer edge out of place. The result is ascending.
std::vector<std::int64_t> _pinned_borders(const TriangleArray& faces,
                                          const std::vector<std::int64_t>& vertices,
                                          const std::vector<std::int64_t>& rim) {
  std::vector<std::int64_t> wanted(vertices), on_rim(rim);
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::sort(on_rim.begin(), on_rim.end());
  std::vector<VertexPair> edges;
  // Taking every face at a wanted vertex makes the use count of its edges complete. An edge on the
  // far side of such a face may look open merely because its other face was skipped, but its ends
  // are then not wanted and drop out below.
  for (Eigen::Index t = 0; t < faces.rows(); ++t) {
    bool touches = false;
    for (int j = 0; j < 3; ++j) touches = touches || std::binary_search(wanted.begin(), wanted.end(), faces(t, j));
    if (!touches) continue;
    for (int j = 0; j < 3; ++j) edges.push_back(unordered(faces(t, j), faces(t, (j + 1) % 3)));
  }
  std::sort(edges.begin(), edges.end());
  // The ends of the open edges (used once), with the number of open edges at each.
  std::vector<std::int64_t> ends;
  for (std::size_t i = 0; i < edges.size();) {
    std::size_t j = i;
    while (j < edges.size() && edges[j] == edges[i]) ++j;
    if (j - i == 1) {
      ends.push_back(edges[i].first);
      ends.push_back(edges[i].second);
    }
    i = j;
  }
  std::sort(ends.begin(), ends.end());
  std::vector<std::int64_t> pinned;
  for (std::size_t i = 0; i < ends.size();) {
    std::size_t j = i;
    while (j < ends.size() && ends[j] == ends[i]) ++j;
    const std::int64_t v = ends[i];
    const bool other_border = !std::binary_search(on_rim.begin(), on_rim.end(), v);
    // A rim vertex normally ends two open edges, both of this rim, and may move. With four,
    // another border touches there and it is pinned. A vertex off the rim is pinned by any open
    // edge.
    if ((other_border || j - i > 2) && std::binary_search(wanted.begin(), wanted.end(), v)) pinned.push_back(v);
    i = j;
  }
  return pinned;
}

}  // namespace tovrik

// ---- ears and the attempts ----------------------------------------------------------

namespace tovrik {

namespace {

// The refusals and notes of Curved Fill (lower-case clauses, no final full stop).
constexpr const char* BRANCHES = "its boundary branches (holes touch at a vertex)";
constexpr const char* TOO_FEW_POINTS = "it has fewer than three boundary points";
constexpr const char* TOO_LITTLE_SURFACE = "there is too little surrounding surface to infer a shape from";
// curved_fill_with looks for the words "fold" and "cut through" in these clauses to decide on
// retries and the tight patch. Rewording one of them changes that behaviour.
constexpr const char* FOLDS_BACK = "it would fold back onto the surface around it (a flap, not a hole)";
constexpr const char* CUTS_THROUGH = "the curved patch would cut through the surrounding surface";
constexpr const char* NOT_TRIANGULATED = "its boundary could not be triangulated";
constexpr const char* NOT_SOLVED = "the surface equations could not be solved for this hole";
constexpr const char* FOLDS_OVER =
    "the curved patch would fold over even as a taut membrane; try 1-2 blend rings, or Plane Fill if the hole is flat";
constexpr const char* TIGHT_NOTE =
    "its rim is too ragged for a smooth patch, so it was closed tightly across the rim instead";

std::vector<std::int64_t> loop_of(const Hole& hole) {
  return std::vector<std::int64_t>(hole.vertices.data(), hole.vertices.data() + hole.vertices.size());
}

PointArray rows_of(const PointArray& points, const std::vector<std::int64_t>& ids) {
  PointArray out(static_cast<Eigen::Index>(ids.size()), 3);
  for (std::size_t i = 0; i < ids.size(); ++i) out.row(static_cast<Eigen::Index>(i)) = points.row(ids[i]);
  return out;
}

TriangleArray stacked(const TriangleArray& a, const TriangleArray& b) {
  TriangleArray out(a.rows() + b.rows(), 3);
  out << a, b;
  return out;
}

// The rows of `faces` that have (or, with `wanted` false, lack) a corner flagged in
// `free`; ids beyond the flags are not free.
TriangleArray by_free_corner(const TriangleArray& faces, const std::vector<char>& free, bool wanted = true) {
  std::vector<Eigen::Index> rows;
  auto is_free = [&free](std::int64_t v) {
    return v >= 0 && v < static_cast<std::int64_t>(free.size()) && free[static_cast<std::size_t>(v)];
  };
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    if ((is_free(faces(t, 0)) || is_free(faces(t, 1)) || is_free(faces(t, 2))) == wanted) rows.push_back(t);
  TriangleArray out(static_cast<Eigen::Index>(rows.size()), 3);
  for (std::size_t i = 0; i < rows.size(); ++i) out.row(static_cast<Eigen::Index>(i)) = faces.row(rows[i]);
  return out;
}

// The median as numpy takes it: the mean of the two middle values of an even count.
double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  // nth_element leaves everything before mid no larger than values[mid], so the lower middle value
  // is the largest of that part. For 1, 2, 3, 10 the two are 3 and 2, and the median is 2.5.
  const std::size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  const double upper = values[mid];
  if (values.size() % 2 == 1) return upper;
  const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lower + upper) / 2;
}

// A share as a whole percentage: 0.5 gives "50%".
std::string whole_percent(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f%%", share * 100);
  return text;
}

}  // namespace

// Closes sharp notches of the rim with single triangles, so that the curved patch starts from a
// smoother loop. Returns these ears and the loop still open; an empty loop means the ears closed
// the hole completely.
std::pair<TriangleArray, std::vector<std::int64_t>> _clip_ears(const PointArray& points,
                                                               const TriangleArray& faces,
                                                               const std::vector<std::int64_t>& loop,
                                                               double max_angle) {
  std::vector<std::int64_t> ring(loop);
  std::vector<std::array<std::int64_t, 3>> ears;
  if (ring.size() < 3) return {TriangleArray(0, 3), ring};
  const TriangleArray at = _faces_at(faces, ring);
  std::vector<VertexPair> directed, existing;
  for (Eigen::Index t = 0; t < at.rows(); ++t)
    for (int j = 0; j < 3; ++j) {
      const std::int64_t a = at(t, j), b = at(t, (j + 1) % 3);
      directed.push_back({a, b});
      existing.push_back(unordered(a, b));
    }
  std::sort(directed.begin(), directed.end());
  std::sort(existing.begin(), existing.end());
  // If the mesh runs along the loop's first edge in the loop's direction, the patch must run
  // against it, since neighbouring triangles pass their shared edge in opposite directions. One
  // edge decides for the whole loop, which presumes consistent winding around the rim.
  const bool follows = std::binary_search(directed.begin(), directed.end(), VertexPair{ring[0], ring[1]});
  const double s = follows ? 1.0 : -1.0;
  // The patch runs against the mesh: with the mesh along the loop, (w, v, u).
  auto ear = [follows](std::int64_t u, std::int64_t v, std::int64_t w) {
    return follows ? std::array<std::int64_t, 3>{w, v, u} : std::array<std::int64_t, 3>{u, v, w};
  };
  const PointArray normals = _vertex_normals(points, at);
  std::vector<VertexPair> added;  // ears' own new edges, kept sorted
  // An ear adds the edge between its two outer corners. If they are already joined, by the mesh or
  // by an earlier ear, that edge would gain further triangles and stop being an ordinary edge
  // between two faces.
  auto joined = [&](std::int64_t a, std::int64_t b) {
    const VertexPair e = unordered(a, b);
    return std::binary_search(existing.begin(), existing.end(), e) ||
           std::binary_search(added.begin(), added.end(), e);
  };

  // The ring as a doubly linked list over loop positions.
  const std::size_t size = ring.size();
  std::vector<std::size_t> prev(size), next(size);
  for (std::size_t i = 0; i < size; ++i) {
    prev[i] = (i + size - 1) % size;
    next[i] = (i + 1) % size;
  }
  std::vector<char> alive(size, 1);
  std::vector<double> angle(size), turn(size);
  auto measure = [&](std::size_t i) {
    const Eigen::RowVector3d p = points.row(ring[i]);
    const Eigen::RowVector3d a = points.row(ring[prev[i]]) - p, b = points.row(ring[next[i]]) - p;
    // A zero-length side makes the dot product 0 and the angle 90°. The turn is then 0 as well, so
    // such a corner is never clipped.
    const double cosine = a.dot(b) / std::max(a.norm() * b.norm(), 1e-300);
    angle[i] = std::acos(std::clamp(cosine, -1.0, 1.0));
    const Eigen::Vector3d forward = (p - points.row(ring[prev[i]])).transpose();
    const Eigen::Vector3d onward = (points.row(ring[next[i]]) - p).transpose();
    // The sign s makes the result independent of the loop's direction: negative means the rim
    // bends towards the hole, so a triangle there covers open space. At a corner where the mesh
    // juts into the hole it is positive, and an ear would lie on the surface.
    turn[i] = s * forward.cross(onward).dot(normals.row(ring[i]).transpose());
  };
  for (std::size_t i = 0; i < size; ++i) measure(i);
  std::size_t remaining = size, first = 0;
  // A flat square rim shows the course: its corners of 90° are below the 100° limit, so one ear is
  // clipped unless that diagonal is already an edge. The other three points then form the closing
  // triangle, with no interior points.
  while (remaining > 3) {
    // The sharpest notch whose neighbours are not joined yet (ring order on ties).
    std::size_t best = size;
    for (std::size_t i = first, count = 0; count < remaining; i = next[i], ++count) {
      if (!(angle[i] < max_angle && turn[i] < 0)) continue;
      if (best != size && !(angle[i] < angle[best])) continue;
      if (joined(ring[prev[i]], ring[next[i]])) continue;
      best = i;
    }
    if (best == size) break;
    const std::size_t u = prev[best], w = next[best];
    ears.push_back(ear(ring[u], ring[best], ring[w]));
    const VertexPair e = unordered(ring[u], ring[w]);
    added.insert(std::upper_bound(added.begin(), added.end(), e), e);
    next[u] = w;
    prev[w] = u;
    alive[best] = 0;
    // The scan starts at `first`, which therefore must be a point still in the ring.
    if (first == best) first = w;
    --remaining;
    // Removing a corner changes the angles of its two neighbours only, so nothing else is measured
    // again.
    measure(u);
    measure(w);
  }
  std::vector<std::int64_t> left;
  for (std::size_t i = 0; i < size; ++i)
    if (alive[i]) left.push_back(ring[i]);
  // The last three points close the hole whatever their angles are, as no other triangle is
  // possible.
  if (left.size() == 3) {
    ears.push_back(ear(left[0], left[1], left[2]));
    left.clear();
  }
  return {to_table(ears), left};
}

// Makes one complete try with a given ear limit: clip ears, lay the rest of the rim out flat,
// triangulate it with interior points, then fair, check and repair at falling curvatures. Each
// failure is returned as an error clause with `faces` left empty.
HoleFill _curved_fill_attempt(vtkPolyData* mesh, const FillFaces& faces, const Hole& hole, double curvature,
                              int blend_rings, double ear_angle) {
  HoleFill fill;
  fill.hole = hole;
  if (!hole.simple) {
    fill.error = BRANCHES;
    return fill;
  }
  const std::vector<std::int64_t> loop = loop_of(hole);
  if (loop.size() < 3) {
    fill.error = TOO_FEW_POINTS;
    return fill;
  }
  const PointArray& points = _points_of(mesh, faces);
  const std::int64_t n = points.rows();
  // The division is in whole numbers: a rim of 10 points needs at least 30 / 4 = 7 triangles in
  // the whole mesh.
  if (faces.all().rows() < static_cast<std::int64_t>(3 * loop.size() / 4)) {
    fill.error = TOO_LITTLE_SURFACE;
    return fill;
  }
  // One step beyond the blend rings brings in the faces around the neighbours of moved vertices,
  // from which _fair takes degrees and _pinned_borders takes open edges.
  const int reach = std::max(blend_rings, 0) + 1;
  const TriangleArray working = _near(faces, rows_of(points, loop), loop, reach);

  auto [ears, remaining] = _clip_ears(points, working, loop, ear_angle);
  if (remaining.empty()) {
    // The ears alone closed the hole, so there is nothing to fair. The fold test comes first
    // because no edge change is tried for a patch lying back on the mesh, while a crossing may
    // still be untangled.
    if (_seam_folded_back(points, ears, working)) {
      fill.error = FOLDS_BACK;
    } else if (_patch_intersects_mesh(points, ears, working) && !_untangle(points, ears, working)) {
      fill.error = CUTS_THROUGH;
    } else {
      fill.faces = ears;
    }
    return fill;
  }

  // The remaining loop in the plane: projected across the hole's normal, or around
  // the unit circle when it overlaps itself seen that way.
  const PointArray ring = rows_of(points, remaining);
  const Eigen::RowVector3d origin = ring.colwise().mean();
  const Eigen::Vector3d normal = hole.normal;
  const auto [u, v] = plane_basis(normal);
  const bool circle = loops_self_intersect(points, {remaining}, normal);
  UvArray uv;
  double spacing = 0.0;
  if (circle) {
    std::tie(uv, spacing) = _disk_layout(ring);
  } else {
    uv.resize(ring.rows(), 2);
    for (Eigen::Index i = 0; i < ring.rows(); ++i) {
      const Eigen::Vector3d r = (ring.row(i) - origin).transpose();
      uv.row(i) << r.dot(u), r.dot(v);
    }
    std::vector<double> steps(static_cast<std::size_t>(ring.rows()));
    for (Eigen::Index i = 0; i < ring.rows(); ++i)
      steps[static_cast<std::size_t>(i)] = (ring.row((i + 1) % ring.rows()) - ring.row(i)).norm();
    // Interior triangles take the size of the typical rim step; the median keeps a few long gaps
    // from coarsening the lattice. The area term limits the number of points: an area of 17320
    // allows no spacing below √(17320 / (0.866 · 20000)) = 1.
    const double area = std::abs(signed_area(uv));
    spacing = std::max(median(std::move(steps)),
                       std::sqrt(area / (LATTICE_CELL_AREA * static_cast<double>(MAX_FILL_POINTS))));
  }
  const UvArray interior = _lattice_inside(uv, spacing);
  const std::int64_t k = interior.rows();
  const std::optional<TriangleArray> flat = _constrained_triangulation(uv, interior);
  if (!flat) {
    fill.error = NOT_TRIANGULATED;
    return fill;
  }
  const std::int64_t m = static_cast<std::int64_t>(remaining.size());
  TriangleArray inner(flat->rows(), 3);
  for (Eigen::Index t = 0; t < flat->rows(); ++t)
    for (int j = 0; j < 3; ++j) {
      const std::int64_t i = (*flat)(t, j);
      // Plane indices become mesh ids: below m they name rim points, from m on new points appended
      // after the mesh's n. With n = 1000 and m = 40, index 12 becomes remaining[12] and index 41
      // becomes 1001.
      inner(t, j) = i < m ? remaining[static_cast<std::size_t>(i)] : n + (i - m);
    }
  // The ears belong to the reference because some edges of the remaining loop border an ear and no
  // mesh triangle.
  inner = _orient_like_mesh(inner, stacked(working, ears), n + k);
  TriangleArray patch = stacked(ears, inner);

  // The new points start on the rim's plane, or all at its centre for the circle layout. These are
  // placeholders: the solve reads only fixed vertices and then overwrites every new point.
  PointArray start(n + k, 3);
  start.topRows(n) = points;
  for (std::int64_t j = 0; j < k; ++j) {
    if (circle)
      start.row(n + j) = origin;
    else
      start.row(n + j) = origin + interior(j, 0) * u.transpose() + interior(j, 1) * v.transpose();
  }

  // Free vertices: the blend rings less the vertices pinned on other borders, then
  // every interior point.
  std::vector<std::int64_t> moving = _rings_around(working, n, remaining, blend_rings);
  if (!moving.empty()) {
    const std::vector<std::int64_t> pinned = _pinned_borders(working, moving, loop);
    std::vector<std::int64_t> kept;
    // Both lists must be ascending, which _rings_around and _pinned_borders ensure. Pinned
    // vertices stay in the system as fixed points, so the patch still joins them.
    std::set_difference(moving.begin(), moving.end(), pinned.begin(), pinned.end(), std::back_inserter(kept));
    moving = std::move(kept);
  }
  std::vector<std::int64_t> free(moving);
  for (std::int64_t j = 0; j < k; ++j) free.push_back(n + j);
  std::vector<char> is_free(static_cast<std::size_t>(n + k), 0);
  for (std::int64_t id : free) is_free[static_cast<std::size_t>(id)] = 1;

  const double c = std::clamp(curvature, 0.0, 1.0);
  // Falling curvature trades smoothness for a flatter patch that folds less easily. Curvature 1
  // gives 1, 0.5 and 0; curvature 0 gives a single try, since repeats are dropped.
  std::vector<double> tries;
  for (double t : {c, c / 2, 0.0})
    if (std::find(tries.begin(), tries.end(), t) == tries.end()) tries.push_back(t);
  const TriangleArray working_free = by_free_corner(working, is_free);
  PointArray placed;
  bool done = false;
  for (double t : tries) {
    // Every curvature starts from the unmoved positions, while edges flipped in `patch` during an
    // earlier try stay flipped.
    placed = start;
    bool solved = true;
    // A flip changes who is whose neighbour and with it the equations, so the surface is solved
    // again after each round of flips. The loop ends early once nothing is folded.
    for (int pass = 0; pass <= FLIP_ROUNDS; ++pass) {
      if (!free.empty()) {
        const auto solution = _fair(stacked(working, patch), placed, free, t);
        if (!solution) {
          solved = false;
          break;
        }
        for (std::size_t i = 0; i < free.size(); ++i) placed.row(free[i]) = solution->row(static_cast<Eigen::Index>(i));
      }
      if (!_folded(placed, by_free_corner(stacked(working, patch), is_free))) break;
      // Without a flip the next solve would repeat the same result, so the remaining rounds are
      // skipped.
      if (_flip_folds(placed, patch, working) == 0) break;
    }
    if (!solved) {
      fill.error = NOT_SOLVED;
      // The error stands only if no later try succeeds, so a failed solve still lets the lower
      // curvatures run.
      continue;
    }
    // The tested region is the patch together with the existing faces that have a moved corner,
    // because blending can fold those as well.
    TriangleArray region = stacked(patch, working_free);
    const Eigen::VectorXd areas = _triangle_normals(placed, patch).second;
    if (_folded(placed, region) || _seam_folded_back(placed, patch, working) ||
        (areas.size() > 0 && areas.minCoeff() <= 0)) {
      fill.error = FOLDS_OVER;
      continue;
    }
    // Crossings with the surface that stays in place.
    std::vector<std::int64_t> corners(region.data(), region.data() + region.size());
    std::sort(corners.begin(), corners.end());
    corners.erase(std::unique(corners.begin(), corners.end()), corners.end());
    // The neighbourhood is looked up again around the solved positions, since a bulging patch can
    // reach surface that was not near the flat rim.
    const TriangleArray around = _near(faces, rows_of(placed, corners), remaining, reach);
    // Faces with a moved corner are already part of `region`; leaving them out keeps the region
    // from being tested against itself.
    const TriangleArray untouched = by_free_corner(around, is_free, false);
    if (_patch_intersects_mesh(placed, region, untouched)) {
      const bool untangled = _untangle(placed, patch, around);
      // Untangling may have changed the patch, so the region is rebuilt and both tests run again
      // before the result is accepted.
      region = stacked(patch, working_free);
      if (!untangled || _folded(placed, region) || _patch_intersects_mesh(placed, region, untouched)) {
        fill.error = CUTS_THROUGH;
        continue;
      }
    }
    // An earlier try may have left its error, and ok() would then report this good fill as
    // refused. If curvature 1 fails and 0.5 works, the note reads "filled with curvature 50%; 100%
    // would fold the patch".
    fill.error.clear();
    if (t != c) fill.note = "filled with curvature " + whole_percent(t) + "; " + whole_percent(c) + " would fold the patch";
    done = true;
    break;
  }
  if (!done) return fill;
  fill.faces = patch;
  // The rows follow the ids n, n + 1 and so on that the patch triangles use, so this order must
  // not change.
  fill.new_points = placed.bottomRows(k);
  fill.moved_ids.resize(static_cast<Eigen::Index>(moving.size()));
  fill.moved_points.resize(static_cast<Eigen::Index>(moving.size()), 3);
  for (std::size_t i = 0; i < moving.size(); ++i) {
    fill.moved_ids(static_cast<Eigen::Index>(i)) = moving[i];
    fill.moved_points.row(static_cast<Eigen::Index>(i)) = placed.row(moving[i]);
  }
  // The height is measured along the hole's normal from the mean of the loop left after ear
  // clipping, and its sign is dropped, so a dent counts like a bump.
  fill.bulge = 0.0;
  for (std::int64_t j = 0; j < k; ++j)
    fill.bulge = std::max(fill.bulge, std::abs((placed.row(n + j) - origin).dot(normal.transpose())));
  return fill;
}

namespace {

// Curved Fill of one hole with the run's faces, which `faces_of` gives when the
// hole gets as far as needing them.
template <class Faces>
HoleFill curved_fill_with(const Hole& hole, double curvature, int blend_rings, Faces&& faces_of) {
  return _guarded_fill(hole, [&]() -> HoleFill {
    // The slit test needs the hole alone, so it comes before faces_of and spares reading the mesh
    // for a hole that is refused anyway.
    if (std::string slit = _slit(hole); !slit.empty()) {
      HoleFill fill;
      fill.hole = hole;
      fill.error = slit;
      return fill;
    }
    const FillFaces& faces = faces_of();
    HoleFill fill = _curved_fill_attempt(nullptr, faces, hole, curvature, blend_rings, EAR_ANGLE);
    // A folding patch is tried again with blunter corners clipped, first below 135° and then below
    // 150°, which smooths a ragged rim further. Any other error ends the retries, as does success,
    // whose error is empty.
    for (double angle : EAR_FALLBACKS) {
      if (fill.error.find("fold") == std::string::npos) break;
      fill = _curved_fill_attempt(nullptr, faces, hole, curvature, blend_rings, angle);
    }
    // When folding or crossing remains, a patch without new points may still close the hole. If
    // that fails too, the error of the last attempt is returned.
    if (fill.error.find("fold") != std::string::npos || fill.error.find("cut through") != std::string::npos) {
      const PointArray& points = faces.points();
      const std::vector<std::int64_t> loop = loop_of(hole);
      if (auto tight = _tight_patch(points, _near(faces, rows_of(points, loop)), loop)) {
        HoleFill closed;
        closed.hole = hole;
        closed.faces = std::move(tight);
        closed.note = TIGHT_NOTE;
        return closed;
      }
    }
    return fill;
  });
}

}  // namespace

HoleFill curved_fill_hole(vtkPolyData* mesh, const Hole& hole, double curvature, int blend_rings,
                          const FillFaces* faces) {
  // This lives outside the lambda because the lambda returns a reference to it. It is filled only
  // when the caller passed no faces and the hole gets past the slit test.
  FillFaces own;
  return curved_fill_with(hole, curvature, blend_rings, [&]() -> const FillFaces& {
    if (faces) return *faces;
    own = plain_faces(mesh);
    return own;
  });
}

HoleFill curved_fill_hole(const FillFaces& faces, const Hole& hole, double curvature, int blend_rings) {
  return curved_fill_with(hole, curvature, blend_rings, [&]() -> const FillFaces& { return faces; });
}

FillResult curved_fill(vtkPolyData* mesh, const std::vector<Hole>& holes, double curvature, int blend_rings) {
  // The mesh is read once and its surface shared by every hole, so the cost of reading it does not
  // grow with their number.
  const FillFaces faces = fill_faces(surface_of(mesh, NonTriangles::refuse), holes);
  if (std::optional<FillResult> refused = _unusable(faces.surface, holes)) return *refused;
  std::vector<HoleFill> fills;
  fills.reserve(holes.size());
  // Each hole is computed against the original surface, not against the patches of earlier holes,
  // and the fills keep the order of `holes`.
  for (const Hole& hole : holes) fills.push_back(curved_fill_hole(faces, hole, curvature, blend_rings));
  return _written(faces.surface, fills);
}

}  // namespace tovrik
