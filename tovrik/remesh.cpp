// Whole-mesh remeshing by clustering, and the sizes, tests and statistics shared with
// the patch remesher.
#include "tovrik/remesh_internal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <vtkAbstractArray.h>
#include <vtkCellArray.h>
#include <vtkDataArray.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkSmartPointer.h>
#include <vtkTriangleFilter.h>

#include "tovrik/acvd.h"
#include "tovrik/cleanup.h"
#include "tovrik/core/jobs.h"
#include "tovrik/decimate.h"
#include "tovrik/fill.h"
#include "tovrik/fill_internal.h"
#include "tovrik/holes.h"
#include "tovrik/islands.h"
#include "tovrik/kernel/local_remesh.h"
#include "tovrik/kdtree.h"
#include "tovrik/numbers.h"
#include "tovrik/parallel.h"
#include "tovrik/printcheck.h"
#include "tovrik/smooth.h"
#include "tovrik/surface_distance.h"
#include "tovrik/topology.h"
#include "tovrik/union_find.h"

namespace tovrik {
namespace {

// The area of an equilateral triangle of unit side, √3/4.
constexpr double EQUILATERAL = 0.4330127018922193;
// 2^62: counts saturate here instead of overflowing.
constexpr double COUNT_CEILING = 4611686018427387904.0;
constexpr std::int64_t COUNT_CEILING_INT = std::int64_t{1} << 62;

std::int64_t saturated(double value) {
  if (!(value > 0.0)) return 0;
  return value >= COUNT_CEILING ? COUNT_CEILING_INT : static_cast<std::int64_t>(value);
}

}  // namespace

// ---------------------------------------------------------------------------
// Sizes and the size test.

int _subdivision_levels(std::int64_t clusters, std::int64_t n_points) {
  // Clusters need several vertices each to take a round shape and to see past noise:
  // with about one each the clustering would hand back the input's own triangles.
  const double ratio = static_cast<double>(clusters) / static_cast<double>(std::max<std::int64_t>(n_points, 1));
  if (ratio <= 0.25) return 0;
  return std::max(0, static_cast<int>(std::ceil(std::log2(ratio) / 2.0)) + 1);
}

RemeshSizes _sizes(double area, std::int64_t n_cells, std::int64_t n_points, double edge_length) {
  const double t = area / (EQUILATERAL * edge_length * edge_length);
  RemeshSizes sizes;
  sizes.triangles = saturated(std::min(t, COUNT_CEILING));
  sizes.clusters = std::max<std::int64_t>(saturated(std::min(t / 2.0, COUNT_CEILING)), 4);
  std::int64_t working = std::max<std::int64_t>(n_cells, 0);
  const int levels = _subdivision_levels(sizes.clusters, n_points);
  for (int s = 0; s < levels && working > 0; ++s)
    working = working > COUNT_CEILING_INT / 4 ? COUNT_CEILING_INT : working * 4;
  sizes.working = working;
  return sizes;
}

std::string _size_error(double area, std::int64_t n_cells, std::int64_t n_points, double edge_length) {
  const RemeshSizes sizes = _sizes(area, n_cells, n_points, edge_length);
  if (sizes.triangles <= REMESH_MAX_TRIANGLES && sizes.working <= REMESH_MAX_WORK_TRIANGLES) return "";
  // The length that gives exactly the result limit, raised in steps of 10 % while the
  // working copy is still too large. The working count never falls below n_cells, so
  // an input above the working limit cannot pass at any length: the search then stops
  // at the first length that needs no subdivision, where the working copy is smallest.
  const bool hopeless = n_cells > REMESH_MAX_WORK_TRIANGLES;
  double length = std::sqrt(area / (EQUILATERAL * static_cast<double>(REMESH_MAX_TRIANGLES)));
  if (std::isfinite(length) && length > 0.0) {
    for (int step = 0; step < 10000; ++step) {
      const RemeshSizes at = _sizes(area, n_cells, n_points, length);
      if (hopeless ? _subdivision_levels(at.clusters, n_points) == 0 : at.working <= REMESH_MAX_WORK_TRIANGLES) break;
      length *= 1.1;
    }
  }
  return "the edge length is too small: the result would have about " + format_count(sizes.triangles) +
         " triangles (at most " + format_count(REMESH_MAX_TRIANGLES) + " can be made); use an edge length of at least " +
         format_g3(length);
}

std::int64_t _working_budget(std::int64_t n_cells, std::int64_t clusters, int levels) {
  const std::int64_t m = std::max<std::int64_t>(n_cells, 0);
  std::int64_t subdivided = m;
  for (int s = 0; s < levels && subdivided <= REMESH_MAX_WORK_TRIANGLES; ++s) subdivided *= 4;
  const std::int64_t floor =
      std::min(std::max(4 * m, 32 * std::min(clusters, REMESH_MAX_TRIANGLES)), REMESH_MAX_WORK_TRIANGLES);
  return std::min(std::max(subdivided, floor), std::max(REMESH_MAX_WORK_TRIANGLES, m));
}

// ---------------------------------------------------------------------------
// Signature, statistics and data carry.

Topology Topology::of(const PointArray& points, const TriangleArray& faces) {
  const std::int64_t n = points.rows(), m = faces.rows();
  validate_faces(faces, n);
  Topology topology;
  // One pass over the undirected edges gives the edge counts, the winding and the
  // parts (triangles joined across every edge they share, as find_islands joins them).
  const EdgeUses uses = edge_uses(faces, n);
  std::int64_t edges = 0, open = 0;
  UnionFind parts(m);
  for_each_edge(uses, [&](std::int64_t, std::int64_t, std::int64_t first, std::int64_t count) {
    ++edges;
    if (count == 1) ++open;
    if (count > 2) ++topology.non_manifold;
    int forward = 0, backward = 0;
    for (std::int64_t i = first; i < first + count; ++i) {
      ++(uses.reversed(i) ? backward : forward);
      if (i > first) parts.unite(uses.face(first), uses.face(i));
    }
    if (forward > 1 || backward > 1) topology.oriented = false;
  });
  std::vector<char> used(static_cast<std::size_t>(n), 0);
  for (Eigen::Index i = 0; i < faces.size(); ++i) used[static_cast<std::size_t>(faces.data()[i])] = 1;
  const std::int64_t vertices = std::count(used.begin(), used.end(), char{1});
  topology.euler = vertices - edges + m;
  // Without open edges there is no hole to look for. Holes and parts are counted in
  // space: the copies along split texture seams are joined first, so a seam is never a
  // hole and a texture chart never a part of its own.
  if (open == 0) {
    std::int64_t count = 0;
    if (m > 0) parts.labels(&count);
    topology.parts = count;
    return topology;
  }
  const WeldedTopology welded(points, faces);
  topology.holes = static_cast<std::int64_t>(find_holes(points, welded).size());
  if (welded.joined()) {
    topology.parts = static_cast<std::int64_t>(find_islands(points, welded).components.size());
  } else {
    std::int64_t count = 0;
    if (m > 0) parts.labels(&count);
    topology.parts = count;
  }
  return topology;
}

Topology Topology::of(vtkPolyData* mesh) {
  const MeshBuffers buffers = to_buffers(mesh);
  return of(buffers.points, buffers.triangles);
}

Eigen::VectorXd edge_lengths(const PointArray& points, const TriangleArray& faces) {
  const std::int64_t n = points.rows();
  validate_faces(faces, n);
  if (faces.rows() == 0) return Eigen::VectorXd(0);
  // The distinct edges from the shared edge table, which lists them in ascending key
  // order: counted per block of lower ids, then written at each block's offset.
  const EdgeUses uses = edge_uses(faces, n);
  constexpr std::int64_t BLOCK = 16384;
  const std::int64_t blocks = (n + BLOCK - 1) / BLOCK;
  std::vector<std::int64_t> start(static_cast<std::size_t>(blocks) + 1, 0);
  const ParallelOptions by_block{1, 8, 1 << 20};
  parallel_for(blocks, [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t b = first; b < last; ++b) {
      std::int64_t count = 0;
      for_each_edge(uses, [&](std::int64_t, std::int64_t, std::int64_t, std::int64_t) { ++count; }, b * BLOCK,
                    std::min(n, (b + 1) * BLOCK));
      start[b + 1] = count;
    }
  }, {}, by_block);
  for (std::int64_t b = 0; b < blocks; ++b) start[b + 1] += start[b];
  Eigen::VectorXd lengths(start[blocks]);
  parallel_for(blocks, [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t b = first; b < last; ++b) {
      std::int64_t at = start[b];
      for_each_edge(uses, [&](std::int64_t lo, std::int64_t hi, std::int64_t, std::int64_t) {
        lengths[at++] = (points.row(lo) - points.row(hi)).norm();
      }, b * BLOCK, std::min(n, (b + 1) * BLOCK));
    }
  }, {}, by_block);
  return lengths;
}

