#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "support/fixtures.h"
#include "tovrik/booleans.h"
#include "tovrik/drains_internal.h"
#include "tovrik/primitives.h"
#include "tovrik/solidify.h"

using namespace tovrik;
using tovrik::testing::joined;
using tovrik::testing::sphere;

namespace {

MeshBuffers moved(MeshBuffers b, double x, double y, double z) {
  b.points.col(0).array() += x;
  b.points.col(1).array() += y;
  b.points.col(2).array() += z;
  return b;
}

MeshBuffers box(double side) {
  ShapeSize size;
  size.width = side;
  size.depth = side;
  size.height = side;
  return to_buffers(make_shape(BOX, size));
}

MeshBuffers inward(MeshBuffers b) {
  b.triangles.col(0).swap(b.triangles.col(2));
  return b;
}

// A 20 mm box on Z = 0 hollowed to a 2 mm wall: the outer box, the cavity (a 16 mm
// box facing inward), and both in one solid.
struct Hollow {
  Mesh outer, cavity, solid;
};

Hollow hollow_box(double x = 0.0) {
  const MeshBuffers outer = moved(box(20), x, 0, 0);
  const MeshBuffers cavity = inward(moved(box(16), x, 0, 2));
  return {mesh_from_buffers(outer), mesh_from_buffers(cavity), mesh_from_buffers(joined({outer, cavity}))};
}

Drain at(double x, double y, double z, double nx, double ny, double nz) {
  return Drain{Eigen::Vector3d(x, y, z), Eigen::Vector3d(nx, ny, nz)};
}

// A closed sphere of radius 20 on Z = 0 whose points below Z = 10 (the lower
// quarter) are moved along the radius by seeded noise of up to ±amplitude, as a scan
// of a model's underside is.
Mesh noisy_bottomed_sphere(double amplitude) {
  ShapeSize size;
  size.width = 40.0;
  size.segments = 64;
  MeshBuffers b = to_buffers(make_shape(SPHERE, size));
  const Eigen::RowVector3d centre(0, 0, 20);
  std::mt19937_64 random(7);
  for (Eigen::Index v = 0; v < b.points.rows(); ++v) {
    const Eigen::RowVector3d p = b.points.row(v) - centre;
    // The top 53 bits of a draw as a fraction in [0, 1), the same on every platform.
    const double unit = static_cast<double>(random() >> 11) * 0x1p-53;
    if (p.z() < -10.0) b.points.row(v) = centre + p * (1.0 + amplitude * (2.0 * unit - 1.0) / p.norm());
  }
  return mesh_from_buffers(b);
}

}  // namespace

TEST(Drains, TwoHolesDrilledThroughTheBottomOfAHollowBox) {
  const Hollow h = hollow_box();
  ASSERT_TRUE(check_solid(SolidInput(h.solid)).ok());
  const std::vector<Drain> drains = bottom_drains(h.outer, Eigen::Vector3d::UnitZ(), 2, 3.0);
  ASSERT_EQ(drains.size(), 2u);
  for (const Drain& d : drains) {
    EXPECT_NEAR((d.normal - Eigen::Vector3d(0, 0, -1)).norm(), 0.0, 1e-12);
    EXPECT_NEAR(d.point.z(), 0.0, 1e-12);
  }
  EXPECT_GT((drains[0].point - drains[1].point).norm(), 6.0);

  const DrillResult r = drill(h.solid, h.outer, h.cavity, drains, 3.0);
  EXPECT_EQ(r.drilled.size(), 2u);
  EXPECT_TRUE(r.refused.empty());
  EXPECT_TRUE(check_solid(SolidInput(r.mesh)).ok());
  // Two 3 mm holes through a 2 mm wall (32-sided): about 28 mm³.
  EXPECT_NEAR(signed_volume(h.solid) - signed_volume(r.mesh), 28.1, 0.3);
}

