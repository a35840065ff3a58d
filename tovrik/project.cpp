/*
 * Saves a scene as a ZIP project archive and reads such an archive back into object records. On
 * the way out, snapshot copies the scene into a Project and write_project encodes, hashes and
 * stores the meshes one by one, adds manifest.json after them, and commits the atomic writer at
 * the end. On the way in, read_project opens the archive and _read parses the manifest, upgrades
 * it through migrate, then checks and decodes the objects in order; build_objects turns the
 * records into scene objects. Faults met during reading travel up as _Damage, ZipError or JSON
 * exceptions and become ProjectError messages in read_project.
 */
#include "tovrik/project.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <string_view>
#include <streambuf>
#include <system_error>

#include <openssl/evp.h>
#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkCommand.h>
#include <vtkDataArray.h>
#include <vtkExecutive.h>
#include <vtkXMLDataParser.h>
#include <vtkFieldData.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkXMLPolyDataReader.h>
#include <vtkXMLPolyDataWriter.h>

#include "tovrik/atomic.h"
#include "tovrik/core/jobs.h"
#include "tovrik/version.h"
#include "tovrik/zip_archive.h"

namespace tovrik {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// ---- small helpers ------------------------------------------------------------

class _Sha256 {
 public:
  _Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 is not available");
  }
  ~_Sha256() { EVP_MD_CTX_free(ctx_); }
  // The hasher owns a raw context pointer, so a copy would make two destructors free the same
  // context.
  _Sha256(const _Sha256&) = delete;
  _Sha256& operator=(const _Sha256&) = delete;
  void update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  // Finalizes the context, so call it once, after the last update(), and use a new hasher for the
  // next digest. The high half of a byte comes first: 0xAF becomes "af", and the 32 digest bytes
  // become 64 lowercase characters.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, digest, &length);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      out += digits[digest[i] >> 4];
      out += digits[digest[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The fault behind "{name} is damaged and cannot be opened ({kind}: {detail})".
struct _Damage {
  std::string kind;
  std::string detail;
};

// _Damage does not derive from std::exception, so a handler for that type lets it pass. It carries
// no file name; read_project adds the name when it builds the final message.
[[noreturn]] void _damage(const std::string& kind, const std::string& detail) {
  throw _Damage{kind, detail};
}

// ---- meshes: encoding -----------------------------------------------------------

// A new array object over the same values. The writer computes ranges and attaches
// information keys to the arrays it writes; doing that on arrays of its own keeps it
// from writing into objects the user-interface thread may be reading. The caller
// keeps the original alive while the view is used.
vtkSmartPointer<vtkAbstractArray> _array_view(vtkAbstractArray* array) {
  vtkSmartPointer<vtkAbstractArray> view;
  // NewInstance returns an object that already holds one reference. TakeReference adopts it
  // without adding another, so the array is freed with the last smart pointer.
  view.TakeReference(array->NewInstance());
  auto* data = vtkDataArray::SafeDownCast(array);
  // Standard layout means the values lie interleaved in one contiguous block, which is the form
  // SetVoidArray needs to borrow them without a copy.
  if (data != nullptr && data->HasStandardMemoryLayout()) {
    // The component count gives the borrowed values their shape: 300 values with 3 components read
    // as 100 tuples.
    view->SetNumberOfComponents(array->GetNumberOfComponents());
    view->SetName(array->GetName());
    for (int c = 0; c < array->GetNumberOfComponents(); ++c)
      if (array->GetComponentName(c) != nullptr)
        view->SetComponentName(c, array->GetComponentName(c));
    // The last argument tells VTK not to free this buffer when the view goes away, because the
    // memory belongs to the original array.
    view->SetVoidArray(array->GetVoidPointer(0), array->GetNumberOfValues(), 1);
  } else {
    // Strings and unusual layouts are small or rare: a copy of their own.
    view->DeepCopy(array);
  }
  return view;
}

// Fills `to` with views of the arrays in `from`, then restores which of them are the active
// scalars, normals and so on.
void _view_attributes(vtkDataSetAttributes* from, vtkDataSetAttributes* to) {
  for (int i = 0; i < from->GetNumberOfArrays(); ++i) {
    vtkAbstractArray* array = from->GetAbstractArray(i);
    if (array != nullptr) to->AddArray(_array_view(array));
  }
  // This has to follow the loop above: SetActiveAttribute looks the array up by name among those
  // already added to `to`. An active array without a name is still added but loses its role.
  for (int kind = 0; kind < vtkDataSetAttributes::NUM_ATTRIBUTES; ++kind) {
    vtkAbstractArray* active = from->GetAbstractAttribute(kind);
    if (active != nullptr && active->GetName() != nullptr)
      to->SetActiveAttribute(active->GetName(), kind);
  }
}

// Gives a cell array that borrows the original's index buffers, or an empty one for a null or
// empty input, so the caller gets a usable object either way.
vtkSmartPointer<vtkCellArray> _cells_view(vtkCellArray* cells) {
  auto view = vtkSmartPointer<vtkCellArray>::New();
  if (cells == nullptr || cells->GetNumberOfCells() == 0) return view;
  // Cells are held as two arrays: cell k uses the connectivity from offsets[k] up to offsets[k+1].
  // A triangle followed by a quad has the offsets 0, 3, 7.
  vtkSmartPointer<vtkAbstractArray> offsets = _array_view(cells->GetOffsetsArray());
  vtkSmartPointer<vtkAbstractArray> connectivity = _array_view(cells->GetConnectivityArray());
  // SetData needs both arrays to have the same integer type; the views keep the types of the
  // originals. It takes its own references, so the local smart pointers may go out of scope.
  view->SetData(vtkDataArray::SafeDownCast(offsets), vtkDataArray::SafeDownCast(connectivity));
  return view;
}

// The writer's own polydata over the mesh's memory.
Mesh _writer_view(vtkPolyData* mesh) {
  Mesh view = Mesh::New();
  if (vtkPoints* points = mesh->GetPoints()) {
    auto own = vtkSmartPointer<vtkPoints>::New();
    // `own` keeps a reference to the view array, which is why the temporary smart pointer can end
    // with this statement.
    own->SetData(vtkDataArray::SafeDownCast(_array_view(points->GetData())));
    view->SetPoints(own);
  }
  // Vertices, lines and strips are set when there are some, while polygons are set in any case, as
  // an empty array if the mesh has none.
  if (mesh->GetNumberOfVerts() > 0) view->SetVerts(_cells_view(mesh->GetVerts()));
  if (mesh->GetNumberOfLines() > 0) view->SetLines(_cells_view(mesh->GetLines()));
  view->SetPolys(_cells_view(mesh->GetPolys()));
  if (mesh->GetNumberOfStrips() > 0) view->SetStrips(_cells_view(mesh->GetStrips()));
  _view_attributes(mesh->GetPointData(), view->GetPointData());
  _view_attributes(mesh->GetCellData(), view->GetCellData());
  // Field data has no active attributes, so viewing its arrays is enough here.
  if (vtkFieldData* field = mesh->GetFieldData()) {
    for (int i = 0; i < field->GetNumberOfArrays(); ++i)
      if (vtkAbstractArray* array = field->GetAbstractArray(i))
        view->GetFieldData()->AddArray(_array_view(array));
  }
  return view;
}

// Counts VTK error events of one reader or writer; observing them also keeps VTK
// from printing them.
class _ErrorWatch : public vtkCommand {
 public:
  // A new vtkCommand starts with one reference, which vtkSmartPointer's New() takes over.
  static _ErrorWatch* New() { return new _ErrorWatch; }
  void Execute(vtkObject*, unsigned long event, void*) override {
    // _decode_mesh also attaches this watch to warnings. They are absorbed without being counted,
    // so a warning alone does not fail a read.
    if (event == vtkCommand::ErrorEvent) ++errors;
  }
  int errors = 0;
};

// Encodes a mesh into a new hidden file in `folder`; returns its path.
fs::path _encode_mesh(vtkPolyData* mesh, const fs::path& folder) {
  fs::path temp;
  // O_EXCL makes open fail if the name is already taken, and that case retries with a new random
  // name. Any other error ends the loop at once.
  for (int attempt = 0;; ++attempt) {
    temp = folder / (".mesh." + new_object_id().substr(0, 16) + ".vtp.tmp");
    // Creating the file reserves its name with owner-only access. The descriptor is closed
    // straight away because the VTK writer opens the file again by path.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    // Attempts 0 to 20 may collide and go round again; a collision on attempt 21 is thrown like
    // any other error.
    if (errno != EEXIST || attempt > 20)
      throw std::system_error(errno, std::generic_category(), temp.filename().string());
  }
  // The file exists from here on, so a failure has to remove it before the exception leaves. After
  // a normal return, deleting it is the caller's task.
  try {
    Mesh view = _writer_view(mesh);
    auto writer = vtkSmartPointer<vtkXMLPolyDataWriter>::New();
    auto watch = vtkSmartPointer<_ErrorWatch>::New();
    writer->AddObserver(vtkCommand::ErrorEvent, watch);
    writer->SetFileName(temp.c_str());
    writer->SetInputData(view);
    // Binary mode writes the arrays as base64 text inside the XML, compressed with zlib first.
    // This is why write_project stores the file in the archive without compressing it again.
    writer->SetDataModeToBinary();
    writer->SetCompressorTypeToZLib();
    // The writer can signal failure through its return value, its error code or an error event,
    // and one of them is enough to reject the file.
    if (writer->Write() != 1 || writer->GetErrorCode() != 0 || watch->errors > 0)
      throw ProjectError("A mesh could not be encoded");
  } catch (...) {
    // The error_code form of remove does not throw, so the exception being handled is the one that
    // reaches the caller.
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw;
  }
  return temp;
}

// Hashes the bytes on disk in pieces of project::CHUNK, so memory use does not grow with the mesh.
// _read computes the same digest over the archive entry and compares the two.
std::string _hash_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), file.filename().string());
  _Sha256 sha;
  std::vector<char> buffer(project::CHUNK);
  // The last read usually comes up short and sets the fail state, yet gcount() still tells how
  // much arrived. With one and a half chunks, the second pass hashes the remaining half before the
  // loop ends.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) sha.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  // Reaching the end sets the eof and fail bits; the bad bit means a real read error, after which
  // the digest would cover just part of the file.
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), file.filename().string());
  return sha.hex();
}

