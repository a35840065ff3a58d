#include <gtest/gtest.h>

#include <cmath>

#include "support/fixtures.h"
#include "tovrik/kernel_cgal.h"

using namespace tovrik;
using namespace tovrik::kernel;

namespace {

MeshBuffers cube(double size, double x = 0, double y = 0, double z = 0) {
  MeshBuffers b = to_buffers(tovrik::testing::closed_cube(size));
  b.points.col(0).array() += x;
  b.points.col(1).array() += y;
  b.points.col(2).array() += z;
  return b;
}

Manifold solid(const MeshBuffers& b) { return Manifold(b.points, b.triangles); }

}  // namespace

TEST(Kernel, StatusOfInputs) {
  MeshBuffers nan = cube(1);
  nan.points(3, 1) = std::nan("");
  MeshBuffers out_of_range = cube(1);
  out_of_range.triangles(0, 0) = 8;
  struct Case {
    const char* what;
    MeshBuffers mesh;
    Status status;
  } cases[] = {
      {"closed", cube(1), Status::NoError},
      {"open", to_buffers(tovrik::testing::open_cube()), Status::NotManifold},
      {"fin", to_buffers(tovrik::testing::fin()), Status::NotManifold},
      {"nan", nan, Status::NonFiniteVertex},
      {"index", out_of_range, Status::VertexOutOfBounds},
  };
  for (const Case& c : cases) EXPECT_EQ(status_name(solid(c.mesh).status()), status_name(c.status)) << c.what;
  EXPECT_TRUE(Manifold().is_empty());
}

TEST(Kernel, BatchOperationsCarryOriginalIdsAndKeepUntouchedVertices) {
  const MeshBuffers big = cube(4), hole = cube(2, 1, 1, -1), other = cube(1, 1.5, 1.5, 3.5);
  const Manifold a = solid(big).as_original(), b = solid(hole).as_original(), c = solid(other).as_original();
  EXPECT_NE(a.original_id(), b.original_id());
  EXPECT_EQ(solid(big).original_id(), -1);
  const Manifold r = Manifold::batch_boolean({a, b, c}, OpType::Subtract);
  ASSERT_EQ(r.status(), Status::NoError);
  EXPECT_NEAR(r.volume(), 64.0 - 4.0 - 0.5, 1e-9);
  const MeshGL64 gl = r.get_mesh_gl64();
  ASSERT_EQ(gl.run_index.size(), gl.run_original_id.size() + 1);
  EXPECT_EQ(gl.run_index.back(), static_cast<std::uint64_t>(3 * gl.tri_verts.rows()));
  std::vector<std::int64_t> ids = gl.run_original_id;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{a.original_id(), b.original_id(), c.original_id()}));
  // The corners of the big cube that no cut reached come back bit for bit.
  int kept = 0;
  for (Eigen::Index v = 0; v < 8; ++v)
    for (Eigen::Index w = 0; w < gl.vert_properties.rows(); ++w)
      if ((gl.vert_properties.row(w).array() == big.points.row(v).array()).all()) ++kept;
  EXPECT_EQ(kept, 8);
  EXPECT_NEAR(Manifold::batch_boolean({a, b}, OpType::Intersect).volume(), 4.0, 1e-9);
  EXPECT_NEAR(Manifold::batch_boolean({a, b, c}, OpType::Add).volume(), 64.0 + 4.0 + 0.5, 1e-9);
  EXPECT_NEAR(r.surface_area(), Manifold::batch_boolean({r}, OpType::Add).surface_area(), 0.0);
}

TEST(Kernel, FailuresHaveNamedStatuses) {
  // Cubes sharing only an edge.
  const Manifold edge = Manifold::batch_boolean({solid(cube(1)), solid(cube(1, 1, 1))}, OpType::Add);
  EXPECT_EQ(status_name(edge.status()), "NonManifoldResult");
  EXPECT_TRUE(edge.is_empty());
  // An input that crosses itself where the other solid meets it.
  MeshBuffers two = cube(2);
  const MeshBuffers second = cube(2, 1, 1, 1);
  two.points.conservativeResize(16, 3);
  two.points.bottomRows(8) = second.points;
  two.triangles.conservativeResize(24, 3);
  two.triangles.bottomRows(12) = second.triangles.array() + 8;
  const Manifold crossing = Manifold::batch_boolean({solid(two), solid(cube(2, 0.5, 0.5, 0.5))}, OpType::Add);
  EXPECT_EQ(status_name(crossing.status()), "SelfIntersection");
  // A failed input propagates.
  const Manifold open(to_buffers(tovrik::testing::open_cube()).points, to_buffers(tovrik::testing::open_cube()).triangles);
  EXPECT_EQ(Manifold::batch_boolean({solid(cube(1)), open}, OpType::Add).status(), Status::NotManifold);
}

