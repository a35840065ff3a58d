#pragma once
// The mesh and plane of the cut benchmarks: a 200,000-triangle closed scan-like
// mesh (a sphere of radius 50, every vertex moved radially by up to ±0.25) and a
// tilted plane through it.
#include "tovrik/cut.h"
#include "tovrik/mesh.h"

const tovrik::Mesh& noisy_sphere();
const tovrik::CutPlane& tilted_plane();
