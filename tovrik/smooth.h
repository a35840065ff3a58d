#pragma once
// Smoothing: the outcome record.
#include <cstdint>
#include <optional>

#include "tovrik/mesh.h"

namespace tovrik {

struct SmoothResult {
  Mesh mesh;
  // How many vertices moved.
  std::int64_t moved_vertices = 0;
  // The largest distance a vertex moved, in the mesh's own unit.
  double max_displacement = 0.0;
  // The triangle count of the reduced copy a preview ran on; none for a full run.
  std::optional<std::int64_t> preview_triangles;
};

}  // namespace tovrik
