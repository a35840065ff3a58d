/*
 * Reworks the triangles around the seam between differently labelled parts of a mesh: it
 * collapses, flips, splits, slides and unfolds them, measures how rough the surface is, and solves
 * for a smooth band. Points, faces, one source label per triangle and one free flag per vertex
 * travel together; the operations leave their input alone and return new tables, and ids from
 * before a collapse do not hold after it. Distance from the seam decides where the band collapses
 * and splits act. repair_folds chains untangling, fold detection, pair flips and collapses.
 * Smallest angles are in degrees, and triangles at or below DEGENERATE_ANGLE have normals that the
 * fold tests ignore.
 */
#include "tovrik/kernel/local_remesh_internal.h"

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

#include "tovrik/kernel/crossings.h"
#include "tovrik/kernel/mesh_tables_internal.h"
#include "tovrik/parallel.h"
#include "tovrik/seam_internal.h"
#include "tovrik/union_find.h"

namespace tovrik {

namespace {

constexpr double PI = 3.14159265358979323846;

// Returns a copy as a column vector, so the value stays as it was when the table is written to
// afterwards.
Eigen::Vector3d at(const PointArray& p, std::int64_t v) { return p.row(v).transpose(); }

// The normal follows the winding: (0,0,0), (1,0,0), (0,1,0) gives (0,0,1), and swapping the last
// two corners gives (0,0,−1). The floor under the length keeps a triangle without area from
// dividing by zero; its normal comes out as the zero vector, whose dot product with any direction
// is 0.
Eigen::Vector3d unit_of(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c) {
  const Eigen::Vector3d n = (b - a).cross(c - a);
  return n / std::max(n.norm(), 1e-300);
}

// The smallest angle has the largest cosine, so one acos at the end is enough. A 3-4-5 triangle
// has the cosines 0.8, 0.6 and 0, so the result is acos(0.8), about 36.87 degrees. When two
// corners coincide, the third sees both in the same direction, its cosine is 1 and the result is
// 0.
double corner_min_angle(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c) {
  const Eigen::Vector3d* p[3] = {&a, &b, &c};
  double top = -1.0;
  for (int j = 0; j < 3; ++j) {
    const Eigen::Vector3d u = *p[(j + 1) % 3] - *p[j], v = *p[(j + 2) % 3] - *p[j];
    const double cosine = u.dot(v) / std::max(u.norm() * v.norm(), 1e-300);
    top = std::max(top, cosine);
  }
  // Rounding can push the cosine of a very thin corner slightly above 1, where acos is undefined;
  // the clamp turns that into an angle of 0.
  return std::acos(std::clamp(top, -1.0, 1.0)) * 180.0 / PI;
}

// Sorted neighbour lists of an edge table (both directions).
struct Neighbours {
  // The neighbours of v are list[start[v]] up to, but not including, list[start[v + 1]], so
  // `start` holds one entry more than there are vertices.
  std::vector<std::int64_t> start, list;
  Neighbours(const EdgeArray& edges, std::int64_t n) : start(static_cast<std::size_t>(n + 1), 0) {
    for (Eigen::Index e = 0; e < edges.rows(); ++e) {
      // Each count goes one slot above its vertex, so that the running sum below turns counts into
      // starting offsets. For the edges 0–1 and 0–2 the counts 0, 2, 1, 1 become the offsets 0, 2,
      // 3, 4.
      ++start[edges(e, 0) + 1];
      ++start[edges(e, 1) + 1];
    }
    for (std::int64_t v = 0; v < n; ++v) start[v + 1] += start[v];
    list.resize(static_cast<std::size_t>(start[n]));
    // A separate write position per vertex, because `start` must keep the offsets for begin and
    // end.
    std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
    for (Eigen::Index e = 0; e < edges.rows(); ++e) {
      list[fill[edges(e, 0)]++] = edges(e, 1);
      list[fill[edges(e, 1)]++] = edges(e, 0);
    }
    // The link test of collapse_short_edges walks two of these lists in step and miscounts the
    // common neighbours if they are not ascending.
    for (std::int64_t v = 0; v < n; ++v) std::sort(list.begin() + start[v], list.begin() + start[v + 1]);
  }
  const std::int64_t* begin(std::int64_t v) const { return list.data() + start[v]; }
  const std::int64_t* end(std::int64_t v) const { return list.data() + start[v + 1]; }
};

// Takes the values by copy because nth_element reorders them. An empty input gives 1.0, and an
// even count gives the mean of the two middle values: for 4, 1, 3, 2 the upper one is 3, the
// largest of the two entries placed before it is 2, and the result is 2.5.
double median_of(std::vector<double> values) {
  if (values.empty()) return 1.0;
  const std::size_t h = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + h, values.end());
  const double upper = values[h];
  if (values.size() % 2) return upper;
  const double lower = *std::max_element(values.begin(), values.begin() + h);
  return 0.5 * (lower + upper);
}

}  // namespace

// Shared with the Adaptive Union (local_remesh_internal.h).
namespace local_remesh {

// The comparison is strict: an angle exactly at the threshold counts as degenerate. An angle that
// is not a number fails it too.
bool reliable_angle(double angle) { return angle > adaptive::DEGENERATE_ANGLE; }

// Raises an invalid-argument error on a wrong table length before the faces themselves are
// checked. Callers that hold no free flags pass null, which skips that check.
void check_sizes(const PointArray& points, const TriangleArray& faces, const Labels& source,
                 const Mask* free) {
  if (source.size() != faces.rows())
    throw std::invalid_argument("Expected one source label per triangle");
  if (free && free->size() != points.rows())
    throw std::invalid_argument("Expected one free flag per vertex");
  validate_faces(faces, points.rows());
}

// The rows of the given triangles, in the given order.
TriangleArray rows_of(const TriangleArray& faces, const std::vector<std::int64_t>& ids) {
  // Row i of the result is triangle ids[i]. Callers search the smaller table and translate the
  // rows they get back through the same id list, so that list must not be reordered in between.
  TriangleArray out(static_cast<Eigen::Index>(ids.size()), 3);
  for (std::size_t i = 0; i < ids.size(); ++i) out.row(static_cast<Eigen::Index>(i)) = faces.row(ids[i]);
  return out;
}

// Flags per vertex: the corners of the marked triangles.
std::vector<char> corners_of(const TriangleArray& faces, const std::vector<char>& marked, std::int64_t n) {
  std::vector<char> out(static_cast<std::size_t>(n), 0);
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    if (marked[t]) out[faces(t, 0)] = out[faces(t, 1)] = out[faces(t, 2)] = 1;
  return out;
}

// The triangles with a corner among the flagged vertices.
std::vector<char> with_corner(const TriangleArray& faces, const std::vector<char>& vertex) {
  // Alternating this with corners_of grows a set of triangles ring by ring across shared vertices,
  // which is how untangle and _overlaps_nearby reach their surroundings.
  std::vector<char> out(static_cast<std::size_t>(faces.rows()), 0);
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    out[t] = vertex[faces(t, 0)] || vertex[faces(t, 1)] || vertex[faces(t, 2)];
  return out;
}

}  // namespace local_remesh

using local_remesh::check_sizes;
using local_remesh::corners_of;
using local_remesh::reliable_angle;
using local_remesh::rows_of;
using local_remesh::touching;
using local_remesh::with_corner;

// A triangle without area gets a zero row. Its dot product with the former normal is 0, which is
// below the 0.3 limit of the turn tests, so a triangle squashed flat by a move counts there as
// turned.
PointArray _normals(const PointArray& points, const TriangleArray& faces) {
  PointArray out(faces.rows(), 3);
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    out.row(t) = unit_of(at(points, faces(t, 0)), at(points, faces(t, 1)), at(points, faces(t, 2))).transpose();
  return out;
}

// The floor leaves a zero sum as a zero vector instead of dividing by zero.
PointArray _unit_vertex_normals(const PointArray& points, const TriangleArray& faces) {
  PointArray sum = _vertex_normals(points, faces);
  for (Eigen::Index v = 0; v < sum.rows(); ++v) sum.row(v) /= std::max(sum.row(v).norm(), 1e-300);
  return sum;
}

double _area(const PointArray& points, const TriangleArray& faces) { return surface_area(points, faces); }

Eigen::VectorXd min_angles(const PointArray& points, const TriangleArray& faces) {
  Eigen::VectorXd out(faces.rows());
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    out[t] = corner_min_angle(at(points, faces(t, 0)), at(points, faces(t, 1)), at(points, faces(t, 2)));
  return out;
}

// The three tables are read row by row, so b and c need at least as many rows as a. This gives the
// angles of triangles that exist only as positions, without a face table.
Eigen::VectorXd _corner_min_angles(const PointArray& a, const PointArray& b, const PointArray& c) {
  Eigen::VectorXd out(a.rows());
  for (Eigen::Index t = 0; t < a.rows(); ++t) out[t] = corner_min_angle(at(a, t), at(b, t), at(c, t));
  return out;
}

// Returns radians, unlike min_angles. The atan2 of cross and dot product stays accurate near 0 and
// near π, where acos loses digits, and gives 0 when an end coincides with the apex.
Eigen::VectorXd _opposite_angles(const PointArray& points, const IdArray& apex, const IdArray& a,
                                 const IdArray& b) {
  Eigen::VectorXd out(apex.size());
  for (Eigen::Index i = 0; i < apex.size(); ++i) {
    const Eigen::Vector3d u = at(points, a[i]) - at(points, apex[i]), v = at(points, b[i]) - at(points, apex[i]);
    out[i] = std::atan2(u.cross(v).norm(), u.dot(v));
  }
  return out;
}

