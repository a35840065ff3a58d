#pragma once
// The search for triangles of one mesh that pass through one another, and the pair
// tests beneath it: shared by the print check, the Booleans, the fold repair of the
// seam joins, the fix of self-intersections and the voxel rebuild.
//
// Notation: n points (n×3 doubles), m triangles (m×3 vertex ids). Two triangles
// cross when an edge of one passes through the interior of the other, or when they
// lie in one plane and share area; the pair tests with tolerances serve the patch
// tests, the whole-mesh search decides exactly. The reach of a triangle is the
// largest distance from its centroid (the mean of its corners) to a corner: two
// triangles whose centroids lie farther apart than the sum of their reaches cannot
// touch.
//
// Every function is pure and may run on any thread. Degenerate triangles (no area,
// repeated corners) and values that are not numbers never raise: they simply fail
// the determinant, area and side tests, so they count as crossing nothing.
#include <cstdint>

#include <Eigen/Core>

#include "tovrik/mesh.h"
#include "tovrik/topology.h"

namespace tovrik {

class JobContext;

// Above this many triangles the print check and the voxel rebuild skip their search
// for self-intersections.
inline constexpr std::int64_t SELF_INTERSECTION_LIMIT = 600000;

// Barycentric and segment-parameter margin of the segment tests.
inline constexpr double CROSSING_MARGIN = 1e-9;
// Determinant floor of the one-to-one segment test of the whole-mesh search, times
// the lengths of the segment and of the triangle's two edges from its first corner.
inline constexpr double PAIRWISE_DETERMINANT_FLOOR = 1e-12;

// A batch of triangles by their corners: row k holds corner 0, 1, 2 of triangle k,
// x y z each.
using CornerArray = Eigen::Matrix<double, Eigen::Dynamic, 9, Eigen::RowMajor>;

// The ascending ids of every triangle that passes through, or overlaps in its
// plane, another triangle of the mesh, decided exactly on the stored coordinates by
// the Boolean kernel's predicates (kernel::triangles_cross), so that a mesh found
// free of crossings here is one the kernel finds free of them too. Pairs are judged
// by their positions alone: neighbours count only where they are folded onto or
// through each other, and triangles that merely touch (along a split seam, where
// two shells meet at an edge, at a point) do not cross.
//
// With a job context it reports progress from 0.5 up to below 0.85 ("looking for
// self-intersections") before each chunk of 20,000 triangles, which is also where a
// cancelled job stops (JobCancelled). Vertex ids outside the point table are an
// out-of-range error. The search spreads over all processor cores.
IdArray self_intersections(const PointArray& points, const TriangleArray& faces,
                           JobContext* ctx = nullptr);

}  // namespace tovrik
