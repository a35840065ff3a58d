#include "tovrik/drains.h"
#include "tovrik/drains_internal.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <typeinfo>

#include <vtkDataArray.h>
#include <vtkIdList.h>
#include <vtkNew.h>
#include <vtkOBBTree.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyDataNormals.h>

#include "tovrik/booleans.h"
#include "tovrik/kdtree.h"
#include "tovrik/kernel_cgal.h"
#include "tovrik/parallel.h"
#include "tovrik/placement.h"
#include "tovrik/primitives.h"

namespace tovrik {

namespace {

// The tree's tolerance as a share of the surface's box diagonal: how far outside a
// triangle a segment may pass and still count as meeting it.
constexpr double HIT_TOLERANCE = 1e-7;
// Crossings closer together along a segment than ten tolerances, or than 1e-9 of its
// length, are one crossing: a segment through an edge or a corner meets every
// triangle there, each at its own plane.
constexpr double SAME_HIT = 1e-9;

// Line crossings with one surface, the tree built once for all drains.
class HitTree {
 public:
  explicit HitTree(vtkPolyData* mesh) {
    if (mesh && mesh->GetNumberOfCells() > 0) {
      tree_ = vtkSmartPointer<vtkOBBTree>::New();
      tree_->SetDataSet(mesh);
      tree_->SetTolerance(std::max(HIT_TOLERANCE * mesh->GetLength(), 1e-300));
      tree_->BuildLocator();
    }
  }

  std::vector<double> hits(const Eigen::Vector3d& start, const Eigen::Vector3d& end) const {
    std::vector<double> out;
    if (!tree_) return out;
    double a[3] = {start[0], start[1], start[2]}, b[3] = {end[0], end[1], end[2]};
    vtkNew<vtkPoints> points;
    points->SetDataTypeToDouble();
    vtkNew<vtkIdList> cells;
    tree_->IntersectWithLine(a, b, points, cells);
    for (vtkIdType i = 0; i < points->GetNumberOfPoints(); ++i) {
      double p[3];
      points->GetPoint(i, p);
      out.push_back((Eigen::Vector3d(p[0], p[1], p[2]) - start).norm());
    }
    std::sort(out.begin(), out.end());
    const double same = std::max(SAME_HIT * (end - start).norm(), 10.0 * tree_->GetTolerance());
    std::vector<double> merged;
    for (const double d : out)
      if (merged.empty() || d - merged.back() > same) merged.push_back(d);
    return merged;
  }

 private:
  vtkSmartPointer<vtkOBBTree> tree_;
};

double box_diagonal(const PointArray& points) {
  if (points.rows() == 0) return 0.0;
  return (points.colwise().maxCoeff() - points.colwise().minCoeff()).norm();
}

// The way a drain takes into the cavity: the distances from just inside the surface
// to the first and the second cavity crossings, or the reason it cannot be cut.
struct Way {
  double depth = 0.0;
  double far = 0.0;
  std::string refusal;
};

// The drains' two surfaces with their crossing trees, built once for every drain.
struct Walls {
  Walls(vtkPolyData* outer_surface, vtkPolyData* cavity_surface)
      : outer(outer_surface), cavity(cavity_surface), reach(2.0 * box_diagonal(to_buffers(outer_surface).points)) {}

  Way way(const Drain& drain, double diameter) const {
    const Eigen::Vector3d normal = drain.normal.normalized();
    const Eigen::Vector3d start = drain.point - normal * 0.01 * diameter;
    const Eigen::Vector3d end = drain.point - normal * reach;
    const std::vector<double> into = cavity.hits(start, end);
    if (into.empty()) return {0.0, 0.0, "it would not reach the cavity from there"};
    const double depth = into.front();
    const std::vector<double> out = outer.hits(start, end);
    if (!out.empty() && out.front() < depth)
      return {0.0, 0.0, "the wall there leads out of the model again before the cavity"};
    return {depth, into.size() > 1 ? into[1] : depth + diameter, ""};
  }