// Both directions are entered, so the matrix is symmetric. The combining function keeps the first
// of several equal entries; the default would add them up, and the values would no longer be plain
// ones.
SparseIncidence _adjacency(const EdgeArray& edges, std::int64_t n) {
  std::vector<Eigen::Triplet<std::int8_t, std::int64_t>> entries;
  for (Eigen::Index e = 0; e < edges.rows(); ++e) {
    entries.emplace_back(edges(e, 0), edges(e, 1), 1);
    entries.emplace_back(edges(e, 1), edges(e, 0), 1);
  }
  SparseIncidence out(n, n);
  out.setFromTriplets(entries.begin(), entries.end(), [](std::int8_t x, std::int8_t) { return x; });
  return out;
}

// Rows are vertices and columns are triangles. A triangle that names the same vertex twice still
// yields a single 1 there, because duplicates are merged rather than summed.
SparseIncidence _vertex_faces(const TriangleArray& faces, std::int64_t n) {
  std::vector<Eigen::Triplet<std::int8_t, std::int64_t>> entries;
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    for (int j = 0; j < 3; ++j) entries.emplace_back(faces(t, j), t, 1);
  SparseIncidence out(n, faces.rows());
  out.setFromTriplets(entries.begin(), entries.end(), [](std::int8_t x, std::int8_t) { return x; });
  return out;
}

// Drops triangles with a repeated corner, then the vertices that no remaining triangle uses, and
// keeps the order of the rest. With four points and the triangles (0,1,1) and (1,2,3), only the
// second stays, vertex 0 goes, and the triangle becomes (0,1,2). Labels and free flags move along
// with their rows.
LocalMesh _compact(const PointArray& points, const TriangleArray& faces, const Labels& source,
                   const Mask& free) {
  std::vector<std::int64_t> keep;
  std::vector<std::int64_t> number(static_cast<std::size_t>(points.rows()), -1);
  for (Eigen::Index t = 0; t < faces.rows(); ++t) {
    const auto a = faces(t, 0), b = faces(t, 1), c = faces(t, 2);
    if (a == b || b == c || a == c) continue;
    keep.push_back(t);
    number[a] = number[b] = number[c] = 0;
  }
  // Here 0 means used and −1 unused. The loop visits each entry once, so the number 0 given to the
  // first used vertex is not mistaken for the mark again.
  std::int64_t count = 0;
  for (auto& v : number)
    if (v == 0) v = count++;
  LocalMesh out;
  out.points.resize(count, 3);
  out.free.resize(count);
  for (Eigen::Index v = 0; v < points.rows(); ++v)
    if (number[v] >= 0) {
      out.points.row(number[v]) = points.row(v);
      out.free[number[v]] = free[v];
    }
  out.faces.resize(static_cast<Eigen::Index>(keep.size()), 3);
  out.source.resize(static_cast<Eigen::Index>(keep.size()));
  for (std::size_t i = 0; i < keep.size(); ++i) {
    for (int j = 0; j < 3; ++j) out.faces(static_cast<Eigen::Index>(i), j) = number[faces(keep[i], j)];
    out.source[static_cast<Eigen::Index>(i)] = source[keep[i]];
  }
  return out;
}

