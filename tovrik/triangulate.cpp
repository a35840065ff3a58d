// Constrained Delaunay triangulation (CGAL) of nested rings, the 3-D Delaunay
// triangulation of a point set, and extrusion.
#include "tovrik/triangulate.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <queue>
#include <stdexcept>
#include <tuple>

#include <CGAL/Constrained_Delaunay_triangulation_2.h>
#include <CGAL/Delaunay_triangulation_3.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_face_base_with_info_2.h>
#include <CGAL/Triangulation_vertex_base_with_info_2.h>
#include <CGAL/Triangulation_vertex_base_with_info_3.h>

namespace tovrik {

namespace {
using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
// The vertex's number through all rings; −1 for vertices made where constraints cross.
struct VertexNumber {
  std::int64_t value = -1;
};
using VertexBase = CGAL::Triangulation_vertex_base_with_info_2<VertexNumber, Kernel>;
// Per face: how many constrained edges separate it from the outside, −1 until known.
using FaceInfoBase = CGAL::Triangulation_face_base_with_info_2<int, Kernel>;
using FaceBase = CGAL::Constrained_triangulation_face_base_2<Kernel, FaceInfoBase>;
using Tds = CGAL::Triangulation_data_structure_2<VertexBase, FaceBase>;
using Cdt = CGAL::Constrained_Delaunay_triangulation_2<Kernel, Tds, CGAL::Exact_predicates_tag>;

// Flood fill from the infinite face: crossing a constrained edge adds one level, so
// material (odd levels) and holes (even levels) alternate as rings nest.
void mark_levels(Cdt& cdt) {
  for (auto f = cdt.all_faces_begin(); f != cdt.all_faces_end(); ++f) f->info() = -1;
  std::queue<Cdt::Face_handle> frontier;
  std::queue<Cdt::Face_handle> next;
  cdt.infinite_face()->info() = 0;
  frontier.push(cdt.infinite_face());
  int level = 0;
  while (!frontier.empty()) {
    // Fill the whole area of this level, collecting faces across constraints.
    while (!frontier.empty()) {
      Cdt::Face_handle f = frontier.front();
      frontier.pop();
      for (int i = 0; i < 3; ++i) {
        Cdt::Face_handle n = f->neighbor(i);
        if (n->info() != -1) continue;
        if (cdt.is_constrained({f, i})) {
          next.push(n);
        } else {
          n->info() = level;
          frontier.push(n);
        }
      }
    }
    ++level;
    while (!next.empty()) {
      Cdt::Face_handle f = next.front();
      next.pop();
      if (f->info() != -1) continue;
      f->info() = level;
      frontier.push(f);
    }
  }
}

// The triangles, and per ring vertex the vertex that continues the material to the
// left of the edge arriving at it (itself, except where rings touch).
struct Triangulation {
  std::vector<std::array<std::int64_t, 3>> triangles;
  std::vector<std::int64_t> continues;
};

Triangulation triangulate_rings(const Polygons& rings, const std::vector<Point2>& inner = {}) {
  Triangulation out;
  auto& triangles = out.triangles;
  // Each distinct position once, carrying the number of its first vertex. All points
  // go in at once (CGAL sorts them spatially): inserting a contour in ring order,
  // such as points on a circle, would make every insertion flip the whole fan.
  std::vector<std::int64_t> first_number;
  std::vector<std::pair<Kernel::Point_2, VertexNumber>> unique;
  std::map<std::pair<double, double>, std::int64_t> seen;
  for (const Ring& ring : rings) {
    for (const Point2& p : ring) {
      const std::int64_t number = static_cast<std::int64_t>(first_number.size());
      auto [it, added] = seen.emplace(std::make_pair(p.x(), p.y()), number);
      if (added) unique.push_back({Kernel::Point_2(p.x(), p.y()), VertexNumber{number}});
      first_number.push_back(it->second);
    }
  }
  const std::size_t ring_vertices = first_number.size();
  for (const Point2& p : inner) {
    const std::int64_t number = static_cast<std::int64_t>(first_number.size());
    auto [it, added] = seen.emplace(std::make_pair(p.x(), p.y()), number);
    if (added) unique.push_back({Kernel::Point_2(p.x(), p.y()), VertexNumber{number}});
    first_number.push_back(it->second);
  }
  Cdt cdt;
  cdt.insert(unique.begin(), unique.end());
  std::vector<Cdt::Vertex_handle> handle_of(first_number.size());
  for (auto v = cdt.finite_vertices_begin(); v != cdt.finite_vertices_end(); ++v)
    handle_of[static_cast<std::size_t>(v->info().value)] = v;
  std::size_t start = 0;
  for (const Ring& ring : rings) {
    const std::size_t size = ring.size();
    if (size >= 3) {
      for (std::size_t i = 0; i < size; ++i) {
        Cdt::Vertex_handle a = handle_of[first_number[start + i]];
        Cdt::Vertex_handle b = handle_of[first_number[start + (i + 1) % size]];
        if (a != b) cdt.insert_constraint(a, b);
      }
    }
    start += size;
  }
  if (cdt.dimension() < 2) return out;
  mark_levels(cdt);

  // Where rings touch, one position carries several ring vertices, and the material
  // around it falls into wedges. Each wedge is bounded clockwise by the edge leaving
  // one ring vertex there (material lies left of every ring edge): that vertex is the
  // wedge's. Turning clockwise about the position from a face finds it.
  // Only ring vertices form wedges; a merged inner point takes the number at its place.
  std::vector<int> copies(first_number.size(), 0);
  for (std::size_t i = 0; i < ring_vertices; ++i) ++copies[static_cast<std::size_t>(first_number[i])];
  std::map<std::pair<const void*, const void*>, std::int64_t> leaving;  // (v, w) → v's number
  out.continues.resize(ring_vertices);
  std::iota(out.continues.begin(), out.continues.end(), 0);
  start = 0;
  for (const Ring& ring : rings) {
    const std::size_t size = ring.size();
    for (std::size_t i = 0; size >= 3 && i < size; ++i) {
      const std::int64_t na = static_cast<std::int64_t>(start + i);
      const std::int64_t nb = static_cast<std::int64_t>(start + (i + 1) % size);
      if (copies[first_number[na]] > 1)
        leaving[{&*handle_of[first_number[na]], &*handle_of[first_number[nb]]}] = na;
    }
    start += size;
  }
  // The wedge's vertex for corner j of face g, or `fallback` when none is found.
  auto wedge_vertex = [&](Cdt::Face_handle g, int j, std::int64_t fallback) -> std::int64_t {
    const Cdt::Vertex_handle v = g->vertex(j);
    for (std::size_t step = 0; step < first_number.size() + 3; ++step) {
      // The edge from v to the vertex after it lies opposite cw(j); crossing it turns
      // clockwise about v.
      if (g->is_constrained(cdt.cw(j))) {
        auto it = leaving.find({&*v, &*g->vertex(cdt.ccw(j))});
        return it == leaving.end() ? fallback : it->second;
      }
      g = g->neighbor(cdt.cw(j));
      j = g->index(v);
    }
    return fallback;
  };
  auto number_at = [&](Cdt::Face_handle f, int j) -> std::int64_t {
    const std::int64_t first = f->vertex(j)->info().value;
    if (first < 0 || copies[static_cast<std::size_t>(first)] < 2) return first;
    return wedge_vertex(f, j, first);
  };
  for (auto f = cdt.finite_faces_begin(); f != cdt.finite_faces_end(); ++f) {
    if (f->info() % 2 != 1) continue;
    const std::int64_t a = number_at(f, 0), b = number_at(f, 1), c = number_at(f, 2);
    // Vertices made where constraints cross carry no number.
    if (a < 0 || b < 0 || c < 0) continue;
    triangles.push_back({a, b, c});
  }
  // The face left of each edge arriving at a shared position leads to its wedge.
  start = 0;
  for (const Ring& ring : rings) {
    const std::size_t size = ring.size();
    for (std::size_t i = 0; size >= 3 && i < size; ++i) {
      const std::int64_t nu = static_cast<std::int64_t>(start + i);
      const std::int64_t nv = static_cast<std::int64_t>(start + (i + 1) % size);
      if (copies[first_number[nv]] < 2) continue;
      const Cdt::Vertex_handle u = handle_of[first_number[nu]], v = handle_of[first_number[nv]];
      Cdt::Face_handle f;
      int k = 0;
      if (!cdt.is_edge(u, v, f, k)) continue;
      if (f->vertex(cdt.ccw(k)) != u) f = f->neighbor(k);
      out.continues[nv] = wedge_vertex(f, f->index(v), nv);
    }
    start += size;
  }
  return out;
}
}  // namespace

std::vector<std::array<std::int64_t, 3>> triangulate(const Polygons& rings) {
  return triangulate_rings(rings).triangles;
}

std::vector<std::array<std::int64_t, 3>> triangulate(const Polygons& rings,
                                                     const std::vector<Point2>& inner) {
  return triangulate_rings(rings, inner).triangles;
}

std::optional<std::vector<std::array<std::int64_t, 3>>> delaunay(const std::vector<Point2>& points) {
  // Without constraints the constrained triangulation is the plain Delaunay one.
  std::vector<std::pair<Kernel::Point_2, VertexNumber>> input;
  input.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i)
    input.push_back({Kernel::Point_2(points[i].x(), points[i].y()),
                     VertexNumber{static_cast<std::int64_t>(i)}});
  Cdt cdt;
  cdt.insert(input.begin(), input.end());
  if (cdt.dimension() < 2 || cdt.number_of_vertices() != points.size()) return std::nullopt;
  std::vector<std::array<std::int64_t, 3>> triangles;
  triangles.reserve(cdt.number_of_faces());
  for (auto f = cdt.finite_faces_begin(); f != cdt.finite_faces_end(); ++f)
    triangles.push_back({f->vertex(0)->info().value, f->vertex(1)->info().value,
                         f->vertex(2)->info().value});
  return triangles;
}

