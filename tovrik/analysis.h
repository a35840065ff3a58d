#pragma once
// The mesh report: the diagnostic counts of one mesh, computed as a background job
// for the window's Analyze command.
#include <cstdint>
#include <string>

#include "tovrik/core/jobs.h"
#include "tovrik/mesh.h"

namespace tovrik {

struct MeshReport {
  std::int64_t vertices = 0;              // points, used or not
  std::int64_t triangles = 0;
  std::int64_t regions = 0;               // pieces joined through shared vertex ids
  std::int64_t boundary_edges = 0;        // edges used by exactly one triangle
  std::int64_t non_manifold_edges = 0;    // edges used by more than two triangles
  std::int64_t degenerate_triangles = 0;  // as degenerate_faces marks them

  // No boundary and no non-manifold edge (orientation and degenerate triangles do
  // not enter it).
  bool watertight() const { return boundary_edges == 0 && non_manifold_edges == 0; }
  // Seven lines ("Vertices: 1,234" … "Closed and manifold: yes"), counts with
  // thousands separators, no line feed at the end.
  std::string summary() const;
  bool operator==(const MeshReport&) const = default;
};

// A job function: the report of the mesh, with progress at each of its steps (each a
// cancellation point). Triangle ids outside the point table are an out-of-range
// error.
MeshReport analyze_mesh(JobContext& context, const MeshBuffers& mesh);

}  // namespace tovrik
