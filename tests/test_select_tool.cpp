/*
 * Tests lasso and brush selection by sending mouse input to the view of a shown window. World
 * points are projected through the current camera into view positions, the input helper presses,
 * drags and releases there, and the tool writes the chosen triangles to the window's selection,
 * which the tests read back. Modifiers choose between replacing, adding, removing and orbiting.
 * Since the ball sits untransformed at the origin, its mesh coordinates can be compared directly
 * with world positions.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include <QApplication>
#include <QListWidget>
#include <QTest>
#include <vtkActor2D.h>
#include <vtkCallbackCommand.h>
#include <vtkCamera.h>
#include <vtkRenderer.h>
#include <vtkInteractorStyle.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper2D.h>
#include <vtkGenericRenderWindowInteractor.h>

#include "support/fixtures.h"
#include "support/qt_app.h"
#include "support/view_input.h"
#include "tovrik/main_window.h"
#include "tovrik/select_tool.h"
#include "tovrik/view.h"

using namespace tovrik;
using tovrik::testing::ViewInput;

TOVRIK_QT_TEST_APPLICATION();

namespace {

Eigen::Vector3d centre(vtkPolyData* mesh, std::int64_t face) {
  const MeshBuffers b = to_buffers(mesh);
  return (b.points.row(b.triangles(face, 0)) + b.points.row(b.triangles(face, 1)) +
          b.points.row(b.triangles(face, 2))).transpose() / 3.0;
}

// A sphere of radius 10 at the origin, seen from the front (the camera on −y), in a
// shown window.
class SelectToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<MainWindow>();
    window->resize(1000, 700);
    window->show();
    // A failure here ends the setup and keeps the test body from running, as the tests need a view
    // that is really on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    id = window->scene.add("Ball", tovrik::testing::sphere(24, 10.0))->id();
    select(id);
    window->set_standard_view("front");
    QApplication::processEvents();
    input = std::make_unique<ViewInput>(*window);
  }

  // Goes through the scene list, so the window learns of the change as it does from a user's
  // choice. An id that is not in the list leaves the current row alone.
  void select(const std::string& object_id) {
    for (int row = 0; row < window->scene_list->count(); ++row)
      if (window->scene_list->item(row)->data(Qt::UserRole).toString().toStdString() == object_id)
        window->scene_list->setCurrentRow(row);
  }

  // The view position of a world point.
  QPoint at(double x, double y, double z) {
    // Captured anew on each call, so the result stays right after the camera has moved.
    const ViewSnapshot s = window->capture_view();
    Points3 p(1, 3);
    p << x, y, z;
    const Points2 d = s.project(p);
    return input->from_display(d(0, 0), d(0, 1));
  }

  // A closed lasso path around the world rectangle x in [x0, x1], z in [z0, z1] at y = 0.
  std::vector<QPoint> lasso(double x0, double x1, double z0, double z1) {
    // Four sides of 8 points plus the first corner again make 33 points. Each offset is multiplied
    // by i before the division by 8, so rounding to whole pixels happens once per point and does
    // not add up along a side.
    const QPoint a = at(x0, 0, z0), b = at(x1, 0, z0), c = at(x1, 0, z1), d = at(x0, 0, z1);
    std::vector<QPoint> path;
    for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, c}, std::pair{c, d}, std::pair{d, a}})
      for (int i = 0; i < 8; ++i) path.push_back(from + (to - from) * i / 8);
    path.push_back(a);
    return path;
  }

  IdArray selected() { return window->selection.selected_faces(id); }
  Mesh mesh() { return window->scene.get(id)->mesh_ref(); }

  // Members are destroyed in reverse order, so the input helper goes before the window it was
  // built on; keep this order.
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<ViewInput> input;
  std::string id;
};

}  // namespace

TEST(SelectModeFromModifiers, ShiftAddsCtrlRemoves) {
  EXPECT_EQ(select_mode_from_modifiers(Qt::NoModifier), SelectMode::REPLACE);
  EXPECT_EQ(select_mode_from_modifiers(Qt::ShiftModifier), SelectMode::ADD);
  EXPECT_EQ(select_mode_from_modifiers(Qt::ControlModifier), SelectMode::REMOVE);
  // With both keys held, Shift wins over Ctrl.
  EXPECT_EQ(select_mode_from_modifiers(Qt::ShiftModifier | Qt::ControlModifier), SelectMode::ADD);
  EXPECT_EQ(select_mode_from_modifiers(Qt::AltModifier), SelectMode::REPLACE);
}

TEST_F(SelectToolTest, LassoSelectsOnlyTheVisibleSide) {
  window->select_tool->set_mode("lasso");
  input->drag(lasso(-12, 12, -12, 12));
  const IdArray faces = selected();
  const std::int64_t total = mesh()->GetNumberOfPolys();
  // About half of the triangles face the camera. The limits of a third and six tenths leave room
  // for those at the rim, which may fall on either side.
  ASSERT_GT(faces.size(), total / 3);
  EXPECT_LT(faces.size(), total * 6 / 10);
  // The camera looks along +y: the near side has y < 0.
  for (Eigen::Index i = 0; i < faces.size(); ++i) EXPECT_LT(centre(mesh(), faces[i]).y(), 1.0);
  // The outline is hidden again after the stroke.
  EXPECT_FALSE(window->select_tool->outline_actor()->GetVisibility());
}

// A drag over a mesh that takes long to draw: the moves that queue up behind a slow
// frame all reach the outline, and the view draws at most once per event-loop turn
// instead of once per move, so the lasso keeps its shape.
TEST_F(SelectToolTest, ASlowFrameLosesNoLassoPoint) {
  window->select_tool->set_mode("lasso");
  const std::vector<QPoint> path = lasso(-12, 12, -12, 12);
  int renders = 0;
  auto* slow = vtkCallbackCommand::New();
  // The callback gets the address of the local counter as its client data, so the observer has to
  // be removed before this test returns.
  slow->SetClientData(&renders);
  slow->SetCallback([](vtkObject*, unsigned long, void* count, void*) {
    ++*static_cast<int*>(count);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  });
  const unsigned long tag = window->plotter->renderer()->AddObserver(vtkCommand::StartEvent, slow);
  input->press(path.front());
  // Frames drawn for the press do not count; only those caused by the queued moves matter.
  renders = 0;
  // The moves arrive together, as a queue of window-system events does behind a frame.
  View* view = window->plotter;
  // Starts at 1 because the press already delivered the first point. Posting only queues the
  // events, so no move is handled before processEvents(), and Qt deletes them after delivery.
  for (std::size_t i = 1; i < path.size(); ++i)
    QCoreApplication::postEvent(view, new QMouseEvent(QEvent::MouseMove, QPointF(path[i]),
                                                      view->mapToGlobal(QPointF(path[i])), Qt::NoButton,
                                                      Qt::LeftButton, Qt::NoModifier));
  QApplication::processEvents();
  // Kept before the release, whose own frames would otherwise be counted too.
  const int during = renders;
  EXPECT_EQ(window->select_tool->stroke_points().size(), path.size());
  auto* data = vtkPolyDataMapper2D::SafeDownCast(window->select_tool->outline_actor()->GetMapper())->GetInput();
  // The outline holds one point more than the stroke, 34 for the 33 of the path.
  EXPECT_EQ(data->GetNumberOfPoints(), static_cast<vtkIdType>(path.size() + 1));
  EXPECT_LE(during, 2) << "one frame for the whole queue of moves";
  input->release(path.back());
  QApplication::processEvents();
  window->plotter->renderer()->RemoveObserver(tag);
  slow->Delete();
  const std::int64_t total = mesh()->GetNumberOfPolys();
  EXPECT_GT(selected().size(), total / 3);
}

TEST_F(SelectToolTest, LassoWithHiddenTrianglesTooSelectsBothSides) {
  window->select_tool->set_mode("lasso");
  // With the visibility test off, the far side counts as well, so the lasso around the whole ball
  // takes every triangle.
  window->select_tool->visible_only = false;
  input->drag(lasso(-12, 12, -12, 12));
  EXPECT_EQ(selected().size(), mesh()->GetNumberOfPolys());
}

TEST_F(SelectToolTest, PlainShiftAndCtrlLassoReplaceAddAndRemove) {
  window->select_tool->set_mode("lasso");
  input->drag(lasso(-12, -1, -12, 12));
  const IdArray left = selected();
  ASSERT_GT(left.size(), 0);
  for (Eigen::Index i = 0; i < left.size(); ++i) EXPECT_LT(centre(mesh(), left[i]).x(), 0.0);

  // This rectangle starts at x = 1 and the first ended at x = -1, so the two selections share no
  // triangle.
  input->drag(lasso(1, 12, -12, 12), Qt::LeftButton, Qt::ShiftModifier);
  const IdArray both = selected();
  EXPECT_GT(both.size(), left.size());

  input->drag(lasso(-12, -1, -12, 12), Qt::LeftButton, Qt::ControlModifier);
  const IdArray right = selected();
  // The sizes subtract exactly only because the two lassos do not overlap.
  EXPECT_EQ(right.size(), both.size() - left.size());
  for (Eigen::Index i = 0; i < right.size(); ++i) EXPECT_GT(centre(mesh(), right[i]).x(), 0.0);

  // A plain lasso replaces; one that encloses nothing clears.
  input->drag(lasso(-12, -1, -12, 12));
  EXPECT_EQ(selected(), left);
  // The ball reaches 10 from the origin, so a rectangle from 20 to 25 encloses none of it.
  input->drag(lasso(20, 25, 20, 25));
  EXPECT_EQ(selected().size(), 0);
}

TEST_F(SelectToolTest, ALassoOfFewerThanThreePointsChangesNothing) {
  window->select_tool->set_mode("lasso");
  input->drag(lasso(-12, 12, -12, 12));
  const IdArray before = selected();
  // The click lands on the ball without a modifier, yet too short a stroke is ignored, while a
  // full lasso around nothing clears the selection.
  input->click(at(0, 0, 0));
  EXPECT_EQ(selected(), before);
}

TEST_F(SelectToolTest, AltDragOrbitsAndSelectsNothing) {
  window->select_tool->set_mode("lasso");
  double before[3], after[3];
  window->plotter->camera()->GetPosition(before);
  input->drag({at(-5, 0, 0), at(-2, 0, 1), at(2, 0, 2), at(5, 0, 3)}, Qt::LeftButton, Qt::AltModifier);
  window->plotter->camera()->GetPosition(after);
  // The camera looks along y, so only x and z are compared: a mere zoom would leave both as they
  // were, while an orbit changes them.
  EXPECT_GT(std::hypot(after[0] - before[0], after[2] - before[2]), 1.0);
  EXPECT_EQ(selected().size(), 0);
  EXPECT_FALSE(window->select_tool->orbiting());
  EXPECT_FALSE(window->select_tool->drawing());
}

TEST_F(SelectToolTest, BrushAddsAndCtrlPaintsOut) {
  window->select_tool->brush_radius = 20;
  // A lasso-made selection on the left stays when the brush paints on the right.
  window->select_tool->set_mode("lasso");
  input->drag(lasso(-12, -6, -3, 3));
  const IdArray left = selected();
  ASSERT_GT(left.size(), 0);
  window->select_tool->set_mode("brush");
  // No modifier is held, and still the brush adds to the selection where a plain lasso would
  // replace it.
  input->drag({at(3, 0, -2), at(4, 0, 0), at(5, 0, 2)});
  const IdArray painted = selected();
  EXPECT_GT(painted.size(), left.size());
  for (Eigen::Index i = 0; i < left.size(); ++i)
    EXPECT_TRUE((painted.array() == left[i]).any());
  // Ctrl paints the same stroke out again.
  input->drag({at(3, 0, -2), at(4, 0, 0), at(5, 0, 2)}, Qt::LeftButton, Qt::ControlModifier);
  // The painted strip lies right of x = 0 and the lasso left of it, so painting out must leave
  // exactly the first selection.
  EXPECT_EQ(selected(), left);
}

TEST_F(SelectToolTest, ModeSwitchesTheCameraStyleAndBack) {
  vtkInteractorObserver* normal = window->plotter->interactor()->GetInteractorStyle();
  window->select_tool->set_mode("lasso");
  EXPECT_NE(window->plotter->interactor()->GetInteractorStyle(), normal);
  window->select_tool->set_mode("brush");
  // Two tool modes in a row come before leaving, so the style to return to must still be the one
  // from before the first mode, not the one the lasso installed.
  window->select_tool->set_mode(std::nullopt);
  EXPECT_EQ(window->plotter->interactor()->GetInteractorStyle(), normal);
}

TEST_F(SelectToolTest, BrushCircleFollowsThePointer) {
  window->select_tool->set_mode("brush");
  input->move(at(0, 0, 0));
  QApplication::processEvents();
  vtkActor2D* outline = window->select_tool->outline_actor();
  ASSERT_TRUE(outline->GetVisibility());
  auto* data = vtkPolyDataMapper2D::SafeDownCast(outline->GetMapper())->GetInput();
  // A single line of CIRCLE_SEGMENTS pieces needs one point more than it has pieces.
  EXPECT_EQ(data->GetNumberOfPoints(), CIRCLE_SEGMENTS + 1);
  EXPECT_EQ(data->GetNumberOfLines(), 1);
}

TEST_F(SelectToolTest, StrokeHittingAnotherObjectMakesItActive) {
  Matrix4 far = Matrix4::Identity();
  far(0, 3) = 200;  // out of the view
  const std::string other = window->scene.add("Other", tovrik::testing::sphere(8, 1.0))->id();
  window->scene.set_transform(other, far);
  // The other sphere is made active first, so the final check can only pass if the stroke itself
  // switches back to the ball.
  select(other);
  window->select_tool->set_mode("lasso");
  input->drag(lasso(-12, 12, -12, 12));
  EXPECT_EQ(window->selected_id(), id);
}
