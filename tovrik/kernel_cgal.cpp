#include "tovrik/kernel_cgal_internal.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Gmpq.h>
#include <CGAL/Intersections_3/Triangle_3_Triangle_3.h>
#include <CGAL/Polygon_mesh_processing/corefinement.h>
#include <CGAL/Simple_cartesian.h>
#include <CGAL/Surface_mesh.h>

#include "tovrik/parallel.h"
#include "tovrik/scratch.h"
#include "tovrik/topology.h"
#include "tovrik/union_find.h"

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
  // Known to have one fan of triangles around every vertex (false: not known).
  bool one_fan = false;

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
  d->one_fan = a.one_fan && b.one_fan;
  set_box(*d);
  return d;
}

bool boxes_apart(const Manifold::Data& a, const Manifold::Data& b) {
  for (int c = 0; c < 3; ++c)
    if (a.high[c] < b.low[c] || b.high[c] < a.low[c]) return true;
  return false;
}

// The solid's triangles grouped by original id (below).
std::vector<std::int64_t> grouped_order(const std::vector<std::int64_t>& origin);

// ---- corefinement of the triangles near the other solid ---------------------------
//
// Corefinement cuts only the triangles whose boxes meet a box of the other solid's
// triangles; every other triangle of both solids is kept or dropped whole. Most of
// the full call's time goes to finding those few triangles among all of them (one
// serial box search over every triangle and edge of both surfaces) and to building
// and rewriting whole surfaces. Here the triangles near the other solid are found on
// every core, only they go to CGAL's corefinement, and the patches between the
// intersection curves are classified at their intersection edges with the exact
// predicate the full call uses there.
//
// The pieces keep the order of the solids' own vertices, triangles and edges (edges
// numbered as the full call's surfaces number them). Corefinement meets the same
// pairs of edges and triangles, makes the same intersection points and cuts each
// triangle as the full call does, so the result holds the full call's triangles
// and points; the order in which it finds them follows its box search (in both
// calls), so the result numbers them itself, the same way each time. Every other
// case leaves the answer to the full call: triangles that share a plane, surfaces
// that touch along an intersection edge or at a point, an intersection curve that
// ends, a patch that no intersection curve bounds (a shell away from the other
// solid), a solid with a vertex of several fans, a self-intersection test that
// fails.

using EK = CGAL::Exact_predicates_exact_constructions_kernel;

// Thrown where the local corefinement leaves the answer to the full call.
struct Undecided {};

// The closed box of a triangle's corners.
struct Box3 {
  double lo[3], hi[3];
};

bool boxes_meet(const Box3& a, const Box3& b) {
  for (int c = 0; c < 3; ++c)
    if (a.hi[c] < b.lo[c] || b.hi[c] < a.lo[c]) return false;
  return true;
}

void triangle_boxes(const Manifold::Data& d, ScratchArray<Box3>& boxes) {
  const PointArray& p = d.points();
  const TriangleArray& f = d.faces();
  ScratchArray<Box3>(static_cast<std::size_t>(f.rows())).swap(boxes);
  parallel_for(f.rows(), [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t t = begin; t < end; ++t)
      for (int c = 0; c < 3; ++c) {
        const double x = p(f(t, 0), c), y = p(f(t, 1), c), z = p(f(t, 2), c);
        boxes[t].lo[c] = std::min({x, y, z});
        boxes[t].hi[c] = std::max({x, y, z});
      }
  });
}