// Works in two modes. Without `only`, the candidates are the edges shorter than `low` that have a
// free end, and no collapse may leave an edge longer than `high`. With `only`, each marked
// triangle offers its shortest usable edge and neither length limit is read. In both, an
// independent set is picked first and applied in one go, against shapes measured before any
// change. Without candidates the input comes back with a count of 0.
CollapseResult collapse_short_edges(const PointArray& points, const TriangleArray& faces,
                                    const Labels& source, const Mask& free, double low,
                                    double high, const Mask* only, double tiny) {
  check_sizes(points, faces, source, &free);
  if (only && only->size() != faces.rows())
    throw std::invalid_argument("Expected one flag per triangle");
  const std::int64_t n = points.rows(), m = faces.rows();
  // A positive `tiny` together with `only` also lets edges shorter than `tiny` collapse when both
  // their ends are fixed. Otherwise an edge between two fixed vertices is left alone.
  const bool tiny_mode = only && tiny > 0.0;
  CollapseResult unchanged{{points, faces, source, free}, 0};

  // 1. Key vertices and the local triangles around them.
  std::vector<char> key(static_cast<std::size_t>(n), 0);
  for (std::int64_t t = 0; t < m; ++t) {
    // All corners of a picked triangle become key vertices, not just its free ones: an edge from a
    // free vertex may end at a fixed one, and the tests below look at the triangles around both
    // ends.
    const bool pick = only ? (*only)[t] : (free[faces(t, 0)] || free[faces(t, 1)] || free[faces(t, 2)]);
    if (pick) key[faces(t, 0)] = key[faces(t, 1)] = key[faces(t, 2)] = 1;
  }
  TriangleArray lf;
  const std::vector<std::int64_t> local = touching(faces, key, lf);
  if (local.empty()) return unchanged;
  const EdgeTable table = _edges(lf, n);
  const std::int64_t k = table.edges.rows();
  std::vector<double> length(static_cast<std::size_t>(k));
  for (std::int64_t e = 0; e < k; ++e)
    length[e] = (points.row(table.edges(e, 0)) - points.row(table.edges(e, 1))).norm();

  // 2, 3. Usable edges and candidates.
  auto usable = [&](std::int64_t e) {
    return free[table.edges(e, 0)] || free[table.edges(e, 1)] || (tiny_mode && length[e] < tiny);
  };
  std::vector<std::int64_t> candidates;
  if (only) {
    for (Eigen::Index i = 0; i < lf.rows(); ++i) {
      if (!(*only)[local[i]]) continue;
      std::int64_t best = -1;
      for (int j = 0; j < 3; ++j) {
        const std::int64_t e = table.face_edges(i, j);
        if (usable(e) && (best < 0 || length[e] < length[best])) best = e;
      }
      if (best >= 0) candidates.push_back(best);
    }
    // Two marked triangles may share their shortest edge. Without removing the duplicate it would
    // hold two ranks and compete with itself.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  } else {
    for (std::int64_t e = 0; e < k; ++e)
      if (usable(e) && length[e] < low) candidates.push_back(e);
  }
  if (candidates.empty()) return unchanged;

  // 4. Order by length level, the edge id deciding within a level.
  const double median = std::max(median_of(length), 1e-300);
  // One level spans lengths within a factor of 1 + COLLAPSE_TIE, so lengths that differ only by
  // rounding mostly share a level and do not change the order. If the tie were 0.01, an edge of
  // 1.005 medians would give 0.50 and level 0, and one of 1.015 medians would give 1.50 and level
  // 1.
  const double step = std::log(1.0 + adaptive::COLLAPSE_TIE);
  std::vector<std::int64_t> level(static_cast<std::size_t>(k), 0);
  for (std::int64_t e : candidates)
    level[e] = static_cast<std::int64_t>(std::floor(std::log(std::max(length[e], 1e-300) / median) / step));
  // The candidates are in ascending edge id here, and only a stable sort keeps that order within a
  // level. From now on the position r in this list is the priority: the lowest rank wins.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](std::int64_t x, std::int64_t y) { return level[x] < level[y]; });

  // 5. Ends: b goes, a stays (at the midpoint when both are free).
  const std::size_t c_count = candidates.size();
  std::vector<std::int64_t> end_a(c_count), end_b(c_count);
  std::vector<Eigen::Vector3d> target(c_count);
  for (std::size_t r = 0; r < c_count; ++r) {
    std::int64_t a = table.edges(candidates[r], 0), b = table.edges(candidates[r], 1);
    // The end that disappears must be the free one if there is one. With one free end the fixed
    // end keeps its place and becomes the target. With two fixed ends, possible only for tiny
    // edges, the swap makes the second end of the edge row the survivor, at its own position.
    if (!free[b]) std::swap(a, b);
    end_a[r] = a;
    end_b[r] = b;
    target[r] = free[a] && free[b] ? Eigen::Vector3d(0.5 * (at(points, a) + at(points, b))) : at(points, a);
  }
  const Neighbours nb(table.edges, n);
  // Local triangles around each vertex.
  std::vector<std::int64_t> fstart(static_cast<std::size_t>(n + 1), 0);
  for (Eigen::Index i = 0; i < lf.rows(); ++i)
    for (int j = 0; j < 3; ++j) ++fstart[lf(i, j) + 1];
  for (std::int64_t v = 0; v < n; ++v) fstart[v + 1] += fstart[v];
  std::vector<std::int64_t> flist(static_cast<std::size_t>(fstart[n]));
  {
    std::vector<std::int64_t> fill(fstart.begin(), fstart.end() - 1);
    for (Eigen::Index i = 0; i < lf.rows(); ++i)
      for (int j = 0; j < 3; ++j) flist[fill[lf(i, j)]++] = i;
  }
  // Normals and angles are measured once, before any collapse. This stays valid for the whole
  // selection because no triangle is changed by two chosen collapses.
  const PointArray vnormal = _unit_vertex_normals(points, lf);
  const Eigen::VectorXd old_min = min_angles(points, lf);
  const PointArray old_normal = _normals(points, lf);

  // 6. Link condition: exactly two common neighbours.
  auto linked = [&](std::size_t r) {
    // In a closed surface the common neighbours of a and b are the corners opposite their edge,
    // one per side. A third one would make the collapse press separate parts of the surface
    // together, and a border edge has just one, so both are refused. With a = 1 next to 2, 5, 7, 9
    // and b = 2 next to 1, 5, 9, the common ones are 5 and 9, and the edge passes.
    std::int64_t common = 0;
    const std::int64_t a = end_a[r], b = end_b[r];
    const std::int64_t *i = nb.begin(a), *ie = nb.end(a), *j = nb.begin(b), *je = nb.end(b);
    while (i != ie && j != je) {
      if (*i < *j) ++i;
      else if (*j < *i) ++j;
      else ++common, ++i, ++j;
    }
    return common == 2;
  };

  // 7. The turn test.
  auto allowed = [&](std::size_t r) {
    // Replays the collapse on the triangles around both ends, with b renamed to a and a placed at
    // the target, and refuses it if one of them turns over. Nothing is written, so the test can
    // run on any candidate at any time before the collapses are applied.
    const std::int64_t a = end_a[r], b = end_b[r];
    const Eigen::Vector3d& pa = target[r];
    for (std::int64_t end : {a, b}) {
      if (!only)
        for (const std::int64_t* q = nb.begin(end); q != nb.end(end); ++q)
          if (*q != a && *q != b && (at(points, *q) - pa).norm() > high) return false;
      for (std::int64_t s = fstart[end]; s < fstart[end + 1]; ++s) {
        const std::int64_t i = flist[s];
        bool has_a = false, has_b = false;
        for (int j = 0; j < 3; ++j) has_a |= lf(i, j) == a, has_b |= lf(i, j) == b;
        // Triangles that hold both ends lose their area in the collapse and are dropped by
        // _compact, so their shape does not matter.
        if (has_a && has_b) continue;
        Eigen::Vector3d p[3];
        bool any_free = false;
        for (int j = 0; j < 3; ++j) {
          std::int64_t v = lf(i, j);
          if (v == b) v = a;
          p[j] = v == a ? pa : at(points, v);
          // The flag is read after b has been renamed to a. A triangle whose only free corner was
          // b therefore counts as fully fixed once b has merged into a fixed a.
          any_free |= static_cast<bool>(free[v]);
        }
        const Eigen::Vector3d nn = unit_of(p[0], p[1], p[2]);
        const double new_min = corner_min_angle(p[0], p[1], p[2]);
        const bool was_degenerate = old_min[i] <= adaptive::DEGENERATE_ANGLE;
        bool turned;
        // A triangle that was degenerate has no former normal worth comparing, so the vertex
        // normal at a stands in, and it is refused only if it gains a real angle and faces
        // backwards. Others may turn until the cosine drops below 0.3, about 72.5 degrees.
        if (was_degenerate)
          turned = nn.dot(vnormal.row(a).transpose()) < 0.0 && new_min > adaptive::DEGENERATE_ANGLE;
        else
          turned = nn.dot(old_normal.row(i).transpose()) < 0.3;
        // With `only` the marked triangles are to be removed even at the cost of a turn, as long
        // as a free corner is left that later steps can still move.
        if (only && any_free) turned = false;
        // With three fixed corners, nothing that respects the free flags could open a triangle
        // again, so a sound one must not become degenerate.
        if (!any_free && !was_degenerate && new_min <= adaptive::DEGENERATE_ANGLE) turned = true;
        if (turned) return false;
      }
    }
    return true;
  };

  // 8. Pick an independent set in rounds.
  std::vector<std::size_t> running;
  // The link condition is tested once, on the unchanged neighbour lists. The indices go in
  // ascending, and the later merge with the dropped ones depends on that.
  for (std::size_t r = 0; r < c_count; ++r)
    if (linked(r)) running.push_back(r);
  std::vector<std::size_t> chosen;
  const std::int64_t none = std::numeric_limits<std::int64_t>::max();
  // For each vertex, `lowest` is the best rank among the running edges that end there, and
  // `around` is the best rank over the vertex and its neighbours.
  std::vector<std::int64_t> lowest(static_cast<std::size_t>(n), none), around(static_cast<std::size_t>(n), none);
  std::vector<char> zone(static_cast<std::size_t>(n), 0);
  // In the first LAZY_PICKS rounds only the edges that win their surroundings take the costly turn
  // test. The round with exactly that number picks nothing: it tests all that remain and keeps
  // those that pass, so the rounds after it can pick without testing.
  for (int round = 0; round < adaptive::COLLAPSE_PICKS + adaptive::LAZY_PICKS && !running.empty(); ++round) {
    if (round == adaptive::LAZY_PICKS) {
      std::vector<std::size_t> kept;
      for (std::size_t r : running)
        if (allowed(r)) kept.push_back(r);
      running.swap(kept);
      continue;
    }
    for (std::size_t r : running)
      for (std::int64_t v : {end_a[r], end_b[r]})
        lowest[v] = std::min(lowest[v], static_cast<std::int64_t>(r));
    for (std::size_t r : running)
      for (std::int64_t v : {end_a[r], end_b[r]}) {
        std::int64_t best = lowest[v];
        for (const std::int64_t* q = nb.begin(v); q != nb.end(v); ++q) best = std::min(best, lowest[*q]);
        around[v] = best;
      }
    std::vector<std::size_t> picked, dropped;
    for (std::size_t r : running) {
      // An edge wins when no better rank lies at or next to either end. Two winners cannot touch
      // or be neighbours: each would need a rank no higher than the other's. For example, if ranks
      // 3 and 5 have adjacent ends, both see 3 and only 3 wins. So no triangle has corners from
      // both.
      if (static_cast<std::int64_t>(r) != std::min(around[end_a[r]], around[end_b[r]])) continue;
      if (round < adaptive::LAZY_PICKS && !allowed(r)) dropped.push_back(r);
      else picked.push_back(r);
    }
    // Only the entries used in this round are reset, which spares a pass over all vertices. A
    // leftover rank would block edges in the next round.
    for (std::size_t r : running)
      for (std::int64_t v : {end_a[r], end_b[r]}) lowest[v] = around[v] = none;
    // The zone of picked ends and their neighbours grows over all rounds and is never cleared, so
    // edges picked in different rounds keep the same distance from each other as those of one
    // round.
    for (std::size_t r : picked)
      for (std::int64_t v : {end_a[r], end_b[r]}) {
        zone[v] = 1;
        for (const std::int64_t* q = nb.begin(v); q != nb.end(v); ++q) zone[*q] = 1;
      }
    std::vector<std::size_t> kept;
    std::size_t d = 0;
    // Both lists are ascending, so one forward walk removes the dropped edges. The picked ones
    // leave through the zone test, as their own ends are marked.
    for (std::size_t r : running) {
      while (d < dropped.size() && dropped[d] < r) ++d;
      if (d < dropped.size() && dropped[d] == r) continue;
      if (!zone[end_a[r]] && !zone[end_b[r]]) kept.push_back(r);
    }
    running.swap(kept);
    chosen.insert(chosen.end(), picked.begin(), picked.end());
  }

  // 9. Apply every chosen collapse at once, then compact.
  PointArray new_points = points;
  // A single lookup per corner is enough: the ends of chosen edges are all distinct, so the vertex
  // that replaces b is not itself replaced.
  std::vector<std::int64_t> replace(static_cast<std::size_t>(n));
  std::iota(replace.begin(), replace.end(), 0);
  for (std::size_t r : chosen) {
    new_points.row(end_a[r]) = target[r].transpose();
    replace[end_b[r]] = end_a[r];
  }
  TriangleArray new_faces = faces;
  for (Eigen::Index t = 0; t < m; ++t)
    for (int j = 0; j < 3; ++j) new_faces(t, j) = replace[faces(t, j)];
  CollapseResult out;
  // The triangles on a collapsed edge now name the same vertex twice, which is what _compact looks
  // for; it also drops the vanished ends.
  out.mesh = _compact(new_points, new_faces, source, free);
  out.collapsed = static_cast<std::int64_t>(chosen.size());
  return out;
}

