#include "tovrik/smooth_internal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <vtkDataArray.h>
#include <vtkFeatureEdges.h>
#include <vtkNew.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkSmartPointer.h>

#include "tovrik/core/jobs.h"
#include "tovrik/parallel.h"
#include "tovrik/printcheck.h"
#include "tovrik/scratch.h"

namespace tovrik {

namespace {

// Vertex states while the movable set is built.
enum : std::uint8_t { STILL = 0, MOVABLE = 1, FIXED = 2 };

// Writes the positions into the mesh's own point array, keeping its value type.
void _store_points(vtkPolyData* mesh, const PointArray& positions) {
  vtkPoints* points = mesh->GetPoints();
  if (!points) return;
  vtkDataArray* data = points->GetData();
  const std::int64_t n = positions.rows();
  const int type = points->GetDataType();
  if (type != VTK_DOUBLE && type != VTK_FLOAT) {
    // Other value types go through VTK's generic (and not thread-safe) setter.
    for (std::int64_t i = 0; i < n; ++i)
      for (int c = 0; c < 3; ++c) data->SetComponent(i, c, positions(i, c));
  } else {
    void* raw = data->GetVoidPointer(0);
    parallel_for(
        n,
        [&](std::int64_t begin, std::int64_t end) {
          const double* in = positions.data();
          if (type == VTK_DOUBLE) {
            std::copy(in + 3 * begin, in + 3 * end, static_cast<double*>(raw) + 3 * begin);
          } else {
            float* out = static_cast<float*>(raw);
            for (std::int64_t k = 3 * begin; k < 3 * end; ++k) out[k] = static_cast<float>(in[k]);
          }
        },
        {}, _one_round(n));
  }
  data->Modified();
  points->Modified();
  mesh->Modified();
}

// ---- keeping the surface free of new crossings ---------------------------------------

// An axis-aligned box; an empty one has lo above hi.
struct Span {
  double lo[3] = {INFINITY, INFINITY, INFINITY};
  double hi[3] = {-INFINITY, -INFINITY, -INFINITY};
};

// Grows the box by the corners of triangle t at the given positions.
void _grow(Span& box, const PointArray& points, const TriangleArray& faces, std::int64_t t) {
  for (int c = 0; c < 3; ++c) {
    const double* p = points.data() + 3 * faces(t, c);
    for (int k = 0; k < 3; ++k) {
      box.lo[k] = std::min(box.lo[k], p[k]);
      box.hi[k] = std::max(box.hi[k], p[k]);
    }
  }
}

Span _box_of(const PointArray& points, const TriangleArray& faces, std::int64_t t) {
  Span box;
  _grow(box, points, faces, t);
  return box;
}

// Closed on every axis, as the crossing search's own box test: two triangles that
// cross have overlapping boxes.
bool _overlaps(const Span& a, const Span& b) {
  for (int k = 0; k < 3; ++k)
    if (a.lo[k] > b.hi[k] || b.lo[k] > a.hi[k]) return false;
  return true;
}

// The triangles of `faces` listed in `ids`, as a table of their own.
TriangleArray _rows_of(const TriangleArray& faces, const std::vector<std::int64_t>& ids) {
  TriangleArray out(static_cast<Eigen::Index>(ids.size()), 3);
  for (std::size_t k = 0; k < ids.size(); ++k) out.row(static_cast<Eigen::Index>(k)) = faces.row(ids[k]);
  return out;
}

// What the crossing check did: how many vertices it put back, and whether it
// searched at all.
struct Held {
  std::int64_t vertices = 0;
  bool checked = true;
};

// Puts back every moved vertex whose new place makes the surface cross itself where
// it did not cross before, and says how many were put back. A smoothing step can
// fold a thin wall or a narrow slot through its opposite side, most of all where
// long edges meet short ones.
//
// The search runs on the triangles by their own vertex ids, as the print check sees
// them, so two triangles that only share a position (across a texture seam) count
// as crossing when they pass through each other; a vertex is put back with every
// copy of its position (`welded`). Only the moved region is searched: the triangles
// with a moved corner and the triangles whose boxes meet the box around them,
// before and after the move. A triangle crosses anew when the shared crossing
// search (self_intersections, over the region) finds it crossing now but not
// before the move; crossings the input already had are left as they are. Each
// round puts back the moved corners of the triangles that cross anew, or, for one
// that did not move itself, of the moved triangles crossing near it; then the
// triangles near what changed are searched again, until nothing crosses anew. Every
// round puts back at least one vertex, and with every vertex back the surface is the
// input again, so the rounds end. A region of more than SELF_INTERSECTION_LIMIT
// triangles is not searched (the search would take longer than the smoothing many
// times over), and the answer says so.
Held _hold_crossings(const PointArray& before, PointArray& after, const TriangleArray& faces, const IdArray& welded,
                     const JobContext* ctx) {
  const std::int64_t n = before.rows();
  const std::int64_t m = faces.rows();
  // Per welded id: whether its vertices moved (the copies move with it).
  std::vector<std::uint8_t> moved(static_cast<std::size_t>(n), 0);
  parallel_for(
      n,
      [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t v = begin; v < end; ++v) moved[v] = welded[v] == v && after.row(v) != before.row(v);
      },
      {}, _one_round(n));
  const auto moves = [&](std::int64_t t) {
    return moved[welded[faces(t, 0)]] || moved[welded[faces(t, 1)]] || moved[welded[faces(t, 2)]];
  };
  const ParallelOptions by_face = _one_round(m);
  std::vector<std::int64_t> moving_in(static_cast<std::size_t>(m / by_face.grain + 1), 0);
  parallel_for(
      m,
      [&](std::int64_t begin, std::int64_t end) {
        std::int64_t count = 0;
        for (std::int64_t t = begin; t < end; ++t) count += moves(t);
        moving_in[begin / by_face.grain] = count;
      },
      {}, by_face);
  std::int64_t moving = 0;
  for (std::int64_t count : moving_in) moving += count;
  if (moving == 0) return {};
  if (moving > SELF_INTERSECTION_LIMIT) return {0, false};

