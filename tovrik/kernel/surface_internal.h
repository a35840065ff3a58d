#pragma once
// The surface's helpers that other units share, declared for its source and for
// hole finding, which checks the edges it is handed the same way. The unit's
// interface is surface.h.
#include <cstdint>

#include "tovrik/kernel/surface.h"

namespace tovrik {

// An out-of-range error naming the first vertex id of the edges that lies outside
// a point table of n_points points.
void _check_edges(const EdgeArray& edges, std::int64_t n_points);

}  // namespace tovrik
