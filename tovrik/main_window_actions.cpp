// The window's actions, menus and shortcuts, their enabling rules, the bars and About.
#include "tovrik/main_window.h"

#include <array>
#include <tuple>

#include <QAction>
#include <QActionGroup>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QShortcutEvent>
#include <QSpinBox>
#include <QStatusBar>
#include <QVBoxLayout>
#include <vtkPolyData.h>

#include "tovrik/dialogs.h"
#include "tovrik/measure_tool.h"
#include "tovrik/numbers.h"
#include "tovrik/welcome.h"

namespace tovrik {

// ==== Actions, menus and shortcuts ====

namespace {

// Alt+H is both Show all's shortcut and, off macOS, the mnemonic of the "&Help" menu,
// which the menu bar registers as a window shortcut of its own. Qt's shortcut map
// then finds two owners for one key: it sends each press to one of them in turn,
// marked ambiguous, and neither acts on an ambiguous shortcut (the action only
// warns, the menu bar opens Help every other press). This filter sits on both
// owners: an ambiguous shortcut event for the action's own key runs the action, so
// every press of Alt+H shows all objects whichever owner Qt picked, and the menu
// keeps its title and opens as usual from the mouse or by Alt alone.
class MnemonicShortcutRouter : public QObject {
 public:
  MnemonicShortcutRouter(QAction* action, QObject* parent) : QObject(parent), action_(action) {}

  // Qt calls this before the watched object handles the event. Returning true swallows the event,
  // and returning false lets it go on as if no filter were installed.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Shortcut) return false;
    const auto* shortcut = static_cast<QShortcutEvent*>(event);
    // Both tests are needed. An unambiguous press has a single owner that acts on it, and an
    // ambiguous press of some other key must still reach the menu bar. The shortcut list is read
    // on each press, so the filter follows a later change of the action's shortcut.
    if (!shortcut->isAmbiguous() || !action_->shortcuts().contains(shortcut->key())) return false;
    // The event counts as handled even when the action is disabled, so the press does nothing
    // rather than falling through to the Help menu.
    if (action_->isEnabled()) action_->trigger();
    return true;
  }

 private:
  QAction* action_;
};

}  // namespace

