#include "tovrik/solidify.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vtkCellData.h>
#include <vtkImplicitPolyDataDistance.h>
#include <vtkNew.h>
#include <vtkPointData.h>

#include "support/fixtures.h"
#include "support/remesh_shapes.h"
#include "tovrik/autorepair.h"
#include "tovrik/booleans.h"
#include "tovrik/booleans_internal.h"
#include "tovrik/core/jobs.h"
#include "tovrik/corpus.h"
#include "tovrik/holes.h"
#include "tovrik/geometry.h"
#include "tovrik/mesh.h"
#include "tovrik/operations.h"
#include "tovrik/primitives.h"
#include "tovrik/remesh.h"
#include "tovrik/solidify_internal.h"
#include "tovrik/topology.h"

namespace tovrik {
namespace {

using ::testing::HasSubstr;

constexpr double PI = 3.14159265358979323846;

Mesh sphere20() {
  ShapeSize size;
  size.width = 20.0;
  size.segments = 64;
  return make_shape(SPHERE, size);
}

Mesh box20() {
  ShapeSize size;
  size.width = size.depth = size.height = 20.0;
  return make_shape(BOX, size);
}

// A flat 20 × 20 sheet at z = 0 of 2·n² triangles.
Mesh sheet20(int n = 10) {
  MeshBuffers b = to_buffers(testing::grid(n));
  b.points *= 20.0;
  return mesh_from_buffers(b);
}

// The mesh without the triangles whose centre lies above `height`, and without the
// points only they used.
Mesh without_cap(vtkPolyData* mesh, double height) {
  const MeshBuffers b = to_buffers(mesh);
  FaceFlags keep(b.triangles.rows());
  for (Eigen::Index t = 0; t < b.triangles.rows(); ++t) {
    double z = 0.0;
    for (int j = 0; j < 3; ++j) z += b.points(b.triangles(t, j), 2) / 3.0;
    keep[t] = z <= height;
  }
  return subset_faces(mesh, keep);
}

std::string error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const SolidifyError& e) {
    return e.what();
  }
  return "";
}

// The largest distance of a vertex from the sphere of this centre and radius.
double off_sphere(vtkPolyData* mesh, const Eigen::Vector3d& centre, double radius) {
  const MeshBuffers b = to_buffers(mesh);
  double worst = 0.0;
  for (Eigen::Index v = 0; v < b.points.rows(); ++v)
    worst = std::max(worst, std::abs((b.points.row(v).transpose() - centre).norm() - radius));
  return worst;
}

TEST(SpacingFor, LongestSideOverDetailWithAFloorOfEight) {
  const Mesh point = mesh_from_buffers(testing::points_of({{3, 3, 3}, {3, 3, 3}, {3, 3, 3}}),
                                       testing::table({{0, 1, 2}}));
  struct Case {
    Mesh mesh;
    int detail;
    double spacing;
  };
  const std::vector<Case> cases{
      {testing::closed_cube(20.0), 200, 0.1},
      {testing::closed_cube(20.0), 5, 2.5},
      {testing::closed_cube(20.0), 8, 2.5},
      {point, 200, 1.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(spacing_for(c.mesh, c.detail), c.spacing, 1e-12) << c.detail;
  EXPECT_NEAR(spacing_for(testing::closed_cube(20.0)), 0.1, 1e-12);
}

TEST(Grid, PadsTheBoxAndRefusesTooManyVoxelsBeforeAllocating) {
  const Grid grid = _grid(testing::closed_cube(10.0), 1.0, 2.0);
  EXPECT_EQ(grid.origin, Eigen::Vector3d(-4.0, -4.0, -4.0));
  EXPECT_EQ(grid.shape, (std::array<std::int64_t, 3>{19, 19, 19}));
  GridIndex index(2, 3);
  index << 0, 0, 0, 1, 2, 18;
  const PointArray at = grid.points(index);
  EXPECT_EQ(at.row(1), Eigen::RowVector3d(-3.0, -2.0, 14.0));
  EXPECT_EQ(grid.position(1 + 19 * (2 + 19 * 18)), Eigen::Vector3d(-3.0, -2.0, 14.0));

  // The count the panels show is the grid's own, pad included.
  struct Size {
    double spacing, pad;
  };
  for (const Size& c : {Size{1.0, 2.0}, Size{0.3, 0.0}, Size{0.07, 1.3}, Size{0.5, 6.0}})
    EXPECT_EQ(voxel_count(testing::closed_cube(10.0), c.spacing, c.pad),
              static_cast<double>(_grid(testing::closed_cube(10.0), c.spacing, c.pad).count()))
        << c.spacing << " " << c.pad;
  EXPECT_GT(voxel_count(box20(), 20.0 / 364.0, 0.0), static_cast<double>(MAX_VOXELS));

  // 20 / 364 gives about 371 points a side: 51 million.
  const std::string text = "That needs 51 million voxels; the most is 40 million. Lower the detail.";
  EXPECT_EQ(error_of([] { make_solid(box20(), 20.0 / 364.0, 0.0); }), text);
  // A grid far beyond any memory is refused, not attempted.
  EXPECT_THAT(error_of([] { make_solid(box20(), 1e-5, 0.0); }), HasSubstr("million voxels; the most is 40"));
  EXPECT_EQ(error_of([] { make_solid(empty_mesh(), 1.0, 0.0); }), "The mesh has no triangles");
}

TEST(SurfaceSamples, LatticeHalfASpacingApartWithCornersAndEdges) {
  const PointArray points = testing::points_of({{0, 0, 0}, {4, 0, 0}, {0, 4, 0}});
  const TriangleArray faces = testing::table({{0, 1, 2}});
  // Longest edge 4√2 over half a spacing of 1 gives 6 subdivisions: 28 lattice points.
  const PointArray samples = surface_samples(points, faces, 2.0);
  ASSERT_EQ(samples.rows(), 3 + 28);
  EXPECT_EQ(samples.topRows(3), points);
  for (Eigen::Index r = 3; r < samples.rows(); ++r) {
    EXPECT_GE(samples(r, 0), -1e-12);
    EXPECT_GE(samples(r, 1), -1e-12);
    EXPECT_LE(samples(r, 0) + samples(r, 1), 4.0 + 1e-12);
  }
  // Every point of the triangle has a sample within about half a spacing.
  std::mt19937_64 random(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 200; ++i) {
    double u = unit(random), v = unit(random);
    if (u + v > 1) u = 1 - u, v = 1 - v;
    const Eigen::RowVector3d p(4 * u, 4 * v, 0);
    double nearest = 1e9;
    for (Eigen::Index r = 0; r < samples.rows(); ++r) nearest = std::min(nearest, (samples.row(r) - p).norm());
    EXPECT_LE(nearest, 0.5 + 1e-9);
  }
  // A huge triangle is capped at 200 subdivisions.
  EXPECT_EQ(surface_samples(points * 1e6, faces, 1.0).rows(), 3 + 201 * 202 / 2);
}

TEST(DistanceTransform, MatchesBruteForceOnIrregularGrids) {
  std::mt19937_64 random(11);
  struct Case {
    std::array<std::int64_t, 3> shape;
    int density;  // feature points per thousand
  };
  const std::vector<Case> cases{
      {{23, 7, 13}, 1}, {{23, 7, 13}, 5}, {{23, 7, 13}, 60}, {{37, 1, 1}, 50}, {{6, 17, 1}, 30}, {{1, 1, 40}, 40},
  };
  for (const Case& c : cases) {
    Grid grid;
    grid.spacing = 0.5;
    grid.shape = c.shape;
    VoxelMask feature(static_cast<std::size_t>(grid.count()), 0);
    std::vector<Eigen::Vector3d> set;
    for (std::int64_t e = 0; e < grid.count(); ++e)
      if (static_cast<int>(random() % 1000) < c.density || (set.empty() && e + 1 == grid.count())) {
        feature[static_cast<std::size_t>(e)] = 1;
        set.push_back(grid.position(e));
      }
    VoxelField field;
    _distance_transform(grid, feature, grid.spacing, field);
    ASSERT_EQ(field.size(), static_cast<std::size_t>(grid.count()));
    for (std::int64_t e = 0; e < grid.count(); ++e) {
      double best = 1e30;
      for (const auto& p : set) best = std::min(best, (grid.position(e) - p).norm());
      ASSERT_NEAR(field[static_cast<std::size_t>(e)], best, 1e-9) << c.shape[0] << "x" << c.shape[1] << "x"
                                                                   << c.shape[2] << " entry " << e;
    }
  }
  // A grid large enough to be split over threads, with three feature points.
  Grid big;
  big.spacing = 0.25;
  big.shape = {140, 131, 120};
  VoxelMask three(static_cast<std::size_t>(big.count()), 0);
  const std::int64_t features[3] = {0, 70 + 140 * (65 + 131 * 60), big.count() - 1};
  for (std::int64_t e : features) three[static_cast<std::size_t>(e)] = 1;
  VoxelField far;
  _distance_transform(big, three, big.spacing, far);
  for (std::int64_t e = 0; e < big.count(); e += 7) {
    double best = 1e30;
    for (std::int64_t f : features) best = std::min(best, (big.position(e) - big.position(f)).norm());
    ASSERT_NEAR(far[static_cast<std::size_t>(e)], best, 1e-9) << e;
  }

  Grid grid;
  grid.shape = {5, 4, 3};
  VoxelField none;
  _distance_transform(grid, VoxelMask(static_cast<std::size_t>(grid.count()), 0), 1.0, none);
  EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](double d) { return std::isinf(d); }));
}