Eigen::VectorXd edge_lengths(vtkPolyData* mesh, const std::optional<TriangleArray>& faces) {
  MeshBuffers buffers = to_buffers(mesh);
  return edge_lengths(buffers.points, faces ? *faces : buffers.triangles);
}

std::pair<double, double> _edge_statistics(const Eigen::VectorXd& lengths) {
  if (lengths.size() == 0) return {0.0, 0.0};
  const double mean = lengths.mean();
  if (!(mean > 0.0)) return {mean, 0.0};
  const double variance = (lengths.array() - mean).square().mean();
  return {mean, std::sqrt(variance) / mean};
}

RemeshResult _refused(vtkPolyData* mesh, const std::string& error) {
  RemeshResult result;
  result.mesh = deep_copy(mesh);
  result.triangles_before = result.triangles_after = mesh->GetNumberOfPolys();
  result.error = error;
  return result;
}

void _carry_point_data(vtkPolyData* source, vtkPolyData* target) {
  vtkPointData* from = source->GetPointData();
  if (from->GetNumberOfArrays() == 0) return;
  const vtkIdType n = target->GetNumberOfPoints();
  std::vector<vtkIdType> nearest(static_cast<std::size_t>(n), 0);
  if (source->GetNumberOfPoints() > 0 && n > 0) {
    const PointTree tree(to_buffers(source).points);
    const PointArray at = to_buffers(target).points;
    parallel_for(n, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t v = begin; v < end; ++v)
        nearest[static_cast<std::size_t>(v)] = tree.nearest(at.row(v).transpose()).first;
    });
  }
  vtkPointData* to = target->GetPointData();
  for (int a = 0; a < from->GetNumberOfArrays(); ++a) {
    vtkAbstractArray* array = from->GetAbstractArray(a);
    if (!array) continue;
    auto copy = vtk::TakeSmartPointer(array->NewInstance());
    copy->SetName(array->GetName());
    copy->SetNumberOfComponents(array->GetNumberOfComponents());
    copy->SetNumberOfTuples(source->GetNumberOfPoints() > 0 ? n : 0);
    if (source->GetNumberOfPoints() > 0)
      for (vtkIdType v = 0; v < n; ++v) copy->SetTuple(v, nearest[static_cast<std::size_t>(v)], array);
    to->AddArray(copy);
  }
  auto activate = [&](vtkDataArray* active, auto set) {
    if (active && active->GetName() && to->GetAbstractArray(active->GetName())) (to->*set)(active->GetName());
  };
  activate(from->GetScalars(), &vtkPointData::SetActiveScalars);
  activate(from->GetNormals(), &vtkPointData::SetActiveNormals);
  activate(from->GetTCoords(), &vtkPointData::SetActiveTCoords);
}


