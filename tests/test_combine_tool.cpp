#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <vtkActor.h>
#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkMapper.h>
#include <vtkPolyData.h>
#include <vtkProperty.h>

#include "support/fixtures.h"
#include "support/panel_window.h"
#include "support/qt_app.h"
#include "tovrik/combine_tool.h"
#include "tovrik/numbers.h"
#include "tovrik/operations.h"
#include "tovrik/spin.h"

using namespace tovrik;
using tovrik::testing::shifted;
using tovrik::testing::closed_cube;
using tovrik::testing::sphere;

TOVRIK_QT_TEST_APPLICATION();

namespace {

QColor colour(vtkActor* actor) {
  const double* c = actor->GetProperty()->GetColor();
  return QColor::fromRgbF(static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2]));
}

class CombineTest : public tovrik::testing::PanelWindowTest {
 protected:
  void SetUp() override {
    PanelWindowTest::SetUp();
    tool = window->combine_tool;
  }

  // Two 10 mm cubes, B placed 5 mm off along every axis: they share a 5 mm cube.
  void two_cubes() {
    a = add("A", closed_cube(10));
    b = add("B", closed_cube(10));
    window->scene.set_transform(b, shifted(5, 5, 5));
  }


  // Turns Preview on and waits for the drawn Boolean result.
  void preview() {
    tool->preview_button->setChecked(true);
    ASSERT_TRUE(wait_until([this] { return tool->outcome().has_value() && !window->jobs.busy(); }));
  }

  std::string report() const { return tool->report->text().toStdString(); }
  bool own_drawing_shown(const std::string& id) { return window->_actors.at(id)->GetVisibility() != 0; }

  CombineTool* tool = nullptr;
  std::string a, b;
};

}  // namespace

TEST_F(CombineTest, IsADockOfTheWindowHiddenUntilStarted) {
  EXPECT_EQ(tool->windowTitle(), "Combine");
  EXPECT_EQ(tool->width(), CombineTool::PANEL_WIDTH);
  EXPECT_EQ(tool->features(), QDockWidget::NoDockWidgetFeatures);
  EXPECT_FALSE(tool->isVisibleTo(window.get()));
}

TEST_F(CombineTest, NeedsTwoObjects) {
  add("only", closed_cube(10));
  window->boolean_action->trigger();
  EXPECT_FALSE(tool->active());
  EXPECT_EQ(status(), "Combine needs at least two objects.");
}

// A is the active object or the first; B the second when A is the first, else the first.
TEST_F(CombineTest, ChoosesAAndBFromTheActiveObject) {
  const std::string first = add("first", closed_cube(10));
  const std::string second = add("second", closed_cube(10));
  const std::string third = add("third", closed_cube(10));
  struct Case {
    std::optional<std::string> active;
    std::string a, b;
  };
  const std::vector<Case> cases{{std::nullopt, first, second}, {first, first, second}, {third, third, first}};
  for (const Case& c : cases) {
    select(c.active);
    window->start_combine();
    ASSERT_TRUE(tool->active());
    EXPECT_EQ(tool->a_id(), c.a);
    EXPECT_EQ(tool->b_id(), c.b);
    EXPECT_EQ(report(), "Choose A, B and an operation, then Preview.");
  }

  // The first object hidden and far away is never the default B: the visible object
  // nearest to A is, and nothing is computed until the user previews.
  window->scene.set_transform(first, tovrik::testing::shifted(500, 0, 0));
  window->scene.set_visible(first, false);
  window->scene.set_transform(second, tovrik::testing::shifted(40, 0, 0));
  select(third);
  window->start_combine();
  EXPECT_EQ(tool->a_id(), third);
  EXPECT_EQ(tool->b_id(), second);
  EXPECT_FALSE(window->jobs.busy());
}

TEST_F(CombineTest, SameObjectForAAndBCannotBeApplied) {
  two_cubes();
  tool->start(a);
  EXPECT_TRUE(tool->apply_button->isEnabled());
  tool->b_box->setCurrentIndex(tool->a_box->currentIndex());
  EXPECT_FALSE(tool->apply_button->isEnabled());
  EXPECT_EQ(report(), "A and B must be two different objects.");
  tool->apply();
  EXPECT_FALSE(window->jobs.busy());
  EXPECT_EQ(window->scene.size(), 2u);
}

