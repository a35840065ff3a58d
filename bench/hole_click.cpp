// A click on a hole rim of a 1,000,000-triangle scan in the Fill Holes panel, timed
// through the panel's toggle_at path against a still frame of the same view, in the
// same run, and against VTK's cell picker on the same mesh and click, cold and warm.
//
// The panel keeps the rims' screen lookup (one depth snapshot, the projected and
// visibility-tested rim points) for the camera, the drawn scene and the hole
// listing, as the cell picker keeps its locator for a mesh: a click on a still view
// renders nothing itself, and its chosen rim shows on the next paint. So a warm click
// is timed twice: toggle_at alone, and from the click until its frame is on screen,
// against a still frame from the request to the swap. A first click after the camera
// moved pays for the snapshot once. Run under a display (xvfb-run), under the shared
// benchmark lock; not part of the test suite.
#include <malloc.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <vtkCamera.h>
#include <vtkCellPicker.h>
#include <vtkGenericRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkStaticCellLocator.h>

#include "tovrik/corpus.h"
#include "tovrik/holes_tool.h"
#include "tovrik/main_window.h"
#include "tovrik/placement.h"
#include "tovrik/view.h"
#include "view_frames.h"

using namespace tovrik;

namespace {

constexpr int RUNS = 21;

using bench::median;
using bench::wait_for_frame;

double time_ms(const std::function<void()>& work) {
  QElapsedTimer timer;
  timer.start();
  work();
  return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

double median_ms(const std::function<void()>& work, int runs = RUNS) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(time_ms(work));
  return median(times);
}

// Runs the event loop (and so the job poll) until `done` holds; false on a time-out.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 120000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  View::set_default_format();
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");

  Case scan = large_scan(1.0);
  prepare_for_sharing(scan.mesh);
  std::printf("mesh: %lld triangles\n", static_cast<long long>(scan.mesh->GetNumberOfCells()));

  MainWindow window;
  window.resize(1440, 900);
  window.show();
  View* view = window.plotter;
  wait_for_frame(view);
  const ObjectPtr object = window.scene.add("scan", scan.mesh);
  window._select(object->id());
  window.fit_view();
  wait_for_frame(view);

  // The panel lists the holes (a background scan at this size).
  HolesTool* tool = window.holes_tool;
  window.start_holes();
  if (!wait_until([&] { return tool->active() && !tool->scan_job().running() && !tool->holes().empty(); })) {
    std::fprintf(stderr, "the holes were not listed\n");
    return 1;
  }
  std::printf("holes listed: %zu\n", tool->holes().size());

  // Look straight into the largest hole from outside the scan.
  const Hole& hole = tool->holes().front();
  const Matrix4 matrix = window.display_matrix(*object);
  const PointArray placed = world_points(object->mesh(), matrix);
  Eigen::RowVector3d rim_centre = Eigen::RowVector3d::Zero();
  for (Eigen::Index i = 0; i < hole.vertices.size(); ++i) rim_centre += placed.row(hole.vertices[i]);
  rim_centre /= static_cast<double>(hole.vertices.size());
  const Eigen::RowVector3d centre = (placed.colwise().maxCoeff() + placed.colwise().minCoeff()) / 2.0;
  const double size = (placed.colwise().maxCoeff() - placed.colwise().minCoeff()).maxCoeff();
  const Eigen::RowVector3d outward = (rim_centre - centre).normalized();
  vtkCamera* camera = view->camera();
  camera->SetFocalPoint(rim_centre.data());
  const Eigen::RowVector3d eye = rim_centre + outward * size;
  camera->SetPosition(eye.data());
  const Eigen::RowVector3d up = std::abs(outward.z()) < 0.9 ? Eigen::RowVector3d(0, 0, 1) : Eigen::RowVector3d(0, 1, 0);
  camera->SetViewUp(up.data());
  view->renderer()->ResetCameraClippingRange();
  view->render();
  wait_for_frame(view);

