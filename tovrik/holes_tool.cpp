/*
 * Lists the holes of the active object's mesh in a panel, lets the user choose some by table row
 * or by clicking in the view, and previews or commits a fill for them. A scan ends in list(), and
 * from there any change of choice runs through chosen_changed() to options_changed(), which drops
 * the old preview, restarts the preview timer if wanted and redraws the overlay. Table row, holes_
 * position and hole.index are used as the same number, so the table must stay unsorted. Scans and
 * fills can run as jobs on copies of the choice and settings, and their callbacks come back to the
 * panel to show or commit the result. Clicks are answered from a cached screen projection of the
 * rims, reused until its key changes.
 */
#include "tovrik/holes_tool.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>
#include <utility>

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelection>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QTimer>
#include <QVBoxLayout>
#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkMapper.h>
#include <vtkMatrix4x4.h>
#include <vtkPropCollection.h>
#include <vtkRenderer.h>
#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkGenericRenderWindowInteractor.h>
#include <vtkPolyData.h>
#include <vtkProperty.h>
#include <vtkUnsignedCharArray.h>

#include "tovrik/buttons.h"
#include "tovrik/numbers.h"
#include "tovrik/operations.h"
#include "tovrik/panels.h"
#include "tovrik/placement.h"
#include "tovrik/spin.h"
#include "tovrik/view.h"

namespace tovrik {

// The plane box is filled in this order and settings() indexes back into it by position, so an
// entry can be added or moved here alone. An entry without a normal leaves FillSettings::normal
// unset.
const std::array<HolesTool::PlaneChoice, 4> HolesTool::PLANES{{
    {"Best fit per hole", std::nullopt},
    {"Flat in X (normal along X)", Eigen::Vector3d(1.0, 0.0, 0.0)},
    {"Flat in Y (normal along Y)", Eigen::Vector3d(0.0, 1.0, 0.0)},
    {"Flat in Z (normal along Z)", Eigen::Vector3d(0.0, 0.0, 1.0)},
}};

namespace {

QString count_text(std::int64_t n) { return QString::fromStdString(format_count(n)); }
// Four significant digits with thousands separators and no exponent.
QString length4(double value) { return QString::fromStdString(format_plain(value, 4)); }

// The distance from p to the segment a–b (the foot point clamped to the segment).
double segment_distance(const Eigen::Vector2d& p, const Eigen::Vector2d& a, const Eigen::Vector2d& b) {
  const Eigen::Vector2d ab = b - a;
  // The floor on the squared length keeps a zero-length segment from dividing by zero: t is then 0
  // and the result is the distance to a. With a = (0, 0), b = (10, 0) and p = (13, 4), t is 1.3,
  // clamped to 1, and the distance is 5, measured to b.
  const double t = std::clamp((p - a).dot(ab) / std::max(ab.squaredNorm(), 1e-12), 0.0, 1.0);
  return (a + t * ab - p).norm();
}

}  // namespace

// Each option field gets its range and starting value before its signal is connected, so
// options_changed() cannot run while the labels, buttons and timer it uses are still unbuilt.
HolesTool::HolesTool(ToolHost* window) : RepairTool("Fill Holes", window, PANEL_WIDTH) {
  QVBoxLayout* layout = column();
  summary_label = add_label();

  holes_section = new QWidget(widget());
  auto* section = new QVBoxLayout(holes_section);
  section->setContentsMargins(0, 0, 0, 0);
  table = new QTableWidget(0, 5, holes_section);
  table->setHorizontalHeaderLabels({"#", "Perimeter", "Area", "Shape", "Edges"});
  table->verticalHeader()->hide();
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Row r must stay holes_[r]: chosen_holes(), toggle_at() and choose_all_but_largest() all index
  // by row.
  table->setSortingEnabled(false);
  QHeaderView* header = table->horizontalHeader();
  // Whole rows are selected, so a highlight would set every header in bold, wider
  // than the columns were sized for.
  header->setHighlightSections(false);
  // The short columns take the width of their contents, and perimeter and area share what is left.
  for (int column : {0, 3, 4}) header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
  for (int column : {1, 2}) header->setSectionResizeMode(column, QHeaderView::Stretch);
  connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { chosen_changed(); });
  section->addWidget(table, 1);

  auto* choose_row = new QHBoxLayout();
  all_button = new QPushButton("All", holes_section);
  all_button->setToolTip("Choose every hole");
  connect(all_button, &QPushButton::clicked, this, [this] { choose_all(); });
  all_but_largest_button = new QPushButton("All but largest", holes_section);
  all_but_largest_button->setToolTip("Skip the largest opening, which is often intentional");
  connect(all_but_largest_button, &QPushButton::clicked, this, [this] { choose_all_but_largest(); });
  none_button = new QPushButton("None", holes_section);
  none_button->setToolTip("Choose no holes");
  connect(none_button, &QPushButton::clicked, this, [this] { choose_none(); });
  for (QPushButton* button : {all_button, all_but_largest_button, none_button}) choose_row->addWidget(button);
  section->addLayout(choose_row);

  detail_label = new QLabel(holes_section);
  detail_label->setWordWrap(true);
  section->addWidget(detail_label);
  section->addWidget(new QLabel("<b>Fill chosen holes</b>", holes_section));

  form_ = new QFormLayout();
  method_box = new QComboBox(holes_section);
  // The method's identifier travels as item data. settings() and method_changed() read that and
  // never the visible text, so the wording can change freely.
  method_box->addItem(QString::fromUtf8("Plane — flat patch"), QString::fromStdString(std::string(PLANE)));
  method_box->addItem(QString::fromUtf8("Curved — smooth, follows the surface"),
                      QString::fromStdString(std::string(CURVED)));
  method_box->setCurrentIndex(0);
  connect(method_box, &QComboBox::currentIndexChanged, this, [this] { method_changed(); });
  form_->addRow("Method:", method_box);

