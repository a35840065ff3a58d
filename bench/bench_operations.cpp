// The mesh steps of the undoable operations on a two-million-triangle mesh: keeping
// half the triangles and splitting into parts are array passes over the triangle
// table and the vertex arrays.
#include <benchmark/benchmark.h>

#include <vtkPointData.h>
#include <vtkUnsignedCharArray.h>

#include "support/fixtures.h"
#include "tovrik/operations.h"

using namespace tovrik;

namespace {

// Built on the first call and then shared by the three benchmarks, which must leave it unchanged
// for their timings to be comparable.
const Mesh& two_million() {
  static Mesh mesh = [] {
    Mesh m = tovrik::testing::large_sphere(2'000'000);
    auto rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
    rgb->SetName("RGB");
    rgb->SetNumberOfComponents(3);
    // The component count has to be set before the tuples, since it decides how many bytes they
    // take, and Fill() writes only to values that already exist.
    rgb->SetNumberOfTuples(m->GetNumberOfPoints());
    rgb->Fill(128);
    m->GetPointData()->SetScalars(rgb);
    prepare_for_sharing(m);
    return m;
  }();
  return mesh;
}

}  // namespace

static void BM_SubsetFacesHalf2M(benchmark::State& state) {
  const Mesh& mesh = two_million();
  FaceFlags keep(mesh->GetNumberOfPolys());
  // Keeps the first half by triangle index, rounded down: of 5 triangles, 0 and 1 would stay. The
  // flags are set outside the timed loop.
  for (Eigen::Index f = 0; f < keep.size(); ++f) keep[f] = f < keep.size() / 2;
  for (auto _ : state) {
    Mesh part = subset_faces(mesh, keep);
    benchmark::DoNotOptimize(part.Get());
  }
  state.counters["triangles"] = static_cast<double>(mesh->GetNumberOfPolys());
}
BENCHMARK(BM_SubsetFacesHalf2M)->Unit(benchmark::kMillisecond);

static void BM_FlippedFacesAll2M(benchmark::State& state) {
  for (auto _ : state) {
    // The result is released at the end of each pass, so freeing it is part of the measured time.
    Mesh out = flipped_faces(two_million());
    benchmark::DoNotOptimize(out.Get());
  }
}
BENCHMARK(BM_FlippedFacesAll2M)->Unit(benchmark::kMillisecond);

static void BM_SplitParts2M(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<Mesh> parts = split_parts(two_million());
    benchmark::DoNotOptimize(parts.data());
  }
}
BENCHMARK(BM_SplitParts2M)->Unit(benchmark::kMillisecond);
