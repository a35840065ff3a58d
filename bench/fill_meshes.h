#pragma once
// Shared inputs of the fill benchmarks: a closed wavy rim of scan-like points for
// the least-area patch (the same rim in both benchmark executables), and a large
// scan-like stone with many small holes.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tovrik/corpus.h"
#include "tovrik/mesh.h"

// `count` points around a circle of radius 10, rising and falling by ±0.5 five
// times per turn, each moved by up to ±0.05 on every axis (fixed seed).
inline tovrik::PointArray wavy_rim(std::int64_t count) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> jitter(-0.05, 0.05);
  tovrik::PointArray points(count, 3);
  for (std::int64_t i = 0; i < count; ++i) {
    const double a = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(count);
    points.row(i) << 10.0 * std::cos(a) + jitter(random), 10.0 * std::sin(a) + jitter(random),
        0.5 * std::sin(5.0 * a) + jitter(random);
  }
  return points;
}

// A scan-like stone of about 1,000,000 triangles (stone(1000, 0.0002, 5)) with
// `holes` small holes: the fans of that many vertices spread evenly over it removed.
inline tovrik::Mesh holed_stone(int holes) {
  const tovrik::MeshBuffers b = tovrik::to_buffers(tovrik::stone(1000, 0.0002, 5));
  const std::int64_t n = b.points.rows();
  std::vector<char> cut(static_cast<std::size_t>(n), 0);
  for (int k = 0; k < holes; ++k) cut[static_cast<std::size_t>(n / (2 * holes) + k * (n / holes))] = 1;
  std::vector<std::int64_t> keep;
  for (Eigen::Index f = 0; f < b.triangles.rows(); ++f) {
    bool hit = false;
    for (int c = 0; c < 3; ++c) hit |= cut[static_cast<std::size_t>(b.triangles(f, c))] != 0;
    if (!hit) keep.push_back(f);
  }
  tovrik::TriangleArray faces(static_cast<Eigen::Index>(keep.size()), 3);
  for (std::size_t i = 0; i < keep.size(); ++i)
    faces.row(static_cast<Eigen::Index>(i)) = b.triangles.row(keep[i]);
  return tovrik::mesh_from_buffers(b.points, faces);
}
