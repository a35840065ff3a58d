#include "tovrik/booleans.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <numeric>

#include <Eigen/LU>
#include <vtkGenericCell.h>
#include <vtkNew.h>
#include <vtkStaticCellLocator.h>

#include "tovrik/adaptive.h"
#include "tovrik/core/jobs.h"
#include "tovrik/holes.h"
#include "tovrik/kdtree.h"
#include "tovrik/numbers.h"
#include "tovrik/parallel.h"
#include "tovrik/printcheck.h"
#include "tovrik/union_find.h"

namespace tovrik {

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

}  // namespace

std::string operation_text(Operation operation) {
  switch (operation) {
    case Operation::UNION: return "union";
    case Operation::DIFFERENCE: return "difference";
    case Operation::INTERSECTION: return "intersection";
  }
  return "";
}

kernel::OpType _op_type(Operation operation) {
  switch (operation) {
    case Operation::UNION: return OpType::Add;
    case Operation::DIFFERENCE: return OpType::Subtract;
    case Operation::INTERSECTION: return OpType::Intersect;
  }
  return OpType::Add;
}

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
  check.volume = _volume(points, faces);
  if (check.boundary_edges > 0)
    check.problems.push_back("it is open (" + format_count(check.boundary_edges) +
                             " open edges) — fill its holes first");
  if (check.non_manifold_edges > 0)
    check.problems.push_back("it has " + format_count(check.non_manifold_edges) +
                             " non-manifold edges");
  if (!check.oriented)
    check.problems.push_back("its triangle winding is inconsistent — run Clean up");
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
    const Eigen::Vector3d a = corner(points, faces(t, 0)), b = corner(points, faces(t, 1)),
                          c = corner(points, faces(t, 2));
    parts.volumes[k] += a.dot(b.cross(c)) / 6.0;
    for (const Eigen::Vector3d* p : {&a, &b, &c}) {
      low.row(k) = low.row(k).cwiseMin(p->transpose());
      high.row(k) = high.row(k).cwiseMax(p->transpose());
    }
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
  const auto solids = _part_solids(points, faces, labels, parts.volumes);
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
      const std::int64_t present = parts.container[small];
      if (present < 0 || std::abs(parts.volumes[large]) < std::abs(parts.volumes[present]))
        parts.container[small] = large;
    } else {
      parts.crossing[i] = parts.crossing[j] = true;
    }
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
  const auto solids = _part_solids(points, faces, parts.labels, parts.volumes);
  for (const auto& s : solids)
    if (!s) throw BooleanInputError(name, {"the Boolean kernel rejected one of its parts"});
  std::vector<Manifold> pieces;
  const std::int64_t count = parts.volumes.size();
  for (std::int64_t k = 0; k < count; ++k) {
    if (!(parts.volumes[k] > 0.0)) continue;
    std::vector<Manifold> piece{*solids[k]};
    for (std::int64_t c = 0; c < count; ++c)
      if (parts.volumes[c] < 0.0 && parts.container[c] == k) piece.push_back(*solids[c]);
    pieces.push_back(piece.size() == 1 ? piece.front()
                                       : Manifold::batch_boolean(piece, OpType::Subtract));
  }
  return Manifold::batch_boolean(pieces, OpType::Add);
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
  const Manifold solid = check.parts && check.parts->merged()
                             ? _merged(points, faces, *check.parts, name)
                             : Manifold(points, faces);
  if (solid.status() != Status::NoError)
    throw BooleanInputError(
        name, {"the Boolean kernel rejected it (" + kernel::status_name(solid.status()) + ")"});
  return solid.as_original();
}

Manifold to_manifold(const SolidInput& mesh, const std::optional<Eigen::Matrix4d>& transform,
                     const std::string& name) {
  const PlacedSolid p = _placed(mesh, transform, name);
  return _build(p.points, p.faces, p.check, name);
}

std::pair<Mesh, Labels> _from_manifold(const Manifold& solid,
                                       const std::optional<Eigen::Matrix4d>& transform,
                                       const std::vector<std::int64_t>& original_ids) {
  const kernel::MeshGL64 gl = solid.get_mesh_gl64();
  PointArray points = gl.vert_properties;
  TriangleArray faces = gl.tri_verts.cast<std::int64_t>();
  Labels labels = Labels::Constant(faces.rows(), -1);
  for (std::size_t r = 0; r + 1 < gl.run_index.size(); ++r) {
    const auto at = std::find(original_ids.begin(), original_ids.end(), gl.run_original_id[r]);
    if (at == original_ids.end()) continue;
    labels.segment(static_cast<Eigen::Index>(gl.run_index[r] / 3),
                   static_cast<Eigen::Index>((gl.run_index[r + 1] - gl.run_index[r]) / 3))
        .setConstant(static_cast<std::int8_t>(at - original_ids.begin()));
  }
  if (transform) {
    const Eigen::Matrix4d inverse = transform->inverse();
    points = placed_points(points, inverse);
    faces = wound(faces, is_mirror(inverse));
  }
  if (faces.rows() == 0) return {empty_mesh(), labels};
  return {mesh_from_buffers(points, faces), labels};
}

