// Smooth and Reduce previews of a 2,000,000-triangle scan in the window: the time
// from a field change to the drawn preview on screen, less the panel's preview delay
// (its wait for a burst of edits to end), next to the preview's job alone
// on the reduced copy and one frame of the view, and the mesh copies made on the way
// beyond the job's own. Each run times the three one after the other, so the ratio
// answer / (job + frame) is given per run: its median, smallest and largest. The job
// alone starts in the state the panel's job starts in, a frame drawn and then the
// panel's delay without work: straight after the answer, on data still in the
// caches and threads still awake, it runs about a fifth faster than any job the
// panel starts. The window collects a job's end on the runner's wake-up, not at the
// job poll's tick.
// Run under a display (xvfb-run); not part of the test suite.
#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <vtkGenericRenderWindowInteractor.h>

#include "scan_window.h"
#include "tovrik/core/jobs.h"
#include "tovrik/corpus.h"
#include "tovrik/decimate.h"
#include "tovrik/main_window.h"
#include "tovrik/reduce_tool.h"
#include "tovrik/smooth.h"
#include "tovrik/smooth_tool.h"
#include "tovrik/spin.h"
#include "tovrik/view.h"
#include "view_frames.h"

using namespace tovrik;
using tovrik::bench::median;
using tovrik::bench::wait_for_frame;

namespace {

constexpr int RUNS = 15;

struct Answer {
  double ms = 0.0;
  std::uint64_t copies = 0;  // mesh copies from the change to the drawn preview
};

// Runs `change` on a panel whose Preview is pressed and waits until the preview of
// the new settings is drawn on screen. The time counts from the end of the panel's
// preview delay (the wait for a burst of edits to end, which the panel keeps as it
// is): from the moment the delay was due, or from the timer's firing when it fired
// early. A window still busy with the change when the delay is due makes the time
// longer, as a user would see it.
Answer answer(MainWindow& window, PreviewTool* tool, const std::function<void()>& change) {
  View* view = window.plotter;
  bool drawn = false;
  QElapsedTimer timer;
  double ms = 0.0;
  const double delay = tool->preview_timer()->interval();
  double fired = -1.0;
  // The wait sleeps in an event loop of its own: a loop of processEvents calls with
  // a timeout keeps the main thread busy and takes a core from the preview's job.
  QEventLoop loop;
  auto fire = QObject::connect(tool->preview_timer(), &QTimer::timeout, view, [&] {
    if (fired < 0) fired = timer.nsecsElapsed() / 1e6;
  });
  auto connection = QObject::connect(view, &QOpenGLWidget::frameSwapped, view, [&] {
    if (!drawn && tool->has_result() && tool->preview_actor()) {
      drawn = true;
      ms = timer.nsecsElapsed() / 1e6;
      loop.quit();
    }
  });
  const std::uint64_t copies = mesh_copy_count();
  timer.start();
  change();
  if (!drawn) {
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    loop.exec();
  }
  QObject::disconnect(connection);
  QObject::disconnect(fire);
  if (!drawn) {
    std::fprintf(stderr, "no preview drawn\n");
    std::exit(1);
  }
  const double start = fired >= 0 ? std::min(fired, delay) : delay;
  return {ms - start, mesh_copy_count() - copies};
}

// One frame, then `ms` of an idle event loop: the state in which the panel's preview
// delay ends and its job starts.
void rest(View* view, int ms) {
  view->interactor()->Render();
  wait_for_frame(view);
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// The job alone on the cached reduced copy, on a thread of its own as the window's
// worker runs it.
template <class Compute>
Answer job_alone(const Compute& compute) {
  Answer out;
  std::thread worker([&] {
    Job job(1, "bench", {}, {}, [](JobContext&) { return std::any(); });
    JobContext context(job);
    const std::uint64_t copies = mesh_copy_count();
    QElapsedTimer timer;
    timer.start();
    compute(context);
    out = {timer.nsecsElapsed() / 1e6, mesh_copy_count() - copies};
  });
  worker.join();
  return out;
}

double frame_ms(View* view) {
  QElapsedTimer timer;
  timer.start();
  view->interactor()->Render();
  if (!wait_for_frame(view)) return -1.0;
  return timer.nsecsElapsed() / 1e6;
}

struct Figures {
  Answer first;
  std::vector<double> answers, jobs, frames;
  std::uint64_t answer_copies = 0, job_copies = 0;
};

void print(const char* name, const Figures& f, int poll_ms) {
  const double answer = median(f.answers), job = median(f.jobs), frame = median(f.frames);
  std::vector<double> ratios;
  for (std::size_t k = 0; k < f.answers.size(); ++k) ratios.push_back(f.answers[k] / (f.jobs[k] + f.frames[k]));
  std::printf("%s: first preview (builds the copy) %.0f ms with %llu mesh copies\n", name, f.first.ms,
              static_cast<unsigned long long>(f.first.copies));
  std::printf("%s: change to drawn preview after the preview delay, median of %d: %.1f ms\n", name, RUNS, answer);
  std::printf("%s: job alone on the copy, median of %d: %.1f ms\n", name, RUNS, job);
  std::printf("%s: one frame, median of %d: %.1f ms\n", name, RUNS, frame);
  std::printf("%s: answer / (job + frame) per run: median %.2f, smallest %.2f, largest %.2f; of the medians %.2f; "
              "answer - job - frame = %.1f ms (the job poll ticks every %d ms)\n",
              name, median(ratios), *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()), answer / (job + frame), answer - job - frame, poll_ms);
  std::printf("%s: mesh copies per preview %llu, of which the job's own %llu: %lld full-mesh copies by the panel\n",
              name, static_cast<unsigned long long>(f.answer_copies / RUNS),
              static_cast<unsigned long long>(f.job_copies / RUNS),
              static_cast<long long>(f.answer_copies / RUNS) - static_cast<long long>(f.job_copies / RUNS));
}

}  // namespace

