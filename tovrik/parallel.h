#pragma once
// The one parallel loop of the algorithm units.
//
// parallel_for(n, body, between) calls body(begin, end) over disjoint chunks that
// cover [0, n), spread over a team of every processor core (OpenMP) when n reaches
// the threshold, and on the calling thread otherwise. The team is never sized by the
// machine's load: chunks are handed out one at a time to whichever thread is free, so
// a thread the system deschedules holds up only its own chunk while the others go
// on. The work runs in rounds of a few chunks per core; between rounds, on the
// calling thread and outside any parallel region, it calls between(fraction_done),
// which may throw (a job's cancellation point or its progress report): the loop then
// stops at once.
//
// An exception must never leave an OpenMP region (the process would end), so an
// exception thrown by body is caught in its chunk, the remaining chunks are
// skipped, and the first one caught is raised again after the region. Chunks are
// given by index, so a body that writes only to its own indices gives the same
// output whatever the number of threads.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>

namespace tovrik {

struct ParallelOptions {
  // Items per chunk.
  std::int64_t grain = 4096;
  // Below this many items everything runs on the calling thread.
  std::int64_t threshold = 20000;
  // Chunks per core in each round between two calls of `between`.
  std::int64_t chunks_per_round = 4;
};

// The number of threads a parallel loop uses: every core the process may run on.
int parallel_threads();

template <class Body>
void parallel_for(std::int64_t n, Body&& body,
                  const std::function<void(double)>& between = {},
                  ParallelOptions options = {}) {
  if (n <= 0) return;
  const std::int64_t grain = std::max<std::int64_t>(1, options.grain);
  const std::int64_t chunks = (n + grain - 1) / grain;
  const bool parallel = n >= options.threshold;
  const std::int64_t threads = parallel ? parallel_threads() : 1;
  const std::int64_t per_round =
      std::max<std::int64_t>(1, threads * std::max<std::int64_t>(1, options.chunks_per_round));
  std::exception_ptr failure;
  std::atomic<bool> failed{false};
  std::mutex failure_lock;
  for (std::int64_t first = 0; first < chunks; first += per_round) {
    if (between) between(static_cast<double>(first * grain) / static_cast<double>(n));
    const std::int64_t last = std::min(chunks, first + per_round);
#pragma omp parallel for schedule(dynamic, 1) num_threads(static_cast<int>(threads)) if (parallel && last - first > 1)
    for (std::int64_t c = first; c < last; ++c) {
      if (failed.load(std::memory_order_relaxed)) continue;
      try {
        const std::int64_t begin = c * grain;
        body(begin, std::min(n, begin + grain));
      } catch (...) {
        std::lock_guard<std::mutex> hold(failure_lock);
        if (!failure) failure = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
    if (failure) std::rethrow_exception(failure);
  }
  if (between) between(1.0);
}

}  // namespace tovrik
