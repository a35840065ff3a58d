#pragma once
// The promise every closed result keeps, as the tests check it: it can be combined
// again.
#include <string>

#include <Eigen/Core>

#include "tovrik/mesh.h"

namespace tovrik::testing {

// Adds a test failure, named `what`, unless the mesh is a valid Boolean input:
// check_solid accepts it, the kernel's own exact test finds no crossing or flat
// triangle, and a cube of side `size` centred at `at` unites with it into a mesh
// that check_solid accepts again.
void expect_combinable(vtkPolyData* mesh, const Eigen::Vector3d& at, double size, const std::string& what);

}  // namespace tovrik::testing
