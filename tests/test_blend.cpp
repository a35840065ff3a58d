#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/combinable.h"
#include "support/fixtures.h"
#include "tovrik/blend.h"
#include "tovrik/blend_internal.h"
#include "tovrik/booleans.h"
#include "tovrik/core/jobs.h"
#include "tovrik/corpus.h"

using namespace tovrik;
using tovrik::testing::closed_cube;
using tovrik::testing::grid;
using tovrik::testing::sphere;
using tovrik::testing::two_parts;

namespace {

bool same(const Mask& a, const Mask& b) { return a.size() == b.size() && (a == b).all(); }

struct Labelled {
  MeshBuffers mesh;
  Labels source;
};

// A sphere whose cap above z = 0.3 comes from B.
Labelled capped_sphere(int segments) {
  Labelled out{to_buffers(sphere(segments)), {}};
  const auto& p = out.mesh.points;
  const auto& f = out.mesh.triangles;
  out.source.resize(f.rows());
  for (Eigen::Index t = 0; t < f.rows(); ++t)
    out.source[t] = p(f(t, 0), 2) + p(f(t, 1), 2) + p(f(t, 2), 2) > 0.9 ? 1 : 0;
  return out;
}

double label_area(const PointArray& p, const TriangleArray& f, const Labels& s, int label) {
  double area = 0;
  for (Eigen::Index t = 0; t < f.rows(); ++t)
    if (s[t] == label)
      area += 0.5 * (p.row(f(t, 1)) - p.row(f(t, 0))).cross(p.row(f(t, 2)) - p.row(f(t, 0))).norm();
  return area;
}

Mesh mesh_of(const MeshBuffers& b) { return mesh_from_buffers(b.points, b.triangles); }

// Two overlapping spheres joined by the Boolean union: a closed surface with a
// creased seam where they meet.
const Labelled& sphere_union() {
  static const Labelled u = [] {
    MeshBuffers b = to_buffers(sphere(24));
    b.points.col(0).array() += 1.2;
    const BooleanResult r = boolean(sphere(24), b, Operation::UNION);
    return Labelled{to_buffers(r.mesh), *r.source};
  }();
  return u;
}

// A box of 1 × 1 × height whose top face comes from B: the seam runs round the top.
Labelled lidded_box(double height) {
  Labelled out{to_buffers(closed_cube()), Labels(12)};
  out.mesh.points.col(2) *= height;
  const auto& p = out.mesh.points;
  const auto& f = out.mesh.triangles;
  for (Eigen::Index t = 0; t < 12; ++t)
    out.source[t] = p(f(t, 0), 2) + p(f(t, 1), 2) + p(f(t, 2), 2) > 2.5 * height ? 1 : 0;
  return out;
}

using Position = std::array<double, 3>;
std::set<Position> positions(const PointArray& p) {
  std::set<Position> out;
  for (Eigen::Index v = 0; v < p.rows(); ++v) out.insert({p(v, 0), p(v, 1), p(v, 2)});
  return out;
}

// The distance of each point from the nearest seam edge of a labelled mesh, in space:
// no path along the surface is shorter.
Eigen::VectorXd seam_gap(const PointArray& query, const Labelled& m) {
  const EdgeArray seam = seam_edges(m.mesh.triangles, m.mesh.points.rows(), m.source, &m.mesh.points);
  Eigen::VectorXd out = Eigen::VectorXd::Constant(query.rows(), std::numeric_limits<double>::infinity());
  for (Eigen::Index e = 0; e < seam.rows(); ++e) {
    const Eigen::RowVector3d a = m.mesh.points.row(seam(e, 0)), b = m.mesh.points.row(seam(e, 1));
    const Eigen::RowVector3d ab = b - a;
    for (Eigen::Index v = 0; v < query.rows(); ++v) {
      const double t = std::clamp((query.row(v) - a).dot(ab) / std::max(ab.squaredNorm(), 1e-300), 0.0, 1.0);
      out[v] = std::min(out[v], (query.row(v) - (a + t * ab)).norm());
    }
  }
  return out;
}

// Expects every vertex of `own` marked in `keep` to be a vertex of the result with
// exactly its coordinates; returns how many were marked.
std::int64_t expect_kept(const PointArray& own, const std::vector<bool>& keep, vtkPolyData* result) {
  const std::set<Position> out = positions(to_buffers(result).points);
  std::int64_t kept = 0;
  for (Eigen::Index v = 0; v < own.rows(); ++v) {
    if (!keep[static_cast<std::size_t>(v)]) continue;
    ++kept;
    EXPECT_TRUE(out.count({own(v, 0), own(v, 1), own(v, 2)})) << "vertex " << v << " moved";
  }
  return kept;
}

}  // namespace