  // The region: every triangle when all of them moved, else the moved ones and the
  // triangles whose boxes meet the box of their places before and after.
  Span around;
  if (moving < m)
    for (std::int64_t t = 0; t < m; ++t)
      if (moves(t)) {
        _grow(around, before, faces, t);
        _grow(around, after, faces, t);
      }
  std::vector<std::int64_t> region;
  region.reserve(static_cast<std::size_t>(moving == m ? m : 2 * moving));
  for (std::int64_t t = 0; t < m; ++t)
    if (moving == m || moves(t) || _overlaps(_box_of(after, faces, t), around)) region.push_back(t);
  if (static_cast<std::int64_t>(region.size()) > SELF_INTERSECTION_LIMIT) return {0, false};

  if (ctx) ctx->check_cancelled();
  const auto crossing = [&](const PointArray& at, const std::vector<std::int64_t>& ids) {
    const IdArray found = self_intersections(at, _rows_of(faces, ids));
    std::vector<std::int64_t> out(static_cast<std::size_t>(found.size()));
    for (Eigen::Index k = 0; k < found.size(); ++k) out[k] = ids[found[k]];
    return out;
  };
  std::vector<std::int64_t> found = crossing(after, region);
  if (found.empty()) return {};
  if (ctx) ctx->check_cancelled();
  std::vector<std::uint8_t> crossed_before(static_cast<std::size_t>(m), 0);
  for (std::int64_t t : crossing(before, region)) crossed_before[t] = 1;

