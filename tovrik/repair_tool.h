#pragma once
// The skeleton of the repair panels (Fill Holes, Islands, Clean Up, Auto Repair and
// Print Check): everything they do alike, written once.
//
//   - A dock of the main window, built once with the window, fixed width, right or
//     left edge only, no dock features, hidden until started; its content is one
//     vertical column (`column()`) that the panel fills at construction.
//   - `active` while `object_id` holds an object. `start(id)` closes the panel first,
//     takes the object, records its placed scale, shows and raises the dock and then
//     calls the panel's `started()`. The window's start rule has already closed every
//     other panel and refused a locked object where the tool edits.
//   - `close_tool()` does nothing while inactive; otherwise it cancels every job
//     slot, calls the panel's `closing()` (drop results, stop timers), removes the
//     drawings, clears `object_id`, hides the dock and renders the view.
//   - `on_scene_event`: events of other objects are ignored, `removed` closes the
//     panel, `changed` calls `object_changed()`; the other kinds are ignored.
//   - Background work goes through a `JobSlot`: `run_job(slot, …)` submits through the
//     window's run_job with the panel's object as the only input and its mesh as the
//     job's argument: a deep copy, or, for a job that only reads the mesh through the
//     surface reader (kernel/surface.h), the scene's own mesh, which the scene never
//     changes in place and has prepared for reading on any thread. The slot holds the job it started last; the
//     callbacks of every other job are dropped, and the slot forgets its job before
//     the panel's callback runs. A null return means the queue was full (the window
//     has told the user); the panel writes its own line.
//   - `commit(op)` runs the one commit_ operation of an edit. A refusal (an
//     invalid-value error, the undo guard's OperationCancelled among them) or a locked
//     object shows the error's text in the status bar for COMMIT_REFUSAL_MS and
//     returns false; the document stays as it was. The commit's own `changed` event
//     reaches `object_changed()` before `commit` returns.
//   - Lengths are shown as placed (`placed()` times object-space lengths), texts are
//     rich text with the object's name escaped and in bold (`name_html()`).
//
// A panel (say Print Check) derives from RepairTool, fills column() in its
// constructor, registers its job slots with watch() and overrides the hooks:
//   class PrintCheckTool : public RepairTool {
//    public:
//     explicit PrintCheckTool(ToolHost* w) : RepairTool("Print Check", w, PANEL_WIDTH) {
//       verdict_label = add_label();  ...
//       watch(check_job_);
//     }
//     void run_check() {
//       if (!active()) return;
//       check_job_.cancel();
//       const JobPtr job = run_job(check_job_, "Printability check " + object()->name(),
//           [settings](JobContext& ctx, vtkPolyData* copy) { return std::any(printcheck_job(ctx, copy, ...)); },
//           [this](const JobPtr& done) { show(done->result_as<PrintReport>()); },
//           [this](const JobPtr& stopped) { ... stopped->stop_reason() ... },
//           /*ignore_placement=*/false);
//       if (!job) verdict_label->setText("<i>Not checked. Press Check again.</i>");
//     }
//    protected:
//     void started() override { run_check(); }
//     void closing() override { report_.reset(); }
//     void object_changed() override { ... }
//    private:
//     JobSlot check_job_;
//   };
// The window builds it in _make_tool_docks, lists it in tool_panels and opens it from
// its start operation. A job's mesh (copy or the scene's own) is held by the
// callbacks on this thread and only borrowed by the worker: VTK objects shared with a
// worker are released here.
#include <any>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <vtkSmartPointer.h>

#include "tovrik/core/jobs.h"
#include "tovrik/core/scene.h"
#include "tovrik/tool_host.h"

class QLabel;
class QTimer;
class QVBoxLayout;
class vtkProp;

namespace tovrik {

// How long a refused commit's reason stays in the status bar.
inline constexpr int COMMIT_REFUSAL_MS = 6000;
// The repair panels' colours of success, and of errors and removals; hints are grey.
inline constexpr const char* SUCCESS_COLOR = "#5cc88a";
inline constexpr const char* ERROR_COLOR = "#e05656";
inline constexpr const char* HINT_COLOR = "#9aa5b1";

// "<b>{name}</b>" with the name escaped for rich text.
QString bold_name(const std::string& name);
// "<span style='color:{colour}'>{text}</span>"; the text is taken as rich text.
QString coloured(const QString& text, const char* colour);

// The repair-panel base.
class RepairTool : public ToolPanel {
  Q_OBJECT

