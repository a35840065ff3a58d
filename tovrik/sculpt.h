#pragma once
// Sculpting: brushes and the stroke that applies them to a private copy of a mesh.
//
// Notation: n points, m triangles (rows of vertex ids). A texture seam keeps
// coincident copies of a vertex that no triangle shares; the stroke moves every
// such group as one vertex, its representative (the lowest id at the position),
// which sees the triangles of all its copies.
//
// A dab reaches only the surface under the brush: the vertices within the radius
// that are joined through triangles to the one nearest the centre and that have a
// triangle facing the brush, so a ball poking through a thin wall or round the
// rim of a plate leaves the far side alone.
//
// Nothing here touches the scene: a stroke works on its own arrays, and the caller
// commits `result()` when the stroke ends. A stroke is used from one thread; the
// incidence cache (`Topology`) is read-only once built and may be handed to the
// next stroke on the same triangles.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <vtkSmartPointer.h>

#include "tovrik/mesh.h"
#include "tovrik/topology.h"

class vtkStaticCellLocator;

namespace tovrik {

namespace sculpt {

namespace detail {
struct PointGrid;
}

// Brush kinds, in the order the panel lists them.
inline const std::string SMOOTH = "smooth";
inline const std::string MOVE = "move";
inline const std::string FLATTEN = "flatten";
inline const std::string INFLATE = "inflate";
inline const std::string DEFLATE = "deflate";
inline const std::vector<std::string> BRUSHES = {SMOOTH, MOVE, FLATTEN, INFLATE, DEFLATE};

// Falloff curves.
inline const std::string SMOOTH_FALLOFF = "smooth";
inline const std::string LINEAR_FALLOFF = "linear";
inline const std::string CONSTANT_FALLOFF = "constant";

// Inflate/Deflate move per dab, as a share of the radius at full strength.
inline constexpr double INFLATE_RATE = 0.05;
// Divisor in the number of smoothing steps per dab.
inline constexpr double SMOOTH_REACH = 16.0;
// Bound on smoothing steps × reached vertices per dab (one step always runs).
inline constexpr std::int64_t SMOOTH_BUDGET = 1'000'000;
// A triangle faces the brush when its unit normal's cosine with the brush normal
// exceeds this.
inline constexpr double FACING_TOLERANCE = 1e-06;

// One brush setting. `strength` is clipped to [0, 1] where it is used.
struct Brush {
  std::string kind = SMOOTH;
  double radius = 1.0;  // in the mesh's own units
  double strength = 0.5;
  std::string falloff = SMOOTH_FALLOFF;
};

// Per distance the falloff weight: 1 at the centre, 0 at the radius and beyond.
// Unknown falloff names get the smooth curve.
Eigen::ArrayXd falloff_weights(const Eigen::ArrayXd& distance, double radius, const std::string& falloff);

// Smoothing steps of one dab: (radius / mean edge)² / 16 rounded half to even, at
// least 1 and at most max(1, SMOOTH_BUDGET / reached).
std::int64_t smooth_steps(double radius, double mean_edge, std::int64_t reached);

// A compressed row table: row r lists ids[offsets[r] … offsets[r+1]).
struct RowTable {
  std::vector<std::int64_t> offsets;
  std::vector<std::int64_t> ids;

  const std::int64_t* begin(std::int64_t row) const { return ids.data() + offsets[row]; }
  const std::int64_t* end(std::int64_t row) const { return ids.data() + offsets[row + 1]; }
  std::int64_t size(std::int64_t row) const { return offsets[row + 1] - offsets[row]; }
};

// The incidence cache of one triangle table. Strokes move vertices and never
// reconnect them, so the next stroke on the same triangles reuses it.
struct Topology {
  TriangleArray faces;
  std::int64_t n = 0;
  // Per vertex its representative (the lowest id at exactly its position).
  IdArray welded;
  // Row of a representative: every triangle that uses it or one of its copies
  // (empty rows for the copies themselves).
  RowTable vertex_faces;
  // Row of a representative: its copies (higher ids at its position).
  RowTable twins;

  // Builds the cache; with `points` the vertices are welded by exact position,
  // without them every vertex is its own representative.
  static std::shared_ptr<Topology> build(const TriangleArray& faces, std::int64_t n,
                                         const PointArray* points = nullptr);

  // Whether this cache was built for exactly this triangle table and vertex count.
  bool fits(const TriangleArray& other_faces, std::int64_t other_n) const;