// Replaces the shared edge a–b of the triangles (a,b,c) and (b,a,d) by c–d, where the pair is
// nearly flat and has only free corners. A flip is made if the edge is not Delaunay, or if it
// brings the valences closer to 6 without spoiling the smallest angle. Edges are visited in table
// order, and each triangle takes part in at most one flip per call.
FlipResult flip_for_valence(const PointArray& points, const TriangleArray& faces,
                            const Labels& source, const Mask& free) {
  check_sizes(points, faces, source, &free);
  const std::int64_t n = points.rows(), m = faces.rows();
  const EdgeTable table = _edges(faces, n);
  const std::int64_t k = table.edges.rows();
  std::vector<std::int32_t> count(static_cast<std::size_t>(k), 0);
  std::vector<std::array<std::int64_t, 2>> sides(static_cast<std::size_t>(k), {-1, -1});
  for (std::int64_t t = 0; t < m; ++t)
    for (int j = 0; j < 3; ++j) {
      const std::int64_t e = table.face_edges(t, j);
      // At most two triangles are remembered, but the count goes on, so an edge with three or more
      // triangles can be told apart and skipped.
      if (count[e] < 2) sides[e][count[e]] = t;
      ++count[e];
    }
  std::vector<std::int64_t> valence(static_cast<std::size_t>(n), 0);
  for (std::int64_t e = 0; e < k; ++e) ++valence[table.edges(e, 0)], ++valence[table.edges(e, 1)];
  // Packs an edge into one number as lower × base + higher, which is unique because the higher id
  // is below n. With 100 vertices the edge 3–7 becomes 307.
  const std::int64_t base = std::max<std::int64_t>(n, 1);
  std::unordered_set<std::int64_t> made;
  // Looks at the edges made in this call and at the input table. Edges that a flip has taken away
  // still count as existing, so this can refuse a possible flip but does not let an edge appear
  // twice.
  auto exists = [&](std::int64_t x, std::int64_t y) {
    const std::int64_t lo = std::min(x, y), hi = std::max(x, y);
    if (made.count(lo * base + hi)) return true;
    // The edge table is in key order: binary search on (lower, higher).
    std::int64_t first = 0, last = k;
    while (first < last) {
      const std::int64_t mid = (first + last) / 2;
      const auto ml = table.edges(mid, 0), mh = table.edges(mid, 1);
      if (ml < lo || (ml == lo && mh < hi)) first = mid + 1;
      else last = mid;
    }
    return first < k && table.edges(first, 0) == lo && table.edges(first, 1) == hi;
  };
  FlipResult out{faces, source, 0};
  std::vector<char> changed(static_cast<std::size_t>(m), 0);
  auto all_free = [&](std::int64_t t) { return free[faces(t, 0)] && free[faces(t, 1)] && free[faces(t, 2)]; };
  for (std::int64_t e = 0; e < k; ++e) {
    if (count[e] != 2) continue;
    std::int64_t f = sides[e][0], g = sides[e][1];
    if (!all_free(f) || !all_free(g)) continue;
    const std::int64_t a = table.edges(e, 0), b = table.edges(e, 1);
    // f is the triangle in which b follows a.
    auto follows = [&](std::int64_t t) {
      for (int j = 0; j < 3; ++j)
        if (faces(t, j) == a && faces(t, (j + 1) % 3) == b) return true;
      return false;
    };
    if (!follows(f)) std::swap(f, g);
    if (!follows(f) || follows(g)) continue;  // inconsistent winding: leave it
    auto third = [&](std::int64_t t) {
      for (int j = 0; j < 3; ++j)
        if (faces(t, j) != a && faces(t, j) != b) return faces(t, j);
      return std::int64_t{-1};
    };
    const std::int64_t c = third(f), d = third(g);
    if (c < 0 || d < 0 || c == d) continue;
    const Eigen::Vector3d pa = at(points, a), pb = at(points, b), pc = at(points, c), pd = at(points, d);
    const Eigen::Vector3d nf = unit_of(pa, pb, pc), ng = unit_of(pb, pa, pd);
    // Flipping across a crease would cut off or fill in the ridge, so the two normals must agree
    // closely.
    if (nf.dot(ng) < adaptive::FLAT_COSINE) continue;
    const Eigen::Vector3d sum = nf + ng;
    // The sum points along the mean direction but is not a unit vector; multiplying the limit by
    // its length saves normalising it. Two equal normals have a sum of length 2, so each new
    // normal needs a dot product of at least 2 × FLAT_COSINE.
    const double limit = sum.norm() * adaptive::FLAT_COSINE;
    if (unit_of(pa, pd, pc).dot(sum) < limit || unit_of(pd, pb, pc).dot(sum) < limit) continue;
    auto angle = [](const Eigen::Vector3d& apex, const Eigen::Vector3d& x, const Eigen::Vector3d& y) {
      const Eigen::Vector3d u = x - apex, v = y - apex;
      return std::atan2(u.cross(v).norm(), u.dot(v));
    };
    // An edge fails the Delaunay test when the two angles facing it add up to more than 180
    // degrees. The margin keeps a square, with exactly 90 + 90, from being flipped by rounding and
    // flipped back by the next call.
    const bool not_delaunay = angle(pc, pa, pb) + angle(pd, pa, pb) > PI + 1e-9;
    const bool keeps_shape =
        std::min(corner_min_angle(pa, pd, pc), corner_min_angle(pd, pb, pc)) >=
        0.9 * std::min(corner_min_angle(pa, pb, pc), corner_min_angle(pb, pa, pd));
    if (!not_delaunay && !keeps_shape) continue;
    // The corners are read from the input table, which no longer describes a triangle that has
    // been flipped. If c–d is already an edge, a second one would leave more than two triangles on
    // it.
    if (changed[f] || changed[g] || exists(c, d)) continue;
    if (!not_delaunay) {
      // Six is the valence of a regular flat triangle grid. With a and b at 7 and c and d at 5 the
      // sum falls from 4 to 0 and the edge flips; with all four at 6 it would rise from 0 to 4.
      // The strict comparison rules out flips that gain nothing and could be undone by the next
      // call.
      auto dev = [](std::int64_t x) { return static_cast<double>((x - 6) * (x - 6)); };
      const double before = dev(valence[a]) + dev(valence[b]) + dev(valence[c]) + dev(valence[d]);
      const double after = dev(valence[a] - 1) + dev(valence[b] - 1) + dev(valence[c] + 1) + dev(valence[d] + 1);
      if (!(after < before)) continue;
    }
    // Both rows keep the winding of the old pair: c–d runs from d to c in the first and from c to
    // d in the second. The source labels stay with their rows.
    out.faces.row(f) << a, d, c;
    out.faces.row(g) << d, b, c;
    changed[f] = changed[g] = 1;
    --valence[a], --valence[b], ++valence[c], ++valence[d];
    made.insert(std::min(c, d) * base + std::max(c, d));
    ++out.flipped;
  }
  return out;
}

namespace {

// Up to TIDY_ROUNDS rounds of collapse_short_edges of the edges shorter than `low`
// with an end strictly within the radius of the seam, the free flags carried on.
BandTriangles collapse_band_edges(const PointArray& points, const TriangleArray& faces, const Labels& source,
                                  double radius, double low) {
  check_sizes(points, faces, source, nullptr);
  const Lengths distance = _distance(points, faces, source, radius);
  // The flags come from the distances of the input mesh. Later rounds carry them through the
  // renumbering and do not measure again.
  LocalMesh mesh{points, faces, source, (distance.array() < radius)};
  for (int round = 0; round < adaptive::TIDY_ROUNDS; ++round) {
    // An infinite upper limit means that a collapse is not refused for leaving long edges behind.
    CollapseResult r = collapse_short_edges(mesh.points, mesh.faces, mesh.source, mesh.free, low,
                                            std::numeric_limits<double>::infinity());
    mesh = std::move(r.mesh);
    if (r.collapsed == 0) break;
  }
  return {mesh.points, mesh.faces, mesh.source};
}

}  // namespace

// The limit is a share of the target edge length, so the result does not depend on the unit of the
// mesh.
BandTriangles tidy_band(const PointArray& points, const TriangleArray& faces, const Labels& source,
                        double radius, double edge_length) {
  return collapse_band_edges(points, faces, source, radius, adaptive::TIDY_SHORT * edge_length);
}

// The same rounds as tidy_band, differing only in the factor that sets the length limit.
BandTriangles collapse_needles(const PointArray& points, const TriangleArray& faces, const Labels& source,
                               double radius, double edge_length) {
  return collapse_band_edges(points, faces, source, radius, adaptive::NEEDLE_EDGE * edge_length);
}

// Moves each free vertex by the share `amount` of the way to the mean of its neighbours, without
// the part along its normal, so the surface keeps its shape. With amount 0.5, an offset of (2,0,1)
// and the normal (0,0,1), the step (1,0,0.5) becomes (1,0,0). The means come from the input
// positions, so the vertex order has no influence.
PointArray relax_tangentially(const PointArray& points, const TriangleArray& faces, const Mask& free,
                              double amount) {
  if (free.size() != points.rows()) throw std::invalid_argument("Expected one free flag per vertex");
  validate_faces(faces, points.rows());
  if (!free.any()) return points;
  TriangleArray lf;
  touching(faces, free, lf);
  const NeighbourMatrix average = _neighbour_average(lf, points.rows());
  const Eigen::MatrixXd mean = average * Eigen::MatrixXd(points);
  const PointArray normal = _unit_vertex_normals(points, lf);
  PointArray moved = points;
  for (Eigen::Index v = 0; v < points.rows(); ++v) {
    // A vertex without neighbours has an empty matrix row and a mean of zero, which would pull it
    // towards the origin.
    if (!free[v] || average.outerIndexPtr()[v] == average.outerIndexPtr()[v + 1]) continue;
    Eigen::RowVector3d step = amount * (mean.row(v) - points.row(v));
    step -= step.dot(normal.row(v)) * normal.row(v);
    moved.row(v) = points.row(v) + step;
  }
  const Eigen::VectorXd old_min = min_angles(points, lf);
  const PointArray old_normal = _normals(points, lf);
  // Triangles that turned too far get all their corners back. That can in turn distort a neighbour
  // that shares a corner, so the check is repeated, at most three times. Triangles that were
  // degenerate before are not judged, as their old normal means nothing.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const PointArray now = _normals(moved, lf);
    bool any = false;
    for (Eigen::Index i = 0; i < lf.rows(); ++i)
      if (old_min[i] > adaptive::DEGENERATE_ANGLE && now.row(i).dot(old_normal.row(i)) < 0.3) {
        any = true;
        for (int j = 0; j < 3; ++j) moved.row(lf(i, j)) = points.row(lf(i, j));
      }
    if (!any) break;
  }
  return moved;
}

