// Auto-Fit of two overlapping 1,000,000-triangle scans (an irregular height field
// and a noisy copy of it, moved 2 mm and turned 3°), next to VTK's
// vtkIterativeClosestPointTransform (point-to-point) given the same sample counts
// (4,000 moving landmarks, 40,000 fixed points) and the same 60 iterations. The
// counters "error" are the remaining misfit: our rms along the fixed normal, VTK's
// rms landmark distance (to the nearest fixed sample, so it cannot fall below the
// sample spacing's share), and "off_deg" / "off_mm" how far each result is from the
// true inverse motion.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include <vtkCellArray.h>
#include <vtkIterativeClosestPointTransform.h>
#include <vtkLandmarkTransform.h>
#include <vtkMatrix4x4.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>

#include "support/fixtures.h"
#include "tovrik/autofit.h"
#include "tovrik/autofit_internal.h"
#include "tovrik/random_draws.h"

using namespace tovrik;
using namespace tovrik::autofit;

namespace {

Mesh scan(double noise, std::uint64_t seed) {
  const int n = 707;  // 2·707² ≈ 1,000,000 triangles over 100 × 100 mm
  const double step = 100.0 / n;
  std::mt19937_64 random(seed);
  auto bump = [](double x, double y, double cx, double cy, double h, double w) {
    return h * std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (w * w));
  };
  PointArray p((n + 1) * (n + 1), 3);
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i) {
      const double x = i * step, y = j * step;
      double z = bump(x, y, 28, 37, 13, 12) + bump(x, y, 68, 58, -8, 15) + bump(x, y, 50, 83, 10, 8) +
                 bump(x, y, 83, 20, 7, 7) + 0.05 * x;
      if (noise > 0) z += noise * (uniform_draw(random) - 0.5);
      p.row(j * (n + 1) + i) << x, y, z;
    }
  return mesh_from_buffers(p, tovrik::testing::grid_triangles(n));
}

struct Pair {
  Mesh fixed = scan(0.0, 1);
  Mesh moving = scan(0.02, 2);
  Eigen::Matrix4d moved;
  Pair() {
    const Eigen::Vector3d about(50, 50, 5);
    const Eigen::Matrix3d r = _rotation(Eigen::Vector3d(1, 2, 3).normalized() * 3.0 * M_PI / 180.0);
    moved = _matrix(r, about - r * about + Eigen::Vector3d(2.0, -1.0, 0.5));
  }
};

const Pair& pair() {
  static const Pair p;
  return p;
}

void off_by(benchmark::State& state, const Eigen::Matrix4d& delta) {
  const Eigen::Matrix4d back = delta * pair().moved;
  const Eigen::Vector3d about(50, 50, 5);
  state.counters["off_deg"] = _angle(back.topLeftCorner<3, 3>());
  state.counters["off_mm"] = (back.topLeftCorner<3, 3>() * about + back.topRightCorner<3, 1>() - about).norm();
}

void BM_AutofitFit(benchmark::State& state) {
  const bool symmetric = state.range(0) == 1;
  FitResult r;
  for (auto _ : state) r = fit(pair().fixed, Eigen::Matrix4d::Identity(), pair().moving, pair().moved, symmetric);
  state.counters["error"] = r.rms;
  state.counters["overlap"] = r.overlap;
  off_by(state, r.delta);
}
BENCHMARK(BM_AutofitFit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

vtkSmartPointer<vtkPolyData> cloud(const PointArray& p) {
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetDataTypeToDouble();
  points->SetNumberOfPoints(p.rows());
  for (Eigen::Index i = 0; i < p.rows(); ++i) points->SetPoint(i, p(i, 0), p(i, 1), p(i, 2));
  // VTK's ICP finds closest points through a cell locator: one vertex cell a point.
  auto verts = vtkSmartPointer<vtkCellArray>::New();
  for (vtkIdType i = 0; i < p.rows(); ++i) verts->InsertNextCell(1, &i);
  auto out = vtkSmartPointer<vtkPolyData>::New();
  out->SetPoints(points);
  out->SetVerts(verts);
  return out;
}

void BM_AutofitVtkIcpAnchor(benchmark::State& state) {
  // The same sampling as ours: moving samples as placed, fixed samples of the part.
  std::mt19937_64 random(0);
  const MeshBuffers moving = _world(pair().moving, pair().moved);
  const MeshBuffers fixed = _world(pair().fixed, Eigen::Matrix4d::Identity());
  const auto source = cloud(sample_surface(moving.points, moving.triangles, SAMPLES_MOVING, random).first);
  const auto target = cloud(sample_surface(fixed.points, fixed.triangles, SAMPLES_FIXED, random).first);
  Eigen::Matrix4d delta = Eigen::Matrix4d::Identity();
  double error = 0.0;
  for (auto _ : state) {
    auto icp = vtkSmartPointer<vtkIterativeClosestPointTransform>::New();
    icp->SetSource(source);
    icp->SetTarget(target);
    icp->GetLandmarkTransform()->SetModeToRigidBody();
    icp->SetMaximumNumberOfLandmarks(SAMPLES_MOVING);
    icp->SetMaximumNumberOfIterations(MAX_ITERATIONS);
    icp->StartByMatchingCentroidsOff();
    // Measure the misfit every iteration (as rms) but never stop on it early.
    icp->CheckMeanDistanceOn();
    icp->SetMeanDistanceModeToRMS();
    icp->SetMaximumMeanDistance(0.0);
    icp->Update();
    error = icp->GetMeanDistance();
    vtkMatrix4x4* m = icp->GetMatrix();
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) delta(i, j) = m->GetElement(i, j);
  }
  state.counters["error"] = error;
  off_by(state, delta);
}
BENCHMARK(BM_AutofitVtkIcpAnchor)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
