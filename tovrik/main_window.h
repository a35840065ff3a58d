#pragma once
// The main window: owns the document for the whole session and everything that
// shows it — the scene, the undo history, the 3D view with its floor grid, the Scene
// panel, the view commands and the status bar — and hosts the tool panels.
//
// The window is a view over the scene. It changes the scene only through the undo
// stack (apart from visibility), and redraws from the scene's events; it keeps no
// copy of an object's state of its own. The document objects and the services the
// panels use belong to its base ToolHost (tool_host.h), the only part of the window a
// panel sees.
//
// Its members are defined in one file per section below: main_window.cpp
// (construction, batches, view commands, grid), main_window_jobs.cpp (jobs and the
// status bar), main_window_actions.cpp (actions, menus, bars), main_window_display.cpp
// (scene display), main_window_list.cpp (Scene list), main_window_tools.cpp (tool
// host), main_window_picking.cpp (view input, picking, lasso and brush services),
// main_window_commands.cpp (object commands), main_window_projects.cpp (projects,
// autosave, recovery) and main_window_files.cpp (opening, importing, exporting,
// screenshots).
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <QMainWindow>
#include <QString>
#include <vtkSmartPointer.h>
#include <vtkWeakPointer.h>

#include "tovrik/autosave.h"
#include "tovrik/core/commands.h"
#include "tovrik/core/jobs.h"
#include "tovrik/core/scene.h"
#include "tovrik/core/selection.h"
#include "tovrik/display.h"
#include "tovrik/lod.h"
#include "tovrik/operations.h"
#include "tovrik/picking.h"
#include "tovrik/project.h"
#include "tovrik/screen_select.h"
#include "tovrik/select_tool.h"
#include "tovrik/tool_host.h"
#include "tovrik/tool_strip.h"
#include "tovrik/top_bar.h"
#include "tovrik/view.h"

class QAction;
class QActionGroup;
class QCloseEvent;
class QDockWidget;
class QDragEnterEvent;
class QDropEvent;
class QMimeData;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QStatusBar;
class QTimer;
class QToolBar;
class QWidget;
class vtkActor;
class vtkMapper;
class vtkObject;
class vtkProp3D;

namespace tovrik {

class AutoFitTool;
class AutoRepairTool;
class CleanupTool;
class CombineTool;
class CompareTool;
class CutTool;
class HolesTool;
class HollowTool;
class IntersectionsTool;
class IslandsTool;
class MakeSolidTool;
class MeasureTool;
class PrintCheckTool;
class ReduceTool;
class RemeshTool;
class SculptTool;
class SmoothTool;
class TransformTool;
class WelcomePanel;

inline constexpr const char* MESH_COLOR = "#a5b9ca";
inline constexpr const char* ACTIVE_COLOR = "#8cc4ff";
inline constexpr const char* FACE_SELECTION_COLOR = "#ff8c42";
inline constexpr const char* GRID_COLOR = "#3d4654";
inline constexpr const char* VIEW_BACKGROUND = "#222831";
inline constexpr int CLICK_TOLERANCE = 4;
inline constexpr int JOB_POLL_MS = 50;
inline constexpr int AUTOSAVE_MS = 60000;
inline constexpr Bounds DEFAULT_BOUNDS{-50, 50, -50, 50, 0, 50};
inline constexpr int SCENE_WIDTH = 240;
inline constexpr std::int64_t ORBIT_LOD_THRESHOLD = 1000000;
// MESH_SUFFIXES, the mesh file suffixes the window opens, comes with the operations.
inline constexpr const char* PNG_FILTER = "PNG image (*.png)";
inline constexpr const char* JPEG_FILTER = "JPEG image (*.jpg *.jpeg)";

// The title of an empty document without a project file.
inline constexpr const char* EMPTY_TITLE = "Tovrik — mesh editing for 3D printing";
inline constexpr const char* READY_MESSAGE =
    "Ready — open an STL, OBJ, PLY or 3MF mesh, or a project";

// ---- Projects, autosave and recovery: the unit's functions ----

// The autosave folder: TOVRIK_AUTOSAVE_DIR when set and not empty, else "autosave" in
// the application-data folder (or in ~/.tovrik when there is none). Not created here.
std::filesystem::path autosave_directory();

// ---- end of projects: the unit's functions ----

class MainWindow : public QMainWindow, public ToolHost {
  Q_OBJECT

