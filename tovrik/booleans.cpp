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
// textured model) are joined before the check and the kernel see the surface.
SolidInput::SolidInput(vtkPolyData* mesh) {
  if (!mesh) throw std::invalid_argument("Unsupported mesh type: null");
  arrays_ = welded_surface(triangle_buffers(mesh));
}

SolidInput::SolidInput(const Mesh& mesh) : SolidInput(mesh.Get()) {}

SolidInput::SolidInput(const MeshBuffers& buffers) : arrays_(welded_surface(buffers)) {}

double _size(const PointArray& points) {
  if (points.rows() == 0) return 0.0;
  return (points.colwise().maxCoeff() - points.colwise().minCoeff()).norm();
}

double _volume(const PointArray& points, const TriangleArray& faces) { return signed_volume(points, faces); }

SolidCheck check_solid(const SolidInput& mesh) {
  SolidCheck check;
  const PointArray& points = mesh.points();
  const TriangleArray& faces = mesh.faces();
  if (faces.rows() == 0) {
    check.problems.push_back("it has no triangles");
    return check;
  }
  if (!points.allFinite()) {
    check.problems.push_back("it has vertices with invalid coordinates");
    return check;
  }
  const EdgeStats stats = edge_stats(faces, points.rows());
  check.boundary_edges = stats.boundary.rows();
  check.non_manifold_edges = stats.non_manifold;
  check.oriented = stats.consistent;
  check.volume = centred_signed_volume(points, faces);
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
    check.parts = _parts(points, faces);
    if (check.parts) {
      const std::vector<std::string> more = _part_problems(*check.parts);
      check.problems.insert(check.problems.end(), more.begin(), more.end());
    }
  }
  return check;
}

