/*
 * Checks the trip between a VTK mesh and plain point and triangle buffers, the deep copy of a
 * mesh, and reading one mesh from several threads. Fixture meshes go in, and the results are read
 * back as row counts, exact values and array pointers. Sharing has an order: a mesh is prepared
 * first and read concurrently only afterwards.
 */
#include <gtest/gtest.h>

#include <thread>

#include <vtkCellArray.h>
#include <vtkFloatArray.h>
#include <vtkPointData.h>

#include "support/fixtures.h"
#include "tovrik/mesh.h"

using namespace tovrik;

TEST(Mesh, BuffersRoundTrip) {
  Mesh cube = tovrik::testing::closed_cube(2.0);
  MeshBuffers b = to_buffers(cube);
  ASSERT_EQ(b.points.rows(), 8);
  ASSERT_EQ(b.triangles.rows(), 12);
  EXPECT_EQ(b.points(6, 0), 2.0);
  Mesh back = mesh_from_buffers(b);
  MeshBuffers again = to_buffers(back);
  EXPECT_EQ(again.points, b.points);
  EXPECT_EQ(again.triangles, b.triangles);
}

TEST(Mesh, BuffersOfFloatPointsAndEmptyMeshes) {
  Mesh mesh = Mesh::New();
  auto pts = vtkSmartPointer<vtkPoints>::New();
  pts->SetDataTypeToFloat();
  pts->InsertNextPoint(1.5, 2.5, 3.5);
  mesh->SetPoints(pts);
  MeshBuffers b = to_buffers(mesh);
  EXPECT_EQ(b.points.rows(), 1);
  EXPECT_EQ(b.points(0, 2), 3.5);
  EXPECT_EQ(b.triangles.rows(), 0);
  EXPECT_EQ(to_buffers(empty_mesh()).points.rows(), 0);
}

TEST(Mesh, QuadsAreRefusedByTheTriangleForm) {
  Mesh mesh = tovrik::testing::closed_cube();
  vtkIdType quad[4] = {0, 1, 2, 3};
  // One four-cornered cell added to twelve valid triangles is enough to make the whole conversion
  // throw.
  mesh->GetPolys()->InsertNextCell(4, quad);
  EXPECT_THROW(to_buffers(mesh), std::invalid_argument);
}

TEST(Mesh, DeepCopyKeepsArraysAndDesignations) {
  Mesh mesh = tovrik::testing::closed_cube();
  auto uv = vtkSmartPointer<vtkFloatArray>::New();
  uv->SetName("UV");
  uv->SetNumberOfComponents(2);
  uv->SetNumberOfTuples(8);
  uv->Fill(0.25);
  mesh->GetPointData()->SetTCoords(uv);
  const auto before = mesh_copy_count();
  Mesh copy = deep_copy(mesh);
  EXPECT_EQ(mesh_copy_count(), before + 1);
  EXPECT_NE(copy.Get(), mesh.Get());
  EXPECT_EQ(texture_coordinates_name(copy), "UV");
  // Same name but a different pointer: the copy has a texture array of its own, so writing to one
  // leaves the other alone.
  EXPECT_NE(copy->GetPointData()->GetTCoords(), uv.Get());
}

TEST(Mesh, PreparedMeshesCanBeReadFromManyThreads) {
  Mesh mesh = tovrik::testing::sphere(64);
  // VTK builds cell tables and bounds lazily even inside getters, so this has to run before a
  // second thread touches the mesh.
  prepare_for_sharing(mesh);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      double bounds[6];
      mesh->GetBounds(bounds);
      if (bounds[1] != 1.0) ++wrong;
      vtkIdType n;
      const vtkIdType* ids;
      for (vtkIdType c = 0; c < mesh->GetNumberOfCells(); ++c) {
        mesh->GetCellPoints(c, n, ids);
        if (n != 3) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}
