// Islands of a scan with 5,000 loose specks against VTK's connectivity filter
// colouring all regions of the same mesh, timed alternately in the same run: a
// generated 1,000,000-triangle scan, and the Stanford bunny refined to 1.1 million
// triangles. Counters: medians and spreads of both sides in ms, "ratio" = median
// find_islands / median VTK, and the load average.
#include <benchmark/benchmark.h>

#include <map>

#include <vtkPolyDataConnectivityFilter.h>

#include "real_scans.h"
#include "support/fixtures.h"
#include "timing.h"
#include "tovrik/islands.h"

using namespace tovrik;
using tovrik::bench::Paired;
using tovrik::bench::seconds_of;

namespace {

// Each speck adds four points and four triangles, so the 5,000 add 20,000 of each to the scan.
constexpr int SPECKS = 5000;

// The scan with a small tetrahedron per speck in a shell around it.
Mesh with_specks(const MeshBuffers& scan) {
  const Eigen::Index n = scan.points.rows(), m = scan.triangles.rows();
  const Eigen::RowVector3d lo = scan.points.colwise().minCoeff(), hi = scan.points.colwise().maxCoeff();
  const Eigen::RowVector3d centre = 0.5 * (lo + hi);
  // Both lengths scale with the bounding box diagonal. With a diagonal of 100 the shell has radius
  // 150 and a speck has legs of 0.2, while no scan point is farther than 50 from the centre, so no
  // speck touches the scan.
  const double radius = 1.5 * (hi - lo).norm(), size = 0.002 * (hi - lo).norm();
  MeshBuffers out;
  out.points.resize(n + 4 * SPECKS, 3);
  out.triangles.resize(m + 4 * SPECKS, 3);
  // The scan keeps the first n rows, so its triangles' point indices stay valid unchanged.
  out.points.topRows(n) = scan.points;
  out.triangles.topRows(m) = scan.triangles;
  for (int s = 0; s < SPECKS; ++s) {
    // The half step keeps z strictly inside -1 and 1: it runs from -0.9998 at s = 0 to 0.9998 at s
    // = 4999, so the square roots below stay real and no speck sits on a pole. Equal steps in z
    // give equal areas of the sphere.
    const double a = 0.618 * s, z = -1.0 + 2.0 * (s + 0.5) / SPECKS;
    const Eigen::RowVector3d c =
        centre + radius * Eigen::RowVector3d(std::sqrt(1 - z * z) * std::cos(a), std::sqrt(1 - z * z) * std::sin(a), z);
    const Eigen::Index p = n + 4 * s;
    out.points.row(p) = c;
    out.points.row(p + 1) = c + Eigen::RowVector3d(size, 0, 0);
    out.points.row(p + 2) = c + Eigen::RowVector3d(0, size, 0);
    out.points.row(p + 3) = c + Eigen::RowVector3d(0, 0, size);
    const Eigen::Index t = m + 4 * s;
    // The four faces are wound so that their normals point outwards, and each edge is used once in
    // each direction, which makes every speck a closed part of its own.
    out.triangles.row(t) << p, p + 2, p + 1;
    out.triangles.row(t + 1) << p, p + 1, p + 3;
    out.triangles.row(t + 2) << p, p + 3, p + 2;
    out.triangles.row(t + 3) << p + 1, p + 2, p + 3;
  }
  Mesh mesh = mesh_from_buffers(out);
  prepare_for_sharing(mesh);
  return mesh;
}

const Mesh* scan_with_specks(int which) {
  static std::map<int, Mesh> cache;
  auto it = cache.find(which);
  if (it == cache.end()) {
    Mesh mesh;
    if (which == 0) {
      mesh = with_specks(to_buffers(tovrik::testing::large_sphere(1'000'000)));
    } else if (const auto b = tovrik::bench::bunny(2)) {
      mesh = with_specks(*b);
    }
    // An empty mesh is stored too, so a bunny that could not be loaded is not tried again. Map
    // entries never move, so the returned pointer stays valid when another key is added.
    it = cache.emplace(which, mesh).first;
  }
  return it->second ? &it->second : nullptr;
}

void against_connectivity(benchmark::State& state, const Mesh& mesh) {
  Paired times;
  std::size_t parts = 0;
  for (auto _ : state) {
    const double t = seconds_of([&] {
      const Islands islands = find_islands(mesh);
      parts = islands.components.size();
      benchmark::DoNotOptimize(islands.labels.data());
    });
    // Only the island search counts as the benchmark's own time. The filter's run goes into the
    // paired times alone, although it happens in the same iteration.
    state.SetIterationTime(t);
    times.add(t, seconds_of([&] {
      // A new filter per iteration makes Update() do the work again; a kept one would find its
      // output up to date and return at once.
      auto filter = vtkSmartPointer<vtkPolyDataConnectivityFilter>::New();
      filter->SetInputData(mesh);
      filter->SetExtractionModeToAllRegions();
      filter->ColorRegionsOn();
      filter->Update();
      benchmark::DoNotOptimize(filter->GetNumberOfExtractedRegions());
    }));
  }
  times.report(state);
  state.counters["triangles"] = static_cast<double>(mesh->GetNumberOfPolys());
  state.counters["parts"] = static_cast<double>(parts);
}

}  // namespace

static void BM_FindIslandsVsConnectivity1M(benchmark::State& state) { against_connectivity(state, *scan_with_specks(0)); }
BENCHMARK(BM_FindIslandsVsConnectivity1M)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_FindIslandsVsConnectivityBunny(benchmark::State& state) {
  const Mesh* mesh = scan_with_specks(1);
  // Key 1 is the one that can come back null, so this check has to precede the dereference.
  if (!mesh) return state.SkipWithError("the shared test data (stanford-bunny.obj) is not there");
  against_connectivity(state, *mesh);
}
BENCHMARK(BM_FindIslandsVsConnectivityBunny)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
