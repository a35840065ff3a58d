#pragma once
// The smoothing unit's own helpers, declared for its source, its tests, and the
// units that smooth with them (the seam joins, the voxel rebuild). The unit's
// interface is smooth.h.
#include "tovrik/smooth.h"

namespace tovrik {

// Compressed rows (CSR) with 32-bit indices: half the memory traffic of 64-bit ones
// in the smoothing passes; a mesh beyond their reach is an invalid-value error.
using NeighbourMatrix = Eigen::SparseMatrix<double, Eigen::RowMajor, int>;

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
