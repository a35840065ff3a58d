#pragma once
// The fix of self-intersections' own steps, declared for its source, its tests and
// the voxel rebuild (which repairs crossing clusters the same way). The unit's
// interface is intersections.h.
#include "tovrik/intersections.h"

namespace tovrik {

// Cuts out the clusters of `crossing` grown by `rings` rings and refills their holes;
// a cluster counts only when every one of its holes is filled. Returns the new mesh
// (points no triangle uses dropped, per-vertex arrays kept) and the number of
// clusters repaired; the input mesh itself and 0 when nothing could be repaired.
std::pair<Mesh, std::int64_t> _repair_clusters(vtkPolyData* mesh, const IdArray& crossing, int rings,
                                               JobContext* ctx = nullptr);

// The start triangles plus `rings` rings of triangles that share a vertex with them.
Mask _grown(const TriangleArray& faces, std::int64_t n_points, const IdArray& start, int rings);

// The flagged triangles in clusters joined through shared vertices, numbered by
// their lowest triangle; each cluster ascending. Empty for an empty mask.
std::vector<IdArray> _clusters(const TriangleArray& faces, std::int64_t n_points, const Mask& mask);

// The mesh with its overlapping closed parts joined, its log lines appended to `log`;
// the mesh itself when nothing was joined.
Mesh _union_overlapping_parts(vtkPolyData* mesh, const IdArray& crossing,
                              std::vector<RepairAction>& log);

// The mesh after has no more open and no more non-manifold edges than the mesh before,
// and a consistent winding when the winding before was.
bool _no_worse(vtkPolyData* before, vtkPolyData* after);

}  // namespace tovrik
