// Smoothing on a scan-sized mesh against the VTK filters a user would otherwise
// call, in the same run: Taubin smoothing, 10 passes, of a whole 2,000,000-triangle
// mesh against vtkSmoothPolyDataFilter with 10 iterations (the target is at most half
// its time), with vtkWindowedSincPolyDataFilter at 10 iterations reported beside it.
// The counter "ratio" is our time / vtkSmoothPolyDataFilter's, "sinc_ratio" our time
// / the windowed-sinc filter's. A second case smooths ten chosen triangles of the
// same mesh, which must cost far less than the whole-mesh run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include <vtkSmoothPolyDataFilter.h>
#include <vtkWindowedSincPolyDataFilter.h>

#include "support/fixtures.h"
#include "timing.h"
#include "tovrik/smooth.h"

using namespace tovrik;
using tovrik::bench::seconds_of;

namespace {

// A sphere of about 2,000,000 triangles with scan-like noise along the normals.
const Mesh& noisy_mesh() {
  static const Mesh mesh = [] {
    MeshBuffers b = to_buffers(tovrik::testing::large_sphere(2'000'000));
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 0.02);
    for (Eigen::Index i = 0; i < b.points.rows(); ++i) b.points.row(i) *= 1.0 + noise(random) / 50.0;
    Mesh m = mesh_from_buffers(b);
    prepare_for_sharing(m);
    return m;
  }();
  return mesh;
}

double seconds_of_laplacian_filter(vtkPolyData* mesh) {
  return seconds_of([&] {
    auto filter = vtkSmartPointer<vtkSmoothPolyDataFilter>::New();
    filter->SetInputData(mesh);
    filter->SetNumberOfIterations(10);
    filter->Update();
    benchmark::DoNotOptimize(filter->GetOutput()->GetNumberOfPoints());
  });
}

double seconds_of_sinc_filter(vtkPolyData* mesh) {
  return seconds_of([&] {
    auto filter = vtkSmartPointer<vtkWindowedSincPolyDataFilter>::New();
    filter->SetInputData(mesh);
    filter->SetNumberOfIterations(10);
    filter->Update();
    benchmark::DoNotOptimize(filter->GetOutput()->GetNumberOfPoints());
  });
}

}  // namespace

static void BM_SmoothTaubin10VsVtk2M(benchmark::State& state) {
  const Mesh& mesh = noisy_mesh();
  double ours = 0, laplacian = 0, sinc = 0;
  for (auto _ : state) {
    const double t = seconds_of([&] {
      SmoothResult r = smooth(mesh);
      benchmark::DoNotOptimize(r.max_displacement);
    });
    state.SetIterationTime(t);
    ours += t;
    laplacian += seconds_of_laplacian_filter(mesh);
    sinc += seconds_of_sinc_filter(mesh);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["triangles"] = static_cast<double>(mesh->GetNumberOfPolys());
  state.counters["vtk_smooth_ms"] = 1e3 * laplacian / n;
  state.counters["vtk_sinc_ms"] = 1e3 * sinc / n;
  state.counters["ratio"] = ours / laplacian;
  state.counters["sinc_ratio"] = ours / sinc;
}
BENCHMARK(BM_SmoothTaubin10VsVtk2M)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_SmoothTenChosenTriangles2M(benchmark::State& state) {
  const Mesh& mesh = noisy_mesh();
  IdArray chosen(10);
  for (int k = 0; k < 10; ++k) chosen[k] = 1'000'000 + k;
  for (auto _ : state) {
    SmoothResult r = smooth(mesh, {}, chosen);
    benchmark::DoNotOptimize(r.max_displacement);
  }
  state.counters["triangles"] = static_cast<double>(mesh->GetNumberOfPolys());
}
BENCHMARK(BM_SmoothTenChosenTriangles2M)->Unit(benchmark::kMillisecond)->Iterations(3);
