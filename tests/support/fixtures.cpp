/*
 * Makes the meshes the tests run on, with the comparisons and file helpers they need. A shape is
 * filled in as a point array and a triangle array and becomes a mesh through mesh_from_buffers;
 * variants take a mesh apart with to_buffers and rebuild it. Solids list each triangle
 * counter-clockwise seen from outside, and shared vertex ids, not equal positions, are what join
 * triangles. closed_textured_models draws on the others: it cuts models into charts with
 * split_charts and adds those based on the cow only when its data file is there.
 */
#include "support/fixtures.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <map>
#include <numeric>
#include <random>

#include <vtkFloatArray.h>
#include <vtkPointData.h>
#include <vtkPoints.h>

#include "tovrik/corpus.h"
#include "tovrik/geometry.h"

namespace tovrik::testing {

namespace {
// Rows keep the order they are written in, so a triangle's ids are positions in the point list,
// counted from 0.
Mesh build(std::initializer_list<std::array<double, 3>> points,
           std::initializer_list<std::array<std::int64_t, 3>> triangles) {
  PointArray p(static_cast<Eigen::Index>(points.size()), 3);
  Eigen::Index i = 0;
  for (const auto& q : points) p.row(i++) << q[0], q[1], q[2];
  TriangleArray t(static_cast<Eigen::Index>(triangles.size()), 3);
  i = 0;
  for (const auto& f : triangles) t.row(i++) << f[0], f[1], f[2];
  return mesh_from_buffers(p, t);
}
}  // namespace

// Ids are taken as given and not checked against a point count, so tables with repeated corners
// can be written too.
TriangleArray table(std::initializer_list<std::array<std::int64_t, 3>> rows) {
  TriangleArray t(static_cast<Eigen::Index>(rows.size()), 3);
  Eigen::Index i = 0;
  for (const auto& r : rows) t.row(i++) << r[0], r[1], r[2];
  return t;
}

PointArray points_of(std::initializer_list<std::array<double, 3>> rows) {
  PointArray p(static_cast<Eigen::Index>(rows.size()), 3);
  Eigen::Index i = 0;
  for (const auto& r : rows) p.row(i++) << r[0], r[1], r[2];
  return p;
}

// Points are put one after another and never merged, so parts that touch or coincide stay separate
// by id.
MeshBuffers joined(const std::vector<MeshBuffers>& parts) {
  MeshBuffers out;
  Eigen::Index n = 0, m = 0;
  for (const auto& p : parts) n += p.points.rows(), m += p.triangles.rows();
  out.points.resize(n, 3);
  out.triangles.resize(m, 3);
  // The totals have served their purpose; from here n and m count the rows already filled.
  n = m = 0;
  for (const auto& p : parts) {
    out.points.middleRows(n, p.points.rows()) = p.points;
    // Ids move up by the number of points before this part: for two cubes, the second one's 0 to 7
    // become 8 to 15.
    out.triangles.middleRows(m, p.triangles.rows()) = p.triangles.array() + n;
    n += p.points.rows();
    m += p.triangles.rows();
  }
  return out;
}

// Corners 0 to 3 go round the bottom and 4 to 7 lie above them in the same order. Tests and other
// fixtures pick corners and faces by these numbers, so a new order would change what they break.
// The winding faces outwards: (0, 2, 1) has its normal along -Z.
Mesh closed_cube(double s) {
  return build({{0, 0, 0}, {s, 0, 0}, {s, s, 0}, {0, s, 0}, {0, 0, s}, {s, 0, s}, {s, s, s}, {0, s, s}},
               {{0, 2, 1}, {0, 3, 2},    // bottom, -Z
                {4, 5, 6}, {4, 6, 7},    // top, +Z
                {0, 1, 5}, {0, 5, 4},    // front, -Y
                {2, 3, 7}, {2, 7, 6},    // back, +Y
                {1, 2, 6}, {1, 6, 5},    // right, +X
                {3, 0, 4}, {3, 4, 7}});  // left, -X
}

// The unit closed_cube with the same point numbers but without its two top triangles, which leaves
// a square hole with the rim 4, 5, 6, 7.
Mesh open_cube() {
  return build({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}},
               {{0, 2, 1}, {0, 3, 2}, {0, 1, 5}, {0, 5, 4}, {2, 3, 7}, {2, 7, 6}, {1, 2, 6}, {1, 6, 5},
                {3, 0, 4}, {3, 4, 7}});
}

