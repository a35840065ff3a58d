/*
 * Deforms a triangle mesh under a ball-shaped brush and finds where a segment meets the deformed
 * surface. A stroke works on its own copy of the mesh: a dab asks for the reached vertices and
 * their weights, moves them in one array of doubles, and then passes them to a bookkeeping step
 * that the next search and hit test rely on. Vertices that weld together are handled through one
 * representative, and its copies are set to its position after the move. The grab and drag pair
 * replaces the dab for the Move brush, and grab must come first. The mesh copy keeps its starting
 * positions until a result is asked for.
 */
#include "tovrik/sculpt.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <vtkCellArray.h>
#include <vtkDoubleArray.h>
#include <vtkIdList.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkStaticCellLocator.h>

#include "tovrik/parallel.h"

namespace tovrik::sculpt {

namespace detail {

// The stroke's search structure over the positions at its last build: a uniform
// grid of cubes one brush radius wide, hashed into about 2n buckets and filled by a
// counting sort. It builds in two linear passes (a k-d tree over a million points
// takes several times as long as the whole rest of a stroke's start), and a ball
// query of radius r visits the (2⌈r/h⌉ + 1)³ cells around the centre. Cells that
// share a bucket are told apart by the distance filter, which every query applies.
struct PointGrid {
  // The positions at build time, kept because the distance filter and the stroke's drift are both
  // measured against them.
  PointArray points;
  double h = 1.0;
  Eigen::Vector3d origin = Eigen::Vector3d::Zero();
  // The bucket count minus one. The count is a power of two, so a bitwise and replaces the modulo.
  std::uint64_t mask = 0;
  // Bucket b owns ids[offsets[b]] up to, but not including, ids[offsets[b + 1]].
  std::vector<std::int64_t> offsets;
  // Holds just the vertices with finite coordinates, so it can be shorter than the point array.
  std::vector<std::int64_t> ids;

  // Negative cell coordinates wrap to large unsigned values, which is well defined and gives the
  // same bucket on build and on query.
  static std::uint64_t bucket_of(std::int64_t x, std::int64_t y, std::int64_t z, std::uint64_t mask) {
    std::uint64_t k = static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ull ^
                      static_cast<std::uint64_t>(y) * 0xC2B2AE3D27D4EB4Full ^
                      static_cast<std::uint64_t>(z) * 0x165667B19E3779F9ull;
    // The mask keeps the low bits alone, so the high bits are folded into them first.
    k ^= k >> 29;
    return k & mask;
  }
  // Rounds down rather than towards zero, so cells keep the same width on both sides of the
  // origin: -0.5 falls in cell -1, not in cell 0 with 0.5.
  std::int64_t cell(double v, int axis) const { return static_cast<std::int64_t>(std::floor((v - origin[axis]) / h)); }

  PointGrid(const PointArray& positions, double cell_size) : points(positions) {
    const std::int64_t n = points.rows();
    Eigen::Vector3d lo = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
    Eigen::Vector3d hi = -lo;
    for (std::int64_t v = 0; v < n; ++v)
      for (int k = 0; k < 3; ++k)
        if (std::isfinite(points(v, k))) {
          lo[k] = std::min(lo[k], points(v, k));
          hi[k] = std::max(hi[k], points(v, k));
        }
    // An axis without one finite coordinate still has its infinite start values here, so its
    // origin becomes 0 and its extent counts as 0.
    origin = lo.array().isFinite().select(lo, Eigen::Vector3d::Zero());
    const double extent = (hi - lo).array().isFinite().select(hi - lo, Eigen::Vector3d::Zero()).maxCoeff();
    // Keep cell coordinates well inside 64-bit integers for any radius.
    h = std::max({cell_size, extent * 1e-12, 1e-300});
    // The smallest power of two that is at least n: 5 points give 8 buckets and mask 7, and no
    // points give one bucket.
    std::uint64_t buckets = 1;
    while (buckets < static_cast<std::uint64_t>(std::max<std::int64_t>(n, 1))) buckets <<= 1;
    mask = buckets - 1;
    // Two counting passes that hash each point again rather than storing its bucket:
    // fresh memory is slow to touch on first use, the hash is not.
    auto bucket = [&](std::int64_t v) {
      // A point with a non-finite coordinate gets the number one past the last bucket, which both
      // passes skip.
      const auto p = points.row(v);
      return p.allFinite() ? bucket_of(cell(p[0], 0), cell(p[1], 1), cell(p[2], 2), mask) : buckets;
    };
    offsets.assign(buckets + 1, 0);
    // Counts are stored one place higher, so that the running sum below turns them into starts:
    // bucket sizes 2, 0, 1 become 0, 2, 2, 3.
    for (std::int64_t v = 0; v < n; ++v)
      if (const std::uint64_t b = bucket(v); b < buckets) ++offsets[b + 1];
    for (std::uint64_t b = 0; b < buckets; ++b) offsets[b + 1] += offsets[b];
    ids.resize(offsets[buckets]);
    // Fill each bucket through its start, which ends at the next bucket's start;
    // then shift the starts back by one bucket.
    for (std::int64_t v = 0; v < n; ++v)
      if (const std::uint64_t b = bucket(v); b < buckets) ids[offsets[b]++] = v;
    for (std::uint64_t b = buckets; b > 0; --b) offsets[b] = offsets[b - 1];
    offsets[0] = 0;
  }

