// Fixing the self-intersections of a scan-like solid of about 200,000 triangles with
// a closed peg pushed into it, against CGAL on the same pair in the same run: its
// self_intersections over the joined mesh plus corefine_and_compute_union of the
// two parts (copied outside the timing, since corefinement changes its inputs).
// Ours finds the crossings, unites the parts through the kernel adapter and checks
// the result for crossings again. Counter "ratio" = ours / anchor.
#include <benchmark/benchmark.h>

#include <iterator>
#include <utility>
#include <vector>

#include <CGAL/Polygon_mesh_processing/corefinement.h>
#include <CGAL/Polygon_mesh_processing/self_intersections.h>

#include "intersections_meshes.h"
#include "cgal_surface.h"
#include "timing.h"
#include "tovrik/intersections.h"

using namespace tovrik;

namespace {

using SM = bench::CgalSurface;
using bench::surface_of;

void BM_FixStoneWithPegAgainstCgal(benchmark::State& state) {
  const bench::StoneAndPeg& m = bench::stone_with_peg();
  const Mesh mesh = mesh_from_buffers(m.both);
  const SM both = surface_of(m.both), stone = surface_of(m.stone), peg = surface_of(m.peg);
  double ours = 0.0, anchor = 0.0;
  for (auto _ : state) {
    IntersectionResult r;
    ours += bench::seconds_of([&] { r = fix_self_intersections(mesh); });
    benchmark::DoNotOptimize(r.crossing_after);
    state.PauseTiming();
    SM a = stone, b = peg, out;
    std::vector<std::pair<SM::Face_index, SM::Face_index>> pairs;
    anchor += bench::seconds_of([&] {
      CGAL::Polygon_mesh_processing::self_intersections(both, std::back_inserter(pairs));
      CGAL::Polygon_mesh_processing::corefine_and_compute_union(a, b, out);
    });
    state.ResumeTiming();
    state.counters["crossing_before"] = static_cast<double>(r.crossing_before);
    state.counters["crossing_after"] = static_cast<double>(r.crossing_after);
    state.counters["cgal_pairs"] = static_cast<double>(pairs.size());
  }
  state.counters["ours_s"] = ours / state.iterations();
  state.counters["cgal_s"] = anchor / state.iterations();
  state.counters["ratio"] = ours / anchor;
}
BENCHMARK(BM_FixStoneWithPegAgainstCgal)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
