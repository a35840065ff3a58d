// The generated shapes that the remesh tests and benchmark table share: each is what
// its comment says (closed, one part of the stated genus, outward-facing, free of
// crossings, its thin parts thinner than its mean edge), and the rebuilds at the
// panels' defaults give the solids the table reports on.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/remesh_shapes.h"
#include "tovrik/printcheck.h"
#include "tovrik/remesh.h"
#include "tovrik/topology.h"

namespace tovrik::testing {
namespace {

struct Shape {
  std::string name;
  Mesh (*build)();
  // The widest of its thin parts.
  double thin;
};

// Every edge used by exactly two triangles that run it in opposite directions.
void expect_closed(const MeshBuffers& b) {
  const EdgeStats stats = edge_stats(b.triangles, b.points.rows());
  EXPECT_EQ(stats.boundary.rows(), 0);
  EXPECT_EQ(stats.non_manifold, 0);
  EXPECT_TRUE(stats.consistent);
}

// Closed, one part of genus 0 facing outward, with no triangle crossing another.
void expect_clean_sphere_like(vtkPolyData* mesh) {
  const MeshBuffers b = to_buffers(mesh);
  expect_closed(b);
  const Topology topology = Topology::of(b.points, b.triangles);
  EXPECT_EQ(topology.parts, 1);
  EXPECT_EQ(topology.euler, 2);
  EXPECT_GT(signed_volume(b.points, b.triangles), 0.0);
  EXPECT_EQ(self_intersections(b.points, b.triangles).size(), 0);
}

TEST(RemeshShapes, GeneratedShapesAreCleanSurfacesWithPartsThinnerThanTheirMeanEdge) {
  const std::vector<Shape> shapes = {
      {"horned body", horned_body, std::max({HORN_WIDTH, EAR_THICKNESS, TAIL_WIDTH})},
      {"fingered figure", fingered_figure, FINGER_WIDTH},
      {"thin plate", thin_plate, PLATE_THICKNESS},
      {"thin cup", thin_cup, CUP_WALL},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const Mesh mesh = shape.build();
    expect_clean_sphere_like(mesh);
    // Every point is used, and the shape stands on Z = 0.
    const MeshBuffers b = to_buffers(mesh);
    std::vector<char> used(static_cast<std::size_t>(b.points.rows()), 0);
    for (Eigen::Index i = 0; i < b.triangles.size(); ++i) used[static_cast<std::size_t>(b.triangles.data()[i])] = 1;
    EXPECT_EQ(std::count(used.begin(), used.end(), 0), 0);
    EXPECT_NEAR(b.points.col(2).minCoeff(), 0.0, 1.0);
    EXPECT_LT(shape.thin, edge_lengths(mesh).mean());
  }
}

TEST(RemeshShapes, LimbedShapesMadeSolidAtThePanelsDefaultsStayOnePartOfGenusZero) {
  // Their thin parts are at least two voxels thick, so none breaks off or opens.
  for (Mesh (*build)() : {horned_body, fingered_figure}) {
    const MeshBuffers s = to_buffers(made_solid(build()));
    expect_closed(s);
    const Topology topology = Topology::of(s.points, s.triangles);
    EXPECT_EQ(topology.parts, 1);
    EXPECT_EQ(topology.euler, 2);
  }
}

TEST(RemeshShapes, AssemblyIsFortyEightOverlappingClosedPartsThatMakeSolidJoinsIntoOneOfGenusNine) {
  const Mesh parts = parts_assembly();
  const MeshBuffers b = to_buffers(parts);
  expect_closed(b);
  const Topology topology = Topology::of(b.points, b.triangles);
  EXPECT_EQ(topology.parts, 48);
  EXPECT_EQ(topology.euler, 2 * 48);
  EXPECT_GT(self_intersections(b.points, b.triangles).size(), 0);

  // 16 spheres in a 4 × 4 lattice of 24 rods: 24 − 16 + 1 = 9 loops. A coarser
  // grid than the panel's keeps the test quick; the rods are still 5 voxels thick.
  const Mesh solid = made_solid(parts, 100);
  const MeshBuffers s = to_buffers(solid);
  expect_closed(s);
  const Topology joined = Topology::of(s.points, s.triangles);
  EXPECT_EQ(joined.parts, 1);
  EXPECT_EQ(joined.euler, 2 - 2 * 9);
}

TEST(RemeshShapes, HollowWithTwoDrainsGivesOnePartOfGenusOne) {
  // A 40 mm ball: the outer surface and the cavity joined through two drains. At
  // detail 64 the 2 mm wall is three voxels thick.
  const Mesh ball = scaled_to(sphere(24), 40.0);
  int drilled = 0;
  const Mesh hollow = hollowed(ball, &drilled, 64);
  EXPECT_EQ(drilled, 2);
  const MeshBuffers b = to_buffers(hollow);
  expect_closed(b);
  const Topology topology = Topology::of(b.points, b.triangles);
  EXPECT_EQ(topology.parts, 1);
  EXPECT_EQ(topology.euler, 0);
}

TEST(RemeshShapes, ScaledToPutsTheLowestCornerAtTheOriginAndTheLongestSideAtTheLength) {
  const Mesh box = gridded_box({-3.0, 1.0}, {2.0, 4.0}, {5.0, 6.0});
  const std::array<double, 6> b = bounds_of(scaled_to(box, 100.0));
  EXPECT_DOUBLE_EQ(b[0], 0.0);
  EXPECT_DOUBLE_EQ(b[1], 100.0);
  EXPECT_DOUBLE_EQ(b[2], 0.0);
  EXPECT_DOUBLE_EQ(b[3], 50.0);
  EXPECT_DOUBLE_EQ(b[5], 25.0);
}

}  // namespace
}  // namespace tovrik::testing
