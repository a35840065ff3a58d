/*
 * Checks the solids that make_shape builds and the labels that shape_name writes. The meshes are
 * judged through shared fixtures: bounds_of gives the extent, closed_and_consistent the
 * connectivity, and signed_volume the size and, by its sign, whether the faces point outward. The
 * tests share no state and need no particular order.
 */
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "tovrik/primitives.h"

using namespace tovrik;
using tovrik::testing::closed_and_consistent;
using tovrik::testing::signed_volume;
using tovrik::testing::bounds_of;
using Bounds = std::array<double, 6>;

TEST(Primitives, ShapesAreClosedOutwardAndStandOnTheBed) {
  struct Case {
    const char* kind;
    Bounds bounds;
    double volume;  // of the exact solid; the faceted one is a little smaller
    double tolerance;
  };
  // Three sizes and then the segment count. Only the box uses all three: the cylinder takes 10 as
  // diameter and 30 as height, the sphere just 10. A prism of 64 sides has about 0.16% less volume
  // than the exact cylinder, well within the 1% allowed.
  const ShapeSize size{10, 20, 30, 64};
  const double pi = M_PI;
  for (const Case& c : {Case{BOX, {-5, 5, -10, 10, 0, 30}, 6000, 1e-9},
                        Case{CYLINDER, {-5, 5, -5, 5, 0, 30}, pi * 25 * 30, 0.01},
                        Case{SPHERE, {-5, 5, -5, 5, 0, 10}, 4.0 / 3 * pi * 125, 0.01}}) {
    SCOPED_TRACE(c.kind);
    Mesh mesh = make_shape(c.kind, size);
    const Bounds b = bounds_of(mesh);
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(b[k], c.bounds[k], 1e-12) << k;
    EXPECT_TRUE(closed_and_consistent(mesh));
    const double v = signed_volume(mesh);
    EXPECT_GT(v, 0);
    EXPECT_NEAR(v / c.volume, 1.0, c.tolerance);
  }
}

TEST(Primitives, SphereIsExactAlongEveryAxis) {
  Mesh mesh = make_shape(SPHERE, {12.5, 0, 0, 64});
  const Bounds b = bounds_of(mesh);
  EXPECT_EQ(b[0], -6.25);
  EXPECT_EQ(b[1], 6.25);
  EXPECT_EQ(b[2], -6.25);
  EXPECT_EQ(b[3], 6.25);
  EXPECT_EQ(b[4], 0.0);
  EXPECT_EQ(b[5], 12.5);
  EXPECT_EQ(mesh->GetNumberOfPoints(), 1986);
  EXPECT_EQ(mesh->GetNumberOfCells(), 3968);
}

TEST(Primitives, SegmentsAreRoundedAndClamped) {
  auto sphere_cells = [](int segments) {
    return make_shape(SPHERE, {1, 0, 0, segments})->GetNumberOfCells();
  };
  // A fan of s triangles at each pole and s / 2 - 2 bands of 2s triangles between them give 2s(s /
  // 2 - 1): 48 for s = 8 and 3,968 for s = 64.
  const auto cells_for = [](int s) { return 2 * s * (s / 2 - 1); };
  EXPECT_EQ(sphere_cells(10), cells_for(8));
  EXPECT_EQ(sphere_cells(2), cells_for(8));
  EXPECT_EQ(sphere_cells(66), cells_for(64));
  Mesh prism = make_shape(CYLINDER, {1, 0, 1, 1});
  EXPECT_EQ(prism->GetNumberOfCells(), 12);  // 3 sides: 6 wall + 6 end triangles
  EXPECT_TRUE(closed_and_consistent(prism));
  EXPECT_GT(signed_volume(prism), 0);
}

TEST(Primitives, Refusals) {
  struct Case {
    const char* kind;
    ShapeSize size;
    const char* message;
  };
  // The cone with a zero size shows the order of the checks: sizes are judged before the name.
  for (const Case& c : {Case{BOX, {10, 0, 10}, "Every size must be larger than zero"},
                        Case{CYLINDER, {10, 0, 0}, "Every size must be larger than zero"},
                        Case{SPHERE, {-1, 0, 0}, "Every size must be larger than zero"},
                        Case{"cone", {0, 1, 1}, "Every size must be larger than zero"},
                        Case{"cone", {1, 1, 1}, "Unknown shape: cone"}}) {
    try {
      make_shape(c.kind, c.size);
      FAIL() << c.kind;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_NO_THROW(make_shape(SPHERE, {4, 0, 0}));
}

TEST(Primitives, Names) {
  EXPECT_EQ(shape_name(BOX, {20, 20, 20}, "mm"), "Box 20 × 20 × 20 mm");
  EXPECT_EQ(shape_name(CYLINDER, {10, 0, 20}, "mm"), "Cylinder 10 × 20 mm");
  EXPECT_EQ(shape_name(SPHERE, {12.5, 3, 4}, "in"), "Sphere 12.5 in");
  EXPECT_EQ(shape_name(SPHERE, {1.0 / 3}, "cm"), "Sphere 0.333333 cm");
}
