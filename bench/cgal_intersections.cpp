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

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/corefinement.h>
#include <CGAL/Polygon_mesh_processing/self_intersections.h>
#include <CGAL/Surface_mesh.h>

#include "intersections_meshes.h"
#include "timing.h"
#include "tovrik/intersections.h"

using namespace tovrik;

namespace {

using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using SM = CGAL::Surface_mesh<K::Point_3>;

SM surface_of(const MeshBuffers& b) {
  SM out;
  for (Eigen::Index v = 0; v < b.points.rows(); ++v)
    out.add_vertex(K::Point_3(b.points(v, 0), b.points(v, 1), b.points(v, 2)));
  for (Eigen::Index t = 0; t < b.triangles.rows(); ++t)
    out.add_face(SM::Vertex_index(b.triangles(t, 0)), SM::Vertex_index(b.triangles(t, 1)),
                 SM::Vertex_index(b.triangles(t, 2)));
  return out;
}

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
