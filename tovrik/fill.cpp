/*
 * Closes holes of a triangle mesh with patches and merges the accepted ones into one new surface.
 * A run wraps the mesh as faces with an optional spatial index, computes the patch of each hole
 * against those unchanged faces, and only then merges in order, refusing a patch that conflicts
 * with an earlier one. A flat patch comes first: project the rim, triangulate it in 2-D, wind it
 * like its neighbours, test for folds and crossings; without a prescribed normal, a tilted view
 * and then a least-area triangulation in space follow. Refusals are text in the hole's record and
 * merging can add some, so read the records afterwards. Ids from the mesh's point count upwards
 * mean a patch's own new points.
 */
#include "tovrik/fill_internal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <vtkAbstractArray.h>
#include <vtkCellArray.h>
#include <vtkContourTriangulator.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>

#include "tovrik/core/jobs.h"
#include "tovrik/kdtree.h"
#include "tovrik/kernel/crossings_internal.h"
#include "tovrik/numbers.h"
#include "tovrik/parallel.h"
#include "tovrik/triangulate.h"

namespace tovrik {

namespace {

using Vec3 = Eigen::Vector3d;

Vec3 row3(const PointArray& p, std::int64_t i) { return p.row(i).transpose(); }

// The largest id of a table plus one (0 for an empty table).
std::int64_t id_bound(const TriangleArray& faces) {
  return faces.size() == 0 ? 0 : faces.maxCoeff() + 1;
}

// One number per edge whatever its direction: with base 100, both 3–7 and 7–3 give 307. The base
// must exceed both ids or different edges share a key, and keys compare only when made with the
// same base. The product fits 64 bits for bases up to about 3.0e9.
std::int64_t undirected_key(std::int64_t a, std::int64_t b, std::int64_t base) {
  return a < b ? a * base + b : b * base + a;
}

// Mixes the key's upper 64 bits into the lower ones before hashing; from the lower half alone,
// keys that differ only above bit 63 would all collide.
struct FaceKeyHash {
  std::size_t operator()(FaceKey k) const {
    const auto lo = static_cast<std::uint64_t>(k);
    const auto hi = static_cast<std::uint64_t>(k >> 64);
    return std::hash<std::uint64_t>()(lo ^ (hi * 0x9E3779B97F4A7C15ULL));
  }
};

// Sorts the three ids with three swaps, so that every order and winding of a triangle gives the
// same key. With base 10 the corners 5, 2, 9 become 2, 5, 9 and the key 259. The key needs more
// than 64 bits because the cube of the base passes 2^63 once the base exceeds 2^21, about two
// million points.
FaceKey face_key(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t base) {
  if (a > b) std::swap(a, b);
  if (b > c) std::swap(b, c);
  if (a > b) std::swap(a, b);
  const auto n = static_cast<FaceKey>(base);
  return (static_cast<FaceKey>(a) * n + static_cast<FaceKey>(b)) * n + static_cast<FaceKey>(c);
}

// The distinct ids of a table, ascending.
std::vector<std::int64_t> distinct_ids(const TriangleArray& faces) {
  std::vector<std::int64_t> ids(faces.data(), faces.data() + faces.size());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The rows are taken in the order given, so an ascending list keeps the mesh's triangle order.
TriangleArray rows_of(const TriangleArray& faces, const std::vector<std::int64_t>& rows) {
  TriangleArray out(static_cast<Eigen::Index>(rows.size()), 3);
  for (std::size_t i = 0; i < rows.size(); ++i) out.row(static_cast<Eigen::Index>(i)) = faces.row(rows[i]);
  return out;
}

// Rows of the first table keep their numbers and those of the second follow from a.rows() on.
TriangleArray stacked(const TriangleArray& a, const TriangleArray& b) {
  TriangleArray out(a.rows() + b.rows(), 3);
  out.topRows(a.rows()) = a;
  out.bottomRows(b.rows()) = b;
  return out;
}

// ---- crossing primitives ---------------------------------------------------------

constexpr double FILL_DETERMINANT_FLOOR = 1e-9;
// Number of patch triangles tested between two looks at the early exit of the crossing mask.
constexpr std::int64_t CROSSING_BLOCK = 128;

// A triangle's corners with its box and reach, for the crossing tests.
struct Tri {
  Vec3 c[3];
  Vec3 lo, hi;
  double reach;
  std::int64_t id[3];
};

// The reach is the largest distance from the centroid to a corner. It is worked out once here
// because a triangle is usually tested against many others.
Tri make_tri(const PointArray& points, const TriangleArray& faces, std::int64_t row) {
  Tri t;
  for (int k = 0; k < 3; ++k) {
    t.id[k] = faces(row, k);
    t.c[k] = row3(points, t.id[k]);
  }
  t.lo = t.c[0].cwiseMin(t.c[1]).cwiseMin(t.c[2]);
  t.hi = t.c[0].cwiseMax(t.c[1]).cwiseMax(t.c[2]);
  const Vec3 centroid = (t.c[0] + t.c[1] + t.c[2]) / 3.0;
  t.reach = std::max({(t.c[0] - centroid).norm(), (t.c[1] - centroid).norm(),
                      (t.c[2] - centroid).norm()});
  return t;
}

// Compares ids, not positions. Triangles joined at a vertex touch there by construction, so the
// crossing tests skip such pairs; a triangle compared with itself is skipped by the same rule.
bool share_vertex(const Tri& a, const Tri& b) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (a.id[i] == b.id[j]) return true;
  return false;
}

// Boxes are apart when a gap wider than the margin separates them along at least one axis; boxes
// that merely touch count as meeting, even at margin 0.
bool boxes_meet(const Vec3& alo, const Vec3& ahi, const Vec3& blo, const Vec3& bhi,
                double margin) {
  for (int k = 0; k < 3; ++k)
    if (alo[k] > bhi[k] + margin || blo[k] > ahi[k] + margin) return false;
  return true;
}

// Either triangle has an edge through the other's interior.
bool edges_cross(const Vec3 a[3], const Vec3 b[3]) {
  // Both directions are needed: a large triangle can be pierced by a small one's edges while none
  // of its own edges passes through the small one.
  for (int k = 0; k < 3; ++k) {
    if (_segment_hits(a[k], a[(k + 1) % 3], b[0], b[1], b[2])) return true;
    if (_segment_hits(b[k], b[(k + 1) % 3], a[0], a[1], a[2])) return true;
  }
  return false;
}

// The edge test comes first; the coplanar test adds the pairs that lie in one plane and overlap.
// The larger reach of the two is passed, so the size handed over does not depend on the order of
// the arguments.
bool triangles_cross(const Tri& a, const Tri& b) {
  return edges_cross(a.c, b.c) || _coplanar_overlaps(a.c, b.c, std::max(a.reach, b.reach));
}

}  // namespace

// ---- records ---------------------------------------------------------------------

std::vector<HoleFill> FillResult::filled() const {
  std::vector<HoleFill> out;
  for (const HoleFill& fill : fills)
    if (fill.ok()) out.push_back(fill);
  return out;
}

std::vector<HoleFill> FillResult::refused() const {
  std::vector<HoleFill> out;
  for (const HoleFill& fill : fills)
    if (!fill.ok()) out.push_back(fill);
  return out;
}

// Relies on the merge appending the accepted patches after all mesh triangles: with 1000 triangles
// in the result and 12 of them added, the rows are 988 to 999. The minimum with the triangle count
// gives an empty array when there is no mesh.
IdArray FillResult::patch_faces() const {
  std::int64_t added = 0;
  for (const HoleFill& fill : fills)
    if (fill.ok()) added += fill.faces->rows();
  const std::int64_t m = mesh ? mesh->GetNumberOfCells() : 0;
  added = std::min(added, m);
  IdArray out(added);
  for (std::int64_t i = 0; i < added; ++i) out(i) = m - added + i;
  return out;
}

std::int64_t FillResult::added_points() const {
  std::int64_t added = 0;
  for (const HoleFill& fill : fills)
    if (fill.ok()) added += fill.new_points.rows();
  return added;
}

// Normals are compared exactly, without tolerance, and a missing normal equals only another
// missing one.
bool FillSettings::operator==(const FillSettings& other) const {
  if (normal.has_value() != other.normal.has_value()) return false;
  if (normal && *normal != *other.normal) return false;
  return method == other.method && max_deviation == other.max_deviation &&
         curvature == other.curvature && blend_rings == other.blend_rings;
}

// ---- FaceIndex -------------------------------------------------------------------

FaceIndex::FaceIndex(PointArray points, TriangleArray faces)
    : FaceIndex(Surface(std::move(points), std::move(faces))) {}

// points_ and faces_ are initialised from surface_, so surface_ must stay declared before them in
// the class: members are initialised in the order of declaration, not in the order of this list.
FaceIndex::FaceIndex(Surface surface)
    : surface_(std::move(surface)), points_(surface_.points()), faces_(surface_.faces()) {
  // Has to come before the loops below, which use the ids as raw row numbers.
  validate_faces(faces_, points_.rows());
  const std::int64_t m = faces_.rows();
  lo_.resize(m, 3);
  hi_.resize(m, 3);
  std::vector<double> half(static_cast<std::size_t>(m));
  parallel_for(m, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t f = begin; f < end; ++f) {
      const auto a = points_.row(faces_(f, 0)), b = points_.row(faces_(f, 1)), c = points_.row(faces_(f, 2));
      lo_.row(f) = a.cwiseMin(b).cwiseMin(c);
      hi_.row(f) = a.cwiseMax(b).cwiseMax(c);
      // Half the longest side of the triangle's box: how far the triangle can extend from its box
      // centre along any axis.
      half[static_cast<std::size_t>(f)] = 0.5 * (hi_.row(f) - lo_.row(f)).maxCoeff();
    }
  });
  // Triangles far larger than the rest go to a separate list. Otherwise one huge triangle would
  // raise reach_, and with it the radius of every query. With 1000 triangles of half size 1 and
  // one of 100, the percentile is 1 and the limit 2, so only the large one is listed apart.
  double limit = std::numeric_limits<double>::infinity();
  if (m > 0) {
    // The 99th percentile with linear interpolation between ranks.
    std::vector<double> sorted = half;
    const double rank = 0.99 * static_cast<double>(m - 1);
    const auto below = static_cast<std::size_t>(std::floor(rank));
    const std::size_t above = std::min(below + 1, sorted.size() - 1);
    // A full sort is not needed: nth_element puts the wanted rank in place with nothing smaller
    // behind it, so the next rank is the minimum of the tail.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(below), sorted.end());
    const double low = sorted[below];
    double high = low;
    if (above != below)
      high = *std::min_element(sorted.begin() + static_cast<std::ptrdiff_t>(below) + 1, sorted.end());
    limit = 2.0 * (low + (rank - static_cast<double>(below)) * (high - low));
  }
  std::vector<std::int64_t> short_rows;
  short_rows.reserve(static_cast<std::size_t>(m));
  for (std::int64_t f = 0; f < m; ++f) {
    if (half[static_cast<std::size_t>(f)] > limit) {
      long_rows_.push_back(f);
    } else {
      short_rows.push_back(f);
      // Only the short triangles count here; the long ones are checked one by one in every query
      // and need no search radius.
      reach_ = std::max(reach_, half[static_cast<std::size_t>(f)]);
    }
  }
  // Leaves slabs_ empty; queries then look at the long rows alone.
  if (short_rows.empty()) return;
  // Slabs of about equal size, cut at quantiles of a sample of the centres along
  // the longest side, so that every core builds a tree; a query looks only in the
  // slabs its box reaches.
  const auto centre = [&](std::int64_t f, int c) { return 0.5 * (lo_(f, c) + hi_(f, c)); };
  const auto k = static_cast<std::int64_t>(short_rows.size());
  // One slab per 32768 triangles, at least one and at most four per thread. For 100000 short
  // triangles that is three slabs where the thread limit allows it.
  const std::int64_t count = std::clamp<std::int64_t>(k / 32768, 1, 4 * std::max(1, parallel_threads()));
  int axis = 0;
  {
    const Eigen::RowVector3d span = points_.colwise().maxCoeff() - points_.colwise().minCoeff();
    for (int c = 1; c < 3; ++c)
      if (span[c] > span[axis]) axis = c;
  }
  std::vector<double> cuts;
  if (count > 1) {
    // Keeps the sample near 8192 centres or more, however large the mesh: 100000 triangles are
    // sampled at every 12th, which gives 8334 centres and, for three slabs, cuts at the sorted
    // sample's places 2778 and 5556.
    const std::int64_t step = std::max<std::int64_t>(1, k / 8192);
    std::vector<double> sample;
    for (std::int64_t i = 0; i < k; i += step) sample.push_back(centre(short_rows[static_cast<std::size_t>(i)], axis));
    std::sort(sample.begin(), sample.end());
    for (std::int64_t s = 1; s < count; ++s)
      cuts.push_back(sample[static_cast<std::size_t>(s * static_cast<std::int64_t>(sample.size()) / count)]);
  }
  slabs_.resize(cuts.size() + 1);
  for (std::int64_t f : short_rows) {
    // A centre equal to a cut goes to the slab after it. When many centres coincide, cuts can be
    // equal too, and the slabs between equal cuts stay empty.
    const auto s = std::upper_bound(cuts.begin(), cuts.end(), centre(f, axis)) - cuts.begin();
    slabs_[static_cast<std::size_t>(s)].rows.push_back(f);
  }
  // Must happen before the trees are built, since an empty slab has no smallest or largest centre.
  slabs_.erase(std::remove_if(slabs_.begin(), slabs_.end(), [](const Slab& s) { return s.rows.empty(); }),
               slabs_.end());
  // A slab is a large piece of work, so the cores take them one at a time and two slabs are
  // already enough to share out.
  ParallelOptions one_each;
  one_each.grain = 1;
  one_each.threshold = 2;
  parallel_for(
      static_cast<std::int64_t>(slabs_.size()),
      [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t s = begin; s < end; ++s) {
          Slab& slab = slabs_[static_cast<std::size_t>(s)];
          PointArray centres(static_cast<Eigen::Index>(slab.rows.size()), 3);
          for (std::size_t i = 0; i < slab.rows.size(); ++i)
            for (int c = 0; c < 3; ++c) centres(static_cast<Eigen::Index>(i), c) = centre(slab.rows[i], c);
          slab.lo = centres.colwise().minCoeff().transpose();
          slab.hi = centres.colwise().maxCoeff().transpose();
          // The tree numbers its points by their place in the slab; slab.rows turns that place
          // back into a triangle row.
          slab.tree = std::make_unique<PointTree>(std::move(centres));
        }
      },
      {}, one_each);
}

