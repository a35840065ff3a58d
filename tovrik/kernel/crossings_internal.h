#pragma once
// The pair tests of the crossing search, declared for its source, its tests and
// the fill unit, whose patch tests reuse the segment crossing and the coplanar
// overlap. The unit's interface is crossings.h.
#include <Eigen/Core>

#include "tovrik/kernel/crossings.h"

namespace tovrik {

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

}  // namespace tovrik
