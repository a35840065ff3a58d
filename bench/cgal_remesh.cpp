// Anchor of the whole-mesh remesh benchmark (bench/bench_remesh.cpp): CGAL's
// isotropic remeshing, 3 iterations, of the same 500,000-triangle scan-like torus
// to the same target length, with the edge spread and deviation of its result
// measured as ours are.
#include <benchmark/benchmark.h>

#include <vector>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/remesh.h>
#include <CGAL/Surface_mesh.h>

#include "remesh_meshes.h"
#include "tovrik/decimate.h"
#include "tovrik/remesh.h"

namespace {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using Point = Kernel::Point_3;
using SurfaceMesh = CGAL::Surface_mesh<Point>;

SurfaceMesh to_surface(const tovrik::MeshBuffers& b) {
  SurfaceMesh mesh;
  std::vector<SurfaceMesh::Vertex_index> v;
  v.reserve(static_cast<std::size_t>(b.points.rows()));
  for (Eigen::Index i = 0; i < b.points.rows(); ++i) v.push_back(mesh.add_vertex(Point(b.points(i, 0), b.points(i, 1), b.points(i, 2))));
  for (Eigen::Index t = 0; t < b.triangles.rows(); ++t)
    mesh.add_face(v[b.triangles(t, 0)], v[b.triangles(t, 1)], v[b.triangles(t, 2)]);
  return mesh;
}

tovrik::MeshBuffers to_buffers(const SurfaceMesh& mesh) {
  tovrik::MeshBuffers b;
  std::vector<std::int64_t> id(mesh.num_vertices() + mesh.number_of_removed_vertices(), -1);
  b.points.resize(static_cast<Eigen::Index>(mesh.number_of_vertices()), 3);
  std::int64_t next = 0;
  for (const auto v : mesh.vertices()) {
    const Point& p = mesh.point(v);
    b.points.row(next) << p.x(), p.y(), p.z();
    id[v.idx()] = next++;
  }
  b.triangles.resize(static_cast<Eigen::Index>(mesh.number_of_faces()), 3);
  Eigen::Index t = 0;
  for (const auto f : mesh.faces()) {
    int s = 0;
    for (const auto v : CGAL::vertices_around_face(mesh.halfedge(f), mesh)) b.triangles(t, s++) = id[v.idx()];
    ++t;
  }
  return b;
}

void BM_CgalIsotropicRemeshScan(benchmark::State& state) {
  const tovrik::Mesh& scan = remesh_bench::scan_like();
  const tovrik::MeshBuffers input = tovrik::to_buffers(scan);
  const double length = remesh_bench::scan_length();
  SurfaceMesh result;
  for (auto _ : state) {
    state.PauseTiming();
    result = to_surface(input);
    state.ResumeTiming();
    CGAL::Polygon_mesh_processing::isotropic_remeshing(faces(result), length, result,
                                                       CGAL::parameters::number_of_iterations(3));
  }
  const tovrik::MeshBuffers out = to_buffers(result);
  const auto [mean, spread] = tovrik::_edge_statistics(tovrik::edge_lengths(out.points, out.triangles));
  const auto [max_dev, mean_dev] = tovrik::deviation(scan, tovrik::mesh_from_buffers(out));
  state.counters["triangles_out"] = static_cast<double>(out.triangles.rows());
  state.counters["edge_mean_over_L"] = mean / length;
  state.counters["edge_spread"] = spread;
  state.counters["max_dev_over_L"] = max_dev / length;
  state.counters["mean_dev_over_L"] = mean_dev / length;
}

}  // namespace

BENCHMARK(BM_CgalIsotropicRemeshScan)->Unit(benchmark::kMillisecond)->Iterations(1);
