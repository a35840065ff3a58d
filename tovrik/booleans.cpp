#include "tovrik/booleans_internal.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <limits>
#include <numeric>

#include <Eigen/LU>
#include <vtkCellArray.h>
#include <vtkGenericCell.h>
#include <vtkNew.h>
#include <vtkStaticCellLocator.h>

#include "tovrik/core/jobs.h"
#include "tovrik/holes.h"
#include "tovrik/kdtree.h"
#include "tovrik/numbers.h"
#include "tovrik/parallel.h"
#include "tovrik/printcheck.h"
#include "tovrik/union_find.h"

namespace tovrik {

namespace {

// The Boolean of a list as the kernel's batch takes it (Add unites all, Subtract
// takes the first minus the others, Intersect keeps what all share), as a balanced
// tree of _combined steps, each result mended (_mended) before the next step
// takes it as an input.
kernel::Manifold _combined_all(const std::vector<kernel::Manifold>& solids, kernel::OpType op);

}  // namespace

using kernel::Manifold;
using kernel::OpType;
using kernel::Status;

namespace {

std::string joined_problems(const std::string& name, const std::vector<std::string>& problems) {
  std::string text = name + " cannot be used in a Boolean: ";
  for (std::size_t i = 0; i < problems.size(); ++i) text += (i ? "; " : "") + problems[i];
  return text + ".";
}

Eigen::Vector3d corner(const PointArray& p, std::int64_t v) { return p.row(v).transpose(); }

// The triangles of one part with their vertices numbered from 0 in ascending id,
// turned to face outward when the part faces inward.
MeshBuffers part_arrays(const PointArray& points, const TriangleArray& faces,
                        const IdArray& labels, std::int64_t part, bool inward,
                        std::vector<std::int64_t>& number) {
  std::vector<std::int64_t> rows, used;
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    if (labels[t] == part) {
      rows.push_back(t);
      for (int j = 0; j < 3; ++j) used.push_back(faces(t, j));
    }
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  MeshBuffers out;
  out.points.resize(static_cast<Eigen::Index>(used.size()), 3);
  for (std::size_t i = 0; i < used.size(); ++i) {
    number[used[i]] = static_cast<std::int64_t>(i);
    out.points.row(static_cast<Eigen::Index>(i)) = points.row(used[i]);
  }
  out.triangles.resize(static_cast<Eigen::Index>(rows.size()), 3);
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (int j = 0; j < 3; ++j)
      out.triangles(static_cast<Eigen::Index>(i), j) = number[faces(rows[i], inward ? 2 - j : j)];
  return out;
}

bool is_mirror(const Eigen::Matrix4d& m) { return m.topLeftCorner<3, 3>().determinant() < 0.0; }

// The clause of a closed surface without volume (a triangle and its reverse, a
// flat sheet folded onto itself).
constexpr char NO_VOLUME[] = "it encloses no volume — its surface lies flat on itself";

// Whether a signed volume cannot be told from none: below 1e-12 of the surface's
// area to the power 3/2 (a solid that thin would be a millionth of a micrometre in
// a metre-sized model). The area, not the box, sets the scale, so that parts far
// apart are measured by their own size.
bool encloses_nothing(double volume, const PointArray& points, const TriangleArray& faces) {
  const double area = surface_area(points, faces);
  return !(std::abs(volume) > 1e-12 * area * std::sqrt(area));
}

}  // namespace

std::string operation_text(Operation operation) {
  switch (operation) {
    case Operation::UNION: return "union";
    case Operation::DIFFERENCE: return "difference";
    case Operation::INTERSECTION: return "intersection";
  }
  return "";
}

namespace {

// The kernel's operation type of each operation.
kernel::OpType _op_type(Operation operation) {
  switch (operation) {
    case Operation::UNION: return OpType::Add;
    case Operation::DIFFERENCE: return OpType::Subtract;
    case Operation::INTERSECTION: return OpType::Intersect;
  }
  return OpType::Add;
}

}  // namespace

BooleanInputError::BooleanInputError(std::string name_, std::vector<std::string> problems_)
    : std::invalid_argument(joined_problems(name_, problems_)),
      name(std::move(name_)),
      problems(std::move(problems_)) {}

bool PartAnalysis::merged() const {
  for (Eigen::Index k = 0; k < volumes.size(); ++k)
    if (crossing[k] || (volumes[k] > 0.0 && container[k] >= 0)) return true;
  return false;
}

// A Boolean keeps no per-vertex data, so the copies along split seams (a closed
// textured model) are joined before the check and the kernel see the surface. The
// welding's edge table then serves the check and the solid as well.
SolidInput::SolidInput(vtkPolyData* mesh) {
  if (!mesh) throw std::invalid_argument("Unsupported mesh type: null");
  surface_ = welded_surface(surface_of(mesh, NonTriangles::triangulate)).without_arrays();
}

SolidInput::SolidInput(const Mesh& mesh) : SolidInput(mesh.Get()) {}

SolidInput::SolidInput(const MeshBuffers& buffers)
    : surface_(welded_surface(Surface(buffers.points, buffers.triangles))) {}

SolidInput::SolidInput(const Surface& surface) : surface_(welded_surface(surface).without_arrays()) {}

double _size(const PointArray& points) {
  if (points.rows() == 0) return 0.0;
  return (points.colwise().maxCoeff() - points.colwise().minCoeff()).norm();
}

double _volume(const PointArray& points, const TriangleArray& faces) { return signed_volume(points, faces); }

SolidCheck check_solid(const SolidInput& mesh) {
  SolidCheck check;
  const Surface& surface = mesh.surface();
  const PointArray& points = surface.points();
  const TriangleArray& faces = surface.faces();
  if (faces.rows() == 0) {
    check.problems.push_back("it has no triangles");
    return check;
  }
  if (!points.allFinite()) {
    check.problems.push_back("it has vertices with invalid coordinates");
    return check;
  }
  // The surface's own edge table, built once when it was welded.
  const EdgeStats& stats = surface.edge_stats();
  check.boundary_edges = stats.boundary.rows();
  check.non_manifold_edges = stats.non_manifold;
  check.oriented = stats.consistent;
  check.volume = surface.volume();
  if (check.boundary_edges > 0)
    check.problems.push_back("it is open (" + format_count(check.boundary_edges) +
                             " open edges) — fill its holes first");
  if (check.non_manifold_edges > 0)
    check.problems.push_back("it has " + format_count(check.non_manifold_edges) +
                             " non-manifold edges");
  if (!check.oriented)
    check.problems.push_back("its triangle winding is inconsistent — run Clean up");
  else if (check.boundary_edges == 0 && encloses_nothing(check.volume, points, faces))
    check.problems.push_back(NO_VOLUME);
  else if (check.boundary_edges == 0 && check.volume < 0.0)
    check.problems.push_back("it is inside out — run Clean up to fix the winding");
  if (check.problems.empty()) {
    check.parts = _parts(surface);
    if (check.parts) {
      const std::vector<std::string> more = _part_problems(*check.parts);
      check.problems.insert(check.problems.end(), more.begin(), more.end());
    }
  }
  return check;
}

std::pair<IdArray, std::int64_t> _part_labels(const TriangleArray& faces, std::int64_t n) {
  std::int64_t count = 0;
  IdArray labels = vertex_parts(faces, n, &count);
  return {std::move(labels), count};
}

std::vector<std::optional<Manifold>> _part_solids(const PointArray& points,
                                                  const TriangleArray& faces,
                                                  const IdArray& labels,
                                                  const Eigen::VectorXd& volumes) {
  std::vector<std::optional<Manifold>> solids;
  std::vector<std::int64_t> number(static_cast<std::size_t>(points.rows()), -1);
  for (Eigen::Index k = 0; k < volumes.size(); ++k) {
    const MeshBuffers part = part_arrays(points, faces, labels, k, volumes[k] < 0.0, number);
    Manifold solid(part.points, part.triangles);
    if (solid.status() == Status::NoError) solids.emplace_back(std::move(solid));
    else solids.emplace_back(std::nullopt);
  }
  return solids;
}

std::optional<PartAnalysis> _parts(const PointArray& points, const TriangleArray& faces) {
  return _parts(Surface(points, faces));
}

// Each part's volume is summed about the centre of its own box: summed about the
// origin, a speck of 1e-7 mm³ at 50 mm from it keeps only a few correct digits.
std::optional<PartAnalysis> _parts(const Surface& surface) {
  const Shells& shells = surface.shells();
  const std::int64_t count = shells.count;
  if (count < 2) return std::nullopt;
  PartAnalysis parts;
  parts.labels = shells.labels;
  parts.volumes = shells.boxes.volumes;
  const PointArray& low = shells.boxes.low;
  const PointArray& high = shells.boxes.high;
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  for (std::int64_t i = 0; i < count; ++i)
    for (std::int64_t j = i + 1; j < count; ++j)
      if ((low.row(i).array() <= high.row(j).array()).all() &&
          (low.row(j).array() <= high.row(i).array()).all())
        pairs.emplace_back(i, j);
  parts.container = IdArray::Constant(count, -1);
  parts.crossing = Eigen::Array<bool, Eigen::Dynamic, 1>::Constant(count, false);
  if (pairs.empty()) return parts;
  if (static_cast<std::int64_t>(pairs.size()) > MAX_PART_PAIRS) return std::nullopt;
  std::vector<std::optional<Manifold>> solids =
      _part_solids(surface.points(), surface.faces(), parts.labels, parts.volumes);
  for (auto& solid : solids)
    if (solid) solid = solid->as_original();
  // Kept for merging the parts of this very surface, so that no part's solid is
  // built twice.
  parts.analysed = surface;
  parts.solids = solids;
  const auto contain = [&](std::int64_t small, std::int64_t large) {
    const std::int64_t present = parts.container[small];
    if (present < 0 || std::abs(parts.volumes[large]) < std::abs(parts.volumes[present]))
      parts.container[small] = large;
  };
  for (const auto& [i, j] : pairs) {
    if (!solids[i] || !solids[j]) continue;
    const Manifold common = Manifold::batch_boolean({*solids[i], *solids[j]}, OpType::Intersect);
    // The kernel cannot cut parts that touch only at an edge or a vertex: they are
    // apart.
    const double shared = common.status() == Status::NoError ? common.volume() : 0.0;
    const double vi = std::abs(parts.volumes[i]), vj = std::abs(parts.volumes[j]);
    const std::int64_t small = vj < vi ? j : i, large = small == i ? j : i;
    const double smaller = std::min(vi, vj);
    if (shared <= 1e-9 * smaller) continue;
    if (shared >= 0.999999 * smaller) {
      contain(small, large);
      continue;
    }
    // The volumes cannot tell (a speck whose volume is lost in rounding, a part a
    // hair inside another): the shared solid itself does. The kernel keeps whole
    // a part that lies inside the other, and cuts both where they cross.
    const kernel::Runs runs = common.runs();
    bool from_i = false, from_j = false;
    for (std::size_t r = 0; r + 1 < runs.start.size(); ++r) {
      if (runs.start[r + 1] == runs.start[r]) continue;
      from_i = from_i || runs.original_id[r] == solids[i]->original_id();
      from_j = from_j || runs.original_id[r] == solids[j]->original_id();
    }
    if (from_i && from_j) parts.crossing[i] = parts.crossing[j] = true;
    else if (from_i) contain(i, j);
    else if (from_j) contain(j, i);
  }
  return parts;
}

std::vector<std::string> _part_problems(const PartAnalysis& parts) {
  std::vector<std::string> problems;
  const std::int64_t count = parts.volumes.size();
  std::int64_t loose = 0, loose_part = -1;
  bool crossing_cavity = false;
  for (std::int64_t k = 0; k < count; ++k) {
    if (!(parts.volumes[k] < 0.0)) continue;
    if (parts.crossing[k]) {
      crossing_cavity = true;
      continue;
    }
    const std::int64_t c = parts.container[k];
    if (c < 0 || !(parts.volumes[c] > 0.0)) {
      ++loose;
      loose_part = k;
    }
  }
  if (loose == 1) {
    const std::int64_t triangles = (parts.labels.array() == loose_part).count();
    problems.push_back("one of its " + format_count(count) + " parts (" + format_count(triangles) +
                       " triangles) is inside out — run Clean up to fix the winding");
  } else if (loose > 1) {
    problems.push_back(format_count(loose) + " of its " + format_count(count) +
                       " parts are inside out — run Clean up to fix the winding");
  }
  if (crossing_cavity)
    problems.push_back("a cavity in it crosses another of its parts — fix the self-intersections first");
  return problems;
}

Manifold _merged(const PointArray& points, const TriangleArray& faces, const PartAnalysis& parts,
                 const std::string& name) {
  // The analysis's own part solids serve when these are its points and triangles.
  const bool analysed = parts.analysed && &parts.analysed->points() == &points && &parts.analysed->faces() == &faces;
  auto solids = analysed ? parts.solids : _part_solids(points, faces, parts.labels, parts.volumes);
  for (auto& s : solids) {
    if (!s) throw BooleanInputError(name, {"the Boolean kernel rejected one of its parts"});
    // An original, so that the seams between parts can be found and mended.
    if (s->original_id() < 0) s = s->as_original();
  }
  std::vector<Manifold> pieces;
  const std::int64_t count = parts.volumes.size();
  for (std::int64_t k = 0; k < count; ++k) {
    if (!(parts.volumes[k] > 0.0)) continue;
    std::vector<Manifold> piece{*solids[k]};
    for (std::int64_t c = 0; c < count; ++c)
      if (parts.volumes[c] < 0.0 && parts.container[c] == k) piece.push_back(*solids[c]);
    if (piece.size() == 1) {
      pieces.push_back(piece.front());
    } else {
      // The first minus the union of the others, as the kernel's batch does.
      const std::vector<Manifold> cavities(piece.begin() + 1, piece.end());
      pieces.push_back(_combined_all({piece.front(), _combined_all(cavities, OpType::Add)}, OpType::Subtract));
    }
  }
  return _combined_all(pieces, OpType::Add);
}

namespace {

// The transform that places points, or none when it leaves every point where it is.
std::optional<Eigen::Matrix4d> moving(const std::optional<Eigen::Matrix4d>& transform) {
  if (transform && *transform == Eigen::Matrix4d::Identity()) return std::nullopt;
  return transform;
}

// A surface placed by a transform, winding reversed under a mirror; the surface
// itself without one. Placed points keep the triangles' tables.
Surface placed_surface(const Surface& surface, const std::optional<Eigen::Matrix4d>& transform) {
  if (!transform) return surface;
  Surface placed = surface.with_points(placed_points(surface.points(), *transform));
  return is_mirror(*transform) ? placed.with_faces(wound(surface.faces(), true)) : placed;
}

}  // namespace

PlacedSolid _placed(const SolidInput& mesh, const std::optional<Eigen::Matrix4d>& transform,
                    const std::string& name) {
  PlacedSolid out;
  out.check = check_solid(mesh);
  if (!out.check.ok()) throw BooleanInputError(name, out.check.problems);
  out.surface = placed_surface(mesh.surface(), moving(transform));
  return out;
}

Manifold _build(const PointArray& points, const TriangleArray& faces, const SolidCheck& check,
                const std::string& name) {
  return _build(Surface(points, faces), check, name);
}

Manifold _build(const Surface& surface, const SolidCheck& check, const std::string& name) {
  Manifold solid = check.parts && check.parts->merged()
                       ? _merged(surface.points(), surface.faces(), *check.parts, name)
                       : Manifold(surface);
  if (solid.status() != Status::NoError)
    throw BooleanInputError(
        name, {"the Boolean kernel rejected it (" + kernel::status_name(solid.status()) + ")"});
  return std::move(solid).as_original();
}

Manifold to_manifold(const SolidInput& mesh, const std::optional<Eigen::Matrix4d>& transform,
                     const std::string& name) {
  const PlacedSolid p = _placed(mesh, transform, name);
  return _build(p.surface, p.check, name);
}

namespace {

// The kernel solid's surface mapped back by the inverse of the transform (its own
// arrays, shared, without one), with per triangle the position of its original id in
// original_ids (−1 where it is not among them).
struct ResultSurface {
  Surface surface;
  Labels labels;
};

ResultSurface result_surface(const Manifold& solid, const std::optional<Eigen::Matrix4d>& transform,
                             const std::vector<std::int64_t>& original_ids) {
  kernel::Runs runs = solid.runs();
  const std::int64_t m = runs.surface.triangle_count();
  ResultSurface out{std::move(runs.surface), Labels::Constant(m, -1)};
  for (std::size_t r = 0; r + 1 < runs.start.size(); ++r) {
    const auto at = std::find(original_ids.begin(), original_ids.end(), runs.original_id[r]);
    if (at == original_ids.end()) continue;
    out.labels.segment(runs.start[r], runs.start[r + 1] - runs.start[r])
        .setConstant(static_cast<std::int8_t>(at - original_ids.begin()));
  }
  if (const auto moved = moving(transform)) out.surface = placed_surface(out.surface, Eigen::Matrix4d(moved->inverse()));
  return out;
}

Mesh mesh_or_empty(const Surface& surface) { return surface.triangle_count() == 0 ? empty_mesh() : mesh_of(surface); }

}  // namespace

std::pair<Mesh, Labels> _from_manifold(const Manifold& solid,
                                       const std::optional<Eigen::Matrix4d>& transform,
                                       const std::vector<std::int64_t>& original_ids) {
  ResultSurface r = result_surface(solid, transform, original_ids);
  return {mesh_or_empty(r.surface), std::move(r.labels)};
}

Mesh from_manifold(const Manifold& solid, const std::optional<Eigen::Matrix4d>& transform) {
  return _from_manifold(solid, transform).first;
}

namespace {

// The snap of B's points onto A's vertices, found in `tree`, the tree of all of
// A's vertices. Ids come from the tree in ascending order, so ties go to the
// lowest id.
std::optional<PointArray> snapped(const PointArray& points_b, const PointArray& points_a, const PointTree& tree,
                                  double tolerance) {
  const Eigen::Index nb = points_b.rows();
  IdArray hit = IdArray::Constant(nb, -1);
  // A ball query bounded by the tolerance ends at once for the many B vertices
  // that are nowhere near A, where a plain nearest search would walk the tree.
  parallel_for(nb, [&](std::int64_t begin, std::int64_t end) {
    std::vector<std::int64_t> ids;
    std::vector<double> distances;
    for (std::int64_t v = begin; v < end; ++v) {
      tree.within(points_b.row(v).transpose(), tolerance, ids, distances);
      std::int64_t best = -1;
      double nearest = tolerance;
      for (std::size_t i = 0; i < ids.size(); ++i)
        if (distances[i] < nearest) best = ids[i], nearest = distances[i];
      if (best >= 0 && nearest > 0.0) hit[v] = best;
    }
  });
  // Only hits that are alone on their A vertex move, so no two B vertices merge.
  std::vector<std::int32_t> claims(static_cast<std::size_t>(tree.size()), 0);
  bool any = false;
  for (Eigen::Index v = 0; v < nb; ++v)
    if (hit[v] >= 0) ++claims[hit[v]];
  for (Eigen::Index v = 0; v < nb && !any; ++v) any = hit[v] >= 0 && claims[hit[v]] == 1;
  // Nothing moves: B keeps its own points (and with them its tables).
  if (!any) return std::nullopt;
  PointArray out = points_b;
  for (Eigen::Index v = 0; v < nb; ++v)
    if (hit[v] >= 0 && claims[hit[v]] == 1) out.row(v) = points_a.row(hit[v]);
  return out;
}

}  // namespace

PointArray _snap(const PointArray& points_b, const PointArray& points_a, double tolerance) {
  if (!(tolerance > 0.0) || points_b.rows() == 0 || points_a.rows() == 0) return points_b;
  std::optional<PointArray> moved = snapped(points_b, points_a, PointTree(points_a), tolerance);
  return moved ? std::move(*moved) : points_b;
}

Solids _solids(const SolidInput& mesh_a, const SolidInput& mesh_b,
               const std::optional<Eigen::Matrix4d>& transform_a,
               const std::optional<Eigen::Matrix4d>& transform_b, const std::string& name_a,
               const std::string& name_b) {
  // A and B are checked side by side; A's refusal still comes first, since A's
  // result is taken before B's.
  auto placed_b = std::async(std::launch::async, [&] { return _placed(mesh_b, transform_b, name_b); });
  // A is placed once, and the tree of its placed vertices for the snap is built
  // beside the checks (none for points that are not all finite, which the check
  // refuses).
  PlacedSolid a;
  a.surface = placed_surface(mesh_a.surface(), moving(transform_a));
  auto a_tree = std::async(std::launch::async, [&]() -> std::shared_ptr<const PointTree> {
    const PointArray& points = a.surface.points();
    if (points.rows() == 0 || !points.allFinite()) return nullptr;
    return std::make_shared<const PointTree>(points);
  });
  a.check = check_solid(mesh_a);
  if (!a.check.ok()) throw BooleanInputError(name_a, a.check.problems);
  PlacedSolid b = placed_b.get();
  Solids out;
  out.size = std::max(a.surface.box().diagonal(), b.surface.box().diagonal());
  const std::shared_ptr<const PointTree> tree = a_tree.get();
  out.a_tree = tree;
  const double tolerance = SNAP * out.size;
  if (tree && tolerance > 0.0 && b.surface.vertex_count() > 0)
    if (std::optional<PointArray> moved = snapped(b.surface.points(), a.surface.points(), *tree, tolerance))
      b.surface = b.surface.with_points(std::move(*moved));
  auto built_b = std::async(std::launch::async, [&] { return _build(b.surface, b.check, name_b); });
  out.a = _build(a.surface, a.check, name_a);
  out.b = built_b.get();
  return out;
}

std::vector<std::string> _warnings(const Manifold& result, double size, std::int64_t crossing) {
  std::vector<std::string> warnings;
  if (result.is_empty()) return warnings;
  const double area = result.surface_area();
  if (area > 0.0 && 2.0 * result.volume() / area < SLIVER * size)
    warnings.push_back(
        "the result is paper-thin: A and B (nearly) coincide, so little more than a film of "
        "their surfaces is left");
  if (crossing > 0)
    warnings.push_back(format_count(crossing) +
                       " triangles of the result cross each other where A and B nearly coincide "
                       "— run Fix self-intersections, or move B a little");
  return warnings;
}

Labels _credit_shared_surface(vtkPolyData* mesh, const Labels& source, vtkPolyData* mesh_a) {
  if (source.size() == 0) return source;
  const MeshBuffers result = to_buffers(mesh);
  const MeshBuffers a = to_buffers(mesh_a);
  return credit_shared_surface(result.points, result.triangles, source, a.points, a.triangles);
}

namespace {

// Cell locators over one surface for queries on many threads: each worker leases
// one for its chunk and hands it back for the next. Each is made on first need
// over a mesh of its own (a VTK mesh fills caches as it is read), with its own
// copy of the triangle cells and the one point table, whose bounds are computed
// before any worker reads it; so every locator is built over the same points and
// triangles and gives the same answers.
class LocatorPool {
 public:
  struct Entry {
    Mesh surface;
    vtkNew<vtkStaticCellLocator> locator;
    vtkNew<vtkGenericCell> cell;
  };
  LocatorPool(const PointArray& points, const TriangleArray& faces) : base_(query_mesh(points, faces)) {
    double bounds[6];
    base_->GetPoints()->GetBounds(bounds);
    base_->GetBounds(bounds);
  }

