#include <gtest/gtest.h>

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QListWidget>
#include <QMessageBox>
#include <QStatusBar>
#include <QTimer>

#include "support/fixtures.h"
#include "support/qt_app.h"
#include "tovrik/main_window.h"
#include "tovrik/panels.h"

using namespace tovrik;
using tovrik::testing::closed_cube;

TOVRIK_QT_TEST_APPLICATION();

namespace {

// A tool dock that records what the window asks of it.
class FakePanel : public ToolPanel {
 public:
  FakePanel(const QString& title, MainWindow* window, bool owns_view = false)
      : ToolPanel(title, window, 300), owns_view_(owns_view) {}

  bool active() const override { return open_; }
  std::optional<std::string> object_id() const override { return object_; }
  bool owns_view() const override { return owns_view_; }
  void close_tool() override {
    if (!open_) return;
    open_ = false;
    object_.reset();
    ++closed;
    if (log != nullptr) log->push_back(windowTitle().toStdString());
    hide();
  }
  void on_scene_event(EventKind, const std::string&) override {}

  void start(const std::optional<std::string>& id) {
    close_tool();
    open_ = true;
    object_ = id;
    show();
    raise();
  }

  int closed = 0;
  std::vector<std::string>* log = nullptr;

 private:
  bool open_ = false;
  bool owns_view_ = false;
  std::optional<std::string> object_;
};

class ToolHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<MainWindow>();
    for (const char* title : {"First", "Second", "Third"}) {
      auto* panel = new FakePanel(title, window.get(), std::string(title) == "Third");
      window->_add_tool_dock(panel);
      window->tool_panels.push_back(panel);
      panels.push_back(panel);
    }
  }

  std::string add_and_select(const std::string& name) {
    const std::string id = window->scene.add(name, closed_cube())->id();
    for (int row = 0; row < window->scene_list->count(); ++row)
      if (window->scene_list->item(row)->data(Qt::UserRole).toString().toStdString() == id)
        window->scene_list->setCurrentRow(row);
    return id;
  }

  // Runs `work`, closing the first message box it opens; returns its title and text.
  std::pair<QString, QString> box_during(const std::function<void()>& work) {
    std::pair<QString, QString> seen;
    QTimer::singleShot(0, [&] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) {
          seen = {box->windowTitle(), box->text()};
          box->accept();
        }
      }
    });
    work();
    return seen;
  }

  std::unique_ptr<MainWindow> window;
  std::vector<FakePanel*> panels;
};

}  // namespace

TEST_F(ToolHostTest, DocksStartHiddenInTheRightArea) {
  for (FakePanel* panel : panels) {
    EXPECT_TRUE(panel->isHidden());
    EXPECT_EQ(window->dockWidgetArea(panel), Qt::RightDockWidgetArea);
    EXPECT_EQ(panel->features(), QDockWidget::NoDockWidgetFeatures);
  }
  EXPECT_EQ(window->_view_owner(), nullptr);
}

TEST_F(ToolHostTest, OnePanelAtATime) {
  const std::string id = add_and_select("Part");
  if (auto got = window->_start_editable("First")) panels[0]->start(*got);
  EXPECT_TRUE(panels[0]->active());
  EXPECT_EQ(panels[0]->object_id(), id);
  if (auto got = window->_start_on_active()) panels[1]->start(*got);
  EXPECT_FALSE(panels[0]->active());
  EXPECT_TRUE(panels[0]->isHidden());
  EXPECT_TRUE(panels[1]->active());
  panels[2]->start(window->_start_on_any());
  int open = 0;
  for (FakePanel* panel : panels) open += panel->active();
  EXPECT_EQ(open, 1);
  window->_close_tools();
  for (FakePanel* panel : panels) EXPECT_FALSE(panel->active());
}

TEST_F(ToolHostTest, LockedObjectIsRefusedWithABoxAndTheOpenPanelStays) {
  const std::string id = add_and_select("Bracket");
  if (auto got = window->_start_on_active()) panels[1]->start(*got);
  window->scene.set_locked(id, true);
  std::optional<std::string> started;
  const auto [title, text] = box_during([&] { started = window->_start_editable("Fill holes"); });
  EXPECT_FALSE(started);
  EXPECT_EQ(title.toStdString(), "Fill holes");
  EXPECT_EQ(text.toStdString(), "'Bracket' is locked. Unlock it first.");
  EXPECT_TRUE(panels[1]->active());
  // Tools that also work on locked objects open on it.
  EXPECT_EQ(window->_start_on_active(), id);
  EXPECT_FALSE(panels[1]->active());
}

