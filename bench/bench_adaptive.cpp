// Adaptive Union on a 1,000,000-triangle union with a 200,000-triangle band (see
// adaptive_meshes.h); the anchor, CGAL's isotropic remeshing and fairing of the same
// band, runs next to it in cgal_adaptive.cpp.
#include <benchmark/benchmark.h>

#include "adaptive_meshes.h"
#include "timing.h"
#include "tovrik/adaptive.h"

using namespace tovrik;

namespace {

void BM_AdaptiveUnionBand200k(benchmark::State& state) {
  const bench::JoinInput& in = bench::join_input();
  for (auto _ : state) {
    AdaptiveResult r = adaptive_union(in.mesh, in.source, in.radius, in.edge);
    state.counters["ok"] = r.ok() ? 1.0 : 0.0;
    state.counters["band_after"] = static_cast<double>(r.band_triangles);
    state.counters["triangles"] = static_cast<double>(r.mesh->GetNumberOfCells());
  }
  state.counters["band_before"] = static_cast<double>(in.band);
  state.counters["input_triangles"] = static_cast<double>(in.mesh->GetNumberOfCells());
}
BENCHMARK(BM_AdaptiveUnionBand200k)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
