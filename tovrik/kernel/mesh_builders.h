#pragma once
// Mesh builders: new meshes made from parts of a mesh (chosen triangles, chosen
// points, connected parts) or from a mesh with its triangles turned (flipped,
// mirrored), with the mesh's per-vertex arrays carried along. The undoable
// operations (operations.h) and the repair and rebuild tools build their results
// with them.
//
// Every builder returns a new mesh and never changes the one it is given; none
// touches shared state, so they may run inside background jobs on meshes the scene
// never changes.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "tovrik/mesh.h"
#include "tovrik/transform.h"

namespace tovrik {

// One flag per triangle.
using FaceFlags = Eigen::Array<bool, Eigen::Dynamic, 1>;
// Triangle indices as the selection hands them over.
using FaceIndices = std::span<const std::int64_t>;

// A new mesh of the flagged triangles, in their order, on exactly the points they
// use (ascending old index). Per-vertex arrays follow their points; per-triangle
// arrays and the texture-coordinate designation are not carried. No flagged triangle
// gives an empty mesh. `keep` must hold one flag per triangle.
Mesh subset_faces(vtkPolyData* mesh, const FaceFlags& keep);

// A new mesh on the points `point_ids` of `mesh` (renumbered 0 … k−1 in that order,
// so a point may be listed for several new ones) with the triangles `local`, already
// in the new numbering. Every per-vertex array follows its points; per-triangle
// arrays are not carried. The ids are not checked.
Mesh mesh_on_points(vtkPolyData* mesh, std::span<const vtkIdType> point_ids, const TriangleArray& local);

// The connected parts (triangles joined through shared vertex ids, so a texture
// seam separates parts), largest first; equal sizes keep the order of their region
// labels. No triangles: no parts.
std::vector<Mesh> split_parts(vtkPolyData* mesh);

// A copy with the given triangles (all when none) in reversed corner order,
// (a, b, c) → (c, b, a); a triangle listed twice is reversed once. "Normals" arrays
// are dropped because they no longer match. An index outside the mesh is an
// out-of-range error.
Mesh flipped_faces(vtkPolyData* mesh, std::optional<FaceIndices> faces = std::nullopt);

// The mesh mirrored through the centre of its placed bounding box along a world
// axis (0 = X, 1 = Y, 2 = Z), baked into the vertices so the placement stays; the
// winding is reversed so the triangles still face outward, and "Normals" are
// dropped. A placement that squashes the object flat (a singular linear part) is
// refused with an invalid-value error: there is no way back into object coordinates.
Mesh mirrored(vtkPolyData* mesh, const Matrix4& matrix, int axis);

}  // namespace tovrik
