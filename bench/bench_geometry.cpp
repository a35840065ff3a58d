// Mesh file speed on a sphere of two million triangles, each measured beside its
// reference in the same iteration so that the ratio counters compare like with like:
//   import of binary STL (all checks, welding) against vtkSTLReader alone (it merges
//   points through a locator), import of binary PLY (with the check of header and
//   body) against vtkPLYReader alone, and export of binary STL and PLY against
//   writing the same number of bytes with one fwrite (and, as a second counter,
//   against writing them to a temporary file forced to disk and renamed, the least a
//   safe save does).
//
// Every timed write starts from a quiet disk: the files of the previous write are
// removed and the page cache is written back first, outside the timing. Otherwise
// the fwrite pays for the write-back of the export's file before it (ext4 also
// starts write-back when a file is truncated and rewritten, or renamed over), and
// takes several times as long as it does alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fcntl.h>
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
// to disk, rename it over the target and force the folder to disk.
void write_durably(const fs::path& path, const std::string& bytes) {
  const fs::path temporary = path.string() + ".tmp";
  FILE* f = std::fopen(temporary.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fflush(f);
  ::fsync(fileno(f));
  std::fclose(f);
  fs::rename(temporary, path);
  const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  ::fsync(folder);
  ::close(folder);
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

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

double spread(const std::vector<double>& values) {
  return *std::max_element(values.begin(), values.end()) - *std::min_element(values.begin(), values.end());
}

// The state a lone write finds: none of the files there, nothing waiting to be
// written back.
void quiet(const std::vector<fs::path>& gone) {
  for (const fs::path& p : gone) fs::remove(p);
  ::sync();
}

static void export_against_fwrite(benchmark::State& state, const std::string& suffix) {
  const Files& f = files();
  const fs::path target = f.dir / ("out" + suffix);
  const fs::path plain = f.dir / ("plain" + suffix);
  const std::vector<fs::path> written = {target, plain, plain.string() + ".tmp"};
  export_surface(f.mesh, target);
  const std::string bytes(fs::file_size(target), 'x');
  std::vector<double> ours, reference, durable;
  for (auto _ : state) {
    quiet(written);
    ours.push_back(seconds_of([&] { export_surface(f.mesh, target); }));
    quiet(written);
    reference.push_back(seconds_of([&] { write_with_fwrite(plain, bytes); }));
    quiet(written);
    durable.push_back(seconds_of([&] { write_durably(plain, bytes); }));
  }
  quiet(written);
  state.counters["ours_s"] = median(ours);
  state.counters["ours_spread_s"] = spread(ours);
  state.counters["reference_s"] = median(reference);
  state.counters["reference_spread_s"] = spread(reference);
  state.counters["ratio"] = median(ours) / median(reference);
  state.counters["triangles"] = static_cast<double>(f.mesh->GetNumberOfPolys());
  // Beside the target's plain fwrite: how far the export is from a bare safe save.
  state.counters["durable_s"] = median(durable);
  state.counters["durable_spread_s"] = spread(durable);
  state.counters["ratio_to_durable"] = median(ours) / median(durable);
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

static void BM_ExportStl2MvsFwrite(benchmark::State& state) { export_against_fwrite(state, ".stl"); }
BENCHMARK(BM_ExportStl2MvsFwrite)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

static void BM_ExportPly2MvsFwrite(benchmark::State& state) { export_against_fwrite(state, ".ply"); }
BENCHMARK(BM_ExportPly2MvsFwrite)->Unit(benchmark::kMillisecond)->Iterations(9)->UseRealTime();
