#pragma once
// The meshes of the remesh benchmarks, shared by ours and the CGAL anchor so that
// both remesh exactly the same input.
#include <cmath>
#include <random>

#include "tovrik/mesh.h"
#include "tovrik/remesh.h"

namespace remesh_bench {

// The icosahedron about the origin (corners at distance √(1 + φ²)), its faces
// outward-facing.
struct Icosahedron {
  tovrik::PointArray corners;
  tovrik::TriangleArray faces;
};
inline Icosahedron icosahedron() {
  const double t = (1.0 + std::sqrt(5.0)) / 2.0;
  Icosahedron ico;
  ico.corners.resize(12, 3);
  ico.corners << -1, t, 0, 1, t, 0, -1, -t, 0, 1, -t, 0, 0, -1, t, 0, 1, t, 0, -1, -t, 0, 1, -t, t, 0, -1, t, 0, 1,
      -t, 0, -1, -t, 0, 1;
  ico.faces.resize(20, 3);
  ico.faces << 0, 11, 5, 0, 5, 1, 0, 1, 7, 0, 7, 10, 0, 10, 11, 1, 5, 9, 5, 11, 4, 11, 10, 2, 10, 7, 6, 7, 1, 8, 3, 9,
      4, 3, 4, 2, 3, 2, 6, 3, 6, 8, 3, 8, 9, 4, 9, 5, 2, 4, 11, 6, 2, 10, 8, 6, 7, 9, 8, 1;
  return ico;
}

// A torus of about 500,000 triangles (radii 50 and 17.5) with every vertex moved a
// little along the surface and off it, so that its triangles are uneven and its
// surface is noisy as a scan's is; unlike a UV sphere it has no poles where hundreds
// of slivers meet.
inline const tovrik::Mesh& scan_like() {
  static tovrik::Mesh mesh = [] {
    constexpr int rings = 1000, sides = 250;
    constexpr double big = 50.0, small = 17.5;
    const double tau = 2.0 * std::acos(-1.0);
    tovrik::MeshBuffers b;
    b.points.resize(rings * sides, 3);
    b.triangles.resize(2 * rings * sides, 3);
    for (int i = 0; i < rings; ++i)
      for (int j = 0; j < sides; ++j) {
        const double u = tau * i / rings, v = tau * j / sides;
        b.points.row(i * sides + j) << (big + small * std::cos(v)) * std::cos(u),
            (big + small * std::cos(v)) * std::sin(u), small * std::sin(v);
        const int a = i * sides + j, c = ((i + 1) % rings) * sides + (j + 1) % sides;
        b.triangles.row(2 * (i * sides + j)) << a, ((i + 1) % rings) * sides + j, c;
        b.triangles.row(2 * (i * sides + j) + 1) << a, c, i * sides + (j + 1) % sides;
      }
    std::mt19937 random(23);
    std::uniform_real_distribution<double> off(-0.1, 0.1), along(-0.25, 0.25);
    const double spacing = tovrik::edge_lengths(b.points, b.triangles).mean();
    for (Eigen::Index i = 0; i < b.points.rows(); ++i) {
      const Eigen::Vector3d p = b.points.row(i);
      const Eigen::Vector3d axis = Eigen::Vector3d(p.x(), p.y(), 0.0).normalized() * big;
      const Eigen::Vector3d n = (p - axis).normalized();
      const Eigen::Vector3d t1 = n.unitOrthogonal(), t2 = n.cross(t1);
      b.points.row(i) = (p + spacing * (along(random) * t1 + along(random) * t2 + off(random) * n)).transpose();
    }
    tovrik::Mesh m = tovrik::mesh_from_buffers(b);
    tovrik::prepare_for_sharing(m);
    return m;
  }();
  return mesh;
}

// The target length: the scan's mean edge.
inline double scan_length() {
  static const double length = tovrik::edge_lengths(scan_like()).mean();
  return length;
}

}  // namespace remesh_bench
