// Plane split and cut capping.
//
// Notation: n input points, m triangles, N = max(n, 1) the edge-key multiplier.
// side[i] ∈ {−1, 0, +1} is point i's side after snapping; a crossing triangle is
// turned so its first corner a is the lone corner (the one on the plane in case one,
// the one alone on its side in case two).
#include "tovrik/cut.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include <Eigen/Geometry>
#include <vtkAbstractArray.h>
#include <vtkCellArray.h>
#include <vtkDataArray.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkIdList.h>
#include <vtkIdTypeArray.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkTriangleFilter.h>

#include "tovrik/numbers.h"
#include "tovrik/scratch.h"
#include "tovrik/topology.h"
#include "tovrik/triangulate.h"

namespace tovrik {

namespace {

using Triangle = std::array<std::int64_t, 3>;

// A vertex made on a cut edge, at t along the edge from its lower-id end.
struct EdgeVertex {
  std::int64_t low;
  std::int64_t high;
  double t;
};

// ---- per-vertex data ----------------------------------------------------------

// a + t(b − a) for one component by the element type: floating point as is, integers
// rounded half to even and clamped to the type's range, booleans true from 0.5 on.
double blend(const vtkDataArray* array, double a, double b, double t) {
  const double v = a + t * (b - a);
  switch (const_cast<vtkDataArray*>(array)->GetDataType()) {
    case VTK_FLOAT:
    case VTK_DOUBLE:
      return v;
    case VTK_BIT:
      return v >= 0.5 ? 1.0 : 0.0;
    default: {
      auto* self = const_cast<vtkDataArray*>(array);
      const double r = std::nearbyint(v);  // the default rounding mode: half to even
      return std::clamp(r, self->GetDataTypeMin(), self->GetDataTypeMax());
    }
  }
}

// Copies every per-vertex array of `in` onto the output vertices: first the kept
// input vertices (ascending ids), then the new edge vertices, interpolated. Arrays of
// another length than the point count are malformed and dropped. Active designations
// (texture coordinates, normals, colours) are kept.
void carry_point_data(vtkPointData* in, vtkIdType n_points, const std::vector<std::int64_t>& kept,
                      const std::vector<const EdgeVertex*>& made, vtkPointData* out) {
  const vtkIdType total = static_cast<vtkIdType>(kept.size() + made.size());
  auto src_ids = vtkSmartPointer<vtkIdList>::New();
  auto dst_ids = vtkSmartPointer<vtkIdList>::New();
  src_ids->SetNumberOfIds(static_cast<vtkIdType>(kept.size()));
  dst_ids->SetNumberOfIds(static_cast<vtkIdType>(kept.size()));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    src_ids->SetId(static_cast<vtkIdType>(i), kept[i]);
    dst_ids->SetId(static_cast<vtkIdType>(i), static_cast<vtkIdType>(i));
  }
  for (int i = 0; i < in->GetNumberOfArrays(); ++i) {
    vtkAbstractArray* src = in->GetAbstractArray(i);
    if (!src || src->GetNumberOfTuples() != n_points) continue;
    auto dst = vtkSmartPointer<vtkAbstractArray>::Take(src->NewInstance());
    dst->SetName(src->GetName());
    dst->SetNumberOfComponents(src->GetNumberOfComponents());
    dst->SetNumberOfTuples(total);
    if (!kept.empty()) dst->InsertTuples(dst_ids, src_ids, src);
    const vtkIdType base = static_cast<vtkIdType>(kept.size());
    auto* data = vtkDataArray::SafeDownCast(src);
    auto* target = vtkDataArray::SafeDownCast(dst);
    const int components = src->GetNumberOfComponents();
    for (std::size_t j = 0; j < made.size(); ++j) {
      const vtkIdType row = base + static_cast<vtkIdType>(j);
      const EdgeVertex& e = *made[j];
      if (!data || !target) {
        dst->SetTuple(row, e.low, src);  // text and other kinds: the lower-id end's value
        continue;
      }
      for (int c = 0; c < components; ++c)
        target->SetComponent(row, c,
                             blend(data, data->GetComponent(e.low, c), data->GetComponent(e.high, c), e.t));
    }
    out->AddArray(dst);
  }
  for (int kind = 0; kind < vtkDataSetAttributes::NUM_ATTRIBUTES; ++kind) {
    vtkAbstractArray* active = in->GetAbstractAttribute(kind);
    if (active && active->GetName() && out->GetAbstractArray(active->GetName()))
      out->SetActiveAttribute(active->GetName(), kind);
  }
}

bool only_triangles(vtkPolyData* mesh) {
  vtkCellArray* polys = mesh->GetPolys();
  const vtkIdType m = polys ? polys->GetNumberOfCells() : 0;
  if (polys && polys->GetNumberOfConnectivityIds() != 3 * m) return false;
  return mesh->GetNumberOfStrips() == 0;
}

// ---- cap triangulation --------------------------------------------------------

double ring_area(const Ring& ring) {
  double sum = 0;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const Point2& p = ring[i];
    const Point2& q = ring[(i + 1) % ring.size()];
    sum += p.x() * q.y() - q.x() * p.y();
  }
  return sum / 2;
}

