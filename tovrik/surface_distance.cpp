/*
 * Finds the closest point of a triangle mesh to a query, and on request the distance signed by the
 * side the query lies on. The constructor checks the triangles and builds a tree of bounding boxes
 * that does not change afterwards. Queries descend it in nearest(), nearer boxes first, skipping
 * those that cannot beat the best triangle so far. Signs need normals of faces, edges and corners;
 * these are built once, by the first signed query that needs them, under a once flag because
 * queries may run on several threads.
 */
#include "tovrik/surface_distance.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

#include "tovrik/parallel.h"
#include "tovrik/scratch.h"
#include "tovrik/topology.h"

namespace tovrik {

namespace {

// nodes_for and build must stop at the same size, since node positions are worked out from
// triangle counts before the nodes are filled.
constexpr std::int64_t LEAF = 4;
constexpr double INF = std::numeric_limits<double>::infinity();

// Where on a triangle the closest point lies: its inside, a corner, or an edge
// (slot 0 = a→b, 1 = b→c, 2 = c→a).
enum class Feature { face, vertex_a, vertex_b, vertex_c, edge_ab, edge_bc, edge_ca };

// The closest point of triangle abc to p, after Ericson's region tests.
Eigen::Vector3d closest_on_triangle(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b,
                                    const Eigen::Vector3d& c, Feature& feature) {
  const Eigen::Vector3d ab = b - a, ac = c - a, ap = p - a;
  const double d1 = ab.dot(ap), d2 = ac.dot(ap);
  // The d values are p's projections on the edges ab and ac, taken from each corner in turn.
  // Neither positive here means that p lies behind a along both edges, so a itself is closest.
  if (d1 <= 0.0 && d2 <= 0.0) {
    feature = Feature::vertex_a;
    return a;
  }
  const Eigen::Vector3d bp = p - b;
  const double d3 = ab.dot(bp), d4 = ac.dot(bp);
  if (d3 >= 0.0 && d4 <= d3) {
    feature = Feature::vertex_b;
    return b;
  }
  // vc, vb and va are the unscaled barycentric weights of c, b and a; one that is not positive
  // puts p's projection on or beyond the opposite edge. For a = (0,0,0), b = (4,0,0), c = (0,4,0)
  // and p = (1,−2,3), d1 = 4, d2 = −8, d3 = −12 and d4 = −8. So vc = −128 and v = 4 / 16, which
  // gives the point (1,0,0) on ab.
  const double vc = d1 * d4 - d3 * d2;
  if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) {
    feature = Feature::edge_ab;
    const double v = d1 / (d1 - d3);
    return a + v * ab;
  }
  const Eigen::Vector3d cp = p - c;
  const double d5 = ab.dot(cp), d6 = ac.dot(cp);
  if (d6 >= 0.0 && d5 <= d6) {
    feature = Feature::vertex_c;
    return c;
  }
  const double vb = d5 * d2 - d1 * d6;
  if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) {
    feature = Feature::edge_ca;
    const double w = d2 / (d2 - d6);
    return a + w * ac;
  }
  const double va = d3 * d6 - d5 * d4;
  if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0) {
    feature = Feature::edge_bc;
    const double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
    return b + w * (c - b);
  }
  // The weights add up to the square of twice the triangle's area, 256 for a right triangle with
  // legs of 4.
  const double denom = va + vb + vc;
  // Written as a negation so that a NaN sum takes this branch as well.
  if (!(std::abs(denom) > 0.0)) {  // a degenerate triangle: the nearest of its edges
    feature = Feature::edge_ab;
    Eigen::Vector3d best = a;
    double best_d = INF;
    const Eigen::Vector3d corners[3] = {a, b, c};
    const Feature edges[3] = {Feature::edge_ab, Feature::edge_bc, Feature::edge_ca};
    for (int k = 0; k < 3; ++k) {
      const Eigen::Vector3d& s = corners[k];
      const Eigen::Vector3d e = corners[(k + 1) % 3] - s;
      const double len2 = e.squaredNorm();
      // An edge of no length is tried at its start corner, which avoids a division by zero.
      const double t = len2 > 0.0 ? std::clamp((p - s).dot(e) / len2, 0.0, 1.0) : 0.0;
      const Eigen::Vector3d q = s + t * e;
      const double d = (p - q).squaredNorm();
      if (d < best_d) {
        best_d = d;
        best = q;
        feature = edges[k];
      }
    }
    return best;
  }
  feature = Feature::face;
  // With the triangle above and p = (1,1,3), va = 128 and vb = vc = 64, so v = w = 0.25 and the
  // point is (1,1,0).
  const double v = vb / denom, w = vc / denom;
  return a + ab * v + ac * w;
}

