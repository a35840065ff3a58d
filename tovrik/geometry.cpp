#include "tovrik/geometry.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vtkCellArray.h>
#include <vtkCellArrayIterator.h>
#include <vtkCellData.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkIdTypeArray.h>
#include <vtkIntArray.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolygon.h>
#include <vtkTriangleFilter.h>
#include <vtkTypeInt64Array.h>
#include <vtkUnsignedCharArray.h>

#include "tovrik/atomic.h"
#include "tovrik/attributes.h"
#include "tovrik/attributes_internal.h"
#include "tovrik/numbers.h"
#include "tovrik/parallel.h"

namespace fs = std::filesystem;

namespace tovrik {

namespace {

// ---------------------------------------------------------------------------
// Shared pieces of the readers

// An error of one of the readers; import_mesh words it "Could not read {name}: …".
class ReaderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The whole file, mapped read-only.
class MappedFile {
 public:
  explicit MappedFile(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw ReaderError(std::strerror(errno));
    struct stat info {};
    if (::fstat(fd_, &info) != 0) throw ReaderError(std::strerror(errno));
    size_ = static_cast<std::size_t>(info.st_size);
    if (size_ > 0) {
      void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
      if (map == MAP_FAILED) throw ReaderError(std::strerror(errno));
      data_ = static_cast<const char*>(map);
      ::madvise(map, size_, MADV_SEQUENTIAL);
    }
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
    if (fd_ >= 0) ::close(fd_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  int fd_ = -1;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// A short excerpt of file text for an error message, printable characters only.
std::string excerpt(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 24)) out += (c >= 32 && c < 127) ? c : '?';
  if (text.size() > 24) out += "…";
  return out;
}

// Parses a decimal number (optional sign, also "inf" and "nan"); false when the
// text is not one whole number.
bool parse_number(std::string_view text, double& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Overflowing magnitudes are infinite, tiny ones zero, as strtod gives them.
    value = (text.front() == '-' ? -1.0 : 1.0) *
            (text.find_first_of("eE") != std::string_view::npos && text.find("e-") == std::string_view::npos &&
                     text.find("E-") == std::string_view::npos
                 ? std::numeric_limits<double>::infinity()
                 : 0.0);
    return end == text.data() + text.size();
  }
  return ec == std::errc() && end == text.data() + text.size();
}

bool parse_integer(std::string_view text, std::int64_t& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Cells from offsets (count+1 entries) and connectivity.
vtkSmartPointer<vtkCellArray> make_cells(const std::vector<vtkIdType>& offsets,
                                         const std::vector<vtkIdType>& connectivity) {
  auto off = vtkSmartPointer<vtkIdTypeArray>::New();
  off->SetNumberOfTuples(static_cast<vtkIdType>(offsets.empty() ? 1 : offsets.size()));
  if (offsets.empty()) off->SetValue(0, 0);
  else std::copy(offsets.begin(), offsets.end(), off->GetPointer(0));
  auto conn = vtkSmartPointer<vtkIdTypeArray>::New();
  conn->SetNumberOfTuples(static_cast<vtkIdType>(connectivity.size()));
  std::copy(connectivity.begin(), connectivity.end(), conn->GetPointer(0));
  auto cells = vtkSmartPointer<vtkCellArray>::New();
  cells->SetData(off, conn);
  return cells;
}

template <class ArrayT, class T>
vtkSmartPointer<ArrayT> make_array(const char* name, int columns, const std::vector<T>& values) {
  auto array = vtkSmartPointer<ArrayT>::New();
  array->SetName(name);
  array->SetNumberOfComponents(columns);
  array->SetNumberOfTuples(static_cast<vtkIdType>(values.size() / columns));
  std::copy(values.begin(), values.end(), array->GetPointer(0));
  return array;
}

// A growable buffer whose memory is handed to a VTK array without a copy.
template <class T>
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { std::free(data_); }
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    void* grown = std::realloc(data_, n * sizeof(T));
    if (!grown) throw std::bad_alloc();
    data_ = static_cast<T*>(grown);
    capacity_ = n;
  }
  void push_back(T value) {
    if (size_ == capacity_) reserve(std::max<std::size_t>(64, 2 * capacity_));
    data_[size_++] = value;
  }
  void resize(std::size_t n) {  // new elements are left uninitialised
    reserve(n);
    size_ = n;
  }
  T* data() { return data_; }
  std::size_t size() const { return size_; }
  template <class ArrayT>
  vtkSmartPointer<ArrayT> release(int columns, const char* name) {
    auto array = vtkSmartPointer<ArrayT>::New();
    array->SetNumberOfComponents(columns);
    if (name) array->SetName(name);
    if (size_ == 0) return array;
    array->SetArray(data_, static_cast<vtkIdType>(size_), 0, vtkAbstractArray::VTK_DATA_ARRAY_FREE);
    data_ = nullptr;
    size_ = capacity_ = 0;
    return array;
  }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
};

// Polygon cells made from an offsets and a connectivity buffer, without copying.
vtkSmartPointer<vtkCellArray> release_cells(Buffer<vtkTypeInt64>& offsets, Buffer<vtkTypeInt64>& connectivity) {
  auto cells = vtkSmartPointer<vtkCellArray>::New();
  auto off = offsets.release<vtkTypeInt64Array>(1, nullptr);
  auto conn = connectivity.release<vtkTypeInt64Array>(1, nullptr);
  cells->SetData(off, conn);
  return cells;
}

// Switches VTK's global warning display off for a scope, then restores it.
class QuietVtk {
 public:
  QuietVtk() : previous_(vtkObject::GetGlobalWarningDisplay()) { vtkObject::GlobalWarningDisplayOff(); }
  ~QuietVtk() { vtkObject::SetGlobalWarningDisplay(previous_); }

 private:
  int previous_;
};

// ---------------------------------------------------------------------------
// STL

// Merges corners of exactly equal position (as 32-bit floats, 0 and -0 equal), the
// way the common merging STL readers do: points in the order of their first
// occurrence. `corner(c)` gives the 12 bytes of corner c's coordinates. Fills `ids`
// with every corner's point id and `points` with the coordinates.
// Corners are bucketed by hash so that each bucket's table stays small and cached,
// and buckets are merged in parallel.
template <class CornerAt>
void weld_corners(std::size_t n, const CornerAt& corner, Buffer<vtkTypeInt64>& ids, Buffer<float>& points) {
  auto key = [&](std::size_t c, std::uint32_t k[3]) {
    std::memcpy(k, corner(c), 12);
    for (int i = 0; i < 3; ++i)
      if (k[i] == 0x80000000u) k[i] = 0;  // -0 equals 0
  };
  auto hash = [](const std::uint32_t k[3]) {
    std::uint64_t h = k[0] * 0x9E3779B97F4A7C15ull;
    h ^= (h >> 29) ^ (k[1] * 0xC2B2AE3D27D4EB4Full);
    h ^= (h >> 31) ^ (k[2] * 0x165667B19E3779F9ull);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 33);
  };
  constexpr int BUCKET_BITS = 8;
  constexpr std::size_t BUCKETS = std::size_t{1} << BUCKET_BITS;
  // order: corner numbers grouped by bucket, ascending within each bucket.
  std::vector<std::uint32_t> order(n);
  std::vector<std::uint8_t> bucket_of(n);
  std::vector<std::size_t> start(BUCKETS + 1, 0);
  for (std::size_t c = 0; c < n; ++c) {
    std::uint32_t k[3];
    key(c, k);
    bucket_of[c] = static_cast<std::uint8_t>(hash(k) >> (64 - BUCKET_BITS));
    ++start[bucket_of[c] + 1];
  }
  std::partial_sum(start.begin(), start.end(), start.begin());
  {
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t c = 0; c < n; ++c) order[fill[bucket_of[c]]++] = static_cast<std::uint32_t>(c);
  }
  // rep[c]: the first corner at the same position.
  std::vector<std::uint32_t> rep(n);
#pragma omp parallel for schedule(dynamic) if (n > 200000)
  for (std::int64_t b = 0; b < static_cast<std::int64_t>(BUCKETS); ++b) {
    const std::size_t lo = start[b], hi = start[b + 1];
    if (lo == hi) continue;
    std::size_t size = 16;
    while (size < 2 * (hi - lo)) size <<= 1;
    struct Slot {
      std::uint32_t k[3], corner;
    };
    std::vector<Slot> table(size, Slot{{0, 0, 0}, UINT32_MAX});
    const std::size_t mask = size - 1;
    for (std::size_t i = lo; i < hi; ++i) {
      const std::uint32_t c = order[i];
      std::uint32_t k[3];
      key(c, k);
      for (std::size_t s = static_cast<std::size_t>(hash(k)) & mask;; s = (s + 1) & mask) {
        Slot& slot = table[s];
        if (slot.corner == UINT32_MAX) {
          slot = Slot{{k[0], k[1], k[2]}, c};
          rep[c] = c;
          break;
        }
        if (slot.k[0] == k[0] && slot.k[1] == k[1] && slot.k[2] == k[2]) {
          rep[c] = slot.corner;
          break;
        }
      }
    }
  }
  ids.resize(n);
  vtkTypeInt64* id = ids.data();
  std::size_t unique = 0;
  for (std::size_t c = 0; c < n; ++c) unique += rep[c] == c;
  points.resize(3 * unique);
  float* xyz = points.data();
  vtkTypeInt64 next = 0;
  for (std::size_t c = 0; c < n; ++c) {
    if (rep[c] == c) {
      std::memcpy(xyz + 3 * next, corner(c), 12);
      id[c] = next++;
    } else {
      id[c] = id[rep[c]];
    }
  }
}

// Corner coordinates and polygon sizes of an ASCII STL file.
struct StlFacets {
  std::vector<float> xyz;           // 3 per corner
  std::vector<std::uint32_t> size;  // corners per polygon
};

bool looks_like_ascii_stl(const MappedFile& file) {
  const std::size_t n = file.size();
  const char* d = file.data();
  std::size_t i = 0;
  while (i < n && is_space(d[i])) ++i;
  if (n - i < 5 || std::memcmp(d + i, "solid", 5) != 0) return false;
  // A binary file's header may begin with "solid" too; its size then matches its
  // triangle count, or its first bytes hold values no text has.
  if (n >= 84) {
    std::uint32_t count;
    std::memcpy(&count, d + 80, 4);
    if (84 + 50 * static_cast<std::uint64_t>(count) == n) return false;
  }
  for (std::size_t k = 0; k < std::min<std::size_t>(n, 512); ++k) {
    const unsigned char c = static_cast<unsigned char>(d[k]);
    if (c == 0 || c >= 0x80) return false;
  }
  return true;
}

