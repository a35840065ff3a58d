// Region labels of a 2,000,000-triangle mesh against VTK's connectivity filter
// extracting and colouring all regions of the same mesh, in the same run. The
// counter "ratio" is face_region_labels time / filter time.
#include <benchmark/benchmark.h>

#include <chrono>

#include <vtkPolyDataConnectivityFilter.h>

#include "support/fixtures.h"
#include "tovrik/core/selection.h"

using namespace tovrik;

namespace {
using Clock = std::chrono::steady_clock;

template <class F>
double seconds_of(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Two spheres side by side, so that there is more than one region to find.
const Mesh& two_spheres() {
  static Mesh mesh = [] {
    MeshBuffers a = to_buffers(tovrik::testing::large_sphere(1'000'000));
    MeshBuffers out;
    out.points.resize(2 * a.points.rows(), 3);
    out.points.topRows(a.points.rows()) = a.points;
    out.points.bottomRows(a.points.rows()) = a.points;
    out.points.bottomRows(a.points.rows()).col(0).array() += 150.0;
    out.triangles.resize(2 * a.triangles.rows(), 3);
    out.triangles.topRows(a.triangles.rows()) = a.triangles;
    out.triangles.bottomRows(a.triangles.rows()) = a.triangles.array() + a.points.rows();
    Mesh m = mesh_from_buffers(out);
    prepare_for_sharing(m);
    return m;
  }();
  return mesh;
}
}  // namespace

static void BM_FaceRegionLabelsVsConnectivity2M(benchmark::State& state) {
  const Mesh& mesh = two_spheres();
  double ours = 0, vtk = 0;
  for (auto _ : state) {
    const double t = seconds_of([&] {
      IdArray labels = face_region_labels(mesh);
      benchmark::DoNotOptimize(labels.data());
    });
    state.SetIterationTime(t);
    ours += t;
    vtk += seconds_of([&] {
      auto filter = vtkSmartPointer<vtkPolyDataConnectivityFilter>::New();
      filter->SetInputData(mesh);
      filter->SetExtractionModeToAllRegions();
      filter->ColorRegionsOn();
      filter->Update();
      benchmark::DoNotOptimize(filter->GetOutput()->GetNumberOfCells());
    });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["triangles"] = static_cast<double>(mesh->GetNumberOfCells());
  state.counters["vtk_ms"] = 1e3 * vtk / n;
  state.counters["ratio"] = ours / vtk;
}
BENCHMARK(BM_FaceRegionLabelsVsConnectivity2M)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
