// Patch remeshing: the chosen triangles replaced by a triangular lattice laid flat
// inside their rim, triangulated with the rim's own vertices and lifted back onto
// the old surface, so the new triangles stay stitched to the rest of the mesh.
//
// Notation: n mesh points, m mesh triangles, p chosen triangles. The work is done
// in a local numbering: the patch's vertices (ascending mesh ids) come first, then
// the vertices of the collar (the unchosen triangles with a corner on the rim) that
// are not patch vertices, then the lattice points. Every test and measure runs on
// these local tables; only the collar search and the assembly walk the whole mesh,
// each as one pass over its arrays.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkIdTypeArray.h>
#include <vtkNew.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataNormals.h>
#include <vtkSmartPointer.h>
#include <vtkTriangleFilter.h>

#include "tovrik/core/jobs.h"
#include "tovrik/fill.h"
#include "tovrik/fill_internal.h"
#include "tovrik/holes.h"
#include "tovrik/islands.h"
#include "tovrik/kdtree.h"
#include "tovrik/parallel.h"
#include "tovrik/remesh.h"
#include "tovrik/remesh_internal.h"
#include "tovrik/surface_distance.h"
#include "tovrik/topology.h"

namespace tovrik {
namespace {

using Vec3 = Eigen::Vector3d;

const std::string CHOOSE = "choose some triangles and a positive edge length";
const std::string NOT_CONNECTED = "the selected triangles must form one connected area";
const std::string NOT_A_DISK = "the selected area must be a single patch with one outer edge (no holes inside it)";
const std::string TOO_CURVED =
    "the selected area curves too much to be seen flat from one direction; select a smaller area";
const std::string RIM_OVERLAPS = "the edge of the selected area overlaps itself seen from above";
const std::string NOT_TRIANGULATED = "the selected area could not be triangulated";
const std::string TOPOLOGY = "the result would change the shape's topology (holes, handles or parts); try a smaller edge length";
const std::string NON_MANIFOLD = "the result would have non-manifold edges";
const std::string WINDING = "the result would have inconsistent triangle winding";
const std::string FOLDED = "the result would have folded triangles";

// A patch triangle must face along the plane normal by more than this cosine.
constexpr double FACING = 0.05;
// Lattice points are lifted through the patch triangles with the nearest projected
// centroids, this many at most.
constexpr std::int64_t LIFT_CANDIDATES = 16;
// Barycentric coordinates down to this count as inside a projected triangle.
constexpr double INSIDE = -1e-9;

bool only_triangles(vtkPolyData* mesh) {
  if (mesh->GetNumberOfStrips() > 0) return false;
  vtkCellArray* polys = mesh->GetPolys();
  if (!polys) return true;
  const vtkIdType cells = polys->GetNumberOfCells();
  if (polys->GetNumberOfConnectivityIds() != 3 * cells) return false;
  auto every_third = [cells](const auto* offsets) {
    for (vtkIdType c = 0; c <= cells; ++c)
      if (offsets[c] != 3 * c) return false;
    return true;
  };
  return polys->IsStorage64Bit() ? every_third(polys->GetOffsetsArray64()->GetPointer(0))
                                 : every_third(polys->GetOffsetsArray32()->GetPointer(0));
}

// The mesh itself when it holds only triangles, else a triangulated copy.
Mesh triangulated(vtkPolyData* mesh) {
  if (only_triangles(mesh)) return Mesh(mesh);
  vtkNew<vtkTriangleFilter> filter;
  filter->SetInputData(mesh);
  filter->Update();
  Mesh out = Mesh::Take(vtkPolyData::New());
  out->ShallowCopy(filter->GetOutput());
  return out;
}

// The corner ids of a mesh that holds only triangles, read in place from its cell
// array (64- or 32-bit storage) instead of copied into a table.
class Corners {
 public:
  explicit Corners(vtkCellArray* polys) {
    if (!polys || polys->GetNumberOfCells() == 0) return;
    if (polys->IsStorage64Bit())
      wide_ = polys->GetConnectivityArray64()->GetPointer(0);
    else
      narrow_ = polys->GetConnectivityArray32()->GetPointer(0);
  }
  std::int64_t operator()(std::int64_t f, int c) const { return wide_ ? wide_[3 * f + c] : narrow_[3 * f + c]; }

