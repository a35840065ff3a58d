#include "tovrik/kernel_cgal.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <thread>
#include <utility>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Gmpq.h>
#include <CGAL/Intersections_3/Triangle_3_Triangle_3.h>
#include <CGAL/Polygon_mesh_processing/corefinement.h>
#include <CGAL/Simple_cartesian.h>
#include <CGAL/Surface_mesh.h>

#include "tovrik/parallel.h"
#include "tovrik/scratch.h"
#include "tovrik/topology.h"

namespace tovrik::kernel {

namespace PMP = CGAL::Polygon_mesh_processing;
using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using SM = CGAL::Surface_mesh<K::Point_3>;
using FaceIds = SM::Property_map<SM::Face_index, std::int64_t>;

struct Manifold::Data {
  // The points and triangles, shared with the surface they were made from, with its
  // edge table once built.
  Surface surface;
  std::vector<std::int64_t> origin;  // per triangle its original id, −1 for none
  Status status = Status::NoError;
  std::int64_t original_id = -1;
  Eigen::Vector3d low = Eigen::Vector3d::Zero(), high = Eigen::Vector3d::Zero();

  const PointArray& points() const { return surface.points(); }
  const TriangleArray& faces() const { return surface.faces(); }
};

namespace {

std::atomic<std::int64_t> next_original{1};

// The table with every fan of triangles around a vertex on a vertex of its own, when
// some vertex has more than one; none when every vertex has one fan.
std::optional<PinchSplit> pinch_split(const Surface& surface) {
  if (!has_pinched_vertices(surface.faces(), surface.edges())) return std::nullopt;
  PinchSplit split = split_pinched_vertices(surface.faces(), surface.vertex_count());
  if (split.origin.size() == surface.vertex_count()) return std::nullopt;
  return split;
}

std::shared_ptr<Manifold::Data> failed(Status status) {
  auto d = std::make_shared<Manifold::Data>();
  d->status = status;
  return d;
}

void set_box(Manifold::Data& d) {
  const TriangleArray& faces = d.faces();
  const PointArray& points = d.points();
  if (faces.rows() == 0) return;
  d.low.setConstant(std::numeric_limits<double>::infinity());
  d.high.setConstant(-std::numeric_limits<double>::infinity());
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    for (int j = 0; j < 3; ++j) {
      const Eigen::Vector3d p = points.row(faces(t, j)).transpose();
      d.low = d.low.cwiseMin(p);
      d.high = d.high.cwiseMax(p);
    }
}

// The solid as a CGAL surface with each face's original id; false when a face
// cannot be added (a vertex whose triangles do not form one fan).
bool to_surface(const Manifold::Data& d, SM& mesh, FaceIds& ids) {
  const PointArray& points = d.points();
  const TriangleArray& faces = d.faces();
  const Eigen::Index n = points.rows(), m = faces.rows();
  mesh.reserve(static_cast<SM::size_type>(n), static_cast<SM::size_type>(3 * m / 2),
               static_cast<SM::size_type>(m));
  for (Eigen::Index v = 0; v < n; ++v)
    mesh.add_vertex(K::Point_3(points(v, 0), points(v, 1), points(v, 2)));
  ids = mesh.add_property_map<SM::Face_index, std::int64_t>("f:origin", -1).first;
  for (Eigen::Index t = 0; t < m; ++t) {
    const SM::Face_index f =
        mesh.add_face(SM::Vertex_index(static_cast<SM::size_type>(faces(t, 0))),
                      SM::Vertex_index(static_cast<SM::size_type>(faces(t, 1))),
                      SM::Vertex_index(static_cast<SM::size_type>(faces(t, 2))));
    if (f == SM::null_face()) return false;
    ids[f] = d.origin[static_cast<std::size_t>(t)];
  }
  return true;
}

// The same surface built straight from the table, on every core; false when the
// table is not one closed surface: an edge without exactly two uses run in
// opposite directions, or a vertex whose triangles form more than one fan. The
// surface is numbered as adding the triangles one by one numbers it: vertex v and
// face t keep their ids, edge e is the e-th edge met in triangle order (corner 0
// to 1, 1 to 2, 2 to 0), its first halfedge runs as in the triangle that met it
// first, and a face's halfedge is the one from its corner 2 to its corner 0.
bool build_surface(const Manifold::Data& d, SM& mesh, FaceIds& ids) {
  const PointArray& points = d.points();
  const TriangleArray& faces = d.faces();
  const Eigen::Index n = points.rows(), m = faces.rows();
  const std::int64_t count = 3 * m;  // uses: 3 × triangle + corner slot
  // The surface's own edge table: built once per input, by whoever asked first.
  const EdgeUses& uses = d.surface.edges();
  // Each use's partner on its edge.
  ScratchArray<std::int64_t> mate(static_cast<std::size_t>(count));
  std::atomic<bool> sound{true};
  parallel_for(n, [&](std::int64_t begin, std::int64_t end) {
    bool ok = true;
    for_each_edge(
        uses,
        [&](std::int64_t, std::int64_t, std::int64_t first, std::int64_t uses_of_edge) {
          if (uses_of_edge != 2 || uses.reversed(first) == uses.reversed(first + 1)) {
            ok = false;
            return;
          }
          const std::int64_t a = uses.use(first), b = uses.use(first + 1);
          mate[a] = b;
          mate[b] = a;
        },
        begin, end);
    if (!ok) sound = false;
  });
  if (!sound) return false;
  // Edges numbered in the order of their first use.
  const auto first_use = [&](std::int64_t x) { return mate[x] > x; };
  std::vector<std::int64_t> before;
  number_in_blocks(count, first_use, before);
  ScratchArray<std::uint32_t> half(static_cast<std::size_t>(count));
  visit_in_blocks(count, first_use, before,
                  [&](std::int64_t x, std::int64_t e) { half[x] = static_cast<std::uint32_t>(2 * e); });
  parallel_for(count, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t x = begin; x < end; ++x)
      if (mate[x] < x) half[x] = half[mate[x]] + 1;
  });
  mesh.resize(static_cast<SM::size_type>(n), static_cast<SM::size_type>(count / 2), static_cast<SM::size_type>(m));
  ids = mesh.add_property_map<SM::Face_index, std::int64_t>("f:origin", -1).first;
  const auto h = [&](std::int64_t x) { return SM::Halfedge_index(half[x]); };
  parallel_for(m, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t t = begin; t < end; ++t) {
      const SM::Face_index f(static_cast<SM::size_type>(t));
      for (int j = 0; j < 3; ++j) {
        const std::int64_t x = 3 * t + j, next = 3 * t + (j + 1) % 3, prev = 3 * t + (j + 2) % 3;
        mesh.set_target(h(x), SM::Vertex_index(static_cast<SM::size_type>(faces(t, (j + 1) % 3))));
        mesh.set_face(h(x), f);
        mesh.set_next_only(h(x), h(next));
        mesh.set_prev_only(h(x), h(prev));
      }
      mesh.set_halfedge(f, h(3 * t + 2));
      ids[f] = d.origin[static_cast<std::size_t>(t)];
    }
  });
  parallel_for(n, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t v = begin; v < end; ++v)
      mesh.point(SM::Vertex_index(static_cast<SM::size_type>(v))) = K::Point_3(points(v, 0), points(v, 1), points(v, 2));
  });
  // Each vertex's halfedge: one that ends at it. The halfedges around it from
  // there must reach every triangle at it (one fan).
  std::vector<std::int32_t> degree(static_cast<std::size_t>(n), 0);
  for (std::int64_t x = 0; x < count; ++x) {
    const SM::Vertex_index v = mesh.target(h(x));
    mesh.set_halfedge(v, h(x));
    ++degree[v];
  }
  parallel_for(n, [&](std::int64_t begin, std::int64_t end) {
    bool ok = true;
    for (std::int64_t v = begin; v < end && ok; ++v) {
      const SM::Halfedge_index start = mesh.halfedge(SM::Vertex_index(static_cast<SM::size_type>(v)));
      if (start == SM::null_halfedge()) continue;
      std::int64_t around = 0;
      SM::Halfedge_index g = start;
      do {
        ++around;
        g = mesh.opposite(mesh.next(g));
      } while (g != start && around <= degree[v]);
      ok = around == degree[v];
    }
    if (!ok) sound = false;
  });
  return sound;
}

