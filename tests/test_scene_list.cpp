/*
 * Drives a main window's scene through its public calls and checks what its list widget,
 * selection, actors, panels and undo stack show afterwards. Changes run both ways: scene edits
 * must reach the rows, and row ticks, current-row changes and double clicks must reach the scene.
 * A row carries its object's id under Qt::UserRole, which is how the tests match rows with
 * objects. Several tests also pin an order of events, so they clear a log or take a baseline just
 * before the step under test.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QInputDialog>
#include <QTimer>
#include <QDockWidget>
#include <QListWidget>
#include <QToolButton>
#include <QScrollBar>
#include <QSignalSpy>

#include "support/fixtures.h"
#include "support/qt_app.h"
#include "support/window_test.h"
#include "tovrik/welcome.h"

using namespace tovrik;
using namespace tovrik::testing;

TOVRIK_QT_TEST_APPLICATION();

namespace {

class SceneList : public WindowFixture {
 protected:
  // Gives null for an index outside the list, and row_id dereferences the result, so callers must
  // know that the row exists.
  QListWidgetItem* row(int index) { return window->scene_list->item(index); }
  std::string row_id(int index) { return row(index)->data(Qt::UserRole).toString().toStdString(); }
  // An empty string stands for no current row, so a comparison with a real id fails rather than
  // crashes.
  std::string current_id() {
    QListWidgetItem* item = window->scene_list->currentItem();
    return item ? item->data(Qt::UserRole).toString().toStdString() : "";
  }
};

}  // namespace

TEST_F(SceneList, RowsShowNameLockVisibilityAndTooltip) {
  auto part = window->scene.add("part", closed_cube(1));
  auto plate = window->scene.add("plate", grid(30), Units::INCH);
  window->scene.set_locked(plate->id(), true);
  window->scene.set_visible(part->id(), false);

  // Asserted rather than expected, because the lines below dereference both rows.
  ASSERT_EQ(window->scene_list->count(), 2);
  EXPECT_EQ(row_id(0), part->id());
  EXPECT_EQ(row_id(1), plate->id());
  EXPECT_EQ(row(0)->text().toStdString(), "part");
  EXPECT_EQ(row(1)->text().toStdString(), "plate  🔒");
  EXPECT_EQ(row(0)->checkState(), Qt::Unchecked);
  EXPECT_EQ(row(1)->checkState(), Qt::Checked);
  EXPECT_EQ(row(0)->toolTip().toStdString(), "12 triangles, mm. Tick to show, untick to hide.");
  // A grid of 30 has 2 × 30 × 30 = 1,800 triangles, enough to exercise the thousands separator,
  // and the inch unit is shown per object.
  EXPECT_EQ(row(1)->toolTip().toStdString(), "1,800 triangles, in. Tick to show, untick to hide.");
  EXPECT_TRUE(row(0)->flags() & Qt::ItemIsUserCheckable);
  EXPECT_FALSE(row(0)->flags() & Qt::ItemIsEditable);
}

// The lock mark is drawn, not taken from a font: the locked row shows the padlock's
// brass body beside its name, an unlocked row shows none.
TEST_F(SceneList, TheLockMarkIsDrawnVisibly) {
  auto part = window->scene.add("part", closed_cube(1));
  auto plate = window->scene.add("plate", closed_cube(1));
  window->scene.set_locked(plate->id(), true);
  show();
  QApplication::processEvents();
  QListWidget* list = window->scene_list;
  const QImage image = list->viewport()->grab().toImage();
  const double ratio = image.devicePixelRatio();
  auto brass_pixels = [&](int index) {
    const QRect rect = list->visualItemRect(row(index));
    int count = 0;
    for (int y = static_cast<int>(rect.top() * ratio); y < static_cast<int>(rect.bottom() * ratio); ++y)
      for (int x = static_cast<int>(rect.left() * ratio); x < static_cast<int>(rect.right() * ratio); ++x) {
        const QColor c = image.pixelColor(x, y);
        // Each channel may differ by up to 23, which absorbs blending at the edges: red 209 to
        // 255, green 161 to 207, blue 51 to 97. A match adds 1.
        count += std::abs(c.red() - 0xe8) < 24 && std::abs(c.green() - 0xb8) < 24 && std::abs(c.blue() - 0x4a) < 24;
      }
    return count;
  };
  EXPECT_GT(brass_pixels(1), 30) << "the padlock is drawn in the locked row";
  // The unlocked row is the control: it shows that neither the row's background nor its text falls
  // into the brass range.
  EXPECT_EQ(brass_pixels(0), 0);
  EXPECT_EQ(row(1)->text().toStdString(), "plate  🔒");  // the row's text is unchanged
  (void)part;
}

TEST_F(SceneList, RelabellingUpdatesOnlyThatRow) {
  auto a = window->scene.add("a", closed_cube(1));
  auto b = window->scene.add("b", closed_cube(1));
  // The item pointers are kept to compare after the four changes; a rebuilt list would hold other
  // items and leave these dangling.
  QListWidgetItem* first = window->_list_items.at(a->id());
  QListWidgetItem* second = window->_list_items.at(b->id());
  window->scene.replace_mesh(a->id(), grid(2));
  window->scene.rename(a->id(), "renamed");
  window->scene.set_locked(a->id(), true);
  window->scene.set_visible(a->id(), false);
  EXPECT_EQ(window->_list_items.at(a->id()), first);
  EXPECT_EQ(window->_list_items.at(b->id()), second);
  EXPECT_EQ(first->text().toStdString(), "renamed  🔒");
  EXPECT_EQ(first->checkState(), Qt::Unchecked);
  EXPECT_TRUE(first->toolTip().startsWith("8 triangles, mm."));
}

TEST_F(SceneList, TicksShowAndHideEvenLockedObjects) {
  auto part = window->scene.add("part", closed_cube(1));
  window->scene.set_locked(part->id(), true);
  const auto edits = window->_edits;
  // Setting the state on the item makes the list widget emit itemChanged, as a click on the box
  // does, so this enters from the widget's side.
  row(0)->setCheckState(Qt::Unchecked);
  EXPECT_FALSE(part->visible());
  EXPECT_FALSE(window->_actors.at(part->id())->GetVisibility());
  EXPECT_EQ(row(0)->checkState(), Qt::Unchecked);
  EXPECT_GT(window->_edits, edits);  // hiding marks the document modified
  EXPECT_FALSE(window->undo_stack.undo_label().has_value());  // and is no undo step
  row(0)->setCheckState(Qt::Checked);
  EXPECT_TRUE(part->visible());
  EXPECT_TRUE(window->_actors.at(part->id())->GetVisibility());
}

TEST_F(SceneList, CurrentRowChoosesTheActiveObject) {
  // Adding into a list without a current row makes the new last row current.
  auto a = window->scene.add("a", closed_cube(1));
  EXPECT_EQ(window->selection.active_id(), a->id());
  auto b = window->scene.add("b", closed_cube(1));
  auto c = window->scene.add("c", closed_cube(1));
  EXPECT_EQ(window->selection.active_id(), a->id());  // the active object stays

  window->_select(b->id());
  EXPECT_EQ(current_id(), b->id());
  EXPECT_EQ(window->selection.active_id(), b->id());
  EXPECT_EQ(window->selected_id(), b->id());
  // An unknown id is ignored: the previous object stays active instead of the selection being
  // cleared.
  window->_select("no such object");
  EXPECT_EQ(window->selection.active_id(), b->id());

  // Reordering rebuilds the list and keeps the active object.
  window->scene.move(b->id(), 0);
  // The order is now b, a, c.
  EXPECT_EQ(row_id(0), b->id());
  EXPECT_EQ(current_id(), b->id());
  EXPECT_EQ(window->selection.active_id(), b->id());

  // Removing another object keeps it; removing it makes the last row current.
  window->scene.remove(a->id());
  EXPECT_EQ(window->selection.active_id(), b->id());
  window->scene.remove(b->id());
  EXPECT_EQ(current_id(), c->id());
  EXPECT_EQ(window->selection.active_id(), c->id());
  // The colour has to follow as well, although c became active through a removal and not through a
  // direct selection.
  EXPECT_EQ(actor_colour(window->_actors.at(c->id())), QColor(ACTIVE_COLOR));
  window->scene.remove(c->id());
  EXPECT_EQ(window->scene_list->count(), 0);
  EXPECT_FALSE(window->selection.active_id().has_value());
}

TEST_F(SceneList, OnlyTriangleChangesCountAsEdits) {
  auto a = window->scene.add("a", closed_cube(1));
  auto b = window->scene.add("b", closed_cube(1));
  // Taken after the adds, so that only the selection calls below can move the counter.
  auto edits = window->_edits;
  window->_select(b->id());
  window->_select(a->id());
  EXPECT_EQ(window->_edits, edits);
  window->selection.select_faces(a->id(), std::vector<std::int64_t>{0, 1});
  EXPECT_EQ(window->_edits, edits + 1);
  window->selection.clear_faces(a->id());
  EXPECT_EQ(window->_edits, edits + 2);
}

TEST_F(SceneList, SelectionIsDroppedBeforePanelsSeeTheNewMesh) {
  std::vector<std::string> log;
  auto* panel = new RecordingPanel(window.get(), "panel", log);
  window->tool_panels = {panel};
  auto part = window->scene.add("part", closed_cube(1));
  window->selection.select_faces(part->id(), std::vector<std::int64_t>{0});
  // Both start at values that fail the checks below, so the test cannot pass if the changed event
  // never arrives.
  std::int64_t seen_count = -1;
  bool overlay_seen = true;
  panel->on_event = [&](EventKind kind, const std::string& id) {
    if (kind != EventKind::changed) return;
    seen_count = window->selection.count(id);
    overlay_seen = window->_overlays.count(id) != 0;
  };
  // Adding the object and selecting a face may have logged events already; only those of the
  // replacement count.
  log.clear();
  window->scene.replace_mesh(part->id(), closed_cube(2));
  EXPECT_EQ(seen_count, 0);
  EXPECT_FALSE(overlay_seen);
  // The selection event comes first, so a panel handling the change never reads face numbers that
  // belong to the old mesh.
  EXPECT_EQ(log, (std::vector<std::string>{"panel selection", "panel changed"}));
}

TEST_F(SceneList, BatchRebuildsTheListOnce) {
  window->scene.add("first", closed_cube(1));
  // Created after the first add, so it counts only resets caused by the batch.
  QSignalSpy resets(window->scene_list->model(), &QAbstractItemModel::modelReset);
  {
    // The guard needs a name: it defers the rebuild until the end of the block, and a temporary
    // would end at once.
    auto batch = window->_one_redraw();
    window->scene.add("a", closed_cube(1));
    window->scene.add("b", closed_cube(1));
    window->scene.add("c", closed_cube(1));
    EXPECT_EQ(window->scene_list->count(), 1);
    EXPECT_TRUE(window->_list_stale);
  }
  EXPECT_EQ(resets.count(), 1);
  EXPECT_EQ(window->scene_list->count(), 4);
  EXPECT_FALSE(window->_list_stale);
}

TEST_F(SceneList, RemovingAnotherObjectKeepsTheScrollPosition) {
  show();
  std::vector<ObjectPtr> parts;
  {
    auto batch = window->_one_redraw();
    for (int i = 0; i < 60; ++i) parts.push_back(window->scene.add("part " + std::to_string(i), closed_cube(1)));
  }
  window->_select(parts[30]->id());
  QScrollBar* bar = window->scene_list->verticalScrollBar();
  // Without overflow the scroll value would be 0 before and after, and the comparison would prove
  // nothing.
  ASSERT_GT(bar->maximum(), 0);
  // Set after the selection, which may itself scroll. Halfway leaves room for the maximum to
  // shrink by a row without clamping the value.
  bar->setValue(bar->maximum() / 2);
  const int scroll = bar->value();
  window->scene.remove(parts[59]->id());
  EXPECT_EQ(bar->value(), scroll);
  EXPECT_EQ(window->selection.active_id(), parts[30]->id());
}

TEST_F(SceneList, DockHoldsTheListAndTheLockUpDownRemoveButtons) {
  EXPECT_EQ(window->scene_dock->windowTitle(), "Scene");
  EXPECT_EQ(window->dockWidgetArea(window->scene_dock), Qt::LeftDockWidgetArea);
  EXPECT_FALSE(window->scene_dock->features() & QDockWidget::DockWidgetFloatable);
  std::vector<QAction*> shown;
  // The search is recursive, so buttons without a default action or outside the list's own parent,
  // such as the dock's title bar buttons, are filtered out.
  for (QToolButton* button : window->scene_dock->findChildren<QToolButton*>())
    if (button->defaultAction() != nullptr && button->parentWidget() == window->scene_list->parentWidget())
      shown.push_back(button->defaultAction());
  EXPECT_EQ(shown, (std::vector<QAction*>{window->lock_action, window->move_up_action,
                                          window->move_down_action, window->remove_action}));
}

TEST_F(SceneList, AnotherActiveObjectClosesAPanelThatOwnsTheView) {
  std::vector<std::string> log;
  auto* owner = new RecordingPanel(window.get(), "cut", log);
  auto* other = new RecordingPanel(window.get(), "smooth", log);
  owner->owner = true;
  window->tool_panels = {owner, other};
  auto a = window->scene.add("a", closed_cube(1));
  auto b = window->scene.add("b", closed_cube(1));
  window->_select(a->id());

  // A panel that works on its own object stays open.
  other->open = true;
  // The panel keeps working on a while b becomes active; with no view owner open, nothing forces
  // it to close.
  other->object = a->id();
  window->_select(b->id());
  EXPECT_TRUE(other->open);
  EXPECT_EQ(window->selection.active_id(), b->id());

  // The view owner closes every panel before the new object becomes active.
  other->object = b->id();
  owner->open = true;
  owner->object = b->id();
  log.clear();
  // Selecting the object that is already active closes nothing and logs nothing, as the exact log
  // at the end confirms.
  window->_select(b->id());
  EXPECT_TRUE(owner->open);
  window->_select(a->id());
  EXPECT_FALSE(owner->open);
  EXPECT_FALSE(other->open);
  EXPECT_EQ(window->selection.active_id(), a->id());
  // Panels close in tool_panels order, and only then do they hear of the new selection.
  EXPECT_EQ(log, (std::vector<std::string>{"cut closed", "smooth closed", "cut selection", "smooth selection"}));
}

TEST_F(SceneList, DoubleClickOnARowAsksForTheNameOnce) {
  auto part = window->scene.add("part", closed_cube(1));
  int dialogs = 0;
  // The name dialog is modal and blocks inside the emit below, so the answer must come from a
  // timer running in the dialog's own event loop.
  QTimer closer;
  closer.setInterval(20);
  QObject::connect(&closer, &QTimer::timeout, [&] {
    // The cast gives null while no input dialog is up, and that tick does nothing. Each dialog is
    // accepted when found, so the counter equals the number of dialogs.
    if (auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget())) {
      ++dialogs;
      dialog->setTextValue("renamed");
      dialog->accept();
    }
  });
  closer.start();
  Q_EMIT window->scene_list->itemDoubleClicked(row(0));
  closer.stop();
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(part->name(), "renamed");
  // Renaming is an undo step, unlike showing and hiding.
  EXPECT_EQ(window->undo_stack.undo_label(), std::optional<std::string>("Rename part"));
}

TEST_F(SceneList, AnObjectInTheSceneHidesTheWelcomePanel) {
  window->welcome->show();
  // isHidden reads the panel's own flag, so the check does not depend on the window being on
  // screen.
  ASSERT_FALSE(window->welcome->isHidden());
  window->scene.add("part", closed_cube(1));
  EXPECT_TRUE(window->welcome->isHidden());
}
