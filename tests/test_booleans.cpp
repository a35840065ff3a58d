#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/fixtures.h"
#include "tovrik/blend.h"
#include "tovrik/booleans.h"
#include "tovrik/core/jobs.h"

using namespace tovrik;
using tovrik::testing::closed_cube;
using tovrik::testing::open_cube;
using tovrik::testing::sphere;

namespace {

MeshBuffers moved(const MeshBuffers& b, double x, double y = 0, double z = 0) {
  MeshBuffers out = b;
  out.points.col(0).array() += x;
  out.points.col(1).array() += y;
  out.points.col(2).array() += z;
  return out;
}

MeshBuffers reversed(const MeshBuffers& b) {
  MeshBuffers out = b;
  out.triangles.col(0) = b.triangles.col(2);
  out.triangles.col(2) = b.triangles.col(0);
  return out;
}

MeshBuffers ball(double radius = 1.0, double x = 0.0, int segments = 16) {
  return moved(to_buffers(sphere(segments, radius)), x);
}

MeshBuffers cube(double size = 1.0, double x = 0.0, double y = 0.0, double z = 0.0) {
  return moved(to_buffers(closed_cube(size)), x, y, z);
}

using tovrik::testing::joined;

std::vector<std::string> problems_of(const MeshBuffers& b) { return check_solid(b).problems; }

}  // namespace

