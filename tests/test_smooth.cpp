/*
 * Checks smoothing from its parts up: the matrix of neighbour means, the test for a closed
 * surface, the step factors, then smooth and the jobs around it. Expected values come from shapes
 * that can be worked out by hand, from plain slow builds of the same thing, or from reaching one
 * result in two ways. Helpers between the tests make the shapes, among them a pyramid, a bumpy
 * grid and the same grid cut along a seam. A seam splits a surface by vertex id while its
 * positions still meet, so ids are welded where that matters.
 */
#include <gtest/gtest.h>

#include <any>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkIntArray.h>
#include <vtkPointData.h>
#include <vtkCellData.h>
#include <vtkPoints.h>
#include <vtkUnsignedCharArray.h>

#include "support/fixtures.h"
#include "tovrik/core/jobs.h"
#include "tovrik/geometry.h"
#include "tovrik/lod.h"
#include "tovrik/printcheck.h"
#include "tovrik/smooth.h"
#include "tovrik/smooth_internal.h"
#include "tovrik/topology.h"

using namespace tovrik;
using namespace tovrik::testing;

namespace {

// Row i of the matrix as column → weight.
std::map<std::int64_t, double> row_of(const NeighbourMatrix& w, std::int64_t i) {
  // Visits the stored entries alone, so the map's size is the number of neighbours and a loose
  // vertex gives an empty map.
  std::map<std::int64_t, double> out;
  for (NeighbourMatrix::InnerIterator it(w, i); it; ++it) out[it.col()] = it.value();
  return out;
}

}  // namespace

TEST(NeighbourAverage, RowsAreTheMeansOfDistinctEdgeNeighbours) {
  struct Case {
    const char* name;
    TriangleArray faces;
    std::int64_t n;
    std::vector<std::map<std::int64_t, double>> rows;
  };
  // In the second case vertex 0 meets 1, 2 and 3 and gives each a third, although edge 0-2 lies in
  // both triangles. In the third, triangle (0, 0, 1) makes vertex 0 a neighbour of itself: half
  // for 0 and half for 1, while vertex 1 gives 0 the full weight.
  const std::vector<Case> cases = {
      {"one triangle and a loose vertex", table({{0, 1, 2}}), 4,
       {{{1, 0.5}, {2, 0.5}}, {{0, 0.5}, {2, 0.5}}, {{0, 0.5}, {1, 0.5}}, {}}},
      {"shared edge counts once", table({{0, 1, 2}, {0, 2, 3}}), 4,
       {{{1, 1 / 3.0}, {2, 1 / 3.0}, {3, 1 / 3.0}},
        {{0, 0.5}, {2, 0.5}},
        {{0, 1 / 3.0}, {1, 1 / 3.0}, {3, 1 / 3.0}},
        {{0, 0.5}, {2, 0.5}}}},
      {"repeated corner is its own neighbour", table({{0, 0, 1}}), 2, {{{0, 0.5}, {1, 0.5}}, {{0, 1.0}}}},
      {"no triangles", TriangleArray(0, 3), 2, {{}, {}}},
  };
  for (const Case& c : cases) {
    const NeighbourMatrix w = _neighbour_average(c.faces, c.n);
    ASSERT_EQ(w.rows(), c.n) << c.name;
    ASSERT_EQ(w.cols(), c.n) << c.name;
    for (std::int64_t i = 0; i < c.n; ++i) {
      const auto got = row_of(w, i);
      // With equal sizes, finding each expected column proves that the row has no others.
      ASSERT_EQ(got.size(), c.rows[i].size()) << c.name << " row " << i;
      for (const auto& [col, weight] : c.rows[i]) {
        ASSERT_TRUE(got.count(col)) << c.name << " row " << i << " col " << col;
        EXPECT_DOUBLE_EQ(got.at(col), weight) << c.name << " row " << i << " col " << col;
      }
    }
  }
}

TEST(NeighbourAverage, ProductGivesNeighbourMeansOnALargeGrid) {
  // Large enough for the parallel paths; checked against a plain set-based build.
  const Mesh mesh = grid(150);
  const MeshBuffers b = to_buffers(mesh);
  const std::int64_t n = b.points.rows();
  const NeighbourMatrix w = _neighbour_average(b.triangles, n);
  std::vector<std::set<std::int64_t>> neighbours(n);
  // Each corner takes the other two as neighbours; the set drops the repeats that shared edges
  // bring.
  for (Eigen::Index t = 0; t < b.triangles.rows(); ++t)
    for (int c = 0; c < 3; ++c)
      for (int d = 1; d < 3; ++d) neighbours[b.triangles(t, c)].insert(b.triangles(t, (c + d) % 3));
  const Eigen::MatrixXd means = w * Eigen::MatrixXd(b.points);
  for (std::int64_t i = 0; i < n; ++i) {
    // The offsets of rows i and i + 1 enclose the entries of row i, so their difference is its
    // number of neighbours.
    ASSERT_EQ(static_cast<std::size_t>(w.outerIndexPtr()[i + 1] - w.outerIndexPtr()[i]), neighbours[i].size());
    Eigen::RowVector3d mean = Eigen::RowVector3d::Zero();
    for (std::int64_t j : neighbours[i]) mean += b.points.row(j);
    mean /= static_cast<double>(neighbours[i].size());
    // The two sums are rounded in different ways, so the means may differ in their last bits.
    ASSERT_LT((means.row(i) - mean).norm(), 1e-12) << i;
  }
  // Columns ascend inside every row, so two builds give the same arrays.
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t k = w.outerIndexPtr()[i] + 1; k < w.outerIndexPtr()[i + 1]; ++k)
      ASSERT_LT(w.innerIndexPtr()[k - 1], w.innerIndexPtr()[k]);
}