 public:
  MainWindow();
  ~MainWindow() override;

  QWidget* widget() override { return this; }
  QStatusBar* statusBar() const override { return QMainWindow::statusBar(); }
  double device_pixel_ratio() const override { return devicePixelRatioF(); }

  // A scoped batch of scene changes: inside it the Scene list is rebuilt, the grid
  // updated and the view rendered once, when the outermost batch ends (also when it
  // is left by an error). Nested batches add nothing.
  class OneRedraw {
   public:
    explicit OneRedraw(MainWindow& window);
    ~OneRedraw();
    OneRedraw(const OneRedraw&) = delete;
    OneRedraw& operator=(const OneRedraw&) = delete;

   private:
    MainWindow& window_;
    bool outer_;
  };

  // The document (scene, selection, undo_stack, lod_cache, jobs), the view (plotter)
  // and the object actors are the ToolHost's. The widgets other parts of the
  // program read:
  QDockWidget* scene_dock = nullptr;
  QListWidget* scene_list = nullptr;
  // The tool docks in dispatch and closing order; tools join it as they are built.
  std::vector<ToolPanel*> tool_panels;
  QLabel* grid_label = nullptr;
  QLabel* autosave_label = nullptr;
  QLabel* job_label = nullptr;
  QProgressBar* job_progress = nullptr;
  QPushButton* job_cancel_button = nullptr;

  // The object of the Scene list's current row; none without a row or when its
  // object left the scene.
  std::optional<std::string> selected_id() const override;

  // View commands.
  void fit_view() override;
  void frame_selected();
  void set_standard_view(const std::string& name);
  void set_orthographic(bool enabled);
  void set_axes_visible(bool visible);
  void hide_selected();
  void hide_others();
  void show_all();
  // ---- Jobs and the status bar ----
  // Starts background work: submits to `jobs` and starts the job poll. Returns none
  // after an information box titled with the label when the compute queue is full.
  JobPtr run_job(const std::string& label, JobFunction function, JobOptions options = {}) override;
  // Cancels the job the job line shows, and no other.
  void cancel_shown_job();
  std::atomic<bool> _wake_pending{false};
  // The mesh report of the selected object, computed in the background.
  void analyze_selected();
  QTimer* _job_timer = nullptr;

  // Drawing state, read by tools and tests (the grid's actor is the ToolHost's).
  std::optional<std::tuple<double, double, double, double, Units>> _grid_key;
  std::uint64_t _edits = 0;
  bool _redraw_later = false;
  bool _list_stale = false;

  // ---- Actions, menus and shortcuts ----

  // Every command of the window is one action held here, shared by the menus, the
  // top toolbar, the tool strip, the Scene panel's buttons and the view's right-click
  // menu; its enabled state is set in one place, _update_selection.

