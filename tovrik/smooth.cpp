#include "tovrik/smooth.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "tovrik/parallel.h"
#include "tovrik/scratch.h"

namespace tovrik {

namespace {

// Rows of the neighbour matrix for the vertices with row_of[v] ≥ 0, built from the
// listed triangles (every triangle when `triangles` is null). Each corner of a
// triangle sees the other two corners; the entries of a row are gathered by a
// counting pass and a placing pass (atomic cursors, so the order inside a row
// depends on the threads), then each row is sorted and made distinct, which makes
// the result the same on every run.
NeighbourMatrix _neighbour_rows(const TriangleArray& faces, const std::vector<std::int64_t>* triangles,
                                std::int64_t n, const std::int64_t* row_of, std::int64_t rows) {
  const std::int64_t count = triangles ? static_cast<std::int64_t>(triangles->size()) : faces.rows();
  auto triangle = [&](std::int64_t k) { return triangles ? (*triangles)[k] : k; };

  std::vector<std::int64_t> start(static_cast<std::size_t>(rows) + 1, 0);
  parallel_for(count, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t k = begin; k < end; ++k) {
      const std::int64_t t = triangle(k);
      for (int c = 0; c < 3; ++c) {
        const std::int64_t r = row_of[faces(t, c)];
        if (r >= 0) std::atomic_ref<std::int64_t>(start[r + 1]).fetch_add(2, std::memory_order_relaxed);
      }
    }
  });
  for (std::int64_t r = 0; r < rows; ++r) start[r + 1] += start[r];

  ScratchArray<std::int64_t> gathered(static_cast<std::size_t>(start[rows]));
  {
    std::vector<std::int64_t> cursor(start.begin(), start.end() - 1);
    parallel_for(count, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t k = begin; k < end; ++k) {
        const std::int64_t t = triangle(k);
        for (int c = 0; c < 3; ++c) {
          const std::int64_t r = row_of[faces(t, c)];
          if (r < 0) continue;
          const std::int64_t at = std::atomic_ref<std::int64_t>(cursor[r]).fetch_add(2, std::memory_order_relaxed);
          gathered[at] = faces(t, (c + 1) % 3);
          gathered[at + 1] = faces(t, (c + 2) % 3);
        }
      }
    });
  }

  // Sort each row and keep its distinct ids at the row's front; `size` is how many.
  std::vector<std::int64_t> size(static_cast<std::size_t>(rows) + 1, 0);
  parallel_for(rows, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      std::int64_t* first = gathered.data() + start[r];
      std::int64_t* last = gathered.data() + start[r + 1];
      if (last - first > 32) {
        std::sort(first, last);
      } else {
        for (std::int64_t* i = first + 1; i < last; ++i)
          for (std::int64_t* j = i; j > first && *(j - 1) > *j; --j) std::swap(*(j - 1), *j);
      }
      size[r + 1] = std::unique(first, last) - first;
    }
  });
  for (std::int64_t r = 0; r < rows; ++r) size[r + 1] += size[r];

  NeighbourMatrix w(rows, n);
  w.resizeNonZeros(size[rows]);
  std::int64_t* outer = w.outerIndexPtr();
  std::int64_t* inner = w.innerIndexPtr();
  double* value = w.valuePtr();
  std::copy(size.begin(), size.end(), outer);
  parallel_for(rows, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      const std::int64_t entries = size[r + 1] - size[r];
      const double weight = 1.0 / static_cast<double>(std::max<std::int64_t>(entries, 1));
      std::copy(gathered.data() + start[r], gathered.data() + start[r] + entries, inner + size[r]);
      std::fill(value + size[r], value + size[r + 1], weight);
    }
  });
  return w;
}

}  // namespace

NeighbourMatrix _neighbour_average(const TriangleArray& faces, std::int64_t n) {
  if (n < 0) throw std::invalid_argument("The number of points cannot be negative");
  validate_faces(faces, n);
  std::vector<std::int64_t> identity(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) identity[i] = i;
  return _neighbour_rows(faces, nullptr, n, identity.data(), n);
}

bool _closed(const TriangleArray& faces, std::int64_t n) {
  const EdgeStats stats = edge_stats(faces, n);
  return stats.boundary.rows() == 0 && stats.non_manifold == 0 && stats.consistent;
}

}  // namespace tovrik
