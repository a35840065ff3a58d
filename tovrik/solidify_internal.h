#pragma once
// The voxel rebuilds' own steps, shared by Make solid (solidify.cpp), Hollow and
// Thicken (solidify_hollow.cpp) and their tests: the grid, rasterising, the distance
// transforms and fields, the outside flood, the iso-surface, smoothing, specks,
// winding, reduction, the fit back onto the original, and the refusals every rebuild
// starts with. Notation and the threading promise as in solidify.h, the unit's
// interface.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "tovrik/mesh.h"
#include "tovrik/solidify.h"
#include "tovrik/topology.h"

namespace tovrik {

class JobContext;
class SurfaceDistance;

// The grid over the bounding box grown by pad + 2 spacings on every side; raises the
// too-many-voxels SolidifyError before anything is allocated.
Grid _grid(vtkPolyData* mesh, double spacing, double pad);

// Marks the grid point nearest to each sample (index rounded, clipped into the grid).
void _rasterize(const Grid& grid, const PointArray& samples, VoxelMask& occupied);
// The occupancy of the mesh's surface samples at the grid's spacing, rasterised as
// they are generated, over all cores.
VoxelMask _rasterize_surface(const Grid& grid, const PointArray& points, const TriangleArray& faces);

// The exact Euclidean distance transform: per grid point the distance to the nearest
// point whose `feature` byte is set (0 on those), in grid steps times `scale`, into
// `out` (resized to the grid). Infinite everywhere when no point is set. Separable
// lower-envelope passes along x, y and z over all cores; linear in the grid size.
void _distance_transform(const Grid& grid, const VoxelMask& feature, double scale, VoxelField& out);

// Per position the unsigned distance to the nearest triangle; empty for no positions.
Eigen::VectorXd _exact_distance(vtkPolyData* mesh, const PointArray& positions);
Eigen::VectorXd _exact_distance(const SurfaceDistance& surface, const PointArray& positions);

// The banded distance field: the distance transform of the surface samples, with the
// exact distance at every grid point whose rough value lies within low − slack …
// high + slack (slack = spacing × √3). Reports 0.15 and 0.3.
VoxelField _distances(vtkPolyData* mesh, const Grid& grid, double low, double high, JobContext* ctx);

// The free points (`free` byte set) face-connected to one of the grid's six faces.
VoxelMask _outside(const Grid& grid, const VoxelMask& free);

// The iso-surface of the field at the level (flying edges over the field in place),
// triangulated, exactly coincident points merged, with no point or cell arrays. The
// level is moved by at most a fortieth of a voxel off grid values it would touch, so
// that merging never pinches the surface.
Mesh _contour(const Grid& grid, const VoxelField& field, double level);

// Windowed-sinc smoothing with `passes` iterations (nothing for 0 or an empty mesh).
Mesh _smoothed(vtkPolyData* mesh, int passes);

// Σ a · (b × c) / 6 with corners relative to the mean of the points; 0 without points.
double _signed_volume(vtkPolyData* mesh);

// The mesh with every triangle reversed when (signed volume > 0) differs from
// `outward`; the mesh itself otherwise.
Mesh _facing(vtkPolyData* mesh, bool outward);

// The mesh without the parts (triangles connected through shared points) of fewer
// than max(share × triangles, 8) triangles; the mesh itself when every part stays.
Mesh _without_specks(vtkPolyData* mesh, double share = 0.001);

// No open edge, no non-manifold edge and consistent winding.
bool _closed(vtkPolyData* mesh);
// Ascending ids of the triangles with an undirected edge that is not used by exactly
// two triangles.
IdArray _bad_edge_faces(const TriangleArray& faces, std::int64_t n_points);

// The mesh reduced to about `target` triangles while it stays closed (mended with up
// to three rings), without the pieces the reduction left under 8 triangles; else the
// mesh itself with a note; the mesh itself without a target or when it has at most
// 1.2 × target triangles.
Mesh _reduced(vtkPolyData* mesh, std::optional<std::int64_t> target, std::vector<std::string>& notes);

// The surface with its vertices within `reach` of the original moved onto it and the
// rest faired between them, falling back to the voxel positions where triangles turn
// over or cross; appends its notes.
Mesh _fitted(vtkPolyData* surface, vtkPolyData* original, double reach, std::vector<std::string>& notes);

// Where the rebuilds put the origin for a run: far from the origin the grid's
// positions, the iso-surface (which VTK builds in single precision) and every volume
// would otherwise lose the voxel. Along an axis on which the bounding box lies at
// least two sizes (its longest side) from the origin, the box's centre rounded to a
// multiple of a power of two no smaller than the size, so that moving every point by
// it and back is exact; 0 along the other axes, and without points.
Eigen::Vector3d _centre(vtkPolyData* mesh);
// The mesh's points moved by `offset`, its triangles as they are, without arrays;
// the mesh itself when the offset is zero.
Mesh _shifted(vtkPolyData* mesh, const Eigen::Vector3d& offset);

// Hollow's solid from its input and the cavity (facing inward, in the input's
// coordinates): the input's points and triangles followed by the cavity's, mended in
// the cavity where rounding left it unusable in a Boolean (mended_result, which adds
// its note when it cannot be had). `inner` is the cavity as mended: the shell after
// the input's points in `mesh`.
struct Hollowed {
  Mesh mesh;
  Mesh inner;
};
Hollowed _hollowed(vtkPolyData* input, vtkPolyData* cavity, std::vector<std::string>& notes);

// Reports progress (a cancellation point) when there is a context.
void _progress(JobContext* ctx, double fraction, const std::string& message);

// The refusals of a mesh no rebuild can start from: SolidifyError "The mesh has no
// triangles", validate_cells' out-of-range error, and SolidifyError with
// invalid_coordinates() for a coordinate that is NaN or infinite.
void _require_surface(vtkPolyData* mesh);

}  // namespace tovrik
