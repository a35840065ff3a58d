#pragma once
// The tool strip on the right edge of the window: square, icon-only buttons for the
// triangle-selection modes, the selection edits, and undo and redo, each showing one
// of the window's actions. The chosen selection mode is filled with blue.
#include <string_view>
#include <utility>
#include <vector>

#include <QIcon>
#include <QString>

#include "tovrik/icons.h"

class QAction;
class QMainWindow;
class QToolBar;

namespace tovrik {

// The groups of the tool strip: (icon name, action) pairs.
using ToolStripGroups = std::vector<std::vector<std::pair<QString, QAction*>>>;

}  // namespace tovrik

namespace tovrik::tool_strip {

inline constexpr const char* ICON_COLOR = "#e8edf3";
inline constexpr const char* DISABLED_COLOR = "#4f5966";
inline constexpr const char* CHECKED_BACKGROUND = "#3a7bd5";
inline constexpr const char* CHECKED_BORDER = "#8cc4ff";
inline constexpr const char* BUTTON_BORDER = "#4a5563";  // also the separators
inline constexpr int ICON_SIZE = 28;
// Icon name to drawing, in strip order.
inline constexpr const auto& ICONS = STRIP_DRAWINGS;

// The strip's own style sheet, addressed through its object name "toolStrip".
QString style_sheet();

// The drawn icon of that name at ICON_SIZE, with its dim disabled look.
QIcon tool_icon(std::string_view name);

}  // namespace tovrik::tool_strip

namespace tovrik {

// The finished vertical strip, a thin line before every group but the first. Each
// action gets its drawn icon and its button plays the drawing under the mouse. The
// window adds the strip to its right toolbar area.
QToolBar* make_tool_strip(QMainWindow* window, const ToolStripGroups& groups);

}  // namespace tovrik