TEST(Drains, RefusalsSayWhy) {
  const Hollow h = hollow_box();
  // The wall beside the cavity: the way in runs inside the wall and never meets it.
  const Drain beside = at(-10, -9.5, 10, -1, 0, 0);
  // A solid block next to a hollow one: the way in leaves the block before it gets
  // to the cavity of its neighbour.
  const MeshBuffers block = box(20);
  const Hollow right = hollow_box(25);
  const Mesh two_outer = mesh_from_buffers(joined({block, to_buffers(right.outer)}));
  const Mesh two_solid = mesh_from_buffers(joined({block, to_buffers(right.solid)}));
  const Drain through = at(-10, 0, 10, -1, 0, 0);

  struct Case {
    const char* name;
    Mesh solid, outer, cavity;
    Drain drain;
    std::string reason;
  };
  const Case cases[] = {
      {"misses the cavity", h.solid, h.outer, h.cavity, beside, "it would not reach the cavity from there"},
      {"leaves the model", two_solid, two_outer, right.cavity, through,
       "the wall there leads out of the model again before the cavity"},
  };
  for (const Case& c : cases) {
    const DrillResult r = drill(c.solid, c.outer, c.cavity, {c.drain}, 3.0);
    EXPECT_TRUE(r.drilled.empty()) << c.name;
    ASSERT_EQ(r.refused.size(), 1u) << c.name;
    EXPECT_EQ(r.refused[0].second, c.reason) << c.name;
    EXPECT_EQ(r.mesh.Get(), c.solid.Get()) << c.name;
  }
}

TEST(Drains, FailedDifferenceRefusesEveryHole) {
  // The solid lacks a triangle, so the kernel refuses it: the drain that passed its
  // checks is refused with the input's sentence, after the one that failed them.
  const Hollow h = hollow_box();
  MeshBuffers broken = to_buffers(h.solid);
  broken.triangles = broken.triangles.bottomRows(broken.triangles.rows() - 1).eval();
  const Mesh solid = mesh_from_buffers(broken);
  const Drain good = at(3, -3, 0, 0, 0, -1);
  const Drain beside = at(-10, -9.5, 10, -1, 0, 0);
  const DrillResult r = drill(solid, h.outer, h.cavity, {good, beside}, 3.0);
  EXPECT_TRUE(r.drilled.empty());
  EXPECT_EQ(r.mesh.Get(), solid.Get());
  ASSERT_EQ(r.refused.size(), 2u);
  EXPECT_EQ(r.refused[0].second, "it would not reach the cavity from there");
  EXPECT_EQ(r.refused[1].first.point, good.point);
  const std::string reason = r.refused[1].second;
  EXPECT_EQ(reason.rfind("The hollowed model cannot be used in a Boolean: ", 0), 0u) << reason;
  EXPECT_EQ(reason.back(), '.');
}

