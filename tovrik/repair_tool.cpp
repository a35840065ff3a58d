/*
 * Runs the life that repair panels share: a panel takes one scene object, hands its mesh to
 * background jobs, reports refused edits in the status bar and takes its drawings out of the view
 * at close. The state behind it is object_id_, set by start and cleared by close_tool; scene
 * events, job submissions and deferred calls do nothing without it. Results return through job
 * slots, which pass on the callbacks of the job they hold at that moment and drop the rest. The
 * accessors built on object() dereference object_id_, so they need an active panel.
 */
#include "tovrik/repair_tool.h"

#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include <QLabel>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <vtkPolyData.h>
#include <vtkProp.h>

#include "tovrik/mesh.h"
#include "tovrik/panels.h"
#include "tovrik/view.h"

namespace tovrik {

QString bold_name(const std::string& name) {
  return "<b>" + QString::fromStdString(name).toHtmlEscaped() + "</b>";
}

// Both values go in with a single arg call, which fills the places in one pass: a text that itself
// contains "%1" comes out unchanged.
QString coloured(const QString& text, const char* colour) {
  return QString("<span style='color:%1'>%2</span>").arg(colour, text);
}

void RepairTool::JobSlot::cancel() {
  if (job_) job_->cancel();
  job_.reset();
}

RepairTool::RepairTool(const QString& title, ToolHost* window, int width) : ToolPanel(title, window, width) {
  auto* content = new QWidget(this);
  column_ = new QVBoxLayout(content);
  setWidget(content);
}

void RepairTool::start(const std::string& object_id) {
  // This also covers a restart on the same object: the jobs and drawings of the earlier session
  // are gone before the new id is set.
  close_tool();
  const ObjectPtr target = window()->scene.get(object_id);
  object_id_ = object_id;
  recorded_scale = placed_scale(*target);
  show();
  raise();
  // Comes last because the hook may read object() and the recorded scale and may submit jobs, and
  // run_job refuses without an object.
  started();
}

void RepairTool::close_tool() {
  if (!object_id_) return;
  // The slots are emptied before closing() runs, so no job callback can bring back a result that
  // the hook has just dropped.
  for (JobSlot* slot : slots_) slot->cancel();
  closing();
  remove_drawings();
  object_id_.reset();
  hide();
  window()->plotter->render();
}

void RepairTool::on_scene_event(EventKind kind, const std::string& object_id) {
  if (!object_id_ || object_id != *object_id_) return;
  if (kind == EventKind::removed)
    close_tool();
  else if (kind == EventKind::changed)
    object_changed();
}

JobPtr RepairTool::run_job(JobSlot& slot, const std::string& label, MeshJob function,
                           std::function<void(const JobPtr&)> on_done,
                           std::function<void(const JobPtr&)> on_abandoned, bool ignore_placement,
                           MeshHandoff handoff) {
  if (!object_id_) return nullptr;
  // The worker's mesh: its own copy, or the scene's mesh for a job that only reads
  // it (the scene never changes a mesh in place). It is held by the callbacks, which
  // live and die on this thread, and the worker only borrows it: VTK objects are
  // released where they were made.
  auto copy = std::make_shared<Mesh>(handoff == MeshHandoff::copy ? deep_copy(object()->mesh()) : Mesh(object()->mesh()));
  vtkPolyData* borrowed = copy->Get();
  JobOptions options;
  options.inputs = {*object_id_};
  options.ignore_placement = ignore_placement;
  // Only the slot's current job reaches the panel; the slot forgets it first.
  auto current = [&slot, copy](std::function<void(const JobPtr&)> callback) {
    return [&slot, copy, callback = std::move(callback)](const JobPtr& job) {
      if (slot.job_ != job) return;
      // Cleared before the callback, so that a callback which submits a follow-up job into this
      // slot does not have the new job wiped afterwards.
      slot.job_.reset();
      if (callback) callback(job);
    };
  };
  options.on_done = current(std::move(on_done));
  options.on_abandoned = current(std::move(on_abandoned));
  JobPtr job = window()->run_job(
      label, [function = std::move(function), borrowed](JobContext& context) { return function(context, borrowed); },
      std::move(options));
  // Overwrites whatever the slot held, with null if the window took no job. An earlier job is only
  // forgotten here, not asked to stop; call cancel() on the slot first for that.
  slot.job_ = job;
  return job;
}

bool RepairTool::commit(const std::function<void()>& operation) {
  // Only these two error types count as a refusal; an exception of another type passes through to
  // the caller.
  try {
    operation();
    return true;
  } catch (const ObjectLockedError& error) {
    status(QString::fromUtf8(error.what()) + ". Unlock it first.", COMMIT_REFUSAL_MS);
  } catch (const std::invalid_argument& error) {
    status(QString::fromUtf8(error.what()), COMMIT_REFUSAL_MS);
  }
  return false;
}

ObjectPtr RepairTool::object() const { return window()->scene.get(*object_id_); }

QString RepairTool::name_html() const { return bold_name(object()->name()); }

QString RepairTool::name() const { return QString::fromStdString(object()->name()); }

QString RepairTool::unit() const { return QString::fromStdString(units_text(object()->units())); }

double RepairTool::placed() const { return placed_scale(*object()); }

double RepairTool::mesh_diagonal() const {
  vtkPolyData* mesh = object()->mesh();
  // The bounds of a mesh without points are VTK's inverted placeholder, from which the formula
  // below would make a length above zero.
  if (mesh->GetNumberOfPoints() == 0) return 0.0;
  double b[6];
  mesh->GetBounds(b);
  // A box of 3 by 4 by 12 gives the square root of 9 + 16 + 144, which is 13.
  return std::sqrt((b[1] - b[0]) * (b[1] - b[0]) + (b[3] - b[2]) * (b[3] - b[2]) + (b[5] - b[4]) * (b[5] - b[4]));
}

bool RepairTool::moved_only_now() const {
  return object_id_ && moved_only(window()->scene, *object_id_, recorded_scale);
}

void RepairTool::add_drawing(vtkProp* prop) { drawings_.emplace_back(prop); }

void RepairTool::remove_drawings() {
  for (const auto& prop : drawings_) window()->plotter->remove_actor(prop.Get());
  drawings_.clear();
}

QLabel* RepairTool::add_label() {
  auto* label = new QLabel(widget());
  label->setWordWrap(true);
  label->setTextFormat(Qt::RichText);
  column_->addWidget(label);
  return label;
}

void RepairTool::status(const QString& text, int milliseconds) {
  window()->statusBar()->showMessage(text, milliseconds);
}

void RepairTool::later(std::function<void()> function) {
  if (!object_id_) return;
  // The id is copied now and compared when the timer fires, so a call queued for one object does
  // not run on the next one. With the panel as the timer's context, the call is also dropped if
  // the panel is destroyed first.
  QTimer::singleShot(0, this, [this, id = *object_id_, function = std::move(function)] {
    if (object_id_ == id) function();
  });
}

}  // namespace tovrik
