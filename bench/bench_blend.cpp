// The band toolkit on a 1,000,000-triangle labelled surface whose band holds about
// 2% of its triangles: the distance from the seam (bounded Dijkstra) and one
// refinement of the band to half its edge length.
//
// Smooth Union on the union of two 500,000-triangle scan-like spheres (radial noise),
// radius 2% of the size, at the default strength; in the same run
// vtkWindowedSincPolyDataFilter smooths the same band (the triangles within the radius
// of the seam, cut out as a mesh of their own) with as many iterations as the blend
// makes passes. The counter "sinc_ratio" is our time / the filter's.
#include <benchmark/benchmark.h>

#include <random>

#include <vtkWindowedSincPolyDataFilter.h>

#include "support/fixtures.h"
#include "timing.h"
#include "tovrik/blend.h"
#include "tovrik/blend_internal.h"
#include "tovrik/booleans.h"

using namespace tovrik;

namespace {

struct Band {
  MeshBuffers mesh;
  Labels source;
  double radius = 0.0, edge = 0.0;
};

// A sphere of radius 50 whose cap above z = 20 comes from B; the radius is chosen
// so that the band holds about 2% of the triangles.
const Band& band() {
  static const Band b = [] {
    Band out;
    out.mesh = to_buffers(tovrik::testing::large_sphere(1000000));
    const auto& p = out.mesh.points;
    const auto& f = out.mesh.triangles;
    out.source.resize(f.rows());
    double total = 0;
    for (Eigen::Index t = 0; t < f.rows(); ++t) {
      out.source[t] = (p(f(t, 0), 2) + p(f(t, 1), 2) + p(f(t, 2), 2)) / 3 > 20.0 ? 1 : 0;
      total += (p.row(f(t, 0)) - p.row(f(t, 1))).norm();
    }
    out.edge = total / f.rows();
    out.radius = 0.01 * 3.14159265 * 50.0;  // 2% of the sphere's height band, both sides
    return out;
  }();
  return b;
}

void BM_SeamDistance(benchmark::State& state) {
  const Band& b = band();
  for (auto _ : state) {
    const Lengths d = _distance(b.mesh.points, b.mesh.triangles, b.source, b.radius);
    benchmark::DoNotOptimize(d.data());
    state.counters["band_vertices"] = static_cast<double>((d.array() <= b.radius).count());
  }
  state.counters["triangles"] = static_cast<double>(b.mesh.triangles.rows());
}
BENCHMARK(BM_SeamDistance)->Unit(benchmark::kMillisecond);

void BM_RefineBand(benchmark::State& state) {
  const Band& b = band();
  for (auto _ : state) {
    const RefinedBand r = refine_band(b.mesh.points, b.mesh.triangles, b.source, b.radius, 0.5 * b.edge);
    benchmark::DoNotOptimize(r.points.data());
    state.counters["added_triangles"] = static_cast<double>(r.faces.rows() - b.mesh.triangles.rows());
  }
}
BENCHMARK(BM_RefineBand)->Unit(benchmark::kMillisecond)->Iterations(1);

// Two overlapping spheres of about 500,000 triangles each with scan-like noise along
// their normals, united.
struct Union {
  Mesh mesh;
  Labels source;
  double radius = 0.0;
};

const Union& scan_union() {
  static const Union u = [] {
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0.0, 0.02);
    auto scan = [&](double shift) {
      MeshBuffers b = to_buffers(tovrik::testing::large_sphere(500000));
      for (Eigen::Index i = 0; i < b.points.rows(); ++i) b.points.row(i) *= 1.0 + noise(random) / 50.0;
      b.points.col(0).array() += shift;
      return b;
    };
    const BooleanResult r = boolean(scan(0.0), scan(60.0), Operation::UNION);
    Union out{r.mesh, *r.source, 0.0};
    const MeshBuffers b = to_buffers(r.mesh);
    const Eigen::RowVector3d lo = b.points.colwise().minCoeff(), hi = b.points.colwise().maxCoeff();
    out.radius = 0.02 * (hi - lo).norm();
    prepare_for_sharing(out.mesh);
    return out;
  }();
  return u;
}

// The band's triangles as a mesh of their own (unused points left in).
Mesh band_mesh(const Union& u) {
  const SeamRegion region = seam_region(u.mesh, u.source, u.radius);
  const MeshBuffers b = to_buffers(u.mesh);
  const IdArray ids = region.band_faces();
  TriangleArray faces(ids.size(), 3);
  for (Eigen::Index i = 0; i < ids.size(); ++i) faces.row(i) = b.triangles.row(ids[i]);
  return mesh_from_buffers(b.points, faces);
}

void BM_BlendSeamScanUnion(benchmark::State& state) {
  const Union& u = scan_union();
  const Mesh band = band_mesh(u);
  const int passes = _smooth_passes(0.5, u.radius, u.radius / 4.0);
  double ours = 0.0, sinc = 0.0;
  for (auto _ : state) {
    BlendResult r;
    ours += tovrik::bench::seconds_of([&] { r = blend_seam(u.mesh, u.source, u.radius); });
    state.counters["ok"] = r.ok() ? 1.0 : 0.0;
    state.counters["moved"] = static_cast<double>(r.moved_vertices);
    state.counters["added"] = static_cast<double>(r.triangles_added);
    sinc += tovrik::bench::seconds_of([&] {
      auto filter = vtkSmartPointer<vtkWindowedSincPolyDataFilter>::New();
      filter->SetInputData(band);
      filter->SetNumberOfIterations(passes);
      filter->BoundarySmoothingOff();
      filter->Update();
      benchmark::DoNotOptimize(filter->GetOutput()->GetNumberOfPoints());
    });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["triangles"] = static_cast<double>(u.mesh->GetNumberOfPolys());
  state.counters["band_triangles"] = static_cast<double>(band->GetNumberOfPolys());
  state.counters["ours_ms"] = 1e3 * ours / n;
  state.counters["vtk_sinc_ms"] = 1e3 * sinc / n;
  state.counters["sinc_ratio"] = ours / sinc;
}
BENCHMARK(BM_BlendSeamScanUnion)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