  // File
  QAction* new_project_action = nullptr;
  QAction* open_project_action = nullptr;
  QAction* save_project_action = nullptr;
  QAction* save_project_as_action = nullptr;
  QAction* open_action = nullptr;
  QAction* export_action = nullptr;
  QAction* export_3mf_action = nullptr;
  // Edit. The five pick modes are checkable members of one exclusive group.
  QAction* undo_action = nullptr;
  QAction* redo_action = nullptr;
  QAction* pick_object_action = nullptr;
  QAction* pick_triangle_action = nullptr;
  QAction* pick_region_action = nullptr;
  QAction* lasso_action = nullptr;
  QAction* brush_action = nullptr;
  QActionGroup* pick_mode_group = nullptr;
  QAction* select_hidden_action = nullptr;
  QAction* invert_action = nullptr;
  QAction* grow_action = nullptr;
  QAction* shrink_action = nullptr;
  QAction* clear_selection_action = nullptr;
  QAction* delete_faces_action = nullptr;
  QAction* extract_action = nullptr;
  // In no menu: Delete and Backspace, added to the window itself.
  QAction* delete_action = nullptr;
  // Object
  QAction* add_shape_action = nullptr;
  QAction* add_text_action = nullptr;
  QAction* duplicate_action = nullptr;
  QAction* rename_action = nullptr;
  QAction* drop_action = nullptr;
  QAction* lay_flat_action = nullptr;
  QAction* lock_action = nullptr;
  QAction* move_up_action = nullptr;
  QAction* move_down_action = nullptr;
  QAction* hide_selected_action = nullptr;
  QAction* hide_others_action = nullptr;
  QAction* show_all_action = nullptr;
  QAction* remove_action = nullptr;
  // Tools
  QAction* transform_action = nullptr;
  QAction* cut_action = nullptr;
  QAction* split_action = nullptr;
  QAction* hollow_action = nullptr;
  QAction* measure_action = nullptr;
  QAction* compare_action = nullptr;
  // Repair
  QAction* autorepair_action = nullptr;
  QAction* holes_action = nullptr;
  QAction* cleanup_action = nullptr;
  QAction* islands_action = nullptr;
  QAction* flip_action = nullptr;
  QAction* intersections_action = nullptr;
  QAction* make_solid_action = nullptr;
  QAction* analyze_action = nullptr;
  QAction* printcheck_action = nullptr;
  // Sculpt, Combine, Optimize
  QAction* sculpt_action = nullptr;
  QAction* boolean_action = nullptr;
  QAction* autofit_action = nullptr;
  QAction* reduce_action = nullptr;
  QAction* smooth_action = nullptr;
  QAction* remesh_action = nullptr;
  // View
  QAction* fit_action = nullptr;
  QAction* frame_selected_action = nullptr;
  std::vector<QAction*> view_actions;  // front, back, right, left, top, bottom, iso
  QAction* ortho_action = nullptr;
  QAction* grid_action = nullptr;
  QAction* axes_action = nullptr;
  QAction* edges_action = nullptr;
  QAction* screenshot_action = nullptr;
  // Help
  QAction* guide_action = nullptr;
  QAction* shortcuts_action = nullptr;
  QAction* welcome_action = nullptr;
  QAction* about_action = nullptr;
  QAction* app_about_action = nullptr;  // in the Help menu on macOS only

  // The last entry of the top toolbar: the brush radius of lasso and brush selection,
  // enabled only while Brush select is the pick mode.
  QWidget* brush_box = nullptr;
  QSpinBox* brush_size = nullptr;
  // What the top toolbar and the tool strip are built from, group by group.
  TopBarGroups top_bar_groups;
  ToolStripGroups tool_strip_groups;

  const QString& standing_status() const { return _standing_status; }
  // The modal list of mouse gestures and keyboard shortcuts.
  void show_shortcuts();

  // ---- end of actions ----

  // ---- Scene display: actors, overlays, followers, reduced copies ----

  // The display unit: the unit of the first object, millimetres when empty.
  Units display_units() const override;
  // An object's placement in the view, and back (the inverse of display_matrix).
  Matrix4 display_matrix(const SceneObject& object) const override;
  Matrix4 from_display(const SceneObject& object, const Matrix4& view_matrix) const override;