// ---------------------------------------------------------------------------
// The whole-mesh remesh.

namespace {

// How far off the target length the first clustering may come out before the
// cluster count is corrected once.
constexpr double LENGTH_TOLERANCE = 0.05;
// Loops of closest-point queries: one round (a start of the thread team) per loop,
// and only above a few thousand queries.
constexpr ParallelOptions QUERIES{1024, 8192, 1 << 20};
// The most passes of untangling the placed result.
constexpr int UNTANGLE_PASSES = 40;
// The most passes of edge flips over folded edges.
constexpr int FLIP_PASSES = 20;
// Source border edges each result border vertex is compared with.
constexpr std::int64_t SNAP_CANDIDATES = 8;
// Rounds of evening out the placed cluster mesh (even_out), and the edge spread
// above which it is evened out.
constexpr int EVEN_ROUNDS = 6;
constexpr double EVEN_SPREAD = 0.25;
// Rounds of evening out the surface itself where its clustering fails.
constexpr int DIRECT_ROUNDS = 5;

const char* const TOPOLOGY_CHANGED = "the result would change the shape's topology (holes, handles or parts); try a smaller edge length";
const char* const NON_MANIFOLD = "the result would have non-manifold edges";
const char* const INCONSISTENT = "the result would have inconsistent triangle winding";
const char* const FOLDED = "the result would have folded triangles";
const char* const CROSSING = "the result would cross itself where the shape does not";
const char* const NON_MANIFOLD_INPUT =
    "the surface has edges shared by more than two triangles, which a remesh cannot follow; run Clean up first";
const char* const INCONSISTENT_INPUT =
    "the surface's triangles are not wound consistently, so its sides cannot be told apart; run Clean up first";
const char* const UNMENDED =
    "the clustering could not divide the surface into simple patches of this size everywhere, so the result would "
    "not keep the shape's topology";

bool only_triangles(vtkPolyData* mesh) {
  if (mesh->GetNumberOfStrips() > 0) return false;
  vtkCellArray* polys = mesh->GetPolys();
  if (!polys) return true;
  for (vtkIdType c = 0; c < polys->GetNumberOfCells(); ++c)
    if (polys->GetCellSize(c) != 3) return false;
  return true;
}

Mesh triangulated(vtkPolyData* mesh) {
  if (only_triangles(mesh)) return mesh;
  auto filter = vtkSmartPointer<vtkTriangleFilter>::New();
  filter->SetInputData(mesh);
  filter->Update();
  Mesh out = Mesh::Take(vtkPolyData::New());
  out->ShallowCopy(filter->GetOutput());
  return out;
}

// The surface with the coincident copies of every split-seam vertex joined into one
// vertex (the lowest id at the position), unused vertices dropped, ids compacted in
// ascending order. The identity when no vertices coincide.
MeshBuffers seam_welded(const MeshBuffers& mesh) {
  const std::int64_t n = mesh.points.rows();
  const IdArray weld = welded_ids(mesh.points);
  std::vector<std::int64_t> id(static_cast<std::size_t>(n), -1);
  for (Eigen::Index t = 0; t < mesh.triangles.rows(); ++t)
    for (int s = 0; s < 3; ++s) id[weld[mesh.triangles(t, s)]] = 0;
  std::int64_t next = 0;
  for (auto& i : id)
    if (i == 0) i = next++;
  MeshBuffers out;
  out.points.resize(next, 3);
  for (std::int64_t v = 0; v < n; ++v)
    if (id[v] >= 0) out.points.row(id[v]) = mesh.points.row(v);
  out.triangles.resize(mesh.triangles.rows(), 3);
  for (Eigen::Index t = 0; t < mesh.triangles.rows(); ++t)
    for (int s = 0; s < 3; ++s) out.triangles(t, s) = id[weld[mesh.triangles(t, s)]];
  return out;
}

// Moves every vertex on the result's open edges to the nearest point of the nearest
// of the source's open edges (among the SNAP_CANDIDATES with the nearest midpoints).
void snap_border(PointArray& points, const TriangleArray& faces, const MeshBuffers& source) {
  const EdgeArray rim = edge_stats(source.triangles, source.points.rows()).boundary;
  const EdgeArray open = edge_stats(faces, points.rows()).boundary;
  if (rim.rows() == 0 || open.rows() == 0) return;
  PointArray midpoints(rim.rows(), 3);
  for (Eigen::Index e = 0; e < rim.rows(); ++e)
    midpoints.row(e) = 0.5 * (source.points.row(rim(e, 0)) + source.points.row(rim(e, 1)));
  const PointTree tree(midpoints);
  std::vector<std::int64_t> border(open.data(), open.data() + open.size());
  std::sort(border.begin(), border.end());
  border.erase(std::unique(border.begin(), border.end()), border.end());
  parallel_for(static_cast<std::int64_t>(border.size()), [&](std::int64_t begin, std::int64_t end) {
    std::vector<std::int64_t> ids;
    std::vector<double> distances;
    for (std::int64_t i = begin; i < end; ++i) {
      const std::int64_t v = border[i];
      const Eigen::Vector3d p = points.row(v);
      tree.nearest_k(p, SNAP_CANDIDATES, ids, distances);
      Eigen::Vector3d best = p;
      double best_distance = std::numeric_limits<double>::infinity();
      for (const std::int64_t e : ids) {
        const Eigen::Vector3d a = source.points.row(rim(e, 0)), b = source.points.row(rim(e, 1));
        const Eigen::Vector3d d = b - a;
        const double t = std::clamp((p - a).dot(d) / std::max(d.squaredNorm(), 1e-300), 0.0, 1.0);
        const Eigen::Vector3d q = a + t * d;
        const double distance = (q - p).squaredNorm();
        if (distance < best_distance) best = q, best_distance = distance;
      }
      points.row(v) = best.transpose();
    }
  }, {}, QUERIES);
}

// The unit normal of triangle t as its winding gives it; zero when it has no area.
Eigen::Vector3d unit_normal_of(const PointArray& points, const TriangleArray& faces, std::int64_t t) {
  const Eigen::Vector3d a = points.row(faces(t, 0)), b = points.row(faces(t, 1)), c = points.row(faces(t, 2));
  const Eigen::Vector3d cross = (b - a).cross(c - a);
  const double length = cross.norm();
  return length > 0.0 ? Eigen::Vector3d(cross / length) : Eigen::Vector3d::Zero();
}

// Flips the shared edge of two triangles that face (nearly) opposite ways to the
// other diagonal of their quadrilateral when that leaves the two triangles' edges
// less folded than before (the smallest cosine between the normals across any of
// their edges rises): where the cluster points lie nearly in a row, or a thin wall's
// rim is narrower than a triangle, the clusters' own triangles overturn, and the
// other diagonal lies flat. An edge of more than two triangles, or a flip whose new
// edge exists already, is left. Passes over the folded edges in ascending key order
// while a flip helps (FLIP_PASSES at most); topology and winding are kept. Returns
// whether there was any fold to work on.
bool flip_folds(const PointArray& points, TriangleArray& faces) {
  const std::int64_t n = points.rows(), m = faces.rows();
  if (m < 2) return false;
  auto unit_normal = [&](std::int64_t t) { return unit_normal_of(points, faces, t); };
  const auto key = [n](std::int64_t a, std::int64_t b) { return std::min(a, b) * n + std::max(a, b); };
  // Folded edges first, from the edge table; nothing more is built when there are none.
  std::vector<std::int64_t> folded;
  {
    const EdgeUses uses = edge_uses(faces, n);
    for_each_edge(uses, [&](std::int64_t lo, std::int64_t hi, std::int64_t first, std::int64_t count) {
      if (count == 2 && unit_normal(uses.face(first)).dot(unit_normal(uses.face(first + 1))) < FOLD_COSINE)
        folded.push_back(key(lo, hi));
    });
  }
  if (folded.empty()) return false;
  // Per undirected edge its triangles (a third entry marks an edge of more than two).
  std::unordered_map<std::int64_t, std::array<std::int64_t, 3>> sides;
  sides.reserve(static_cast<std::size_t>(3 * m / 2 + 1));
  for (std::int64_t t = 0; t < m; ++t)
    for (int c = 0; c < 3; ++c) {
      auto [it, fresh] = sides.try_emplace(key(faces(t, c), faces(t, (c + 1) % 3)), std::array<std::int64_t, 3>{t, -1, -1});
      if (!fresh) (it->second[1] < 0 ? it->second[1] : it->second[2]) = t;
    }
  auto cosine = [&](std::int64_t a, std::int64_t b) {
    const auto it = sides.find(key(a, b));
    if (it == sides.end() || it->second[1] < 0 || it->second[2] >= 0) return 1.0;
    return unit_normal(it->second[0]).dot(unit_normal(it->second[1]));
  };
  auto worst = [&](std::int64_t t1, std::int64_t t2) {
    double low = 1.0;
    for (const std::int64_t t : {t1, t2})
      for (int c = 0; c < 3; ++c) low = std::min(low, cosine(faces(t, c), faces(t, (c + 1) % 3)));
    return low;
  };
  auto swap_side = [&](std::int64_t a, std::int64_t b, std::int64_t from, std::int64_t to) {
    auto& entry = sides.at(key(a, b));
    for (auto& t : entry)
      if (t == from) {
        t = to;
        return;
      }
  };
  for (int pass = 0; pass < FLIP_PASSES && !folded.empty(); ++pass) {
    std::sort(folded.begin(), folded.end());
    folded.erase(std::unique(folded.begin(), folded.end()), folded.end());
    std::vector<std::int64_t> next;
    for (const std::int64_t k : folded) {
      const auto it = sides.find(k);
      if (it == sides.end() || it->second[1] < 0 || it->second[2] >= 0) continue;
      const std::int64_t t1 = it->second[0], t2 = it->second[1];
      if (unit_normal(t1).dot(unit_normal(t2)) >= FOLD_COSINE) continue;
      // t1 runs a → b and has c opposite; t2 must run b → a, with d opposite.
      int s1 = 0;
      while (s1 < 3 && key(faces(t1, s1), faces(t1, (s1 + 1) % 3)) != k) ++s1;
      if (s1 == 3) continue;
      const std::int64_t a = faces(t1, s1), b = faces(t1, (s1 + 1) % 3), c = faces(t1, (s1 + 2) % 3);
      int s2 = 0;
      while (s2 < 3 && !(faces(t2, s2) == b && faces(t2, (s2 + 1) % 3) == a)) ++s2;
      if (s2 == 3) continue;
      const std::int64_t d = faces(t2, (s2 + 2) % 3);
      if (c == d || sides.count(key(c, d))) continue;
      const double before = worst(t1, t2);
      // (a, b, c), (b, a, d) become (c, a, d), (d, b, c).
      const Eigen::Matrix<std::int64_t, 1, 3> was1 = faces.row(t1), was2 = faces.row(t2);
      faces.row(t1) << c, a, d;
      faces.row(t2) << d, b, c;
      sides.erase(k);
      sides.emplace(key(c, d), std::array<std::int64_t, 3>{t1, t2, -1});
      swap_side(a, d, t2, t1);
      swap_side(b, c, t1, t2);
      const bool proper = unit_normal(t1).squaredNorm() > 0.0 && unit_normal(t2).squaredNorm() > 0.0;
      if (!proper || worst(t1, t2) <= before) {
        faces.row(t1) = was1;
        faces.row(t2) = was2;
        sides.erase(key(c, d));
        sides.emplace(k, std::array<std::int64_t, 3>{t1, t2, -1});
        swap_side(a, d, t1, t2);
        swap_side(b, c, t2, t1);
        continue;
      }
      for (const std::int64_t t : {t1, t2})
        for (int e = 0; e < 3; ++e)
          if (cosine(faces(t, e), faces(t, (e + 1) % 3)) < FOLD_COSINE) next.push_back(key(faces(t, e), faces(t, (e + 1) % 3)));
    }
    folded = std::move(next);
  }
  return true;
}

// Undoes the small tangles that placing the cluster points can leave where clusters
// are few vertices across (a thin triangle turned over within a flat face, a wall's
// rim narrower than a triangle): each pass first flips folded edges (flip_folds),
// then every corner of two edge-sharing triangles that still face (nearly) opposite
// ways moves to the mean of its neighbours and back onto the surface, all at once;
// pass after pass while any such pair is left (UNTANGLE_PASSES at most, then a last
// round of flips). Moving a corner changes which diagonal lies flat, so the two
// alternate. Vertices of edges that are not shared by exactly two triangles stay.
void untangle(PointArray& points, TriangleArray& faces, const SurfaceDistance& surface) {
  const std::int64_t n = points.rows(), m = faces.rows();
  if (m < 2) return;
  auto normal = [&](std::int64_t t) { return unit_normal_of(points, faces, t); };
  for (int pass = 0; pass < UNTANGLE_PASSES; ++pass) {
    if (!flip_folds(points, faces)) return;
    const EdgeUses uses = edge_uses(faces, n);
    std::vector<char> fixed(static_cast<std::size_t>(n), 0);
    std::vector<std::int64_t> tangled;
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> around;
    for_each_edge(uses, [&](std::int64_t lo, std::int64_t hi, std::int64_t, std::int64_t count) {
      if (count != 2) fixed[lo] = fixed[hi] = 1;
    });
    for_each_edge(uses, [&](std::int64_t, std::int64_t, std::int64_t first, std::int64_t count) {
      if (count != 2) return;
      const std::int64_t f = uses.face(first), g = uses.face(first + 1);
      if (normal(f).dot(normal(g)) < FOLD_COSINE)
        for (const std::int64_t t : {f, g})
          for (int c = 0; c < 3; ++c)
            if (!fixed[faces(t, c)]) tangled.push_back(faces(t, c));
    });
    if (tangled.empty()) return;
    std::sort(tangled.begin(), tangled.end());
    tangled.erase(std::unique(tangled.begin(), tangled.end()), tangled.end());
    std::vector<char> wanted(static_cast<std::size_t>(n), 0);
    for (const std::int64_t v : tangled) wanted[v] = 1;
    for_each_edge(uses, [&](std::int64_t lo, std::int64_t hi, std::int64_t, std::int64_t) {
      if (wanted[lo]) around[lo].push_back(hi);
      if (wanted[hi]) around[hi].push_back(lo);
    });
    PointArray moved(static_cast<Eigen::Index>(tangled.size()), 3);
    for (std::size_t i = 0; i < tangled.size(); ++i) {
      const std::int64_t v = tangled[i];
      Eigen::Vector3d mean = Eigen::Vector3d::Zero();
      for (const std::int64_t u : around[v]) mean += points.row(u).transpose();
      mean /= static_cast<double>(std::max<std::size_t>(around[v].size(), 1));
      moved.row(static_cast<Eigen::Index>(i)) = surface.closest(mean).point.transpose();
    }
    for (std::size_t i = 0; i < tangled.size(); ++i) points.row(tangled[i]) = moved.row(static_cast<Eigen::Index>(i));
  }
  flip_folds(points, faces);
}

// Evens out the edges of a mesh already placed on the surface, as an isotropic
// remesher does: each round splits the edges longer than 4/3 L (the new points put
// onto the surface), collapses those shorter than 4/5 L where that keeps the
// topology, turns no triangle over and leaves no edge longer than 4/3 L, flips
// edges between triangles that lie flat together towards valence 6, and moves every
// vertex a step towards the mean of its neighbours within its tangent plane and back
// onto the surface. The clusters of a crease's narrow band of tiny triangles come
// out as strips; this gives their long and short edges the target length. Vertices
// on open edges stay where they are.
void even_out(MeshBuffers& mesh, const SurfaceDistance& surface, double edge_length, int rounds) {
  const double longest = 4.0 / 3.0 * edge_length, shortest = 0.8 * edge_length;
  auto project = [&](PointArray& points, std::int64_t first, const Mask* only) {
    parallel_for(points.rows() - first, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t v = first + begin; v < first + end; ++v)
        if (!only || (*only)[v]) points.row(v) = surface.closest(points.row(v).transpose()).point.transpose();
    }, {}, QUERIES);
  };
  for (int round = 0; round < rounds && mesh.triangles.rows() > 0; ++round) {
    const std::int64_t before = mesh.points.rows();
    const std::int64_t cap = std::max<std::int64_t>(4 * mesh.triangles.rows(), 64);
    mesh = split_long_edges(mesh.points, mesh.triangles, longest, std::min(cap, REMESH_MAX_TRIANGLES));
    project(mesh.points, before, nullptr);
    Mask free = Mask::Constant(mesh.points.rows(), true);
    const EdgeArray open = edge_stats(mesh.triangles, mesh.points.rows()).boundary;
    for (Eigen::Index i = 0; i < open.size(); ++i) free[open.data()[i]] = false;
    Labels labels = Labels::Zero(mesh.triangles.rows());
    CollapseResult collapsed =
        collapse_short_edges(mesh.points, mesh.triangles, labels, free, shortest, longest);
    mesh.points = std::move(collapsed.mesh.points);
    mesh.triangles = std::move(collapsed.mesh.faces);
    free = std::move(collapsed.mesh.free);
    labels = std::move(collapsed.mesh.source);
    mesh.triangles = flip_for_valence(mesh.points, mesh.triangles, labels, free).faces;
    mesh.points = relax_tangentially(mesh.points, mesh.triangles, free, 0.5);
    project(mesh.points, 0, &free);
  }
}