  class Lease {
   public:
    explicit Lease(LocatorPool& pool) : pool_(pool), entry_(pool.take()) {}
    ~Lease() { pool_.give(std::move(entry_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Entry* operator->() const { return entry_.get(); }

   private:
    LocatorPool& pool_;
    std::unique_ptr<Entry> entry_;
  };

 private:
  std::unique_ptr<Entry> take() {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<Entry> e = std::move(free_.back());
        free_.pop_back();
        return e;
      }
    }
    auto e = std::make_unique<Entry>();
    e->surface = Mesh::New();
    e->surface->SetPoints(base_->GetPoints());
    vtkNew<vtkCellArray> polys;
    polys->DeepCopy(base_->GetPolys());
    e->surface->SetPolys(polys);
    e->locator->SetDataSet(e->surface);
    e->locator->BuildLocator();
    return e;
  }
  void give(std::unique_ptr<Entry> e) {
    const std::lock_guard<std::mutex> hold(mutex_);
    free_.push_back(std::move(e));
  }

  Mesh base_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Entry>> free_;
};

// What the crediting of shared surface looks up in A, which depends on A alone: it
// can be built while the kernel runs.
struct SurfaceLookup {
  // `built`, when given, is a tree of exactly these points, which then serves.
  SurfaceLookup(const PointArray& points, const TriangleArray& faces, std::shared_ptr<const PointTree> built = nullptr)
      : tree(built ? std::move(built) : std::make_shared<const PointTree>(points)) {
    for (Eigen::Index t = 0; t < faces.rows(); ++t)
      for (int j = 0; j < 3; ++j)
        longest = std::max(longest, (points.row(faces(t, j)) - points.row(faces(t, (j + 1) % 3))).norm());
  }
  std::shared_ptr<const PointTree> tree;
  double longest = 0.0;  // the longest edge
};

Labels credit_with(const PointArray& result_points, const TriangleArray& result_faces, const Labels& source,
                   const PointArray& a_points, const TriangleArray& a_faces,
                   std::shared_future<std::shared_ptr<const SurfaceLookup>> lookup);

}  // namespace

Labels credit_shared_surface(const PointArray& result_points, const TriangleArray& result_faces,
                             const Labels& source, const PointArray& a_points,
                             const TriangleArray& a_faces) {
  return credit_with(result_points, result_faces, source, a_points, a_faces, {});
}

namespace {

// The crediting, with A's lookup taken from `lookup` when that holds one (built
// beside the kernel), else built here when it is needed.
Labels credit_with(const PointArray& result_points, const TriangleArray& result_faces, const Labels& source,
                   const PointArray& a_points, const TriangleArray& a_faces,
                   std::shared_future<std::shared_ptr<const SurfaceLookup>> lookup) {
  struct View {
    const PointArray& points;
    const TriangleArray& triangles;
  };
  const View result{result_points, result_faces}, a{a_points, a_faces};
  if (source.size() == 0 || result.triangles.rows() == 0 || a.triangles.rows() == 0 ||
      !(source == 1).any())
    return source;
  const double diagonal = _size(a.points);
  const double tolerance = 1e-7 * (diagonal > 0.0 ? diagonal : 1.0);
  std::shared_ptr<const SurfaceLookup> index;
  if (lookup.valid()) index = lookup.get();
  if (!index) index = std::make_shared<const SurfaceLookup>(a.points, a.triangles);
  const double longest = index->longest;
  const PointTree& tree = *index->tree;
  const Eigen::Index n = result.points.rows();
  std::vector<char> candidate(static_cast<std::size_t>(n), 0);
  for (Eigen::Index t = 0; t < result.triangles.rows(); ++t)
    if (source[t] == 1)
      for (int j = 0; j < 3; ++j) candidate[result.triangles(t, j)] = 1;
  const double reach = longest + 2.0 * tolerance;
  parallel_for(n, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t v = begin; v < end; ++v)
      if (candidate[v]) candidate[v] = tree.any_within(result.points.row(v).transpose(), reach);
  });
  // Only triangles whose three corners all pass can be credited: test the surface
  // distance for their corners alone.
  auto all_candidates = [&](Eigen::Index t) {
    return candidate[result.triangles(t, 0)] && candidate[result.triangles(t, 1)] &&
           candidate[result.triangles(t, 2)];
  };
  std::vector<char> probe(static_cast<std::size_t>(n), 0);
  // A's triangles that can be closest to a probed point: a point within 10 × the
  // tolerance of a triangle lies within the longest edge (plus that) of each of its
  // corners, and a centroid within its own corners' reach of them. The locator is
  // built over those alone, which gives the same closest points as over all of A.
  std::vector<char> near_a(static_cast<std::size_t>(a.points.rows()), 0);
  // The probed vertices and the triangles to test first, then the marking by ball
  // queries on every core (flags set by several queries at once are set atomically).
  std::vector<std::int64_t> candidates;
  for (Eigen::Index t = 0; t < result.triangles.rows(); ++t)
    if (source[t] == 1 && all_candidates(t)) {
      candidates.push_back(t);
      for (int j = 0; j < 3; ++j) probe[result.triangles(t, j)] = 1;
    }
  const bool any = !candidates.empty();
  const auto mark_near = [&](const Eigen::Vector3d& p, double r, std::vector<std::int64_t>& ids,
                             std::vector<double>& distances) {
    tree.within(p, r, ids, distances);
    for (std::int64_t i : ids) std::atomic_ref<char>(near_a[static_cast<std::size_t>(i)]).store(1, std::memory_order_relaxed);
  };
  parallel_for(n, [&](std::int64_t begin, std::int64_t end) {
    std::vector<std::int64_t> ids;
    std::vector<double> distances;
    for (std::int64_t v = begin; v < end; ++v)
      if (probe[v]) mark_near(corner(result.points, v), longest + 10.0 * tolerance, ids, distances);
  });
  parallel_for(static_cast<std::int64_t>(candidates.size()), [&](std::int64_t begin, std::int64_t end) {
    std::vector<std::int64_t> ids;
    std::vector<double> distances;
    for (std::int64_t i = begin; i < end; ++i) {
      const std::int64_t t = candidates[static_cast<std::size_t>(i)];
      Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
      for (int j = 0; j < 3; ++j) centroid += corner(result.points, result.triangles(t, j)) / 3.0;
      double spread = 0.0;
      for (int j = 0; j < 3; ++j)
        spread = std::max(spread, (corner(result.points, result.triangles(t, j)) - centroid).norm());
      mark_near(centroid, spread + longest + 10.0 * tolerance, ids, distances);
    }
  }, {}, ParallelOptions{64, 256, 4});
  if (!any) return source;
  std::vector<std::int64_t> rows;
  for (Eigen::Index t = 0; t < a.triangles.rows(); ++t)
    if (near_a[a.triangles(t, 0)] || near_a[a.triangles(t, 1)] || near_a[a.triangles(t, 2)]) rows.push_back(t);
  TriangleArray nearby(static_cast<Eigen::Index>(rows.size()), 3);
  for (std::size_t i = 0; i < rows.size(); ++i) nearby.row(static_cast<Eigen::Index>(i)) = a.triangles.row(rows[i]);
  // The distance to A's surface is that to its closest point (the size of the
  // implicit distance), so one cell locator serves both surface tests.
  // A locator answers one query at a time, so the queries run on every core with
  // one locator per worker, each over its own copy of the same surface (the same
  // points and triangles, so every locator gives the same answers).
  LocatorPool locators(a.points, nearby);
  parallel_for(n, [&](std::int64_t begin, std::int64_t end) {
    LocatorPool::Lease lease(locators);
    for (std::int64_t v = begin; v < end; ++v)
      if (probe[v]) {
        double p[3] = {result.points(v, 0), result.points(v, 1), result.points(v, 2)}, closest[3], d2;
        vtkIdType id;
        int sub;
        lease->locator->FindClosestPoint(p, closest, lease->cell, id, sub, d2);
        if (!(id >= 0 && std::sqrt(d2) <= 10.0 * tolerance)) candidate[v] = 0;
      }
  });
  std::vector<std::int64_t> tested;
  for (Eigen::Index t = 0; t < result.triangles.rows(); ++t)
    if (source[t] == 1 && all_candidates(t)) tested.push_back(t);
  if (tested.empty()) return source;
  auto unit = [](const PointArray& p, const TriangleArray& f, Eigen::Index t) {
    const Eigen::Vector3d n = (corner(p, f(t, 1)) - corner(p, f(t, 0))).cross(corner(p, f(t, 2)) - corner(p, f(t, 0)));
    return Eigen::Vector3d(n / std::max(n.norm(), 1e-300));
  };
  Labels out = source;
  const ParallelOptions few{64, 256, 4};
  parallel_for(static_cast<std::int64_t>(tested.size()), [&](std::int64_t begin, std::int64_t end) {
    LocatorPool::Lease lease(locators);
    vtkStaticCellLocator* locator = lease->locator;
    vtkGenericCell* cell = lease->cell;
    for (std::int64_t i = begin; i < end; ++i) {
      const std::int64_t t = tested[static_cast<std::size_t>(i)];
      bool on = true;
      for (int j = 0; j < 3 && on; ++j) {
        double p[3] = {result.points(result.triangles(t, j), 0), result.points(result.triangles(t, j), 1),
                       result.points(result.triangles(t, j), 2)};
        double closest[3], d2;
        vtkIdType id;
        int sub;
        locator->FindClosestPoint(p, closest, cell, id, sub, d2);
        on = id >= 0 && std::sqrt(d2) <= tolerance;
      }
      if (!on) continue;
      double centroid[3], closest[3], d2;
      for (int c = 0; c < 3; ++c)
        centroid[c] = (result.points(result.triangles(t, 0), c) + result.points(result.triangles(t, 1), c) +
                       result.points(result.triangles(t, 2), c)) / 3.0;
      vtkIdType id;
      int sub;
      locator->FindClosestPoint(centroid, closest, cell, id, sub, d2);
      if (id < 0) continue;
      if (std::abs(unit(result.points, result.triangles, t).dot(unit(a.points, nearby, id))) > 0.999999)
        out[t] = 0;
    }
  }, {}, few);
  return out;
}

// Flags the three corners of every triangle that `test` picks, on every core (a flag
// set by several triangles at once is set atomically).
template <class Test>
void flag_corners(std::vector<char>& flags, const TriangleArray& faces, Test&& test) {
  parallel_for(faces.rows(), [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t t = begin; t < end; ++t)
      if (test(t))
        for (int j = 0; j < 3; ++j)
          std::atomic_ref<char>(flags[static_cast<std::size_t>(faces(t, j))]).store(1, std::memory_order_relaxed);
  });
}

