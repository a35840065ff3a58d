#include "tovrik/cleanup_internal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <tuple>
#include <unordered_set>

#include <Eigen/Geometry>
#include <vtkCellArray.h>
#include <vtkDataArray.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkSelectEnclosedPoints.h>

#include "tovrik/attributes.h"
#include "tovrik/holes.h"
#include "tovrik/kdtree.h"
#include "tovrik/kernel/mesh_builders.h"
#include "tovrik/numbers.h"
#include "tovrik/parallel.h"
#include "tovrik/union_find.h"

namespace tovrik {

namespace {

using Vec3 = Eigen::Vector3d;

const char* const MERGE = "Merge duplicate vertices";
const char* const ZERO_AREA = "Remove zero-area triangles";
const char* const DUPLICATES = "Remove duplicate triangles";
const char* const WINDING = "Fix triangle winding";

Vec3 _at(const PointArray& points, std::int64_t i) { return points.row(i).transpose(); }

std::string _g3(double value) {
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 3);
  return std::string(buffer, r.ptr);
}

// The mesh's points and its sound triangles (ids inside the point table); cells
// that are not triangles are skipped.
struct Input {
  PointArray points;
  TriangleArray faces;
  std::int64_t dropped = 0;  // triangles left out for ids outside the points
};

Input _input(vtkPolyData* mesh) {
  Input in;
  MeshBuffers b;
  try {
    b = to_buffers(mesh);
  } catch (const std::invalid_argument&) {
    b.points.resize(mesh->GetNumberOfPoints(), 3);
    for (vtkIdType i = 0; i < mesh->GetNumberOfPoints(); ++i) {
      double p[3];
      mesh->GetPoint(i, p);
      b.points.row(i) << p[0], p[1], p[2];
    }
    std::vector<std::int64_t> ids;
    vtkIdType size;
    const vtkIdType* cell;
    vtkCellArray* polys = mesh->GetPolys();
    for (vtkIdType c = 0; polys && c < polys->GetNumberOfCells(); ++c) {
      polys->GetCellAtId(c, size, cell);
      if (size == 3) ids.insert(ids.end(), cell, cell + 3);
    }
    b.triangles.resize(static_cast<Eigen::Index>(ids.size() / 3), 3);
    std::copy(ids.begin(), ids.end(), b.triangles.data());
  }
  const std::int64_t n = b.points.rows();
  std::int64_t bad = 0;
  for (Eigen::Index t = 0; t < b.triangles.rows(); ++t)
    for (int c = 0; c < 3; ++c)
      if (b.triangles(t, c) < 0 || b.triangles(t, c) >= n) {
        ++bad;
        break;
      }
  in.points = std::move(b.points);
  if (bad == 0) {
    in.faces = std::move(b.triangles);
    return in;
  }
  in.dropped = bad;
  in.faces.resize(b.triangles.rows() - bad, 3);
  Eigen::Index k = 0;
  for (Eigen::Index t = 0; t < b.triangles.rows(); ++t) {
    bool ok = true;
    for (int c = 0; c < 3; ++c) ok = ok && b.triangles(t, c) >= 0 && b.triangles(t, c) < n;
    if (ok) in.faces.row(k++) = b.triangles.row(t);
  }
  return in;
}

bool _repeated(const TriangleArray& faces, Eigen::Index t) {
  return faces(t, 0) == faces(t, 1) || faces(t, 1) == faces(t, 2) || faces(t, 0) == faces(t, 2);
}

// One round of sliver flips; changes `faces` in place and returns the flips.
std::int64_t _flip_slivers(const PointArray& points, TriangleArray& faces, const Mask& bad) {
  const std::int64_t n = points.rows();
  const std::int64_t base = std::max<std::int64_t>(n, 1);
  const EdgeUses uses = edge_uses(faces, n);
  auto uses_of = [&](std::int64_t a, std::int64_t b, std::int64_t& first, std::int64_t& count) {
    std::tie(first, count) = uses.find(a, b);
  };
  std::unordered_set<std::int64_t> added;  // edges made by flips of this round
  auto exists = [&](std::int64_t a, std::int64_t b) {
    std::int64_t first, count;
    uses_of(a, b, first, count);
    return count > 0 || added.count(std::min(a, b) * base + std::max(a, b)) > 0;
  };
  std::vector<char> touched(static_cast<std::size_t>(faces.rows()), 0);
  std::int64_t flips = 0;
  for (Eigen::Index t = 0; t < faces.rows(); ++t) {
    if (!bad[t] || touched[t] || _repeated(faces, t)) continue;
    int longest = 0;
    double best = -1;
    for (int s = 0; s < 3; ++s) {
      const double d = (_at(points, faces(t, s)) - _at(points, faces(t, (s + 1) % 3))).squaredNorm();
      if (d > best) {
        best = d;
        longest = s;
      }
    }
    const std::int64_t p = faces(t, longest), q = faces(t, (longest + 1) % 3), r = faces(t, (longest + 2) % 3);
    std::int64_t first, count;
    uses_of(p, q, first, count);
    if (count != 2) continue;
    const std::int64_t other = uses.face(first) == t ? uses.face(first + 1) : uses.face(first);
    if (other == t || touched[other]) continue;
    std::int64_t s = -1;
    for (int c = 0; c < 3; ++c)
      if (faces(other, c) != p && faces(other, c) != q) {
        s = faces(other, c);
        break;
      }
    if (s < 0 || s == r || exists(r, s)) continue;
    TriangleArray pair(2, 3);
    pair << p, s, r, s, q, r;
    if (degenerate_faces(points, pair, DEGENERATE_TOLERANCE).any()) continue;
    faces.row(t) = pair.row(0);
    faces.row(other) = pair.row(1);
    added.insert(std::min(r, s) * base + std::max(r, s));
    touched[t] = touched[other] = 1;
    ++flips;
  }
  return flips;
}

// Which bad triangles must stay because removing them would open the mesh, given the
// edge table of the faces.
Mask _opening_groups(const TriangleArray& faces, const EdgeUses& uses, const Mask& bad) {
  const std::int64_t n = uses.points();
  const std::int64_t m = faces.rows();
  UnionFind groups(m);
  std::vector<std::int64_t> first_bad(static_cast<std::size_t>(n), -1);
  for (std::int64_t t = 0; t < m; ++t) {
    if (!bad[t]) continue;
    for (int c = 0; c < 3; ++c) {
      std::int64_t& f = first_bad[faces(t, c)];
      if (f < 0)
        f = t;
      else
        groups.unite(f, t);
    }
  }
  std::vector<std::int64_t> score(static_cast<std::size_t>(m), 0);
  for_each_edge(uses, [&](std::int64_t, std::int64_t, std::int64_t first, std::int64_t count) {
    std::int64_t bad_uses = 0;
    for (std::int64_t i = first; i < first + count; ++i) bad_uses += bad[uses.face(i)];
    if (bad_uses == 0) return;
    const std::int64_t left = count - bad_uses;
    const std::int64_t term = (left == 1 ? 1 : 0) - (count == 1 ? 1 : 0);
    if (term == 0) return;
    // The edge's bad triangles share its vertices, so they are one group.
    for (std::int64_t i = first; i < first + count; ++i)
      if (bad[uses.face(i)]) {
        score[groups.find(uses.face(i))] += term;
        break;
      }
  });
  Mask keep = Mask::Constant(m, false);
  for (std::int64_t t = 0; t < m; ++t)
    if (bad[t] && score[groups.find(t)] > 0) keep[t] = true;
  return keep;
}

// The per-vertex arrays that must agree for two vertices to merge.
std::vector<vtkDataArray*> _appearance_arrays(vtkPolyData* mesh) {
  std::vector<vtkDataArray*> out;
  vtkPointData* pd = mesh->GetPointData();
  for (int i = 0; i < pd->GetNumberOfArrays(); ++i) {
    vtkDataArray* a = pd->GetArray(i);
    if (!a || a->GetNumberOfTuples() != mesh->GetNumberOfPoints()) continue;
    if (a->GetName() && IGNORED.count(a->GetName())) continue;
    out.push_back(a);
  }
  return out;
}

bool _agree(const std::vector<vtkDataArray*>& arrays, std::int64_t i, std::int64_t j) {
  for (vtkDataArray* a : arrays)
    for (int c = 0; c < a->GetNumberOfComponents(); ++c)
      if (a->GetComponent(i, c) != a->GetComponent(j, c)) return false;
  return true;
}

std::string _flips_message(std::int64_t flipped, std::int64_t removed, std::int64_t kept) {
  std::string out;
  auto add = [&](const std::string& clause) { out += (out.empty() ? "" : "; ") + clause; };
  if (flipped) add("fixed " + format_count(flipped) + " sliver(s) by flipping an edge");
  if (removed) add("removed " + format_count(removed) + " zero-area triangles");
  if (kept) add("kept " + format_count(kept) + " zero-area triangles because removing them would open the mesh");
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out + ".";
}

}  // namespace

