/*
 * Each builder fills a table of points and a table of triangles indexing into it, wound
 * counter-clockwise as seen from outside, and passes both to mesh_from_buffers. make_shape checks
 * the sizes a kind needs, then picks the builder. shape_name formats the same settings into a name
 * and refuses unknown kinds through label_of, but does not check sizes.
 */
#include "tovrik/primitives.h"

#include <cmath>
#include <stdexcept>

#include "tovrik/numbers.h"

namespace tovrik {

namespace {
const char* label_of(std::string_view kind) {
  for (const ShapeKind& shape : SHAPES)
    if (kind == shape.key) return shape.label;
  // A null label marks an unknown kind; shape_name has to test for it before building its text.
  return nullptr;
}

Mesh box(double width, double depth, double height) {
  const double x = width / 2, y = depth / 2;
  PointArray p(8, 3);
  p << -x, -y, 0, x, -y, 0, x, y, 0, -x, y, 0,  //
      -x, -y, height, x, -y, height, x, y, height, -x, y, height;
  // Neighbouring faces run along their shared edge in opposite directions, which keeps the winding
  // consistent; reordering one row would turn that triangle inwards.
  TriangleArray t(12, 3);
  t << 0, 2, 1, 0, 3, 2,  // bottom, facing −Z
      4, 5, 6, 4, 6, 7,   // top, +Z
      0, 1, 5, 0, 5, 4,   // −Y
      2, 3, 7, 2, 7, 6,   // +Y
      1, 2, 6, 1, 6, 5,   // +X
      3, 0, 4, 3, 4, 7;   // −X
  return mesh_from_buffers(p, t);
}

// Rim vertices 0…n−1 at the bottom and n…2n−1 at the top, then the two end centres.
Mesh cylinder(double diameter, double height, int segments) {
  const int n = std::max(segments, 3);
  const double r = diameter / 2;
  PointArray p(2 * n + 2, 3);
  for (int j = 0; j < n; ++j) {
    const double phi = 2 * M_PI * j / n;
    const double x = r * std::cos(phi), y = r * std::sin(phi);
    p.row(j) << x, y, 0;
    p.row(n + j) << x, y, height;
  }
  const std::int64_t bottom = 2 * n, top = 2 * n + 1;
  p.row(bottom) << 0, 0, 0;
  p.row(top) << 0, 0, height;
  TriangleArray t(4 * n, 3);
  for (std::int64_t j = 0; j < n; ++j) {
    // The last segment wraps to the first rim vertex: with n = 3, j = 2 gives k = 0, which closes
    // the side.
    const std::int64_t k = (j + 1) % n;
    t.row(4 * j) << j, k, n + k;
    t.row(4 * j + 1) << j, n + k, n + j;
    t.row(4 * j + 2) << bottom, k, j;
    t.row(4 * j + 3) << top, n + j, n + k;
  }
  return mesh_from_buffers(p, t);
}

// Latitude-longitude sphere: s a multiple of 4, so there is an equator ring and
// meridians on the X and Y axes and the extent equals the diameter exactly.
Mesh sphere(double diameter, int segments) {
  // Integer division rounds down, so 30 segments become 28, and 5 become 4 and are then raised to
  // 8.
  const int s = std::max(segments / 4 * 4, 8);
  const int bands = s / 2;
  // The poles are single points, not rings. With s = 8 there are 4 bands and 3 rings, giving 26
  // points and 48 triangles.
  const int rings = bands - 1;
  const double r = diameter / 2;
  PointArray p(2 + rings * s, 3);
  p.row(0) << 0, 0, r;
  for (int i = 0; i < rings; ++i) {
    const double theta = M_PI * (i + 1) / bands;
    for (int j = 0; j < s; ++j) {
      const double phi = 2 * M_PI * j / s;
      p.row(1 + i * s + j) << r * std::sin(theta) * std::cos(phi),
          r * std::sin(theta) * std::sin(phi), r * std::cos(theta);
    }
  }
  const std::int64_t south = 1 + static_cast<std::int64_t>(rings) * s;
  p.row(south) << 0, 0, -r;
  // Exact values on the axes, so the extent is the diameter to the last bit.
  for (int i = 0; i < rings; ++i) {
    if (2 * (i + 1) == bands) {
      for (int j = 0; j < s; ++j) p(1 + i * s + j, 2) = 0.0;
    }
  }
  // The sphere is lifted onto Z = 0 only after the equator was set to exactly 0, so that ring ends
  // at exactly r.
  p.col(2).array() += r;
  auto at = [&](int i, int j) -> std::int64_t { return 1 + static_cast<std::int64_t>(i) * s + (j % s); };
  TriangleArray t(2 * s * rings, 3);
  Eigen::Index k = 0;
  for (int j = 0; j < s; ++j) {
    t.row(k++) << 0, at(0, j), at(0, j + 1);
    t.row(k++) << south, at(rings - 1, j + 1), at(rings - 1, j);
    for (int i = 0; i + 1 < rings; ++i) {
      const std::int64_t a = at(i, j), b = at(i, j + 1), c = at(i + 1, j), d = at(i + 1, j + 1);
      t.row(k++) << a, c, d;
      t.row(k++) << a, d, b;
    }
  }
  return mesh_from_buffers(p, t);
}
}  // namespace

Mesh make_shape(std::string_view kind, const ShapeSize& size) {
  const bool needs_height = kind == BOX || kind == CYLINDER;
  // The negated comparisons also refuse NaN, which a plain "<= 0" test would let through.
  if (!(size.width > 0) || (kind == BOX && !(size.depth > 0)) || (needs_height && !(size.height > 0)))
    throw std::invalid_argument("Every size must be larger than zero");
  if (kind == BOX) return box(size.width, size.depth, size.height);
  if (kind == CYLINDER) return cylinder(size.width, size.height, size.segments);
  if (kind == SPHERE) return sphere(size.width, size.segments);
  throw std::invalid_argument("Unknown shape: " + std::string(kind));
}

std::string shape_name(std::string_view kind, const ShapeSize& size, std::string_view unit) {
  const char* label = label_of(kind);
  if (!label) throw std::invalid_argument("Unknown shape: " + std::string(kind));
  std::string dims = format_g(size.width);
  if (kind == BOX) dims += " × " + format_g(size.depth) + " × " + format_g(size.height);
  if (kind == CYLINDER) dims += " × " + format_g(size.height);
  return std::string(label) + " " + dims + " " + std::string(unit);
}

}  // namespace tovrik
