#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QListWidget>
#include <QMessageBox>
#include <QTimer>
#include <QAction>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTest>
#include <vtkActor.h>
#include <vtkImplicitPlaneWidget.h>
#include <vtkPolyData.h>
#include <vtkProperty.h>

#include "support/fixtures.h"
#include "support/panel_window.h"
#include "support/qt_app.h"
#include "tovrik/core/commands.h"
#include "tovrik/cut_tool.h"
#include "tovrik/main_window.h"
#include "tovrik/spin.h"
#include "tovrik/transform_tool.h"
#include "tovrik/view.h"

using namespace tovrik;
using tovrik::testing::bounds_of;
using tovrik::testing::closed_cube;
using tovrik::testing::closed_and_consistent;

TOVRIK_QT_TEST_APPLICATION();

namespace {

class CutToolTest : public tovrik::testing::PanelWindowTest {
 protected:
  void SetUp() override {
    PanelWindowTest::SetUp();
    tool = window->cut_tool;
  }

  std::string add_box(const std::string& name = "box") { return add(name, closed_cube(20)); }

  std::string info() const { return tool->info_label->text().toStdString(); }
  bool object_drawn(const std::string& id) const { return window->_actors.at(id)->GetVisibility() != 0; }

  CutTool* tool = nullptr;
};

// n triangles in a strip along X that rises from Z = 0 to 1, so a horizontal plane
// through its middle crosses only a few of them.
Mesh strip(std::int64_t n) {
  MeshBuffers b;
  b.points.resize(n + 2, 3);
  for (std::int64_t i = 0; i < n + 2; ++i) {
    const double x = static_cast<double>(i / 2);
    b.points.row(i) << x, static_cast<double>(i % 2), x / static_cast<double>(n / 2 + 1);
  }
  b.triangles.resize(n, 3);
  for (std::int64_t i = 0; i < n; ++i) b.triangles.row(i) << i, i + 1, i + 2;
  return mesh_from_buffers(b);
}

TEST_F(CutToolTest, StartShowsTheDefaultPlaneAndItsPreview) {
  const std::string id = add_box();
  tool->start(id);
  EXPECT_TRUE(tool->active());
  EXPECT_FALSE(tool->isHidden());
  EXPECT_EQ(tool->windowTitle(), "Cut");
  EXPECT_EQ(tool->target_label->text().toStdString(),
            "<b>box</b> — 12 triangles, units: mm.<br>Drag the plane or its arrow in the viewport, or type values.");
  ASSERT_TRUE(tool->plane().has_value());
  EXPECT_EQ(tool->plane()->origin(), Vector3(10, 10, 10));
  EXPECT_EQ(tool->plane()->normal(), Vector3(0, 0, 1));
  EXPECT_DOUBLE_EQ(tool->offset_field->value(), 0);
  EXPECT_EQ(tool->offset_field->suffix(), " mm");
  EXPECT_DOUBLE_EQ(tool->offset_field->singleStep(), 0.2);
  EXPECT_DOUBLE_EQ(tool->offset_field->maximum(), 20);
  EXPECT_DOUBLE_EQ(tool->normal_fields[2]->value(), 1);
  EXPECT_EQ(tool->keep_mode(), KeepMode::FRONT);

  const std::string text = info();
  EXPECT_EQ(text.rfind("Keeps ", 0), 0u) << text;
  EXPECT_NE(text.find("<br>Kept size: 20 × 20 × 10 mm<br>Cap: 1 contour(s), "), std::string::npos) << text;
  EXPECT_NE(text.find("closed and manifold\u00a0✓"), std::string::npos) << text;
  EXPECT_TRUE(tool->apply_button->isEnabled());
  EXPECT_TRUE(tool->apply_button->toolTip().isEmpty());

  // The object's own drawing gives way to the kept part and the removed part.
  EXPECT_FALSE(object_drawn(id));
  ASSERT_EQ(tool->preview_actors().size(), 2u);
  EXPECT_DOUBLE_EQ(tool->preview_actors()[1]->GetProperty()->GetOpacity(), CutTool::REMOVE_OPACITY);
  EXPECT_FALSE(tool->preview_actors()[0]->GetPickable());
  ASSERT_NE(tool->plane_widget(), nullptr);
  EXPECT_TRUE(tool->plane_widget()->GetEnabled());
  EXPECT_TRUE(tool->plane_widget()->GetDrawPlane());
}

// On a scan far from the origin the Origin fields show their values and units
// whole, inside the panel, and the capping status keeps its mark beside its words.
TEST_F(CutToolTest, OriginFieldsAndStatusFitThePanel) {
  MeshBuffers far = to_buffers(closed_cube(20));
  far.points.array() -= 113.102;
  const std::string id = add("scan", mesh_from_buffers(far));
  show();
  tool->start(id);
  settle();
  for (double value : {-93.102, -133.102, -1.5}) {
    for (SpinBox* field : tool->origin_fields) {
      field->setValue(value);
      const QLineEdit* edit = field->findChild<QLineEdit*>();
      ASSERT_NE(edit, nullptr);
      EXPECT_GE(edit->width(), edit->fontMetrics().horizontalAdvance(field->text()) + 2) << field->text().toStdString();
      EXPECT_LE(field->mapTo(tool, QPoint(field->width(), 0)).x(), tool->width()) << "inside the panel";
    }
  }

  // The info label wraps at its width; "manifold" and its mark share one line (the
  // space between them does not break).
  const QString html = tool->info_label->text();
  ASSERT_TRUE(html.contains(QString::fromUtf8("closed and manifold\u00a0✓")));
  QTextDocument document;
  document.setDefaultFont(tool->info_label->font());
  document.setDocumentMargin(0);
  document.setHtml(html);
  document.setTextWidth(tool->info_label->contentsRect().width());
  const QString plain = document.toPlainText();
  const int mark = plain.indexOf(QString::fromUtf8("✓"));
  const int first = plain.lastIndexOf("manifold", mark);
  ASSERT_GE(first, 0);
  auto one_line = [&] {
    (void)document.size();  // lays the document out
    const QTextBlock block = document.findBlock(mark);
    const QTextLayout* layout = block.layout();
    const int line = layout->lineForTextPosition(mark - block.position()).lineNumber();
    return line >= 0 && line == layout->lineForTextPosition(first - block.position()).lineNumber();
  };
  EXPECT_TRUE(one_line());
  // Whatever the width the label gets.
  for (int width = 100; width <= 400; width += 10) {
    document.setTextWidth(width);
    EXPECT_TRUE(one_line()) << width;
  }
}

TEST_F(CutToolTest, TheKeptSizeOfALargeObjectReadsWithoutAnExponent) {
  tool->start(add("hall", closed_cube(24000)));
  EXPECT_NE(info().find("<br>Kept size: 24,000 × 24,000 × 12,000 mm<br>"), std::string::npos) << info();
}

TEST_F(CutToolTest, PlaneControlsMoveThePlaneAndThePreviewFollows) {
  const std::string id = add_box();
  tool->start(id);

  // Flip keeps the other half while the choice still reads Normal side.
  tool->flip_button->click();
  EXPECT_EQ(tool->plane()->normal(), Vector3(0, 0, -1));
  EXPECT_TRUE(tool->normal_side_button->isChecked());
  EXPECT_NEAR(bounds_of(tool->outcome()->front)[5], 10, 1e-9);

  tool->axis_buttons[0]->click();
  EXPECT_EQ(tool->plane()->normal(), Vector3(1, 0, 0));
  tool->offset_field->setValue(5);
  EXPECT_NEAR(tool->plane()->origin().x(), 15, 1e-9);
  EXPECT_NE(info().find("Kept size: 5 × 20 × 20 mm"), std::string::npos) << info();

  // Off the object: nothing crosses, Apply is off, the whole box shows as removed.
  tool->origin_fields[0]->setValue(30);
  Q_EMIT tool->origin_fields[0]->editingFinished();
  EXPECT_EQ(info(), "The plane does not cross the object.");
  EXPECT_FALSE(tool->apply_button->isEnabled());
  ASSERT_EQ(tool->preview_actors().size(), 1u);
  EXPECT_DOUBLE_EQ(tool->preview_actors()[0]->GetProperty()->GetOpacity(), CutTool::REMOVE_OPACITY);
  const std::size_t steps = window->undo_stack.undo_count();
  tool->apply();
  EXPECT_EQ(status().toStdString(), "The plane does not cross the object. Move or tilt it first.");
  EXPECT_EQ(window->undo_stack.undo_count(), steps);

  // A typed normal of zero length puts the current plane back into the fields.
  for (SpinBox* field : tool->normal_fields) field->setValue(0);
  Q_EMIT tool->normal_fields[2]->editingFinished();
  EXPECT_EQ(tool->plane()->normal(), Vector3(1, 0, 0));
  EXPECT_DOUBLE_EQ(tool->normal_fields[0]->value(), 1);

  // Without caps the kept half stays open and the summary has no cap line.
  tool->reset_button->click();
  EXPECT_EQ(tool->plane()->normal(), Vector3(0, 0, 1));
  tool->cap_box->setChecked(false);
  EXPECT_EQ(info().find("Cap"), std::string::npos) << info();
  EXPECT_FALSE(closed_and_consistent(tool->outcome()->front));
  tool->cap_box->setChecked(true);

  tool->both_button->setChecked(true);
  EXPECT_NE(info().find("Keeps both halves as two objects:<br>A (normal side) "), std::string::npos);
  EXPECT_NE(info().find("<br>Cap A: 1 contour(s)"), std::string::npos) << info();
  EXPECT_NE(info().find("<br>Cap B: 1 contour(s)"), std::string::npos) << info();
  ASSERT_EQ(tool->preview_actors().size(), 2u);
  EXPECT_DOUBLE_EQ(tool->preview_actors()[1]->GetProperty()->GetOpacity(), 1.0);
  tool->reset();
  EXPECT_TRUE(tool->normal_side_button->isChecked());
}

TEST_F(CutToolTest, ApplyCommitsEachKeepMode) {
  struct Case {
    QRadioButton* CutTool::*button;
    double zmin, zmax;
    std::size_t objects;
    std::string message;
  };
  const std::vector<Case> cases{
      {&CutTool::normal_side_button, 10, 20, 1, "triangles kept"},
      {&CutTool::opposite_button, 0, 10, 1, "triangles kept"},
      {&CutTool::both_button, 10, 20, 2, "2 objects"},
  };
  for (const Case& c : cases) {
    window->scene.clear();
    const std::string id = add("bracket.stl", closed_cube(20));
    tool->start(id);
    (tool->*c.button)->setChecked(true);
    const std::int64_t kept = tool->outcome()->kept(tool->keep_mode())[0]->GetNumberOfCells();
    tool->apply_button->click();
    settle();
    EXPECT_FALSE(tool->active());
    EXPECT_TRUE(tool->isHidden());
    EXPECT_TRUE(tool->preview_actors().empty());
    EXPECT_TRUE(object_drawn(id));
    ASSERT_EQ(window->scene.size(), c.objects);
    const ObjectPtr object = window->scene.get(id);
    EXPECT_EQ(object->mesh()->GetNumberOfCells(), kept);
    EXPECT_NEAR(bounds_of(object->mesh())[4], c.zmin, 1e-9);
    EXPECT_NEAR(bounds_of(object->mesh())[5], c.zmax, 1e-9);
    EXPECT_TRUE(closed_and_consistent(object->mesh()));
    if (c.objects == 2) {
      EXPECT_EQ(object->name(), "bracket A");
      EXPECT_EQ(window->scene.objects()[1]->name(), "bracket B");
      EXPECT_EQ(*window->undo_stack.undo_label(), "Plane cut (keep both)");
    } else {
      EXPECT_EQ(*window->undo_stack.undo_label(), "Plane cut");
    }
    const std::string what = c.objects == 2 ? c.message : std::to_string(kept) + " " + c.message;
    EXPECT_EQ(status().toStdString(), "Cut applied: " + what + ". Undo with ⌘Z.");
    window->undo_stack.undo();
    EXPECT_EQ(window->scene.size(), 1u);
    EXPECT_EQ(window->scene.get(id)->mesh()->GetNumberOfCells(), 12);
  }
}

TEST_F(CutToolTest, CancelRestoresEverything) {
  const std::string id = add_box();
  const vtkPolyData* mesh = window->scene.get(id)->mesh();
  const std::size_t steps = window->undo_stack.undo_count();
  const std::size_t props = window->plotter->actor_names().size();
  tool->start(id);
  tool->axis_buttons[1]->click();
  tool->offset_field->setValue(-4);
  tool->cancel_button->click();
  EXPECT_FALSE(tool->active());
  EXPECT_TRUE(tool->isHidden());
  EXPECT_EQ(status().toStdString(), "Cut cancelled; nothing was changed");
  EXPECT_TRUE(object_drawn(id));
  EXPECT_TRUE(tool->preview_actors().empty());
  EXPECT_EQ(tool->plane_widget(), nullptr);
  EXPECT_EQ(window->plotter->actor_names().size(), props);
  EXPECT_EQ(window->undo_stack.undo_count(), steps);
  EXPECT_EQ(window->scene.get(id)->mesh(), mesh);
  EXPECT_FALSE(tool->plane().has_value());

  // A change of the object while the panel is open abandons the cut the same way.
  tool->start(id);
  Matrix4 moved = Matrix4::Identity();
  moved(0, 3) = 5;
  window->undo_stack.push(std::make_shared<SetTransformCommand>(id, moved));
  EXPECT_FALSE(tool->active());
  EXPECT_EQ(status().toStdString(), "Cut cancelled; nothing was changed");
  EXPECT_TRUE(object_drawn(id));
}

TEST_F(CutToolTest, ALockedObjectCannotBeCut) {
  const std::string id = add_box();
  tool->start(id);
  window->scene.set_locked(id, true);
  EXPECT_TRUE(tool->active());
  EXPECT_FALSE(tool->apply_button->isEnabled());
  EXPECT_EQ(tool->apply_button->toolTip().toStdString(), "The object is locked: unlock it to cut it");
  // Even when asked, the commit is refused and the panel stays with its preview.
  tool->apply();
  EXPECT_EQ(status().toStdString(), "'box' is locked. Unlock it first.");
  EXPECT_TRUE(tool->active());
  EXPECT_EQ(window->scene.get(id)->mesh()->GetNumberOfCells(), 12);
  window->scene.set_locked(id, false);
  EXPECT_TRUE(tool->apply_button->isEnabled());
  EXPECT_TRUE(tool->apply_button->toolTip().isEmpty());
}

TEST_F(CutToolTest, TheWindowRefusesToStartOnALockedObject) {
  const std::string id = add_box();
  window->scene_list->setCurrentRow(0);
  window->scene.set_locked(id, true);
  QString title, text;
  QTimer::singleShot(0, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      title = box->windowTitle();
      text = box->text();
      box->accept();
    }
  });
  window->cut_action->setEnabled(true);
  window->cut_action->trigger();
  EXPECT_EQ(title.toStdString(), "Plane cut");
  EXPECT_EQ(text.toStdString(), "'box' is locked. Unlock it first.");
  EXPECT_FALSE(tool->active());

  // Transform opens on the same locked object; starting Cut then closes it.
  window->start_transform();
  EXPECT_TRUE(window->transform_tool->active());
  window->scene.set_locked(id, false);
  window->start_cut();
  EXPECT_TRUE(tool->active());
  EXPECT_FALSE(window->transform_tool->active());
  // Starting any panel cancels an open cut.
  window->start_transform();
  EXPECT_FALSE(tool->active());
  EXPECT_EQ(status().toStdString(), "Cut cancelled; nothing was changed");
}