FaceIndex::~FaceIndex() = default;

// Builds, on first need, the list of triangles at each vertex in compressed form: the triangles of
// v are vertex_rows_[vertex_start_[v]] up to, but not including, vertex_rows_[vertex_start_[v +
// 1]]. Nothing here locks, so two threads must not make the first call at the same time.
void FaceIndex::build_vertex_table() const {
  if (!vertex_start_.empty()) return;
  const std::int64_t n = points_.rows(), m = faces_.rows();
  std::vector<std::int64_t> start(static_cast<std::size_t>(n + 1), 0);
  // Counts are stored one place ahead, so that the running sum below turns entry v into the start
  // of vertex v. With counts 2, 0, 3 the starts become 0, 2, 2, 5.
  for (std::int64_t i = 0; i < 3 * m; ++i) ++start[static_cast<std::size_t>(faces_.data()[i] + 1)];
  for (std::int64_t v = 0; v < n; ++v) start[static_cast<std::size_t>(v + 1)] += start[static_cast<std::size_t>(v)];
  std::vector<std::int64_t> rows(static_cast<std::size_t>(3 * m));
  std::vector<std::int64_t> next(start.begin(), start.end() - 1);
  // next[v] is the first free place in the range of v. Corners are visited in triangle order, so
  // the triangles of each vertex come out ascending.
  for (std::int64_t i = 0; i < 3 * m; ++i)
    rows[static_cast<std::size_t>(next[static_cast<std::size_t>(faces_.data()[i])]++)] = i / 3;
  vertex_rows_ = std::move(rows);
  vertex_start_ = std::move(start);
}