  // The ids of the build positions within distance r of c (inclusive), ascending.
  void within(const Eigen::Vector3d& c, double r, std::vector<std::int64_t>& out) const {
    out.clear();
    // The negated comparison also turns away a radius that is not a number.
    if (!(r >= 0.0) || !c.allFinite()) return;
    const double r2 = r * r;
    auto take = [&](std::int64_t v) {
      if ((points.row(v).transpose() - c).squaredNorm() <= r2) out.push_back(v);
    };
    std::int64_t lo[3], hi[3];
    // Counted in floating point, because the product of three wide ranges could overflow an
    // integer.
    double cells = 1.0;
    for (int k = 0; k < 3; ++k) {
      lo[k] = cell(c[k] - r, k);
      hi[k] = cell(c[k] + r, k);
      cells *= static_cast<double>(hi[k] - lo[k] + 1);
    }
    // With r equal to h the ball spans about 3 cells per axis, so 27 in all. A grid of 16 buckets
    // is then scanned whole, since visiting cells would cost more than testing each id once.
    if (cells >= static_cast<double>(mask + 1)) {  // a ball wider than the grid: scan all
      for (std::int64_t v : ids) take(v);
    } else {
      std::vector<std::uint64_t> visited;
      for (std::int64_t x = lo[0]; x <= hi[0]; ++x)
        for (std::int64_t y = lo[1]; y <= hi[1]; ++y)
          for (std::int64_t z = lo[2]; z <= hi[2]; ++z) visited.push_back(bucket_of(x, y, z, mask));
      // Different cells can hash to one bucket. Without removing repeats, the ids of that bucket
      // would be returned more than once.
      std::sort(visited.begin(), visited.end());
      visited.erase(std::unique(visited.begin(), visited.end()), visited.end());
      for (std::uint64_t b : visited)
        for (std::int64_t i = offsets[b]; i < offsets[b + 1]; ++i) take(ids[i]);
    }
    // Bucket order depends on the hash. Sorting makes the result independent of it, and callers
    // settle ties by this order.
    std::sort(out.begin(), out.end());
  }
};

}  // namespace detail

namespace {

// Keeps divisions by a length finite when that length is zero.
constexpr double LENGTH_FLOOR = 1e-30;
// The hit test's tolerances: barycentric slack and the box growth's share of the
// coordinate spread.
constexpr double HIT_SLACK = 1e-09;

// A zero vector stays zero instead of becoming not a number, so a degenerate triangle's normal has
// a dot product of 0 with everything.
Eigen::Vector3d unit(const Eigen::Vector3d& v) { return v / std::max(v.norm(), LENGTH_FLOOR); }

double clip01(double v) { return std::clamp(v, 0.0, 1.0); }

// A row table from (row, id) pairs given as a count pass and a fill pass.
template <typename Rows>
RowTable counted_rows(std::int64_t n_rows, std::int64_t n_entries, const Rows& for_each) {
  // The callback runs twice and must emit the same pairs in the same order both times, n_entries
  // of them in total. Ids within a row keep the order in which they were emitted.
  RowTable table;
  table.offsets.assign(n_rows + 1, 0);
  for_each([&](std::int64_t row, std::int64_t) { ++table.offsets[row + 1]; });
  for (std::int64_t r = 0; r < n_rows; ++r) table.offsets[r + 1] += table.offsets[r];
  table.ids.resize(n_entries);
  // A separate write position per row leaves the finished offsets untouched while the ids are
  // filled in.
  std::vector<std::int64_t> next(table.offsets.begin(), table.offsets.end() - 1);
  for_each([&](std::int64_t row, std::int64_t id) { table.ids[next[row]++] = id; });
  return table;
}

// Möller–Trumbore, from both sides: the segment parameter of the crossing, or none.
std::optional<double> segment_crosses(const Eigen::Vector3d& s, const Eigen::Vector3d& d,
                                      const Eigen::Vector3d& a, const Eigen::Vector3d& b,
                                      const Eigen::Vector3d& c) {
  const Eigen::Vector3d e1 = b - a, e2 = c - a;
  const Eigen::Vector3d p = d.cross(e2);
  const double det = e1.dot(p);
  // Zero when the segment runs parallel to the triangle's plane or the triangle has no area. The
  // sign is not tested, which is what accepts hits from both sides.
  if (det == 0.0) return std::nullopt;
  const double inv = 1.0 / det;
  const Eigen::Vector3d q = s - a;
  const double u = q.dot(p) * inv;
  // The slack lets a segment through a shared edge count for at least one of the two triangles
  // when rounding puts it slightly outside both.
  if (u < -HIT_SLACK) return std::nullopt;
  const Eigen::Vector3d r = q.cross(e1);
  const double v = d.dot(r) * inv;
  if (v < -HIT_SLACK || u + v > 1.0 + HIT_SLACK) return std::nullopt;
  const double t = e2.dot(r) * inv;
  if (t < 0.0 || t > 1.0) return std::nullopt;
  return t;
}

// Slab test of a segment against a box; an axis along which the segment does not
// run counts as crossed only when the start lies within the box's extent.
bool segment_meets_box(const Eigen::Vector3d& s, const Eigen::Vector3d& d, const std::array<double, 6>& box) {
  // The part of the segment inside the slabs seen so far. If one axis allows 0.2 to 0.4 and the
  // next 0.5 to 0.9, lo becomes 0.5 and hi stays 0.4, so the box is missed.
  double lo = 0.0, hi = 1.0;
  for (int k = 0; k < 3; ++k) {
    if (d[k] == 0.0) {
      if (s[k] < box[k] || s[k] > box[k + 3]) return false;
      continue;
    }
    double t0 = (box[k] - s[k]) / d[k], t1 = (box[k + 3] - s[k]) / d[k];
    // A segment running towards lower coordinates meets the high face first, so the two parameters
    // are put in order.
    if (t0 > t1) std::swap(t0, t1);
    lo = std::max(lo, t0);
    hi = std::min(hi, t1);
    if (lo > hi) return false;
  }
  return true;
}

// The positions as doubles, read straight from the point buffer.
PointArray read_points(vtkPolyData* mesh) {
  // A mesh without a points object reads as zero rows, and the early return comes before its data
  // array is touched.
  vtkPoints* pts = mesh->GetPoints();
  const vtkIdType n = pts ? pts->GetNumberOfPoints() : 0;
  PointArray out(n, 3);
  if (n == 0) return out;
  vtkDataArray* data = pts->GetData();
  if (data->GetDataType() == VTK_DOUBLE) {
    std::copy_n(static_cast<const double*>(data->GetVoidPointer(0)), 3 * n, out.data());
  } else if (data->GetDataType() == VTK_FLOAT) {
    std::copy_n(static_cast<const float*>(data->GetVoidPointer(0)), 3 * n, out.data());
  } else {
    for (vtkIdType v = 0; v < n; ++v) pts->GetPoint(v, out.row(v).data());
  }
  return out;
}

// Whether the mesh's polygons are exactly these triangles, compared in VTK's own
// buffers (a stroke that reuses a cache never materialises a second table).
template <typename Id>
bool same_cells(const Id* offsets, const Id* connectivity, const TriangleArray& faces) {
  // There are m + 1 offsets. Each being 3t proves that every cell has exactly three corners, so
  // the connectivity can be compared as one flat list.
  const std::int64_t m = faces.rows();
  const std::int64_t* f = faces.data();
  for (std::int64_t t = 0; t <= m; ++t)
    if (static_cast<std::int64_t>(offsets[t]) != 3 * t) return false;
  for (std::int64_t k = 0; k < 3 * m; ++k)
    if (static_cast<std::int64_t>(connectivity[k]) != f[k]) return false;
  return true;
}

// The counts are compared first because the buffer loops take their lengths from the given faces
// and would otherwise run past a shorter mesh.
bool same_triangles(vtkPolyData* mesh, const TriangleArray& faces) {
  vtkCellArray* polys = mesh->GetPolys();
  const std::int64_t m = faces.rows();
  if (!polys) return m == 0;
  if (polys->GetNumberOfCells() != m || polys->GetNumberOfConnectivityIds() != 3 * m) return false;
  if (polys->IsStorage64Bit())
    return same_cells(polys->GetOffsetsArray64()->GetPointer(0), polys->GetConnectivityArray64()->GetPointer(0), faces);
  return same_cells(polys->GetOffsetsArray32()->GetPointer(0), polys->GetConnectivityArray32()->GetPointer(0), faces);
}

}  // namespace

// For radius 2 and distance 0.5, t is 0.25: constant gives 1, linear 0.75 and the cosine curve
// about 0.85. At exactly the radius constant still gives 1 and the other two 0. An unrecognised
// falloff name takes the cosine curve.
Eigen::ArrayXd falloff_weights(const Eigen::ArrayXd& distance, double radius, const std::string& falloff) {
  const double r = std::max(radius, LENGTH_FLOOR);
  Eigen::ArrayXd w(distance.size());
  for (Eigen::Index i = 0; i < distance.size(); ++i) {
    const double d = distance[i];
    if (!(d <= r)) {  // beyond the radius (or not a number)
      w[i] = 0.0;
      continue;
    }
    const double t = clip01(d / r);
    if (falloff == CONSTANT_FALLOFF) {
      w[i] = 1.0;
    } else if (falloff == LINEAR_FALLOFF) {
      w[i] = 1.0 - t;
    } else {
      w[i] = (1.0 + std::cos(M_PI * t)) / 2.0;
    }
  }
  return w;
}

// The step count grows with the square of radius over edge length, so halving the edges quadruples
// it. The cap divides a fixed budget by the vertices reached, which bounds the total work of a
// dab, and at least one step is always made.
std::int64_t smooth_steps(double radius, double mean_edge, std::int64_t reached) {
  const double ratio = radius / std::max(mean_edge, LENGTH_FLOOR);
  const double wanted = std::nearbyint(ratio * ratio / SMOOTH_REACH);  // halves to even
  const std::int64_t cap = std::max<std::int64_t>(1, SMOOTH_BUDGET / std::max<std::int64_t>(reached, 1));
  if (!(wanted < static_cast<double>(cap))) return cap;  // also a ratio too large to count
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(wanted));
}

