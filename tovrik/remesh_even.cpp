// Evening out a remeshed surface on the input surface: the split, collapse, flip and
// relaxation rounds of an isotropic remesher over a halfedge table, with a target
// length per input triangle that is halved where the result folds or crosses itself.
//
// Notation: a halfedge h = 3·t + c runs from corner c of triangle t to the next
// corner; its twin runs the other way in the neighbouring triangle (none on an open
// edge). A vertex keeps one outgoing halfedge, the open one when it lies on the
// border, so that turning from it visits every triangle around the vertex once.
// Every vertex also keeps its home: the input triangle it was put onto, whose normal
// says which way the triangles around it must face and whose target gives the
// vertex its own.
#include "tovrik/remesh_internal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "tovrik/fill_internal.h"
#include "tovrik/kdtree.h"
#include "tovrik/parallel.h"
#include "tovrik/surface_distance.h"
#include "tovrik/topology.h"
#include "tovrik/union_find.h"

namespace tovrik {

// ---------------------------------------------------------------------------
// What the vertices are put onto.

namespace {

// A tree of the midpoints of `edges`, none without edges.
std::unique_ptr<PointTree> midpoint_tree(const PointArray& points, const EdgeArray& edges) {
  if (edges.rows() == 0) return nullptr;
  PointArray midpoints(edges.rows(), 3);
  for (Eigen::Index e = 0; e < edges.rows(); ++e)
    midpoints.row(e) = 0.5 * (points.row(edges(e, 0)) + points.row(edges(e, 1)));
  return std::make_unique<PointTree>(midpoints);
}

// The closest point to p of the `k` edges with the nearest midpoints that `keep`
// takes (by row).
template <class Keep>
Eigen::Vector3d closest_on_edges(const PointArray& points, const EdgeArray& edges, const PointTree* tree,
                                 const Eigen::Vector3d& p, std::int64_t k, Keep keep) {
  if (!tree) return p;
  thread_local std::vector<std::int64_t> ids;
  thread_local std::vector<double> distances;
  tree->nearest_k(p, k, ids, distances);
  Eigen::Vector3d best = p;
  double best_distance = std::numeric_limits<double>::infinity();
  for (const std::int64_t e : ids) {
    if (!keep(e)) continue;
    const Eigen::Vector3d a = points.row(edges(e, 0)), b = points.row(edges(e, 1));
    const Eigen::Vector3d d = b - a;
    const double t = std::clamp((p - a).dot(d) / std::max(d.squaredNorm(), 1e-300), 0.0, 1.0);
    const Eigen::Vector3d q = a + t * d;
    const double distance = (q - p).squaredNorm();
    if (distance < best_distance) best = q, best_distance = distance;
  }
  return best;
}

// The closest point to p of the RIM_CANDIDATES edges with the nearest midpoints.
Eigen::Vector3d closest_on_edges(const PointArray& points, const EdgeArray& edges, const PointTree* tree,
                                 const Eigen::Vector3d& p) {
  return closest_on_edges(points, edges, tree, p, RemeshTarget::RIM_CANDIDATES, [](std::int64_t) { return true; });
}

}  // namespace

RemeshTarget::RemeshTarget(const MeshBuffers& source) : source_(source), surface_(source.points, source.triangles) {
  normals_ = _triangle_normals(source.points, source.triangles).first;
  // One walk over the edge table finds the open edges and the creases, each in
  // ascending order of their ends.
  const EdgeUses uses = edge_uses(source.triangles, source.points.rows());
  std::vector<std::array<std::int64_t, 2>> open, creases;
  for_each_edge(uses, [&](std::int64_t lo, std::int64_t hi, std::int64_t first, std::int64_t count) {
    if (count == 1) open.push_back({lo, hi});
    else if (count == 2 && normals_.row(uses.face(first)).dot(normals_.row(uses.face(first + 1))) < CREASE_COSINE)
      creases.push_back({lo, hi});
  });
  rim_.resize(static_cast<Eigen::Index>(open.size()), 2);
  for (std::size_t e = 0; e < open.size(); ++e) rim_.row(static_cast<Eigen::Index>(e)) << open[e][0], open[e][1];
  rim_tree_ = midpoint_tree(source.points, rim_);
  // The folded triangles (1, or 3 when folded below FOLD_COSINE), then every
  // triangle that shares a corner with one.
  const std::int64_t m = source.triangles.rows();
  std::vector<char> folded(static_cast<std::size_t>(m), 0);
  for_each_edge(uses, [&](std::int64_t, std::int64_t, std::int64_t first, std::int64_t count) {
    if (count != 2) return;
    const std::int64_t t = uses.face(first), u = uses.face(first + 1);
    const double d = normals_.row(t).dot(normals_.row(u));
    if (d < INPUT_FOLD_COSINE) {
      const char f = d < FOLD_COSINE ? 3 : 1;
      folded[t] |= f, folded[u] |= f;
    }
  });
  near_fold_.assign(static_cast<std::size_t>(m), 0);
  if (std::any_of(folded.begin(), folded.end(), [](char f) { return f != 0; })) {
    std::vector<char> corner(static_cast<std::size_t>(source.points.rows()), 0);
    for (std::int64_t t = 0; t < m; ++t)
      if (folded[t])
        for (int c = 0; c < 3; ++c) corner[source.triangles(t, c)] |= folded[t];
    for (std::int64_t t = 0; t < m; ++t)
      near_fold_[t] = static_cast<char>(corner[source.triangles(t, 0)] | corner[source.triangles(t, 1)] |
                                         corner[source.triangles(t, 2)]);
  }
  creases_.resize(static_cast<Eigen::Index>(creases.size()), 2);
  for (std::size_t e = 0; e < creases.size(); ++e)
    creases_.row(static_cast<Eigen::Index>(e)) << creases[e][0], creases[e][1];
  crease_tree_ = midpoint_tree(source.points, creases_);
  for (Eigen::Index e = 0; e < creases_.rows(); ++e)
    crease_half_longest_ = std::max(
        crease_half_longest_, 0.5 * (source.points.row(creases_(e, 0)) - source.points.row(creases_(e, 1))).norm());
  // Runs: crease edges joined through the vertices of exactly two.
  const auto k = static_cast<std::int64_t>(creases.size());
  std::vector<std::int64_t> count(static_cast<std::size_t>(source.points.rows()), 0), first(count.size(), -1);
  UnionFind runs(k);
  for (std::int64_t e = 0; e < k; ++e)
    for (const std::int64_t v : creases[e]) ++count[v];
  for (std::int64_t e = 0; e < k; ++e)
    for (const std::int64_t v : creases[e]) {
      if (count[v] != 2) continue;
      if (first[v] < 0) first[v] = e;
      else runs.unite(first[v], e);
    }
  crease_run_.resize(static_cast<std::size_t>(k));
  for (std::int64_t e = 0; e < k; ++e) crease_run_[e] = runs.find(e);
}

std::int64_t RemeshTarget::crease_run(std::int64_t a, std::int64_t b) const {
  const std::int64_t lo = std::min(a, b), hi = std::max(a, b);
  Eigen::Index l = 0, r = creases_.rows();
  while (l < r) {
    const Eigen::Index mid = (l + r) / 2;
    if (creases_(mid, 0) < lo || (creases_(mid, 0) == lo && creases_(mid, 1) < hi)) l = mid + 1;
    else r = mid;
  }
  return l < creases_.rows() && creases_(l, 0) == lo && creases_(l, 1) == hi ? crease_run_[l] : -1;
}

RemeshTarget::~RemeshTarget() = default;

Eigen::Vector3d RemeshTarget::on_surface(const Eigen::Vector3d& p, const Eigen::Vector3d& facing) const {
  return surface_.closest_facing(p, facing).point;
}

Eigen::Vector3d RemeshTarget::along_normal(const Eigen::Vector3d& p, const Eigen::Vector3d& normal,
                                           std::int64_t* triangle) const {
  SurfaceDistance::Closest nearest = surface_.closest_facing(p, normal, triangle ? *triangle : -1);
  Eigen::Vector3d q = nearest.point;
  if (normal.squaredNorm() > 0.0) {
    const double start = (nearest.point - p).squaredNorm();
    if (!(start > 0.0)) {
      if (triangle) *triangle = nearest.triangle;
      return p;
    }
    q = p;
    for (int step = 0; step < NORMAL_STEPS; ++step) {
      q += (nearest.point - q).dot(normal) * normal;
      nearest = surface_.closest_facing(q, normal, nearest.triangle);
      if ((nearest.point - q).squaredNorm() <= 1e-4 * start) break;
    }
    // The point found goes onto the surface itself: a step of at most a thousandth
    // of the way once the search settled, to the nearest point when it did not.
    q = nearest.point;
  }
  if (triangle) *triangle = nearest.triangle;
  return q;
}

std::int64_t RemeshTarget::triangle_near(const Eigen::Vector3d& p, const Eigen::Vector3d& facing,
                                         std::int64_t hint) const {
  return surface_.closest_facing(p, facing, hint).triangle;
}

Eigen::Vector3d RemeshTarget::on_border(const Eigen::Vector3d& p) const {
  return closest_on_edges(source_.points, rim_, rim_tree_.get(), p);
}

Eigen::Vector3d RemeshTarget::on_crease(const Eigen::Vector3d& p, std::int64_t run) const {
  return closest_on_edges(source_.points, creases_, crease_tree_.get(), p, CREASE_CANDIDATES,
                          [&](std::int64_t e) { return crease_run_[e] == run; });
}

bool RemeshTarget::crease_within(const Eigen::Vector3d& p, double reach) const {
  // An edge within the reach has its midpoint within the reach and half its length.
  if (!crease_tree_ || !crease_tree_->any_within(p, reach + crease_half_longest_)) return false;
  return (closest_on_edges(source_.points, creases_, crease_tree_.get(), p) - p).norm() < reach;
}

namespace {

using Vec = Eigen::Vector3d;
constexpr std::int64_t NONE = -1;

// Thresholds of the rounds, times an edge's target: edges above LONG are split,
// edges below SHORT collapsed when no edge of the merged vertex would then be above
// LONG.
constexpr double LONG = 4.0 / 3.0;
constexpr double SHORT = 4.0 / 5.0;
// A collapse, a flip or a move may turn a triangle by at most about 60 degrees, and
// never against the input's normals at its corners; two triangles are flipped
// across their edge only when they lie within about 30 degrees of one plane, so
// that creases stay.
constexpr double TURN_COSINE = 0.5;
constexpr double FLIP_FLAT_COSINE = 0.866;
// Between passes of splits, an edge flips when the other diagonal is below this
// times its length.
constexpr double SHORTER = 0.7;
// No step may leave two edge-sharing triangles whose normals' dot product is below
// this where they were not as folded before (a little above FOLD_COSINE, so that
// evening never makes a fold the result tests would refuse).
constexpr double FOLD_GUARD = -0.1;
// How far from square to its corners' input faces a moved triangle may face and
// still not count as facing against them (a cosine).
constexpr double SQUARE_FACING = 1e-6;
// A border or crease vertex where the rim or crease turns by more than about 45
// degrees stays.
constexpr double RIM_CORNER_COSINE = 0.7071;
// Passes of splits and of collapses within one round.
constexpr int SPLIT_PASSES = 64;
constexpr int COLLAPSE_PASSES = 16;
// Rounds of refining where the result folds or crosses itself, how far around a bad
// triangle the target is lowered (times its own target), by how much each time,
// and the smallest target relative to the length asked for.
constexpr int REPAIR_ROUNDS = 5;
constexpr double REPAIR_REACH = 2.0;
constexpr double REPAIR_FACTOR = 0.5;
constexpr double SMALLEST_TARGET = 1.0 / 16.0;
// Even rounds after each lowering.
constexpr int REPAIR_EVEN_ROUNDS = 2;
// The most triangles evening out may make, times the count the length asks for
// (and at least times the start's).
constexpr double BUDGET_FACTOR = 8.0;
// Loops of vertices that search the surface run on every core from a thousand: each
// vertex costs a few searches, about a microsecond, and waking the team takes a few
// hundred microseconds where its cores have gone idle (the more so on a virtual
// machine), so a loop of fewer vertices runs faster on the calling thread alone.
constexpr ParallelOptions BY_VERTEX{64, 1024, 4};

inline std::int64_t next_of(std::int64_t h) { return h % 3 == 2 ? h - 2 : h + 1; }
inline std::int64_t prev_of(std::int64_t h) { return h % 3 == 0 ? h + 2 : h - 1; }

class Halfedges {
 public:
  std::vector<Vec> x;
  // Per halfedge the vertex it starts at; NONE in every halfedge of a removed triangle.
  std::vector<std::int64_t> from;
  std::vector<std::int64_t> twin;
  // Per halfedge its edge's crease run of the input plus one, 0 for none (the same in
  // both halfedges of it), and whether the table follows creases at all.
  std::vector<std::int64_t> crease;
  bool follows_creases = false;
  // Per vertex an outgoing halfedge (the open one on the border); NONE once removed.
  std::vector<std::int64_t> out;
  // Per vertex whether it may move or go, and its home triangle of the input.
  std::vector<char> fixed;
  std::vector<std::int64_t> home;
  // Triangles removed by collapses (their rows stay until the table is written out).
  std::int64_t removed = 0;
  // Splits, collapses and flips so far: a round that adds none and moves no vertex
  // has reached the state every later round would leave as it is.
  std::int64_t edits = 0;