// The zero result lets a triangle without area add nothing to the normal sums, where a division
// would add NaN.
Eigen::Vector3d unit_or_zero(const Eigen::Vector3d& v) {
  const double n = v.norm();
  return n > 0.0 ? Eigen::Vector3d(v / n) : Eigen::Vector3d::Zero();
}

}  // namespace

Eigen::Vector3d closest_point_on_triangle(const Eigen::Vector3d& p, const Eigen::Vector3d& a,
                                          const Eigen::Vector3d& b, const Eigen::Vector3d& c) {
  Feature feature;
  return closest_on_triangle(p, a, b, c, feature);
}

// The tree lies in one array in depth-first order: a node, its whole left subtree, then its right
// one. A subtree's size follows from its triangle count alone, so each node's place is known
// before it is built, and separate subtrees can be filled by different threads without locks.
struct SurfaceDistance::Hierarchy {
  struct Node {
    double lo[3], hi[3];
    std::int64_t first, count;  // leaves: a range of `order`
    std::int64_t right;         // inner nodes: the left child follows the node; −1 for a leaf
  };
  // A triangle while the tree is built: its centroid and id, moved as one so that
  // the splits read memory in order.
  struct Item {
    double c[3];
    std::int64_t t;
  };
  FillVector<Node> nodes;
  FillVector<std::int64_t> order;
  std::map<std::int64_t, std::int64_t> node_counts;

  // Nodes of a subtree over `count` triangles split at the middle each time.
  std::int64_t nodes_for(std::int64_t count) {
    if (count <= LEAF) return 1;
    // The constructor's call for the whole mesh enters each count that the halving can reach.
    // Later calls, made from several threads at once, therefore only read the map; an insertion
    // there would be a data race.
    auto it = node_counts.find(count);
    if (it != node_counts.end()) return it->second;
    // The halves must match split's middle. Nine triangles give 1 + nodes_for(4) + nodes_for(5) =
    // 1 + 1 + 3 = 5 nodes.
    const std::int64_t n = 1 + nodes_for(count / 2) + nodes_for(count - count / 2);
    node_counts.emplace(count, n);
    return n;
  }

  // Splits node `at` over items[begin, end) (more than LEAF) at the median centroid
  // along the axis of their widest centroid spread; returns the middle and sets the
  // node's right child (the left one follows the node).
  std::int64_t split(Item* items, std::int64_t at, std::int64_t begin, std::int64_t end) {
    Node& node = nodes[at];
    const std::int64_t count = end - begin;
    node.first = begin;
    node.count = count;
    double clo[3] = {INF, INF, INF}, chi[3] = {-INF, -INF, -INF};
    for (std::int64_t i = begin; i < end; ++i)
      for (int k = 0; k < 3; ++k) {
        clo[k] = std::min(clo[k], items[i].c[k]);
        chi[k] = std::max(chi[k], items[i].c[k]);
      }
    int axis = 0;
    for (int k = 1; k < 3; ++k)
      if (chi[k] - clo[k] > chi[axis] - clo[axis]) axis = k;
    // Halving by count leaves triangles on both sides even when all centroids coincide, so the
    // recursion ends.
    const std::int64_t mid = begin + count / 2;
    // Only a partition is needed: no item before mid has a larger centroid on the axis than those
    // from mid on. This takes linear time on average, less than a full sort.
    std::nth_element(items + begin, items + mid, items + end,
                     [axis](const Item& x, const Item& y) { return x.c[axis] < y.c[axis]; });
    // Skips the node itself and its left subtree. For nine triangles at node 0 the left half of
    // four is one leaf, node 1, so the right child is node 2.
    node.right = at + 1 + nodes_for(mid - begin);
    return mid;
  }

