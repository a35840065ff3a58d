#pragma once
// The fill unit's own steps, declared for its two sources (fill.cpp with the fill
// core and Plane Fill, fill_curved.cpp with Curved Fill), for its tests, and for
// the units that reuse them: the patch remesher (lattice, triangulation, folds,
// orientation), the seam joins and the rebuilds (crossing tests, fairing, assembly).
// The unit's interface is fill.h; nothing here is for the panels.
//
// The same notation and promises as fill.h: pure computation on the calling thread,
// ids below n name existing vertices.
#include <Eigen/Sparse>

#include "tovrik/fill.h"

namespace tovrik {

// ---- faces near a hole -----------------------------------------------------------

// `near` of an index; the whole table for a plain table.
TriangleArray _near(const FillFaces& faces, const PointArray& corners,
                    const std::vector<std::int64_t>& vertices = {}, int rings = 0);

// The points the faces were taken with: the index's, or the mesh's as doubles.
const PointArray& _points_of(vtkPolyData* mesh, const FillFaces& faces);

// The faces touching any of `vertices`, in table order; empty when either is empty.
TriangleArray _faces_at(const TriangleArray& faces, const std::vector<std::int64_t>& vertices);

// ---- patches against the mesh ----------------------------------------------------

// A key per triangle that depends only on which three vertices it uses.
using FaceKey = unsigned __int128;
std::vector<FaceKey> _face_keys(const TriangleArray& faces, std::int64_t n_points);

// The patch, reversed when needed so that it runs against the mesh along their
// shared edges (ties keep it as it is).
TriangleArray _orient_like_mesh(const TriangleArray& patch, const TriangleArray& mesh_faces,
                                std::int64_t n_points);

// Unit normals (a degenerate triangle gets a zero normal) and areas.
std::pair<PointArray, Eigen::VectorXd> _triangle_normals(const PointArray& points,
                                                         const TriangleArray& faces);

// Some pair of edge-sharing triangles has normals with a dot product below
// FOLD_COSINE.
bool _folded(const PointArray& points, const TriangleArray& faces);

// More than SEAM_BACK_SHARE of the edges the patch shares with the mesh show it
// turned back over the mesh.
bool _seam_folded_back(const PointArray& points, const TriangleArray& patch,
                       const TriangleArray& faces);

// Swaps the shared edge of each pair of patch triangles folded against each other
// for the pair's other diagonal where that helps; returns the number of flips.
std::int64_t _flip_folds(const PointArray& points, TriangleArray& patch,
                         const TriangleArray& others);

// A FillResult whose mesh carries the accepted patches. A patch that clashes with
// the mesh or an earlier patch is refused in its own fill (error set, faces
// cleared); `fills` are changed in place and copied into the result.
FillResult _assemble(vtkPolyData* mesh, std::vector<HoleFill>& fills);
// The same on a surface: the surface with the accepted patches (the surface itself
// when none is), its per-vertex arrays carried to the new points from the nearest
// rim vertex of each.
Surface _assembled(const Surface& surface, std::vector<HoleFill>& fills);

// The run of a fill entry over a mesh that no patch can be placed in, or none: when
// a coordinate is NaN or infinite, every hole is refused with INVALID_COORDINATES and
// the mesh is copied.
std::optional<FillResult> _unusable(vtkPolyData* mesh, const std::vector<Hole>& holes);
std::optional<FillResult> _unusable(const Surface& surface, const std::vector<Hole>& holes);
// The run's result: the assembled surface written as a mesh, with the fills.
FillResult _written(const Surface& surface, std::vector<HoleFill>& fills);

// ---- crossing tests of patches ---------------------------------------------------

// Whether the segment p0–p1 crosses the interior of the triangle c0 c1 c2 at a point
// strictly inside the segment (determinant floor 1e-9 of its scale).
bool _segment_hits(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1,
                   const Eigen::Vector3d& c0, const Eigen::Vector3d& c1,
                   const Eigen::Vector3d& c2);

// S×T: whether segment s crosses triangle t (triangles as T rows of 9 corner
// coordinates, corner by corner: CornerArray of kernel/crossings.h).
Eigen::Array<bool, Eigen::Dynamic, Eigen::Dynamic> _segments_hit_triangles(
    const PointArray& p0, const PointArray& p1, const CornerArray& triangles);

// The coplanar test of the patches is the whole-mesh search's _coplanar_overlaps
// (kernel/crossings_internal.h).

// Per patch triangle: whether it crosses a triangle of `others` with which it shares
// no vertex id (`others` may hold the patch itself). With `stop_at_first` it returns
// after the first block of patch triangles in which a crossing was found.
Mask _crossing_mask(const PointArray& points, const TriangleArray& patch,
                    const TriangleArray& others, bool stop_at_first = false);

bool _patch_intersects_mesh(const PointArray& points, const TriangleArray& patch,
                            const TriangleArray& others);

// ---- Plane Fill ------------------------------------------------------------------

// The fill `compute` gives, or, when it raises, a fill of the hole refused with the
// error's text: nothing of one hole's fill escapes as an exception.
HoleFill _guarded_fill(const Hole& hole, const std::function<HoleFill()>& compute);

// The patch Auto Repair gives one simple hole: Plane Fill's (best-fit plane, default
// flatness limit) for a flat rim, else Curved Fill's (default curvature, no blend
// rings), guarded as above.
HoleFill _repair_fill(const FillFaces& faces, const Hole& hole);

// The slit refusal, or "".
std::string _slit(const Hole& hole);

// The rim's least-area triangulation after untangling, or none when it cannot be
// made clean.
std::optional<TriangleArray> _tight_patch(const PointArray& points, const TriangleArray& faces,
                                          const std::vector<std::int64_t>& loop);

// Edge flips that reduce crossings, in place; true once no patch triangle crosses a
// nearby face or another patch triangle.
bool _untangle(const PointArray& points, TriangleArray& patch, const TriangleArray& faces);

// Inner steps of Plane Fill.
std::optional<TriangleArray> _triangulate_loop(const UvArray& uv);

// The first clear view direction and its tilt in radians.
std::optional<std::pair<Eigen::Vector3d, double>> _clear_direction(
    const PointArray& points, const std::vector<std::int64_t>& loop,
    const Eigen::Vector3d& normal);

// A patch and "", or none and the reason.
std::pair<std::optional<TriangleArray>, std::string> _flat_patch(const PointArray& points,
                                                                 const TriangleArray& faces,
                                                                 const Hole& hole,
                                                                 const Eigen::Vector3d& normal);

std::optional<TriangleArray> _minimal_patch(const PointArray& points, const TriangleArray& faces,
                                            const std::vector<std::int64_t>& loop);

// Per triangle, how many of `others` (sharing no vertex, boxes overlapping) it
// crosses edge-wise.
Eigen::VectorXi _crossing_counts(const PointArray& points, const TriangleArray& triangles,
                                 const TriangleArray& others);

// ---- Curved Fill ----------------------------------------------------------------
//
// The 2D layout of a rim, its lattice of interior points, their triangulation, and
// the fairing that places the patch in space. A rim in the plane is an n×2 table of
// its points in loop order (the last joins the first); interior points are k×2; a 2D
// triangulation lists indices into the rim points followed by the interior points.
// Every step is pure and reports a failure by returning none (or nothing), never by
// raising.

// The rim's 3D points spread around the unit circle in proportion to arc length
// (the first at angle 0), and a lattice spacing: the mean arc step on the circle,
// at least √(π ÷ (0.866 × MAX_FILL_POINTS)).
std::pair<UvArray, double> _disk_layout(const PointArray& ring);

// The points of a triangular lattice (rows spacing·√3/2 apart, odd rows shifted by
// half a spacing) inside the closed polygon by the even-odd rule and more than half
// a spacing from its rim; row by row upwards, left to right within a row.
UvArray _lattice_inside(const UvArray& uv, double spacing);

// Triangles over the polygon with the interior points as further corners, every rim
// edge present and every triangle counter-clockwise; the library's constrained
// Delaunay triangulation, checked, else _recovered_triangulation; none when neither
// gives a valid triangulation.
std::optional<TriangleArray> _constrained_triangulation(const UvArray& uv, const UvArray& interior);

// The plain Delaunay triangulation of all points with each missing rim edge forced
// in by edge flips, cut down to the triangles inside the rim; none when that fails.
std::optional<TriangleArray> _recovered_triangulation(const UvArray& uv, const UvArray& interior);

// L = D⁻¹A − I over the triangle edges of `faces`, n_points × n_points; a vertex
// without neighbours has −1 on the diagonal and nothing else.
Eigen::SparseMatrix<double> _uniform_laplacian(const TriangleArray& faces, std::int64_t n_points);

// Where the `free` vertices go (|free|×3, in the order of `free`) when every other
// point stays: (1 − c) × the harmonic solution + c × the biharmonic one, each solved
// by itself over the faces within two face rings of the free vertices; none when a
// system is singular or a solution is not finite.
std::optional<PointArray> _fair(const TriangleArray& faces, const PointArray& points,
                                const std::vector<std::int64_t>& free, double curvature);

// The start vertices and every vertex within rings − 1 edge steps of them over
// `faces`, sorted; empty for rings of 0 or less.
std::vector<std::int64_t> _rings_around(const TriangleArray& faces, std::int64_t n_points,
                                        const std::vector<std::int64_t>& start, int rings);

// The vertices among `vertices` that lie on an open border other than `rim` (or
// where more than two open edges meet), which fairing must leave in place; sorted.
std::vector<std::int64_t> _pinned_borders(const TriangleArray& faces,
                                          const std::vector<std::int64_t>& vertices,
                                          const std::vector<std::int64_t>& rim);

// Closes the rim's sharp notches with single triangles, sharpest first: a notch is
// a vertex whose angle is below `max_angle` where the rim turns towards the hole,
// and it is clipped unless its two neighbours are already joined by an edge. The
// ears run against the mesh along the rim; the loop that is left comes second
// (empty when the ears closed the hole). `faces` must hold every face at the loop.
std::pair<TriangleArray, std::vector<std::int64_t>> _clip_ears(const PointArray& points,
                                                               const TriangleArray& faces,
                                                               const std::vector<std::int64_t>& loop,
                                                               double max_angle = EAR_ANGLE);

// One Curved Fill attempt with one ear-clipping angle (curved_fill_hole, declared in
// fill.h, runs them with their fallbacks).
HoleFill _curved_fill_attempt(vtkPolyData* mesh, const FillFaces& faces, const Hole& hole, double curvature,
                              int blend_rings, double ear_angle);

}  // namespace tovrik