// With positions given, one per vertex, coinciding vertices are welded; otherwise each vertex
// represents itself. Faces are validated first because their corner ids index the welded array
// below.
std::shared_ptr<Topology> Topology::build(const TriangleArray& faces, std::int64_t n, const PointArray* points) {
  validate_faces(faces, n);
  auto topo = std::make_shared<Topology>();
  topo->faces = faces;
  topo->n = n;
  if (points && points->rows() == n) {
    topo->welded = welded_ids(*points);
  } else {
    topo->welded = IdArray::LinSpaced(n, 0, n > 0 ? n - 1 : 0);
    if (n == 0) topo->welded.resize(0);
  }
  const IdArray& welded = topo->welded;
  const std::int64_t m = faces.rows();
  const std::int64_t* f = faces.data();
  // A triangle whose corners weld together appears once in its representative's row.
  auto incident = [&](auto&& emit) {
    for (std::int64_t t = 0; t < m; ++t) {
      const std::int64_t a = welded[f[3 * t]], b = welded[f[3 * t + 1]], c = welded[f[3 * t + 2]];
      emit(a, t);
      if (b != a) emit(b, t);
      if (c != a && c != b) emit(c, t);
    }
  };
  // The first run of the emitter merely counts, so that the id array can be sized exactly before
  // it is filled.
  std::int64_t entries = 0;
  incident([&](std::int64_t, std::int64_t) { ++entries; });
  topo->vertex_faces = counted_rows(n, entries, incident);

  // Each representative's row lists its other copies and not itself. Rows of unwelded vertices and
  // of the copies stay empty.
  std::int64_t copies = 0;
  for (std::int64_t v = 0; v < n; ++v) copies += welded[v] != v;
  topo->twins = counted_rows(n, copies, [&](auto&& emit) {
    for (std::int64_t v = 0; v < n; ++v)
      if (welded[v] != v) emit(welded[v], v);
  });
  return topo;
}

