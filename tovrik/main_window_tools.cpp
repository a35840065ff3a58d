// The tool host: the tool docks, their start rules and the tools' start operations.
#include "tovrik/main_window.h"

#include <QAction>
#include <QMessageBox>
#include <QStatusBar>

#include "tovrik/autofit_tool.h"
#include "tovrik/autorepair_tool.h"
#include "tovrik/cleanup_tool.h"
#include "tovrik/combine_tool.h"
#include "tovrik/compare_tool.h"
#include "tovrik/cut_tool.h"
#include "tovrik/holes_tool.h"
#include "tovrik/hollow_tool.h"
#include "tovrik/islands_tool.h"
#include "tovrik/measure_tool.h"
#include "tovrik/printcheck_tool.h"
#include "tovrik/rebuild_tool.h"
#include "tovrik/reduce_tool.h"
#include "tovrik/remesh_tool.h"
#include "tovrik/sculpt_tool.h"
#include "tovrik/smooth_tool.h"
#include "tovrik/transform_tool.h"

namespace tovrik {

// ==== Tool host: the tool docks and their start rules ====

void MainWindow::_make_tool_docks() {
  // Creation order: cut, transform, holes, cleanup, islands, autorepair, reduce,
  // smooth, remesh, sculpt, combine, autofit, printcheck, measure, compare,
  // make_solid, hollow, intersections. Each dock is added as it is made.
  cut_tool = new CutTool(this);
  // Each panel is docked on the right and hidden straight away, so no tool shows until one is
  // started.
  _add_tool_dock(cut_tool);
  transform_tool = new TransformTool(this);
  _add_tool_dock(transform_tool);
  holes_tool = new HolesTool(this);
  _add_tool_dock(holes_tool);
  cleanup_tool = new CleanupTool(this);
  _add_tool_dock(cleanup_tool);
  islands_tool = new IslandsTool(this);
  _add_tool_dock(islands_tool);
  autorepair_tool = new AutoRepairTool(this);
  _add_tool_dock(autorepair_tool);
  reduce_tool = new ReduceTool(this);
  _add_tool_dock(reduce_tool);
  smooth_tool = new SmoothTool(this);
  _add_tool_dock(smooth_tool);
  remesh_tool = new RemeshTool(this);
  _add_tool_dock(remesh_tool);
  sculpt_tool = new SculptTool(this);
  _add_tool_dock(sculpt_tool);
  combine_tool = new CombineTool(this);
  _add_tool_dock(combine_tool);
  autofit_tool = new AutoFitTool(this);
  _add_tool_dock(autofit_tool);
  printcheck_tool = new PrintCheckTool(this);
  _add_tool_dock(printcheck_tool);
  measure_tool = new MeasureTool(this);
  _add_tool_dock(measure_tool);
  compare_tool = new CompareTool(this);
  _add_tool_dock(compare_tool);
  make_solid_tool = new MakeSolidTool(this);
  _add_tool_dock(make_solid_tool);
  hollow_tool = new HollowTool(this);
  _add_tool_dock(hollow_tool);
  intersections_tool = new IntersectionsTool(this);
  _add_tool_dock(intersections_tool);

  // Dispatch and closing order: cut, transform, holes, cleanup, islands, autorepair,
  // reduce, smooth, remesh, sculpt, combine, autofit, printcheck, measure,
  // make_solid, compare, hollow, intersections (Make Solid before Compare).
  tool_panels = {cut_tool,        transform_tool, holes_tool,   cleanup_tool, islands_tool,
                 autorepair_tool, reduce_tool,    smooth_tool,  remesh_tool,  sculpt_tool,
                 combine_tool,    autofit_tool,   printcheck_tool, measure_tool, make_solid_tool,
                 compare_tool,    hollow_tool,    intersections_tool};
}

// Pairs each tool action with its start method in one table, so a new tool needs one more row here
// besides its dock and its place in tool_panels.
void MainWindow::_connect_tools_actions() {
  const std::vector<std::pair<QAction*, void (MainWindow::*)()>> starts{
      {cut_action, &MainWindow::start_cut},
      {transform_action, &MainWindow::start_transform},
      {holes_action, &MainWindow::start_holes},
      {cleanup_action, &MainWindow::start_cleanup},
      {islands_action, &MainWindow::start_islands},
      {autorepair_action, &MainWindow::start_autorepair},
      {reduce_action, &MainWindow::start_reduce},
      {smooth_action, &MainWindow::start_smooth},
      {remesh_action, &MainWindow::start_remesh},
      {sculpt_action, &MainWindow::start_sculpt},
      {boolean_action, &MainWindow::start_combine},
      {autofit_action, &MainWindow::start_autofit},
      {printcheck_action, &MainWindow::start_printcheck},
      {measure_action, &MainWindow::start_measure},
      {compare_action, &MainWindow::start_compare},
      {make_solid_action, &MainWindow::start_make_solid},
      {hollow_action, &MainWindow::start_hollow},
      {intersections_action, &MainWindow::start_intersections},
  };
  // The member pointer is captured by value because the table is local and is gone when the action
  // fires. The lambda also drops the checked flag, which the start methods do not take.
  for (const auto& [action, start] : starts)
    connect(action, &QAction::triggered, this, [this, start] { (this->*start)(); });
}

// The start operations, in the docks' order. Each is its tool's rule followed by the
// panel's own start.

void MainWindow::start_cut() {
  // The first flag clears the triangle selection and the second forces object picking. The panel
  // starts only if an id comes back, that is, if an object is selected and not locked.
  if (const auto id = _start_editable("Plane cut", true, true)) cut_tool->start(*id);
}

void MainWindow::start_transform() {
  // This goes through _start_on_active, which does not look at the lock, so the panel is started
  // for a locked object as well.
  if (const auto id = _start_on_active(true)) transform_tool->start(*id);
}

void MainWindow::start_holes() {
  if (const auto id = _start_editable("Fill holes")) holes_tool->start(*id);
}

void MainWindow::start_cleanup() {
  if (const auto id = _start_editable("Clean up")) cleanup_tool->start(*id);
}

void MainWindow::start_islands() {
  if (const auto id = _start_editable("Islands")) islands_tool->start(*id);
}

void MainWindow::start_autorepair() {
  if (const auto id = _start_editable("Auto repair")) autorepair_tool->start(*id);
}

void MainWindow::start_reduce() {
  if (const auto id = _start_editable("Reduce")) reduce_tool->start(*id);
}

void MainWindow::start_smooth() {
  if (const auto id = _start_editable("Smooth")) smooth_tool->start(*id);
}

void MainWindow::start_remesh() {
  if (const auto id = _start_editable("Remesh")) remesh_tool->start(*id);
}

void MainWindow::start_sculpt() {
  // The false keeps the triangle selection, unlike the plane cut, while object picking is still
  // forced.
  if (const auto id = _start_editable("Sculpt", false, true)) sculpt_tool->start(*id);
}

// The optional id is passed on as it is, so the panel opens even with nothing selected and must
// handle a missing object itself.
void MainWindow::start_combine() { combine_tool->start(_start_on_any()); }

void MainWindow::start_autofit() { autofit_tool->start(_start_on_any()); }

void MainWindow::start_printcheck() {
  if (const auto id = _start_on_active()) printcheck_tool->start(*id);
}

void MainWindow::start_measure() {
  // Measuring needs no selection, but the other tools still have to close before its panel starts.
  _start_without_object(true);
  measure_tool->start();
}

void MainWindow::start_compare() {
  if (const auto id = _start_on_active()) compare_tool->start(*id);
}

void MainWindow::start_make_solid() {
  if (const auto id = _start_editable("Make solid")) make_solid_tool->start(*id);
}

void MainWindow::start_hollow() {
  if (const auto id = _start_editable("Hollow / Thicken")) hollow_tool->start(*id);
}

void MainWindow::start_intersections() {
  if (const auto id = _start_editable("Fix self-intersections")) intersections_tool->start(*id);
}

void MainWindow::_add_tool_dock(ToolPanel* panel) {
  addDockWidget(Qt::RightDockWidgetArea, panel);
  panel->hide();
}

// Returns the selected object's id if it may be edited. No selection ends silently, while a locked
// object brings up a message under the tool's title.
std::optional<std::string> MainWindow::_editable_id(const QString& title) {
  const auto id = selected_id();
  if (!id) return std::nullopt;
  // The object is used without a null test, so this relies on selected_id() naming an object that
  // is in the scene.
  const ObjectPtr object = scene.get(*id);
  if (object->locked()) {
    QMessageBox::information(
        this, title, QString("'%1' is locked. Unlock it first.").arg(QString::fromStdString(object->name())));
    return std::nullopt;
  }
  return id;
}

// The object is checked before anything changes, so a refused start leaves the open tool and the
// triangle selection as they were.
std::optional<std::string> MainWindow::_start_editable(const QString& title, bool clear_triangles,
                                                       bool force_pick_objects) {
  const auto id = _editable_id(title);
  if (!id) return std::nullopt;
  if (clear_triangles) selection.clear_faces();
  _close_tools();
  // Picking is forced after the tools have closed, so that nothing a closing panel does to the
  // pick mode can undo it.
  if (force_pick_objects) _force_pick_objects();
  return id;
}

// Like _start_editable, but without the lock test and its message. With no selection it returns
// before closing the open tool.
std::optional<std::string> MainWindow::_start_on_active(bool force_pick_objects) {
  const auto id = selected_id();
  if (!id) return std::nullopt;
  _close_tools();
  if (force_pick_objects) _force_pick_objects();
  return id;
}

// Unlike _start_on_active, this closes the open tools even when nothing is selected. The id is
// read before they close, so it is the selection the user had when starting the tool.
std::optional<std::string> MainWindow::_start_on_any() {
  const auto id = selected_id();
  _close_tools();
  return id;
}

void MainWindow::_start_without_object(bool force_pick_objects) {
  _close_tools();
  if (force_pick_objects) _force_pick_objects();
}

// Calls every panel, active or not, so each close_tool must cope with a panel that was never
// started. Starting a tool, replacing the scene and quitting all pass through here.
void MainWindow::_close_tools() {
  // The Cut panel comes first in tool_panels; its close_tool is its cancel.
  for (ToolPanel* panel : tool_panels) panel->close_tool();
  lay_flat_action->setChecked(false);
}

// Closes the tools but leaves lay flat switched on. _close_tools unchecks that action, so its
// signals are blocked while it goes off and on again, and its handlers do not see the change.
void MainWindow::_close_panels() {
  const bool blocked = lay_flat_action->blockSignals(true);
  _close_tools();
  lay_flat_action->setChecked(true);
  // Restores the earlier blocking state instead of simply unblocking, so a caller that had already
  // blocked the signals keeps them blocked.
  lay_flat_action->blockSignals(blocked);
}

// Finds the panel that currently has the view. A panel must both claim the view and be active, and
// the first match in tool_panels wins: if Make Solid and Compare both qualified, Make Solid would
// be returned. Null means that no tool has it.
ToolPanel* MainWindow::_view_owner() const {
  for (ToolPanel* panel : tool_panels)
    if (panel->owns_view() && panel->active()) return panel;
  return nullptr;
}

// ==== end of tools ====

}  // namespace tovrik
