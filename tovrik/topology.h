#pragma once
// Mesh-connectivity helpers shared by every geometry tool.
//
// Notation: n points (n×3 doubles), m triangles (m×3 signed 64-bit vertex ids in
// winding order a, b, c). An edge is one 64-bit key: first id × max(n, 1) + second
// id; an undirected key puts the lower id first. Edge keys of a triangle table come
// in three blocks of m: every a→b, then every b→c, then every c→a, so key k belongs
// to triangle k mod m and corner slot k div m.
//
// Every function is pure: it reads its arguments and never changes them, so any
// number may run at once on any threads. Edges are counted by grouping them on their
// lower id (a parallel counting sort over contiguous arrays, EdgeUses), vertices are
// ordered by a radix sort; nothing hashes pairs or makes per-cell VTK calls.
//
// Ids are validated where they are used to address memory or to build keys: an id
// outside 0 … n−1 is an out-of-range error naming the point count, never undefined
// behaviour.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tovrik/mesh.h"
#include "tovrik/scratch.h"

namespace tovrik {

// The default relative flatness limit of degenerate_faces.
inline constexpr double DEGENERATE_TOLERANCE = 1e-6;
// Two edge-sharing triangles whose unit normals have a cosine below this are folded
// onto each other (shared by hole filling, remeshing and the seam joins).
inline constexpr double FOLD_COSINE = -0.2;

// One entry per vertex or per edge key.
using IdArray = Eigen::Matrix<std::int64_t, Eigen::Dynamic, 1>;
// k×2 vertex pairs.
using EdgeArray = Eigen::Matrix<std::int64_t, Eigen::Dynamic, 2, Eigen::RowMajor>;
// One flag per triangle or per vertex.
using Mask = Eigen::Array<bool, Eigen::Dynamic, 1>;

// The triangle table of a mesh: its polygon cells as rows of three ids in cell
// order; 0×3 when it has no polygons. Only triangles are accepted (callers that may
// hold other polygons triangulate first): a polygon of another size is an
// invalid-value error.
TriangleArray faces_of(vtkPolyData* mesh);

// Raises an out-of-range error when an id of the table lies outside 0 … n_points−1.
void validate_faces(const TriangleArray& faces, std::int64_t n_points);

// The refusal of a mesh with a coordinate that is NaN or infinite, as a clause for
// result records that carry lower-case refusals.
inline constexpr char INVALID_COORDINATES[] = "it has vertices with invalid coordinates";

// "info": the status of a repair log line that only observes something, and the
// severity of a print-check finding that only informs; one text for both, kept
// beneath the two units (autorepair.h, printcheck.h).
inline constexpr char INFO[] = "info";

// Raises validate_faces' out-of-range error when a cell of the mesh (vertex, line,
// polygon or strip) names a point outside its point table. Reads the cell arrays in
// place; a null mesh passes.
void validate_cells(vtkPolyData* mesh);

// Whether every coordinate of the mesh's points is finite (true for a null mesh).
bool finite_points(vtkPolyData* mesh);

// The sentence (without a final full stop) that refuses such a mesh:
// "{subject} has vertices with invalid coordinates".
std::string invalid_coordinates(const std::string& subject = "The mesh");

// Raises the invalid-value error invalid_coordinates(subject) unless finite_points.
void validate_coordinates(vtkPolyData* mesh, const std::string& subject = "The mesh");

// The checks of a mesh entering an algorithm that works on all of it: validate_cells,
// then validate_coordinates. A null mesh passes (entries refuse it in their words).
void validate_mesh(vtkPolyData* mesh, const std::string& subject = "The mesh");

// The 3m edge keys in the block layout above; `directed` keeps the winding order,
// otherwise the lower id comes first.
IdArray edge_keys(const TriangleArray& faces, std::int64_t n_points, bool directed);

struct EdgeStats {
  // Undirected edges used by exactly one triangle, rows (lower, higher) in ascending
  // key order. A triangle (a, a, b) contributes the pair (a, a).
  EdgeArray boundary;
  // Undirected edges used by more than two triangles.
  std::int64_t non_manifold = 0;
  // No directed edge occurs twice: every shared edge is run in opposite directions.
  bool consistent = true;
};

// Every triangle edge (a "use": triangle t's corner pair s, s + 1) grouped by its
// undirected edge: the uses whose lower id is v are uses begin(v) … end(v) − 1,
// ordered by the higher id, then by triangle and corner slot, so a run of equal
// higher ids is one undirected edge. Built once per triangle table by a
// parallel counting sort of packed 64-bit entries into uninitialised storage, and
// shared by the edge statistics, hole finding, islands and cleanup of that table.
// Holds no reference to the table. Fewer than 2^31 uses (715,827,883 triangles).
class EdgeUses {
 public:
  EdgeUses() = default;
  // Ids must lie in 0 … n_points − 1 (not checked; see validate_faces).
  EdgeUses(const TriangleArray& faces, std::int64_t n_points);

