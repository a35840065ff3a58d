#pragma once
// The smoothing unit's own helper, declared for its source, its tests, and the units
// that check closedness with it (the seam joins, the voxel rebuild). The unit's
// interface is smooth.h; the neighbour-average matrix it smooths with is the
// kernel's (kernel/mesh_tables_internal.h).
#include "tovrik/kernel/mesh_tables_internal.h"
#include "tovrik/smooth.h"

namespace tovrik {

// True when the triangles have no open edge, no edge used by more than two
// triangles, and a consistent winding (ids as given: pass a welded table to join
// texture seams).
bool _closed(const TriangleArray& faces, std::int64_t n);

}  // namespace tovrik
