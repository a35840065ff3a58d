/*
 * Runs a panel's mesh job, shows its outcome in place of the object and commits it as an undo
 * step. Both Preview and Apply go through _run, which stores the finished result beside the
 * settings key taken when the job started; Apply reuses that result while the key still matches.
 * Changes to settings, and object changes that affect the result, lead to _changed, which cancels
 * the job and drops the result before anything is redrawn. The two panels at the end supply the
 * job, the report, the result mesh and the undo label, and Make Solid also sizes its settings from
 * the mesh.
 */
#include "tovrik/rebuild_tool.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QStringList>
#include <QVBoxLayout>
#include <vtkActor.h>
#include <vtkPolyData.h>

#include "tovrik/autorepair.h"
#include "tovrik/holes.h"
#include "tovrik/buttons.h"
#include "tovrik/intersections.h"
#include "tovrik/numbers.h"
#include "tovrik/operations.h"
#include "tovrik/preview_tool.h"
#include "tovrik/solidify.h"
#include "tovrik/spin.h"
#include "tovrik/view.h"

namespace tovrik {

namespace {

constexpr const char* WORKING = "Working… (the status bar shows the progress)";
// How long the outcome of Apply stays in the status bar.
constexpr int APPLY_MESSAGE_MS = 6000;

QString count_text(std::int64_t n) { return QString::fromStdString(format_count(n)); }

// Escapes text for the rich-text labels: a "<" in a note or an error message would otherwise be
// read as markup.
QString plain(const std::string& text) { return QString::fromStdString(text).toHtmlEscaped(); }

}  // namespace

// ==== RebuildTool ====

RebuildTool::RebuildTool(const QString& title, const QString& intro, bool mesh_only, ToolHost* window)
    : RepairTool(title, window, PANEL_WIDTH), mesh_only_(mesh_only) {
  QVBoxLayout* layout = column();
  object_line = add_label();
  intro_label = add_label();
  intro_label->setTextFormat(Qt::PlainText);
  intro_label->setText(intro);

  // Placed while still empty, to hold its position above the grid line and the buttons; the
  // derived panel's constructor adds the rows afterwards.
  form_ = new QFormLayout();
  layout->addLayout(form_);
  grid_line = add_label();

  auto* buttons = new QHBoxLayout();
  preview_button = new QPushButton("Preview", widget());
  preview_button->setToolTip("Compute the result and show it in place of the object");
  done_button = new QPushButton("Done", widget());
  apply_button = primary(new QPushButton("Apply", widget()));
  buttons->addWidget(preview_button);
  buttons->addStretch();
  buttons->addWidget(done_button);
  buttons->addWidget(apply_button);
  layout->addLayout(buttons);
  connect(preview_button, &QPushButton::clicked, this, [this] { preview(); });
  connect(done_button, &QPushButton::clicked, this, [this] { close_tool(); });
  connect(apply_button, &QPushButton::clicked, this, [this] { apply(); });

  show_original = new QCheckBox("Show original", widget());
  // Toggling redraws and leaves result_ alone, so switching back and forth costs no new job.
  connect(show_original, &QCheckBox::toggled, this, [this] { _draw(); });
  layout->addWidget(show_original);

  report = add_label();
  layout->addStretch();
  watch(job_);
}

// ---- lifecycle ----

void RebuildTool::started() {
  const ObjectPtr target = object();
  // The defaults come first because the grid line written below reads the settings boxes. The
  // sizing kept next is what _follow_units later measures a change of unit against.
  _set_defaults(*target);
  sized_ = sizing(*target);
  _write_object_line(*target);
  report->clear();
  grid_line->setText(_grid_text(*target));
}

void RebuildTool::_write_object_line(const SceneObject& target) {
  // One arg call with all three strings fills the places in a single pass, so an object name that
  // contains "%2" is not itself filled in.
  object_line->setText(QString::fromUtf8("%1 — %2 triangles, %3.")
                           .arg(bold_name(target.name()), count_text(target.mesh()->GetNumberOfCells()),
                                QString::fromStdString(units_text(target.units()))));
}

void RebuildTool::closing() {
  applying_ = false;
  const std::string id = *object_id();
  // The object may already have left the scene, and then there is no actor to bring back.
  // Otherwise it must be shown again, since a preview may have hidden it.
  if (window()->scene.contains(id)) window()->set_object_actor_visible(id, true);
  result_.reset();
  result_key_.reset();
  // Without the blocker, unticking the box would call _draw and render in the middle of closing.
  const QSignalBlocker block(show_original);
  show_original->setChecked(false);
}

void RebuildTool::object_changed() {
  // A result of the mesh alone survives a move or turn at the same placed scale.
  if (mesh_only_ && moved_only_now()) return;
  // From here on the result no longer fits the object. The new scale is recorded and the lines and
  // the drawing are refreshed at once; converting the length settings is left to _follow_units.
  recorded_scale = placed();
  _write_object_line(*object());
  _changed();
  later([this] { _follow_units(); });
}

// Converts the length settings after a change of unit. For example, going from millimetres to
// centimetres gives the factor 0.1, and a gap of 2 becomes 0.2. The new sizing is stored before
// the factor is used, so the next change is measured from here and no factor is applied twice.
void RebuildTool::_follow_units() {
  const ObjectPtr target = object();
  const std::optional<double> factor = resize_factor(*target, sized_);
  sized_ = sizing(*target);
  if (factor && *factor != 1.0) {
    _rescale(*target, *factor);
    // The refresh in object_changed still used the old numbers; this one writes the grid line from
    // the converted settings.
    _changed();
  }
}

// ---- settings ----

void RebuildTool::_changed() {
  // Read before the cancel and the reset below, which would both make it false. It decides whether
  // the report tells the user that an Apply was cancelled or is just cleared.
  const bool was_apply = applying_ && job_.running();
  job_.cancel();
  applying_ = false;
  result_.reset();
  result_key_.reset();
  // Without an active object the state is still dropped, but the grid line and the drawing need an
  // object to work from.
  if (!active()) return;
  grid_line->setText(_grid_text(*object()));
  report->setText(was_apply ? QString(APPLY_CANCELLED) : QString());
  _draw();
}

QSpinBox* RebuildTool::_detail_box() {
  auto* box = new QSpinBox(widget());
  box->setRange(32, 400);
  box->setSingleStep(25);
  box->setValue(DEFAULT_DETAIL);
  box->setSuffix(" voxels");
  box->setToolTip("Voxels along the longest side. More keeps finer detail but takes longer and uses more memory.");
  // Connected last, so that setting the range and the starting value above does not call _changed.
  connect(box, &QSpinBox::valueChanged, this, [this] { _changed(); });
  return box;
}

QString RebuildTool::_voxel_text(const SceneObject& target, int detail, double pad) const {
  vtkPolyData* mesh = target.mesh();
  const double voxel = spacing_for(mesh, detail);
  // The grid as the job builds it, its pad included.
  const double count = voxel_count(mesh, voxel, pad);
  // The spacing is in the mesh's own coordinates, so it is multiplied by the placed scale for
  // display: 0.5 at scale 2 reads as 1. The count is given in millions, so 12,340,000 becomes
  // 12.34 before formatting.
  QString text = QString("Voxel size %1, about %2 million voxels.")
                     .arg(length_text(voxel * placed_scale(target), target.units()),
                          QString::fromStdString(format_fixed(count / 1e6, 1)));
  // A count of exactly MAX_VOXELS gets no warning, the same limit that _fit_detail accepts.
  if (count > static_cast<double>(MAX_VOXELS)) text += "<br>" + warning("Too many voxels: lower the detail.");
  // The note is tied to the lowered number, not to the moment: it goes when the user picks another
  // detail and returns when they go back to that one.
  if (lowered_box_ && lowered_box_->value() == lowered_to_ && detail == lowered_to_)
    text += "<br>" + coloured(QString("The detail was lowered from %1 to %2 voxels: at %1 the grid would need %3 "
                                      "million voxels, and the most is %4 million.")
                                  .arg(lowered_from_)
                                  .arg(lowered_to_)
                                  .arg(QString::fromStdString(format_fixed(lowered_voxels_ / 1e6, 0)),
                                       QString::fromStdString(format_fixed(MAX_VOXELS / 1e6, 0))),
                              HINT_COLOR);
  return text;
}

int RebuildTool::_fit_detail(QSpinBox* box, const SceneObject& target, const std::function<double(int)>& pad) {
  vtkPolyData* mesh = target.mesh();
  // The pad is worked out anew for the detail being tried, because it can change with the voxel
  // size.
  auto needed = [&](int detail) { return voxel_count(mesh, spacing_for(mesh, detail), pad(detail)); };
  // Forgets the note of an earlier lowering, so an object that fits at once does not inherit it.
  lowered_box_ = nullptr;
  const int shown = box->value();
  const double at_shown = needed(shown);
  if (at_shown <= static_cast<double>(MAX_VOXELS)) return shown;
  // Goes down one voxel at a time, so the first detail that fits is the largest one: from 200, if
  // 181 is too much and 180 fits, it stops at 180. The box's minimum ends the search even when
  // that grid is still too large, and then _voxel_text shows its warning.
  int detail = shown;
  while (detail > box->minimum() && needed(detail) > static_cast<double>(MAX_VOXELS)) --detail;
  const QSignalBlocker block(box);
  box->setValue(detail);
  lowered_box_ = box;
  lowered_from_ = shown;
  lowered_voxels_ = at_shown;
  lowered_to_ = detail;
  return detail;
}

SpinBox* RebuildTool::_length_box() {
  auto* box = new SpinBox(widget());
  box->setDecimals(4);
  box->setRange(0.0001, 1000000.0);
  connect(box, &QDoubleSpinBox::valueChanged, this, [this] { _changed(); });
  return box;
}

std::optional<std::int64_t> RebuildTool::_target(const SceneObject& target, bool checked) {
  if (!checked) return std::nullopt;
  // The floor keeps small meshes from being reduced too far: 5,000 triangles give 20,000, while
  // 80,000 stay 80,000. The template argument is spelled out because std::max needs both values to
  // have one type.
  return std::max<std::int64_t>(target.mesh()->GetNumberOfCells(), 20000);
}

QString RebuildTool::_volume(double value) {
  // The size is tested without its sign, so -250.4 is also rounded to a whole number, -250.
  if (std::abs(value) >= 100.0) return count_text(static_cast<std::int64_t>(std::llround(value)));
  return QString::fromStdString(format_plain(value, 3));
}

// ---- jobs ----

void RebuildTool::_run(std::function<void(const std::any&)> then) {
  job_.cancel();
  applying_ = false;
  const ObjectPtr target = object();
  // The key and the job's arguments are both taken now, from the same settings, so the stored key
  // describes what the job really computed.
  const Key key = _key();
  JobArgs args = _job_args(*target);
  report->setText(WORKING);
  const JobPtr job = run_job(
      job_, args.label + " " + target->name(), std::move(args.function),
      [this, key, then = std::move(then)](const JobPtr& done) {
        // Cleared before the continuation runs, because that may commit and close the panel.
        applying_ = false;
        result_ = done->result();
        result_key_ = key;
        then(result_);
      },
      [this](const JobPtr& stopped) {
        applying_ = false;
        report->setText(QString("Stopped: %1. Nothing was changed.").arg(plain(stopped->stop_reason())));
      },
      mesh_only_);
  // No job was started, so neither callback will replace the "Working…" text; this does.
  if (!job) report->setText(QUEUE_FULL);
}

void RebuildTool::preview() {
  if (!active()) return;
  _run([this](const std::any& result) {
    report->setText(_report(result));
    _draw();
  });
}

void RebuildTool::apply() {
  if (!active()) return;
  // Compares the settings as numbers, so a finished preview is committed without a second run. A
  // panel without settings has an empty key, which equals itself, and its preview is reused too.
  if (result_.has_value() && result_key_ && *result_key_ == _key()) {
    _commit(result_);
    return;
  }
  _run([this](const std::any& result) { _commit(result); });
  // Set after _run, which clears the flag at its start. The check keeps it false when the queue
  // refused the job.
  if (job_.running()) applying_ = true;
}

// Takes the result by value on purpose: callers pass result_, which the commit's change event
// resets while this method still needs the result.
void RebuildTool::_commit(std::any result) {
  if (!active()) return;
  const QString reason = _can_apply(result);
  if (!reason.isEmpty()) {
    // When Apply ran its own job the report still says "Working…", so the result's report is
    // written here. The panel stays open.
    report->setText(_report(result));
    status(reason, APPLY_MESSAGE_MS);
    return;
  }
  const std::string id = *object_id();
  const QString title = windowTitle();
  auto refused = [&](const std::exception& error) {
    // setText replaces the whole label, so it has to come before show_refusal, which is given the
    // same label.
    report->setText(_report(result));
    show_refusal(report, error);
    status(QString::fromUtf8(error.what()), APPLY_MESSAGE_MS);
  };
  try {
    // A locked object and a refused edit are turned into messages and leave the panel open; other
    // exceptions pass on to the caller.
    commit_rebuild(window()->undo_stack, id, _result_mesh(result), _undo_label(result).toStdString());
  } catch (const ObjectLockedError& error) {
    refused(error);
    return;
  } catch (const std::invalid_argument& error) {
    refused(error);
    return;
  }
  // The commit's own change event has dropped the result; the panel closes.
  status(QString::fromUtf8("%1 applied. Undo with ⌘Z.").arg(title), APPLY_MESSAGE_MS);
  close_tool();
}

// ---- drawing ----

std::vector<RebuildTool::PreviewPart> RebuildTool::_preview_parts(const std::any& result) const {
  SurfaceStyle style;
  style.color = QColor(PREVIEW_COLOR);
  return {{_result_mesh(result), style}};
}

void RebuildTool::_draw() {
  _draw_parts();
  window()->plotter->render();
}

void RebuildTool::_draw_parts() {
  // The old drawings go first, or each redraw would add its surfaces on top of the last ones.
  remove_drawings();
  if (!active()) return;
  const std::string id = *object_id();
  const bool shown = result_.has_value() && !show_original->isChecked();
  // The object and its preview swap places: exactly one of them is visible. This also brings the
  // object back when the result was dropped.
  window()->set_object_actor_visible(id, !shown);
  if (!shown) return;
  for (auto& [mesh, style] : _preview_parts(result_)) {
    // Overrides whatever the panel chose, so picking in the view does not hit a preview surface.
    // It changes a copy, since _preview_parts returns its list by value.
    style.pickable = false;
    vtkActor* actor = window()->add_surface(mesh, style);
    window()->follow(actor, id);
    add_drawing(actor);
  }
}

// ==== Make Solid ====

MakeSolidTool::MakeSolidTool(ToolHost* window)
    : RebuildTool("Make Solid",
                  "Rebuilds the mesh as one closed, outward-facing solid: holes and cracks up to the gap size close, "
                  "and inner surfaces, flipped and crossing triangles go. Details smaller than a voxel are lost.",
                  true, window) {
  QFormLayout* form = settings_form();
  detail_box = _detail_box();
  form->addRow("Detail:", detail_box);
  gap_box = _length_box();
  gap_box->setToolTip("Openings up to this width are closed. It starts just above the widest hole.");
  form->addRow("Close gaps up to:", gap_box);
  keep_surface_box = new QCheckBox("Keep the original surface where it exists", widget());
  keep_surface_box->setChecked(true);
  keep_surface_box->setToolTip(
      "Put the new vertices back onto the original surface where it is close, so its detail is kept");
  form->addRow(keep_surface_box);
  keep_count_box = new QCheckBox("Keep about the original's triangle count", widget());
  keep_count_box->setChecked(true);
  form->addRow(keep_count_box);
  for (QCheckBox* box : {keep_surface_box, keep_count_box})
    connect(box, &QCheckBox::toggled, this, [this] { _changed(); });
}

// Returns a reference into the cache, which a later call for another mesh, or for a changed state
// of this one, overwrites. A null mesh gives an empty list.
const std::vector<Hole>& MakeSolidTool::_holes(const SceneObject& target) const {
  vtkPolyData* mesh = target.mesh();
  // Modification times only grow, so a mesh changed in place, or a new one where an
  // old one was, is searched again.
  if (mesh != holes_mesh_ || !mesh || mesh->GetMTime() != holes_time_) {
    holes_ = mesh ? find_holes(mesh) : std::vector<Hole>();
    holes_mesh_ = mesh;
    holes_time_ = mesh ? mesh->GetMTime() : 0;
  }
  return holes_;
}

double MakeSolidTool::_pad(const SceneObject& target, int detail, double gap) const {
  // The gap arrives as placed and is divided by the scale to match the spacing: a gap of 1 at
  // scale 2 is 0.5 in the mesh's own coordinates.
  return make_solid_pad(_holes(target), spacing_for(target.mesh(), detail), gap / placed_scale(target));
}

void MakeSolidTool::_set_defaults(const SceneObject& target) {
  const double scale = placed_scale(target);
  double widest = 0.0;
  for (const Hole& hole : _holes(target)) widest = std::max(widest, hole.diameter);
  widest *= scale;
  // The gap starts just above the widest hole; where the grid at that gap and the
  // detail would need more than MAX_VOXELS, the detail comes down until it fits.
  auto voxel = [&](int detail) { return spacing_for(target.mesh(), detail) * scale; };
  // Takes the larger of 1.2 times the widest hole and two voxels. With a 2 mm hole and 0.5 mm
  // voxels that is 2.4 mm; without holes it is 1 mm, both before rounding.
  auto gap = [&](int detail) { return round_default(std::max(1.2 * widest, 2.0 * voxel(detail))); };
  // The gap is recomputed for each detail tried, because coarser voxels can raise it and with it
  // the pad.
  const int detail = _fit_detail(detail_box, target, [&](int d) { return _pad(target, d, gap(d)); });
  const QSignalBlocker block(gap_box);
  gap_box->setSuffix(" " + QString::fromStdString(units_text(target.units())));
  // The decimals are fitted before the value is set, since a spin box rounds a value to the
  // decimals it has at that moment.
  fit_decimals(gap_box, voxel(detail));
  gap_box->setSingleStep(round_default(voxel(detail)));
  gap_box->setValue(gap(detail));
}

void MakeSolidTool::_rescale(const SceneObject& target, double factor) {
  // The gap is the one length among the settings; the detail is a count of voxels and holds in any
  // unit.
  scale_length(gap_box, factor);
  gap_box->setSuffix(" " + QString::fromStdString(units_text(target.units())));
}

RebuildTool::Key MakeSolidTool::_key() const {
  // A new setting that affects the result must be added here, or apply could take a result
  // computed without it for a current one. The tick boxes count as 1 or 0, as in {200, 0.5, 1, 0}.
  return {static_cast<double>(detail_box->value()), gap_box->value(), keep_surface_box->isChecked() ? 1.0 : 0.0,
          keep_count_box->isChecked() ? 1.0 : 0.0};
}

RebuildTool::JobArgs MakeSolidTool::_job_args(const SceneObject& target) const {
  // Every length goes to the job in the mesh's own coordinates.
  const double spacing = spacing_for(target.mesh(), detail_box->value());
  const double gap = gap_box->value() / placed_scale(target);
  const bool keep_surface = keep_surface_box->isChecked();
  const std::optional<std::int64_t> reduce_to = _target(target, keep_count_box->isChecked());
  const double scale = placed_scale(target);
  const std::string unit = units_text(target.units());
  // Everything is captured by value, so the background job never reads the widgets or the scene
  // object. The scale and the unit serve the error alone: a widest hole of 0.3 at scale 2 is
  // reported as 0.6.
  return {"Make solid", [spacing, gap, keep_surface, reduce_to, scale, unit](JobContext& context, vtkPolyData* mesh) {
            try {
              return std::any(make_solid_job(context, mesh, spacing, gap, keep_surface, reduce_to));
            } catch (const FloodedError& flooded) {
              // The widest hole and the gap that closes it, as placed in the object's unit.
              throw FloodedError(flooded.widest * scale, flooded.gap * scale, unit);
            }
          }};
}

QString MakeSolidTool::_report(const std::any& result) const {
  const auto& solid = std::any_cast<const SolidResult&>(result);
  // Using the present scale is correct for an older result too, because a change of placed scale
  // drops the result.
  QStringList lines{QString("Closed solid of %1 triangles, built from voxels of %2.")
                        .arg(count_text(solid.mesh->GetNumberOfCells()), length_text(solid.spacing * placed(),
                                                                                     object()->units()))};
  for (const std::string& note : solid.notes) lines << plain(note);
  return lines.join("<br>");
}

Mesh MakeSolidTool::_result_mesh(const std::any& result) const { return std::any_cast<const SolidResult&>(result).mesh; }

QString MakeSolidTool::_undo_label(const std::any& result) const {
  return QString("Make solid (%1 triangles)")
      .arg(count_text(std::any_cast<const SolidResult&>(result).mesh->GetNumberOfCells()));
}

QString MakeSolidTool::_grid_text(const SceneObject& target) const {
  // The pad depends on the gap as well as the detail, so a change of either can alter the voxel
  // count shown.
  return _voxel_text(target, detail_box->value(), _pad(target, detail_box->value(), gap_box->value()));
}

// ==== Fix Self-Intersections ====

IntersectionsTool::IntersectionsTool(ToolHost* window)
    : RebuildTool("Fix Self-Intersections",
                  "Finds triangles that pass through others. Overlapping closed parts are joined with a Boolean "
                  "union; folds in one surface are cut out and filled.",
                  true, window) {}

void IntersectionsTool::started() {
  // The base goes first because it clears the report; the other way round it would wipe the text
  // that preview writes there.
  RebuildTool::started();
  preview();
}

RebuildTool::JobArgs IntersectionsTool::_job_args(const SceneObject& object) const {
  (void)object;
  return {"Fix self-intersections",
          [](JobContext& context, vtkPolyData* mesh) { return std::any(fix_intersections_job(context, mesh)); }};
}

QString IntersectionsTool::_report(const std::any& result) const {
  const auto& fixed = std::any_cast<const IntersectionResult&>(result);
  QStringList lines{QString::fromUtf8("Crossing triangles: %1 → %2.")
                        .arg(count_text(fixed.crossing_before), count_text(fixed.crossing_after))};
  for (const RepairAction& action : fixed.log) {
    // Completed repairs get a bullet, skipped ones appear as warnings, and any other status is
    // listed as plain text.
    if (action.status == DONE)
      lines << QString::fromUtf8("• ") + plain(action.detail);
    else if (action.status == SKIPPED)
      lines << warning(plain(action.detail));
    else
      lines << plain(action.detail);
  }
  return lines.join("<br>");
}

Mesh IntersectionsTool::_result_mesh(const std::any& result) const {
  return std::any_cast<const IntersectionResult&>(result).mesh;
}

QString IntersectionsTool::_undo_label(const std::any& result) const {
  const auto& fixed = std::any_cast<const IntersectionResult&>(result);
  return QString::fromUtf8("Fix self-intersections (%1 → %2)")
      .arg(count_text(fixed.crossing_before), count_text(fixed.crossing_after));
}

QString IntersectionsTool::_can_apply(const std::any& result) const {
  // An unchanged mesh is turned away here, before _commit can add an undo step that does nothing.
  if (std::any_cast<const IntersectionResult&>(result).changed()) return {};
  return "Nothing was changed, so there is nothing to apply.";
}

}  // namespace tovrik
