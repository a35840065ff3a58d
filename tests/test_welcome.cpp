/*
 * Builds real main windows on sandboxed settings and checks the welcome panel, the guide address
 * and the About dialog by what a user would see. The settings are the state that windows and tests
 * share, so a test writes them before it makes the window that should obey them. The panel is then
 * driven through its buttons, its check box, the Help action and changes to the scene. Tests that
 * never show the main window ask isHidden, because isVisible stays false until the parent window
 * is on screen.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTableWidget>

#include "support/fixtures.h"
#include "support/modal.h"
#include "support/qt_app.h"
#include "support/settings_sandbox.h"
#include "tovrik/licenses.h"
#include "tovrik/main_window.h"
#include "tovrik/version.h"
#include "tovrik/welcome.h"

using namespace tovrik;

TOVRIK_QT_TEST_APPLICATION();

namespace {

class WelcomeTest : public ::testing::Test {
 protected:
  std::unique_ptr<MainWindow> make_window(bool show_at_startup) {
    // Written before the window is built, because the panel's state at start-up is decided during
    // construction.
    QSettings("Tovrik", "Tovrik").setValue(SETTING, show_at_startup);
    return std::make_unique<MainWindow>();
  }

  // As a fixture member it exists before the test body and outlasts it, so windows held in a
  // test's local variables are gone before the sandbox is.
  tovrik::testing::SettingsSandbox sandbox;
};

}  // namespace

TEST_F(WelcomeTest, SettingDefaultsToShown) {
  // Nothing has been written yet, so this reads the default.
  EXPECT_TRUE(WelcomePanel::show_at_startup());
  QSettings("Tovrik", "Tovrik").setValue(SETTING, false);
  EXPECT_FALSE(WelcomePanel::show_at_startup());
}

TEST_F(WelcomeTest, PanelContents) {
  auto window = make_window(true);
  WelcomePanel* panel = window->welcome;
  ASSERT_NE(panel, nullptr);
  EXPECT_FALSE(panel->isHidden()) << "shown at start-up when the setting is on";
  EXPECT_EQ(panel->windowTitle(), "Welcome");
  // Equality, not a bit test: the panel can be closed but neither moved nor floated.
  EXPECT_EQ(panel->features(), QDockWidget::DockWidgetClosable);
  EXPECT_EQ(panel->width(), 340);
  EXPECT_EQ(window->dockWidgetArea(panel), Qt::RightDockWidgetArea);
  EXPECT_TRUE(panel->title_label->text().contains(QString("Tovrik ") + APP_VERSION));
  EXPECT_TRUE(panel->title_label->wordWrap());

  const std::vector<std::tuple<QPushButton*, const char*, const char*>> buttons{
      {panel->open_mesh_button, "Open a mesh…", "STL, OBJ, PLY or 3MF"},
      {panel->open_project_button, "Open a project…", "A saved .tovrik project"},
      {panel->sample_button, "Try a sample scan",
       "A noisy scan with six holes, to try Auto Repair and the other tools"}};
  for (const auto& [button, caption, tip] : buttons) {
    // toStdString gives UTF-8, so the ellipsis in a caption is compared byte for byte with the
    // literal.
    EXPECT_EQ(button->text().toStdString(), caption);
    EXPECT_EQ(button->toolTip().toStdString(), tip);
  }
  EXPECT_TRUE(panel->open_mesh_button->property("primary").toBool());
  // A property that was never set also reads as false, so the sample button need not define it.
  EXPECT_FALSE(panel->sample_button->property("primary").toBool());

  const QString steps = panel->steps_label->text();
  EXPECT_TRUE(steps.contains("<b>Open</b>"));
  EXPECT_TRUE(steps.contains("<i>Repair → Auto Repair</i>"));
  EXPECT_TRUE(steps.contains("<b>save the project</b>"));
  EXPECT_TRUE(steps.contains("Every change can be undone (⌘/Ctrl+Z)"));
  EXPECT_TRUE(panel->links_label->text().contains("href=\"shortcuts\""));
  EXPECT_TRUE(panel->links_label->text().contains(guide_url().toString()));
  EXPECT_TRUE(panel->startup_box->isChecked());
}

TEST_F(WelcomeTest, SettingOffKeepsThePanelHiddenUntilAsked) {
  auto window = make_window(false);
  EXPECT_TRUE(window->welcome->isHidden());
  EXPECT_FALSE(window->welcome->startup_box->isChecked());
  // The action overrides the setting for this window, so the panel remains reachable after it was
  // switched off.
  window->welcome_action->trigger();
  EXPECT_FALSE(window->welcome->isHidden()) << "Help → Welcome panel shows it in any case";
}

TEST_F(WelcomeTest, CheckBoxWritesTheSettingAtOnce) {
  auto window = make_window(true);
  window->welcome->startup_box->setChecked(false);
  EXPECT_FALSE(WelcomePanel::show_at_startup());
  // The second window is built while the first is still open, so the new value must be readable
  // without closing anything.
  auto second = std::make_unique<MainWindow>();
  EXPECT_TRUE(second->welcome->isHidden()) << "a restart keeps it hidden";
  window->welcome->startup_box->setChecked(true);
  EXPECT_TRUE(WelcomePanel::show_at_startup());
}

TEST_F(WelcomeTest, SampleScanIsOneUndoStep) {
  auto window = make_window(true);
  // isVisible needs the main window on screen; without this call the checks for a hidden panel
  // would pass for the wrong reason.
  window->show();
  ASSERT_TRUE(window->welcome->isVisible());
  window->welcome->sample_button->click();
  ASSERT_EQ(window->scene.size(), 1u);
  const ObjectPtr object = window->scene.objects().front();
  EXPECT_EQ(object->name(), "sample_scan");
  EXPECT_EQ(object->units(), Units::MILLIMETER);
  EXPECT_EQ(window->undo_stack.undo_label(), "Import sample_scan");
  EXPECT_EQ(window->selected_id(), object->id());
  EXPECT_TRUE(window->statusBar()->currentMessage().startsWith(
      "Sample scan loaded: it has six holes and some scan noise."));
  EXPECT_FALSE(window->welcome->isVisible()) << "the scene's first object hides the panel";
  // One undo empties the scene, which shows that loading, naming and setting the units were not
  // recorded as separate steps.
  window->undo_action->trigger();
  EXPECT_TRUE(window->scene.empty());
  EXPECT_FALSE(window->welcome->isVisible()) << "an empty scene does not bring it back";
  window->welcome_action->trigger();
  EXPECT_TRUE(window->welcome->isVisible());
}

TEST_F(WelcomeTest, AnyObjectAddedHidesThePanel) {
  auto window = make_window(true);
  window->show();
  ASSERT_TRUE(window->welcome->isVisible());
  // Events on an empty scene leave it alone; the first added object hides it.
  window->scene.add("cube", tovrik::testing::closed_cube());
  EXPECT_FALSE(window->welcome->isVisible());
  // Shown again from the Help menu, it stays while the scene keeps its objects
  // unchanged, and goes at the next event.
  window->welcome_action->trigger();
  EXPECT_TRUE(window->welcome->isVisible());
  const auto id = window->scene.objects().front()->id();
  // Changing the visibility is enough: it adds and removes nothing, yet counts as a scene event.
  window->scene.set_visible(id, false);
  EXPECT_FALSE(window->welcome->isVisible());
}

TEST_F(WelcomeTest, GuideAddressIsASettingOfWebAddressesOnly) {
  EXPECT_EQ(guide_url(), QUrl(DEFAULT_GUIDE_URL));
  QSettings("Tovrik", "Tovrik").setValue(GUIDE_URL, "https://example.org/tovrik/guide");
  EXPECT_EQ(guide_url(), QUrl("https://example.org/tovrik/guide"));
  // Other schemes and text that is no web address give the default, not the address accepted just
  // before. The setting is read again on each call, so every write in this loop takes effect.
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "not a url", ""}) {
    QSettings("Tovrik", "Tovrik").setValue(GUIDE_URL, refused);
    EXPECT_EQ(guide_url(), QUrl(DEFAULT_GUIDE_URL)) << refused;
  }
}

// When no browser opens the guide, the user is told so, with the address.
TEST_F(WelcomeTest, AGuideThatNoBrowserOpensIsToldWithItsAddress) {
  auto window = make_window(false);
  QSettings("Tovrik", "Tovrik").setValue(GUIDE_URL, "https://example.org/tovrik/guide");
  // Static, so that the lambda can assign it without a capture.
  static QUrl asked;
  {
    // The answer must be in place before the guide is opened, since a modal box blocks the call
    // until someone presses a button. The inner scope ends this helper before the next one is
    // created.
    tovrik::testing::ModalAnswers answers({tovrik::testing::press(QMessageBox::Ok)});
    open_guide(window.get(), [](const QUrl& url) {
      asked = url;
      return false;
    });
    // Fatal, because the checks below index the first recorded box.
    ASSERT_EQ(answers.used(), 1u);
    EXPECT_EQ(asked, QUrl("https://example.org/tovrik/guide"));
    EXPECT_EQ(answers.boxes()[0].title, "User guide");
    EXPECT_EQ(answers.boxes()[0].text,
              "No web browser could be opened for the user guide. Its address is https://example.org/tovrik/guide");
  }
  // A browser that opens it: no box.
  tovrik::testing::ModalAnswers none({tovrik::testing::press(QMessageBox::Ok)});
  // An answer is prepared although no box is expected: an unwanted box would be pressed away and
  // counted instead of blocking the test.
  open_guide(window.get(), [](const QUrl&) { return true; });
  // Gives a box that was only queued the chance to appear before the count is read.
  QApplication::processEvents();
  EXPECT_EQ(none.used(), 0u);
}

TEST_F(WelcomeTest, AboutDialog) {
  auto window = make_window(false);
  AboutDialog dialog(window.get());
  EXPECT_EQ(dialog.windowTitle(), "About Tovrik");
  EXPECT_EQ(dialog.size(), QSize(560, 520));
  const QString text = dialog.text_label->text();
  EXPECT_TRUE(text.contains(QString("Tovrik ") + APP_VERSION));
  EXPECT_TRUE(text.contains("GPL-3.0-only"));
  EXPECT_TRUE(text.contains("Tovrik is built on these packages and their licenses:"));
  EXPECT_TRUE(dialog.text_label->wordWrap());

  QTableWidget* table = dialog.table;
  const auto rows = licenses::audit();
  // The table must match the audit row for row and in the same order; the last two checks compare
  // its first row.
  ASSERT_EQ(table->rowCount(), static_cast<int>(rows.size()));
  ASSERT_GE(table->rowCount(), 10);
  EXPECT_EQ(table->columnCount(), 3);
  EXPECT_EQ(table->horizontalHeaderItem(0)->text(), "Package");
  EXPECT_EQ(table->horizontalHeaderItem(1)->text(), "Version");
  EXPECT_EQ(table->horizontalHeaderItem(2)->text(), "License");
  EXPECT_TRUE(table->verticalHeader()->isHidden());
  EXPECT_EQ(table->editTriggers(), QAbstractItemView::NoEditTriggers);
  // The license column takes the width that the other two leave over.
  EXPECT_EQ(table->horizontalHeader()->sectionResizeMode(2), QHeaderView::Stretch);
  EXPECT_EQ(table->item(0, 0)->text().toStdString(), rows[0].name);
  EXPECT_EQ(table->item(0, 2)->text().toStdString(), rows[0].license);
}