  HitTree outer;
  HitTree cavity;
  // Twice the outer surface's box diagonal: every test segment leaves the model.
  double reach;
};

std::pair<Mesh, std::string> cutter(const Drain& drain, const Walls& walls, double diameter) {
  const Way way = walls.way(drain, diameter);
  if (!way.refusal.empty()) return {Mesh(), way.refusal};
  const Eigen::Vector3d normal = drain.normal.normalized();
  const double depth = way.depth, far = way.far;

  // A cylinder from one diameter outside the surface to half a diameter beyond the
  // cavity wall, or halfway across the cavity where it is narrower than that.
  const double length = diameter + std::min(depth + diameter / 2.0, (depth + far) / 2.0);
  ShapeSize size;
  size.width = diameter;
  size.height = length;
  size.segments = SEGMENTS;
  Mesh cylinder = make_shape(CYLINDER, size);
  const Eigen::Matrix3d turn = rotation_between(Eigen::Vector3d::UnitZ(), -normal);
  const Eigen::Vector3d base = drain.point + normal * diameter;
  vtkPoints* points = cylinder->GetPoints();
  for (vtkIdType i = 0; i < points->GetNumberOfPoints(); ++i) {
    double p[3];
    points->GetPoint(i, p);
    const Eigen::Vector3d q = turn * Eigen::Vector3d(p[0], p[1], p[2]) + base;
    points->SetPoint(i, q.data());
  }
  points->Modified();
  return {cylinder, ""};
}

// The surface's direction over a drain's radius: the area-weighted normal of the
// triangles whose centre lies within the radius of a point (a fallback when none
// does, or when they cancel out). A single noisy triangle may lean far off the
// surface round it: a drill along it runs along the wall, and a bottom judged by it
// is broken up into specks that face down.
class SurfaceNormals {
 public:
  SurfaceNormals(const PointArray& points, const TriangleArray& faces)
      : cross_(faces.rows(), 3), centres_(faces.rows(), 3) {
    for (Eigen::Index f = 0; f < faces.rows(); ++f) {
      const Eigen::Vector3d a = points.row(faces(f, 0)), b = points.row(faces(f, 1)), c = points.row(faces(f, 2));
      centres_.row(f) = ((a + b + c) / 3.0).transpose();
      cross_.row(f) = (b - a).cross(c - a).transpose();
    }
    tree_ = std::make_unique<PointTree>(centres_);
  }

  // Per triangle its centre, and its edges' cross product (twice its area along its
  // normal).
  const PointArray& centres() const { return centres_; }
  const PointArray& cross() const { return cross_; }

  Eigen::Vector3d at(const Eigen::Vector3d& point, double radius, const Eigen::Vector3d& fallback) const {
    std::vector<std::int64_t> near;
    tree_->within(point, radius, near);
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const std::int64_t f : near) sum += cross_.row(f).transpose();
    const double length = sum.norm();
    return length > 0.0 && std::isfinite(length) ? (sum / length).eval() : fallback;
  }

 private:
  PointArray cross_;
  PointArray centres_;
  std::unique_ptr<PointTree> tree_;
};

}  // namespace

std::vector<double> _hits(vtkPolyData* mesh, const Eigen::Vector3d& start, const Eigen::Vector3d& end) {
  return HitTree(mesh).hits(start, end);
}

PointArray _outward_normals(vtkPolyData* mesh) {
  vtkNew<vtkPolyDataNormals> normals;
  normals->SetInputData(mesh);
  normals->ComputePointNormalsOn();
  normals->ComputeCellNormalsOff();
  normals->SplittingOff();
  normals->ConsistencyOff();
  normals->AutoOrientNormalsOff();
  normals->Update();
  vtkDataArray* array = normals->GetOutput()->GetPointData()->GetNormals();
  const vtkIdType n = mesh->GetNumberOfPoints();
  PointArray out = PointArray::Zero(n, 3);
  if (!array || array->GetNumberOfTuples() != n) return out;
  for (vtkIdType i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) out(i, k) = array->GetComponent(i, k);
  return out;
}

Eigen::VectorXd _clearance(const PointArray& points, const TriangleArray& faces, const Mask& down,
                           const PointArray& centres, double step) {
  const std::int64_t m = faces.rows();
  const std::int64_t n = points.rows();
  // Undirected edges grouped by key, with how many downward and other triangles use them.
  const IdArray keys = edge_keys(faces, n, false);
  std::vector<std::int64_t> order(static_cast<std::size_t>(keys.size()));
  std::iota(order.begin(), order.end(), std::int64_t{0});
  std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) { return keys(a) < keys(b); });
  std::vector<Eigen::Vector3d> samples;
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i;
    std::int64_t downward = 0, other = 0;
    while (j < order.size() && keys(order[j]) == keys(order[i])) {
      (down[order[j] % m] ? downward : other) += 1;
      ++j;
    }
    if (downward > 0 && (other > 0 || j - i == 1)) {
      const std::int64_t slot = order[i];
      const std::int64_t f = slot % m, corner = slot / m;
      const Eigen::Vector3d a = points.row(faces(f, corner)).transpose();
      const Eigen::Vector3d b = points.row(faces(f, (corner + 1) % 3)).transpose();
      const double length = (b - a).norm();
      // A step that is not a positive length samples only the edge's ends.
      const double split = step > 0.0 ? std::ceil(length / step) : 1.0;
      const std::int64_t pieces = std::isfinite(split) ? std::max<std::int64_t>(static_cast<std::int64_t>(split), 1) : 1;
      for (std::int64_t s = 0; s <= pieces; ++s)
        samples.push_back(a + (b - a) * (static_cast<double>(s) / static_cast<double>(pieces)));
    }
    i = j;
  }
  Eigen::VectorXd out = Eigen::VectorXd::Constant(centres.rows(), std::numeric_limits<double>::infinity());
  if (samples.empty()) return out;
  PointArray sample_points(static_cast<Eigen::Index>(samples.size()), 3);
  for (std::size_t i = 0; i < samples.size(); ++i) sample_points.row(static_cast<Eigen::Index>(i)) = samples[i].transpose();
  const PointTree tree(std::move(sample_points));
  for (Eigen::Index c = 0; c < centres.rows(); ++c) out(c) = tree.nearest(centres.row(c).transpose()).second;
  return out;
}

