// Whole-mesh remeshing by clustering, and the sizes, tests and statistics shared with
// the patch remesher.
#include "tovrik/remesh_internal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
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
#include "tovrik/kernel/mesh_tables_internal.h"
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
// Rounds of evening out the surface itself, and a placed cluster mesh.
constexpr int CLUSTER_EVEN_ROUNDS = 2;
constexpr int DIRECT_ROUNDS = 3;
// A triangle whose doubled area is below this times the length squared has none.
constexpr double FLAT_AREA = 1e-10;

const char* const TOPOLOGY_CHANGED = "the result would change the shape's topology (holes, handles or parts); try a smaller edge length";
const char* const NON_MANIFOLD = "the result would have non-manifold edges";
const char* const INCONSISTENT = "the result would have inconsistent triangle winding";
const char* const FOLDED = "the result would have folded triangles";
const char* const EVENING = "evening out the triangles";
const char* const CROSSING = "the result would cross itself where the shape does not";
const char* const NON_MANIFOLD_INPUT =
    "the surface has edges shared by more than two triangles, which a remesh cannot follow; run Clean up first";
const char* const INCONSISTENT_INPUT =
    "the surface's triangles are not wound consistently, so its sides cannot be told apart; run Clean up first";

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

// The unit normal of triangle t as its winding gives it; zero when it has no area.
Eigen::Vector3d unit_normal_of(const PointArray& points, const TriangleArray& faces, std::int64_t t) {
  const Eigen::Vector3d a = points.row(faces(t, 0)), b = points.row(faces(t, 1)), c = points.row(faces(t, 2));
  const Eigen::Vector3d cross = (b - a).cross(c - a);
  const double length = cross.norm();
  return length > 0.0 ? Eigen::Vector3d(cross / length) : Eigen::Vector3d::Zero();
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

// The triangles of every two edge-sharing triangles that face (nearly) opposite
// ways (as _folded judges them), ascending.
std::vector<std::int64_t> fold_triangles(const PointArray& points, const TriangleArray& faces) {
  const EdgeUses uses = edge_uses(faces, points.rows());
  std::vector<std::int64_t> folded;
  for_each_edge(uses, [&](std::int64_t, std::int64_t, std::int64_t first, std::int64_t count) {
    if (count != 2) return;
    const std::int64_t f = uses.face(first), g = uses.face(first + 1);
    if (unit_normal_of(points, faces, f).dot(unit_normal_of(points, faces, g)) < FOLD_COSINE)
      folded.insert(folded.end(), {f, g});
  });
  std::sort(folded.begin(), folded.end());
  folded.erase(std::unique(folded.begin(), folded.end()), folded.end());
  return folded;
}

// The corners of the folded triangles (fold_triangles), each once.
PointArray fold_corners(const PointArray& points, const TriangleArray& faces) {
  std::vector<std::int64_t> corners;
  for (const std::int64_t t : fold_triangles(points, faces))
    for (int c = 0; c < 3; ++c) corners.push_back(faces(t, c));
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
  // Where the bad triangles of a refused evening gather, when it left any.
  std::optional<Eigen::Vector3d> worst;
};

// What the attempts share: the surface to put vertices onto, the signature to keep,
// and the judges of folds and crossings.
struct Judges {
  const RemeshTarget& onto;
  const Topology& before;
  double edge_length;
  JobContext* ctx;
  // Whether a result crosses itself where the source does not.
  std::function<bool(const MeshBuffers&)> crosses_anew;
  // Whether given points all lie near folds of the input itself.
  std::function<bool(const PointArray&)> inputs_folds;
  // The triangles of a result that fold away from the input's own folds or cross
  // where the input does not: where evening out refines.
  std::function<IdArray(const MeshBuffers&)> bad_triangles;
};

// The topology tests, in order; "" when the result passes them.
std::string topology_error(const Topology& before, const MeshBuffers& result) {
  const Topology after = Topology::of(result.points, result.triangles);
  if (after.euler != before.euler || after.holes != before.holes || after.parts != before.parts)
    return TOPOLOGY_CHANGED;
  if (after.non_manifold > before.non_manifold) return NON_MANIFOLD;
  if (before.oriented && !after.oriented) return INCONSISTENT;
  return "";
}

// A mesh placed on the source surface and wound as the source is (evening out keeps
// the winding of its start, which is the source's or turned to it), with its edge
// statistics and the result tests: the topology, folds away from the input's own,
// and crossings where the input has none (a result that crosses itself would not
// be a valid input of the tools after).
// `clean` tells that the judges' bad_triangles found none in this mesh already.
Attempt finished(MeshBuffers placed, const Judges& judges, bool clean = false) {
  Attempt outcome;
  std::tie(outcome.edge_mean, outcome.edge_spread) = _edge_statistics(edge_lengths(placed.points, placed.triangles));
  outcome.error = topology_error(judges.before, placed);
  if (clean) {
    outcome.mesh = std::move(placed);
    return outcome;
  }
  if (outcome.error.empty() && _folded(placed.points, placed.triangles) &&
      !judges.inputs_folds(fold_corners(placed.points, placed.triangles)))
    outcome.error = FOLDED;
  if (outcome.error.empty() && judges.crosses_anew(placed)) outcome.error = CROSSING;
  outcome.mesh = std::move(placed);
  return outcome;
}

// Evens out a mesh of the source's topology on the source (_even_out, refining
// where it folds or crosses itself) and tests it.
Attempt evened(const MeshBuffers& start, const Judges& judges, int rounds, double from, double span) {
  JobContext* ctx = judges.ctx;
  const std::function<void()> checkpoint = [ctx] {
    if (ctx) ctx->check_cancelled();
  };
  const std::function<void(double)> progress = [ctx, from, span](double done) {
    if (ctx) ctx->progress(from + span * done, EVENING);
  };
  if (ctx) ctx->progress(from, EVENING);
  EvenOutcome even = _even_out(start, judges.onto, judges.edge_length, rounds, judges.bad_triangles, checkpoint, progress);
  progress(1.0);
  Attempt outcome = finished(std::move(even.mesh), judges, even.bad == 0);
  if (even.bad > 0) outcome.worst = even.worst;
  return outcome;
}

// The surface itself evened out to the length. Every step keeps the topology, so a
// manifold surface wound one way is never refused for its topology.
Attempt direct_remesh(const Judges& judges, double start, double span) {
  return evened(judges.onto.source(), judges, DIRECT_ROUNDS, start, span);
}

// Clusters `clustered`, puts the cluster points onto the source, and, when the
// cluster mesh keeps the source's topology, evens it out and tests it.
Attempt cluster_remesh(const MeshBuffers& clustered, const Judges& judges, double start, double span) {
  const MeshBuffers& source = judges.onto.source();
  const double edge_length = judges.edge_length;
  JobContext* ctx = judges.ctx;
  const double area = surface_area(source.points, source.triangles);
  std::int64_t clusters = _sizes(area, source.triangles.rows(), source.points.rows(), edge_length).clusters;
  const std::function<void()> checkpoint = [ctx] {
    if (ctx) ctx->check_cancelled();
  };
  MeshBuffers mesh;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (ctx) ctx->progress(start + span * (0.1 + 0.35 * attempt), "clustering");
    const int levels = _subdivision_levels(clusters, clustered.points.rows());
    AcvdResult clustering =
        acvd_remesh(clustered.points, clustered.triangles, clusters, _working_budget(clustered.triangles.rows(), clusters, levels), checkpoint);
    mesh = std::move(clustering.mesh);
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
  Attempt result;
  // A cluster mesh that does not keep the topology is no start for evening out; nor
  // is one that is not a manifold wound one way.
  result.error = topology_error(judges.before, mesh);
  const EdgeStats stats = edge_stats(mesh.triangles, mesh.points.rows());
  if (result.error.empty() && stats.non_manifold > 0) result.error = NON_MANIFOLD;
  if (result.error.empty() && !stats.consistent) result.error = INCONSISTENT;
  if (!result.error.empty()) {
    result.mesh = std::move(mesh);
    return result;
  }
  match_orientation(mesh.points, mesh.triangles, judges.onto.surface(), source);
  // The cluster points onto the source, each onto the side its triangles face, and
  // the points of the open edges onto the source's open edges.
  const PointArray normals = _vertex_normals(mesh.points, mesh.triangles);
  Mask border = Mask::Constant(mesh.points.rows(), false);
  for (Eigen::Index i = 0; i < stats.boundary.size(); ++i) border[stats.boundary.data()[i]] = true;
  parallel_for(mesh.points.rows(), [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t v = begin; v < end; ++v) {
      const Eigen::Vector3d p = mesh.points.row(v).transpose();
      mesh.points.row(v) =
          (border[v] ? judges.onto.on_border(p) : judges.onto.on_surface(p, normals.row(v).transpose())).transpose();
    }
  }, {}, QUERIES);
  return evened(mesh, judges, CLUSTER_EVEN_ROUNDS, start + span * 0.9, span * 0.1);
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
      welded.points = split_points(split, welded.points);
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
  const RemeshTarget onto(welded);

  // Crossings of a result and of the input, both searched in the input's own
  // coordinates (the input only once a result crosses): the result is judged as it
  // is handed back.
  std::optional<IdArray> input_crossing;
  auto crossings = [&](const MeshBuffers& result) {
    PointArray placed = result.points;
    placed.rowwise() += centre.transpose();
    return self_intersections(placed, result.triangles);
  };
  auto source_crossing = [&]() -> const IdArray& {
    if (!input_crossing) input_crossing = crossings(welded);
    return *input_crossing;
  };
  auto source_crosses = [&] { return source_crossing().size() > 0; };
  // The input's own folds (a sharp cone where two sheets met at a point, a blade
  // thinner than a triangle) and the corners of its own crossing triangles, each
  // found only when a result folds or crosses: a result may fold or cross within
  // two lengths of them, as the shape itself does there (within two of the input's
  // mean edges where the length is finer than the input), and nowhere else.
  std::optional<PointTree> input_folds, input_crossings;
  std::optional<double> input_edge;
  auto reach = [&] {
    if (!input_edge) {
      const Eigen::VectorXd input_edges = edge_lengths(welded.points, welded.triangles);
      input_edge = input_edges.size() ? input_edges.mean() : 0.0;
    }
    return 2.0 * std::max(edge_length, *input_edge);
  };
  auto near_input_crossings = [&](const Eigen::Vector3d& p) {
    if (!input_crossings) {
      const IdArray& crossing = source_crossing();
      PointArray corners(3 * crossing.size(), 3);
      for (Eigen::Index i = 0; i < crossing.size(); ++i)
        for (int c = 0; c < 3; ++c) corners.row(3 * i + c) = welded.points.row(welded.triangles(crossing[i], c));
      input_crossings.emplace(corners);
    }
    return input_crossings->size() > 0 && input_crossings->nearest(p).second <= reach();
  };
  // The input's crossings are searched only for a point that is not near one of its
  // folds.
  auto near_input_folds = [&](const Eigen::Vector3d& p) {
    if (!input_folds) input_folds.emplace(fold_corners(welded.points, welded.triangles));
    if (input_folds->size() > 0 && input_folds->nearest(p).second <= reach()) return true;
    return near_input_crossings(p);
  };
  // Whether every corner of a result's triangle lies near the input's own folds or
  // crossings.
  auto near_input_faults = [&](const MeshBuffers& result, std::int64_t t) {
    for (int c = 0; c < 3; ++c)
      if (!near_input_folds(result.points.row(result.triangles(t, c)).transpose())) return false;
    return true;
  };
  // The crossing triangles of a result that have a corner away from the input's own
  // folds and crossings: where the result crosses itself and the input does not.
  auto new_crossings = [&](const MeshBuffers& result) {
    std::vector<std::int64_t> found;
    const IdArray crossing = crossings(result);
    if (crossing.size() == 0) return found;
    const bool anywhere = !source_crosses();
    for (Eigen::Index i = 0; i < crossing.size(); ++i)
      if (anywhere || !near_input_faults(result, crossing[i])) found.push_back(crossing[i]);
    return found;
  };
  Judges judges{onto, before, edge_length, ctx, {}, {}, {}};
  judges.crosses_anew = [&](const MeshBuffers& result) { return !new_crossings(result).empty(); };
  judges.inputs_folds = [&](const PointArray& corners) {
    for (Eigen::Index i = 0; i < corners.rows(); ++i)
      if (!near_input_folds(corners.row(i).transpose())) return false;
    return true;
  };
  judges.bad_triangles = [&](const MeshBuffers& result) {
    std::vector<std::int64_t> bad;
    for (const std::int64_t t : fold_triangles(result.points, result.triangles))
      if (!near_input_faults(result, t)) bad.push_back(t);
    const std::vector<std::int64_t> crossing = new_crossings(result);
    bad.insert(bad.end(), crossing.begin(), crossing.end());
    // Triangles without area (two corners in one place) fold to nothing.
    for (Eigen::Index t = 0; t < result.triangles.rows(); ++t) {
      const Eigen::Vector3d a = result.points.row(result.triangles(t, 0)), b = result.points.row(result.triangles(t, 1)),
                            c = result.points.row(result.triangles(t, 2));
      if (!((b - a).cross(c - a).norm() > FLAT_AREA * edge_length * edge_length)) bad.push_back(t);
    }
    std::sort(bad.begin(), bad.end());
    bad.erase(std::unique(bad.begin(), bad.end()), bad.end());
    return IdArray(Eigen::Map<const IdArray>(bad.data(), static_cast<Eigen::Index>(bad.size())));
  };

  Attempt attempt = direct_remesh(judges, 0.0, 0.9);
  // Folds and crossings that refining down to a small fraction of the length could
  // not undo mark a part thinner or sharper than the length: clusters of that length
  // meet the same part, so the clusterings are tried only after any other refusal;
  // the smoothed copy's only where noise folds the clustering of the surface itself.
  if (!attempt.error.empty() && attempt.error != FOLDED && attempt.error != CROSSING) {
    if (ctx) ctx->check_cancelled();
    Attempt first = cluster_remesh(welded, judges, 0.9, 0.05);
    if (first.error == FOLDED || first.error == CROSSING) {
      const Mesh centred = mesh_from_buffers(welded.points, welded.triangles);
      const MeshBuffers smoothed = to_buffers(smooth(centred, SmoothSettings{}).mesh);
      Attempt second = cluster_remesh(smoothed, judges, 0.95, 0.05);
      if (second.error.empty()) first = std::move(second);
    }
    if (first.error.empty()) attempt = std::move(first);
  }

  // A fold or crossing that refining could not undo lies where the shape is thinner
  // or sharper than the length can draw: the refusal says where.
  if ((attempt.error == FOLDED || attempt.error == CROSSING) && attempt.worst) {
    const Eigen::Vector3d at = *attempt.worst + centre;
    attempt.error += "; the shape is too thin or too sharp for this length near (" + format_g4(at[0]) + ", " +
                     format_g4(at[1]) + ", " + format_g4(at[2]) + "); try a smaller edge length";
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
    std::tie(result.max_deviation, result.mean_deviation) = deviation_from(onto.surface(), source_points, attempt.mesh);
  }
  attempt.mesh.points.rowwise() += centre.transpose();
  result.mesh = mesh_from_buffers(attempt.mesh.points, attempt.mesh.triangles);
  _carry_point_data(input, result.mesh);
  return result;
}

}  // namespace tovrik
