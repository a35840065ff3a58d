// Curved fill of one hole of about 600 rim edges in a 200,000-triangle scan-like
// sphere, against CGAL's triangulate_refine_and_fair_hole on the same hole, in the
// same run. Each iteration fills a fresh copy; only the fill is timed. The counters
// give the patch sizes; "ratio" is our time / CGAL's time of the last run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/triangulate_hole.h>
#include <CGAL/Surface_mesh.h>

#include "curved_meshes.h"
#include "tovrik/fill.h"
#include "tovrik/holes.h"
#include "tovrik/topology.h"

using namespace tovrik;

namespace {

using Clock = std::chrono::steady_clock;
using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using SurfaceMesh = CGAL::Surface_mesh<Kernel::Point_3>;

// Seconds of the latest iteration on each side, shared between the two benchmarks. The CGAL value
// stays 0 until its benchmark has run.
double our_seconds = 0.0, cgal_seconds = 0.0;

// Builds the CGAL surface once from the same holed sphere that our fill uses. Vertices go in
// first, and v maps each point row to its CGAL handle so that the faces can refer to them.
const SurfaceMesh& cgal_sphere() {
  static const SurfaceMesh mesh = [] {
    const MeshBuffers b = to_buffers(tovrik::bench::holed_sphere().mesh);
    SurfaceMesh m;
    std::vector<SurfaceMesh::Vertex_index> v;
    for (Eigen::Index i = 0; i < b.points.rows(); ++i)
      v.push_back(m.add_vertex(Kernel::Point_3(b.points(i, 0), b.points(i, 1), b.points(i, 2))));
    for (Eigen::Index t = 0; t < b.triangles.rows(); ++t)
      m.add_face(v[b.triangles(t, 0)], v[b.triangles(t, 1)], v[b.triangles(t, 2)]);
    return m;
  }();
  return mesh;
}

void BM_CgalRefineAndFairHole(benchmark::State& state) {
  std::size_t faces = 0, vertices = 0;
  for (auto _ : state) {
    // The fill adds faces and vertices to its mesh, so each iteration needs a copy that still has
    // the hole. The copy and the border search below stay outside the clock.
    SurfaceMesh m = cgal_sphere();
    SurfaceMesh::Halfedge_index border;
    // One border halfedge is enough to name a hole, because CGAL follows the border round from it.
    // With several holes, only the one met first would be filled.
    for (auto h : m.halfedges())
      if (m.is_border(h)) {
        border = h;
        break;
      }
    std::vector<SurfaceMesh::Face_index> new_faces;
    std::vector<SurfaceMesh::Vertex_index> new_vertices;
    const auto t0 = Clock::now();
    CGAL::Polygon_mesh_processing::triangulate_refine_and_fair_hole(
        m, border, std::back_inserter(new_faces), std::back_inserter(new_vertices));
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(seconds);
    cgal_seconds = seconds;
    faces = new_faces.size();
    vertices = new_vertices.size();
  }
  state.counters["patch_triangles"] = static_cast<double>(faces);
  state.counters["new_points"] = static_cast<double>(vertices);
  state.counters["rim_edges"] = static_cast<double>(tovrik::bench::holed_sphere().rim_edges);
  state.counters["mesh_triangles"] = static_cast<double>(tovrik::bench::holed_sphere().mesh->GetNumberOfCells());
}

void BM_CurvedFillHole(benchmark::State& state) {
  const Mesh& mesh = tovrik::bench::holed_sphere().mesh;
  // Finding the holes is left out of our time, just as the border search is left out of CGAL's.
  // The call to front() below relies on the sphere having a hole.
  const std::vector<Hole> holes = find_holes(mesh);
  std::size_t faces = 0, points = 0;
  bool ok = false;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // The patch comes back in the HoleFill as separate faces and points, so the same mesh can be
    // passed each time.
    HoleFill fill = curved_fill_hole(mesh, holes.front());
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(seconds);
    our_seconds = seconds;
    ok = fill.ok();
    // The faces may be absent, and are then counted as 0 triangles.
    faces = fill.faces ? static_cast<std::size_t>(fill.faces->rows()) : 0;
    points = static_cast<std::size_t>(fill.new_points.rows());
  }
  state.counters["patch_triangles"] = static_cast<double>(faces);
  state.counters["new_points"] = static_cast<double>(points);
  state.counters["ok"] = ok ? 1 : 0;
  // Without a CGAL time, as when a filter skips that benchmark, the counter is left out instead of
  // dividing by zero. For example, 0.9 s against 1.5 s gives 0.6.
  if (cgal_seconds > 0) state.counters["ratio"] = our_seconds / cgal_seconds;
}

}  // namespace

// CGAL is registered first because benchmarks run in registration order by default, and the ratio
// in the second one needs the time stored by the first.
BENCHMARK(BM_CgalRefineAndFairHole)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CurvedFillHole)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
