#pragma once
// The meshes of the rebuild benchmarks: a scan-like closed stone of about 200,000
// triangles with a closed peg pushed into its top (both in one triangle table), and
// a stone of about 500,000 triangles hollowed by an inward-facing copy at 85 %.
#include "support/fixtures.h"
#include "tovrik/corpus.h"
#include "tovrik/mesh.h"
#include "tovrik/primitives.h"

namespace tovrik::bench {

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
    out.both = tovrik::testing::joined({out.stone, out.peg});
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
                       mesh_from_buffers(tovrik::testing::joined({outer, cavity}))};
  }();
  return meshes;
}

}  // namespace tovrik::bench
