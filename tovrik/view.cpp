/*
 * Draws a VTK scene inside a Qt OpenGL widget and turns Qt's pointer events into VTK interactor
 * events. The constructor wires window, renderer, interactor and axes marker together before a GL
 * context exists; initializeGL then marks the window ready, which the drawing methods check first.
 * They share frame_fresh_: render and depth_buffer set it, capture, resizing and interaction clear
 * it, and paintGL renders only when it is clear, then copies the frame to the widget. Scene edits
 * such as add_mesh or remove_actor leave that flag alone, so they show only after something
 * renders, normally render().
 */
#include "tovrik/view.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include <QImageWriter>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QSurfaceFormat>
#include <QWheelEvent>
#include <vtkActor.h>
#include <vtkAxesActor.h>
#include <vtkCallbackCommand.h>
#include <vtkCamera.h>
#include <vtkCellData.h>
#include <vtkCellPicker.h>
#include <vtkColorTransferFunction.h>
#include <vtkCommand.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkGenericRenderWindowInteractor.h>
#include <vtkImageData.h>
#include <vtkInteractorStyleTrackballCamera.h>
#include <vtkLight.h>
#include <vtkOpenGLState.h>
#include <vtkObjectFactory.h>
#include <vtkOpenGLFramebufferObject.h>
#include <vtkOrientationMarkerWidget.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkPropCollection.h>
#include <vtkRenderer.h>
#include <vtkRendererCollection.h>
#include <vtkScalarBarActor.h>
#include <vtkTextProperty.h>
#include <vtkUnsignedCharArray.h>
#include <vtkWindowToImageFilter.h>

