#include "tovrik/topology.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <Eigen/Geometry>
#include <vtkCellArray.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkTypeInt32Array.h>
#include <vtkTypeInt64Array.h>

#include "tovrik/parallel.h"
#include "tovrik/scratch.h"
#include "tovrik/union_find.h"

namespace tovrik {

namespace {

// Edge keys must stay unique in 64 bits, and a higher id with one direction bit must
// fit in 32.
constexpr std::int64_t _MAX_KEY_POINTS = std::int64_t{1} << 31;

void _check_point_count(std::int64_t n_points) {
  if (n_points < 0) throw std::invalid_argument("The number of points cannot be negative");
  if (n_points > _MAX_KEY_POINTS)
    throw std::invalid_argument("Too many points for 64-bit edge keys: " +
                                std::to_string(n_points));
}

// Corner pairs of the three key blocks: a→b, b→c, c→a.
constexpr int _SLOT_FROM[3] = {0, 1, 2};
constexpr int _SLOT_TO[3] = {1, 2, 0};

template <class Cell>
void _read_cells(const Cell* offsets, const Cell* connectivity,
                 TriangleArray& out) {
  const std::int64_t m = out.rows();
  for (std::int64_t i = 0; i <= m; ++i)
    if (static_cast<std::int64_t>(offsets[i]) != 3 * i)
      throw std::invalid_argument("The mesh has polygons that are not triangles");
  std::int64_t* dst = out.data();
  for (std::int64_t i = 0; i < 3 * m; ++i) dst[i] = static_cast<std::int64_t>(connectivity[i]);
}

struct _XId {
  std::uint64_t key;  // the X coordinate as an order-preserving integer
  std::int64_t id;
};

struct _Position {
  double x, y, z;
  std::int64_t id;
};

// An unsigned integer that sorts as the double does, −0 and +0 as one value.
std::uint64_t _order_key(double value) {
  if (value == 0) value = 0.0;
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

// A stable least-significant-digit radix sort of the first `count` records by key,
// 16-bit digits; a digit that every record shares is skipped.
void _radix_sort_by_key(ScratchArray<_XId>& records, std::size_t count) {
  constexpr int DIGIT_BITS = 16;
  constexpr std::size_t BUCKETS = std::size_t{1} << DIGIT_BITS;
  if (count < 2) return;
  // Below a few thousand records a comparison sort is faster than clearing the
  // counts of every pass.
  if (count < 4096) {
    std::stable_sort(records.data(), records.data() + count, [](const _XId& l, const _XId& r) { return l.key < r.key; });
    return;
  }
  ScratchArray<_XId> other(count);
  std::vector<std::size_t> start(BUCKETS);
  _XId* src = records.data();
  _XId* dst = other.data();
  for (int shift = 0; shift < 64; shift += DIGIT_BITS) {
    std::fill(start.begin(), start.end(), 0);
    for (std::size_t i = 0; i < count; ++i) ++start[(src[i].key >> shift) & (BUCKETS - 1)];
    if (start[(src[0].key >> shift) & (BUCKETS - 1)] == count) continue;
    std::size_t sum = 0;
    for (std::size_t& c : start) {
      const std::size_t here = c;
      c = sum;
      sum += here;
    }
    for (std::size_t i = 0; i < count; ++i) dst[start[(src[i].key >> shift) & (BUCKETS - 1)]++] = src[i];
    std::swap(src, dst);
  }
  if (src != records.data()) std::copy(src, src + count, records.data());
}

// The out-of-range error of an id outside 0 … n_points−1 among `count` ids.
template <class Id>
void _validate_ids(const Id* ids, std::int64_t count, std::int64_t n_points) {
  if (count <= 0) return;
  std::int64_t lo = ids[0], hi = ids[0];
  for (std::int64_t i = 1; i < count; ++i) {
    lo = std::min<std::int64_t>(lo, ids[i]);
    hi = std::max<std::int64_t>(hi, ids[i]);
  }
  if (lo < 0 || hi >= n_points)
    throw std::out_of_range("Triangle vertex index " + std::to_string(lo < 0 ? lo : hi) +
                            " is out of range for a mesh with " + std::to_string(n_points) +
                            " points");
}

bool _has_nan(const PointArray& points, Eigen::Index i) {
  return std::isnan(points(i, 0)) || std::isnan(points(i, 1)) || std::isnan(points(i, 2));
}

}  // namespace

TriangleArray faces_of(vtkPolyData* mesh) {
  vtkCellArray* polys = mesh ? mesh->GetPolys() : nullptr;
  const std::int64_t m = polys ? polys->GetNumberOfCells() : 0;
  TriangleArray out(m, 3);
  if (m == 0) return out;
  if (polys->GetNumberOfConnectivityIds() != 3 * m)
    throw std::invalid_argument("The mesh has polygons that are not triangles");
  if (polys->IsStorage64Bit()) {
    _read_cells(polys->GetOffsetsArray64()->GetPointer(0),
                polys->GetConnectivityArray64()->GetPointer(0), out);
  } else {
    _read_cells(polys->GetOffsetsArray32()->GetPointer(0),
                polys->GetConnectivityArray32()->GetPointer(0), out);
  }
  return out;
}

void validate_faces(const TriangleArray& faces, std::int64_t n_points) {
  _validate_ids(faces.data(), faces.size(), n_points);
}

void validate_cells(vtkPolyData* mesh) {
  if (!mesh) return;
  const std::int64_t n = mesh->GetNumberOfPoints();
  for (vtkCellArray* cells : {mesh->GetVerts(), mesh->GetLines(), mesh->GetPolys(), mesh->GetStrips()}) {
    if (!cells || cells->GetNumberOfConnectivityIds() == 0) continue;
    if (cells->IsStorage64Bit()) {
      vtkTypeInt64Array* ids = cells->GetConnectivityArray64();
      _validate_ids(ids->GetPointer(0), ids->GetNumberOfValues(), n);
    } else {
      vtkTypeInt32Array* ids = cells->GetConnectivityArray32();
      _validate_ids(ids->GetPointer(0), ids->GetNumberOfValues(), n);
    }
  }
}

bool finite_points(vtkPolyData* mesh) {
  vtkPoints* points = mesh ? mesh->GetPoints() : nullptr;
  if (!points || points->GetNumberOfPoints() == 0) return true;
  vtkDataArray* data = points->GetData();
  const std::int64_t count = 3 * points->GetNumberOfPoints();
  auto all_finite = [count](const auto* values) {
    // Summing 0 × value stays 0 exactly when every value is finite; one pass, no branch.
    double sum = 0.0;
    for (std::int64_t i = 0; i < count; ++i) sum += 0.0 * static_cast<double>(values[i]);
    return sum == 0.0;
  };
  if (auto* d = vtkDoubleArray::FastDownCast(data)) return all_finite(d->GetPointer(0));
  if (auto* f = vtkFloatArray::FastDownCast(data)) return all_finite(f->GetPointer(0));
  for (vtkIdType i = 0; i < points->GetNumberOfPoints(); ++i)
    for (int c = 0; c < 3; ++c)
      if (!std::isfinite(data->GetComponent(i, c))) return false;
  return true;
}

std::string invalid_coordinates(const std::string& subject) {
  return subject + " has vertices with invalid coordinates";
}

void validate_coordinates(vtkPolyData* mesh, const std::string& subject) {
  if (!finite_points(mesh)) throw std::invalid_argument(invalid_coordinates(subject));
}

void validate_mesh(vtkPolyData* mesh, const std::string& subject) {
  validate_cells(mesh);
  validate_coordinates(mesh, subject);
}

IdArray edge_keys(const TriangleArray& faces, std::int64_t n_points, bool directed) {
  _check_point_count(n_points);
  validate_faces(faces, n_points);
  const std::int64_t m = faces.rows();
  const std::int64_t base = std::max<std::int64_t>(n_points, 1);
  IdArray keys(3 * m);
  for (int slot = 0; slot < 3; ++slot) {
    std::int64_t* out = keys.data() + slot * m;
    const int from = _SLOT_FROM[slot], to = _SLOT_TO[slot];
    for (std::int64_t t = 0; t < m; ++t) {
      std::int64_t a = faces(t, from), b = faces(t, to);
      if (!directed && b < a) std::swap(a, b);
      out[t] = a * base + b;
    }
  }
  return keys;
}

namespace {

// Below this many triangles the edge table is built on the calling thread.
constexpr std::int64_t _PARALLEL_FACES = 50000;

// Sorts a small run in place (insertion sort; groups are a handful of uses except
// at the hub of a fan).
void _sort_run(std::uint64_t* first, std::uint64_t* last) {
  if (last - first > 24) {
    std::sort(first, last);
    return;
  }
  for (std::uint64_t* i = first + 1; i < last; ++i) {
    const std::uint64_t value = *i;
    std::uint64_t* j = i;
    for (; j > first && *(j - 1) > value; --j) *j = *(j - 1);
    *j = value;
  }
}

// A use's packed entry: the edge's higher id, the use (3 × triangle + corner slot)
// and whether the triangle runs the edge from the higher id to the lower one.
std::uint64_t _pack(std::uint64_t hi, std::int64_t use, bool reversed) {
  return hi << 32 | static_cast<std::uint64_t>(use) << 1 | static_cast<std::uint64_t>(reversed);
}

// The other end of use u (corner slot u mod 3 runs to the next corner).
std::int64_t _next_corner(std::int64_t u) { return u % 3 == 2 ? u - 2 : u + 1; }

// The counting sort of the edge table on the calling thread: `start` receives the
// group offsets (n + 1), `packed` the uses, each group in (higher id, use) order.
void _group_uses_serial(const std::int64_t* ids, std::int64_t m, std::int64_t n, std::uint64_t* start,
                        std::uint64_t* packed) {
  std::fill(start, start + n + 1, std::uint64_t{0});
  // How many uses each lower id has, counted one place up, so that the running sum
  // turns the counts into start offsets.
  for (std::int64_t u = 0; u < 3 * m; ++u) ++start[std::min(ids[u], ids[_next_corner(u)]) + 1];
  for (std::int64_t v = 0; v < n; ++v) start[v + 1] += start[v];
  ScratchArray<std::uint64_t> cursor(static_cast<std::size_t>(n));
  std::uint64_t* next = cursor.data();
  std::copy(start, start + n, next);
  // Uses in ascending order, so that each group is already in use order and only
  // needs ordering by the higher id.
  for (std::int64_t u = 0; u < 3 * m; ++u) {
    const std::int64_t a = ids[u], c = ids[_next_corner(u)];
    const bool reversed = c < a;
    packed[next[reversed ? c : a]++] = _pack(static_cast<std::uint64_t>(reversed ? a : c), u, reversed);
  }
  for (std::int64_t v = 0; v < n; ++v) _sort_run(packed + start[v], packed + start[v + 1]);
}

// The same spread over every core, as a two-level radix sort in two parallel passes
// and without atomics. First each block of triangles sorts its own uses by lower-id
// range into its own slots of `buckets` (the slots its uses have in the table); then
// each range gathers its uses from every block and sorts them by lower id into its
// place in the table, in memory a few hundred kilobytes large, and orders each group.
void _group_uses_parallel(const std::int64_t* ids, std::int64_t m, std::int64_t n, std::uint64_t* start,
                          std::uint64_t* packed, ScratchArray<std::uint64_t>& buckets) {
  constexpr std::int64_t MAX_RANGES = 256;
  int bits = 0;
  while ((std::int64_t{1} << bits) * MAX_RANGES < n) ++bits;
  const std::int64_t ranges = ((n - 1) >> bits) + 1;
  const std::int64_t blocks = std::clamp<std::int64_t>(m / 8192, 1, 4 * parallel_threads());
  const std::int64_t per_block = (m + blocks - 1) / blocks;
  const ParallelOptions one_round{1, 0, blocks + ranges};
  std::uint64_t* bucket = buckets.data();
  // Per block and range: where its uses of that range begin in `buckets`, and how
  // many there are.
  std::vector<std::uint64_t> first(static_cast<std::size_t>(blocks * ranges));
  std::vector<std::uint64_t> count(static_cast<std::size_t>(blocks * ranges), 0);
  parallel_for(
      blocks,
      [&](std::int64_t b0, std::int64_t b1) {
        for (std::int64_t b = b0; b < b1; ++b) {
          std::uint64_t* counts = count.data() + b * ranges;
          std::uint64_t* next = first.data() + b * ranges;
          const std::int64_t begin = 3 * std::min(m, b * per_block), end = 3 * std::min(m, (b + 1) * per_block);
          for (std::int64_t u = begin; u < end; ++u) ++counts[std::min(ids[u], ids[_next_corner(u)]) >> bits];
          std::uint64_t at = static_cast<std::uint64_t>(begin);
          for (std::int64_t r = 0; r < ranges; ++r) {
            next[r] = at;
            at += counts[r];
          }
          for (std::int64_t u = begin; u < end; ++u) {
            const std::int64_t a = ids[u], c = ids[_next_corner(u)];
            const bool reversed = c < a;
            bucket[next[(reversed ? c : a) >> bits]++] = _pack(static_cast<std::uint64_t>(reversed ? a : c), u, reversed);
          }
          for (std::int64_t r = 0; r < ranges; ++r) next[r] -= counts[r];
        }
      },
      {}, one_round);
  // Where each range's uses go in the table: ranges in order.
  std::vector<std::uint64_t> range_start(static_cast<std::size_t>(ranges + 1), 0);
  for (std::int64_t r = 0; r < ranges; ++r) {
    std::uint64_t size = 0;
    for (std::int64_t b = 0; b < blocks; ++b) size += count[static_cast<std::size_t>(b * ranges + r)];
    range_start[static_cast<std::size_t>(r + 1)] = range_start[static_cast<std::size_t>(r)] + size;
  }
  parallel_for(
      ranges,
      [&](std::int64_t r0, std::int64_t r1) {
        std::vector<std::uint64_t> offset;
        for (std::int64_t r = r0; r < r1; ++r) {
          const std::int64_t v0 = r << bits, v1 = std::min(n, (r + 1) << bits);
          const std::uint64_t base = range_start[static_cast<std::size_t>(r)];
          auto lower = [&](std::uint64_t entry) {
            const std::int64_t u = static_cast<std::int64_t>((entry & 0xffffffffu) >> 1);
            return (entry & 1u) ? ids[_next_corner(u)] : ids[u];
          };
          // Blocks in order, each in use order: every group receives its uses in
          // ascending use order.
          auto each = [&](auto&& f) {
            for (std::int64_t b = 0; b < blocks; ++b) {
              const std::size_t k = static_cast<std::size_t>(b * ranges + r);
              for (std::uint64_t i = first[k], end = first[k] + count[k]; i < end; ++i) f(bucket[i]);
            }
          };
          offset.assign(static_cast<std::size_t>(v1 - v0 + 1), 0);
          each([&](std::uint64_t entry) { ++offset[static_cast<std::size_t>(lower(entry) - v0 + 1)]; });
          for (std::int64_t v = 0; v < v1 - v0; ++v) offset[v + 1] += offset[v];
          for (std::int64_t v = v0; v < v1; ++v) start[v] = base + offset[static_cast<std::size_t>(v - v0)];
          each([&](std::uint64_t entry) { packed[base + offset[static_cast<std::size_t>(lower(entry) - v0)]++] = entry; });
          // offset[v − v0] is now the end of group v (start[v1] belongs to the next range).
          for (std::int64_t v = v0; v < v1; ++v)
            _sort_run(packed + start[v], packed + base + offset[static_cast<std::size_t>(v - v0)]);
        }
      },
      {}, one_round);
  start[n] = static_cast<std::uint64_t>(3 * m);
}

}  // namespace

EdgeUses::EdgeUses(const TriangleArray& faces, std::int64_t n_points)
    : points_(n_points), faces_(faces.rows()) {
  _check_point_count(n_points);
  if (3 * faces_ >= (std::int64_t{1} << 31))
    throw std::invalid_argument("Too many triangles for the edge table: " + std::to_string(faces_));
  start_ = ScratchArray<std::uint64_t>(static_cast<std::size_t>(n_points) + 1);
  packed_ = ScratchArray<std::uint64_t>(static_cast<std::size_t>(3 * faces_));
  if (faces_ >= _PARALLEL_FACES && parallel_threads() > 1) {
    ScratchArray<std::uint64_t> buckets(static_cast<std::size_t>(3 * faces_));
    _group_uses_parallel(faces.data(), faces_, n_points, start_.data(), packed_.data(), buckets);
  } else {
    _group_uses_serial(faces.data(), faces_, n_points, start_.data(), packed_.data());
  }
}

std::pair<std::int64_t, std::int64_t> EdgeUses::find(std::int64_t a, std::int64_t b) const {
  const std::int64_t lo = std::min(a, b), hi = std::max(a, b);
  const std::uint64_t* first = packed_.data() + start_[lo];
  const std::uint64_t* last = packed_.data() + start_[lo + 1];
  const std::uint64_t key = static_cast<std::uint64_t>(hi) << 32;
  const std::uint64_t* from = std::lower_bound(first, last, key);
  const std::uint64_t* to = std::lower_bound(from, last, key + (std::uint64_t{1} << 32));
  return {from - packed_.data(), to - from};
}

EdgeUses edge_uses(const TriangleArray& faces, std::int64_t n) { return EdgeUses(faces, n); }

EdgeStats edge_stats(const EdgeUses& uses, const Mask* skip) {
  EdgeStats stats;
  const std::int64_t n = uses.points();
  // Vertex ranges are counted on their own and joined in range order, so the
  // boundary comes out in ascending key order whatever the number of threads. A
  // first pass counts; a second writes each range's boundary edges straight into
  // its place in the result, and only in ranges that have some.
  constexpr std::int64_t RANGE = 16384;
  const std::int64_t ranges = (n + RANGE - 1) / RANGE;
  const ParallelOptions by_range{RANGE, 4 * RANGE, 16};
  auto uses_of = [&](std::int64_t first, std::int64_t count, std::int64_t& forward, std::int64_t& backward) {
    forward = backward = 0;
    for (std::int64_t i = first; i < first + count; ++i) {
      if (skip && (*skip)[uses.face(i)]) continue;
      (uses.reversed(i) ? backward : forward) += 1;
    }
  };
  std::vector<std::int64_t> open(static_cast<std::size_t>(ranges + 1), 0);
  std::vector<std::int64_t> non_manifold(static_cast<std::size_t>(ranges), 0);
  std::vector<char> inconsistent(static_cast<std::size_t>(ranges), 0);
  parallel_for(
      n,
      [&](std::int64_t b, std::int64_t e) {
        const std::size_t r = static_cast<std::size_t>(b / RANGE);
        std::int64_t boundary = 0, many = 0;
        bool twice = false;
        for_each_edge(
            uses,
            [&](std::int64_t, std::int64_t, std::int64_t first, std::int64_t count) {
              std::int64_t forward, backward;
              uses_of(first, count, forward, backward);
              const std::int64_t used = forward + backward;
              boundary += used == 1;
              many += used > 2;
              twice = twice || forward > 1 || backward > 1;
            },
            b, e);
        open[r + 1] = boundary;
        non_manifold[r] = many;
        inconsistent[r] = twice;
      },
      {}, by_range);
  for (std::int64_t r = 0; r < ranges; ++r) {
    open[static_cast<std::size_t>(r + 1)] += open[static_cast<std::size_t>(r)];
    stats.non_manifold += non_manifold[static_cast<std::size_t>(r)];
    if (inconsistent[static_cast<std::size_t>(r)]) stats.consistent = false;
  }
  resize_for_fill(stats.boundary, static_cast<Eigen::Index>(open[static_cast<std::size_t>(ranges)]), Eigen::Index{2});
  if (stats.boundary.rows() == 0) return stats;
  std::int64_t* rows = stats.boundary.data();
  parallel_for(
      n,
      [&](std::int64_t b, std::int64_t e) {
        const std::size_t r = static_cast<std::size_t>(b / RANGE);
        if (open[r + 1] == open[r]) return;
        std::int64_t* out = rows + 2 * open[r];
        for_each_edge(
            uses,
            [&](std::int64_t lo, std::int64_t hi, std::int64_t first, std::int64_t count) {
              std::int64_t forward, backward;
              uses_of(first, count, forward, backward);
              if (forward + backward != 1) return;
              *out++ = lo;
              *out++ = hi;
            },
            b, e);
      },
      {}, by_range);
  return stats;
}

EdgeStats edge_stats(const TriangleArray& faces, std::int64_t n_points) {
  _check_point_count(n_points);
  validate_faces(faces, n_points);
  return edge_stats(EdgeUses(faces, n_points));
}

namespace {

// From this many points on, welded_ids runs on every core.
constexpr std::int64_t _PARALLEL_WELD = 100000;

// A hash of a position that is the same for +0 and −0.
std::uint64_t _position_hash(const PointArray& points, std::int64_t i) {
  auto mix = [](std::uint64_t h) {
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebull;
    return h ^ (h >> 31);
  };
  std::uint64_t h = 0;
  for (int c = 0; c < 3; ++c) {
    double value = points(i, c);
    if (value == 0) value = 0.0;
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    h = mix(h ^ bits);
  }
  return h;
}

// welded_ids on every core: a hash table of ids keyed by position, in which every
// vertex lowers its position's slot to its own id (an atomic minimum), so each slot
// ends at the lowest id at its position whatever the order of the inserts; then
// every vertex reads its position's slot. Vertices with a coordinate that is not a
// number keep their own id.
void _welded_ids_parallel(const PointArray& points, IdArray& out) {
  const std::int64_t n = points.rows();
  std::size_t size = 1024;
  while (size < 2 * static_cast<std::size_t>(n)) size <<= 1;
  const std::size_t mask = size - 1;
  ScratchArray<std::int64_t> table(size);
  const ParallelOptions options{16384, 0, 4};
  parallel_for(
      static_cast<std::int64_t>(size),
      [&](std::int64_t b, std::int64_t e) { std::fill(table.data() + b, table.data() + e, std::int64_t{-1}); }, {},
      options);
  auto same = [&](std::int64_t i, std::int64_t j) {
    return points(i, 0) == points(j, 0) && points(i, 1) == points(j, 1) && points(i, 2) == points(j, 2);
  };
  parallel_for(
      n,
      [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) {
          if (_has_nan(points, i)) continue;
          for (std::size_t h = _position_hash(points, i) & mask;; h = (h + 1) & mask) {
            std::atomic_ref<std::int64_t> slot(table[h]);
            std::int64_t held = slot.load(std::memory_order_relaxed);
            // A failed exchange reloads `held`; a slot, once taken, only ever holds
            // ids of one position.
            while (held < 0 && !slot.compare_exchange_weak(held, i, std::memory_order_relaxed)) {
            }
            if (held < 0) break;
            if (!same(held, i)) continue;
            while (i < held && !slot.compare_exchange_weak(held, i, std::memory_order_relaxed)) {
            }
            break;
          }
        }
      },
      {}, options);
  parallel_for(
      n,
      [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) {
          if (_has_nan(points, i)) {
            out[i] = i;
            continue;
          }
          std::size_t h = _position_hash(points, i) & mask;
          while (!same(table[h], i)) h = (h + 1) & mask;
          out[i] = table[h];
        }
      },
      {}, options);
}

}  // namespace

