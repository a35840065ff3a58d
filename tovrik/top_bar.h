#pragma once
// The main toolbar along the top of the window: grouped buttons with a drawn two-tone
// icon and a short label under it, each showing one of the window's actions, and
// ready-made widgets such as the brush-size box.
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <QIcon>
#include <QString>

#include "tovrik/icons.h"

class QAction;
class QMainWindow;
class QToolBar;
class QWidget;

namespace tovrik {

// The groups the top toolbar is built from: each entry is (icon name, label under the
// icon, action), or a ready-made widget.
using TopBarButton = std::tuple<QString, QString, QAction*>;
using TopBarEntry = std::variant<TopBarButton, QWidget*>;
using TopBarGroups = std::vector<std::vector<TopBarEntry>>;

}  // namespace tovrik

namespace tovrik::top_bar {

inline constexpr const char* BLUE = "#4a9eff";   // the icons' main colour
inline constexpr const char* LIGHT = "#e8f2ff";  // their detail colour
inline const IconColours COLOURS{QColor(BLUE), QColor(LIGHT)};
// What replaces them on a disabled button.
inline const IconColours DISABLED{QColor("#56606c"), QColor("#3e4650")};
inline constexpr int ICON_SIZE = 30;
// Icon name to drawing, in toolbar order.
inline constexpr const auto& ICONS = TOP_DRAWINGS;

// The bar's own style sheet, addressed through its object name "topBar".
QString style_sheet();

// The drawn icon of that name at ICON_SIZE, with its disabled look.
QIcon top_icon(std::string_view name);

}  // namespace tovrik::top_bar

namespace tovrik {

// The finished top toolbar, a separator before every group but the first. Each
// button's action gets the drawn icon and the short label as its icon text, keeps its
// own tooltip (or its menu text) and plays its drawing under the mouse. The window
// adds the bar to its top toolbar area.
QToolBar* make_top_bar(QMainWindow* window, const TopBarGroups& groups);

}  // namespace tovrik
