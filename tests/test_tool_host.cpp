#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <QAction>
#include <QApplication>
#include <QListWidget>
#include <QMessageBox>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <vtkActor.h>
#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkDoubleArray.h>
#include <vtkMapper.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkRenderer.h>
#include <vtkScalarBarActor.h>
#include <vtkUnsignedCharArray.h>

#include "support/fixtures.h"
#include "support/qt_app.h"
#include "support/view_input.h"
#include "support/window_test.h"
#include "tovrik/main_window.h"
#include "tovrik/panels.h"
#include "tovrik/tool_host.h"

using namespace tovrik;
using tovrik::testing::closed_cube;
using tovrik::testing::near_colour;

TOVRIK_QT_TEST_APPLICATION();

namespace {

// A tool dock that records what the window asks of it.
class FakePanel : public ToolPanel {
 public:
  FakePanel(const QString& title, MainWindow* window, bool owns_view = false)
      : ToolPanel(title, window, 300), owns_view_(owns_view) {}

  bool active() const override { return open_; }
  std::optional<std::string> object_id() const override { return object_; }
  bool owns_view() const override { return owns_view_; }
  // Returns early when already closed, so the counter and the log record real open-to-closed
  // changes, however often the window calls this on idle panels.
  void close_tool() override {
    if (!open_) return;
    open_ = false;
    object_.reset();
    ++closed;
    if (log != nullptr) log->push_back(windowTitle().toStdString());
    hide();
  }
  void on_scene_event(EventKind, const std::string&) override {}

  // Closes only this panel, and does so first because close_tool() clears the two fields set next.
  // Closing other panels is left to the window's `_start_*` calls, which is what the tests rely on
  // to tell the two apart.
  void start(const std::optional<std::string>& id) {
    close_tool();
    open_ = true;
    object_ = id;
    show();
    raise();
  }

  int closed = 0;
  // Not owned, and null unless a test wants the closing order. The vector must live until the last
  // close of an open panel; closing an idle panel doesn't touch it.
  std::vector<std::string>* log = nullptr;

 private:
  bool open_ = false;
  bool owns_view_ = false;
  // Empty while closed, but also while open without an object, which is why active() reads the
  // separate open_ flag instead of this field.
  std::optional<std::string> object_;
};

class ToolHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<MainWindow>();
    for (const char* title : {"First", "Second", "Third"}) {
      // Only "Third" owns the view. The title is wrapped in std::string so that the text is
      // compared; `==` on the bare `const char*` would compare addresses.
      auto* panel = new FakePanel(title, window.get(), std::string(title) == "Third");
      window->_add_tool_dock(panel);
      window->tool_panels.push_back(panel);
      panels.push_back(panel);
    }
  }

  // Selects through the list widget, as a user would, and finds the row by the id stored in it, so
  // the result doesn't depend on how rows are sorted. The object added last is the active one
  // afterwards.
  std::string add_and_select(const std::string& name) {
    const std::string id = window->scene.add(name, closed_cube())->id();
    for (int row = 0; row < window->scene_list->count(); ++row)
      if (window->scene_list->item(row)->data(Qt::UserRole).toString().toStdString() == id)
        window->scene_list->setCurrentRow(row);
    return id;
  }

  // Runs `work`, closing the first message box it opens; returns its title and text.
  std::pair<QString, QString> box_during(const std::function<void()>& work) {
    std::pair<QString, QString> seen;
    // Queued before work() runs, because a modal box keeps work() from returning until it is
    // closed. The box's own event loop fires the timer, which reads the texts and accepts the box,
    // and work() can then finish.
    QTimer::singleShot(0, [&] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) {
          seen = {box->windowTitle(), box->text()};
          box->accept();
        }
      }
    });
    work();
    return seen;
  }

  std::unique_ptr<MainWindow> window;
  // Holds First, Second and Third at indices 0, 1 and 2; the tests address panels by these
  // positions.
  std::vector<FakePanel*> panels;
};

}  // namespace