// Reverses every triangle when the result mostly faces against the source: the sum
// over result triangles of the dot product of its normal with the normal of the
// source triangle nearest to its centre.
void match_orientation(const PointArray& points, TriangleArray& faces, const SurfaceDistance& surface,
                       const MeshBuffers& source) {
  if (faces.rows() == 0) return;
  const PointArray normals = _triangle_normals(points, faces).first;
  const PointArray source_normals = _triangle_normals(source.points, source.triangles).first;
  Eigen::VectorXd dots(faces.rows());
  parallel_for(faces.rows(), [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t t = begin; t < end; ++t) {
      const Eigen::Vector3d centre =
          (points.row(faces(t, 0)) + points.row(faces(t, 1)) + points.row(faces(t, 2))).transpose() / 3.0;
      const std::int64_t nearest = surface.closest(centre).triangle;
      dots[t] = nearest >= 0 ? normals.row(t).dot(source_normals.row(nearest)) : 0.0;
    }
  }, {}, QUERIES);
  if (dots.sum() < 0.0) faces.col(1).swap(faces.col(2));
}

// deviation (decimate.h) between the source, of these points on the surface that
// `surface` holds, and the result: the distances of the source's points to the
// result and of the result's points to that surface, the largest and the mean.
std::pair<double, double> deviation_from(const SurfaceDistance& surface, const PointArray& source_points,
                                         const MeshBuffers& result) {
  if (result.triangles.rows() == 0) return {0.0, 0.0};
  const Eigen::VectorXd to_result = SurfaceDistance(result.points, result.triangles).distances(source_points, false);
  const Eigen::VectorXd to_source = surface.distances(result.points, false);
  const auto count = static_cast<double>(to_result.size() + to_source.size());
  if (count == 0.0) return {0.0, 0.0};
  const double largest = std::max(to_result.size() ? to_result.maxCoeff() : 0.0, to_source.size() ? to_source.maxCoeff() : 0.0);
  return {largest, (to_result.sum() + to_source.sum()) / count};
}

