// Adaptive Union against CGAL in the same run, on the 1,000,000-triangle union with a
// 200,000-triangle band of adaptive_meshes.h. Ours is the whole join (prechecks, two
// rings of remeshing work, fairing, fold repair and every check). The anchor remeshes
// the same band with CGAL's isotropic_remeshing (4 iterations, the same target edge
// length, the band's border kept as a patch border) and then fairs the vertices
// inside the remeshed band with CGAL's fair (bi-Laplacian, Eigen's sparse LU); the
// surface mesh is built outside the timing. Counter "ratio" = ours / anchor.
#include <benchmark/benchmark.h>

#ifndef CGAL_EIGEN3_ENABLED
#define CGAL_EIGEN3_ENABLED
#endif

#include <vector>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/fair.h>
#include <CGAL/Polygon_mesh_processing/remesh.h>
#include <CGAL/Surface_mesh.h>

#include "adaptive_meshes.h"
#include "timing.h"
#include "tovrik/adaptive.h"

using namespace tovrik;

namespace {

using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using SM = CGAL::Surface_mesh<K::Point_3>;
namespace PMP = CGAL::Polygon_mesh_processing;

void BM_AdaptiveUnionAgainstCgalRemeshAndFair(benchmark::State& state) {
  const bench::JoinInput& in = bench::join_input();
  const MeshBuffers buffers = to_buffers(in.mesh);
  const SeamRegion region = seam_region(in.mesh, in.source, in.radius);
  double ours = 0.0, anchor = 0.0;
  for (auto _ : state) {
    AdaptiveResult r;
    ours += bench::seconds_of([&] { r = adaptive_union(in.mesh, in.source, in.radius, in.edge); });
    state.counters["ok"] = r.ok() ? 1.0 : 0.0;
    state.counters["band_after"] = static_cast<double>(r.band_triangles);

    state.PauseTiming();
    SM sm;
    for (Eigen::Index v = 0; v < buffers.points.rows(); ++v)
      sm.add_vertex(K::Point_3(buffers.points(v, 0), buffers.points(v, 1), buffers.points(v, 2)));
    for (Eigen::Index t = 0; t < buffers.triangles.rows(); ++t)
      sm.add_face(SM::Vertex_index(static_cast<SM::size_type>(buffers.triangles(t, 0))),
                  SM::Vertex_index(static_cast<SM::size_type>(buffers.triangles(t, 1))),
                  SM::Vertex_index(static_cast<SM::size_type>(buffers.triangles(t, 2))));
    auto patch = sm.add_property_map<SM::Face_index, int>("f:patch", 0).first;
    std::vector<SM::Face_index> band;
    for (Eigen::Index t = 0; t < region.band.size(); ++t)
      if (region.band[t]) {
        band.emplace_back(static_cast<SM::size_type>(t));
        patch[band.back()] = 1;
      }
    state.ResumeTiming();

    std::size_t faired = 0;
    anchor += bench::seconds_of([&] {
      PMP::isotropic_remeshing(band, in.edge, sm,
                               CGAL::parameters::number_of_iterations(tovrik::adaptive::REMESH_ITERATIONS)
                                   .face_patch_map(patch));
      // The vertices whose every triangle lies in the remeshed band.
      std::vector<SM::Vertex_index> inside;
      for (SM::Vertex_index v : sm.vertices()) {
        bool all = !sm.is_border(v);
        for (SM::Face_index f : CGAL::faces_around_target(sm.halfedge(v), sm))
          if (f == SM::null_face() || patch[f] != 1) all = false;
        if (all) inside.push_back(v);
      }
      faired = inside.size();
      PMP::fair(sm, inside);
    });
    state.counters["cgal_faired_vertices"] = static_cast<double>(faired);
  }
  state.counters["band_before"] = static_cast<double>(in.band);
  state.counters["input_triangles"] = static_cast<double>(in.mesh->GetNumberOfCells());
  state.counters["ours_s"] = ours / state.iterations();
  state.counters["cgal_s"] = anchor / state.iterations();
  state.counters["ratio"] = ours / anchor;
}
BENCHMARK(BM_AdaptiveUnionAgainstCgalRemeshAndFair)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
