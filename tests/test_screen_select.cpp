#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <vtkCamera.h>
#include <vtkCellArray.h>
#include <vtkMatrix4x4.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>

#include "support/fixtures.h"
#include "tovrik/screen_select.h"
#include "tovrik/screen_select_internal.h"

using namespace tovrik;

namespace {

Points2 pts(std::initializer_list<std::pair<double, double>> list) {
  Points2 out(static_cast<Eigen::Index>(list.size()), 2);
  Eigen::Index i = 0;
  for (const auto& [x, y] : list) {
    out(i, 0) = x;
    out(i, 1) = y;
    ++i;
  }
  return out;
}

// Brute-force even-odd reference: a ray to +x counts crossings of half-open edges.
bool reference_inside(double x, double y, const Points2& poly) {
  bool odd = false;
  const Eigen::Index k = poly.rows();
  for (Eigen::Index i = 0; i < k; ++i) {
    const Eigen::Index j = (i + 1) % k;
    const double y1 = poly(i, 1), y2 = poly(j, 1);
    const double lo = std::min(y1, y2), hi = std::max(y1, y2);
    if (!(lo <= y && y < hi)) continue;
    const double cross = poly(i, 0) + (y - y1) * (poly(j, 0) - poly(i, 0)) / (y2 - y1);
    if (x < cross) odd = !odd;
  }
  return odd;
}

Matrix4 to_matrix(vtkMatrix4x4* m) {
  Matrix4 out;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out(r, c) = m->GetElement(r, c);
  return out;
}

// A square plate of n × n cells (2 n² triangles) in the plane z = `z`, spanning
// [-half, half]² in x and y, facing +z.
Mesh plate(int n, double half, double z) {
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetDataTypeToDouble();
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i)
      points->InsertNextPoint(-half + 2 * half * i / n, -half + 2 * half * j / n, z);
  auto cells = vtkSmartPointer<vtkCellArray>::New();
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const vtkIdType a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
      const vtkIdType t1[3] = {a, b, d}, t2[3] = {a, d, c};
      cells->InsertNextCell(3, t1);
      cells->InsertNextCell(3, t2);
    }
  auto mesh = Mesh::New();
  mesh->SetPoints(points);
  mesh->SetPolys(cells);
  return mesh;
}

// A parallel camera on +z looking down at the origin, 200 × 200 pixels showing
// [-1, 1]², and a depth image in which the plane z = `surface` fills the view
// (none for no surface).
ViewSnapshot top_view(std::optional<double> surface, int size = 200) {
  auto camera = vtkSmartPointer<vtkCamera>::New();
  camera->SetPosition(0, 0, 10);
  camera->SetFocalPoint(0, 0, 0);
  camera->SetViewUp(0, 1, 0);
  camera->ParallelProjectionOn();
  camera->SetParallelScale(1.0);
  camera->SetClippingRange(1, 20);
  ViewSnapshot snapshot;
  snapshot.width = snapshot.height = size;
  snapshot.projection = to_matrix(camera->GetCompositeProjectionTransformMatrix(1.0, -1, 1));
  snapshot.view = to_matrix(camera->GetViewTransformMatrix());
  auto image = std::make_shared<DepthImage>();
  image->rows = image->columns = size;
  image->z.assign(static_cast<std::size_t>(size) * size,
                  surface ? static_cast<float>(*surface - 10.0) : std::numeric_limits<float>::quiet_NaN());
  snapshot.depth = image;
  return snapshot;
}

}  // namespace

// ---- points_in_polygon -------------------------------------------------------------------

