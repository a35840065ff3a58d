#pragma once
// The Sculpt panel: shapes its object directly in the view with the brushes of the
// sculpt unit. While it is open the left button sculpts instead of orbiting (Alt
// with the left button, or a press off the model, still orbits; the other buttons
// and the wheel keep moving the camera). A ring on the surface shows the brush
// under the pointer. A stroke deforms a private copy drawn in place of the object;
// the release records the whole stroke as one undo step "Sculpt ({brush})".
//
// Everything runs on the user-interface thread inside the view's pointer events.
#include <array>
#include <memory>
#include <optional>
#include <string>

#include <vtkSmartPointer.h>

#include "tovrik/sculpt.h"
#include "tovrik/tool_host.h"

class QComboBox;
class QLabel;
class QPushButton;
class vtkActor;
class vtkCellPicker;
class vtkInteractorStyle;
class vtkInteractorObserver;
class vtkStaticCellLocator;

namespace tovrik {

class SpinBox;

class SculptTool : public ToolPanel {
 public:
  static constexpr int PANEL_WIDTH = 340;
  static constexpr const char* RING_COLOR = "#ffd166";
  static constexpr const char* LIVE_COLOR = "#a5b9ca";
  // A new dab once the pointer has travelled this share of the radius.
  static constexpr double DAB_SPACING = 0.25;
  // (kind, label) in list order.
  static const std::array<std::pair<const char*, const char*>, 5> BRUSH_NAMES;
  static const std::array<std::pair<const char*, const char*>, 3> FALLOFF_NAMES;
  static const std::array<std::pair<const char*, const char*>, 3> MASKS;

  explicit SculptTool(ToolHost* window);
  ~SculptTool() override;

  bool active() const override { return object_id_.has_value(); }
  std::optional<std::string> object_id() const override { return object_id_; }
  void start(const std::string& object_id);
  void close_tool() override;
  void on_scene_event(EventKind kind, const std::string& object_id) override;
  void on_display_units_changed(Units previous) override;
  bool owns_view() const override { return true; }
  bool has_stroke() const override { return stroke_ != nullptr; }

  // The brush of the current settings, its radius in object units.
  sculpt::Brush brush() const;
  // The stroke under way, or null.
  const sculpt::Stroke* stroke() const { return stroke_.get(); }
  bool orbiting() const { return orbiting_; }
  vtkActor* ring_actor() const { return ring_; }
  vtkActor* live_actor() const { return live_actor_; }

  // The handlers of the panel's own camera style, at the interactor's event position.
  void on_left_press();
  void on_left_release();
  void on_mouse_move();

  QLabel* target_label = nullptr;
  QComboBox* brush_box = nullptr;
  SpinBox* radius_field = nullptr;
  SpinBox* strength_field = nullptr;
  QComboBox* falloff_box = nullptr;
  QComboBox* mask_box = nullptr;
  QLabel* hint_label = nullptr;
  QPushButton* done_button = nullptr;
  QLabel* status_label = nullptr;

 private:
  struct Hit {
    Vector3 point;
    Vector3 normal;
  };

  Matrix4 matrix() const;
  double display_scale() const;
  std::optional<Hit> pick(int x, int y) const;
  void setup_picking();
  void end_stroke(bool record);
  // The live copy takes the stroke's working positions (and is drawn: refresh).
  void update_live();
  void refresh_live();
  // The ring at the hit, or none without one (and rendered: draw).
  void place_ring(const std::optional<Hit>& hit);
  void draw_ring(const std::optional<Hit>& hit);
  void remove_ring();
  Vector3 to_object(const Vector3& world) const;
  Vector3 vector_to_object(const Vector3& world) const;
  Vector3 normal_to_object(const Vector3& world) const;
  std::array<int, 2> event_position() const;

  std::optional<std::string> object_id_;
  std::unique_ptr<sculpt::Stroke> stroke_;
  Mesh live_;
  vtkActor* live_actor_ = nullptr;
  vtkActor* ring_ = nullptr;
  std::optional<Vector3> last_dab_;
  std::optional<Vector3> grab_point_;
  double grab_depth_ = 0.0;
  vtkSmartPointer<vtkInteractorObserver> previous_style_;
  vtkSmartPointer<vtkInteractorStyle> own_style_;
  bool orbiting_ = false;
  vtkSmartPointer<vtkCellPicker> picker_;
  vtkSmartPointer<vtkStaticCellLocator> locator_;
  std::shared_ptr<sculpt::Topology> topology_;
  std::optional<std::string> sized_for_;
};

}  // namespace tovrik
