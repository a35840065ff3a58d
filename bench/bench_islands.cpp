// Islands of a 1,000,000-triangle scan with 5,000 loose specks, against VTK's
// connectivity filter colouring all regions of the same mesh. The counter "ratio"
// is find_islands time / VTK time.
#include <benchmark/benchmark.h>

#include <vtkPolyDataConnectivityFilter.h>

#include "support/fixtures.h"
#include "timing.h"
#include "tovrik/islands.h"

using namespace tovrik;
using tovrik::bench::seconds_of;

namespace {

const Mesh& scan_with_specks() {
  static const Mesh mesh = [] {
    const MeshBuffers scan = to_buffers(tovrik::testing::large_sphere(1'000'000));
    const Eigen::Index n = scan.points.rows(), m = scan.triangles.rows();
    constexpr int SPECKS = 5000;
    MeshBuffers out;
    out.points.resize(n + 4 * SPECKS, 3);
    out.triangles.resize(m + 4 * SPECKS, 3);
    out.points.topRows(n) = scan.points;
    out.triangles.topRows(m) = scan.triangles;
    for (int s = 0; s < SPECKS; ++s) {
      // A small tetrahedron in a shell around the scan.
      const double a = 0.618 * s, z = -1.0 + 2.0 * (s + 0.5) / SPECKS;
      const Eigen::RowVector3d c = 60.0 * Eigen::RowVector3d(std::sqrt(1 - z * z) * std::cos(a),
                                                              std::sqrt(1 - z * z) * std::sin(a), z);
      const Eigen::Index p = n + 4 * s;
      out.points.row(p) = c;
      out.points.row(p + 1) = c + Eigen::RowVector3d(0.1, 0, 0);
      out.points.row(p + 2) = c + Eigen::RowVector3d(0, 0.1, 0);
      out.points.row(p + 3) = c + Eigen::RowVector3d(0, 0, 0.1);
      const Eigen::Index t = m + 4 * s;
      out.triangles.row(t) << p, p + 2, p + 1;
      out.triangles.row(t + 1) << p, p + 1, p + 3;
      out.triangles.row(t + 2) << p, p + 3, p + 2;
      out.triangles.row(t + 3) << p + 1, p + 2, p + 3;
    }
    Mesh mesh = mesh_from_buffers(out);
    prepare_for_sharing(mesh);
    return mesh;
  }();
  return mesh;
}

}  // namespace

static void BM_FindIslandsVsConnectivity1M(benchmark::State& state) {
  const Mesh& mesh = scan_with_specks();
  double ours = 0, anchor = 0;
  std::size_t parts = 0;
  for (auto _ : state) {
    const double t = seconds_of([&] {
      const Islands islands = find_islands(mesh);
      parts = islands.components.size();
      benchmark::DoNotOptimize(islands.labels.data());
    });
    state.SetIterationTime(t);
    ours += t;
    anchor += seconds_of([&] {
      auto filter = vtkSmartPointer<vtkPolyDataConnectivityFilter>::New();
      filter->SetInputData(mesh);
      filter->SetExtractionModeToAllRegions();
      filter->ColorRegionsOn();
      filter->Update();
      benchmark::DoNotOptimize(filter->GetNumberOfExtractedRegions());
    });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["parts"] = static_cast<double>(parts);
  state.counters["vtk_ms"] = 1e3 * anchor / n;
  state.counters["ratio"] = ours / anchor;
}
BENCHMARK(BM_FindIslandsVsConnectivity1M)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