// Flags the triangles of each solid whose boxes meet the box of some triangle of the
// other, touching counted as meeting (as corefinement's own box search counts it):
// no other triangle can be cut. B's boxes go into a grid over the region where the
// two solids' boxes meet, and each box of A looks in the cells it covers, on every
// core. Cells are numbered by rounding down, so boxes that meet share a cell.
void near_triangles(const Manifold::Data& a, const Manifold::Data& b, std::vector<char>& near_a,
                    std::vector<char>& near_b) {
  ScratchArray<Box3> box_a, box_b;
  triangle_boxes(a, box_a);
  triangle_boxes(b, box_b);
  near_a.assign(box_a.size(), 0);
  near_b.assign(box_b.size(), 0);
  Box3 region;
  for (int c = 0; c < 3; ++c) {
    region.lo[c] = std::max(a.low[c], b.low[c]);
    region.hi[c] = std::min(a.high[c], b.high[c]);
  }
  std::vector<std::int64_t> inside;
  for (std::size_t t = 0; t < box_b.size(); ++t)
    if (boxes_meet(box_b[t], region)) inside.push_back(static_cast<std::int64_t>(t));
  if (inside.empty()) return;
  // Cells about twice the mean size of B's triangles there, and not many more cells
  // than triangles.
  double mean = 0.0;
  for (std::int64_t t : inside) {
    double side = 0.0;
    for (int c = 0; c < 3; ++c) side = std::max(side, box_b[t].hi[c] - box_b[t].lo[c]);
    mean += side;
  }
  mean /= static_cast<double>(inside.size());
  double span[3], largest = 0.0;
  for (int c = 0; c < 3; ++c) largest = std::max(largest, span[c] = region.hi[c] - region.lo[c]);
  double cell = 2.0 * mean;
  if (!(cell > 0.0)) cell = largest > 0.0 ? largest : 1.0;
  std::int64_t n[3];
  const double limit = 2.0 * static_cast<double>(inside.size()) + 64.0;
  for (;;) {
    double cells = 1.0;
    for (int c = 0; c < 3; ++c) cells *= static_cast<double>(n[c] = std::max<std::int64_t>(1, static_cast<std::int64_t>(span[c] / cell) + 1));
    if (cells <= limit) break;
    cell *= std::cbrt(cells / limit) * 1.01;
  }
  const auto at = [&](double x, int c) {
    const double u = (x - region.lo[c]) / cell;
    return u <= 0.0 ? std::int64_t{0} : std::min<std::int64_t>(n[c] - 1, static_cast<std::int64_t>(u));
  };
  const auto range = [&](const Box3& box, std::int64_t low[3], std::int64_t high[3]) {
    for (int c = 0; c < 3; ++c) {
      low[c] = at(box.lo[c], c);
      high[c] = at(box.hi[c], c);
    }
  };
  const auto each_cell = [&](const Box3& box, auto&& f) {
    std::int64_t low[3], high[3];
    range(box, low, high);
    for (std::int64_t i = low[0]; i <= high[0]; ++i)
      for (std::int64_t j = low[1]; j <= high[1]; ++j)
        for (std::int64_t k = low[2]; k <= high[2]; ++k) f((i * n[1] + j) * n[2] + k);
  };
  const std::int64_t cells = n[0] * n[1] * n[2];
  std::vector<std::int64_t> start(static_cast<std::size_t>(cells + 1), 0);
  const auto count = static_cast<std::int64_t>(inside.size());
  parallel_for(count, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i)
      each_cell(box_b[inside[i]], [&](std::int64_t cell_id) {
        std::atomic_ref<std::int64_t>(start[cell_id + 1]).fetch_add(1, std::memory_order_relaxed);
      });
  });
  for (std::int64_t c = 0; c < cells; ++c) start[c + 1] += start[c];
  ScratchArray<std::int64_t> entries(static_cast<std::size_t>(start[cells]));
  std::vector<std::int64_t> cursor(start.begin(), start.end() - 1);
  parallel_for(count, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i)
      each_cell(box_b[inside[i]], [&](std::int64_t cell_id) {
        entries[std::atomic_ref<std::int64_t>(cursor[cell_id]).fetch_add(1, std::memory_order_relaxed)] = inside[i];
      });
  });
  parallel_for(static_cast<std::int64_t>(box_a.size()), [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t t = begin; t < end; ++t) {
      const Box3& box = box_a[t];
      if (!boxes_meet(box, region)) continue;
      each_cell(box, [&](std::int64_t cell_id) {
        for (std::int64_t s = start[cell_id]; s < start[cell_id + 1]; ++s)
          if (boxes_meet(box, box_b[entries[s]])) {
            near_a[t] = 1;
            std::atomic_ref<char>(near_b[entries[s]]).store(1, std::memory_order_relaxed);
          }
      });
    }
  });
}

// Adds to the flagged triangles every triangle around a vertex where the flagged ones
// form more than one run, so that the flagged triangles make a surface with one fan,
// or one run of a fan, at every vertex (which a CGAL surface can hold). The solid has
// one fan around each vertex, so the runs at a vertex are its flagged triangles less
// the edges at it between two flagged ones, unless all of them are flagged. False
// when a few rounds do not settle it.
bool whole_runs(const Manifold::Data& d, std::vector<char>& near) {
  const TriangleArray& f = d.faces();
  const std::int64_t n = d.points().rows(), m = f.rows();
  for (int round = 0; round < 8; ++round) {
    std::vector<std::int64_t> rows;
    for (std::int64_t t = 0; t < m; ++t)
      if (near[t]) rows.push_back(t);
    std::vector<std::int32_t> flagged(static_cast<std::size_t>(n), 0), joined(static_cast<std::size_t>(n), 0),
        degree(static_cast<std::size_t>(n), 0);
    std::vector<std::uint64_t> keys;
    keys.reserve(3 * rows.size());
    for (std::int64_t t : rows)
      for (int j = 0; j < 3; ++j) {
        const auto u = static_cast<std::uint64_t>(f(t, j)), w = static_cast<std::uint64_t>(f(t, (j + 1) % 3));
        ++flagged[u];
        keys.push_back(std::min(u, w) << 32 | std::max(u, w));
      }
    std::sort(keys.begin(), keys.end());
    for (std::size_t i = 0; i + 1 < keys.size(); ++i)
      if (keys[i] == keys[i + 1]) {
        ++joined[keys[i] >> 32];
        ++joined[keys[i] & 0xffffffffu];
      }
    parallel_for(m, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t t = begin; t < end; ++t)
        for (int j = 0; j < 3; ++j)
          if (flagged[f(t, j)]) std::atomic_ref<std::int32_t>(degree[f(t, j)]).fetch_add(1, std::memory_order_relaxed);
    });
    std::vector<char> split(static_cast<std::size_t>(n), 0);
    bool any = false;
    for (std::int64_t t : rows)
      for (int j = 0; j < 3; ++j) {
        const std::int64_t v = f(t, j);
        if (flagged[v] < degree[v] && flagged[v] - joined[v] > 1) split[v] = 1, any = true;
      }
    if (!any) return true;
    parallel_for(m, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t t = begin; t < end; ++t)
        if (split[f(t, 0)] || split[f(t, 1)] || split[f(t, 2)]) near[t] = 1;
    });
  }
  return false;
}

