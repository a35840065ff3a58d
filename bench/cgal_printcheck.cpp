// The whole-mesh self-intersection search against CGAL's
// Polygon_mesh_processing::self_intersections, sequential and parallel (TBB), on
// the same two overlapping scan-like solids (about 600,000 triangles), all three in
// this one executable so that they run in the same session. The counter "same_set"
// is 1 when both searches mark the same triangles; "shared_vertex_pairs" counts
// CGAL's pairs that share a vertex (ours never compares those).
//
// The whole print check on a closed scan-like solid of 596,750 triangles against
// what its two costly checks would take with the libraries alone: CGAL's
// does_self_intersect plus 6,000 inward rays of 0.8 mm through a vtkOBBTree built
// over the same mesh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/self_intersections.h>
#include <CGAL/Surface_mesh.h>

#include <vtkGenericCell.h>
#include <vtkNew.h>
#include <vtkOBBTree.h>

#include "cgal_surface.h"
#include "printcheck_meshes.h"
#include "tovrik/printcheck.h"

namespace {

using SurfaceMesh = tovrik::bench::CgalSurface;
using Face = SurfaceMesh::Face_index;

const SurfaceMesh& cgal_mesh() {
  static const SurfaceMesh mesh = tovrik::bench::surface_of(tovrik::bench::overlapping_stones());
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

const tovrik::MeshBuffers& stone_buffers() {
  static const tovrik::MeshBuffers b = tovrik::to_buffers(tovrik::bench::stone_600k());
  return b;
}

// The wall rays of the anchor: from the centroids of 6,000 evenly spread triangles,
// 0.8 mm inward along the winding normal, starting just inside the surface.
struct Rays {
  std::vector<Eigen::Vector3d> from, to;
};

const Rays& stone_rays() {
  static const Rays rays = [] {
    const tovrik::MeshBuffers& b = stone_buffers();
    const Eigen::Index m = b.triangles.rows();
    const double start = 1e-6 * (b.points.colwise().maxCoeff() - b.points.colwise().minCoeff()).maxCoeff();
    Rays out;
    for (Eigen::Index k = 0; k < 6000; ++k) {
      const Eigen::Index t = k * m / 6000;
      const Eigen::Vector3d a = b.points.row(b.triangles(t, 0)), p = b.points.row(b.triangles(t, 1)),
                            c = b.points.row(b.triangles(t, 2));
      const Eigen::Vector3d n = (p - a).cross(c - a).normalized(), centre = (a + p + c) / 3.0;
      out.from.push_back(centre - start * n);
      out.to.push_back(centre - 0.8 * n);
    }
    return out;
  }();
  return rays;
}

template <class Tag>
void BM_CgalDoesSelfIntersectPlusObbRays(benchmark::State& state) {
  const SurfaceMesh mesh = tovrik::bench::surface_of(stone_buffers());
  const Rays& rays = stone_rays();
  bool crossing = false;
  std::int64_t hits = 0;
  for (auto _ : state) {
    crossing = CGAL::Polygon_mesh_processing::does_self_intersect<Tag>(mesh);
    vtkNew<vtkOBBTree> tree;
    tree->SetDataSet(tovrik::bench::stone_600k());
    tree->BuildLocator();
    vtkNew<vtkGenericCell> cell;
    hits = 0;
    for (std::size_t k = 0; k < rays.from.size(); ++k) {
      double t = 0.0, x[3], pcoords[3];
      int sub = 0;
      vtkIdType id = -1;
      hits += tree->IntersectWithLine(rays.from[k].data(), rays.to[k].data(), 0.0, t, x, pcoords, sub, id, cell) != 0;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.counters["faces"] = static_cast<double>(mesh.number_of_faces());
  state.counters["self_intersects"] = crossing ? 1.0 : 0.0;
  state.counters["ray_hits"] = static_cast<double>(hits);
}
BENCHMARK_TEMPLATE(BM_CgalDoesSelfIntersectPlusObbRays, CGAL::Sequential_tag)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
#ifdef CGAL_LINKED_WITH_TBB
BENCHMARK_TEMPLATE(BM_CgalDoesSelfIntersectPlusObbRays, CGAL::Parallel_tag)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

void BM_CheckPrintabilityBesideCgal(benchmark::State& state) {
  const tovrik::Mesh& mesh = tovrik::bench::stone_600k();
  tovrik::PrintReport report;
  for (auto _ : state) {
    report = tovrik::check_printability(mesh, Eigen::Matrix4d::Identity());
    benchmark::DoNotOptimize(report.findings.data());
  }
  state.counters["triangles"] = static_cast<double>(mesh->GetNumberOfPolys());
  state.counters["findings"] = static_cast<double>(report.findings.size());
  state.counters["checked"] = static_cast<double>(report.checked.size());
  // Scan roughness makes some inward rays meet a neighbouring triangle within the
  // minimum wall: the thin-wall finding's sampled triangles, if any.
  for (const auto& finding : report.findings)
    if (finding.title.rfind("Thin walls", 0) == 0) state.counters["thin_samples"] = static_cast<double>(finding.count);
}
BENCHMARK(BM_CheckPrintabilityBesideCgal)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
