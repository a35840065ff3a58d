#include <gtest/gtest.h>

#include <vector>

#include "support/fixtures.h"
#include "tovrik/islands.h"
#include "tovrik/topology.h"

using namespace tovrik;

namespace {

using tovrik::testing::joined;

MeshBuffers cube_at(double lo, double size) {
  MeshBuffers b = to_buffers(tovrik::testing::closed_cube(size));
  b.points.array() += lo;
  return b;
}

MeshBuffers ball(double x, double radius, int segments) {
  MeshBuffers b = to_buffers(tovrik::testing::sphere(segments, radius));
  b.points.col(0).array() += x;
  return b;
}

}  // namespace

TEST(Islands, RankingAndSmallParts) {
  // A coarse large plate (the grid, 8 triangles) next to a fine small bead and
  // three specks.
  MeshBuffers plate = to_buffers(tovrik::testing::grid(2));
  plate.points *= 10.0;
  const MeshBuffers all = joined({ball(20, 1.0, 24), plate, cube_at(30, 0.5), cube_at(32, 0.5), cube_at(34, 0.5)});
  const Mesh mesh = mesh_from_buffers(all.points, all.triangles);
  const Islands islands = find_islands(mesh);
  ASSERT_EQ(islands.components.size(), 5u);
  EXPECT_EQ(islands.components[0].label, 1);  // the plate ranks first by area
  EXPECT_EQ(islands.components[0].triangles, 8);
  EXPECT_FALSE(islands.components[0].closed);
  EXPECT_EQ(islands.components[1].label, 0);
  EXPECT_TRUE(islands.components[1].closed);
  EXPECT_NEAR(islands.components[0].area, 100.0, 1e-9);
  // Equal specks keep the order of their lowest triangles.
  EXPECT_EQ(islands.components[2].label, 2);
  EXPECT_EQ(islands.components[3].label, 3);
  EXPECT_EQ(islands.components[4].label, 4);
  EXPECT_EQ(islands.labels[0], 0);
  const auto small = small_components(islands);
  // The bead has over 5 % of the plate's area and more triangles: not small.
  ASSERT_EQ(small.size(), 3u);
  EXPECT_EQ(small[0].label, 2);
  EXPECT_TRUE(small_components(Islands{}).empty());
  // Removing the small parts leaves the plate and the bead.
  const Mesh left = remove_components(mesh, islands, small);
  EXPECT_EQ(left->GetNumberOfPolys(), islands.components[0].triangles + islands.components[1].triangles);
  EXPECT_EQ(find_islands(left).components.size(), 2u);
  EXPECT_EQ(remove_components(mesh, islands, islands.components)->GetNumberOfPolys(), 0);
}

TEST(Islands, PartsJoinAcrossEdgesNotVertices) {
  PointArray p(6, 3);
  p << 0, 0, 0, 1, 0, 0, 0, 1, 0, -1, 0, 0, 0, -1, 0, 0.5, 0, 1;
  TriangleArray t(3, 3);
  t << 0, 1, 2, 0, 3, 4, 0, 1, 5;  // the second touches the first only at vertex 0
  const Islands islands = find_islands(mesh_from_buffers(p, t));
  ASSERT_EQ(islands.components.size(), 2u);
  EXPECT_EQ(islands.labels, (IdArray(3) << 0, 1, 0).finished());
  // The fin joins the part across its shared (non-manifold) edge.
  const Islands fin = find_islands(tovrik::testing::fin());
  EXPECT_EQ(fin.components.size(), 1u);
  EXPECT_TRUE(find_islands(empty_mesh()).components.empty());
}

TEST(Islands, EnclosedCavityAndProtection) {
  const MeshBuffers all = joined({cube_at(0, 9), cube_at(3, 2), cube_at(20, 1)});
  const Mesh mesh = mesh_from_buffers(all.points, all.triangles);
  const Islands islands = find_islands(mesh);
  ASSERT_EQ(islands.components.size(), 3u);
  const Component solid = islands.components[0], cavity = islands.components[1], loose = islands.components[2];
  const auto found = enclosed_components(mesh, islands, {loose, cavity});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].label, cavity.label);
  // With the solid among the candidates nothing encloses the cavity.
  EXPECT_TRUE(enclosed_components(mesh, islands, {solid, cavity}).empty());

  EXPECT_TRUE(protected_components(islands, false).empty());
  EXPECT_EQ(protected_components(islands, true, {0, 1}), (std::set<std::int64_t>{0}));
  EXPECT_EQ(protected_components(islands, false, {30}), (std::set<std::int64_t>{2}));
}

TEST(Islands, TextureChartsOfAClosedModelAreOnePart) {
  // The copies along a texture seam are one vertex in space: every closed textured
  // model is one closed part, however many charts its ids are cut into, and no chart
  // is small next to the rest.
  for (const auto& [name, mesh] : tovrik::testing::closed_textured_models()) {
    const Islands islands = find_islands(mesh);
    ASSERT_EQ(islands.components.size(), 1u) << name;
    EXPECT_TRUE(islands.components[0].closed) << name;
    EXPECT_EQ(islands.components[0].triangles, mesh->GetNumberOfPolys()) << name;
    EXPECT_TRUE((islands.labels.array() == 0).all()) << name;
    EXPECT_TRUE(small_components(islands, 0.01).empty()) << name;
  }
  // Joining seams glues nothing that is apart in space: two textured boxes side by
  // side stay two parts, and a box whose copies were moved apart falls into charts.
  const MeshBuffers box = to_buffers(tovrik::testing::textured_box());
  MeshBuffers far = box;
  far.points.col(0).array() += 3.0;
  EXPECT_EQ(find_islands(mesh_from_buffers(joined({box, far}))).components.size(), 2u);
  MeshBuffers loose = box;
  loose.points.topRows(4).array() += 1e-9;  // the bottom chart's own four corners
  EXPECT_EQ(find_islands(mesh_from_buffers(loose)).components.size(), 2u);
}
