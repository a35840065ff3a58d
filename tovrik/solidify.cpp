#include "tovrik/solidify.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <vtkCellArray.h>
#include <vtkDoubleArray.h>
#include <vtkFlyingEdges3D.h>
#include <vtkImageData.h>
#include <vtkNew.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkWindowedSincPolyDataFilter.h>

#include "tovrik/booleans.h"
#include "tovrik/core/jobs.h"
#include "tovrik/decimate.h"
#include "tovrik/fill.h"
#include "tovrik/fill_internal.h"
#include "tovrik/holes.h"
#include "tovrik/intersections.h"
#include "tovrik/intersections_internal.h"
#include "tovrik/numbers.h"
#include "tovrik/parallel.h"
#include "tovrik/printcheck.h"
#include "tovrik/solidify_internal.h"
#include "tovrik/surface_distance.h"
#include "tovrik/union_find.h"

namespace tovrik {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// The finest barycentric lattice a triangle is sampled with.
constexpr std::int64_t MAX_SUBDIVISIONS = 200;
// Parts of fewer triangles are always specks.
constexpr std::int64_t MIN_PART = 8;
// Fitting passes before the fit falls back to the voxel surface.
constexpr int FIT_PASSES = 6;
// Adjacent lines the strided distance-transform passes gather at once (two cache lines
// of doubles), so that a pass along y or z reads whole cache lines.
constexpr std::int64_t TILE = 16;
// Grids of fewer points are transformed on the calling thread.
constexpr std::int64_t PARALLEL_VOXELS = std::int64_t{1} << 21;
// The widest window (in grid steps to each side) in which the closing measures the
// depth below the outside directly; wider closings take the distance transform.
constexpr std::int64_t NEAR_WINDOW = 4;
// The grid on which a run too large for MAX_VOXELS first checks whether the surface
// encloses anything at all: coarse enough to take a fraction of a second.
constexpr double COARSE_VOXELS = 2e6;
// A closing flooded through its openings encloses less than this share of the volume
// the surface itself bounds (less a voxel's depth over its whole area, which a thin
// wall may lose to the grid).
constexpr double FLOODED_SHARE = 0.5;
// The gap that closes a hole starts this much above its width, as the Make Solid
// panel's default does.
constexpr double GAP_MARGIN = 1.2;

constexpr const char* NOTHING_ENCLOSED =
    "Nothing is enclosed: the surface is open more widely than the gap size, or it is a single sheet. "
    "Raise \u201cClose gaps up to\u201d, or use Thicken for a sheet.";

// The bounding box of the points as (min, max); both zero without points.
std::pair<Eigen::Vector3d, Eigen::Vector3d> box_of(vtkPolyData* mesh) {
  if (!mesh || mesh->GetNumberOfPoints() == 0) return {Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
  double b[6];
  mesh->GetBounds(b);
  return {Eigen::Vector3d(b[0], b[2], b[4]), Eigen::Vector3d(b[1], b[3], b[5])};
}

std::int64_t triangle_count(vtkPolyData* mesh) {
  return mesh && mesh->GetPolys() ? mesh->GetPolys()->GetNumberOfCells() : 0;
}

// Calls emit(p) for every point of the triangle's barycentric lattice.
template <class Emit>
void triangle_lattice(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c,
                      double spacing, Emit&& emit) {
  const double longest = std::max({(b - a).norm(), (c - b).norm(), (a - c).norm()});
  const double steps = std::ceil(longest / (spacing / 2.0));
  const std::int64_t n =
      std::isfinite(steps) ? std::clamp<std::int64_t>(static_cast<std::int64_t>(steps), 1, MAX_SUBDIVISIONS)
                           : MAX_SUBDIVISIONS;
  const double inv = 1.0 / static_cast<double>(n);
  for (std::int64_t i = 0; i <= n; ++i) {
    const double u = static_cast<double>(i) * inv;
    for (std::int64_t j = 0; i + j <= n; ++j) {
      const double v = static_cast<double>(j) * inv;
      emit(((1.0 - u - v) * a + u * b + v * c).eval());
    }
  }
}

std::int64_t lattice_size(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c,
                          double spacing) {
  std::int64_t count = 0;
  triangle_lattice(a, b, c, spacing, [&count](const Eigen::Vector3d&) { ++count; });
  return count;
}

// The field entry of the grid point nearest to p (clipped into the grid).
std::int64_t nearest_entry(const Grid& grid, const Eigen::Vector3d& p) {
  std::int64_t index[3];
  for (int axis = 0; axis < 3; ++axis) {
    const double t = std::round((p[axis] - grid.origin[axis]) / grid.spacing);
    const double top = static_cast<double>(grid.shape[axis] - 1);
    index[axis] = static_cast<std::int64_t>(std::isnan(t) ? 0.0 : std::clamp(t, 0.0, top));
  }
  return index[0] + grid.shape[0] * (index[1] + grid.shape[1] * index[2]);
}

void mark(VoxelMask& mask, std::int64_t entry) {
  // Several threads may mark one point; each writes the same value.
  std::atomic_ref<std::uint8_t>(mask[static_cast<std::size_t>(entry)]).store(1, std::memory_order_relaxed);
}

// Loop options for work without a progress callback: every chunk in one round, so
// the team meets at one barrier only. Chunks are handed out dynamically, so a thread
// the system deschedules holds up nothing but its own chunk: on a busy machine a full
// team still beats the single thread that load-sized (dynamic) teams leave there
// (the 300³ transform: 0.35-0.6 s against 0.65 s at a load of 25-33 on 8 cores). Small
// inputs stay on the calling thread (the thresholds), where waking a team on a busy
// machine would cost more than the work.
ParallelOptions one_round(std::int64_t grain, std::int64_t threshold) {
  ParallelOptions options;
  options.grain = grain;
  options.threshold = threshold;
  options.chunks_per_round = std::int64_t{1} << 40;
  return options;
}

// ---- the distance transform --------------------------------------------------------

// Per-thread work space of one lower-envelope pass: the input line, and per parabola
// of the envelope its vertex, its height, f + vertex² and where it begins.
struct Envelope {
  std::vector<double> f;
  std::vector<std::int64_t> v;
  std::vector<double> h;
  std::vector<double> g;
  std::vector<double> z;
  void reserve(std::int64_t n) {
    f.resize(static_cast<std::size_t>(n));
    v.resize(static_cast<std::size_t>(n));
    h.resize(static_cast<std::size_t>(n));
    g.resize(static_cast<std::size_t>(n));
    z.resize(static_cast<std::size_t>(n) + 1);
  }
};

// d[q · stride] = min over p of (q − p)² + f[p] for the line of n values in w.f
// (Felzenszwalb and Huttenlocher's lower envelope of parabolas); infinite entries take
// no part, and a line with only infinite entries stays infinite.
void envelope_1d(Envelope& w, std::int64_t n, double* d, std::int64_t stride) {
  const double* f = w.f.data();
  std::int64_t* v = w.v.data();
  double* h = w.h.data();
  double* g = w.g.data();
  double* z = w.z.data();
  // z[0] = −∞ bounds the backtracking: k never drops below 0 once set.
  std::int64_t k = -1;
  for (std::int64_t q = 0; q < n; ++q) {
    if (!(f[q] < INF)) continue;
    const double dq = static_cast<double>(q);
    const double gq = f[q] + dq * dq;
    if (k < 0) {
      k = 0;
    } else {
      double s = (gq - g[k]) / (2.0 * (dq - static_cast<double>(v[k])));
      while (s <= z[k]) {
        --k;
        s = (gq - g[k]) / (2.0 * (dq - static_cast<double>(v[k])));
      }
      ++k;
      z[k] = s;
    }
    if (k == 0) z[0] = -INF;
    v[k] = q;
    h[k] = f[q];
    g[k] = gq;
    z[k + 1] = INF;
  }
  if (k < 0) {
    for (std::int64_t q = 0; q < n; ++q) d[q * stride] = INF;
    return;
  }
  std::int64_t j = 0;
  for (std::int64_t q = 0; q < n; ++q) {
    const double dq = static_cast<double>(q);
    while (z[j + 1] < dq) ++j;
    const double off = dq - static_cast<double>(v[j]);
    d[q * stride] = off * off + h[j];
  }
}

// Work space of one thread: the envelope and a tile of TILE lines.
struct TileSpace {
  Envelope w;
  std::vector<double> block;
  explicit TileSpace(std::int64_t length) : block(static_cast<std::size_t>(length * TILE)) { w.reserve(length); }
};

// The lower envelope along the lines of `width` (≤ TILE) adjacent x positions that
// start at `base` and step by `stride`, in place. With `finish` the values written
// back are the distances: square roots times the scale.
void envelope_tile(double* field, std::int64_t base, std::int64_t stride, std::int64_t length, std::int64_t width,
                   TileSpace& space, bool finish, double scale) {
  double* block = space.block.data();
  for (std::int64_t q = 0; q < length; ++q) {
    const double* row = field + base + q * stride;
    double* to = block + q * TILE;
    for (std::int64_t x = 0; x < width; ++x) to[x] = row[x];
  }
  for (std::int64_t x = 0; x < width; ++x) {
    for (std::int64_t q = 0; q < length; ++q) space.w.f[static_cast<std::size_t>(q)] = block[q * TILE + x];
    envelope_1d(space.w, length, block + x, TILE);
  }
  for (std::int64_t q = 0; q < length; ++q) {
    double* row = field + base + q * stride;
    const double* from = block + q * TILE;
    if (finish)
      for (std::int64_t x = 0; x < width; ++x) row[x] = std::sqrt(from[x]) * scale;
    else
      for (std::int64_t x = 0; x < width; ++x) row[x] = from[x];
  }
}

// ---- meshes from plain arrays ------------------------------------------------------

// The triangles with their points merged where exactly coincident, triangles that
// lose a corner to the merge dropped and unused points removed.
Mesh welded_mesh(const PointArray& points, const TriangleArray& faces) {
  const IdArray weld = welded_ids(points);
  std::vector<std::int64_t> number(static_cast<std::size_t>(points.rows()), -1);
  std::vector<std::array<std::int64_t, 3>> kept;
  kept.reserve(static_cast<std::size_t>(faces.rows()));
  for (Eigen::Index t = 0; t < faces.rows(); ++t) {
    const std::int64_t a = weld[faces(t, 0)], b = weld[faces(t, 1)], c = weld[faces(t, 2)];
    if (a == b || b == c || c == a) continue;
    kept.push_back({a, b, c});
  }
  std::int64_t used = 0;
  for (const auto& tri : kept)
    for (std::int64_t v : tri)
      if (number[static_cast<std::size_t>(v)] < 0) number[static_cast<std::size_t>(v)] = used++;
  PointArray out_points(used, 3);
  for (Eigen::Index v = 0; v < points.rows(); ++v)
    if (number[static_cast<std::size_t>(v)] >= 0) out_points.row(number[static_cast<std::size_t>(v)]) = points.row(v);
  TriangleArray out_faces(static_cast<Eigen::Index>(kept.size()), 3);
  for (std::size_t t = 0; t < kept.size(); ++t)
    for (int j = 0; j < 3; ++j) out_faces(static_cast<Eigen::Index>(t), j) = number[static_cast<std::size_t>(kept[t][j])];
  return mesh_from_buffers(out_points, out_faces);
}

// The open border of a surface: its boundary edges and their vertices.
//
// A voxel vertex whose closest point lies on the border sits beyond the edge of the
// original surface, over a gap the wrap closed: it is not where the original surface
// was. Projected, every such vertex would land on the same border line and fold the
// triangles between them; left free, fairing carries the surface across the gap.
struct Borders {
  explicit Borders(const MeshBuffers& mesh) : n(mesh.points.rows()), vertex(static_cast<std::size_t>(n), 0) {
    // A split texture seam is interior surface in space, no border.
    const EdgeStats stats = edge_stats(mesh.triangles, n);
    const Mask seam = seam_edges(mesh.points, stats.boundary);
    for (Eigen::Index r = 0; r < stats.boundary.rows(); ++r) {
      if (seam[r]) continue;
      keys.push_back(stats.boundary(r, 0) * std::max<std::int64_t>(n, 1) + stats.boundary(r, 1));
      vertex[static_cast<std::size_t>(stats.boundary(r, 0))] = 1;
      vertex[static_cast<std::size_t>(stats.boundary(r, 1))] = 1;
    }
    std::sort(keys.begin(), keys.end());
  }

  bool edge(std::int64_t a, std::int64_t b) const {
    const std::int64_t key = std::min(a, b) * std::max<std::int64_t>(n, 1) + std::max(a, b);
    return std::binary_search(keys.begin(), keys.end(), key);
  }

  // Whether the point, the closest point of triangle t, lies on the border.
  bool holds(const MeshBuffers& mesh, std::int64_t t, const Eigen::Vector3d& point) const {
    if (keys.empty() || t < 0) return false;
    const std::int64_t ids[3] = {mesh.triangles(t, 0), mesh.triangles(t, 1), mesh.triangles(t, 2)};
    const Eigen::Vector3d a = mesh.points.row(ids[0]), b = mesh.points.row(ids[1]), c = mesh.points.row(ids[2]);
    // Barycentric weights of the point from the sub-triangle areas.
    const Eigen::Vector3d normal = (b - a).cross(c - a);
    const double area = normal.squaredNorm();
    if (!(area > 0.0)) return vertex[static_cast<std::size_t>(ids[0])] || vertex[static_cast<std::size_t>(ids[1])] ||
                              vertex[static_cast<std::size_t>(ids[2])];
    const double weight[3] = {(c - b).cross(point - b).dot(normal) / area, (a - c).cross(point - c).dot(normal) / area,
                              (b - a).cross(point - a).dot(normal) / area};
    constexpr double ON = 1e-7;
    int zero = 0;
    for (double w : weight) zero += w <= ON ? 1 : 0;
    if (zero == 0) return false;
    if (zero >= 2) {
      for (int j = 0; j < 3; ++j)
        if (weight[j] > ON) return vertex[static_cast<std::size_t>(ids[j])] != 0;
      return false;
    }
    for (int j = 0; j < 3; ++j)
      if (weight[j] <= ON) return edge(ids[(j + 1) % 3], ids[(j + 2) % 3]);
    return false;
  }

  std::int64_t n;
  std::vector<std::uint8_t> vertex;
  std::vector<std::int64_t> keys;
};

// The value rounded up to two significant digits: the gap a sentence suggests is
// never below the width it was worked out from.
double round_up_2(double value) {
  if (!(value > 0.0) || !std::isfinite(value)) return value;
  const double unit = std::pow(10.0, std::floor(std::log10(value)) - 1.0);
  const double steps = std::ceil(value / unit * (1.0 - 1e-12));
  return steps * unit;
}

// The box of grid points between the lowest and highest index, grown by `margin`
// points on every side and clipped to the grid.
GridBox grown_box(const Grid& grid, const std::array<std::int64_t, 3>& lowest,
                  const std::array<std::int64_t, 3>& highest, std::int64_t margin) {
  GridBox box;
  for (int axis = 0; axis < 3; ++axis) {
    const std::int64_t from = std::max<std::int64_t>(lowest[axis] - margin, 0);
    const std::int64_t to = std::min<std::int64_t>(highest[axis] + margin, grid.shape[axis] - 1);
    box.low[axis] = from;
    box.shape[axis] = std::max<std::int64_t>(to - from + 1, 0);
  }
  return box;
}

// The box of the mask's set points grown by `margin` points (clipped to the grid);
// an empty box when none is set.
GridBox set_box(const Grid& grid, const VoxelMask& mask, std::int64_t margin) {
  const std::int64_t nx = grid.shape[0], ny = grid.shape[1], nz = grid.shape[2];
  std::array<std::int64_t, 3> lowest{nx, ny, nz}, highest{-1, -1, -1};
  for (std::int64_t k = 0; k < nz; ++k)
    for (std::int64_t j = 0; j < ny; ++j) {
      const std::uint8_t* row = mask.data() + nx * (j + ny * k);
      std::int64_t first = 0;
      while (first < nx && !row[first]) ++first;
      if (first == nx) continue;
      std::int64_t last = nx - 1;
      while (!row[last]) --last;
      lowest = {std::min(lowest[0], first), std::min(lowest[1], j), std::min(lowest[2], k)};
      highest = {std::max(highest[0], last), std::max(highest[1], j), std::max(highest[2], k)};
    }
  if (highest[0] < 0) return GridBox{};
  return grown_box(grid, lowest, highest, margin);
}

// The grid of the box's points alone.
Grid box_grid(const Grid& grid, const GridBox& box) {
  Grid sub;
  sub.spacing = grid.spacing;
  sub.shape = box.shape;
  for (int axis = 0; axis < 3; ++axis)
    sub.origin[axis] = grid.origin[axis] + static_cast<double>(box.low[axis]) * grid.spacing;
  return sub;
}

// Calls visit(entry in the grid, entry in the box) for every point of the box, the
// box's entries in its own field order.
template <class Visit>
void for_box(const Grid& grid, const GridBox& box, Visit&& visit) {
  std::int64_t own = 0;
  for (std::int64_t k = 0; k < box.shape[2]; ++k)
    for (std::int64_t j = 0; j < box.shape[1]; ++j) {
      const std::int64_t row = box.low[0] + grid.shape[0] * (box.low[1] + j + grid.shape[1] * (box.low[2] + k));
      for (std::int64_t i = 0; i < box.shape[0]; ++i) visit(row + i, own++);
    }
}

// The distance transform over the box of the feature points in it.
BoxedField boxed_transform(const Grid& grid, const GridBox& box, const VoxelMask& feature) {
  BoxedField out;
  out.box = box;
  if (box.count() == 0) return out;
  VoxelMask own(static_cast<std::size_t>(box.count()), 0);
  for_box(grid, box, [&](std::int64_t e, std::int64_t b) {
    own[static_cast<std::size_t>(b)] = feature[static_cast<std::size_t>(e)];
  });
  _distance_transform(box_grid(grid, box), own, grid.spacing, out.field);
  return out;
}

// Grid steps that cover `reach`, and one more.
std::int64_t steps_beyond(const Grid& grid, double reach) {
  return static_cast<std::int64_t>(std::ceil(reach / grid.spacing)) + 1;
}

// Where the wide closing still applies on an open surface: the grid points near the
// rims that got no patch (cracks, tangled or failed rims, holes wider than the gap),
// and the radius of the free balls there.
struct RimGuard {
  VoxelMask zone;
  double radius = 0.0;
};

// The gap closing of Make solid on a grid: the outside region grown inward by the
// radius, and the depth of every grid point below it.
struct Closing {
  // Per grid point the distance to the nearest outside point (with a guard, the
  // smaller of that and the distance to the nearest outside point of the guard's
  // zone less the difference of the radii, so that one level serves both). Exact up
  // to a voxel beyond the level; deeper points may read any depth beyond that.
  VoxelField depth;
  // The level of the surface, and the greatest finite depth read.
  double level = 0.0;
  double deepest = 0.0;
  // Whether anything lies deeper than a voxel below the level.
  bool encloses() const { return deepest > level + spacing; }
  double spacing = 0.0;
};

// The closing as the complement of the outside's empty balls: a grid point is a free
// centre when no surface sample lies within its radius (the guard's radius in the
// guard's zone, `radius` elsewhere), the outside is the free centres reached from the
// grid's border, and the solid is what the outside's balls leave. Without a guard
// this is one radius everywhere.
Closing close_gaps(const MeshBuffers& buffers, const Grid& grid, double radius, JobContext* ctx,
                   const RimGuard* guard = nullptr) {
  const double spacing = grid.spacing;
  _progress(ctx, 0.05, "placing the surface on the grid");
  Closing out;
  out.spacing = spacing;
  VoxelMask mask = _rasterize_surface(grid, buffers.points, buffers.triangles);
  // The mask is reused: first the occupied points, then the free ones. The distance
  // transform's squared distances are whole numbers of squared steps, so a radius
  // below √2 steps (the voxel-scale closing) leaves free just the points that have
  // neither themselves nor a face neighbour occupied, and needs no transform.
  const bool narrow = std::sqrt(2.0) * spacing > radius;
  if (narrow && !guard) {
    mask = _clear_of(grid, mask);
  } else if (narrow) {
    // In the guard's zone the guard's radius decides, from the transform over the
    // zone's box grown by that radius: points beyond it lie farther than the radius
    // from every point of the zone.
    VoxelMask free = _clear_of(grid, mask);
    const BoxedField near = _distances_around(grid, mask, guard->zone, guard->radius);
    for_box(grid, near.box, [&](std::int64_t e, std::int64_t b) {
      if (guard->zone[static_cast<std::size_t>(e)])
        free[static_cast<std::size_t>(e)] = near.field[static_cast<std::size_t>(b)] > guard->radius ? 1 : 0;
    });
    mask = std::move(free);
  } else {
    _distance_transform(grid, mask, spacing, out.depth);
    if (guard)
      for (std::size_t e = 0; e < out.depth.size(); ++e)
        mask[e] = out.depth[e] > (guard->zone[e] ? guard->radius : radius) ? 1 : 0;
    else
      for (std::size_t e = 0; e < out.depth.size(); ++e) mask[e] = out.depth[e] > radius ? 1 : 0;
  }
  _progress(ctx, 0.35, "finding the outside");
  VoxelMask outside = _outside(grid, mask);
  if (!guard) mask = VoxelMask();
  _progress(ctx, 0.5, "closing gaps");
  // Only depths up to about a voxel beyond the level shape the surface (the iso-surface
  // reads the two ends of the grid edges that cross the level, moved by at most a
  // fortieth of a voxel, and a neighbour lies at most a voxel deeper) and decide
  // whether anything is enclosed; deeper points may read any depth beyond that. A
  // narrow closing measures them in a window of a few voxels.
  out.level = radius + spacing / 2.0;
  const auto window = static_cast<std::int64_t>(std::floor((out.level + 1.03 * spacing) / spacing));
  if (window <= NEAR_WINDOW)
    out.depth = _near_distances(grid, outside, window, static_cast<double>(window + 1) * spacing);
  else
    _distance_transform(grid, outside, spacing, out.depth);
  if (guard) {
    // The wide balls: centred on the outside points of the zone. Their depth less the
    // difference of the radii decides the depth only within the wide radius and two
    // voxels of a centre: farther away it lies more than a voxel and a half above the
    // level, and above the narrow depth of every point next to one at or below the
    // level, so that the surface, the enclosed count and the deepest point's test
    // are the same as over the whole grid.
    for (std::size_t e = 0; e < outside.size(); ++e) mask[e] = outside[e] && guard->zone[e] ? 1 : 0;
    outside = VoxelMask();
    const BoxedField wide = _distances_up_to(grid, mask, guard->radius + 2.0 * spacing);
    const double shift = guard->radius - radius;
    for_box(grid, wide.box, [&](std::int64_t e, std::int64_t b) {
      out.depth[static_cast<std::size_t>(e)] =
          std::min(out.depth[static_cast<std::size_t>(e)], wide.field[static_cast<std::size_t>(b)] - shift);
    });
  }
  mask = VoxelMask();
  for (double d : out.depth)
    if (std::isfinite(d)) out.deepest = std::max(out.deepest, d);
  return out;
}

// The grid points within `reach` of the rims' edges (sampled half a spacing apart).
VoxelMask rim_zone(const Grid& grid, const PointArray& points, const EdgeArray& edges, double reach) {
  VoxelMask rims(static_cast<std::size_t>(grid.count()), 0);
  for (Eigen::Index r = 0; r < edges.rows(); ++r) {
    const Eigen::Vector3d a = points.row(edges(r, 0)), b = points.row(edges(r, 1));
    const double steps = std::ceil((b - a).norm() / (grid.spacing / 2.0));
    const std::int64_t n = std::isfinite(steps) ? std::clamp<std::int64_t>(static_cast<std::int64_t>(steps), 1,
                                                                             std::int64_t{1} << 20)
                                                : 1;
    for (std::int64_t i = 0; i <= n; ++i) {
      const double t = static_cast<double>(i) / static_cast<double>(n);
      rims[static_cast<std::size_t>(nearest_entry(grid, ((1.0 - t) * a + t * b).eval()))] = 1;
    }
  }
  const BoxedField distance = _distances_up_to(grid, rims, reach);
  std::fill(rims.begin(), rims.end(), 0);
  for_box(grid, distance.box, [&](std::int64_t e, std::int64_t b) {
    rims[static_cast<std::size_t>(e)] = distance.field[static_cast<std::size_t>(b)] <= reach ? 1 : 0;
  });
  return rims;
}

// An open surface with its holes patched as Auto Repair patches them: every simple
// hole no wider than the gap gets its fill, assembled after the mesh's own triangles
// as Auto Repair assembles them (a patch that clashes with the mesh is refused), and
// the boundary edges of every other hole and of every refused fill are the rims that
// keep the wide closing.
struct Patched {
  MeshBuffers buffers;
  EdgeArray rims = EdgeArray(0, 2);
};

Patched patched(const Surface& surface, const std::vector<Hole>& holes, double gap_width) {
  std::vector<Hole> wanted;
  std::vector<const EdgeArray*> rims;
  for (const Hole& hole : holes) {
    if (patched_at(hole, gap_width)) wanted.push_back(hole);
    else rims.push_back(&hole.edges);
  }
  std::vector<HoleFill> fills;
  if (!wanted.empty()) {
    const FillFaces faces = fill_faces(surface, wanted);
    for (const Hole& hole : wanted) fills.push_back(_repair_fill(faces, hole));
  }
  const Surface together = fills.empty() ? surface : _assembled(surface, fills);
  for (std::size_t i = 0; i < fills.size(); ++i)
    if (!fills[i].ok()) rims.push_back(&wanted[i].edges);
  Patched out;
  out.buffers = {together.points(), together.faces()};
  Eigen::Index count = 0;
  for (const EdgeArray* edges : rims) count += edges->rows();
  out.rims.resize(count, 2);
  Eigen::Index row = 0;
  for (const EdgeArray* edges : rims) {
    out.rims.middleRows(row, edges->rows()) = *edges;
    row += edges->rows();
  }
  return out;
}

// Refuses a run whose grid exceeds MAX_VOXELS: with the sheet's sentence when the
// surface encloses nothing even on a coarse grid (more voxels would not change
// that), else with the grid's own sentence.
[[noreturn]] void refuse_oversize(vtkPolyData* mesh, double spacing, double gap_width, double pad) {
  double coarse = spacing;
  double radius = std::max(gap_width / 2.0, coarse);
  for (int round = 0; round < 8 && voxel_count(mesh, coarse, radius) > COARSE_VOXELS; ++round) {
    coarse *= 1.01 * std::cbrt(voxel_count(mesh, coarse, radius) / COARSE_VOXELS);
    radius = std::max(gap_width / 2.0, coarse);
  }
  if (std::isfinite(coarse) && voxel_count(mesh, coarse, radius) <= static_cast<double>(MAX_VOXELS)) {
    const Grid grid = _grid(mesh, coarse, radius);
    if (!close_gaps(to_buffers(mesh), grid, radius, nullptr).encloses()) throw SolidifyError(NOTHING_ENCLOSED);
  }
  _grid(mesh, spacing, pad);
  throw SolidifyError("The grid is too large.");  // _grid has refused it already
}

// Refuses a closing that the outside flooded, naming the widest hole and the gap
// that would close it (none when the holes are not what let the outside in).
[[noreturn]] void refuse_flooded(vtkPolyData* mesh, double gap_width) {
  double widest = 0.0;
  for (const Hole& hole : find_holes(mesh)) widest = std::max(widest, hole.diameter);
  const double closing = GAP_MARGIN * widest;
  throw FloodedError(widest, closing > gap_width ? closing : 0.0);
}

}  // namespace

// ---- refusals ----------------------------------------------------------------------

std::string flooded_text(double widest, double gap, const std::string& unit) {
  const std::string suffix = unit.empty() ? "" : " " + unit;
  std::string text = "Only slivers along the surface would stay enclosed: the outside floods in through ";
  if (widest > 0.0 && gap > 0.0)
    return text + "a hole wider than the gap. The widest hole is " + format_g3(widest) + suffix +
           " across; \u201cClose gaps up to\u201d " + format_g3(round_up_2(gap)) + suffix + " would close it.";
  return text + "an opening wider than the gap. Raise \u201cClose gaps up to\u201d.";
}

FloodedError::FloodedError(double widest_hole, double gap_needed, const std::string& unit)
    : SolidifyError(flooded_text(widest_hole, gap_needed, unit)), widest(widest_hole), gap(gap_needed) {}

// ---- grid --------------------------------------------------------------------------

PointArray Grid::points(const GridIndex& index) const {
  PointArray out(index.rows(), 3);
  for (Eigen::Index r = 0; r < index.rows(); ++r)
    for (int axis = 0; axis < 3; ++axis)
      out(r, axis) = origin[axis] + static_cast<double>(index(r, axis)) * spacing;
  return out;
}

Eigen::Vector3d Grid::position(std::int64_t entry) const {
  const std::int64_t i = entry % shape[0];
  const std::int64_t j = (entry / shape[0]) % shape[1];
  const std::int64_t k = entry / (shape[0] * shape[1]);
  return origin + spacing * Eigen::Vector3d(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k));
}

