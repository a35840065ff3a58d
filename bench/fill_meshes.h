#pragma once
// Shared inputs of the fill benchmarks: a closed wavy rim of scan-like points for
// the least-area patch (the same rim in both benchmark executables).
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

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
