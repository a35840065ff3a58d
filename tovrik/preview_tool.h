#pragma once
// The preview-and-apply dock shared by the Smooth, Reduce and Remesh panels.
//
// The panel works on one object: every change of a field drops the result it had,
// and while "Preview" is pressed starts, after a short delay, a background job whose
// result is drawn in place of the object with a report of what it changes. A whole-
// mesh preview of a mesh above the reduced-copy threshold runs on the window's
// reduced copy; a preview of selected triangles and every Apply use the full mesh.
// Apply commits a full-resolution result whose key (the settings it was computed
// with) still equals the fields at once, and otherwise computes one and commits it
// when it arrives. A refused commit keeps the result, so Apply can try again.
//
// A panel says what differs: its fields (added to `fields` in its constructor), the
// key of its settings, its two job functions, its report, its commit and its drawing
// style. Everything runs on the user-interface thread; only the current job's
// callbacks are heeded.
#include <any>
#include <functional>
#include <optional>
#include <string>

#include <QString>

#include "tovrik/lod.h"
#include "tovrik/tool_host.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QTimer;
class QVBoxLayout;
class vtkActor;

namespace tovrik {

inline constexpr const char* PREVIEW_COLOR = "#a5b9ca";
// The triangle edges drawn on the Reduce and Remesh previews.
inline constexpr const char* PREVIEW_EDGE_COLOR = "#3d4f61";

// What a panel of this kind tells the shared part at construction.
struct PreviewToolTexts {
  QString title;         // "Smooth"
  QString verb;          // "smooth", for the job labels "Preview smooth {name}" / "Smooth {name}"
  QString working;       // "Smoothing…", the report while Apply computes
  int delay_ms = 300;    // the preview timer
  bool has_scope = false;  // the "Whole mesh" / "Selected triangles" row
};

class PreviewTool : public ToolPanel {
 public:
  static constexpr int PANEL_WIDTH = 360;

  PreviewTool(ToolHost* window, PreviewToolTexts texts);
  ~PreviewTool() override;

  bool active() const override { return object_id_.has_value(); }
  std::optional<std::string> object_id() const override { return object_id_; }
  void start(const std::string& object_id);
  void close_tool() override;
  void on_scene_event(EventKind kind, const std::string& object_id) override;
  void on_selection_changed() override;
  void apply();

  // The last delivered result (the panel's result record), or empty.
  const std::any& result() const { return result_; }
  bool has_result() const { return result_.has_value(); }
  // The job whose callbacks are still heeded, or none.
  const JobPtr& current_job() const { return job_; }
  bool applying() const { return applying_; }
  vtkActor* preview_actor() const { return preview_actor_; }
  QTimer* preview_timer() const { return timer_; }
  double current_placed_scale() const { return placed_scale_; }
  // True when "Selected triangles" is checked (always false without the scope row).
  bool selected_scope() const;

  QLabel* heading = nullptr;
  QRadioButton* whole_button = nullptr;     // with the scope row only
  QRadioButton* selected_button = nullptr;  // with the scope row only
  QPushButton* preview_button = nullptr;
  QPushButton* cancel_button = nullptr;
  QPushButton* apply_button = nullptr;
  QCheckBox* show_original = nullptr;
  QLabel* report = nullptr;

 protected:
  // The form rows and check boxes go here, between the scope row and the buttons.
  QVBoxLayout* fields = nullptr;

  // ---- What each panel supplies ----
  // The key of the current fields (with the scope), compared by same_key.
  virtual std::any key() const = 0;
  virtual bool same_key(const std::any& a, const std::any& b) const = 0;
  // The job on the panel's own deep copy of the mesh (full resolution), given the
  // selected triangle indices or none.
  virtual JobFunction full_job(const Mesh& copy, const std::optional<IdArray>& faces) const = 0;
  // The whole-mesh preview on the reduced copy under `lod_key`.
  virtual JobFunction copy_job(LodCache& cache, const LodKey& lod_key, const LodSource& source) const = 0;
  // The report of a result (as placed, in the object's unit).
  virtual QString result_report(const std::any& result) const = 0;
  // The reduced copy's triangle count the result was computed on, 0 for a full run.
  virtual std::int64_t preview_triangles(const std::any& result) const = 0;
  // Commits the result as one undo step and returns the status bar's success text;
  // raises the operation's refusal.
  virtual QString commit(const std::any& result) = 0;
  // The mesh to draw, or none when the result is not to be drawn.
  virtual Mesh drawn_mesh(const std::any& result) const = 0;
  // Reduce and Remesh draw the preview with its triangle edges.
  virtual bool draws_edges() const { return false; }
  // The heading and the opening report, written at opening.
  virtual void write_opening(const SceneObject& object) = 0;
  // Hooks of the panels: after the scope is synchronised at opening (Remesh sizes
  // its field there), after a mesh change (Reduce recounts, Remesh re-sizes), and
  // in the change handling's enabling step.
  virtual void mesh_changed(const SceneObject& object) { (void)object; }
  virtual void update_enabling() {}

  // The change handling every field runs.
  void changed();
  // The object worked on (the panel is active).
  ObjectPtr object() const;
  // The reduced-copy line of reports.
  static QString copy_line(std::int64_t triangles);

 private:
  void start_preview();
  void run(bool preview);
  void done(const JobPtr& job, const std::any& key, bool preview);
  void abandoned(const JobPtr& job);
  void commit_result();
  void draw();
  // Shows `mesh` on the preview actor already drawn when the two have the same
  // triangles: the actor keeps its uploaded triangle table and only the points go
  // to the graphics card again. False when there is no such actor.
  bool redraw_preview(const Mesh& mesh);
  void remove_preview();
  void sync_scope(bool opening);
  bool nothing_selected() const;
  void cancel_job();

  PreviewToolTexts texts_;
  std::optional<std::string> object_id_;
  std::any result_;
  std::any result_key_;
  JobPtr job_;
  bool applying_ = false;
  vtkActor* preview_actor_ = nullptr;
  double placed_scale_ = 1.0;
  QTimer* timer_ = nullptr;
};

// "+0.42%": the value × 100 with its sign and two decimals.
QString signed_percent(double value);

}  // namespace tovrik
