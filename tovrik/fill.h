#pragma once
// Filling boundary holes: Plane Fill (a flat patch over the rim's own vertices) and
// Curved Fill (a faired patch with new interior points), and what both share.
//
// Notation: n points (n×3 doubles), m mesh triangles (m×3 ids). A patch is a k×3
// table of ids: ids below n name existing (rim) vertices, ids from n on name the
// fill's own new points in the order of its `new_points`. Every fill only appends
// points and triangles, so an input vertex id names the same vertex in the result.
//
// Nothing here changes the mesh it is given, and nothing raises for a bad hole: a
// hole that cannot be filled carries a lower-case `error` clause (no final full
// stop), a fallback that was used a `note`; callers build sentences from them.
// Everything is pure computation on the calling thread; a FaceIndex and the fills
// of one run belong to the thread that runs it.
//
// Triangles are compared by their vertex sets as 128-bit keys ((a·N + b)·N + c over
// the sorted ids), exact for any mesh that fits in memory; edges as 64-bit keys
// (first id × N + second id).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tovrik/holes.h"
#include "tovrik/mesh.h"
#include "tovrik/printcheck.h"
#include "tovrik/topology.h"

namespace tovrik {

class JobContext;
class PointTree;

// ---- constants -------------------------------------------------------------------

inline constexpr double _DEGREE = 3.14159265358979323846 / 180.0;

// Plane Fill's default flatness limit (rms rim distance as a share of the hole's size).
inline constexpr double DEFAULT_MAX_DEVIATION = 0.02;
// Curved Fill's default curvature: 0 is the taut membrane, 1 the biharmonic surface.
inline constexpr double DEFAULT_CURVATURE = 1.0;
// Lower bound on the lattice spacing: about this many interior points at most.
inline constexpr std::int64_t MAX_FILL_POINTS = 20000;
// Ear-clipping limit of the first Curved Fill attempt, and of the retries.
inline constexpr double EAR_ANGLE = 100.0 * _DEGREE;
inline constexpr double EAR_FALLBACKS[2] = {135.0 * _DEGREE, 150.0 * _DEGREE};
// Fold-flip rounds after the first fairing solve of a curvature attempt.
inline constexpr int FLIP_ROUNDS = 4;
// A patch is turned back over the mesh along a shared edge below this cosine, and
// folded back as a whole when more than this share of its shared edges are.
inline constexpr double SEAM_BACK_COSINE = -0.7;
inline constexpr double SEAM_BACK_SHARE = 0.5;
// The tilted clear-view search: 1.5° to 30° in steps of 1.5°, 12 turns at each.
inline constexpr int CLEAR_VIEW_TILT_COUNT = 20;
inline constexpr double CLEAR_VIEW_TILT_STEP = 1.5 * _DEGREE;
inline constexpr int CLEAR_VIEW_TURNS = 12;
// Rims with more points skip the clear-view search / get no least-area patch.
inline constexpr std::int64_t CLEAR_VIEW_MAX_POINTS = 4000;
inline constexpr std::int64_t MINIMAL_MAX_POINTS = 1000;
// A hole whose area is at most this times its perimeter squared is a slit.
inline constexpr double SLIT_AREA = 1e-08;
// From this many holes on, a run builds a FaceIndex.
inline constexpr std::size_t INDEX_MIN_HOLES = 16;
// The method names of FillSettings (also the undo labels' first words).
inline constexpr std::string_view PLANE = "Plane fill";
inline constexpr std::string_view CURVED = "Curved fill";

// The tilt of the clear-view search's step i (0 … 19).
inline double clear_view_tilt(int i) { return (i + 1) * CLEAR_VIEW_TILT_STEP; }

// ---- records ---------------------------------------------------------------------

// Points in a plane, n×2.
using UvArray = Eigen::Matrix<double, Eigen::Dynamic, 2, Eigen::RowMajor>;

// One hole's computed fill, not yet applied.
struct HoleFill {
  Hole hole;
  // The patch triangles; none while the hole is refused.
  std::optional<TriangleArray> faces;
  // Positions of the new interior points (Curved Fill only).
  PointArray new_points = PointArray(0, 3);
  // Existing vertices the fill moves (Curved Fill's blend rings) and their new places.
  IdArray moved_ids = IdArray(0);
  PointArray moved_points = PointArray(0, 3);
  // Plane Fill: rms rim distance from the fill's plane as a share of the hole's
  // diameter, and the largest rim distance from it.
  double deviation = 0.0;
  double max_distance = 0.0;
  // Curved Fill: the largest distance of a new point from the rim's plane.
  double bulge = 0.0;
  // A fallback that was used / why the hole is refused (lower-case clauses).
  std::string note;
  std::string error;

