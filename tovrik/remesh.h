#pragma once
// Remeshing to a target edge length: the outcome record.
#include <cstdint>
#include <optional>
#include <string>

#include "tovrik/mesh.h"

namespace tovrik {

struct RemeshResult {
  Mesh mesh;
  std::int64_t triangles_after = 0;
  // Why remeshing was refused; empty when it succeeded.
  std::string error;
  // The triangle count of the reduced copy a preview ran on; none for a full run.
  std::optional<std::int64_t> preview_triangles;

  bool ok() const { return error.empty(); }
};

}  // namespace tovrik