namespace tovrik {

namespace {

void rgb_of(double out[3], const QColor& color) {
  out[0] = color.redF();
  out[1] = color.greenF();
  out[2] = color.blueF();
}

// The linear colour map of `color_by` over its range, clamped to the end colours.
vtkSmartPointer<vtkColorTransferFunction> color_map(const ColorBy& color_by) {
  // Three colours over 10 to 20 land at 10, 15 and 20. A single colour takes t = 0, which avoids
  // dividing by zero stops minus one. An empty list does not get here: color_mapper returns before
  // it asks for a map.
  auto map = vtkSmartPointer<vtkColorTransferFunction>::New();
  map->SetColorSpaceToRGB();
  map->ClampingOn();
  const std::size_t stops = color_by.colors.size();
  for (std::size_t i = 0; i < stops; ++i) {
    const double t = stops == 1 ? 0.0 : static_cast<double>(i) / static_cast<double>(stops - 1);
    const QColor& c = color_by.colors[i];
    map->AddRGBPoint(color_by.low + t * (color_by.high - color_by.low), c.redF(), c.greenF(), c.blueF());
  }
  return map;
}

// Sets the mapper to colour by the array of `color_by`.
void color_mapper(vtkPolyDataMapper* mapper, vtkPolyData* mesh, const ColorBy& color_by) {
  vtkDataArray* values = color_by.per_triangle ? mesh->GetCellData()->GetArray(color_by.array.c_str())
                                               : mesh->GetPointData()->GetArray(color_by.array.c_str());
  // add_mesh reaches this check before it touches the scene, so a wrong array name leaves an
  // existing actor of the same name in place.
  if (values == nullptr)
    throw std::invalid_argument("The mesh has no " +
                                std::string(color_by.per_triangle ? "per-triangle" : "per-vertex") +
                                " array '" + color_by.array + "' to colour by");
  if (color_by.per_triangle)
    mapper->SetScalarModeToUseCellFieldData();
  else
    mapper->SetScalarModeToUsePointFieldData();
  mapper->SelectColorArray(color_by.array.c_str());
  mapper->ScalarVisibilityOn();
  // Without stops the array's own bytes are the colours, so no lookup table or range is set.
  if (color_by.colors.empty()) {
    mapper->SetColorModeToDirectScalars();
    return;
  }
  mapper->SetColorModeToMapScalars();
  mapper->SetLookupTable(color_map(color_by));
  // The range comes from the map's own stops, so low and high hold whatever scalar range the
  // mapper has.
  mapper->UseLookupTableScalarRangeOn();
  // Per-vertex values are interpolated before they are mapped, so a triangle shows
  // every colour between its corners' values.
  mapper->InterpolateScalarsBeforeMappingOn();
}

// Whether a visible prop of the window has see-through surfaces.
bool translucent_drawn(vtkRenderWindow* window) {
  // Covers every renderer of the window, the axes marker's included. The external iterators keep
  // these loops from disturbing a traversal of the same collections elsewhere.
  vtkRendererCollection* renderers = window->GetRenderers();
  vtkCollectionSimpleIterator at;
  renderers->InitTraversal(at);
  while (vtkRenderer* renderer = renderers->GetNextRenderer(at)) {
    vtkPropCollection* props = renderer->GetViewProps();
    vtkCollectionSimpleIterator p;
    props->InitTraversal(p);
    while (vtkProp* prop = props->GetNextProp(p))
      if (prop->GetVisibility() && prop->HasTranslucentPolygonalGeometry()) return true;
  }
  return false;
}

}  // namespace

void set_color(vtkProperty* property, const QColor& color) {
  property->SetColor(color.redF(), color.greenF(), color.blueF());
}

void set_color(vtkActor* actor, const QColor& color) { set_color(actor->GetProperty(), color); }

// Defines the New() that the class declares, going through VTK's object factory.
vtkStandardNewMacro(ToolCameraStyle);

void View::set_default_format() {
  QSurfaceFormat format;
  format.setRenderableType(QSurfaceFormat::OpenGL);
  format.setVersion(3, 2);
  format.setProfile(QSurfaceFormat::CoreProfile);
  format.setRedBufferSize(8);
  format.setGreenBufferSize(8);
  format.setBlueBufferSize(8);
  format.setAlphaBufferSize(8);
  format.setDepthBufferSize(24);
  format.setStencilBufferSize(0);
  // paintGL's blit may have to stretch the frame, which OpenGL does not allow when either
  // framebuffer is multisampled.
  format.setSamples(0);
  format.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
  QSurfaceFormat::setDefaultFormat(format);
}

View::View(QWidget* parent) : QOpenGLWidget(parent) {
  // The widget's old contents need not survive between paints, because paintGL copies a whole
  // frame each time.
  setUpdateBehavior(QOpenGLWidget::NoPartialUpdate);
  // Moves without a pressed button must reach the interactor too, for example for a tool that
  // follows the pointer.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setMinimumSize(64, 64);

  window_ = vtkSmartPointer<vtkGenericOpenGLRenderWindow>::New();
  // No GL context exists yet. Until initializeGL sets this flag, render() only schedules a paint,
  // and depth_buffer and capture return empty results.
  window_->SetReadyForRendering(false);
  window_->SetFrameBlitModeToNoBlit();
  // The finished frame stays in VTK's render framebuffer, where paintGL copies it
  // from and where depth reads and captures read it.
  window_->SwapBuffersOff();
  window_->SetMultiSamples(0);
  // Core profile contexts need not support wide lines; with the hardware limit held at 1, VTK
  // builds thicker lines itself.
  window_->SetForceMaximumHardwareLineWidth(1);
  // Through these events VTK asks for the context to be made current, asks whether it is, and
  // announces a frame. The observers hold a bare pointer to this view, which is why the destructor
  // removes them.
  window_->AddObserver(vtkCommand::WindowMakeCurrentEvent, this, &View::on_make_current);
  window_->AddObserver(vtkCommand::WindowIsCurrentEvent, this, &View::on_is_current);
  window_->AddObserver(vtkCommand::WindowFrameEvent, this, &View::on_frame);

  renderer_ = vtkSmartPointer<vtkRenderer>::New();
  renderer_->SetBackground(0.133, 0.157, 0.192);
  // An opaque frame, so that grab() and the compositor do not see through it.
  renderer_->SetBackgroundAlpha(1.0);
  // One light that moves with the camera, 12° above and to the left of the view
  // direction. A light on the view axis lights the three faces of a box seen from a
  // corner (the isometric view) equally, so the box reads as a flat hexagon; this one
  // gives them clearly different shades while a face seen head-on keeps 98% of its
  // colour.
  auto light = vtkSmartPointer<vtkLight>::New();
  light->SetLightTypeToCameraLight();
  // The offsets 0.6 and 0.8 form a vector of length 1, so the light leans by exactly 12°: tan 12°
  // is about 0.213, which puts it at (-0.128, 0.170, 1) looking at the origin. A face seen head-on
  // gets cos 12°, about 0.98.
  const double offset = std::tan(12.0 * M_PI / 180.0);
  light->SetPosition(-0.6 * offset, 0.8 * offset, 1.0);
  light->SetFocalPoint(0.0, 0.0, 0.0);
  light->SetIntensity(1.0);
  renderer_->AutomaticLightCreationOff();
  renderer_->AddLight(light);
  window_->AddRenderer(renderer_);

  interactor_ = vtkSmartPointer<vtkGenericRenderWindowInteractor>::New();
  interactor_->SetRenderWindow(window_);
  // With rendering off, the interactor's Render() draws nothing but still fires RenderEvent, which
  // on_interactor_render turns into a scheduled paint.
  interactor_->EnableRenderOff();
  interactor_->SetInteractorStyle(vtkSmartPointer<vtkInteractorStyleTrackballCamera>::New());
  interactor_->AddObserver(vtkCommand::RenderEvent, this, &View::on_interactor_render);
  interactor_->Initialize();

  axes_ = vtkSmartPointer<vtkAxesActor>::New();
  axes_widget_ = vtkSmartPointer<vtkOrientationMarkerWidget>::New();
  axes_widget_->SetOrientationMarker(axes_);
  // Order matters: the marker needs an interactor before it can be enabled, and VTK accepts a
  // change of interactivity only on an enabled marker. Switching that off keeps the user from
  // dragging or resizing it.
  axes_widget_->SetInteractor(interactor_);
  axes_widget_->SetViewport(0.0, 0.0, 0.16, 0.16);
  axes_widget_->SetEnabled(1);
  axes_widget_->InteractiveOff();

  picker_ = vtkSmartPointer<vtkCellPicker>::New();
  // The tolerance is a fraction of the window's diagonal: at 2000 pixels it is 1 pixel, enough to
  // hit thin lines.
  picker_->SetTolerance(0.0005);
}

View::~View() {
  // Qt fires aboutToBeDestroyed from the base destructor, after this object is gone.
  QObject::disconnect(context_release_);
  axes_widget_->SetEnabled(0);
  // After close_view the resources are already released. Otherwise the context must be current,
  // since Finalize deletes GL objects in it.
  if (context() != nullptr && !closed_) {
    makeCurrent();
    window_->Finalize();
    doneCurrent();
  }
  // A caller may still hold a reference to the window or interactor, and their callbacks would
  // then reach a destroyed view. RemoveObservers drops all observers of the event, not just this
  // view's.
  window_->RemoveObservers(vtkCommand::WindowMakeCurrentEvent);
  window_->RemoveObservers(vtkCommand::WindowIsCurrentEvent);
  window_->RemoveObservers(vtkCommand::WindowFrameEvent);
  interactor_->RemoveObservers(vtkCommand::RenderEvent);
}

// VTK creates the active camera on first request, so this works before anything has been drawn.
vtkCamera* View::camera() const { return renderer_->GetActiveCamera(); }
vtkRenderer* View::renderer() const { return renderer_; }
vtkGenericOpenGLRenderWindow* View::render_window() const { return window_; }
vtkGenericRenderWindowInteractor* View::interactor() const { return interactor_; }

void View::set_background(const QColor& color) {
  double rgb[3];
  rgb_of(rgb, color);
  renderer_->SetBackground(rgb);
}

vtkActor* View::add_mesh(vtkPolyData* mesh, const std::string& name, const DrawStyle& style) {
  auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
  // The mapper refers to the mesh instead of copying it, so later changes to the mesh data show at
  // the next render.
  mapper->SetInputData(mesh);
  // A mapper colours by the mesh's active scalars by default; off, style.color applies unless
  // color_by turns it on again.
  mapper->ScalarVisibilityOff();
  if (style.color_by) color_mapper(mapper, mesh, *style.color_by);
  auto actor = vtkSmartPointer<vtkActor>::New();
  actor->SetMapper(mapper);
  vtkProperty* property = actor->GetProperty();
  set_color(property, style.color);
  property->SetOpacity(style.opacity);
  property->SetLineWidth(static_cast<float>(style.line_width));
  property->SetEdgeVisibility(style.show_edges);
  double rgb[3];
  rgb_of(rgb, style.edge_color);
  property->SetEdgeColor(rgb);
  actor->SetPickable(style.pickable);
  add_actor(name, actor);
  // The pointer stays valid through the references held by the renderer and props_, that is, until
  // the actor is removed or its name is reused.
  return actor;
}

void View::add_actor(const std::string& name, vtkProp* prop) {
  // The previous prop must leave the renderer before its entry is overwritten, or it would go on
  // being drawn with no name to remove it by.
  remove_actor(name);
  renderer_->AddViewProp(prop);
  props_[name] = prop;
}

vtkProp* View::actor(const std::string& name) const {
  auto it = props_.find(name);
  return it == props_.end() ? nullptr : it->second.Get();
}

std::vector<std::string> View::actor_names() const {
  std::vector<std::string> names;
  // The map is ordered, so the names come out sorted, not in the order of adding.
  for (const auto& [name, prop] : props_) names.push_back(name);
  return names;
}

bool View::remove_actor(const std::string& name) {
  auto it = props_.find(name);
  if (it == props_.end()) return false;
  // The renderer lets go first, while the entry still keeps the prop alive; erasing may drop the
  // last reference.
  renderer_->RemoveViewProp(it->second);
  props_.erase(it);
  return true;
}

bool View::remove_actor(vtkProp* prop) {
  for (auto it = props_.begin(); it != props_.end(); ++it) {
    if (it->second.Get() == prop) {
      renderer_->RemoveViewProp(prop);
      props_.erase(it);
      return true;
    }
  }
  // A prop put straight into the renderer has no entry here but can still be removed by pointer.
  if (!renderer_->HasViewProp(prop)) return false;
  renderer_->RemoveViewProp(prop);
  return true;
}

vtkScalarBarActor* View::add_scalar_bar(vtkScalarsToColors* colors, const ScalarBarStyle& style) {
  // The title is both the text shown and the key, so two bars with the same title cannot stand
  // side by side.
  remove_scalar_bar(style.title);
  auto bar = vtkSmartPointer<vtkScalarBarActor>::New();
  bar->SetLookupTable(colors);
  bar->SetTitle(style.title.c_str());
  bar->SetLabelFormat(style.label_format.c_str());
  if (style.vertical)
    bar->SetOrientationToVertical();
  else
    bar->SetOrientationToHorizontal();
  // Width and height are relative to this position: x = 0.88 with width 0.06 covers 88% to 94% of
  // the view's width.
  bar->GetPositionCoordinate()->SetCoordinateSystemToNormalizedViewport();
  bar->GetPositionCoordinate()->SetValue(style.x, style.y);
  bar->SetWidth(style.width);
  bar->SetHeight(style.height);
  // Fixed font sizes: the bar would otherwise scale its text with its own size.
  bar->UnconstrainedFontSizeOn();
  for (vtkTextProperty* text : {bar->GetTitleTextProperty(), bar->GetLabelTextProperty()}) {
    text->SetColor(style.text_color.redF(), style.text_color.greenF(), style.text_color.blueF());
    text->ShadowOff();
    text->ItalicOff();
  }
  bar->GetTitleTextProperty()->SetFontSize(style.title_font_size);
  bar->GetLabelTextProperty()->SetFontSize(style.label_font_size);
  bar->SetPickable(false);
  renderer_->AddViewProp(bar);
  scalar_bars_[style.title] = bar;
  return bar;
}

bool View::remove_scalar_bar(const std::string& title) {
  auto it = scalar_bars_.find(title);
  if (it == scalar_bars_.end()) return false;
  renderer_->RemoveViewProp(it->second);
  scalar_bars_.erase(it);
  return true;
}

template <class F>
void View::with_context(F&& work) {
  // During paintGL Qt has already made the context current and still needs it afterwards, so a
  // call from there neither takes nor releases it.
  const bool own = !in_paint_;
  if (own) makeCurrent();
  vtkOpenGLState* state = window_->GetState();
  // Qt changes GL state behind VTK's cached copy, so the cache is brought back in step before it
  // is saved and relied on.
  state->Reset();
  state->Push();
  // OpenGL starts with GL_LESS, while VTK's drawing expects that a fragment at equal depth passes.
  state->vtkglDepthFunc(GL_LEQUAL);
  // vtkWindowToImageFilter renders through the interactor; with its rendering off a
  // scaled capture would tile the old frame.
  const bool enabled = interactor_->GetEnableRender();
  interactor_->EnableRenderOn();
  // A return inside the work, such as capture's on missing pixels, still reaches the restoring
  // steps below.
  work();
  interactor_->SetEnableRender(enabled);
  state->Pop();
  if (own) doneCurrent();
}

void View::render() {
  // Before initialization the scheduled paint does the rendering instead, because initializeGL
  // leaves the frame marked stale. After closing, paintGL returns without drawing.
  if (closed_ || !window_->GetReadyForRendering() || context() == nullptr) {
    update();
    return;
  }
  with_context([this] { window_->Render(); });
  frame_fresh_ = true;
  update();
}

void View::reset_camera(const Bounds& bounds) {
  std::array<double, 6> b = bounds;
  renderer_->ResetCamera(b.data());
}

void View::reset_camera() { renderer_->ResetCamera(); }

void View::set_axes_visible(bool visible) {
  axes_visible_ = visible;
  axes_widget_->SetEnabled(visible ? 1 : 0);
  // Called only when showing, since VTK refuses the change on a disabled marker.
  if (visible) axes_widget_->InteractiveOff();
}

bool View::axes_visible() const { return axes_visible_; }

std::array<int, 2> View::frame_size() const {
  const int* size = window_->GetSize();
  return {size[0], size[1]};
}

std::vector<float> View::depth_buffer(int& width, int& height) {
  std::vector<float> depth;
  width = height = 0;
  // Here the result is empty with width and height 0. When only the read below fails, the values
  // are cleared but the size stays, so callers should test the vector.
  if (closed_ || !window_->GetReadyForRendering() || context() == nullptr) return depth;
  with_context([&] {
    window_->Render();
    const int* size = window_->GetSize();
    width = size[0];
    height = size[1];
    depth.resize(static_cast<std::size_t>(width) * height);
    // The corners are inclusive, hence the minus one. The depth of pixel (x, y) ends up at index y
    // * width + x.
    if (window_->GetZbufferData(0, 0, width - 1, height - 1, depth.data()) == VTK_ERROR)
      depth.clear();
  });
  frame_fresh_ = true;
  update();
  return depth;
}

QImage View::capture(int scale) {
  QImage image;
  if (closed_ || !window_->GetReadyForRendering() || context() == nullptr) return image;
  with_context([&] {
    auto filter = vtkSmartPointer<vtkWindowToImageFilter>::New();
    filter->SetInput(window_);
    // Zero and negative scales count as 1.
    filter->SetScale(std::max(1, scale));
    filter->SetInputBufferTypeToRGB();
    filter->ReadFrontBufferOff();
    // The filter renders by itself, so the image shows the present scene even if no render() came
    // before.
    filter->ShouldRerenderOn();
    filter->Update();
    vtkImageData* data = filter->GetOutput();
    int dims[3];
    data->GetDimensions(dims);
    auto* pixels = static_cast<const unsigned char*>(data->GetScalarPointer());
    // Returning here leaves the image null, which save_screenshot reports as an error.
    if (pixels == nullptr || dims[0] <= 0 || dims[1] <= 0) return;
    image = QImage(dims[0], dims[1], QImage::Format_RGB888);
    // VTK's rows are packed, while QImage pads each line to a multiple of 4 bytes: 5 pixels take
    // 15 bytes in a 16-byte line. Hence the copy goes row by row.
    const std::size_t row_bytes = static_cast<std::size_t>(dims[0]) * 3;
    // VTK's rows run bottom-up, QImage's top-down.
    for (int row = 0; row < dims[1]; ++row)
      std::memcpy(image.scanLine(dims[1] - 1 - row), pixels + row * row_bytes, row_bytes);
  });
  // The tiled capture moved the camera through its tiles; draw the real frame again.
  frame_fresh_ = false;
  update();
  return image;
}

void View::save_screenshot(const QString& path, int scale) {
  const QImage image = capture(scale);
  if (image.isNull()) throw std::runtime_error("the view could not be rendered");
  const QString lower = path.toLower();
  const bool jpeg = lower.endsWith(".jpg") || lower.endsWith(".jpeg");
  // The format is passed explicitly, so "shot.JPG" becomes JPEG and "shot.bmp" is written as PNG
  // data under that name.
  QImageWriter writer(path, jpeg ? "jpeg" : "png");
  if (!writer.write(image)) throw std::runtime_error(writer.errorString().toStdString());
}

vtkInteractorObserver* View::interaction_style() const { return interactor_->GetInteractorStyle(); }

void View::set_interaction_style(vtkInteractorObserver* style) { interactor_->SetInteractorStyle(style); }

std::array<int, 2> View::event_position() const {
  const int* p = interactor_->GetEventPosition();
  return {p[0], p[1]};
}

Vector3 View::world_to_display(const Vector3& point) const {
  // The renderer holds the point between the steps, so set, convert and read must stay in this
  // order. The result depends on the camera and the view size at the time of the call.
  renderer_->SetWorldPoint(point.x(), point.y(), point.z(), 1.0);
  renderer_->WorldToDisplay();
  double out[3];
  renderer_->GetDisplayPoint(out);
  return {out[0], out[1], out[2]};
}

Vector3 View::display_to_world(double x, double y, double depth) const {
  renderer_->SetDisplayPoint(x, y, depth);
  renderer_->DisplayToWorld();
  double out[4];
  renderer_->GetWorldPoint(out);
  // The point is homogeneous: (2, 4, 6, 2) stands for (1, 2, 3). With a last component of 0 there
  // is no finite point, and the values are returned undivided.
  if (out[3] != 0.0)
    for (int i = 0; i < 3; ++i) out[i] /= out[3];
  return {out[0], out[1], out[2]};
}

std::optional<PickHit> View::pick_cell(double x, double y) {
  // The picker intersects a ray with the pickable props' geometry, so it needs neither a GL
  // context nor a fresh frame. A hit without a cell counts as a miss.
  if (!picker_->Pick(x, y, 0.0, renderer_) || picker_->GetCellId() < 0) return std::nullopt;
  PickHit hit;
  hit.prop = picker_->GetViewProp();
  hit.cell = picker_->GetCellId();
  picker_->GetPickPosition(hit.position.data());
  return hit;
}

void View::close_view() {
  if (closed_) return;
  // Otherwise the later destruction of the context would finalize the window a second time.
  QObject::disconnect(context_release_);
  axes_widget_->SetEnabled(0);
  if (context() != nullptr) {
    makeCurrent();
    window_->Finalize();
    doneCurrent();
  }
  window_->SetReadyForRendering(false);
  // Closing is final: initializeGL returns early on this flag, so moving the widget to another
  // window does not revive it.
  closed_ = true;
}

void View::initializeGL() {
  if (closed_) return;
  // This method runs again for each new context, and the connection to the previous one must not
  // pile up.
  QObject::disconnect(context_release_);
  // Qt makes a new context when the widget moves to another top-level window (a
  // floating dock); VTK's resources of the old one must go with it.
  context_release_ = connect(
      context(), &QOpenGLContext::aboutToBeDestroyed, this,
      [this] {
        make_context_current();
        window_->Finalize();
        // The drawing methods now hold back until initializeGL has set the window up in the next
        // context.
        window_->SetReadyForRendering(false);
      },
      Qt::DirectConnection);
  window_->SetForceMaximumHardwareLineWidth(1);
  window_->SetReadyForRendering(true);
  // Qt owns the context, so VTK must neither create nor destroy one. Qt has made it current before
  // this call, as loading the GL functions below requires.
  window_->SetOwnContext(false);
  window_->OpenGLInitContext();
  vtkOpenGLState* state = window_->GetState();
  state->Reset();
  state->vtkglDepthFunc(GL_LEQUAL);
  frame_fresh_ = false;
}

void View::resizeGL(int, int) {
  // Qt sizes are logical, VTK's are device pixels: 800 × 600 at a ratio of 1.5 becomes 1200 × 900
  // with 108 DPI. paintGL rounds the same way, so the sizes match there and the blit does not
  // scale.
  const double dpr = devicePixelRatioF();
  interactor_->UpdateSize(static_cast<int>(std::lround(width() * dpr)),
                          static_cast<int>(std::lround(height() * dpr)));
  window_->SetDPI(static_cast<int>(std::lround(72 * dpr)));
  frame_fresh_ = false;
}

void View::paintGL() {
  if (closed_ || !window_->GetReadyForRendering()) return;
  // While set, on_frame does not ask for another paint; without it every render in here would
  // trigger the next one.
  in_paint_ = true;
  vtkOpenGLState* state = window_->GetState();
  state->Reset();
  state->Push();
  state->vtkglDepthFunc(GL_LEQUAL);
  if (!frame_fresh_) window_->Render();
  frame_fresh_ = true;

  make_context_current();
  if (vtkOpenGLFramebufferObject* frame = window_->GetRenderFramebuffer()) {
    // The frame goes straight from VTK's render framebuffer into Qt's: VTK does not
    // copy it on to a display framebuffer first (swapping is off). At equal sizes
    // (always, but for a moment while the widget is resized) a plain copy.
    state->vtkglBindFramebuffer(GL_DRAW_FRAMEBUFFER, defaultFramebufferObject());
    state->vtkglDrawBuffer(GL_COLOR_ATTACHMENT0);
    frame->Bind(GL_READ_FRAMEBUFFER);
    frame->ActivateReadBuffer(0);
    const int* size = frame->GetLastSize();
    const double dpr = devicePixelRatioF();
    const int w = static_cast<int>(std::lround(width() * dpr));
    const int h = static_cast<int>(std::lround(height() * dpr));
    // Blits and clears are both clipped by the scissor rectangle, so one left over from VTK's
    // drawing would leave part of the widget untouched.
    state->vtkglDisable(GL_SCISSOR_TEST);
    state->vtkglViewport(0, 0, w, h);
    state->vtkglBlitFramebuffer(0, 0, size[0], size[1], 0, 0, w, h, GL_COLOR_BUFFER_BIT,
                                size[0] == w && size[1] == h ? GL_NEAREST : GL_LINEAR);
    // The background is opaque and opaque drawing keeps it so; VTK's pass for
    // see-through surfaces leaves alpha below 1, which grab() and the compositor
    // would show through.
    if (translucent_drawn(window_)) {
      // Only alpha is writable here, so the clear sets it to 1 everywhere and keeps the colours
      // just copied. Pop puts the mask back.
      state->vtkglColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_TRUE);
      state->vtkglClearColor(0.0f, 0.0f, 0.0f, 1.0f);
      state->vtkglClear(GL_COLOR_BUFFER_BIT);
    }
  }
  state->Pop();
  in_paint_ = false;
  Q_EMIT frame_shown();
}

