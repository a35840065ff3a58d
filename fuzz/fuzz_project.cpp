// libFuzzer target for the project reader: any bytes as a .tovrik file.
//
// Two kinds of input, chosen by the first byte. Even: the bytes are the file.
// Odd: the rest is split at SEPARATOR into a manifest, a mesh and a selection, which
// are wrapped into a well-formed archive, so that mutations reach the manifest
// checks and the mesh decoder past the archive's CRCs.
//
// Every refusal must be a ProjectError (or an operating-system error on opening);
// any other exception, a crash, a leak or an allocation beyond the limit is a find.
// With TOVRIK_FUZZ_SEEDS=<folder> set, the first run writes a few valid projects
// there to start a corpus from.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <iterator>
#include <algorithm>

#include <vtkFloatArray.h>
#include <vtkPointData.h>

#include "scratch_file.h"
#include "tovrik/mesh.h"
#include "tovrik/project.h"
#include "tovrik/zip_archive.h"

namespace {

constexpr std::string_view SEPARATOR = "\n--8<--\n";

const std::filesystem::path& scratch() { return tovrik::fuzzing::scratch_file("fuzz_project", ".tovrik"); }

tovrik::Mesh tetrahedron(bool with_uv) {
  tovrik::PointArray p(4, 3);
  p << 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1;
  tovrik::TriangleArray t(4, 3);
  t << 0, 2, 1, 0, 1, 3, 1, 2, 3, 0, 3, 2;
  tovrik::Mesh mesh = tovrik::mesh_from_buffers(p, t);
  if (with_uv) {
    auto uv = vtkSmartPointer<vtkFloatArray>::New();
    uv->SetName("uv");
    uv->SetNumberOfComponents(2);
    for (int i = 0; i < 4; ++i) uv->InsertNextTuple2(i * 0.25, 1 - i * 0.25);
    mesh->GetPointData()->AddArray(uv);
    mesh->GetPointData()->SetActiveTCoords("uv");
  }
  return mesh;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The structured form of a written project: its manifest, mesh and selection.
void write_structured_seed(const std::filesystem::path& project, const std::filesystem::path& seed) {
  std::string bytes = slurp(project);
  tovrik::ZipReader zip = tovrik::ZipReader::from_memory(bytes);
  std::string out = "\x01" + zip.read_all("manifest.json", 1 << 20);
  for (const char* name : {"meshes/0.vtp", "selection/0.npy"}) {
    out += SEPARATOR;
    if (zip.find(name)) out += zip.read_all(name, 1 << 20);
  }
  std::ofstream(seed, std::ios::binary) << out;
}

void write_seeds(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  tovrik::Project empty;
  tovrik::write_project(folder / "empty", empty);
  tovrik::Project one;
  one.objects.push_back({"t", tetrahedron(false)});
  tovrik::write_project(folder / "one", one);
  tovrik::Project two;
  two.objects.push_back({"a", tetrahedron(true), tovrik::Units::INCH});
  two.objects.push_back({"b", tetrahedron(false)});
  two.objects[1].selection = std::vector<std::int64_t>{0, 3};
  two.objects[1].source_path = "/x/b.stl";
  two.active = 1;
  two.settings = {{"grid", true}};
  tovrik::write_project(folder / "two", two);
  two.objects.erase(two.objects.begin());
  two.objects[0].mesh = tetrahedron(true);
  tovrik::write_project(folder / "three", two);
  write_structured_seed(folder / "one.tovrik", folder / "structured-one");
  write_structured_seed(folder / "three.tovrik", folder / "structured-three");
}

// Wraps the parts of a structured input (manifest, mesh, selection) into an
// archive in a saved project's order: mesh, selection, manifest last.
std::string structured_archive(std::string_view rest) {
  std::string parts[3];
  for (auto& part : parts) {
    std::size_t cut = std::min(rest.find(SEPARATOR), rest.size());
    part = std::string(rest.substr(0, cut));
    rest.remove_prefix(std::min(rest.size(), cut + SEPARATOR.size()));
  }
  std::stringstream out;
  tovrik::ZipWriter zip(out);
  zip.add("meshes/0.vtp", parts[1], tovrik::ZipMethod::STORED);
  if (!parts[2].empty()) zip.add("selection/0.npy", parts[2], tovrik::ZipMethod::STORED);
  zip.add("manifest.json", parts[0], tovrik::ZipMethod::STORED);
  zip.close();
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* seeds = std::getenv("TOVRIK_FUZZ_SEEDS")) write_seeds(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string bytes(input);
  if (!input.empty() && (input[0] & 1)) bytes = structured_archive(input.substr(1));
  {
    std::ofstream out(scratch(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  try {
    tovrik::Project project = tovrik::read_project(scratch());
    for (const auto& record : project.objects) {
      if (record.mesh == nullptr) std::abort();
      if (record.selection && record.selection->empty()) std::abort();
    }
  } catch (const tovrik::ProjectError&) {
  }
  return 0;
}
