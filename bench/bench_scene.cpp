// Scene and undo history on a mesh of a million triangles: adding copies it once,
// replacing through a prepared command and undoing adopt meshes without copying.
#include <benchmark/benchmark.h>

#include "support/fixtures.h"
#include "tovrik/core/commands.h"

using namespace tovrik;

namespace {
const Mesh& million() {
  static Mesh mesh = [] {
    Mesh m = tovrik::testing::large_sphere(1'000'000);
    prepare_for_sharing(m);
    return m;
  }();
  return mesh;
}
}  // namespace

static void BM_DeepCopy1M(benchmark::State& state) {
  for (auto _ : state) {
    Mesh copy = deep_copy(million());
    benchmark::DoNotOptimize(copy.Get());
  }
  state.counters["triangles"] = static_cast<double>(million()->GetNumberOfCells());
}
BENCHMARK(BM_DeepCopy1M)->Unit(benchmark::kMillisecond);

static void BM_AddObject1M(benchmark::State& state) {
  for (auto _ : state) {
    Scene scene;
    UndoStack stack(scene);
    stack.push(std::make_shared<AddObjectCommand>("scan", million()));
    benchmark::DoNotOptimize(scene.size());
  }
}
BENCHMARK(BM_AddObject1M)->Unit(benchmark::kMillisecond);

// Apply of a constructed ReplaceMeshCommand, then its undo: no copies at all.
static void BM_ReplaceAndUndo1M(benchmark::State& state) {
  Scene scene;
  UndoStack stack(scene);
  auto add = stack.push(std::make_shared<AddObjectCommand>("scan", million()));
  const std::string id = add->object->id();
  auto replace = std::make_shared<ReplaceMeshCommand>(id, million());
  const auto copies = mesh_copy_count();
  for (auto _ : state) {
    stack.push(replace);
    stack.undo();
  }
  if (mesh_copy_count() != copies) state.SkipWithError("the scene copied a mesh on replace or undo");
}
BENCHMARK(BM_ReplaceAndUndo1M)->Unit(benchmark::kMicrosecond);
