#pragma once
// The band toolkit of the seam joins: the edge table, the seam's vertices and the
// distance from the seam, the cut-out working region (BandRegion) and longest-edge
// bisection near the seam (refine_band).
//
// Notation as in seam.h. An edge table lists the distinct undirected edges as
// (lower, higher) rows in ascending key order; a triangle's edge j runs from its
// corner j to corner j+1 (edge 2 from corner 2 to corner 0).
//
// Every function is pure: it returns new arrays and never changes its arguments.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "tovrik/mesh.h"
#include "tovrik/seam.h"
#include "tovrik/topology.h"

namespace tovrik {

class JobContext;

namespace blend {
inline constexpr int MAX_REFINE_PASSES = 24;
inline constexpr std::int64_t MAX_TRIANGLES = 3'000'000;
// Edges within this relative length of a triangle's longest count as equally long.
inline constexpr double LENGTH_TIE = 0.0001;
}  // namespace blend

struct EdgeTable {
  EdgeArray edges;          // k×2 (lower, higher), ascending key order
  TriangleArray face_edges;  // m×3 edge ids, edge j from corner j to j+1
};

// The edge table of a triangle table over n vertices.
EdgeTable _edges(const TriangleArray& faces, std::int64_t n);

// The distinct vertices of the seam edges (flat ones left out), ascending, from a
// given edge table: the vertices of seam_edges with points.
IdArray _seam_vertices(const PointArray& points, const TriangleArray& faces,
                       const Labels& source, const EdgeTable& table);

// Distance along the mesh from the seam's vertices, limited by the radius.
Lengths _distance(const PointArray& points, const TriangleArray& faces, const Labels& source,
                  double radius, const EdgeTable* table = nullptr);

// A mesh with its labels and one flag per vertex.
struct BandMesh {
  PointArray points;
  TriangleArray faces;
  Labels source;
  Mask flags;
};

// The part of a mesh a seam operation can reach, cut out to work on and stitched
// back. Shared vertices (used by region and rest) come first in the region and must
// stay in place; everything after them may change.
class BandRegion {
 public:
  static constexpr int RINGS = 3;

  // Requires at least one seam edge (an invalid-value error otherwise).
  BandRegion(const PointArray& points, const TriangleArray& faces, const Labels& source,
             double radius);

  Mask inside;          // per input triangle
  PointArray points;    // shared vertices first, then the region-only ones
  TriangleArray faces;  // region triangles in input order, region ids
  Labels source;
  IdArray shared;       // input ids of the shared vertices, ascending

  bool whole() const { return whole_; }

  // The whole mesh with a worked region put back; flags are per region vertex and
  // come back false for the kept vertices.
  BandMesh stitch(const PointArray& points, const TriangleArray& faces, const Labels& source,
                  const Mask& flags) const;

 private:
  bool whole_ = false;
  PointArray kept_points_;     // every input vertex that is not region-only, ascending
  IdArray kept_position_;      // per input vertex its place in that list, or −1
  TriangleArray rest_faces_;   // the rest's triangles in kept positions
  Labels rest_source_;
};

// Triangles gathered into numbered groups, each with its label, and laid out group
// after group (each group in the order of its additions): the table order of the
// splitting operators.
class TriangleGroups {
 public:
  explicit TriangleGroups(int groups) : rows_(static_cast<std::size_t>(groups)) {}
  void put(int group, std::int64_t x, std::int64_t y, std::int64_t z, std::int8_t label) {
    rows_[static_cast<std::size_t>(group)].push_back({x, y, z, label});
  }
  void flatten(TriangleArray& faces, Labels& source) const;

 private:
  std::vector<std::vector<std::array<std::int64_t, 4>>> rows_;
};

struct RefinedBand {
  PointArray points;
  TriangleArray faces;
  Labels source;
  // With a movable mask: the mask for the new points (a midpoint is movable when
  // both ends of its edge are).
  std::optional<Mask> movable;
};

// Longest-edge bisection of the edges near the seam until none is longer than
// edge_length (up to blend::MAX_REFINE_PASSES passes, stopping beyond
// blend::MAX_TRIANGLES). Near: an end strictly within the radius of the seam, or
// with a movable mask an end movable (both ends with both_movable). Labels follow
// their parents; the result stays conforming.
RefinedBand refine_band(const PointArray& points, const TriangleArray& faces,
                        const Labels& source, double radius, double edge_length,
                        JobContext* ctx = nullptr, const Mask* movable = nullptr,
                        bool both_movable = false);

// Per triangle which edge (0, 1, 2) is longest; lengths within LENGTH_TIE of the
// longest tie and the highest edge id wins; −1 marks an edge never chosen (a
// triangle with none usable gets edge 0).
Eigen::Array<std::int8_t, Eigen::Dynamic, 1> _longest(const Lengths& length,
                                                      const TriangleArray& face_edges);

// The candidate edges closed under "a triangle with a marked edge marks its target".
Mask _bisection_closure(const TriangleArray& face_edges,
                        const Eigen::Array<std::int8_t, Eigen::Dynamic, 1>& target,
                        const Mask& candidate);

}  // namespace tovrik
