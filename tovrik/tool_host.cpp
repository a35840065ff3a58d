/*
 * Sets up each tool panel as a hidden, fixed-width side dock.
 */
#include "tovrik/tool_host.h"

namespace tovrik {

ToolHost::~ToolHost() = default;

// `window` must not be null: its widget() supplies the Qt parent.
ToolPanel::ToolPanel(const QString& title, ToolHost* window, int width)
    : QDockWidget(title, window->widget()), window_(window) {
  setAllowedAreas(Qt::RightDockWidgetArea | Qt::LeftDockWidgetArea);
  setFeatures(QDockWidget::NoDockWidgetFeatures);
  setFixedWidth(width);
  hide();
}

}  // namespace tovrik
