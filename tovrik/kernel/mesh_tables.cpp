/*
 * Derives shared tables from triangle arrays: numbered edges, area-weighted vertex normals and a
 * sparse matrix that averages each vertex's neighbours. Edges are numbered by sorting keys for all
 * triangle sides together. The matrix is built row by row instead: entries are counted, placed,
 * sorted and reduced to distinct ids, then copied into compressed storage, and facts about the
 * edges can be collected on the way. Scattered writes stay on one thread, while work confined to
 * single rows runs in parallel with the chunk sizes chosen by _one_round.
 */
#include "tovrik/kernel/mesh_tables_internal.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tovrik/scratch.h"

namespace tovrik {

namespace {

using Vec3 = Eigen::Vector3d;

Vec3 _point(const PointArray& points, std::int64_t i) {
  return Vec3(points(i, 0), points(i, 1), points(i, 2));
}

// The most entries (and columns) a neighbour matrix's 32-bit indices can address.
constexpr std::int64_t MAX_ENTRIES = std::numeric_limits<NeighbourMatrix::StorageIndex>::max();

}  // namespace

EdgeTable _edges(const TriangleArray& faces, std::int64_t n) {
  const std::int64_t m = faces.rows();
  const IdArray keys = edge_keys(faces, n, false);
  // Each key travels with its position k, which names the triangle side it came from; the pair
  // also fixes the order among equal keys.
  std::vector<std::pair<std::int64_t, std::int64_t>> order(static_cast<std::size_t>(3 * m));
  for (std::int64_t k = 0; k < 3 * m; ++k) order[k] = {keys[k], k};
  std::sort(order.begin(), order.end());
  const std::int64_t base = std::max<std::int64_t>(n, 1);
  EdgeTable table;
  table.face_edges.resize(m, 3);
  std::vector<std::int64_t> distinct;
  for (std::size_t i = 0; i < order.size(); ++i) {
    // An edge's id is the rank of its key among the distinct keys, so the edge table comes out in
    // ascending key order.
    if (i == 0 || order[i].first != order[i - 1].first) distinct.push_back(order[i].first);
    const std::int64_t k = order[i].second;
    // Positions run through all first sides, then all second, then all third: with m = 4, k = 6 is
    // side 1 of triangle 2.
    table.face_edges(k % m, k / m) = static_cast<std::int64_t>(distinct.size()) - 1;
  }
  table.edges.resize(static_cast<Eigen::Index>(distinct.size()), 2);
  for (std::size_t e = 0; e < distinct.size(); ++e) {
    // Quotient and remainder recover the two ends: with n = 10, key 37 is the edge 3–7. The base
    // is at least 1, so an empty mesh cannot cause a division by zero.
    table.edges(static_cast<Eigen::Index>(e), 0) = distinct[e] / base;
    table.edges(static_cast<Eigen::Index>(e), 1) = distinct[e] % base;
  }
  return table;
}

// The cross product's length is twice the triangle's area, so larger triangles weigh more. The
// sums are not normalised, and a vertex without triangles keeps zero.
PointArray _vertex_normals(const PointArray& points, const TriangleArray& faces) {
  validate_faces(faces, points.rows());
  PointArray normals = PointArray::Zero(points.rows(), 3);
  for (Eigen::Index t = 0; t < faces.rows(); ++t) {
    const std::int64_t a = faces(t, 0), b = faces(t, 1), c = faces(t, 2);
    const Vec3 pa = _point(points, a);
    const Vec3 n = (_point(points, b) - pa).cross(_point(points, c) - pa);
    for (std::int64_t v : {a, b, c}) normals.row(v) += n.transpose();
  }
  return normals;
}

// Picks a grain that gives about four chunks per thread but never under 4096 items, and a round
// large enough for all chunks. A count of 1,000,000 on 8 threads gives a grain of 31251 and 32
// chunks.
ParallelOptions _one_round(std::int64_t count) {
  ParallelOptions options;
  options.grain = std::max<std::int64_t>(4096, count / (4 * parallel_threads()) + 1);
  options.chunks_per_round = count / options.grain + 1;
  return options;
}

// Without `triangles` the whole table is used; without `row_of` a vertex's row is its own id, and
// a negative row skips the vertex. Corner ids are not checked here, so callers must validate them
// first.
NeighbourMatrix _neighbour_rows(const TriangleArray& faces, const std::vector<std::int64_t>* triangles,
                                std::int64_t n, const std::int64_t* row_of, std::int64_t rows,
                                EdgeFacts* facts) {
  if (n > MAX_ENTRIES) throw std::invalid_argument("Too many points for one neighbour matrix: " + std::to_string(n));
  const std::int64_t count = triangles ? static_cast<std::int64_t>(triangles->size()) : faces.rows();
  auto triangle = [&](std::int64_t k) { return triangles ? (*triangles)[k] : k; };
  auto row = [&](std::int64_t v) { return row_of ? row_of[v] : v; };
  const ParallelOptions by_row = _one_round(rows);

  // The counting and placing passes run on this thread: scattered increments from
  // several threads would each need an atomic operation, which costs more than the
  // whole pass.
  std::vector<std::int64_t> start(static_cast<std::size_t>(rows) + 1, 0);
  for (std::int64_t k = 0; k < count; ++k) {
    const std::int64_t t = triangle(k);
    for (int c = 0; c < 3; ++c) {
      const std::int64_t r = row(faces(t, c));
      // Each corner contributes two entries, its next and its previous corner in the triangle.
      if (r >= 0) start[r + 1] += 2;
    }
  }
  for (std::int64_t r = 0; r < rows; ++r) start[r + 1] += start[r];
  // Checked before the offsets are narrowed to the matrix's 32-bit indices, where a larger total
  // would overflow.
  if (start[rows] > MAX_ENTRIES)
    throw std::invalid_argument("Too many triangles for one neighbour matrix: " + std::to_string(count));

  // Entries: the neighbour's id × 2, plus 1 when the edge runs from it to this vertex
  // (32 bits suffice: ids stay below MAX_ENTRIES).
  using Entry = std::uint32_t;
  ScratchArray<Entry> gathered(static_cast<std::size_t>(start[rows]));
  {
    // The cursors are a copy because `start` is still needed afterwards to find each row's bounds.
    std::vector<std::int64_t> cursor(start.begin(), start.end() - 1);
    for (std::int64_t k = 0; k < count; ++k) {
      const std::int64_t t = triangle(k);
      const std::int64_t corner[3] = {faces(t, 0), faces(t, 1), faces(t, 2)};
      for (int c = 0; c < 3; ++c) {
        const std::int64_t r = row(corner[c]);
        if (r < 0) continue;
        std::int64_t& at = cursor[r];
        // In triangle (4, 7, 9), vertex 4 receives 14 for the edge 4→7 and 19 for 9→4. Sorting
        // then puts both directions of one neighbour side by side.
        gathered[at] = static_cast<Entry>(corner[(c + 1) % 3] << 1);
        gathered[at + 1] = static_cast<Entry>((corner[(c + 2) % 3] << 1) | 1);
        at += 2;
      }
    }
  }

  // Sort each row and keep its distinct ids at the row's front; `size` is how many.
  std::vector<std::int64_t> size(static_cast<std::size_t>(rows) + 1, 0);
  if (facts) facts->open.assign(static_cast<std::size_t>(rows), 0);
  std::vector<std::int64_t> non_manifold(static_cast<std::size_t>(rows / by_row.grain + 1), 0);
  std::atomic<bool> inconsistent{false};
  parallel_for(
      rows,
      [&](std::int64_t begin, std::int64_t end) {
        std::int64_t crowded = 0;
        bool twice = false;
        for (std::int64_t r = begin; r < end; ++r) {
          Entry* first = gathered.data() + start[r];
          Entry* last = gathered.data() + start[r + 1];
          // Typical rows are short, a vertex with six triangles having 12 entries, and insertion
          // sort handles those with little overhead.
          if (last - first > 32) {
            std::sort(first, last);
          } else {
            for (Entry* i = first + 1; i < last; ++i)
              for (Entry* j = i; j > first && *(j - 1) > *j; --j) std::swap(*(j - 1), *j);
          }
          Entry* out = first;
          for (Entry* i = first; i < last;) {
            const Entry id = *i >> 1;
            std::int64_t forward = 0, backward = 0;
            for (; i < last && (*i >> 1) == id; ++i) (*i & 1 ? backward : forward) += 1;
            *out++ = id;
            if (!facts) continue;
            // A loop edge v→v puts one entry of each direction into its own row per use.
            const bool loop = static_cast<std::int64_t>(id) == r;
            const std::int64_t uses = loop ? forward : forward + backward;
            // An edge with a single use has a triangle on one side only, so this row's vertex lies
            // on an open border.
            if (uses == 1) facts->open[r] = 1;
            // Both ends of an edge see it, so it is counted only from the end with the lower id.
            // This and the loop test compare ids with row numbers, which presumes rows numbered
            // like the vertices.
            if (uses > 2 && static_cast<std::int64_t>(id) >= r) ++crowded;
            // Neighbouring triangles with matching winding run their shared edge in opposite
            // directions; two uses in one direction break that.
            if (forward > 1 || (!loop && backward > 1)) twice = true;
          }
          size[r + 1] = out - first;
        }
        // One slot per chunk avoids a shared counter. The index relies on chunks starting at
        // multiples of the grain, so this loop must run with by_row.
        non_manifold[begin / by_row.grain] = crowded;
        if (twice) inconsistent.store(true, std::memory_order_relaxed);
      },
      {}, by_row);
  for (std::int64_t r = 0; r < rows; ++r) size[r + 1] += size[r];
  if (facts) {
    facts->non_manifold = 0;
    for (std::int64_t c : non_manifold) facts->non_manifold += c;
    facts->consistent = !inconsistent.load();
  }

  NeighbourMatrix w(rows, n);
  // The compressed arrays are filled directly: row offsets first, then ids, already ascending from
  // the sort, and weights.
  w.resizeNonZeros(size[rows]);
  NeighbourMatrix::StorageIndex* outer = w.outerIndexPtr();
  NeighbourMatrix::StorageIndex* inner = w.innerIndexPtr();
  double* value = w.valuePtr();
  for (std::int64_t r = 0; r <= rows; ++r) outer[r] = static_cast<NeighbourMatrix::StorageIndex>(size[r]);
  parallel_for(
      rows,
      [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r) {
          const std::int64_t entries = size[r + 1] - size[r];
          // Four neighbours give 0.25 each, so a row times the points is their mean. The floor of
          // 1 avoids dividing by zero for a row without entries.
          const double weight = 1.0 / static_cast<double>(std::max<std::int64_t>(entries, 1));
          std::copy(gathered.data() + start[r], gathered.data() + start[r] + entries, inner + size[r]);
          std::fill(value + size[r], value + size[r + 1], weight);
        }
      },
      {}, by_row);
  return w;
}

NeighbourMatrix _neighbour_average(const TriangleArray& faces, std::int64_t n) {
  if (n < 0) throw std::invalid_argument("The number of points cannot be negative");
  validate_faces(faces, n);
  return _neighbour_rows(faces, nullptr, n, nullptr, n);
}

}  // namespace tovrik