double spacing_for(vtkPolyData* mesh, int detail) {
  const auto [low, high] = box_of(mesh);
  const double longest = (high - low).maxCoeff();
  if (!(longest > 0.0)) return 1.0;
  return longest / static_cast<double>(std::max(detail, 8));
}

namespace {

// The grid's lowest corner and its point counts along x, y and z, as _grid and
// voxel_count both take them.
std::pair<Eigen::Vector3d, std::array<double, 3>> grid_extent(vtkPolyData* mesh, double spacing, double pad) {
  const auto [low, high] = box_of(mesh);
  const Eigen::Vector3d origin = low.array() - pad - 2.0 * spacing;
  const Eigen::Vector3d top = high.array() + pad + 2.0 * spacing;
  std::array<double, 3> counts{};
  for (int axis = 0; axis < 3; ++axis) counts[axis] = std::ceil((top[axis] - origin[axis]) / spacing) + 1.0;
  return {origin, counts};
}

}  // namespace

double voxel_count(vtkPolyData* mesh, double spacing, double pad) {
  const auto counts = grid_extent(mesh, spacing, pad).second;
  return counts[0] * counts[1] * counts[2];
}

bool patched_at(const Hole& hole, double gap_width) { return hole.simple && hole.diameter <= gap_width; }

double make_solid_pad(const std::vector<Hole>& holes, double spacing, double gap_width) {
  const double radius = std::max(gap_width / 2.0, spacing);
  if (holes.empty()) return radius;
  for (const Hole& hole : holes)
    if (!patched_at(hole, gap_width)) return radius;
  // The gap radius less whole spacings: the grid points lie where the gap radius's
  // pad puts them, and only the grid's far reaches, all of them outside, are left off,
  // so that the solid is the one the wider grid gives.
  const double whole = std::floor((radius - spacing) / spacing + 1e-9);
  return whole > 0.0 ? radius - whole * spacing : radius;
}

