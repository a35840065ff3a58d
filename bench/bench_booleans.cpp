// The Boolean job on a scan-sized pair: a 1,000,000-triangle sphere united with a
// 50,000-triangle one crossing its surface (checks, kernel, overlap, labels).
#include <benchmark/benchmark.h>

#include "support/fixtures.h"
#include "tovrik/booleans.h"
#include "tovrik/core/jobs.h"

using namespace tovrik;

namespace {

void BM_BooleanJobLargePair(benchmark::State& state) {
  const MeshBuffers a = to_buffers(tovrik::testing::large_sphere(1000000));
  MeshBuffers b = to_buffers(tovrik::testing::sphere(112, 15.0));  // about 50,000 triangles
  b.points.col(0).array() += 45.0;
  Job job(1, "Combine", {}, {}, [](JobContext&) { return std::any(); });
  JobContext ctx(job);
  for (auto _ : state) {
    const BooleanOutcome outcome =
        boolean_job(ctx, a, b, Operation::UNION, std::nullopt, std::nullopt);
    benchmark::DoNotOptimize(outcome.overlap_volume);
    state.counters["triangles"] = static_cast<double>(outcome.result->mesh->GetNumberOfCells());
  }
  state.counters["b_triangles"] = static_cast<double>(b.triangles.rows());
}
BENCHMARK(BM_BooleanJobLargePair)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