// The corners of every two edge-sharing triangles that face (nearly) opposite ways
// (_folded), each once.
PointArray fold_corners(const PointArray& points, const TriangleArray& faces) {
  const EdgeUses uses = edge_uses(faces, points.rows());
  std::vector<std::int64_t> corners;
  for_each_edge(uses, [&](std::int64_t, std::int64_t, std::int64_t first, std::int64_t count) {
    if (count != 2) return;
    const std::int64_t f = uses.face(first), g = uses.face(first + 1);
    if (unit_normal_of(points, faces, f).dot(unit_normal_of(points, faces, g)) < FOLD_COSINE)
      for (const std::int64_t t : {f, g})
        for (int c = 0; c < 3; ++c) corners.push_back(faces(t, c));
  });
  std::sort(corners.begin(), corners.end());
  corners.erase(std::unique(corners.begin(), corners.end()), corners.end());
  PointArray out(static_cast<Eigen::Index>(corners.size()), 3);
  for (std::size_t i = 0; i < corners.size(); ++i) out.row(static_cast<Eigen::Index>(i)) = points.row(corners[i]);
  return out;
}

// One attempt's outcome, in centred coordinates.
struct Attempt {
  MeshBuffers mesh;
  std::string error;
  double edge_mean = 0.0;
  double edge_spread = 0.0;
};