// Each pass marks the edges of triangles that are too long near the seam, completes the marks so
// that neighbours agree, and cuts each triangle into one, two or four. Old vertices keep their ids
// and midpoints are appended after them. It stops early when no triangle qualifies.
BandTriangles subdivide_near_band(const PointArray& points, const TriangleArray& faces,
                                  const Labels& source, double radius, double max_edge, int passes) {
  check_sizes(points, faces, source, nullptr);
  BandTriangles out{points, faces, source};
  for (int pass = 0; pass < passes; ++pass) {
    const std::int64_t n = out.points.rows(), m = out.faces.rows();
    const EdgeTable table = _edges(out.faces, n);
    const std::int64_t k = table.edges.rows();
    // The distances have to reach beyond the radius, because the test below also admits triangles
    // up to their own longest edge outside it.
    const Lengths distance = _distance(out.points, out.faces, out.source, radius + 4.0 * max_edge, &table);
    Lengths length(k);
    for (std::int64_t e = 0; e < k; ++e)
      length[e] = (out.points.row(table.edges(e, 0)) - out.points.row(table.edges(e, 1))).norm();
    Mask split = Mask::Constant(k, false);
    bool any = false;
    for (std::int64_t t = 0; t < m; ++t) {
      double longest = 0.0, shortest = std::numeric_limits<double>::infinity(), nearest = shortest;
      for (int j = 0; j < 3; ++j) {
        longest = std::max(longest, length[table.face_edges(t, j)]);
        shortest = std::min(shortest, length[table.face_edges(t, j)]);
        nearest = std::min(nearest, distance[out.faces(t, j)]);
      }
      // The lower bound on the shortest edge keeps slivers out, since quartering would only
      // multiply them. With max_edge 1, edges of 1.5, 1.2 and 0.8 are split into 0.75, 0.6 and
      // 0.4, while 2, 2 and 0.4 stay as they are.
      if (shortest > max_edge / 2 && longest > max_edge && nearest < radius + longest) {
        any = true;
        for (int j = 0; j < 3; ++j) split[table.face_edges(t, j)] = true;
      }
    }
    if (!any) break;
    // A triangle with two marked edges gets the third as well, which may give its neighbour a
    // second mark, so the sweep repeats until nothing changes. It ends because marks are only
    // added. Afterwards each triangle has zero, one or three marks, the cases built below; with
    // two, the quartering would use a midpoint id of −1.
    for (bool again = true; again;) {
      again = false;
      for (std::int64_t t = 0; t < m; ++t) {
        int marked = 0;
        for (int j = 0; j < 3; ++j) marked += split[table.face_edges(t, j)];
        if (marked == 2) {
          for (int j = 0; j < 3; ++j) split[table.face_edges(t, j)] = true;
          again = true;
        }
      }
    }
    // There is one midpoint per edge, not per triangle, so both sides of a split edge use the same
    // vertex and no gap opens between them.
    IdArray mid = IdArray::Constant(k, -1);
    std::int64_t added = 0;
    for (std::int64_t e = 0; e < k; ++e)
      if (split[e]) mid[e] = n + added++;
    PointArray next(n + added, 3);
    next.topRows(n) = out.points;
    for (std::int64_t e = 0; e < k; ++e)
      if (split[e]) next.row(mid[e]) = 0.5 * (out.points.row(table.edges(e, 0)) + out.points.row(table.edges(e, 1)));
    // Groups: untouched, first halves, second halves, then the four quarters.
    TriangleGroups groups(7);
    for (std::int64_t t = 0; t < m; ++t) {
      const std::int8_t s = out.source[t];
      int marked = 0, which = -1;
      for (int j = 0; j < 3; ++j)
        if (split[table.face_edges(t, j)]) ++marked, which = j;
      const auto& f = out.faces;
      if (marked == 0) {
        groups.put(0, f(t, 0), f(t, 1), f(t, 2), s);
      } else if (marked == 1) {
        // The corners are rotated so that x–y is the split edge and z lies opposite. Both halves
        // then keep the winding of the triangle.
        const std::int64_t x = f(t, which), y = f(t, (which + 1) % 3), z = f(t, (which + 2) % 3);
        const std::int64_t mm = mid[table.face_edges(t, which)];
        groups.put(1, x, mm, z, s);
        groups.put(2, mm, y, z, s);
      } else {
        const std::int64_t x = f(t, 0), y = f(t, 1), z = f(t, 2);
        const std::int64_t mm = mid[table.face_edges(t, 0)], kk = mid[table.face_edges(t, 1)],
                           ll = mid[table.face_edges(t, 2)];
        // Three corner pieces and the middle one, all wound like the triangle; mm, kk and ll lie
        // on x–y, y–z and z–x.
        const std::array<std::int64_t, 3> quarter[4] = {{x, mm, ll}, {mm, y, kk}, {ll, kk, z}, {mm, kk, ll}};
        for (int q = 0; q < 4; ++q) groups.put(3 + q, quarter[q][0], quarter[q][1], quarter[q][2], s);
      }
    }
    TriangleArray nf;
    Labels ns;
    groups.flatten(nf, ns);
    out = {std::move(next), std::move(nf), std::move(ns)};
  }
  return out;
}

// ---- folds ------------------------------------------------------------------------

namespace {

// Compressed lists: the entries of row r are list[start[r] .. start[r + 1]).
struct Lists {
  std::vector<std::int64_t> start, list;
  std::int64_t size(std::int64_t r) const { return start[r + 1] - start[r]; }
  const std::int64_t* begin(std::int64_t r) const { return list.data() + start[r]; }
  const std::int64_t* end(std::int64_t r) const { return list.data() + start[r + 1]; }
};

// Per vertex the rows of the triangle table that use it (a row once per corner).
Lists vertex_triangles(const TriangleArray& faces, std::int64_t n) {
  Lists out;
  out.start.assign(static_cast<std::size_t>(n + 1), 0);
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    for (int j = 0; j < 3; ++j) ++out.start[faces(t, j) + 1];
  for (std::int64_t v = 0; v < n; ++v) out.start[v + 1] += out.start[v];
  out.list.resize(static_cast<std::size_t>(out.start[n]));
  std::vector<std::int64_t> fill(out.start.begin(), out.start.end() - 1);
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    for (int j = 0; j < 3; ++j) out.list[fill[faces(t, j)]++] = t;
  return out;
}

}  // namespace

// Lists the pairs of triangles that share an edge, whichever way they run along it. Sorting puts
// equal edges next to each other, and each adjacent equal couple becomes a pair; three triangles
// on one edge give two pairs, not three. For (0,1,2) and (2,1,3) with n = 4 the edge 1–2 has key 6
// at entries 1 and 2, which gives the pair (1,0).
EdgeArray face_pairs(const TriangleArray& faces, std::int64_t n) {
  const std::int64_t m = faces.rows();
  if (m < 2) return EdgeArray(0, 2);
  validate_faces(faces, n);
  const std::int64_t base = std::max<std::int64_t>(n, 1);
  // Entry j·m + t is edge j of triangle t.
  std::vector<std::pair<std::int64_t, std::int64_t>> entry(static_cast<std::size_t>(3 * m));
  for (int j = 0; j < 3; ++j)
    for (std::int64_t t = 0; t < m; ++t) {
      const std::int64_t a = faces(t, j), b = faces(t, (j + 1) % 3);
      entry[static_cast<std::size_t>(j * m + t)] = {std::min(a, b) * base + std::max(a, b), j * m + t};
    }
  std::sort(entry.begin(), entry.end());  // by key, then entry order: a stable sort by key
  std::vector<std::array<std::int64_t, 2>> pairs;
  // The remainder by m recovers the triangle, as the entry number is j·m + t with t below m.
  for (std::size_t i = 0; i + 1 < entry.size(); ++i)
    if (entry[i].first == entry[i + 1].first) pairs.push_back({entry[i].second % m, entry[i + 1].second % m});
  EdgeArray out(static_cast<Eigen::Index>(pairs.size()), 2);
  for (std::size_t i = 0; i < pairs.size(); ++i) out.row(static_cast<Eigen::Index>(i)) << pairs[i][0], pairs[i][1];
  return out;
}

// Marks both triangles of a pair whose normals differ by more than FOLD_COSINE allows, and returns
// their ids in ascending order. A pair with a degenerate triangle is skipped, because such a
// normal can point anywhere. Given pairs must refer to rows of this same face table; with null
// they are worked out here.
IdArray folded_faces(const PointArray& points, const TriangleArray& faces, const EdgeArray* pairs) {
  validate_faces(faces, points.rows());
  const EdgeArray own = pairs ? EdgeArray() : face_pairs(faces, points.rows());
  const EdgeArray& p = pairs ? *pairs : own;
  if (p.rows() == 0) return IdArray(0);
  const Eigen::VectorXd angle = min_angles(points, faces);
  const PointArray normal = _normals(points, faces);
  std::vector<char> marked(static_cast<std::size_t>(faces.rows()), 0);
  for (Eigen::Index i = 0; i < p.rows(); ++i) {
    const std::int64_t f = p(i, 0), g = p(i, 1);
    if (!reliable_angle(angle[f]) || !reliable_angle(angle[g])) continue;
    if (normal.row(f).dot(normal.row(g)) < FOLD_COSINE) marked[f] = marked[g] = 1;
  }
  std::vector<std::int64_t> ids;
  for (std::size_t t = 0; t < marked.size(); ++t)
    if (marked[t]) ids.push_back(static_cast<std::int64_t>(t));
  return Eigen::Map<IdArray>(ids.data(), static_cast<Eigen::Index>(ids.size()));
}

