#pragma once
// CGAL's isotropic remeshing of plain buffers, for anchors that time it beside our
// remesh in the same run.
#include <cstdint>

#include "tovrik/mesh.h"

namespace tovrik::bench {

struct IsotropicRun {
  // The remeshed surface (live elements renumbered in order).
  MeshBuffers mesh;
  // Seconds spent in isotropic_remeshing alone (building the surface not counted).
  double seconds = 0.0;
  // Input triangles the surface mesh could not take (non-manifold or inconsistently
  // wound against their neighbours); the rest was remeshed.
  std::int64_t dropped = 0;
};

// isotropic_remeshing with `iterations` iterations to `length`, over all faces.
IsotropicRun isotropic_remesh(const MeshBuffers& input, double length, int iterations = 3);

}  // namespace tovrik::bench
