/*
 * Drives the islands panel of a main window and checks what its table, labels, marks and undo
 * steps show. Each test adds a mesh made of separate bodies to the scene, starts the tool on it,
 * and then acts through the table's check boxes or the tool's own methods. The bodies are joined
 * largest first, so table row, component label and build order agree and one number can stand for
 * all three. Changes to the selection, the transform or the mesh are made outside the tool, and
 * the tests expect the panel to follow without being restarted.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>
#include <vtkPolyData.h>

#include "support/fixtures.h"
#include "support/panel_window.h"
#include "support/qt_app.h"
#include "tovrik/core/commands.h"
#include "tovrik/islands_tool.h"
#include "tovrik/main_window.h"
#include "tovrik/spin.h"

using namespace tovrik;
using tovrik::testing::closed_cube;
using tovrik::testing::joined;

TOVRIK_QT_TEST_APPLICATION();

namespace {

// A mesh shifted by `x` along X.
MeshBuffers at(const Mesh& mesh, double x) {
  // Works on its own buffers and shifts only the x column, so size, area and triangle order stay
  // those of the given mesh.
  MeshBuffers b = to_buffers(mesh);
  b.points.col(0).array() += x;
  return b;
}

// A cube of side 10, a cube of side 1 and an open unit cube, apart from each other.
Mesh three_parts() {
  // The joining order fixes the triangle numbers: 0 to 11 are the large cube, 12 to 23 the small
  // one, 24 to 33 the open one, which has five faces of two triangles.
  return mesh_from_buffers(joined({at(closed_cube(10), 0), at(closed_cube(1), 20), at(tovrik::testing::open_cube(), 30)}));
}

class IslandsToolTest : public tovrik::testing::PanelWindowTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the tool is taken from its window.
    PanelWindowTest::SetUp();
    tool = window->islands_tool;
  }

  // The item is dereferenced at once, so row and column must lie inside the filled table.
  std::string cell(int row, int column) const { return tool->table->item(row, column)->text().toStdString(); }
  std::string detail() const { return tool->detail_label->text().toStdString(); }
  // Sets the state on the item itself, which Qt permits even when the item is disabled. That is
  // how a test can try to tick a protected row.
  void tick(int row, bool on = true) { tool->table->item(row, 0)->setCheckState(on ? Qt::Checked : Qt::Unchecked); }
  bool check_enabled(int row) const { return (tool->table->item(row, 0)->flags() & Qt::ItemIsEnabled) != 0; }

  IslandsTool* tool = nullptr;
};

TEST_F(IslandsToolTest, ListsThePartsBiggestFirstWithTheirMeasures) {
  // The angle brackets in the name must appear escaped in the summary, which carries markup of its
  // own.
  const std::string id = add("parts <a>", three_parts());
  window->_select(id);
  window->islands_action->trigger();
  ASSERT_TRUE(tool->active());
  EXPECT_EQ(tool->windowTitle(), "Islands");
  EXPECT_EQ(tool->summary_label->text().toStdString(), "<b>parts &lt;a&gt;</b>: 3 separate parts.");
  const std::vector<std::string> headers{"Remove", "#", "Triangles", "Area (mm²)", "Size (mm)"};
  for (int c = 0; c < 5; ++c) EXPECT_EQ(tool->table->horizontalHeaderItem(c)->text().toStdString(), headers[c]);
  ASSERT_EQ(tool->table->rowCount(), 3);
  // Area is six faces of 10 x 10 = 600, then 6 x 1 and 5 x 1. Size is the box diagonal: 10 times
  // the root of 3 gives 17.32, and a unit cube gives 1.732.
  const std::vector<std::vector<std::string>> rows{
      {"🔒", "1", "12", "600", "17.32"},
      {"", "2", "12", "6", "1.732"},
      {"", "3", "10", "5", "1.732  (open)"},
  };
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 5; ++c) EXPECT_EQ(cell(r, c), rows[r][c]) << r << "," << c;
  EXPECT_FALSE(check_enabled(0));
  EXPECT_TRUE(check_enabled(1));
  EXPECT_EQ(detail(), "No parts marked.");
  EXPECT_FALSE(tool->remove_button->isEnabled());
  EXPECT_EQ(tool->hint_label->text().toStdString(),
            "<span style='color:#9aa5b1'>Parts containing selected triangles are protected too.</span>");

  struct Number {
    double value;
    const char* text;
  };
  // From 1,000 up the samples show whole numbers with separators; smaller ones keep four
  // significant digits and never switch to an exponent.
  for (const Number& n : std::vector<Number>{{12345.6, "12,346"}, {1000.0, "1,000"}, {123.456, "123.5"},
                                             {0.001234, "0.001234"}, {0.00001234, "0.00001234"}, {-1500.0, "-1,500"}})
    EXPECT_EQ(IslandsTool::_number(n.value).toStdString(), n.text);
}

TEST_F(IslandsToolTest, MarksFollowTicksProtectionAndTheSelection) {
  const std::string id = add("parts", three_parts());
  tool->start(id);
  tick(0);  // protected: ignored
  tick(1);
  EXPECT_EQ(tool->marked(), (std::set<std::int64_t>{1}));
  EXPECT_EQ(detail(), "1 part(s) marked, 12 triangles would be removed.");
  EXPECT_EQ(tool->remove_button->text().toStdString(), "Remove 1 marked");
  EXPECT_EQ(tool->drawings().size(), 1u);

  // Selecting a triangle of the marked part protects it; clearing makes it markable.
  const std::vector<std::int64_t> faces{12};
  // Triangle 12 is the first of the small cube, so part 1 loses its mark and gets the lock as soon
  // as the selection changes.
  window->selection.select_faces(id, faces);
  EXPECT_TRUE(tool->marked().empty());
  EXPECT_EQ(cell(1, 0), "🔒");
  EXPECT_TRUE(tool->drawings().empty());
  window->selection.clear_faces();
  // Lifting the protection does not bring the earlier mark back; the user has to tick the part
  // again.
  EXPECT_TRUE(tool->marked().empty());
  EXPECT_EQ(cell(1, 0), "");
  EXPECT_TRUE(check_enabled(1));

  // Without the protection the largest part can be ticked, yet size never marks it.
  tool->protect_box->setChecked(false);
  EXPECT_TRUE(check_enabled(0));
  tool->share_field->setValue(100.0);
  tool->mark_small();
  EXPECT_EQ(tool->marked(), (std::set<std::int64_t>{1, 2}));
  tick(0);
  EXPECT_EQ(tool->marked(), (std::set<std::int64_t>{0, 1, 2}));
  // 12 + 12 + 10 triangles.
  EXPECT_EQ(detail(), "3 part(s) marked, 34 triangles would be removed.");
  tool->clear_marks();
  EXPECT_TRUE(tool->marked().empty());

  // A move lists the parts again and drops every mark.
  tick(2);
  Matrix4 moved = Matrix4::Identity();
  // A shift of 4 along Z. It leaves the parts themselves as they were, so the lost mark comes from
  // the relisting alone.
  moved(2, 3) = 4.0;
  window->undo_stack.push(std::make_shared<SetTransformCommand>(id, moved));
  EXPECT_TRUE(tool->marked().empty());
  EXPECT_EQ(tool->table->item(2, 0)->checkState(), Qt::Unchecked);
}

TEST_F(IslandsToolTest, RemovalIsOneUndoStepAndUndoRestoresTheMesh) {
  const std::string id = add("parts", three_parts());
  const MeshBuffers before = to_buffers(window->scene.get(id)->mesh());
  tool->start(id);
  tool->mark_small();
  ASSERT_EQ(tool->marked(), (std::set<std::int64_t>{1, 2}));
  // Compared relative to this count, so steps already on the stack do not matter.
  const std::size_t steps = window->undo_stack.undo_count();
  tool->remove_button->click();
  EXPECT_EQ(window->undo_stack.undo_count(), steps + 1);
  EXPECT_EQ(status().toStdString(), "Removed 2 part(s) from parts. Undo with ⌘Z.");
  EXPECT_EQ(window->scene.get(id)->mesh()->GetNumberOfCells(), 12);
  EXPECT_EQ(tool->summary_label->text().toStdString(), "<b>parts</b> is a single connected part.");
  EXPECT_TRUE(tool->marked().empty());
  EXPECT_EQ(cell(0, 0), "🔒");

  window->undo_stack.undo();
  const MeshBuffers after = to_buffers(window->scene.get(id)->mesh());
  // Exact equality: undo has to restore the same vertex and triangle order, not just the same
  // shape.
  EXPECT_EQ(after.points, before.points);
  EXPECT_EQ(after.triangles, before.triangles);
  EXPECT_EQ(tool->table->rowCount(), 3);

  // A lock refuses the removal and keeps the marks.
  tool->mark_small();
  window->scene.set_locked(id, true);
  // Called directly, so the refusal is tested whatever state the button is in.
  tool->apply();
  EXPECT_EQ(status().toStdString(), "'parts' is locked. Unlock it first.");
  EXPECT_EQ(tool->marked().size(), 2u);
}

TEST_F(IslandsToolTest, ManyPartsListTheLargestAndMarkThemAll) {
  std::vector<MeshBuffers> parts{to_buffers(closed_cube(50))};
  // Cubes of side 0.5 placed one unit apart leave gaps of half a unit, so none of them join: 1,500
  // specks and the large cube make 1,501 parts.
  for (int i = 0; i < 1500; ++i) parts.push_back(at(closed_cube(0.5), 60 + i));
  const std::string id = add("specks", mesh_from_buffers(joined(parts)));
  tool->start(id);
  EXPECT_EQ(tool->summary_label->text().toStdString(),
            "<b>specks</b>: 1,501 separate parts. The 1,000 largest are listed; marking by size covers all.");
  EXPECT_EQ(tool->table->rowCount(), 1000);
  tool->mark_small();
  // 500 of these parts have no row or only the large cube's place would be spare, so marks cannot
  // be derived from the table's check boxes; the removal below has to cover the unlisted parts as
  // well.
  EXPECT_EQ(tool->marked().size(), 1500u);
  EXPECT_EQ(detail(), "1,500 part(s) marked, 18,000 triangles would be removed.");
  EXPECT_EQ(tool->remove_button->text().toStdString(), "Remove 1,500 marked");
  tool->apply();
  EXPECT_EQ(window->scene.get(id)->mesh()->GetNumberOfCells(), 12);
}

}  // namespace