IdArray welded_ids(const PointArray& points) {
  const std::int64_t n = points.rows();
  IdArray out;
  resize_for_fill(out, n, Eigen::Index{1});
  if (n >= _PARALLEL_WELD && parallel_threads() > 1) {
    _welded_ids_parallel(points, out);
    return out;
  }
  for (std::int64_t i = 0; i < n; ++i) out[i] = i;
  if (n < 2) return out;

  // 1. Every vertex with a number in each coordinate, ordered by X; ties keep id
  //    order (the radix sort is stable). Only vertices whose X equals a neighbour's
  //    can share a position.
  ScratchArray<_XId> by_x(static_cast<std::size_t>(n));
  std::size_t count = 0;
  for (std::int64_t i = 0; i < n; ++i)
    if (!_has_nan(points, i)) by_x[count++] = _XId{_order_key(points(i, 0)), i};
  _radix_sort_by_key(by_x, count);

  // 2. Within each run of equal X (ascending ids), order by Y, Z, then id; each run
  //    of equal positions maps to its first, lowest id. This is the order a stable
  //    sort of all candidates by X, Y and Z gives, one small group at a time.
  std::vector<_Position> group;
  for (std::size_t k = 0; k < count;) {
    std::size_t j = k + 1;
    while (j < count && by_x[j].key == by_x[k].key) ++j;
    if (j - k > 1) {
      group.clear();
      for (std::size_t g = k; g < j; ++g) {
        const std::int64_t i = by_x[g].id;
        group.push_back({points(i, 0), points(i, 1), points(i, 2), i});
      }
      std::sort(group.begin(), group.end(), [](const _Position& l, const _Position& r) {
        if (l.y != r.y) return l.y < r.y;
        if (l.z != r.z) return l.z < r.z;
        return l.id < r.id;
      });
      std::size_t start = 0;
      for (std::size_t g = 1; g < group.size(); ++g) {
        if (group[g].y == group[start].y && group[g].z == group[start].z) {
          out[group[g].id] = group[start].id;
        } else {
          start = g;
        }
      }
    }
    k = j;
  }
  return out;
}