  // A node's box is the union of its children's.
  void join(std::int64_t at) {
    // Both children must have their final boxes by now.
    Node& node = nodes[at];
    const Node& l = nodes[at + 1];
    const Node& r = nodes[node.right];
    for (int k = 0; k < 3; ++k) {
      node.lo[k] = std::min(l.lo[k], r.lo[k]);
      node.hi[k] = std::max(l.hi[k], r.hi[k]);
    }
  }

  // The subtree of node `at` over items[begin, end), recursively; a leaf's box is
  // that of its triangles (`boxes`: lo x, y, z, hi x, y, z per triangle).
  void build(Item* items, const double* boxes, std::int64_t at, std::int64_t begin, std::int64_t end) {
    // The reference stays valid through the recursion because the node array has its full size
    // before the build starts.
    Node& node = nodes[at];
    if (end - begin > LEAF) {
      const std::int64_t mid = split(items, at, begin, end);
      build(items, boxes, at + 1, begin, mid);
      build(items, boxes, node.right, mid, end);
      join(at);
      return;
    }
    node.first = begin;
    node.count = end - begin;
    node.right = -1;
    for (int k = 0; k < 3; ++k) {
      // An inside-out box, which the first triangle replaces.
      node.lo[k] = INF;
      node.hi[k] = -INF;
    }
    for (std::int64_t i = begin; i < end; ++i) {
      const std::int64_t t = items[i].t;
      // order takes the same range as the items, so leaves built on different threads write to
      // separate entries.
      order[i] = t;
      for (int k = 0; k < 3; ++k) {
        node.lo[k] = std::min(node.lo[k], boxes[6 * t + k]);
        node.hi[k] = std::max(node.hi[k], boxes[6 * t + 3 + k]);
      }
    }
  }

  // The whole tree: the top levels are split level by level, the nodes of a level
  // side by side on every core, until the subtrees left are small or many enough to
  // be built one per thread. The tree is the same whatever the number of threads.
  void build_all(Item* items, const double* boxes, std::int64_t m) {
    struct Task {
      std::int64_t at, begin, end;
    };
    // Up to this many triangles a subtree is left to a single thread. With 50000 triangles the
    // root and its two halves of 25000 are split here, and the four quarters of 12500 become
    // subtrees.
    constexpr std::int64_t SMALL = 20000;
    std::vector<Task> frontier = {{0, 0, m}}, subtrees;
    std::vector<std::vector<Task>> levels;
    while (!frontier.empty()) {
      std::vector<Task> wide;
      for (const Task& task : frontier) (task.end - task.begin > SMALL ? wide : subtrees).push_back(task);
      if (wide.empty()) break;
      // At least four subtrees per thread are enough to spread the work, so splitting level by
      // level stops.
      if (static_cast<std::int64_t>(wide.size()) >= 4 * parallel_threads()) {
        subtrees.insert(subtrees.end(), wide.begin(), wide.end());
        break;
      }
      // Each task has its own two slots, so the threads need no lock and the order does not depend
      // on their timing.
      std::vector<Task> next(2 * wide.size());
      parallel_for(static_cast<std::int64_t>(wide.size()), [&](std::int64_t first, std::int64_t last) {
        for (std::int64_t i = first; i < last; ++i) {
          const Task& task = wide[i];
          const std::int64_t mid = split(items, task.at, task.begin, task.end);
          next[2 * i] = {task.at + 1, task.begin, mid};
          next[2 * i + 1] = {nodes[task.at].right, mid, task.end};
        }
      }, {}, ParallelOptions{1, 2, 1 << 20});
      // These nodes have no boxes yet, as their subtrees are still to be built; they are kept for
      // the joins at the end.
      levels.push_back(std::move(wide));
      frontier = std::move(next);
    }
    parallel_for(static_cast<std::int64_t>(subtrees.size()), [&](std::int64_t first, std::int64_t last) {
      for (std::int64_t i = first; i < last; ++i) build(items, boxes, subtrees[i].at, subtrees[i].begin, subtrees[i].end);
    }, {}, ParallelOptions{1, 2, 1 << 20});
    // Deepest level first, because a join reads the boxes of the level below.
    for (auto level = levels.rbegin(); level != levels.rend(); ++level)
      for (const Task& task : *level) join(task.at);
  }
};