Mesh from_manifold(const Manifold& solid, const std::optional<Eigen::Matrix4d>& transform) {
  return _from_manifold(solid, transform).first;
}

PointArray _snap(const PointArray& points_b, const PointArray& points_a, double tolerance) {
  if (!(tolerance > 0.0) || points_b.rows() == 0 || points_a.rows() == 0) return points_b;
  const Eigen::RowVector3d low = points_b.colwise().minCoeff().array() - tolerance;
  const Eigen::RowVector3d high = points_b.colwise().maxCoeff().array() + tolerance;
  std::vector<std::int64_t> inside;
  for (Eigen::Index v = 0; v < points_a.rows(); ++v)
    if ((points_a.row(v).array() >= low.array()).all() && (points_a.row(v).array() <= high.array()).all())
      inside.push_back(v);
  if (inside.empty()) return points_b;
  PointArray near(static_cast<Eigen::Index>(inside.size()), 3);
  for (std::size_t i = 0; i < inside.size(); ++i) near.row(static_cast<Eigen::Index>(i)) = points_a.row(inside[i]);
  const PointTree tree(std::move(near));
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
  std::vector<std::int32_t> claims(inside.size(), 0);
  for (Eigen::Index v = 0; v < nb; ++v)
    if (hit[v] >= 0) ++claims[hit[v]];
  PointArray out = points_b;
  for (Eigen::Index v = 0; v < nb; ++v)
    if (hit[v] >= 0 && claims[hit[v]] == 1) out.row(v) = points_a.row(inside[hit[v]]);
  return out;
}