// Moves the free corners of folded pairs to the mean of their neighbours, pass after pass, until
// no pair is folded, none can be moved or the passes run out; folds may therefore remain. Angles,
// normals and verdicts are kept up to date only around the vertices that moved.
PointArray untangle(const PointArray& points, const TriangleArray& faces, const Mask& free, int passes) {
  if (free.size() != points.rows()) throw std::invalid_argument("Expected one free flag per vertex");
  validate_faces(faces, points.rows());
  const std::int64_t n = points.rows();
  PointArray out = points;
  if (!free.any() || passes <= 0) return out;
  // The near triangles: two rings of triangles around the free vertices.
  std::vector<char> freev(free.data(), free.data() + n);
  // The first ring holds the triangles that can move at all. The second adds their surroundings,
  // so that each pair with a moving triangle and all neighbours of a free vertex are present.
  const std::vector<char> ring = corners_of(faces, with_corner(faces, freev), n);
  const std::vector<char> near_mask = with_corner(faces, ring);
  std::vector<std::int64_t> near_ids;
  for (std::size_t t = 0; t < near_mask.size(); ++t)
    if (near_mask[t]) near_ids.push_back(static_cast<std::int64_t>(t));
  const TriangleArray near = rows_of(faces, near_ids);
  const EdgeArray pairs = face_pairs(near, n);
  if (pairs.rows() == 0) return out;
  const NeighbourMatrix average = _neighbour_average(near, n);
  const std::int64_t k = near.rows();
  Eigen::VectorXd angle = min_angles(out, near);
  PointArray normal = _normals(out, near);
  // Triangle-to-pair incidence and vertex-to-triangle incidence of the near set.
  Lists tri_pairs;
  tri_pairs.start.assign(static_cast<std::size_t>(k + 1), 0);
  for (Eigen::Index i = 0; i < pairs.rows(); ++i) ++tri_pairs.start[pairs(i, 0) + 1], ++tri_pairs.start[pairs(i, 1) + 1];
  for (std::int64_t t = 0; t < k; ++t) tri_pairs.start[t + 1] += tri_pairs.start[t];
  tri_pairs.list.resize(static_cast<std::size_t>(tri_pairs.start[k]));
  {
    std::vector<std::int64_t> fill(tri_pairs.start.begin(), tri_pairs.start.end() - 1);
    for (Eigen::Index i = 0; i < pairs.rows(); ++i) {
      tri_pairs.list[fill[pairs(i, 0)]++] = i;
      tri_pairs.list[fill[pairs(i, 1)]++] = i;
    }
  }
  const Lists vert_tris = vertex_triangles(near, n);
  // Reads the stored angles and normals, not the points, so both must be refreshed for a triangle
  // before its pairs are judged again.
  auto bad = [&](Eigen::Index i) {
    const std::int64_t f = pairs(i, 0), g = pairs(i, 1);
    return reliable_angle(angle[f]) && reliable_angle(angle[g]) && normal.row(f).dot(normal.row(g)) < FOLD_COSINE;
  };
  std::vector<char> is_bad(static_cast<std::size_t>(pairs.rows()), 0);
  std::vector<std::int64_t> bad_list;
  for (Eigen::Index i = 0; i < pairs.rows(); ++i)
    if ((is_bad[i] = bad(i))) bad_list.push_back(i);
  // Scratch flags shared by all passes. Each pass clears exactly the entries it has set, so they
  // are all zero when the next one begins.
  std::vector<char> tangled(static_cast<std::size_t>(n), 0), touched(static_cast<std::size_t>(k), 0),
      retest(static_cast<std::size_t>(pairs.rows()), 0);
  for (int pass = 0; pass < passes && !bad_list.empty(); ++pass) {
    std::vector<std::int64_t> moving;
    for (std::int64_t i : bad_list)
      for (int side = 0; side < 2; ++side)
        for (int j = 0; j < 3; ++j) {
          const std::int64_t v = near(pairs(i, side), j);
          if (free[v] && !tangled[v]) tangled[v] = 1, moving.push_back(v);
        }
    // All corners of the remaining folded pairs are fixed, so further passes would change nothing.
    if (moving.empty()) break;
    std::sort(moving.begin(), moving.end());
    // Every tangled vertex moves at once, to means of the positions before the move.
    std::vector<Eigen::RowVector3d> mean(moving.size(), Eigen::RowVector3d::Zero());
    for (std::size_t q = 0; q < moving.size(); ++q) {
      const std::int64_t v = moving[q];
      const int* col = average.innerIndexPtr();
      const double* val = average.valuePtr();
      for (int e = average.outerIndexPtr()[v]; e < average.outerIndexPtr()[v + 1]; ++e)
        mean[q] += val[e] * out.row(col[e]);
      if (average.outerIndexPtr()[v] == average.outerIndexPtr()[v + 1]) mean[q] = out.row(v);
    }
    std::vector<std::int64_t> changed_tris;
    for (std::size_t q = 0; q < moving.size(); ++q) {
      const std::int64_t v = moving[q];
      out.row(v) = mean[q];
      tangled[v] = 0;
      for (const std::int64_t* t = vert_tris.begin(v); t != vert_tris.end(v); ++t)
        if (!touched[*t]) touched[*t] = 1, changed_tris.push_back(*t);
    }
    std::vector<std::int64_t> pairs_again;
    for (std::int64_t t : changed_tris) {
      touched[t] = 0;
      // Runs after all vertices have moved; a triangle with several moving corners is listed once
      // and sees their final positions.
      const Eigen::Vector3d a = at(out, near(t, 0)), b = at(out, near(t, 1)), c = at(out, near(t, 2));
      angle[t] = corner_min_angle(a, b, c);
      normal.row(t) = unit_of(a, b, c).transpose();
      for (const std::int64_t* i = tri_pairs.begin(t); i != tri_pairs.end(t); ++i)
        if (!retest[*i]) retest[*i] = 1, pairs_again.push_back(*i);
    }
    for (std::int64_t i : pairs_again) {
      retest[i] = 0;
      is_bad[i] = bad(i);
    }
    // The bad pairs now: the ones not re-tested keep their verdict.
    std::vector<std::int64_t> next;
    // The two lists can hold the same pair, so `retest`, cleared just above, serves here as a mark
    // for pairs already taken. It is cleared again afterwards.
    for (const auto* list : {&bad_list, &pairs_again})
      for (std::int64_t i : *list)
        if (is_bad[i] && !retest[i]) next.push_back(i), retest[i] = 1;
    for (std::int64_t i : next) retest[i] = 0;
    bad_list.swap(next);
  }
  return out;
}

// Flips the edge between two folded triangles when both new ones face along the surrounding
// surface and are not degenerate. Points do not move and the number of triangles stays the same.
// The ids may be unsorted or repeated; one outside the table raises an out-of-range error.
FoldFlips flip_folded_pairs(const PointArray& points, const TriangleArray& faces, const IdArray& folded) {
  validate_faces(faces, points.rows());
  const std::int64_t n = points.rows(), m = faces.rows();
  FoldFlips out{faces, 0};
  std::vector<std::int64_t> ids(folded.data(), folded.data() + folded.size());
  for (std::int64_t t : ids)
    if (t < 0 || t >= m) throw std::out_of_range("Folded triangle id outside the triangle table");
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return out;
  const TriangleArray fold_rows = rows_of(faces, ids);
  const EdgeTable table = _edges(fold_rows, n);
  // Vertex normals and existing edges from every triangle around the folded corners:
  // an edge c–d, if it exists, lies in a triangle at c.
  std::vector<char> corner(static_cast<std::size_t>(n), 0);
  for (Eigen::Index i = 0; i < fold_rows.size(); ++i) corner[fold_rows.data()[i]] = 1;
  std::vector<std::int64_t> around_ids;
  const std::vector<char> around_mask = with_corner(faces, corner);
  for (std::size_t t = 0; t < around_mask.size(); ++t)
    if (around_mask[t]) around_ids.push_back(static_cast<std::int64_t>(t));
  const TriangleArray around = rows_of(faces, around_ids);
  const PointArray vnormal = _unit_vertex_normals(points, around);
  const std::int64_t base = std::max<std::int64_t>(n, 1);
  auto key = [&](std::int64_t x, std::int64_t y) { return std::min(x, y) * base + std::max(x, y); };
  std::unordered_set<std::int64_t> edges;
  for (Eigen::Index t = 0; t < around.rows(); ++t)
    for (int j = 0; j < 3; ++j) edges.insert(key(around(t, j), around(t, (j + 1) % 3)));

  const std::int64_t k = table.edges.rows();
  std::vector<std::int32_t> count(static_cast<std::size_t>(k), 0);
  std::vector<std::array<std::int64_t, 2>> sides(static_cast<std::size_t>(k), {-1, -1});
  for (Eigen::Index i = 0; i < fold_rows.rows(); ++i)
    for (int j = 0; j < 3; ++j) {
      const std::int64_t e = table.face_edges(i, j);
      if (count[e] < 2) sides[e][count[e]] = i;
      ++count[e];
    }
  std::vector<char> flipped(static_cast<std::size_t>(fold_rows.rows()), 0);
  for (std::int64_t e = 0; e < k; ++e) {
    if (count[e] != 2) continue;
    const std::int64_t fi = sides[e][0], gi = sides[e][1];
    // The corners come from the rows as they were at the start, so a triangle that has been
    // flipped cannot be used again.
    if (flipped[fi] || flipped[gi]) continue;
    // (a, b) ordered so that b follows a in the first triangle.
    std::int64_t a = table.edges(e, 0), b = table.edges(e, 1), c = -1, d = -1;
    for (int j = 0; j < 3; ++j)
      if (fold_rows(fi, j) == b && fold_rows(fi, (j + 1) % 3) == a) std::swap(a, b);
    for (int j = 0; j < 3; ++j) {
      if (fold_rows(fi, j) != a && fold_rows(fi, j) != b) c = fold_rows(fi, j);
      if (fold_rows(gi, j) != a && fold_rows(gi, j) != b) d = fold_rows(gi, j);
    }
    if (c < 0 || d < 0 || c == d || edges.count(key(c, d))) continue;
    // The two folded triangles contradict each other, so neither normal can serve as the
    // reference. The sum of the four vertex normals, which also draws on the triangles around
    // them, shows which way the surface faces.
    const Eigen::Vector3d direction = (vnormal.row(a) + vnormal.row(b) + vnormal.row(c) + vnormal.row(d)).transpose();
    const Eigen::Vector3d pa = at(points, a), pb = at(points, b), pc = at(points, c), pd = at(points, d);
    // Written as not greater than zero, so that a zero normal or a value that is not a number is
    // refused as well.
    if (!(unit_of(pa, pd, pc).dot(direction) > 0.0) || !(unit_of(pd, pb, pc).dot(direction) > 0.0)) continue;
    if (!reliable_angle(corner_min_angle(pa, pd, pc)) || !reliable_angle(corner_min_angle(pd, pb, pc))) continue;
    out.faces.row(ids[fi]) << a, d, c;
    out.faces.row(ids[gi]) << d, b, c;
    flipped[fi] = flipped[gi] = 1;
    edges.insert(key(c, d));
    ++out.flips;
  }
  return out;
}

