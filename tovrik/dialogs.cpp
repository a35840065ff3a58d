/*
 * Builds the dialogs that list shortcuts, gather a shape or text to add, ask for a file's unit and
 * offer autosaves for recovery. Constructors fill the widgets first and connect change signals
 * once the widgets their handlers touch exist, then call the handler by hand for the first state.
 * Combo boxes and list rows carry a key, unit value or index as item data, so answers are never
 * parsed from labels. Callers read the answer from the dialog object afterwards; the shape and
 * text dialogs also store choices in QSettings on accept, and the recovery dialog can delete an
 * autosave while still open.
 */
#include "tovrik/dialogs.h"

#include <cmath>

#include <QAction>
#include <QMessageBox>
#include <QListWidget>
#include <QHBoxLayout>
#include <QDateTime>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include "tovrik/numbers.h"
#include "tovrik/spin.h"

namespace tovrik {

// ==== Keyboard and mouse shortcuts ====

namespace {

QString key_text(const QKeySequence& key) {
  // macOS draws Escape as a symbol; the list spells it the same everywhere.
  if (key == QKeySequence(Qt::Key_Escape)) return "Esc";
  // Native text follows the platform: modifier symbols such as ⌘ on macOS, words such as "Ctrl+"
  // elsewhere.
  return key.toString(QKeySequence::NativeText);
}

// An unset property converts to an empty string, so the same test covers unset and empty. With no
// help text, an action called "&Open…" is listed as "Open": the mnemonic marker goes first, then
// the trailing ellipsis.
QString description(const QAction& action) {
  QString text = action.property(HELP_TEXT_PROPERTY).toString();
  if (text.isEmpty()) text = action.text();
  text.remove('&');
  while (text.endsWith(QChar(0x2026))) text.chop(1);
  return text;
}

}  // namespace

// Each pointer is dereferenced unchecked, so the list must not contain null. An action with two
// shortcuts still gives one row, its keys joined in the action's own order.
std::vector<ShortcutRow> shortcut_rows(const QList<QAction*>& actions) {
  std::vector<ShortcutRow> rows;
  for (const QAction* action : actions) {
    const QList<QKeySequence> keys = action->shortcuts();
    if (keys.isEmpty()) continue;
    QStringList texts;
    for (const QKeySequence& key : keys) texts << key_text(key);
    rows.emplace_back(texts.join(" / "), description(*action));
  }
  return rows;
}

ShortcutsDialog::ShortcutsDialog(QWidget* parent, const QList<QAction*>& actions)
    : QDialog(parent) {
  setWindowTitle("Keyboard and mouse shortcuts");
  setModal(true);
  resize(520, 560);

  // The rows are collected before the table is made because its row count is fixed in the
  // constructor call. With 20 actions that have shortcuts, the 8 mouse rows make it 28.
  std::vector<ShortcutRow> rows;
  for (const auto& [keys, what] : MOUSE_ROWS)
    rows.emplace_back(QString::fromUtf8(keys), QString::fromUtf8(what));
  for (auto& row : shortcut_rows(actions)) rows.push_back(std::move(row));

  table_ = new QTableWidget(static_cast<int>(rows.size()), 2, this);
  table_->setHorizontalHeaderLabels({"Shortcut", "Action"});
  table_->verticalHeader()->setVisible(false);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionMode(QAbstractItemView::NoSelection);
  for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
    // The table takes ownership of each item, so nothing here deletes them.
    table_->setItem(row, 0, new QTableWidgetItem(rows[row].first));
    table_->setItem(row, 1, new QTableWidgetItem(rows[row].second));
  }
  // The key column takes the width of its longest text and the description column gets whatever is
  // left, also after a resize.
  table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  // A Close button has the reject role, so a click arrives as rejected; connecting accepted
  // instead would leave the button dead.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(table_);
  layout->addWidget(buttons);
}

// ==== end of shortcuts ====

// ==== Shape and text dialogs ====