// Even-odd test of a point against one ring.
bool ring_contains(const Ring& ring, const Point2& p) {
  bool inside = false;
  for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
    const Point2& a = ring[i];
    const Point2& b = ring[j];
    if ((a.y() > p.y()) != (b.y() > p.y()) &&
        p.x() < (b.x() - a.x()) * (p.y() - a.y()) / (b.y() - a.y()) + a.x())
      inside = !inside;
  }
  return inside;
}

// Triangles over the material between the loops, in the loops' vertex ids. Rings
// of even nesting depth run counter-clockwise in (u, v), odd ones clockwise, so the
// triangles face +normal.
std::vector<Triangle> triangulate_loops(const PointArray& points,
                                        std::vector<std::vector<std::int64_t>> loops,
                                        const Vector3& normal) {
  const auto [u, v] = plane_basis(normal);
  Polygons rings;
  rings.reserve(loops.size());
  for (const auto& loop : loops) {
    Ring ring;
    ring.reserve(loop.size());
    for (std::int64_t id : loop) {
      const Vector3 p = points.row(id).transpose();
      ring.emplace_back(p.dot(u), p.dot(v));
    }
    rings.push_back(std::move(ring));
  }
  std::vector<int> depth(rings.size(), 0);
  for (std::size_t i = 0; i < rings.size(); ++i) {
    if (rings[i].size() < 2) continue;
    const Point2 probe = (rings[i][0] + rings[i][1]) / 2;
    for (std::size_t j = 0; j < rings.size(); ++j)
      if (j != i && rings[j].size() >= 3 && ring_contains(rings[j], probe)) ++depth[i];
  }
  for (std::size_t i = 0; i < rings.size(); ++i) {
    const bool counter_clockwise = ring_area(rings[i]) > 0;
    if (counter_clockwise != (depth[i] % 2 == 0)) {
      std::reverse(rings[i].begin(), rings[i].end());
      std::reverse(loops[i].begin(), loops[i].end());
    }
  }
  std::vector<std::int64_t> ids;
  for (const auto& loop : loops) ids.insert(ids.end(), loop.begin(), loop.end());
  std::vector<Triangle> out;
  for (const auto& t : triangulate(rings)) out.push_back({ids[t[0]], ids[t[1]], ids[t[2]]});
  return out;
}