TEST(PointsInPolygon, TableOfCases) {
  const Points2 square = pts({{0, 0}, {10, 0}, {10, 10}, {0, 10}});
  const Points2 u_shape = pts({{0, 0}, {9, 0}, {9, 9}, {6, 9}, {6, 3}, {3, 3}, {3, 9}, {0, 9}});
  // A five-pointed star drawn in one stroke: its centre pentagon is crossed twice.
  const Points2 star = pts({{5, 10}, {7.9, 0.5}, {0.2, 6.5}, {9.8, 6.5}, {2.1, 0.5}});
  const Points2 triangle = pts({{0, 0}, {10, 0}, {5, 10}});
  struct Case {
    const char* what;
    const Points2* poly;
    double x, y;
    bool inside;
  };
  const std::vector<Case> cases{
      {"square centre", &square, 5, 5, true},
      {"square outside right", &square, 11, 5, false},
      {"square outside below", &square, 5, -1, false},
      {"square at its lowest height", &square, 5, 0, true},
      {"square at its highest height", &square, 5, 10, false},
      {"square left edge counts", &square, 0, 5, true},
      {"square right edge does not", &square, 10, 5, false},
      {"u arm", &u_shape, 1.5, 6, true},
      {"u notch", &u_shape, 4.5, 6, false},
      {"u base", &u_shape, 4.5, 1, true},
      {"star point", &star, 5, 9, true},
      {"star centre, crossed twice", &star, 5, 4.5, false},
      {"triangle apex height", &triangle, 5, 10, false},
      {"triangle near apex", &triangle, 5, 9.9, true},
  };
  for (const Case& c : cases) {
    const Mask got = points_in_polygon(pts({{c.x, c.y}}), *c.poly);
    EXPECT_EQ(got[0], c.inside) << c.what;
  }
}

TEST(PointsInPolygon, DegenerateInputsGiveNoInsidePoints) {
  EXPECT_EQ(points_in_polygon(Points2(0, 2), pts({{0, 0}, {1, 0}, {0, 1}})).size(), 0);
  const Mask two = points_in_polygon(pts({{0.5, 0.5}}), pts({{0, 0}, {1, 1}}));
  EXPECT_FALSE(two[0]);
  const Mask flat = points_in_polygon(pts({{0.5, 0}}), pts({{0, 0}, {1, 0}, {2, 0}}));
  EXPECT_FALSE(flat[0]);
}

