#pragma once
// Fixing self-intersections: triangles of one mesh that pass through, or overlap in
// their plane, another triangle of the same mesh with which they share no vertex
// (the set self_intersections of printcheck.h finds).
//
// Two causes are mended, in this order:
// 1. separate closed parts that overlap are joined by one Boolean union through the
//    kernel adapter (booleans.h), which removes the surfaces inside the overlap;
// 2. what still crosses is a surface folded through itself: each cluster of
//    crossing triangles is cut out with a ring of neighbours and the holes this
//    leaves are refilled flat or curved, as the Fill Holes tool fills them; at most
//    MAX_ROUNDS rounds run, and a round that achieves nothing cuts one ring wider.
//
// Notation: n points, m triangles (faces_of); triangle sets are ascending 64-bit
// index arrays or one flag per triangle. While clusters are cut out and refilled,
// every intermediate mesh keeps all n points of the mesh being repaired (unused
// ones too), so vertex numbers stay the same across the steps.
//
// Nothing here changes the mesh it is given; a mesh that cannot be repaired raises
// nothing: what is left undone is reported in the log and in crossing_after. A job
// cancelled through its context ends with JobCancelled.
#include <cstdint>
#include <utility>
#include <vector>

#include "tovrik/autorepair.h"
#include "tovrik/mesh.h"
#include "tovrik/topology.h"

namespace tovrik {

class JobContext;

// Most cut-and-refill rounds, and the widest ring of neighbours cut out with a cluster.
inline constexpr int MAX_ROUNDS = 3;
inline constexpr int MAX_RINGS = 3;

struct IntersectionResult {
  // The repaired mesh (a deep copy of the input when nothing was done).
  Mesh mesh;
  // Crossing triangles of the input and of `mesh`.
  std::int64_t crossing_before = 0;
  std::int64_t crossing_after = 0;
  // The steps in the order they ran.
  std::vector<RepairAction> log;

  // Some log line has the status "done".
  bool changed() const;
};

// The ascending ids of the crossing triangles. With a context the search reports its
// progress and stops between its chunks once the job is cancelled.
IdArray crossing_faces(vtkPolyData* mesh, JobContext* ctx = nullptr);

// Joins overlapping closed parts, then cuts out and refills folds. A mesh that fails
// validate_mesh raises its error.
IntersectionResult fix_self_intersections(vtkPolyData* mesh, JobContext* ctx = nullptr);

// The background job's entry; `mesh` is the job's own copy.
IntersectionResult fix_intersections_job(JobContext& ctx, vtkPolyData* mesh);

}  // namespace tovrik