// Orients each connected piece of the cap as a whole by the contour edges it meets:
// a closed surface runs every edge once each way, so the cap must run each contour
// edge against the part's direction. Ties are settled by the piece's area vector.
void orient_cap(std::vector<Triangle>& cap, const std::vector<std::int64_t>& contour_keys,
                std::int64_t N, const PointArray& points, const Vector3& outward) {
  // Pieces: triangles joined through shared vertices (union-find over vertex ids).
  std::vector<std::int64_t> vertices;
  for (const Triangle& t : cap) vertices.insert(vertices.end(), t.begin(), t.end());
  std::sort(vertices.begin(), vertices.end());
  vertices.erase(std::unique(vertices.begin(), vertices.end()), vertices.end());
  auto index = [&](std::int64_t v) {
    return static_cast<std::size_t>(std::lower_bound(vertices.begin(), vertices.end(), v) - vertices.begin());
  };
  std::vector<std::size_t> parent(vertices.size());
  std::iota(parent.begin(), parent.end(), 0);
  auto find = [&](std::size_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  for (const Triangle& t : cap) {
    const std::size_t a = find(index(t[0]));
    for (int k = 1; k < 3; ++k) parent[find(index(t[k]))] = a;
  }
  auto is_contour = [&](std::int64_t from, std::int64_t to) {
    return std::binary_search(contour_keys.begin(), contour_keys.end(), from * N + to);
  };
  struct Votes {
    std::int64_t agree = 0, clash = 0;
    Vector3 area = Vector3::Zero();
  };
  std::vector<Votes> votes(vertices.size());
  std::vector<std::size_t> piece_of(cap.size());
  for (std::size_t i = 0; i < cap.size(); ++i) {
    const Triangle& t = cap[i];
    Votes& vote = votes[piece_of[i] = find(index(t[0]))];
    for (int k = 0; k < 3; ++k) {
      const std::int64_t a = t[k], b = t[(k + 1) % 3];
      if (is_contour(b, a)) ++vote.agree;
      if (is_contour(a, b)) ++vote.clash;
    }
    const Vector3 pa = points.row(t[0]), pb = points.row(t[1]), pc = points.row(t[2]);
    vote.area += (pb - pa).cross(pc - pa);
  }
  for (Votes& vote : votes) {
    if (vote.agree == vote.clash) {
      if (vote.area.dot(outward) < 0) ++vote.clash;
      else ++vote.agree;
    }
  }
  for (std::size_t i = 0; i < cap.size(); ++i)
    if (votes[piece_of[i]].clash > votes[piece_of[i]].agree) std::swap(cap[i][0], cap[i][2]);
}

}  // namespace

// ---- CutPlane -----------------------------------------------------------------

CutPlane::CutPlane(const Vector3& origin, const Vector3& normal) {
  const double length = normal.norm();
  if (!std::isfinite(length) || length < 1e-12)
    throw std::invalid_argument("Cut plane normal must be a non-zero vector");
  if (!origin.allFinite()) throw std::invalid_argument("Cut plane origin must be finite");
  origin_ = origin;
  normal_ = normal / length;
}

CutPlane CutPlane::flipped() const { return CutPlane(origin_, -normal_); }

CutPlane CutPlane::offset(double distance) const { return CutPlane(origin_ + distance * normal_, normal_); }

Eigen::VectorXd CutPlane::signed_distance(const PointArray& points) const {
  return (points.rowwise() - origin_.transpose()) * normal_;
}

CutPlane CutPlane::to_local(const Matrix4& object_to_world) const {
  const Eigen::Vector4d local = object_to_world.inverse() * origin_.homogeneous();
  const Matrix3 linear = object_to_world.topLeftCorner<3, 3>();
  return CutPlane(local.head<3>() / local[3], linear.transpose() * normal_);
}

CutPlane through_center(const Bounds& b, std::string_view axis) {
  const Vector3 centre((b[0] + b[1]) / 2, (b[2] + b[3]) / 2, (b[4] + b[5]) / 2);
  if (axis == "x") return CutPlane(centre, Vector3::UnitX());
  if (axis == "y") return CutPlane(centre, Vector3::UnitY());
  if (axis == "z") return CutPlane(centre, Vector3::UnitZ());
  throw std::invalid_argument("Unknown cut axis: " + std::string(axis));
}

bool CutResult::crosses() const {
  return front && back && front->GetNumberOfCells() > 0 && back->GetNumberOfCells() > 0;
}

// ---- split --------------------------------------------------------------------

namespace {
static_assert(sizeof(vtkIdType) == sizeof(std::int64_t), "vertex ids are 64-bit");

// Read access to a mesh's points and triangles without copying them when VTK holds
// them as doubles and 64-bit ids (what the program's meshes use); other storage is
// converted once.
struct RawMesh {
  const double* points = nullptr;  // n×3, row-major
  const std::int64_t* corners = nullptr;  // m×3
  std::int64_t n = 0;
  std::int64_t m = 0;
  PointArray point_copy;
  TriangleArray corner_copy;

