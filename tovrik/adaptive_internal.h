#pragma once
// The Adaptive Union's own steps, declared for the unit's source and its tests. The
// unit's interface is adaptive.h; the local operators' own steps come with it
// (kernel/local_remesh_internal.h).
#include "tovrik/adaptive.h"
#include "tovrik/kernel/local_remesh_internal.h"

namespace tovrik {

// ---- Adaptive Union --------------------------------------------------------------

// The checks made before any work: a refusal text, or what the attempts share.
std::variant<adaptive::Checked, std::string> _precheck(vtkPolyData* mesh, const Labels& source,
                                                        double radius,
                                                        std::optional<double> edge_length,
                                                        const ShownLength& display_scale,
                                                        JobContext* ctx = nullptr);

// A refused join: a deep copy of the input, its labels, empty masks and the reason.
AdaptiveResult _failed(vtkPolyData* mesh, const Labels& source, const std::string& reason);

}  // namespace tovrik
