/*
 * Writes and reads ZIP archives through libzip and turns its error codes into exceptions. The
 * writer only collects entries; its close() hands them to libzip, which then reads the sources,
 * compresses them and writes to a path or, through a callback, to a caller's stream. The reader
 * opens an archive from memory or a file, and checks the whole directory against the archive's
 * size before it hands out any content. Entry positions in the reader are libzip's own indices, so
 * both must stay in the same order. Archive handles are released by discarding them, except after
 * a successful write.
 */
#include "tovrik/zip_archive.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <ostream>
#include <system_error>

#include <zip.h>

namespace tovrik {

namespace {

// Deflate cannot expand data by more than about 1032:1; anything claiming more is a
// lie in the directory, not a real entry.
constexpr std::uint64_t _DEFLATE_MAX_RATIO = 1032;
// Added on top of the ratio so that tiny entries are not refused: 10 compressed bytes may declare
// up to 10 * 1032 + 1024 = 11344 bytes.
constexpr std::uint64_t _DEFLATE_SLACK = 1024;

// Copies the message, because the text libzip returns belongs to the error object and goes when
// that is finalised. The first letter is lowered only if the second is no capital: "Not a zip
// archive" becomes "not a zip archive", while "CRC error" stays as it is.
std::string _error_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  // libzip capitalises its messages; the callers embed them in sentences.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string _error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = _error_text(&error);
  zip_error_fini(&error);
  return text;
}

// Sorts a libzip code for the reading side. Encryption and password codes count as unsupported,
// and whatever is not listed counts as damage, I/O codes included; from_file() therefore picks out
// system errors before it calls this.
ZipErrorKind _kind_of(int code) {
  switch (code) {
    case ZIP_ER_NOZIP:
      return ZipErrorKind::NOT_ZIP;
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return ZipErrorKind::UNSUPPORTED;
    default:
      return ZipErrorKind::DAMAGED;
  }
}

// Applied to names being written. The loop looks at each part between slashes: "a/../b" is refused
// at its second part, while "a..b" and a trailing slash as in "a/" pass. A NUL is refused because
// libzip gets the name as a C string, which would end there.
bool _valid_name(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

// A libzip source that writes the archive into a caller's seekable ostream.
struct _StreamTarget {
  std::ostream* out = nullptr;
  zip_error_t error;
  // Stays 0 unless a stream operation failed. ZipWriter::close() uses this to tell a system error
  // from an error of libzip.
  int saved_errno = 0;

  // Streams need not set errno, so EIO stands in for 0; after a failure saved_errno is thus always
  // nonzero. The -1 is what libzip expects from a callback that failed, and it fetches the details
  // with ZIP_SOURCE_ERROR.
  zip_int64_t fail(int code) {
    saved_errno = errno ? errno : EIO;
    zip_error_set(&error, code, saved_errno);
    return -1;
  }

  // Called by libzip once per command, with state pointing to the _StreamTarget. The meaning of
  // data and len depends on the command: bytes to write, an argument structure or a buffer to
  // fill.
  static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<_StreamTarget*>(state);
    std::ostream& out = *self->out;
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_WRITABLE;
      case ZIP_SOURCE_STAT: {
        // An empty existing target: with ZIP_TRUNCATE libzip starts a new archive.
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &self->error);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        st->size = 0;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      // The stream belongs to the caller, so opening, closing and freeing the source leave it
      // alone. There is no old content to read either, as the target is reported as empty.
      case ZIP_SOURCE_OPEN:
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_READ:
      case ZIP_SOURCE_FREE:
      case ZIP_SOURCE_REMOVE:
      case ZIP_SOURCE_ROLLBACK_WRITE:
        return 0;
      case ZIP_SOURCE_SEEK:
      case ZIP_SOURCE_TELL:
        return 0;
      case ZIP_SOURCE_BEGIN_WRITE:
        // The archive starts at the beginning of the stream, wherever the caller had left the
        // position.
        out.seekp(0);
        if (!out) return self->fail(ZIP_ER_WRITE);
        return 0;
      case ZIP_SOURCE_WRITE:
        // Cleared so that fail() picks up the errno of this write and not one left by an earlier
        // call.
        errno = 0;
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(len));
        if (!out) return self->fail(ZIP_ER_WRITE);
        return static_cast<zip_int64_t>(len);
      case ZIP_SOURCE_SEEK_WRITE: {
        // Checks that len fits the structure and sets the error itself if it does not, so this
        // path returns -1 without fail() and leaves saved_errno at 0.
        auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &self->error);
        if (args == nullptr) return -1;
        std::ios_base::seekdir dir = args->whence == SEEK_SET   ? std::ios_base::beg
                                     : args->whence == SEEK_CUR ? std::ios_base::cur
                                                                : std::ios_base::end;
        errno = 0;
        out.seekp(args->offset, dir);
        if (!out) return self->fail(ZIP_ER_SEEK);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE: {
        auto position = out.tellp();
        if (position < 0) return self->fail(ZIP_ER_TELL);
        return static_cast<zip_int64_t>(position);
      }
      case ZIP_SOURCE_COMMIT_WRITE:
        errno = 0;
        // Buffered bytes may reach the disk only here, so a full disk can first show at this
        // point; without the flush, close() could report success too early.
        out.flush();
        if (!out) return self->fail(ZIP_ER_WRITE);
        return 0;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error, data, len);
      default:
        zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

}  // namespace

