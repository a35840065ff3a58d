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
  const remesh_bench::Icosahedron ico = remesh_bench::icosahedron();
  const PointArray& corners = ico.corners;
  const TriangleArray& faces = ico.faces;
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