StlFacets read_ascii_stl(const MappedFile& file) {
  StlFacets out;
  const char* p = file.data();
  const char* end = p + file.size();
  std::size_t line = 1;
  auto next_word = [&]() -> std::string_view {
    while (p < end && is_space(*p)) line += (*p++ == '\n');
    const char* s = p;
    while (p < end && !is_space(*p)) ++p;
    return {s, static_cast<std::size_t>(p - s)};
  };
  auto skip_line = [&] {
    while (p < end && *p != '\n') ++p;
  };
  bool in_loop = false;
  std::uint32_t corners = 0;
  for (;;) {
    const std::string_view word = next_word();
    if (word.empty()) break;
    if (word == "solid" || word == "endsolid" || word == "facet") {
      skip_line();
    } else if (word == "outer") {
      if (next_word() != "loop") throw ReaderError("line " + std::to_string(line) + " is not valid ASCII STL");
      if (in_loop) throw ReaderError("line " + std::to_string(line) + " opens a loop inside a loop");
      in_loop = true;
      corners = 0;
    } else if (word == "vertex") {
      if (!in_loop) throw ReaderError("line " + std::to_string(line) + " has a vertex outside a loop");
      for (int k = 0; k < 3; ++k) {
        const std::string_view number = next_word();
        double value;
        if (!parse_number(number, value))
          throw ReaderError("line " + std::to_string(line) + " has a number that cannot be read ('" +
                            excerpt(number) + "')");
        out.xyz.push_back(static_cast<float>(value));
      }
      ++corners;
    } else if (word == "endloop") {
      if (!in_loop || corners < 3)
        throw ReaderError("line " + std::to_string(line) + " ends a loop of fewer than three vertices");
      out.size.push_back(corners);
      in_loop = false;
    } else if (word == "endfacet") {
      // nothing to do: the loop carried the corners
    } else {
      throw ReaderError("line " + std::to_string(line) + " is not valid ASCII STL ('" + excerpt(word) + "')");
    }
  }
  if (in_loop) throw ReaderError("the file ends inside a facet");
  return out;
}

Mesh read_stl(const MappedFile& file, const std::string& name) {
  Buffer<vtkTypeInt64> ids;
  Buffer<float> coords;
  Buffer<vtkTypeInt64> offsets;
  StlFacets facets;
  std::size_t polygons = 0;
  if (looks_like_ascii_stl(file)) {
    facets = read_ascii_stl(file);
    polygons = facets.size.size();
    weld_corners(facets.xyz.size() / 3, [&](std::size_t c) { return &facets.xyz[3 * c]; }, ids, coords);
  } else {
    // A binary file: an 80-byte header, the triangle count, 50 bytes per triangle.
    // Writers that do not know the count in advance leave it 0, and some write
    // fewer than they hold, so every complete record is read; but a file that holds
    // fewer records than its count declares, or ends inside a record, lost its end.
    const MeshImportError cut(name + " is damaged: it is cut short or does not match its STL header.");
    if (file.size() < 84) throw cut;
    std::uint32_t declared;
    std::memcpy(&declared, file.data() + 80, 4);
    polygons = (file.size() - 84) / 50;
    if (declared > polygons || (declared == 0 && (file.size() - 84) % 50 != 0)) throw cut;
    const char* base = file.data() + 84;
    weld_corners(3 * polygons, [&](std::size_t c) { return base + 50 * (c / 3) + 12 + 12 * (c % 3); }, ids, coords);
  }
  // Triangles whose corners merged into fewer than three points are dropped, as the
  // merging readers drop them. The corner ids are compacted in place.
  offsets.reserve(polygons + 1);
  offsets.push_back(0);
  vtkTypeInt64* conn = ids.data();
  std::size_t read = 0, written = 0;
  for (std::size_t f = 0; f < polygons; ++f) {
    const std::size_t size = facets.size.empty() ? 3 : facets.size[f];
    const vtkTypeInt64* c = conn + read;
    read += size;
    if (size == 3 && (c[0] == c[1] || c[0] == c[2] || c[1] == c[2])) continue;
    std::memmove(conn + written, c, size * sizeof(vtkTypeInt64));
    written += size;
    offsets.push_back(static_cast<vtkTypeInt64>(written));
  }
  ids.resize(written);
  auto mesh = Mesh::New();
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetData(coords.release<vtkFloatArray>(3, "Points"));
  mesh->SetPoints(points);
  mesh->SetPolys(release_cells(offsets, ids));
  return mesh;
}

// ---------------------------------------------------------------------------
// OBJ

struct ObjCorner {
  std::int64_t v, t, n;  // 0-based, -1 when absent
};

struct ObjCell {
  int kind;  // 0 point element, 1 line, 2 face
  std::uint32_t first, size;
  int group;
};

Mesh read_obj(const MappedFile& file, const std::string& name) {
  std::vector<double> positions;    // 3 per vertex
  std::vector<double> colours;      // 3 per vertex (NaN when the line has none)
  bool any_colour = false;
  std::vector<float> uvs, normals;  // 2 and 3 per record
  std::vector<ObjCorner> corners;
  std::vector<ObjCell> cells;
  std::map<std::string, int, std::less<>> groups;
  int group = 0;
  bool any_group = false;

  const char* p = file.data();
  const char* end = p + file.size();
  std::size_t line_no = 0;
  std::vector<std::string_view> words;
  while (p < end) {
    ++line_no;
    const char* line_end = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (!line_end) line_end = end;
    std::string_view line(p, static_cast<std::size_t>(line_end - p));
    p = line_end < end ? line_end + 1 : end;
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    words.clear();
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && is_space(line[i])) ++i;
      const std::size_t s = i;
      while (i < line.size() && !is_space(line[i])) ++i;
      if (i > s) words.push_back(line.substr(s, i - s));
    }
    if (words.empty()) continue;
    const std::string_view key = words[0];
    auto fail = [&](const std::string& what) -> ReaderError {
      return ReaderError("line " + std::to_string(line_no) + " " + what);
    };
    auto number = [&](std::size_t i) {
      double value;
      if (!parse_number(words[i], value))
        throw fail("has a number that cannot be read ('" + excerpt(words[i]) + "')");
      return value;
    };
    if (key == "v") {
      if (words.size() < 4) throw fail("has a vertex with fewer than three coordinates");
      for (std::size_t i = 1; i <= 3; ++i) positions.push_back(number(i));
      // "v x y z r g b" carries a colour; "v x y z w" a weight, which is ignored.
      if (words.size() >= 7) {
        for (std::size_t i = 4; i <= 6; ++i) colours.push_back(number(i));
        any_colour = true;
      } else {
        colours.insert(colours.end(), 3, std::numeric_limits<double>::quiet_NaN());
      }
    } else if (key == "vt") {
      if (words.size() < 2) throw fail("has a texture coordinate without values");
      uvs.push_back(static_cast<float>(number(1)));
      uvs.push_back(words.size() >= 3 ? static_cast<float>(number(2)) : 0.0f);
    } else if (key == "vn") {
      if (words.size() < 4) throw fail("has a normal with fewer than three values");
      for (std::size_t i = 1; i <= 3; ++i) normals.push_back(static_cast<float>(number(i)));
    } else if (key == "f" || key == "l" || key == "p") {
      const int kind = key == "f" ? 2 : key == "l" ? 1 : 0;
      const std::size_t need = kind == 2 ? 3 : kind == 1 ? 2 : 1;
      if (words.size() - 1 < need)
        throw fail(kind == 2 ? "has a face with fewer than three corners" : "has an element without enough points");
      const std::int64_t counts[3] = {static_cast<std::int64_t>(positions.size() / 3),
                                      static_cast<std::int64_t>(uvs.size() / 2),
                                      static_cast<std::int64_t>(normals.size() / 3)};
      ObjCell cell{kind, static_cast<std::uint32_t>(corners.size()), 0, group};
      for (std::size_t i = 1; i < words.size(); ++i) {
        std::int64_t refs[3] = {-1, -1, -1};
        std::string_view rest = words[i];
        for (int k = 0; k < 3; ++k) {
          const std::size_t slash = rest.find('/');
          const std::string_view part = rest.substr(0, slash);
          if (!part.empty()) {
            std::int64_t value;
            if (!parse_integer(part, value)) throw fail("has an index that cannot be read ('" + excerpt(part) + "')");
            // Negative indices count back from the last record read so far.
            refs[k] = value > 0 ? value - 1 : value < 0 ? counts[k] + value : -2;
            if (refs[k] < 0) refs[k] = std::numeric_limits<std::int64_t>::max();  // refused below
          } else if (k == 0) {
            throw fail("has a corner without a vertex index");
          }
          if (slash == std::string_view::npos) break;
          rest = rest.substr(slash + 1);
        }
        corners.push_back({refs[0], refs[1], refs[2]});
      }
      cell.size = static_cast<std::uint32_t>(corners.size() - cell.first);
      cells.push_back(cell);
    } else if (key == "g") {
      const std::string group_name = words.size() > 1 ? std::string(words[1]) : std::string();
      any_group = true;
      auto [it, inserted] = groups.try_emplace(group_name, static_cast<int>(groups.size()));
      group = it->second;
    }
    // Other records (o, s, usemtl, mtllib, vp, …) carry nothing the mesh keeps.
  }

  const std::int64_t nv = static_cast<std::int64_t>(positions.size() / 3);
  const std::int64_t nt = static_cast<std::int64_t>(uvs.size() / 2);
  const std::int64_t nn = static_cast<std::int64_t>(normals.size() / 3);
  bool any_t = false, any_n = false, shared = true;
  for (const ObjCorner& c : corners) {
    if (c.v < 0 || c.v >= nv)
      throw MeshImportError(name + " is damaged: a face refers to a vertex that does not exist.");
    if (c.t >= 0) {
      if (c.t >= nt) throw ReaderError("a face refers to a texture coordinate that does not exist");
      any_t = true;
      shared = shared && c.t == c.v;
    }
    if (c.n >= 0) {
      if (c.n >= nn) throw ReaderError("a face refers to a normal that does not exist");
      any_n = true;
      shared = shared && c.n == c.v;
    }
  }

  // Colours: 0..1 values are scaled to 0..255; files that write 0..255 are kept.
  double colour_max = 0.0;
  for (double c : colours)
    if (c > colour_max) colour_max = c;
  const double colour_factor = colour_max > 1.0 ? 1.0 : 255.0;
  auto colour_byte = [&](std::int64_t v, int k) -> std::uint8_t {
    const double c = colours[3 * v + k] * colour_factor;
    if (!(c > 0.0)) return 0;
    return c >= 255.0 ? 255 : static_cast<std::uint8_t>(std::nearbyint(c));
  };

  // Where every corner uses the same index for position, texture coordinate and
  // normal, the file's vertices are the points. Otherwise every corner becomes a
  // point of its own, carrying its own texture coordinate and normal; corner
  // welding merges the equal ones afterwards.
  std::vector<double> out_points;
  std::vector<std::uint8_t> out_rgb;
  std::vector<float> out_uv, out_normal;
  std::vector<vtkIdType> corner_point(corners.size());
  if (shared) {
    out_points = positions;
    if (any_colour)
      for (std::int64_t v = 0; v < nv; ++v)
        for (int k = 0; k < 3; ++k) out_rgb.push_back(colour_byte(v, k));
    if (any_t) {
      out_uv.assign(2 * nv, 0.0f);
      std::copy_n(uvs.begin(), std::min<std::size_t>(uvs.size(), out_uv.size()), out_uv.begin());
    }
    if (any_n) {
      out_normal.assign(3 * nv, 0.0f);
      std::copy_n(normals.begin(), std::min<std::size_t>(normals.size(), out_normal.size()), out_normal.begin());
    }
    for (std::size_t i = 0; i < corners.size(); ++i) corner_point[i] = corners[i].v;
  } else {
    for (std::size_t i = 0; i < corners.size(); ++i) {
      const ObjCorner& c = corners[i];
      corner_point[i] = static_cast<vtkIdType>(i);
      out_points.insert(out_points.end(), &positions[3 * c.v], &positions[3 * c.v] + 3);
      if (any_colour)
        for (int k = 0; k < 3; ++k) out_rgb.push_back(colour_byte(c.v, k));
      if (any_t) {
        out_uv.push_back(c.t >= 0 ? uvs[2 * c.t] : 0.0f);
        out_uv.push_back(c.t >= 0 ? uvs[2 * c.t + 1] : 0.0f);
      }
      if (any_n)
        for (int k = 0; k < 3; ++k) out_normal.push_back(c.n >= 0 ? normals[3 * c.n + k] : 0.0f);
    }
  }

  auto mesh = Mesh::New();
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetData(make_array<vtkDoubleArray>("Points", 3, out_points));
  mesh->SetPoints(points);
  std::vector<int> cell_groups;
  for (int kind = 0; kind < 3; ++kind) {
    std::vector<vtkIdType> offsets{0}, connectivity;
    for (const ObjCell& cell : cells) {
      if (cell.kind != kind) continue;
      for (std::uint32_t k = 0; k < cell.size; ++k) connectivity.push_back(corner_point[cell.first + k]);
      offsets.push_back(static_cast<vtkIdType>(connectivity.size()));
      cell_groups.push_back(cell.group);
    }
    if (offsets.size() == 1) continue;
    auto array = make_cells(offsets, connectivity);
    if (kind == 0) mesh->SetVerts(array);
    else if (kind == 1) mesh->SetLines(array);
    else mesh->SetPolys(array);
  }
  if (!mesh->GetPolys()) mesh->SetPolys(vtkSmartPointer<vtkCellArray>::New());
  if (!out_rgb.empty()) mesh->GetPointData()->AddArray(make_array<vtkUnsignedCharArray>("RGB", 3, out_rgb));
  if (!out_uv.empty()) mesh->GetPointData()->SetTCoords(make_array<vtkFloatArray>("TCoords", 2, out_uv));
  if (!out_normal.empty()) mesh->GetPointData()->SetNormals(make_array<vtkFloatArray>("Normals", 3, out_normal));
  if (any_group) mesh->GetCellData()->AddArray(make_array<vtkIntArray>("GroupIds", 1, cell_groups));
  return mesh;
}

