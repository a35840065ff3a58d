// Reading and writing a 3MF package of about 2,000,000 triangles.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "support/fixtures.h"
#include "tovrik/threemf.h"

namespace {

using namespace tovrik;

// The sphere is built on the first call and kept until the process ends, so both benchmarks share
// one mesh. Each calls this before its timed loop or after it, never inside.
const Mesh& big_mesh() {
  static const Mesh mesh = tovrik::testing::large_sphere(2'000'000);
  return mesh;
}

// A temporary folder for the files, removed when the benchmarks end.
struct BenchDir {
  std::filesystem::path path = tovrik::testing::make_temp_dir("bench-threemf");
  // The error code overload leaves a failed delete unreported, because throwing from a destructor
  // at exit would end the process.
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::filesystem::path& bench_dir() {
  static const BenchDir dir;
  return dir.path;
}

void BM_write_3mf_2M(benchmark::State& state) {
  const std::vector<ThreeMFItem> items = {{"sphere", big_mesh(), Matrix4::Identity(), Units::MILLIMETER}};
  for (auto _ : state) write_3mf(bench_dir() / "big.3mf", items, Units::MILLIMETER);
  state.counters["triangles"] = static_cast<double>(big_mesh()->GetNumberOfCells());
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(bench_dir() / "big.3mf")) / 1e6;
}
BENCHMARK(BM_write_3mf_2M)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_read_3mf_2M(benchmark::State& state) {
  const std::filesystem::path path = bench_dir() / "read.3mf";
  // The read benchmark has its own file, so it also works when a filter leaves out the write
  // benchmark. Writing happens before the loop and is not timed.
  if (!std::filesystem::exists(path))
    write_3mf(path, {{"sphere", big_mesh(), Matrix4::Identity(), Units::MILLIMETER}}, Units::MILLIMETER);
  for (auto _ : state) {
    ThreeMFImport read = read_3mf(path);
    // Taking front() needs at least one item; the package was written with exactly one.
    benchmark::DoNotOptimize(read.items.front().mesh.GetPointer());
  }
  state.counters["triangles"] = static_cast<double>(big_mesh()->GetNumberOfCells());
}
BENCHMARK(BM_read_3mf_2M)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