// Joins two selections: the triangles whose boxes meet the padded box of the corners, and those
// reached from the vertices by walking over the mesh. Either input may be empty and then adds
// nothing. The result is ascending and without duplicates, so it does not depend on how the
// triangles were divided into slabs.
std::vector<std::int64_t> FaceIndex::near_rows(const PointArray& corners,
                                               const std::vector<std::int64_t>& vertices,
                                               int rings) const {
  std::vector<std::int64_t> out;
  if (corners.rows() > 0) {
    Vec3 lo = corners.colwise().minCoeff().transpose();
    Vec3 hi = corners.colwise().maxCoeff().transpose();
    // The padding is relative to the box, but never below 1e-6, so that a flat or tiny box still
    // has some thickness.
    const double pad = 1e-6 * std::max((hi - lo).maxCoeff(), 1.0);
    lo.array() -= pad;
    hi.array() += pad;
    const Vec3 centre = 0.5 * (lo + hi);
    // If a short triangle's box meets the query box, their centres differ along each axis by at
    // most the two half sizes together. The sum of the largest halves therefore misses none, and
    // the next line adds slack for rounding. The candidates are too many, which is why keep()
    // tests the real boxes.
    double radius = 0.5 * (hi - lo).maxCoeff() + reach_;
    radius += 1e-9 * (radius + centre.cwiseAbs().maxCoeff());
    std::vector<std::int64_t> found;
    auto keep = [&](std::int64_t f) {
      for (int k = 0; k < 3; ++k)
        if (lo_(f, k) > hi[k] || hi_(f, k) < lo[k]) return;
      out.push_back(f);
    };
    for (const Slab& slab : slabs_) {
      // No centre of the slab is within the radius along some axis (rounding is
      // monotonic, so the tree's own test would refuse each of them too).
      bool apart = false;
      for (int k = 0; k < 3; ++k)
        apart = apart || slab.lo[k] - centre[k] > radius || centre[k] - slab.hi[k] > radius;
      if (apart) continue;
      slab.tree->within_box(centre, radius, found);
      for (std::int64_t i : found) keep(slab.rows[static_cast<std::size_t>(i)]);
    }
    // These are in no tree, so leaving out this loop would lose the largest triangles of the mesh.
    for (std::int64_t f : long_rows_) keep(f);
  }
  if (!vertices.empty()) {
    build_vertex_table();
    const std::int64_t n = points_.rows();
    std::vector<std::int64_t> set;
    for (std::int64_t v : vertices)
      if (v >= 0 && v < n) set.push_back(v);
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    auto faces_at = [&](const std::vector<std::int64_t>& vs, std::vector<std::int64_t>& rows) {
      for (std::int64_t v : vs)
        for (std::int64_t j = vertex_start_[static_cast<std::size_t>(v)];
             j < vertex_start_[static_cast<std::size_t>(v + 1)]; ++j)
          rows.push_back(vertex_rows_[static_cast<std::size_t>(j)]);
    };
    // Each pass replaces the vertex set by all corners of the triangles touching it. With 0 rings
    // the result is the triangles at the given vertices; with 1 ring, also the triangles touching
    // those triangles.
    for (int r = 0; r < rings; ++r) {
      std::vector<std::int64_t> rows;
      faces_at(set, rows);
      std::vector<std::int64_t> grown;
      grown.reserve(rows.size() * 3);
      for (std::int64_t f : rows)
        for (int k = 0; k < 3; ++k) grown.push_back(faces_(f, k));
      std::sort(grown.begin(), grown.end());
      grown.erase(std::unique(grown.begin(), grown.end()), grown.end());
      set = std::move(grown);
    }
    faces_at(set, out);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

TriangleArray FaceIndex::near(const PointArray& corners, const std::vector<std::int64_t>& vertices,
                              int rings) const {
  return rows_of(faces_, near_rows(corners, vertices, rings));
}

FillFaces plain_faces(vtkPolyData* mesh) { return plain_faces(surface_of(mesh, NonTriangles::refuse)); }

// The null index makes _near hand back every triangle.
FillFaces plain_faces(const Surface& surface) {
  validate_faces(surface.faces(), surface.vertex_count());
  return {surface, nullptr};
}

FillFaces fill_faces(vtkPolyData* mesh, const std::vector<Hole>& holes) {
  return fill_faces(surface_of(mesh, NonTriangles::refuse), holes);
}

// Building the index costs work over the whole mesh, so it is made only from INDEX_MIN_HOLES holes
// on. With fewer, each hole scans all triangles instead.
FillFaces fill_faces(const Surface& surface, const std::vector<Hole>& holes) {
  if (holes.size() < INDEX_MIN_HOLES) return plain_faces(surface);
  return {surface, std::make_shared<FaceIndex>(surface)};
}

// Without an index the result is the whole mesh, so callers may rely on getting at least the
// nearby triangles, never on getting only those.
TriangleArray _near(const FillFaces& faces, const PointArray& corners,
                    const std::vector<std::int64_t>& vertices, int rings) {
  if (faces.index) return faces.index->near(corners, vertices, rings);
  return faces.all();
}

// The mesh argument is ignored: the points come from the run's faces, and the reference must not
// outlive them.
const PointArray& _points_of(vtkPolyData*, const FillFaces& faces) { return faces.points(); }

// Marks the wanted vertices in a table and scans all triangles once, so the time grows with the
// mesh and not with the mesh times the vertices. Triangles touching at least one wanted vertex
// come back in their original order; ids that are negative or beyond the table's largest are
// ignored.
TriangleArray _faces_at(const TriangleArray& faces, const std::vector<std::int64_t>& vertices) {
  if (faces.rows() == 0 || vertices.empty()) return TriangleArray(0, 3);
  const std::int64_t bound = std::max(id_bound(faces), std::int64_t{0});
  std::vector<char> mark(static_cast<std::size_t>(bound), 0);
  bool any = false;
  for (std::int64_t v : vertices)
    if (v >= 0 && v < bound) mark[static_cast<std::size_t>(v)] = 1, any = true;
  if (!any) return TriangleArray(0, 3);
  std::vector<std::int64_t> rows;
  for (std::int64_t f = 0; f < faces.rows(); ++f) {
    const std::int64_t a = faces(f, 0), b = faces(f, 1), c = faces(f, 2);
    if ((a >= 0 && mark[static_cast<std::size_t>(a)]) || (b >= 0 && mark[static_cast<std::size_t>(b)]) ||
        (c >= 0 && mark[static_cast<std::size_t>(c)]))
      rows.push_back(f);
  }
  return rows_of(faces, rows);
}

// ---- patches against the mesh ----------------------------------------------------

std::vector<FaceKey> _face_keys(const TriangleArray& faces, std::int64_t n_points) {
  // Raised above every id in the table, so that no two different triangles share a key. Keys of
  // two tables compare only if both calls arrive at the same base, as in the merge, which passes
  // one bound that covers mesh and patches.
  const std::int64_t base = std::max({n_points, id_bound(faces), std::int64_t{1}});
  std::vector<FaceKey> keys(static_cast<std::size_t>(faces.rows()));
  for (std::int64_t f = 0; f < faces.rows(); ++f)
    keys[static_cast<std::size_t>(f)] = face_key(faces(f, 0), faces(f, 1), faces(f, 2), base);
  return keys;
}

// Makes the patch's winding follow the triangles around it. Two triangles wound alike run through
// their common edge in opposite directions, so an edge with the same direction in both is a clash.
// The whole patch is turned or none of it; on a tie, or with no shared edge, it stays as it is.
TriangleArray _orient_like_mesh(const TriangleArray& patch, const TriangleArray& mesh_faces,
                                std::int64_t n_points) {
  if (patch.rows() == 0) return patch;
  const std::int64_t base = std::max({n_points, id_bound(patch), id_bound(mesh_faces), std::int64_t{1}});
  const TriangleArray around = _faces_at(mesh_faces, distinct_ids(patch));
  std::vector<std::int64_t> directed;
  directed.reserve(static_cast<std::size_t>(3 * around.rows()));
  for (std::int64_t f = 0; f < around.rows(); ++f)
    for (int k = 0; k < 3; ++k) directed.push_back(around(f, k) * base + around(f, (k + 1) % 3));
  std::sort(directed.begin(), directed.end());
  // Only the directed keys are sorted, so finding one takes a binary search; a key and its reverse
  // are different numbers here, unlike those of undirected_key.
  auto has = [&](std::int64_t key) { return std::binary_search(directed.begin(), directed.end(), key); };
  std::int64_t clashes = 0, agreements = 0;
  for (std::int64_t f = 0; f < patch.rows(); ++f)
    for (int k = 0; k < 3; ++k) {
      const std::int64_t a = patch(f, k), b = patch(f, (k + 1) % 3);
      if (has(a * base + b)) ++clashes;
      if (has(b * base + a)) ++agreements;
    }
  if (clashes <= agreements) return patch;
  // Exchanging the first and third corner reverses the winding of every row.
  TriangleArray out = patch;
  out.col(0) = patch.col(2);
  out.col(2) = patch.col(0);
  return out;
}

std::pair<PointArray, Eigen::VectorXd> _triangle_normals(const PointArray& points,
                                                         const TriangleArray& faces) {
  const std::int64_t m = faces.rows();
  PointArray normals(m, 3);
  Eigen::VectorXd areas(m);
  for (std::int64_t f = 0; f < m; ++f) {
    const Vec3 a = row3(points, faces(f, 0));
    const Vec3 n = (row3(points, faces(f, 1)) - a).cross(row3(points, faces(f, 2)) - a);
    const double length = n.norm();
    // The floor keeps a triangle without area from dividing by zero; its normal comes out as zero
    // and its dot product with any other normal is 0.
    normals.row(f) = (n / std::max(length, 1e-300)).transpose();
    areas(f) = 0.5 * length;
  }
  return {normals, areas};
}

// True when two triangles of the table that share an edge have normals whose dot product is below
// FOLD_COSINE. This presumes a consistent winding, because neighbours wound against each other
// show opposed normals even when flat.
bool _folded(const PointArray& points, const TriangleArray& faces) {
  const std::int64_t m = faces.rows();
  if (m < 2) return false;
  const std::int64_t n = std::max({points.rows(), id_bound(faces), std::int64_t{1}});
  const PointArray normals = _triangle_normals(points, faces).first;
  // The triangles of each edge from the shared edge table, edges split among the
  // cores by lower id. An edge of two triangles compares them; one of more compares
  // neighbours in the order of their edge keys' block layout (slot × m + triangle).
  const EdgeUses uses = edge_uses(faces, n);
  std::atomic<bool> found{false};
  parallel_for(n, [&](std::int64_t begin, std::int64_t end) {
    // Another thread has already found a fold, so this range can be skipped. Relaxed order is
    // enough, as the flag passes no other data along.
    if (found.load(std::memory_order_relaxed)) return;
    std::vector<std::int64_t> order;
    bool here = false;
    for_each_edge(uses, [&](std::int64_t, std::int64_t, std::int64_t first, std::int64_t count) {
      if (here || count < 2) return;
      if (count == 2) {
        here = normals.row(uses.face(first)).dot(normals.row(uses.face(first + 1))) < FOLD_COSINE;
        return;
      }
      order.clear();
      // Rebuilds the block position from the use number, which counts three slots per triangle.
      // With m = 10, slot 2 of triangle 4 gives 24, and the remainder of 24 by 10 gives back
      // triangle 4.
      for (std::int64_t i = first; i < first + count; ++i) order.push_back(uses.use(i) % 3 * m + uses.face(i));
      std::sort(order.begin(), order.end());
      for (std::size_t k = 1; k < order.size() && !here; ++k)
        here = normals.row(order[k - 1] % m).dot(normals.row(order[k] % m)) < FOLD_COSINE;
    }, begin, end);
    if (here) found.store(true, std::memory_order_relaxed);
  }, {}, ParallelOptions{16384, 65536, 1 << 20});
  return found.load();
}

// Tells whether the patch lies back on the surface around it: it compares the normals across each
// edge the patch shares with the mesh and looks at the share that point against each other. With 2
// of 8 shared edges turned back the share is 0.25, and this must exceed SEAM_BACK_SHARE. Call it
// once the patch is wound like the mesh.
bool _seam_folded_back(const PointArray& points, const TriangleArray& patch,
                       const TriangleArray& faces) {
  if (patch.rows() == 0) return false;
  const TriangleArray around = _faces_at(faces, distinct_ids(patch));
  if (around.rows() == 0) return false;
  const std::int64_t base =
      std::max({points.rows(), id_bound(patch), id_bound(around), std::int64_t{1}});
  // The first triangle of each edge, in block order.
  auto first_users = [&](const TriangleArray& t) {
    std::unordered_map<std::int64_t, std::int64_t> first;
    // Going slot by slot, and keeping the first entry with emplace, fixes which triangle stands
    // for an edge that has several.
    for (int slot = 0; slot < 3; ++slot)
      for (std::int64_t f = 0; f < t.rows(); ++f)
        first.emplace(undirected_key(t(f, slot), t(f, (slot + 1) % 3), base), f);
    return first;
  };
  const auto in_patch = first_users(patch);
  const auto in_mesh = first_users(around);
  const PointArray patch_normals = _triangle_normals(points, patch).first;
  const PointArray mesh_normals = _triangle_normals(points, around).first;
  std::int64_t shared = 0, back = 0;
  for (const auto& [key, t] : in_patch) {
    const auto hit = in_mesh.find(key);
    if (hit == in_mesh.end()) continue;
    ++shared;
    if (patch_normals.row(t).dot(mesh_normals.row(hit->second)) < SEAM_BACK_COSINE) ++back;
  }
  // A patch sharing no edge with the mesh has no seam to judge, and the division below would have
  // a zero divisor.
  if (shared == 0) return false;
  return static_cast<double>(back) / static_cast<double>(shared) > SEAM_BACK_SHARE;
}

// Flips the common edge of folded triangle pairs in place and returns the number of flips. The
// folds are found once at the start, so a fold created or left by a flip needs another call. The
// other triangles are not changed; they only say which edges are already taken.
std::int64_t _flip_folds(const PointArray& points, TriangleArray& patch,
                         const TriangleArray& others) {
  const std::int64_t m = patch.rows();
  if (m < 2) return 0;
  const std::int64_t base =
      std::max({points.rows(), id_bound(patch), id_bound(others), std::int64_t{1}});
  const PointArray normals = _triangle_normals(points, patch).first;
  // Patch edges at positions 3t + slot, with unordered keys, sorted stably.
  std::vector<std::pair<std::int64_t, std::int64_t>> keyed(static_cast<std::size_t>(3 * m));
  for (std::int64_t t = 0; t < m; ++t)
    for (int slot = 0; slot < 3; ++slot)
      keyed[static_cast<std::size_t>(3 * t + slot)] = {
          undirected_key(patch(t, slot), patch(t, (slot + 1) % 3), base), 3 * t + slot};
  std::sort(keyed.begin(), keyed.end());
  struct Pair {
    std::int64_t position, t1, t2;
  };
  std::vector<Pair> folded;
  for (std::size_t i = 0; i < keyed.size();) {
    std::size_t j = i;
    while (j < keyed.size() && keyed[j].first == keyed[i].first) ++j;
    // Only edges of exactly two triangles can be flipped: a rim edge has one, and with three or
    // more the quadrilateral is not defined.
    if (j - i == 2) {
      const std::int64_t t1 = keyed[i].second / 3, t2 = keyed[i + 1].second / 3;
      if (normals.row(t1).dot(normals.row(t2)) < FOLD_COSINE)
        folded.push_back({keyed[i].second, t1, t2});
    }
    i = j;
  }
  if (folded.empty()) return 0;
  // Works through the pairs in the order of the patch's triangles and not by edge key, since an
  // earlier flip can rule out a later one.
  std::sort(folded.begin(), folded.end(), [](const Pair& a, const Pair& b) { return a.position < b.position; });
  std::unordered_set<std::int64_t> known;
  // An edge that exists already, in the patch or at it in the mesh, may not become a new diagonal,
  // as it would then gain two more triangles. Flipped-away edges stay in the set too.
  for (const auto& entry : keyed) known.insert(entry.first);
  const TriangleArray around = _faces_at(others, distinct_ids(patch));
  for (std::int64_t f = 0; f < around.rows(); ++f)
    for (int k = 0; k < 3; ++k) known.insert(undirected_key(around(f, k), around(f, (k + 1) % 3), base));
  std::vector<char> flipped(static_cast<std::size_t>(m), 0);
  std::int64_t flips = 0;
  for (const Pair& pair : folded) {
    // After a flip, the stored normals and slots of these triangles no longer describe their rows.
    if (flipped[static_cast<std::size_t>(pair.t1)] || flipped[static_cast<std::size_t>(pair.t2)]) continue;
    const int slot = static_cast<int>(pair.position % 3);
    const std::int64_t a = patch(pair.t1, slot), b = patch(pair.t1, (slot + 1) % 3),
                       c = patch(pair.t1, (slot + 2) % 3);
    // The corner of the second triangle that is not on the shared edge. It stays −1 when both
    // triangles have the same three corners, and such a pair has no other diagonal.
    std::int64_t d = -1;
    for (int k = 0; k < 3; ++k)
      if (patch(pair.t2, k) != a && patch(pair.t2, k) != b) d = patch(pair.t2, k);
    if (d < 0) continue;
    const std::int64_t diagonal = undirected_key(c, d, base);
    if (known.count(diagonal)) continue;
    const Vec3 pa = row3(points, a), pb = row3(points, b), pc = row3(points, c), pd = row3(points, d);
    const Vec3 n1 = (pa - pc).cross(pd - pc), n2 = (pb - pd).cross(pc - pd);
    // A new triangle without area would have no usable normal and would leave a sliver in the
    // patch.
    if (0.5 * n1.norm() <= 0.0 || 0.5 * n2.norm() <= 0.0) continue;
    const double old_dot = normals.row(pair.t1).dot(normals.row(pair.t2));
    // The flip must make the pair strictly flatter than before. Written as a negation, the test
    // also turns down a comparison with a value that is not a number.
    if (!(n1.normalized().dot(n2.normalized()) > old_dot)) continue;
    // For a–b wound as (a, b, c) and (b, a, d), these rows keep the outer edges c→a, a→d, d→b and
    // b→c in their old directions, so the pair still fits its neighbours; only the diagonal c–d is
    // new.
    patch.row(pair.t1) << c, a, d;
    patch.row(pair.t2) << d, b, c;
    known.insert(diagonal);
    flipped[static_cast<std::size_t>(pair.t1)] = flipped[static_cast<std::size_t>(pair.t2)] = 1;
    ++flips;
  }
  return flips;
}

namespace {

// Takes the faces away along with giving the reason, so that a patch computed earlier cannot be
// used after its refusal.
void refuse(HoleFill& fill, const char* reason) {
  fill.error = reason;
  fill.faces.reset();
}

}  // namespace

// An empty optional means the run may go on. The coordinates are tested before the surface is
// made, which is needed only for the refusal.
std::optional<FillResult> _unusable(vtkPolyData* mesh, const std::vector<Hole>& holes) {
  if (finite_points(mesh)) return std::nullopt;
  return _unusable(surface_of(mesh, NonTriangles::refuse), holes);
}

// A single coordinate that is not finite refuses all holes, wherever it lies, since it would spoil
// boxes, sorting and areas. The result still has one record per hole, in order, and the mesh with
// nothing added.
std::optional<FillResult> _unusable(const Surface& surface, const std::vector<Hole>& holes) {
  if (surface.points().allFinite()) return std::nullopt;
  FillResult result;
  result.mesh = mesh_of(surface);
  for (const Hole& hole : holes) {
    HoleFill& fill = result.fills.emplace_back();
    fill.hole = hole;
    fill.error = INVALID_COORDINATES;
  }
  return result;
}

FillResult _assemble(vtkPolyData* mesh, std::vector<HoleFill>& fills) {
  return _written(surface_of(mesh, NonTriangles::refuse), fills);
}

// The merge runs first because it may turn accepted fills into refused ones; copying the records
// before it would report patches the mesh does not contain.
FillResult _written(const Surface& surface, std::vector<HoleFill>& fills) {
  FillResult result;
  result.mesh = mesh_of(_assembled(surface, fills));
  result.fills = fills;
  return result;
}

// Merges the fills in order into a copy of the surface, and marks those it cannot take as refused
// in the caller's list. The tests for one fill see the mesh and the fills accepted before it, so
// the first of two conflicting fills wins. Without an accepted patch the surface comes back as it
// was.
Surface _assembled(const Surface& surface, std::vector<HoleFill>& fills) {
  const std::int64_t n = surface.vertex_count();
  // Upper bound of all ids once every fill has its points: a mesh of 100 points with fills adding
  // 5 and 3 gives 108. All edge and triangle keys below use this one base, so they can be compared
  // with one another.
  std::int64_t base = n;
  for (const HoleFill& fill : fills)
    if (fill.ok()) base += fill.new_points.rows();
  base = std::max<std::int64_t>(base, 1);
  const TriangleArray& faces = surface.faces();
  // The mesh's points, copied once the first fill moves one.
  std::optional<PointArray> moved_points;
  const auto points_now = [&]() -> const PointArray& { return moved_points ? *moved_points : surface.points(); };

  // Edge uses and triangle keys among the mesh faces at the rims.
  std::vector<std::int64_t> used;
  for (const HoleFill& fill : fills) {
    if (!fill.ok()) continue;
    // Only triangles touching a mesh vertex of some patch can share an edge or all corners with
    // it, so the tables below need not cover the whole mesh.
    for (Eigen::Index i = 0; i < fill.faces->size(); ++i)
      if (fill.faces->data()[i] < n) used.push_back(fill.faces->data()[i]);
  }
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  const TriangleArray around = _faces_at(faces, used);
  std::unordered_map<std::int64_t, std::int64_t> edge_uses;
  for (std::int64_t f = 0; f < around.rows(); ++f)
    for (int k = 0; k < 3; ++k) ++edge_uses[undirected_key(around(f, k), around(f, (k + 1) % 3), base)];
  std::unordered_set<FaceKey, FaceKeyHash> keys;
  for (FaceKey key : _face_keys(around, base)) keys.insert(key);

  std::vector<char> moved(static_cast<std::size_t>(n), 0);
  std::int64_t offset = 0;
  std::vector<TriangleArray> patches;
  std::vector<PointArray> added;
  std::vector<std::int64_t> sources;
  for (HoleFill& fill : fills) {
    if (!fill.ok()) continue;
    bool overlap = false;
    for (Eigen::Index i = 0; i < fill.moved_ids.size(); ++i) {
      // Two blends that move the same vertex were both computed from its old position; applying
      // the second would undo the first and tear its patch from the blend.
      const std::int64_t v = fill.moved_ids(i);
      if (v >= 0 && v < n && moved[static_cast<std::size_t>(v)]) overlap = true;
    }
    if (overlap) {
      refuse(fill,
             "its blend rings overlap those of another hole filled with it; fill it on its own "
             "afterwards, or use fewer blend rings");
      continue;
    }
    // A fill numbers its new points from n, as if it were alone. In the example above, the second
    // fill's id 100 becomes 105 once the first is accepted; if the first was refused, the offset
    // is still 0 and the id stays 100, so the points have no gaps.
    TriangleArray patch = *fill.faces;
    for (Eigen::Index i = 0; i < patch.size(); ++i)
      if (patch.data()[i] >= n) patch.data()[i] += offset;
    std::vector<FaceKey> own = _face_keys(patch, base);
    bool covers = false;
    for (FaceKey key : own)
      if (keys.count(key)) covers = true;
    std::vector<FaceKey> sorted = own;
    std::sort(sorted.begin(), sorted.end());
    // Equal neighbours after sorting mean that the patch contains the same three corners twice.
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) covers = true;
    if (covers) {
      refuse(fill, "the patch would cover a triangle that is already there (a flap attached at one "
                   "vertex, not a hole)");
      continue;
    }
    std::unordered_map<std::int64_t, std::int64_t> patch_uses;
    for (std::int64_t f = 0; f < patch.rows(); ++f)
      for (int k = 0; k < 3; ++k) ++patch_uses[undirected_key(patch(f, k), patch(f, (k + 1) % 3), base)];
    bool non_manifold = false;
    for (const auto& [key, uses] : patch_uses) {
      const auto hit = edge_uses.find(key);
      const std::int64_t before = hit == edge_uses.end() ? 0 : hit->second;
      // An edge may end with at most two triangles: a rim edge with one in the mesh and one in the
      // patch passes, while 2 + 1 is refused. An edge that already had three or more is not held
      // against the patch.
      if (before <= 2 && before + uses > 2) non_manifold = true;
    }
    if (non_manifold) {
      refuse(fill, "the patch would create non-manifold edges");
      continue;
    }
    // Everything from here on records the fill as accepted. All tests lie above, so that a refused
    // fill leaves no keys, counts, moves or offset behind to disturb the following ones.
    for (const auto& [key, uses] : patch_uses) edge_uses[key] += uses;
    for (FaceKey key : own) keys.insert(key);
    patches.push_back(patch);
    if (fill.new_points.rows() > 0) {
      // Finds the nearest rim vertex for each new point, to be passed on as its source when the
      // surface is extended. The rim is read with the moves of earlier fills but before this
      // fill's own, which follow further down.
      PointArray rim(static_cast<Eigen::Index>(fill.hole.vertices.size()), 3);
      for (std::size_t i = 0; i < fill.hole.vertices.size(); ++i)
        rim.row(static_cast<Eigen::Index>(i)) = points_now().row(fill.hole.vertices(static_cast<Eigen::Index>(i)));
      const PointTree tree(rim);
      for (Eigen::Index j = 0; j < fill.new_points.rows(); ++j) {
        const std::int64_t nearest = tree.nearest(fill.new_points.row(j).transpose()).first;
        sources.push_back(nearest < 0 ? 0 : fill.hole.vertices(nearest));
      }
      added.push_back(fill.new_points);
      offset += fill.new_points.rows();
    }
    for (Eigen::Index i = 0; i < fill.moved_ids.size(); ++i) {
      const std::int64_t v = fill.moved_ids(i);
      if (v < 0 || v >= n) continue;
      // The points are copied only now, because many fills move none and the copy is as large as
      // the mesh.
      if (!moved_points) moved_points = surface.points();
      moved_points->row(v) = fill.moved_points.row(i);
      moved[static_cast<std::size_t>(v)] = 1;
    }
  }

  // Moves are recorded only along with an accepted patch, so without patches there are none to
  // lose.
  if (patches.empty()) return surface;
  PointArray all_points(n + offset, 3);
  all_points.topRows(n) = points_now();
  std::int64_t row = n;
  // The blocks are laid down in the order of acceptance, the same order in which the offset grew;
  // any other order would leave the shifted ids pointing at another fill's points.
  for (const PointArray& block : added) {
    all_points.middleRows(row, block.rows()) = block;
    row += block.rows();
  }
  std::int64_t patch_rows = 0;
  for (const TriangleArray& patch : patches) patch_rows += patch.rows();
  TriangleArray all_faces(faces.rows() + patch_rows, 3);
  all_faces.topRows(faces.rows()) = faces;
  // Mesh triangles keep their rows and the patches come last, which patch_faces() counts on.
  row = faces.rows();
  for (const TriangleArray& patch : patches) {
    all_faces.middleRows(row, patch.rows()) = patch;
    row += patch.rows();
  }
  return surface.extended(std::move(all_points), sources, std::move(all_faces));
}

// ---- crossing tests of patches ---------------------------------------------------

bool _segment_hits(const Vec3& p0, const Vec3& p1, const Vec3& c0, const Vec3& c1, const Vec3& c2) {
  return _segment_crosses(p0, p1, c0, c1, c2, FILL_DETERMINANT_FLOOR);
}

// Tests every segment against every triangle: entry (s, t) belongs to segment s and triangle t. A
// row of the triangle table holds nine numbers, x, y and z of the three corners in turn.
Eigen::Array<bool, Eigen::Dynamic, Eigen::Dynamic> _segments_hit_triangles(
    const PointArray& p0, const PointArray& p1, const CornerArray& triangles) {
  Eigen::Array<bool, Eigen::Dynamic, Eigen::Dynamic> out(p0.rows(), triangles.rows());
  for (Eigen::Index t = 0; t < triangles.rows(); ++t) {
    const Vec3 c0 = triangles.row(t).segment<3>(0).transpose();
    const Vec3 c1 = triangles.row(t).segment<3>(3).transpose();
    const Vec3 c2 = triangles.row(t).segment<3>(6).transpose();
    for (Eigen::Index s = 0; s < p0.rows(); ++s)
      out(s, t) = _segment_hits(row3(p0, s), row3(p1, s), c0, c1, c2);
  }
  return out;
}

namespace {

// The triangles near a patch binned into cubic cells over a box, so that the
// triangles whose boxes may meet a query box are found without scanning them all.
// A triangle spanning very many cells is kept in a list that every query returns;
// a grid too fine for its index range, or a query spanning more cells than there
// are triangles, falls back to every triangle. Candidates come back ascending and
// each once; the caller filters them by the exact box test.
class NearBins {
 public:
  // Enters each triangle into all the cells its box touches. The list is kept sorted by cell key
  // and triangle, so that a cell's triangles form one run that a binary search finds.
  NearBins(const std::vector<Tri>& tris, const Vec3& lo, const Vec3& hi, double cell)
      : count_(static_cast<std::int64_t>(tris.size())), lo_(lo), cell_(cell),
        seen_(tris.size(), -1) {
    double cells = 1.0;
    for (int k = 0; k < 3; ++k) {
      // The number of cells along the axis, one more than the whole steps between the ends, so
      // that a point exactly on the upper end still has a cell.
      dims_[k] = static_cast<std::int64_t>(std::floor((hi[k] - lo[k]) / cell)) + 1;
      cells *= static_cast<double>(std::max<std::int64_t>(dims_[k], 1));
    }
    // The product is formed in double because it might overflow an integer; the limit of 1e15
    // keeps every cell key well inside 64 bits.
    usable_ = cell > 0.0 && std::isfinite(cells) && cells < 1e15;
    if (!usable_) return;
    for (std::int64_t j = 0; j < count_; ++j) {
      const Tri& t = tris[static_cast<std::size_t>(j)];
      std::array<std::int64_t, 3> a{}, b{};
      std::int64_t span = 1;
      for (int k = 0; k < 3; ++k) {
        a[k] = index(k, t.lo[k]);
        b[k] = index(k, t.hi[k]);
        span *= b[k] - a[k] + 1;
      }
      // A box of 16 × 16 × 16 cells, 4096 in all, is still entered cell by cell; anything larger
      // goes to the list for every query, which bounds the entries per triangle.
      if (span > SPREAD) {
        everywhere_.push_back(j);
        continue;
      }
      for (std::int64_t x = a[0]; x <= b[0]; ++x)
        for (std::int64_t y = a[1]; y <= b[1]; ++y)
          for (std::int64_t z = a[2]; z <= b[2]; ++z) entries_.push_back({key(x, y, z), j});
    }
    std::sort(entries_.begin(), entries_.end());
  }

  // Fills `out` with a superset of the triangles whose boxes can meet the query box. The method is
  // const but writes the visit stamps, so one instance must not serve two threads at once.
  void candidates(const Vec3& qlo, const Vec3& qhi, std::vector<std::int64_t>& out) const {
    out.clear();
    std::array<std::int64_t, 3> a{}, b{};
    double span = 1.0;
    if (usable_)
      for (int k = 0; k < 3; ++k) {
        a[k] = index(k, qlo[k]);
        b[k] = index(k, qhi[k]);
        span *= static_cast<double>(b[k] - a[k] + 1);
      }
    // Visiting more cells than there are triangles would cost more than returning them all.
    if (!usable_ || span > static_cast<double>(count_)) {
      for (std::int64_t j = 0; j < count_; ++j) out.push_back(j);
      return;
    }
    // A new number per query makes all old stamps stale without clearing them. The stamps start at
    // −1 and the numbers at 1, so no triangle counts as visited beforehand.
    ++query_;
    for (std::int64_t x = a[0]; x <= b[0]; ++x)
      for (std::int64_t y = a[1]; y <= b[1]; ++y)
        for (std::int64_t z = a[2]; z <= b[2]; ++z) {
          const std::int64_t k = key(x, y, z);
          // Triangle numbers are never negative, so the pair with −1 sorts before every entry of
          // the cell and the search lands on the first of them.
          auto it = std::lower_bound(entries_.begin(), entries_.end(), std::pair<std::int64_t, std::int64_t>{k, -1});
          for (; it != entries_.end() && it->first == k; ++it)
            if (seen_[static_cast<std::size_t>(it->second)] != query_) {
              seen_[static_cast<std::size_t>(it->second)] = query_;
              out.push_back(it->second);
            }
        }
    // These triangles were never entered into cells, so adding them cannot produce duplicates.
    out.insert(out.end(), everywhere_.begin(), everywhere_.end());
    std::sort(out.begin(), out.end());
  }

 private:
  static constexpr std::int64_t SPREAD = 4096;
  // Cell of a coordinate, clamped to the grid. Triangles and queries outside the box are clamped
  // alike and the result never falls as x grows, so boxes that overlap always have a cell in
  // common.
  std::int64_t index(int k, double x) const {
    const double i = std::floor((x - lo_[k]) / cell_);
    // The negated test also sends a value that is not a number to cell 0, and the cap below keeps
    // the conversion to an integer in range.
    if (!(i > 0.0)) return 0;
    return std::min(static_cast<std::int64_t>(std::min(i, 1e18)), dims_[k] - 1);
  }
  // Numbers the cells with z running fastest: with 4 × 5 × 6 cells, cell (1, 2, 3) is (1 · 5 + 2)
  // · 6 + 3 = 45. It is unique only for clamped indices.
  std::int64_t key(std::int64_t x, std::int64_t y, std::int64_t z) const {
    return (x * dims_[1] + y) * dims_[2] + z;
  }

  std::int64_t count_;
  Vec3 lo_;
  double cell_;
  std::array<std::int64_t, 3> dims_{};
  bool usable_ = false;
  std::vector<std::pair<std::int64_t, std::int64_t>> entries_;
  std::vector<std::int64_t> everywhere_;
  mutable std::vector<std::int64_t> seen_;
  mutable std::int64_t query_ = 0;
};

}  // namespace

// Marks the patch triangles that cross one of the others, narrowing the pairs step by step: by the
// patch's box, by cells of neighbouring patch triangles, by the boxes of the pair, and only then
// by the real test. With stop_at_first the mask may be incomplete, and only whether something is
// set in it has a meaning.
Mask _crossing_mask(const PointArray& points, const TriangleArray& patch,
                    const TriangleArray& others, bool stop_at_first) {
  const std::int64_t m = patch.rows();
  Mask mask = Mask::Constant(m, false);
  if (m == 0 || others.rows() == 0) return mask;

  // Drop the others that lie wholly beyond one face of the patch's box.
  Vec3 lo = Vec3::Constant(std::numeric_limits<double>::infinity());
  Vec3 hi = -lo;
  for (Eigen::Index i = 0; i < patch.size(); ++i) {
    const Vec3 p = row3(points, patch.data()[i]);
    lo = lo.cwiseMin(p);
    hi = hi.cwiseMax(p);
  }
  const double margin = 1e-9 * std::max((hi - lo).maxCoeff(), 1.0);
  // One bit per face of the box that the vertex lies beyond, two per axis: below the lowest x is
  // 1, above the highest z is 32. If the codes of three corners have a bit in common, the whole
  // triangle is beyond that face; corners beyond different faces may still span the box.
  auto outcode = [&](std::int64_t v) {
    unsigned code = 0;
    for (int k = 0; k < 3; ++k) {
      const double c = points(v, k);
      if (c < lo[k] - margin) code |= 1u << (2 * k);
      if (c > hi[k] + margin) code |= 1u << (2 * k + 1);
    }
    return code;
  };
  std::vector<Tri> near;
  for (std::int64_t f = 0; f < others.rows(); ++f) {
    if (outcode(others(f, 0)) & outcode(others(f, 1)) & outcode(others(f, 2))) continue;
    near.push_back(make_tri(points, others, f));
  }
  if (near.empty()) return mask;

  // Patch triangles grouped into cubic cells by their centroids.
  std::vector<Tri> own(static_cast<std::size_t>(m));
  std::vector<Vec3> centroids(static_cast<std::size_t>(m));
  std::vector<double> first_edges(static_cast<std::size_t>(m));
  Vec3 clo = Vec3::Constant(std::numeric_limits<double>::infinity());
  Vec3 chi = -clo;
  for (std::int64_t t = 0; t < m; ++t) {
    Tri& tri = own[static_cast<std::size_t>(t)];
    tri = make_tri(points, patch, t);
    centroids[static_cast<std::size_t>(t)] = (tri.c[0] + tri.c[1] + tri.c[2]) / 3.0;
    clo = clo.cwiseMin(centroids[static_cast<std::size_t>(t)]);
    chi = chi.cwiseMax(centroids[static_cast<std::size_t>(t)]);
    first_edges[static_cast<std::size_t>(t)] = (tri.c[1] - tri.c[0]).norm();
  }
  std::sort(first_edges.begin(), first_edges.end());
  const std::size_t half = first_edges.size() / 2;
  const double median = first_edges.size() % 2 ? first_edges[half]
                                                : 0.5 * (first_edges[half - 1] + first_edges[half]);
  // About eight edge lengths wide, so that a cell holds a fair group of triangles, but at least
  // 1/64 of the extent, which limits each axis to some 65 cells. The last floor avoids dividing by
  // zero when all centroids coincide.
  const double cell = std::max({8.0 * median, (chi - clo).maxCoeff() / 64.0, 1e-12});
  struct Celled {
    std::array<std::int64_t, 3> key;
    std::int64_t t;
  };
  std::vector<Celled> order(static_cast<std::size_t>(m));
  for (std::int64_t t = 0; t < m; ++t) {
    const Vec3 rel = (centroids[static_cast<std::size_t>(t)] - clo) / cell;
    order[static_cast<std::size_t>(t)] = {
        {static_cast<std::int64_t>(std::floor(rel[0])), static_cast<std::int64_t>(std::floor(rel[1])),
         static_cast<std::int64_t>(std::floor(rel[2]))},
        t};
  }
  // Triangles of one cell become neighbours; the stable sort keeps them ascending within it.
  std::stable_sort(order.begin(), order.end(),
                   [](const Celled& a, const Celled& b) { return a.key < b.key; });

  const NearBins bins(near, lo - Vec3::Constant(2.0 * margin), hi + Vec3::Constant(2.0 * margin), cell);
  std::vector<std::int64_t> candidates;
  bool any = false;
  for (std::size_t begin = 0; begin < order.size();) {
    std::size_t end = begin;
    while (end < order.size() && order[end].key == order[begin].key) ++end;
    Vec3 blo = Vec3::Constant(std::numeric_limits<double>::infinity());
    Vec3 bhi = -blo;
    for (std::size_t i = begin; i < end; ++i) {
      blo = blo.cwiseMin(own[static_cast<std::size_t>(order[i].t)].lo);
      bhi = bhi.cwiseMax(own[static_cast<std::size_t>(order[i].t)].hi);
    }
    // Scaled by the group's own box, and used again for the single pairs below, so that their test
    // is never wider than the selection made for the group.
    const double cell_margin = 1e-9 * std::max((bhi - blo).maxCoeff(), 1.0);
    // Twice the margin, so that rounding never loses a triangle the box test keeps.
    bins.candidates(blo - Vec3::Constant(2.0 * cell_margin), bhi + Vec3::Constant(2.0 * cell_margin),
                    candidates);
    std::size_t kept = 0;
    for (std::int64_t j : candidates)
      if (boxes_meet(near[static_cast<std::size_t>(j)].lo, near[static_cast<std::size_t>(j)].hi, blo, bhi,
                     cell_margin))
        candidates[kept++] = j;
    candidates.resize(kept);
    if (!candidates.empty()) {
      for (std::size_t block = begin; block < end; block += CROSSING_BLOCK) {
        const std::size_t block_end = std::min(end, block + static_cast<std::size_t>(CROSSING_BLOCK));
        for (std::size_t i = block; i < block_end; ++i) {
          const std::int64_t t = order[i].t;
          const Tri& a = own[static_cast<std::size_t>(t)];
          // The first hit decides the triangle, so the remaining candidates are skipped.
          for (std::int64_t j : candidates) {
            const Tri& b = near[static_cast<std::size_t>(j)];
            // The shared-vertex rule also lets the patch be part of `others`: neighbours in the
            // patch, and the triangle itself, are passed over, while a crossing between distant
            // parts of the patch is found.
            if (!boxes_meet(a.lo, a.hi, b.lo, b.hi, cell_margin) || share_vertex(a, b)) continue;
            if (triangles_cross(a, b)) {
              mask(t) = true;
              any = true;
              break;
            }
          }
        }
        if (stop_at_first && any) return mask;
      }
    }
    begin = end;
  }
  return mask;
}

// Includes coplanar overlaps as well as piercing edges; contact at a shared vertex does not count.
bool _patch_intersects_mesh(const PointArray& points, const TriangleArray& patch,
                            const TriangleArray& others) {
  return _crossing_mask(points, patch, others, true).any();
}

// ---- Plane Fill ------------------------------------------------------------------

namespace {

std::vector<std::vector<std::int64_t>> one_loop(const std::vector<std::int64_t>& loop) {
  return {loop};
}

std::vector<std::int64_t> loop_of(const Hole& hole) {
  return {hole.vertices.data(), hole.vertices.data() + hole.vertices.size()};
}

std::string percent(double share) { return format_fixed(100.0 * share, 1) + "%"; }

// Crossing edge-wise (no coplanar overlap), boxes touching counts.
bool crosses_edgewise(const Tri& a, const Tri& b) {
  if (!boxes_meet(a.lo, a.hi, b.lo, b.hi, 0.0) || share_vertex(a, b)) return false;
  return edges_cross(a.c, b.c);
}

}  // namespace

// Gives the reason for refusal, or an empty text when the hole has a real opening. Area over
// squared perimeter does not depend on size: a square gives 1/16 = 0.0625, while a strip of 1 by
// 0.001 gives about 0.00025. A branching rim is left to the caller's own check.
std::string _slit(const Hole& hole) {
  if (hole.simple && hole.area <= SLIT_AREA * hole.perimeter * hole.perimeter)
    return "it has no area: its two sides lie on each other (a seam or a slit)";
  return "";
}

// Triangulates a closed polygon in the plane. The result's numbers are rows of `uv`, not mesh ids.
// Nothing is returned for fewer than three points, when VTK reports failure or gives no cells, or
// when a cell is not a triangle.
std::optional<TriangleArray> _triangulate_loop(const UvArray& uv) {
  const vtkIdType n = uv.rows();
  if (n < 3) return std::nullopt;
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetDataTypeToDouble();
  points->SetNumberOfPoints(n);
  for (vtkIdType i = 0; i < n; ++i) points->SetPoint(i, uv(i, 0), uv(i, 1), 0.0);
  auto lines = vtkSmartPointer<vtkCellArray>::New();
  for (vtkIdType i = 0; i < n; ++i) {
    // The remainder joins the last point to the first; without that line the contour would be
    // open.
    const vtkIdType ends[2] = {i, (i + 1) % n};
    lines->InsertNextCell(2, ends);
  }
  auto contour = vtkSmartPointer<vtkPolyData>::New();
  contour->SetPoints(points);
  contour->SetLines(lines);
  auto polys = vtkSmartPointer<vtkCellArray>::New();
  const double normal[3] = {0.0, 0.0, 1.0};
  const int status = vtkContourTriangulator::TriangulateContours(contour, 0, n, polys, normal);
  if (status == 0 || polys->GetNumberOfCells() == 0) return std::nullopt;
  TriangleArray out(polys->GetNumberOfCells(), 3);
  vtkIdType row = 0, count = 0;
  const vtkIdType* ids = nullptr;
  for (polys->InitTraversal(); polys->GetNextCell(count, ids);) {
    if (count != 3) return std::nullopt;
    out.row(row++) << ids[0], ids[1], ids[2];
  }
  return out;
}

// Looks for a view in which the rim does not cross itself, by tipping the normal through a fixed
// series of tilts and, for each, turning it once around in CLEAR_VIEW_TURNS steps. Returns the
// first clear direction and its tilt in radians. The normal must have unit length, or the tilt
// would not be the true angle.
std::optional<std::pair<Eigen::Vector3d, double>> _clear_direction(
    const PointArray& points, const std::vector<std::int64_t>& loop, const Eigen::Vector3d& normal) {
  // Each of the many directions needs a self-intersection test of the whole rim, so long rims are
  // not tried.
  if (static_cast<std::int64_t>(loop.size()) > CLEAR_VIEW_MAX_POINTS) return std::nullopt;
  const auto [u, v] = plane_basis(normal);
  const auto loops = one_loop(loop);
  for (int i = 0; i < CLEAR_VIEW_TILT_COUNT; ++i) {
    const double tilt = clear_view_tilt(i);
    for (int k = 0; k < CLEAR_VIEW_TURNS; ++k) {
      const double turn = 2.0 * 3.14159265358979323846 * k / CLEAR_VIEW_TURNS;
      const Vec3 direction =
          std::cos(tilt) * normal + std::sin(tilt) * (std::cos(turn) * u + std::sin(turn) * v);
      if (!loops_self_intersect(points, loops, direction)) return std::make_pair(direction, tilt);
    }
  }
  return std::nullopt;
}

// Lays the rim into the plane across the normal, triangulates it there and carries the triangles
// back to the mesh's ids, so the rim keeps its 3-D positions and no points are added. On failure
// the patch is empty and the text says why. `faces` need hold only the triangles at the rim, as
// both checks look at no others.
std::pair<std::optional<TriangleArray>, std::string> _flat_patch(const PointArray& points,
                                                                 const TriangleArray& faces,
                                                                 const Hole& hole,
                                                                 const Eigen::Vector3d& normal) {
  const std::vector<std::int64_t> loop = loop_of(hole);
  const auto [u, v] = plane_basis(normal);
  const auto n = static_cast<Eigen::Index>(loop.size());
  UvArray uv(n, 2);
  for (Eigen::Index i = 0; i < n; ++i) {
    const Vec3 p = row3(points, loop[static_cast<std::size_t>(i)]);
    uv(i, 0) = p.dot(u);
    uv(i, 1) = p.dot(v);
  }
  // Coordinates relative to the mean keep the products small, so that a hole far from the origin
  // does not lose its area to rounding.
  const Eigen::RowVector2d mean = uv.colwise().mean();
  double twice = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    const Eigen::RowVector2d a = uv.row(i) - mean, b = uv.row((i + 1) % n) - mean;
    twice += a.x() * b.y() - a.y() * b.x();
  }
  const double size = std::max(hole.diameter, 1e-12);
  // The shoelace sum is twice the area, hence the half. The limit grows with the square of the
  // size: for a diameter of 10 it is 1e-10.
  if (std::abs(0.5 * twice) <= 1e-12 * size * size)
    return {std::nullopt, "it has no area when seen along the plane normal"};
  const std::optional<TriangleArray> triangles = _triangulate_loop(uv);
  if (!triangles) return {std::nullopt, "its boundary could not be triangulated"};
  TriangleArray patch(triangles->rows(), 3);
  for (Eigen::Index i = 0; i < patch.size(); ++i)
    patch.data()[i] = loop[static_cast<std::size_t>(triangles->data()[i])];
  // The triangulator winds by the view direction, which may point to either side of the surface,
  // so the winding is matched to the mesh before the fold test compares normals.
  patch = _orient_like_mesh(patch, faces, points.rows());
  if (_seam_folded_back(points, patch, faces))
    return {std::nullopt, "it would fold back onto the surface around it (a flap, not a hole)"};
  return {patch, ""};
}