// The best candidate of a search. Triangle −1 with an infinite distance means that none was found;
// distances stay squared so that comparing them needs no root.
struct SurfaceDistance::Found {
  Eigen::Vector3d point;
  std::int64_t triangle = -1;
  Feature feature = Feature::face;
  double distance2 = INF;
};

SurfaceDistance::SurfaceDistance(PointArray points, TriangleArray triangles)
    : points_(std::move(points)), triangles_(std::move(triangles)), tree_(std::make_unique<Hierarchy>()) {
  const std::int64_t m = triangles_.rows();
  // nearest() reads the root node without a check, so the tree must not be empty.
  if (m == 0) throw std::invalid_argument("The surface has no triangles");
  // Checked before the loops below use the corner ids as row numbers.
  validate_faces(triangles_, points_.rows());
  Hierarchy& h = *tree_;
  h.order.resize(m);
  // Triangle boxes and the items are needed only while the tree is built.
  FillVector<double> boxes(static_cast<std::size_t>(6 * m));
  FillVector<Hierarchy::Item> items(static_cast<std::size_t>(m));
  parallel_for(m, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t t = begin; t < end; ++t) {
      items[t].t = t;
      for (int k = 0; k < 3; ++k) {
        const double a = points_(triangles_(t, 0), k), b = points_(triangles_(t, 1), k), c = points_(triangles_(t, 2), k);
        boxes[6 * t + k] = std::min({a, b, c});
        boxes[6 * t + 3 + k] = std::max({a, b, c});
        items[t].c[k] = (a + b + c) / 3.0;
      }
    }
  });
  // This call both sizes the node array and fills the count map; neither changes during the
  // parallel build.
  h.nodes.resize(h.nodes_for(m));
  h.build_all(items.data(), boxes.data(), m);
}

// Defined here, where Hierarchy is a complete type, as the owning pointer needs for deleting it.
SurfaceDistance::~SurfaceDistance() = default;

