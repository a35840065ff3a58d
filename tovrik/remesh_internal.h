#pragma once
// The remesh unit's own steps, declared for its two sources (remesh.cpp with the
// whole-mesh remesh, remesh_patch.cpp with the patch remesh), for its tests and for
// the remesh benchmarks: the sizes and the size test, the edge statistics, the
// refused result and the carrying of per-vertex data. The unit's interface is
// remesh.h; nothing here is for the panels.
#include <cstdint>
#include <string>
#include <utility>

#include <Eigen/Core>

#include "tovrik/remesh.h"

namespace tovrik {

// The sizes of a remesh of a surface of this area, input triangle and vertex count
// at edge length L.
struct RemeshSizes {
  // max(⌊min(T / 2, 2^62)⌋, 4), T = area / (√3/4 · L²).
  std::int64_t clusters = 4;
  // ⌊min(T, 2^62)⌋.
  std::int64_t triangles = 0;
  // The triangles the clustering works on: n_cells, times 4 per subdivision level
  // when there are more than a quarter as many clusters as vertices (saturating at
  // 2^62).
  std::int64_t working = 0;
};
RemeshSizes _sizes(double area, std::int64_t n_cells, std::int64_t n_points, double edge_length);

// The subdivision levels the clustering needs for this many clusters on this many
// vertices, so that each cluster gets at least four: ⌈log2(clusters / max(n_points,
// 1)) / 2⌉ + 1 when clusters > n_points / 4, else 0.
int _subdivision_levels(std::int64_t clusters, std::int64_t n_points);

// The most triangles the clustering may split a surface of n_cells triangles into
// for this many clusters: the copy subdivided `levels` times that the size test
// counts, but at least four times the surface and 32 per cluster (so that regions of
// large triangles beside fine ones can still be split), within the working limit
// (never below the surface itself).
std::int64_t _working_budget(std::int64_t n_cells, std::int64_t clusters, int levels);

// The refusal text of a remesh that would be too large ("the edge length is too
// small: …" with the shortest length that passes both limits), or "" when it fits.
// With n_cells 0 and n_points 1 only the result limit applies.
std::string _size_error(double area, std::int64_t n_cells, std::int64_t n_points, double edge_length);

// (mean, population standard deviation / mean) of edge lengths; (0, 0) for none.
std::pair<double, double> _edge_statistics(const Eigen::VectorXd& lengths);

// A refused result: a deep copy of the mesh, both counts its triangle count, zero
// statistics and the error text.
RemeshResult _refused(vtkPolyData* mesh, const std::string& error);

// Gives every vertex of `target` the per-vertex values of the nearest vertex of
// `source`, for every per-vertex array of `source`, element types and the texture
// coordinate designation kept. Nothing when `source` has no per-vertex arrays.
void _carry_point_data(vtkPolyData* source, vtkPolyData* target);

}  // namespace tovrik
