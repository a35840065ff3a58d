/*
 * Drives the sculpt panel in a real window without synthetic Qt mouse events: a test stores a
 * pointer position in the interactor and then calls the tool's mouse handlers itself. A press on
 * the model opens a stroke shown through a live actor, moves add to it, and the release turns it
 * into one undo step or drops it with a message. The tests read the outcome from the scene, the
 * undo stack and the status texts. The last test leaves strokes aside and compares the brush ring
 * with the depth buffer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkMapper.h>
#include <vtkPoints.h>
#include <vtkRenderer.h>
#include <vtkGenericRenderWindowInteractor.h>
#include <vtkPolyData.h>
#include <vtkRenderWindow.h>

#include "support/fixtures.h"
#include "support/panel_window.h"
#include "support/qt_app.h"
#include "tovrik/core/commands.h"
#include "tovrik/main_window.h"
#include "tovrik/numbers.h"
#include "tovrik/sculpt_tool.h"
#include "tovrik/spin.h"
#include "tovrik/view.h"

using namespace tovrik;
using tovrik::testing::closed_cube;
using tovrik::testing::sphere;

TOVRIK_QT_TEST_APPLICATION();

namespace {

class SculptToolTest : public tovrik::testing::PanelWindowTest {
 protected:
  void SetUp() override {
    // The base SetUp has to run first, because the next line already reads the tool through the
    // window.
    PanelWindowTest::SetUp();
    tool = window->sculpt_tool;
  }

  // Selecting comes before start_sculpt(), which takes the selected object as its target, and
  // fit_view() puts the ball in the middle so that a press at centre() meets it.
  std::string open_sphere() {
    const std::string id = add("ball", sphere(32, 10.0));
    show();
    window->_select(id);
    window->fit_view();
    window->start_sculpt();
    return id;
  }

  // The display position of the view's centre, where the fitted sphere is.
  std::array<int, 2> centre() const {
    const int* size = window->plotter->interactor()->GetRenderWindow()->GetSize();
    return {size[0] / 2, size[1] / 2};
  }

  // This only stores the position and fires no event, so a test has to call a mouse handler
  // afterwards for the tool to notice it.
  void at(int x, int y) { window->plotter->interactor()->SetEventInformation(x, y); }

  // Copies the coordinates out flat, point i at 3i to 3i + 2, so the result stays valid for
  // comparison after a stroke or an undo has changed the object's mesh.
  std::vector<double> points_of(const std::string& id) const {
    vtkPolyData* mesh = window->scene.get(id)->mesh();
    std::vector<double> out(static_cast<std::size_t>(mesh->GetNumberOfPoints()) * 3);
    for (vtkIdType i = 0; i < mesh->GetNumberOfPoints(); ++i) mesh->GetPoint(i, &out[3 * i]);
    return out;
  }

  SculptTool* tool = nullptr;
};

TEST_F(SculptToolTest, OpensWithItsFieldsAndSizesTheRadiusPerObject) {
  const std::string id = open_sphere();
  ASSERT_TRUE(tool->active());
  EXPECT_EQ(tool->windowTitle(), "Sculpt");
  EXPECT_EQ(tool->width(), SculptTool::PANEL_WIDTH);
  const auto n = window->scene.get(id)->mesh()->GetNumberOfPoints();
  EXPECT_EQ(tool->target_label->text().toStdString(), "<b>ball</b> — " + format_count(n) + " vertices.");
  EXPECT_EQ(tool->brush_box->currentText(), "Smooth");
  EXPECT_EQ(tool->mask_box->itemText(2), "Protect the selected triangles");
  // 8 % of the sphere's diagonal (20·√3 ≈ 34.64) to two significant digits.
  EXPECT_DOUBLE_EQ(tool->radius_field->value(), 2.8);
  EXPECT_EQ(tool->radius_field->suffix(), " mm");
  EXPECT_TRUE(tool->owns_view());

  tool->radius_field->setValue(5.0);
  // Opening the tool again on the same object keeps the typed radius; the size-based default is
  // for a change of object, as the cube below shows.
  window->start_sculpt();
  EXPECT_DOUBLE_EQ(tool->radius_field->value(), 5.0);

  const std::string cube = add("cube", closed_cube(100));
  window->_select(cube);
  window->start_sculpt();
  EXPECT_EQ(*tool->object_id(), cube);
  // With a side of 100 the diagonal is 100·√3 ≈ 173.2; 8 % of that is 13.86, which two significant
  // digits turn into 14.
  EXPECT_DOUBLE_EQ(tool->radius_field->value(), 14.0);

  tool->radius_field->setValue(5.0);
  tool->on_display_units_changed(Units::MILLIMETER);  // no change
  EXPECT_DOUBLE_EQ(tool->radius_field->value(), 5.0);
  // Every object in centimetres: the display unit follows the first object.
  window->undo_stack.push(std::make_shared<SetUnitsCommand>(id, Units::CENTIMETER));
  // The number is converted and the length kept: 5 mm becomes 0.5 cm.
  EXPECT_DOUBLE_EQ(tool->radius_field->value(), 0.5);
  EXPECT_EQ(tool->radius_field->suffix(), " cm");
}

TEST_F(SculptToolTest, AScriptedStrokeIsOneUndoStepAndUndoRestoresEveryPoint) {
  const std::string id = open_sphere();
  tool->brush_box->setCurrentIndex(3);  // Inflate
  const auto before = points_of(id);
  const auto steps = window->undo_stack.undo_count();
  const auto c = centre();

  at(c[0], c[1]);
  tool->on_mouse_move();
  EXPECT_NE(tool->ring_actor(), nullptr);
  tool->on_left_press();
  ASSERT_NE(tool->stroke(), nullptr);
  EXPECT_TRUE(tool->has_stroke());
  EXPECT_NE(tool->live_actor(), nullptr);
  // The live actor stands in for the object's own actor, which is hidden so that the old surface
  // is not drawn through the shaped one.
  EXPECT_EQ(window->_actors.at(id)->GetVisibility(), 0);
  // Thirty moves of 3 pixels sweep 90 pixels to the right, starting from the pressed point.
  for (int k = 1; k <= 30; ++k) {
    at(c[0] + k * 3, c[1]);
    tool->on_mouse_move();
  }
  // Copied now because the release drops the stroke, after which stroke() is null, and the status
  // text checked below still needs the count.
  const auto dabs = tool->stroke()->dabs;
  EXPECT_GT(dabs, 2);
  EXPECT_LT(dabs, 30);  // dabs are spaced by a quarter of the radius, not per move

  // Undo waits for the end of the stroke.
  window->undo_action->trigger();
  EXPECT_EQ(status(), "Finish the sculpt stroke before undoing");
  EXPECT_EQ(window->undo_stack.undo_count(), steps);

  // The commit records exactly the mesh the stroke has shaped.
  const PointArray shaped = to_buffers(tool->stroke()->result()).points;
  tool->on_left_release();
  EXPECT_EQ(tool->stroke(), nullptr);
  EXPECT_EQ(tool->live_actor(), nullptr);
  EXPECT_EQ(to_buffers(window->scene.get(id)->mesh()).points, shaped);
  EXPECT_NE(window->_actors.at(id)->GetVisibility(), 0);
  EXPECT_EQ(window->undo_stack.undo_count(), steps + 1);
  EXPECT_EQ(window->undo_stack.undo_label(), "Sculpt (Inflate)");
  EXPECT_EQ(tool->status_label->text().toStdString(),
            "Inflate stroke applied (" + std::to_string(dabs) + " dabs). Undo with ⌘Z.");
  EXPECT_NE(points_of(id), before);

  window->undo_action->trigger();
  // Compared with exact equality, so undo has to bring back the stored coordinates; moving the
  // points back by calculation could differ in the last bits.
  EXPECT_EQ(points_of(id), before);
}

TEST_F(SculptToolTest, APressOffTheModelOrbitsAndRecordsNothing) {
  const std::string id = open_sphere();
  const auto steps = window->undo_stack.undo_count();
  // A corner of the view, which the fitted ball does not reach.
  at(2, 2);
  tool->on_left_press();
  EXPECT_TRUE(tool->orbiting());
  EXPECT_EQ(tool->stroke(), nullptr);
  at(40, 40);
  tool->on_mouse_move();
  tool->on_left_release();
  EXPECT_FALSE(tool->orbiting());
  EXPECT_EQ(window->undo_stack.undo_count(), steps);

  // Only the selected triangles, with none selected: refused with a message.
  tool->mask_box->setCurrentIndex(1);
  const auto c = centre();
  at(c[0], c[1]);
  tool->on_left_press();
  EXPECT_EQ(tool->stroke(), nullptr);
  // The refused press must not fall back to orbiting either, which is kept for presses beside the
  // model.
  EXPECT_FALSE(tool->orbiting());
  EXPECT_EQ(status(), "Nothing is selected, so nothing can move: select triangles to sculpt, or choose another mask");

  // A locked object: the stroke is dropped with the lock refusal.
  tool->mask_box->setCurrentIndex(0);
  tool->brush_box->setCurrentIndex(1);  // Move
  // The interactor still holds the centre from the refused press, so no new at() is needed.
  tool->on_left_press();
  ASSERT_NE(tool->stroke(), nullptr);
  EXPECT_EQ(tool->ring_actor(), nullptr);
  at(c[0] + 30, c[1] + 30);
  tool->on_mouse_move();
  EXPECT_EQ(tool->ring_actor(), nullptr);
  // The lock arrives after the press was accepted, so the refusal can only come at the release:
  // the undo count stays as it was although the pointer has moved.
  window->scene.set_locked(id, true);
  tool->on_left_release();
  EXPECT_EQ(window->undo_stack.undo_count(), steps);
  EXPECT_EQ(tool->status_label->text().toStdString(), "'ball' is locked. Unlock it first.");
  window->scene.set_locked(id, false);

  tool->done_button->click();
  EXPECT_FALSE(tool->active());
  EXPECT_TRUE(tool->isHidden());
}

// Over a trough of a wavy surface a circle in the plane of the triangle under the
// pointer runs under the crests around it: the ring follows the surface instead, so
// every point of it is drawn in front of what the view shows there.
TEST_F(SculptToolTest, TheBrushRingStaysInFrontOfAWavySurface) {
  Mesh wavy = tovrik::testing::grid(60);
  vtkPoints* points = wavy->GetPoints();
  for (vtkIdType i = 0; i < points->GetNumberOfPoints(); ++i) {
    double p[3];
    points->GetPoint(i, p);
    // The unit square becomes 60 by 60 around the origin with a wavelength of 20: at (0, 0) z is
    // -3, a trough, and at (10, 0) the cosines multiply to -1, so z is +3, a crest.
    const double x = 60.0 * p[0] - 30.0, y = 60.0 * p[1] - 30.0;
    points->SetPoint(i, x, y, -3.0 * std::cos(2.0 * M_PI * x / 20.0) * std::cos(2.0 * M_PI * y / 20.0));
  }
  const std::string id = add("waves", wavy);
  show();
  window->_select(id);
  window->set_standard_view("top");
  window->fit_view();
  vtkCamera* camera = window->plotter->camera();
  camera->Elevation(-35.0);
  // The camera was turned by hand, so the near and far planes must be fitted again before depths
  // are read.
  window->plotter->renderer()->ResetCameraClippingRange();
  window->start_sculpt();
  // At 5 from the trough along x the cosine is 0 and the surface stands at z = 0, already 3 above
  // the ring's centre.
  tool->radius_field->setValue(5.0);
  const Vector3 trough = window->plotter->world_to_display(Vector3(0, 0, -3));
  at(static_cast<int>(std::lround(trough.x())), static_cast<int>(std::lround(trough.y())));
  tool->on_mouse_move();
  ASSERT_NE(tool->ring_actor(), nullptr);

  // The depth of the surface alone, against each ring point's own depth.
  tool->ring_actor()->SetVisibility(false);
  int width = 0, height = 0;
  const std::vector<float> depth = window->plotter->depth_buffer(width, height);
  tool->ring_actor()->SetVisibility(true);
  ASSERT_FALSE(depth.empty());
  vtkPolyData* ring = vtkPolyData::SafeDownCast(tool->ring_actor()->GetMapper()->GetInput());
  ASSERT_NE(ring, nullptr);
  int hidden = 0;
  for (vtkIdType i = 0; i < ring->GetNumberOfPoints(); ++i) {
    double p[3];
    ring->GetPoint(i, p);
    const Vector3 d = window->plotter->world_to_display(Vector3(p[0], p[1], p[2]));
    const int x = std::clamp(static_cast<int>(d.x()), 0, width - 1);
    const int y = std::clamp(static_cast<int>(d.y()), 0, height - 1);
    // A larger depth is farther away. The margin absorbs rounding in the float buffer: 0.50002
    // against 0.5 counts as hidden, 0.500005 does not.
    if (d.z() > depth[static_cast<std::size_t>(y) * width + x] + 1e-5) ++hidden;
  }
  EXPECT_EQ(hidden, 0) << "of " << ring->GetNumberOfPoints() << " ring points";
}

}  // namespace