// Each round first moves vertices, which keeps the connectivity, then flips the pairs still
// folded, and collapses edges only if no flip was possible. After a flip or a collapse the next
// round starts with untangling again. It ends when no fold is left, when a collapse finds nothing
// to do, or after `rounds` rounds, so folds can remain.
LocalMesh repair_folds(const PointArray& points, const TriangleArray& faces, const Labels& source,
                       const Mask& free, int rounds, double tiny) {
  check_sizes(points, faces, source, &free);
  LocalMesh mesh{points, faces, source, free};
  const double unlimited = std::numeric_limits<double>::infinity();
  for (int round = 0; round < rounds; ++round) {
    mesh.points = untangle(mesh.points, mesh.faces, mesh.free, adaptive::UNTANGLE_PASSES);
    // Only triangles with a free corner are searched, as the others cannot be moved. The ids found
    // count rows of this list and are translated back before use.
    std::vector<std::int64_t> band;
    for (Eigen::Index t = 0; t < mesh.faces.rows(); ++t)
      if (mesh.free[mesh.faces(t, 0)] || mesh.free[mesh.faces(t, 1)] || mesh.free[mesh.faces(t, 2)]) band.push_back(t);
    const IdArray local = folded_faces(mesh.points, rows_of(mesh.faces, band));
    if (local.size() == 0) break;
    IdArray folded(local.size());
    for (Eigen::Index i = 0; i < local.size(); ++i) folded[i] = band[static_cast<std::size_t>(local[i])];
    FoldFlips flips = flip_folded_pairs(mesh.points, mesh.faces, folded);
    if (flips.flips > 0) {
      mesh.faces = std::move(flips.faces);
      continue;
    }
    // The marks are built from the current face table, which has not changed since the search;
    // after a collapse the ids would no longer fit.
    Mask only = Mask::Constant(mesh.faces.rows(), false);
    for (Eigen::Index i = 0; i < folded.size(); ++i) only[folded[i]] = true;
    CollapseResult collapsed =
        collapse_short_edges(mesh.points, mesh.faces, mesh.source, mesh.free, unlimited, unlimited, &only, tiny);
    if (collapsed.collapsed == 0) break;
    mesh = std::move(collapsed.mesh);
  }
  return mesh;
}

// Tells whether a changed triangle crosses another one near it. Only the changed triangles and two
// rings around them are searched, which is much less than the whole mesh but does not see
// crossings with parts farther away. Hits between unchanged triangles do not count.
bool _overlaps_nearby(const PointArray& points, const TriangleArray& faces, const Mask& changed) {
  if (changed.size() != faces.rows()) throw std::invalid_argument("Expected one changed flag per triangle");
  validate_faces(faces, points.rows());
  if (!changed.any()) return false;
  std::vector<char> grown(changed.data(), changed.data() + changed.size());
  for (int ring = 0; ring < 2; ++ring) grown = with_corner(faces, corners_of(faces, grown, points.rows()));
  std::vector<std::int64_t> ids;
  for (std::size_t t = 0; t < grown.size(); ++t)
    if (grown[t]) ids.push_back(static_cast<std::int64_t>(t));
  const IdArray hits = self_intersections(points, rows_of(faces, ids));
  for (Eigen::Index i = 0; i < hits.size(); ++i)
    if (changed[ids[static_cast<std::size_t>(hits[i])]]) return true;
  return false;
}

std::size_t CornerKeyHash::operator()(const CornerKey& key) const {
  // FNV-1a over the 72 bytes.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char byte : key) h = (h ^ byte) * 1099511628211ull;
  return static_cast<std::size_t>(h);
}

// Builds a key from the corner coordinates, so the same triangle is recognised in meshes with
// different vertex numbers, corner order or winding. The corners are sorted by their bytes; that
// order has no numeric meaning and only needs to be the same each time. Equality is bit for bit:
// 0.0 and −0.0 give different keys.
std::vector<CornerKey> _face_keys(const PointArray& points, const TriangleArray& faces) {
  validate_faces(faces, points.rows());
  std::vector<CornerKey> out(static_cast<std::size_t>(faces.rows()));
  for (Eigen::Index t = 0; t < faces.rows(); ++t) {
    std::array<std::array<unsigned char, 24>, 3> corner;
    for (int j = 0; j < 3; ++j) {
      const double xyz[3] = {points(faces(t, j), 0), points(faces(t, j), 1), points(faces(t, j), 2)};
      std::memcpy(corner[j].data(), xyz, 24);
    }
    std::sort(corner.begin(), corner.end());
    for (int j = 0; j < 3; ++j) std::memcpy(out[t].data() + 24 * j, corner[j].data(), 24);
  }
  return out;
}

// ---- detail and fairing ----------------------------------------------------------

double detail_level(const PointArray& points, const TriangleArray& faces, const Lengths& distance,
                    double radius, std::int64_t samples) {
  // Fits a quadratic height surface to the two rings around each sampled vertex and returns the
  // root mean square of the misfits, divided by the median edge length. A misfit of 0.02 on edges
  // of 0.5 gives 0.04, whatever the unit. Smooth curvature is absorbed by the fit, so what remains
  // is fine detail. Without edges or usable vertices the result is 0.
  const std::int64_t n = points.rows();
  if (distance.size() != n) throw std::invalid_argument("Expected one distance per vertex");
  validate_faces(faces, n);
  const EdgeTable table = _edges(faces, n);
  const std::int64_t k = table.edges.rows();
  if (k == 0) return 0.0;
  std::vector<double> length(static_cast<std::size_t>(k));
  std::vector<double> longest(static_cast<std::size_t>(n), 0.0);
  for (std::int64_t e = 0; e < k; ++e) {
    const std::int64_t a = table.edges(e, 0), b = table.edges(e, 1);
    length[e] = (points.row(a) - points.row(b)).norm();
    longest[a] = std::max(longest[a], length[e]);
    longest[b] = std::max(longest[b], length[e]);
  }
  const double median = median_of(length);
  const Neighbours nb(table.edges, n);
  // Unusable vertices and everything within two rings of one, by two spreads along
  // the edges (no adjacency square over the whole mesh).
  std::vector<char> out_of_reach(static_cast<std::size_t>(n), 0);
  for (std::int64_t v = 0; v < n; ++v) out_of_reach[v] = distance[v] == 0.0 || longest[v] > 3.0 * median;
  for (int ring = 0; ring < 2; ++ring) {
    // The spread reads the old flags and writes to a copy, so one sweep goes exactly one ring.
    // Written in place, a flag could run on along the edges within a single sweep.
    std::vector<char> next = out_of_reach;
    for (std::int64_t e = 0; e < k; ++e) {
      const std::int64_t a = table.edges(e, 0), b = table.edges(e, 1);
      if (out_of_reach[a]) next[b] = 1;
      if (out_of_reach[b]) next[a] = 1;
    }
    out_of_reach.swap(next);
  }
  std::vector<std::int64_t> chosen;
  for (std::int64_t v = 0; v < n; ++v)
    if (distance[v] < radius && !out_of_reach[v]) chosen.push_back(v);
  if (static_cast<std::int64_t>(chosen.size()) > samples) {
    // A partial Fisher–Yates shuffle with a fixed seed: the same sample every time.
    std::mt19937_64 random(0);
    // A negative sample count is taken as 0, which leaves nothing chosen and returns 0.
    const std::size_t want = static_cast<std::size_t>(std::max<std::int64_t>(samples, 0));
    for (std::size_t i = 0; i < want; ++i) {
      std::uniform_int_distribution<std::size_t> pick(i, chosen.size() - 1);
      std::swap(chosen[i], chosen[pick(random)]);
    }
    chosen.resize(want);
    std::sort(chosen.begin(), chosen.end());
  }
  if (chosen.empty()) return 0.0;
  const PointArray normal = _unit_vertex_normals(points, faces);
  // The value −1 marks vertices without a fit. Each worker writes only the entries of its own
  // range, so no lock is needed, and the sum is formed afterwards in index order, independent of
  // the thread count.
  std::vector<double> residual(chosen.size(), -1.0);
  parallel_for(static_cast<std::int64_t>(chosen.size()), [&](std::int64_t begin, std::int64_t end) {
    std::vector<std::int64_t> ring;
    for (std::int64_t q = begin; q < end; ++q) {
      const std::int64_t v = chosen[static_cast<std::size_t>(q)];
      ring.clear();
      for (const std::int64_t* a = nb.begin(v); a != nb.end(v); ++a) {
        ring.push_back(*a);
        for (const std::int64_t* b = nb.begin(*a); b != nb.end(*a); ++b) ring.push_back(*b);
      }
      std::sort(ring.begin(), ring.end());
      ring.erase(std::unique(ring.begin(), ring.end()), ring.end());
      ring.erase(std::remove(ring.begin(), ring.end(), v), ring.end());
      // The quadratic has six coefficients; with too few points it would pass almost through all
      // of them and report no misfit.
      if (ring.size() < 8) continue;
      const Eigen::Vector3d nv = normal.row(v).transpose();
      // The helper must not be parallel to the normal, or the cross product vanishes. A normal of
      // (1,0,0) takes the y axis instead of the x axis.
      const Eigen::Vector3d helper = std::abs(nv.x()) < 0.9 ? Eigen::Vector3d(1, 0, 0) : Eigen::Vector3d(0, 1, 0);
      const Eigen::Vector3d u = nv.cross(helper).normalized();
      const Eigen::Vector3d w = nv.cross(u);
      const Eigen::Index rows = static_cast<Eigen::Index>(ring.size()) + 1;
      Eigen::MatrixXd design(rows, 6);
      Eigen::VectorXd height(rows);
      for (Eigen::Index r = 0; r < rows; ++r) {
        const std::int64_t x_id = r == 0 ? v : ring[static_cast<std::size_t>(r - 1)];
        const Eigen::Vector3d offset = at(points, x_id) - at(points, v);
        const double x = offset.dot(u), y = offset.dot(w);
        design.row(r) << x * x, x * y, y * y, x, y, 1.0;
        height[r] = offset.dot(nv);
      }
      // This decomposition also copes with points that do not determine all six coefficients, for
      // instance when they lie on a line; it then returns the smallest solution.
      const Eigen::VectorXd fit = design.completeOrthogonalDecomposition().solve(height);
      residual[static_cast<std::size_t>(q)] = std::sqrt((design * fit - height).squaredNorm() / rows);
    }
  });
  double sum = 0.0;
  std::int64_t fitted = 0;
  for (double r : residual)
    if (r >= 0.0) sum += r * r, ++fitted;
  if (fitted == 0) return 0.0;
  return std::sqrt(sum / fitted) / std::max(median, 1e-300);
}

