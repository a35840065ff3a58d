// The Boolean against CGAL's bare corefinement in the same run: the union of two
// spheres of about 524,288 triangles offset by half a radius. Ours includes both
// solid checks, the snap, the source labels and the shared-surface credit; the
// anchor is corefine_and_compute_union on the same placed surfaces (copied outside
// the timing, since corefinement changes its inputs). Counter "ratio" = ours / anchor.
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
  double anchor = 0.0, ours = 0.0;
  for (auto _ : state) {
    BooleanResult r;
    ours += tovrik::bench::seconds_of([&] { r = boolean(a, b, Operation::UNION); });
    benchmark::DoNotOptimize(r.volume);
    state.PauseTiming();
    SM first = sa, second = sb, out;
    anchor += tovrik::bench::seconds_of(
        [&] { CGAL::Polygon_mesh_processing::corefine_and_compute_union(first, second, out); });
    state.ResumeTiming();
    state.counters["triangles"] = static_cast<double>(r.mesh->GetNumberOfCells());
  }
  state.counters["ours_s"] = ours / state.iterations();
  state.counters["cgal_s"] = anchor / state.iterations();
  state.counters["ratio"] = ours / anchor;
}
BENCHMARK(BM_UnionOfOffsetSpheres)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