// The band defaults to 3 % of A's placed diagonal, keeps a typed value on reopening,
// and follows a unit conversion of A.
TEST_F(CombineTest, SizesTheSeamBandForA) {
  two_cubes();
  tool->start(a);
  EXPECT_DOUBLE_EQ(tool->radius(), 0.52);  // 3 % of 17.32 mm
  EXPECT_EQ(tool->band_box->suffix(), " mm");
  tool->band_box->setValue(2.0);
  tool->start(a);
  EXPECT_DOUBLE_EQ(tool->radius(), 2.0);
  // Converting A into centimetres keeps the band's physical size; relabelling keeps
  // the number.
  commit_convert_units(window->undo_stack, a, Units::CENTIMETER);
  settle();
  EXPECT_DOUBLE_EQ(tool->radius(), 0.2);
  EXPECT_EQ(tool->band_box->suffix(), " cm");
  commit_relabel_units(window->undo_stack, a, Units::MILLIMETER);
  settle();
  EXPECT_DOUBLE_EQ(tool->radius(), 0.2);
  tool->a_box->setCurrentIndex(1);
  EXPECT_DOUBLE_EQ(tool->radius(), 0.52);
}

TEST_F(CombineTest, UnionOfOffsetCubesIsReportedAndDrawn) {
  two_cubes();
  show();
  tool->start(a);
  preview();
  ASSERT_TRUE(tool->outcome()->ok());
  const std::string text = report();
  EXPECT_NE(text.find("volume 1,875 mm³."), std::string::npos) << text;
  EXPECT_NE(text.find("A and B share 125 mm³ (red)."), std::string::npos) << text;
  EXPECT_NE(text.find("Seam: "), std::string::npos) << text;
  EXPECT_NE(text.find("of it (tinted). The rest is unchanged."), std::string::npos) << text;

  // Result (translucent, band tinted through its values), overlap and seam lines,
  // in place of A's and B's own drawings.
  ASSERT_EQ(tool->drawn.size(), 3u);
  EXPECT_FALSE(own_drawing_shown(a));
  EXPECT_FALSE(own_drawing_shown(b));
  vtkActor* result = tool->drawn[0];
  EXPECT_DOUBLE_EQ(result->GetProperty()->GetOpacity(), 0.35);
  auto* input = vtkPolyData::SafeDownCast(result->GetMapper()->GetInput());
  vtkDataArray* band = input->GetCellData()->GetArray("seam band");
  ASSERT_NE(band, nullptr);
  const SeamRegion* region = tool->region();
  ASSERT_NE(region, nullptr);
  ASSERT_GT(region->band.count(), 0);
  ASSERT_LT(region->band.count(), region->band.size());
  for (vtkIdType t = 0; t < band->GetNumberOfTuples(); ++t)
    EXPECT_EQ(band->GetTuple1(t), region->band[t] ? 1.0 : 0.0);
  EXPECT_DOUBLE_EQ(result->GetMapper()->GetScalarRange()[0], 0.0);
  EXPECT_DOUBLE_EQ(result->GetMapper()->GetScalarRange()[1], 1.0);
  EXPECT_EQ(colour(tool->drawn[1]).name(), CombineTool::OVERLAP_COLOR);
  EXPECT_DOUBLE_EQ(tool->drawn[1]->GetProperty()->GetOpacity(), 0.6);
  EXPECT_EQ(colour(tool->drawn[2]).name(), CombineTool::SEAM_COLOR);
  EXPECT_DOUBLE_EQ(tool->drawn[2]->GetProperty()->GetLineWidth(), 3.0);

  // A band wider than the result only retints it whole: no job runs.
  tool->band_box->setValue(30.0);
  EXPECT_FALSE(window->jobs.busy());
  ASSERT_EQ(tool->drawn.size(), 3u);
  band = vtkPolyData::SafeDownCast(tool->drawn[0]->GetMapper()->GetInput())->GetCellData()->GetArray("seam band");
  EXPECT_DOUBLE_EQ(band->GetRange()[0], 1.0);
  EXPECT_NE(report().find("triangles within 30 mm of it"), std::string::npos) << report();

  tool->close_tool();
  EXPECT_TRUE(tool->drawn.empty());
  EXPECT_TRUE(own_drawing_shown(a));
  EXPECT_TRUE(own_drawing_shown(b));
  EXPECT_FALSE(tool->preview_button->isChecked());
}