// The row counts are compared before the data, so the element comparison reads equally many values
// from both tables.
bool Topology::fits(const TriangleArray& other_faces, std::int64_t other_n) const {
  return n == other_n && faces.rows() == other_faces.rows() &&
         std::equal(faces.data(), faces.data() + faces.size(), other_faces.data());
}

// Row k belongs to ids[k] and its columns are vertex representatives. With four distinct
// neighbours each entry is 0.25; a vertex without neighbours leaves an empty row, which the Smooth
// brush treats as no movement.
Eigen::SparseMatrix<double, Eigen::RowMajor> Topology::average(const std::vector<std::int64_t>& ids) const {
  using Triplet = Eigen::Triplet<double>;
  std::vector<Triplet> entries;
  std::vector<std::int64_t> neighbours;
  const std::int64_t* f = faces.data();
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const std::int64_t v = ids[k];
    const std::int64_t rep = welded[v];
    neighbours.clear();
    for (const std::int64_t* t = vertex_faces.begin(rep); t != vertex_faces.end(rep); ++t)
      for (int corner = 0; corner < 3; ++corner) {
        const std::int64_t u = welded[f[3 * *t + corner]];
        if (u != rep) neighbours.push_back(u);
      }
    // A neighbour across an inner edge is met once from each triangle on that edge. Without
    // removing repeats it would weigh double against one on the border.
    std::sort(neighbours.begin(), neighbours.end());
    neighbours.erase(std::unique(neighbours.begin(), neighbours.end()), neighbours.end());
    const double share = neighbours.empty() ? 0.0 : 1.0 / static_cast<double>(neighbours.size());
    for (std::int64_t u : neighbours) entries.emplace_back(static_cast<int>(k), static_cast<int>(u), share);
  }
  Eigen::SparseMatrix<double, Eigen::RowMajor> matrix(static_cast<Eigen::Index>(ids.size()),
                                                      static_cast<Eigen::Index>(n));
  matrix.setFromTriplets(entries.begin(), entries.end());
  return matrix;
}