std::vector<Drain> bottom_drains(vtkPolyData* outer, const Eigen::Vector3d& up_direction, int count,
                                 double diameter, vtkPolyData* cavity) {
  if (count <= 0 || !outer || outer->GetNumberOfPoints() == 0) return {};
  validate_mesh(outer);
  const Eigen::Vector3d up = up_direction.normalized();
  const MeshBuffers mesh = to_buffers(outer);
  const PointArray& points = mesh.points;
  const TriangleArray& faces = mesh.triangles;
  const std::int64_t m = faces.rows();
  const double radius = diameter / 2.0;
  const SurfaceNormals surface(points, faces);
  std::optional<Walls> walls;
  if (cavity) walls.emplace(outer, cavity);
  // Whether the hole of a drain there passes its checks (always, without a cavity).
  auto passes = [&](const Drain& drain) { return !walls || walls->way(drain, diameter).refusal.empty(); };

  // Per triangle the surface's direction over a drain's radius round its centre (its
  // own unit normal where nothing else is that near); it faces down when that lies
  // within 60° of straight down.
  Mask down = Mask::Constant(m, false);
  PointArray unit(m, 3);
  parallel_for(
      m,
      [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t f = begin; f < end; ++f) {
          const Eigen::Vector3d cross = surface.cross().row(f).transpose();
          const double length = cross.norm();
          const Eigen::Vector3d own = cross / std::max(length, 1e-300);
          unit.row(f) = surface.at(surface.centres().row(f).transpose(), radius, own).transpose();
          down[f] = length > 0.0 && unit.row(f).dot(up) < -DOWN_COSINE;
        }
      },
      {}, ParallelOptions{1024, 20000, 4});
  const Eigen::VectorXd height = points * up;

  if (!down.any()) {
    Eigen::Index lowest = 0;
    height.minCoeff(&lowest);
    const PointArray normals = _outward_normals(outer);
    const Eigen::Vector3d point = points.row(lowest).transpose();
    return {Drain{point, surface.at(point, radius, normals.row(lowest).transpose())}};
  }

  std::vector<std::int64_t> downward;
  for (std::int64_t f = 0; f < m; ++f)
    if (down[f]) downward.push_back(f);
  PointArray centres(static_cast<Eigen::Index>(downward.size()), 3);
  for (std::size_t i = 0; i < downward.size(); ++i)
    centres.row(static_cast<Eigen::Index>(i)) = surface.centres().row(downward[i]);
  const Eigen::VectorXd clearance = _clearance(points, faces, down, centres, diameter / 4.0);
  const Eigen::VectorXd centre_height = centres * up;
  auto drain_at = [&](Eigen::Index i) {
    return Drain{centres.row(i).transpose(), unit.row(downward[static_cast<std::size_t>(i)]).transpose()};
  };

  // Candidates: a full hole width from the edge where there is room, else the roomiest.
  const double need = std::min(diameter, clearance.maxCoeff());
  std::vector<Eigen::Index> candidates;
  for (Eigen::Index i = 0; i < clearance.size(); ++i)
    if (clearance(i) >= need) candidates.push_back(i);
  // Candidates near a spot whose hole was refused are passed over: the next try
  // goes at least a hole's width away.
  std::vector<char> passed_over(static_cast<std::size_t>(clearance.size()), 0);
  auto pass_over = [&](Eigen::Index refused) {
    for (const Eigen::Index i : candidates)
      if ((centres.row(i) - centres.row(refused)).norm() <= diameter) passed_over[static_cast<std::size_t>(i)] = 1;
  };

  // The first hole: the roomiest of the lowest candidates; the next lowest when its
  // hole would be refused, and the first choice (refused when cut) when none passes.
  auto lowest_choice = [&]() -> Eigen::Index {
    double lowest = std::numeric_limits<double>::infinity();
    for (const Eigen::Index i : candidates)
      if (!passed_over[static_cast<std::size_t>(i)]) lowest = std::min(lowest, centre_height(i));
    Eigen::Index best = -1;
    for (const Eigen::Index i : candidates)
      if (!passed_over[static_cast<std::size_t>(i)] && centre_height(i) <= lowest + 0.1 * diameter &&
          (best < 0 || clearance(i) > clearance(best)))
        best = i;
    return best;
  };
  // The first place `choose` gives whose hole passes, trying up to DRAIN_TRIES places;
  // its first choice when none passes (or without the cavity).
  auto passing = [&](const auto& choose) {
    const Eigen::Index choice = choose();
    Eigen::Index at = choice;
    for (int tries = 1; walls && at >= 0 && !passes(drain_at(at)); ++tries) {
      pass_over(at);
      at = tries < DRAIN_TRIES ? choose() : -1;
    }
    return at < 0 ? choice : at;
  };
  const Eigen::Index first = passing(lowest_choice);
  std::vector<Drain> out{drain_at(first)};
  if (count < 2) return out;

  // The second hole: the low candidate furthest across from the first, more than two
  // diameters away; the next furthest when its hole would be refused.
  const double low = height.minCoeff();
  const double top = low + LOW_SHARE * (height.maxCoeff() - low);
  const Eigen::Vector3d from = centres.row(first).transpose();
  std::fill(passed_over.begin(), passed_over.end(), 0);
  auto furthest_choice = [&]() -> Eigen::Index {
    Eigen::Index best_at = -1;
    double best = -1.0;
    for (const Eigen::Index i : candidates) {
      if (centre_height(i) > top || passed_over[static_cast<std::size_t>(i)]) continue;
      const Eigen::Vector3d d = centres.row(i).transpose() - from;
      const double across = (d - d.dot(up) * up).norm();
      if (across > best) {
        best = across;
        best_at = i;
      }
    }
    return best > 2.0 * diameter ? best_at : -1;
  };
  const Eigen::Index second = passing(furthest_choice);
  if (second >= 0) out.push_back(drain_at(second));
  return out;
}