namespace {

// The placement sentence, wrapped, above a dialog's form.
QLabel* placement_label(QWidget* parent, const QString& placement) {
  auto* label = new QLabel(placement, parent);
  label->setWordWrap(true);
  return label;
}

// A length field in the caller's unit: 0.0001 to 1,000,000, 4 decimals, step 1.
SpinBox* length_field(QWidget* parent, Units units, double value) {
  auto* field = new SpinBox(parent);
  // Decimals are set before range and value because a Qt double spin box rounds both to the
  // decimals in force. With the usual two, a minimum of 0.0001 would become 0. The range in turn
  // precedes the value, which is clipped to it.
  field->setDecimals(4);
  field->setRange(0.0001, 1000000.0);
  field->setSingleStep(1.0);
  field->setSuffix(QStringLiteral(" ") + QString::fromStdString(units_text(units)));
  field->setValue(value);
  return field;
}

// OK captioned "Add", and Cancel.
QDialogButtonBox* add_buttons(QDialog* dialog) {
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
  buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Add"));
  // accept is virtual, so this connection reaches the override of the shape or text dialog, and
  // that is where the choices get stored.
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  return buttons;
}

// Selects the entry carrying the key; a missing or unknown key keeps the first.
void choose_key(QComboBox* box, const QString& key) {
  // findData gives -1 for an unknown key. Passing that on would deselect everything and leave
  // currentData empty, so index 0 stands in. This also covers the first run, when QSettings has no
  // value yet.
  const int index = box->findData(key);
  box->setCurrentIndex(index >= 0 ? index : 0);
}

}  // namespace

double default_shape_size(Units units) {
  // 2 cm and 0.02 m equal the 20 mm default exactly; 1 in is 25.4 mm, a little larger for the sake
  // of a round number.
  switch (units) {
    case Units::MILLIMETER: return DEFAULT_SIZE;
    case Units::CENTIMETER: return 2.0;
    case Units::METER: return 0.02;
    case Units::INCH: return 1.0;
  }
  // Reached only by a value outside the four enumerators; without it the function would end
  // without returning a value. A new unit needs its own case, or it starts at 20 of that unit.
  return DEFAULT_SIZE;
}

ShapeDialog::ShapeDialog(QWidget* parent, Units units, const QString& placement) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Add shape"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(placement_label(this, placement));

  form = new QFormLayout;
  kind_box = new QComboBox(this);
  for (const ShapeKind& shape : SHAPES)
    kind_box->addItem(QString::fromUtf8(shape.label), QString::fromUtf8(shape.key));
  // The stored kind is restored before the change signal is connected, so _kind_changed does not
  // run while the size fields are still null.
  choose_key(kind_box, QSettings().value(QStringLiteral("shape/kind")).toString());
  form->addRow(QStringLiteral("Shape:"), kind_box);

  // The three sizes start equal: a cube, a cylinder as high as it is wide, a sphere.
  const double size = default_shape_size(units);
  width_field = length_field(this, units, size);
  depth_field = length_field(this, units, size);
  height_field = length_field(this, units, size);
  form->addRow(QStringLiteral("Width (X):"), width_field);
  form->addRow(QStringLiteral("Depth (Y):"), depth_field);
  form->addRow(QStringLiteral("Height (Z):"), height_field);

  segments_field = new QSpinBox(this);
  segments_field->setRange(8, 512);
  segments_field->setSingleStep(8);
  segments_field->setValue(64);
  segments_field->setToolTip(QStringLiteral("Facets around the curve: more is rounder"));
  form->addRow(QStringLiteral("Segments:"), segments_field);
  layout->addLayout(form);
  layout->addWidget(add_buttons(this));

  connect(kind_box, &QComboBox::currentIndexChanged, this, [this] { _kind_changed(); });
  // The constructor's rows fit a box; this call adapts them to the restored kind, which raised no
  // signal.
  _kind_changed();
}

std::string ShapeDialog::kind() const { return kind_box->currentData().toString().toStdString(); }

