// The defect corpus: building the large scans, and the whole run of the corpus
// writer with the 1M and 5M scans (what `write_corpus --large` does).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "support/fixtures.h"
#include "tovrik/corpus.h"

using namespace tovrik;

static void BM_LargeScanBuild(benchmark::State& state) {
  const double millions = static_cast<double>(state.range(0));
  std::int64_t triangles = 0;
  for (auto _ : state) {
    Case c = large_scan(millions);
    triangles = c.mesh->GetNumberOfPolys();
    benchmark::DoNotOptimize(c.mesh.Get());
  }
  state.counters["triangles"] = static_cast<double>(triangles);
}
BENCHMARK(BM_LargeScanBuild)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(1);

static void BM_WriteCorpus(benchmark::State& state) {
  const bool large = state.range(0) != 0;
  const std::filesystem::path folder = tovrik::testing::make_temp_dir("bench-corpus");
  std::uintmax_t bytes = 0;
  for (auto _ : state) {
    write_corpus(folder, large);
    state.PauseTiming();
    bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) bytes += entry.file_size();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(folder);
  state.counters["MB written"] = static_cast<double>(bytes) / 1e6;
}
// Arg 0: the 17 cases only; arg 1: the whole --large run.
BENCHMARK(BM_WriteCorpus)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);
