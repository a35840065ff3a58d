// The Boolean against CGAL's bare corefinement in the same run: the union of two
// spheres of about 524,288 triangles offset by half a radius. Ours includes both
// solid checks, the snap, the source labels and the shared-surface credit; the
// anchor is corefine_and_compute_union on the same placed surfaces (copied outside
// the timing, since corefinement changes its inputs). Counters: both medians and
// spreads over five alternating rounds, and "ratio" = ours / anchor of the medians.
#include <benchmark/benchmark.h>

#include <CGAL/Polygon_mesh_processing/corefinement.h>

#include "cgal_surface.h"
#include "support/fixtures.h"
#include "timing.h"
#include "tovrik/booleans.h"

using namespace tovrik;

namespace {

using SM = bench::CgalSurface;
using bench::surface_of;

void BM_UnionOfOffsetSpheres(benchmark::State& state) {
  const MeshBuffers a = to_buffers(tovrik::testing::large_sphere(524288));
  MeshBuffers b = a;
  b.points.col(0).array() += 25.0;  // half of the radius 50
  const SM sa = surface_of(a), sb = surface_of(b);
  double triangles = 0.0;
  const auto ours = [&] {
    BooleanResult r;
    const double s = tovrik::bench::seconds_of([&] { r = boolean(a, b, Operation::UNION); });
    benchmark::DoNotOptimize(r.volume);
    triangles = static_cast<double>(r.mesh->GetNumberOfCells());
    return s;
  };
  const auto anchor = [&] {
    SM first = sa, second = sb, out;
    return tovrik::bench::seconds_of(
        [&] { CGAL::Polygon_mesh_processing::corefine_and_compute_union(first, second, out); });
  };
  tovrik::bench::Paired paired;
  for (auto _ : state) {
    // Both sides once to warm caches and allocators, then five rounds in which
    // each side runs first in turn.
    ours();
    anchor();
    for (int round = 0; round < 5; ++round) {
      if (round % 2 == 0) {
        const double o = ours();
        paired.add(o, anchor());
      } else {
        const double c = anchor();
        paired.add(ours(), c);
      }
    }
  }
  paired.report(state);
  state.counters["triangles"] = triangles;
}
BENCHMARK(BM_UnionOfOffsetSpheres)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