// Hidden fields keep their values, so the kind decides what counts. With all fields at 20, a
// cylinder gives width 20, depth 0, height 20, and a sphere gives width 20 with both others 0.
// Segments are passed on for a box too, although their row is hidden.
ShapeSize ShapeDialog::size() const {
  const std::string chosen = kind();
  ShapeSize size;
  size.width = width_field->value();
  size.depth = chosen == BOX ? depth_field->value() : 0.0;
  size.height = chosen == SPHERE ? 0.0 : height_field->value();
  size.segments = segments_field->value();
  return size;
}

// Stores the kind first, then lets the base class close the dialog with the accepted result.
void ShapeDialog::accept() {
  QSettings().setValue(QStringLiteral("shape/kind"), QString::fromStdString(kind()));
  QDialog::accept();
}

// Needs the form with its size and segments rows in place. Hiding a row hides its label as well,
// and the typed number survives a switch to another kind and back.
void ShapeDialog::_kind_changed() {
  const std::string chosen = kind();
  const bool box = chosen == BOX;
  form->setRowVisible(depth_field, box);
  form->setRowVisible(height_field, chosen != SPHERE);
  form->setRowVisible(segments_field, !box);
  if (auto* label = qobject_cast<QLabel*>(form->labelForField(width_field)))
    label->setText(box ? QStringLiteral("Width (X):") : QStringLiteral("Diameter:"));
  // Fits the window to the rows now visible; otherwise hidden rows would leave a gap.
  adjustSize();
}

TextDialog::TextDialog(QWidget* parent, Units units, const QString& placement) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Add text"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(placement_label(this, placement));
  const QSettings stored;

  auto* form = new QFormLayout;
  text_field = new QLineEdit(stored.value(QStringLiteral("text/last"), QStringLiteral("Tovrik")).toString(),
                             this);
  text_field->setToolTip(QStringLiteral("Type \\n for a new line"));
  form->addRow(QStringLiteral("Text:"), text_field);

  font_box = new QComboBox(this);
  for (const FontName& font : FONT_NAMES)
    font_box->addItem(QString::fromUtf8(font.label), QString::fromUtf8(font.key));
  choose_key(font_box, stored.value(QStringLiteral("text/font")).toString());
  form->addRow(QStringLiteral("Font:"), font_box);

  bold_box = new QCheckBox(QStringLiteral("Bold (sturdier when printed)"), this);
  // Boldness is kept as the text "true" or "false" and compared as text. A missing key counts as
  // "true", so bold starts on; any other stored text leaves the box unchecked.
  bold_box->setChecked(stored.value(QStringLiteral("text/bold"), QStringLiteral("true")).toString() ==
                       QStringLiteral("true"));
  form->addRow(bold_box);

  // The defaults are 10 mm high and 2 mm deep, converted to the caller's unit: in centimetres that
  // is 1 and 0.2.
  const double to_unit = unit_scale(Units::MILLIMETER, units);
  height_field = length_field(this, units, round_default(10.0 * to_unit));
  height_field->setToolTip(QStringLiteral("Height of a capital letter"));
  form->addRow(QStringLiteral("Letter height:"), height_field);
  depth_field = length_field(this, units, round_default(2.0 * to_unit));
  depth_field->setToolTip(QStringLiteral("How far the letters stand up (or cut in)"));
  form->addRow(QStringLiteral("Depth:"), depth_field);
  layout->addLayout(form);
  layout->addWidget(add_buttons(this));
}

TextSettings TextDialog::settings() const {
  TextSettings settings;
  // The search text is the two typed characters, a backslash and an n, since a line edit holds a
  // single line. Typing A\nB therefore gives A and B on separate lines. The field itself keeps the
  // typed form.
  settings.text = text_field->text().replace(QStringLiteral("\\n"), QStringLiteral("\n")).toStdString();
  settings.height = height_field->value();
  settings.depth = depth_field->value();
  settings.font = font_box->currentData().toString().toStdString();
  settings.bold = bold_box->isChecked();
  return settings;
}

void TextDialog::accept() {
  QSettings stored;
  // Stores the raw field text rather than settings().text, whose real line breaks would not fit
  // the single-line field when it is filled next time.
  stored.setValue(QStringLiteral("text/last"), text_field->text());
  stored.setValue(QStringLiteral("text/font"), font_box->currentData().toString());
  stored.setValue(QStringLiteral("text/bold"),
                  bold_box->isChecked() ? QStringLiteral("true") : QStringLiteral("false"));
  QDialog::accept();
}

