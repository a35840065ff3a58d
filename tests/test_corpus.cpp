/*
 * Rebuilds each mesh of the defect corpus and measures its topology with small helpers of its own,
 * so the expectations stored with a case are compared with counts that do not come from the corpus
 * code. A mesh goes through measure(), which yields buffers, edge counts and rim loops, and
 * check_expectations() then walks the case's expectation keys and picks the matching measurement
 * for each. Further tests pin down the table's order, the repeatability of seeded meshes and the
 * shape of particular cases. The last group writes the corpus to temporary folders, once through
 * the library call and otherwise by running the writer as a separate process. Several tests pick
 * cases by position in CASES, so reordering that table affects them as well as the table test.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <sstream>

#include <Eigen/SVD>
#include <nlohmann/json.hpp>

#include "support/fixtures.h"
#include "tovrik/corpus.h"
#include "tovrik/topology.h"

using namespace tovrik;
namespace fs = std::filesystem;

namespace {

// ---- measurements of a mesh, computed independently of the corpus ------------

struct Measured {
  MeshBuffers mesh;
  // Counted over all triangles, including those with a repeated corner, whereas the holes and open
  // chains below come from the proper triangles alone. The two can therefore disagree on a mesh
  // with degenerate faces.
  EdgeStats edges;
  std::vector<std::vector<std::int64_t>> holes;  // boundary loops
  // Boundary pieces that did not close into a loop. The hole count means something only when this
  // is 0, so check_expectations tests it first.
  std::int64_t open_chains = 0;
};

// Takes one mesh to everything the checks need. Edge statistics are computed twice: once over the
// whole mesh for the manifold and orientation checks, and once over the proper triangles, whose
// boundary edges are chained into loops.
Measured measure(vtkPolyData* polydata) {
  Measured out;
  out.mesh = to_buffers(polydata);
  // As hole finding does, triangles with a repeated corner take no part in the rim.
  std::vector<Eigen::Index> rows;
  for (Eigen::Index t = 0; t < out.mesh.triangles.rows(); ++t) {
    const auto f = out.mesh.triangles.row(t);
    // Corners 4, 4, 7 would give the sides 4–4, 4–7 and 7–4: a side of no length, and two uses of
    // one edge by a single triangle. Either would distort which edges count as boundary.
    if (f(0) != f(1) && f(1) != f(2) && f(0) != f(2)) rows.push_back(t);
  }
  TriangleArray proper(static_cast<Eigen::Index>(rows.size()), 3);
  for (std::size_t i = 0; i < rows.size(); ++i) proper.row(static_cast<Eigen::Index>(i)) = out.mesh.triangles.row(rows[i]);
  out.edges = edge_stats(out.mesh.triangles, out.mesh.points.rows());
  // The full point count is passed although triangles were dropped, because the kept ones still
  // index the original points. The loops can then be looked up directly in out.mesh.points.
  const LoopChains chains = chain_loops(edge_stats(proper, out.mesh.points.rows()).boundary);
  out.holes = chains.loops;
  out.open_chains = chains.open_chains;
  return out;
}

// Adds up the signed volumes of the tetrahedra between the origin and each triangle. Corners
// (1,0,0), (0,1,0), (0,0,1) give a · (b × c) / 6 = 1/6, and swapping two of them gives −1/6, so
// the sign tells which way the faces wind. The sum is an enclosed volume, independent of where the
// mesh lies, only if the surface is closed.
double signed_volume(const MeshBuffers& m) {
  double v = 0;
  for (Eigen::Index t = 0; t < m.triangles.rows(); ++t) {
    const Eigen::Vector3d a = m.points.row(m.triangles(t, 0)), b = m.points.row(m.triangles(t, 1)),
                          c = m.points.row(m.triangles(t, 2));
    v += a.dot(b.cross(c)) / 6.0;
  }
  return v;
}

// Vertices where the surface is pinched: the triangles around the vertex fall into
// more than one fan (fans joined through edges at that vertex).
std::int64_t pinched_vertices(const MeshBuffers& m) {
  // Around a vertex, each triangle contributes the edge opposite to it. Triangles that share an
  // edge at the vertex have opposite edges that share an end, so connected chains of these edges
  // are exactly the fans.
  std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::int64_t>>> link;  // vertex → opposite edges
  for (Eigen::Index t = 0; t < m.triangles.rows(); ++t)
    for (int c = 0; c < 3; ++c) link[m.triangles(t, c)].emplace_back(m.triangles(t, (c + 1) % 3), m.triangles(t, (c + 2) % 3));
  std::int64_t pinched = 0;
  for (const auto& [vertex, edges] : link) {
    // Union-find over the neighbours of this one vertex, built anew for each. Opposite edges 1–2,
    // 2–3 and 7–8 leave the groups {1, 2, 3} and {7, 8}: two fans, so the vertex is pinched.
    std::map<std::int64_t, std::int64_t> parent;
    std::function<std::int64_t(std::int64_t)> root = [&](std::int64_t x) {
      while (parent[x] != x) x = parent[x] = parent[parent[x]];
      return x;
    };
    for (const auto& [p, q] : edges) {
      // Both ends must be their own parent before root() sees them: operator[] would otherwise
      // insert 0 as the parent and tie unrelated neighbours to vertex 0.
      parent.try_emplace(p, p);
      parent.try_emplace(q, q);
      parent[root(p)] = root(q);
    }
    std::set<std::int64_t> fans;
    for (const auto& entry : parent) fans.insert(root(entry.first));
    if (fans.size() > 1) ++pinched;
  }
  return pinched;
}

std::int64_t duplicate_faces(const TriangleArray& faces) {
  std::set<std::array<std::int64_t, 3>> seen;
  std::int64_t duplicates = 0;
  for (Eigen::Index t = 0; t < faces.rows(); ++t) {
    std::array<std::int64_t, 3> key{faces(t, 0), faces(t, 1), faces(t, 2)};
    // Sorting makes the key independent of the starting corner and of the winding, so a flipped
    // copy counts as a duplicate too. Three copies of one face count as 2, since the first is not
    // a duplicate.
    std::sort(key.begin(), key.end());
    if (!seen.insert(key).second) ++duplicates;
  }
  return duplicates;
}

// The areas of the parts of a mesh, triangles joined through shared edges, largest
// first.
std::vector<double> part_areas(const MeshBuffers& m) {
  const Eigen::Index count = m.triangles.rows();
  std::vector<Eigen::Index> parent(static_cast<std::size_t>(count));
  std::iota(parent.begin(), parent.end(), 0);
  auto root = [&](Eigen::Index x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  // Remembers the first triangle seen on each undirected edge, and later users of the edge are
  // merged with it. This also holds for an edge with three or more triangles. Parts that touch
  // only at a vertex stay separate.
  std::map<std::pair<std::int64_t, std::int64_t>, Eigen::Index> first_user;
  for (Eigen::Index t = 0; t < count; ++t)
    for (int c = 0; c < 3; ++c) {
      const std::int64_t a = m.triangles(t, c), b = m.triangles(t, (c + 1) % 3);
      const auto [it, fresh] = first_user.try_emplace({std::min(a, b), std::max(a, b)}, t);
      if (!fresh) parent[root(t)] = root(it->second);
    }
  std::map<Eigen::Index, double> areas;
  for (Eigen::Index t = 0; t < count; ++t) {
    const Eigen::Vector3d a = m.points.row(m.triangles(t, 0)), b = m.points.row(m.triangles(t, 1)),
                          c = m.points.row(m.triangles(t, 2));
    // Done in a second pass because roots still change while triangles are being merged; summing
    // earlier would split one part's area over several keys.
    areas[root(t)] += 0.5 * (b - a).cross(c - a).norm();
  }
  std::vector<double> out;
  for (const auto& entry : areas) out.push_back(entry.second);
  // Sorting through reverse iterators leaves the vector in descending order, so out[0] is the
  // largest part, as the debris check expects.
  std::sort(out.rbegin(), out.rend());
  return out;
}

Eigen::MatrixX3d loop_points(const MeshBuffers& m, const std::vector<std::int64_t>& loop) {
  Eigen::MatrixX3d p(static_cast<Eigen::Index>(loop.size()), 3);
  for (std::size_t i = 0; i < loop.size(); ++i) p.row(static_cast<Eigen::Index>(i)) = m.points.row(loop[i]);
  return p;
}

// Root-mean-square distance of a loop's vertices from their best-fit plane, over
// the largest side of their bounding box: the lowest flatness any plane can give.
double flatness(const MeshBuffers& m, const std::vector<std::int64_t>& loop) {
  const Eigen::MatrixX3d p = loop_points(m, loop);
  const Eigen::MatrixX3d centred = p.rowwise() - p.colwise().mean();
  // Singular values come in descending order, so the third column of V is the direction in which
  // the centred points spread least, which is the normal of the best-fit plane. Thin V has that
  // third column only when the loop has at least three vertices.
  Eigen::JacobiSVD<Eigen::MatrixX3d> svd(centred, Eigen::ComputeThinV);
  const Eigen::Vector3d normal = svd.matrixV().col(2);
  const double rms = std::sqrt((centred * normal).squaredNorm() / static_cast<double>(loop.size()));
  // Dividing by the size makes the measure independent of scale: an RMS distance of 0.1 on a rim
  // 10 wide gives 0.01, which passes the 0.02 limit for a flat hole.
  return rms / (p.colwise().maxCoeff() - p.colwise().minCoeff()).maxCoeff();
}

// No rim, no edge with too many triangles and consistent winding make a closed oriented surface.
// The positive volume then rules out one that is consistently inside out, which the edge counts
// cannot tell.
bool is_closed_solid(vtkPolyData* mesh) {
  const Measured m = measure(mesh);
  return m.edges.boundary.rows() == 0 && m.edges.non_manifold == 0 && m.edges.consistent &&
         signed_volume(m.mesh) > 0;
}

// The order is min x, max x, min y, max y, min z, max z, so an axis has its limits at 2 · axis and
// 2 · axis + 1. All points count, used by a triangle or not, and there must be at least one.
Eigen::Array<double, 1, 6> bounds_of(const MeshBuffers& m) {
  Eigen::Array<double, 1, 6> b;
  for (int axis = 0; axis < 3; ++axis) {
    b(2 * axis) = m.points.col(axis).minCoeff();
    b(2 * axis + 1) = m.points.col(axis).maxCoeff();
  }
  return b;
}

// Checks every expectation of a case that can be measured without the repair and
// Boolean tools: the topology counts directly, and for the Boolean pairs that both
// meshes are clean solids that overlap.
void check_expectations(const Case& c) {
  SCOPED_TRACE(c.name);
  const Measured m = measure(c.mesh);
  // Only keys the case lists are checked, so a defect it does not mention goes unreported here. A
  // key that matches no branch passes silently, so a new measurable expectation needs a branch of
  // its own.
  for (const auto& [key, value] : c.expected.items()) {
    SCOPED_TRACE(key);
    if (key == "holes" || key == "simple_holes") {
      EXPECT_EQ(m.open_chains, 0);
      EXPECT_EQ(static_cast<std::int64_t>(m.holes.size()), value.get<std::int64_t>());
      for (const auto& loop : m.holes) EXPECT_GE(loop.size(), 3u);
    } else if (key == "flat_holes") {
      std::int64_t flat = 0;
      // The comparison adds 1 or 0, so this counts the loops whose flatness is at most 0.02.
      for (const auto& loop : m.holes) flat += flatness(m.mesh, loop) <= 0.02;
      EXPECT_EQ(flat, value.get<std::int64_t>());
    } else if (key == "boundary") {
      EXPECT_EQ(m.edges.boundary.rows() > 0, value.get<bool>());
    } else if (key == "non_manifold_edges") {
      EXPECT_EQ(m.edges.non_manifold, value.get<std::int64_t>());
    } else if (key == "non_manifold_vertices") {
      EXPECT_EQ(pinched_vertices(m.mesh), value.get<std::int64_t>());
    } else if (key == "duplicate_faces") {
      EXPECT_EQ(duplicate_faces(m.mesh.triangles), value.get<std::int64_t>());
    } else if (key == "degenerate_faces") {
      EXPECT_EQ(degenerate_faces(m.mesh.points, m.mesh.triangles).count(), value.get<std::int64_t>());
    } else if (key == "oriented") {
      EXPECT_EQ(m.edges.consistent, value.get<bool>());
    } else if (key == "volume_sign") {
      // A volume of exactly 0 is read as −1, the same as an inward-facing mesh.
      EXPECT_EQ(signed_volume(m.mesh) > 0 ? 1 : -1, value.get<int>());
    } else if (key == "islands") {
      EXPECT_EQ(static_cast<std::int64_t>(part_areas(m.mesh).size()), value.get<std::int64_t>());
    } else if (key == "debris") {
      // Small next to the largest part: under 1% of its area.
      const std::vector<double> areas = part_areas(m.mesh);
      // The count starts after the largest part, which is the yardstick. With areas 100, 5 and 0.4
      // only the last lies under the limit of 1, giving one piece of debris. The mesh needs at
      // least one triangle for begin() + 1 to be valid.
      EXPECT_EQ(std::count_if(areas.begin() + 1, areas.end(), [&](double a) { return a < 0.01 * areas[0]; }),
                value.get<std::int64_t>());
    } else if (key == "thin_wall_under") {
      const auto b = bounds_of(m.mesh);
      // The thinnest side of the axis-aligned box stands for the wall, which works only for a wall
      // that lies along an axis.
      EXPECT_LT(std::min({b(1) - b(0), b(3) - b(2), b(5) - b(4)}), value.get<double>());
    } else if (key == "union_closed") {
      // A failed ASSERT leaves only this function, so later keys of the case are skipped while the
      // calling test goes on to its next case.
      ASSERT_TRUE(c.other);
      EXPECT_TRUE(is_closed_solid(c.mesh));
      EXPECT_TRUE(is_closed_solid(c.other));
      const auto a = bounds_of(m.mesh), b = bounds_of(to_buffers(c.other));
      // The larger of the minima must lie strictly below the smaller of the maxima on each axis,
      // so boxes that merely touch fail. It compares bounding boxes, a necessary condition for the
      // solids to overlap rather than proof of it.
      for (int axis = 0; axis < 3; ++axis) EXPECT_LT(std::max(a(2 * axis), b(2 * axis)), std::min(a(2 * axis + 1), b(2 * axis + 1)));
    } else if (key == "union_volume") {
      // The coplanar pair is two axis-aligned boxes: the union is their volumes less
      // the overlap.
      const auto a = bounds_of(m.mesh), b = bounds_of(to_buffers(c.other));
      // The running product of the overlap lengths per axis: [0, 10] and [5, 15] share 5. Clamping
      // at 0 matters because two separated axes would otherwise multiply two negative lengths into
      // a positive volume.
      double overlap = 1;
      for (int axis = 0; axis < 3; ++axis)
        overlap *= std::max(0.0, std::min(a(2 * axis + 1), b(2 * axis + 1)) - std::max(a(2 * axis), b(2 * axis)));
      EXPECT_DOUBLE_EQ(signed_volume(m.mesh) + signed_volume(to_buffers(c.other)) - overlap, value.get<double>());
    }
    // auto_repair, operation and adaptive are outcomes of later tools.
  }
}

bool same_mesh(vtkPolyData* a, vtkPolyData* b) {
  // Two null meshes are equal and one null differs from a mesh. Callers rely on this to compare
  // the second meshes of cases that have none.
  if (!a || !b) return a == b;
  const MeshBuffers x = to_buffers(a), y = to_buffers(b);
  // The row counts come first because Eigen requires equal sizes to compare matrices. Coordinates
  // must match exactly and in the same order; the same shape with renumbered vertices counts as
  // different.
  return x.points.rows() == y.points.rows() && x.triangles.rows() == y.triangles.rows() && x.points == y.points &&
         x.triangles == y.triangles;
}

// Binary mode keeps the bytes as they are, which the comparison of two runs needs. A file that
// cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// ---- the stone --------------------------------------------------------------

TEST(Stone, SizesOfTheResolutions) {
  // Each count equals 2 · r · (r / 2 − 2) for its resolution r: 40 gives 80 · 18 = 1440, and 80
  // gives 160 · 38 = 6080.
  const std::map<int, std::int64_t> triangles = {{40, 1440}, {50, 2300}, {60, 3360}, {80, 6080}};
  for (const auto& [resolution, count] : triangles) EXPECT_EQ(stone(resolution)->GetNumberOfPolys(), count) << resolution;
  // A closed sphere-like surface with V points has 2V − 4 triangles. Here 2 · 3042 − 4 = 6080,
  // which is the count listed for resolution 80.
  EXPECT_EQ(stone()->GetNumberOfPoints(), 3042);
}

TEST(Stone, IsAClosedOutwardSolidAndNoiseFollowsTheSeed) {
  EXPECT_TRUE(is_closed_solid(stone()));
  EXPECT_TRUE(is_closed_solid(stone(80, 0.01, 5)));
  EXPECT_TRUE(same_mesh(stone(80, 0.01, 5), stone(80, 0.01, 5)));
  EXPECT_FALSE(same_mesh(stone(80, 0.01, 5), stone(80, 0.01, 6)));
  // Without noise the seed draws nothing.
  EXPECT_TRUE(same_mesh(stone(80, 0.0, 5), stone(80, 0.0, 6)));
  // The radius scales the shape; the largest extent lies near it.
  const auto b = bounds_of(to_buffers(stone()));
  EXPECT_GT(b(1), 15.0);
  EXPECT_LT(b(1), 30.0);
}

// ---- the cases --------------------------------------------------------------

TEST(Cases, TableOrderTrianglesAndExpectations) {
  // Triangle counts of the main and the second mesh (0: none).
  const std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> table = {
      {"planar_hole", 4816, 0},
      {"curved_hole", 5884, 0},
      {"branched_hole", 1712, 0},
      {"many_holes", 5796, 0},
      {"degenerate_and_duplicates", 1443, 0},
      {"flipped_region", 1440, 0},
      {"inside_out", 1440, 0},
      {"non_manifold_fin", 1441, 0},
      {"bowtie", 92, 0},
      {"debris", 2444, 0},
      {"thin_wall", 972, 0},
      {"boolean_overlap", 3360, 188},
      {"boolean_coplanar", 12, 12},
      {"cad_plate_post", 972, 156},
      {"cad_box_sphere", 588, 2240},
      {"cad_box_peg_edge", 588, 156},
      {"cad_cube_sphere", 12, 3800},
  };
  // Fatal on purpose: the loop indexes CASES with the table's positions, so a shorter CASES would
  // be read past its end.
  ASSERT_EQ(CASES.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& [name, triangles, other] = table[i];
    // Fatal as well, since after a shift in the order every later count would be compared with the
    // wrong case.
    ASSERT_EQ(CASES[i].name, name);
    const Case c = CASES[i].build();
    EXPECT_EQ(c.name, name);
    EXPECT_FALSE(c.description.empty());
    EXPECT_EQ(c.description.back(), '.');
    EXPECT_EQ(c.mesh->GetNumberOfPolys(), triangles) << name;
    EXPECT_EQ(c.other ? c.other->GetNumberOfPolys() : 0, other) << name;
    check_expectations(c);
  }
}

TEST(Cases, ExpectationsInTheirStoredOrder) {
  const Case fin = CASES[7].build();
  // Compared as text because equality of parsed values would not show how a number or the order of
  // the keys is written. Positions 7, 13 and 16 are those of the table test.
  EXPECT_EQ(fin.expected.dump(), R"({"non_manifold_edges":1,"boundary":true,"auto_repair":"keeps"})");
  const Case plate = CASES[13].build();
  EXPECT_EQ(plate.expected.dump(), R"({"union_closed":true,"adaptive":{"0.3":"ok","0.6":"ok"}})");
  const Case cube = CASES[16].build();
  EXPECT_EQ(cube.expected.dump(),
            R"({"operation":"intersection","union_closed":true,"adaptive":{"0.05":"seams come too close"}})");
}

TEST(Cases, EveryCaseBuildsTheSameMeshesTwice) {
  for (const CaseEntry& entry : CASES) {
    const Case a = entry.build(), b = entry.build();
    // Both results are alive at once, so equal addresses can only mean one shared mesh object.
    EXPECT_NE(a.mesh.Get(), b.mesh.Get()) << entry.name << ": nothing may be cached";
    EXPECT_TRUE(same_mesh(a.mesh, b.mesh)) << entry.name;
    EXPECT_TRUE(same_mesh(a.other, b.other)) << entry.name;
    EXPECT_EQ(a.expected, b.expected) << entry.name;
  }
}

TEST(Cases, BranchedHoleMeetsAtTheOriginOnly) {
  const Case c = CASES[2].build();
  const Measured m = measure(c.mesh);
  std::map<std::int64_t, int> degree;
  for (Eigen::Index e = 0; e < m.edges.boundary.rows(); ++e) {
    // Counts the boundary edges at each vertex. A vertex on a single plain rim has two; where two
    // rims touch it has four, and such vertices are collected as branches.
    ++degree[m.edges.boundary(e, 0)];
    ++degree[m.edges.boundary(e, 1)];
  }
  std::vector<std::int64_t> branch;
  for (const auto& [vertex, d] : degree)
    if (d > 2) branch.push_back(vertex);
  ASSERT_EQ(branch.size(), 1u);
  // An exact comparison: the shared vertex must sit at the origin itself, not merely near it.
  EXPECT_EQ(m.mesh.points.row(branch[0]).norm(), 0.0);
  // Each hole is one 2 × 2 block of grid squares: eight rim edges.
  for (const auto& loop : m.holes) EXPECT_EQ(loop.size(), 8u);
}

TEST(Cases, ManyHolesIsTheSampleScanWithSixSeparateHoles) {
  const Case c = many_holes();
  // Calling many_holes() with its default argument must give the mesh of the table entry at
  // position 3.
  EXPECT_TRUE(same_mesh(c.mesh, CASES[3].build().mesh));
  const Measured m = measure(c.mesh);
  ASSERT_EQ(m.holes.size(), 6u);
  EXPECT_EQ(m.edges.non_manifold, 0);
  std::set<std::int64_t> rim;
  std::vector<Eigen::Vector3d> centres;
  for (const auto& loop : m.holes) {
    // One set serves all six loops, so the insertion fails as soon as a vertex appears in a second
    // rim, or twice in the same one.
    for (std::int64_t v : loop) EXPECT_TRUE(rim.insert(v).second) << "holes share vertex " << v;
    centres.push_back(loop_points(m.mesh, loop).colwise().mean());
  }
  // The picked centres lie more than 14 apart and each rim lies within about 3 of
  // its centre, so the rims' own centres stay well apart.
  for (std::size_t i = 0; i < centres.size(); ++i)
    for (std::size_t j = i + 1; j < centres.size(); ++j) EXPECT_GT((centres[i] - centres[j]).norm(), 10.0);
  // Another seed moves the noise and the holes.
  const Case other = many_holes(4);
  EXPECT_FALSE(same_mesh(c.mesh, other.mesh));
  EXPECT_EQ(measure(other.mesh).holes.size(), 6u);
}

TEST(Cases, LargeScanKeyCountsAndHoles) {
  const Case c = large_scan(0.01, 0);
  EXPECT_EQ(c.name, "scan_0.01M");
  EXPECT_EQ(c.description, "A noisy 0.01M-triangle scan with three holes.");
  EXPECT_EQ(c.expected.dump(), R"({"holes":3,"boundary":true})");
  // theta 100, phi 52: 10,000 triangles before the holes are cut.
  EXPECT_LT(c.mesh->GetNumberOfPolys(), 10000);
  // Together with the strict upper bound this shows that cutting the three holes removed
  // something, but less than a tenth of the triangles.
  EXPECT_GT(c.mesh->GetNumberOfPolys(), 9000);
  check_expectations(c);
  EXPECT_TRUE(same_mesh(c.mesh, large_scan(0.01, 0).mesh));
  EXPECT_FALSE(same_mesh(c.mesh, large_scan(0.01, 1).mesh));
}

// ---- writing the corpus -----------------------------------------------------

namespace {

// The cases that come with a second mesh, matching the rows of the table test whose last number is
// not 0. Each of them adds an _other.stl file and an "other" field to what the writer tests
// expect.
const std::vector<std::string> BOOLEAN_CASES = {"boolean_overlap", "boolean_coplanar", "cad_plate_post",
                                                "cad_box_sphere", "cad_box_peg_edge", "cad_cube_sphere"};

struct WriterRun {
  // Stays −1 when the program did not end by a normal exit, so it cannot be mistaken for a real
  // exit status.
  int status = -1;
  std::string out, err;
};

// Runs the corpus writer's executable with the given arguments.
WriterRun run_writer(const std::string& arguments, const fs::path& scratch) {
  // The output is caught in files inside scratch, which must exist already. They are removed again
  // before returning, so a caller that lists the folder sees nothing of this helper.
  const fs::path out = scratch / "stdout.txt", err = scratch / "stderr.txt";
  // The program and the output files are quoted for the shell, but the arguments are inserted as
  // given, so callers must quote paths that may contain spaces.
  const std::string command = std::string("\"") + TOVRIK_WRITE_CORPUS + "\" " + arguments + " >\"" + out.string() +
                              "\" 2>\"" + err.string() + "\"";
  const int raw = std::system(command.c_str());
  WriterRun run;
  // system() returns a wait status, not the exit code itself, so it has to be unpacked before it
  // is compared with 1 or 2.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = read_file(out);
  run.err = read_file(err);
  fs::remove(out);
  fs::remove(err);
  return run;
}

std::set<std::string> file_names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace

TEST(WriteCorpus, WritesEveryFileAndTheManifestIntoANewNestedFolder) {
  const fs::path root = tovrik::testing::make_temp_dir("corpus");
  const fs::path folder = root / "a" / "b";
  const fs::path manifest_path = write_corpus(folder);
  EXPECT_EQ(manifest_path, folder / "manifest.json");

  std::set<std::string> expected_files = {"manifest.json"};
  for (const CaseEntry& entry : CASES) {
    expected_files.insert(std::string(entry.name) + ".stl");
    expected_files.insert(std::string(entry.name) + ".ply");
  }
  for (const std::string& name : BOOLEAN_CASES) expected_files.insert(name + "_other.stl");
  // Comparing whole sets catches a stray file as well as an absent one.
  EXPECT_EQ(file_names(folder), expected_files);

  const std::string text = read_file(manifest_path);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_TRUE(text.starts_with("{\n  \"planar_hole\": {\n    \"description\": "));
  // Numbers keep their written form.
  EXPECT_NE(text.find("\"union_volume\": 1300.0"), std::string::npos);
  EXPECT_NE(text.find("\"thin_wall_under\": 0.8"), std::string::npos);

  // The ordered variant keeps the keys as they stand in the file. The default json type sorts them
  // by name, and the comparisons of fields and case names below would then no longer test the
  // written order.
  const auto manifest = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, entry] : manifest.items()) {
    keys.push_back(key);
    std::vector<std::string> fields;
    for (const auto& field : entry.items()) fields.push_back(field.key());
    const bool boolean = std::find(BOOLEAN_CASES.begin(), BOOLEAN_CASES.end(), key) != BOOLEAN_CASES.end();
    const std::vector<std::string> wanted =
        boolean ? std::vector<std::string>{"description", "triangles", "expected", "other"}
                : std::vector<std::string>{"description", "triangles", "expected"};
    EXPECT_EQ(fields, wanted) << key;
    if (boolean) EXPECT_EQ(entry["other"], key + "_other.stl");
  }
  std::vector<std::string> case_names;
  for (const CaseEntry& entry : CASES) case_names.emplace_back(entry.name);
  EXPECT_EQ(keys, case_names);

  const Case planar = CASES[0].build();
  EXPECT_EQ(manifest["planar_hole"]["description"], planar.description);
  EXPECT_EQ(manifest["planar_hole"]["triangles"], planar.mesh->GetNumberOfPolys());
  EXPECT_EQ(manifest["planar_hole"]["expected"], planar.expected);
  EXPECT_FALSE(manifest["bowtie"]["expected"].contains("auto_repair"));
  EXPECT_FALSE(manifest["bowtie"].contains("other"));
  EXPECT_EQ(manifest["cad_cube_sphere"]["expected"]["adaptive"].size(), 1u);
  EXPECT_TRUE(manifest["cad_cube_sphere"]["expected"]["adaptive"].contains("0.05"));

  // The STL of a case holds its triangles: an 84-byte head and 50 bytes each.
  EXPECT_EQ(fs::file_size(folder / "planar_hole.stl"), 84u + 50u * 4816u);
  // The PLY header is plain text even in a binary file, so its start can be compared as a string.
  EXPECT_TRUE(read_file(folder / "planar_hole.ply").starts_with("ply\nformat binary_little_endian 1.0\n"));

  // An existing folder is fine: a second run replaces the files.
  EXPECT_EQ(write_corpus(folder), manifest_path);
  fs::remove_all(root);
}

TEST(WriteCorpusProgram, UsageErrorsExitWithStatusTwo) {
  const fs::path scratch = tovrik::testing::make_temp_dir("corpus-usage");
  // In turn: no arguments, no --out, --out without a value, an unknown option, and a value given
  // to a flag that takes none.
  for (const std::string arguments : {"", "--large", "--out", "--bogus", "--large=1 --out x"}) {
    const WriterRun run = run_writer(arguments, scratch);
    EXPECT_EQ(run.status, 2) << arguments;
    EXPECT_TRUE(run.err.starts_with("usage: write_corpus [-h] --out OUT [--large]\n")) << run.err;
    EXPECT_NE(run.err.find("write_corpus: error: "), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  EXPECT_NE(run_writer("", scratch).err.find("the following arguments are required: --out"), std::string::npos);

  const WriterRun help = run_writer("--help", scratch);
  // Asking for help is not an error: status 0, and the text goes to standard output, while usage
  // errors leave that empty.
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("A reproducible corpus of scanner-like meshes with known defects."), std::string::npos);
  EXPECT_NE(help.out.find("--out OUT   folder to write the corpus to"), std::string::npos);
  EXPECT_NE(help.out.find("--large     also write 1M and 5M scans"), std::string::npos);
  EXPECT_TRUE(file_names(scratch).empty());
  fs::remove_all(scratch);
}

TEST(WriteCorpusProgram, TwoRunsWriteByteIdenticalFiles) {
  const fs::path root = tovrik::testing::make_temp_dir("corpus-runs");
  // The first target has a parent that does not exist yet and the second does not, so the program
  // has to create folders at both depths.
  const fs::path first = root / "first" / "corpus", second = root / "second";
  const WriterRun a = run_writer("--out \"" + first.string() + "\"", root);
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, (first / "manifest.json").string() + "\n");
  // The other spelling of the option, with an equals sign, must be accepted too. Each run is a
  // process of its own, so nothing held in memory by the first can make the second agree with it.
  const WriterRun b = run_writer("--out=\"" + second.string() + "\"", root);
  ASSERT_EQ(b.status, 0) << b.err;

  const std::set<std::string> names = file_names(first);
  // 17 cases with an STL and a PLY each, 6 second meshes and the manifest: 34 + 6 + 1 = 41 files.
  EXPECT_EQ(names.size(), 17u * 2 + 6 + 1);
  EXPECT_EQ(file_names(second), names);
  for (const std::string& name : names) EXPECT_EQ(read_file(first / name), read_file(second / name)) << name;
  fs::remove_all(root);
}

TEST(WriteCorpusProgram, AFolderThatCannotBeMadeFailsWithItsMessage) {
  const fs::path root = tovrik::testing::make_temp_dir("corpus-fail");
  // A regular file stands where a parent folder would be needed, so the folder cannot be created
  // whatever rights the user has. The temporary stream closes at the end of the statement, before
  // the program runs.
  std::ofstream(root / "file") << "x";
  const WriterRun run = run_writer("--out \"" + (root / "file" / "corpus").string() + "\"", root);
  // Status 1 marks a failure while running, as opposed to 2 for wrong arguments. Nothing goes to
  // standard output, so a script reading the manifest path from there gets none.
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("write_corpus: error: ")) << run.err;
  EXPECT_EQ(run.out, "");
  fs::remove_all(root);
}
