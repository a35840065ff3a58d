#pragma once
// Meshes broken the ways scans, files and other tools break them, for the tables that
// run every algorithm entry over all of them. Each is a few dozen triangles at most,
// around the unit cube, so that a whole table stays quick.
#include <cstdint>
#include <string>
#include <vector>

#include "tovrik/mesh.h"

namespace tovrik::testing {

struct BrokenMesh {
  std::string name;
  Mesh mesh;
};

// In this order: empty, one triangle, all degenerate, duplicate triangles, duplicate
// vertices (a soup), five triangles on one edge, a pinched vertex, flipped halves, a
// NaN coordinate on an open rim, an infinite coordinate on a closed cube, far from
// the origin (1e12), unreferenced vertices, a vertex id of −1, a vertex id of 2^40, a
// doubled triangle (zero volume), a 1e-9 gap, coincident cubes, nested cubes, an open
// sheet, a Möbius strip.
std::vector<BrokenMesh> broken_meshes();

// `triangles` separate triangles with three points each, scattered in the unit cube.
Mesh triangle_soup(std::int64_t triangles, std::uint64_t seed = 1);

// An open, non-orientable strip of 2·segments triangles with a half twist.
Mesh mobius_strip(int segments = 12);

}  // namespace tovrik::testing