double _diagonal(vtkPolyData* mesh) {
  if (!mesh || mesh->GetNumberOfPoints() == 0) return 1.0;
  double b[6];
  mesh->GetPoints()->GetBounds(b);
  return std::max(std::sqrt((b[1] - b[0]) * (b[1] - b[0]) + (b[3] - b[2]) * (b[3] - b[2]) +
                            (b[5] - b[4]) * (b[5] - b[4])),
                  1e-30);
}

namespace {

// The one buffer form every step works on: the current triangles over the current
// points, and for each current point the input point it is, so that per-vertex
// arrays are carried over once, when the result mesh is built. Positions never
// change in a cleanup (a merged vertex keeps its own position), only which points
// there are and which triangles use them.
struct Work {
  vtkPolyData* source = nullptr;
  PointArray points;
  TriangleArray faces;
  std::vector<vtkIdType> origin;
  // Input triangles left out for ids outside the points.
  std::int64_t dropped = 0;
  // The welded topology of the current triangles, while they stay as they are.
  std::optional<WeldedTopology> topology;
  // welded_ids of the current points, while they stay as they are.
  std::optional<IdArray> point_welds;

  const IdArray& coincident() {
    if (!point_welds) point_welds = welded_ids(points);
    return *point_welds;
  }
  const WeldedTopology& welded() {
    if (!topology) topology.emplace(points, faces, point_welds ? &*point_welds : nullptr);
    return *topology;
  }
  void set_faces(TriangleArray next) {
    faces = std::move(next);
    topology.reset();
  }
};

Work _work(vtkPolyData* mesh) {
  Input in = _input(mesh);
  Work w;
  w.source = mesh;
  w.points = std::move(in.points);
  w.faces = std::move(in.faces);
  w.dropped = in.dropped;
  w.origin.resize(static_cast<std::size_t>(w.points.rows()));
  std::iota(w.origin.begin(), w.origin.end(), vtkIdType{0});
  return w;
}

// The mesh of the current form: the input's points it keeps, each with all of its
// per-vertex data, and the current triangles.
Mesh _mesh(const Work& w) {
  if (w.origin.empty()) return empty_mesh();
  return mesh_on_points(w.source, w.origin, w.faces);
}

// Drops the points that no triangle uses; the others keep their order.
void _drop_unused(Work& w) {
  const std::int64_t n = w.points.rows();
  ScratchArray<std::int64_t> index(static_cast<std::size_t>(n));
  std::fill(index.begin(), index.end(), std::int64_t{-1});
  for (Eigen::Index i = 0; i < w.faces.size(); ++i) index[static_cast<std::size_t>(w.faces.data()[i])] = 0;
  std::int64_t kept = 0;
  for (std::int64_t v = 0; v < n; ++v)
    if (index[static_cast<std::size_t>(v)] == 0) {
      index[static_cast<std::size_t>(v)] = kept;
      w.points.row(kept) = w.points.row(v);
      w.origin[static_cast<std::size_t>(kept)] = w.origin[static_cast<std::size_t>(v)];
      ++kept;
    }
  if (kept == n) return;
  w.points.conservativeResize(kept, 3);
  w.origin.resize(static_cast<std::size_t>(kept));
  w.point_welds.reset();
  for (Eigen::Index i = 0; i < w.faces.size(); ++i) w.faces.data()[i] = index[static_cast<std::size_t>(w.faces.data()[i])];
  w.topology.reset();
}

// The length of the diagonal of the points' bounding box, as _diagonal of a mesh.
double _diagonal_of(const PointArray& points) {
  if (points.rows() == 0) return 1.0;
  return std::max((points.colwise().maxCoeff() - points.colwise().minCoeff()).norm(), 1e-30);
}

// Each step on the working form: its report, and whether its result is a new mesh
// (otherwise the step hands on a copy of its input).
struct Done {
  StepReport report;
  bool rebuilt = false;
};

Done _merge(Work& w, double tolerance, double scale) {
  Done out{{MERGE, 0, ""}};
  const std::int64_t n = w.points.rows();
  const double distance = tolerance * _diagonal_of(w.points);
  UnionFind sets(n);
  std::int64_t joined = 0;
  std::int64_t seam_pairs = 0;
  if (n >= 2) {
    const std::vector<vtkDataArray*> arrays = _appearance_arrays(w.source);
    // Exactly coincident vertices first (a sort, no tree): an STL soup holds each
    // position several times, and only one vertex per position enters the tree.
    const IdArray& welded = w.coincident();
    // Per-point tables of a pass over every point: uninitialised scratch storage,
    // which costs no page faults when a recent pass left it behind.
    ScratchArray<std::int64_t> start(static_cast<std::size_t>(n + 1));
    std::fill(start.begin(), start.end(), std::int64_t{0});
    for (std::int64_t v = 0; v < n; ++v) ++start[welded[v] + 1];
    for (std::int64_t v = 0; v < n; ++v) start[v + 1] += start[v];
    ScratchArray<std::int64_t> members(static_cast<std::size_t>(n));
    {
      ScratchArray<std::int64_t> fill(static_cast<std::size_t>(n));
      std::copy(start.begin(), start.end() - 1, fill.begin());
      for (std::int64_t v = 0; v < n; ++v) members[fill[welded[v]]++] = v;  // ascending within a group
    }
    auto join = [&](std::int64_t i, std::int64_t j) {
      if (arrays.empty() || _agree(arrays, w.origin[static_cast<std::size_t>(i)], w.origin[static_cast<std::size_t>(j)])) {
        sets.unite(i, j);
        ++joined;
      } else {
        ++seam_pairs;
      }
    };
    ScratchArray<std::int64_t> reps(static_cast<std::size_t>(n));
    std::int64_t u = 0;
    for (std::int64_t r = 0; r < n; ++r) {
      if (welded[r] != r) continue;
      reps[static_cast<std::size_t>(u++)] = r;
      const std::int64_t* g = members.data() + start[r];
      const std::int64_t k = start[r + 1] - start[r];
      if (arrays.empty()) {
        for (std::int64_t a = 1; a < k; ++a) join(g[0], g[a]);
      } else {
        for (std::int64_t a = 0; a < k; ++a)
          for (std::int64_t b = a + 1; b < k; ++b) join(g[a], g[b]);
      }
    }
    // Distinct positions at most `distance` apart, from one tree over one vertex per
    // position; close pairs go into the union-find block by block, so no list of
    // all pairs is held. Every member pair of two close positions is a pair.
    if (distance > 0 && u >= 2) {
      PointArray unique;
      resize_for_fill(unique, u, std::int64_t{3});
      for (std::int64_t a = 0; a < u; ++a) unique.row(a) = w.points.row(reps[a]);
      const PointTree tree(std::move(unique));
      constexpr std::int64_t BLOCK = 1 << 18, GRAIN = 4096;
      std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> found(BLOCK / GRAIN);
      for (std::int64_t block = 0; block < u; block += BLOCK) {
        const std::int64_t size = std::min(BLOCK, u - block);
        parallel_for(
            size,
            [&](std::int64_t begin, std::int64_t end) {
              auto& pairs = found[begin / GRAIN];
              pairs.clear();
              std::vector<std::int64_t> near;
              for (std::int64_t k = begin; k < end; ++k) {
                const std::int64_t a = block + k;
                tree.within(tree.points().row(a).transpose(), distance, near);
                for (std::int64_t b : near)
                  if (b > a) pairs.emplace_back(a, b);
              }
            },
            {}, ParallelOptions{GRAIN, 20000, 4});
        for (std::int64_t c = 0; c < (size + GRAIN - 1) / GRAIN; ++c) {
          for (const auto& [a, b] : found[c]) {
            const std::int64_t ra = reps[a], rb = reps[b];
            for (std::int64_t x = start[ra]; x < start[ra + 1]; ++x)
              for (std::int64_t y = start[rb]; y < start[rb + 1]; ++y)
                join(std::min(members[x], members[y]), std::max(members[x], members[y]));
          }
          found[c].clear();
        }
      }
    }
  }
  if (joined == 0) {
    out.report.message = seam_pairs == 0
                             ? "No vertices closer than the tolerance."
                             : "Kept " + format_count(seam_pairs) +
                                   " coincident vertex pair(s) apart: their UVs or colours differ (a seam).";
    return out;
  }
  // Every vertex goes to its group's lowest id.
  ScratchArray<std::int64_t> lowest(static_cast<std::size_t>(n));
  std::fill(lowest.begin(), lowest.end(), std::numeric_limits<std::int64_t>::max());
  for (std::int64_t v = 0; v < n; ++v) {
    std::int64_t& low = lowest[sets.find(v)];
    low = std::min(low, v);
  }
  std::int64_t merged = 0;
  ScratchArray<std::int64_t> target(static_cast<std::size_t>(n));
  for (std::int64_t v = 0; v < n; ++v) {
    target[v] = lowest[sets.find(v)];
    merged += target[v] != v;
  }
  TriangleArray faces;
  resize_for_fill(faces, w.faces.rows(), Eigen::Index{3});
  Eigen::Index k = 0;
  for (Eigen::Index t = 0; t < w.faces.rows(); ++t) {
    const std::int64_t a = target[w.faces(t, 0)], b = target[w.faces(t, 1)], c = target[w.faces(t, 2)];
    if (a == b || b == c || a == c) continue;
    faces.row(k++) << a, b, c;
  }
  const std::int64_t collapsed = w.faces.rows() - k;
  faces.conservativeResize(k, 3);
  w.set_faces(std::move(faces));
  _drop_unused(w);
  out.rebuilt = true;
  out.report.changed = merged;
  out.report.message = "Merged " + format_count(merged) + " vertices within " + _g3(distance * scale) +
                       " (collapsed " + format_count(collapsed) + " triangles).";
  if (seam_pairs)
    out.report.message += " Kept " + format_count(seam_pairs) +
                          " coincident pair(s) apart: their UVs or colours differ (a seam).";
  return out;
}

Done _zero_area(Work& w, double tolerance) {
  Done out{{ZERO_AREA, 0, ""}};
  if (w.faces.rows() == 0) {
    out.report.message = "No faces.";
    return out;
  }
  Mask bad = degenerate_faces(w.points, w.faces, tolerance);
  if (!bad.any()) {
    out.report.message = "No zero-area triangles.";
    return out;
  }
  // Flips run on the mesh's own ids: a flip across a split seam would build triangles
  // from the corners of two texture charts.
  TriangleArray faces = w.faces;
  std::int64_t flipped = 0;
  for (int round = 0; round < 3; ++round) {
    const std::int64_t flips = _flip_slivers(w.points, faces, bad);
    flipped += flips;
    bad = degenerate_faces(w.points, faces, tolerance);
    if (flips == 0 || !bad.any()) break;
  }
  std::int64_t removed = 0, kept = 0;
  if (bad.any()) {
    // Whether a removal opens the mesh is judged with the split seams joined.
    const WeldedTopology topology(w.points, faces);
    const Mask keep = _opening_groups(topology.faces(), topology.edges(), bad);
    kept = keep.count();
    TriangleArray left(faces.rows(), 3);
    Eigen::Index k = 0;
    for (Eigen::Index t = 0; t < faces.rows(); ++t)
      if (!bad[t] || keep[t]) left.row(k++) = faces.row(t);
    removed = faces.rows() - k;
    left.conservativeResize(k, 3);
    faces = std::move(left);
  }
  out.report.changed = flipped + removed;
  out.report.message = _flips_message(flipped, removed, kept);
  if (out.report.changed) {
    w.set_faces(std::move(faces));
    _drop_unused(w);
    out.rebuilt = true;
  }
  return out;
}

Done _duplicates(Work& w) {
  Done out{{DUPLICATES, 0, ""}};
  const Eigen::Index m = w.faces.rows();
  if (m == 0) {
    out.report.message = "No faces.";
    return out;
  }
  // Triangles on the same three vertices as the surface lies in space: a copy on the
  // other side of a split seam is a copy too.
  const TriangleArray& joined = w.welded().faces();
  struct Key {
    std::int64_t a, b, c, t;
  };
  ScratchArray<Key> keys(static_cast<std::size_t>(m));
  parallel_for(
      m,
      [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t t = begin; t < end; ++t) {
          std::int64_t v[3] = {joined(t, 0), joined(t, 1), joined(t, 2)};
          std::sort(v, v + 3);
          keys[static_cast<std::size_t>(t)] = {v[0], v[1], v[2], t};
        }
      },
      {}, ParallelOptions{65536, 200000, 4});
  std::sort(keys.begin(), keys.end(), [](const Key& x, const Key& y) {
    return std::tie(x.a, x.b, x.c, x.t) < std::tie(y.a, y.b, y.c, y.t);
  });
  Mask drop = Mask::Constant(m, false);
  for (std::size_t i = 1; i < keys.size(); ++i)
    if (keys[i].a == keys[i - 1].a && keys[i].b == keys[i - 1].b && keys[i].c == keys[i - 1].c)
      drop[keys[i].t] = true;
  const std::int64_t removed = drop.count();
  out.report.changed = removed;
  out.report.message = removed ? "Removed " + format_count(removed) + " duplicate triangles."
                               : "No duplicate triangles.";
  out.rebuilt = removed > 0 || w.dropped > 0;
  if (removed == 0) return out;
  TriangleArray faces(m - removed, 3);
  Eigen::Index k = 0;
  for (Eigen::Index t = 0; t < m; ++t)
    if (!drop[t]) faces.row(k++) = w.faces.row(t);
  w.set_faces(std::move(faces));
  return out;
}