namespace {

// The sum of term(t) over all triangles: fixed chunks summed in chunk order, so the
// total is the same whatever the number of threads.
template <class Term>
double _sum_over_faces(std::int64_t m, Term&& term) {
  constexpr std::int64_t GRAIN = 8192;
  std::vector<double> partial(static_cast<std::size_t>((m + GRAIN - 1) / GRAIN), 0.0);
  parallel_for(
      m,
      [&](std::int64_t begin, std::int64_t end) {
        double s = 0.0;
        for (std::int64_t t = begin; t < end; ++t) s += term(t);
        partial[begin / GRAIN] = s;
      },
      {}, ParallelOptions{GRAIN, 20000, m / GRAIN + 1});
  double total = 0.0;
  for (double s : partial) total += s;
  return total;
}

}  // namespace

double surface_area(const PointArray& points, const TriangleArray& faces) {
  return 0.5 * _sum_over_faces(faces.rows(), [&](std::int64_t t) {
    const Eigen::Vector3d a = points.row(faces(t, 0)), b = points.row(faces(t, 1)), c = points.row(faces(t, 2));
    return (b - a).cross(c - a).norm();
  });
}

double signed_volume(const PointArray& points, const TriangleArray& faces) {
  return _sum_over_faces(faces.rows(), [&](std::int64_t t) {
           const Eigen::Vector3d a = points.row(faces(t, 0)), b = points.row(faces(t, 1)),
                                 c = points.row(faces(t, 2));
           return a.dot(b.cross(c));
         }) /
         6.0;
}

