/*
 * Runs the panel that lists a mesh's separate parts, lets the user mark some and removes them as
 * one undoable step. refresh scans the mesh, in the background or directly, and hands the result
 * to list, which fills the table. From there update_protection, sync_rows and changed run in a
 * chain that ends in draw_overlay, so the ticks, the button and the red overlay follow the same
 * marks. The marks and protected parts are held as component ranks, and a table row number is the
 * rank of its part. While the code writes to the table itself, updating_ keeps item_changed from
 * taking that for a user's tick.
 */
#include "tovrik/islands_tool.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <Eigen/LU>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QColor>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QVBoxLayout>
#include <vtkActor.h>
#include <vtkMapper.h>
#include <vtkPolyData.h>

#include "tovrik/buttons.h"
#include "tovrik/icons.h"
#include "tovrik/numbers.h"
#include "tovrik/operations.h"
#include "tovrik/panels.h"
#include "tovrik/spin.h"
#include "tovrik/view.h"

namespace tovrik {

namespace {

QString count_text(std::int64_t n) { return QString::fromStdString(format_count(n)); }

constexpr const char* LOCK_MARK = "🔒";

// Shows a protected row's lock mark as a drawn padlock beside the disabled tick box:
// no font the program can count on has the character. The cell's text stays the mark.
class LockMarkCell : public QStyledItemDelegate {
 public:
  explicit LockMarkCell(QObject* parent)
      : QStyledItemDelegate(parent),
        padlock_(drawn_icon(draw_padlock, 16, {QColor("#e8b84a"), QColor("#2b2b2b")},
                            {QColor("#e8b84a").darker(160), QColor("#2b2b2b")})) {}

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    // Only cells holding the mark are altered, and only in the copy used for painting; an unlocked
    // cell is drawn as usual.
    if (option->text != QString::fromUtf8(LOCK_MARK)) return;
    option->text.clear();
    option->features |= QStyleOptionViewItem::HasDecoration;
    option->icon = padlock_;
    // Sizes the padlock by the text height, so it grows and shrinks with the table's font.
    const int side = option->fontMetrics.height();
    option->decorationSize = QSize(side, side);
  }

 private:
  QIcon padlock_;
};

}  // namespace

IslandsTool::IslandsTool(ToolHost* window) : RepairTool("Islands", window, PANEL_WIDTH) {
  QVBoxLayout* layout = column();
  summary_label = add_label();

  table = new QTableWidget(0, 5, widget());
  table->setHorizontalHeaderLabels({"Remove", "#", "Triangles", "Area", "Size"});
  table->verticalHeader()->hide();
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  QHeaderView* header = table->horizontalHeader();
  // Whole rows are selected: a highlight would set every header in bold and clip it.
  header->setHighlightSections(false);
  for (int column = 0; column < 4; ++column) header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(4, QHeaderView::Stretch);
  // A Qt view does not take ownership of its delegate; the table as parent is what deletes it.
  table->setItemDelegateForColumn(0, new LockMarkCell(table));
  // Qt sends this signal for changes made by code as well as by the user, which is why
  // item_changed has to look at updating_.
  connect(table, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) { item_changed(item); });
  layout->addWidget(table, 1);

  auto* mark_row = new QHBoxLayout();
  mark_button = new QPushButton("Mark smaller than", widget());
  mark_button->setToolTip(
      "Mark every part whose area (or triangle count and size) is under this share of the largest part's");
  connect(mark_button, &QPushButton::clicked, this, [this] { mark_small(); });
  share_field = new SpinBox(widget());
  // With two decimals, 0.01 is the smallest value above zero that the field can show, so the share
  // is never 0. The default fraction 0.05 appears as 5.00 %.
  share_field->setRange(0.01, 100.0);
  share_field->setDecimals(2);
  share_field->setSingleStep(1.0);
  share_field->setSuffix(" % of largest");
  share_field->setValue(DEFAULT_SMALL_FRACTION * 100.0);
  clear_button = new QPushButton("Clear", widget());
  connect(clear_button, &QPushButton::clicked, this, [this] { clear_marks(); });
  mark_row->addWidget(mark_button);
  mark_row->addWidget(share_field);
  mark_row->addWidget(clear_button);
  layout->addLayout(mark_row);

  protect_box = new QCheckBox("Protect the largest part", widget());
  // Ticked before the signal is connected, so building the panel does not run update_protection.
  protect_box->setChecked(true);
  connect(protect_box, &QCheckBox::toggled, this, [this] { update_protection(); });
  layout->addWidget(protect_box);
  hint_label = add_label();
  hint_label->setText(coloured("Parts containing selected triangles are protected too.", HINT_COLOR));
  detail_label = add_label();

  auto* bottom = new QHBoxLayout();
  zoom_button = new QPushButton("Zoom to row", widget());
  connect(zoom_button, &QPushButton::clicked, this, [this] { zoom_to_current(); });
  bottom->addWidget(zoom_button);
  bottom->addStretch();
  done_button = new QPushButton("Done", widget());
  connect(done_button, &QPushButton::clicked, this, [this] { close_tool(); });
  bottom->addWidget(done_button);
  remove_button = primary(new QPushButton("Remove marked", widget()));
  // Stays off until changed() counts at least one marked part.
  remove_button->setEnabled(false);
  connect(remove_button, &QPushButton::clicked, this, [this] { apply(); });
  bottom->addWidget(remove_button);
  layout->addLayout(bottom);

  watch(scan_job_);
}