Done _winding(Work& w, bool* oriented_after = nullptr) {
  Done out{{WINDING, 0, ""}};
  const std::int64_t m = w.faces.rows();
  if (m == 0) {
    out.report.message = "No faces.";
    return out;
  }
  // The face graph, with the split seams joined: triangles joined across edges of
  // exactly two triangles, with whether they run the edge the same way
  // (inconsistent). A texture chart is no part of its own, and a closed textured
  // model is a closed part.
  const WeldedTopology& topology = w.welded();
  const EdgeUses& uses = topology.edges();
  // The tables of the graph are uninitialised scratch storage (no page faults when
  // a recent pass left it behind); each is filled before it is read.
  ScratchArray<std::int64_t> degree(static_cast<std::size_t>(m + 1));
  std::fill(degree.begin(), degree.end(), std::int64_t{0});
  std::vector<char> on_border(static_cast<std::size_t>(m), 0);
  struct Link {
    std::int64_t a, b;
    bool same;
  };
  // An edge of exactly two triangles is two of the 3m uses, so there are at most 3m / 2.
  ScratchArray<Link> links(static_cast<std::size_t>(3 * m / 2 + 1));
  std::size_t link_count = 0;
  for_each_edge(uses, [&](std::int64_t, std::int64_t, std::int64_t first, std::int64_t count) {
    if (count == 1) {
      on_border[uses.face(first)] = 1;
    } else if (count == 2) {
      const std::int64_t x = uses.face(first), y = uses.face(first + 1);
      if (x == y) return;
      links[link_count++] = {x, y, uses.reversed(first) == uses.reversed(first + 1)};
    }
  });
  const Link* const links_end = links.data() + link_count;
  for (const Link* l = links.data(); l != links_end; ++l) {
    ++degree[l->a + 1];
    ++degree[l->b + 1];
  }
  for (std::int64_t t = 0; t < m; ++t) degree[t + 1] += degree[t];
  struct Neighbour {
    std::int64_t face;
    char same;
  };
  ScratchArray<Neighbour> adjacent(static_cast<std::size_t>(degree[m]));
  {
    ScratchArray<std::int64_t> fill(static_cast<std::size_t>(m));
    std::copy(degree.begin(), degree.end() - 1, fill.begin());
    for (const Link* l = links.data(); l != links_end; ++l) {
      adjacent[fill[l->a]++] = {l->b, l->same};
      adjacent[fill[l->b]++] = {l->a, l->same};
    }
  }
  // Breadth-first from each part's lowest triangle: a triangle's flip parity is its
  // parent's, changed across an inconsistent pair, so every part takes its root's
  // winding.
  IdArray part = IdArray::Constant(m, -1);
  std::vector<char> flip(static_cast<std::size_t>(m), 0);
  std::int64_t parts = 0;
  std::vector<std::int64_t> queue;
  queue.reserve(static_cast<std::size_t>(m));
  for (std::int64_t root = 0; root < m; ++root) {
    if (part[root] >= 0) continue;
    part[root] = parts;
    queue.clear();
    queue.push_back(root);
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::int64_t t = queue[head];
      for (std::int64_t i = degree[t]; i < degree[t + 1]; ++i) {
        const auto [u, same] = adjacent[i];
        if (part[u] >= 0) continue;
        part[u] = parts;
        flip[u] = flip[t] ^ same;
        queue.push_back(u);
      }
    }
    ++parts;
  }
  const TriangleArray& joined = topology.faces();
  TriangleArray faces = joined;
  std::vector<std::int64_t> size(static_cast<std::size_t>(parts), 0), flipped(static_cast<std::size_t>(parts), 0);
  Mask closed = Mask::Constant(parts, true);
  for (std::int64_t t = 0; t < m; ++t) {
    ++size[part[t]];
    if (on_border[t]) closed[part[t]] = false;
    if (flip[t]) {
      ++flipped[part[t]];
      std::swap(faces(t, 0), faces(t, 2));
    }
  }
  const Eigen::VectorXd volume = part_volumes(w.points, faces, part, parts);
  const IdArray depth = nesting_depth(w.points, faces, part, closed);
  std::vector<char> reverse(static_cast<std::size_t>(parts), 0);
  std::int64_t closed_count = 0, cavities = 0;
  for (std::int64_t k = 0; k < parts; ++k) {
    const bool cavity = closed[k] && depth[k] % 2 == 1;
    closed_count += closed[k];
    cavities += cavity;
    if (!closed[k])
      reverse[k] = 2 * flipped[k] > size[k];
    else if (!cavity)
      reverse[k] = volume[k] < 0;
    else
      reverse[k] = volume[k] >= 0;
  }
  std::int64_t changed = 0;
  std::vector<char> turned(static_cast<std::size_t>(m), 0);
  for (std::int64_t t = 0; t < m; ++t) {
    turned[t] = (flip[t] != 0) != (reverse[part[t]] != 0);
    changed += turned[t];
  }
  if (oriented_after) {
    // The winding after the flips, read from the same edge table: a flipped
    // triangle runs each of its edges the other way.
    bool consistent = true;
    for_each_edge(uses, [&](std::int64_t, std::int64_t, std::int64_t first, std::int64_t count) {
      int forward = 0, backward = 0;
      for (std::int64_t i = first; i < first + count; ++i) (uses.reversed(i) != (turned[uses.face(i)] != 0) ? backward : forward) += 1;
      if (forward > 1 || backward > 1) consistent = false;
    });
    *oriented_after = consistent;
  }
  out.report.changed = changed;
  out.rebuilt = changed > 0 || w.dropped > 0;
  if (changed == 0) {
    out.report.message = "Triangle winding is already consistent.";
    return out;
  }
  // The mesh's own triangles are turned; the joined table with them, so the edge
  // table still describes the result.
  for (std::int64_t t = 0; t < m; ++t)
    if (turned[t]) std::swap(w.faces(t, 0), w.faces(t, 2));
  w.topology.reset();
  const std::string faced =
      cavities == 0 ? format_count(closed_count) + " closed, faced outward"
                    : format_count(closed_count - cavities) + " closed faced outward, " + format_count(cavities) +
                          (cavities == 1 ? " cavity inward" : " cavities inward");
  out.report.message = "Flipped " + format_count(changed) + " triangles in " + format_count(parts) + " part(s) (" +
                       faced + ").";
  return out;
}