  explicit RawMesh(vtkPolyData* mesh) {
    n = mesh->GetNumberOfPoints();
    vtkDataArray* data = mesh->GetPoints() ? mesh->GetPoints()->GetData() : nullptr;
    if (auto* doubles = vtkDoubleArray::FastDownCast(data); doubles && doubles->GetNumberOfComponents() == 3) {
      points = doubles->GetPointer(0);
    } else {
      point_copy.resize(n, 3);
      if (auto* floats = vtkFloatArray::FastDownCast(data)) {
        std::copy(floats->GetPointer(0), floats->GetPointer(0) + 3 * n, point_copy.data());
      } else {
        for (vtkIdType i = 0; data && i < n; ++i)
          for (int c = 0; c < 3; ++c) point_copy(i, c) = data->GetComponent(i, c);
      }
      points = point_copy.data();
    }
    vtkCellArray* polys = mesh->GetPolys();
    m = polys ? polys->GetNumberOfCells() : 0;
    if (m > 0 && polys->IsStorage64Bit() && polys->GetNumberOfConnectivityIds() == 3 * m) {
      corners = reinterpret_cast<const std::int64_t*>(polys->GetConnectivityArray64()->GetPointer(0));
    } else {
      corner_copy = faces_of(mesh);
      corners = corner_copy.data();
    }
    // Ids address the point arrays below: a file that names a missing vertex must
    // fail here, not read out of bounds.
    if (m > 0) {
      std::int64_t lo = corners[0], hi = corners[0];
      for (std::int64_t i = 1; i < 3 * m; ++i) lo = std::min(lo, corners[i]), hi = std::max(hi, corners[i]);
      if (lo < 0 || hi >= n)
        throw std::out_of_range("Triangle vertex index " + std::to_string(lo < 0 ? lo : hi) +
                                " is out of range for a mesh with " + std::to_string(n) + " points");
    }
  }
  Eigen::Map<const Eigen::Vector3d> point(std::int64_t i) const { return Eigen::Map<const Eigen::Vector3d>(points + 3 * i); }
};

// A new mesh from points and triangle corners written straight into VTK's arrays.
struct MeshWriter {
  vtkSmartPointer<vtkDoubleArray> coords = vtkSmartPointer<vtkDoubleArray>::New();
  vtkSmartPointer<vtkIdTypeArray> offsets = vtkSmartPointer<vtkIdTypeArray>::New();
  vtkSmartPointer<vtkIdTypeArray> connectivity = vtkSmartPointer<vtkIdTypeArray>::New();

  MeshWriter(std::int64_t n, std::int64_t m) {
    coords->SetNumberOfComponents(3);
    coords->SetNumberOfTuples(n);
    offsets->SetNumberOfTuples(m + 1);
    vtkIdType* off = offsets->GetPointer(0);
    for (std::int64_t i = 0; i <= m; ++i) off[i] = 3 * i;
    connectivity->SetNumberOfTuples(3 * m);
  }
  double* points() { return coords->GetPointer(0); }
  vtkIdType* corners() { return connectivity->GetPointer(0); }
  Mesh finish() {
    auto pts = vtkSmartPointer<vtkPoints>::New();
    pts->SetData(coords);
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    cells->SetData(offsets, connectivity);
    auto mesh = Mesh::New();
    mesh->SetPoints(pts);
    mesh->SetPolys(cells);
    return mesh;
  }
};
}  // namespace