  plane_box = new QComboBox(holes_section);
  for (const PlaneChoice& plane : PLANES) plane_box->addItem(plane.text);
  plane_box->setToolTip("Plane the patch is triangulated in; a world axis suits flat bottoms of scans");
  connect(plane_box, &QComboBox::currentIndexChanged, this, [this] { options_changed(); });
  form_->addRow("Plane:", plane_box);

  deviation_field = new SpinBox(holes_section);
  deviation_field->setRange(0.1, 100.0);
  deviation_field->setDecimals(1);
  deviation_field->setSingleStep(1.0);
  deviation_field->setSuffix(" %");
  // The field shows a percentage while the fill works with a fraction; settings() divides by 100
  // again.
  deviation_field->setValue(DEFAULT_MAX_DEVIATION * 100.0);
  deviation_field->setToolTip(
      "Refuse holes whose edge strays further than this from the plane (RMS, as % of the hole size)");
  connect(deviation_field, &QDoubleSpinBox::valueChanged, this, [this] { options_changed(); });
  form_->addRow("Max deviation:", deviation_field);

  curvature_field = new QSpinBox(holes_section);
  curvature_field->setRange(0, 100);
  curvature_field->setSingleStep(1);
  curvature_field->setSuffix(" %");
  // Rounded rather than cut off, because a product such as 0.29 * 100 comes out just below 29 in
  // floating point and a plain cast would give 28.
  curvature_field->setValue(static_cast<int>(std::lround(DEFAULT_CURVATURE * 100.0)));
  curvature_field->setToolTip(
      "0 %: taut membrane. 100 %: continues the slope and curvature of the surrounding surface");
  connect(curvature_field, &QSpinBox::valueChanged, this, [this] { options_changed(); });
  form_->addRow("Curvature:", curvature_field);

  blend_field = new QSpinBox(holes_section);
  blend_field->setRange(0, 10);
  blend_field->setSingleStep(1);
  blend_field->setSuffix(" rings");
  blend_field->setValue(0);
  blend_field->setToolTip(
      "Also smooth this many rings of the surrounding mesh for a softer seam; detail further away is untouched");
  connect(blend_field, &QSpinBox::valueChanged, this, [this] { options_changed(); });
  form_->addRow("Blend:", blend_field);
  section->addLayout(form_);

  curved_note = new QLabel(
      coloured("Curved Fill infers a smooth surface from the surroundings. It cannot restore scanned detail that "
               "is missing.",
               HINT_COLOR),
      holes_section);
  curved_note->setWordWrap(true);
  section->addWidget(curved_note);

  auto* fill_row = new QHBoxLayout();
  preview_button = new QPushButton("Preview", holes_section);
  preview_button->setCheckable(true);
  // Both directions of the toggle go through options_changed(): switching on starts the timer,
  // switching off drops the preview and its patch.
  connect(preview_button, &QPushButton::toggled, this, [this] { options_changed(); });
  fill_row->addWidget(preview_button);
  fill_row->addStretch();
  apply_button = primary(new QPushButton("Apply fill", holes_section));
  connect(apply_button, &QPushButton::clicked, this, [this] { apply_fill(); });
  fill_row->addWidget(apply_button);
  section->addLayout(fill_row);

  fill_label = new QLabel(holes_section);
  fill_label->setWordWrap(true);
  fill_label->setTextFormat(Qt::RichText);
  section->addWidget(fill_label);
  layout->addWidget(holes_section, 1);
  layout->addStretch();

  auto* bottom = new QHBoxLayout();
  zoom_button = new QPushButton("Zoom to chosen", widget());
  connect(zoom_button, &QPushButton::clicked, this, [this] { zoom_to_chosen(); });
  bottom->addWidget(zoom_button);
  bottom->addStretch();
  done_button = new QPushButton("Done", widget());
  connect(done_button, &QPushButton::clicked, this, [this] { close_tool(); });
  bottom->addWidget(done_button);
  layout->addLayout(bottom);

  // Each start() of a single-shot timer begins the delay again, so a burst of spin-box steps or
  // row clicks leads to one preview, computed after the last of them.
  preview_timer_ = new QTimer(this);
  preview_timer_->setSingleShot(true);
  preview_timer_->setInterval(PREVIEW_DELAY_MS);
  connect(preview_timer_, &QTimer::timeout, this, [this] { start_preview(); });

  watch(scan_job_);
  watch(preview_job_);
  watch(apply_job_);
  holes_section->hide();
  zoom_button->setEnabled(false);
  // Kept last because it reaches options_changed(), which needs every widget above and the timer.
  // It also sets which option rows show at first and disables Apply, as nothing is chosen yet.
  method_changed();
}

// Called from a lambda that captures nothing, so it works from the mesh it is handed and reads no
// panel state.
std::vector<Hole> HolesTool::_find_holes(JobContext&, vtkPolyData* mesh) { return find_holes(mesh); }

// ---- lifecycle ----

void HolesTool::started() { refresh(); }

// The table keeps its rows here, but with holes_ empty chosen_rows() filters them all out, so
// nothing counts as chosen any more.
void HolesTool::closing() {
  holes_.clear();
  lookup_.reset();
  placed_size_.reset();
  preview_timer_->stop();
  preview_.reset();
  preview_settings_.reset();
  pending_settings_.reset();
  // Unchecking would otherwise emit toggled and run options_changed(), which redraws the overlay
  // in the middle of closing.
  const bool blocked = preview_button->blockSignals(true);
  preview_button->setChecked(false);
  preview_button->blockSignals(blocked);
}

void HolesTool::object_changed() {
  // A move or turn keeps the list, the choice and the preview: they depend on the
  // mesh alone, and the drawings follow the object.
  if (moved_only_now()) return;
  recorded_scale = placed();
  // A rescan also empties the choice and drops the preview, since both refer to holes of the
  // previous mesh.
  refresh();
}

// ---- scanning and listing ----

