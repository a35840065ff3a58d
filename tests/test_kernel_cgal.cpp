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