TEST_F(ToolHostTest, DocksStartHiddenInTheRightArea) {
  for (FakePanel* panel : panels) {
    // isHidden() rather than !isVisible(): this fixture never shows the window, and a child of an
    // unshown window is not visible even after show(). isHidden() still tells the two states
    // apart.
    EXPECT_TRUE(panel->isHidden());
    EXPECT_EQ(window->dockWidgetArea(panel), Qt::RightDockWidgetArea);
    // With no dock features the user can't close, move or float the panel from its title bar, so
    // it can't vanish without close_tool() running.
    EXPECT_EQ(panel->features(), QDockWidget::NoDockWidgetFeatures);
  }
  // "Third" reports owns_view() even now, but it is closed, and a closed panel doesn't count as
  // owner.
  EXPECT_EQ(window->_view_owner(), nullptr);
}

TEST_F(ToolHostTest, OnePanelAtATime) {
  const std::string id = add_and_select("Part");
  if (auto got = window->_start_editable("First")) panels[0]->start(*got);
  EXPECT_TRUE(panels[0]->active());
  EXPECT_EQ(panels[0]->object_id(), id);
  // The window's call closes panel 0 before panel 1 opens; FakePanel::start() would have left it
  // open.
  if (auto got = window->_start_on_active()) panels[1]->start(*got);
  EXPECT_FALSE(panels[0]->active());
  EXPECT_TRUE(panels[0]->isHidden());
  EXPECT_TRUE(panels[1]->active());
  // The answer is passed on unchecked, since for this call an empty optional means "open without
  // an object" and not a refusal.
  panels[2]->start(window->_start_on_any());
  int open = 0;
  for (FakePanel* panel : panels) open += panel->active();
  EXPECT_EQ(open, 1);
  window->_close_tools();
  for (FakePanel* panel : panels) EXPECT_FALSE(panel->active());
}

TEST_F(ToolHostTest, LockedObjectIsRefusedWithABoxAndTheOpenPanelStays) {
  const std::string id = add_and_select("Bracket");
  if (auto got = window->_start_on_active()) panels[1]->start(*got);
  window->scene.set_locked(id, true);
  std::optional<std::string> started;
  // The tool name given to the call is also the title of the box. `started` lives outside the
  // lambda because box_during() returns only what the box said.
  const auto [title, text] = box_during([&] { started = window->_start_editable("Fill holes"); });
  EXPECT_FALSE(started);
  EXPECT_EQ(title.toStdString(), "Fill holes");
  EXPECT_EQ(text.toStdString(), "'Bracket' is locked. Unlock it first.");
  EXPECT_TRUE(panels[1]->active());
  // Tools that also work on locked objects open on it.
  EXPECT_EQ(window->_start_on_active(), id);
  // No other panel was started here, so the start call itself did the closing.
  EXPECT_FALSE(panels[1]->active());
}

TEST_F(ToolHostTest, WithoutAnActiveObjectNothingHappens) {
  window->scene.add("Loose", closed_cube());
  // Row -1 clears the list's current row, which leaves the scene with an object but the window
  // without an active one.
  window->scene_list->setCurrentRow(-1);
  panels[1]->start(std::nullopt);
  // Called without box_during() on purpose: the refusal must be silent, and a modal box would
  // leave the test waiting with nobody to close it.
  EXPECT_FALSE(window->_start_editable("Fill holes"));
  EXPECT_FALSE(window->_start_on_active());
  EXPECT_TRUE(panels[1]->active());  // a silent refusal closes nothing
  // A tool that takes any object or none still opens, alone.
  panels[0]->start(window->_start_on_any());
  EXPECT_TRUE(panels[0]->active());
  EXPECT_FALSE(panels[1]->active());
  EXPECT_EQ(panels[0]->object_id(), std::nullopt);
}

TEST_F(ToolHostTest, ViewOwnerIsTheOpenPanelThatOwnsTheView) {
  add_and_select("Part");
  if (auto got = window->_start_on_active()) panels[0]->start(*got);
  // Panel 0 is open but doesn't own the view. Ownership needs both conditions, which only panel 2
  // meets below.
  EXPECT_EQ(window->_view_owner(), nullptr);
  if (auto got = window->_start_on_active()) panels[2]->start(*got);
  EXPECT_EQ(window->_view_owner(), panels[2]);
  window->_close_tools();
  EXPECT_EQ(window->_view_owner(), nullptr);
}

