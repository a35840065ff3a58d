#pragma once
// The Boolean kernel: closed triangle solids and their union, difference and
// intersection, by CGAL's corefinement behind an interface shaped like the Manifold
// library's (solids with a status, original ids that travel with every triangle,
// batch Booleans, volume, area, emptiness and a 64-bit mesh output in runs).
//
// This is the only unit that sees CGAL; its header names none of it. A solid is an
// immutable value (copies share one buffer), so a solid may be reused in any
// number of operations and read from any thread. Operations run serially on the
// calling thread.
//
// Where corefinement cannot give a clean solid the operation's status says so and
// its result is empty:
// - SelfIntersection: an input surface crosses itself where the other one meets it
//   (corefinement needs inputs that do not cross themselves);
// - NonManifoldResult: the result would not be a manifold surface (solids that
//   touch only at an edge or a vertex, for example).
// Inputs with a status other than NoError propagate their status.
//
// The unit also gives the exact predicates that the program's own crossing tests
// use, so that they and the kernel judge the same coordinates the same way.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tovrik/kernel/surface.h"
#include "tovrik/mesh.h"

namespace tovrik::kernel {

enum class Status {
  NoError,
  NonFiniteVertex,
  NotManifold,
  VertexOutOfBounds,
  SelfIntersection,
  NonManifoldResult,
};

// The status's name as the kernel calls it ("NoError", "NotManifold", …).
std::string status_name(Status status);

enum class OpType { Add, Subtract, Intersect };

// Whose test keeps corefinement from inputs that cross themselves.
enum class InputCheck {
  // Corefinement's own, on the triangles near the cut: besides crossings it counts
  // triangles that only touch (shells of one input meeting at an edge) and
  // triangles whose corners lie on one line (SelfIntersection).
  Kernel,
  // None: the caller has found the inputs free of crossing and flat triangles
  // (only touching, which corefinement handles like any contact of two surfaces).
  Trusted,
};

// The 64-bit mesh output: positions, triangles, and the triangles grouped in runs
// by original id; run r covers triangle indices run_index[r] … run_index[r+1] − 1
// (three per triangle, one closing entry after the last run).
struct MeshGL64 {
  PointArray vert_properties;
  Eigen::Matrix<std::uint64_t, Eigen::Dynamic, 3, Eigen::RowMajor> tri_verts;
  std::vector<std::uint64_t> run_index;
  std::vector<std::int64_t> run_original_id;
};

// The same grouping over a surface: the solid's own points (shared with it) and
// its triangles in run order; run r covers triangles start[r] … start[r+1] − 1.
struct Runs {
  Surface surface;
  std::vector<std::int64_t> start;
  std::vector<std::int64_t> original_id;
};

class Manifold {
 public:
  // The empty solid.
  Manifold();
  // A solid from points and triangles (indices into the points). Its status tells
  // whether it is usable: non-finite coordinates, indices out of range, or a
  // surface that is not closed, manifold and consistently wound are refused.
  Manifold(const PointArray& points, const TriangleArray& triangles);
  // The same from a surface, which the solid shares (no copy) unless it must give a
  // pinched vertex a copy per fan; the surface's edge table and statistics serve the
  // checks and the kernel's own surface.
  explicit Manifold(const Surface& surface);

  Status status() const;
  // The same solid marked as an original input: every triangle of it, and every
  // result triangle cut from it, carries a fresh original id.
  Manifold as_original() const&;
  // The same, taking over the solid's arrays when nothing else shares them.
  Manifold as_original() &&;
  // The id given by as_original, −1 for a solid that is not an original.
  std::int64_t original_id() const;

  double volume() const;
  double surface_area() const;
  bool is_empty() const;
  std::int64_t num_tri() const;

  MeshGL64 get_mesh_gl64() const;
  // The same grouping, without copying the points (nor the triangles when they are
  // already in run order).
  Runs runs() const;
  // The solid's points and triangles as a surface, in the kernel's own order.
  const Surface& surface() const;

  // The Boolean of a list: Add unites all, Subtract takes the first minus all
  // others, Intersect keeps what all share. Many solids are combined as a balanced
  // tree of binary operations.
  static Manifold batch_boolean(const std::vector<Manifold>& solids, OpType op,
                                InputCheck check = InputCheck::Kernel);

  // The solids side by side as one, each triangle keeping its original id; nothing
  // is cut, so the solids must not overlap (they may touch).
  static Manifold compose(const std::vector<Manifold>& solids);

  struct Data;

 private:
  // The kernel's own steps, for its tests (kernel_cgal_internal.h).
  friend struct ManifoldInternals;
  explicit Manifold(std::shared_ptr<const Data> data);
  std::shared_ptr<const Data> data_;
};

// ---- exact predicates on double coordinates ------------------------------------
//
// Decided exactly on the coordinates as stored (CGAL's filtered exact predicates,
// exact arithmetic where the filter cannot decide): no tolerance anywhere. Safe to
// call from any thread.

// Whether a, b and c lie on one line (two equal points included).
bool collinear(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c);

// Whether two triangles pass through one another: their relative interiors meet
// (for triangles in one plane, they share area; otherwise a segment of positive
// length runs through the inside of both). Touching along an edge or at a point is
// not crossing, whether the contact is at shared corners or not, and neighbours
// meet only where they are folded onto or through each other. A triangle whose
// corners lie on one line crosses another when one of its edges passes through the
// other's inside at a point strictly between the edge's ends.
bool triangles_cross(const Eigen::Vector3d a[3], const Eigen::Vector3d b[3]);

// The pairs of triangles that corefinement's own self-intersection test reports
// for a closed, manifold surface (CGAL's self_intersections): besides crossings it
// counts triangles that merely touch without sharing a vertex id, and triangles
// whose corners lie on one line (reported as a pair of the triangle with itself).
// Empty for a table the kernel cannot build a surface of.
std::vector<std::pair<std::int64_t, std::int64_t>> kernel_self_intersections(
    const PointArray& points, const TriangleArray& triangles);

}  // namespace tovrik::kernel