std::pair<IdArray, std::int64_t> _part_labels(const TriangleArray& faces, std::int64_t n) {
  UnionFind sets(n);
  for (Eigen::Index t = 0; t < faces.rows(); ++t) {
    sets.unite(faces(t, 0), faces(t, 1));
    sets.unite(faces(t, 1), faces(t, 2));
  }
  // Components renumbered in the order of their first triangle.
  std::vector<std::int64_t> number(static_cast<std::size_t>(n), -1);
  IdArray labels(faces.rows());
  std::int64_t count = 0;
  for (Eigen::Index t = 0; t < faces.rows(); ++t) {
    const std::int64_t root = sets.find(faces(t, 0));
    if (number[root] < 0) number[root] = count++;
    labels[t] = number[root];
  }
  return {labels, count};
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

// Each part's volume is summed about the centre of its own box: summed about the
// origin, a speck of 1e-7 mm³ at 50 mm from it keeps only a few correct digits.
std::optional<PartAnalysis> _parts(const PointArray& points, const TriangleArray& faces) {
  auto [labels, count] = _part_labels(faces, points.rows());
  if (count < 2) return std::nullopt;
  PartAnalysis parts;
  parts.labels = labels;
  parts.volumes = Eigen::VectorXd::Zero(count);
  const double inf = std::numeric_limits<double>::infinity();
  PointArray low = PointArray::Constant(count, 3, inf), high = PointArray::Constant(count, 3, -inf);
  for (Eigen::Index t = 0; t < faces.rows(); ++t) {
    const std::int64_t k = labels[t];
    for (int j = 0; j < 3; ++j) {
      low.row(k) = low.row(k).cwiseMin(points.row(faces(t, j)));
      high.row(k) = high.row(k).cwiseMax(points.row(faces(t, j)));
    }
  }
  const PointArray centre = 0.5 * (low + high);
  for (Eigen::Index t = 0; t < faces.rows(); ++t) {
    const std::int64_t k = labels[t];
    const Eigen::Vector3d o = centre.row(k).transpose();
    const Eigen::Vector3d a = corner(points, faces(t, 0)) - o, b = corner(points, faces(t, 1)) - o,
                          c = corner(points, faces(t, 2)) - o;
    parts.volumes[k] += a.dot(b.cross(c)) / 6.0;
  }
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
  std::vector<std::optional<Manifold>> solids = _part_solids(points, faces, labels, parts.volumes);
  for (auto& solid : solids)
    if (solid) solid = solid->as_original();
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
    const kernel::MeshGL64 gl = common.get_mesh_gl64();
    bool from_i = false, from_j = false;
    for (std::size_t r = 0; r + 1 < gl.run_index.size(); ++r) {
      if (gl.run_index[r + 1] == gl.run_index[r]) continue;
      from_i = from_i || gl.run_original_id[r] == solids[i]->original_id();
      from_j = from_j || gl.run_original_id[r] == solids[j]->original_id();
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
  auto solids = _part_solids(points, faces, parts.labels, parts.volumes);
  for (auto& s : solids) {
    if (!s) throw BooleanInputError(name, {"the Boolean kernel rejected one of its parts"});
    s = s->as_original();  // so that the seams between parts can be found and mended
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

PlacedSolid _placed(const SolidInput& mesh, const std::optional<Eigen::Matrix4d>& transform,
                    const std::string& name) {
  PlacedSolid out;
  out.check = check_solid(mesh);
  if (!out.check.ok()) throw BooleanInputError(name, out.check.problems);
  if (transform) {
    out.points = placed_points(mesh.points(), *transform);
    out.faces = wound(mesh.faces(), is_mirror(*transform));
  } else {
    out.points = mesh.points();
    out.faces = mesh.faces();
  }
  return out;
}

Manifold _build(const PointArray& points, const TriangleArray& faces, const SolidCheck& check,
                const std::string& name) {
  Manifold solid = check.parts && check.parts->merged()
                       ? _merged(points, faces, *check.parts, name)
                       : Manifold(points, faces);
  if (solid.status() != Status::NoError)
    throw BooleanInputError(
        name, {"the Boolean kernel rejected it (" + kernel::status_name(solid.status()) + ")"});
  return std::move(solid).as_original();
}

Manifold to_manifold(const SolidInput& mesh, const std::optional<Eigen::Matrix4d>& transform,
                     const std::string& name) {
  const PlacedSolid p = _placed(mesh, transform, name);
  return _build(p.points, p.faces, p.check, name);
}

namespace {

// The kernel solid's arrays mapped back by the inverse of the transform, with per
// triangle the position of its original id in original_ids (−1 where it is not
// among them).
struct ResultArrays {
  PointArray points;
  TriangleArray faces;
  Labels labels;
};

ResultArrays result_arrays(const Manifold& solid, const std::optional<Eigen::Matrix4d>& transform,
                           const std::vector<std::int64_t>& original_ids) {
  const kernel::MeshGL64 gl = solid.get_mesh_gl64();
  ResultArrays out{gl.vert_properties, gl.tri_verts.cast<std::int64_t>(), Labels()};
  out.labels = Labels::Constant(out.faces.rows(), -1);
  for (std::size_t r = 0; r + 1 < gl.run_index.size(); ++r) {
    const auto at = std::find(original_ids.begin(), original_ids.end(), gl.run_original_id[r]);
    if (at == original_ids.end()) continue;
    out.labels.segment(static_cast<Eigen::Index>(gl.run_index[r] / 3),
                       static_cast<Eigen::Index>((gl.run_index[r + 1] - gl.run_index[r]) / 3))
        .setConstant(static_cast<std::int8_t>(at - original_ids.begin()));
  }
  if (transform) {
    const Eigen::Matrix4d inverse = transform->inverse();
    out.points = placed_points(out.points, inverse);
    out.faces = wound(out.faces, is_mirror(inverse));
  }
  return out;
}

Mesh mesh_or_empty(const PointArray& points, const TriangleArray& faces) {
  return faces.rows() == 0 ? empty_mesh() : mesh_from_buffers(points, faces);
}

}  // namespace

std::pair<Mesh, Labels> _from_manifold(const Manifold& solid,
                                       const std::optional<Eigen::Matrix4d>& transform,
                                       const std::vector<std::int64_t>& original_ids) {
  ResultArrays r = result_arrays(solid, transform, original_ids);
  return {mesh_or_empty(r.points, r.faces), std::move(r.labels)};
}

Mesh from_manifold(const Manifold& solid, const std::optional<Eigen::Matrix4d>& transform) {
  return _from_manifold(solid, transform).first;
}

namespace {

// The snap of B's points onto A's vertices, found in `tree`, the tree of all of
// A's vertices. Ids come from the tree in ascending order, so ties go to the
// lowest id.
PointArray snapped(const PointArray& points_b, const PointArray& points_a, const PointTree& tree,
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
  for (Eigen::Index v = 0; v < nb; ++v)
    if (hit[v] >= 0) ++claims[hit[v]];
  PointArray out = points_b;
  for (Eigen::Index v = 0; v < nb; ++v)
    if (hit[v] >= 0 && claims[hit[v]] == 1) out.row(v) = points_a.row(hit[v]);
  return out;
}

}  // namespace

PointArray _snap(const PointArray& points_b, const PointArray& points_a, double tolerance) {
  if (!(tolerance > 0.0) || points_b.rows() == 0 || points_a.rows() == 0) return points_b;
  return snapped(points_b, points_a, PointTree(points_a), tolerance);
}

Solids _solids(const SolidInput& mesh_a, const SolidInput& mesh_b,
               const std::optional<Eigen::Matrix4d>& transform_a,
               const std::optional<Eigen::Matrix4d>& transform_b, const std::string& name_a,
               const std::string& name_b) {
  // A and B are checked side by side; A's refusal still comes first, since A's
  // result is taken before B's.
  auto placed_b = std::async(std::launch::async, [&] { return _placed(mesh_b, transform_b, name_b); });
  // The tree of A's placed vertices for the snap, built beside the checks (none
  // for points that are not all finite, which the check refuses).
  auto a_tree = std::async(std::launch::async, [&]() -> std::unique_ptr<const PointTree> {
    PointArray points = transform_a ? placed_points(mesh_a.points(), *transform_a) : mesh_a.points();
    if (points.rows() == 0 || !points.allFinite()) return nullptr;
    return std::make_unique<const PointTree>(std::move(points));
  });
  const PlacedSolid a = _placed(mesh_a, transform_a, name_a);
  PlacedSolid b = placed_b.get();
  Solids out;
  out.size = std::max(_size(a.points), _size(b.points));
  const std::unique_ptr<const PointTree> tree = a_tree.get();
  const double tolerance = SNAP * out.size;
  if (tree && tolerance > 0.0 && b.points.rows() > 0)
    b.points = snapped(b.points, a.points, *tree, tolerance);
  auto built_b = std::async(std::launch::async, [&] { return _build(b.points, b.faces, b.check, name_b); });
  out.a = _build(a.points, a.faces, a.check, name_a);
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
  LocatorPool(const PointArray& points, const TriangleArray& faces) : base_(mesh_from_buffers(points, faces)) {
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
  explicit SurfaceLookup(const PointArray& points, const TriangleArray& faces) : tree(points) {
    for (Eigen::Index t = 0; t < faces.rows(); ++t)
      for (int j = 0; j < 3; ++j)
        longest = std::max(longest, (points.row(faces(t, j)) - points.row(faces(t, (j + 1) % 3))).norm());
  }
  PointTree tree;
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
  const PointTree& tree = index->tree;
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

// Grows the flagged vertices SEAM_RINGS times by every vertex of every triangle that
// has one.
void grow_by_rings(Mask& near, const TriangleArray& faces) {
  for (int ring = 0; ring < SEAM_RINGS; ++ring) {
    Mask grown = near;
    for (Eigen::Index t = 0; t < faces.rows(); ++t)
      if (near[faces(t, 0)] || near[faces(t, 1)] || near[faces(t, 2)])
        grown[faces(t, 0)] = grown[faces(t, 1)] = grown[faces(t, 2)] = true;
    near.swap(grown);
  }
}

// The vertices of the band around the seam: those used both by a triangle from A
// and by one from elsewhere, grown SEAM_RINGS times by every vertex of every
// triangle that has one.
Mask seam_band(const TriangleArray& faces, std::int64_t n, const Labels& source) {
  const Eigen::Index m = faces.rows();
  std::vector<char> from_a(static_cast<std::size_t>(n), 0), from_other(static_cast<std::size_t>(n), 0);
  for (Eigen::Index t = 0; t < m; ++t)
    for (int j = 0; j < 3; ++j) (source[t] == 0 ? from_a : from_other)[faces(t, j)] = 1;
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
  MeshBuffers b = to_buffers(mesh);
  Labels labels = source;
  const bool changed = without_crossings(b.points, b.triangles, labels, out.crossing);
  if (changed) {
    out.mesh = mesh_from_buffers(b.points, b.triangles);
    out.source = std::move(labels);
  }
  return out;
}

bool without_crossings(PointArray& points, TriangleArray& faces, Labels& source, std::int64_t& crossing) {
  crossing = 0;
  if (faces.rows() == 0) return false;
  const Mask near = seam_band(faces, points.rows(), source);
  SolidMend mend = mend_solid(points, faces, &source, &near);
  if (mend.left > 0) {
    crossing = mend.found;
    return false;
  }
  if (!mend.changed) return false;
  points = std::move(mend.points);
  faces = std::move(mend.faces);
  source = std::move(mend.source);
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

  // The triangles with a flagged corner (all when no vertex is flagged at all).
  std::vector<std::int64_t> band() const {
    std::vector<std::int64_t> out;
    const bool all = near_.empty();
    for (Eigen::Index t = 0; t < faces_.rows(); ++t)
      if (all || near_[faces_(t, 0)] || near_[faces_(t, 1)] || near_[faces_(t, 2)]) out.push_back(t);
    return out;
  }

  void start_round() {
    const std::int64_t n = points_.rows(), m = faces_.rows();
    start_.assign(static_cast<std::size_t>(n + 1), 0);
    for (std::int64_t t = 0; t < m; ++t)
      for (int j = 0; j < 3; ++j) ++start_[faces_(t, j) + 1];
    for (std::int64_t v = 0; v < n; ++v) start_[v + 1] += start_[v];
    around_.assign(static_cast<std::size_t>(start_[n]), 0);
    std::vector<std::int64_t> fill(start_.begin(), start_.end() - 1);
    for (std::int64_t t = 0; t < m; ++t)
      for (int j = 0; j < 3; ++j) around_[fill[faces_(t, j)]++] = t;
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
std::vector<std::string> shape_problems(const PointArray& points, const TriangleArray& faces) {
  std::vector<std::string> problems;
  if (faces.rows() == 0) return {"it has no triangles"};
  if (!points.allFinite()) return {"it has vertices with invalid coordinates"};
  const EdgeStats stats = edge_stats(faces, points.rows());
  if (stats.boundary.rows() > 0)
    problems.push_back("it is open (" + format_count(stats.boundary.rows()) + " open edges) — fill its holes first");
  if (stats.non_manifold > 0)
    problems.push_back("it has " + format_count(stats.non_manifold) + " non-manifold edges");
  if (!stats.consistent) problems.push_back("its triangle winding is inconsistent — run Clean up");
  return problems;
}

}  // namespace

Mesh SolidMend::mesh() const { return faces.rows() ? mesh_from_buffers(points, faces) : empty_mesh(); }

SolidMend mend_solid(const PointArray& points, const TriangleArray& faces, const Labels* source,
                     const Mask* near) {
  SolidMend out;
  out.points = points;
  out.faces = faces;
  if (source) out.source = *source;
  if (near) out.near = *near;
  validate_faces(faces, points.rows());
  if (source && source->size() != faces.rows())
    throw std::invalid_argument("Expected one label per triangle");
  if (near && near->size() != points.rows()) throw std::invalid_argument("Expected one flag per vertex");
  out.problems = shape_problems(points, faces);
  if (!out.problems.empty()) return out;

  // 1. One vertex per fan, at the flagged vertices only: elsewhere the mesh is as
  // its maker left it, and the kernel copes with a pinched vertex of an input.
  PinchSplit split = split_pinched_vertices(faces, points.rows());
  if (near && split.origin.size() > points.rows()) {
    const Eigen::Index n = points.rows();
    std::vector<std::int64_t> number(static_cast<std::size_t>(split.origin.size()));
    std::vector<std::int64_t> kept;
    for (Eigen::Index v = 0; v < split.origin.size(); ++v) {
      if (v < n) number[v] = v;
      else if ((*near)[split.origin[v]]) number[v] = n + static_cast<std::int64_t>(kept.size()), kept.push_back(split.origin[v]);
      else number[v] = split.origin[v];
    }
    for (Eigen::Index t = 0; t < split.faces.rows(); ++t)
      for (int j = 0; j < 3; ++j) split.faces(t, j) = number[split.faces(t, j)];
    split.origin.conservativeResize(n + static_cast<Eigen::Index>(kept.size()));
    for (std::size_t i = 0; i < kept.size(); ++i) split.origin[n + static_cast<Eigen::Index>(i)] = kept[i];
  }
  PointArray work_points = points;
  std::vector<char> flags;
  if (near) flags.assign(near->data(), near->data() + near->size());
  if (split.origin.size() > points.rows()) {
    work_points.resize(split.origin.size(), 3);
    for (Eigen::Index v = 0; v < split.origin.size(); ++v) work_points.row(v) = points.row(split.origin[v]);
    if (near) {
      flags.resize(static_cast<std::size_t>(split.origin.size()));
      for (Eigen::Index v = points.rows(); v < split.origin.size(); ++v) flags[v] = (*near)[split.origin[v]];
    }
  }
  const bool pinched = split.origin.size() > points.rows();
  // An empty flag list means the whole mesh; a given mask with no flag, nothing.
  const bool searched = !near || near->any();
  MendWork work(std::move(work_points), std::move(split.faces), out.source, std::move(flags),
                CROSSING_EDGE * _size(points));

  // 2. Rounds of local repairs.
  bool clean = !searched;
  std::int64_t repairs = 0;
  for (int round = 0; searched && round <= MEND_ROUNDS; ++round) {
    const std::vector<std::int64_t> bad = flat_or_crossing(work.points(), work.faces(), work.band());
    if (round == 0) out.found = static_cast<std::int64_t>(bad.size());
    out.left = static_cast<std::int64_t>(bad.size());
    if (bad.empty()) {
      clean = true;
      break;
    }
    if (round == MEND_ROUNDS) break;
    work.start_round();
    std::int64_t made = 0;
    for (std::int64_t t : bad) made += work.repair(t);
    if (made == 0) break;
    repairs += made;
    work.compact();
  }
  if (clean && repairs > 0) {
    const double before = centred_signed_volume(points, faces);
    const double after = centred_signed_volume(work.points(), work.faces());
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
    out.points = work.points();
    out.faces = work.faces();
    out.source = work.source();
    if (near) out.near = Eigen::Map<const Eigen::Array<char, Eigen::Dynamic, 1>>(work.near().data(),
                                                                             static_cast<Eigen::Index>(work.near().size()))
                             .cast<bool>();
    out.changed = true;
  }
  out.left = 0;
  const double volume = centred_signed_volume(out.points, out.faces);
  if (encloses_nothing(volume, out.points, out.faces)) out.problems.push_back(NO_VOLUME);
  else if (volume < 0.0) out.problems.push_back("it is inside out — run Clean up to fix the winding");
  out.valid = out.problems.empty();
  return out;
}

Mesh mended_result(vtkPolyData* mesh, std::vector<std::string>& notes, const Mask* near) {
  const SolidMend mend = mend_solid(mesh, near);
  if (!mend.valid) notes.push_back(joined_problems("The result", mend.problems));
  return mend.valid && mend.changed ? mend.mesh() : Mesh(mesh);
}

SolidMend mend_solid(vtkPolyData* mesh, const Mask* near) {
  if (!mesh) throw std::invalid_argument("Unsupported mesh type: null");
  const MeshBuffers b = triangle_buffers(mesh);
  return mend_solid(b.points, b.triangles, nullptr, near);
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
  const kernel::MeshGL64 gl = solid.get_mesh_gl64();
  const TriangleArray faces = gl.tri_verts.cast<std::int64_t>();
  std::vector<std::int64_t> all(static_cast<std::size_t>(faces.rows()));
  std::iota(all.begin(), all.end(), 0);
  return flat_or_crossing(gl.vert_properties, faces, all).empty();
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
  const kernel::MeshGL64 gl = solid.get_mesh_gl64();
  const TriangleArray faces = gl.tri_verts.cast<std::int64_t>();
  const Eigen::Index n = gl.vert_properties.rows();
  // Per vertex the first original id around it, and whether another one meets it.
  std::vector<std::int64_t> first(static_cast<std::size_t>(n), std::numeric_limits<std::int64_t>::min());
  Mask near = Mask::Constant(n, false);
  for (std::size_t r = 0; r + 1 < gl.run_index.size(); ++r)
    for (auto t = static_cast<Eigen::Index>(gl.run_index[r] / 3); t < static_cast<Eigen::Index>(gl.run_index[r + 1] / 3); ++t)
      for (int j = 0; j < 3; ++j) {
        std::int64_t& seen = first[faces(t, j)];
        if (seen == std::numeric_limits<std::int64_t>::min()) seen = gl.run_original_id[r];
        else if (seen != gl.run_original_id[r]) near[faces(t, j)] = true;
      }
  grow_by_rings(near, faces);
  const SolidMend mend = mend_solid(gl.vert_properties, faces, nullptr, &near);
  if (!mend.valid || !mend.changed) return solid;
  return Manifold(mend.points, mend.faces);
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
std::shared_future<std::shared_ptr<const SurfaceLookup>> a_lookup(const SolidInput& mesh_a) {
  return std::async(std::launch::async, [&mesh_a] {
           return std::make_shared<const SurfaceLookup>(mesh_a.points(), mesh_a.faces());
         }).share();
}

// Steps 3 to 6 of a Boolean on the kernel's result.
BooleanResult finish(const Manifold& result, const Solids& solids, const SolidInput& mesh_a,
                     const std::optional<Eigen::Matrix4d>& transform_a,
                     const std::shared_future<std::shared_ptr<const SurfaceLookup>>& lookup) {
  // The result stays in arrays through the seam's mend and the crediting of shared
  // surface; its mesh is built once, at the end.
  ResultArrays r = result_arrays(result, transform_a, {solids.a.original_id(), solids.b.original_id()});
  std::int64_t crossing = 0;
  without_crossings(r.points, r.faces, r.labels, crossing);
  BooleanResult out;
  out.source = credit_with(r.points, r.faces, r.labels, mesh_a.points(), mesh_a.faces(), lookup);
  out.mesh = mesh_or_empty(r.points, r.faces);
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
  const auto lookup = a_lookup(mesh_a);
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
    lookup = a_lookup(mesh_a);
    result = _combined(solids.a, solids.b, _op_type(operation));
    if (result.status() != Status::NoError)
      throw kernel_failure(name_a, operation, name_b, result.status());
    ctx.progress(0.6, "measuring the overlap");
    shared = operation == Operation::INTERSECTION
                 ? result
                 : _combined(solids.a, solids.b, OpType::Intersect);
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