// A random mask over the grid: `density` points per thousand set within the index
// box from `low` to `high` (inclusive), none elsewhere; at least one set.
VoxelMask random_mask(const Grid& grid, std::mt19937_64& random, int density, std::array<std::int64_t, 3> low,
                      std::array<std::int64_t, 3> high) {
  VoxelMask mask(static_cast<std::size_t>(grid.count()), 0);
  std::int64_t first = -1;
  for (std::int64_t e = 0; e < grid.count(); ++e) {
    const std::int64_t index[3] = {e % grid.shape[0], (e / grid.shape[0]) % grid.shape[1],
                                   e / (grid.shape[0] * grid.shape[1])};
    bool inside = true;
    for (int axis = 0; axis < 3; ++axis) inside = inside && index[axis] >= low[axis] && index[axis] <= high[axis];
    if (!inside) continue;
    if (first < 0) first = e;
    if (static_cast<int>(random() % 1000) < density) mask[static_cast<std::size_t>(e)] = 1;
  }
  if (std::count(mask.begin(), mask.end(), 1) == 0) mask[static_cast<std::size_t>(first)] = 1;
  return mask;
}

TEST(NearDistances, MatchTheTransformWithinTheirWindow) {
  // The narrow closing's stand-ins for the distance transform: the depth within a
  // window of a few steps, and the points clear of the surface by more than a step.
  std::mt19937_64 random(5);
  struct Case {
    std::array<std::int64_t, 3> shape;
    int density;
    std::int64_t steps;
  };
  const std::vector<Case> cases{
      {{23, 9, 13}, 2, 2},   {{23, 9, 13}, 30, 2}, {{23, 9, 13}, 300, 1}, {{17, 15, 11}, 5, 4},
      {{40, 1, 1}, 50, 3},   {{1, 19, 1}, 60, 2},  {{3, 1, 30}, 40, 7},   {{150, 140, 110}, 1, 2},
  };
  for (const Case& c : cases) {
    Grid grid;
    grid.spacing = 0.5;
    grid.shape = c.shape;
    const VoxelMask feature =
        random_mask(grid, random, c.density, {0, 0, 0}, {c.shape[0] - 1, c.shape[1] - 1, c.shape[2] - 1});
    VoxelField exact;
    _distance_transform(grid, feature, grid.spacing, exact);
    const double window = static_cast<double>(c.steps + 1) * grid.spacing;
    const VoxelField near = _near_distances(grid, feature, c.steps, window);
    const VoxelMask clear = _clear_of(grid, feature);
    for (std::int64_t e = 0; e < grid.count(); ++e) {
      const auto at = static_cast<std::size_t>(e);
      if (exact[at] < window - 1e-9)
        ASSERT_EQ(near[at], exact[at]) << c.shape[0] << "x" << c.shape[1] << "x" << c.shape[2] << " entry " << e;
      else
        ASSERT_GE(near[at], window - 1e-9) << c.shape[0] << "x" << c.shape[1] << "x" << c.shape[2] << " entry " << e;
      ASSERT_TRUE(std::isfinite(near[at]));
      ASSERT_EQ(clear[at], exact[at] > grid.spacing ? 1 : 0) << e;
    }
  }
  Grid grid;
  grid.shape = {5, 4, 3};
  const VoxelField none = _near_distances(grid, VoxelMask(static_cast<std::size_t>(grid.count()), 0), 2, 3.0);
  EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](double d) { return std::isinf(d); }));
}

TEST(BoxedDistances, MatchTheTransformUpToTheirReach) {
  // The wide closing's transforms over boxes of the grid: of features clustered in
  // one corner up to a reach, and of every feature round a small region.
  std::mt19937_64 random(7);
  Grid grid;
  grid.spacing = 0.5;
  grid.shape = {41, 33, 29};
  for (const double reach : {0.6, 1.5, 4.2}) {
    const VoxelMask feature = random_mask(grid, random, 4, {2, 3, 1}, {12, 9, 14});
    VoxelField exact;
    _distance_transform(grid, feature, grid.spacing, exact);
    const BoxedField up_to = _distances_up_to(grid, feature, reach);
    EXPECT_LT(up_to.box.count(), grid.count());
    for (std::int64_t e = 0; e < grid.count(); ++e) {
      if (exact[static_cast<std::size_t>(e)] <= reach)
        ASSERT_EQ(up_to.at(grid, e), exact[static_cast<std::size_t>(e)]) << reach << " entry " << e;
      else
        ASSERT_GT(up_to.at(grid, e), reach) << reach << " entry " << e;
    }
    const VoxelMask everywhere = random_mask(grid, random, 8, {0, 0, 0}, {40, 32, 28});
    const VoxelMask region = random_mask(grid, random, 500, {20, 14, 10}, {26, 18, 15});
    _distance_transform(grid, everywhere, grid.spacing, exact);
    const BoxedField around = _distances_around(grid, everywhere, region, reach);
    EXPECT_LT(around.box.count(), grid.count());
    for (std::int64_t e = 0; e < grid.count(); ++e) {
      if (!region[static_cast<std::size_t>(e)]) continue;
      if (exact[static_cast<std::size_t>(e)] <= reach)
        ASSERT_EQ(around.at(grid, e), exact[static_cast<std::size_t>(e)]) << reach << " entry " << e;
      else
        ASSERT_GT(around.at(grid, e), reach) << reach << " entry " << e;
    }
  }
}

TEST(Outside, FloodsFromTheGridFacesAndStopsAtWalls) {
  Grid grid;
  grid.shape = {9, 9, 9};
  // A closed 5³ shell of blocked points (2 … 6) around an enclosed 3³ core; one
  // extra blocked point outside.
  VoxelMask free(static_cast<std::size_t>(grid.count()), 1);
  auto at = [&grid](int i, int j, int k) { return static_cast<std::size_t>(i + 9 * (j + 9 * k)); };
  for (int i = 2; i <= 6; ++i)
    for (int j = 2; j <= 6; ++j)
      for (int k = 2; k <= 6; ++k)
        if (i == 2 || i == 6 || j == 2 || j == 6 || k == 2 || k == 6) free[at(i, j, k)] = 0;
  free[at(0, 0, 0)] = 0;
  VoxelMask outside = _outside(grid, free);
  EXPECT_EQ(outside[at(4, 4, 4)], 0);
  EXPECT_EQ(outside[at(1, 4, 4)], 1);
  EXPECT_EQ(outside[at(0, 0, 0)], 0);
  EXPECT_EQ(std::count(outside.begin(), outside.end(), 1), 729 - 125 - 1);
  // A hole in the shell lets the flood in.
  free[at(6, 4, 4)] = 1;
  outside = _outside(grid, free);
  EXPECT_EQ(outside[at(4, 4, 4)], 1);
}