// The surface of a solid: built straight from its table, or, for the rare table
// that is not one closed surface of one fan per vertex (a solid that came out of
// corefinement pinched at a vertex), added face by face as CGAL takes it.
bool cgal_surface_of(const Manifold::Data& d, SM& mesh, FaceIds& ids) {
  if (build_surface(d, mesh, ids)) return true;
  mesh.clear();
  return to_surface(d, mesh, ids);
}

// The solid of a surface's live elements, renumbered in order (a surface cut in
// place keeps its removed elements until collected), on every core.
std::shared_ptr<Manifold::Data> from_surface(const SM& mesh, const FaceIds& ids) {
  auto d = std::make_shared<Manifold::Data>();
  const std::int64_t nv = mesh.num_vertices(), nf = mesh.num_faces();
  const auto vertex_live = [&](std::int64_t v) { return !mesh.is_removed(SM::Vertex_index(static_cast<SM::size_type>(v))); };
  const auto face_live = [&](std::int64_t f) { return !mesh.is_removed(SM::Face_index(static_cast<SM::size_type>(f))); };
  std::vector<std::int64_t> vertices_before, faces_before;
  // Live elements numbered in order.
  number_in_blocks(nv, vertex_live, vertices_before);
  number_in_blocks(nf, face_live, faces_before);
  ScratchArray<std::int64_t> index(static_cast<std::size_t>(nv));
  PointArray points;
  resize_for_fill(points, vertices_before.back(), std::int64_t{3});
  visit_in_blocks(nv, vertex_live, vertices_before, [&](std::int64_t v, std::int64_t k) {
    const K::Point_3& p = mesh.point(SM::Vertex_index(static_cast<SM::size_type>(v)));
    points.row(k) << p.x(), p.y(), p.z();
    index[v] = k;
  });
  TriangleArray faces;
  resize_for_fill(faces, faces_before.back(), std::int64_t{3});
  d->origin.resize(static_cast<std::size_t>(faces_before.back()));
  visit_in_blocks(nf, face_live, faces_before, [&](std::int64_t i, std::int64_t t) {
    const SM::Face_index f(static_cast<SM::size_type>(i));
    SM::Halfedge_index h = mesh.halfedge(f);
    for (int j = 0; j < 3; ++j, h = mesh.next(h)) faces(t, j) = index[mesh.target(h)];
    d->origin[static_cast<std::size_t>(t)] = ids[f];
  });
  d->surface = Surface(std::move(points), std::move(faces));
  set_box(*d);
  return d;
}