// The context is not used, so a scan that has started takes no notice of a cancel until it has
// finished.
Islands IslandsTool::_find_islands(JobContext&, vtkPolyData* mesh) { return find_islands(mesh); }

// From 1000 upwards the decimals are dropped: 1234.6 is shown as the count 1235, while 12.5 goes
// through format_plain. The test comes before rounding, so 999.7 still takes the decimal way.
QString IslandsTool::_number(double value) {
  if (std::abs(value) >= 1000.0) return count_text(std::llround(value));
  return QString::fromStdString(format_plain(value, 4));
}

// Ranks mean nothing without the islands they were taken from, so all three are dropped together.
void IslandsTool::closing() {
  marked_.clear();
  protected_.clear();
  islands_ = Islands{};
}

// A new selection can lock parts that were free, and it takes the mark off them.
void IslandsTool::on_selection_changed() {
  if (active()) update_protection();
}

// ---- scanning and listing ----

void IslandsTool::refresh() {
  if (!active()) return;
  // Stops an earlier scan before a new one starts, since its parts may describe a mesh that has
  // changed.
  scan_job_.cancel();
  const ObjectPtr target = object();
  if (!scan_in_background(*window(), *target)) {
    list(find_islands(target->mesh()));
    return;
  }
  // Empties the table and the marks while the scan runs, so that ranks of the former parts cannot
  // be used on the present mesh.
  list(Islands{});
  // The work function packs its Islands into a std::any and the finish callback takes them out
  // with result_as, so the two types must stay the same.
  const JobPtr job = run_job(
      scan_job_, "Find islands in " + target->name(),
      [](JobContext& context, vtkPolyData* mesh) { return std::any(_find_islands(context, mesh)); },
      [this](const JobPtr& done) { list(done->result_as<Islands>()); },
      [this](const JobPtr& stopped) {
        summary_label->setText(QString("Not scanned for separate parts: %1. Open Islands again to scan.")
                                   .arg(QString::fromStdString(stopped->stop_reason())));
      },
      true, MeshHandoff::read_only);
  // Written after the list call above, which puts its own text in the summary. When no job was
  // started, the scan is done here directly instead.
  if (job)
    summary_label->setText(QString::fromUtf8("Scanning %1 for separate parts…").arg(name_html()));
  else
    list(find_islands(target->mesh()));
}

