#pragma once
// The meshes of the print-check benchmarks: two closed, scan-like stones of about
// 300,000 triangles each, overlapping, in one triangle table; and one closed stone of
// just under 600,000 triangles, the most the check searches for self-intersections.
#include "tovrik/corpus.h"
#include "tovrik/mesh.h"
#include "tovrik/printcheck.h"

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

// 596,750 triangles, 40 mm across, in millimetres.
inline const Mesh& stone_600k() {
  static const Mesh mesh = [] {
    Mesh m = stone(775, 0.0004, 3, 20.0);
    prepare_for_sharing(m);
    return m;
  }();
  return mesh;
}

}  // namespace tovrik::bench
