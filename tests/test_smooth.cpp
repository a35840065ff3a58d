#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "support/fixtures.h"
#include "tovrik/smooth.h"
#include "tovrik/topology.h"

using namespace tovrik;
using namespace tovrik::testing;

namespace {

TriangleArray table(std::initializer_list<std::array<std::int64_t, 3>> rows) {
  TriangleArray t(static_cast<Eigen::Index>(rows.size()), 3);
  Eigen::Index i = 0;
  for (const auto& r : rows) t.row(i++) << r[0], r[1], r[2];
  return t;
}

// Row i of the matrix as column → weight.
std::map<std::int64_t, double> row_of(const NeighbourMatrix& w, std::int64_t i) {
  std::map<std::int64_t, double> out;
  for (NeighbourMatrix::InnerIterator it(w, i); it; ++it) out[it.col()] = it.value();
  return out;
}

}  // namespace

TEST(NeighbourAverage, RowsAreTheMeansOfDistinctEdgeNeighbours) {
  struct Case {
    const char* name;
    TriangleArray faces;
    std::int64_t n;
    std::vector<std::map<std::int64_t, double>> rows;
  };
  const std::vector<Case> cases = {
      {"one triangle and a loose vertex", table({{0, 1, 2}}), 4,
       {{{1, 0.5}, {2, 0.5}}, {{0, 0.5}, {2, 0.5}}, {{0, 0.5}, {1, 0.5}}, {}}},
      {"shared edge counts once", table({{0, 1, 2}, {0, 2, 3}}), 4,
       {{{1, 1 / 3.0}, {2, 1 / 3.0}, {3, 1 / 3.0}},
        {{0, 0.5}, {2, 0.5}},
        {{0, 1 / 3.0}, {1, 1 / 3.0}, {3, 1 / 3.0}},
        {{0, 0.5}, {2, 0.5}}}},
      {"repeated corner is its own neighbour", table({{0, 0, 1}}), 2, {{{0, 0.5}, {1, 0.5}}, {{0, 1.0}}}},
      {"no triangles", TriangleArray(0, 3), 2, {{}, {}}},
  };
  for (const Case& c : cases) {
    const NeighbourMatrix w = _neighbour_average(c.faces, c.n);
    ASSERT_EQ(w.rows(), c.n) << c.name;
    ASSERT_EQ(w.cols(), c.n) << c.name;
    for (std::int64_t i = 0; i < c.n; ++i) {
      const auto got = row_of(w, i);
      ASSERT_EQ(got.size(), c.rows[i].size()) << c.name << " row " << i;
      for (const auto& [col, weight] : c.rows[i]) {
        ASSERT_TRUE(got.count(col)) << c.name << " row " << i << " col " << col;
        EXPECT_DOUBLE_EQ(got.at(col), weight) << c.name << " row " << i << " col " << col;
      }
    }
  }
}

TEST(NeighbourAverage, ProductGivesNeighbourMeansOnALargeGrid) {
  // Large enough for the parallel paths; checked against a plain set-based build.
  const Mesh mesh = grid(150);
  const MeshBuffers b = to_buffers(mesh);
  const std::int64_t n = b.points.rows();
  const NeighbourMatrix w = _neighbour_average(b.triangles, n);
  std::vector<std::set<std::int64_t>> neighbours(n);
  for (Eigen::Index t = 0; t < b.triangles.rows(); ++t)
    for (int c = 0; c < 3; ++c)
      for (int d = 1; d < 3; ++d) neighbours[b.triangles(t, c)].insert(b.triangles(t, (c + d) % 3));
  const Eigen::MatrixXd means = w * Eigen::MatrixXd(b.points);
  for (std::int64_t i = 0; i < n; ++i) {
    ASSERT_EQ(static_cast<std::size_t>(w.outerIndexPtr()[i + 1] - w.outerIndexPtr()[i]), neighbours[i].size());
    Eigen::RowVector3d mean = Eigen::RowVector3d::Zero();
    for (std::int64_t j : neighbours[i]) mean += b.points.row(j);
    mean /= static_cast<double>(neighbours[i].size());
    ASSERT_LT((means.row(i) - mean).norm(), 1e-12) << i;
  }
  // Columns ascend inside every row, so two builds give the same arrays.
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t k = w.outerIndexPtr()[i] + 1; k < w.outerIndexPtr()[i + 1]; ++k)
      ASSERT_LT(w.innerIndexPtr()[k - 1], w.innerIndexPtr()[k]);
}

TEST(NeighbourAverage, RefusesIdsOutsideThePoints) {
  EXPECT_THROW(_neighbour_average(table({{0, 1, 3}}), 3), std::out_of_range);
  EXPECT_THROW(_neighbour_average(table({{0, -1, 2}}), 3), std::out_of_range);
}

TEST(Closed, NeedsNoOpenEdgeNoNonManifoldEdgeAndOneWinding) {
  TriangleArray flipped = to_buffers(closed_cube()).triangles;
  std::swap(flipped(0, 1), flipped(0, 2));
  struct Case {
    const char* name;
    TriangleArray faces;
    std::int64_t n;
    bool closed;
  };
  const std::vector<Case> cases = {
      {"closed cube", to_buffers(closed_cube()).triangles, 8, true},
      {"two closed parts", to_buffers(two_parts()).triangles, 16, true},
      {"open cube", to_buffers(open_cube()).triangles, 8, false},
      {"fin", to_buffers(fin()).triangles, 5, false},
      {"one triangle turned", flipped, 8, false},
  };
  for (const Case& c : cases) EXPECT_EQ(_closed(c.faces, c.n), c.closed) << c.name;
}

TEST(Closed, ASeamSplitSurfaceIsClosedOnlyInWeldedIds) {
  // The closed cube with its top face on vertex copies of its own, as an OBJ import
  // with texture charts leaves it.
  MeshBuffers b = to_buffers(closed_cube());
  PointArray points(12, 3);
  points.topRows(8) = b.points;
  for (int k = 0; k < 4; ++k) points.row(8 + k) = b.points.row(4 + k);
  b.triangles.row(2) << 8, 9, 10;
  b.triangles.row(3) << 8, 10, 11;
  EXPECT_FALSE(_closed(b.triangles, 12));
  const IdArray welded = welded_ids(points);
  TriangleArray joined = b.triangles;
  for (Eigen::Index i = 0; i < joined.size(); ++i) joined.data()[i] = welded[joined.data()[i]];
  EXPECT_TRUE(_closed(joined, 12));
}