// The result tests, in order; "" when the result passes.
// `inputs_folds` tells whether given points all lie near folds of the input itself.
std::string tested(const Topology& before, const MeshBuffers& result,
                   const std::function<bool(const PointArray&)>& inputs_folds) {
  const MeshBuffers welded = seam_welded(result);
  const Topology after = Topology::of(welded.points, welded.triangles);
  if (after.euler != before.euler || after.holes != before.holes || after.parts != before.parts)
    return TOPOLOGY_CHANGED;
  if (after.non_manifold > before.non_manifold) return NON_MANIFOLD;
  if (before.oriented && !after.oriented) return INCONSISTENT;
  if (_folded(result.points, result.triangles) && !inputs_folds(fold_corners(result.points, result.triangles)))
    return FOLDED;
  return "";
}

// A mesh placed on the source surface, turned to the source's winding, with its
// edge statistics and the result tests. `crosses_anew` tells whether the result
// crosses itself where the source does not: a result that passes the other tests
// but crosses itself is refused unless the source does too, since it would not be
// a valid input of the tools after.
Attempt finished(MeshBuffers placed, const MeshBuffers& source, const SurfaceDistance& surface,
                 const Topology& before, const std::function<bool(const MeshBuffers&)>& crosses_anew,
                 const std::function<bool(const PointArray&)>& inputs_folds) {
  match_orientation(placed.points, placed.triangles, surface, source);
  Attempt outcome;
  std::tie(outcome.edge_mean, outcome.edge_spread) = _edge_statistics(edge_lengths(placed.points, placed.triangles));
  outcome.error = tested(before, placed, inputs_folds);
  if (outcome.error.empty() && crosses_anew(placed)) outcome.error = CROSSING;
  outcome.mesh = std::move(placed);
  return outcome;
}