  // Builds the table of a manifold surface wound consistently (every edge of one or
  // two triangles, run both ways where two share it). `sizes` holds a target per
  // input triangle, `onto` the input. With `creases`, the edges between triangles
  // more than 60 degrees apart are creases, and the vertices where creases meet
  // (three or more), end, or reach the border are fixed.
  Halfedges(const MeshBuffers& mesh, const RemeshTarget& onto, const std::vector<double>& sizes, bool creases)
      : onto_(onto), sizes_(sizes) {
    const std::int64_t n = mesh.points.rows(), m = mesh.triangles.rows();
    x.resize(static_cast<std::size_t>(n));
    for (std::int64_t v = 0; v < n; ++v) x[v] = mesh.points.row(v).transpose();
    from.resize(static_cast<std::size_t>(3 * m));
    twin.assign(static_cast<std::size_t>(3 * m), NONE);
    for (std::int64_t t = 0; t < m; ++t)
      for (int c = 0; c < 3; ++c) from[3 * t + c] = mesh.triangles(t, c);
    // Twins from the shared edge table: the two uses of an edge of two triangles.
    const EdgeUses uses = edge_uses(mesh.triangles, n);
    auto halfedge_of = [&](std::int64_t t, std::int64_t lo, std::int64_t hi) {
      for (int c = 0; c < 3; ++c) {
        const std::int64_t a = mesh.triangles(t, c), b = mesh.triangles(t, (c + 1) % 3);
        if ((a == lo && b == hi) || (a == hi && b == lo)) return 3 * t + c;
      }
      return NONE;
    };
    for_each_edge(uses, [&](std::int64_t lo, std::int64_t hi, std::int64_t first, std::int64_t count) {
      if (count != 2) return;
      const std::int64_t p = halfedge_of(uses.face(first), lo, hi), q = halfedge_of(uses.face(first + 1), lo, hi);
      if (p != NONE && q != NONE) twin[p] = q, twin[q] = p;
    });
    out.assign(static_cast<std::size_t>(n), NONE);
    for (std::int64_t h = 0; h < 3 * m; ++h)
      if (out[from[h]] == NONE || twin[h] == NONE) out[from[h]] = h;
    fixed.assign(static_cast<std::size_t>(n), 0);
    home.assign(static_cast<std::size_t>(n), NONE);
    crease.assign(static_cast<std::size_t>(3 * m), 0);
    follows_creases = creases;
    if (!creases) return;
    for (std::int64_t h = 0; h < 3 * m; ++h) {
      const std::int64_t g = twin[h];
      if (g == NONE || g < h) continue;
      crease[h] = crease[g] = onto.crease_run(from[h], to(h)) + 1;
    }
    drop_short_creases(2.0 * sizes.front());
    for (std::int64_t v = 0; v < n; ++v) {
      if (out[v] == NONE) continue;
      const int k = creases_at(v);
      if (k == 0) continue;
      if (k != 2 || border_vertex(v)) {
        fixed[v] = 1;
        continue;
      }
      // A crease that turns by more than about 45 degrees has a corner here.
      const auto [p, q] = crease_neighbours(v);
      const Vec ahead = x[q] - x[v], behind = x[v] - x[p];
      const double la = ahead.norm(), lb = behind.norm();
      if (la > 0.0 && lb > 0.0 && ahead.dot(behind) < RIM_CORNER_COSINE * la * lb) fixed[v] = 1;
    }
  }

