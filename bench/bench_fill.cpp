// The least-area patch of a 1,000-point rim (the tight patch's search) alone; its
// comparison with CGAL's triangulate_hole_polyline on the same rim, both timed in
// one run, is in bench/cgal_fill.cpp. And the Fill Holes job over every hole of
// the sample scan and of a 1,000,000-triangle scan with 200 small holes, both
// methods: with the face index each hole sees only the faces near it, so the cost
// follows the holes, not the mesh.
#include <benchmark/benchmark.h>

#include <numeric>

#include "fill_meshes.h"
#include "tovrik/core/jobs.h"
#include "tovrik/corpus.h"
#include "tovrik/fill.h"
#include "tovrik/fill_internal.h"
#include "tovrik/holes.h"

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

namespace {

// A scan-like stone of about 1,000,000 triangles with 200 small holes.
const Mesh& holed_scan() {
  static const Mesh mesh = holed_stone(200);
  return mesh;
}

void run_fill_job(benchmark::State& state, vtkPolyData* mesh, const FillSettings& settings) {
  const std::vector<Hole> holes = find_holes(mesh);
  Job job(1, "Fill", {}, {}, [](JobContext&) { return std::any(); });
  JobContext ctx(job);
  std::size_t filled = 0;
  for (auto _ : state) {
    const FillResult r = fill_job(ctx, mesh, holes, settings);
    filled = r.filled().size();
    benchmark::DoNotOptimize(r.mesh.Get());
  }
  state.counters["holes"] = static_cast<double>(holes.size());
  state.counters["filled"] = static_cast<double>(filled);
  state.counters["triangles"] = static_cast<double>(mesh->GetNumberOfCells());
}

void BM_FillJobManyHolesPlane(benchmark::State& state) {
  static const Case sample = many_holes();
  run_fill_job(state, sample.mesh, FillSettings{});
}
void BM_FillJobManyHolesCurved(benchmark::State& state) {
  static const Case sample = many_holes();
  FillSettings settings;
  settings.method = std::string(CURVED);
  run_fill_job(state, sample.mesh, settings);
}
void BM_FillJobScan1M200HolesPlane(benchmark::State& state) { run_fill_job(state, holed_scan(), FillSettings{}); }
void BM_FillJobScan1M200HolesCurved(benchmark::State& state) {
  FillSettings settings;
  settings.method = std::string(CURVED);
  run_fill_job(state, holed_scan(), settings);
}

BENCHMARK(BM_FillJobManyHolesPlane)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FillJobManyHolesCurved)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FillJobScan1M200HolesPlane)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FillJobScan1M200HolesCurved)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
