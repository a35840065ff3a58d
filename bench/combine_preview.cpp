// The Combine panel on two 200,000-triangle scans: the time from pressing Preview to
// the drawn result on screen, beside the Boolean job's own time on the same pair in
// the same run (taken in turn, so a change in the machine's load weighs on both).
// Run under a display (xvfb-run); not part of the test suite.
#include <any>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>

#include "support/fixtures.h"
#include "tovrik/combine_tool.h"
#include "tovrik/core/commands.h"
#include "tovrik/core/jobs.h"
#include "tovrik/main_window.h"
#include "tovrik/operations.h"
#include "tovrik/view.h"
#include "view_frames.h"

using namespace tovrik;
using tovrik::bench::median;
using tovrik::bench::wait_for_frame;

namespace {

constexpr int RUNS = 5;

// A closed scan-like surface of about 200,000 triangles: a sphere of radius 50 with
// gentle bumps of up to 1.5 along its normals.
Mesh scan(double phase) {
  MeshBuffers b = to_buffers(tovrik::testing::large_sphere(200000));
  for (Eigen::Index i = 0; i < b.points.rows(); ++i) {
    const Eigen::Vector3d p = b.points.row(i).transpose();
    const Eigen::Vector3d n = p.normalized();
    const double bump = 0.75 * std::sin(7.0 * n.x() + phase) * std::cos(5.0 * n.y()) +
                        0.75 * std::sin(9.0 * n.z() + 2.0 * phase);
    b.points.row(i) = (p + bump * n).transpose();
  }
  return mesh_from_buffers(b.points, b.triangles);
}

// Processes events until the condition holds or the time runs out.
bool wait_until(const std::function<bool()>& condition, int timeout_ms = 120000) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > timeout_ms) return false;
    QApplication::processEvents();
    // Not a busy wait: the worker and its threads get the cores.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  View::set_default_format();
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");

  MainWindow window;
  window.resize(1440, 900);
  window.show();
  View* view = window.plotter;
  wait_for_frame(view);
  auto add = [&](const std::string& name, const Mesh& mesh) {
    auto command = std::make_shared<AddObjectCommand>(name, mesh, Units::MILLIMETER);
    window.undo_stack.push(command);
    return command->object;
  };
  const ObjectPtr a = add("scan A", scan(0.0));
  const ObjectPtr b = add("scan B", scan(1.3));
  Matrix4 moved = Matrix4::Identity();
  moved(0, 3) = 60.0;
  window.scene.set_transform(b->id(), moved);
  window.fit_view();
  wait_for_frame(view);
  std::printf("scans: %lld and %lld triangles\n", static_cast<long long>(a->mesh()->GetNumberOfPolys()),
              static_cast<long long>(b->mesh()->GetNumberOfPolys()));

  CombineTool* tool = window.combine_tool;
  window._select(a->id());
  window.start_combine();
  if (!tool->active()) return 1;

  std::vector<double> job_times, panel_times, submit_times, inside_times, after_times, frame_counts;
  long long result_triangles = 0;
  for (int run = 0; run < RUNS; ++run) {
    // The Boolean job alone, on its inputs as the panel hands them over.
    {
      const SolidInput input_a(a->mesh());
      const SolidInput input_b(b->mesh());
      const Matrix4 ta = world_transform_in_units(*a, a->units());
      const Matrix4 tb = world_transform_in_units(*b, a->units());
      Job job(1, "Combine", {}, {}, [](JobContext&) { return std::any(); });
      JobContext ctx(job);
      QElapsedTimer timer;
      timer.start();
      // On a thread of its own, as the window's worker runs it.
      BooleanOutcome outcome;
      std::thread worker(
          [&] { outcome = boolean_job(ctx, input_a, input_b, Operation::UNION, ta, tb, a->name(), b->name()); });
      worker.join();
      job_times.push_back(timer.nsecsElapsed() / 1e6);
      if (!outcome.ok()) {
        std::fprintf(stderr, "the Boolean was refused: %s\n", outcome.error.c_str());
        return 1;
      }
      result_triangles = outcome.result->mesh->GetNumberOfPolys();
    }
    // Preview pressed to the frame that shows the result, band and seam.
    QElapsedTimer timer;
    timer.start();
    int frames_during = 0;
    auto counting = QObject::connect(view, &QOpenGLWidget::frameSwapped, [&] { ++frames_during; });
    tool->preview_button->setChecked(true);
    // The stages as seen from here: the job submitted, the Boolean inside it done.
    double submitted = -1.0, computed = -1.0;
    if (!wait_until([&] {
          const double now = timer.nsecsElapsed() / 1e6;
          for (const JobPtr& job : window.jobs.active_jobs()) {
            if (submitted < 0.0) submitted = now;
            if (computed < 0.0 && job->progress() >= 1.0) computed = now;
          }
          return tool->outcome().has_value() && tool->drawn.size() >= 3 && !window.jobs.busy();
        })) {
      std::fprintf(stderr, "no preview drawn\n");
      return 1;
    }
    QObject::disconnect(counting);
    frame_counts.push_back(frames_during);
    if (!wait_for_frame(view)) return 1;
    panel_times.push_back(timer.nsecsElapsed() / 1e6);
    submit_times.push_back(submitted);
    inside_times.push_back(computed - submitted);
    after_times.push_back(panel_times.back() - computed);
    tool->preview_button->setChecked(false);
    wait_for_frame(view);
  }
  // Where the rest goes: the seam band of the result, and one frame of the preview.
  double region_ms = 0.0, frame_ms = 0.0;
  {
    tool->preview_button->setChecked(true);
    wait_until([&] { return tool->drawn.size() >= 3 && !window.jobs.busy(); });
    const auto shown = tool->shown();
    QElapsedTimer timer;
    timer.start();
    const SeamRegion region = seam_region(shown->mesh, *shown->labels, tool->radius(), a->transform());
    region_ms = timer.nsecsElapsed() / 1e6;
    std::vector<double> frames;
    for (int i = 0; i < RUNS; ++i) {
      timer.restart();
      view->render();
      wait_for_frame(view);
      frames.push_back(timer.nsecsElapsed() / 1e6);
    }
    frame_ms = median(frames);
    std::printf("seam band: %lld edges, %lld triangles\n", static_cast<long long>(region.edges.rows()),
                static_cast<long long>(region.band.count()));
  }
  const double job_ms = median(job_times);
  const double panel_ms = median(panel_times);
  const double delay_ms = CombineTool::DELAY_MS;
  std::printf("union: %lld triangles\n", result_triangles);
  std::printf("Boolean job alone, median of %d:           %.0f ms\n", RUNS, job_ms);
  std::printf("Preview to drawn result, median of %d:     %.0f ms (%.0f ms of it the settle delay)\n", RUNS,
              panel_ms, delay_ms);
  std::printf("stages, medians: submitted after %.0f ms, Boolean in the window's job %.0f ms, then %.0f ms to "
              "the frame\n", median(submit_times), median(inside_times), median(after_times));
  // The window repaints while the job runs (its status bar's job line); each repaint
  // composes the view's frame again, which software rendering pays for on the cores
  // the Boolean uses.
  std::printf("view frames shown while the preview was computed: %.0f\n", median(frame_counts));
  std::printf("of which seam band %.0f ms (on the worker), one frame of the preview %.0f ms\n", region_ms, frame_ms);
  std::printf("ratio panel / job: %.2f, %.2f without the delay (at most 1.5 wanted)\n", panel_ms / job_ms,
              (panel_ms - delay_ms) / job_ms);
  return 0;
}