namespace {

// The least-area search over the positions 0..L−1 of a rim. A triangle (i, m, k),
// i < m < k, closes the sub-polygon i..k over its outer edge i–k and splits it into
// i..m and m..k; W(i, k) is the least total area of such a closing, W(i, i+1) = 0.
struct LeastArea {
  std::int64_t size = 0;        // L
  PointArray p;                 // the rim's points in loop order
  std::vector<char> barred;     // i·L + j → the diagonal i–j is a mesh edge
  double degenerate = 0.0;      // twice an area at most this counts as no area

  // Twice the area of (i, m, k), or a negative value when the triangle may not be
  // used (barred side or no area).
  double twice_area(std::int64_t i, std::int64_t m, std::int64_t k) const {
    // Checks only the two sides towards m. The outer edge i–k is a side of the next larger
    // triangle and is checked there, except for 0 to L − 1, which is a rim edge and never barred.
    if (barred[static_cast<std::size_t>(i * size + m)] || barred[static_cast<std::size_t>(k * size + m)])
      return -1.0;
    const Vec3 pi = p.row(i).transpose();
    const Vec3 ik = p.row(k).transpose() - pi;
    const Vec3 im(p(m, 0) - pi[0], p(m, 1) - pi[1], p(m, 2) - pi[2]);
    const double twice = im.cross(ik).norm();
    return twice <= degenerate ? -1.0 : twice;
  }
};

// The corner chosen for each outer edge (i, k), i < k, of the search that found a
// patch: a dense L×L table (full search) or sorted edge keys i·L + k with their
// corners (restricted search).
struct Choices {
  std::int64_t size = 0;
  std::vector<std::int32_t> dense;
  std::vector<std::int64_t> keys;
  std::vector<std::int32_t> corner;

