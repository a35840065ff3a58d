// Anchor of the whole-mesh remesh benchmark (bench/bench_remesh.cpp): CGAL's
// isotropic remeshing, 3 iterations, of the same 500,000-triangle scan-like torus
// to the same target length, with the edge spread and deviation of its result
// measured as ours are.
#include <benchmark/benchmark.h>

#include <vector>

#include <CGAL/Polygon_mesh_processing/remesh.h>

#include "cgal_surface.h"
#include "remesh_meshes.h"
#include "tovrik/decimate.h"
#include "tovrik/remesh.h"
#include "tovrik/remesh_internal.h"

namespace {

using tovrik::bench::buffers_of;
using tovrik::bench::CgalSurface;
using tovrik::bench::surface_of;

void BM_CgalIsotropicRemeshScan(benchmark::State& state) {
  const tovrik::Mesh& scan = remesh_bench::scan_like();
  const tovrik::MeshBuffers input = tovrik::to_buffers(scan);
  const double length = remesh_bench::scan_length();
  CgalSurface result;
  for (auto _ : state) {
    state.PauseTiming();
    result = surface_of(input);
    state.ResumeTiming();
    CGAL::Polygon_mesh_processing::isotropic_remeshing(faces(result), length, result,
                                                       CGAL::parameters::number_of_iterations(3));
  }
  const tovrik::MeshBuffers out = buffers_of(result);
  const auto [mean, spread] = tovrik::_edge_statistics(tovrik::edge_lengths(out.points, out.triangles));
  const auto [max_dev, mean_dev] = tovrik::deviation(scan, tovrik::mesh_from_buffers(out));
  state.counters["triangles_out"] = static_cast<double>(out.triangles.rows());
  state.counters["edge_mean_over_L"] = mean / length;
  state.counters["edge_spread"] = spread;
  state.counters["max_dev_over_L"] = max_dev / length;
  state.counters["mean_dev_over_L"] = mean_dev / length;
}

}  // namespace

BENCHMARK(BM_CgalIsotropicRemeshScan)->Unit(benchmark::kMillisecond)->Iterations(1);
