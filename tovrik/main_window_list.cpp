// The Scene list: rows, visibility ticks, the active object, the selection listener.
#include "tovrik/main_window.h"

#include <QListWidget>
#include <QListWidgetItem>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <vtkActor.h>
#include <vtkPolyData.h>

#include "tovrik/icons.h"
#include "tovrik/numbers.h"
#include "tovrik/view.h"

namespace tovrik {

namespace {

// The item data role of a row that holds its object's id.
constexpr int ID_ROLE = Qt::UserRole;

// What a locked object's row text ends with.
const QString LOCK_MARK = QString::fromUtf8("  🔒");

// Paints a row whose text ends with the lock mark as the name followed by a drawn
// padlock; the row's text itself stays as it is.
class RowPainter : public QStyledItemDelegate {
 public:
  explicit RowPainter(QObject* parent)
      : QStyledItemDelegate(parent),
        padlock_(drawn_icon(draw_padlock, 16, {QColor(PADLOCK_COLOR), QColor(KEYHOLE_COLOR)},
                            {QColor(PADLOCK_COLOR).darker(160), QColor(KEYHOLE_COLOR)})) {}

  static constexpr const char* PADLOCK_COLOR = "#e8b84a";
  static constexpr const char* KEYHOLE_COLOR = "#2b2b2b";

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    if (!option->text.endsWith(LOCK_MARK)) return;
    option->text.chop(LOCK_MARK.size());
    option->features |= QStyleOptionViewItem::HasDecoration;
    option->icon = padlock_;
    const int side = option->fontMetrics.height();
    option->decorationSize = QSize(side, side);
    option->decorationPosition = QStyleOptionViewItem::Right;
  }

 private:
  QIcon padlock_;
};

}  // namespace

// ==== Scene list ====

std::optional<std::string> MainWindow::selected_id() const {
  if (scene_list == nullptr) return std::nullopt;
  QListWidgetItem* item = scene_list->currentItem();
  if (item == nullptr) return std::nullopt;
  const std::string id = item->data(ID_ROLE).toString().toStdString();
  if (!scene.contains(id)) return std::nullopt;
  return id;
}

void MainWindow::_list_changed() {
  if (_redraw_later)
    _list_stale = true;
  else
    _rebuild_list();
}

void MainWindow::_rebuild_list() {
  _list_stale = false;
  const auto kept = selected_id();
  const int scroll = scene_list->verticalScrollBar()->value();
  {
    const QSignalBlocker blocker(scene_list);
    scene_list->clear();
    _list_items.clear();
    for (const auto& object : scene.objects()) {
      auto* item = new QListWidgetItem;
      item->setData(ID_ROLE, QString::fromStdString(object->id()));
      item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
      _label_item(item, *object);
      _list_items[object->id()] = item;
      scene_list->addItem(item);
    }
  }
  // Making a row current reaches the Selection through the row-change signal; the
  // caller renders afterwards.
  _list_rebuilding = true;
  try {
    if (kept && _list_items.count(*kept) != 0)
      scene_list->setCurrentItem(_list_items.at(*kept));
    else if (scene_list->count() > 0)
      scene_list->setCurrentRow(scene_list->count() - 1);
  } catch (...) {
    _list_rebuilding = false;
    throw;
  }
  _list_rebuilding = false;
  scene_list->verticalScrollBar()->setValue(scroll);
  _update_selection();
}

void MainWindow::_update_list_item(const std::string& object_id) {
  auto it = _list_items.find(object_id);
  if (it == _list_items.end()) {
    _list_changed();
    return;
  }
  if (!scene.contains(object_id)) return;
  {
    const QSignalBlocker blocker(scene_list);
    _label_item(it->second, *scene.get(object_id));
  }
  _update_selection();
}

void MainWindow::_label_item(QListWidgetItem* item, const SceneObject& object) {
  QString text = QString::fromStdString(object.name());
  if (object.locked()) text += LOCK_MARK;
  item->setText(text);
  item->setCheckState(object.visible() ? Qt::Checked : Qt::Unchecked);
  const auto triangles = static_cast<std::int64_t>(object.mesh()->GetNumberOfPolys());
  item->setToolTip(QString("%1 triangles, %2. Tick to show, untick to hide.")
                       .arg(QString::fromStdString(format_count(triangles)),
                            QString::fromStdString(units_text(object.units()))));
}

void MainWindow::_install_row_painter() { scene_list->setItemDelegate(new RowPainter(scene_list)); }

void MainWindow::_select(const std::string& object_id) {
  const QString id = QString::fromStdString(object_id);
  for (int row = 0; row < scene_list->count(); ++row) {
    if (scene_list->item(row)->data(ID_ROLE).toString() == id) {
      scene_list->setCurrentRow(row);
      return;
    }
  }
}

void MainWindow::_active_row_changed() {
  const std::optional<std::string> id = selected_id();
  // Another object made active while a panel works on its own inside the view.
  if (const ToolPanel* owner = _view_owner(); owner != nullptr && id) {
    const std::optional<std::string> owned = owner->object_id();
    if (owned && scene.contains(*owned) && *owned != *id) _close_tools();
  }
  selection.set_active(id);
}

void MainWindow::_item_changed(QListWidgetItem* item) {
  if (item == nullptr) return;
  const std::string id = item->data(ID_ROLE).toString().toStdString();
  if (!scene.contains(id)) return;
  scene.set_visible(id, item->checkState() == Qt::Checked);
}

void MainWindow::_on_selection_changed(const std::optional<std::string>& object_id) {
  if (object_id) ++_edits;
  for (ToolPanel* panel : tool_panels) panel->on_selection_changed();
  if (!object_id) {
    for (const auto& [id, actor] : _actors)
      set_color(actor, QColor(selection.active_id() == id ? ACTIVE_COLOR : MESH_COLOR));
  } else if (_actors.count(*object_id) != 0) {
    _sync_overlay(*object_id);
  }
  _update_selection();
  // Inside a batch, or while the list is rebuilt, the caller renders once at its end.
  if (!_redraw_later && !_list_rebuilding) _render();
}

// ==== end of list ====

}  // namespace tovrik