  // Returns −1 when the search knows no closing for the sub-polygon, either because the edge was
  // not considered or because every triangle over it was ruled out.
  std::int64_t at(std::int64_t i, std::int64_t k) const {
    if (!dense.empty()) return dense[static_cast<std::size_t>(i * size + k)];
    const auto it = std::lower_bound(keys.begin(), keys.end(), i * size + k);
    if (it == keys.end() || *it != i * size + k) return -1;
    return corner[static_cast<std::size_t>(it - keys.begin())];
  }
};

// The search over every triangle of rim points: time cubic, memory quadratic in L.
std::optional<Choices> full_least_area(const LeastArea& a) {
  // Settles the sub-polygons by growing gap, so both parts of a split are known when needed. For a
  // unit square, W(0, 2) and W(1, 3) are 0.5 each; then W(0, 3) is 0.5 + 0 + 0.5 = 1 with corner
  // 1, and corner 2 gives the same total and does not replace it.
  const std::int64_t L = a.size;
  const double inf = std::numeric_limits<double>::infinity();
  // W(i, k) by rows and, for the inner minimum's second term, by columns.
  std::vector<double> by_row(static_cast<std::size_t>(L * L), inf), by_col(static_cast<std::size_t>(L * L), inf);
  Choices out;
  out.size = L;
  out.dense.assign(static_cast<std::size_t>(L * L), -1);
  for (std::int64_t i = 0; i + 1 < L; ++i) {
    by_row[static_cast<std::size_t>(i * L + i + 1)] = 0.0;
    by_col[static_cast<std::size_t>((i + 1) * L + i)] = 0.0;
  }
  const PointArray& p = a.p;
  for (std::int64_t gap = 2; gap < L; ++gap) {
    for (std::int64_t i = 0; i + gap < L; ++i) {
      const std::int64_t k = i + gap;
      const Vec3 pi = p.row(i).transpose(), pk = p.row(k).transpose();
      const Vec3 ik = pk - pi;
      const double* wi = &by_row[static_cast<std::size_t>(i * L)];
      const double* wk = &by_col[static_cast<std::size_t>(k * L)];
      const char* bi = &a.barred[static_cast<std::size_t>(i * L)];
      const char* bk = &a.barred[static_cast<std::size_t>(k * L)];
      double best = inf;
      std::int64_t chosen = -1;
      for (std::int64_t m = i + 1; m < k; ++m) {
        if (bi[m] || bk[m]) continue;
        const double partial = wi[m] + wk[m];
        // A triangle's area can only add to the partial sum, so a partial sum that is not below
        // the best cannot win, and the cross product is saved. This also drops splits with an
        // infinite part.
        if (!(partial < best)) continue;
        const Vec3 im(p(m, 0) - pi[0], p(m, 1) - pi[1], p(m, 2) - pi[2]);
        const double twice = im.cross(ik).norm();
        if (twice <= a.degenerate) continue;
        const double total = 0.5 * twice + partial;
        if (total < best) {
          best = total;
          chosen = m;
        }
      }
      by_row[static_cast<std::size_t>(i * L + k)] = best;
      by_col[static_cast<std::size_t>(k * L + i)] = best;
      out.dense[static_cast<std::size_t>(i * L + k)] = static_cast<std::int32_t>(chosen);
    }
  }
  // Entry L − 1 of the first row is W(0, L − 1), the whole rim; infinite means that no permitted
  // set of triangles closes it.
  if (!std::isfinite(by_row[static_cast<std::size_t>(L - 1)])) return std::nullopt;
  return out;
}

// The same search over the triangles of the rim's 3-D Delaunay triangulation, and,
// for every rim edge that triangulation lacks, all triangles over that edge. A rim
// in space is nearly always closed by Delaunay triangles, and there are only O(L)
// of them, so the search costs little more than the triangulation.
std::optional<Choices> delaunay_least_area(const LeastArea& a) {
  const std::int64_t L = a.size;
  struct Candidate {
    std::int64_t i, k, m;
  };
  std::vector<Candidate> candidates;
  // Which rim edges the triangulation has: edge j joins j and j + 1, edge L − 1
  // joins 0 and L − 1.
  std::vector<char> has_rim_edge(static_cast<std::size_t>(L), 0);
  auto mark = [&](std::int64_t u, std::int64_t v) {
    if (v == u + 1) has_rim_edge[static_cast<std::size_t>(u)] = 1;
    else if (u == 0 && v == L - 1) has_rim_edge[static_cast<std::size_t>(L - 1)] = 1;
  };
  // The corners are read as outer edge (f[0], f[2]) with f[1] between them, which needs each
  // triangle's positions in ascending order.
  for (const auto& f : delaunay_faces(a.p)) {
    candidates.push_back({f[0], f[2], f[1]});
    mark(f[0], f[1]);
    mark(f[1], f[2]);
    mark(f[0], f[2]);
  }
  for (std::int64_t j = 0; j < L; ++j) {
    if (has_rim_edge[static_cast<std::size_t>(j)]) continue;
    // Edge L − 1 closes the rim and is stored as (0, L − 1), keeping the smaller position first as
    // elsewhere.
    const std::int64_t u = j == L - 1 ? 0 : j, v = j == L - 1 ? L - 1 : j + 1;
    for (std::int64_t m = 0; m < L; ++m) {
      if (m == u || m == v) continue;
      std::int64_t t[3] = {u, v, m};
      std::sort(t, t + 3);
      candidates.push_back({t[0], t[2], t[1]});
    }
  }
  // By span, then outer edge, then corner: every sub-polygon is settled before the
  // larger ones that use it, and at equal totals the smallest corner wins.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
    return std::make_tuple(x.k - x.i, x.i, x.k, x.m) < std::make_tuple(y.k - y.i, y.i, y.k, y.m);
  });
  // The same triangle can come from the triangulation and from one or more missing rim edges;
  // after sorting, the copies stand side by side.
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const Candidate& x, const Candidate& y) {
                                 return x.i == y.i && x.k == y.k && x.m == y.m;
                               }),
                   candidates.end());
  Choices out;
  out.size = L;
  for (const Candidate& c : candidates) out.keys.push_back(c.i * L + c.k);
  std::sort(out.keys.begin(), out.keys.end());
  out.keys.erase(std::unique(out.keys.begin(), out.keys.end()), out.keys.end());
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> weight(out.keys.size(), inf);
  out.corner.assign(out.keys.size(), -1);
  auto slot = [&](std::int64_t i, std::int64_t k) -> std::ptrdiff_t {
    const auto it = std::lower_bound(out.keys.begin(), out.keys.end(), i * L + k);
    return it == out.keys.end() || *it != i * L + k ? -1 : it - out.keys.begin();
  };
  // A rim edge costs nothing. A sub-polygon without candidates is infinite, which rules out every
  // split that would need it.
  auto w = [&](std::int64_t i, std::int64_t k) {
    if (k == i + 1) return 0.0;
    const std::ptrdiff_t s = slot(i, k);
    return s < 0 ? inf : weight[static_cast<std::size_t>(s)];
  };
  for (std::size_t first = 0; first < candidates.size();) {
    const std::int64_t i = candidates[first].i, k = candidates[first].k;
    std::size_t last = first;
    double best = inf;
    std::int64_t chosen = -1;
    // All candidates over one outer edge stand together after the sort, and this loop runs through
    // the group to settle its weight in one go.
    for (; last < candidates.size() && candidates[last].i == i && candidates[last].k == k; ++last) {
      const std::int64_t m = candidates[last].m;
      const double partial = w(i, m) + w(m, k);
      if (!(partial < best)) continue;
      const double twice = a.twice_area(i, m, k);
      if (twice < 0) continue;
      const double total = 0.5 * twice + partial;
      if (total < best) {
        best = total;
        chosen = m;
      }
    }
    // The keys were gathered from these same candidates, so the edge is always found.
    const auto s = static_cast<std::size_t>(slot(i, k));
    weight[s] = best;
    out.corner[s] = static_cast<std::int32_t>(chosen);
    first = last;
  }
  // Here an infinite weight means only that these candidates do not close the rim; the caller then
  // runs the full search.
  if (!std::isfinite(w(0, L - 1))) return std::nullopt;
  return out;
}

}  // namespace