TEST_F(ToolHostTest, WithoutAnActiveObjectNothingHappens) {
  window->scene.add("Loose", closed_cube());
  window->scene_list->setCurrentRow(-1);
  panels[1]->start(std::nullopt);
  EXPECT_FALSE(window->_start_editable("Fill holes"));
  EXPECT_FALSE(window->_start_on_active());
  EXPECT_TRUE(panels[1]->active());  // a silent refusal closes nothing
  // A tool that takes any object or none still opens, alone.
  panels[0]->start(window->_start_on_any());
  EXPECT_TRUE(panels[0]->active());
  EXPECT_FALSE(panels[1]->active());
  EXPECT_EQ(panels[0]->object_id(), std::nullopt);
}

TEST_F(ToolHostTest, ViewOwnerIsTheOpenPanelThatOwnsTheView) {
  add_and_select("Part");
  if (auto got = window->_start_on_active()) panels[0]->start(*got);
  EXPECT_EQ(window->_view_owner(), nullptr);
  if (auto got = window->_start_on_active()) panels[2]->start(*got);
  EXPECT_EQ(window->_view_owner(), panels[2]);
  window->_close_tools();
  EXPECT_EQ(window->_view_owner(), nullptr);
}

TEST_F(ToolHostTest, ClosingFollowsToolPanelsOrder) {
  std::vector<std::string> log;
  // Dispatch order is tool_panels' order, not the order the docks were made in.
  auto& order = window->tool_panels;
  std::iter_swap(std::find(order.begin(), order.end(), panels[0]),
                 std::find(order.begin(), order.end(), panels[2]));
  for (FakePanel* panel : panels) {
    panel->log = &log;
    panel->start(std::nullopt);
  }
  window->_close_tools();
  EXPECT_EQ(log, (std::vector<std::string>{"Third", "Second", "First"}));
}

TEST_F(ToolHostTest, LayFlatIsLeftByClosingAndKeptByClosePanels) {
  add_and_select("Part");
  window->lay_flat_action->setChecked(true);
  panels[1]->start(std::nullopt);
  window->_close_panels();
  EXPECT_FALSE(panels[1]->active());
  EXPECT_TRUE(window->lay_flat_action->isChecked());
  if (auto got = window->_start_on_active()) panels[0]->start(*got);
  EXPECT_FALSE(window->lay_flat_action->isChecked());
}

TEST_F(ToolHostTest, StartsThatTakeTheViewForcePickObjects) {
  add_and_select("Part");
  window->pick_triangle_action->setChecked(true);
  if (auto got = window->_start_on_active(false)) panels[0]->start(*got);
  EXPECT_TRUE(window->pick_triangle_action->isChecked());
  if (auto got = window->_start_editable("Sculpt", false, true)) panels[2]->start(*got);
  EXPECT_TRUE(window->pick_object_action->isChecked());
  window->pick_triangle_action->setChecked(true);
  window->_start_without_object(true);
  EXPECT_TRUE(window->pick_object_action->isChecked());
}

TEST_F(ToolHostTest, TriangleModesAreRefusedWhileAViewOwnerIsOpen) {
  add_and_select("Part");
  if (auto got = window->_start_on_active(true)) panels[2]->start(*got);
  window->lasso_action->trigger();
  EXPECT_TRUE(window->pick_object_action->isChecked());
  EXPECT_EQ(window->statusBar()->currentMessage().toStdString(),
            "Close Third before selecting triangles.");
  window->_close_tools();
  window->lasso_action->trigger();
  EXPECT_TRUE(window->lasso_action->isChecked());
}

TEST_F(ToolHostTest, StartThatClearsTrianglesClearsEveryObjectOnlyWhenItPasses) {
  const std::string first = add_and_select("First part");
  const std::string second = add_and_select("Second part");
  const std::vector<std::int64_t> some{0, 1, 2};
  window->selection.select_faces(first, some, SelectMode::ADD);
  window->selection.select_faces(second, some, SelectMode::ADD);
  ASSERT_EQ(window->selection.objects_with_faces().size(), 2u);

  // A start that keeps triangles keeps them.
  EXPECT_EQ(window->_start_editable("Fill holes"), second);
  EXPECT_EQ(window->selection.count(first), 3);

  // A refused start clears nothing.
  window->scene.set_locked(second, true);
  box_during([&] { EXPECT_FALSE(window->_start_editable("Plane cut", true)); });
  EXPECT_EQ(window->selection.objects_with_faces().size(), 2u);

  // A start that clears triangles clears them on every object, not only its own.
  window->scene.set_locked(second, false);
  EXPECT_EQ(window->_start_editable("Plane cut", true), second);
  EXPECT_TRUE(window->selection.objects_with_faces().empty());
  EXPECT_FALSE(window->clear_selection_action->isEnabled());
}
