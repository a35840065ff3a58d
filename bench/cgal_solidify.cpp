// Another way to a closed solid: CGAL's alpha_wrap_3 on the 100,000-triangle scan
// with alpha at 1/200 of its bounding-box diagonal (offset alpha / 30, CGAL's
// default), beside Make solid at detail 200 of the same scan, in the same run. The
// counter "ratio" of the second is its time over the wrap's.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <vector>

#include <CGAL/alpha_wrap_3.h>

#include "cgal_surface.h"
#include "solidify_meshes.h"
#include "timing.h"
#include "tovrik/solidify.h"

namespace {

using Point = tovrik::bench::CgalKernel::Point_3;

// Runs one wrap from scratch and returns the time of the wrap call alone. The face count is
// written only when the caller passes a pointer, so a caller that wants just the time can leave it
// out.
double wrap_seconds(std::size_t* faces = nullptr) {
  const tovrik::MeshBuffers b = tovrik::to_buffers(tovrik::bench::scan_100k());
  std::vector<Point> points;
  points.reserve(static_cast<std::size_t>(b.points.rows()));
  for (Eigen::Index v = 0; v < b.points.rows(); ++v) points.emplace_back(b.points(v, 0), b.points(v, 1), b.points(v, 2));
  // The wrap takes a triangle soup whose triples index into points, so the points above must keep
  // the row order of the buffer.
  std::vector<std::array<std::size_t, 3>> triangles;
  triangles.reserve(static_cast<std::size_t>(b.triangles.rows()));
  for (Eigen::Index t = 0; t < b.triangles.rows(); ++t)
    triangles.push_back({static_cast<std::size_t>(b.triangles(t, 0)), static_cast<std::size_t>(b.triangles(t, 1)),
                         static_cast<std::size_t>(b.triangles(t, 2))});
  // The extents of the bounding box; taking the extremes needs at least one point.
  const Eigen::Vector3d size = b.points.colwise().maxCoeff() - b.points.colwise().minCoeff();
  // A diagonal of 100 gives an alpha of 0.5 and an offset of about 0.017.
  const double alpha = size.norm() / 200.0;
  tovrik::bench::CgalSurface wrap;
  // Copying the buffers and deriving alpha stay outside the timed call, so they don't count
  // against the wrap.
  const double seconds = tovrik::bench::seconds_of([&] { CGAL::alpha_wrap_3(points, triangles, alpha, alpha / 30.0, wrap); });
  if (faces) *faces = wrap.number_of_faces();
  return seconds;
}

void BM_CgalAlphaWrapScan100k(benchmark::State& state) {
  std::size_t faces = 0;
  double seconds = 0.0;
  // The seconds add up over the iterations, while faces keeps the count of the last one.
  for (auto _ : state) seconds += wrap_seconds(&faces);
  state.counters["seconds"] = seconds / state.iterations();
  state.counters["faces"] = static_cast<double>(faces);
}
BENCHMARK(BM_CgalAlphaWrapScan100k)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Times both methods within each iteration, so the benchmark's own time covers the two together
// and the counters tell them apart.
void BM_MakeSolidScan100kBesideAlphaWrap(benchmark::State& state) {
  const tovrik::Mesh& scan = tovrik::bench::scan_100k();
  const double spacing = tovrik::spacing_for(scan, 200);
  double ours = 0.0, theirs = 0.0;
  std::size_t triangles = 0;
  for (auto _ : state) {
    ours += tovrik::bench::seconds_of([&] {
      triangles = static_cast<std::size_t>(
          tovrik::make_solid(scan, spacing, tovrik::bench::SCAN_GAP).mesh->GetNumberOfCells());
    });
    theirs += wrap_seconds();
  }
  state.counters["ours_s"] = ours / state.iterations();
  state.counters["wrap_s"] = theirs / state.iterations();
  // Both sums cover the same iterations, so their quotient needs no averaging: 3 s against 2 s
  // gives 1.5, and below 1 Make solid is the faster.
  state.counters["ratio"] = ours / theirs;
  state.counters["triangles"] = static_cast<double>(triangles);
}
BENCHMARK(BM_MakeSolidScan100kBesideAlphaWrap)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
