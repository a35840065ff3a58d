// Reduction of a one-million-triangle coloured scan to 100,000 triangles: the whole
// decimate() (reduction, carried colours, flap removal, deviation both ways) next to
// VTK's quadric decimation alone to the same target, which carries nothing and
// measures nothing.
#include <benchmark/benchmark.h>

#include <random>

#include <vtkPointData.h>
#include <vtkQuadricDecimation.h>
#include <vtkUnsignedCharArray.h>

#include "support/fixtures.h"
#include "tovrik/decimate.h"
#include "tovrik/topology.h"

using namespace tovrik;

namespace {

constexpr std::int64_t TARGET = 100'000;

// A closed sphere with radial noise and per-vertex colours, as scanners write them.
const Mesh& scan() {
  static Mesh mesh = [] {
    MeshBuffers b = to_buffers(tovrik::testing::large_sphere(1'000'000));
    std::mt19937 random(11);
    std::uniform_real_distribution<double> jitter(-0.002, 0.002);
    for (Eigen::Index i = 0; i < b.points.rows(); ++i) b.points.row(i) *= 1.0 + jitter(random);
    Mesh m = mesh_from_buffers(b);
    auto rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
    rgb->SetName("RGB");
    rgb->SetNumberOfComponents(3);
    rgb->SetNumberOfTuples(m->GetNumberOfPoints());
    for (vtkIdType i = 0; i < m->GetNumberOfPoints(); ++i)
      for (int c = 0; c < 3; ++c) rgb->SetTypedComponent(i, c, static_cast<unsigned char>((i / 7 + 85 * c) % 256));
    m->GetPointData()->SetScalars(rgb);
    prepare_for_sharing(m);
    return m;
  }();
  return mesh;
}

void count_edges(benchmark::State& state, vtkPolyData* mesh) {
  const EdgeStats stats = edge_stats(faces_of(mesh), mesh->GetNumberOfPoints());
  state.counters["open_edges"] = static_cast<double>(stats.boundary.rows());
  state.counters["nonmanifold_edges"] = static_cast<double>(stats.non_manifold);
}

}  // namespace

static void BM_Decimate1MTo100k(benchmark::State& state) {
  DecimateSettings settings;
  settings.target_triangles = TARGET;
  DecimateResult result;
  for (auto _ : state) result = decimate(scan(), settings);
  state.counters["input_triangles"] = static_cast<double>(scan()->GetNumberOfPolys());
  state.counters["triangles"] = static_cast<double>(result.triangles_after);
  state.counters["relative_max"] = result.relative_max;
  count_edges(state, result.mesh);
}
BENCHMARK(BM_Decimate1MTo100k)->Unit(benchmark::kMillisecond)->Iterations(2);

static void BM_VtkQuadricDecimation1MTo100k(benchmark::State& state) {
  // Geometry only: the filter's output carries no point arrays anyway.
  Mesh geometry = Mesh::New();
  geometry->SetPoints(scan()->GetPoints());
  geometry->SetPolys(scan()->GetPolys());
  Mesh out;
  for (auto _ : state) {
    auto filter = vtkSmartPointer<vtkQuadricDecimation>::New();
    filter->SetInputData(geometry);
    filter->SetTargetReduction(1.0 - static_cast<double>(TARGET) / static_cast<double>(geometry->GetNumberOfPolys()));
    filter->VolumePreservationOn();
    filter->Update();
    out = filter->GetOutput();
  }
  state.counters["triangles"] = static_cast<double>(out->GetNumberOfPolys());
  count_edges(state, out);
}
BENCHMARK(BM_VtkQuadricDecimation1MTo100k)->Unit(benchmark::kMillisecond)->Iterations(1);