// Carries each face's original id through corefinement: split faces hand theirs
// to their pieces, copied faces to their copies.
struct Provenance : PMP::Corefinement::Default_visitor<SM> {
  std::vector<std::pair<const SM*, FaceIds>> maps;
  std::shared_ptr<std::int64_t> pending = std::make_shared<std::int64_t>(-1);

  FaceIds& of(const SM& mesh) {
    for (auto& [m, ids] : maps)
      if (m == &mesh) return ids;
    return maps.front().second;  // never reached: every mesh is registered
  }
  void before_subface_creations(SM::Face_index f, SM& mesh) { *pending = of(mesh)[f]; }
  void after_subface_created(SM::Face_index f, SM& mesh) { of(mesh)[f] = *pending; }
  void after_face_copy(SM::Face_index from, const SM& source, SM::Face_index to, SM& target) {
    of(target)[to] = of(source)[from];
  }
};

std::shared_ptr<const Manifold::Data> joined(const Manifold::Data& a, const Manifold::Data& b) {
  auto d = std::make_shared<Manifold::Data>();
  const Eigen::Index na = a.points().rows();
  PointArray points(na + b.points().rows(), 3);
  points.topRows(na) = a.points();
  points.bottomRows(b.points().rows()) = b.points();
  TriangleArray faces(a.faces().rows() + b.faces().rows(), 3);
  faces.topRows(a.faces().rows()) = a.faces();
  faces.bottomRows(b.faces().rows()) = b.faces().array() + na;
  d->surface = Surface(std::move(points), std::move(faces));
  d->origin = a.origin;
  d->origin.insert(d->origin.end(), b.origin.begin(), b.origin.end());
  set_box(*d);
  return d;
}

