/*
 * Builds a real MainWindow for each test and checks its vertical tool strip through the
 * QToolButton that the toolbar made for each action. The fixture borrows the strip from the
 * window, and button() turns an action into its button. The tests then read order, tooltips and
 * states, or change an action and look at the button again. No event loop runs in between, so each
 * expected change must happen within the call that causes it.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QEnterEvent>
#include <QToolBar>
#include <QToolButton>
#include <QVariantAnimation>

#include "support/fixtures.h"
#include "support/qt_app.h"
#include "support/settings_sandbox.h"
#include "tovrik/core/commands.h"
#include "tovrik/main_window.h"
#include "tovrik/tool_strip.h"

using namespace tovrik;

TOVRIK_QT_TEST_APPLICATION();

namespace {

class ToolStripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<MainWindow>();
    strip = window->tool_strip;
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test dereferences a null
    // strip.
    ASSERT_NE(strip, nullptr);
  }

  QToolButton* button(QAction* action) const {
    // The cast gives null for an action that is not on the strip and for a separator, whose widget
    // is no QToolButton. Callers use the result unchecked, so pass only real button actions.
    return qobject_cast<QToolButton*>(strip->widgetForAction(action));
  }

  // Members are destroyed in reverse order, so the sandbox is there before SetUp builds the window
  // and outlives it. Keep it declared above window.
  tovrik::testing::SettingsSandbox sandbox;
  std::unique_ptr<MainWindow> window;
  QToolBar* strip = nullptr;
};

}  // namespace

TEST_F(ToolStripTest, StripSetUp) {
  EXPECT_EQ(strip->windowTitle(), "Tools");
  EXPECT_EQ(strip->objectName(), "toolStrip");
  EXPECT_EQ(strip->orientation(), Qt::Vertical);
  EXPECT_FALSE(strip->isMovable());
  EXPECT_FALSE(strip->isFloatable());
  EXPECT_EQ(strip->iconSize(), QSize(28, 28));
  EXPECT_EQ(strip->toolButtonStyle(), Qt::ToolButtonIconOnly);
  EXPECT_EQ(window->toolBarArea(strip), Qt::RightToolBarArea);
  // The #toolStrip selector matches by object name, so renaming the strip without its style sheet
  // would drop the styling.
  EXPECT_TRUE(strip->styleSheet().contains("QToolBar#toolStrip"));
}

TEST_F(ToolStripTest, ButtonsInGroupOrderWithTheirTooltips) {
  // A nullptr stands for a separator: groups of 9, 3 and 2 actions with two separators make 16
  // entries.
  const std::vector<QAction*> expected{
      window->pick_object_action, window->pick_triangle_action, window->pick_region_action,
      window->lasso_action,       window->brush_action,         window->invert_action,
      window->clear_selection_action, window->delete_faces_action, window->extract_action,
      nullptr,
      window->select_hidden_action, window->grow_action, window->shrink_action,
      nullptr,
      window->undo_action, window->redo_action};
  const QList<QAction*> actions = strip->actions();
  // The size check must be fatal, because the loop indexes actions by the length of expected.
  ASSERT_EQ(actions.size(), static_cast<qsizetype>(expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] == nullptr) {
      EXPECT_TRUE(actions[i]->isSeparator()) << i;
      continue;
    }
    EXPECT_EQ(actions[i], expected[i]) << i;
    EXPECT_FALSE(actions[i]->icon().isNull()) << i;
    EXPECT_NE(button(actions[i])->findChild<HoverAnimation*>(), nullptr) << i;
  }
  const std::vector<std::pair<QAction*, const char*>> tips{
      {window->pick_object_action, "Click an object in the viewport to select it"},
      {window->lasso_action,
       "Drag around triangles to select them. Shift adds, Ctrl/⌘ removes. Right-drag and scroll "
       "still move the camera."},
      {window->invert_action, "Invert selection"},
      {window->extract_action, "Move the selected triangles into a new object"},
      {window->select_hidden_action, "Lasso and brush also select triangles behind other surfaces"},
      {window->grow_action, "Grow selection"},
      {window->undo_action, "Undo"},
  };
  for (const auto& [action, tip] : tips)
    EXPECT_EQ(button(action)->toolTip().toStdString(), tip) << action->text().toStdString();
}

TEST_F(ToolStripTest, StatesOnAnEmptyScene) {
  EXPECT_TRUE(button(window->pick_object_action)->isChecked());
  EXPECT_FALSE(button(window->select_hidden_action)->isChecked());
  for (QAction* action : {window->invert_action, window->undo_action, window->redo_action})
    EXPECT_FALSE(button(action)->isEnabled()) << action->text().toStdString();
  for (QAction* action : {window->pick_object_action, window->pick_triangle_action,
                          window->pick_region_action, window->lasso_action, window->brush_action,
                          window->select_hidden_action})
    EXPECT_TRUE(button(action)->isEnabled()) << action->text().toStdString();
  // Every button follows its action's enabled state.
  for (QAction* action : strip->actions())
    if (!action->isSeparator())
      EXPECT_EQ(button(action)->isEnabled(), action->isEnabled()) << action->text().toStdString();
}

TEST_F(ToolStripTest, DimmedButtonsDoNotAnimate) {
  // With no triangles selected the triangle edits are disabled.
  for (QAction* action : {window->delete_faces_action, window->extract_action, window->grow_action,
                          window->shrink_action}) {
    // Disabling the action by hand makes the check independent of what the window had set: the
    // button has to follow.
    action->setEnabled(false);
    EXPECT_FALSE(button(action)->isEnabled()) << action->text().toStdString();
  }
  QToolButton* grow = button(window->grow_action);
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  // sendEvent delivers the event before it returns, so the animation state can be read on the next
  // line.
  QApplication::sendEvent(grow, &enter);
  EXPECT_EQ(grow->findChild<HoverAnimation*>()->animation()->state(), QAbstractAnimation::Stopped);
  // A device pixel ratio of 1.0 gives an image of 28 by 28 real pixels, the size render_drawing is
  // asked for below.
  const QImage dim = window->grow_action->icon().pixmap(QSize(28, 28), 1.0, QIcon::Disabled).toImage();
  const QColor colour(tool_strip::DISABLED_COLOR);
  // QImage equality also compares the format, hence the conversion first. Both colours of the
  // drawing are the same disabled colour.
  EXPECT_EQ(dim.convertToFormat(QImage::Format_ARGB32_Premultiplied),
            render_drawing(find_drawing("grow"), 28, {colour, colour}));
  EXPECT_TRUE(strip->styleSheet().contains("QToolButton:disabled { border: 1px solid #353d48; }"));
}

TEST_F(ToolStripTest, ChoosingAModeMovesTheBlueFill) {
  // Pick object starts out checked, so its unchecking below shows that the modes exclude each
  // other.
  window->lasso_action->trigger();
  EXPECT_TRUE(button(window->lasso_action)->isChecked());
  EXPECT_FALSE(button(window->pick_object_action)->isChecked());
}

TEST_F(ToolStripTest, UndoButtonNamesTheStep) {
  window->undo_stack.push(std::make_shared<AddObjectCommand>("part", tovrik::testing::closed_cube()));
  EXPECT_TRUE(button(window->undo_action)->isEnabled());
  EXPECT_EQ(button(window->undo_action)->toolTip(), "Undo Import part");
  // The stack held a single step, so undoing it disables the button, returns its tooltip to the
  // bare word and moves the step's name to Redo.
  window->undo_action->trigger();
  EXPECT_FALSE(button(window->undo_action)->isEnabled());
  EXPECT_EQ(button(window->undo_action)->toolTip(), "Undo");
  EXPECT_EQ(button(window->redo_action)->toolTip(), "Redo Import part");
}
