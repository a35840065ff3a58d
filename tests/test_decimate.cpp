/*
 * Checks mesh reduction end to end, together with the flap removal and the deviation measure it
 * relies on. Small builders at the top make inputs with a known shape, colour or texture, mostly
 * by editing the buffers of a fixture mesh and building a new mesh from them. The tests run
 * decimate() on these and compare counts, topology, carried point data and warnings with values
 * worked out from the input. Later tests call remove_flaps(), deviation() and surface_distances()
 * directly, and the last runs the reduction as a job with progress and cancelling.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <vtkCellArray.h>
#include <vtkFloatArray.h>
#include <vtkPointData.h>
#include <vtkUnsignedCharArray.h>

#include "support/fixtures.h"
#include "tovrik/core/jobs.h"
#include "tovrik/decimate.h"
#include "tovrik/topology.h"

using namespace tovrik;
using tovrik::testing::closed_cube;
using tovrik::testing::grid;
using tovrik::testing::sphere;

namespace {

// A closed sphere with radial noise, like a scan of a round object.
Mesh noisy_sphere(int segments, double radius = 50.0, double noise = 0.003) {
  MeshBuffers b = to_buffers(sphere(segments, radius));
  // The fixed seed gives the same noise on each call, so two calls with equal arguments build the
  // same ball and the expected counts stay repeatable.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> jitter(-noise, noise);
  // Each point is scaled along its ray from the origin, so the noise is a share of the radius:
  // 0.003 on a radius of 50 moves a point by at most 0.15. The connectivity is left alone, so a
  // closed sphere stays closed.
  for (Eigen::Index i = 0; i < b.points.rows(); ++i) b.points.row(i) *= 1.0 + jitter(random);
  return mesh_from_buffers(b);
}

// A gently curved open sheet over [0,1]², z = a bump.
Mesh bumpy_sheet(int n) {
  MeshBuffers b = to_buffers(grid(n));
  for (Eigen::Index i = 0; i < b.points.rows(); ++i) {
    const double x = b.points(i, 0), y = b.points(i, 1);
    b.points(i, 2) = 0.1 * std::sin(3.0 * x) * std::cos(2.0 * y);
  }
  return mesh_from_buffers(b);
}

// Closed means no edge with a single triangle. The other two conditions rule out edges shared by
// too many triangles and neighbours wound in opposite directions.
bool closed_manifold(vtkPolyData* mesh) {
  const EdgeStats stats = edge_stats(faces_of(mesh), mesh->GetNumberOfPoints());
  return stats.boundary.rows() == 0 && stats.non_manifold == 0 && stats.consistent;
}

// Colours each point from its position. The smart pointer is copied but not the mesh behind it, so
// the caller's mesh gains the array too.
Mesh with_rgba(Mesh mesh, const std::function<std::array<double, 4>(const double*)>& colour) {
  auto rgba = vtkSmartPointer<vtkUnsignedCharArray>::New();
  rgba->SetName("RGBA");
  rgba->SetNumberOfComponents(4);
  rgba->SetNumberOfTuples(mesh->GetNumberOfPoints());
  for (vtkIdType i = 0; i < mesh->GetNumberOfPoints(); ++i) {
    const auto c = colour(mesh->GetPoint(i));
    // The cast drops the fraction and does not clamp, so the callback must round its values and
    // keep them within 0 to 255.
    for (int k = 0; k < 4; ++k) rgba->SetTypedComponent(i, k, static_cast<unsigned char>(c[k]));
  }
  mesh->GetPointData()->SetScalars(rgba);
  return mesh;
}

// Two charts over the sheet, split at x = 0.5 by duplicated seam vertices; the
// texture u of the right chart is offset by 10 so the sides can be told apart.
Mesh seamed_sheet(int n) {
  const Mesh sheet = bumpy_sheet(n);
  MeshBuffers b = to_buffers(sheet);
  const Eigen::Index base = b.points.rows();
  // Row v + base is a second copy of row v. Triangles right of the seam are moved to the second
  // copy, so a vertex used on both sides ends up as two points at one place.
  PointArray points(2 * base, 3);
  points.topRows(base) = b.points;
  points.bottomRows(base) = b.points;
  TriangleArray faces = b.triangles;
  for (Eigen::Index t = 0; t < faces.rows(); ++t) {
    const double cx = (b.points(faces(t, 0), 0) + b.points(faces(t, 1), 0) + b.points(faces(t, 2), 0)) / 3.0;
    if (cx > 0.5)
      for (int s = 0; s < 3; ++s) faces(t, s) += base;
  }
  // Drop the unused duplicates so that only seam vertices coincide.
  std::vector<std::int64_t> index(static_cast<std::size_t>(2 * base), -1);
  // Marks the used points with 0, while unused ones keep -1. The next loop visits each entry once
  // and replaces the mark with a running number, so left-hand copies come before right-hand ones.
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    for (int s = 0; s < 3; ++s) index[faces(t, s)] = 0;
  std::int64_t kept = 0;
  for (auto& i : index)
    if (i == 0) i = kept++;
  PointArray used(kept, 3);
  auto uv = vtkSmartPointer<vtkFloatArray>::New();
  uv->SetName("UV");
  uv->SetNumberOfComponents(2);
  uv->SetNumberOfTuples(kept);
  for (std::int64_t v = 0; v < 2 * base; ++v) {
    if (index[v] < 0) continue;
    used.row(index[v]) = points.row(v);
    // Texture u equals x on the left and x + 10 on the right. A seam vertex at x = 0.5 therefore
    // has u = 0.5 in one copy and 10.5 in the other.
    uv->SetTypedComponent(index[v], 0, static_cast<float>(points(v, 0) + (v >= base ? 10.0 : 0.0)));
    uv->SetTypedComponent(index[v], 1, static_cast<float>(points(v, 1)));
  }
  // Triangles still hold the old numbers here. The lookup cannot give -1, because each point named
  // by a triangle was marked as used above.
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    for (int s = 0; s < 3; ++s) faces(t, s) = index[faces(t, s)];
  Mesh mesh = mesh_from_buffers(used, faces);
  mesh->GetPointData()->SetTCoords(uv);
  return mesh;
}

// Joins extra points and triangles to a copy of the base buffers. Extra triangles use the combined
// numbering: with 8 base points, the first extra point is 8, and an extra triangle may also name
// base points to attach itself to the surface.
Mesh append(const MeshBuffers& base, const std::vector<std::array<double, 3>>& extra_points,
            const std::vector<std::array<std::int64_t, 3>>& extra_faces) {
  PointArray p(base.points.rows() + static_cast<Eigen::Index>(extra_points.size()), 3);
  p.topRows(base.points.rows()) = base.points;
  for (std::size_t i = 0; i < extra_points.size(); ++i)
    p.row(base.points.rows() + static_cast<Eigen::Index>(i)) << extra_points[i][0], extra_points[i][1], extra_points[i][2];
  TriangleArray f(base.triangles.rows() + static_cast<Eigen::Index>(extra_faces.size()), 3);
  f.topRows(base.triangles.rows()) = base.triangles;
  for (std::size_t i = 0; i < extra_faces.size(); ++i)
    f.row(base.triangles.rows() + static_cast<Eigen::Index>(i)) << extra_faces[i][0], extra_faces[i][1], extra_faces[i][2];
  return mesh_from_buffers(p, f);
}

DecimateSettings target(std::int64_t triangles) {
  DecimateSettings s;
  s.target_triangles = triangles;
  return s;
}

}  // namespace

// Covers a target equal to the count, one above it, an empty mesh, and a tetrahedron whose 4
// triangles are already the least that a target can ask for. The colour array on the ball shows
// that point data reaches the copy.
TEST(Decimate, TargetsThatRemoveNothingGiveAnUntouchedCopy) {
  const Mesh ball = with_rgba(sphere(8), [](const double*) { return std::array<double, 4>{1, 2, 3, 4}; });
  const std::int64_t n = ball->GetNumberOfPolys();
  struct Case {
    Mesh mesh;
    std::int64_t target;
  };
  const Mesh tetrahedron = mesh_from_buffers((PointArray(4, 3) << 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1).finished(),
                                             (TriangleArray(4, 3) << 0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3).finished());
  for (const Case& c : {Case{ball, n}, Case{ball, n + 100}, Case{empty_mesh(), 10}, Case{tetrahedron, 1}}) {
    SCOPED_TRACE(c.target);
    const DecimateResult r = decimate(c.mesh, target(c.target));
    const std::int64_t m = c.mesh->GetNumberOfPolys();
    EXPECT_EQ(r.triangles_before, m);
    EXPECT_EQ(r.triangles_after, m);
    // The result must be a separate object even when nothing is removed, so that changing it
    // cannot alter the input.
    EXPECT_NE(r.mesh.Get(), c.mesh.Get());
    EXPECT_EQ(r.mesh->GetNumberOfPoints(), c.mesh->GetNumberOfPoints());
    EXPECT_EQ(r.mesh->GetPointData()->GetNumberOfArrays(), c.mesh->GetPointData()->GetNumberOfArrays());
    EXPECT_EQ(r.max_deviation, 0.0);
    EXPECT_EQ(r.mean_deviation, 0.0);
    EXPECT_EQ(r.flaps_removed, 0);
    EXPECT_TRUE(r.warning.empty());
    // The empty mesh is left out, since a share of zero triangles has no meaning.
    if (m > 0) EXPECT_EQ(r.reduction(), 0.0);
    EXPECT_FALSE(r.preview_triangles);
  }
}

TEST(Decimate, ATargetBelowFourRunsAsFour) {
  const Mesh ball = noisy_sphere(8, 1.0);
  const DecimateResult one = decimate(ball, target(1));
  const DecimateResult four = decimate(ball, target(4));
  EXPECT_EQ(one.triangles_after, four.triangles_after);
  EXPECT_EQ(one.max_deviation, four.max_deviation);
  EXPECT_GE(one.triangles_after, 4);
  EXPECT_LT(one.triangles_after, ball->GetNumberOfPolys());
  // The warning quotes the raised target of 4 and not the 1 that was passed in.
  if (!one.warning.empty()) EXPECT_NE(one.warning.find("above the 4 asked for"), std::string::npos);
}

TEST(Decimate, ReducesToTheTargetAndMeasuresTheDeviation) {
  const Mesh ball = noisy_sphere(24, 10.0);
  const std::int64_t n = ball->GetNumberOfPolys();
  const DecimateResult r = decimate(ball, target(n / 5));
  EXPECT_EQ(r.triangles_before, n);
  EXPECT_LE(r.triangles_after, n / 5);
  // A closed triangle mesh has an even number of triangles, so an odd target can be missed by one:
  // for a target of 401 the nearest count from below is 400.
  EXPECT_GE(r.triangles_after, n / 5 - 1);
  EXPECT_NEAR(r.reduction(), 0.8, 0.01);
  EXPECT_TRUE(r.warning.empty());
  EXPECT_TRUE(closed_manifold(r.mesh));
  // The reduction moves the surface a little, and the figures agree with deviation().
  EXPECT_GT(r.max_deviation, 0.0);
  EXPECT_LT(r.max_deviation, 0.5);
  EXPECT_LE(r.mean_deviation, r.max_deviation);
  // Measures again from the two meshes alone, so the figures in the result are checked against a
  // separate calculation.
  const auto [max, mean] = deviation(ball, r.mesh);
  EXPECT_NEAR(max, r.max_deviation, 1e-9);
  EXPECT_NEAR(mean, r.mean_deviation, 1e-9);
  // The relative figure is a share of the bounding box diagonal. A ball of radius 10 fits a box of
  // side 20, whose diagonal is √1200, about 34.6. The 5 % margin allows for noise and facets,
  // which change the box slightly.
  EXPECT_NEAR(r.relative_max, r.max_deviation / std::sqrt(3.0 * 20.0 * 20.0), 0.05 * r.relative_max);
}

TEST(Decimate, AClosedScanStaysClosedAndManifold) {
  const Mesh scan = noisy_sphere(354);  // about 500,000 triangles
  // Guards the size of the input, so that a change to the sphere fixture cannot quietly turn this
  // into a small case.
  ASSERT_GT(scan->GetNumberOfPolys(), 490'000);
  const std::int64_t aim = scan->GetNumberOfPolys() / 10;
  const DecimateResult r = decimate(scan, target(aim));
  EXPECT_LE(r.triangles_after, aim);
  EXPECT_TRUE(closed_manifold(r.mesh));
  EXPECT_EQ(r.flaps_removed, 0);
  EXPECT_NEAR(tovrik::testing::signed_volume(r.mesh), tovrik::testing::signed_volume(scan),
              1e-3 * tovrik::testing::signed_volume(scan));
}

TEST(Decimate, QuadsAreTriangulatedFirst) {
  auto points = vtkSmartPointer<vtkPoints>::New();
  auto quads = vtkSmartPointer<vtkCellArray>::New();
  const int n = 10;
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i) points->InsertNextPoint(i / double(n), j / double(n), 0.05 * std::sin(i + j));
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      // Each row holds n + 1 = 11 points, so the first quad is 0, 1, 12, 11, which walks around
      // the cell without crossing itself.
      const vtkIdType a = j * (n + 1) + i;
      const vtkIdType ids[4] = {a, a + 1, a + n + 2, a + n + 1};
      quads->InsertNextCell(4, ids);
    }
  Mesh mesh = Mesh::New();
  mesh->SetPoints(points);
  mesh->SetPolys(quads);
  const DecimateResult r = decimate(mesh, target(50));
  // 100 quads give 200 triangles, so the count before reduction is taken after the split. The
  // limit of 55 is 1.1 × the target, the same margin within which no warning is given.
  EXPECT_EQ(r.triangles_before, 200);
  EXPECT_LE(r.triangles_after, 55);
  // The split works on other data: the input still holds its 100 quads.
  EXPECT_EQ(mesh->GetPolys()->GetNumberOfCells(), 100);
}

TEST(Decimate, ColoursComeBackAsRoundedBytes) {
  // Red follows x, so the carried colour of a vertex can be checked from its position.
  const Mesh ball = with_rgba(noisy_sphere(20, 1.0), [](const double* p) {
    // With noise of 0.003, x reaches at most 1.003, which gives 255.4 and rounds to 255. At the
    // other end -0.4 rounds to 0, so the byte cast in with_rgba() stays in range.
    return std::array<double, 4>{std::round(127.5 + 127.5 * p[0]), 200, 0, 255};
  });
  const DecimateResult r = decimate(ball, target(200));
  auto* rgba = vtkUnsignedCharArray::SafeDownCast(r.mesh->GetPointData()->GetArray("RGBA"));
  ASSERT_NE(rgba, nullptr);
  // The colours must be the active scalars as well as an array found by name.
  EXPECT_EQ(r.mesh->GetPointData()->GetScalars(), rgba);
  ASSERT_EQ(rgba->GetNumberOfTuples(), r.mesh->GetNumberOfPoints());
  for (vtkIdType i = 0; i < r.mesh->GetNumberOfPoints(); ++i) {
    const double x = r.mesh->GetPoint(i)[0];
    // Red is blended as vertices merge and move, so it may drift from the value at the new
    // position by up to 12 of 255 steps.
    EXPECT_NEAR(rgba->GetTypedComponent(i, 0), 127.5 + 127.5 * x, 12.0) << i;
    // Constant channels must come back exactly. Blending equal values may land just under 200, and
    // dropping the fraction would then give 199.
    EXPECT_EQ(rgba->GetTypedComponent(i, 1), 200);
    EXPECT_EQ(rgba->GetTypedComponent(i, 2), 0);
    EXPECT_EQ(rgba->GetTypedComponent(i, 3), 255);
  }
}

TEST(Decimate, TextureSeamsKeepOneCopyPerChart) {
  const Mesh sheet = seamed_sheet(24);
  const DecimateResult r = decimate(sheet, target(200));
  EXPECT_LE(r.triangles_after, 200);
  auto* uv = vtkFloatArray::SafeDownCast(r.mesh->GetPointData()->GetTCoords());
  ASSERT_NE(uv, nullptr);
  EXPECT_STREQ(uv->GetName(), "UV");
  const TriangleArray faces = faces_of(r.mesh);
  const PointArray points = to_buffers(r.mesh).points;
  // Every triangle lies in one chart, and every copy carries its own side's data.
  for (Eigen::Index t = 0; t < faces.rows(); ++t) {
    // Left-hand u lies in 0 to 1 and right-hand u in about 10.5 to 11, so 5 separates the charts.
    // A triangle with corners from both would stretch across the texture.
    const bool right = uv->GetTypedComponent(faces(t, 0), 0) > 5.0f;
    for (int s = 0; s < 3; ++s) {
      const vtkIdType v = faces(t, s);
      EXPECT_EQ(uv->GetTypedComponent(v, 0) > 5.0f, right) << t;
      EXPECT_NEAR(uv->GetTypedComponent(v, 0), points(v, 0) + (right ? 10.0 : 0.0), 1e-3);
      EXPECT_NEAR(uv->GetTypedComponent(v, 1), points(v, 1), 1e-3);
    }
  }
  // Seam copies coincide, so welded the sheet has no opening inside: every border
  // edge lies on the square's rim.
  const IdArray rep = welded_ids(points);
  // At least one point must be represented by another, which proves that seam copies survived the
  // reduction. Otherwise the welding below would have nothing to join.
  EXPECT_GT((rep.array() != IdArray::LinSpaced(rep.size(), 0, rep.size() - 1).array()).count(), 0);
  TriangleArray welded = faces;
  for (Eigen::Index t = 0; t < welded.rows(); ++t)
    for (int s = 0; s < 3; ++s) welded(t, s) = rep[welded(t, s)];
  const EdgeStats stats = edge_stats(welded, points.rows());
  auto on_rim = [&](std::int64_t v) {
    const double x = points(v, 0), y = points(v, 1);
    return std::min({std::abs(x), std::abs(x - 1), std::abs(y), std::abs(y - 1)}) < 1e-6;
  };
  // Without a border the loop below would check nothing and still pass.
  EXPECT_GT(stats.boundary.rows(), 0);
  for (Eigen::Index e = 0; e < stats.boundary.rows(); ++e) {
    EXPECT_TRUE(on_rim(stats.boundary(e, 0))) << e;
    EXPECT_TRUE(on_rim(stats.boundary(e, 1))) << e;
  }
  EXPECT_EQ(stats.non_manifold, 0);
}

// Each end of a border edge must stay on a side of the unit square, seen from above. Its place
// along that side and its height are left free.
TEST(Decimate, OpenBordersStayPut) {
  const Mesh sheet = bumpy_sheet(30);
  const DecimateResult r = decimate(sheet, target(300));
  EXPECT_LE(r.triangles_after, 300);
  const MeshBuffers b = to_buffers(r.mesh);
  const EdgeStats stats = edge_stats(b.triangles, b.points.rows());
  ASSERT_GT(stats.boundary.rows(), 0);
  for (Eigen::Index e = 0; e < stats.boundary.rows(); ++e)
    for (int k = 0; k < 2; ++k) {
      const double x = b.points(stats.boundary(e, k), 0), y = b.points(stats.boundary(e, k), 1);
      EXPECT_LT(std::min({std::abs(x), std::abs(x - 1), std::abs(y), std::abs(y - 1)}), 1e-6);
    }
}

TEST(Decimate, WarnsWhenTheReducerStopsAboveTheTarget) {
  // Two tetrahedra cannot lose a triangle without folding; the cube's corners are
  // sharp features the feature-preserving reducer keeps.
  const MeshBuffers tetra{(PointArray(4, 3) << 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1).finished(),
                          (TriangleArray(4, 3) << 0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3).finished()};
  // The second tetrahedron is the first moved by 5 in x. Its points follow the 4 of the first, so
  // its triangles use the numbers 4 to 7.
  const Mesh two = append(tetra, {{5, 0, 0}, {6, 0, 0}, {5, 1, 0}, {5, 0, 1}},
                          {{4, 6, 5}, {4, 5, 7}, {4, 7, 6}, {5, 6, 7}});
  DecimateSettings sharp = target(4);
  sharp.preserve_sharp = true;
  struct Case {
    Mesh mesh;
    DecimateSettings settings;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {two, target(4), "Stopped at 8 triangles, above the 4 asked for."},
      {closed_cube(), sharp,
       "Stopped at 12 triangles, above the 4 asked for: \u201cPreserve sharp edges\u201d keeps the reducer from "
       "removing more. Turn it off to reach the target."},
  };
  for (const Case& c : cases) {
    const DecimateResult r = decimate(c.mesh, c.settings);
    EXPECT_EQ(r.warning, c.warning);
    EXPECT_EQ(r.triangles_after, r.triangles_before);
  }
  // At most 1.1 × the target: no warning.
  const Mesh ball = noisy_sphere(16, 1.0);
  EXPECT_EQ(decimate(ball, target(200)).warning, "");
}

TEST(Decimate, PreserveSharpReducesSmoothRegions) {
  DecimateSettings s = target(150);
  s.preserve_sharp = true;
  // Zero noise gives a smooth ball, with no small creases that could count as features. The
  // reducer need not reach 150 here; it must remove more than half of the triangles.
  const Mesh ball = noisy_sphere(16, 1.0, 0.0);
  const DecimateResult r = decimate(ball, s);
  EXPECT_LT(r.triangles_after, ball->GetNumberOfPolys() / 2);
  EXPECT_TRUE(closed_manifold(r.mesh));
}

TEST(Decimate, WorkIsCentredSoPlacementDoesNotMatter) {
  const Mesh near = noisy_sphere(16, 1.0);
  MeshBuffers b = to_buffers(near);
  // Near 1e5 a 32-bit float moves in steps of about 0.008, coarser than the 0.003 noise on this
  // ball. Reducing in such floats without centring first would blur the shape and change the
  // result.
  b.points.col(0).array() += 1e5;
  b.points.col(2).array() -= 3e4;
  const Mesh far = mesh_from_buffers(b);
  const DecimateResult a = decimate(near, target(150));
  const DecimateResult c = decimate(far, target(150));
  EXPECT_EQ(a.triangles_after, c.triangles_after);
  EXPECT_NEAR(a.relative_max, c.relative_max, 1e-6 * a.relative_max + 1e-12);
  // Bounds run xmin, xmax, ymin, ymax, zmin, zmax, so this compares xmin and the next line zmax.
  // Agreement to 1e-6 at this distance also needs the output points stored in double precision.
  EXPECT_NEAR(c.mesh->GetBounds()[0], a.mesh->GetBounds()[0] + 1e5, 1e-6);
  EXPECT_NEAR(c.mesh->GetBounds()[5], a.mesh->GetBounds()[5] - 3e4, 1e-6);
}

TEST(Decimate, RemovesFlapsTheReductionLeaves) {
  // A lone triangle hangs off one of the ball's edges.
  const MeshBuffers ball = to_buffers(noisy_sphere(12, 1.0));
  const std::int64_t a = ball.triangles(40, 0), b = ball.triangles(40, 1);
  // The new point's number is the old point count. Edge (a, b) now has three triangles, and the
  // added triangle's other two edges are open.
  const Mesh flapped = append(ball, {{3, 3, 3}}, {{a, b, ball.points.rows()}});
  const DecimateResult r = decimate(flapped, target(100));
  EXPECT_EQ(r.flaps_removed, 1);
  EXPECT_TRUE(closed_manifold(r.mesh));
  // The flap's open edges were a hole of the surface: the warning says it is gone.
  EXPECT_EQ(r.warning, "The reduction changed the surface's topology: 1 hole became 0.");
  // A reduction that keeps the holes and parts says nothing of them.
  EXPECT_EQ(decimate(noisy_sphere(12, 1.0), target(100)).warning, "");
}

// At first T2 has one open edge, (s, p). Once T3 and T4 are gone, (q, s) is open too, so a single
// pass over the mesh would not be enough. Here s is 8, the first point after the cube's own.
TEST(RemoveFlaps, RemovesCascadesAndCarriesData) {
  // Edge (p, q) of the cube carries T2 = (p, q, s); edge (q, s) carries T3 and T4.
  // T3 and T4 go first, which leaves T2 a flap of the next pass.
  const MeshBuffers cube = to_buffers(closed_cube());
  const std::int64_t p = cube.triangles(0, 0), q = cube.triangles(0, 1);
  const Mesh mesh = append(cube, {{2, 2, 2}, {3, 2, 2}, {2, 3, 2}},
                           {{p, q, 8}, {q, 8, 9}, {8, q, 10}});
  auto values = vtkSmartPointer<vtkFloatArray>::New();
  values->SetName("weight");
  values->SetNumberOfTuples(mesh->GetNumberOfPoints());
  // Each value equals its point number, so a carried value also shows which input point it came
  // from.
  for (vtkIdType i = 0; i < mesh->GetNumberOfPoints(); ++i) values->SetValue(i, static_cast<float>(i));
  mesh->GetPointData()->AddArray(values);
  const auto [clean, removed] = remove_flaps(mesh);
  EXPECT_EQ(removed, 3);
  EXPECT_EQ(clean->GetNumberOfPolys(), 12);
  // The three added points must go along with their triangles, leaving the cube's 8 in their old
  // order: point 7 still carries 7.
  EXPECT_EQ(clean->GetNumberOfPoints(), 8);
  EXPECT_TRUE(closed_manifold(clean));
  auto* carried = vtkFloatArray::SafeDownCast(clean->GetPointData()->GetArray("weight"));
  ASSERT_NE(carried, nullptr);
  EXPECT_EQ(carried->GetValue(7), 7.0f);
  // The input keeps its 12 + 3 triangles, so the removal works on a copy.
  EXPECT_EQ(mesh->GetNumberOfPolys(), 15);

  const auto [same, none] = remove_flaps(closed_cube());
  EXPECT_EQ(none, 0);
  EXPECT_EQ(same->GetNumberOfPolys(), 12);
}

TEST(Deviation, BothWaysBetweenNestedCubes) {
  // [0,1]³ inside [−0.05, 1.05]³: inner corners lie 0.05 from the outer faces, outer
  // corners 0.05·√3 from the inner corners.
  MeshBuffers outer = to_buffers(closed_cube(1.1));
  outer.points.array() -= 0.05;
  const Mesh big = mesh_from_buffers(outer);
  const auto [max, mean] = deviation(closed_cube(), big);
  EXPECT_NEAR(max, 0.05 * std::sqrt(3.0), 1e-9);
  // The mean runs over the 8 corners of both cubes: (0.4 + 0.693) / 16, about 0.068.
  EXPECT_NEAR(mean, (8 * 0.05 + 8 * 0.05 * std::sqrt(3.0)) / 16, 1e-9);
  EXPECT_EQ(deviation(closed_cube(), closed_cube()), std::make_pair(0.0, 0.0));
  // With no surface on one side there is nothing to measure, and the answer is zero rather than an
  // error or infinity.
  EXPECT_EQ(deviation(empty_mesh(), big), std::make_pair(0.0, 0.0));

  // The first point lies 2 above the top face, the second at the centre and the third 1 beyond the
  // x = 1 face. The centre gives +0.5, so distances carry no sign for inside and outside.
  const Eigen::VectorXd d = surface_distances((PointArray(3, 3) << 0.5, 0.5, 3, 0.5, 0.5, 0.5, 2, 0.5, 0.5).finished(),
                                              closed_cube());
  EXPECT_NEAR(d[0], 2.0, 1e-12);
  EXPECT_NEAR(d[1], 0.5, 1e-12);
  EXPECT_NEAR(d[2], 1.0, 1e-12);
  EXPECT_EQ(surface_distances(PointArray(0, 3), closed_cube()).size(), 0);
  EXPECT_TRUE(surface_distances(PointArray::Ones(2, 3), empty_mesh()).isZero());
}

TEST(DecimateJob, ReportsProgressAndHonoursCancel) {
  const Mesh ball = noisy_sphere(16, 1.0);
  const std::int64_t points = ball->GetNumberOfPoints();
  {
    Job job(1, "Reduce", {}, {}, {});
    JobContext context(job);
    const DecimateResult r = decimate_job(context, ball, target(200));
    EXPECT_LE(r.triangles_after, 200);
    EXPECT_EQ(job.progress(), 1.0);
    EXPECT_EQ(job.message(), "done");
  }
  // Both settings are tried because preserving sharp edges uses a different reducer, and each path
  // must notice the cancel.
  for (const bool sharp : {false, true}) {
    Job job(2, "Reduce", {}, {}, {});
    JobContext context(job);
    // Cancelling before the call makes the outcome independent of timing: the job is already
    // cancelled at the first check.
    job.cancel();
    DecimateSettings s = target(200);
    s.preserve_sharp = sharp;
    EXPECT_THROW(decimate_job(context, ball, s), JobCancelled);
    EXPECT_EQ(ball->GetNumberOfPoints(), points);
  }
}
