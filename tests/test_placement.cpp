/*
 * Checks the functions that place a mesh on the bed, the plane z = 0, by applying the returned
 * matrices to small meshes and measuring the result. World points and face normals are tested
 * first, since later tests use them to judge dropping and laying flat. Mirrored, empty and
 * degenerate meshes are covered as well as plain cubes.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "support/fixtures.h"
#include "tovrik/placement.h"

using namespace tovrik;
using tovrik::testing::closed_cube;

namespace {
// Takes the rotation first, whereas compose expects position, rotation, scale.
Matrix4 placed(const Vector3& rotation, const Vector3& scale, const Vector3& position) {
  return compose({position, rotation, scale}, Vector3::Zero());
}
double lowest_z(vtkPolyData* mesh, const Matrix4& m) { return world_points(mesh, m).col(2).minCoeff(); }
}  // namespace

TEST(Placement, WorldPoints) {
  Mesh cube = closed_cube(2.0);
  const Matrix4 m = placed({0, 0, 90}, {1, 1, 1}, {10, 0, 0});
  const PointArray p = world_points(cube, m);
  ASSERT_EQ(p.rows(), 8);
  EXPECT_NEAR(p(1, 0), 10, 1e-12);  // (2, 0, 0) turned to (0, 2, 0)
  EXPECT_NEAR(p(1, 1), 2, 1e-12);
}

TEST(Placement, DroppedRestsOnTheBed) {
  Mesh cube = closed_cube();
  // One start lies above the bed and one below, so the mesh has to be lowered in one case and
  // raised in the other.
  for (double z : {5.0, -3.0}) {
    const Matrix4 m = placed({10, 20, 30}, {1, 2, 3}, {1, 2, z});
    const Matrix4 d = dropped(cube, m);
    EXPECT_NEAR(lowest_z(cube, d), 0, 1e-9);
    // Exact equality is intended: dropping changes only the translation, so rotation and scale
    // must come back bit for bit.
    EXPECT_TRUE((d.topLeftCorner<3, 3>() == m.topLeftCorner<3, 3>()));
    EXPECT_EQ(d(0, 3), m(0, 3));
  }
  const Matrix4 m = placed({0, 0, 0}, {1, 1, 1}, {0, 0, 4});
  EXPECT_EQ(dropped(empty_mesh(), m), m);
}

TEST(Placement, FaceNormalUnderMirror) {
  Mesh cube = closed_cube();
  // Triangle 0 is the bottom face: outward −Z.
  EXPECT_TRUE(face_normal(cube, 0, Matrix4::Identity()).isApprox(Vector3(0, 0, -1), 1e-12));
  // Triangle 8 faces +X; mirrored in X it must face −X in the world.
  const Matrix4 mirror = placed({0, 0, 0}, {-1, 1, 1}, {0, 0, 0});
  EXPECT_TRUE(face_normal(cube, 8, mirror).isApprox(Vector3(-1, 0, 0), 1e-12));
  // A cube has 12 triangles, numbered 0 to 11, so 12 is the first invalid index.
  EXPECT_THROW(face_normal(cube, 12, Matrix4::Identity()), std::out_of_range);
}

TEST(Placement, FaceWithoutAreaIsRefused) {
  PointArray p(3, 3);
  // The three corners lie on one line, so the triangle has no area and no normal.
  p << 0, 0, 0, 1, 1, 1, 2, 2, 2;
  TriangleArray t(1, 3);
  t << 0, 1, 2;
  Mesh flat = mesh_from_buffers(p, t);
  try {
    laid_flat(flat, Matrix4::Identity(), 0);
    // Reached only if laid_flat returned without throwing.
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "That triangle has no area, so it has no direction to lay flat on");
  }
}

TEST(Placement, RotationBetween) {
  Matrix3 half;
  // A half turn about Y: x and z change sign, y stays. For opposite vectors the axis is not
  // determined, so this fixes which one is chosen.
  half << -1, 0, 0, 0, 1, 0, 0, 0, -1;
  EXPECT_TRUE(rotation_between({0, 0, 1}, {0, 0, -1}).isApprox(half, 1e-12));
  EXPECT_EQ(rotation_between({0, 1, 0}, {0, 1, 0}), Matrix3::Identity());
  const Vector3 a = Vector3(1, 2, 3).normalized(), b = Vector3(-2, 0.5, 1).normalized();
  const Matrix3 r = rotation_between(a, b);
  EXPECT_TRUE((r * a).isApprox(b, 1e-12));
  // A determinant of 1 rules out a reflection, which could also carry a to b.
  EXPECT_NEAR(r.determinant(), 1, 1e-12);
  // Opposite along X uses the Y helper.
  const Vector3 turned = rotation_between({1, 0, 0}, {-1, 0, 0}) * Vector3(1, 0, 0);
  EXPECT_TRUE(turned.isApprox(Vector3(-1, 0, 0)));
}

TEST(Placement, LaidFlatTurnsTheFaceDown) {
  Mesh cube = closed_cube(2.0);
  // The second placement has a negative x scale, so the mirrored case is covered too.
  for (const Matrix4& m : {placed({10, 20, 30}, {1, 2, 3}, {5, 5, 5}),
                           placed({-40, 5, 170}, {-1, 1, 2}, {0, 0, -7})}) {
    for (vtkIdType face : {0, 2, 5, 9}) {
      const Matrix4 flat = laid_flat(cube, m, face);
      EXPECT_TRUE(face_normal(cube, face, flat).isApprox(DOWN, 1e-9)) << face;
      EXPECT_NEAR(lowest_z(cube, flat), 0, 1e-9);
    }
  }
  // Already facing down: only dropped.
  const Matrix4 up = placed({0, 0, 0}, {1, 1, 1}, {3, 4, 9});
  const Matrix4 flat = laid_flat(cube, up, 0);
  EXPECT_TRUE((flat.topLeftCorner<3, 3>().isApprox(Matrix3::Identity(), 1e-12)));
  EXPECT_NEAR(flat(0, 3), 3, 1e-12);
  EXPECT_NEAR(flat(2, 3), 0, 1e-12);
}

TEST(Placement, Beside) {
  Mesh cube = closed_cube(10.0);
  const Matrix4 m = Matrix4::Identity();
  // The shift is the width plus 1: a width of 10 gives 11, and the flat triangle below, with no
  // width in x, gives 1.
  EXPECT_NEAR(beside(cube, m)(0, 3), 11, 1e-12);
  PointArray p(3, 3);
  p << 0, 0, 0, 0, 1, 0, 0, 0, 1;
  TriangleArray t(1, 3);
  t << 0, 1, 2;
  EXPECT_NEAR(beside(mesh_from_buffers(p, t), m)(0, 3), 1.0, 1e-12);
  EXPECT_EQ(beside(empty_mesh(), m), m);
}

TEST(Placement, DescribeDistance) {
  // √(10² + 7.5²) = 12.5. Numbers drop trailing zeros and keep four significant digits, and the
  // differences are shown without sign: -12345.6 becomes 1.235e+04.
  EXPECT_EQ(describe_distance({0, 0, 0}, {10, 7.5, 0}, "mm"), "12.5 mm (ΔX 10, ΔY 7.5, ΔZ 0)");
  EXPECT_EQ(describe_distance({1, 1, 1}, {1, 1, 1}, "in"), "0 in (ΔX 0, ΔY 0, ΔZ 0)");
  EXPECT_EQ(describe_distance({0, 0, 0}, {0, 0, -12345.6}, "cm"),
            "1.235e+04 cm (ΔX 0, ΔY 0, ΔZ 1.235e+04)");
}