void HolesTool::refresh() {
  if (!active()) return;
  // A scan still running belongs to an earlier state of the object, and its result must not
  // replace the list made below.
  scan_job_.cancel();
  const ObjectPtr target = object();
  // When no background scan is called for, the list is complete by the time refresh() returns.
  if (!scan_in_background(*window(), *target)) {
    list(find_holes(target->mesh()));
    return;
  }
  // Empties the table first, so that no row of the previous mesh can be chosen while the scan
  // runs. With no holes to show, list() writes the "has no holes" summary, which is why the
  // scanning text has to be set after this call.
  list({});
  const JobPtr job = run_job(
      scan_job_, "Find holes in " + target->name(),
      [](JobContext& context, vtkPolyData* mesh) { return std::any(_find_holes(context, mesh)); },
      [this](const JobPtr& done) { list(done->result_as<std::vector<Hole>>()); },
      [this](const JobPtr& stopped) {
        // Replaces the scanning text. The table is still empty from list({}) above, so without
        // this message a stopped scan could be taken for a mesh without holes.
        summary_label->setText(QString("Not scanned for holes: %1. Open Holes again to scan.")
                                   .arg(QString::fromStdString(stopped->stop_reason())));
      },
      true, MeshHandoff::read_only);
  // When run_job() hands back no job, the scan is done on the spot instead, so the panel is not
  // left waiting for a result that will not come.
  if (job)
    summary_label->setText(QString::fromUtf8("Scanning %1 for holes…").arg(name_html()));
  else
    list(find_holes(target->mesh()));
}

// Takes over a scan's result and rebuilds the table from it. The result is stored even when the
// tool is not active; the widgets are touched only when it is.
void HolesTool::list(std::vector<Hole> holes) {
  holes_ = std::move(holes);
  // The count is part of lookup_key(), so a lookup built for an earlier list can never match this
  // one, even if the camera and the mesh are unchanged.
  ++listing_;
  lookup_.reset();
  if (!active()) return;
  // Holes are measured in the mesh's own coordinates. Lengths are multiplied by the placed scale
  // and areas by its square: at scale 2, a perimeter of 10 is shown as 20 and an area of 6 as 24.
  const double scale = placed();
  std::int64_t tangled = 0;
  for (const Hole& hole : holes_) tangled += hole.simple ? 0 : 1;
  if (holes_.empty()) {
    summary_label->setText(name_html() + " has no holes: every edge is shared by two triangles.");
  } else {
    QString text = QString("%1: %2 hole(s)").arg(name_html()).arg(holes_.size());
    if (tangled > 0)
      text += ", " + coloured(QString("%1 with a boundary that cannot be traced as loops").arg(tangled),
                              WARNING_COLOR) +
              " (loose ends at non-manifold edges; Clean Up may help)";
    summary_label->setText(text + ". Choose holes in the list, or click them in the view.");
  }
  holes_section->setVisible(!holes_.empty());
  zoom_button->setEnabled(!holes_.empty());
  const QString u = unit();
  table->setHorizontalHeaderLabels({"#", QString("Perimeter (%1)").arg(u), "Area (" + u + QString::fromUtf8("²)"),
                                    "Shape", "Edges"});

  // Clearing and resizing would send selectionChanged while rows and holes_ do not match yet. The
  // signals are held back and chosen_changed() is called once at the end. The earlier blocked
  // state is put back rather than simply set to false.
  const bool blocked = table->selectionModel()->blockSignals(true);
  table->clearSelection();
  table->setRowCount(static_cast<int>(holes_.size()));
  for (std::size_t row = 0; row < holes_.size(); ++row) {
    const Hole& hole = holes_[row];
    // The same modulo is used for the rims in draw_overlay(), so the number's background matches
    // the hole's colour in the view. Colours repeat once there are more holes than entries.
    const auto& rgb = HOLE_COLORS[static_cast<std::size_t>(hole.index) % HOLE_COLORS.size()];
    auto* number = new QTableWidgetItem(QString::number(hole.index + 1));
    number->setBackground(QColor(rgb[0], rgb[1], rgb[2]));
    number->setForeground(QColor(Qt::black));
    QString shape;
    if (!hole.simple)
      shape = QString::fromUtf8("⚠ branching");
    else
      shape = QString(hole.flat() ? "flat" : "curved") + (hole.branch_vertices > 0 ? ", touches" : "");
    // A boundary that is not a simple loop encloses no definite area, so a dash is shown instead
    // of a number. Its perimeter is still listed.
    const QString area = hole.simple ? length4(hole.area * scale * scale) : QString::fromUtf8("—");
    const int r = static_cast<int>(row);
    table->setItem(r, 0, number);
    table->setItem(r, 1, new QTableWidgetItem(length4(hole.perimeter * scale)));
    table->setItem(r, 2, new QTableWidgetItem(area));
    table->setItem(r, 3, new QTableWidgetItem(shape));
    table->setItem(r, 4, new QTableWidgetItem(count_text(hole.edges.rows())));
  }
  table->clearSelection();
  table->selectionModel()->blockSignals(blocked);
  chosen_changed();
}

// ---- choosing ----

