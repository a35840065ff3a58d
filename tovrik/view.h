#pragma once
// The 3D view: a Qt 6 OpenGL widget that hosts a VTK render window.
//
// VTK renders into its own framebuffer inside the widget's GL context; paintGL blits
// that frame into the widget's framebuffer. Mouse and wheel events go to a VTK
// interactor (trackball camera); key events never do, because VTK's default styles
// act on keys (quit, wireframe, stereo). render() is synchronous: when it returns the
// frame is complete in VTK's framebuffer, so depth images, picks and captures taken
// after it see the scene as it is.
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QImage>
#include <QMetaObject>
#include <QOpenGLWidget>
#include <QString>
#include <vtkInteractorStyleTrackballCamera.h>
#include <vtkSmartPointer.h>

#include "tovrik/display.h"

class vtkActor;
class vtkAxesActor;
class vtkCamera;
class vtkCellPicker;
class vtkGenericOpenGLRenderWindow;
class vtkGenericRenderWindowInteractor;
class vtkInteractorObserver;
class vtkObject;
class vtkOrientationMarkerWidget;
class vtkPolyData;
class vtkProp;
class vtkProperty;
class vtkRenderer;
class vtkScalarBarActor;
class vtkScalarsToColors;

namespace tovrik {

// Colouring by one of the mesh's named arrays instead of one colour.
struct ColorBy {
  // The array: per-vertex values, or per-triangle (per-line) values.
  std::string array;
  bool per_triangle = false;
  // A linear colour map over [low, high], its stops evenly spaced from low to high;
  // values beyond take the end colours. Empty: the array holds colours itself (RGB
  // or RGBA bytes), drawn as they are.
  std::vector<QColor> colors;
  double low = 0.0;
  double high = 1.0;
};

// How add_mesh draws a surface or a line set.
struct DrawStyle {
  QColor color = QColor("#a5b9ca");  // unused where `color_by` is set
  double opacity = 1.0;
  double line_width = 1.0;
  bool show_edges = false;
  QColor edge_color = QColor("#1b1f24");
  bool pickable = true;
  std::optional<ColorBy> color_by;
};

// A colour legend at the side of the view (add_scalar_bar). Positions and sizes are
// fractions of the view, measured from its bottom-left corner.
struct ScalarBarStyle {
  std::string title;
  QColor text_color = QColor("#e8edf3");
  bool vertical = true;
  double x = 0.88;
  double y = 0.25;
  double width = 0.06;
  double height = 0.5;
  std::string label_format = "%.3g";
  int title_font_size = 14;
  int label_font_size = 12;
};

// The surface point under a display position.
struct PickHit {
  vtkProp* prop = nullptr;
  vtkIdType cell = -1;
  std::array<double, 3> position{};
};

// Sets a surface's colour from a Qt colour.
void set_color(vtkProperty* property, const QColor& color);
void set_color(vtkActor* actor, const QColor& color);

// A trackball camera for a tool that takes the left button: the left press, the left
// release and every mouse move go to the tool's callbacks, and the tool calls the
// trackball's own handling (orbit_down, orbit_up, own_move) when it orbits instead.
class ToolCameraStyle : public vtkInteractorStyleTrackballCamera {
 public:
  static ToolCameraStyle* New();
  vtkTypeMacro(ToolCameraStyle, vtkInteractorStyleTrackballCamera);

  // The style a tool keeps as its own.
  static ToolCameraStyle* of(vtkInteractorStyle* style) { return static_cast<ToolCameraStyle*>(style); }

  std::function<void()> on_left_press, on_left_release, on_mouse_move;

  void OnLeftButtonDown() override { on_left_press(); }
  void OnLeftButtonUp() override { on_left_release(); }
  void OnMouseMove() override { on_mouse_move(); }

  void orbit_down() { vtkInteractorStyleTrackballCamera::OnLeftButtonDown(); }
  void orbit_up() { vtkInteractorStyleTrackballCamera::OnLeftButtonUp(); }
  void own_move() { vtkInteractorStyleTrackballCamera::OnMouseMove(); }
};

class View : public QOpenGLWidget {
  Q_OBJECT

 public:
  // The default surface format the view needs (OpenGL 3.2 core, RGBA8, depth, no
  // multisampling). Must be called before the QApplication is created.
  static void set_default_format();

  explicit View(QWidget* parent = nullptr);
  ~View() override;

  vtkRenderer* renderer() const;
  vtkGenericOpenGLRenderWindow* render_window() const;
  vtkGenericRenderWindowInteractor* interactor() const;
  vtkCamera* camera() const;

  void set_background(const QColor& color);

