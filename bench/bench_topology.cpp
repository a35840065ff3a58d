// Topology helpers on scan-sized meshes, each against its anchor in the same run:
// edge_stats and welded_ids against one std::sort of the mesh's 3m undirected edge
// keys (2,000,000 triangles), and edge_stats against VTK's vtkFeatureEdges at
// 200,000 triangles. The counters "ratio" are helper time / anchor time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include <vtkFeatureEdges.h>

#include "support/fixtures.h"
#include "tovrik/topology.h"

using namespace tovrik;

namespace {

using Clock = std::chrono::steady_clock;

struct Fixture {
  Mesh mesh;
  TriangleArray faces;
  PointArray points;
};

// Returns the fixture for a triangle count, building it on the first request and reusing it later,
// so the three 2,000,000-triangle benchmarks share one. References stay valid when another size is
// added, because std::map does not move its existing elements.
const Fixture& mesh_of(long triangles) {
  static std::map<long, Fixture> cache;
  auto it = cache.find(triangles);
  if (it == cache.end()) {
    Fixture f;
    f.mesh = tovrik::testing::large_sphere(triangles);
    f.faces = faces_of(f.mesh);
    f.points = to_buffers(f.mesh).points;
    it = cache.emplace(triangles, std::move(f)).first;
  }
  return it->second;
}

// Sorts a fresh copy, made before the clock starts. Sorting the keys themselves would hand every
// later round an already sorted input and change what the anchor measures.
double seconds_of_sort(const IdArray& keys) {
  std::vector<std::int64_t> copy(keys.data(), keys.data() + keys.size());
  const auto t0 = Clock::now();
  std::sort(copy.begin(), copy.end());
  const auto t1 = Clock::now();
  benchmark::DoNotOptimize(copy.data());
  return std::chrono::duration<double>(t1 - t0).count();
}

template <class F>
double seconds_of(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Times the helper (reported as the benchmark's time) and the key sort alternately.
template <class F>
void against_sort(benchmark::State& state, const Fixture& f, F&& helper) {
  // Three keys per triangle, so about 6,000,000 for 2,000,000 triangles. They are made once before
  // the loop and count towards neither side.
  const IdArray keys = edge_keys(f.faces, f.points.rows(), false);
  double helper_total = 0, sort_total = 0;
  for (auto _ : state) {
    const double h = seconds_of(helper);
    // Only the helper's time is reported to the library; the sort in the same iteration shows up
    // just in the counters.
    state.SetIterationTime(h);
    helper_total += h;
    sort_total += seconds_of_sort(keys);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["triangles"] = static_cast<double>(f.faces.rows());
  state.counters["sort_ms"] = 1e3 * sort_total / n;
  // Both totals cover the same iterations, so their quotient equals the ratio of the means. With 5
  // iterations, totals of 1.5 s and 3 s give a ratio of 0.5 and a sort_ms of 600.
  state.counters["ratio"] = helper_total / sort_total;
}

}  // namespace

static void BM_EdgeStatsVsSort2M(benchmark::State& state) {
  const Fixture& f = mesh_of(2'000'000);
  against_sort(state, f, [&] {
    // The result is destroyed inside the lambda, so freeing it is part of the helper's time.
    EdgeStats s = edge_stats(f.faces, f.points.rows());
    benchmark::DoNotOptimize(s.boundary.data());
  });
}
// Manual time is needed here: without it the library would time the whole loop body, including the
// key sort.
BENCHMARK(BM_EdgeStatsVsSort2M)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_WeldedIdsVsSort2M(benchmark::State& state) {
  const Fixture& f = mesh_of(2'000'000);
  against_sort(state, f, [&] {
    IdArray w = welded_ids(f.points);
    benchmark::DoNotOptimize(w.data());
  });
}
BENCHMARK(BM_WeldedIdsVsSort2M)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_EdgeStatsVsFeatureEdges200k(benchmark::State& state) {
  const Fixture& f = mesh_of(200'000);
  double helper_total = 0, vtk_total = 0;
  for (auto _ : state) {
    const double h = seconds_of([&] {
      // From the mesh, as a caller holding a scene mesh would start.
      TriangleArray faces = faces_of(f.mesh);
      EdgeStats s = edge_stats(faces, f.mesh->GetNumberOfPoints());
      benchmark::DoNotOptimize(s.boundary.data());
    });
    state.SetIterationTime(h);
    helper_total += h;
    vtk_total += seconds_of([&] {
      // A new filter each round, since a VTK filter whose input has not changed does no work on a
      // second Update.
      auto filter = vtkSmartPointer<vtkFeatureEdges>::New();
      filter->SetInputData(f.mesh);
      filter->BoundaryEdgesOn();
      filter->NonManifoldEdgesOn();
      // On by default in VTK; left on, it would add the work of finding sharp edges by angle.
      filter->FeatureEdgesOff();
      filter->ManifoldEdgesOff();
      filter->Update();
      benchmark::DoNotOptimize(filter->GetOutput()->GetNumberOfCells());
    });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["triangles"] = static_cast<double>(f.faces.rows());
  state.counters["vtk_ms"] = 1e3 * vtk_total / n;
  state.counters["ratio"] = helper_total / vtk_total;
}
BENCHMARK(BM_EdgeStatsVsFeatureEdges200k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

static void BM_DegenerateFaces2M(benchmark::State& state) {
  const Fixture& f = mesh_of(2'000'000);
  for (auto _ : state) {
    Mask m = degenerate_faces(f.points, f.faces);
    benchmark::DoNotOptimize(m.data());
  }
}
// No anchor, manual time or fixed count here: the library chooses the iterations and may call the
// function several times, which the cached fixture keeps cheap.
BENCHMARK(BM_DegenerateFaces2M)->Unit(benchmark::kMillisecond);