void _require_surface(vtkPolyData* mesh) {
  if (triangle_count(mesh) == 0) throw SolidifyError("The mesh has no triangles");
  validate_cells(mesh);
  if (!finite_points(mesh)) throw SolidifyError(invalid_coordinates());
}

Grid _grid(vtkPolyData* mesh, double spacing, double pad) {
  if (!(spacing > 0.0) || !std::isfinite(spacing))
    throw SolidifyError("The voxel size must be larger than zero.");
  if (!(pad >= 0.0) || !std::isfinite(pad)) throw SolidifyError("The gap or wall must be zero or larger.");
  Grid grid;
  grid.spacing = spacing;
  // The product is taken in doubles first: counts of a tiny spacing overflow integers.
  const auto [origin, counts] = grid_extent(mesh, spacing, pad);
  grid.origin = origin;
  const double product = counts[0] * counts[1] * counts[2];
  if (!(product <= static_cast<double>(MAX_VOXELS))) {
    const double needed = std::isfinite(product) ? std::round(product / 1e6) : 9.2e18;
    const std::string needed_text =
        needed < 9e18 ? std::to_string(static_cast<std::int64_t>(needed)) : format_general(needed, 3);
    throw SolidifyError("That needs " + needed_text + " million voxels; the most is " +
                        std::to_string(static_cast<std::int64_t>(std::llround(MAX_VOXELS / 1e6))) +
                        " million. Lower the detail.");
  }
  for (int axis = 0; axis < 3; ++axis) grid.shape[axis] = static_cast<std::int64_t>(counts[axis]);
  return grid;
}