TEST(NeighbourAverage, RefusesIdsOutsideThePoints) {
  // Three points allow ids 0 to 2; 3 and −1 are the nearest ids on either side.
  EXPECT_THROW(_neighbour_average(table({{0, 1, 3}}), 3), std::out_of_range);
  EXPECT_THROW(_neighbour_average(table({{0, -1, 2}}), 3), std::out_of_range);
}

TEST(Closed, NeedsNoOpenEdgeNoNonManifoldEdgeAndOneWinding) {
  TriangleArray flipped = to_buffers(closed_cube()).triangles;
  // Swapping two corners turns triangle 0 over: each edge still has two triangles, but along its
  // three edges both now run the same way.
  std::swap(flipped(0, 1), flipped(0, 2));
  struct Case {
    const char* name;
    TriangleArray faces;
    std::int64_t n;
    bool closed;
  };
  const std::vector<Case> cases = {
      {"closed cube", to_buffers(closed_cube()).triangles, 8, true},
      {"two closed parts", to_buffers(two_parts()).triangles, 16, true},
      {"open cube", to_buffers(open_cube()).triangles, 8, false},
      {"fin", to_buffers(fin()).triangles, 5, false},
      {"one triangle turned", flipped, 8, false},
  };
  for (const Case& c : cases) EXPECT_EQ(_closed(c.faces, c.n), c.closed) << c.name;
}

TEST(Closed, ASeamSplitSurfaceIsClosedOnlyInWeldedIds) {
  // The closed cube with its top face on vertex copies of its own, as an OBJ import
  // with texture charts leaves it.
  MeshBuffers b = to_buffers(closed_cube());
  // Points 8 to 11 repeat the positions of 4 to 7, the corners of the top face.
  PointArray points(12, 3);
  points.topRows(8) = b.points;
  for (int k = 0; k < 4; ++k) points.row(8 + k) = b.points.row(4 + k);
  b.triangles.row(2) << 8, 9, 10;
  b.triangles.row(3) << 8, 10, 11;
  // By id the top's four rim edges are open on both sides of the seam.
  EXPECT_FALSE(_closed(b.triangles, 12));
  const IdArray welded = welded_ids(points);
  TriangleArray joined = b.triangles;
  // Each id is replaced by the one that stands for its position, so the copies join again.
  for (Eigen::Index i = 0; i < joined.size(); ++i) joined.data()[i] = welded[joined.data()[i]];
  // The count stays 12: ids that no triangle uses any more do not make the surface open.
  EXPECT_TRUE(_closed(joined, 12));
}

namespace {

// A four-sided pyramid without its base: corners (±1, ±1, 0), apex (0, 0, h).
// With the border fixed only the apex moves, towards the mean of the corners (the
// origin), so every pass scales its height by (1 − λ) and, for Taubin, by (1 − μ).
Mesh open_pyramid(double h) {
  PointArray p(5, 3);
  p << 1, 1, 0, -1, 1, 0, -1, -1, 0, 1, -1, 0, 0, 0, h;
  return mesh_from_buffers(p, table({{0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}}));
}

// Each side has base 2 and slant height √(1 + h²), so its area is √(1 + h²). At h = 0 the sum is
// 4, the area of the base square.
double pyramid_area(double h) { return 4.0 * std::sqrt(1.0 + h * h); }

PointArray points_of(vtkPolyData* mesh) { return to_buffers(mesh).points; }

// A bumpy grid: z = 0.1·sin(7x)·cos(5y) over n×n cells of [0,1]².
Mesh bumpy_grid(int n) {
  MeshBuffers b = to_buffers(grid(n));
  // Writes z alone, from x and y, so ids and triangles stay those of grid(n).
  for (Eigen::Index i = 0; i < b.points.rows(); ++i)
    b.points(i, 2) = 0.1 * std::sin(7 * b.points(i, 0)) * std::cos(5 * b.points(i, 1));
  return mesh_from_buffers(b);
}

// The bumpy grid cut by vertex id along x = 0.5 into two charts, as an OBJ import
// with texture coordinates leaves it: the triangles right of the cut use copies of
// the cut's vertices (appended at the end), and every vertex carries texture
// coordinates, the copies their own.
struct SeamMesh {
  Mesh mesh;
  std::vector<std::pair<std::int64_t, std::int64_t>> copies;  // (original, copy)
};
SeamMesh seam_grid(int n) {
  MeshBuffers b = to_buffers(bumpy_grid(n));
  const int cut = n / 2;
  std::map<std::int64_t, std::int64_t> copy_of;
  PointArray points = b.points;
  for (int j = 0; j <= n; ++j) {
    // Vertices lie row by row, n + 1 in each: for n = 10 the cut is column 5, and row 2 has it at
    // 2·11 + 5 = 27.
    const std::int64_t v = j * (n + 1) + cut;
    // The new id is the row count before the resize; read after it, it would point one row too
    // far.
    copy_of[v] = points.rows();
    points.conservativeResize(points.rows() + 1, 3);
    points.row(points.rows() - 1) = b.points.row(v);
  }
  for (Eigen::Index t = 0; t < b.triangles.rows(); ++t) {
    // Two triangles make a cell and n cells a row. For n = 10 triangle 27 is in cell 13, column 3,
    // left of the cut, and keeps its ids.
    const std::int64_t cell_i = (t / 2) % n;
    if (cell_i < cut) continue;
    for (int c = 0; c < 3; ++c) {
      auto it = copy_of.find(b.triangles(t, c));
      if (it != copy_of.end()) b.triangles(t, c) = it->second;
    }
  }
  SeamMesh out;
  out.mesh = mesh_from_buffers(points, b.triangles);
  auto uv = vtkSmartPointer<vtkDoubleArray>::New();
  uv->SetName("TCoords");
  uv->SetNumberOfComponents(2);
  uv->SetNumberOfTuples(points.rows());
  // The second coordinate marks the copies with 1 and the originals with 0, so data that went to
  // the wrong side of the seam would show.
  for (Eigen::Index i = 0; i < points.rows(); ++i) uv->SetTuple2(i, double(i), i >= (n + 1) * (n + 1) ? 1.0 : 0.0);
  out.mesh->GetPointData()->SetTCoords(uv);
  for (const auto& [v, c] : copy_of) out.copies.emplace_back(v, c);
  return out;
}

// Triangles of the grid's cells with i0 ≤ i < i1 and j0 ≤ j < j1.
IdArray cells(int n, int i0, int i1, int j0, int j1) {
  std::vector<std::int64_t> ids;
  for (int j = j0; j < j1; ++j)
    for (int i = i0; i < i1; ++i) {
      // Cell (i, j) has number j·n + i and owns two triangles: for n = 12, cell (3, 3) is 39 and
      // gives 78 and 79.
      ids.push_back(2 * (j * n + i));
      ids.push_back(2 * (j * n + i) + 1);
    }
  IdArray out(static_cast<Eigen::Index>(ids.size()));
  std::copy(ids.begin(), ids.end(), out.data());
  return out;
}

}  // namespace

