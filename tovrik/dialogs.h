#pragma once
// The window's dialogs. Each group of dialogs keeps to its own marked block.
#include <array>
#include <utility>
#include <vector>

#include <QDialog>
#include <QList>
#include <QString>

class QAction;
class QTableWidget;

namespace tovrik {

// ---- Keyboard and mouse shortcuts ----

// The action property that holds a fixed description for the shortcuts list, for
// actions whose text changes (Undo and Redo name the step they would take).
inline constexpr const char* HELP_TEXT_PROPERTY = "helpText";

// One row of the shortcuts list: the key (or mouse) text and what it does.
using ShortcutRow = std::pair<QString, QString>;

// The mouse gestures of the 3D view, listed before the keyboard shortcuts.
inline constexpr std::array<std::pair<const char*, const char*>, 8> MOUSE_ROWS{{
    {"Left drag", "Orbit the camera"},
    {"Alt + left drag", "Orbit while lasso, brush or sculpt is active"},
    {"Shift + left drag / middle drag", "Pan"},
    {"Scroll / right drag", "Zoom"},
    {"Right click", "Menu: what you can do with the selection or the object under the pointer"},
    {"Click", "Pick an object, triangle or region"},
    {"Shift + click", "Add to the triangle/region selection"},
    {"Ctrl/⌘ + click", "Remove from the triangle/region selection"},
}};

// One row per action that has a shortcut, in the given order: every shortcut in the
// platform's own key text ("Esc" for the Escape key) joined by " / ", and the
// action's helpText property (its text when the property is unset or empty) with
// "&" removed and trailing "…" stripped.
std::vector<ShortcutRow> shortcut_rows(const QList<QAction*>& actions);

// "Keyboard and mouse shortcuts": a read-only table of the mouse rows followed by the
// rows of the given actions, and a Close button.
class ShortcutsDialog : public QDialog {
 public:
  ShortcutsDialog(QWidget* parent, const QList<QAction*>& actions);

  QTableWidget* table() const { return table_; }

 private:
  QTableWidget* table_;
};

// ---- end of shortcuts ----

}  // namespace tovrik
