#pragma once
// The mesh of the self-intersection benchmarks: two closed, scan-like stones of
// about 300,000 triangles each, overlapping, in one triangle table.
#include "tovrik/corpus.h"
#include "tovrik/mesh.h"

namespace tovrik::bench {

inline const MeshBuffers& overlapping_stones() {
  static const MeshBuffers mesh = [] {
    const MeshBuffers a = to_buffers(stone(548, 0.0004, 1, 20.0));
    const MeshBuffers b = to_buffers(stone(548, 0.0004, 2, 20.0));
    MeshBuffers out;
    out.points.resize(a.points.rows() + b.points.rows(), 3);
    out.points.topRows(a.points.rows()) = a.points;
    out.points.bottomRows(b.points.rows()) = b.points.rowwise() + Eigen::RowVector3d(12.0, 5.0, 3.0);
    out.triangles.resize(a.triangles.rows() + b.triangles.rows(), 3);
    out.triangles.topRows(a.triangles.rows()) = a.triangles;
    out.triangles.bottomRows(b.triangles.rows()) = b.triangles.array() + a.points.rows();
    return out;
  }();
  return mesh;
}

}  // namespace tovrik::bench
