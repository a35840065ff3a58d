#include "tovrik/lod.h"

#include <algorithm>
#include <cmath>

#include <nanoflann.hpp>
#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkDoubleArray.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkQuadricClustering.h>
#include <vtkTriangleFilter.h>

namespace tovrik {

namespace {

using KdTree = nanoflann::KDTreeEigenMatrixAdaptor<PointArray, 3, nanoflann::metric_L2_Simple>;

PointArray points_of(vtkPolyData* mesh) {
  PointArray points(mesh->GetNumberOfPoints(), 3);
  if (points.rows() == 0) return points;
  vtkDataArray* data = mesh->GetPoints()->GetData();
  if (auto* d = vtkDoubleArray::FastDownCast(data)) {
    std::copy(d->GetPointer(0), d->GetPointer(0) + points.size(), points.data());
  } else {
    for (Eigen::Index i = 0; i < points.rows(); ++i)
      for (int c = 0; c < 3; ++c) points(i, c) = data->GetComponent(i, c);
  }
  return points;
}

vtkSmartPointer<vtkPoints> points_from(const PointArray& points) {
  auto coords = vtkSmartPointer<vtkDoubleArray>::New();
  coords->SetNumberOfComponents(3);
  coords->SetNumberOfTuples(points.rows());
  std::copy(points.data(), points.data() + points.size(), coords->GetPointer(0));
  auto out = vtkSmartPointer<vtkPoints>::New();
  out->SetData(coords);
  return out;
}

// For every query point, the index of its nearest point of `tree`.
std::vector<Eigen::Index> nearest(const KdTree& tree, const PointArray& queries) {
  std::vector<Eigen::Index> out(static_cast<std::size_t>(queries.rows()));
#pragma omp parallel for schedule(static)
  for (Eigen::Index i = 0; i < queries.rows(); ++i) {
    const double q[3] = {queries(i, 0), queries(i, 1), queries(i, 2)};
    Eigen::Index index = 0;
    double distance = 0;
    tree.query(q, 1, &index, &distance);
    out[static_cast<std::size_t>(i)] = index;
  }
  return out;
}

// One clustering run with `divisions` bins along each axis of the bounding box.
Mesh cluster_run(vtkPolyData* centred, int divisions, bool triangulate) {
  auto filter = vtkSmartPointer<vtkQuadricClustering>::New();
  filter->SetInputData(centred);
  filter->AutoAdjustNumberOfDivisionsOff();
  filter->SetNumberOfDivisions(divisions, divisions, divisions);
  filter->Update();
  Mesh out = filter->GetOutput();
  if (!triangulate) return out;
  auto triangles = vtkSmartPointer<vtkTriangleFilter>::New();
  triangles->SetInputData(out);
  triangles->PassVertsOff();
  triangles->PassLinesOff();
  triangles->Update();
  return triangles->GetOutput();
}

bool carried(vtkAbstractArray* array, vtkIdType n_points) {
  if (!array || !array->GetName() || std::string(array->GetName()) == "Normals") return false;
  // Numeric arrays only: floating point, signed and unsigned whole numbers, bits.
  if (!vtkDataArray::SafeDownCast(array)) return false;
  return array->GetNumberOfTuples() == n_points;
}

bool whole_numbers(int type) { return type != VTK_FLOAT && type != VTK_DOUBLE; }

// The per-vertex arrays of `mesh` rebuilt on `reduced`: every target (reduced point)
// takes the mean of the sources (full-mesh points) whose nearest target it is, or,
// owning none, the value of its own nearest source.
void carry_point_data(vtkPolyData* mesh, const PointArray& sources, vtkPolyData* reduced,
                      const PointArray& targets) {
  const Eigen::Index n_sources = sources.rows(), n_targets = targets.rows();
  const KdTree target_tree(3, std::cref(targets), 16);
  const std::vector<Eigen::Index> owner = nearest(target_tree, sources);
  std::vector<std::int64_t> owned(static_cast<std::size_t>(n_targets), 0);
  for (const Eigen::Index t : owner) ++owned[static_cast<std::size_t>(t)];

  PointArray orphans(0, 3);
  std::vector<Eigen::Index> orphan_targets;
  for (Eigen::Index t = 0; t < n_targets; ++t)
    if (owned[static_cast<std::size_t>(t)] == 0) orphan_targets.push_back(t);
  std::vector<Eigen::Index> orphan_source;
  if (!orphan_targets.empty()) {
    orphans.resize(static_cast<Eigen::Index>(orphan_targets.size()), 3);
    for (std::size_t i = 0; i < orphan_targets.size(); ++i) orphans.row(static_cast<Eigen::Index>(i)) = targets.row(orphan_targets[i]);
    const KdTree source_tree(3, std::cref(sources), 16);
    orphan_source = nearest(source_tree, orphans);
  }

  vtkPointData* from = mesh->GetPointData();
  vtkPointData* to = reduced->GetPointData();
  for (int a = 0; a < from->GetNumberOfArrays(); ++a) {
    vtkAbstractArray* abstract = from->GetAbstractArray(a);
    if (!carried(abstract, n_sources)) continue;
    vtkDataArray* source = vtkDataArray::SafeDownCast(abstract);
    const int components = source->GetNumberOfComponents();
    Eigen::MatrixXd sums = Eigen::MatrixXd::Zero(n_targets, components);
    for (Eigen::Index s = 0; s < n_sources; ++s) {
      const Eigen::Index t = owner[static_cast<std::size_t>(s)];
      for (int c = 0; c < components; ++c) sums(t, c) += source->GetComponent(s, c);
    }
    for (Eigen::Index t = 0; t < n_targets; ++t)
      sums.row(t) /= static_cast<double>(std::max<std::int64_t>(owned[static_cast<std::size_t>(t)], 1));
    for (std::size_t i = 0; i < orphan_targets.size(); ++i)
      for (int c = 0; c < components; ++c) sums(orphan_targets[i], c) = source->GetComponent(orphan_source[i], c);
    // Halves go to the even neighbour (the default rounding mode).
    if (whole_numbers(source->GetDataType())) sums = sums.array().unaryExpr([](double v) { return std::nearbyint(v); });

    vtkSmartPointer<vtkDataArray> values;
    values.TakeReference(source->NewInstance());
    values->SetName(source->GetName());
    values->SetNumberOfComponents(components);
    values->SetNumberOfTuples(n_targets);
    for (Eigen::Index t = 0; t < n_targets; ++t)
      for (int c = 0; c < components; ++c) values->SetComponent(t, c, sums(t, c));
    to->AddArray(values);
  }
  if (vtkDataArray* scalars = from->GetScalars(); scalars && scalars->GetName() && to->GetArray(scalars->GetName()))
    to->SetActiveScalars(scalars->GetName());
}

}  // namespace

LodMissingError::LodMissingError(LodKey key)
    : std::out_of_range("No reduced copy of " + key.first + " at stamp " + std::to_string(key.second)),
      key_(std::move(key)) {}

int lod_divisions(std::int64_t probe_triangles, std::int64_t target) {
  const double p = static_cast<double>(std::max<std::int64_t>(probe_triangles, 1));
  const double d = std::clamp(64.0 * std::sqrt(static_cast<double>(std::max<std::int64_t>(target, 0)) / p), 8.0, 4096.0);
  // The clustering grid is dense: keep d³ bins within LOD_MAX_BINS.
  const int most = static_cast<int>(std::cbrt(static_cast<double>(LOD_MAX_BINS)) + 1e-9);
  return std::min(static_cast<int>(d), most);
}

Mesh cluster(vtkPolyData* mesh, std::int64_t target) {
  PointArray points = points_of(mesh);
  Eigen::RowVector3d centre = Eigen::RowVector3d::Zero();
  if (points.rows() > 0) centre = 0.5 * (points.colwise().minCoeff() + points.colwise().maxCoeff());
  points.rowwise() -= centre;

  // The centred input shares the triangles (through a cell array of its own, so no
  // traversal state is shared) and carries no arrays.
  auto centred = vtkSmartPointer<vtkPolyData>::New();
  centred->SetPoints(points_from(points));
  auto polys = vtkSmartPointer<vtkCellArray>::New();
  if (mesh->GetPolys()) polys->ShallowCopy(mesh->GetPolys());
  centred->SetPolys(polys);

  const Mesh probe = cluster_run(centred, 64, false);
  const int divisions = lod_divisions(probe->GetNumberOfPolys(), target);
  Mesh reduced = cluster_run(centred, divisions, true);

  PointArray out = points_of(reduced);
  if (out.rows() > 0 && mesh->GetPointData()->GetNumberOfArrays() > 0)
    carry_point_data(mesh, points, reduced, out);
  out.rowwise() += centre;
  reduced->SetPoints(points_from(out));
  reduced->GetCellData()->Initialize();
  return reduced;
}

LodCache::LodCache(std::int64_t threshold, std::int64_t triangles, std::size_t capacity)
    : threshold(threshold), triangles(triangles), capacity(capacity) {}

bool LodCache::needs_lod(vtkPolyData* mesh) const {
  return mesh && mesh->GetNumberOfPolys() > threshold;
}

bool LodCache::has(const LodKey& key) const { return find(key) != nullptr; }

Mesh LodCache::find(const LodKey& key) const {
  std::lock_guard lock(mutex_);
  for (const auto& [k, reduced] : entries_)
    if (k == key) return reduced;
  return nullptr;
}

LodSource LodCache::source(const LodKey& key, const Mesh& mesh) const {
  LodSource source;
  source.reduced = find(key);
  if (!source.reduced) source.full = mesh;
  return source;
}

std::vector<LodKey> LodCache::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<LodKey> out;
  for (const auto& entry : entries_) out.push_back(entry.first);
  return out;
}

Mesh LodCache::get_or_build(const LodKey& key, const Mesh& mesh, const std::function<void()>& before_build) {
  if (Mesh hit = find(key)) return hit;
  if (!mesh) throw LodMissingError(key);
  if (before_build) before_build();
  // The build runs outside the lock so that has() on the user-interface thread never
  // waits for it. Two jobs missing one key both build; the later store wins.
  Mesh reduced = cluster(mesh, triangles);
  prepare_for_sharing(reduced);

  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
  if (it != entries_.end()) {
    it->second = reduced;  // keeps its place: eviction goes by first insertion
  } else {
    entries_.emplace_back(key, reduced);
  }
  while (entries_.size() > capacity) entries_.erase(entries_.begin());
  return reduced;
}

}  // namespace tovrik