  // Clears the crease runs (chains of crease edges through vertices of two) shorter
  // than `shortest` in all, and what does not run on from them: noise, and the
  // steps of a surface finer than the length, which evening out may smooth away.
  void drop_short_creases(double shortest) {
    std::vector<char> seen(from.size(), 0);
    std::vector<std::int64_t> run;
    for (std::int64_t h = 0; h < halfedges(); ++h) {
      if (!crease[h] || seen[h]) continue;
      // The run through h both ways, up to vertices that are not of two creases.
      run.clear();
      double length = 0.0;
      auto walk = [&](std::int64_t e) {
        while (e != NONE && crease[e] && !seen[e]) {
          seen[e] = seen[twin[e]] = 1;
          run.push_back(e);
          length += (x[to(e)] - x[from[e]]).norm();
          const std::int64_t v = to(e);
          if (creases_at(v) != 2 || border_vertex(v)) break;
          std::int64_t next = NONE;
          around(v, [&](std::int64_t f) {
            if (crease[f] && f != twin[e]) next = f;
          });
          e = next;
        }
      };
      walk(h);
      const std::int64_t v = from[h];
      if (creases_at(v) == 2 && !border_vertex(v)) {
        std::int64_t back = NONE;
        around(v, [&](std::int64_t f) {
          if (crease[f] && f != h) back = f;
        });
        walk(back);
      }
      if (length < shortest)
        for (const std::int64_t e : run) crease[e] = crease[twin[e]] = 0;
    }
  }

  // The crease edges at v.
  int creases_at(std::int64_t v) const {
    int k = 0;
    around(v, [&](std::int64_t h) { k += crease[h] != 0 ? 1 : 0; });
    return k;
  }
  // Whether p lies well within the stretch from vertex a to vertex b (projected onto
  // it, between a tenth and nine tenths of the way): a crease vertex moved there
  // stays on its own stretch of the crease and apart from its neighbours.
  bool between(const Vec& p, std::int64_t a, std::int64_t b) const {
    if (a == NONE || b == NONE) return false;
    const Vec span = x[b] - x[a];
    const double length2 = span.squaredNorm();
    if (!(length2 > 0.0)) return false;
    const double s = (p - x[a]).dot(span) / length2;
    return s > 0.1 && s < 0.9;
  }

  // Whether a vertex that is not on a crease would stand on one at p (within a
  // twentieth of its target of an input crease), where it would meet the crease's
  // own vertices.
  bool onto_crease(std::int64_t v, const Vec& p) const {
    return follows_creases && creases_at(v) == 0 && onto_.crease_within(p, 0.05 * size(v));
  }

  // The input crease run a crease vertex lies on (-1 for none).
  std::int64_t run_at(std::int64_t v) const {
    std::int64_t run = -1;
    around(v, [&](std::int64_t h) {
      if (crease[h]) run = crease[h] - 1;
    });
    return run;
  }

  // Whether a vertex of crease run `run` stands on a band narrower than its target:
  // an edge that is not a crease, shorter than SHORT times its target, reaches a
  // vertex of another crease (as across the rim of a plate thinner than the length).
  // The run of the far end is asked only of a short edge.
  bool on_thin_band(std::int64_t v, std::int64_t run) const {
    bool thin = false;
    around(v, [&](std::int64_t h) {
      const std::int64_t u = to(h);
      if (thin || crease[h]) return;
      const double t = target(v, u);
      if (!((x[u] - x[v]).squaredNorm() < SHORT * SHORT * t * t)) return;
      // Off every crease, or on this one.
      const std::int64_t other = run_at(u);
      thin = other >= 0 && other != run;
    });
    return thin;
  }

  // The plain centre of a vertex's neighbours.
  Vec centre_of_neighbours(std::int64_t v) const {
    Vec sum = Vec::Zero();
    int n = 0;
    around(v, [&](std::int64_t h) { sum += x[to(h)], ++n; });
    return n > 0 ? Vec(sum / n) : x[v];
  }

  // The other ends of the two crease edges at a crease vertex.
  std::pair<std::int64_t, std::int64_t> crease_neighbours(std::int64_t v) const {
    std::int64_t first = NONE, second = NONE;
    around(v, [&](std::int64_t h) {
      if (!crease[h]) return;
      (first == NONE ? first : second) = to(h);
    });
    return {first, second};
  }

  std::int64_t halfedges() const { return static_cast<std::int64_t>(from.size()); }
  std::int64_t vertices() const { return static_cast<std::int64_t>(x.size()); }
  std::int64_t triangles() const { return halfedges() / 3 - removed; }
  bool live(std::int64_t h) const { return from[h - h % 3] != NONE; }
  std::int64_t to(std::int64_t h) const { return from[next_of(h)]; }
  bool border_vertex(std::int64_t v) const { return twin[out[v]] == NONE; }

  // A vertex's target: its home triangle's.
  double size(std::int64_t v) const { return sizes_[static_cast<std::size_t>(home[v])]; }
  double target(std::int64_t a, std::int64_t b) const { return 0.5 * (size(a) + size(b)); }
  // The input's normal at a vertex.
  Vec facing(std::int64_t v) const { return onto_.normal(home[v]); }

  Vec normal(std::int64_t t) const {
    const Vec& a = x[from[3 * t]];
    return (x[from[3 * t + 1]] - a).cross(x[from[3 * t + 2]] - a);
  }

  // The unit normal of t with vertices a and b standing at p (zero without area).
  Vec unit_normal_moved(std::int64_t t, std::int64_t a, std::int64_t b, const Vec& p) const {
    const std::int64_t i = from[3 * t], j = from[3 * t + 1], k = from[3 * t + 2];
    auto at = [&](std::int64_t v) -> const Vec& { return v == a || v == b ? p : x[v]; };
    const Vec n = (at(j) - at(i)).cross(at(k) - at(i));
    const double length = n.norm();
    return length > 0.0 ? Vec(n / length) : Vec::Zero();
  }
  Vec unit_normal(std::int64_t t) const { return unit_normal_moved(t, NONE, NONE, Vec::Zero()); }

  // Whether every corner of triangles t and u stands on the source where it folds
  // sharply.
  bool on_sharp_fold(std::int64_t t, std::int64_t u) const {
    for (const std::int64_t f : {t, u})
      for (int c = 0; c < 3; ++c)
        if (!onto_.near_sharp_fold(home[from[3 * f + c]])) return false;
    return true;
  }

  // Whether the triangles around the ends of h, with both ends at p, fold against
  // one another or against their neighbours (below FOLD_GUARD); with `relative`,
  // only a pair that then folds more than it does now counts.
  bool folds_after_collapse(std::int64_t h, const Vec& p, bool relative = false) const {
    const std::int64_t a = from[h], b = to(h), g = twin[h];
    const std::int64_t removed1 = h / 3, removed2 = g == NONE ? NONE : g / 3;
    // Whether triangles t and u, whose normals meet at `after` once collapsed, fold.
    auto fold = [&](std::int64_t t, std::int64_t u, double after) {
      return after < FOLD_GUARD && (!relative || !on_sharp_fold(t, u) || after < unit_normal(t).dot(unit_normal(u)));
    };
    bool folds = false;
    for (const std::int64_t v : {a, b}) {
      around(v, [&](std::int64_t e) {
        const std::int64_t t = e / 3;
        if (folds || t == removed1 || t == removed2) return;
        const Vec nt = unit_normal_moved(t, a, b, p);
        for (int k = 0; k < 3 && !folds; ++k) {
          const std::int64_t across = twin[3 * t + k];
          if (across == NONE) continue;
          const std::int64_t u = across / 3;
          if (u == removed1 || u == removed2) continue;
          if (fold(t, u, nt.dot(unit_normal_moved(u, a, b, p)))) folds = true;
        }
      });
    }
    // The triangles the collapse makes neighbours across the removed ones.
    auto glued = [&](std::int64_t p1, std::int64_t p2) {
      if (folds || p1 == NONE || p2 == NONE) return;
      const std::int64_t t = p1 / 3, u = p2 / 3;
      if (fold(t, u, unit_normal_moved(t, a, b, p).dot(unit_normal_moved(u, a, b, p)))) folds = true;
    };
    glued(twin[next_of(h)], twin[prev_of(h)]);
    if (g != NONE) glued(twin[next_of(g)], twin[prev_of(g)]);
    return folds;
  }

  // Calls f(h) for every outgoing halfedge of v, turning from its stored one.
  template <class F>
  void around(std::int64_t v, F&& f) const {
    const std::int64_t start = out[v];
    std::int64_t h = start;
    do {
      f(h);
      h = twin[prev_of(h)];
    } while (h != NONE && h != start);
  }

  // The neighbours of v, each once.
  void neighbours(std::int64_t v, std::vector<std::int64_t>& ids) const {
    ids.clear();
    std::int64_t last = NONE;
    around(v, [&](std::int64_t h) {
      ids.push_back(to(h));
      last = h;
    });
    if (twin[prev_of(last)] == NONE) ids.push_back(from[prev_of(last)]);
  }

  std::int64_t valence(std::int64_t v) const {
    std::int64_t count = 0, last = NONE;
    around(v, [&](std::int64_t h) {
      ++count;
      last = h;
    });
    return count + (twin[prev_of(last)] == NONE ? 1 : 0);
  }