// Creates the actions with their texts, keys and starting states. It has to run once, before
// _make_menus_and_toolbar and _update_selection use the pointers; a second run would also append
// the standard views to view_actions again. Only some actions get their slot here, others in
// _connect_command_actions and _connect_bars_actions, so a new action needs a connection as well
// as a line here.
void MainWindow::_make_actions() {
  // An action of the window: its text, its shortcut (none when empty) and tooltip.
  auto make = [this](const QString& text, const QKeySequence& key = {}, const QString& tip = {}) {
    auto* action = new QAction(text, this);
    if (!key.isEmpty()) action->setShortcut(key);
    if (!tip.isEmpty()) action->setToolTip(tip);
    return action;
  };
  // A menu draws a checkable action's icon in place of its check mark, and the
  // style's mark for a checked icon is lost on the dark menus: checkable actions keep
  // their icons for the bars and show check marks in the menus.
  auto checkable = [](QAction* action, bool checked) {
    action->setCheckable(true);
    // The starting state is set before the callers connect toggled, so building the actions runs
    // no handler: grid_action, for example, starts checked without a call to _update_grid.
    action->setChecked(checked);
    action->setIconVisibleInMenu(false);
    return action;
  };
  // Wraps a pointer to a window method without arguments. triggered carries a checked flag, which
  // the lambda drops.
  auto on_trigger = [this](QAction* action, auto slot) {
    connect(action, &QAction::triggered, this, [this, slot] { (this->*slot)(); });
  };

  // The creation order is the order of the shortcuts dialog's keyboard rows.
  new_project_action = make("New project", QKeySequence::New);
  open_project_action = make("Open project…", QKeySequence("Ctrl+Shift+O"));
  save_project_action = make("Save project", QKeySequence::Save,
                             "Save all objects, their placement and the view");
  save_project_as_action = make("Save project as…");
  open_action = make("Open mesh…", QKeySequence::Open);
  export_action = make("Export selected mesh…", QKeySequence("Ctrl+Shift+S"));
  export_3mf_action = make("Export visible objects as 3MF…", {},
                           "Write every visible object, placed and with units, to one 3MF file "
                           "for slicers");

  undo_action = make("Undo", QKeySequence::Undo);
  // _update_undo_actions rewrites the text of these two actions with the label of the pending
  // step, so a description that does not change is stored beside it as a property.
  undo_action->setProperty(HELP_TEXT_PROPERTY, "Undo the last edit");
  redo_action = make("Redo", QKeySequence::Redo);
  redo_action->setProperty(HELP_TEXT_PROPERTY, "Redo the last undone edit");
  connect(undo_action, &QAction::triggered, this, [this] { _run_history(true); });
  connect(redo_action, &QAction::triggered, this, [this] { _run_history(false); });

  pick_mode_group = new QActionGroup(this);
  // Checking one mode unchecks the one before it, and clicking the checked mode leaves it checked.
  // The group does not choose a first mode by itself, so one is checked after the loop.
  pick_mode_group->setExclusive(true);
  pick_object_action = make("Pick objects", {}, "Click an object in the viewport to select it");
  pick_triangle_action = make("Pick triangles", {},
                              "Click to select a triangle. Shift adds, Ctrl/⌘ removes.");
  pick_region_action = make("Pick regions", {},
                            "Click to select a connected region. Shift adds, Ctrl/⌘ removes.");
  lasso_action = make("Lasso select", {},
                      "Drag around triangles to select them. Shift adds, Ctrl/⌘ removes. "
                      "Right-drag and scroll still move the camera.");
  brush_action = make("Brush select", {},
                      "Paint over triangles to select them. Ctrl/⌘ paints them out. Right-drag "
                      "and scroll still move the camera.");
  for (QAction* mode : {pick_object_action, pick_triangle_action, pick_region_action, lasso_action,
                        brush_action}) {
    checkable(mode, false);
    pick_mode_group->addAction(mode);
  }
  pick_object_action->setChecked(true);
  select_hidden_action = checkable(
      make("Select hidden triangles too", {},
           "Lasso and brush also select triangles behind other surfaces"),
      false);

  grow_action = make("Grow selection", QKeySequence("Ctrl+]"));
  shrink_action = make("Shrink selection", QKeySequence("Ctrl+["));
  extract_action = make("Extract selected triangles", QKeySequence("Ctrl+E"),
                        "Move the selected triangles into a new object");
  delete_faces_action = make("Delete selected triangles");
  delete_action = make("Delete selection");
  // The slot, delete_selection, deletes triangles when some are selected and otherwise removes the
  // object. Both keys belong to this action, so delete_faces_action has no shortcut that would
  // compete for them. _update_selection does not disable it; delete_selection returns by itself
  // when no object is selected.
  delete_action->setShortcuts({QKeySequence(QKeySequence::Delete), QKeySequence("Backspace")});
  addAction(delete_action);  // in no menu: the window itself carries its shortcuts
  invert_action = make("Invert selection", QKeySequence("Ctrl+I"));
  clear_selection_action = make("Clear selection", QKeySequence("Escape"));

  fit_action = make("Fit view", QKeySequence("F"));
  on_trigger(fit_action, &MainWindow::fit_view);
  frame_selected_action = make("Frame selected", QKeySequence("Shift+F"));
  on_trigger(frame_selected_action, &MainWindow::frame_selected);
  // Each row holds the name passed to set_standard_view, the label shown to the user and the key.
  // Opposite views share a digit, with Ctrl giving the far side: 1 is the front and Ctrl+1 the
  // back.
  const std::array<std::tuple<const char*, const char*, const char*>, 7> views{{
      {"front", "Front", "1"},
      {"back", "Back", "Ctrl+1"},
      {"right", "Right", "3"},
      {"left", "Left", "Ctrl+3"},
      {"top", "Top", "7"},
      {"bottom", "Bottom", "Ctrl+7"},
      {"iso", "Isometric", "0"},
  }};
  for (const auto& [name, label, key] : views) {
    QAction* action = make(QString("%1 view").arg(label), QKeySequence(key));
    const std::string view_name = name;
    connect(action, &QAction::triggered, this, [this, view_name] { set_standard_view(view_name); });
    view_actions.push_back(action);
  }
  ortho_action = checkable(make("Orthographic", QKeySequence("5"),
                                "Switch between perspective and orthographic projection"),
                           false);
  // toggled fires for a click and also when code calls setChecked, so the projection follows the
  // check mark however it changes. triggered would miss the second case.
  connect(ortho_action, &QAction::toggled, this, [this](bool on) { set_orthographic(on); });
  grid_action = checkable(make("Show grid", QKeySequence("G")), true);
  connect(grid_action, &QAction::toggled, this, [this] { _update_grid(); });
  axes_action = checkable(make("Show axes"), true);
  connect(axes_action, &QAction::toggled, this, [this](bool on) { set_axes_visible(on); });
  edges_action = checkable(make("Show wireframe"), false);
  screenshot_action = make("Save screenshot…", {}, "Save the view as a PNG or JPEG image");

  hide_selected_action = make("Hide selected", QKeySequence("H"));
  on_trigger(hide_selected_action, &MainWindow::hide_selected);
  hide_others_action = make("Hide others", QKeySequence("Shift+H"));
  on_trigger(hide_others_action, &MainWindow::hide_others);
  show_all_action = make("Show all", QKeySequence("Alt+H"));
  on_trigger(show_all_action, &MainWindow::show_all);
  // One half of the routing. Qt may deliver the ambiguous press to the menu bar instead, so
  // _make_menus_and_toolbar installs a second filter there; with only one filter, the presses sent
  // to the other owner would not show all objects.
  show_all_action->installEventFilter(new MnemonicShortcutRouter(show_all_action, show_all_action));

  guide_action = make("User guide");
  shortcuts_action = make("Keyboard and mouse shortcuts", QKeySequence::HelpContents);
  on_trigger(shortcuts_action, &MainWindow::show_shortcuts);
  welcome_action = make("Welcome panel");
  about_action = make("About Tovrik");
  about_action->setMenuRole(QAction::NoRole);  // stays in the Help menu on macOS too
  // An action has a single menu role, so the macOS application menu needs a second action with the
  // same text. It only passes its trigger on, which leaves about_action as the one to connect to
  // show_about.
  app_about_action = make("About Tovrik");
  app_about_action->setMenuRole(QAction::AboutRole);
  connect(app_about_action, &QAction::triggered, about_action, &QAction::trigger);

  printcheck_action = make("Printability check…", QKeySequence("Ctrl+Shift+P"),
                           "Find what would trouble a slicer: holes, bad edges, flipped normals, "
                           "size, thin walls, self-intersections");
  cut_action = make("Plane cut…", QKeySequence("C"), "Cut the selected object with a draggable plane");
  transform_action = make("Transform…", QKeySequence("T"),
                          "Move, rotate, scale or change the units of the selected object");
  holes_action = make("Find holes…", QKeySequence("Ctrl+Shift+H"),
                      "List and highlight the open boundaries of the selected mesh");
  sculpt_action = make("Sculpt brushes…", QKeySequence("S"),
                       "Smooth, Move, Flatten, Inflate or Deflate by painting on the model");
  boolean_action = make("Boolean (union / difference / intersection)…", QKeySequence("Ctrl+B"),
                        "Combine two objects with a preview of where they overlap");
  autofit_action = make("Auto-Fit overlapping parts…", {},
                        "Line up two scans of the same object where they overlap");
  split_action = make("Split into parts", {},
                      "Make one object per connected part of the selected mesh");
  hollow_action = make("Hollow / Thicken…", {},
                       "Hollow a solid to a wall thickness, or turn a surface into a solid of a "
                       "given thickness");
  compare_action = make("Compare with another object…", {},
                        "Colour the selected object by its distance from another one: a scan "
                        "against its repair, say");
  autorepair_action = make("Auto repair…", {},
                           "Run the safe repairs in order with a dry run and a log of every action");
  cleanup_action = make("Clean up mesh…", {},
                        "Merge duplicate vertices, remove broken triangles and fix triangle "
                        "winding, with a report of every change");
  islands_action = make("Remove islands…", {},
                        "List the separate parts of the mesh and remove stray fragments");
  flip_action = make("Flip normals", {},
                     "Turn the selected triangles (or all, with none selected) to face the other "
                     "way");
  intersections_action = make("Fix self-intersections…", {},
                              "Join overlapping parts and repair folds where the surface passes "
                              "through itself");
  make_solid_action = make("Make solid…", {},
                           "Rebuild the mesh as one closed solid, closing holes and cracks: for "
                           "scans too broken to repair");
  analyze_action = make("Analyze mesh…", {},
                        "Check the selected mesh for holes, non-manifold edges and loose parts");
  on_trigger(analyze_action, &MainWindow::analyze_selected);
  reduce_action = make("Reduce triangles…", {},
                       "Simplify the mesh to fewer triangles with a deviation preview");
  smooth_action = make("Smooth…", {}, "Smooth the whole mesh or the selected triangles");
  remesh_action = make("Remesh…", {},
                       "Even out the triangles to a target edge length, for the whole mesh or the "
                       "selected triangles");

  add_shape_action = make("Add shape…", {},
                          "Add a box, cylinder or sphere, for example to cut a hole with Boolean "
                          "difference");
  add_text_action = make("Add text…", {},
                         "Add text as a solid, to emboss (Boolean union) or engrave (difference) a "
                         "label");
  duplicate_action = make("Duplicate", QKeySequence("Ctrl+D"),
                          "Add a copy of the selected object beside it");
  rename_action = make("Rename…", QKeySequence("F2"),
                       "Rename the selected object (also: double-click it in the Scene panel). "
                       "Exports and 3MF files use the name.");
  drop_action = make("Drop to bed", QKeySequence("B"),
                     "Move the selected object down (or up) until its lowest point rests on the "
                     "bed, Z = 0");
  // Checkable because it is a mode and not a one-off command: it stays on while the window waits
  // for a click on a face.
  lay_flat_action = checkable(make("Lay flat on face", QKeySequence("L"),
                                   "Click a face of a model: it turns so that face rests on the bed"),
                              false);
  lock_action = checkable(make("Lock", {}, "Lock the selected object against edits"), false);
  move_up_action = make("Up", {}, "Move the selected object up");
  move_down_action = make("Down", {}, "Move the selected object down");
  remove_action = make("Remove", {}, "Remove the selected object from the scene");
  measure_action = make("Measure…", QKeySequence("M"),
                        "See the object's size, and click two points to measure the distance "
                        "between them");
}

