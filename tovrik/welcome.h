#pragma once
// What presents the program rather than editing meshes: the welcome panel for an empty
// document (open a mesh, a project or the sample scan, a short workflow, links to the
// user guide and the shortcuts) and the About dialog with the version, the program's
// licence and the licence table of the libraries it is built on.
#include <QDialog>
#include <QDesktopServices>
#include <QDockWidget>
#include <QUrl>

class QCheckBox;
class QLabel;
class QPushButton;
class QTableWidget;

namespace tovrik {

class MainWindow;

// The settings key of the panel's show-at-start-up choice (a boolean, default true).
inline constexpr const char* SETTING = "welcome/show_at_startup";
// The setting that holds the user guide's address.
inline constexpr const char* GUIDE_URL = "help/guide_url";
inline constexpr const char* DEFAULT_GUIDE_URL = "https://tovrik.org/guide/";

// The user guide's address: the setting when it holds an http or https address,
// else the default. Other schemes are refused because the desktop would hand them to
// whatever program claims them.
QUrl guide_url();
// Opens the user guide in the desktop browser. When no browser takes the address
// (`open` is how the desktop is asked), a box over `parent` says so and gives the
// address, selectable, to copy into a browser by hand.
void open_guide(QWidget* parent, bool (*open)(const QUrl&) = &QDesktopServices::openUrl);

// The workflow text of the panel (rich text).
QString welcome_steps();

class WelcomePanel : public QDockWidget {
 public:
  explicit WelcomePanel(MainWindow* window);

  // The setting welcome/show_at_startup; true when absent.
  static bool show_at_startup();

  // Adds the sample scan as one undo step "Import sample_scan", selects it, fits the
  // view and says so in the status bar.
  void open_sample();
  // A link of the panel: "shortcuts" opens the shortcuts dialog, anything else the
  // desktop browser.
  void open_link(const QString& target);

  QLabel* title_label = nullptr;
  QPushButton* open_mesh_button = nullptr;
  QPushButton* open_project_button = nullptr;
  QPushButton* sample_button = nullptr;
  QLabel* steps_label = nullptr;
  QLabel* links_label = nullptr;
  QCheckBox* startup_box = nullptr;

 private:
  MainWindow* window_;
};

class AboutDialog : public QDialog {
 public:
  explicit AboutDialog(QWidget* parent);

  QLabel* text_label = nullptr;
  QTableWidget* table = nullptr;
};

}  // namespace tovrik
