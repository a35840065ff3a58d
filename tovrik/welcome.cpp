/*
 * Builds the welcome dock and the About dialog, and works out where the user guide is found. Two
 * of the panel's buttons trigger actions the main window already owns, while the sample button
 * pushes an undoable command itself. Clicked links arrive in open_link(), which shares its address
 * check and its browser fallback with the guide functions. The persistent settings are the shared
 * state: they hold the start-up choice, which the panel reads and writes, and the guide address,
 * which is only read here.
 */
#include "tovrik/welcome.h"

#include <QAction>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTableWidget>
#include <QVBoxLayout>

#include "tovrik/buttons.h"
#include "tovrik/core/commands.h"
#include "tovrik/corpus.h"
#include "tovrik/licenses.h"
#include "tovrik/main_window.h"
#include "tovrik/version.h"

namespace tovrik {

namespace {

// Gives a fresh object on each call. QSettings objects with the same organisation and application
// names share their values within the process, so a value set through one temporary is seen by the
// next.
QSettings settings() { return QSettings("Tovrik", "Tovrik"); }

bool web_address(const QUrl& url) {
  return url.isValid() && (url.scheme() == "http" || url.scheme() == "https") && !url.host().isEmpty();
}

// Opens a web address of the user guide in the desktop browser, or says that none
// opened it, with the address.
void open_address(QWidget* parent, const QUrl& url, bool (*open)(const QUrl&)) {
  if (open(url)) return;
  QMessageBox box(QMessageBox::Information, "User guide",
                  QString("No web browser could be opened for the user guide. Its address is %1")
                      .arg(url.toString()),
                  QMessageBox::Ok, parent);
  box.setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Blocks until the box is closed, so the caller continues only after the user has dismissed it.
  box.exec();
}

constexpr const char* SAMPLE_NAME = "sample_scan";
// In milliseconds, as showMessage() expects: ten seconds.
constexpr int SAMPLE_MESSAGE_MS = 10000;

}  // namespace

// Reads the setting on each call, so a changed address counts from the next call on. The panel's
// link is the exception: it embeds the address once, when the panel is built. An absent setting
// gives a URL without scheme or host and falls back to the default just as a malformed one does.
QUrl guide_url() {
  const QUrl configured(settings().value(GUIDE_URL).toString());
  return web_address(configured) ? configured : QUrl(DEFAULT_GUIDE_URL);
}

void open_guide(QWidget* parent, bool (*open)(const QUrl&)) { open_address(parent, guide_url(), open); }

// The literal holds arrows and the ⌘ sign, hence fromUtf8(). The result is HTML, and the label
// that shows it is set to rich text for that reason.
QString welcome_steps() {
  return QString::fromUtf8(
      "<ol style=\"margin-left: -20px;\">"
      "<li><b>Open</b> an STL, OBJ, PLY or 3MF scan. Tovrik asks for the units when the file "
      "does not say.</li>"
      "<li><b>Repair</b>: <i>Repair → Auto Repair</i> fixes holes, bad triangles and debris, or "
      "use the individual tools. <i>Repair → Printability check</i> shows what a slicer would "
      "trip over.</li>"
      "<li><b>Export</b> for printing (STL, 3MF) or <b>save the project</b> (⌘/Ctrl+S) to keep "
      "working later.</li>"
      "</ol>"
      "<p>Every change can be undone (⌘/Ctrl+Z); tools show a preview before you apply them.</p>");
}

// ---- welcome panel -------------------------------------------------------------------------

WelcomePanel::WelcomePanel(MainWindow* window) : QDockWidget("Welcome", window), window_(window) {
  // QMainWindow::saveState() and restoreState() identify a dock by its object name, so keep it
  // unique and unchanged between releases.
  setObjectName("welcomeDock");
  setAllowedAreas(Qt::LeftDockWidgetArea | Qt::RightDockWidgetArea);
  // Closable alone: the user can neither drag the panel to another place nor float it.
  setFeatures(QDockWidget::DockWidgetClosable);
  setFixedWidth(340);

  auto* content = new QWidget(this);
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(12, 10, 12, 10);
  layout->setSpacing(10);

  title_label = new QLabel(QString("<h2>%1 %2</h2>Repair, sculpt, combine and prepare 3D scans for "
                                   "printing.")
                               .arg(APP_NAME, APP_VERSION),
                           content);
  title_label->setWordWrap(true);
  layout->addWidget(title_label);

  open_mesh_button = primary(new QPushButton(QString::fromUtf8("Open a mesh…"), content));
  open_mesh_button->setToolTip("STL, OBJ, PLY or 3MF");
  // Goes through the window's own action, so the button and the action cannot drift apart. The
  // action pointer is read at the click, not here, so the window may create its actions after this
  // panel.
  connect(open_mesh_button, &QPushButton::clicked, this, [this] { window_->open_action->trigger(); });
  open_project_button = new QPushButton(QString::fromUtf8("Open a project…"), content);
  open_project_button->setToolTip("A saved .tovrik project");
  connect(open_project_button, &QPushButton::clicked, this,
          [this] { window_->open_project_action->trigger(); });
  sample_button = new QPushButton("Try a sample scan", content);
  sample_button->setToolTip("A noisy scan with six holes, to try Auto Repair and the other tools");
  connect(sample_button, &QPushButton::clicked, this, [this] { open_sample(); });
  // The order of this list is the order of the buttons from top to bottom.
  for (QPushButton* button : {open_mesh_button, open_project_button, sample_button})
    layout->addWidget(button);

  steps_label = new QLabel(welcome_steps(), content);
  steps_label->setWordWrap(true);
  steps_label->setTextFormat(Qt::RichText);
  layout->addWidget(steps_label);

  // Links in the light blue of the dark theme; the default blue is hard to read on it.
  links_label = new QLabel(
      QString::fromUtf8("<a href=\"%1\" style=\"color: #8cc4ff;\">User guide</a> · "
                        "<a href=\"shortcuts\" style=\"color: #8cc4ff;\">Keyboard and mouse "
                        "shortcuts</a>")
                               .arg(guide_url().toString().toHtmlEscaped()),
                           content);
  links_label->setTextFormat(Qt::RichText);
  // With external links on, QLabel would open the target itself and not emit linkActivated. Then
  // "shortcuts", which is no web address, would never reach open_link().
  links_label->setOpenExternalLinks(false);
  connect(links_label, &QLabel::linkActivated, this, [this](const QString& link) { open_link(link); });
  layout->addWidget(links_label);

  // Takes up the spare height, which keeps the start-up box at the bottom edge.
  layout->addStretch(1);

  startup_box = new QCheckBox("Show this panel when Tovrik starts", content);
  // Set before the signal is connected. The other way round, showing the stored state would emit
  // toggled and write the setting merely because the panel was built.
  startup_box->setChecked(show_at_startup());
  connect(startup_box, &QCheckBox::toggled, this, [](bool on) { settings().setValue(SETTING, on); });
  layout->addWidget(startup_box);

  setWidget(content);
  // The panel starts hidden whatever the setting says; show_at_startup() only reports the choice,
  // and showing the panel is up to the caller.
  hide();
}

bool WelcomePanel::show_at_startup() { return settings().value(SETTING, true).toBool(); }

// The word "shortcuts" must match the href in links_label. Any other target has to pass
// web_address(), and one that fails is ignored without a message.
void WelcomePanel::open_link(const QString& target) {
  if (target == "shortcuts") {
    window_->shortcuts_action->trigger();
    return;
  }
  const QUrl url(target);
  if (web_address(url)) open_address(window_, url, &QDesktopServices::openUrl);
}

// The push comes first because the selection needs the id of the object held by the pushed
// command. The view is fitted after that, when the sample is part of the scene.
void WelcomePanel::open_sample() {
  const Case sample = many_holes();
  const auto added =
      window_->undo_stack.push(std::make_shared<AddObjectCommand>(SAMPLE_NAME, sample.mesh));
  window_->_select(added->object->id());
  window_->fit_view();
  window_->statusBar()->showMessage(
      "Sample scan loaded: it has six holes and some scan noise. Try Repair → Auto Repair or "
      "Repair → Printability check.",
      SAMPLE_MESSAGE_MS);
}

// ---- About dialog --------------------------------------------------------------------------

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle("About Tovrik");
  resize(560, 520);
  auto* layout = new QVBoxLayout(this);