ZipError::ZipError(ZipErrorKind kind, const std::string& text)
    : std::runtime_error(text), kind_(kind) {}

// ---- writing ----------------------------------------------------------------

struct ZipWriter::Impl {
  struct Pending {
    std::string name;
    ZipMethod method;
    // libzip reads this buffer in place, without a copy, so the entry must neither move nor change
    // until zip_close() has returned.
    std::string bytes;                   // content, or
    std::optional<std::filesystem::path> file;  // a file read at close
  };
  std::ostream* out = nullptr;
  std::filesystem::path path;
  std::deque<Pending> pending;
  bool closed = false;
  int deflate_level = 0;
};

// Keeps only the address of the stream, which must outlive close().
ZipWriter::ZipWriter(std::ostream& out) : impl_(std::make_unique<Impl>()) { impl_->out = &out; }

ZipWriter::ZipWriter(const std::filesystem::path& path) : impl_(std::make_unique<Impl>()) {
  impl_->path = path;
}

// Does not call close(): entries still pending are dropped and no archive is written.
ZipWriter::~ZipWriter() = default;

// Nothing is written yet. The name is checked against the pending entries one by one, so a
// duplicate is refused here and the entries already added stay as they were.
void ZipWriter::add(const std::string& name, std::string bytes, ZipMethod method) {
  if (!_valid_name(name)) throw std::invalid_argument("invalid ZIP entry name '" + name + "'");
  for (const auto& p : impl_->pending)
    if (p.name == name) throw std::invalid_argument("duplicate ZIP entry name '" + name + "'");
  impl_->pending.push_back({name, method, std::move(bytes), std::nullopt});
}

// Stores only the path. The file is read during close(), so it must remain in place until then,
// and a missing file is reported there and not here.
void ZipWriter::add_file(const std::string& name, const std::filesystem::path& file,
                         ZipMethod method) {
  if (!_valid_name(name)) throw std::invalid_argument("invalid ZIP entry name '" + name + "'");
  for (const auto& p : impl_->pending)
    if (p.name == name) throw std::invalid_argument("duplicate ZIP entry name '" + name + "'");
  impl_->pending.push_back({name, method, {}, file});
}

// Applies to the whole archive: close() uses the last level set for each deflated entry, also for
// those added earlier. For libzip, 0 means its default level, not "no compression".
void ZipWriter::set_deflate_level(int level) {
  if (level < 0 || level > 9) throw std::invalid_argument("deflate level must lie in 0 to 9");
  impl_->deflate_level = level;
}

