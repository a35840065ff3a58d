/*
 * Previews a Boolean of two scene objects, sharp or with a reworked seam, and commits it as a
 * change of A. The Boolean job feeds the join job, and the seam region is found on either one's
 * mesh, in those jobs, in a job of its own or directly. Results are stored beside the key or the
 * mesh they were made for. A change of the objects or the operation discards them all, a change of
 * the join settings only the join. Preview reaches the jobs through delay timers; Apply reuses
 * their results or takes over running ones by replacing the action called at the end.
 */
#include "tovrik/combine_tool.h"

#include <algorithm>
#include <any>
#include <cmath>
#include <memory>
#include <span>
#include <utility>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>
#include <vtkActor.h>
#include <vtkCellData.h>
#include <vtkFloatArray.h>
#include <vtkPolyData.h>

#include "tovrik/buttons.h"
#include "tovrik/core/jobs.h"
#include "tovrik/numbers.h"
#include "tovrik/operations.h"
#include "tovrik/preview_tool.h"
#include "tovrik/spin.h"
#include "tovrik/view.h"

namespace tovrik {

namespace {

constexpr const char* CHOOSE = "Choose A, B and an operation, then Preview.";
constexpr const char* SAME_OBJECT = "A and B must be two different objects.";
constexpr const char* COMPUTING = "Computing preview…";
constexpr const char* COMBINING = "Combining…";
constexpr const char* BLENDING = "Blending the seam…";
constexpr const char* REBUILDING = "Rebuilding the join…";
constexpr const char* FINDING_BAND = "Finding the seam band…";
// Ties the per-triangle array that _draw() adds to the colouring that looks it up by name.
constexpr const char* BAND_ARRAY = "seam band";
constexpr const char* GREY = "#9aa5b1";
constexpr int STATUS_MS = 6000;

// What the Boolean job and the join job deliver: the result, and for a large result
// its seam region for the band radius they were started with, found on the worker.
struct BooleanDelivery {
  BooleanOutcome outcome;
  std::optional<SeamRegion> region;
};
struct JoinDelivery {
  CombineTool::Joined joined;
  std::optional<SeamRegion> region;
};

// Accepts a null mesh as having no triangles, so callers can compare sizes without a test of their
// own.
std::int64_t triangles(vtkPolyData* mesh) { return mesh ? mesh->GetNumberOfPolys() : 0; }

// A plain-text clause or sentence as an orange note of the rich-text report.
QString note(const std::string& text) { return warning(QString::fromStdString(text).toHtmlEscaped()); }

QString count(std::int64_t value) { return QString::fromStdString(format_count(value)); }

// The id is read from the entry's data, not its visible text. An empty list has index −1 and gives
// none.
std::optional<std::string> chosen(const QComboBox* box) {
  if (box->currentIndex() < 0) return std::nullopt;
  return box->currentData().toString().toStdString();
}

// Jobs flagged io are left out. region() weighs the number against the queue's limit when it
// decides whether to scan in the background.
std::size_t compute_jobs(const ToolHost& host) {
  std::size_t n = 0;
  for (const JobPtr& job : host.jobs.active_jobs())
    if (!job->io) ++n;
  return n;
}

// Works for both kinds of join because each alternative of the variant has its own ok().
bool joined_ok(const CombineTool::Joined& joined) {
  return std::visit([](const auto& r) { return r.ok(); }, joined);
}

}  // namespace

CombineTool::CombineTool(ToolHost* window) : ToolPanel(QStringLiteral("Combine"), window, PANEL_WIDTH) {
  setObjectName(QStringLiteral("combineTool"));
  auto* content = new QWidget(this);
  auto* layout = new QVBoxLayout(content);

  // One form, so that the object lists and the fields line up.
  auto* form = new QFormLayout;
  a_box = new QComboBox(content);
  a_box->setToolTip(QStringLiteral("The object that is kept and changed"));
  b_box = new QComboBox(content);
  b_box->setToolTip(QStringLiteral("The object combined with A"));
  form->addRow(QStringLiteral("A:"), a_box);
  form->addRow(QStringLiteral("B:"), b_box);

  auto* operations = new QHBoxLayout;
  operation_group = new QButtonGroup(this);
  // Each button's group id is its index in OPERATION_NAMES, which operation() uses to get back
  // from the checked button to the value.
  for (std::size_t i = 0; i < OPERATION_NAMES.size(); ++i) {
    operation_buttons[i] = new QRadioButton(QString::fromUtf8(OPERATION_NAMES[i].second), content);
    operation_group->addButton(operation_buttons[i], static_cast<int>(i));
    operations->addWidget(operation_buttons[i]);
  }
  operation_buttons[0]->setChecked(true);
  operations->addStretch(1);
  form->addRow(operations);

  remove_b_box = new QCheckBox(QStringLiteral("Remove B afterwards"), content);
  remove_b_box->setChecked(true);
  form->addRow(remove_b_box);

  band_box = new SpinBox(content);
  band_box->setDecimals(3);
  band_box->setRange(0.0, 1000000000.0);
  band_box->setToolTip(QStringLiteral(
      "Triangles within this distance of the seam, measured along the surface, form the seam band"));
  form->addRow(QStringLiteral("Seam band:"), band_box);
  join_box = new QComboBox(content);
  // The join's key is stored as the entry's data; join() returns it and the code compares it with
  // SHARP, SMOOTH and ADAPTIVE, so labels can be reworded freely.
  for (const auto& [key, label] : JOINS) join_box->addItem(QString::fromUtf8(label), QString::fromUtf8(key));
  join_box->setToolTip(QStringLiteral("Smooth blend rounds off the crease on the existing triangles; Adaptive "
                                      "rebuilds the band evenly and fairs it, for joining scans"));
  form->addRow(QStringLiteral("Join:"), join_box);
  strength_box = new SpinBox(content);
  strength_box->setDecimals(2);
  strength_box->setRange(0.05, 1.0);
  strength_box->setSingleStep(0.05);
  strength_box->setValue(0.5);
  strength_box->setToolTip(
      QStringLiteral("How strongly the crease is rounded within the band (Smooth blend join only)"));
  form->addRow(QStringLiteral("Blend strength:"), strength_box);
  layout->addLayout(form);

  sharp_box = new QCheckBox(QStringLiteral("Show the sharp result"), content);
  sharp_box->setToolTip(QStringLiteral("Compare with the Boolean before blending (blended joins only)"));
  layout->addWidget(sharp_box);
  select_band_box = new QCheckBox(QStringLiteral("Select the seam band after Apply"), content);
  select_band_box->setChecked(true);
  select_band_box->setToolTip(QStringLiteral("Ready for Smooth or Remesh on the selected triangles"));
  layout->addWidget(select_band_box);

  auto* buttons = new QHBoxLayout;
  preview_button = new QPushButton(QStringLiteral("Preview"), content);
  preview_button->setCheckable(true);
  cancel_button = new QPushButton(QStringLiteral("Cancel"), content);
  apply_button = primary(new QPushButton(QStringLiteral("Apply"), content));
  buttons->addWidget(preview_button);
  buttons->addStretch(1);
  buttons->addWidget(cancel_button);
  buttons->addWidget(apply_button);
  layout->addLayout(buttons);

  report = new QLabel(content);
  report->setWordWrap(true);
  report->setTextFormat(Qt::RichText);
  report->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(report);
  layout->addStretch(1);
  setWidget(content);

  // Both timers are single-shot and are stopped by each relevant change, so a quick series of
  // changes leads to one computation after the last of them. The signals are connected further
  // down, once the fields have their first values, so that filling them runs no handler.
  preview_timer_ = new QTimer(this);
  preview_timer_->setSingleShot(true);
  preview_timer_->setInterval(DELAY_MS);
  join_timer_ = new QTimer(this);
  join_timer_->setSingleShot(true);
  join_timer_->setInterval(DELAY_MS);
  _enable_join_fields();

  connect(preview_timer_, &QTimer::timeout, this, [this] { _preview_due(); });
  connect(join_timer_, &QTimer::timeout, this, [this] { _join_due(); });
  connect(a_box, &QComboBox::currentIndexChanged, this, [this] { _changed(); });
  connect(b_box, &QComboBox::currentIndexChanged, this, [this] { _changed(); });
  // Switching the operation toggles two buttons, one off and one on; reacting to the checked one
  // alone makes that a single change.
  connect(operation_group, &QButtonGroup::idToggled, this, [this](int, bool checked) {
    if (checked) _changed();
  });
  connect(preview_button, &QPushButton::toggled, this, [this] { _changed(); });
  connect(join_box, &QComboBox::currentIndexChanged, this, [this] { _blend_changed(); });
  connect(strength_box, &QDoubleSpinBox::valueChanged, this, [this] { _blend_changed(); });
  connect(band_box, &QDoubleSpinBox::valueChanged, this, [this] { _band_changed(); });
  // Nothing is recomputed: the sharp and the joined result are both kept, and shown() picks
  // between them.
  connect(sharp_box, &QCheckBox::toggled, this, [this] {
    _report();
    _draw();
  });
  connect(cancel_button, &QPushButton::clicked, this, [this] { close_tool(); });
  connect(apply_button, &QPushButton::clicked, this, [this] { apply(); });
}

CombineTool::~CombineTool() = default;

// ---- choices -------------------------------------------------------------------------

std::optional<std::string> CombineTool::a_id() const { return chosen(a_box); }
std::optional<std::string> CombineTool::b_id() const { return chosen(b_box); }

Operation CombineTool::operation() const {
  // Without a checked button the group answers −1, which is mapped to the first operation to keep
  // the index in range.
  const int id = operation_group->checkedId();
  return OPERATION_NAMES[static_cast<std::size_t>(id < 0 ? 0 : id)].first;
}

std::string CombineTool::join() const { return join_box->currentData().toString().toStdString(); }
bool CombineTool::blending() const { return join() != SHARP; }
double CombineTool::radius() const { return band_box->value(); }
double CombineTool::strength() const { return strength_box->value(); }

bool CombineTool::_valid() const {
  const auto a = a_id();
  const auto b = b_id();
  return a && b && *a != *b;
}

// The revisions belong to the key so that an edit of either object makes it differ although both
// ids stay the same.
CombineTool::OutcomeKey CombineTool::_key() const {
  const Scene& scene = window()->scene;
  OutcomeKey key;
  key.a = a_id().value_or("");
  key.b = b_id().value_or("");
  key.operation = operation();
  key.a_revision = scene.revision(key.a);
  key.b_revision = scene.revision(key.b);
  return key;
}

// Contains the whole Boolean key, so a join can never match another Boolean's result. The strength
// counts for the Adaptive join as well, although only the blend is given it.
CombineTool::JoinKey CombineTool::_join_key() const { return {_key(), join(), radius(), strength()}; }

// The commit passes this on as the step's name. A label "Union" would stay as it is for the Sharp
// join and become "Smooth union" or "Adaptive union" for the others.
std::string CombineTool::_step_name() const {
  std::string name;
  for (const auto& [op, label] : OPERATION_NAMES)
    if (op == operation()) name = label;
  if (!blending()) return name;
  QString lower = QString::fromStdString(name).toLower();
  return (join() == SMOOTH ? "Smooth " : "Adaptive ") + lower.toStdString();
}

// ---- opening and closing --------------------------------------------------------------

void CombineTool::start(const std::optional<std::string>& object_id) {
  close_tool();
  ToolHost& host = *window();
  const Scene& scene = host.scene;
  if (scene.size() < 2) {
    host.statusBar()->showMessage(QStringLiteral("Combine needs at least two objects."), STATUS_MS);
    return;
  }
  // Must be set before _changed() at the end, which stops after clearing when the panel counts as
  // closed.
  open_ = true;
  const auto objects = scene.objects();
  // An id that is missing or no longer in the scene falls back to the first object. The index
  // serves for the objects list and the combo boxes alike, so both must keep the scene's order.
  const int a = object_id && scene.contains(*object_id) ? static_cast<int>(scene.index_of(*object_id)) : 0;
  // B: a visible object near A rather than whatever comes first in the list.
  const std::string a_id = objects[static_cast<std::size_t>(a)]->id();
  // The partner is dereferenced unchecked, which relies on the test for two objects above.
  const int b = static_cast<int>(scene.index_of(*default_partner(scene, a_id)));
  for (QComboBox* box : {a_box, b_box}) {
    // Clearing and filling would emit index changes and run _changed() on half-filled lists; the
    // one call at the end of the method replaces them.
    const QSignalBlocker blocker(box);
    box->clear();
    fill_object_box(box, objects);
  }
  {
    const QSignalBlocker blocker_a(a_box);
    const QSignalBlocker blocker_b(b_box);
    a_box->setCurrentIndex(a);
    b_box->setCurrentIndex(b);
  }
  _size_band(*objects[static_cast<std::size_t>(a)]);
  report->setText(QString::fromUtf8(CHOOSE));
  show();
  raise();
  _changed();
}

void CombineTool::close_tool() {
  if (!open_) return;
  preview_timer_->stop();
  join_timer_->stop();
  // With its slot emptied, a callback that still arrives no longer finds its job there and returns
  // without touching anything.
  for (JobPtr* job : {&boolean_job_, &join_job_, &region_job_}) {
    if (*job) (*job)->cancel();
    job->reset();
  }
  boolean_action_ = {};
  join_action_ = {};
  region_job_mesh_ = nullptr;
  applying_ = false;
  // Closed before drawing: _draw() then shows no result, removes the preview's actors and makes
  // the hidden objects visible again. A scene event raised from here on is ignored too.
  open_ = false;
  _draw();
  outcome_.reset();
  outcome_key_.reset();
  region_.reset();
  region_mesh_ = nullptr;
  blended_.reset();
  blended_key_.reset();
  // Its handler runs with the panel closed and only clears.
  preview_button->setChecked(false);
  hide();
}

void CombineTool::on_scene_event(EventKind kind, const std::string& object_id) {
  // While committing, the events are the panel's own doing. Handling them would drop the results,
  // or close the panel at the removal of B, in the middle of _commit().
  if (!open_ || committing_) return;
  const bool ours = object_id == a_id() || object_id == b_id();
  if (ours && kind == EventKind::removed) {
    close_tool();
    return;
  }
  if (ours && kind == EventKind::changed) {
    _changed();
    // After a unit Convert of A the band keeps its physical size: the factor is known
    // once the window has finished with the change.
    QTimer::singleShot(0, this, [this] {
      // The panel may have closed, or A may be another object or gone, by the time this runs, so
      // everything is looked up afresh.
      const auto a = a_id();
      if (!open_ || !a || !window()->scene.contains(*a)) return;
      const ObjectPtr object = window()->scene.get(*a);
      const auto factor = resize_factor(*object, sized_);
      if (!factor || *factor == 1.0) return;
      // _size_band() blocks the field's signals, so the reaction to the new radius has to be
      // called by hand.
      _size_band(*object);
      _band_changed();
    });
    return;
  }
  if (kind == EventKind::added || kind == EventKind::removed || kind == EventKind::relabelled ||
      kind == EventKind::moved)
    _refill();
}

void CombineTool::_refill() {
  const auto a = a_id();
  const auto b = b_id();
  const auto objects = window()->scene.objects();
  fill_object_box(a_box, objects);
  fill_object_box(b_box, objects);
  // An added, renamed or reordered entry is no reason to drop results as long as the two chosen
  // ids are the same as before.
  if (a_id() != a || b_id() != b) _changed();
}

// ---- reacting to changes -----------------------------------------------------------

void CombineTool::_size_band(const SceneObject& a) {
  const QSignalBlocker blocker(band_box);
  const double diagonal = sizing(a).diagonal * placed_scale(a);
  // With a factor the present value is scaled. Otherwise the band starts at 3 % of A's placed
  // diagonal: 200 gives 6 before rounding, with a step of 2.
  if (const auto factor = resize_factor(a, sized_)) {
    scale_length(band_box, *factor);
  } else {
    fit_decimals(band_box, 0.03 * diagonal);
    band_box->setValue(round_default(0.03 * diagonal));
  }
  band_box->setSingleStep(diagonal / 100.0);
  band_box->setSuffix(QStringLiteral(" ") + QString::fromStdString(units_text(a.units())));
  // Recorded last, because resize_factor() above compares against the previous sizing.
  sized_ = sizing(a);
}

void CombineTool::_enable_join_fields() {
  strength_box->setEnabled(join() == SMOOTH);
  sharp_box->setEnabled(blending());
}

// Everything computed depends on A, B and the operation, so jobs, actions and results go together.
// Nothing is computed here: with Preview on, the timer starts the Boolean after the delay.
void CombineTool::_changed() {
  preview_timer_->stop();
  join_timer_->stop();
  for (JobPtr* job : {&boolean_job_, &join_job_, &region_job_}) {
    if (*job) (*job)->cancel();
    job->reset();
  }
  boolean_action_ = {};
  join_action_ = {};
  region_job_mesh_ = nullptr;
  // Remembered before the flag is cleared, so that the report can say that a pending Apply was
  // given up.
  const bool was_applying = applying_;
  applying_ = false;
  outcome_.reset();
  outcome_key_.reset();
  region_.reset();
  region_mesh_ = nullptr;
  blended_.reset();
  blended_key_.reset();
  _enable_join_fields();
  if (!open_) {
    _draw();
    return;
  }
  const Scene& scene = window()->scene;
  // The band is sized anew only when A has become another object; an edit of the same A leaves the
  // typed radius alone at this point.
  if (const auto a = a_id(); a && scene.contains(*a) && (!sized_ || sized_->object_id != *a))
    _size_band(*scene.get(*a));
  const bool valid = _valid();
  apply_button->setEnabled(valid);
  if (!valid) {
    report->setText(QString::fromUtf8(SAME_OBJECT));
  } else if (preview_button->isChecked()) {
    report->setText(was_applying ? QString::fromUtf8(APPLY_CANCELLED) + " " + QString::fromUtf8(COMPUTING)
                                 : QString::fromUtf8(COMPUTING));
    preview_timer_->start();
  } else if (was_applying) {
    report->setText(QString::fromUtf8(APPLY_CANCELLED));
  }
  _draw();
}

// The join settings do not enter the Boolean, so outcome_ is kept and only the join is redone. The
// region may stay as well, since region() compares its mesh and radius before using it.
void CombineTool::_blend_changed() {
  join_timer_->stop();
  if (join_job_) join_job_->cancel();
  join_job_.reset();
  join_action_ = {};
  const bool was_applying = applying_;
  applying_ = false;
  blended_.reset();
  blended_key_.reset();
  _enable_join_fields();
  if (!open_) return;
  // Without a Boolean result there is nothing to join yet; the action set in _preview_due() starts
  // this timer once the result is there.
  if (blending() && preview_button->isChecked() && outcome_ && outcome_->ok()) join_timer_->start();
  _report();
  _draw();
  if (was_applying) report->setText(QString::fromUtf8(APPLY_CANCELLED));
}

void CombineTool::_band_changed() {
  if (blending()) {
    _blend_changed();
    return;
  }
  // The Sharp join: only the band's tint and the report follow the radius.
  _report();
  _draw();
}

// ---- jobs ------------------------------------------------------------------------------

void CombineTool::_preview_due() {
  if (!open_ || !preview_button->isChecked() || !_valid()) return;
  _start_boolean([this] {
    // The sharp result is reported and drawn at once, and the join follows after its own delay.
    // outcome_ can be dereferenced because the job's callback stores it before it calls the
    // action.
    if (outcome_->ok() && blending()) join_timer_->start();
    _report();
    _draw();
  });
}

void CombineTool::_join_due() {
  // _start_join() reads the Boolean's mesh without a test, so a missing or failed outcome has to
  // end here.
  if (!open_ || !blending() || !outcome_ || !outcome_->ok()) return;
  _start_join([this] {
    _report();
    _draw();
  });
}

void CombineTool::_stopped(const JobPtr& job) {
  applying_ = false;
  report->setText(QStringLiteral("Stopped: %1. Nothing was changed.").arg(QString::fromStdString(job->stop_reason())));
}

// The action runs on success only, after the result is stored. A stopped job or a full queue
// discards it and leaves a message in the report.
void CombineTool::_start_boolean(std::function<void()> action) {
  if (boolean_job_) boolean_job_->cancel();
  boolean_job_.reset();
  ToolHost& host = *window();
  // The key is taken now and travels with the callback, so the result is filed under the state it
  // was started from.
  const OutcomeKey key = _key();
  const ObjectPtr a = host.scene.get(key.a);
  const ObjectPtr b = host.scene.get(key.b);
  // The worker reads the two meshes of the scene itself (the scene never changes a
  // mesh in place, and has prepared them for reading on any thread); the callbacks
  // hold them, so that they are released on this thread.
  auto inputs = std::make_shared<const std::pair<Mesh, Mesh>>(a->mesh(), b->mesh());
  vtkPolyData* const mesh_a = inputs->first;
  vtkPolyData* const mesh_b = inputs->second;
  // Both transforms are requested in A's units, so objects with different units meet at one scale.
  const Matrix4 transform_a = world_transform_in_units(*a, a->units());
  const Matrix4 transform_b = world_transform_in_units(*b, a->units());
  const Matrix4 placement = a->transform();
  const double band = radius();
  const Operation op = key.operation;
  std::string label;
  for (const auto& [o, text] : OPERATION_NAMES)
    if (o == op) label = text;
  label += " " + a->name() + " and " + b->name();

  JobOptions options;
  options.inputs = {key.a, key.b};
  options.on_done = [this, key, band, inputs](const JobPtr& job) {
    // A job that has been replaced or cancelled may still report back; only the one in the slot
    // may store a result.
    if (job != boolean_job_) return;
    boolean_job_.reset();
    // Moved out before the call, because the action may itself clear or replace boolean_action_,
    // as closing the panel after a commit does. Calling it in place would destroy the function
    // while it runs.
    const auto action = std::move(boolean_action_);
    boolean_action_ = {};
    const auto& delivery = job->result_as<BooleanDelivery>();
    outcome_ = delivery.outcome;
    outcome_key_ = key;
    // Stored with the radius the job was started with. If the field has changed since, region()
    // sees the difference and finds the band again.
    if (delivery.region && outcome_->result) {
      region_ = delivery.region;
      region_mesh_ = outcome_->result->mesh;
      region_radius_ = band;
    }
    if (action) action();
  };
  options.on_abandoned = [this, inputs](const JobPtr& job) {
    if (job != boolean_job_) return;
    boolean_job_.reset();
    boolean_action_ = {};
    _stopped(job);
  };
  // Key and action are in place before the job is handed over. apply() uses this key to recognise
  // a running job it can take over.
  boolean_key_ = key;
  boolean_action_ = std::move(action);
  boolean_job_ = host.run_job(
      label,
      JobFunction([mesh_a, mesh_b, op, transform_a, transform_b, placement, band, name_a = a->name(),
                   name_b = b->name()](JobContext& ctx) -> std::any {
        BooleanDelivery delivery;
        delivery.outcome = boolean_job(ctx, mesh_a, mesh_b, op, transform_a, transform_b, name_a, name_b);
        const auto& result = delivery.outcome.result;
        // A region on a large result is found here because the scan would hold up the window. For
        // a result of SCAN_INLINE triangles or fewer it is left to region().
        if (delivery.outcome.ok() && result->source && triangles(result->mesh) > SCAN_INLINE) {
          ctx.check_cancelled();
          delivery.region = seam_region(result->mesh, *result->source, band, placement);
        }
        return delivery;
      }),
      std::move(options));
  if (!boolean_job_) {
    boolean_action_ = {};
    applying_ = false;
    report->setText(QString::fromUtf8(QUEUE_FULL));
  }
}

void CombineTool::_start_join(std::function<void()> action) {
  if (join_job_) join_job_->cancel();
  join_job_.reset();
  ToolHost& host = *window();
  const JoinKey key = _join_key();
  const ObjectPtr a = host.scene.get(key.outcome.a);
  // Requires a successful outcome_; both _join_due() and _go_on() test this before they call.
  const BooleanResult& result = *outcome_->result;
  // The worker borrows the copy; the callbacks hold it, so that it is released on
  // this thread.
  auto copy = std::make_shared<const Mesh>(deep_copy(result.mesh));
  const Mesh* borrowed = copy.get();
  // Without source labels each triangle gets −1, so the join still receives one label per
  // triangle.
  const Labels labels = result.source ? *result.source : Labels::Constant(triangles(result.mesh), -1);
  const Matrix4 placement = a->transform();
  const bool adaptive = key.join == ADAPTIVE;
  const double band = key.radius;
  const double strength = key.strength;
  const std::string label = adaptive ? "Adaptive join for " + a->name() : "Blend the seam of " + a->name();

  JobOptions options;
  options.inputs = {key.outcome.a, key.outcome.b};
  options.on_done = [this, key, copy](const JobPtr& job) {
    if (job != join_job_) return;
    join_job_.reset();
    const auto action = std::move(join_action_);
    join_action_ = {};
    const auto& delivery = job->result_as<JoinDelivery>();
    blended_ = delivery.joined;
    blended_key_ = key;
    // There is one slot for a region, so this replaces that of the sharp mesh; showing the sharp
    // result later makes region() find its band again.
    if (delivery.region) {
      region_ = delivery.region;
      region_mesh_ = std::visit([](const auto& r) { return r.mesh; }, *blended_);
      region_radius_ = key.radius;
    }
    if (action) action();
  };
  options.on_abandoned = [this, copy](const JobPtr& job) {
    if (job != join_job_) return;
    join_job_.reset();
    join_action_ = {};
    _stopped(job);
  };
  join_key_ = key;
  join_action_ = std::move(action);
  join_job_ = host.run_job(
      label,
      JobFunction([borrowed, labels, placement, adaptive, band, strength,
                   shown = ShownLength(1.0, units_text(a->units()))](JobContext& ctx) -> std::any {
        JoinDelivery delivery;
        if (adaptive)
          delivery.joined = adaptive_job(ctx, *borrowed, labels, band, shown, placement);
        else
          delivery.joined = blend_job(ctx, *borrowed, labels, band, strength, placement);
        std::visit(
            [&](const auto& r) {
              if (r.ok() && triangles(r.mesh) > SCAN_INLINE)
                delivery.region = seam_region(r.mesh, r.source, band, placement);
            },
            delivery.joined);
        return delivery;
      }),
      std::move(options));
  if (!join_job_) {
    join_action_ = {};
    applying_ = false;
    report->setText(QString::fromUtf8(QUEUE_FULL));
  }
}

// ---- what is shown ----------------------------------------------------------------------

std::optional<CombineTool::Shown> CombineTool::shown() const {
  // Picks what the preview displays. The label pointer in the answer refers into outcome_ or
  // blended_ and must not be kept beyond a change of either.
  if (!outcome_ || !outcome_->ok()) return std::nullopt;
  // A join counts only while its key equals the present settings. Until a new one is finished, or
  // when it failed, the sharp result is shown.
  if (blending() && !sharp_box->isChecked() && blended_ && joined_ok(*blended_) && blended_key_ == _join_key()) {
    if (const auto* adaptive = std::get_if<AdaptiveResult>(&*blended_))
      return Shown{adaptive->mesh, &adaptive->source, true};
    const auto& smooth = std::get<BlendResult>(*blended_);
    return Shown{smooth.mesh, &smooth.source, false};
  }
  const BooleanResult& result = *outcome_->result;
  return Shown{result.mesh, result.source ? &*result.source : nullptr, false};
}

// Returns the band for the shown mesh and the present radius, and may start a job or scan on the
// spot to get it. Null means that there are no labels or that a job is still looking;
// _report_text() tells the two apart by region_job_.
const SeamRegion* CombineTool::region() {
  const auto s = shown();
  if (!s || !s->labels) return nullptr;
  const double r = radius();
  if (region_ && region_mesh_ == s->mesh && region_radius_ == r) return &*region_;
  // _report() and _draw() both ask, often one right after the other. Without this test the second
  // call would cancel the job the first one started and begin again.
  if (region_job_ && region_job_mesh_ == s->mesh && region_job_radius_ == r) return nullptr;
  if (region_job_) region_job_->cancel();
  region_job_.reset();
  region_job_mesh_ = nullptr;
  ToolHost& host = *window();
  const auto a = a_id();
  const Matrix4 placement =
      a && host.scene.contains(*a) ? Matrix4(host.scene.get(*a)->transform()) : Matrix4(Matrix4::Identity());
  if (scan_in_background(triangles(s->mesh), compute_jobs(host), host.jobs.max_pending())) {
    auto copy = std::make_shared<const Mesh>(deep_copy(s->mesh));
    const Mesh* borrowed = copy.get();
    const Labels labels = *s->labels;
    JobOptions options;
    if (_valid()) options.inputs = {*a_id(), *b_id()};
    options.on_done = [this, copy](const JobPtr& job) {
      if (job != region_job_) return;
      region_job_.reset();
      region_ = job->result_as<SeamRegion>();
      region_mesh_ = region_job_mesh_;
      region_radius_ = region_job_radius_;
      region_job_mesh_ = nullptr;
      // Report and drawing ask region() again and now find the stored band, which adds the seam's
      // line and the tint.
      _report();
      _draw();
    };
    options.on_abandoned = [this, copy](const JobPtr& job) {
      if (job != region_job_) return;
      region_job_.reset();
      region_job_mesh_ = nullptr;
    };
    region_job_ = host.run_job(
        "Find the seam band",
        JobFunction([borrowed, labels, r, placement](JobContext& ctx) -> std::any {
          ctx.progress(0.1, "finding the seam band");
          return seam_region(*borrowed, labels, r, placement);
        }),
        std::move(options));
    // Mesh and radius are recorded only for a job that was accepted. When the queue refuses it,
    // control falls through to the direct scan below, so the caller still gets its band.
    if (region_job_) {
      region_job_mesh_ = s->mesh;
      region_job_radius_ = r;
      return nullptr;
    }
  }
  region_ = seam_region(s->mesh, *s->labels, r, placement);
  region_mesh_ = s->mesh;
  region_radius_ = r;
  return &*region_;
}

// ---- Apply -------------------------------------------------------------------------------

void CombineTool::apply() {
  if (!open_) return;
  // Apply drives the jobs itself. A timer firing later would start a Boolean or a join again,
  // cancelling the job that Apply waits for along with its action.
  preview_timer_->stop();
  join_timer_->stop();
  if (!_valid()) return;
  applying_ = true;
  const OutcomeKey key = _key();
  // A failed outcome with the same key is accepted too: _go_on() reports its error, and computing
  // it again is avoided.
  if (outcome_ && outcome_key_ == key) {
    _go_on();
    return;
  }
  report->setText(QString::fromUtf8(COMBINING));
  if (boolean_job_ && boolean_key_ == key) {
    // Replaces the preview's action, so the running job continues into the commit instead of
    // ending at the preview.
    boolean_action_ = [this] { _go_on(); };
    return;
  }
  _start_boolean([this] { _go_on(); });
}

void CombineTool::_go_on() {
  if (!open_) return;
  if (!outcome_->ok()) {
    applying_ = false;
    _report();
    return;
  }
  if (!blending()) {
    const BooleanResult& result = *outcome_->result;
    _commit(result.mesh, result.source ? &*result.source : nullptr);
    return;
  }
  // The join settings are read here, after the Boolean, so the ones in the panel at this moment
  // count.
  const JoinKey key = _join_key();
  if (blended_ && blended_key_ == key) {
    _commit_join();
    return;
  }
  report->setText(QString::fromUtf8(BLENDING));
  if (join_job_ && join_key_ == key) {
    join_action_ = [this] { _commit_join(); };
    return;
  }
  _start_join([this] { _commit_join(); });
}

void CombineTool::_commit_join() {
  if (!open_) return;
  if (!joined_ok(*blended_)) {
    applying_ = false;
    _report();
    return;
  }
  // Both result types offer mesh and source, so one call serves either.
  std::visit([this](const auto& r) { _commit(r.mesh, &r.source); }, *blended_);
}

void CombineTool::_commit(const Mesh& mesh, const Labels* labels) {
  applying_ = false;
  ToolHost& host = *window();
  // Everything the commit's own scene events would take away is read first: they
  // close the panel and remove B.
  const std::string a = *a_id();
  const std::string b = *b_id();
  const std::string step = _step_name();
  const bool remove_b = remove_b_box->isChecked();
  // The parameter refers into outcome_ or blended_; this handle does not depend on what becomes of
  // them.
  const Mesh result = mesh;
  IdArray band;
  // Found before the commit, while the labels and A's placement still belong together. A region
  // kept for this mesh and radius is reused; otherwise the scan runs right here, whatever the
  // size.
  if (select_band_box->isChecked() && labels) {
    if (region_ && region_mesh_ == result && region_radius_ == radius())
      band = region_->band_faces();
    else
      band = seam_region(result, *labels, radius(), host.scene.get(a)->transform()).band_faces();
  }
  committing_ = true;
  std::optional<std::string> refusal;
  try {
    commit_boolean(host.undo_stack, a, b, result, step, remove_b);
  } catch (const ObjectLockedError& error) {
    refusal = error.what();
  } catch (const std::invalid_argument& error) {
    refusal = error.what();
  }
  if (refusal) {
    committing_ = false;
    // A refused step reverts what it had applied: the document is as it was, so the
    // results still belong to it.
    outcome_key_ = _key();
    // The join's key contains the Boolean's. Left with the old revisions, neither result would
    // match at the next Apply, and both would be computed again.
    if (blended_key_) blended_key_->outcome = *outcome_key_;
    report->setText(_report_text() + QStringLiteral("<br>") + note(*refusal + "."));
    return;
  }
  committing_ = false;
  close_tool();
  host._select(a);
  QString message;
  if (band.size() > 0) {
    // These are triangle numbers of the committed mesh, so they can be selected on A only after
    // the commit.
    host.selection.select_faces(a, std::span<const std::int64_t>(band.data(), static_cast<std::size_t>(band.size())),
                                SelectMode::REPLACE);
    message = QStringLiteral("%1 applied; the seam band (%2 triangles) is selected. Undo with ⌘Z.")
                  .arg(QString::fromStdString(step), count(band.size()));
  } else {
    message = QStringLiteral("%1 applied. Undo with ⌘Z.").arg(QString::fromStdString(step));
  }
  host.statusBar()->showMessage(message, STATUS_MS);
}

// ---- report and drawing ---------------------------------------------------------------

QString CombineTool::_report_text() {
  if (!outcome_) return {};
  const BooleanOutcome& o = *outcome_;
  if (!o.ok()) return note(o.error);
  const Scene& scene = window()->scene;
  // The figures are in the unit of the A the result was made from; millimetres stand in when that
  // object has left the scene.
  const std::string a = outcome_key_ ? outcome_key_->a : a_id().value_or("");
  const Units unit = scene.contains(a) ? scene.get(a)->units() : Units::MILLIMETER;
  const auto length = [unit](double value) { return length_text(value, unit); };
  const auto volume = [unit](double value) { return length_text(value, unit, 4, 3); };
  const BooleanResult& r = *o.result;
  QStringList lines;
  lines << QStringLiteral("Result: %1 triangles, volume %2.").arg(count(triangles(r.mesh)), volume(r.volume));
  for (const std::string& w : r.warnings) lines << note(w + ".");
  lines << (o.overlap_volume > 0.0 ? QStringLiteral("A and B share %1 (red).").arg(volume(o.overlap_volume))
                                   : QStringLiteral("A and B do not overlap."));
  // Asking for the region may start its job, in which case the branch below shows a waiting line,
  // and the job's callback writes the report again.
  if (const SeamRegion* region = this->region()) {
    if (!region->empty())
      lines << QStringLiteral("Seam: %1 edges (yellow); %2 triangles within %3 of it (tinted). The rest is unchanged.")
                   .arg(count(region->edges.rows()), count(region->band.count()), length(radius()));
    else if (o.overlap_volume > 0.0)
      lines << QStringLiteral("No seam: one lies wholly inside the other, or they only share flat faces.");
    else
      lines << QStringLiteral("No seam: A and B do not touch.");
  } else if (region_job_) {
    lines << QStringLiteral("<span style='color:%1'>%2</span>").arg(QLatin1String(GREY), QString::fromUtf8(FINDING_BAND));
  }
  if (blending()) {
    if (blended_ && blended_key_ == _join_key()) {
      if (!joined_ok(*blended_)) {
        lines << note(std::visit([](const auto& j) { return j.error; }, *blended_) + ".");
      } else {
        std::vector<std::string> warnings;
        if (const auto* adaptive = std::get_if<AdaptiveResult>(&*blended_)) {
          lines << QStringLiteral("Adaptive join: %1 triangles rebuilt at about %2; smallest angle %3° (was %4°); "
                                  "surface moved up to %5.")
                       .arg(count(adaptive->rebuilt.count()), length(adaptive->edge_length))
                       .arg(std::lround(adaptive->min_angle_after))
                       .arg(std::lround(adaptive->min_angle_before))
                       .arg(length(adaptive->max_displacement));
          warnings = adaptive->warnings;
        } else {
          const auto& smooth = std::get<BlendResult>(*blended_);
          const QString change =
              smooth.volume_change ? QStringLiteral(", volume ") + signed_percent(*smooth.volume_change) : QString();
          lines << QStringLiteral("Blend: %1 vertices moved, at most %2; %3 triangles added%4.")
                       .arg(count(smooth.moved_vertices), length(smooth.max_displacement),
                            count(smooth.triangles_added), change);
          warnings = smooth.warnings;
        }
        for (const std::string& w : warnings) lines << note(w + ".");
        if (sharp_box->isChecked()) lines.back() += QStringLiteral(" <i>Showing the sharp result.</i>");
      }
    } else if (preview_button->isChecked()) {
      lines << QString::fromUtf8(join() == ADAPTIVE ? REBUILDING : BLENDING);
    }
  }
  if (r.empty) lines << note("The result is empty.");
  return lines.join(QStringLiteral("<br>"));
}

void CombineTool::_report() {
  // Without an outcome the label keeps its present text, such as the prompt or the notice that a
  // preview is being computed.
  if (outcome_) report->setText(_report_text());
}

// Rebuilds hidden_ from the ids to keep and shows the others again. Ids that have left the scene
// are dropped, as they have no actor to show.
void CombineTool::_show_hidden(const std::vector<std::string>& keep) {
  ToolHost& host = *window();
  const std::vector<std::string> hidden = std::move(hidden_);
  hidden_.clear();
  for (const std::string& id : hidden) {
    if (std::find(keep.begin(), keep.end(), id) != keep.end())
      hidden_.push_back(id);
    else if (host.scene.contains(id))
      host.set_object_actor_visible(id, true);
  }
}

// Rebuilds the preview from the present state: the old actors go first, then A and B are hidden
// and the result is put in their place. With Preview off or the panel closed it only restores the
// objects.
void CombineTool::_draw() {
  ToolHost& host = *window();
  View* view = host.plotter;
  for (const auto& actor : drawn) view->remove_actor(actor);
  drawn.clear();
  const auto s = open_ && preview_button->isChecked() ? shown() : std::nullopt;
  std::vector<std::string> ids;
  if (s) {
    for (const auto& id : {a_id(), b_id()})
      if (id && host.scene.contains(*id)) ids.push_back(*id);
  }
  // Objects that stay hidden are not shown in between: each show and hide renders.
  _show_hidden(ids);
  if (!s) {
    view->render();
    return;
  }
  // Hiding renders the view: done before the result is added, those frames stay cheap.
  for (const std::string& id : ids) {
    if (std::find(hidden_.begin(), hidden_.end(), id) != hidden_.end()) continue;
    host.set_object_actor_visible(id, false);
    hidden_.push_back(id);
  }
  const std::string a = ids.front();
  const SeamRegion* region = this->region();
  const Mesh& overlap = outcome_->overlap;
  // For an intersection the result is the shared volume itself, so a red overlap would lie on top
  // of it.
  const bool overlap_shown = overlap && operation() != Operation::INTERSECTION;
  // In a union the shared volume lies inside the result, which has to be see-through to reveal it.
  // A difference leaves that volume outside, so its result can stay opaque.
  const double opacity = overlap_shown && operation() == Operation::UNION ? 0.35 : 1.0;

  if (triangles(s->mesh) > 0) {
    // The tint array is added to a shallow copy, so the mesh that Apply commits does not receive
    // it.
    auto surface = Mesh::New();
    surface->ShallowCopy(s->mesh);
    auto band = vtkSmartPointer<vtkFloatArray>::New();
    band->SetName(BAND_ARRAY);
    band->SetNumberOfTuples(surface->GetNumberOfCells());
    band->Fill(0.0);
    // The sizes are compared before indexing. Without a matching region all values stay 0 and the
    // surface is drawn in the plain result colour.
    if (region && region->band.size() == band->GetNumberOfTuples())
      for (Eigen::Index t = 0; t < region->band.size(); ++t)
        if (region->band[t]) band->SetValue(t, 1.0f);
    surface->GetCellData()->AddArray(band);
    SurfaceStyle style;
    style.name = "combine_result";
    style.opacity = opacity;
    style.pickable = false;
    ColorBy by;
    by.array = BAND_ARRAY;
    by.per_triangle = true;
    by.colors = {QColor(RESULT_COLOR), QColor(BAND_COLOR)};
    by.low = 0.0;
    by.high = 1.0;
    style.color_by = by;
    drawn.emplace_back(host.add_surface(surface, style));
    // The result takes A's place when committed and so is in A's own coordinates; following A puts
    // the preview where the object stands.
    host.follow(drawn.back(), a);
  }
  if (overlap_shown && triangles(overlap) > 0) {
    SurfaceStyle style;
    style.name = "combine_overlap";
    style.color = QColor(OVERLAP_COLOR);
    style.opacity = 0.6;
    style.pickable = false;
    drawn.emplace_back(host.add_surface(overlap, style));
    host.follow(drawn.back(), a);
  }
  if (region && !region->empty() && !s->adaptive) {
    DrawStyle style;
    style.color = QColor(SEAM_COLOR);
    style.line_width = 3.0;
    style.pickable = false;
    drawn.emplace_back(view->add_mesh(seam_lines(s->mesh, *region), "combine_seam", style));
    host.follow(drawn.back(), a);
  }
  view->render();
}

}  // namespace tovrik
