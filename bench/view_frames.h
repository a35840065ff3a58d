#pragma once
// What the timed window programs share: the median and percentiles of a set of
// times, and waiting for the view to show a frame.
#include <algorithm>
#include <cmath>
#include <vector>

#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include "tovrik/view.h"

namespace tovrik::bench {

// The value below which the share q of the values lies (nearest rank); 0 when empty.
inline double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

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
