/*
 * Checks picking at two levels: ScenePicker alone on an off-screen VTK scene, and the whole
 * MainWindow driven by simulated mouse and key input. The window tests turn world coordinates into
 * widget positions through the current camera, click there, and read back the active object, the
 * selected triangles, the open tool or the context menu. Since these positions depend on the view,
 * the window must be exposed and the standard view set before any of them is computed. Tools,
 * modes and existing selections decide who gets a click, so the order of the triggers within a
 * test matters.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QListWidget>
#include <QMenu>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkMatrix4x4.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>

#include "support/fixtures.h"
#include "support/qt_app.h"
#include "tovrik/picking.h"
#include "support/view_input.h"
#include "tovrik/main_window.h"
#include "tovrik/measure_tool.h"
#include "tovrik/transform_tool.h"

using namespace tovrik;
using tovrik::testing::closed_cube;
using tovrik::testing::ViewInput;

TOVRIK_QT_TEST_APPLICATION();

namespace {

// Two unit cubes seen from above by a parallel camera: "a" centred at x = -2, "b"
// at x = +2; the 200 × 100 pixel view shows x from -4 to 4 and y from -2 to 2.
class PickerScene : public ::testing::Test {
 protected:
  void SetUp() override {
    window->SetOffScreenRendering(1);
    window->SetSize(200, 100);
    window->AddRenderer(renderer);
    for (const auto& [id, x] : {std::pair{"a", -2.0}, std::pair{"b", 2.0}}) {
      meshes[id] = closed_cube(1.0);
      auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
      mapper->SetInputData(meshes[id]);
      auto actor = vtkSmartPointer<vtkActor>::New();
      actor->SetMapper(mapper);
      auto matrix = vtkSmartPointer<vtkMatrix4x4>::New();
      double b[6];
      meshes[id]->GetBounds(b);
      // Moves the centre of the mesh's bounds to (x, 0, 0), wherever the mesh itself begins. A
      // cube spanning 0 to 1 gets the offset -2 - 0.5 = -2.5 for "a". The mesh points stay as they
      // are; only the actor is moved.
      matrix->SetElement(0, 3, x - (b[0] + b[1]) / 2);
      matrix->SetElement(1, 3, -(b[2] + b[3]) / 2);
      matrix->SetElement(2, 3, -(b[4] + b[5]) / 2);
      actor->SetUserMatrix(matrix);
      renderer->AddActor(actor);
      actors[id] = actor;
    }
    vtkCamera* camera = renderer->GetActiveCamera();
    camera->SetPosition(0, 0, 10);
    camera->SetFocalPoint(0, 0, 0);
    camera->SetViewUp(0, 1, 0);
    camera->ParallelProjectionOn();
    // In a parallel projection the scale is half the view's height in world units: 2.0 makes 100
    // pixels cover 4 units, or 25 pixels per unit. So x = -2 falls at (-2 + 4) × 25 = 50.
    camera->SetParallelScale(2.0);
    // The cubes lie 9.5 to 10.5 units from the camera, well inside this range; outside it they
    // would be clipped.
    camera->SetClippingRange(1, 20);
  }

  // The pointers are borrowed: the actors map owns the objects, so the result is usable only while
  // the fixture lives.
  std::map<std::string, vtkActor*> all() const {
    return {{"a", actors.at("a").Get()}, {"b", actors.at("b").Get()}};
  }

  vtkSmartPointer<vtkRenderWindow> window = vtkSmartPointer<vtkRenderWindow>::New();
  vtkSmartPointer<vtkRenderer> renderer = vtkSmartPointer<vtkRenderer>::New();
  std::map<std::string, Mesh> meshes;
  std::map<std::string, vtkSmartPointer<vtkActor>> actors;
};

}  // namespace

TEST_F(PickerScene, PicksTheObjectTriangleAndPointUnderThePosition) {
  ScenePicker picker(renderer);
  // x = -2 lies at pixel 50, x = +2 at pixel 150; y = 0.2 at pixel 55.
  const auto a = picker.pick(50, 55, all());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->object_id, "a");
  EXPECT_NEAR(a->position[0], -2.0, 0.05);
  EXPECT_NEAR(a->position[1], 0.2, 0.05);
  EXPECT_NEAR(a->position[2], 0.5, 1e-6);  // the top face, nearest to the camera
  // The triangle lies in the top face.
  ASSERT_GE(a->face, 0);
  double bounds[6];
  // face is a cell index in the mesh, and GetCell gives untransformed coordinates. The comparison
  // is therefore with the mesh's own top and not with the world height of 0.5. Lowest and highest
  // z both equal the top only for a triangle lying flat in that face.
  meshes["a"]->GetCell(a->face)->GetBounds(bounds);
  const double top = meshes["a"]->GetBounds()[5];
  EXPECT_DOUBLE_EQ(bounds[4], top);
  EXPECT_DOUBLE_EQ(bounds[5], top);

  const auto b = picker.pick(150, 50, all());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->object_id, "b");
  EXPECT_FALSE(picker.pick(100, 50, all()));  // between the cubes
}

TEST_F(PickerScene, OnlyTheGivenVisibleActorsCanBeHit) {
  ScenePicker picker(renderer);
  // Pixel (50, 50) is over "a", but only "b" is offered, so the pick must miss.
  EXPECT_FALSE(picker.pick(50, 50, {{"b", actors["b"].Get()}}));
  EXPECT_FALSE(picker.pick(50, 50, {}));
  actors["a"]->VisibilityOff();
  EXPECT_FALSE(picker.pick(50, 50, all()));
}

TEST_F(PickerScene, LocatorsAreCachedPerMeshVersionAndPruned) {
  ScenePicker picker(renderer);
  ASSERT_TRUE(picker.pick(50, 50, all()));
  // Both candidates get a locator although only "a" is hit. The next pick offers "a" alone, which
  // drops the one for "b".
  EXPECT_EQ(picker.cached_locators(), 2u);
  picker.pick(50, 50, {{"a", actors["a"].Get()}});
  EXPECT_EQ(picker.cached_locators(), 1u);
  // A mesh moved in place gets a new locator: the old one would miss.
  vtkPoints* points = meshes["a"]->GetPoints();
  for (vtkIdType i = 0; i < points->GetNumberOfPoints(); ++i) {
    double p[3];
    points->GetPoint(i, p);
    points->SetPoint(i, p[0] + 1.0, p[1], p[2]);
  }
  // SetPoint does not update the modification time. Without this call nothing would tell the
  // picker that the coordinates changed, and it could go on using the old locator.
  points->Modified();
  // "a" covered pixels 37.5 to 62.5 and now covers 62.5 to 87.5. Pixel 40 hits only the old place,
  // pixel 70 only the new one.
  EXPECT_FALSE(picker.pick(40, 50, {{"a", actors["a"].Get()}}));
  const auto moved = picker.pick(70, 50, {{"a", actors["a"].Get()}});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->object_id, "a");
}

// ---- clicks in the window ------------------------------------------------------------------

namespace {

std::vector<std::string> entry_texts(QMenu* menu) {
  std::vector<std::string> out;
  for (QAction* action : menu->actions())
    out.push_back(action->isSeparator() ? "—" : action->text().toStdString());
  return out;
}

// A 10 × 10-cell grid plate 100 mm wide ("Plate", 200 triangles) and, beside it at
// x = 150, a second one ("Other"), seen from the top in a shown window.
class WindowPicking : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<MainWindow>();
    window->resize(1000, 700);
    window->show();
    // Positions are computed from the view, so the window has to be on screen with its final size
    // first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    Matrix4 scale = Matrix4::Identity();
    // Only the 3 × 3 part is scaled, which stretches the unit-wide grid to 100 mm. The same matrix
    // then serves for the second plate, with a shift of 150 in x added.
    scale.topLeftCorner<3, 3>() *= 100;
    plate = window->scene.add("Plate", tovrik::testing::grid(10))->id();
    window->scene.set_transform(plate, scale);
    scale(0, 3) = 150;
    other = window->scene.add("Other", tovrik::testing::grid(10))->id();
    window->scene.set_transform(other, scale);
    window->set_standard_view("top");
    QApplication::processEvents();
    input = std::make_unique<ViewInput>(*window);
  }

  // Takes a fresh snapshot on each call, so the result fits the camera at that moment. A position
  // kept across a view change would point elsewhere. The point is taken at z = 0, the plane in
  // which the plates lie.
  QPoint at(double x, double y) {
    const ViewSnapshot s = window->capture_view();
    Points3 p(1, 3);
    p << x, y, 0;
    const Points2 d = s.project(p);
    return input->from_display(d(0, 0), d(0, 1));
  }

  // The triangle of the plate under world (x, y): cell (i, j), lower or upper half.
  static std::int64_t face_at(double x, double y) {
    // Cells are 10 mm wide and numbered row by row, two triangles each. For (25, 32): i = 2, j =
    // 3, and 5 > 2 means the lower half, so the index is 2 × (3 × 10 + 2) + 0 = 64. Valid only for
    // points on the plate.
    const int i = static_cast<int>(x / 10), j = static_cast<int>(y / 10);
    const bool lower = (x - 10 * i) > (y - 10 * j);
    return 2 * (j * 10 + i) + (lower ? 0 : 1);
  }

  IdArray faces(const std::string& id) { return window->selection.selected_faces(id); }

  std::unique_ptr<MainWindow> window;
  // Declared after the window, so it is destroyed before the window it was built on.
  std::unique_ptr<ViewInput> input;
  std::string plate, other;
};

}  // namespace

TEST_F(WindowPicking, AClickMakesTheObjectUnderItActive) {
  input->click(at(25, 32));
  EXPECT_EQ(window->selected_id(), plate);
  input->click(at(175, 50));
  EXPECT_EQ(window->selected_id(), other);
  // Empty space changes nothing in Pick objects mode.
  input->click(at(120, 50));
  EXPECT_EQ(window->selected_id(), other);
}

TEST_F(WindowPicking, FourPixelsIsAClickFiveIsADrag) {
  // Makes the plate active first, so that a drag wrongly taken for a click on the other plate
  // would show.
  input->click(at(25, 32));
  ASSERT_EQ(window->selected_id(), plate);
  input->click(at(175, 50), Qt::LeftButton, {}, QPoint(5, 0));
  EXPECT_EQ(window->selected_id(), plate);
  input->click(at(175, 50), Qt::LeftButton, {}, QPoint(0, -5));
  EXPECT_EQ(window->selected_id(), plate);
  // The limit applies to each axis: (4, -4) is about 5.7 pixels long in a straight line and still
  // counts as a click.
  input->click(at(175, 50), Qt::LeftButton, {}, QPoint(4, -4));
  EXPECT_EQ(window->selected_id(), other);
}

TEST_F(WindowPicking, PickTrianglesWithModifiers) {
  window->pick_triangle_action->trigger();
  const QPoint first = at(25, 32), second = at(75, 32);
  input->click(first);
  EXPECT_EQ(window->selected_id(), plate);
  EXPECT_EQ(faces(plate), (IdArray(1) << face_at(25, 32)).finished());
  input->click(second, Qt::LeftButton, Qt::ShiftModifier);
  // Shift adds to the selection, and the ids come back in ascending order: 64, then 74.
  EXPECT_EQ(faces(plate), (IdArray(2) << face_at(25, 32), face_at(75, 32)).finished());
  // Ctrl on a triangle already selected takes it out again and leaves 74.
  input->click(first, Qt::LeftButton, Qt::ControlModifier);
  EXPECT_EQ(faces(plate), (IdArray(1) << face_at(75, 32)).finished());
  // Shift on empty space keeps the selection; a plain click there clears it.
  input->click(at(120, 50), Qt::LeftButton, Qt::ShiftModifier);
  EXPECT_EQ(faces(plate).size(), 1);
  input->click(at(120, 50));
  EXPECT_EQ(faces(plate).size(), 0);
}

TEST_F(WindowPicking, PickRegionsSelectsTheConnectedPart) {
  const std::string parts = window->scene.add("Parts", tovrik::testing::two_parts())->id();
  Matrix4 placed = Matrix4::Identity();
  placed.topLeftCorner<3, 3>() *= 10;
  // Places the new object above the plates in y, clear of both, so the click can hit nothing else.
  placed(1, 3) = 120;
  window->scene.set_transform(parts, placed);
  // Sets the view again now that there is a third object. This must come before at(), which uses
  // the camera as it then stands.
  window->set_standard_view("top");
  window->pick_region_action->trigger();
  input->click(at(5, 125));
  EXPECT_EQ(window->selected_id(), parts);
  // One click selects all 12 triangles of the part it hits and none of the other part.
  EXPECT_EQ(faces(parts).size(), 12);
}

TEST_F(WindowPicking, ViewportMenuEntries) {
  // With no active object.
  window->scene_list->setCurrentRow(-1);
  std::unique_ptr<QMenu> empty(window->viewport_menu(0, 0));
  const auto empty_texts = entry_texts(empty.get());
  ASSERT_GE(empty_texts.size(), 1u);
  EXPECT_EQ(empty_texts.front(), "Show all");

  // Right click on an object that is not active: it becomes active and the menu
  // offers to lay it flat on the face under the pointer.
  const QPoint p = at(25, 32);
  // viewport_menu takes VTK display coordinates and not widget ones, so the position is converted
  // first.
  const auto d = window->plotter->display_position(p);
  // The caller owns the returned menu; the unique_ptr deletes it.
  std::unique_ptr<QMenu> object_menu(window->viewport_menu(d[0], d[1]));
  EXPECT_EQ(window->selected_id(), plate);
  const auto texts = entry_texts(object_menu.get());
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[0], "Plate");
  EXPECT_EQ(texts[1], "—");
  EXPECT_EQ(texts[2], "Select all triangles");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Selection mode"), texts.end());
  EXPECT_EQ(texts.back(), window->redo_action->text().toStdString());

  // With selected triangles: their count heads the menu.
  const std::vector<std::int64_t> some{1, 2, 3};
  // The pointer position is the same as before; the selection alone switches the menu to its
  // triangle form.
  window->selection.select_faces(plate, some);
  std::unique_ptr<QMenu> faces_menu(window->viewport_menu(d[0], d[1]));
  const auto face_texts = entry_texts(faces_menu.get());
  EXPECT_EQ(face_texts[0], "3 triangles selected");
  // The heading is a disabled entry, there to be read and not chosen.
  EXPECT_FALSE(faces_menu->actions()[0]->isEnabled());
  EXPECT_EQ(face_texts[2], window->delete_faces_action->text().toStdString());
}

TEST_F(WindowPicking, RightClickOpensTheMenuRightDragDoesNot) {
  int menus = 0;
  // The timer has to be started before the click, because an open menu may hold up the test until
  // something closes it. The callback counts and closes whatever popup it finds after 50 ms.
  auto close_menu = [&] {
    QTimer::singleShot(50, [&] {
      if (QWidget* popup = QApplication::activePopupWidget()) {
        ++menus;
        popup->close();
      }
    });
  };
  close_menu();
  // An offset of (4, 4) is still within the click limit, so the menu must open.
  input->click(at(25, 32), Qt::RightButton, {}, QPoint(4, 4));
  // Waiting 150 ms lets the 50 ms timer fire even when no menu appeared. Otherwise it could go off
  // during the next step and count there.
  QTest::qWait(150);
  EXPECT_EQ(menus, 1);
  close_menu();
  input->drag({at(25, 32), at(40, 40), at(60, 60)}, Qt::RightButton);
  QTest::qWait(150);
  EXPECT_EQ(menus, 1);
}

TEST_F(WindowPicking, KeysAimedAtTheViewAreSwallowed) {
  QKeyEvent press(QEvent::KeyPress, Qt::Key_W, Qt::NoModifier, "w");
  // The filter is called directly. Returning true tells Qt to deliver the event no further, so the
  // view does not receive the key.
  EXPECT_TRUE(window->eventFilter(window->plotter, &press));
}

TEST_F(WindowPicking, LayFlatWaitsForAFaceAndLaysTheHitObjectFlat) {
  window->lay_flat_action->trigger();
  ASSERT_TRUE(window->lay_flat_action->isChecked());
  const Matrix4 before = window->scene.get(plate)->transform();
  // A miss keeps waiting and changes nothing.
  input->click(at(120, 50));
  EXPECT_TRUE(window->lay_flat_action->isChecked());
  // No label means no undo step: the missed click has recorded nothing.
  EXPECT_FALSE(window->undo_stack.undo_label());
  // A hit turns the plate onto its top face, in one step, and leaves the mode.
  input->click(at(25, 32));
  EXPECT_FALSE(window->lay_flat_action->isChecked());
  EXPECT_EQ(window->undo_stack.undo_label(), std::optional<std::string>("Lay flat Plate"));
  EXPECT_FALSE(window->scene.get(plate)->transform().isApprox(before));
  EXPECT_EQ(window->selected_id(), plate);
  EXPECT_EQ(faces(plate).size(), 0) << "laying flat selects no triangle";
}

TEST_F(WindowPicking, MeasureTakesClicksBeforeSelection) {
  // The other plate is made active first, so a measuring click that also selected the plate would
  // change selected_id.
  input->click(at(175, 50));
  ASSERT_EQ(window->selected_id(), other);
  window->pick_triangle_action->trigger();
  window->measure_action->trigger();
  ASSERT_TRUE(window->measure_tool->active());
  EXPECT_TRUE(window->pick_object_action->isChecked()) << "Measure forces Pick objects";
  // This choice must not take clicks from the tool while it is open. It does take effect after
  // closing, which is why the last click selects one triangle.
  window->pick_triangle_action->trigger();  // a triangle mode chosen again while it is open

  input->click(at(25, 32));
  ASSERT_EQ(window->measure_tool->points().size(), 1u);
  const Vector3 a = window->measure_tool->points()[0];
  EXPECT_NEAR(a.x(), 25, 1.0);
  EXPECT_NEAR(a.y(), 32, 1.0);
  EXPECT_NEAR(a.z(), 0, 1e-6);
  // Empty space adds no point; neither click made the plate active or selected a
  // triangle.
  input->click(at(120, 50));
  EXPECT_EQ(window->measure_tool->points().size(), 1u);
  EXPECT_EQ(window->selected_id(), other);
  EXPECT_EQ(window->selection.objects_with_faces().size(), 0u);

  // Closed, clicks select again.
  window->_close_tools();
  input->click(at(25, 32));
  EXPECT_EQ(window->selected_id(), plate);
  EXPECT_EQ(faces(plate).size(), 1);
}

TEST_F(WindowPicking, LassoOrBrushKeepClicksFromMeasure) {
  window->measure_action->trigger();
  // The lasso is started second. The measure tool stays active, yet the click adds no point to it.
  window->lasso_action->trigger();
  ASSERT_TRUE(window->measure_tool->active());
  input->click(at(25, 32));
  EXPECT_TRUE(window->measure_tool->points().empty());
}

namespace {

// "-" for a separator; a disabled entry is marked "(off)".
std::vector<std::string> menu_entries(QMenu* menu) {
  std::vector<std::string> out;
  for (QAction* action : menu->actions()) {
    if (action->isSeparator())
      out.push_back("-");
    else
      out.push_back(action->text().toStdString() + (action->isEnabled() ? "" : " (off)"));
  }
  return out;
}

// Returns the first entry whose text matches exactly, or nullptr if there is none. The menu keeps
// ownership of the action.
QAction* entry_named(QMenu* menu, const QString& text) {
  for (QAction* action : menu->actions())
    if (action->text() == text) return action;
  return nullptr;
}

}  // namespace

TEST_F(WindowPicking, ViewportMenuForAnObjectUnderThePointer) {
  input->click(at(175, 50));
  ASSERT_EQ(window->selected_id(), other);
  const auto d = window->plotter->display_position(at(25, 32));
  std::unique_ptr<QMenu> menu(window->viewport_menu(d[0], d[1]));
  EXPECT_EQ(window->selected_id(), plate) << "the object under the pointer becomes active";
  const std::string undo = window->undo_action->text().toStdString();
  // Compares the whole menu, so order, separators and disabled entries all count. Undo and Redo
  // are off because no step has been made yet.
  EXPECT_EQ(menu_entries(menu.get()),
            (std::vector<std::string>{"Plate (off)", "-", "Select all triangles", "-",
                                      "Lay flat on this face", "Transform…", "Plane cut…",
                                      "Drop to bed", "Duplicate", "Rename…", "-", "Hide selected",
                                      "Hide others", "Show all", "Frame selected", "Lock", "-",
                                      "Remove", "-", "Selection mode", "Fit view", "-",
                                      "Undo (off)", "Redo (off)"}));
  QAction* flat = entry_named(menu.get(), "Lay flat on this face");
  ASSERT_NE(flat, nullptr);
  EXPECT_EQ(flat->toolTip(), "Turn the object so the face under the pointer rests on the bed");
  EXPECT_TRUE(menu->toolTipsVisible());
  // The shared entries are the window's own actions.
  EXPECT_TRUE(menu->actions().contains(window->transform_action));
  EXPECT_TRUE(menu->actions().contains(window->lock_action));

  entry_named(menu.get(), "Select all triangles")->trigger();
  // 10 × 10 cells with two triangles each give 200.
  EXPECT_EQ(faces(plate).size(), 200);
  // With triangles still selected, the next menu would be the one for triangles, which has no
  // lay-flat entry.
  window->selection.clear_faces();

  std::unique_ptr<QMenu> again(window->viewport_menu(d[0], d[1]));
  entry_named(again.get(), "Lay flat on this face")->trigger();
  EXPECT_EQ(window->undo_stack.undo_label(), std::optional<std::string>("Lay flat Plate"));

  // Empty space: no lay-flat entry for the active object.
  const auto empty = window->plotter->display_position(at(120, 50));
  std::unique_ptr<QMenu> no_hit(window->viewport_menu(empty[0], empty[1]));
  EXPECT_EQ(entry_named(no_hit.get(), "Lay flat on this face"), nullptr);
  EXPECT_EQ(window->selected_id(), plate);
}

TEST_F(WindowPicking, ViewportMenuOffersNoLayFlatOnALockedObject) {
  window->scene.set_locked(plate, true);
  const auto d = window->plotter->display_position(at(25, 32));
  std::unique_ptr<QMenu> menu(window->viewport_menu(d[0], d[1]));
  EXPECT_EQ(window->selected_id(), plate);
  QAction* flat = entry_named(menu.get(), "Lay flat on this face");
  // On a locked object the entry stays in the menu but is disabled; over empty space it is left
  // out altogether.
  ASSERT_NE(flat, nullptr);
  EXPECT_FALSE(flat->isEnabled());
  EXPECT_FALSE(entry_named(menu.get(), "Remove")->isEnabled());
}

TEST_F(WindowPicking, ViewportMenuForSelectedTriangles) {
  input->click(at(25, 32));
  const std::vector<std::int64_t> some{1, 2, 3, 4};
  window->selection.select_faces(plate, some);
  // The pointer over another object: the selection keeps the menu on the plate.
  const auto d = window->plotter->display_position(at(175, 50));
  std::unique_ptr<QMenu> menu(window->viewport_menu(d[0], d[1]));
  EXPECT_EQ(window->selected_id(), plate);
  EXPECT_EQ(menu_entries(menu.get()),
            (std::vector<std::string>{"4 triangles selected (off)", "-",
                                      "Delete selected triangles", "Extract selected triangles",
                                      "-", "Invert selection", "Grow selection",
                                      "Shrink selection", "Clear selection",
                                      "Flip 4 selected triangles", "-", "Selection mode",
                                      "Fit view", "-", "Undo (off)", "Redo (off)"}));
  // Finds the submenu by looking for an entry that carries a menu; in this menu that is "Selection
  // mode".
  QMenu* modes = nullptr;
  for (QAction* action : menu->actions())
    if (action->menu() != nullptr) modes = action->menu();
  ASSERT_NE(modes, nullptr);
  // Compares pointers, so the submenu must hold the window's own actions, in this order, and not
  // copies with the same text.
  EXPECT_EQ(modes->actions(),
            (QList<QAction*>{window->pick_object_action, window->pick_triangle_action,
                             window->pick_region_action, window->lasso_action,
                             window->brush_action}));
}

TEST_F(WindowPicking, ViewportMenuPicksNothingWhileAViewOwnerIsOpen) {
  input->click(at(175, 50));
  window->transform_action->trigger();
  ASSERT_TRUE(window->transform_tool->active());
  const auto d = window->plotter->display_position(at(25, 32));
  std::unique_ptr<QMenu> menu(window->viewport_menu(d[0], d[1]));
  // With the transform tool open, a right click on the plate neither makes it active nor offers to
  // lay it flat.
  EXPECT_EQ(window->selected_id(), other);
  EXPECT_EQ(entry_named(menu.get(), "Lay flat on this face"), nullptr);
  EXPECT_TRUE(window->transform_tool->active());
}

TEST_F(WindowPicking, BackspaceInANumberFieldEditsTheFieldAndRemovesNothing) {
  // Keyboard focus needs an active window; without it the waits for activation and focus below
  // would fail.
  window->activateWindow();
  QApplication::setActiveWindow(window.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  input->click(at(25, 32));
  ASSERT_EQ(window->selected_id(), plate);
  window->brush_action->trigger();  // the brush-size field is usable now
  QSpinBox* field = window->brush_size;
  field->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return field->hasFocus(); }));
  // With the whole text selected, Backspace empties the field, and typing 45 then gives exactly
  // 45.
  field->selectAll();
  QTest::keyClick(field, Qt::Key_Backspace);
  QTest::keyClicks(field, "45");
  EXPECT_EQ(field->value(), 45);
  QTest::keyClick(field, Qt::Key_Delete);
  // Both plates are still there: Backspace and Delete went to the field, although the plate was
  // active all along.
  EXPECT_EQ(window->scene.size(), 2u);
  // Elsewhere the keys reach Delete selection: the plate goes, having no triangles.
  window->plotter->setFocus();
  QTest::keyClick(window.get(), Qt::Key_Delete);
  EXPECT_EQ(window->scene.size(), 1u);
  EXPECT_FALSE(window->scene.contains(plate));
}