// The marks go at once, even when the tool is not active, because they are ranks in the islands
// just replaced.
void IslandsTool::list(Islands islands) {
  islands_ = std::move(islands);
  marked_.clear();
  if (!active()) return;
  // Lengths grow with the scale and areas with its square: at scale 10 a part of size 2 and area 3
  // is listed with 20 and 300.
  const double scale = placed();
  const QString u = unit();
  table->setHorizontalHeaderLabels(
      {"Remove", "#", "Triangles", "Area (" + u + QString::fromUtf8("²)"), QString("Size (%1)").arg(u)});
  const std::size_t count = islands_.components.size();
  if (count <= 1) {
    summary_label->setText(name_html() + " is a single connected part.");
  } else {
    QString text = QString("%1: %2 separate parts.").arg(name_html(), count_text(static_cast<std::int64_t>(count)));
    if (count > static_cast<std::size_t>(MAX_ROWS)) text += " The 1,000 largest are listed; marking by size covers all.";
    summary_label->setText(text);
  }

  // Placing an item in the table sends itemChanged too; without the flag each new row would reach
  // item_changed and redraw the overlay.
  updating_ = true;
  // Limits the rows only. islands_ keeps all parts, so marks and protection can concern ranks that
  // have no row.
  const int rows = static_cast<int>(std::min<std::size_t>(count, MAX_ROWS));
  table->setRowCount(rows);
  for (int row = 0; row < rows; ++row) {
    const Component& part = islands_.components[static_cast<std::size_t>(row)];
    auto* check = new QTableWidgetItem();
    check->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    check->setCheckState(Qt::Unchecked);
    auto text_item = [](const QString& text) {
      auto* item = new QTableWidgetItem(text);
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
      return item;
    };
    QString size = _number(part.size * scale);
    if (!part.closed) size += "  (open)";
    table->setItem(row, 0, check);
    // People see the rank counted from 1; the code goes on counting from 0.
    table->setItem(row, 1, text_item(QString::number(part.index + 1)));
    table->setItem(row, 2, text_item(count_text(part.triangles)));
    table->setItem(row, 3, text_item(_number(part.area * scale * scale)));
    table->setItem(row, 4, text_item(size));
  }
  updating_ = false;
  // Sets the locks on the fresh rows and, through sync_rows, refreshes the button and the overlay.
  update_protection();
}

// ---- marks and protection ----

void IslandsTool::update_protection() {
  if (!active()) return;
  std::vector<std::int64_t> selected;
  // protected_components looks up each selected triangle in the labels. Before a scan has
  // delivered them there are none to look up, so the selection is passed on as empty.
  if (!islands_.components.empty()) {
    const IdArray faces = window()->selection.selected_faces(*object_id());
    selected.assign(faces.data(), faces.data() + faces.size());
  }
  protected_ = protected_components(islands_, protect_box->isChecked(), selected);
  for (std::int64_t index : protected_) marked_.erase(index);
  sync_rows();
}

// Makes the tick boxes match marked_ and protected_, never the other way round. Code that alters
// either set calls this afterwards, except item_changed, where the box already shows the new
// state.
void IslandsTool::sync_rows() {
  updating_ = true;
  for (int row = 0; row < table->rowCount(); ++row) {
    QTableWidgetItem* check = table->item(row, 0);
    if (check == nullptr) continue;
    const bool locked = protected_.count(row) > 0;
    // Leaving out ItemIsEnabled greys the box and keeps the user from ticking it.
    Qt::ItemFlags flags = Qt::ItemIsUserCheckable | Qt::ItemIsSelectable;
    if (!locked) flags |= Qt::ItemIsEnabled;
    check->setFlags(flags);
    check->setText(locked ? QString::fromUtf8(LOCK_MARK) : QString());
    check->setCheckState(marked_.count(row) > 0 ? Qt::Checked : Qt::Unchecked);
  }
  // Lowered before changed(), which writes nothing to the table's items.
  updating_ = false;
  changed();
}

// Takes over a tick made by the user. Changes in other columns and the code's own writes are
// ignored, and a protected rank is never inserted.
void IslandsTool::item_changed(QTableWidgetItem* item) {
  if (updating_ || item == nullptr || item->column() != 0) return;
  const std::int64_t index = item->row();
  if (item->checkState() == Qt::Checked && protected_.count(index) == 0)
    marked_.insert(index);
  else
    marked_.erase(index);
  changed();
}

// Replaces the present marks instead of adding to them, including those ticked by hand. The field
// holds a percentage, so 5 becomes the fraction 0.05. Small parts beyond the listed rows are
// marked as well, though no tick shows it.
void IslandsTool::mark_small() {
  if (!active()) return;
  marked_.clear();
  for (const Component& part : small_components(islands_, share_field->value() / 100.0))
    if (protected_.count(part.index) == 0) marked_.insert(part.index);
  sync_rows();
}

void IslandsTool::clear_marks() {
  marked_.clear();
  sync_rows();
}

// Turns ranks into components; a rank outside the present list is passed over instead of being
// read out of range.
std::vector<Component> IslandsTool::marked_components() const {
  std::vector<Component> parts;
  for (std::int64_t index : marked_)
    if (index >= 0 && index < static_cast<std::int64_t>(islands_.components.size()))
      parts.push_back(islands_.components[static_cast<std::size_t>(index)]);
  return parts;
}

