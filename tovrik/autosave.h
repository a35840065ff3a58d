#pragma once
// The autosave store: one autosave per running session, and the recovery of the
// autosaves that ended sessions left behind.
//
// Files of session s, all in the autosave folder:
//   {s}.tovrik  the autosave, a project file written atomically
//   {s}.json    one line of JSON naming the process, the time, the project path and
//               the object count; always written after the project it describes
//   {s}.lock    an empty file the session holds an exclusive lock on
// The lock belongs to the open file (flock on POSIX, opened close-on-exec so child
// processes never inherit it), so even a second opening in the same process cannot
// take it; when the process dies the system releases it, and a lock that can be
// taken proves its session ended even if its process id was reused. An autosave
// without a lock file falls back to a test of its process id.
//
// The folder is created readable by its owner only (0700) and every file in it is
// 0600: they hold the user's work.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tovrik/project.h"

namespace tovrik {

// An autosave left by a session that has ended.
struct Recoverable {
  std::filesystem::path path;  // "{s}.tovrik"
  std::string saved_at;        // empty when missing
  std::optional<std::string> project_path;
  std::int64_t objects = 0;
  std::uintmax_t size = 0;  // the project file's size in bytes

  // The last component of project_path, or "Unsaved work".
  std::string title() const;
};

class AutosaveStore {
 public:
  // Touches no file. `pid` is written into info files; this process's own when none.
  explicit AutosaveStore(std::filesystem::path directory, std::optional<std::int64_t> pid = std::nullopt);
  // Releases the lock (the files stay, as after a crash, unless close() ran).
  ~AutosaveStore();
  AutosaveStore(const AutosaveStore&) = delete;
  AutosaveStore& operator=(const AutosaveStore&) = delete;

  const std::filesystem::path& directory() const { return directory_; }
  std::int64_t pid() const { return pid_; }
  const std::string& session() const { return session_; }
  std::filesystem::path path() const;
  std::filesystem::path info_path() const;
  std::filesystem::path lock_path() const;

  // Writes this session's autosave now (on the file thread): the project through
  // write_project (progress, cancellation and commit point as in a save), then the
  // info file. When the store was closed meanwhile, removes what it wrote. Returns
  // path().
  std::filesystem::path write(const Project& project, const std::optional<std::string>& project_path,
                              JobContext* context = nullptr);
  // Makes an ended session's autosave this session's own. The work stays on disk at
  // every moment; a failed move leaves the old autosave to be offered again.
  void adopt(const Recoverable& entry);
  // Removes this session's files and releases the lock. Never fails.
  void discard() noexcept;
  // At a clean exit: marks the store closed, then discards.
  void close() noexcept;
  bool closed() const { return closed_; }

  // The autosaves of ended sessions, newest first. Bad files are skipped; a folder
  // that cannot be listed is an error.
  std::vector<Recoverable> recoverable() const;

 private:
  void hold_lock();
  void write_info(const std::string& saved_at, const std::optional<std::string>& project_path,
                  std::int64_t objects);
  void ensure_directory() const;

  std::filesystem::path directory_;
  std::int64_t pid_;
  std::string session_;
  int lock_fd_ = -1;
  std::mutex mutex_;
  std::atomic<bool> closed_{false};
};

// Deletes an autosave's project, info and lock files, in that order; a missing file
// is fine, any other failure stops and reaches the caller.
void remove(const Recoverable& entry);

// Reads an autosave's project; a ProjectError becomes "The autosave could not be
// recovered: {reason}".
Project load(const Recoverable& entry);

// The job function of an autosave: write with the job's context.
std::filesystem::path autosave_job(JobContext& context, AutosaveStore& store, const Project& project,
                                   const std::optional<std::string>& project_path);

// True when the session that owned the lock file is gone, false while it runs,
// none when there is no lock file. Other errors opening it reach the caller.
std::optional<bool> session_ended(const std::filesystem::path& lock_file);

// Whether a process with that id is running (an id of 0 or below never is).
bool process_alive(std::int64_t pid);

}  // namespace tovrik