TEST(MeshHelpers, FacingSpecksAndClosedness) {
  const Mesh ball = testing::sphere(16, 2.0);
  EXPECT_GT(_signed_volume(ball), 0.0);
  EXPECT_EQ(_facing(ball, true).GetPointer(), ball.GetPointer());
  const Mesh inward = _facing(ball, false);
  EXPECT_NEAR(_signed_volume(inward), -_signed_volume(ball), 1e-9);
  EXPECT_TRUE(_closed(inward));
  // The signed volume does not depend on where the mesh lies.
  MeshBuffers far = to_buffers(ball);
  far.points.rowwise() += Eigen::RowVector3d(1e6, -2e6, 3e6);
  EXPECT_NEAR(_signed_volume(mesh_from_buffers(far)), _signed_volume(ball), 1e-6);

  // A ball (480 triangles) with a cube (12 triangles) and a lone triangle beside it.
  const MeshBuffers cube = to_buffers(testing::closed_cube(0.5));
  MeshBuffers lone{testing::points_of({{9, 9, 9}, {10, 9, 9}, {9, 10, 9}}), testing::table({{0, 1, 2}})};
  const Mesh parts = mesh_from_buffers(testing::joined({to_buffers(ball), cube, lone}));
  EXPECT_FALSE(_closed(parts));
  const Mesh kept = _without_specks(parts, 0.0);
  EXPECT_EQ(kept->GetNumberOfCells(), parts->GetNumberOfCells() - 1);
  EXPECT_EQ(kept->GetNumberOfPoints(), parts->GetNumberOfPoints() - 3);
  EXPECT_TRUE(_closed(kept));
  EXPECT_EQ(_without_specks(parts, 0.05)->GetNumberOfCells(), ball->GetNumberOfCells());
  EXPECT_EQ(_without_specks(ball).GetPointer(), ball.GetPointer());

  // Bad-edge triangles: the fin's three, the open cube's rim.
  EXPECT_EQ(_bad_edge_faces(faces_of(testing::fin()), 5).size(), 3);
  EXPECT_EQ(_bad_edge_faces(faces_of(ball), ball->GetNumberOfPoints()).size(), 0);
  EXPECT_EQ(_bad_edge_faces(faces_of(testing::open_cube()), 8).size(), 4);
}

TEST(ExactDistance, UnsignedDistanceToTheNearestTriangle) {
  const PointArray at = testing::points_of({{0.5, 0.5, 2.0}, {0.5, 0.5, 0.5}, {3, 0, 0}});
  const Eigen::VectorXd d = _exact_distance(testing::closed_cube(1.0), at);
  ASSERT_EQ(d.size(), 3);
  EXPECT_NEAR(d[0], 1.0, 1e-12);
  EXPECT_NEAR(d[1], 0.5, 1e-12);
  EXPECT_NEAR(d[2], 2.0, 1e-12);
  EXPECT_EQ(_exact_distance(testing::closed_cube(1.0), PointArray(0, 3)).size(), 0);

  // The same distances as VTK's implicit poly-data distance, inside and outside.
  const Mesh ball = testing::sphere(12, 2.0);
  vtkNew<vtkImplicitPolyDataDistance> vtk_distance;
  vtk_distance->SetInput(ball);
  std::mt19937_64 random(3);
  std::uniform_real_distribution<double> coordinate(-3.0, 3.0);
  PointArray queries(200, 3);
  for (Eigen::Index r = 0; r < queries.rows(); ++r)
    queries.row(r) << coordinate(random), coordinate(random), coordinate(random);
  const Eigen::VectorXd ours = _exact_distance(ball, queries);
  for (Eigen::Index r = 0; r < queries.rows(); ++r) {
    double q[3] = {queries(r, 0), queries(r, 1), queries(r, 2)};
    EXPECT_NEAR(ours[r], std::abs(vtk_distance->EvaluateFunction(q)), 1e-9) << r;
  }
}

TEST(Contour, IsoSurfaceOfABallFieldIsClosedAndBare) {
  Grid grid;
  grid.spacing = 0.25;
  grid.origin = Eigen::Vector3d(-3, -3, -3);
  grid.shape = {25, 25, 25};
  VoxelField field(static_cast<std::size_t>(grid.count()));
  for (std::int64_t e = 0; e < grid.count(); ++e) field[static_cast<std::size_t>(e)] = grid.position(e).norm();
  const Mesh surface = _contour(grid, field, 2.0);
  EXPECT_TRUE(_closed(surface));
  EXPECT_EQ(surface->GetPointData()->GetNumberOfArrays(), 0);
  EXPECT_EQ(surface->GetCellData()->GetNumberOfArrays(), 0);
  EXPECT_NEAR(std::abs(_signed_volume(surface)), 4.0 / 3.0 * PI * 8.0, 0.03 * 4.0 / 3.0 * PI * 8.0);
  EXPECT_LT(off_sphere(surface, Eigen::Vector3d::Zero(), 2.0), 0.02);
  const Mesh smooth = _smoothed(surface, 7);
  EXPECT_EQ(smooth->GetNumberOfCells(), surface->GetNumberOfCells());
  EXPECT_LT(off_sphere(smooth, Eigen::Vector3d::Zero(), 2.0), 0.05);
  EXPECT_EQ(_smoothed(surface, 0).GetPointer(), surface.GetPointer());
}

// The signed volume about the box centre: it keeps its precision far from the origin.
double local_volume(vtkPolyData* mesh) {
  MeshBuffers b = to_buffers(mesh);
  const Eigen::RowVector3d centre = 0.5 * (b.points.colwise().minCoeff() + b.points.colwise().maxCoeff());
  b.points.rowwise() -= centre;
  return signed_volume(b.points, b.triangles);
}

TEST(Contour, LevelsOnGridPointsAndGridsFarAwayStayClosed) {
  // Nested boxes thickened by two voxels: the iso-level lies one voxel off every
  // face, on a plane of grid points (to rounding), and the same shape again far from
  // the origin, where single-precision iso-points would collapse.
  for (double shift : {0.0, 1e6, 1e12}) {
    SCOPED_TRACE(shift);
    MeshBuffers outer = to_buffers(testing::closed_cube(3.0)), inner = to_buffers(testing::closed_cube());
    outer.points.array() -= 1.0;
    MeshBuffers both = testing::joined({outer, inner});
    both.points.array() += shift;
    const Mesh nested = mesh_from_buffers(both);
    const double spacing = std::sqrt(27.0) / 12.0;
    const SolidResult thick = thicken(nested, 2.0 * spacing, spacing);
    const MeshBuffers t = to_buffers(thick.mesh);
    const EdgeStats stats = edge_stats(t.triangles, t.points.rows());
    EXPECT_GT(t.triangles.rows(), 0);
    EXPECT_EQ(stats.boundary.rows(), 0);
    EXPECT_EQ(stats.non_manifold, 0);
    EXPECT_TRUE(stats.consistent);
    EXPECT_GT(local_volume(thick.mesh), 0.0);
    PointArray moved = inner.points;
    moved.array() += shift;
    const SolidResult solid = make_solid(mesh_from_buffers(moved, inner.triangles), 0.1, 0.0);
    EXPECT_TRUE(_closed(solid.mesh));
    EXPECT_GT(local_volume(solid.mesh), 0.5);
  }
}

