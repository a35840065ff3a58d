#pragma once
// The surface: the form in which the kernel and the tools work on a triangle mesh,
// and its one bridge to and from the mesh type.
//
// A Surface is a value over a shared, immutable body, shaped like the Boolean
// kernel's solid (kernel_cgal.h): points (n×3 doubles), triangles (m×3 vertex ids)
// and the named per-vertex and per-triangle arrays of the mesh it was read from.
// Copies share the body, so a surface goes from step to step of a chain, and to
// worker threads, without being copied. What the tools ask of a surface again and
// again is computed the first time some thread asks and kept for the surface's
// life: the exact coincidence of its points, its edge table and edge statistics,
// the table welded across split seams with that table's edges (WeldedTopology), its
// edge-connected parts, its parts joined through shared vertices with their
// volumes and boxes, its signed volume and its box. Any number of threads may read
// one surface and ask for these at once.
//
// Arrays travel by reference: a surface made from another (vertices dropped,
// renumbered, moved or added) records for each vertex the row of the arrays it
// takes, and the arrays are gathered once, when a mesh is written. Per-triangle
// arrays stay only with the triangles as read.
//
// The bridge: surface_of reads a mesh, mesh_of writes one; nothing else in a chain
// converts. Both are counted, with the plain conversions of mesh.h (to_buffers,
// mesh_from_buffers), by mesh_read_count and mesh_write_count, so that a test can
// pin how often a tool converts.
//
// Notation and ids as in topology.h. Ids are not checked when a surface is made;
// the tables computed on first use check them (an id outside the points is
// validate_faces' out-of-range error, raised to the thread that asked).
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "tovrik/mesh.h"
#include "tovrik/topology.h"

class vtkDataArray;

namespace tovrik {

// The topology of a surface as it lies in space, which every tool that counts open
// edges, holes or parts reads, so that they agree on textured models: the triangle
// table joined across split seams (weld_seams: the copies of a seam vertex, at one
// position and differing only in their per-vertex data, become one id), its edge
// table and its edge statistics. Triangle indices are those of the given table, so a
// result found here addresses the mesh's own triangles. Ids outside the point table
// are an out-of-range error.
class WeldedTopology {
 public:
  // `welded`, when given, is welded_ids(points), which the caller already has: it
  // is then not computed again.
  WeldedTopology(const PointArray& points, TriangleArray faces, const IdArray* welded = nullptr);
  // Over a table whose edge table and statistics the caller has (a surface's), which
  // serve as they are when no seam is joined.
  WeldedTopology(const PointArray& points, std::shared_ptr<const TriangleArray> faces,
                 std::shared_ptr<const EdgeUses> edges, const EdgeStats& stats, const IdArray* welded);

  // The joined table (the given one when no seam was found).
  const TriangleArray& faces() const { return *faces_; }
  // Some copies were joined.
  bool joined() const { return joined_; }
  std::int64_t points() const { return edges_->points(); }
  const EdgeUses& edges() const { return *edges_; }
  // edge_stats of the joined table.
  const EdgeStats& stats() const { return stats_; }

 private:
  void join(const PointArray& points, const IdArray* welded);

  std::shared_ptr<const TriangleArray> faces_;
  bool joined_ = false;
  std::shared_ptr<const EdgeUses> edges_;
  EdgeStats stats_;
};

// Per edge of the list: another edge of the list joins the same two positions
// exactly (either direction) and the edge's ends are not at one position. Ids outside
// the point table are an out-of-range error. `welded`, when given, is
// welded_ids(points).
Mask coincident_edges(const PointArray& points, const EdgeArray& edges, const IdArray* welded = nullptr);

// The edge-connected parts of a surface's welded table: triangles joined through
// every edge they share (non-manifold ones too), numbered from 0 in the order of
// each part's lowest triangle; a part is closed when none of its edges is used by
// only one triangle.
struct SurfaceParts {
  IdArray labels;  // per triangle
  std::int64_t count = 0;
  Mask closed;  // per part
};

// The parts of a welded table.
SurfaceParts edge_parts(const WeldedTopology& topology);

// The parts of a table joined through shared vertex ids (vertex_parts), with each
// part's signed volume about the centre of its own box and that box.
struct Shells {
  IdArray labels;  // per triangle
  std::int64_t count = 0;
  PartBoxes boxes;
};

// The axis-aligned box of a surface's points (every point, used or not); empty
// (low above high) without points.
struct SurfaceBox {
  Eigen::Vector3d low = Eigen::Vector3d::Constant(1.0), high = Eigen::Vector3d::Constant(-1.0);
  bool empty() const { return (low.array() > high.array()).any(); }
  // The length of the diagonal; 0 when empty.
  double diagonal() const { return empty() ? 0.0 : (high - low).norm(); }
};

// The per-vertex arrays a surface carries, for tools that compare vertices by their
// data: the numeric per-vertex arrays of its source, and per vertex its row in them.
struct VertexArrays {
  std::vector<vtkDataArray*> arrays;
  std::shared_ptr<const std::vector<std::int64_t>> rows;  // none: row v for vertex v
  std::int64_t row(std::int64_t v) const { return rows ? (*rows)[static_cast<std::size_t>(v)] : v; }
};

// What the reader does with polygons that are not triangles.
enum class NonTriangles {
  // Leave them out (hole finding, cleanup, islands: they never raise for them).
  skip,
  // Triangulate the mesh first (the print check and the Boolean inputs).
  triangulate,
  // An invalid-value error, as to_buffers.
  refuse,
};

class Surface {
 public:
  // The empty surface.
  Surface();
  // A surface of these points and triangles, with no arrays.
  Surface(PointArray points, TriangleArray faces);
  // Copies share the body; a surface moved from stays the same surface (moving is
  // copying), so no surface is ever left without one.
  Surface(const Surface&) = default;
  Surface& operator=(const Surface&) = default;

