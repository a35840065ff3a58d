#pragma once
// Real scans for the benchmarks, from the shared test data: the Stanford bunny as
// scanned (69,451 triangles, open at its base) and refined by midpoint subdivision
// to scan sizes, and any mesh as the triangle soup an STL file stores.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "support/fixtures.h"
#include "tovrik/geometry.h"
#include "tovrik/mesh.h"

namespace tovrik::bench {

// Every triangle cut into four at its edge midpoints, `levels` times (each edge's
// midpoint is one new vertex shared by its triangles, so the surface stays as
// connected and as open as it was).
inline MeshBuffers subdivided(MeshBuffers mesh, int levels) {
  for (int level = 0; level < levels; ++level) {
    std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> middle;
    const Eigen::Index n = mesh.points.rows(), m = mesh.triangles.rows();
    std::vector<Eigen::RowVector3d> added;
    auto mid = [&](std::int64_t a, std::int64_t b) {
      const auto key = std::minmax(a, b);
      auto [it, fresh] = middle.emplace(key, n + static_cast<std::int64_t>(added.size()));
      if (fresh) added.push_back(0.5 * (mesh.points.row(a) + mesh.points.row(b)));
      return it->second;
    };
    TriangleArray faces(4 * m, 3);
    for (Eigen::Index t = 0; t < m; ++t) {
      const std::int64_t a = mesh.triangles(t, 0), b = mesh.triangles(t, 1), c = mesh.triangles(t, 2);
      const std::int64_t ab = mid(a, b), bc = mid(b, c), ca = mid(c, a);
      faces.row(4 * t) << a, ab, ca;
      faces.row(4 * t + 1) << ab, b, bc;
      faces.row(4 * t + 2) << ca, bc, c;
      faces.row(4 * t + 3) << ab, bc, ca;
    }
    mesh.points.conservativeResize(n + static_cast<Eigen::Index>(added.size()), 3);
    for (std::size_t i = 0; i < added.size(); ++i) mesh.points.row(n + static_cast<Eigen::Index>(i)) = added[i];
    mesh.triangles = std::move(faces);
  }
  return mesh;
}

// The bunny refined `levels` times (69,451 × 4^levels triangles), or none when the
// shared data is not there.
inline std::optional<MeshBuffers> bunny(int levels = 0) {
  const auto path = tovrik::testing::data_file("stanford-bunny.obj");
  if (!path) return std::nullopt;
  return subdivided(to_buffers(load_surface(*path)), levels);
}

// A named scan of a benchmark's list.
struct Scan {
  std::string name;
  Mesh mesh;
};

// The mesh scaled about its box's lowest corner so that its longest side is 100.
inline Mesh at_100_mm(vtkPolyData* mesh) {
  MeshBuffers b = to_buffers(mesh);
  const Eigen::RowVector3d low = b.points.colwise().minCoeff();
  const double longest = (b.points.colwise().maxCoeff() - low).maxCoeff();
  b.points.rowwise() -= low;
  b.points *= 100.0 / longest;
  return mesh_from_buffers(b);
}

// Every triangle on its own three points, as an STL file stores a mesh.
using tovrik::testing::soup_of;

}  // namespace tovrik::bench
