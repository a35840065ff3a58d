#include "tovrik/atomic.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <streambuf>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tovrik {

namespace {

// The file-creation mask, read once while the process is still single-threaded:
// umask() can only be read by setting it, and setting it is process-wide.
const mode_t g_umask = [] {
  const mode_t previous = ::umask(022);
  ::umask(previous);
  return previous;
}();

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// A buffered, seekable output buffer over a file descriptor. Errors are thrown as
// std::system_error; the stream rethrows them because its exception mask has badbit.
class FdStreamBuf : public std::streambuf {
 public:
  explicit FdStreamBuf(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }

  void flush_buffer() {
    const char* data = pbase();
    std::size_t left = static_cast<std::size_t>(pptr() - pbase());
    write_all(data, left);
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }

 protected:
  int_type overflow(int_type ch) override {
    flush_buffer();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::streamsize room = epptr() - pptr();
    if (n <= room) {
      std::memcpy(pptr(), s, static_cast<std::size_t>(n));
      pbump(static_cast<int>(n));
      return n;
    }
    // Large blocks go straight to the file instead of through the buffer.
    flush_buffer();
    if (n < static_cast<std::streamsize>(buffer_.size())) {
      std::memcpy(pptr(), s, static_cast<std::size_t>(n));
      pbump(static_cast<int>(n));
    } else {
      write_all(s, static_cast<std::size_t>(n));
    }
    return n;
  }

  int sync() override {
    flush_buffer();
    return 0;
  }

  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    flush_buffer();
    const int whence = dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
    const off_t at = ::lseek(fd_, static_cast<off_t>(off), whence);
    if (at < 0) throw_errno(errno, "Could not seek in " + name_);
    return pos_type(static_cast<off_type>(at));
  }

  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }

 private:
  void write_all(const char* data, std::size_t left) {
    while (left > 0) {
      const ssize_t n = ::write(fd_, data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno(errno, "Could not write " + name_);
      }
      data += n;
      left -= static_cast<std::size_t>(n);
      unsynced_ += static_cast<std::size_t>(n);
    }
#ifdef __linux__
    // Start writing back to disk while the caller goes on, so that the final flush
    // has less left to wait for.
    if (unsynced_ >= (std::size_t{8} << 20)) {
      ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
      unsynced_ = 0;
    }
#endif
  }

  int fd_;
  std::string name_;
  std::size_t unsynced_ = 0;
  std::array<char, 1 << 16> buffer_{};
};

// Follows symbolic links (also dangling ones and chains) to the file that is to be
// replaced, so that the link itself stays a link.
fs::path resolve_target(const fs::path& target) {
  fs::path path = fs::absolute(target);
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) break;
    fs::path next = fs::read_symlink(path, ec);
    if (ec) break;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return fs::weakly_canonical(path);
}

std::string unique_part() {
  static thread_local std::mt19937_64 random{std::random_device{}() ^
                                             static_cast<std::uint64_t>(
                                                 std::chrono::steady_clock::now().time_since_epoch().count())};
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string part(12, '0');
  for (char& c : part) c = digits[random() % 36];
  return part;
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // the new name is in place; durability of it is best effort
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// Forces a file's data to disk on a thread of its own while its writer goes on: the
// disk here takes most of a flush's time for the data itself, so data flushed early
// is data the final flush need not wait for. Requests that come while a flush runs
// make one more flush after it.
class BackgroundFlush {
 public:
  explicit BackgroundFlush(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~BackgroundFlush() { stop(); }

  void ask() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      ++asked_;
    }
    wake_.notify_one();
  }

  // Waits for the flush under way, if any, and ends the thread; the first error of
  // a flush (an errno value), or 0. The error must reach the writer: the system
  // reports a failed write-back to one flush only.
  int stop() noexcept {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  void run() noexcept {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [&] { return stopping_ || asked_ > done_; });
      if (stopping_) return;
      done_ = asked_;
      hold.unlock();
      const int failed = ::fdatasync(fd_) != 0 ? errno : 0;
      hold.lock();
      if (failed != 0 && error_ == 0) error_ = failed;
    }
  }

  int fd_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::uint64_t asked_ = 0, done_ = 0;
  bool stopping_ = false;
  int error_ = 0;
  std::thread thread_;
};

struct AtomicWriter::State {
  fs::path target;
  fs::path temporary;
  int fd = -1;
  std::unique_ptr<FdStreamBuf> buffer;
  std::unique_ptr<std::ostream> stream;
  std::unique_ptr<BackgroundFlush> flush;
  bool done = false;