// ---- selections: NPY 1.0 ------------------------------------------------------------

std::string _npy_int64(const std::vector<std::int64_t>& values) {
  std::string header = "{'descr': '<i8', 'fortran_order': False, 'shape': (" +
                       std::to_string(values.size()) + ",), }";
  // Magic (6) + version (2) + length (2) + header, padded to a multiple of 64 and
  // ended by a newline, as numpy writes it.
  std::size_t total = 10 + header.size() + 1;
  // For 5 values the dictionary has 57 characters, so total is 10 + 57 + 1 = 68. Then 60 spaces
  // are added and the data starts at byte 128. The outer modulo keeps the padding at 0 when total
  // is already a multiple of 64.
  header.append((64 - total % 64) % 64, ' ');
  header += '\n';
  // The explicit length of 8 keeps the final zero byte, at which a plain C string would end.
  std::string out("\x93NUMPY\x01\x00", 8);
  // The header length is stored low byte first and includes the padding and the newline: 118
  // becomes 0x76, 0x00.
  out += static_cast<char>(header.size() & 0xff);
  out += static_cast<char>((header.size() >> 8) & 0xff);
  out += header;
  out.reserve(out.size() + values.size() * 8);
  for (std::int64_t v : values) {
    // Shifting is done on the unsigned value so that negative numbers keep their two's complement
    // bytes. The low byte goes first: 258 is written as 02 01 followed by six zero bytes.
    auto u = static_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) out += static_cast<char>((u >> (8 * i)) & 0xff);
  }
  return out;
}

// The value of `key` in a NPY header dictionary, as its raw text.
std::optional<std::string> _npy_field(const std::string& header, const std::string& key) {
  // This is a text search for the first single-quoted occurrence of the key, not a parser for
  // Python dictionaries.
  std::size_t at = header.find("'" + key + "'");
  if (at == std::string::npos) return std::nullopt;
  at = header.find(':', at);
  if (at == std::string::npos) return std::nullopt;
  ++at;
  while (at < header.size() && header[at] == ' ') ++at;
  std::size_t end = at;
  // A tuple contains commas, so it is taken up to its closing parenthesis. Ending at the first
  // comma would cut "(5,)" down to "(5".
  if (at < header.size() && header[at] == '(') {
    end = header.find(')', at);
    if (end == std::string::npos) return std::nullopt;
    ++end;
  } else {
    while (end < header.size() && header[end] != ',' && header[end] != '}') ++end;
  }
  return header.substr(at, end - at);
}