// One step on its own: the step on the working form of the mesh, and the mesh it
// hands on.
template <class Step>
StepResult _one(vtkPolyData* mesh, Step&& step) {
  Work w = _work(mesh);
  Done done = step(w);
  return {done.rebuilt ? _mesh(w) : deep_copy(mesh), std::move(done.report)};
}

}  // namespace

StepResult merge_duplicate_vertices(vtkPolyData* mesh, double tolerance, double scale) {
  return _one(mesh, [&](Work& w) { return _merge(w, tolerance, scale); });
}

StepResult remove_degenerate_faces(vtkPolyData* mesh, double tolerance) {
  return _one(mesh, [&](Work& w) { return _zero_area(w, tolerance); });
}

StepResult remove_duplicate_faces(vtkPolyData* mesh) {
  return _one(mesh, [&](Work& w) { return _duplicates(w); });
}

StepResult orient_faces(vtkPolyData* mesh) {
  return _one(mesh, [&](Work& w) { return _winding(w); });
}

CleanupResult cleanup(vtkPolyData* mesh, const CleanupSettings& settings) {
  // Triangles that leave the point table are dropped by the steps; coordinates that
  // are not numbers cannot be merged, measured or oriented.
  validate_coordinates(mesh);
  CleanupResult out;
  CleanupReport& report = out.report;
  Work w = _work(mesh);
  // The merge welds the exactly coincident points first; the seams are found from
  // the same welded ids.
  if (settings.merge_vertices) w.coincident();
  // Edges are counted with the split seams joined, as every tool counts them.
  report.vertices_before = w.points.rows();
  report.faces_before = w.faces.rows();
  report.non_manifold_before = w.welded().stats().non_manifold;
  // The steps run one after the other on the one working form; the mesh is built
  // once at the end.
  bool rebuilt = false;
  auto run = [&](Done done) {
    rebuilt = rebuilt || done.rebuilt;
    report.steps.push_back(std::move(done.report));
  };
  std::optional<bool> oriented;
  if (settings.merge_vertices) run(_merge(w, settings.merge_tolerance, settings.scale));
  if (settings.degenerate_faces) run(_zero_area(w, DEGENERATE_TOLERANCE));
  if (settings.duplicate_faces) run(_duplicates(w));
  if (settings.orient) {
    // The winding step measures the non-manifold edges for the report on the table
    // it builds, and the winding it leaves.
    const std::int64_t non_manifold = w.welded().stats().non_manifold;
    bool consistent = true;
    run(_winding(w, &consistent));
    report.non_manifold_after = non_manifold;
    oriented = consistent;
  }
  out.mesh = rebuilt ? _mesh(w) : deep_copy(mesh);
  report.vertices_after = w.points.rows();
  report.faces_after = w.faces.rows();
  if (!oriented) {
    const EdgeStats& stats = w.welded().stats();
    report.non_manifold_after = stats.non_manifold;
    oriented = stats.consistent;
  }
  report.oriented_after = *oriented;
  return out;
}