  // Whether v lies on the border where it turns by more than about 45 degrees (the
  // tip of a tooth of a cut rim, a corner of a flat opening): such a vertex neither
  // moves nor goes, so that the rim keeps its outline.
  bool rim_corner(std::int64_t v) const {
    if (!border_vertex(v)) return false;
    const auto [next, previous] = border_neighbours(v);
    const Vec ahead = x[next] - x[v], behind = x[v] - x[previous];
    const double la = ahead.norm(), lb = behind.norm();
    return la > 0.0 && lb > 0.0 && ahead.dot(behind) < RIM_CORNER_COSINE * la * lb;
  }

  // The two border neighbours of a border vertex: the end of its open outgoing
  // halfedge, and the start of its open incoming one.
  std::pair<std::int64_t, std::int64_t> border_neighbours(std::int64_t v) const {
    std::int64_t last = NONE;
    around(v, [&](std::int64_t h) { last = h; });
    return {to(out[v]), from[prev_of(last)]};
  }

  Vec vertex_normal(std::int64_t v) const {
    Vec sum = Vec::Zero();
    around(v, [&](std::int64_t h) { sum += normal(h / 3); });
    const double length = sum.norm();
    return length > 0.0 ? Vec(sum / length) : Vec::Zero();
  }

  // The halfedge a → b, or b → a on an open edge; NONE when a and b share no edge.
  std::int64_t halfedge(std::int64_t a, std::int64_t b) const {
    if (out[a] == NONE || out[b] == NONE) return NONE;
    std::int64_t found = NONE, last = NONE;
    around(a, [&](std::int64_t h) {
      if (to(h) == b) found = h;
      last = h;
    });
    // On the border, the open halfedge coming in to a from its last neighbour.
    if (found == NONE && twin[prev_of(last)] == NONE && from[prev_of(last)] == b) found = prev_of(last);
    return found;
  }

  // Stores as v's halfedge the open one among its outgoing halfedges, turning from h
  // (outgoing from v); h itself when v lies inside the surface.
  void settle(std::int64_t v, std::int64_t h) {
    const std::int64_t start = h;
    while (twin[h] != NONE) {
      h = next_of(twin[h]);
      if (h == start) break;
    }
    out[v] = h;
  }

  // Two halfedges that a collapse makes twins: their edge is a crease when either was.
  void merge_creases(std::int64_t p, std::int64_t q) {
    const bool open = p == NONE || q == NONE;
    const std::int64_t k = open ? 0 : std::max(crease[p], crease[q]);
    if (p != NONE) crease[p] = k;
    if (q != NONE) crease[q] = k;
  }

  void link(std::int64_t p, std::int64_t q) {
    if (p != NONE) twin[p] = q;
    if (q != NONE) twin[q] = p;
  }

  std::int64_t add_vertex(const Vec& p, std::int64_t at) {
    x.push_back(p);
    out.push_back(NONE);
    fixed.push_back(0);
    home.push_back(at);
    return vertices() - 1;
  }

  std::int64_t add_triangle(std::int64_t a, std::int64_t b, std::int64_t c) {
    const std::int64_t h = halfedges();
    from.insert(from.end(), {a, b, c});
    twin.insert(twin.end(), {NONE, NONE, NONE});
    crease.insert(crease.end(), {std::int64_t{0}, std::int64_t{0}, std::int64_t{0}});
    return h;
  }

  // Splits the edge of h at p: (a, b, c) becomes (a, m, c) and (m, b, c), and the
  // triangle across, (b, a, d), becomes (m, a, d) and (b, m, d). Returns m, whose
  // home is a's until it is put onto the surface.
  std::int64_t split(std::int64_t h, const Vec& p) {
    ++edits;
    const std::int64_t g = twin[h], hn = next_of(h), hp = prev_of(h);
    const std::int64_t a = from[h], b = from[hn], c = from[hp];
    const std::int64_t m = add_vertex(p, home[a]);
    const std::int64_t split_crease = crease[h], bc_crease = crease[hn];
    const std::int64_t f1 = add_triangle(m, b, c);
    const std::int64_t bc = twin[hn];
    from[hn] = m;
    link(f1 + 1, bc);
    link(f1 + 2, hn);
    // Both halves of a split crease are creases; b → c moved to f1 + 1, and the new
    // edges from m are none.
    crease[f1] = split_crease;
    crease[f1 + 1] = bc_crease;
    crease[hn] = 0;
    if (out[b] == hn) out[b] = f1 + 1;
    if (g != NONE) {
      const std::int64_t gp = prev_of(g);
      const std::int64_t d = from[gp], db = twin[gp];
      const std::int64_t db_crease = crease[gp];
      const std::int64_t f2 = add_triangle(b, m, d);
      crease[f2] = split_crease;
      crease[f2 + 2] = db_crease;
      crease[gp] = 0;
      from[g] = m;
      link(f2 + 2, db);
      link(f2 + 1, gp);
      link(f2, f1);
      link(h, g);
      if (out[b] == g) out[b] = f2;
      // d → b is now f2's edge; d → m takes gp.
      if (out[d] == gp) out[d] = f2 + 2;
    } else {
      twin[h] = NONE;
      twin[f1] = NONE;
    }
    out[m] = f1;
    settle(m, f1);
    settle(b, out[b]);
    return m;
  }

  // Whether the removed end of h (from[h]) may go along h: it is not fixed nor a rim
  // corner, a crease vertex goes only along its crease, and a border vertex only
  // along the border (an inner edge between two border vertices would pinch the
  // surface).
  bool may_go(std::int64_t h) const {
    const std::int64_t a = from[h];
    if (fixed[a] || rim_corner(a)) return false;
    if (!crease[h] && creases_at(a) > 0) return false;
    return twin[h] == NONE || !border_vertex(a);
  }

  // Whether the edge of h may collapse: its removed end (from[h]) may go, the
  // neighbours the two ends share are the corners opposite the edge only, and no
  // vertex is left with too few edges.
  bool collapsible(std::int64_t h, std::vector<std::int64_t>& na, std::vector<std::int64_t>& nb) const {
    const std::int64_t a = from[h], b = to(h), g = twin[h];
    if (!may_go(h)) return false;
    const bool open_edge = g == NONE;
    const bool border_a = border_vertex(a), border_b = border_vertex(b);
    const std::int64_t c = from[prev_of(h)], d = open_edge ? NONE : from[prev_of(g)];
    neighbours(a, na);
    neighbours(b, nb);
    int shared = 0;
    for (const std::int64_t u : na)
      if (std::find(nb.begin(), nb.end(), u) != nb.end()) {
        if (u != c && u != d) return false;
        ++shared;
      }
    if (shared != (open_edge ? 1 : 2)) return false;
    for (const std::int64_t u : {c, d}) {
      if (u == NONE) continue;
      if (valence(u) - 1 < (border_vertex(u) ? 2 : 3)) return false;
    }
    const std::int64_t merged = static_cast<std::int64_t>(na.size() + nb.size()) - 2 - shared;
    return merged >= ((border_a || border_b) ? 2 : 3);
  }

  // Whether every corner of the triangles around the ends of h that stay lies within
  // `longest` of p, so that no edge of the merged vertex is longer: the cheap test,
  // which most collapses fail, asked before keeps_shape.
  bool within_reach(std::int64_t h, const Vec& p, double longest) const {
    const std::int64_t removed1 = h / 3, removed2 = twin[h] == NONE ? NONE : twin[h] / 3;
    const double reach2 = longest * longest;
    bool fine = true;
    for (const std::int64_t v : {from[h], to(h)}) {
      if (!fine) break;
      around(v, [&](std::int64_t e) {
        const std::int64_t t = e / 3;
        if (!fine || t == removed1 || t == removed2) return;
        if ((x[to(e)] - p).squaredNorm() > reach2 || (x[from[prev_of(e)]] - p).squaredNorm() > reach2) fine = false;
      });
    }
    return fine;
  }

  // Whether the triangles around the ends of h stay proper when both ends move to
  // p: none turns by more than TURN_COSINE, against the input's normals or loses its
  // area (the lengths are within_reach's).
  bool keeps_shape(std::int64_t h, const Vec& p) const {
    const std::int64_t a = from[h], b = to(h);
    const std::int64_t removed1 = h / 3, removed2 = twin[h] == NONE ? NONE : twin[h] / 3;
    const Vec merged_facing = facing(b);
    bool fine = true;
    for (const std::int64_t v : {a, b}) {
      if (!fine) break;
      around(v, [&](std::int64_t e) {
        const std::int64_t t = e / 3;
        if (!fine || t == removed1 || t == removed2) return;
        const std::int64_t u = to(e), w = from[prev_of(e)];
        const Vec before = normal(t);
        const Vec after = (x[u] - p).cross(x[w] - p);
        const double nb = before.norm(), na = after.norm();
        if (!(na > 1e-12 * nb)) {
          fine = false;
          return;
        }
        if (after.dot(before) < TURN_COSINE * na * nb) {
          fine = false;
          return;
        }
        if (!(after.dot(facing(u) + facing(w) + merged_facing) > 0.0)) fine = false;
      });
    }
    return fine;
  }