TEST_F(ToolHostTest, ClosingFollowsToolPanelsOrder) {
  std::vector<std::string> log;
  // Dispatch order is tool_panels' order, not the order the docks were made in.
  auto& order = window->tool_panels;
  // Swaps the first and third panel by searching for them, so the test makes no assumption about
  // their indices in the window's list. The relative order becomes Third, Second, First.
  std::iter_swap(std::find(order.begin(), order.end(), panels[0]),
                 std::find(order.begin(), order.end(), panels[2]));
  for (FakePanel* panel : panels) {
    panel->log = &log;
    // Started directly, bypassing the window, so that all three are open at once; otherwise each
    // start would close the previous panel and the log would show no dispatch order.
    panel->start(std::nullopt);
  }
  window->_close_tools();
  EXPECT_EQ(log, (std::vector<std::string>{"Third", "Second", "First"}));
}

TEST_F(ToolHostTest, LayFlatIsLeftByClosingAndKeptByClosePanels) {
  add_and_select("Part");
  window->lay_flat_action->setChecked(true);
  panels[1]->start(std::nullopt);
  // Closes panels only. The start call further down goes through the fuller closing, which leaves
  // lay-flat mode too.
  window->_close_panels();
  EXPECT_FALSE(panels[1]->active());
  EXPECT_TRUE(window->lay_flat_action->isChecked());
  if (auto got = window->_start_on_active()) panels[0]->start(*got);
  EXPECT_FALSE(window->lay_flat_action->isChecked());
}

TEST_F(ToolHostTest, StartsThatTakeTheViewForcePickObjects) {
  add_and_select("Part");
  window->pick_triangle_action->setChecked(true);
  if (auto got = window->_start_on_active(false)) panels[0]->start(*got);
  EXPECT_TRUE(window->pick_triangle_action->isChecked());
  // The second argument asks for triangles to be cleared and the third says that the tool takes
  // the view. Only the latter is set here, and it is what switches the pick mode.
  if (auto got = window->_start_editable("Sculpt", false, true)) panels[2]->start(*got);
  EXPECT_TRUE(window->pick_object_action->isChecked());
  window->pick_triangle_action->setChecked(true);
  window->_start_without_object(true);
  EXPECT_TRUE(window->pick_object_action->isChecked());
}

TEST_F(ToolHostTest, TriangleModesAreRefusedWhileAViewOwnerIsOpen) {
  add_and_select("Part");
  if (auto got = window->_start_on_active(true)) panels[2]->start(*got);
  // trigger() acts like a user's click on the action. The refusal must also put the check mark
  // back on Pick objects, or the toolbar would show a mode that isn't in force.
  window->lasso_action->trigger();
  EXPECT_TRUE(window->pick_object_action->isChecked());
  EXPECT_EQ(window->statusBar()->currentMessage().toStdString(),
            "Close Third before selecting triangles.");
  window->_close_tools();
  window->lasso_action->trigger();
  EXPECT_TRUE(window->lasso_action->isChecked());
}

TEST_F(ToolHostTest, StartThatClearsTrianglesClearsEveryObjectOnlyWhenItPasses) {
  const std::string first = add_and_select("First part");
  const std::string second = add_and_select("Second part");
  const std::vector<std::int64_t> some{0, 1, 2};
  window->selection.select_faces(first, some, SelectMode::ADD);
  window->selection.select_faces(second, some, SelectMode::ADD);
  // Later checks compare against these two objects, so the test stops here if the selection was
  // not set up.
  ASSERT_EQ(window->selection.objects_with_faces().size(), 2u);

  // A start that keeps triangles keeps them.
  EXPECT_EQ(window->_start_editable("Fill holes"), second);
  EXPECT_EQ(window->selection.count(first), 3);

  // A refused start clears nothing.
  window->scene.set_locked(second, true);
  // The object is locked, so this start opens a box that has to be closed for the call to return.
  box_during([&] { EXPECT_FALSE(window->_start_editable("Plane cut", true)); });
  EXPECT_EQ(window->selection.objects_with_faces().size(), 2u);

  // A start that clears triangles clears them on every object, not only its own.
  window->scene.set_locked(second, false);
  EXPECT_EQ(window->_start_editable("Plane cut", true), second);
  EXPECT_TRUE(window->selection.objects_with_faces().empty());
  EXPECT_FALSE(window->clear_selection_action->isEnabled());
}