bool boxes_apart(const Manifold::Data& a, const Manifold::Data& b) {
  for (int c = 0; c < 3; ++c)
    if (a.high[c] < b.low[c] || b.high[c] < a.low[c]) return true;
  return false;
}

std::shared_ptr<const Manifold::Data> binary(const std::shared_ptr<const Manifold::Data>& a,
                                             const std::shared_ptr<const Manifold::Data>& b,
                                             OpType op, InputCheck check) {
  if (a->status != Status::NoError) return failed(a->status);
  if (b->status != Status::NoError) return failed(b->status);
  const bool a_empty = a->faces().rows() == 0, b_empty = b->faces().rows() == 0;
  // Solids whose boxes do not meet need no corefinement.
  if (a_empty || b_empty || boxes_apart(*a, *b)) {
    switch (op) {
      case OpType::Add:
        if (a_empty) return b;
        if (b_empty) return a;
        return joined(*a, *b);
      case OpType::Subtract:
        return a;
      case OpType::Intersect:
        return failed(Status::NoError);
    }
  }
  SM first, second;
  FaceIds first_ids, second_ids;
  // The two conversions are independent: B's runs on a thread of its own.
  bool second_ok = false;
  std::thread convert([&] { second_ok = cgal_surface_of(*b, second, second_ids); });
  const bool first_ok = cgal_surface_of(*a, first, first_ids);
  convert.join();
  if (!first_ok || !second_ok) return failed(Status::NotManifold);
  // The result is made inside A's surface: A's faces that stay are kept where
  // they are instead of being copied into a third surface.
  Provenance visitor;
  visitor.maps = {{&first, first_ids}, {&second, second_ids}};
  bool ok = false;
  try {
    const auto np = CGAL::parameters::visitor(visitor).throw_on_self_intersection(check == InputCheck::Kernel);
    switch (op) {
      case OpType::Add:
        ok = PMP::corefine_and_compute_union(first, second, first, np);
        break;
      case OpType::Subtract:
        ok = PMP::corefine_and_compute_difference(first, second, first, np);
        break;
      case OpType::Intersect:
        ok = PMP::corefine_and_compute_intersection(first, second, first, np);
        break;
    }
  } catch (const PMP::Corefinement::Self_intersection_exception&) {
    return failed(Status::SelfIntersection);
  }
  if (!ok) return failed(Status::NonManifoldResult);
  return from_surface(first, first_ids);
}

std::shared_ptr<const Manifold::Data> tree(const std::vector<std::shared_ptr<const Manifold::Data>>& s,
                                           std::size_t begin, std::size_t end, OpType op, InputCheck check) {
  if (end - begin == 1) return s[begin];
  const std::size_t middle = begin + (end - begin) / 2;
  return binary(tree(s, begin, middle, op, check), tree(s, middle, end, op, check), op, check);
}

// ---- exact predicates --------------------------------------------------------------

using P3 = K::Point_3;
using P2 = K::Point_2;
// Exact rational coordinates, for the rare contacts that the signs alone leave open.
using Exact = CGAL::Simple_cartesian<CGAL::Gmpq>;

P3 point_of(const Eigen::Vector3d& v) { return P3(v.x(), v.y(), v.z()); }