// Grows the flagged vertices SEAM_RINGS times by every vertex of every triangle that
// has one.
void grow_by_rings(Mask& near, const TriangleArray& faces) {
  std::vector<char> now(near.data(), near.data() + near.size());
  for (int ring = 0; ring < SEAM_RINGS; ++ring) {
    std::vector<char> grown = now;
    flag_corners(grown, faces, [&](std::int64_t t) { return now[faces(t, 0)] || now[faces(t, 1)] || now[faces(t, 2)]; });
    now.swap(grown);
  }
  for (Eigen::Index v = 0; v < near.size(); ++v) near[v] = now[static_cast<std::size_t>(v)] != 0;
}

// The vertices of the band around the seam: those used both by a triangle from A
// and by one from elsewhere, grown SEAM_RINGS times by every vertex of every
// triangle that has one.
Mask seam_band(const TriangleArray& faces, std::int64_t n, const Labels& source) {
  std::vector<char> from_a(static_cast<std::size_t>(n), 0), from_other(static_cast<std::size_t>(n), 0);
  flag_corners(from_a, faces, [&](std::int64_t t) { return source[t] == 0; });
  flag_corners(from_other, faces, [&](std::int64_t t) { return source[t] != 0; });
  Mask near(n);
  for (Eigen::Index v = 0; v < n; ++v) near[v] = from_a[v] && from_other[v];
  grow_by_rings(near, faces);
  return near;
}

}  // namespace

