#pragma once
// The tool host: what the main window offers its tool panels, and what every tool
// panel offers the window. A panel's files include this header (with the headless
// units they call and the panel kit of widgets), never main_window.h.
//
//   ToolHost   the window as the panels see it: the document (scene, selection, undo
//              stack, jobs, reduced copies), the 3D view, and the window's services.
//              MainWindow is the one ToolHost; a panel keeps it as `window()`.
//   ToolPanel  the contract of every tool dock: opened by the window's start rule,
//              fed the scene events, closed by the window; optional hooks for display
//              unit and selection changes, clicks in the view and sculpt strokes.
//
// A new panel (say `HolesTool`, title "Fill Holes"):
//   class HolesTool : public ToolPanel {
//    public:
//     explicit HolesTool(ToolHost* window) : ToolPanel("Fill Holes", window, 380) {...}
//     bool active() const override;            // open: an object is set
//     std::optional<std::string> object_id() const override;
//     void start(const std::string& object_id); // closes itself first, shows and raises
//     void close_tool() override;              // stops jobs, removes drawings, hides
//     void on_scene_event(EventKind kind, const std::string& object_id) override;
//     ...its optional hooks below...
//   };
// The window builds it once at construction (in its dock order), hides it, keeps it
// in `tool_panels`, and opens it only through its start method (`start_holes`), which
// applies the start rule and then calls the panel's `start`.
//
// Everything here runs on the user-interface thread. Jobs receive deep copies of
// meshes (or meshes the scene never changes in place); their callbacks come back on
// this thread from the window's job poll.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QDockWidget>
#include <QString>
#include <vtkSmartPointer.h>

#include "tovrik/core/commands.h"
#include "tovrik/core/jobs.h"
#include "tovrik/core/scene.h"
#include "tovrik/core/selection.h"
#include "tovrik/lod.h"
#include "tovrik/panels.h"
#include "tovrik/screen_select.h"
#include "tovrik/select_tool.h"
#include "tovrik/transform.h"
#include "tovrik/view.h"

class QStatusBar;
class QWidget;
class vtkActor;
class vtkPolyData;
class vtkProp;
class vtkProp3D;

namespace tovrik {

// How a panel's surface is drawn (ToolHost::add_surface): the view's style (one colour,
// or colours from per-vertex or per-triangle values, `color_by`; opacity; pickability),
// the name it is kept under in the view (one is made up when empty), whether adding it
// resets the camera or renders (neither by default), and an optional colour legend for
// its values. Its edges always follow the window's wireframe setting.
struct SurfaceStyle : DrawStyle {
  std::string name;
  bool reset_camera = false;
  bool render = false;
  // Shown with the surface, keyed by its title; needs `color_by` with colours. The
  // panel removes it with `plotter->remove_scalar_bar(title)` when it removes the
  // surface.
  std::optional<ScalarBarStyle> scalar_bar;
};

// The window as the tool panels see it.
class ToolHost {
 public:
  ToolHost() = default;
  virtual ~ToolHost();
  ToolHost(const ToolHost&) = delete;
  ToolHost& operator=(const ToolHost&) = delete;

  // ---- The document, read and changed by the panels ----
  // Declared in this order: the selection subscribes to the scene before the
  // window, and the cache outlives the runner, whose running jobs may use it.
  Scene scene;
  Selection selection{scene};
  // Every edit is one step here, usually through a commit_ operation; its guard asks
  // before an edit that drops appearance data (OperationCancelled when refused).
  UndoStack undo_stack{scene};
  // Reduced copies for previews of meshes above 300,000 triangles, keyed by (object
  // id, revision); shared with the window's drawing and with jobs.
  LodCache lod_cache;
  // The background jobs; start them with run_job, not with jobs.submit.
  JobRunner jobs{scene};

  // ---- The 3D view ----
  // The view: add_mesh (a surface or a line set with colour, line width, edges, not
  // pickable), remove_actor, render, reset_camera(bounds), scalar bars by title,
  // the interaction style, the current pointer position, display <-> world
  // conversions, picking, screenshots at a scale, is_closed. Nothing is rendered
  // unless a call says so. Everything drawn for an object goes through its display
  // matrix (follow does that).
  View* plotter = nullptr;
  // Per object id the object's own actor (its mesh in object coordinates, placed by
  // the display matrix).
  std::map<std::string, vtkSmartPointer<vtkActor>> _actors;
  // The floor grid's actor; none while the grid is off.
  vtkSmartPointer<vtkActor> _grid_actor;