TEST(SmoothFactors, ClipStrengthAndDeriveTheInflatingStep) {
  struct Case {
    double strength;
    std::string method;
    double lambda;
    std::optional<double> mu;
  };
  // The expected μ follows −λ / (1 − 0.1·λ): 0.5 gives −0.5 / 0.95. Taubin cuts the strength at
  // 0.65 and the other method at 1; negative strengths and NaN become 0. Names other than the
  // exact "taubin" fall to the Laplacian method, which has no μ.
  const std::vector<Case> cases = {
      {0.5, "taubin", 0.5, -0.526316},  {0.9, "taubin", 0.65, -0.695187},
      {2.0, "taubin", 0.65, -0.695187}, {2.0, "laplacian", 1.0, std::nullopt},
      {-1.0, "taubin", 0.0, 0.0},       {0.3, "Taubin", 0.3, std::nullopt},
      {0.3, "anything", 0.3, std::nullopt}, {std::nan(""), "laplacian", 0.0, std::nullopt},
  };
  for (const Case& c : cases) {
    SmoothSettings s;
    s.strength = c.strength;
    s.method = c.method;
    const SmoothFactors f = smooth_factors(s);
    EXPECT_DOUBLE_EQ(f.lambda, c.lambda) << c.strength << " " << c.method;
    // Stops here on a mismatch, so that *f.mu below is read from a value that exists.
    ASSERT_EQ(f.mu.has_value(), c.mu.has_value()) << c.strength << " " << c.method;
    if (c.mu) EXPECT_NEAR(*f.mu, *c.mu, 1e-6) << c.strength << " " << c.method;
  }
}

TEST(Smooth, OpenPyramidApexFollowsTheStepFactors) {
  const double h = 2.0;
  // One pass scales the height by (1 − λ)(1 − μ): 0.5 · 1.526 = 0.763, so an apex at 2 comes down
  // to 1.526.
  const double taubin = 0.5 * (1 + 0.5 / 0.95);         // λ 0.5, μ −0.5/0.95
  const double taubin_max = 0.35 * (1 + 0.65 / 0.935);  // λ 0.65, μ −0.65/0.935
  struct Case {
    std::string method;
    double strength;
    int iterations;
    double apex;  // the apex height after smoothing
  };
  const std::vector<Case> cases = {
      {"laplacian", 0.5, 1, h * 0.5},
      {"laplacian", 0.5, 3, h * 0.125},
      {"laplacian", 2.0, 1, 0.0},
      {"something else", 0.25, 2, h * 0.75 * 0.75},
      {"taubin", 0.5, 1, h * taubin},
      {"taubin", 0.5, 2, h * taubin * taubin},
      {"taubin", 0.9, 1, h * taubin_max},
      {"taubin", 0.5, 0, h},
      {"taubin", 0.5, -3, h},
  };
  const Mesh mesh = open_pyramid(h);
  for (const Case& c : cases) {
    SmoothSettings s;
    s.method = c.method;
    s.strength = c.strength;
    s.iterations = c.iterations;
    const SmoothResult r = smooth(mesh, s);
    const PointArray p = points_of(r.mesh);
    const std::string what = c.method + " " + std::to_string(c.iterations);
    EXPECT_NEAR(p(4, 2), c.apex, 1e-12) << what;
    EXPECT_EQ(p.topRows(4), points_of(mesh).topRows(4)) << what;  // the border stays exactly
    EXPECT_EQ(p(4, 0), 0.0) << what;
    // Counts the vertices free to move, so it is 1 even with zero passes, where the displacement
    // is 0.
    EXPECT_EQ(r.moved_vertices, 1) << what;
    EXPECT_NEAR(r.max_displacement, h - c.apex, 1e-12) << what;
    // Equal to the maximum because the mean is taken over the one moving vertex, not over all
    // five.
    EXPECT_NEAR(r.mean_displacement, h - c.apex, 1e-12) << what;
    EXPECT_NEAR(r.area_change, (pyramid_area(c.apex) - pyramid_area(h)) / pyramid_area(h), 1e-12) << what;
    EXPECT_FALSE(r.volume_change.has_value()) << what;
    EXPECT_FALSE(r.preview_triangles.has_value()) << what;
  }
  EXPECT_EQ(points_of(mesh)(4, 2), h);  // the input is untouched
}