  // Collapses the edge of h: from[h] goes, to(h) moves to p and takes its edges.
  void collapse(std::int64_t h, const Vec& p, std::vector<std::int64_t>& leaving) {
    ++edits;
    const std::int64_t a = from[h], b = to(h), g = twin[h];
    leaving.clear();
    around(a, [&](std::int64_t e) { leaving.push_back(e); });
    const std::int64_t hn = next_of(h), hp = prev_of(h);
    const std::int64_t c = from[hp];
    const std::int64_t cb = twin[hn], ac = twin[hp];
    std::int64_t d = NONE, da = NONE, bd = NONE;
    if (g != NONE) {
      d = from[prev_of(g)];
      da = twin[next_of(g)];
      bd = twin[prev_of(g)];
    }
    for (const std::int64_t e : leaving) from[e] = b;
    link(cb, ac);
    merge_creases(cb, ac);
    for (int k = 0; k < 3; ++k) from[h - h % 3 + k] = NONE, twin[h - h % 3 + k] = NONE;
    ++removed;
    if (g != NONE) {
      link(da, bd);
      merge_creases(da, bd);
      for (int k = 0; k < 3; ++k) from[g - g % 3 + k] = NONE, twin[g - g % 3 + k] = NONE;
      ++removed;
    }
    x[b] = p;
    fixed[b] = static_cast<char>(fixed[b] | fixed[a]);
    out[a] = NONE;
    // New outgoing halfedges of the merged vertex and of the corners opposite.
    auto first_of = [](std::initializer_list<std::int64_t> options) {
      for (const std::int64_t e : options)
        if (e != NONE) return e;
      return NONE;
    };
    settle(b, first_of({ac, bd, cb == NONE ? NONE : next_of(cb), da == NONE ? NONE : next_of(da)}));
    settle(c, first_of({cb, ac == NONE ? NONE : next_of(ac)}));
    if (d != NONE) settle(d, first_of({da, bd == NONE ? NONE : next_of(bd)}));
  }

  // Whether flipping the inner edge of h to the other diagonal of its two triangles
  // brings the four corners' edge counts nearer to 6 (4 on the border), where the
  // two lie flat together and stay proper. `valences` holds every vertex's count.
  bool flip_helps(std::int64_t h, std::vector<std::int64_t>& nc, const std::vector<std::int64_t>& valences) const {
    const std::int64_t g = twin[h];
    if (g == NONE) return false;
    const std::int64_t a = from[h], b = to(h), c = from[prev_of(h)], d = from[prev_of(g)];
    if (c == d) return false;
    const std::int64_t va = valences[a], vb = valences[b], vc = valences[c], vd = valences[d];
    const bool ba = border_vertex(a), bb = border_vertex(b), bc = border_vertex(c), bd = border_vertex(d);
    if (va - 1 < (ba ? 2 : 3) || vb - 1 < (bb ? 2 : 3)) return false;
    auto off = [](std::int64_t valence, bool border) {
      const std::int64_t d = valence - (border ? 4 : 6);
      return d * d;
    };
    const std::int64_t before = off(va, ba) + off(vb, bb) + off(vc, bc) + off(vd, bd);
    const std::int64_t after = off(va - 1, ba) + off(vb - 1, bb) + off(vc + 1, bc) + off(vd + 1, bd);
    if (after >= before) return false;
    return flippable(h, nc);
  }

  // Whether flipping the inner edge of h gives an edge much shorter than it (the
  // way a fan of needles left by splitting a long sliver becomes proper triangles),
  // where the flip is allowed.
  bool flip_shortens(std::int64_t h, std::vector<std::int64_t>& nc) const {
    const std::int64_t g = twin[h];
    if (g == NONE) return false;
    const std::int64_t a = from[h], b = to(h), c = from[prev_of(h)], d = from[prev_of(g)];
    if (c == d) return false;
    if ((x[c] - x[d]).squaredNorm() >= SHORTER * SHORTER * (x[a] - x[b]).squaredNorm()) return false;
    if (valence(a) - 1 < (border_vertex(a) ? 2 : 3) || valence(b) - 1 < (border_vertex(b) ? 2 : 3)) return false;
    return flippable(h, nc);
  }

  // Whether the inner edge of h may flip: its two triangles lie flat together, the
  // new ones stay proper, face with the input and fold against nothing around them,
  // and the new edge is not there already.
  bool flippable(std::int64_t h, std::vector<std::int64_t>& nc) const {
    if (crease[h]) return false;
    const std::int64_t g = twin[h];
    const std::int64_t a = from[h], b = to(h), c = from[prev_of(h)], d = from[prev_of(g)];
    const Vec n1 = normal(h / 3), n2 = normal(g / 3);
    const double l1 = n1.norm(), l2 = n2.norm();
    if (!(l1 > 0.0 && l2 > 0.0) || n1.dot(n2) < FLIP_FLAT_COSINE * l1 * l2) return false;
    const Vec m1 = (x[a] - x[c]).cross(x[d] - x[c]), m2 = (x[b] - x[d]).cross(x[c] - x[d]);
    const Vec sum = n1 / l1 + n2 / l2;
    const double k1 = m1.norm(), k2 = m2.norm();
    if (!(k1 > 1e-12 * (l1 + l2) && k2 > 1e-12 * (l1 + l2))) return false;
    if (m1.dot(sum) < TURN_COSINE * k1 * sum.norm() || m2.dot(sum) < TURN_COSINE * k2 * sum.norm()) return false;
    if (!(m1.dot(facing(c) + facing(a) + facing(d)) > 0.0) || !(m2.dot(facing(d) + facing(b) + facing(c)) > 0.0))
      return false;
    neighbours(c, nc);
    if (std::find(nc.begin(), nc.end(), d) != nc.end()) return false;
    // The new triangles against each other and against the four around them.
    const Vec u1 = m1 / k1, u2 = m2 / k2;
    if (u1.dot(u2) < FOLD_GUARD) return false;
    auto across = [&](std::int64_t e, const Vec& n) {
      const std::int64_t t = twin[e];
      return t == NONE || unit_normal(t / 3).dot(n) >= FOLD_GUARD;
    };
    return across(prev_of(h), u1) && across(next_of(g), u1) && across(prev_of(g), u2) && across(next_of(h), u2);
  }

  // (a, b, c) and (b, a, d) become (c, a, d) and (d, b, c).
  void flip(std::int64_t h) {
    ++edits;
    const std::int64_t g = twin[h];
    const std::int64_t f = h - h % 3, f2 = g - g % 3;
    const std::int64_t a = from[h], b = to(h), c = from[prev_of(h)], d = from[prev_of(g)];
    const std::int64_t bc = twin[next_of(h)], ca = twin[prev_of(h)], ad = twin[next_of(g)], db = twin[prev_of(g)];
    from[f] = c, from[f + 1] = a, from[f + 2] = d;
    from[f2] = d, from[f2 + 1] = b, from[f2 + 2] = c;
    link(f, ca);
    link(f + 1, ad);
    link(f2, db);
    link(f2 + 1, bc);
    link(f + 2, f2 + 2);
    // The four outer edges keep their creases (as their twins outside tell); the new
    // diagonal is none, as the flipped one was.
    auto outer = [&](std::int64_t e) { return e == NONE ? std::int64_t{0} : crease[e]; };
    crease[f] = outer(ca), crease[f + 1] = outer(ad), crease[f2] = outer(db), crease[f2 + 1] = outer(bc);
    crease[f + 2] = crease[f2 + 2] = 0;
    settle(a, f + 1);
    settle(b, f2 + 1);
    settle(c, f);
    settle(d, f2);
  }

  // The live vertices and triangles, numbered in order; with `rows`, each live
  // triangle's row of the table.
  MeshBuffers buffers(std::vector<std::int64_t>* rows = nullptr) const {
    std::vector<std::int64_t> id(x.size(), NONE);
    std::int64_t n = 0, m = 0;
    for (std::int64_t t = 0; 3 * t < halfedges(); ++t) {
      if (from[3 * t] == NONE) continue;
      ++m;
      for (int c = 0; c < 3; ++c) id[from[3 * t + c]] = 0;
    }
    for (auto& i : id)
      if (i == 0) i = n++;
    MeshBuffers b;
    b.points.resize(n, 3);
    for (std::size_t v = 0; v < x.size(); ++v)
      if (id[v] != NONE) b.points.row(id[v]) = x[v].transpose();
    b.triangles.resize(m, 3);
    if (rows) rows->clear();
    std::int64_t row = 0;
    for (std::int64_t t = 0; 3 * t < halfedges(); ++t) {
      if (from[3 * t] == NONE) continue;
      for (int c = 0; c < 3; ++c) b.triangles(row, c) = id[from[3 * t + c]];
      if (rows) rows->push_back(t);
      ++row;
    }
    return b;
  }