TEST_F(CutToolTest, LivePreviewUpToTheTriangleBound) {
  tool->start(add("at bound", strip(CutTool::LIVE_PREVIEW_MAX_TRIANGLES)));
  EXPECT_TRUE(tool->live());
  tool->start(add("above bound", strip(CutTool::LIVE_PREVIEW_MAX_TRIANGLES + 1)));
  EXPECT_FALSE(tool->live());
}

TEST_F(CutToolTest, PreviewPartsFollowTheObjectsVisibilityAndTheWireframe) {
  const std::string id = add_box();
  window->toggle_wireframe(true);
  tool->start(id);
  ASSERT_EQ(tool->preview_actors().size(), 2u);
  for (const auto& part : tool->preview_actors()) {
    EXPECT_TRUE(part->GetProperty()->GetEdgeVisibility());
    EXPECT_TRUE(part->GetVisibility());
  }
  // Hiding the object in the scene hides the preview with it; showing it again
  // brings back the preview and not the object's own drawing.
  window->scene.set_visible(id, false);
  for (const auto& part : tool->preview_actors()) EXPECT_FALSE(part->GetVisibility());
  window->show_all();
  for (const auto& part : tool->preview_actors()) EXPECT_TRUE(part->GetVisibility());
  EXPECT_FALSE(object_drawn(id));
  window->toggle_wireframe(false);
  EXPECT_FALSE(tool->preview_actors()[0]->GetProperty()->GetEdgeVisibility());

  // The parts are in the object's own coordinates, placed by its display matrix: an
  // object in inches behind a millimetre object is drawn 25.4 times larger.
  tool->cancel();
  const std::string inch = add("inch", closed_cube(1), Units::INCH);
  tool->start(inch);
  double b[6];
  tool->preview_actors()[0]->GetBounds(b);
  EXPECT_NEAR(b[1] - b[0], 25.4, 1e-6);
  EXPECT_NEAR(b[4], 12.7, 1e-6);
}

