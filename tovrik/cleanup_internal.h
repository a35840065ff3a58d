#pragma once
// The cleanup unit's own helper, declared for its source and its tests. The unit's
// interface is cleanup.h.
#include "tovrik/cleanup.h"

namespace tovrik {

// The length of the bounding-box diagonal, at least 1e-30; 1.0 without points.
double _diagonal(vtkPolyData* mesh);

}  // namespace tovrik
