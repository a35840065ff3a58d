#pragma once
// The one union-find (disjoint sets) of the algorithm units.
//
// Sets over the ids 0 … n−1 with union by size and path halving. `unite` joins the
// sets of two ids; `find` gives a set's representative (which changes as sets are
// joined); `labels` numbers the sets 0, 1, … in the order of their lowest member,
// so the labelling is the same whatever the order of the unions.
#include <cstdint>
#include <numeric>
#include <vector>

#include <Eigen/Core>

namespace tovrik {

class UnionFind {
 public:
  explicit UnionFind(std::int64_t n) : parent_(static_cast<std::size_t>(n)), size_(static_cast<std::size_t>(n), 1) {
    std::iota(parent_.begin(), parent_.end(), std::int64_t{0});
  }

  std::int64_t size() const { return static_cast<std::int64_t>(parent_.size()); }

  std::int64_t find(std::int64_t x) {
    while (parent_[x] != x) {
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
    }
    return x;
  }

  // Joins the sets of a and b; true when they were apart.
  bool unite(std::int64_t a, std::int64_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return false;
    if (size_[a] < size_[b]) std::swap(a, b);
    parent_[b] = a;
    size_[a] += size_[b];
    return true;
  }

  // Per id the number of its set, 0, 1, … in the order of each set's lowest id.
  Eigen::Matrix<std::int64_t, Eigen::Dynamic, 1> labels(std::int64_t* count = nullptr) {
    const std::int64_t n = size();
    Eigen::Matrix<std::int64_t, Eigen::Dynamic, 1> out(n);
    std::vector<std::int64_t> number(static_cast<std::size_t>(n), -1);
    std::int64_t next = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t root = find(i);
      if (number[root] < 0) number[root] = next++;
      out[i] = number[root];
    }
    if (count) *count = next;
    return out;
  }

 private:
  std::vector<std::int64_t> parent_;
  std::vector<std::int64_t> size_;
};

}  // namespace tovrik
