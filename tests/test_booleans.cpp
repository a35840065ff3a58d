#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <Eigen/Geometry>

#include "support/fixtures.h"
#include "tovrik/blend.h"
#include "tovrik/booleans.h"
#include "tovrik/booleans_internal.h"
#include "tovrik/core/jobs.h"
#include "tovrik/corpus.h"
#include "tovrik/numbers.h"
#include "tovrik/primitives.h"
#include "tovrik/printcheck.h"
#include "tovrik/solidify.h"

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

constexpr char NO_VOLUME[] = "it encloses no volume — its surface lies flat on itself";

MeshBuffers shape(const char* kind, double width, double depth = 0, double height = 0) {
  ShapeSize size;
  size.width = width;
  size.depth = depth;
  size.height = height;
  return to_buffers(make_shape(kind, size));
}

// A regular tetrahedron of the given edge centred at c, facing inward.
MeshBuffers inward_tetrahedron(double edge, const Eigen::Vector3d& c) {
  const double s = edge / (2.0 * std::sqrt(2.0));
  MeshBuffers t;
  t.points.resize(4, 3);
  t.points << 1, 1, 1, 1, -1, -1, -1, 1, -1, -1, -1, 1;
  t.points = (t.points * s).rowwise() + c.transpose();
  t.triangles = tovrik::testing::table({{0, 1, 2}, {0, 3, 1}, {0, 2, 3}, {1, 3, 2}});
  return reversed(t);
}

// What every closed result must be: a valid Boolean input. With `strict`, the
// kernel's own test (which also counts touching shells) finds nothing either;
// with `kernel` its search at least finds no pair that the exact test calls
// crossing.
void expect_valid_input(vtkPolyData* mesh, const std::string& what, bool strict = true, bool kernel = true) {
  const MeshBuffers b = to_buffers(mesh);
  EXPECT_EQ(problems_of(b), std::vector<std::string>{}) << what;
  EXPECT_EQ(self_intersections(b.points, b.triangles).size(), 0) << what;
  const SolidMend again = mend_solid(b.points, b.triangles);
  EXPECT_TRUE(again.valid && !again.changed) << what;
  if (!kernel) return;
  if (strict) EXPECT_EQ(kernel::kernel_self_intersections(b.points, b.triangles).size(), 0u) << what;
  // The kernel's own search, with its own box tree, finds no pair that the exact
  // test would call crossing, and no flat triangle; what it reports besides are
  // triangles that only touch.
  for (const auto& [f, g] : kernel::kernel_self_intersections(b.points, b.triangles)) {
    Eigen::Vector3d cf[3], cg[3];
    for (int j = 0; j < 3; ++j) {
      cf[j] = b.points.row(b.triangles(f, j)).transpose();
      cg[j] = b.points.row(b.triangles(g, j)).transpose();
    }
    EXPECT_NE(f, g) << what << ": triangle " << f << " is flat";
    EXPECT_FALSE(kernel::triangles_cross(cf, cg)) << what << ": triangles " << f << " and " << g;
  }
}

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
      {"a triangle and its reverse", {tovrik::testing::points_of({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}),
                                      tovrik::testing::table({{0, 1, 2}, {0, 2, 1}})}, {NO_VOLUME}},
      {"far from the origin", cube(16, 1e12, 1e12, 1e12), {}},
      {"inside out far from the origin", reversed(cube(16, 1e12, 1e12, 1e12)),
       {"it is inside out — run Clean up to fix the winding"}},
  };
  for (const Case& c : cases) EXPECT_EQ(problems_of(c.mesh), c.problems) << c.what;
  EXPECT_DOUBLE_EQ(check_solid(cube(16, 1e12, 1e12, 1e12)).volume, 4096.0);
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

