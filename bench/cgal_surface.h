#pragma once
// The CGAL surface mesh of plain buffers, for the anchors that call CGAL directly.
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Surface_mesh.h>

#include <cstdint>
#include <vector>

#include "tovrik/mesh.h"

namespace tovrik::bench {

using CgalKernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using CgalSurface = CGAL::Surface_mesh<CgalKernel::Point_3>;

inline CgalSurface surface_of(const MeshBuffers& b) {
  CgalSurface out;
  for (Eigen::Index v = 0; v < b.points.rows(); ++v)
    out.add_vertex(CgalKernel::Point_3(b.points(v, 0), b.points(v, 1), b.points(v, 2)));
  for (Eigen::Index t = 0; t < b.triangles.rows(); ++t)
    out.add_face(CgalSurface::Vertex_index(b.triangles(t, 0)), CgalSurface::Vertex_index(b.triangles(t, 1)),
                 CgalSurface::Vertex_index(b.triangles(t, 2)));
  return out;
}

// The plain buffers of a surface mesh, its live vertices renumbered in order (a
// remeshed surface keeps removed elements until it is collected).
inline MeshBuffers buffers_of(const CgalSurface& mesh) {
  MeshBuffers b;
  std::vector<std::int64_t> id(mesh.num_vertices(), -1);
  b.points.resize(static_cast<Eigen::Index>(mesh.number_of_vertices()), 3);
  std::int64_t next = 0;
  for (const auto v : mesh.vertices()) {
    const auto& p = mesh.point(v);
    b.points.row(next) << p.x(), p.y(), p.z();
    id[v.idx()] = next++;
  }
  b.triangles.resize(static_cast<Eigen::Index>(mesh.number_of_faces()), 3);
  Eigen::Index t = 0;
  for (const auto f : mesh.faces()) {
    int s = 0;
    for (const auto v : CGAL::vertices_around_face(mesh.halfedge(f), mesh)) b.triangles(t, s++) = id[v.idx()];
    ++t;
  }
  return b;
}

}  // namespace tovrik::bench
