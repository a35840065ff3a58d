// Remeshing a 5,000-triangle area of a 1,000,000-triangle scan at the area's own
// mean edge length. The anchor is a deep copy of the scan, the least any edit that
// hands back a new mesh of that size costs: the patch remesh walks the whole mesh
// only to find the triangles around the rim and to copy the rest, so it should cost
// a small multiple of that copy. The same area cut out on its own (a mesh of about
// 5,000 triangles) shows what the patch itself costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "tovrik/corpus.h"
#include "tovrik/operations.h"
#include "tovrik/remesh.h"
#include "tovrik/topology.h"

using namespace tovrik;

namespace {

struct Scene {
  Mesh scan;
  std::vector<std::int64_t> patch;
  double length = 0.0;
  Mesh alone;
};

// The 5,000 triangles whose centroids lie nearest a point on the scan's equator.
const Scene& scene() {
  static const Scene s = [] {
    Scene out;
    out.scan = stone(1000, 0.0002, 5);
    const MeshBuffers b = to_buffers(out.scan);
    const Eigen::Index m = b.triangles.rows();
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    double best = -1e300;
    for (Eigen::Index i = 0; i < b.points.rows(); ++i)
      if (b.points(i, 0) > best && std::abs(b.points(i, 2)) < 1.0) {
        best = b.points(i, 0);
        centre = b.points.row(i).transpose();
      }
    std::vector<double> distance(static_cast<std::size_t>(m));
    for (Eigen::Index f = 0; f < m; ++f) {
      const Eigen::Vector3d c =
          (b.points.row(b.triangles(f, 0)) + b.points.row(b.triangles(f, 1)) + b.points.row(b.triangles(f, 2)))
              .transpose() / 3.0;
      distance[static_cast<std::size_t>(f)] = (c - centre).norm();
    }
    std::vector<std::int64_t> order(static_cast<std::size_t>(m));
    std::iota(order.begin(), order.end(), 0);
    std::nth_element(order.begin(), order.begin() + 5000, order.end(),
                     [&](std::int64_t a, std::int64_t c) { return distance[a] < distance[c]; });
    out.patch.assign(order.begin(), order.begin() + 5000);
    std::sort(out.patch.begin(), out.patch.end());
    TriangleArray faces(5000, 3);
    for (Eigen::Index i = 0; i < 5000; ++i) faces.row(i) = b.triangles.row(out.patch[static_cast<std::size_t>(i)]);
    const Eigen::VectorXd lengths = edge_lengths(out.scan, faces);
    out.length = lengths.mean();
    FaceFlags keep = FaceFlags::Constant(m, false);
    for (const std::int64_t f : out.patch) keep[f] = true;
    out.alone = subset_faces(out.scan, keep);
    return out;
  }();
  return s;
}

void BM_RemeshPatch5kIn1M(benchmark::State& state) {
  const Scene& s = scene();
  for (auto _ : state) {
    const RemeshResult r = remesh_patch(s.scan, s.patch, s.length);
    if (!r.ok()) state.SkipWithError(r.error.c_str());
    state.counters["triangles_after"] = static_cast<double>(r.triangles_after);
    state.counters["edge_spread"] = r.edge_spread;
    state.counters["max_deviation"] = r.max_deviation;
    benchmark::DoNotOptimize(r);
  }
  state.counters["edge_length"] = s.length;
}
BENCHMARK(BM_RemeshPatch5kIn1M)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RemeshPatch5kAlone(benchmark::State& state) {
  const Scene& s = scene();
  std::vector<std::int64_t> all(static_cast<std::size_t>(s.alone->GetNumberOfPolys()));
  std::iota(all.begin(), all.end(), 0);
  for (auto _ : state) {
    const RemeshResult r = remesh_patch(s.alone, all, s.length);
    if (!r.ok()) state.SkipWithError(r.error.c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RemeshPatch5kAlone)->Unit(benchmark::kMillisecond)->Iterations(3);

// Anchor: one deep copy of the 1,000,000-triangle scan.
void BM_RemeshPatchAnchorCopyScan(benchmark::State& state) {
  const Scene& s = scene();
  for (auto _ : state) {
    Mesh copy = deep_copy(s.scan);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_RemeshPatchAnchorCopyScan)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
