#include <gtest/gtest.h>

#include <cmath>

#include <vtkStaticCellLocator.h>

#include "support/fixtures.h"
#include "tovrik/sculpt.h"

namespace tovrik::sculpt {
namespace {

using testing::grid;

// A square plate of side 1 and thickness `gap`: the grid on top (facing +Z) and a
// copy below it facing -Z, joined along the rim by a strip, so the two faces are
// one connected surface.
Mesh thin_plate(int n, double gap) {
  const MeshBuffers top = to_buffers(grid(n));
  const std::int64_t k = top.points.rows();
  PointArray p(2 * k, 3);
  p.topRows(k) = top.points;
  p.bottomRows(k) = top.points;
  p.bottomRows(k).col(2).array() -= gap;
  std::vector<std::array<std::int64_t, 3>> t;
  for (Eigen::Index i = 0; i < top.triangles.rows(); ++i) {
    const auto r = top.triangles.row(i);
    t.push_back({r[0], r[1], r[2]});
    t.push_back({r[0] + k, r[2] + k, r[1] + k});
  }
  // Rim strip along y = 0 (ids 0 … n on top).
  for (int i = 0; i < n; ++i) t.push_back({i, i + k, i + 1}), t.push_back({i + 1, i + k, i + 1 + k});
  TriangleArray tri(static_cast<Eigen::Index>(t.size()), 3);
  for (std::size_t i = 0; i < t.size(); ++i) tri.row(i) << t[i][0], t[i][1], t[i][2];
  return mesh_from_buffers(p, tri);
}

// The grid with its left and right halves held apart as a texture seam would:
// the vertices on x = 0.5 are duplicated, the right half's triangles use the copies.
Mesh seamed_grid(int n) {
  MeshBuffers g = to_buffers(grid(n));
  const int mid = n / 2;
  std::vector<std::int64_t> copy_of(g.points.rows(), -1);
  std::vector<Eigen::RowVector3d> extra;
  for (Eigen::Index v = 0; v < g.points.rows(); ++v)
    if (v % (n + 1) == mid) {
      copy_of[v] = g.points.rows() + static_cast<std::int64_t>(extra.size());
      extra.push_back(g.points.row(v));
    }
  for (Eigen::Index t = 0; t < g.triangles.rows(); ++t) {
    bool right = false;
    for (int c = 0; c < 3; ++c) right |= g.triangles(t, c) % (n + 1) > mid;
    if (!right) continue;
    for (int c = 0; c < 3; ++c)
      if (copy_of[g.triangles(t, c)] >= 0) g.triangles(t, c) = copy_of[g.triangles(t, c)];
  }
  PointArray p(g.points.rows() + static_cast<Eigen::Index>(extra.size()), 3);
  p.topRows(g.points.rows()) = g.points;
  for (std::size_t i = 0; i < extra.size(); ++i) p.row(g.points.rows() + i) = extra[i];
  return mesh_from_buffers(p, g.triangles);
}

std::int64_t vertex_at(const PointArray& p, const Eigen::Vector3d& x) {
  for (Eigen::Index v = 0; v < p.rows(); ++v)
    if ((p.row(v).transpose() - x).norm() < 1e-12) return v;
  return -1;
}

TEST(Sculpt, FalloffWeightsAtCentreHalfAndRadius) {
  struct Case {
    std::string falloff;
    double centre, half, at_radius, beyond;
  };
  const Case cases[] = {
      {SMOOTH_FALLOFF, 1.0, 0.5, 0.0, 0.0},
      {LINEAR_FALLOFF, 1.0, 0.5, 0.0, 0.0},
      {CONSTANT_FALLOFF, 1.0, 1.0, 1.0, 0.0},
      {"unknown", 1.0, 0.5, 0.0, 0.0},  // any other name is the smooth curve
  };
  Eigen::ArrayXd d(4);
  d << 0.0, 1.0, 2.0, 2.0000001;
  for (const Case& c : cases) {
    const Eigen::ArrayXd w = falloff_weights(d, 2.0, c.falloff);
    EXPECT_NEAR(w[0], c.centre, 1e-15) << c.falloff;
    EXPECT_NEAR(w[1], c.half, 1e-15) << c.falloff;
    EXPECT_NEAR(w[2], c.at_radius, 1e-15) << c.falloff;
    EXPECT_EQ(w[3], c.beyond) << c.falloff;
  }
}

TEST(Sculpt, InflateAndDeflateMoveTheCentreVertexAlongItsNormal) {
  for (const std::string& kind : {INFLATE, DEFLATE}) {
    Mesh plane = grid(10);
    Stroke stroke(plane, Brush{kind, 0.25, 1.0, SMOOTH_FALLOFF});
    const Eigen::Vector3d centre(0.5, 0.5, 0.0);
    const std::int64_t v = vertex_at(stroke.points, centre);
    ASSERT_GE(v, 0);
    EXPECT_GT(stroke.dab(centre), 1);
    const double expected = (kind == INFLATE ? 1.0 : -1.0) * INFLATE_RATE * 0.25;
    EXPECT_NEAR(stroke.points(v, 2), expected, 1e-15) << kind;
    EXPECT_NEAR(stroke.points(v, 0), 0.5, 1e-15);
    EXPECT_EQ(stroke.dabs, 1);
    EXPECT_TRUE(stroke.changed());
    // The scene's mesh is untouched; the result carries the new position.
    EXPECT_EQ(plane->GetPoint(v)[2], 0.0);
    EXPECT_NEAR(stroke.result()->GetPoint(v)[2], expected, 1e-7);
  }
}

TEST(Sculpt, GrabAndDragMeasureEveryOffsetFromTheGrab) {
  Stroke stroke(grid(10), Brush{MOVE, 0.3, 0.8, LINEAR_FALLOFF});
  const PointArray start = stroke.points;
  EXPECT_THROW(stroke.drag({0, 0, 1}), std::invalid_argument);
  const Eigen::Vector3d centre(0.5, 0.5, 0.0);
  ASSERT_GT(stroke.grab(centre), 0);
  EXPECT_EQ(stroke.dabs, 0);
  stroke.drag({0.0, 0.0, 1.0});
  const Eigen::Vector3d d2(0.1, 0.0, 0.2);
  stroke.drag(d2);
  EXPECT_EQ(stroke.dabs, 2);
  for (Eigen::Index v = 0; v < start.rows(); ++v) {
    const double dist = (start.row(v).transpose() - centre).norm();
    const double w = dist <= 0.3 ? 0.8 * (1.0 - dist / 0.3) : 0.0;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(stroke.points(v, k), start(v, k) + w * d2[k], 1e-12) << v;
  }
}

TEST(Sculpt, ADabOnAThinPlateLeavesTheFarFaceAlone) {
  // The ball reaches through the 0.02-thick plate and round its rim strip.
  const Mesh plate = thin_plate(20, 0.02);
  const std::int64_t top = (20 + 1) * (20 + 1);
  for (const Eigen::Vector3d& centre : {Eigen::Vector3d(0.5, 0.5, 0.0), Eigen::Vector3d(0.5, 0.0, 0.0)}) {
    Stroke stroke(plate, Brush{INFLATE, 0.2, 1.0, CONSTANT_FALLOFF});
    EXPECT_GT(stroke.dab(centre, Eigen::Vector3d(0, 0, 1)), 0);
    for (Eigen::Index v = top; v < stroke.points.rows(); ++v)
      EXPECT_EQ(stroke.points(v, 2), -0.02) << "bottom vertex " << v << " moved";
  }
}

TEST(Sculpt, ADabWithNothingInsideTheRadiusCountsNothing) {
  // One dab lifts the centre vertex by 0.005; the tree still holds it at z = 0, so
  // a centre 0.102 below its old position finds it only through the widened search
  // (radius + 1.01 × drift), while it now lies 0.107 away.
  Stroke stroke(grid(4), Brush{INFLATE, 0.1, 1.0, CONSTANT_FALLOFF});
  EXPECT_EQ(stroke.dab({0.5, 0.5, 0.0}, Eigen::Vector3d(0, 0, 1)), 1);
  EXPECT_NEAR(stroke.drift, 0.005, 1e-15);
  EXPECT_EQ(stroke.dab({0.5, 0.5, -0.102}, Eigen::Vector3d(0, 0, 1)), 0);
  EXPECT_EQ(stroke.dabs, 1);

  Stroke untouched(grid(4), Brush{SMOOTH, 0.1, 1.0, SMOOTH_FALLOFF});
  EXPECT_EQ(untouched.dab({5.0, 5.0, 5.0}), 0);
  EXPECT_EQ(untouched.dabs, 0);
  EXPECT_FALSE(untouched.changed());
}

TEST(Sculpt, SeamCopiesMoveAsOneAndAMaskOnOneCopyHoldsBoth) {
  const Mesh seamed = seamed_grid(10);
  const std::int64_t n_grid = 11 * 11;
  Stroke stroke(seamed, Brush{INFLATE, 0.3, 1.0, SMOOTH_FALLOFF});
  stroke.dab({0.5, 0.5, 0.0}, Eigen::Vector3d(0, 0, 1));
  const std::int64_t centre = vertex_at(to_buffers(seamed).points, Eigen::Vector3d(0.5, 0.5, 0.0));
  ASSERT_GE(centre, 0);
  // Both sides see each other's triangles: the seam vertex moves straight up.
  EXPECT_GT(stroke.points(centre, 2), 0.0);
  for (Eigen::Index copy = n_grid; copy < stroke.points.rows(); ++copy) {
    const std::int64_t rep = stroke.topology->welded[copy];
    ASSERT_LT(rep, n_grid);
    EXPECT_EQ(stroke.points.row(copy), stroke.points.row(rep));
  }

  // Allow the representative but not its copy: the seam stays where it was.
  Mask mask = Mask::Constant(stroke.points.rows(), true);
  for (Eigen::Index copy = n_grid; copy < mask.size(); ++copy) mask[copy] = false;
  Stroke held(seamed, Brush{INFLATE, 0.3, 1.0, SMOOTH_FALLOFF}, mask);
  held.dab({0.5, 0.5, 0.0}, Eigen::Vector3d(0, 0, 1));
  EXPECT_EQ(held.points(centre, 2), 0.0);
  EXPECT_GT(held.points(vertex_at(held.points, Eigen::Vector3d(0.4, 0.5, 0.0)), 2), 0.0);
}

TEST(Sculpt, MasksFromATriangleSelection) {
  const MeshBuffers g = to_buffers(grid(2));
  const std::int64_t n = g.points.rows();
  const auto inside = mask_from_faces(n, g.triangles, {0}, "inside");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->count(), 3);
  for (int c = 0; c < 3; ++c) EXPECT_TRUE((*inside)[g.triangles(0, c)]);
  const auto none_inside = mask_from_faces(n, g.triangles, {}, "inside");
  ASSERT_TRUE(none_inside);
  EXPECT_EQ(none_inside->count(), 0);
  const auto protect = mask_from_faces(n, g.triangles, {0}, "protect");
  ASSERT_TRUE(protect);
  EXPECT_EQ(protect->count(), n - 3);
  EXPECT_FALSE(mask_from_faces(n, g.triangles, {}, "protect"));
  EXPECT_FALSE(mask_from_faces(n, g.triangles, {0}, "all"));