// Closes the rim with the least total area using its own vertices alone, without regard to
// crossings, which _untangle and the later tests deal with. Nothing is returned for rims under
// three points or above MINIMAL_MAX_POINTS, or when every closing needs a barred edge or a
// triangle without area.
std::optional<TriangleArray> _minimal_patch(const PointArray& points, const TriangleArray& faces,
                                            const std::vector<std::int64_t>& rim) {
  const auto L = static_cast<std::int64_t>(rim.size());
  if (L > MINIMAL_MAX_POINTS || L < 3) return std::nullopt;
  const TriangleArray at = _faces_at(faces, rim);
  std::vector<std::int64_t> loop = rim;
  for (std::int64_t f = 0; f < at.rows(); ++f)
    for (int k = 0; k < 3; ++k)
      if (at(f, k) == rim[0] && at(f, (k + 1) % 3) == rim[1]) {
        std::reverse(loop.begin(), loop.end());
        f = at.rows();
        break;
      }
  LeastArea search;
  search.size = L;
  // Diagonals that are already mesh edges are barred; rim edges are not.
  std::unordered_map<std::int64_t, std::int64_t> position;
  for (std::int64_t i = 0; i < L; ++i) position.emplace(loop[static_cast<std::size_t>(i)], i);
  search.barred.assign(static_cast<std::size_t>(L * L), 0);
  for (std::int64_t f = 0; f < at.rows(); ++f)
    for (int k = 0; k < 3; ++k) {
      const auto a = position.find(at(f, k)), b = position.find(at(f, (k + 1) % 3));
      if (a == position.end() || b == position.end()) continue;
      search.barred[static_cast<std::size_t>(a->second * L + b->second)] = 1;
      search.barred[static_cast<std::size_t>(b->second * L + a->second)] = 1;
    }
  // The rim's sides are mesh edges too and were barred by the loop above, so this has to follow
  // it; otherwise no triangle could stand on the rim.
  for (std::int64_t i = 0; i < L; ++i) {
    const std::int64_t j = (i + 1) % L;
    search.barred[static_cast<std::size_t>(i * L + j)] = search.barred[static_cast<std::size_t>(j * L + i)] = 0;
  }
  search.p.resize(L, 3);
  for (std::int64_t i = 0; i < L; ++i) search.p.row(i) = points.row(loop[static_cast<std::size_t>(i)]);
  const double side =
      std::max((search.p.colwise().maxCoeff() - search.p.colwise().minCoeff()).maxCoeff(), 1e-12);
  // A length squared, since it is compared with twice an area: for a rim 10 wide the limit is
  // 1e-10.
  search.degenerate = 1e-12 * side * side;
  // The full search only when the Delaunay triangles cannot close the rim.
  std::optional<Choices> choices = delaunay_least_area(search);
  if (!choices) choices = full_least_area(search);
  if (!choices) return std::nullopt;

  // Any triangulation of a polygon with L corners and no added points has L − 2 triangles, so five
  // corners give three. The row counter is checked against this below, so a broken chain of
  // choices yields no patch.
  TriangleArray out(L - 2, 3);
  std::int64_t row = 0;
  // Follows the chosen corners from the whole rim down to its edges. An explicit stack is used
  // because the depth can come close to L on a fan-shaped result.
  std::vector<std::pair<std::int64_t, std::int64_t>> stack = {{0, L - 1}};
  while (!stack.empty()) {
    const auto [i, k] = stack.back();
    stack.pop_back();
    if (k - i < 2) continue;
    const std::int64_t m = choices->at(i, k);
    if (m < 0 || row >= out.rows()) return std::nullopt;
    out.row(row++) << loop[static_cast<std::size_t>(i)], loop[static_cast<std::size_t>(m)],
        loop[static_cast<std::size_t>(k)];
    // The part i..m is pushed last and so handled first, which fixes the order of the triangles.
    stack.push_back({m, k});
    stack.push_back({i, m});
  }
  if (row != out.rows()) return std::nullopt;
  return out;
}

