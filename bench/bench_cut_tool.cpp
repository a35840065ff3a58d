// One preview update of the Cut panel on a 200,000-triangle scan-like mesh: the
// split and the caps (compute_cut, as the panel calls it for one kept half and for
// both), then the drawing of the parts (new mappers on the preview actors) and one
// frame of an off-screen VTK render window of the same size as a typical view.
// The frame needs a display (run under xvfb-run); without one those benchmarks skip.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <vtkActor.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>

#include "cut_meshes.h"
#include "tovrik/operations.h"

using namespace tovrik;

namespace {

bool have_display() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

// The preview's drawing: one actor per part, replaced at every update, as the panel
// removes its previous preview actors and adds new ones.
class PreviewScene {
 public:
  PreviewScene() {
    window_->SetOffScreenRendering(1);
    window_->SetSize(1000, 800);
    window_->AddRenderer(renderer_);
  }

  void draw(const CutOutcome& outcome, KeepMode keep, bool render) {
    for (auto& actor : actors_) renderer_->RemoveActor(actor);
    actors_.clear();
    std::vector<Mesh> parts = outcome.kept(keep);
    if (keep != KeepMode::BOTH) parts.push_back(outcome.removed(keep));
    for (std::size_t i = 0; i < parts.size(); ++i) {
      auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
      mapper->SetInputData(parts[i]);
      auto actor = vtkSmartPointer<vtkActor>::New();
      actor->SetMapper(mapper);
      if (keep != KeepMode::BOTH && i + 1 == parts.size()) actor->GetProperty()->SetOpacity(0.25);
      renderer_->AddActor(actor);
      actors_.push_back(actor);
    }
    if (!render) return;
    if (first_) renderer_->ResetCamera();
    first_ = false;
    window_->Render();
  }

 private:
  vtkSmartPointer<vtkRenderWindow> window_ = vtkSmartPointer<vtkRenderWindow>::New();
  vtkSmartPointer<vtkRenderer> renderer_ = vtkSmartPointer<vtkRenderer>::New();
  std::vector<vtkSmartPointer<vtkActor>> actors_;
  bool first_ = true;
};

// Planes stepping through the mesh as a drag would move them, so no two updates
// cut in the same place.
CutPlane step_plane(std::int64_t i) { return tilted_plane().offset(static_cast<double>(i % 20) - 10.0); }

void preview_updates(benchmark::State& state, KeepMode keep, bool render) {
  if (render && !have_display()) {
    state.SkipWithError("no display: run under xvfb-run");
    return;
  }
  noisy_sphere();
  PreviewScene scene;
  // The first frame opens the window and its graphics context: not a drag step.
  scene.draw(compute_cut(noisy_sphere(), tilted_plane(), keep, true), keep, render);
  std::int64_t i = 0;
  for (auto _ : state) {
    const CutOutcome outcome = compute_cut(noisy_sphere(), step_plane(i++), keep, true);
    scene.draw(outcome, keep, render);
  }
  state.counters["triangles"] = static_cast<double>(noisy_sphere()->GetNumberOfCells());
}

}  // namespace

// Split, cap of the kept half and new actors, without a frame.
static void BM_CutPreviewUpdate200k(benchmark::State& state) { preview_updates(state, KeepMode::FRONT, false); }
BENCHMARK(BM_CutPreviewUpdate200k)->Unit(benchmark::kMillisecond);

// The same with one off-screen frame: what a drag step costs before the screen shows it.
static void BM_CutPreviewUpdateAndFrame200k(benchmark::State& state) {
  preview_updates(state, KeepMode::FRONT, true);
}
BENCHMARK(BM_CutPreviewUpdateAndFrame200k)->Unit(benchmark::kMillisecond);

// Keep both: both halves capped and drawn.
static void BM_CutPreviewUpdateBothAndFrame200k(benchmark::State& state) {
  preview_updates(state, KeepMode::BOTH, true);
}
BENCHMARK(BM_CutPreviewUpdateBothAndFrame200k)->Unit(benchmark::kMillisecond);