TEST(EdgeTable, EdgesRunFromCornerToNextCorner) {
  const MeshBuffers cube = to_buffers(closed_cube());
  const EdgeTable table = _edges(cube.triangles, 8);
  EXPECT_EQ(table.edges.rows(), 18);
  for (Eigen::Index t = 0; t < 12; ++t)
    for (int j = 0; j < 3; ++j) {
      std::int64_t a = cube.triangles(t, j), b = cube.triangles(t, (j + 1) % 3);
      if (a > b) std::swap(a, b);
      EXPECT_EQ(table.edges(table.face_edges(t, j), 0), a);
      EXPECT_EQ(table.edges(table.face_edges(t, j), 1), b);
    }
  const Labelled cap = capped_sphere(16);
  const EdgeTable st = _edges(cap.mesh.triangles, cap.mesh.points.rows());
  SeamRegion r;
  r.edges = seam_edges(cap.mesh.triangles, cap.mesh.points.rows(), cap.source, &cap.mesh.points);
  EXPECT_EQ(_seam_vertices(cap.mesh.points, cap.mesh.triangles, cap.source, st), r.seam_vertices());
}

TEST(Longest, NearTiesGoToTheHigherEdgeAtAnyScale) {
  TriangleArray fe(1, 3);
  fe << 5, 3, 9;
  for (double scale : {1e-6, 1.0, 1e6}) {
    Lengths len = Lengths::Zero(10);
    len[5] = 1.0 * scale;
    len[3] = 0.5 * scale;
    len[9] = (1.0 - 0.5e-4) * scale;  // within the tie: the higher id wins
    EXPECT_EQ(_longest(len, fe)[0], 2);
    len[9] = (1.0 - 2e-4) * scale;
    EXPECT_EQ(_longest(len, fe)[0], 0);
  }
  Lengths none = Lengths::Constant(10, -1.0);
  EXPECT_EQ(_longest(none, fe)[0], 0);
}

TEST(BandRegion, SmallMeshIsWholeAndStitchGivesItsArgumentsBack) {
  const MeshBuffers cube = to_buffers(closed_cube());
  Labels s = Labels::Zero(12);
  s[2] = s[3] = 1;
  const BandRegion whole(cube.points, cube.triangles, s, 0.1);
  EXPECT_TRUE(whole.whole());
  EXPECT_EQ(whole.shared.size(), 0);
  const Mask flags = Mask::Constant(8, true);
  const BandMesh back = whole.stitch(cube.points, cube.triangles, s, flags);
  EXPECT_EQ(back.faces, cube.triangles);
  EXPECT_TRUE(same(back.flags, flags));
  EXPECT_THROW(BandRegion(cube.points, cube.triangles, Labels::Zero(12), 0.1), std::invalid_argument);
}