// Fills the normals that give signed_distance its sign: the unit normal per face, the
// angle-weighted sum per corner point and the sum of the adjoining faces per edge. The sums keep
// their length, since only the sign of a dot product with them is used.
void SurfaceDistance::build_pseudo_normals() const {
  const std::int64_t m = triangles_.rows(), n = points_.rows();
  face_normals_.resize(m, 3);
  vertex_normals_ = PointArray::Zero(n, 3);
  for (std::int64_t t = 0; t < m; ++t) {
    const Eigen::Vector3d p[3] = {points_.row(triangles_(t, 0)), points_.row(triangles_(t, 1)),
                                  points_.row(triangles_(t, 2))};
    const Eigen::Vector3d normal = unit_or_zero((p[1] - p[0]).cross(p[2] - p[0]));
    face_normals_.row(t) = normal.transpose();
    for (int k = 0; k < 3; ++k) {
      const Eigen::Vector3d e1 = p[(k + 1) % 3] - p[k], e2 = p[(k + 2) % 3] - p[k];
      const double l = e1.norm() * e2.norm();
      // Weighting by the angle makes the sum independent of how a flat face is cut up: a square's
      // corner counts 90° whether one triangle fills it or two of 45° share it. The clamp keeps a
      // cosine rounded past 1 from turning acos into NaN.
      const double angle = l > 0.0 ? std::acos(std::clamp(e1.dot(e2) / l, -1.0, 1.0)) : 0.0;
      vertex_normals_.row(triangles_(t, k)) += angle * normal.transpose();
    }
  }
  // Each edge's two triangles, found by sorting the undirected edges.
  struct Use {
    std::int64_t lo, hi, slot;  // slot = 3 × triangle + edge
  };
  // Slots count the edges ab, bc and ca of each triangle in turn, the order by which
  // signed_distance looks them up.
  std::vector<Use> uses(3 * m);
  for (std::int64_t t = 0; t < m; ++t)
    for (int k = 0; k < 3; ++k) {
      const std::int64_t a = triangles_(t, k), b = triangles_(t, (k + 1) % 3);
      uses[3 * t + k] = {std::min(a, b), std::max(a, b), 3 * t + k};
    }
  std::sort(uses.begin(), uses.end(), [](const Use& x, const Use& y) {
    // The slot breaks ties, so the normals of an edge are added in a fixed order and the sums are
    // reproducible.
    return x.lo != y.lo ? x.lo < y.lo : x.hi != y.hi ? x.hi < y.hi : x.slot < y.slot;
  });
  edge_normals_.assign(3 * m, Eigen::Vector3d::Zero());
  // Each run of equal edges is one group. A border edge gets its single face's normal, and an edge
  // shared by more than two triangles the sum of them all.
  for (std::size_t i = 0; i < uses.size();) {
    std::size_t j = i;
    while (j < uses.size() && uses[j].lo == uses[i].lo && uses[j].hi == uses[i].hi) ++j;
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (std::size_t k = i; k < j; ++k) sum += face_normals_.row(uses[k].slot / 3).transpose();
    for (std::size_t k = i; k < j; ++k) edge_normals_[uses[k].slot] = sum;
    i = j;
  }
}

// Depth-first search with pruning. With a facing direction, only triangles whose normal has a
// positive component along it count; those at right angles to it or without area are passed over,
// and the result may be empty.
SurfaceDistance::Found SurfaceDistance::nearest(const Eigen::Vector3d& q, const Eigen::Vector3d* facing,
                                                std::int64_t hint) const {
  const Hierarchy& h = *tree_;
  Found best;
  // The hinted triangle, when it faces the right way, sets the bound the descent
  // prunes by; any triangle nearer still replaces it.
  if (hint >= 0 && hint < triangles_.rows()) {
    const Eigen::Vector3d a = points_.row(triangles_(hint, 0)), b = points_.row(triangles_(hint, 1)),
                          c3 = points_.row(triangles_(hint, 2));
    if (!facing || (b - a).cross(c3 - a).dot(*facing) > 0.0) {
      Feature feature;
      const Eigen::Vector3d c = closest_on_triangle(q, a, b, c3, feature);
      best = Found{c, hint, feature, (q - c).squaredNorm()};
    }
  }
  // The squared distance from q to a box, 0 inside it; no triangle in the box can be nearer. A
  // coordinate of 5 against the range 1 to 3 adds 4.
  auto box_distance2 = [&](const Hierarchy::Node& node) {
    double d2 = 0.0;
    for (int k = 0; k < 3; ++k) {
      const double v = q[k] < node.lo[k] ? node.lo[k] - q[k] : q[k] > node.hi[k] ? q[k] - node.hi[k] : 0.0;
      d2 += v * v;
    }
    return d2;
  };
  // Each step takes one node and adds at most two, so the stack grows by one per level at most.
  // Halving a 64-bit count ends in fewer than 64 levels, which 128 entries hold.
  std::int64_t stack[128];
  double stack_d[128];
  int top = 0;
  stack[top] = 0;
  stack_d[top++] = box_distance2(h.nodes[0]);
  while (top > 0) {
    --top;
    const std::int64_t at = stack[top];
    // Checked again because the best distance may have shrunk since the node was pushed.
    if (stack_d[top] >= best.distance2) continue;
    const Hierarchy::Node& node = h.nodes[at];
    if (node.right < 0) {
      for (std::int64_t i = node.first; i < node.first + node.count; ++i) {
        const std::int64_t t = h.order[i];
        const Eigen::Vector3d a = points_.row(triangles_(t, 0)), b = points_.row(triangles_(t, 1)),
                              c3 = points_.row(triangles_(t, 2));
        if (facing && !((b - a).cross(c3 - a).dot(*facing) > 0.0)) continue;
        Feature feature;
        const Eigen::Vector3d c = closest_on_triangle(q, a, b, c3, feature);
        const double d2 = (q - c).squaredNorm();
        // Strictly nearer, so of equally near triangles the first one found stays, the hinted one
        // included.
        if (d2 < best.distance2) {
          best = Found{c, t, feature, d2};
        }
      }
      continue;
    }
    const std::int64_t left = at + 1, right = node.right;
    const double dl = box_distance2(h.nodes[left]), dr = box_distance2(h.nodes[right]);
    // Push the farther child first so the nearer one is searched first.
    if (dl < dr) {
      if (dr < best.distance2) stack[top] = right, stack_d[top++] = dr;
      if (dl < best.distance2) stack[top] = left, stack_d[top++] = dl;
    } else {
      if (dl < best.distance2) stack[top] = left, stack_d[top++] = dl;
      if (dr < best.distance2) stack[top] = right, stack_d[top++] = dr;
    }
  }
  return best;
}

