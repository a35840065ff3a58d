#include "tovrik/app.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <QDir>
#include <QFileInfo>
#include <QFileOpenEvent>
#include <QIcon>
#include <QLocale>
#include <QPalette>
#include <QStyleFactory>
#include <QTimer>

#include "tovrik/atomic.h"
#include "tovrik/core/jobs.h"
#include "tovrik/main_window.h"
#include "tovrik/resource_files.h"
#include "tovrik/selftest.h"
#include "tovrik/splash.h"
#include "tovrik/spin.h"
#include "tovrik/version.h"
#include "tovrik/view.h"

namespace tovrik {

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

bool has_standard_output() { return fcntl(STDOUT_FILENO, F_GETFD) != -1; }

// Sends standard output and standard error to the file, line-buffered.
bool redirect_output(const std::filesystem::path& path) {
  std::fflush(stdout);
  std::fflush(stderr);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "Cannot open the self-test log %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  if (fd <= STDERR_FILENO) {
    // Standard output was closed, so the log took its number: move it out of the way
    // before the standard streams are pointed at it.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    fd = moved;
    if (fd < 0) return false;
  }
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  clearerr(stdout);
  clearerr(stderr);
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
  return true;
}

std::string xml_text(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

}  // namespace

bool keep_font_cache(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return false;
  // Our cache folder comes first: fontconfig writes new caches into the first
  // writable one, and still reads the system's.
  const std::filesystem::path config = folder / "fonts.conf";
  const std::string given = environment("FONTCONFIG_FILE");
  const std::string system = given.empty() ? "/etc/fonts/fonts.conf" : given;
  const std::string text =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
      "  <cachedir>" + xml_text(folder.string()) + "</cachedir>\n"
      "  <include ignore_missing=\"yes\">" + xml_text(system) + "</include>\n</fontconfig>\n";
  try {
    atomic_write(config, text);
  } catch (const std::exception&) {
    return false;
  }
  ::setenv("FONTCONFIG_FILE", config.c_str(), 1);
  return true;
}