TEST(Drains, AutomaticPositions) {
  struct Case {
    const char* name;
    Mesh outer;
    int count;
    double diameter;
    std::size_t expected;
  };
  const Case cases[] = {
      {"none asked", sphere(24), 0, 0.2, 0},
      {"sphere, room for two", sphere(24), 2, 0.2, 2},
      {"small sphere, one", sphere(24), 2, 0.6, 1},
      {"one asked", sphere(24), 1, 0.2, 1},
      {"nothing faces down", tovrik::testing::grid(4), 2, 0.1, 1},
      {"no points", empty_mesh(), 2, 0.1, 0},
      {"no diameter", sphere(24), 2, 0.0, 2},
  };
  for (const Case& c : cases) {
    const std::vector<Drain> d = bottom_drains(c.outer, Eigen::Vector3d::UnitZ(), c.count, c.diameter);
    EXPECT_EQ(d.size(), c.expected) << c.name;
  }

  // The sphere's first hole sits at the bottom pole, the second in the lowest
  // quarter more than two diameters across from it.
  const std::vector<Drain> ball = bottom_drains(sphere(24), Eigen::Vector3d::UnitZ(), 2, 0.2);
  ASSERT_EQ(ball.size(), 2u);
  EXPECT_LT(ball[0].normal.z(), -0.99);
  EXPECT_LT(ball[0].point.z(), -0.98);
  EXPECT_LE(ball[1].point.z(), -0.5);
  EXPECT_GT((ball[1].point - ball[0].point).head<2>().norm(), 0.4);

  // A sheet facing up gets one hole at its lowest vertex (the first on ties), along
  // the vertex normal.
  const std::vector<Drain> flat = bottom_drains(tovrik::testing::grid(4), Eigen::Vector3d::UnitZ(), 2, 0.1);
  ASSERT_EQ(flat.size(), 1u);
  EXPECT_EQ(flat[0].point, Eigen::Vector3d(0, 0, 0));
  EXPECT_NEAR((flat[0].normal - Eigen::Vector3d::UnitZ()).norm(), 0.0, 1e-6);

  // Turned on its side (up along +X), the box's holes go into its −X face.
  const std::vector<Drain> side = bottom_drains(hollow_box().outer, Eigen::Vector3d::UnitX(), 1, 3.0);
  ASSERT_EQ(side.size(), 1u);
  EXPECT_NEAR(side[0].point.x(), -10.0, 1e-12);
}

