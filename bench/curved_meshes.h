#pragma once
// The mesh of the curved-fill benchmarks: a 200,000-triangle scan-like sphere
// (radius 50, every vertex moved radially by up to ±0.1%) with one hole of about
// 600 rim edges cut on its side, away from the poles. Shared by the benchmark
// executables, so each builds the same mesh.
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "support/fixtures.h"
#include "tovrik/mesh.h"
#include "tovrik/topology.h"

namespace tovrik::bench {

struct HoledSphere {
  Mesh mesh;
  std::int64_t rim_edges = 0;
};

// The triangles whose centroid lies within `angle` of the axis are removed; the
// angle is searched so that the rim has about `edges` edges and is one clean loop.
inline HoledSphere cut_sphere(long triangles, std::int64_t edges) {
  MeshBuffers b = to_buffers(tovrik::testing::large_sphere(triangles));
  std::mt19937 random(7);
  std::uniform_real_distribution<double> noise(-0.001, 0.001);
  for (Eigen::Index i = 0; i < b.points.rows(); ++i) b.points.row(i) *= 1.0 + noise(random);
  const Eigen::RowVector3d axis = Eigen::RowVector3d(1.0, 0.3, 0.2).normalized();
  std::vector<double> cosine(static_cast<std::size_t>(b.triangles.rows()));
  for (Eigen::Index t = 0; t < b.triangles.rows(); ++t) {
    const Eigen::RowVector3d c =
        (b.points.row(b.triangles(t, 0)) + b.points.row(b.triangles(t, 1)) + b.points.row(b.triangles(t, 2))) / 3;
    cosine[static_cast<std::size_t>(t)] = c.normalized().dot(axis);
  }
  auto cut = [&](double angle, std::int64_t& rim, bool& clean) {
    const double limit = std::cos(angle);
    std::vector<Eigen::Index> kept;
    for (Eigen::Index t = 0; t < b.triangles.rows(); ++t)
      if (cosine[static_cast<std::size_t>(t)] <= limit) kept.push_back(t);
    TriangleArray faces(static_cast<Eigen::Index>(kept.size()), 3);
    for (std::size_t i = 0; i < kept.size(); ++i) faces.row(static_cast<Eigen::Index>(i)) = b.triangles.row(kept[i]);
    const EdgeStats stats = edge_stats(faces, b.points.rows());
    rim = stats.boundary.rows();
    std::vector<int> degree(static_cast<std::size_t>(b.points.rows()), 0);
    for (Eigen::Index e = 0; e < stats.boundary.rows(); ++e) {
      ++degree[static_cast<std::size_t>(stats.boundary(e, 0))];
      ++degree[static_cast<std::size_t>(stats.boundary(e, 1))];
    }
    clean = std::all_of(degree.begin(), degree.end(), [](int d) { return d == 0 || d == 2; });
    return faces;
  };
  double lo = 0.01, hi = 1.2;
  for (int step = 0; step < 40; ++step) {
    const double mid = (lo + hi) / 2;
    std::int64_t rim = 0;
    bool clean = false;
    cut(mid, rim, clean);
    (rim < edges ? lo : hi) = mid;
  }
  // From there, the nearest angle whose rim is one clean loop.
  for (int step = 0; step < 2000; ++step) {
    const double angle = lo + (step % 2 == 0 ? 1 : -1) * (step / 2) * 1e-5;
    std::int64_t rim = 0;
    bool clean = false;
    TriangleArray faces = cut(angle, rim, clean);
    if (clean) {
      // Only the points the triangles use.
      std::vector<std::int64_t> id(static_cast<std::size_t>(b.points.rows()), -1);
      std::int64_t used = 0;
      for (Eigen::Index t = 0; t < faces.rows(); ++t)
        for (int j = 0; j < 3; ++j) {
          std::int64_t& v = id[static_cast<std::size_t>(faces(t, j))];
          if (v < 0) v = used++;
        }
      PointArray points(used, 3);
      for (Eigen::Index i = 0; i < b.points.rows(); ++i)
        if (id[static_cast<std::size_t>(i)] >= 0) points.row(id[static_cast<std::size_t>(i)]) = b.points.row(i);
      for (Eigen::Index t = 0; t < faces.rows(); ++t)
        for (int j = 0; j < 3; ++j) faces(t, j) = id[static_cast<std::size_t>(faces(t, j))];
      HoledSphere out{mesh_from_buffers(points, faces), rim};
      prepare_for_sharing(out.mesh);
      return out;
    }
  }
  return {};
}

inline const HoledSphere& holed_sphere() {
  static const HoledSphere sphere = cut_sphere(200'000, 600);
  return sphere;
}

}  // namespace tovrik::bench
