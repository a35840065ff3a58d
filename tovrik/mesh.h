#pragma once
// The mesh type and its plain form for worker threads.
//
// A mesh is a vtkPolyData of triangle cells with named per-vertex and per-triangle
// arrays. Meshes held by the scene are immutable by convention: every edit builds a
// new instance and swaps it in, so "the same mesh" means the same instance.
//
// Sharing with worker threads: VTK fills caches lazily even on reads (bounds, the
// cell map behind GetCellPoints, array ranges), and two threads filling one cache
// race. Every mesh that enters the scene therefore passes prepare_for_sharing(),
// which fills those caches once on the user-interface thread; afterwards a worker
// may read the points, the cell arrays, GetBounds, GetCellPoints and the array
// ranges concurrently. Anything that builds further state (cell links, locators,
// normals filters) must run on a deep copy or on MeshBuffers.
#include <cstddef>
#include <cstdint>
#include <string>

// Geometry as well as Core: cross products, boxes and rotations go with every point array.
#include <Eigen/Geometry>
#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

namespace tovrik {

using Mesh = vtkSmartPointer<vtkPolyData>;

using PointArray = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;
using TriangleArray = Eigen::Matrix<std::int64_t, Eigen::Dynamic, 3, Eigen::RowMajor>;

// Points as n×3 doubles, triangles as m×3 vertex indices.
struct MeshBuffers {
  PointArray points;
  TriangleArray triangles;
};

// A new mesh with these points and triangle cells (no arrays). Indices are not
// checked here; the topology helpers validate at their entry.
Mesh mesh_from_buffers(const PointArray& points, const TriangleArray& triangles);
Mesh mesh_from_buffers(const MeshBuffers& buffers);

// The plain form of a mesh. Every polygon must be a triangle; a mesh with other
// polygons is an invalid-value error. Vertices and lines are ignored.
MeshBuffers to_buffers(vtkPolyData* mesh);

// A deep copy (geometry, cells and all arrays, with their active designations).
// Every copy the program makes of a whole mesh goes through here so that tests can
// count them.
Mesh deep_copy(vtkPolyData* mesh);
std::uint64_t mesh_copy_count();

// How many times a mesh was read into arrays (to_buffers, and the surface reader of
// kernel/surface.h) and written from arrays (mesh_from_buffers, the surface writer
// and the mesh builders of whole meshes), counted as copies are, so that tests can
// pin how often a tool converts.
std::uint64_t mesh_read_count();
std::uint64_t mesh_write_count();
namespace detail {
void count_mesh_read();
void count_mesh_write();
}  // namespace detail

// An empty mesh: no points, an empty triangle cell array.
Mesh empty_mesh();

// Fills VTK's lazy read caches so that concurrent readers do not race (see above).
void prepare_for_sharing(vtkPolyData* mesh);

// The name of the point array designated as active texture coordinates, or "".
std::string texture_coordinates_name(vtkPolyData* mesh);

}  // namespace tovrik