  // Sets (hidden) or clears (visible) a panel's hiding of the object's own drawing,
  // shows the actor and its overlay exactly when the object is drawn, and renders.
  // Followers are not touched.
  void set_object_actor_visible(const std::string& object_id, bool visible) override;
  // Draws a panel's surface (and its scalar bar); remembered (weakly) so that it
  // follows the wireframe.
  vtkActor* add_surface(vtkPolyData* mesh, const SurfaceStyle& style = {}) override;
  // Keeps an actor placed with an object: its geometry is in the object's own
  // coordinates, or in coordinates that `matrix` takes into them. Placed at once.
  vtkProp3D* follow(vtkProp3D* actor, const std::string& object_id,
                    const std::optional<Matrix4>& matrix = std::nullopt) override;
  // Edges on every object actor and every live panel surface; renders.
  void toggle_wireframe(bool on);

  // Brings one object's actor and its followers up to date with the scene.
  void _sync_actor(const std::string& object_id) override;

  // A reduced copy ready to draw: the mesh it was made from, the mapper that draws
  // it and the actor's own mapper.
  struct Proxy {
    Mesh mesh;
    vtkSmartPointer<vtkMapper> proxy;
    vtkSmartPointer<vtkMapper> own;
  };
  struct Follower {
    vtkWeakPointer<vtkProp3D> actor;
    std::string object_id;
    std::optional<Matrix4> matrix;
  };

  // The object actors (_actors) are the ToolHost's.
  std::map<std::string, vtkSmartPointer<vtkActor>> _overlays;
  std::map<std::string, Mesh> _overlay_meshes;
  bool _show_edges = false;
  std::vector<vtkWeakPointer<vtkActor>> _surfaces;
  std::vector<Follower> _followers;
  std::set<std::string> _tool_hidden;
  std::map<std::string, Proxy> _proxies;
  std::map<std::string, std::uint64_t> _proxy_asked;
  Units _shown_units = Units::MILLIMETER;

  // ---- end of display ----

  // ---- Scene list ----

  // Makes the object's row current (and so the object active); nothing without a row.
  void _select(const std::string& object_id) override;

  std::map<std::string, QListWidgetItem*> _list_items;

  // ---- end of list ----

  // ---- Tool host: the tool docks and their start rules ----
  // A panel joins the window in main_window_tools.cpp: `_make_tool_docks` builds it
  // in the docks' creation order and adds it with `_add_tool_dock`, then puts it in
  // `tool_panels` at its place in the dispatch order; its member is declared below,
  // and its start method becomes one of the rules followed by the panel's `start`:
  //   locked objects refused:  if (auto id = _start_editable("Fill holes")) holes_tool->start(*id);
  //   locked objects allowed:  if (auto id = _start_on_active()) printcheck_tool->start(*id);
  //   any object or none:      combine_tool->start(_start_on_any());
  //   no object:               _start_without_object(true); measure_tool->start();
  // A start method whose panel is not built yet says so in the status bar.

  // The docks built so far.
  CutTool* cut_tool = nullptr;
  TransformTool* transform_tool = nullptr;
  HolesTool* holes_tool = nullptr;
  CleanupTool* cleanup_tool = nullptr;
  IslandsTool* islands_tool = nullptr;
  AutoRepairTool* autorepair_tool = nullptr;
  MeasureTool* measure_tool = nullptr;
  ReduceTool* reduce_tool = nullptr;
  SmoothTool* smooth_tool = nullptr;
  RemeshTool* remesh_tool = nullptr;
  SculptTool* sculpt_tool = nullptr;
  CombineTool* combine_tool = nullptr;
  CompareTool* compare_tool = nullptr;
  AutoFitTool* autofit_tool = nullptr;
  MakeSolidTool* make_solid_tool = nullptr;
  HollowTool* hollow_tool = nullptr;
  IntersectionsTool* intersections_tool = nullptr;
  PrintCheckTool* printcheck_tool = nullptr;

  // The start operations of the tools, each its tool's rule (see ToolHost).
  void start_cut() override;
  void start_transform() override;
  void start_holes() override;
  void start_cleanup() override;
  void start_islands() override;
  void start_autorepair() override;
  void start_reduce() override;
  void start_smooth() override;
  void start_remesh() override;
  void start_sculpt() override;
  void start_combine() override;
  void start_autofit() override;
  void start_printcheck() override;
  void start_measure() override;
  void start_compare() override;
  void start_make_solid() override;
  void start_hollow() override;
  void start_intersections() override;