// ---- samples -----------------------------------------------------------------------

PointArray surface_samples(const PointArray& points, const TriangleArray& faces, double spacing) {
  validate_faces(faces, points.rows());
  std::int64_t total = points.rows();
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    total += lattice_size(points.row(faces(t, 0)), points.row(faces(t, 1)), points.row(faces(t, 2)), spacing);
  PointArray out(total, 3);
  out.topRows(points.rows()) = points;
  Eigen::Index row = points.rows();
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    triangle_lattice(points.row(faces(t, 0)), points.row(faces(t, 1)), points.row(faces(t, 2)), spacing,
                     [&](const Eigen::Vector3d& p) { out.row(row++) = p; });
  return out;
}

void _rasterize(const Grid& grid, const PointArray& samples, VoxelMask& occupied) {
  occupied.resize(static_cast<std::size_t>(grid.count()), 0);
  for (Eigen::Index r = 0; r < samples.rows(); ++r)
    occupied[static_cast<std::size_t>(nearest_entry(grid, samples.row(r)))] = 1;
}

VoxelMask _rasterize_surface(const Grid& grid, const PointArray& points, const TriangleArray& faces) {
  validate_faces(faces, points.rows());
  VoxelMask occupied(static_cast<std::size_t>(grid.count()), 0);
  // Only the triangles are surface: each lattice holds its triangle's corners, and a
  // point no triangle uses (scans carry stray ones, often deep inside) marks nothing,
  // or material would grow around it.
  const ParallelOptions options = one_round(256, 20000);
  parallel_for(
      faces.rows(),
      [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t t = begin; t < end; ++t)
          triangle_lattice(points.row(faces(t, 0)), points.row(faces(t, 1)), points.row(faces(t, 2)),
                           grid.spacing,
                           [&](const Eigen::Vector3d& p) { mark(occupied, nearest_entry(grid, p)); });
      },
      {}, options);
  return occupied;
}