// Puts the actions into menus and collects the button groups that _make_bars later turns into
// toolbars. The actions and scene_dock must exist by now: an action that is still null would
// silently become a separator, and scene_dock is dereferenced.
void MainWindow::_make_menus_and_toolbar() {
  QMenuBar* bar = menuBar();
  // Adding an action to a menu does not hand over ownership, so the same action can sit in a menu
  // and on a bar, with one enabled state and one check mark for both.
  auto add_menu = [bar](const QString& title, const std::vector<QAction*>& entries) {
    QMenu* menu = bar->addMenu(title);
    for (QAction* entry : entries) {
      if (entry == nullptr)
        menu->addSeparator();
      else
        menu->addAction(entry);
    }
    return menu;
  };
  // A null entry marks a separator. The constant has the type QAction* so that the braced list in
  // the View loop below has a single element type; a bare nullptr beside the actions would not
  // compile there.
  constexpr QAction* separator = nullptr;

  QMenu* file = add_menu("&File", {new_project_action, open_project_action, save_project_action,
                                   save_project_as_action, separator, open_action, export_action,
                                   export_3mf_action, separator});
  QAction* exit = file->addAction("E&xit");
  connect(exit, &QAction::triggered, this, &QWidget::close);

  add_menu("&Edit", {undo_action, redo_action, separator, pick_object_action, pick_triangle_action,
                     pick_region_action, lasso_action, brush_action, select_hidden_action,
                     separator, invert_action, grow_action, shrink_action, clear_selection_action,
                     separator, delete_faces_action, extract_action});
  add_menu("&Object", {add_shape_action, add_text_action, duplicate_action, rename_action,
                       separator, drop_action, lay_flat_action, separator, lock_action,
                       move_up_action, move_down_action, separator, hide_selected_action,
                       hide_others_action, show_all_action, separator, remove_action});
  add_menu("&Tools", {transform_action, cut_action, split_action, hollow_action, separator,
                      measure_action, compare_action});
  add_menu("&Repair", {autorepair_action, separator, holes_action, cleanup_action, islands_action,
                       flip_action, intersections_action, make_solid_action, analyze_action,
                       printcheck_action});
  add_menu("&Sculpt", {sculpt_action});
  add_menu("&Combine", {boolean_action, autofit_action});
  // The mnemonic is P because O already belongs to Object. Two menus with the same letter would
  // make that key ambiguous.
  add_menu("O&ptimize", {reduce_action, smooth_action, remesh_action});

  QMenu* view = add_menu("&View", {fit_action, frame_selected_action});
  QMenu* standard = view->addMenu("Standard views");
  for (QAction* action : view_actions) standard->addAction(action);
  // The dock supplies this action itself: it shows and hides the dock, and its check mark follows
  // when the dock is closed in another way.
  QAction* panel = scene_dock->toggleViewAction();
  panel->setText("Scene panel");
  for (QAction* entry : {ortho_action, separator, grid_action, axes_action, edges_action,
                         separator, panel, separator, screenshot_action}) {
    if (entry == nullptr)
      view->addSeparator();
    else
      view->addAction(entry);
  }

  std::vector<QAction*> help{guide_action, shortcuts_action, welcome_action, separator,
                             about_action};
#ifdef Q_OS_MACOS
  help.push_back(app_about_action);  // Qt moves it into the application menu
#endif
  add_menu("&Help", help);
  // The menu bar owns the Help mnemonic's shortcut; see MnemonicShortcutRouter.
  bar->installEventFilter(new MnemonicShortcutRouter(show_all_action, bar));

  // The brush-size box. It waits hidden until the top toolbar takes it in, which
  // shows it; until Brush select is the pick mode it stays disabled.
  brush_box = new QWidget(this);
  brush_box->hide();
  auto* brush_layout = new QVBoxLayout(brush_box);
  brush_layout->setContentsMargins(6, 4, 6, 2);
  brush_layout->setSpacing(2);
  brush_size = new QSpinBox(brush_box);
  brush_size->setRange(4, 300);
  brush_size->setSuffix(" px");
  brush_size->setToolTip("Brush radius on screen");
  // The range is set before the value because a spin box clamps to its current range. With the
  // default upper limit of 99, a start value of 120 set first would end up as 99.
  brush_size->setValue(30);
  brush_layout->addWidget(brush_size);
  auto* brush_label = new QLabel("Brush size", brush_box);
  brush_label->setAlignment(Qt::AlignCenter);
  brush_layout->addWidget(brush_label);
  brush_box->setEnabled(brush_action->isChecked());

  // Each inner list is one group. A button refers to the same QAction as the menu entry, so the
  // enabling rules in _update_selection reach it without code of their own. The caption can differ
  // from the action's text: Fill Holes runs holes_action, whose menu text is "Find holes…". The
  // last group holds the brush-size box instead of a button.
  top_bar_groups = {
      {TopBarButton{"open", "Open", open_action}, TopBarButton{"export", "Export", export_action}},
      {TopBarButton{"transform", "Transform", transform_action},
       TopBarButton{"cut", "Cut", cut_action}, TopBarButton{"split", "Split", split_action},
       TopBarButton{"lay_flat", "Lay Flat", lay_flat_action}},
      {TopBarButton{"autorepair", "Auto Repair", autorepair_action},
       TopBarButton{"fill_holes", "Fill Holes", holes_action},
       TopBarButton{"cleanup", "Clean Up", cleanup_action},
       TopBarButton{"islands", "Islands", islands_action}},
      {TopBarButton{"reduce", "Reduce", reduce_action},
       TopBarButton{"smooth", "Smooth", smooth_action},
       TopBarButton{"remesh", "Remesh", remesh_action},
       TopBarButton{"sculpt", "Sculpt", sculpt_action}},
      {TopBarButton{"boolean", "Boolean", boolean_action},
       TopBarButton{"autofit", "Auto-Fit", autofit_action}},
      {TopBarButton{"printcheck", "Print Check", printcheck_action},
       TopBarButton{"measure", "Measure", measure_action}},
      {TopBarButton{"fit", "Fit View", fit_action}, TopBarButton{"ortho", "Ortho", ortho_action},
       TopBarButton{"grid", "Grid", grid_action},
       TopBarButton{"wireframe", "Wireframe", edges_action}},
      {brush_box},
  };
  // The delete entry is delete_faces_action and not delete_action, so this button can remove
  // triangles but not a whole object.
  tool_strip_groups = {
      {{"pick_object", pick_object_action},
       {"pick_triangle", pick_triangle_action},
       {"pick_region", pick_region_action},
       {"lasso", lasso_action},
       {"brush", brush_action},
       {"invert", invert_action},
       {"clear", clear_selection_action},
       {"delete", delete_faces_action},
       {"extract", extract_action}},
      {{"hidden", select_hidden_action}, {"grow", grow_action}, {"shrink", shrink_action}},
      {{"undo", undo_action}, {"redo", redo_action}},
  };
}