IdArray _crossing_near_seam(const PointArray& points, const TriangleArray& faces, const Labels& source) {
  const Mask near = seam_band(faces, points.rows(), source);
  std::vector<std::int64_t> band;
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    if (near[faces(t, 0)] || near[faces(t, 1)] || near[faces(t, 2)]) band.push_back(t);
  if (band.size() <= 1) return IdArray(0);
  TriangleArray band_faces(static_cast<Eigen::Index>(band.size()), 3);
  for (std::size_t i = 0; i < band.size(); ++i) band_faces.row(static_cast<Eigen::Index>(i)) = faces.row(band[i]);
  const IdArray found = self_intersections(points, band_faces);
  IdArray out(found.size());
  for (Eigen::Index i = 0; i < found.size(); ++i) out[i] = band[found[i]];
  return out;
}

// The Part's clean-up of the seam, done by the shared check-and-mend: the search
// covers the seam band, where the kernel made new triangles, and the mended mesh
// is taken only when nothing there crosses or lies flat any more.
CrossingCleanup _without_crossings(vtkPolyData* mesh, const Labels& source) {
  CrossingCleanup out{mesh, source, 0};
  Surface surface = surface_of(mesh, NonTriangles::refuse).without_arrays();
  Labels labels = source;
  if (without_crossings(surface, labels, out.crossing)) {
    out.mesh = mesh_of(surface);
    out.source = std::move(labels);
  }
  return out;
}