TEST(ExactPredicates, TrianglesCrossOnlyWhereTheirInsidesMeet) {
  using V = Eigen::Vector3d;
  const V base[3] = {{0, 0, 0}, {4, 0, 0}, {0, 4, 0}};  // in the plane z = 0
  struct Case {
    const char* what;
    V other[3];
    bool cross;
  } cases[] = {
      {"an edge through the inside", {{1, 1, -1}, {1, 1.5, 1}, {1.5, 1, 1}}, true},
      {"an edge through the inside a hair from an edge", {{2, 1e-14, -1}, {2.1, 1e-14, 1}, {2, -1, 1}}, true},
      {"an edge exactly through an edge", {{2, 0, -1}, {2, 0, 1}, {2, -1, 0}}, false},
      {"resting on the inside with a corner", {{1, 1, 0}, {1, 2, 1}, {2, 1, 1}}, false},
      {"standing on the inside with an edge", {{1, 1, 0}, {2, 1, 0}, {1, 1, 1}}, false},
      {"edges meeting edges at both ends of the overlap", {{0.5, 0.5, 1}, {1.5, -0.5, -1}, {-0.5, 1.5, -1}}, true},
      {"above the plane", {{1, 1, 1e-300}, {2, 1, 1}, {1, 2, 1}}, false},
      {"sharing an edge, bent", {{4, 0, 0}, {0, 0, 0}, {1, 0, 1}}, false},
      {"sharing an edge, folded flat onto it", {{4, 0, 0}, {0, 0, 0}, {1, 1, 0}}, true},
      {"sharing an edge, flat beside it", {{4, 0, 0}, {0, 0, 0}, {1, -1, 0}}, false},
      {"sharing a corner, folded through it", {{0, 0, 0}, {1, 1, -1}, {0.1, 0.1, 1}}, true},
      {"sharing a corner, beside it in the plane", {{0, 0, 0}, {-1, 0.1, 0}, {-0.1, -1, 0}}, false},
      {"the same corners in another order", {{4, 0, 0}, {0, 4, 0}, {0, 0, 0}}, true},
      {"the same corners turned over", {{0, 0, 0}, {0, 4, 0}, {4, 0, 0}}, true},
      {"inside it in its plane", {{1, 1, 0}, {2, 1, 0}, {1, 2, 0}}, true},
      {"touching it at a corner in its plane", {{4, 0, 0}, {6, 0, 0}, {5, 1, 0}}, false},
      {"along an edge in its plane, outside", {{1, 0, 0}, {3, 0, 0}, {2, -1, 0}}, false},
      {"a flat sliver through the inside", {{1, 1, -1}, {1, 1, 0.5}, {1, 1, 1}}, true},
      {"a flat sliver lying in the plane across it", {{-1, 1, 0}, {1, 1, 0}, {5, 1, 0}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(triangles_cross(base, c.other), c.cross) << c.what;
    EXPECT_EQ(triangles_cross(c.other, base), c.cross) << c.what << " (swapped)";
  }
  EXPECT_TRUE(collinear(V(0, 0, 0), V(1, 1, 1), V(3, 3, 3)));
  EXPECT_TRUE(collinear(V(1, 2, 3), V(1, 2, 3), V(0, 5, 1)));
  EXPECT_FALSE(collinear(V(0, 0, 0), V(1, 1, 1), V(3, 3, 3 + 1e-15 * 3)));
}

TEST(Kernel, TouchingShellsCombineWhenTheCallerVouchesForThem) {
  // Two cubes that meet along the line x = y = 1 in one input, and a box across it.
  const MeshBuffers a = cube(1), b = cube(1, 1, 1);
  const Manifold touching = Manifold::compose({solid(a).as_original(), solid(b).as_original()});
  EXPECT_NEAR(touching.volume(), 2.0, 1e-12);
  const Manifold box = solid(cube(1, 0.5, 0.5, 0.25)).as_original();
  EXPECT_EQ(Manifold::batch_boolean({touching, box}, OpType::Add).status(), Status::SelfIntersection);
  const Manifold joined = Manifold::batch_boolean({touching, box}, OpType::Add, InputCheck::Trusted);
  ASSERT_EQ(joined.status(), Status::NoError);
  EXPECT_NEAR(joined.volume(), 2.0 + 1.0 - 2 * 0.25 * 0.75, 1e-12);
  // Far from the origin the volume keeps its digits, and so does that of parts far
  // apart, one at the origin and one 1e12 away.
  EXPECT_DOUBLE_EQ(solid(cube(16, 1e12, 1e12, 1e12)).volume(), 4096.0);
  const Manifold apart = Manifold::compose({solid(cube(1)).as_original(), solid(cube(2, 1e12, 1e12, 1e12)).as_original()});
  EXPECT_DOUBLE_EQ(apart.volume(), 9.0);
}
