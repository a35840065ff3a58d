#pragma once
// Whether the triangles of one mesh pass through one another.
//
// Notation: n points (n×3 doubles), m triangles (m×3 vertex ids). Two triangles
// cross when they share no vertex id and an edge of one passes through the
// interior of the other, or when they lie in one plane and share area. The reach
// of a triangle is the largest distance from its centroid (the mean of its corners)
// to a corner: two triangles whose centroids lie farther apart than the sum of
// their reaches cannot touch.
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

// Whether the segment p0–p1 passes strictly through the interior of the triangle
// c0 c1 c2 at a point strictly inside the segment (Möller–Trumbore). A segment that
// ends on the triangle, runs through its edge or corner, or lies in its plane does
// not cross it; so does none whose determinant is at most `floor` × |p1 − p0| ×
// |c1 − c0| × |c2 − c0|, nor any whose values are undefined.
bool _segment_crosses(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1,
                      const Eigen::Vector3d& c0, const Eigen::Vector3d& c1,
                      const Eigen::Vector3d& c2, double floor);

// One-to-one: whether segment k (p0 row k to p1 row k) crosses triangle k, with the
// floor PAIRWISE_DETERMINANT_FLOOR. The three tables must have the same row count
// (an invalid-value error otherwise).
Mask _pairwise_hits(const PointArray& p0, const PointArray& p1, const CornerArray& triangles);

// Whether triangles a and b lie in one plane and share area. `scale` is a length
// (callers pass the larger reach of the two): every corner of b must lie within
// 1e-9 × scale of a's plane, both must have area, and in the projection across the
// dominant axis of a's normal two edges must cross properly or one centroid must
// lie strictly inside the other triangle. Touching along an edge or at a point is
// not overlapping.
bool _coplanar_overlaps(const Eigen::Vector3d a[3], const Eigen::Vector3d b[3], double scale);

// The ascending ids of every triangle that crosses, or overlaps in its plane, a
// triangle with which it shares no vertex id. Triangles that share a vertex id are
// never compared, so neighbours folded through each other at a common vertex are
// not reported; triangles that only share positions (a split seam) are compared,
// and touching along an edge is not crossing.
//
// With a job context it reports progress from 0.5 up to below 0.85 ("looking for
// self-intersections") before each chunk of 20,000 triangles, which is also where a
// cancelled job stops (JobCancelled). Vertex ids outside the point table are an
// out-of-range error. The search spreads over all processor cores.
IdArray self_intersections(const PointArray& points, const TriangleArray& faces,
                           JobContext* ctx = nullptr);

}  // namespace tovrik