void ZipWriter::close() {
  if (impl_->closed) throw std::logic_error("ZIP archive already closed");
  // Set before any work, so a close() that failed cannot be repeated; a new writer is needed.
  impl_->closed = true;

  zip_error_t error;
  zip_error_init(&error);
  // libzip keeps a pointer to this object, so it has to live until the archive is closed or
  // discarded.
  _StreamTarget target;
  zip_error_init(&target.error);
  zip_t* archive = nullptr;
  if (impl_->out != nullptr) {
    target.out = impl_->out;
    zip_source_t* source = zip_source_function_create(&_StreamTarget::callback, &target, &error);
    if (source == nullptr) throw ZipError(ZipErrorKind::WRITE, _error_text(&error));
    archive = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
      // A failed open leaves the source with the caller; after a successful one the archive owns
      // it.
      zip_source_free(source);
      throw ZipError(ZipErrorKind::WRITE, _error_text(&error));
    }
  } else {
    // zip_open() reports a plain code and no error object, hence the other overload of
    // _error_text().
    int code = 0;
    archive = zip_open(impl_->path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (archive == nullptr) throw ZipError(ZipErrorKind::WRITE, _error_text(code));
  }

  // Always throws, so the code after a call can rely on the checked step having worked. The text
  // is complete before the archive is discarded, which matters because zip_get_error() points into
  // the archive.
  auto fail = [&](const std::string& text) {
    zip_discard(archive);
    zip_error_fini(&error);
    throw ZipError(ZipErrorKind::WRITE, text);
  };

  // Taken once, so all entries of an archive carry the same modification time.
  const std::time_t now = std::time(nullptr);
  for (auto& entry : impl_->pending) {
    // Start 0 and length -1 mean the whole file. The third argument of the buffer variant is 0, so
    // libzip does not free the bytes, which stay with the pending entry.
    zip_source_t* source =
        entry.file ? zip_source_file_create(entry.file->c_str(), 0, -1, &error)
                   : zip_source_buffer_create(entry.bytes.data(), entry.bytes.size(), 0, &error);
    if (source == nullptr) fail(_error_text(&error));
    zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // Only a successful zip_file_add() passes the source to the archive; after a failure it must
      // be freed here.
      zip_source_free(source);
      fail(_error_text(zip_get_error(archive)));
    }
    auto i = static_cast<zip_uint64_t>(index);
    int method = entry.method == ZipMethod::STORED ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
    const auto level = static_cast<zip_uint32_t>(method == ZIP_CM_DEFLATE ? impl_->deflate_level : 0);
    if (zip_set_file_compression(archive, i, method, level) != 0 ||
        zip_file_set_mtime(archive, i, now, 0) != 0)
      fail(_error_text(zip_get_error(archive)));
  }

  // The real work happens in this call: sources are read, compressed and written, so unreadable
  // files and full disks show up here. After a failure the archive is still open and must be
  // discarded, but only once the message has been copied out of it.
  if (zip_close(archive) != 0) {
    zip_error_t* e = zip_get_error(archive);
    std::string text = _error_text(e);
    int sys = target.saved_errno;
    zip_discard(archive);
    zip_error_fini(&error);
    zip_error_fini(&target.error);
    // A failing output stream (a full disk) is reported as the system error it was.
    if (sys != 0) throw std::system_error(sys, std::generic_category(), text);
    throw ZipError(ZipErrorKind::WRITE, text);
  }
  zip_error_fini(&error);
  zip_error_fini(&target.error);
  // Releases the contents, which libzip needed until zip_close() was done.
  impl_->pending.clear();
}

// ---- reading ----------------------------------------------------------------

struct ZipReader::Handle {
  zip_t* archive = nullptr;
  // Discards and does not close, as a reader has nothing to write back. This also frees the
  // archive when load_directory() throws in the middle of opening.
  ~Handle() {
    if (archive != nullptr) zip_discard(archive);
  }
};

ZipReader::ZipReader() : handle_(std::make_unique<Handle>()) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

// The data is not copied: libzip reads from the caller's memory whenever an entry is read, so it
// must stay valid and unchanged as long as the reader is used.
ZipReader ZipReader::from_memory(std::string_view data) {
  // libzip takes an empty input for an empty archive; an empty file is none.
  if (data.empty()) throw ZipError(ZipErrorKind::NOT_ZIP, "not a zip archive");
  ZipReader reader;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &error);
  if (source == nullptr) {
    std::string text = _error_text(&error);
    zip_error_fini(&error);
    throw ZipError(ZipErrorKind::DAMAGED, text);
  }
  // ZIP_CHECKCONS makes libzip compare the directory with the local headers of the entries, so
  // contradictions are refused on opening.
  reader.handle_->archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (reader.handle_->archive == nullptr) {
    zip_source_free(source);
    int code = zip_error_code_zip(&error);
    std::string text = _error_text(&error);
    zip_error_fini(&error);
    throw ZipError(_kind_of(code), text);
  }
  zip_error_fini(&error);
  // Must be set before load_directory(), whose limits are derived from it.
  reader.archive_size_ = data.size();
  reader.load_directory();
  return reader;
}