std::vector<std::int64_t> HolesTool::chosen_rows() const {
  // selectedRows() reports rows selected across all columns, in no promised order. They are sorted
  // because toggle_at() does a binary search on them, and rows past the end of holes_ are dropped
  // because the table can hold more rows than the list after closing().
  std::vector<std::int64_t> rows;
  for (const QModelIndex& index : table->selectionModel()->selectedRows())
    if (index.row() < static_cast<int>(holes_.size())) rows.push_back(index.row());
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Returns copies, so a fill job can keep its holes even if a rescan replaces holes_ while it runs.
std::vector<Hole> HolesTool::chosen_holes() const {
  std::vector<Hole> chosen;
  for (std::int64_t row : chosen_rows()) chosen.push_back(holes_[static_cast<std::size_t>(row)]);
  return chosen;
}

// Replaces the whole choice with these rows. Rows outside the table are ignored, and an empty list
// clears the choice.
void HolesTool::choose(const std::vector<std::int64_t>& rows) {
  QItemSelection selection;
  for (std::int64_t row : rows) {
    if (row < 0 || row >= table->rowCount()) continue;
    const int r = static_cast<int>(row);
    selection.select(table->model()->index(r, 0), table->model()->index(r, table->columnCount() - 1));
  }
  QItemSelectionModel* model = table->selectionModel();
  // The change is applied silently and followed by one direct call of chosen_changed(), so the
  // preview is reset and the overlay drawn once, even if the rows were already chosen.
  const bool blocked = model->blockSignals(true);
  model->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  model->blockSignals(blocked);
  // With its signals blocked, the selection model does not tell the table either, so the repaint
  // of the highlighted rows has to be asked for.
  table->viewport()->update();
  chosen_changed();
}

void HolesTool::choose_all() {
  std::vector<std::int64_t> rows(holes_.size());
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::int64_t>(i);
  choose(rows);
}

void HolesTool::choose_all_but_largest() {
  std::vector<std::int64_t> rows;
  // Starts at 1 because row 0 is taken to be the largest opening, which relies on the order
  // find_holes() returns. A mesh with a single hole ends up with nothing chosen.
  for (std::size_t i = 1; i < holes_.size(); ++i) rows.push_back(static_cast<std::int64_t>(i));
  choose(rows);
}

void HolesTool::choose_none() { choose({}); }

void HolesTool::chosen_changed() {
  const std::vector<Hole> chosen = chosen_holes();
  if (chosen.empty() || !active()) {
    detail_label->setText("No holes chosen.");
  } else {
    double perimeter = 0.0;
    for (const Hole& hole : chosen) perimeter += hole.perimeter;
    detail_label->setText(QString("%1 chosen, total perimeter %2.")
                              .arg(chosen.size())
                              .arg(length_text(perimeter * placed(), object()->units(), 4)));
  }
  // Also needed when nothing is chosen: it disables Apply, drops the preview and removes the
  // highlight.
  options_changed();
}

// ---- clicks in the view ----

ViewSnapshot HolesTool::capture_view() {
  // The panel's own layers are handed over to be left out of the snapshot. A preview patch that
  // bulges towards the camera would otherwise cover the very opening it fills and stop clicks from
  // reaching it.
  std::vector<vtkProp*> own;
  for (const auto& prop : drawings()) own.push_back(prop.Get());
  return window()->capture_view(own);
}

// Gathers what the cached lookup depends on, to be compared for exact equality. Anything new that
// build_lookup() or the snapshot comes to depend on must be added here, or clicks will be judged
// against an outdated picture.
HolesTool::LookupKey HolesTool::lookup_key() const {
  LookupKey key;
  View* view = window()->plotter;
  vtkCamera* camera = view->camera();
  vtkMatrix4x4* look = camera->GetViewTransformMatrix();
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) key.numbers.push_back(look->GetElement(r, c));
  // The clipping range is left out: it follows the drawings' bounds, and camera-space
  // depth does not depend on it.
  double centre[2];
  camera->GetWindowCenter(centre);
  const auto frame = view->frame_size();
  key.numbers.insert(key.numbers.end(),
                     {camera->GetViewAngle(), camera->GetParallelScale(), double(camera->GetParallelProjection()),
                      double(camera->GetUseHorizontalViewAngle()), centre[0], centre[1], double(frame[0]),
                      double(frame[1]), double(listing_)});
  const ObjectPtr target = object();
  const Matrix4 matrix = window()->display_matrix(*target);
  key.numbers.insert(key.numbers.end(), matrix.data(), matrix.data() + 16);
  // The address is paired with the modification time because a new mesh may be allocated where an
  // old one was freed. VTK takes its times from one rising counter, so the pair still differs.
  key.drawn.push_back(reinterpret_cast<std::uintptr_t>(target->mesh()));
  key.drawn.push_back(target->mesh()->GetMTime());
  // Everything drawn but the panel's own drawings (which the depth image leaves out
  // anyway): a prop shown, hidden, moved, restyled or given another mesh.
  std::set<const vtkProp*> own;
  for (const auto& prop : drawings()) own.insert(prop.Get());
  vtkPropCollection* props = view->renderer()->GetViewProps();
  vtkCollectionSimpleIterator it;
  props->InitTraversal(it);
  while (vtkProp* prop = props->GetNextProp(it)) {
    // The panel's drawings are recreated whenever the choice changes, so counting them would force
    // a rebuild after each click on a hole.
    if (own.count(prop) || !prop->GetVisibility()) continue;
    key.drawn.push_back(reinterpret_cast<std::uintptr_t>(prop));
    key.drawn.push_back(prop->GetMTime());
    if (auto* actor = vtkActor::SafeDownCast(prop); actor && actor->GetMapper()) {
      // Mapper and input are noted separately from the actor, so a mesh swapped or edited under an
      // unchanged actor still alters the key.
      vtkMapper* mapper = actor->GetMapper();
      key.drawn.push_back(reinterpret_cast<std::uintptr_t>(mapper));
      key.drawn.push_back(mapper->GetMTime());
      if (vtkDataSet* input = mapper->GetInput()) {
        key.drawn.push_back(reinterpret_cast<std::uintptr_t>(input));
        key.drawn.push_back(input->GetMTime());
      }
    }
  }
  return key;
}