// Works out enabled states, check marks and texts afresh from the scene and the selection. The
// order of the steps matters, as later rules narrow earlier ones: for a locked first object, step
// 1 enables Remove and Up, step 8 disables Up and step 9 disables Remove. It has to run after a
// change to the selected object, its triangles, its lock or the object list.
void MainWindow::_update_selection() {
  const std::optional<std::string> id = selected_id();
  const bool selected = id.has_value();

  // 1. What needs a selected object.
  for (QAction* action :
       {export_action, lock_action, move_up_action, move_down_action, remove_action, invert_action,
        analyze_action, printcheck_action, frame_selected_action, hide_selected_action,
        hide_others_action, cut_action, split_action, transform_action, holes_action,
        cleanup_action, islands_action, autorepair_action, reduce_action, smooth_action,
        remesh_action, sculpt_action, duplicate_action, rename_action, drop_action,
        make_solid_action, hollow_action, intersections_action, flip_action})
    action->setEnabled(selected);
  // 2-3. Lay flat needs an object to click; Compare a second object.
  lay_flat_action->setEnabled(!scene.empty());
  compare_action->setEnabled(selected && scene.size() >= 2);
  // If the mode was on, this emits toggled, which runs _lay_flat_toggled(false) and so enters
  // _update_selection again before this call goes on. The inner call finds the action already
  // unchecked, and setChecked without a change emits nothing, so the nesting ends there.
  if (scene.empty()) lay_flat_action->setChecked(false);  // leaves the Lay flat mode
  // 4. The Measure panel's size readout follows the selected object (its dock exists
  // from constructor step 12 on).
  if (measure_tool != nullptr) measure_tool->refresh();

  // 5. Clear selection: some triangles to clear, or the Lay flat mode to leave (Escape).
  clear_selection_action->setEnabled(!selection.objects_with_faces().empty() ||
                                     lay_flat_action->isChecked());
  // 6. The triangle edits need triangles of the selected object.
  const std::int64_t faces = selected ? selection.count(*id) : 0;
  // Only triangles of the selected object count here, while step 5 looks across the objects. With
  // triangles selected on another object alone, Clear selection is enabled and these four are not.
  for (QAction* action : {delete_faces_action, extract_action, grow_action, shrink_action})
    action->setEnabled(faces > 0);

  // 7. Without a selected object the rules end here; the status line describes no
  // object any more.
  if (!selected) {
    // The lock slot listens to triggered, which setChecked does not emit, so changing the check
    // mark here puts no lock command into the history.
    lock_action->setChecked(false);
    flip_action->setText("Flip normals");
    _set_standing_status(scene.empty() ? QString::fromUtf8(READY_MESSAGE) : QString());
    return;
  }
  const ObjectPtr object = scene.get(*id);
  // 8. Lock shows the lock state; Up and Down go by position.
  lock_action->setChecked(object->locked());
  // Up means a lower index. With three objects, the first (index 0) can only go down, since 0 + 1
  // < 3, and the last (index 2) can only go up, since 2 + 1 is not below 3. move_selected does no
  // range check of its own and depends on this.
  const std::size_t index = scene.index_of(*id);
  move_up_action->setEnabled(index > 0);
  move_down_action->setEnabled(index + 1 < scene.size());
  // 9. What a lock forbids. The rest stays usable, and the operation itself refuses
  // the edits a lock forbids.
  if (object->locked())
    for (QAction* action :
         {remove_action, cut_action, split_action, holes_action, cleanup_action, islands_action,
          autorepair_action, reduce_action, smooth_action, remesh_action, sculpt_action,
          drop_action, make_solid_action, hollow_action, intersections_action, flip_action})
      action->setEnabled(false);

  // 10. Flip names the triangles it will turn.
  const QString count = QString::fromStdString(format_count(faces));
  // flip_selected makes the same choice, so the text tells what a click will do: 12 selected
  // triangles give "Flip 12 selected triangles", and with none the whole mesh is turned.
  flip_action->setText(faces > 0 ? QString("Flip %1 selected triangles").arg(count) : "Flip normals");

  // 11. The status line of the selected object.
  vtkPolyData* mesh = object->mesh();
  // All four values go into one arg call, which fills the places in a single pass. With chained
  // calls, an object named "%2" would have its own name replaced by the next value.
  QString status =
      QString::fromUtf8("%1 — %2 vertices, %3 triangles, units: %4")
          .arg(QString::fromStdString(object->name()),
               QString::fromStdString(format_count(mesh->GetNumberOfPoints())),
               QString::fromStdString(format_count(mesh->GetNumberOfPolys())),
               QString::fromStdString(units_text(object->units())));
  if (faces > 0) status += QString("; %1 triangles selected").arg(count);
  _set_standing_status(status);
}