// ---- distances ---------------------------------------------------------------------

void _distance_transform(const Grid& grid, const VoxelMask& feature, double scale, VoxelField& out) {
  const std::int64_t nx = grid.shape[0], ny = grid.shape[1], nz = grid.shape[2];
  out.resize(static_cast<std::size_t>(grid.count()));
  if (grid.count() == 0) return;
  const std::int64_t tiles = (nx + TILE - 1) / TILE;
  // Small grids take a few milliseconds on one thread, less than waking a team costs
  // on a busy machine.
  const bool parallel = grid.count() >= PARALLEL_VOXELS;
  // Slab by slab (one z each, small enough to stay in cache): along x the squared
  // distance to the nearest feature point of the row by two sweeps (no envelope needed
  // for a two-valued input), then the envelope along y. Without a z pass the slab is
  // finished here.
  const bool slab_finish = nz == 1;
  parallel_for(
      nz,
      [&](std::int64_t begin, std::int64_t end) {
        TileSpace space(ny);
        for (std::int64_t k = begin; k < end; ++k) {
          for (std::int64_t j = 0; j < ny; ++j) {
            const std::int64_t r = j + ny * k;
            const std::uint8_t* in = feature.data() + r * nx;
            double* row = out.data() + r * nx;
            double last = -INF;
            for (std::int64_t i = 0; i < nx; ++i) {
              if (in[i]) last = static_cast<double>(i);
              row[i] = static_cast<double>(i) - last;
            }
            last = INF;
            for (std::int64_t i = nx - 1; i >= 0; --i) {
              if (in[i]) last = static_cast<double>(i);
              const double d = std::min(row[i], last - static_cast<double>(i));
              row[i] = d * d;
            }
          }
          for (std::int64_t t = 0; t < tiles; ++t) {
            const std::int64_t x0 = t * TILE;
            envelope_tile(out.data(), x0 + nx * ny * k, nx, ny, std::min(TILE, nx - x0), space, slab_finish, scale);
          }
        }
      },
      {}, one_round(1, parallel ? 2 : nz + 1));
  if (nz == 1) return;
  // Along z, finishing every value.
  parallel_for(
      tiles * ny,
      [&](std::int64_t begin, std::int64_t end) {
        TileSpace space(nz);
        for (std::int64_t unit = begin; unit < end; ++unit) {
          const std::int64_t t = unit % tiles, j = unit / tiles;
          const std::int64_t x0 = t * TILE;
          envelope_tile(out.data(), x0 + nx * j, nx * ny, nz, std::min(TILE, nx - x0), space, true, scale);
        }
      },
      {}, one_round(1, parallel ? 2 : tiles * ny + 1));
}

Eigen::VectorXd _exact_distance(const SurfaceDistance& surface, const PointArray& positions) {
  if (positions.rows() == 0) return Eigen::VectorXd(0);
  return surface.distances(positions, false);
}

Eigen::VectorXd _exact_distance(vtkPolyData* mesh, const PointArray& positions) {
  if (positions.rows() == 0) return Eigen::VectorXd(0);
  MeshBuffers buffers = to_buffers(mesh);
  const SurfaceDistance surface(std::move(buffers.points), std::move(buffers.triangles));
  return _exact_distance(surface, positions);
}

VoxelField _distances(vtkPolyData* mesh, const Grid& grid, double low, double high, JobContext* ctx) {
  MeshBuffers buffers = to_buffers(mesh);
  VoxelField field;
  {
    const VoxelMask occupied = _rasterize_surface(grid, buffers.points, buffers.triangles);
    _progress(ctx, 0.15, "measuring distances");
    _distance_transform(grid, occupied, grid.spacing, field);
  }
  const double slack = grid.spacing * std::sqrt(3.0);
  const double from = low - slack, to = high + slack;
  std::vector<std::int64_t> band;
  for (std::int64_t e = 0; e < grid.count(); ++e) {
    const double d = field[static_cast<std::size_t>(e)];
    if (d >= from && d <= to) band.push_back(e);
  }
  _progress(ctx, 0.3, "measuring " + format_count(static_cast<std::int64_t>(band.size())) + " voxels exactly");
  if (band.empty()) return field;
  const SurfaceDistance surface(std::move(buffers.points), std::move(buffers.triangles));
  ParallelOptions options = one_round(1024, 20000);
  parallel_for(
      static_cast<std::int64_t>(band.size()),
      [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t b = begin; b < end; ++b) {
          const std::int64_t e = band[static_cast<std::size_t>(b)];
          field[static_cast<std::size_t>(e)] = surface.distance(grid.position(e));
        }
      },
      {}, options);
  return field;
}

