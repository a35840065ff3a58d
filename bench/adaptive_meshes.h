#pragma once
// The input of the adaptive join benchmarks: the union of two 800,000-triangle
// spheres (radius 50, offset by half a radius), about 1,000,000 triangles, with a
// band radius chosen so that about 200,000 triangles lie within it of the seam; the
// target edge length is the input's mean edge length, so the rebuilt band keeps
// about as many triangles.
#include <cstdint>

#include "support/fixtures.h"
#include "tovrik/booleans.h"
#include "tovrik/seam.h"

namespace tovrik::bench {

struct JoinInput {
  Mesh mesh;
  Labels source;
  double radius = 0.0;
  double edge = 0.0;
  std::int64_t band = 0;
};

inline const JoinInput& join_input() {
  static const JoinInput input = [] {
    JoinInput out;
    const MeshBuffers a = to_buffers(tovrik::testing::large_sphere(800000));
    MeshBuffers b = a;
    b.points.col(0).array() += 25.0;
    BooleanResult r = boolean(a, b, Operation::UNION);
    out.mesh = r.mesh;
    out.source = *r.source;
    const MeshBuffers m = to_buffers(out.mesh);
    double total = 0.0;
    for (Eigen::Index t = 0; t < m.triangles.rows(); ++t)
      for (int j = 0; j < 3; ++j)
        total += (m.points.row(m.triangles(t, j)) - m.points.row(m.triangles(t, (j + 1) % 3))).norm();
    out.edge = total / (3.0 * static_cast<double>(m.triangles.rows()));
    // The band grows about linearly with the radius: a few corrections hit 200,000.
    double radius = 5.0;
    for (int step = 0; step < 5; ++step) {
      out.band = seam_region(out.mesh, out.source, radius).band.count();
      out.radius = radius;
      radius *= 200000.0 / static_cast<double>(std::max<std::int64_t>(out.band, 1));
    }
    return out;
  }();
  return input;
}

}  // namespace tovrik::bench
