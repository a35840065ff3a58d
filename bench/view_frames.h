#pragma once
// What the timed window programs share: the median of a set of times, and waiting
// for the view to show a frame.
#include <algorithm>
#include <vector>

#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include "tovrik/view.h"

namespace tovrik::bench {

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Waits until the view has shown a frame; false on a time-out.
inline bool wait_for_frame(View* view, int timeout_ms = 10000) {
  QEventLoop loop;
  bool shown = false;
  auto connection = QObject::connect(view, &QOpenGLWidget::frameSwapped, &loop, [&] {
    shown = true;
    loop.quit();
  });
  QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
  loop.exec();
  QObject::disconnect(connection);
  return shown;
}

}  // namespace tovrik::bench