TEST(Drains, ClearanceIsTheDistanceToTheEdgeOfTheDownwardSurface) {
  // Two triangles of a square facing down, bordered by its open edges.
  const PointArray points = tovrik::testing::points_of({{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {0, 4, 0}});
  const TriangleArray faces = tovrik::testing::table({{0, 2, 1}, {0, 3, 2}});
  const PointArray centres = tovrik::testing::points_of({{2, 2, 0}, {1, 2, 0}, {2, 0.5, 0}});
  const Eigen::VectorXd c = _clearance(points, faces, Mask::Constant(2, true), centres, 0.25);
  EXPECT_NEAR(c(0), 2.0, 1e-12);
  EXPECT_NEAR(c(1), 1.0, 1e-12);
  EXPECT_NEAR(c(2), 0.5, 1e-12);
  // With only the first triangle down, the shared diagonal is border too; the
  // centre lies on it, between two of its samples.
  Mask one(2);
  one << true, false;
  EXPECT_LE(_clearance(points, faces, one, centres, 0.25)(0), 0.125);
  // No border at all: infinitely far.
  EXPECT_TRUE(std::isinf(_clearance(points, faces, Mask::Constant(2, false), centres, 0.25)(0)));
}

TEST(Drains, HitsThroughSharedEdgesAndCornersCountOnce) {
  const Mesh sheet = tovrik::testing::grid(2);
  const Mesh cube = tovrik::testing::closed_cube();
  struct Case {
    const char* name;
    Mesh mesh;
    Eigen::Vector3d start, end;
    std::vector<double> expected;
  };
  const double r2 = std::sqrt(2.0);
  const Case cases[] = {
      {"inside a triangle", sheet, {0.1, 0.3, 1}, {0.1, 0.3, -1}, {1.0}},
      {"through a shared edge", sheet, {0.25, 0.25, 1}, {0.25, 0.25, -1}, {1.0}},
      {"through a shared corner", sheet, {0.5, 0.5, 2}, {0.5, 0.5, -1}, {2.0}},
      {"missing", sheet, {2, 2, 1}, {2, 2, -1}, {}},
      // In through the edge between two faces at a right angle, out through another.
      {"through the cube's edges", cube, {0.5, -1, -1}, {0.5, 2, 2}, {r2, 2 * r2}},
      {"a hair beside them", cube, {0.5, -1, -1 + 1e-8}, {0.5, 2, 2 + 1e-8}, {r2, 2 * r2}},
  };
  for (const Case& c : cases) {
    const std::vector<double> hits = _hits(c.mesh, c.start, c.end);
    ASSERT_EQ(hits.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_NEAR(hits[i], c.expected[i], 1e-6) << c.name;
  }
}

TEST(Drains, ANoisyBottomStillGetsBothAutomaticHoles) {
  // Single triangles of the noisy underside lean far off the surface round them;
  // over a hole's width the surface faces down.
  const Mesh model = noisy_bottomed_sphere(1.0);
  DrainSettings settings;
  settings.diameter = 3.0;
  settings.automatic = 2;
  const SolidResult r = hollow(model, 2.0, 0.5, std::nullopt, settings);
  ASSERT_TRUE(r.drains);
  EXPECT_TRUE(r.drains->refused.empty());
  ASSERT_EQ(r.drains->drilled.size(), 2u);
  EXPECT_TRUE(check_solid(SolidInput(r.mesh)).ok());
  // The first at the bottom, drilled nearly straight up; the second low and across.
  const Drain& first = r.drains->drilled[0];
  const Drain& second = r.drains->drilled[1];
  EXPECT_LT(first.point.z(), 1.5);
  EXPECT_LT(first.normal.z(), -0.9);
  EXPECT_LT(second.point.z(), 10.0);
  EXPECT_GT((second.point - first.point).head<2>().norm(), 6.0);
  // Two holes through the 2 mm wall take some material.
  EXPECT_LT(*r.volume_after, *r.volume_before - std::abs(signed_volume(r.inner)));
}

TEST(Drains, ARefusedPlaceGivesWayToTheNextOneAtTheBottom) {
  // A hollow ball of radius 10 above a solid lens 10 wide and 2 thick, apart from it:
  // the lens's underside is the lowest, and a hole there would leave the lens before
  // it reaches the ball's cavity.
  const MeshBuffers ball = to_buffers(sphere(48, 10.0));
  const MeshBuffers cavity = inward(to_buffers(sphere(48, 8.0)));
  MeshBuffers lens = to_buffers(sphere(48, 5.0));
  lens.points.col(2) *= 0.2;
  lens = moved(lens, 0, 0, -12.0);
  const Mesh outer = mesh_from_buffers(joined({ball, lens}));
  const Mesh solid = mesh_from_buffers(joined({ball, lens, cavity}));
  const Mesh inner = mesh_from_buffers(cavity);

  // Without the cavity to test against, the first choice is the lens.
  const std::vector<Drain> blind = bottom_drains(outer, Eigen::Vector3d::UnitZ(), 1, 3.0);
  ASSERT_EQ(blind.size(), 1u);
  EXPECT_LT(blind[0].point.z(), -12.9);
  const DrillResult refused = drill(solid, outer, inner, blind, 3.0);
  ASSERT_EQ(refused.refused.size(), 1u);
  EXPECT_EQ(refused.refused[0].second, "the wall there leads out of the model again before the cavity");

  // With it, the hole goes into the ball's underside instead.
  const std::vector<Drain> tested = bottom_drains(outer, Eigen::Vector3d::UnitZ(), 1, 3.0, inner);
  ASSERT_EQ(tested.size(), 1u);
  EXPECT_LT(tested[0].point.z(), -9.5);
  const DrillResult r = drill(solid, outer, inner, tested, 3.0);
  EXPECT_EQ(r.drilled.size(), 1u);
  EXPECT_TRUE(r.refused.empty());
  EXPECT_TRUE(check_solid(SolidInput(r.mesh)).ok());
  // Where no place passes, the first choice is left for drill to refuse with its
  // reason: a cavity out of every hole's reach.
  const Mesh aside = mesh_from_buffers(moved(cavity, 100, 0, 0));
  const std::vector<Drain> none = bottom_drains(outer, Eigen::Vector3d::UnitZ(), 1, 3.0, aside);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].point, blind[0].point);
}
