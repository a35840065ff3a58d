// Make Solid and Hollow on 18 scans scaled to 100 mm, at the panels' defaults: for
// each scan the Make Solid panel is opened on it and its settings read (detail, gap,
// keep the surface, keep the triangle count), the rebuild is run with them as the
// panel's job runs it, and the result is measured (parts, closed, facing, distance
// from the original); then the Hollow / Thicken panel is opened on the closed result
// and Hollow run with its settings (wall, detail, two drains at the bottom). Prints
// one Markdown table row per scan. Run under a display (xvfb-run) and the shared
// benchmark lock; not part of the test suite.
//
// The scans: the Stanford bunny and the cow (shared test data), each as it is,
// perforated by five more holes and cut open by a plane; the sample scan; a noisy
// 100,000-triangle scan with three holes; and ten cases of the defect corpus.
#include <algorithm>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QSpinBox>

#include "real_scans.h"
#include "support/fixtures.h"
#include "tovrik/booleans.h"
#include "tovrik/booleans_internal.h"
#include "tovrik/core/commands.h"
#include "tovrik/corpus.h"
#include "tovrik/geometry.h"
#include "tovrik/holes.h"
#include "tovrik/hollow_tool.h"
#include "tovrik/main_window.h"
#include "tovrik/numbers.h"
#include "tovrik/operations.h"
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

// The mesh without the triangles `drop` picks by their centre, and without the points
// only they used.
Mesh without(vtkPolyData* mesh, const std::function<bool(const Eigen::Vector3d&)>& drop) {
  const MeshBuffers b = to_buffers(mesh);
  FaceFlags keep(b.triangles.rows());
  for (Eigen::Index t = 0; t < b.triangles.rows(); ++t) {
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    for (int j = 0; j < 3; ++j) centre += b.points.row(b.triangles(t, j)).transpose() / 3.0;
    keep[t] = !drop(centre);
  }
  return subset_faces(mesh, keep);
}

// Five more holes of radius 3 round seeded vertices at least 20 apart.
Mesh perforated(vtkPolyData* mesh, std::uint64_t seed) {
  const MeshBuffers b = to_buffers(mesh);
  std::mt19937_64 random(seed);
  std::vector<Eigen::Vector3d> centres;
  for (int tries = 0; centres.size() < 5 && tries < 10000; ++tries) {
    const Eigen::Vector3d c = b.points.row(static_cast<Eigen::Index>(random() % b.points.rows())).transpose();
    bool apart = true;
    for (const auto& o : centres) apart = apart && (c - o).norm() > 20.0;
    if (apart) centres.push_back(c);
  }
  return without(mesh, [&](const Eigen::Vector3d& p) {
    for (const auto& c : centres)
      if ((p - c).norm() < 3.0) return true;
    return false;
  });
}

// Cut open by the plane 12 above the lowest point along `axis`.
Mesh cut_open(vtkPolyData* mesh, int axis) {
  return without(mesh, [axis](const Eigen::Vector3d& p) { return p[axis] < 12.0; });
}

std::vector<Scan> scans() {
  std::vector<Scan> out;
  for (const char* file : {"stanford-bunny.obj", "spot.obj"}) {
    const auto path = testing::data_file(file);
    if (!path) {
      std::fprintf(stderr, "no %s in the test data: left out\n", file);
      continue;
    }
    const std::string name = std::string(file).substr(0, std::string(file).find('.'));
    const Mesh mesh = at_100_mm(load_surface(*path));
    out.push_back({name, mesh});
    out.push_back({name + " perforated", perforated(mesh, 5)});
    out.push_back({name + " cut open", cut_open(mesh, name == "spot" ? 2 : 1)});
  }
  out.push_back({"many_holes (sample)", at_100_mm(many_holes().mesh)});
  out.push_back({"scan_0.1M", at_100_mm(large_scan(0.1).mesh)});
  for (const char* key : {"planar_hole", "curved_hole", "branched_hole", "degenerate_and_duplicates", "flipped_region",
                          "inside_out", "non_manifold_fin", "bowtie", "debris", "thin_wall"})
    for (const CaseEntry& entry : CASES)
      if (entry.name == key) out.push_back({key, at_100_mm(entry.build().mesh)});
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::int64_t parts_of(vtkPolyData* mesh) { return _part_labels(faces_of(mesh), mesh->GetNumberOfPoints()).second; }

std::string yes(bool value) { return value ? "yes" : "no"; }

}  // namespace