// Three triangles share the edge between points 0 and 1. The first two run along it in opposite
// directions and form a flat sheet; the third stands upright on it and repeats the first one's
// direction.
Mesh fin() {
  return build({{0, 0, 0}, {1, 0, 0}, {0.5, 1, 0}, {0.5, -1, 0}, {0.5, 0, 1}},
               {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}});
}

// A unit square whose two triangles touch along the diagonal by position only: points 3 and 5
// repeat points 1 and 2.
Mesh soup() {
  return build({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}},
               {{0, 1, 2}, {3, 4, 5}});
}

// Triangle t gets the points 3t to 3t + 2 for itself, so no edge is shared by id any more. Points
// that no triangle uses are dropped.
MeshBuffers soup_of(const MeshBuffers& mesh) {
  MeshBuffers soup;
  const Eigen::Index m = mesh.triangles.rows();
  soup.points.resize(3 * m, 3);
  soup.triangles.resize(m, 3);
  for (Eigen::Index t = 0; t < m; ++t)
    for (int c = 0; c < 3; ++c) {
      soup.points.row(3 * t + c) = mesh.points.row(mesh.triangles(t, c));
      soup.triangles(t, c) = 3 * t + c;
    }
  return soup;
}

Mesh two_parts() {
  MeshBuffers a = to_buffers(closed_cube());
  MeshBuffers out;
  out.points.resize(16, 3);
  out.points.topRows(8) = a.points;
  out.points.bottomRows(8) = a.points;
  // The second cube spans x from 3 to 4, which leaves a gap of 2 between the parts.
  out.points.bottomRows(8).col(0).array() += 3.0;
  out.triangles.resize(24, 3);
  out.triangles.topRows(12) = a.triangles;
  out.triangles.bottomRows(12) = a.triangles.array() + 8;
  return mesh_from_buffers(out);
}

// Each list holds the cut positions along one axis in ascending order, both ends included, so it
// needs at least two values. Cuts at 0, 1, 2 along x and 0, 1 along y and z give 12 points and 20
// triangles.
Mesh gridded_box(const std::vector<double>& xs, const std::vector<double>& ys, const std::vector<double>& zs) {
  // Grid points on the faces' shared edges are made once, looked up by position.
  std::map<std::array<double, 3>, std::int64_t> ids;
  std::vector<std::array<double, 3>> points;
  std::vector<std::array<std::int64_t, 3>> triangles;
  const auto id = [&](const std::array<double, 3>& p) {
    // The candidate id is the next free one. When the position is already known, emplace changes
    // nothing and returns the earlier id. Exact comparison is enough, since coordinates are copied
    // from the cut lists and never computed.
    const auto [it, added] = ids.emplace(p, static_cast<std::int64_t>(points.size()));
    if (added) points.push_back(p);
    return it->second;
  };
  const std::vector<double>* cuts[3] = {&xs, &ys, &zs};
  for (int axis = 0; axis < 3; ++axis) {
    // (u, v, axis) is right-handed, so a cell counter-clockwise in (u, v) faces +axis.
    const int u = (axis + 1) % 3, v = (axis + 2) % 3;
    for (const bool high : {false, true}) {
      const double level = high ? cuts[axis]->back() : cuts[axis]->front();
      const auto corner = [&](std::size_t i, std::size_t j) {
        std::array<double, 3> p{};
        p[axis] = level;
        p[u] = (*cuts[u])[i];
        p[v] = (*cuts[v])[j];
        return id(p);
      };
      for (std::size_t i = 0; i + 1 < cuts[u]->size(); ++i)
        for (std::size_t j = 0; j + 1 < cuts[v]->size(); ++j) {
          const std::int64_t a = corner(i, j), b = corner(i + 1, j), c = corner(i + 1, j + 1), d = corner(i, j + 1);
          if (high) {
            triangles.push_back({a, b, c});
            triangles.push_back({a, c, d});
          } else {
            // The face at the low end looks along -axis, so its triangles run the other way round.
            triangles.push_back({a, c, b});
            triangles.push_back({a, d, c});
          }
        }
    }
  }
  MeshBuffers out;
  out.points.resize(static_cast<Eigen::Index>(points.size()), 3);
  for (std::size_t i = 0; i < points.size(); ++i)
    for (int c = 0; c < 3; ++c) out.points(static_cast<Eigen::Index>(i), c) = points[i][c];
  out.triangles.resize(static_cast<Eigen::Index>(triangles.size()), 3);
  for (std::size_t i = 0; i < triangles.size(); ++i)
    for (int c = 0; c < 3; ++c) out.triangles(static_cast<Eigen::Index>(i), c) = triangles[i][c];
  return mesh_from_buffers(out);
}

