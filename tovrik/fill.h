#pragma once
// Filling boundary holes: the outcome records.
#include <string>
#include <optional>
#include <vector>

#include "tovrik/mesh.h"

namespace tovrik {

// One hole's fill: the triangles added for it, or the reason it was left open.
struct HoleFill {
  // The new triangles (ids into the result mesh's points); none when it failed.
  std::optional<TriangleArray> triangles;
  // Why the hole could not be filled; empty on success.
  std::string error;

  bool ok() const { return triangles.has_value() && error.empty(); }
};

// The outcome of filling the chosen holes.
struct FillResult {
  // The whole new mesh, patches included.
  Mesh mesh;
  // One entry per hole tried, in the order tried.
  std::vector<HoleFill> fills;

  // The fills that succeeded, in the order tried.
  std::vector<HoleFill> filled() const {
    std::vector<HoleFill> out;
    for (const auto& fill : fills)
      if (fill.ok()) out.push_back(fill);
    return out;
  }
};

}  // namespace tovrik
