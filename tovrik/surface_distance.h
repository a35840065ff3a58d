#pragma once
// Distances from points to a triangle surface: closest points through a bounding
// volume hierarchy over the triangles, and the side of the surface a point lies on
// from angle-weighted pseudo-normals (the normal of the closest feature: a face, an
// edge's two faces, or a vertex's faces weighted by their corner angles), which is
// exact for a closed, consistently facing surface.
//
// The structure is immutable once built: queries are const and may run from any
// number of threads at once (unlike VTK's implicit distance, whose locator is not
// safe to query concurrently). The pseudo-normals are built once, by the first
// signed query, so that unsigned users never pay for them.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <Eigen/Core>

#include "tovrik/mesh.h"

namespace tovrik {

// The closest point of triangle abc to p (a degenerate triangle: of its nearest edge).
Eigen::Vector3d closest_point_on_triangle(const Eigen::Vector3d& p, const Eigen::Vector3d& a,
                                          const Eigen::Vector3d& b, const Eigen::Vector3d& c);

class SurfaceDistance {
 public:
  // Builds over the triangles (ids validated: out of range is an error). A table
  // with no triangles is an invalid-value error.
  SurfaceDistance(PointArray points, TriangleArray triangles);
  ~SurfaceDistance();
  SurfaceDistance(const SurfaceDistance&) = delete;
  SurfaceDistance& operator=(const SurfaceDistance&) = delete;

  struct Closest {
    Eigen::Vector3d point;
    std::int64_t triangle = -1;
    double distance = 0.0;
  };
  Closest closest(const Eigen::Vector3d& query) const;

  // The closest point among the triangles that face the way of `facing` (their
  // winding's normal has a positive dot product with it): where two sheets lie
  // closer together than a point has moved, as on the two sides of a thin wall, the
  // point stays on its own side. Without such a triangle (or with a zero `facing`)
  // the closest point of all. `hint`, a triangle id (−1: none), is a triangle likely
  // to be near, such as the one found for a point close by: its distance bounds the
  // search from the start, which then visits far fewer triangles.
  Closest closest_facing(const Eigen::Vector3d& query, const Eigen::Vector3d& facing,
                         std::int64_t hint = -1) const;

  // The distance to the surface, negative on the side the triangles face away from
  // (inside a closed, outward-facing surface).
  double signed_distance(const Eigen::Vector3d& query) const;
  double distance(const Eigen::Vector3d& query) const { return closest(query).distance; }

  // Every point at once over all cores; signed or sizes.
  Eigen::VectorXd distances(const PointArray& queries, bool with_sign) const;

 private:
  struct Hierarchy;
  struct Found;
  Found nearest(const Eigen::Vector3d& query, const Eigen::Vector3d* facing = nullptr, std::int64_t hint = -1) const;
  void build_pseudo_normals() const;

  PointArray points_;
  TriangleArray triangles_;
  std::unique_ptr<Hierarchy> tree_;
  // Built by the first signed query (under normals_once_).
  mutable std::once_flag normals_once_;
  mutable PointArray face_normals_;
  mutable PointArray vertex_normals_;
  // Per triangle and edge slot (a→b, b→c, c→a): the sum of the normals of the two
  // triangles on the edge.
  mutable std::vector<Eigen::Vector3d> edge_normals_;
};

}  // namespace tovrik
