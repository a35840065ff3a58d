// Sculpting on a 2,000,000-triangle mesh (a tessellated sphere of radius 50):
// - the stroke start (private copy, incidence cache, search grid), cold and with the
//   cache of an earlier stroke, against building a vtkStaticCellLocator on the same
//   mesh, alternated in one run; the counter "ratio" is stroke start / locator build;
// - one dab reaching about 5,000 vertices, after the stroke's first dab (Inflate and
//   Smooth; Smooth runs its full step count);
// - the hit test of a pick segment during a stroke.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

#include <vtkStaticCellLocator.h>

#include "support/fixtures.h"
#include "tovrik/sculpt.h"

using namespace tovrik;
using namespace tovrik::sculpt;

namespace {

using Clock = std::chrono::steady_clock;

const Mesh& scan() {
  static const Mesh mesh = [] {
    Mesh m = tovrik::testing::large_sphere(2'000'000);
    prepare_for_sharing(m);
    return m;
  }();
  return mesh;
}

// The radius that reaches about `vertices` vertices of the sphere.
double radius_for(std::int64_t vertices) {
  const double area = 4.0 * M_PI * 50.0 * 50.0;
  const double density = static_cast<double>(scan()->GetNumberOfPoints()) / area;
  return std::sqrt(static_cast<double>(vertices) / density / M_PI);
}

template <class F>
double seconds_of(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Argument 0: the first stroke on the mesh (builds the incidence cache); 1: a later
// stroke, which reuses the cache of the one before.
void BM_SculptStrokeStart(benchmark::State& state) {
  const bool reuse = state.range(0) == 1;
  std::shared_ptr<Topology> cache;
  if (reuse) cache = Stroke(scan(), Brush{}).topology;
  double ours = 0.0, anchor = 0.0;
  for (auto _ : state) {
    ours += seconds_of([&] {
      Stroke stroke(scan(), Brush{INFLATE, 1.0, 0.5, SMOOTH_FALLOFF}, std::nullopt, cache);
      benchmark::DoNotOptimize(stroke.points.data());
    });
    state.PauseTiming();
    anchor += seconds_of([] {
      auto locator = vtkSmartPointer<vtkStaticCellLocator>::New();
      locator->SetDataSet(scan());
      locator->BuildLocator();
      benchmark::DoNotOptimize(locator.Get());
    });
    state.ResumeTiming();
  }
  state.counters["ratio"] = ours / anchor;
  state.counters["locator_ms"] = 1e3 * anchor / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SculptStrokeStart)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void dab_benchmark(benchmark::State& state, const std::string& kind) {
  const double radius = radius_for(7'800);  // the sphere is sparser at its equator: about 5,000 reached
  Stroke stroke(scan(), Brush{kind, radius, 0.2, SMOOTH_FALLOFF});
  const Eigen::Vector3d centre(50.0, 0.0, 0.0), normal(1.0, 0.0, 0.0);
  std::int64_t reached = stroke.dab(centre, normal);  // the stroke's first dab
  double angle = 0.0;
  for (auto _ : state) {
    // Walk along the surface as a stroke does, a tenth of the radius per dab.
    angle += 0.1 * radius / 50.0;
    const Eigen::Vector3d c(50.0 * std::cos(angle), 50.0 * std::sin(angle), 0.0);
    reached = stroke.dab(c, c.normalized());
  }
  state.counters["reached"] = static_cast<double>(reached);
}

void BM_SculptDabInflate(benchmark::State& state) { dab_benchmark(state, INFLATE); }
BENCHMARK(BM_SculptDabInflate)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_SculptDabSmooth(benchmark::State& state) { dab_benchmark(state, SMOOTH); }
BENCHMARK(BM_SculptDabSmooth)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_SculptHit(benchmark::State& state) {
  const double radius = radius_for(7'800);  // the sphere is sparser at its equator: about 5,000 reached
  auto locator = cell_locator(scan());
  Stroke stroke(scan(), Brush{INFLATE, radius, 0.5, SMOOTH_FALLOFF});
  for (int i = 0; i < 20; ++i) {
    const double a = 0.1 * i * radius / 50.0;
    const Eigen::Vector3d c(50.0 * std::cos(a), 50.0 * std::sin(a), 0.0);
    stroke.dab(c, c.normalized());
  }
  int i = 0;
  for (auto _ : state) {
    const double a = 0.05 * (i++ % 40) * radius / 50.0;
    const Eigen::Vector3d dir(std::cos(a), std::sin(a), 0.0);
    auto hit = stroke.hit(200.0 * dir, Eigen::Vector3d::Zero(), locator);
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_SculptHit)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
