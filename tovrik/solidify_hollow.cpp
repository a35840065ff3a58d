// Hollow and Thicken: the rebuilds on the banded distance field of solidify.cpp
// (exact distances near the extracted level, the distance transform elsewhere).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <vtkCellArray.h>

#include "tovrik/booleans.h"
#include "tovrik/drains.h"
#include "tovrik/holes.h"
#include "tovrik/numbers.h"
#include "tovrik/solidify.h"
#include "tovrik/solidify_internal.h"
#include "tovrik/topology.h"
#include "tovrik/union_find.h"

namespace tovrik {

namespace {

// Windowed-sinc passes after the iso-surfaces of Hollow and Thicken.
constexpr int HALF_PASSES = SMOOTH_PASSES / 2;

// Why the mesh is not one closed, consistently wound surface, as clauses joined into
// one; empty when it is. Copies of a vertex at exactly one position (texture seams)
// count as one vertex.
std::string not_closed(vtkPolyData* mesh) {
  const MeshBuffers buffers = to_buffers(mesh);
  const EdgeStats stats = edge_stats(weld_seams(buffers.points, buffers.triangles), buffers.points.rows());
  std::vector<std::string> clauses;
  const std::int64_t open = stats.boundary.rows();
  if (open > 0) clauses.push_back("it has " + format_count(open) + (open == 1 ? " open edge" : " open edges"));
  if (stats.non_manifold > 0)
    clauses.push_back(format_count(stats.non_manifold) +
                      (stats.non_manifold == 1 ? " edge is shared by more than two triangles"
                                               : " edges are shared by more than two triangles"));
  // Three triangles on one edge always repeat one of its directions: the winding is
  // told apart only where every edge has two.
  if (!stats.consistent && stats.non_manifold == 0) clauses.push_back("its triangles do not all face the same way");
  std::string text;
  for (std::size_t i = 0; i < clauses.size(); ++i)
    text += (i == 0 ? "" : i + 1 == clauses.size() ? " and " : ", ") + clauses[i];
  return text;
}

// The input's points and triangles followed by the cavity's, the cavity's vertex
// numbers offset past the input's points; no arrays.
Mesh appended(vtkPolyData* mesh, vtkPolyData* cavity) {
  const MeshBuffers outer = to_buffers(mesh);
  const MeshBuffers inner = to_buffers(cavity);
  MeshBuffers out;
  out.points.resize(outer.points.rows() + inner.points.rows(), 3);
  out.points << outer.points, inner.points;
  out.triangles.resize(outer.triangles.rows() + inner.triangles.rows(), 3);
  out.triangles.topRows(outer.triangles.rows()) = outer.triangles;
  out.triangles.bottomRows(inner.triangles.rows()) = inner.triangles.array() + outer.points.rows();
  return mesh_from_buffers(out);
}

// The shell that follows the first `points` points of a mesh (the cavity after the
// input's own surface in a hollowed solid), its vertices numbered from 0.
Mesh shell_after(vtkPolyData* mesh, Eigen::Index points) {
  const MeshBuffers all = to_buffers(mesh);
  std::vector<Eigen::Index> rows;
  for (Eigen::Index t = 0; t < all.triangles.rows(); ++t)
    if ((all.triangles.row(t).array() >= points).all()) rows.push_back(t);
  MeshBuffers out;
  out.points = all.points.bottomRows(all.points.rows() - points);
  out.triangles.resize(static_cast<Eigen::Index>(rows.size()), 3);
  for (std::size_t i = 0; i < rows.size(); ++i)
    out.triangles.row(static_cast<Eigen::Index>(i)) = all.triangles.row(rows[i]).array() - points;
  return mesh_from_buffers(out);
}

// The closed shells of the mesh that face inward: cavities no drain opens (a drained
// cavity is one surface with the outside). Parts are joined through shared vertices;
// each is measured about its own centre.
std::int64_t sealed_cavities(vtkPolyData* mesh) {
  const MeshBuffers b = to_buffers(mesh);
  const std::int64_t m = b.triangles.rows();
  UnionFind parts(b.points.rows());
  for (Eigen::Index t = 0; t < m; ++t) {
    parts.unite(b.triangles(t, 0), b.triangles(t, 1));
    parts.unite(b.triangles(t, 0), b.triangles(t, 2));
  }
  std::vector<std::vector<Eigen::Index>> rows(static_cast<std::size_t>(b.points.rows()));
  for (Eigen::Index t = 0; t < m; ++t) rows[static_cast<std::size_t>(parts.find(b.triangles(t, 0)))].push_back(t);
  std::int64_t count = 0;
  for (const auto& part : rows) {
    if (part.empty()) continue;
    TriangleArray faces(static_cast<Eigen::Index>(part.size()), 3);
    for (std::size_t r = 0; r < part.size(); ++r) faces.row(static_cast<Eigen::Index>(r)) = b.triangles.row(part[r]);
    if (centred_signed_volume(b.points, faces) < 0.0) ++count;
  }
  return count;
}

// The note of the cavities that resin cannot drain from.
std::string sealed_note(std::int64_t count) {
  return count == 1 ? "1 cavity has no drain hole, so resin would be trapped in it."
                    : format_count(count) + " cavities have no drain hole, so resin would be trapped in them.";
}

}  // namespace

Hollowed _hollowed(vtkPolyData* input, vtkPolyData* cavity, std::vector<std::string>& notes) {
  Hollowed out;
  const Mesh joined = appended(input, cavity);
  // Only the cavity is new: the input's own surface is kept as it is, and the mend
  // changes the cavity alone.
  Mask cavity_vertices = Mask::Constant(joined->GetNumberOfPoints(), false);
  cavity_vertices.tail(cavity->GetNumberOfPoints()).setConstant(true);
  out.mesh = mended_result(joined, notes, &cavity_vertices);
  out.inner = out.mesh.Get() == joined.Get() ? Mesh(cavity) : shell_after(out.mesh, input->GetNumberOfPoints());
  return out;
}

SolidResult hollow(vtkPolyData* input, double wall, double spacing, std::optional<std::int64_t> reduce_to,
                   const std::optional<DrainSettings>& drains, JobContext* ctx, const ShownLength& shown) {
  _require_surface(input);
  if (!(wall > 0.0) || !std::isfinite(wall)) throw SolidifyError("The wall must be thicker than zero.");
  // The cavity and the drains are worked out about the mesh's own centre (see
  // _centre); the result keeps the input's own points.
  const Eigen::Vector3d centre = _centre(input);
  const Mesh mesh = _shifted(input, -centre);
  const Grid grid = _grid(mesh, spacing, spacing);
  VoxelField field = _distances(mesh, grid, wall, wall, ctx);

  _progress(ctx, 0.55, "finding the inside");
  // Free points are those off the barrier (farther than a spacing from the surface);
  // the inside is every free point the flood from the grid's faces does not reach.
  VoxelMask free(field.size());
  for (std::size_t e = 0; e < field.size(); ++e) free[e] = field[e] > spacing ? 1 : 0;
  const VoxelMask outside = _outside(grid, free);
  bool any_inside = false;
  for (std::size_t e = 0; e < field.size(); ++e) {
    free[e] = free[e] && !outside[e];
    any_inside = any_inside || free[e];
  }
  if (!any_inside)
    throw SolidifyError(
        "The mesh has no inside: it must be closed to be hollowed. Fill its holes or use Make solid first.");
  const double volume = _signed_volume(mesh);
  if (volume < 0.0)
    throw SolidifyError(
        "The mesh is inside out: its surface faces inward. Fix it with Flip normals or Clean up, then hollow it.");
  // The result keeps this surface as its outside: one with open or shared edges or
  // triangles facing both ways would stay so, and no Boolean (no drain) could use it.
  if (const std::string why = not_closed(mesh); !why.empty())
    throw SolidifyError("The mesh is not a closed solid: " + why +
                        ". Mend it with Clean up, or rebuild it with Make solid first.");

  // The cavity field, in place: positive only deeper than the wall inside the mesh.
  bool room = false;
  for (std::size_t e = 0; e < field.size(); ++e) {
    field[e] = free[e] ? field[e] - wall : -wall - field[e];
    room = room || field[e] > 0.0;
  }
  if (!room)
    throw SolidifyError("No room for a cavity: the model is nowhere thicker than two walls of " +
                        format_roundtrip(wall) + ".");

  _progress(ctx, 0.75, "building the inner surface");
  SolidResult result;
  Mesh cavity = _contour(grid, field, 0.0);
  field = VoxelField();
  // Where the wall is thin the cavity field leaves voids of a few voxels: they go as
  // Make solid's specks go.
  cavity = _smoothed(_without_specks(cavity, 0.001), HALF_PASSES);
  cavity = _facing(_reduced(cavity, reduce_to, result.notes), false);

  // What the mend made of the cavity is the cavity from here on: the surface shown,
  // the volume taken out and the wall the drains pass through.
  Hollowed hollowed = _hollowed(input, _shifted(cavity, centre), result.notes);
  result.mesh = std::move(hollowed.mesh);
  result.inner = std::move(hollowed.inner);
  cavity = _shifted(result.inner, -centre);
  result.volume_before = std::abs(volume);
  result.volume_after = std::abs(volume) - std::abs(_signed_volume(cavity));
  if (wall < 3.0 * spacing)
    result.notes.push_back("The wall is under three voxels thick (" + shown(spacing) +
                           " each); raise the detail for a more even wall.");
  if (drains) {
    _progress(ctx, 0.9, "cutting drain holes");
    std::vector<Drain> holes = bottom_drains(mesh, drains->up, drains->automatic, drains->diameter, cavity);
    for (Drain placed : drains->placed) {
      placed.point -= centre;
      holes.push_back(placed);
    }
    DrillResult drilled = drill(appended(mesh, cavity), mesh, cavity, holes, drains->diameter);
    result.volume_after = std::abs(_signed_volume(drilled.mesh));
    // Back in the object's own coordinates; undrilled, the result stays the input's
    // own points with the cavity.
    if (!drilled.drilled.empty()) result.mesh = _shifted(drilled.mesh, centre);
    drilled.mesh = result.mesh;
    for (Drain& d : drilled.drilled) d.point += centre;
    for (auto& [d, reason] : drilled.refused) d.point += centre;
    result.drains = std::move(drilled);
  }
  if (const std::int64_t sealed = sealed_cavities(result.mesh); sealed > 0) result.notes.push_back(sealed_note(sealed));
  result.spacing = spacing;
  result.voxels = grid.count();
  return result;
}

SolidResult thicken(vtkPolyData* input, double thickness, double spacing, std::optional<std::int64_t> reduce_to,
                    JobContext* ctx, const ShownLength& shown) {
  _require_surface(input);
  if (!(thickness > 0.0) || !std::isfinite(thickness))
    throw SolidifyError("The thickness must be larger than zero.");
  // About the mesh's own centre (see _centre).
  const Eigen::Vector3d centre = _centre(input);
  const Mesh mesh = _shifted(input, -centre);
  const double half = thickness / 2.0;
  const Grid grid = _grid(mesh, spacing, half);
  VoxelField field = _distances(mesh, grid, half, half, ctx);
  _progress(ctx, 0.7, "building the surface");
  SolidResult result;
  Mesh surface = _contour(grid, field, half);
  field = VoxelField();
  surface = _smoothed(_without_specks(surface, 0.001), HALF_PASSES);
  result.mesh = mended_result(_shifted(_facing(_reduced(surface, reduce_to, result.notes), true), centre), result.notes);
  if (thickness < 3.0 * spacing)
    result.notes.push_back("The thickness is under three voxels (" + shown(spacing) +
                           " each); raise the detail for an even result.");
  result.spacing = spacing;
  result.voxels = grid.count();
  return result;
}

SolidResult hollow_job(JobContext& ctx, vtkPolyData* mesh, double wall, double spacing,
                       std::optional<std::int64_t> reduce_to, std::optional<DrainSettings> drains,
                       const ShownLength& shown) {
  return hollow(mesh, wall, spacing, reduce_to, drains, &ctx, shown);
}

SolidResult thicken_job(JobContext& ctx, vtkPolyData* mesh, double thickness, double spacing,
                        std::optional<std::int64_t> reduce_to, const ShownLength& shown) {
  return thicken(mesh, thickness, spacing, reduce_to, &ctx, shown);
}

}  // namespace tovrik