vtkSmartPointer<vtkStaticCellLocator> cell_locator(vtkPolyData* mesh) {
  auto locator = vtkSmartPointer<vtkStaticCellLocator>::New();
  locator->SetDataSet(mesh);
  locator->BuildLocator();
  return locator;
}

// Mode "inside" starts with every vertex locked and frees the corners of the selection, so an
// empty selection locks everything. Mode "protect" starts free and locks those corners, also where
// they are shared with unselected triangles. No mask is returned for other modes or for an empty
// "protect" selection.
std::optional<Mask> mask_from_faces(std::int64_t n_points, const TriangleArray& faces,
                                    const std::vector<std::int64_t>& selected_faces,
                                    const std::string& mode) {
  const bool inside = mode == "inside";
  if (!inside && mode != "protect") return std::nullopt;
  if (!inside && selected_faces.empty()) return std::nullopt;
  Mask mask = Mask::Constant(n_points, !inside);
  for (std::int64_t t : selected_faces) {
    if (t < 0 || t >= faces.rows()) throw std::out_of_range("Triangle id " + std::to_string(t) + " is not in the mesh");
    for (int corner = 0; corner < 3; ++corner) {
      const std::int64_t v = faces(t, corner);
      if (v >= 0 && v < n_points) mask[v] = inside;
    }
  }
  return mask;
}

// Takes a deep copy, so the source mesh is not changed by the stroke. A given topology is reused
// when its vertex count and triangles match; otherwise a new one is built with welding. Throws
// when the mask's size differs from the vertex count.
Stroke::Stroke(vtkPolyData* source, Brush brush_in, std::optional<Mask> movable_in,
               std::shared_ptr<Topology> topology_in)
    : brush(std::move(brush_in)), mesh(deep_copy(source)) {
  validate_mesh(mesh);
  points = read_points(mesh);
  start_points_ = points;
  const std::int64_t n = points.rows();
  if (topology_in && topology_in->n == n && same_triangles(mesh, topology_in->faces)) {
    topology = std::move(topology_in);
  } else {
    topology = Topology::build(faces_of(mesh), n, &points);
  }
  rebuild_tree();

  const IdArray& welded = topology->welded;
  movable = Mask::Constant(n, true);
  // Copies are never movable themselves; they follow their representative in bookkeeping. If
  // vertex 7 is a copy of 3, a mask that locks 7 locks 3 as well, so the seam cannot open.
  for (std::int64_t v = 0; v < n; ++v) movable[v] = welded[v] == v;
  if (movable_in) {
    if (movable_in->size() != n)
      throw std::invalid_argument("The movable mask has " + std::to_string(movable_in->size()) +
                                  " entries for " + std::to_string(n) + " vertices");
    // A representative moves only when the mask allows it and every copy of it.
    for (std::int64_t v = 0; v < n; ++v)
      if (!(*movable_in)[v]) movable[welded[v]] = false;
  }
  vertex_moved_.assign(n, 0);
  face_moved_.assign(topology->faces.rows(), 0);
  // Stamp 0 means never marked, which holds because reach() raises its stamp before using it and
  // steps over 0 on wrapping.
  stamp_.assign(n, 0);
  slot_.assign(n, 0);
}

// PointGrid is a complete type at this point, which deleting it through a unique_ptr requires.
Stroke::~Stroke() = default;

// Drift is measured from the grid's own positions, so it must return to zero together with each
// rebuild.
void Stroke::rebuild_tree() {
  tree_ = std::make_unique<detail::PointGrid>(points, brush.radius);
  drift = 0.0;
}

// Left unnormalised: its length is twice the triangle's area, which makes the sum in
// vertex_normal() weighted by area.
Eigen::Vector3d Stroke::face_normal(std::int64_t t) const {
  const TriangleArray& f = topology->faces;
  const Eigen::Vector3d a = points.row(f(t, 0)), b = points.row(f(t, 1)), c = points.row(f(t, 2));
  return (b - a).cross(c - a);
}

// Sums over the representative's row, so copies along a seam share one normal built from the
// triangles on both sides.
Eigen::Vector3d Stroke::vertex_normal(std::int64_t v) const {
  const RowTable& vf = topology->vertex_faces;
  const std::int64_t rep = topology->welded[v];
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (const std::int64_t* t = vf.begin(rep); t != vf.end(rep); ++t) sum += face_normal(*t);
  return unit(sum);
}