bool without_crossings(PointArray& points, TriangleArray& faces, Labels& source, std::int64_t& crossing) {
  Surface surface(points, faces);
  if (!without_crossings(surface, source, crossing)) return false;
  points = surface.points();
  faces = surface.faces();
  return true;
}

// ---- mending a closed result ---------------------------------------------------------

namespace {

// A closed triangle table under local edits: dead triangles are kept until the
// round ends, and every vertex an edit touched is locked for the rest of the round
// so that the incidence built at its start stays true where edits still happen.
class MendWork {
 public:
  // Collapses move a corner, and flips of caps move the surface, by at most `reach`.
  MendWork(PointArray points, TriangleArray faces, Labels source, std::vector<char> near, double reach)
      : points_(std::move(points)), faces_(std::move(faces)), source_(std::move(source)),
        near_(std::move(near)), reach_(reach) {}

  const PointArray& points() const { return points_; }
  const TriangleArray& faces() const { return faces_; }
  const Labels& source() const { return source_; }
  const std::vector<char>& near() const { return near_; }
  // The surface of the work as it stands, its arrays moved out.
  Surface take() { return Surface(std::move(points_), std::move(faces_)); }

  // The triangles with a flagged corner (all when no vertex is flagged at all).
  std::vector<std::int64_t> band() const {
    std::vector<std::int64_t> out;
    const bool all = near_.empty();
    for (Eigen::Index t = 0; t < faces_.rows(); ++t)
      if (all || near_[faces_(t, 0)] || near_[faces_(t, 1)] || near_[faces_(t, 2)]) out.push_back(t);
    return out;
  }

  // Starts a round of repairs of the triangles `bad`. The round's incidence lists
  // the triangles around every vertex its repairs can visit, in ascending order: the
  // corners of the triangles to repair, and every corner of a triangle at one of
  // those (a flip reaches the far corner of the neighbour across its edge). Other
  // vertices, most of a large result, get empty lists that nothing reads.
  void start_round(const std::vector<std::int64_t>& bad) {
    const std::int64_t n = points_.rows(), m = faces_.rows();
    std::vector<char> corners(static_cast<std::size_t>(n), 0);
    for (std::int64_t t : bad)
      for (int j = 0; j < 3; ++j) corners[static_cast<std::size_t>(faces_(t, j))] = 1;
    const auto touches = [&](const std::vector<char>& flags, std::int64_t t) {
      return flags[faces_(t, 0)] || flags[faces_(t, 1)] || flags[faces_(t, 2)];
    };
    std::vector<char> visited = corners;
    flag_corners(visited, faces_, [&](std::int64_t t) { return touches(corners, t); });
    std::vector<std::int64_t> rows;
    start_.assign(static_cast<std::size_t>(n + 1), 0);
    for (std::int64_t t = 0; t < m; ++t)
      if (touches(visited, t)) {
        rows.push_back(t);
        for (int j = 0; j < 3; ++j)
          if (visited[faces_(t, j)]) ++start_[faces_(t, j) + 1];
      }
    for (std::int64_t v = 0; v < n; ++v) start_[v + 1] += start_[v];
    around_.assign(static_cast<std::size_t>(start_[n]), 0);
    std::vector<std::int64_t> fill(start_.begin(), start_.end() - 1);
    for (std::int64_t t : rows)
      for (int j = 0; j < 3; ++j)
        if (visited[faces_(t, j)]) around_[fill[faces_(t, j)]++] = t;
    dead_.assign(static_cast<std::size_t>(m), 0);
    locked_.assign(static_cast<std::size_t>(n), 0);
  }

  bool locked(std::int64_t t) const {
    return locked_[faces_(t, 0)] || locked_[faces_(t, 1)] || locked_[faces_(t, 2)];
  }

  // One repair of a flat or crossing triangle; false when none could be made.
  bool repair(std::int64_t t) {
    if (dead_[t] || locked(t)) return false;
    Eigen::Vector3d p[3];
    for (int j = 0; j < 3; ++j) p[j] = corner(faces_(t, j));
    for (int j = 0; j < 3; ++j) {
      const int k = (j + 1) % 3;
      if (p[j] == p[k]) return collapse(faces_(t, j), faces_(t, k)) || collapse(faces_(t, k), faces_(t, j));
    }
    double length[3];  // edge j runs from corner j to corner j + 1
    for (int j = 0; j < 3; ++j) length[j] = (p[(j + 1) % 3] - p[j]).norm();
    const int longest = static_cast<int>(std::max_element(length, length + 3) - length);
    const int shortest = static_cast<int>(std::min_element(length, length + 3) - length);
    if (kernel::collinear(p[0], p[1], p[2])) return flip(t, longest);
    // The cap's height over its longest edge, and the needle's short edge, bound
    // how far the surface moves.
    const double height = (p[1] - p[0]).cross(p[2] - p[0]).norm() / std::max(length[longest], 1e-300);
    const auto flip_longest = [&] { return height <= reach_ && flip(t, longest); };
    const auto collapse_shortest = [&] {
      const std::int64_t a = faces_(t, shortest), b = faces_(t, (shortest + 1) % 3);
      return length[shortest] <= reach_ && (collapse(a, b) || collapse(b, a));
    };
    // A wide cap (its largest angle above 120°, opposite the longest edge) is
    // mended by a flip; a needle by losing its short edge.
    const double l = length[longest], a = length[(longest + 1) % 3], b = length[(longest + 2) % 3];
    const bool cap = l * l > a * a + b * b + a * b;
    return cap ? (flip_longest() || collapse_shortest()) : (collapse_shortest() || flip_longest());
  }

