#include "support/remesh_shapes.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "support/fixtures.h"
#include "tovrik/acvd.h"
#include "tovrik/holes.h"
#include "tovrik/placement.h"
#include "tovrik/primitives.h"
#include "tovrik/solidify.h"

namespace tovrik::testing {

namespace {

using Vec = Eigen::Vector3d;
using Face = std::array<std::int64_t, 3>;
constexpr double TAU = 6.283185307179586;

// The icosahedron cut `levels` times at its edge midpoints, pushed onto the
// ellipsoid of these semi-axes about `centre`, facing outward.
MeshBuffers ellipsoid(int levels, const Vec& centre, const Vec& axes) {
  const double t = (1.0 + std::sqrt(5.0)) / 2.0;
  const PointArray corners = points_of({{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                                        {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}});
  const TriangleArray faces = table({{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                     {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                     {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                     {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}});
  MeshBuffers b = subdivide_midpoints(corners, faces, levels);
  for (Eigen::Index i = 0; i < b.points.rows(); ++i) {
    const Vec unit = b.points.row(i).transpose().normalized();
    b.points.row(i) = (centre + axes.cwiseProduct(unit)).transpose();
  }
  return b;
}

// One cross-section of a limb: an ellipse about `centre`, `across` wide along the
// limb's reference direction and `thick` across that (both half-widths).
struct Station {
  Vec centre;
  double across;
  double thick;
  // From this cross-section on, the limb has this many sides; 0 keeps the count.
  int sides = 0;
};

// A limb grown out of a closed surface, or a branch of another limb's end.
struct Limb {
  // It starts at the free vertex nearest to this point (a branch: see `low`).
  Vec from;
  // The disk of triangles it replaces: those within `rings` edges of that vertex (1:
  // the vertex's own triangles). The limb has as many sides as the disk's rim.
  int rings = 1;
  // Its first cross-section lies `lift` above the vertex along the surface normal,
  // parallel to the surface there (a branch: above its share of the end).
  double lift = 0.3;
  double across = 1.0, thick = 1.0;
  // The cross-sections that follow, in place.
  std::vector<Station> stations;
  // The direction of the first cross-section's `across` half-width (projected onto
  // its plane); the following ones turn with the limb. Branches take their parent's.
  Vec reference = Vec::UnitX();
  // The longest distance between cross-sections: longer pieces are cut evenly.
  double step = 1.0;
  // The limb's end: `end_rings` narrowing rings over a rounded cap `end` long, then a
  // tip (a flat cap when `end` is 0); or, when there are branches, the branches.
  int end_rings = 0;
  double end = 0.0;
  // Branches from the end, each from the end's vertices whose place across the end,
  // from −1 to 1 along its `across` half-width, lies within [low, high] (the ranges
  // apart); the rest of the end is closed flat between them.
  std::vector<Limb> branches;
  double low = -1.0, high = 1.0;
};

// A closed surface that limbs grow out of. Every limb replaces a disk of faces by a
// tube from the disk's rim and caps its far end, so the surface stays closed,
// manifold and consistently wound, and its genus does not change.
class Grower {
 public:
  explicit Grower(const MeshBuffers& body) {
    for (Eigen::Index i = 0; i < body.points.rows(); ++i) points_.push_back(body.points.row(i).transpose());
    for (Eigen::Index t = 0; t < body.triangles.rows(); ++t)
      faces_.push_back({body.triangles(t, 0), body.triangles(t, 1), body.triangles(t, 2)});
    blocked_.assign(points_.size(), 0);
  }

  void grow(const Limb& limb) {
    const Neighbours around = neighbours();
    const std::int64_t start = free_vertex(limb.from, limb.rings, around);
    const std::vector<int> distance = distances(start, limb.rings + 1, around);

    // The disk: every face with a corner less than `rings` edges from the start.
    std::vector<char> in_disk(faces_.size(), 0);
    for (std::size_t f = 0; f < faces_.size(); ++f)
      for (const std::int64_t v : faces_[f])
        if (distance[static_cast<std::size_t>(v)] >= 0 && distance[static_cast<std::size_t>(v)] < limb.rings)
          in_disk[f] = 1;
    const std::vector<std::int64_t> rim = rim_of(in_disk);
    const Vec normal = normal_at(start);
    for (std::size_t f = 0; f < faces_.size(); ++f)
      if (in_disk[f]) faces_[f] = {-1, -1, -1};
    tube(rim, points_[static_cast<std::size_t>(start)] + limb.lift * normal, normal, limb.reference, limb);
    for (std::size_t v = 0; v < distance.size(); ++v)
      if (distance[v] >= 0) blocked_[v] = 1;
  }

  // The surface without the replaced faces and the points they alone used.
  MeshBuffers mesh() const {
    std::vector<std::int64_t> id(points_.size(), -1);
    std::int64_t used = 0;
    std::int64_t kept = 0;
    for (const Face& f : faces_)
      if (f[0] >= 0) {
        ++kept;
        for (const std::int64_t v : f)
          if (id[static_cast<std::size_t>(v)] < 0) id[static_cast<std::size_t>(v)] = used++;
      }
    MeshBuffers b;
    b.points.resize(used, 3);
    for (std::size_t v = 0; v < points_.size(); ++v)
      if (id[v] >= 0) b.points.row(id[v]) = points_[v].transpose();
    b.triangles.resize(kept, 3);
    Eigen::Index row = 0;
    for (const Face& f : faces_)
      if (f[0] >= 0) {
        b.triangles.row(row++) << id[static_cast<std::size_t>(f[0])], id[static_cast<std::size_t>(f[1])],
            id[static_cast<std::size_t>(f[2])];
      }
    return b;
  }

 private:
  using Neighbours = std::vector<std::vector<std::int64_t>>;

  // A tube from the loop `rim` (counter-clockwise round `direction`), its first
  // cross-section about `centre` facing `direction`, then the limb's cross-sections
  // and its end.
  void tube(const std::vector<std::int64_t>& rim, const Vec& centre, const Vec& direction, const Vec& reference,
            const Limb& limb) {
    std::vector<Station> sections{{centre, limb.across, limb.thick}};
    for (const Station& next : limb.stations) {
      const Station last = sections.back();
      const int pieces = std::max(1, static_cast<int>(std::ceil((next.centre - last.centre).norm() / limb.step)));
      for (int p = 1; p <= pieces; ++p) {
        const double t = static_cast<double>(p) / pieces;
        sections.push_back({last.centre + t * (next.centre - last.centre), last.across + t * (next.across - last.across),
                            last.thick + t * (next.thick - last.thick), p == pieces ? next.sides : 0});
      }
    }

    // Tangents by central differences, the first one along `direction`; the
    // reference direction turns with them.
    const std::size_t n = sections.size();
    std::vector<Vec> tangent(n), u(n), w(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (i == 0) tangent[i] = direction;
      else if (i + 1 == n) tangent[i] = (sections[i].centre - sections[i - 1].centre).normalized();
      else tangent[i] = (sections[i + 1].centre - sections[i - 1].centre).normalized();
      const Vec previous = i == 0 ? reference : u[i - 1];
      u[i] = (previous - previous.dot(tangent[i]) * tangent[i]).normalized();
      w[i] = tangent[i].cross(u[i]);
    }

    // The rings follow the rim at even angles from its first vertex's.
    const Vec first = points_[static_cast<std::size_t>(rim[0])] - centre;
    const double angle0 = std::atan2(first.dot(w[0]), first.dot(u[0]));
    std::size_t k = rim.size();
    auto angle = [&](std::size_t j) { return angle0 + TAU * static_cast<double>(j) / static_cast<double>(k); };
    auto ring_at = [&](const Vec& c, double across, double thick, const Vec& uu, const Vec& ww) {
      std::vector<std::int64_t> ring(k);
      for (std::size_t j = 0; j < k; ++j)
        ring[j] = add_point(c + across * std::cos(angle(j)) * uu + thick * std::sin(angle(j)) * ww);
      return ring;
    };

    std::vector<std::int64_t> lower = rim;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t before = k;
      if (sections[i].sides >= 3) k = static_cast<std::size_t>(sections[i].sides);
      const std::vector<std::int64_t> upper =
          ring_at(sections[i].centre, sections[i].across, sections[i].thick, u[i], w[i]);
      if (k == before) band(lower, upper);
      else stitch(lower, upper);
      lower = upper;
    }
    const Station& tip = sections.back();
    if (!limb.branches.empty()) {
      std::vector<double> place(k);
      for (std::size_t j = 0; j < k; ++j) place[j] = std::cos(angle(j));
      split(lower, place, tangent.back(), u.back(), limb.branches);
      return;
    }
    for (int r = 1; r <= limb.end_rings; ++r) {
      const double phi = 0.25 * TAU * r / (limb.end_rings + 1);
      const std::vector<std::int64_t> upper =
          ring_at(tip.centre + std::sin(phi) * limb.end * tangent.back(), std::cos(phi) * tip.across,
                  std::cos(phi) * tip.thick, u.back(), w.back());
      band(lower, upper);
      lower = upper;
    }
    const std::int64_t apex = add_point(tip.centre + limb.end * tangent.back());
    for (std::size_t j = 0; j < k; ++j) faces_.push_back({lower[j], lower[(j + 1) % k], apex});
  }

  // Closes the end `ring` (counter-clockwise round `direction`; `place` is each
  // vertex's place across it) with the branches growing out of it: each branch's
  // loop is its vertices in ring order, joined across the end where the ring leaves
  // its range; what lies between the loops is closed flat.
  void split(const std::vector<std::int64_t>& ring, const std::vector<double>& place, const Vec& direction,
             const Vec& reference, const std::vector<Limb>& branches) {
    const std::size_t k = ring.size();
    std::vector<int> owner(k, -1);
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t b = 0; b < branches.size(); ++b)
        if (place[j] >= branches[b].low && place[j] <= branches[b].high) owner[j] = static_cast<int>(b);
    // Directed edges of the flat parts: ring edges outside every loop, and every
    // loop's edges across the end reversed.
    std::vector<std::int64_t> next(k, -1);
    for (std::size_t j = 0; j < k; ++j) {
      const std::size_t after = (j + 1) % k;
      if (owner[j] < 0 || owner[j] != owner[after]) next[j] = static_cast<std::int64_t>(after);
    }
    for (std::size_t b = 0; b < branches.size(); ++b) {
      // The branch's runs of consecutive ring vertices, the first one starting after
      // a vertex that is not the branch's.
      std::vector<std::size_t> loop;
      std::size_t from = 0;
      while (from < k && !(owner[from] == static_cast<int>(b) && owner[(from + k - 1) % k] != static_cast<int>(b)))
        ++from;
      if (from == k) throw std::logic_error("a branch owns none or all of its limb's end");
      int runs = 0;
      for (std::size_t i = 0; i < k; ++i) {
        const std::size_t j = (from + i) % k;
        if (owner[j] != static_cast<int>(b)) continue;
        if (owner[(j + k - 1) % k] != static_cast<int>(b)) ++runs;
        loop.push_back(j);
      }
      if (runs > 2 || loop.size() < 3) throw std::logic_error("a branch's share of its limb's end is not a strip");
      for (std::size_t i = 0; i < loop.size(); ++i) {
        const std::size_t a = loop[i], c = loop[(i + 1) % loop.size()];
        if (c != (a + 1) % k) next[c] = static_cast<std::int64_t>(a);
      }
      std::vector<std::int64_t> rim;
      Vec centre = Vec::Zero();
      for (const std::size_t j : loop) {
        rim.push_back(ring[j]);
        centre += points_[static_cast<std::size_t>(ring[j])];
      }
      centre /= static_cast<double>(loop.size());
      const Limb& branch = branches[b];
      tube(rim, centre + branch.lift * direction, direction, reference, branch);
    }
    // Each flat part is a convex piece of the end: a fan from its first vertex.
    std::vector<char> done(k, 0);
    for (std::size_t j = 0; j < k; ++j) {
      if (done[j] || next[j] < 0) continue;
      std::vector<std::size_t> piece;
      for (std::size_t v = j; !done[v]; v = static_cast<std::size_t>(next[v])) {
        done[v] = 1;
        piece.push_back(v);
        if (next[v] < 0) throw std::logic_error("a flat part of a limb's end is not closed");
      }
      for (std::size_t i = 1; i + 1 < piece.size(); ++i)
        faces_.push_back({ring[piece[0]], ring[piece[i]], ring[piece[i + 1]]});
    }
  }

  std::int64_t add_point(const Vec& p) {
    points_.push_back(p);
    blocked_.push_back(0);
    return static_cast<std::int64_t>(points_.size()) - 1;
  }

  // Two rings of equal size joined by two triangles per side, wound as the rim.
  void band(const std::vector<std::int64_t>& lower, const std::vector<std::int64_t>& upper) {
    const std::size_t k = lower.size();
    for (std::size_t j = 0; j < k; ++j) {
      const std::size_t next = (j + 1) % k;
      faces_.push_back({lower[j], lower[next], upper[next]});
      faces_.push_back({lower[j], upper[next], upper[j]});
    }
  }

  // Two rings of any sizes whose first vertices lie at the same angle, both at even
  // angles: joined by walking both in angle order, each step a triangle to the next
  // vertex of whichever ring comes first.
  void stitch(const std::vector<std::int64_t>& lower, const std::vector<std::int64_t>& upper) {
    const std::size_t k = lower.size(), m = upper.size();
    std::size_t i = 0, j = 0;
    while (i < k || j < m) {
      // The next vertex of each ring as a share of the whole turn; the lower ring's
      // first on a tie.
      const bool down = j == m || (i < k && (i + 1) * m <= (j + 1) * k);
      if (down) {
        faces_.push_back({lower[i % k], lower[(i + 1) % k], upper[j % m]});
        ++i;
      } else {
        faces_.push_back({lower[i % k], upper[(j + 1) % m], upper[j % m]});
        ++j;
      }
    }
  }

  Neighbours neighbours() const {
    Neighbours around(points_.size());
    for (const Face& f : faces_)
      if (f[0] >= 0)
        for (int c = 0; c < 3; ++c) around[static_cast<std::size_t>(f[c])].push_back(f[(c + 1) % 3]);
    return around;
  }

  // Edge counts from `from` up to `limit` (−1 beyond it).
  std::vector<int> distances(std::int64_t from, int limit, const Neighbours& around) const {
    std::vector<int> d(points_.size(), -1);
    std::deque<std::int64_t> queue{from};
    d[static_cast<std::size_t>(from)] = 0;
    while (!queue.empty()) {
      const std::int64_t v = queue.front();
      queue.pop_front();
      if (d[static_cast<std::size_t>(v)] == limit) continue;
      for (const std::int64_t next : around[static_cast<std::size_t>(v)])
        if (d[static_cast<std::size_t>(next)] < 0) {
          d[static_cast<std::size_t>(next)] = d[static_cast<std::size_t>(v)] + 1;
          queue.push_back(next);
        }
    }
    return d;
  }

  // The used vertex nearest to `near` with no vertex of an earlier limb's start or
  // rim within `rings` edges of it.
  std::int64_t free_vertex(const Vec& near, int rings, const Neighbours& around) const {
    std::vector<std::int64_t> order;
    for (std::size_t v = 0; v < points_.size(); ++v)
      if (!around[v].empty()) order.push_back(static_cast<std::int64_t>(v));
    std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
      return (points_[static_cast<std::size_t>(a)] - near).squaredNorm() <
             (points_[static_cast<std::size_t>(b)] - near).squaredNorm();
    });
    for (const std::int64_t v : order) {
      const std::vector<int> d = distances(v, rings, around);
      bool free = true;
      for (std::size_t u = 0; u < d.size() && free; ++u) free = d[u] < 0 || !blocked_[u];
      if (free) return v;
    }
    throw std::logic_error("no free vertex for a limb");
  }

  // The boundary of the chosen faces as one loop, in the direction the faces run it.
  std::vector<std::int64_t> rim_of(const std::vector<char>& chosen) const {
    std::vector<std::int64_t> next(points_.size(), -1);
    std::vector<std::pair<std::int64_t, std::int64_t>> edges;
    for (std::size_t f = 0; f < faces_.size(); ++f)
      if (chosen[f])
        for (int c = 0; c < 3; ++c) edges.emplace_back(faces_[f][c], faces_[f][(c + 1) % 3]);
    std::sort(edges.begin(), edges.end());
    std::int64_t start = -1;
    std::size_t count = 0;
    for (const auto& [a, b] : edges)
      if (!std::binary_search(edges.begin(), edges.end(), std::make_pair(b, a))) {
        if (next[static_cast<std::size_t>(a)] >= 0) throw std::logic_error("a limb's disk is not a disk");
        next[static_cast<std::size_t>(a)] = b;
        start = a;
        ++count;
      }
    std::vector<std::int64_t> loop;
    for (std::int64_t v = start; loop.size() <= count; v = next[static_cast<std::size_t>(v)]) {
      if (v < 0) throw std::logic_error("a limb's rim is not one loop");
      loop.push_back(v);
      if (next[static_cast<std::size_t>(v)] == start) break;
    }
    if (loop.size() != count || count < 3) throw std::logic_error("a limb's rim is not one loop");
    return loop;
  }

  // The area-weighted normal of the vertex's triangles.
  Vec normal_at(std::int64_t v) const {
    Vec sum = Vec::Zero();
    for (const Face& f : faces_)
      if (f[0] == v || f[1] == v || f[2] == v) {
        const Vec a = points_[static_cast<std::size_t>(f[0])], b = points_[static_cast<std::size_t>(f[1])],
                  c = points_[static_cast<std::size_t>(f[2])];
        sum += (b - a).cross(c - a);
      }
    return sum.normalized();
  }

  std::vector<Vec> points_;
  std::vector<Face> faces_;
  std::vector<char> blocked_;
};

Station at(double x, double y, double z, double across, double thick) { return {Vec(x, y, z), across, thick}; }

// Two significant digits, as the Make solid panel rounds its default gap.
double two_digits(double value) {
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 1);
  double rounded = value;
  std::from_chars(buffer, written.ptr, rounded, std::chars_format::scientific);
  return rounded;
}

// A shape standing on its base, apex up, moved and turned so that its base centre
// lies at `base` and it points along `direction`.
MeshBuffers placed(const Mesh& shape, const Vec& base, const Vec& direction) {
  MeshBuffers b = to_buffers(shape);
  const Eigen::Matrix3d turn = rotation_between(Vec::UnitZ(), direction.normalized());
  for (Eigen::Index i = 0; i < b.points.rows(); ++i)
    b.points.row(i) = (turn * b.points.row(i).transpose() + base).transpose();
  return b;
}

// The surface turned about Z from a profile of (radius, height) points that starts
// and ends on the axis, each piece of the profile cut to about `step`, in `segments`
// segments; it faces outward when the profile runs counter-clockwise seen from +Y
// (out along the bottom, up, and back in along the top).
Mesh lathe(const std::vector<std::pair<double, double>>& profile, int segments, double step) {
  std::vector<std::pair<double, double>> along;
  for (std::size_t i = 0; i + 1 < profile.size(); ++i) {
    const auto [r0, z0] = profile[i];
    const auto [r1, z1] = profile[i + 1];
    const int pieces = std::max(1, static_cast<int>(std::ceil(std::hypot(r1 - r0, z1 - z0) / step)));
    for (int p = 0; p < pieces; ++p) {
      const double t = static_cast<double>(p) / pieces;
      along.emplace_back(r0 + t * (r1 - r0), z0 + t * (z1 - z0));
    }
  }
  along.push_back(profile.back());
  // The ends on the axis are one vertex each; every other profile point a ring.
  const auto rings = static_cast<std::int64_t>(along.size()) - 2;
  PointArray p(rings * segments + 2, 3);
  p.row(0) << 0.0, 0.0, along.front().second;
  for (std::int64_t i = 0; i < rings; ++i)
    for (int s = 0; s < segments; ++s) {
      const double a = TAU * s / segments;
      const auto [r, z] = along[static_cast<std::size_t>(i + 1)];
      p.row(1 + i * segments + s) << r * std::cos(a), r * std::sin(a), z;
    }
  const std::int64_t last = p.rows() - 1;
  p.row(last) << 0.0, 0.0, along.back().second;
  auto id = [&](std::int64_t i, int s) { return 1 + i * segments + s % segments; };
  std::vector<Face> faces;
  for (int s = 0; s < segments; ++s) faces.push_back({0, id(0, s + 1), id(0, s)});
  for (std::int64_t i = 0; i + 1 < rings; ++i)
    for (int s = 0; s < segments; ++s) {
      faces.push_back({id(i, s), id(i, s + 1), id(i + 1, s + 1)});
      faces.push_back({id(i, s), id(i + 1, s + 1), id(i + 1, s)});
    }
  for (int s = 0; s < segments; ++s) faces.push_back({id(rings - 1, s), id(rings - 1, s + 1), last});
  TriangleArray t(static_cast<Eigen::Index>(faces.size()), 3);
  for (std::size_t f = 0; f < faces.size(); ++f) t.row(static_cast<Eigen::Index>(f)) << faces[f][0], faces[f][1], faces[f][2];
  return mesh_from_buffers(p, t);
}

// A cone standing on Z = 0 with its apex up: a fan of `segments` long triangles
// round its base centre and as many up to the apex.
Mesh cone(double radius, double height, int segments) {
  PointArray p(segments + 2, 3);
  TriangleArray t(2 * segments, 3);
  for (int j = 0; j < segments; ++j) {
    const double a = TAU * j / segments;
    p.row(j) << radius * std::cos(a), radius * std::sin(a), 0.0;
    const int k = (j + 1) % segments;
    t.row(2 * j) << segments, k, j;
    t.row(2 * j + 1) << j, k, segments + 1;
  }
  p.row(segments) << 0.0, 0.0, 0.0;
  p.row(segments + 1) << 0.0, 0.0, height;
  return mesh_from_buffers(p, t);
}

}  // namespace

