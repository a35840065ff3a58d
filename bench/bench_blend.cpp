// The band toolkit on a 1,000,000-triangle labelled surface whose band holds about
// 2% of its triangles: the distance from the seam (bounded Dijkstra) and one
// refinement of the band to half its edge length.
#include <benchmark/benchmark.h>

#include "support/fixtures.h"
#include "tovrik/blend.h"

using namespace tovrik;

namespace {

struct Band {
  MeshBuffers mesh;
  Labels source;
  double radius = 0.0, edge = 0.0;
};

// A sphere of radius 50 whose cap above z = 20 comes from B; the radius is chosen
// so that the band holds about 2% of the triangles.
const Band& band() {
  static const Band b = [] {
    Band out;
    out.mesh = to_buffers(tovrik::testing::large_sphere(1000000));
    const auto& p = out.mesh.points;
    const auto& f = out.mesh.triangles;
    out.source.resize(f.rows());
    double total = 0;
    for (Eigen::Index t = 0; t < f.rows(); ++t) {
      out.source[t] = (p(f(t, 0), 2) + p(f(t, 1), 2) + p(f(t, 2), 2)) / 3 > 20.0 ? 1 : 0;
      total += (p.row(f(t, 0)) - p.row(f(t, 1))).norm();
    }
    out.edge = total / f.rows();
    out.radius = 0.01 * 3.14159265 * 50.0;  // 2% of the sphere's height band, both sides
    return out;
  }();
  return b;
}

void BM_SeamDistance(benchmark::State& state) {
  const Band& b = band();
  for (auto _ : state) {
    const Lengths d = _distance(b.mesh.points, b.mesh.triangles, b.source, b.radius);
    benchmark::DoNotOptimize(d.data());
    state.counters["band_vertices"] = static_cast<double>((d.array() <= b.radius).count());
  }
  state.counters["triangles"] = static_cast<double>(b.mesh.triangles.rows());
}
BENCHMARK(BM_SeamDistance)->Unit(benchmark::kMillisecond);

void BM_RefineBand(benchmark::State& state) {
  const Band& b = band();
  for (auto _ : state) {
    const RefinedBand r = refine_band(b.mesh.points, b.mesh.triangles, b.source, b.radius, 0.5 * b.edge);
    benchmark::DoNotOptimize(r.points.data());
    state.counters["added_triangles"] = static_cast<double>(r.faces.rows() - b.mesh.triangles.rows());
  }
}
BENCHMARK(BM_RefineBand)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
