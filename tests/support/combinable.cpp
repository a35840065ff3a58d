/*
 * Tests a mesh by inspection and then by use, as an operand of a union whose result must again be
 * solid.
 */
#include "support/combinable.h"

#include <exception>

#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "tovrik/booleans.h"
#include "tovrik/kernel_cgal.h"

namespace tovrik::testing {

void expect_combinable(vtkPolyData* mesh, const Eigen::Vector3d& at, double size, const std::string& what) {
  const SolidCheck check = check_solid(mesh);
  EXPECT_TRUE(check.ok()) << what << ": " << (check.problems.empty() ? "" : check.problems.front());
  const MeshBuffers b = to_buffers(mesh);
  EXPECT_TRUE(kernel::kernel_self_intersections(b.points, b.triangles).empty()) << what;
  MeshBuffers box = to_buffers(closed_cube(size));
  // closed_cube has its lowest corner at the origin, so that corner moves to `at` minus half the
  // size.
  box.points.rowwise() += (at.array() - 0.5 * size).matrix().transpose();
  try {
    const BooleanResult again = boolean(b, box, Operation::UNION);
    EXPECT_TRUE(check_solid(again.mesh).ok()) << what;
  } catch (const std::exception& e) {
    // A refused union counts as a failure of this mesh, and the calling test runs on.
    ADD_FAILURE() << what << ": " << e.what();
  }
}

}  // namespace tovrik::testing
