#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include <vtkDoubleArray.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>

#include "support/fixtures.h"
#include "tovrik/cleanup.h"
#include "tovrik/cleanup_internal.h"
#include "tovrik/holes.h"
#include "tovrik/topology.h"

using namespace tovrik;
using tovrik::testing::closed_and_consistent;
using tovrik::testing::closed_cube;

namespace {

Mesh build(std::vector<std::array<double, 3>> p, std::vector<std::array<std::int64_t, 3>> t) {
  PointArray points(static_cast<Eigen::Index>(p.size()), 3);
  for (std::size_t i = 0; i < p.size(); ++i) points.row(i) << p[i][0], p[i][1], p[i][2];
  TriangleArray faces(static_cast<Eigen::Index>(t.size()), 3);
  for (std::size_t i = 0; i < t.size(); ++i) faces.row(i) << t[i][0], t[i][1], t[i][2];
  return mesh_from_buffers(points, faces);
}

// The triangles and points of several meshes in one (ids shifted).
using tovrik::testing::joined;

MeshBuffers cube_at(double lo, double size, bool inward = false) {
  MeshBuffers b = to_buffers(closed_cube(size));
  b.points.array() += lo;
  if (inward) b.triangles.col(0).swap(b.triangles.col(2));
  return b;
}

}  // namespace

TEST(Cleanup, ScanWithAMovedVertexAndDoubledTriangles) {
  MeshBuffers s = to_buffers(tovrik::testing::sphere(12));
  // Move a vertex of triangle 40 onto its neighbour along the first edge.
  const std::int64_t v = s.triangles(40, 0), w = s.triangles(40, 1);
  s.points.row(v) = s.points.row(w);
  // Double three triangles away from it.
  const std::int64_t m = s.triangles.rows();
  s.triangles.conservativeResize(m + 3, 3);
  int added = 0;
  for (Eigen::Index t = 0; added < 3; ++t) {
    if ((s.triangles.row(t).array() == v).any() || (s.triangles.row(t).array() == w).any()) continue;
    s.triangles.row(m + added++) = s.triangles.row(t);
  }
  const Mesh mesh = mesh_from_buffers(s.points, s.triangles);
  const CleanupResult r = cleanup(mesh);
  ASSERT_EQ(r.report.steps.size(), 4u);
  EXPECT_EQ(r.report.steps[0].changed, 1);
  EXPECT_EQ(r.report.steps[0].message,
            "Merged 1 vertices within " + std::string("3.46e-06") + " (collapsed 2 triangles).");
  EXPECT_EQ(r.report.steps[1].message, "No zero-area triangles.");
  EXPECT_EQ(r.report.steps[2].changed, 3);
  EXPECT_EQ(r.report.steps[2].message, "Removed 3 duplicate triangles.");
  EXPECT_EQ(r.report.steps[3].message, "Triangle winding is already consistent.");
  EXPECT_TRUE(r.report.changed());
  EXPECT_EQ(r.report.vertices_before - 1, r.report.vertices_after);
  EXPECT_EQ(r.report.faces_before - 5, r.report.faces_after);
  EXPECT_TRUE(r.report.oriented_after);
  EXPECT_TRUE(closed_and_consistent(r.mesh));
  EXPECT_EQ(mesh->GetNumberOfPolys(), m + 3);  // input untouched
}