void View::make_context_current() {
  QOpenGLContext* ctx = context();
  if (ctx != nullptr && QOpenGLContext::currentContext() != ctx) ctx->makeCurrent(ctx->surface());
}

void View::on_make_current(vtkObject*, unsigned long, void*) {
  // Never QOpenGLWidget::makeCurrent() here: it rebinds Qt's framebuffer in the
  // middle of VTK's render, behind VTK's cached state.
  make_context_current();
}

void View::on_is_current(vtkObject*, unsigned long, void* call_data) {
  // The event carries the bool that VTK reads as the answer; without a context it is false.
  auto* answer = static_cast<bool*>(call_data);
  *answer = context() != nullptr && QOpenGLContext::currentContext() == context();
}

void View::on_frame(vtkObject*, unsigned long, void*) {
  if (!in_paint_) update();
}

void View::on_interactor_render(vtkObject*, unsigned long, void*) {
  // Only marks the frame stale. Qt merges repeated update() calls, so a burst of mouse moves costs
  // one render at the next paint.
  frame_fresh_ = false;
  update();
}

std::array<int, 2> View::display_position(const QPointF& position) const {
  const double dpr = devicePixelRatioF();
  const int device_height = static_cast<int>(std::lround(height() * dpr));
  // Floor picks the pixel that contains the position. With height 600 and ratio 1.5 there are 900
  // rows: y = 10.5 gives 15 from the top, hence 884 from the bottom, and y = 0 gives 899.
  return {static_cast<int>(std::floor(position.x() * dpr)),
          device_height - 1 - static_cast<int>(std::floor(position.y() * dpr))};
}