TEST(Smooth, FreeBorderMovesWithItsNeighbours) {
  // Without border preservation a corner (1, 1, 0) moves halfway to the mean of its
  // neighbours (1, −1, 0), (−1, 1, 0) and the apex: (0, 0, h/3).
  SmoothSettings s;
  s.method = LAPLACIAN;
  s.iterations = 1;
  s.preserve_boundary = false;
  const SmoothResult r = smooth(open_pyramid(3.0), s);
  const PointArray p = points_of(r.mesh);
  // The numbers hold when a pass reads the positions from before it. An apex lowered first to 1.5
  // would leave the corners at height 0.25 instead of 0.5, and corners moved first would leave the
  // apex at 1.75.
  EXPECT_NEAR(p(0, 0), 0.5, 1e-12);
  EXPECT_NEAR(p(0, 1), 0.5, 1e-12);
  EXPECT_NEAR(p(0, 2), 0.5, 1e-12);
  EXPECT_NEAR(p(4, 2), 1.5, 1e-12);
  EXPECT_EQ(r.moved_vertices, 5);
}

TEST(Smooth, ClosedMeshReportsASmallVolumeChange) {
  const Mesh mesh = sphere(16);
  for (const std::string& method : {TAUBIN, LAPLACIAN}) {
    SmoothSettings s;
    s.method = method;
    const SmoothResult r = smooth(mesh, s);
    ASSERT_TRUE(r.volume_change.has_value()) << method;
    // Relative to the volume before; the input is wound outwards, so its signed volume is already
    // positive.
    const double expected = (std::abs(signed_volume(points_of(r.mesh), to_buffers(mesh).triangles)) -
                             signed_volume(points_of(mesh), to_buffers(mesh).triangles)) /
                            signed_volume(points_of(mesh), to_buffers(mesh).triangles);
    EXPECT_DOUBLE_EQ(*r.volume_change, expected) << method;
    EXPECT_NE(*r.volume_change, 0.0) << method;
    EXPECT_EQ(r.moved_vertices, mesh->GetNumberOfPoints()) << method;
  }
  // Taubin changes the volume far less than the shrinking Laplacian method.
  SmoothSettings lap;
  lap.method = LAPLACIAN;
  EXPECT_LT(*smooth(mesh, lap).volume_change, 0.0);
  EXPECT_LT(smooth(mesh, lap).area_change, 0.0);
  // smooth(mesh) runs with the defaults, which use Taubin; its change has to stay under a fifth of
  // the Laplacian one.
  EXPECT_LT(std::abs(*smooth(mesh).volume_change), 0.2 * std::abs(*smooth(mesh, lap).volume_change));
  EXPECT_LT(std::abs(*smooth(mesh).volume_change), 0.05);
}

TEST(Smooth, OpenMeshKeepsItsBorderExactly) {
  const Mesh mesh = bumpy_grid(12);
  const PointArray before = points_of(mesh);
  const SmoothResult r = smooth(mesh);
  const PointArray after = points_of(r.mesh);
  EXPECT_FALSE(r.volume_change.has_value());
  const EdgeStats stats = edge_stats(to_buffers(mesh).triangles, before.rows());
  // A border vertex ends two open edges, so a set counts it once.
  std::set<std::int64_t> border;
  for (Eigen::Index e = 0; e < stats.boundary.rows(); ++e) border.insert({stats.boundary(e, 0), stats.boundary(e, 1)});
  int moved = 0;
  for (Eigen::Index i = 0; i < before.rows(); ++i) {
    if (border.count(i)) {
      EXPECT_EQ(after.row(i), before.row(i)) << i;
    } else if (after.row(i) != before.row(i)) {
      ++moved;
    }
  }
  // Each vertex off the border has to differ from its old place, if only in one bit.
  EXPECT_EQ(moved, before.rows() - static_cast<Eigen::Index>(border.size()));
  EXPECT_EQ(r.moved_vertices, moved);
  SmoothSettings free_border;
  free_border.preserve_boundary = false;
  EXPECT_EQ(smooth(mesh, free_border).moved_vertices, before.rows());
}

TEST(Smooth, SeamCopiesMoveAsOneAndKeepTheirOwnData) {
  const int n = 10;
  const SeamMesh seam = seam_grid(n);
  const SmoothResult r = smooth(seam.mesh);
  const PointArray before = points_of(seam.mesh), after = points_of(r.mesh);
  // The seam is not a border: its inner vertices move, both copies to one place.
  int moved_on_seam = 0;
  for (const auto& [v, c] : seam.copies) {
    // Compared bit for bit: a rounding difference would open a gap along the seam.
    EXPECT_EQ(after.row(v), after.row(c)) << v;
    if (after.row(v) != before.row(v)) ++moved_on_seam;
  }
  // The cut has n + 1 vertices, but its two ends lie on the outer border and stay.
  EXPECT_EQ(moved_on_seam, n - 1);
  // Every copy counts: the (n+1)² grid vertices minus the 4n on the border, plus the
  // n − 1 inner copies.
  EXPECT_EQ(r.moved_vertices, (n + 1) * (n + 1) - 4 * n + (n - 1));
  // The result equals the smoothing of the same surface without the cut.
  const PointArray whole = points_of(smooth(bumpy_grid(n)).mesh);
  // The originals keep ids 0 to 120 and the copies follow, so the top rows match the uncut grid
  // row by row.
  EXPECT_LT((after.topRows(whole.rows()) - whole).cwiseAbs().maxCoeff(), 1e-15);
  // Per-vertex data comes along unchanged, each copy with its own.
  vtkDataArray* uv = r.mesh->GetPointData()->GetTCoords();
  ASSERT_NE(uv, nullptr);
  for (const auto& [v, c] : seam.copies) {
    EXPECT_EQ(uv->GetComponent(v, 1), 0.0);
    EXPECT_EQ(uv->GetComponent(c, 1), 1.0);
  }
  EXPECT_EQ(r.mesh->GetNumberOfPoints(), seam.mesh->GetNumberOfPoints());
}

