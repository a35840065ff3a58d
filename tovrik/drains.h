#pragma once
// Drain holes through the wall of a hollowed model, so that resin runs out and air
// gets in. A hole runs straight through the wall against the outward normal where
// it starts and ends just inside the cavity.
//
// Automatic holes sit at the bottom in surfaces that face down (the lowest, then a
// low one far across from it), a hole's width away from where that surface turns up
// where there is room. Every hole is tested before it is cut: one that would not
// reach the cavity, or whose way in leaves the model again before the cavity, is
// refused with the reason. All accepted holes are cut with one Boolean difference
// through the kernel adapter (booleans.h): the cutters are united once and
// subtracted once, and a failure of that difference refuses every hole.
//
// Everything is in the object's own coordinates. Nothing here changes a mesh it is
// given and nothing raises for a hole it cannot cut: refusals are data (lower-case
// clauses without a final full stop, or the sentence of a BooleanInputError).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tovrik/mesh.h"
#include "tovrik/topology.h"

namespace tovrik {

// Sides of the cutting cylinder.
inline constexpr int SEGMENTS = 32;
// A triangle faces down when its unit normal's component along up is below minus this
// (within 60° of straight down).
inline constexpr double DOWN_COSINE = 0.5;
// The second automatic hole is sought in this lowest share of the model's height.
inline constexpr double LOW_SHARE = 0.25;
// Places tried for one automatic hole before its first choice is left to be refused.
inline constexpr int DRAIN_TRIES = 16;

// Where a hole starts on the outer surface and the outward direction there; the hole
// is drilled against it, into the model.
struct Drain {
  Eigen::Vector3d point = Eigen::Vector3d::Zero();
  Eigen::Vector3d normal = Eigen::Vector3d::UnitZ();
};

struct DrainSettings {
  // The hole's width.
  double diameter = 0.0;
  // Automatic holes at the bottom (0 for none; at most 2 are placed).
  int automatic = 1;
  // Holes placed by clicking.
  std::vector<Drain> placed;
  // The direction that counts as up.
  Eigen::Vector3d up = Eigen::Vector3d::UnitZ();
};

struct DrillResult {
  // The drilled solid, or the undrilled one when nothing was cut.
  Mesh mesh;
  std::vector<Drain> drilled;
  // Each refused drain with its reason: the drains refused by their checks in drain
  // order, then those refused because the difference failed.
  std::vector<std::pair<Drain, std::string>> refused;
};

// Up to two automatic drains at the bottom of the outer surface (one at its lowest
// vertex when nothing faces down); none when `count` is 0 or less or there are no
// points. Each is drilled along the surface's direction over the drain's radius (the
// area-weighted normal of the triangles whose centre lies within it). With the
// cavity, a place whose hole would be refused is passed over for the next candidate
// at the bottom, a hole's width away or more, up to DRAIN_TRIES tries a hole; when none
// passes, the first choice is returned, for drill to refuse with its reason. A mesh
// that fails validate_mesh raises its error (so do drill's three).
std::vector<Drain> bottom_drains(vtkPolyData* outer, const Eigen::Vector3d& up, int count, double diameter,
                                 vtkPolyData* cavity = nullptr);

// Cuts the drains that pass their checks out of the hollowed solid in one difference.
DrillResult drill(vtkPolyData* solid, vtkPolyData* outer, vtkPolyData* cavity,
                  const std::vector<Drain>& drains, double diameter);

}  // namespace tovrik
