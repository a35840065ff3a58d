#pragma once
// Hole finding's own helper, the area-weighted vertex normal sums, is the kernel's
// (kernel/mesh_tables_internal.h); this header brings it to hole finding's source,
// its tests and the units that weigh vertex normals the same way (Curved Fill, the
// Adaptive Union). The unit's interface is holes.h.
#include "tovrik/holes.h"
#include "tovrik/kernel/mesh_tables_internal.h"