TEST(Smooth, ChosenTrianglesMoveOnlyInsideTheirRim) {
  const int n = 12;
  const Mesh mesh = bumpy_grid(n);
  const PointArray before = points_of(mesh);
  // Cells 3 … 8 in both directions: the inner vertices i, j in 4 … 8 may move.
  const SmoothResult r = smooth(mesh, {}, cells(n, 3, 9, 3, 9));
  const PointArray after = points_of(r.mesh);
  int moved = 0;
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i) {
      const std::int64_t v = j * (n + 1) + i;
      // Vertices with i or j at 3 or 9 are corners of triangles outside the choice too, so they
      // stay and keep the surface joined. That leaves 5 × 5 = 25 to move.
      const bool inside = i >= 4 && i <= 8 && j >= 4 && j <= 8;
      if (!inside) {
        EXPECT_EQ(after.row(v), before.row(v)) << i << "," << j;
      } else if (after.row(v) != before.row(v)) {
        ++moved;
      }
    }
  EXPECT_EQ(moved, 25);
  EXPECT_EQ(r.moved_vertices, 25);

  // One Laplacian pass moves each inner vertex halfway to the mean of all its
  // neighbours in the mesh: rows built from the chosen triangles miss none.
  SmoothSettings once;
  once.method = LAPLACIAN;
  once.iterations = 1;
  const PointArray step = points_of(smooth(mesh, once, cells(n, 3, 9, 3, 9)).mesh);
  const Eigen::MatrixXd means = _neighbour_average(to_buffers(mesh).triangles, before.rows()) * Eigen::MatrixXd(before);
  for (int j = 4; j <= 8; ++j)
    for (int i = 4; i <= 8; ++i) {
      const std::int64_t v = j * (n + 1) + i;
      // The factor 0.5 is the default strength, which once leaves as it is; a new default needs a
      // new factor here.
      const Eigen::RowVector3d expected = before.row(v) + 0.5 * (means.row(v) - before.row(v));
      EXPECT_LT((step.row(v) - expected).norm(), 1e-12) << i << "," << j;
    }
}

TEST(Smooth, NothingToMoveGivesAnUnchangedCopy) {
  const int n = 6;
  const Mesh mesh = bumpy_grid(n);
  struct Case {
    const char* name;
    Mesh mesh;
    std::optional<IdArray> faces;
    int iterations;
    std::int64_t moved;
  };
  // An empty choice is not the same as no choice: it moves nothing, while std::nullopt takes the
  // whole mesh. A lone triangle shares its three corners with others, so none is free. With zero
  // passes the 5 × 5 = 25 inner vertices still count as free, though they stay.
  const std::vector<Case> cases = {
      {"empty choice", mesh, IdArray(0), 10, 0},
      {"one triangle inside the mesh", mesh, cells(n, 2, 3, 2, 3).head(1), 10, 0},
      {"zero passes", mesh, std::nullopt, 0, (n - 1) * (n - 1)},
      {"no triangles", mesh_from_buffers(points_of(mesh), TriangleArray(0, 3)), std::nullopt, 10, 0},
      {"no points", empty_mesh(), std::nullopt, 10, 0},
  };
  for (const Case& c : cases) {
    SmoothSettings s;
    s.iterations = c.iterations;
    const SmoothResult r = smooth(c.mesh, s, c.faces);
    EXPECT_NE(r.mesh.Get(), c.mesh.Get()) << c.name;
    EXPECT_EQ(points_of(r.mesh), points_of(c.mesh)) << c.name;
    EXPECT_EQ(r.moved_vertices, c.moved) << c.name;
    EXPECT_EQ(r.max_displacement, 0.0) << c.name;
    EXPECT_EQ(r.mean_displacement, 0.0) << c.name;
    EXPECT_EQ(r.area_change, 0.0) << c.name;  // also for zero area: divided by 1
  }
}

TEST(Smooth, RefusesTriangleIndicesOutsideTheMesh) {
  const Mesh mesh = open_pyramid(1.0);
  for (std::int64_t bad : {std::int64_t{4}, std::int64_t{-1}}) {
    IdArray faces(2);
    // The pyramid has triangles 0 to 3. The bad index comes second, so checking just the first
    // would miss it.
    faces << 0, bad;
    EXPECT_THROW(smooth(mesh, {}, faces), std::out_of_range) << bad;
  }
}

TEST(Smooth, CarriesEveryArrayAndKeepsThePointType) {
  Mesh mesh = open_pyramid(1.0);
  // Single-precision points stay single precision.
  auto fpoints = vtkSmartPointer<vtkPoints>::New();
  fpoints->SetDataTypeToFloat();
  // The points are read from the mesh, so they are copied over before SetPoints replaces them.
  for (int i = 0; i < 5; ++i) fpoints->InsertNextPoint(mesh->GetPoint(i));
  mesh->SetPoints(fpoints);
  auto rgba = vtkSmartPointer<vtkUnsignedCharArray>::New();
  rgba->SetName("RGBA");
  rgba->SetNumberOfComponents(4);
  // Red is 10 times the vertex id, and the label below is 7 plus the triangle id, so a shuffled or
  // missing row shows.
  for (int i = 0; i < 5; ++i) rgba->InsertNextTuple4(10 * i, 1, 2, 255);
  mesh->GetPointData()->AddArray(rgba);
  auto label = vtkSmartPointer<vtkIntArray>::New();
  label->SetName("label");
  for (int t = 0; t < 4; ++t) label->InsertNextValue(7 + t);
  mesh->GetCellData()->AddArray(label);
  SmoothSettings s;
  s.method = LAPLACIAN;
  s.iterations = 1;
  const SmoothResult r = smooth(mesh, s);
  EXPECT_EQ(r.mesh->GetPoints()->GetDataType(), VTK_FLOAT);
  EXPECT_FLOAT_EQ(static_cast<float>(r.mesh->GetPoint(4)[2]), 0.5f);
  // SafeDownCast gives null for another type, so the assert covers the array's type as well as its
  // presence.
  auto* out_rgba = vtkUnsignedCharArray::SafeDownCast(r.mesh->GetPointData()->GetArray("RGBA"));
  ASSERT_NE(out_rgba, nullptr);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out_rgba->GetComponent(i, 0), 10 * i);
  auto* out_label = vtkIntArray::SafeDownCast(r.mesh->GetCellData()->GetArray("label"));
  ASSERT_NE(out_label, nullptr);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(out_label->GetValue(t), 7 + t);
  EXPECT_EQ(mesh->GetPoint(4)[2], 1.0);
}

