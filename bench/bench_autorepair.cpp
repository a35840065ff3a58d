// Auto repair on the sample scan, and on a 1,000,000-triangle scan with 100 small
// holes and 1,000 loose specks, against the VTK chain a user would otherwise run
// on the same mesh: vtkCleanPolyData (merge), vtkPolyDataConnectivityFilter (keep
// the largest region), vtkFillHolesFilter (holes up to the same size limit) and
// vtkPolyDataNormals (consistent, outward winding). The counters "watertight" and
// "vtk_watertight" say whether each result is closed, manifold and consistently
// wound outward (measured after the timing, the VTK result triangulated first);
// "ratio" is auto repair time / VTK chain time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include <vtkCleanPolyData.h>
#include <vtkFillHolesFilter.h>
#include <vtkPolyDataConnectivityFilter.h>
#include <vtkPolyDataNormals.h>
#include <vtkTriangleFilter.h>

#include "fill_meshes.h"
#include "support/fixtures.h"
#include "timing.h"
#include "tovrik/autorepair.h"
#include "tovrik/cleanup.h"
#include "tovrik/corpus.h"

using namespace tovrik;
using tovrik::bench::seconds_of;

namespace {

// The holed 1,000,000-triangle stone (radius 20) with `specks` tetrahedra of edge
// 0.05 scattered 2 to 5 units outside it.
Mesh speckled_scan(int holes, int specks) {
  MeshBuffers scan = to_buffers(holed_stone(holes));
  std::mt19937_64 random(23);
  auto unit = [&] { return static_cast<double>(random() >> 11) * 0x1.0p-53; };
  std::vector<MeshBuffers> parts = {scan};
  for (int k = 0; k < specks; ++k) {
    const double z = 2.0 * unit() - 1.0, a = 2.0 * M_PI * unit(), r = 22.0 + 3.0 * unit();
    const double s = std::sqrt(1.0 - z * z);
    MeshBuffers t;
    t.points = tovrik::testing::points_of({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
    t.points *= 0.05;
    t.points.rowwise() += Eigen::RowVector3d(r * s * std::cos(a), r * s * std::sin(a), r * z);
    t.triangles = tovrik::testing::table({{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}});
    parts.push_back(t);
  }
  const MeshBuffers all = tovrik::testing::joined(parts);
  Mesh out = mesh_from_buffers(all.points, all.triangles);
  prepare_for_sharing(out);
  return out;
}

// The VTK chain's result, its fills as polygons.
Mesh vtk_chain(vtkPolyData* mesh, double hole_size) {
  auto clean = vtkSmartPointer<vtkCleanPolyData>::New();
  clean->SetInputData(mesh);
  clean->ToleranceIsAbsoluteOff();
  clean->SetTolerance(DEFAULT_MERGE_TOLERANCE);
  auto largest = vtkSmartPointer<vtkPolyDataConnectivityFilter>::New();
  largest->SetInputConnection(clean->GetOutputPort());
  largest->SetExtractionModeToLargestRegion();
  auto fill = vtkSmartPointer<vtkFillHolesFilter>::New();
  fill->SetInputConnection(largest->GetOutputPort());
  fill->SetHoleSize(hole_size);
  auto normals = vtkSmartPointer<vtkPolyDataNormals>::New();
  normals->SetInputConnection(fill->GetOutputPort());
  normals->ConsistencyOn();
  normals->AutoOrientNormalsOn();
  normals->SplittingOff();
  normals->Update();
  Mesh out = normals->GetOutput();
  return out;
}

void run(benchmark::State& state, vtkPolyData* mesh) {
  double bounds[6];
  mesh->GetBounds(bounds);
  const double diagonal = std::sqrt((bounds[1] - bounds[0]) * (bounds[1] - bounds[0]) +
                                    (bounds[3] - bounds[2]) * (bounds[3] - bounds[2]) +
                                    (bounds[5] - bounds[4]) * (bounds[5] - bounds[4]));
  double ours = 0, anchor = 0;
  AutoRepairResult result;
  Mesh theirs;
  for (auto _ : state) {
    const double t = seconds_of([&] { result = auto_repair(mesh); });
    state.SetIterationTime(t);
    ours += t;
    anchor += seconds_of([&] { theirs = vtk_chain(mesh, DEFAULT_MAX_HOLE_FRACTION * diagonal); });
  }
  auto triangles = vtkSmartPointer<vtkTriangleFilter>::New();
  triangles->SetInputData(theirs);
  triangles->Update();
  const MeshStats vtk = MeshStats::of(triangles->GetOutput());
  const double n = static_cast<double>(state.iterations());
  state.counters["triangles"] = static_cast<double>(mesh->GetNumberOfPolys());
  state.counters["holes_before"] = static_cast<double>(result.before.holes);
  state.counters["parts_before"] = static_cast<double>(result.before.parts);
  state.counters["holes_after"] = static_cast<double>(result.after.holes);
  state.counters["parts_after"] = static_cast<double>(result.after.parts);
  state.counters["watertight"] = result.after.watertight() ? 1 : 0;
  state.counters["vtk_holes_after"] = static_cast<double>(vtk.holes);
  state.counters["vtk_parts_after"] = static_cast<double>(vtk.parts);
  state.counters["vtk_non_manifold"] = static_cast<double>(vtk.non_manifold_edges);
  state.counters["vtk_oriented"] = vtk.oriented && vtk.outward ? 1 : 0;
  state.counters["vtk_watertight"] = vtk.watertight() ? 1 : 0;
  state.counters["vtk_ms"] = 1e3 * anchor / n;
  state.counters["ratio"] = ours / anchor;
}

void BM_AutoRepairManyHoles(benchmark::State& state) {
  static const Case sample = many_holes();
  run(state, sample.mesh);
}
BENCHMARK(BM_AutoRepairManyHoles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_AutoRepairScan1M100Holes1000Specks(benchmark::State& state) {
  static const Mesh scan = speckled_scan(100, 1000);
  run(state, scan);
}
BENCHMARK(BM_AutoRepairScan1M100Holes1000Specks)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
