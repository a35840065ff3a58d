// Two automatic drain holes through a hollowed scan-like stone of about 500,000
// triangles per surface: placing them, testing them and cutting both with one
// Boolean difference.
#include <benchmark/benchmark.h>

#include "intersections_meshes.h"
#include "timing.h"
#include "tovrik/drains.h"

using namespace tovrik;

namespace {

void BM_DrillTwoDrainsThroughHollowStone(benchmark::State& state) {
  const bench::HollowStone& h = bench::hollow_stone();
  double placing = 0.0;
  for (auto _ : state) {
    std::vector<Drain> drains;
    placing += bench::seconds_of([&] { drains = bottom_drains(h.outer, Eigen::Vector3d::UnitZ(), 2, 3.0); });
    const DrillResult r = drill(h.solid, h.outer, h.cavity, drains, 3.0);
    benchmark::DoNotOptimize(r.mesh.Get());
    state.counters["drilled"] = static_cast<double>(r.drilled.size());
    state.counters["refused"] = static_cast<double>(r.refused.size());
  }
  state.counters["placing_s"] = placing / state.iterations();
  state.counters["triangles"] = static_cast<double>(h.solid->GetNumberOfCells());
}
BENCHMARK(BM_DrillTwoDrainsThroughHollowStone)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
