/*
 * Checks the main window's actions: where they appear in the menus and bars, which keys reach
 * them, when they are enabled, and what their texts say as the scene, selection, lock and undo
 * stack change. Most tests build a fresh MainWindow through the fixture, change its scene or
 * selection directly, and then read the state of the actions, with no step in between to refresh
 * them. Tests that send key presses must first show and activate the window. The shortcut list is
 * checked twice, as rows from shortcut_rows and as the table in ShortcutsDialog, and the two must
 * agree on 39 keyboard rows.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QDockWidget>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStatusBar>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <numeric>

#include "support/fixtures.h"
#include "support/qt_app.h"
#include "tovrik/dialogs.h"
#include "tovrik/hollow_tool.h"
#include "tovrik/main_window.h"
#include "tovrik/measure_tool.h"
#include "tovrik/placement.h"
#include "tovrik/rebuild_tool.h"

using namespace tovrik;
using tovrik::testing::closed_cube;

TOVRIK_QT_TEST_APPLICATION();

namespace {

// Gives each test its own window, so scene, selection and undo history start empty. The window is
// built but not shown, which is enough for reading action states and spares most tests the wait
// for the window system.
class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<MainWindow>();
    window->resize(1000, 700);
  }

  // Shortcuts of the window context reach only the active window.
  void show_active() {
    // The order matters: a window has to be exposed before it can be activated, and key presses
    // sent before activation would find no window shortcut. A failed ASSERT_TRUE here leaves this
    // helper, not the test that called it.
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->activateWindow();
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  }

  // Selects an object the way a user does, by making its row current, so that the window's own
  // handlers run. Rows are matched by the id kept under Qt::UserRole, not by their label, since
  // names can repeat. An id with no row leaves the selection as it was.
  void select(const std::string& id) {
    for (int row = 0; row < window->scene_list->count(); ++row)
      if (window->scene_list->item(row)->data(Qt::UserRole).toString().toStdString() == id)
        window->scene_list->setCurrentRow(row);
  }

  std::unique_ptr<MainWindow> window;
};

// "-" for a separator, "name >" for a submenu.
std::vector<std::string> entries(QMenu* menu) {
  // Flattens one level of a menu into text, so that a whole menu can be compared in a single check
  // that covers order, separators and wording. Submenus are marked but not entered; a test calls
  // this again on the submenu to see inside.
  std::vector<std::string> texts;
  for (QAction* action : menu->actions()) {
    if (action->isSeparator())
      texts.push_back("-");
    else if (action->menu() != nullptr)
      texts.push_back(action->text().toStdString() + " >");
    else
      texts.push_back(action->text().toStdString());
  }
  return texts;
}

// The title is compared with its mnemonic mark, so "&View" matches and "View" does not. The result
// is null when no title fits, so callers that use the menu afterwards should know it exists.
QMenu* menu_titled(QMenuBar* bar, const QString& title) {
  for (QAction* action : bar->actions())
    if (action->text() == title) return action->menu();
  return nullptr;
}

}  // namespace

// Titles are checked first and as one list, so a missing, extra or moved menu shows up before the
// entries are compared menu by menu.
TEST_F(ActionsTest, MenusInOrderWithTheirEntries) {
  QMenuBar* bar = window->menuBar();
  std::vector<std::string> titles;
  for (QAction* action : bar->actions()) titles.push_back(action->text().toStdString());
  EXPECT_EQ(titles, (std::vector<std::string>{"&File", "&Edit", "&Object", "&Tools", "&Repair",
                                               "&Sculpt", "&Combine", "O&ptimize", "&View",
                                               "&Help"}));

  // Labels are compared exactly, including the single "…" character that marks entries which ask
  // for more; three dots would not match.
  const std::vector<std::pair<QString, std::vector<std::string>>> expected{
      {"&File",
       {"New project", "Open project…", "Save project", "Save project as…", "-", "Open mesh…",
        "Export selected mesh…", "Export visible objects as 3MF…", "-", "E&xit"}},
      {"&Edit",
       {"Undo", "Redo", "-", "Pick objects", "Pick triangles", "Pick regions", "Lasso select",
        "Brush select", "Select hidden triangles too", "-", "Invert selection", "Grow selection",
        "Shrink selection", "Clear selection", "-", "Delete selected triangles",
        "Extract selected triangles"}},
      {"&Object",
       {"Add shape…", "Add text…", "Duplicate", "Rename…", "-", "Drop to bed", "Lay flat on face",
        "-", "Lock", "Up", "Down", "-", "Hide selected", "Hide others", "Show all", "-",
        "Remove"}},
      {"&Tools",
       {"Transform…", "Plane cut…", "Split into parts", "Hollow / Thicken…", "-", "Measure…",
        "Compare with another object…"}},
      {"&Repair",
       {"Auto repair…", "-", "Find holes…", "Clean up mesh…", "Remove islands…", "Flip normals",
        "Fix self-intersections…", "Make solid…", "Analyze mesh…", "Printability check…"}},
      {"&Sculpt", {"Sculpt brushes…"}},
      {"&Combine", {"Boolean (union / difference / intersection)…", "Auto-Fit overlapping parts…"}},
      {"O&ptimize", {"Reduce triangles…", "Smooth…", "Remesh…"}},
      {"&View",
       {"Fit view", "Frame selected", "Standard views >", "Orthographic", "-", "Show grid",
        "Show axes", "Show wireframe", "-", "Scene panel", "-", "Save screenshot…"}},
#ifdef Q_OS_MACOS
      {"&Help",
       {"User guide", "Keyboard and mouse shortcuts", "Welcome panel", "-", "About Tovrik",
        "About Tovrik"}},
#else
      {"&Help",
       {"User guide", "Keyboard and mouse shortcuts", "Welcome panel", "-", "About Tovrik"}},
#endif
  };
  // The null check is an ASSERT because entries would otherwise follow a null menu; a wrong entry
  // list is an EXPECT, so the remaining menus are still compared.
  for (const auto& [title, items] : expected) {
    QMenu* menu = menu_titled(bar, title);
    ASSERT_NE(menu, nullptr) << title.toStdString();
    EXPECT_EQ(entries(menu), items) << title.toStdString();
  }

  // The loop keeps the last submenu it meets. The comparison above allows just one in this menu,
  // "Standard views >", so that is the one found.
  QMenu* views = nullptr;
  for (QAction* action : menu_titled(bar, "&View")->actions())
    if (action->menu() != nullptr) views = action->menu();
  ASSERT_NE(views, nullptr);
  EXPECT_EQ(entries(views),
            (std::vector<std::string>{"Front view", "Back view", "Right view", "Left view",
                                      "Top view", "Bottom view", "Isometric view"}));
  // The order of view_actions matters beyond this menu: the shortcut test reaches the views by
  // index, from 0 for the front to 6 for the isometric view.
  EXPECT_EQ(views->actions().toVector(), QList<QAction*>(window->view_actions.begin(),
                                                         window->view_actions.end()).toVector());
  // The menus show the window's own actions.
  EXPECT_TRUE(menu_titled(bar, "&Edit")->actions().contains(window->undo_action));
  EXPECT_EQ(window->scene_dock->toggleViewAction()->text(), "Scene panel");
  // Qt moves an action with AboutRole into the application menu on macOS, while NoRole keeps the
  // other one in Help. That is why two entries with the same text exist there and the roles have
  // to differ.
  EXPECT_EQ(window->about_action->menuRole(), QAction::NoRole);
  EXPECT_EQ(window->app_about_action->menuRole(), QAction::AboutRole);
}

// Fixes the state of a window nobody has touched yet. Object picking, the grid and the axes start
// on; the other checkable actions in the table start off.
TEST_F(ActionsTest, CheckStatesAndGroupsAtTheStart) {
  struct Case {
    QAction* action;
    bool checkable;
    bool checked;
  };
  // The last four rows are plain commands, included to show that they are not checkable and so
  // keep their icon in the menus.
  const std::vector<Case> cases{
      {window->pick_object_action, true, true},   {window->pick_triangle_action, true, false},
      {window->pick_region_action, true, false},  {window->lasso_action, true, false},
      {window->brush_action, true, false},        {window->select_hidden_action, true, false},
      {window->ortho_action, true, false},        {window->grid_action, true, true},
      {window->axes_action, true, true},          {window->edges_action, true, false},
      {window->lock_action, true, false},         {window->lay_flat_action, true, false},
      {window->undo_action, false, false},        {window->fit_action, false, false},
      {window->duplicate_action, false, false},   {window->flip_action, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.action->isCheckable(), c.checkable) << c.action->text().toStdString();
    EXPECT_EQ(c.action->isChecked(), c.checked) << c.action->text().toStdString();
    // Menus show a check mark, not the bars' icon, for what can be checked.
    EXPECT_EQ(c.action->isIconVisibleInMenu(), !c.checkable) << c.action->text().toStdString();
  }
  // Exclusiveness is asserted before the trigger below, because that is what makes choosing the
  // lasso uncheck object picking without further code in the test.
  ASSERT_TRUE(window->pick_mode_group->isExclusive());
  EXPECT_EQ(window->pick_mode_group->actions(),
            (QList<QAction*>{window->pick_object_action, window->pick_triangle_action,
                             window->pick_region_action, window->lasso_action,
                             window->brush_action}));
  // trigger() acts like a click, so it goes through the group; the group must then name the lasso
  // as its one checked action.
  window->lasso_action->trigger();
  EXPECT_FALSE(window->pick_object_action->isChecked());
  EXPECT_EQ(window->pick_mode_group->checkedAction(), window->lasso_action);

  // Delete selection sits on the window itself and in no menu.
  EXPECT_TRUE(window->actions().contains(window->delete_action));
  // findChildren searches the whole tree under the bar, so submenus are covered as well as the top
  // menus.
  for (QMenu* menu : window->menuBar()->findChildren<QMenu*>())
    EXPECT_FALSE(menu->actions().contains(window->delete_action));

  // The property holds a fixed description, needed because the text of these two actions changes
  // with the step they would undo or redo.
  EXPECT_EQ(window->undo_action->property(HELP_TEXT_PROPERTY).toString(), "Undo the last edit");
  EXPECT_EQ(window->redo_action->property(HELP_TEXT_PROPERTY).toString(),
            "Redo the last undone edit");
  EXPECT_EQ(window->cut_action->toolTip(), "Cut the selected object with a draggable plane");
}

// The bars are described by data in the window, and this test reads that data, not the widgets
// drawn from it. Each entry is turned into an "icon:label:action" string so that a wrong icon,
// label or action shows in one comparison.
TEST_F(ActionsTest, GroupsForTheBars) {
  // This is an ASSERT so that a wrong number of groups stops the test at once with a clear count.
  ASSERT_EQ(window->top_bar_groups.size(), 8u);
  std::vector<std::vector<std::string>> labels;
  for (const auto& group : window->top_bar_groups) {
    labels.emplace_back();
    for (const auto& entry : group) {
      // An entry is either a button or a bare widget. The brush-size box is the one widget
      // expected, and it stands alone in the last group.
      if (const auto* button = std::get_if<TopBarButton>(&entry)) {
        const auto& [icon, label, action] = *button;
        labels.back().push_back(icon.toStdString() + ":" + label.toStdString() + ":" +
                                action->text().toStdString());
      } else {
        EXPECT_EQ(std::get<QWidget*>(entry), window->brush_box);
        labels.back().push_back("brush box");
      }
    }
  }
  const std::vector<std::vector<std::string>> expected{
      {"open:Open:Open mesh…", "export:Export:Export selected mesh…"},
      {"transform:Transform:Transform…", "cut:Cut:Plane cut…", "split:Split:Split into parts",
       "lay_flat:Lay Flat:Lay flat on face"},
      {"autorepair:Auto Repair:Auto repair…", "fill_holes:Fill Holes:Find holes…",
       "cleanup:Clean Up:Clean up mesh…", "islands:Islands:Remove islands…"},
      {"reduce:Reduce:Reduce triangles…", "smooth:Smooth:Smooth…", "remesh:Remesh:Remesh…",
       "sculpt:Sculpt:Sculpt brushes…"},
      {"boolean:Boolean:Boolean (union / difference / intersection)…",
       "autofit:Auto-Fit:Auto-Fit overlapping parts…"},
      {"printcheck:Print Check:Printability check…", "measure:Measure:Measure…"},
      {"fit:Fit View:Fit view", "ortho:Ortho:Orthographic", "grid:Grid:Show grid",
       "wireframe:Wireframe:Show wireframe"},
      {"brush box"},
  };
  EXPECT_EQ(labels, expected);

  // The tool strip holds icon and action pairs with no label of their own, so the action's text
  // stands in for it here.
  std::vector<std::vector<std::string>> strip;
  for (const auto& group : window->tool_strip_groups) {
    strip.emplace_back();
    for (const auto& [icon, action] : group)
      strip.back().push_back(icon.toStdString() + ":" + action->text().toStdString());
  }
  EXPECT_EQ(strip, (std::vector<std::vector<std::string>>{
                       {"pick_object:Pick objects", "pick_triangle:Pick triangles",
                        "pick_region:Pick regions", "lasso:Lasso select", "brush:Brush select",
                        "invert:Invert selection", "clear:Clear selection",
                        "delete:Delete selected triangles", "extract:Extract selected triangles"},
                       {"hidden:Select hidden triangles too", "grow:Grow selection",
                        "shrink:Shrink selection"},
                       {"undo:Undo", "redo:Redo"}}));

  // The brush-size box: 4 to 300 px, starting at 30, disabled until Brush select.
  EXPECT_FALSE(window->brush_box->isEnabled());
  // The range and start value are user-visible limits: a value outside 4 to 300 cannot be set in
  // the box.
  EXPECT_EQ(window->brush_size->minimum(), 4);
  EXPECT_EQ(window->brush_size->maximum(), 300);
  EXPECT_EQ(window->brush_size->value(), 30);
  EXPECT_EQ(window->brush_size->suffix(), " px");
  EXPECT_EQ(window->brush_size->toolTip(), "Brush radius on screen");
}

// Sends real key presses and counts which actions fire. It guards against two actions sharing a
// key, a key bound to the wrong action, and a shortcut added without a row in the table below.
TEST_F(ActionsTest, EveryShortcutReachesItsAction) {
  show_active();
  // Every action enabled, and cut off from its command: only the dispatch is tested.
  const QList<QAction*> all = window->findChildren<QAction*>();
  // A disabled action ignores its shortcut, so without enabling them most keys would reach nothing
  // in an empty scene. Disconnecting keeps the presses from opening dialogs or changing the scene,
  // which would disturb the keys that follow.
  for (QAction* action : all) {
    action->setEnabled(true);
    QObject::disconnect(action, &QAction::triggered, nullptr, nullptr);
    QObject::disconnect(action, &QAction::toggled, nullptr, nullptr);
  }
  MainWindow& w = *window;
  // There are 40 rows for 39 actions, since Del and Backspace both belong to delete_action.
  // Standard keys such as QKeySequence::Save are resolved for the platform the test runs on.
  const std::vector<std::pair<QKeySequence, QAction*>> cases{
      {QKeySequence::New, w.new_project_action},
      {QKeySequence("Ctrl+Shift+O"), w.open_project_action},
      {QKeySequence::Save, w.save_project_action},
      {QKeySequence::Open, w.open_action},
      {QKeySequence("Ctrl+Shift+S"), w.export_action},
      {QKeySequence::Undo, w.undo_action},
      {QKeySequence::Redo, w.redo_action},
      {QKeySequence("Ctrl+]"), w.grow_action},
      {QKeySequence("Ctrl+["), w.shrink_action},
      {QKeySequence("Ctrl+E"), w.extract_action},
      {QKeySequence("Del"), w.delete_action},
      {QKeySequence("Backspace"), w.delete_action},
      {QKeySequence("Ctrl+I"), w.invert_action},
      {QKeySequence("Escape"), w.clear_selection_action},
      {QKeySequence("F"), w.fit_action},
      {QKeySequence("Shift+F"), w.frame_selected_action},
      {QKeySequence("1"), w.view_actions[0]},
      {QKeySequence("Ctrl+1"), w.view_actions[1]},
      {QKeySequence("3"), w.view_actions[2]},
      {QKeySequence("Ctrl+3"), w.view_actions[3]},
      {QKeySequence("7"), w.view_actions[4]},
      {QKeySequence("Ctrl+7"), w.view_actions[5]},
      {QKeySequence("0"), w.view_actions[6]},
      {QKeySequence("5"), w.ortho_action},
      {QKeySequence("G"), w.grid_action},
      {QKeySequence("H"), w.hide_selected_action},
      {QKeySequence("Shift+H"), w.hide_others_action},
      {QKeySequence("Alt+H"), w.show_all_action},
      {QKeySequence::HelpContents, w.shortcuts_action},
      {QKeySequence("Ctrl+Shift+P"), w.printcheck_action},
      {QKeySequence("C"), w.cut_action},
      {QKeySequence("T"), w.transform_action},
      {QKeySequence("Ctrl+Shift+H"), w.holes_action},
      {QKeySequence("S"), w.sculpt_action},
      {QKeySequence("Ctrl+B"), w.boolean_action},
      {QKeySequence("Ctrl+D"), w.duplicate_action},
      {QKeySequence("F2"), w.rename_action},
      {QKeySequence("B"), w.drop_action},
      {QKeySequence("L"), w.lay_flat_action},
      {QKeySequence("M"), w.measure_action},
  };
  std::map<QAction*, std::unique_ptr<QSignalSpy>> spies;
  // The spies are made after the disconnect loop, because that loop cuts every receiver of
  // triggered and would have silenced them too.
  for (QAction* action : all) spies[action] = std::make_unique<QSignalSpy>(action, &QAction::triggered);
  for (const auto& [key, target] : cases) {
    // Counts are cleared before each key, so they belong to that key alone: the target must reach
    // 2 and the rest must stay at 0.
    for (auto& [action, spy] : spies) spy->clear();
    // Pressed twice: an ambiguous key would reach its action at most every other time.
    QTest::keySequence(window.get(), key);
    QTest::keySequence(window.get(), key);
    for (auto& [action, spy] : spies)
      EXPECT_EQ(spy->count(), action == target ? 2 : 0)
          << key.toString().toStdString() << " reached " << action->text().toStdString();
    // A key with Alt could open a menu instead of firing its action, and an open popup would
    // swallow the keys after it.
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << key.toString().toStdString();
  }
  // Every shortcut of the window is in the table.
  std::set<QAction*> listed;
  // This is the reverse check: the loop above proves that the listed keys work, and this one finds
  // actions with a shortcut that nobody listed.
  for (const auto& entry : cases) listed.insert(entry.second);
  for (QAction* action : all)
    if (!action->shortcuts().isEmpty())
      EXPECT_TRUE(listed.count(action)) << action->text().toStdString();
}

// Alt+H is also the mnemonic of the "&Help" menu, so both could claim the key. The test asks that
// Show all wins on each press and that the menu title still carries its mnemonic.
TEST_F(ActionsTest, AltHShowsAllEveryTimeAndTheHelpMenuKeepsItsTitle) {
  show_active();
  auto a = window->scene.add("a", closed_cube());
  auto b = window->scene.add("b", closed_cube());
  // Qt reports a shortcut it found ambiguous as a warning.
  static QStringList warnings;
  // The list is static because the message handler is a plain function pointer and its lambda
  // cannot capture a local. A static outlives the test, so it is emptied in case the test runs
  // again in the same process.
  warnings.clear();
  const QtMessageHandler previous = qInstallMessageHandler(
      [](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type == QtWarningMsg) warnings << message;
      });
  // Several presses are needed because an ambiguous key can alternate between its claimants and
  // look right once. Both objects are hidden again each time, so a press that does nothing cannot
  // pass on the result of an earlier one.
  for (int press = 0; press < 4; ++press) {
    window->scene.set_visible(a->id(), false);
    window->scene.set_visible(b->id(), false);
    QTest::keyClick(window.get(), Qt::Key_H, Qt::AltModifier);
    EXPECT_TRUE(a->visible()) << "press " << press;
    EXPECT_TRUE(b->visible()) << "press " << press;
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "press " << press;
  }
  // The earlier handler is put back before the check on the warnings, so that later messages go to
  // their usual place. The checks in the loop are EXPECTs, so a failure there still reaches this
  // line.
  qInstallMessageHandler(previous);
  EXPECT_TRUE(warnings.filter("Ambiguous").isEmpty()) << warnings.join("\n").toStdString();
  EXPECT_NE(menu_titled(window->menuBar(), "&Help"), nullptr);
}

// With an empty scene, actions that need an object or an undo step must be off. Actions that add,
// open, save or change the view stay on.
TEST_F(ActionsTest, EnablingRulesWithoutAnObject) {
  MainWindow& w = *window;
  const std::vector<QAction*> disabled{
      w.export_action,      w.lock_action,         w.move_up_action,      w.move_down_action,
      w.remove_action,      w.invert_action,       w.analyze_action,      w.printcheck_action,
      w.frame_selected_action, w.hide_selected_action, w.hide_others_action, w.cut_action,
      w.split_action,       w.transform_action,    w.holes_action,        w.cleanup_action,
      w.islands_action,     w.autorepair_action,   w.reduce_action,       w.smooth_action,
      w.remesh_action,      w.sculpt_action,       w.duplicate_action,    w.rename_action,
      w.drop_action,        w.make_solid_action,   w.hollow_action,       w.intersections_action,
      w.flip_action,        w.lay_flat_action,     w.compare_action,      w.undo_action,
      w.redo_action};
  for (QAction* action : disabled) EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
  // Boolean, Auto-Fit and Measure are listed here although the scene is empty: they do not depend
  // on a selected object to be enabled. delete_action is also on, unlike delete_faces_action,
  // which waits for selected triangles.
  const std::vector<QAction*> enabled{
      w.new_project_action, w.open_project_action, w.save_project_action,
      w.save_project_as_action, w.open_action, w.export_3mf_action, w.pick_object_action,
      w.lasso_action, w.select_hidden_action, w.delete_action, w.add_shape_action,
      w.add_text_action, w.boolean_action, w.autofit_action, w.measure_action, w.fit_action,
      w.view_actions[0], w.view_actions[6], w.ortho_action, w.grid_action, w.show_all_action,
      w.shortcuts_action, w.about_action};
  for (QAction* action : enabled) EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
  EXPECT_FALSE(w.lock_action->isChecked());
  EXPECT_FALSE(w.lay_flat_action->isChecked());
}

// Walks one window through a chain of states: no selection, one object, two objects, locked,
// unlocked and empty again. The steps build on each other, so their order cannot be changed
// freely.
TEST_F(ActionsTest, EnablingRulesFollowTheSelectedObjectAndItsLock) {
  MainWindow& w = *window;
  auto part = w.scene.add("part", closed_cube(10));
  w.scene_list->setCurrentItem(nullptr);  // the new row became current
  // An object but no selected one: only Lay flat joins.
  EXPECT_TRUE(w.lay_flat_action->isEnabled());
  EXPECT_FALSE(w.transform_action->isEnabled());

  select(part->id());
  for (QAction* action : {w.transform_action, w.cut_action, w.remove_action, w.drop_action,
                          w.flip_action, w.duplicate_action, w.export_action, w.lock_action})
    EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
  // One object: Compare waits for a second; Up and Down have nowhere to go.
  EXPECT_FALSE(w.compare_action->isEnabled());
  EXPECT_FALSE(w.move_up_action->isEnabled());
  EXPECT_FALSE(w.move_down_action->isEnabled());
  EXPECT_EQ(w.statusBar()->currentMessage().toStdString(),
            "part — 8 vertices, 12 triangles, units: mm");

  // The checks below rely on the first object staying selected when a second is added: it is then
  // row 0 of 2, so it can move down but not up. Selecting the second one turns this round.
  auto second = w.scene.add("second", closed_cube(10), Units::INCH);
  EXPECT_TRUE(w.compare_action->isEnabled());
  EXPECT_FALSE(w.move_up_action->isEnabled());
  EXPECT_TRUE(w.move_down_action->isEnabled());
  select(second->id());
  EXPECT_TRUE(w.move_up_action->isEnabled());
  EXPECT_FALSE(w.move_down_action->isEnabled());
  EXPECT_EQ(w.statusBar()->currentMessage().toStdString(),
            "second — 8 vertices, 12 triangles, units: in");

  // Locking disables what the lock forbids at once; the rest stays usable.
  w.scene.set_locked(second->id(), true);
  EXPECT_TRUE(w.lock_action->isChecked());
  for (QAction* action :
       {w.remove_action, w.cut_action, w.split_action, w.holes_action, w.cleanup_action,
        w.islands_action, w.autorepair_action, w.reduce_action, w.smooth_action, w.remesh_action,
        w.sculpt_action, w.drop_action, w.make_solid_action, w.hollow_action,
        w.intersections_action, w.flip_action})
    EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
  // Transform, Duplicate and Rename stay enabled on a locked object, while Drop to bed, which
  // moves it, is among those disabled above. The lock action itself must stay on, or the object
  // could not be unlocked from the menu.
  for (QAction* action :
       {w.export_action, w.lock_action, w.move_up_action, w.invert_action, w.analyze_action,
        w.printcheck_action, w.frame_selected_action, w.hide_selected_action,
        w.hide_others_action, w.transform_action, w.duplicate_action, w.rename_action,
        w.compare_action})
    EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();

  // The lock's check mark follows the object without pushing a command.
  w.scene.set_locked(second->id(), false);
  EXPECT_FALSE(w.lock_action->isChecked());
  EXPECT_TRUE(w.remove_action->isEnabled());
  // The lock was changed on the scene directly, so the undo stack must be empty. A label here
  // would mean that updating the check mark had been taken for a click by the user.
  EXPECT_FALSE(w.undo_stack.undo_label().has_value());

  // Emptying the scene leaves the Lay flat mode.
  w.lay_flat_action->setChecked(true);
  // Removing one of two objects still leaves something to lay flat, so the mode stays on. The
  // second removal empties the scene and must end it.
  w.scene.remove(part->id());
  EXPECT_TRUE(w.lay_flat_action->isChecked());
  w.scene.remove(second->id());
  EXPECT_FALSE(w.lay_flat_action->isChecked());
  EXPECT_FALSE(w.lay_flat_action->isEnabled());
  EXPECT_FALSE(w.lock_action->isChecked());
}

TEST_F(ActionsTest, UndoAndRedoNameTheirStep) {
  MainWindow& w = *window;
  auto part = w.scene.add("part", closed_cube(10));
  Matrix4 high = Matrix4::Identity();
  // Row 2, column 3 is the Z translation, so the object is raised by 30 and the drop has something
  // to do.
  high(2, 3) = 30;
  // This change bypasses the undo stack, which leaves the drop as its single step. After one undo
  // the action must therefore be plain "Undo" and disabled.
  w.scene.set_transform(part->id(), high);
  // The target matrix is worked out from the object's current transform, so this has to come after
  // the object is raised.
  auto drop = std::make_shared<SetTransformCommand>(part->id(), dropped(part->mesh(), part->transform()));
  drop->label = "Drop part";
  w.undo_stack.push(drop);
  EXPECT_EQ(w.undo_action->text(), "Undo Drop part");
  EXPECT_TRUE(w.undo_action->isEnabled());
  EXPECT_EQ(w.redo_action->text(), "Redo");
  EXPECT_FALSE(w.redo_action->isEnabled());

  w.undo_action->trigger();
  EXPECT_EQ(w.undo_action->text(), "Undo");
  EXPECT_FALSE(w.undo_action->isEnabled());
  EXPECT_EQ(w.redo_action->text(), "Redo Drop part");
  EXPECT_TRUE(w.redo_action->isEnabled());
  // The shortcuts list keeps the fixed description.
  const auto rows = shortcut_rows({w.undo_action, w.redo_action});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].second, "Undo the last edit");
  EXPECT_EQ(rows[1].second, "Redo the last undone edit");

  w.redo_action->trigger();
  EXPECT_EQ(w.undo_action->text(), "Undo Drop part");
  EXPECT_EQ(w.redo_action->text(), "Redo");
}

// The list follows the order in which the window creates its actions, so creating one earlier or
// later moves its row in the dialog too. Actions without a key, such as Remove, have no row.
TEST_F(ActionsTest, ShortcutRowsFollowTheCreationOrder) {
  const auto rows = shortcut_rows(window->findChildren<QAction*>());
  std::vector<std::string> descriptions;
  for (const auto& row : rows) descriptions.push_back(row.second.toStdString());
  EXPECT_EQ(descriptions,
            (std::vector<std::string>{
                "New project", "Open project", "Save project", "Open mesh", "Export selected mesh",
                "Undo the last edit", "Redo the last undone edit", "Grow selection",
                "Shrink selection", "Extract selected triangles", "Delete selection",
                "Invert selection", "Clear selection", "Fit view", "Frame selected", "Front view",
                "Back view", "Right view", "Left view", "Top view", "Bottom view",
                "Isometric view", "Orthographic", "Show grid", "Hide selected", "Hide others",
                "Show all", "Keyboard and mouse shortcuts", "Printability check", "Plane cut",
                "Transform", "Find holes", "Sculpt brushes",
                "Boolean (union / difference / intersection)", "Duplicate", "Rename",
                "Drop to bed", "Lay flat on face", "Measure"}));
  ASSERT_EQ(rows.size(), 39u);
  // Looks a key up by description, so the checks below do not depend on row numbers. A description
  // that is absent gives "(missing)", which fails the comparison with a readable text.
  auto key_of = [&](const std::string& what) {
    for (const auto& row : rows)
      if (row.second.toStdString() == what) return row.first.toStdString();
    return std::string("(missing)");
  };
  EXPECT_EQ(key_of("Clear selection"), "Esc");
  EXPECT_EQ(key_of("Show all"), "Alt+H");
  // The expected text is built through Qt because native key names differ by platform; macOS shows
  // symbols where others show words.
  EXPECT_EQ(key_of("Back view"),
            QKeySequence("Ctrl+1").toString(QKeySequence::NativeText).toStdString());
  EXPECT_EQ(key_of("Undo the last edit"),
            QKeySequence(QKeySequence::Undo).toString(QKeySequence::NativeText).toStdString());
#ifndef Q_OS_MACOS
  // These literal texts hold only where modifiers are spelled out, so macOS is left out of them.
  EXPECT_EQ(key_of("Delete selection"), "Del / Backspace");
  EXPECT_EQ(key_of("Grow selection"), "Ctrl+]");
  EXPECT_EQ(key_of("Keyboard and mouse shortcuts"), "F1");
#endif
}

// Tests shortcut_rows on hand-made actions, without a window, to cover cases the window does not
// show. "&Open mesh……" must lose its mnemonic mark and both trailing ellipses.
TEST(ShortcutRows, DescriptionsAndKeyTexts) {
  QAction plain("&Open mesh……");
  plain.setShortcut(QKeySequence("Ctrl+O"));
  QAction helped("Undo Drop part");
  helped.setShortcut(QKeySequence("Ctrl+Z"));
  helped.setProperty(HELP_TEXT_PROPERTY, "Undo the last edit");
  QAction empty_help("Fit view");
  empty_help.setShortcut(QKeySequence("F"));
  // An empty help text counts as none, so the row falls back to the action's own text.
  empty_help.setProperty(HELP_TEXT_PROPERTY, "");
  QAction no_key("Remove");
  QAction two_keys("Delete selection");
  // Several keys are joined with " / " in the order given, and Escape is shortened to "Esc".
  two_keys.setShortcuts({QKeySequence("Del"), QKeySequence("Backspace"), QKeySequence("Escape")});
  const auto rows = shortcut_rows({&plain, &helped, &no_key, &empty_help, &two_keys});
  const std::vector<ShortcutRow> expected{
      {QKeySequence("Ctrl+O").toString(QKeySequence::NativeText), "Open mesh"},
      {QKeySequence("Ctrl+Z").toString(QKeySequence::NativeText), "Undo the last edit"},
      {"F", "Fit view"},
      {QKeySequence("Del").toString(QKeySequence::NativeText) + " / " +
           QKeySequence("Backspace").toString(QKeySequence::NativeText) + " / Esc",
       "Delete selection"},
  };
  EXPECT_EQ(rows, expected);
}

// The mouse rows come first and the keyboard rows follow. The dialog gets the same actions as the
// row test, so its table must be that list with the mouse rows in front.
TEST_F(ActionsTest, ShortcutsDialogListsMouseThenKeyboard) {
  ShortcutsDialog dialog(window.get(), window->findChildren<QAction*>());
  EXPECT_EQ(dialog.windowTitle(), "Keyboard and mouse shortcuts");
  EXPECT_TRUE(dialog.isModal());
  EXPECT_EQ(dialog.size(), QSize(520, 560));
  QTableWidget* table = dialog.table();
  ASSERT_EQ(table->columnCount(), 2);
  EXPECT_EQ(table->horizontalHeaderItem(0)->text(), "Shortcut");
  EXPECT_EQ(table->horizontalHeaderItem(1)->text(), "Action");
  EXPECT_FALSE(table->verticalHeader()->isVisible());
  EXPECT_EQ(table->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_EQ(table->horizontalHeader()->sectionResizeMode(0), QHeaderView::ResizeToContents);
  EXPECT_EQ(table->horizontalHeader()->sectionResizeMode(1), QHeaderView::Stretch);
  ASSERT_EQ(table->rowCount(), static_cast<int>(MOUSE_ROWS.size()) + 39);
  EXPECT_EQ(table->item(0, 0)->text(), "Left drag");
  EXPECT_EQ(table->item(0, 1)->text(), "Orbit the camera");
  // Row 7 is the last mouse row and row 8 the first keyboard row, so the two lines check where the
  // lists meet. With 8 mouse rows and 39 keyboard rows the last index is 46.
  EXPECT_EQ(table->item(7, 0)->text(), "Ctrl/⌘ + click");
  EXPECT_EQ(table->item(8, 1)->text(), "New project");
  EXPECT_EQ(table->item(table->rowCount() - 1, 1)->text(), "Measure");

  auto* buttons = dialog.findChild<QDialogButtonBox*>();
  ASSERT_NE(buttons, nullptr);
  ASSERT_NE(buttons->button(QDialogButtonBox::Close), nullptr);
  EXPECT_EQ(buttons->buttons().size(), 1);
  // The dialog is shown first so that being hidden after the click proves that Close works; it
  // would count as not visible anyway if it had never been shown.
  dialog.show();
  buttons->button(QDialogButtonBox::Close)->click();
  EXPECT_FALSE(dialog.isVisible());
}

TEST_F(ActionsTest, HelpActionOpensTheShortcutsDialog) {
  QString title;
  int rows = 0;
  // The timer has to be set before the action is triggered, because the modal dialog runs its own
  // event loop and the code after trigger() waits for it to close. The callback reads the dialog
  // from inside that loop and then ends it with reject().
  QTimer::singleShot(0, [&] {
    auto* dialog = dynamic_cast<ShortcutsDialog*>(QApplication::activeModalWidget());
    // If another kind of modal widget or none is active, the title stays empty and the checks at
    // the end fail.
    if (dialog == nullptr) return;
    title = dialog->windowTitle();
    rows = dialog->table()->rowCount();
    dialog->reject();
  });
  window->shortcuts_action->trigger();
  EXPECT_EQ(title, "Keyboard and mouse shortcuts");
  // The 8 mouse rows and 39 keyboard rows give 47, so adding a shortcut to the window changes this
  // number as well.
  EXPECT_EQ(rows, 47);
}

// The measure tool is started once and left open while the selection changes, so its size label
// has to follow the selection without a restart. The two cubes differ in size and name, so a stale
// label cannot match.
TEST_F(ActionsTest, MeasureSizeFollowsTheSelectedObject) {
  auto small = window->scene.add("small", closed_cube(2));
  auto large = window->scene.add("large", closed_cube(30));
  window->measure_tool->start();
  select(small->id());
  EXPECT_TRUE(window->measure_tool->size_label->text().contains("small"));
  select(large->id());
  EXPECT_TRUE(window->measure_tool->size_label->text().contains("30 × 30 × 30 mm"))
      << window->measure_tool->size_label->text().toStdString();
}

// A grid of 25 by 25 squares has 2 × 625 = 1,250 triangles and 26 × 26 = 676 vertices. Counts
// above 999 are used so that the thousands separator is checked in both the action text and the
// status bar.
TEST_F(ActionsTest, SelectedTrianglesEnableTheTriangleActionsAndNameTheFlip) {
  MainWindow& w = *window;
  auto part = w.scene.add("part", tovrik::testing::grid(25));  // 1,250 triangles
  auto other = w.scene.add("other", closed_cube());
  select(part->id());
  const std::vector<QAction*> triangle_actions{w.delete_faces_action, w.extract_action,
                                               w.grow_action, w.shrink_action};
  for (QAction* action : triangle_actions) EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
  EXPECT_FALSE(w.clear_selection_action->isEnabled());

  // Takes triangles 0 to 1233, fewer than the whole grid, so that the selected count and the total
  // count cannot be mistaken for each other.
  std::vector<std::int64_t> faces(1234);
  std::iota(faces.begin(), faces.end(), 0);
  w.selection.select_faces(part->id(), faces);
  for (QAction* action : triangle_actions) EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
  EXPECT_TRUE(w.clear_selection_action->isEnabled());
  EXPECT_EQ(w.flip_action->text(), "Flip 1,234 selected triangles");
  EXPECT_EQ(w.statusBar()->currentMessage().toStdString(),
            "part — 676 vertices, 1,250 triangles, units: mm; 1,234 triangles selected");

  // Triangles of another object count for Clear only.
  select(other->id());
  for (QAction* action : triangle_actions) EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
  EXPECT_TRUE(w.clear_selection_action->isEnabled());
  EXPECT_EQ(w.flip_action->text(), "Flip normals");

  select(part->id());
  w.selection.clear_faces();
  EXPECT_EQ(w.flip_action->text(), "Flip normals");
  EXPECT_FALSE(w.clear_selection_action->isEnabled());
  EXPECT_EQ(w.statusBar()->currentMessage().toStdString(),
            "part — 676 vertices, 1,250 triangles, units: mm");
  // Lay flat waiting for a click keeps Clear usable: Escape leaves it.
  const bool blocked = w.lay_flat_action->blockSignals(true);
  w.lay_flat_action->setChecked(true);
  w.lay_flat_action->blockSignals(blocked);
  // With signals blocked nothing told the window about the change, so the update is called by
  // hand.
  w._update_selection();
  EXPECT_TRUE(w.clear_selection_action->isEnabled());
}

// The panels are opened one after another without closing any, so each trigger must also close the
// panel opened before it.
TEST_F(ActionsTest, TheRebuildEntriesOpenTheirPanels) {
  MainWindow& w = *window;
  const ObjectPtr part = w.scene.add("part", closed_cube(10));
  select(part->id());
  const std::vector<std::pair<QAction*, ToolPanel*>> cases = {
      {w.make_solid_action, w.make_solid_tool},
      {w.hollow_action, w.hollow_tool},
      {w.intersections_action, w.intersections_tool},
  };
  for (const auto& [action, panel] : cases) {
    action->trigger();
    EXPECT_TRUE(panel->active()) << action->text().toStdString();
    EXPECT_EQ(panel->object_id(), part->id());
    // Goes through the window's full list of tool panels, not just the three in the table, so that
    // a different panel left open is noticed too.
    for (ToolPanel* other : w.tool_panels)
      if (other != panel) EXPECT_FALSE(other->active());
  }
}
