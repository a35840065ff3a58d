#pragma once
// The Cut panel: divides one object by a plane placed with a plane widget in the
// view, with the axis and Flip buttons, or by typed offset, origin and normal values.
//
// Every change of the plane or of a setting recomputes the cut on the user-interface
// thread and draws it in place of the object (kept parts opaque, the removed part
// translucent red). The scene changes only on Apply, which commits the previewed
// outcome as one undo step; Cancel draws the object again.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <vtkSmartPointer.h>
#include <vtkImplicitPlaneWidget.h>

#include "tovrik/cut.h"
#include "tovrik/operations.h"
#include "tovrik/tool_host.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QPushButton;
class QRadioButton;
class vtkActor;
class vtkCallbackCommand;

namespace tovrik {

class SpinBox;

class CutTool : public ToolPanel {
  Q_OBJECT

 public:
  static constexpr int PANEL_WIDTH = 340;
  // The largest mesh whose preview follows the plane during a drag; larger ones are
  // previewed when the mouse is released.
  static constexpr std::int64_t LIVE_PREVIEW_MAX_TRIANGLES = 200000;
  static constexpr const char* KEEP_COLOR = "#a5b9ca";
  static constexpr std::array<const char*, 2> KEPT_COLORS{"#a5b9ca", "#b9d3a5"};
  static constexpr const char* REMOVE_COLOR = "#e05656";
  static constexpr double REMOVE_OPACITY = 0.25;
  static constexpr const char* PLANE_COLOR = "#ffd166";
  static constexpr double PLANE_OPACITY = 0.35;

  explicit CutTool(ToolHost* window);
  ~CutTool() override;

  bool active() const override { return object_id_.has_value(); }
  std::optional<std::string> object_id() const override { return object_id_; }
  void start(const std::string& object_id);
  // The panel's close: tears down and tells the user nothing was changed.
  void cancel();
  void close_tool() override { cancel(); }
  void on_scene_event(EventKind kind, const std::string& object_id) override;
  void on_display_units_changed(Units previous) override;
  bool owns_view() const override { return true; }

  KeepMode keep_mode() const;
  void apply();
  void reset();
  void set_axis(const std::string& axis);
  void flip();
  void set_plane(const CutPlane& plane);

  // The plane in view space, the one made at start, and the outcome previewed.
  const std::optional<CutPlane>& plane() const { return plane_; }
  const std::optional<CutPlane>& default_plane() const { return default_plane_; }
  const std::optional<CutOutcome>& outcome() const { return outcome_; }
  vtkImplicitPlaneWidget* plane_widget() const { return widget_.Get(); }
  const std::vector<vtkSmartPointer<vtkActor>>& preview_actors() const { return previews_; }
  // True when the preview follows the plane at every step of a drag.
  bool live() const { return live_; }

  QLabel* target_label = nullptr;
  std::array<QPushButton*, 3> axis_buttons{};
  QPushButton* flip_button = nullptr;
  SpinBox* offset_field = nullptr;
  std::array<SpinBox*, 3> origin_fields{};
  std::array<SpinBox*, 3> normal_fields{};
  QRadioButton* normal_side_button = nullptr;
  QRadioButton* opposite_button = nullptr;
  QRadioButton* both_button = nullptr;
  QCheckBox* cap_box = nullptr;
  QLabel* info_label = nullptr;
  QPushButton* reset_button = nullptr;
  QPushButton* cancel_button = nullptr;
  QPushButton* apply_button = nullptr;

 private:
  void update_preview();
  void remove_previews();
  void update_apply();
  void tear_down();
  void offset_changed(double value);
  void fields_edited();
  void widget_moved();
  QString cap_summary(const std::optional<CapReport>& report, const QString& label) const;
  void status(const QString& text, int milliseconds);

  std::optional<std::string> object_id_;
  std::optional<CutPlane> plane_;
  std::optional<CutPlane> default_plane_;
  std::optional<CutOutcome> outcome_;
  // Why capping gave up on the current outcome, when it did.
  QString cap_error_;
  vtkSmartPointer<vtkImplicitPlaneWidget> widget_;
  vtkSmartPointer<vtkCallbackCommand> widget_callback_;
  vtkSmartPointer<vtkCallbackCommand> redraw_callback_;
  std::vector<vtkSmartPointer<vtkActor>> previews_;
  bool updating_ = false;
  bool applying_ = false;
  bool live_ = true;
  std::array<double, 6> shown_{};
  QButtonGroup* keep_group_ = nullptr;
};

}  // namespace tovrik