 private:
  const RemeshTarget& onto_;
  const std::vector<double>& sizes_;
};

class Evener {
 public:
  // Splits stop once the table holds `budget` triangles.
  Evener(Halfedges& mesh, const RemeshTarget& onto, const std::function<void()>& checkpoint, std::int64_t budget)
      : mesh_(mesh), onto_(onto), checkpoint_(checkpoint), budget_(budget) {}

  // One round of splits, collapses, flips and relaxing; false when it changed
  // nothing, so that the rounds after it would change nothing either.
  bool round() {
    const std::int64_t edits = mesh_.edits;
    split_long();
    collapse_short();
    flip_for_valence();
    const bool moved = relax();
    return moved || mesh_.edits != edits;
  }

  // Puts every vertex that stands off the surface onto it, where that folds nothing
  // that the input does not fold.
  void settle() { place(0, mesh_.vertices()); }

  // The home of every vertex, from where it stands and the way its triangles face.
  void find_homes() {
    parallel_for(mesh_.vertices(), [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t v = begin; v < end; ++v)
        if (mesh_.out[v] != NONE) mesh_.home[v] = onto_.triangle_near(mesh_.x[v], mesh_.vertex_normal(v));
    }, {}, BY_VERTEX);
  }

 private:
  // Splits every edge longer than LONG times its target at its midpoint, longest
  // first and pass after pass (splitting only what is the longest left keeps
  // bisection from chasing its own new edges around a needle), then puts the new
  // points onto the surface (onto the border for a split open edge).
  void split_long() {
    const std::int64_t first_new = mesh_.vertices();
    struct Long {
      double length2;
      std::int64_t a, b, h;
    };
    std::vector<Long> found;
    // An edge too long, with its lower halfedge h (h → b from a): equal lengths go in
    // the order of h, as a scan of the whole table finds them.
    auto consider = [&](std::int64_t h) {
      const std::int64_t a = mesh_.from[h], b = mesh_.to(h);
      const double longest = LONG * mesh_.target(a, b);
      const double length2 = (mesh_.x[a] - mesh_.x[b]).squaredNorm();
      if (length2 > longest * longest) found.push_back({length2, a, b, h});
    };
    // The vertices a pass made, and the ends of the edges its flips made: every edge
    // that is new after the pass has an end among them, so the next pass looks at
    // their edges alone.
    std::vector<std::int64_t> made, ends, around;
    std::vector<int> seen;
    int stamp = 0;
    for (int pass = 0; pass < SPLIT_PASSES && mesh_.triangles() < budget_; ++pass) {
      found.clear();
      if (pass == 0) {
        for (std::int64_t h = 0; h < mesh_.halfedges(); ++h) {
          if (!mesh_.live(h)) continue;
          const std::int64_t g = mesh_.twin[h];
          if (g != NONE && g < h) continue;
          consider(h);
        }
      } else {
        // Each edge between two of them once, from its lower end.
        seen.resize(static_cast<std::size_t>(mesh_.vertices()), 0);
        ++stamp;
        for (const std::int64_t v : ends) seen[v] = stamp;
        for (const std::int64_t v : ends) {
          mesh_.neighbours(v, around);
          for (const std::int64_t u : around) {
            if (seen[u] == stamp && u < v) continue;
            const std::int64_t h = mesh_.halfedge(v, u), g = mesh_.twin[h];
            consider(g != NONE && g < h ? g : h);
          }
        }
      }
      if (found.empty()) break;
      std::sort(found.begin(), found.end(),
                [](const Long& p, const Long& q) { return p.length2 != q.length2 ? p.length2 > q.length2 : p.h < q.h; });
      made.clear();
      for (const Long& edge : found) {
        if (mesh_.triangles() >= budget_) break;
        const std::int64_t h = mesh_.halfedge(edge.a, edge.b);
        if (h == NONE) continue;
        const double longest = LONG * mesh_.target(edge.a, edge.b);
        if (!((mesh_.x[edge.a] - mesh_.x[edge.b]).squaredNorm() > longest * longest)) continue;
        made.push_back(mesh_.split(h, 0.5 * (mesh_.x[edge.a] + mesh_.x[edge.b])));
      }
      ends = made;
      flip_to_shorten(ends);
      std::sort(ends.begin(), ends.end());
      ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
      if (checkpoint_) checkpoint_();
    }
    place(first_new, mesh_.vertices());
  }

  // Collapses every edge shorter than SHORT times its target that may go
  // (collapsible, within_reach, keeps_shape), into its midpoint, or onto the end
  // that may not move (fixed or on the border).
  void collapse_short() {
    std::vector<std::int64_t> na, nb, leaving;
    // The pass in which each vertex or its edges last changed: after the first pass,
    // only edges with a changed end are tried again.
    std::vector<int> changed(static_cast<std::size_t>(mesh_.vertices()), -2);
    for (int pass = 0; pass < COLLAPSE_PASSES; ++pass) {
      bool any = false;
      for (std::int64_t h = 0; h < mesh_.halfedges(); ++h) {
        if (!mesh_.live(h)) continue;
        // Each edge once per pass, from its first halfedge: both ways are tried there.
        const std::int64_t g = mesh_.twin[h];
        if (g != NONE && g < h) continue;
        const std::int64_t a = mesh_.from[h], b = mesh_.to(h);
        if (pass > 0 && changed[a] < pass - 1 && changed[b] < pass - 1) continue;
        const double target = mesh_.target(a, b);
        if (!((mesh_.x[a] - mesh_.x[b]).squaredNorm() < SHORT * SHORT * target * target)) continue;
        std::int64_t e = h;
        // Each way the edge may go, into its midpoint when neither end must stay,
        // else onto the end that stays; the first that keeps the shape.
        Vec p;
        std::int64_t chosen = NONE;
        for (const std::int64_t way : {h, g}) {
          if (chosen != NONE || way == NONE || !mesh_.may_go(way)) continue;
          const std::int64_t gone = mesh_.from[way], kept = mesh_.to(way);
          const bool kept_stays = mesh_.fixed[kept] || mesh_.border_vertex(kept) || mesh_.creases_at(kept) > 0;
          // Where the input itself folds as sharply as the result tests judge a fold,
          // the result may fold too: a collapse there may keep a fold, though not
          // deepen one or make a new one, so that the folds of the input do not hold
          // the triangles around them at the input's size.
          const bool on_input_fold = onto_.near_sharp_fold(mesh_.home[gone]) && onto_.near_sharp_fold(mesh_.home[kept]);
          // The topology is asked only of a way whose place is within reach.
          int topology = -1;
          for (int option = kept_stays ? 1 : 0; option < 2 && chosen == NONE; ++option) {
            const Vec at = option == 0 ? Vec(0.5 * (mesh_.x[gone] + mesh_.x[kept])) : mesh_.x[kept];
            if (!mesh_.within_reach(way, at, LONG * target)) continue;
            if (topology < 0) topology = mesh_.collapsible(way, na, nb) ? 1 : 0;
            if (topology == 0) break;
            if (mesh_.keeps_shape(way, at) && !mesh_.folds_after_collapse(way, at, on_input_fold)) p = at, chosen = way;
          }
        }
        if (chosen == NONE) continue;
        e = chosen;
        const std::int64_t kept = mesh_.to(e);
        mesh_.collapse(e, p, leaving);
        changed[kept] = pass;
        mesh_.neighbours(kept, nb);
        for (const std::int64_t u : nb) changed[u] = pass;
        any = true;
      }
      if (checkpoint_) checkpoint_();
      if (!any) break;
    }
  }

  // Flips every interior edge that `helps` says a flip improves, once each, in
  // the order of the halfedges.
  template <class Helps>
  void flip_where(Helps helps) {
    std::vector<std::int64_t> nc;
    for (std::int64_t h = 0; h < mesh_.halfedges(); ++h) {
      if (!mesh_.live(h)) continue;
      const std::int64_t g = mesh_.twin[h];
      if (g == NONE || g < h) continue;
      if (helps(h, nc)) mesh_.flip(h);
    }
  }
  // Flips, once each, every edge where that shortens it (the needles a pass of
  // splits leaves in the fans round its points, and the input's own), and adds the
  // ends of every new edge to `ends`.
  void flip_to_shorten(std::vector<std::int64_t>& ends) {
    flip_where([&](std::int64_t h, std::vector<std::int64_t>& nc) {
      if (!mesh_.flip_shortens(h, nc)) return false;
      ends.push_back(mesh_.from[prev_of(h)]);
      ends.push_back(mesh_.from[prev_of(mesh_.twin[h])]);
      return true;
    });
  }

