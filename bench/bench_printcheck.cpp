// The whole-mesh self-intersection search on two overlapping scan-like solids of
// about 600,000 triangles in all. Its anchor, CGAL's search on the same mesh, is in
// cgal_printcheck.cpp (built only by ./dev bench), which runs this search beside it.
#include <benchmark/benchmark.h>

#include "printcheck_meshes.h"
#include "tovrik/printcheck.h"

using namespace tovrik;

static void BM_SelfIntersections(benchmark::State& state) {
  const MeshBuffers& mesh = tovrik::bench::overlapping_stones();
  std::int64_t found = 0;
  for (auto _ : state) {
    const IdArray ids = self_intersections(mesh.points, mesh.triangles);
    found = ids.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["triangles"] = static_cast<double>(mesh.triangles.rows());
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_SelfIntersections)->Unit(benchmark::kMillisecond)->UseRealTime();
