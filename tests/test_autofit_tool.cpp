/*
 * Drives the Auto-Fit panel inside a real window: objects are added to the scene, the panel is
 * opened on the selection, a fit runs as a background job, and the labels, buttons and drawn
 * preview are checked afterwards. A confident fit can be applied at once, an uncertain one needs a
 * tick first, and a refused one cannot be applied. The placement of an object in the scene changes
 * only on Apply; until then the suggestion is just drawn. Moving a chosen part makes the
 * suggestion invalid, while renaming one does not.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStatusBar>
#include <vtkActor.h>

#include "support/fixtures.h"
#include "tovrik/random_draws.h"
#include "support/panel_window.h"
#include "support/qt_app.h"
#include "tovrik/autofit_tool.h"

using namespace tovrik;
using tovrik::testing::shifted;
using tovrik::testing::closed_cube;

TOVRIK_QT_TEST_APPLICATION();

namespace {

// An uneven 30 × 30 mm height field: no turn or slide maps it onto itself.
Mesh bumps(double noise, std::uint64_t seed) {
  const int n = 30;
  std::mt19937_64 random(seed);
  PointArray p((n + 1) * (n + 1), 3);
  auto bump = [](double x, double y, double cx, double cy, double h, double w) {
    return h * std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (w * w));
  };
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i) {
      // Two hills and one dent of different sizes at uneven spots give the fit a single best
      // position.
      double z = bump(i, j, 9, 11, 4, 4) + bump(i, j, 21, 18, -3, 5) + bump(i, j, 15, 25, 3, 3);
      if (noise > 0) z += noise * (uniform_draw(random) - 0.5);
      p.row(j * (n + 1) + i) << i, j, z;
    }
  return mesh_from_buffers(p, tovrik::testing::grid_triangles(n));
}

class AutoFitTest : public tovrik::testing::PanelWindowTest {
 protected:
  void SetUp() override {
    // The base class has to set up first, because the next line reads the tool from its window.
    PanelWindowTest::SetUp();
    tool = window->autofit_tool;
  }



  // `run_fit` only starts the job, so the waiting text must be read before `finish_jobs` lets it
  // complete. A refused fit also leaves a result, which is why this helper serves the tests for
  // failing fits too.
  void fit() {
    tool->run_fit();
    EXPECT_EQ(text(tool->report), "Fitting…");
    finish_jobs();
    ASSERT_TRUE(tool->result());
  }

  static std::string text(QLabel* label) { return label->text().toStdString(); }
  // Looks at the window's own actor for the object, not at the preview the tool draws; an unknown
  // id throws.
  bool own_drawing_shown(const std::string& id) { return window->_actors.at(id)->GetVisibility() != 0; }

  AutoFitTool* tool = nullptr;
};

}  // namespace

TEST_F(AutoFitTest, OpensOnTwoObjectsWithTheSelectedOneMoving) {
  EXPECT_EQ(tool->windowTitle(), "Auto-Fit");
  EXPECT_EQ(tool->width(), AutoFitTool::PANEL_WIDTH);
  EXPECT_EQ(tool->features(), QDockWidget::NoDockWidgetFeatures);

  const std::string first = add("first", closed_cube(1.0));
  window->start_autofit();
  EXPECT_FALSE(tool->active());
  EXPECT_EQ(status(), "Auto-Fit needs at least two objects.");

  const std::string second = add("second", closed_cube(2.0));
  struct Case {
    std::optional<std::string> selected;
    std::string fixed, moving;
  };
  // Without a selection the first object stays fixed and the second moves; otherwise the selected
  // one moves. From the second round on the panel is already open, so starting again must choose
  // both parts afresh.
  for (const Case& c : {Case{std::nullopt, first, second}, Case{first, second, first}, Case{second, first, second}}) {
    select(c.selected);
    window->start_autofit();
    ASSERT_TRUE(tool->active());
    EXPECT_EQ(tool->fixed_id(), c.fixed);
    EXPECT_EQ(tool->moving_id(), c.moving);
    EXPECT_TRUE(tool->fit_button->isEnabled());
    EXPECT_EQ(text(tool->report), "Press Fit to suggest an alignment.");
  }

  // A hidden object first in the list is not the default fixed part while a visible
  // one is there: the one nearest to the moving part is.
  const std::string third = add("third", closed_cube(1.0));
  // The third cube is 3 from the first and 27 from the second. While the first is hidden the
  // second is chosen although it is farther away; once the first is visible again, the shorter
  // distance wins.
  window->scene.set_transform(third, tovrik::testing::shifted(3, 0, 0));
  window->scene.set_transform(second, tovrik::testing::shifted(30, 0, 0));
  window->scene.set_visible(first, false);
  select(third);
  window->start_autofit();
  EXPECT_EQ(tool->moving_id(), third);
  EXPECT_EQ(tool->fixed_id(), second);
  window->scene.set_visible(first, true);
  window->start_autofit();
  EXPECT_EQ(tool->fixed_id(), first);  // visible again, and the nearest
  window->scene.remove(third);
  select(second);
  window->start_autofit();

  // One object in both lists cannot be fitted; two again can.
  tool->moving_box->setCurrentIndex(tool->fixed_box->currentIndex());
  EXPECT_FALSE(tool->fit_button->isEnabled());
  EXPECT_EQ(text(tool->report), "Fixed and moving must be two different objects.");
  // With the third object removed the lists have two entries, so 1 - index picks the other one: 0
  // gives 1 and 1 gives 0.
  tool->moving_box->setCurrentIndex(1 - tool->fixed_box->currentIndex());
  EXPECT_TRUE(tool->fit_button->isEnabled());
  // No fit has been run here, so a valid pair enables Fit but not Apply.
  EXPECT_FALSE(tool->result());
  EXPECT_FALSE(tool->apply_button->isEnabled());
}

// A noisy copy placed 1 mm off fits back confidently; a locked part refuses Apply and
// keeps the fit; Apply then moves it as one undo step and closes the panel.
TEST_F(AutoFitTest, AConfidentFitIsDrawnAndAppliedAsOneStepUnlessLocked) {
  const std::string fixed = add("fixed", bumps(0.0, 1));
  // The noise keeps the two surfaces from being identical, so the fit has to settle on a best
  // match rather than an exact one.
  const std::string moving = add("moving", bumps(0.01, 7));
  window->scene.set_transform(moving, shifted(1.0, -0.5, 0.3));
  select(moving);
  window->start_autofit();
  fit();
  const FitResult r = *tool->result();
  ASSERT_TRUE(r.confident()) << r.error << (r.warnings.empty() ? "" : r.warnings.front());
  EXPECT_EQ(text(tool->verdict), "<b style='color:#7fc8a9'>✓ Confident fit</b>");
  EXPECT_EQ(text(tool->report).rfind("Moves the part by ", 0), 0u);
  EXPECT_NE(text(tool->report).find(" mm and turns it "), std::string::npos);
  // `isHidden` tells whether the widget itself was hidden, whereas `isVisible` would also be false
  // when a parent is not on screen.
  EXPECT_TRUE(tool->checked_box->isHidden());
  EXPECT_TRUE(tool->apply_button->isEnabled());
  // The preview replaces the moving part's own drawing, which is hidden so that the part is not
  // seen in two places; the fixed part keeps its own.
  EXPECT_EQ(tool->drawn.size(), 2u);
  EXPECT_FALSE(own_drawing_shown(moving));
  EXPECT_TRUE(own_drawing_shown(fixed));

  // Renaming an object refreshes the lists and keeps the fit.
  window->scene.rename(fixed, "base");
  EXPECT_TRUE(tool->result());
  EXPECT_EQ(tool->fixed_box->currentText(), "base");

  window->scene.set_locked(moving, true);
  // Counted after the rename and the lock, so the refused click must add nothing and the accepted
  // one exactly one step.
  const auto steps = window->undo_stack.undo_count();
  tool->apply_button->click();
  EXPECT_EQ(status(), "'moving' is locked. Unlock it first.");
  EXPECT_TRUE(tool->active());
  EXPECT_TRUE(tool->result());
  EXPECT_EQ(window->undo_stack.undo_count(), steps);

  window->scene.set_locked(moving, false);
  tool->apply_button->click();
  EXPECT_EQ(status(), "Auto-Fit applied. Undo with ⌘Z.");
  EXPECT_FALSE(tool->active());
  EXPECT_TRUE(own_drawing_shown(moving));
  EXPECT_EQ(window->undo_stack.undo_count(), steps + 1);
  EXPECT_EQ(window->undo_stack.undo_label(), "Auto-Fit moving");
  const Matrix4 placed = window->scene.get(moving)->transform();
  // The fixed part was never moved, so a good fit brings the translation close to zero; it started
  // about 1.16 long.
  EXPECT_LT((placed.topRightCorner<3, 1>()).norm(), 0.1);  // back over the fixed part
}

// Flat plates can slide on each other: the fit is uncertain and needs the tick.
TEST_F(AutoFitTest, AnUncertainFitNeedsTheTickAndMovingAPartDropsIt) {
  const std::string fixed = add("fixed", tovrik::testing::grid(20));
  const std::string moving = add("moving", tovrik::testing::grid(20));
  Matrix4 big = Matrix4::Identity();
  big.topLeftCorner<3, 3>() *= 30.0;
  window->scene.set_transform(fixed, big);
  // Starts from the fixed part's matrix so that both plates have the same scale and differ by a
  // small shift alone.
  Matrix4 off = big;
  off.topRightCorner<3, 1>() = Vector3(0.5, 0.3, 0.2);
  window->scene.set_transform(moving, off);
  select(moving);
  window->start_autofit();
  fit();
  ASSERT_TRUE(tool->result()->ok()) << tool->result()->error;
  // `ok` and `confident` are separate answers: a position was found, but the plates could still
  // slide, so the panel shows it with warnings.
  ASSERT_FALSE(tool->result()->confident());
  EXPECT_EQ(text(tool->verdict), "<b style='color:#f0a04b'>⚠ Uncertain fit — check it before applying</b>");
  EXPECT_NE(text(tool->report).find("<br><span style='color:#f0a04b'>⚠ "), std::string::npos);
  EXPECT_FALSE(tool->checked_box->isHidden());
  EXPECT_FALSE(tool->apply_button->isEnabled());
  tool->checked_box->setChecked(true);
  EXPECT_TRUE(tool->apply_button->isEnabled());

  // Moving a chosen part drops the fit, its drawing and the tick.
  window->scene.set_transform(moving, big);
  EXPECT_FALSE(tool->result());
  EXPECT_TRUE(tool->drawn.empty());
  EXPECT_TRUE(own_drawing_shown(moving));
  // The tick belongs to the fit that was checked, so the next uncertain fit has to be confirmed
  // anew.
  EXPECT_FALSE(tool->checked_box->isChecked());
  EXPECT_TRUE(tool->checked_box->isHidden());
  EXPECT_EQ(text(tool->report), "Press Fit to suggest an alignment.");
}

TEST_F(AutoFitTest, PartsFarApartGiveNoFit) {
  add("fixed", bumps(0.0, 1));
  // Both surfaces are identical, so the distance is the one obstacle: a shift of 100 mm on parts
  // 30 mm wide leaves a gap of 70 mm.
  const std::string moving = add("moving", bumps(0.0, 1));
  window->scene.set_transform(moving, shifted(100, 0, 0));
  select(moving);
  window->start_autofit();
  fit();
  EXPECT_EQ(text(tool->verdict), "<b style='color:#f0a04b'>No fit</b>");
  // The panel puts the warning sign in front of the fit's error text and adds the closing full
  // stop.
  EXPECT_EQ(text(tool->report),
            "<span style='color:#f0a04b'>⚠ The parts share too little surface to fit (0% overlap); place the "
            "moving part closer by hand first.</span>");
  EXPECT_FALSE(tool->apply_button->isEnabled());
  EXPECT_TRUE(tool->checked_box->isHidden());
  EXPECT_TRUE(tool->drawn.empty());

  // Cancel closes the panel.
  tool->cancel_button->click();
  EXPECT_FALSE(tool->active());
}