// Keeps one lasting text in the status bar without wiping a temporary message. The two are told
// apart by comparison: a message that is not the last standing text is left alone.
void MainWindow::_set_standing_status(const QString& text) {
  QStatusBar* bar = statusBar();
  const QString shown = bar->currentMessage();
  // This has to come before the new text is stored, as it needs the old one. The old object's line
  // is replaced, but "Flipped 12 triangles. …" stays. Once that message has timed out the bar is
  // empty, and the next call shows its text.
  const bool standing_shown = shown.isEmpty() || shown == _standing_status;
  _standing_status = text;
  if (!standing_shown) return;
  if (text.isEmpty())
    bar->clearMessage();
  else
    bar->showMessage(text);
}

// Carries the state of the undo stack over to the two actions. An absent label means that there is
// no step in that direction, which disables the action and restores its plain text.
void MainWindow::_update_undo_actions() {
  if (undo_action == nullptr) return;  // a history change before the actions exist
  const auto undo = undo_stack.undo_label();
  const auto redo = undo_stack.redo_label();
  undo_action->setEnabled(undo.has_value());
  redo_action->setEnabled(redo.has_value());
  undo_action->setText(undo ? QString("Undo %1").arg(QString::fromStdString(*undo)) : "Undo");
  redo_action->setText(redo ? QString("Redo %1").arg(QString::fromStdString(*redo)) : "Redo");
}

