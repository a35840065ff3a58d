#pragma once
// Filling boundary holes: the outcome records.
#include <string>
#include <optional>
#include <vector>

#include "tovrik/mesh.h"

namespace tovrik {

// One hole's fill: the triangles added for it, or the reason it was left open.
struct HoleFill {
  // The new triangles (ids into the result mesh's points); none when it failed.
  std::optional<TriangleArray> triangles;
  // Why the hole could not be filled; empty on success.
  std::string error;

  bool ok() const { return triangles.has_value() && error.empty(); }
};

// The outcome of filling the chosen holes.
struct FillResult {
  // The whole new mesh, patches included.
  Mesh mesh;
  // One entry per hole tried, in the order tried.
  std::vector<HoleFill> fills;

  // The fills that succeeded, in the order tried.
  std::vector<HoleFill> filled() const {
    std::vector<HoleFill> out;
    for (const auto& fill : fills)
      if (fill.ok()) out.push_back(fill);
    return out;
  }
};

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

using UvArray = Eigen::Matrix<double, Eigen::Dynamic, 2, Eigen::RowMajor>;

// The lattice spacing is kept large enough that a patch gets about this many
// interior points at most.
inline constexpr std::int64_t MAX_FILL_POINTS = 20000;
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

}  // namespace tovrik