IdArray vertex_parts(const TriangleArray& faces, std::int64_t n_points, std::int64_t* count) {
  validate_faces(faces, n_points);
  const Eigen::Index m = faces.rows();
  IdArray labels(m);
  if (count) *count = 0;
  if (m == 0) return labels;
  // Vertices joined through the links a–b and b–c of every triangle (enough to join
  // its three corners); a triangle's part is its first corner's set.
  UnionFind sets(n_points);
  for (Eigen::Index t = 0; t < m; ++t) {
    sets.unite(faces(t, 0), faces(t, 1));
    sets.unite(faces(t, 1), faces(t, 2));
  }
  // Parts numbered in the order of their first triangle.
  ScratchArray<std::int64_t> number(static_cast<std::size_t>(n_points));
  std::fill(number.begin(), number.end(), std::int64_t{-1});
  std::int64_t next = 0;
  for (Eigen::Index t = 0; t < m; ++t) {
    std::int64_t& k = number[static_cast<std::size_t>(sets.find(faces(t, 0)))];
    if (k < 0) k = next++;
    labels[t] = k;
  }
  if (count) *count = next;
  return labels;
}

PartBoxes part_boxes(const PointArray& points, const TriangleArray& faces, const IdArray& labels,
                     std::int64_t count) {
  PartBoxes out;
  const double inf = std::numeric_limits<double>::infinity();
  out.low = PointArray::Constant(count, 3, inf);
  out.high = PointArray::Constant(count, 3, -inf);
  out.volumes = Eigen::VectorXd::Zero(count);
  const Eigen::Index m = faces.rows();
  for (Eigen::Index t = 0; t < m; ++t) {
    const std::int64_t k = labels[t];
    for (int j = 0; j < 3; ++j) {
      out.low.row(k) = out.low.row(k).cwiseMin(points.row(faces(t, j)));
      out.high.row(k) = out.high.row(k).cwiseMax(points.row(faces(t, j)));
    }
  }
  const PointArray centre = 0.5 * (out.low + out.high);
  for (Eigen::Index t = 0; t < m; ++t) {
    const std::int64_t k = labels[t];
    const Eigen::RowVector3d o = centre.row(k);
    const Eigen::Vector3d a = (points.row(faces(t, 0)) - o).transpose(),
                          b = (points.row(faces(t, 1)) - o).transpose(),
                          c = (points.row(faces(t, 2)) - o).transpose();
    out.volumes[k] += a.dot(b.cross(c)) / 6.0;
  }
  return out;
}


