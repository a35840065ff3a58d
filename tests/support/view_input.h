#pragma once
// Synthetic mouse input for the main window's 3D view, sent to the view widget at
// positions given in its own widget coordinates, with modifiers on each event.
#include <QApplication>
#include <QMouseEvent>

#include "tovrik/main_window.h"
#include "tovrik/view.h"

namespace tovrik::testing {

class ViewInput {
 public:
  explicit ViewInput(MainWindow& window) : window_(window) {}

  void send(QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held,
            Qt::KeyboardModifiers mods) {
    View* view = window_.plotter;
    QMouseEvent event(type, QPointF(at), view->mapToGlobal(QPointF(at)), button, held, mods);
    QApplication::sendEvent(view, &event);
  }
  void press(QPoint at, Qt::MouseButton button = Qt::LeftButton, Qt::KeyboardModifiers mods = {}) {
    held_ = button;
    send(QEvent::MouseButtonPress, at, button, button, mods);
  }
  void release(QPoint at, Qt::MouseButton button = Qt::LeftButton, Qt::KeyboardModifiers mods = {}) {
    held_ = Qt::NoButton;
    send(QEvent::MouseButtonRelease, at, button, Qt::NoButton, mods);
  }
  void move(QPoint at, Qt::KeyboardModifiers mods = {}) {
    send(QEvent::MouseMove, at, Qt::NoButton, held_, mods);
  }

  // A press, moves through the points in between, and a release at the last point.
  void drag(const std::vector<QPoint>& path, Qt::MouseButton button = Qt::LeftButton,
            Qt::KeyboardModifiers mods = {}) {
    press(path.front(), button, mods);
    for (std::size_t i = 1; i < path.size(); ++i) move(path[i], mods);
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
  Qt::MouseButton held_ = Qt::NoButton;
};

}  // namespace tovrik::testing