ZipReader ZipReader::from_file(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  // A missing file may come with or without an error code; in the latter case "no such file" is
  // filled in.
  if (ec || !fs::exists(status)) {
    throw fs::filesystem_error("cannot open", path,
                               ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
  }
  if (fs::is_directory(status))
    throw fs::filesystem_error("cannot open", path, std::make_error_code(std::errc::is_a_directory));

  if (fs::file_size(path, ec) == 0 && !ec) throw ZipError(ZipErrorKind::NOT_ZIP, "not a zip archive");
  ZipReader reader;
  zip_error_t error;
  zip_error_init(&error);
  // Never returns. Codes and text are read before the error object is finalised. A failure to open
  // or read that carries a system code becomes a filesystem_error with the path; the others become
  // a ZipError.
  auto raise = [&](zip_source_t* source) {
    if (source != nullptr) zip_source_free(source);
    int code = zip_error_code_zip(&error);
    int sys = zip_error_system_type(&error) == ZIP_ET_SYS ? zip_error_code_system(&error) : 0;
    std::string text = _error_text(&error);
    zip_error_fini(&error);
    if ((code == ZIP_ER_OPEN || code == ZIP_ER_NOENT || code == ZIP_ER_READ) && sys != 0)
      throw fs::filesystem_error(text, path, std::error_code(sys, std::generic_category()));
    throw ZipError(_kind_of(code), text);
  };
  zip_source_t* source = zip_source_file_create(path.c_str(), 0, -1, &error);
  if (source == nullptr) raise(nullptr);
  reader.handle_->archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (reader.handle_->archive == nullptr) raise(source);
  zip_error_fini(&error);
  reader.archive_size_ = fs::file_size(path, ec);
  if (ec) throw fs::filesystem_error("cannot read", path, ec);
  reader.load_directory();
  return reader;
}

// Fills entries_ in directory order, so that an index into it is also libzip's index, which read()
// depends on. An entry that fails a check makes the whole archive fail; none is skipped.
void ZipReader::load_directory() {
  zip_t* archive = handle_->archive;
  zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0) throw ZipError(ZipErrorKind::DAMAGED, "unreadable central directory");
  // Each directory record takes at least 46 bytes of the archive.
  if (static_cast<std::uint64_t>(count) > archive_size_ / 46 + 1)
    throw ZipError(ZipErrorKind::DAMAGED, "the directory lists more entries than fit in the file");
  // Reserved only after the check above, so a false count cannot ask for a huge allocation: a file
  // of 460 bytes allows at most 460 / 46 + 1 = 11 entries.
  entries_.reserve(static_cast<std::size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // ZIP_FL_ENC_RAW keeps the names as the bytes stored in the archive, and find() compares those
    // bytes.
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0)
      throw ZipError(ZipErrorKind::DAMAGED, _error_text(zip_get_error(archive)));
    const std::uint64_t need = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE |
                               ZIP_STAT_COMP_METHOD;
    if ((st.valid & need) != need)
      throw ZipError(ZipErrorKind::DAMAGED, "an entry lacks its sizes");
    ZipEntry entry;
    entry.name = st.name;
    entry.size = st.size;
    entry.compressed_size = st.comp_size;
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      throw ZipError(ZipErrorKind::UNSUPPORTED, "entry " + entry.name + " is encrypted");
    if (st.comp_method == ZIP_CM_STORE) {
      entry.method = ZipMethod::STORED;
      if (st.size != st.comp_size)
        throw ZipError(ZipErrorKind::DAMAGED,
                       "stored entry " + entry.name + " declares two different sizes");
    } else if (st.comp_method == ZIP_CM_DEFLATE) {
      entry.method = ZipMethod::DEFLATED;
      if (st.size > st.comp_size * _DEFLATE_MAX_RATIO + _DEFLATE_SLACK)
        throw ZipError(ZipErrorKind::DAMAGED,
                       "entry " + entry.name + " claims more data than it can hold");
    } else {
      throw ZipError(ZipErrorKind::UNSUPPORTED,
                     "entry " + entry.name + " uses an unsupported compression method");
    }
    if (st.comp_size > archive_size_)
      throw ZipError(ZipErrorKind::DAMAGED,
                     "entry " + entry.name + " claims more bytes than the file holds");
    // Compares with the room that is left and not with the sum, because an unsigned sum would wrap
    // around and look small.
    if (total_size_ > std::numeric_limits<std::uint64_t>::max() - entry.size)
      throw ZipError(ZipErrorKind::DAMAGED, "entry sizes overflow");
    total_size_ += entry.size;
    entries_.push_back(std::move(entry));
  }
}

