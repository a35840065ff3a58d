#include <gtest/gtest.h>

#include <cmath>

#include <vtkCellData.h>
#include <vtkFloatArray.h>
#include <vtkIntArray.h>
#include <vtkPointData.h>
#include <vtkUnsignedCharArray.h>

#include "support/fixtures.h"
#include "tovrik/cut.h"
#include "tovrik/primitives.h"
#include "tovrik/triangulate.h"

using namespace tovrik;
using tovrik::testing::closed_and_consistent;
using tovrik::testing::closed_cube;
using tovrik::testing::signed_volume;

namespace {
Mesh join(const std::vector<Mesh>& meshes) {
  MeshBuffers out;
  std::vector<MeshBuffers> parts;
  Eigen::Index n = 0, m = 0;
  for (const Mesh& mesh : meshes) {
    parts.push_back(to_buffers(mesh));
    n += parts.back().points.rows();
    m += parts.back().triangles.rows();
  }
  out.points.resize(n, 3);
  out.triangles.resize(m, 3);
  n = m = 0;
  for (const MeshBuffers& b : parts) {
    out.points.middleRows(n, b.points.rows()) = b.points;
    out.triangles.middleRows(m, b.triangles.rows()) = b.triangles.array() + n;
    n += b.points.rows();
    m += b.triangles.rows();
  }
  return mesh_from_buffers(out);
}

Mesh moved(const Mesh& mesh, const Vector3& by, bool inside_out = false) {
  MeshBuffers b = to_buffers(mesh);
  b.points.rowwise() += by.transpose();
  if (inside_out) b.triangles.col(0).swap(b.triangles.col(2));
  return mesh_from_buffers(b);
}

// A mesh of the given points and triangles.
Mesh triangles(const PointArray& p, std::initializer_list<std::array<std::int64_t, 3>> corners) {
  TriangleArray t(static_cast<Eigen::Index>(corners.size()), 3);
  Eigen::Index i = 0;
  for (const auto& c : corners) t.row(i++) << c[0], c[1], c[2];
  return mesh_from_buffers(p, t);
}

// A box centred on (0, 0, 0).
Mesh centred_box(double size, bool inside_out = false) {
  return moved(make_shape(BOX, {size, size, size}), {0, 0, -size / 2}, inside_out);
}

// A thick-walled square pipe along Z from 0 to 4: outer 4 × 4, bore 2 × 2.
Mesh tube() {
  const Ring outer{{-2, -2}, {2, -2}, {2, 2}, {-2, 2}};
  const Ring bore{{-1, -1}, {-1, 1}, {1, 1}, {1, -1}};
  return mesh_from_buffers(extrude({outer, bore}, 4.0));
}

// The summed area vector of the triangles from `first` on.
Vector3 area_vector(vtkPolyData* mesh, Eigen::Index first) {
  const MeshBuffers b = to_buffers(mesh);
  Vector3 sum = Vector3::Zero();
  for (Eigen::Index t = first; t < b.triangles.rows(); ++t) {
    const Vector3 p = b.points.row(b.triangles(t, 0)), q = b.points.row(b.triangles(t, 1)),
                  r = b.points.row(b.triangles(t, 2));
    sum += (q - p).cross(r - p) / 2;
  }
  return sum;
}

// Splits and caps both parts, checking what every good cut of a closed solid gives.
void expect_clean_cut(const Mesh& mesh, const CutPlane& plane, std::int64_t loops) {
  const CutResult cut = split_mesh(mesh, plane);
  ASSERT_TRUE(cut.crosses());
  EXPECT_FALSE(closed_and_consistent(cut.front));
  const double diagonal = [&] {
    const auto b = tovrik::testing::bounds_of(mesh);
    return std::sqrt(std::pow(b[1] - b[0], 2) + std::pow(b[3] - b[2], 2) + std::pow(b[5] - b[4], 2));
  }();
  double total = 0;
  for (bool front : {true, false}) {
    SCOPED_TRACE(front ? "front" : "back");
    vtkPolyData* part = front ? cut.front : cut.back;
    const CappedPart capped = cap_part(part, plane, front);
    EXPECT_EQ(capped.report.loops, loops);
    EXPECT_EQ(capped.report.open_chains, 0);
    EXPECT_TRUE(capped.report.closed());
    EXPECT_TRUE(capped.report.warnings.empty()) << capped.report.warnings.front();
    EXPECT_TRUE(closed_and_consistent(capped.mesh));
    const double volume = signed_volume(capped.mesh);
    EXPECT_GT(volume, 0);
    total += volume;
    // The cap faces out of the material.
    const Vector3 cap = area_vector(capped.mesh, part->GetNumberOfCells());
    EXPECT_LT(cap.dot(plane.normal()) * (front ? 1 : -1), 0);
    EXPECT_EQ(capped.report.cap_triangles, capped.mesh->GetNumberOfCells() - part->GetNumberOfCells());
    // Every point of the part lies on its side.
    const Eigen::VectorXd d = plane.signed_distance(to_buffers(part).points);
    const double limit = SNAP_TOLERANCE * diagonal;
    if (front) EXPECT_GE(d.minCoeff(), -limit);
    else EXPECT_LE(d.maxCoeff(), limit);
  }
  EXPECT_NEAR(total, signed_volume(mesh), 1e-9 * std::abs(signed_volume(mesh)));
}
}  // namespace

