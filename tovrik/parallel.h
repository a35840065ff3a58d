#pragma once
// The one parallel loop of the algorithm units.
//
// parallel_for(n, body, between) calls body(begin, end) over disjoint chunks that
// cover [0, n): on the calling thread alone when n is below the threshold, else on
// a team of every processor core the process may use (parallel_threads), the
// calling thread among them. Chunks are handed out one at a time to whichever
// thread asks next, and a round ends as soon as its last chunk is done: a team
// thread that wakes late (the system gave its core to another process) finds
// nothing left and holds up nobody, and idle threads sleep instead of spinning. So
// a busy machine costs a loop only the cores it lacks, and the team is never sized
// by the machine's load. The work runs in rounds of a few chunks per core; between
// rounds, on the calling thread, it calls between(fraction_done), which may throw
// (a job's cancellation point or its progress report): the loop then stops at once.
//
// An exception thrown by body is caught in its chunk, the chunks not yet started
// are skipped, and the first one caught is raised again on the calling thread once
// the round's chunks are done; no exception ever reaches a team thread's own code.
// Chunks are given by index, so a body that writes only to its own indices gives
// the same output whatever the number of threads. A parallel_for inside a body
// runs on that body's thread alone. Any number of threads may run loops at once;
// they share the team.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

namespace tovrik {

struct ParallelOptions {
  // Items per chunk.
  std::int64_t grain = 4096;
  // Below this many items everything runs on the calling thread.
  std::int64_t threshold = 20000;
  // Chunks per core in each round between two calls of `between`.
  std::int64_t chunks_per_round = 4;
};

// The number of threads a parallel loop uses: every core the process may run on
// (OMP_NUM_THREADS, when set, lowers it).
int parallel_threads();

namespace detail {

// Calls chunk(context, c) for every c in [0, count), spread over the team and the
// calling thread, and returns when every call has returned. chunk must not throw.
void run_chunks(std::int64_t count, void (*chunk)(void*, std::int64_t) noexcept, void* context);

// True on a team thread, and on a calling thread while it runs chunks.
bool inside_team();

}  // namespace detail

template <class Body>
void parallel_for(std::int64_t n, Body&& body,
                  const std::function<void(double)>& between = {},
                  ParallelOptions options = {}) {
  if (n <= 0) return;
  const std::int64_t grain = std::max<std::int64_t>(1, options.grain);
  const std::int64_t chunks = (n + grain - 1) / grain;
  const bool parallel = n >= options.threshold && !detail::inside_team() && parallel_threads() > 1;
  const std::int64_t threads = parallel ? parallel_threads() : 1;
  const std::int64_t per_round =
      std::max<std::int64_t>(1, threads * std::max<std::int64_t>(1, options.chunks_per_round));

  // What the team's threads share in one round.
  struct Round {
    Body* body = nullptr;
    std::int64_t n = 0, grain = 1, first = 0;
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    std::mutex failure_lock;
  } round;
  round.body = &body;
  round.n = n;
  round.grain = grain;
  const auto chunk = [](void* context, std::int64_t c) noexcept {
    Round& r = *static_cast<Round*>(context);
    if (r.failed.load(std::memory_order_relaxed)) return;
    try {
      const std::int64_t begin = (r.first + c) * r.grain;
      (*r.body)(begin, std::min(r.n, begin + r.grain));
    } catch (...) {
      std::lock_guard<std::mutex> hold(r.failure_lock);
      if (!r.failure) r.failure = std::current_exception();
      r.failed.store(true, std::memory_order_relaxed);
    }
  };
  for (std::int64_t first = 0; first < chunks; first += per_round) {
    if (between) between(static_cast<double>(first * grain) / static_cast<double>(n));
    const std::int64_t last = std::min(chunks, first + per_round);
    if (!parallel || last - first == 1) {
      for (std::int64_t c = first; c < last; ++c) {
        const std::int64_t begin = c * grain;
        body(begin, std::min(n, begin + grain));
      }
      continue;
    }
    round.first = first;
    detail::run_chunks(last - first, chunk, &round);
    if (round.failure) std::rethrow_exception(round.failure);
  }
  if (between) between(1.0);
}

// ---- numbering the elements a pass keeps --------------------------------------
//
// Elements [0, total) split in blocks of NUMBER_BLOCK, for numbering the ones that
// `kept` picks in order on every core: number_in_blocks gives in before[b] the count
// kept ahead of block b, and in before.back() the count kept in all; visit_in_blocks
// then calls visit(i, k) for every kept element i, k being its number in order among
// them, block by block on every core. `kept` must give the same answer both times.
inline constexpr std::int64_t NUMBER_BLOCK = 65536;

template <class Kept>
void number_in_blocks(std::int64_t total, Kept kept, std::vector<std::int64_t>& before) {
  const std::int64_t blocks = (total + NUMBER_BLOCK - 1) / NUMBER_BLOCK;
  before.assign(static_cast<std::size_t>(blocks) + 1, 0);
  parallel_for(blocks, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t b = begin; b < end; ++b) {
      std::int64_t k = 0;
      for (std::int64_t i = b * NUMBER_BLOCK, last = std::min(total, i + NUMBER_BLOCK); i < last; ++i) k += kept(i);
      before[static_cast<std::size_t>(b) + 1] = k;
    }
  }, {}, ParallelOptions{1, 2, 4});
  for (std::int64_t b = 0; b < blocks; ++b) before[static_cast<std::size_t>(b) + 1] += before[static_cast<std::size_t>(b)];
}

template <class Kept, class Visit>
void visit_in_blocks(std::int64_t total, Kept kept, const std::vector<std::int64_t>& before, Visit visit) {
  const std::int64_t blocks = static_cast<std::int64_t>(before.size()) - 1;
  parallel_for(blocks, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t b = begin; b < end; ++b) {
      std::int64_t k = before[static_cast<std::size_t>(b)];
      for (std::int64_t i = b * NUMBER_BLOCK, last = std::min(total, i + NUMBER_BLOCK); i < last; ++i)
        if (kept(i)) visit(i, k++);
    }
  }, {}, ParallelOptions{1, 2, 4});
}

}  // namespace tovrik
