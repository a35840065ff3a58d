// The voxel rebuilds: the distance transform on a 300³ grid beside VTK's
// vtkImageEuclideanDistance on the same grid (counter "ratio" = ours / VTK's, both
// timed in each iteration); Make solid of the 1M-triangle scan at detail 200 and at
// the largest grid allowed (MAX_VOXELS), each with its peak resident memory; Hollow
// of a closed 1M-triangle stone with a 2 mm wall.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include <vtkImageData.h>
#include <vtkImageEuclideanDistance.h>
#include <vtkNew.h>
#include <vtkPointData.h>
#include <vtkUnsignedCharArray.h>

#include "solidify_meshes.h"
#include "timing.h"
#include "tovrik/solidify.h"
#include "tovrik/solidify_internal.h"

using namespace tovrik;

namespace {

// A 300³ grid whose features are a sphere shell of radius 120 voxels and a plane.
struct EdtCase {
  Grid grid;
  VoxelMask feature;
};

const EdtCase& edt_case() {
  static const EdtCase c = [] {
    EdtCase out;
    out.grid.shape = {300, 300, 300};
    out.grid.spacing = 1.0;
    out.feature.assign(static_cast<std::size_t>(out.grid.count()), 0);
    for (std::int64_t e = 0; e < out.grid.count(); ++e) {
      const Eigen::Vector3d p = out.grid.position(e) - Eigen::Vector3d(150, 150, 150);
      if (std::abs(p.norm() - 120.0) < 0.5 || (e % 300 == 40 && (e / 300) % 300 < 200)) out.feature[e] = 1;
    }
    return out;
  }();
  return c;
}

double vtk_distance_seconds(const EdtCase& c) {
  vtkNew<vtkImageData> image;
  image->SetDimensions(300, 300, 300);
  vtkNew<vtkUnsignedCharArray> values;
  values->SetNumberOfValues(static_cast<vtkIdType>(c.feature.size()));
  // VTK measures to the points of value 0.
  for (std::size_t e = 0; e < c.feature.size(); ++e) values->SetValue(static_cast<vtkIdType>(e), c.feature[e] ? 0 : 1);
  image->GetPointData()->SetScalars(values);
  vtkNew<vtkImageEuclideanDistance> distance;
  distance->SetInputData(image);
  distance->InitializeOn();
  distance->ConsiderAnisotropyOn();
  distance->SetAlgorithmToSaito();
  return bench::seconds_of([&] { distance->Update(); });
}

void BM_DistanceTransform300BesideVtk(benchmark::State& state) {
  const EdtCase& c = edt_case();
  double ours = 0.0, theirs = 0.0;
  VoxelField field;
  for (auto _ : state) {
    ours += bench::seconds_of([&] { _distance_transform(c.grid, c.feature, 1.0, field); });
    theirs += vtk_distance_seconds(c);
    benchmark::DoNotOptimize(field.data());
  }
  state.counters["ours_s"] = ours / state.iterations();
  state.counters["vtk_s"] = theirs / state.iterations();
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_DistanceTransform300BesideVtk)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Runs the rebuild once with its time and the rise of peak resident memory as counters.
template <class Run>
SolidResult measured(benchmark::State& state, Run&& run) {
  SolidResult r;
  double seconds = 0.0;
  const double peak = bench::peak_mb_of([&] { seconds = bench::seconds_of([&] { r = run(); }); });
  state.counters["seconds"] = seconds;
  state.counters["peak_mb"] = peak;
  state.counters["voxels_m"] = static_cast<double>(r.voxels) / 1e6;
  state.counters["triangles"] = static_cast<double>(r.mesh->GetNumberOfCells());
  return r;
}

void BM_MakeSolidScan1mDetail200(benchmark::State& state) {
  const Mesh& scan = bench::scan_1m();
  const double spacing = spacing_for(scan, 200);
  for (auto _ : state) measured(state, [&] { return make_solid(scan, spacing, bench::SCAN_GAP); });
}
BENCHMARK(BM_MakeSolidScan1mDetail200)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The finest detail whose grid still fits MAX_VOXELS.
int largest_detail(vtkPolyData* mesh, double gap) {
  int low = 8, high = 2000;
  while (high - low > 1) {
    const int mid = (low + high) / 2;
    const double s = spacing_for(mesh, mid);
    try {
      _grid(mesh, s, std::max(gap / 2.0, s));
      low = mid;
    } catch (const SolidifyError&) {
      high = mid;
    }
  }
  return low;
}

void BM_MakeSolidScan1mLargestGrid(benchmark::State& state) {
  const Mesh& scan = bench::scan_1m();
  const int detail = largest_detail(scan, bench::SCAN_GAP);
  const double spacing = spacing_for(scan, detail);
  for (auto _ : state) {
    measured(state, [&] { return make_solid(scan, spacing, bench::SCAN_GAP); });
    state.counters["detail"] = detail;
    state.counters["under_3gb"] = state.counters["peak_mb"] < 3072.0 ? 1 : 0;
  }
}
BENCHMARK(BM_MakeSolidScan1mLargestGrid)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_HollowClosedStone1mWall2(benchmark::State& state) {
  const Mesh& stone = bench::closed_stone_1m();
  const double spacing = spacing_for(stone, 200);
  for (auto _ : state) {
    const SolidResult r = measured(state, [&] { return hollow(stone, 2.0, spacing); });
    state.counters["inner_triangles"] = static_cast<double>(r.inner->GetNumberOfCells());
  }
}
BENCHMARK(BM_HollowClosedStone1mWall2)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