// For s segments, 3 or more, there are s rings of faces and 2s slices, which gives 4·s·(s-1)
// triangles: 24 on 14 points for s = 3. Smaller values are raised to 3 rings and at least 3
// slices, so that the result still encloses a volume.
Mesh sphere(int segments, double radius) {
  const int rings = std::max(segments, 3);
  const int slices = std::max(2 * segments, 3);
  PointArray p((rings - 1) * slices + 2, 3);
  p.row(0) << 0, 0, radius;
  // Rings 0 and `rings` are the poles. Each is a single point, the first and the last row, so that
  // no triangle there collapses.
  for (int r = 1; r < rings; ++r) {
    const double theta = M_PI * r / rings;
    for (int s = 0; s < slices; ++s) {
      const double phi = 2 * M_PI * s / slices;
      p.row(1 + (r - 1) * slices + s) << radius * std::sin(theta) * std::cos(phi),
          radius * std::sin(theta) * std::sin(phi), radius * std::cos(theta);
    }
  }
  const std::int64_t south = p.rows() - 1;
  p.row(south) << 0, 0, -radius;
  std::vector<std::array<std::int64_t, 3>> tris;
  // The remainder joins the last slice to the first: with 6 slices, s = 6 gives the points of s =
  // 0 again, and no seam of doubled points appears.
  auto at = [&](int r, int s) { return static_cast<std::int64_t>(1 + (r - 1) * slices + (s % slices)); };
  for (int s = 0; s < slices; ++s) tris.push_back({0, at(1, s), at(1, s + 1)});
  for (int r = 1; r < rings - 1; ++r)
    for (int s = 0; s < slices; ++s) {
      tris.push_back({at(r, s), at(r + 1, s), at(r + 1, s + 1)});
      tris.push_back({at(r, s), at(r + 1, s + 1), at(r, s + 1)});
    }
  // The two ring points are swapped compared with the north cap, because this cap is seen from
  // below.
  for (int s = 0; s < slices; ++s) tris.push_back({south, at(rings - 1, s + 1), at(rings - 1, s)});
  TriangleArray t(static_cast<Eigen::Index>(tris.size()), 3);
  for (std::size_t i = 0; i < tris.size(); ++i) t.row(static_cast<Eigen::Index>(i)) << tris[i][0], tris[i][1], tris[i][2];
  return mesh_from_buffers(p, t);
}

// Splits n by n cells along the same diagonal, for points numbered row by row with n + 1 to a row.
// For n = 2 the first cell has a = 0, b = 1, c = 3, d = 4 and gives (0, 1, 4) and (0, 4, 3).
TriangleArray grid_triangles(int n) {
  TriangleArray t(2 * n * n, 3);
  Eigen::Index k = 0;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const std::int64_t a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
      t.row(k++) << a, b, d;
      t.row(k++) << a, d, c;
    }
  return t;
}

// The unit square at z = 0, facing +Z. n must be at least 1, as it divides the coordinates; n = 4
// gives 25 points and 32 triangles.
Mesh grid(int n) {
  PointArray p((n + 1) * (n + 1), 3);
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i) p.row(j * (n + 1) + i) << double(i) / n, double(j) / n, 0.0;
  return mesh_from_buffers(p, grid_triangles(n));
}

// The result comes near the number asked for but need not meet it: 1,000,000 gives 500 segments
// and, with single triangles at the poles, 998,000 triangles. sized_mesh is the one that hits a
// count exactly.
Mesh large_sphere(long triangles) {
  // 4·s² triangles for s segments.
  const int segments = static_cast<int>(std::ceil(std::sqrt(triangles / 4.0)));
  return sphere(segments, 50.0);
}

// The count is exact, with 1 as the least. For 100 the formula gives 5 segments with 80 triangles,
// and 20 copies make up the rest; below 24 even the smallest sphere is too large. The copies lie
// on top of a real triangle, so this is a mesh for testing size, not a valid solid.
Mesh sized_mesh(long triangles) {
  const long n = std::max(triangles, 1L);
  // The largest sphere with 4·s·(s-1) triangles that fits, then copies of its first
  // triangle (or of one plain triangle when even the smallest sphere is too large).
  int segments = static_cast<int>(std::floor((1 + std::sqrt(1 + n)) / 2));
  while (segments >= 3 && 4L * segments * (segments - 1) > n) --segments;
  MeshBuffers b;
  if (segments >= 3) {
    b = to_buffers(sphere(segments, 50.0));
  } else {
    b.points = PointArray(3, 3);
    b.points << 0, 0, 0, 1, 0, 0, 0, 1, 0;
    b.triangles = TriangleArray(1, 3);
    b.triangles << 0, 1, 2;
  }
  const Eigen::Index base = b.triangles.rows();
  TriangleArray all(n, 3);
  all.topRows(base) = b.triangles;
  for (Eigen::Index t = base; t < n; ++t) all.row(t) = b.triangles.row(0);
  return mesh_from_buffers(b.points, all);
}