TEST(Cleanup, MergeKeepsSeamsApartAndMergesAtExactlyTheDistance) {
  // The box of the points is 3 × 4 × 0, so its diagonal is exactly 5.
  Mesh mesh = build({{0, 0, 0}, {3, 0, 0}, {0, 4, 0}, {3, 0.5, 0}, {2, 3, 0}, {1, 3, 0}},
                    {{0, 1, 2}, {3, 4, 5}});
  const StepResult at = merge_duplicate_vertices(mesh, 0.1);
  EXPECT_EQ(at.report.changed, 1);
  EXPECT_EQ(at.mesh->GetNumberOfPoints(), 5);
  EXPECT_EQ(merge_duplicate_vertices(mesh, 0.0999).report.message, "No vertices closer than the tolerance.");

  // Coincident vertices with different texture coordinates stay apart.
  Mesh seam = build({{0, 0, 0}, {3, 0, 0}, {0, 4, 0}, {3, 0, 0}, {2, 3, 0}, {1, 3, 0}}, {{0, 1, 2}, {3, 4, 5}});
  auto uv = vtkSmartPointer<vtkDoubleArray>::New();
  uv->SetName("UV");
  uv->SetNumberOfComponents(2);
  for (int i = 0; i < 6; ++i) uv->InsertNextTuple2(i == 3 ? 0.9 : 0.1, 0.2);
  seam->GetPointData()->AddArray(uv);
  const StepResult kept = merge_duplicate_vertices(seam);
  EXPECT_EQ(kept.report.changed, 0);
  EXPECT_EQ(kept.report.message, "Kept 1 coincident vertex pair(s) apart: their UVs or colours differ (a seam).");
  // Equal texture coordinates merge, and the arrays follow the kept points.
  uv->SetTuple2(3, 0.1, 0.2);
  const StepResult merged = merge_duplicate_vertices(seam, DEFAULT_MERGE_TOLERANCE, 10.0);
  EXPECT_EQ(merged.report.changed, 1);
  EXPECT_EQ(merged.report.message, "Merged 1 vertices within 5e-05 (collapsed 0 triangles).");
  ASSERT_NE(merged.mesh->GetPointData()->GetArray("UV"), nullptr);
  EXPECT_EQ(merged.mesh->GetPointData()->GetArray("UV")->GetNumberOfTuples(), 5);
}