std::vector<std::array<std::int64_t, 3>> delaunay_faces(const PointArray& points) {
  using Vertex3 = CGAL::Triangulation_vertex_base_with_info_3<std::int64_t, Kernel>;
  using Tds3 = CGAL::Triangulation_data_structure_3<Vertex3, CGAL::Delaunay_triangulation_cell_base_3<Kernel>>;
  using Dt3 = CGAL::Delaunay_triangulation_3<Kernel, Tds3>;
  // Each distinct position once, with the number of its first point.
  std::vector<std::int64_t> order(static_cast<std::size_t>(points.rows()));
  std::iota(order.begin(), order.end(), 0);
  auto position = [&](std::int64_t i) { return std::make_tuple(points(i, 0), points(i, 1), points(i, 2)); };
  std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) { return position(a) < position(b); });
  std::vector<std::pair<Kernel::Point_3, std::int64_t>> input;
  input.reserve(order.size());
  for (std::size_t k = 0; k < order.size(); ++k)
    if (k == 0 || position(order[k]) != position(order[k - 1]))
      input.push_back({Kernel::Point_3(points(order[k], 0), points(order[k], 1), points(order[k], 2)), order[k]});
  // All points at once: CGAL sorts them spatially before inserting.
  Dt3 dt(input.begin(), input.end());
  std::vector<std::array<std::int64_t, 3>> faces;
  if (dt.dimension() < 2) return faces;
  faces.reserve(dt.number_of_finite_facets());
  for (auto f = dt.finite_facets_begin(); f != dt.finite_facets_end(); ++f) {
    // A facet is a cell and the index of the corner opposite it.
    std::array<std::int64_t, 3> face{};
    int k = 0;
    for (int j = 0; j < 4; ++j)
      if (j != f->second && (dt.dimension() == 3 || j < 3)) face[static_cast<std::size_t>(k++)] = f->first->vertex(j)->info();
    std::sort(face.begin(), face.end());
    faces.push_back(face);
  }
  return faces;
}

