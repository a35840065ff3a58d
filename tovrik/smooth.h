#pragma once
// Smoothing of triangle surfaces, and the neighbour helpers the seam joins share.
//
// Notation: n points, m triangles (m×3 vertex ids, as in topology.h). A row of a
// neighbour matrix belongs to one vertex; its entries are that vertex's distinct
// edge neighbours, each weighted 1 / (their number), so row i times the positions
// is the mean of vertex i's neighbours.
//
// Every function is pure: it never changes its arguments, so any number may run at
// once on any threads. Vertex ids outside 0 … n−1 are an out-of-range error.
#include <cstdint>
#include <optional>

#include <Eigen/SparseCore>

#include "tovrik/mesh.h"
#include "tovrik/topology.h"

namespace tovrik {

struct SmoothResult {
  // The smoothed mesh: a deep copy of the input with new vertex positions only.
  Mesh mesh;
  // The vertices allowed to move, counting each copy of a texture-seam vertex.
  std::int64_t moved_vertices = 0;
  // The largest distance any vertex moved, in the mesh's own unit.
  double max_displacement = 0.0;
  // The mean distance moved over the free vertices (one per welded position).
  double mean_displacement = 0.0;
  // (|volume after| − |volume before|) / |volume before|; none unless the input is
  // closed in welded ids with a non-zero volume.
  std::optional<double> volume_change;
  // (area after − area before) / area before; an input of zero area divides by 1.
  double area_change = 0.0;
  // The triangle count of the reduced copy a preview ran on; none for a full run.
  std::optional<std::int64_t> preview_triangles;
};

// Compressed rows (CSR) with 64-bit indices, so scan-sized meshes fit.
using NeighbourMatrix = Eigen::SparseMatrix<double, Eigen::RowMajor, std::int64_t>;

// The n×n matrix W whose row i times the positions is the mean of vertex i's
// distinct edge neighbours: every triangle edge in both directions sets an entry 1
// (duplicates once), then each row is divided by its number of entries. A vertex on
// no edge has an empty row; a triangle with a repeated corner makes that vertex its
// own neighbour. Column indices are ascending within each row.
NeighbourMatrix _neighbour_average(const TriangleArray& faces, std::int64_t n);

// True when the triangles have no open edge, no edge used by more than two
// triangles, and a consistent winding (ids as given: pass a welded table to join
// texture seams).
bool _closed(const TriangleArray& faces, std::int64_t n);

}  // namespace tovrik
