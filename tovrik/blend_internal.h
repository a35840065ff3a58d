#pragma once
// Smooth Union's own steps, declared for the unit's source and its tests. The
// unit's interface is blend.h; the band's edge table and its distance from the seam
// are the kernel's (kernel/mesh_tables_internal.h, kernel/local_remesh_internal.h).
#include "tovrik/blend.h"
#include "tovrik/kernel/local_remesh_internal.h"
#include "tovrik/kernel/mesh_tables_internal.h"

namespace tovrik {

// ---- refinement -------------------------------------------------------------------

// Per triangle which edge (0, 1, 2) is longest; lengths within LENGTH_TIE of the
// longest tie and the highest edge id wins; −1 marks an edge never chosen (a
// triangle with none usable gets edge 0).
Eigen::Array<std::int8_t, Eigen::Dynamic, 1> _longest(const Lengths& length,
                                                      const TriangleArray& face_edges);

// The candidate edges closed under "a triangle with a marked edge marks its target".
Mask _bisection_closure(const TriangleArray& face_edges,
                        const Eigen::Array<std::int8_t, Eigen::Dynamic, 1>& target,
                        const Mask& candidate);

// ---- Smooth Union ------------------------------------------------------------------

// Why a smoothed region (region coordinates; `original` the positions before the
// smoothing, `faces` the region's triangles as they stand) cannot be used, as a
// clause, or "" when it can: new folds among the triangles around the moved ones; a
// volume change above MAX_VOLUME_CHANGE of `volume` (0 switches that test off); with
// `closed`, a whole mesh that is no longer closed; a moved triangle crossing the
// surface.
std::string _blend_problem(const PointArray& points, const PointArray& original,
                           const TriangleArray& faces, const Mask& free, const BandRegion& whole,
                           double volume, bool closed = false);

// The number of smoothing passes for a strength (clipped to [0, 1]): strength × 4 ×
// (radius ÷ edge length)², rounded to the nearest whole number with halves to the
// even one, clipped to [1, MAX_SMOOTH_PASSES].
int _smooth_passes(double strength, double radius, double edge_length);

// The checkpoints of a number of passes, largest first: max(passes ÷ 2^k, 1) for k
// below BLEND_STEPS, each once.
std::vector<int> _checkpoints(int passes);

}  // namespace tovrik
