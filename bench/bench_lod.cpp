// Reduced preview copies of a five-million-triangle scan: the whole preview-copy
// build of a preview job (probe, clustering, carried colours) and one run of our
// clustering, next to one run of VTK's quadric clustering at the same division count.
#include <benchmark/benchmark.h>

#include <vtkQuadricClustering.h>
#include <vtkPointData.h>
#include <vtkUnsignedCharArray.h>

#include "support/fixtures.h"
#include "timing.h"
#include "tovrik/lod.h"
#include "tovrik/smooth.h"

using namespace tovrik;

namespace {

// A scan-sized sphere with per-vertex colours, as scanners write them.
const Mesh& scan() {
  static Mesh mesh = [] {
    Mesh m = tovrik::testing::large_sphere(5'000'000);
    auto rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
    rgb->SetName("RGB");
    rgb->SetNumberOfComponents(3);
    rgb->SetNumberOfTuples(m->GetNumberOfPoints());
    for (vtkIdType i = 0; i < m->GetNumberOfPoints(); ++i)
      for (int c = 0; c < 3; ++c) rgb->SetTypedComponent(i, c, static_cast<unsigned char>((i + 85 * c) % 256));
    m->GetPointData()->SetScalars(rgb);
    prepare_for_sharing(m);
    return m;
  }();
  return mesh;
}

struct NoContext {
  void progress(double, const std::string&) {}
};

SmoothResult count_only(NoContext&, vtkPolyData* mesh) {
  SmoothResult r;
  r.mesh = mesh;
  return r;
}

}  // namespace

static void BM_PreviewJobCopy5M(benchmark::State& state) {
  scan();  // made once, outside the timing
  std::int64_t triangles = 0;
  for (auto _ : state) {
    LodCache cache;
    NoContext context;
    auto result = preview_job(context, cache, LodKey{"scan", 1}, scan(), count_only);
    triangles = *result.preview_triangles;
  }
  state.counters["peak_MB"] = tovrik::bench::peak_mb_of([&] {
    LodCache cache;
    NoContext context;
    preview_job(context, cache, LodKey{"scan", 1}, scan(), count_only);
  });
  state.counters["input_triangles"] = static_cast<double>(scan()->GetNumberOfPolys());
  state.counters["copy_triangles"] = static_cast<double>(triangles);
}
BENCHMARK(BM_PreviewJobCopy5M)->Unit(benchmark::kMillisecond)->Iterations(3);

// The division count the preview build settles on for this mesh.
static int scan_divisions() {
  static const int divisions = [] {
    auto probe = vtkSmartPointer<vtkQuadricClustering>::New();
    probe->SetInputData(scan());
    probe->AutoAdjustNumberOfDivisionsOff();
    probe->SetNumberOfDivisions(64, 64, 64);
    probe->Update();
    return lod_divisions(probe->GetOutput()->GetNumberOfPolys(), LOD_TRIANGLES);
  }();
  return divisions;
}

// Our clustering over its sparse grid, one run at the same division count as the
// anchor below.
static void BM_ClusterGrid5M(benchmark::State& state) {
  const int divisions = scan_divisions();
  std::int64_t triangles = 0;
  for (auto _ : state) triangles = cluster_grid(scan(), divisions).triangles.rows();
  state.counters["divisions"] = divisions;
  state.counters["peak_MB"] = tovrik::bench::peak_mb_of([&] { cluster_grid(scan(), divisions); });
  state.counters["copy_triangles"] = static_cast<double>(triangles);
}
BENCHMARK(BM_ClusterGrid5M)->Unit(benchmark::kMillisecond)->Iterations(3);

// A fine grid: 1024³ bins, which a dense grid of 88 bytes a bin could not hold
// (about 94 GB); only the occupied bins take memory here.
static void BM_ClusterGrid5MFine(benchmark::State& state) {
  std::int64_t triangles = 0;
  for (auto _ : state) triangles = cluster_grid(scan(), 1024).triangles.rows();
  state.counters["copy_triangles"] = static_cast<double>(triangles);
  state.counters["peak_MB"] = tovrik::bench::peak_mb_of([&] { cluster_grid(scan(), 1024); });
}
BENCHMARK(BM_ClusterGrid5MFine)->Unit(benchmark::kMillisecond)->Iterations(1);

static void BM_QuadricClusteringAlone5M(benchmark::State& state) {
  const int divisions = scan_divisions();
  std::int64_t triangles = 0;
  for (auto _ : state) {
    auto filter = vtkSmartPointer<vtkQuadricClustering>::New();
    filter->SetInputData(scan());
    filter->AutoAdjustNumberOfDivisionsOff();
    filter->SetNumberOfDivisions(divisions, divisions, divisions);
    filter->Update();
    triangles = filter->GetOutput()->GetNumberOfPolys();
  }
  state.counters["divisions"] = divisions;
  state.counters["peak_MB"] = tovrik::bench::peak_mb_of([&] {
    auto filter = vtkSmartPointer<vtkQuadricClustering>::New();
    filter->SetInputData(scan());
    filter->AutoAdjustNumberOfDivisionsOff();
    filter->SetNumberOfDivisions(divisions, divisions, divisions);
    filter->Update();
  });
  state.counters["copy_triangles"] = static_cast<double>(triangles);
}
BENCHMARK(BM_QuadricClusteringAlone5M)->Unit(benchmark::kMillisecond)->Iterations(3);