// The flagged triangles of a solid as a surface of their own: the solid's vertices
// that they use, ascending, then its triangles, ascending, added one by one (which
// numbers edges and halfedges as the full call's surface numbers them).
struct Piece {
  SM mesh;
  std::vector<std::int64_t> vertex;  // per original vertex of the piece, the solid's
  FaceIds source;                    // per triangle the solid's triangle it was cut from
  SM::Property_map<SM::Edge_index, bool> cut;  // the intersection edges
};

bool make_piece(const Manifold::Data& d, const std::vector<char>& near, Piece& piece) {
  const PointArray& p = d.points();
  const TriangleArray& f = d.faces();
  const std::int64_t n = p.rows(), m = f.rows();
  std::vector<std::int32_t> index(static_cast<std::size_t>(n), -1);
  std::int64_t rows = 0;
  for (std::int64_t t = 0; t < m; ++t)
    if (near[t]) {
      ++rows;
      for (int j = 0; j < 3; ++j) index[f(t, j)] = 0;
    }
  for (std::int64_t v = 0; v < n; ++v)
    if (index[v] == 0) {
      index[v] = static_cast<std::int32_t>(piece.vertex.size());
      piece.vertex.push_back(v);
    }
  const auto nv = static_cast<SM::size_type>(piece.vertex.size());
  // Room for what corefinement adds: cut triangles come in a few pieces each.
  piece.mesh.reserve(4 * nv + 64, static_cast<SM::size_type>(12 * rows + 64), static_cast<SM::size_type>(8 * rows + 64));
  for (std::int64_t v : piece.vertex) piece.mesh.add_vertex(K::Point_3(p(v, 0), p(v, 1), p(v, 2)));
  piece.source = piece.mesh.add_property_map<SM::Face_index, std::int64_t>("f:source", -1).first;
  piece.cut = piece.mesh.add_property_map<SM::Edge_index, bool>("e:cut", false).first;
  for (std::int64_t t = 0; t < m; ++t) {
    if (!near[t]) continue;
    const SM::Face_index face = piece.mesh.add_face(SM::Vertex_index(static_cast<SM::size_type>(index[f(t, 0)])),
                                                    SM::Vertex_index(static_cast<SM::size_type>(index[f(t, 1)])),
                                                    SM::Vertex_index(static_cast<SM::size_type>(index[f(t, 2)])));
    if (face == SM::null_face()) return false;
    piece.source[face] = t;
  }
  return true;
}

// Where corefinement of two pieces found each intersection point, before any cut: a
// vertex of either piece that lies on the other surface, or else an edge of one
// piece and the triangle of the other that it passes through, or the edge of the
// other that it crosses (c then unused).
struct NodeSource {
  const SM* vertex_mesh;
  SM::Vertex_index vertex;  // the vertex it is, or none
  const SM* edge_mesh;
  SM::Vertex_index p, q;
  const SM* other_mesh;
  bool crosses_edge;
  SM::Vertex_index a, b, c;
};

// Carries each triangle's source through the cuts, records every intersection point
// and its vertex in both pieces, and gives up (Undecided) where triangles share a
// plane.
struct LocalCut : PMP::Corefinement::Default_visitor<SM> {
  struct State {
    const SM* first = nullptr;
    FaceIds first_source, second_source;
    std::int64_t pending = -1;
    std::vector<NodeSource> nodes;
    std::vector<SM::Vertex_index> in_first, in_second;
  };
  std::shared_ptr<State> s = std::make_shared<State>();

  FaceIds& source(const SM& mesh) const { return &mesh == s->first ? s->first_source : s->second_source; }
  void before_subface_creations(SM::Face_index f, SM& mesh) const { s->pending = source(mesh)[f]; }
  void after_subface_created(SM::Face_index f, SM& mesh) const { source(mesh)[f] = s->pending; }
  void start_handling_intersection_of_coplanar_faces(std::size_t count) const {
    if (count > 0) throw Undecided();
  }
  // Records the vertex a piece has at an intersection point.
  void at(std::size_t node, SM::Vertex_index v, const SM& mesh) const {
    std::vector<SM::Vertex_index>& in = &mesh == s->first ? s->in_first : s->in_second;
    if (in.size() <= node) in.resize(node + 1, SM::null_vertex());
    in[node] = v;
  }
  // An edge through a triangle, through an edge or through a corner of the other
  // piece; an end of the edge on the other piece is the intersection point itself.
  void intersection_point_detected(std::size_t node, int kind, SM::Halfedge_index edge, SM::Halfedge_index other,
                                   const SM& edge_mesh, const SM& other_mesh, bool target_on, bool source_on) const {
    if (node != s->nodes.size()) throw Undecided();
    NodeSource r{nullptr,    SM::null_vertex(),          &edge_mesh,
                 edge_mesh.source(edge), edge_mesh.target(edge), &other_mesh,
                 kind == PMP::Corefinement::ON_EDGE, other_mesh.source(other), other_mesh.target(other),
                 SM::null_vertex()};
    switch (kind) {
      case PMP::Corefinement::ON_FACE:
        r.c = other_mesh.target(other_mesh.next(other));
        break;
      case PMP::Corefinement::ON_EDGE:
        break;
      case PMP::Corefinement::ON_VERTEX:
        r.vertex_mesh = &other_mesh;
        r.vertex = other_mesh.target(other);
        at(node, r.vertex, other_mesh);
        break;
      default:
        throw Undecided();
    }
    if (target_on || source_on) {
      r.vertex_mesh = &edge_mesh;
      r.vertex = target_on ? r.q : r.p;
      at(node, r.vertex, edge_mesh);
    }
    s->nodes.push_back(r);
  }
  void new_vertex_added(std::size_t node, SM::Vertex_index v, const SM& mesh) const { at(node, v, mesh); }
};

