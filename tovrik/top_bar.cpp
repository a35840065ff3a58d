/*
 * Builds a toolbar from groups whose entries are either actions or finished widgets. An action is
 * given its icon, short label and tooltip before it is added, and its button then gets an
 * animation from the same drawing and colours. A finished widget goes in as it is. The style sheet
 * finds the bar by its object name, so the two must change together.
 */
#include "tovrik/top_bar.h"

#include <QAction>
#include <QMainWindow>
#include <QToolBar>
#include <QToolButton>

namespace tovrik::top_bar {

// Where several states hold, the later rule wins: a checked button keeps its checked background
// while hovered or pressed.
QString style_sheet() {
  // Every button keeps a 2 px bottom border, transparent unless checked, so checking a
  // button does not move its icon or label.
  return QStringLiteral(R"(
QToolBar#topBar { background: #2c343f; border: none; padding: 2px 4px; spacing: 0px; }
QToolBar#topBar QToolButton { color: #e8edf3; background: transparent; border: none;
  border-bottom: 2px solid transparent; border-radius: 4px; padding: 3px 3px 2px 3px;
  min-width: 40px; }
QToolBar#topBar QToolButton:hover { background: #3a4757; }
QToolBar#topBar QToolButton:pressed { background: #42546a; }
QToolBar#topBar QToolButton:checked { background: #34465c; border-bottom: 2px solid #8cc4ff; }
QToolBar#topBar QToolButton:disabled { color: #6b7581; }
QToolBar#topBar::separator { background: #1d232b; width: 4px; margin: 0px 4px; }
QToolBar#topBar QLabel { color: #e8edf3; }
)");
}

QIcon top_icon(std::string_view name) {
  return drawn_icon(find_drawing(name), ICON_SIZE, COLOURS, DISABLED);
}

}  // namespace tovrik::top_bar

namespace tovrik {

QToolBar* make_top_bar(QMainWindow* window, const TopBarGroups& groups) {
  using namespace top_bar;
  auto* bar = new QToolBar("Main", window);
  bar->setObjectName("topBar");
  bar->setMovable(false);
  bar->setFloatable(false);
  bar->setIconSize(QSize(ICON_SIZE, ICON_SIZE));
  bar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  bar->setStyleSheet(style_sheet());
  bool first = true;
  for (const auto& group : groups) {
    if (!first) bar->addSeparator();
    first = false;
    for (const TopBarEntry& entry : group) {
      if (const auto* widget = std::get_if<QWidget*>(&entry)) {
        // The toolbar takes ownership of the widget. Skipping the rest matters, as std::get below
        // throws on an entry that holds no button.
        bar->addWidget(*widget);
        continue;
      }
      const auto& [icon, label, action] = std::get<TopBarButton>(entry);
      const std::string name = icon.toStdString();
      // The icon text would otherwise become the tooltip: keep the action's own.
      const QString tooltip = action->toolTip();
      action->setIcon(top_icon(name));
      // Sets only the words under the icon; the action's full text, which menus show, stays as it
      // was.
      action->setIconText(label);
      action->setToolTip(tooltip);
      bar->addAction(action);
      if (auto* button = qobject_cast<QToolButton*>(bar->widgetForAction(action)))
        new HoverAnimation(button, action, find_drawing(name), ICON_SIZE, COLOURS);
    }
  }
  return bar;
}

}  // namespace tovrik