  // Drops dead triangles and the vertices no triangle uses; labels and flags follow.
  void compact() {
    std::vector<std::int64_t> number(static_cast<std::size_t>(points_.rows()), -1);
    std::int64_t rows = 0;
    for (Eigen::Index t = 0; t < faces_.rows(); ++t)
      if (!dead_[t]) {
        faces_.row(rows) = faces_.row(t);
        if (source_.size()) source_[rows] = source_[t];
        ++rows;
      }
    faces_.conservativeResize(rows, 3);
    if (source_.size()) source_.conservativeResize(rows);
    std::int64_t count = 0;
    for (Eigen::Index t = 0; t < rows; ++t)
      for (int j = 0; j < 3; ++j)
        if (number[faces_(t, j)] < 0) number[faces_(t, j)] = 0;
    for (auto& v : number)
      if (v == 0) v = count++;
    PointArray points(count, 3);
    std::vector<char> near(near_.empty() ? 0 : static_cast<std::size_t>(count));
    for (Eigen::Index v = 0; v < points_.rows(); ++v)
      if (number[v] >= 0) {
        points.row(number[v]) = points_.row(v);
        if (!near_.empty()) near[number[v]] = near_[v];
      }
    for (Eigen::Index t = 0; t < rows; ++t)
      for (int j = 0; j < 3; ++j) faces_(t, j) = number[faces_(t, j)];
    points_ = std::move(points);
    near_ = std::move(near);
  }

 private:
  Eigen::Vector3d corner(std::int64_t v) const { return points_.row(v).transpose(); }

  Eigen::Vector3d normal(std::int64_t a, std::int64_t b, std::int64_t c) const {
    return (corner(b) - corner(a)).cross(corner(c) - corner(a));
  }

  // The live triangles around v.
  template <class F>
  void each_around(std::int64_t v, F&& f) const {
    for (std::int64_t s = start_[v]; s < start_[v + 1]; ++s)
      if (!dead_[around_[s]]) f(around_[s]);
  }

  bool has(std::int64_t t, std::int64_t v) const {
    return faces_(t, 0) == v || faces_(t, 1) == v || faces_(t, 2) == v;
  }

  std::vector<std::int64_t> neighbours(std::int64_t v) const {
    std::vector<std::int64_t> out;
    each_around(v, [&](std::int64_t t) {
      for (int j = 0; j < 3; ++j)
        if (faces_(t, j) != v) out.push_back(faces_(t, j));
    });
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  void lock_around(std::initializer_list<std::int64_t> vertices) {
    for (std::int64_t v : vertices) {
      locked_[v] = 1;
      each_around(v, [&](std::int64_t t) {
        for (int j = 0; j < 3; ++j) locked_[faces_(t, j)] = 1;
      });
    }
  }

  // Collapses the edge w–u onto u (w's triangles take u, the two at the edge go).
  bool collapse(std::int64_t u, std::int64_t w) {
    std::vector<std::int64_t> edge, moved;
    each_around(w, [&](std::int64_t t) { (has(t, u) ? edge : moved).push_back(t); });
    if (edge.size() != 2) return false;
    std::int64_t third[2];
    for (int e = 0; e < 2; ++e)
      for (int j = 0; j < 3; ++j)
        if (faces_(edge[e], j) != u && faces_(edge[e], j) != w) third[e] = faces_(edge[e], j);
    if (third[0] == third[1]) return false;
    // Link condition: u and w have no common neighbour but the two opposite corners.
    const std::vector<std::int64_t> nu = neighbours(u), nw = neighbours(w);
    if (nu.size() + nw.size() <= 6) return false;  // a tetrahedron would fold flat
    std::vector<std::int64_t> common;
    std::set_intersection(nu.begin(), nu.end(), nw.begin(), nw.end(), std::back_inserter(common));
    if (common.size() != 2) return false;
    const bool same = corner(u) == corner(w);
    for (std::int64_t t : moved) {
      std::int64_t c[3];
      for (int j = 0; j < 3; ++j) c[j] = faces_(t, j) == w ? u : faces_(t, j);
      // No triangle may come to repeat one that is there already.
      bool repeats = false;
      each_around(u, [&](std::int64_t s) { repeats = repeats || (has(s, c[0]) && has(s, c[1]) && has(s, c[2])); });
      if (repeats) return false;
      if (!same) {
        if (kernel::collinear(corner(c[0]), corner(c[1]), corner(c[2]))) return false;
        if (!(normal(c[0], c[1], c[2]).dot(normal(faces_(t, 0), faces_(t, 1), faces_(t, 2))) > 0.0)) return false;
      }
    }
    lock_around({u, w});
    for (std::int64_t t : moved)
      for (int j = 0; j < 3; ++j)
        if (faces_(t, j) == w) faces_(t, j) = u;
    for (std::int64_t t : edge) dead_[t] = 1;
    if (!near_.empty()) near_[u] = 1;
    return true;
  }

  // Flips edge j of triangle t (from corner j to corner j + 1).
  bool flip(std::int64_t t, int j) {
    const std::int64_t a = faces_(t, j), b = faces_(t, (j + 1) % 3), c = faces_(t, (j + 2) % 3);
    std::int64_t g = -1;
    int users = 0;
    each_around(a, [&](std::int64_t s) {
      if (s != t && has(s, b)) g = s, ++users;
    });
    if (users != 1 || locked(g)) return false;
    std::int64_t d = -1;
    for (int k = 0; k < 3; ++k)
      if (faces_(g, k) != a && faces_(g, k) != b) d = faces_(g, k);
    if (d < 0 || d == c) return false;
    const std::vector<std::int64_t> nd = neighbours(d);
    if (std::binary_search(nd.begin(), nd.end(), c)) return false;
    if (kernel::collinear(corner(a), corner(d), corner(c)) || kernel::collinear(corner(d), corner(b), corner(c)))
      return false;
    const bool flat = kernel::collinear(corner(a), corner(b), corner(c));
    const Eigen::Vector3d before = normal(b, a, d) + (flat ? Eigen::Vector3d::Zero() : normal(a, b, c));
    if (!(normal(a, d, c).dot(before) > 0.0 && normal(d, b, c).dot(before) > 0.0)) return false;
    lock_around({a, b, c, d});
    faces_.row(t) << a, d, c;
    faces_.row(g) << d, b, c;
    if (flat && source_.size()) source_[t] = source_[g];
    return true;
  }

  PointArray points_;
  TriangleArray faces_;
  Labels source_;
  std::vector<char> near_;
  double reach_;
  std::vector<std::int64_t> start_, around_;
  std::vector<char> dead_, locked_;
};

// The flat and crossing triangles among the given ones, ascending.
std::vector<std::int64_t> flat_or_crossing(const PointArray& points, const TriangleArray& faces,
                                           const std::vector<std::int64_t>& band) {
  std::vector<char> bad(band.size(), 0);
  TriangleArray rows(static_cast<Eigen::Index>(band.size()), 3);
  for (std::size_t i = 0; i < band.size(); ++i) {
    rows.row(static_cast<Eigen::Index>(i)) = faces.row(band[i]);
    const std::int64_t a = faces(band[i], 0), b = faces(band[i], 1), c = faces(band[i], 2);
    bad[i] = a == b || b == c || a == c ||
             kernel::collinear(corner(points, a), corner(points, b), corner(points, c));
  }
  const IdArray crossing = self_intersections(points, rows);
  for (Eigen::Index k = 0; k < crossing.size(); ++k) bad[crossing[k]] = 1;
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < band.size(); ++i)
    if (bad[i]) out.push_back(band[i]);
  return out;
}

// The clauses of the checks that mending cannot help with, as check_solid words them.
std::vector<std::string> shape_problems(const Surface& surface) {
  std::vector<std::string> problems;
  if (surface.triangle_count() == 0) return {"it has no triangles"};
  if (!surface.points().allFinite()) return {"it has vertices with invalid coordinates"};
  const EdgeStats& stats = surface.edge_stats();
  if (stats.boundary.rows() > 0)
    problems.push_back("it is open (" + format_count(stats.boundary.rows()) + " open edges) — fill its holes first");
  if (stats.non_manifold > 0)
    problems.push_back("it has " + format_count(stats.non_manifold) + " non-manifold edges");
  if (!stats.consistent) problems.push_back("its triangle winding is inconsistent — run Clean up");
  return problems;
}

// What mending a surface gave: the mended surface, or the given one as it was.
struct Mended {
  Surface surface;
  bool changed = false;
  bool valid = false;
  std::int64_t found = 0, left = 0;
  std::vector<std::string> problems;
  // When changed: the labels and flags carried to the mended triangles and vertices.
  Labels source;
  Mask near;
};

// The mend of mend_solid on a surface, in place: nothing is copied unless something
// is mended (or a flagged vertex is pinched).
Mended mended(const Surface& surface, const Labels* source, const Mask* near) {
  Mended out;
  out.surface = surface;
  const PointArray& points = surface.points();
  const TriangleArray& faces = surface.faces();
  validate_faces(faces, points.rows());
  if (source && source->size() != faces.rows())
    throw std::invalid_argument("Expected one label per triangle");
  if (near && near->size() != points.rows()) throw std::invalid_argument("Expected one flag per vertex");
  out.problems = shape_problems(surface);
  if (!out.problems.empty()) return out;

  // 1. One vertex per fan, at the flagged vertices only: elsewhere the mesh is as
  // its maker left it, and the kernel copes with a pinched vertex of an input.
  // The table is closed and consistently wound here, so a walk around each vertex
  // tells whether any is pinched before the split copies anything.
  std::optional<PinchSplit> split;
  if (has_pinched_vertices(faces, surface.edges())) {
    split = split_pinched_vertices(faces, points.rows());
    if (near && split->origin.size() > points.rows()) {
      const Eigen::Index n = points.rows();
      std::vector<std::int64_t> number(static_cast<std::size_t>(split->origin.size()));
      std::vector<std::int64_t> kept;
      for (Eigen::Index v = 0; v < split->origin.size(); ++v) {
        if (v < n) number[v] = v;
        else if ((*near)[split->origin[v]]) number[v] = n + static_cast<std::int64_t>(kept.size()), kept.push_back(split->origin[v]);
        else number[v] = split->origin[v];
      }
      for (Eigen::Index t = 0; t < split->faces.rows(); ++t)
        for (int j = 0; j < 3; ++j) split->faces(t, j) = number[split->faces(t, j)];
      split->origin.conservativeResize(n + static_cast<Eigen::Index>(kept.size()));
      for (std::size_t i = 0; i < kept.size(); ++i) split->origin[n + static_cast<Eigen::Index>(i)] = kept[i];
    }
  }
  const bool pinched = split && split->origin.size() > points.rows();
  // An empty flag list means the whole mesh; a given mask with no flag, nothing.
  const bool searched = !near || near->any();

  // The working copy, made only when something is to be mended.
  std::optional<MendWork> work;
  const auto make_work = [&] {
    PointArray work_points = pinched ? split_points(*split, points) : points;
    std::vector<char> flags;
    if (near) flags.assign(near->data(), near->data() + near->size());
    if (pinched && near) {
      const IdArray& origin = split->origin;
      flags.resize(static_cast<std::size_t>(origin.size()));
      for (Eigen::Index v = points.rows(); v < origin.size(); ++v) flags[v] = (*near)[origin[v]];
    }
    work.emplace(std::move(work_points), pinched ? std::move(split->faces) : TriangleArray(faces),
                 source ? *source : Labels(), std::move(flags), CROSSING_EDGE * surface.box().diagonal());
  };
  // The flat and crossing triangles of the first search: on the table as given when
  // nothing is pinched (most results need no mending, and then nothing is copied).
  const auto first_search = [&] {
    if (pinched) {
      make_work();
      return flat_or_crossing(work->points(), work->faces(), work->band());
    }
    std::vector<std::int64_t> band;
    for (Eigen::Index t = 0; t < faces.rows(); ++t)
      if (!near || (*near)[faces(t, 0)] || (*near)[faces(t, 1)] || (*near)[faces(t, 2)]) band.push_back(t);
    return flat_or_crossing(points, faces, band);
  };

  // 2. Rounds of local repairs, each followed by a search.
  bool clean = !searched;
  std::int64_t repairs = 0;
  if (searched) {
    std::vector<std::int64_t> bad = first_search();
    out.found = out.left = static_cast<std::int64_t>(bad.size());
    clean = bad.empty();
    for (int round = 0; !clean && round < MEND_ROUNDS; ++round) {
      if (!work) make_work();
      work->start_round(bad);
      std::int64_t made = 0;
      for (std::int64_t t : bad) made += work->repair(t);
      if (made == 0) break;
      repairs += made;
      work->compact();
      bad = flat_or_crossing(work->points(), work->faces(), work->band());
      out.left = static_cast<std::int64_t>(bad.size());
      clean = bad.empty();
    }
  }
  if (clean && repairs > 0) {
    const double before = surface.volume();
    const double after = centred_signed_volume(work->points(), work->faces());
    if (std::abs(after - before) > CROSSING_VOLUME * std::abs(before)) {
      clean = false;
      out.left = out.found;
    }
  }
  if (!clean) {
    out.problems.push_back(format_count(out.left) +
                           " of its triangles cross each other or have their corners on one line");
    return out;
  }
  if (pinched || repairs > 0) {
    if (!work) make_work();
    out.source = work->source();
    if (near) out.near = Eigen::Map<const Eigen::Array<char, Eigen::Dynamic, 1>>(work->near().data(),
                                                                              static_cast<Eigen::Index>(work->near().size()))
                             .cast<bool>();
    out.surface = work->take();
    out.changed = true;
  }
  out.left = 0;
  const double volume = out.surface.volume();
  if (encloses_nothing(volume, out.surface.points(), out.surface.faces())) out.problems.push_back(NO_VOLUME);
  else if (volume < 0.0) out.problems.push_back("it is inside out — run Clean up to fix the winding");
  out.valid = out.problems.empty();
  return out;
}

// The public record of a mend: its arrays (the mended ones, or copies of those given).
SolidMend record_of(Mended m, const Labels* source, const Mask* near) {
  SolidMend out;
  out.points = m.surface.points();
  out.faces = m.surface.faces();
  if (m.changed) {
    out.source = std::move(m.source);
    out.near = std::move(m.near);
  } else {
    if (source) out.source = *source;
    if (near) out.near = *near;
  }
  out.valid = m.valid;
  out.changed = m.changed;
  out.found = m.found;
  out.left = m.left;
  out.problems = std::move(m.problems);
  return out;
}

}  // namespace