Mesh horned_body() {
  // The body: semi-axes 30, 15 and 14 about (0, 0, 30), edges of about 2.6.
  Grower animal(ellipsoid(3, Vec(0, 0, 30), Vec(30, 15, 14)));
  // The head on a neck reaching forward, turned down at the snout.
  Limb head{Vec(29, 0, 34), 2, 0.5, 5.5, 5.5};
  head.stations = {at(36, 0, 38, 5.5, 5.0), at(42, 0, 40, 6.5, 6.0), at(48, 0, 38, 5.5, 5.0)};
  head.reference = Vec::UnitY();
  head.step = 2.5;
  head.end_rings = 2;
  head.end = 4.0;
  animal.grow(head);
  for (const double side : {-1.0, 1.0}) {
    // The horns narrow from HORN_WIDTH to a point, curving outward, up and forward.
    Limb horn{Vec(42, side * 3.0, 46), 1, 0.3, HORN_WIDTH / 2, HORN_WIDTH / 2};
    horn.stations = {at(42.5, side * 5.5, 49, 0.65, 0.65), at(44, side * 7.0, 52, 0.55, 0.55),
                     at(46, side * 7.5, 54.5, 0.4, 0.4)};
    horn.step = 1.6;
    horn.end = 0.8;
    animal.grow(horn);
    // The ears: flat, 4.6 wide and EAR_THICKNESS thick, sticking out sideways.
    Limb ear{Vec(39, side * 6.5, 39.5), 1, 0.3, 1.0, EAR_THICKNESS / 2};
    ear.stations = {at(40, side * 9.5, 41.5, 2.3, EAR_THICKNESS / 2), at(40, side * 12.5, 42, 1.8, EAR_THICKNESS / 2)};
    ear.reference = Vec::UnitX();
    ear.step = 1.6;
    ear.end_rings = 1;
    ear.end = 1.4;
    animal.grow(ear);
  }
  // The tail: TAIL_WIDTH thick, hanging from the back end, with a tuft.
  Limb tail{Vec(-30, 0, 33), 1, 0.3, TAIL_WIDTH / 2, TAIL_WIDTH / 2};
  tail.stations = {at(-34, 0, 34, TAIL_WIDTH / 2, TAIL_WIDTH / 2), at(-38, 0, 31, TAIL_WIDTH / 2, TAIL_WIDTH / 2),
                   at(-40, 0, 25, TAIL_WIDTH / 2, TAIL_WIDTH / 2), at(-40.5, 0, 18, TAIL_WIDTH / 2, TAIL_WIDTH / 2),
                   at(-40.5, 0, 16, 1.6, 1.6)};
  tail.reference = Vec::UnitY();
  tail.step = 1.8;
  tail.end_rings = 1;
  tail.end = 2.0;
  animal.grow(tail);
  // Four legs straight down to the ground.
  for (const double x : {-15.0, 15.0})
    for (const double y : {-7.0, 7.0}) {
      Limb leg{Vec(x, y, 19), 2, 0.8, 3.8, 3.8};
      leg.stations = {at(x, y, 13, 3.6, 3.6), at(x, y, 2, 3.0, 3.0)};
      leg.step = 2.5;
      leg.end_rings = 1;
      leg.end = 2.0;
      animal.grow(leg);
    }
  return mesh_from_buffers(animal.mesh());
}

