// Constrained Delaunay triangulation (CGAL) of nested rings, and extrusion.
#include "tovrik/triangulate.h"

#include <map>
#include <queue>
#include <stdexcept>

#include <CGAL/Constrained_Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_face_base_with_info_2.h>
#include <CGAL/Triangulation_vertex_base_with_info_2.h>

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
}  // namespace

std::vector<std::array<std::int64_t, 3>> triangulate(const Polygons& rings) {
  std::vector<std::array<std::int64_t, 3>> triangles;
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
  if (cdt.dimension() < 2) return triangles;
  mark_levels(cdt);
  for (auto f = cdt.finite_faces_begin(); f != cdt.finite_faces_end(); ++f) {
    if (f->info() % 2 != 1) continue;
    const std::int64_t a = f->vertex(0)->info().value, b = f->vertex(1)->info().value,
                       c = f->vertex(2)->info().value;
    // Vertices made where constraints cross carry no number.
    if (a < 0 || b < 0 || c < 0) continue;
    triangles.push_back({a, b, c});
  }
  return triangles;
}

MeshBuffers extrude(const Polygons& rings, double height) {
  if (!(height > 0)) throw std::invalid_argument("The extrusion height must be larger than zero");
  // One id per distinct position, so rings touching at a vertex share it.
  std::vector<std::int64_t> id_of;
  std::vector<Point2> unique;
  std::map<std::pair<double, double>, std::int64_t> seen;
  std::vector<std::vector<std::int64_t>> ring_ids;
  for (const Ring& ring : rings) {
    std::vector<std::int64_t> ids;
    for (const Point2& p : ring) {
      auto [it, added] = seen.emplace(std::make_pair(p.x(), p.y()), static_cast<std::int64_t>(unique.size()));
      if (added) unique.push_back(p);
      ids.push_back(it->second);
      id_of.push_back(it->second);
    }
    ring_ids.push_back(std::move(ids));
  }
  const auto caps = triangulate(rings);
  const std::int64_t n = static_cast<std::int64_t>(unique.size());

  MeshBuffers out;
  out.points.resize(2 * n, 3);
  for (std::int64_t i = 0; i < n; ++i) {
    out.points.row(i) << unique[i].x(), unique[i].y(), 0.0;
    out.points.row(n + i) << unique[i].x(), unique[i].y(), height;
  }
  std::vector<std::array<std::int64_t, 3>> tris;
  tris.reserve(2 * caps.size() + 2 * id_of.size());
  for (const auto& t : caps) {
    const std::int64_t a = id_of[t[0]], b = id_of[t[1]], c = id_of[t[2]];
    tris.push_back({a, c, b});              // bottom, facing −Z
    tris.push_back({n + a, n + b, n + c});  // top, facing +Z
  }
  for (const auto& ids : ring_ids) {
    if (ids.size() < 3) continue;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::int64_t a = ids[i], b = ids[(i + 1) % ids.size()];
      if (a == b) continue;
      // The wall faces to the right of the edge: out of material for either winding.
      tris.push_back({a, b, n + b});
      tris.push_back({a, n + b, n + a});
    }
  }
  out.triangles.resize(static_cast<Eigen::Index>(tris.size()), 3);
  for (std::size_t i = 0; i < tris.size(); ++i)
    out.triangles.row(static_cast<Eigen::Index>(i)) << tris[i][0], tris[i][1], tris[i][2];
  return out;
}

}  // namespace tovrik
