/*
 * Offers the topology cleanup of one object as a panel and carries each request through computing,
 * showing and committing. The fields and the object's state are condensed into a key, and run()
 * looks for that key in the checked result, then in the running job, before it computes anything.
 * Check and Apply go through the same run() and differ in the follow-up and the flag they hand
 * over. A change of a field or the object passes through invalidate(), which cancels the job and
 * drops the checked result. Follow-up, flag and job key describe the one job slot and are set
 * together before a job starts.
 */
#include "tovrik/cleanup_tool.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>
#include <vtkPolyData.h>

#include "tovrik/buttons.h"
#include "tovrik/numbers.h"
#include "tovrik/operations.h"
#include "tovrik/spin.h"

namespace tovrik {

namespace {

QString count_text(std::int64_t n) { return QString::fromStdString(format_count(n)); }

QCheckBox* check_box(QWidget* parent, const char* text, const char* tooltip = nullptr) {
  auto* box = new QCheckBox(text, parent);
  box->setChecked(true);
  if (tooltip) box->setToolTip(tooltip);
  return box;
}

}  // namespace

// Transform and tolerance are compared exactly. A key that differs in the last digit only costs a
// new computation, while a loose comparison could commit a result made for other settings.
bool CleanupTool::Key::operator==(const Key& other) const {
  return revision == other.revision && transform == other.transform && merge == other.merge &&
         tolerance == other.tolerance && zero_area == other.zero_area && duplicates == other.duplicates &&
         winding == other.winding;
}

CleanupTool::CleanupTool(ToolHost* window) : RepairTool("Clean Up", window, PANEL_WIDTH) {
  QVBoxLayout* layout = column();
  target_label = add_label();

  merge_box = check_box(widget(), "Merge duplicate vertices closer than",
                        "Joins vertices that sit on top of each other, e.g. in STL files where every triangle "
                        "has its own corners");
  layout->addWidget(merge_box);
  auto* tolerance_row = new QHBoxLayout();
  tolerance_row->addSpacing(24);
  tolerance_field = new SpinBox(widget());
  tolerance_field->setRange(0.0, 1000000.0);
  tolerance_field->setDecimals(6);
  tolerance_field->setToolTip("Vertices further apart than this are never merged, so separate surfaces stay separate");
  // The field takes the row's width: a tolerance sized from a small object needs many
  // decimals.
  tolerance_row->addWidget(tolerance_field, 1);
  unit_label = new QLabel(widget());
  tolerance_row->addWidget(unit_label);
  layout->addLayout(tolerance_row);
  zero_area_box = check_box(widget(), "Remove zero-area triangles");
  duplicates_box = check_box(widget(), "Remove duplicate triangles");
  winding_box = check_box(widget(), "Fix triangle winding (outward when closed)");
  for (QCheckBox* box : {zero_area_box, duplicates_box, winding_box}) layout->addWidget(box);
  for (QCheckBox* box : {merge_box, zero_area_box, duplicates_box, winding_box})
    connect(box, &QCheckBox::toggled, this, [this] { invalidate(); });
  connect(tolerance_field, &QDoubleSpinBox::valueChanged, this, [this] { invalidate(); });

  auto* buttons = new QHBoxLayout();
  check_button = new QPushButton("Check", widget());
  check_button->setToolTip("Show what the cleanup would change, without changing it");
  connect(check_button, &QPushButton::clicked, this, [this] { check(); });
  buttons->addWidget(check_button);
  buttons->addStretch();
  done_button = new QPushButton("Done", widget());
  connect(done_button, &QPushButton::clicked, this, [this] { close_tool(); });
  buttons->addWidget(done_button);
  apply_button = primary(new QPushButton("Apply", widget()));
  connect(apply_button, &QPushButton::clicked, this, [this] { apply(); });
  buttons->addWidget(apply_button);
  layout->addLayout(buttons);
  report_label = add_label();
  layout->addStretch();

  watch(job_);
}

// Static, so the worker that runs it has no access to the panel's fields; what it needs arrives in
// the options. The context stays unnamed because cleanup() takes none, so no progress or
// cancellation check happens in here.
CleanupResult CleanupTool::_cleanup(JobContext&, vtkPolyData* mesh, const CleanupSettings& options) {
  return cleanup(mesh, options);
}

// ---- lifecycle ----

void CleanupTool::started() {
  size_tolerance();
  const ObjectPtr target = object();
  target_label->setText(QString("%1 — %2 vertices, %3 triangles. Choose the repairs, then Check to see what would change.")
                            .arg(name_html(), count_text(target->mesh()->GetNumberOfPoints()),
                                 count_text(target->mesh()->GetNumberOfCells())));
  report_label->clear();
}

void CleanupTool::closing() {
  checked_.reset();
  applying_ = false;
}

void CleanupTool::object_changed() {
  // Any change of the object, a move included, outdates what was computed.
  invalidate();
  // Runs after the current change has been dealt with, by which time the panel may have closed;
  // size_tolerance() therefore tests active() first.
  later([this] { size_tolerance(); });
}

// ---- the length field ----

double CleanupTool::placed_diagonal() const { return std::max(mesh_diagonal(), 1e-30) * placed(); }

// Without a resize factor the field gets the default: a placed diagonal of 200 gives 200 × 1e-6 =
// 0.0002 before rounding. With a factor the length already in the field is scaled, so a typed
// value survives. The old sizing is needed for that factor, which is why sized_ is replaced last.
void CleanupTool::size_tolerance() {
  if (!active()) return;
  const ObjectPtr target = object();
  const double diagonal = placed_diagonal();
  const std::optional<double> factor = resize_factor(*target, sized_);
  // Setting the value would otherwise emit valueChanged and reach invalidate(), which cancels a
  // job and clears the report.
  const bool blocked = tolerance_field->blockSignals(true);
  if (!factor) {
    fit_decimals(tolerance_field, diagonal * DEFAULT_MERGE_TOLERANCE);
    tolerance_field->setValue(round_default(diagonal * DEFAULT_MERGE_TOLERANCE));
  } else {
    scale_length(tolerance_field, *factor);
  }
  tolerance_field->setSingleStep(diagonal * DEFAULT_MERGE_TOLERANCE);
  tolerance_field->blockSignals(blocked);
  unit_label->setText(unit());
  sized_ = sizing(*target);
}

// ---- computing ----

CleanupTool::Key CleanupTool::key() const {
  // Needs an object: the id is dereferenced unchecked, and check() and apply() test active()
  // before they get here.
  Key key;
  key.revision = window()->scene.revision(*object_id()).value_or(0);
  key.transform = object()->transform();
  key.merge = merge_box->isChecked();
  key.tolerance = tolerance_field->value();
  key.zero_area = zero_area_box->isChecked();
  key.duplicates = duplicates_box->isChecked();
  key.winding = winding_box->isChecked();
  return key;
}

// The follow-up runs before the return when the result is at hand or computed here, and later from
// the job's callback otherwise.
bool CleanupTool::run(FollowUp follow_up, bool applying) {
  const Key wanted = key();
  if (checked_ && checked_->key == wanted) {
    // A copy, because a follow-up that commits changes the object, and the resulting invalidate()
    // empties checked_ while the follow-up is still using the result.
    const CleanupResult result = checked_->result;
    follow_up(result);
    return true;
  }
  if (job_.running() && job_key_ == wanted) {
    // A Check of the same key is under way: an Apply takes it over.
    if (applying) {
      follow_up_ = std::move(follow_up);
      applying_ = true;
      report_label->setText(QString::fromUtf8("Cleaning up…"));
    }
    return false;
  }
  job_.cancel();
  applying_ = false;
  CleanupSettings options;
  // Example: 0.002 typed for a mesh of diagonal 50 placed at scale 2 gives 0.002 / 100 = 2e-5.
  // cleanup() applies that share to the mesh's own diagonal, 50 × 2e-5 = 0.001, which is 0.002 as
  // placed. The lower bound in placed_diagonal() keeps the division away from zero.
  options.merge_vertices = wanted.merge;
  // The typed length as placed, as a share of the placed diagonal.
  options.merge_tolerance = wanted.tolerance / placed_diagonal();
  options.degenerate_faces = wanted.zero_area;
  options.duplicate_faces = wanted.duplicates;
  options.orient = wanted.winding;
  options.scale = placed();

  const ObjectPtr target = object();
  if (scan_in_background(*window(), *target)) {
    follow_up_ = std::move(follow_up);
    applying_ = applying;
    job_key_ = wanted;
    const JobPtr job = run_job(
        job_, "Clean up " + target->name(),
        [options](JobContext& context, vtkPolyData* mesh) { return std::any(_cleanup(context, mesh, options)); },
        [this](const JobPtr& done) {
          // Cleared before the follow-up, so that the invalidate() caused by a successful commit
          // does not report a cancelled Apply.
          applying_ = false;
          checked_ = Checked{job_key_, done->result_as<CleanupResult>()};
          const CleanupResult result = checked_->result;
          if (follow_up_) follow_up_(result);
        },
        [this](const JobPtr& stopped) {
          applying_ = false;
          report_label->setText(QString("Stopped: %1. Nothing was changed.")
                                    .arg(QString::fromStdString(stopped->stop_reason())));
        },
        false, MeshHandoff::read_only);
    if (job) {
      report_label->setText(applying ? QString::fromUtf8("Cleaning up…") : QString::fromUtf8("Checking…"));
      return false;
    }
    applying_ = false;
    // The parameter was emptied by the move above; the job that did not start has no use for the
    // follow-up, so it is taken back for the direct run.
    follow_up = std::move(follow_up_);
  }
  // A Clean Up is never refused: with a full queue it runs at once.
  checked_ = Checked{wanted, cleanup(target->mesh(), options)};
  const CleanupResult result = checked_->result;
  follow_up(result);
  return true;
}

std::optional<CleanupReport> CleanupTool::check() {
  if (!active()) return std::nullopt;
  // False means that a job is computing; its callback will show the report.
  if (!run([this](const CleanupResult& result) { show_report(result.report, false); }, false)) return std::nullopt;
  return checked_ ? std::optional<CleanupReport>(checked_->result.report) : std::nullopt;
}

void CleanupTool::apply() {
  if (!active()) return;
  run([this](const CleanupResult& result) { commit_result(result); }, true);
}

void CleanupTool::commit_result(CleanupResult result) {
  // A job can finish some time after Apply was pressed, so the panel's state is tested again here.
  if (!active()) return;
  const std::string id = *object_id();
  if (!commit([&] { commit_cleanup(window()->undo_stack, id, result.mesh, result.report); })) {
    show_report(result.report, false);
    return;
  }
  // The commit's own change has dropped the checked result and cleared the report.
  show_report(result.report, true);
  status(QString::fromUtf8("Cleanup applied. Undo with ⌘Z."), COMMIT_REFUSAL_MS);
}

void CleanupTool::invalidate() {
  // Read before the cancel and the reset below, which would erase the answer. Only a lost Apply is
  // worth a message; a lost Check just leaves an empty report.
  const bool was_applying = job_.running() && applying_;
  job_.cancel();
  applying_ = false;
  checked_.reset();
  if (was_applying)
    report_label->setText(APPLY_CANCELLED);
  else
    report_label->clear();
}

void CleanupTool::show_report(const CleanupReport& report, bool applied) {
  QStringList lines;
  lines << (applied ? "<b>Applied:</b>" : "<b>Would change:</b>");
  // A filled bullet marks a step that changed something, a hollow one a step that found nothing.
  // The message is escaped because the label receives it inside rich text.
  for (const StepReport& step : report.steps)
    lines << QString::fromUtf8(step.changed != 0 ? "• %1" : "◦ %1")
                 .arg(QString::fromStdString(step.message).toHtmlEscaped());
  lines << QString::fromUtf8("Vertices %1 → %2, triangles %3 → %4.")
               .arg(count_text(report.vertices_before), count_text(report.vertices_after),
                    count_text(report.faces_before), count_text(report.faces_after));
  if (report.non_manifold_before > 0 || report.non_manifold_after > 0)
    lines << coloured(QString::fromUtf8("⚠ Non-manifold edges (more than two triangles on one edge): %1 → %2. "
                                        "These are reported, not changed.")
                          .arg(count_text(report.non_manifold_before), count_text(report.non_manifold_after)),
                      WARNING_COLOR);
  else
    lines << "No non-manifold edges.";
  if (!report.oriented_after)
    lines << coloured(QString::fromUtf8("⚠ Winding is still inconsistent (parts joined through non-manifold edges)."),
                      WARNING_COLOR);
  if (!report.changed()) lines << "Nothing to change.";
  report_label->setText(lines.join("<br>"));
}

}  // namespace tovrik
