/*
 * Exercises start-up, the handling of stuck jobs at exit, and the built program run as a separate
 * process. Tests inside this process share one application object and answer modal dialogs with
 * callbacks queued beforehand. Tests of the real program start it with an edited environment,
 * press Return in its dialogs on a private X server, and judge it by exit codes, windows and
 * files. Environment variables and the working directory belong to the whole process, so tests
 * that change them have to put them right for those that follow.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include <QFileOpenEvent>
#include <QSettings>
#include <nlohmann/json.hpp>

#include "support/fixtures.h"
#include "support/modal.h"
#include "support/zip_bytes.h"
#include "tovrik/app.h"
#include "tovrik/autosave.h"
#include "tovrik/core/jobs.h"
#include "tovrik/dialogs.h"
#include "tovrik/geometry.h"
#include "tovrik/main_window.h"
#include "tovrik/project.h"
#include "tovrik/resource_files.h"
#include "tovrik/view.h"

extern char** environ;

using namespace tovrik;
using namespace tovrik::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The application object of these tests is the program's own.
class TovrikApplicationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    View::set_default_format();
    // Qt keeps referring to argc and argv for as long as the application object lives, so they are
    // static and not locals of SetUp.
    static int argc = 1;
    static char name[] = "tovrik-test";
    static char* argv[] = {name, nullptr};
    app = new TovrikApplication(argc, argv);
  }
  void TearDown() override {
    delete app;
    app = nullptr;
  }
  // Null before SetUp and after TearDown, so application() may be called only from inside a
  // running test.
  static inline TovrikApplication* app = nullptr;
};
// The variable exists so that its initialiser registers the environment before the tests are run.
// GoogleTest takes ownership of the object and deletes it, so nothing here may do so.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new TovrikApplicationEnvironment);

TovrikApplication& application() { return *TovrikApplicationEnvironment::app; }

fs::path cube_file(const fs::path& folder, const std::string& name) {
  const fs::path path = folder / name;
  export_surface(closed_cube(10), path);
  return path;
}

// A window with its own autosave folder and settings.
struct IsolatedWindow {
  // Both redirections come before the window is built, so that anything it reads while being
  // constructed already comes from the test's folder. QSettings::setPath has no effect on settings
  // objects that already exist.
  explicit IsolatedWindow(const fs::path& folder) {
    ::setenv("TOVRIK_AUTOSAVE_DIR", (folder / "autosave").c_str(), 1);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString((folder / "settings").string()));
    window = std::make_unique<MainWindow>();
  }
  ~IsolatedWindow() {
    // The window goes before the variable is unset; otherwise work done while closing could reach
    // the user's own autosave folder.
    window.reset();
    ::unsetenv("TOVRIK_AUTOSAVE_DIR");
  }
  std::unique_ptr<MainWindow> window;
};

// A plain accept: it selects nothing in the units dialog and so takes what is already chosen
// there. One is needed for each imported file that asks.
ModalAnswers::Answer millimetres() { return accept(); }

// ---- real processes ----------------------------------------------------------------

struct Process {
  // Owns one child process; -1 means there is none. The destructor kills and reaps the child, so a
  // failed assertion that leaves a test early doesn't leave a program or an X server running.
  pid_t pid = -1;
  ~Process() { kill(); }
  void kill() {
    // The guard matters because kill with -1 would signal every process the user is allowed to
    // signal. The waitpid after it blocks until the child is really gone and leaves no zombie.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  // The exit code, waiting at most `limit`; none when still running.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        // Once reaped, the number may be given to another process, so it is forgotten before the
        // destructor could send it a signal.
        pid = -1;
        // A death by signal is reported as a shell does it: signal 11 gives 139 and signal 9 gives
        // 137. A crash therefore can't pass for an expected exit code of 0 or 1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  bool running() {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child exists and has not ended.
    return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
  }
};

// Starts a program with extra environment entries ("NAME=value"; "NAME" alone
// removes it), standard output to a file (or closed when the path is "-closed").
std::unique_ptr<Process> spawn(const std::vector<std::string>& arguments,
                               const std::vector<std::string>& environment_changes,
                               const std::string& output = "/dev/null") {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& change : environment_changes) {
      // Without an equals sign find returns npos, and substr then yields the whole text, so
      // "DISPLAY" is its own name.
      const std::string name = change.substr(0, change.find('='));
      // Comparing with "NAME=" at position 0 keeps "DISPLAY" from removing WAYLAND_DISPLAY or a
      // longer name that begins the same way.
      replaced = replaced || entry.rfind(name + "=", 0) == 0;
    }
    if (!replaced) entries.push_back(entry);
  }
  for (const auto& change : environment_changes)
    if (change.find('=') != std::string::npos) entries.push_back(change);
  std::vector<char*> env, argv;
  // The pointers are taken only after the list of entries is complete, since a later push_back
  // could move the strings and leave them dangling.
  for (auto& e : entries) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> args = arguments;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // File actions are carried out in the child alone, so the test program's own standard output
  // stays as it was. Opening with O_TRUNC lets one test use the same output file for several runs.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output == "-closed")
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto process = std::make_unique<Process>();
  // posix_spawn doesn't search PATH, so the first argument has to be a path. It returns an error
  // number instead of setting errno, and after a failure the pid is unspecified, hence the reset
  // to -1 below.
  const int failed = posix_spawn(&process->pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) process->pid = -1;
  return process;
}

// Collects what a shell command prints on standard output. A command that cannot be started gives
// an empty string, just as one that prints nothing; the window searches below read both as "not
// found".
std::string run_text(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

bool have_tools() {
  return std::system("command -v xdotool >/dev/null 2>&1 && command -v Xvfb >/dev/null 2>&1") == 0;
}

// An X server of the test's own, so that the keys it presses reach nobody else's
// windows while other window tests run on the shared display.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    // Given -displayfd, Xvfb picks a free display number itself and writes it with a newline to
    // this descriptor once it accepts connections. Reading that line thus both names the display
    // and waits for the server.
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args{"/usr/bin/Xvfb", "-displayfd", fd, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The child drops the read end, which only this side uses; the write end must stay open in it
    // for the server to answer.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (posix_spawn(&server_.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) server_.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // This side's copy of the write end is closed by now, so a server that dies early causes end
    // of file instead of a read that blocks forever. An answer of "99" and a newline becomes
    // ":99"; no answer leaves the name empty and ready() false.
    std::string number;
    char c = 0;
    while (server_.pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  bool ready() const { return !name_.empty(); }
  const std::string& name() const { return name_; }

 private:
  Process server_;
  std::string name_;
};

// Waits for a visible window whose title matches, focuses it and presses Return (the
// dialog's default button) until the window is gone. A dialog that has just been
// mapped may not take the first key yet (on a loaded machine that can last seconds),
// so Return is pressed again, every two seconds, while that very window is still
// shown. False when none appeared in time or it stayed until then.
bool press_return_in(const PrivateDisplay& display, const std::string& title, int seconds = 60) {
  const std::string x = "DISPLAY=" + display.name() + " ";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // A search that gives up at once (the display busy under a loaded machine) is
  // asked again until the time is up.
  std::string id;
  while (id.empty() && std::chrono::steady_clock::now() < end) {
    // The cast rounds down, so 0.7 seconds left becomes 0, and timeout takes 0 to mean no limit at
    // all. Hence the lower bound of one second in the command.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(end - std::chrono::steady_clock::now()).count();
    id = run_text(x + "timeout " + std::to_string(std::max<long long>(1, left)) +
                  " xdotool search --sync --onlyvisible --name '" + title + "' 2>/dev/null | head -n 1");
    if (id.empty()) std::this_thread::sleep_for(200ms);
  }
  if (id.empty()) return false;
  // Only the window number is kept, without the newline that follows it.
  const std::string window = id.substr(0, id.find('\n'));
  // The title finds candidates, but the number decides. When a second dialog with the same title
  // follows the first, as the two "Import failed" boxes do, the first still counts as gone.
  const auto shown = [&] {
    return run_text(x + "xdotool search --onlyvisible --name '" + title + "' 2>/dev/null").find(window) !=
           std::string::npos;
  };
  const auto focused = [&] {
    const std::string now = run_text(x + "xdotool getwindowfocus 2>/dev/null");
    return now.substr(0, now.find('\n')) == window;
  };
  // Focus is asked for before every press; the press goes out once the window has
  // it, or after a second of asking (should the focus report name a child of it).
  auto asked = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(300ms);
  while (std::chrono::steady_clock::now() < end) {
    std::system((x + "timeout 5 xdotool windowfocus --sync " + window + " >/dev/null 2>&1").c_str());
    // The dialog may have closed in answer to an earlier, slowly handled Return. Looking again
    // before pressing keeps a stray key from landing in the window that comes next.
    if (!shown()) return true;
    if (focused() || std::chrono::steady_clock::now() - asked > 1s) {
      std::system((x + "xdotool key --clearmodifiers Return >/dev/null 2>&1").c_str());
      // The dialog is gone once its window is no longer visible.
      for (int i = 0; i < 40; ++i) {
        if (!shown()) return true;
        std::this_thread::sleep_for(50ms);
      }
      // Starts a new second of asking for focus, so a repeated press again prefers to wait until
      // the window has it.
      asked = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  return !shown();
}

// Looks once and doesn't wait, so callers poll it. xdotool treats the title as a pattern that may
// match any part of the window's name.
bool window_shown(const PrivateDisplay& display, const std::string& title) {
  return !run_text("DISPLAY=" + display.name() + " xdotool search --onlyvisible --name '" + title + "' 2>/dev/null")
              .empty();
}

std::vector<fs::path> files_with(const fs::path& folder, const std::string& suffix) {
  std::vector<fs::path> out;
  // A missing folder counts as empty, which lets a test poll for autosaves before the program has
  // created the folder.
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == suffix) out.push_back(entry.path());
  // Directory iteration has no defined order, so the list is sorted to give the same result on
  // each run.
  std::sort(out.begin(), out.end());
  return out;
}

template <class P>
bool wait_until(P condition, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts. It also means the condition is evaluated at least once, even with a limit of zero.
  return condition();
}

std::vector<std::string> program_environment(const fs::path& folder, const PrivateDisplay& display) {
  // HOME and the XDG folders all point below the test's folder, so the program neither reads the
  // settings of the user running the tests nor adds to them.
  return {"DISPLAY=" + display.name(), "TOVRIK_AUTOSAVE_DIR=" + (folder / "autosave").string(), "HOME=" + (folder / "home").string(),
          "XDG_CONFIG_HOME=" + (folder / "config").string(), "XDG_DATA_HOME=" + (folder / "data").string(),
          "XDG_CACHE_HOME=" + (folder / "cache").string()};
}

}  // namespace

// ---- command line and start-up -------------------------------------------------------

TEST(FileArguments, OnlyExistingRegularFilesThatAreNoOptions) {
  const fs::path folder = make_temp_dir("file-arguments");
  const fs::path a = cube_file(folder, "a.stl");
  write_bytes(folder / "-dash.stl", "x");
  fs::create_directories(folder / "dir.stl");
  const std::string cwd = fs::current_path().string();
  // The relative names are looked up from the working directory, so it has to be this folder
  // during the call. It is restored before the result is checked.
  fs::current_path(folder);
  const auto files = file_arguments({"tovrik", a.string(), "-dash.stl", "--style=fusion", "dir.stl",
                                     (folder / "missing.stl").string(), "a.stl"});
  fs::current_path(cwd);
  // "-dash.stl" exists but is dropped for its leading dash, and "dir.stl" because it is a folder.
  // The same file given twice stays twice, each time spelled as it was passed.
  EXPECT_EQ(files, (std::vector<std::string>{a.string(), "a.stl"}));
  EXPECT_TRUE(file_arguments({"tovrik"}).empty());
}

TEST(StartUp, RecoveryFirstThenArgumentsThenQueuedRequests) {
  const fs::path folder = make_temp_dir("start-up");
  {
    // Writes into the folder that IsolatedWindow will name as the autosave folder. The store is
    // gone again before the window is built, so start-up finds only the files it left.
    AutosaveStore crashed(folder / "autosave", 0x7ffffff0);
    Project project;
    project.objects.push_back(ObjectRecord{"recovered", closed_cube(2)});
    crashed.write(project, std::nullopt);
  }
  IsolatedWindow isolated(folder);
  MainWindow& window = *isolated.window;
  TovrikApplication& app = application();
  // Without a window the application puts file requests in pending. The object is shared by all
  // tests, so both members are reset here rather than assumed to be clean.
  app.window = nullptr;
  app.pending.clear();
  QFileOpenEvent early(QString::fromStdString(cube_file(folder, "queued.stl").string()));
  QApplication::sendEvent(&app, &early);
  EXPECT_EQ(app.pending.size(), 1u);
  const std::string during = cube_file(folder, "during.stl").string();
  // Answers are used in order: the first recovers the project, and the other three accept the
  // units for the argument, the queued file and the file requested during recovery.
  ModalAnswers answers({[&](QWidget* w) {
                          // A request while the recovery dialog is open waits for it.
                          QFileOpenEvent event(QString::fromStdString(during));
                          QApplication::sendEvent(&app, &event);
                          dynamic_cast<RecoveryDialog*>(w)->recover_current();
                        },
                        millimetres(), millimetres(), millimetres()});
  start_up(window, {cube_file(folder, "argument.stl").string()}, &app);
  std::vector<std::string> names;
  for (const auto& object : window.scene.objects()) names.push_back(object->name());
  // The request made while the dialog was open lands behind the one already pending, which is why
  // "during.stl" comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"recovered", "argument.stl", "queued.stl", "during.stl"}));
  EXPECT_TRUE(app.pending.empty());
  EXPECT_EQ(app.window, &window);
  // After start-up a request is opened at once.
  ModalAnswers later({millimetres()});
  QFileOpenEvent event(QString::fromStdString(cube_file(folder, "later.stl").string()));
  QApplication::sendEvent(&app, &event);
  EXPECT_EQ(window.scene.size(), 5u);
  // The application outlives this test while the window doesn't, so its pointer is cleared before
  // the window is destroyed.
  app.window = nullptr;
  window.jobs.wait(10s);
}

TEST(StartUp, CacheFolderFollowsTheDesktopConvention) {
  ::setenv("XDG_CACHE_HOME", "/tmp/xdg-cache", 1);
  EXPECT_EQ(cache_folder(), fs::path("/tmp/xdg-cache/tovrik"));
  ::unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(cache_folder(), fs::path(QDir::homePath().toStdString()) / ".cache" / "tovrik");
}

TEST(StartUp, SelfTestGetsAFreshAutosaveFolderUnlessOneIsSet) {
  ::unsetenv("TOVRIK_SELFTEST_LOG");
  ::setenv("TOVRIK_AUTOSAVE_DIR", "/tmp/given-autosave", 1);
  ASSERT_TRUE(prepare_self_test());
  EXPECT_STREQ(std::getenv("TOVRIK_AUTOSAVE_DIR"), "/tmp/given-autosave");
  ::unsetenv("TOVRIK_AUTOSAVE_DIR");
  ASSERT_TRUE(prepare_self_test());
  // Copied into a path at once, because the text getenv returns may no longer be valid after the
  // environment changes.
  const fs::path made = std::getenv("TOVRIK_AUTOSAVE_DIR");
  EXPECT_EQ(made.filename().string().rfind("tovrik-autosave-", 0), 0u);
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_TRUE(fs::is_empty(made));
  ::unsetenv("TOVRIK_AUTOSAVE_DIR");
  // remove deletes a folder only when it is empty, which was just checked.
  fs::remove(made);
  // An empty value counts as unset: the user's default folder is never used.
  ::setenv("TOVRIK_AUTOSAVE_DIR", "", 1);
  ASSERT_TRUE(prepare_self_test());
  const fs::path fresh = std::getenv("TOVRIK_AUTOSAVE_DIR");
  EXPECT_EQ(fresh.filename().string().rfind("tovrik-autosave-", 0), 0u) << fresh;
  ::unsetenv("TOVRIK_AUTOSAVE_DIR");
  fs::remove(fresh);
}

TEST(StartUp, OnlyAProgramWithItsResourcesBesideItIsPackaged) {
  const fs::path folder = make_temp_dir("packaged");
  // The program file itself is never created here; the answer changes only when the picture
  // appears in the folder beside its path.
  EXPECT_FALSE(packaged_build(folder / "tovrik"));
  fs::create_directories(folder / "resources");
  write_bytes(folder / "resources" / "tovrik.png", "png");
  EXPECT_TRUE(packaged_build(folder / "tovrik"));
}

TEST(StartUp, KeptFontCacheIsAConfigurationFontconfigReads) {
  const fs::path folder = make_temp_dir("font-cache");
  const char* before = std::getenv("FONTCONFIG_FILE");
  // Copied before the variable is touched, as later changes may invalidate the pointer. The
  // pointer itself is only compared with null afterwards, to tell an unset variable from an empty
  // one.
  const std::string saved = before != nullptr ? before : "";
  ::unsetenv("FONTCONFIG_FILE");
  // The configuration is XML, where a bare ampersand is an error, so this folder name shows that
  // the path is escaped when it is written.
  const fs::path cache = folder / "a&b" / "fonts-0.1.1";
  ASSERT_TRUE(keep_font_cache(cache));
  const fs::path config = cache / "fonts.conf";
  EXPECT_EQ(std::string(std::getenv("FONTCONFIG_FILE")), config.string());
  const std::string text = read_bytes(config);
  // Our folder is listed first, so fontconfig writes its new caches there.
  EXPECT_LT(text.find("<cachedir>"), text.find("<include"));
  if (std::system("command -v fc-match >/dev/null 2>&1") == 0) {
    // fontconfig reads it without complaint and still finds the system's fonts.
    const std::string found = run_text("fc-match -f '%{family}' sans 2>&1");
    EXPECT_NE(found.find("DejaVu"), std::string::npos) << found;
    // "rror" matches both "Error" and "error"; the command sends standard error into the same text
    // so that complaints show up here.
    EXPECT_EQ(found.find("rror"), std::string::npos) << found;
  }
  // A folder that cannot be made leaves fontconfig's default alone.
  write_bytes(folder / "file", "x");
  ::unsetenv("FONTCONFIG_FILE");
  // A regular file stands where the parent folder would have to be, so creating the folder must
  // fail whatever the user's rights are.
  EXPECT_FALSE(keep_font_cache(folder / "file" / "fonts"));
  EXPECT_EQ(std::getenv("FONTCONFIG_FILE"), nullptr);
  if (before != nullptr) ::setenv("FONTCONFIG_FILE", saved.c_str(), 1);
}

TEST(StartUp, StyleSheetNamesTheDockCloseIconByAbsolutePath) {
  const QString style = application_style();
  const QString icon = resource_path("dock-close.png");
  EXPECT_TRUE(QFileInfo(icon).isAbsolute());
  EXPECT_TRUE(QFileInfo::exists(icon));
  // Qt resolves a relative url in such a style sheet against the working directory, so the icon
  // would vanish when the program is started from elsewhere.
  EXPECT_TRUE(style.contains("url(" + icon + ")"));
  const QImage logo(resource_path("tovrik.png"));
  // An image that fails to load has width 0, so the size checks catch a missing or damaged picture
  // as well.
  EXPECT_GE(logo.width(), 256);
  EXPECT_GE(logo.height(), 256);
}

// ---- exit ----------------------------------------------------------------------------

TEST(ExitDeathTest, StuckComputeJobEndsTheProcessAtOnce) {
  // The threadsafe style runs the test binary afresh for the dying statement instead of only
  // forking, which is unreliable once other threads exist. The code 7 then tells the forced exit
  // from the plain exit with 0 after it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Scene scene;
        JobRunner jobs(scene);
        jobs.submit("Stuck", [](JobContext&) -> std::any {
          std::this_thread::sleep_for(30s);  // a library call that never looks at cancel
          return {};
        });
        std::this_thread::sleep_for(50ms);
        const auto start = std::chrono::steady_clock::now();
        exit_when_jobs_are_stuck(jobs, 7, 0.3);
        (void)start;
        std::exit(0);  // not reached
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(Exit, FileJobIsAlwaysWaitedFor) {
  Scene scene;
  JobRunner jobs(scene);
  // Atomic because the job's thread sets it while the test's thread reads it. The job holds a
  // reference, so the test must not end before the job has.
  std::atomic<bool> finished{false};
  JobOptions options;
  options.io = true;
  jobs.submit("Save", [&](JobContext&) -> std::any {
    std::this_thread::sleep_for(600ms);
    finished = true;
    return {};
  }, options);
  // Gives the job time to start. It then still has over half a second to run, well beyond the
  // limit of 0.1 seconds passed next, so a return shows that file jobs are exempt from it.
  std::this_thread::sleep_for(50ms);
  exit_when_jobs_are_stuck(jobs, 7, 0.1);  // returns instead of ending the process
  EXPECT_TRUE(jobs.unfinished(5s).empty());
  EXPECT_TRUE(finished);
}

TEST(Exit, CancelledJobsThatStopReturnNormally) {
  Scene scene;
  JobRunner jobs(scene);
  jobs.submit("Polite", [](JobContext& context) -> std::any {
    // Left alone this takes at least 5 seconds, but it looks for a cancel about every 5 ms and so
    // can stop almost at once.
    for (int i = 0; i < 1000; ++i) {
      context.check_cancelled();
      std::this_thread::sleep_for(5ms);
    }
    return {};
  });
  std::this_thread::sleep_for(30ms);
  exit_when_jobs_are_stuck(jobs, 7);
  EXPECT_TRUE(jobs.unfinished(0s).empty());
}

// ---- the program as a process ------------------------------------------------------

#ifdef TOVRIK_EXECUTABLE

TEST(Program, VersionWinsOverSelfTest) {
  const fs::path folder = make_temp_dir("program-version");
  // DISPLAY is removed so that the version has to be printed without any window system.
  auto process = spawn({TOVRIK_EXECUTABLE, "--self-test", "--version"}, {"DISPLAY"}, (folder / "out").string());
  // wait gives an empty optional when the time runs out, and that never equals 0, so a hang fails
  // here too.
  EXPECT_EQ(process->wait(20s), 0);
  EXPECT_EQ(read_bytes(folder / "out"), "Tovrik 0.1.1\n");
}

// Without a display the self-test still runs: Qt starts on its off-screen platform,
// the checks that need a display fail, the others pass, and nothing aborts.
TEST(Program, SelfTestWithoutADisplayReportsWhereTheLogGoes) {
  const fs::path folder = make_temp_dir("program-self-test");
  const fs::path log = folder / "report.log";
  const std::string summary = "SELF-TEST FAILED (12 check(s))\n";
  const auto report_is_whole = [](const std::string& text) {
    EXPECT_NE(text.find("Tovrik 0.1.1 self-test on "), std::string::npos) << text;
    EXPECT_NE(text.find("  ok    Qt: Qt platform 'offscreen', Qt 6."), std::string::npos) << text;
    EXPECT_NE(text.find("  FAIL  rendering: no display is available to render on: DISPLAY is not set"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  FAIL  closing: the main window is not open"), std::string::npos) << text;
    EXPECT_NE(text.find("  ok    licenses: "), std::string::npos) << text;
  };
  // Names without a value are removed from the environment. QT_QPA_PLATFORM is among them so that
  // the off-screen platform is the program's own choice and not one inherited from the test run.
  const std::vector<std::string> no_display{"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
  {
    auto environment = no_display;
    environment.push_back("TOVRIK_SELFTEST_LOG=" + log.string());
    auto process = spawn({TOVRIK_EXECUTABLE, "--self-test"}, environment, (folder / "out").string());
    EXPECT_EQ(process->wait(60s), 1);
    // Standard error goes to the log too: the causes follow the report's lines.
    const std::string text = read_bytes(log);
    report_is_whole(text);
    EXPECT_NE(text.find("    in rendering: std::runtime_error: no display"), std::string::npos) << text;
    EXPECT_EQ(read_bytes(folder / "out"), "");
  }
  {
    auto environment = no_display;
    // Sets the variable to an empty value, unlike the third run, which removes it. An empty one
    // names no log, so the report goes to standard output.
    environment.push_back("TOVRIK_SELFTEST_LOG=");
    auto process = spawn({TOVRIK_EXECUTABLE, "--self-test"}, environment, (folder / "out").string());
    EXPECT_EQ(process->wait(60s), 1);
    const std::string text = read_bytes(folder / "out");
    report_is_whole(text);
    // Here the report must be the entire output. The log of the first run also receives standard
    // error, so there only single lines are searched for.
    EXPECT_TRUE(text.starts_with("Tovrik 0.1.1 self-test on ")) << text;
    EXPECT_TRUE(text.ends_with(summary)) << text;
  }
  {
    // Without standard output the report goes to the temporary folder.
    auto environment = no_display;
    environment.push_back("TOVRIK_SELFTEST_LOG");
    environment.push_back("TMPDIR=" + folder.string());
    auto process = spawn({TOVRIK_EXECUTABLE, "--self-test"}, environment, "-closed");
    EXPECT_EQ(process->wait(60s), 1);
    const std::string text = read_bytes(folder / "tovrik-selftest.log");
    report_is_whole(text);
    EXPECT_NE(text.find(summary), std::string::npos) << text;
  }
}

TEST(Program, InstalledProgramKeepsItsFontCacheAndADevelopmentRunDoesNot) {
  const fs::path folder = make_temp_dir("program-installed");
  const fs::path bin = folder / "bin";
  fs::create_directories(bin / "resources");
  // This picture in a resources folder beside the program is what makes the copy count as
  // installed.
  fs::copy_file(resource_path("tovrik.png").toStdString(), bin / "resources" / "tovrik.png");
  std::error_code linked;
  // A hard link avoids copying the program, while a symbolic link might be resolved back to its
  // original folder. Linking fails across file systems, and the error code then leads to a real
  // copy instead of an exception.
  fs::create_hard_link(TOVRIK_EXECUTABLE, bin / "tovrik", linked);
  if (linked) fs::copy_file(TOVRIK_EXECUTABLE, bin / "tovrik");
  // Without a display the self-test is over in a moment.
  const std::vector<std::string> environment{"XDG_CACHE_HOME=" + (folder / "cache").string(), "DISPLAY",
                                             "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "TOVRIK_SELFTEST_LOG"};
  auto installed = spawn({(bin / "tovrik").string(), "--self-test"}, environment);
  EXPECT_EQ(installed->wait(60s), 1);
  EXPECT_TRUE(fs::exists(folder / "cache" / "tovrik" / "fonts-0.1.1" / "fonts.conf"));
  fs::remove(bin / "tovrik");
  // The first run's cache is removed so that the last check can only see what the development run
  // creates. Both runs get the same environment, which leaves the program's location as the only
  // difference.
  fs::remove_all(folder / "cache");
  auto development = spawn({TOVRIK_EXECUTABLE, "--self-test"}, environment);
  EXPECT_EQ(development->wait(60s), 1);
  EXPECT_FALSE(fs::exists(folder / "cache" / "tovrik"));
}

TEST(Program, KilledSessionIsRecoveredAtTheNextStart) {
  if (!have_tools()) GTEST_SKIP() << "needs Xvfb and xdotool";
  // Declared before the programs it shows, so it is destroyed after them and no program loses its
  // display while still running.
  const PrivateDisplay display;
  ASSERT_TRUE(display.ready());
  const fs::path folder = make_temp_dir("program-crash");
  const fs::path autosave = folder / "autosave";
  const fs::path mesh = cube_file(folder, "cube.stl");
  const auto environment = program_environment(folder, display);
  {
    auto first = spawn({TOVRIK_EXECUTABLE, mesh.string()}, environment);
    ASSERT_TRUE(press_return_in(display, "Import units")) << "the units question did not appear";
    // The autosave timer writes once a minute when something changed.
    ASSERT_TRUE(wait_until([&] { return !files_with(autosave, ".json").empty(); }, 100s));
    // Shows that the autosave came from a live session and not from an orderly exit.
    ASSERT_TRUE(first->running());
    first->kill();  // SIGKILL: no clean-up of any kind
  }
  const auto left = files_with(autosave, ".json");
  ASSERT_EQ(left.size(), 1u);
  // Each autosave is a pair of files, .json and .tovrik, with the same stem. The stem is kept to
  // tell the crashed session's pair from the one written after recovery.
  const std::string crashed = left[0].stem().string();
  ASSERT_TRUE(fs::exists(autosave / (crashed + ".tovrik")));

  auto second = spawn({TOVRIK_EXECUTABLE}, environment);
  ASSERT_TRUE(press_return_in(display, "Recover unsaved work")) << "the recovery dialog did not appear";
  // Recovering adopts the autosave and writes it again at once under the new session.
  fs::path adopted;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto now = files_with(autosave, ".json");
        // During the takeover there may be no file, two files, or still only the old one; each of
        // these means asking again.
        if (now.size() != 1 || now[0].stem() == crashed) return false;
        std::ifstream in(now[0]);
        // With exceptions turned off, a file caught half-written gives a discarded value, and the
        // condition is simply tried again.
        const auto info = nlohmann::json::parse(in, nullptr, false);
        if (info.is_discarded() || info.value("objects", 0) != 1) return false;
        adopted = now[0];
        return true;
      },
      60s));
  const Project recovered = read_project(adopted.parent_path() / (adopted.stem().string() + ".tovrik"));
  ASSERT_EQ(recovered.objects.size(), 1u);
  EXPECT_EQ(recovered.objects[0].name, "cube.stl");
  EXPECT_EQ(recovered.objects[0].mesh->GetNumberOfCells(), 12);
  EXPECT_FALSE(fs::exists(autosave / (crashed + ".tovrik")));
  EXPECT_TRUE(second->running());
}

TEST(Program, HostileFilesOnTheCommandLineLeaveTheWindowWorking) {
  if (!have_tools()) GTEST_SKIP() << "needs Xvfb and xdotool";
  const PrivateDisplay display;
  ASSERT_TRUE(display.ready());
  const fs::path folder = make_temp_dir("program-hostile");
  const fs::path ply = folder / "damaged.ply";
  // The header promises 100,000,000 vertices of three floats, which is 1.2 GB, but only three
  // bytes of data follow it.
  write_bytes(ply, "ply\nformat binary_little_endian 1.0\nelement vertex 100000000\nproperty float x\n"
                   "property float y\nproperty float z\nelement face 1\n"
                   "property list uchar int vertex_indices\nend_header\n\x01\x02\x03");
  // Five entries of 1 GiB of blanks each, a few megabytes in the archive.
  std::uint32_t crc = 0;
  // 1 MiB of blanks repeated 1024 times makes 1 GiB, the 1u << 30 given as the size of each entry
  // below. The call also fills in crc, so it has to come before the entries are built.
  const std::string data = repeated_deflate(std::string(1 << 20, ' '), 1024, crc);
  std::vector<RawEntry> entries{stored_entry("_rels/.rels", "<Relationships/>")};
  for (int i = 0; i < 5; ++i)
    entries.push_back({i == 0 ? "3D/3dmodel.model" : "3D/pad" + std::to_string(i), data, crc, 1u << 30, 8});
  const fs::path bomb = folder / "bomb.3mf";
  write_bytes(bomb, raw_zip(entries));
  const fs::path mesh = cube_file(folder, "cube.stl");
  auto process = spawn({TOVRIK_EXECUTABLE, ply.string(), bomb.string(), mesh.string()}, program_environment(folder, display));
  // The files are taken in the order of the arguments, so each box belongs to one file and has to
  // be closed before the next can appear.
  ASSERT_TRUE(press_return_in(display, "Import failed")) << "no box for the damaged PLY";
  ASSERT_TRUE(press_return_in(display, "Import failed")) << "no box for the ZIP bomb";
  // The window goes on to the next file and takes it.
  ASSERT_TRUE(press_return_in(display, "Import units")) << "the window stopped after the hostile files";
  ASSERT_TRUE(wait_until([&] { return window_shown(display, "Untitled"); }, 20s));
  EXPECT_TRUE(process->running());
}

TEST(Program, SaveInterruptedByACrashLeavesThePreviousProject) {
  const fs::path folder = make_temp_dir("program-save-crash");
  const fs::path target = folder / "work.tovrik";
  Project small;
  small.objects.push_back(ObjectRecord{"before", closed_cube(3)});
  write_project(target, small);
  const std::string before = read_bytes(target);
  Project big;
  // Four large meshes make each save slow enough for the kill to land in the middle of one.
  for (int i = 0; i < 4; ++i) big.objects.push_back(ObjectRecord{"big " + std::to_string(i), large_sphere(400000)});
  for (int round = 0; round < 3; ++round) {
    // fork copies unwritten stdio buffers, so they are emptied first to keep output from appearing
    // twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The saving process: it writes until it is killed.
      for (;;) write_project(target, big);
    }
    // Kill it while a temporary file stands beside the target.
    const bool writing = wait_until(
        [&] {
          // A temporary file left by an earlier round would match as well and end the wait before
          // the new child has written anything, so every round finishes by deleting them.
          for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().rfind(".work.tovrik.", 0) == 0) return true;
          return false;
        },
        30s);
    // The rounds wait 0, 40 and 80 ms, so the kills fall at different stages of a save.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 * round));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Checked only after the child has been killed and reaped, because a failed assertion returns
    // at once and would otherwise leave it writing forever.
    ASSERT_TRUE(writing);
    const std::string now = read_bytes(target);
    if (now != before) {
      // A save that got through its rename replaced the file completely.
      EXPECT_EQ(read_project(target).objects.size(), 4u);
      // Puts the small project back so that the next round again starts with a target that differs
      // from what the child writes.
      write_project(target, small);
    }
    EXPECT_EQ(read_project(target).objects.size(), read_bytes(target) == before ? 1u : 4u);
    // A crash leaves its temporary files behind; clear them for the next round.
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().front() == '.') fs::remove(entry.path());
  }
}

#endif