TEST(MakeSolid, ClosedSphereComesBackOnItsSurface) {
  const Mesh sphere = sphere20();
  const double spacing = 0.25;
  const SolidResult r = make_solid(sphere, spacing, 0.0);
  ASSERT_TRUE(r.mesh);
  EXPECT_TRUE(_closed(r.mesh));
  const double volume = 4.0 / 3.0 * PI * 1000.0;
  EXPECT_GT(_signed_volume(r.mesh), 0.0);
  EXPECT_NEAR(_signed_volume(r.mesh), volume, 0.02 * volume);
  EXPECT_LE(off_sphere(r.mesh, Eigen::Vector3d(0, 0, 10), 10.0), 1.5 * spacing);
  EXPECT_EQ(r.spacing, spacing);
  EXPECT_EQ(r.voxels, _grid(sphere, spacing, spacing).count());
  EXPECT_THAT(r.notes, ::testing::ElementsAre("Where the original surface was, the new one lies on it; where gaps "
                                              "were closed, it continues smoothly."));
  EXPECT_FALSE(r.volume_before);
  EXPECT_FALSE(r.inner);
  // The input stays as it was.
  EXPECT_EQ(sphere->GetNumberOfCells(), sphere20()->GetNumberOfCells());

  // Without keeping the surface, the smoothed voxel surface within a voxel or so.
  const SolidResult loose = make_solid(sphere, 0.5, 0.0, false);
  EXPECT_TRUE(_closed(loose.mesh));
  EXPECT_TRUE(loose.notes.empty());
  EXPECT_LE(off_sphere(loose.mesh, Eigen::Vector3d(0, 0, 10), 10.0), 0.5);
}

TEST(MakeSolid, HoleNarrowerThanTheGapIsClosedAndFaired) {
  // The sphere with its top cap cut off: an opening about 8.7 wide.
  const Mesh open = without_cap(sphere20(), 19.0);
  ASSERT_FALSE(_closed(open));
  const SolidResult r = make_solid(open, 0.4, 12.0, true, std::nullopt);
  EXPECT_TRUE(_closed(r.mesh));
  EXPECT_GT(_signed_volume(r.mesh), 0.0);
  // The patch continues the sphere instead of sagging into the opening.
  EXPECT_LE(off_sphere(r.mesh, Eigen::Vector3d(0, 0, 10), 10.0), 0.25);
  EXPECT_THAT(r.notes, ::testing::Contains(HasSubstr("it continues smoothly")));
  // With a gap narrower than the opening the wrap falls through it.
  EXPECT_THAT(error_of([&] { make_solid(open, 0.4, 0.8); }), HasSubstr("Nothing is enclosed"));
}

// The 20 wide sphere with bumps about 1.2 high and 5 apart all over it.
Mesh bumpy_ball() {
  MeshBuffers b = to_buffers(sphere20());
  for (Eigen::Index v = 0; v < b.points.rows(); ++v) {
    const Eigen::Vector3d p = b.points.row(v).transpose() - Eigen::Vector3d(0, 0, 10);
    const double theta = std::acos(std::clamp(p.z() / p.norm(), -1.0, 1.0)), phi = std::atan2(p.y(), p.x());
    const double bump = 0.6 * std::sin(6.0 * theta) * std::cos(6.0 * phi);
    b.points.row(v) = (Eigen::Vector3d(0, 0, 10) + p.normalized() * (10.0 + bump)).transpose();
  }
  return mesh_from_buffers(b);
}

// Make solid as the panel runs it by default: the gap 1.2 × the widest hole (two
// voxels at least), the surface kept, about the input's triangle count.
SolidResult at_the_defaults(vtkPolyData* mesh, double spacing) {
  double widest = 0.0;
  for (const Hole& hole : find_holes(mesh)) widest = std::max(widest, hole.diameter);
  const std::int64_t target = std::max<std::int64_t>(mesh->GetNumberOfCells(), 20000);
  return make_solid(mesh, spacing, std::max(1.2 * widest, 2.0 * spacing), true, target);
}

// The mean distance from the vertices of `from` that `keep` chooses to the surface.
double mean_distance(vtkPolyData* from, vtkPolyData* to, const std::function<bool(const Eigen::Vector3d&)>& keep) {
  const MeshBuffers b = to_buffers(from);
  std::vector<Eigen::Index> rows;
  for (Eigen::Index v = 0; v < b.points.rows(); ++v)
    if (keep(b.points.row(v).transpose())) rows.push_back(v);
  PointArray chosen(static_cast<Eigen::Index>(rows.size()), 3);
  for (std::size_t r = 0; r < rows.size(); ++r) chosen.row(static_cast<Eigen::Index>(r)) = b.points.row(rows[r]);
  return _exact_distance(to, chosen).mean();
}

TEST(MakeSolid, AWideHoleAtTheDefaultsClosesWithoutWipingOutTheDetailElsewhere) {
  // The bumpy ball with its top cut off: one opening about 14 wide, so the default
  // gap is about 17; the bumps are far narrower than that.
  const Mesh closed = bumpy_ball();
  const Mesh open = without_cap(closed, 17.0);
  const std::vector<Hole> holes = find_holes(open);
  ASSERT_EQ(holes.size(), 1u);
  ASSERT_GT(holes[0].diameter, 12.0);
  const double spacing = spacing_for(open, 100);
  const SolidResult r = at_the_defaults(open, spacing);
  EXPECT_TRUE(_closed(r.mesh));
  EXPECT_EQ(_without_specks(r.mesh, 0.5).GetPointer(), r.mesh.GetPointer());
  EXPECT_GT(_signed_volume(r.mesh), 0.0);
  // The opening is closed over as Auto Repair fills it, not sunk into the ball.
  AutoRepairSettings fill;
  fill.max_hole_size = holes[0].diameter;
  const Mesh filled = auto_repair(open, fill).mesh;
  ASSERT_TRUE(_closed(filled));
  EXPECT_GT(to_buffers(r.mesh).points.col(2).maxCoeff(), to_buffers(filled).points.col(2).maxCoeff() - spacing);
  EXPECT_NEAR(_signed_volume(r.mesh), _signed_volume(filled), 0.01 * _signed_volume(filled));
  // Away from the rim the bumps stay as they were: as close to the result as the
  // whole ball's vertices are to its own solid.
  const SolidResult whole = at_the_defaults(closed, spacing);
  const auto away = [](const Eigen::Vector3d& p) { return p.z() < 12.0; };
  const double kept = mean_distance(open, r.mesh, away);
  EXPECT_LT(kept, 0.2 * spacing);
  EXPECT_LT(kept, mean_distance(closed, whole.mesh, away) + 0.05 * spacing);
}

TEST(MakeSolid, ThinPartsOfAnOpenShapeAtTheDefaultsStayApart) {
  // The horned animal with a wide hole in its flank: its horns, ears, tail and legs
  // are two to three voxels thick at the default detail, far thinner than the gap
  // the hole asks for, and the solid is one part of genus 0 all the same.
  const Mesh animal = testing::horned_body();
  const MeshBuffers b = to_buffers(animal);
  FaceFlags keep(b.triangles.rows());
  for (Eigen::Index t = 0; t < b.triangles.rows(); ++t) {
    const Eigen::RowVector3d c =
        (b.points.row(b.triangles(t, 0)) + b.points.row(b.triangles(t, 1)) + b.points.row(b.triangles(t, 2))) / 3.0;
    keep[t] = !(c.y() > 10.0 && std::abs(c.x()) < 12.0 && std::abs(c.z() - 30.0) < 9.0);
  }
  const Mesh open = subset_faces(animal, keep);
  const std::vector<Hole> holes = find_holes(open);
  ASSERT_EQ(holes.size(), 1u);
  ASSERT_GT(holes[0].diameter, 15.0);
  const Mesh solid = testing::made_solid(open);
  const MeshBuffers s = to_buffers(solid);
  EXPECT_TRUE(_closed(solid));
  const Topology topology = Topology::of(s.points, s.triangles);
  EXPECT_EQ(topology.parts, 1);
  EXPECT_EQ(topology.euler, 2);
  // The surface off the flank is kept to the voxel.
  const double spacing = spacing_for(open);
  EXPECT_LT(mean_distance(open, solid, [](const Eigen::Vector3d& p) { return p.y() < 5.0; }), 0.2 * spacing);
}