TEST(BandRegion, UnchangedRegionStitchesBackToTheSameSurface) {
  const Labelled cap = capped_sphere(48);
  const auto& p = cap.mesh.points;
  const auto& f = cap.mesh.triangles;
  const BandRegion region(p, f, cap.source, 0.05);
  ASSERT_FALSE(region.whole());
  EXPECT_GT(region.inside.count(), 0);
  EXPECT_LT(region.inside.count(), f.rows() / 2);
  for (Eigen::Index i = 0; i < region.shared.size(); ++i)
    EXPECT_EQ(region.points.row(i), p.row(region.shared[i]));
  const BandMesh back = region.stitch(region.points, region.faces, region.source,
                                      Mask::Constant(region.points.rows(), true));
  ASSERT_EQ(back.faces.rows(), f.rows());
  ASSERT_EQ(back.points.rows(), p.rows());
  // The same triangles by their corner positions and labels, whatever the order.
  std::multiset<std::vector<double>> want, got;
  auto key = [](const PointArray& pts, const TriangleArray& tri, const Labels& s, Eigen::Index t) {
    std::vector<double> k;
    for (int j = 0; j < 3; ++j)
      for (int c = 0; c < 3; ++c) k.push_back(pts(tri(t, j), c));
    k.push_back(s[t]);
    return k;
  };
  for (Eigen::Index t = 0; t < f.rows(); ++t) {
    want.insert(key(p, f, cap.source, t));
    got.insert(key(back.points, back.faces, back.source, t));
  }
  EXPECT_EQ(got, want);
  // Region-only vertices come last and carry their flags; kept ones are false.
  const Eigen::Index only = region.points.rows() - region.shared.size();
  EXPECT_EQ(back.flags.count(), only);
  EXPECT_TRUE(back.flags.tail(only).all());
}

TEST(RefineBand, SplitsNearEdgesConformingWithLabelsFollowingParents) {
  const Labelled cap = capped_sphere(16);
  const auto& p = cap.mesh.points;
  const auto& f = cap.mesh.triangles;
  const double length = 0.05, radius = 0.15;
  const RefinedBand r = refine_band(p, f, cap.source, radius, length);
  EXPECT_GT(r.faces.rows(), 2 * f.rows());
  EXPECT_TRUE(tovrik::testing::closed_and_consistent(mesh_from_buffers(r.points, r.faces)));
  EXPECT_TRUE((r.points.topRows(p.rows()).array() == p.array()).all());
  for (int label : {0, 1})
    EXPECT_NEAR(label_area(r.points, r.faces, r.source, label), label_area(p, f, cap.source, label),
                1e-9);
  const EdgeTable table = _edges(r.faces, r.points.rows());
  const Lengths d = _distance(r.points, r.faces, r.source, radius, &table);
  for (Eigen::Index e = 0; e < table.edges.rows(); ++e)
    if (std::min(d[table.edges(e, 0)], d[table.edges(e, 1)]) < radius)
      EXPECT_LE((r.points.row(table.edges(e, 0)) - r.points.row(table.edges(e, 1))).norm(), length);
  // Already fine enough: nothing changes.
  const RefinedBand again = refine_band(r.points, r.faces, r.source, radius, length);
  EXPECT_EQ(again.faces, r.faces);
  EXPECT_EQ(again.points.rows(), r.points.rows());
}

TEST(RefineBand, MovableMaskDecidesAndPropagates) {
  const MeshBuffers cube = to_buffers(closed_cube());
  Mask movable = Mask::Constant(8, false);
  movable[4] = movable[5] = movable[6] = movable[7] = true;  // the top face
  const RefinedBand r =
      refine_band(cube.points, cube.triangles, Labels::Zero(12), 0.0, 0.6, nullptr, &movable, true);
  ASSERT_TRUE(r.movable);
  EXPECT_TRUE(tovrik::testing::closed_and_consistent(mesh_from_buffers(r.points, r.faces)));
  for (Eigen::Index v = 8; v < r.points.rows(); ++v)
    EXPECT_EQ((*r.movable)[v], std::abs(r.points(v, 2) - 1.0) < 1e-12) << v;
  EXPECT_GT(r.points.rows(), 8);
}