// ---------------------------------------------------------------------------
// PLY

enum class PlyType : std::uint8_t { I8, U8, I16, U16, I32, U32, F32, F64 };

int ply_size(PlyType t) {
  switch (t) {
    case PlyType::I8: case PlyType::U8: return 1;
    case PlyType::I16: case PlyType::U16: return 2;
    case PlyType::I32: case PlyType::U32: case PlyType::F32: return 4;
    case PlyType::F64: return 8;
  }
  return 1;
}

std::optional<PlyType> ply_type(std::string_view name) {
  static const std::pair<std::string_view, PlyType> table[] = {
      {"char", PlyType::I8},    {"int8", PlyType::I8},     {"uchar", PlyType::U8},   {"uint8", PlyType::U8},
      {"short", PlyType::I16},  {"int16", PlyType::I16},   {"ushort", PlyType::U16}, {"uint16", PlyType::U16},
      {"int", PlyType::I32},    {"int32", PlyType::I32},   {"uint", PlyType::U32},   {"uint32", PlyType::U32},
      {"float", PlyType::F32},  {"float32", PlyType::F32}, {"double", PlyType::F64}, {"float64", PlyType::F64},
  };
  for (const auto& [n, t] : table)
    if (n == name) return t;
  return std::nullopt;
}

struct PlyProperty {
  std::string name;
  PlyType type;
  bool list = false;
  PlyType length_type = PlyType::U8;
};

struct PlyElement {
  std::string name;
  std::int64_t count = 0;
  std::vector<PlyProperty> properties;
};

struct PlyHeader {
  std::string format;  // empty when the header names none
  std::size_t body = 0;
  std::vector<PlyElement> elements;
};

constexpr std::size_t PLY_HEADER_LIMIT = 1048576;

PlyHeader parse_ply_header(const MappedFile& file, const std::string& name) {
  const MeshImportError invalid(name + " is damaged: its PLY header is incomplete or invalid.");
  const std::string_view all(file.data(), file.size());
  if (all.substr(0, 3) != "ply") throw invalid;
  const std::string_view head = all.substr(0, PLY_HEADER_LIMIT);
  const std::size_t token = head.find("end_header");
  if (token == std::string_view::npos) throw invalid;
  const std::size_t feed = all.find('\n', token);
  if (feed == std::string_view::npos) throw invalid;
  PlyHeader header;
  header.body = feed + 1;

  std::string text(all.substr(0, token));
  for (char& c : text)
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  std::vector<std::string_view> lines;
  for (std::size_t i = 0; i <= text.size();) {
    std::size_t e = text.find_first_of("\r\n", i);
    if (e == std::string::npos) e = text.size();
    lines.emplace_back(text.data() + i, e - i);
    i = e + 1;
  }
  for (std::size_t l = 1; l < lines.size(); ++l) {
    std::vector<std::string_view> words;
    const std::string_view line = lines[l];
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && is_space(line[i])) ++i;
      const std::size_t s = i;
      while (i < line.size() && !is_space(line[i])) ++i;
      if (i > s) words.push_back(line.substr(s, i - s));
    }
    if (words.empty() || words[0] == "comment" || words[0] == "obj_info") continue;
    if (words[0] == "format") {
      if (words.size() < 2) throw invalid;
      header.format = std::string(words[1]);
    } else if (words[0] == "element") {
      if (words.size() < 3) throw invalid;
      PlyElement element;
      element.name = std::string(words[1]);
      if (!parse_integer(words[2], element.count) || element.count < 0) throw invalid;
      header.elements.push_back(std::move(element));
    } else if (words[0] == "property") {
      if (header.elements.empty()) throw invalid;
      PlyProperty property;
      if (words.size() >= 2 && words[1] == "list") {
        if (words.size() < 5) throw invalid;
        const auto length = ply_type(words[2]);
        const auto value = ply_type(words[3]);
        if (!length || !value) throw invalid;
        property = {std::string(words[4]), *value, true, *length};
      } else {
        if (words.size() < 3) throw invalid;
        const auto value = ply_type(words[1]);
        if (!value) throw invalid;
        property = {std::string(words[2]), *value, false, PlyType::U8};
      }
      header.elements.back().properties.push_back(std::move(property));
    }
  }
  return header;
}

// One value of a binary body.
double read_binary(const char* p, PlyType t, bool swap) {
  unsigned char b[8];
  const int n = ply_size(t);
  std::memcpy(b, p, static_cast<std::size_t>(n));
  if (swap) std::reverse(b, b + n);
  switch (t) {
    case PlyType::I8: return static_cast<std::int8_t>(b[0]);
    case PlyType::U8: return b[0];
    case PlyType::I16: { std::int16_t v; std::memcpy(&v, b, 2); return v; }
    case PlyType::U16: { std::uint16_t v; std::memcpy(&v, b, 2); return v; }
    case PlyType::I32: { std::int32_t v; std::memcpy(&v, b, 4); return v; }
    case PlyType::U32: { std::uint32_t v; std::memcpy(&v, b, 4); return v; }
    case PlyType::F32: { float v; std::memcpy(&v, b, 4); return v; }
    case PlyType::F64: { double v; std::memcpy(&v, b, 8); return v; }
  }
  return 0.0;
}

bool is_vertex_index_list(const PlyProperty& p) { return p.list && p.name.rfind("vertex_ind", 0) == 0; }

// Where the body walk puts one scalar property: a column of an output array.
struct Sink {
  char* base = nullptr;
  std::size_t stride = 0;  // bytes from one row to the next
  PlyType out = PlyType::F32;  // F32, F64 or U8
};

void store(const Sink& sink, std::size_t row, double value) {
  char* p = sink.base + row * sink.stride;
  switch (sink.out) {
    case PlyType::F64: std::memcpy(p, &value, 8); break;
    case PlyType::U8: {
      // Colour values are taken as 8-bit values: clipped, fractions dropped.
      const std::uint8_t b = !(value > 0.0) ? 0 : value >= 255.0 ? 255 : static_cast<std::uint8_t>(value);
      *reinterpret_cast<std::uint8_t*>(p) = b;
      break;
    }
    default: {
      const float f = static_cast<float>(value);
      std::memcpy(p, &f, 4);
    }
  }
}

int scalar_index(const PlyElement& e, std::string_view name) {
  for (std::size_t k = 0; k < e.properties.size(); ++k)
    if (!e.properties[k].list && e.properties[k].name == name) return static_cast<int>(k);
  return -1;
}

// Adds an output array of `columns` components for the named properties (all of
// them present) and points their sinks at its columns.
template <class ArrayT>
vtkSmartPointer<ArrayT> add_output(const PlyElement& e, std::initializer_list<std::string_view> names,
                                   std::size_t rows, PlyType out, std::vector<Sink>& sinks, const char* array_name) {
  std::vector<int> index;
  for (std::string_view n : names) {
    index.push_back(scalar_index(e, n));
    if (index.back() < 0) return nullptr;
  }
  auto array = vtkSmartPointer<ArrayT>::New();
  array->SetName(array_name);
  array->SetNumberOfComponents(static_cast<int>(index.size()));
  array->SetNumberOfTuples(static_cast<vtkIdType>(rows));
  const std::size_t value_size = sizeof(typename ArrayT::ValueType);
  char* base = reinterpret_cast<char*>(array->GetPointer(0));
  for (std::size_t c = 0; c < index.size(); ++c)
    sinks[index[c]] = Sink{base + c * value_size, index.size() * value_size, out};
  return array;
}

