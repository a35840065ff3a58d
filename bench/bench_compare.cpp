// Compare: the signed distances of 1,000,000 points from a closed 1,000,000-triangle
// reference, against vtkDistancePolyDataFilter on the same pair (signed, second
// distance off), alternated in one run. The counter "ratio" is ours / VTK's.
#include <benchmark/benchmark.h>

#include <chrono>

#include <vtkDistancePolyDataFilter.h>

#include "support/fixtures.h"
#include "tovrik/compare.h"

using namespace tovrik;

namespace {

using Clock = std::chrono::steady_clock;

struct Pair {
  Mesh reference = tovrik::testing::large_sphere(1'000'000);
  Mesh compared;
  PointArray points;
  Pair() {
    // About 1,000,000 vertices on a slightly larger, differently tessellated sphere.
    Eigen::Matrix4d grow = Eigen::Matrix4d::Identity();
    grow.topLeftCorner<3, 3>() *= 1.01;
    compared = placed_reference(tovrik::testing::large_sphere(2'000'000), grow);
    points = to_buffers(compared).points;
  }
};

const Pair& pair() {
  static const Pair p;
  return p;
}

void BM_CompareDeviation1M(benchmark::State& state) {
  double ours = 0.0, anchor = 0.0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const Deviation d = deviation(pair().points, pair().reference);
    ours += std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(d.distances.data());
    state.PauseTiming();
    t0 = Clock::now();
    auto filter = vtkSmartPointer<vtkDistancePolyDataFilter>::New();
    filter->SetInputData(0, pair().compared);
    filter->SetInputData(1, pair().reference);
    filter->SignedDistanceOn();
    filter->ComputeSecondDistanceOff();
    filter->Update();
    anchor += std::chrono::duration<double>(Clock::now() - t0).count();
    state.ResumeTiming();
  }
  state.counters["ratio"] = ours / anchor;
  state.counters["vtk_s"] = anchor / static_cast<double>(state.iterations());
  state.counters["points"] = static_cast<double>(pair().points.rows());
}
BENCHMARK(BM_CompareDeviation1M)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