// Narrows the vertices in stages: grid candidates, exact distance, connection to the nearest
// vertex, then movable and facing the brush. The ids returned are representatives, with one weight
// each in the same order.
Stroke::Reach Stroke::reach(const Eigen::Vector3d& center, const std::optional<Eigen::Vector3d>& normal) {
  Reach out;
  const double radius = brush.radius;
  // The grid holds older positions, but no vertex has moved further than drift since, so widening
  // the query by it misses none. For radius 10 and drift 4 it asks for 14.04, the extra hundredth
  // covering rounding. Rebuilding beyond one radius keeps that widening bounded.
  if (drift > radius) rebuild_tree();
  tree_->within(center, radius + 1.01 * drift, found_);
  if (found_.empty()) return out;

  // Kept: within the radius now, and representatives.
  const IdArray& welded = topology->welded;
  if (++stamp_now_ == 0) {  // the stamp wrapped: clear the old marks
    std::fill(stamp_.begin(), stamp_.end(), 0);
    stamp_now_ = 1;
  }
  std::vector<std::int64_t> kept;
  std::vector<double> distance;
  std::int64_t seed_slot = -1;
  double best = std::numeric_limits<double>::infinity();
  for (std::int64_t v : found_) {
    if (welded[v] != v) continue;
    const double d = (points.row(v).transpose() - center).norm();
    if (!(d <= radius)) continue;
    // A slot is valid only where the stamp equals the current one, so the two vertex-sized arrays
    // need no clearing between calls.
    stamp_[v] = stamp_now_;
    slot_[v] = static_cast<std::int32_t>(kept.size());
    // The strict comparison gives a tie to the lowest id, as candidates arrive in ascending order.
    if (d < best) {
      best = d;
      seed_slot = static_cast<std::int64_t>(kept.size());
    }
    kept.push_back(v);
    distance.push_back(d);
  }
  if (kept.empty()) return out;

  // Joined: the seed's component of the kept vertices, linked through triangles.
  const RowTable& vf = topology->vertex_faces;
  const TriangleArray& f = topology->faces;
  std::vector<std::uint8_t> joined(kept.size(), 0);
  // Starting from the nearest vertex keeps the brush off a nearby sheet, such as the far side of a
  // thin wall, that is not connected within the ball. Locked and averted vertices still carry the
  // search onwards, because those tests come later.
  std::vector<std::int64_t> queue{seed_slot};
  joined[seed_slot] = 1;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::int64_t v = kept[queue[head]];
    for (const std::int64_t* t = vf.begin(v); t != vf.end(v); ++t)
      for (int corner = 0; corner < 3; ++corner) {
        const std::int64_t u = welded[f(*t, corner)];
        if (stamp_[u] != stamp_now_) continue;
        const std::int32_t s = slot_[u];
        if (!joined[s]) {
          joined[s] = 1;
          queue.push_back(s);
        }
      }
  }

  out.normal = normal ? unit(*normal) : vertex_normal(kept[seed_slot]);

  // Facing and movable; the queue order is the seed outwards, so sort back to the
  // search order for reproducible results.
  std::sort(queue.begin(), queue.end());
  std::vector<double> weights_in;
  for (std::int64_t s : queue) {
    const std::int64_t v = kept[s];
    if (!movable[v]) continue;
    bool faces_brush = false;
    // One triangle turned towards the brush is enough, so vertices on a sharp edge still move.
    for (const std::int64_t* t = vf.begin(v); t != vf.end(v) && !faces_brush; ++t)
      faces_brush = unit(face_normal(*t)).dot(out.normal) > FACING_TOLERANCE;
    if (!faces_brush) continue;
    out.ids.push_back(v);
    // These are still distances; falloff_weights() turns them into weights below.
    weights_in.push_back(distance[s]);
  }
  out.weights = falloff_weights(Eigen::Map<const Eigen::ArrayXd>(weights_in.data(), weights_in.size()),
                                radius, brush.falloff);
  return out;
}

