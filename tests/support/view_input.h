#pragma once
// Synthetic mouse input for the main window's 3D view, sent through the window's
// platform window as a user's mouse would arrive (so Qt's keyboard-modifier state
// follows the events), at positions given in the view's own widget coordinates.
#include <QApplication>
#include <QTest>
#include <QWindow>

#include "tovrik/main_window.h"
#include "tovrik/view.h"

namespace tovrik::testing {

class ViewInput {
 public:
  explicit ViewInput(MainWindow& window) : window_(window) {}

  QPoint to_window(QPoint in_view) const { return window_.plotter->mapTo(&window_, in_view); }
  QWindow* handle() const { return window_.windowHandle(); }

  void press(QPoint at, Qt::MouseButton button = Qt::LeftButton, Qt::KeyboardModifiers mods = {}) {
    QTest::mousePress(handle(), button, mods, to_window(at));
  }
  void release(QPoint at, Qt::MouseButton button = Qt::LeftButton, Qt::KeyboardModifiers mods = {}) {
    QTest::mouseRelease(handle(), button, mods, to_window(at));
  }
  void move(QPoint at) { QTest::mouseMove(handle(), to_window(at)); }

  // A press, moves through the points in between, and a release at the last point.
  void drag(const std::vector<QPoint>& path, Qt::MouseButton button = Qt::LeftButton,
            Qt::KeyboardModifiers mods = {}) {
    press(path.front(), button, mods);
    for (std::size_t i = 1; i < path.size(); ++i) move(path[i]);
    release(path.back(), button, mods);
    QApplication::processEvents();
  }
  void click(QPoint at, Qt::MouseButton button = Qt::LeftButton, Qt::KeyboardModifiers mods = {},
             QPoint release_offset = {}) {
    press(at, button, mods);
    release(at + release_offset, button, mods);
    QApplication::processEvents();
  }

  // The view widget position of a display position (device pixels, bottom left).
  QPoint from_display(double x, double y) const {
    const double dpr = window_.plotter->devicePixelRatioF();
    const int device_height = static_cast<int>(std::lround(window_.plotter->height() * dpr));
    return QPoint(static_cast<int>(std::floor(x / dpr)),
                  static_cast<int>(std::floor((device_height - 1 - y) / dpr)));
  }

 private:
  MainWindow& window_;
};

}  // namespace tovrik::testing