// What a patch is, seen from the other solid.
enum Side : char { UNSEEN = 0, INSIDE = 1, OUTSIDE = 2 };

// The patches of one corefined solid: its triangles away from the other solid, and
// its piece's triangles, joined across every edge that is no intersection edge.
// Elements: the solid's vertices (every triangle around a vertex that is no
// intersection point lies in one patch), then the piece's triangles.
struct Patches {
  UnionFind sets;
  std::vector<char> side;

  Patches(const Manifold::Data& d, const std::vector<char>& near, const Piece& piece,
          const std::vector<std::int64_t>& node_of)
      : sets(d.points().rows() + static_cast<std::int64_t>(piece.mesh.num_faces())),
        side(static_cast<std::size_t>(sets.size()), UNSEEN) {
    const TriangleArray& f = d.faces();
    const std::int64_t n = d.points().rows();
    for (Eigen::Index t = 0; t < f.rows(); ++t)
      if (!near[t]) {
        sets.unite(f(t, 0), f(t, 1));
        sets.unite(f(t, 1), f(t, 2));
      }
    const SM& mesh = piece.mesh;
    for (const SM::Face_index face : mesh.faces())
      for (const SM::Vertex_index v : CGAL::vertices_around_face(mesh.halfedge(face), mesh))
        if (node_of[v] < 0) sets.unite(n + face.idx(), piece.vertex[v.idx()]);
    for (const SM::Edge_index e : mesh.edges()) {
      const SM::Halfedge_index h = mesh.halfedge(e);
      if (piece.cut[e] || mesh.is_border(h) || mesh.is_border(mesh.opposite(h))) continue;
      sets.unite(n + mesh.face(h).idx(), n + mesh.face(mesh.opposite(h)).idx());
    }
  }
  // Records the side of a piece triangle's patch; Undecided when it was seen on the
  // other side before.
  void see(std::int64_t element, Side s) {
    char& at = side[static_cast<std::size_t>(sets.find(element))];
    if (at != UNSEEN && at != s) throw Undecided();
    at = s;
  }
};

// The exact position of a piece vertex: its own point, or the exact intersection
// point it stands for.
EK::Point_3 exact_point(const SM& mesh, SM::Vertex_index v, const std::vector<std::int64_t>& node_of,
                        const std::vector<EK::Point_3>& exact) {
  if (node_of[v] >= 0) return exact[static_cast<std::size_t>(node_of[v])];
  const K::Point_3& p = mesh.point(v);
  return EK::Point_3(p.x(), p.y(), p.z());
}

// The result of the local corefinement: the patches each solid keeps (B's turned
// over for a difference), each intersection point one vertex that both share, and
// the triangles grouped by original id as runs() takes them; none when the result is
// not a closed, manifold, consistently wound surface. Undecided when some patch was
// not seen from the other solid (no intersection curve bounds it).
struct Kept {
  Kept(const Manifold::Data& d_, const std::vector<char>& near_, const Piece& piece_,
       const std::vector<std::int64_t>& node_of_, Patches& patches_, Side keep_, bool turn_)
      : d(d_), near(near_), piece(piece_), node_of(node_of_), patches(patches_), keep(keep_), turn(turn_) {}
  const Manifold::Data& d;
  const std::vector<char>& near;
  const Piece& piece;
  const std::vector<std::int64_t>& node_of;
  Patches& patches;
  Side keep;
  bool turn;
  // Filled by assembled: per element its patch's side, per solid vertex its number
  // in the result (−1: not kept), and the piece's triangles that are kept.
  std::vector<char> side;
  std::vector<std::int64_t> number;
  std::vector<SM::Face_index> piece_rows;
};