 private:
  const vtkTypeInt64* wide_ = nullptr;
  const vtkTypeInt32* narrow_ = nullptr;
};

std::out_of_range bad_vertex(std::int64_t id, std::int64_t n) {
  return std::out_of_range("Triangle vertex index " + std::to_string(id) + " is out of range for a mesh with " +
                           std::to_string(n) + " points");
}

Vec3 point_at(vtkPoints* points, std::int64_t id) {
  Vec3 p;
  points->GetPoint(id, p.data());
  return p;
}

// Mesh ids → local ids of one sorted id list.
std::int64_t local_of(const std::vector<std::int64_t>& sorted, std::int64_t id) {
  return std::lower_bound(sorted.begin(), sorted.end(), id) - sorted.begin();
}

TriangleArray stacked(const TriangleArray& a, const TriangleArray& b) {
  TriangleArray out(a.rows() + b.rows(), 3);
  out.topRows(a.rows()) = a;
  out.bottomRows(b.rows()) = b;
  return out;
}

// Sorted distinct undirected edges of the triangles as (lower, higher) pairs.
std::vector<std::pair<std::int64_t, std::int64_t>> distinct_edges(const TriangleArray& faces) {
  std::vector<std::pair<std::int64_t, std::int64_t>> edges;
  edges.reserve(static_cast<std::size_t>(3 * faces.rows()));
  for (Eigen::Index f = 0; f < faces.rows(); ++f)
    for (int k = 0; k < 3; ++k) {
      const std::int64_t a = faces(f, k), b = faces(f, (k + 1) % 3);
      edges.emplace_back(std::min(a, b), std::max(a, b));
    }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  return edges;
}

// Where a lattice point lands on the patch and what its data blends from.
struct Lift {
  Vec3 point = Vec3::Zero();
  // Patch-local corner ids and their weights.
  std::int64_t corners[3] = {0, 0, 0};
  double weights[3] = {1.0, 0.0, 0.0};
};

// Places each lattice point (u, v about the origin) on the patch: inside a
// projected patch triangle it takes that triangle's barycentric blend; a point no
// candidate covers goes to the closest point of the patch near its place in the
// plane, with the data of that triangle's corner nearest to where it lands.
std::vector<Lift> lift(const PointArray& patch_points, const TriangleArray& patch, const UvArray& flat,
                       const UvArray& interior, const Vec3& origin, const Vec3& u, const Vec3& v) {
  const Eigen::Index k = interior.rows();
  std::vector<Lift> lifts(static_cast<std::size_t>(k));
  if (k == 0) return lifts;
  PointArray centroids(patch.rows(), 3);
  for (Eigen::Index f = 0; f < patch.rows(); ++f) {
    const Eigen::RowVector2d c = (flat.row(patch(f, 0)) + flat.row(patch(f, 1)) + flat.row(patch(f, 2))) / 3.0;
    centroids.row(f) << c.x(), c.y(), 0.0;
  }
  const PointTree tree(std::move(centroids));
  std::vector<char> placed(static_cast<std::size_t>(k), 0);
  parallel_for(k, [&](std::int64_t begin, std::int64_t end) {
    std::vector<std::int64_t> ids;
    std::vector<double> distances;
    for (std::int64_t j = begin; j < end; ++j) {
      const Eigen::Vector2d q = interior.row(j).transpose();
      tree.nearest_k(Vec3(q.x(), q.y(), 0.0), LIFT_CANDIDATES, ids, distances);
      for (const std::int64_t t : ids) {
        const Eigen::Vector2d a = flat.row(patch(t, 0)).transpose(), b = flat.row(patch(t, 1)).transpose(),
                              c = flat.row(patch(t, 2)).transpose();
        auto cross = [](const Eigen::Vector2d& x, const Eigen::Vector2d& y) { return x.x() * y.y() - x.y() * y.x(); };
        const double area = cross(b - a, c - a);
        if (area == 0.0 || !std::isfinite(area)) continue;
        const double wa = cross(b - q, c - q) / area, wb = cross(c - q, a - q) / area;
        const double wc = 1.0 - wa - wb;
        if (!(wa >= INSIDE && wb >= INSIDE && wc >= INSIDE)) continue;
        Lift& out = lifts[static_cast<std::size_t>(j)];
        const double w[3] = {wa, wb, wc};
        for (int s = 0; s < 3; ++s) {
          out.corners[s] = patch(t, s);
          out.weights[s] = w[s];
          out.point += w[s] * patch_points.row(patch(t, s)).transpose();
        }
        placed[static_cast<std::size_t>(j)] = 1;
        break;
      }
    }
  });
  if (std::all_of(placed.begin(), placed.end(), [](char c) { return c != 0; })) return lifts;
  const SurfaceDistance surface(patch_points, patch);
  for (Eigen::Index j = 0; j < k; ++j) {
    if (placed[static_cast<std::size_t>(j)]) continue;
    const SurfaceDistance::Closest near = surface.closest(origin + interior(j, 0) * u + interior(j, 1) * v);
    Lift& out = lifts[static_cast<std::size_t>(j)];
    out.point = near.point;
    std::int64_t best = patch(near.triangle, 0);
    double best_distance = std::numeric_limits<double>::infinity();
    for (int s = 0; s < 3; ++s) {
      const double d = (patch_points.row(patch(near.triangle, s)).transpose() - near.point).squaredNorm();
      if (d < best_distance) {
        best_distance = d;
        best = patch(near.triangle, s);
      }
    }
    out.corners[0] = out.corners[1] = out.corners[2] = best;
    out.weights[0] = 1.0;
    out.weights[1] = out.weights[2] = 0.0;
  }
  return lifts;
}

// The first failing test of the new triangles against the rim and the collar, or "".
// `rim` holds local ids in loop order; `n_local` bounds every local id.
std::string patch_error(const PointArray& points, const TriangleArray& fresh, const TriangleArray& collar,
                        const std::vector<std::int64_t>& rim, std::int64_t n_local) {
  const auto edges = distinct_edges(fresh);
  std::vector<std::int64_t> used(fresh.data(), fresh.data() + fresh.size());
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  std::vector<std::pair<std::int64_t, std::int64_t>> rim_edges;
  rim_edges.reserve(rim.size());
  for (std::size_t i = 0; i < rim.size(); ++i) {
    const std::int64_t a = rim[i], b = rim[(i + 1) % rim.size()];
    rim_edges.emplace_back(std::min(a, b), std::max(a, b));
  }
  std::sort(rim_edges.begin(), rim_edges.end());

  const EdgeStats stats = edge_stats(fresh, n_local);
  const auto euler = static_cast<std::int64_t>(used.size()) - static_cast<std::int64_t>(edges.size()) + fresh.rows();
  bool same_border = static_cast<std::size_t>(stats.boundary.rows()) == rim_edges.size();
  for (std::size_t i = 0; same_border && i < rim_edges.size(); ++i)
    same_border = stats.boundary(static_cast<Eigen::Index>(i), 0) == rim_edges[i].first &&
                  stats.boundary(static_cast<Eigen::Index>(i), 1) == rim_edges[i].second;
  if (euler != 1 || !same_border) return TOPOLOGY;

  bool shared_inside = false;
  for (const auto& e : distinct_edges(collar)) {
    if (std::binary_search(rim_edges.begin(), rim_edges.end(), e)) continue;
    if (std::binary_search(edges.begin(), edges.end(), e)) {
      shared_inside = true;
      break;
    }
  }
  if (stats.non_manifold > 0 || shared_inside) return NON_MANIFOLD;
  if (!stats.consistent) return WINDING;
  if (_folded(points, stacked(collar, fresh))) return FOLDED;
  return "";
}

// Copies every tuple of `source` except the dropped ones (ascending) to the start of
// `target`, in order: whole runs at once, as raw memory when both arrays are plain
// buffers of one type.
void copy_kept(vtkAbstractArray* source, vtkAbstractArray* target, const std::vector<std::int64_t>& dropped,
               std::int64_t n) {
  const bool raw = source->GetArrayType() == vtkAbstractArray::AoSDataArrayTemplate &&
                   target->GetArrayType() == vtkAbstractArray::AoSDataArrayTemplate &&
                   source->GetDataType() == target->GetDataType();
  const std::size_t tuple_bytes =
      static_cast<std::size_t>(source->GetNumberOfComponents()) * static_cast<std::size_t>(source->GetDataTypeSize());
  std::int64_t start = 0, at = 0;
  for (std::size_t d = 0; d <= dropped.size(); ++d) {
    const std::int64_t stop = d < dropped.size() ? dropped[d] : n;
    if (stop > start) {
      if (raw)
        std::memcpy(static_cast<char*>(target->GetVoidPointer(0)) + static_cast<std::size_t>(at) * tuple_bytes,
                    static_cast<const char*>(source->GetVoidPointer(0)) + static_cast<std::size_t>(start) * tuple_bytes,
                    static_cast<std::size_t>(stop - start) * tuple_bytes);
      else
        target->InsertTuples(at, stop - start, start, source);
    }
    at += stop - start;
    start = stop + 1;
  }
}

// The output's per-vertex arrays: kept vertices copy their values in ranges, new
// vertices blend their corners' values (integers rounded, halves to even, and held
// to their type's range; arrays that are not numeric take the heaviest corner's),
// and the texture-coordinate designation carries over.
void carry_point_data(vtkPointData* from, vtkPointData* to, const std::vector<std::int64_t>& dropped,
                      std::int64_t n, const std::vector<Lift>& lifts, const std::vector<std::int64_t>& patch_ids) {
  const auto kept = n - static_cast<std::int64_t>(dropped.size());
  const auto total = kept + static_cast<std::int64_t>(lifts.size());
  for (int a = 0; a < from->GetNumberOfArrays(); ++a) {
    vtkAbstractArray* source = from->GetAbstractArray(a);
    // An array with a value for some vertices only is not per-vertex data.
    if (!source || source->GetNumberOfTuples() != n) continue;
    vtkSmartPointer<vtkAbstractArray> target = vtk::TakeSmartPointer(source->NewInstance());
    target->SetName(source->GetName());
    target->SetNumberOfComponents(source->GetNumberOfComponents());
    target->SetNumberOfTuples(total);
    copy_kept(source, target, dropped, n);
    auto* numbers = vtkDataArray::SafeDownCast(source);
    auto* out = vtkDataArray::SafeDownCast(target);
    const int components = source->GetNumberOfComponents();
    for (std::size_t j = 0; j < lifts.size(); ++j) {
      const Lift& l = lifts[j];
      const auto row = kept + static_cast<std::int64_t>(j);
      if (!numbers || !out) {
        const int heaviest = static_cast<int>(std::max_element(l.weights, l.weights + 3) - l.weights);
        target->SetTuple(row, patch_ids[static_cast<std::size_t>(l.corners[heaviest])], source);
        continue;
      }
      const int type = numbers->GetDataType();
      const bool floating = type == VTK_FLOAT || type == VTK_DOUBLE;
      for (int c = 0; c < components; ++c) {
        double value = 0.0;
        for (int s = 0; s < 3; ++s)
          if (l.weights[s] != 0.0)
            value += l.weights[s] * numbers->GetComponent(patch_ids[static_cast<std::size_t>(l.corners[s])], c);
        if (!floating) value = std::clamp(std::nearbyint(value), numbers->GetDataTypeMin(), numbers->GetDataTypeMax());
        out->SetComponent(row, c, value);
      }
    }
    to->AddArray(target);
  }
  // Arrays are found by name everywhere else; only the texture coordinates are
  // looked up by their designation.
  if (vtkDataArray* uv = from->GetTCoords(); uv && uv->GetName()) to->SetActiveTCoords(uv->GetName());
}

// Some triangle of the patch (after VTK's consistent reordering) faces across the
// plane normal or against the others. Degenerate triangles have no direction and
// are passed over.
bool faces_both_ways(vtkPolyData* patch_mesh, const Vec3& normal) {
  vtkNew<vtkPolyDataNormals> filter;
  filter->SetInputData(patch_mesh);
  filter->ComputePointNormalsOff();
  filter->ComputeCellNormalsOn();
  filter->SplittingOff();
  filter->Update();
  vtkDataArray* normals = filter->GetOutput()->GetCellData()->GetNormals();
  if (!normals) return true;
  bool above = false, below = false;
  for (vtkIdType t = 0; t < normals->GetNumberOfTuples(); ++t) {
    Vec3 v;
    normals->GetTuple(t, v.data());
    if (v.squaredNorm() < 0.25) continue;
    const double along = v.dot(normal);
    if (along > FACING)
      above = true;
    else if (along < -FACING)
      below = true;
    else
      return true;
  }
  return above == below;
}

}  // namespace

RemeshResult remesh_patch(vtkPolyData* input, std::span<const std::int64_t> patch_faces, double edge_length) {
  validate_cells(input);
  const Mesh mesh = triangulated(input);
  const Corners faces(mesh->GetPolys());
  const std::int64_t m = mesh->GetNumberOfPolys();
  const std::int64_t n = mesh->GetNumberOfPoints();
  for (const std::int64_t f : patch_faces)
    if (f < 0 || f >= m)
      throw std::out_of_range("Triangle index " + std::to_string(f) + " is out of range for a mesh with " +
                              std::to_string(m) + " triangles");
  if (!(edge_length > 0) || !std::isfinite(edge_length) || patch_faces.empty()) return _refused(mesh, CHOOSE);
  if (!finite_points(mesh)) return _refused(mesh, INVALID_COORDINATES);

  // The patch: the chosen triangles in mesh order on their vertices in id order.
  std::vector<std::int64_t> rows(patch_faces.begin(), patch_faces.end());
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  const auto p = static_cast<Eigen::Index>(rows.size());
  std::vector<std::int64_t> patch_ids;
  patch_ids.reserve(3 * rows.size());
  for (const std::int64_t f : rows)
    for (int c = 0; c < 3; ++c) patch_ids.push_back(faces(f, c));
  std::sort(patch_ids.begin(), patch_ids.end());
  patch_ids.erase(std::unique(patch_ids.begin(), patch_ids.end()), patch_ids.end());
  if (patch_ids.front() < 0) throw bad_vertex(patch_ids.front(), n);
  if (patch_ids.back() >= n) throw bad_vertex(patch_ids.back(), n);
  const auto v = static_cast<std::int64_t>(patch_ids.size());
  TriangleArray patch(p, 3);
  for (Eigen::Index r = 0; r < p; ++r)
    for (int c = 0; c < 3; ++c) patch(r, c) = local_of(patch_ids, faces(rows[static_cast<std::size_t>(r)], c));
  vtkPoints* mesh_points = mesh->GetPoints();
  PointArray patch_points(v, 3);
  for (std::int64_t i = 0; i < v; ++i) patch_points.row(i) = point_at(mesh_points, patch_ids[i]).transpose();

  if (const std::string error = _size_error(surface_area(patch_points, patch), 0, 1, edge_length); !error.empty())
    return _refused(mesh, error);
  const Mesh patch_mesh = mesh_from_buffers(patch_points, patch);
  if (find_islands(patch_mesh).components.size() != 1) return _refused(mesh, NOT_CONNECTED);
  const std::vector<Hole> holes = find_holes(patch_points, patch, true);
  if (holes.size() != 1 || !holes[0].simple) return _refused(mesh, NOT_A_DISK);
  const Hole& hole = holes[0];
  const Vec3 normal = hole.normal;
  if (faces_both_ways(patch_mesh, normal)) return _refused(mesh, TOO_CURVED);
  const std::vector<std::int64_t> rim(hole.vertices.data(), hole.vertices.data() + hole.vertices.size());
  if (loops_self_intersect(patch_points, {rim}, normal)) return _refused(mesh, RIM_OVERLAPS);

  // Layout in the plane, lattice and triangulation.
  const auto r = static_cast<Eigen::Index>(rim.size());
  Vec3 origin = Vec3::Zero();
  for (const std::int64_t i : rim) origin += patch_points.row(i).transpose();
  origin /= static_cast<double>(r);
  const auto [u, w] = plane_basis(normal);
  UvArray flat(v, 2);
  for (std::int64_t i = 0; i < v; ++i) {
    const Vec3 d = patch_points.row(i).transpose() - origin;
    flat.row(i) << d.dot(u), d.dot(w);
  }
  UvArray outline(r, 2);
  for (Eigen::Index i = 0; i < r; ++i) outline.row(i) = flat.row(rim[static_cast<std::size_t>(i)]);
  const UvArray interior = _lattice_inside(outline, edge_length);
  const std::optional<TriangleArray> layout = _constrained_triangulation(outline, interior);
  if (!layout) return _refused(mesh, NOT_TRIANGULATED);
  const std::vector<Lift> lifts = lift(patch_points, patch, flat, interior, origin, u, w);
  const auto k = static_cast<std::int64_t>(lifts.size());

  // One pass over the unchosen triangles: the collar, and which patch vertices the
  // rest of the mesh still uses.
  enum : std::uint8_t { IN_PATCH = 1, ON_RIM = 2, USED_OUTSIDE = 4 };
  std::vector<std::uint8_t> flags(static_cast<std::size_t>(n), 0);
  for (const std::int64_t id : patch_ids) flags[static_cast<std::size_t>(id)] = IN_PATCH;
  for (const std::int64_t i : rim) flags[static_cast<std::size_t>(patch_ids[static_cast<std::size_t>(i)])] |= ON_RIM;
  std::vector<char> chosen(static_cast<std::size_t>(m), 0);
  for (const std::int64_t f : rows) chosen[static_cast<std::size_t>(f)] = 1;
  std::vector<std::int64_t> collar_rows;
  for (std::int64_t f = 0; f < m; ++f) {
    if (chosen[static_cast<std::size_t>(f)]) continue;
    bool at_rim = false;
    for (int c = 0; c < 3; ++c) {
      const std::int64_t id = faces(f, c);
      if (id < 0 || id >= n) throw bad_vertex(id, n);
      std::uint8_t& flag = flags[static_cast<std::size_t>(id)];
      if (flag & IN_PATCH) flag |= USED_OUTSIDE;
      at_rim |= (flag & ON_RIM) != 0;
    }
    if (at_rim) collar_rows.push_back(f);
  }

  // Local tables: patch vertices, the collar's other vertices, the lattice points.
  std::vector<std::int64_t> extra;
  for (const std::int64_t f : collar_rows)
    for (int c = 0; c < 3; ++c)
      if (!(flags[static_cast<std::size_t>(faces(f, c))] & IN_PATCH)) extra.push_back(faces(f, c));
  std::sort(extra.begin(), extra.end());
  extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
  const std::int64_t first_new = v + static_cast<std::int64_t>(extra.size());
  const std::int64_t n_local = first_new + k;
  PointArray points(n_local, 3);
  points.topRows(v) = patch_points;
  for (std::size_t i = 0; i < extra.size(); ++i)
    points.row(v + static_cast<Eigen::Index>(i)) = point_at(mesh_points, extra[i]).transpose();
  for (std::int64_t j = 0; j < k; ++j) points.row(first_new + j) = lifts[static_cast<std::size_t>(j)].point.transpose();
  auto to_local = [&](std::int64_t id) {
    return flags[static_cast<std::size_t>(id)] & IN_PATCH ? local_of(patch_ids, id) : v + local_of(extra, id);
  };
  TriangleArray collar(static_cast<Eigen::Index>(collar_rows.size()), 3);
  for (Eigen::Index i = 0; i < collar.rows(); ++i)
    for (int c = 0; c < 3; ++c) collar(i, c) = to_local(faces(collar_rows[static_cast<std::size_t>(i)], c));
  TriangleArray fresh(layout->rows(), 3);
  for (Eigen::Index t = 0; t < fresh.rows(); ++t)
    for (int c = 0; c < 3; ++c) {
      const std::int64_t i = (*layout)(t, c);
      fresh(t, c) = i < r ? rim[static_cast<std::size_t>(i)] : first_new + (i - r);
    }
  fresh = _orient_like_mesh(fresh, collar, n_local);
  if (const std::string error = patch_error(points, fresh, collar, rim, n_local); !error.empty())
    return _refused(mesh, error);

  // Assemble: the unchosen triangles, then the new ones, on the kept vertices in
  // id order followed by the lattice points.
  std::vector<std::int64_t> dropped;
  for (const std::int64_t id : patch_ids)
    if (flags[static_cast<std::size_t>(id)] == IN_PATCH) dropped.push_back(id);
  const std::int64_t kept = n - static_cast<std::int64_t>(dropped.size());
  std::vector<std::int64_t> remap(static_cast<std::size_t>(n));
  {
    std::size_t d = 0;
    for (std::int64_t id = 0; id < n; ++id) {
      while (d < dropped.size() && dropped[d] < id) ++d;
      remap[static_cast<std::size_t>(id)] = id - static_cast<std::int64_t>(d);
    }
  }
  const std::int64_t m_out = m - p + fresh.rows();
  auto offsets = vtkSmartPointer<vtkIdTypeArray>::New();
  offsets->SetNumberOfTuples(m_out + 1);
  vtkIdType* off = offsets->GetPointer(0);
  for (std::int64_t i = 0; i <= m_out; ++i) off[i] = 3 * i;
  auto connectivity = vtkSmartPointer<vtkIdTypeArray>::New();
  connectivity->SetNumberOfTuples(3 * m_out);
  vtkIdType* out = connectivity->GetPointer(0);
  for (std::int64_t f = 0; f < m; ++f) {
    if (chosen[static_cast<std::size_t>(f)]) continue;
    for (int c = 0; c < 3; ++c) *out++ = remap[static_cast<std::size_t>(faces(f, c))];
  }
  for (Eigen::Index t = 0; t < fresh.rows(); ++t)
    for (int c = 0; c < 3; ++c) {
      const std::int64_t i = fresh(t, c);
      *out++ = i < v ? remap[static_cast<std::size_t>(patch_ids[static_cast<std::size_t>(i)])] : kept + (i - first_new);
    }
  auto cells = vtkSmartPointer<vtkCellArray>::New();
  cells->SetData(offsets, connectivity);

  vtkSmartPointer<vtkDataArray> coords = vtk::TakeSmartPointer(mesh_points->GetData()->NewInstance());
  coords->SetNumberOfComponents(3);
  coords->SetNumberOfTuples(kept + k);
  copy_kept(mesh_points->GetData(), coords, dropped, n);
  for (std::int64_t j = 0; j < k; ++j) coords->SetTuple(kept + j, lifts[static_cast<std::size_t>(j)].point.data());
  auto result_points = vtkSmartPointer<vtkPoints>::New();
  result_points->SetData(coords);
  Mesh result_mesh = Mesh::New();
  result_mesh->SetPoints(result_points);
  result_mesh->SetPolys(cells);
  carry_point_data(mesh->GetPointData(), result_mesh->GetPointData(), dropped, n, lifts, patch_ids);

  RemeshResult result;
  result.mesh = result_mesh;
  result.triangles_before = m;
  result.triangles_after = m_out;
  std::tie(result.edge_mean, result.edge_spread) = _edge_statistics(edge_lengths(points, fresh));

  // Deviation between the old and the new patch surface (each with the collar).
  const SurfaceDistance after(points, stacked(fresh, collar));
  const SurfaceDistance before(points, stacked(patch, collar));
  const Eigen::VectorXd to_after = after.distances(patch_points, false);
  std::vector<std::int64_t> fresh_ids(fresh.data(), fresh.data() + fresh.size());
  std::sort(fresh_ids.begin(), fresh_ids.end());
  fresh_ids.erase(std::unique(fresh_ids.begin(), fresh_ids.end()), fresh_ids.end());
  PointArray fresh_points(static_cast<Eigen::Index>(fresh_ids.size()), 3);
  for (std::size_t i = 0; i < fresh_ids.size(); ++i)
    fresh_points.row(static_cast<Eigen::Index>(i)) = points.row(fresh_ids[i]);
  const Eigen::VectorXd to_before = before.distances(fresh_points, false);
  result.max_deviation = std::max(to_after.size() ? to_after.maxCoeff() : 0.0,
                                  to_before.size() ? to_before.maxCoeff() : 0.0);
  result.mean_deviation = (to_after.sum() + to_before.sum()) / static_cast<double>(n + kept + k);
  return result;
}

RemeshResult remesh_job(JobContext& ctx, const Mesh& mesh, double edge_length,
                        const std::optional<std::vector<std::int64_t>>& patch_faces) {
  if (!patch_faces) return remesh(mesh, edge_length, &ctx);
  ctx.progress(0.2, "remeshing the selected area");
  return remesh_patch(mesh, *patch_faces, edge_length);
}

}  // namespace tovrik
