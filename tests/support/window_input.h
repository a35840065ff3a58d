#pragma once
// Scripted mouse input on the window's 3D view for panel tests: world points turned
// into widget positions, and presses, moves and releases sent to the view.
#include <QApplication>
#include <QMouseEvent>
#include <QPoint>
#include <vtkRenderer.h>

#include "tovrik/transform.h"
#include "tovrik/view.h"

namespace tovrik::testing {

// The widget position (logical pixels, origin top-left) where a view-space point is
// drawn.
inline QPointF widget_point(View* view, const Vector3& world) {
  vtkRenderer* renderer = view->renderer();
  renderer->SetWorldPoint(world.x(), world.y(), world.z(), 1.0);
  renderer->WorldToDisplay();
  double d[3];
  renderer->GetDisplayPoint(d);
  const double dpr = view->devicePixelRatioF();
  const int height = view->frame_size()[1];
  return {d[0] / dpr, (height - 1 - d[1]) / dpr};
}

inline void send_mouse(View* view, QEvent::Type type, const QPointF& at, Qt::MouseButton button,
                       Qt::MouseButtons held) {
  QMouseEvent event(type, at, view->mapToGlobal(at), button, held, Qt::NoModifier);
  QApplication::sendEvent(view, &event);
}

// A left-button drag from one view-space point to another, in `steps` moves.
inline void drag(View* view, const Vector3& from, const Vector3& to, int steps = 5) {
  const QPointF a = widget_point(view, from);
  const QPointF b = widget_point(view, to);
  send_mouse(view, QEvent::MouseButtonPress, a, Qt::LeftButton, Qt::LeftButton);
  for (int i = 1; i <= steps; ++i) {
    const double t = static_cast<double>(i) / steps;
    send_mouse(view, QEvent::MouseMove, a + (b - a) * t, Qt::NoButton, Qt::LeftButton);
  }
  send_mouse(view, QEvent::MouseButtonRelease, b, Qt::LeftButton, Qt::NoButton);
}

}  // namespace tovrik::testing