std::shared_ptr<Manifold::Data> assembled(Kept& a, Kept& b, const std::vector<SM::Vertex_index>& node_vertex,
                                          const std::vector<EK::Point_3>& exact) {
  const std::size_t nodes = node_vertex.size();
  std::vector<char> node_used(nodes, 0);
  for (Kept* part : {&a, &b}) {
    UnionFind& sets = part->patches.sets;
    part->side.resize(static_cast<std::size_t>(sets.size()));
    for (std::int64_t e = 0; e < sets.size(); ++e) part->side[e] = part->patches.side[sets.find(e)];
    const TriangleArray& f = part->d.faces();
    const std::int64_t n = part->d.points().rows();
    std::atomic<bool> unseen{false};
    std::vector<char> used(static_cast<std::size_t>(n), 0);
    parallel_for(f.rows(), [&](std::int64_t begin, std::int64_t end) {
      bool missing = false;
      for (std::int64_t t = begin; t < end; ++t) {
        if (part->near[t]) continue;
        const char side = part->side[f(t, 0)];
        missing = missing || side == UNSEEN;
        if (side == part->keep)
          for (int j = 0; j < 3; ++j) std::atomic_ref<char>(used[f(t, j)]).store(1, std::memory_order_relaxed);
      }
      if (missing) unseen = true;
    });
    const SM& mesh = part->piece.mesh;
    for (const SM::Face_index face : mesh.faces()) {
      const char side = part->side[n + face.idx()];
      if (side == UNSEEN) unseen = true;
      if (side != part->keep) continue;
      part->piece_rows.push_back(face);
      for (const SM::Vertex_index v : CGAL::vertices_around_face(mesh.halfedge(face), mesh)) {
        if (part->node_of[v] >= 0) node_used[part->node_of[v]] = 1;
        else used[part->piece.vertex[v.idx()]] = 1;
      }
    }
    if (unseen) throw Undecided();
    part->number.assign(static_cast<std::size_t>(n), -1);
    std::int64_t k = 0;
    for (std::int64_t v = 0; v < n; ++v)
      if (used[v]) part->number[v] = k++;
  }
  // The vertices: A's kept ones, the intersection points, B's kept ones. The points
  // are numbered by position (x, then y, then z; exactly where the rounded ones
  // tie), not in the order corefinement found them, which follows the addresses of
  // its box tables and so can change from one call to the next.
  const auto kept_count = [](const std::vector<std::int64_t>& number) {
    return static_cast<std::int64_t>(number.size() - std::count(number.begin(), number.end(), std::int64_t{-1}));
  };
  const std::int64_t count_a = kept_count(a.number);
  std::vector<std::size_t> used_nodes;
  for (std::size_t k = 0; k < nodes; ++k)
    if (node_used[k]) used_nodes.push_back(k);
  const auto position = [&](std::size_t k) {
    const K::Point_3& p = a.piece.mesh.point(node_vertex[k]);
    return std::array<double, 3>{p.x(), p.y(), p.z()};
  };
  std::sort(used_nodes.begin(), used_nodes.end(), [&](std::size_t i, std::size_t j) {
    const std::array<double, 3> p = position(i), q = position(j);
    if (p != q) return p < q;
    return CGAL::compare_xyz(exact[i], exact[j]) == CGAL::SMALLER;
  });
  std::vector<std::int64_t> node_number(nodes, -1);
  std::int64_t next = count_a;
  for (std::size_t k : used_nodes) node_number[k] = next++;
  const std::int64_t offset_b = next, count = offset_b + kept_count(b.number);
  PointArray points;
  resize_for_fill(points, count, std::int64_t{3});
  for (Kept* part : {&a, &b}) {
    const PointArray& p = part->d.points();
    const std::int64_t shift = part == &a ? 0 : offset_b;
    parallel_for(p.rows(), [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t v = begin; v < end; ++v)
        if (part->number[v] >= 0) points.row(shift + part->number[v]) = p.row(v);
    });
  }
  for (std::size_t k = 0; k < nodes; ++k)
    if (node_number[k] >= 0) {
      const K::Point_3& p = a.piece.mesh.point(node_vertex[k]);
      points.row(node_number[k]) << p.x(), p.y(), p.z();
    }
  // The triangles: per solid those away from the other one, then the piece's.
  struct Rows {
    std::vector<std::int64_t> before;
    std::int64_t start = 0;
  } rows[2];
  std::int64_t total = 0;
  Kept* parts[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    Kept& part = *parts[i];
    const TriangleArray& f = part.d.faces();
    number_in_blocks(f.rows(), [&](std::int64_t t) { return !part.near[t] && part.side[f(t, 0)] == part.keep; },
                     rows[i].before);
    rows[i].start = total;
    total += rows[i].before.back() + static_cast<std::int64_t>(part.piece_rows.size());
  }
  TriangleArray faces;
  resize_for_fill(faces, total, std::int64_t{3});
  std::vector<std::int64_t> origin(static_cast<std::size_t>(total));
  for (int i = 0; i < 2; ++i) {
    Kept& part = *parts[i];
    const TriangleArray& f = part.d.faces();
    const std::int64_t shift = i == 0 ? 0 : offset_b, at = rows[i].start;
    // Corner j of a kept triangle goes to slot j, or mirrored for a turned solid.
    const auto slot = [&](int j) { return part.turn ? 2 - j : j; };
    visit_in_blocks(
        f.rows(), [&](std::int64_t t) { return !part.near[t] && part.side[f(t, 0)] == part.keep; }, rows[i].before,
        [&](std::int64_t t, std::int64_t k) {
          for (int j = 0; j < 3; ++j) faces(at + k, slot(j)) = shift + part.number[f(t, j)];
          origin[static_cast<std::size_t>(at + k)] = part.d.origin[static_cast<std::size_t>(t)];
        });
    // The piece's triangles by the triangle they were cut from, then by corners; a
    // cut one from its lowest corner, an uncut one in its own order. (Corefinement
    // makes them in an order that follows that of the intersection points.)
    const SM& mesh = part.piece.mesh;
    const auto piece_vertices = static_cast<SM::size_type>(part.piece.vertex.size());
    std::vector<std::array<std::int64_t, 4>> cut;  // source, corners
    cut.reserve(part.piece_rows.size());
    for (const SM::Face_index face : part.piece_rows) {
      std::array<SM::Vertex_index, 3> v;
      int j = 0;
      bool whole = true;
      for (const SM::Vertex_index w : CGAL::vertices_around_face(mesh.halfedge(face), mesh)) {
        v[j++] = w;
        whole = whole && w.idx() < piece_vertices;
      }
      const std::int64_t t = part.piece.source[face];
      int first = 0;
      if (whole)
        while (first < 2 && part.piece.vertex[v[first].idx()] != f(t, 0)) ++first;
      std::array<std::int64_t, 4> row{t, 0, 0, 0};
      for (int c = 0; c < 3; ++c) {
        const SM::Vertex_index w = v[(first + c) % 3];
        const std::int64_t node = part.node_of[w];
        row[1 + slot(c)] = node >= 0 ? node_number[static_cast<std::size_t>(node)]
                                     : shift + part.number[part.piece.vertex[w.idx()]];
      }
      if (!whole) std::rotate(row.begin() + 1, std::min_element(row.begin() + 1, row.end()), row.end());
      cut.push_back(row);
    }
    std::sort(cut.begin(), cut.end());
    std::int64_t r = at + rows[i].before.back();
    for (const std::array<std::int64_t, 4>& row : cut) {
      faces.row(r) << row[1], row[2], row[3];
      origin[static_cast<std::size_t>(r++)] = part.d.origin[static_cast<std::size_t>(row[0])];
    }
  }
  // Grouped by original id, so that runs() shares this surface and its tables.
  const std::vector<std::int64_t> order = grouped_order(origin);
  bool in_order = true;
  for (std::int64_t i = 0; i < total && in_order; ++i) in_order = order[static_cast<std::size_t>(i)] == i;
  auto d = std::make_shared<Manifold::Data>();
  if (in_order) {
    d->origin = std::move(origin);
  } else {
    TriangleArray grouped;
    resize_for_fill(grouped, total, std::int64_t{3});
    d->origin.resize(static_cast<std::size_t>(total));
    parallel_for(total, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t i = begin; i < end; ++i) {
        grouped.row(i) = faces.row(order[static_cast<std::size_t>(i)]);
        d->origin[static_cast<std::size_t>(i)] = origin[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])];
      }
    });
    faces = std::move(grouped);
  }
  d->surface = Surface(std::move(points), std::move(faces));
  // The result's edge table, built here once, serves the mend of its seams as well.
  const EdgeStats& stats = d->surface.edge_stats();
  if (stats.boundary.rows() > 0 || stats.non_manifold > 0 || !stats.consistent) return nullptr;
  set_box(*d);
  return d;
}

