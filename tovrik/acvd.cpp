// Approximated centroidal Voronoi clustering of surface vertices.
#include "tovrik/acvd.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <queue>
#include <tuple>
#include <vector>

#include "tovrik/morton.h"
#include "tovrik/parallel.h"
#include "tovrik/union_find.h"

namespace tovrik {
namespace {

// Undirected adjacency of the vertices in compressed rows: row v holds v's distinct
// edge neighbours in ascending order.
struct Adjacency {
  std::vector<std::int64_t> offsets;
  std::vector<std::int64_t> ids;

  const std::int64_t* begin(std::int64_t v) const { return ids.data() + offsets[v]; }
  const std::int64_t* end(std::int64_t v) const { return ids.data() + offsets[v + 1]; }
  bool joined(std::int64_t v, std::int64_t u) const { return std::binary_search(begin(v), end(v), u); }
};

Adjacency adjacency_of(const TriangleArray& faces, std::int64_t n) {
  std::vector<std::int64_t> count(static_cast<std::size_t>(n) + 1, 0);
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    for (int s = 0; s < 3; ++s) {
      const std::int64_t a = faces(t, s), b = faces(t, (s + 1) % 3);
      if (a == b) continue;
      ++count[a + 1];
      ++count[b + 1];
    }
  std::partial_sum(count.begin(), count.end(), count.begin());
  std::vector<std::int64_t> raw(static_cast<std::size_t>(count[n]));
  std::vector<std::int64_t> fill(count.begin(), count.end() - 1);
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    for (int s = 0; s < 3; ++s) {
      const std::int64_t a = faces(t, s), b = faces(t, (s + 1) % 3);
      if (a == b) continue;
      raw[fill[a]++] = b;
      raw[fill[b]++] = a;
    }
  // Sort and deduplicate each row, then close the gaps.
  std::vector<std::int64_t> kept(static_cast<std::size_t>(n), 0);
  parallel_for(n, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t v = begin; v < end; ++v) {
      auto first = raw.begin() + count[v], last = raw.begin() + count[v + 1];
      std::sort(first, last);
      kept[v] = std::unique(first, last) - first;
    }
  });
  Adjacency adjacency;
  adjacency.offsets.assign(static_cast<std::size_t>(n) + 1, 0);
  for (std::int64_t v = 0; v < n; ++v) adjacency.offsets[v + 1] = adjacency.offsets[v] + kept[v];
  adjacency.ids.resize(static_cast<std::size_t>(adjacency.offsets[n]));
  parallel_for(n, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t v = begin; v < end; ++v)
      std::copy_n(raw.begin() + count[v], kept[v], adjacency.ids.begin() + adjacency.offsets[v]);
  });
  return adjacency;
}

// The per-cluster sums the energy is computed from.
struct Sums {
  std::vector<Eigen::Vector3d> weighted;  // Σ mass · position
  std::vector<double> mass;
  std::vector<std::int64_t> count;

  void rebuild(const IdArray& labels, const std::vector<double>& masses, const PointArray& x, std::int64_t k) {
    weighted.assign(static_cast<std::size_t>(k), Eigen::Vector3d::Zero());
    mass.assign(static_cast<std::size_t>(k), 0.0);
    count.assign(static_cast<std::size_t>(k), 0);
    for (Eigen::Index v = 0; v < labels.size(); ++v) {
      const std::int64_t c = labels[v];
      if (c < 0) continue;
      weighted[c] += masses[v] * x.row(v).transpose();
      mass[c] += masses[v];
      ++count[c];
    }
  }
  Eigen::Vector3d centroid(std::int64_t c) const { return weighted[c] / mass[c]; }
};