// ---- The services a panel uses, through a panel in the shown window ----

namespace {

// A panel written against the tool host alone, as the tool panels are: it records
// the clicks the window hands it and draws through the window's services.
class ServicePanel : public ToolPanel {
 public:
  // Takes the ToolHost interface, not MainWindow, so the panel compiles only against what the host
  // offers.
  explicit ServicePanel(ToolHost* host) : ToolPanel("Service", host, 300) {}

  bool active() const override { return object.has_value(); }
  std::optional<std::string> object_id() const override { return object; }
  void close_tool() override { object.reset(); }
  void on_scene_event(EventKind, const std::string&) override {}

  bool takes_clicks() const override { return takes; }
  // The false result does not hand the click back: the test below expects no selection to follow
  // from it.
  bool toggle_at(int x, int y) override {
    toggles.push_back({x, y});
    return false;
  }
  bool accepts_clicks() const override { return accepts; }
  bool add_drain_at(const std::string& object_id, std::int64_t face, const Vector3& position) override {
    drains.push_back({object_id, face, position});
    return consume;
  }
  bool has_stroke() const override { return stroke; }

  struct Drain {
    std::string object_id;
    std::int64_t face;
    Vector3 position;
  };
  // Doubles as the open state: setting it opens the panel and resetting it closes it. Unlike
  // FakePanel, this panel can't be open without an object.
  std::optional<std::string> object;
  bool takes = false;
  bool accepts = false;
  // The answer add_drain_at() gives. True ends the click there, false lets it go on to normal
  // selection; the hit is recorded either way.
  bool consume = true;
  bool stroke = false;
  std::vector<std::array<int, 2>> toggles;
  std::vector<Drain> drains;
};

// A 100 mm plate of 10 × 10 cells ("Plate") and a second one beside it at x = 150
// ("Other"), seen from the top in a shown window, with a panel in the dock list.
class PanelServices : public tovrik::testing::WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    show();
    Matrix4 scale = Matrix4::Identity();
    // Scales only the 3 × 3 part. Multiplying the whole matrix would also scale the bottom-right 1
    // and cancel the effect.
    scale.topLeftCorner<3, 3>() *= 100;
    plate = window->scene.add("Plate", tovrik::testing::grid(10))->id();
    window->scene.set_transform(plate, scale);
    // Reuses the scaled matrix with a shift in x, so Other covers x = 150 to 250 and leaves a gap
    // from 100 to 150. The click at (120, 50) used as a miss falls into that gap.
    scale(0, 3) = 150;
    other = window->scene.add("Other", tovrik::testing::grid(10))->id();
    window->scene.set_transform(other, scale);
    window->grid_action->setChecked(false);
    window->set_standard_view("top");
    panel = new ServicePanel(window.get());
    window->_add_tool_dock(panel);
    window->tool_panels.push_back(panel);
    // Delivers pending layout and resize events before positions are computed, since a view that
    // changes size later would move every display point.
    QApplication::processEvents();
    input = std::make_unique<tovrik::testing::ViewInput>(*window);
  }

  // The display position of a view-space point, and the widget point over it.
  std::array<int, 2> display_of(double x, double y, double z = 0) {
    const Vector3 d = window->plotter->world_to_display(Vector3(x, y, z));
    return {static_cast<int>(std::floor(d.x())), static_cast<int>(std::floor(d.y()))};
  }
  QPoint at(double x, double y) {
    const auto d = display_of(x, y);
    // display_of() rounds down to a whole pixel; adding 0.5 aims at its centre, so rounding on the
    // way back can't land on a neighbour.
    return input->from_display(d[0] + 0.5, d[1] + 0.5);
  }
  // The colour drawn at a view-space point in a fresh frame.
  QColor colour_at(double x, double y, double z = 0) {
    const QImage frame = window->plotter->capture(1);
    const auto d = display_of(x, y, z);
    // Display rows count from the bottom and image rows from the top, hence the flip: display row
    // 0 is image row height - 1. Pass the real z for points above the plate, as they may project
    // to another pixel.
    return frame.pixelColor(d[0], frame.height() - 1 - d[1]);
  }

  std::unique_ptr<tovrik::testing::ViewInput> input;
  ServicePanel* panel = nullptr;
  std::string plate, other;
};

}  // namespace