// The surface itself evened out to the length (even_out, DIRECT_ROUNDS rounds) and
// tested: the remesh of a surface whose clustering fails. Every step of it keeps the
// topology, so it answers where the clusters cannot be made simple patches (parts
// thinner than a cluster, clusters wrapped round a thin part).
Attempt direct_remesh(const MeshBuffers& source, const SurfaceDistance& surface, const Topology& before,
                      double edge_length, const std::function<bool(const MeshBuffers&)>& crosses_anew,
                      const std::function<bool(const PointArray&)>& inputs_folds) {
  MeshBuffers mesh = source;
  even_out(mesh, surface, edge_length, DIRECT_ROUNDS);
  snap_border(mesh.points, mesh.triangles, source);
  untangle(mesh.points, mesh.triangles, surface);
  return finished(std::move(mesh), source, surface, before, crosses_anew, inputs_folds);
}

// Clusters `clustered`, puts the cluster points onto `source`, evens them out and
// tests the result (finished).
Attempt cluster_remesh(const MeshBuffers& source, const SurfaceDistance& surface, const MeshBuffers& clustered,
                       const Topology& before, double edge_length, JobContext* ctx, double start, double span,
                       const std::function<bool(const MeshBuffers&)>& crosses_anew,
                       const std::function<bool(const PointArray&)>& inputs_folds) {
  const double area = surface_area(source.points, source.triangles);
  std::int64_t clusters = _sizes(area, source.triangles.rows(), source.points.rows(), edge_length).clusters;
  const std::function<void()> checkpoint = [ctx] {
    if (ctx) ctx->check_cancelled();
  };
  MeshBuffers mesh;
  std::int64_t unresolved = 0;
  bool short_of_clusters = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (ctx) ctx->progress(start + span * (0.1 + 0.35 * attempt), "clustering");
    const int levels = _subdivision_levels(clusters, clustered.points.rows());
    AcvdResult clustering =
        acvd_remesh(clustered.points, clustered.triangles, clusters, _working_budget(clustered.triangles.rows(), clusters, levels), checkpoint);
    mesh = std::move(clustering.mesh);
    unresolved = clustering.unresolved;
    short_of_clusters = clustering.short_of_clusters;
    const Eigen::VectorXd lengths = edge_lengths(mesh.points, mesh.triangles);
    const double mean = lengths.size() ? lengths.mean() : 0.0;
    if (attempt == 1 || !(mean > 0.0) || std::abs(mean / edge_length - 1.0) < LENGTH_TOLERANCE) break;
    const double corrected = static_cast<double>(clusters) * (mean / edge_length) * (mean / edge_length);
    const std::int64_t next = std::max<std::int64_t>(static_cast<std::int64_t>(std::min(corrected, 4.0e18)), 4);
    // The corrected count must stay within both limits as well.
    std::int64_t working = clustered.triangles.rows();
    for (int s = _subdivision_levels(next, clustered.points.rows()); s > 0 && working <= REMESH_MAX_WORK_TRIANGLES; --s)
      working *= 4;
    if (next > REMESH_MAX_TRIANGLES / 2 || working > REMESH_MAX_WORK_TRIANGLES) break;
    clusters = next;
  }
  if (ctx) ctx->progress(start + span * 0.85, "projecting onto the original surface");
  parallel_for(mesh.points.rows(), [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t v = begin; v < end; ++v)
      mesh.points.row(v) = surface.closest(mesh.points.row(v).transpose()).point.transpose();
  }, {}, QUERIES);
  snap_border(mesh.points, mesh.triangles, source);
  untangle(mesh.points, mesh.triangles, surface);
  // Where the clusters came out uneven (strips along a crease's band of tiny
  // triangles), the placed cluster mesh is evened out; should that fail a test, the
  // cluster mesh as it was placed is tested in its place. An even result is kept as
  // it is: evening out costs time and shaves a little off thin tips.
  const double spread = _edge_statistics(edge_lengths(mesh.points, mesh.triangles)).second;
  Attempt result;
  if (spread > EVEN_SPREAD) {
    MeshBuffers evened = mesh;
    even_out(evened, surface, edge_length, EVEN_ROUNDS);
    snap_border(evened.points, evened.triangles, source);
    untangle(evened.points, evened.triangles, surface);
    result = finished(std::move(evened), source, surface, before, crosses_anew, inputs_folds);
  }
  if (spread <= EVEN_SPREAD || !result.error.empty()) {
    Attempt placed = finished(std::move(mesh), source, surface, before, crosses_anew, inputs_folds);
    if (spread <= EVEN_SPREAD || placed.error.empty()) result = std::move(placed);
  }
  // A refusal that comes from clusters the mending could not make simple patches,
  // with clusters to spare, is the clustering's failure, not a feature of the shape
  // that a smaller length would resolve.
  if (!result.error.empty() && unresolved > 0 && !short_of_clusters) result.error = UNMENDED;
  return result;
}

}  // namespace