// Whether the neighbours of v labelled `label` form at most one connected run
// around v, so that v may leave (or join) that cluster without splitting it (or
// enclosing a hole in it). In v's link, a set of k neighbours in r separate runs
// has k − r edges among them.
bool one_run(const Adjacency& adjacency, const IdArray& labels, std::int64_t v, std::int64_t label) {
  std::array<std::int64_t, 32> members{};
  std::int64_t k = 0;
  for (const std::int64_t* u = adjacency.begin(v); u != adjacency.end(v); ++u)
    if (labels[*u] == label) {
      if (k == static_cast<std::int64_t>(members.size())) return false;
      members[static_cast<std::size_t>(k++)] = *u;
    }
  if (k <= 1) return true;
  std::int64_t edges = 0;
  for (std::int64_t i = 0; i < k; ++i)
    for (std::int64_t j = i + 1; j < k; ++j) edges += adjacency.joined(members[i], members[j]) ? 1 : 0;
  const std::int64_t degree = adjacency.end(v) - adjacency.begin(v);
  // All neighbours in the cluster: a closed ring has k edges and is one run.
  if (k == degree && edges >= k) return true;
  return k - edges == 1;
}

// Gives every piece of a cluster other than its heaviest to the neighbouring
// cluster it shares most edges with; repeated until every cluster is one piece.
void reconnect(const Adjacency& adjacency, const std::vector<double>& masses, IdArray& labels, std::int64_t k) {
  const std::int64_t n = labels.size();
  for (int round = 0; round < 32; ++round) {
    UnionFind pieces(n);
    for (std::int64_t v = 0; v < n; ++v)
      for (const std::int64_t* u = adjacency.begin(v); u != adjacency.end(v); ++u)
        if (*u > v && labels[*u] == labels[v] && labels[v] >= 0) pieces.unite(v, *u);
    std::vector<double> piece_mass(static_cast<std::size_t>(n), 0.0);
    for (std::int64_t v = 0; v < n; ++v)
      if (labels[v] >= 0) piece_mass[pieces.find(v)] += masses[v];
    // The heaviest piece of each cluster (the lowest root on a tie).
    std::vector<std::int64_t> main(static_cast<std::size_t>(k), -1);
    for (std::int64_t v = 0; v < n; ++v) {
      if (labels[v] < 0 || pieces.find(v) != v) continue;
      std::int64_t& best = main[labels[v]];
      if (best < 0 || piece_mass[v] > piece_mass[best]) best = v;
    }
    // For each stray piece, the count of its edges to each other cluster.
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> contacts;  // (root, label, 1)
    for (std::int64_t v = 0; v < n; ++v) {
      if (labels[v] < 0) continue;
      const std::int64_t root = pieces.find(v);
      if (root == main[labels[v]]) continue;
      for (const std::int64_t* u = adjacency.begin(v); u != adjacency.end(v); ++u)
        if (labels[*u] != labels[v] && labels[*u] >= 0) contacts.emplace_back(root, labels[*u], 1);
    }
    if (contacts.empty()) return;
    std::sort(contacts.begin(), contacts.end());
    std::vector<std::int64_t> target(static_cast<std::size_t>(n), -1);
    for (std::size_t i = 0; i < contacts.size();) {
      const std::int64_t root = std::get<0>(contacts[i]);
      std::int64_t best_label = -1, best_count = 0;
      while (i < contacts.size() && std::get<0>(contacts[i]) == root) {
        const std::int64_t label = std::get<1>(contacts[i]);
        std::int64_t c = 0;
        while (i < contacts.size() && std::get<0>(contacts[i]) == root && std::get<1>(contacts[i]) == label) ++c, ++i;
        if (c > best_count) best_label = label, best_count = c;
      }
      target[root] = best_label;
    }
    for (std::int64_t v = 0; v < n; ++v)
      if (labels[v] >= 0 && target[pieces.find(v)] >= 0) labels[v] = target[pieces.find(v)];
  }
}

}  // namespace

