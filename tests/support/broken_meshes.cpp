/*
 * Builds each entry of the table from bare point and triangle arrays, so that defects can be
 * written in directly before mesh_from_buffers makes the mesh. Many entries start from the closed
 * unit cube: cube_with hands its buffers to a small change and rebuilds. Those changes name points
 * and triangles by number, so they depend on the numbering in closed_cube and open_cube: point 6
 * is the corner (1, 1, 1), triangles 2 and 3 are the top.
 */
#include "support/broken_meshes.h"

#include <cmath>
#include <limits>
#include <functional>
#include <random>

#include "support/fixtures.h"

namespace tovrik::testing {

namespace {

MeshBuffers cube_buffers(double size = 1.0) { return to_buffers(closed_cube(size)); }

MeshBuffers shifted(MeshBuffers b, const Eigen::Vector3d& by) {
  b.points.rowwise() += by.transpose();
  return b;
}

// The change may edit entries or replace whole arrays, also with other sizes; the mesh is built
// only after it returns.
Mesh cube_with(const std::function<void(MeshBuffers&)>& change) {
  MeshBuffers b = cube_buffers();
  change(b);
  return mesh_from_buffers(b);
}

}  // namespace

Mesh mobius_strip(int segments) {
  PointArray p(2 * segments, 3);
  for (int i = 0; i < segments; ++i) {
    const double t = 2 * M_PI * i / segments;
    for (int side = 0; side < 2; ++side) {
      const double s = side == 0 ? -0.3 : 0.3;
      // The cross-section turns by half the angle. At t = 0 the two sides lie at radius 0.7 and
      // 1.3; after a full turn the formula would give 1.3 and 0.7, so the sides have changed
      // places.
      const double r = 1 + s * std::cos(t / 2);
      p.row(2 * i + side) << r * std::cos(t), r * std::sin(t), s * std::sin(t / 2);
    }
  }
  TriangleArray t(2 * segments, 3);
  for (int i = 0; i < segments; ++i) {
    const std::int64_t a = 2 * i, b = 2 * i + 1;
    // The last quad joins the first edge turned over: the half twist.
    const bool last = i + 1 == segments;
    // With 12 segments the last quad has a = 22 and b = 23 and closes on c = 1, d = 0, giving the
    // triangles (22, 1, 0) and (22, 0, 23).
    const std::int64_t c = last ? 1 : 2 * (i + 1), d = last ? 0 : 2 * (i + 1) + 1;
    t.row(2 * i) << a, c, d;
    t.row(2 * i + 1) << a, d, b;
  }
  return mesh_from_buffers(p, t);
}

Mesh triangle_soup(std::int64_t triangles, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  PointArray p(3 * triangles, 3);
  TriangleArray t(triangles, 3);
  for (std::int64_t k = 0; k < triangles; ++k) {
    const Eigen::RowVector3d base(unit(rng), unit(rng), unit(rng));
    for (int c = 0; c < 3; ++c) {
      // Corners stray less than 0.01 from the base along each axis, so an edge is shorter than
      // 0.018 and coordinates stay below 1.01.
      p.row(3 * k + c) = base + 0.01 * Eigen::RowVector3d(unit(rng), unit(rng), unit(rng));
      t(k, c) = 3 * k + c;
    }
  }
  return mesh_from_buffers(p, t);
}

std::vector<BrokenMesh> broken_meshes() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<BrokenMesh> out;
  out.push_back({"empty", empty_mesh()});
  out.push_back({"one triangle", mesh_from_buffers(points_of({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}), table({{0, 1, 2}}))});
  // All four points lie on the x axis: the first two triangles have distinct but collinear
  // corners, the last two repeat a vertex id.
  out.push_back({"all degenerate",
                 mesh_from_buffers(points_of({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}),
                                   table({{0, 1, 2}, {1, 3, 2}, {0, 0, 3}, {3, 2, 2}}))});
  out.push_back({"duplicate triangles", cube_with([](MeshBuffers& b) {
                   TriangleArray t(16, 3);
                   t.topRows(12) = b.triangles;
                   // The bottom and top faces come twice, so their diagonals carry four triangles
                   // and their rims three.
                   t.bottomRows(4) = b.triangles.topRows(4);
                   b.triangles = t;
                 })});
  out.push_back({"duplicate vertices", cube_with([](MeshBuffers& b) {
                   PointArray p(36, 3);
                   // Points are copied while the triangles still hold the old ids; renumbering
                   // first would lose them. For k = 4 this is triangle 1, corner 1, old id 3.
                   for (int k = 0; k < 36; ++k) p.row(k) = b.points.row(b.triangles(k / 3, k % 3));
                   b.points = p;
                   for (int k = 0; k < 36; ++k) b.triangles(k / 3, k % 3) = k;
                 })});
  {
    PointArray p(7, 3);
    p.row(0) << 0, 0, 0;
    p.row(1) << 1, 0, 0;
    TriangleArray t(5, 3);
    for (int k = 0; k < 5; ++k) {
      const double a = 2 * M_PI * k / 5;
      // The five outer points stand 72 degrees apart on a circle of radius 1 round the edge from
      // point 0 to point 1.
      p.row(2 + k) << 0.5, std::cos(a), std::sin(a);
      t.row(k) << 0, 1, 2 + k;
    }
    out.push_back({"fan of five on one edge", mesh_from_buffers(p, t)});
  }
  {
    // Two cubes sharing the corner (1, 1, 1), point 6 of the first.
    MeshBuffers b = joined({cube_buffers(), shifted(cube_buffers(), {1, 1, 1})});
    // The second cube's ids start at 8, and its point 0 was shifted onto (1, 1, 1), so 8 becomes
    // 6.
    for (Eigen::Index k = 0; k < b.triangles.size(); ++k)
      if (b.triangles.data()[k] == 8) b.triangles.data()[k] = 6;
    b.points.row(8) << 9, 9, 9;  // no triangle uses it now; far off so nothing meets it
    out.push_back({"pinched vertex", mesh_from_buffers(b)});
  }
  out.push_back({"flipped halves", cube_with([](MeshBuffers& b) {
                   // Swapping two corners reverses the winding; triangles 6 to 11 are the back,
                   // right and left faces.
                   for (Eigen::Index t = 6; t < 12; ++t) std::swap(b.triangles(t, 1), b.triangles(t, 2));
                 })});
  {
    // On the rim of the open cube's hole, where the fills and the remeshers look.
    MeshBuffers b = to_buffers(open_cube());
    b.points(6, 0) = nan;
    out.push_back({"NaN coordinate", mesh_from_buffers(b)});
  }
  out.push_back({"infinite coordinate", cube_with([inf](MeshBuffers& b) { b.points(6, 2) = inf; })});
  // Neighbouring doubles near 1e12 are about 1.2e-4 apart, so the corners are still exact, while
  // in single precision all eight would fall together.
  out.push_back({"far from the origin", mesh_from_buffers(shifted(cube_buffers(), {1e12, 1e12, 1e12}))});
  out.push_back({"unreferenced vertices", cube_with([](MeshBuffers& b) {
                   PointArray p(12, 3);
                   p.topRows(8) = b.points;
                   // The points at 5 and -3 stretch the bounds past the cube, and the first and
                   // last of the four coincide.
                   p.bottomRows(4) << 0.5, 0.5, 0.5, 5, 5, 5, -3, 0, 0, 0.5, 0.5, 0.5;
                   b.points = p;
                 })});
  out.push_back({"vertex id -1", cube_with([](MeshBuffers& b) { b.triangles(5, 1) = -1; })});
  // Cut to 32 bits, this id would become 0, a valid one.
  out.push_back({"vertex id 2^40", cube_with([](MeshBuffers& b) { b.triangles(5, 1) = std::int64_t{1} << 40; })});
  out.push_back({"doubled triangle",
                 mesh_from_buffers(points_of({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}), table({{0, 1, 2}, {0, 2, 1}}))});
  out.push_back({"1e-9 gap", cube_with([](MeshBuffers& b) {
                   // The top face on copies of its corners lifted by 1e-9: a lid that
                   // does not quite touch the open box below it.
                   PointArray p(12, 3);
                   p.topRows(8) = b.points;
                   p.bottomRows(4) = b.points.middleRows(4, 4);
                   p.bottomRows(4).col(2).array() += 1e-9;
                   b.points = p;
                   // The old top ids 4 to 7 move up by 4 to the lifted copies.
                   b.triangles.row(2) << 8, 9, 10;
                   b.triangles.row(3) << 8, 10, 11;
                 })});
  out.push_back({"coincident cubes", mesh_from_buffers(joined({cube_buffers(), cube_buffers()}))});
  // The outer cube spans -1 to 2 and the inner 0 to 1. Both face outwards, so the inner one is no
  // cavity.
  out.push_back({"nested cubes",
                 mesh_from_buffers(joined({shifted(cube_buffers(3.0), {-1, -1, -1}), cube_buffers()}))});
  out.push_back({"open sheet", grid(4)});
  out.push_back({"Möbius strip", mobius_strip()});
  return out;
}

}  // namespace tovrik::testing