Eigen::VectorXd part_volumes(const PointArray& points, const TriangleArray& faces, const IdArray& labels,
                             std::int64_t parts) {
  Eigen::VectorXd volume = Eigen::VectorXd::Zero(parts);
  PointArray centre = PointArray::Zero(parts, 3);
  std::vector<std::int64_t> count(static_cast<std::size_t>(parts), 0);
  for (Eigen::Index t = 0; t < faces.rows(); ++t) {
    const std::int64_t k = labels[t];
    if (k < 0 || k >= parts) continue;
    centre.row(k) += (points.row(faces(t, 0)) + points.row(faces(t, 1)) + points.row(faces(t, 2))) / 3.0;
    ++count[k];
  }
  for (std::int64_t k = 0; k < parts; ++k)
    if (count[k]) centre.row(k) /= static_cast<double>(count[k]);
  for (Eigen::Index t = 0; t < faces.rows(); ++t) {
    const std::int64_t k = labels[t];
    if (k < 0 || k >= parts) continue;
    const Vec3 c = centre.row(k).transpose();
    const Vec3 a = _at(points, faces(t, 0)) - c, b = _at(points, faces(t, 1)) - c, d = _at(points, faces(t, 2)) - c;
    volume[k] += a.dot(b.cross(d)) / 6.0;
  }
  return volume;
}

