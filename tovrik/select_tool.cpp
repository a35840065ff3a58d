/*
 * Turns left-button drags in the 3D view into triangle selections and draws each drag as a 2D
 * overlay line. Switching a mode on swaps the view's interactor style for the tool's own, whose
 * callbacks drive a stroke: press fixes how it combines with the selection, moves add points,
 * release ends it. A lasso applies once, on release; a brush applies at the press and at each
 * move, against one view snapshot taken at the press. Alt turns the drag into a camera orbit and
 * leaves the stroke state alone.
 */
#include "tovrik/select_tool.h"

#include <cmath>

#include <QGuiApplication>
#include <vtkActor2D.h>
#include <vtkCellArray.h>
#include <vtkGenericRenderWindowInteractor.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper2D.h>
#include <vtkProperty2D.h>
#include <vtkRenderer.h>

#include "tovrik/tool_host.h"
#include "tovrik/view.h"

namespace tovrik {

bool alt_held() { return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::AltModifier); }

// Shift is tested first, so Shift and Ctrl held together add.
SelectMode select_mode_from_modifiers(Qt::KeyboardModifiers modifiers) {
  if (modifiers.testFlag(Qt::ShiftModifier)) return SelectMode::ADD;
  if (modifiers.testFlag(Qt::ControlModifier)) return SelectMode::REMOVE;
  return SelectMode::REPLACE;
}

// The window's plotter must exist already, because the outline goes straight into its renderer.
// The callbacks capture `this`, so the tool has to outlive any event its style delivers.
ScreenSelectTool::ScreenSelectTool(ToolHost* window) : window_(window) {
  auto style = vtkSmartPointer<ToolCameraStyle>::New();
  style->on_left_press = [this] { on_left_press(); };
  style->on_left_release = [this] { on_left_release(); };
  style->on_mouse_move = [this] { on_mouse_move(); };
  own_style_ = style;

  outline_ = vtkSmartPointer<vtkPolyData>::New();
  outline_->SetPoints(vtkSmartPointer<vtkPoints>::New());
  outline_->SetLines(vtkSmartPointer<vtkCellArray>::New());
  auto mapper = vtkSmartPointer<vtkPolyDataMapper2D>::New();
  mapper->SetInputData(outline_);
  outline_actor_ = vtkSmartPointer<vtkActor2D>::New();
  outline_actor_->SetMapper(mapper);
  outline_actor_->GetProperty()->SetColor(OUTLINE_COLOR[0], OUTLINE_COLOR[1], OUTLINE_COLOR[2]);
  outline_actor_->GetProperty()->SetLineWidth(2);
  outline_actor_->SetPickable(false);
  outline_actor_->VisibilityOff();
  window_->plotter->renderer()->AddActor2D(outline_actor_);
}

ScreenSelectTool::~ScreenSelectTool() {
  // With no mode on, set_mode has already put the normal style back, so there is nothing to
  // restore.
  if (normal_style_ && interactor() != nullptr && mode_) window_->plotter->set_interaction_style(normal_style_);
}

vtkRenderWindowInteractor* ScreenSelectTool::interactor() const { return window_->plotter->interactor(); }

void ScreenSelectTool::set_mode(const std::optional<std::string>& mode) {
  if (mode == mode_) return;
  // The style is saved only when leaving the off state. On a change from lasso to brush the
  // current style is the tool's own, and saving it would lose the one to return to.
  if (!mode_) normal_style_ = vtkInteractorStyle::SafeDownCast(window_->plotter->interaction_style());
  // An orbit still under way gets its matching orbit_up here, before end_stroke clears the flag.
  if (orbiting_) ToolCameraStyle::of(own_style_)->orbit_up();
  mode_ = mode;
  end_stroke();
  if (!mode_) {
    if (normal_style_) window_->plotter->set_interaction_style(normal_style_);
    outline_actor_->VisibilityOff();
  } else {
    window_->plotter->set_interaction_style(own_style_);
  }
  window_->plotter->render();
}

// With drawing_ false the button release that follows returns early, so an unfinished lasso is
// never applied.
void ScreenSelectTool::end_stroke() {
  drawing_ = false;
  orbiting_ = false;
  points_.clear();
  stroke_snapshot_.reset();
}

std::array<double, 2> ScreenSelectTool::event_position() const {
  const int* p = interactor()->GetEventPosition();
  return {static_cast<double>(p[0]), static_cast<double>(p[1])};
}

