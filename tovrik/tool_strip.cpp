/*
 * Turns groups of named actions into a toolbar of drawn icons. The builder looks up a drawing
 * twice by the same name, for the action's resting icon and for the animation on its button, so
 * the two stay matched.
 */
#include "tovrik/tool_strip.h"

#include <QAction>
#include <QMainWindow>
#include <QToolBar>
#include <QToolButton>

namespace tovrik::tool_strip {

QString style_sheet() {
  // The arguments fill %1, %2 and %3 in that order, %1 in two places. The state rules are equally
  // specific, so the later one wins: a checked button keeps its blue under the mouse.
  return QString(R"(
QToolBar#toolStrip { background: #2c343f; border: none; padding: 6px 4px; spacing: 6px; }
QToolBar#toolStrip QToolButton { background: transparent; border: 1px solid %1;
  border-radius: 6px; padding: 5px; margin: 0px 2px; }
QToolBar#toolStrip QToolButton:hover { background: #42546a; }
QToolBar#toolStrip QToolButton:checked { background: %2; border: 1px solid %3; }
QToolBar#toolStrip QToolButton:disabled { border: 1px solid #353d48; }
QToolBar#toolStrip::separator { background: %1; height: 1px; margin: 4px 10px; }
)")
      .arg(BUTTON_BORDER, CHECKED_BACKGROUND, CHECKED_BORDER);
}

QIcon tool_icon(std::string_view name) {
  const IconColours normal{QColor(ICON_COLOR), QColor(ICON_COLOR)};
  const IconColours disabled{QColor(DISABLED_COLOR), QColor(DISABLED_COLOR)};
  return drawn_icon(find_drawing(name), ICON_SIZE, normal, disabled);
}

}  // namespace tovrik::tool_strip

namespace tovrik {

QToolBar* make_tool_strip(QMainWindow* window, const ToolStripGroups& groups) {
  using namespace tool_strip;
  auto* strip = new QToolBar("Tools", window);
  strip->setObjectName("toolStrip");
  strip->setOrientation(Qt::Vertical);
  strip->setMovable(false);
  strip->setFloatable(false);
  strip->setIconSize(QSize(ICON_SIZE, ICON_SIZE));
  strip->setToolButtonStyle(Qt::ToolButtonIconOnly);
  strip->setStyleSheet(style_sheet());
  const IconColours colours{QColor(ICON_COLOR), QColor(ICON_COLOR)};
  bool first = true;
  for (const auto& group : groups) {
    // Three groups give two separators; an empty group still counts as one.
    if (!first) strip->addSeparator();
    first = false;
    for (const auto& [icon, action] : group) {
      const std::string name = icon.toStdString();
      action->setIcon(tool_icon(name));
      strip->addAction(action);
      // The toolbar creates the button when the action is added, so this lookup has to come after;
      // another kind of widget casts to null and gets no animation.
      if (auto* button = qobject_cast<QToolButton*>(strip->widgetForAction(action)))
        new HoverAnimation(button, action, find_drawing(name), ICON_SIZE, colours);
    }
  }
  return strip;
}

}  // namespace tovrik
