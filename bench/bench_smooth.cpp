// Smoothing on scan-sized meshes against the VTK filters a user would otherwise
// call, in the same run on the same input: Taubin smoothing, 10 passes, of the whole
// mesh against vtkSmoothPolyDataFilter with 10 iterations (the target is at most half
// its time), with vtkWindowedSincPolyDataFilter at 10 iterations reported beside it.
// Each iteration times both sides one after the other; the counters are medians over
// the iterations: "ratio" is our time / vtkSmoothPolyDataFilter's, "ratio_lo" and
// "ratio_hi" the smallest and largest per-iteration ratios, "sinc_ratio" our time /
// the windowed-sinc filter's. "crossing_ms" is what one search for self-intersections
// of the whole smoothed mesh takes (the check smoothing leaves out above
// SELF_INTERSECTION_LIMIT moved triangles). Inputs: noisy spheres of 1M and 2M
// triangles, the corpus's 1M-triangle scan (open, three holes), and the Stanford
// bunny (a real range scan) cut twice into 1.1M triangles.
//
// Two smaller cases: ten chosen triangles of the 2M mesh, which must cost far less
// than the whole-mesh run, and a CAD-like solid whose smoothing folds it (graded
// cuts, triangles 0.02 to 41 long side by side), where the vertices that would
// cross are kept in place.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <vtkLinearSubdivisionFilter.h>
#include <vtkSmoothPolyDataFilter.h>
#include <vtkWindowedSincPolyDataFilter.h>

#include "support/fixtures.h"
#include "timing.h"
#include "tovrik/corpus.h"
#include "tovrik/geometry.h"
#include "tovrik/printcheck.h"
#include "tovrik/smooth.h"

using namespace tovrik;
using tovrik::bench::seconds_of;

namespace {

// A sphere of about `triangles` triangles with scan-like noise along the normals.
Mesh noisy_sphere(long triangles) {
  MeshBuffers b = to_buffers(tovrik::testing::large_sphere(triangles));
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0.0, 0.02);
  for (Eigen::Index i = 0; i < b.points.rows(); ++i) b.points.row(i) *= 1.0 + noise(random) / 50.0;
  Mesh m = mesh_from_buffers(b);
  prepare_for_sharing(m);
  return m;
}

const Mesh& sphere_1m() {
  static const Mesh mesh = noisy_sphere(1'000'000);
  return mesh;
}

const Mesh& sphere_2m() {
  static const Mesh mesh = noisy_sphere(2'000'000);
  return mesh;
}

const Mesh& corpus_scan_1m() {
  static const Mesh mesh = [] {
    Mesh m = large_scan(1.0).mesh;
    prepare_for_sharing(m);
    return m;
  }();
  return mesh;
}

// The bunny with every triangle cut into 16 (two rounds of linear subdivision), or
// none when the shared data is not there.
const Mesh& bunny_1m() {
  static const Mesh mesh = []() -> Mesh {
    const auto path = tovrik::testing::data_file("stanford-bunny.obj");
    if (!path) return nullptr;
    vtkNew<vtkLinearSubdivisionFilter> cut;
    cut->SetInputData(load_surface(*path));
    cut->SetNumberOfSubdivisions(2);
    cut->Update();
    Mesh m = deep_copy(cut->GetOutput());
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

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t k = values.size();
  return k % 2 ? values[k / 2] : 0.5 * (values[k / 2 - 1] + values[k / 2]);
}

void whole_mesh_against_vtk(benchmark::State& state, const Mesh& mesh) {
  if (!mesh) {
    state.SkipWithError("the shared test meshes are not there");
    return;
  }
  std::vector<double> ours, laplacian, sinc, ratios;
  SmoothResult last;
  for (auto _ : state) {
    const double t = seconds_of([&] {
      last = smooth(mesh);
      benchmark::DoNotOptimize(last.max_displacement);
    });
    state.SetIterationTime(t);
    ours.push_back(t);
    laplacian.push_back(seconds_of_laplacian_filter(mesh));
    sinc.push_back(seconds_of_sinc_filter(mesh));
    ratios.push_back(ours.back() / laplacian.back());
  }
  const MeshBuffers smoothed = to_buffers(last.mesh);
  const double crossing = seconds_of([&] {
    benchmark::DoNotOptimize(self_intersections(smoothed.points, smoothed.triangles).size());
  });
  state.counters["triangles"] = static_cast<double>(mesh->GetNumberOfPolys());
  state.counters["ours_ms"] = 1e3 * median(ours);
  state.counters["vtk_smooth_ms"] = 1e3 * median(laplacian);
  state.counters["vtk_sinc_ms"] = 1e3 * median(sinc);
  state.counters["ratio"] = median(ratios);
  state.counters["ratio_lo"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_hi"] = *std::max_element(ratios.begin(), ratios.end());
  std::vector<double> sinc_ratios;
  for (std::size_t k = 0; k < ours.size(); ++k) sinc_ratios.push_back(ours[k] / sinc[k]);
  state.counters["sinc_ratio"] = median(sinc_ratios);
  state.counters["crossing_ms"] = 1e3 * crossing;
  state.counters["checked"] = last.crossings_checked ? 1 : 0;
}

}  // namespace

static void BM_SmoothTaubin10VsVtk1M(benchmark::State& state) { whole_mesh_against_vtk(state, sphere_1m()); }
BENCHMARK(BM_SmoothTaubin10VsVtk1M)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_SmoothTaubin10VsVtk2M(benchmark::State& state) { whole_mesh_against_vtk(state, sphere_2m()); }
BENCHMARK(BM_SmoothTaubin10VsVtk2M)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_SmoothTaubin10VsVtkCorpusScan1M(benchmark::State& state) {
  whole_mesh_against_vtk(state, corpus_scan_1m());
}
BENCHMARK(BM_SmoothTaubin10VsVtkCorpusScan1M)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_SmoothTaubin10VsVtkBunny1M(benchmark::State& state) { whole_mesh_against_vtk(state, bunny_1m()); }
BENCHMARK(BM_SmoothTaubin10VsVtkBunny1M)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_SmoothTenChosenTriangles2M(benchmark::State& state) {
  const Mesh& mesh = sphere_2m();
  IdArray chosen(10);
  for (int k = 0; k < 10; ++k) chosen[k] = 1'000'000 + k;
  for (auto _ : state) {
    SmoothResult r = smooth(mesh, {}, chosen);
    benchmark::DoNotOptimize(r.max_displacement);
  }
  state.counters["triangles"] = static_cast<double>(mesh->GetNumberOfPolys());
}
BENCHMARK(BM_SmoothTenChosenTriangles2M)->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_SmoothFoldingCadSolid(benchmark::State& state) {
  // Finer cuts of the tests' graded slab: 100 × 10 × 0.5, long faces cut at
  // x = 100·(i/64)⁴ and every 0.25 across.
  std::vector<double> xs, ys;
  for (int i = 0; i <= 64; ++i) xs.push_back(100.0 * std::pow(i / 64.0, 4.0));
  for (int j = 0; j <= 40; ++j) ys.push_back(0.25 * j);
  const Mesh mesh = tovrik::testing::gridded_box(xs, ys, {0.0, 0.5});
  SmoothResult r;
  for (auto _ : state) {
    r = smooth(mesh);
    benchmark::DoNotOptimize(r.max_displacement);
  }
  state.counters["triangles"] = static_cast<double>(mesh->GetNumberOfPolys());
  state.counters["held"] = static_cast<double>(r.held_vertices);
}
BENCHMARK(BM_SmoothFoldingCadSolid)->Unit(benchmark::kMillisecond)->Iterations(3);