Mesh fingered_figure() {
  // The torso: semi-axes 11, 7 and 16 about (0, 0, 54).
  Grower figure(ellipsoid(3, Vec(0, 0, 54), Vec(11, 7, 16)));
  Limb head{Vec(0, 0, 70), 2, 0.8, 3.5, 3.5};
  head.stations = {at(0, 0, 75, 4.0, 4.0), at(0, 0, 80, 8.0, 7.5), at(0, 0, 88, 8.0, 7.5), at(0, 0, 93, 5.0, 4.5)};
  head.step = 2.5;
  head.end_rings = 2;
  head.end = 4.0;
  figure.grow(head);
  for (const double side : {-1.0, 1.0}) {
    Limb leg{Vec(side * 5.5, 0, 39), 2, 0.8, 4.0, 4.0};
    leg.stations = {at(side * 6.0, 0, 30, 3.8, 3.8), at(side * 6.5, 0, 2, 3.2, 3.2)};
    leg.step = 2.5;
    leg.end_rings = 1;
    leg.end = 2.0;
    figure.grow(leg);
    // The arm hangs from the shoulder, gets 40 sides at the wrist and widens into a
    // flat palm, 7.2 wide across Y, that ends in four fingers side by side and a
    // thumb at its edge.
    Limb arm{Vec(side * 10.0, 0, 61), 2, 0.6, 3.0, 3.0};
    arm.stations = {at(side * 13.5, 0, 61, 2.6, 2.6),   at(side * 16.5, 0, 59.5, 2.5, 2.5),
                    at(side * 19, 0, 56, 2.4, 2.4),     at(side * 20.8, 0, 51, 2.2, 2.2),
                    at(side * 21.8, 0, 46, 2.0, 2.0),   {Vec(side * 22.2, 0, 41), 1.8, 1.6, 40},
                    at(side * 22.5, 0, 37, 3.6, 1.3),   at(side * 22.5, 0, 33, 3.6, 1.2)};
    arm.reference = Vec::UnitY();
    arm.step = 1.5;
    // Each finger over its share of the palm's width (−1 to 1 across Y).
    for (const auto& [low, high] : {std::pair{-0.79, -0.45}, std::pair{-0.37, -0.03}, std::pair{0.03, 0.37},
                                    std::pair{0.45, 0.79}}) {
      const double y = 1.8 * (low + high);
      Limb finger{Vec::Zero(), 1, 0.3, FINGER_WIDTH / 2, FINGER_WIDTH / 2};
      finger.stations = {at(side * 22.5, y * 1.03, 29, FINGER_WIDTH / 2, FINGER_WIDTH / 2),
                         at(side * 22.5, y * 1.06, 25, FINGER_WIDTH / 2, FINGER_WIDTH / 2)};
      finger.step = 1.2;
      finger.end_rings = 1;
      finger.end = 0.45;
      finger.low = low;
      finger.high = high;
      arm.branches.push_back(finger);
    }
    // The thumb's share is narrow across the palm: it starts flat and rounds out.
    Limb thumb{Vec::Zero(), 1, 0.4, 0.4, FINGER_WIDTH / 2};
    thumb.stations = {at(side * 22.5, 5.0, 30.5, FINGER_WIDTH / 2, FINGER_WIDTH / 2),
                      at(side * 22.5, 6.0, 28, FINGER_WIDTH / 2, FINGER_WIDTH / 2)};
    thumb.step = 1.2;
    thumb.end_rings = 1;
    thumb.end = 0.45;
    thumb.low = 0.72;
    thumb.high = 1.0;
    arm.branches.push_back(thumb);
    figure.grow(arm);
  }
  return mesh_from_buffers(figure.mesh());
}

