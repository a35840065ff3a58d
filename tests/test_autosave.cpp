/*
 * Tests the autosave store on real files: what a write leaves on disk, which sessions are offered
 * for recovery, and what remains after a close, a takeover or a killed writer. An autosave is a
 * .tovrik project and a .json info file that share a session name, with a .lock file beside them
 * while a live process owns it. recoverable() goes by the lock where there is one and by the
 * process id in the info file otherwise. The tests stand in for other processes with an unused
 * pid, with files written by hand, or with a forked child.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "support/fixtures.h"
#include "tovrik/core/jobs.h"
#include "tovrik/autosave.h"

using namespace tovrik;
namespace fs = std::filesystem;

namespace {

// Declare it before any store in a test: locals are destroyed in reverse order, so the directory
// is removed only after the stores are gone.
struct TempDir {
  // The store directory itself is not created here, so a test can check whether and with what mode
  // the store makes it.
  fs::path path = tovrik::testing::make_temp_dir("autosave") / "store";
  ~TempDir() { fs::remove_all(path.parent_path()); }
  // Sorted because directory iteration has no fixed order; a directory that does not exist gives
  // an empty list.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    if (!fs::exists(path)) return out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

Project small_project(int objects = 1) {
  Project project;
  for (int i = 0; i < objects; ++i) project.objects.push_back({"cube " + std::to_string(i), tovrik::testing::closed_cube()});
  return project;
}

std::string slurp(const fs::path& path) { return tovrik::testing::file_bytes(path); }

// A pid that no process has: the largest pid the kernel hands out is far below.
constexpr std::int64_t DEAD_PID = 0x3ffffff0;

// Fakes the autosave of another session without a lock file. The project is the single byte "x",
// enough to be listed with a size of 1 but not to be loaded.
void write_info(const fs::path& dir, const std::string& s, const std::string& text, bool with_project = true) {
  fs::create_directories(dir);
  std::ofstream(dir / (s + ".json")) << text;
  if (with_project) std::ofstream(dir / (s + ".tovrik")) << "x";
}

// The mask drops the file type bits and keeps the permissions, so the result compares directly
// with 0700 or 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace

TEST(Autosave, WriteMakesThreeOwnerOnlyFilesAndDiscardRemovesThem) {
  TempDir dir;
  AutosaveStore store(dir.path);
  EXPECT_TRUE(std::regex_match(store.session(), std::regex("[0-9a-f]{12}")));
  EXPECT_EQ(store.pid(), static_cast<std::int64_t>(::getpid()));
  store.discard();  // nothing written yet: nothing to do, no failure
  // Neither creating a store nor discarding an unwritten one makes the directory; the first write
  // does.
  EXPECT_FALSE(fs::exists(dir.path));

  EXPECT_EQ(store.write(small_project(2), std::string("/home/u/caf\xc3\xa9.tovrik")), store.path());
  const std::string s = store.session();
  EXPECT_EQ(dir.names(), (std::vector<std::string>{s + ".json", s + ".lock", s + ".tovrik"}));
  EXPECT_EQ(mode_of(dir.path), 0700u);
  for (const char* suffix : {".json", ".lock", ".tovrik"}) EXPECT_EQ(mode_of(dir.path / (s + suffix)), 0600u) << suffix;

  const std::string info = slurp(store.info_path());
  EXPECT_TRUE(std::regex_match(
      info, std::regex("\\{\"pid\": " + std::to_string(::getpid()) +
                       ", \"saved_at\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\+00:00\", "
                       "\"project_path\": \"/home/u/caf\\\\u00e9.tovrik\", \"objects\": 2\\}")))
      << info;
  EXPECT_EQ(read_project(store.path()).objects.size(), 2u);

  // A second write replaces the first; the project path may be none.
  store.write(small_project(1), std::nullopt);
  EXPECT_NE(slurp(store.info_path()).find("\"project_path\": null, \"objects\": 1}"), std::string::npos);

  store.discard();
  EXPECT_TRUE(dir.names().empty());
  store.close();
  EXPECT_TRUE(dir.names().empty());
}

TEST(Autosave, LiveSessionsAreNotOffered) {
  TempDir dir;
  AutosaveStore first(dir.path);
  first.write(small_project(), std::nullopt);
  // The lock belongs to the open file: a second store in the same process cannot
  // take it, so the first session counts as alive whatever the pid says.
  AutosaveStore other(dir.path, DEAD_PID);
  EXPECT_TRUE(other.recoverable().empty());
  // Three answers are possible: false while the lock is held, true once it is free, and no value
  // when there is no lock file to ask.
  EXPECT_EQ(session_ended(first.lock_path()), false);
  EXPECT_EQ(session_ended(dir.path / "nobody.lock"), std::nullopt);
  // Its own session is never offered to itself either.
  EXPECT_TRUE(first.recoverable().empty());
}

TEST(Autosave, InfoFilesWithoutLocksGoByTheProcessId) {
  TempDir dir;
  // Pids of zero or below belong to no process, so such sessions count as ended.
  write_info(dir.path, "aaaaaaaaaaa1", R"({"pid": 0, "saved_at": "2024-01-01T00:00:00+00:00", "project_path": null, "objects": 1})");
  write_info(dir.path, "aaaaaaaaaaa2", R"({"pid": -5, "saved_at": "2025-06-01T00:00:00+00:00", "project_path": "/p/x.tovrik", "objects": 3})");
  write_info(dir.path, "aaaaaaaaaaa3", R"({"saved_at": "2023-01-01T00:00:00+00:00"})");  // no pid: 0
  write_info(dir.path, "aaaaaaaaaaa4", R"({"pid": 1, "saved_at": "2026-01-01T00:00:00+00:00"})");  // init is alive
  write_info(dir.path, "aaaaaaaaaaa5", R"({"pid": )" + std::to_string(::getpid()) + "}");  // our own
  write_info(dir.path, "aaaaaaaaaaa6", R"({"pid": "12", "saved_at": "2026"})");  // pid not a number
  write_info(dir.path, "aaaaaaaaaaa7", R"([1, 2])");                            // not an object
  write_info(dir.path, "aaaaaaaaaaa8", R"({"pid": 0})", false);                 // project missing
  write_info(dir.path, "aaaaaaaaaaa9", R"({not json)");
  write_info(dir.path, "aaaaaaaaaab0", R"({"pid": 0, "saved_at": 5})");  // no usable time: last
  write_info(dir.path, "aaaaaaaaaab1", R"({"pid": )" + std::to_string(DEAD_PID) +
                                           R"(, "saved_at": "2025-06-01T00:00:00+00:00"})");
  // A project without an info file is never offered.
  std::ofstream(dir.path / "bbbbbbbbbbbb.tovrik") << "x";

  AutosaveStore store(dir.path);
  auto found = store.recoverable();
  std::vector<std::string> order;
  for (const auto& r : found) order.push_back(r.path.stem().string());
  // Newest first, with the two equal times of June 2025 in name order and the entry without a
  // usable time at the end. Of the eleven info files six drop out: 4 and 5 have live processes, 6,
  // 7 and 9 have unusable info, and 8 has no project.
  EXPECT_EQ(order, (std::vector<std::string>{"aaaaaaaaaaa2", "aaaaaaaaaab1", "aaaaaaaaaaa1", "aaaaaaaaaaa3",
                                             "aaaaaaaaaab0"}));
  ASSERT_EQ(found.size(), 5u);
  EXPECT_EQ(found[0].objects, 3);
  EXPECT_EQ(found[0].project_path, "/p/x.tovrik");
  EXPECT_EQ(found[0].title(), "x.tovrik");
  EXPECT_EQ(found[0].size, 1u);
  // The title is the file name of the project path, or this text when the path is null.
  EXPECT_EQ(found[2].title(), "Unsaved work");
  EXPECT_EQ(found[3].objects, 0);
  EXPECT_EQ(found[4].saved_at, "");
}

TEST(Autosave, AdoptTakesOverAndRemoveDeletes) {
  TempDir dir;
  fs::create_directories(dir.path);
  {
    AutosaveStore dead(dir.path, DEAD_PID);  // writes as another process: takes no lock
    dead.write(small_project(2), std::string("/w/model.tovrik"));
    EXPECT_FALSE(fs::exists(dead.lock_path()));
  }
  AutosaveStore store(dir.path);
  auto found = store.recoverable();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].objects, 2);
  const std::string old = found[0].path.stem().string();

  // A failing move leaves the old autosave in place and no info of the new session.
  {
    // A copy that points at a project file which does not exist, so the move inside adopt must
    // fail.
    Recoverable missing = found[0];
    missing.path = dir.path / "ffffffffffff.tovrik";
    EXPECT_THROW(store.adopt(missing), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(store.info_path()));
    EXPECT_EQ(store.recoverable().size(), 1u);
  }

  store.adopt(found[0]);
  EXPECT_FALSE(fs::exists(found[0].path));
  EXPECT_FALSE(fs::exists(dir.path / (old + ".json")));
  EXPECT_EQ(read_project(store.path()).objects.size(), 2u);
  const std::string info = slurp(store.info_path());
  // The time of the original save is carried over, not replaced by the time of the takeover.
  EXPECT_NE(info.find("\"saved_at\": \"" + found[0].saved_at + "\""), std::string::npos) << info;
  EXPECT_NE(info.find("\"project_path\": \"/w/model.tovrik\", \"objects\": 2"), std::string::npos);
  EXPECT_TRUE(fs::exists(store.lock_path()));
  AutosaveStore another(dir.path);
  EXPECT_TRUE(another.recoverable().empty()) << "the adopted autosave belongs to a live session now";

  // remove deletes all three files of an ended session.
  write_info(dir.path, "cccccccccccc", R"({"pid": 0})");
  // A lock file that nobody holds: its mere presence must not make the session count as alive.
  std::ofstream(dir.path / "cccccccccccc.lock") << "";
  auto entries = another.recoverable();
  ASSERT_EQ(entries.size(), 1u);
  // This is the overload for a recoverable autosave, not the C library's remove for a path.
  remove(entries[0]);
  for (const char* suffix : {".tovrik", ".json", ".lock"}) EXPECT_FALSE(fs::exists(dir.path / ("cccccccccccc" + std::string(suffix))));
  remove(entries[0]);  // missing files are fine
}

TEST(Autosave, LoadReportsDamagedAutosaves) {
  TempDir dir;
  write_info(dir.path, "dddddddddddd", R"({"pid": 0})");
  AutosaveStore store(dir.path);
  // The damaged project is still listed, as the damage shows only when load reads it.
  auto found = store.recoverable();
  ASSERT_EQ(found.size(), 1u);
  try {
    load(found[0]);
    FAIL();
  } catch (const ProjectError& e) {
    EXPECT_STREQ(e.what(),
                 "The autosave could not be recovered: dddddddddddd.tovrik is not a Tovrik project (or it is damaged)");
  }
}

TEST(Autosave, CloseDuringAWriteLeavesNoFiles) {
  TempDir dir;
  AutosaveStore store(dir.path);
  Project big;
  // Large enough that the write takes a while, so that the close can land in the middle of it.
  big.objects.push_back({"big", tovrik::testing::sphere(300)});
  // The lambda borrows the store and the project, so the thread must be joined before they go out
  // of scope. A write cut short by close must also return without throwing, since an exception
  // leaving the thread would end the whole test program.
  std::thread writer([&] { store.write(big, std::nullopt); });
  // Close once the write has visibly begun (its temporary files exist).
  for (int i = 0; i < 20000 && dir.names().empty(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
  store.close();
  // The names are checked after the join, so files the writer might still produce once close has
  // returned would be caught too.
  writer.join();
  EXPECT_TRUE(store.closed());
  EXPECT_TRUE(dir.names().empty()) << dir.names().size();
}

TEST(Autosave, KilledWriterLeavesThePreviousAutosaveRecoverable) {
  TempDir dir;
  fs::create_directories(dir.path);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  Project big;
  // Built before the fork, so the child can begin its second write right after its report.
  big.objects.push_back({"big", tovrik::testing::sphere(400)});
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must leave through _exit: returning would run the destructor of TempDir, deleting
  // the directory under the parent, and then go on with the remaining tests.
  if (child == 0) {
    // The writer: one complete autosave, a report, then a second one that is
    // killed half-way.
    ::close(ready[0]);
    // Created in the child, so the pid and the lock are the child's and end with it.
    AutosaveStore store(dir.path);
    store.write(small_project(3), std::string("/w/first.tovrik"));
    char ok = 1;
    if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
    store.write(big, std::string("/w/second.tovrik"));
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  // Blocks until the first autosave is complete. The parent has closed its own writing end, so if
  // the child dies early this reads 0 bytes and fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  // Kill as soon as the second write has begun: a temporary file exists.
  auto writing = [&] {
    for (const auto& e : fs::directory_iterator(dir.path))
      if (e.path().filename().string().ends_with(".tmp")) return true;
    return false;
  };
  for (int i = 0; i < 100000 && !writing(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(50));
  ASSERT_TRUE(writing()) << "the second write never started";
  ::kill(child, SIGKILL);
  // Waiting makes sure the child is gone and the kernel has released its lock before recoverable()
  // looks; until then the session could still count as alive.
  int status = 0;
  ::waitpid(child, &status, 0);
  // Proves the kill ended the child before it could exit by itself.
  ASSERT_TRUE(WIFSIGNALED(status));

  AutosaveStore next(dir.path);
  auto found = next.recoverable();
  ASSERT_EQ(found.size(), 1u);
  // Three objects identify the first autosave; the interrupted one has a single big sphere.
  EXPECT_EQ(found[0].objects, 3);
  EXPECT_EQ(found[0].project_path, "/w/first.tovrik");
  Project recovered = load(found[0]);
  ASSERT_EQ(recovered.objects.size(), 3u);
  EXPECT_EQ(recovered.objects[0].mesh->GetNumberOfPolys(), 12);
}

TEST(Autosave, RunsAsAFileJob) {
  TempDir dir;
  AutosaveStore store(dir.path);
  Scene scene;
  JobRunner runner(scene);
  JobOptions options;
  options.io = true;
  // The body borrows the store, while the project is handed to submit separately and reaches the
  // body as a const reference.
  JobPtr job = runner.submit(
      "Autosave", options,
      [&store](JobContext& context, const Project& project) {
        return autosave_job(context, store, project, std::nullopt);
      },
      small_project(2));
  runner.wait(std::chrono::seconds(60));
  // Stops here if the job failed, as there would be no path to read from its result.
  ASSERT_EQ(job->state(), JobState::DONE) << job->error_message();
  EXPECT_EQ(job->result_as<fs::path>(), store.path());
  EXPECT_TRUE(job->committed());
  EXPECT_NE(slurp(store.info_path()).find("\"objects\": 2}"), std::string::npos);
}
