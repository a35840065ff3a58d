/*
 * Joins the same sets in two different orders and checks that labels depend on membership alone:
 * {0,2}, {1,4,5} and {3} become 0, 1 and 2.
 */
#include <gtest/gtest.h>

#include "tovrik/union_find.h"

namespace tovrik {
namespace {

TEST(UnionFind, LabelsFollowTheLowestMemberWhateverTheUnionOrder) {
  UnionFind a(6), b(6);
  a.unite(4, 5); a.unite(1, 4); a.unite(0, 2);
  b.unite(2, 0); b.unite(5, 1); b.unite(4, 1);
  std::int64_t count = 0;
  const auto la = a.labels(&count);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(la, b.labels());
  EXPECT_EQ(la[0], 0);
  EXPECT_EQ(la[1], 1);
  EXPECT_EQ(la[3], 2);
  EXPECT_FALSE(a.unite(5, 1));
}

}  // namespace
}  // namespace tovrik