// A one-dimensional array of whole numbers, or none for anything else.
std::optional<std::vector<std::int64_t>> _parse_npy(const std::string& bytes) {
  // Ten bytes cover the magic, the version and a two-byte header length, so the index reads below
  // stay inside the string for version 1.
  if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0) return std::nullopt;
  const auto major = static_cast<unsigned char>(bytes[6]);
  std::size_t header_len = 0, start = 0;
  if (major == 1) {
    header_len = static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
    start = 10;
  } else if (major == 2 || major == 3) {
    if (bytes.size() < 12) return std::nullopt;
    // Versions 2 and 3 use a four-byte length, low byte first, so it is put together from byte 11
    // down to byte 8.
    for (int i = 3; i >= 0; --i) header_len = (header_len << 8) | static_cast<unsigned char>(bytes[8 + i]);
    start = 12;
  } else {
    return std::nullopt;
  }
  // `start` is known to be within the string here, so the subtraction cannot wrap, whereas adding
  // a huge header_len to start could.
  if (header_len > bytes.size() - start) return std::nullopt;
  const std::string header = bytes.substr(start, header_len);
  auto descr = _npy_field(header, "descr");
  auto shape = _npy_field(header, "shape");
  auto fortran = _npy_field(header, "fortran_order");
  if (!descr || !shape || !fortran) return std::nullopt;
  // descr: a quoted byte order and kind, e.g. '<i8', '|u1', '>i4'.
  std::string d = *descr;
  // Five characters with matching quotes leave at least three inside, so d[0], d[1] and d[2]
  // exist.
  if (d.size() < 5 || (d.front() != '\'' && d.front() != '"') || d.back() != d.front()) return std::nullopt;
  d = d.substr(1, d.size() - 2);
  const char order = d[0];
  const char kind = d[1];
  // Booleans and floating-point arrays stop here, since their kind letter is neither i nor u.
  if ((order != '<' && order != '>' && order != '|' && order != '=') || (kind != 'i' && kind != 'u'))
    return std::nullopt;
  std::size_t item = 0;
  if (d.size() != 3 || d[2] < '1' || d[2] > '8') return std::nullopt;
  item = static_cast<std::size_t>(d[2] - '0');
  if (item != 1 && item != 2 && item != 4 && item != 8) return std::nullopt;
  // '>' alone selects the most-significant-first path; '<', '=' and '|' are read low byte first.
  // For one-byte items the order makes no difference.
  const bool big = order == '>';
  // shape: exactly one dimension, "(n,)".
  std::string s = *shape;
  if (s.size() < 4 || s.front() != '(' || s.back() != ')') return std::nullopt;
  s = s.substr(1, s.size() - 2);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  // The comma is what makes a one-element tuple, so "(5)" is refused. "(2, 3)" fails here as well,
  // and "(2, 3,)" fails the digit test below.
  if (s.empty() || s.back() != ',') return std::nullopt;
  s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  // Eighteen digits stay below the 64-bit limit, so std::stoull cannot overflow.
  if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const std::uint64_t count = std::stoull(s);
  const std::size_t data = start + header_len;
  // Tests the count against the bytes present before the vector is allocated, dividing so that
  // nothing can overflow. With 40 data bytes and 8-byte items at most 5 values pass; surplus bytes
  // at the end are accepted.
  if (count > (bytes.size() - data) / item) return std::nullopt;

  std::vector<std::int64_t> values(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint64_t u = 0;
    const char* p = bytes.data() + data + i * item;
    for (std::size_t b = 0; b < item; ++b) {
      // The bytes are visited from most to least significant in both orders: for a little-endian
      // item of 4 the offsets are 3, 2, 1, 0.
      std::size_t at = big ? b : item - 1 - b;
      u = (u << 8) | static_cast<unsigned char>(p[at]);
    }
    // Extends the sign of narrow signed items. A two-byte 0xFFFE has bit 15 set, so the upper 48
    // bits are filled and the result is -2. Eight-byte items need no extension, and shifting by 64
    // bits would be undefined.
    if (kind == 'i' && item < 8 && (u >> (8 * item - 1)) != 0) u |= ~std::uint64_t{0} << (8 * item);
    // An unsigned value too large for int64 becomes -1, which valid_selection later drops as out
    // of range.
    if (kind == 'u' && item == 8 && u > static_cast<std::uint64_t>(INT64_MAX)) u = static_cast<std::uint64_t>(-1);
    values[i] = static_cast<std::int64_t>(u);
  }
  return values;
}

// ---- meshes: decoding -------------------------------------------------------------

// A read-only, seekable stream over a buffer.
class _MemoryBuf : public std::streambuf {
 public:
  // setg takes non-const pointers, hence the cast; no put area is set up. The bytes are borrowed,
  // so the buffer has to outlive this object.
  _MemoryBuf(const char* data, std::size_t size) {
    char* p = const_cast<char*>(data);
    setg(p, p, p + size);
  }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    char* target = dir == std::ios_base::beg ? eback() + off
                   : dir == std::ios_base::cur ? gptr() + off
                                               : egptr() + off;
    // A position exactly at the end is valid; one outside the buffer reports failure and leaves
    // the current position as it was.
    if (target < eback() || target > egptr()) return pos_type(off_type(-1));
    setg(eback(), target, egptr());
    return pos_type(target - eback());
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode mode) override {
    return seekoff(off_type(pos), std::ios_base::beg, mode);
  }
};

// VTK's XML PolyData reader fed from a buffer in place of a file or a string copy.
class _BufferReader : public vtkXMLPolyDataReader {
 public:
  static _BufferReader* New() {
    auto* reader = new _BufferReader;
    // A hand-written New() has to make this call itself; VTK's standard New macro does it after
    // construction.
    reader->InitializeObjectBase();
    return reader;
  }
  // Keeps pointers into `buffer` without copying it, so the string must stay alive and unchanged
  // until the reader has finished Update().
  void set_buffer(const std::string& buffer) {
    buf_ = std::make_unique<_MemoryBuf>(buffer.data(), buffer.size());
    stream_ = std::make_unique<std::istream>(buf_.get());
    // In string mode the base class obtains its input from OpenVTKString and CloseVTKString
    // instead of opening a file.
    ReadFromInputStringOn();
  }

 protected:
  int OpenVTKString() override {
    if (!stream_) return 0;
    // The flags are cleared first because seekg does nothing on a stream in a failed state. This
    // lets the reader open the same buffer more than once.
    stream_->clear();
    stream_->seekg(0);
    Stream = stream_.get();
    return 1;
  }
  // stream_ owns the stream, so the base class's pointer is just dropped and nothing is deleted.
  void CloseVTKString() override { Stream = nullptr; }
  // The parser reports malformed XML itself; its errors count as the reader's.
  void CreateXMLParser() override {
    vtkXMLPolyDataReader::CreateXMLParser();
    if (XMLParser != nullptr && watch_ != nullptr) XMLParser->AddObserver(vtkCommand::ErrorEvent, watch_);
  }

