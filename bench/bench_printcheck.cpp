// The whole-mesh self-intersection search on two overlapping scan-like solids of
// about 600,000 triangles in all, and the whole print check on a closed scan-like
// solid of just under 600,000 triangles (every check runs, walls included). Their
// anchors (CGAL's searches, and CGAL's does_self_intersect plus 6,000 rays through
// VTK's vtkOBBTree) are in cgal_printcheck.cpp (built only by ./dev bench), which
// runs our code beside them.
#include <benchmark/benchmark.h>

#include "printcheck_meshes.h"
#include "tovrik/printcheck.h"

using namespace tovrik;

static void BM_SelfIntersections(benchmark::State& state) {
  const MeshBuffers& mesh = tovrik::bench::overlapping_stones();
  std::int64_t found = 0;
  for (auto _ : state) {
    const IdArray ids = self_intersections(mesh.points, mesh.triangles);
    found = ids.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["triangles"] = static_cast<double>(mesh.triangles.rows());
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_SelfIntersections)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_CheckPrintability600k(benchmark::State& state) {
  const Mesh& mesh = tovrik::bench::stone_600k();
  PrintReport report;
  for (auto _ : state) {
    report = check_printability(mesh, Eigen::Matrix4d::Identity());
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
BENCHMARK(BM_CheckPrintability600k)->Unit(benchmark::kMillisecond)->UseRealTime();