int main(int argc, char** argv) {
  View::set_default_format();
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  MainWindow window;
  window.resize(1200, 800);

  auto add = [&](const std::string& name, const Mesh& mesh) {
    auto command = std::make_shared<AddObjectCommand>(name, mesh, Units::MILLIMETER);
    window.undo_stack.push(command);
    return command->object;
  };

  std::printf("| scan | triangles | widest hole mm | detail | gap mm | voxels | time s | parts | closed, outward | "
              "off the original mm | check_solid | Hollow voxels | Hollow time s | drains cut | hollow check_solid |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Scan& scan : scans()) {
    const ObjectPtr object = add(scan.name, scan.mesh);
    double widest = 0.0;
    for (const Hole& hole : find_holes(scan.mesh)) widest = std::max(widest, hole.diameter);

    // Make Solid at the panel's defaults, as its job runs.
    MakeSolidTool* solid_tool = window.make_solid_tool;
    solid_tool->detail_box->setValue(DEFAULT_DETAIL);
    solid_tool->keep_surface_box->setChecked(true);
    solid_tool->keep_count_box->setChecked(true);
    solid_tool->start(object->id());
    const int detail = solid_tool->detail_box->value();
    const double gap = solid_tool->gap_box->value();
    const double spacing = spacing_for(scan.mesh, detail);
    const std::int64_t target = std::max<std::int64_t>(scan.mesh->GetNumberOfCells(), 20000);
    solid_tool->close_tool();
    std::printf("| %s | %s | %s | %d | %s |", scan.name.c_str(), format_count(scan.mesh->GetNumberOfCells()).c_str(),
                format_g3(widest).c_str(), detail, format_g3(gap).c_str());
    SolidResult solid;
    auto start = std::chrono::steady_clock::now();
    try {
      solid = make_solid(scan.mesh, spacing, gap, true, target);
    } catch (const SolidifyError& error) {
      std::printf(" refused in %.1f s: %s |||||||||\n", seconds_since(start), error.what());
      std::fflush(stdout);
      continue;
    }
    const double solid_seconds = seconds_since(start);
    const bool closed = _closed(solid.mesh) && _signed_volume(solid.mesh) > 0.0;
    const Eigen::VectorXd off = _exact_distance(scan.mesh, to_buffers(solid.mesh).points);
    const SolidCheck check = check_solid(SolidInput(solid.mesh));
    std::printf(" %s | %.1f | %lld | %s | %s | %s |", format_count(solid.voxels).c_str(), solid_seconds,
                static_cast<long long>(parts_of(solid.mesh)), yes(closed).c_str(), format_g3(off.maxCoeff()).c_str(),
                check.ok() ? "ok" : check.problems.front().c_str());

    // Hollow at the panel's defaults on the closed result, with two drains at the
    // bottom.
    const ObjectPtr rebuilt = add(scan.name + " solid", solid.mesh);
    HollowTool* hollow_tool = window.hollow_tool;
    hollow_tool->detail_box->setValue(DEFAULT_DETAIL);
    hollow_tool->keep_count_box->setChecked(true);
    hollow_tool->start(rebuilt->id());
    hollow_tool->drains_box->setCurrentIndex(2);
    const std::optional<DrainSettings> drains = hollow_tool->_drain_settings();
    const double wall = hollow_tool->thickness_box->value();
    const double hollow_spacing = spacing_for(solid.mesh, hollow_tool->detail_box->value());
    const bool hollow_mode = hollow_tool->mode() == HollowTool::HOLLOW;
    hollow_tool->close_tool();
    if (!hollow_mode) {
      std::printf(" the panel chose Thicken ||||\n");
      continue;
    }
    start = std::chrono::steady_clock::now();
    try {
      const SolidResult hollowed =
          hollow(solid.mesh, wall, hollow_spacing, std::max<std::int64_t>(solid.mesh->GetNumberOfCells(), 20000), drains);
      const double hollow_seconds = seconds_since(start);
      const SolidCheck hollow_check = check_solid(SolidInput(hollowed.mesh));
      std::string refused;
      for (const auto& [drain, reason] : hollowed.drains->refused) refused += "; refused: " + reason;
      std::printf(" %s | %.1f | %zu%s | %s |\n", format_count(hollowed.voxels).c_str(), hollow_seconds,
                  hollowed.drains->drilled.size(), refused.c_str(),
                  hollow_check.ok() ? "ok" : hollow_check.problems.front().c_str());
    } catch (const SolidifyError& error) {
      std::printf(" refused: %s ||||\n", error.what());
    }
    std::fflush(stdout);
  }
  return 0;
}