Solids _solids(const SolidInput& mesh_a, const SolidInput& mesh_b,
               const std::optional<Eigen::Matrix4d>& transform_a,
               const std::optional<Eigen::Matrix4d>& transform_b, const std::string& name_a,
               const std::string& name_b) {
  // A and B are checked side by side; A's refusal still comes first, since A's
  // result is taken before B's.
  auto placed_b = std::async(std::launch::async, [&] { return _placed(mesh_b, transform_b, name_b); });
  const PlacedSolid a = _placed(mesh_a, transform_a, name_a);
  PlacedSolid b = placed_b.get();
  Solids out;
  out.size = std::max(_size(a.points), _size(b.points));
  b.points = _snap(b.points, a.points, SNAP * out.size);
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
  if (result.triangles.rows() == 0 || a.triangles.rows() == 0 || !(source == 1).any())
    return source;
  const double diagonal = _size(a.points);
  const double tolerance = 1e-7 * (diagonal > 0.0 ? diagonal : 1.0);
  double longest = 0.0;
  for (Eigen::Index t = 0; t < a.triangles.rows(); ++t)
    for (int j = 0; j < 3; ++j)
      longest = std::max(longest, (a.points.row(a.triangles(t, j)) -
                                   a.points.row(a.triangles(t, (j + 1) % 3))).norm());
  const Eigen::Index n = result.points.rows();
  std::vector<char> candidate(static_cast<std::size_t>(n), 0);
  for (Eigen::Index t = 0; t < result.triangles.rows(); ++t)
    if (source[t] == 1)
      for (int j = 0; j < 3; ++j) candidate[result.triangles(t, j)] = 1;
  const PointTree tree(a.points);
  const double reach = longest + 2.0 * tolerance;
  parallel_for(n, [&](std::int64_t begin, std::int64_t end) {
    std::vector<std::int64_t> ids;
    std::vector<double> distances;
    for (std::int64_t v = begin; v < end; ++v) {
      if (!candidate[v]) continue;
      tree.within(result.points.row(v).transpose(), reach, ids, distances);
      candidate[v] = std::any_of(distances.begin(), distances.end(), [&](double d) { return d < reach; });
    }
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
  std::vector<std::int64_t> ids;
  std::vector<double> distances;
  auto mark_near = [&](const Eigen::Vector3d& p, double r) {
    tree.within(p, r, ids, distances);
    for (std::int64_t i : ids) near_a[i] = 1;
  };
  bool any = false;
  for (Eigen::Index t = 0; t < result.triangles.rows(); ++t)
    if (source[t] == 1 && all_candidates(t)) {
      any = true;
      Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
      for (int j = 0; j < 3; ++j) centroid += corner(result.points, result.triangles(t, j)) / 3.0;
      double spread = 0.0;
      for (int j = 0; j < 3; ++j) {
        const std::int64_t v = result.triangles(t, j);
        spread = std::max(spread, (corner(result.points, v) - centroid).norm());
        if (!probe[v]) mark_near(corner(result.points, v), longest + 10.0 * tolerance);
        probe[v] = 1;
      }
      mark_near(centroid, spread + longest + 10.0 * tolerance);
    }
  if (!any) return source;
  std::vector<std::int64_t> rows;
  for (Eigen::Index t = 0; t < a.triangles.rows(); ++t)
    if (near_a[a.triangles(t, 0)] || near_a[a.triangles(t, 1)] || near_a[a.triangles(t, 2)]) rows.push_back(t);
  TriangleArray nearby(static_cast<Eigen::Index>(rows.size()), 3);
  for (std::size_t i = 0; i < rows.size(); ++i) nearby.row(static_cast<Eigen::Index>(i)) = a.triangles.row(rows[i]);
  // The distance to A's surface is that to its closest point (the size of the
  // implicit distance), so one cell locator serves both surface tests.
  Mesh surface = mesh_from_buffers(a.points, nearby);
  vtkNew<vtkStaticCellLocator> locator;
  locator->SetDataSet(surface);
  locator->BuildLocator();
  vtkNew<vtkGenericCell> cell;
  for (Eigen::Index v = 0; v < n; ++v)
    if (probe[v]) {
      double p[3] = {result.points(v, 0), result.points(v, 1), result.points(v, 2)}, closest[3], d2;
      vtkIdType id;
      int sub;
      locator->FindClosestPoint(p, closest, cell, id, sub, d2);
      if (!(id >= 0 && std::sqrt(d2) <= 10.0 * tolerance)) candidate[v] = 0;
    }
  std::vector<std::int64_t> tested;
  for (Eigen::Index t = 0; t < result.triangles.rows(); ++t)
    if (source[t] == 1 && all_candidates(t)) tested.push_back(t);
  if (tested.empty()) return source;
  auto unit = [](const PointArray& p, const TriangleArray& f, Eigen::Index t) {
    const Eigen::Vector3d n = (corner(p, f(t, 1)) - corner(p, f(t, 0))).cross(corner(p, f(t, 2)) - corner(p, f(t, 0)));
    return Eigen::Vector3d(n / std::max(n.norm(), 1e-300));
  };
  Labels out = source;
  for (std::int64_t t : tested) {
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
  return out;
}

IdArray _crossing_near_seam(const PointArray& points, const TriangleArray& faces, const Labels& source) {
  const Eigen::Index n = points.rows(), m = faces.rows();
  std::vector<char> from_a(static_cast<std::size_t>(n), 0), from_other(static_cast<std::size_t>(n), 0);
  for (Eigen::Index t = 0; t < m; ++t)
    for (int j = 0; j < 3; ++j) (source[t] == 0 ? from_a : from_other)[faces(t, j)] = 1;
  std::vector<char> near(static_cast<std::size_t>(n), 0);
  for (Eigen::Index v = 0; v < n; ++v) near[v] = from_a[v] && from_other[v];
  auto touches = [&](Eigen::Index t) { return near[faces(t, 0)] || near[faces(t, 1)] || near[faces(t, 2)]; };
  for (int ring = 0; ring < SEAM_RINGS; ++ring) {
    std::vector<char> grown = near;
    for (Eigen::Index t = 0; t < m; ++t)
      if (touches(t)) grown[faces(t, 0)] = grown[faces(t, 1)] = grown[faces(t, 2)] = 1;
    near.swap(grown);
  }
  std::vector<std::int64_t> band;
  for (Eigen::Index t = 0; t < m; ++t)
    if (touches(t)) band.push_back(t);
  if (band.size() <= 1) return IdArray(0);
  TriangleArray band_faces(static_cast<Eigen::Index>(band.size()), 3);
  for (std::size_t i = 0; i < band.size(); ++i) band_faces.row(static_cast<Eigen::Index>(i)) = faces.row(band[i]);
  const IdArray found = self_intersections(points, band_faces);
  IdArray out(found.size());
  for (Eigen::Index i = 0; i < found.size(); ++i) out[i] = band[found[i]];
  return out;
}

CrossingCleanup _without_crossings(vtkPolyData* mesh, const Labels& source) {
  CrossingCleanup out{mesh, source, 0};
  const MeshBuffers b = to_buffers(mesh);
  if (b.triangles.rows() == 0) return out;
  IdArray crossing = _crossing_near_seam(b.points, b.triangles, source);
  if (crossing.size() == 0) return out;
  const std::int64_t found = crossing.size();
  const double volume = signed_volume(b.points, b.triangles);
  const double length = CROSSING_EDGE * _size(b.points);
  LocalMesh work{b.points, b.triangles, source, Mask::Constant(b.points.rows(), false)};
  for (int round = 0; round < CROSSING_ROUNDS; ++round) {
    Mask free = Mask::Constant(work.points.rows(), false);
    for (Eigen::Index i = 0; i < crossing.size(); ++i)
      for (int j = 0; j < 3; ++j) free[work.faces(crossing[i], j)] = true;
    CollapseResult r = collapse_short_edges(work.points, work.faces, work.source, free, length,
                                            std::numeric_limits<double>::infinity());
    work = std::move(r.mesh);
    crossing = _crossing_near_seam(work.points, work.faces, work.source);
    if (r.collapsed == 0 || crossing.size() == 0) break;
  }
  if (crossing.size() == 0 &&
      std::abs(signed_volume(work.points, work.faces) - volume) <= CROSSING_VOLUME * std::abs(volume))
    return {mesh_from_buffers(work.points, work.faces), work.source, 0};
  out.crossing = found;
  return out;
}

namespace {

BooleanInputError kernel_failure(const std::string& name_a, Operation operation,
                                 const std::string& name_b, Status status) {
  return BooleanInputError(name_a + " " + operation_text(operation) + " " + name_b,
                           {"the Boolean kernel failed (" + kernel::status_name(status) + ")"});
}

// Steps 3 to 6 of a Boolean on the kernel's result.
BooleanResult finish(const Manifold& result, const Solids& solids, const SolidInput& mesh_a,
                     const std::optional<Eigen::Matrix4d>& transform_a) {
  auto [mesh, labels] =
      _from_manifold(result, transform_a, {solids.a.original_id(), solids.b.original_id()});
  const CrossingCleanup clean = _without_crossings(mesh, labels);
  mesh = clean.mesh;
  labels = clean.source;
  const std::int64_t crossing = clean.crossing;
  Mesh a = mesh_from_buffers(mesh_a.points(), mesh_a.faces());
  labels = _credit_shared_surface(mesh, labels, a);
  BooleanResult out;
  out.mesh = mesh;
  out.volume = result.volume();
  out.empty = result.is_empty();
  out.source = labels;
  out.warnings = _warnings(result, solids.size, crossing);
  return out;
}

}  // namespace

BooleanResult boolean(const SolidInput& mesh_a, const SolidInput& mesh_b, Operation operation,
                      const std::optional<Eigen::Matrix4d>& transform_a,
                      const std::optional<Eigen::Matrix4d>& transform_b, const std::string& name_a,
                      const std::string& name_b) {
  const Solids solids = _solids(mesh_a, mesh_b, transform_a, transform_b, name_a, name_b);
  const Manifold result = Manifold::batch_boolean({solids.a, solids.b}, _op_type(operation));
  if (result.status() != Status::NoError)
    throw kernel_failure(name_a, operation, name_b, result.status());
  return finish(result, solids, mesh_a, transform_a);
}

BooleanOutcome boolean_job(JobContext& ctx, const SolidInput& mesh_a, const SolidInput& mesh_b,
                           Operation operation, const std::optional<Eigen::Matrix4d>& transform_a,
                           const std::optional<Eigen::Matrix4d>& transform_b,
                           const std::string& name_a, const std::string& name_b) {
  BooleanOutcome outcome;
  Solids solids;
  Manifold result, shared;
  try {
    ctx.progress(0.1, "checking the solids");
    solids = _solids(mesh_a, mesh_b, transform_a, transform_b, name_a, name_b);
    ctx.progress(0.4, operation_text(operation));
    result = Manifold::batch_boolean({solids.a, solids.b}, _op_type(operation));
    if (result.status() != Status::NoError)
      throw kernel_failure(name_a, operation, name_b, result.status());
    ctx.progress(0.6, "measuring the overlap");
    shared = operation == Operation::INTERSECTION
                 ? result
                 : Manifold::batch_boolean({solids.a, solids.b}, OpType::Intersect);
    if (shared.status() != Status::NoError)
      throw kernel_failure(name_a, Operation::INTERSECTION, name_b, shared.status());
  } catch (const BooleanInputError& error) {
    outcome.error = error.what();
    return outcome;
  }
  ctx.progress(0.8, "building the result");
  outcome.result = finish(result, solids, mesh_a, transform_a);
  outcome.overlap_volume = shared.volume();
  if (!shared.is_empty()) outcome.overlap = from_manifold(shared, transform_a);
  ctx.progress(1.0, "done");
  return outcome;
}

}  // namespace tovrik