  const PointArray& points() const;
  const TriangleArray& faces() const;
  std::int64_t vertex_count() const { return points().rows(); }
  std::int64_t triangle_count() const { return faces().rows(); }
  // Two surfaces share one body: the same value.
  bool same(const Surface& other) const { return data_ == other.data_; }

  // ---- computed on first use and kept ----
  // welded_ids of the points.
  const IdArray& coincident() const;
  // The edge table of the triangles as given, and its statistics.
  const EdgeUses& edges() const;
  const EdgeStats& edge_stats() const;
  // The triangles joined across split seams, with their edge table and statistics.
  const WeldedTopology& topology() const;
  // The edge-connected parts of topology().
  const SurfaceParts& parts() const;
  // The parts joined through shared vertex ids, with volumes and boxes.
  const Shells& shells() const;
  // The signed volume, summed about the centre of the box of the triangles'
  // corners (centred_signed_volume).
  double volume() const;
  const SurfaceBox& box() const;

  // ---- surfaces made from this one ----
  // The same points and per-vertex arrays with other triangles.
  Surface with_faces(TriangleArray faces) const;
  // The same triangles and per-vertex arrays over moved points (as many as there
  // are); the tables of the triangles alone are shared.
  Surface with_points(PointArray points) const;
  // Vertex i of the new surface is vertex origin[i] of this one, at its position and
  // with its arrays; the triangles are in the new numbering. `points`, when given, are
  // those positions already gathered.
  Surface on_points(std::span<const std::int64_t> origin, TriangleArray faces) const;
  Surface on_points(std::span<const std::int64_t> origin, PointArray points, TriangleArray faces) const;
  // All points of this surface, some moved, followed by new ones: points holds the
  // n + k positions, and new vertex n + j takes the arrays of vertex sources[j].
  Surface extended(PointArray points, std::span<const std::int64_t> sources, TriangleArray faces) const;
  // The same points and triangles, without arrays (for the tools that keep none).
  Surface without_arrays() const;
  // The arrays it carries (valid while the surface lives).
  VertexArrays vertex_arrays() const;

  // Hands a welded topology computed elsewhere for exactly these points and
  // triangles to the surface, unless it has one already.
  void adopt(std::shared_ptr<const WeldedTopology> topology) const;

  struct Data;

 private:
  friend Surface surface_of(vtkPolyData* mesh, NonTriangles polygons);
  friend Mesh mesh_of(const Surface& surface);
  explicit Surface(std::shared_ptr<const Data> data);
  std::shared_ptr<const Data> data_;
};

// The one reader: the mesh's points (as doubles) and triangle cells, and its per-
// vertex and per-triangle arrays by reference. Vertex, line and strip cells are
// ignored; a null mesh reads as the empty surface. Triangle ids are taken as they
// are (not checked). Reads only: a mesh the scene holds (prepared for sharing) may
// be read on any thread.
Surface surface_of(vtkPolyData* mesh, NonTriangles polygons = NonTriangles::skip);

// The one writer: a new mesh of the surface's points and triangles with every per-
// vertex array of its source gathered for its vertices (types, names and the active
// designations kept) and, for the triangles as read, every per-triangle array. A
// surface that is its source's points and triangles unchanged writes a deep copy of
// that mesh (cells of other kinds included). No points: an empty mesh without arrays.
// Positions that are the source's own keep the source's coordinate type; moved or
// new ones are doubles.
Mesh mesh_of(const Surface& surface);

// The checks of a surface entering an algorithm that works on all of it, as
// validate_mesh words them: a triangle id outside the points (out of range), then a
// coordinate that is not finite (invalid value, "{subject} has vertices with invalid
// coordinates").
void validate_surface(const Surface& surface, const std::string& subject = "The mesh");

// A mesh of these points and triangles made only to hand to a VTK query (a cell
// locator, the enclosed-points test): no tool's input or result, so not counted as a
// conversion.
Mesh query_mesh(const PointArray& points, const TriangleArray& faces);

// The surface for tools that keep no per-vertex data (the Boolean kernel and its
// checks): the triangles joined across split seams, on only the points they use
// (ascending old ids), without arrays. The surface itself when it has no seam.
Surface welded_surface(const Surface& surface);

}  // namespace tovrik