VoxelMask _clear_of(const Grid& grid, const VoxelMask& occupied) {
  const std::int64_t nx = grid.shape[0], ny = grid.shape[1], nz = grid.shape[2];
  const std::int64_t slab = nx * ny;
  VoxelMask clear(static_cast<std::size_t>(grid.count()), 0);
  parallel_for(
      nz,
      [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t k = begin; k < end; ++k)
          for (std::int64_t j = 0; j < ny; ++j) {
            const std::int64_t row = nx * j + slab * k;
            const std::uint8_t* at = occupied.data() + row;
            const std::uint8_t* below = j > 0 ? at - nx : nullptr;
            const std::uint8_t* above = j + 1 < ny ? at + nx : nullptr;
            const std::uint8_t* under = k > 0 ? at - slab : nullptr;
            const std::uint8_t* over = k + 1 < nz ? at + slab : nullptr;
            std::uint8_t* out = clear.data() + row;
            for (std::int64_t i = 0; i < nx; ++i) {
              std::uint8_t near = at[i];
              if (i > 0) near |= at[i - 1];
              if (i + 1 < nx) near |= at[i + 1];
              if (below) near |= below[i];
              if (above) near |= above[i];
              if (under) near |= under[i];
              if (over) near |= over[i];
              out[i] = near ? 0 : 1;
            }
          }
      },
      {}, one_round(1, grid.count() >= PARALLEL_VOXELS ? 2 : nz + 1));
  return clear;
}

VoxelField _near_distances(const Grid& grid, const VoxelMask& feature, std::int64_t steps, double cap) {
  const std::int64_t nx = grid.shape[0], ny = grid.shape[1], nz = grid.shape[2];
  const std::int64_t slab = nx * ny;
  constexpr std::uint8_t NONE = 255;
  if (steps < 0 || steps > 7) throw std::invalid_argument("the window must be 0 to 7 steps");
  VoxelField out(static_cast<std::size_t>(grid.count()), INF);
  if (std::none_of(feature.begin(), feature.end(), [](std::uint8_t f) { return f != 0; })) return out;
  const ParallelOptions options = one_round(1, grid.count() >= PARALLEL_VOXELS ? 2 : nz + 1);
  // Along x: the squared steps to the nearest feature of the row within the window.
  std::vector<std::uint8_t> along(static_cast<std::size_t>(grid.count()));
  parallel_for(
      nz,
      [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin * ny; r < end * ny; ++r) {
          const std::uint8_t* in = feature.data() + r * nx;
          std::uint8_t* to = along.data() + r * nx;
          std::int64_t last = -(steps + 1);
          for (std::int64_t i = 0; i < nx; ++i) {
            if (in[i]) last = i;
            const std::int64_t d = i - last;
            to[i] = d <= steps ? static_cast<std::uint8_t>(d * d) : NONE;
          }
          last = nx + steps;
          for (std::int64_t i = nx - 1; i >= 0; --i) {
            if (in[i]) last = i;
            const std::int64_t d = last - i;
            if (d <= steps) to[i] = std::min(to[i], static_cast<std::uint8_t>(d * d));
          }
        }
      },
      {}, options);
  // Along y, then along z: the least of a neighbour's value and its squared offset.
  std::vector<std::uint8_t> across(static_cast<std::size_t>(grid.count()));
  parallel_for(
      nz,
      [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t k = begin; k < end; ++k)
          for (std::int64_t j = 0; j < ny; ++j) {
            std::uint8_t* to = across.data() + nx * j + slab * k;
            std::fill(to, to + nx, NONE);
            for (std::int64_t o = -steps; o <= steps; ++o) {
              if (j + o < 0 || j + o >= ny) continue;
              const std::uint8_t* from = along.data() + nx * (j + o) + slab * k;
              const auto add = static_cast<std::uint8_t>(o * o);
              for (std::int64_t i = 0; i < nx; ++i)
                if (from[i] != NONE) to[i] = std::min<std::uint8_t>(to[i], from[i] + add);
            }
          }
      },
      {}, options);
  along = std::vector<std::uint8_t>();
  const double scale = grid.spacing;
  parallel_for(
      nz,
      [&](std::int64_t begin, std::int64_t end) {
        std::vector<std::uint8_t> least(static_cast<std::size_t>(nx));
        for (std::int64_t k = begin; k < end; ++k)
          for (std::int64_t j = 0; j < ny; ++j) {
            std::fill(least.begin(), least.end(), NONE);
            for (std::int64_t o = -steps; o <= steps; ++o) {
              if (k + o < 0 || k + o >= nz) continue;
              const std::uint8_t* from = across.data() + nx * j + slab * (k + o);
              const auto add = static_cast<std::uint8_t>(o * o);
              for (std::int64_t i = 0; i < nx; ++i)
                if (from[i] != NONE) least[i] = std::min<std::uint8_t>(least[i], from[i] + add);
            }
            double* to = out.data() + nx * j + slab * k;
            for (std::int64_t i = 0; i < nx; ++i)
              to[i] = least[i] == NONE ? cap : std::sqrt(static_cast<double>(least[i])) * scale;
          }
      },
      {}, options);
  return out;
}

BoxedField _distances_up_to(const Grid& grid, const VoxelMask& feature, double reach) {
  return boxed_transform(grid, set_box(grid, feature, steps_beyond(grid, reach)), feature);
}

BoxedField _distances_around(const Grid& grid, const VoxelMask& feature, const VoxelMask& region, double reach) {
  return boxed_transform(grid, set_box(grid, region, steps_beyond(grid, reach)), feature);
}

double BoxedField::at(const Grid& grid, std::int64_t entry) const {
  const std::int64_t index[3] = {entry % grid.shape[0], (entry / grid.shape[0]) % grid.shape[1],
                                 entry / (grid.shape[0] * grid.shape[1])};
  std::int64_t own = 0;
  for (int axis = 2; axis >= 0; --axis) {
    const std::int64_t i = index[axis] - box.low[axis];
    if (i < 0 || i >= box.shape[axis]) return std::numeric_limits<double>::infinity();
    own = own * box.shape[axis] + i;
  }
  return field[static_cast<std::size_t>(own)];
}

VoxelMask _outside(const Grid& grid, const VoxelMask& free) {
  const std::int64_t nx = grid.shape[0], ny = grid.shape[1], nz = grid.shape[2];
  const std::int64_t slab = nx * ny;
  VoxelMask outside(static_cast<std::size_t>(grid.count()), 0);
  if (grid.count() == 0) return outside;
  // A breadth-first flood; entries fit 32 bits since the grid holds at most MAX_VOXELS.
  std::vector<std::int32_t> queue;
  auto seed = [&](std::int64_t e) {
    if (free[static_cast<std::size_t>(e)] && !outside[static_cast<std::size_t>(e)]) {
      outside[static_cast<std::size_t>(e)] = 1;
      queue.push_back(static_cast<std::int32_t>(e));
    }
  };
  for (std::int64_t k = 0; k < nz; ++k)
    for (std::int64_t j = 0; j < ny; ++j) {
      const bool face = k == 0 || k == nz - 1 || j == 0 || j == ny - 1;
      const std::int64_t row = nx * (j + ny * k);
      if (face) {
        for (std::int64_t i = 0; i < nx; ++i) seed(row + i);
      } else {
        seed(row);
        seed(row + nx - 1);
      }
    }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::int64_t e = queue[head];
    const std::int64_t i = e % nx, j = (e / nx) % ny, k = e / slab;
    if (i > 0) seed(e - 1);
    if (i + 1 < nx) seed(e + 1);
    if (j > 0) seed(e - nx);
    if (j + 1 < ny) seed(e + nx);
    if (k > 0) seed(e - slab);
    if (k + 1 < nz) seed(e + slab);
  }
  return outside;
}

// ---- surfaces ----------------------------------------------------------------------

