#pragma once
// The meshes of the voxel rebuild benchmarks, built once per run.
#include "tovrik/corpus.h"
#include "tovrik/mesh.h"

namespace tovrik::bench {

// The 1,000,000-triangle noisy sphere (radius 50) with its three 8 mm holes.
inline const Mesh& scan_1m() {
  static const Mesh mesh = large_scan(1.0).mesh;
  return mesh;
}

// The same kind of scan with about 100,000 triangles.
inline const Mesh& scan_100k() {
  static const Mesh mesh = large_scan(0.1).mesh;
  return mesh;
}

// A closed scan-like stone of about 1,000,000 triangles and radius 50: the scans
// above have open holes, which Hollow refuses.
inline const Mesh& closed_stone_1m() {
  static const Mesh mesh = stone(1000, 0.0002, 5, 50.0);
  return mesh;
}

// The gap width that closes the scans' holes.
inline constexpr double SCAN_GAP = 10.0;

}  // namespace tovrik::bench
