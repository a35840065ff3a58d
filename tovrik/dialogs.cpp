#include "tovrik/dialogs.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QKeySequence>
#include <QTableWidget>
#include <QVBoxLayout>

namespace tovrik {

// ==== Keyboard and mouse shortcuts ====

namespace {

QString key_text(const QKeySequence& key) {
  // macOS draws Escape as a symbol; the list spells it the same everywhere.
  if (key == QKeySequence(Qt::Key_Escape)) return "Esc";
  return key.toString(QKeySequence::NativeText);
}

QString description(const QAction& action) {
  QString text = action.property(HELP_TEXT_PROPERTY).toString();
  if (text.isEmpty()) text = action.text();
  text.remove('&');
  while (text.endsWith(QChar(0x2026))) text.chop(1);
  return text;
}

}  // namespace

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
    table_->setItem(row, 0, new QTableWidgetItem(rows[row].first));
    table_->setItem(row, 1, new QTableWidgetItem(rows[row].second));
  }
  table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(table_);
  layout->addWidget(buttons);
}

// ==== end of shortcuts ====

}  // namespace tovrik