TEST(Cleanup, ZeroAreaTriangles) {
  // A sliver closing a T-junction on the cube's top face: one flip keeps it closed.
  MeshBuffers cube = to_buffers(closed_cube());
  std::vector<Eigen::Index> top;
  for (Eigen::Index t = 0; t < cube.triangles.rows(); ++t)
    if ((cube.triangles.row(t).unaryExpr([&](std::int64_t v) { return cube.points(v, 2); }).array() == 1.0).all())
      top.push_back(t);
  ASSERT_EQ(top.size(), 2u);
  // The edge x → y of the first top triangle that the second runs y → x.
  std::int64_t x = -1, y = -1, u = -1;
  for (int s = 0; s < 3; ++s) {
    const std::int64_t a = cube.triangles(top[0], s), b = cube.triangles(top[0], (s + 1) % 3);
    for (int k = 0; k < 3; ++k)
      if (cube.triangles(top[1], k) == b && cube.triangles(top[1], (k + 1) % 3) == a) {
        x = a, y = b, u = cube.triangles(top[0], (s + 2) % 3);
      }
  }
  ASSERT_GE(x, 0);
  MeshBuffers t = cube;
  const std::int64_t mid = t.points.rows();
  t.points.conservativeResize(mid + 1, 3);
  t.points.row(mid) = (cube.points.row(x) + cube.points.row(y)) / 2;
  t.triangles.row(top[0]) << x, mid, u;
  t.triangles.conservativeResize(t.triangles.rows() + 2, 3);
  t.triangles.row(t.triangles.rows() - 2) << mid, y, u;
  t.triangles.row(t.triangles.rows() - 1) << x, y, mid;
  const Mesh sliver = mesh_from_buffers(t.points, t.triangles);
  ASSERT_TRUE(closed_and_consistent(sliver));
  const StepResult flipped = remove_degenerate_faces(sliver);
  EXPECT_EQ(flipped.report.changed, 1);
  EXPECT_EQ(flipped.report.message, "Fixed 1 sliver(s) by flipping an edge.");
  EXPECT_EQ(flipped.mesh->GetNumberOfPolys(), sliver->GetNumberOfPolys());
  EXPECT_TRUE(closed_and_consistent(flipped.mesh));
  EXPECT_FALSE(degenerate_faces(to_buffers(flipped.mesh).points, faces_of(flipped.mesh)).any());

  // A lone zero-area triangle goes (its removal takes boundary edges away); its
  // points go with it.
  const Mesh lone = build({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 0, 0}, {6, 0, 0}, {7, 0, 0}}, {{0, 1, 2}, {3, 4, 5}});
  const StepResult removed = remove_degenerate_faces(lone);
  EXPECT_EQ(removed.report.message, "Removed 1 zero-area triangles.");
  EXPECT_EQ(removed.mesh->GetNumberOfPolys(), 1);
  EXPECT_EQ(removed.mesh->GetNumberOfPoints(), 3);

  // A sliver whose long edge lies on a sheet's border while its short edges are
  // shared: removing it would open the sheet, so it stays.
  const Mesh border = build({{0, 0, 0}, {2, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {{0, 2, 3}, {2, 1, 3}, {0, 1, 2}});
  const StepResult kept = remove_degenerate_faces(border);
  EXPECT_EQ(kept.report.changed, 0);
  EXPECT_EQ(kept.report.message, "Kept 1 zero-area triangles because removing them would open the mesh.");
  EXPECT_EQ(kept.mesh->GetNumberOfPolys(), 3);

  EXPECT_EQ(remove_degenerate_faces(empty_mesh()).report.message, "No faces.");
}

TEST(Cleanup, DuplicateTrianglesInEitherWindingKeepTheFirst) {
  const Mesh mesh = build({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {{0, 1, 2}, {1, 3, 2}, {2, 1, 0}, {0, 1, 2}});
  const StepResult r = remove_duplicate_faces(mesh);
  EXPECT_EQ(r.report.changed, 2);
  EXPECT_EQ(r.report.message, "Removed 2 duplicate triangles.");
  const TriangleArray f = faces_of(r.mesh);
  ASSERT_EQ(f.rows(), 2);
  EXPECT_EQ(f.row(0), (Eigen::RowVector3<std::int64_t>(0, 1, 2)));
  EXPECT_EQ(f.row(1), (Eigen::RowVector3<std::int64_t>(1, 3, 2)));
  EXPECT_EQ(remove_duplicate_faces(closed_cube()).report.message, "No duplicate triangles.");
}

TEST(Cleanup, WindingPerPart) {
  struct Case {
    const char* name;
    MeshBuffers mesh;
    std::int64_t changed;
    const char* message;
  };
  MeshBuffers patched = cube_at(0, 1);
  for (int t = 0; t < 4; ++t) std::swap(patched.triangles(t, 0), patched.triangles(t, 2));
  const std::vector<Case> cases = {
      {"inward cube", cube_at(0, 1, true), 12, "Flipped 12 triangles in 1 part(s) (1 closed, faced outward)."},
      {"region wound backwards, the root among it", patched, 4,
       "Flipped 4 triangles in 1 part(s) (1 closed, faced outward)."},
      {"cube in a cavity in a cube", joined({cube_at(0, 9), cube_at(2, 5), cube_at(4, 1)}), 12,
       "Flipped 12 triangles in 3 part(s) (2 closed faced outward, 1 cavity inward)."},
      {"outward cube", cube_at(0, 1), 0, "Triangle winding is already consistent."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StepResult r = orient_faces(mesh_from_buffers(c.mesh.points, c.mesh.triangles));
    EXPECT_EQ(r.report.changed, c.changed);
    EXPECT_EQ(r.report.message, c.message);
    EXPECT_TRUE(edge_stats(faces_of(r.mesh), r.mesh->GetNumberOfPoints()).consistent);
  }
  // Nested solids: the outer and innermost face outward, the cavity inward.
  const MeshBuffers nest = joined({cube_at(0, 9), cube_at(2, 5), cube_at(4, 1)});
  const StepResult r = orient_faces(mesh_from_buffers(nest.points, nest.triangles));
  const MeshBuffers out = to_buffers(r.mesh);
  IdArray labels(36);
  for (int t = 0; t < 36; ++t) labels[t] = t / 12;
  const Eigen::VectorXd v = part_volumes(out.points, out.triangles, labels, 3);
  EXPECT_NEAR(v[0], 729, 1e-9);
  EXPECT_NEAR(v[1], -125, 1e-9);
  EXPECT_NEAR(v[2], 1, 1e-9);
  const Mask closed = Mask::Constant(3, true);
  EXPECT_EQ(nesting_depth(out.points, out.triangles, labels, closed), (IdArray(3) << 0, 1, 2).finished());
  EXPECT_FALSE(inverted_parts(out.points, out.triangles, labels, closed).any());
  const Mask before = inverted_parts(nest.points, nest.triangles, labels, closed);
  EXPECT_EQ(std::vector<bool>(before.data(), before.data() + 3), (std::vector<bool>{false, true, false}));
}

TEST(Cleanup, OpenSheetKeepsItsMajorityWinding) {
  const MeshBuffers grid = to_buffers(tovrik::testing::grid(2));  // 8 triangles
  for (int reversed : {3, 4}) {
    SCOPED_TRACE(reversed);
    MeshBuffers b = grid;
    // The last `reversed` triangles, or with 4 the first four (root among them).
    for (int k = 0; k < reversed; ++k) {
      const int t = reversed == 4 ? k : 7 - k;
      std::swap(b.triangles(t, 0), b.triangles(t, 2));
    }
    const StepResult r = orient_faces(mesh_from_buffers(b.points, b.triangles));
    EXPECT_EQ(r.report.changed, 4 == reversed ? 4 : 3);
    const TriangleArray f = faces_of(r.mesh);
    // Majority kept with 3; the root's winding (reversed) with exactly half.
    const Eigen::RowVector3<std::int64_t> root = reversed == 4 ? Eigen::RowVector3<std::int64_t>(b.triangles.row(0)) : Eigen::RowVector3<std::int64_t>(grid.triangles.row(0));
    EXPECT_EQ(f.row(0), root);
    const Eigen::RowVector3<std::int64_t> last = grid.triangles.row(7);
    EXPECT_EQ(f.row(7), reversed == 4 ? last.reverse().eval() : last);
  }
}

TEST(Cleanup, FinStaysAndItsNonManifoldEdgeIsCounted) {
  const CleanupResult r = cleanup(tovrik::testing::fin());
  EXPECT_EQ(r.report.non_manifold_before, 1);
  EXPECT_EQ(r.report.non_manifold_after, 1);
  EXPECT_EQ(r.report.faces_after, 3);
}

TEST(Cleanup, NoStepChosenGivesACopy) {
  const Mesh cube = closed_cube();
  CleanupSettings none;
  none.merge_vertices = none.degenerate_faces = none.duplicate_faces = none.orient = false;
  const CleanupResult r = cleanup(cube, none);
  EXPECT_TRUE(r.report.steps.empty());
  EXPECT_FALSE(r.report.changed());
  EXPECT_NE(r.mesh.Get(), cube.Get());
  EXPECT_EQ(faces_of(r.mesh), faces_of(cube));
  EXPECT_EQ(r.report.faces_before, 12);
  EXPECT_EQ(r.report.faces_after, 12);
}

TEST(Cleanup, PartVolumesFarFromTheOrigin) {
  MeshBuffers far = cube_at(1e7, 1);
  IdArray labels = IdArray::Zero(12);
  EXPECT_NEAR(part_volumes(far.points, far.triangles, labels, 2)[0], 1.0, 1e-6);
  EXPECT_EQ(part_volumes(far.points, far.triangles, labels, 2)[1], 0.0);
  EXPECT_DOUBLE_EQ(_diagonal(empty_mesh()), 1.0);
  EXPECT_NEAR(_diagonal(closed_cube(2.0)), 2 * std::sqrt(3.0), 1e-12);
}

TEST(Cleanup, ClosedTexturedModelsNeedNothing) {
  // Every seam copy pair is kept apart (its texture coordinates differ), and the
  // edges are counted with the seams joined: no step changes anything, no edge is
  // non-manifold, the winding is consistent, and the mesh comes back as it was.
  for (const auto& [name, mesh] : tovrik::testing::closed_textured_models()) {
    const CleanupResult r = cleanup(mesh);
    EXPECT_FALSE(r.report.changed()) << name;
    EXPECT_EQ(r.report.non_manifold_before, 0) << name;
    EXPECT_EQ(r.report.non_manifold_after, 0) << name;
    EXPECT_TRUE(r.report.oriented_after) << name;
    EXPECT_TRUE(tovrik::testing::same_mesh(r.mesh, mesh)) << name;
    ASSERT_EQ(r.report.steps.size(), 4u);
    EXPECT_NE(r.report.steps[0].message.find("their UVs or colours differ (a seam)"), std::string::npos) << name;
  }
}

TEST(Cleanup, TexturedModelsAreWoundAsTheClosedSolidsTheyAre) {
  // Each chart of the textured box is an open sheet by ids. Seen as the closed solid
  // it is, an inside-out box is turned outward as a whole, and a chart wound the
  // other way takes the winding of the rest; texture coordinates stay with their
  // points.
  const Mesh box = tovrik::testing::textured_box();
  const MeshBuffers b = to_buffers(box);
  auto with_triangles = [&](const TriangleArray& faces) {
    Mesh m = mesh_from_buffers(b.points, faces);
    m->GetPointData()->SetTCoords(box->GetPointData()->GetTCoords());
    return m;
  };
  TriangleArray inward = b.triangles;
  inward.col(0).swap(inward.col(2));
  TriangleArray one_chart = b.triangles;
  one_chart.topRows(2).col(0).swap(one_chart.topRows(2).col(2));
  for (const auto& [name, faces, flipped] : {std::tuple{"inside out", inward, 12}, {"one chart reversed", one_chart, 2}}) {
    const StepResult r = orient_faces(with_triangles(faces));
    EXPECT_EQ(r.report.changed, flipped) << name;
    EXPECT_EQ(to_buffers(r.mesh).triangles, b.triangles) << name;
    EXPECT_EQ(r.report.message, "Flipped " + std::to_string(flipped) + " triangles in 1 part(s) (1 closed, faced outward).")
        << name;
    EXPECT_NE(r.mesh->GetPointData()->GetArray("TCoords"), nullptr) << name;
    const CleanupResult all = cleanup(with_triangles(faces));
    EXPECT_TRUE(all.report.oriented_after) << name;
    EXPECT_TRUE(tovrik::testing::same_mesh(all.mesh, box)) << name;
  }
}

TEST(Cleanup, ACopyOfATriangleOnTheOtherSideOfASeamIsADuplicate) {
  // The top of the textured box once more, on the front chart's copies of the same
  // corners: the same triangle in space, so the copy goes.
  const Mesh box = tovrik::testing::textured_box();
  MeshBuffers b = to_buffers(box);
  // Top corners 4 (0,0,1) and 5 (1,0,1) are also the front chart's ids 11 and 10.
  ASSERT_EQ(b.points.row(11), b.points.row(4));
  ASSERT_EQ(b.points.row(10), b.points.row(5));
  b.triangles.conservativeResize(13, 3);
  b.triangles.row(12) << 11, 10, 6;
  Mesh doubled = mesh_from_buffers(b.points, b.triangles);
  doubled->GetPointData()->SetTCoords(box->GetPointData()->GetTCoords());
  const StepResult r = remove_duplicate_faces(doubled);
  EXPECT_EQ(r.report.message, "Removed 1 duplicate triangles.");
  EXPECT_TRUE(tovrik::testing::same_mesh(r.mesh, box));
}
