// One full frame of a 1,000,000-triangle mesh in the window's view against plain VTK
// off-screen rendering of the same mesh at the same size, in the same run, and the
// time from a scene change to the redrawn frame on screen. Run under a display
// (xvfb-run); not part of the test suite.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkGenericRenderWindowInteractor.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>

#include "support/fixtures.h"
#include "tovrik/main_window.h"
#include "tovrik/view.h"
#include "view_frames.h"

using namespace tovrik;

namespace {

// Frames of each kind unless the first argument says otherwise.
constexpr int FRAMES = 30;

using bench::median;
using bench::wait_for_frame;

// Plain VTK off-screen rendering of the same mesh at the same size: one window set
// up once, then one frame per call, so its frames can be taken in turn with the view's.
struct PlainVtk {
  vtkSmartPointer<vtkRenderWindow> window = vtkSmartPointer<vtkRenderWindow>::New();
  vtkSmartPointer<vtkRenderer> renderer = vtkSmartPointer<vtkRenderer>::New();

  PlainVtk(vtkPolyData* mesh, int width, int height) {
    window->SetOffScreenRendering(1);
    window->SetMultiSamples(0);
    window->SetSize(width, height);
    window->AddRenderer(renderer);
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(mesh);
    mapper->ScalarVisibilityOff();
    auto actor = vtkSmartPointer<vtkActor>::New();
    actor->SetMapper(mapper);
    renderer->AddActor(actor);
    renderer->ResetCamera();
    window->Render();  // the upload
    window->WaitForCompletion();
  }

  double frame_ms() {
    renderer->GetActiveCamera()->Azimuth(2.0);
    QElapsedTimer timer;
    timer.start();
    window->Render();
    window->WaitForCompletion();
    return timer.nsecsElapsed() / 1e6;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(3, std::atoi(argv[1])) : FRAMES;
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  View::set_default_format();
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");

  Mesh mesh = tovrik::testing::large_sphere(1'000'000);
  prepare_for_sharing(mesh);
  std::printf("mesh: %lld triangles\n", static_cast<long long>(mesh->GetNumberOfCells()));

  MainWindow window;
  window.resize(1440, 900);
  window.show();
  View* view = window.plotter;
  wait_for_frame(view);
  auto object = window.scene.add("sphere", mesh);
  window.fit_view();
  wait_for_frame(view);
  const auto size = view->frame_size();
  std::printf("view: %d x %d device pixels\n", size[0], size[1]);

  // A full frame through the bridge: the interactor asks for a render (as a camera
  // drag does), paintGL renders and blits, Qt composes and swaps. Each is paired with
  // a plain VTK frame, the two in turn first, so a change in the machine's load
  // weighs on both series alike; the median of the pairs' ratios follows the load
  // less than the ratio of the medians.
  PlainVtk plain(mesh, size[0], size[1]);
  std::vector<double> frame_times, plain_times, ratios;
  auto view_frame = [&]() -> bool {
    view->camera()->Azimuth(2.0);
    QElapsedTimer timer;
    timer.start();
    view->interactor()->Render();
    if (!wait_for_frame(view)) return false;
    frame_times.push_back(timer.nsecsElapsed() / 1e6);
    return true;
  };
  for (int i = 0; i < frames; ++i) {
    if (i % 2 == 1) plain_times.push_back(plain.frame_ms());
    if (!view_frame()) {
      std::fprintf(stderr, "no frame shown\n");
      return 1;
    }
    if (i % 2 == 0) plain_times.push_back(plain.frame_ms());
    ratios.push_back(frame_times.back() / plain_times.back());
  }
  const double view_ms = median(frame_times);
  const double plain_ms = median(plain_times);

  // A scene change (a move) to the redrawn frame on screen.
  std::vector<double> change_times;
  for (int i = 0; i < frames; ++i) {
    Matrix4 moved = Matrix4::Identity();
    moved(0, 3) = 0.01 * (i + 1);
    QElapsedTimer timer;
    timer.start();
    window.scene.set_transform(object->id(), moved);
    if (!wait_for_frame(view)) return 1;
    change_times.push_back(timer.nsecsElapsed() / 1e6);
  }
  const double change_ms = median(change_times);

  using bench::percentile;
  std::printf("view frame (update to swap), median of %d: %.1f ms (10-90%%: %.1f-%.1f)\n", frames, view_ms,
              percentile(frame_times, 0.1), percentile(frame_times, 0.9));
  std::printf("plain VTK off-screen frame,   median of %d: %.1f ms (10-90%%: %.1f-%.1f)\n", frames, plain_ms,
              percentile(plain_times, 0.1), percentile(plain_times, 0.9));
  std::printf("ratio view / plain: %.2f of the medians, %.2f the median of the pairs (10-90%%: %.2f-%.2f; "
              "at most 1.2 wanted)\n",
              view_ms / plain_ms, median(ratios), percentile(ratios, 0.1), percentile(ratios, 0.9));
  std::printf("scene change to redrawn frame, median of %d: %.1f ms\n", frames, change_ms);
  return 0;
}