// Counts crossings by edges alone, comparing every pair, so it is meant for short lists; _untangle
// cuts them down beforehand. Triangles with a common vertex count nothing.
Eigen::VectorXi _crossing_counts(const PointArray& points, const TriangleArray& triangles,
                                 const TriangleArray& others) {
  Eigen::VectorXi counts = Eigen::VectorXi::Zero(triangles.rows());
  std::vector<Tri> other(static_cast<std::size_t>(others.rows()));
  for (std::int64_t j = 0; j < others.rows(); ++j) other[static_cast<std::size_t>(j)] = make_tri(points, others, j);
  for (std::int64_t t = 0; t < triangles.rows(); ++t) {
    const Tri a = make_tri(points, triangles, t);
    for (const Tri& b : other)
      if (crosses_edgewise(a, b)) ++counts(t);
  }
  return counts;
}

// Removes crossings of the patch with the mesh and with itself by flipping inner edges, one per
// pass. Returns true once none is left and false when no flip helps or the passes run out; the
// patch then keeps the flips made so far. The set of vertices never changes, so the box and nearby
// triangles are gathered once.
bool _untangle(const PointArray& points, TriangleArray& patch, const TriangleArray& faces) {
  if (patch.rows() == 0) return true;
  const std::vector<std::int64_t> vertices = distinct_ids(patch);
  Vec3 lo = Vec3::Constant(std::numeric_limits<double>::infinity());
  Vec3 hi = -lo;
  for (std::int64_t v : vertices) {
    lo = lo.cwiseMin(row3(points, v));
    hi = hi.cwiseMax(row3(points, v));
  }
  std::vector<std::int64_t> near_rows;
  for (std::int64_t f = 0; f < faces.rows(); ++f) {
    const Tri t = make_tri(points, faces, f);
    if (boxes_meet(t.lo, t.hi, lo, hi, 0.0)) near_rows.push_back(f);
  }
  const TriangleArray nearby = rows_of(faces, near_rows);
  const std::int64_t base =
      std::max({points.rows(), id_bound(patch), id_bound(faces), std::int64_t{1}});
  std::unordered_set<std::int64_t> mesh_edges;
  const TriangleArray at = _faces_at(faces, vertices);
  for (std::int64_t f = 0; f < at.rows(); ++f)
    for (int k = 0; k < 3; ++k) mesh_edges.insert(undirected_key(at(f, k), at(f, (k + 1) % 3), base));

  // A bound on the work; normally the loop ends earlier, at a clean mask or at a pass without a
  // flip.
  const std::int64_t passes = 4 * patch.rows();
  for (std::int64_t pass = 0; pass < passes; ++pass) {
    const Mask bad = _crossing_mask(points, patch, stacked(nearby, patch));
    if (!bad.any()) return true;
    struct Edge {
      std::int64_t key;
      std::vector<std::int64_t> tris;
    };
    // The edges are kept in a list by first appearance, with the map only for lookup, so the flip
    // chosen does not depend on the order inside a hash table.
    std::vector<Edge> edges;
    std::unordered_map<std::int64_t, std::size_t> slot;
    for (std::int64_t t = 0; t < patch.rows(); ++t)
      for (int k = 0; k < 3; ++k) {
        const std::int64_t key = undirected_key(patch(t, k), patch(t, (k + 1) % 3), base);
        const auto [it, fresh] = slot.emplace(key, edges.size());
        if (fresh) edges.push_back({key, {}});
        edges[it->second].tris.push_back(t);
      }
    bool flipped = false;
    for (const Edge& edge : edges) {
      if (edge.tris.size() != 2) continue;
      const std::int64_t t1 = edge.tris[0], t2 = edge.tris[1];
      // Only an edge of a crossing triangle is worth trying.
      if (!bad(t1) && !bad(t2)) continue;
      std::int64_t a = -1, b = -1, c = -1, d = -1;
      for (int k = 0; k < 3; ++k)
        if (undirected_key(patch(t1, k), patch(t1, (k + 1) % 3), base) == edge.key) {
          a = patch(t1, k);
          b = patch(t1, (k + 1) % 3);
          c = patch(t1, (k + 2) % 3);
        }
      for (int k = 0; k < 3; ++k)
        if (patch(t2, k) != a && patch(t2, k) != b) d = patch(t2, k);
      if (d < 0 || c < 0) continue;
      const std::int64_t diagonal = undirected_key(c, d, base);
      // The new diagonal must not exist in the patch or at its vertices in the mesh, or that edge
      // would get more than two triangles.
      if (slot.count(diagonal) || mesh_edges.count(diagonal)) continue;
      TriangleArray old_pair(2, 3), new_pair(2, 3);
      old_pair.row(0) = patch.row(t1);
      old_pair.row(1) = patch.row(t2);
      new_pair.row(0) << c, a, d;
      new_pair.row(1) << d, b, c;
      // Only triangles whose boxes meet the quadrilateral's box can count.
      Vec3 qlo = row3(points, a).cwiseMin(row3(points, b)).cwiseMin(row3(points, c)).cwiseMin(row3(points, d));
      Vec3 qhi = row3(points, a).cwiseMax(row3(points, b)).cwiseMax(row3(points, c)).cwiseMax(row3(points, d));
      std::vector<std::array<std::int64_t, 3>> kept;
      auto keep_meeting = [&](const TriangleArray& t, std::int64_t r) {
        const Vec3 p0 = row3(points, t(r, 0)), p1 = row3(points, t(r, 1)), p2 = row3(points, t(r, 2));
        if (boxes_meet(p0.cwiseMin(p1).cwiseMin(p2), p0.cwiseMax(p1).cwiseMax(p2), qlo, qhi, 0.0))
          kept.push_back({t(r, 0), t(r, 1), t(r, 2)});
      };
      for (std::int64_t r = 0; r < nearby.rows(); ++r) keep_meeting(nearby, r);
      for (std::int64_t t = 0; t < patch.rows(); ++t)
        if (t != t1 && t != t2) keep_meeting(patch, t);
      TriangleArray around(static_cast<Eigen::Index>(kept.size()), 3);
      for (std::size_t r = 0; r < kept.size(); ++r)
        around.row(static_cast<Eigen::Index>(r)) << kept[r][0], kept[r][1], kept[r][2];
      const int before = _crossing_counts(points, old_pair, stacked(around, old_pair)).sum();
      const int after = _crossing_counts(points, new_pair, stacked(around, new_pair)).sum();
      // Each flip must strictly lower the count, so the loop cannot swing between two states. A
      // coplanar overlap marks a triangle as bad but is not part of these counts, so by itself it
      // never brings about a flip.
      if (after < before) {
        patch.row(t1) = new_pair.row(0);
        patch.row(t2) = new_pair.row(1);
        flipped = true;
        // The mask and the edge lists describe the patch before the flip, so the next pass builds
        // them anew.
        break;
      }
    }
    if (!flipped) return false;
  }
  return false;
}