double centred_signed_volume(const PointArray& points, const TriangleArray& faces) {
  const std::int64_t m = faces.rows();
  if (m == 0) return 0.0;
  Eigen::Vector3d low = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
  Eigen::Vector3d high = -low;
  for (std::int64_t t = 0; t < m; ++t)
    for (int j = 0; j < 3; ++j) {
      const Eigen::Vector3d p = points.row(faces(t, j)).transpose();
      low = low.cwiseMin(p);
      high = high.cwiseMax(p);
    }
  const Eigen::Vector3d centre = 0.5 * (low + high);
  const double sum = _sum_over_faces(m, [&](std::int64_t t) {
    const Eigen::Vector3d a = points.row(faces(t, 0)).transpose() - centre,
                          b = points.row(faces(t, 1)).transpose() - centre,
                          c = points.row(faces(t, 2)).transpose() - centre;
    return a.dot(b.cross(c));
  });
  // What rounding can cost a triple product grows with its vectors' lengths: where
  // that bound could swamp the total (parts far apart, whose common centre lies far
  // from each), the parts are summed about their own centres.
  const double bound = _sum_over_faces(m, [&](std::int64_t t) {
    return (points.row(faces(t, 0)).transpose() - centre).norm() *
           (points.row(faces(t, 1)).transpose() - centre).norm() *
           (points.row(faces(t, 2)).transpose() - centre).norm();
  });
  if (std::abs(sum) > 1e-9 * bound) return sum / 6.0;
  // Summed part by part (parts joined through shared vertices), each about the
  // centre of its own box.
  std::int64_t parts = 0;
  const IdArray labels = vertex_parts(faces, points.rows(), &parts);
  const Eigen::VectorXd volumes = part_boxes(points, faces, labels, parts).volumes;
  double total = 0.0;
  for (Eigen::Index k = 0; k < volumes.size(); ++k) total += volumes[k];
  return total;
}

