#pragma once
// Tables of a triangle array that several tools build the same way: the edge table
// with each triangle's edge ids, the area-weighted vertex normal sums, and the
// sparse neighbour-average matrix of the smoothing passes.
//
// Notation: n points (n×3 doubles), m triangles (m×3 vertex ids). Every function is
// pure and may run on any thread.
#include <cstdint>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "tovrik/mesh.h"
#include "tovrik/topology.h"

namespace tovrik {

// The distinct undirected edges of a triangle table and each triangle's edges.
struct EdgeTable {
  EdgeArray edges;          // k×2 (lower, higher), ascending key order
  TriangleArray face_edges;  // m×3 edge ids, edge j from corner j to j+1
};

// Compressed rows (CSR) with 32-bit indices: half the memory traffic of 64-bit ones
// in the smoothing passes; a mesh beyond their reach is an invalid-value error.
using NeighbourMatrix = Eigen::SparseMatrix<double, Eigen::RowMajor, int>;

}  // namespace tovrik