TEST(FeatureVertices, EndsOfEdgesSharperThanTheAngle) {
  // Two squares folded at 90° along x = 1 (vertices 1 and 4), in one chart and cut
  // into two charts along the fold.
  PointArray p(6, 3);
  p << 0, 0, 0, 1, 0, 0, 2, 0, 1, 0, 1, 0, 1, 1, 0, 2, 1, 1;
  // Replaces the points at x = 2, so the second square stands upright on the fold.
  p.row(2) << 1, 0, 1;
  p.row(5) << 1, 1, 1;
  const Mesh folded = mesh_from_buffers(p, table({{0, 1, 4}, {0, 4, 3}, {1, 2, 5}, {1, 5, 4}}));
  PointArray q(8, 3);
  q.topRows(6) = p;
  // Vertices 6 and 7 copy 1 and 4, and the upright square uses the copies.
  q.row(6) = p.row(1);
  q.row(7) = p.row(4);
  const Mesh cut = mesh_from_buffers(q, table({{0, 1, 4}, {0, 4, 3}, {6, 2, 5}, {6, 5, 7}}));
  struct Case {
    const char* name;
    Mesh mesh;
    double angle;
    std::vector<std::int64_t> ids;
  };
  // A box has edges of 90° and flat diagonals, so 45° catches all eight corners and 100° none. In
  // the cut fold, edge 1-4 and its copy 6-7 have one triangle each, so by id there is no angle to
  // measure.
  const std::vector<Case> cases = {
      {"cube at 45°", closed_cube(), 45.0, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"cube at 100°", closed_cube(), 100.0, {}},
      {"flat grid", grid(4), 10.0, {}},
      {"fold", folded, 45.0, {1, 4}},
      {"fold along a texture seam", cut, 45.0, {}},
      {"no triangles", empty_mesh(), 45.0, {}},
  };
  for (const Case& c : cases) {
    const IdArray got = feature_vertices(c.mesh, c.angle);
    EXPECT_EQ(std::vector<std::int64_t>(got.data(), got.data() + got.size()), c.ids) << c.name;
  }
}

TEST(Smooth, PreservedFeaturesStayInPlace) {
  // Every corner of a box lies on its 90° edges.
  const Mesh mesh = closed_cube();
  SmoothSettings s;
  s.preserve_features = true;
  const SmoothResult r = smooth(mesh, s);
  EXPECT_EQ(r.moved_vertices, 0);
  EXPECT_EQ(r.max_displacement, 0.0);
  // The same cube without the setting moves, so the zeros above come from the setting.
  EXPECT_GT(smooth(mesh).moved_vertices, 0);
}

TEST(SmoothJob, ReportsEachPassAndStopsWhenCancelled) {
  const Mesh mesh = sphere(8);
  SmoothSettings s;
  s.iterations = 4;
  {
    // The job's own function does nothing; smooth_job is called directly with a context on this
    // job.
    Job job(1, "Smooth", {}, {}, [](JobContext&) { return std::any(); });
    JobContext context(job);
    const SmoothResult r = smooth_job(context, mesh, s, std::nullopt);
    EXPECT_EQ(job.message(), "pass 4");
    // A pass is reported before it runs: at pass 4 of 4 three are done, and 3 / 4 = 0.75.
    EXPECT_DOUBLE_EQ(job.progress(), 0.75);
    EXPECT_GT(r.max_displacement, 0.0);
  }
  {
    Job job(2, "Smooth", {}, {}, [](JobContext&) { return std::any(); });
    job.cancel();
    JobContext context(job);
    const PointArray before = points_of(mesh);
    // The job is cancelled before the call, so smooth_job has to look for that itself and leave by
    // the exception, with the input as it was.
    EXPECT_THROW(smooth_job(context, mesh, s, std::nullopt), JobCancelled);
    EXPECT_EQ(points_of(mesh), before);
  }
}

TEST(SmoothJob, RunsAsAPreviewOnTheReducedCopy) {
  LodCache cache(100, 300);
  const Mesh mesh = sphere(32);
  Job job(1, "Smooth", {}, {}, [](JobContext&) { return std::any(); });
  JobContext context(job);
  const LodKey key{"object", 1};
  const SmoothResult r = preview_job(context, cache, key, mesh, smooth_job, SmoothSettings{},
                                     std::optional<IdArray>{});
  ASSERT_TRUE(r.preview_triangles.has_value());
  // The count is that of the reduced copy in the cache. A plain smooth leaves it empty, so a
  // caller can tell a preview from a full result.
  EXPECT_EQ(*r.preview_triangles, cache.get(key)->GetNumberOfPolys());
  EXPECT_EQ(r.mesh->GetNumberOfPolys(), *r.preview_triangles);
  EXPECT_LT(*r.preview_triangles, mesh->GetNumberOfPolys());
}