  // Closes every panel in `tool_panels` order and leaves the lay-flat pick.
  void _close_tools() override;

  // ---- end of tools ----

  // ---- View input and click picking ----
  // Picks objects and triangles among the shown objects' own actors.
  std::unique_ptr<ScenePicker> scene_picker;
  // The VTK display position of the last left press, and the widget position of the
  // last right press; none outside a press.
  std::optional<std::array<int, 2>> _press_position;
  std::optional<QPoint> _right_press;

  // Swallows keys aimed at the view and turns a right click into the view's menu.
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Keeps Delete and Backspace for editing in input fields.
  bool event(QEvent* event) override;
  // Runs the view's menu modally at a global position, for (x, y) in VTK display
  // coordinates; `viewport_menu` builds it (the caller owns it).
  void show_viewport_menu(int x, int y, const QPoint& global);
  QMenu* viewport_menu(int x, int y);
  // Handles one left click at (x, y) in VTK display coordinates.
  void pick_at(int x, int y, SelectMode mode = SelectMode::REPLACE);

  // ---- end of picking ----

  // ---- Lasso and brush selection services ----
  // Lasso and brush selection in the view.
  std::unique_ptr<ScreenSelectTool> select_tool;
  // The ids of the objects whose own actor is visible, in the order the actors were
  // created.
  std::vector<std::string> selectable_objects() const override;
  // A snapshot of the view at full detail, without the floor grid, the lasso or brush
  // outline, the selection overlays and the given props.
  ViewSnapshot capture_view(const std::vector<vtkProp*>& leave_out = {}) override;
  // Selects, on every selectable object, the triangles the hit test accepts in the
  // snapshot, in the mode; makes the object with the most hits active when the
  // active one has none.
  void apply_screen_selection(const ViewSnapshot& snapshot, const ScreenHitTest& hit,
                              SelectMode mode, bool visible_only) override;

  // ---- end of screen ----

  // ---- Object commands ----

  // The commands on the active object (the Scene list's current row). Each does
  // nothing without one, except where said; each edit is one undo step, reported in
  // the status bar or refused in an information box.
  void toggle_lock(bool locked);
  // Moves the object by an offset in scene order (the scene clamps the index).
  void move_selected(int offset);
  void remove_selected();
  void split_selected();
  void rename_selected();
  void drop_selected();
  // Deletes the selected triangles, or removes the object when none are selected.
  void delete_selection();
  void delete_selected_faces();
  // Moves the selected triangles into a new object right after this one.
  void extract_selected_faces();
  // A shape or text from its dialog: at the active object, or at the origin.
  void add_shape();
  void add_text();
  void duplicate_selected();
  // Turns the object so the triangle rests on the bed; needs no active object.
  void lay_flat(const std::string& object_id, std::int64_t triangle);
  // Leaves Lay flat when it waits for a click, else clears every triangle selection.
  void clear_selection();
  // The selected triangles, or all of them when none are selected.
  void flip_selected();
  void select_all_triangles();
  void invert_selection();

  // ---- end of commands ----

  // ---- Projects, autosave and recovery ----

  // This session's autosave; shared with a running autosave job.
  std::shared_ptr<AutosaveStore> autosave;
  QTimer* _autosave_timer = nullptr;
  // The project file the document belongs to; none when never saved or new.
  std::optional<std::filesystem::path> project_path;
  // The edit count at the last save and at the last autosave.
  std::uint64_t _saved_edits = 0;
  std::uint64_t _autosaved_edits = 0;
  // Raised each time the whole scene is replaced; late callbacks compare it.
  std::uint64_t _document = 0;
  // The autosave job under way, or null.
  JobPtr _autosave_job;