Mesh _contour(const Grid& grid, const VoxelField& field, double level) {
  // Flying edges gives single-precision points: it runs on the grid with its origin
  // at zero, and the origin is added back in doubles, so that the points keep their
  // precision wherever the grid lies.
  vtkNew<vtkImageData> image;
  image->SetDimensions(static_cast<int>(grid.shape[0]), static_cast<int>(grid.shape[1]),
                       static_cast<int>(grid.shape[2]));
  image->SetSpacing(grid.spacing, grid.spacing, grid.spacing);
  image->SetOrigin(0.0, 0.0, 0.0);
  vtkNew<vtkDoubleArray> scalars;
  // The field is only read; save = 1 keeps VTK from freeing the buffer it borrows.
  scalars->SetArray(const_cast<double*>(field.data()), static_cast<vtkIdType>(field.size()), 1);
  scalars->SetName("distance");
  image->GetPointData()->SetScalars(scalars);
  // A grid point within a hair of the level puts the points of its edges on (nearly)
  // one spot, rounding makes them one, and merging them pinches the surface into
  // non-manifold edges; it happens wherever a flat face lies a whole number of voxels
  // from the level. Moving the level off every such value by a few thousandths of a
  // voxel keeps the points of different edges apart.
  const double hair = 1e-3 * grid.spacing;
  auto touches = [&](double at) {
    for (double value : field)
      if (std::abs(value - at) < hair) return true;
    return false;
  };
  double at = level;
  for (int tries = 0; tries < 8 && touches(at); ++tries) at += 3.0 * hair;
  vtkNew<vtkFlyingEdges3D> contour;
  contour->SetInputData(image);
  contour->SetValue(0, at);
  contour->ComputeNormalsOff();
  contour->ComputeGradientsOff();
  contour->ComputeScalarsOff();
  contour->InterpolateAttributesOff();
  contour->Update();
  vtkPolyData* out = contour->GetOutput();
  if (!out->GetPolys() || out->GetPolys()->GetNumberOfCells() == 0) return empty_mesh();
  MeshBuffers buffers = to_buffers(out);
  buffers.points.rowwise() += grid.origin.transpose();
  return welded_mesh(buffers.points, buffers.triangles);
}

Mesh _smoothed(vtkPolyData* mesh, int passes) {
  if (passes <= 0 || triangle_count(mesh) == 0) return mesh;
  vtkNew<vtkWindowedSincPolyDataFilter> smooth;
  smooth->SetInputData(mesh);
  smooth->SetNumberOfIterations(passes);
  smooth->SetPassBand(0.05);
  smooth->BoundarySmoothingOff();
  smooth->FeatureEdgeSmoothingOff();
  smooth->NonManifoldSmoothingOn();
  smooth->NormalizeCoordinatesOff();
  smooth->SetEdgeAngle(15.0);
  smooth->SetFeatureAngle(45.0);
  smooth->Update();
  const MeshBuffers buffers = to_buffers(smooth->GetOutput());
  return mesh_from_buffers(buffers);
}

double _signed_volume(vtkPolyData* mesh) {
  if (!mesh || mesh->GetNumberOfPoints() == 0) return 0.0;
  MeshBuffers buffers = to_buffers(mesh);
  validate_faces(buffers.triangles, buffers.points.rows());
  const Eigen::RowVector3d mean = buffers.points.colwise().mean();
  buffers.points.rowwise() -= mean;
  return signed_volume(buffers.points, buffers.triangles);
}

Mesh _facing(vtkPolyData* mesh, bool outward) {
  if ((_signed_volume(mesh) > 0.0) == outward) return mesh;
  MeshBuffers buffers = to_buffers(mesh);
  const Eigen::Matrix<std::int64_t, Eigen::Dynamic, 1> second = buffers.triangles.col(1);
  buffers.triangles.col(1) = buffers.triangles.col(2);
  buffers.triangles.col(2) = second;
  return mesh_from_buffers(buffers);
}

Mesh _without_specks(vtkPolyData* mesh, double share) {
  const MeshBuffers buffers = to_buffers(mesh);
  const TriangleArray& faces = buffers.triangles;
  const std::int64_t m = faces.rows();
  if (m == 0) return mesh;
  validate_faces(faces, buffers.points.rows());
  UnionFind parts(buffers.points.rows());
  for (Eigen::Index t = 0; t < m; ++t) {
    parts.unite(faces(t, 0), faces(t, 1));
    parts.unite(faces(t, 0), faces(t, 2));
  }
  std::vector<std::int64_t> size(static_cast<std::size_t>(buffers.points.rows()), 0);
  for (Eigen::Index t = 0; t < m; ++t) ++size[static_cast<std::size_t>(parts.find(faces(t, 0)))];
  const double least = std::max(share * static_cast<double>(m), static_cast<double>(MIN_PART));
  std::vector<Eigen::Index> kept;
  kept.reserve(static_cast<std::size_t>(m));
  for (Eigen::Index t = 0; t < m; ++t)
    if (static_cast<double>(size[static_cast<std::size_t>(parts.find(faces(t, 0)))]) >= least) kept.push_back(t);
  if (static_cast<std::int64_t>(kept.size()) == m) return mesh;
  TriangleArray chosen(static_cast<Eigen::Index>(kept.size()), 3);
  for (std::size_t r = 0; r < kept.size(); ++r) chosen.row(static_cast<Eigen::Index>(r)) = faces.row(kept[r]);
  return welded_mesh(buffers.points, chosen);
}

bool _closed(vtkPolyData* mesh) {
  const TriangleArray faces = faces_of(mesh);
  const EdgeStats stats = edge_stats(faces, mesh->GetNumberOfPoints());
  return stats.boundary.rows() == 0 && stats.non_manifold == 0 && stats.consistent;
}

IdArray _bad_edge_faces(const TriangleArray& faces, std::int64_t n_points) {
  const IdArray keys = edge_keys(faces, n_points, false);
  const std::int64_t m = faces.rows();
  std::vector<std::int64_t> order(static_cast<std::size_t>(keys.size()));
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<std::int64_t>(k);
  std::sort(order.begin(), order.end(), [&keys](std::int64_t a, std::int64_t b) {
    return keys[a] != keys[b] ? keys[a] < keys[b] : a < b;
  });
  std::vector<std::uint8_t> bad(static_cast<std::size_t>(m), 0);
  for (std::size_t first = 0; first < order.size();) {
    std::size_t last = first + 1;
    while (last < order.size() && keys[order[last]] == keys[order[first]]) ++last;
    if (last - first != 2)
      for (std::size_t k = first; k < last; ++k) bad[static_cast<std::size_t>(order[k] % m)] = 1;
    first = last;
  }
  std::vector<std::int64_t> ids;
  for (std::int64_t t = 0; t < m; ++t)
    if (bad[static_cast<std::size_t>(t)]) ids.push_back(t);
  return Eigen::Map<const IdArray>(ids.data(), static_cast<Eigen::Index>(ids.size()));
}

Mesh _reduced(vtkPolyData* mesh, std::optional<std::int64_t> target, std::vector<std::string>& notes) {
  const std::int64_t count = triangle_count(mesh);
  if (!target || static_cast<double>(count) <= 1.2 * static_cast<double>(*target)) return mesh;
  DecimateSettings settings;
  settings.target_triangles = *target;
  Mesh reduced = decimate(mesh, settings).mesh;
  // Reduction can collapse a small closed piece into a speck of four or six triangles
  // and next to no volume; such specks go, as they do after the iso-surface.
  for (int rings = 1; rings <= 3; ++rings) {
    if (_closed(reduced)) return _without_specks(reduced, 0.0);
    const IdArray bad = _bad_edge_faces(faces_of(reduced), reduced->GetNumberOfPoints());
    reduced = _repair_clusters(reduced, bad, rings).first;
  }
  if (_closed(reduced)) return _without_specks(reduced, 0.0);
  notes.push_back("It could not be reduced without opening the surface, so it keeps all " + format_count(count) +
                  " triangles; Reduce can lower that afterwards.");
  return mesh;
}