TEST(SmoothPasses, StrengthGivesPassesWithHalvesToTheEvenNumber) {
  const struct {
    double strength;
    int passes;
  } cases[] = {{0.0, 1}, {0.5, 32}, {1.0, 64}, {1.5, 64}, {-0.5, 1}, {0.0234375, 2}, {0.0390625, 2},
               {0.0546875, 4}, {0.3, 19}};
  for (const auto& c : cases) {
    EXPECT_EQ(_smooth_passes(c.strength, 1.0, 0.25), c.passes) << c.strength;
    EXPECT_EQ(_smooth_passes(c.strength, 3e-4, 3e-4 / 4.0), c.passes) << c.strength;
  }
  EXPECT_EQ(_smooth_passes(1.0, 10.0, 1.0), blend::MAX_SMOOTH_PASSES);
  EXPECT_THROW(_smooth_passes(std::nan(""), 1.0, 0.25), std::invalid_argument);

  const struct {
    int passes;
    std::vector<int> checkpoints;
  } steps[] = {{32, {32, 16, 8, 4}}, {5, {5, 2, 1}}, {64, {64, 32, 16, 8}}, {2, {2, 1}}, {1, {1}}};
  for (const auto& c : steps) EXPECT_EQ(_checkpoints(c.passes), c.checkpoints) << c.passes;
}

TEST(BlendSeam, RefusesWithoutRadiusOrSeamAndHandsBackACopy) {
  const Labelled box = lidded_box(1.0);
  const MeshBuffers apart = tovrik::testing::joined({to_buffers(closed_cube()), to_buffers(two_parts())});
  Labels apart_labels = Labels::Zero(apart.triangles.rows());
  apart_labels.tail(24) = 1;  // the two far cubes come from B
  const std::string no_radius = "Nothing to blend: the radius must be larger than zero";
  const std::string no_seam =
      "Nothing to blend: there is no seam: A and B do not touch, or one lies wholly inside the other";
  const struct {
    MeshBuffers mesh;
    Labels source;
    double radius;
    std::string error;
  } cases[] = {{box.mesh, box.source, 0.0, no_radius},
               {box.mesh, box.source, -0.5, no_radius},
               {box.mesh, box.source, std::nan(""), no_radius},
               {box.mesh, Labels::Zero(12), 0.5, no_seam},
               {apart, apart_labels, 0.5, no_seam}};
  for (const auto& c : cases) {
    const Mesh in = mesh_of(c.mesh);
    const BlendResult r = blend_seam(in, c.source, c.radius);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, c.error);
    ASSERT_TRUE(r.mesh);
    EXPECT_NE(r.mesh.Get(), in.Get());
    EXPECT_EQ(to_buffers(r.mesh).points, c.mesh.points);
    EXPECT_EQ(to_buffers(r.mesh).triangles, c.mesh.triangles);
    EXPECT_TRUE((r.source == c.source).all());
    EXPECT_EQ(r.band.size(), c.mesh.triangles.rows());
    EXPECT_FALSE(r.band.any());
    EXPECT_EQ(r.moved_vertices, 0);
    EXPECT_EQ(r.triangles_added, 0);
    EXPECT_EQ(r.max_displacement, 0.0);
    EXPECT_FALSE(r.volume_change);
  }
  EXPECT_THROW(blend_seam(mesh_of(box.mesh), Labels::Zero(11), 0.5), std::invalid_argument);
}