TEST(CheckSolid, NamesEveryProblemInOrder) {
  MeshBuffers nan = cube();
  nan.points.conservativeResize(9, 3);
  nan.points.row(8) << std::nan(""), 0, 0;  // unused, still refused
  MeshBuffers one_flipped = to_buffers(sphere(12));
  std::swap(one_flipped.triangles(5, 0), one_flipped.triangles(5, 1));
  const MeshBuffers inward = reversed(ball(0.4));
  const auto inward_count = std::to_string(inward.triangles.rows());
  struct Case {
    const char* what;
    MeshBuffers mesh;
    std::vector<std::string> problems;
  } cases[] = {
      {"empty", MeshBuffers{PointArray(0, 3), TriangleArray(0, 3)}, {"it has no triangles"}},
      {"nan", nan, {"it has vertices with invalid coordinates"}},
      {"open", to_buffers(open_cube()), {"it is open (4 open edges) — fill its holes first"}},
      {"inside out", reversed(ball()), {"it is inside out — run Clean up to fix the winding"}},
      {"inconsistent", one_flipped, {"its triangle winding is inconsistent — run Clean up"}},
      {"cavity", joined({ball(), inward}), {}},
      {"loose inward part", joined({ball(), moved(inward, 3)}),
       {"one of its 2 parts (" + inward_count + " triangles) is inside out — run Clean up to fix the winding"}},
      {"two loose", joined({ball(), moved(inward, 3), moved(inward, -3)}),
       {"2 of its 3 parts are inside out — run Clean up to fix the winding"}},
      {"cavity through the wall", joined({ball(), moved(reversed(ball(0.5)), 0.8)}),
       {"a cavity in it crosses another of its parts — fix the self-intersections first"}},
      {"boxes touching at a face", joined({cube(), cube(1, 1)}), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(problems_of(c.mesh), c.problems) << c.what;
  EXPECT_FALSE(check_solid(MeshBuffers{PointArray(0, 3), TriangleArray(0, 3)}).ok());
  EXPECT_THROW(check_solid(static_cast<vtkPolyData*>(nullptr)), std::invalid_argument);
}

TEST(CheckSolid, PartAnalysisSaysWhatMustBeMerged) {
  struct Case {
    const char* what;
    MeshBuffers mesh;
    bool analysed, merged;
  } cases[] = {
      {"one part", ball(), false, false},
      {"cavity", joined({ball(), reversed(ball(0.4))}), true, false},
      {"apart", joined({ball(), ball(1, 3)}), true, false},
      {"overlapping", joined({ball(), ball(1, 1)}), true, true},
      {"nested outward", joined({ball(), ball(0.4)}), true, true},
      {"touching at a face", joined({cube(), cube(1, 1)}), true, false},
  };
  for (const Case& c : cases) {
    const SolidCheck check = check_solid(c.mesh);
    EXPECT_TRUE(check.ok()) << c.what;
    ASSERT_EQ(check.parts.has_value(), c.analysed) << c.what;
    if (check.parts) EXPECT_EQ(check.parts->merged(), c.merged) << c.what;
  }
  // Two cubes sharing one corner vertex are one part.
  MeshBuffers corner = joined({cube(), cube(1, 1, 1, 1)});
  for (Eigen::Index t = 0; t < corner.triangles.rows(); ++t)
    for (int j = 0; j < 3; ++j)
      if (corner.triangles(t, j) == 8) corner.triangles(t, j) = 6;  // (1,1,1) of both
  EXPECT_EQ(_part_labels(corner.triangles, corner.points.rows()).second, 1);
}

TEST(CheckSolid, OverlappingPartsAreUnitedOnce) {
  const MeshBuffers two = joined({cube(2), cube(2, 1)});
  const kernel::Manifold solid = to_manifold(two);
  EXPECT_NEAR(solid.volume(), 12.0, 1e-9);  // 8 + 8 − 4
  const MeshBuffers hollow = joined({cube(4), moved(reversed(cube(2)), 1, 1, 1)});
  EXPECT_NEAR(to_manifold(hollow).volume(), 56.0, 1e-9);
  try {
    to_manifold(to_buffers(open_cube()), std::nullopt, "Lid");
    FAIL();
  } catch (const BooleanInputError& e) {
    EXPECT_STREQ(e.what(), "Lid cannot be used in a Boolean: it is open (4 open edges) — fill its holes first.");
  }
}

TEST(Boolean, OffsetCubesGiveTheExpectedVolumesAndLabels) {
  const MeshBuffers a = cube(10), b = cube(10, 5, 5, 5);
  struct Case {
    Operation op;
    double volume;
  } cases[] = {{Operation::UNION, 1875}, {Operation::INTERSECTION, 125}, {Operation::DIFFERENCE, 875}};
  for (const Case& c : cases) {
    const BooleanResult r = boolean(a, b, c.op);
    EXPECT_NEAR(r.volume, c.volume, 1e-9) << operation_text(c.op);
    EXPECT_FALSE(r.empty);
    EXPECT_TRUE(r.warnings.empty());
    ASSERT_TRUE(r.source);
    EXPECT_TRUE((*r.source == 0).any());
    EXPECT_TRUE((*r.source == 1).any());
    EXPECT_FALSE((*r.source == -1).any());
    EXPECT_TRUE(tovrik::testing::closed_and_consistent(r.mesh));
    EXPECT_NEAR(tovrik::testing::signed_volume(r.mesh), c.volume, 1e-9);
  }
  const BooleanResult u = boolean(a, b, Operation::UNION);
  const SeamRegion seam = seam_region(u.mesh, *u.source, 0.0);
  const LoopChains loops = chain_loops(seam.edges);
  ASSERT_EQ(loops.loops.size(), 1u);
  const MeshBuffers ub = to_buffers(u.mesh);
  double length = 0;
  for (Eigen::Index e = 0; e < seam.edges.rows(); ++e)
    length += (ub.points.row(seam.edges(e, 0)) - ub.points.row(seam.edges(e, 1))).norm();
  EXPECT_NEAR(length, 30.0, 1e-9);
}

TEST(Boolean, ExactOrNearCopyHasNoSeam) {
  const MeshBuffers a = ball(1.0, 0.0, 20);
  for (double shift : {0.0, 1e-7}) {
    const BooleanResult r = boolean(a, moved(a, shift * 2.0), Operation::UNION);
    ASSERT_TRUE(r.source);
    EXPECT_FALSE((*r.source != 0).any()) << shift;
    EXPECT_NEAR(r.volume, _volume(a.points, a.triangles), 1e-9) << shift;
    EXPECT_EQ(to_buffers(r.mesh).triangles.rows(), a.triangles.rows()) << shift;
  }
}

TEST(Boolean, DisjointInputs) {
  const MeshBuffers a = cube(), b = cube(1, 3);
  const BooleanResult u = boolean(a, b, Operation::UNION);
  EXPECT_NEAR(u.volume, 2.0, 1e-12);
  EXPECT_EQ((*u.source == 0).count(), 12);
  EXPECT_EQ((*u.source == 1).count(), 12);
  EXPECT_TRUE(seam_region(u.mesh, *u.source, 0.0).empty());
  const BooleanResult i = boolean(a, b, Operation::INTERSECTION);
  EXPECT_TRUE(i.empty);
  EXPECT_EQ(i.volume, 0.0);
  EXPECT_TRUE(i.warnings.empty());
  EXPECT_EQ(i.mesh->GetNumberOfCells(), 0);
  Job job(1, "Combine", {}, {}, [](JobContext&) { return std::any(); });
  JobContext ctx(job);
  const BooleanOutcome outcome = boolean_job(ctx, a, b, Operation::UNION, std::nullopt, std::nullopt);
  EXPECT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.overlap_volume, 0.0);
  EXPECT_FALSE(outcome.overlap);
}

TEST(Boolean, WarningsRefusalsAndMirrors) {
  // A film: the cubes overlap by 1e-4 of their 10-unit edge.
  const BooleanResult thin = boolean(cube(10), cube(10, 10 - 1e-4), Operation::INTERSECTION);
  ASSERT_EQ(thin.warnings.size(), 1u);
  EXPECT_EQ(thin.warnings[0].rfind("the result is paper-thin: A and B (nearly) coincide", 0), 0u);

  const MeshBuffers open = to_buffers(open_cube());
  const std::string b_bad = "B cannot be used in a Boolean: it is open (4 open edges) — fill its holes first.";
  try {
    boolean(cube(), open, Operation::UNION);
    FAIL();
  } catch (const BooleanInputError& e) {
    EXPECT_EQ(e.what(), b_bad);
  }
  try {
    boolean(reversed(cube()), open, Operation::UNION);
    FAIL();
  } catch (const BooleanInputError& e) {
    EXPECT_EQ(e.name, "A");
  }
  // Cubes that share only an edge: the kernel cannot make a manifold of them.
  try {
    boolean(cube(), cube(1, 1, 1), Operation::UNION);
    FAIL();
  } catch (const BooleanInputError& e) {
    EXPECT_EQ(std::string(e.what()),
              "A union B cannot be used in a Boolean: the Boolean kernel failed (NonManifoldResult).");
  }

  Eigen::Matrix4d mirror = Eigen::Matrix4d::Identity();
  mirror(0, 0) = -1.0;
  const BooleanResult r = boolean(cube(2), cube(2), Operation::UNION, mirror, mirror);
  EXPECT_GT(tovrik::testing::signed_volume(r.mesh), 0.0);
  EXPECT_NEAR(r.volume, 8.0, 1e-12);
}

TEST(Boolean, JobTurnsRefusalsIntoItsError) {
  Job job(1, "Combine", {}, {}, [](JobContext&) { return std::any(); });
  JobContext ctx(job);
  const BooleanOutcome outcome = boolean_job(ctx, cube(), to_buffers(open_cube()), Operation::DIFFERENCE,
                                             std::nullopt, std::nullopt, "Part", "Lid");
  EXPECT_FALSE(outcome.ok());
  EXPECT_FALSE(outcome.result);
  EXPECT_EQ(outcome.error, "Lid cannot be used in a Boolean: it is open (4 open edges) — fill its holes first.");

  const BooleanOutcome ok =
      boolean_job(ctx, cube(10), cube(10, 5, 5, 5), Operation::UNION, std::nullopt, std::nullopt);
  ASSERT_TRUE(ok.ok());
  EXPECT_NEAR(ok.result->volume, 1875, 1e-9);
  EXPECT_NEAR(ok.overlap_volume, 125, 1e-9);
  EXPECT_NEAR(tovrik::testing::signed_volume(ok.overlap), 125, 1e-9);
}

TEST(Snap, MovesLoneHitsOnly) {
  PointArray a(2, 3), b(4, 3);
  a << 0, 0, 0, 5, 0, 0;
  b << 1e-4, 0, 0,   // alone on A's vertex 0: moves
      5, 1e-4, 0,    // two B vertices near A's vertex 1: neither moves
      5, -1e-4, 0,
      2, 0, 0;       // too far
  const PointArray s = _snap(b, a, 1e-3);
  EXPECT_EQ(s.row(0), a.row(0));
  EXPECT_EQ(s.bottomRows(3), b.bottomRows(3));
  EXPECT_EQ(_snap(b, a, 0.0), b);
}

TEST(FromManifold, OriginalIdsBecomeLabels) {
  const MeshBuffers c = cube();
  const kernel::Manifold plain(c.points, c.triangles);
  const auto [mesh, labels] = _from_manifold(plain, std::nullopt, {1, 2});
  EXPECT_EQ(labels.size(), 12);
  EXPECT_TRUE((labels == -1).all());
  const kernel::Manifold original = plain.as_original();
  EXPECT_TRUE((_from_manifold(original, std::nullopt, {7, original.original_id()}).second == 1).all());
}

TEST(CrossingCleanup, OnlySeamCrossingsCountAndUnclearedOnesStay) {
  // A cube with a B top (a seam along its rim), and far away two crossing cubes of A.
  MeshBuffers seam_cube = cube();
  Labels s = Labels::Zero(36);
  s[2] = s[3] = 1;
  const MeshBuffers far = joined({seam_cube, cube(1, 10), cube(1, 10.5, 0.5, 0.5)});
  EXPECT_EQ(_crossing_near_seam(far.points, far.triangles, s).size(), 0);
  Mesh far_mesh = mesh_from_buffers(far);
  const CrossingCleanup kept = _without_crossings(far_mesh, s);
  EXPECT_EQ(kept.crossing, 0);
  EXPECT_EQ(kept.mesh.Get(), far_mesh.Get());

  // B is A turned by 30° about the z axis through their shared corner 0: the two
  // surfaces cross right at the seam, with edges far too long to collapse.
  const MeshBuffers a = cube();
  MeshBuffers b = a;
  const double c = std::cos(0.5235987755982988), n = std::sin(0.5235987755982988);
  for (Eigen::Index v = 0; v < 8; ++v) {
    const double x = a.points(v, 0), y = a.points(v, 1);
    b.points(v, 0) = c * x - n * y;
    b.points(v, 1) = n * x + c * y;
  }
  MeshBuffers both = joined({a, b});
  for (Eigen::Index t = 12; t < 24; ++t)
    for (int j = 0; j < 3; ++j)
      if (both.triangles(t, j) == 8) both.triangles(t, j) = 0;
  Labels ab = Labels::Zero(24);
  ab.tail(12).setOnes();
  const IdArray found = _crossing_near_seam(both.points, both.triangles, ab);
  ASSERT_GT(found.size(), 0);
  Mesh crossed = mesh_from_buffers(both);
  const CrossingCleanup left = _without_crossings(crossed, ab);
  EXPECT_EQ(left.crossing, found.size());
  EXPECT_EQ(left.mesh.Get(), crossed.Get());
  EXPECT_TRUE((left.source == ab).all());
  const kernel::Manifold some = kernel::Manifold(a.points, a.triangles);
  const auto warnings = _warnings(some, 1.0, 1234);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "1,234 triangles of the result cross each other where A and B nearly coincide — run Fix self-intersections, or move B a little");
}

TEST(CheckSolid, ClosedTexturedModelsAreSolids) {
  // A Boolean keeps no per-vertex data: the copies along seams are joined before the
  // check and the kernel, so a closed textured model is a clean solid.
  for (const auto& [name, mesh] : tovrik::testing::closed_textured_models()) {
    const SolidCheck check = check_solid(mesh);
    EXPECT_TRUE(check.ok()) << name << ": " << (check.problems.empty() ? "" : check.problems[0]);
    EXPECT_EQ(check.boundary_edges, 0) << name;
    EXPECT_GT(check.volume, 0.0) << name;
  }
  // The textured unit box united with a unit cube moved by half its size.
  const BooleanResult u = boolean(tovrik::testing::textured_box(), cube(1.0, 0.5), Operation::UNION);
  EXPECT_NEAR(u.volume, 1.5, 1e-9);
  EXPECT_TRUE(check_solid(u.mesh).ok());
}
