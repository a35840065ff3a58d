#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkFloatArray.h>
#include <vtkIntArray.h>
#include <vtkPointData.h>
#include <vtkUnsignedCharArray.h>

#include "support/fixtures.h"
#include "tovrik/holes.h"
#include "tovrik/kernel/surface.h"

using namespace tovrik;
using tovrik::testing::closed_cube;
using tovrik::testing::points_of;
using tovrik::testing::table;

namespace {

// The cube with float points, a colour per vertex (its index), designated normals,
// designated texture coordinates and a per-triangle array.
Mesh dressed_cube() {
  Mesh cube = closed_cube();
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetDataTypeToFloat();
  for (vtkIdType v = 0; v < 8; ++v) points->InsertNextPoint(cube->GetPoint(v));
  cube->SetPoints(points);
  auto colour = vtkSmartPointer<vtkUnsignedCharArray>::New();
  colour->SetName("RGB");
  colour->SetNumberOfComponents(3);
  colour->SetNumberOfTuples(8);
  for (vtkIdType v = 0; v < 8; ++v)
    for (int c = 0; c < 3; ++c) colour->SetComponent(v, c, static_cast<double>(10 * v + c));
  cube->GetPointData()->SetScalars(colour);
  auto uv = vtkSmartPointer<vtkFloatArray>::New();
  uv->SetName("UV");
  uv->SetNumberOfComponents(2);
  uv->SetNumberOfTuples(8);
  for (vtkIdType v = 0; v < 8; ++v) uv->SetTuple2(v, 0.1 * static_cast<double>(v), 0.5);
  cube->GetPointData()->SetTCoords(uv);
  auto region = vtkSmartPointer<vtkIntArray>::New();
  region->SetName("region");
  region->SetNumberOfTuples(12);
  for (vtkIdType t = 0; t < 12; ++t) region->SetValue(t, static_cast<int>(t));
  cube->GetCellData()->AddArray(region);
  return cube;
}

double colour_of(vtkPolyData* mesh, vtkIdType v) { return mesh->GetPointData()->GetArray("RGB")->GetComponent(v, 0); }

}  // namespace

TEST(Surface, AnUnchangedSurfaceWritesItsMeshBackWhole) {
  const Mesh cube = dressed_cube();
  const Surface s = surface_of(cube);
  EXPECT_EQ(s.vertex_count(), 8);
  EXPECT_EQ(s.triangle_count(), 12);
  EXPECT_EQ(s.points()(6, 0), cube->GetPoint(6)[0]);
  const Mesh back = mesh_of(s);
  EXPECT_NE(back.Get(), cube.Get());
  EXPECT_TRUE(tovrik::testing::same_mesh(back, cube));
  EXPECT_EQ(back->GetPoints()->GetDataType(), VTK_FLOAT);
  EXPECT_EQ(texture_coordinates_name(back), "UV");
  ASSERT_NE(back->GetCellData()->GetArray("region"), nullptr);
  EXPECT_EQ(back->GetCellData()->GetArray("region")->GetComponent(11, 0), 11.0);
  // A copy of its own: nothing of the input is shared with the result.
  EXPECT_NE(back->GetPointData()->GetArray("RGB"), cube->GetPointData()->GetArray("RGB"));
}

