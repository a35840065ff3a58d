#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <random>
#include <string>

#include <Eigen/Geometry>

#include "support/fixtures.h"
#include "tovrik/kernel_cgal_internal.h"

using namespace tovrik;
using namespace tovrik::kernel;

namespace {

MeshBuffers cube(double size, double x = 0, double y = 0, double z = 0) {
  MeshBuffers b = to_buffers(tovrik::testing::closed_cube(size));
  b.points.col(0).array() += x;
  b.points.col(1).array() += y;
  b.points.col(2).array() += z;
  return b;
}

// A cube whose faces are grids of steps × steps cells, so that a solid meeting it
// near one place comes near few of its triangles.
MeshBuffers tiled_cube(double size, int steps, double x = 0, double y = 0, double z = 0) {
  const auto cuts = [&](double at) {
    std::vector<double> c;
    for (int i = 0; i <= steps; ++i) c.push_back(at + size * i / steps);
    return c;
  };
  return to_buffers(tovrik::testing::gridded_box(cuts(x), cuts(y), cuts(z)));
}

Manifold solid(const MeshBuffers& b) { return Manifold(b.points, b.triangles); }

MeshBuffers ball(int segments, double radius, double x = 0, double y = 0, double z = 0) {
  MeshBuffers b = to_buffers(tovrik::testing::sphere(segments, radius));
  b.points.rowwise() += Eigen::RowVector3d(x, y, z);
  return b;
}

// The buffers turned about the origin by `angle` about `axis`, then moved.
MeshBuffers turned(MeshBuffers b, double angle, const Eigen::Vector3d& axis, const Eigen::Vector3d& shift) {
  const Eigen::Matrix3d turn = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
  for (Eigen::Index v = 0; v < b.points.rows(); ++v)
    b.points.row(v) = (turn * b.points.row(v).transpose() + shift).transpose();
  return b;
}

// Each triangle of a solid as its corners' coordinates in the triangle's own turn,
// from the corner that gives the smallest row, followed by its original id; sorted, so that solids
// with the same triangles in any order and numbering compare equal, bit for bit.
std::vector<std::array<double, 10>> triangle_set(const Manifold& m) {
  const Runs r = m.runs();
  const PointArray& p = r.surface.points();
  const TriangleArray& f = r.surface.faces();
  std::vector<std::array<double, 10>> out;
  for (std::size_t run = 0; run + 1 < r.start.size(); ++run)
    for (std::int64_t t = r.start[run]; t < r.start[run + 1]; ++t) {
      std::array<double, 10> row, turn;
      for (int j = 0; j < 3; ++j)
        for (int c = 0; c < 3; ++c) row[3 * j + c] = p(f(t, j), c);
      row[9] = turn[9] = static_cast<double>(r.original_id[run]);
      for (int first = 1; first < 3; ++first) {
        for (int j = 0; j < 9; ++j) turn[j] = p(f(t, (first + j / 3) % 3), j % 3);
        row = std::min(row, turn);
      }
      out.push_back(row);
    }
  std::sort(out.begin(), out.end());
  return out;
}

// Passes when both solids have the same triangles; otherwise names a few that only one has.
::testing::AssertionResult same_triangles(const Manifold& got, const Manifold& expected) {
  const auto g = triangle_set(got), e = triangle_set(expected);
  std::vector<std::array<double, 10>> only_got, only_expected;
  std::set_difference(g.begin(), g.end(), e.begin(), e.end(), std::back_inserter(only_got));
  std::set_difference(e.begin(), e.end(), g.begin(), g.end(), std::back_inserter(only_expected));
  if (only_got.empty() && only_expected.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << only_got.size() << " of " << g.size() << " triangles not expected, " << only_expected.size() << " of "
          << e.size() << " expected missing";
  for (const auto* rows : {&only_got, &only_expected})
    for (std::size_t i = 0; i < std::min<std::size_t>(rows->size(), 3); ++i) {
      failure << (rows == &only_got ? "\n  extra:" : "\n  missing:");
      for (double x : (*rows)[i]) failure << ' ' << x;
    }
  return failure;
}

// Whether two solids hold the same points and triangles in the same order, with the
// same original ids. (The local corefinement numbers its result the same way each
// time; the full call's numbering of a union can change from call to call.)
bool same_numbering(const Manifold& a, const Manifold& b) {
  const Runs x = a.runs(), y = b.runs();
  return x.surface.points() == y.surface.points() && x.surface.faces() == y.surface.faces() && x.start == y.start &&
         x.original_id == y.original_id;
}

const char* op_name(OpType op) {
  return op == OpType::Add ? "union" : op == OpType::Subtract ? "difference" : "intersection";
}

}  // namespace

TEST(Kernel, StatusOfInputs) {
  MeshBuffers nan = cube(1);
  nan.points(3, 1) = std::nan("");
  MeshBuffers out_of_range = cube(1);
  out_of_range.triangles(0, 0) = 8;
  struct Case {
    const char* what;
    MeshBuffers mesh;
    Status status;
  } cases[] = {
      {"closed", cube(1), Status::NoError},
      {"open", to_buffers(tovrik::testing::open_cube()), Status::NotManifold},
      {"fin", to_buffers(tovrik::testing::fin()), Status::NotManifold},
      {"nan", nan, Status::NonFiniteVertex},
      {"index", out_of_range, Status::VertexOutOfBounds},
  };
  for (const Case& c : cases) EXPECT_EQ(status_name(solid(c.mesh).status()), status_name(c.status)) << c.what;
  EXPECT_TRUE(Manifold().is_empty());
}

TEST(Kernel, BatchOperationsCarryOriginalIdsAndKeepUntouchedVertices) {
  const MeshBuffers big = cube(4), hole = cube(2, 1, 1, -1), other = cube(1, 1.5, 1.5, 3.5);
  const Manifold a = solid(big).as_original(), b = solid(hole).as_original(), c = solid(other).as_original();
  EXPECT_NE(a.original_id(), b.original_id());
  EXPECT_EQ(solid(big).original_id(), -1);
  const Manifold r = Manifold::batch_boolean({a, b, c}, OpType::Subtract);
  ASSERT_EQ(r.status(), Status::NoError);
  EXPECT_NEAR(r.volume(), 64.0 - 4.0 - 0.5, 1e-9);
  const MeshGL64 gl = r.get_mesh_gl64();
  ASSERT_EQ(gl.run_index.size(), gl.run_original_id.size() + 1);
  EXPECT_EQ(gl.run_index.back(), static_cast<std::uint64_t>(3 * gl.tri_verts.rows()));
  std::vector<std::int64_t> ids = gl.run_original_id;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{a.original_id(), b.original_id(), c.original_id()}));
  // The corners of the big cube that no cut reached come back bit for bit.
  int kept = 0;
  for (Eigen::Index v = 0; v < 8; ++v)
    for (Eigen::Index w = 0; w < gl.vert_properties.rows(); ++w)
      if ((gl.vert_properties.row(w).array() == big.points.row(v).array()).all()) ++kept;
  EXPECT_EQ(kept, 8);
  EXPECT_NEAR(Manifold::batch_boolean({a, b}, OpType::Intersect).volume(), 4.0, 1e-9);
  EXPECT_NEAR(Manifold::batch_boolean({a, b, c}, OpType::Add).volume(), 64.0 + 4.0 + 0.5, 1e-9);
  EXPECT_NEAR(r.surface_area(), Manifold::batch_boolean({r}, OpType::Add).surface_area(), 0.0);
}