MeshBuffers extrude(const Polygons& rings, double height) {
  if (!(height > 0)) throw std::invalid_argument("The extrusion height must be larger than zero");
  // Every ring vertex keeps a vertex of its own, also where rings touch, so each
  // edge of the solid belongs to exactly two faces. Repeated consecutive points
  // (zero-length edges) are dropped first.
  Polygons clean;
  for (const Ring& ring : rings) {
    Ring r;
    for (const Point2& p : ring)
      if (r.empty() || p != r.back()) r.push_back(p);
    while (r.size() > 1 && r.front() == r.back()) r.pop_back();
    if (r.size() >= 3) clean.push_back(std::move(r));
  }
  const Triangulation region = triangulate_rings(clean);
  const auto& caps = region.triangles;
  std::int64_t n = 0;
  for (const Ring& ring : clean) n += static_cast<std::int64_t>(ring.size());

  MeshBuffers out;
  out.points.resize(2 * n, 3);
  std::int64_t i = 0;
  for (const Ring& ring : clean)
    for (const Point2& p : ring) {
      out.points.row(i) << p.x(), p.y(), 0.0;
      out.points.row(n + i) << p.x(), p.y(), height;
      ++i;
    }
  std::vector<std::array<std::int64_t, 3>> tris;
  tris.reserve(2 * caps.size() + 2 * static_cast<std::size_t>(n));
  for (const auto& t : caps) {
    tris.push_back({t[0], t[2], t[1]});              // bottom, facing −Z
    tris.push_back({n + t[0], n + t[1], n + t[2]});  // top, facing +Z
  }
  std::int64_t start = 0;
  for (const Ring& ring : clean) {
    const std::int64_t size = static_cast<std::int64_t>(ring.size());
    for (std::int64_t k = 0; k < size; ++k) {
      // Where rings touch, the wall continues on the vertex of the material it bounds.
      const std::int64_t a = start + k, b = region.continues[start + (k + 1) % size];
      // The wall faces to the right of the edge: out of material for either winding.
      tris.push_back({a, b, n + b});
      tris.push_back({a, n + b, n + a});
    }
    start += size;
  }
  out.triangles.resize(static_cast<Eigen::Index>(tris.size()), 3);
  for (std::size_t t = 0; t < tris.size(); ++t)
    out.triangles.row(static_cast<Eigen::Index>(t)) << tris[t][0], tris[t][1], tris[t][2];
  return out;
}

}  // namespace tovrik