namespace {

// The fans of triangles around one vertex: fan[i] for its i-th triangle (tris is
// ascending), numbered by their lowest triangle; returns how many there are.
struct FanScratch {
  std::vector<std::pair<std::int64_t, std::int64_t>> corners;  // (other corner, triangle at v)
  std::vector<std::int64_t> parent, fan;
};

std::int64_t fans_around(const TriangleArray& faces, std::int64_t v, const std::int64_t* tris,
                         std::int64_t k, FanScratch& s) {
  // Triangles at v that share another corner w are joined when exactly two of them
  // use the edge v–w.
  s.corners.clear();
  for (std::int64_t i = 0; i < k; ++i)
    for (int j = 0; j < 3; ++j)
      if (faces(tris[i], j) != v) s.corners.emplace_back(faces(tris[i], j), i);
  std::sort(s.corners.begin(), s.corners.end());
  s.parent.resize(static_cast<std::size_t>(k));
  for (std::int64_t i = 0; i < k; ++i) s.parent[i] = i;
  const auto root = [&](std::int64_t i) {
    while (s.parent[i] != i) i = s.parent[i] = s.parent[s.parent[i]];
    return i;
  };
  for (std::size_t g = 0; g < s.corners.size();) {
    std::size_t h = g;
    while (h < s.corners.size() && s.corners[h].first == s.corners[g].first) ++h;
    if (h - g == 2) {
      const std::int64_t x = root(s.corners[g].second), y = root(s.corners[g + 1].second);
      if (x != y) s.parent[std::max(x, y)] = std::min(x, y);
    }
    g = h;
  }
  s.fan.assign(static_cast<std::size_t>(k), -1);
  std::int64_t fans = 0;
  for (std::int64_t i = 0; i < k; ++i) {
    const std::int64_t r = root(i);
    if (s.fan[r] < 0) s.fan[r] = fans++;
    s.fan[i] = s.fan[r];
  }
  return fans;
}

}  // namespace

bool has_pinched_vertices(const TriangleArray& faces, const EdgeUses& uses) {
  const std::int64_t n = uses.points(), m = faces.rows();
  if (m == 0) return false;
  if (uses.faces() != m) return true;
  // Per vertex its triangles and one of them to start the walk from.
  ScratchArray<std::int32_t> degree(static_cast<std::size_t>(n));
  ScratchArray<std::int64_t> first(static_cast<std::size_t>(n));
  const ParallelOptions options{65536, 200000, 4};
  parallel_for(
      n,
      [&](std::int64_t b, std::int64_t e) {
        std::fill(degree.data() + b, degree.data() + e, std::int32_t{0});
        std::fill(first.data() + b, first.data() + e, std::int64_t{-1});
      },
      {}, options);
  parallel_for(
      m,
      [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t t = b; t < e; ++t)
          for (int j = 0; j < 3; ++j) {
            const std::int64_t v = faces(t, j);
            std::atomic_ref<std::int32_t>(degree[static_cast<std::size_t>(v)]).fetch_add(1, std::memory_order_relaxed);
            std::atomic_ref<std::int64_t>(first[static_cast<std::size_t>(v)]).store(t, std::memory_order_relaxed);
          }
      },
      {}, options);
  std::atomic<bool> pinched{false};
  const auto corner = [&](std::int64_t t, std::int64_t v) {
    return faces(t, 0) == v ? 0 : faces(t, 1) == v ? 1 : faces(t, 2) == v ? 2 : -1;
  };
  parallel_for(
      n,
      [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t v = b; v < e && !pinched.load(std::memory_order_relaxed); ++v) {
          const std::int64_t start = first[static_cast<std::size_t>(v)];
          if (start < 0) continue;
          // Around v one triangle at a time: from a triangle running v → w to the
          // other triangle of the edge v–w, which runs w → v.
          std::int64_t t = start, steps = 0;
          int j = corner(t, v);
          bool sound = true;
          do {
            if (++steps > degree[static_cast<std::size_t>(v)]) {
              sound = false;
              break;
            }
            const std::int64_t w = faces(t, (j + 1) % 3);
            const auto [i, count] = uses.find(v, w);
            if (count != 2) {
              sound = false;
              break;
            }
            t = uses.face(i) == t ? uses.face(i + 1) : uses.face(i);
            j = corner(t, v);
            if (j < 0) {
              sound = false;
              break;
            }
          } while (t != start);
          if (!sound || steps != degree[static_cast<std::size_t>(v)]) pinched.store(true, std::memory_order_relaxed);
        }
      },
      {}, ParallelOptions{4096, 20000, 4});
  return pinched.load();
}