  bool is_modified() const;
  // The document as a Project, meshes shared, with the active object and every
  // object's selected triangles.
  Project project_snapshot();
  // Save, Save as, and saving to a path. With wait: true once the save completed;
  // without: true once it started.
  bool save_project(bool wait = false);
  bool save_project_as(bool wait = false);
  bool save_project_to(const std::filesystem::path& path, bool wait = false);
  void new_project();
  void open_project();
  // Reads the project on the file thread and shows it in place of the scene; the
  // callback runs after a successful load only.
  void load_project(const std::filesystem::path& path, std::function<void()> on_loaded = {});
  // At start-up: offers the autosaves of sessions that did not close normally.
  void offer_recovery();
  void recover(const Recoverable& entry);
  void closeEvent(QCloseEvent* event) override;

  // ---- end of projects ----

  // ---- Opening, importing, exporting and screenshots ----

  // Asks for one mesh file and imports it.
  void open_mesh();
  // Files from the command line, the desktop and drops: one project at most (loaded
  // first), then the meshes one after another.
  void open_paths(const std::vector<std::string>& paths);
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  // Imports one mesh file; STL, OBJ and PLY ask for their unit.
  void import_file(const std::string& file);
  // Imports a 3MF file as one undo step; the ids of the new objects, empty on failure.
  std::vector<std::string> import_3mf(const std::string& file);
  void export_mesh();
  void export_visible_3mf();
  // The view at twice its size, as PNG or JPEG.
  void save_screenshot();

  // ---- end of files ----

  // ---- Welcome panel, toolbars and About ----
  // The first-run dock, hidden until shown at start-up, after New or from the Help menu.
  WelcomePanel* welcome = nullptr;
  // The grouped toolbar along the top and the strip of selection tools on the right.
  QToolBar* top_bar = nullptr;
  QToolBar* tool_strip = nullptr;
  // Opens the About dialog modally; it is built afresh each time.
  void show_about();

  // ---- end of bars ----

  // ---- Internal: the window's own steps that its tests drive ----
  // Not the window's interface: these are steps of its own, public only so that
  // its tests can call them one at a time. Panels reach the window through
  // ToolHost and never call them. Grouped by the file that defines them.

  // main_window.cpp
  OneRedraw _one_redraw() { return OneRedraw(*this); }

  // main_window_actions.cpp
  // Recomputes every enabling rule from scratch and writes the selected object's
  // status line.
  void _update_selection();

  // main_window_display.cpp
  // Puts the own mapper back on the given objects (all with a reduced copy by
  // default): picks and depth images must see the real triangles.
  void _full_detail(const std::optional<std::vector<std::string>>& object_ids = std::nullopt);
  // Before every frame: reduced copies for large objects while the view moves, the
  // full meshes on every still frame.
  void _choose_detail();

  // main_window_tools.cpp
  // Adds a tool dock to the right dock area, hidden until its tool is started.
  void _add_tool_dock(ToolPanel* panel);
  // Start of a tool that refuses locked objects: `_editable_id`, then (for Cut) every
  // object's triangle selection cleared, every panel closed and (Cut, Sculpt) Pick
  // objects forced. Returns the id to start on, or none when the start is refused;
  // a refused start leaves the open panel open.
  std::optional<std::string> _start_editable(const QString& title, bool clear_triangles = false,
                                             bool force_pick_objects = false);
  // Start of a tool that also works on locked objects: none without an active
  // object; otherwise every panel closed and, when asked, Pick objects forced.
  std::optional<std::string> _start_on_active(bool force_pick_objects = false);
  // Start of a tool that takes the active object or none: every panel closed.
  std::optional<std::string> _start_on_any();
  // Start of a tool that takes no object: every panel closed, Pick objects forced
  // when asked.
  void _start_without_object(bool force_pick_objects);
  // `_close_tools` that leaves "Lay flat on face" on (used when it is switched on).
  void _close_panels();
  // The open panel that works on its object inside the view (Sculpt, Cut or
  // Transform), or null when none is open.
  ToolPanel* _view_owner() const;

