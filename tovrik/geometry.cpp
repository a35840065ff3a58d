#include "tovrik/geometry.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>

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
#include <vtkTriangleFilter.h>
#include <vtkUnsignedCharArray.h>

#include "tovrik/atomic.h"
#include "tovrik/attributes.h"
#include "tovrik/numbers.h"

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
// way the common STL readers merge them: points in the order of their first
// occurrence. Returns the point id of every corner; `points` gets the coordinates.
// Corners are bucketed by hash so that each bucket's table stays small and cached,
// and buckets are merged in parallel.
std::vector<vtkIdType> weld_corners(const std::vector<float>& xyz, std::vector<float>& points) {
  const std::size_t n = xyz.size() / 3;
  auto bits = [&](std::size_t c, int k) {
    std::uint32_t b = std::bit_cast<std::uint32_t>(xyz[3 * c + k]);
    return b == 0x80000000u ? 0u : b;  // -0 equals 0
  };
  std::vector<std::uint64_t> hashes(n);
#pragma omp parallel for schedule(static) if (n > 100000)
  for (std::int64_t c = 0; c < static_cast<std::int64_t>(n); ++c) {
    std::uint64_t h = bits(c, 0) * 0x9E3779B97F4A7C15ull;
    h ^= (h >> 29) ^ (bits(c, 1) * 0xC2B2AE3D27D4EB4Full);
    h ^= (h >> 31) ^ (bits(c, 2) * 0x165667B19E3779F9ull);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    hashes[c] = h;
  }
  constexpr int BUCKET_BITS = 8;
  constexpr std::size_t BUCKETS = std::size_t{1} << BUCKET_BITS;
  std::vector<std::size_t> start(BUCKETS + 1, 0);
  for (std::size_t c = 0; c < n; ++c) ++start[(hashes[c] >> (64 - BUCKET_BITS)) + 1];
  std::partial_sum(start.begin(), start.end(), start.begin());
  std::vector<std::uint32_t> order(n);
  {
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t c = 0; c < n; ++c) order[fill[hashes[c] >> (64 - BUCKET_BITS)]++] = static_cast<std::uint32_t>(c);
  }
  // rep[c]: the first corner with the same position.
  std::vector<std::uint32_t> rep(n);
#pragma omp parallel for schedule(dynamic) if (n > 100000)
  for (std::int64_t b = 0; b < static_cast<std::int64_t>(BUCKETS); ++b) {
    const std::size_t lo = start[b], hi = start[b + 1];
    if (lo == hi) continue;
    std::size_t size = 16;
    while (size < 2 * (hi - lo)) size <<= 1;
    struct Slot {
      std::uint32_t x, y, z, corner;
    };
    std::vector<Slot> table(size, Slot{0, 0, 0, UINT32_MAX});
    const std::size_t mask = size - 1;
    for (std::size_t i = lo; i < hi; ++i) {
      const std::uint32_t c = order[i];
      const std::uint32_t x = bits(c, 0), y = bits(c, 1), z = bits(c, 2);
      std::size_t s = static_cast<std::size_t>(hashes[c]) & mask;
      for (;; s = (s + 1) & mask) {
        Slot& slot = table[s];
        if (slot.corner == UINT32_MAX) {
          slot = Slot{x, y, z, c};
          rep[c] = c;
          break;
        }
        if (slot.x == x && slot.y == y && slot.z == z) {
          rep[c] = slot.corner;
          break;
        }
      }
    }
  }
  std::vector<vtkIdType> ids(n);
  points.clear();
  vtkIdType next = 0;
  std::size_t unique = 0;
  for (std::size_t c = 0; c < n; ++c) unique += rep[c] == c;
  points.resize(3 * unique);
  for (std::size_t c = 0; c < n; ++c) {
    if (rep[c] == c) {
      std::copy_n(&xyz[3 * c], 3, &points[3 * next]);
      ids[c] = next++;
    } else {
      ids[c] = ids[rep[c]];
    }
  }
  return ids;
}