  // Ends the background flush; its first error, or 0.
  int end_flush() noexcept {
    const int error = flush ? flush->stop() : 0;
    flush.reset();
    return error;
  }

  void discard() noexcept {
    end_flush();
    stream.reset();
    buffer.reset();
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!temporary.empty()) ::unlink(temporary.c_str());
  }
};

AtomicWriter::AtomicWriter(const fs::path& target) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.target = resolve_target(target);
  const std::string name = s.target.filename().string();

  struct stat info {};
  if (::stat(s.target.c_str(), &info) == 0) {
    // access() says yes to root for any file; a file without a single write bit is
    // write-protected for everybody.
    const bool no_write_bits = (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    if (no_write_bits || ::access(s.target.c_str(), W_OK) != 0)
      throw PermissionError(name + " is write-protected, so Tovrik did not replace it");
  }

  const fs::path folder = s.target.parent_path();
  for (int attempt = 0;; ++attempt) {
    s.temporary = folder / ("." + name + "." + unique_part() + ".tmp");
    s.fd = ::open(s.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (s.fd >= 0) break;
    const int error = errno;
    if (error == EEXIST && attempt < 100) continue;
    s.temporary.clear();
    throw_errno(error, "Could not create a file in " + folder.string());
  }
  s.buffer = std::make_unique<FdStreamBuf>(s.fd, s.temporary.string());
  s.stream = std::make_unique<std::ostream>(s.buffer.get());
  s.stream->exceptions(std::ios_base::badbit);
}

AtomicWriter::~AtomicWriter() {
  if (state_ && !state_->done) state_->discard();
}

std::ostream& AtomicWriter::stream() {
  if (state_->done || !state_->stream) throw std::logic_error("The atomic writer is already finished");
  return *state_->stream;
}

void AtomicWriter::write_at(std::uint64_t offset, const char* data, std::size_t size) {
  const State& s = *state_;
  if (s.done || s.fd < 0) throw std::logic_error("The atomic writer is already finished");
  while (size > 0) {
    const ssize_t n = ::pwrite(s.fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "Could not write " + s.temporary.string());
    }
    data += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
}

void AtomicWriter::start_write_back(std::uint64_t offset, std::size_t size) {
  State& s = *state_;
  if (s.done || s.fd < 0 || size == 0) return;
#ifdef __linux__
  ::sync_file_range(s.fd, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
#endif
  if (!s.flush) {
    try {
      s.flush = std::make_unique<BackgroundFlush>(s.fd);
    } catch (const std::system_error&) {
      return;  // no thread to be had: the final flush does it all
    }
  }
  s.flush->ask();
}

const fs::path& AtomicWriter::resolved_target() const { return state_->target; }
const fs::path& AtomicWriter::temporary_path() const { return state_->temporary; }

void AtomicWriter::commit() {
  State& s = *state_;
  if (s.done || !s.stream) throw std::logic_error("The atomic writer is already finished");
  try {
    s.buffer->flush_buffer();
    if (s.stream->fail()) throw_errno(EIO, "Could not write " + s.temporary.string());

    // The final permission bits: those of the file replaced, or what a new file
    // gets from the umask.
    mode_t mode = 0666 & ~g_umask;
    struct stat info {};
    if (::stat(s.target.c_str(), &info) == 0) mode = info.st_mode & 07777;
    if (::fchmod(s.fd, mode) != 0) throw_errno(errno, "Could not set the mode of " + s.temporary.string());

    if (const int error = s.end_flush(); error != 0) throw_errno(error, "Could not flush " + s.temporary.string());

    if (::fsync(s.fd) != 0) throw_errno(errno, "Could not flush " + s.temporary.string());
    const int fd = s.fd;
    s.fd = -1;
    if (::close(fd) != 0) throw_errno(errno, "Could not close " + s.temporary.string());

    // POSIX rename replaces the target in one step; a refusal is final. (On Windows
    // a refused rename would be retried REPLACE_ATTEMPTS times, 0.1 s apart.)
    if (::rename(s.temporary.c_str(), s.target.c_str()) != 0)
      throw_errno(errno, "Could not replace " + s.target.string());
  } catch (...) {
    s.discard();
    s.done = true;
    throw;
  }
  s.done = true;
  s.stream.reset();
  s.buffer.reset();
  sync_folder(s.target.parent_path());
}

void atomic_write(const fs::path& target, const std::function<void(std::ostream&)>& write) {
  AtomicWriter writer(target);
  write(writer.stream());
  writer.commit();
}

void atomic_write(const fs::path& target, std::string_view bytes) {
  AtomicWriter writer(target);
  writer.stream().write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  writer.commit();
}

}  // namespace tovrik
