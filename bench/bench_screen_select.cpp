// Lasso and brush selection on a 2,000,000-triangle sphere from a snapshot of a
// 1000 × 800 view. The snapshot is made headlessly: the camera's matrices, and a
// depth image computed per pixel by intersecting the pixel's ray with the sphere
// (what a render of it would read back). The lasso covers the left half of the view.
#include <benchmark/benchmark.h>

#include <cmath>

#include <vtkCamera.h>
#include <Eigen/LU>
#include <vtkMatrix4x4.h>

#include "support/fixtures.h"
#include "tovrik/screen_select.h"
#include "tovrik/screen_select_internal.h"

using namespace tovrik;

namespace {

constexpr int WIDTH = 1000;
constexpr int HEIGHT = 800;
constexpr double RADIUS = 50.0;

Matrix4 to_matrix(vtkMatrix4x4* m) {
  Matrix4 out;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out(r, c) = m->GetElement(r, c);
  return out;
}

const Mesh& big_sphere() {
  static Mesh mesh = tovrik::testing::large_sphere(2'000'000);
  return mesh;
}

const ViewSnapshot& snapshot() {
  static ViewSnapshot s = [] {
    auto camera = vtkSmartPointer<vtkCamera>::New();
    camera->SetPosition(60, -160, 90);
    camera->SetFocalPoint(0, 0, 0);
    camera->SetViewUp(0, 0, 1);
    camera->SetViewAngle(30);
    camera->SetClippingRange(50, 400);
    const double aspect = static_cast<double>(WIDTH) / HEIGHT;
    ViewSnapshot out;
    out.width = WIDTH;
    out.height = HEIGHT;
    out.projection = to_matrix(camera->GetCompositeProjectionTransformMatrix(aspect, -1, 1));
    out.view = to_matrix(camera->GetViewTransformMatrix());
    const Matrix4 inverse = out.projection.inverse();
    const Eigen::Vector3d eye(camera->GetPosition());
    auto image = std::make_shared<DepthImage>();
    image->rows = HEIGHT;
    image->columns = WIDTH;
    image->z.assign(static_cast<std::size_t>(WIDTH) * HEIGHT, std::nanf(""));
    for (int row = 0; row < HEIGHT; ++row) {
      for (int column = 0; column < WIDTH; ++column) {
        // The pixel's centre; row 0 is at the top.
        const double x = (column + 0.5) / WIDTH * 2 - 1;
        const double y = (HEIGHT - row - 0.5) / HEIGHT * 2 - 1;
        const Eigen::Vector4d far = inverse * Eigen::Vector4d(x, y, 1, 1);
        const Eigen::Vector3d direction = (far.head<3>() / far[3] - eye).normalized();
        const double b = eye.dot(direction);
        const double disc = b * b - (eye.squaredNorm() - RADIUS * RADIUS);
        if (disc < 0) continue;
        const Eigen::Vector3d hit = eye + (-b - std::sqrt(disc)) * direction;
        image->z[static_cast<std::size_t>(row) * WIDTH + column] =
            static_cast<float>(out.view.row(2).dot(Eigen::Vector4d(hit[0], hit[1], hit[2], 1.0)));
      }
    }
    out.depth = image;
    return out;
  }();
  return s;
}

// A hand-drawn-like lasso around the left half of the view: 400 corners.
Points2 half_view_lasso() {
  Points2 polygon(400, 2);
  for (int i = 0; i < 400; ++i) {
    const double t = i / 400.0;
    double x, y;
    if (t < 0.25) {
      x = 2 + 496 * (t / 0.25), y = 2;
    } else if (t < 0.5) {
      x = 498, y = 2 + 796 * ((t - 0.25) / 0.25);
    } else if (t < 0.75) {
      x = 498 - 496 * ((t - 0.5) / 0.25), y = 798;
    } else {
      x = 2, y = 798 - 796 * ((t - 0.75) / 0.25);
    }
    polygon.row(i) << x + 1.5 * std::sin(i * 0.7), y + 1.5 * std::cos(i * 0.9);
  }
  return polygon;
}

void BM_SelectFacesLassoHalfView(benchmark::State& state) {
  const Mesh& mesh = big_sphere();
  const ScreenHitTest lasso = in_lasso(half_view_lasso());
  const bool visible_only = state.range(0) != 0;
  // A first lasso builds the mesh's face groups; later ones reuse them.
  select_faces(mesh, Matrix4::Identity(), snapshot(), lasso, visible_only);
  std::int64_t hits = 0;
  for (auto _ : state) {
    // A new snapshot per lasso, as the tool takes one: its depth range is computed
    // again on the first visibility test.
    ViewSnapshot copy;
    copy.width = snapshot().width;
    copy.height = snapshot().height;
    copy.projection = snapshot().projection;
    copy.view = snapshot().view;
    copy.depth = snapshot().depth;
    const IdArray selected = select_faces(mesh, Matrix4::Identity(), copy, lasso, visible_only);
    hits = selected.size();
    benchmark::DoNotOptimize(selected.data());
  }
  state.counters["triangles"] = static_cast<double>(mesh->GetNumberOfPolys());
  state.counters["selected"] = static_cast<double>(hits);
}
BENCHMARK(BM_SelectFacesLassoHalfView)->Arg(1)->Arg(0)->ArgName("visible_only")->Unit(benchmark::kMillisecond);

void BM_SelectFacesBrushDab(benchmark::State& state) {
  const Mesh& mesh = big_sphere();
  const ScreenHitTest dab = in_circle({500, 400}, 30);
  select_faces(mesh, Matrix4::Identity(), snapshot(), dab);
  std::int64_t hits = 0;
  for (auto _ : state) {
    const IdArray selected = select_faces(mesh, Matrix4::Identity(), snapshot(), dab);
    hits = selected.size();
    benchmark::DoNotOptimize(selected.data());
  }
  state.counters["selected"] = static_cast<double>(hits);
}
BENCHMARK(BM_SelectFacesBrushDab)->Unit(benchmark::kMillisecond);

// The once-per-mesh-version grouping of the triangles.
void BM_FaceGroups(benchmark::State& state) {
  const Mesh& source = big_sphere();
  for (auto _ : state) {
    state.PauseTiming();
    Mesh mesh = Mesh::New();
    mesh->ShallowCopy(source);
    state.ResumeTiming();
    benchmark::DoNotOptimize(_face_groups(mesh).get());
  }
}
BENCHMARK(BM_FaceGroups)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