TEST_F(PanelServices, APanelThatTakesClicksGetsEveryClickAndNothingElseHappens) {
  // Other is made active first, so that a click wrongly reaching the plate would show as a change
  // of selection.
  window->_select(other);
  panel->object = plate;
  panel->takes = true;
  const QPoint on_plate = at(25, 32), empty = at(120, 50);
  input->click(on_plate);
  input->click(empty);
  const auto release = window->plotter->display_position(on_plate);
  ASSERT_EQ(panel->toggles.size(), 2u);
  EXPECT_EQ(panel->toggles[0], (std::array<int, 2>{release[0], release[1]}));
  // Neither a hit nor a miss makes the plate active or selects a triangle.
  EXPECT_EQ(window->selected_id(), other);
  EXPECT_TRUE(window->selection.objects_with_faces().empty());

  // Lasso selection keeps the click; a closed panel is not asked.
  window->lasso_action->trigger();
  input->click(on_plate);
  EXPECT_EQ(panel->toggles.size(), 2u);
  window->pick_object_action->trigger();
  panel->object.reset();
  input->click(on_plate);
  EXPECT_EQ(panel->toggles.size(), 2u);
  // The same point now selects the plate, which proves that the earlier clicks did hit it and were
  // held back by the panel.
  EXPECT_EQ(window->selected_id(), plate);
}

TEST_F(PanelServices, APanelThatAcceptsClicksGetsHitsOnItsHiddenObject) {
  window->_select(other);
  panel->object = plate;
  panel->accepts = true;
  // The panel shows the plate its own way: the plate's actor is hidden.
  window->set_object_actor_visible(plate, false);
  input->click(at(25, 32));
  ASSERT_EQ(panel->drains.size(), 1u);
  EXPECT_EQ(panel->drains[0].object_id, plate);
  // Cells are 10 mm wide, so (25, 32) is column 2, row 3: cell 3 * 10 + 2 = 32. With two triangles
  // per cell its first is 64, and the offset (5, 2) inside the cell lies in the lower one.
  EXPECT_EQ(panel->drains[0].face, 2 * (3 * 10 + 2));  // cell (2, 3), its lower triangle
  EXPECT_NEAR(panel->drains[0].position.x(), 25, 1.0);
  EXPECT_NEAR(panel->drains[0].position.y(), 32, 1.0);
  EXPECT_EQ(window->selected_id(), other) << "a consumed click selects nothing";
  EXPECT_FALSE(window->_actors.at(plate)->GetVisibility()) << "hidden again after the pick";

  // A click beside the panel's object goes on: in Pick objects mode it makes the
  // object under it active, and the panel stays open.
  window->_select(plate);
  // x = 175 is on Other. The panel works on the plate, so it isn't offered this hit and its drain
  // count stays at 1.
  input->click(at(175, 50));
  EXPECT_EQ(panel->drains.size(), 1u);
  EXPECT_EQ(window->selected_id(), other);
  EXPECT_TRUE(panel->active());

  // A refused click goes on to selection as well.
  window->set_object_actor_visible(plate, true);
  panel->consume = false;
  window->pick_triangle_action->trigger();
  input->click(at(25, 32));
  EXPECT_EQ(panel->drains.size(), 2u);
  EXPECT_EQ(window->selected_id(), plate);
  EXPECT_EQ(window->selection.count(plate), 1);
}

TEST_F(PanelServices, UndoAndRedoWaitForAStroke) {
  window->undo_stack.push(std::make_shared<RenameCommand>(other, "Moved on"));
  window->undo_stack.push(std::make_shared<RenameCommand>(plate, "Renamed"));
  // Leaves one command on each side, the rename of Other to undo and that of the plate to redo, so
  // both actions are enabled and either could do harm during a stroke.
  window->undo_stack.undo();
  ASSERT_TRUE(window->undo_action->isEnabled());
  ASSERT_TRUE(window->redo_action->isEnabled());
  panel->object = plate;
  panel->stroke = true;
  for (QAction* action : {window->undo_action, window->redo_action}) {
    // Cleared for each action, or the message left by undo would make the redo check pass by
    // itself.
    window->statusBar()->clearMessage();
    action->trigger();
    EXPECT_EQ(window->statusBar()->currentMessage().toStdString(),
              "Finish the sculpt stroke before undoing");
  }
  EXPECT_EQ(window->scene.get(plate)->name(), "Plate");
  EXPECT_EQ(window->scene.get(other)->name(), "Moved on");
  panel->stroke = false;
  window->undo_action->trigger();
  EXPECT_EQ(window->scene.get(other)->name(), "Other");
}

