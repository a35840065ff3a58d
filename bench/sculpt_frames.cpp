// Sculpting a 2,000,000-triangle scan in the window: the frame times of a scripted
// stroke (pointer events sent to the view, each timed to the frame it shows) next to
// frames with no stroke, as median and 90th percentile, and the one-off press and
// release. Run under a display (xvfb-run); not part of the test suite.
#include <clocale>
#include <cstdio>
#include <memory>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <vtkGenericRenderWindowInteractor.h>

#include "scan_window.h"
#include "support/view_input.h"
#include "tovrik/corpus.h"
#include "tovrik/main_window.h"
#include "tovrik/sculpt_tool.h"
#include "tovrik/spin.h"
#include "tovrik/view.h"
#include "view_frames.h"

using namespace tovrik;
using tovrik::bench::median;
using tovrik::bench::percentile;
using tovrik::bench::wait_for_frame;

namespace {

constexpr int FRAMES = 40;

// Runs `event` and waits for the frame it leads to; the time in milliseconds.
template <class Event>
double timed(View* view, Event&& event) {
  QElapsedTimer timer;
  timer.start();
  event();
  if (!wait_for_frame(view)) {
    std::fprintf(stderr, "no frame shown\n");
    std::exit(1);
  }
  return timer.nsecsElapsed() / 1e6;
}

void print(const char* what, const std::vector<double>& ms) {
  std::printf("%-40s median %6.1f ms, 90th percentile %6.1f ms (%zu frames)\n", what, median(ms),
              percentile(ms, 0.9), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  tovrik::bench::ScanApp scan(argc, argv);
  MainWindow& window = *scan.window;
  View* view = window.plotter;
  window.start_sculpt();
  SculptTool* tool = window.sculpt_tool;
  const auto size = view->frame_size();
  std::printf("view: %d x %d device pixels; brush radius %.3g mm\n", size[0], size[1], tool->radius_field->value());

  tovrik::testing::ViewInput input(window);
  const QPoint centre(view->width() / 2, view->height() / 2);

  for (const int brush : {3, 0}) {  // Inflate, then Smooth
    tool->brush_box->setCurrentIndex(brush);
    const char* name = brush == 3 ? "Inflate" : "Smooth";
    std::vector<double> still, hover, stroke, dab_frames;
    for (int i = 0; i < FRAMES; ++i) still.push_back(timed(view, [&] { view->interactor()->Render(); }));
    // The pointer over the model with no button: the ring follows it.
    for (int i = 0; i < FRAMES; ++i)
      hover.push_back(timed(view, [&] { input.move(centre + QPoint(2 * (i % 20) - 20, 0)); }));

    const QPoint start = centre - QPoint(120, 60);
    input.move(start);
    wait_for_frame(view);
    const double press = timed(view, [&] { input.press(start); });
    if (!tool->stroke()) {
      std::fprintf(stderr, "the press started no stroke\n");
      return 1;
    }
    for (int i = 1; i <= 3 * FRAMES; ++i) {
      const auto dabs = tool->stroke()->dabs;
      const double ms = timed(view, [&] { input.move(start + QPoint(2 * i, i)); });
      stroke.push_back(ms);
      if (tool->stroke()->dabs != dabs) dab_frames.push_back(ms);
    }
    const auto dabs = tool->stroke()->dabs;
    const double release = timed(view, [&] { input.release(start + QPoint(6 * FRAMES, 3 * FRAMES)); });
    if (window.undo_stack.undo_label() != std::string("Sculpt (") + name + ")") {
      std::fprintf(stderr, "the stroke was not recorded\n");
      return 1;
    }
    std::printf("%s stroke: %lld dabs over %d pointer moves\n", name, static_cast<long long>(dabs), 3 * FRAMES);
    print("frames with no stroke, still", still);
    print("frames with no stroke, pointer moving", hover);
    print("frames during the stroke, every move", stroke);
    print("frames during the stroke, moves with a dab", dab_frames);
    std::printf("%-40s %6.1f ms\n", "press to first frame of the stroke", press);
    std::printf("%-40s %6.1f ms\n", "release to the frame after the commit", release);
    window.undo_action->trigger();
    wait_for_frame(view);
  }
  return 0;
}