Mesh thin_plate() {
  std::vector<double> xs, ys;
  for (int i = 0; i <= 10; ++i) xs.push_back(4.0 * i);
  for (int j = 0; j <= 6; ++j) ys.push_back(5.0 * j);
  return gridded_box(xs, ys, {0.0, PLATE_THICKNESS});
}

Mesh thin_cup() {
  const double outer = 10.0, inner = outer - CUP_WALL;
  return lathe({{0.0, 0.0}, {outer, 0.0}, {outer, 30.0}, {inner, 30.0}, {inner, 1.0}, {0.0, 1.0}}, 40, 2.0);
}

Mesh parts_assembly() {
  std::vector<MeshBuffers> parts;
  constexpr double pitch = 12.0;
  auto node = [&](int i, int j) { return Vec(i * pitch, j * pitch, 3.0); };
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      MeshBuffers ball = to_buffers(sphere(12, 3.0));
      ball.points.rowwise() += node(i, j).transpose();
      parts.push_back(std::move(ball));
    }
  // Rods from sphere centre to sphere centre, each as long as the pitch.
  const Mesh rod = make_shape(CYLINDER, ShapeSize{2.4, 0.0, pitch, 24});
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      if (i < 3) parts.push_back(placed(rod, node(i, j), Vec::UnitX()));
      if (j < 3) parts.push_back(placed(rod, node(i, j), Vec::UnitY()));
    }
  // Thin cones on the outer spheres of two opposite sides, standing in them.
  const Mesh spike = cone(0.8, 9.0, 12);
  for (int i = 0; i < 4; ++i)
    for (const int j : {0, 3}) parts.push_back(placed(spike, node(i, j) + Vec(0, 0, 1.5), Vec::UnitZ()));
  return mesh_from_buffers(joined(parts));
}

