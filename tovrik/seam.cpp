/*
 * Finds where triangles of different source labels meet and how far the rest of the surface lies
 * from there. seam_region() runs the chain: seam_edges() gives the edges, their vertices seed
 * geodesic_distance(), and triangles with a corner within the radius form the band. With a
 * transform it measures in world units, either by scaling the radius or by working on a placed
 * copy. placed() and unplaced() carry a mesh to world space and back. The functions share no state
 * and leave their input meshes unchanged.
 */
#include "tovrik/seam_internal.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <queue>
#include <stdexcept>
#include <utility>
#include <vector>

#include <Eigen/LU>
#include <vtkCellArray.h>
#include <vtkPoints.h>

namespace tovrik {

namespace {

// The floor on the length turns a triangle without area into a zero vector instead of NaN.
Eigen::Vector3d unit_normal(const PointArray& points, const TriangleArray& faces,
                            std::int64_t t) {
  const Eigen::Vector3d a = points.row(faces(t, 0)).transpose();
  const Eigen::Vector3d b = points.row(faces(t, 1)).transpose();
  const Eigen::Vector3d c = points.row(faces(t, 2)).transpose();
  const Eigen::Vector3d n = (b - a).cross(c - a);
  return n / std::max(n.norm(), 1e-300);
}

void check_labels(const Labels& source, std::int64_t m) {
  if (source.size() != m)
    throw std::invalid_argument("Expected one source label per triangle (" + std::to_string(m) +
                                "), got " + std::to_string(source.size()));
}

}  // namespace

// Compares the cosine between the two normals, which is 1 for coplanar triangles wound the same
// way. Opposite winding gives -1, so the test relies on consistent winding.
bool _flat_pair(const PointArray& points, const TriangleArray& faces, std::int64_t s,
                std::int64_t t) {
  return unit_normal(points, faces, s).dot(unit_normal(points, faces, t)) > seam::FLAT_COSINE;
}

// Sorts the 3m triangle sides by edge key so that sides sharing an edge become neighbours, then
// compares the labels within each group. The result has one row per seam edge, in ascending key
// order. Without points the flatness test is skipped.
EdgeArray seam_edges(const TriangleArray& faces, std::int64_t n_points, const Labels& source,
                     const PointArray* points) {
  const std::int64_t m = faces.rows();
  check_labels(source, m);
  if (m == 0) return EdgeArray(0, 2);
  const IdArray keys = edge_keys(faces, n_points, false);
  std::vector<std::int64_t> order(static_cast<std::size_t>(3 * m));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::int64_t x, std::int64_t y) { return keys[x] < keys[y]; });
  // An edge key is first vertex * base + second vertex, which the division and remainder below
  // undo: with base 100, key 517 is the edge (5, 17).
  const std::int64_t base = std::max<std::int64_t>(n_points, 1);
  std::vector<std::int64_t> found;
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i + 1;
    const std::int64_t key = keys[order[i]];
    while (j < order.size() && keys[order[j]] == key) ++j;
    // Sides are laid out in three blocks of m, so the remainder gives the triangle: with m = 4,
    // side 9 belongs to triangle 1. Lowest and highest label differ exactly when the group holds
    // more than one source; a border edge has a single side and is never a seam.
    std::int8_t lo = source[order[i] % m], hi = lo;
    for (std::size_t k = i + 1; k < j; ++k) {
      lo = std::min(lo, source[order[k] % m]);
      hi = std::max(hi, source[order[k] % m]);
    }
    bool seam = lo != hi;
    // A label change across a flat pair doesn't count as a seam. Edges shared by three or more
    // triangles skip this test and stay seams if their labels differ.
    if (seam && points && j - i == 2)
      seam = !_flat_pair(*points, faces, order[i] % m, order[i + 1] % m);
    if (seam) found.push_back(key);
    i = j;
  }
  EdgeArray out(static_cast<Eigen::Index>(found.size()), 2);
  for (std::size_t k = 0; k < found.size(); ++k) {
    out(static_cast<Eigen::Index>(k), 0) = found[k] / base;
    out(static_cast<Eigen::Index>(k), 1) = found[k] % base;
  }
  return out;
}

