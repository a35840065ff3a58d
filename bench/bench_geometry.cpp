// Mesh file speed on a sphere of two million triangles, each measured beside its
// reference in the same iteration so that the ratio counters compare like with like:
//   import of binary STL (all checks, welding) against vtkSTLReader alone (it merges
//   points through a locator), import of binary PLY (with the check of header and
//   body) against vtkPLYReader alone, and export of binary STL and PLY against
//   writing the same number of bytes with one fwrite (and, as a second counter,
//   against writing them to a temporary file forced to disk and renamed, the least a
//   safe save does).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <unistd.h>

#include <vtkPLYReader.h>
#include <vtkSTLReader.h>

#include "support/fixtures.h"
#include "tovrik/geometry.h"

namespace fs = std::filesystem;
using namespace tovrik;

namespace {

struct Files {
  Mesh mesh;
  fs::path dir, stl, ply;
};

const Files& files() {
  static Files f = [] {
    Files out;
    out.mesh = tovrik::testing::large_sphere(2'000'000);
    out.dir = tovrik::testing::make_temp_dir("bench-geometry");
    // The files take some 400 MB: they go when the run ends. The folder's name is
    // kept apart, since the handler runs after the static Files is gone.
    static const fs::path* const folder = new fs::path(out.dir);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(*folder, ec);
    });
    out.stl = out.dir / "sphere.stl";
    out.ply = out.dir / "sphere.ply";
    export_surface(out.mesh, out.stl);
    export_surface(out.mesh, out.ply);
    return out;
  }();
  return f;
}

double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(benchmark::State& state, double ours, double reference, long triangles) {
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / n;
  state.counters["reference_s"] = reference / n;
  state.counters["ratio"] = ours / reference;
  state.counters["triangles"] = static_cast<double>(triangles);
}

void write_with_fwrite(const fs::path& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// The least a safe save does with the same bytes: write a temporary file, force it
// to disk and rename it over the target.
void write_durably(const fs::path& path, const std::string& bytes) {
  const fs::path temporary = path.string() + ".tmp";
  FILE* f = std::fopen(temporary.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fflush(f);
  ::fsync(fileno(f));
  std::fclose(f);
  fs::rename(temporary, path);
}

}  // namespace

static void BM_ImportStl2MvsVtkSTLReader(benchmark::State& state) {
  const Files& f = files();
  double ours = 0, reference = 0;
  long triangles = 0;
  for (auto _ : state) {
    ours += seconds_of([&] { triangles = import_mesh(f.stl).mesh->GetNumberOfPolys(); });
    reference += seconds_of([&] {
      auto reader = vtkSmartPointer<vtkSTLReader>::New();
      reader->SetFileName(f.stl.c_str());
      reader->Update();
      benchmark::DoNotOptimize(reader->GetOutput()->GetNumberOfPoints());
    });
  }
  report(state, ours, reference, triangles);
}
BENCHMARK(BM_ImportStl2MvsVtkSTLReader)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

static void BM_ImportPly2MvsVtkPLYReader(benchmark::State& state) {
  const Files& f = files();
  double ours = 0, reference = 0;
  long triangles = 0;
  for (auto _ : state) {
    ours += seconds_of([&] { triangles = import_mesh(f.ply).mesh->GetNumberOfPolys(); });
    reference += seconds_of([&] {
      auto reader = vtkSmartPointer<vtkPLYReader>::New();
      reader->SetFileName(f.ply.c_str());
      reader->Update();
      benchmark::DoNotOptimize(reader->GetOutput()->GetNumberOfPoints());
    });
  }
  report(state, ours, reference, triangles);
}
BENCHMARK(BM_ImportPly2MvsVtkPLYReader)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

static void export_against_fwrite(benchmark::State& state, const std::string& suffix) {
  const Files& f = files();
  const fs::path target = f.dir / ("out" + suffix);
  const fs::path plain = f.dir / ("plain" + suffix);
  double ours = 0, reference = 0, durable = 0;
  for (auto _ : state) {
    ours += seconds_of([&] { export_surface(f.mesh, target); });
    const std::string bytes(fs::file_size(target), 'x');
    reference += seconds_of([&] { write_with_fwrite(plain, bytes); });
    durable += seconds_of([&] { write_durably(plain, bytes); });
  }
  report(state, ours, reference, f.mesh->GetNumberOfPolys());
  // Beside the target's plain fwrite: how far the export is from a bare safe save.
  state.counters["durable_s"] = durable / static_cast<double>(state.iterations());
  state.counters["ratio_to_durable"] = ours / durable;
  state.counters["bytes"] = static_cast<double>(fs::file_size(target));
}

static void BM_ExportStl2MvsFwrite(benchmark::State& state) { export_against_fwrite(state, ".stl"); }
BENCHMARK(BM_ExportStl2MvsFwrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

static void BM_ExportPly2MvsFwrite(benchmark::State& state) { export_against_fwrite(state, ".ply"); }
BENCHMARK(BM_ExportPly2MvsFwrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