  // The click: the visible rim vertex nearest the middle of the view.
  const ViewSnapshot snapshot = tool->capture_view();
  PointArray rim(hole.vertices.size(), 3);
  for (Eigen::Index i = 0; i < hole.vertices.size(); ++i) rim.row(i) = placed.row(hole.vertices[i]);
  const Points2 screen = snapshot.project(rim);
  const Mask seen = snapshot.visible(rim, screen, 0.005 * size);
  const auto frame = view->frame_size();
  std::optional<Eigen::Index> best;
  double best_distance = 0.0;
  for (Eigen::Index i = 0; i < rim.rows(); ++i) {
    if (!seen[i]) continue;
    const double d = (screen.row(i) - Eigen::RowVector2d(frame[0] / 2.0, frame[1] / 2.0)).norm();
    if (!best || d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  if (!best) {
    std::fprintf(stderr, "no rim vertex is visible\n");
    return 1;
  }
  const int x = static_cast<int>(std::lround(screen(*best, 0)));
  const int y = static_cast<int>(std::lround(screen(*best, 1)));
  const std::optional<Hole> hit = tool->hole_at(x, y);
  if (!hit || hit->index != hole.index) {
    std::fprintf(stderr, "the click at (%d, %d) does not hit the hole\n", x, y);
    return 1;
  }
  std::printf("view: %d x %d device pixels; click at (%d, %d) on hole %lld (%lld rim vertices)\n", frame[0],
              frame[1], x, y, static_cast<long long>(hole.index + 1), static_cast<long long>(hole.vertices.size()));

  // A still frame: the same view rendered again, and shown.
  const double still_ms = median_ms([&] { view->render(); });
  const double shown_ms = median_ms([&] {
    view->interactor()->Render();
    wait_for_frame(view);
  });

  // The panel's path: the first click, then repeated clicks on the still view (each
  // flips the choice and asks for the frame with the redrawn rims), alone and until
  // their frame is shown.
  const double toggle_cold_ms = time_ms([&] { tool->toggle_at(x, y); });
  wait_for_frame(view);
  const double toggle_warm_ms = median_ms([&] { tool->toggle_at(x, y); });
  wait_for_frame(view);
  // Interleaved with still frames, so both sides see the same load.
  std::vector<double> click_times, still_times;
  for (int i = 0; i < RUNS; ++i) {
    still_times.push_back(time_ms([&] {
      view->interactor()->Render();
      wait_for_frame(view);
    }));
    click_times.push_back(time_ms([&] {
      tool->toggle_at(x, y);
      wait_for_frame(view);
    }));
  }
  const double click_shown_ms = median(click_times);
  const double still_beside_ms = median(still_times);
  // A click after each small turn of the camera: the lookup is built again from one
  // new snapshot (two renders' worth: the depth pass and the shown frame).
  double turn = 0.05;
  const double turned_ms = median_ms([&] {
    camera->Azimuth(turn);
    turn = -turn;
    tool->toggle_at(x, y);
  }, 7);
  wait_for_frame(view);
  const double turned_shown_ms = median_ms([&] {
    camera->Azimuth(turn);
    turn = -turn;
    tool->toggle_at(x, y);
    wait_for_frame(view);
  }, 7);
  // The parts: the hit test on the kept lookup, the snapshot alone, the hit test on a
  // snapshot given (which builds its own lookup), and the choice with its redrawn rims.
  const double hit_test_ms = median_ms([&] { tool->hole_at(x, y); });
  const double snapshot_ms = median_ms([&] { tool->capture_view(); }, 7);
  const ViewSnapshot taken = tool->capture_view();
  const double hit_only_ms = median_ms([&] { tool->hole_at(x, y, taken); });
  bool chosen = false;
  const double choose_ms = median_ms([&] {
    chosen = !chosen;
    tool->choose(chosen ? std::vector<std::int64_t>{hole.index} : std::vector<std::int64_t>{});
  });
  wait_for_frame(view);

  // VTK's cell picker on the same click: a new picker each time (cold), the same one
  // again (warm), and with a static cell locator, whose first pick builds it.
  vtkRenderer* renderer = view->renderer();
  std::vector<double> cold_times;
  vtkIdType picked = -1;
  for (int i = 0; i < 5; ++i) {
    auto picker = vtkSmartPointer<vtkCellPicker>::New();
    picker->SetTolerance(0.0005);
    cold_times.push_back(time_ms([&] { picker->Pick(x, y, 0.0, renderer); }));
    picked = picker->GetCellId();
  }
  auto picker = vtkSmartPointer<vtkCellPicker>::New();
  picker->SetTolerance(0.0005);
  picker->Pick(x, y, 0.0, renderer);
  const double picker_warm_ms = median_ms([&] { picker->Pick(x, y, 0.0, renderer); }, 5);
  auto located = vtkSmartPointer<vtkCellPicker>::New();
  located->SetTolerance(0.0005);
  auto locator = vtkSmartPointer<vtkStaticCellLocator>::New();
  locator->SetDataSet(object->mesh());
  located->AddLocator(locator);
  const double located_cold_ms = time_ms([&] { located->Pick(x, y, 0.0, renderer); });
  const double located_warm_ms = median_ms([&] { located->Pick(x, y, 0.0, renderer); });

  std::printf("still frame (render), median of %d:               %8.2f ms\n", RUNS, still_ms);
  std::printf("still frame (request to swap), median of %d:      %8.2f ms\n", RUNS, shown_ms);
  std::printf("toggle_at, first click:                            %8.2f ms\n", toggle_cold_ms);
  std::printf("toggle_at on a still view, median of %d:          %8.2f ms  (%.3f frames)\n", RUNS, toggle_warm_ms,
              toggle_warm_ms / shown_ms);
  std::printf("click to its frame shown, median of %d:           %8.2f ms  (%.3f frames)\n", RUNS, click_shown_ms,
              click_shown_ms / still_beside_ms);
  std::printf("  still frames between those clicks, median:       %8.2f ms  (p10 %.2f, p90 %.2f; clicks p10 %.2f, "
              "p90 %.2f)\n",
              still_beside_ms, bench::percentile(still_times, 0.1), bench::percentile(still_times, 0.9),
              bench::percentile(click_times, 0.1), bench::percentile(click_times, 0.9));
  std::printf("toggle_at after a camera turn, median of 7:        %8.2f ms  (%.3f frames)\n", turned_ms,
              turned_ms / shown_ms);
  std::printf("  to its frame shown, median of 7:                 %8.2f ms  (%.3f frames)\n", turned_shown_ms,
              turned_shown_ms / shown_ms);
  std::printf("  hole_at on the kept lookup, median:              %8.2f ms\n", hit_test_ms);
  std::printf("  the snapshot alone, median of 7:                 %8.2f ms\n", snapshot_ms);
  std::printf("  hole_at on a given snapshot, median:             %8.2f ms\n", hit_only_ms);
  std::printf("  choose with the redrawn rims (no render), median:%8.2f ms\n", choose_ms);
  std::printf("vtkCellPicker, new picker, median of 5:            %8.2f ms  (cell %lld)\n", median(cold_times),
              static_cast<long long>(picked));
  std::printf("vtkCellPicker, same picker, median of 5:           %8.2f ms\n", picker_warm_ms);
  std::printf("vtkCellPicker + static locator, first pick:        %8.2f ms\n", located_cold_ms);
  std::printf("vtkCellPicker + static locator, median of %d:     %8.2f ms\n", RUNS, located_warm_ms);
  std::printf("ratios: click to shown / still frame shown %.3f; toggle_at / still frame shown %.3f; "
              "toggle_at / warm located pick %.2f\n",
              click_shown_ms / still_beside_ms, toggle_warm_ms / shown_ms, toggle_warm_ms / located_warm_ms);
  window._close_tools();
  return 0;
}