  std::int64_t held = 0;
  std::vector<std::uint8_t> put_back(static_cast<std::size_t>(n), 0);  // per welded id, this round
  const auto hold = [&](std::int64_t t) {
    for (int c = 0; c < 3; ++c) {
      const std::int64_t v = welded[faces(t, c)];
      if (!moved[v]) continue;
      moved[v] = 0;
      put_back[v] = 1;
      ++held;
    }
  };
  const auto changes = [&](std::int64_t t) {
    return put_back[welded[faces(t, 0)]] || put_back[welded[faces(t, 1)]] || put_back[welded[faces(t, 2)]];
  };
  while (true) {
    const std::int64_t held_before = held;
    std::vector<Span> still;  // boxes of triangles that cross anew without having moved
    for (std::int64_t t : found) {
      if (crossed_before[t]) continue;
      if (moves(t)) {
        hold(t);
      } else {
        still.push_back(_box_of(after, faces, t));
      }
    }
    if (!still.empty())
      for (std::int64_t t : found) {
        if (!crossed_before[t] || !moves(t)) continue;
        const Span box = _box_of(after, faces, t);
        if (std::any_of(still.begin(), still.end(), [&](const Span& s) { return _overlaps(s, box); })) hold(t);
      }
    if (held == held_before) {
      // Nothing crosses anew (or, should the search disagree with itself, every
      // moved corner of a crossing triangle goes back, which also ends the rounds).
      bool fresh = false;
      for (std::int64_t t : found) fresh = fresh || !crossed_before[t];
      if (!fresh) break;
      for (std::int64_t t : found) hold(t);
      if (held == held_before) break;
    }

    // Put the vertices back, and search again near every triangle they changed.
    Span changed;
    for (std::int64_t t : region)
      if (changes(t)) _grow(changed, after, faces, t);
    for (std::int64_t i = 0; i < n; ++i)
      if (put_back[welded[i]]) after.row(i) = before.row(i);
    for (std::int64_t t : region)
      if (changes(t)) _grow(changed, after, faces, t);
    std::fill(put_back.begin(), put_back.end(), 0);
    std::vector<std::int64_t> near;
    for (std::int64_t t : region)
      if (_overlaps(_box_of(after, faces, t), changed)) near.push_back(t);
    if (ctx) ctx->check_cancelled();
    found = crossing(after, near);
  }
  return {held, true};
}

// Rounds the positions to the values the mesh's point array can hold, so that what
// is checked and measured is the surface the result will have (a mesh of float
// points moves by float steps).
void _as_stored(vtkPolyData* mesh, PointArray& positions) {
  vtkPoints* points = mesh->GetPoints();
  const std::int64_t n = positions.rows();
  if (!points || n == 0) return;
  const int type = points->GetDataType();
  if (type == VTK_DOUBLE) return;
  if (type == VTK_FLOAT) {
    parallel_for(
        n,
        [&](std::int64_t begin, std::int64_t end) {
          double* p = positions.data();
          for (std::int64_t k = 3 * begin; k < 3 * end; ++k) p[k] = static_cast<double>(static_cast<float>(p[k]));
        },
        {}, _one_round(n));
    return;
  }
  vtkSmartPointer<vtkDataArray> probe = vtkSmartPointer<vtkDataArray>::Take(vtkDataArray::CreateDataArray(type));
  probe->SetNumberOfComponents(3);
  probe->SetNumberOfTuples(n);
  for (std::int64_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) {
      probe->SetComponent(i, c, positions(i, c));
      positions(i, c) = probe->GetComponent(i, c);
    }
}

}  // namespace

SmoothFactors smooth_factors(const SmoothSettings& settings) {
  SmoothFactors f;
  // A strength that is not a number would turn every free vertex into one.
  f.lambda = std::isnan(settings.strength) ? 0.0 : std::clamp(settings.strength, 0.0, 1.0);
  if (settings.method == TAUBIN) {
    f.lambda = std::min(f.lambda, TAUBIN_MAX_LAMBDA);
    f.mu = -f.lambda / (1.0 - TAUBIN_PASS_BAND * f.lambda);
  }
  return f;
}