 public:
  // Has to be set before Update(), because the parser it is attached to is created during the
  // read. While it is null, no observer is added to the parser.
  vtkCommand* watch_ = nullptr;

 private:
  // Declared before stream_ so that the stream, which points at this buffer, is destroyed first.
  std::unique_ptr<_MemoryBuf> buf_;
  std::unique_ptr<std::istream> stream_;
};

// The element counts a VTK XML file declares bound what its reader allocates
// before it reads any data. Refuse counts that the buffer could not hold: at least
// one byte per point and per cell, and arrays no wider than the data allows.
bool _plausible_counts(const std::string& buffer) {
  // "Components" has to stay last: the code below recognises it by its position and treats it as a
  // width instead of adding it to the element total.
  static const std::array<std::string_view, 8> kinds = {"Points", "Verts",  "Lines",  "Strips",
                                                        "Polys",  "Cells",  "Tuples", "Components"};
  // Floating point lets enormous declared counts add up without wrapping round to a small number.
  // The width starts at 1, the value for arrays that declare no component count.
  long double items = 0, widest = 1;
  for (std::size_t at = buffer.find("NumberOf"); at != std::string::npos; at = buffer.find("NumberOf", at + 1)) {
    std::size_t p = at + 8;
    std::size_t kind = kinds.size();
    for (std::size_t k = 0; k < kinds.size(); ++k)
      if (buffer.compare(p, kinds[k].size(), kinds[k]) == 0) {
        kind = k;
        p += kinds[k].size();
        break;
      }
    if (kind == kinds.size()) continue;
    auto skip_spaces = [&] {
      while (p < buffer.size() && std::isspace(static_cast<unsigned char>(buffer[p]))) ++p;
    };
    skip_spaces();
    // Text that merely contains such a name, without an equals sign and a quote after it, is
    // passed over and does not count as a declaration.
    if (p >= buffer.size() || buffer[p] != '=') continue;
    ++p;
    skip_spaces();
    if (p >= buffer.size() || (buffer[p] != '"' && buffer[p] != '\'')) continue;
    ++p;
    skip_spaces();
    // A negative count refuses the whole buffer, since it could otherwise offset large positive
    // ones in the sum.
    if (p < buffer.size() && buffer[p] == '-') return false;
    if (p < buffer.size() && buffer[p] == '+') ++p;
    long double value = 0;
    // The cap ends the loop on absurdly long digit strings. By then the value is far beyond what
    // the test below accepts, so the digits left unread do not matter.
    while (p < buffer.size() && buffer[p] >= '0' && buffer[p] <= '9' && value < 1e30L)
      value = value * 10 + (buffer[p++] - '0');
    if (kind == kinds.size() - 1)
      widest = std::max(widest, value);
    else
      items += value;
  }
  const auto size = static_cast<long double>(buffer.size());
  // A buffer of 10,000 bytes may declare up to 10,000 items. If its widest array has 9 components,
  // the second test lowers that to 9,344, since 9 × 9,344 = 84,096 = 8 × 10,000 + 4,096.
  return items <= size && widest * items <= 8 * size + 4096;
}

// The XML text of a VTK XML file: everything before its raw appended data, whose
// bytes may look like markup.
std::string_view _markup(const std::string& buffer) {
  // Without appended data find() returns npos, and substr then yields the whole buffer. The view
  // points into `buffer` and is valid as long as that string is.
  const std::size_t appended = buffer.find("<AppendedData");
  return std::string_view(buffer).substr(0, appended);
}

// The value of attribute `name` inside one start tag, or empty when it has none.
std::string_view _attribute(std::string_view tag, std::string_view name) {
  for (std::size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
    // Whitespace must come before the name, so a search for "Name" does not stop inside
    // "FileName".
    if (at == 0 || !std::isspace(static_cast<unsigned char>(tag[at - 1]))) continue;
    std::size_t p = at + name.size();
    while (p < tag.size() && std::isspace(static_cast<unsigned char>(tag[p]))) ++p;
    if (p >= tag.size() || tag[p] != '=') continue;
    ++p;
    while (p < tag.size() && std::isspace(static_cast<unsigned char>(tag[p]))) ++p;
    if (p >= tag.size() || (tag[p] != '"' && tag[p] != '\'')) continue;
    // The value ends at the same kind of quote that opened it, so the other kind may appear
    // inside. A value with no closing quote is reported like an absent one.
    const std::size_t close = tag.find(tag[p], p + 1);
    if (close == std::string_view::npos) return {};
    return tag.substr(p + 1, close - p - 1);
  }
  return {};
}

// The start tags of the named element, in order.
std::vector<std::string_view> _start_tags(std::string_view markup, std::string_view element) {
  std::vector<std::string_view> tags;
  const std::string open = "<" + std::string(element);
  for (std::size_t at = markup.find(open); at != std::string_view::npos; at = markup.find(open, at + 1)) {
    const std::size_t after = at + open.size();
    // The name must end right after the match: a search for "Points" passes over a longer element
    // name that begins with the same letters.
    if (after < markup.size() && !std::isspace(static_cast<unsigned char>(markup[after])) && markup[after] != '>' &&
        markup[after] != '/')
      continue;
    const std::size_t close = markup.find('>', after);
    // A tag that is not closed ends the scan, and the tags found before it are still returned.
    if (close == std::string_view::npos) break;
    tags.push_back(markup.substr(at, close - at + 1));
  }
  return tags;
}

// What the pieces of a mesh entry declare: points, then vertex, line, strip and
// polygon cells, summed over the pieces; nothing when a count cannot be read.
std::optional<std::array<std::int64_t, 5>> _declared_counts(std::string_view markup) {
  // The order matches the `decoded` array in _decode_mesh, which is compared with this result
  // position by position.
  static const std::array<std::string_view, 5> names = {"NumberOfPoints", "NumberOfVerts", "NumberOfLines",
                                                        "NumberOfStrips", "NumberOfPolys"};
  std::array<std::int64_t, 5> counts{};
  const std::vector<std::string_view> pieces = _start_tags(markup, "Piece");
  if (pieces.empty()) return std::nullopt;
  for (std::string_view piece : pieces)
    for (std::size_t k = 0; k < names.size(); ++k) {
      const std::string_view text = _attribute(piece, names[k]);
      if (text.empty()) continue;  // an absent count is 0
      std::int64_t value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // The whole text must be a plain non-negative number: "12" passes, while "12 ", "+12" and
      // "-1" are refused.
      if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
      // Two pieces with 100 and 50 points declare 150. _decode_mesh runs _plausible_counts first,
      // which bounds these counts by the buffer size and so keeps the sums far from overflow.
      counts[k] += value;
    }
  return counts;
}