TEST(Surface, ArraysFollowTheirVerticesThroughRenumberingAndNewPoints) {
  const Mesh cube = dressed_cube();
  const Surface s = surface_of(cube);
  // Vertices 7, 3 and 5 of the cube, as one triangle.
  const std::vector<std::int64_t> origin = {7, 3, 5};
  const Surface picked = s.on_points(origin, table({{0, 1, 2}}));
  EXPECT_EQ(picked.points().row(0), s.points().row(7));
  // New vertex 3 takes the data of picked vertex 1 (the cube's 3).
  PointArray more(4, 3);
  more.topRows(3) = picked.points();
  more.row(3) << 9.0, 9.0, 9.0;
  const Surface grown = picked.extended(more, std::vector<std::int64_t>{1}, table({{0, 1, 2}, {1, 3, 2}}));
  const Mesh out = mesh_of(grown);
  ASSERT_EQ(out->GetNumberOfPoints(), 4);
  EXPECT_EQ(colour_of(out, 0), 70.0);
  EXPECT_EQ(colour_of(out, 1), 30.0);
  EXPECT_EQ(colour_of(out, 2), 50.0);
  EXPECT_EQ(colour_of(out, 3), 30.0);
  EXPECT_EQ(out->GetPointData()->GetTCoords()->GetComponent(0, 0), cube->GetPointData()->GetTCoords()->GetComponent(7, 0));
  EXPECT_EQ(out->GetPoint(3)[2], 9.0);
  // A new point is not one of the source's: the coordinates are written as doubles;
  // triangles that are not the source's own carry no per-triangle arrays.
  EXPECT_EQ(out->GetPoints()->GetDataType(), VTK_DOUBLE);
  EXPECT_EQ(out->GetCellData()->GetNumberOfArrays(), 0);
  // Only renumbered, the source's positions keep their type.
  EXPECT_EQ(mesh_of(picked)->GetPoints()->GetDataType(), VTK_FLOAT);
}

TEST(Surface, ThePolygonsThatAreNotTrianglesAreSkippedTriangulatedOrRefused) {
  Mesh mesh = closed_cube();
  vtkIdType quad[4] = {0, 1, 2, 3};
  mesh->GetPolys()->InsertNextCell(4, quad);
  EXPECT_EQ(surface_of(mesh, NonTriangles::skip).triangle_count(), 12);
  EXPECT_EQ(surface_of(mesh, NonTriangles::triangulate).triangle_count(), 14);
  EXPECT_THROW(surface_of(mesh, NonTriangles::refuse), std::invalid_argument);
  EXPECT_EQ(surface_of(nullptr).triangle_count(), 0);
  // What was skipped is no longer the mesh as read: it is written from the triangles.
  EXPECT_EQ(mesh_of(surface_of(mesh, NonTriangles::skip))->GetNumberOfPolys(), 12);
}

namespace {

// A row of k triangles under k − 1 rows of k quads, float points, its cells in 32-bit
// storage: a mesh whose reading goes through the polygon path.
Mesh quad_grid(int k) {
  auto mesh = Mesh::New();
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetDataTypeToFloat();
  for (int j = 0; j <= k; ++j)
    for (int i = 0; i <= k; ++i) points->InsertNextPoint(i, j, 0.01 * ((i * 7 + j * 3) % 5));
  auto polys = vtkSmartPointer<vtkCellArray>::New();
  polys->Use32BitStorage();
  const auto at = [k](int i, int j) { return static_cast<vtkIdType>(j * (k + 1) + i); };
  for (int j = 0; j < k; ++j)
    for (int i = 0; i < k; ++i) {
      if (j == 0) {
        const vtkIdType tri[3] = {at(i, j), at(i + 1, j), at(i + 1, j + 1)};
        polys->InsertNextCell(3, tri);
        continue;
      }
      const vtkIdType quad[4] = {at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)};
      polys->InsertNextCell(4, quad);
    }
  mesh->SetPoints(points);
  mesh->SetPolys(polys);
  return mesh;
}

}  // namespace