Mask enclosed_points(vtkPolyData* surface, const PointArray& probes) {
  Mask out = Mask::Constant(probes.rows(), false);
  if (probes.rows() == 0 || !surface || surface->GetNumberOfPolys() == 0) return out;
  auto select = vtkSmartPointer<vtkSelectEnclosedPoints>::New();
  select->CheckSurfaceOff();
  select->Initialize(surface);
  for (Eigen::Index i = 0; i < probes.rows(); ++i) {
    double p[3] = {probes(i, 0), probes(i, 1), probes(i, 2)};
    out[i] = select->IsInsideSurface(p) != 0;
  }
  select->Complete();
  return out;
}

Mesh part_surface(const PointArray& points, const TriangleArray& faces, const std::vector<std::int64_t>& tris) {
  PointArray used(3 * static_cast<Eigen::Index>(tris.size()), 3);
  for (std::size_t i = 0; i < tris.size(); ++i)
    for (int c = 0; c < 3; ++c) used.row(3 * i + c) = points.row(faces(tris[i], c));
  const IdArray welded = welded_ids(used);
  std::vector<std::int64_t> index(static_cast<std::size_t>(used.rows()), -1);
  std::vector<std::int64_t> keep;
  for (Eigen::Index i = 0; i < used.rows(); ++i)
    if (welded[i] == i) {
      index[i] = static_cast<std::int64_t>(keep.size());
      keep.push_back(i);
    }
  PointArray p(static_cast<Eigen::Index>(keep.size()), 3);
  for (std::size_t i = 0; i < keep.size(); ++i) p.row(i) = used.row(keep[i]);
  TriangleArray f(static_cast<Eigen::Index>(tris.size()), 3);
  for (std::size_t i = 0; i < tris.size(); ++i)
    for (int c = 0; c < 3; ++c) f(i, c) = index[welded[3 * i + c]];
  return mesh_from_buffers(p, f);
}

