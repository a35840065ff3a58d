// The whole-mesh self-intersection search against CGAL's
// Polygon_mesh_processing::self_intersections, sequential and parallel (TBB), on
// the same two overlapping scan-like solids (about 600,000 triangles), all three in
// this one executable so that they run in the same session. The counter "same_set"
// is 1 when both searches mark the same triangles; "shared_vertex_pairs" counts
// CGAL's pairs that share a vertex (ours never compares those).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/self_intersections.h>
#include <CGAL/Surface_mesh.h>

#include "printcheck_meshes.h"
#include "tovrik/printcheck.h"

namespace {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using SurfaceMesh = CGAL::Surface_mesh<Kernel::Point_3>;
using Face = SurfaceMesh::Face_index;

const SurfaceMesh& cgal_mesh() {
  static const SurfaceMesh mesh = [] {
    const tovrik::MeshBuffers& b = tovrik::bench::overlapping_stones();
    SurfaceMesh out;
    std::vector<SurfaceMesh::Vertex_index> v;
    v.reserve(static_cast<std::size_t>(b.points.rows()));
    for (Eigen::Index i = 0; i < b.points.rows(); ++i)
      v.push_back(out.add_vertex(Kernel::Point_3(b.points(i, 0), b.points(i, 1), b.points(i, 2))));
    for (Eigen::Index f = 0; f < b.triangles.rows(); ++f)
      out.add_face(v[b.triangles(f, 0)], v[b.triangles(f, 1)], v[b.triangles(f, 2)]);
    return out;
  }();
  return mesh;
}

template <class Tag>
std::vector<std::pair<Face, Face>> cgal_pairs() {
  std::vector<std::pair<Face, Face>> pairs;
  CGAL::Polygon_mesh_processing::self_intersections<Tag>(cgal_mesh(), std::back_inserter(pairs));
  return pairs;
}

template <class Tag>
void BM_CgalSelfIntersections(benchmark::State& state) {
  const SurfaceMesh& mesh = cgal_mesh();
  std::size_t pairs = 0;
  for (auto _ : state) {
    pairs = cgal_pairs<Tag>().size();
    benchmark::DoNotOptimize(pairs);
  }
  state.counters["faces"] = static_cast<double>(mesh.number_of_faces());
  state.counters["pairs"] = static_cast<double>(pairs);
}
BENCHMARK_TEMPLATE(BM_CgalSelfIntersections, CGAL::Sequential_tag)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
#ifdef CGAL_LINKED_WITH_TBB
BENCHMARK_TEMPLATE(BM_CgalSelfIntersections, CGAL::Parallel_tag)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

void BM_SelfIntersectionsBesideCgal(benchmark::State& state) {
  const tovrik::MeshBuffers& b = tovrik::bench::overlapping_stones();
  tovrik::IdArray ids;
  for (auto _ : state) {
    ids = tovrik::self_intersections(b.points, b.triangles);
    benchmark::DoNotOptimize(ids.data());
  }
  // The triangles of CGAL's pairs (face indices follow the table, every face was
  // added), compared once outside the timing.
  const SurfaceMesh& mesh = cgal_mesh();
  std::vector<std::int64_t> theirs;
  std::int64_t shared = 0;
  for (const auto& [f, g] : cgal_pairs<CGAL::Sequential_tag>()) {
    theirs.push_back(static_cast<std::int64_t>(f.idx()));
    theirs.push_back(static_cast<std::int64_t>(g.idx()));
    std::vector<std::int64_t> corners;
    for (Face face : {f, g})
      for (auto v : CGAL::vertices_around_face(mesh.halfedge(face), mesh)) corners.push_back(v.idx());
    std::sort(corners.begin(), corners.end());
    shared += std::adjacent_find(corners.begin(), corners.end()) != corners.end();
  }
  std::sort(theirs.begin(), theirs.end());
  theirs.erase(std::unique(theirs.begin(), theirs.end()), theirs.end());
  const std::vector<std::int64_t> ours(ids.data(), ids.data() + ids.size());
  state.counters["found"] = static_cast<double>(ours.size());
  state.counters["cgal_found"] = static_cast<double>(theirs.size());
  state.counters["same_set"] = ours == theirs ? 1.0 : 0.0;
  state.counters["shared_vertex_pairs"] = static_cast<double>(shared);
}
BENCHMARK(BM_SelfIntersectionsBesideCgal)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
