// Whole-mesh remeshing: a 500,000-triangle scan-like torus to its own mean edge
// length (the CGAL anchor, isotropic remeshing with 3 iterations to the same
// target, is BM_CgalIsotropicRemeshScan in bench/cgal_remesh.cpp), and the
// 1,280-triangle icosphere at its mean edge with its quality figures.
#include <benchmark/benchmark.h>

#include "remesh_meshes.h"
#include "support/fixtures.h"
#include "tovrik/acvd.h"
#include "tovrik/remesh.h"
#include "tovrik/topology.h"

using namespace tovrik;

namespace {

void report(benchmark::State& state, const RemeshResult& r, double length) {
  state.counters["accepted"] = r.ok() ? 1.0 : 0.0;
  state.counters["triangles_in"] = static_cast<double>(r.triangles_before);
  state.counters["triangles_out"] = static_cast<double>(r.triangles_after);
  state.counters["edge_mean_over_L"] = r.edge_mean / length;
  state.counters["edge_spread"] = r.edge_spread;
  state.counters["max_dev_over_L"] = r.max_deviation / length;
  state.counters["mean_dev_over_L"] = r.mean_deviation / length;
  if (!r.ok()) state.SetLabel(r.error);
}

void BM_RemeshScan500k(benchmark::State& state) {
  const Mesh& scan = remesh_bench::scan_like();
  const double length = remesh_bench::scan_length();
  RemeshResult result;
  for (auto _ : state) result = remesh(scan, length);
  report(state, result, length);
}

// The icosahedron subdivided three times onto the unit sphere.
Mesh icosphere1280() {
  const double t = (1.0 + std::sqrt(5.0)) / 2.0;
  const PointArray corners = testing::points_of({{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0},
                                                 {0, -1, t}, {0, 1, t}, {0, -1, -t}, {0, 1, -t},
                                                 {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}});
  const TriangleArray faces = testing::table({{0, 11, 5}, {0, 5, 1}, {0, 1, 7}, {0, 7, 10}, {0, 10, 11},
                                              {1, 5, 9}, {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                              {3, 9, 4}, {3, 4, 2}, {3, 2, 6}, {3, 6, 8}, {3, 8, 9},
                                              {4, 9, 5}, {2, 4, 11}, {6, 2, 10}, {8, 6, 7}, {9, 8, 1}});
  MeshBuffers b = subdivide_midpoints(corners, faces, 3);
  b.points.rowwise().normalize();
  return mesh_from_buffers(b);
}

void BM_RemeshIcosphere1280(benchmark::State& state) {
  const Mesh sphere = icosphere1280();
  const double length = edge_lengths(sphere).mean();
  RemeshResult result;
  for (auto _ : state) result = remesh(sphere, length);
  report(state, result, length);
  const Topology t = Topology::of(result.mesh);
  state.counters["euler"] = static_cast<double>(t.euler);
  state.counters["holes"] = static_cast<double>(t.holes);
  state.counters["parts"] = static_cast<double>(t.parts);
}

}  // namespace

BENCHMARK(BM_RemeshScan500k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RemeshIcosphere1280)->Unit(benchmark::kMillisecond);