// Throws on a wrong brush kind before anything moves. When no vertex is reached it returns 0 and
// the dab is not counted.
std::int64_t Stroke::dab(const Eigen::Vector3d& center, std::optional<Eigen::Vector3d> normal) {
  const std::string& kind = brush.kind;
  if (kind == MOVE) throw std::invalid_argument("Use grab() and drag() for the Move brush");
  if (kind != SMOOTH && kind != FLATTEN && kind != INFLATE && kind != DEFLATE)
    throw std::invalid_argument("Unknown brush: " + kind);

  Reach r = reach(center, normal);
  const std::int64_t count = static_cast<std::int64_t>(r.ids.size());
  if (count == 0) return 0;
  const Eigen::ArrayXd share = clip01(brush.strength) * r.weights;

  if (kind == SMOOTH) {
    // Built once for all steps, since moving vertices does not change which ones are neighbours.
    const auto rows = topology->average(r.ids);
    double edge_sum = 0.0;
    std::int64_t edges = 0;
    for (Eigen::Index k = 0; k < rows.outerSize(); ++k)
      for (decltype(rows)::InnerIterator it(rows, k); it; ++it) {
        edge_sum += (points.row(it.col()) - points.row(r.ids[k])).norm();
        ++edges;
      }
    // Without any edges the radius stands in for the edge length, which makes the ratio in
    // smooth_steps() 1.
    const double mean_edge = edges > 0 ? edge_sum / static_cast<double>(edges) : brush.radius;
    const std::int64_t steps = smooth_steps(brush.radius, mean_edge, count);
    PointArray means(count, 3);
    for (std::int64_t step = 0; step < steps; ++step) {
      // All means are taken before any vertex moves, so the result does not depend on vertex
      // order. Neighbours outside the reach keep their positions and hold the patch's border in
      // place.
      for (std::int64_t k = 0; k < count; ++k) {
        Eigen::RowVector3d sum = Eigen::RowVector3d::Zero();
        std::int64_t deg = 0;
        for (decltype(rows)::InnerIterator it(rows, k); it; ++it) {
          sum += it.value() * points.row(it.col());
          ++deg;
        }
        means.row(k) = deg > 0 ? sum : points.row(r.ids[k]);
      }
      for (std::int64_t k = 0; k < count; ++k) {
        const std::int64_t v = r.ids[k];
        points.row(v) += share[k] * (means.row(k) - points.row(v));
      }
    }
  } else if (kind == INFLATE || kind == DEFLATE) {
    const double sign = kind == INFLATE ? 1.0 : -1.0;
    PointArray normals(count, 3);
    // All normals are read before the first move, because displacing one vertex would tilt the
    // triangles its neighbours' normals come from.
    for (std::int64_t k = 0; k < count; ++k) normals.row(k) = vertex_normal(r.ids[k]).transpose();
    for (std::int64_t k = 0; k < count; ++k)
      points.row(r.ids[k]) += sign * share[k] * INFLATE_RATE * brush.radius * normals.row(k);
  } else {  // FLATTEN
    const double total = r.weights.sum();
    // The total is zero when every reached vertex lies on the rim, where the falloff ends at 0;
    // dividing by it would spoil the positions.
    if (total > 0.0) {
      Eigen::Vector3d origin = Eigen::Vector3d::Zero();
      Eigen::Vector3d mean_normal = Eigen::Vector3d::Zero();
      for (std::int64_t k = 0; k < count; ++k) {
        origin += r.weights[k] * points.row(r.ids[k]).transpose();
        mean_normal += vertex_normal(r.ids[k]);
      }
      origin /= total;
      const Eigen::Vector3d plane = unit(mean_normal / static_cast<double>(count));
      for (std::int64_t k = 0; k < count; ++k) {
        const std::int64_t v = r.ids[k];
        const double height = (points.row(v).transpose() - origin).dot(plane);
        // Removes a share of the height above the plane through the weighted centre. At height 0.4
        // a share of 0.5 moves the vertex by 0.2, and a share of 1 puts it on the plane.
        points.row(v) -= share[k] * height * plane.transpose();
      }
    }
  }
  // Must follow every move: until then the copies, the drift and the list of moved triangles still
  // describe the state before it.
  bookkeeping(r.ids);
  ++dabs;
  return count;
}

// Fixes the vertices, weights and current positions for the drags that follow. An empty reach is
// stored too, so drag() then moves nothing instead of throwing.
std::int64_t Stroke::grab(const Eigen::Vector3d& center, std::optional<Eigen::Vector3d> normal) {
  Reach r = reach(center, normal);
  Grab g;
  g.ids = std::move(r.ids);
  g.weights = clip01(brush.strength) * r.weights;
  g.positions.resize(static_cast<Eigen::Index>(g.ids.size()), 3);
  for (std::size_t k = 0; k < g.ids.size(); ++k) g.positions.row(k) = points.row(g.ids[k]);
  grab_ = std::move(g);
  return static_cast<std::int64_t>(grab_->ids.size());
}

// The offset is the total since grab(), not an addition to the last drag. At weight 0.5, offsets
// of 2 and then 3 leave a vertex 1.5 from its grabbed position, not 2.5.
std::int64_t Stroke::drag(const Eigen::Vector3d& offset) {
  if (!grab_) throw std::invalid_argument("Call grab() first");
  const Grab& g = *grab_;
  for (std::size_t k = 0; k < g.ids.size(); ++k)
    points.row(g.ids[k]) = g.positions.row(k) + g.weights[k] * offset.transpose();
  bookkeeping(g.ids);
  ++dabs;
  return static_cast<std::int64_t>(g.ids.size());
}

