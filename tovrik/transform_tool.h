#pragma once
// The Transform panel: places one object with number fields (position of a chosen
// pivot, rotation, scale), a move/rotate gizmo or box-shaped scale handles in the
// view, mirror buttons, Reset, and Convert/Relabel of its unit.
//
// Fields, gizmo, handles and Reset push one SetTransformCommand ("Transform") each;
// Mirror, Convert and Relabel go through the commit_ operations. Every refresh that a
// scene or unit event asks for runs on the next turn of the event loop, never inside
// the event's dispatch nor inside a gizmo or box callback: removing a VTK widget from
// inside its own callback crashes VTK.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <vtkSmartPointer.h>
#include <vtkBoxWidget.h>

#include "tovrik/tool_host.h"
#include "tovrik/transform.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class vtkActor;
class vtkCallbackCommand;
class vtkCellPicker;
class vtkObject;
class vtkRenderer;

namespace tovrik {

class SpinBox;
class View;

// Arrows and rings drawn on top of the scene at a centre in view space. Dragging an
// arrow with the left button moves the target actor along that view axis (the point
// of the axis closest to the mouse ray follows the mouse); dragging a ring turns it
// about that axis through the centre (the angle of the mouse in the ring's plane).
// The gizmo is picked on its own, before anything else sees the press, so the camera
// stays put during a drag. On release the target's view-space matrix is handed over.
class MoveRotateGizmo {
 public:
  // Parts: 0-2 the X, Y, Z arrows, 3-5 the X, Y, Z rings.
  static constexpr int NO_PART = -1;

  MoveRotateGizmo(View* view, vtkActor* target, const Vector3& center, double size,
                  std::function<void(const Matrix4&)> on_release);
  ~MoveRotateGizmo();
  MoveRotateGizmo(const MoveRotateGizmo&) = delete;
  MoveRotateGizmo& operator=(const MoveRotateGizmo&) = delete;

  const Vector3& center() const { return center_; }
  double size() const { return size_; }
  // The part being dragged, NO_PART between drags.
  int dragging() const { return part_; }
  // The gizmo part under a display position (device pixels, origin bottom-left).
  int part_at(int x, int y);

  // Length of an arrow and radius of a ring as shares of `size`.
  static constexpr double ARROW_LENGTH = 1.0;
  static constexpr double RING_RADIUS = 0.72;

 private:
  static void on_event(vtkObject* caller, unsigned long event, void* client, void* call_data);
  void press(int x, int y);
  void move(int x, int y);
  void release();
  // The mouse ray through a display position: a point and a unit direction.
  std::optional<std::pair<Vector3, Vector3>> ray(int x, int y) const;
  // Axis drags: the parameter along the axis; ring drags: the angle in the plane.
  std::optional<double> measure(int part, int x, int y) const;
  Matrix4 motion(int part, double amount) const;
  void place_parts(const Matrix4& motion);
  void sync_camera();

  View* view_;
  vtkSmartPointer<vtkActor> target_;
  Vector3 center_;
  double size_;
  std::function<void(const Matrix4&)> on_release_;
  vtkSmartPointer<vtkRenderer> overlay_;
  std::array<vtkSmartPointer<vtkActor>, 6> parts_;
  vtkSmartPointer<vtkCellPicker> picker_;
  vtkSmartPointer<vtkCallbackCommand> callback_;
  std::array<unsigned long, 3> interactor_tags_{};
  unsigned long camera_tag_ = 0;
  int layers_before_ = 1;
  int part_ = NO_PART;
  double start_amount_ = 0.0;
  Matrix4 start_matrix_ = Matrix4::Identity();
};

class TransformTool : public ToolPanel {
  Q_OBJECT

 public:
  static constexpr int PANEL_WIDTH = 340;
  static constexpr double GIZMO_SCALE = 0.35;

  explicit TransformTool(ToolHost* window);
  ~TransformTool() override;

  bool active() const override { return object_id_.has_value(); }
  std::optional<std::string> object_id() const override { return object_id_; }
  void start(const std::string& object_id);
  void close_tool() override;
  void on_scene_event(EventKind kind, const std::string& object_id) override;
  void on_display_units_changed(Units previous) override;
  bool owns_view() const override { return true; }

  void refresh(const QString& message = {});
  void mirror(int axis);
  void reset();
  void convert_units();
  void relabel_units();

  // The placement shown, none when the matrix has shear or the panel is closed.
  const std::optional<TransformParams>& parameters() const { return params_; }
  MoveRotateGizmo* gizmo() const { return gizmo_.get(); }
  vtkBoxWidget* box() const { return box_.Get(); }
  // The view-space bounds the box was placed on.
  const Bounds& box_bounds() const { return box_bounds_; }

  // The widgets, in the order the panel shows them.
  QLabel* target_label = nullptr;
  QComboBox* pivot_box = nullptr;
  std::array<SpinBox*, 3> position_fields{};
  std::array<SpinBox*, 3> rotation_fields{};
  std::array<SpinBox*, 3> scale_fields{};
  QCheckBox* uniform_box = nullptr;
  QCheckBox* handles_box = nullptr;
  std::array<QPushButton*, 3> mirror_buttons{};
  QLabel* size_label = nullptr;
  QLabel* warning_label = nullptr;
  QComboBox* unit_box = nullptr;
  QPushButton* convert_button = nullptr;
  QPushButton* relabel_button = nullptr;
  QLabel* units_label = nullptr;
  QPushButton* reset_button = nullptr;
  QPushButton* done_button = nullptr;

 private:
  Vector3 pivot() const;
  std::array<SpinBox*, 9> fields() const;
  void typed(std::optional<int> scale_axis);
  void push(const Matrix4& matrix);
  void rebuild_widgets();
  void remove_widgets();
  void box_released();
  void refresh_later(const QString& message = {});
  Units chosen_units() const;
  void status(const QString& text);

  std::optional<std::string> object_id_;
  std::optional<TransformParams> params_;
  std::array<double, 9> shown_{};
  bool updating_ = false;
  std::unique_ptr<MoveRotateGizmo> gizmo_;
  vtkSmartPointer<vtkBoxWidget> box_;
  vtkSmartPointer<vtkCallbackCommand> box_callback_;
  Bounds box_bounds_{};
};

}  // namespace tovrik