SurfaceDistance::Closest SurfaceDistance::closest(const Eigen::Vector3d& query) const {
  const Found f = nearest(query);
  return Closest{f.point, f.triangle, std::sqrt(f.distance2)};
}

SurfaceDistance::Closest SurfaceDistance::closest_facing(const Eigen::Vector3d& query,
                                                         const Eigen::Vector3d& facing, std::int64_t hint) const {
  if (facing.squaredNorm() > 0.0) {
    const Found f = nearest(query, &facing, hint);
    // When no triangle faces the direction, or the direction is zero, the nearest one of either
    // orientation is returned instead.
    if (f.triangle >= 0) return Closest{f.point, f.triangle, std::sqrt(f.distance2)};
  }
  return closest(query);
}

double SurfaceDistance::signed_distance(const Eigen::Vector3d& query) const {
  const Found f = nearest(query);
  const double d = std::sqrt(f.distance2);
  // A query with a NaN coordinate beats no distance, so it finds no triangle and gets infinity. A
  // query on the surface returns before the normals are built.
  if (f.triangle < 0 || d == 0.0) return d;
  // Other threads that arrive during the build wait until it is done.
  std::call_once(normals_once_, [this] { build_pseudo_normals(); });
  Eigen::Vector3d normal = Eigen::Vector3d::Zero();
  const std::int64_t t = f.triangle;
  // At an edge or a corner the faces that meet there can disagree about the side of the query, so
  // the summed normal decides instead of the one triangle that was found.
  switch (f.feature) {
    case Feature::face: normal = face_normals_.row(t).transpose(); break;
    case Feature::vertex_a: normal = vertex_normals_.row(triangles_(t, 0)).transpose(); break;
    case Feature::vertex_b: normal = vertex_normals_.row(triangles_(t, 1)).transpose(); break;
    case Feature::vertex_c: normal = vertex_normals_.row(triangles_(t, 2)).transpose(); break;
    case Feature::edge_ab: normal = edge_normals_[3 * t]; break;
    case Feature::edge_bc: normal = edge_normals_[3 * t + 1]; break;
    case Feature::edge_ca: normal = edge_normals_[3 * t + 2]; break;
  }
  // Negative on the side the normals point away from; a zero dot product keeps the distance
  // positive.
  return (query - f.point).dot(normal) < 0.0 ? -d : d;
}

Eigen::VectorXd SurfaceDistance::distances(const PointArray& queries, bool with_sign) const {
  Eigen::VectorXd out(queries.rows());
  // Each query writes only its own entry, so the threads share nothing but the tree and the
  // normals.
  parallel_for(queries.rows(), [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      const Eigen::Vector3d q = queries.row(i).transpose();
      out[i] = with_sign ? signed_distance(q) : distance(q);
    }
  }, {}, ParallelOptions{128, 512, 4});
  return out;
}

}  // namespace tovrik