 public:
  // One kind of background job of a panel (a scan, a preview, an apply).
  class JobSlot {
   public:
    const JobPtr& job() const { return job_; }
    bool running() const { return job_ != nullptr; }
    // Asks the job to stop and forgets it: its callbacks are dropped from now on.
    void cancel();

   private:
    friend class RepairTool;
    JobPtr job_;
  };

  // The job function of a panel: the job context and the object's mesh as
  // run_job hands it over (a copy of its own, or the scene's mesh to read only).
  using MeshJob = std::function<std::any(JobContext&, vtkPolyData*)>;

  RepairTool(const QString& title, ToolHost* window, int width);

  bool active() const override { return object_id_.has_value(); }
  std::optional<std::string> object_id() const override { return object_id_; }
  void start(const std::string& object_id);
  void close_tool() override;
  void on_scene_event(EventKind kind, const std::string& object_id) override;

  // The panel's content column, filled at construction.
  QVBoxLayout* column() const { return column_; }
  // The view actors the panel has added and not yet removed.
  const std::vector<vtkSmartPointer<vtkProp>>& drawings() const { return drawings_; }
  bool has_drawings() const { return !drawings_.empty(); }

 protected:
  // The panel's own part of start, after the dock is shown.
  virtual void started() {}
  // The panel's own part of close, while the object is still set (its jobs are
  // already cancelled; drawings are removed after).
  virtual void closing() {}
  // A `changed` event of the panel's object (the commit's own included).
  virtual void object_changed() {}

  // Cancelled at close. Register every slot once, in the constructor.
  void watch(JobSlot& slot) { slots_.push_back(&slot); }
  // How a job gets the object's mesh: a deep copy of its own, or the scene's mesh
  // itself for a job that only reads it (through surface_of).
  enum class MeshHandoff { copy, read_only };
  // Submits `function` with the object's mesh, handed over as asked; the object is the
  // only input. `on_done` and `on_abandoned` run only for the slot's current job, after
  // the slot has forgotten it. Null when the queue was full or the panel is inactive.
  JobPtr run_job(JobSlot& slot, const std::string& label, MeshJob function,
                 std::function<void(const JobPtr&)> on_done,
                 std::function<void(const JobPtr&)> on_abandoned, bool ignore_placement,
                 MeshHandoff handoff = MeshHandoff::copy);

  // Runs a commit_ operation; false (with the reason in the status bar) when it was
  // refused or met a locked object.
  bool commit(const std::function<void()>& operation);

  // The panel's object (the panel must be active and the object in the scene).
  ObjectPtr object() const;
  // The object's name, escaped and in bold.
  QString name_html() const;
  // The object's name as plain text.
  QString name() const;
  // The object's unit text ("mm").
  QString unit() const;
  // The placed scale of the object now.
  double placed() const;
  // The diagonal of the bounding box of the object's mesh, in its own coordinates;
  // 0 without points.
  double mesh_diagonal() const;
  // The placed scale recorded at start (and by the panel at changes that were not a
  // mere move or turn): for `moved_only`.
  std::optional<double> recorded_scale;
  // `moved_only` for the recorded scale.
  bool moved_only_now() const;

  // Drawings in the view: kept until `remove_drawings` (at close, by the panel).
  void add_drawing(vtkProp* prop);
  void remove_drawings();

  // A word-wrapped rich-text label added to the column.
  QLabel* add_label();
  // The status bar's message for that long.
  void status(const QString& text, int milliseconds);
  // Calls `function` on the next turn of the event loop while the panel is still on
  // the same object.
  void later(std::function<void()> function);

 private:
  std::optional<std::string> object_id_;
  QVBoxLayout* column_ = nullptr;
  std::vector<JobSlot*> slots_;
  std::vector<vtkSmartPointer<vtkProp>> drawings_;
};

}  // namespace tovrik
