#pragma once
// Cutting a mesh by a plane: the exact split into the part in front of the plane and
// the part behind it, and the flat caps that close the opening of one part.
//
// Triangles that cross the plane are cut exactly at it, so the two parts meet along
// one shared contour of new vertices with no gap and no overlap; per-vertex data of
// the new vertices is interpolated along the cut edge. Capping closes only the
// contours that lie in the plane; what it cannot close is reported, never refused.
// Nothing here changes its input.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "tovrik/mesh.h"
#include "tovrik/transform.h"

namespace tovrik {

// Points this close to the plane, relative to the bounding-box diagonal, count as
// lying on it and are moved onto it.
inline constexpr double SNAP_TOLERANCE = 1e-6;
// Above this many cut edges the self-crossing test of the cut contour is skipped.
inline constexpr std::int64_t MAX_EDGES_FOR_INTERSECTION_CHECK = 20000;

// An oriented plane; the side its normal points to is the front.
class CutPlane {
 public:
  // The normal is scaled to unit length. Invalid-value errors: "Cut plane normal must
  // be a non-zero vector" (checked first), "Cut plane origin must be finite".
  CutPlane(const Vector3& origin, const Vector3& normal);

  const Vector3& origin() const { return origin_; }
  const Vector3& normal() const { return normal_; }

  // The same origin with the normal reversed.
  CutPlane flipped() const;
  // The origin moved `distance` along the normal.
  CutPlane offset(double distance) const;
  // (point − origin)·normal for every point; positive in front.
  Eigen::VectorXd signed_distance(const PointArray& points) const;
  // The same plane in an object's own coordinates, given its object-to-world matrix
  // (the normal becomes Lᵀ·normal, exact also under non-uniform scaling).
  CutPlane to_local(const Matrix4& object_to_world) const;

 private:
  Vector3 origin_;
  Vector3 normal_;
};

// The plane through the centre of the bounds with its normal along +X, +Y or +Z for
// axis "x", "y" or "z"; another axis is an invalid-value error.
CutPlane through_center(const Bounds& bounds, std::string_view axis = "z");

struct CutResult {
  Mesh front;  // either may be empty: no points, no cells
  Mesh back;
  // Both parts have cells: the plane really divides the mesh.
  bool crosses() const;
};

// The split of a mesh by a plane given in the mesh's own coordinates. A plane that
// misses the mesh gives the whole mesh, unchanged with all its data, on one side.
CutResult split_mesh(vtkPolyData* mesh, const CutPlane& plane);

// What capping one part did. Counts are taken with coincident vertices joined, so
// texture seams do not count as open.
struct CapReport {
  std::int64_t loops = 0;        // closed cut contours found
  std::int64_t open_chains = 0;  // pieces of the cut boundary that do not close
  bool self_intersecting = false;
  std::int64_t cap_triangles = 0;
  std::int64_t boundary_edges = 0;  // open edges of the capped part, anywhere
  std::int64_t non_manifold_edges = 0;
  bool orientation_consistent = true;
  std::vector<std::string> warnings;  // sentences for the user, in order

  bool closed() const {
    return boundary_edges == 0 && non_manifold_edges == 0 && orientation_consistent;
  }
};

struct CappedPart {
  Mesh mesh;
  CapReport report;
};

// Closes the cut contours of one side of a split by this plane with flat faces
// facing out of the part's material: along −normal when keep_front, else +normal.
// The part's points and triangles are kept as they are; the cap triangles follow,
// on the lowest id of each group of coincident vertices.
CappedPart cap_part(vtkPolyData* part, const CutPlane& plane, bool keep_front);

}  // namespace tovrik