int sign_of(CGAL::Orientation o) { return o == CGAL::POSITIVE ? 1 : (o == CGAL::NEGATIVE ? -1 : 0); }

bool on_both_sides(const int side[3]) {
  return (side[0] > 0 || side[1] > 0 || side[2] > 0) && (side[0] < 0 || side[1] < 0 || side[2] < 0);
}

bool corner_of(const P3& p, const P3 t[3]) { return p == t[0] || p == t[1] || p == t[2]; }

// Whether the segment p q, whose ends lie strictly on opposite sides of t's plane,
// passes through the inside of t. A line through t's edge or corner sets `contact`.
bool segment_through(const P3& p, const P3& q, const P3 t[3], bool& contact) {
  const int o0 = sign_of(CGAL::orientation(p, q, t[0], t[1]));
  const int o1 = sign_of(CGAL::orientation(p, q, t[1], t[2]));
  const int o2 = sign_of(CGAL::orientation(p, q, t[2], t[0]));
  if ((o0 > 0 || o1 > 0 || o2 > 0) && (o0 < 0 || o1 < 0 || o2 < 0)) return false;
  if (o0 == 0 || o1 == 0 || o2 == 0) {
    contact = true;
    return false;
  }
  return true;
}

// Two proper triangles in one plane share area unless an edge line of one has the
// whole other triangle on its outer side, touching included (two convex polygons
// with disjoint insides are always parted along an edge of one of them). The plane
// is seen along a coordinate axis that keeps the triangles proper; dropping a
// coordinate is exact.
bool coplanar_overlap(const P3 a[3], const P3 b[3]) {
  P2 pa[3], pb[3];
  int sa = 0;
  for (int axis = 0; axis < 3 && sa == 0; ++axis) {
    const int x = axis == 0 ? 1 : 0, y = axis == 2 ? 1 : 2;
    for (int k = 0; k < 3; ++k) {
      pa[k] = P2(a[k][x], a[k][y]);
      pb[k] = P2(b[k][x], b[k][y]);
    }
    sa = sign_of(CGAL::orientation(pa[0], pa[1], pa[2]));
  }
  const int sb = sign_of(CGAL::orientation(pb[0], pb[1], pb[2]));
  if (sa == 0 || sb == 0) return false;
  const auto parted = [](const P2 s[3], int turn, const P2 t[3]) {
    for (int k = 0; k < 3; ++k) {
      const P2& p = s[k];
      const P2& q = s[k == 2 ? 0 : k + 1];
      bool outside = true;
      for (int j = 0; j < 3 && outside; ++j) outside = sign_of(CGAL::orientation(p, q, t[j])) * turn <= 0;
      if (outside) return true;
    }
    return false;
  };
  return !parted(pa, sa, pb) && !parted(pb, sb, pa);
}

// Whether the point, known to lie in the closed triangle, lies off its edges.
bool strictly_inside(const Exact::Triangle_3& t, const Exact::Point_3& p) {
  return !CGAL::collinear(t[0], t[1], p) && !CGAL::collinear(t[1], t[2], p) &&
         !CGAL::collinear(t[2], t[0], p);
}

// The exact answer for proper triangles in different planes whose contact the
// signs could not settle: their intersection, built in rational numbers, is a
// segment through both insides.
bool exact_cross(const Eigen::Vector3d a[3], const Eigen::Vector3d b[3]) {
  const auto exact = [](const Eigen::Vector3d& v) { return Exact::Point_3(v.x(), v.y(), v.z()); };
  const Exact::Triangle_3 ta(exact(a[0]), exact(a[1]), exact(a[2]));
  const Exact::Triangle_3 tb(exact(b[0]), exact(b[1]), exact(b[2]));
  const auto hit = CGAL::intersection(ta, tb);
  if (!hit) return false;
  if (const Exact::Segment_3* s = boost::get<Exact::Segment_3>(&*hit)) {
    const Exact::Point_3 middle = CGAL::midpoint(s->source(), s->target());
    return strictly_inside(ta, middle) && strictly_inside(tb, middle);
  }
  return boost::get<Exact::Point_3>(&*hit) == nullptr;
}

}  // namespace