QString application_style() {
  QString style = QStringLiteral(R"(
QMainWindow, QDockWidget { background: #222831; color: #e8edf3; }
QMenuBar, QMenu, QToolBar, QListWidget, QStatusBar { background: #2c343f; color: #e8edf3; }
QToolButton:hover, QListWidget::item:selected { background: #42546a; }
QMenu::item:selected, QMenuBar::item:selected { background: #3a7bd5; color: #ffffff; }
QMenu::item:disabled { color: #6b7581; }
QDockWidget::title { background: #2c343f; padding: 5px 6px; }
QTableWidget, QTextEdit { background: #2c343f; color: #e8edf3; }
QRadioButton::indicator { width: 12px; height: 12px; border-radius: 7px;
  border: 1px solid #8a96a3; background: #2c343f; }
QRadioButton::indicator:checked { border-color: #3a7bd5;
  background: qradialgradient(cx: 0.5, cy: 0.5, fx: 0.5, fy: 0.5, radius: 0.5,
    stop: 0 #ffffff, stop: 0.4 #ffffff, stop: 0.5 #3a7bd5, stop: 1 #3a7bd5); }
QRadioButton::indicator:disabled { border-color: #4a5563; }
QPushButton[primary="true"] { background: #3a7bd5; color: #ffffff; border: 1px solid #2f6cc0;
  border-radius: 3px; padding: 3px 12px; }
QPushButton[primary="true"]:hover { background: #4a8be5; }
QPushButton[primary="true"]:pressed { background: #2f6cc0; }
QPushButton[primary="true"]:disabled { background: #34465e; color: #8a96a3; border-color: #34465e; }
QPushButton:checked { background: #2d5f9e; color: #ffffff; border: 1px solid #8fb8f0; border-radius: 3px;
  padding: 3px 12px; }
QPushButton:checked:hover { background: #3a6fb5; }
QDockWidget::close-button { border-radius: 3px; padding: 2px; }
QDockWidget::close-button:hover { background: #42546a; }
)");
  const QString close_icon = QDir::fromNativeSeparators(resource_path("dock-close.png"));
  style += QString("QDockWidget { titlebar-close-icon: url(%1); }\n").arg(close_icon);
  return style;
}

QPalette application_palette() {
  // The style sheet's colours for everything it does not name (dialogs, message
  // boxes, buttons, inputs), so that no light window opens over the dark one.
  QPalette palette;
  const QColor window("#222831"), panel("#2c343f"), text("#e8edf3"), dim("#6b7581");
  palette.setColor(QPalette::Window, window);
  palette.setColor(QPalette::WindowText, text);
  palette.setColor(QPalette::Base, panel);
  palette.setColor(QPalette::AlternateBase, QColor("#262e38"));
  palette.setColor(QPalette::Text, text);
  palette.setColor(QPalette::Button, panel);
  palette.setColor(QPalette::ButtonText, text);
  palette.setColor(QPalette::BrightText, QColor("#ffffff"));
  palette.setColor(QPalette::Highlight, QColor("#3a7bd5"));
  palette.setColor(QPalette::HighlightedText, QColor("#ffffff"));
  palette.setColor(QPalette::ToolTipBase, panel);
  palette.setColor(QPalette::ToolTipText, text);
  palette.setColor(QPalette::PlaceholderText, QColor("#8a96a3"));
  palette.setColor(QPalette::Link, QColor("#6aa7ff"));
  palette.setColor(QPalette::Light, QColor("#3a4553"));
  palette.setColor(QPalette::Midlight, QColor("#323c48"));
  palette.setColor(QPalette::Mid, QColor("#1f252d"));
  palette.setColor(QPalette::Dark, QColor("#181d23"));
  palette.setColor(QPalette::Shadow, QColor("#0e1216"));
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    palette.setColor(QPalette::Disabled, role, dim);
  palette.setColor(QPalette::Disabled, QPalette::Base, window);
  palette.setColor(QPalette::Disabled, QPalette::Button, window);
  return palette;
}

TovrikApplication::TovrikApplication(int& argc, char** argv) : QApplication(argc, argv) {
  // Qt has set the user's locale for the C library: numbers are read and written
  // with a decimal point whatever the system says.
  std::setlocale(LC_NUMERIC, "C");
  QLocale::setDefault(NUMBERS);
}

bool TovrikApplication::event(QEvent* event) {
  if (event->type() == QEvent::FileOpen) {
    const std::string file = static_cast<QFileOpenEvent*>(event)->file().toStdString();
    if (window != nullptr)
      window->open_paths({file});
    else
      pending.push_back(file);
    return true;
  }
  return QApplication::event(event);
}

std::vector<std::string> file_arguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> files;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument.empty() || argument.front() == '-') continue;
    std::error_code error;
    if (std::filesystem::is_regular_file(argument, error)) files.push_back(argument);
  }
  return files;
}

void start_up(MainWindow& window, const std::vector<std::string>& files, TovrikApplication* app) {
  window.offer_recovery();
  std::vector<std::string> paths = files;
  if (app != nullptr) {
    paths.insert(paths.end(), app->pending.begin(), app->pending.end());
    app->pending.clear();
    app->window = &window;
  }
  if (!paths.empty()) window.open_paths(paths);
}

void exit_when_jobs_are_stuck(JobRunner& jobs, int exit_code, double timeout) {
  jobs.shutdown(true);
  const std::vector<JobPtr> stuck = jobs.unfinished(std::chrono::duration<double>(timeout));
  if (stuck.empty()) return;
  for (const JobPtr& job : stuck)
    if (job->io) return;  // a save or autosave is always waited for
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(exit_code);
}

std::filesystem::path cache_folder() {
  const std::filesystem::path home = QDir::homePath().toStdString();
#if defined(__APPLE__)
  return home / "Library" / "Caches" / "Tovrik";
#elif defined(_WIN32)
  const std::string local = environment("LOCALAPPDATA");
  const std::filesystem::path base = local.empty() ? home / "AppData" / "Local" : std::filesystem::path(local);
  return base / "Tovrik" / "Cache";
#else
  const std::string xdg = environment("XDG_CACHE_HOME");
  const std::filesystem::path base = xdg.empty() ? home / ".cache" : std::filesystem::path(xdg);
  return base / "tovrik";
#endif
}

bool prepare_self_test() {
  // An empty value counts as unset, as it does for the window's autosave folder.
  if (environment("TOVRIK_AUTOSAVE_DIR").empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovrik-autosave-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) ::setenv("TOVRIK_AUTOSAVE_DIR", pattern.c_str(), 1);
  }
  const std::string log = environment("TOVRIK_SELFTEST_LOG");
  if (!log.empty()) return redirect_output(log);
  if (!has_standard_output())
    return redirect_output(std::filesystem::temp_directory_path() / "tovrik-selftest.log");
  return true;
}

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  for (const std::string& argument : arguments) {
    if (argument == "--version") {
      std::printf("%s %s\n", APP_NAME, APP_VERSION);
      return 0;
    }
  }
  // An installed program keeps the 3D text's font cache from one run to the next.
  std::error_code no_path;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", no_path);
  if (!no_path && packaged_build(program)) keep_font_cache(cache_folder() / (std::string("fonts-") + APP_VERSION));
  bool self_test = false;
  std::vector<char*> qt_arguments;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--self-test") == 0)
      self_test = true;
    else
      qt_arguments.push_back(argv[i]);
  }
  if (self_test && !prepare_self_test()) return 1;
  if (self_test && !selftest::display_available()) {
    // Qt would end the process when its X11 platform finds no display; the
    // self-test runs on the off-screen platform instead and reports the checks
    // that need a display as failed.
    const std::string platform = environment("QT_QPA_PLATFORM");
    if (platform.empty() || platform.rfind("xcb", 0) == 0) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  int qt_argc = static_cast<int>(qt_arguments.size());
  qt_arguments.push_back(nullptr);

  // glibc would hand large freed blocks back to the system and fault them in again on
  // every frame of a big mesh (three times slower drawing); keep them. Blocks below
  // 32 MiB come from the heap rather than from fresh mappings, so the big temporary
  // buffers of a lasso or a frame reuse memory that is already faulted in.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  View::set_default_format();
  TovrikApplication app(qt_argc, qt_arguments.data());
  QApplication::setOrganizationName("Tovrik");
  QApplication::setApplicationName("Tovrik");
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  // Every pointer position reaches the view: a lasso drawn while a big mesh takes long
  // to draw keeps its shape instead of losing the moves merged away behind a frame.
  QApplication::setAttribute(Qt::AA_CompressHighFrequencyEvents, false);
  QApplication::setPalette(application_palette());
#ifdef __APPLE__
  QApplication::setAttribute(Qt::AA_DontShowIconsInMenus);
#endif
  app.setStyleSheet(application_style());
  QApplication::setWindowIcon(QIcon(resource_path("tovrik.png")));

  if (self_test) return selftest::run(app);

  SplashScreen splash(QString::fromUtf8(APP_VERSION));
  splash.show();
  splash.progress(0.0, "Starting");
  load_with_progress(&splash);
  MainWindow window;
  splash.progress(1.0 - WINDOW_SHARE / 3.0, "Opening the window");
  // The splash goes once the window has drawn itself, and only then do recovery and
  // the files given open in it.
  splash.show_window(&window, window.plotter);

  const std::vector<std::string> files = file_arguments(arguments);
  QTimer::singleShot(0, &window, [&window, files, &app] { start_up(window, files, &app); });
  const int code = app.exec();
  exit_when_jobs_are_stuck(window.jobs, code);
  return code;
}

}  // namespace tovrik
