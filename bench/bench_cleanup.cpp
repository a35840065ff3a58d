// Cleanup with every step on a 1,000,000-triangle STL soup (3,000,000 unshared
// points), against what a user would otherwise run on the same soup: VTK's point
// merge (vtkCleanPolyData) followed by its winding repair (vtkPolyDataNormals with
// consistency and auto-orientation, splitting off). The counter "ratio" is cleanup
// time / VTK time.
#include <benchmark/benchmark.h>

#include <vtkCleanPolyData.h>
#include <vtkPolyDataNormals.h>

#include "support/fixtures.h"
#include "timing.h"
#include "tovrik/cleanup.h"
#include "tovrik/topology.h"

using namespace tovrik;
using tovrik::bench::seconds_of;

namespace {

// A closed sphere of about 1,000,000 triangles with every triangle on its own three
// points, as an STL file stores it.
const Mesh& soup_1m() {
  static const Mesh mesh = [] {
    const MeshBuffers welded = to_buffers(tovrik::testing::large_sphere(1'000'000));
    MeshBuffers soup;
    const Eigen::Index m = welded.triangles.rows();
    soup.points.resize(3 * m, 3);
    soup.triangles.resize(m, 3);
    for (Eigen::Index t = 0; t < m; ++t)
      for (int c = 0; c < 3; ++c) {
        soup.points.row(3 * t + c) = welded.points.row(welded.triangles(t, c));
        soup.triangles(t, c) = 3 * t + c;
      }
    Mesh out = mesh_from_buffers(soup);
    prepare_for_sharing(out);
    return out;
  }();
  return mesh;
}

}  // namespace

static void BM_CleanupVsVtkSoup1M(benchmark::State& state) {
  const Mesh& soup = soup_1m();
  double ours = 0, anchor = 0;
  std::int64_t after = 0;
  for (auto _ : state) {
    const double t = seconds_of([&] {
      const CleanupResult r = cleanup(soup);
      after = r.report.vertices_after;
      benchmark::DoNotOptimize(r.mesh.Get());
    });
    state.SetIterationTime(t);
    ours += t;
    anchor += seconds_of([&] {
      auto clean = vtkSmartPointer<vtkCleanPolyData>::New();
      clean->SetInputData(soup);
      clean->ToleranceIsAbsoluteOff();
      clean->SetTolerance(DEFAULT_MERGE_TOLERANCE);
      auto normals = vtkSmartPointer<vtkPolyDataNormals>::New();
      normals->SetInputConnection(clean->GetOutputPort());
      normals->ConsistencyOn();
      normals->AutoOrientNormalsOn();
      normals->SplittingOff();
      normals->Update();
      benchmark::DoNotOptimize(normals->GetOutput()->GetNumberOfCells());
    });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["triangles"] = static_cast<double>(soup->GetNumberOfPolys());
  state.counters["vertices_after"] = static_cast<double>(after);
  state.counters["vtk_ms"] = 1e3 * anchor / n;
  state.counters["ratio"] = ours / anchor;
}
BENCHMARK(BM_CleanupVsVtkSoup1M)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
