/*
 * Checks the main window's top toolbar in the same way for each test: a fresh MainWindow, its bar,
 * and the button behind each action. The tests cover the order and labels of the entries, the
 * tooltips, the states with nothing loaded, the look and hover behaviour of disabled buttons, and
 * the brush size box. That box sits on the bar as a widget of its own, so the loops over the bar's
 * actions treat it apart from the buttons.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QEnterEvent>
#include <QSpinBox>
#include <QToolBar>
#include <QToolButton>
#include <QVariantAnimation>

#include "support/qt_app.h"
#include "support/settings_sandbox.h"
#include "tovrik/main_window.h"
#include "tovrik/top_bar.h"

using namespace tovrik;

TOVRIK_QT_TEST_APPLICATION();

namespace {

class TopBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<MainWindow>();
    bar = window->top_bar;
    ASSERT_NE(bar, nullptr);
  }

  QToolButton* button(QAction* action) const {
    // Null for separators and for actions that are not on the bar; the tests dereference the
    // result without a check.
    return qobject_cast<QToolButton*>(bar->widgetForAction(action));
  }

  // Declared before window so that it is constructed first and destroyed last.
  tovrik::testing::SettingsSandbox sandbox;
  std::unique_ptr<MainWindow> window;
  QToolBar* bar = nullptr;
};

}  // namespace

TEST_F(TopBarTest, BarSetUp) {
  EXPECT_EQ(bar->windowTitle(), "Main");
  EXPECT_EQ(bar->objectName(), "topBar");
  EXPECT_FALSE(bar->isMovable());
  EXPECT_FALSE(bar->isFloatable());
  EXPECT_EQ(bar->iconSize(), QSize(30, 30));
  EXPECT_EQ(bar->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
  EXPECT_EQ(window->toolBarArea(bar), Qt::TopToolBarArea);
  EXPECT_TRUE(bar->styleSheet().contains("QToolBar#topBar"));
}

TEST_F(TopBarTest, ButtonsInGroupOrderWithTheirLabels) {
  // The whole bar is flattened into one string, with | for a separator and brush for the size box,
  // so one comparison covers order, grouping and labels, and a failure prints the full sequence.
  QStringList seen;
  for (QAction* action : bar->actions()) {
    if (action->isSeparator())
      seen << "|";
    else if (bar->widgetForAction(action) == window->brush_box)
      seen << "brush";
    else
      seen << action->iconText();
  }
  EXPECT_EQ(seen.join(","),
            "Open,Export,|,Transform,Cut,Split,Lay Flat,|,Auto Repair,Fill Holes,Clean Up,Islands,|,"
            "Reduce,Smooth,Remesh,Sculpt,|,Boolean,Auto-Fit,|,Print Check,Measure,|,"
            "Fit View,Ortho,Grid,Wireframe,|,brush");
  for (QAction* action : bar->actions()) {
    // These two kinds of entry have no action button with an icon and a hover animation to look
    // at.
    if (action->isSeparator() || bar->widgetForAction(action) == window->brush_box) continue;
    EXPECT_FALSE(action->icon().isNull()) << action->text().toStdString();
    EXPECT_NE(button(action)->findChild<HoverAnimation*>(), nullptr) << action->text().toStdString();
  }
}

TEST_F(TopBarTest, TooltipsStayTheActionsOwn) {
  EXPECT_EQ(button(window->open_action)->toolTip().toStdString(), "Open mesh…");
  EXPECT_EQ(button(window->cut_action)->toolTip().toStdString(),
            "Cut the selected object with a draggable plane");
  EXPECT_EQ(button(window->fit_action)->toolTip().toStdString(), "Fit view");
  // The label under the icon is the action's iconText, kept apart from the tooltip: Open on the
  // bar, Open mesh… on hover.
  EXPECT_EQ(window->open_action->iconText(), "Open");
}

TEST_F(TopBarTest, EnabledAndCheckedOnAnEmptyScene) {
  for (QAction* action : {window->open_action, window->boolean_action, window->autofit_action,
                          window->measure_action, window->fit_action, window->ortho_action,
                          window->grid_action, window->edges_action})
    EXPECT_TRUE(button(action)->isEnabled()) << action->text().toStdString();
  // These stay disabled while the scene is empty, unlike the group above, which includes Boolean
  // and Auto-Fit. A new action on the bar belongs in one of the two lists.
  for (QAction* action :
       {window->export_action, window->transform_action, window->cut_action, window->split_action,
        window->lay_flat_action, window->autorepair_action, window->holes_action,
        window->cleanup_action, window->islands_action, window->reduce_action,
        window->smooth_action, window->remesh_action, window->sculpt_action,
        window->printcheck_action})
    EXPECT_FALSE(button(action)->isEnabled()) << action->text().toStdString();
  EXPECT_TRUE(button(window->grid_action)->isChecked());
  for (QAction* action : {window->lay_flat_action, window->ortho_action, window->edges_action})
    EXPECT_FALSE(button(action)->isChecked()) << action->text().toStdString();
  // The checked state follows the action, wherever it is changed.
  window->ortho_action->setChecked(true);
  EXPECT_TRUE(button(window->ortho_action)->isChecked());
}

TEST_F(TopBarTest, DisabledButtonsShowTheGreyIconAndDoNotAnimate) {
  // Cut is disabled on an empty scene, so this test needs no setup to get a greyed button.
  const QIcon icon = window->cut_action->icon();
  const QImage grey = icon.pixmap(QSize(30, 30), 1.0, QIcon::Disabled).toImage();
  // Both images must share one format, since QImage equality compares it along with the pixels.
  EXPECT_EQ(grey.convertToFormat(QImage::Format_ARGB32_Premultiplied),
            render_drawing(find_drawing("cut"), 30, top_bar::DISABLED));
  QToolButton* cut = button(window->cut_action);
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(cut, &enter);
  EXPECT_EQ(cut->findChild<HoverAnimation*>()->animation()->state(), QAbstractAnimation::Stopped);
  // Open is enabled, so the same event must start its animation. This counter-case shows that the
  // Stopped result for Cut comes from the disabled state and not from an event that has no effect.
  QToolButton* open = button(window->open_action);
  QApplication::sendEvent(open, &enter);
  EXPECT_EQ(open->findChild<HoverAnimation*>()->animation()->state(), QAbstractAnimation::Running);
}

TEST_F(TopBarTest, BrushSizeBoxIsTheLastEntry) {
  ASSERT_NE(window->brush_box, nullptr);
  EXPECT_EQ(window->brush_box->parentWidget(), bar);
  EXPECT_FALSE(window->brush_box->isEnabled()) << "greyed out until Brush select is chosen";
  EXPECT_EQ(window->brush_size->minimum(), 4);
  EXPECT_EQ(window->brush_size->maximum(), 300);
  // QSpinBox clamps a value outside its range instead of refusing it, so 1000 becomes the maximum,
  // 300.
  window->brush_size->setValue(1000);
  EXPECT_EQ(window->brush_size->value(), 300);
}