// Reads the PLY body in header order into a mesh: positions, normals, colours and
// texture coordinates of the first "vertex" element, corner lists and colours of
// the first "face" element. Every count is checked against what is left of the file
// before anything is allocated for it, every row is bounds-checked, and every face
// index is checked against the vertex count before the mesh exists.
Mesh read_ply(const MappedFile& file, const std::string& name) {
  const PlyHeader header = parse_ply_header(file, name);
  const MeshImportError short_body(name + " is damaged: it is cut short or does not match its PLY header.");
  const bool ascii = header.format == "ascii";
  const bool little = header.format == "binary_little_endian";
  const bool big = header.format == "binary_big_endian";
  if (!ascii && !little && !big) throw short_body;
  const bool swap = (std::endian::native == std::endian::little) ? big : little;

  const PlyElement* vertex = nullptr;
  for (const PlyElement& e : header.elements)
    if (e.name == "vertex") {
      vertex = &e;
      break;
    }
  const double vertex_count = vertex ? static_cast<double>(vertex->count) : 0.0;

  auto mesh = Mesh::New();
  vtkSmartPointer<vtkDataArray> positions;
  Buffer<vtkTypeInt64> offsets, connectivity;
  offsets.push_back(0);
  bool faces_taken = false, vertices_taken = false, strips_taken = false;
  vtkSmartPointer<vtkUnsignedCharArray> face_colours;
  // Triangle strips, each row one or more strips: -1 starts a new strip.
  Buffer<vtkTypeInt64> strips, strip_ends;

  const char* const end = file.data() + file.size();
  const char* p = file.data() + header.body;
  // ASCII numbers, one at a time; false at the end of the file.
  auto next_ascii = [&](double& value) {
    while (p < end && is_space(*p)) ++p;
    if (p == end) return false;
    const char* s = p;
    while (p < end && !is_space(*p)) ++p;
    if (!parse_number(std::string_view(s, static_cast<std::size_t>(p - s)), value)) throw short_body;
    return true;
  };
  auto next_value = [&](PlyType type) {
    double value;
    if (ascii) {
      if (!next_ascii(value)) throw short_body;
      return value;
    }
    const int size = ply_size(type);
    if (end - p < size) throw short_body;
    value = read_binary(p, type, swap);
    p += size;
    return value;
  };

  for (const PlyElement& element : header.elements) {
    if (element.properties.empty() || element.count == 0) continue;  // rows without bytes
    const std::uint64_t left = static_cast<std::uint64_t>(end - p);
    // The smallest a row can be: every scalar and every length field, all lists empty
    // (for ASCII, one number and one separator per property).
    std::uint64_t min_row = 0;
    for (const PlyProperty& prop : element.properties)
      min_row += ascii ? 2 : static_cast<std::uint64_t>(ply_size(prop.list ? prop.length_type : prop.type));
    if (static_cast<std::uint64_t>(element.count) > (left + 1) / min_row) throw short_body;
    const std::size_t count = static_cast<std::size_t>(element.count);

    std::vector<Sink> sinks(element.properties.size());
    int face_list = -1, strip_list = -1;
    if (&element == vertex && !vertices_taken) {
      vertices_taken = true;
      const bool plain = &header.elements.front() == vertex &&
                         std::none_of(vertex->properties.begin(), vertex->properties.end(),
                                      [](const PlyProperty& q) { return q.list; });
      auto type_of = [&](std::string_view n) {
        const int k = scalar_index(element, n);
        return k < 0 ? PlyType::F32 : element.properties[k].type;
      };
      // Coordinates stored as doubles in a plain vertex element keep their full
      // precision; otherwise they are held as 32-bit floats.
      if (plain && type_of("x") == PlyType::F64 && type_of("y") == PlyType::F64 && type_of("z") == PlyType::F64)
        positions = add_output<vtkDoubleArray>(element, {"x", "y", "z"}, count, PlyType::F64, sinks, "Points");
      else
        positions = add_output<vtkFloatArray>(element, {"x", "y", "z"}, count, PlyType::F32, sinks, "Points");
      vtkPointData* pd = mesh->GetPointData();
      if (auto normals = add_output<vtkFloatArray>(element, {"nx", "ny", "nz"}, count, PlyType::F32, sinks, "Normals"))
        pd->SetNormals(normals);
      if (auto rgba = add_output<vtkUnsignedCharArray>(element, {"red", "green", "blue", "alpha"}, count, PlyType::U8,
                                                       sinks, "RGBA"))
        pd->SetScalars(rgba);
      else if (auto rgb = add_output<vtkUnsignedCharArray>(element, {"red", "green", "blue"}, count, PlyType::U8,
                                                           sinks, "RGB"))
        pd->SetScalars(rgb);
      if (auto uv = add_output<vtkFloatArray>(element, {"u", "v"}, count, PlyType::F32, sinks, "TCoords"))
        pd->SetTCoords(uv);
      else if (auto tuv = add_output<vtkFloatArray>(element, {"texture_u", "texture_v"}, count, PlyType::F32, sinks,
                                                    "TCoords"))
        pd->SetTCoords(tuv);
    } else if (element.name == "face" && !faces_taken) {
      for (std::size_t k = 0; k < element.properties.size() && face_list < 0; ++k)
        if (is_vertex_index_list(element.properties[k])) face_list = static_cast<int>(k);
      if (face_list >= 0) {
        faces_taken = true;
        offsets.reserve(count + 1);
        face_colours = add_output<vtkUnsignedCharArray>(element, {"red", "green", "blue", "alpha"}, count,
                                                        PlyType::U8, sinks, "RGBA");
        if (!face_colours)
          face_colours = add_output<vtkUnsignedCharArray>(element, {"red", "green", "blue"}, count, PlyType::U8,
                                                          sinks, "RGB");
      }
    } else if (element.name == "tristrips" && !strips_taken) {
      for (std::size_t k = 0; k < element.properties.size() && strip_list < 0; ++k)
        if (is_vertex_index_list(element.properties[k])) strip_list = static_cast<int>(k);
      strips_taken = strip_list >= 0;
    }

    const bool scalars_only = std::none_of(element.properties.begin(), element.properties.end(),
                                           [](const PlyProperty& q) { return q.list; });
    if (!ascii && scalars_only) {
      // Fixed rows: every value is read where it stands.
      std::size_t row_size = 0;
      std::vector<std::pair<std::size_t, int>> wanted;  // offset in the row, property
      for (std::size_t k = 0; k < element.properties.size(); ++k) {
        if (sinks[k].base) wanted.emplace_back(row_size, static_cast<int>(k));
        row_size += static_cast<std::size_t>(ply_size(element.properties[k].type));
      }
      for (std::size_t row = 0; row < count; ++row, p += row_size)
        for (const auto& [offset, k] : wanted) store(sinks[k], row, read_binary(p + offset, element.properties[k].type, swap));
      continue;
    }
    for (std::size_t row = 0; row < count; ++row) {
      for (std::size_t k = 0; k < element.properties.size(); ++k) {
        const PlyProperty& prop = element.properties[k];
        if (!prop.list) {
          const double value = next_value(prop.type);
          if (sinks[k].base) store(sinks[k], row, value);
          continue;
        }
        double length_value = next_value(prop.length_type);
        if (!(length_value >= 0.0)) throw short_body;  // negative or not a number
        length_value = std::trunc(length_value);
        const int value_size = ascii ? 2 : ply_size(prop.type);
        if (length_value > static_cast<double>(end - p) / value_size + 1) throw short_body;
        const std::size_t length = static_cast<std::size_t>(length_value);
        const bool face = static_cast<int>(k) == face_list, strip = static_cast<int>(k) == strip_list;
        const bool take = face || strip;
        if (!ascii && end - p < static_cast<std::ptrdiff_t>(length * value_size)) throw short_body;
        if (!take && !ascii) {
          p += length * value_size;
          continue;
        }
        Buffer<vtkTypeInt64>& into = face ? connectivity : strips;
        if (take && row == 0) into.reserve(std::min<std::size_t>(count * std::max<std::size_t>(length, 1),
                                                                 static_cast<std::size_t>(end - p)));
        for (std::size_t i = 0; i < length; ++i) {
          const double value = next_value(prop.type);
          if (!take) continue;
          if (!(value >= 0.0 && value < vertex_count) && !(strip && value == -1.0))
            throw MeshImportError(name + " is damaged: a face refers to a vertex that does not exist.");
          into.push_back(static_cast<vtkTypeInt64>(value));
        }
        if (face) offsets.push_back(static_cast<vtkTypeInt64>(connectivity.size()));
        if (strip) strip_ends.push_back(static_cast<vtkTypeInt64>(strips.size()));
      }
    }
  }

  // Strips become triangles after the faces; the winding alternates along a strip,
  // and the joining triangles that repeat a corner are dropped.
  const std::size_t face_count = offsets.size() - 1;
  for (std::size_t r = 0, at = 0; r < strip_ends.size(); ++r) {
    const std::size_t row_end = static_cast<std::size_t>(strip_ends.data()[r]);
    while (at < row_end) {
      std::size_t stop = at;
      while (stop < row_end && strips.data()[stop] >= 0) ++stop;
      const vtkTypeInt64* v = strips.data() + at;
      for (std::size_t i = 0; i + 2 < stop - at; ++i) {
        vtkTypeInt64 a = v[i], b = v[i + 1];
        const vtkTypeInt64 c = v[i + 2];
        if (a == b || a == c || b == c) continue;
        if (i % 2 == 1) std::swap(a, b);
        connectivity.push_back(a);
        connectivity.push_back(b);
        connectivity.push_back(c);
        offsets.push_back(static_cast<vtkTypeInt64>(connectivity.size()));
      }
      at = stop < row_end ? stop + 1 : row_end;
    }
  }

  auto points = vtkSmartPointer<vtkPoints>::New();
  if (positions) points->SetData(positions);
  mesh->SetPoints(points);
  vtkSmartPointer<vtkCellArray> cells = release_cells(offsets, connectivity);
  mesh->SetPolys(cells);
  // Face colours stand for the faces only; with strip triangles beside them they
  // would not cover every cell.
  if (face_colours && cells->GetNumberOfCells() > 0 && static_cast<std::size_t>(cells->GetNumberOfCells()) == face_count)
    mesh->GetCellData()->AddArray(face_colours);
  if (!positions) mesh->GetPointData()->Initialize();
  return mesh;
}

// ---------------------------------------------------------------------------
// The steps every import goes through after its reader

std::string count_text(std::int64_t n) { return format_count(n); }

// Builds a mesh of the points and the polygons only (stray vertex and line cells
// dropped); per-vertex arrays stay, of the per-cell arrays only colours.
Mesh drop_strays(vtkPolyData* mesh) {
  const vtkIdType strays = mesh->GetNumberOfVerts() + mesh->GetNumberOfLines();
  const vtkIdType polys = mesh->GetNumberOfPolys();
  auto out = Mesh::New();
  out->SetPoints(mesh->GetPoints());
  out->GetPointData()->ShallowCopy(mesh->GetPointData());
  auto cells = vtkSmartPointer<vtkCellArray>::New();
  cells->DeepCopy(mesh->GetPolys());
  out->SetPolys(cells);
  for (const char* name : {"RGBA", "RGB"}) {
    vtkDataArray* array = mesh->GetCellData()->GetArray(name);
    if (!array || array->GetNumberOfTuples() != mesh->GetNumberOfCells()) continue;
    vtkSmartPointer<vtkDataArray> kept = vtkSmartPointer<vtkDataArray>::Take(array->NewInstance());
    kept->SetName(name);
    kept->SetNumberOfComponents(array->GetNumberOfComponents());
    kept->SetNumberOfTuples(polys);
    for (vtkIdType i = 0; i < polys; ++i) kept->SetTuple(i, strays + i, array);
    out->GetCellData()->AddArray(kept);
  }
  return out;
}

// Calls f with the raw offsets and connectivity of a cell array, whichever width
// its storage has.
template <class F>
auto with_cell_arrays(vtkCellArray* cells, F&& f) {
  if (cells->IsStorage64Bit())
    return f(cells->GetOffsetsArray64()->GetPointer(0), cells->GetConnectivityArray64()->GetPointer(0),
             cells->GetNumberOfCells());
  return f(cells->GetOffsetsArray32()->GetPointer(0), cells->GetConnectivityArray32()->GetPointer(0),
           cells->GetNumberOfCells());
}

bool all_triangles(vtkPolyData* mesh) {
  return with_cell_arrays(mesh->GetPolys(), [](const auto* off, const auto*, vtkIdType m) {
    for (vtkIdType i = 0; i < m; ++i)
      if (off[i + 1] - off[i] != 3) return false;
    return true;
  });
}

bool indices_inside(vtkCellArray* cells, vtkIdType n) {
  return with_cell_arrays(cells, [n](const auto* off, const auto* conn, vtkIdType m) {
    bool inside = true;
    for (vtkIdType i = 0, e = static_cast<vtkIdType>(off[m]); i < e; ++i) inside &= conn[i] >= 0 && conn[i] < n;
    return inside;
  });
}

// Splits every polygon into triangles: an n-gon always gives n - 2. The ear cut
// keeps the outline's own triangles where it can; where it yields fewer (outlines
// that twist out of their plane or cross themselves, collinear corners), the
// polygon becomes a fan from its first corner, so that no surface is lost. Faces of
// fewer than three corners cannot be split and are counted. Per-cell arrays pass to
// every triangle of their polygon.
struct SplitPolygons {
  Mesh mesh;
  bool split = false;      // some polygon had more than three sides
  vtkIdType dropped = 0;   // faces of fewer than three corners
};

