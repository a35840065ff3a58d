/*
 * Checks the geometry behind the 3D view: which unit it uses, how objects are placed and measured
 * in it, and where the floor grid and the camera go. Most tests put simple meshes into a Scene,
 * place them by id and compare the returned matrices or bounds with numbers worked out by hand.
 * The grid and camera tests need no scene, as those functions work from bounds alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <Eigen/Geometry>

#include "support/fixtures.h"
#include "tovrik/core/scene.h"
#include "tovrik/display.h"

using namespace tovrik;
using tovrik::testing::closed_cube;
using tovrik::testing::sphere;

namespace {

ObjectPtr object_of(Mesh mesh, Units units = Units::MILLIMETER) {
  return std::make_shared<SceneObject>("part", mesh, units);
}

Matrix4 placed(const Eigen::Affine3d& affine) { return affine.matrix(); }

void place(Scene& scene, const ObjectPtr& object, const Matrix4& matrix) {
  scene.set_transform(object->id(), matrix);
}

// Bounds run min x, max x, min y, max y, min z, max z. A tolerance of 0 asks for exact equality.
void expect_bounds_near(const Bounds& actual, const Bounds& expected, double tolerance) {
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "entry " << i;
}

}  // namespace

// The order of adding decides, not the majority; an empty list falls back to millimetres.
TEST(DisplayUnits, FirstObjectDecides) {
  EXPECT_EQ(display_units({}), Units::MILLIMETER);
  Scene scene;
  scene.add("inch part", closed_cube(), Units::INCH);
  scene.add("mm part", closed_cube(), Units::MILLIMETER);
  EXPECT_EQ(display_units(scene.objects()), Units::INCH);
}

TEST(DisplayMatrix, ScalesTranslationIntoTheDisplayUnit) {
  Scene scene;
  auto object = scene.add("mm part", closed_cube(), Units::MILLIMETER);
  Matrix4 transform = Matrix4::Identity();
  transform.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).matrix();
  transform.topRightCorner<3, 1>() = Eigen::Vector3d(25.4, 50.8, -254);
  place(scene, object, transform);

  Matrix4 expected = Matrix4::Identity();
  // Shrinks only the 3×3 block of the identity. Multiplied from the left, it scales the rotation
  // and also the translation, so 25.4 mm becomes 1 in and -254 mm becomes -10 in.
  expected.topLeftCorner<3, 3>() /= 25.4;
  expected = expected * transform;
  const Matrix4 matrix = display_matrix(*object, Units::INCH);
  EXPECT_TRUE(matrix.isApprox(expected, 1e-12));
  EXPECT_NEAR(matrix(0, 3), 1.0, 1e-12);
  EXPECT_NEAR(matrix(2, 3), -10.0, 1e-12);
  // Back from the view into the object's own unit.
  EXPECT_TRUE(object_matrix(*object, Units::INCH, matrix).isApprox(transform, 1e-12));
  EXPECT_TRUE(display_matrix(*object, Units::MILLIMETER).isApprox(transform, 1e-15));
}

TEST(WorldBounds, NoneWithoutCountingObjects) {
  EXPECT_FALSE(world_bounds({}).has_value());
  Scene scene;
  auto object = scene.add("hidden", closed_cube(2.0));
  scene.set_visible(object->id(), false);
  EXPECT_FALSE(world_bounds(scene.objects()).has_value());
  // Passing false counts hidden objects as well. The cube has one corner at the origin, hence 0 to
  // 2 on each axis.
  auto all = world_bounds(scene.objects(), false);
  ASSERT_TRUE(all.has_value());
  expect_bounds_near(*all, {0, 2, 0, 2, 0, 2}, 1e-12);
}

TEST(WorldBounds, UnionOfPlacedObjectsInTheDisplayUnit) {
  Scene scene;
  auto inch = scene.add("inch", closed_cube(1.0), Units::INCH);
  auto mm = scene.add("mm", closed_cube(25.4), Units::MILLIMETER);
  // The millimetre cube now spans -50.8 to -25.4 mm in x, which is -2 to -1 in. Joined with the
  // inch cube at 0 to 1, that gives -2 to 1.
  place(scene, mm, placed(Eigen::Affine3d(Eigen::Translation3d(-50.8, 0, 0))));
  auto bounds = world_bounds(scene.objects(), true, Units::INCH);
  ASSERT_TRUE(bounds.has_value());
  expect_bounds_near(*bounds, {-2, 1, 0, 1, 0, 1}, 1e-12);
  // Without a unit each object stays in its own unit.
  expect_bounds_near(*world_bounds({mm}), {-50.8, -25.4, 0, 25.4, 0, 25.4}, 1e-12);
  (void)inch;
}

// Compares two measures: world_bounds encloses the turned corners of an object's box, while
// surface_bounds follows the turned surface itself. They agree until a curved object is rotated.
TEST(SurfaceBounds, TightOnRotatedCurvesAndEqualOnBoxes) {
  Scene scene;
  const double r = 10.0;
  auto ball = scene.add("ball", sphere(48, r));
  auto box = scene.add("box", closed_cube(4.0));
  expect_bounds_near(surface_bounds(*ball), *world_bounds({ball}), 1e-9);

  const Matrix4 turn = placed(Eigen::Affine3d(Eigen::AngleAxisd(M_PI / 4, Eigen::Vector3d::UnitZ())));
  place(scene, ball, turn);
  place(scene, box, turn);
  const Bounds loose = *world_bounds({ball});
  // Turning the ball's box by 45° pushes its corners out to 10 × √2, about 14.14, although the
  // ball is no wider than before.
  EXPECT_NEAR(loose[1], r * std::sqrt(2.0), 1e-6);
  EXPECT_NEAR(loose[2], -r * std::sqrt(2.0), 1e-6);
  const Bounds tight = surface_bounds(*ball);
  EXPECT_LE(tight[1], r + 1e-9);
  // The mesh only approximates a sphere, so its outermost point may fall slightly short of the
  // radius.
  EXPECT_GT(tight[1], 0.99 * r);
  // A cube's vertices are the corners of its box, so both measures stay equal under any turn.
  expect_bounds_near(surface_bounds(*box), *world_bounds({box}), 1e-9);

  // Hidden objects still have a surface, and the unit applies.
  scene.set_visible(box->id(), false);
  // The expected value must ask for hidden objects too, or there would be no bounds to
  // dereference. Dividing by 10 turns millimetres into centimetres.
  expect_bounds_near(surface_bounds(*box, Units::CENTIMETER), [&] {
    Bounds b = *world_bounds({box}, false);
    for (double& v : b) v /= 10.0;
    return b;
  }(), 1e-9);
}

// With no vertices to measure, the result shrinks to the object's translation, with each minimum
// equal to its maximum.
TEST(SurfaceBounds, EmptyMeshIsItsOrigin) {
  Scene scene;
  auto empty = scene.add("empty", empty_mesh());
  place(scene, empty, placed(Eigen::Affine3d(Eigen::Translation3d(1, 2, 3))));
  expect_bounds_near(surface_bounds(*empty), {1, 1, 2, 2, 3, 3}, 0);
}

TEST(NiceStep, Table) {
  struct Case {
    double length;
    double step;
  };
  // The length is split into ten parts and rounded up to 1, 2 or 5 times a power of ten: 101 gives
  // 10.1 and so 20, 0.03 gives 0.003 and so 0.005. Zero, negative, infinite and NaN lengths all
  // give 1.
  const Case cases[] = {{0, 1},     {-1, 1},     {std::numeric_limits<double>::infinity(), 1},
                        {NAN, 1},   {100, 10},   {101, 20},
                        {150, 20},  {15, 2},     {1234, 200},
                        {0.03, 0.005}, {1, 0.1}, {5e6, 5e5}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(nice_step(c.length), c.step) << c.length;
  // The second argument replaces the ten parts: 100 / 4 = 25, rounded up to 50.
  EXPECT_DOUBLE_EQ(nice_step(100, 4), 50);
}

TEST(FloorGrid, Table) {
  struct Case {
    Bounds bounds;
    double step;
    int lines;
    double x_first, x_last, y_first, y_last;
  };
  // The line count is per direction and the same for x and y, so the grid is square even under
  // oblong bounds. In the first row, 10 lines at a step of 20 run from -80 to -80 + 9 × 20 = 100.
  const Case cases[] = {
      {{-50, 50, -50, 50, 0, 50}, 20, 10, -80, 100, -80, 100},
      {{0, 100, 0, 50, 0, 1}, 20, 10, -40, 140, -60, 120},
      {{-10, 10, -5, 5, 3, 4}, 5, 8, -15, 20, -15, 20},
  };
  for (const auto& c : cases) {
    const FloorGrid grid = floor_grid(c.bounds);
    EXPECT_DOUBLE_EQ(grid.step, c.step);
    vtkPolyData* mesh = grid.lines;
    ASSERT_EQ(mesh->GetNumberOfLines(), 2 * c.lines);
    // Each line has two points of its own; none are shared where lines cross.
    ASSERT_EQ(mesh->GetNumberOfPoints(), 4 * c.lines);
    double a[3], b[3];
    // Lines of constant x first, in increasing x, each from the first to the last y.
    for (int i = 0; i < c.lines; ++i) {
      mesh->GetPoint(2 * i, a);
      mesh->GetPoint(2 * i + 1, b);
      EXPECT_NEAR(a[0], c.x_first + i * c.step, 1e-9);
      EXPECT_NEAR(b[0], a[0], 0);
      EXPECT_NEAR(a[1], c.y_first, 1e-9);
      EXPECT_NEAR(b[1], c.y_last, 1e-9);
      // The grid lies at z = 0 whatever the bounds, even in the last row, where they start at z =
      // 3.
      EXPECT_EQ(a[2], 0.0);
      EXPECT_EQ(b[2], 0.0);
    }
    for (int i = 0; i < c.lines; ++i) {
      // Lines of constant y come after all those of constant x, so both line and point indices are
      // offset by the first group.
      mesh->GetPoint(2 * (c.lines + i), a);
      mesh->GetPoint(2 * (c.lines + i) + 1, b);
      EXPECT_NEAR(a[1], c.y_first + i * c.step, 1e-9);
      EXPECT_NEAR(a[0], c.x_first, 1e-9);
      EXPECT_NEAR(b[0], c.x_last, 1e-9);
    }
    // Cell i joins points 2i and 2i + 1.
    vtkIdType count;
    const vtkIdType* ids;
    mesh->GetLines()->GetCellAtId(3, count, ids);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(ids[0], 6);
    EXPECT_EQ(ids[1], 7);
  }
}

TEST(FloorGrid, ZeroExtentStillGivesAGrid) {
  const FloorGrid grid = floor_grid({5, 5, 5, 5, 0, 0});
  EXPECT_GT(grid.step, 0);
  EXPECT_GT(grid.lines->GetNumberOfLines(), 0);
}

TEST(StandardView, IsoOverACubeAndEveryName) {
  const Bounds cube{-1, 1, -1, 1, -1, 1};
  const CameraPose iso = standard_view("iso", cube);
  // The camera stands four radii from the centre, the radius being half the diagonal of the
  // bounds: √3 for a cube with sides of 2.
  const double distance = 4 * std::sqrt(3.0);
  EXPECT_TRUE(iso.focal_point.isZero(1e-12));
  EXPECT_TRUE(iso.position.isApprox(Eigen::Vector3d(1, -1, 1).normalized() * distance, 1e-12));
  EXPECT_TRUE(iso.view_up.isApprox(Eigen::Vector3d(0, 0, 1)));

  const CameraPose top = standard_view("top", {0, 2, 0, 2, 0, 2});
  EXPECT_TRUE(top.position.isApprox(Eigen::Vector3d(1, 1, 1 + distance), 1e-12));
  // Looking straight down, z is parallel to the line of sight and cannot serve as up, so y takes
  // its place.
  EXPECT_TRUE(top.view_up.isApprox(Eigen::Vector3d(0, 1, 0)));
  const CameraPose bottom = standard_view("bottom", cube);
  EXPECT_TRUE(bottom.view_up.isApprox(Eigen::Vector3d(0, -1, 0)));
  EXPECT_LT(standard_view("front", cube).position.y(), 0);
  EXPECT_GT(standard_view("back", cube).position.y(), 0);
  EXPECT_GT(standard_view("right", cube).position.x(), 0);
  EXPECT_LT(standard_view("left", cube).position.x(), 0);
  EXPECT_EQ(standard_views().size(), 7u);
}

TEST(StandardView, PointBoundsUseTheSmallestRadius) {
  const CameraPose pose = standard_view("front", {3, 3, 4, 4, 5, 5});
  EXPECT_TRUE(pose.focal_point.isApprox(Eigen::Vector3d(3, 4, 5)));
  // Bounds without extent would give radius 0 and put the camera on its own focal point. A minimum
  // radius of 1e-6 keeps them 4e-6 apart.
  EXPECT_NEAR((pose.position - pose.focal_point).norm(), 4e-6, 1e-12);
}

TEST(StandardView, UnknownNameIsRefused) {
  EXPECT_THROW(standard_view("sideways", {0, 1, 0, 1, 0, 1}), std::invalid_argument);
}