// The list is gathered anew on each call, and findChildren searches recursively, so it also holds
// actions owned by menus, such as Exit.
void MainWindow::show_shortcuts() {
  ShortcutsDialog dialog(this, findChildren<QAction*>());
  dialog.exec();
}

// ==== end of actions ====

// ==== Welcome panel, toolbars and About ====

void MainWindow::_connect_bars_actions() {
  // The lambdas look up their target when the action fires, so the connections can be made before
  // the welcome panel exists.
  connect(guide_action, &QAction::triggered, this, [this] { open_guide(this); });
  connect(welcome_action, &QAction::triggered, this, [this] { welcome->show(); });
  connect(about_action, &QAction::triggered, this, [this] { show_about(); });
}

// Needs the groups that _make_menus_and_toolbar fills, including the brush-size box; called before
// it, both bars would be built from empty lists.
void MainWindow::_make_bars() {
  top_bar = make_top_bar(this, top_bar_groups);
  addToolBar(Qt::TopToolBarArea, top_bar);
  tool_strip = make_tool_strip(this, tool_strip_groups);
  addToolBar(Qt::RightToolBarArea, tool_strip);
}

// The null test covers scene changes that arrive before the panel is created. Calling this
// repeatedly does not bring back a panel the user has closed, since it only hides.
void MainWindow::_welcome_follow_scene() {
  // The panel is for an empty document: it goes once the scene holds an object, and
  // comes back only after New or from the Help menu.
  if (welcome != nullptr && !scene.empty()) welcome->hide();
}

void MainWindow::show_about() {
  AboutDialog dialog(this);
  dialog.exec();
}

// ==== end of bars ====

}  // namespace tovrik
