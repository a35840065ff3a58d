#pragma once
// The Boolean kernel's own steps, declared for its tests. The unit's interface is
// kernel_cgal.h.
#include <cstdint>
#include <optional>

#include "tovrik/kernel_cgal.h"

namespace tovrik::kernel {

// From this many triangles in both solids together, a Boolean is computed by
// corefinement of the triangles near the other solid alone where that settles it.
// It gives the full call's triangles and points, numbered otherwise (and the same
// way each time). Below this size it would save little, and smaller Booleans keep
// the full call and its numbering, which steps after a Boolean (the adaptive join's
// remeshing) are sensitive to.
inline constexpr std::int64_t LOCAL_COREFINEMENT_MIN_TRIANGLES = 100000;

// The two ways of a Boolean of two solids, each on its own, so that tests can hold
// them against each other.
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