PointArray split_points(const PinchSplit& split, const PointArray& points) {
  PointArray out(split.origin.size(), 3);
  for (Eigen::Index v = 0; v < split.origin.size(); ++v) out.row(v) = points.row(split.origin[v]);
  return out;
}

PinchSplit split_pinched_vertices(const TriangleArray& faces, std::int64_t n) {
  validate_faces(faces, n);
  const std::int64_t m = faces.rows();
  PinchSplit out{faces, IdArray(n)};
  for (std::int64_t v = 0; v < n; ++v) out.origin[v] = v;
  // Triangles around each vertex, ascending.
  std::vector<std::int64_t> start(static_cast<std::size_t>(n + 1), 0);
  for (std::int64_t t = 0; t < m; ++t)
    for (int j = 0; j < 3; ++j) ++start[faces(t, j) + 1];
  for (std::int64_t v = 0; v < n; ++v) start[v + 1] += start[v];
  std::vector<std::int64_t> around(static_cast<std::size_t>(start[n])), fill(start.begin(), start.end() - 1);
  for (std::int64_t t = 0; t < m; ++t)
    for (int j = 0; j < 3; ++j) around[fill[faces(t, j)]++] = t;
  // The fans are counted on every core; the rare pinched vertices are then split
  // in vertex order, so the copies are numbered as by one pass.
  std::vector<char> pinched(static_cast<std::size_t>(n), 0);
  parallel_for(n, [&](std::int64_t begin, std::int64_t end) {
    FanScratch scratch;
    for (std::int64_t v = begin; v < end; ++v) {
      const std::int64_t k = start[v + 1] - start[v];
      if (k >= 2) pinched[v] = fans_around(faces, v, around.data() + start[v], k, scratch) > 1;
    }
  });
  std::vector<std::int64_t> added;
  FanScratch scratch;
  for (std::int64_t v = 0; v < n; ++v) {
    if (!pinched[v]) continue;
    const std::int64_t k = start[v + 1] - start[v];
    const std::int64_t* tris = around.data() + start[v];
    const std::int64_t fans = fans_around(faces, v, tris, k, scratch);
    for (std::int64_t f = 1; f < fans; ++f) {
      const std::int64_t copy = n + static_cast<std::int64_t>(added.size());
      added.push_back(v);
      for (std::int64_t i = 0; i < k; ++i)
        if (scratch.fan[i] == f)
          for (int j = 0; j < 3; ++j)
            if (out.faces(tris[i], j) == v) out.faces(tris[i], j) = copy;
    }
  }
  if (!added.empty()) {
    out.origin.conservativeResize(n + static_cast<Eigen::Index>(added.size()));
    for (std::size_t i = 0; i < added.size(); ++i) out.origin[n + static_cast<Eigen::Index>(i)] = added[i];
  }
  return out;
}

Mask split_vertices(const PointArray& points) {
  const IdArray welded = welded_ids(points);
  Mask mask = Mask::Constant(welded.size(), false);
  for (Eigen::Index i = 0; i < welded.size(); ++i) {
    if (welded[i] != i) {
      mask[i] = true;
      mask[welded[i]] = true;
    }
  }
  return mask;
}

double signed_volume(vtkPolyData* mesh) {
  const MeshBuffers buffers = to_buffers(mesh);
  validate_faces(buffers.triangles, buffers.points.rows());
  return signed_volume(buffers.points, buffers.triangles);
}

Mask degenerate_faces(const PointArray& points, const TriangleArray& faces, double tolerance) {
  validate_faces(faces, points.rows());
  const std::int64_t m = faces.rows();
  Mask mask(m);
#pragma omp parallel for schedule(static) if (m > 100000)
  for (std::int64_t t = 0; t < m; ++t) {
    const std::int64_t ia = faces(t, 0), ib = faces(t, 1), ic = faces(t, 2);
    if (ia == ib || ib == ic || ia == ic) {
      mask[t] = true;
      continue;
    }
    const Eigen::Vector3d a = points.row(ia), b = points.row(ib), c = points.row(ic);
    const double longest =
        std::max({(b - a).squaredNorm(), (c - b).squaredNorm(), (a - c).squaredNorm()});
    mask[t] = (b - a).cross(c - a).norm() <= tolerance * longest;
  }
  return mask;
}