// Builds L = D⁻¹W − I, where W holds the edge weights and D their row sums. Applied to the
// positions, a row gives the offset from a vertex to the weighted mean of its neighbours, which is
// zero where the vertex already lies at that mean.
SparseMatrix cotangent_laplacian(const PointArray& points, const TriangleArray& faces) {
  const std::int64_t n = points.rows();
  validate_faces(faces, n);
  std::vector<Eigen::Triplet<double>> entries;
  entries.reserve(static_cast<std::size_t>(6 * faces.rows()));
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    for (int i = 0; i < 3; ++i) {
      const std::int64_t vi = faces(t, i), vj = faces(t, (i + 1) % 3), vk = faces(t, (i + 2) % 3);
      const Eigen::Vector3d u = at(points, vj) - at(points, vi), v = at(points, vk) - at(points, vi);
      const double cotangent = u.dot(v) / std::max(u.cross(v).norm(), 1e-300);
      // Each corner adds half its cotangent to the edge opposite, so an inner edge collects two
      // parts. The clamp acts on each part and keeps very thin corners, whose cotangent is huge,
      // from dominating the matrix.
      const double weight = std::clamp(0.5 * cotangent, adaptive::COTANGENT_MIN, adaptive::COTANGENT_MAX);
      entries.emplace_back(static_cast<int>(vj), static_cast<int>(vk), weight);
      entries.emplace_back(static_cast<int>(vk), static_cast<int>(vj), weight);
    }
  SparseMatrix w(n, n);
  w.setFromTriplets(entries.begin(), entries.end());
  Eigen::VectorXd sum = Eigen::VectorXd::Zero(n);
  for (int c = 0; c < w.outerSize(); ++c)
    for (SparseMatrix::InnerIterator it(w, c); it; ++it) sum[it.row()] += it.value();
  Eigen::VectorXd inverse(n);
  // A vertex without triangles has no weights; the zero avoids a division by zero and leaves only
  // the −1 on its diagonal.
  for (std::int64_t v = 0; v < n; ++v) inverse[v] = sum[v] != 0.0 ? 1.0 / sum[v] : 0.0;
  SparseMatrix identity(n, n);
  identity.setIdentity();
  SparseMatrix out = inverse.asDiagonal() * w;
  out -= identity;
  return out;
}

// Returns new positions for the free vertices only, in ascending vertex order, not a full point
// table. Each may move only along its normal, so there is one unknown per vertex; the distances
// minimise the twice-applied Laplacian at the free vertices in the least-squares sense, with the
// fixed vertices as the boundary. No free vertex gives an empty table, and a failed solve gives no
// value.
std::optional<PointArray> fair_band(const PointArray& points, const TriangleArray& faces, const Mask& free) {
  const std::int64_t n = points.rows();
  if (free.size() != n) throw std::invalid_argument("Expected one free flag per vertex");
  validate_faces(faces, n);
  std::vector<int> movable;
  std::vector<int> column(static_cast<std::size_t>(n), -1);
  for (std::int64_t v = 0; v < n; ++v)
    if (free[v]) column[v] = static_cast<int>(movable.size()), movable.push_back(static_cast<int>(v));
  const Eigen::Index k = static_cast<Eigen::Index>(movable.size());
  if (k == 0) return PointArray(0, 3);
  const SparseMatrix laplacian = cotangent_laplacian(points, faces);
  // B: the rows of L for the movable vertices, times L.
  SparseMatrix pick(k, n);
  {
    std::vector<Eigen::Triplet<double>> ones;
    for (Eigen::Index i = 0; i < k; ++i) ones.emplace_back(static_cast<int>(i), movable[i], 1.0);
    pick.setFromTriplets(ones.begin(), ones.end());
  }
  // Picking the rows before the second multiplication yields only the needed rows of L·L instead
  // of the whole product.
  const SparseMatrix rows = pick * laplacian;
  const SparseMatrix b = rows * laplacian;
  // C: B's columns of the movable vertices (column-major, so whole columns).
  SparseMatrix c(k, k);
  {
    std::vector<Eigen::Triplet<double>> kept;
    for (Eigen::Index i = 0; i < k; ++i)
      for (SparseMatrix::InnerIterator it(b, movable[i]); it; ++it)
        kept.emplace_back(static_cast<int>(it.row()), static_cast<int>(i), it.value());
    c.setFromTriplets(kept.begin(), kept.end());
  }
  const PointArray vnormal = _unit_vertex_normals(points, faces);
  const Eigen::MatrixXd r = b * Eigen::MatrixXd(points);  // k×3
  // Normal equations of Σ_c |R_c + C diag(n_c) h|²: M_ij = (CᵀC)_ij (n_i · n_j) and
  // rhs_i = −n_i · (Cᵀ R)_i.
  SparseMatrix system = SparseMatrix(c.transpose()) * c;
  // The normals make the three coordinate equations share one unknown per vertex, which reduces to
  // scaling each entry by the dot product of its two normals; the sparsity pattern stays the same.
  for (int col = 0; col < system.outerSize(); ++col)
    for (SparseMatrix::InnerIterator it(system, col); it; ++it)
      it.valueRef() *= vnormal.row(movable[it.row()]).dot(vnormal.row(movable[col]));
  const Eigen::MatrixXd ctr = c.transpose() * r;
  Eigen::VectorXd rhs(k);
  for (Eigen::Index i = 0; i < k; ++i) rhs[i] = -vnormal.row(movable[i]).dot(ctr.row(i));
  double diagonal = 0.0;
  for (Eigen::Index i = 0; i < k; ++i) diagonal += system.coeff(i, i);
  // A tiny share of the mean diagonal keeps the matrix from being singular, for example where a
  // zero normal empties a row; that vertex then gets h = 0 and stays put. It scales with the
  // system: four unknowns with a diagonal sum of 8 give 2e−12.
  const double shift = 1e-12 * diagonal / static_cast<double>(k);
  SparseMatrix lift(k, k);
  lift.setIdentity();
  system += shift * lift;
  // SparseLU expects compressed column storage.
  system.makeCompressed();
  Eigen::SparseLU<SparseMatrix> solver;
  solver.analyzePattern(system);
  solver.factorize(system);
  if (solver.info() != Eigen::Success) return std::nullopt;
  const Eigen::VectorXd h = solver.solve(rhs);
  // A factorisation can succeed and still yield infinite or undefined values when the matrix is
  // nearly singular, so the solution itself is checked too.
  if (solver.info() != Eigen::Success || !h.allFinite()) return std::nullopt;
  PointArray out(k, 3);
  for (Eigen::Index i = 0; i < k; ++i) out.row(i) = points.row(movable[i]) + h[i] * vnormal.row(movable[i]);
  return out;
}

// Joins the groups one after another, each in the order its rows were put in, so the triangle
// order depends only on the input. The fourth entry of a row is the source label.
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

// ---- the band's distance from the seam ------------------------------------------

IdArray _seam_vertices(const PointArray& points, const TriangleArray& faces,
                       const Labels& source, const EdgeTable& table) {
  // An edge lies on the seam when its triangles carry different labels, which shows as a lowest
  // label below the highest one. The ids of the ends come back in ascending order, each once.
  const std::int64_t k = table.edges.rows();
  const std::int64_t m = faces.rows();
  std::vector<std::int32_t> count(static_cast<std::size_t>(k), 0);
  // Starting from the opposite ends of the 8-bit range, the first label replaces both values. The
  // labels 1 and 2 give 1 and 2, hence a seam; 1 and 1 give no difference.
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
    // With exactly two triangles, `first` and `last` are those two. Such a pair is left out when
    // _flat_pair accepts it; an edge with any other count stays on the seam.
    if (count[e] == 2 && _flat_pair(points, faces, first[e], last[e])) continue;
    seam[table.edges(e, 0)] = 1;
    seam[table.edges(e, 1)] = 1;
  }
  std::vector<std::int64_t> ids;
  for (std::size_t v = 0; v < seam.size(); ++v)
    if (seam[v]) ids.push_back(static_cast<std::int64_t>(v));
  return Eigen::Map<IdArray>(ids.data(), static_cast<Eigen::Index>(ids.size()));
}

// A caller that already has the edge table passes it to save building the edges again; it must
// belong to these same faces. Both ways lead to the seam vertices from which the distances spread.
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

}  // namespace tovrik
