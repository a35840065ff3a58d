#pragma once
// The ZIP layer shared by the project file and the 3MF package, over libzip.
//
// Writing: entries are queued in order (from memory or from a file on disk) and
// written when the archive is closed, stored or deflated, into a seekable binary
// stream (such as the one atomic_write hands out) or a plain file. ZIP64 fields
// appear only for entries too large for the plain ones. Entry times are the local
// time of writing.
//
// Reading: an archive is opened from memory (no copy) or from a file. The central
// directory is checked against the archive's own size before anything is read, so a
// header that lies about sizes is refused as damage instead of driving an
// allocation: a stored entry must hold as many bytes as it declares, and no entry
// may claim more than deflate can produce from the bytes it occupies. Reads never
// return more bytes than an entry declares, and an entry that ends early, fails its
// CRC or uses an unsupported method or encryption is damage too. Entry names are
// plain keys for lookup; nothing here turns them into paths, so "../x" is just a name.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovrik {

enum class ZipErrorKind {
  NOT_ZIP,      // not a ZIP archive at all (also a file cut short before its directory)
  DAMAGED,      // inconsistent directory, bad data, CRC failure, data ending early
  UNSUPPORTED,  // a compression method or an encryption this layer does not read
  TOO_LARGE,    // an entry or the whole archive is larger than the caller allows
  NO_ENTRY,     // no entry of that name
  WRITE,        // writing the archive failed
};

// A failure of the ZIP layer. The text is a lower-case clause (libzip's own words
// or ours) that the file units build into their sentences.
class ZipError : public std::runtime_error {
 public:
  ZipError(ZipErrorKind kind, const std::string& text);
  ZipErrorKind kind() const { return kind_; }

 private:
  ZipErrorKind kind_;
};

enum class ZipMethod { STORED, DEFLATED };

// Writes one archive. Nothing reaches the output before close(); a writer destroyed
// without close() writes nothing.
class ZipWriter {
 public:
  // Into a seekable binary stream owned by the caller, from its current position 0.
  explicit ZipWriter(std::ostream& out);
  // Into a plain file (created or truncated on close).
  explicit ZipWriter(const std::filesystem::path& path);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Queues an entry with these bytes (the writer keeps its own copy). A name that is
  // empty, absolute, holds a backslash or a ".." component, or is already taken, is
  // an invalid-value error.
  void add(const std::string& name, std::string bytes, ZipMethod method);
  // Queues an entry whose content is the file at `file`, read at close(). The file
  // must stay in place until then.
  void add_file(const std::string& name, const std::filesystem::path& file, ZipMethod method);
  // The deflate level of the deflated entries, 1 (fastest) to 9 (smallest); 0, the
  // default, leaves it to libzip (which picks 9).
  void set_deflate_level(int level);

  // Writes every queued entry in the order added and the central directory. Errors
  // are ZipError (kind WRITE) or, for a failing output stream, the stream's own
  // failure as a system error carrying errno.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One entry of an archive, as its central directory states it.
struct ZipEntry {
  std::string name;
  std::uint64_t size = 0;             // uncompressed bytes
  std::uint64_t compressed_size = 0;  // bytes it occupies in the archive
  ZipMethod method = ZipMethod::STORED;
};

// Reads one archive. Not thread-safe; one reader per thread.
class ZipReader {
 public:
  // Opens the archive held in `data`, which the caller keeps alive and unchanged
  // for the reader's lifetime.
  static ZipReader from_memory(std::string_view data);
  // Opens the archive in a file. A missing file is std::filesystem::filesystem_error
  // with no_such_file_or_directory; other operating-system errors (a folder, no
  // permission) are filesystem_error with their own code.
  static ZipReader from_file(const std::filesystem::path& path);

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  // The entries in directory order.
  const std::vector<ZipEntry>& entries() const { return entries_; }
  // The index of the entry with exactly this name, or none.
  std::optional<std::size_t> find(const std::string& name) const;
  // The sum of all declared uncompressed sizes (for the callers' bomb limits).
  std::uint64_t total_size() const { return total_size_; }
  // The archive's own size in bytes.
  std::uint64_t archive_size() const { return archive_size_; }

  // Streams an entry in pieces of at most `chunk` bytes, exactly its declared size in
  // all. ZipError DAMAGED when the data ends early, holds more than declared or fails
  // its CRC.
  void read(std::size_t index, const std::function<void(const char*, std::size_t)>& sink,
            std::size_t chunk = 1 << 20);
  // The whole entry; ZipError TOO_LARGE when it declares more than `limit` bytes.
  std::string read_all(std::size_t index, std::uint64_t limit);
  // The whole entry of that name; ZipError NO_ENTRY when there is none.
  std::string read_all(const std::string& name, std::uint64_t limit);

 private:
  struct Handle;
  ZipReader();
  void load_directory();
  std::unique_ptr<Handle> handle_;
  std::vector<ZipEntry> entries_;
  std::uint64_t total_size_ = 0;
  std::uint64_t archive_size_ = 0;
};

}  // namespace tovrik