bool collinear(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c) {
  return CGAL::collinear(point_of(a), point_of(b), point_of(c));
}

// For proper triangles in different planes: the insides can meet only when each
// triangle has corners strictly on both sides of the other's plane. Then each
// meets the planes' common line in a segment through its inside, and the insides
// meet where these segments overlap; an overlap ends where an edge of one passes
// through the inside of the other, unless the ends coincide at a contact (a
// corner on the other's plane that is not a shared corner, or a line through an
// edge), which the exact construction settles.
bool triangles_cross(const Eigen::Vector3d a[3], const Eigen::Vector3d b[3]) {
  const P3 pa[3] = {point_of(a[0]), point_of(a[1]), point_of(a[2])};
  const P3 pb[3] = {point_of(b[0]), point_of(b[1]), point_of(b[2])};
  const bool flat_a = CGAL::collinear(pa[0], pa[1], pa[2]);
  const bool flat_b = CGAL::collinear(pb[0], pb[1], pb[2]);
  if (flat_a && flat_b) return false;
  if (flat_a || flat_b) {
    const P3* s = flat_a ? pa : pb;
    const P3* t = flat_a ? pb : pa;
    int side[3];
    for (int k = 0; k < 3; ++k) side[k] = sign_of(CGAL::orientation(t[0], t[1], t[2], s[k]));
    bool contact = false;
    for (int k = 0; k < 3; ++k) {
      const int l = k == 2 ? 0 : k + 1;
      if (side[k] * side[l] < 0 && segment_through(s[k], s[l], t, contact)) return true;
    }
    return false;
  }
  int ob[3], oa[3];
  for (int j = 0; j < 3; ++j) ob[j] = sign_of(CGAL::orientation(pa[0], pa[1], pa[2], pb[j]));
  if (ob[0] == 0 && ob[1] == 0 && ob[2] == 0) return coplanar_overlap(pa, pb);
  if (!on_both_sides(ob)) return false;
  for (int i = 0; i < 3; ++i) oa[i] = sign_of(CGAL::orientation(pb[0], pb[1], pb[2], pa[i]));
  if (!on_both_sides(oa)) return false;
  bool contact = false;
  for (int k = 0; k < 3; ++k) {
    contact = contact || (oa[k] == 0 && !corner_of(pa[k], pb)) || (ob[k] == 0 && !corner_of(pb[k], pa));
  }
  for (int k = 0; k < 3; ++k) {
    const int l = k == 2 ? 0 : k + 1;
    if (oa[k] * oa[l] < 0 && segment_through(pa[k], pa[l], pb, contact)) return true;
    if (ob[k] * ob[l] < 0 && segment_through(pb[k], pb[l], pa, contact)) return true;
  }
  return contact && exact_cross(a, b);
}

std::vector<std::pair<std::int64_t, std::int64_t>> kernel_self_intersections(
    const PointArray& points, const TriangleArray& triangles) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  Manifold::Data d;
  d.surface = Surface(points, triangles);
  d.origin.assign(static_cast<std::size_t>(triangles.rows()), -1);
  SM mesh;
  FaceIds ids;
  if (!to_surface(d, mesh, ids)) return out;
  std::vector<std::pair<SM::Face_index, SM::Face_index>> pairs;
  PMP::self_intersections(mesh, std::back_inserter(pairs));
  for (const auto& [f, g] : pairs) out.emplace_back(std::int64_t(f.idx()), std::int64_t(g.idx()));
  return out;
}

std::string status_name(Status status) {
  switch (status) {
    case Status::NoError: return "NoError";
    case Status::NonFiniteVertex: return "NonFiniteVertex";
    case Status::NotManifold: return "NotManifold";
    case Status::VertexOutOfBounds: return "VertexOutOfBounds";
    case Status::SelfIntersection: return "SelfIntersection";
    case Status::NonManifoldResult: return "NonManifoldResult";
  }
  return "Unknown";
}