RemeshResult remesh(vtkPolyData* mesh, double edge_length, JobContext* ctx) {
  if (!(edge_length > 0.0) || !mesh || mesh->GetNumberOfCells() == 0)
    throw std::invalid_argument("Edge length must be positive and the mesh non-empty");
  validate_cells(mesh);
  const Mesh input = triangulated(mesh);
  const MeshBuffers buffers = to_buffers(input);
  if (buffers.triangles.rows() == 0)
    throw std::invalid_argument("Edge length must be positive and the mesh non-empty");
  validate_faces(buffers.triangles, buffers.points.rows());
  if (!buffers.points.allFinite()) return _refused(input, INVALID_COORDINATES);

  // Split texture seams are joined for the clustering and the tests: the two sides
  // of a seam are one surface, and clustering them apart would open the seam.
  MeshBuffers welded = seam_welded(buffers);
  // The clustering follows a surface that is a manifold with one winding: an edge of
  // more than two triangles, or triangles wound against their neighbours, have no
  // remesh that keeps them, so such an input is sent to Clean up first.
  const EdgeStats stats = edge_stats(welded.triangles, welded.points.rows());
  if (stats.non_manifold > 0) return _refused(input, NON_MANIFOLD_INPUT);
  if (!stats.consistent) return _refused(input, INCONSISTENT_INPUT);
  // Two sheets that meet at a single vertex are split there, each with a copy of the
  // vertex: the clustering and the tests then see the surface as Clean up leaves it,
  // and the result keeps the split surface's parts and holes.
  {
    PinchSplit split = split_pinched_vertices(welded.triangles, welded.points.rows());
    if (split.origin.size() > welded.points.rows()) {
      PointArray points(split.origin.size(), 3);
      for (Eigen::Index v = 0; v < split.origin.size(); ++v) points.row(v) = welded.points.row(split.origin[v]);
      welded.points = std::move(points);
      welded.triangles = std::move(split.faces);
    }
  }
  const double area = surface_area(welded.points, welded.triangles);
  const std::string too_large = _size_error(area, welded.triangles.rows(), welded.points.rows(), edge_length);
  if (!too_large.empty()) return _refused(input, too_large);
  const Topology before = Topology::of(welded.points, welded.triangles);

  // All work happens about the centre of the box.
  Eigen::Vector3d centre = Eigen::Vector3d::Zero();
  if (welded.points.rows() > 0)
    centre = 0.5 * (welded.points.colwise().minCoeff() + welded.points.colwise().maxCoeff()).transpose();
  welded.points.rowwise() -= centre.transpose();
  const SurfaceDistance surface(welded.points, welded.triangles);

  // Whether a result crosses itself where the input does not, both searched in the
  // input's own coordinates (the input only when a result crosses): the result is
  // judged as it is handed back.
  std::optional<bool> crosses;
  const std::function<bool(const MeshBuffers&)> crosses_anew = [&](const MeshBuffers& result) {
    PointArray placed = result.points;
    placed.rowwise() += centre.transpose();
    if (self_intersections(placed, result.triangles).size() == 0) return false;
    if (!crosses) {
      PointArray source = welded.points;
      source.rowwise() += centre.transpose();
      crosses = self_intersections(source, welded.triangles).size() > 0;
    }
    return !*crosses;
  };

  // The input's own folds (a sharp cone where two sheets met at a point, a blade
  // thinner than a triangle), found only when a result folds: a result may fold
  // within two lengths of them, as the shape itself does there.
  std::optional<PointTree> input_folds;
  const std::function<bool(const PointArray&)> inputs_folds = [&](const PointArray& corners) {
    if (!input_folds) input_folds.emplace(fold_corners(welded.points, welded.triangles));
    if (input_folds->size() == 0) return false;
    for (Eigen::Index i = 0; i < corners.rows(); ++i)
      if (input_folds->nearest(corners.row(i).transpose()).second > 2.0 * edge_length) return false;
    return true;
  };
  Attempt attempt =
      cluster_remesh(welded, surface, welded, before, edge_length, ctx, 0.0, 0.6, crosses_anew, inputs_folds);
  // Smoothing helps where noise folds the placed result or makes it cross itself; a
  // clustering that keeps the topology does so on the smoothed copy as well, so any
  // other refusal stands without a second clustering.
  if (attempt.error == FOLDED || attempt.error == CROSSING) {
    const Mesh centred = mesh_from_buffers(welded.points, welded.triangles);
    const MeshBuffers smoothed = to_buffers(smooth(centred, SmoothSettings{}).mesh);
    Attempt second =
        cluster_remesh(welded, surface, smoothed, before, edge_length, ctx, 0.6, 0.4, crosses_anew, inputs_folds);
    if (second.error.empty()) attempt = std::move(second);
  }
  // A clustering refused on a surface that is a manifold with one winding (as every
  // surface is that gets this far): the surface itself is evened out instead.
  if (!attempt.error.empty()) {
    if (ctx) ctx->check_cancelled();
    Attempt direct = direct_remesh(welded, surface, before, edge_length, crosses_anew, inputs_folds);
    if (direct.error.empty()) attempt = std::move(direct);
  }

  RemeshResult result;
  result.triangles_before = buffers.triangles.rows();
  result.triangles_after = attempt.mesh.triangles.rows();
  result.edge_mean = attempt.edge_mean;
  result.edge_spread = attempt.edge_spread;
  result.error = attempt.error;
  if (result.ok()) {
    PointArray source_points = buffers.points;
    source_points.rowwise() -= centre.transpose();
    std::tie(result.max_deviation, result.mean_deviation) = deviation_from(surface, source_points, attempt.mesh);
  }
  attempt.mesh.points.rowwise() += centre.transpose();
  result.mesh = mesh_from_buffers(attempt.mesh.points, attempt.mesh.triangles);
  _carry_point_data(input, result.mesh);
  return result;
}

}  // namespace tovrik