int main(int argc, char** argv) {
  tovrik::bench::ScanApp scan(argc, argv);
  MainWindow& window = *scan.window;
  const Mesh& mesh = scan.mesh;
  const std::string& id = scan.id;
  View* view = window.plotter;
  const auto size = view->frame_size();
  std::printf("view: %d x %d device pixels\n", size[0], size[1]);
  const int poll_ms = 50;

  auto reduced = [&] {
    return window.lod_cache.find(LodKey{id, window.scene.revision(id).value_or(0)});
  };

  // The preview timer's delay (300 ms) is the panel's wait for a burst of edits to
  // end: the figures count from its end, so that they hold only the work.
  {
    window.start_smooth();
    SmoothTool* tool = window.smooth_tool;
    Figures f;
    f.first = answer(window, tool, [&] { tool->preview_button->setChecked(true); });
    const Mesh copy = reduced();
    if (!copy) {
      std::fprintf(stderr, "the smooth preview made no reduced copy\n");
      return 1;
    }
    std::printf("reduced copy: %lld triangles\n", static_cast<long long>(copy->GetNumberOfPolys()));
    for (int i = 0; i < RUNS; ++i) {
      const Answer a = answer(window, tool, [&] { tool->passes_field->setValue(11 + i); });
      f.answers.push_back(a.ms);
      f.answer_copies += a.copies;
      rest(view, tool->preview_timer()->interval());
      const Answer j = job_alone([&](JobContext& context) { smooth_job(context, copy, tool->settings(), std::nullopt); });
      f.jobs.push_back(j.ms);
      f.job_copies += j.copies;
      f.frames.push_back(frame_ms(view));
    }
    print("smooth", f, poll_ms);
    tool->close_tool();
  }
  {
    window.start_reduce();
    ReduceTool* tool = window.reduce_tool;
    Figures f;
    f.first = answer(window, tool, [&] { tool->preview_button->setChecked(true); });
    const Mesh copy = reduced();
    const double full = static_cast<double>(mesh->GetNumberOfPolys());
    for (int i = 0; i < RUNS; ++i) {
      const Answer a = answer(window, tool, [&] { tool->keep_field->setValue(40.0 - i); });
      f.answers.push_back(a.ms);
      f.answer_copies += a.copies;
      DecimateSettings s = tool->settings();
      s.target_triangles = std::max<std::int64_t>(
          4, static_cast<std::int64_t>(std::nearbyint(static_cast<double>(copy->GetNumberOfPolys()) * static_cast<double>(s.target_triangles) / full)));
      rest(view, tool->preview_timer()->interval());
      const Answer j = job_alone([&](JobContext& context) { decimate_job(context, copy, s); });
      f.jobs.push_back(j.ms);
      f.job_copies += j.copies;
      f.frames.push_back(frame_ms(view));
    }
    print("reduce", f, poll_ms);
    tool->close_tool();
  }
  return 0;
}