Mesh _fitted(vtkPolyData* surface, vtkPolyData* original, double reach, std::vector<std::string>& notes) {
  const MeshBuffers buffers = to_buffers(surface);
  const TriangleArray& faces = buffers.triangles;
  const PointArray& voxel = buffers.points;
  const std::int64_t n = voxel.rows();
  PointArray current = voxel;
  {
    const MeshBuffers target = to_buffers(original);
    const Borders borders(target);
    const SurfaceDistance distance(target.points, target.triangles);
    std::vector<std::uint8_t> fixed(static_cast<std::size_t>(n), 0);
    parallel_for(
        n,
        [&](std::int64_t begin, std::int64_t end) {
          for (std::int64_t v = begin; v < end; ++v) {
            const SurfaceDistance::Closest c = distance.closest(voxel.row(v).transpose());
            if (c.distance < reach && !borders.holds(target, c.triangle, c.point)) {
              current.row(v) = c.point.transpose();
              fixed[static_cast<std::size_t>(v)] = 1;
            }
          }
        },
        {}, one_round(1024, 20000));
    std::vector<std::int64_t> free;
    for (std::int64_t v = 0; v < n; ++v)
      if (!fixed[static_cast<std::size_t>(v)]) free.push_back(v);
    if (!free.empty() && static_cast<std::int64_t>(free.size()) < n) {
      if (const auto solved = _fair(faces, current, free, DEFAULT_CURVATURE))
        for (std::size_t r = 0; r < free.size(); ++r) current.row(free[r]) = solved->row(static_cast<Eigen::Index>(r));
    }
  }
  const bool crossings = faces.rows() <= SELF_INTERSECTION_LIMIT;
  const std::int64_t m = faces.rows();
  auto normal = [&faces](const PointArray& p, std::int64_t t) {
    const Eigen::Vector3d a = p.row(faces(t, 0)), b = p.row(faces(t, 1)), c = p.row(faces(t, 2));
    return (b - a).cross(c - a).eval();
  };
  bool settled = false;
  for (int pass = 0; pass < FIT_PASSES; ++pass) {
    std::vector<std::uint8_t> bad(static_cast<std::size_t>(m), 0);
    parallel_for(
        m,
        [&](std::int64_t begin, std::int64_t end) {
          for (std::int64_t t = begin; t < end; ++t)
            if (normal(voxel, t).dot(normal(current, t)) <= 0.0) bad[static_cast<std::size_t>(t)] = 1;
        },
        {}, one_round(4096, 20000));
    if (crossings) {
      const IdArray crossing = self_intersections(current, faces);
      for (Eigen::Index r = 0; r < crossing.size(); ++r) bad[static_cast<std::size_t>(crossing[r])] = 1;
    }
    bool any = false;
    for (std::int64_t t = 0; t < m; ++t)
      if (bad[static_cast<std::size_t>(t)]) {
        any = true;
        for (int j = 0; j < 3; ++j) current.row(faces(t, j)) = voxel.row(faces(t, j));
      }
    if (!any) {
      settled = true;
      break;
    }
  }
  if (!settled) current = voxel;
  else
    notes.push_back("Where the original surface was, the new one lies on it; where gaps were closed, it continues "
                    "smoothly.");
  if (!crossings) notes.push_back("It has too many triangles to check for crossings; Print Check can, after Reduce.");
  return mesh_from_buffers(current, faces);
}

Eigen::Vector3d _centre(vtkPolyData* mesh) {
  const auto [low, high] = box_of(mesh);
  const Eigen::Vector3d middle = (low + high) / 2.0;
  const double size = (high - low).maxCoeff();
  Eigen::Vector3d centre = Eigen::Vector3d::Zero();
  if (!(size > 0.0) || !middle.allFinite()) return centre;
  // A power of two at least the size: a multiple of it lies on every coordinate's
  // last bit, so that moving the points by it and back is exact.
  const double step = std::exp2(std::ceil(std::log2(size)));
  for (int axis = 0; axis < 3; ++axis)
    if (std::abs(middle[axis]) >= 2.0 * size) centre[axis] = std::round(middle[axis] / step) * step;
  return centre;
}

Mesh _shifted(vtkPolyData* mesh, const Eigen::Vector3d& offset) {
  if (offset.isZero()) return Mesh(mesh);
  MeshBuffers buffers = to_buffers(mesh);
  buffers.points.rowwise() += offset.transpose();
  return mesh_from_buffers(buffers);
}

void _progress(JobContext* ctx, double fraction, const std::string& message) {
  if (ctx) ctx->progress(fraction, message);
}

// ---- make solid --------------------------------------------------------------------

SolidResult make_solid(vtkPolyData* input, double spacing, double gap_width, bool keep_surface,
                       std::optional<std::int64_t> reduce_to, JobContext* ctx) {
  _require_surface(input);
  // The run works about the mesh's own centre (see _centre).
  const Eigen::Vector3d centre = _centre(input);
  const Mesh mesh = _shifted(input, -centre);
  const double radius = std::max(gap_width / 2.0, spacing);
  // A surface without holes is closed at the gap radius everywhere. An open one gets
  // Auto Repair's patches over the holes the gap closes, and the closing runs at the
  // voxel scale, so that the surface away from the openings keeps its detail; only
  // round the rims left without a patch does it close at the gap radius, from centres
  // up to two gap widths from them (where the wide closing ends it leaves a step in a
  // hollow of the surface, and the fit folds over a step that lies near the rim).
  const Surface read = surface_of(mesh, NonTriangles::refuse);
  const std::vector<Hole> holes = find_holes(read);
  Patched surface_in = holes.empty() ? Patched{{read.points(), read.faces()}} : patched(read, holes, gap_width);
  const bool guarded = surface_in.rims.rows() > 0 && radius > spacing;
  const double small = holes.empty() ? radius : spacing;
  // The pad the panel counts (make_solid_pad); a rim whose patch was refused keeps
  // the wide closing, whose balls need the gap radius round the surface too.
  const double pad = surface_in.rims.rows() > 0 ? radius : make_solid_pad(holes, spacing, gap_width);
  // The grid spans the patches too: a curved patch bulges beyond the rim.
  const Mesh extent = holes.empty() ? mesh : mesh_from_buffers(surface_in.buffers);
  if (voxel_count(extent, spacing, pad) > static_cast<double>(MAX_VOXELS))
    refuse_oversize(extent, spacing, gap_width, pad);
  const Grid grid = _grid(extent, spacing, pad);
  Closing closing;
  {
    const MeshBuffers& buffers = surface_in.buffers;
    RimGuard guard;
    if (guarded) {
      guard.zone = rim_zone(grid, buffers.points, surface_in.rims, 4.0 * radius);
      guard.radius = radius;
    }
    closing = close_gaps(buffers, grid, small, ctx, guarded ? &guard : nullptr);
    if (!closing.encloses()) throw SolidifyError(NOTHING_ENCLOSED);
    // Through a hole wider than the gap the outside fills the inside too, and only
    // slivers along the surface stay enclosed: far less than the surface bounds (with
    // its patches).
    const auto enclosed = static_cast<double>(
        std::count_if(closing.depth.begin(), closing.depth.end(), [&](double d) { return d > closing.level; }));
    const double own = std::abs(centred_signed_volume(buffers.points, buffers.triangles)) -
                       surface_area(buffers.points, buffers.triangles) * spacing;
    if (enclosed * spacing * spacing * spacing < FLOODED_SHARE * own) refuse_flooded(mesh, gap_width);
  }
  _progress(ctx, 0.7, "building the surface");
  VoxelField field = std::move(closing.depth);
  Mesh surface = _contour(grid, field, closing.level);
  field = VoxelField();
  surface = _smoothed(_without_specks(surface, 0.001), SMOOTH_PASSES);
  _progress(ctx, 0.8, "reducing");
  SolidResult result;
  surface = _reduced(surface, reduce_to, result.notes);
  if (keep_surface) {
    _progress(ctx, 0.85, "fitting to the original surface");
    surface = _fitted(surface, mesh, 1.5 * spacing, result.notes);
  }
  result.mesh = mended_result(_shifted(_facing(surface, true), centre), result.notes);
  result.spacing = spacing;
  result.voxels = grid.count();
  return result;
}

SolidResult make_solid_job(JobContext& ctx, vtkPolyData* mesh, double spacing, double gap_width, bool keep_surface,
                           std::optional<std::int64_t> reduce_to) {
  return make_solid(mesh, spacing, gap_width, keep_surface, reduce_to, &ctx);
}

}  // namespace tovrik