TEST(MakeSolid, TextureSeamsAreNoBorders) {
  // The sphere cut into eight texture charts along three planes through its centre:
  // the seams are surface in space, so the fitted solid lies on the sphere along them
  // as well and is the same as the uncut sphere's.
  const Mesh sphere = sphere20();
  const MeshBuffers b = to_buffers(sphere);
  std::vector<int> chart(static_cast<std::size_t>(b.triangles.rows()));
  for (Eigen::Index t = 0; t < b.triangles.rows(); ++t) {
    const Eigen::RowVector3d c =
        (b.points.row(b.triangles(t, 0)) + b.points.row(b.triangles(t, 1)) + b.points.row(b.triangles(t, 2))) / 3.0;
    chart[static_cast<std::size_t>(t)] = (c.x() > 0) + 2 * (c.y() > 0) + 4 * (c.z() > 10);
  }
  const Mesh charted = tovrik::testing::split_charts(sphere, chart);
  ASSERT_GT(charted->GetNumberOfPoints(), sphere->GetNumberOfPoints());
  const SolidResult plain = make_solid(sphere, 0.5, 0.0);
  const SolidResult r = make_solid(charted, 0.5, 0.0);
  EXPECT_TRUE(_closed(r.mesh));
  const MeshBuffers got = to_buffers(r.mesh), want = to_buffers(plain.mesh);
  ASSERT_EQ(got.triangles, want.triangles);
  EXPECT_LE((got.points - want.points).cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_LE(off_sphere(r.mesh, Eigen::Vector3d(0, 0, 10), 10.0), 1.5 * 0.5);
}

TEST(Fitting, CrossingsThatNeverClearFallBackToTheVoxelSurface) {
  // Two balls overlapping through each other, fitted onto themselves: they cross at
  // every pass.
  MeshBuffers shifted = to_buffers(testing::sphere(16));
  shifted.points.rowwise() += Eigen::RowVector3d(1.0, 0.3, 0.2);
  const MeshBuffers crossing = testing::joined({to_buffers(testing::sphere(16)), shifted});
  const Mesh surface = mesh_from_buffers(crossing);
  std::vector<std::string> notes;
  const Mesh fitted = _fitted(surface, surface, 0.5, notes);
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(to_buffers(fitted).points, crossing.points);
  // A surface that only needs moving lies on the original afterwards.
  MeshBuffers near = to_buffers(testing::sphere(16, 1.05));
  std::vector<std::string> kept;
  const Mesh onto = _fitted(mesh_from_buffers(near), testing::sphere(16, 1.0), 0.1, kept);
  EXPECT_THAT(kept, ::testing::ElementsAre(HasSubstr("lies on it")));
  const Eigen::VectorXd d = _exact_distance(testing::sphere(16, 1.0), to_buffers(onto).points);
  EXPECT_LT(d.maxCoeff(), 1e-9);
}

TEST(MakeSolid, TheStanfordBunnyBecomesOneClosedSolid) {
  const auto path = testing::data_file("stanford-bunny.obj");
  if (!path) GTEST_SKIP() << "no test data";
  const Mesh bunny = load_surface(*path);
  ASSERT_FALSE(_closed(bunny));
  const double spacing = spacing_for(bunny, 50);
  // The gap is wide enough to close the holes in the bunny's base.
  const SolidResult r = make_solid(bunny, spacing, 14.0 * spacing);
  EXPECT_TRUE(_closed(r.mesh));
  EXPECT_EQ(_without_specks(r.mesh, 0.5).GetPointer(), r.mesh.GetPointer());
  EXPECT_GT(_signed_volume(r.mesh), 0.0);
  EXPECT_THAT(r.notes, ::testing::Contains(HasSubstr("lies on it")));
  // Nearly every new vertex lies on the scan; the patches over the holes stay within
  // the gap radius of it.
  const Eigen::VectorXd d = _exact_distance(bunny, to_buffers(r.mesh).points);
  EXPECT_LT(d.maxCoeff(), 7.0 * spacing);
  EXPECT_GT((d.array() < 1e-9).count(), 0.9 * static_cast<double>(d.size()));
}

TEST(MakeSolid, OpenSheetEnclosesNothing) {
  const std::string nothing =
      "Nothing is enclosed: the surface is open more widely than the gap size, or it is a single sheet. "
      "Raise \u201cClose gaps up to\u201d, or use Thicken for a sheet.";
  EXPECT_EQ(error_of([] { make_solid(sheet20(), 0.5, 1.0); }), nothing);
  // At the default detail and a gap above its rim (a 20 wide hole), the grid would
  // need about 49 million voxels: the sheet is told so before the size.
  const Mesh sheet = sheet20(25);
  ASSERT_GT(voxel_count(sheet, spacing_for(sheet), 12.0), static_cast<double>(MAX_VOXELS));
  EXPECT_EQ(error_of([&] { make_solid(sheet, spacing_for(sheet), 24.0); }), nothing);
  // A closed cube on the same grid is refused for its size.
  EXPECT_THAT(error_of([] { make_solid(box20(), 0.05, 24.0); }), HasSubstr("million voxels; the most is 40"));
}

TEST(MakeSolid, AHoleMuchWiderThanTheGapIsRefusedNotShredded) {
  // A noisy stone with its top cut off, a 35 wide opening, wrapped with a gap of 2:
  // the outside floods in and only slivers along the surface stay enclosed.
  const Mesh open = without_cap(stone(80, 0.03, 1, 20.0), 12.0);
  double widest = 0.0;
  for (const Hole& hole : find_holes(open)) widest = std::max(widest, hole.diameter);
  try {
    make_solid(open, 0.4, 2.0);
    ADD_FAILURE() << "a shredded wrap was returned";
  } catch (const FloodedError& e) {
    EXPECT_EQ(e.widest, widest);
    EXPECT_DOUBLE_EQ(e.gap, 1.2 * widest);
    EXPECT_EQ(std::string(e.what()),
              "Only slivers along the surface would stay enclosed: the outside floods in through a hole wider than "
              "the gap. The widest hole is 35 across; \u201cClose gaps up to\u201d 42 would close it.");
  }
  // The gap it names closes the opening: one closed part, facing outward.
  const SolidResult closed = make_solid(open, 1.0, 42.0, false);
  EXPECT_TRUE(_closed(closed.mesh));
  EXPECT_EQ(_without_specks(closed.mesh, 0.5).GetPointer(), closed.mesh.GetPointer());
  EXPECT_GT(_signed_volume(closed.mesh), 0.9 * _signed_volume(open));
}

TEST(MakeSolid, TheFloodedSentenceNamesTheHoleInTheUnitGiven) {
  struct Case {
    double widest, gap;
    std::string unit, text;
  };
  const std::string start = "Only slivers along the surface would stay enclosed: the outside floods in through ";
  const std::vector<Case> cases{
      // The gap is rounded up to two digits, never below the width it came from.
      {0.04382, 1.2 * 0.04382, "m",
       start + "a hole wider than the gap. The widest hole is 0.0438 m across; \u201cClose gaps up to\u201d 0.053 m "
               "would close it."},
      {10.0, 12.0, "mm",
       start + "a hole wider than the gap. The widest hole is 10 mm across; \u201cClose gaps up to\u201d 12 mm would "
               "close it."},
      {7.0, 8.4, "", start + "a hole wider than the gap. The widest hole is 7 across; \u201cClose gaps up to\u201d 8.4 "
                             "would close it."},
      // No hole to name: the opening lies elsewhere.
      {0.0, 0.0, "mm", start + "an opening wider than the gap. Raise \u201cClose gaps up to\u201d."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(flooded_text(c.widest, c.gap, c.unit), c.text);
    EXPECT_EQ(std::string(FloodedError(c.widest, c.gap, c.unit).what()), c.text);
  }
}

TEST(Reduction, LeavesNoSpecks) {
  // A sphere among twenty tiny octahedra (8 triangles each, 1e-3 across), reduced
  // to a tenth: the reduction collapses small pieces into specks of four triangles.
  std::vector<MeshBuffers> parts{to_buffers(testing::sphere(48, 5.0))};
  const PointArray corners = testing::points_of({{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}});
  const TriangleArray octahedron = testing::table(
      {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4}, {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}});
  for (int i = 0; i < 20; ++i) {
    PointArray at = corners * 5e-4;
    at.rowwise() += Eigen::RowVector3d(7.0 + 0.5 * i, 0.0, 0.0);
    parts.push_back({at, octahedron});
  }
  const Mesh mesh = mesh_from_buffers(testing::joined(parts));
  std::vector<std::string> notes;
  const Mesh reduced = _reduced(mesh, mesh->GetNumberOfCells() / 10, notes);
  ASSERT_TRUE(notes.empty());
  EXPECT_TRUE(_closed(reduced));
  EXPECT_LE(reduced->GetNumberOfCells(), mesh->GetNumberOfCells() / 5);
  EXPECT_EQ(_without_specks(reduced, 0.0).GetPointer(), reduced.GetPointer());
}

TEST(MakeSolid, ReducesToTheTargetAndStaysClosed) {
  const SolidResult r = make_solid(sphere20(), 0.5, 0.0, false, 2000);
  EXPECT_TRUE(_closed(r.mesh));
  EXPECT_LE(r.mesh->GetNumberOfCells(), 2400);
  EXPECT_TRUE(r.notes.empty());
  std::vector<std::string> notes;
  const Mesh same = testing::sphere(16);
  EXPECT_EQ(_reduced(same, std::nullopt, notes).GetPointer(), same.GetPointer());
  EXPECT_EQ(_reduced(same, same->GetNumberOfCells(), notes).GetPointer(), same.GetPointer());
  EXPECT_TRUE(notes.empty());
}


TEST(Hollow, BoxKeepsItsSurfaceAndGainsAnInwardCavity) {
  const Mesh box = box20();
  const SolidResult r = hollow(box, 2.0, 0.5);
  ASSERT_TRUE(r.mesh && r.inner);
  ASSERT_TRUE(r.volume_before && r.volume_after);
  EXPECT_NEAR(*r.volume_before, 8000.0, 1e-6);
  EXPECT_GE(*r.volume_after, 3880.0);
  EXPECT_LE(*r.volume_after, 4000.0);
  EXPECT_LT(_signed_volume(r.inner), 0.0);
  EXPECT_TRUE(_closed(r.inner));
  // The input's own points and triangles come first, in their order.
  const MeshBuffers in = to_buffers(box), out = to_buffers(r.mesh);
  ASSERT_EQ(out.points.rows(), in.points.rows() + r.inner->GetNumberOfPoints());
  ASSERT_EQ(out.triangles.rows(), in.triangles.rows() + r.inner->GetNumberOfCells());
  EXPECT_EQ(out.points.topRows(in.points.rows()), in.points);
  EXPECT_EQ(out.triangles.topRows(in.triangles.rows()), in.triangles);
  EXPECT_EQ(out.triangles.bottomRows(1)(0, 0) - in.points.rows(), faces_of(r.inner).bottomRows(1)(0, 0));
  EXPECT_NEAR(signed_volume(r.mesh), *r.volume_after, 1e-6 * 8000.0);
  EXPECT_EQ(r.mesh->GetPointData()->GetNumberOfArrays(), 0);
  // Without drains the cavity is sealed, and the notes say so.
  const std::string sealed = "1 cavity has no drain hole, so resin would be trapped in it.";
  EXPECT_THAT(r.notes, ::testing::ElementsAre(sealed));
  EXPECT_FALSE(r.drains);
  EXPECT_EQ(r.voxels, _grid(box, 0.5, 0.5).count());

  // A wall of under three voxels says so.
  const SolidResult coarse = hollow(box, 2.0, 1.0);
  EXPECT_THAT(coarse.notes, ::testing::ElementsAre("The wall is under three voxels thick (1 each); raise the "
                                                   "detail for a more even wall.",
                                                   sealed));
  // As the panel asks: the voxel as placed, in the object's unit.
  const SolidResult shown = hollow(box, 2.0, 1.0, std::nullopt, std::nullopt, nullptr, ShownLength(0.001, "m"));
  EXPECT_THAT(shown.notes, ::testing::ElementsAre("The wall is under three voxels thick (1 mm each); raise the "
                                                  "detail for a more even wall.",
                                                  sealed));
}

// The box with `change` applied to its buffers.
Mesh changed_box(const std::function<void(MeshBuffers&)>& change) {
  MeshBuffers b = to_buffers(box20());
  change(b);
  return mesh_from_buffers(b);
}

// The box with a copy of its first point, `offset` away, taking that point's place in
// its first triangle.
Mesh split_box(const Eigen::RowVector3d& offset) {
  return changed_box([&](MeshBuffers& b) {
    const std::int64_t v = b.triangles(0, 0);
    b.points.conservativeResize(b.points.rows() + 1, 3);
    b.points.row(b.points.rows() - 1) = b.points.row(v) + offset;
    b.triangles(0, 0) = b.points.rows() - 1;
  });
}

TEST(Hollow, RefusesWhatCannotBeHollowed) {
  struct Case {
    Mesh mesh;
    double wall;
    std::string text;
  };
  const std::string mend = ". Mend it with Clean up, or rebuild it with Make solid first.";
  const std::vector<Case> cases{
      {changed_box([](MeshBuffers& b) { std::swap(b.triangles(0, 1), b.triangles(0, 2)); }), 2.0,
       "The mesh is not a closed solid: its triangles do not all face the same way" + mend},
      {changed_box([](MeshBuffers& b) {
         // A fin on the first triangle's first edge, standing out of the box.
         b.points.conservativeResize(b.points.rows() + 1, 3);
         b.points.row(b.points.rows() - 1) = 1.5 * (b.points.row(b.triangles(0, 0)) + b.points.row(b.triangles(0, 1)));
         b.triangles.conservativeResize(b.triangles.rows() + 1, 3);
         b.triangles.row(b.triangles.rows() - 1) << b.triangles(0, 0), b.triangles(0, 1), b.points.rows() - 1;
       }),
       2.0, "The mesh is not a closed solid: it has 2 open edges and 1 edge is shared by more than two triangles" + mend},
      {changed_box([](MeshBuffers& b) {
         b.triangles.conservativeResize(b.triangles.rows() + 1, 3);
         b.triangles.row(b.triangles.rows() - 1) = b.triangles.row(0);
       }),
       2.0,
       "The mesh is not a closed solid: 3 edges are shared by more than two triangles" + mend},
      {split_box(Eigen::RowVector3d(1e-9, 0, 0)), 2.0, "The mesh is not a closed solid: it has 4 open edges" + mend},
      {without_cap(box20(), 19.0), 2.0,
       "The mesh has no inside: it must be closed to be hollowed. Fill its holes or use Make solid first."},
      {_facing(box20(), false), 2.0,
       "The mesh is inside out: its surface faces inward. Fix it with Flip normals or Clean up, then hollow it."},
      {box20(), 10.0, "No room for a cavity: the model is nowhere thicker than two walls of 10."},
      {box20(), 12.5, "No room for a cavity: the model is nowhere thicker than two walls of 12.5."},
      {empty_mesh(), 2.0, "The mesh has no triangles"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { hollow(c.mesh, c.wall, 1.0); }), c.text);
  // Copies of a vertex at exactly one position (a texture seam) are one vertex.
  EXPECT_TRUE(_closed(hollow(split_box(Eigen::RowVector3d::Zero()), 2.0, 1.0).inner));
}

TEST(Rebuilds, FarFromTheOriginFaceOutward) {
  // The box moved by 1e12 on every axis gives what it gives at the origin.
  const Eigen::RowVector3d far(1e12, -1e12, 1e12);
  const Mesh moved = changed_box([&](MeshBuffers& b) { b.points.rowwise() += far; });
  struct Case {
    const char* name;
    std::function<SolidResult(vtkPolyData*)> run;
  };
  const std::vector<Case> cases{
      {"make solid", [](vtkPolyData* m) { return make_solid(m, 1.0, 0.0); }},
      {"hollow", [](vtkPolyData* m) { return hollow(m, 2.0, 1.0); }},
      {"thicken", [](vtkPolyData* m) { return thicken(m, 2.0, 1.0); }},
  };
  for (const Case& c : cases) {
    const SolidResult here = c.run(box20());
    const SolidResult there = c.run(moved);
    EXPECT_TRUE(_closed(there.mesh)) << c.name;
    EXPECT_GT(_signed_volume(there.mesh), 0.0) << c.name;
    EXPECT_NEAR(_signed_volume(there.mesh), _signed_volume(here.mesh), 0.01 * _signed_volume(here.mesh)) << c.name;
    EXPECT_EQ(there.mesh->GetNumberOfCells(), here.mesh->GetNumberOfCells()) << c.name;
  }
  // Hollow keeps the input's own points exactly, and its cavity lies inside them.
  const SolidResult hollowed = hollow(moved, 2.0, 1.0);
  EXPECT_EQ(to_buffers(hollowed.mesh).points.topRows(8), to_buffers(moved).points);
  EXPECT_LT(_signed_volume(hollowed.inner), 0.0);
  const Eigen::Vector3d middle = to_buffers(hollowed.inner).points.colwise().mean();
  EXPECT_LT((middle - (far + Eigen::RowVector3d(0, 0, 10)).transpose()).norm(), 0.5);
}

TEST(Hollow, TheCavityShownIsTheMendedOne) {
  // A cavity cube [-1, 1]³ with a flat sliver along one bottom edge (its middle
  // corner on that edge, the front face split there), facing inward inside a box of
  // side 6: the mend flips the sliver away, and the cavity the result reports is the
  // mended shell, not the one it was given.
  PointArray p = testing::points_of({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1},
                                     {0, 1, 1}, {0.5, 0, 0}});
  p = 2.0 * p.array() - 1.0;
  TriangleArray f = testing::table({{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 8, 5}, {8, 1, 5}, {0, 5, 4},
                                    {3, 7, 6}, {3, 6, 2}, {0, 4, 7}, {0, 7, 3}, {1, 2, 6}, {1, 6, 5}, {1, 8, 0}});
  f.col(0).swap(f.col(2));  // facing into the cavity
  const Mesh cavity = mesh_from_buffers(p, f);
  ASSERT_TRUE(_closed(cavity));
  MeshBuffers box = to_buffers(testing::closed_cube(6.0));
  box.points.array() -= 3.0;
  const Mesh outer = mesh_from_buffers(box.points, box.triangles);

  std::vector<std::string> notes;
  const Hollowed h = _hollowed(outer, cavity, notes);
  EXPECT_TRUE(notes.empty()) << notes.front();
  EXPECT_TRUE(check_solid(h.mesh).ok());
  // The result is the outer box as given followed by the reported cavity.
  const MeshBuffers out = to_buffers(h.mesh), inner = to_buffers(h.inner);
  ASSERT_EQ(out.points.rows(), 8 + inner.points.rows());
  ASSERT_EQ(out.triangles.rows(), 12 + inner.triangles.rows());
  EXPECT_EQ(out.points.topRows(8), box.points);
  EXPECT_EQ(out.triangles.topRows(12), box.triangles);
  EXPECT_EQ(out.points.bottomRows(inner.points.rows()), inner.points);
  EXPECT_TRUE((out.triangles.bottomRows(inner.triangles.rows()).array() - 8 == inner.triangles.array()).all());
  // The reported cavity is mended: closed, inward, and without the flat triangle.
  EXPECT_NE(faces_of(h.inner), f);
  EXPECT_TRUE(_closed(h.inner));
  EXPECT_NEAR(_signed_volume(h.inner), -8.0, 1e-12);
  for (Eigen::Index t = 0; t < inner.triangles.rows(); ++t) {
    const Eigen::Vector3d a = inner.points.row(inner.triangles(t, 0)), b = inner.points.row(inner.triangles(t, 1)),
                          c = inner.points.row(inner.triangles(t, 2));
    EXPECT_GT((b - a).cross(c - a).norm(), 0.0) << t;
  }
}