  std::int64_t points() const { return points_; }
  std::int64_t faces() const { return faces_; }
  // The number of uses, 3 × faces().
  std::int64_t size() const { return 3 * faces_; }
  // The uses of lower id v are [begin(v), end(v)).
  std::int64_t begin(std::int64_t v) const { return static_cast<std::int64_t>(start_[v]); }
  std::int64_t end(std::int64_t v) const { return static_cast<std::int64_t>(start_[v + 1]); }
  // Use i: the edge's higher id, its triangle, and whether the triangle runs the
  // edge from the higher id to the lower one.
  std::int64_t hi(std::int64_t i) const { return static_cast<std::int64_t>(packed_[i] >> 32); }
  std::int64_t face(std::int64_t i) const { return use(i) / 3; }
  // Use i's place in the triangle table: 3 × triangle + corner slot (the edge from
  // that corner to the next).
  std::int64_t use(std::int64_t i) const { return static_cast<std::int64_t>((packed_[i] & 0xffffffffu) >> 1); }
  bool reversed(std::int64_t i) const { return (packed_[i] & 1u) != 0; }
  // The first use of the undirected edge (a, b) and how many there are (0 when no
  // triangle has it).
  std::pair<std::int64_t, std::int64_t> find(std::int64_t a, std::int64_t b) const;

