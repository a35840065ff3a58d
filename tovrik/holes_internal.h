#pragma once
// Hole finding's own helper, declared for its source, its tests and the units that
// weigh vertex normals the same way (Curved Fill, the Adaptive Union). The unit's
// interface is holes.h.
#include "tovrik/holes.h"

namespace tovrik {

// Per vertex the sum of (b − a) × (c − a) over the triangles (a, b, c) that use it,
// not normalised (each triangle weighs by twice its area); zero for an unused
// vertex. Ids outside the point table are an out-of-range error.
PointArray _vertex_normals(const PointArray& points, const TriangleArray& faces);

}  // namespace tovrik
