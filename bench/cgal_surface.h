#pragma once
// The CGAL surface mesh of plain buffers, for the anchors that call CGAL directly.
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Surface_mesh.h>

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

}  // namespace tovrik::bench