  text_label = new QLabel(
      QString::fromUtf8(
          "<h2>%1 %2</h2>"
          "<p>A desktop editor that repairs, sculpts, combines and prepares 3D scans and models "
          "for printing.</p>"
          "<p>Tovrik is free software, licensed under the GNU General Public License, version 3 "
          "only (GPL-3.0-only).</p>"
          "<p>It comes with ABSOLUTELY NO WARRANTY, to the extent permitted by law. You may "
          "redistribute and change it under the terms of that licence.</p>"
          "<p>Tovrik is built on these packages and their licenses:</p>")
          .arg(APP_NAME, APP_VERSION),
      this);
  text_label->setWordWrap(true);
  layout->addWidget(text_label);

  // Fetched once per dialog; the number of rows fixes the size of the table.
  const auto rows = licenses::audit();
  table = new QTableWidget(static_cast<int>(rows.size()), 3, this);
  table->setHorizontalHeaderLabels({"Package", "Version", "License"});
  table->verticalHeader()->hide();
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Package and version are as wide as their contents, and the licence column gets the remaining
  // width.
  table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    const auto& row = rows[r];
    int column = 0;
    // The order of these fields must match the header labels above, since column simply counts up
    // through them.
    for (const std::string& text : {row.name, row.version, row.license}) {
      auto* item = new QTableWidgetItem(QString::fromStdString(text));
      // Long versions and licence expressions are cut at the column's edge; the
      // whole text is the cell's tooltip.
      item->setToolTip(item->text());
      // The table takes ownership of the item, so it is not deleted here.
      table->setItem(r, column++, item);
    }
  }
  table->setWordWrap(false);
  // The header in the table's own dark colours (the style sheet gives the table a dark
  // body, which a light header would cut off).
  table->horizontalHeader()->setStyleSheet(
      "QHeaderView::section { background: #222831; color: #e8edf3; border: none; "
      "border-bottom: 1px solid #4a5563; padding: 3px 6px; }");
  layout->addWidget(table, 1);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  // A Close button has the reject role, so the box emits rejected for it and never accepted.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

}  // namespace tovrik