Manifold::Manifold() : data_(failed(Status::NoError)) {}

Manifold::Manifold(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

Manifold::Manifold(const PointArray& points, const TriangleArray& triangles)
    : Manifold(Surface(points, triangles)) {}

Manifold::Manifold(const Surface& surface) {
  const PointArray& points = surface.points();
  const TriangleArray& triangles = surface.faces();
  if (!points.allFinite()) {
    data_ = failed(Status::NonFiniteVertex);
    return;
  }
  const std::int64_t n = points.rows();
  if (triangles.size() > 0 && (triangles.minCoeff() < 0 || triangles.maxCoeff() >= n)) {
    data_ = failed(Status::VertexOutOfBounds);
    return;
  }
  // The surface's edge statistics, as its checks already counted them.
  const EdgeStats& stats = surface.edge_stats();
  if (stats.boundary.rows() > 0 || stats.non_manifold > 0 || !stats.consistent) {
    data_ = failed(Status::NotManifold);
    return;
  }
  for (Eigen::Index t = 0; t < triangles.rows(); ++t)
    if (triangles(t, 0) == triangles(t, 1) || triangles(t, 1) == triangles(t, 2) ||
        triangles(t, 0) == triangles(t, 2)) {
      data_ = failed(Status::NotManifold);
      return;
    }
  auto d = std::make_shared<Data>();
  // Shells that touch at a corner (or cones meeting at a tip) share a vertex that
  // a surface of half-edges cannot hold twice: each fan gets its own copy.
  if (std::optional<PinchSplit> split = pinch_split(surface)) {
    PointArray copies(split->origin.size(), 3);
    for (Eigen::Index v = 0; v < split->origin.size(); ++v) copies.row(v) = points.row(split->origin[v]);
    d->surface = Surface(std::move(copies), std::move(split->faces));
  } else {
    // The solid holds the surface itself: no copy, and its edge table serves again.
    d->surface = surface;
  }
  d->origin.assign(static_cast<std::size_t>(triangles.rows()), -1);
  set_box(*d);
  data_ = std::move(d);
}

Status Manifold::status() const { return data_->status; }

Manifold Manifold::as_original() const& {
  if (data_->status != Status::NoError) return *this;
  auto d = std::make_shared<Data>(*data_);
  d->original_id = next_original.fetch_add(1);
  std::fill(d->origin.begin(), d->origin.end(), d->original_id);
  return Manifold(std::move(d));
}

Manifold Manifold::as_original() && {
  if (data_->status != Status::NoError || data_.use_count() != 1) return std::as_const(*this).as_original();
  // Every Data is made non-const, so the sole owner may move its arrays on.
  auto d = std::make_shared<Data>(std::move(const_cast<Data&>(*data_)));
  data_ = failed(Status::NoError);
  d->original_id = next_original.fetch_add(1);
  std::fill(d->origin.begin(), d->origin.end(), d->original_id);
  return Manifold(std::move(d));
}

std::int64_t Manifold::original_id() const { return data_->original_id; }

// About the solid's own centre (part by part where its parts lie far apart), so
// that a solid far from the origin, or a small one beside a large, keeps its
// precision.
double Manifold::volume() const { return data_->surface.volume(); }

double Manifold::surface_area() const { return tovrik::surface_area(data_->points(), data_->faces()); }

bool Manifold::is_empty() const { return data_->faces().rows() == 0; }

std::int64_t Manifold::num_tri() const { return data_->faces().rows(); }

const Surface& Manifold::surface() const { return data_->surface; }

namespace {

// The solid's triangles grouped by original id (stable, so each run keeps its
// order): a counting sort over the few ids a solid holds.
std::vector<std::int64_t> grouped_order(const std::vector<std::int64_t>& origin) {
  const auto m = static_cast<std::int64_t>(origin.size());
  std::vector<std::int64_t> order(static_cast<std::size_t>(m));
  std::vector<std::int64_t> distinct;
  for (std::int64_t id : origin)
    if (std::find(distinct.begin(), distinct.end(), id) == distinct.end()) {
      distinct.push_back(id);
      if (distinct.size() > 64) break;
    }
  if (distinct.size() > 64) {
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t x, std::int64_t y) { return origin[x] < origin[y]; });
    return order;
  }
  std::sort(distinct.begin(), distinct.end());
  std::vector<std::int64_t> at(distinct.size() + 1, 0);
  std::vector<std::uint8_t> bucket(static_cast<std::size_t>(m));
  for (std::int64_t t = 0; t < m; ++t) {
    const auto k = std::lower_bound(distinct.begin(), distinct.end(), origin[t]) - distinct.begin();
    bucket[t] = static_cast<std::uint8_t>(k);
    ++at[k + 1];
  }
  for (std::size_t k = 0; k + 1 < at.size(); ++k) at[k + 1] += at[k];
  for (std::int64_t t = 0; t < m; ++t) order[at[bucket[t]]++] = t;
  return order;
}

}  // namespace

