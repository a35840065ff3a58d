#pragma once
// The tables' builders, declared for their source, their tests and the units that
// build on them: hole finding and Curved Fill (vertex normals), smoothing (the
// neighbour matrix), the seam joins and the local remesh operators (edge tables,
// normals, neighbour averages). The unit's interface is mesh_tables.h.
#include <cstdint>
#include <vector>

#include "tovrik/kernel/mesh_tables.h"
#include "tovrik/parallel.h"

namespace tovrik {

// The edge table of a triangle table over n vertices.
EdgeTable _edges(const TriangleArray& faces, std::int64_t n);

// Per vertex the sum of (b − a) × (c − a) over the triangles (a, b, c) that use it,
// not normalised (each triangle weighs by twice its area); zero for an unused
// vertex. Ids outside the point table are an out-of-range error.
PointArray _vertex_normals(const PointArray& points, const TriangleArray& faces);

// The n×n matrix W whose row i times the positions is the mean of vertex i's
// distinct edge neighbours: every triangle edge in both directions sets an entry 1
// (duplicates once), then each row is divided by its number of entries. A vertex on
// no edge has an empty row; a triangle with a repeated corner makes that vertex its
// own neighbour. Column indices are ascending within each row.
NeighbourMatrix _neighbour_average(const TriangleArray& faces, std::int64_t n);

// What the rows of every vertex tell about the edges (see edge_stats): the vertices
// on open edges, the number of edges used by more than two triangles, and whether
// no directed edge occurs twice.
struct EdgeFacts {
  std::vector<std::uint8_t> open;
  std::int64_t non_manifold = 0;
  bool consistent = true;
};

// Rows of the neighbour matrix for the vertices with row_of[v] ≥ 0 (every vertex,
// row v, when row_of is null), built from the listed triangles (every triangle when
// `triangles` is null). Each corner of a triangle sees the next corner along the
// winding and the previous one; the entries of a row are gathered by a counting
// pass and a placing pass, then each row is sorted and made distinct (in parallel),
// so the columns ascend in every row. Each entry carries its direction, so a build over every vertex
// and triangle also yields the edge facts when `facts` is given: in row a, neighbour
// b appears once per use of the edge, as a→b or as b→a.
NeighbourMatrix _neighbour_rows(const TriangleArray& faces, const std::vector<std::int64_t>* triangles,
                                std::int64_t n, const std::int64_t* row_of, std::int64_t rows,
                                EdgeFacts* facts = nullptr);

// Loop options for one round of chunks: every round ends in a barrier, which costs
// most when the machine is busy, and these loops need no call between rounds.
ParallelOptions _one_round(std::int64_t count);

}  // namespace tovrik