SplitPolygons split_polygons(vtkPolyData* mesh) {
  SplitPolygons result;
  vtkCellArray* polys = mesh->GetPolys();
  const vtkIdType m = polys->GetNumberOfCells();
  Buffer<vtkTypeInt64> offsets, connectivity;
  offsets.reserve(static_cast<std::size_t>(m) + 1);
  offsets.push_back(0);
  connectivity.reserve(static_cast<std::size_t>(polys->GetNumberOfConnectivityIds()));
  std::vector<vtkIdType> source;  // the polygon of every triangle
  source.reserve(static_cast<std::size_t>(m));
  auto polygon = vtkSmartPointer<vtkPolygon>::New();
  auto local = vtkSmartPointer<vtkIdList>::New();
  vtkPoints* points = mesh->GetPoints();
  auto emit = [&](vtkIdType cell, vtkTypeInt64 a, vtkTypeInt64 b, vtkTypeInt64 c) {
    connectivity.push_back(a);
    connectivity.push_back(b);
    connectivity.push_back(c);
    offsets.push_back(static_cast<vtkTypeInt64>(connectivity.size()));
    source.push_back(cell);
  };
  auto iter = vtk::TakeSmartPointer(polys->NewIterator());
  vtkIdType cell = 0;
  for (iter->GoToFirstCell(); !iter->IsDoneWithTraversal(); iter->GoToNextCell(), ++cell) {
    vtkIdType size;
    const vtkIdType* ids;
    iter->GetCurrentCell(size, ids);
    if (size < 3) {
      ++result.dropped;
      continue;
    }
    if (size == 3) {
      emit(cell, ids[0], ids[1], ids[2]);
      continue;
    }
    result.split = true;
    polygon->GetPointIds()->SetNumberOfIds(size);
    polygon->GetPoints()->SetNumberOfPoints(size);
    for (vtkIdType k = 0; k < size; ++k) {
      polygon->GetPointIds()->SetId(k, ids[k]);
      polygon->GetPoints()->SetPoint(k, points->GetPoint(ids[k]));
    }
    local->Reset();
    if (polygon->Triangulate(local) && local->GetNumberOfIds() == 3 * (size - 2)) {
      for (vtkIdType t = 0; t < size - 2; ++t)
        emit(cell, ids[local->GetId(3 * t)], ids[local->GetId(3 * t + 1)], ids[local->GetId(3 * t + 2)]);
    } else {
      for (vtkIdType k = 1; k + 1 < size; ++k) emit(cell, ids[0], ids[k], ids[k + 1]);
    }
  }
  auto out = Mesh::New();
  out->SetPoints(points);
  out->GetPointData()->ShallowCopy(mesh->GetPointData());
  out->GetFieldData()->ShallowCopy(mesh->GetFieldData());
  out->SetPolys(release_cells(offsets, connectivity));
  auto rows = vtkSmartPointer<vtkIdList>::New();
  rows->SetNumberOfIds(static_cast<vtkIdType>(source.size()));
  std::copy(source.begin(), source.end(), rows->GetPointer(0));
  vtkCellData* from = mesh->GetCellData();
  for (int i = 0; i < from->GetNumberOfArrays(); ++i) {
    vtkAbstractArray* array = from->GetAbstractArray(i);
    if (!array || array->GetNumberOfTuples() != m) continue;
    vtkSmartPointer<vtkAbstractArray> copy = vtkSmartPointer<vtkAbstractArray>::Take(array->NewInstance());
    copy->SetName(array->GetName());
    copy->SetNumberOfComponents(array->GetNumberOfComponents());
    copy->SetNumberOfTuples(rows->GetNumberOfIds());
    array->GetTuples(rows, copy);
    out->GetCellData()->AddArray(copy);
  }
  result.mesh = out;
  return result;
}

// An order-preserving 64-bit key of a double, with 0 and -0 equal and all NaNs one.
std::uint64_t order_key(double v) {
  if (v == 0.0) v = 0.0;
  if (std::isnan(v)) return UINT64_MAX;
  const std::uint64_t b = std::bit_cast<std::uint64_t>(v);
  return (b & 0x8000000000000000ull) ? ~b : (b | 0x8000000000000000ull);
}

// Merges OBJ points whose position and per-vertex values (all arrays but
// "Normals") are exactly equal. The kept points are ordered by their keys; when no
// two points are equal the mesh is returned as it is.
Mesh weld_obj_corners(vtkPolyData* mesh) {
  const vtkIdType n = mesh->GetNumberOfPoints();
  vtkPointData* pd = mesh->GetPointData();
  std::vector<vtkDataArray*> arrays;
  for (int i = 0; i < pd->GetNumberOfArrays(); ++i) {
    vtkDataArray* a = pd->GetArray(i);
    if (a && !(a->GetName() && std::string(a->GetName()) == "Normals")) arrays.push_back(a);
  }
  std::size_t width = 3;
  for (vtkDataArray* a : arrays) width += static_cast<std::size_t>(a->GetNumberOfComponents());
  std::vector<std::uint64_t> keys(static_cast<std::size_t>(n) * width);
  vtkDataArray* coords = mesh->GetPoints()->GetData();
  for (vtkIdType i = 0; i < n; ++i) {
    std::uint64_t* k = &keys[static_cast<std::size_t>(i) * width];
    for (int c = 0; c < 3; ++c) *k++ = order_key(coords->GetComponent(i, c));
    for (vtkDataArray* a : arrays)
      for (int c = 0; c < a->GetNumberOfComponents(); ++c) *k++ = order_key(a->GetComponent(i, c));
  }
  auto key_less = [&](vtkIdType a, vtkIdType b) {
    const std::uint64_t* ka = &keys[static_cast<std::size_t>(a) * width];
    const std::uint64_t* kb = &keys[static_cast<std::size_t>(b) * width];
    for (std::size_t c = 0; c < width; ++c)
      if (ka[c] != kb[c]) return ka[c] < kb[c];
    return a < b;
  };
  auto key_equal = [&](vtkIdType a, vtkIdType b) {
    return std::equal(&keys[static_cast<std::size_t>(a) * width], &keys[static_cast<std::size_t>(a) * width] + width,
                      &keys[static_cast<std::size_t>(b) * width]);
  };
  std::vector<vtkIdType> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), vtkIdType{0});
  std::sort(order.begin(), order.end(), key_less);
  std::vector<vtkIdType> remap(static_cast<std::size_t>(n));
  std::vector<vtkIdType> firsts;  // the first occurrence of each distinct key, in key order
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i == 0 || !key_equal(order[i - 1], order[i])) firsts.push_back(order[i]);
    remap[order[i]] = static_cast<vtkIdType>(firsts.size() - 1);
  }
  if (static_cast<vtkIdType>(firsts.size()) == n) return mesh;

  const vtkIdType kept = static_cast<vtkIdType>(firsts.size());
  auto ids = vtkSmartPointer<vtkIdList>::New();
  ids->SetNumberOfIds(kept);
  for (vtkIdType i = 0; i < kept; ++i) ids->SetId(i, firsts[i]);
  auto out = Mesh::New();
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetDataType(mesh->GetPoints()->GetDataType());
  points->SetNumberOfPoints(kept);
  mesh->GetPoints()->GetPoints(ids, points);
  out->SetPoints(points);
  const std::string uv = texture_coordinates_name(mesh);
  for (vtkDataArray* a : arrays) {
    vtkSmartPointer<vtkDataArray> copy = vtkSmartPointer<vtkDataArray>::Take(a->NewInstance());
    copy->SetName(a->GetName());
    copy->SetNumberOfComponents(a->GetNumberOfComponents());
    copy->SetNumberOfTuples(kept);
    a->GetTuples(ids, copy);
    out->GetPointData()->AddArray(copy);
    if (!uv.empty() && a->GetName() && uv == a->GetName()) out->GetPointData()->SetTCoords(copy);
  }
  vtkCellArray* polys = mesh->GetPolys();
  auto conn = vtkSmartPointer<vtkIdTypeArray>::New();
  const vtkIdType total = polys->GetNumberOfConnectivityIds();
  conn->SetNumberOfTuples(total);
  vtkDataArray* src = polys->GetConnectivityArray();
  for (vtkIdType i = 0; i < total; ++i) conn->SetValue(i, remap[static_cast<vtkIdType>(src->GetComponent(i, 0))]);
  auto offsets = vtkSmartPointer<vtkIdTypeArray>::New();
  offsets->DeepCopy(polys->GetOffsetsArray());
  auto cells = vtkSmartPointer<vtkCellArray>::New();
  cells->SetData(offsets, conn);
  out->SetPolys(cells);
  out->GetCellData()->ShallowCopy(mesh->GetCellData());
  return out;
}

// Turns per-triangle colours into per-vertex colours, the mean around each point.
bool face_colours_to_vertices(vtkPolyData* mesh) {
  for (const std::string& name : COLOR_ARRAYS)
    if (mesh->GetPointData()->GetArray(name.c_str())) return false;
  vtkDataArray* faces = nullptr;
  for (const char* name : {"RGBA", "RGB"})
    if ((faces = mesh->GetCellData()->GetArray(name))) break;
  if (!faces) return false;
  const int k = faces->GetNumberOfComponents();
  const vtkIdType n = mesh->GetNumberOfPoints();
  std::vector<double> sum(static_cast<std::size_t>(n) * k, 0.0);
  std::vector<double> uses(static_cast<std::size_t>(n), 0.0);
  vtkCellArray* polys = mesh->GetPolys();
  const vtkIdType m = polys->GetNumberOfCells();
  std::vector<double> colour(k);
  auto iter = vtk::TakeSmartPointer(polys->NewIterator());
  vtkIdType cell = 0;
  for (iter->GoToFirstCell(); !iter->IsDoneWithTraversal() && cell < m; iter->GoToNextCell(), ++cell) {
    vtkIdType size;
    const vtkIdType* ids;
    iter->GetCurrentCell(size, ids);
    faces->GetTuple(cell, colour.data());
    for (vtkIdType c = 0; c < size; ++c) {
      for (int j = 0; j < k; ++j) sum[static_cast<std::size_t>(ids[c]) * k + j] += colour[j];
      uses[ids[c]] += 1.0;
    }
  }
  const bool integer = faces->GetDataType() != VTK_FLOAT && faces->GetDataType() != VTK_DOUBLE;
  vtkSmartPointer<vtkDataArray> vertex = vtkSmartPointer<vtkDataArray>::Take(faces->NewInstance());
  const std::string name = faces->GetName();
  vertex->SetName(name.c_str());
  vertex->SetNumberOfComponents(k);
  vertex->SetNumberOfTuples(n);
  for (vtkIdType i = 0; i < n; ++i)
    for (int j = 0; j < k; ++j) {
      double mean = uses[i] > 0 ? sum[static_cast<std::size_t>(i) * k + j] / uses[i] : 0.0;
      if (integer) mean = std::nearbyint(mean);  // halves to even
      vertex->SetComponent(i, j, mean);
    }
  mesh->GetCellData()->RemoveArray(name.c_str());
  mesh->GetPointData()->SetScalars(vertex);
  return true;
}

}  // namespace

