#pragma once
// The one k-d tree of the algorithm units: nearest points, k nearest points and
// ball queries over a fixed set of 3D points (mesh vertices, triangle centroids,
// samples).
//
// The tree owns a copy of its points and is immutable once built: queries are
// const and may run from any number of threads at once. Distances are Euclidean
// lengths, not squares. Ball queries are inclusive: a point at exactly the radius
// is inside (the underlying search keeps only points strictly closer, so the
// radius is padded and the result filtered). `within_box` is the max-norm ball
// (|dx|, |dy|, |dz| all at most r), an L2 query of radius r·√3 then a filter.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tovrik/mesh.h"

namespace tovrik {

class PointTree {
 public:
  explicit PointTree(PointArray points);
  ~PointTree();
  PointTree(const PointTree&) = delete;
  PointTree& operator=(const PointTree&) = delete;

  std::int64_t size() const { return points_.rows(); }
  const PointArray& points() const { return points_; }

  // The closest point's id and distance; (-1, +inf) for an empty tree.
  std::pair<std::int64_t, double> nearest(const Eigen::Vector3d& query) const;

  // The k closest points, closest first (fewer when the tree has fewer), with their
  // distances; the outputs are cleared first.
  void nearest_k(const Eigen::Vector3d& query, std::int64_t k, std::vector<std::int64_t>& ids,
                 std::vector<double>& distances) const;

  // Whether some point lies nearer than r (the search's own squared distance, as
  // nearest gives it); it stops at the first such point, so it is cheap both far
  // from every point and close to many.
  bool any_within(const Eigen::Vector3d& query, double r) const;

  // The ids of the points at distance at most r, in ascending id order; cleared first.
  void within(const Eigen::Vector3d& query, double r, std::vector<std::int64_t>& ids) const;
  // The same with their distances (ids ascending).
  void within(const Eigen::Vector3d& query, double r, std::vector<std::int64_t>& ids,
              std::vector<double>& distances) const;

  // The ids of the points whose every coordinate differs from the query's by at
  // most r, ascending; cleared first.
  void within_box(const Eigen::Vector3d& query, double r, std::vector<std::int64_t>& ids) const;

 private:
  struct Index;
  PointArray points_;
  std::unique_ptr<Index> index_;
};

}  // namespace tovrik