// Projects each hole's rim to the screen and notes which of its edges can be seen. rims[h] must
// belong to holes_[h], because hole_at() walks both with one index.
HolesTool::ScreenLookup HolesTool::build_lookup(const ViewSnapshot& snapshot) {
  ScreenLookup lookup;
  lookup.snapshot = snapshot;
  const ObjectPtr target = object();
  const Matrix4 matrix = window()->display_matrix(*target);
  vtkPolyData* mesh = target->mesh();
  // Half a percent of the object's largest placed side: an object 200 units long gets a tolerance
  // of 1 unit.
  lookup.depth_tolerance = 0.005 * placed_size(mesh, matrix);
  // The third row of the view matrix gives camera-space depth. The camera looks along negative z,
  // so the nearest vertex has the greatest value: with vertices at -10 and -12, nearest_z is -10.
  const Eigen::RowVector4d camera_z = snapshot.view.row(2);
  lookup.rims.reserve(holes_.size());
  for (const Hole& hole : holes_) {
    RimOnScreen rim;
    const std::int64_t n = hole.vertices.size();
    if (n == 0) {
      // The empty entry keeps rims in step with holes_; hole_at() skips it because its screen
      // array has no rows.
      lookup.rims.push_back(std::move(rim));
      continue;
    }
    PointArray corners(n, 3);
    // Edges name mesh vertices, while screen and seen are indexed by position along the rim; this
    // maps the one to the other. If an id occurs twice the first position is kept, which is enough
    // as both project to the same point.
    std::unordered_map<std::int64_t, std::int64_t> local;
    local.reserve(static_cast<std::size_t>(n));
    rim.nearest_z = -std::numeric_limits<double>::infinity();
    for (std::int64_t i = 0; i < n; ++i) {
      // Only the rims are placed: the lookup costs the holes' vertices, not the mesh's.
      const std::int64_t id = hole.vertices[i];
      double p[3];
      mesh->GetPoint(id, p);
      corners.row(i) = (matrix * Eigen::Vector4d(p[0], p[1], p[2], 1.0)).head<3>().transpose();
      rim.nearest_z = std::max(rim.nearest_z, camera_z.head<3>().dot(corners.row(i)) + camera_z[3]);
      local.emplace(id, i);
    }
    rim.screen = snapshot.project(corners);
    // The screen box lets hole_at() discard far-off rims, and inside_share() discard separate
    // ones, before any work per edge or vertex.
    rim.low = rim.screen.colwise().minCoeff().transpose();
    rim.high = rim.screen.colwise().maxCoeff().transpose();
    const Mask seen = snapshot.visible(corners, rim.screen, lookup.depth_tolerance);
    for (Eigen::Index e = 0; e < hole.edges.rows(); ++e) {
      const auto a = local.find(hole.edges(e, 0));
      const auto b = local.find(hole.edges(e, 1));
      if (a == local.end() || b == local.end()) continue;
      // One visible end is enough to keep an edge, so a rim that dips behind the surface can still
      // be clicked near where it disappears. Edges with both ends hidden cannot be hit.
      if (!seen[a->second] && !seen[b->second]) continue;
      rim.seen_edges.push_back({a->second, b->second});
    }
    lookup.rims.push_back(std::move(rim));
  }
  return lookup;
}

// The reference points into lookup_, so it holds until the next rebuild, list() or closing().
const HolesTool::ScreenLookup& HolesTool::current_lookup() {
  if (lookup_ && lookup_->key == lookup_key()) return *lookup_;
  const ViewSnapshot snapshot = capture_view();
  // Taken after the snapshot: capturing may bring back the full-detail drawing.
  LookupKey key = lookup_key();
  lookup_ = build_lookup(snapshot);
  lookup_->key = std::move(key);
  return *lookup_;
}

// Finds the hole meant by a click at these pixel coordinates, if any. A click near a visible rim
// wins over one inside an opening. A snapshot passed in gets its own temporary lookup and leaves
// the cached one alone.
std::optional<Hole> HolesTool::hole_at(double x, double y, const std::optional<ViewSnapshot>& given) {
  if (!active() || holes_.empty()) return std::nullopt;
  std::optional<ScreenLookup> own;
  if (given) own = build_lookup(*given);
  const ScreenLookup& lookup = given ? *own : current_lookup();
  const ViewSnapshot& snapshot = lookup.snapshot;
  // Scaled so that the reach around a rim looks the same on dense displays: at a pixel ratio of 2
  // it spans twice as many device pixels.
  const double rim_tolerance = PICK_TOLERANCE * window()->device_pixel_ratio();
  std::optional<double> depth_under;
  if (snapshot.depth) depth_under = snapshot.depth_at(x, y);
  const Eigen::Vector2d click(x, y);
  Points2 probe(1, 2);
  probe << x, y;

  // Rim hits and opening hits, each with the hole's depth (the distance in front of
  // the camera of its nearest vertex).
  std::optional<std::size_t> best_rim;
  double best_rim_depth = 0.0;
  std::vector<std::pair<std::size_t, double>> openings;
  for (std::size_t h = 0; h < holes_.size(); ++h) {
    const RimOnScreen& rim = lookup.rims[h];
    if (rim.screen.rows() == 0) continue;
    const double depth = -rim.nearest_z;
    // The depth is that of the nearest vertex, so a rim with even one vertex level with or behind
    // the camera is left out: under perspective such a point has no meaningful place on the
    // screen.
    if (depth <= 0) continue;
    const bool near_box = (click.array() >= rim.low.array() - rim_tolerance).all() &&
                          (click.array() <= rim.high.array() + rim_tolerance).all();
    if (!near_box) continue;
    double rim_distance = std::numeric_limits<double>::infinity();
    for (const auto& [a, b] : rim.seen_edges)
      rim_distance = std::min(rim_distance,
                              segment_distance(click, rim.screen.row(a).transpose(), rim.screen.row(b).transpose()));
    // Among several rims within reach, the hole nearest to the camera wins, not the one with the
    // smallest distance in pixels. A hole hit on its rim is not considered as an opening as well.
    if (rim_distance <= rim_tolerance) {
      if (!best_rim || depth < best_rim_depth) {
        best_rim = h;
        best_rim_depth = depth;
      }
      continue;
    }
    // The inside test needs one clean loop, so a branching hole can be clicked on its rim only.
    if (!holes_[h].simple) continue;
    // The opening counts as open where nothing is drawn or where what is drawn is not clearly in
    // front of the rim. With nearest_z at -10 and a tolerance of 1, a surface at -15 lets the
    // click through, while one at -8 blocks it because it is above -9.
    const bool open_there = !depth_under || std::isnan(*depth_under) || *depth_under <= rim.nearest_z + lookup.depth_tolerance;
    if (open_there && points_in_polygon(probe, rim.screen)[0]) openings.emplace_back(h, depth);
  }
  if (best_rim) return holes_[*best_rim];
  if (openings.empty()) return std::nullopt;

  // Of two openings that hold the click, the one drawn inside the other on screen
  // (a window in a shell inside the scan's outer rim, a ring's inner hole) is the one
  // meant, however near the outer rim comes to the camera: it wins when nearly all of
  // its rim lies inside the other's and not the other way round.
  const auto inside_share = [&](std::size_t inner, std::size_t outer) {
    const RimOnScreen& a = lookup.rims[inner];
    const RimOnScreen& b = lookup.rims[outer];
    // Boxes that do not overlap rule out any nesting, so the polygon test is skipped.
    if ((a.high.array() < b.low.array()).any() || (a.low.array() > b.high.array()).any()) return 0.0;
    const Mask in = points_in_polygon(a.screen, b.screen);
    return static_cast<double>(in.count()) / static_cast<double>(a.screen.rows());
  };
  // If 19 of an inner rim's 20 vertices lie inside the outer one, its share is 0.95, and it is
  // nested as long as the outer rim's share in it is below 0.9. Two rims that nearly coincide pass
  // the limit both ways and so count as not nested.
  constexpr double NESTED = 0.9;
  const auto nested_in = [&](std::size_t inner, std::size_t outer) {
    return inside_share(inner, outer) >= NESTED && inside_share(outer, inner) < NESTED;
  };
  std::optional<std::size_t> best;
  double best_depth = 0.0;
  for (const auto& [h, depth] : openings) {
    bool holds_another = false;
    for (const auto& [other, other_depth] : openings)
      if (other != h && nested_in(other, h)) {
        holds_another = true;
        break;
      }
    // This leaves the innermost openings, and the nearest of those to the camera is taken.
    if (holds_another) continue;
    if (!best || depth < best_depth) {
      best = h;
      best_depth = depth;
    }
  }
  // Openings nested in a ring of each other: fall back to the nearest.
  if (!best)
    for (const auto& [h, depth] : openings)
      if (!best || depth < best_depth) {
        best = h;
        best_depth = depth;
      }
  return holes_[*best];
}

