/*
 * Runs the automatic repair as a background job and shows its log, either as a preview or as a
 * committed change. run() takes a snapshot of the fields, starts the job and stores the result
 * together with the settings it was computed from. dry_run() only shows that result, while apply()
 * commits a stored one at once if the fields still give equal settings, and otherwise computes
 * first and commits when the job ends. Editing a field, or changing the object by more than a
 * move, cancels the job and drops the stored result, so that Apply does not commit a stale one.
 */
#include "tovrik/autorepair_tool.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <vtkPolyData.h>

#include "tovrik/buttons.h"
#include "tovrik/numbers.h"
#include "tovrik/operations.h"
#include "tovrik/spin.h"

namespace tovrik {

namespace {

QString count_text(std::int64_t n) { return QString::fromStdString(format_count(n)); }
QString yes_no(bool value) { return value ? "yes" : "no"; }

constexpr const char* PROMPT = "<i>Press Dry run to see what auto repair would change.</i>";

}  // namespace

AutoRepairTool::AutoRepairTool(ToolHost* window) : RepairTool("Auto Repair", window, PANEL_WIDTH) {
  QVBoxLayout* layout = column();
  target_label = add_label();
  cleanup_box = new QCheckBox("Clean up (duplicates, zero-area triangles, winding)", widget());
  islands_box = new QCheckBox("Remove small parts", widget());
  holes_box = new QCheckBox("Fill holes up to the size limit", widget());
  for (QCheckBox* box : {cleanup_box, islands_box, holes_box}) {
    // Checked before connecting: toggled would call invalidate(), which writes to log_view, and
    // that widget is created only at the end of this constructor.
    box->setChecked(true);
    connect(box, &QCheckBox::toggled, this, [this] { invalidate(); });
    layout->addWidget(box);
  }

  auto* form = new QFormLayout();
  island_field = new SpinBox(widget());
  island_field->setRange(0.01, 50.0);
  island_field->setDecimals(2);
  island_field->setSingleStep(1.0);
  island_field->setSuffix(" % of largest");
  // The field holds percent and the setting a share, so the default of 0.01 shows as 1.00. The
  // value is set before the signal is connected below, for the same reason as the check boxes.
  island_field->setValue(DEFAULT_ISLAND_FRACTION * 100.0);
  form->addRow("Small part:", island_field);
  hole_field = new SpinBox(widget());
  hole_field->setRange(0.0, 1000000000.0);
  hole_field->setDecimals(3);
  hole_field->setToolTip("Holes wider than this are treated as intentional openings and left open");
  form->addRow("Max hole size:", hole_field);
  for (SpinBox* field : {island_field, hole_field})
    connect(field, &QDoubleSpinBox::valueChanged, this, [this] { invalidate(); });
  layout->addLayout(form);

  auto* buttons = new QHBoxLayout();
  dry_run_button = new QPushButton("Dry run", widget());
  dry_run_button->setToolTip("Work out every step and show the log without changing the mesh");
  connect(dry_run_button, &QPushButton::clicked, this, [this] { dry_run(); });
  buttons->addWidget(dry_run_button);
  buttons->addStretch();
  done_button = new QPushButton("Done", widget());
  connect(done_button, &QPushButton::clicked, this, [this] { close_tool(); });
  buttons->addWidget(done_button);
  apply_button = primary(new QPushButton("Apply", widget()));
  connect(apply_button, &QPushButton::clicked, this, [this] { apply(); });
  buttons->addWidget(apply_button);
  layout->addLayout(buttons);

  log_view = new QTextBrowser(widget());
  log_view->setReadOnly(true);
  log_view->setOpenLinks(false);
  layout->addWidget(log_view, 1);

  watch(job_);
}

// ---- lifecycle ----

void AutoRepairTool::started() {
  // size_holes() blocks the field's signals, so the invalidate() below is what clears an earlier
  // result and shows the prompt.
  size_holes();
  target_label->setText(name_html() +
                        ". Runs the safe repairs in order and skips anything uncertain. Dry run first to read "
                        "what it would do.");
  invalidate();
}

// The result and its settings are set and cleared as a pair, because apply() reuses the one only
// by comparing the other.
void AutoRepairTool::closing() {
  result_.reset();
  result_settings_.reset();
}

void AutoRepairTool::object_changed() {
  // The result depends on the mesh alone: a move or turn keeps it.
  if (moved_only_now()) return;
  recorded_scale = placed();
  // Read before the cancel, which may already end the running state.
  const bool was_running = job_.running();
  job_.cancel();
  result_.reset();
  result_settings_.reset();
  // Only a stopped run is reported; otherwise the log stays as it is, so the text of a finished
  // run remains readable after the mesh changes.
  if (was_running) set_log("<i>Stopped: the object changed. Nothing was changed.</i>");
  later([this] { size_holes(); });
}

// ---- the length field ----

void AutoRepairTool::size_holes() {
  // object_changed() defers this call, and the panel may have been closed in the meantime.
  if (!active()) return;
  const ObjectPtr target = object();
  const double diagonal = mesh_diagonal() * placed();
  // Without a factor the field gets the default size for this object; with one, the value already
  // in the field is scaled, so a user's own limit survives a change of unit.
  const std::optional<double> factor = resize_factor(*target, sized_);
  // Setting the value here is not an edit by the user: with signals on, it would call invalidate()
  // and replace the log with the prompt. The previous blocking state is restored at the end.
  const bool blocked = hole_field->blockSignals(true);
  if (!factor) {
    fit_decimals(hole_field, diagonal * DEFAULT_MAX_HOLE_FRACTION);
    hole_field->setValue(round_default(diagonal * DEFAULT_MAX_HOLE_FRACTION));
  } else {
    scale_length(hole_field, *factor);
  }
  // One step is a hundredth of the placed diagonal: a diagonal of 200 gives a default limit of 20
  // and steps of 2. The floor keeps the step above zero for a mesh without extent.
  hole_field->setSingleStep(std::max(diagonal / 100.0, 1e-06));
  hole_field->setSuffix(" " + unit());
  hole_field->blockSignals(blocked);
  // Remembered for the next call, which compares the object with this sizing to find the factor.
  sized_ = sizing(*target);
}

// ---- computing ----

AutoRepairSettings AutoRepairTool::settings() const {
  AutoRepairSettings settings;
  settings.cleanup = cleanup_box->isChecked();
  settings.remove_islands = islands_box->isChecked();
  settings.fill_holes = holes_box->isChecked();
  settings.island_fraction = island_field->value() / 100.0;
  // Without an active panel or with the object gone from the scene there is no placed scale to ask
  // for, so lengths are taken as they stand. The active() test comes first because object_id() is
  // dereferenced after it.
  const double scale = active() && window()->scene.contains(*object_id()) ? placed() : 1.0;
  // The field shows the length as placed, but the repair measures in the mesh's own coordinates:
  // 10 in the field at a placed scale of 2 gives a limit of 5.
  settings.max_hole_size = hole_field->value() / scale;
  return settings;
}

// Replaces a job still running with a new one and calls follow_up with the result once it
// succeeds. A job that stops early leaves only its reason in the log and does not reach follow_up.
void AutoRepairTool::run(std::function<void(const AutoRepairResult&)> follow_up) {
  if (!active()) return;
  job_.cancel();
  // The job and the stored settings both use this one snapshot, so the result is filed under
  // exactly the values it was computed with.
  const AutoRepairSettings wanted = settings();
  const ShownLength scale(placed(), units_text(object()->units()));
  set_log(QString::fromUtf8("<i>Working…</i>"));
  const JobPtr job = run_job(
      job_, "Auto repair " + object()->name(),
      [wanted, scale](JobContext& context, vtkPolyData* mesh) {
        return std::any(auto_repair_job(context, mesh, wanted, scale));
      },
      [this, wanted, follow_up = std::move(follow_up)](const JobPtr& done) {
        result_ = done->result_as<AutoRepairResult>();
        result_settings_ = wanted;
        // A copy, since follow_up may commit, and a change of the object resets result_ while the
        // follow-up is still using the result.
        const AutoRepairResult result = *result_;
        follow_up(result);
      },
      [this](const JobPtr& stopped) {
        set_log(QString("<i>Stopped: %1. Nothing was changed.</i>")
                              .arg(QString::fromStdString(stopped->stop_reason())));
      },
      true, MeshHandoff::read_only);
  if (!job) set_log("<i>Not started. Nothing was changed.</i>");
}

void AutoRepairTool::dry_run() {
  run([this](const AutoRepairResult& result) { show_log(result, false); });
}

void AutoRepairTool::apply() {
  if (!active()) return;
  // The settings are compared field by field and exactly, so changing a value and setting it back
  // would match; invalidate() has dropped the result by then all the same.
  if (result_ && result_settings_ && *result_settings_ == settings()) {
    commit_result(*result_);
    return;
  }
  run([this](const AutoRepairResult& result) { commit_result(result); });
}

// Takes the result by value because the caller passes *result_, which object_changed() may reset
// during the commit.
void AutoRepairTool::commit_result(AutoRepairResult result) {
  if (!active()) return;
  const std::string id = *object_id();
  std::int64_t actions = 0;
  // A refused commit leaves the mesh alone, so the log is shown again under the dry run heading
  // rather than as applied.
  if (!commit([&] { actions = commit_auto_repair(window()->undo_stack, id, result); })) {
    show_log(result, false);
    return;
  }
  show_log(result, true);
  status(QString::fromUtf8("Auto repair applied %1 action(s). Undo with ⌘Z.").arg(actions), COMMIT_REFUSAL_MS);
}

void AutoRepairTool::invalidate() {
  job_.cancel();
  result_.reset();
  result_settings_.reset();
  set_log(PROMPT);
}

// ---- the log ----

void AutoRepairTool::set_log(const QString& html) {
  log_html_ = html;
  log_view->setHtml(html);
}

void AutoRepairTool::show_log(const AutoRepairResult& result, bool applied) {
  QString html = applied ? "<b>Applied</b>" : QString::fromUtf8("<b>Dry run — nothing has been changed yet</b>");
  html += "<table cellspacing='4'>";
  for (const RepairAction& action : result.log) {
    // The info mark and colour are the default; only done and skipped lines replace them. The
    // indexes rely on the order of MARKS: done, skipped, info.
    const char* mark = MARKS[2].mark;
    const char* colour = HINT_COLOR;
    if (action.status == DONE) {
      mark = MARKS[0].mark;
      colour = SUCCESS_COLOR;
    } else if (action.status == SKIPPED) {
      mark = MARKS[1].mark;
      colour = WARNING_COLOR;
    }
    // The four texts go into one arg() call, which fills all places in a single pass, so a percent
    // sign followed by a digit in a detail is not taken for a place. Step and detail are escaped
    // because the log is rendered as rich text.
    html += QString::fromUtf8("<tr><td style='color:%1'>%2</td><td><b>%3</b></td><td>%4</td></tr>")
                .arg(colour, QString::fromUtf8(mark), QString::fromStdString(action.step).toHtmlEscaped(),
                     QString::fromStdString(action.detail).toHtmlEscaped());
  }
  html += "</table>";
  html += _stats_table(result.before, result.after);
  // Also shown when the log holds nothing but notes, since changed() looks for a done line.
  if (!result.changed()) html += "<p>Nothing could be changed safely.</p>";
  set_log(html);
}

QString AutoRepairTool::_stats_table(const MeshStats& before, const MeshStats& after) {
  QString html = QString::fromUtf8("<p><b>Before → after</b></p><table cellspacing='4'>");
  auto row = [&html](const char* label, const QString& a, const QString& b) {
    html += QString::fromUtf8("<tr><td>%1</td><td align='right'>%2</td><td>→</td><td>%3</td></tr>").arg(label, a, b);
  };
  row("Vertices", count_text(before.vertices), count_text(after.vertices));
  row("Triangles", count_text(before.triangles), count_text(after.triangles));
  row("Separate parts", QString::number(before.parts), QString::number(after.parts));
  row("Holes", QString::number(before.holes), QString::number(after.holes));
  row("Non-manifold edges", QString::number(before.non_manifold_edges), QString::number(after.non_manifold_edges));
  row("Consistent winding", yes_no(before.oriented), yes_no(after.oriented));
  row("Faces outward", yes_no(before.outward), yes_no(after.outward));
  row("Watertight", yes_no(before.watertight()), yes_no(after.watertight()));
  return html + "</table>";
}

}  // namespace tovrik
