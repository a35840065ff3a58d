// Cleanup with every step on a 1,000,000-triangle STL soup (3,000,000 unshared
// points), against what a user would otherwise run on the same soup: VTK's point
// merge (vtkCleanPolyData) followed by its winding repair (vtkPolyDataNormals with
// consistency and auto-orientation, splitting off), timed alternately in the same
// run: the soup of a generated closed scan in the scan's order, the same soup with
// its triangles shuffled and a tenth of them reversed (as a file written by another
// program may hold them: nothing near in the file is near in space, and the winding
// has to be mended), and the soup of the Stanford bunny refined to 1.1 million
// triangles (open at its base). Counters: medians and spreads of both sides in ms,
// "ratio" = median cleanup / median VTK, and the load average.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include <vtkCleanPolyData.h>
#include <vtkPolyDataNormals.h>

#include "real_scans.h"
#include "support/fixtures.h"
#include "timing.h"
#include "tovrik/cleanup.h"
#include "tovrik/topology.h"

using namespace tovrik;
using tovrik::bench::Paired;
using tovrik::bench::seconds_of;

namespace {

const Mesh* soup(int which) {
  static std::map<int, Mesh> cache;
  auto it = cache.find(which);
  if (it == cache.end()) {
    Mesh mesh;
    if (which == 0) {
      mesh = mesh_from_buffers(tovrik::bench::soup_of(to_buffers(tovrik::testing::large_sphere(1'000'000))));
    } else if (which == 2) {
      MeshBuffers scan = to_buffers(tovrik::testing::large_sphere(1'000'000));
      std::mt19937_64 random(7);
      std::vector<Eigen::Index> order(static_cast<std::size_t>(scan.triangles.rows()));
      std::iota(order.begin(), order.end(), Eigen::Index{0});
      std::shuffle(order.begin(), order.end(), random);
      TriangleArray shuffled(scan.triangles.rows(), 3);
      for (std::size_t i = 0; i < order.size(); ++i) {
        shuffled.row(static_cast<Eigen::Index>(i)) = scan.triangles.row(order[i]);
        if (i % 10 == 3) std::swap(shuffled(static_cast<Eigen::Index>(i), 1), shuffled(static_cast<Eigen::Index>(i), 2));
      }
      scan.triangles = std::move(shuffled);
      mesh = mesh_from_buffers(tovrik::bench::soup_of(scan));
    } else if (const auto b = tovrik::bench::bunny(2)) {
      mesh = mesh_from_buffers(tovrik::bench::soup_of(*b));
    }
    if (mesh) prepare_for_sharing(mesh);
    it = cache.emplace(which, mesh).first;
  }
  return it->second ? &it->second : nullptr;
}

void against_vtk(benchmark::State& state, const Mesh& soup) {
  Paired times;
  std::int64_t after = 0;
  for (auto _ : state) {
    const double t = seconds_of([&] {
      const CleanupResult r = cleanup(soup);
      after = r.report.vertices_after;
      benchmark::DoNotOptimize(r.mesh.Get());
    });
    state.SetIterationTime(t);
    times.add(t, seconds_of([&] {
      auto clean = vtkSmartPointer<vtkCleanPolyData>::New();
      clean->SetInputData(soup);
      clean->ToleranceIsAbsoluteOff();
      clean->SetTolerance(DEFAULT_MERGE_TOLERANCE);
      auto normals = vtkSmartPointer<vtkPolyDataNormals>::New();
      normals->SetInputConnection(clean->GetOutputPort());
      normals->ConsistencyOn();
      normals->AutoOrientNormalsOn();
      normals->SplittingOff();
      normals->Update();
      benchmark::DoNotOptimize(normals->GetOutput()->GetNumberOfCells());
    }));
  }
  times.report(state);
  state.counters["triangles"] = static_cast<double>(soup->GetNumberOfPolys());
  state.counters["vertices_after"] = static_cast<double>(after);
}

}  // namespace

static void BM_CleanupVsVtkSoup1M(benchmark::State& state) { against_vtk(state, *soup(0)); }
BENCHMARK(BM_CleanupVsVtkSoup1M)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_CleanupVsVtkShuffledFlippedSoup1M(benchmark::State& state) { against_vtk(state, *soup(2)); }
BENCHMARK(BM_CleanupVsVtkShuffledFlippedSoup1M)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_CleanupVsVtkBunnySoup(benchmark::State& state) {
  const Mesh* mesh = soup(1);
  if (!mesh) return state.SkipWithError("the shared test data (stanford-bunny.obj) is not there");
  against_vtk(state, *mesh);
}
BENCHMARK(BM_CleanupVsVtkBunnySoup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
