// Make Solid at the Make Solid panel's defaults on real scans and the defect corpus:
// for each scan, scaled to 100 mm, the panel is opened on it and its settings read
// (detail, gap, keep the surface, keep the triangle count), and the rebuild runs with
// them as the panel's job runs it. Prints one tab-separated row per scan:
//
//   scan  triangles  widest-hole  gap  voxel  seconds  closed  mean  largest  volume  filled  notes
//
// mean and largest: the distances from the scan's vertices to the result (mm);
// volume: the result's; filled: the scan's with its holes filled by Auto Repair at
// its largest hole's size (the scan's own when it has no hole). A refused run prints
// its sentence in the notes column. Run under a display (xvfb-run) and the shared
// benchmark lock; not part of the test suite.
//
//   tovrik_solid_defaults [--corpus FOLDER] [--only NAME] [--list]
//
// --list prints the scans' names alone, one a line.
//
// The scans: the Stanford bunny, the classic cow and Spot (shared test data), then
// every main mesh of a written defect corpus (write_corpus --out FOLDER), read from
// its PLY file.
#include <algorithm>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QSpinBox>

#include "real_scans.h"
#include "support/fixtures.h"
#include "tovrik/autorepair.h"
#include "tovrik/core/commands.h"
#include "tovrik/geometry.h"
#include "tovrik/holes.h"
#include "tovrik/main_window.h"
#include "tovrik/rebuild_tool.h"
#include "tovrik/solidify.h"
#include "tovrik/solidify_internal.h"
#include "tovrik/spin.h"
#include "tovrik/topology.h"
#include "tovrik/view.h"

using namespace tovrik;

namespace {

using bench::at_100_mm;
using bench::Scan;

std::vector<Scan> scans(const std::string& corpus) {
  std::vector<Scan> out;
  for (const char* file : {"stanford-bunny.obj", "cow.obj", "spot.obj"}) {
    const auto path = testing::data_file(file);
    if (!path) {
      std::fprintf(stderr, "no %s in the test data: left out\n", file);
      continue;
    }
    out.push_back({std::filesystem::path(file).stem().string(), at_100_mm(load_surface(*path))});
  }
  if (corpus.empty()) return out;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(corpus))
    if (entry.path().extension() == ".ply") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) out.push_back({file.stem().string(), at_100_mm(load_surface(file))});
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The absolute volume summed about the box's centre.
double volume_of(vtkPolyData* mesh) {
  MeshBuffers b = to_buffers(mesh);
  if (b.points.rows() == 0) return 0.0;
  const Eigen::RowVector3d centre = 0.5 * (b.points.colwise().minCoeff() + b.points.colwise().maxCoeff());
  b.points.rowwise() -= centre;
  return std::abs(signed_volume(b.points, b.triangles));
}

std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\t', ' ');
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string corpus, only;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--list") list = true;
    if (i + 1 < argc && key == "--corpus") corpus = argv[++i];
    else if (i + 1 < argc && key == "--only") only = argv[++i];
  }
  if (list) {
    for (const Scan& scan : scans(corpus)) std::printf("%s\n", scan.name.c_str());
    return 0;
  }
  View::set_default_format();
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  MainWindow window;
  window.resize(1200, 800);

  for (const Scan& scan : scans(corpus)) {
    if (!only.empty() && scan.name != only) continue;
    auto command = std::make_shared<AddObjectCommand>(scan.name, scan.mesh, Units::MILLIMETER);
    window.undo_stack.push(command);
    double widest = 0.0;
    for (const Hole& hole : find_holes(scan.mesh)) widest = std::max(widest, hole.diameter);

    // The panel's defaults, as its job receives them.
    MakeSolidTool* tool = window.make_solid_tool;
    tool->detail_box->setValue(DEFAULT_DETAIL);
    tool->keep_surface_box->setChecked(true);
    tool->keep_count_box->setChecked(true);
    tool->start(command->object->id());
    const double gap = tool->gap_box->value();
    const double spacing = spacing_for(scan.mesh, tool->detail_box->value());
    const std::int64_t target = std::max<std::int64_t>(scan.mesh->GetNumberOfCells(), 20000);
    tool->close_tool();

    AutoRepairSettings fill;
    fill.max_hole_size = widest;
    const double filled = widest > 0.0 ? volume_of(auto_repair(scan.mesh, fill).mesh) : volume_of(scan.mesh);

    std::printf("%s\t%lld\t%.4g\t%.4g\t%.4g\t", scan.name.c_str(), static_cast<long long>(scan.mesh->GetNumberOfCells()),
                widest, gap, spacing);
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    try {
      const SolidResult solid = make_solid(scan.mesh, spacing, gap, true, target);
      const double seconds = seconds_since(start);
      const Eigen::VectorXd off = _exact_distance(solid.mesh, to_buffers(scan.mesh).points);
      std::string notes;
      for (const std::string& note : solid.notes) notes += (notes.empty() ? "" : " ") + note;
      std::printf("%.2f\t%s\t%.4g\t%.4g\t%.6g\t%.6g\t%s\n", seconds,
                  _closed(solid.mesh) && _signed_volume(solid.mesh) > 0.0 ? "yes" : "no", off.mean(), off.maxCoeff(),
                  volume_of(solid.mesh), filled, one_line(notes).c_str());
    } catch (const SolidifyError& error) {
      std::printf("%.2f\trefused\t\t\t\t%.6g\t%s\n", seconds_since(start), filled, one_line(error.what()).c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