 private:
  std::int64_t points_ = 0, faces_ = 0;
  ScratchArray<std::uint64_t> start_;   // points_ + 1 offsets
  ScratchArray<std::uint64_t> packed_;  // per use: higher id << 32 | use << 1 | reversed
};

// The edge table of a triangle table; ids must lie in 0 … n − 1 (not checked).
EdgeUses edge_uses(const TriangleArray& faces, std::int64_t n);

// Calls f(lo, hi, first, count) for every distinct undirected edge whose lower id
// lies in [first_vertex, last_vertex), in ascending key order; its uses are
// first … first + count − 1.
template <class F>
void for_each_edge(const EdgeUses& e, F&& f, std::int64_t first_vertex, std::int64_t last_vertex) {
  for (std::int64_t v = first_vertex; v < last_vertex; ++v) {
    std::int64_t i = e.begin(v);
    const std::int64_t end = e.end(v);
    while (i < end) {
      const std::int64_t hi = e.hi(i);
      std::int64_t j = i + 1;
      while (j < end && e.hi(j) == hi) ++j;
      f(v, hi, i, j - i);
      i = j;
    }
  }
}
// The same over every edge.
template <class F>
void for_each_edge(const EdgeUses& e, F&& f) {
  for_each_edge(e, std::forward<F>(f), 0, e.points());
}

// Edge statistics of the ids exactly as given (pass the welded table to join seams).
EdgeStats edge_stats(const TriangleArray& faces, std::int64_t n_points);
// The same from a table's edge uses. With `skip`, the uses of the triangles it flags
// (one flag per triangle) are left out, as if those triangles were not there.
EdgeStats edge_stats(const EdgeUses& uses, const Mask* skip = nullptr);

// Per vertex the lowest id among the vertices at exactly its position (all three
// coordinates equal as doubles, so +0 and −0 are one position; a coordinate that is
// not a number matches nothing). The identity when no two vertices coincide.
IdArray welded_ids(const PointArray& points);

// True for every vertex that shares its exact position with another vertex.
Mask split_vertices(const PointArray& points);

// Per triangle: two corners with the same id, or twice its area at most
// `tolerance` times the square of its longest edge (a scale-free flatness test).
Mask degenerate_faces(const PointArray& points, const TriangleArray& faces,
                      double tolerance = DEGENERATE_TOLERANCE);

// The total area of the triangles (corner ids are not checked here: callers pass
// tables they have validated).
double surface_area(const PointArray& points, const TriangleArray& faces);

// The signed volume of the triangles: the sum over (a, b, c) of a · (b × c) / 6,
// positive for a closed surface whose triangles run counter-clockwise seen from
// outside. Unchecked ids as for surface_area.
double signed_volume(const PointArray& points, const TriangleArray& faces);
// The same of a mesh's triangle cells (ids checked: an id outside the points is an
// out-of-range error).
double signed_volume(vtkPolyData* mesh);
// The signed volume summed about the centre of the box of the triangles' corners
// instead of the origin: the same value for a closed surface, but one that keeps
// its precision far from the origin (a solid moved by 1e12) and for a small part
// of a large model. Parts so far apart that rounding about their common centre
// could swamp the total are summed each about its own centre. Unchecked ids as for
// surface_area.
double centred_signed_volume(const PointArray& points, const TriangleArray& faces);

// Per triangle its part, parts joined through shared vertex ids (so the duplicated
// vertices of a texture seam part them), numbered from 0 in the order of each part's
// first triangle; `count` receives the number of parts. Ids outside the point table
// are an out-of-range error.
IdArray vertex_parts(const TriangleArray& faces, std::int64_t n_points, std::int64_t* count = nullptr);

// Per part (labels 0 … count−1, one per triangle) the box of its triangles' corners
// and its signed volume summed about that box's centre, which keeps the volume of a
// part far from the origin, or small beside a large one, precise.
struct PartBoxes {
  Eigen::VectorXd volumes;
  PointArray low, high;
};
PartBoxes part_boxes(const PointArray& points, const TriangleArray& faces, const IdArray& labels,
                     std::int64_t count);

// For a closed, consistently wound table whose every edge two triangles use (as
// its edge table `uses` shows): whether some vertex has triangles around it that
// form more than one fan, so that split_pinched_vertices would change the table.
// One walk around each vertex over the edge table, on every core; much cheaper than
// the split itself, which it spares every table that has no such vertex. Answers
// true (the split then decides) for a table that is not of that kind.
bool has_pinched_vertices(const TriangleArray& faces, const EdgeUses& uses);

struct PinchSplit {
  TriangleArray faces;
  // Per vertex of the new table the vertex it copies: the identity for the first
  // n, then one entry per vertex added.
  IdArray origin;
};

// Gives every fan of triangles around a vertex but the first a vertex of its own
// (a copy at the same position, numbered from n on in the order of the vertices
// and their fans), so that two shells that touch at a corner, or two cones that
// meet at their tips, no longer share it. Triangles around a vertex form one fan
// when they are joined through edges at that vertex used by exactly two
// triangles; a fan is first when it holds the vertex's lowest triangle id.
// Nothing else changes. Ids outside 0 … n−1 are an out-of-range error.
PinchSplit split_pinched_vertices(const TriangleArray& faces, std::int64_t n);

// The points of the split table: every vertex at the position of the one it copies
// (`points` holds the positions of the table before the split).
PointArray split_points(const PinchSplit& split, const PointArray& points);

struct LoopChains {
  // Closed loops of vertex ids, each joined to the next and the last to the first
  // (the first id is not repeated), in the order in which they close.
  std::vector<std::vector<std::int64_t>> loops;
  // Connected pieces with a vertex of odd degree; such a piece yields no loop.
  std::int64_t open_chains = 0;
};

// Chains undirected edges into closed loops. A contour that touches itself (four
// or more edges at one vertex) is broken into simple loops there.
LoopChains chain_loops(const EdgeArray& edges);

// Two vectors spanning the plane perpendicular to a unit normal: u = normal × helper
// (X, or Y when |normal.x| ≥ 0.9) scaled to unit length, v = normal × u, so that
// (u, v, normal) is a right-handed orthonormal frame.
std::pair<Eigen::Vector3d, Eigen::Vector3d> plane_basis(const Eigen::Vector3d& normal);

// Whether two segments of the closed loops that share no end vertex cross properly
// in the plane perpendicular to the normal. Touching and collinear overlap do not
// count. Loop ids outside the point table are an out-of-range error.
bool loops_self_intersect(const PointArray& points,
                          const std::vector<std::vector<std::int64_t>>& loops,
                          const Eigen::Vector3d& normal);

}  // namespace tovrik
