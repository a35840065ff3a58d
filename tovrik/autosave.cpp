/*
 * Keeps a crash copy of the open project for one session and finds the copies that ended sessions
 * left behind. Each session owns up to three files with the same stem in one folder: the project,
 * a JSON info file and a lock file. The lock is held from the first info write until discard or
 * destruction, which is how another process tells a live session from a dead one; without a lock
 * file the process id decides. Recovery starts from the info files, so write() puts the project in
 * place first. The mutex guards the lock descriptor, and closed_ makes a write that finishes after
 * close() remove its own files.
 */
#include "tovrik/autosave.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "tovrik/atomic.h"
#include "tovrik/core/jobs.h"

namespace tovrik {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr fs::perms _OWNER_ONLY = fs::perms::owner_read | fs::perms::owner_write;

// The info file's one line: ", " between items, ": " after keys, ASCII only.
std::string _info_line(std::int64_t pid, const std::string& saved_at,
                       const std::optional<std::string>& project_path, std::int64_t objects) {
  // Key and value are dumped separately to get the spacing a plain compact dump lacks; the last
  // argument escapes anything outside ASCII. Process 42 gives "pid": 42, and a missing project
  // path is written as null.
  auto item = [](const char* key, const json& value) {
    return json(key).dump(-1, ' ', true) + ": " + value.dump(-1, ' ', true);
  };
  return "{" + item("pid", pid) + ", " + item("saved_at", saved_at) + ", " +
         item("project_path", project_path ? json(*project_path) : json(nullptr)) + ", " +
         item("objects", objects) + "}";
}

// Does not wait for the lock. A flock belongs to the opened file, not to the process, so a second
// open of the same lock file conflicts even within one process.
bool _try_lock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

void _remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Removes a file; a missing one is fine, any other failure is thrown.
void _remove_existing(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("cannot remove", path, ec);
}

// Swaps the extension to reach the files that belong to an autosave: a project with the stem ab12
// leads to ab12.json or ab12.lock in the same folder.
fs::path _sibling(const fs::path& autosave, const char* suffix) {
  return autosave.parent_path() / (autosave.stem().string() + suffix);
}

}  // namespace

std::string Recoverable::title() const {
  if (!project_path) return "Unsaved work";
  return fs::path(*project_path).filename().string();
}

// A given process id stands in for the real one in the info file; hold_lock() then takes no lock,
// because it would vouch for a different process.
AutosaveStore::AutosaveStore(fs::path directory, std::optional<std::int64_t> pid)
    : directory_(std::move(directory)),
      pid_(pid.value_or(static_cast<std::int64_t>(::getpid()))),
      session_(new_object_id().substr(0, 12)) {}

// Frees the lock but leaves the files, unlike discard(): work not discarded before this point can
// still be recovered by a later process.
AutosaveStore::~AutosaveStore() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (lock_fd_ >= 0) {
    ::flock(lock_fd_, LOCK_UN);
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

fs::path AutosaveStore::path() const { return directory_ / (session_ + project::SUFFIX); }
fs::path AutosaveStore::info_path() const { return directory_ / (session_ + ".json"); }
fs::path AutosaveStore::lock_path() const { return directory_ / (session_ + ".lock"); }

void AutosaveStore::ensure_directory() const {
  if (fs::is_directory(directory_)) return;
  if (directory_.has_parent_path()) fs::create_directories(directory_.parent_path());
  // Only the last folder is made private to the owner; its parents get the default permissions. An
  // existing folder is accepted because another process may create it after the check above.
  if (::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST)
    throw fs::filesystem_error("cannot create folder", directory_, std::error_code(errno, std::generic_category()));
}

void AutosaveStore::hold_lock() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Repeated calls are harmless: a held lock is kept.
  if (lock_fd_ >= 0 || pid_ != static_cast<std::int64_t>(::getpid())) return;
  try {
    ensure_directory();
  } catch (const std::exception&) {
    return;  // recovery of this session goes by its process id
  }
  // Closing on exec keeps a program started from here from inheriting the descriptor, which would
  // hold the lock beyond the end of this process.
  int fd = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (_try_lock(fd)) {
    lock_fd_ = fd;
    return;
  }
  // A lock that cannot be held must not stay behind for anyone to take.
  ::close(fd);
  _remove_quietly(lock_path());
}