CutResult split_mesh(vtkPolyData* mesh, const CutPlane& plane) {
  if (mesh->GetNumberOfCells() == 0) return {empty_mesh(), empty_mesh()};

  // Distances first, on the points as they are, to settle the one-sided cases.
  const std::int64_t n = mesh->GetNumberOfPoints();
  vtkDataArray* point_data = mesh->GetPoints() ? mesh->GetPoints()->GetData() : nullptr;
  ScratchArray<double> d(static_cast<std::size_t>(n));
  Eigen::Vector3d lo = Eigen::Vector3d::Constant(INFINITY), hi = Eigen::Vector3d::Constant(-INFINITY);
  const Vector3& o = plane.origin();
  const Vector3& nrm = plane.normal();
  {
    double p[3];
    auto* doubles = vtkDoubleArray::FastDownCast(point_data);
    const double* raw = doubles && doubles->GetNumberOfComponents() == 3 ? doubles->GetPointer(0) : nullptr;
    for (std::int64_t i = 0; i < n; ++i) {
      const double* q = raw ? raw + 3 * i : (point_data->GetTuple(i, p), p);
      d[static_cast<std::size_t>(i)] = (q[0] - o[0]) * nrm[0] + (q[1] - o[1]) * nrm[1] + (q[2] - o[2]) * nrm[2];
      for (int c = 0; c < 3; ++c) lo[c] = std::min(lo[c], q[c]), hi[c] = std::max(hi[c], q[c]);
    }
  }
  const double tolerance = n > 0 ? SNAP_TOLERANCE * (hi - lo).norm() : 0.0;
  bool any_front = false, any_behind = false;
  for (double di : d) {
    if (std::abs(di) <= tolerance) continue;
    (di > 0 ? any_front : any_behind) = true;
  }
  if (!any_behind) return {deep_copy(mesh), empty_mesh()};
  if (!any_front) return {empty_mesh(), deep_copy(mesh)};

  vtkSmartPointer<vtkPolyData> triangles = mesh;
  if (!only_triangles(mesh)) {
    auto filter = vtkSmartPointer<vtkTriangleFilter>::New();
    filter->SetInputData(mesh);
    filter->PassVertsOff();
    filter->PassLinesOff();
    filter->Update();
    triangles = filter->GetOutput();
  }
  const RawMesh raw(triangles);
  // Snapped points lie on the plane: distance 0, placed on it when written out.
  ScratchArray<signed char> side(static_cast<std::size_t>(n));
  ScratchArray<char> snapped(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    double& di = d[static_cast<std::size_t>(i)];
    snapped[static_cast<std::size_t>(i)] = std::abs(di) <= tolerance;
    side[static_cast<std::size_t>(i)] = snapped[static_cast<std::size_t>(i)] ? 0 : di > 0 ? 1 : -1;
  }
  auto position = [&](std::int64_t i) -> Eigen::Vector3d {
    const Eigen::Vector3d p = raw.point(i);
    return snapped[static_cast<std::size_t>(i)] ? Eigen::Vector3d(p - d[static_cast<std::size_t>(i)] * nrm) : p;
  };
  auto distance_of = [&](std::int64_t i) {
    return snapped[static_cast<std::size_t>(i)] ? 0.0 : d[static_cast<std::size_t>(i)];
  };

  // Classify: 0 whole to the front, 1 whole to the back, 2 crossing. Crossing
  // triangles are turned so their lone corner comes first.
  struct Crossing {
    Triangle corners;  // a, b, c
    bool on_plane;     // case one: a lies on the plane
  };
  const std::int64_t m = raw.m;
  ScratchArray<signed char> code(static_cast<std::size_t>(m));
  std::vector<Crossing> crossing;
  std::int64_t whole_count[2] = {0, 0};
  for (std::int64_t t = 0; t < m; ++t) {
    const std::int64_t* f = raw.corners + 3 * t;
    const int s[3] = {side[f[0]], side[f[1]], side[f[2]]};
    const bool pos = s[0] > 0 || s[1] > 0 || s[2] > 0;
    const bool neg = s[0] < 0 || s[1] < 0 || s[2] < 0;
    if (!(pos && neg)) {
      code[static_cast<std::size_t>(t)] = pos ? 0 : 1;
      ++whole_count[pos ? 0 : 1];
      continue;
    }
    code[static_cast<std::size_t>(t)] = 2;
    int lone = 0;
    bool on_plane = false;
    for (int k = 0; k < 3; ++k)
      if (s[k] == 0) lone = k, on_plane = true;
    if (!on_plane)
      for (int k = 0; k < 3; ++k)
        if (s[k] != s[(k + 1) % 3] && s[k] != s[(k + 2) % 3]) lone = k;
    crossing.push_back({{f[lone], f[(lone + 1) % 3], f[(lone + 2) % 3]}, on_plane});
  }

  // One new vertex per distinct cut edge, numbered by ascending (lower, higher) key.
  const std::int64_t N = std::max<std::int64_t>(n, 1);
  auto key = [N](std::int64_t a, std::int64_t b) { return std::min(a, b) * N + std::max(a, b); };
  std::vector<std::int64_t> keys;
  keys.reserve(2 * crossing.size());
  for (const Crossing& c : crossing) {
    const auto& [a, b, cc] = c.corners;
    if (c.on_plane) {
      keys.push_back(key(b, cc));
    } else {
      keys.push_back(key(a, b));
      keys.push_back(key(a, cc));
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  const std::int64_t k_new = static_cast<std::int64_t>(keys.size());
  std::vector<EdgeVertex> made(keys.size());
  PointArray made_points(k_new, 3);
  for (std::int64_t k = 0; k < k_new; ++k) {
    const std::int64_t a = keys[k] / N, b = keys[k] % N;
    const double da = distance_of(a), db = distance_of(b);
    const double t = da / (da - db);
    made[k] = {a, b, t};
    const Eigen::Vector3d pa = position(a), pb = position(b);
    made_points.row(k) = (pa + t * (pb - pa)).transpose();
  }
  auto vertex_on = [&](std::int64_t a, std::int64_t b) {
    return n + (std::lower_bound(keys.begin(), keys.end(), key(a, b)) - keys.begin());
  };
  auto part_of = [&](std::int64_t v) { return side[static_cast<std::size_t>(v)] > 0 ? 0 : 1; };
  auto at = [&](std::int64_t x) -> Eigen::Vector3d {
    return x < n ? position(x) : Eigen::Vector3d(made_points.row(x - n).transpose());
  };

  // The cut pieces of each part by group, in order: case-one pieces (a, b, x) on b's
  // side, case-one pieces (a, x, c) on c's side, case-two lone corners, case-two
  // quadrilaterals. The whole triangles come before them, in input order.
  std::vector<Triangle> pieces[2][4];
  for (const Crossing& c : crossing) {
    const auto& [a, b, cc] = c.corners;
    if (c.on_plane) {
      const std::int64_t x = vertex_on(b, cc);
      pieces[part_of(b)][0].push_back({a, b, x});
      pieces[part_of(cc)][1].push_back({a, x, cc});
      continue;
    }
    const std::int64_t xab = vertex_on(a, b), xac = vertex_on(a, cc);
    const int lone = part_of(a), other = 1 - lone;
    pieces[lone][2].push_back({a, xab, xac});
    // The quadrilateral (xab, b, c, xac) is cut along its shorter diagonal; on a tie
    // the diagonal runs from xab to c.
    if ((at(xab) - at(cc)).norm() <= (at(b) - at(xac)).norm()) {
      pieces[other][3].push_back({xab, b, cc});
      pieces[other][3].push_back({xab, cc, xac});
    } else {
      pieces[other][3].push_back({xab, b, xac});
      pieces[other][3].push_back({b, cc, xac});
    }
  }

  Mesh parts[2];
  ScratchArray<std::int64_t> remap(static_cast<std::size_t>(n + k_new));
  for (int p = 0; p < 2; ++p) {
    // Keep only the vertices the part uses, renumbered in ascending order.
    std::fill(remap.begin(), remap.end(), -1);
    for (std::int64_t t = 0; t < m; ++t)
      if (code[static_cast<std::size_t>(t)] == p)
        for (int k = 0; k < 3; ++k) remap[static_cast<std::size_t>(raw.corners[3 * t + k])] = 0;
    std::int64_t count = whole_count[p];
    for (const auto& group : pieces[p]) {
      count += static_cast<std::int64_t>(group.size());
      for (const Triangle& t : group)
        for (std::int64_t v : t) remap[static_cast<std::size_t>(v)] = 0;
    }
    std::vector<std::int64_t> kept;
    std::vector<const EdgeVertex*> kept_made;
    std::int64_t next = 0;
    for (std::int64_t v = 0; v < n + k_new; ++v) {
      if (remap[static_cast<std::size_t>(v)] < 0) continue;
      remap[static_cast<std::size_t>(v)] = next++;
      if (v < n) kept.push_back(v);
      else kept_made.push_back(&made[static_cast<std::size_t>(v - n)]);
    }
    MeshWriter writer(next, count);
    double* out_points = writer.points();
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const Eigen::Vector3d q = position(kept[i]);
      std::copy(q.data(), q.data() + 3, out_points + 3 * i);
    }
    for (std::size_t i = 0; i < kept_made.size(); ++i) {
      const std::int64_t row = kept_made[i] - made.data();
      for (int c = 0; c < 3; ++c) out_points[3 * (kept.size() + i) + c] = made_points(row, c);
    }
    vtkIdType* out = writer.corners();
    for (std::int64_t t = 0; t < m; ++t)
      if (code[static_cast<std::size_t>(t)] == p)
        for (int k = 0; k < 3; ++k) *out++ = remap[static_cast<std::size_t>(raw.corners[3 * t + k])];
    for (const auto& group : pieces[p])
      for (const Triangle& t : group)
        for (std::int64_t v : t) *out++ = remap[static_cast<std::size_t>(v)];
    parts[p] = writer.finish();
    carry_point_data(mesh->GetPointData(), static_cast<vtkIdType>(n), kept, kept_made, parts[p]->GetPointData());
  }
  return {parts[0], parts[1]};
}

// ---- capping ------------------------------------------------------------------

CappedPart cap_part(vtkPolyData* part, const CutPlane& plane, bool keep_front) {
  CappedPart out;
  if (part->GetNumberOfCells() == 0) {
    out.mesh = deep_copy(part);
    return out;
  }
  CapReport& report = out.report;
  const RawMesh raw(part);
  const std::int64_t n = raw.n, m = raw.m;
  const std::int64_t N = std::max<std::int64_t>(n, 1);
  PointArray points = raw.point_copy;
  if (points.rows() != n) points = Eigen::Map<const PointArray>(raw.points, n, 3);

  // On the plane: within 1e-5 of the part's largest extent.
  const double extent =
      n > 0 ? std::max((points.colwise().maxCoeff() - points.colwise().minCoeff()).maxCoeff(), 1e-12) : 1e-12;
  const double tolerance = 10 * SNAP_TOLERANCE * extent;
  const Eigen::VectorXd d = plane.signed_distance(points);
  std::vector<char> on_plane(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) on_plane[static_cast<std::size_t>(i)] = std::abs(d[i]) <= tolerance;

  // Welded connectivity; room is left after the part's triangles for the cap.
  const IdArray welded = welded_ids(points);
  TriangleArray faces(m, 3);
  for (std::int64_t i = 0; i < 3 * m; ++i) faces.data()[i] = welded[raw.corners[i]];

  // The directed in-plane edges, in the block order of the edge keys (every a→b,
  // then b→c, then c→a), kept with their undirected form.
  std::vector<std::pair<std::int64_t, std::int64_t>> in_plane;  // (undirected, directed)
  for (int slot = 0; slot < 3; ++slot) {
    for (std::int64_t t = 0; t < m; ++t) {
      const std::int64_t a = faces(t, slot), b = faces(t, (slot + 1) % 3);
      if (!on_plane[static_cast<std::size_t>(a)] || !on_plane[static_cast<std::size_t>(b)]) continue;
      in_plane.emplace_back(std::min(a, b) * N + std::max(a, b), a * N + b);
    }
  }
  // Cut edges: in-plane edges whose undirected form occurs once, without (a, a),
  // kept in block order.
  std::vector<std::int64_t> undirected(in_plane.size());
  for (std::size_t i = 0; i < in_plane.size(); ++i) undirected[i] = in_plane[i].first;
  std::sort(undirected.begin(), undirected.end());
  auto occurs_once = [&](std::int64_t key) {
    const auto [first, last] = std::equal_range(undirected.begin(), undirected.end(), key);
    return last - first == 1;
  };
  std::vector<std::int64_t> contour_keys;  // directed, as the part runs them
  for (const auto& [key, directed] : in_plane)
    if (directed / N != directed % N && occurs_once(key)) contour_keys.push_back(directed);
  EdgeArray cut_edges(static_cast<Eigen::Index>(contour_keys.size()), 2);
  for (std::size_t i = 0; i < contour_keys.size(); ++i) {
    const std::int64_t a = contour_keys[i] / N, b = contour_keys[i] % N;
    cut_edges.row(static_cast<Eigen::Index>(i)) << std::min(a, b), std::max(a, b);
  }
  std::sort(contour_keys.begin(), contour_keys.end());

  const LoopChains chains = chain_loops(cut_edges);
  report.open_chains = chains.open_chains;
  if (chains.open_chains > 0)
    report.warnings.push_back(std::to_string(chains.open_chains) +
                              " cut contour(s) are open because the mesh has holes at the cut; they "
                              "were left uncapped.");
  std::vector<Triangle> cap;
  if (!chains.loops.empty()) {
    if (cut_edges.rows() <= MAX_EDGES_FOR_INTERSECTION_CHECK &&
        loops_self_intersect(points, chains.loops, plane.normal())) {
      report.self_intersecting = true;
      report.warnings.push_back("The cut contour crosses itself (self-intersecting mesh); the cap may be wrong.");
    }
    cap = triangulate_loops(points, chains.loops, plane.normal());
    if (cap.empty()) {
      report.warnings.push_back("Some cut contours could not be triangulated.");
    } else {
      const Vector3 outward = keep_front ? Vector3(-plane.normal()) : plane.normal();
      orient_cap(cap, contour_keys, N, points, outward);
    }
    report.loops = static_cast<std::int64_t>(chains.loops.size());
    report.cap_triangles = static_cast<std::int64_t>(cap.size());
  }

  // The capped part: the part's points and per-vertex data (shared, never changed),
  // its triangles with their own ids, then the cap.
  const std::int64_t total = m + static_cast<std::int64_t>(cap.size());
  MeshWriter writer(0, total);
  vtkIdType* corners = writer.corners();
  std::copy(raw.corners, raw.corners + 3 * m, corners);
  for (std::size_t i = 0; i < cap.size(); ++i) std::copy(cap[i].begin(), cap[i].end(), corners + 3 * (m + i));
  out.mesh = writer.finish();
  auto shared = vtkSmartPointer<vtkPoints>::New();
  shared->ShallowCopy(part->GetPoints());
  out.mesh->SetPoints(shared);
  out.mesh->GetPointData()->ShallowCopy(part->GetPointData());

  // Closing statistics in welded ids. The in-plane edges with the cap's and the
  // edges away from the plane share no edge, so one count over all serves both; the
  // open edges along the cut are those with both ends on the plane.
  faces.conservativeResize(total, 3);
  for (std::size_t i = 0; i < cap.size(); ++i)
    faces.row(m + static_cast<Eigen::Index>(i)) << cap[i][0], cap[i][1], cap[i][2];
  const EdgeStats stats = edge_stats(faces, n);
  std::int64_t open_along_cut = 0;
  for (Eigen::Index i = 0; i < stats.boundary.rows(); ++i)
    open_along_cut += on_plane[static_cast<std::size_t>(stats.boundary(i, 0))] &&
                      on_plane[static_cast<std::size_t>(stats.boundary(i, 1))];
  report.boundary_edges = stats.boundary.rows();
  report.non_manifold_edges = stats.non_manifold;
  report.orientation_consistent = stats.consistent;
  if (open_along_cut > 0 && report.open_chains == 0)
    report.warnings.push_back(format_count(open_along_cut) + " edge(s) along the cut could not be capped.");
  if (!report.orientation_consistent)
    report.warnings.push_back("Face orientation is inconsistent after capping.");
  return out;
}

}  // namespace tovrik