TEST(Hollow, DrainsAreCutThroughTheWall) {
  DrainSettings settings;
  settings.diameter = 3.0;
  settings.automatic = 1;
  const SolidResult r = hollow(box20(), 2.0, 1.0, std::nullopt, settings);
  ASSERT_TRUE(r.drains);
  EXPECT_EQ(r.drains->drilled.size(), 1u);
  EXPECT_EQ(r.mesh.GetPointer(), r.drains->mesh.GetPointer());
  EXPECT_NEAR(*r.volume_after, std::abs(signed_volume(r.mesh)), 1e-9);
  // The hole takes a little material out of the floor.
  const SolidResult plain = hollow(box20(), 2.0, 1.0);
  EXPECT_LT(*r.volume_after, *plain.volume_after);
  EXPECT_GT(*r.volume_after, *plain.volume_after - 2.0 * 3.0 * 3.0);
}

TEST(Hollow, RefusedDrainsLeaveTheHollowSolid) {
  DrainSettings settings;
  settings.diameter = 3.0;
  settings.automatic = 0;
  // Far off the model: no wall to drill through.
  settings.placed.push_back(Drain{Eigen::Vector3d(100, 100, 100), Eigen::Vector3d::UnitX()});
  const SolidResult r = hollow(box20(), 2.0, 1.0, std::nullopt, settings);
  ASSERT_TRUE(r.drains);
  EXPECT_TRUE(r.drains->drilled.empty());
  EXPECT_EQ(r.drains->refused.size(), 1u);
  const SolidResult plain = hollow(box20(), 2.0, 1.0);
  EXPECT_EQ(r.mesh->GetNumberOfCells(), plain.mesh->GetNumberOfCells());
  EXPECT_NEAR(*r.volume_after, *plain.volume_after, 1e-6);
}