namespace {

// The panels' detail box: the detail it shows, lowered one voxel at a time (not
// below 32) while the grid with `pad` would need more than MAX_VOXELS points.
int fitted_detail(vtkPolyData* mesh, int detail, const std::function<double(int)>& pad) {
  while (detail > 32 && voxel_count(mesh, spacing_for(mesh, detail), pad(detail)) > static_cast<double>(MAX_VOXELS))
    --detail;
  return detail;
}

}  // namespace

Mesh made_solid(vtkPolyData* mesh, int detail) {
  const std::vector<Hole> holes = find_holes(mesh);
  double widest = 0.0;
  for (const Hole& hole : holes) widest = std::max(widest, hole.diameter);
  auto gap = [&](int d) { return two_digits(std::max(1.2 * widest, 2.0 * spacing_for(mesh, d))); };
  detail = fitted_detail(mesh, detail, [&](int d) { return make_solid_pad(holes, spacing_for(mesh, d), gap(d)); });
  const std::int64_t reduce_to = std::max<std::int64_t>(mesh->GetNumberOfCells(), 20000);
  return make_solid(mesh, spacing_for(mesh, detail), gap(detail), true, reduce_to).mesh;
}

Mesh hollowed(vtkPolyData* solid, int* drilled, int detail) {
  detail = fitted_detail(solid, detail, [&](int d) { return spacing_for(solid, d); });
  const double spacing = spacing_for(solid, detail);
  const std::int64_t reduce_to = std::max<std::int64_t>(solid->GetNumberOfCells(), 20000);
  DrainSettings drains;
  drains.diameter = 3.0;
  drains.automatic = 2;
  const SolidResult result = hollow(solid, 2.0, spacing, reduce_to, drains);
  if (drilled) *drilled = result.drains ? static_cast<int>(result.drains->drilled.size()) : 0;
  return result.mesh;
}

Mesh scaled_to(vtkPolyData* mesh, double longest) {
  MeshBuffers b = to_buffers(mesh);
  if (b.points.rows() == 0) return mesh_from_buffers(b);
  const Eigen::RowVector3d low = b.points.colwise().minCoeff();
  const double side = (b.points.colwise().maxCoeff() - low).maxCoeff();
  b.points.rowwise() -= low;
  if (side > 0.0) b.points *= longest / side;
  return mesh_from_buffers(b);
}

}  // namespace tovrik::testing