  // One row per id such that row k times the positions is the mean of the distinct
  // neighbours of ids[k] (the other corners of its triangles, as representatives);
  // a vertex without neighbours has an empty row. Built from the triangles of `ids`
  // only.
  Eigen::SparseMatrix<double, Eigen::RowMajor> average(const std::vector<std::int64_t>& ids) const;
};

// A built static cell locator over the mesh, for `Stroke::hit`.
vtkSmartPointer<vtkStaticCellLocator> cell_locator(vtkPolyData* mesh);

// A point on the shaped surface with the unit normal of its triangle as wound.
struct SurfaceHit {
  Eigen::Vector3d point;
  Eigen::Vector3d normal;
};

// A movable mask from a triangle selection. "inside": only the corners of the
// selected triangles may move (nothing when none is selected); "protect": the
// corners of the selected triangles stay fixed (no mask when none is selected);
// any other mode: no mask.
std::optional<Mask> mask_from_faces(std::int64_t n_points, const TriangleArray& faces,
                                    const std::vector<std::int64_t>& selected_faces,
                                    const std::string& mode);

// One stroke of one brush on a private copy of a mesh.
class Stroke {
 public:
  // `movable`: per vertex whether it may move (none: all may); `topology`: a cache
  // from an earlier stroke, reused when it fits the mesh's triangles. A mesh that
  // fails validate_mesh raises its error.
  Stroke(vtkPolyData* mesh, Brush brush, std::optional<Mask> movable = std::nullopt,
         std::shared_ptr<Topology> topology = nullptr);
  ~Stroke();
  Stroke(const Stroke&) = delete;
  Stroke& operator=(const Stroke&) = delete;

  // Applies the brush once at `center`, where the surface has `normal` (as picking
  // gives it; none: the normal of the vertex nearest the centre). Returns the number
  // of vertices moved; 0 when nothing lies under the brush (no dab counted).
  // Invalid-value errors for the Move brush and unknown kinds.
  std::int64_t dab(const Eigen::Vector3d& center, std::optional<Eigen::Vector3d> normal = std::nullopt);

  // Move brush: grabs the vertices under the brush (returns how many) ...
  std::int64_t grab(const Eigen::Vector3d& center, std::optional<Eigen::Vector3d> normal = std::nullopt);
  // ... and sets them to their grab positions plus their weight times `offset`.
  // Returns the number moved; an invalid-value error before `grab`.
  std::int64_t drag(const Eigen::Vector3d& offset);

  // The first point where start→end meets the surface as shaped so far, or none.
  // `locator` is `cell_locator` of the mesh the stroke started from.
  std::optional<SurfaceHit> hit(const Eigen::Vector3d& start, const Eigen::Vector3d& end,
                                vtkStaticCellLocator* locator) const;

  // A new mesh sharing nothing with the scene: the start mesh with the working
  // positions.
  Mesh result() const;

  // At least one dab was applied and some position differs from the start.
  bool changed() const;

  const Brush brush;
  const Mesh mesh;  // the deep copy taken at the start; never changed
  PointArray points;  // working positions
  const TriangleArray& faces() const { return topology->faces; }
  std::shared_ptr<Topology> topology;
  Mask movable;
  std::int64_t dabs = 0;
  double travel = 0.0;  // the farthest any vertex has moved from its start
  double drift = 0.0;   // the farthest any vertex has moved since the search grid was built

  // The moved triangles in the order they were first moved, with their box at the
  // stroke's start (min x, min y, min z, max x, max y, max z).
  struct Batch {
    std::vector<std::int64_t> faces;
    std::array<double, 6> box;
  };
  const std::vector<Batch>& batches() const { return batches_; }
  const std::vector<std::uint8_t>& moved_vertices() const { return vertex_moved_; }
  const std::vector<std::uint8_t>& moved_faces() const { return face_moved_; }

 private:
  struct Reach {
    std::vector<std::int64_t> ids;
    Eigen::ArrayXd weights;
    Eigen::Vector3d normal = Eigen::Vector3d::Zero();
  };
  struct Grab {
    std::vector<std::int64_t> ids;
    Eigen::ArrayXd weights;
    PointArray positions;
  };

  Reach reach(const Eigen::Vector3d& center, const std::optional<Eigen::Vector3d>& normal);
  Eigen::Vector3d vertex_normal(std::int64_t v) const;
  Eigen::Vector3d face_normal(std::int64_t f) const;
  void rebuild_tree();
  void bookkeeping(const std::vector<std::int64_t>& moved);

  PointArray start_points_;
  std::unique_ptr<detail::PointGrid> tree_;
  std::vector<std::uint8_t> vertex_moved_;
  std::vector<std::uint8_t> face_moved_;
  std::vector<Batch> batches_;
  std::optional<Grab> grab_;
  // Scratch for the reach: per vertex the stamp of the last dab that kept it and
  // its slot in that dab's candidate list.
  std::vector<std::uint32_t> stamp_;
  std::vector<std::int32_t> slot_;
  std::uint32_t stamp_now_ = 0;
  // Scratch for the candidate search.
  std::vector<std::int64_t> found_;
};

}  // namespace sculpt
}  // namespace tovrik