// ==== end of shape and text dialogs ====

// ==== units and recovery dialogs ====

namespace {

// The item data role that holds a row's index into entries_. The row number will not do, because
// it shifts when a row above is deleted.
constexpr int ENTRY_ROLE = Qt::UserRole;

QLabel* wrapped_label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  // Qt labels guess the format by default; plain text shows markup characters in a prompt or note
  // as they are.
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

std::string format_size(const std::array<double, 3>& extent, Units units) {
  std::string text;
  for (std::size_t i = 0; i < extent.size(); ++i) {
    if (i > 0) text += " × ";
    text += format_plain(extent[i], 4);
  }
  return text + " " + units_text(units);
}

UnitsDialog::UnitsDialog(QWidget* parent, const QString& title, const QString& prompt,
                         const std::array<double, 3>& extent, Units default_units,
                         std::optional<Units> source_units, const std::vector<std::string>& notes)
    : QDialog(parent), extent_(extent), source_(source_units) {
  setWindowTitle(title);
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(wrapped_label(prompt, this));
  auto* form = new QFormLayout();
  chooser_ = new QComboBox(this);
  for (const auto& [units, label] : UNIT_NAMES) {
    chooser_->addItem(QString::fromUtf8(label), static_cast<int>(units));
    // The entry just added is the last one, hence count minus one. If no entry matches, the first
    // stays selected, as Qt selects the first item added to an empty box.
    if (units == default_units) chooser_->setCurrentIndex(chooser_->count() - 1);
  }
  form->addRow("Units:", chooser_);
  size_label_ = new QLabel(this);
  form->addRow("Size:", size_label_);
  layout->addLayout(form);
  for (const auto& note : notes)
    layout->addWidget(wrapped_label(QString::fromUtf8("⚠ ") + QString::fromStdString(note), this));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  // Connected only now, because filling the chooser changes its index while size_label_ is still
  // null. The call below shows the first size.
  connect(chooser_, &QComboBox::currentIndexChanged, this, [this] { update_size(); });
  update_size();
}

Units UnitsDialog::units() const { return static_cast<Units>(chooser_->currentData().toInt()); }

void UnitsDialog::update_size() {
  const Units chosen = units();
  std::string text;
  if (source_) {
    // On export the real size stays the same and only the numbers change: 50 mm along a side reads
    // 5 when centimetres are chosen.
    const double factor = unit_scale(*source_, chosen);
    text = format_size({extent_[0] * factor, extent_[1] * factor, extent_[2] * factor}, chosen);
  } else {
    text = format_size(extent_, chosen);
    // On import the numbers stay and the unit gives them meaning: 2 × 3 × 4 in inches is followed
    // by "(= 50.8 × 76.2 × 101.6 mm)". For millimetres the addition would repeat the same size.
    if (chosen != Units::MILLIMETER) {
      const double mm = mm_per_unit(chosen);
      text += "  (= " + format_size({extent_[0] * mm, extent_[1] * mm, extent_[2] * mm},
                                    Units::MILLIMETER) + ")";
    }
  }
  size_label_->setText(QString::fromStdString(text));
}

QString recovery_time_text(const std::string& saved_at) {
  if (saved_at.empty()) return "unknown time";
  const QString text = QString::fromStdString(saved_at);
  // An offset or a trailing Z in the text is respected and converted to local time below; a text
  // without either is taken as local time already.
  const QDateTime when = QDateTime::fromString(text, Qt::ISODate);
  if (!when.isValid()) return text;
  // Month names in English whatever the system says, like every other text here.
  return QLocale::c().toString(when.toLocalTime(), "dd MMM yyyy, HH:mm");
}

QString recovery_row_text(const Recoverable& entry) {
  const QString objects =
      QString("%1 object%2").arg(entry.objects).arg(entry.objects == 1 ? "" : "s");
  const QString size = QString::fromStdString(format_fixed(static_cast<double>(entry.size) / 1e6, 1));
  // The four texts go into one arg call, which replaces all places in a single pass. With chained
  // calls, a title containing "%2" would be filled in as if it were a placeholder. The size is in
  // millions of bytes, so 2,500,000 shows as 2.5 MB.
  return QString::fromUtf8("%1 — autosaved %2 — %3, %4 MB")
      .arg(QString::fromStdString(entry.title()), recovery_time_text(entry.saved_at), objects, size);
}

RecoveryDialog::RecoveryDialog(QWidget* parent, std::vector<Recoverable> entries)
    : QDialog(parent), entries_(std::move(entries)) {
  setWindowTitle("Recover unsaved work");
  setModal(true);
  resize(560, 260);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(wrapped_label(
      "Tovrik did not close normally last time. This work was autosaved and can be recovered:",
      this));
  list_ = new QListWidget(this);
  // Reads entries_, not the parameter, which has been moved from. Giving list_ as the parent also
  // appends the item to the list.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    auto* item = new QListWidgetItem(recovery_row_text(entries_[i]), list_);
    item->setData(ENTRY_ROLE, static_cast<qulonglong>(i));
  }
  // Selects the first row so that Recover works at once without a click.
  if (list_->count() > 0) list_->setCurrentRow(0);
  connect(list_, &QListWidget::itemDoubleClicked, this, [this] { recover_current(); });
  layout->addWidget(list_);
  QLabel* note = wrapped_label(
      "Recovered work opens as unsaved; save it to keep it. Work you do not recover now is "
      "offered again next time.",
      this);
  note->setStyleSheet("color: #9aa5b1;");
  layout->addWidget(note);
  auto* row = new QHBoxLayout();
  auto* remove_button = new QPushButton(QString::fromUtf8("Delete…"), this);
  // Push buttons in a dialog are auto-default, so Enter would press a focused one. Turning that
  // off for Delete and Not now leaves Recover as the default button.
  remove_button->setAutoDefault(false);
  auto* later = new QPushButton("Not now", this);
  later->setAutoDefault(false);
  auto* recover_button = new QPushButton("Recover", this);
  recover_button->setDefault(true);
  row->addWidget(remove_button);
  row->addStretch(1);
  row->addWidget(later);
  row->addWidget(recover_button);
  layout->addLayout(row);
  connect(remove_button, &QPushButton::clicked, this, [this] { delete_current(); });
  connect(later, &QPushButton::clicked, this, &QDialog::reject);
  connect(recover_button, &QPushButton::clicked, this, [this] { recover_current(); });
}