TEST(PointsInPolygon, ManyPointsAgreeWithReference) {
  // More points than one batch, against a jagged random polygon.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> u(0, 100);
  Points2 poly(300, 2);
  for (int i = 0; i < 300; ++i) {
    const double angle = 2 * M_PI * i / 300;
    const double r = 20 + u(random) * 0.25;
    poly(i, 0) = 50 + r * std::cos(angle);
    poly(i, 1) = 50 + r * std::sin(angle);
  }
  Points2 points(150000, 2);
  for (Eigen::Index i = 0; i < points.rows(); ++i) points.row(i) << u(random), u(random);
  const Mask got = points_in_polygon(points, poly);
  Eigen::Index mismatches = 0, inside = 0;
  for (Eigen::Index i = 0; i < points.rows(); ++i) {
    mismatches += got[i] != reference_inside(points(i, 0), points(i, 1), poly);
    inside += got[i];
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(inside, 10000);
}

// ---- hit tests --------------------------------------------------------------------------

TEST(HitTests, LassoAndCircleCarryBounds) {
  const ScreenHitTest lasso = in_lasso(pts({{10, 10}, {30, 10}, {20, 40}}));
  ASSERT_TRUE(lasso.bounds);
  EXPECT_EQ(lasso.bounds->first, Eigen::Vector2d(10, 10));
  EXPECT_EQ(lasso.bounds->second, Eigen::Vector2d(30, 40));
  const Mask l = lasso(pts({{20, 20}, {11, 39}, {5, 5}}));
  EXPECT_TRUE(l[0]);
  EXPECT_FALSE(l[1]);
  EXPECT_FALSE(l[2]);

  const ScreenHitTest circle = in_circle({50, 50}, 10);
  ASSERT_TRUE(circle.bounds);
  EXPECT_EQ(circle.bounds->first, Eigen::Vector2d(40, 40));
  const Mask c = circle(pts({{60, 50}, {57.1, 57.1}, {50, 50}}));
  EXPECT_TRUE(c[0]);  // on the rim
  EXPECT_FALSE(c[1]);
  EXPECT_TRUE(c[2]);
}

// ---- snapshot ---------------------------------------------------------------------------

TEST(ViewSnapshot, FromFrameConvertsDepthAndFlipsRows) {
  auto camera = vtkSmartPointer<vtkCamera>::New();
  camera->SetPosition(0, 0, 10);
  camera->SetFocalPoint(0, 0, 0);
  camera->SetClippingRange(2, 50);
  const Matrix4 only = to_matrix(camera->GetProjectionTransformMatrix(2.0, -1, 1));
  // Camera z = -5 in normalised device depth, then as the z-buffer stores it.
  const Eigen::Vector4d clip = only * Eigen::Vector4d(0, 0, -5, 1);
  const float d = static_cast<float>((clip[2] / clip[3] + 1.0) / 2.0);
  // A 4 × 2 buffer, bottom row first: surface only at the bottom-left pixel.
  const std::vector<float> zbuffer{d, 1, 1, 1, 1, 1, 1, 1};
  const ViewSnapshot s = ViewSnapshot::from_frame(40, 20, only, Matrix4::Identity(), only, zbuffer, 4, 2);
  ASSERT_TRUE(s.depth);
  EXPECT_EQ(s.depth->rows, 2);
  EXPECT_EQ(s.depth->columns, 4);
  EXPECT_NEAR(s.depth->at(1, 0), -5.0, 1e-3);  // row 0 at the top
  EXPECT_TRUE(std::isnan(s.depth->at(0, 0)));
  // Display (5, 5) lies in the bottom-left pixel (the image is a quarter the size).
  EXPECT_NEAR(s.depth_at(5, 5), -5.0, 1e-3);
  EXPECT_TRUE(std::isnan(s.depth_at(5, 15)));
  EXPECT_TRUE(std::isnan(s.depth_at(15, 5)));
  // Outside the view: clamped into the image.
  EXPECT_NEAR(s.depth_at(-3, -3), -5.0, 1e-3);
}

TEST(ViewSnapshot, ProjectsToDisplayPixels) {
  const ViewSnapshot s = top_view(0.0);
  Points3 world(3, 3);
  world << 0, 0, 0, 1, 1, 0, -1, -0.5, 0;
  const Points2 d = s.project(world);
  EXPECT_NEAR(d(0, 0), 100, 1e-9);
  EXPECT_NEAR(d(0, 1), 100, 1e-9);
  EXPECT_NEAR(d(1, 0), 200, 1e-9);
  EXPECT_NEAR(d(1, 1), 200, 1e-9);
  EXPECT_NEAR(d(2, 0), 0, 1e-9);
  EXPECT_NEAR(d(2, 1), 50, 1e-9);
}

TEST(ViewSnapshot, VisibilityAgainstDepth) {
  // A plate seen square on at z = 0: its own points are visible, points just behind
  // it (the far side of a thin plate) are not, points in front are.
  const ViewSnapshot s = top_view(0.0);
  Points3 world(3, 3);
  world << 0.2, 0.3, 0.0, 0.2, 0.3, -0.01, 0.2, 0.3, 0.5;
  const Mask v = s.visible(world, s.project(world));
  EXPECT_TRUE(v[0]);
  EXPECT_FALSE(v[1]);
  EXPECT_TRUE(v[2]);
  // A tolerance as a distance lets the back point through.
  EXPECT_TRUE(s.visible(world, s.project(world), 0.02)[1]);
  // Nothing drawn: nothing visible. No depth image: everything visible.
  const ViewSnapshot empty = top_view(std::nullopt);
  EXPECT_FALSE(empty.visible(world, empty.project(world))[0]);
  ViewSnapshot none = top_view(0.0);
  none.depth.reset();
  EXPECT_TRUE(none.visible(world, none.project(world))[1]);
}

TEST(ViewSnapshot, DepthSpreadGivesSlackAtGrazingEdges) {
  // A depth step between two pixel columns: a point on the deep side next to the
  // step is within its 3 × 3 neighbourhood's spread and counts as visible.
  ViewSnapshot s = top_view(0.0, 10);
  auto image = std::make_shared<DepthImage>(*s.depth);
  for (int r = 0; r < 10; ++r)
    for (int c = 0; c < 10; ++c) image->z[r * 10 + c] = c < 5 ? -9.0f : -11.0f;
  s.depth = image;
  Points3 world(2, 3);
  world << 0.05, 0, -1.0, 0.5, 0, -1.0;  // column 5 (next to the step) and column 7
  const Mask v = s.visible(world, s.project(world));
  EXPECT_TRUE(v[0]);
  EXPECT_TRUE(v[1]);
  world << 0.05, 0, -1.5, 0.5, 0, -1.5;  // half a unit behind the deep surface
  const Mask w = s.visible(world, s.project(world));
  EXPECT_TRUE(w[0]);   // the step's spread (2) covers it
  EXPECT_FALSE(w[1]);  // square on, only the precision remains
}

// ---- select_faces -----------------------------------------------------------------------

TEST(SelectFaces, VisibleOnlyKeepsTheFrontPlate) {
  const Mesh front = plate(10, 0.5, 0.0);
  const Mesh back = plate(10, 0.5, -1.0);
  const ViewSnapshot s = top_view(0.0);  // the front plate is what is drawn
  const ScreenHitTest all = in_lasso(pts({{0, 0}, {200, 0}, {200, 200}, {0, 200}}));
  EXPECT_EQ(select_faces(front, Matrix4::Identity(), s, all).size(), 200);
  EXPECT_EQ(select_faces(back, Matrix4::Identity(), s, all).size(), 0);
  EXPECT_EQ(select_faces(back, Matrix4::Identity(), s, all, false).size(), 200);
}

TEST(SelectFaces, AscendingHitsInsideTheShapeOnly) {
  const Mesh mesh = plate(20, 1.0, 0.0);
  const ViewSnapshot s = top_view(0.0);
  // The left half of the view.
  const IdArray hits =
      select_faces(mesh, Matrix4::Identity(), s, in_lasso(pts({{0, 0}, {100, 0}, {100, 200}, {0, 200}})));
  EXPECT_EQ(hits.size(), 400);
  for (Eigen::Index i = 1; i < hits.size(); ++i) EXPECT_LT(hits[i - 1], hits[i]);
  // A brush dab around the centre of cell (0, 0)'s neighbourhood.
  // Brush dabs at the view's centre (the origin; 10 pixels per cell): the centres of
  // the triangles round the origin lie 4.7, 7.45 and 9.4 pixels from it, 2, 4 and 2
  // of them.
  const Matrix4 I = Matrix4::Identity();
  EXPECT_EQ(select_faces(mesh, I, s, in_circle({100, 100}, 4)).size(), 0);
  EXPECT_EQ(select_faces(mesh, I, s, in_circle({100, 100}, 7)).size(), 2);
  EXPECT_EQ(select_faces(mesh, I, s, in_circle({100, 100}, 8)).size(), 6);
  EXPECT_EQ(select_faces(mesh, I, s, in_circle({100, 100}, 9.5)).size(), 8);
}

TEST(SelectFaces, PlacementMovesTheHits) {
  const Mesh mesh = plate(10, 0.2, 0.0);
  const ViewSnapshot s = top_view(std::nullopt);
  const ScreenHitTest right = in_lasso(pts({{150, 0}, {200, 0}, {200, 200}, {150, 200}}));
  EXPECT_EQ(select_faces(mesh, Matrix4::Identity(), s, right, false).size(), 0);
  Matrix4 moved = Matrix4::Identity();
  moved(0, 3) = 0.7;
  EXPECT_EQ(select_faces(mesh, moved, s, right, false).size(), 200);
}

TEST(SelectFaces, NeverBehindTheCamera) {
  // A perspective camera inside a long plate along its view axis: the part behind
  // the camera can project inside the shape, but is never selected.
  auto camera = vtkSmartPointer<vtkCamera>::New();
  camera->SetPosition(0, -0.2, 0);
  camera->SetFocalPoint(0, -0.2, -1);
  camera->SetViewUp(0, 1, 0);
  camera->SetClippingRange(0.01, 100);
  ViewSnapshot s;
  s.width = s.height = 100;
  s.projection = to_matrix(camera->GetCompositeProjectionTransformMatrix(1.0, -1, 1));
  s.view = to_matrix(camera->GetViewTransformMatrix());
  // A floor strip from z = +5 (behind) to z = -5 (ahead), at y = -0.5 below the camera.
  auto points = vtkSmartPointer<vtkPoints>::New();
  auto cells = vtkSmartPointer<vtkCellArray>::New();
  for (int i = 0; i <= 100; ++i) {
    points->InsertNextPoint(-1, -0.5, 5 - 0.1 * i);
    points->InsertNextPoint(1, -0.5, 5 - 0.1 * i);
  }
  for (int i = 0; i < 100; ++i) {
    const vtkIdType a = 2 * i, b = a + 1, c = a + 2, d = a + 3;
    const vtkIdType t1[3] = {a, b, d}, t2[3] = {a, d, c};
    cells->InsertNextCell(3, t1);
    cells->InsertNextCell(3, t2);
  }
  auto mesh = Mesh::New();
  mesh->SetPoints(points);
  mesh->SetPolys(cells);
  const ScreenHitTest everywhere{[](const Points2& p) { return Mask(Mask::Constant(p.rows(), true)); }, {}};
  const IdArray hits = select_faces(mesh, Matrix4::Identity(), s, everywhere, false);
  ASSERT_GT(hits.size(), 0);
  for (Eigen::Index i = 0; i < hits.size(); ++i) EXPECT_GE(hits[i], 100) << "a face behind the camera";
  // The culled path (with bounds) agrees.
  const ScreenHitTest huge = in_lasso(pts({{-1e6, -1e6}, {1e6, -1e6}, {1e6, 1e6}, {-1e6, 1e6}}));
  EXPECT_EQ(select_faces(mesh, Matrix4::Identity(), s, huge, false), hits);
}

TEST(SelectFaces, CullingAgreesWithTestingEveryTriangle) {
  const Mesh mesh = tovrik::testing::sphere(120, 1.0);
  auto camera = vtkSmartPointer<vtkCamera>::New();
  camera->SetPosition(1, 2, 4);
  camera->SetFocalPoint(0, 0, 0);
  camera->SetClippingRange(0.5, 20);
  ViewSnapshot s;
  s.width = 300;
  s.height = 200;
  s.projection = to_matrix(camera->GetCompositeProjectionTransformMatrix(1.5, -1, 1));
  s.view = to_matrix(camera->GetViewTransformMatrix());
  const Points2 poly = pts({{120, 60}, {200, 80}, {170, 150}, {150, 100}, {110, 140}});
  const ScreenHitTest lasso = in_lasso(poly);
  const ScreenHitTest unbounded{lasso.test, {}};
  const IdArray culled = select_faces(mesh, Matrix4::Identity(), s, lasso, false);
  EXPECT_GT(culled.size(), 0);
  EXPECT_EQ(culled, select_faces(mesh, Matrix4::Identity(), s, unbounded, false));
}

TEST(SelectFaces, EmptyMeshGivesNothing) {
  auto mesh = Mesh::New();
  const ViewSnapshot s = top_view(0.0);
  EXPECT_EQ(select_faces(mesh, Matrix4::Identity(), s, in_circle({1, 1}, 3)).size(), 0);
}

// ---- face groups ------------------------------------------------------------------------

TEST(FaceGroups, CellsPerAxis) {
  // Below 1,024 triangles one cell; from 409,600 on, 40 per axis.
  EXPECT_EQ(_face_groups(plate(22, 1, 0))->cells, 1);   // 968 triangles
  EXPECT_EQ(_face_groups(plate(23, 1, 0))->cells, 2);   // 1,058 triangles
  EXPECT_EQ(_face_groups(plate(453, 1, 0))->cells, 40);  // 410,418 triangles
}

TEST(FaceGroups, EveryFaceOnceAscendingWithinGroups) {
  const Mesh mesh = plate(40, 1, 0);
  const auto groups = _face_groups(mesh);
  EXPECT_EQ(groups->starts.back(), 3200);
  std::vector<int> seen(3200, 0);
  for (std::size_t g = 0; g + 1 < groups->starts.size(); ++g) {
    for (auto i = groups->starts[g]; i < groups->starts[g + 1]; ++i) {
      ++seen[groups->faces[i]];
      if (i > groups->starts[g]) EXPECT_LT(groups->faces[i - 1], groups->faces[i]);
    }
  }
  for (int s : seen) EXPECT_EQ(s, 1);
}

TEST(FaceGroups, CachedPerMeshVersionAndFreedWithTheMesh) {
  const Mesh kept = plate(2, 1, 0);
  _face_groups(kept);  // prunes the entries of meshes freed before
  const std::size_t before = _face_group_cache_size();
  Mesh mesh = plate(40, 1, 0);
  const auto first = _face_groups(mesh);
  EXPECT_EQ(_face_groups(mesh), first);
  mesh->GetPoints()->SetPoint(0, -5, -5, 0);
  mesh->GetPoints()->Modified();
  const auto second = _face_groups(mesh);
  EXPECT_NE(second, first);
  EXPECT_EQ(_face_group_cache_size(), before + 1);
  mesh = nullptr;
  _face_groups(kept);
  EXPECT_EQ(_face_group_cache_size(), before);
}