// Dijkstra's search from all seeds at once, walking along triangle edges, so a result can be
// longer than the true path across the faces. Vertices beyond the limit or out of reach keep
// infinity.
Lengths geodesic_distance(const PointArray& points, const TriangleArray& faces,
                          const IdArray& seeds, double limit) {
  const std::int64_t n = points.rows();
  const double inf = std::numeric_limits<double>::infinity();
  Lengths dist = Lengths::Constant(n, inf);
  if (n == 0 || seeds.size() == 0) return dist;
  validate_faces(faces, n);
  const std::int64_t m = faces.rows();
  // Compressed adjacency: every triangle edge in both directions.
  std::vector<std::int64_t> start(static_cast<std::size_t>(n + 1), 0);
  for (std::int64_t t = 0; t < m; ++t)
    for (int j = 0; j < 3; ++j) {
      // Counts go one slot further on, so the running sum below turns them into start offsets. A
      // single triangle counts 0, 2, 2, 2 and becomes 0, 2, 4, 6. An edge shared by two triangles
      // is stored twice, which costs space but doesn't change the distances.
      ++start[faces(t, j) + 1];
      ++start[faces(t, (j + 1) % 3) + 1];
    }
  for (std::int64_t v = 0; v < n; ++v) start[v + 1] += start[v];
  // Separate write positions, because start must stay intact for the search.
  std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
  std::vector<std::int64_t> to(static_cast<std::size_t>(6 * m));
  std::vector<double> weight(static_cast<std::size_t>(6 * m));
  for (std::int64_t t = 0; t < m; ++t)
    for (int j = 0; j < 3; ++j) {
      const std::int64_t a = faces(t, j), b = faces(t, (j + 1) % 3);
      const double w = std::max((points.row(a) - points.row(b)).norm(), 1e-300);
      to[fill[a]] = b;
      weight[fill[a]++] = w;
      to[fill[b]] = a;
      weight[fill[b]++] = w;
    }
  using Entry = std::pair<double, std::int64_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
  for (Eigen::Index i = 0; i < seeds.size(); ++i) {
    const std::int64_t s = seeds[i];
    if (s < 0 || s >= n) throw std::out_of_range("Seed vertex outside the point table");
    // A repeated seed is already at 0 and isn't queued again. A negative limit admits no seed, so
    // all distances stay infinite.
    if (dist[s] != 0.0 && limit >= 0.0) {
      dist[s] = 0.0;
      queue.emplace(0.0, s);
    }
  }
  while (!queue.empty()) {
    const auto [d, v] = queue.top();
    queue.pop();
    // Improved vertices are queued again rather than updated in place; an entry longer than the
    // known distance is outdated.
    if (d > dist[v]) continue;
    for (std::int64_t k = start[v]; k < start[v + 1]; ++k) {
      const double nd = d + weight[k];
      if (nd <= limit && nd < dist[to[k]]) {
        dist[to[k]] = nd;
        queue.emplace(nd, to[k]);
      }
    }
  }
  return dist;
}

IdArray SeamRegion::seam_vertices() const {
  std::vector<std::int64_t> ids(edges.data(), edges.data() + edges.size());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return Eigen::Map<IdArray>(ids.data(), static_cast<Eigen::Index>(ids.size()));
}

IdArray SeamRegion::band_faces() const {
  std::vector<std::int64_t> ids;
  for (Eigen::Index t = 0; t < band.size(); ++t)
    if (band[t]) ids.push_back(t);
  return Eigen::Map<IdArray>(ids.data(), static_cast<Eigen::Index>(ids.size()));
}

namespace {

// The search limit is raised to 0 for a negative radius, so seam vertices still get distance 0
// while the band stays empty. At radius 0 the band holds the triangles that touch a seam vertex.
SeamRegion region_of(const PointArray& points, const TriangleArray& faces,
                     const Labels& source, double radius) {
  SeamRegion region;
  region.radius = radius;
  region.edges = seam_edges(faces, points.rows(), source, &points);
  region.distance =
      geodesic_distance(points, faces, region.seam_vertices(), std::max(radius, 0.0));
  region.band = Mask::Constant(faces.rows(), false);
  if (radius >= 0.0)
    for (Eigen::Index t = 0; t < faces.rows(); ++t)
      region.band[t] = region.distance[faces(t, 0)] <= radius ||
                       region.distance[faces(t, 1)] <= radius ||
                       region.distance[faces(t, 2)] <= radius;
  return region;
}

}  // namespace

// With a transform, radius and distances are in world units. If it scales evenly, the mesh is
// measured where it is: scale 2 and radius 10 search to 5, and a distance of 3 comes back as 6.
// Uneven scaling or shear changes lengths by direction and also the angles behind the flatness
// test, so the mesh is placed first.
SeamRegion seam_region(vtkPolyData* mesh, const Labels& source, double radius,
                       const std::optional<Eigen::Matrix4d>& transform) {
  if (transform) {
    const std::optional<double> scale = shape_scale(*transform);
    if (!scale) return seam_region(placed(mesh, *transform), source, radius);
    SeamRegion region = seam_region(mesh, source, radius / *scale);
    region.distance *= *scale;
    region.radius = radius;
    return region;
  }
  const MeshBuffers buffers = to_buffers(mesh);
  check_labels(source, buffers.triangles.rows());
  return region_of(buffers.points, buffers.triangles, source, radius);
}