TEST_F(PanelServices, SurfacesColouredByTheirValues) {
  const QColor low("#d04040"), middle("#40d040"), high("#4040d0");
  // The coloured copies lie exactly where the plate is, so the plate must be hidden for their
  // colours to be seen.
  window->set_object_actor_visible(plate, false);
  auto shown = [&](const Mesh& mesh, const ColorBy& colouring) {
    SurfaceStyle style;
    style.color_by = colouring;
    style.pickable = false;
    vtkActor* actor = panel->window()->add_surface(mesh, style);
    // The mesh is in the plate's own coordinates; following the plate gives the actor the same
    // scaling by 100.
    panel->window()->follow(actor, plate);
    return actor;
  };

  // Per triangle: the left half of the plate at the low end, the right half at the
  // high end of a two-colour map.
  Mesh halves = Mesh::New();
  // A shallow copy shares the geometry but keeps its own list of arrays, so the arrays added here
  // don't reach the mesh in the scene.
  halves->ShallowCopy(window->scene.get(plate)->mesh());
  auto band = vtkSmartPointer<vtkDoubleArray>::New();
  band->SetName("band");
  // t / 2 is the cell and % 10 its column. Triangle 64 is in cell 32, column 2, and gets 0;
  // triangle 15 is in cell 7, column 7, and gets 1.
  for (vtkIdType t = 0; t < halves->GetNumberOfCells(); ++t) band->InsertNextValue((t / 2) % 10 >= 5 ? 1 : 0);
  halves->GetCellData()->AddArray(band);
  vtkActor* split = shown(halves, {"band", true, {low, high}, 0.0, 1.0});
  EXPECT_TRUE(near_colour(colour_at(25, 50), "#d04040")) << colour_at(25, 50).name().toStdString();
  EXPECT_TRUE(near_colour(colour_at(75, 50), "#4040d0")) << colour_at(75, 50).name().toStdString();
  window->plotter->remove_actor(split);

  // Per vertex, through three evenly spaced stops; values beyond the range take the
  // end colour.
  const std::vector<std::pair<double, const char*>> cases{{0.0, "#d04040"}, {1.0, "#40d040"},
                                                          {2.0, "#4040d0"}, {5.0, "#4040d0"},
                                                          {-3.0, "#d04040"}};
  for (const auto& [value, expected] : cases) {
    Mesh valued = Mesh::New();
    valued->ShallowCopy(window->scene.get(plate)->mesh());
    auto distance = vtkSmartPointer<vtkDoubleArray>::New();
    distance->SetName("distance");
    // Every vertex gets the same value, so the whole surface has one colour and a single pixel is
    // enough. With the range 0 to 2, the value 1 falls on the middle stop.
    for (vtkIdType v = 0; v < valued->GetNumberOfPoints(); ++v) distance->InsertNextValue(value);
    valued->GetPointData()->AddArray(distance);
    vtkActor* actor = shown(valued, {"distance", false, {low, middle, high}, 0.0, 2.0});
    EXPECT_TRUE(near_colour(colour_at(50, 50), expected))
        << value << ": " << colour_at(50, 50).name().toStdString();
    window->plotter->remove_actor(actor);
  }

  // An array the mesh does not have is refused, naming it.
  try {
    shown(halves, {"missing", false, {low, high}, 0.0, 1.0});
    ADD_FAILURE() << "no error for a missing array";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find("'missing'"), std::string::npos);
  }
}

