#pragma once
// The print check's own step, declared for its source and its tests. The unit's
// interface is printcheck.h; the pair tests of the crossing search come with it
// (kernel/crossings_internal.h).
#include "tovrik/kernel/crossings_internal.h"
#include "tovrik/printcheck.h"

namespace tovrik {

// ---- the print check --------------------------------------------------------------

// The ascending ids of the triangles that have one of the given undirected edges
// (either order of a row); none for no edges.
std::optional<std::vector<std::int64_t>> _faces_with_edges(const TriangleArray& faces, std::int64_t n,
                                                           const EdgeArray& edges);

}  // namespace tovrik