TEST_F(CutToolTest, StartingFromTheWindowClearsEveryTriangleSelection) {
  const std::string a = add_box("a");
  const std::string b = add_box("b");
  window->selection.select_faces(a, std::vector<std::int64_t>{0, 1});
  window->selection.select_faces(b, std::vector<std::int64_t>{2}, SelectMode::ADD);
  window->scene_list->setCurrentRow(1);
  ASSERT_FALSE(window->selection.objects_with_faces().empty());
  window->cut_action->trigger();
  ASSERT_TRUE(tool->active());
  EXPECT_EQ(*tool->object_id(), b);
  EXPECT_TRUE(window->selection.objects_with_faces().empty());
  EXPECT_TRUE(window->pick_object_action->isChecked());
}

TEST_F(CutToolTest, AChangeOfDisplayUnitResetsThePlaneInTheNewUnit) {
  const std::string inch = add("inch", closed_cube(1), Units::INCH);
  const std::string id = add_box();
  window->scene_list->setCurrentRow(1);
  tool->start(id);
  // In inches the 20 mm box spans 0 to 0.787 in.
  EXPECT_NEAR(tool->plane()->origin().z(), 10 / 25.4, 1e-9);
  EXPECT_EQ(tool->offset_field->suffix(), " in");
  tool->offset_field->setValue(0.2);
  // Removing the inch object at the head of the scene makes millimetres the unit.
  // (The Scene list's rebuild writes the object's status line right after.)
  std::vector<std::string> messages;
  QObject listening;
  QObject::connect(window->statusBar(), &QStatusBar::messageChanged, &listening,
                   [&](const QString& text) { messages.push_back(text.toStdString()); });
  window->undo_stack.push(std::make_shared<RemoveObjectCommand>(inch));
  ASSERT_TRUE(tool->active());
  EXPECT_EQ(tool->plane()->origin(), Vector3(10, 10, 10));
  EXPECT_EQ(tool->offset_field->suffix(), " mm");
  EXPECT_DOUBLE_EQ(tool->offset_field->value(), 0);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "The display unit changed, so the cut plane was reset"),
            messages.end());
  EXPECT_FALSE(object_drawn(id));
}

// A closed sheet of zero thickness: two triangles each way over the same square in
// the XZ plane. A horizontal cut meets it along a contour that encloses no area.
Mesh flat_sheet() {
  MeshBuffers b;
  b.points.resize(4, 3);
  b.points << 0, 0, 0, 10, 0, 0, 10, 0, 10, 0, 0, 10;
  b.triangles.resize(4, 3);
  b.triangles << 0, 1, 2, 0, 2, 3, 0, 2, 1, 0, 3, 2;
  return mesh_from_buffers(b);
}

TEST_F(CutToolTest, ACapThatCannotBeBuiltIsReportedAndTheCutCanStillBeApplied) {
  const std::string id = add("sheet", flat_sheet());
  tool->start(id);
  ASSERT_TRUE(tool->outcome().has_value());
  ASSERT_TRUE(tool->outcome()->crosses());
  EXPECT_NE(info().find("<span style='color:#f0a04b'>⚠ "), std::string::npos) << info();
  EXPECT_TRUE(tool->apply_button->isEnabled());
  tool->apply();
  EXPECT_FALSE(tool->active());
  EXPECT_EQ(*window->undo_stack.undo_label(), "Plane cut");
}

}  // namespace