std::pair<Mesh, std::string> _hole(const Drain& drain, vtkPolyData* outer, vtkPolyData* cavity,
                                   double diameter) {
  return cutter(drain, Walls(outer, cavity), diameter);
}

DrillResult drill(vtkPolyData* solid, vtkPolyData* outer, vtkPolyData* cavity,
                  const std::vector<Drain>& drains, double diameter) {
  for (vtkPolyData* mesh : {solid, outer, cavity}) validate_mesh(mesh);
  DrillResult result;
  result.mesh = Mesh(solid);
  if (drains.empty()) return result;
  const Walls walls(outer, cavity);
  std::vector<Mesh> cutters;
  for (const Drain& drain : drains) {
    auto [mesh, reason] = cutter(drain, walls, diameter);
    if (!mesh) {
      result.refused.emplace_back(drain, reason);
      continue;
    }
    result.drilled.push_back(drain);
    cutters.push_back(mesh);
  }
  if (cutters.empty()) return result;

  std::optional<std::string> failure;
  try {
    const kernel::Manifold body = to_manifold(SolidInput(solid), std::nullopt, "The hollowed model");
    std::vector<kernel::Manifold> tools;
    tools.reserve(cutters.size());
    for (const Mesh& c : cutters) tools.push_back(to_manifold(SolidInput(c)));
    const kernel::Manifold united = kernel::Manifold::batch_boolean(tools, kernel::OpType::Add);
    if (united.status() != kernel::Status::NoError)
      throw std::runtime_error(kernel::status_name(united.status()));
    const kernel::Manifold drilled = kernel::Manifold::batch_boolean({body, united}, kernel::OpType::Subtract);
    if (drilled.status() != kernel::Status::NoError)
      throw std::runtime_error(kernel::status_name(drilled.status()));
    result.mesh = from_manifold(drilled);
  } catch (const BooleanInputError& error) {
    failure = error.what();
  } catch (const std::exception& error) {
    const std::string text = error.what();
    failure = "the holes could not be cut (" + (text.empty() ? std::string(typeid(error).name()) : text) + ")";
  }
  if (failure) {
    for (const Drain& drain : result.drilled) result.refused.emplace_back(drain, *failure);
    result.drilled.clear();
    result.mesh = Mesh(solid);
  }
  return result;
}

}  // namespace tovrik