TEST(Smooth, WholeMeshAndEveryTriangleChosenAgreeOnRandomTables) {
  // The whole-mesh path reads open edges, crowded edges and winding from its own
  // neighbour rows; a choice of every triangle takes them from edge_stats. Random
  // small tables, with repeated corners, loose winding and shared edges, must give
  // the same smoothing both ways.
  std::mt19937 random(11);
  for (int round = 0; round < 60; ++round) {
    // 5 to 11 vertices and 3 to 15 triangles: with so few ids, drawn independently, corners repeat
    // within a triangle and edges get crowded.
    const int n = 5 + round % 7;
    const int m = 3 + round % 13;
    std::uniform_int_distribution<int> id(0, n - 1);
    std::uniform_real_distribution<double> coordinate(-1.0, 1.0);
    PointArray p(n, 3);
    for (int i = 0; i < n; ++i) p.row(i) << coordinate(random), coordinate(random), coordinate(random);
    TriangleArray t(m, 3);
    for (int k = 0; k < m; ++k) t.row(k) << id(random), id(random), id(random);
    const Mesh mesh = mesh_from_buffers(p, t);
    IdArray all(m);
    for (int k = 0; k < m; ++k) all[k] = k;
    for (bool keep_border : {true, false}) {
      SmoothSettings s;
      s.preserve_boundary = keep_border;
      const SmoothResult whole = smooth(mesh, s);
      const SmoothResult chosen = smooth(mesh, s, all);
      ASSERT_EQ(whole.moved_vertices, chosen.moved_vertices) << round;
      ASSERT_EQ(whole.volume_change.has_value(), chosen.volume_change.has_value()) << round;
      ASSERT_LT((points_of(whole.mesh) - points_of(chosen.mesh)).cwiseAbs().maxCoeff(), 1e-12) << round;
    }
  }
  // And a closed mesh: both ways see it closed.
  IdArray all(to_buffers(sphere(6)).triangles.rows());
  for (Eigen::Index k = 0; k < all.size(); ++k) all[k] = k;
  EXPECT_TRUE(smooth(sphere(6)).volume_change.has_value());
  EXPECT_TRUE(smooth(sphere(6), {}, all).volume_change.has_value());
}

namespace {

// A CAD-like slab, 100 × 10 × 0.5, its long faces cut at x = 100·(i/8)⁴: triangles
// 0.02 long beside triangles 41 long, as a reducer leaves a flat CAD face. Taubin
// smoothing at the defaults slides its fine end far across the faces beside it.
Mesh graded_slab() {
  // The cuts are near 0, 0.024, 0.39, 1.98, 6.25, 15.3, 31.6, 58.6 and 100.
  std::vector<double> xs;
  for (int i = 0; i <= 8; ++i) xs.push_back(100.0 * std::pow(i / 8.0, 4.0));
  return gridded_box(xs, {0.0, 2.5, 5.0, 7.5, 10.0}, {0.0, 0.5});
}

// The same mesh with its points held as floats.
Mesh with_float_points(vtkPolyData* mesh) {
  // A deep copy, so that swapping the points leaves the mesh passed in alone.
  Mesh copy = deep_copy(mesh);
  auto data = vtkSmartPointer<vtkFloatArray>::New();
  data->SetNumberOfComponents(3);
  data->SetNumberOfTuples(mesh->GetNumberOfPoints());
  for (vtkIdType i = 0; i < mesh->GetNumberOfPoints(); ++i)
    for (int c = 0; c < 3; ++c) data->SetComponent(i, c, mesh->GetPoints()->GetData()->GetComponent(i, c));
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetData(data);
  copy->SetPoints(points);
  return copy;
}

// The triangles that cross another, as the print check finds them.
std::set<std::int64_t> crossing(vtkPolyData* mesh) {
  const MeshBuffers b = to_buffers(mesh);
  const IdArray found = self_intersections(b.points, b.triangles);
  // The set is sorted, which std::includes needs in the tests below.
  return {found.data(), found.data() + found.size()};
}

}  // namespace

TEST(Smooth, RealScansKeepSeamsClosedAndBordersFixed) {
  const auto spot_path = data_file("spot.obj");
  const auto bunny_path = data_file("stanford-bunny.obj");
  if (!spot_path || !bunny_path) GTEST_SKIP() << "the shared test meshes are not there";

  // Spot is closed with texture charts: the import splits vertices along the seams.
  const Mesh spot = load_surface(*spot_path);
  const PointArray before = points_of(spot);
  const IdArray welded = welded_ids(before);
  // Without split vertices the seam comparison below would compare each vertex with itself and
  // prove nothing.
  ASSERT_TRUE(split_vertices(before).any());
  const SmoothResult r = smooth(spot);
  const PointArray after = points_of(r.mesh);
  for (Eigen::Index i = 0; i < welded.size(); ++i) ASSERT_EQ(after.row(i), after.row(welded[i])) << i;
  EXPECT_EQ(r.moved_vertices, before.rows());  // closed: nothing is fixed
  ASSERT_TRUE(r.volume_change.has_value());
  EXPECT_LT(std::abs(*r.volume_change), 0.01);
  ASSERT_NE(r.mesh->GetPointData()->GetTCoords(), nullptr);
  const vtkIdType tuples = spot->GetPointData()->GetTCoords()->GetNumberOfTuples();
  for (vtkIdType i = 0; i < tuples; ++i)
    ASSERT_EQ(r.mesh->GetPointData()->GetTCoords()->GetComponent(i, 0),
              spot->GetPointData()->GetTCoords()->GetComponent(i, 0));

  // The bunny is open at its base: its border stays, and there is no volume change.
  const Mesh bunny = load_surface(*bunny_path);
  const SmoothResult b = smooth(bunny);
  EXPECT_FALSE(b.volume_change.has_value());
  // Welds the ids first: an edge along a split would otherwise count as border by id.
  const TriangleArray joined = [&] {
    const IdArray w = welded_ids(points_of(bunny));
    TriangleArray t = to_buffers(bunny).triangles;
    for (Eigen::Index k = 0; k < t.size(); ++k) t.data()[k] = w[t.data()[k]];
    return t;
  }();
  const EdgeStats stats = edge_stats(joined, bunny->GetNumberOfPoints());
  // An empty border would let the loop below pass without a check.
  ASSERT_GT(stats.boundary.rows(), 0);
  const PointArray bb = points_of(bunny), ba = points_of(b.mesh);
  for (Eigen::Index e = 0; e < stats.boundary.rows(); ++e)
    for (int c = 0; c < 2; ++c) ASSERT_EQ(ba.row(stats.boundary(e, c)), bb.row(stats.boundary(e, c)));
  EXPECT_GT(b.max_displacement, 0.0);

  // Neither scan crosses itself anywhere it did not before.
  for (const auto& [input, output] : {std::pair{spot, r.mesh}, std::pair{bunny, b.mesh}}) {
    const std::set<std::int64_t> before = crossing(input), after = crossing(output);
    // The triangles that cross afterwards must be a subset of those that crossed before; crossings
    // may go away.
    EXPECT_TRUE(std::includes(before.begin(), before.end(), after.begin(), after.end()));
    EXPECT_TRUE(r.crossings_checked);
  }
}