ImportResult import_mesh(const fs::path& path) {
  const std::string suffix_text = path.extension().string();
  const std::string suffix = lower(suffix_text);
  if (std::find(SUPPORTED_FORMATS.begin(), SUPPORTED_FORMATS.end(), suffix) == SUPPORTED_FORMATS.end())
    throw MeshImportError("Unsupported file type '" + suffix_text + "'. Supported: OBJ, PLY, STL.");
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw MeshImportError("File not found: " + path.string());
  const std::string name = path.filename().string();
  std::string type = suffix.substr(1);
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });

  ImportResult result;
  Mesh mesh;
  try {
    const MappedFile file(path);
    if (file.size() == 0) throw MeshImportError(name + " is empty (0 bytes).");
    if (suffix == ".ply") mesh = read_ply(file, name);
    else if (suffix == ".obj") mesh = read_obj(file, name);
    else mesh = read_stl(file, name);
  } catch (const ReaderError& e) {
    throw MeshImportError("Could not read " + name + ": " + e.what());
  } catch (const std::bad_alloc&) {
    throw MeshImportError("Could not read " + name + ": it is too large for the memory available");
  }

  if (mesh->GetNumberOfPoints() == 0)
    throw MeshImportError("Could not read any geometry from " + name +
                          ". The file may be damaged or not a valid " + type + " file.");
  if (mesh->GetNumberOfPolys() == 0) {
    if (mesh->GetNumberOfLines() > 0) throw MeshImportError(name + " contains only lines, no surface faces.");
    throw MeshImportError(name + " contains only points (" + count_text(mesh->GetNumberOfPoints()) +
                          " vertices, no faces). Point-cloud processing is not supported yet.");
  }

  vtkDataArray* coords = mesh->GetPoints()->GetData();
  const vtkIdType n = mesh->GetNumberOfPoints();
  bool finite = true;
  if (auto* f = vtkFloatArray::FastDownCast(coords)) {
    const float* v = f->GetPointer(0);
    for (vtkIdType i = 0; i < 3 * n; ++i) finite &= std::isfinite(v[i]);
  } else if (auto* d = vtkDoubleArray::FastDownCast(coords)) {
    const double* v = d->GetPointer(0);
    for (vtkIdType i = 0; i < 3 * n; ++i) finite &= std::isfinite(v[i]);
  } else {
    for (vtkIdType i = 0; i < n; ++i)
      for (int c = 0; c < 3; ++c) finite &= std::isfinite(coords->GetComponent(i, c));
  }
  if (!finite) throw MeshImportError(name + " has vertices with invalid (NaN or infinite) coordinates.");

  for (vtkCellArray* cells : {mesh->GetVerts(), mesh->GetLines(), mesh->GetPolys()})
    if (cells && !indices_inside(cells, n))
      throw MeshImportError(name + " is damaged: a face refers to a vertex that does not exist.");

  const vtkIdType strays = mesh->GetNumberOfVerts() + mesh->GetNumberOfLines();
  if (strays > 0) {
    mesh = drop_strays(mesh);
    result.warnings.push_back("Ignored " + count_text(strays) +
                              " stray point/line elements; only surface faces were imported.");
  }
  if (!all_triangles(mesh)) {
    SplitPolygons split = split_polygons(mesh);
    mesh = split.mesh;
    if (split.split) result.warnings.push_back("Polygons with more than three sides were split into triangles.");
    if (split.dropped > 0)
      result.warnings.push_back("Left out " + count_text(split.dropped) +
                                " faces with fewer than three corners, which do not span a surface.");
    if (mesh->GetNumberOfPolys() == 0)
      throw MeshImportError(name + " contains only points (" + count_text(mesh->GetNumberOfPoints()) +
                            " vertices, no faces). Point-cloud processing is not supported yet.");
  }
  if (suffix == ".obj") mesh = weld_obj_corners(mesh);
  if (face_colours_to_vertices(mesh))
    result.warnings.push_back(
        "Per-triangle colours were converted to vertex colours; where triangles of different colours meet, "
        "their colours blend.");

  const Attributes attributes = attributes_of(mesh);
  result.has_colors = attributes.colors.has_value();
  result.has_uvs = mesh->GetPointData()->GetTCoords() != nullptr;
  if (result.has_colors || result.has_uvs) {
    const Kinds kinds = attributes.kinds();
    const auto [keep, lose] = formats_keeping(kinds);
    result.warnings.push_back("The " + describe(kinds) + " are kept. " + keep + " preserve them; " + lose +
                              " cannot, and Tovrik asks before an export or edit would drop them.");
  }
  result.mesh = mesh;
  return result;
}

Mesh load_surface(const fs::path& path) { return import_mesh(path).mesh; }

// ---------------------------------------------------------------------------
// Export

namespace {

struct Conversion {
  std::string literal;  // text before the conversion
  char kind = 0;        // 'g', 'f', 'd', or 0 for trailing text only
  int precision = -1;
};

std::vector<Conversion> parse_template(std::string_view templ) {
  std::vector<Conversion> out;
  Conversion current;
  for (std::size_t i = 0; i < templ.size(); ++i) {
    const char c = templ[i];
    if (c != '%') {
      current.literal += c;
      continue;
    }
    if (i + 1 < templ.size() && templ[i + 1] == '%') {
      current.literal += '%';
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int precision = -1;
    if (j < templ.size() && templ[j] == '.') {
      precision = 0;
      for (++j; j < templ.size() && std::isdigit(static_cast<unsigned char>(templ[j])); ++j)
        precision = precision * 10 + (templ[j] - '0');
    }
    if (j >= templ.size() || (templ[j] != 'g' && templ[j] != 'f' && templ[j] != 'd'))
      throw std::invalid_argument("Unsupported conversion in row template: " + std::string(templ));
    current.kind = templ[j];
    current.precision = precision;
    out.push_back(current);
    current = Conversion{};
    i = j;
  }
  out.push_back(current);  // trailing literal
  return out;
}

void append_number(std::string& out, const Conversion& conv, double value) {
  char buf[400];
  std::to_chars_result r{};
  if (conv.kind == 'd') {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(value));
  } else if (!std::isfinite(value)) {
    out += std::isnan(value) ? "nan" : value < 0 ? "-inf" : "inf";
    return;
  } else if (conv.kind == 'g') {
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, conv.precision < 0 ? 6 : std::max(conv.precision, 1));
  } else {
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, conv.precision < 0 ? 6 : conv.precision);
  }
  out.append(buf, r.ptr);
}

}  // namespace

std::string format_rows(std::string_view templ, const RowTable& values, std::string_view separator) {
  const std::vector<Conversion> parts = parse_template(templ);
  const Eigen::Index rows = values.rows();
  if (rows == 0) return {};
  const std::size_t conversions = parts.size() - 1;
  if (static_cast<Eigen::Index>(conversions) != values.cols())
    throw std::invalid_argument("The row template does not match the number of columns");
  // Rows are formatted in chunks in parallel and joined in order.
  const Eigen::Index chunk = 16384;
  const Eigen::Index chunks = (rows + chunk - 1) / chunk;
  std::vector<std::string> pieces(static_cast<std::size_t>(chunks));
#pragma omp parallel for schedule(dynamic) if (chunks > 1)
  for (Eigen::Index k = 0; k < chunks; ++k) {
    std::string& out = pieces[static_cast<std::size_t>(k)];
    const Eigen::Index lo = k * chunk, hi = std::min(rows, lo + chunk);
    out.reserve(static_cast<std::size_t>(hi - lo) * (conversions * 12 + 8));
    for (Eigen::Index r = lo; r < hi; ++r) {
      if (r > 0) out += separator;
      for (std::size_t c = 0; c < conversions; ++c) {
        out += parts[c].literal;
        append_number(out, parts[c], values(r, static_cast<Eigen::Index>(c)));
      }
      out += parts.back().literal;
    }
  }
  std::size_t total = 0;
  for (const auto& p : pieces) total += p.size();
  std::string out;
  out.reserve(total);
  for (const auto& p : pieces) out += p;
  return out;
}

