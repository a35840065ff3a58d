// CGAL's isotropic remeshing for the remesh corpus table (remesh_table.cpp); kept in
// a translation unit of its own because CGAL's headers compile slowly.
#include <CGAL/Polygon_mesh_processing/remesh.h>

#include "cgal_isotropic.h"
#include "cgal_surface.h"
#include "timing.h"

namespace tovrik::bench {

IsotropicRun isotropic_remesh(const MeshBuffers& input, double length, int iterations) {
  IsotropicRun run;
  CgalSurface surface;
  for (Eigen::Index v = 0; v < input.points.rows(); ++v)
    surface.add_vertex(CgalKernel::Point_3(input.points(v, 0), input.points(v, 1), input.points(v, 2)));
  for (Eigen::Index t = 0; t < input.triangles.rows(); ++t) {
    const auto face = surface.add_face(CgalSurface::Vertex_index(input.triangles(t, 0)),
                                       CgalSurface::Vertex_index(input.triangles(t, 1)),
                                       CgalSurface::Vertex_index(input.triangles(t, 2)));
    if (face == CgalSurface::null_face()) ++run.dropped;
  }
  // Vertices that no face took would stay as isolated points.
  for (const auto v : surface.vertices())
    if (surface.is_isolated(v)) surface.remove_vertex(v);
  surface.collect_garbage();
  run.seconds = seconds_of([&] {
    CGAL::Polygon_mesh_processing::isotropic_remeshing(faces(surface), length, surface,
                                                       CGAL::parameters::number_of_iterations(iterations));
  });
  run.mesh = buffers_of(surface);
  return run;
}

}  // namespace tovrik::bench