  // A mask that forbids everything: dabs reach nothing.
  Stroke stroke(grid(2), Brush{INFLATE, 1.0, 1.0, SMOOTH_FALLOFF}, *none_inside);
  EXPECT_EQ(stroke.dab({0.5, 0.5, 0.0}), 0);
  EXPECT_FALSE(stroke.changed());
}

TEST(Sculpt, SmoothingStepsFollowTheRadiusAndTheBudget) {
  // A bumpy grid: smoothing flattens the bump, and the number of steps follows
  // (radius / mean edge)² / 16, capped by the budget per reached vertex.
  Mesh bumpy = grid(20);
  const MeshBuffers b = to_buffers(bumpy);
  PointArray p = b.points;
  const std::int64_t centre = vertex_at(p, Eigen::Vector3d(0.5, 0.5, 0.0));
  p(centre, 2) = 0.2;
  Stroke stroke(mesh_from_buffers(p, b.triangles), Brush{SMOOTH, 0.3, 0.5, SMOOTH_FALLOFF});
  EXPECT_GT(stroke.dab({0.5, 0.5, 0.2}), 10);
  EXPECT_LE(stroke.points(centre, 2), 0.1 + 1e-12);
  EXPECT_GE(stroke.points(centre, 2), 0.0);

  EXPECT_EQ(smooth_steps(40.0, 1.0, 100), 100);
  EXPECT_EQ(smooth_steps(40.0, 1.0, 20'000), 50);
  EXPECT_EQ(smooth_steps(2.0, 1.0, 10), 1);  // 0.25 rounds to 0, at least one step
  EXPECT_EQ(smooth_steps(6.0, 1.0, 10), 2);  // 2.25 rounds to 2
  EXPECT_EQ(smooth_steps(1.0, 0.0, 2'000'000), 1);
}

TEST(Sculpt, TheNeighbourRowsAverageDistinctNeighbours) {
  const MeshBuffers g = to_buffers(grid(2));
  auto topo = Topology::build(g.triangles, g.points.rows(), &g.points);
  const auto rows = topo->average({4, 0});  // the centre, then a corner
  const PointArray means = rows * g.points;
  EXPECT_NEAR(means(0, 0), 0.5, 1e-15);
  EXPECT_NEAR(means(0, 1), 0.5, 1e-15);
  EXPECT_EQ(rows.row(0).nonZeros(), 6);
  EXPECT_EQ(rows.row(1).nonZeros(), 3);  // corner 0 sees 1, 3 and 4
  EXPECT_TRUE(topo->fits(g.triangles, g.points.rows()));
  EXPECT_FALSE(topo->fits(g.triangles, g.points.rows() + 1));
  TriangleArray other = g.triangles;
  other(0, 0) = other(0, 1);
  EXPECT_FALSE(topo->fits(other, g.points.rows()));

  // A stroke reuses a cache that fits and builds its own otherwise.
  Stroke reuse(grid(2), Brush{}, std::nullopt, topo);
  EXPECT_EQ(reuse.topology, topo);
  Stroke fresh(grid(3), Brush{}, std::nullopt, topo);
  EXPECT_NE(fresh.topology, topo);
}

TEST(Sculpt, ErrorTexts) {
  Stroke move(grid(2), Brush{MOVE, 1.0, 0.5, SMOOTH_FALLOFF});
  try {
    move.dab({0.5, 0.5, 0});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Use grab() and drag() for the Move brush");
  }
  try {
    move.drag({0, 0, 1});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Call grab() first");
  }
  Stroke odd(grid(2), Brush{"pinch", 1.0, 0.5, SMOOTH_FALLOFF});
  try {
    odd.dab({0.5, 0.5, 0});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown brush: pinch");
  }
}

TEST(Sculpt, HitFindsTheShapedSurface) {
  const Mesh plane = grid(10);
  auto locator = cell_locator(plane);
  Stroke stroke(plane, Brush{INFLATE, 0.3, 1.0, CONSTANT_FALLOFF});
  // Before any dab: the flat grid, from either side.
  auto before = stroke.hit({0.33, 0.41, 1.0}, {0.33, 0.41, -1.0}, locator);
  ASSERT_TRUE(before);
  EXPECT_NEAR(before->point.z(), 0.0, 1e-12);
  EXPECT_NEAR(std::abs(before->normal.z()), 1.0, 1e-12);
  EXPECT_TRUE(stroke.hit({0.33, 0.41, -1.0}, {0.33, 0.41, 1.0}, locator));
  EXPECT_FALSE(stroke.hit({0.33, 0.41, 1.0}, {0.33, 0.41, 0.5}, locator));
  // Raise the middle: the pick meets the raised surface, not the old plane.
  for (int i = 0; i < 4; ++i) stroke.dab({0.5, 0.5, 0.0}, Eigen::Vector3d(0, 0, 1));
  const double lifted = 4 * INFLATE_RATE * 0.3;
  auto after = stroke.hit({0.5, 0.5, 1.0}, {0.5, 0.5, -1.0}, locator);
  ASSERT_TRUE(after);
  EXPECT_NEAR(after->point.z(), lifted, 1e-9);
  // Outside the brush the surface did not move.
  auto outside = stroke.hit({0.05, 0.05, 1.0}, {0.05, 0.05, -1.0}, locator);
  ASSERT_TRUE(outside);
  EXPECT_NEAR(outside->point.z(), 0.0, 1e-12);
}

}  // namespace
}  // namespace tovrik::sculpt
