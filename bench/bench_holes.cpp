// Hole finding on a 5-million-triangle scan, against one std::sort of the scan's
// 3m undirected edge keys in the same run. (VTK's vtkFeatureEdges, the boundary
// filter a user would otherwise call, fails to allocate on this mesh in VTK 9.1.)
// The counter "ratio" is find_holes time / sort time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "timing.h"
#include "tovrik/corpus.h"
#include "tovrik/holes.h"
#include "tovrik/topology.h"

using namespace tovrik;

namespace {

using tovrik::bench::seconds_of;

const Mesh& scan_5m() {
  static const Mesh mesh = [] {
    Mesh m = large_scan(5.0).mesh;
    prepare_for_sharing(m);
    return m;
  }();
  return mesh;
}

}  // namespace

static void BM_FindHolesVsSort5M(benchmark::State& state) {
  const Mesh& mesh = scan_5m();
  const TriangleArray faces = faces_of(mesh);
  const IdArray keys = edge_keys(faces, mesh->GetNumberOfPoints(), false);
  double ours = 0, anchor = 0;
  std::size_t holes = 0;
  for (auto _ : state) {
    const double t = seconds_of([&] {
      const auto found = find_holes(mesh);
      holes = found.size();
      benchmark::DoNotOptimize(found.data());
    });
    state.SetIterationTime(t);
    ours += t;
    std::vector<std::int64_t> copy(keys.data(), keys.data() + keys.size());
    anchor += seconds_of([&] { std::sort(copy.begin(), copy.end()); });
    benchmark::DoNotOptimize(copy.data());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["triangles"] = static_cast<double>(faces.rows());
  state.counters["holes"] = static_cast<double>(holes);
  state.counters["sort_ms"] = 1e3 * anchor / n;
  state.counters["ratio"] = ours / anchor;
}
BENCHMARK(BM_FindHolesVsSort5M)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