TEST_F(PanelServices, ScalarBarsShownAndRemovedByTitle) {
  Mesh valued = Mesh::New();
  valued->ShallowCopy(window->scene.get(plate)->mesh());
  auto distance = vtkSmartPointer<vtkDoubleArray>::New();
  distance->SetName("distance");
  // With corners shared between cells, a grid of 10 × 10 cells has 11 × 11 = 121 points, so the
  // values run from 0 to 120, the range given below.
  for (vtkIdType v = 0; v < valued->GetNumberOfPoints(); ++v) distance->InsertNextValue(double(v));
  valued->GetPointData()->AddArray(distance);
  SurfaceStyle style;
  style.color_by = ColorBy{"distance", false, {QColor("#f0efec"), QColor("#e66767")}, 0.0, 120.0};
  style.scalar_bar = ScalarBarStyle{};
  style.scalar_bar->title = "Distance (mm)";
  vtkActor* first = window->add_surface(valued, style);
  vtkActor* second = window->add_surface(valued, style);
  ASSERT_EQ(window->plotter->scalar_bars().size(), 1u) << "one bar per title";
  vtkScalarBarActor* bar = window->plotter->scalar_bars().at("Distance (mm)");
  EXPECT_STREQ(bar->GetTitle(), "Distance (mm)");
  // The bar must follow the surface added last; one still tied to the first surface's table could
  // show colours that no longer apply.
  EXPECT_EQ(bar->GetLookupTable(), second->GetMapper()->GetLookupTable());
  EXPECT_TRUE(window->plotter->renderer()->HasViewProp(bar));

  EXPECT_TRUE(window->plotter->remove_scalar_bar("Distance (mm)"));
  EXPECT_FALSE(window->plotter->renderer()->HasViewProp(bar));
  EXPECT_TRUE(window->plotter->scalar_bars().empty());
  EXPECT_FALSE(window->plotter->remove_scalar_bar("Distance (mm)"));
  window->plotter->remove_actor(first);
  window->plotter->remove_actor(second);

  // A bar needs colours to show.
  style.color_by.reset();
  EXPECT_THROW(window->add_surface(valued, style), std::invalid_argument);
}

TEST_F(PanelServices, LineSetsWithTheirOwnColoursAndWidth) {
  // Two lines across the plate, lifted off it, coloured per line by RGB bytes; in
  // the plate's own coordinates (its placement scales them by 100).
  auto points = vtkSmartPointer<vtkPoints>::New();
  for (const double y : {0.3, 0.7}) {
    points->InsertNextPoint(0.1, y, 0.01);
    points->InsertNextPoint(0.9, y, 0.01);
  }
  auto lines = vtkSmartPointer<vtkCellArray>::New();
  for (vtkIdType i = 0; i < 2; ++i) {
    const vtkIdType ends[2] = {2 * i, 2 * i + 1};
    lines->InsertNextCell(2, ends);
  }
  auto colours = vtkSmartPointer<vtkUnsignedCharArray>::New();
  colours->SetName("RGB");
  colours->SetNumberOfComponents(3);
  colours->InsertNextTuple3(0xff, 0xd1, 0x66);
  colours->InsertNextTuple3(0x11, 0x8a, 0xb2);
  Mesh rims = Mesh::New();
  rims->SetPoints(points);
  rims->SetLines(lines);
  rims->GetCellData()->AddArray(colours);

  // Thick lines cover rows a thin one leaves to the plate.
  const auto centre = display_of(50, 30, 1);
  const double step = window->plotter->world_to_display(Vector3(50, 31, 1)).y() -
                      window->plotter->world_to_display(Vector3(50, 30, 1)).y();
  ASSERT_GT(step, 0.5) << "the view shows the plate too small";
  for (const double width : {1.0, 9.0}) {
    DrawStyle style;
    style.line_width = width;
    style.pickable = false;
    // The colour list is empty because the array already holds a colour for each line.
    style.color_by = ColorBy{"RGB", true, {}, 0.0, 1.0};
    vtkActor* actor = window->plotter->add_mesh(rims, "rims", style);
    window->follow(actor, plate);
    EXPECT_TRUE(near_colour(colour_at(50, 30, 1), "#ffd166")) << colour_at(50, 30, 1).name().toStdString();
    EXPECT_TRUE(near_colour(colour_at(50, 70, 1), "#118ab2")) << colour_at(50, 70, 1).name().toStdString();
    const QImage frame = window->plotter->capture(1);
    const QColor beside = frame.pixelColor(centre[0], frame.height() - 1 - (centre[1] + 3));
    EXPECT_EQ(near_colour(beside, "#ffd166"), width > 1) << width << ": " << beside.name().toStdString();
    window->plotter->remove_actor(actor);
  }
}
