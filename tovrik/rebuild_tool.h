#pragma once
// The panels that rebuild a whole mesh in the background: Fix Self-Intersections here,
// Make Solid and Hollow / Thicken on the same base.
//
// RebuildTool is the pattern they share, on the repair panels' skeleton (dock, job
// slot, borrowed mesh copies):
//   - settings at the top (a form the panel fills in its constructor), every change
//     of which calls `_changed`, dropping the result and cancelling a running job;
//   - Preview runs the panel's job and shows the result in place of the object;
//     "Show original" switches back to the object for comparison;
//   - Apply commits a result computed with the settings as they stand now at once,
//     and otherwise computes one and commits it when it arrives; a setting changed
//     while that Apply job runs cancels it with APPLY_CANCELLED;
//   - the commit is one undo step through commit_rebuild; a result the panel or the
//     operation refuses stays, with the reason in the report and the status bar.
// A panel whose result depends on the mesh alone (`mesh_only`) keeps its result and
// job through a mere move or turn of the object; the others drop them on any change.
// Lengths in the settings are as placed, in the object's unit; the jobs get them in
// the mesh's own coordinates.
//
// Everything runs on the user-interface thread; only the current job's callbacks are
// heeded.
#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QString>
#include <vtkType.h>

#include "tovrik/holes.h"
#include "tovrik/mesh.h"
#include "tovrik/panels.h"
#include "tovrik/repair_tool.h"

class QCheckBox;
class QFormLayout;
class QLabel;
class QPushButton;
class QSpinBox;

namespace tovrik {

class SpinBox;

// The inner surface of a hollowed model, and drain markers.
inline constexpr const char* CAVITY_COLOR = "#f0a04b";

class RebuildTool : public RepairTool {
  Q_OBJECT

 public:
  static constexpr int PANEL_WIDTH = 360;

  // What a panel's job is: its label (the object's name follows it) and the job on
  // the job's own copy of the mesh.
  struct JobArgs {
    std::string label;
    MeshJob function;
  };
  // Everything a result depends on besides the mesh, compared by value.
  using Key = std::vector<double>;
  // One surface of a preview and how it is drawn.
  using PreviewPart = std::pair<Mesh, SurfaceStyle>;

  RebuildTool(const QString& title, const QString& intro, bool mesh_only, ToolHost* window);

  void preview();
  void apply();

  // The last result (the panel's result record) and the key it was computed with.
  const std::any& result() const { return result_; }
  bool has_result() const { return result_.has_value(); }
  const JobSlot& job() const { return job_; }
  bool applying() const { return applying_; }
  bool mesh_only() const { return mesh_only_; }

  QLabel* object_line = nullptr;
  QLabel* intro_label = nullptr;
  QLabel* grid_line = nullptr;
  QPushButton* preview_button = nullptr;
  QPushButton* done_button = nullptr;
  QPushButton* apply_button = nullptr;
  QCheckBox* show_original = nullptr;
  QLabel* report = nullptr;

 protected:
  // ---- What each panel supplies ----
  // Sizes the settings for a newly chosen object.
  virtual void _set_defaults(const SceneObject& object) { (void)object; }
  // Keeps the length settings' physical size after the object was converted to
  // another unit (factor: new numbers per old).
  virtual void _rescale(const SceneObject& object, double factor) {
    (void)object;
    (void)factor;
  }
  virtual Key _key() const { return {}; }
  virtual JobArgs _job_args(const SceneObject& object) const = 0;
  // The rich-text report of a result.
  virtual QString _report(const std::any& result) const = 0;
  // The mesh a result would give the object.
  virtual Mesh _result_mesh(const std::any& result) const = 0;
  virtual QString _undo_label(const std::any& result) const {
    (void)result;
    return windowTitle();
  }
  // Why a result cannot be applied; empty when it can.
  virtual QString _can_apply(const std::any& result) const {
    (void)result;
    return {};
  }
  // The line under the settings.
  virtual QString _grid_text(const SceneObject& object) const {
    (void)object;
    return {};
  }
  // The surfaces drawn in place of the object: by default the result's mesh.
  virtual std::vector<PreviewPart> _preview_parts(const std::any& result) const;
  // Redraws the panel's drawings and renders.
  virtual void _draw();
  // The drawing without rendering: the preview parts in place of the object while
  // there is a result and "Show original" is unchecked, else the object itself.
  void _draw_parts();