void AutosaveStore::write_info(const std::string& saved_at, const std::optional<std::string>& project_path,
                               std::int64_t objects) {
  // The lock comes before the info file, because another process lists sessions by their info
  // files and would otherwise have only the process id to go by. hold_lock() swallows a folder
  // failure; the second ensure_directory() lets it reach the caller.
  hold_lock();
  ensure_directory();
  atomic_write(info_path(), _info_line(pid_, saved_at, project_path, objects));
  std::error_code ignored;
  fs::permissions(info_path(), _OWNER_ONLY, ignored);
}

fs::path AutosaveStore::write(const Project& project, const std::optional<std::string>& project_path,
                              JobContext* context) {
  ensure_directory();
  // A cancelled or failed project write throws here, before the info file is touched.
  write_project(path(), project, context);
  std::error_code ignored;
  fs::permissions(path(), _OWNER_ONLY, ignored);
  write_info(utc_timestamp(), project_path, static_cast<std::int64_t>(project.objects.size()));
  // close() may have run during the write, and its discard could not remove files that were not
  // there yet. The returned path then names no file.
  if (closed_) discard();
  return path();
}

// Takes over another session's autosave under this session's name, keeping its original time, path
// and object count. The new info file is written first and removed again if the rename fails; the
// old files are then still in place, so the entry stays recoverable.
void AutosaveStore::adopt(const Recoverable& entry) {
  write_info(entry.saved_at, entry.project_path, entry.objects);
  std::error_code ec;
  fs::rename(entry.path, path(), ec);
  if (ec) {
    _remove_quietly(info_path());
    throw fs::filesystem_error("cannot take over the autosave", entry.path, path(), ec);
  }
  fs::permissions(path(), _OWNER_ONLY, ec);
  _remove_existing(_sibling(entry.path, ".json"));
  _remove_existing(_sibling(entry.path, ".lock"));
}

// The files go while the lock is still held, so no other process sees them as left by an ended
// session. The store stays usable: the next write takes a new lock.
void AutosaveStore::discard() noexcept {
  std::lock_guard<std::mutex> guard(mutex_);
  _remove_quietly(path());
  _remove_quietly(info_path());
  if (lock_fd_ >= 0) {
    ::flock(lock_fd_, LOCK_UN);
    ::close(lock_fd_);
    lock_fd_ = -1;
    _remove_quietly(lock_path());
  }
}

void AutosaveStore::close() noexcept {
  // Set before discarding, so that a write still under way sees it at its end and cleans up after
  // itself.
  closed_ = true;
  discard();
}

