// Anchors of the least-area patch benchmark (bench/bench_fill.cpp): CGAL's
// triangulate_hole_polyline over the same 1,000-point rim, with its full search
// (use_delaunay_triangulation(false)) and with the search restricted to the rim's
// 3D Delaunay triangulation.
#include <benchmark/benchmark.h>

#include <tuple>
#include <vector>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/triangulate_hole.h>

#include "fill_meshes.h"

namespace {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using Point = Kernel::Point_3;
using Triple = std::tuple<int, int, int>;

std::vector<Point> rim_points() {
  const tovrik::PointArray rim = wavy_rim(1000);
  std::vector<Point> out;
  for (Eigen::Index i = 0; i < rim.rows(); ++i) out.emplace_back(rim(i, 0), rim(i, 1), rim(i, 2));
  return out;
}

void run(benchmark::State& state, bool delaunay) {
  const std::vector<Point> polyline = rim_points();
  for (auto _ : state) {
    std::vector<Triple> patch;
    CGAL::Polygon_mesh_processing::triangulate_hole_polyline(
        polyline, std::back_inserter(patch),
        CGAL::parameters::use_delaunay_triangulation(delaunay));
    benchmark::DoNotOptimize(patch);
    state.counters["triangles"] = static_cast<double>(patch.size());
  }
}

void BM_CgalHolePolylineFullSearch1000(benchmark::State& state) { run(state, false); }
void BM_CgalHolePolylineDelaunay1000(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_CgalHolePolylineFullSearch1000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CgalHolePolylineDelaunay1000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