TEST_F(CombineTest, ApplyIsOneUndoStepWithTheBandSelected) {
  two_cubes();
  const std::string c = add("C", closed_cube(1));
  show();
  select(c);
  tool->start(a);
  // Preview off: Apply runs the Boolean and commits when it arrives.
  tool->apply();
  EXPECT_EQ(report(), "Combining…");
  ASSERT_TRUE(wait_until([this] { return !tool->active(); }));
  ASSERT_EQ(window->scene.size(), 2u);
  EXPECT_FALSE(window->scene.contains(b));
  EXPECT_EQ(window->selected_id(), a);
  const IdArray selected = window->selection.selected_faces(a);
  EXPECT_GT(selected.size(), 0);
  EXPECT_LT(selected.size(), window->scene.get(a)->mesh()->GetNumberOfPolys());
  EXPECT_EQ(status().toStdString(), "Union applied; the seam band (" + format_count(selected.size()) +
                                        " triangles) is selected. Undo with ⌘Z.");
  EXPECT_EQ(window->undo_stack.undo_label(), "Union A and B");

  window->undo_stack.undo();
  ASSERT_EQ(window->scene.size(), 3u);
  EXPECT_TRUE(window->scene.contains(b));
  EXPECT_EQ(window->scene.get(a)->mesh()->GetNumberOfPolys(), 12);
}

TEST_F(CombineTest, RefusedCommitKeepsTheResult) {
  two_cubes();
  show();
  tool->start(a);
  preview();
  window->scene.set_locked(b, true);
  const auto steps = window->undo_stack.undo_label();
  tool->apply();
  EXPECT_TRUE(tool->active());
  EXPECT_NE(report().find("⚠ 'B' is locked."), std::string::npos) << report();
  EXPECT_NE(report().find("volume 1,875 mm³."), std::string::npos) << report();
  EXPECT_EQ(window->scene.size(), 2u);
  EXPECT_EQ(window->scene.get(a)->mesh()->GetNumberOfPolys(), 12);
  EXPECT_EQ(window->undo_stack.undo_label(), steps);
  ASSERT_TRUE(tool->outcome().has_value());
  EXPECT_FALSE(tool->drawn.empty());

  // Once B is unlocked, the kept result is committed without computing again.
  window->scene.set_locked(b, false);
  tool->remove_b_box->setChecked(false);
  tool->apply();
  EXPECT_FALSE(tool->active());
  EXPECT_EQ(window->scene.size(), 2u);
  EXPECT_GT(window->scene.get(a)->mesh()->GetNumberOfPolys(), 12);
}

TEST_F(CombineTest, ResultsOfReplacedJobsAreIgnored) {
  two_cubes();
  show();
  tool->start(a);
  tool->preview_button->setChecked(true);
  ASSERT_TRUE(wait_until([this] { return window->jobs.busy(); }));
  // A new operation cancels the running union; only the difference arrives.
  tool->operation_buttons[1]->setChecked(true);
  EXPECT_FALSE(tool->outcome().has_value());
  bool union_seen = false;
  ASSERT_TRUE(wait_until([&] {
    const auto& outcome = tool->outcome();
    if (outcome && outcome->ok() && outcome->result->volume > 1000.0) union_seen = true;
    return outcome.has_value() && !window->jobs.busy();
  }));
  EXPECT_FALSE(union_seen);
  EXPECT_NE(report().find("volume 875 mm³."), std::string::npos) << report();

  // Moving B while a job runs drops it without a stopped text; a new one follows.
  window->scene.set_transform(b, shifted(20, 0, 0));
  EXPECT_FALSE(tool->outcome().has_value());
  EXPECT_EQ(report(), "Computing preview…");
  ASSERT_TRUE(wait_until([this] { return tool->outcome().has_value() && !window->jobs.busy(); }));
  EXPECT_NE(report().find("A and B do not overlap."), std::string::npos) << report();
  EXPECT_NE(report().find("No seam: A and B do not touch."), std::string::npos) << report();
}