SmoothResult smooth(vtkPolyData* mesh, const SmoothSettings& settings, const std::optional<IdArray>& faces_to_smooth,
                    JobContext* ctx) {
  if (!mesh) throw std::invalid_argument("There is no mesh to smooth");
  validate_coordinates(mesh);
  const MeshBuffers input = to_buffers(mesh);
  const PointArray& before = input.points;
  const TriangleArray& faces = input.triangles;
  const std::int64_t n = before.rows();
  const std::int64_t m = faces.rows();
  validate_faces(faces, n);

  // The chosen triangles, checked before anything addresses memory with them.
  std::vector<std::int64_t> chosen;
  if (faces_to_smooth) {
    chosen.assign(faces_to_smooth->data(), faces_to_smooth->data() + faces_to_smooth->size());
    for (std::int64_t t : chosen)
      if (t < 0 || t >= m)
        throw std::out_of_range("Triangle index " + std::to_string(t) + " is out of range for a mesh with " +
                                std::to_string(m) + " triangles");
  }
  const std::vector<std::int64_t>* choice = faces_to_smooth ? &chosen : nullptr;

  // 1. Welded ids: a texture seam becomes ordinary interior surface.
  //    Without coincident vertices the welded table is the table itself.
  const IdArray welded = welded_ids(before);
  bool seams = false;
  for (std::int64_t i = 0; i < n && !seams; ++i) seams = welded[i] != i;
  TriangleArray rewritten;
  if (seams) {
    rewritten.resize(m, 3);
    parallel_for(
        m,
        [&](std::int64_t begin, std::int64_t end) {
          for (std::int64_t k = 3 * begin; k < 3 * end; ++k) rewritten.data()[k] = welded[faces.data()[k]];
        },
        {}, _one_round(m));
  }
  const TriangleArray& joined = seams ? rewritten : faces;

  // 2. The movable set, then the fixed vertices taken out of it. For the whole mesh
  //    the neighbour rows of every vertex are built at once, and their entries give
  //    the edge facts; a choice takes the facts from edge_stats and builds only the
  //    rows it needs, below.
  std::vector<std::uint8_t> state(static_cast<std::size_t>(n), STILL);
  bool closed = false;
  NeighbourMatrix w;
  if (choice) {
    for (std::int64_t t : chosen)
      for (int c = 0; c < 3; ++c) state[joined(t, c)] = MOVABLE;
    if (m > 0) {
      const EdgeStats stats = edge_stats(joined, n);
      closed = stats.boundary.rows() == 0 && stats.non_manifold == 0 && stats.consistent;
      if (settings.preserve_boundary)
        for (Eigen::Index e = 0; e < stats.boundary.rows(); ++e) {
          state[stats.boundary(e, 0)] = FIXED;
          state[stats.boundary(e, 1)] = FIXED;
        }
    }
    // A corner of an unchosen triangle never moves: the rim of the choice stays put.
    std::vector<std::uint8_t> is_chosen(static_cast<std::size_t>(m), 0);
    for (std::int64_t t : chosen) is_chosen[t] = 1;
    for (std::int64_t t = 0; t < m; ++t)
      if (!is_chosen[t])
        for (int c = 0; c < 3; ++c) state[joined(t, c)] = FIXED;
  } else if (m > 0) {
    EdgeFacts facts;
    w = _neighbour_rows(joined, nullptr, n, nullptr, n, &facts);
    // A vertex with a non-empty row is a corner of some triangle: movable.
    const NeighbourMatrix::StorageIndex* outer = w.outerIndexPtr();
    bool open = false;
    for (std::int64_t v = 0; v < n; ++v) {
      if (outer[v + 1] > outer[v]) state[v] = MOVABLE;
      if (facts.open[v]) {
        open = true;
        if (settings.preserve_boundary) state[v] = FIXED;
      }
    }
    closed = !open && facts.non_manifold == 0 && facts.consistent;
  }
  if (settings.preserve_features) {
    const IdArray features = feature_vertices(mesh, settings.feature_angle);
    for (Eigen::Index k = 0; k < features.size(); ++k) state[welded[features[k]]] = FIXED;
  }
  std::vector<std::int64_t> free_ids;
  for (std::int64_t v = 0; v < n; ++v)
    if (state[v] == MOVABLE) free_ids.push_back(v);
  const std::int64_t rows = static_cast<std::int64_t>(free_ids.size());

  // 3. The passes, over the rows of the free vertices only. For a choice the rows
  //    come from the chosen triangles alone: only a triangle with a free corner adds
  //    to a row, and every triangle of a free vertex is chosen. Row r of the matrix
  //    belongs to vertex free_ids[r] for a choice, to vertex r for the whole mesh.
  //    Two position tables take turns: a step reads one and writes the free rows of
  //    the other, so every vertex moves from the positions before the step; the
  //    fixed vertices hold the same values in both.
  PointArray positions = before;
  const int iterations = settings.iterations;
  if (rows > 0 && iterations > 0 && m > 0) {
    if (choice) {
      std::vector<std::int64_t> row_of(static_cast<std::size_t>(n), -1);
      for (std::int64_t r = 0; r < rows; ++r) row_of[free_ids[r]] = r;
      w = _neighbour_rows(joined, choice, n, row_of.data(), rows);
    }
    const NeighbourMatrix::StorageIndex* outer = w.outerIndexPtr();
    const NeighbourMatrix::StorageIndex* inner = w.innerIndexPtr();
    PointArray other = positions;
    // The whole mesh walks every vertex and skips the fixed ones (a flag a vertex
    // instead of an id list to read); a choice walks its free ids.
    const std::int64_t walk = choice ? rows : n;
    const ParallelOptions options = _one_round(walk);
    // Every free vertex moves by factor × (neighbour mean − own position). The row's
    // weight is 1 / its entry count, so it is computed rather than read: reading it
    // would stream the whole value array through the cache on every step.
    auto step = [&](double factor) {
      const double* from = positions.data();
      double* to = other.data();
      parallel_for(
          walk,
          [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t r = begin; r < end; ++r) {
              std::int64_t v = r;
              if (choice) {
                v = free_ids[r];
              } else if (state[r] != MOVABLE) {
                continue;
              }
              const std::int64_t first = outer[r], last = outer[r + 1];
              if (first == last) continue;
              double sx = 0, sy = 0, sz = 0;
              for (std::int64_t k = first; k < last; ++k) {
                const double* o = from + 3 * inner[k];
                sx += o[0], sy += o[1], sz += o[2];
              }
              const double wr = 1.0 / static_cast<double>(last - first);
              const double* p = from + 3 * v;
              double* q = to + 3 * v;
              q[0] = p[0] + factor * (sx * wr - p[0]);
              q[1] = p[1] + factor * (sy * wr - p[1]);
              q[2] = p[2] + factor * (sz * wr - p[2]);
            }
          },
          {}, options);
      positions.swap(other);
    };
    const SmoothFactors factors = smooth_factors(settings);
    for (int k = 0; k < iterations; ++k) {
      if (ctx) ctx->progress(static_cast<double>(k) / iterations, "pass " + std::to_string(k + 1));
      step(factors.lambda);
      if (factors.mu) step(*factors.mu);
    }
  }

  // 4. Every copy of a seam vertex lands where its representative went.
  PointArray after;
  if (seams) {
    after.resize(n, 3);
    parallel_for(
        n,
        [&](std::int64_t begin, std::int64_t end) {
          for (std::int64_t i = begin; i < end; ++i) after.row(i) = positions.row(welded[i]);
        },
        {}, _one_round(n));
  } else {
    after.swap(positions);
  }

  // 4b. A vertex whose move makes the surface cross itself where it did not goes
  //     back to where it was, with its copies; judged on the positions as stored.
  _as_stored(mesh, after);
  Held held;
  if (rows > 0 && iterations > 0 && m > 0) held = _hold_crossings(before, after, faces, welded, ctx);

  // 5. The copy with the new positions; every array comes along unchanged.
  SmoothResult result;
  result.mesh = deep_copy(mesh);
  _store_points(result.mesh, after);

  // 6. Measurements.
  result.held_vertices = held.vertices;
  result.crossings_checked = held.checked;
  //    The displacements in one sweep, summed per chunk and the chunks added in
  //    order, so the figures do not depend on the number of threads.
  const ParallelOptions sweep = _one_round(n);
  struct Displacements {
    std::int64_t moved = 0;
    double largest = 0.0, free_total = 0.0;
  };
  std::vector<Displacements> by_chunk(static_cast<std::size_t>(n / sweep.grain + 1));
  parallel_for(
      n,
      [&](std::int64_t begin, std::int64_t end) {
        Displacements& sums = by_chunk[begin / sweep.grain];
        for (std::int64_t i = begin; i < end; ++i) {
          const double d = (after.row(i) - before.row(i)).norm();
          sums.largest = std::max(sums.largest, d);
          if (state[welded[i]] == MOVABLE) ++sums.moved;
          if (state[i] == MOVABLE) sums.free_total += d;  // the free vertices are welded ids
        }
      },
      {}, sweep);
  double free_total = 0.0;
  for (const Displacements& sums : by_chunk) {
    result.moved_vertices += sums.moved;
    result.max_displacement = std::max(result.max_displacement, sums.largest);
    free_total += sums.free_total;
  }
  if (rows > 0) result.mean_displacement = free_total / static_cast<double>(rows);
  if (closed) {
    const double v0 = std::abs(signed_volume(before, faces));
    if (v0 != 0.0) result.volume_change = (std::abs(signed_volume(after, faces)) - v0) / v0;
  }
  const double a0 = surface_area(before, faces);
  result.area_change = (surface_area(after, faces) - a0) / (a0 != 0.0 ? a0 : 1.0);
  return result;
}