// Gives the longest side of the placed bounding box. It is cached because it has to place every
// vertex of the mesh, whereas the rest of the lookup handles rim vertices only. An empty mesh, or
// one whose points all coincide, gives 1, which keeps the tolerance above zero.
double HolesTool::placed_size(vtkPolyData* mesh, const Matrix4& matrix) {
  if (placed_size_ && placed_size_->mesh.Get() == mesh && placed_size_->matrix == matrix) return placed_size_->size;
  const PointArray placed = world_points(mesh, matrix);
  double size = 1.0;
  if (placed.rows() > 0) {
    const double side = (placed.colwise().maxCoeff() - placed.colwise().minCoeff()).maxCoeff();
    if (side > 0) size = side;
  }
  placed_size_ = PlacedSize{mesh, matrix, size};
  return size;
}

// Adds the clicked hole to the choice or takes it out again. It returns false, with the choice
// untouched, when no hole was hit.
bool HolesTool::toggle_at(int x, int y) {
  const std::optional<Hole> hit = hole_at(x, y);
  if (!hit) return false;
  std::vector<std::int64_t> rows = chosen_rows();
  const auto found = std::find(rows.begin(), rows.end(), hit->index);
  if (found != rows.end())
    rows.erase(found);
  else
    rows.insert(std::upper_bound(rows.begin(), rows.end(), hit->index), hit->index);
  choose(rows);
  if (QTableWidgetItem* item = table->item(static_cast<int>(hit->index), 0)) table->scrollToItem(item);
  return true;
}

// ---- options, preview and filling ----

FillSettings HolesTool::settings() const {
  FillSettings settings;
  settings.method = method_box->currentData().toString().toStdString();
  // A combo box without a current entry reports -1, which the clamp turns into the first choice,
  // best fit.
  const int plane = std::clamp(plane_box->currentIndex(), 0, static_cast<int>(PLANES.size()) - 1);
  if (const auto& axis = PLANES[static_cast<std::size_t>(plane)].normal) {
    // The normal, in object coordinates, of the plane flat in that world axis.
    Matrix4 transform = Matrix4::Identity();
    if (active() && window()->scene.contains(*object_id())) transform = object()->transform();
    // The transpose carries a plane normal from world to object coordinates, and stays right under
    // uneven scaling, where rotating by the inverse would tilt the plane. The result is not of
    // unit length: an object scaled by 2 along X turns the X axis into (2, 0, 0).
    settings.normal = Eigen::Vector3d(transform.topLeftCorner<3, 3>().transpose() * *axis);
  }
  settings.max_deviation = deviation_field->value() / 100.0;
  settings.curvature = curvature_field->value() / 100.0;
  settings.blend_rings = blend_field->value();
  return settings;
}

void HolesTool::method_changed() {
  const bool curved = method_box->currentData().toString().toStdString() == CURVED;
  // Hidden fields keep their values and settings() still reads them, so switching the method back
  // and forth loses nothing.
  form_->setRowVisible(plane_box, !curved);
  form_->setRowVisible(deviation_field, !curved);
  form_->setRowVisible(curvature_field, curved);
  form_->setRowVisible(blend_field, curved);
  curved_note->setVisible(curved);
  options_changed();
}