TEST(Thicken, SheetAndSphereGrowByTheThickness) {
  const SolidResult sheet = thicken(sheet20(), 2.0, 0.4);
  EXPECT_TRUE(_closed(sheet.mesh));
  EXPECT_NEAR(_signed_volume(sheet.mesh), 930.0, 0.03 * 930.0);
  EXPECT_TRUE(sheet.notes.empty());
  EXPECT_FALSE(sheet.volume_before);
  EXPECT_FALSE(sheet.inner);

  // A closed sphere gives two nested surfaces facing away from the shell between them.
  const SolidResult shell = thicken(sphere20(), 2.0, 0.4);
  EXPECT_TRUE(_closed(shell.mesh));
  EXPECT_NEAR(_signed_volume(shell.mesh), 2521.6, 0.03 * 2521.6);
  const MeshBuffers b = to_buffers(shell.mesh);
  double inner = 1e9, outer = 0.0;
  for (Eigen::Index v = 0; v < b.points.rows(); ++v) {
    const double r = (b.points.row(v) - Eigen::RowVector3d(0, 0, 10)).norm();
    inner = std::min(inner, r);
    outer = std::max(outer, r);
  }
  EXPECT_NEAR(inner, 9.0, 0.2);
  EXPECT_NEAR(outer, 11.0, 0.2);

  const SolidResult thin = thicken(sheet20(), 2.0, 1.0);
  EXPECT_THAT(thin.notes, ::testing::ElementsAre("The thickness is under three voxels (1 each); raise the detail "
                                                 "for an even result."));
  EXPECT_EQ(error_of([] { thicken(empty_mesh(), 2.0, 1.0); }), "The mesh has no triangles");
  EXPECT_EQ(error_of([] { thicken(sheet20(), 0.0, 1.0); }), "The thickness must be larger than zero.");
}


