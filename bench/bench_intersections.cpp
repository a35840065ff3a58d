// Fixing the self-intersections of a scan-like solid of about 200,000 triangles with
// a closed peg pushed into it: the crossing search, the union of the two closed parts
// and the search again. The anchor (CGAL's own search and union on the same pair) is
// in cgal_intersections.cpp, which runs both in one session.
#include <benchmark/benchmark.h>

#include "intersections_meshes.h"
#include "tovrik/intersections.h"

using namespace tovrik;

namespace {

void BM_FixStoneWithPeg(benchmark::State& state) {
  const Mesh mesh = mesh_from_buffers(bench::stone_with_peg().both);
  for (auto _ : state) {
    const IntersectionResult r = fix_self_intersections(mesh);
    benchmark::DoNotOptimize(r.crossing_after);
    state.counters["crossing_before"] = static_cast<double>(r.crossing_before);
    state.counters["crossing_after"] = static_cast<double>(r.crossing_after);
  }
  state.counters["triangles"] = static_cast<double>(mesh->GetNumberOfCells());
}
BENCHMARK(BM_FixStoneWithPeg)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