TEST_F(CombineTest, ChangingASettingCallsOffAWaitingApply) {
  two_cubes();
  show();
  tool->start(a);
  tool->apply();
  tool->operation_buttons[2]->setChecked(true);
  EXPECT_EQ(report(), APPLY_CANCELLED);
  finish_jobs();
  EXPECT_TRUE(tool->active());
  EXPECT_EQ(window->scene.size(), 2u);
  EXPECT_EQ(window->scene.get(a)->mesh()->GetNumberOfPolys(), 12);
}

// Both joins run as a second job on the Boolean result and report what they did;
// the band then changes only the join, never the Boolean.
TEST_F(CombineTest, BlendedJoinsReportTheirResults) {
  a = add("A", sphere(16, 5.0));
  b = add("B", sphere(16, 5.0));
  window->scene.set_transform(b, shifted(6, 0, 0));
  show();
  tool->start(a);
  tool->band_box->setValue(1.5);
  struct Case {
    int join;
    std::string line;
    bool seam_drawn;
  };
  for (const Case& c : {Case{1, "Blend: ", true}, Case{2, "Adaptive join: ", false}}) {
    tool->join_box->setCurrentIndex(c.join);
    EXPECT_EQ(tool->strength_box->isEnabled(), c.join == 1);
    EXPECT_TRUE(tool->sharp_box->isEnabled());
    tool->preview_button->setChecked(true);
    ASSERT_TRUE(wait_until([this] { return tool->blended().has_value() && !window->jobs.busy(); }));
    vtkPolyData* boolean_result = tool->outcome()->result->mesh;
    EXPECT_NE(report().find(c.line), std::string::npos) << report();
    ASSERT_TRUE(tool->shown());
    const bool joined_shown = tool->shown()->mesh != tool->outcome()->result->mesh;
    EXPECT_TRUE(joined_shown) << report();
    EXPECT_EQ(tool->drawn.size(), c.seam_drawn ? 3u : 2u);

    tool->sharp_box->setChecked(true);
    EXPECT_EQ(tool->shown()->mesh, tool->outcome()->result->mesh);
    EXPECT_NE(report().find("<i>Showing the sharp result.</i>"), std::string::npos) << report();
    tool->sharp_box->setChecked(false);

    tool->band_box->setValue(1.2);
    EXPECT_FALSE(tool->blended().has_value());
    ASSERT_TRUE(wait_until([this] { return tool->blended().has_value() && !window->jobs.busy(); }));
    EXPECT_EQ(tool->outcome()->result->mesh.Get(), boolean_result);
    tool->preview_button->setChecked(false);
    tool->band_box->setValue(1.5);
  }
}

// The seam band of a result above the inline-scan size is found on the worker: with
// the Boolean, and by a job of its own when the band changes.
TEST_F(CombineTest, BandOfALargeResultIsFoundOffTheWindowThread) {
  a = add("scan", tovrik::testing::large_sphere(SCAN_INLINE + 10000));
  b = add("peg", closed_cube(20));
  window->scene.set_transform(b, shifted(40, -10, -10));
  show();
  tool->start(a);
  preview();
  ASSERT_TRUE(tool->outcome()->ok());
  ASSERT_GT(tool->outcome()->result->mesh->GetNumberOfPolys(), SCAN_INLINE);
  // Delivered with the result: asking for it starts nothing.
  ASSERT_NE(tool->region(), nullptr);
  EXPECT_FALSE(window->jobs.busy());
  EXPECT_EQ(tool->drawn.size(), 3u);

  tool->band_box->setValue(2 * tool->radius());
  EXPECT_TRUE(window->jobs.busy());
  EXPECT_NE(report().find("Finding the seam band…"), std::string::npos) << report();
  EXPECT_EQ(tool->drawn.size(), 2u);  // no seam lines until the band is known
  ASSERT_TRUE(wait_until([this] { return !window->jobs.busy(); }));
  EXPECT_NE(report().find("Seam: "), std::string::npos) << report();
  EXPECT_EQ(tool->drawn.size(), 3u);
  EXPECT_EQ(tool->region()->radius, tool->radius());
}