// Any change of choice or option ends here, and dropping the preview at once is what ties preview_
// to the current choice. apply_fill() depends on this, as it compares settings but not the list of
// holes.
void HolesTool::options_changed() {
  preview_job_.cancel();
  preview_.reset();
  preview_settings_.reset();
  const bool chosen = !chosen_rows().empty();
  apply_button->setEnabled(chosen);
  if (preview_button->isChecked() && chosen) {
    fill_label->setText(QString::fromUtf8("Computing preview…"));
    preview_timer_->start();
  } else {
    preview_timer_->stop();
    fill_label->clear();
  }
  draw_overlay();
}

void HolesTool::start_preview() {
  // The tool may have been closed or Preview switched off between the change and the end of the
  // delay.
  if (!preview_button->isChecked() || !active()) return;
  // Every active job counts here, file jobs too: a save in progress holds a place.
  if (window()->jobs.active_jobs().size() >= window()->jobs.max_pending()) {
    fill_label->setText(
        "No preview: too many jobs are running. Change the choice or Preview again when one has finished.");
    return;
  }
  const FillSettings wanted = settings();
  const JobPtr job = start_fill(
      [this](const JobPtr& done) {
        // Preview may have been switched off while the job ran; the result is then dropped without
        // being drawn.
        if (!preview_button->isChecked()) return;
        preview_ = done->result_as<FillResult>();
        preview_settings_ = pending_settings_;
        fill_label->setText(report(*preview_));
        draw_overlay();
      },
      preview_job_);
  // The settings are kept aside until the job delivers, when the callback pairs them with the
  // result as preview_settings_. This counts on the callback running after start_fill() has
  // returned.
  if (job) pending_settings_ = wanted;
}

// Shared by preview and apply; the slot passed in also decides how a stopped job is worded.
// Returns null when nothing is chosen, the tool is inactive or no job could be started.
JobPtr HolesTool::start_fill(std::function<void(const JobPtr&)> on_done, JobSlot& slot) {
  const std::vector<Hole> chosen = chosen_holes();
  if (chosen.empty() || !active()) return nullptr;
  const FillSettings wanted = settings();
  const std::string label = wanted.method + " " + std::to_string(chosen.size()) + (chosen.size() > 1 ? " holes" : " hole");
  const bool preview = &slot == &preview_job_;
  // The holes and settings are captured by value, so the worker does not read widgets or holes_,
  // which can change on the interface thread meanwhile.
  const JobPtr job = run_job(
      slot, label,
      [chosen, wanted](JobContext& context, vtkPolyData* mesh) {
        return std::any(fill_job(context, mesh, chosen, wanted));
      },
      std::move(on_done),
      [this, preview](const JobPtr& stopped) {
        const QString reason = QString::fromStdString(stopped->stop_reason());
        fill_label->setText(preview ? QString("No preview: %1.").arg(reason)
                                    : QString("Not filled: %1. Nothing was changed.").arg(reason));
      },
      true, MeshHandoff::read_only);
  // Removes the "Computing preview…" or "Filling…" text that the caller had set, since no callback
  // will come to replace it.
  if (!job) fill_label->clear();
  return job;
}

void HolesTool::apply_fill() {
  if (!active() || chosen_rows().empty()) return;
  const FillSettings wanted = settings();
  const std::string id = *object_id();
  // The settings are compared afresh although options_changed() drops outdated previews: turning
  // the object keeps the preview but can change the normal that settings() derives from a world
  // axis.
  if (preview_ && preview_settings_ && *preview_settings_ == wanted) {
    // The preview is exactly what Apply would compute; it is recorded as it is. The
    // commit drops the panel's own copy, so it works on one of its own.
    const FillResult previewed = *preview_;
    commit_result(previewed, wanted, id);
    return;
  }
  fill_label->setText(QString::fromUtf8("Filling…"));
  start_fill([this, wanted, id](const JobPtr& done) { commit_result(done->result_as<FillResult>(), wanted, id); },
             apply_job_);
}

void HolesTool::commit_result(const FillResult& result, const FillSettings& wanted, const std::string& id) {
  // The job may finish after the tool was closed or moved to another object; its result belongs to
  // the object it was started for and is dropped.
  if (!active() || *object_id() != id) return;
  std::int64_t filled = 0;
  const bool done =
      commit([&] { filled = commit_fill(window()->undo_stack, id, result, wanted.method); });
  if (!done) {
    fill_label->setText(report(result));
    return;
  }
  // If the button was on, this runs options_changed(), which discards the preview and clears
  // fill_label. The report must therefore be written after it, at the end.
  preview_button->setChecked(false);
  const std::int64_t skipped = static_cast<std::int64_t>(result.refused().size());
  QString message = QString("%1: %2 hole(s) in %3")
                        .arg(QString::fromStdString(wanted.method))
                        .arg(filled)
                        .arg(QString::fromStdString(window()->scene.get(id)->name()));
  if (skipped > 0) message += QString("; %1 skipped (see the Holes panel)").arg(skipped);
  status(message + QString::fromUtf8(". Undo with ⌘Z."), 8000);
  fill_label->setText(report(result));
}

// Sums up a result as rich text for fill_label, used both for previews and after a commit. With
// three holes chosen and one refused it starts with "Fills 2 of 3 chosen hole(s)", followed by a
// line for each note and each refusal.
QString HolesTool::report(const FillResult& result) const {
  const std::vector<HoleFill> filled = result.filled();
  std::int64_t triangles = 0;
  double bulge = 0.0;
  for (const HoleFill& fill : filled) {
    if (fill.faces) triangles += fill.faces->rows();
    bulge = std::max(bulge, fill.bulge);
  }
  const std::int64_t points = result.added_points();
  QString text = QString("Fills %1 of %2 chosen hole(s)").arg(filled.size()).arg(result.fills.size());
  if (triangles > 0) text += QString(", adding %1 triangles").arg(count_text(triangles));
  if (points > 0) text += QString(" and %1 vertices").arg(count_text(points));
  text += ".";
  // The largest bulge of all filled holes is in mesh coordinates and is scaled to the placed size
  // like the lengths in the table.
  if (bulge > 0 && active())
    text += QString(" Patch rises up to %1 from flat.").arg(length_text(bulge * placed(), object()->units()));
  // Notes and errors are escaped because the label renders HTML: a "<" in the text would otherwise
  // be read as markup.
  for (const HoleFill& fill : result.fills)
    if (fill.ok() && !fill.note.empty())
      text += QString("<br>Hole %1: %2.")
                  .arg(fill.hole.index + 1)
                  .arg(QString::fromStdString(fill.note).toHtmlEscaped());
  for (const HoleFill& fill : result.refused())
    text += "<br>" + coloured(QString::fromUtf8("⚠ Hole %1 skipped: %2.")
                                  .arg(fill.hole.index + 1)
                                  .arg(QString::fromStdString(fill.error).toHtmlEscaped()),
                              WARNING_COLOR);
  return text;
}