  void flip_for_valence() {
    // The edge counts, kept up to date as edges flip: a flip takes one edge from the
    // ends of the edge and gives one to the two opposite corners.
    std::vector<std::int64_t> valences(static_cast<std::size_t>(mesh_.vertices()), 0);
    // A count takes a few steps a vertex: the team only pays from many thousands.
    parallel_for(mesh_.vertices(), [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t v = begin; v < end; ++v)
        if (mesh_.out[v] != NONE) valences[v] = mesh_.valence(v);
    });
    flip_where([&](std::int64_t h, std::vector<std::int64_t>& nc) {
      if (!mesh_.flip_helps(h, nc, valences)) return false;
      const std::int64_t g = mesh_.twin[h];
      --valences[mesh_.from[h]], --valences[mesh_.to(h)];
      ++valences[mesh_.from[prev_of(h)]], ++valences[mesh_.from[prev_of(g)]];
      return true;
    });
  }

  // Moves every free vertex towards the centre of its neighbours within its tangent
  // plane (a border vertex towards the middle of its two border neighbours, along
  // the border), puts it back onto the surface, and takes back the moves that would
  // turn a triangle by much or against the input. Neighbours weigh by the inverse of
  // their targets, so that where the targets change a vertex is not drawn towards
  // the larger triangles, and a step stays within half the vertex's own target.
  // Returns whether any vertex moved or changed its home.
  bool relax() {
    const std::int64_t n = mesh_.vertices();
    std::vector<Vec> moved(static_cast<std::size_t>(n));
    std::vector<std::int64_t> homes(static_cast<std::size_t>(n));
    std::vector<char> moves(static_cast<std::size_t>(n), 0);
    parallel_for(n, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t v = begin; v < end; ++v) {
        moved[v] = mesh_.x[v];
        homes[v] = mesh_.home[v];
        if (mesh_.out[v] == NONE || mesh_.fixed[v]) continue;
        if (mesh_.creases_at(v) > 0) {
          // Along the crease, towards the middle of its two crease neighbours, and
          // only within the stretch between them. On a band narrower than the target
          // the vertices of its two creases would stay one across from the other,
          // joined by edges as short as the band is wide: there a vertex goes to the
          // centre of all its neighbours, which stands it between those across the band.
          const auto [p, q] = mesh_.crease_neighbours(v);
          const Vec middle = 0.5 * (mesh_.x[p] + mesh_.x[q]);
          const std::int64_t run = mesh_.run_at(v);
          const Vec towards =
              mesh_.on_thin_band(v, run) ? mesh_.centre_of_neighbours(v) : Vec(mesh_.x[v] + 0.5 * (middle - mesh_.x[v]));
          const Vec there = onto_.on_crease(towards, run);
          if (!mesh_.between(there, p, q)) continue;
          moved[v] = there;
          homes[v] = onto_.triangle_near(moved[v], mesh_.vertex_normal(v), homes[v]);
          moves[v] = 1;
          continue;
        }
        if (mesh_.border_vertex(v)) {
          if (mesh_.rim_corner(v)) continue;
          const auto [next, previous] = mesh_.border_neighbours(v);
          const Vec middle = 0.5 * (mesh_.x[next] + mesh_.x[previous]);
          moved[v] = onto_.on_border(mesh_.x[v] + 0.5 * (middle - mesh_.x[v]));
          homes[v] = onto_.triangle_near(moved[v], mesh_.vertex_normal(v), homes[v]);
          moves[v] = 1;
          continue;
        }
        Vec centre = Vec::Zero(), normal = Vec::Zero();
        double weight = 0.0;
        mesh_.around(v, [&](std::int64_t h) {
          normal += mesh_.normal(h / 3);
          const std::int64_t u = mesh_.to(h);
          const double w = 1.0 / mesh_.size(u);
          centre += w * mesh_.x[u];
          weight += w;
        });
        if (!(weight > 0.0) || !(normal.norm() > 0.0)) continue;
        centre /= weight;
        normal.normalize();
        const Vec step = centre - mesh_.x[v];
        Vec tangent = step - normal * normal.dot(step);
        const double reach = 0.5 * mesh_.size(v);
        if (tangent.squaredNorm() > reach * reach) tangent *= reach / tangent.norm();
        moved[v] = onto_.along_normal(mesh_.x[v] + tangent, normal, &homes[v]);
        if (mesh_.onto_crease(v, moved[v])) {
          moved[v] = mesh_.x[v], homes[v] = mesh_.home[v];
          continue;
        }
        moves[v] = 1;
      }
    }, {}, BY_VERTEX);
    const std::vector<Vec> before = mesh_.x;
    const std::vector<std::int64_t> before_home = mesh_.home;
    for (std::int64_t v = 0; v < n; ++v)
      if (moves[v]) mesh_.x[v] = moved[v], mesh_.home[v] = homes[v];
    bool reverted = false;
    auto revert = [&](std::int64_t v) {
      if (!moves[v]) return;
      mesh_.x[v] = before[v], mesh_.home[v] = before_home[v], moves[v] = 0, reverted = true;
    };
    for (int check = 0; check < 3; ++check) {
      reverted = false;
      for (std::int64_t t = 0; 3 * t < mesh_.halfedges(); ++t) {
        if (mesh_.from[3 * t] == NONE) continue;
        const std::int64_t a = mesh_.from[3 * t], b = mesh_.from[3 * t + 1], c = mesh_.from[3 * t + 2];
        if (!moves[a] && !moves[b] && !moves[c]) continue;
        const Vec now = mesh_.normal(t);
        const Vec was = (before[b] - before[a]).cross(before[c] - before[a]);
        const double ln = now.norm(), lw = was.norm();
        // Against the input is facing away from its corners' input faces; a triangle
        // standing square to them, as one across a thin rim whose corners lie on the
        // faces either side, is not against them.
        const Vec facing = mesh_.facing(a) + mesh_.facing(b) + mesh_.facing(c);
        if (ln > 1e-12 * lw && now.dot(was) >= TURN_COSINE * ln * lw &&
            now.dot(facing) > -SQUARE_FACING * ln * facing.norm())
          continue;
        for (const std::int64_t v : {a, b, c}) revert(v);
      }
      // Moves that fold two neighbours that were not as folded before go back too.
      for (std::int64_t t = 0; 3 * t < mesh_.halfedges(); ++t) {
        if (mesh_.from[3 * t] == NONE) continue;
        const std::int64_t a = mesh_.from[3 * t], b = mesh_.from[3 * t + 1], c = mesh_.from[3 * t + 2];
        if (!moves[a] && !moves[b] && !moves[c]) continue;
        const Vec nt = mesh_.unit_normal(t);
        for (int k = 0; k < 3; ++k) {
          const std::int64_t across = mesh_.twin[3 * t + k];
          if (across == NONE) continue;
          const std::int64_t u = across / 3;
          const double now = nt.dot(mesh_.unit_normal(u));
          if (now >= FOLD_GUARD) continue;
          if (now >= unit_normal_at(before, t).dot(unit_normal_at(before, u))) continue;
          for (const std::int64_t tri : {t, u})
            for (int j = 0; j < 3; ++j) revert(mesh_.from[3 * tri + j]);
        }
      }
      if (!reverted) break;
    }
    if (checkpoint_) checkpoint_();
    for (std::int64_t v = 0; v < n; ++v)
      if (moves[v] && (mesh_.x[v] != before[v] || mesh_.home[v] != before_home[v])) return true;
    return false;
  }

  // The unit normal of t with its corners at `positions`.
  Vec unit_normal_at(const std::vector<Vec>& positions, std::int64_t t) const {
    const Vec& a = positions[mesh_.from[3 * t]];
    const Vec n = (positions[mesh_.from[3 * t + 1]] - a).cross(positions[mesh_.from[3 * t + 2]] - a);
    const double length = n.norm();
    return length > 0.0 ? Vec(n / length) : Vec::Zero();
  }

  // Puts vertices [first, last) onto the surface (onto the border those on it), each
  // along the normal of its own triangles.
  void place(std::int64_t first, std::int64_t last) {
    const std::vector<Vec> flat(mesh_.x.begin() + first, mesh_.x.begin() + last);
    const std::vector<std::int64_t> flat_home(mesh_.home.begin() + first, mesh_.home.begin() + last);
    // Every vertex is placed from where all stood before (the new places are written
    // after the loop), so that the result does not depend on the order the threads
    // take them in.
    std::vector<Vec> placed_x(flat);
    std::vector<std::int64_t> placed_home(flat_home);
    parallel_for(last - first, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t i = first + begin; i < first + end; ++i) {
        if (mesh_.out[i] == NONE || mesh_.fixed[i]) continue;
        const Vec facing = mesh_.vertex_normal(i);
        Vec& x = placed_x[i - first];
        std::int64_t& home = placed_home[i - first];
        if (mesh_.creases_at(i) > 0) {
          const auto [p, q] = mesh_.crease_neighbours(i);
          const Vec there = onto_.on_crease(mesh_.x[i], mesh_.run_at(i));
          if (mesh_.between(there, p, q)) x = there;
          home = onto_.triangle_near(x, facing, home);
        } else if (mesh_.border_vertex(i)) {
          x = onto_.on_border(mesh_.x[i]);
          home = onto_.triangle_near(x, facing, home);
        } else {
          std::int64_t there_home = home;
          const Vec there = onto_.along_normal(mesh_.x[i], facing, &there_home);
          if (!mesh_.onto_crease(i, there)) x = there, home = there_home;
        }
      }
    }, {}, BY_VERTEX);
    std::copy(placed_x.begin(), placed_x.end(), mesh_.x.begin() + first);
    std::copy(placed_home.begin(), placed_home.end(), mesh_.home.begin() + first);
    // A point whose triangles fold once it is on the surface, away from the input's
    // own folds, goes to the closest point of the surface instead, and where that
    // folds as well stays where it was (a new point in the plane of the triangles
    // it split, which folds nothing).
    for (int pass = 0; pass < 2; ++pass) {
      bool any = false;
      for (std::int64_t i = first; i < last; ++i) {
        if (mesh_.out[i] == NONE || mesh_.x[i] == flat[i - first] || !folds_at(i)) continue;
        // Where the input itself folds, so may the triangles on it.
        if (onto_.near_fold(mesh_.home[i])) continue;
        if (!mesh_.border_vertex(i) && mesh_.creases_at(i) == 0) {
          const Vec placed = mesh_.x[i];
          mesh_.x[i] = onto_.on_surface(flat[i - first], mesh_.vertex_normal(i));
          if (!folds_at(i) && !mesh_.onto_crease(i, mesh_.x[i])) {
            mesh_.home[i] = onto_.triangle_near(mesh_.x[i], mesh_.vertex_normal(i), mesh_.home[i]);
            continue;
          }
          mesh_.x[i] = placed;
        }
        mesh_.x[i] = flat[i - first], mesh_.home[i] = flat_home[i - first], any = true;
      }
      if (!any) break;
    }
  }

  // Whether two edge-sharing triangles among those around v and their neighbours
  // fold (below FOLD_GUARD).
  bool folds_at(std::int64_t v) const {
    bool folds = false;
    mesh_.around(v, [&](std::int64_t e) {
      const std::int64_t t = e / 3;
      const Vec nt = mesh_.unit_normal(t);
      for (int k = 0; k < 3 && !folds; ++k) {
        const std::int64_t across = mesh_.twin[3 * t + k];
        if (across != NONE && nt.dot(mesh_.unit_normal(across / 3)) < FOLD_GUARD) folds = true;
      }
    });
    return folds;
  }

  Halfedges& mesh_;
  const RemeshTarget& onto_;
  const std::function<void()>& checkpoint_;
  std::int64_t budget_;
};

