#pragma once
// The Boolean kernel's own steps, declared for its tests. The unit's interface is
// kernel_cgal.h.
#include <optional>

#include "tovrik/kernel_cgal.h"

namespace tovrik::kernel {

// A Boolean of two solids is computed by corefinement of the triangles near the other
// solid alone where that settles it, and otherwise by corefinement of both whole
// surfaces; these give each way on its own, so that tests can hold them against
// each other.
struct ManifoldInternals {
  // The Boolean of two solids whose boxes meet by the local corefinement; none where
  // it leaves the answer to the full call (or the solids need no corefinement).
  static std::optional<Manifold> local_boolean(const Manifold& a, const Manifold& b, OpType op,
                                               InputCheck check = InputCheck::Kernel);
  // The same by corefinement of the whole surfaces.
  static Manifold full_boolean(const Manifold& a, const Manifold& b, OpType op,
                               InputCheck check = InputCheck::Kernel);
};

}  // namespace tovrik::kernel