// Brings everything that depends on the marks up to date. Two marked parts of 12 and 30 triangles
// give 2 parts and 42 triangles in the detail line.
void IslandsTool::changed() {
  const std::vector<Component> parts = marked_components();
  std::int64_t triangles = 0;
  for (const Component& part : parts) triangles += part.triangles;
  const auto n = static_cast<std::int64_t>(parts.size());
  if (n == 0)
    detail_label->setText("No parts marked.");
  else
    detail_label->setText(
        QString("%1 part(s) marked, %2 triangles would be removed.").arg(count_text(n), count_text(triangles)));
  remove_button->setEnabled(n > 0);
  remove_button->setText(n > 0 ? QString("Remove %1 marked").arg(count_text(n)) : QString("Remove marked"));
  draw_overlay();
}

// ---- drawing, removing and zooming ----

void IslandsTool::draw_overlay() {
  // Has to be asked before the old drawings are removed: when the tool is inactive it decides
  // whether something vanished from the view and a render is needed.
  const bool had = has_drawings();
  remove_drawings();
  if (active() && !marked_.empty()) {
    const std::vector<std::int64_t> faces = islands_.faces_of(marked_components());
    vtkPolyData* mesh = object()->mesh();
    // The reverse of remove_components: nothing is kept at first, then the marked triangles are
    // switched on, so the subset is just what would be removed.
    FaceFlags keep = FaceFlags::Constant(mesh->GetNumberOfCells(), false);
    for (std::int64_t face : faces) keep[face] = true;
    SurfaceStyle style;
    style.color = QColor(REMOVE_COLOR);
    style.opacity = REMOVE_OPACITY;
    style.pickable = false;
    vtkActor* actor = window()->add_surface(subset_faces(mesh, keep), style);
    window()->follow(actor, *object_id());
    // The red copy lies on the object's own surface: drawn in front of it.
    vtkMapper::SetResolveCoincidentTopologyToPolygonOffset();
    // The call above sets a mode shared by all VTK mappers, while this offset belongs to the
    // overlay's mapper alone. Negative values pull it towards the camera, which avoids flicker
    // between the two coinciding surfaces.
    actor->GetMapper()->SetRelativeCoincidentTopologyPolygonOffsetParameters(-2, -2);
    add_drawing(actor);
  } else if (!had && !active()) {
    return;
  }
  window()->plotter->render();
}

void IslandsTool::apply() {
  if (!active() || marked_.empty()) return;
  // The id, parts and name are copied before the commit, so the count and the message do not
  // depend on what the commit does to the panel's state.
  const std::string id = *object_id();
  const std::vector<Component> parts = marked_components();
  const QString who = name();
  const Mesh remaining = remove_components(object()->mesh(), islands_, parts);
  const auto n = static_cast<std::int64_t>(parts.size());
  // A commit that returns false ends here, without the message of success.
  if (!commit([&] { commit_remove_islands(window()->undo_stack, id, remaining, n); })) return;
  status(QString::fromUtf8("Removed %1 part(s) from %2. Undo with ⌘Z.").arg(count_text(n), who), 6000);
}

// Frames the part of the current row; Qt gives -1 when there is none. The row serves directly as
// the rank.
void IslandsTool::zoom_to_current() {
  if (!active() || table->currentRow() < 0) return;
  const std::size_t row = static_cast<std::size_t>(table->currentRow());
  if (row >= islands_.components.size()) return;
  const Component& part = islands_.components[row];
  const Matrix4 matrix = window()->display_matrix(*object());
  const Eigen::Vector3d centre = (matrix * part.center.homogeneous()).head<3>();
  // The cube root of the determinant is the matrix's mean scale, and its absolute value also
  // covers mirrored objects. At a uniform scale of 2 the determinant is 8 and the root 2, so a
  // part of size 3 gets half = 6 and a box 12 wide, twice its scaled diagonal, which leaves room
  // around it. The lower limit keeps the box from shrinking to a point.
  const double half = std::max(part.size * std::cbrt(std::abs(matrix.topLeftCorner<3, 3>().determinant())), 1e-06);
  window()->plotter->reset_camera(Bounds{centre.x() - half, centre.x() + half, centre.y() - half,
                                         centre.y() + half, centre.z() - half, centre.z() + half});
  window()->plotter->render();
}

}  // namespace tovrik
