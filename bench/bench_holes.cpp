// Hole finding against one std::sort of the same mesh's 3m undirected edge keys, timed
// alternately in the same run: on a generated 5-million-triangle scan, and on the
// Stanford bunny as scanned and refined to 1.1 million triangles (its holes at the
// base). (VTK's vtkFeatureEdges, the boundary filter a user would otherwise call,
// fails to allocate on the 5M mesh in VTK 9.1.) Counters: medians and spreads of both
// sides in ms, "ratio" = median find_holes / median sort, and the load average.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <vector>

#include "real_scans.h"
#include "timing.h"
#include "tovrik/corpus.h"
#include "tovrik/holes.h"
#include "tovrik/topology.h"

using namespace tovrik;

namespace {

using tovrik::bench::Paired;
using tovrik::bench::seconds_of;

const Mesh& scan_5m() {
  static const Mesh mesh = [] {
    Mesh m = large_scan(5.0).mesh;
    prepare_for_sharing(m);
    return m;
  }();
  return mesh;
}

const Mesh* bunny_at(int levels) {
  static std::map<int, Mesh> cache;
  auto it = cache.find(levels);
  if (it == cache.end()) {
    const auto b = tovrik::bench::bunny(levels);
    Mesh m = b ? mesh_from_buffers(*b) : Mesh();
    if (m) prepare_for_sharing(m);
    it = cache.emplace(levels, m).first;
  }
  return it->second ? &it->second : nullptr;
}

void against_sort(benchmark::State& state, const Mesh& mesh) {
  const TriangleArray faces = faces_of(mesh);
  const IdArray keys = edge_keys(faces, mesh->GetNumberOfPoints(), false);
  Paired times;
  std::size_t holes = 0;
  for (auto _ : state) {
    const double t = seconds_of([&] {
      const auto found = find_holes(mesh);
      holes = found.size();
      benchmark::DoNotOptimize(found.data());
    });
    state.SetIterationTime(t);
    std::vector<std::int64_t> copy(keys.data(), keys.data() + keys.size());
    times.add(t, seconds_of([&] { std::sort(copy.begin(), copy.end()); }));
    benchmark::DoNotOptimize(copy.data());
  }
  times.report(state);
  state.counters["triangles"] = static_cast<double>(faces.rows());
  state.counters["holes"] = static_cast<double>(holes);
}

}  // namespace

static void BM_FindHolesVsSort5M(benchmark::State& state) { against_sort(state, scan_5m()); }
BENCHMARK(BM_FindHolesVsSort5M)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_FindHolesVsSortBunny(benchmark::State& state) {
  const Mesh* mesh = bunny_at(static_cast<int>(state.range(0)));
  if (!mesh) return state.SkipWithError("the shared test data (stanford-bunny.obj) is not there");
  against_sort(state, *mesh);
}
BENCHMARK(BM_FindHolesVsSortBunny)->Arg(0)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