  bool ok() const { return faces.has_value() && error.empty(); }
};

// The outcome of one run over a list of holes.
struct FillResult {
  // The new mesh: the input plus every accepted patch.
  Mesh mesh;
  // One fill per hole, in the order the holes were given.
  std::vector<HoleFill> fills;

  std::vector<HoleFill> filled() const;
  std::vector<HoleFill> refused() const;
  // Ids of the triangles the run appended (the last ones of `mesh`).
  IdArray patch_faces() const;
  // New points over all accepted fills.
  std::int64_t added_points() const;
};

// What the Fill Holes panel asks for; compared by value to reuse a preview.
struct FillSettings {
  std::string method = std::string(PLANE);
  // A plane normal in mesh coordinates, or none for each hole's best-fit plane.
  std::optional<Eigen::Vector3d> normal;
  double max_deviation = DEFAULT_MAX_DEVIATION;
  double curvature = DEFAULT_CURVATURE;
  int blend_rings = 0;

  bool operator==(const FillSettings& other) const;
};

// ---- faces near a hole -----------------------------------------------------------

// A spatial index over one mesh's faces for many fills on one scan: which faces lie
// near a hole. Built once per run over a mesh that must not change meanwhile; its
// vertex-to-faces table is built on first use, without a lock.
class FaceIndex {
 public:
  FaceIndex(PointArray points, TriangleArray faces);
  // Over a surface's points and triangles, shared with it.
  explicit FaceIndex(Surface surface);
  ~FaceIndex();
  FaceIndex(const FaceIndex&) = delete;
  FaceIndex& operator=(const FaceIndex&) = delete;

  std::int64_t size() const { return faces_.rows(); }
  const PointArray& points() const { return points_; }
  const TriangleArray& faces() const { return faces_; }
  const Surface& surface() const { return surface_; }
  double reach() const { return reach_; }

  // Rows (ascending, each once) of the faces whose boxes meet the padded box of
  // `corners`, and, when `vertices` is not empty, of the faces with a corner at most
  // `rings` edge steps from them.
  std::vector<std::int64_t> near_rows(const PointArray& corners,
                                      const std::vector<std::int64_t>& vertices = {},
                                      int rings = 0) const;
  // The same faces as a table, in mesh order.
  TriangleArray near(const PointArray& corners, const std::vector<std::int64_t>& vertices = {},
                     int rings = 0) const;

 private:
  void build_vertex_table() const;

  Surface surface_;
  const PointArray& points_;
  const TriangleArray& faces_;
  PointArray lo_, hi_;
  std::vector<std::int64_t> long_rows_, short_rows_;
  double reach_ = 0.0;
  std::unique_ptr<PointTree> tree_;
  // Vertex-to-faces: face rows sorted by vertex, and each vertex's start in them.
  mutable std::vector<std::int64_t> vertex_rows_, vertex_start_;
};

// The faces every fill of a run looks at: the surface's whole table with its
// points, and from INDEX_MIN_HOLES holes on an index over them (which holds the same
// surface). Built once per run over the surface's own arrays, so that no fill copies
// the mesh again.
struct FillFaces {
  Surface surface;
  std::shared_ptr<FaceIndex> index;