// Every piece's points are one array of three components. VTK's reader handles
// other widths only by leaving the points empty, so they are refused before it runs.
bool _points_are_triples(std::string_view markup) {
  std::size_t at = 0;
  for (std::string_view points : _start_tags(markup, "Points")) {
    at = markup.find(points, at);
    if (points.ends_with("/>")) continue;
    const std::vector<std::string_view> arrays = _start_tags(markup.substr(at + points.size()), "DataArray");
    // The width is compared as text, so an absent attribute is refused along with widths other
    // than "3".
    if (arrays.empty() || _attribute(arrays.front(), "NumberOfComponents") != "3") return false;
  }
  return true;
}

// Works in three stages: text checks on the raw bytes, the VTK read, and a comparison of the
// result with what the text declared. The text checks come first because they limit what the
// reader will allocate.
Mesh _decode_mesh(const std::string& buffer) {
  if (!_plausible_counts(buffer)) throw ProjectError("A mesh in the project is damaged");
  const std::string_view markup = _markup(buffer);
  const auto declared = _declared_counts(markup);
  if (!declared || !_points_are_triples(markup)) throw ProjectError("A mesh in the project is damaged");
  auto reader = vtkSmartPointer<_BufferReader>::New();
  auto watch = vtkSmartPointer<_ErrorWatch>::New();
  reader->AddObserver(vtkCommand::ErrorEvent, watch);
  reader->AddObserver(vtkCommand::WarningEvent, watch);
  // The executive that runs the reader is an object of its own and reports errors under its own
  // name, so it needs its own observer.
  reader->GetExecutive()->AddObserver(vtkCommand::ErrorEvent, watch);
  reader->watch_ = watch;
  reader->set_buffer(buffer);
  reader->Update();
  vtkPolyData* output = reader->GetOutput();
  if (output == nullptr || reader->GetErrorCode() != 0 || watch->errors > 0)
    throw ProjectError("A mesh in the project is damaged");
  // Some faults the reader reports only on objects it makes inside itself, or not at
  // all: what it returns must be what the entry declares.
  const std::array<std::int64_t, 5> decoded = {output->GetNumberOfPoints(), output->GetNumberOfVerts(),
                                               output->GetNumberOfLines(), output->GetNumberOfStrips(),
                                               output->GetNumberOfPolys()};
  // If an entry declares 100 points and the reader returns none without reporting an error, the
  // mesh is refused here.
  if (decoded != *declared) throw ProjectError("A mesh in the project is damaged");
  Mesh mesh = Mesh::New();
  // The shallow copy shares the decoded arrays by reference count and is independent of the
  // reader, which is released on return.
  mesh->ShallowCopy(output);
  return mesh;
}

// ---- manifest values ---------------------------------------------------------------

json _transform_json(const Matrix4& m) {
  // Rows are the outer level, so element [r][c] of the result is m(r, c), the layout
  // _read_transform expects.
  json rows = json::array();
  for (int r = 0; r < 4; ++r) {
    json row = json::array();
    for (int c = 0; c < 4; ++c) row.push_back(m(r, c));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Returns null for a missing key, but a valid pointer to a JSON null when the key is present with
// that value; callers tell the two apart. The pointer refers into `object` and may dangle once
// that object is changed.
const json* _get(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// True for integers and floating-point values, false for booleans and for numbers written as text.
bool _is_number(const json& v) { return v.is_number(); }

// "transform" of object i: damage unless it converts to a numeric array; a
// placement error unless that array is 4×4 of finite numbers.
Matrix4 _read_transform(const json* value, std::size_t i, const std::string& name) {
  const std::string where = "object " + std::to_string(i);
  if (value == nullptr) _damage("missing key", where + " has no \"transform\"");
  if (!value->is_array()) _damage("wrong type", where + " has a transform that is not an array");
  // all_of is true for an empty range, so [] counts as flat and ends as an invalid placement, not
  // as damage.
  bool flat = std::all_of(value->begin(), value->end(), _is_number);
  bool nested = !value->empty() && std::all_of(value->begin(), value->end(), [](const json& row) {
    return row.is_array() && std::all_of(row.begin(), row.end(), _is_number);
  });
  if (!flat && !nested) _damage("wrong type", where + " has a transform that is not an array of numbers");
  if (nested) {
    // Rows of unequal length count as damage, and this test comes before the 4×4 test so that they
    // get the more specific message.
    std::size_t width = value->front().size();
    for (const auto& row : *value)
      if (row.size() != width) _damage("bad value", where + " has a ragged transform");
  }
  const std::string invalid = "The placement of '" + name + "' is invalid";
  // A flat list of 16 numbers is refused too: the matrix has to be nested as four rows of four.
  if (flat || value->size() != 4 || value->front().size() != 4) throw ProjectError(invalid);
  Matrix4 m;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      double v = (*value)[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)].get<double>();
      // The test belongs after the upgrade: multiplying a scale into a version 0 transform can
      // overflow to infinity.
      if (!std::isfinite(v)) throw ProjectError(invalid);
      m(r, c) = v;
    }
  return m;
}

// Reads a whole entry into one buffer of its declared size, hashing as it goes.
std::string _read_entry(ZipReader& zip, std::size_t index, _Sha256* sha) {
  // Passing a null `sha` skips the hashing; _read does so for the manifest and the selections.
  const ZipEntry& entry = zip.entries()[index];
  // A stored entry's size is bounded by the file's. The meshes compress themselves,
  // so a deflated entry (a project zipped again by another tool) expands little; a
  // large expansion is a ZIP bomb, not a project.
  if (entry.method == ZipMethod::DEFLATED && entry.size > 8 * entry.compressed_size + project::CHUNK)
    _damage("damaged archive", "entry " + entry.name + " expands beyond what a project holds");
  std::string buffer;
  // The declared size is capped by the archive's own size, so a false declaration cannot trigger a
  // huge allocation. An entry that really is larger just makes the string grow.
  buffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(entry.size, zip.archive_size())));
  zip.read(
      index,
      [&](const char* data, std::size_t n) {
        // Hashing and appending take the same pieces in the same order, so the digest covers
        // exactly the returned bytes.
        if (sha != nullptr) sha->update(data, n);
        buffer.append(data, n);
      },
      project::CHUNK);
  return buffer;
}

std::string _display_name(const fs::path& path) { return path.filename().string(); }