std::vector<Recoverable> AutosaveStore::recoverable() const {
  std::vector<Recoverable> found;
  if (!fs::is_directory(directory_)) return found;
  std::vector<fs::path> infos;
  for (const auto& item : fs::directory_iterator(directory_))
    if (item.path().extension() == ".json") infos.push_back(item.path());
  // Directory order is unspecified; sorting by path gives entries with equal times a stable order
  // in the result.
  std::sort(infos.begin(), infos.end());

  for (const fs::path& info_file : infos) {
    try {
      const std::string s = info_file.stem().string();
      std::ifstream in(info_file, std::ios::binary);
      if (!in) continue;
      std::stringstream text;
      text << in.rdbuf();
      json info = json::parse(text.str());
      if (!info.is_object()) continue;
      // A missing id stays 0, which process_alive() reports as not running.
      std::int64_t pid = 0;
      if (info.contains("pid")) {
        const json& value = info["pid"];
        if (value.is_number_integer()) {
          // An unsigned value above the signed range is clamped instead of turning negative;
          // process_alive() then rejects it as too large.
          pid = value.is_number_unsigned()
                    ? static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), INT64_MAX))
                    : value.get<std::int64_t>();
        } else if (value.is_number_float() && std::isfinite(value.get<double>()) &&
                   std::abs(value.get<double>()) < 9.0e18) {
          // The bound of 9.0e18 lies below the int64 limit of about 9.22e18, so the cast is
          // defined; 42.0 becomes 42.
          pid = static_cast<std::int64_t>(value.get<double>());
        } else {
          continue;
        }
      }
      // The lock outranks the process id, which the system may have given to an unrelated program
      // since. Only without a lock file does the id decide.
      std::optional<bool> ended = session_ended(directory_ / (s + ".lock"));
      if (!ended) ended = !process_alive(pid);
      // Entries of this very process are left out even when their lock is free.
      if (pid == pid_ || !*ended) continue;
      const fs::path project_file = directory_ / (s + project::SUFFIX);
      if (!fs::is_regular_file(project_file)) continue;

      Recoverable entry;
      entry.path = project_file;
      if (info.contains("saved_at") && info["saved_at"].is_string()) entry.saved_at = info["saved_at"];
      if (info.contains("project_path") && info["project_path"].is_string())
        entry.project_path = info["project_path"].get<std::string>();
      // A missing count keeps the default, but one of the wrong type drops the whole entry.
      if (info.contains("objects")) {
        const json& objects = info["objects"];
        if (objects.is_number_integer())
          entry.objects = objects.get<std::int64_t>();
        else if (objects.is_number_float() && std::isfinite(objects.get<double>()) &&
                 std::abs(objects.get<double>()) < 9.0e18)
          entry.objects = static_cast<std::int64_t>(objects.get<double>());
        else
          continue;
      }
      entry.size = fs::file_size(project_file);
      found.push_back(std::move(entry));
    } catch (const std::exception&) {
      continue;  // an unreadable or malformed info file is skipped
    }
  }
  // Newest first by the ISO time text; equal times keep the path order; none last.
  std::stable_sort(found.begin(), found.end(), [](const Recoverable& a, const Recoverable& b) {
    // When just one of the two has no time, the one with a time comes first.
    if (a.saved_at.empty() != b.saved_at.empty()) return b.saved_at.empty();
    return a.saved_at > b.saved_at;
  });
  return found;
}

void remove(const Recoverable& entry) {
  // The project goes first: if a later removal throws, the leftover info file has no project and
  // is no longer listed.
  _remove_existing(entry.path);
  _remove_existing(_sibling(entry.path, ".json"));
  _remove_existing(_sibling(entry.path, ".lock"));
}

// Only project errors get the added explanation; other exceptions pass through unchanged.
Project load(const Recoverable& entry) {
  try {
    return read_project(entry.path);
  } catch (const ProjectError& e) {
    throw ProjectError(std::string("The autosave could not be recovered: ") + e.what());
  }
}

// The store is held by reference and has to outlive the job.
fs::path autosave_job(JobContext& context, AutosaveStore& store, const Project& project,
                      const std::optional<std::string>& project_path) {
  return store.write(project, project_path, &context);
}

// Probes by trying to take the lock: true means nobody holds it, false that it could not be taken,
// and no value that there is no lock file. Opening without the create flag keeps the probe from
// leaving a file behind.
std::optional<bool> session_ended(const fs::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw fs::filesystem_error("cannot open", lock_file, std::error_code(errno, std::generic_category()));
  }
  bool taken = _try_lock(fd);
  // Given back at once, so that the probe itself does not make the session look alive.
  if (taken) ::flock(fd, LOCK_UN);
  ::close(fd);
  return taken;
}

bool process_alive(std::int64_t pid) {
  // Zero and negative ids would address process groups rather than one process, and larger ones
  // would not survive the cast.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  // Signal 0 delivers nothing and only tests whether the process exists. A permission error below
  // also proves that it does, under another user.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  if (errno == ESRCH) return false;
  if (errno == EPERM) return true;
  throw std::system_error(errno, std::generic_category(), "process test");
}

}  // namespace tovrik