  // main_window_projects.cpp
  // The view settings a project carries: edge display and camera.
  nlohmann::ordered_json _view_settings() const;
  void _apply_view_settings(const nlohmann::ordered_json& settings);
  // True when unsaved changes may be dropped (saving them first when asked).
  bool _confirm_discard(const QString& title);
  // Shows a loaded, new or recovered project in place of the scene; a recovery
  // (modified) counts as unsaved and not yet autosaved.
  void _replace_scene(const Project& project, const std::optional<std::filesystem::path>& path,
                      bool modified);
  void _autosave();

  // main_window_files.cpp
  // The local files of a drag that the window opens.
  std::vector<std::string> _dropped_paths(const QMimeData* data) const;
  // Asks before an export to a file type that cannot keep the objects' appearance data.
  bool _confirm_export_losses(const std::vector<ObjectPtr>& objects, const std::string& suffix);
  // A file-save dialog over (label, suffix) types that completes a missing suffix;
  // none when cancelled.
  std::optional<std::string> _save_path(const QString& title, const QString& start,
                                        const std::vector<std::pair<QString, QString>>& types);

  // ---- end of internal ----

 private:
  void _make_view();
  void _make_scene_panel();
  void _make_status_bar();

  std::optional<Bounds> _visible_bounds() const;
  void _render();

  void _run_history(bool undo);
  // Rebuilds the floor grid and its label when its key changed; renders when asked.
  void _update_grid(bool render = true);

  std::vector<Unsubscribe> _subscriptions;
  QString _standing_status;
  int _batch_depth = 0;

  // ---- Jobs and the status bar (internal) ----

  void _poll_jobs();
  // Called by the job runner on a worker when a job has ended: polls at once on
  // this thread (through the event loop) while the job poll runs, instead of at
  // the timer's next tick. Safe from any thread.
  void _wake_poll();
  void _update_job_status();
  void _on_job_finished(const JobPtr& job);

  // ---- end of jobs (internal) ----

  // ---- Actions, menus and shortcuts (internal) ----
  // Creates every action with its text, shortcuts, tooltip and connection; before the
  // Scene panel, whose buttons show Lock, Up, Down and Remove.
  void _make_actions();
  // The menu bar, the brush-size box and the groups of the two bars; after the docks.
  void _make_menus_and_toolbar();
  // The status line's standing text (the selected object's line, the ready line):
  // shown now unless a temporary message is up, and shown again whenever a
  // temporary message ends.
  void _set_standing_status(const QString& text);
  // Undo and Redo follow the history: enabled when possible, named after the step.
  void _update_undo_actions();

  // ---- end of actions (internal) ----

  // ---- Scene display: actors, overlays, followers, reduced copies (internal) ----

  // The scene listener: the window's reaction to every event, then the panels'.
  void _on_scene_event(const SceneEvent& event);
  // Redraws everything and tells the panels when the display unit changed.
  void _sync_display_units();
  // Asks the runner for the reduced copy of the object's current mesh.
  void _make_proxy(const std::string& object_id);
  void _adopt_proxy(const std::string& object_id, const Mesh& source, const JobPtr& job);
  void _on_render_start(vtkObject* caller, unsigned long event, void* data);
  // The actions whose targets live here.
  void _connect_display_actions();

  // Re-places the object's overlay of selected triangles, or cuts it anew (rebuild,
  // or when the mesh it was cut from is gone).
  void _sync_overlay(const std::string& object_id, bool rebuild = true);
  // The object's own actor and overlay are shown: visible and not hidden by a panel.
  bool _drawn(const SceneObject& object) const;
  void _place_followers(const std::string& object_id);
  // The view is being dragged: the render window asks for more than the still rate.
  bool _view_moving() const;

  unsigned long _render_start_observer = 0;
  std::uint64_t _surface_count = 0;

  // ---- end of display (internal) ----

  // ---- Scene list (internal) ----