  // ---- For the panels ----
  // The settings form, filled by the panel's constructor.
  QFormLayout* settings_form() const { return form_; }
  // Drops the result, cancels the job and refreshes the grid line and the drawing.
  void _changed();
  // The voxels along the longest side: 32 to 400 in steps of 25, DEFAULT_DETAIL at
  // first; its changes call _changed.
  QSpinBox* _detail_box();
  // A decimal length field (4 decimals, 0.0001 to 1,000,000) whose changes call
  // _changed.
  SpinBox* _length_box();
  // "Voxel size {size} {unit}, about {count} million voxels." for the grid that a run
  // at this detail builds with this pad (in the mesh's own coordinates), with a
  // warning when it exceeds MAX_VOXELS; then the note of a lowered detail while the
  // box still shows it.
  QString _voxel_text(const SceneObject& object, int detail, double pad) const;
  // Lowers the detail box, signals blocked, to the largest detail whose grid fits
  // MAX_VOXELS when the detail it shows does not (`pad` gives the grid's pad at a
  // detail, in the mesh's own coordinates), and notes that on the grid line while the
  // box shows the lowered detail. Returns the detail now shown.
  int _fit_detail(QSpinBox* box, const SceneObject& object, const std::function<double(int)>& pad);
  // The reduce-to count of the voxel jobs: max(the object's triangles, 20,000) when
  // checked, else none.
  static std::optional<std::int64_t> _target(const SceneObject& object, bool checked);
  // A volume: thousands separators without decimals from 100 on, else three
  // significant digits.
  static QString _volume(double value);

  void started() override;
  void closing() override;
  void object_changed() override;

 private:
  void _run(std::function<void(const std::any&)> then);
  void _commit(std::any result);
  void _follow_units();
  void _write_object_line(const SceneObject& object);

  bool mesh_only_;
  QFormLayout* form_ = nullptr;
  JobSlot job_;
  bool applying_ = false;
  std::any result_;
  std::optional<Key> result_key_;
  std::optional<Sizing> sized_;
  // The detail box the defaults lowered, the detail it showed before, the voxels that
  // would have needed, and the detail it shows since.
  const QSpinBox* lowered_box_ = nullptr;
  int lowered_from_ = 0;
  double lowered_voxels_ = 0.0;
  int lowered_to_ = 0;
};

// Fix Self-Intersections: joins overlapping closed parts and cuts out and refills
// folds. No settings; the preview starts as the panel opens.
class IntersectionsTool : public RebuildTool {
  Q_OBJECT

 public:
  explicit IntersectionsTool(ToolHost* window);

 protected:
  void started() override;
  JobArgs _job_args(const SceneObject& object) const override;
  QString _report(const std::any& result) const override;
  Mesh _result_mesh(const std::any& result) const override;
  QString _undo_label(const std::any& result) const override;
  QString _can_apply(const std::any& result) const override;
};

// Make Solid: rebuilds the mesh as one closed, outward-facing solid from voxels,
// closing gaps up to a width.
class MakeSolidTool : public RebuildTool {
  Q_OBJECT

 public:
  explicit MakeSolidTool(ToolHost* window);

  QSpinBox* detail_box = nullptr;
  SpinBox* gap_box = nullptr;
  QCheckBox* keep_surface_box = nullptr;
  QCheckBox* keep_count_box = nullptr;

 protected:
  void _set_defaults(const SceneObject& object) override;
  void _rescale(const SceneObject& object, double factor) override;
  Key _key() const override;
  JobArgs _job_args(const SceneObject& object) const override;
  QString _report(const std::any& result) const override;
  Mesh _result_mesh(const std::any& result) const override;
  QString _undo_label(const std::any& result) const override;
  QString _grid_text(const SceneObject& object) const override;

 private:
  // The holes of the object's mesh, found once for each state of the mesh: the gap
  // starts above the widest, and they decide the grid's pad (make_solid_pad).
  const std::vector<Hole>& _holes(const SceneObject& object) const;
  // The grid's pad at this detail and gap (in the object's unit as placed), in the
  // mesh's own coordinates.
  double _pad(const SceneObject& object, int detail, double gap) const;

  mutable std::vector<Hole> holes_;
  mutable const vtkPolyData* holes_mesh_ = nullptr;
  mutable vtkMTimeType holes_time_ = 0;
};

}  // namespace tovrik
