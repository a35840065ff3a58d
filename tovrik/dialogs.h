#pragma once
// The window's dialogs. Each group of dialogs keeps to its own marked block.
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QDialog>
#include <QList>
#include <QString>

#include "tovrik/autosave.h"
#include "tovrik/core/scene.h"
#include "tovrik/primitives.h"
#include "tovrik/text3d.h"

class QAction;
class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QSpinBox;
class QTableWidget;

namespace tovrik {

class SpinBox;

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

// ---- Shape and text dialogs ----

// The default shape size in millimetres.
inline constexpr double DEFAULT_SIZE = 20.0;

// The labels of the font keys of FONTS, in the same order.
struct FontName {
  const char* key;
  const char* label;
};
inline constexpr std::array<FontName, 3> FONT_NAMES{{
    {"sans", "Sans"},
    {"serif", "Serif"},
    {"mono", "Monospace"},
}};

// The starting value of every size field of the shape dialog in a unit: a round
// number per unit (1 in rather than the 0.787 in that DEFAULT_SIZE would make).
double default_shape_size(Units units);

// Asks for a box, cylinder or sphere and its sizes in the caller's unit. Accepting
// stores the chosen kind under "shape/kind"; cancelling stores nothing. The dialog
// builds nothing: the caller reads `kind` and `size` after it was accepted.
class ShapeDialog : public QDialog {
  Q_OBJECT

 public:
  ShapeDialog(QWidget* parent, Units units, const QString& placement);

  // The key of the chosen shape: "box", "cylinder" or "sphere".
  std::string kind() const;
  // Width; depth for a box (else 0); height for a box or a cylinder (else 0); segments.
  ShapeSize size() const;

  void accept() override;

  QComboBox* kind_box = nullptr;
  SpinBox* width_field = nullptr;
  SpinBox* depth_field = nullptr;
  SpinBox* height_field = nullptr;
  QSpinBox* segments_field = nullptr;
  QFormLayout* form = nullptr;

 private:
  // Shows the rows the chosen kind needs and names the first size row.
  void _kind_changed();
};

// Asks for a line of text (a typed backslash-n starts a new line), its font,
// boldness, letter height and depth in the caller's unit. Accepting stores the text
// as typed under "text/last", the font key under "text/font" and "true" or "false"
// under "text/bold"; cancelling stores nothing.
class TextDialog : public QDialog {
  Q_OBJECT

 public:
  TextDialog(QWidget* parent, Units units, const QString& placement);

  // The text with each backslash-n turned into a line break, and the other fields.
  TextSettings settings() const;

  void accept() override;

  QLineEdit* text_field = nullptr;
  QComboBox* font_box = nullptr;
  QCheckBox* bold_box = nullptr;
  SpinBox* height_field = nullptr;
  SpinBox* depth_field = nullptr;
};

// ---- end of shape and text dialogs ----

// ---- units and recovery dialogs ----

// The four units with their labels, in the order the choosers list them.
inline const std::array<std::pair<Units, const char*>, 4> UNIT_NAMES{{
    {Units::MILLIMETER, "Millimetres (mm)"},
    {Units::CENTIMETER, "Centimetres (cm)"},
    {Units::METER, "Metres (m)"},
    {Units::INCH, "Inches (in)"},
}};

// Three side lengths with four significant digits and thousands commas, never in
// exponent form (format_plain), joined by " × ", then the unit: "12.5 × 30 × 1,234 mm",
// "10,440 × 6,397 × 3,403 mm".
std::string format_size(const std::array<double, 3>& extent, Units units);

// The question of a file's unit, on import (no source unit: the numbers stay and the
// size in millimetres is shown beside) and on export (the extent is converted from
// the source unit into the chosen one).
class UnitsDialog : public QDialog {
 public:
  UnitsDialog(QWidget* parent, const QString& title, const QString& prompt,
              const std::array<double, 3>& extent, Units default_units,
              std::optional<Units> source_units = std::nullopt,
              const std::vector<std::string>& notes = {});

  Units units() const;
  QComboBox* chooser() const { return chooser_; }
  QLabel* size_label() const { return size_label_; }

 private:
  void update_size();

  std::array<double, 3> extent_;
  std::optional<Units> source_;
  QComboBox* chooser_ = nullptr;
  QLabel* size_label_ = nullptr;
};

// The row text of one autosave: "{title} — autosaved {when} — {n} object(s), {size} MB".
QString recovery_row_text(const Recoverable& entry);
// An ISO date-time in local time as "04 Dec 2026, 09:05"; the text itself when it
// cannot be read so, "unknown time" when it is empty.
QString recovery_time_text(const std::string& saved_at);

// Offers the autosaves of sessions that did not close normally, newest first. After
// it closes, `chosen` is the entry to recover, or none.
class RecoveryDialog : public QDialog {
 public:
  RecoveryDialog(QWidget* parent, std::vector<Recoverable> entries);

  std::optional<Recoverable> chosen;
  QListWidget* list() const { return list_; }

  // Recover: the current row's entry; nothing without a current row.
  void recover_current();
  // Delete…: asks, then removes the entry's files and its row; closes as Not now
  // when no row is left.
  void delete_current();

 private:
  std::vector<Recoverable> entries_;
  QListWidget* list_ = nullptr;
};

// ---- end of units and recovery dialogs ----

}  // namespace tovrik