// ---- drawing and zooming ----

void HolesTool::draw_overlay() {
  // The view's next paint draws the new layers: a click or a change of the choice
  // renders once, after it has returned, instead of waiting for the frame here.
  const auto show = [this] { window()->plotter->interactor()->Render(); };
  const bool had = has_drawings();
  // The layers are rebuilt from scratch each time, so no highlight or patch of an earlier state
  // can remain.
  remove_drawings();
  if (!active() || holes_.empty()) {
    // With nothing removed and no active object the picture is unchanged and no frame is
    // requested. This is also the path taken when the constructor first sets the options.
    if (had || active()) show();
    return;
  }
  const std::string id = *object_id();
  vtkPolyData* mesh = object()->mesh();
  // The layers are built in the mesh's own coordinates; follow() ties each actor to the object so
  // that it is placed along with it.
  auto add_layer = [&](vtkPolyData* data, const std::string& name, const DrawStyle& style, bool lines) {
    vtkActor* actor = window()->plotter->add_mesh(data, name, style);
    if (lines) actor->GetProperty()->SetRenderLinesAsTubes(true);
    window()->follow(actor, id);
    add_drawing(actor);
  };

  Mesh rims = holes_polydata(mesh, holes_);
  if (vtkDataArray* hole_ids = rims->GetCellData()->GetArray("hole")) {
    auto colours = vtkSmartPointer<vtkUnsignedCharArray>::New();
    colours->SetName("colors");
    colours->SetNumberOfComponents(3);
    colours->SetNumberOfTuples(hole_ids->GetNumberOfTuples());
    for (vtkIdType line = 0; line < hole_ids->GetNumberOfTuples(); ++line) {
      const auto& rgb = HOLE_COLORS[static_cast<std::size_t>(hole_ids->GetTuple1(line)) % HOLE_COLORS.size()];
      for (int c = 0; c < 3; ++c) colours->SetValue(line * 3 + c, rgb[static_cast<std::size_t>(c)]);
    }
    rims->GetCellData()->AddArray(colours);
  }
  DrawStyle rim_style;
  rim_style.line_width = 4.0;
  rim_style.pickable = false;
  if (rims->GetCellData()->GetArray("colors")) {
    ColorBy by;
    by.array = "colors";
    by.per_triangle = true;
    rim_style.color_by = by;
  }
  add_layer(rims, "holes_rims", rim_style, true);

  const std::vector<Hole> chosen = chosen_holes();
  if (!chosen.empty()) {
    DrawStyle chosen_style;
    chosen_style.color = QColor(CHOSEN_COLOR);
    // Twice the width of the rim lines, so the highlight shows beyond the coloured rim it shares
    // its position with.
    chosen_style.line_width = 8.0;
    chosen_style.pickable = false;
    add_layer(holes_polydata(mesh, chosen), "holes_chosen", chosen_style, true);
  }

  if (preview_ && !preview_->filled().empty()) {
    const IdArray patch = preview_->patch_faces();
    // The previewed mesh holds the surrounding surface too. Only the patch faces are cut out for
    // drawing, since the rest would lie exactly on the object already shown.
    FaceFlags keep = FaceFlags::Constant(preview_->mesh->GetNumberOfCells(), false);
    for (Eigen::Index i = 0; i < patch.size(); ++i) keep[patch[i]] = true;
    DrawStyle patch_style;
    patch_style.color = QColor(PATCH_COLOR);
    patch_style.show_edges = true;
    patch_style.edge_color = QColor(PATCH_EDGE_COLOR);
    patch_style.pickable = false;
    add_layer(subset_faces(preview_->mesh, keep), "holes_patches", patch_style, false);
  }
  show();
}

void HolesTool::zoom_to_chosen() {
  if (!active() || holes_.empty()) return;
  std::vector<Hole> targets = chosen_holes();
  // With nothing chosen, the view is fitted around all the holes.
  if (targets.empty()) targets = holes_;
  const ObjectPtr target = object();
  const PointArray placed_points = world_points(target->mesh(), window()->display_matrix(*target));
  // The box starts inside out, so the first vertex sets both corners. If no target has a vertex it
  // stays infinite, and the check below returns without moving the camera.
  Eigen::Vector3d low = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
  Eigen::Vector3d high = -low;
  for (const Hole& hole : targets)
    for (Eigen::Index i = 0; i < hole.vertices.size(); ++i) {
      const Eigen::Vector3d p = placed_points.row(hole.vertices[i]).transpose();
      low = low.cwiseMin(p);
      high = high.cwiseMax(p);
    }
  if (!low.allFinite() || !high.allFinite()) return;
  // The margin is 0.6 of the longest side, added at both ends: for a box of 10 by 4 by 0 it is 6,
  // so the X extent grows from 10 to 22. The small minimum keeps the box from having no size when
  // the rims shrink to a point.
  const double margin = std::max(0.6 * (high - low).maxCoeff(), 1e-06);
  window()->plotter->reset_camera(Bounds{low.x() - margin, high.x() + margin, low.y() - margin,
                                         high.y() + margin, low.z() - margin, high.z() + margin});
  window()->plotter->render();
}

}  // namespace tovrik
