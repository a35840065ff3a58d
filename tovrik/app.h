#pragma once
// The program's start: the command line, the self-test hand-over, the application
// object with its names, number locale, style, style sheet and icon, the splash while
// the program warms up, the main window, recovery before the files named on the
// command line, and an exit that does not linger behind cancelled computations.
#include <filesystem>
#include <string>
#include <vector>

#include <QApplication>
#include <QPalette>
#include <QString>

namespace tovrik {

class JobRunner;
class MainWindow;

// How long the exit waits for cancelled jobs, in seconds.
inline constexpr double STOP_WAIT = 3.0;

// The application style sheet.
QString application_style();

// The application palette: the style sheet's dark colours for every widget the
// style sheet does not name.
QPalette application_palette();

// The Qt application, queueing desktop file-open requests until the window takes them.
class TovrikApplication : public QApplication {
 public:
  TovrikApplication(int& argc, char** argv);

  // The main window once start-up has run; null before.
  MainWindow* window = nullptr;
  // File-open requests that arrived while `window` was null, in arrival order.
  std::vector<std::string> pending;

  bool event(QEvent* event) override;
};

// The arguments after the first that do not begin with "-" and name an existing
// regular file, in their order.
std::vector<std::string> file_arguments(const std::vector<std::string>& arguments);

// Run once on the first turn of the event loop: recovery first, then the files named
// on the command line followed by the queued file-open requests; from then on the
// application hands requests straight to the window.
void start_up(MainWindow& window, const std::vector<std::string>& files, TovrikApplication* app);

// After the event loop: cancels every job and waits for them at most `timeout`
// seconds in all; when some are still running and none is a file job, ends the
// process at once with `exit_code`. A file job is always waited for.
void exit_when_jobs_are_stuck(JobRunner& jobs, int exit_code, double timeout = STOP_WAIT);

// This user's cache folder for the program, by platform convention.
std::filesystem::path cache_folder();

// Keeps the font cache of 3D text in the folder (created with its parents): points
// fontconfig at a configuration there that caches into it and includes the
// system's. False, leaving fontconfig's default alone, when the folder or the
// configuration cannot be written.
bool keep_font_cache(const std::filesystem::path& folder);

// Prepares a self-test run: the autosave folder and where the output goes. Returns
// false, with the reason on standard error, when the log file cannot be opened.
bool prepare_self_test();

// Runs the application with the command line (the program path first) and returns
// the process exit code.
int main(int argc, char** argv);

}  // namespace tovrik
