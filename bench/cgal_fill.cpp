// The least-area patch (the tight patch's search) against CGAL's
// triangulate_hole_polyline on the same rims, both timed in each iteration so that
// their ratio compares like with like: a 1,000-point wavy rim and the rims of the
// Stanford bunny's holes (its base). CGAL runs its default search (restricted to
// the rim's 3-D Delaunay triangulation, the full search only when that finds
// nothing); ours restricts its candidates the same way. Beside them, CGAL's full
// search alone, for scale.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <tuple>
#include <vector>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/triangulate_hole.h>

#include "fill_meshes.h"
#include "support/fixtures.h"
#include "timing.h"
#include "tovrik/fill.h"
#include "tovrik/fill_internal.h"
#include "tovrik/geometry.h"
#include "tovrik/holes.h"
#include "tovrik/mesh.h"

namespace {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using Point = Kernel::Point_3;
using Triple = std::tuple<int, int, int>;
using tovrik::bench::seconds_of;

// One rim as both sides take it: our points, loop and the mesh faces around it, and
// CGAL's polyline of the same points in the same order.
struct Rim {
  tovrik::PointArray points;
  std::vector<std::int64_t> loop;
  tovrik::TriangleArray faces = tovrik::TriangleArray(0, 3);
  std::vector<Point> polyline;
};

std::vector<Point> polyline_of(const tovrik::PointArray& points, const std::vector<std::int64_t>& loop) {
  std::vector<Point> out;
  for (std::int64_t v : loop) out.emplace_back(points(v, 0), points(v, 1), points(v, 2));
  return out;
}

Rim wavy(std::int64_t count) {
  Rim rim;
  rim.points = wavy_rim(count);
  rim.loop.resize(static_cast<std::size_t>(count));
  std::iota(rim.loop.begin(), rim.loop.end(), 0);
  rim.polyline = polyline_of(rim.points, rim.loop);
  return rim;
}

// The bunny's holes, each with the mesh faces at its rim (what a fill hands the
// search); empty when the shared scans are not here.
std::vector<Rim> bunny_rims() {
  std::vector<Rim> rims;
  const auto path = tovrik::testing::data_file("stanford-bunny.obj");
  if (!path) return rims;
  const tovrik::Mesh bunny = tovrik::load_surface(*path);
  const tovrik::MeshBuffers b = tovrik::to_buffers(bunny);
  for (const tovrik::Hole& hole : tovrik::find_holes(bunny)) {
    if (!hole.simple) continue;
    Rim rim;
    rim.points = b.points;
    rim.loop.assign(hole.vertices.data(), hole.vertices.data() + hole.vertices.size());
    rim.faces = tovrik::_faces_at(b.triangles, rim.loop);
    rim.polyline = polyline_of(rim.points, rim.loop);
    rims.push_back(std::move(rim));
  }
  return rims;
}

std::size_t ours(const std::vector<Rim>& rims) {
  std::size_t triangles = 0;
  for (const Rim& rim : rims) {
    const auto patch = tovrik::_minimal_patch(rim.points, rim.faces, rim.loop);
    if (patch) triangles += static_cast<std::size_t>(patch->rows());
  }
  return triangles;
}

std::size_t cgal(const std::vector<Rim>& rims, bool delaunay) {
  std::size_t triangles = 0;
  for (const Rim& rim : rims) {
    std::vector<Triple> patch;
    CGAL::Polygon_mesh_processing::triangulate_hole_polyline(
        rim.polyline, std::back_inserter(patch), CGAL::parameters::use_delaunay_triangulation(delaunay));
    triangles += patch.size();
  }
  return triangles;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// Both sides once per iteration, the order alternating; the medians, their spreads
// (highest minus lowest) and the ratio of the medians.
void paired(benchmark::State& state, const std::vector<Rim>& rims) {
  if (rims.empty()) {
    state.SkipWithError("the shared scans are not here");
    return;
  }
  std::vector<double> a, c;
  std::size_t our_triangles = 0, cgal_triangles = 0;
  bool ours_first = true;
  for (auto _ : state) {
    auto run_ours = [&] { a.push_back(seconds_of([&] { our_triangles = ours(rims); })); };
    auto run_cgal = [&] { c.push_back(seconds_of([&] { cgal_triangles = cgal(rims, true); })); };
    if (ours_first) {
      run_ours();
      run_cgal();
    } else {
      run_cgal();
      run_ours();
    }
    ours_first = !ours_first;
  }
  const auto spread = [](const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end());
  };
  state.counters["ours_ms"] = 1e3 * median(a);
  state.counters["ours_spread_ms"] = 1e3 * spread(a);
  state.counters["cgal_ms"] = 1e3 * median(c);
  state.counters["cgal_spread_ms"] = 1e3 * spread(c);
  state.counters["ratio"] = median(a) / median(c);
  state.counters["rims"] = static_cast<double>(rims.size());
  state.counters["ours_triangles"] = static_cast<double>(our_triangles);
  state.counters["cgal_triangles"] = static_cast<double>(cgal_triangles);
}

void BM_LeastAreaPatch1000VsCgal(benchmark::State& state) {
  static const std::vector<Rim> rims = {wavy(1000)};
  paired(state, rims);
}
void BM_LeastAreaBunnyHolesVsCgal(benchmark::State& state) {
  static const std::vector<Rim> rims = bunny_rims();
  paired(state, rims);
}
void BM_CgalHolePolylineFullSearch1000(benchmark::State& state) {
  static const std::vector<Rim> rims = {wavy(1000)};
  for (auto _ : state) state.counters["triangles"] = static_cast<double>(cgal(rims, false));
}

BENCHMARK(BM_LeastAreaPatch1000VsCgal)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();
BENCHMARK(BM_LeastAreaBunnyHolesVsCgal)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();
BENCHMARK(BM_CgalHolePolylineFullSearch1000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