// Expects representatives whose positions have just changed. Copies them to their twins, updates
// the two distance bounds and records triangles that moved for the first time.
void Stroke::bookkeeping(const std::vector<std::int64_t>& moved) {
  const RowTable& twins = topology->twins;
  const RowTable& vf = topology->vertex_faces;
  const TriangleArray& f = topology->faces;
  const PointArray& tree_points = tree_->points;
  Batch batch;
  for (std::int64_t v : moved) {
    for (const std::int64_t* c = twins.begin(v); c != twins.end(v); ++c) points.row(*c) = points.row(v);
    drift = std::max(drift, (points.row(v) - tree_points.row(v)).norm());
    // The largest distance from the start at any moment of the stroke. It never shrinks, so the
    // boxes grown by it in hit() stay large enough for later moves.
    travel = std::max(travel, (points.row(v) - start_points_.row(v)).norm());
    if (vertex_moved_[v]) continue;
    vertex_moved_[v] = 1;
    for (const std::int64_t* c = twins.begin(v); c != twins.end(v); ++c) vertex_moved_[*c] = 1;
    // Each triangle joins one batch, the one of its first move, so hit() never tests it twice
    // through the batches.
    for (const std::int64_t* t = vf.begin(v); t != vf.end(v); ++t)
      if (!face_moved_[*t]) {
        face_moved_[*t] = 1;
        batch.faces.push_back(*t);
      }
  }
  if (batch.faces.empty()) return;
  const double inf = std::numeric_limits<double>::infinity();
  // An inverted box, so the first corner sets both its low and its high side.
  batch.box = {inf, inf, inf, -inf, -inf, -inf};
  for (std::int64_t t : batch.faces)
    for (int corner = 0; corner < 3; ++corner) {
      // Boxes use starting positions and therefore never need updating; travel accounts for all
      // movement since.
      const auto p = start_points_.row(f(t, corner));
      for (int k = 0; k < 3; ++k) {
        batch.box[k] = std::min(batch.box[k], p[k]);
        batch.box[k + 3] = std::max(batch.box[k + 3], p[k]);
      }
    }
  batches_.push_back(std::move(batch));
}

// Combines two sources: the locator, whose cell ids must match the stroke's triangle ids and which
// describes the starting surface, supplies triangles that have not moved, and the batches supply
// the rest. Each candidate is then tested at its current position.
std::optional<SurfaceHit> Stroke::hit(const Eigen::Vector3d& start, const Eigen::Vector3d& end,
                                      vtkStaticCellLocator* locator) const {
  std::vector<std::int64_t> candidates;
  auto cells = vtkSmartPointer<vtkIdList>::New();
  const double p1[3] = {start.x(), start.y(), start.z()};
  const double p2[3] = {end.x(), end.y(), end.z()};
  locator->FindCellsAlongLine(p1, p2, 0.0, cells);
  const std::int64_t m = topology->faces.rows();
  for (vtkIdType i = 0; i < cells->GetNumberOfIds(); ++i) {
    const vtkIdType t = cells->GetId(i);
    if (t >= 0 && t < m && !face_moved_[t]) candidates.push_back(t);
  }
  const Eigen::Vector3d d = end - start;
  if (!batches_.empty()) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const Batch& b : batches_)
      for (double v : b.box) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    // A box from 0 to 1 with travel 0.3 is tested as -0.3 to 1.3. The small extra term absorbs
    // rounding and gives flat boxes some thickness.
    const double grow = travel + 1e-09 * std::max(1.0, hi - lo);
    for (const Batch& b : batches_) {
      std::array<double, 6> box = b.box;
      for (int k = 0; k < 3; ++k) {
        box[k] -= grow;
        box[k + 3] += grow;
      }
      if (segment_meets_box(start, d, box)) candidates.insert(candidates.end(), b.faces.begin(), b.faces.end());
    }
  }
  const TriangleArray& f = topology->faces;
  std::optional<double> best;
  std::int64_t best_face = -1;
  for (std::int64_t t : candidates) {
    const auto crossing = segment_crosses(start, d, points.row(f(t, 0)), points.row(f(t, 1)), points.row(f(t, 2)));
    // The smallest parameter is the crossing nearest to the start: 0.25 on a segment of length 8
    // lies 2 along it.
    if (crossing && (!best || *crossing < *best)) {
      best = crossing;
      best_face = t;
    }
  }
  if (!best) return std::nullopt;
  return SurfaceHit{start + *best * d, unit(face_normal(best_face))};
}

// Writes the current positions into a fresh copy, so the stroke can go on afterwards. A mesh that
// stores floats rounds the doubles here.
Mesh Stroke::result() const {
  Mesh out = deep_copy(mesh);
  vtkPoints* pts = out->GetPoints();
  if (pts) {
    for (Eigen::Index v = 0; v < points.rows(); ++v) pts->SetPoint(v, points(v, 0), points(v, 1), points(v, 2));
    pts->Modified();
  }
  out->Modified();
  return out;
}

// Compares positions exactly, so a lone grab dragged back to a zero offset counts as unchanged
// although it counted dabs.
bool Stroke::changed() const { return dabs > 0 && points != start_points_; }

}  // namespace tovrik::sculpt