  // The Selection's listener: an id when that object's triangles changed, none when
  // only the active object did.
  void _on_selection_changed(const std::optional<std::string>& object_id);
  // The set or order of objects changed: rebuild now, or at the end of the batch.
  void _list_changed();
  void _rebuild_list();
  // Relabels one row; rebuilds when the object has no row yet.
  void _update_list_item(const std::string& object_id);
  void _label_item(QListWidgetItem* item, const SceneObject& object);
  // Gives the list the painter of its rows, which draws the lock mark as a drawn
  // padlock: no font the program can count on has the character.
  void _install_row_painter();
  // The current row chooses the Selection's active object.
  void _active_row_changed();
  // A row's tick shows or hides its object.
  void _item_changed(QListWidgetItem* item);

  bool _list_rebuilding = false;

  // ---- end of list (internal) ----

  // ---- Tool host: the tool docks and their start rules (internal) ----
  // Builds the tool docks in their creation order and fills `tool_panels`.
  void _make_tool_docks();
  // Connects every tool action to its start operation.
  void _connect_tools_actions();
  // The active object's id if a tool may change it; none without an active object
  // (silently) or when it is locked (after an information box titled `title` that
  // reads "'{name}' is locked. Unlock it first.").
  std::optional<std::string> _editable_id(const QString& title);

  // ---- end of tools (internal) ----

  // ---- View input and click picking (internal) ----
  void _connect_view_input();
  void _connect_picking_actions();
  void _connect_brush_size();
  // Applies the checked pick mode (the pick-mode group's trigger; also called by code
  // that checks Pick objects itself).
  void _pick_mode_changed();
  // Observers of the view interactor's left-button press and release.
  void _on_left_press();
  void _on_left_release();
  // Checks Pick objects and applies it: lasso and brush end, the normal camera
  // style returns.
  void _force_pick_objects();
  // The shown objects' own actors, by object id.
  std::map<std::string, vtkActor*> _pickable_actors() const;
  // Offers a click to the open panel that accepts clicks on its object: picks that
  // object's own actor alone (shown for the pick) and hands a hit to add_drain_at.
  // True when the panel consumed the click.
  bool _offer_click(ToolPanel* panel, int x, int y);

  // ---- end of picking (internal) ----

  // ---- Lasso and brush selection services (internal) ----

  // ---- end of screen (internal) ----

  // ---- Object commands (internal) ----
  void _connect_command_actions();
  // Applies a selection operation (grow, shrink, invert) to the active object.
  void _with_selected(void (Selection::*operation)(const std::string&));
  // Delete or extract the active object's selected triangles.
  void _edit_selected_faces(bool extract);
  // One placement step "{label} {name}" with the outcome in the status bar.
  void _place(const std::string& object_id, const Matrix4& matrix, const std::string& label,
              const std::string& phrase);
  void _lay_flat_toggled(bool on);

  // ---- end of commands (internal) ----

  // ---- Projects, autosave and recovery (internal) ----

  void _hide_autosave_warning();
  // Makes the object the active one (its Scene list row current).
  void _activate_object(const std::string& object_id);
  void _make_autosave();
  void _connect_projects_actions();
  void _update_title();

  // ---- end of projects (internal) ----

  // ---- Opening, importing, exporting and screenshots (internal) ----

  void _connect_files_actions();
  void _activate_and_fit(const std::string& object_id);
  void _import_all(const std::vector<std::string>& paths);
  // The undo stack's guard: asks before an edit that drops appearance data.
  bool _confirm_data_loss(const Command& command);
  void _export_3mf(const std::vector<ObjectPtr>& objects, const std::string& file);

  // ---- end of files (internal) ----

  // ---- Welcome panel, toolbars and About (internal) ----
  void _connect_bars_actions();
  void _make_bars();
  // Hides the welcome panel once the scene holds an object (at every scene event).
  void _welcome_follow_scene();

  // ---- end of bars (internal) ----
};

}  // namespace tovrik
