#pragma once
// The seam unit's own test, declared for its source and Smooth Union, which leaves
// flat seam edges out the same way. The unit's interface is seam.h.
#include "tovrik/seam.h"

namespace tovrik {

// Whether triangles s and t lie in one plane by the seam test (unit normals from
// (b − a) × (c − a), the length floored at 1e-300; dot product above FLAT_COSINE).
bool _flat_pair(const PointArray& points, const TriangleArray& faces, std::int64_t s,
                std::int64_t t);

}  // namespace tovrik
