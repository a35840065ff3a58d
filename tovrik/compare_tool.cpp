/*
 * Runs the panel that colours one object by its distance from another. start() picks a reference
 * and run() hands placed copies of both meshes to a background job; _delivered() stores the
 * result, from which _range(), _report() and _draw() make the colour range, the text and the
 * coloured copy. object_id_ marks the panel as open, job_ is the job whose answer is still wanted,
 * and result_ is the measurement on show. _invalidate() drops all but the first when the pair, the
 * sign option or the unit changes. Drawing hides the objects' own actors, so _clear() has to
 * follow before the panel lets go of them.
 */
#include "tovrik/compare_tool.h"

#include <any>
#include <cmath>
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStringList>
#include <QVBoxLayout>
#include <vtkActor.h>
#include <vtkDoubleArray.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>
#include <vtkScalarBarActor.h>

#include "tovrik/buttons.h"
#include "tovrik/numbers.h"
#include "tovrik/placement.h"
#include "tovrik/spin.h"
#include "tovrik/view.h"

namespace tovrik {

namespace {

constexpr const char* NOT_SOLID_TIP =
    "The reference is not a closed solid, so inside and outside are not known; distances are "
    "sizes only";
constexpr const char* NO_REFERENCE = "Add or import a second object to compare with.";
constexpr const char* QUEUE_IS_FULL = "Too many jobs are running. Compare again when one has finished.";


}  // namespace

const std::vector<QColor>& CompareTool::diverging() {
  static const std::vector<QColor> colors{QColor(INSIDE), QColor(NEUTRAL), QColor(OUTSIDE)};
  return colors;
}

const std::vector<QColor>& CompareTool::sequential() {
  static const std::vector<QColor> colors{QColor(NEUTRAL), QColor(OUTSIDE)};
  return colors;
}

CompareTool::CompareTool(ToolHost* window) : ToolPanel(QStringLiteral("Compare"), window, PANEL_WIDTH) {
  setObjectName(QStringLiteral("compareTool"));
  auto* content = new QWidget(this);
  auto* layout = new QVBoxLayout(content);

  heading = new QLabel(content);
  heading->setWordWrap(true);
  heading->setTextFormat(Qt::RichText);
  layout->addWidget(heading);

  auto* form = new QFormLayout;
  reference_box = new QComboBox(content);
  reference_box->setToolTip(QStringLiteral("The object to measure against"));
  form->addRow(QStringLiteral("Compare with:"), reference_box);
  layout->addLayout(form);

  signed_box = new QCheckBox(QStringLiteral("Inside and outside (blue and red)"), content);
  signed_box->setChecked(true);
  layout->addWidget(signed_box);

  auto* range_form = new QFormLayout;
  auto* range_row = new QHBoxLayout;
  range_box = new SpinBox(content);
  range_box->setDecimals(4);
  range_box->setRange(0.0001, 1000000.0);
  range_box->setValue(1.0);
  // Disabled to match Auto, which starts ticked; the toggle handler below keeps the two opposite.
  range_box->setEnabled(false);
  auto_box = new QCheckBox(QStringLiteral("Auto"), content);
  auto_box->setChecked(true);
  auto_box->setToolTip(QStringLiteral("The distance 95 % of the surface stays within"));
  range_row->addWidget(range_box, 1);
  range_row->addWidget(auto_box);
  range_form->addRow(QStringLiteral("Colour range:"), range_row);
  layout->addLayout(range_form);

  auto* buttons = new QHBoxLayout;
  done_button = new QPushButton(QStringLiteral("Done"), content);
  compare_button = primary(new QPushButton(QStringLiteral("Compare"), content));
  buttons->addWidget(done_button);
  buttons->addStretch(1);
  buttons->addWidget(compare_button);
  layout->addLayout(buttons);

  report = new QLabel(content);
  report->setWordWrap(true);
  report->setTextFormat(Qt::RichText);
  report->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(report);
  layout->addStretch(1);
  setWidget(content);

  // The signals are connected after the widgets have their starting values. Ticking signed_box
  // with its handler already in place would reach _invalidate() while `report` is still null.
  connect(reference_box, &QComboBox::currentIndexChanged, this, [this] { _reference_changed(); });
  connect(signed_box, &QCheckBox::toggled, this, [this] { _invalidate(); });
  connect(auto_box, &QCheckBox::toggled, this, [this](bool checked) {
    range_box->setEnabled(!checked);
    // With Auto just switched off, _range() returns at once and the last automatic value stays as
    // the starting point for editing by hand.
    _range();
    _draw();
  });
  connect(range_box, &QDoubleSpinBox::valueChanged, this, [this] { _draw(); });
  connect(done_button, &QPushButton::clicked, this, [this] { close_tool(); });
  connect(compare_button, &QPushButton::clicked, this, [this] { run(); });
}

std::optional<std::string> CompareTool::reference_id() const {
  // An empty combo box has the current index -1.
  if (reference_box->currentIndex() < 0) return std::nullopt;
  return reference_box->currentData().toString().toStdString();
}

double CompareTool::range() const { return range_box->value(); }

void CompareTool::start(const std::string& object_id) {
  // Ends an earlier comparison before object_id_ is overwritten: its job is cancelled and the
  // actors it hid are shown again. As this resets object_id_, the id passed in must not be a
  // reference to that member.
  close_tool();
  const ObjectPtr object = window()->scene.get(object_id);
  object_id_ = object_id;
  range_box->setSuffix(QStringLiteral(" ") + QString::fromStdString(units_text(window()->display_units())));
  heading->setText(QStringLiteral("Colours <b>%1</b> by how far it is from the other object's surface.")
                       .arg(QString::fromStdString(object->name()).toHtmlEscaped()));
  std::vector<ObjectPtr> others;
  for (const ObjectPtr& other : window()->scene.objects())
    if (other->id() != object_id) others.push_back(other);
  {
    // Emptying the list would otherwise run _reference_changed() halfway through; it is called
    // once below, when the choice is settled.
    const QSignalBlocker blocker(reference_box);
    reference_box->clear();
  }
  fill_object_box(reference_box, others);
  // A visible object near the compared one rather than the first in the list.
  if (const auto partner = default_partner(window()->scene, object_id)) {
    const QSignalBlocker blocker(reference_box);
    reference_box->setCurrentIndex(reference_box->findData(QString::fromStdString(*partner)));
  }
  // Called directly because the signals were blocked. It sets whether signed_box is enabled, which
  // run() reads, and writes the report text that remains when one of the pair is hidden.
  _reference_changed();
  show();
  raise();
  const auto reference = reference_id();
  if (!reference)
    report->setText(QString::fromUtf8(NO_REFERENCE));
  else if (object->visible() && window()->scene.get(*reference)->visible())
    run();
  // With a hidden object in the pair the user chooses before anything is measured:
  // the report asks for Compare.
}

void CompareTool::close_tool() {
  if (!object_id_) return;
  // Resetting job_ also silences the old job: if it still calls back, _delivered() and
  // _abandoned() see that it is not the current one.
  if (job_) job_->cancel();
  job_.reset();
  _clear();
  object_id_.reset();
  result_.reset();
  hide();
}

void CompareTool::on_scene_event(EventKind kind, const std::string& object_id) {
  if (!object_id_) return;
  // Read before the list is refilled, so that the end of this method can tell whether the choice
  // has moved.
  const auto reference = reference_id();
  if (kind == EventKind::removed && object_id == *object_id_) {
    close_tool();
    return;
  }
  // Without its reference the comparison opens afresh, with a new partner and, when both objects
  // are visible, a new measurement.
  if (kind == EventKind::removed && reference && object_id == *reference) {
    const std::string compared = *object_id_;  // start clears object_id_ first
    start(compared);
    return;
  }
  if (kind == EventKind::changed) {
    // Only a result or a measurement is dropped: a unit change of the first object
    // has already said why it went.
    if ((object_id == *object_id_ || (reference && object_id == *reference)) && (result_ || job_))
      _invalidate();
    return;
  }
  // The remaining events can alter which objects there are to choose from, so the list is rebuilt.
  std::vector<ObjectPtr> others;
  for (const ObjectPtr& other : window()->scene.objects())
    if (other->id() != *object_id_) others.push_back(other);
  fill_object_box(reference_box, others);
  // When the same object is still chosen after the refill, the measurement and its drawing stay.
  if (reference_id() != reference) _reference_changed();
}

void CompareTool::on_display_units_changed(Units previous) {
  if (!object_id_) return;
  // The range keeps its length and only its number changes: 10 at a scale of 0.1 becomes 1.
  const double value = range_box->value() * unit_scale(previous, window()->display_units());
  {
    const QSignalBlocker blocker(range_box);
    // The decimals come before the value, because a spin box rounds a new value to the decimals it
    // has.
    fit_decimals(range_box, value / 100.0);
    range_box->setSuffix(QStringLiteral(" ") + QString::fromStdString(units_text(window()->display_units())));
    range_box->setValue(value);
  }
  if (result_ || job_) {
    // The distances were measured in the old unit. _invalidate() writes a report text of its own,
    // so the message must be set after it.
    _invalidate();
    report->setText(QStringLiteral("The display unit changed. Compare to measure again."));
  }
}

// Replaces a job that is still running. An earlier result and its drawing stay on show until
// _delivered() puts the new one in their place.
void CompareTool::run() {
  if (!object_id_) return;
  const auto reference = reference_id();
  if (!reference) return;
  if (job_) job_->cancel();
  job_.reset();
  ToolHost& host = *window();
  const ObjectPtr object = host.scene.get(*object_id_);
  const ObjectPtr other = host.scene.get(*reference);
  // New arrays for the worker: the scene's meshes are never shared with it.
  PointArray points = world_points(object->mesh(), host.display_matrix(*object));
  // Only the vertices on the surface are measured: those no triangle uses are not
  // drawn either.
  Mask measured = surface_vertices(object->mesh());
  // Both meshes go through their display matrices, so they share one coordinate system and the
  // distances come out in the display unit.
  Mesh placed = placed_reference(other->mesh(), host.display_matrix(*other));
  // signed_box keeps its tick while disabled, so the tick alone does not say that a sign can be
  // had.
  const bool want_signed = signed_box->isChecked() && signed_box->isEnabled();
  report->setText(QStringLiteral("Measuring…"));
  JobOptions options;
  options.inputs = {*object_id_, *reference};
  options.on_done = [this](const JobPtr& job) { _delivered(job); };
  options.on_abandoned = [this](const JobPtr& job) { _abandoned(job); };
  job_ = host.run_job(
      "Compare " + object->name(),
      JobFunction([points = std::move(points), measured = std::move(measured), placed,
                   want_signed](JobContext& ctx) -> std::any {
        // `measured` is the lambda's own copy, so the pointer stays valid for the whole call.
        return deviation_job(ctx, points, placed, want_signed, &measured);
      }),
      std::move(options));
  // An empty return means that the job was not taken, and "Measuring…" would otherwise stay.
  if (!job_) report->setText(QString::fromUtf8(QUEUE_IS_FULL));
}

void CompareTool::_delivered(const JobPtr& job) {
  // A job that was replaced or cancelled may still deliver; its result belongs to an older choice
  // and is dropped.
  if (job != job_) return;
  job_.reset();
  result_ = job->result_as<Deviation>();
  // The range comes before the drawing, which reads it from range_box.
  _range();
  _report();
  _draw();
}

void CompareTool::_abandoned(const JobPtr& job) {
  // As in _delivered(), only the current job may change the report.
  if (job != job_) return;
  job_.reset();
  report->setText(QStringLiteral("Stopped: %1. Compare to try again.").arg(QString::fromStdString(job->stop_reason())));
}

void CompareTool::_reference_changed() {
  const auto reference = reference_id();
  bool signable = false;
  // An id that is no longer in the scene counts as not signable, and its mesh is not asked for.
  if (reference && window()->scene.contains(*reference))
    signable = can_sign(window()->scene.get(*reference)->mesh());
  signed_box->setEnabled(signable);
  // The tip explains the disabled box only when a reference is chosen; with an empty list there is
  // nothing to explain.
  signed_box->setToolTip(reference && !signable ? QString::fromUtf8(NOT_SOLID_TIP) : QString());
  compare_button->setEnabled(reference.has_value());
  _invalidate();
}

void CompareTool::_invalidate() {
  if (job_) job_->cancel();
  job_.reset();
  result_.reset();
  report->setText(reference_id() ? QStringLiteral("Compare to measure.") : QString());
  _clear();
}

void CompareTool::_range() {
  if (!auto_box->isChecked() || !result_) return;
  // `within` is 0 when nearly all vertices touch the reference. With 3 of 100 vertices off by 0.2,
  // the quantile falls between sorted values 94 and 95, both 0, so the largest distance, 0.2, sets
  // the range. When that is 0 too, 1 keeps the range from being empty.
  double value = result_->within;
  if (value == 0.0) value = result_->largest;
  if (value == 0.0) value = 1.0;
  // Blocked so that setting the value does not draw; the callers draw afterwards themselves.
  const QSignalBlocker blocker(range_box);
  fit_decimals(range_box, value / 100.0);
  range_box->setValue(round_default(value, 3));
}

void CompareTool::_report() {
  if (!result_) return;
  const Units unit = window()->display_units();
  const auto distance = [unit](double value) { return length_text(value, unit, 4); };
  const Deviation& r = *result_;
  QStringList lines;
  lines << QStringLiteral("Largest distance: <b>%1</b>").arg(distance(r.largest));
  if (r.is_signed)
    lines << QStringLiteral("Furthest outside: %1, furthest inside: %2").arg(distance(r.outside()), distance(r.inside()));
  lines << QStringLiteral("Mean distance: %1, RMS %2").arg(distance(r.mean), distance(r.rms));
  // The percentage is written out here and in the tip of auto_box, so both texts must follow a
  // change of COVERAGE.
  lines << QStringLiteral("95 % of the vertices are within %1.").arg(distance(r.within));
  lines << (r.is_signed ? QStringLiteral("<i>Blue: inside the reference. Grey: on it. Red: outside.</i>")
                        : QStringLiteral("<i>Grey: on the reference. Red: away from it (inside and outside "
                                         "are not known: the reference is not a closed solid).</i>"));
  report->setText(lines.join(QStringLiteral("<br>")));
}

void CompareTool::_draw() {
  // Comes before the test, so that a call without a result still removes the old drawing, and
  // repeated calls do not pile up actors.
  _clear();
  if (!object_id_ || !result_) return;
  ToolHost& host = *window();
  const ObjectPtr object = host.scene.get(*object_id_);
  auto copy = vtkSmartPointer<vtkPolyData>::New();
  // A shallow copy has point data of its own: the object's mesh keeps its arrays.
  copy->ShallowCopy(object->mesh());
  auto values = vtkSmartPointer<vtkDoubleArray>::New();
  values->SetName("distance");
  // Value i belongs to vertex i of the mesh. This works because deviation() returns a row for
  // unmeasured vertices as well.
  values->SetNumberOfTuples(result_->distances.size());
  for (Eigen::Index i = 0; i < result_->distances.size(); ++i) values->SetValue(i, result_->distances[i]);
  copy->GetPointData()->AddArray(values);

  const double span = range();
  SurfaceStyle style;
  style.name = "compare_distance";
  style.pickable = false;
  // A signed range is symmetric about 0, which puts the neutral middle colour on the surface: a
  // span of 2 runs from -2 through 0 to 2. An unsigned one starts at 0 with the neutral colour.
  ColorBy by;
  by.array = "distance";
  by.colors = result_->is_signed ? diverging() : sequential();
  by.low = result_->is_signed ? -span : 0.0;
  by.high = span;
  style.color_by = by;
  ScalarBarStyle bar;
  bar.title = "Distance (" + units_text(host.display_units()) + ")";
  style.scalar_bar = bar;
  drawing = host.add_surface(copy, style);
  // _clear() finds the bar by this title. It is kept rather than rebuilt there, since the unit in
  // it may have changed by then.
  bar_title = bar.title;
  // The end labels sit centred on the bar's ends: the top one needs room below the
  // title, or the title cuts it.
  if (const auto found = host.plotter->scalar_bars().find(bar_title); found != host.plotter->scalar_bars().end())
    found->second->SetVerticalTitleSeparation(
        static_cast<int>(std::lround(bar.label_font_size * host.device_pixel_ratio())));
  host.follow(drawing, *object_id_);

  // _clear() shows again just the ids listed here, so an actor hidden by this method has to be in
  // the list.
  hidden_.clear();
  hidden_.push_back(*object_id_);
  if (const auto reference = reference_id()) hidden_.push_back(*reference);
  for (const std::string& id : hidden_) host.set_object_actor_visible(id, false);
  host.plotter->render();
}

// May be called with nothing drawn: each removal is tested first.
void CompareTool::_clear() {
  ToolHost& host = *window();
  View* view = host.plotter;
  if (!bar_title.empty() && view->scalar_bars().count(bar_title)) view->remove_scalar_bar(bar_title);
  bar_title.clear();
  if (drawing) view->remove_actor(drawing);
  drawing = nullptr;
  // The ids move to a local list, and the clear() after it is needed because a moved-from vector
  // has no specified content.
  const std::vector<std::string> hidden = std::move(hidden_);
  hidden_.clear();
  // An object may have left the scene since it was hidden, for example when its removal is what
  // closes the panel.
  for (const std::string& id : hidden)
    if (host.scene.contains(id)) host.set_object_actor_visible(id, true);
  view->render();
}

}  // namespace tovrik
