#pragma once
// The start of the window programs that work on a large scan: the process settings
// they share, and the main window on screen with the scan as its one, active object.
#include <malloc.h>

#include <clocale>
#include <cstdio>
#include <memory>
#include <string>

#include <QApplication>

#include "tovrik/core/commands.h"
#include "tovrik/corpus.h"
#include "tovrik/main_window.h"
#include "tovrik/view.h"
#include "view_frames.h"

namespace tovrik::bench {

// Before the application object: large freed blocks stay with the process, and the
// view's surface format is set.
inline void prepare_window_process() {
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  View::set_default_format();
}

// Shows the window at a fixed size, adds the mesh as an object in one undo step,
// makes it the active object and fits the view to it; returns its id.
inline std::string show_with(MainWindow& window, const Mesh& mesh) {
  std::printf("mesh: %lld triangles\n", static_cast<long long>(mesh->GetNumberOfPolys()));
  window.resize(1440, 900);
  window.show();
  wait_for_frame(window.plotter);
  auto add = std::make_shared<AddObjectCommand>("scan", mesh, Units::MILLIMETER);
  window.undo_stack.push(add);
  const std::string id = add->object->id();
  window._select(id);
  window.fit_view();
  wait_for_frame(window.plotter);
  return id;
}

// The application with the window showing a noisy scan of about 2,000,000
// triangles.
struct ScanApp {
  ScanApp(int& argc, char** argv) : app((prepare_window_process(), argc), argv) {
    std::setlocale(LC_NUMERIC, "C");
    mesh = large_scan(2.0).mesh;
    window = std::make_unique<MainWindow>();
    id = show_with(*window, mesh);
  }
  QApplication app;
  Mesh mesh;
  std::unique_ptr<MainWindow> window;
  std::string id;
};

}  // namespace tovrik::bench
