// Saving and loading a project with one 2,000,000-triangle mesh, beside VTK's XML
// PolyData writer writing the same mesh (binary, zlib) to a plain file: the project
// save should stay within 1.5 times that writer.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <vtkNew.h>
#include <vtkXMLPolyDataWriter.h>

#include "support/fixtures.h"
#include "tovrik/project.h"

using namespace tovrik;
namespace fs = std::filesystem;

namespace {

// The mesh is built on the first call and kept for the rest of the run, so the benchmarks that
// call this work on the same triangles.
const Mesh& two_million() {
  static Mesh mesh = [] {
    Mesh m = tovrik::testing::large_sphere(2'000'000);
    prepare_for_sharing(m);
    return m;
  }();
  return mesh;
}

// One temporary directory serves the whole process, so each benchmark uses its own file name in
// it.
const fs::path& bench_dir() {
  static fs::path dir = tovrik::testing::make_temp_dir("bench-project");
  return dir;
}

Project one_mesh_project() {
  Project project;
  project.objects.push_back({"scan", two_million()});
  return project;
}

}  // namespace

static void BM_VtkXmlWriter2M(benchmark::State& state) {
  const fs::path file = bench_dir() / "plain.vtp";
  for (auto _ : state) {
    vtkNew<vtkXMLPolyDataWriter> writer;
    writer->SetFileName(file.c_str());
    writer->SetInputData(two_million());
    // Binary mode puts the arrays in the XML as base64 text, after the zlib compression chosen on
    // the next line.
    writer->SetDataModeToBinary();
    writer->SetCompressorTypeToZLib();
    // Write() returns 1 on success.
    if (writer->Write() != 1) state.SkipWithError("VTK writer failed");
  }
  state.counters["triangles"] = static_cast<double>(two_million()->GetNumberOfPolys());
  state.counters["bytes"] = static_cast<double>(fs::file_size(file));
}
BENCHMARK(BM_VtkXmlWriter2M)->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_ProjectSave2M(benchmark::State& state) {
  // Built before the loop, so that making the mesh and the project is not timed as part of saving.
  const Project project = one_mesh_project();
  const fs::path file = bench_dir() / "saved.tovrik";
  // Passes after the first write to a path that already holds the previous save.
  for (auto _ : state) write_project(file, project);
  state.counters["triangles"] = static_cast<double>(two_million()->GetNumberOfPolys());
  state.counters["bytes"] = static_cast<double>(fs::file_size(file));
}
BENCHMARK(BM_ProjectSave2M)->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_ProjectLoad2M(benchmark::State& state) {
  const fs::path file = bench_dir() / "loaded.tovrik";
  // Writes its own input, untimed, so this benchmark also runs when a filter leaves out the save
  // benchmark.
  write_project(file, one_mesh_project());
  for (auto _ : state) {
    // The project is local to the pass, so its destruction is timed along with the load.
    Project project = read_project(file);
    benchmark::DoNotOptimize(project.objects.front().mesh.Get());
  }
  state.counters["triangles"] = static_cast<double>(two_million()->GetNumberOfPolys());
}
BENCHMARK(BM_ProjectLoad2M)->Unit(benchmark::kMillisecond)->Iterations(3);
