/*
 * Splits a mesh into edge-connected parts, measures and ranks them, and picks out or removes the
 * unwanted ones. find_islands produces the two numberings everything else relies on: a label per
 * triangle, and a rank, which is the part's position in the sorted components. small_components
 * and enclosed_components choose parts from that result, protected_components names ranks to be
 * spared, and remove_components turns chosen parts back into triangles through faces_of. Labels
 * are indexed by triangle, so an Islands value fits only the mesh it was computed from.
 */
#include "tovrik/islands.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include <Eigen/Geometry>
#include <vtkPolyData.h>

#include "tovrik/cleanup.h"
#include "tovrik/holes.h"
#include "tovrik/kernel/mesh_builders.h"
#include "tovrik/union_find.h"

namespace tovrik {

namespace {

using Vec3 = Eigen::Vector3d;

Vec3 _at(const PointArray& points, std::int64_t i) { return points.row(i).transpose(); }

// The mesh's points and its triangles with ids inside the point table (others are
// ignored; the entries refuse them first), with the original index of each.
struct Table {
  PointArray points;
  TriangleArray faces;
  std::vector<std::int64_t> original;  // empty when every triangle is kept
  std::int64_t all = 0;
};

// Counts the sound triangles first, so that in the usual case, where all are kept, the triangle
// array is moved rather than copied. An empty `original` then means that table rows and mesh
// triangles have the same numbers.
Table _table(vtkPolyData* mesh) {
  Table out;
  MeshBuffers b = to_buffers(mesh);
  out.points = std::move(b.points);
  // Must be read before the triangles are moved out below; find_islands compares it with the kept
  // rows to see whether labels need mapping back.
  out.all = b.triangles.rows();
  const std::int64_t n = out.points.rows();
  auto sound = [&](Eigen::Index t) {
    return (b.triangles.row(t).array() >= 0).all() && (b.triangles.row(t).array() < n).all();
  };
  Eigen::Index good = 0;
  for (Eigen::Index t = 0; t < b.triangles.rows(); ++t) good += sound(t);
  if (good == b.triangles.rows()) {
    out.faces = std::move(b.triangles);
    return out;
  }
  out.faces.resize(good, 3);
  Eigen::Index k = 0;
  for (Eigen::Index t = 0; t < b.triangles.rows(); ++t)
    if (sound(t)) {
      out.faces.row(k++) = b.triangles.row(t);
      out.original.push_back(t);
    }
  return out;
}

}  // namespace

// Marks the wanted labels in a flag table, then walks the triangles once, so the cost does not
// grow with the number of parts and the result comes out ascending. For labels 0 0 2 1 2 and a
// part labelled 2 it returns 2 and 4. Triangles labelled -1 belong to no part and are never
// returned.
std::vector<std::int64_t> Islands::faces_of(const std::vector<Component>& parts) const {
  std::vector<char> chosen;
  for (const Component& c : parts) {
    if (c.label < 0) continue;
    if (static_cast<std::size_t>(c.label) >= chosen.size()) chosen.resize(static_cast<std::size_t>(c.label) + 1, 0);
    chosen[c.label] = 1;
  }
  std::vector<std::int64_t> out;
  for (Eigen::Index t = 0; t < labels.size(); ++t)
    if (labels[t] >= 0 && static_cast<std::size_t>(labels[t]) < chosen.size() && chosen[labels[t]]) out.push_back(t);
  return out;
}

Islands find_islands(const PointArray& points, const WeldedTopology& topology) {
  Islands out;
  const TriangleArray& faces = topology.faces();
  const std::int64_t m = faces.rows();
  out.labels.resize(m);
  if (m == 0) return out;
  // Triangles joined across every edge they share (non-manifold ones too), with the
  // copies along split seams joined: a texture chart is not a part of its own.
  const EdgeUses& uses = topology.edges();
  UnionFind sets(m);
  std::vector<char> open(static_cast<std::size_t>(m), 0);
  // The uses of one edge lie side by side from `first`. Uniting the first triangle with each of
  // the others is enough to join them all: an edge with three uses needs two unions. An edge with
  // a single use is a border and marks its triangle open, which later makes the whole part open.
  for_each_edge(uses, [&](std::int64_t, std::int64_t, std::int64_t first, std::int64_t count) {
    if (count == 1) open[uses.face(first)] = 1;
    for (std::int64_t i = first + 1; i < first + count; ++i) sets.unite(uses.face(first), uses.face(i));
  });
  std::int64_t parts = 0;
  out.labels = sets.labels(&parts);
  const IdArray& labels = out.labels;
  std::vector<Component> components(static_cast<std::size_t>(parts));
  // Infinite starting boxes let the first corner replace both limits. Every label has at least one
  // triangle, so no infinity is left when the sizes are taken.
  std::vector<Vec3> lo(static_cast<std::size_t>(parts), Vec3::Constant(std::numeric_limits<double>::infinity()));
  std::vector<Vec3> hi(static_cast<std::size_t>(parts), Vec3::Constant(-std::numeric_limits<double>::infinity()));
  for (std::int64_t k = 0; k < parts; ++k) {
    components[k].label = k;
    components[k].closed = true;
  }
  // One pass adds each triangle to its part's sums. A part made of the single triangle (0,0,0),
  // (3,0,0), (0,4,0) gets area 0.5 × 12 = 6, size 5 and centre (1.5, 2, 0).
  for (std::int64_t t = 0; t < m; ++t) {
    Component& c = components[labels[t]];
    const Vec3 a = _at(points, faces(t, 0)), b = _at(points, faces(t, 1)), d = _at(points, faces(t, 2));
    ++c.triangles;
    c.area += 0.5 * (b - a).cross(d - a).norm();
    if (open[t]) c.closed = false;
    Vec3& l = lo[labels[t]];
    Vec3& h = hi[labels[t]];
    l = l.cwiseMin(a).cwiseMin(b).cwiseMin(d);
    h = h.cwiseMax(a).cwiseMax(b).cwiseMax(d);
  }
  for (std::int64_t k = 0; k < parts; ++k) {
    components[k].size = (hi[k] - lo[k]).norm();
    components[k].center = (hi[k] + lo[k]) / 2;
  }
  // The components are still in label order here, so a stable sort leaves full ties in that order
  // and the ranking is repeatable. After it, a position in the list is no longer a label; `index`
  // is set only now for that reason.
  std::stable_sort(components.begin(), components.end(), [](const Component& x, const Component& y) {
    if (x.area != y.area) return x.area > y.area;
    if (x.size != y.size) return x.size > y.size;
    return x.triangles > y.triangles;
  });
  for (std::size_t i = 0; i < components.size(); ++i) components[i].index = static_cast<std::int64_t>(i);
  out.components = std::move(components);
  return out;
}

Islands find_islands(vtkPolyData* mesh) {
  validate_mesh(mesh);
  Table table = _table(mesh);
  // Both values are taken before the faces are moved into the topology, which leaves the table
  // without them.
  const std::int64_t all = table.all;
  const bool every = table.faces.rows() == all;
  const std::vector<std::int64_t> original = std::move(table.original);
  Islands out = find_islands(table.points, WeldedTopology(table.points, std::move(table.faces)));
  if (every) return out;
  // Spreads the labels from table rows back to mesh triangles. Rows left out of the table keep -1,
  // so faces_of skips them.
  IdArray labels = IdArray::Constant(all, -1);
  for (std::size_t t = 0; t < original.size(); ++t) labels[original[t]] = out.labels[static_cast<Eigen::Index>(t)];
  out.labels = std::move(labels);
  return out;
}

// Compares strictly, so a part exactly at the limit is not small. With fraction 0.05 and a largest
// part of area 200, 1000 triangles and size 10, a part is small below area 10, or when it has
// fewer than 50 triangles and also a size under 0.5. Relies on the rank order: the first component
// is the largest and is skipped.
std::vector<Component> small_components(const Islands& islands, double fraction) {
  std::vector<Component> out;
  if (islands.components.empty()) return out;
  const Component& largest = islands.components.front();
  for (std::size_t i = 1; i < islands.components.size(); ++i) {
    const Component& c = islands.components[i];
    if (c.area < fraction * largest.area ||
        (static_cast<double>(c.triangles) < fraction * static_cast<double>(largest.triangles) &&
         c.size < fraction * largest.size))
      out.push_back(c);
  }
  return out;
}

std::vector<Component> enclosed_components(vtkPolyData* mesh, const Islands& islands,
                                           const std::vector<Component>& candidates) {
  validate_mesh(mesh);
  std::vector<Component> closed_candidates;
  std::set<std::int64_t> candidate_labels;
  for (const Component& c : candidates) {
    candidate_labels.insert(c.label);
    if (c.closed) closed_candidates.push_back(c);
  }
  // A candidate never serves as a container, since it may itself be about to be removed.
  std::vector<const Component*> containers;
  for (const Component& c : islands.components)
    if (c.closed && !candidate_labels.count(c.label)) containers.push_back(&c);
  if (closed_candidates.empty() || containers.empty()) return {};

  const Table table = _table(mesh);
  // Triangles per label, ascending (labels are indexed by mesh triangle).
  std::int64_t parts = 0;
  for (Eigen::Index t = 0; t < islands.labels.size(); ++t) parts = std::max(parts, islands.labels[t] + 1);
  std::vector<std::vector<std::int64_t>> triangles(static_cast<std::size_t>(parts));
  // Maps mesh triangles to table rows, because `triangles` must hold rows that can index
  // table.faces directly. A triangle missing from the table stays -1 and is left out.
  std::vector<std::int64_t> row(static_cast<std::size_t>(islands.labels.size()), -1);
  for (Eigen::Index t = 0, k = 0; t < table.faces.rows(); ++t) {
    const std::int64_t original = table.original.empty() ? t : table.original[t];
    (void)k;
    row[original] = t;
  }
  for (Eigen::Index t = 0; t < islands.labels.size(); ++t)
    if (islands.labels[t] >= 0 && row[t] >= 0) triangles[islands.labels[t]].push_back(row[t]);
  auto box_of = [&](std::int64_t label) {
    Eigen::AlignedBox3d box;
    if (label < 0 || label >= parts) return box;
    for (std::int64_t t : triangles[label])
      for (int c = 0; c < 3; ++c) box.extend(_at(table.points, table.faces(t, c)));
    return box;
  };
  std::vector<Eigen::AlignedBox3d> boxes;
  for (const Component& c : closed_candidates) boxes.push_back(box_of(c.label));
  std::vector<char> found(closed_candidates.size(), 0);
  for (const Component* container : containers) {
    const Eigen::AlignedBox3d outer = box_of(container->label);
    std::vector<std::size_t> tested;
    // The box test is a cheap necessary condition that spares building the container's surface and
    // probing it. Empty boxes are refused explicitly: Eigen's empty box has its minimum above its
    // maximum, so `contains` would accept it. Candidates already found are not tested again.
    for (std::size_t i = 0; i < closed_candidates.size(); ++i)
      if (!found[i] && !boxes[i].isEmpty() && outer.contains(boxes[i])) tested.push_back(i);
    if (tested.empty()) continue;
    const Mesh surface = part_surface(table.points, table.faces, triangles[container->label]);
    for (std::size_t i : tested) {
      const auto& tris = triangles[closed_candidates[i].label];
      const std::int64_t count = std::min<std::int64_t>(ENCLOSED_PROBES, static_cast<std::int64_t>(tris.size()));
      PointArray probes(count, 3);
      for (std::int64_t p = 0; p < count; ++p)
        probes.row(p) = (table.points.row(table.faces(tris[p], 0)) + table.points.row(table.faces(tris[p], 1)) +
                         table.points.row(table.faces(tris[p], 2))) /
                        3.0;
      // A strict majority of the centroids must lie inside: with 5 probes 3 are enough (6 > 5) and
      // 2 are not; with 4 probes, 2 are a tie and do not count.
      if (2 * enclosed_points(surface, probes).count() > count) found[i] = 1;
    }
  }
  std::vector<Component> out;
  for (std::size_t i = 0; i < closed_candidates.size(); ++i)
    if (found[i]) out.push_back(closed_candidates[i]);
  return out;
}

// Returns ranks, not labels, while the selected triangles lead to labels; the `rank` table
// translates between them. The largest part is rank 0 by the sort order, so it needs no lookup.
std::set<std::int64_t> protected_components(const Islands& islands, bool largest,
                                            const std::vector<std::int64_t>& selected_faces) {
  std::set<std::int64_t> out;
  if (largest && !islands.components.empty()) out.insert(0);
  if (selected_faces.empty()) return out;
  std::vector<std::int64_t> rank;
  for (const Component& c : islands.components) {
    if (static_cast<std::size_t>(c.label) >= rank.size()) rank.resize(static_cast<std::size_t>(c.label) + 1, -1);
    rank[c.label] = c.index;
  }
  for (std::int64_t t : selected_faces) {
    const std::int64_t label = islands.labels[t];  // a selected id outside the mesh is a caller's error
    if (label >= 0 && static_cast<std::size_t>(label) < rank.size()) out.insert(rank[label]);
  }
  return out;
}

// Starts from keeping every triangle and clears those of the given parts, so triangles without a
// part (label -1) survive.
Mesh remove_components(vtkPolyData* mesh, const Islands& islands, const std::vector<Component>& components) {
  const std::int64_t m = mesh ? mesh->GetNumberOfPolys() : 0;
  FaceFlags keep = FaceFlags::Constant(m, true);
  for (std::int64_t t : islands.faces_of(components))
    if (t < m) keep[t] = false;
  return subset_faces(mesh, keep);
}

}  // namespace tovrik