SmoothResult smooth_job(JobContext& ctx, const Mesh& mesh, const SmoothSettings& settings,
                        const std::optional<IdArray>& faces_to_smooth) {
  return smooth(mesh, settings, faces_to_smooth, &ctx);
}

IdArray feature_vertices(vtkPolyData* mesh, double angle) {
  const std::int64_t n = mesh ? mesh->GetNumberOfPoints() : 0;
  if (n == 0 || mesh->GetNumberOfPolys() == 0) return IdArray(0);
  // The filter reads the points and triangles only, through a mesh of its own, so
  // the caches it builds never land on the caller's mesh.
  auto input = vtkSmartPointer<vtkPolyData>::New();
  input->SetPoints(mesh->GetPoints());
  input->SetPolys(mesh->GetPolys());
  vtkNew<vtkFeatureEdges> filter;
  filter->SetInputData(input);
  filter->BoundaryEdgesOff();
  filter->NonManifoldEdgesOff();
  filter->ManifoldEdgesOff();
  filter->FeatureEdgesOn();
  filter->ColoringOff();
  filter->SetFeatureAngle(angle);
  filter->Update();
  vtkPolyData* edges = filter->GetOutput();
  const std::int64_t k = edges->GetNumberOfPoints();
  if (k == 0) return IdArray(0);

  std::vector<std::int64_t> ids;
  if (vtkDataArray* original = edges->GetPointData()->GetArray("vtkOriginalPointIds")) {
    for (std::int64_t i = 0; i < k; ++i) ids.push_back(static_cast<std::int64_t>(original->GetComponent(i, 0)));
  } else {
    // Match each extracted point to the input vertex at exactly its position, the
    // highest id where several share it.
    std::vector<std::array<double, 3>> found(static_cast<std::size_t>(k));
    for (std::int64_t i = 0; i < k; ++i) edges->GetPoint(i, found[i].data());
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::vector<std::int64_t> best(found.size(), -1);
    vtkPoints* points = input->GetPoints();
    for (std::int64_t v = 0; v < n; ++v) {
      std::array<double, 3> p;
      points->GetPoint(v, p.data());
      if (std::isnan(p[0]) || std::isnan(p[1]) || std::isnan(p[2])) continue;
      const auto it = std::lower_bound(found.begin(), found.end(), p);
      if (it != found.end() && *it == p) best[it - found.begin()] = v;
    }
    for (std::int64_t v : best)
      if (v >= 0) ids.push_back(v);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  IdArray out(static_cast<Eigen::Index>(ids.size()));
  std::copy(ids.begin(), ids.end(), out.data());
  return out;
}

bool _closed(const TriangleArray& faces, std::int64_t n) {
  const EdgeStats stats = edge_stats(faces, n);
  return stats.boundary.rows() == 0 && stats.non_manifold == 0 && stats.consistent;
}

}  // namespace tovrik