// The way out for a rim that cannot be laid flat. Untangling comes before the checks because it
// changes the triangles they judge. Any failure gives up the patch, and the caller reports its own
// earlier reason.
std::optional<TriangleArray> _tight_patch(const PointArray& points, const TriangleArray& faces,
                                          const std::vector<std::int64_t>& loop) {
  std::optional<TriangleArray> patch = _minimal_patch(points, faces, loop);
  if (!patch) return std::nullopt;
  if (!_untangle(points, *patch, faces)) return std::nullopt;
  if (_seam_folded_back(points, *patch, faces)) return std::nullopt;
  if (_patch_intersects_mesh(points, *patch, faces)) return std::nullopt;
  return patch;
}

namespace {

// Plane Fill of one hole with the run's faces, which `faces_of` gives when the
// hole gets as far as needing them.
template <class Faces>
HoleFill plane_fill_with(const Hole& hole, const std::optional<Eigen::Vector3d>& normal, double max_deviation,
                         Faces&& faces_of) {
  HoleFill fill;
  fill.hole = hole;
  // The checks that need only the hole's record stand before faces_of(), which may have to convert
  // the whole mesh.
  if (!hole.simple) {
    fill.error = "its boundary branches (holes touch at a vertex)";
    return fill;
  }
  const std::vector<std::int64_t> loop = loop_of(hole);
  if (loop.size() < 3) {
    fill.error = "it has fewer than three boundary points";
    return fill;
  }
  if (std::string slit = _slit(hole); !slit.empty()) {
    fill.error = slit;
    return fill;
  }
  const FillFaces* faces = &faces_of();
  const PointArray& points = faces->points();
  Vec3 plane = normal ? *normal : hole.normal;
  const double length = plane.norm();
  // Must precede the division; a normal that is not finite is turned down with the same message.
  if (!std::isfinite(length) || length < 1e-12) {
    fill.error = "the plane normal is zero";
    return fill;
  }
  plane /= length;

  PointArray rim(static_cast<Eigen::Index>(loop.size()), 3);
  for (std::size_t i = 0; i < loop.size(); ++i) rim.row(static_cast<Eigen::Index>(i)) = points.row(loop[i]);
  const Eigen::RowVector3d mean = rim.colwise().mean();
  // Signed distances from the plane through the rim's mean; the normal already has unit length, so
  // these are true lengths.
  const Eigen::VectorXd distance = (rim.rowwise() - mean) * plane;
  fill.max_distance = distance.cwiseAbs().maxCoeff();
  const double rms = std::sqrt(distance.squaredNorm() / static_cast<double>(distance.size()));
  // The root mean square distance as a share of the hole's size: 1 unit on a diameter of 20 is
  // 0.05. A hole without diameter counts as flat.
  fill.deviation = hole.diameter > 0 ? rms / hole.diameter : 0.0;
  if (fill.deviation > max_deviation) {
    fill.error = "it is not flat enough: deviation " + percent(fill.deviation) +
                 " of its size is above the " + percent(max_deviation) +
                 " limit; raise Max deviation to fill it anyway";
    return fill;
  }

  const TriangleArray considered = _near(*faces, rim);
  // The flat patch needs just the triangles at the rim, while the crossing tests need all nearby
  // ones, as a surface may pass through the opening without touching the rim.
  const TriangleArray at_rim = _faces_at(considered, loop);
  // Tilting the view and closing the rim in space both depart from the plane, so they are allowed
  // only when no normal was prescribed.
  const bool best_fit = !normal.has_value();
  // Keeps the reason of the flat attempt, to be reported if nothing later succeeds. Failures of
  // the tilted view and of the closing in space do not replace it.
  std::string pending = "its boundary overlaps itself when seen along the plane normal";
  std::optional<TriangleArray> patch;
  if (!loops_self_intersect(points, one_loop(loop), plane)) {
    auto [flat, why] = _flat_patch(points, at_rim, hole, plane);
    if (flat) patch = std::move(flat);
    else pending = why;
  }
  if (!patch && best_fit) {
    if (const auto clear = _clear_direction(points, loop, plane)) {
      auto [tilted, why] = _flat_patch(points, at_rim, hole, clear->first);
      if (tilted) {
        patch = std::move(tilted);
        fill.note = "laid flat " + format_fixed(clear->second / _DEGREE, 1) +
                    "\u00b0 off its best-fit plane, where its rim does not overlap itself";
      }
    }
  }
  // Applies to the straight and the tilted patch alike. The note goes too, or the closing in space
  // could fail and leave a text about a patch that was dropped.
  if (patch && _patch_intersects_mesh(points, *patch, considered)) {
    patch.reset();
    fill.note.clear();
    pending = "the flat patch would cut through the surrounding surface";
  }
  if (!patch && best_fit) {
    if ((patch = _tight_patch(points, considered, loop)))
      fill.note = "its rim is too ragged to lay flat, so it was triangulated across the rim in 3D";
  }
  if (!patch) {
    fill.error = pending;
    fill.note.clear();
    return fill;
  }
  fill.faces = std::move(patch);
  return fill;
}

}  // namespace

HoleFill plane_fill_hole(vtkPolyData* mesh, const Hole& hole, const std::optional<Eigen::Vector3d>& normal,
                         double max_deviation, const FillFaces* faces) {
  // Lives out here and not in the lambda, because plane_fill_with keeps a pointer to it until it
  // returns.
  FillFaces own;
  return plane_fill_with(hole, normal, max_deviation, [&]() -> const FillFaces& {
    if (faces) return *faces;
    own = plain_faces(mesh);
    return own;
  });
}

HoleFill plane_fill_hole(const FillFaces& faces, const Hole& hole, const std::optional<Eigen::Vector3d>& normal,
                         double max_deviation) {
  return plane_fill_with(hole, normal, max_deviation, [&]() -> const FillFaces& { return faces; });
}

// Keeps one hole's failure from ending the run: an exception derived from std::exception becomes
// that hole's refusal, with its text as the reason. Other exceptions pass through.
HoleFill _guarded_fill(const Hole& hole, const std::function<HoleFill()>& compute) {
  try {
    return compute();
  } catch (const std::exception& error) {
    HoleFill fill;
    fill.hole = hole;
    fill.error = std::string("its fill could not be computed (") + error.what() + ")";
    return fill;
  }
}

// Chooses the method by the hole's shape, with the default limits and, for curved fills, no blend
// rings.
HoleFill _repair_fill(const FillFaces& faces, const Hole& hole) {
  return _guarded_fill(hole, [&] {
    return hole.flat() ? plane_fill_hole(faces, hole, std::nullopt, DEFAULT_MAX_DEVIATION)
                       : curved_fill_hole(faces, hole, DEFAULT_CURVATURE, 0);
  });
}

FillResult plane_fill(vtkPolyData* mesh, const std::vector<Hole>& holes,
                      const std::optional<Eigen::Vector3d>& normal, double max_deviation) {
  const FillFaces faces = fill_faces(surface_of(mesh, NonTriangles::refuse), holes);
  // Ends the run before any geometry is computed; the record list then already has one refusal per
  // hole.
  if (std::optional<FillResult> refused = _unusable(faces.surface, holes)) return *refused;
  std::vector<HoleFill> fills;
  fills.reserve(holes.size());
  // Every fill is computed on the unchanged mesh, so the holes' order has no influence on the
  // patches themselves, only on which one gives way if two conflict in the merge.
  for (const Hole& hole : holes)
    fills.push_back(_guarded_fill(hole, [&] { return plane_fill_hole(faces, hole, normal, max_deviation); }));
  return _written(faces.surface, fills);
}

// ---- the background job ----------------------------------------------------------

FillResult fill_job(JobContext& ctx, vtkPolyData* mesh, const std::vector<Hole>& holes,
                    const FillSettings& settings) {
  const FillFaces faces = fill_faces(surface_of(mesh, NonTriangles::refuse), holes);
  if (std::optional<FillResult> refused = _unusable(faces.surface, holes)) return *refused;
  const bool curved = settings.method == CURVED;
  const std::string count = std::to_string(holes.size());
  std::vector<HoleFill> fills;
  fills.reserve(holes.size());
  for (std::size_t i = 0; i < holes.size(); ++i) {
    // Reports the share of holes already done: with four holes 0, 0.25, 0.5 and 0.75, and 1 before
    // the merge. The call stands outside _guarded_fill, so an exception from it ends the job and
    // is not recorded as a failed hole.
    ctx.progress(static_cast<double>(i) / static_cast<double>(std::max<std::size_t>(holes.size(), 1)),
                 "hole " + std::to_string(i + 1) + " of " + count);
    const Hole& hole = holes[i];
    fills.push_back(_guarded_fill(hole, [&] {
      return curved ? curved_fill_hole(faces, hole, settings.curvature, settings.blend_rings)
                    : plane_fill_hole(faces, hole, settings.normal, settings.max_deviation);
    }));
  }
  ctx.progress(1.0, "combining");
  return _written(faces.surface, fills);
}

}  // namespace tovrik