  // The window as a widget: the parent of panels and of their message boxes.
  virtual QWidget* widget() = 0;
  // statusBar()->showMessage(text, milliseconds) shows an outcome for that long.
  virtual QStatusBar* statusBar() const = 0;
  // Device pixels per logical pixel of the window (VTK display positions are device
  // pixels).
  virtual double device_pixel_ratio() const = 0;

  // ---- Jobs ----
  // Submits `function` with the options (inputs = the ids of the objects it reads;
  // on_done and on_abandoned, called on this thread; ignore_placement: only a change
  // of an input's mesh or unit makes it stale; io: a file job) and starts the job
  // poll. Returns none after an information box titled with the label when the
  // compute queue is full: the panel then writes QUEUE_FULL. The window reports a
  // failed job in a warning box and cancelled or stale jobs in the status bar; the
  // panel's on_abandoned writes its own line ("Stopped: {stop_reason}. Nothing was
  // changed.") first. A panel keeps the job it started and ignores callbacks of any
  // other.
  virtual JobPtr run_job(const std::string& label, JobFunction function, JobOptions options = {}) = 0;

  // ---- Display unit and drawing ----
  // The unit of the first object, millimetres when the scene is empty.
  virtual Units display_units() const = 0;
  // The object's transform followed by a uniform scale into the display unit; and
  // back, the object's own transform for a view-space matrix.
  virtual Matrix4 display_matrix(const SceneObject& object) const = 0;
  virtual Matrix4 from_display(const SceneObject& object, const Matrix4& view_matrix) const = 0;
  // Keeps a panel's actor placed with an object: its geometry is in the object's own
  // coordinates, or in coordinates that `matrix` takes into them. Placed at once and
  // whenever the object is drawn again or the display unit changes, shown exactly
  // while the object is visible in the scene. Held weakly: it lapses when the panel
  // lets the actor go. Returns the actor.
  virtual vtkProp3D* follow(vtkProp3D* actor, const std::string& object_id,
                            const std::optional<Matrix4>& matrix = std::nullopt) = 0;
  // Adds a panel's surface to the view (and its scalar bar when the style asks), with
  // the current wireframe setting, kept in step when the user switches it. Neither
  // resets the camera nor renders unless the style says so. Returns the actor; the
  // panel removes it with plotter->remove_actor. An invalid-value error when the
  // style colours by an array the mesh does not have.
  virtual vtkActor* add_surface(vtkPolyData* mesh, const SurfaceStyle& style = {}) = 0;
  // Hides (false) or shows again (true) an object's own drawing and its selection
  // overlay without touching its visibility in the scene, while the panel shows the
  // object its own way. The mark lasts until the panel clears it (in close_tool, when
  // the object is still in the scene); a shown object is drawn only while visible in
  // the scene. Renders.
  virtual void set_object_actor_visible(const std::string& object_id, bool visible) = 0;
  // Brings the object's own actor back in step with the scene (after a refused move).
  virtual void _sync_actor(const std::string& object_id) = 0;
  // Fits the camera to the visible objects and renders.
  virtual void fit_view() = 0;

  // ---- Picking on screen ----
  // A snapshot of the view at full detail for depth tests, leaving out the floor grid,
  // the selection overlays, the lasso outline and the given props.
  virtual ViewSnapshot capture_view(const std::vector<vtkProp*>& leave_out = {}) = 0;
  // The objects whose own actor is visible, in the order their actors were made.
  virtual std::vector<std::string> selectable_objects() const = 0;
  // Selects, on every selectable object, the triangles the hit test accepts in the
  // snapshot, in the mode; makes the object with the most hits active when the
  // active one has none.
  virtual void apply_screen_selection(const ViewSnapshot& snapshot, const ScreenHitTest& hit,
                                      SelectMode mode, bool visible_only) = 0;

  // ---- The Scene list ----
  // The object of the Scene list's current row (the active object), or none.
  virtual std::optional<std::string> selected_id() const = 0;
  // Makes that object's row current, and so the object active; nothing without a row.
  virtual void _select(const std::string& object_id) = 0;

