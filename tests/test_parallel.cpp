#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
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

TEST(AdaptiveTeams, TurnsDynamicTeamsOnForItsLifetimeOnly) {
  for (int before : {0, 1}) {
    omp_set_dynamic(before);
    {
      const AdaptiveTeams teams;
      EXPECT_TRUE(omp_get_dynamic());
    }
    EXPECT_EQ(omp_get_dynamic(), before);
  }
  omp_set_dynamic(0);
}

}  // namespace
}  // namespace tovrik
