#pragma once
// The Measure panel: the active object's size as placed, and the distance between
// two points clicked on visible surfaces, with markers in the view. It changes
// nothing in the document.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <vtkSmartPointer.h>

#include "tovrik/tool_host.h"
#include "tovrik/transform.h"

class QLabel;
class QPushButton;
class vtkActor;

namespace tovrik {

class MeasureTool : public ToolPanel {
  Q_OBJECT

 public:
  static constexpr int PANEL_WIDTH = 320;
  // The markers of point A and point B.
  static constexpr std::array<const char*, 2> MARKER_COLORS{"#ffd166", "#ef476f"};
  static constexpr const char* LINE_COLOR = "#ffd166";
  // A marker's radius as a share of the scene's diagonal.
  static constexpr double MARKER_SHARE = 0.006;

  explicit MeasureTool(ToolHost* window);

  bool active() const override { return open_; }
  // Opens the panel without points (closing it first when it is open).
  void start();
  void close_tool() override;
  // Removals and mesh or placement changes of any object clear the points; every
  // event refreshes the size.
  void on_scene_event(EventKind kind, const std::string& object_id) override;
  // The points follow the view into the new unit, so they keep marking the same spots.
  void on_display_units_changed(Units previous) override;

  // A picked surface point in view coordinates (display unit). A third point starts
  // over with a new A. Nothing while closed.
  void add_point(const Vector3& position);
  // Shows the active object's size. Nothing while closed.
  void refresh();
  void clear_points();

  const std::vector<Vector3>& points() const { return points_; }
  // The radius the markers are drawn with now: MARKER_SHARE of the diagonal of every
  // object's box in the display unit (100 without objects), at least 1e-6.
  double marker_radius() const;

  QLabel* size_label = nullptr;
  QLabel* point_a_label = nullptr;
  QLabel* point_b_label = nullptr;
  QLabel* distance_label = nullptr;
  QPushButton* clear_button = nullptr;
  QPushButton* done_button = nullptr;
  // The spheres and the line drawn now.
  std::vector<vtkSmartPointer<vtkActor>> markers;

 private:
  void _update();
  void _remove_markers();
  void _draw_markers();

  bool open_ = false;
  std::vector<Vector3> points_;
};

}  // namespace tovrik
