// The least-area patch of a 1,000-point rim (the tight patch's search); its anchors,
// CGAL's triangulate_hole_polyline with and without the Delaunay restriction, run
// in bench/cgal_fill.cpp on the same rim.
#include <benchmark/benchmark.h>

#include <numeric>

#include "fill_meshes.h"
#include "tovrik/fill.h"

using namespace tovrik;

namespace {

void BM_MinimalPatch1000(benchmark::State& state) {
  const PointArray rim = wavy_rim(1000);
  std::vector<std::int64_t> loop(1000);
  std::iota(loop.begin(), loop.end(), 0);
  for (auto _ : state) {
    auto patch = _minimal_patch(rim, TriangleArray(0, 3), loop);
    benchmark::DoNotOptimize(patch);
    if (!patch) state.SkipWithError("no patch");
  }
}
BENCHMARK(BM_MinimalPatch1000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