void View::forward_pointer(QMouseEvent* event) {
  const auto at = display_position(event->position());
  const Qt::KeyboardModifiers mods = event->modifiers();
  // VTK's handlers read position and modifiers from the interactor, so this must run before the
  // button or move event is fired. The last argument is the repeat count, 1 for a double click.
  interactor_->SetEventInformation(at[0], at[1], (mods & Qt::ControlModifier) ? 1 : 0,
                                   (mods & Qt::ShiftModifier) ? 1 : 0, 0,
                                   event->type() == QEvent::MouseButtonDblClick ? 1 : 0);
  interactor_->SetAltKey((mods & Qt::AltModifier) ? 1 : 0);
}

void View::mousePressEvent(QMouseEvent* event) {
  forward_pointer(event);
  switch (event->button()) {
    case Qt::LeftButton: interactor_->LeftButtonPressEvent(); break;
    case Qt::MiddleButton: interactor_->MiddleButtonPressEvent(); break;
    case Qt::RightButton: interactor_->RightButtonPressEvent(); break;
    default: break;
  }
  event->accept();
}

// Qt sends this event in place of the second press. Passing it on as a press gives VTK a press for
// the release that follows.
void View::mouseDoubleClickEvent(QMouseEvent* event) { mousePressEvent(event); }

