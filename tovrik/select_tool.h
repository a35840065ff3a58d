#pragma once
// Lasso and brush selection in the 3D view. While a mode is on the tool owns the
// left button: a drag draws a closed outline (lasso) or paints with a circle (brush),
// and the triangles whose centres fall inside are selected through the window. Shift
// adds, Ctrl (⌘ on macOS) removes, otherwise a lasso replaces; a brush stroke never
// replaces, so it only adds or (with Ctrl) paints triangles out. Alt + left drag
// orbits the camera; the other buttons and the wheel keep zoom and pan.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <Qt>
#include <vtkActor2D.h>
#include <vtkInteractorStyle.h>
#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include "tovrik/core/selection.h"
#include "tovrik/screen_select.h"

class vtkRenderWindowInteractor;

namespace tovrik {

class ToolHost;

// Whether Alt is held now, read from the application's keyboard state (the view's
// bridge to VTK passes on only Ctrl and Shift with a mouse event).
bool alt_held();

// Add with Shift; otherwise remove with Ctrl (⌘ on macOS); otherwise replace.
SelectMode select_mode_from_modifiers(Qt::KeyboardModifiers modifiers);

class ScreenSelectTool {
 public:
  explicit ScreenSelectTool(ToolHost* window);
  ~ScreenSelectTool();
  ScreenSelectTool(const ScreenSelectTool&) = delete;
  ScreenSelectTool& operator=(const ScreenSelectTool&) = delete;

  // None, "lasso" or "brush".
  const std::optional<std::string>& mode() const { return mode_; }
  // Switches the mode: the tool's own camera style for lasso and brush, the style
  // that was in use before for none. Any stroke in progress ends without applying.
  void set_mode(const std::optional<std::string>& mode);

  // Brush radius in pixels.
  int brush_radius = 30;
  // Select only triangles not hidden behind other surfaces.
  bool visible_only = true;

  vtkRenderWindowInteractor* interactor() const;
  vtkActor2D* outline_actor() const { return outline_actor_; }
  bool drawing() const { return drawing_; }
  bool orbiting() const { return orbiting_; }
  const std::vector<std::array<double, 2>>& stroke_points() const { return points_; }

  // The handlers of the tool's own camera style.
  void on_left_press();
  void on_mouse_move();
  void on_left_release();

 private:
  std::array<double, 2> event_position() const;
  void paint(const std::array<double, 2>& at);
  // Redraws the outline; renders now, or (during a drag) with the view's next paint.
  void draw_outline(const std::optional<std::array<double, 2>>& cursor, bool now = true);
  void end_stroke();

  ToolHost* window_;
  std::optional<std::string> mode_;
  std::vector<std::array<double, 2>> points_;
  bool drawing_ = false;
  bool orbiting_ = false;
  SelectMode stroke_mode_ = SelectMode::REPLACE;
  std::optional<ViewSnapshot> stroke_snapshot_;
  vtkSmartPointer<vtkInteractorStyle> normal_style_;
  vtkSmartPointer<vtkInteractorStyle> own_style_;
  vtkSmartPointer<vtkPolyData> outline_;
  vtkSmartPointer<vtkActor2D> outline_actor_;
};

}  // namespace tovrik