// In VTK's order: lowest and highest x, then y, then z.
std::array<double, 6> bounds_of(vtkPolyData* mesh) {
  std::array<double, 6> b{};
  mesh->GetBounds(b.data());
  return b;
}

// Asks that every directed edge occurs once and its reverse once. An open edge lacks the reverse,
// and neighbours with clashing winding use one direction twice. It goes by vertex id alone: a soup
// fails even where its points coincide, while crossing surfaces or a mesh without triangles pass.
bool closed_and_consistent(vtkPolyData* mesh) {
  const MeshBuffers b = to_buffers(mesh);
  std::map<std::pair<std::int64_t, std::int64_t>, int> directed;
  for (Eigen::Index t = 0; t < b.triangles.rows(); ++t)
    for (int k = 0; k < 3; ++k) ++directed[{b.triangles(t, k), b.triangles(t, (k + 1) % 3)}];
  for (const auto& [edge, count] : directed) {
    // An edge from a vertex to itself comes from a triangle that repeats an id; it would otherwise
    // count as its own reverse.
    if (count != 1 || edge.first == edge.second) return false;
    auto back = directed.find({edge.second, edge.first});
    if (back == directed.end() || back->second != 1) return false;
  }
  return true;
}

// Every corner belongs to three faces with different texture coordinates, so each face has four
// points of its own: 24 in all, closed by position but not by id.
Mesh textured_box() {
  const double corner[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                               {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
  // Each face counter-clockwise seen from outside.
  const int face[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4}, {2, 3, 7, 6}, {1, 2, 6, 5}, {3, 0, 4, 7}};
  PointArray p(24, 3);
  TriangleArray t(12, 3);
  auto uv = vtkSmartPointer<vtkFloatArray>::New();
  uv->SetName("TCoords");
  uv->SetNumberOfComponents(2);
  uv->SetNumberOfTuples(24);
  const float square[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  for (int f = 0; f < 6; ++f) {
    for (int k = 0; k < 4; ++k) {
      const int v = 4 * f + k;
      p.row(v) << corner[face[f][k]][0], corner[face[f][k]][1], corner[face[f][k]][2];
      // The six charts side by side in one texture.
      const float at[2] = {(f + square[k][0]) / 6.0f, square[k][1]};
      uv->SetTypedTuple(v, at);
    }
    t.row(2 * f) << 4 * f, 4 * f + 1, 4 * f + 2;
    t.row(2 * f + 1) << 4 * f, 4 * f + 2, 4 * f + 3;
  }
  Mesh mesh = mesh_from_buffers(p, t);
  mesh->GetPointData()->SetTCoords(uv);
  return mesh;
}

// `chart` holds one number per triangle. Where charts meet, the vertices are doubled at the same
// position, so the surface keeps its shape and comes apart by id only. A vertex used by charts 0
// and 2 stays with 0, and chart 2 gets one copy of it.
Mesh split_charts(vtkPolyData* mesh, const std::vector<int>& chart) {
  const MeshBuffers b = to_buffers(mesh);
  const Eigen::Index n = b.points.rows(), m = b.triangles.rows();
  // The lowest chart that uses each vertex keeps it; every other chart gets a copy.
  std::vector<int> owner(static_cast<std::size_t>(n), std::numeric_limits<int>::max());
  // A vertex that no triangle uses keeps the largest int as its owner and passes through without a
  // copy.
  for (Eigen::Index t = 0; t < m; ++t)
    for (int c = 0; c < 3; ++c) owner[b.triangles(t, c)] = std::min(owner[b.triangles(t, c)], chart[t]);
  // Keyed by vertex and chart, so that all triangles of a chart round a vertex share one copy and
  // stay joined to each other.
  std::map<std::pair<std::int64_t, int>, vtkIdType> copy;
  // For each output point, the input point it comes from. The first n entries are the identity, so
  // old ids stay valid and copies are appended behind them.
  std::vector<vtkIdType> source(static_cast<std::size_t>(n));
  std::iota(source.begin(), source.end(), vtkIdType{0});
  // Grows in step with `source`: 0 for an original point, the chart number for a copy.
  std::vector<int> shift(static_cast<std::size_t>(n), 0);
  TriangleArray faces = b.triangles;
  for (Eigen::Index t = 0; t < m; ++t)
    for (int c = 0; c < 3; ++c) {
      const std::int64_t v = b.triangles(t, c);
      if (chart[t] == owner[v]) continue;
      auto [it, added] = copy.emplace(std::make_pair(v, chart[t]), static_cast<vtkIdType>(source.size()));
      if (added) {
        source.push_back(v);
        shift.push_back(chart[t]);
      }
      faces(t, c) = it->second;
    }
  // Only the triangles are set here; the points follow in double precision, so that copies match
  // their originals exactly.
  auto out = mesh_from_buffers(PointArray(0, 3), faces);
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetDataTypeToDouble();
  points->SetNumberOfPoints(static_cast<vtkIdType>(source.size()));
  // Reads three doubles in a row from memory, which needs a PointArray stored row by row.
  for (std::size_t i = 0; i < source.size(); ++i) points->SetPoint(static_cast<vtkIdType>(i), b.points.row(source[i]).data());
  out->SetPoints(points);
  vtkPointData* from = mesh->GetPointData();
  for (int a = 0; a < from->GetNumberOfArrays(); ++a) {
    vtkDataArray* array = from->GetArray(a);
    // VTK returns null here for an array that is not numeric, such as strings; those are not
    // carried over.
    if (!array) continue;
    vtkSmartPointer<vtkDataArray> copied;
    // NewInstance keeps the array's number type and returns a reference the caller owns;
    // TakeReference adopts it without counting it twice.
    copied.TakeReference(array->NewInstance());
    copied->SetName(array->GetName());
    copied->SetNumberOfComponents(array->GetNumberOfComponents());
    copied->SetNumberOfTuples(static_cast<vtkIdType>(source.size()));
    for (std::size_t i = 0; i < source.size(); ++i) copied->SetTuple(static_cast<vtkIdType>(i), source[i], array);
    // Only copies move in u, by half their chart number: 1.5 for chart 3. A copy thus differs from
    // its original in the texture as well as in its id.
    if (array == from->GetTCoords()) {
      for (std::size_t i = 0; i < source.size(); ++i)
        copied->SetComponent(static_cast<vtkIdType>(i), 0, copied->GetComponent(static_cast<vtkIdType>(i), 0) + 0.5 * shift[i]);
      out->GetPointData()->SetTCoords(copied);
    } else {
      out->GetPointData()->AddArray(copied);
    }
  }
  return out;
}

// Empty when the data file is not there, so that callers can leave the model out.
std::optional<Mesh> cow() {
  const std::optional<std::filesystem::path> path = data_file("spot.obj");
  if (!path) return std::nullopt;
  return load_surface(*path);
}

// Exact equality, numbering included: the same surface with its points in another order counts as
// different, and so does a NaN coordinate, even against itself. Cell data is not compared.
bool same_mesh(vtkPolyData* a, vtkPolyData* b) {
  const MeshBuffers x = to_buffers(a), y = to_buffers(b);
  if (x.points != y.points || x.triangles != y.triangles) return false;
  vtkPointData* pa = a->GetPointData();
  vtkPointData* pb = b->GetPointData();
  if (pa->GetNumberOfArrays() != pb->GetNumberOfArrays()) return false;
  for (int i = 0; i < pa->GetNumberOfArrays(); ++i) {
    vtkDataArray* u = pa->GetArray(i);
    // Arrays are paired by name, so their order may differ. An array in `a` that has no name or is
    // not numeric makes the meshes unequal.
    vtkDataArray* v = u && u->GetName() ? pb->GetArray(u->GetName()) : nullptr;
    if (!u || !v || u->GetNumberOfTuples() != v->GetNumberOfTuples() ||
        u->GetNumberOfComponents() != v->GetNumberOfComponents())
      return false;
    for (vtkIdType t = 0; t < u->GetNumberOfTuples(); ++t)
      for (int c = 0; c < u->GetNumberOfComponents(); ++c)
        if (u->GetComponent(t, c) != v->GetComponent(t, c)) return false;
  }
  return true;
}

// Returns two models without the cow's data file and five with it.
std::vector<NamedMesh> closed_textured_models() {
  std::vector<NamedMesh> out;
  out.push_back({"textured box", textured_box()});
  {
    Mesh scan = stone(40, 0.01, 5);
    const MeshBuffers b = to_buffers(scan);
    auto uv = vtkSmartPointer<vtkFloatArray>::New();
    uv->SetName("TCoords");
    uv->SetNumberOfComponents(2);
    uv->SetNumberOfTuples(b.points.rows());
    for (Eigen::Index v = 0; v < b.points.rows(); ++v) {
      // A flat projection along z, so points above one another share their texture coordinates.
      const float at[2] = {static_cast<float>(b.points(v, 0) / 50.0), static_cast<float>(b.points(v, 1) / 50.0)};
      uv->SetTypedTuple(v, at);
    }
    scan->GetPointData()->SetTCoords(uv);
    std::vector<int> chart(static_cast<std::size_t>(b.triangles.rows()));
    for (Eigen::Index t = 0; t < b.triangles.rows(); ++t) {
      const Eigen::RowVector3d c =
          (b.points.row(b.triangles(t, 0)) + b.points.row(b.triangles(t, 1)) + b.points.row(b.triangles(t, 2))) / 3.0;
      // One chart per octant of the triangle's centre, numbered 0 to 7: x and z positive with y
      // negative gives 1 + 4 = 5.
      chart[static_cast<std::size_t>(t)] = (c.x() > 0) + 2 * (c.y() > 0) + 4 * (c.z() > 0);
    }
    out.push_back({"scan in eight charts", split_charts(scan, chart)});
  }
  if (const std::optional<Mesh> spot = cow()) {
    out.push_back({"cow", *spot});
    const MeshBuffers b = to_buffers(*spot);
    const Eigen::Index m = b.triangles.rows();
    // The head: the triangles in the top tenth along the cow's longest side.
    const Eigen::RowVector3d lo = b.points.colwise().minCoeff(), hi = b.points.colwise().maxCoeff();
    Eigen::Index axis;
    (hi - lo).maxCoeff(&axis);
    std::vector<int> head(static_cast<std::size_t>(m));
    for (Eigen::Index t = 0; t < m; ++t) {
      double c = 0;
      for (int k = 0; k < 3; ++k) c += b.points(b.triangles(t, k), axis) / 3.0;
      // 1 for the head and 0 for the body, so along the cut the body keeps the vertices and the
      // head gets the copies.
      head[static_cast<std::size_t>(t)] = c > hi[axis] - 0.1 * (hi[axis] - lo[axis]);
    }
    out.push_back({"cow with its head split off", split_charts(*spot, head)});
    // A vertex off every seam with exactly six triangles round it.
    const Mask split = split_vertices(b.points);
    std::vector<int> fan(static_cast<std::size_t>(b.points.rows()), 0);
    for (Eigen::Index i = 0; i < b.triangles.size(); ++i) ++fan[b.triangles.data()[i]];
    // The search relies on the model having such a vertex and does not stop without one, so
    // another model in the cow's place must have one too.
    Eigen::Index centre = 0;
    while (fan[centre] != 6 || split[centre]) ++centre;
    // Chart 1 is the triangles that touch `centre`. No other chart uses that vertex, so it keeps
    // its id.
    std::vector<int> ring(static_cast<std::size_t>(m), 0);
    for (Eigen::Index t = 0; t < m; ++t)
      ring[static_cast<std::size_t>(t)] = (b.triangles.row(t).array() == centre).any();
    out.push_back({"cow with a six-triangle chart", split_charts(*spot, ring)});
  }
  return out;
}

std::optional<std::filesystem::path> data_file(const std::string& name) {
  std::filesystem::path path = std::filesystem::path(TOVRIK_DATA_DIR) / name;
  if (std::filesystem::exists(path)) return path;
  return std::nullopt;
}

// Binary mode keeps line ends as they are; a file that cannot be opened reads as an empty string.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::filesystem::path make_temp_dir(const std::string& tag) {
  std::random_device device;
  // Two random numbers in the name keep test processes that run at the same time apart. Nothing
  // here deletes the folder; that is left to the caller.
  auto path = std::filesystem::temp_directory_path() /
              ("tovrik-test-" + tag + "-" + std::to_string(device()) + std::to_string(device()));
  std::filesystem::create_directories(path);
  return path;
}

std::string file_bytes(const std::filesystem::path& path) { return read_bytes(path); }

}  // namespace tovrik::testing
