/*
 * Runs parallel_for with bodies that record which indices they got and on which thread, then
 * compares the record with what one loop must deliver. Bodies receive half-open ranges [b, e), so
 * a range's length is e - b. Results that chunks share are atomic, guarded by a mutex, or written
 * at indices no other chunk owns. Where threads are counted, the bodies sleep, so that other
 * threads have time to join in.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tovrik/parallel.h"

namespace tovrik {
namespace {

TEST(ParallelFor, CoversEveryIndexOnceAndReportsProgress) {
  for (std::int64_t n : {0, 1, 4095, 4096, 100001}) {
    std::vector<int> hits(static_cast<std::size_t>(n), 0);
    std::vector<double> fractions;
    // hits holds plain ints: chunks must not overlap, so no two threads write the same element. A
    // doubled or skipped index shows up as a count other than 1.
    parallel_for(n, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t i = b; i < e; ++i) hits[i] += 1;
    }, [&](double f) { fractions.push_back(f); });
    for (int h : hits) ASSERT_EQ(h, 1);
    // An empty loop need not report progress, so the fractions are checked only for n above 0.
    if (n > 0) {
      ASSERT_FALSE(fractions.empty());
      EXPECT_EQ(fractions.back(), 1.0);
      EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    }
  }
}

TEST(ParallelFor, AnExceptionInABodyReachesTheCallerAndStopsTheLoop) {
  std::atomic<std::int64_t> done{0};
  EXPECT_THROW(parallel_for(1000000, [&](std::int64_t b, std::int64_t e) {
    // The throw fires only if some chunk starts exactly at 40960. That chunk leaves before adding
    // its length, so done stays below 1000000.
    if (b == 40960) throw std::runtime_error("boom");
    done += e - b;
  }), std::runtime_error);
  EXPECT_LT(done.load(), 1000000);
}

TEST(ParallelFor, ThrowingBetweenRoundsStopsBeforeTheNextRound) {
  std::atomic<std::int64_t> done{0};
  int calls = 0;
  // The first progress call returns and the second throws, so some chunks have been counted by
  // then and others must still be waiting.
  EXPECT_THROW(parallel_for(1000000, [&](std::int64_t b, std::int64_t e) { done += e - b; },
                            [&](double) {
                              if (++calls == 2) throw std::invalid_argument("cancelled");
                            }),
               std::invalid_argument);
  EXPECT_GT(done.load(), 0);
  EXPECT_LT(done.load(), 1000000);
}

TEST(ParallelFor, LargeInputsSpreadOverTheTeamSmallOnesStayOnTheCallingThread) {
  // Chunks that take a while each: the caller alone would need 100 ms, long enough
  // for the team to wake and take some of them.
  const auto threads_of = [](std::int64_t n, ParallelOptions options) {
    std::mutex lock;
    std::set<std::thread::id> seen;
    parallel_for(n, [&](std::int64_t, std::int64_t) {
      // The sleep comes before the lock is taken; sleeping while holding it would make the chunks
      // run one after another.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::lock_guard<std::mutex> hold(lock);
      seen.insert(std::this_thread::get_id());
    }, {}, options);
    return seen;
  };
  ParallelOptions options;
  // With a grain of 1 each index is its own chunk. 49 items lie below the threshold of 50 and stay
  // on the caller; 50 items reach it. 1 << 20 chunks per round is far more than either loop has.
  options.grain = 1;
  options.threshold = 50;
  options.chunks_per_round = 1 << 20;
  const std::set<std::thread::id> small = threads_of(49, options);
  EXPECT_EQ(small, std::set<std::thread::id>{std::this_thread::get_id()});
  const std::set<std::thread::id> large = threads_of(50, options);
  EXPECT_LE(static_cast<int>(large.size()), parallel_threads());
  if (parallel_threads() > 1) EXPECT_GT(large.size(), 1u);
}

TEST(ParallelFor, TheTeamTakesPartAfterItFellAsleepAndRightAfterALoop) {
  // Loops of slow chunks, one right after the other and after pauses long enough
  // for the team's threads to have gone to sleep: each must still be shared.
  ParallelOptions options;
  options.grain = 1;
  options.threshold = 2;
  options.chunks_per_round = 1 << 20;
  for (const int pause_ms : {0, 0, 20, 0, 50}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    std::mutex lock;
    std::set<std::thread::id> seen;
    std::vector<int> hits(64, 0);
    parallel_for(64, [&](std::int64_t b, std::int64_t e) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard<std::mutex> hold(lock);
      seen.insert(std::this_thread::get_id());
      for (std::int64_t i = b; i < e; ++i) ++hits[i];
    }, {}, options);
    EXPECT_TRUE(std::all_of(hits.begin(), hits.end(), [](int h) { return h == 1; })) << pause_ms;
    if (parallel_threads() > 1) EXPECT_GT(seen.size(), 1u) << "after a pause of " << pause_ms << " ms";
  }
}

TEST(ParallelFor, ALoopInsideABodyRunsOnThatBodysThread) {
  std::atomic<std::int64_t> inner_total{0};
  std::atomic<bool> moved{false};
  parallel_for(64, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) {
      const auto here = std::this_thread::get_id();
      parallel_for(100000, [&](std::int64_t ib, std::int64_t ie) {
        // Several outer bodies may run at once, so both the flag and the total are atomic. The
        // expected total is 64 × 100000 = 6400000.
        if (std::this_thread::get_id() != here) moved = true;
        inner_total += ie - ib;
      });
    }
  }, {}, ParallelOptions{1, 2, 1 << 20});
  EXPECT_FALSE(moved.load());
  EXPECT_EQ(inner_total.load(), 64 * 100000);
}

TEST(ParallelFor, LoopsOnSeveralThreadsAtOnceShareTheTeam) {
  constexpr int CALLERS = 4;
  constexpr std::int64_t N = 1000000;
  std::vector<std::vector<std::uint8_t>> hits(CALLERS, std::vector<std::uint8_t>(N, 0));
  std::vector<std::thread> callers;
  for (int k = 0; k < CALLERS; ++k)
    callers.emplace_back([&, k] {
      for (int repeat = 0; repeat < 20; ++repeat)
        parallel_for(N, [&](std::int64_t b, std::int64_t e) {
          for (std::int64_t i = b; i < e; ++i) hits[k][i] += 1;
        });
    });
  for (std::thread& t : callers) t.join();
  for (const auto& h : hits) EXPECT_TRUE(std::all_of(h.begin(), h.end(), [](std::uint8_t x) { return x == 20; }));
}

}  // namespace
}  // namespace tovrik