// Linear search; should a name occur twice, the first entry wins.
std::optional<std::size_t> ZipReader::find(const std::string& name) const {
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].name == name) return i;
  return std::nullopt;
}

// Passes the entry to sink in pieces of at most chunk bytes. The checksum is known only at the
// end, so sink has already received data when a damaged entry throws; the caller must discard it
// then.
void ZipReader::read(std::size_t index, const std::function<void(const char*, std::size_t)>& sink,
                     std::size_t chunk) {
  if (index >= entries_.size()) throw std::out_of_range("no ZIP entry " + std::to_string(index));
  if (chunk == 0) chunk = 1;
  const ZipEntry& entry = entries_[index];
  zip_file_t* file = zip_fopen_index(handle_->archive, index, 0);
  if (file == nullptr) {
    zip_error_t* e = zip_get_error(handle_->archive);
    throw ZipError(_kind_of(zip_error_code_zip(e)), _error_text(e));
  }
  // Closes the entry on each way out, also when sink throws.
  struct Closer {
    zip_file_t* f;
    ~Closer() { zip_fclose(f); }
  } closer{file};

  // No larger than the entry, and at least one byte so that an empty entry gives a valid buffer.
  // With 100 bytes and a chunk of 40, the loop asks for 40, 40 and 20 if each read is filled.
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(chunk, std::max<std::uint64_t>(entry.size, 1))));
  std::uint64_t left = entry.size;
  while (left > 0) {
    auto want = static_cast<zip_uint64_t>(std::min<std::uint64_t>(left, buffer.size()));
    zip_int64_t got = zip_fread(file, buffer.data(), want);
    if (got < 0) {
      zip_error_t* e = zip_file_get_error(file);
      throw ZipError(_kind_of(zip_error_code_zip(e)), _error_text(e));
    }
    // Without this check, an entry that ends early would keep the loop running forever, as left
    // would no longer shrink.
    if (got == 0)
      throw ZipError(ZipErrorKind::DAMAGED, "entry " + entry.name + " ends before its declared size");
    sink(buffer.data(), static_cast<std::size_t>(got));
    left -= static_cast<std::uint64_t>(got);
  }
  // libzip checks the CRC when the data is read to its end; one more read reaches it
  // and shows data beyond the declared size.
  char extra;
  zip_int64_t more = zip_fread(file, &extra, 1);
  if (more < 0) {
    zip_error_t* e = zip_file_get_error(file);
    throw ZipError(_kind_of(zip_error_code_zip(e)), _error_text(e));
  }
  if (more > 0)
    throw ZipError(ZipErrorKind::DAMAGED, "entry " + entry.name + " holds more than its declared size");
}

std::string ZipReader::read_all(std::size_t index, std::uint64_t limit) {
  if (index >= entries_.size()) throw std::out_of_range("no ZIP entry " + std::to_string(index));
  const ZipEntry& entry = entries_[index];
  // The declared size is enough for this test, since read() fails on data beyond it; the result is
  // therefore never longer than limit. A size equal to limit is allowed.
  if (entry.size > limit)
    throw ZipError(ZipErrorKind::TOO_LARGE, "entry " + entry.name + " is too large");
  std::string bytes;
  // A stored entry's size is bounded by the archive's; a deflated one grows with the
  // data that really arrives.
  if (entry.method == ZipMethod::STORED) bytes.reserve(static_cast<std::size_t>(entry.size));
  read(index, [&](const char* data, std::size_t n) { bytes.append(data, n); });
  return bytes;
}

std::string ZipReader::read_all(const std::string& name, std::uint64_t limit) {
  auto index = find(name);
  if (!index) throw ZipError(ZipErrorKind::NO_ENTRY, "no entry " + name);
  return read_all(*index, limit);
}

}  // namespace tovrik
