#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <omp.h>

#include "tovrik/parallel.h"

namespace tovrik {
namespace {

TEST(ParallelFor, CoversEveryIndexOnceAndReportsProgress) {
  for (std::int64_t n : {0, 1, 4095, 4096, 100001}) {
    std::vector<int> hits(static_cast<std::size_t>(n), 0);
    std::vector<double> fractions;
    parallel_for(n, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t i = b; i < e; ++i) hits[i] += 1;
    }, [&](double f) { fractions.push_back(f); });
    for (int h : hits) ASSERT_EQ(h, 1);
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
    if (b == 40960) throw std::runtime_error("boom");
    done += e - b;
  }), std::runtime_error);
  EXPECT_LT(done.load(), 1000000);
}

TEST(ParallelFor, ThrowingBetweenRoundsStopsBeforeTheNextRound) {
  std::atomic<std::int64_t> done{0};
  int calls = 0;
  EXPECT_THROW(parallel_for(1000000, [&](std::int64_t b, std::int64_t e) { done += e - b; },
                            [&](double) {
                              if (++calls == 2) throw std::invalid_argument("cancelled");
                            }),
               std::invalid_argument);
  EXPECT_GT(done.load(), 0);
  EXPECT_LT(done.load(), 1000000);
}

TEST(ParallelFor, LargeInputsRunOnTheWholeTeamSmallOnesOnTheCallingThread) {
  // Every chunk of a large input runs in a team of every core, whatever the load;
  // the loop leaves the runtime's dynamic adjustment as it found it.
  const int before = omp_get_dynamic();
  const int threads = parallel_threads();
  for (const std::int64_t n : {std::int64_t{100}, std::int64_t{19999}, std::int64_t{400000}}) {
    std::atomic<int> smallest{1 << 20}, largest{0};
    std::atomic<bool> inside{false}, elsewhere{false};
    const auto caller = std::this_thread::get_id();
    parallel_for(n, [&](std::int64_t, std::int64_t) {
      const int team = omp_get_num_threads();
      smallest = std::min(smallest.load(), team);
      largest = std::max(largest.load(), team);
      if (omp_in_parallel()) inside = true;
      if (std::this_thread::get_id() != caller) elsewhere = true;
    });
    if (n < ParallelOptions{}.threshold) {
      EXPECT_FALSE(inside.load()) << n;
      EXPECT_FALSE(elsewhere.load()) << n;
    } else {
      EXPECT_EQ(largest.load(), threads) << n;
      EXPECT_EQ(smallest.load(), threads) << n;
    }
  }
  EXPECT_EQ(omp_get_dynamic(), before);
}

}  // namespace
}  // namespace tovrik
