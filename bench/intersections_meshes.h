#pragma once
// The meshes of the rebuild benchmarks: a scan-like closed stone of about 200,000
// triangles with a closed peg pushed into its top (both in one triangle table), and
// a stone of about 500,000 triangles hollowed by an inward-facing copy at 85 %.
#include "tovrik/corpus.h"
#include "tovrik/mesh.h"
#include "tovrik/primitives.h"

namespace tovrik::bench {

inline MeshBuffers joined_buffers(const MeshBuffers& a, const MeshBuffers& b) {
  MeshBuffers out;
  out.points.resize(a.points.rows() + b.points.rows(), 3);
  out.points.topRows(a.points.rows()) = a.points;
  out.points.bottomRows(b.points.rows()) = b.points;
  out.triangles.resize(a.triangles.rows() + b.triangles.rows(), 3);
  out.triangles.topRows(a.triangles.rows()) = a.triangles;
  out.triangles.bottomRows(b.triangles.rows()) = b.triangles.array() + a.points.rows();
  return out;
}

// The stone (radius 20) and the peg (8 wide, 20 long, 64 sides, from z = 8 up).
struct StoneAndPeg {
  MeshBuffers stone, peg, both;
};

inline const StoneAndPeg& stone_with_peg() {
  static const StoneAndPeg meshes = [] {
    StoneAndPeg out;
    out.stone = to_buffers(stone(448, 0.0004, 5, 20.0));
    ShapeSize size;
    size.width = 8.0;
    size.height = 20.0;
    size.segments = 64;
    out.peg = to_buffers(make_shape(CYLINDER, size));
    out.peg.points.col(2).array() += 8.0;
    out.both = joined_buffers(out.stone, out.peg);
    return out;
  }();
  return meshes;
}

struct HollowStone {
  Mesh outer, cavity, solid;
};

inline const HollowStone& hollow_stone() {
  static const HollowStone meshes = [] {
    const MeshBuffers outer = to_buffers(stone(707, 0.0004, 6, 20.0));
    MeshBuffers cavity = outer;
    cavity.points *= 0.85;
    cavity.triangles.col(0).swap(cavity.triangles.col(2));
    return HollowStone{mesh_from_buffers(outer), mesh_from_buffers(cavity),
                       mesh_from_buffers(joined_buffers(outer, cavity))};
  }();
  return meshes;
}

}  // namespace tovrik::bench