std::shared_ptr<Manifold::Data> local_binary(const Manifold::Data& a, const Manifold::Data& b, OpType op,
                                             InputCheck check) {
  const std::int64_t ma = a.faces().rows(), mb = b.faces().rows();
  if (!a.one_fan && has_pinched_vertices(a.faces(), a.surface.edges())) return nullptr;
  if (!b.one_fan && has_pinched_vertices(b.faces(), b.surface.edges())) return nullptr;
  std::vector<char> near_a, near_b;
  near_triangles(a, b, near_a, near_b);
  const auto flagged = [](const std::vector<char>& v) { return std::count(v.begin(), v.end(), char{1}); };
  const std::int64_t ka = flagged(near_a), kb = flagged(near_b);
  // Nothing near (a shell inside the other solid, or apart from it): the full call
  // classifies whole shells. Most of both near: the full call is as quick.
  if (ka == 0 || kb == 0 || 2 * (ka + kb) > ma + mb) return nullptr;
  if (!whole_runs(a, near_a) || !whole_runs(b, near_b)) return nullptr;
  Piece first, second;
  if (!make_piece(a, near_a, first) || !make_piece(b, near_b, second)) return nullptr;
  LocalCut visitor;
  visitor.s->first = &first.mesh;
  visitor.s->first_source = first.source;
  visitor.s->second_source = second.source;
  try {
    PMP::corefine(first.mesh, second.mesh,
                  CGAL::parameters::visitor(visitor)
                      .edge_is_constrained_map(first.cut)
                      .throw_on_self_intersection(check == InputCheck::Kernel),
                  CGAL::parameters::edge_is_constrained_map(second.cut));
  } catch (const Undecided&) {
    return nullptr;
  } catch (const PMP::Corefinement::Self_intersection_exception&) {
    return nullptr;
  }
  try {
    const LocalCut::State& s = *visitor.s;
    const std::size_t nodes = s.nodes.size();
    if (nodes == 0 || s.in_first.size() != nodes || s.in_second.size() != nodes) return nullptr;
    std::vector<std::int64_t> node_of_first(first.mesh.num_vertices(), -1), node_of_second(second.mesh.num_vertices(), -1);
    for (std::size_t k = 0; k < nodes; ++k) {
      if (s.in_first[k] == SM::null_vertex() || s.in_second[k] == SM::null_vertex()) return nullptr;
      node_of_first[s.in_first[k]] = static_cast<std::int64_t>(k);
      node_of_second[s.in_second[k]] = static_cast<std::int64_t>(k);
    }
    // The exact intersection points: the vertex that lies on the other surface, or
    // the line of the edge met by the plane of the triangle or the other edge's line.
    std::vector<EK::Point_3> exact;
    exact.reserve(nodes);
    const auto to_exact = [](const SM& mesh, SM::Vertex_index v) {
      const K::Point_3& p = mesh.point(v);
      return EK::Point_3(p.x(), p.y(), p.z());
    };
    for (const NodeSource& r : s.nodes) {
      if (r.vertex != SM::null_vertex()) {
        exact.push_back(to_exact(*r.vertex_mesh, r.vertex));
        continue;
      }
      const EK::Point_3 p = to_exact(*r.edge_mesh, r.p), q = to_exact(*r.edge_mesh, r.q);
      if (!r.crosses_edge) {
        exact.push_back(EK::Construct_plane_line_intersection_point_3()(
            to_exact(*r.other_mesh, r.a), to_exact(*r.other_mesh, r.b), to_exact(*r.other_mesh, r.c), p, q));
        continue;
      }
      const auto hit = CGAL::intersection(EK::Line_3(p, q), EK::Line_3(to_exact(*r.other_mesh, r.a), to_exact(*r.other_mesh, r.b)));
      const EK::Point_3* point = hit ? boost::get<EK::Point_3>(&*hit) : nullptr;
      if (!point) return nullptr;
      exact.push_back(*point);
    }
    // Every intersection edge, found in both pieces by its two intersection points;
    // each point on exactly two of them (closed curves).
    std::unordered_map<std::uint64_t, SM::Halfedge_index> in_second;
    for (const SM::Edge_index e : second.mesh.edges())
      if (second.cut[e]) {
        const SM::Halfedge_index h = second.mesh.halfedge(e);
        const std::int64_t u = node_of_second[second.mesh.source(h)], w = node_of_second[second.mesh.target(h)];
        if (u < 0 || w < 0) return nullptr;
        in_second[static_cast<std::uint64_t>(u) * nodes + static_cast<std::uint64_t>(w)] = h;
        in_second[static_cast<std::uint64_t>(w) * nodes + static_cast<std::uint64_t>(u)] = second.mesh.opposite(h);
      }
    Patches patches_a(a, near_a, first, node_of_first), patches_b(b, near_b, second, node_of_second);
    const std::int64_t na = a.points().rows(), nb = b.points().rows();
    std::vector<std::int32_t> degree(nodes, 0);
    std::size_t edges = 0;
    for (const SM::Edge_index e : first.mesh.edges()) {
      if (!first.cut[e]) continue;
      ++edges;
      const SM::Halfedge_index h1 = first.mesh.halfedge(e), h1_opposite = first.mesh.opposite(h1);
      const std::int64_t u = node_of_first[first.mesh.source(h1)], w = node_of_first[first.mesh.target(h1)];
      if (u < 0 || w < 0 || first.mesh.is_border(h1) || first.mesh.is_border(h1_opposite)) return nullptr;
      ++degree[u];
      ++degree[w];
      const auto found = in_second.find(static_cast<std::uint64_t>(u) * nodes + static_cast<std::uint64_t>(w));
      if (found == in_second.end()) return nullptr;
      const SM::Halfedge_index h2 = found->second, h2_opposite = second.mesh.opposite(h2);
      if (second.mesh.is_border(h2) || second.mesh.is_border(h2_opposite)) return nullptr;
      // Around the edge from o' to o: A's triangles through p1 and p2, B's through q1
      // and q2, each turning counter-clockwise from the outside.
      const EK::Point_3& o_prime = exact[static_cast<std::size_t>(u)];
      const EK::Point_3& o = exact[static_cast<std::size_t>(w)];
      const EK::Point_3 p1 = exact_point(first.mesh, first.mesh.target(first.mesh.next(h1_opposite)), node_of_first, exact);
      const EK::Point_3 p2 = exact_point(first.mesh, first.mesh.target(first.mesh.next(h1)), node_of_first, exact);
      const EK::Point_3 q1 = exact_point(second.mesh, second.mesh.target(second.mesh.next(h2_opposite)), node_of_second, exact);
      const EK::Point_3 q2 = exact_point(second.mesh, second.mesh.target(second.mesh.next(h2)), node_of_second, exact);
      for (const EK::Point_3* p : {&p1, &p2})
        for (const EK::Point_3* q : {&q1, &q2})
          if (CGAL::coplanar(o_prime, o, *p, *q)) return nullptr;
      const bool q1_between = PMP::Corefinement::sorted_around_edge<EK>(o_prime, o, p1, p2, q1);
      const bool q2_between = PMP::Corefinement::sorted_around_edge<EK>(o_prime, o, p1, p2, q2);
      // The surfaces cross along the edge: one of B's triangles turns into A between
      // A's two, and the A triangle on its side lies inside B. Both or neither: the
      // surfaces touch there.
      if (q1_between == q2_between) return nullptr;
      const std::int64_t p1_face = na + first.mesh.face(h1_opposite).idx(), p2_face = na + first.mesh.face(h1).idx();
      const std::int64_t q1_face = nb + second.mesh.face(h2_opposite).idx(), q2_face = nb + second.mesh.face(h2).idx();
      patches_a.see(q1_between ? p2_face : p1_face, INSIDE);
      patches_a.see(q1_between ? p1_face : p2_face, OUTSIDE);
      patches_b.see(q1_between ? q1_face : q2_face, INSIDE);
      patches_b.see(q1_between ? q2_face : q1_face, OUTSIDE);
    }
    std::size_t second_edges = 0;
    for (const SM::Edge_index e : second.mesh.edges()) second_edges += second.cut[e] ? 1 : 0;
    if (edges == 0 || edges != second_edges) return nullptr;
    for (std::int32_t k : degree)
      if (k != 2) return nullptr;

    // What each solid keeps: union, both outsides; difference, A's outside and B's
    // inside turned over; intersection, both insides.
    Kept kept_a(a, near_a, first, node_of_first, patches_a, op == OpType::Intersect ? INSIDE : OUTSIDE, false);
    Kept kept_b(b, near_b, second, node_of_second, patches_b, op == OpType::Add ? OUTSIDE : INSIDE,
                op == OpType::Subtract);
    return assembled(kept_a, kept_b, s.in_first, exact);
  } catch (const Undecided&) {
    return nullptr;
  }
}

