/*
 * Drives a panel that lets the user pick a fixed and a moving object, has a background job suggest
 * an alignment, previews it and commits it through the undo stack. Control runs from start to
 * run_fit, whose finished job stores its result with a key of the scene state it was computed
 * from; _report, _update_apply and _draw then present it. Preview and Apply both depend on
 * _current, which compares that key with the scene as it stands. A new selection goes through
 * _changed, which drops job, result and preview together. The scene itself is altered in apply;
 * until then just the display differs.
 */
#include "tovrik/autofit_tool.h"

#include <any>
#include <cmath>
#include <utility>

#include <Eigen/LU>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QVBoxLayout>
#include <vtkActor.h>
#include <vtkPolyData.h>

#include "tovrik/buttons.h"
#include "tovrik/numbers.h"
#include "tovrik/operations.h"
#include "tovrik/view.h"

namespace tovrik {

namespace {

QString number(double value, int digits) { return QString::fromStdString(format_plain(value, digits)); }

// A clause as a sentence: first letter upper case, a final full stop.
QString sentence(const std::string& clause) {
  QString text = QString::fromStdString(clause);
  // Indexing needs a first character, hence the guard. "low overlap" becomes "Low overlap."; an
  // empty clause comes out as a lone full stop.
  if (!text.isEmpty()) text[0] = text[0].toUpper();
  if (!text.endsWith('.')) text += '.';
  return text;
}

// The id comes from the row's data, not its label, so two objects with the same name stay
// distinct. An empty list has index -1 and gives nullopt.
std::optional<std::string> chosen(const QComboBox* box) {
  if (box->currentIndex() < 0) return std::nullopt;
  return box->currentData().toString().toStdString();
}

}  // namespace

AutoFitTool::AutoFitTool(ToolHost* window) : ToolPanel(QStringLiteral("Auto-Fit"), window, PANEL_WIDTH) {
  setObjectName(QStringLiteral("autofitTool"));
  auto* content = new QWidget(this);
  auto* layout = new QVBoxLayout(content);

  hint = new QLabel(QStringLiteral("Place the moving part roughly over the fixed one with Transform first; "
                                   "Fit then lines up the surface they share."),
                    content);
  hint->setWordWrap(true);
  layout->addWidget(hint);

  auto* form = new QFormLayout;
  fixed_box = new QComboBox(content);
  fixed_box->setToolTip(QStringLiteral("The part that stays where it is"));
  moving_box = new QComboBox(content);
  moving_box->setToolTip(QStringLiteral("The part that is moved onto the fixed one"));
  form->addRow(QStringLiteral("Fixed:"), fixed_box);
  form->addRow(QStringLiteral("Moving:"), moving_box);
  layout->addLayout(form);

  auto* buttons = new QHBoxLayout;
  fit_button = new QPushButton(QStringLiteral("Fit"), content);
  cancel_button = new QPushButton(QStringLiteral("Cancel"), content);
  apply_button = primary(new QPushButton(QStringLiteral("Apply"), content));
  buttons->addWidget(fit_button);
  buttons->addStretch(1);
  buttons->addWidget(cancel_button);
  buttons->addWidget(apply_button);
  layout->addLayout(buttons);

  verdict = new QLabel(content);
  verdict->setWordWrap(true);
  // _report writes HTML with coloured spans into this label and the one below.
  verdict->setTextFormat(Qt::RichText);
  layout->addWidget(verdict);
  report = new QLabel(content);
  report->setWordWrap(true);
  report->setTextFormat(Qt::RichText);
  layout->addWidget(report);
  checked_box = new QCheckBox(QStringLiteral("I checked the fit; apply it anyway"), content);
  checked_box->setVisible(false);
  layout->addWidget(checked_box);
  layout->addStretch(1);
  setWidget(content);

  // Connected last, once every widget that _changed and _update_apply touch has been created.
  connect(fixed_box, &QComboBox::currentIndexChanged, this, [this] { _changed(); });
  connect(moving_box, &QComboBox::currentIndexChanged, this, [this] { _changed(); });
  connect(fit_button, &QPushButton::clicked, this, [this] { run_fit(); });
  connect(cancel_button, &QPushButton::clicked, this, [this] { close_tool(); });
  connect(apply_button, &QPushButton::clicked, this, [this] { apply(); });
  connect(checked_box, &QCheckBox::toggled, this, [this] { _update_apply(); });
}

std::optional<std::string> AutoFitTool::fixed_id() const { return chosen(fixed_box); }
std::optional<std::string> AutoFitTool::moving_id() const { return chosen(moving_box); }

// Ends any earlier session first, so its job, result and preview cannot leak into the new one.
// With fewer than two objects the panel stays closed.
void AutoFitTool::start(const std::optional<std::string>& object_id) {
  close_tool();
  const Scene& scene = window()->scene;
  if (scene.size() < 2) {
    window()->statusBar()->showMessage(QStringLiteral("Auto-Fit needs at least two objects."), 6000);
    return;
  }
  open_ = true;
  // The second object is the default; index 1 exists because the scene holds at least two. A known
  // object_id replaces it.
  int moving = 1;
  if (object_id && scene.contains(*object_id)) moving = static_cast<int>(scene.index_of(*object_id));
  // The fixed part: a visible object near the moving one rather than the first in the list.
  const int fixed = static_cast<int>(
      scene.index_of(*default_partner(scene, scene.objects()[static_cast<std::size_t>(moving)]->id())));
  for (QComboBox* box : {fixed_box, moving_box}) {
    const QSignalBlocker blocker(box);
    box->clear();
  }
  fill_object_box(fixed_box, scene.objects());
  fill_object_box(moving_box, scene.objects());
  {
    // Setting the boxes one after the other would otherwise run _changed on a half-set pair,
    // perhaps the same object twice. It is called once below, when both are in place.
    const QSignalBlocker a(fixed_box);
    const QSignalBlocker b(moving_box);
    fixed_box->setCurrentIndex(fixed);
    moving_box->setCurrentIndex(moving);
  }
  show();
  raise();
  _changed();
}

// Does nothing on a closed panel, so start can call it unconditionally. Once job_ is empty, a late
// callback from the cancelled job no longer matches it and is ignored.
void AutoFitTool::close_tool() {
  if (!open_) return;
  if (job_) job_->cancel();
  job_.reset();
  _clear();
  open_ = false;
  result_.reset();
  result_key_.clear();
  hide();
}

void AutoFitTool::on_scene_event(EventKind kind, const std::string& object_id) {
  if (!open_) return;
  // The boxes still hold the id of an object that has just been removed, since they are not
  // refilled until later; that is how its removal is recognised here.
  if (object_id == fixed_id() || object_id == moving_id()) {
    if (kind == EventKind::removed) {
      close_tool();
      return;
    }
    if (kind == EventKind::changed) {
      // A running Fit ends stale by itself.
      if (!job_) _changed();
      return;
    }
  }
  if (kind == EventKind::added || kind == EventKind::removed || kind == EventKind::relabelled ||
      kind == EventKind::moved)
    _refill();
}

void AutoFitTool::_refill() {
  const auto objects = window()->scene.objects();
  // Read before refilling, because the boxes are the only record of the choice. Ids rather than
  // row numbers are compared afterwards, so an object that merely changes its row keeps the
  // current result.
  const auto fixed = fixed_id();
  const auto moving = moving_id();
  fill_object_box(fixed_box, objects);
  fill_object_box(moving_box, objects);
  // A chosen object that went (not one of the two: that closes the panel) changes
  // nothing; a list that now shows another object starts over.
  if (fixed_id() != fixed || moving_id() != moving) _changed();
}

// Describes what a fit depends on: for the fixed and then the moving object its id, revision and
// placement. Order matters, so swapping the two gives another key. An object no longer in the
// scene is left out, which makes the key shorter and unequal to a full one.
AutoFitTool::Key AutoFitTool::_key() const {
  Key key;
  const Scene& scene = window()->scene;
  for (const auto& id : {fixed_id(), moving_id()}) {
    if (!id || !scene.contains(*id)) continue;
    const Matrix4 t = scene.get(*id)->transform();
    std::array<double, 16> values{};
    // Row by row: i = 6 reads t(1, 2). The values are compared exactly, so even a tiny shift makes
    // a result stale.
    for (int i = 0; i < 16; ++i) values[i] = t(i / 4, i % 4);
    key.emplace_back(*id, scene.revision(*id).value_or(0), values);
  }
  return key;
}

bool AutoFitTool::_valid() const {
  const auto fixed = fixed_id();
  const auto moving = moving_id();
  return fixed && moving && *fixed != *moving;
}

bool AutoFitTool::_current() const { return result_ && result_key_ == _key(); }

// Returns the panel to its state before a fit. Run for a new selection, for a change to a chosen
// object and at the start of run_fit.
void AutoFitTool::_changed() {
  if (job_) job_->cancel();
  job_.reset();
  result_.reset();
  result_key_.clear();
  const bool valid = _valid();
  fit_button->setEnabled(valid);
  verdict->clear();
  report->setText(valid ? QStringLiteral("Press Fit to suggest an alignment.")
                        : QStringLiteral("Fixed and moving must be two different objects."));
  {
    // Consent given for one fit must not carry over to the next. Signals are blocked because
    // _update_apply follows anyway.
    const QSignalBlocker blocker(checked_box);
    checked_box->setChecked(false);
  }
  _update_apply();
  // With the result gone this just removes the preview and shows the moving object again.
  _draw();
}

// A confident fit enables Apply directly; an uncertain one shows the checkbox and waits for its
// tick; without a current, successful result both are off. result_ is dereferenced only after
// usable has proved that it exists.
void AutoFitTool::_update_apply() {
  const bool usable = open_ && _current() && result_->ok();
  checked_box->setVisible(usable && !result_->confident());
  apply_button->setEnabled(usable && (result_->confident() || checked_box->isChecked()));
}

void AutoFitTool::run_fit() {
  if (!open_ || !_valid()) return;
  // Cancels a fit still running and clears the old result, so a second press starts afresh.
  _changed();
  // Taken together with the copies below, so it describes exactly what the worker gets. If an
  // input changes during the run, the stored key no longer matches, and there is neither a preview
  // nor an enabled Apply.
  const Key key = _key();
  report->setText(QStringLiteral("Fitting…"));
  ToolHost& host = *window();
  const ObjectPtr fixed = host.scene.get(*fixed_id());
  const ObjectPtr moving = host.scene.get(*moving_id());
  // Copies for the worker; the placements go as matrices in the fixed object's unit.
  Mesh fixed_mesh = deep_copy(fixed->mesh());
  Mesh moving_mesh = deep_copy(moving->mesh());
  // Both placements use the fixed object's unit, so the result's lengths come out in it too, and
  // _report formats them with it. A moving part in inches over a fixed one in millimetres is
  // fitted in millimetres.
  const Matrix4 fixed_matrix = world_transform_in_units(*fixed, fixed->units());
  const Matrix4 moving_matrix = world_transform_in_units(*moving, fixed->units());
  JobOptions options;
  options.inputs = {fixed->id(), moving->id()};
  options.on_done = [this, key](const JobPtr& job) {
    // A job dropped by _changed or close_tool finds job_ empty or holding a newer job, and must
    // not overwrite the panel.
    if (job != job_) return;
    // Cleared first: while job_ is set, on_scene_event ignores changes to the chosen objects.
    job_.reset();
    result_ = job->result_as<FitResult>();
    result_key_ = key;
    _report();
    _update_apply();
    _draw();
  };
  options.on_abandoned = [this](const JobPtr& job) {
    if (job != job_) return;
    job_.reset();
    report->setText(QStringLiteral("Not fitted: %1. Press Fit again.").arg(QString::fromStdString(job->stop_reason())));
  };
  job_ = host.run_job(
      "Auto-Fit " + moving->name() + " to " + fixed->name(),
      JobFunction([fixed_mesh, fixed_matrix, moving_mesh, moving_matrix](JobContext& ctx) -> std::any {
        return autofit_job(ctx, fixed_mesh, fixed_matrix, moving_mesh, moving_matrix);
      }),
      std::move(options));
  // Without a job nothing else would replace the "Fitting…" text.
  if (!job_) report->setText(QStringLiteral("Not fitted. Press Fit again."));
}

void AutoFitTool::_report() {
  if (!result_) return;
  const FitResult& r = *result_;
  if (!r.ok()) {
    verdict->setText(QStringLiteral("<b style='color:%1'>No fit</b>").arg(CAUTION));
    // Both values go into one arg call, which substitutes in a single pass, so a percent sign in
    // the error text is not taken for a place marker.
    report->setText(QStringLiteral("<span style='color:%1'>⚠ %2</span>").arg(CAUTION, sentence(r.error)));
    return;
  }
  verdict->setText(r.confident()
                       ? QStringLiteral("<b style='color:%1'>✓ Confident fit</b>").arg(GOOD)
                       : QStringLiteral("<b style='color:%1'>⚠ Uncertain fit — check it before applying</b>").arg(CAUTION));
  const auto fixed = fixed_id();
  const Units unit = window()->scene.get(*fixed)->units();
  // The last marker is followed by a literal percent sign: an overlap of 0.846 rounds to 85 and
  // reads "85%".
  QString text = QStringLiteral("Moves the part by %1 and turns it %2°.<br>Error where they overlap: %3 "
                                "(sample spacing %4); overlap %5%.")
                     .arg(length_text(r.translation, unit), number(r.rotation, 2), length_text(r.rms, unit),
                          length_text(r.spacing, unit, 2), QString::number(std::lround(r.overlap * 100.0)));
  for (const std::string& warning : r.warnings)
    text += QStringLiteral("<br><span style='color:%1'>⚠ %2</span>").arg(CAUTION, sentence(warning));
  report->setText(text);
}

void AutoFitTool::_clear() {
  ToolHost& host = *window();
  for (const auto& actor : drawn) host.plotter->remove_actor(actor);
  drawn.clear();
  if (hidden_) {
    // Copied out because reset destroys the stored id, which the next line still needs. The object
    // may be gone already, as when its removal closes the panel, hence the check.
    const std::string id = *hidden_;
    hidden_.reset();
    if (host.scene.contains(id)) host.set_object_actor_visible(id, true);
  }
  host.plotter->render();
}

// Rebuilds the preview from nothing each time: the moving mesh appears faintly where it is now and
// solid where the fit would put it, while the real object is hidden. _clear undoes all of it.
void AutoFitTool::_draw() {
  _clear();
  if (!open_ || !_current() || !result_->ok()) return;
  ToolHost& host = *window();
  const ObjectPtr fixed = host.scene.get(*fixed_id());
  const ObjectPtr moving = host.scene.get(*moving_id());
  const Matrix4 fitted = fitted_transform(*fixed, *moving, result_->delta);
  // The fitted pose relative to the object's present placement, so that transform * moved =
  // fitted. If the placement shifts by 10 along X and the fitted one by 12, moved shifts by 2.
  const Matrix4 moved = moving->transform().inverse() * fitted;
  hidden_ = moving->id();
  host.set_object_actor_visible(moving->id(), false);

  SurfaceStyle ghost;
  ghost.name = "autofit_ghost";
  ghost.color = QColor(GHOST_COLOR);
  ghost.opacity = 0.25;
  ghost.pickable = false;
  drawn.emplace_back(host.add_surface(moving->mesh(), ghost));
  host.follow(drawn.back(), moving->id());
  SurfaceStyle surface;
  surface.name = "autofit_fitted";
  surface.color = QColor(FITTED_COLOR);
  surface.pickable = false;
  drawn.emplace_back(host.add_surface(moving->mesh(), surface));
  host.follow(drawn.back(), moving->id(), moved);
  host.plotter->render();
}

// Tests the conditions again rather than relying on the button, whose state dates from the last
// _update_apply; the scene key is compared afresh here.
void AutoFitTool::apply() {
  if (!open_ || !_current() || !result_->ok()) return;
  if (!result_->confident() && !checked_box->isChecked()) return;
  ToolHost& host = *window();
  // The id and matrix are held in locals, so they stay valid even if scene events during the
  // commit clear result_. The matrix comes from the same call as in _draw, so what was previewed
  // is what gets committed.
  const std::string moving_id = *this->moving_id();
  const Matrix4 matrix =
      fitted_transform(*host.scene.get(*fixed_id()), *host.scene.get(moving_id), result_->delta);
  try {
    commit_autofit(host.undo_stack, moving_id, matrix);
  } catch (const ObjectLockedError& error) {
    host.statusBar()->showMessage(QString::fromStdString(error.what()) + QStringLiteral(". Unlock it first."), 6000);
    // The panel stays open here, so a locked object does not cost the user the session.
    return;
  }
  host.statusBar()->showMessage(QStringLiteral("Auto-Fit applied. Undo with ⌘Z."), 6000);
  close_tool();
}

}  // namespace tovrik