bool without_crossings(Surface& surface, Labels& source, std::int64_t& crossing) {
  crossing = 0;
  if (surface.triangle_count() == 0) return false;
  const Mask near = seam_band(surface.faces(), surface.vertex_count(), source);
  Mended mend = mended(surface, &source, &near);
  if (mend.left > 0) {
    crossing = mend.found;
    return false;
  }
  if (!mend.changed) return false;
  surface = std::move(mend.surface);
  source = std::move(mend.source);
  return true;
}

Mesh SolidMend::mesh() const { return faces.rows() ? mesh_from_buffers(points, faces) : empty_mesh(); }

SolidMend mend_solid(const PointArray& points, const TriangleArray& faces, const Labels* source,
                     const Mask* near) {
  return record_of(mended(Surface(points, faces), source, near), source, near);
}

Mesh mended_result(vtkPolyData* mesh, std::vector<std::string>& notes, const Mask* near) {
  if (!mesh) throw std::invalid_argument("Unsupported mesh type: null");
  const Mended mend = mended(surface_of(mesh, NonTriangles::triangulate).without_arrays(), nullptr, near);
  if (!mend.valid) notes.push_back(joined_problems("The result", mend.problems));
  return mend.valid && mend.changed ? mesh_of(mend.surface) : Mesh(mesh);
}

SolidMend mend_solid(vtkPolyData* mesh, const Mask* near) {
  if (!mesh) throw std::invalid_argument("Unsupported mesh type: null");
  return record_of(mended(surface_of(mesh, NonTriangles::triangulate).without_arrays(), nullptr, near), nullptr, near);
}