// The centre of the triangle among `ids` with the most of the others' centres
// within two lengths (of the first thousand, which says where they gather as well).
Vec crowded_centre(const MeshBuffers& mesh, const IdArray& ids, double edge_length) {
  const Eigen::Index n = std::min<Eigen::Index>(ids.size(), 1000);
  if (n == 0) return Vec::Zero();
  std::vector<Vec> centres(static_cast<std::size_t>(n));
  for (Eigen::Index i = 0; i < n; ++i)
    centres[i] = (mesh.points.row(mesh.triangles(ids[i], 0)) + mesh.points.row(mesh.triangles(ids[i], 1)) +
                  mesh.points.row(mesh.triangles(ids[i], 2))).transpose() / 3.0;
  const double reach2 = 4.0 * edge_length * edge_length;
  std::size_t best = 0;
  int most = -1;
  for (std::size_t i = 0; i < centres.size(); ++i) {
    int near = 0;
    for (const Vec& c : centres) near += (c - centres[i]).squaredNorm() <= reach2 ? 1 : 0;
    if (near > most) most = near, best = i;
  }
  return centres[best];
}

}  // namespace

EvenOutcome _even_out(const MeshBuffers& start, const RemeshTarget& onto, double edge_length, int rounds,
                      const std::function<IdArray(const MeshBuffers&)>& bad_triangles,
                      const std::function<void()>& checkpoint, const std::function<void(double)>& progress) {
  const MeshBuffers& source = onto.source();
  std::vector<double> sizes(static_cast<std::size_t>(source.triangles.rows()), edge_length);
  Halfedges mesh(start, onto, sizes, &start == &source);
  // Room for the surface at a few times the count the length asks for, within the
  // result limit.
  const double area = surface_area(source.points, source.triangles);
  const double asked = area / (0.4330127018922193 * edge_length * edge_length);
  const auto budget = static_cast<std::int64_t>(std::min(
      static_cast<double>(REMESH_MAX_TRIANGLES),
      std::max(BUDGET_FACTOR * asked, 4.0 * static_cast<double>(start.triangles.rows())) + 1000.0));
  Evener evener(mesh, onto, checkpoint, budget);
  evener.find_homes();
  // The first rounds take most of the work; the repairs, when any, the rest.
  constexpr double FIRST_ROUNDS_SHARE = 0.8;
  for (int r = 0; r < rounds; ++r) {
    const bool changed = evener.round();
    if (progress) progress(FIRST_ROUNDS_SHARE * (r + 1) / rounds);
    if (!changed) break;
  }
  evener.settle();
  EvenOutcome outcome;
  std::vector<std::int64_t> rows;
  outcome.mesh = mesh.buffers(&rows);
  if (!bad_triangles) return outcome;
  // Where the result folds or crosses itself, the surface is narrower or more bent
  // there than the length can draw: the target is lowered on the input around such
  // triangles and the rounds run again, while that leaves fewer bad triangles.
  IdArray bad = bad_triangles(outcome.mesh);
  outcome.bad = bad.size();
  if (bad.size() == 0) return outcome;
  PointArray centres(source.triangles.rows(), 3);
  for (Eigen::Index t = 0; t < source.triangles.rows(); ++t)
    centres.row(t) = (source.points.row(source.triangles(t, 0)) + source.points.row(source.triangles(t, 1)) +
                      source.points.row(source.triangles(t, 2))) / 3.0;
  const PointTree input_triangles(centres);
  std::vector<std::int64_t> near;
  for (int repair = 0; repair < REPAIR_ROUNDS; ++repair) {
    std::vector<char> lowered(sizes.size(), 0);
    bool any = false;
    auto lower = [&](std::int64_t t) {
      if (t < 0 || lowered[t]) return;
      lowered[t] = 1;
      const double smaller = std::max(sizes[t] * REPAIR_FACTOR, SMALLEST_TARGET * edge_length);
      if (smaller < sizes[t]) sizes[t] = smaller, any = true;
    };
    auto lower_around = [&](const Vec& centre, double reach) {
      input_triangles.within(centre, reach, near);
      for (const std::int64_t u : near) lower(u);
    };
    for (Eigen::Index i = 0; i < bad.size(); ++i) {
      const std::int64_t t = rows[static_cast<std::size_t>(bad[i])];
      Vec centre = Vec::Zero();
      double reach = 0.0;
      for (int c = 0; c < 3; ++c) {
        const std::int64_t v = mesh.from[3 * t + c];
        centre += mesh.x[v] / 3.0;
        reach = std::max(reach, REPAIR_REACH * mesh.size(v));
        lower(mesh.home[v]);
      }
      lower_around(centre, reach);
    }
    if (!any) break;
    for (int r = 0; r < REPAIR_EVEN_ROUNDS; ++r)
      if (!evener.round()) break;
    evener.settle();
    if (progress) progress(FIRST_ROUNDS_SHARE + (1.0 - FIRST_ROUNDS_SHARE) * (repair + 1) / REPAIR_ROUNDS);
    MeshBuffers next = mesh.buffers(&rows);
    IdArray next_bad = bad_triangles(next);
    if (next_bad.size() >= outcome.bad) break;
    outcome.mesh = std::move(next);
    outcome.bad = next_bad.size();
    bad = std::move(next_bad);
    if (bad.size() == 0) break;
  }
  outcome.worst = crowded_centre(outcome.mesh, bad, edge_length);
  return outcome;
}

}  // namespace tovrik