TEST(BlendSeam, RoundsTheSeamAndLeavesEverythingBeyondTheRadiusExactly) {
  // A hollow union: a shrunken, inward-facing copy of the union lies inside it,
  // nearer to the seam than the radius in space but not along the surface.
  const Labelled& u = sphere_union();
  const double radius = 0.3;
  MeshBuffers inner{0.98 * u.mesh.points, tovrik::wound(u.mesh.triangles, true)};
  inner.points.col(0).array() += 0.02 * 0.6;
  Labelled hollow{tovrik::testing::joined({u.mesh, inner}), Labels::Zero(2 * u.source.size())};
  hollow.source.head(u.source.size()) = u.source;
  const Mesh in = mesh_of(hollow.mesh);
  const BlendResult r = blend_seam(in, hollow.source, radius);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(r.warnings.empty());
  const MeshBuffers out = to_buffers(r.mesh);
  EXPECT_TRUE(tovrik::testing::closed_and_consistent(r.mesh));
  EXPECT_EQ(r.source.size(), out.triangles.rows());
  EXPECT_EQ(r.band.size(), out.triangles.rows());
  EXPECT_EQ(r.triangles_added, out.triangles.rows() - hollow.mesh.triangles.rows());
  EXPECT_GT(r.triangles_added, 0);  // the band was refined to a quarter of the radius
  EXPECT_GT(r.moved_vertices, 100);
  EXPECT_GT(r.max_displacement, 0.01);
  EXPECT_LT(r.max_displacement, radius);
  ASSERT_TRUE(r.volume_change);
  EXPECT_LT(std::abs(*r.volume_change), 0.05);
  EXPECT_GT(std::abs(*r.volume_change), 0.0);
  // Both labels carry on, and the band lies on the outer surface only.
  EXPECT_TRUE((r.source == 1).any());
  EXPECT_GT(r.band.count(), 0);
  EXPECT_LT(r.band.count(), out.triangles.rows() / 2);
  // The inner wall, within the radius in space but not along the surface, and every
  // outer vertex at least the radius away from the seam stay exactly where they were.
  const Eigen::VectorXd gap = seam_gap(hollow.mesh.points, hollow);
  std::vector<bool> keep(static_cast<std::size_t>(hollow.mesh.points.rows()));
  std::int64_t near_inner = 0;
  for (Eigen::Index v = 0; v < hollow.mesh.points.rows(); ++v) {
    const bool on_inner = v >= u.mesh.points.rows();
    keep[static_cast<std::size_t>(v)] = on_inner || gap[v] >= radius;
    near_inner += on_inner && gap[v] < radius;
  }
  EXPECT_GT(near_inner, 50);
  EXPECT_GT(expect_kept(hollow.mesh.points, keep, r.mesh), inner.points.rows() + 100);
  // The input is not changed.
  EXPECT_EQ(to_buffers(in).points, hollow.mesh.points);
}

TEST(BlendSeam, FallsBackToAGentlerBlendAndSaysHowMuchWasDone) {
  // Smoothing the rim of a low box shrinks it; the full blend takes away more than a
  // quarter of the volume, the half one does not.
  const Labelled box = lidded_box(1.0);
  const BlendResult r = blend_seam(mesh_of(box.mesh), box.source, 0.9);
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0],
            "the seam was blended only 50% as much as asked, as more would fold or cross triangles; a "
            "smaller radius may do better");
  ASSERT_TRUE(r.volume_change);
  EXPECT_LT(*r.volume_change, -0.05);
  EXPECT_GE(*r.volume_change, -blend::MAX_VOLUME_CHANGE);
  EXPECT_TRUE(tovrik::testing::closed_and_consistent(r.mesh));
}

TEST(BlendSeam, RefusesWhenEvenTheGentlestBlendChangesTooMuch) {
  const Labelled slab = lidded_box(0.3);
  const BlendResult r = blend_seam(mesh_of(slab.mesh), slab.source, 1.0, 1.0);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(std::regex_match(
      r.error, std::regex("The blend was rejected: it would change the volume by -[1-9][0-9]%; try a "
                          "smaller radius or strength")))
      << r.error;
  EXPECT_EQ(to_buffers(r.mesh).points, slab.mesh.points);
  EXPECT_FALSE(r.band.any());
}