namespace {

BooleanInputError kernel_failure(const std::string& name_a, Operation operation,
                                 const std::string& name_b, Status status) {
  return BooleanInputError(name_a + " " + operation_text(operation) + " " + name_b,
                           {"the Boolean kernel failed (" + kernel::status_name(status) + ")"});
}

// Whether a solid has neither crossing triangles nor triangles with their corners on
// one line, by the program's exact test over the whole surface.
bool free_of_crossings(const Manifold& solid) {
  const Surface& surface = solid.surface();
  std::vector<std::int64_t> all(static_cast<std::size_t>(surface.triangle_count()));
  std::iota(all.begin(), all.end(), 0);
  return flat_or_crossing(surface.points(), surface.faces(), all).empty();
}

Manifold kernel_boolean(const Manifold& a, const Manifold& b, OpType op) {
  const Manifold r = Manifold::batch_boolean({a, b}, op);
  // Corefinement's own test also refuses inputs whose shells only touch (as a
  // union of solids that meet at an edge leaves them); the exact test tells these
  // from inputs that really cross themselves.
  if (r.status() == Status::SelfIntersection && free_of_crossings(a) && free_of_crossings(b))
    return Manifold::batch_boolean({a, b}, op, kernel::InputCheck::Trusted);
  return r;
}

// The kernel's Boolean of two solids, with two cases it refuses mended: inputs
// whose shells only touch (SelfIntersection from corefinement's own test, where
// the exact test finds no crossing) run again without that test; solids that meet
// only at edges or corners (NonManifoldResult) give one of the inputs, or both side
// by side as shells that touch there, when no volume is shared and no face either
// (a union) or one lies in the other (an intersection). Any other failure is the
// kernel's result.
Manifold _combined(const Manifold& a, const Manifold& b, OpType op) {
  const Manifold r = kernel_boolean(a, b, op);
  if (r.status() != Status::NonManifoldResult) return r;
  // Solids that meet only at edges or corners: the answer is one of the inputs, or
  // both side by side as shells that touch there, when the other operations show
  // that no volume is shared (or that one solid lies wholly in the other).
  const auto none = [](const Manifold& m) { return m.status() == Status::NoError && m.is_empty(); };
  switch (op) {
    case OpType::Add:
      // Side by side only where they do not also share a face, which a union would
      // have to merge.
      if (none(kernel_boolean(a, b, OpType::Intersect))) {
        const Manifold both = Manifold::compose({a, b});
        if (free_of_crossings(both)) return both;
      }
      break;
    case OpType::Subtract:
      if (none(kernel_boolean(a, b, OpType::Intersect))) return a;
      break;
    case OpType::Intersect:
      if (none(kernel_boolean(a, b, OpType::Subtract))) return a;
      if (none(kernel_boolean(b, a, OpType::Subtract))) return b;
      break;
  }
  return r;
}

// A kernel result with what rounding broke around its seams (where triangles of
// different original solids meet) mended by mend_solid; the solid itself when
// there is nothing to mend or the mending fails. A mended solid is no original.
Manifold _mended(const Manifold& solid) {
  if (solid.status() != Status::NoError || solid.is_empty()) return solid;
  const kernel::Runs runs = solid.runs();
  const TriangleArray& faces = runs.surface.faces();
  const Eigen::Index n = runs.surface.vertex_count();
  // Per vertex the first original id around it, and whether another one meets it.
  std::vector<std::int64_t> first(static_cast<std::size_t>(n), std::numeric_limits<std::int64_t>::min());
  Mask near = Mask::Constant(n, false);
  for (std::size_t r = 0; r + 1 < runs.start.size(); ++r)
    for (Eigen::Index t = runs.start[r]; t < runs.start[r + 1]; ++t)
      for (int j = 0; j < 3; ++j) {
        std::int64_t& seen = first[faces(t, j)];
        if (seen == std::numeric_limits<std::int64_t>::min()) seen = runs.original_id[r];
        else if (seen != runs.original_id[r]) near[faces(t, j)] = true;
      }
  grow_by_rings(near, faces);
  const Mended mend = mended(runs.surface, nullptr, &near);
  if (!mend.valid || !mend.changed) return solid;
  return Manifold(mend.surface);
}

Manifold _combined_all(const std::vector<Manifold>& solids, OpType op) {
  if (solids.empty()) return Manifold();
  if (solids.size() == 1) return solids.front();
  if (op == OpType::Subtract) {
    const std::vector<Manifold> rest(solids.begin() + 1, solids.end());
    return _mended(_combined(solids.front(), _combined_all(rest, OpType::Add), op));
  }
  const auto middle = solids.begin() + static_cast<std::ptrdiff_t>(solids.size() / 2);
  const Manifold left = _combined_all(std::vector<Manifold>(solids.begin(), middle), op);
  const Manifold right = _combined_all(std::vector<Manifold>(middle, solids.end()), op);
  if (left.status() != Status::NoError) return left;
  if (right.status() != Status::NoError) return right;
  return _mended(_combined(left, right, op));
}

// A's lookup for the crediting of shared surface, built on a thread of its own
// while the kernel (which runs on one core) combines the solids.
// The snap's tree of A's vertices serves when A is not moved: it is then a tree of
// A's own points.
std::shared_future<std::shared_ptr<const SurfaceLookup>> a_lookup(const SolidInput& mesh_a, const Solids& solids,
                                                                  const std::optional<Eigen::Matrix4d>& transform_a) {
  std::shared_ptr<const PointTree> tree = moving(transform_a) ? nullptr : solids.a_tree;
  return std::async(std::launch::async, [&mesh_a, tree] {
           return std::make_shared<const SurfaceLookup>(mesh_a.points(), mesh_a.faces(), tree);
         }).share();
}

// Steps 3 to 6 of a Boolean on the kernel's result.
BooleanResult finish(const Manifold& result, const Solids& solids, const SolidInput& mesh_a,
                     const std::optional<Eigen::Matrix4d>& transform_a,
                     const std::shared_future<std::shared_ptr<const SurfaceLookup>>& lookup) {
  // The result stays a surface through the seam's mend and the crediting of shared
  // surface; its mesh is written once, at the end.
  ResultSurface r = result_surface(result, transform_a, {solids.a.original_id(), solids.b.original_id()});
  std::int64_t crossing = 0;
  without_crossings(r.surface, r.labels, crossing);
  BooleanResult out;
  out.source = credit_with(r.surface.points(), r.surface.faces(), r.labels, mesh_a.points(), mesh_a.faces(), lookup);
  out.mesh = mesh_or_empty(r.surface);
  out.volume = result.volume();
  out.empty = result.is_empty();
  out.warnings = _warnings(result, solids.size, crossing);
  return out;
}

}  // namespace

BooleanResult boolean(const SolidInput& mesh_a, const SolidInput& mesh_b, Operation operation,
                      const std::optional<Eigen::Matrix4d>& transform_a,
                      const std::optional<Eigen::Matrix4d>& transform_b, const std::string& name_a,
                      const std::string& name_b) {
  const Solids solids = _solids(mesh_a, mesh_b, transform_a, transform_b, name_a, name_b);
  const auto lookup = a_lookup(mesh_a, solids, transform_a);
  const Manifold result = _combined(solids.a, solids.b, _op_type(operation));
  if (result.status() != Status::NoError)
    throw kernel_failure(name_a, operation, name_b, result.status());
  return finish(result, solids, mesh_a, transform_a, lookup);
}

BooleanOutcome boolean_job(JobContext& ctx, const SolidInput& mesh_a, const SolidInput& mesh_b,
                           Operation operation, const std::optional<Eigen::Matrix4d>& transform_a,
                           const std::optional<Eigen::Matrix4d>& transform_b,
                           const std::string& name_a, const std::string& name_b) {
  BooleanOutcome outcome;
  Solids solids;
  Manifold result, shared;
  std::shared_future<std::shared_ptr<const SurfaceLookup>> lookup;
  try {
    ctx.progress(0.1, "checking the solids");
    solids = _solids(mesh_a, mesh_b, transform_a, transform_b, name_a, name_b);
    ctx.progress(0.4, operation_text(operation));
    lookup = a_lookup(mesh_a, solids, transform_a);
    // The shared volume the panel shows is the kernel's intersection of the two,
    // computed beside the operation (the kernel works on one core), unless the
    // operation is the intersection itself.
    std::future<Manifold> overlap;
    if (operation != Operation::INTERSECTION)
      overlap = std::async(std::launch::async, [&solids] { return _combined(solids.a, solids.b, OpType::Intersect); });
    result = _combined(solids.a, solids.b, _op_type(operation));
    if (result.status() != Status::NoError)
      throw kernel_failure(name_a, operation, name_b, result.status());
    ctx.progress(0.6, "measuring the overlap");
    shared = operation == Operation::INTERSECTION ? result : overlap.get();
    if (shared.status() != Status::NoError)
      throw kernel_failure(name_a, Operation::INTERSECTION, name_b, shared.status());
  } catch (const BooleanInputError& error) {
    outcome.error = error.what();
    return outcome;
  }
  ctx.progress(0.8, "building the result");
  outcome.result = finish(result, solids, mesh_a, transform_a, lookup);
  outcome.overlap_volume = shared.volume();
  if (!shared.is_empty()) outcome.overlap = from_manifold(shared, transform_a);
  ctx.progress(1.0, "done");
  return outcome;
}

}  // namespace tovrik