IdArray nesting_depth(const PointArray& points, const TriangleArray& faces, const IdArray& labels,
                      const Mask& closed) {
  const std::int64_t parts = closed.size();
  IdArray depth = IdArray::Zero(parts);
  if (closed.count() < 2) return depth;
  std::vector<std::vector<std::int64_t>> triangles(static_cast<std::size_t>(parts));
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    if (labels[t] >= 0 && labels[t] < parts && closed[labels[t]]) triangles[labels[t]].push_back(t);
  std::vector<Eigen::AlignedBox3d> box(static_cast<std::size_t>(parts));
  std::vector<PointArray> probes(static_cast<std::size_t>(parts));
  for (std::int64_t k = 0; k < parts; ++k) {
    if (!closed[k]) continue;
    const auto& tris = triangles[k];
    for (std::int64_t t : tris)
      for (int c = 0; c < 3; ++c) box[k].extend(_at(points, faces(t, c)));
    const std::int64_t count = std::min<std::int64_t>(NESTING_PROBES, static_cast<std::int64_t>(tris.size()));
    probes[k].resize(count, 3);
    for (std::int64_t i = 0; i < count; ++i)
      probes[k].row(i) =
          (points.row(faces(tris[i], 0)) + points.row(faces(tris[i], 1)) + points.row(faces(tris[i], 2))) / 3.0;
  }
  for (std::int64_t k = 0; k < parts; ++k) {
    if (!closed[k] || triangles[k].empty()) continue;
    std::vector<std::int64_t> candidates;
    for (std::int64_t j = 0; j < parts; ++j)
      if (j != k && closed[j] && !triangles[j].empty() && box[k].contains(box[j])) candidates.push_back(j);
    if (candidates.empty()) continue;
    const Mesh surface = part_surface(points, faces, triangles[k]);
    for (std::int64_t j : candidates) {
      const Mask inside = enclosed_points(surface, probes[j]);
      if (2 * inside.count() > probes[j].rows()) ++depth[j];
    }
  }
  return depth;
}

Mask inverted_parts(const PointArray& points, const TriangleArray& faces, const IdArray& labels, const Mask& closed,
                    const std::optional<IdArray>& depth) {
  const std::int64_t parts = closed.size();
  const Eigen::VectorXd volume = part_volumes(points, faces, labels, parts);
  const IdArray d = depth ? *depth : nesting_depth(points, faces, labels, closed);
  Mask out = Mask::Constant(parts, false);
  for (std::int64_t k = 0; k < parts; ++k)
    if (closed[k]) out[k] = d[k] % 2 == 0 ? volume[k] < 0 : volume[k] >= 0;
  return out;
}

}  // namespace tovrik
