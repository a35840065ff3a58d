#pragma once
// Atomic replacement of a file.
//
// Everything the program saves for the user (projects, autosaves, mesh exports) is
// written into a hidden temporary file beside the target (".<name>.<random>.tmp",
// owner-only while it is written), forced to disk and renamed over the target in
// one step. Whatever fails on the way, the target afterwards holds either its old
// content or the whole new content, and the temporary file is gone.
//
// The stream handed to the caller is buffered, binary and seekable (seekp/tellp
// work, so archive writers can go back and patch headers). A write error (a full
// disk) is thrown from the stream operation as std::system_error.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string_view>

namespace tovrik {

// Rename attempts on Windows, where a virus scanner or sync client may hold the
// old file open for a moment; the attempts are 0.1 s apart.
inline constexpr int REPLACE_ATTEMPTS = 10;

// The refusal of a target the process may not write (also when running as root:
// a file without any write bit counts as write-protected). The text is
// "{name} is write-protected, so Tovrik did not replace it".
class PermissionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A scoped writer: construct it, write the complete content into stream(), then
// call commit(). Destroying it without a successful commit() removes the temporary
// file and leaves the target as it was. Operating-system failures are thrown as
// std::system_error with the system's message.
class AtomicWriter {
 public:
  explicit AtomicWriter(const std::filesystem::path& target);
  ~AtomicWriter();
  AtomicWriter(const AtomicWriter&) = delete;
  AtomicWriter& operator=(const AtomicWriter&) = delete;

  std::ostream& stream();

  // Writes `size` bytes at `offset` of the temporary file, beside the stream: the
  // stream's position does not move, and the two must not cover the same bytes.
  // Several threads may call it at once for different ranges. A failure (a full
  // disk) is thrown as std::system_error.
  void write_at(std::uint64_t offset, const char* data, std::size_t size);
  // Starts writing the given range of the file back to the disk without waiting
  // for it (on Linux), and has a thread of the writer force the data written so
  // far to disk meanwhile, so that commit() has less left to wait for. Calls a few
  // megabytes apart keep the disk busy without flushing for every small piece.
  void start_write_back(std::uint64_t offset, std::size_t size);
  // Flushes, forces the data to disk, applies the final mode and renames the
  // temporary file over the target. Throws on failure (the target is unchanged).
  void commit();

  // The target after following symbolic links: the file that is replaced.
  const std::filesystem::path& resolved_target() const;
  // The temporary file being written.
  const std::filesystem::path& temporary_path() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Runs `write` on the stream of an AtomicWriter and commits when it returns
// normally. An exception from `write` or from any later step removes the temporary
// file and reaches the caller unchanged.
void atomic_write(const std::filesystem::path& target,
                  const std::function<void(std::ostream&)>& write);

// Writes a byte string as the complete new content of the target.
void atomic_write(const std::filesystem::path& target, std::string_view bytes);

}  // namespace tovrik
