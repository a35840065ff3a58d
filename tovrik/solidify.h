#pragma once
// Solid rebuilds through a voxel distance field: Make solid, Hollow and Thicken.
//
// A mesh is put on a regular grid of points (voxels), the distance of every grid
// point from the surface is measured, and a new surface is extracted at a chosen
// distance (flying edges), smoothed (windowed sinc), cleared of specks, reduced and
// turned to face the right way.
//
// - Make solid wraps the mesh in one closed, outward-facing solid and closes gaps up
//   to a width: the outside region is grown inward by the gap radius and the surface
//   measured back out from it (a morphological closing). With keep surface, the new
//   vertices near the original surface are put back onto it and the rest faired.
// - Hollow keeps the input's own points and triangles and appends an inner surface at
//   the wall thickness, facing into the cavity; drain holes can be cut through.
// - Thicken grows an open or closed surface into a closed shell of a total thickness,
//   half on each side.
//
// Notation: a grid has shape (nx, ny, nz) points; a field over it is one value per
// grid point stored x fastest, then y, then z (VTK's point order): point (i, j, k)
// is entry i + nx·(j + ny·k). Masks hold one byte per point (0 or 1); distances are
// 64-bit floats in the mesh's own coordinates.
//
// Memory: the grid size is checked against MAX_VOXELS before any field exists; a run
// holds a few masks, one distance field (reused), the flood's queue, and for the
// wide closing round rims left without a patch, distance fields over the boxes
// round them.
// Surface samples are rasterised as they are generated, never stored for the whole
// mesh. The distance transforms, the exact distances and the rasterising run over
// all cores.
//
// Nothing here changes the mesh it is given. Failures that these settings cannot get
// past raise SolidifyError with a sentence; a job context's cancellation ends the
// run at the next progress report (JobCancelled).
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "tovrik/drains.h"
#include "tovrik/mesh.h"
#include "tovrik/numbers.h"
#include "tovrik/topology.h"

namespace tovrik {

class JobContext;
struct Hole;

// Voxels along the longest side of the bounding box by default.
inline constexpr int DEFAULT_DETAIL = 200;
// The most grid points a run may use.
inline constexpr std::int64_t MAX_VOXELS = 40000000;
// Windowed-sinc passes after Make solid's iso-surface; Hollow and Thicken use half.
inline constexpr int SMOOTH_PASSES = 15;

// One byte per grid point (0 or 1), and one distance per grid point.
using VoxelMask = std::vector<std::uint8_t>;
using VoxelField = std::vector<double>;
// n×3 grid indices.
using GridIndex = Eigen::Matrix<std::int64_t, Eigen::Dynamic, 3, Eigen::RowMajor>;

struct Grid {
  // The lowest corner.
  Eigen::Vector3d origin = Eigen::Vector3d::Zero();
  // The distance between neighbouring grid points.
  double spacing = 1.0;
  // Grid points along x, y and z.
  std::array<std::int64_t, 3> shape{0, 0, 0};

