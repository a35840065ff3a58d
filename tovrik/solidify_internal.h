#pragma once
// The voxel rebuilds' own steps, shared by Make solid (solidify.cpp), Hollow and
// Thicken (solidify_hollow.cpp) and their tests: the grid, rasterising, the distance
// transforms and fields, the outside flood, the iso-surface, smoothing, specks,
// winding, reduction, the fit back onto the original, and the refusals every rebuild
// starts with. Notation and the threading promise as in solidify.h, the unit's
// interface.
#include <array>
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

// A box of grid points: its lowest index and its point counts along x, y and z.
struct GridBox {
  std::array<std::int64_t, 3> low{0, 0, 0};
  std::array<std::int64_t, 3> shape{0, 0, 0};
  std::int64_t count() const { return shape[0] * shape[1] * shape[2]; }
};

// A field over a box of the grid only, in the box's own point order.
struct BoxedField {
  GridBox box;
  VoxelField field;
  // The value at a grid point by its entry in the whole grid; infinite off the box.
  double at(const Grid& grid, std::int64_t entry) const;
};

// The distance transform of the feature points (as _distance_transform, times the
// spacing) over the box of the feature points grown by `reach`: exact wherever it is
// at most `reach`, and above `reach` (infinite off the box) everywhere else.
BoxedField _distances_up_to(const Grid& grid, const VoxelMask& feature, double reach);
// The distance transform of the feature points over the box of the region's points
// grown by `reach`, from the feature points in that box: at the region's points
// exact wherever it is at most `reach`, and above `reach` everywhere else.
BoxedField _distances_around(const Grid& grid, const VoxelMask& feature, const VoxelMask& region, double reach);

// The distance transform of the feature points where it is below steps + 1 grid
// steps, and at least that much (`cap`, or a larger distance) everywhere else;
// infinite everywhere when no point is a feature. The nearest feature of such a
// point lies within `steps` along each axis, so that three separable passes over
// that window find it. `steps` is at most 7.
VoxelField _near_distances(const Grid& grid, const VoxelMask& feature, std::int64_t steps, double cap);

// The points that are not occupied and have no occupied face neighbour (points off
// the grid count as unoccupied): those whose distance transform is above one step.
VoxelMask _clear_of(const Grid& grid, const VoxelMask& occupied);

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