void RecoveryDialog::recover_current() {
  QListWidgetItem* item = list_->currentItem();
  if (item == nullptr) return;
  // Copies the entry before closing, so the caller finds it in chosen; every other way of closing
  // leaves chosen empty.
  chosen = entries_[item->data(ENTRY_ROLE).toULongLong()];
  accept();
}

void RecoveryDialog::delete_current() {
  QListWidgetItem* item = list_->currentItem();
  if (item == nullptr) return;
  // The reference stays valid across the question box because entries_ is not changed after
  // construction.
  const Recoverable& entry = entries_[item->data(ENTRY_ROLE).toULongLong()];
  // No is the default button, so pressing Enter by habit does not delete anything.
  const auto answer = QMessageBox::question(
      this, "Delete autosave",
      QString("Delete %1 for good? It cannot be recovered afterwards.")
          .arg(QString::fromStdString(entry.title())),
      QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  try {
    remove(entry);
  } catch (const std::exception& error) {
    // The removal stopped at a file that cannot be deleted: the row stays.
    QMessageBox::warning(this, "Delete autosave",
                         QString("The autosave could not be deleted: %1").arg(error.what()));
    return;
  }
  // Deleting the item also takes it out of the list. entries_ keeps its length on purpose: after
  // the first of three rows goes, the others still carry 1 and 2 and find their own entries.
  delete item;
  if (list_->count() == 0) reject();
}

// ==== end of units and recovery dialogs ====

}  // namespace tovrik