void ScreenSelectTool::on_left_press() {
  if (!mode_) return;
  // The view's bridge also hands Alt to VTK with the event.
  if (alt_held() || interactor()->GetAltKey()) {
    // The release looks at orbiting_ and not at the key, so Alt may be let go in mid-drag.
    orbiting_ = true;
    ToolCameraStyle::of(own_style_)->orbit_down();
    return;
  }
  if (window_->selectable_objects().empty()) return;
  Qt::KeyboardModifiers modifiers;
  if (interactor()->GetShiftKey()) modifiers |= Qt::ShiftModifier;
  if (interactor()->GetControlKey()) modifiers |= Qt::ControlModifier;
  // Fixed for the whole stroke: keys pressed or released during the drag change nothing.
  stroke_mode_ = select_mode_from_modifiers(modifiers);
  // A brush stroke never clears what was selected before.
  if (*mode_ == "brush" && stroke_mode_ == SelectMode::REPLACE) stroke_mode_ = SelectMode::ADD;
  drawing_ = true;
  const auto at = event_position();
  points_ = {at};
  if (*mode_ == "brush") {
    stroke_snapshot_ = window_->capture_view();
    paint(at);
  }
  draw_outline(at);
}

void ScreenSelectTool::on_mouse_move() {
  if (!mode_) return;
  const auto at = event_position();
  if (!drawing_) {
    ToolCameraStyle::of(own_style_)->own_move();
    if (*mode_ == "brush") draw_outline(at, false);
    return;
  }
  points_.push_back(at);
  if (*mode_ == "brush") paint(at);
  // Every move reaches the outline; the frame follows on the next paint, so a slow
  // frame never holds up the moves that come in behind it.
  draw_outline(at, false);
}

void ScreenSelectTool::on_left_release() {
  if (orbiting_) {
    orbiting_ = false;
    ToolCameraStyle::of(own_style_)->orbit_up();
    return;
  }
  if (!drawing_ || !mode_) return;
  drawing_ = false;
  // A plain click has one point and no area, so it is dropped and even a replacing lasso leaves
  // the selection as it was.
  if (*mode_ == "lasso" && points_.size() >= 3) {
    Points2 polygon(static_cast<Eigen::Index>(points_.size()), 2);
    for (std::size_t i = 0; i < points_.size(); ++i)
      polygon.row(static_cast<Eigen::Index>(i)) << points_[i][0], points_[i][1];
    const ViewSnapshot snapshot = window_->capture_view();
    window_->apply_screen_selection(snapshot, in_lasso(polygon), stroke_mode_, visible_only);
  }
  const auto at = event_position();
  points_.clear();
  stroke_snapshot_.reset();
  // The brush circle stays at the pointer; the lasso, its points now cleared, gives an empty line
  // and is hidden.
  draw_outline(*mode_ == "brush" ? std::optional(at) : std::nullopt);
}

void ScreenSelectTool::paint(const std::array<double, 2>& at) {
  if (!stroke_snapshot_) return;
  window_->apply_screen_selection(*stroke_snapshot_, in_circle({at[0], at[1]}, brush_radius),
                                  stroke_mode_, visible_only);
}

void ScreenSelectTool::draw_outline(const std::optional<std::array<double, 2>>& cursor, bool now) {
  std::vector<std::array<double, 2>> line;
  if (mode_ && *mode_ == "lasso" && !points_.empty()) {
    line = points_;
    line.push_back(points_.front());
  } else if (mode_ && *mode_ == "brush" && cursor) {
    // The bound is inclusive: the last angle is 2π, which repeats the first point and closes the
    // circle.
    for (int i = 0; i <= CIRCLE_SEGMENTS; ++i) {
      const double angle = 2.0 * M_PI * i / CIRCLE_SEGMENTS;
      line.push_back({(*cursor)[0] + brush_radius * std::cos(angle),
                      (*cursor)[1] + brush_radius * std::sin(angle)});
    }
  }
  if (line.empty()) {
    outline_actor_->VisibilityOff();
    window_->plotter->render();
    return;
  }
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetNumberOfPoints(static_cast<vtkIdType>(line.size()));
  auto cells = vtkSmartPointer<vtkCellArray>::New();
  // Declares one polyline of this many points; the loop must insert exactly that many ids.
  cells->InsertNextCell(static_cast<vtkIdType>(line.size()));
  for (std::size_t i = 0; i < line.size(); ++i) {
    points->SetPoint(static_cast<vtkIdType>(i), line[i][0], line[i][1], 0.0);
    cells->InsertCellPoint(static_cast<vtkIdType>(i));
  }
  outline_->SetPoints(points);
  outline_->SetLines(cells);
  outline_->Modified();
  outline_actor_->VisibilityOn();
  // The interactor's render asks the view for one frame at its next paint, however
  // many moves arrive before it.
  if (now) window_->plotter->render();
  else interactor()->Render();
}

}  // namespace tovrik