std::shared_ptr<const Manifold::Data> full_binary(const Manifold::Data& a, const Manifold::Data& b, OpType op,
                                                  InputCheck check);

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
  if (a->faces().rows() + b->faces().rows() >= LOCAL_COREFINEMENT_MIN_TRIANGLES)
    if (std::shared_ptr<Manifold::Data> local = local_binary(*a, *b, op, check)) return local;
  return full_binary(*a, *b, op, check);
}

// The Boolean of two solids by corefinement of their whole surfaces.
std::shared_ptr<const Manifold::Data> full_binary(const Manifold::Data& a, const Manifold::Data& b, OpType op,
                                                  InputCheck check) {
  SM first, second;
  FaceIds first_ids, second_ids;
  // The two conversions are independent: B's runs on a thread of its own.
  bool second_ok = false;
  std::thread convert([&] { second_ok = cgal_surface_of(b, second, second_ids); });
  const bool first_ok = cgal_surface_of(a, first, first_ids);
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
    // A shared corner lies in the other's plane: no predicate is needed (and its
    // exact zero is the case the filtered predicate settles only exactly, slowly).
    for (int k = 0; k < 3; ++k) side[k] = corner_of(s[k], t) ? 0 : sign_of(CGAL::orientation(t[0], t[1], t[2], s[k]));
    bool contact = false;
    for (int k = 0; k < 3; ++k) {
      const int l = k == 2 ? 0 : k + 1;
      if (side[k] * side[l] < 0 && segment_through(s[k], s[l], t, contact)) return true;
    }
    return false;
  }
  int ob[3], oa[3];
  for (int j = 0; j < 3; ++j) ob[j] = corner_of(pb[j], pa) ? 0 : sign_of(CGAL::orientation(pa[0], pa[1], pa[2], pb[j]));
  if (ob[0] == 0 && ob[1] == 0 && ob[2] == 0) return coplanar_overlap(pa, pb);
  if (!on_both_sides(ob)) return false;
  for (int i = 0; i < 3; ++i) oa[i] = corner_of(pa[i], pb) ? 0 : sign_of(CGAL::orientation(pb[0], pb[1], pb[2], pa[i]));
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
    d->surface = Surface(split_points(*split, points), std::move(split->faces));
  } else {
    // The solid holds the surface itself: no copy, and its edge table serves again.
    d->surface = surface;
  }
  d->origin.assign(static_cast<std::size_t>(triangles.rows()), -1);
  d->one_fan = true;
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

std::optional<Manifold> ManifoldInternals::local_boolean(const Manifold& a, const Manifold& b, OpType op,
                                                         InputCheck check) {
  if (a.status() != Status::NoError || b.status() != Status::NoError || a.is_empty() || b.is_empty() ||
      boxes_apart(*a.data_, *b.data_))
    return std::nullopt;
  std::shared_ptr<const Manifold::Data> d = local_binary(*a.data_, *b.data_, op, check);
  if (!d) return std::nullopt;
  return Manifold(std::move(d));
}

Manifold ManifoldInternals::full_boolean(const Manifold& a, const Manifold& b, OpType op, InputCheck check) {
  if (a.status() != Status::NoError) return Manifold(failed(a.status()));
  if (b.status() != Status::NoError) return Manifold(failed(b.status()));
  return Manifold(full_binary(*a.data_, *b.data_, op, check));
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