Runs Manifold::runs() const {
  Runs out;
  const Data& d = *data_;
  const std::vector<std::int64_t> order = grouped_order(d.origin);
  const auto m = static_cast<std::int64_t>(order.size());
  bool in_order = true;
  for (std::int64_t i = 0; i < m && in_order; ++i) in_order = order[static_cast<std::size_t>(i)] == i;
  if (in_order) {
    out.surface = d.surface;
  } else {
    const TriangleArray& faces = d.faces();
    TriangleArray grouped;
    resize_for_fill(grouped, m, std::int64_t{3});
    parallel_for(m, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t i = begin; i < end; ++i) grouped.row(i) = faces.row(order[static_cast<std::size_t>(i)]);
    });
    // The same points, shared: only the triangles' order differs.
    out.surface = d.surface.with_faces(std::move(grouped));
  }
  for (std::int64_t i = 0; i < m; ++i) {
    const std::int64_t t = order[static_cast<std::size_t>(i)];
    if (i == 0 || d.origin[t] != d.origin[order[static_cast<std::size_t>(i - 1)]]) {
      out.start.push_back(i);
      out.original_id.push_back(d.origin[t]);
    }
  }
  out.start.push_back(m);
  return out;
}

MeshGL64 Manifold::get_mesh_gl64() const {
  MeshGL64 out;
  const Runs r = runs();
  const Eigen::Index m = r.surface.triangle_count();
  out.vert_properties = r.surface.points();
  out.tri_verts = r.surface.faces().cast<std::uint64_t>();
  for (std::size_t k = 0; k + 1 < r.start.size(); ++k) {
    out.run_index.push_back(static_cast<std::uint64_t>(3 * r.start[k]));
    out.run_original_id.push_back(r.original_id[k]);
  }
  out.run_index.push_back(static_cast<std::uint64_t>(3 * m));
  return out;
}

Manifold Manifold::batch_boolean(const std::vector<Manifold>& solids, OpType op, InputCheck check) {
  if (solids.empty()) return Manifold();
  std::vector<std::shared_ptr<const Data>> all;
  for (const Manifold& s : solids) all.push_back(s.data_);
  if (op == OpType::Subtract) {
    if (all.size() == 1) return Manifold(all.front());
    const auto rest = tree(all, 1, all.size(), OpType::Add, check);
    return Manifold(binary(all.front(), rest, OpType::Subtract, check));
  }
  return Manifold(tree(all, 0, all.size(), op, check));
}

Manifold Manifold::compose(const std::vector<Manifold>& solids) {
  std::shared_ptr<const Data> out = failed(Status::NoError);
  for (const Manifold& s : solids) {
    if (s.status() != Status::NoError) return Manifold(failed(s.status()));
    if (s.is_empty()) continue;
    out = out->faces().rows() == 0 ? s.data_ : joined(*out, *s.data_);
  }
  return Manifold(out);
}

}  // namespace tovrik::kernel