TEST(Kernel, FailuresHaveNamedStatuses) {
  // Cubes sharing only an edge.
  const Manifold edge = Manifold::batch_boolean({solid(cube(1)), solid(cube(1, 1, 1))}, OpType::Add);
  EXPECT_EQ(status_name(edge.status()), "NonManifoldResult");
  EXPECT_TRUE(edge.is_empty());
  // An input that crosses itself where the other solid meets it.
  MeshBuffers two = cube(2);
  const MeshBuffers second = cube(2, 1, 1, 1);
  two.points.conservativeResize(16, 3);
  two.points.bottomRows(8) = second.points;
  two.triangles.conservativeResize(24, 3);
  two.triangles.bottomRows(12) = second.triangles.array() + 8;
  const Manifold crossing = Manifold::batch_boolean({solid(two), solid(cube(2, 0.5, 0.5, 0.5))}, OpType::Add);
  EXPECT_EQ(status_name(crossing.status()), "SelfIntersection");
  // A failed input propagates.
  const Manifold open(to_buffers(tovrik::testing::open_cube()).points, to_buffers(tovrik::testing::open_cube()).triangles);
  EXPECT_EQ(Manifold::batch_boolean({solid(cube(1)), open}, OpType::Add).status(), Status::NotManifold);
}

TEST(ExactPredicates, TrianglesCrossOnlyWhereTheirInsidesMeet) {
  using V = Eigen::Vector3d;
  const V base[3] = {{0, 0, 0}, {4, 0, 0}, {0, 4, 0}};  // in the plane z = 0
  struct Case {
    const char* what;
    V other[3];
    bool cross;
  } cases[] = {
      {"an edge through the inside", {{1, 1, -1}, {1, 1.5, 1}, {1.5, 1, 1}}, true},
      {"an edge through the inside a hair from an edge", {{2, 1e-14, -1}, {2.1, 1e-14, 1}, {2, -1, 1}}, true},
      {"an edge exactly through an edge", {{2, 0, -1}, {2, 0, 1}, {2, -1, 0}}, false},
      {"resting on the inside with a corner", {{1, 1, 0}, {1, 2, 1}, {2, 1, 1}}, false},
      {"standing on the inside with an edge", {{1, 1, 0}, {2, 1, 0}, {1, 1, 1}}, false},
      {"edges meeting edges at both ends of the overlap", {{0.5, 0.5, 1}, {1.5, -0.5, -1}, {-0.5, 1.5, -1}}, true},
      {"above the plane", {{1, 1, 1e-300}, {2, 1, 1}, {1, 2, 1}}, false},
      {"sharing an edge, bent", {{4, 0, 0}, {0, 0, 0}, {1, 0, 1}}, false},
      {"sharing an edge, folded flat onto it", {{4, 0, 0}, {0, 0, 0}, {1, 1, 0}}, true},
      {"sharing an edge, flat beside it", {{4, 0, 0}, {0, 0, 0}, {1, -1, 0}}, false},
      {"sharing a corner, folded through it", {{0, 0, 0}, {1, 1, -1}, {0.1, 0.1, 1}}, true},
      {"sharing a corner, beside it in the plane", {{0, 0, 0}, {-1, 0.1, 0}, {-0.1, -1, 0}}, false},
      {"the same corners in another order", {{4, 0, 0}, {0, 4, 0}, {0, 0, 0}}, true},
      {"the same corners turned over", {{0, 0, 0}, {0, 4, 0}, {4, 0, 0}}, true},
      {"inside it in its plane", {{1, 1, 0}, {2, 1, 0}, {1, 2, 0}}, true},
      {"touching it at a corner in its plane", {{4, 0, 0}, {6, 0, 0}, {5, 1, 0}}, false},
      {"along an edge in its plane, outside", {{1, 0, 0}, {3, 0, 0}, {2, -1, 0}}, false},
      {"a flat sliver through the inside", {{1, 1, -1}, {1, 1, 0.5}, {1, 1, 1}}, true},
      {"a flat sliver lying in the plane across it", {{-1, 1, 0}, {1, 1, 0}, {5, 1, 0}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(triangles_cross(base, c.other), c.cross) << c.what;
    EXPECT_EQ(triangles_cross(c.other, base), c.cross) << c.what << " (swapped)";
  }
  EXPECT_TRUE(collinear(V(0, 0, 0), V(1, 1, 1), V(3, 3, 3)));
  EXPECT_TRUE(collinear(V(1, 2, 3), V(1, 2, 3), V(0, 5, 1)));
  EXPECT_FALSE(collinear(V(0, 0, 0), V(1, 1, 1), V(3, 3, 3 + 1e-15 * 3)));
}

TEST(Kernel, TouchingShellsCombineWhenTheCallerVouchesForThem) {
  // Two cubes that meet along the line x = y = 1 in one input, and a box across it.
  const MeshBuffers a = cube(1), b = cube(1, 1, 1);
  const Manifold touching = Manifold::compose({solid(a).as_original(), solid(b).as_original()});
  EXPECT_NEAR(touching.volume(), 2.0, 1e-12);
  const Manifold box = solid(cube(1, 0.5, 0.5, 0.25)).as_original();
  EXPECT_EQ(Manifold::batch_boolean({touching, box}, OpType::Add).status(), Status::SelfIntersection);
  const Manifold joined = Manifold::batch_boolean({touching, box}, OpType::Add, InputCheck::Trusted);
  ASSERT_EQ(joined.status(), Status::NoError);
  EXPECT_NEAR(joined.volume(), 2.0 + 1.0 - 2 * 0.25 * 0.75, 1e-12);
  // Far from the origin the volume keeps its digits, and so does that of parts far
  // apart, one at the origin and one 1e12 away.
  EXPECT_DOUBLE_EQ(solid(cube(16, 1e12, 1e12, 1e12)).volume(), 4096.0);
  const Manifold apart = Manifold::compose({solid(cube(1)).as_original(), solid(cube(2, 1e12, 1e12, 1e12)).as_original()});
  EXPECT_DOUBLE_EQ(apart.volume(), 9.0);
}

// The local corefinement cuts only the triangles near the other solid, classifies the
// patches itself and assembles the result; where it answers, it must give exactly the
// full call's triangles, and batch_boolean must take its answer.
TEST(LocalCorefinement, GivesTheFullCallsTrianglesWhereItAnswers) {
  // A sphere with a cavity: two shells, each cut by the rod.
  MeshBuffers cavity = ball(14, 0.6, 0.01, 0.02, 0.03);
  cavity.triangles.col(1).swap(cavity.triangles.col(2));
  const MeshBuffers hollow = tovrik::testing::joined({ball(18, 1.0, 0.01, 0.02, 0.03), cavity});
  // The rod's box, long and thin, turned a little so that nothing lines up.
  MeshBuffers rod = cube(1);
  rod.points.col(0).array() = rod.points.col(0).array() * 3.0 - 1.5;
  rod.points.col(1).array() = rod.points.col(1).array() * 0.3 - 0.15;
  rod.points.col(2).array() = rod.points.col(2).array() * 0.25 - 0.125;
  rod = turned(rod, 0.2, {0.3, 1, 0.7}, {0.013, 0.05, -0.021});
  struct Case {
    const char* what;
    MeshBuffers a, b;
  } cases[] = {
      {"offset spheres", ball(24, 50.0), ball(24, 50.0, 25.0)},
      // Here edges pass through vertices and vertices lie on the other surface.
      {"spheres whose seams cross at vertices", ball(20, 1.0), ball(20, 1.0, 0.5)},
      {"a box and a sphere through one of its corners", cube(2), ball(16, 0.8, 1.7, 1.9, 1.85)},
      {"two turned boxes", tiled_cube(2, 8), turned(tiled_cube(2, 8), 0.7, {1, 2, 3}, {1.9, 1.4, 1.3})},
      {"a rod through a sphere", ball(24, 1.0), rod},
      {"a rod through both walls of a hollow sphere", hollow, rod},
  };
  for (const Case& c : cases) {
    const Manifold a = solid(c.a).as_original(), b = solid(c.b).as_original();
    for (OpType op : {OpType::Add, OpType::Subtract, OpType::Intersect}) {
      const std::optional<Manifold> local = ManifoldInternals::local_boolean(a, b, op);
      ASSERT_TRUE(local.has_value()) << c.what << ", " << op_name(op);
      const Manifold full = ManifoldInternals::full_boolean(a, b, op);
      ASSERT_EQ(full.status(), Status::NoError) << c.what << ", " << op_name(op);
      EXPECT_TRUE(same_triangles(*local, full)) << c.what << ", " << op_name(op);
      EXPECT_EQ(local->surface().vertex_count(), full.surface().vertex_count()) << c.what << ", " << op_name(op);
      // The same triangles in another order: the volume's sum may differ in its last bits.
      EXPECT_NEAR(local->volume(), full.volume(), 1e-12 * std::abs(full.volume())) << c.what << ", " << op_name(op);
      EXPECT_TRUE(same_triangles(Manifold::batch_boolean({a, b}, op), full)) << c.what << ", " << op_name(op);
    }
  }
  // A result goes on into the next Boolean the same way.
  const Manifold a = solid(ball(24, 50.0)).as_original(), b = solid(ball(24, 50.0, 25.0)).as_original();
  const std::optional<Manifold> both = ManifoldInternals::local_boolean(a, b, OpType::Add);
  ASSERT_TRUE(both.has_value());
  const Manifold c = solid(ball(12, 20.0, 37.5, 15.0, 40.0)).as_original();
  const std::optional<Manifold> local = ManifoldInternals::local_boolean(*both, c, OpType::Subtract);
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE(same_triangles(*local, ManifoldInternals::full_boolean(*both, c, OpType::Subtract)));
}

TEST(LocalCorefinement, LeavesEveryOtherCaseToTheFullCall) {
  struct Case {
    const char* what;
    MeshBuffers a, b;
  } cases[] = {
      {"boxes whose faces share planes", tiled_cube(1, 8), tiled_cube(1, 8, 0.75, 0.75, 0)},
      {"boxes touching along an edge", tiled_cube(1, 8), tiled_cube(1, 8, 1, 1, 0)},
      {"a box resting on a sphere's pole", ball(16, 1.0), cube(1, -0.5, -0.5, 1)},
      {"a shell away from the other solid",
       tovrik::testing::joined({ball(12, 1.0), ball(12, 1.0, 5)}), ball(12, 1.0, 0.5, 0.1, 0.2)},
      {"a sphere inside another", ball(16, 1.0), ball(12, 0.3, 0.1, 0.05, 0.02)},
  };
  for (const Case& c : cases) {
    const Manifold a = solid(c.a).as_original(), b = solid(c.b).as_original();
    for (OpType op : {OpType::Add, OpType::Subtract, OpType::Intersect}) {
      EXPECT_FALSE(ManifoldInternals::local_boolean(a, b, op).has_value()) << c.what << ", " << op_name(op);
      const Manifold full = ManifoldInternals::full_boolean(a, b, op);
      const Manifold taken = Manifold::batch_boolean({a, b}, op);
      EXPECT_EQ(status_name(taken.status()), status_name(full.status())) << c.what << ", " << op_name(op);
      EXPECT_TRUE(same_triangles(taken, full)) << c.what << ", " << op_name(op);
    }
  }
}

TEST(LocalCorefinement, LargeSolidsTakeItsAnswer) {
  const MeshBuffers sphere = to_buffers(tovrik::testing::large_sphere(65536));
  MeshBuffers moved = sphere;
  moved.points.col(0).array() += 25.0;
  const Manifold a = solid(sphere).as_original(), b = solid(moved).as_original();
  ASSERT_GE(a.num_tri() + b.num_tri(), LOCAL_COREFINEMENT_MIN_TRIANGLES);
  std::vector<std::vector<char>> held;
  for (OpType op : {OpType::Add, OpType::Subtract, OpType::Intersect}) {
    const std::optional<Manifold> local = ManifoldInternals::local_boolean(a, b, op);
    ASSERT_TRUE(local.has_value()) << op_name(op);
    EXPECT_TRUE(same_triangles(*local, ManifoldInternals::full_boolean(a, b, op))) << op_name(op);
    // Numbered the same way each time, whatever memory corefinement's tables get.
    for (int again = 0; again < 4; ++again) {
      held.emplace_back(static_cast<std::size_t>(100000 * (again + 1)), char{1});
      EXPECT_TRUE(same_numbering(Manifold::batch_boolean({a, b}, op), *local)) << op_name(op) << ", again " << again;
    }
  }
}

// Chains of Booleans with turned and moved balls and boxes: wherever the local
// corefinement answers, it gives the full call's triangles. Each chain goes on with
// the full call's result.
TEST(LocalCorefinement, AgreesWithTheFullCallAlongRandomChains) {
  const MeshBuffers bases[] = {ball(32, 1.0), tiled_cube(2, 12, -1, -1, -1),
                               tovrik::testing::joined({ball(24, 1.0), ball(20, 0.8, 2.2, 0.1, 0.0)})};
  const char* names[] = {"ball", "box", "two balls"};
  for (int base = 0; base < 3; ++base) {
    bool answered = false;
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
      std::mt19937_64 random(seed);
      const auto unit = [&] { return static_cast<double>(random() >> 11) * 0x1.0p-53; };
      Manifold chain = solid(bases[base]).as_original();
      for (int step = 0; step < 5; ++step) {
        const Eigen::Vector3d axis(unit() - 0.5, unit() - 0.5, unit() - 0.5);
        const Eigen::Vector3d shift(2.0 * unit() - 1.0, 2.0 * unit() - 1.0, 2.0 * unit() - 1.0);
        const MeshBuffers tool = step % 2 == 0 ? ball(12 + step * 2, 0.3 + 0.3 * unit())
                                               : tiled_cube(0.4 + 0.4 * unit(), 4 + step, -0.3, -0.3, -0.3);
        const Manifold other = solid(turned(tool, 3.0 * unit(), axis, shift)).as_original();
        const OpType op = static_cast<OpType>(random() % 3);
        const Manifold full = ManifoldInternals::full_boolean(chain, other, op);
        const std::optional<Manifold> local = ManifoldInternals::local_boolean(chain, other, op);
        const std::string where = std::string(names[base]) + ", seed " + std::to_string(seed) + ", step " +
                                  std::to_string(step) + ", " + op_name(op);
        if (local) {
          answered = true;
          ASSERT_EQ(full.status(), Status::NoError) << where;
          EXPECT_TRUE(same_triangles(*local, full)) << where;
        }
        if (full.status() != Status::NoError || full.is_empty()) break;
        chain = full;
      }
    }
    EXPECT_TRUE(answered) << names[base];
  }
}
