/*
 * Compares a point tree's ball, box, nearest and k-nearest queries with plain loops over the
 * points, on a lattice full of ties and on seeded random clouds. The loops collect indices in
 * ascending order, so ball queries must return their ids in that order too. One id vector serves
 * query after query, so a query has to replace its contents rather than append.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tovrik/kdtree.h"

namespace tovrik {
namespace {

PointArray random_points(int n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  PointArray p(n, 3);
  for (int i = 0; i < n; ++i)
    for (int d = 0; d < 3; ++d) p(i, d) = u(rng);
  return p;
}

TEST(PointTree, BallQueriesAreInclusiveAndMatchBruteForce) {
  // Points on a lattice of step 0.5: many sit at exactly the query radius.
  PointArray p(125, 3);
  int k = 0;
  for (int x = 0; x < 5; ++x)
    for (int y = 0; y < 5; ++y)
      for (int z = 0; z < 5; ++z) p.row(k++) << 0.5 * x, 0.5 * y, 0.5 * z;
  PointTree tree(p);
  const Eigen::Vector3d q(1.0, 1.0, 1.0);
  std::vector<std::int64_t> ids;
  // Radius 0 finds just the lattice point at q, 0.5 finds it and its 6 neighbours, and 1.0 finds
  // 33 points. Squaring sqrt(0.5) lands a hair above 0.5, so the face diagonals stay inside.
  for (double r : {0.0, 0.5, 1.0, std::sqrt(0.5)}) {
    tree.within(q, r, ids);
    std::vector<std::int64_t> expected;
    for (int i = 0; i < p.rows(); ++i)
      if ((p.row(i).transpose() - q).squaredNorm() <= r * r) expected.push_back(i);
    EXPECT_EQ(ids, expected) << "radius " << r;
  }
  tree.within_box(q, 0.5, ids);
  EXPECT_EQ(ids.size(), 27u);  // the 3×3×3 block, corners included
}

TEST(PointTree, NearestAndKNearestAgreeWithBruteForce) {
  const PointArray p = random_points(2000, 7);
  PointTree tree(p);
  const PointArray q = random_points(50, 8);
  std::vector<std::int64_t> ids;
  std::vector<double> d;
  for (int i = 0; i < q.rows(); ++i) {
    const Eigen::Vector3d x = q.row(i).transpose();
    std::vector<std::pair<double, std::int64_t>> all;
    for (int j = 0; j < p.rows(); ++j) all.push_back({(p.row(j).transpose() - x).norm(), j});
    // Pairs compare by distance first and index second, so equal distances rank the lower index
    // first.
    std::sort(all.begin(), all.end());
    const auto [id, dist] = tree.nearest(x);
    EXPECT_EQ(id, all[0].second);
    EXPECT_DOUBLE_EQ(dist, all[0].first);
    tree.nearest_k(x, 5, ids, d);
    ASSERT_EQ(ids.size(), 5u);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(ids[k], all[k].second);
    // The first-hit query answers as the nearest distance does, on both sides of it.
    EXPECT_TRUE(tree.any_within(x, all[0].first * 1.001));
    EXPECT_FALSE(tree.any_within(x, all[0].first * 0.999));
  }
  EXPECT_FALSE(PointTree(PointArray(0, 3)).any_within(Eigen::Vector3d::Zero(), 1.0));
}

TEST(PointTree, EmptyTreeAnswersNothing) {
  PointTree tree(PointArray(0, 3));
  EXPECT_EQ(tree.nearest(Eigen::Vector3d::Zero()).first, -1);
  // Starts filled, so that a query which merely adds nothing would fail.
  std::vector<std::int64_t> ids{1, 2};
  tree.within(Eigen::Vector3d::Zero(), 10.0, ids);
  EXPECT_TRUE(ids.empty());
}

}  // namespace
}  // namespace tovrik
