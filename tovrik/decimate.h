#pragma once
// Triangle reduction: the outcome record.
#include <cstdint>
#include <optional>

#include "tovrik/mesh.h"

namespace tovrik {

struct DecimateResult {
  Mesh mesh;
  std::int64_t triangles_before = 0;
  std::int64_t triangles_after = 0;
  // The triangle count of the reduced copy a preview ran on; none for a full run.
  std::optional<std::int64_t> preview_triangles;
};

}  // namespace tovrik
