// Split and cap of a 200,000-triangle closed scan-like mesh (a noisy sphere) by a
// tilted plane, against VTK's vtkClipClosedSurface on the same mesh and plane. The
// Cut panel runs this live while the plane is dragged.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include <vtkClipClosedSurface.h>
#include <vtkPlane.h>
#include <vtkPlaneCollection.h>

#include "cut_meshes.h"
#include "support/fixtures.h"
#include "tovrik/cut.h"

using namespace tovrik;

const Mesh& noisy_sphere() {
  static Mesh mesh = [] {
    MeshBuffers b = to_buffers(tovrik::testing::large_sphere(200'000));
    std::mt19937 random(7);
    std::uniform_real_distribution<double> noise(-0.005, 0.005);
    for (Eigen::Index i = 0; i < b.points.rows(); ++i) b.points.row(i) *= 1.0 + noise(random);
    Mesh m = mesh_from_buffers(b);
    prepare_for_sharing(m);
    return m;
  }();
  return mesh;
}

const CutPlane& tilted_plane() {
  static const CutPlane p({1.3, -0.7, 2.1}, {0.3, 0.5, 0.81});
  return p;
}

namespace {
const CutPlane& plane() { return tilted_plane(); }

// Both parts, both capped: what the Cut panel's preview shows.
std::int64_t split_and_cap_both() {
  const CutResult cut = split_mesh(noisy_sphere(), plane());
  const CappedPart front = cap_part(cut.front, plane(), true);
  const CappedPart back = cap_part(cut.back, plane(), false);
  return front.mesh->GetNumberOfCells() + back.mesh->GetNumberOfCells();
}

std::int64_t split_and_cap_front() {
  const CutResult cut = split_mesh(noisy_sphere(), plane());
  return cap_part(cut.front, plane(), true).mesh->GetNumberOfCells();
}

// The front part, capped, by VTK.
std::int64_t vtk_clip_closed_surface() {
  auto p = vtkSmartPointer<vtkPlane>::New();
  p->SetOrigin(plane().origin().data());
  p->SetNormal(plane().normal().data());
  auto planes = vtkSmartPointer<vtkPlaneCollection>::New();
  planes->AddItem(p);
  auto clip = vtkSmartPointer<vtkClipClosedSurface>::New();
  clip->SetInputData(noisy_sphere());
  clip->SetClippingPlanes(planes);
  clip->GenerateFacesOn();
  clip->GenerateOutlineOff();
  clip->TriangulationErrorDisplayOff();
  clip->Update();
  return clip->GetOutput()->GetNumberOfCells();
}

double seconds_of(std::int64_t (*run)()) {
  const auto start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(run());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

static void BM_SplitAndCapBothParts200k(benchmark::State& state) {
  noisy_sphere();  // built outside the timed loop
  for (auto _ : state) benchmark::DoNotOptimize(split_and_cap_both());
  state.counters["triangles"] = static_cast<double>(noisy_sphere()->GetNumberOfCells());
}
BENCHMARK(BM_SplitAndCapBothParts200k)->Unit(benchmark::kMillisecond);

static void BM_SplitAndCapFront200k(benchmark::State& state) {
  noisy_sphere();
  for (auto _ : state) benchmark::DoNotOptimize(split_and_cap_front());
}
BENCHMARK(BM_SplitAndCapFront200k)->Unit(benchmark::kMillisecond);

static void BM_VtkClipClosedSurface200k(benchmark::State& state) {
  noisy_sphere();
  for (auto _ : state) benchmark::DoNotOptimize(vtk_clip_closed_surface());
}
BENCHMARK(BM_VtkClipClosedSurface200k)->Unit(benchmark::kMillisecond);

// Both in the same iterations, alternating: the ratio of our split and cap of both
// parts (and of the front alone) to VTK's clip of the front part. Below 1.0 is faster.
static void BM_CutVsClipClosedSurface200k(benchmark::State& state) {
  noisy_sphere();
  double ours_both = 0, ours_front = 0, theirs = 0;
  for (auto _ : state) {
    ours_both += seconds_of(split_and_cap_both);
    ours_front += seconds_of(split_and_cap_front);
    theirs += seconds_of(vtk_clip_closed_surface);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_both_ms"] = 1e3 * ours_both / n;
  state.counters["ours_front_ms"] = 1e3 * ours_front / n;
  state.counters["vtk_ms"] = 1e3 * theirs / n;
  state.counters["ratio_both"] = ours_both / theirs;
  state.counters["ratio_front"] = ours_front / theirs;
}
BENCHMARK(BM_CutVsClipClosedSurface200k)->Unit(benchmark::kMillisecond)->Iterations(10);