// Copies the whole point table so that the vertex numbers in region.edges stay valid; the region
// must come from this same mesh.
Mesh seam_lines(vtkPolyData* mesh, const SeamRegion& region) {
  if (region.empty()) return empty_mesh();
  auto lines = Mesh::New();
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetDataTypeToDouble();
  points->DeepCopy(mesh->GetPoints());
  lines->SetPoints(points);
  auto cells = vtkSmartPointer<vtkCellArray>::New();
  for (Eigen::Index e = 0; e < region.edges.rows(); ++e) {
    const vtkIdType ids[2] = {region.edges(e, 0), region.edges(e, 1)};
    cells->InsertNextCell(2, ids);
  }
  lines->SetLines(cells);
  return lines;
}

// For a rotation or reflection times s, the product of the transposed matrix with itself is s²
// times the identity. Axis scales 2, 2, 2 give 4 on the diagonal and the result 2; scales 2, 2, 3
// give 4, 4, 9, which is no multiple of the identity, and so no value. The negated comparisons
// also turn NaN away.
std::optional<double> shape_scale(const Eigen::Matrix4d& transform) {
  const Eigen::Matrix3d linear = transform.topLeftCorner<3, 3>();
  const Eigen::Matrix3d gram = linear.transpose() * linear;
  const double s2 = gram.trace() / 3.0;
  if (!(s2 > 0.0)) return std::nullopt;
  const Eigen::Matrix3d off = gram - s2 * Eigen::Matrix3d::Identity();
  if (!(off.cwiseAbs().maxCoeff() <= 1e-9 * s2)) return std::nullopt;
  return std::sqrt(s2);
}

// Applies the upper three rows, so the transform must be affine. unplaced() compares these results
// exactly, so both directions have to use this same arithmetic.
PointArray placed_points(const PointArray& points, const Eigen::Matrix4d& m) {
  PointArray out(points.rows(), 3);
  for (Eigen::Index i = 0; i < points.rows(); ++i) {
    const double x = points(i, 0), y = points(i, 1), z = points(i, 2);
    for (int r = 0; r < 3; ++r) out(i, r) = m(r, 0) * x + m(r, 1) * y + m(r, 2) * z + m(r, 3);
  }
  return out;
}

// Swapping the first and last corner reverses the winding, and doing it twice restores it.
TriangleArray wound(const TriangleArray& faces, bool mirror) {
  if (!mirror) return faces;
  TriangleArray out(faces.rows(), 3);
  out.col(0) = faces.col(2);
  out.col(1) = faces.col(1);
  out.col(2) = faces.col(0);
  return out;
}

Mesh placed(vtkPolyData* mesh, const Eigen::Matrix4d& transform) {
  const MeshBuffers buffers = to_buffers(mesh);
  // A negative determinant mirrors the mesh, which would turn its triangles inside out unless the
  // winding is reversed too.
  const bool mirror = transform.topLeftCorner<3, 3>().determinant() < 0.0;
  return mesh_from_buffers(placed_points(buffers.points, transform),
                           wound(buffers.triangles, mirror));
}

// Brings a world-space result back to object space; the transform must be invertible. Going there
// and back rounds coordinates, so a vertex that still sits exactly on a placed input vertex takes
// that vertex's original coordinates instead, and untouched parts return unchanged.
Mesh unplaced(vtkPolyData* result, const Eigen::Matrix4d& transform, vtkPolyData* original) {
  const MeshBuffers world = to_buffers(result);
  const Eigen::Matrix4d inverse = transform.inverse();
  const bool mirror = inverse.topLeftCorner<3, 3>().determinant() < 0.0;
  PointArray back = placed_points(world.points, inverse);
  const PointArray own = to_buffers(original).points;
  const PointArray put = placed_points(own, transform);
  // The placed input vertices sorted by their coordinates, for exact look-ups.
  std::vector<std::int64_t> order(static_cast<std::size_t>(put.rows()));
  std::iota(order.begin(), order.end(), 0);
  auto less_row = [&](std::int64_t i, std::int64_t j) {
    for (int c = 0; c < 3; ++c)
      if (put(i, c) != put(j, c)) return put(i, c) < put(j, c);
    return false;
  };
  std::sort(order.begin(), order.end(), less_row);
  for (Eigen::Index v = 0; v < world.points.rows(); ++v) {
    const double q[3] = {world.points(v, 0), world.points(v, 1), world.points(v, 2)};
    // Must order by x, then y, then z just as less_row does, or the binary search would miss
    // matches. It finds the first row not below q, so equality is tested separately.
    auto it = std::lower_bound(order.begin(), order.end(), q, [&](std::int64_t i, const double* p) {
      for (int c = 0; c < 3; ++c)
        if (put(i, c) != p[c]) return put(i, c) < p[c];
      return false;
    });
    if (it != order.end() && put(*it, 0) == q[0] && put(*it, 1) == q[1] && put(*it, 2) == q[2])
      back.row(v) = own.row(*it);
  }
  return mesh_from_buffers(back, wound(world.triangles, mirror));
}

}  // namespace tovrik
