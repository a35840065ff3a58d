/*
 * Wraps a nanoflann tree over a fixed 3D point table. The constructor takes the table in and then
 * builds the index, which reads coordinates back through a pointer to it. Each query returns early
 * on an empty table, because the tree is not built then. The search works in squared distances and
 * 32-bit ids; results are widened to 64-bit ids and, where distances are returned, square-rooted.
 * The two ball queries search a slightly larger ball and then test the coordinates themselves.
 */
#include "tovrik/kdtree.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nanoflann.hpp>

namespace tovrik {

namespace {

// nanoflann's view of the row-major n×3 point table.
struct Dataset {
  const PointArray* points;
  std::size_t kdtree_get_point_count() const { return static_cast<std::size_t>(points->rows()); }
  double kdtree_get_pt(std::size_t i, std::size_t d) const { return (*points)(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(d)); }
  // Returning false makes nanoflann compute the bounding box from the points.
  template <class Box>
  bool kdtree_get_bbox(Box&) const { return false; }
};

using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Dataset>, Dataset, 3,
                                                 std::uint32_t>;

// The squared search radius that keeps every point at exactly r: the search is
// strict (d² < r²), so pad by a relative and an absolute margin and filter after.
double padded(double r) {
  const double r2 = r * r;
  // The absolute term matters at r = 0: the relative one is zero too, and a strict test against 0
  // would lose points that coincide with the query.
  return r2 + r2 * 1e-9 + std::numeric_limits<double>::min();
}

}  // namespace

// The tree refers to dataset, so dataset must be declared, and thus initialised, before it.
struct PointTree::Index {
  Dataset dataset;
  Tree tree;
  explicit Index(const PointArray* points)
      : dataset{points}, tree(3, dataset, nanoflann::KDTreeSingleIndexAdaptorParams(16)) {
    if (points->rows() > 0) tree.buildIndex();
  }
};

PointTree::PointTree(PointArray points) : points_(std::move(points)) {
  // The index keeps the address of the member, not of the argument, so points_ has to stay in
  // place while the index lives.
  index_ = std::make_unique<Index>(&points_);
}

// Defined here because unique_ptr needs the complete Index to delete it.
PointTree::~PointTree() = default;

std::pair<std::int64_t, double> PointTree::nearest(const Eigen::Vector3d& query) const {
  if (points_.rows() == 0) return {-1, std::numeric_limits<double>::infinity()};
  std::uint32_t id = 0;
  double d2 = 0.0;
  index_->tree.knnSearch(query.data(), 1, &id, &d2);
  return {static_cast<std::int64_t>(id), std::sqrt(d2)};
}

void PointTree::nearest_k(const Eigen::Vector3d& query, std::int64_t k, std::vector<std::int64_t>& ids,
                          std::vector<double>& distances) const {
  ids.clear();
  distances.clear();
  // A k of zero or less leaves both outputs empty.
  const std::int64_t count = std::min<std::int64_t>(k, points_.rows());
  if (count <= 0) return;
  std::vector<std::uint32_t> found(static_cast<std::size_t>(count));
  std::vector<double> d2(static_cast<std::size_t>(count));
  const std::size_t got = index_->tree.knnSearch(query.data(), static_cast<std::size_t>(count), found.data(), d2.data());
  ids.resize(got);
  distances.resize(got);
  for (std::size_t i = 0; i < got; ++i) {
    ids[i] = found[i];
    distances[i] = std::sqrt(d2[i]);
  }
}

namespace {

// A result set that ends the search at the first point nearer than its radius.
struct FirstWithin {
  double radius;  // squared
  bool found = false;
  bool full() const { return true; }
  double worstDist() const { return radius; }
  // Returning false tells nanoflann to stop searching.
  bool addPoint(double d2, std::uint32_t) {
    if (d2 < radius) found = true;
    return !found;
  }
};

}  // namespace

bool PointTree::any_within(const Eigen::Vector3d& query, double r) const {
  // The negated comparison also turns away a NaN radius.
  if (points_.rows() == 0 || !(r > 0.0)) return false;
  FirstWithin first{r * r};
  index_->tree.findNeighbors(first, query.data(), nanoflann::SearchParams());
  return first.found;
}

void PointTree::within(const Eigen::Vector3d& query, double r, std::vector<std::int64_t>& ids) const {
  std::vector<double> distances;
  within(query, r, ids, distances);
}

void PointTree::within(const Eigen::Vector3d& query, double r, std::vector<std::int64_t>& ids,
                       std::vector<double>& distances) const {
  ids.clear();
  distances.clear();
  if (points_.rows() == 0 || !(r >= 0.0)) return;
  std::vector<std::pair<std::uint32_t, double>> hits;
  nanoflann::SearchParams params;
  params.sorted = false;
  index_->tree.radiusSearch(query.data(), padded(r), hits, params);
  // Ids are unique, so the pairs sort by id alone.
  std::sort(hits.begin(), hits.end());
  const double r2 = r * r;
  for (const auto& [id, d2] : hits) {
    // The exact test on the coordinates, so "within" does not depend on rounding
    // inside the search.
    const double dx = points_(id, 0) - query.x(), dy = points_(id, 1) - query.y(), dz = points_(id, 2) - query.z();
    const double exact = dx * dx + dy * dy + dz * dz;
    if (exact <= r2) {
      ids.push_back(id);
      distances.push_back(std::sqrt(exact));
    }
  }
}

void PointTree::within_box(const Eigen::Vector3d& query, double r, std::vector<std::int64_t>& ids) const {
  ids.clear();
  if (points_.rows() == 0 || !(r >= 0.0)) return;
  std::vector<std::pair<std::uint32_t, double>> hits;
  nanoflann::SearchParams params;
  params.sorted = false;
  // The ball must reach the cube's corners: with r = 1, an offset of (1, 1, 1) is 1.732 away and
  // is kept, while (1.5, 0, 0) is found but dropped by the filter.
  index_->tree.radiusSearch(query.data(), padded(r * std::sqrt(3.0)), hits, params);
  for (const auto& hit : hits) {
    const auto id = hit.first;
    if (std::abs(points_(id, 0) - query.x()) <= r && std::abs(points_(id, 1) - query.y()) <= r &&
        std::abs(points_(id, 2) - query.z()) <= r)
      ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
}

}  // namespace tovrik