TEST(Smooth, NeverMakesTheSurfaceCrossItselfWhereItDidNot) {
  const Mesh slab = graded_slab();
  IdArray fine_end(0);
  {
    const MeshBuffers b = to_buffers(slab);
    std::vector<std::int64_t> ids;
    // Takes a triangle when its corners' mean x lies below 30, tested as a sum below 90.
    for (Eigen::Index t = 0; t < b.triangles.rows(); ++t)
      if (b.points(b.triangles(t, 0), 0) + b.points(b.triangles(t, 1), 0) + b.points(b.triangles(t, 2), 0) < 3 * 30.0)
        ids.push_back(t);
    fine_end = Eigen::Map<IdArray>(ids.data(), static_cast<Eigen::Index>(ids.size()));
  }
  // Two balls pushed into each other: the input crosses itself along their seam.
  const Mesh overlapping = [] {
    MeshBuffers a = to_buffers(sphere(16)), b = to_buffers(sphere(16));
    // Shifts the second ball by 1.2 along x; the last line of the test makes sure that the two do
    // cross.
    b.points.col(0).array() += 1.2;
    return mesh_from_buffers(joined({a, b}));
  }();
  struct Case {
    const char* name;
    Mesh mesh;
    std::optional<IdArray> choice;
    bool holds;  // whether some vertex has to be kept in place
  };
  const std::vector<Case> cases = {
      {"graded slab", slab, std::nullopt, true},
      {"graded slab with float points", with_float_points(slab), std::nullopt, true},
      {"the slab's fine end chosen", slab, fine_end, true},
      {"ball", sphere(16), std::nullopt, false},
      {"overlapping balls", overlapping, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const std::set<std::int64_t> before = crossing(c.mesh);
    const SmoothResult r = smooth(c.mesh, {}, c.choice);
    EXPECT_TRUE(r.crossings_checked) << c.name;
    const std::set<std::int64_t> after = crossing(r.mesh);
    EXPECT_TRUE(std::includes(before.begin(), before.end(), after.begin(), after.end()))
        << c.name << ": " << after.size() << " crossing triangles after, " << before.size() << " before";
    // Works both ways: a slab has to hold some vertex and the balls none, so holding vertices
    // without need fails too.
    EXPECT_EQ(r.held_vertices > 0, c.holds) << c.name << ": " << r.held_vertices;
    EXPECT_GT(r.max_displacement, 0.0) << c.name;
    // A kept vertex is exactly where it was.
    const PointArray p0 = points_of(c.mesh), p1 = points_of(r.mesh);
    std::int64_t still = 0;
    for (Eigen::Index i = 0; i < p0.rows(); ++i) still += p0.row(i) == p1.row(i);
    // At least, not exactly: vertices outside the choice stay as well.
    EXPECT_GE(still, r.held_vertices) << c.name;
  }
  EXPECT_FALSE(crossing(overlapping).empty());
}

TEST(Smooth, AMovedRegionTooLargeToSearchIsReportedUnchecked) {
  // A little above the limit, so the whole mesh is too large to search.
  const Mesh mesh = sized_mesh(SELF_INTERSECTION_LIMIT + 1000);
  const SmoothResult whole = smooth(mesh);
  EXPECT_FALSE(whole.crossings_checked);
  // Without a search there is nothing to hold, yet the smoothing itself is done.
  EXPECT_EQ(whole.held_vertices, 0);
  EXPECT_GT(whole.max_displacement, 0.0);
  // A small cap chosen inside it (the sphere has radius 50) is searched.
  const MeshBuffers b = to_buffers(mesh);
  std::vector<std::int64_t> cap;
  // All three corners must lie above 49, which leaves a small piece around the top of the sphere.
  for (Eigen::Index t = 0; t < b.triangles.rows(); ++t)
    if (b.points(b.triangles(t, 0), 2) > 49.0 && b.points(b.triangles(t, 1), 2) > 49.0 &&
        b.points(b.triangles(t, 2), 2) > 49.0)
      cap.push_back(t);
  ASSERT_GT(cap.size(), 100u);
  ASSERT_LT(cap.size(), static_cast<std::size_t>(SELF_INTERSECTION_LIMIT / 10));
  // What counts is the size of the moved region, not of the mesh: the cap is far below the limit,
  // so it is searched although the whole mesh was not.
  const SmoothResult part = smooth(mesh, {}, Eigen::Map<IdArray>(cap.data(), static_cast<Eigen::Index>(cap.size())));
  EXPECT_TRUE(part.crossings_checked);
  EXPECT_GT(part.max_displacement, 0.0);
}