// Specks of a cavity left by reduction: a few triangles of 1e-7 mm³ deep inside a
// 111 mm cube. Their volume is lost in rounding when summed about the origin; the
// part analysis must still find them inside the cube.
TEST(CheckSolid, TinyCavitiesLieInsideTheirSolid) {
  for (double edge : {0.01, 0.1, 1.0, 1e-3}) {
    const MeshBuffers mesh = joined({cube(111), inward_tetrahedron(edge, Eigen::Vector3d::Constant(50.5))});
    const SolidCheck check = check_solid(mesh);
    EXPECT_TRUE(check.ok()) << edge << ": " << (check.problems.empty() ? "" : check.problems[0]);
    ASSERT_TRUE(check.parts) << edge;
    EXPECT_EQ(check.parts->container[1], 0) << edge;
    EXPECT_FALSE(check.parts->crossing.any()) << edge;
    EXPECT_FALSE(check.parts->merged()) << edge;
    // Its corners are rounded at 50 mm from the origin: some 1e-14 mm each.
    EXPECT_NEAR(check.parts->volumes[1], -std::pow(edge, 3) / (6 * std::sqrt(2.0)), 1e-9 * std::pow(edge, 3)) << edge;
  }
  // A flat speck, whose volume is mostly rounding: the shared solid decides.
  MeshBuffers flat;
  flat.points = tovrik::testing::points_of({{0, 0, 0}, {0.01, 0, 0}, {0, 0.01, 0}, {0.003, 0.003, 1e-14}});
  flat.points.array() += 50.5;
  flat.triangles = tovrik::testing::table({{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {2, 0, 3}});
  flat = reversed(flat);
  ASSERT_LT(centred_signed_volume(flat.points, flat.triangles), 0.0);
  const SolidCheck speck = check_solid(joined({cube(111), flat}));
  EXPECT_TRUE(speck.ok());
  ASSERT_TRUE(speck.parts);
  EXPECT_EQ(speck.parts->container[1], 0);
  // A speck that pokes through the wall still crosses it.
  const MeshBuffers through = joined({cube(111), inward_tetrahedron(0.01, Eigen::Vector3d(111, 50, 50))});
  EXPECT_EQ(problems_of(through),
            std::vector<std::string>{"a cavity in it crosses another of its parts — fix the self-intersections first"});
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
  // A tetrahedron inside a cube with one edge on the cube's edge: the difference
  // would meet itself along that edge, and no input is the answer.
  MeshBuffers wedge;
  wedge.points = tovrik::testing::points_of({{0, 0, 0}, {2, 0, 0}, {1, 1, 0.5}, {1, 0.5, 1}});
  wedge.triangles = tovrik::testing::table({{0, 1, 2}, {0, 3, 1}, {0, 2, 3}, {1, 3, 2}});
  if (_volume(wedge.points, wedge.triangles) < 0) wedge = reversed(wedge);
  try {
    boolean(cube(2), wedge, Operation::DIFFERENCE);
    FAIL();
  } catch (const BooleanInputError& e) {
    EXPECT_EQ(std::string(e.what()),
              "A difference B cannot be used in a Boolean: the Boolean kernel failed (NonManifoldResult).");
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

namespace {

// The cube with edge a–b of its triangles t and u split at a new vertex placed at p:
// (a, b, c) becomes (a, m, c) and (m, b, c), (b, a, d) becomes (b, m, d) and (m, a, d).
MeshBuffers split_edge(const MeshBuffers& in, std::int64_t a, std::int64_t b, const Eigen::Vector3d& p) {
  MeshBuffers out = in;
  const Eigen::Index m = in.points.rows();
  out.points.conservativeResize(m + 1, 3);
  out.points.row(m) = p.transpose();
  std::vector<std::array<std::int64_t, 3>> rows;
  for (Eigen::Index t = 0; t < in.triangles.rows(); ++t) {
    std::array<std::int64_t, 3> f = {in.triangles(t, 0), in.triangles(t, 1), in.triangles(t, 2)};
    int k = -1;
    for (int j = 0; j < 3; ++j)
      if ((f[j] == a && f[(j + 1) % 3] == b) || (f[j] == b && f[(j + 1) % 3] == a)) k = j;
    if (k < 0) {
      rows.push_back(f);
      continue;
    }
    const std::int64_t x = f[k], y = f[(k + 1) % 3], z = f[(k + 2) % 3];
    rows.push_back({x, m, z});
    rows.push_back({m, y, z});
  }
  out.triangles.resize(static_cast<Eigen::Index>(rows.size()), 3);
  for (std::size_t i = 0; i < rows.size(); ++i)
    out.triangles.row(static_cast<Eigen::Index>(i)) << rows[i][0], rows[i][1], rows[i][2];
  return out;
}

}  // namespace

TEST(MendSolid, MendsWhatRoundingBreaksAndReportsTheRest) {
  const MeshBuffers c = cube(2);
  // Corner 0 is (0, 0, 0), corner 2 is (2, 2, 0): the bottom's diagonal.
  const MeshBuffers needle = split_edge(c, 0, 2, c.points.row(0).transpose());  // a vertex of no distance
  const MeshBuffers flat = split_edge(c, 0, 1, Eigen::Vector3d(1, 0, 0));       // on the edge: nothing flat
  MeshBuffers pinched = joined({cube(1), cube(1, 1, 1, 1)});
  for (Eigen::Index t = 12; t < 24; ++t)
    for (int j = 0; j < 3; ++j)
      if (pinched.triangles(t, j) == 8) pinched.triangles(t, j) = 6;
  const MeshBuffers crossing = joined({cube(2), cube(2, 1, 1, 1)});
  struct Case {
    const char* what;
    MeshBuffers mesh;
    bool valid, changed;
    Eigen::Index points;  // of the result
  } cases[] = {
      {"a closed cube", c, true, false, 8},
      {"a vertex at the same place as a corner", needle, true, true, 8},
      {"a vertex in the middle of an edge", flat, true, false, 9},
      {"a shared corner", pinched, true, true, 17},  // vertex 8 is left unused
      {"two cubes crossing, far beyond what rounding moves", crossing, false, false, 16},
  };
  for (const Case& k : cases) {
    const SolidMend m = mend_solid(k.mesh.points, k.mesh.triangles);
    EXPECT_EQ(m.valid, k.valid) << k.what;
    EXPECT_EQ(m.changed, k.changed) << k.what;
    EXPECT_EQ(m.points.rows(), k.points) << k.what;
    EXPECT_EQ(m.problems.empty(), k.valid) << k.what;
    if (m.valid) {
      EXPECT_EQ(edge_stats(m.faces, m.points.rows()).boundary.rows(), 0) << k.what;
      EXPECT_NEAR(centred_signed_volume(m.points, m.faces), centred_signed_volume(k.mesh.points, k.mesh.triangles), 1e-12)
          << k.what;
    }
  }
  const SolidMend left = mend_solid(crossing.points, crossing.triangles);
  EXPECT_EQ(left.points, crossing.points);
  EXPECT_GT(left.found, 0);
  EXPECT_EQ(left.left, left.found);
  EXPECT_EQ(left.problems, std::vector<std::string>{format_count(left.found) +
                                                    " of its triangles cross each other or have their corners on one line"});
  // Only the flagged part is searched: the crossing cubes pass when the flags lie
  // elsewhere.
  const MeshBuffers apart = joined({cube(1, 10), crossing});
  Mask near = Mask::Constant(apart.points.rows(), false);
  near.head(8).setConstant(true);
  EXPECT_TRUE(mend_solid(apart.points, apart.triangles, nullptr, &near).valid);
  // What mending cannot help with is only reported.
  const MeshBuffers open = to_buffers(open_cube());
  EXPECT_EQ(mend_solid(open.points, open.triangles).problems,
            std::vector<std::string>{"it is open (4 open edges) — fill its holes first"});
  EXPECT_EQ(mend_solid(reversed(c).points, reversed(c).triangles).problems,
            std::vector<std::string>{"it is inside out — run Clean up to fix the winding"});
  // Labels follow the triangles.
  Labels labels = Labels::Zero(needle.triangles.rows());
  labels.tail(4).setOnes();
  const SolidMend labelled = mend_solid(needle.points, needle.triangles, &labels);
  EXPECT_EQ(labelled.source.size(), labelled.faces.rows());
}

TEST(MendSolid, FlatTriangleIsFlippedAway) {
  // The bottom of a cube as (0, 1, 2) plus a fan about the diagonal's middle m =
  // (1, 1, 0): (0, 2, m) is flat, its middle corner m on the diagonal.
  MeshBuffers c = cube(2);
  const Eigen::Index m = 8;
  c.points.conservativeResize(9, 3);
  c.points.row(m) << 1, 1, 0;
  // The bottom is (0, 2, 1) and (0, 3, 2); (0, 3, 2) becomes (0, 2, m)'s partners.
  for (Eigen::Index t = 0; t < c.triangles.rows(); ++t)
    if (c.triangles(t, 0) == 0 && c.triangles(t, 1) == 3 && c.triangles(t, 2) == 2) c.triangles.row(t) << 0, 3, m;
  c.triangles.conservativeResize(c.triangles.rows() + 2, 3);
  c.triangles.row(c.triangles.rows() - 2) << m, 3, 2;
  c.triangles.row(c.triangles.rows() - 1) << 0, m, 2;
  ASSERT_EQ(edge_stats(c.triangles, 9).boundary.rows(), 0);
  ASSERT_TRUE(kernel::collinear(c.points.row(0).transpose(), c.points.row(m).transpose(), c.points.row(2).transpose()));
  const SolidMend mended = mend_solid(c.points, c.triangles);
  ASSERT_TRUE(mended.valid);
  EXPECT_TRUE(mended.changed);
  EXPECT_EQ(mended.found, 1);
  EXPECT_EQ(mended.points, c.points);  // no point moved
  EXPECT_EQ(mended.faces.rows(), c.triangles.rows());
  EXPECT_DOUBLE_EQ(centred_signed_volume(mended.points, mended.faces), 8.0);
}

// The three faults found by combining results again, and the touching and shared
// cases, each result again a valid input.
TEST(Boolean, ResultsCanBeCombinedAgain) {
  const MeshBuffers ball20 = shape("sphere", 20);
  const MeshBuffers box10 = shape("box", 10, 10, 10);
  const BooleanResult spheres = boolean(ball20, moved(ball20, 12), Operation::UNION);
  expect_valid_input(spheres.mesh, "two spheres");
  for (double z : {0.0, 5.0, 8.0}) {
    const BooleanResult r = boolean(spheres.mesh, moved(box10, 6, 0, z), Operation::UNION);
    expect_valid_input(r.mesh, "spheres and box at z " + std::to_string(z));
  }
  // The same two spheres as one mesh of overlapping parts.
  const MeshBuffers both = joined({ball20, moved(ball20, 12)});
  ASSERT_TRUE(check_solid(both).parts->merged());
  const BooleanResult merged = boolean(both, moved(box10, 6, 0, 8), Operation::UNION);
  expect_valid_input(merged.mesh, "merged parts and box");
  EXPECT_NEAR(merged.volume, boolean(spheres.mesh, moved(box10, 6, 0, 8), Operation::UNION).volume, 1e-6);

  struct Case {
    const char* what;
    MeshBuffers a, b;
    Operation op;
    double volume;
    bool touching;  // the result's shells meet at an edge or a corner
    double then;    // the volume with a box across the place where they meet
  } cases[] = {
      {"cubes sharing an edge", box10, moved(box10, 10, 10), Operation::UNION, 2000, true, 2650},
      {"cubes sharing a corner", box10, moved(box10, 10, 10, 10), Operation::UNION, 2000, true, 2750},
      {"cubes sharing an edge, intersected", box10, moved(box10, 10, 10), Operation::INTERSECTION, 0, false},
      {"cubes sharing an edge, subtracted", box10, moved(box10, 10, 10), Operation::DIFFERENCE, 1000, false},
      {"a cube on a cube, sharing part of a face", box10, moved(box10, 3, 3, 10), Operation::UNION, 2000, false},
      {"a cube beside a cube, sharing part of a face", box10, moved(box10, 10, 4, 2), Operation::UNION, 2000, false},
      {"far from the origin", moved(box10, 1e12, 1e12, 1e12), moved(box10, 1e12 + 5, 1e12 + 5, 1e12 + 5),
       Operation::UNION, 1875, false},
      {"far from the origin, intersected", moved(box10, 1e12, 1e12, 1e12),
       moved(box10, 1e12 + 5, 1e12 + 5, 1e12 + 5), Operation::INTERSECTION, 125, false},
      // Parts 1e12 apart: their common centre lies far from each.
      {"one cube at the origin and one far from it", box10, moved(box10, 1e12, 1e12, 1e12),
       Operation::UNION, 2000, false},
      {"a far cube taken from one at the origin", box10, moved(box10, 1e12, 1e12, 1e12),
       Operation::DIFFERENCE, 1000, false},
  };
  for (const Case& c : cases) {
    const BooleanResult r = boolean(c.a, c.b, c.op);
    EXPECT_NEAR(r.volume, c.volume, 1e-9) << c.what;
    EXPECT_TRUE(r.warnings.empty()) << c.what;
    if (r.empty) continue;
    expect_valid_input(r.mesh, c.what, !c.touching);
    if (c.touching) {
      EXPECT_EQ((*r.source == 0).count(), 12) << c.what;
      EXPECT_EQ((*r.source == 1).count(), 12) << c.what;
      // Across the touching edge: a third box joins both.
      const BooleanResult next = boolean(r.mesh, moved(box10, 5, 5, 3), Operation::UNION);
      EXPECT_NEAR(next.volume, c.then, 1e-9) << c.what;
      expect_valid_input(next.mesh, std::string(c.what) + ", then a box", false);
    }
  }
}

// ---- chains: results combined again and again ------------------------------------

namespace {

// A base combined `steps` times in turn with boxes, spheres and cylinders drawn by
// a seeded generator: each centred exactly on a vertex of the last seam (so that
// most cuts run through earlier seams), turned at random or (boxes) axis-aligned,
// union, difference and intersection mixed. Every result must be a valid input
// again, and the volumes must add up.
void run_chain(const MeshBuffers& base, std::uint64_t seed, int steps, const std::string& name) {
  // Raw draws of the generator, so that every standard library draws the same.
  std::mt19937_64 rng(seed);
  const auto unit = [](std::mt19937_64& g) { return static_cast<double>(g() >> 11) * 0x1.0p-53; };
  const auto normal = [&](std::mt19937_64& g) {
    const double u = 1.0 - unit(g), v = unit(g);
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * M_PI * v);
  };
  MeshBuffers current = base;
  Labels labels = Labels::Zero(base.triangles.rows());
  for (int step = 0; step < steps; ++step) {
    const std::string where = name + " seed " + std::to_string(seed) + " step " + std::to_string(step);
    const double size = _size(current.points) / std::sqrt(3.0);
    // A vertex of the last seam, or of the surface before there is one.
    std::vector<Eigen::Index> seam;
    {
      std::vector<char> a(current.points.rows(), 0), b(current.points.rows(), 0);
      for (Eigen::Index t = 0; t < current.triangles.rows(); ++t)
        for (int j = 0; j < 3; ++j) (labels[t] == 0 ? a : b)[current.triangles(t, j)] = 1;
      for (Eigen::Index v = 0; v < current.points.rows(); ++v)
        if (a[v] && b[v]) seam.push_back(v);
    }
    const auto pick = [&](std::size_t count) {
      return std::min<std::size_t>(count - 1, static_cast<std::size_t>(unit(rng) * static_cast<double>(count)));
    };
    const Eigen::Index at = seam.empty() ? static_cast<Eigen::Index>(pick(current.points.rows())) : seam[pick(seam.size())];
    const double roll = unit(rng);
    const Operation op = roll < 0.45 ? Operation::UNION : roll < 0.85 ? Operation::DIFFERENCE : Operation::INTERSECTION;
    const double scale = (op == Operation::INTERSECTION ? 0.7 : 0.2) + 0.3 * unit(rng);
    const int kind = static_cast<int>(pick(4));  // box, sphere, cylinder, or a box on the vertex itself
    ShapeSize dims;
    dims.width = scale * size;
    dims.depth = (0.5 + unit(rng)) * scale * size;
    dims.height = (0.5 + unit(rng)) * scale * size;
    dims.segments = 16 + 4 * static_cast<int>(pick(4));
    MeshBuffers tool = to_buffers(make_shape(kind == 1 ? "sphere" : kind == 2 ? "cylinder" : "box", dims));
    tool.points.col(2).array() -= dims.height / 2;
    if (kind == 3) {
      // Axis-aligned and centred on the vertex itself.
      for (int c = 0; c < 3; ++c)
        tool.points.col(c).array() -= 0.5 * (tool.points.col(c).minCoeff() + tool.points.col(c).maxCoeff());
      tool.points.rowwise() += current.points.row(at);
    } else {
      const Eigen::Quaterniond turn(normal(rng), normal(rng), normal(rng), normal(rng));
      const Eigen::Matrix3d r = turn.normalized().toRotationMatrix();
      tool.points = (tool.points * r.transpose()).rowwise() + current.points.row(at);
    }
    const double va = centred_signed_volume(current.points, current.triangles);
    const double vb = centred_signed_volume(tool.points, tool.triangles);
    BooleanResult u, i, d;
    try {
      u = boolean(current, tool, Operation::UNION);
      i = boolean(current, tool, Operation::INTERSECTION);
      if (op == Operation::DIFFERENCE) d = boolean(current, tool, Operation::DIFFERENCE);
    } catch (const std::exception& e) {
      ADD_FAILURE() << where << ": " << e.what();
      return;
    }
    const auto volume = [](const BooleanResult& r) {
      const MeshBuffers b = to_buffers(r.mesh);
      return b.triangles.rows() ? centred_signed_volume(b.points, b.triangles) : 0.0;
    };
    EXPECT_NEAR(volume(u) + volume(i), va + vb, 1e-6 * (va + vb)) << where;
    if (op == Operation::DIFFERENCE) EXPECT_NEAR(volume(d) + volume(i), va, 1e-6 * (va + vb)) << where;
    const BooleanResult& next = op == Operation::UNION ? u : op == Operation::INTERSECTION ? i : d;
    for (const BooleanResult* r : {&u, &i, &d})
      if (r->mesh) EXPECT_TRUE(r->warnings.empty()) << where << ": " << r->warnings.front();
    if (!next.empty) expect_valid_input(next.mesh, where, false);
    if (next.empty) continue;
    current = to_buffers(next.mesh);
    labels = *next.source;
  }
}

MeshBuffers scan_solid() {
  const Mesh scan = many_holes().mesh;
  const SolidResult solid = make_solid(scan, spacing_for(scan, 40), 8.0, true, 4000);  // its holes are 6 wide
  return to_buffers(solid.mesh);
}

MeshBuffers ball_of(double diameter, int segments) {
  ShapeSize size;
  size.width = diameter;
  size.segments = segments;
  return to_buffers(make_shape("sphere", size));
}

}  // namespace

TEST(BooleanChains, BoxSphereAndScanCombinedTwelveTimes) {
  const MeshBuffers bases[] = {shape("box", 20, 16, 12), ball_of(20, 32), scan_solid()};
  const char* names[] = {"box", "sphere", "scan"};
  for (int b = 0; b < 3; ++b)
    for (std::uint64_t seed : {1, 2}) run_chain(bases[b], seed, 12, names[b]);
}

TEST(BooleanChainsLong, ManySeeds) {
  const MeshBuffers bases[] = {shape("box", 20, 16, 12), ball_of(20, 64), scan_solid()};
  const char* names[] = {"box", "sphere", "scan"};
  for (int b = 0; b < 3; ++b)
    for (std::uint64_t seed = 100; seed < 200; ++seed) run_chain(bases[b], seed, 12, names[b]);
}

TEST(Boolean, ReadsEachInputOnceAndWritesEachResultOnce) {
  // The inputs are read once each; the check, the snap, the kernel, the mend and the
  // labels pass surfaces; the result (and for the job the overlap) is written once.
  const Mesh a = mesh_from_buffers(ball(1.0, 0.0, 24)), b = mesh_from_buffers(ball(1.0, 0.7, 24));
  Eigen::Matrix4d lift = Eigen::Matrix4d::Identity();
  lift(2, 3) = 0.2;
  {
    const auto reads = mesh_read_count(), writes = mesh_write_count(), copies = mesh_copy_count();
    const BooleanResult r = boolean(a, b, Operation::UNION, std::nullopt, lift);
    EXPECT_EQ(mesh_read_count() - reads, 2u);
    EXPECT_EQ(mesh_write_count() - writes, 1u);
    EXPECT_EQ(mesh_copy_count() - copies, 0u);
    EXPECT_GT(r.volume, 0.0);
  }
  Job job(1, "Combine", {}, {}, [](JobContext&) { return std::any(); });
  JobContext ctx(job);
  const auto reads = mesh_read_count(), writes = mesh_write_count(), copies = mesh_copy_count();
  const BooleanOutcome outcome = boolean_job(ctx, a, b, Operation::DIFFERENCE, std::nullopt, lift);
  ASSERT_TRUE(outcome.ok()) << outcome.error;
  ASSERT_NE(outcome.overlap, nullptr);
  EXPECT_GT(outcome.overlap_volume, 0.0);
  EXPECT_EQ(mesh_read_count() - reads, 2u);
  EXPECT_EQ(mesh_write_count() - writes, 2u);
  EXPECT_EQ(mesh_copy_count() - copies, 0u);
}

TEST(Boolean, AnInputsEdgeTableIsBuiltOnceForItsCheckAndItsSolid) {
  const SolidInput input(mesh_from_buffers(ball(1.0, 0.0, 20)));
  const EdgeUses* table = &input.surface().edges();
  // The welding built it; the check reads its statistics, and the solid holds the
  // same surface, whose table the kernel's own surface is built from.
  EXPECT_EQ(&input.surface().topology().edges(), table);
  EXPECT_TRUE(check_solid(input).ok());
  const kernel::Manifold solid(input.surface());
  EXPECT_EQ(&solid.surface().edges(), table);
  EXPECT_EQ(&solid.surface().points(), &input.points());
  // The solid of a union is read back over the kernel's own points.
  const kernel::Manifold both = kernel::Manifold::batch_boolean(
      {solid.as_original(), kernel::Manifold(SolidInput(ball(1.0, 0.5, 20)).surface()).as_original()},
      kernel::OpType::Add);
  ASSERT_EQ(both.status(), kernel::Status::NoError);
  EXPECT_EQ(&both.runs().surface.points(), &both.surface().points());
}