  // ---- Start rules ----
  // Each opens its panel on the selected object after its rule. Refused when locked
  // (an information box "'{name}' is locked. Unlock it first." titled as given; the
  // open panel stays): holes "Fill holes", cleanup "Clean up", islands "Islands",
  // autorepair "Auto repair", reduce "Reduce", smooth "Smooth", remesh "Remesh",
  // sculpt "Sculpt", make_solid "Make solid", hollow "Hollow / Thicken",
  // intersections "Fix self-intersections", cut "Plane cut". Allowed when locked:
  // printcheck, transform, compare. Any object or none: combine, autofit. No object:
  // measure. Nothing happens without a selected object where one is needed; every
  // start that passes closes all panels first; cut, transform, sculpt and measure
  // force Pick objects.
  virtual void start_cut() = 0;
  virtual void start_transform() = 0;
  virtual void start_holes() = 0;
  virtual void start_cleanup() = 0;
  virtual void start_islands() = 0;
  virtual void start_autorepair() = 0;
  virtual void start_reduce() = 0;
  virtual void start_smooth() = 0;
  virtual void start_remesh() = 0;
  virtual void start_sculpt() = 0;
  virtual void start_combine() = 0;
  virtual void start_autofit() = 0;
  virtual void start_printcheck() = 0;
  virtual void start_measure() = 0;
  virtual void start_compare() = 0;
  virtual void start_make_solid() = 0;
  virtual void start_hollow() = 0;
  virtual void start_intersections() = 0;
  // Closes every panel in the window's order (Cut by cancelling) and leaves Lay flat.
  virtual void _close_tools() = 0;
};

// What every tool dock offers the window that hosts it. A panel is a dock of fixed
// width in the right or left area that the user can neither close, move nor float;
// it stays hidden until the window starts it, keeps the window and reaches the
// document only through it. Each panel's own `start` takes what its tool needs (an
// object id, an optional one, or nothing), so it is not part of this base. The
// window closes every panel before its own teardown and deletes the docks after it:
// a panel's destructor must not call the window.
class ToolPanel : public QDockWidget {
 public:
  ToolPanel(const QString& title, ToolHost* window, int width);

  ToolHost* window() const { return window_; }

  // True while the panel is open (for most panels: while an object is set).
  virtual bool active() const = 0;
  // The object the panel works on; none for panels that work on no single object.
  virtual std::optional<std::string> object_id() const { return std::nullopt; }
  // Closes the panel: nothing when it is not open; otherwise stops its timers and
  // jobs, removes its drawings, clears the tool-hidden mark it set, forgets its
  // result and hides the dock. Never throws.
  virtual void close_tool() = 0;
  // Every scene event, after the window's own reaction to it, in the window's panel
  // order. A panel ignores objects it does not use; `removed` of its object closes it.
  virtual void on_scene_event(EventKind kind, const std::string& object_id) = 0;
  // Optional hooks; a panel that does not care keeps these empty defaults.
  // The display unit changed (from `previous`), before the view is fitted.
  virtual void on_display_units_changed(Units previous) { (void)previous; }
  // The triangle selection or the active object changed.
  virtual void on_selection_changed() {}
  // True for the panels that work on their object inside the view and take the left
  // button over while open (Sculpt, Cut, Transform): while one of them is open only
  // Pick objects is allowed ("Close {title} before selecting triangles."), the
  // right-click menu picks nothing, clicks select nothing, making another object
  // active closes the tools, and its object stays in full detail while the view moves.
  virtual bool owns_view() const { return false; }

  // ---- Clicks in the view ----
  // A left press and release within CLICK_TOLERANCE pixels is offered to the open
  // panel before it selects anything, while neither lasso nor brush selection is on:
  //  1. A panel whose takes_clicks() is true (Fill Holes while open) gets every click
  //     in toggle_at(x, y), in VTK display coordinates (device pixels, origin bottom
  //     left); the click ends there whatever toggle_at returns (whether it hit).
  //  2. A panel whose accepts_clicks() is true (Hollow / Thicken in hollow mode): the
  //     window picks the panel's object_id() alone, its own actor shown for the pick
  //     even while the panel hides it, and hands a hit to add_drain_at(object id,
  //     triangle, hit position in view coordinates); the click ends when that returns
  //     true, else it goes on as usual (selecting, or making another object active).
  virtual bool takes_clicks() const { return false; }
  virtual bool toggle_at(int x, int y) {
    (void)x;
    (void)y;
    return false;
  }
  virtual bool accepts_clicks() const { return false; }
  virtual bool add_drain_at(const std::string& object_id, std::int64_t face, const Vector3& position) {
    (void)object_id;
    (void)face;
    (void)position;
    return false;
  }

  // ---- Sculpt strokes ----
  // True while a stroke is in progress (the Sculpt panel's `stroke` is set): undo and
  // redo are refused then with "Finish the sculpt stroke before undoing".
  virtual bool has_stroke() const { return false; }

 private:
  ToolHost* window_;
};

}  // namespace tovrik