MeshBuffers subdivide_midpoints(const PointArray& points, const TriangleArray& faces, int levels) {
  validate_faces(faces, points.rows());
  MeshBuffers out{points, faces};
  for (int level = 0; level < levels && out.triangles.rows() > 0; ++level) {
    const std::int64_t n = out.points.rows(), m = out.triangles.rows();
    const std::int64_t stride = std::max<std::int64_t>(n, 1);
    const IdArray keys = edge_keys(out.triangles, n, false);
    std::vector<std::int64_t> order(static_cast<std::size_t>(3 * m));
    std::iota(order.begin(), order.end(), std::int64_t{0});
    std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
      return keys[a] != keys[b] ? keys[a] < keys[b] : a < b;
    });
    std::vector<std::int64_t> edge_of(order.size());
    std::vector<std::int64_t> distinct;
    for (const std::int64_t slot : order) {
      if (distinct.empty() || distinct.back() != keys[slot]) distinct.push_back(keys[slot]);
      edge_of[slot] = n + static_cast<std::int64_t>(distinct.size()) - 1;
    }
    PointArray points_next(n + static_cast<std::int64_t>(distinct.size()), 3);
    points_next.topRows(n) = out.points;
    for (std::size_t e = 0; e < distinct.size(); ++e)
      points_next.row(n + static_cast<std::int64_t>(e)) =
          0.5 * (out.points.row(distinct[e] / stride) + out.points.row(distinct[e] % stride));
    TriangleArray faces_next(4 * m, 3);
    for (std::int64_t t = 0; t < m; ++t) {
      const std::int64_t a = out.triangles(t, 0), b = out.triangles(t, 1), c = out.triangles(t, 2);
      const std::int64_t ab = edge_of[t], bc = edge_of[m + t], ca = edge_of[2 * m + t];
      faces_next.row(4 * t) << a, ab, ca;
      faces_next.row(4 * t + 1) << ab, b, bc;
      faces_next.row(4 * t + 2) << ca, bc, c;
      faces_next.row(4 * t + 3) << ab, bc, ca;
    }
    out.points = std::move(points_next);
    out.triangles = std::move(faces_next);
  }
  return out;
}