  bool indexed() const { return index != nullptr; }
  // The whole face table and its points either way.
  const TriangleArray& all() const { return index ? index->faces() : surface.faces(); }
  const PointArray& points() const { return index ? index->points() : surface.points(); }
};

// The mesh's face table, or an index over it from INDEX_MIN_HOLES holes on.
FillFaces fill_faces(vtkPolyData* mesh, const std::vector<Hole>& holes);
FillFaces fill_faces(const Surface& surface, const std::vector<Hole>& holes);
// The face table and points of a mesh for the fills, without an index.
FillFaces plain_faces(vtkPolyData* mesh);
FillFaces plain_faces(const Surface& surface);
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
// coordinates, corner by corner: CornerArray of printcheck.h).
Eigen::Array<bool, Eigen::Dynamic, Eigen::Dynamic> _segments_hit_triangles(
    const PointArray& p0, const PointArray& p1, const CornerArray& triangles);
// The coplanar test of the patches is the whole-mesh search's _coplanar_overlaps
// (printcheck.h).
// Per patch triangle: whether it crosses a triangle of `others` with which it shares
// no vertex id (`others` may hold the patch itself). With `stop_at_first` it returns
// after the first block of patch triangles in which a crossing was found.
Mask _crossing_mask(const PointArray& points, const TriangleArray& patch,
                    const TriangleArray& others, bool stop_at_first = false);
bool _patch_intersects_mesh(const PointArray& points, const TriangleArray& patch,
                            const TriangleArray& others);

// ---- Plane Fill ------------------------------------------------------------------

// The flat patch of one hole. `normal` none: the hole's best-fit plane, with the
// tilted view and the tight patch as fallbacks. `faces` none: the mesh's table.
HoleFill plane_fill_hole(vtkPolyData* mesh, const Hole& hole,
                         const std::optional<Eigen::Vector3d>& normal = std::nullopt,
                         double max_deviation = DEFAULT_MAX_DEVIATION,
                         const FillFaces* faces = nullptr);
// The same with the run's faces, which hold the surface it fills.
HoleFill plane_fill_hole(const FillFaces& faces, const Hole& hole,
                         const std::optional<Eigen::Vector3d>& normal = std::nullopt,
                         double max_deviation = DEFAULT_MAX_DEVIATION);
// Plane Fill over a list of holes, assembled into one result. Vertex ids outside the
// points are an out-of-range error; a mesh with a coordinate that is not finite gets
// every hole refused with INVALID_COORDINATES (so do Curved Fill and the job).
FillResult plane_fill(vtkPolyData* mesh, const std::vector<Hole>& holes,
                      const std::optional<Eigen::Vector3d>& normal = std::nullopt,
                      double max_deviation = DEFAULT_MAX_DEVIATION);

// The fill `compute` gives, or, when it raises, a fill of the hole refused with the
// error's text: nothing of one hole's fill escapes as an exception.
HoleFill _guarded_fill(const Hole& hole, const std::function<HoleFill()>& compute);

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

// ---- Curved Fill's entries (defined with Curved Fill, in fill_curved.cpp) ----------

// The curved patch of one hole: new interior points faired into the surroundings.
// `curvature` 0 is the taut membrane, 1 the biharmonic surface; `blend_rings` rings
// of existing vertices around the rim move with it. `faces` none: the mesh's table.
HoleFill curved_fill_hole(vtkPolyData* mesh, const Hole& hole,
                          double curvature = DEFAULT_CURVATURE, int blend_rings = 0,
                          const FillFaces* faces = nullptr);
// The same with the run's faces, which hold the surface it fills.
HoleFill curved_fill_hole(const FillFaces& faces, const Hole& hole,
                          double curvature = DEFAULT_CURVATURE, int blend_rings = 0);
// Curved Fill over a list of holes, assembled into one result.
FillResult curved_fill(vtkPolyData* mesh, const std::vector<Hole>& holes,
                       double curvature = DEFAULT_CURVATURE, int blend_rings = 0);

// ---- the background job ----------------------------------------------------------

// The job of the Fill Holes panel: each hole by the settings' method (Curved Fill
// when `method` is CURVED, else Plane Fill), then assembled. `mesh` is read once and
// never changed (the panel hands over the object's own mesh); each hole is a
// cancellation point with its progress report.
FillResult fill_job(JobContext& ctx, vtkPolyData* mesh, const std::vector<Hole>& holes,
                    const FillSettings& settings);

}  // namespace tovrik

// ---------------------------------------------------------------------------
// Curved Fill: the 2D layout of a rim, its lattice of interior points, their
// triangulation, and the fairing that places the patch in space.
//
// Notation: a rim in the plane is an n×2 table of its points in loop order (the
// last joins the first); interior points are k×2; a 2D triangulation lists
// indices into the rim points followed by the interior points. Every function is
// pure and reports a failure by returning none (or nothing), never by raising.
// ---------------------------------------------------------------------------
#include <utility>

#include <Eigen/Sparse>

namespace tovrik {

// Area per point of a triangular lattice of unit spacing (about √3/2).
inline constexpr double LATTICE_CELL_AREA = 0.866;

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

// One Curved Fill attempt with one ear-clipping angle (curved_fill_hole, declared
// with the fill core above, runs them with their fallbacks).
HoleFill _curved_fill_attempt(vtkPolyData* mesh, const FillFaces& faces, const Hole& hole, double curvature,
                              int blend_rings, double ear_angle);

}  // namespace tovrik