TEST(Cut, PlaneConstruction) {
  const CutPlane plane({1, 2, 3}, {0, 0, 5});
  EXPECT_EQ(plane.normal(), Vector3(0, 0, 1));
  EXPECT_EQ(plane.flipped().normal(), Vector3(0, 0, -1));
  EXPECT_EQ(plane.offset(2).origin(), Vector3(1, 2, 5));
  PointArray p(2, 3);
  p << 0, 0, 10, 0, 0, 0;
  EXPECT_EQ(plane.signed_distance(p), Eigen::Vector2d(7, -3));
  struct Case {
    Vector3 origin, normal;
    const char* message;
  };
  for (const Case& c : {Case{{0, 0, 0}, {0, 0, 0}, "Cut plane normal must be a non-zero vector"},
                        Case{{NAN, 0, 0}, {0, 0, 0}, "Cut plane normal must be a non-zero vector"},
                        Case{{0, 0, 0}, {INFINITY, 0, 0}, "Cut plane normal must be a non-zero vector"},
                        Case{{0, INFINITY, 0}, {0, 1, 0}, "Cut plane origin must be finite"}}) {
    try {
      CutPlane(c.origin, c.normal);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Cut, ThroughCentreAndToLocal) {
  const CutPlane x = through_center({0, 2, 0, 4, 0, 6}, "x");
  EXPECT_EQ(x.origin(), Vector3(1, 2, 3));
  EXPECT_EQ(x.normal(), Vector3(1, 0, 0));
  EXPECT_EQ(through_center({0, 2, 0, 4, 0, 6}).normal(), Vector3(0, 0, 1));
  EXPECT_THROW(through_center({0, 2, 0, 4, 0, 6}, "w"), std::invalid_argument);

  Matrix4 scale_x = Matrix4::Identity();
  scale_x(0, 0) = 2;
  const CutPlane local = CutPlane({4, 0, 0}, {1, 0, 0}).to_local(scale_x);
  EXPECT_NEAR(local.origin().x(), 2, 1e-12);
  EXPECT_TRUE(local.normal().isApprox(Vector3(1, 0, 0)));
  // A tilted plane under non-uniform scale and a move: local points on the plane map
  // to world points on it.
  Matrix4 m = Matrix4::Identity();
  m.topLeftCorner<3, 3>() = Vector3(1, 3, 0.5).asDiagonal();
  m.topRightCorner<3, 1>() << 5, -1, 2;
  const CutPlane world({1, 1, 1}, {1, 2, -1});
  const CutPlane in_object = world.to_local(m);
  const auto [u, v] = std::pair<Vector3, Vector3>{in_object.normal().unitOrthogonal(),
                                                  in_object.normal().cross(in_object.normal().unitOrthogonal())};
  for (const Vector3& p : {in_object.origin(), Vector3(in_object.origin() + 3 * u - 2 * v)}) {
    const Vector3 placed = m.topLeftCorner<3, 3>() * p + m.topRightCorner<3, 1>();
    EXPECT_NEAR((placed - world.origin()).dot(world.normal()), 0, 1e-12);
  }
}

TEST(Cut, EmptyAndOneSided) {
  const CutResult none = split_mesh(empty_mesh(), CutPlane({0, 0, 0}, {0, 0, 1}));
  EXPECT_EQ(none.front->GetNumberOfPoints(), 0);
  EXPECT_EQ(none.back->GetNumberOfCells(), 0);
  EXPECT_FALSE(none.crosses());

  Mesh cube = closed_cube();
  auto tag = vtkSmartPointer<vtkIntArray>::New();
  tag->SetName("tag");
  tag->SetNumberOfTuples(12);
  tag->Fill(7);
  cube->GetCellData()->AddArray(tag);
  // Beside the mesh: an exact copy on one side, cell data included.
  const CutResult beside = split_mesh(cube, CutPlane({0, 0, 5}, {0, 0, 1}));
  EXPECT_FALSE(beside.crosses());
  EXPECT_EQ(beside.front->GetNumberOfCells(), 0);
  EXPECT_EQ(beside.back->GetNumberOfCells(), 12);
  EXPECT_NE(beside.back->GetCellData()->GetArray("tag"), nullptr);
  // Through the bottom face: nothing lies behind.
  const CutResult bottom = split_mesh(cube, CutPlane({0, 0, 0}, {0, 0, 1}));
  EXPECT_FALSE(bottom.crosses());
  EXPECT_EQ(bottom.front->GetNumberOfCells(), 12);
  // A flat square in the plane goes to the front.
  const CutResult flat = split_mesh(tovrik::testing::grid(2), CutPlane({0, 0, 0}, {0, 0, 1}));
  EXPECT_EQ(flat.front->GetNumberOfCells(), 8);
  EXPECT_EQ(flat.back->GetNumberOfCells(), 0);
  // A crossing cut drops per-triangle data.
  const CutResult middle = split_mesh(cube, CutPlane({0.5, 0.5, 0.5}, {0, 0, 1}));
  EXPECT_EQ(middle.front->GetCellData()->GetArray("tag"), nullptr);
  EXPECT_EQ(middle.back->GetCellData()->GetArray("tag"), nullptr);
}

TEST(Cut, ClosedSolidsAtOddAngles) {
  struct Case {
    const char* name;
    Mesh mesh;
    CutPlane plane;
  };
  const Mesh sphere = tovrik::testing::sphere(24, 3.0);
  const std::vector<Case> cases{
      {"cube, tilted", closed_cube(), CutPlane({0.5, 0.4, 0.6}, {0.3, -0.7, 1.1})},
      {"cube, middle", closed_cube(), CutPlane({0.5, 0.5, 0.5}, {0, 0, 1})},
      {"cube, through two vertical edges", closed_cube(), CutPlane({1, 0, 0}, {1, 1, 0})},
      {"cube, along face diagonals", closed_cube(), CutPlane({0, 0, 0}, {1, -1, 0})},
      {"cube, through three vertices", closed_cube(), CutPlane({1, 0, 0}, {1, 1, 1})},
      {"sphere, tilted", sphere, CutPlane({0.2, -0.1, 0.3}, {0.31, 0.17, -0.93})},
      {"sphere, through its ring vertices", sphere, CutPlane({0, 0, 0}, {0, 0, 1})},
      {"sphere, near the pole", sphere, CutPlane({0, 0, 2.95}, {0.01, 0, 1})},
      {"cylinder, slanted", make_shape(CYLINDER, {4, 0, 6, 40}), CutPlane({0, 0, 3}, {1, 1, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_clean_cut(c.mesh, c.plane, 1);
  }
}

TEST(Cut, NewVerticesLieOnThePlaneAndAreShared) {
  const Mesh sphere = tovrik::testing::sphere(16, 2.0);
  const CutPlane plane({0.1, 0.2, 0.3}, {0.4, -0.5, 0.77});
  const CutResult cut = split_mesh(sphere, plane);
  // The parts together keep the input's area, and meet on one contour.
  const MeshBuffers front = to_buffers(cut.front);
  const MeshBuffers back = to_buffers(cut.back);
  const Eigen::VectorXd df = plane.signed_distance(front.points);
  const Eigen::VectorXd db = plane.signed_distance(back.points);
  int on_front = 0, on_back = 0;
  for (Eigen::Index i = 0; i < df.size(); ++i) on_front += std::abs(df[i]) < 1e-12;
  for (Eigen::Index i = 0; i < db.size(); ++i) on_back += std::abs(db[i]) < 1e-12;
  EXPECT_GT(on_front, 10);
  EXPECT_EQ(on_front, on_back);
  const auto area = [](const MeshBuffers& b) {
    double sum = 0;
    for (Eigen::Index t = 0; t < b.triangles.rows(); ++t) {
      const Vector3 p = b.points.row(b.triangles(t, 0)), q = b.points.row(b.triangles(t, 1)),
                    r = b.points.row(b.triangles(t, 2));
      sum += (q - p).cross(r - p).norm() / 2;
    }
    return sum;
  };
  EXPECT_NEAR(area(front) + area(back), area(to_buffers(sphere)), 1e-9);
  // The new vertices come after the kept input points.
  EXPECT_LT(std::abs(df[df.size() - 1]), 1e-12);
}

TEST(Cut, SnappedVertexIsCutThrough) {
  const double diagonal = std::sqrt(5.0);
  PointArray p(3, 3);
  p << 0.9e-7 * diagonal, 1, 0, -1, 0, 0, 1, 0, 0;
  const CutResult cut = split_mesh(triangles(p, {{0, 1, 2}}), CutPlane({0, 0, 0}, {1, 0, 0}));
  ASSERT_TRUE(cut.crosses());
  EXPECT_EQ(cut.front->GetNumberOfCells(), 1);  // no sliver beside the snapped vertex
  EXPECT_EQ(cut.back->GetNumberOfCells(), 1);
  const MeshBuffers front = to_buffers(cut.front);
  EXPECT_EQ(front.points(0, 0), 0.0);  // moved onto the plane
  EXPECT_EQ(front.points.rows(), 3);
}

TEST(Cut, EqualDiagonalsRunFromTheNewVertexOnAB) {
  PointArray p(3, 3);
  p << 0, 0, 1, -1, 0, -1, 1, 0, -1;
  const CutResult cut = split_mesh(triangles(p, {{0, 1, 2}}), CutPlane({0, 0, 0}, {0, 0, 1}));
  const MeshBuffers back = to_buffers(cut.back);
  ASSERT_EQ(back.triangles.rows(), 2);
  // Back points: b, c, then x_ab, x_ac. Triangles (x_ab, b, c) and (x_ab, c, x_ac).
  EXPECT_EQ(back.triangles.row(0), Eigen::RowVector3<std::int64_t>(2, 0, 1));
  EXPECT_EQ(back.triangles.row(1), Eigen::RowVector3<std::int64_t>(2, 1, 3));
  EXPECT_TRUE(back.points.row(2).isApprox(Eigen::RowVector3d(-0.5, 0, 0)));
}

TEST(Cut, TrianglesInThePlaneGoToTheBack) {
  // An open box standing on the plane z = 0.5 below and above a flat tile in it.
  PointArray p(5, 3);
  p << 0, 0, 0.5, 1, 0, 0.5, 0, 1, 0.5, 0, 0, 1, 0, 0, 0;
  // In the plane, above, below.
  const CutResult cut = split_mesh(triangles(p, {{0, 1, 2}, {0, 1, 3}, {0, 4, 1}}), CutPlane({0, 0, 0.5}, {0, 0, 1}));
  EXPECT_EQ(cut.front->GetNumberOfCells(), 1);
  EXPECT_EQ(cut.back->GetNumberOfCells(), 2);
}

TEST(Cut, PerVertexDataIsInterpolated) {
  // One triangle crossing z = 0 with each cut edge at t = 0.5.
  PointArray p(3, 3);
  p << 0, 0, -1, 1, 0, 1, 0, 1, 1;
  Mesh mesh = triangles(p, {{0, 1, 2}});
  auto colour = vtkSmartPointer<vtkUnsignedCharArray>::New();
  colour->SetName("RGB");
  colour->SetNumberOfComponents(2);
  colour->SetNumberOfTuples(3);
  colour->SetTypedTuple(0, std::array<unsigned char, 2>{10, 11}.data());
  colour->SetTypedTuple(1, std::array<unsigned char, 2>{11, 255}.data());
  colour->SetTypedTuple(2, std::array<unsigned char, 2>{13, 0}.data());
  mesh->GetPointData()->AddArray(colour);
  auto uv = vtkSmartPointer<vtkFloatArray>::New();
  uv->SetName("UV");
  uv->SetNumberOfComponents(2);
  uv->SetNumberOfTuples(3);
  uv->SetTuple2(0, 0, 0);
  uv->SetTuple2(1, 1, 0);
  uv->SetTuple2(2, 0, 1);
  mesh->GetPointData()->SetTCoords(uv);
  auto normals = vtkSmartPointer<vtkFloatArray>::New();
  normals->SetName("Normals");
  normals->SetNumberOfComponents(3);
  normals->SetNumberOfTuples(3);
  normals->SetTuple3(0, 1, 0, 0);
  normals->SetTuple3(1, 0, 1, 0);
  normals->SetTuple3(2, 0, 1, 0);
  mesh->GetPointData()->AddArray(normals);

  const CutResult cut = split_mesh(mesh, CutPlane({0, 0, 0}, {0, 0, 1}));
  // Back: corner 0, then the new vertices on 0–1 and 0–2.
  vtkPolyData* back = cut.back;
  ASSERT_EQ(back->GetNumberOfPoints(), 3);
  auto* c = vtkUnsignedCharArray::SafeDownCast(back->GetPointData()->GetArray("RGB"));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetValue(2), 10);   // 10 and 11 at 0.5: half to even
  EXPECT_EQ(c->GetValue(3), 133);  // 11 and 255
  EXPECT_EQ(c->GetValue(4), 12);   // 10 and 13 at 0.5 → 11.5 → 12
  for (vtkPolyData* part : {cut.front.Get(), cut.back.Get()}) {
    EXPECT_EQ(texture_coordinates_name(part), "UV");
  }
  EXPECT_NEAR(back->GetPointData()->GetTCoords()->GetComponent(1, 0), 0.5, 1e-7);
  // Normals are blended, not rescaled to unit length.
  double n[3];
  back->GetPointData()->GetArray("Normals")->GetTuple(1, n);
  EXPECT_NEAR(n[0], 0.5, 1e-7);
  EXPECT_NEAR(n[1], 0.5, 1e-7);
}

TEST(Cut, TubeCapIsARing) {
  const Mesh pipe = tube();
  ASSERT_TRUE(closed_and_consistent(pipe));
  expect_clean_cut(pipe, CutPlane({0, 0, 1.3}, {0.1, 0.2, 1}), 2);
  // The bore stays open: the cap's area is the ring's, 16 − 4.
  const CutResult cut = split_mesh(pipe, CutPlane({0, 0, 2}, {0, 0, 1}));
  const CappedPart capped = cap_part(cut.back, CutPlane({0, 0, 2}, {0, 0, 1}), false);
  EXPECT_NEAR(area_vector(capped.mesh, cut.back->GetNumberOfCells()).z(), 12, 1e-9);
}

TEST(Cut, SolidInsideAHollowShellIsFilledAgain) {
  const Mesh nested = join({centred_box(6), centred_box(4, true), centred_box(2)});
  ASSERT_GT(signed_volume(nested), 0);
  expect_clean_cut(nested, CutPlane({0, 0, 0.3}, {0, 0, 1}), 3);
  const CutResult cut = split_mesh(nested, CutPlane({0, 0, 0.3}, {0, 0, 1}));
  const CappedPart capped = cap_part(cut.front, CutPlane({0, 0, 0.3}, {0, 0, 1}), true);
  EXPECT_NEAR(area_vector(capped.mesh, cut.front->GetNumberOfCells()).z(), -(36 - 16 + 4), 1e-9);
}

TEST(Cut, HoleAtTheCutIsReportedAndLeftOpen) {
  MeshBuffers b = to_buffers(closed_cube());
  TriangleArray t(11, 3);
  t << b.triangles.topRows(4), b.triangles.bottomRows(7);  // without one side triangle
  const Mesh holed = mesh_from_buffers(b.points, t);
  const CutPlane plane({0.5, 0.5, 0.5}, {0, 0, 1});
  const CappedPart capped = cap_part(split_mesh(holed, plane).back, plane, false);
  EXPECT_EQ(capped.report.open_chains, 1);
  EXPECT_EQ(capped.report.loops, 0);
  EXPECT_EQ(capped.report.cap_triangles, 0);
  EXPECT_GT(capped.report.boundary_edges, 0);
  EXPECT_FALSE(capped.report.closed());
  ASSERT_EQ(capped.report.warnings.size(), 1u);
  EXPECT_EQ(capped.report.warnings[0],
            "1 cut contour(s) are open because the mesh has holes at the cut; they were left uncapped.");
}

TEST(Cut, TextureSeamIsNotOpen) {
  // The cube with its +X face on vertices of its own (ids 8…11 at the positions of
  // 1, 2, 6, 5): a seam along four edges.
  MeshBuffers b = to_buffers(closed_cube());
  PointArray p(12, 3);
  p.topRows(8) = b.points;
  p.row(8) = b.points.row(1);
  p.row(9) = b.points.row(2);
  p.row(10) = b.points.row(6);
  p.row(11) = b.points.row(5);
  b.triangles.row(8) << 8, 9, 10;
  b.triangles.row(9) << 8, 10, 11;
  const Mesh seamed = mesh_from_buffers(p, b.triangles);
  const CutPlane plane({0.5, 0.5, 0.5}, {0.1, 0.2, 1});
  const CutResult cut = split_mesh(seamed, plane);
  const CappedPart capped = cap_part(cut.front, plane, true);
  EXPECT_EQ(capped.report.loops, 1);
  EXPECT_EQ(capped.report.open_chains, 0);
  EXPECT_TRUE(capped.report.closed());
  EXPECT_TRUE(capped.report.warnings.empty());
  // The cap attaches to the lower id of each seam pair: every cap vertex is used by a
  // part triangle, and the part's own vertices are all still there.
  EXPECT_EQ(capped.mesh->GetNumberOfPoints(), cut.front->GetNumberOfPoints());
}

TEST(Cut, CrossingContoursAreReportedAndCapped) {
  // Two overlapping cubes: their cut contours cross each other.
  const Mesh overlap = join({closed_cube(), moved(closed_cube(), {0.3, 0.4, 0})});
  const CutPlane plane({0, 0, 0.5}, {0, 0, 1});
  const CappedPart capped = cap_part(split_mesh(overlap, plane).front, plane, true);
  EXPECT_TRUE(capped.report.self_intersecting);
  EXPECT_EQ(capped.report.loops, 2);
  EXPECT_GT(capped.report.cap_triangles, 0);
  ASSERT_FALSE(capped.report.warnings.empty());
  EXPECT_EQ(capped.report.warnings[0], "The cut contour crosses itself (self-intersecting mesh); the cap may be wrong.");
}

TEST(Cut, NoCrossingTestAboveTheEdgeLimit) {
  // Two overlapping fine cylinders: 2 × 12,000 cut edges.
  const Mesh a = make_shape(CYLINDER, {2, 0, 2, 12000});
  const Mesh both = join({a, moved(a, {1, 0, 0})});
  const CutPlane plane({0, 0, 1}, {0, 0, 1});
  const CappedPart capped = cap_part(split_mesh(both, plane).back, plane, false);
  EXPECT_EQ(capped.report.loops, 2);
  EXPECT_FALSE(capped.report.self_intersecting);
}

TEST(Cut, EmptyPartIsClosed) {
  const CappedPart capped = cap_part(empty_mesh(), CutPlane({0, 0, 0}, {0, 0, 1}), true);
  EXPECT_TRUE(capped.report.closed());
  EXPECT_TRUE(capped.report.warnings.empty());
  EXPECT_EQ(capped.mesh->GetNumberOfCells(), 0);
}

TEST(Cut, VertexIdsOutsideTheMeshAreRefused) {
  PointArray p(3, 3);
  p << 0, 0, -1, 1, 0, 1, 0, 1, 1;
  const Mesh broken = triangles(p, {{0, 1, 7}});
  EXPECT_THROW(split_mesh(broken, CutPlane({0, 0, 0}, {0, 0, 1})), std::out_of_range);
  EXPECT_THROW(cap_part(broken, CutPlane({0, 0, 0}, {0, 0, 1}), true), std::out_of_range);
}

TEST(Cut, SaddleContourIsTwoLoops) {
  // Two cubes touching along one vertical edge: the cut contour touches itself at the
  // shared vertex, and both loops are capped. (The shared edge itself is used by four
  // triangles, so the part is not manifold there, but nothing is left open.)
  MeshBuffers a = to_buffers(closed_cube());
  MeshBuffers b = to_buffers(closed_cube());
  // The second cube at (1, 1, 0): its corner 0 and 4 coincide with the first's 2 and 6.
  b.points.rowwise() += Eigen::RowVector3d(1, 1, 0);
  MeshBuffers both;
  both.points.resize(16, 3);
  both.points << a.points, b.points;
  both.triangles.resize(24, 3);
  both.triangles << a.triangles, b.triangles.array() + 8;
  const Mesh touching = mesh_from_buffers(both);
  const CutPlane plane({0, 0, 0.5}, {0, 0, 1});
  const CutResult cut = split_mesh(touching, plane);
  const CappedPart capped = cap_part(cut.front, plane, true);
  EXPECT_EQ(capped.report.loops, 2);
  EXPECT_EQ(capped.report.open_chains, 0);
  EXPECT_EQ(capped.report.boundary_edges, 0);
  EXPECT_NEAR(area_vector(capped.mesh, cut.front->GetNumberOfCells()).z(), -2, 1e-9);
}