Clustering cluster_vertices(const PointArray& points, const TriangleArray& faces, std::int64_t clusters,
                            const std::function<void()>& checkpoint) {
  const std::int64_t n = points.rows();
  validate_faces(faces, n);
  Clustering result;
  result.labels = IdArray::Constant(n, -1);

  // Masses: a third of each triangle's area at each corner, floored so that no
  // cluster of degenerate triangles has zero mass.
  std::vector<double> mass(static_cast<std::size_t>(n), 0.0);
  std::vector<char> used(static_cast<std::size_t>(n), 0);
  for (Eigen::Index t = 0; t < faces.rows(); ++t) {
    const Eigen::Vector3d a = points.row(faces(t, 0)), b = points.row(faces(t, 1)), c = points.row(faces(t, 2));
    const double third = 0.5 * (b - a).cross(c - a).norm() / 3.0;
    for (int s = 0; s < 3; ++s) {
      mass[faces(t, s)] += std::isfinite(third) ? third : 0.0;
      used[faces(t, s)] = 1;
    }
  }
  std::vector<std::int64_t> vertices;
  for (std::int64_t v = 0; v < n; ++v)
    if (used[v]) vertices.push_back(v);
  if (vertices.empty()) return result;
  const double total = std::accumulate(mass.begin(), mass.end(), 0.0);
  const double floor = total > 0.0 ? 1e-9 * total / static_cast<double>(vertices.size()) : 1.0;
  for (const std::int64_t v : vertices) mass[v] = std::max(mass[v], floor);

  // Work about the centre of the box so that sums keep their precision.
  Eigen::Vector3d low = points.row(vertices[0]), high = low;
  for (const std::int64_t v : vertices) {
    low = low.cwiseMin(points.row(v).transpose());
    high = high.cwiseMax(points.row(v).transpose());
  }
  const Eigen::Vector3d centre = 0.5 * (low + high);
  PointArray x = points.rowwise() - centre.transpose();

  const Adjacency adjacency = adjacency_of(faces, n);
  UnionFind parts(n);
  for (std::int64_t v = 0; v < n; ++v)
    for (const std::int64_t* u = adjacency.begin(v); u != adjacency.end(v); ++u) parts.unite(v, *u);
  const IdArray part = parts.labels();

  // Seeds: the vertices of each part in space-filling (Morton) order; a seed at every
  // equal share of the part's mass.
  const Eigen::Vector3d extent = (high - low).cwiseMax(Eigen::Vector3d::Constant(1e-300));
  std::vector<std::uint64_t> morton(static_cast<std::size_t>(n), 0);
  for (const std::int64_t v : vertices) {
    std::uint64_t code = 0;
    for (int axis = 0; axis < 3; ++axis) {
      const double f = std::clamp((points(v, axis) - low[axis]) / extent[axis], 0.0, 1.0);
      code |= morton_spread(static_cast<std::uint64_t>(f * 2097151.0)) << axis;
    }
    morton[v] = code;
  }
  std::sort(vertices.begin(), vertices.end(), [&](std::int64_t a, std::int64_t b) {
    return std::tie(part[a], morton[a], a) < std::tie(part[b], morton[b], b);
  });
  const std::int64_t wanted = std::clamp<std::int64_t>(clusters, 1, static_cast<std::int64_t>(vertices.size()));
  std::vector<std::int64_t> seeds;
  for (std::size_t first = 0; first < vertices.size();) {
    std::size_t last = first;
    double part_mass = 0.0;
    while (last < vertices.size() && part[vertices[last]] == part[vertices[first]]) part_mass += mass[vertices[last++]];
    const auto size = static_cast<std::int64_t>(last - first);
    // At least four clusters per part where it has the vertices, so that a small
    // closed part can still close.
    const auto share = static_cast<std::int64_t>(std::llround(static_cast<double>(wanted) * part_mass / total));
    const std::int64_t count = std::min(size, std::max<std::int64_t>(share, 4));
    std::vector<char> seeded(last - first, 0);
    double acc = 0.0;
    std::int64_t j = 0;
    for (std::size_t i = first; i < last && j < count; ++i) {
      acc += mass[vertices[i]];
      if (acc > (static_cast<double>(j) + 0.5) * part_mass / static_cast<double>(count)) {
        seeds.push_back(vertices[i]);
        seeded[i - first] = 1;
        ++j;
      }
    }
    for (std::size_t i = last; i > first && j < count; --i)
      if (!seeded[i - 1 - first]) seeds.push_back(vertices[i - 1]), ++j;
    first = last;
  }
  const auto k = static_cast<std::int64_t>(seeds.size());

  // Growth: the lightest cluster takes the next vertex on its front.
  IdArray& labels = result.labels;
  std::vector<double> grown(static_cast<std::size_t>(k), 0.0);
  using Entry = std::tuple<double, std::int64_t, std::int64_t>;  // (cluster mass, vertex, cluster)
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> front;
  auto take = [&](std::int64_t v, std::int64_t c) {
    labels[v] = c;
    grown[c] += mass[v];
    for (const std::int64_t* u = adjacency.begin(v); u != adjacency.end(v); ++u)
      if (labels[*u] < 0) front.emplace(grown[c], *u, c);
  };
  for (std::int64_t c = 0; c < k; ++c) labels[seeds[c]] = c;
  for (std::int64_t c = 0; c < k; ++c) {
    labels[seeds[c]] = -1;
    take(seeds[c], c);
  }
  while (!front.empty()) {
    const auto [at, v, c] = front.top();
    front.pop();
    if (labels[v] >= 0) continue;
    if (at < grown[c]) {
      front.emplace(grown[c], v, c);
      continue;
    }
    take(v, c);
  }

  // Border moves while the energy falls.
  Sums sums;
  sums.rebuild(labels, mass, x, k);
  std::vector<char> active(static_cast<std::size_t>(n), 1), next(static_cast<std::size_t>(n), 0);
  for (int pass = 0; pass < ACVD_MAX_PASSES; ++pass) {
    if (checkpoint) checkpoint();
    std::int64_t moved = 0;
    std::fill(next.begin(), next.end(), 0);
    for (std::int64_t v = 0; v < n; ++v) {
      if (!active[v] || labels[v] < 0) continue;
      const std::int64_t a = labels[v];
      if (sums.count[a] <= 1) continue;
      const double w = mass[v];
      const Eigen::Vector3d p = x.row(v);
      const double ma = sums.mass[a];
      // Energy given back by taking v out of a, and the cost of adding it to b.
      const double release = w * ma / (ma - w) * (p - sums.centroid(a)).squaredNorm();
      std::int64_t best = a;
      double best_change = -1e-12 * release;
      for (const std::int64_t* u = adjacency.begin(v); u != adjacency.end(v); ++u) {
        const std::int64_t b = labels[*u];
        if (b == a || b == best) continue;
        const double mb = sums.mass[b];
        const double change = w * mb / (mb + w) * (p - sums.centroid(b)).squaredNorm() - release;
        if (change < best_change && one_run(adjacency, labels, v, b)) best = b, best_change = change;
      }
      if (best == a || !one_run(adjacency, labels, v, a)) continue;
      sums.weighted[a] -= w * p;
      sums.mass[a] -= w;
      --sums.count[a];
      sums.weighted[best] += w * p;
      sums.mass[best] += w;
      ++sums.count[best];
      labels[v] = best;
      ++moved;
      next[v] = 1;
      for (const std::int64_t* u = adjacency.begin(v); u != adjacency.end(v); ++u) next[*u] = 1;
    }
    result.passes = pass + 1;
    result.moves += moved;
    if (moved == 0) break;
    std::swap(active, next);
    // Fresh sums each pass keep rounding from drifting.
    sums.rebuild(labels, mass, x, k);
  }

  reconnect(adjacency, mass, labels, k);
  sums.rebuild(labels, mass, x, k);
  result.clusters = k;
  result.centroids.resize(k, 3);
  for (std::int64_t c = 0; c < k; ++c)
    result.centroids.row(c) = (sums.mass[c] > 0.0 ? sums.centroid(c) + centre : centre).transpose();
  return result;
}