// The order of the checks decides which message a project with several faults gets, so moving a
// step can change what the user is told. `context` may be null, in which case no progress is
// reported.
Project _read(ZipReader& zip, const std::string& name, JobContext* context) {
  // 2. The manifest.
  auto manifest_index = zip.find("manifest.json");
  if (!manifest_index)
    throw ProjectError(name + " is incomplete: it has no manifest (the save may have been interrupted)");
  const std::string manifest_text = _read_entry(zip, *manifest_index, nullptr);
  json manifest;
  try {
    // Only a syntax error is handled here; other JSON exceptions go on to read_project and are
    // reported there as malformed values.
    manifest = json::parse(manifest_text);
  } catch (const json::parse_error&) {
    throw ProjectError(name + " has a damaged manifest");
  }
  // 3. The format tag.
  if (!manifest.is_object() || !manifest.contains("format") || manifest["format"] != project::FORMAT)
    throw ProjectError(name + " is not a Tovrik project");
  // 4. Upgrade.
  manifest = migrate(std::move(manifest));

  Project result;
  // 5. The objects.
  const json* objects = _get(manifest, "objects");
  // A project without "objects" is accepted as empty, but a value of another type, null included,
  // counts as damage.
  if (objects != nullptr && !objects->is_array()) _damage("wrong type", "\"objects\" is not an array");
  const std::size_t n = objects == nullptr ? 0 : objects->size();
  for (std::size_t i = 0; i < n; ++i) {
    const json& element = (*objects)[i];
    const std::string where = "object " + std::to_string(i);
    if (!element.is_object()) _damage("wrong type", where + " is not an object");
    const json* name_value = _get(element, "name");
    // A missing or wrongly typed name is kept as empty text for now. It is refused further down,
    // after the mesh and placement checks, so their faults are reported first.
    std::string object_name = name_value != nullptr && name_value->is_string()
                                  ? name_value->get<std::string>()
                                  : std::string();
    if (context != nullptr)
      context->progress(static_cast<double>(i) / static_cast<double>(std::max<std::size_t>(n, 1)),
                        "loading " + object_name);

    // 5.2 the mesh bytes, hashed on the way.
    const json* mesh_key = _get(element, "mesh");
    std::optional<std::size_t> mesh_index;
    // The entry name comes from the manifest and is not rebuilt from the index. A missing key, a
    // value that is not text and an absent entry all lead to the same message.
    if (mesh_key != nullptr && mesh_key->is_string()) mesh_index = zip.find(mesh_key->get<std::string>());
    if (!mesh_index) throw ProjectError("The mesh of '" + object_name + "' is missing");
    // hex() can be called once per hasher, so each object gets a new one.
    _Sha256 sha;
    std::string buffer = _read_entry(zip, *mesh_index, &sha);
    const std::string digest = sha.hex();

    // 5.3 the checksum, when there is one.
    const json* stored_sha = _get(element, "sha256");
    // An absent, null or empty checksum means the mesh is accepted without comparison. Otherwise
    // the text must match exactly, in lowercase as hex() writes it.
    if (stored_sha != nullptr && !stored_sha->is_null()) {
      if (!stored_sha->is_string()) _damage("wrong type", where + " has a checksum that is not text");
      const std::string expected = stored_sha->get<std::string>();
      if (!expected.empty() && expected != digest)
        throw ProjectError("The mesh of '" + object_name + "' is damaged (its checksum does not match)");
    }

    // 5.4 the selection; any fault drops it silently.
    std::optional<std::vector<std::int64_t>> selection;
    const json* selection_key = _get(element, "selection");
    if (selection_key != nullptr && selection_key->is_string() && !selection_key->get<std::string>().empty()) {
      try {
        if (auto index = zip.find(selection_key->get<std::string>()))
          selection = _parse_npy(_read_entry(zip, *index, nullptr));
      } catch (const std::exception&) {
        selection.reset();
      }
    }

    // 5.5 the placement.
    Matrix4 transform = _read_transform(_get(element, "transform"), i, object_name);

    // 5.6 name and flags.
    const json* visible = _get(element, "visible");
    const json* locked = _get(element, "locked");
    // The source path is optional and may be null, unlike the name and the two flags, which must
    // be present.
    const json* source = _get(element, "source_path");
    if (name_value == nullptr) _damage("missing key", where + " has no \"name\"");
    if (visible == nullptr) _damage("missing key", where + " has no \"visible\"");
    if (locked == nullptr) _damage("missing key", where + " has no \"locked\"");
    if (!name_value->is_string() || !visible->is_boolean() || !locked->is_boolean() ||
        (source != nullptr && !source->is_null() && !source->is_string()))
      _damage("type fault", where + " has a wrongly typed name, path or flag");

    // 5.7 decode.
    Mesh mesh = _decode_mesh(buffer);
    // Frees the encoded bytes once the mesh has its own arrays. It must not move above the
    // decoding, because the reader works directly on this buffer.
    buffer = std::string();

    // 5.8 the selection against the mesh.
    std::vector<std::int64_t> kept = valid_selection(selection, mesh->GetNumberOfPolys());

    // 5.9 units, and the record.
    const json* units = _get(element, "units");
    // Version 0 projects had "mm" filled in by the upgrade, so a missing unit at this point is
    // damage.
    if (units == nullptr) _damage("missing key", where + " has no \"units\"");
    if (!units->is_string()) _damage("wrong type", where + " has units that are not text");
    ObjectRecord record;
    try {
      record.units = units_from_text(units->get<std::string>());
    } catch (const std::invalid_argument&) {
      _damage("bad value", where + " has unknown units \"" + units->get<std::string>() + "\"");
    }
    record.name = object_name;
    record.mesh = mesh;
    record.transform = transform;
    record.visible = visible->get<bool>();
    record.locked = locked->get<bool>();
    if (source != nullptr && source->is_string()) record.source_path = source->get<std::string>();
    // An empty selection leaves the field unset, the same form that snapshot produces.
    if (!kept.empty()) record.selection = std::move(kept);
    result.objects.push_back(std::move(record));
  }

  // 7. Settings, active object and the two texts.
  if (const json* settings = _get(manifest, "settings"); settings != nullptr && settings->is_object())
    result.settings = *settings;
  // Comes after the object loop because the index is checked against the loaded count: with 3
  // objects, 0 to 2 are accepted. A value outside that range leaves nothing active and does not
  // fail the load.
  if (const json* active = _get(manifest, "active");
      active != nullptr && active->is_number_integer()) {
    auto value = active->get<std::int64_t>();
    if (value >= 0 && static_cast<std::uint64_t>(value) < result.objects.size())
      result.active = static_cast<std::size_t>(value);
  }
  if (const json* saved = _get(manifest, "saved_at"); saved != nullptr && saved->is_string())
    result.saved_at = saved->get<std::string>();
  if (const json* version = _get(manifest, "app_version"); version != nullptr && version->is_string())
    result.app_version = version->get<std::string>();
  return result;
}

