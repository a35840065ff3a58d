/*
 * Drives the transform panel inside a real main window and checks what reaches the scene, the undo
 * stack and the labels. A test adds an object, opens the panel with start, then edits through
 * fields, buttons, direct calls or mouse drags on the 3D view. Most edits are followed by settle
 * before the results are read. Matrices are in the object's own unit, while the gizmo and handles
 * work in the display unit.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <vtkActor.h>
#include <vtkBoxWidget.h>
#include <vtkCamera.h>
#include <vtkPolyData.h>

#include "support/fixtures.h"
#include "support/panel_window.h"
#include "support/qt_app.h"
#include "support/window_input.h"
#include "tovrik/core/commands.h"
#include "tovrik/main_window.h"
#include "tovrik/cut_tool.h"
#include "tovrik/spin.h"
#include "tovrik/transform_tool.h"
#include "tovrik/view.h"

using namespace tovrik;
using tovrik::testing::closed_cube;

TOVRIK_QT_TEST_APPLICATION();

namespace {

class TransformToolTest : public tovrik::testing::PanelWindowTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, since the next line reads the tool from the window.
    PanelWindowTest::SetUp();
    tool = window->transform_tool;
  }

  // A 20 mm box from (0, 0, 0) to (20, 20, 20), added as one undo step.
  std::string add_box(const std::string& name = "box", double size = 20, Units units = Units::MILLIMETER) {
    return add(name, closed_cube(size), units);
  }

  // Types a value into a field: the value, then the end of editing.
  void type(SpinBox* field, double value) {
    // Setting the value from code does not emit editingFinished, so the signal is sent by hand.
    // The panel records the edit on that signal.
    field->setValue(value);
    Q_EMIT field->editingFinished();
    settle();
  }

  // Shows the window from the front and opens the panel with its scale handles.
  void open_with_handles(const std::string& id) {
    show();
    // The camera is placed before any drag, because drags are given as world points and have to be
    // mapped to the screen through it.
    window->set_standard_view("front");
    window->fit_view();
    tool->start(id);
    tool->handles_box->setChecked(true);
    settle();
  }

  // Returns a copy, so call it again after an edit; a matrix kept from before does not follow the
  // object.
  Matrix4 transform(const std::string& id) const { return window->scene.get(id)->transform(); }
  TransformTool* tool = nullptr;
};

Matrix4 translation(double x, double y, double z) {
  Matrix4 m = Matrix4::Identity();
  m.topRightCorner<3, 1>() = Vector3(x, y, z);
  return m;
}

TEST_F(TransformToolTest, FieldsShowThePlacementAboutThePivotAndATypedMoveIsOneStep) {
  const std::string id = add_box();
  window->undo_stack.push(std::make_shared<SetTransformCommand>(id, translation(5, 0, 0)));
  tool->start(id);
  EXPECT_TRUE(tool->active());
  EXPECT_FALSE(tool->isHidden());
  EXPECT_EQ(tool->windowTitle(), "Transform");
  EXPECT_EQ(tool->width(), TransformTool::PANEL_WIDTH);
  EXPECT_EQ(tool->target_label->text().toStdString(), "<b>box</b> — units: mm");
  EXPECT_EQ(tool->size_label->text().toStdString(), "Size: 20 × 20 × 20 mm");
  EXPECT_TRUE(tool->warning_label->text().isEmpty());
  // The field shows where the pivot sits: the box centre at 10 plus the move of 5. The matrix
  // itself holds only 5.
  EXPECT_DOUBLE_EQ(tool->position_fields[0]->value(), 15);
  EXPECT_DOUBLE_EQ(tool->position_fields[2]->value(), 10);
  EXPECT_DOUBLE_EQ(tool->scale_fields[1]->value(), 1);

  // The bottom centre as pivot changes the numbers, not the object, and records nothing.
  const std::size_t steps = window->undo_stack.undo_count();
  tool->pivot_box->setCurrentIndex(1);
  EXPECT_DOUBLE_EQ(tool->position_fields[2]->value(), 0);
  EXPECT_EQ(window->undo_stack.undo_count(), steps);

  // Enter in an untouched field records nothing.
  Q_EMIT tool->position_fields[0]->editingFinished();
  settle();
  EXPECT_EQ(window->undo_stack.undo_count(), steps);

  type(tool->position_fields[0], 30);
  EXPECT_EQ(window->undo_stack.undo_count(), steps + 1);
  EXPECT_EQ(*window->undo_stack.undo_label(), "Transform");
  // The pivot is at X = 10 in the object, so placing it at 30 needs a translation of 20.
  EXPECT_NEAR(transform(id)(0, 3), 20, 1e-9);
  EXPECT_NEAR(transform(id)(2, 3), 0, 1e-9);
  EXPECT_DOUBLE_EQ(tool->position_fields[0]->value(), 30);

  type(tool->rotation_fields[2], 90);
  // For a pure turn about Z, entry (1, 0) is the sine of the angle, which is 1 at 90 degrees.
  EXPECT_NEAR(transform(id)(1, 0), 1, 1e-9);
  EXPECT_DOUBLE_EQ(tool->rotation_fields[2]->value(), 90);

  // Undo arrives as a change and the fields follow it.
  window->undo_stack.undo();
  settle();
  EXPECT_DOUBLE_EQ(tool->rotation_fields[2]->value(), 0);

  window->undo_stack.push(std::make_shared<RemoveObjectCommand>(id));
  // Checked without settle, so the panel has to close while the removal is being pushed. Undoing
  // the removal brings the object back but does not reopen the panel.
  EXPECT_FALSE(tool->active());
  EXPECT_TRUE(tool->isHidden());
  window->undo_stack.undo();
  settle();
  EXPECT_FALSE(tool->active());
}

TEST_F(TransformToolTest, UniformScaleFollowsTheTypedAxisAndKeepsMirrors) {
  struct Case {
    Vector3 before;
    int axis;
    double typed;
    Vector3 after;
  };
  // The other axes are multiplied by the size of typed / before, without its sign. In the second
  // case 2 / 1 doubles X from -1 to -2, keeping its mirror. In the third, -1 / 1 has size 1, so
  // only Z flips and the others stay at 1.
  const std::vector<Case> cases{
      {{1, 1, 1}, 0, 2, {2, 2, 2}},
      {{-1, 1, 1}, 1, 2, {-2, 2, 2}},
      {{1, 1, 1}, 2, -1, {1, 1, -1}},
  };
  for (const Case& c : cases) {
    const std::string id = add_box();
    TransformParams params;
    params.scale = c.before;
    window->undo_stack.push(std::make_shared<SetTransformCommand>(id, compose(params, Vector3(10, 10, 10))));
    tool->start(id);
    // The uniform box is left untouched here, so these cases rely on it being checked by default.
    type(tool->scale_fields[c.axis], c.typed);
    const Matrix3 linear = transform(id).topLeftCorner<3, 3>();
    // The matrix is compared instead of the fields, because decompose would report the Z mirror as
    // a negative X scale with a half turn about Y.
    EXPECT_TRUE(linear.isApprox(Matrix3(c.after.asDiagonal()), 1e-9)) << linear;
  }
  // Without uniform scale only the typed axis changes.
  const std::string id = add_box();
  tool->start(id);
  tool->uniform_box->setChecked(false);
  type(tool->scale_fields[0], 3);
  // Reading through the optional needs a transform without shear; with shear, parameters() is
  // empty.
  EXPECT_NEAR(tool->parameters()->scale[0], 3, 1e-9);
  EXPECT_NEAR(tool->parameters()->scale[1], 1, 1e-9);
}

TEST_F(TransformToolTest, AZeroScaleIsRefusedAndTheFieldsComeBack) {
  const std::string id = add_box();
  tool->start(id);
  const std::size_t steps = window->undo_stack.undo_count();
  // Zero is refused with the same text that compose throws. No step is recorded and the field
  // returns to the last valid value.
  type(tool->scale_fields[1], 0);
  EXPECT_EQ(window->undo_stack.undo_count(), steps);
  EXPECT_EQ(tool->warning_label->text().toStdString(), "Scale must be finite and non-zero");
  EXPECT_DOUBLE_EQ(tool->scale_fields[1]->value(), 1);
}

TEST_F(TransformToolTest, MirrorBakesTheFlipAndReportsIt) {
  const std::string id = add_box();
  tool->start(id);
  tool->mirror_buttons[0]->click();
  settle();
  EXPECT_EQ(*window->undo_stack.undo_label(), "Mirror X");
  EXPECT_EQ(status().toStdString(), "Mirrored along X. Undo with ⌘Z.");
  // The flip goes into the mesh and not into the matrix, which would otherwise carry a negative
  // scale.
  EXPECT_TRUE(transform(id).isIdentity());
  EXPECT_TRUE(tool->active());

  window->scene.set_locked(id, true);
  settle();
  EXPECT_FALSE(tool->mirror_buttons[0]->isEnabled());
  // Called directly because a disabled button ignores clicks. The tool has to refuse a locked
  // object by itself, and the undo label below shows that nothing was pushed.
  tool->mirror(1);
  EXPECT_EQ(tool->warning_label->text().toStdString(), "'box' is locked");
  EXPECT_EQ(*window->undo_stack.undo_label(), "Mirror X");
}

TEST_F(TransformToolTest, TheSizeOfALargeObjectReadsWithoutAnExponent) {
  tool->start(add_box("hall", 12345.6));
  // Rounded to a whole number with a thousands separator. A short general format such as %.4g
  // would print 1.235e+04 instead.
  EXPECT_EQ(tool->size_label->text().toStdString(), "Size: 12,346 × 12,346 × 12,346 mm");
}

TEST_F(TransformToolTest, ConvertAndRelabelWordTheirOutcome) {
  const std::string id = add_box("box", 25.4);
  tool->start(id);
  // Picking a unit only selects the target; the object changes when convert or relabel is called.
  tool->unit_box->setCurrentIndex(tool->unit_box->findText("in"));
  EXPECT_EQ(tool->unit_box->itemData(tool->unit_box->currentIndex(), Qt::ToolTipRole).toString(), "Inches (in)");
  tool->convert_button->click();
  settle();
  // The factor is 1 / 25.4 = 0.0393701, so the 25.4 mm side becomes 1 in and the real size is
  // kept.
  EXPECT_EQ(status().toStdString(), "Converted to in (coordinates × 0.0393701); size unchanged.");
  EXPECT_EQ(window->scene.get(id)->units(), Units::INCH);
  EXPECT_EQ(tool->size_label->text().toStdString(), "Size: 1 × 1 × 1 in");
  EXPECT_EQ(tool->target_label->text().toStdString(), "<b>box</b> — units: in");
  EXPECT_EQ(tool->unit_box->currentText(), "in");

  // Converting to the object's own unit records nothing and reports the factor 1.
  const std::size_t steps = window->undo_stack.undo_count();
  tool->convert_units();
  EXPECT_EQ(status().toStdString(), "Converted to in (coordinates × 1); size unchanged.");
  EXPECT_EQ(window->undo_stack.undo_count(), steps);

  // Relabelling to the own unit still records a step that changes nothing.
  tool->relabel_units();
  settle();
  EXPECT_EQ(status().toStdString(), "Units relabelled to in; the numbers did not change.");
  EXPECT_EQ(window->undo_stack.undo_count(), steps + 1);

  tool->unit_box->setCurrentIndex(tool->unit_box->findText("cm"));
  tool->relabel_units();
  settle();
  EXPECT_EQ(status().toStdString(), "Units relabelled to cm; the numbers did not change.");
  // Relabelling keeps the number 1 but changes the real side length from 25.4 mm to 10 mm, unlike
  // a conversion.
  EXPECT_EQ(tool->size_label->text().toStdString(), "Size: 1 × 1 × 1 cm");

  window->scene.set_locked(id, true);
  settle();
  tool->unit_box->setCurrentIndex(tool->unit_box->findText("mm"));
  // The direct call again reaches the tool's own lock check, which words its refusal differently
  // from the notice shown when a locked object is opened.
  tool->convert_units();
  EXPECT_EQ(tool->warning_label->text().toStdString(), "'box' is locked. Unlock it first.");
}

TEST_F(TransformToolTest, ALockedObjectShowsItsNumbersButNothingEditsIt) {
  const std::string id = add_box();
  window->scene.set_locked(id, true);
  tool->start(id);
  EXPECT_TRUE(tool->active());
  EXPECT_EQ(tool->warning_label->text().toStdString(), "The object is locked.");
  EXPECT_DOUBLE_EQ(tool->position_fields[0]->value(), 10);
  for (SpinBox* field : tool->position_fields) EXPECT_FALSE(field->isEnabled());
  for (QPushButton* button : tool->mirror_buttons) EXPECT_FALSE(button->isEnabled());
  EXPECT_FALSE(tool->convert_button->isEnabled());
  EXPECT_FALSE(tool->handles_box->isEnabled());
  EXPECT_TRUE(tool->reset_button->isEnabled());
  // Done has to stay usable, otherwise the panel could not be closed from its own button.
  EXPECT_TRUE(tool->done_button->isEnabled());
  // Both accessors return null when nothing is placed in the view, so callers have to check before
  // using them.
  EXPECT_EQ(tool->gizmo(), nullptr);
  EXPECT_EQ(tool->box(), nullptr);

  window->scene.set_locked(id, false);
  // Unlocking is picked up by the open panel: the fields and the gizmo come back without another
  // start.
  settle();
  EXPECT_TRUE(tool->position_fields[0]->isEnabled());
  EXPECT_NE(tool->gizmo(), nullptr);
  tool->done_button->click();
  EXPECT_FALSE(tool->active());
  EXPECT_EQ(tool->gizmo(), nullptr);
}

TEST_F(TransformToolTest, ShearDisablesTheFieldsAndResetClearsIt) {
  const std::string id = add_box();
  Matrix4 shear = Matrix4::Identity();
  // Moves X by half of Y. The command stores such a matrix although decompose refuses it, so the
  // panel has to cope with having no parameters.
  shear(0, 1) = 0.5;
  window->undo_stack.push(std::make_shared<SetTransformCommand>(id, shear));
  tool->start(id);
  EXPECT_FALSE(tool->parameters().has_value());
  EXPECT_EQ(tool->warning_label->text().toStdString(),
            "The transform contains shear and cannot be edited as move/rotate/scale");
  EXPECT_FALSE(tool->position_fields[0]->isEnabled());
  EXPECT_EQ(tool->gizmo(), nullptr);
  // Reset works without parameters because it replaces the matrix with the identity, and it is
  // recorded as an ordinary undoable step.
  tool->reset_button->click();
  settle();
  EXPECT_TRUE(transform(id).isIdentity());
  EXPECT_EQ(*window->undo_stack.undo_label(), "Transform");
  EXPECT_TRUE(tool->position_fields[0]->isEnabled());
}

TEST_F(TransformToolTest, AGizmoDragAlongXMovesTheObjectByTheDraggedLength) {
  // The display unit is the first object's (mm); the dragged box is in inches.
  add_box("base");
  const std::string id = add_box("inch box", 0.5, Units::INCH);
  show();
  window->set_standard_view("front");
  window->fit_view();
  tool->start(id);
  settle();
  MoveRotateGizmo* gizmo = tool->gizmo();
  ASSERT_NE(gizmo, nullptr);
  // The gizmo lives in display units, so the half inch side counts as 12.7 mm and its centre lies
  // at 6.35.
  const double inch_side = 0.5 * 25.4;
  EXPECT_NEAR(gizmo->center().x(), inch_side / 2, 1e-9);
  double bounds[6];
  window->_actors.at(id)->GetBounds(bounds);
  // The gizmo is sized from the space diagonal of the box, √3 times the side, here about 22 mm.
  const double diagonal = std::sqrt(3.0) * inch_side;
  EXPECT_NEAR(gizmo->size(), TransformTool::GIZMO_SCALE * diagonal, 1e-6);

  // The camera is compared after the drag to show that the gizmo took the mouse and the view did
  // not turn or pan.
  double camera_before[3];
  window->plotter->camera()->GetPosition(camera_before);
  const std::size_t steps = window->undo_stack.undo_count();
  // On the arrow's tip, beyond the rings (one of them is seen edge-on along X).
  const Vector3 grab = gizmo->center() + Vector3(0.88 * gizmo->size(), 0, 0);
  tovrik::testing::drag(window->plotter, grab, grab + Vector3(10, 0, 0));
  settle();

  EXPECT_EQ(window->undo_stack.undo_count(), steps + 1);
  EXPECT_EQ(*window->undo_stack.undo_label(), "Transform");
  // The 10 mm drag is stored in inches, about 0.394. The 0.3 mm allowance is for the drag; Y and Z
  // are held tightly because the arrow moves along X alone.
  EXPECT_NEAR(transform(id)(0, 3), 10 / 25.4, 0.3 / 25.4);
  EXPECT_NEAR(transform(id)(1, 3), 0, 1e-9);
  EXPECT_NEAR(transform(id)(2, 3), 0, 1e-9);
  double camera_after[3];
  window->plotter->camera()->GetPosition(camera_after);
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(camera_after[i], camera_before[i]);
  // The gizmo was rebuilt at the new place.
  ASSERT_NE(tool->gizmo(), nullptr);
  // The tool is asked again because the gizmo pointer fetched before the drag belongs to the
  // replaced one. The centre goes from 6.35 to about 16.35.
  EXPECT_NEAR(tool->gizmo()->center().x(), inch_side / 2 + 10, 0.3);

  // One undo takes back the whole drag, however many mouse moves it was made of.
  window->undo_stack.undo();
  settle();
  EXPECT_TRUE(transform(id).isIdentity());
}

TEST_F(TransformToolTest, AGizmoRingDragTurnsTheObjectAboutTheViewAxis) {
  const std::string id = add_box();
  show();
  window->set_standard_view("top");
  window->fit_view();
  tool->start(id);
  settle();
  MoveRotateGizmo* gizmo = tool->gizmo();
  ASSERT_NE(gizmo, nullptr);
  // From the top, the Z ring is seen face on: grab it at 30 degrees, away from the
  // arrows and the edge-on rings, and drag a quarter turn.
  const Vector3 c = gizmo->center();
  const double r = MoveRotateGizmo::RING_RADIUS * gizmo->size();
  // Gives the world point on the Z ring at an angle counted from +X towards +Y. The explicit
  // Vector3 evaluates the sum before returning; a returned Eigen expression could refer to
  // temporaries that are already gone.
  auto on_ring = [&](double degrees) {
    const double a = degrees * M_PI / 180.0;
    return Vector3(c + r * Vector3(std::cos(a), std::sin(a), 0));
  };
  tovrik::testing::drag(window->plotter, on_ring(30), on_ring(120), 12);
  settle();
  const Matrix4 m = transform(id);
  EXPECT_NEAR(m(1, 0), 1, 0.03);
  // Near a quarter turn the cosine changes fastest, so this is the stricter check: 0.03 allows
  // under 2 degrees, while the sine above would allow about 14.
  EXPECT_NEAR(m(0, 0), 0, 0.03);
  // Turned about the centre: the centre stays.
  const Vector3 centre = (m * Vector3(10, 10, 10).homogeneous()).head<3>();
  // Appending a 1 with homogeneous() makes the translation count, so this tests the whole matrix
  // and not just the turn.
  EXPECT_NEAR((centre - Vector3(10, 10, 10)).norm(), 0, 1e-6);
}

TEST_F(TransformToolTest, DraggingTheTopHandleDoublesTheHeightAndKeepsTheBottom) {
  const std::string id = add_box();
  open_with_handles(id);
  ASSERT_NE(tool->box(), nullptr);
  // Handles and gizmo exclude each other: ticking the box swaps one for the other, and clearing it
  // swaps them back.
  EXPECT_EQ(tool->gizmo(), nullptr);
  // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(tool->box_bounds(), (Bounds{0, 20, 0, 20, 0, 20}));
  // The top face centre is pulled from Z = 20 to 40, so the height ratio is 40 / 20 = 2.
  tovrik::testing::drag(window->plotter, Vector3(10, 10, 20), Vector3(10, 10, 40));
  settle();
  const Matrix4 m = transform(id);
  EXPECT_NEAR(m(2, 2), 2, 0.05);
  EXPECT_NEAR(m(0, 0), 1, 1e-9);
  EXPECT_NEAR(m(1, 1), 1, 1e-9);
  // With the bottom at Z = 0, scaling about it needs no Z translation. Scaling about the centre
  // would give -10 here.
  EXPECT_NEAR(m(2, 3), 0, 1e-6);
  EXPECT_EQ(*window->undo_stack.undo_label(), "Transform");
  // The box was placed again on the new bounds.
  ASSERT_NE(tool->box(), nullptr);
  // The 1 mm allowance matches the 0.05 on the scale, since 0.05 * 20 = 1.
  EXPECT_NEAR(tool->box_bounds()[5], 40, 1.0);
  tool->handles_box->setChecked(false);
  EXPECT_EQ(tool->box(), nullptr);
  EXPECT_NE(tool->gizmo(), nullptr);
}

TEST_F(TransformToolTest, DraggingTheTopHandleOfARotatedObjectScalesItUniformly) {
  const std::string id = add_box();
  TransformParams params;
  // The position equals the pivot used below, so the box turns in place and its top handle stays
  // at (10, 10, 20).
  params.position = Vector3(10, 10, 10);
  params.rotation = Vector3(0, 0, 45);
  window->undo_stack.push(std::make_shared<SetTransformCommand>(id, compose(params, Vector3(10, 10, 10))));
  open_with_handles(id);
  ASSERT_NE(tool->box(), nullptr);
  // The handles enclose the turned box along the world axes, so its width is the 20 mm square's
  // diagonal, about 28.28.
  EXPECT_NEAR(tool->box_bounds()[1] - tool->box_bounds()[0], 20 * std::sqrt(2.0), 1e-9);
  tovrik::testing::drag(window->plotter, Vector3(10, 10, 20), Vector3(10, 10, 40));
  settle();
  const Matrix3 linear = transform(id).topLeftCorner<3, 3>();
  // Scaling all three axes by s multiplies the determinant by s³, so the cube root recovers s: 8
  // gives 2.
  EXPECT_NEAR(std::cbrt(linear.determinant()), 2, 0.05);
  // Still a turn about Z, scaled alike along every axis: no shear.
  const Matrix3 turn = linear / std::cbrt(linear.determinant());
  // With the common factor divided out, a pure rotation times its transpose is the identity.
  // Scaling Z alone would fail here.
  EXPECT_TRUE((turn * turn.transpose()).isIdentity(1e-9));
  EXPECT_NEAR(std::atan2(turn(1, 0), turn(0, 0)) * 180 / M_PI, 45, 1e-6);
}

}  // namespace