MeshBuffers cluster_mesh(const TriangleArray& faces, const Clustering& clustering) {
  const IdArray& labels = clustering.labels;
  validate_faces(faces, labels.size());
  struct Key {
    std::array<std::int64_t, 3> sorted;
    std::int64_t triangle;
  };
  std::vector<Key> keys;
  for (Eigen::Index t = 0; t < faces.rows(); ++t) {
    const std::int64_t a = labels[faces(t, 0)], b = labels[faces(t, 1)], c = labels[faces(t, 2)];
    if (a < 0 || b < 0 || c < 0 || a == b || b == c || a == c) continue;
    std::array<std::int64_t, 3> s = {a, b, c};
    std::sort(s.begin(), s.end());
    keys.push_back({s, t});
  }
  std::sort(keys.begin(), keys.end(), [](const Key& p, const Key& q) {
    return p.sorted != q.sorted ? p.sorted < q.sorted : p.triangle < q.triangle;
  });
  std::vector<std::int64_t> kept;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (i == 0 || keys[i].sorted != keys[i - 1].sorted) kept.push_back(keys[i].triangle);
  std::sort(kept.begin(), kept.end());

  std::vector<std::int64_t> id(static_cast<std::size_t>(clustering.clusters), -1);
  for (const std::int64_t t : kept)
    for (int s = 0; s < 3; ++s) id[labels[faces(t, s)]] = 0;
  std::int64_t next = 0;
  for (auto& i : id)
    if (i == 0) i = next++;
  MeshBuffers out;
  out.points.resize(next, 3);
  for (std::int64_t c = 0; c < clustering.clusters; ++c)
    if (id[c] >= 0) out.points.row(id[c]) = clustering.centroids.row(c);
  out.triangles.resize(static_cast<Eigen::Index>(kept.size()), 3);
  for (std::size_t i = 0; i < kept.size(); ++i)
    for (int s = 0; s < 3; ++s) out.triangles(static_cast<Eigen::Index>(i), s) = id[labels[faces(kept[i], s)]];
  return out;
}

MeshBuffers acvd_remesh(const PointArray& points, const TriangleArray& faces, std::int64_t clusters, int levels,
                        const std::function<void()>& checkpoint) {
  const MeshBuffers work = subdivide_midpoints(points, faces, levels);
  if (checkpoint) checkpoint();
  const Clustering clustering = cluster_vertices(work.points, work.triangles, clusters, checkpoint);
  return cluster_mesh(work.triangles, clustering);
}

}  // namespace tovrik