void View::mouseMoveEvent(QMouseEvent* event) {
  forward_pointer(event);
  interactor_->MouseMoveEvent();
  event->accept();
}

void View::mouseReleaseEvent(QMouseEvent* event) {
  forward_pointer(event);
  switch (event->button()) {
    case Qt::LeftButton: interactor_->LeftButtonReleaseEvent(); break;
    case Qt::MiddleButton: interactor_->MiddleButtonReleaseEvent(); break;
    case Qt::RightButton: interactor_->RightButtonReleaseEvent(); break;
    default: break;
  }
  event->accept();
}

void View::wheelEvent(QWheelEvent* event) {
  // Does the work of forward_pointer, which takes only mouse events.
  const auto at = display_position(event->position());
  const Qt::KeyboardModifiers mods = event->modifiers();
  interactor_->SetEventInformation(at[0], at[1], (mods & Qt::ControlModifier) ? 1 : 0,
                                   (mods & Qt::ShiftModifier) ? 1 : 0);
  interactor_->SetAltKey((mods & Qt::AltModifier) ? 1 : 0);
  // One VTK wheel step per notch (120 eighths of a degree); touchpads send less.
  wheel_delta_ += event->angleDelta().y();
  // The remainder is kept between events: three touchpad events of 50 add up to 150, which makes
  // one step and leaves 30. Scrolling back works the same way with negative sums.
  while (wheel_delta_ >= 120) {
    interactor_->MouseWheelForwardEvent();
    wheel_delta_ -= 120;
  }
  while (wheel_delta_ <= -120) {
    interactor_->MouseWheelBackwardEvent();
    wheel_delta_ += 120;
  }
  event->accept();
}

void View::enterEvent(QEnterEvent* event) {
  // No position is passed on here; the next mouse move supplies it.
  interactor_->EnterEvent();
  QOpenGLWidget::enterEvent(event);
}

void View::leaveEvent(QEvent* event) {
  interactor_->LeaveEvent();
  QOpenGLWidget::leaveEvent(event);
}

}  // namespace tovrik