  // The number of grid points.
  std::int64_t count() const { return shape[0] * shape[1] * shape[2]; }
  // The position of every index row: origin + index × spacing.
  PointArray points(const GridIndex& index) const;
  // The position of one grid point by its field entry.
  Eigen::Vector3d position(std::int64_t entry) const;
};

struct SolidResult {
  // The rebuilt mesh.
  Mesh mesh;
  // The voxel size used and the number of grid points.
  double spacing = 0.0;
  std::int64_t voxels = 0;
  // Sentences for the user, each ending with a full stop.
  std::vector<std::string> notes;
  // Hollow only: the input's absolute volume, the material left, the cavity surface
  // (facing into the cavity) and the drill result when drain settings were given.
  std::optional<double> volume_before;
  std::optional<double> volume_after;
  Mesh inner;
  std::optional<DrillResult> drains;
};

// Settings that cannot give a result for this mesh; the text says why in a sentence.
class SolidifyError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Make solid's refusal of a wrap that the outside flooded: an opening wider than the
// gap let it in, and only slivers along the surface stayed enclosed. Carries the
// widest hole's width (0 when the surface has no hole) and the gap that would close
// it, both in the mesh's own coordinates unless `unit` names the unit they were
// converted to, so that a caller that knows the object's unit can say them in it.
class FloodedError : public SolidifyError {
 public:
  FloodedError(double widest, double gap, const std::string& unit = "");
  double widest;
  double gap;
};

// The sentence of a FloodedError: the widest hole and the gap that would close it,
// with three significant digits and the unit (when one is given) after each.
std::string flooded_text(double widest, double gap, const std::string& unit);

// The voxel size for `detail` voxels along the longest side of the bounding box:
// that side / max(detail, 8); 1.0 when the side is 0.
double spacing_for(vtkPolyData* mesh, int detail = DEFAULT_DETAIL);

// Points on every triangle no more than about half a spacing apart: all vertices,
// then per triangle the barycentric lattice of n subdivisions (corners and edges
// included), n = ceil(longest edge / (spacing / 2)) clipped to 1 … 200.
PointArray surface_samples(const PointArray& points, const TriangleArray& faces, double spacing);

// Wraps the mesh in one closed, outward-facing solid, closing gaps up to
// `gap_width`. Raises SolidifyError for a mesh without triangles or with a
// coordinate that is not finite, a grid above MAX_VOXELS points, or a surface that
// encloses nothing at this gap width (_require_surface; a vertex id outside the
// points is an out-of-range error).
SolidResult make_solid(vtkPolyData* mesh, double spacing, double gap_width, bool keep_surface = true,
                       std::optional<std::int64_t> reduce_to = std::nullopt, JobContext* ctx = nullptr);

// The job entry; `mesh` is the job's own copy or one nobody changes while it runs.
SolidResult make_solid_job(JobContext& ctx, vtkPolyData* mesh, double spacing, double gap_width,
                           bool keep_surface, std::optional<std::int64_t> reduce_to);

// Keeps the closed mesh's own points and triangles and appends a cavity surface at
// `wall` inside it, facing into the cavity; with drain settings, cuts the drains
// (automatic ones first, then the placed ones) through the wall. Raises
// SolidifyError for a mesh that fails _require_surface, a wall of zero or less, a grid above
// MAX_VOXELS points, a mesh with no inside, an inside-out mesh, or no room for a
// cavity. Drains that cannot be cut are listed in `drains`, never raised. `shown`
// writes the lengths of the notes for the user (placed scale and unit).
SolidResult hollow(vtkPolyData* mesh, double wall, double spacing,
                   std::optional<std::int64_t> reduce_to = std::nullopt,
                   const std::optional<DrainSettings>& drains = std::nullopt, JobContext* ctx = nullptr,
                   const ShownLength& shown = {});

// Grows the surface, open or closed, into a closed solid `thickness` thick, half on
// each side, facing outward. Raises SolidifyError for a mesh that fails
// _require_surface, a thickness of zero or less, or a grid above MAX_VOXELS points.
// `shown` as for hollow.
SolidResult thicken(vtkPolyData* mesh, double thickness, double spacing,
                    std::optional<std::int64_t> reduce_to = std::nullopt, JobContext* ctx = nullptr,
                    const ShownLength& shown = {});

// The job entries; `mesh` is the job's own copy or one nobody changes while it runs.
SolidResult hollow_job(JobContext& ctx, vtkPolyData* mesh, double wall, double spacing,
                       std::optional<std::int64_t> reduce_to, std::optional<DrainSettings> drains,
                       const ShownLength& shown = {});
SolidResult thicken_job(JobContext& ctx, vtkPolyData* mesh, double thickness, double spacing,
                        std::optional<std::int64_t> reduce_to, const ShownLength& shown = {});

// The number of grid points _grid builds for this mesh, spacing and pad, whatever
// the limit (a double: the count of a tiny spacing exceeds 64-bit integers); the
// panels show it before a run.
double voxel_count(vtkPolyData* mesh, double spacing, double pad);

// Whether Make solid patches the hole at this gap, as Auto Repair fills it: a simple
// loop no wider than the gap.
bool patched_at(const Hole& hole, double gap_width);

// The pad of Make solid's grid beyond the mesh's bounding box (_grid), for the mesh's
// holes (find_holes), as the job builds the grid and the Make Solid panel counts it.
// Where every hole is patched the closing runs at the voxel scale, and one to two
// spacings of pad are enough: the gap radius less whole spacings, so that the grid
// points lie where they would with the gap radius's pad. A closed mesh, or one with a
// hole the gap does not patch, is closed with free balls of the gap radius,
// max(gap / 2, spacing), which need that much room round the surface. Two cases make the job's grid larger than this count: a patch
// that Auto Repair's checks refuse leaves its rim to the wide closing (the gap
// radius), and the grid spans a patch that bulges beyond the mesh's box.
double make_solid_pad(const std::vector<Hole>& holes, double spacing, double gap_width);

}  // namespace tovrik