TEST(BlendSeam, CoarseCadJoinIsCombinableAgain) {
  // A post on a plate, cut through the plate's diagonal edges: the cut leaves seam
  // edges a rounding step long, whose bisection made rows of coincident vertices
  // and flat triangles that no mend could clear, so every small radius was refused.
  const auto entry =
      std::find_if(CASES.begin(), CASES.end(), [](const CaseEntry& e) { return e.name == "cad_plate_post"; });
  ASSERT_NE(entry, CASES.end());
  const Case input = entry->build();
  const BooleanResult b = boolean(input.mesh, input.other, Operation::UNION);
  for (double radius : {0.1, 0.3}) {
    const BlendResult r = blend_seam(b.mesh, *b.source, radius, 1.0);
    ASSERT_TRUE(r.ok()) << radius << ": " << r.error;
    Eigen::Index t = 0;
    while (t < r.band.size() && !r.band[t]) ++t;
    ASSERT_LT(t, r.band.size()) << radius;
    const Eigen::Vector3d at(r.mesh->GetPoint(faces_of(r.mesh)(t, 0)));
    tovrik::testing::expect_combinable(r.mesh, at, 2.0 * radius, "plate and post " + std::to_string(radius));
  }
}

TEST(BlendProblem, NamesWhyASmoothedRegionCannotBeUsed) {
  // A closed cube (a region of its own) and two parallel sheets, the lower one with a
  // seam across it.
  const Labelled box = lidded_box(1.0);
  const BandRegion cube_region(box.mesh.points, box.mesh.triangles, box.source, 0.5);
  ASSERT_TRUE(cube_region.whole());
  const PointArray& cp = cube_region.points;
  const Mask all = Mask::Constant(8, true);
  const double cube_volume = 1.0;
  const Eigen::RowVector3d centre(0.5, 0.5, 0.5);
  auto scaled = [&](double f) {
    PointArray out = cp;
    for (Eigen::Index v = 0; v < 8; ++v) out.row(v) = centre + f * (cp.row(v) - centre);
    return out;
  };
  TriangleArray opened = cube_region.faces.topRows(11);

  MeshBuffers lower = to_buffers(grid(30)), upper = to_buffers(grid(30));
  upper.points.col(2).array() += 0.1;
  const Eigen::Index sheet_points = lower.points.rows(), sheet_faces = lower.triangles.rows();
  Labelled seamed{tovrik::testing::joined({lower, upper}), Labels::Zero(2 * sheet_faces)};
  for (Eigen::Index t = 0; t < sheet_faces; ++t) {
    const auto& p = seamed.mesh.points;
    const auto& f = seamed.mesh.triangles;
    if (p(f(t, 0), 0) + p(f(t, 1), 0) + p(f(t, 2), 0) > 1.5) seamed.source[t] = 1;
  }
  // The crease that makes the seam: the lower sheet's right half tilts down slightly.
  for (Eigen::Index v = 0; v < sheet_points; ++v)
    if (seamed.mesh.points(v, 0) > 0.5) seamed.mesh.points(v, 2) -= 0.2 * (seamed.mesh.points(v, 0) - 0.5);
  const BandRegion sheet_region(seamed.mesh.points, seamed.mesh.triangles, seamed.source, 0.05);
  ASSERT_FALSE(sheet_region.whole());
  const PointArray& sp = sheet_region.points;
  // A region vertex of the lower sheet on the seam, well inside.
  Eigen::Index mid = -1;
  for (Eigen::Index v = sheet_region.shared.size(); v < sp.rows(); ++v)
    if (std::abs(sp(v, 0) - 0.5) < 1e-9 && std::abs(sp(v, 1) - 0.5) < 1e-9 && sp(v, 2) < 0.05) mid = v;
  ASSERT_GE(mid, 0);
  Mask one = Mask::Constant(sp.rows(), false);
  one[mid] = true;
  PointArray raised = sp, slid = sp;
  raised.row(mid) += Eigen::RowVector3d(0.004, 0.007, 0.23);  // through the upper sheet
  slid(mid, 0) += 0.25;   // past its neighbours in the plane: its fan turns over

  // A closed sphere cut around its seam: the region worked on is part of it.
  const Labelled cap = capped_sphere(32);
  const BandRegion cap_region(cap.mesh.points, cap.mesh.triangles, cap.source, 0.1);
  ASSERT_FALSE(cap_region.whole());
  const PointArray& kp = cap_region.points;
  const Mask none = Mask::Constant(kp.rows(), false);
  const TriangleArray holed = cap_region.faces.bottomRows(cap_region.faces.rows() - 1);
  TriangleArray turned = cap_region.faces;
  turned.row(0) = cap_region.faces.row(0).reverse();
  // Every triangle starting at its next corner: the same surface.
  TriangleArray renumbered(cap_region.faces.rows(), 3);
  renumbered << cap_region.faces.col(1), cap_region.faces.col(2), cap_region.faces.col(0);

  const std::string fold = "triangles in the blend would fold over";
  const std::string cross = "it would cross other parts of the surface";
  const struct {
    const char* name;
    PointArray points;
    const PointArray* original;
    const TriangleArray* faces;
    Mask free;
    const BandRegion* whole;
    double volume;
    bool closed;
    std::string problem;
  } cases[] = {
      {"unchanged cube", cp, &cp, &cube_region.faces, all, &cube_region, cube_volume, true, ""},
      {"cube at half size", scaled(0.5), &cp, &cube_region.faces, all, &cube_region, cube_volume, true,
       "it would change the volume by -88%"},
      {"cube grown by a tenth", scaled(1.1), &cp, &cube_region.faces, all, &cube_region, cube_volume, true,
       "it would change the volume by +33%"},
      {"within the volume limit", scaled(0.95), &cp, &cube_region.faces, all, &cube_region, cube_volume, true, ""},
      {"volume test off", scaled(0.5), &cp, &cube_region.faces, all, &cube_region, 0.0, true, ""},
      {"opened cube", cp, &cp, &opened, all, &cube_region, cube_volume, true, "it would leave the surface open"},
      {"open input", cp, &cp, &opened, all, &cube_region, 0.0, false, ""},
      {"sphere region as cut", kp, &kp, &cap_region.faces, none, &cap_region, 0.0, true, ""},
      {"sphere region corners turned", kp, &kp, &renumbered, none, &cap_region, 0.0, true, ""},
      {"sphere region with a hole", kp, &kp, &holed, none, &cap_region, 0.0, true,
       "it would leave the surface open"},
      {"sphere region with a triangle turned over", kp, &kp, &turned, none, &cap_region, 0.0, true,
       "it would leave the surface open"},
      {"sheet unchanged", sp, &sp, &sheet_region.faces, one, &sheet_region, 0.0, false, ""},
      {"through the other sheet", raised, &sp, &sheet_region.faces, one, &sheet_region, 0.0, false, cross},
      {"slid past its neighbours", slid, &sp, &sheet_region.faces, one, &sheet_region, 0.0, false, fold},
      {"a fold that was there before", slid, &slid, &sheet_region.faces, one, &sheet_region, 0.0, false, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_blend_problem(c.points, *c.original, *c.faces, c.free, *c.whole, c.volume, c.closed),
              c.problem)
        << c.name;
}

TEST(BlendJob, RadiusAndDisplacementAreAsPlaced) {
  const Labelled& u = sphere_union();
  const Mesh in = mesh_of(u.mesh);
  const BlendResult own = blend_seam(in, u.source, 0.2);
  ASSERT_TRUE(own.ok()) << own.error;
  // Labels follow their triangles through refinement, collapses and flips: A's lie on
  // the first sphere's side of the plane where the two meet, B's on the other.
  const MeshBuffers blended = to_buffers(own.mesh);
  ASSERT_EQ(own.source.size(), blended.triangles.rows());
  for (Eigen::Index t = 0; t < blended.triangles.rows(); ++t) {
    double x = 0.0;
    for (int j = 0; j < 3; ++j) x += blended.points(blended.triangles(t, j), 0) / 3.0;
    EXPECT_TRUE(own.source[t] == 0 ? x < 0.6 + 0.2 : x > 0.6 - 0.2) << t;
  }

  // A uniform scale of 2: a radius of 0.4 as placed is 0.2 in the mesh's own units.
  Eigen::Matrix4d twice = Eigen::Matrix4d::Identity();
  twice.topLeftCorner<3, 3>() *= 2.0;
  twice(0, 3) = 5.0;
  Job job(1, "Smooth Union", {}, {}, [](JobContext&) { return std::any(); });
  JobContext ctx(job);
  const BlendResult scaled = blend_job(ctx, in, u.source, 0.4, 0.5, twice);
  ASSERT_TRUE(scaled.ok()) << scaled.error;
  EXPECT_EQ(to_buffers(scaled.mesh).points, to_buffers(own.mesh).points);
  EXPECT_DOUBLE_EQ(scaled.max_displacement, 2.0 * own.max_displacement);
  EXPECT_EQ(job.progress(), 1.0);
  EXPECT_EQ(job.message(), "done");

  // A stretch: blended as placed, the untouched vertices come back in their own
  // coordinates bit for bit.
  Eigen::Matrix4d stretch = Eigen::Matrix4d::Identity();
  stretch(2, 2) = 1.5;
  const BlendResult placed_blend = blend_job(ctx, in, u.source, 0.3, 0.5, stretch);
  ASSERT_TRUE(placed_blend.ok()) << placed_blend.error;
  const Labelled as_placed{{placed_points(u.mesh.points, stretch), u.mesh.triangles}, u.source};
  const Eigen::VectorXd gap = seam_gap(as_placed.mesh.points, as_placed);
  std::vector<bool> far(static_cast<std::size_t>(gap.size()));
  for (Eigen::Index v = 0; v < gap.size(); ++v) far[static_cast<std::size_t>(v)] = gap[v] >= 0.3;
  EXPECT_GT(expect_kept(u.mesh.points, far, placed_blend.mesh), 100);

  // A refusal under a stretch hands back the input in its own coordinates.
  const BlendResult none = blend_job(ctx, in, u.source, 0.0, 0.5, stretch);
  EXPECT_EQ(none.error, "Nothing to blend: the radius must be larger than zero");
  EXPECT_EQ(to_buffers(none.mesh).points, u.mesh.points);
}

TEST(BlendJob, ReportsTheCheckLastAndDoneAtTheEnd) {
  const Labelled box = lidded_box(1.0);
  Job job(1, "Smooth Union", {}, {}, [](JobContext&) { return std::any(); });
  JobContext ctx(job);
  ASSERT_TRUE(blend_seam(mesh_of(box.mesh), box.source, 0.3, 0.5, &ctx).ok());
  EXPECT_EQ(job.message(), "checking the blend");
  EXPECT_DOUBLE_EQ(job.progress(), 0.95);
  ASSERT_TRUE(blend_job(ctx, mesh_of(box.mesh), box.source, 0.3, 0.5).ok());
  EXPECT_EQ(job.message(), "done");
  EXPECT_DOUBLE_EQ(job.progress(), 1.0);
}

TEST(BlendJob, CancelledJobStopsAtAReport) {
  const Labelled& u = sphere_union();
  Job job(1, "Smooth Union", {}, {}, [](JobContext&) { return std::any(); });
  JobContext ctx(job);
  job.cancel();
  EXPECT_THROW(blend_job(ctx, mesh_of(u.mesh), u.source, 0.2, 0.5), JobCancelled);
}