// A mesh the scene holds is read by a job and by the user-interface thread at once:
// reading its polygons, skipped or triangulated, must give every reader the same
// surface as a reader alone gets.
TEST(Surface, ReadersOfOnePolygonMeshOnManyThreadsGetTheSameSurface) {
  const Mesh mesh = quad_grid(120);
  for (NonTriangles mode : {NonTriangles::skip, NonTriangles::triangulate}) {
    const Surface alone = surface_of(mesh, mode);
    ASSERT_EQ(alone.triangle_count(), mode == NonTriangles::skip ? 120 : 120 + 2 * 119 * 120);
    constexpr int READERS = 8;
    std::vector<Surface> read(READERS);
    std::vector<std::thread> threads;
    for (int i = 0; i < READERS; ++i)
      threads.emplace_back([&, i] {
        for (int round = 0; round < 3; ++round) read[i] = surface_of(mesh, mode);
      });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < READERS; ++i) {
      EXPECT_TRUE(read[i].faces() == alone.faces()) << "reader " << i;
      EXPECT_TRUE(read[i].points() == alone.points()) << "reader " << i;
    }
  }
}

TEST(Surface, ReadingAndWritingAreCountedButQueryMeshesAreNot) {
  const Mesh cube = closed_cube();
  const auto reads = mesh_read_count(), writes = mesh_write_count(), copies = mesh_copy_count();
  const Surface s = surface_of(cube);
  EXPECT_EQ(mesh_read_count(), reads + 1);
  mesh_of(s);
  mesh_of(s.with_faces(s.faces()));
  EXPECT_EQ(mesh_write_count(), writes + 2);
  query_mesh(s.points(), s.faces());
  EXPECT_EQ(mesh_write_count(), writes + 2);
  EXPECT_EQ(mesh_copy_count(), copies) << "writing a result is no deep copy";
}

TEST(Surface, TablesAreBuiltOnceAndSharedAcrossThreads) {
  const Surface s = surface_of(tovrik::testing::sphere(24));
  std::vector<const void*> seen(8);
  std::vector<double> volumes(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      seen[i] = &s.topology();
      volumes[i] = s.volume();
      s.parts();
    });
  for (std::thread& t : threads) t.join();
  for (int i = 1; i < 8; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(volumes[i], volumes[0]);
  }
  EXPECT_EQ(s.parts().count, 1);
  EXPECT_TRUE(s.parts().closed[0]);
  EXPECT_EQ(s.topology().stats().boundary.rows(), 0);
  // Moved points keep the triangles' edge table; other triangles build their own.
  PointArray moved = s.points();
  moved.col(0).array() += 1.0;
  EXPECT_EQ(&s.with_points(moved).edges(), &s.edges());
  EXPECT_NE(&s.with_faces(s.faces()).edges(), &s.edges());
  // Without a seam, the welded table is the surface's own and its edge table too.
  EXPECT_FALSE(s.topology().joined());
  EXPECT_EQ(&s.topology().edges(), &s.edges());
}

TEST(Surface, AnIdOutsideThePointsIsRefusedEachTimeItIsAsked) {
  const Surface bad(points_of({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}), table({{0, 1, 5}}));
  EXPECT_THROW(bad.topology(), std::out_of_range);
  EXPECT_THROW(bad.edges(), std::out_of_range);
  EXPECT_THROW(validate_surface(bad), std::out_of_range);
  const Surface far(points_of({{0, 0, 0}, {1, 0, 0}, {0, std::nan(""), 0}}), table({{0, 1, 2}}));
  EXPECT_THROW(validate_surface(far), std::invalid_argument);
}

TEST(Surface, TheWeldedSurfaceJoinsSplitSeamsAndIsTheSurfaceWithoutThem) {
  const Surface box = surface_of(tovrik::testing::textured_box());
  ASSERT_EQ(box.vertex_count(), 24);
  EXPECT_TRUE(box.topology().joined());
  EXPECT_EQ(box.topology().stats().boundary.rows(), 0);
  EXPECT_EQ(box.edge_stats().boundary.rows(), 24);
  const Surface welded = welded_surface(box);
  EXPECT_EQ(welded.vertex_count(), 8);
  EXPECT_EQ(welded.edge_stats().boundary.rows(), 0);
  EXPECT_EQ(welded.vertex_arrays().arrays.size(), 0u);
  const Surface cube = surface_of(closed_cube());
  EXPECT_TRUE(welded_surface(cube).same(cube));
}
