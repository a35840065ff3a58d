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
#include "tovrik/kernel/crossings.h"
#include "tovrik/mesh.h"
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

// Area per point of a triangular lattice of unit spacing (about √3/2).
inline constexpr double LATTICE_CELL_AREA = 0.866;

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
  std::vector<std::int64_t> long_rows_;
  double reach_ = 0.0;
  // The short faces in slabs across the index's longest side, each slab a k-d tree
  // over its faces' box centres (built side by side), the rows of its faces and
  // the box of its centres.
  struct Slab {
    std::vector<std::int64_t> rows;
    std::unique_ptr<PointTree> tree;
    Eigen::Vector3d lo, hi;
  };
  std::vector<Slab> slabs_;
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