  // Draws a mesh (triangles or lines) under a name, replacing an actor of that name.
  // Neither resets the camera nor renders. With `color_by` the array must exist in
  // the mesh (an invalid-value error names it otherwise).
  vtkActor* add_mesh(vtkPolyData* mesh, const std::string& name, const DrawStyle& style = {});
  // Adds any prop under a name (replacing one of that name), without rendering.
  void add_actor(const std::string& name, vtkProp* prop);
  // The prop of a name, or null.
  vtkProp* actor(const std::string& name) const;
  std::vector<std::string> actor_names() const;
  // Removes the named prop without rendering; false when there was none.
  bool remove_actor(const std::string& name);
  bool remove_actor(vtkProp* prop);

  // The colour legend of a colouring under its title, replacing one of that title;
  // without rendering. The scalar bars shown, by title, and the removal of one
  // (false when none has that title), without rendering.
  vtkScalarBarActor* add_scalar_bar(vtkScalarsToColors* colors, const ScalarBarStyle& style);
  const std::map<std::string, vtkSmartPointer<vtkScalarBarActor>>& scalar_bars() const {
    return scalar_bars_;
  }
  bool remove_scalar_bar(const std::string& title);

  // Renders now; the frame is complete when this returns, and shown on the next paint.
  void render();

  // Fits the camera to the bounds, keeping its direction and view-up; also resets the
  // clipping range. Without bounds: over everything the view draws.
  void reset_camera(const Bounds& bounds);
  void reset_camera();

  void set_axes_visible(bool visible);
  bool axes_visible() const;

  // The interactor's camera style, and its replacement (a tool that takes the mouse
  // over keeps the previous style and puts it back when it is done).
  vtkInteractorObserver* interaction_style() const;
  void set_interaction_style(vtkInteractorObserver* style);
  // The display position of the pointer event being handled now.
  std::array<int, 2> event_position() const;
  // A view-space point's display position (x, y) and depth (0 near … 1 far), and
  // back: the view-space point at a display position and depth.
  Vector3 world_to_display(const Vector3& point) const;
  Vector3 display_to_world(double x, double y, double depth) const;

  // The VTK display position of a widget position (logical pixels, origin at the
  // top left): the device pixel under it, counted from the bottom-left corner. Every
  // mouse position that reaches VTK or the window's pick goes through this.
  std::array<int, 2> display_position(const QPointF& position) const;

  // The size of VTK's frame in device pixels.
  std::array<int, 2> frame_size() const;
  // The z-buffer of the current frame (0 near … 1 far), row 0 at the bottom,
  // width × height values. Renders first.
  std::vector<float> depth_buffer(int& width, int& height);
  // An image of the view at `scale` times its device size (renders for it).
  QImage capture(int scale = 1);
  // Writes that image to a file, JPEG for a ".jpg" or ".jpeg" name, PNG otherwise.
  // A runtime error carries the reason when it cannot be rendered or written.
  void save_screenshot(const QString& path, int scale = 2);
  // The cell under a display position in device pixels, origin bottom-left.
  std::optional<PickHit> pick_cell(double x, double y);

  // Releases VTK's graphics resources; the view draws nothing afterwards.
  void close_view();
  bool is_closed() const { return closed_; }

 signals:
  // A frame reached the screen (after paintGL's blit and the swap).
  void frame_shown();

 protected:
  void initializeGL() override;
  void resizeGL(int w, int h) override;
  void paintGL() override;

  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  // Runs GL work outside paintGL with the context current and VTK's state saved.
  template <class F>
  void with_context(F&& work);
  void make_context_current();
  void release_context();
  void forward_pointer(QMouseEvent* event);
  void on_make_current(vtkObject*, unsigned long, void*);
  void on_is_current(vtkObject*, unsigned long, void* call_data);
  void on_frame(vtkObject*, unsigned long, void*);
  void on_interactor_render(vtkObject*, unsigned long, void*);

  vtkSmartPointer<vtkGenericOpenGLRenderWindow> window_;
  vtkSmartPointer<vtkGenericRenderWindowInteractor> interactor_;
  vtkSmartPointer<vtkRenderer> renderer_;
  vtkSmartPointer<vtkAxesActor> axes_;
  vtkSmartPointer<vtkOrientationMarkerWidget> axes_widget_;
  vtkSmartPointer<vtkCellPicker> picker_;
  std::map<std::string, vtkSmartPointer<vtkProp>> props_;
  std::map<std::string, vtkSmartPointer<vtkScalarBarActor>> scalar_bars_;
  QMetaObject::Connection context_release_;
  bool in_paint_ = false;
  bool frame_fresh_ = false;  // VTK's frame is up to date; paintGL only blits it
  bool closed_ = false;
  bool axes_visible_ = true;
  int wheel_delta_ = 0;
};

}  // namespace tovrik