// Edits the manifest in place: fills in keys that are absent, leaves existing ones alone, and
// folds the separate "scale" value into the transform.
void _migrate_0_to_1(json& manifest) {
  if (manifest.contains("objects") && manifest["objects"].is_array()) {
    for (json& object : manifest["objects"]) {
      // Elements that are not objects are left as they are; _read reports them with their index.
      if (!object.is_object()) continue;
      if (!object.contains("units")) object["units"] = "mm";
      if (!object.contains("locked")) object["locked"] = false;
      if (!object.contains("visible")) object["visible"] = true;
      if (!object.contains("selection")) object["selection"] = nullptr;
      if (object.contains("scale")) {
        // A copy is needed because the value is still used after the key is erased.
        json scale = object["scale"];
        object.erase("scale");
        if (!scale.is_null()) {
          if (!scale.is_number()) _damage("wrong type", "an object's scale is not a number");
          if (!object.contains("transform")) object["transform"] = _transform_json(Matrix4::Identity());
          json& t = object["transform"];
          // Checks just enough structure for the loop below to index; _read_transform later
          // requires the full 4×4 shape.
          if (!t.is_array() || t.size() < 3) _damage("wrong type", "an object's transform is not a matrix");
          // Multiplies the upper-left 3×3 block and leaves the translation column alone. Scale 2
          // on an identity with translation (10, 0, 0) gives the diagonal 2, 2, 2, 1 and still a
          // translation of 10.
          for (std::size_t r = 0; r < 3; ++r) {
            if (!t[r].is_array() || t[r].size() < 3) _damage("wrong type", "an object's transform is not a matrix");
            for (std::size_t c = 0; c < 3; ++c) {
              if (!t[r][c].is_number()) _damage("wrong type", "an object's transform is not a matrix");
              t[r][c] = t[r][c].get<double>() * scale.get<double>();
            }
          }
        }
      }
    }
  }
  if (!manifest.contains("settings")) manifest["settings"] = json::object();
  if (!manifest.contains("active")) manifest["active"] = nullptr;
  // migrate requires this number to rise after a step; without this line the upgrade would end in
  // a logic_error.
  manifest["version"] = 1;
}

}  // namespace

// ---- public ----------------------------------------------------------------------

std::string utc_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the caller's own struct, so concurrent calls do not share a result. It yields
  // UTC, which is why the offset can be fixed text in the format below.
  gmtime_r(&now, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return text;
}

// The key is the version a step upgrades from. A new format version needs an entry under the
// previous number, and its function has to raise "version" in the manifest.
const std::map<int, project::Migration>& project::MIGRATIONS() {
  static const std::map<int, Migration> steps = {{0, _migrate_0_to_1}};
  return steps;
}

// Copies the scene state into records that write_project can work from without the scene. saved_at
// and app_version stay unset here, because write_project stamps its own values into the manifest.
Project snapshot(const Scene& scene, const nlohmann::ordered_json& settings,
                 const std::optional<std::string>& active_id, const SelectionMap& selections) {
  Project result;
  const auto objects = scene.objects();
  result.objects.reserve(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const SceneObject& object = *objects[i];
    ObjectRecord record;
    record.name = object.name();
    // A shallow copy shares the arrays; the scene never changes a mesh in place.
    record.mesh = Mesh::New();
    // An object without a mesh gets an empty one, so write_project does not meet the null mesh it
    // refuses.
    if (object.mesh() != nullptr) record.mesh->ShallowCopy(object.mesh());
    record.units = object.units();
    record.transform = object.transform();
    record.visible = object.visible();
    record.locked = object.locked();
    record.source_path = object.source_path();
    // Selections are found by object id and copied unchecked; their range is tested by
    // valid_selection on loading.
    if (auto it = selections.find(object.id()); it != selections.end() && !it->second.empty())
      record.selection = it->second;
    // The id becomes a position in the record list, the form stored in the file. If no object has
    // this id, the result has no active object.
    if (active_id && object.id() == *active_id) result.active = i;
    result.objects.push_back(std::move(record));
  }
  result.settings = settings.is_object() ? settings : json::object();
  return result;
}

// Keeps the order of the records, so project.active also works as an index into the result. The
// active object and the selections are not applied here and remain with the caller.
std::vector<ObjectPtr> build_objects(const Project& project) {
  std::vector<ObjectPtr> out;
  out.reserve(project.objects.size());
  for (const ObjectRecord& record : project.objects) {
    auto object = std::make_shared<SceneObject>(record.name, record.mesh, record.units, record.source_path);
    object->load_state(record.transform, record.visible, record.locked);
    out.push_back(std::move(object));
  }
  return out;
}