LoopChains chain_loops(const EdgeArray& edges) {
  LoopChains out;
  const std::int64_t k = edges.rows();
  if (k == 0) return out;

  // Vertices get compact numbers in the order of their first appearance.
  std::unordered_map<std::int64_t, std::int64_t> local;
  local.reserve(static_cast<std::size_t>(2 * k));
  std::vector<std::int64_t> vertex;  // compact number → id
  auto number = [&](std::int64_t id) {
    auto [it, inserted] = local.emplace(id, static_cast<std::int64_t>(vertex.size()));
    if (inserted) vertex.push_back(id);
    return it->second;
  };
  std::vector<std::int64_t> ends(static_cast<std::size_t>(2 * k));
  for (std::int64_t e = 0; e < k; ++e) {
    ends[2 * e] = number(edges(e, 0));
    ends[2 * e + 1] = number(edges(e, 1));
  }
  const std::size_t nv = vertex.size();

  // Adjacency in input edge order: (neighbour, edge) entries, grouped per vertex.
  std::vector<std::size_t> first(nv + 1, 0);
  for (const std::int64_t v : ends) ++first[static_cast<std::size_t>(v) + 1];
  for (std::size_t v = 0; v < nv; ++v) first[v + 1] += first[v];
  std::vector<std::pair<std::int64_t, std::int64_t>> adjacent(static_cast<std::size_t>(2 * k));
  {
    std::vector<std::size_t> fill(first.begin(), first.end() - 1);
    for (std::int64_t e = 0; e < k; ++e) {
      const std::int64_t a = ends[2 * e], b = ends[2 * e + 1];
      adjacent[fill[a]++] = {b, e};
      adjacent[fill[b]++] = {a, e};
    }
  }

  std::vector<char> seen(nv, 0), used(static_cast<std::size_t>(k), 0);
  std::vector<std::size_t> next_entry(first.begin(), first.end() - 1);
  std::vector<std::int64_t> position(nv, -1);
  std::vector<std::int64_t> piece, stack, path;
  for (std::size_t start = 0; start < nv; ++start) {
    if (seen[start]) continue;
    // The connected piece by a depth-first search, vertices in visit order.
    piece.clear();
    stack.assign(1, static_cast<std::int64_t>(start));
    seen[start] = 1;
    bool odd = false;
    while (!stack.empty()) {
      const std::int64_t v = stack.back();
      stack.pop_back();
      piece.push_back(v);
      if ((first[v + 1] - first[v]) % 2 == 1) odd = true;
      for (std::size_t i = first[v]; i < first[v + 1]; ++i) {
        const std::int64_t w = adjacent[i].first;
        if (!seen[w]) {
          seen[w] = 1;
          stack.push_back(w);
        }
      }
    }
    if (odd) {
      ++out.open_chains;
      continue;
    }
    // Walks from each vertex of the piece; a walk that returns to a vertex on its
    // path closes the loop from there and carries on from that vertex.
    for (const std::int64_t origin : piece) {
      path.assign(1, origin);
      position[origin] = 0;
      while (true) {
        const std::int64_t last = path.back();
        std::size_t& entry = next_entry[last];
        while (entry < first[last + 1] && used[adjacent[entry].second]) ++entry;
        if (entry == first[last + 1]) break;
        const auto [to, e] = adjacent[entry];
        used[e] = 1;
        if (position[to] >= 0) {
          const std::size_t at = static_cast<std::size_t>(position[to]);
          std::vector<std::int64_t> loop;
          loop.reserve(path.size() - at);
          for (std::size_t p = at; p < path.size(); ++p) loop.push_back(vertex[path[p]]);
          out.loops.push_back(std::move(loop));
          for (std::size_t p = at + 1; p < path.size(); ++p) position[path[p]] = -1;
          path.resize(at + 1);
        } else {
          position[to] = static_cast<std::int64_t>(path.size());
          path.push_back(to);
        }
      }
      for (const std::int64_t v : path) position[v] = -1;
    }
  }
  return out;
}

std::pair<Eigen::Vector3d, Eigen::Vector3d> plane_basis(const Eigen::Vector3d& normal) {
  const Eigen::Vector3d helper =
      std::abs(normal.x()) >= 0.9 ? Eigen::Vector3d::UnitY() : Eigen::Vector3d::UnitX();
  const Eigen::Vector3d u = normal.cross(helper).normalized();
  const Eigen::Vector3d v = normal.cross(u);
  return {u, v};
}

bool loops_self_intersect(const PointArray& points,
                          const std::vector<std::vector<std::int64_t>>& loops,
                          const Eigen::Vector3d& normal) {
  const auto [u, v] = plane_basis(normal);
  struct Segment {
    std::int64_t i, j;
    double px, py, qx, qy;
    double lo_x, hi_x, lo_y, hi_y;
  };
  const std::int64_t n = points.rows();
  std::vector<Segment> segments;
  for (const auto& loop : loops) {
    for (std::size_t k = 0; k < loop.size(); ++k) {
      const std::int64_t i = loop[k], j = loop[(k + 1) % loop.size()];
      if (i < 0 || i >= n || j < 0 || j >= n)
        throw std::out_of_range("Loop vertex index out of range for " + std::to_string(n) +
                                " points");
      Segment s{i, j, 0, 0, 0, 0, 0, 0, 0, 0};
      const Eigen::Vector3d p = points.row(i), q = points.row(j);
      s.px = p.dot(u);
      s.py = p.dot(v);
      s.qx = q.dot(u);
      s.qy = q.dot(v);
      s.lo_x = std::min(s.px, s.qx);
      s.hi_x = std::max(s.px, s.qx);
      s.lo_y = std::min(s.py, s.qy);
      s.hi_y = std::max(s.py, s.qy);
      // A segment without a position in the plane crosses nothing.
      if (std::isnan(s.lo_x + s.hi_x + s.lo_y + s.hi_y)) continue;
      segments.push_back(s);
    }
  }
  std::stable_sort(segments.begin(), segments.end(),
                   [](const Segment& a, const Segment& b) { return a.lo_x < b.lo_x; });
  const std::size_t count = segments.size();
  std::vector<double> lows(count);
  for (std::size_t k = 0; k < count; ++k) lows[k] = segments[k].lo_x;
  auto side = [](double ax, double ay, double bx, double by, double cx, double cy) {
    const double cross = (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
    return (cross > 0) - (cross < 0);
  };
  constexpr std::size_t BLOCK = 256;
  for (std::size_t begin = 0; begin < count; begin += BLOCK) {
    const std::size_t end = std::min(count, begin + BLOCK);
    // The reach of a segment: how many segments start at or before its high X.
    std::size_t window = end;
    for (std::size_t a = begin; a < end; ++a) {
      const std::size_t reach = static_cast<std::size_t>(
          std::upper_bound(lows.begin(), lows.end(), segments[a].hi_x) - lows.begin());
      window = std::max(window, reach);
    }
    for (std::size_t a = begin; a < end; ++a) {
      const Segment& s = segments[a];
      for (std::size_t b = a + 1; b < window; ++b) {
        const Segment& t = segments[b];
        if (t.lo_x > s.hi_x || t.hi_x < s.lo_x || t.lo_y > s.hi_y || t.hi_y < s.lo_y) continue;
        if (s.i == t.i || s.i == t.j || s.j == t.i || s.j == t.j) continue;
        const int r_side = side(s.px, s.py, s.qx, s.qy, t.px, t.py);
        const int s_side = side(s.px, s.py, s.qx, s.qy, t.qx, t.qy);
        const int p_side = side(t.px, t.py, t.qx, t.qy, s.px, s.py);
        const int q_side = side(t.px, t.py, t.qx, t.qy, s.qx, s.qy);
        if (r_side * s_side < 0 && p_side * q_side < 0) return true;
      }
    }
  }
  return false;
}

}  // namespace tovrik