namespace {

// Runs body(run, scratch) for every run in [0, runs): on the calling thread alone,
// or, when `spread`, also on up to parallel_threads() - 1 helper threads, each run
// taken in rising order by whichever thread is free. scratch is a buffer of the
// thread's own that stays with it from run to run. The helpers block and never spin
// while they wait for the end, so that on a busy machine a descheduled helper holds
// up only the run it has, and the threads waiting take no processor time from it.
// The first exception of a body stops the handing out of runs and reaches the
// caller once every thread has finished.
template <class Body>
void spread_runs(std::int64_t runs, bool spread, const Body& body) {
  std::atomic<std::int64_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  std::mutex failure_lock;
  auto work = [&]() noexcept {
    std::vector<char> scratch;
    while (!failed.load(std::memory_order_relaxed)) {
      const std::int64_t run = next.fetch_add(1, std::memory_order_relaxed);
      if (run >= runs) return;
      try {
        body(run, scratch);
      } catch (...) {
        const std::lock_guard<std::mutex> hold(failure_lock);
        if (!failure) failure = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
  };
  const std::int64_t helpers = spread ? std::min<std::int64_t>(parallel_threads(), runs) - 1 : 0;
  std::vector<std::thread> team;
  team.reserve(static_cast<std::size_t>(std::max<std::int64_t>(helpers, 0)));
  for (std::int64_t i = 0; i < helpers; ++i) {
    try {
      team.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones there do all runs
    }
  }
  work();
  for (std::thread& helper : team) helper.join();
  if (failure) std::rethrow_exception(failure);
}

// Vertex normals as VTK's normals filter gives them without splitting, reordering
// or orienting: the normalised sum of the unit normals of the triangles at a point,
// summed in triangle order. `points` is a row-major n×3 table of 64-bit or 32-bit
// floats, the arithmetic is in 64 bits either way.
//
// Large meshes are summed in parallel by vertex ranges: each range takes, in
// triangle order, the triangles with a corner in it, found through the span of
// corner ids of fixed runs of triangles. Every point thus adds the same numbers in
// the same order as one serial pass, so the normals are the same bit for bit
// whatever the number of threads.
constexpr std::int64_t SPAN_RUN = 1024;  // triangles per run of known corner span

template <class Points, class Faces>
class VertexNormals {
 public:
  VertexNormals(const Points& points, const Faces& faces)
      : points_(points),
        faces_(faces),
        n_(points.rows()),
        m_(faces.rows()),
        low_(static_cast<std::size_t>((m_ + SPAN_RUN - 1) / SPAN_RUN)),
        high_(low_.size()),
        normals_(n_, 3) {}

  std::int64_t runs() const { return static_cast<std::int64_t>(low_.size()); }

  // Finds the corner span of the runs [first, last).
  void find_spans(std::int64_t first, std::int64_t last) {
    for (std::int64_t r = first; r < last; ++r) {
      std::int64_t lo = n_, hi = -1;
      for (std::int64_t t = r * SPAN_RUN; t < std::min(m_, (r + 1) * SPAN_RUN); ++t)
        for (int k = 0; k < 3; ++k) {
          lo = std::min<std::int64_t>(lo, faces_(t, k));
          hi = std::max<std::int64_t>(hi, faces_(t, k));
        }
      low_[static_cast<std::size_t>(r)] = lo;
      high_[static_cast<std::size_t>(r)] = hi;
    }
  }

  // Splits the vertices into `ranges` ranges and lists the runs each reads. False
  // when the runs span so many vertex ids (points numbered without locality) that
  // the ranges would read more than three times all triangles: then sum_all() is
  // the faster way.
  bool plan(std::int64_t ranges) {
    width_ = std::max<std::int64_t>(1, (n_ + ranges - 1) / ranges);
    reads_.assign(static_cast<std::size_t>(ranges), {});
    std::int64_t scanned = 0;
    for (std::int64_t g = 0; g < ranges; ++g) {
      const std::int64_t lo = g * width_, hi = std::min(n_, lo + width_);
      for (std::int64_t r = 0; r < runs(); ++r)
        if (low_[static_cast<std::size_t>(r)] < hi && high_[static_cast<std::size_t>(r)] >= lo) {
          reads_[static_cast<std::size_t>(g)].push_back(r);
          scanned += std::min(m_, (r + 1) * SPAN_RUN) - r * SPAN_RUN;
        }
    }
    return scanned <= 3 * m_;
  }

  // The first and one past the last vertex of a planned range.
  std::pair<std::int64_t, std::int64_t> range(std::int64_t g) const {
    const std::int64_t lo = std::min(n_, g * width_);
    return {lo, std::min(n_, lo + width_)};
  }

  // Sums and normalises the normals of a planned range. Each range clears its own
  // sums first, so the table's pages are first touched by the threads that fill them.
  void sum_range(std::int64_t g) {
    const auto [lo, hi] = range(g);
    clear(lo, hi);
    for (const std::int64_t r : reads_[static_cast<std::size_t>(g)])
      accumulate(r * SPAN_RUN, std::min(m_, (r + 1) * SPAN_RUN), lo, hi);
    normalise(lo, hi);
  }

  // Sums and normalises every normal in one pass.
  void sum_all() {
    clear(0, n_);
    accumulate(0, m_, 0, n_);
    normalise(0, n_);
  }

  const PointArray& normals() const { return normals_; }
  PointArray take() { return std::move(normals_); }

 private:
  // Adds the unit normals of the triangles [t0, t1) to their corners in [lo, hi).
  void accumulate(std::int64_t t0, std::int64_t t1, std::int64_t lo, std::int64_t hi) {
    const auto* p = points_.data();
    double* sum = normals_.data();
    for (std::int64_t t = t0; t < t1; ++t) {
      const std::int64_t corner[3] = {static_cast<std::int64_t>(faces_(t, 0)),
                                      static_cast<std::int64_t>(faces_(t, 1)),
                                      static_cast<std::int64_t>(faces_(t, 2))};
      const bool in[3] = {corner[0] >= lo && corner[0] < hi, corner[1] >= lo && corner[1] < hi,
                          corner[2] >= lo && corner[2] < hi};
      if (!(in[0] || in[1] || in[2])) continue;
      const auto* a = p + 3 * corner[0];
      const auto* b = p + 3 * corner[1];
      const auto* c = p + 3 * corner[2];
      const double u[3] = {double(b[0]) - double(a[0]), double(b[1]) - double(a[1]), double(b[2]) - double(a[2])};
      const double v[3] = {double(c[0]) - double(a[0]), double(c[1]) - double(a[1]), double(c[2]) - double(a[2])};
      double f[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
      const double length = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
      if (length > 0)
        for (double& x : f) x /= length;
      for (int k = 0; k < 3; ++k) {
        if (!in[k]) continue;
        double* s = sum + 3 * corner[k];
        s[0] += f[0];
        s[1] += f[1];
        s[2] += f[2];
      }
    }
  }

  void clear(std::int64_t lo, std::int64_t hi) {
    std::fill(normals_.data() + 3 * lo, normals_.data() + 3 * hi, 0.0);
  }

  void normalise(std::int64_t lo, std::int64_t hi) {
    double* sum = normals_.data();
    for (std::int64_t i = lo; i < hi; ++i) {
      double* s = sum + 3 * i;
      const double length = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
      if (length > 0)
        for (int k = 0; k < 3; ++k) s[k] /= length;
    }
  }

  const Points& points_;
  const Faces& faces_;
  std::int64_t n_, m_;
  std::vector<std::int64_t> low_, high_;
  std::int64_t width_ = 1;
  std::vector<std::vector<std::int64_t>> reads_;
  PointArray normals_;
};

// Meshes from this many triangles (or points) on have their rows and normals made
// by several threads; smaller ones stay on the calling thread.
constexpr std::int64_t SPREAD_FROM = 65536;

// The vertex ranges of a parallel pass: a few per thread, none above 32,768 points.
std::int64_t vertex_ranges(std::int64_t n) {
  return std::max<std::int64_t>({1, 4 * static_cast<std::int64_t>(parallel_threads()), (n + 32767) / 32768});
}

template <class Points, class Faces>
PointArray vertex_normals(const Points& points, const Faces& faces) {
  VertexNormals<Points, Faces> sums(points, faces);
  const bool spread = faces.rows() >= SPREAD_FROM && points.rows() >= SPREAD_FROM && parallel_threads() > 1;
  if (!spread) {
    sums.sum_all();
    return sums.take();
  }
  spread_runs(sums.runs(), true, [&](std::int64_t r, std::vector<char>&) { sums.find_spans(r, r + 1); });
  const std::int64_t ranges = vertex_ranges(points.rows());
  if (!sums.plan(ranges)) {
    sums.sum_all();
    return sums.take();
  }
  spread_runs(ranges, true, [&](std::int64_t g, std::vector<char>&) { sums.sum_range(g); });
  return sums.take();
}

template <class T>
void put(char*& p, T value) {
  std::memcpy(p, &value, sizeof value);  // the writers run on little-endian machines
  p += sizeof value;
}

// Writes `count` records of `size` bytes, each filled by fill(first, count, dest)
// for a run of records, through a small buffer that stays in cache.
template <class Fill>
void write_records(std::ostream& out, std::size_t count, std::size_t size, const Fill& fill) {
  const std::size_t per_chunk = std::max<std::size_t>(1, (std::size_t{1} << 21) / size);
  std::unique_ptr<char[]> buffer(new char[per_chunk * size]);
  for (std::size_t first = 0; first < count; first += per_chunk) {
    const std::size_t k = std::min(per_chunk, count - first);
    fill(first, k, buffer.get());
    out.write(buffer.get(), static_cast<std::streamsize>(k * size));
  }
}

template <class Faces>
void write_stl(const fs::path& path, const PointArray& points, const Faces& faces) {
  const Eigen::Index m = faces.rows();
  if (m > static_cast<Eigen::Index>(UINT32_MAX))
    throw MeshExportError("STL files cannot hold more than 4,294,967,295 triangles");
  AtomicWriter writer(path);
  std::ostream& out = writer.stream();
  // The header must not begin with "solid", or readers may take the file for text.
  char header[84] = "Binary STL written by Tovrik";
  const std::uint32_t count = static_cast<std::uint32_t>(m);
  std::memcpy(header + 80, &count, 4);
  out.write(header, 84);
  write_records(out, static_cast<std::size_t>(m), 50, [&](std::size_t first, std::size_t k, char* q) {
    for (std::size_t t = first; t < first + k; ++t) {
      const Eigen::Vector3d a = points.row(faces(t, 0)), b = points.row(faces(t, 1)), c = points.row(faces(t, 2));
      Eigen::Vector3d nrm = (b - a).cross(c - a);
      const double length = nrm.norm();
      nrm = length > 0 ? Eigen::Vector3d(nrm / length) : Eigen::Vector3d::Zero();  // no area: no direction
      const Eigen::Vector3d* rows[] = {&nrm, &a, &b, &c};
      for (const Eigen::Vector3d* v : rows)
        for (int i = 0; i < 3; ++i) put(q, static_cast<float>((*v)[i]));
      put(q, std::uint16_t{0});
    }
  });
  writer.commit();
}

}  // namespace

namespace {

template <class Faces>
void obj_rows(const fs::path& path, vtkPolyData* mesh, const PointArray& points, const Faces& faces,
              const PointArray& normals) {
  const Eigen::Index n = points.rows();
  std::string text = "# Tovrik\n";
  auto add_block = [&](const std::string& block) {
    if (block.empty()) return;
    text += block;
    text += '\n';
  };
  if (const auto colours = _colors(mesh)) {
    RowTable rows(n, 6);
    rows.leftCols(3) = points;
    for (Eigen::Index i = 0; i < n; ++i)
      for (int k = 0; k < 3; ++k)
        rows(i, 3 + k) = std::min(((*colours)(i, k) + 0.01) / 255.0, 1.0);  // reads back as c truncated or rounded
    add_block(format_rows("v %.9g %.9g %.9g %.6g %.6g %.6g", rows));
  } else {
    add_block(format_rows("v %.9g %.9g %.9g", points));
  }
  const auto uvs = _uvs(mesh);
  if (uvs) add_block(format_rows("vt %.9g %.9g", *uvs));
  add_block(format_rows("vn %.6g %.6g %.6g", normals));
  RowTable corners(faces.rows(), uvs ? 9 : 6);
  const int repeat = uvs ? 3 : 2;
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    for (int k = 0; k < 3; ++k)
      for (int r = 0; r < repeat; ++r) corners(t, k * repeat + r) = static_cast<double>(faces(t, k) + 1);
  add_block(format_rows(uvs ? "f %d/%d/%d %d/%d/%d %d/%d/%d" : "f %d//%d %d//%d %d//%d", corners));
  atomic_write(path, text);
}

// Starts the write-back of a table's bytes to the disk as they are written, a few
// megabytes at a time, so that the disk works while the rest of the file is made
// and the final flush waits only for the last piece. A table smaller than one step
// is left to the final flush.
class WriteBack {
 public:
  static constexpr std::size_t STEP = std::size_t{4} << 20;

  WriteBack(AtomicWriter& writer, std::uint64_t offset) : writer_(writer), offset_(offset) {}

  // The table's bytes [0, end) are written; `last` when that is the whole table.
  void written(std::size_t end, bool last = false) {
    if (end <= started_ || (end - started_ < STEP && !(last && started_ > 0))) return;
    writer_.start_write_back(offset_ + started_, end - started_);
    started_ = end;
  }

 private:
  AtomicWriter& writer_;
  std::uint64_t offset_;
  std::size_t started_ = 0;
};

// Fills the runs of a table of rows and writes the table at `offset` of the file,
// run r being the bytes [begin[r], begin[r + 1]) of the table. The runs are filled
// on several threads when `spread`, into a ring of a few buffers per thread, and
// written in order by the calling thread as soon as each is filled (the file takes
// one writer at a time, so more would only queue); the calling thread also fills
// runs itself whenever the next one to write is not filled yet, so that a helper
// the system deschedules holds up only its own run. The write-back of the written
// bytes to the disk is started as they come. The first exception stops the work
// and reaches the caller once every helper has finished.
template <class Fill>
void write_table(AtomicWriter& writer, std::uint64_t offset, const std::vector<std::size_t>& begin, bool spread,
                 const Fill& fill) {
  const std::int64_t runs = static_cast<std::int64_t>(begin.size()) - 1;
  if (runs <= 0) return;
  auto bytes = [&](std::int64_t r) {
    return begin[static_cast<std::size_t>(r) + 1] - begin[static_cast<std::size_t>(r)];
  };
  std::size_t largest = 0;
  for (std::int64_t r = 0; r < runs; ++r) largest = std::max(largest, bytes(r));
  WriteBack write_back(writer, offset);
  const std::int64_t threads = spread ? std::min<std::int64_t>(parallel_threads(), runs) : 1;
  if (threads < 2) {
    std::unique_ptr<char[]> buffer(new char[largest]);
    for (std::int64_t r = 0; r < runs; ++r) {
      fill(r, buffer.get());
      writer.write_at(offset + begin[static_cast<std::size_t>(r)], buffer.get(), bytes(r));
      write_back.written(begin[static_cast<std::size_t>(r) + 1], r + 1 == runs);
    }
    return;
  }
  // Run r goes into slot r % slots, free once run r - slots is written.
  const std::int64_t slots = std::min(runs, 2 * threads);
  std::vector<std::unique_ptr<char[]>> ring(static_cast<std::size_t>(slots));
  for (auto& slot : ring) slot.reset(new char[largest]);
  std::int64_t next = 0, written = 0;  // guarded by lock, as are done and failure
  std::vector<char> done(static_cast<std::size_t>(runs), 0);
  std::exception_ptr failure;
  std::mutex lock;
  std::condition_variable changed;
  // Takes the next run and fills it; false when none is left or the work stopped.
  // A helper waits for the run's slot; the calling thread (`wait` false) does not,
  // since it is the one that frees the slots.
  auto take = [&](bool wait) -> bool {
    std::int64_t r;
    {
      std::unique_lock<std::mutex> hold(lock);
      if (wait) changed.wait(hold, [&] { return failure || next >= runs || next - written < slots; });
      if (failure || next >= runs || next - written >= slots) return false;
      r = next++;
    }
    try {
      fill(r, ring[static_cast<std::size_t>(r % slots)].get());
    } catch (...) {
      const std::lock_guard<std::mutex> hold(lock);
      if (!failure) failure = std::current_exception();
      changed.notify_all();
      return false;
    }
    const std::lock_guard<std::mutex> hold(lock);
    done[static_cast<std::size_t>(r)] = 1;
    changed.notify_all();
    return true;
  };
  std::vector<std::thread> team;
  for (std::int64_t i = 1; i < threads; ++i) {
    try {
      team.emplace_back([&]() noexcept {
        while (take(true)) {
        }
      });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones there fill every run
    }
  }
  for (;;) {
    std::int64_t r;
    {
      std::unique_lock<std::mutex> hold(lock);
      if (failure || written == runs) break;
      r = written;
      if (!done[static_cast<std::size_t>(r)]) {
        hold.unlock();
        if (take(false)) continue;
        hold.lock();
        changed.wait(hold, [&] { return failure || done[static_cast<std::size_t>(r)] != 0; });
        continue;
      }
    }
    try {
      writer.write_at(offset + begin[static_cast<std::size_t>(r)], ring[static_cast<std::size_t>(r % slots)].get(),
                      bytes(r));
      write_back.written(begin[static_cast<std::size_t>(r) + 1], r + 1 == runs);
    } catch (...) {
      const std::lock_guard<std::mutex> hold(lock);
      if (!failure) failure = std::current_exception();
      changed.notify_all();
      break;
    }
    const std::lock_guard<std::mutex> hold(lock);
    ++written;
    changed.notify_all();
  }
  for (std::thread& helper : team) helper.join();
  if (failure) std::rethrow_exception(failure);
}

// Writes the PLY file with the `given` vertex normals or, when none are given, with
// normals summed here. The face rows come first, written at their place after the
// vertex rows, so that the disk is taking them while the normals are summed; then
// every vertex range gets its normals and its rows in one go.
template <class Points, class Faces>
void ply_records(const fs::path& path, vtkPolyData* mesh, const Points& points, const Faces& faces,
                 const PointArray* given) {
  const std::int64_t n = points.rows(), m = faces.rows();
  const bool wide = n > 0 && points.cwiseAbs().maxCoeff() > 10000.0;
  const auto colours = _colors(mesh, true);
  bool alpha = false;
  if (colours && colours->cols() == 4)
    for (Eigen::Index i = 0; i < n && !alpha; ++i) alpha = (*colours)(i, 3) < 255;
  const auto uvs = _uvs(mesh);

  std::string header = "ply\nformat binary_little_endian 1.0\ncomment Tovrik\nelement vertex " + std::to_string(n) + "\n";
  const char* coord = wide ? "double" : "float";
  for (const char* axis : {"x", "y", "z"}) header += std::string("property ") + coord + " " + axis + "\n";
  header += "property float nx\nproperty float ny\nproperty float nz\n";
  if (colours) header += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
  if (alpha) header += "property uchar alpha\n";
  if (uvs) header += "property float u\nproperty float v\n";
  header += "element face " + std::to_string(m) + "\nproperty list uchar int vertex_indices\nend_header\n";

  const std::size_t vertex_size = (wide ? 24 : 12) + 12 + (colours ? 3 : 0) + (alpha ? 1 : 0) + (uvs ? 8 : 0);
  const std::uint64_t vertex_offset = header.size();
  const std::uint64_t face_offset = vertex_offset + static_cast<std::uint64_t>(n) * vertex_size;
  const bool spread = (m >= SPREAD_FROM || n >= SPREAD_FROM) && parallel_threads() > 1;
  std::optional<VertexNormals<Points, Faces>> sums;
  if (!given) sums.emplace(points, faces);

  AtomicWriter writer(path);
  constexpr std::int64_t FACE_RUN = 64 * SPAN_RUN;
  std::vector<std::size_t> begin;
  for (std::int64_t t = 0; t < m; t += FACE_RUN) begin.push_back(static_cast<std::size_t>(t) * 13);
  begin.push_back(static_cast<std::size_t>(m) * 13);
  write_table(writer, face_offset, begin, spread, [&](std::int64_t r, char* p) {
    const std::int64_t t0 = r * FACE_RUN, t1 = std::min(m, t0 + FACE_RUN);
    for (std::int64_t t = t0; t < t1; ++t) {
      put(p, std::uint8_t{3});
      for (int c = 0; c < 3; ++c) put(p, static_cast<std::int32_t>(faces(t, c)));
    }
    if (sums) sums->find_spans(t0 / SPAN_RUN, (t1 + SPAN_RUN - 1) / SPAN_RUN);
  });

  const std::int64_t ranges = spread ? vertex_ranges(n) : std::max<std::int64_t>(1, (n + 32767) / 32768);
  const std::int64_t width = std::max<std::int64_t>(1, (n + ranges - 1) / ranges);
  bool planned = false;
  if (sums) {
    planned = spread && sums->plan(ranges);
    if (!planned) sums->sum_all();
  }
  const PointArray& normals = given ? *given : sums->normals();
  begin.clear();
  for (std::int64_t g = 0; g <= ranges; ++g)
    begin.push_back(static_cast<std::size_t>(std::min(n, g * width)) * vertex_size);
  write_table(writer, vertex_offset, begin, spread, [&](std::int64_t g, char* p) {
    if (planned) sums->sum_range(g);
    const std::int64_t lo = std::min(n, g * width), hi = std::min(n, lo + width);
    for (std::int64_t i = lo; i < hi; ++i) {
      for (int c = 0; c < 3; ++c) {
        if (wide) put(p, static_cast<double>(points(i, c)));
        else put(p, static_cast<float>(points(i, c)));
      }
      for (int c = 0; c < 3; ++c) put(p, static_cast<float>(normals(i, c)));
      if (colours)
        for (int c = 0; c < (alpha ? 4 : 3); ++c) put(p, (*colours)(i, c));
      if (uvs)
        for (int c = 0; c < 2; ++c) put(p, static_cast<float>((*uvs)(i, c)));
    }
  });
  writer.write_at(0, header.data(), header.size());
  writer.commit();
}

}  // namespace

void write_obj(const fs::path& path, vtkPolyData* mesh, const PointArray& points, const TriangleArray& faces,
               const PointArray& normals) {
  obj_rows(path, mesh, points, faces, normals);
}

void write_ply(const fs::path& path, vtkPolyData* mesh, const PointArray& points, const TriangleArray& faces,
               const PointArray& normals) {
  ply_records(path, mesh, points, faces, &normals);
}

void export_surface(vtkPolyData* mesh, const fs::path& path, const std::optional<Matrix4>& transform, double scale) {
  const std::string suffix_text = path.extension().string();
  const std::string suffix = lower(suffix_text);
  if (std::find(SUPPORTED_FORMATS.begin(), SUPPORTED_FORMATS.end(), suffix) == SUPPORTED_FORMATS.end())
    throw MeshExportError("Unsupported file type '" + suffix_text + "'");
  if (!mesh) throw MeshExportError("Cannot export an empty mesh");

  Mesh triangles = mesh;
  const bool plain = mesh->GetNumberOfStrips() == 0 && (!mesh->GetPolys() || all_triangles(mesh));
  if (!plain) {
    const QuietVtk quiet;
    auto filter = vtkSmartPointer<vtkTriangleFilter>::New();
    filter->SetInputData(mesh);
    filter->Update();
    triangles = Mesh::New();
    triangles->ShallowCopy(filter->GetOutput());
  }
  // A mesh without triangles has nothing a surface file could hold.
  if (triangles->GetNumberOfCells() == 0 || triangles->GetNumberOfPolys() == 0)
    throw MeshExportError("Cannot export an empty mesh");
  if (!all_triangles(triangles)) throw MeshExportError("Expected triangular faces");

  // The placed points as 64-bit floats: scale·(R·p + t). Unplaced points of a 64-bit
  // or 32-bit array are read in place by the PLY writer.
  vtkDataArray* source = triangles->GetPoints() ? triangles->GetPoints()->GetData() : nullptr;
  const vtkIdType n = triangles->GetNumberOfPoints();
  const bool placed = transform.has_value() || scale != 1.0;
  auto* doubles = vtkDoubleArray::FastDownCast(source);
  auto* floats = vtkFloatArray::FastDownCast(source);
  const bool in_place = suffix == ".ply" && !placed && (doubles != nullptr || floats != nullptr);
  PointArray points;
  bool mirrored = false;
  if (!in_place) {
    points.resize(n, 3);
    if (doubles)
      std::copy_n(doubles->GetPointer(0), 3 * n, points.data());
    else if (floats)
      std::copy_n(floats->GetPointer(0), 3 * n, points.data());
    else
      for (vtkIdType i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) points(i, k) = source->GetComponent(i, k);
    if (transform) {
      const Eigen::Matrix3d r = transform->topLeftCorner<3, 3>();
      const Eigen::RowVector3d t = transform->topRightCorner<3, 1>().transpose();
      points = ((points * r.transpose()).rowwise() + t).eval();
      mirrored = r.determinant() < 0;
    }
    if (scale != 1.0) points *= scale;
  }

  // The triangles are read in place from the cell array; a mirroring placement
  // reverses every triangle's corners, (a, b, c) becoming (c, b, a), so that the
  // written surface faces outward again.
  auto write_ply_of = [&](const auto& coordinates, const auto& faces) {
    ply_records(path, triangles, coordinates, faces, nullptr);
  };
  auto write = [&](const auto& faces) {
    if (suffix == ".stl") {
      write_stl(path, points, faces);
    } else if (suffix == ".obj") {
      obj_rows(path, triangles, points, faces, vertex_normals(points, faces));
    } else if (!in_place) {
      write_ply_of(points, faces);
    } else if (doubles) {
      write_ply_of(Eigen::Map<const PointArray>(doubles->GetPointer(0), n, 3), faces);
    } else {
      using FloatTable = Eigen::Matrix<float, Eigen::Dynamic, 3, Eigen::RowMajor>;
      write_ply_of(Eigen::Map<const FloatTable>(floats->GetPointer(0), n, 3), faces);
    }
  };
  vtkCellArray* polys = triangles->GetPolys();
  const vtkIdType m = polys->GetNumberOfCells();
  if (polys->IsStorage64Bit() && !mirrored) {
    using IndexTable = Eigen::Matrix<vtkTypeInt64, Eigen::Dynamic, 3, Eigen::RowMajor>;
    write(Eigen::Map<const IndexTable>(polys->GetConnectivityArray64()->GetPointer(0), m, 3));
    return;
  }
  auto surface = Mesh::New();
  surface->SetPoints(triangles->GetPoints());
  surface->SetPolys(polys);
  TriangleArray faces = to_buffers(surface).triangles;
  if (mirrored) faces.col(0).swap(faces.col(2));
  write(faces);
}

}  // namespace tovrik