// One drain of 3 across placed at the top of box20() (through (0, 0, 20)), and no
// automatic ones.
DrainSettings one_drain_on_top() {
  DrainSettings top;
  top.diameter = 3.0;
  top.automatic = 0;
  top.placed.push_back(Drain{Eigen::Vector3d(0, 0, 20), Eigen::Vector3d::UnitZ()});
  return top;
}

TEST(Hollow, EverySeparateThickRegionGetsItsCavity) {
  // A 20 mm box and a 6 mm box beside it: the small one leaves a 2 mm cavity.
  ShapeSize small;
  small.width = small.depth = small.height = 6.0;
  MeshBuffers beside = to_buffers(make_shape(BOX, small));
  beside.points.col(0).array() += 16.0;
  const Mesh two = mesh_from_buffers(testing::joined({to_buffers(box20()), beside}));
  const SolidResult r = hollow(two, 2.0, 0.25);
  const MeshBuffers inner = to_buffers(r.inner);
  std::int64_t in_small = 0;
  for (Eigen::Index v = 0; v < inner.points.rows(); ++v) in_small += inner.points(v, 0) > 13.0 ? 1 : 0;
  EXPECT_GT(in_small, 0);
  EXPECT_LT(in_small, inner.points.rows());
  EXPECT_TRUE(_closed(r.inner));
  EXPECT_NEAR(*r.volume_after, 8000.0 + 216.0 - 4096.0 - 8.0, 40.0);
  EXPECT_THAT(r.notes, ::testing::ElementsAre("2 cavities have no drain hole, so resin would be trapped in them."));
  // A drain through the big box's top opens its cavity; the small one stays sealed.
  const DrainSettings top = one_drain_on_top();
  const SolidResult drained = hollow(two, 2.0, 0.25, std::nullopt, top);
  ASSERT_EQ(drained.drains->drilled.size(), 1u);
  EXPECT_THAT(drained.notes, ::testing::ElementsAre("1 cavity has no drain hole, so resin would be trapped in it."));
}

TEST(Hollow, ThinPartsLeaveNoSpecksAndSealedCavitiesAreCounted) {
  // A 20 mm box among four blocks barely thicker than two walls: inside each block
  // the cavity field rises above 0 over a voxel or two, which would leave a sealed
  // void of a few voxels in every block.
  std::vector<MeshBuffers> parts{to_buffers(box20())};
  ShapeSize block;
  block.width = block.depth = block.height = 4.4;
  for (const Eigen::RowVector3d at : {Eigen::RowVector3d(-13, -13, 0), Eigen::RowVector3d(13, -13, 0),
                                      Eigen::RowVector3d(-13, 13, 0), Eigen::RowVector3d(13, 13, 0)}) {
    MeshBuffers b = to_buffers(make_shape(BOX, block));
    b.points.rowwise() += at;
    parts.push_back(b);
  }
  const Mesh blocks = mesh_from_buffers(testing::joined(parts));
  const SolidResult r = hollow(blocks, 2.0, 0.25);
  ASSERT_TRUE(r.inner);
  // One cavity, in the box, and the notes tell that it holds resin.
  EXPECT_EQ(_part_labels(faces_of(r.inner), r.inner->GetNumberOfPoints()).second, 1);
  EXPECT_TRUE(_closed(r.inner));
  const MeshBuffers inner = to_buffers(r.inner);
  EXPECT_LT(inner.points.col(0).cwiseAbs().maxCoeff(), 10.0);
  EXPECT_THAT(r.notes, ::testing::ElementsAre("1 cavity has no drain hole, so resin would be trapped in it."));
  // A drain through the box's top opens it: nothing is left sealed.
  const DrainSettings top = one_drain_on_top();
  const SolidResult drained = hollow(blocks, 2.0, 0.25, std::nullopt, top);
  ASSERT_EQ(drained.drains->drilled.size(), 1u);
  EXPECT_TRUE(drained.notes.empty()) << drained.notes.front();
}

TEST(Hollow, PointsNoTriangleUsesAreNoSurface) {
  // Scans often carry points that no triangle uses, here deep inside the box: they
  // are not surface, so no shell of material grows around them inside the cavity.
  const Mesh strays = changed_box([](MeshBuffers& b) {
    const Eigen::Index n = b.points.rows();
    b.points.conservativeResize(n + 2, 3);
    b.points.row(n) = Eigen::RowVector3d(0.0, 0.0, 10.0);
    b.points.row(n + 1) = Eigen::RowVector3d(3.0, -2.0, 8.0);
  });
  const SolidResult r = hollow(strays, 2.0, 0.5);
  ASSERT_TRUE(r.inner);
  EXPECT_EQ(_part_labels(faces_of(r.inner), r.inner->GetNumberOfPoints()).second, 1);
  EXPECT_NEAR(*r.volume_after, *hollow(box20(), 2.0, 0.5).volume_after, 1e-6);
  EXPECT_THAT(r.notes, ::testing::ElementsAre("1 cavity has no drain hole, so resin would be trapped in it."));
}

TEST(SolidJobs, ReportTheirStepsAndStopWhenCancelled) {
  struct Case {
    std::function<SolidResult(JobContext&)> run;
    double progress;
    std::string message;
  };
  const std::vector<Case> cases{
      {[](JobContext& c) { return make_solid_job(c, sphere20(), 0.5, 0.0, true, std::nullopt); }, 0.85,
       "fitting to the original surface"},
      {[](JobContext& c) { return make_solid_job(c, sphere20(), 0.5, 0.0, false, std::nullopt); }, 0.8, "reducing"},
      {[](JobContext& c) { return hollow_job(c, box20(), 2.0, 1.0, std::nullopt, std::nullopt); }, 0.75,
       "building the inner surface"},
      {[](JobContext& c) { return thicken_job(c, sheet20(), 2.0, 0.5, std::nullopt); }, 0.7, "building the surface"},
  };
  for (const Case& c : cases) {
    Job job(1, "Solid", {}, {}, [](JobContext&) { return std::any(); });
    JobContext ctx(job);
    EXPECT_TRUE(c.run(ctx).mesh);
    EXPECT_EQ(job.progress(), c.progress);
    EXPECT_EQ(job.message(), c.message);
    Job stopped(2, "Solid", {}, {}, [](JobContext&) { return std::any(); });
    JobContext cancelled(stopped);
    stopped.cancel();
    EXPECT_THROW(c.run(cancelled), JobCancelled);
  }
  // The exact band is counted in the message of the banded field.
  Job job(3, "Solid", {}, {}, [](JobContext&) { return std::any(); });
  JobContext ctx(job);
  const Grid grid = _grid(box20(), 1.0, 1.0);
  _distances(box20(), grid, 2.0, 2.0, &ctx);
  EXPECT_EQ(job.progress(), 0.3);
  EXPECT_THAT(job.message(), ::testing::MatchesRegex("measuring [0-9,]+ voxels exactly"));
}

}  // namespace
}  // namespace tovrik