// Corner coordinates and polygon sizes as read from an STL file.
struct StlFacets {
  std::vector<float> xyz;          // 3 per corner
  std::vector<std::uint32_t> size; // corners per polygon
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

StlFacets read_binary_stl(const MappedFile& file) {
  StlFacets out;
  if (file.size() < 84) return out;
  // The header's triangle count is often wrong; as the common readers do, every
  // complete 50-byte record in the file is read.
  const std::size_t m = (file.size() - 84) / 50;
  out.xyz.resize(9 * m);
  out.size.assign(m, 3);
  const char* base = file.data() + 84;
#pragma omp parallel for schedule(static) if (m > 100000)
  for (std::int64_t t = 0; t < static_cast<std::int64_t>(m); ++t)
    std::memcpy(&out.xyz[9 * t], base + 50 * t + 12, 36);
  return out;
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

Mesh read_stl(const MappedFile& file) {
  const StlFacets facets = looks_like_ascii_stl(file) ? read_ascii_stl(file) : read_binary_stl(file);
  std::vector<float> coords;
  const std::vector<vtkIdType> ids = weld_corners(facets.xyz, coords);
  // Triangles whose corners merged into fewer than three points are dropped, as
  // the merging readers drop them.
  std::vector<vtkIdType> offsets{0}, connectivity;
  offsets.reserve(facets.size.size() + 1);
  connectivity.reserve(ids.size());
  std::size_t at = 0;
  for (std::uint32_t size : facets.size) {
    const vtkIdType* c = &ids[at];
    at += size;
    if (size == 3 && (c[0] == c[1] || c[0] == c[2] || c[1] == c[2])) continue;
    connectivity.insert(connectivity.end(), c, c + size);
    offsets.push_back(static_cast<vtkIdType>(connectivity.size()));
  }
  auto mesh = Mesh::New();
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetData(make_array<vtkFloatArray>("Points", 3, coords));
  mesh->SetPoints(points);
  mesh->SetPolys(make_cells(offsets, connectivity));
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

// What the body walk gathers: the listed scalar columns of the vertex and face
// elements and the corner lists of the faces.
struct PlyBody {
  std::map<std::string, std::vector<double>> vertex_columns;  // wanted scalars by name
  std::map<std::string, std::vector<double>> face_columns;
  std::vector<vtkIdType> face_offsets{0};
  std::vector<vtkIdType> face_indices;
  bool has_faces = false;
};

bool is_vertex_index_list(const PlyProperty& p) { return p.list && p.name.rfind("vertex_ind", 0) == 0; }

const std::vector<std::string> VERTEX_SCALARS = {"x", "y", "z", "nx", "ny", "nz", "red", "green", "blue",
                                                 "alpha", "u", "v", "texture_u", "texture_v"};
const std::vector<std::string> FACE_SCALARS = {"red", "green", "blue", "alpha"};

// Reads the body in header order. Every count is checked against what is left of
// the file before anything is allocated for it, and every row is bounds-checked.
// The first vertex-index list of the "face" element becomes the faces; its values
// are checked against the vertex count.
PlyBody read_ply_body(const MappedFile& file, const PlyHeader& header, const std::string& name) {
  const MeshImportError short_body(name + " is damaged: it is cut short or does not match its PLY header.");
  const bool ascii = header.format == "ascii";
  const bool little = header.format == "binary_little_endian";
  const bool big = header.format == "binary_big_endian";
  if (!ascii && !little && !big) throw short_body;
  const bool swap = (std::endian::native == std::endian::little) ? big : little;

  std::int64_t vertex_count = 0;
  for (const PlyElement& e : header.elements)
    if (e.name == "vertex") {
      vertex_count = e.count;
      break;
    }

  PlyBody body;
  const char* const end = file.data() + file.size();
  const char* p = file.data() + header.body;
  bool faces_taken = false, vertices_taken = false;

  // ASCII numbers, one at a time; false at the end of the file.
  auto next_ascii = [&](double& value) {
    while (p < end && is_space(*p)) ++p;
    if (p == end) return false;
    const char* s = p;
    while (p < end && !is_space(*p)) ++p;
    if (!parse_number(std::string_view(s, static_cast<std::size_t>(p - s)), value)) throw short_body;
    return true;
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

    const bool is_vertex = element.name == "vertex" && !vertices_taken;
    const bool is_face = element.name == "face" && !faces_taken;
    std::vector<std::vector<double>*> sinks(element.properties.size(), nullptr);
    int face_list = -1;
    for (std::size_t k = 0; k < element.properties.size(); ++k) {
      const PlyProperty& prop = element.properties[k];
      if (!prop.list) {
        const auto& wanted = is_vertex ? VERTEX_SCALARS : is_face ? FACE_SCALARS : std::vector<std::string>{};
        if (std::find(wanted.begin(), wanted.end(), prop.name) != wanted.end()) {
          auto& columns = is_vertex ? body.vertex_columns : body.face_columns;
          if (!columns.count(prop.name)) {
            sinks[k] = &columns[prop.name];
            sinks[k]->reserve(count);
          }
        }
      } else if (is_face && face_list < 0 && is_vertex_index_list(prop)) {
        face_list = static_cast<int>(k);
      }
    }
    if (is_vertex) vertices_taken = true;
    if (is_face && face_list >= 0) {
      faces_taken = body.has_faces = true;
      body.face_offsets.reserve(count + 1);
    }

    for (std::size_t row = 0; row < count; ++row) {
      for (std::size_t k = 0; k < element.properties.size(); ++k) {
        const PlyProperty& prop = element.properties[k];
        if (!prop.list) {
          double value;
          if (ascii) {
            if (!next_ascii(value)) throw short_body;
          } else {
            const int size = ply_size(prop.type);
            if (end - p < size) throw short_body;
            value = read_binary(p, prop.type, swap);
            p += size;
          }
          if (sinks[k]) sinks[k]->push_back(value);
          continue;
        }
        double length_value;
        if (ascii) {
          if (!next_ascii(length_value)) throw short_body;
        } else {
          const int size = ply_size(prop.length_type);
          if (end - p < size) throw short_body;
          length_value = read_binary(p, prop.length_type, swap);
          p += size;
        }
        if (!(length_value >= 0.0)) throw short_body;  // negative or not a number
        length_value = std::trunc(length_value);
        const int value_size = ascii ? 2 : ply_size(prop.type);
        if (length_value > static_cast<double>(end - p) / value_size + 1) throw short_body;
        const std::size_t length = static_cast<std::size_t>(length_value);
        const bool take = static_cast<int>(k) == face_list;
        if (!ascii && end - p < static_cast<std::ptrdiff_t>(length * value_size)) throw short_body;
        for (std::size_t i = 0; i < length; ++i) {
          double value;
          if (ascii) {
            if (!next_ascii(value)) throw short_body;
          } else if (take) {
            value = read_binary(p, prop.type, swap);
            p += value_size;
          } else {
            p += value_size;
            continue;
          }
          if (take) {
            if (!(value >= 0.0 && value < static_cast<double>(vertex_count)))
              throw MeshImportError(name + " is damaged: a face refers to a vertex that does not exist.");
            body.face_indices.push_back(static_cast<vtkIdType>(value));
          }
        }
        if (take) body.face_offsets.push_back(static_cast<vtkIdType>(body.face_indices.size()));
      }
    }
  }
  return body;
}

Mesh read_ply(const MappedFile& file, const std::string& name) {
  const PlyHeader header = parse_ply_header(file, name);
  PlyBody body = read_ply_body(file, header, name);

  auto mesh = Mesh::New();
  auto& vc = body.vertex_columns;
  const PlyElement* vertex = nullptr;
  for (const PlyElement& e : header.elements)
    if (e.name == "vertex") {
      vertex = &e;
      break;
    }
  if (!vertex || !vc.count("x") || !vc.count("y") || !vc.count("z")) {
    mesh->SetPoints(vtkSmartPointer<vtkPoints>::New());
    mesh->SetPolys(vtkSmartPointer<vtkCellArray>::New());
    return mesh;
  }
  const std::size_t n = vc["x"].size();
  // Coordinates stored as doubles in a plain vertex element keep their full
  // precision; otherwise they are held as 32-bit floats.
  auto type_of = [&](const std::string& prop_name) {
    for (const PlyProperty& prop : vertex->properties)
      if (!prop.list && prop.name == prop_name) return prop.type;
    return PlyType::F32;
  };
  const bool plain = &header.elements.front() == vertex &&
                     std::none_of(vertex->properties.begin(), vertex->properties.end(),
                                  [](const PlyProperty& p) { return p.list; });
  const bool full_precision =
      plain && type_of("x") == PlyType::F64 && type_of("y") == PlyType::F64 && type_of("z") == PlyType::F64;
  auto points = vtkSmartPointer<vtkPoints>::New();
  if (full_precision) {
    std::vector<double> xyz(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
      xyz[3 * i] = vc["x"][i];
      xyz[3 * i + 1] = vc["y"][i];
      xyz[3 * i + 2] = vc["z"][i];
    }
    points->SetData(make_array<vtkDoubleArray>("Points", 3, xyz));
  } else {
    std::vector<float> xyz(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
      xyz[3 * i] = static_cast<float>(vc["x"][i]);
      xyz[3 * i + 1] = static_cast<float>(vc["y"][i]);
      xyz[3 * i + 2] = static_cast<float>(vc["z"][i]);
    }
    points->SetData(make_array<vtkFloatArray>("Points", 3, xyz));
  }
  mesh->SetPoints(points);

  auto interleave_float = [](std::initializer_list<const std::vector<double>*> columns, std::size_t rows) {
    std::vector<float> out;
    out.reserve(rows * columns.size());
    for (std::size_t i = 0; i < rows; ++i)
      for (const auto* c : columns) out.push_back(static_cast<float>((*c)[i]));
    return out;
  };
  // Colour values are taken as 8-bit values (clipped; fractions dropped).
  auto colour_array = [](std::map<std::string, std::vector<double>>& columns, std::size_t rows)
      -> vtkSmartPointer<vtkUnsignedCharArray> {
    if (!columns.count("red") || !columns.count("green") || !columns.count("blue")) return nullptr;
    std::vector<const std::vector<double>*> use = {&columns["red"], &columns["green"], &columns["blue"]};
    if (columns.count("alpha")) use.push_back(&columns["alpha"]);
    std::vector<std::uint8_t> values;
    values.reserve(rows * use.size());
    for (std::size_t i = 0; i < rows; ++i)
      for (const auto* c : use) {
        const double v = (*c)[i];
        values.push_back(!(v > 0.0) ? 0 : v >= 255.0 ? 255 : static_cast<std::uint8_t>(v));
      }
    return make_array<vtkUnsignedCharArray>(use.size() == 4 ? "RGBA" : "RGB", static_cast<int>(use.size()), values);
  };
  vtkPointData* pd = mesh->GetPointData();
  if (vc.count("nx") && vc.count("ny") && vc.count("nz"))
    pd->SetNormals(make_array<vtkFloatArray>("Normals", 3, interleave_float({&vc["nx"], &vc["ny"], &vc["nz"]}, n)));
  if (auto colours = colour_array(vc, n)) pd->SetScalars(colours);
  if (vc.count("u") && vc.count("v"))
    pd->SetTCoords(make_array<vtkFloatArray>("TCoords", 2, interleave_float({&vc["u"], &vc["v"]}, n)));
  else if (vc.count("texture_u") && vc.count("texture_v"))
    pd->SetTCoords(
        make_array<vtkFloatArray>("TCoords", 2, interleave_float({&vc["texture_u"], &vc["texture_v"]}, n)));

  mesh->SetPolys(make_cells(body.face_offsets, body.face_indices));
  const std::size_t m = body.face_offsets.size() - 1;
  if (m > 0)
    if (auto colours = colour_array(body.face_columns, m)) mesh->GetCellData()->AddArray(colours);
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

bool all_triangles(vtkPolyData* mesh) {
  vtkCellArray* polys = mesh->GetPolys();
  const vtkIdType m = polys->GetNumberOfCells();
  if (polys->GetNumberOfConnectivityIds() != 3 * m) return false;
  for (vtkIdType i = 0; i < m; ++i)
    if (polys->GetCellSize(i) != 3) return false;
  return true;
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
    else mesh = read_stl(file);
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

  for (vtkCellArray* cells : {mesh->GetVerts(), mesh->GetLines(), mesh->GetPolys()}) {
    if (!cells) continue;
    vtkDataArray* conn = cells->GetConnectivityArray();
    bool inside = true;
    if (auto* ids = vtkIdTypeArray::FastDownCast(conn)) {
      const vtkIdType* v = ids->GetPointer(0);
      for (vtkIdType i = 0, e = ids->GetNumberOfValues(); i < e; ++i) inside &= v[i] >= 0 && v[i] < n;
    } else {
      for (vtkIdType i = 0, e = conn->GetNumberOfValues(); i < e; ++i) {
        const double v = conn->GetComponent(i, 0);
        inside &= v >= 0 && v < n;
      }
    }
    if (!inside) throw MeshImportError(name + " is damaged: a face refers to a vertex that does not exist.");
  }

  const vtkIdType strays = mesh->GetNumberOfVerts() + mesh->GetNumberOfLines();
  if (strays > 0) {
    mesh = drop_strays(mesh);
    result.warnings.push_back("Ignored " + count_text(strays) +
                              " stray point/line elements; only surface faces were imported.");
  }
  if (!all_triangles(mesh)) {
    result.warnings.push_back("Polygons with more than three sides were split into triangles.");
    const QuietVtk quiet;
    auto triangulate = vtkSmartPointer<vtkTriangleFilter>::New();
    triangulate->SetInputData(mesh);
    triangulate->Update();
    mesh = Mesh::New();
    mesh->ShallowCopy(triangulate->GetOutput());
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

// Vertex normals as VTK's normals filter gives them without splitting, reordering
// or orienting: the normalised sum of the unit normals of the triangles at a point.
PointArray vertex_normals(const PointArray& points, const TriangleArray& faces) {
  PointArray normals = PointArray::Zero(points.rows(), 3);
  for (Eigen::Index t = 0; t < faces.rows(); ++t) {
    const Eigen::Vector3d a = points.row(faces(t, 0)), b = points.row(faces(t, 1)), c = points.row(faces(t, 2));
    Eigen::Vector3d nrm = (b - a).cross(c - a);
    const double length = nrm.norm();
    if (length > 0) nrm /= length;
    for (int k = 0; k < 3; ++k) normals.row(faces(t, k)) += nrm.transpose();
  }
  for (Eigen::Index i = 0; i < normals.rows(); ++i) {
    const double length = normals.row(i).norm();
    if (length > 0) normals.row(i) /= length;
  }
  return normals;
}

template <class T>
void put(char*& p, T value) {
  std::memcpy(p, &value, sizeof value);  // the writers run on little-endian machines
  p += sizeof value;
}

void write_stl(const fs::path& path, const PointArray& points, const TriangleArray& faces) {
  const Eigen::Index m = faces.rows();
  if (m > static_cast<Eigen::Index>(UINT32_MAX))
    throw MeshExportError("STL files cannot hold more than 4,294,967,295 triangles");
  std::string bytes(84 + 50 * static_cast<std::size_t>(m), '\0');
  // The header must not begin with "solid", or readers may take the file for text.
  const std::string header = "Binary STL written by Tovrik";
  std::memcpy(bytes.data(), header.data(), header.size());
  char* p = bytes.data() + 80;
  put(p, static_cast<std::uint32_t>(m));
#pragma omp parallel for schedule(static) if (m > 100000)
  for (Eigen::Index t = 0; t < m; ++t) {
    char* q = bytes.data() + 84 + 50 * t;
    const Eigen::Vector3d a = points.row(faces(t, 0)), b = points.row(faces(t, 1)), c = points.row(faces(t, 2));
    Eigen::Vector3d nrm = (b - a).cross(c - a);
    const double length = nrm.norm();
    nrm = length > 0 ? Eigen::Vector3d(nrm / length) : Eigen::Vector3d::Zero();  // no area: no direction
    const Eigen::Vector3d* rows[] = {&nrm, &a, &b, &c};
    for (const Eigen::Vector3d* v : rows)
      for (int k = 0; k < 3; ++k) put(q, static_cast<float>((*v)[k]));
    put(q, std::uint16_t{0});
  }
  atomic_write(path, bytes);
}

}  // namespace

void write_obj(const fs::path& path, vtkPolyData* mesh, const PointArray& points, const TriangleArray& faces,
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

void write_ply(const fs::path& path, vtkPolyData* mesh, const PointArray& points, const TriangleArray& faces,
               const PointArray& normals) {
  const Eigen::Index n = points.rows(), m = faces.rows();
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
  std::string bytes(header.size() + vertex_size * static_cast<std::size_t>(n) + 13 * static_cast<std::size_t>(m), '\0');
  std::memcpy(bytes.data(), header.data(), header.size());
  char* const body = bytes.data() + header.size();
#pragma omp parallel for schedule(static) if (n > 100000)
  for (Eigen::Index i = 0; i < n; ++i) {
    char* p = body + vertex_size * static_cast<std::size_t>(i);
    for (int k = 0; k < 3; ++k) {
      if (wide) put(p, points(i, k));
      else put(p, static_cast<float>(points(i, k)));
    }
    for (int k = 0; k < 3; ++k) put(p, static_cast<float>(normals(i, k)));
    if (colours)
      for (int k = 0; k < (alpha ? 4 : 3); ++k) put(p, (*colours)(i, k));
    if (uvs)
      for (int k = 0; k < 2; ++k) put(p, static_cast<float>((*uvs)(i, k)));
  }
  char* const face_body = body + vertex_size * static_cast<std::size_t>(n);
#pragma omp parallel for schedule(static) if (m > 100000)
  for (Eigen::Index t = 0; t < m; ++t) {
    char* p = face_body + 13 * static_cast<std::size_t>(t);
    put(p, std::uint8_t{3});
    for (int k = 0; k < 3; ++k) put(p, static_cast<std::int32_t>(faces(t, k)));
  }
  atomic_write(path, bytes);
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

  MeshBuffers placed;
  {
    // Only the triangles: vertex and line cells a filter passed on are not surface.
    auto surface = Mesh::New();
    surface->SetPoints(triangles->GetPoints());
    surface->SetPolys(triangles->GetPolys());
    placed = to_buffers(surface);
  }
  if (transform) {
    const Eigen::Matrix3d r = transform->topLeftCorner<3, 3>();
    const Eigen::RowVector3d t = transform->topRightCorner<3, 1>().transpose();
    placed.points = ((placed.points * r.transpose()).rowwise() + t).eval();
    if (r.determinant() < 0) placed.triangles.col(0).swap(placed.triangles.col(2));
  }
  if (scale != 1.0) placed.points *= scale;

  if (suffix == ".stl") {
    write_stl(path, placed.points, placed.triangles);
    return;
  }
  const PointArray normals = vertex_normals(placed.points, placed.triangles);
  if (suffix == ".obj") write_obj(path, triangles, placed.points, placed.triangles, normals);
  else write_ply(path, triangles, placed.points, placed.triangles, normals);
}

}  // namespace tovrik