// Returns sorted, distinct indices from 0 up to but excluding triangle_count. With 6 triangles,
// {5, 2, 2, -1, 9} becomes {2, 5}; no stored selection gives an empty list.
std::vector<std::int64_t> valid_selection(const std::optional<std::vector<std::int64_t>>& stored,
                                          std::int64_t triangle_count) {
  std::vector<std::int64_t> kept;
  if (!stored) return kept;
  kept.reserve(stored->size());
  for (std::int64_t index : *stored)
    if (index >= 0 && index < triangle_count) kept.push_back(index);
  std::sort(kept.begin(), kept.end());
  // std::unique removes neighbouring duplicates only, so the sort has to come first.
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

// Returns the path actually written, which differs from `path` when the suffix had to be added.
// `context` may be null for a save without progress or cancellation.
fs::path write_project(const fs::path& path, const Project& project, JobContext* context) {
  // 1. The suffix.
  fs::path target = path;
  std::string suffix = target.extension().string();
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // non-ASCII bytes can have as plain char.
  std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](unsigned char c) { return std::tolower(c); });
  // The suffix is appended, not exchanged, so a different extension stays in the name. A suffix in
  // capitals is accepted as it is.
  if (suffix != project::SUFFIX) target += project::SUFFIX;
  // 2. The folder.
  if (target.has_parent_path()) fs::create_directories(target.parent_path());

  // 3. The atomic write and the archive on it.
  AtomicWriter atomic(target);
  const fs::path folder = atomic.resolved_target().parent_path();
  std::vector<fs::path> temporaries;
  // Deletes the encoded meshes on a normal return and when an exception leaves the function. It
  // refers to the vector above, so it must be declared after it in order to be destroyed before
  // it.
  struct Cleanup {
    std::vector<fs::path>& files;
    ~Cleanup() {
      for (const auto& f : files) {
        // A destructor that throws during unwinding would end the program, so failures to delete
        // are ignored.
        std::error_code ignored;
        fs::remove(f, ignored);
      }
    }
  } cleanup{temporaries};

  // Declared after `atomic`, so the archive writer is destroyed before the stream it writes to.
  ZipWriter zip(atomic.stream());
  json objects = json::array();
  const std::size_t n = project.objects.size();
  for (std::size_t i = 0; i < n; ++i) {
    const ObjectRecord& record = project.objects[i];
    // 4. Per object: a cancellation point, the mesh entry with its digest, the selection.
    if (context != nullptr)
      context->progress(static_cast<double>(i) / static_cast<double>(std::max<std::size_t>(n, 1)),
                        "saving " + record.name);
    // Entries are named by position, so two objects with the same name, or names with unusual
    // characters, cannot clash inside the archive.
    const std::string mesh_name = "meshes/" + std::to_string(i) + ".vtp";
    if (record.mesh == nullptr) throw ProjectError("A mesh could not be encoded");
    fs::path encoded = _encode_mesh(record.mesh, folder);
    // Recorded before hashing and adding, so that the file is deleted even if one of those steps
    // throws.
    temporaries.push_back(encoded);
    const std::string digest = _hash_file(encoded);
    zip.add_file(mesh_name, encoded, ZipMethod::STORED);

    // Stays null when there is no selection or an empty one, and then no NPY entry is written.
    json selection = nullptr;
    if (record.selection && !record.selection->empty()) {
      const std::string selection_name = "selection/" + std::to_string(i) + ".npy";
      zip.add(selection_name, _npy_int64(*record.selection), ZipMethod::STORED);
      selection = selection_name;
    }

    // ordered_json keeps insertion order, so these lines also fix the order of the keys in the
    // file.
    json object = json::object();
    object["name"] = record.name;
    object["units"] = units_text(record.units);
    object["transform"] = _transform_json(record.transform);
    object["visible"] = record.visible;
    object["locked"] = record.locked;
    object["source_path"] = record.source_path ? json(*record.source_path) : json(nullptr);
    object["mesh"] = mesh_name;
    object["sha256"] = digest;
    object["selection"] = selection;
    objects.push_back(std::move(object));
  }

  // 5. The manifest, last.
  json manifest = json::object();
  manifest["format"] = project::FORMAT;
  manifest["version"] = project::VERSION;
  manifest["app_version"] = APP_VERSION;
  manifest["saved_at"] = utc_timestamp();
  manifest["active"] = project.active ? json(*project.active) : json(nullptr);
  manifest["settings"] = project.settings.is_object() ? project.settings : json::object();
  manifest["objects"] = std::move(objects);
  // The last argument escapes non-ASCII characters, so the manifest is plain ASCII whatever the
  // object names contain.
  zip.add("manifest.json", manifest.dump(2, ' ', true), ZipMethod::STORED);
  // The archive has to be complete before the file is put in place, because a ZIP keeps its
  // directory of entries at the end.
  zip.close();

  // 6. The commit point; 7. the replacement.
  if (context != nullptr) context->commit();
  // An exception thrown anywhere above leaves the function without reaching this call, so an
  // unfinished archive is not committed.
  atomic.commit();
  return target;
}

fs::path save_job(JobContext& context, const fs::path& path, const Project& project) {
  return write_project(path, project, &context);
}

// Takes the manifest by value and returns it at project::VERSION. A current one passes unchanged,
// while a newer one is refused before any step runs.
json migrate(json manifest) {
  const json* version = manifest.is_object() ? _get(manifest, "version") : nullptr;
  // The unsigned case is settled first: such a number cannot be negative, and reading a very large
  // one as int64 would make it look so.
  if (version == nullptr || !version->is_number_integer() ||
      (version->is_number_unsigned() ? false : version->get<std::int64_t>() < 0))
    throw ProjectError("The project's version is missing or invalid");
  // Large unsigned versions are clamped: 2^63 becomes INT64_MAX and is then refused as too new,
  // where a plain conversion would turn it negative.
  auto current = version->is_number_unsigned()
                     ? static_cast<std::int64_t>(std::min<std::uint64_t>(version->get<std::uint64_t>(), INT64_MAX))
                     : version->get<std::int64_t>();
  if (current > project::VERSION)
    throw ProjectError("This project was saved by a newer Tovrik (format version " + std::to_string(current) +
                       "); this version reads up to " + std::to_string(project::VERSION) +
                       ". Update Tovrik to open it");
  while (current < project::VERSION) {
    auto step = project::MIGRATIONS().find(static_cast<int>(current));
    if (step == project::MIGRATIONS().end())
      throw ProjectError("There is no way to upgrade a version " + std::to_string(current) + " project");
    step->second(manifest);
    // The step may have rearranged the manifest, so the version is looked up again and the earlier
    // pointer is not reused.
    const json* next = _get(manifest, "version");
    // Requiring a strictly higher number guarantees that the loop ends. The resulting logic_error
    // points to a programming mistake, and read_project does not turn it into a damage message.
    if (next == nullptr || !next->is_number_integer() || next->get<std::int64_t>() <= current)
      throw std::logic_error("an upgrade step did not advance the version");
    current = next->get<std::int64_t>();
  }
  return manifest;
}

// Gives the faults of the inner layers their user-facing wording with the file's name. A
// ProjectError thrown further in passes through unchanged.
Project read_project(const fs::path& path, JobContext* context) {
  const std::string name = _display_name(path);
  try {
    // The optional lets the reader be built inside the inner try, which handles opening faults,
    // and still be used after it.
    std::optional<ZipReader> zip;
    try {
      zip.emplace(ZipReader::from_file(path));
    } catch (const fs::filesystem_error& e) {
      if (e.code() == std::errc::no_such_file_or_directory) throw ProjectError(name + " does not exist");
      throw;
    } catch (const ZipError& e) {
      if (e.kind() == ZipErrorKind::NOT_ZIP)
        throw ProjectError(name + " is not a Tovrik project (or it is damaged)");
      // The rethrow leaves the inner try but is still inside the outer one, so its ZipError
      // handler reports it as a damaged archive.
      throw;
    }
    return _read(*zip, name, context);
  } catch (const _Damage& d) {
    throw ProjectError(name + " is damaged and cannot be opened (" + d.kind + ": " + d.detail + ")");
  } catch (const ZipError& e) {
    throw ProjectError(name + " is damaged and cannot be opened (damaged archive: " + e.what() + ")");
  } catch (const json::exception& e) {
    throw ProjectError(name + " is damaged and cannot be opened (malformed value: " + e.what() + ")");
  }
}

Project load_job(JobContext& context, const fs::path& path) {
  Project project = read_project(path, &context);
  // _read reports progress at the start of an object, so 4 objects end at 0.75; this call brings
  // it to 1.
  context.progress(1.0, "loaded");
  return project;
}

}  // namespace tovrik
