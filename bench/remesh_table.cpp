// The remesh corpus table: closed solids made by Make solid at the panel's defaults
// (of the shared scans, of generated shapes whose thin parts, fingers, thin walls
// and many overlapping parts stress the clustering, and of the defect corpus), the scans'
// solids hollowed with two drains at the Hollow panel's defaults, the raw meshes as
// imported (the scans, the generated shapes, every case of the defect corpus and a
// scan in 44 pieces), and a few large generated surfaces; each remeshed at 0.5×, 1×
// and 2× its own mean edge length by our remesh and by CGAL's isotropic remeshing
// (3 iterations, same target, same input) in the same run.
//
//   tovrik_remesh_table [--set solids|hollow|raw|large|all] [--only TEXT] [--repeat N]
//                       [--factor F[,F...]] [--ours] [--cache DIR]
//
// --factor gives the target lengths as multiples of the mean edge (default
// 0.5,1,2); --ours leaves CGAL out; --only keeps the rows whose name contains TEXT.
// The made solids and the hollows are cached in DIR (default remesh-table-cache in
// the working folder), keyed by the input they were made from, since Make solid and
// Hollow take a while. The hollows are of the solids scaled to 100 mm, as a model
// is printed, since the Hollow panel's 2 mm wall and 3 mm holes are lengths as
// placed. Each row gives the input's own triangles and shape; then for both sides
// the median seconds over the repeats, the triangles, the edge spread (population
// standard deviation over the mean), the largest two-way deviation over L, and what
// is measured on the result itself: closed (no open and no non-manifold edge,
// consistent winding, welded at split seams), parts, genus (from the Euler
// characteristic, parts and holes) and crossing triangles; a refusal gives its text.
// Run it under the shared lock: /work/bin/quiet build/bench/tovrik_remesh_table.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cgal_isotropic.h"
#include "remesh_meshes.h"
#include "support/fixtures.h"
#include "support/remesh_shapes.h"
#include "timing.h"
#include "tovrik/acvd.h"
#include "tovrik/corpus.h"
#include "tovrik/decimate.h"
#include "tovrik/geometry.h"
#include "tovrik/holes.h"
#include "tovrik/islands.h"
#include "tovrik/printcheck.h"
#include "tovrik/remesh.h"
#include "tovrik/remesh_internal.h"
#include "tovrik/solidify.h"
#include "tovrik/topology.h"

using namespace tovrik;

namespace {

struct Input {
  std::string set;   // "solid", "raw" or "large"
  std::string name;
  Mesh mesh;
};

void save(const std::filesystem::path& path, const MeshBuffers& b) {
  std::ofstream out(path, std::ios::binary);
  const std::int64_t n = b.points.rows(), m = b.triangles.rows();
  out.write(reinterpret_cast<const char*>(&n), sizeof n);
  out.write(reinterpret_cast<const char*>(&m), sizeof m);
  out.write(reinterpret_cast<const char*>(b.points.data()), static_cast<std::streamsize>(n * 3 * sizeof(double)));
  out.write(reinterpret_cast<const char*>(b.triangles.data()),
            static_cast<std::streamsize>(m * 3 * sizeof(std::int64_t)));
}

bool load(const std::filesystem::path& path, MeshBuffers& b) {
  std::ifstream in(path, std::ios::binary);
  std::int64_t n = 0, m = 0;
  if (!in.read(reinterpret_cast<char*>(&n), sizeof n) || !in.read(reinterpret_cast<char*>(&m), sizeof m)) return false;
  b.points.resize(n, 3);
  b.triangles.resize(m, 3);
  in.read(reinterpret_cast<char*>(b.points.data()), static_cast<std::streamsize>(n * 3 * sizeof(double)));
  in.read(reinterpret_cast<char*>(b.triangles.data()), static_cast<std::streamsize>(m * 3 * sizeof(std::int64_t)));
  return static_cast<bool>(in);
}

// FNV-1a over the points and triangles: the cache key of what was made from a mesh.
std::string fingerprint(const MeshBuffers& b) {
  std::uint64_t hash = 14695981039346656037ull;
  auto mix = [&](const void* data, std::size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < bytes; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
  };
  mix(b.points.data(), static_cast<std::size_t>(b.points.size()) * sizeof(double));
  mix(b.triangles.data(), static_cast<std::size_t>(b.triangles.size()) * sizeof(std::int64_t));
  std::ostringstream text;
  text << std::hex << hash;
  return text.str();
}

// What `make` gives for `mesh`, from the cache when it was made from the same mesh.
Mesh cached(const std::filesystem::path& cache, const std::string& name, const std::string& kind, vtkPolyData* mesh,
            const std::function<Mesh(vtkPolyData*)>& make) {
  const std::filesystem::path path = cache / (name + "." + fingerprint(to_buffers(mesh)) + "." + kind + ".bin");
  MeshBuffers b;
  if (!load(path, b)) {
    std::fprintf(stderr, "%s: %s...\n", name.c_str(), kind.c_str());
    b = to_buffers(make(mesh));
    std::filesystem::create_directories(cache);
    save(path, b);
  }
  return mesh_from_buffers(b);
}

Mesh cached_solid(const std::filesystem::path& cache, const std::string& name, vtkPolyData* raw) {
  return cached(cache, name, "solid", raw, [](vtkPolyData* mesh) { return testing::made_solid(mesh); });
}

// The solid at 100 mm, hollowed with two drains at the bottom.
Mesh cached_hollow(const std::filesystem::path& cache, const std::string& name, vtkPolyData* solid) {
  const Mesh placed = testing::scaled_to(solid, 100.0);
  return cached(cache, name, "hollow", placed, [](vtkPolyData* mesh) { return testing::hollowed(mesh); });
}

// A noisy stone of about 122,500 triangles with 43 small fragments around it: a scan
// of 44 parts.
Mesh fragmented_scan() {
  std::vector<MeshBuffers> parts = {to_buffers(stone(350, 0.002, 5, 20.0))};
  std::mt19937_64 random(44);
  std::uniform_real_distribution<double> direction(-1.0, 1.0), radius(0.2, 0.8);
  for (int i = 0; i < 43; ++i) {
    Eigen::Vector3d d(direction(random), direction(random), direction(random));
    d = d.normalized() * (26.0 + 4.0 * direction(random));
    MeshBuffers bit = to_buffers(testing::sphere(6, radius(random)));
    bit.points.rowwise() += d.transpose();
    parts.push_back(std::move(bit));
  }
  return mesh_from_buffers(testing::joined(parts));
}

// A geodesic sphere: every icosahedron face cut into f² triangles, pushed onto the
// unit sphere (20 f² triangles), with its vertices shared.
Mesh geodesic_sphere(int f) {
  const remesh_bench::Icosahedron ico = remesh_bench::icosahedron();
  const PointArray& corners = ico.corners;
  const TriangleArray& faces = ico.faces;
  std::vector<Eigen::Vector3d> points;
  std::vector<std::array<std::int64_t, 3>> triangles;
  for (Eigen::Index face = 0; face < faces.rows(); ++face) {
    const Eigen::Vector3d a = corners.row(faces(face, 0)), b = corners.row(faces(face, 1)),
                          c = corners.row(faces(face, 2));
    const auto first = static_cast<std::int64_t>(points.size());
    auto id = [&](int i, int j) { return first + i * (f + 1) - i * (i - 1) / 2 + j; };  // row i, j ≤ f − i
    // Points on a face's edges are computed from the edge's lower corner id, so that
    // both faces of an edge make exactly the same point.
    auto along = [&](int p, int q, int step) {
      const int lo = std::min(p, q), hi = std::max(p, q);
      const int at = lo == p ? step : f - step;
      const Eigen::Vector3d from = corners.row(lo), to = corners.row(hi);
      return Eigen::Vector3d(from + (to - from) * (static_cast<double>(at) / f));
    };
    const int ia = static_cast<int>(faces(face, 0)), ib = static_cast<int>(faces(face, 1)),
              ic = static_cast<int>(faces(face, 2));
    for (int i = 0; i <= f; ++i)
      for (int j = 0; j <= f - i; ++j) {
        Eigen::Vector3d p = a + (b - a) * (static_cast<double>(j) / f) + (c - a) * (static_cast<double>(i) / f);
        if (i == 0) p = along(ia, ib, j);
        else if (j == 0) p = along(ia, ic, i);
        else if (i + j == f) p = along(ib, ic, i);
        points.push_back(p.normalized());
      }
    for (int i = 0; i < f; ++i)
      for (int j = 0; j < f - i; ++j) {
        triangles.push_back({id(i, j), id(i, j + 1), id(i + 1, j)});
        if (j + 1 < f - i) triangles.push_back({id(i, j + 1), id(i + 1, j + 1), id(i + 1, j)});
      }
  }
  MeshBuffers b;
  b.points.resize(static_cast<Eigen::Index>(points.size()), 3);
  for (std::size_t i = 0; i < points.size(); ++i) b.points.row(static_cast<Eigen::Index>(i)) = 50.0 * points[i].transpose();
  b.triangles.resize(static_cast<Eigen::Index>(triangles.size()), 3);
  for (std::size_t i = 0; i < triangles.size(); ++i)
    b.triangles.row(static_cast<Eigen::Index>(i)) << triangles[i][0], triangles[i][1], triangles[i][2];
  // Shared edges of neighbouring faces give coincident points: weld them.
  const IdArray weld = welded_ids(b.points);
  for (Eigen::Index i = 0; i < b.triangles.size(); ++i) b.triangles.data()[i] = weld[b.triangles.data()[i]];
  return mesh_from_buffers(b);
}

std::vector<Input> inputs(const std::string& set, const std::filesystem::path& cache) {
  std::vector<Input> out;
  const bool all = set == "all";
  const bool solids = set == "solids" || all, hollows = set == "hollow" || all, raw = set == "raw" || all,
             large = set == "large" || all;
  std::vector<std::pair<std::string, Mesh>> scans;
  for (const auto& [name, file] : {std::pair{"bunny", "stanford-bunny.obj"}, std::pair{"spot", "spot.obj"},
                                   std::pair{"classic_cow", "cow.obj"}}) {
    if (const auto path = testing::data_file(file)) scans.emplace_back(name, load_surface(*path));
    else std::fprintf(stderr, "no %s in the shared data: its rows are left out\n", file);
  }
  const std::vector<std::pair<std::string, Mesh>> shapes = {
      {"horned_body", testing::horned_body()}, {"fingered_figure", testing::fingered_figure()},
      {"thin_plate", testing::thin_plate()},   {"thin_cup", testing::thin_cup()},
      {"assembly_48", testing::parts_assembly()}};
  if (solids) {
    for (const auto& [name, mesh] : scans) out.push_back({"solid", name, cached_solid(cache, name, mesh)});
    for (const auto& [name, mesh] : shapes) out.push_back({"solid", name, cached_solid(cache, name, mesh)});
    for (const CaseEntry& entry : CASES) {
      const std::string key(entry.name);
      try {
        out.push_back({"solid", key, cached_solid(cache, key, entry.build().mesh)});
      } catch (const SolidifyError& e) {
        std::fprintf(stderr, "Make solid refuses %s: %s\n", key.c_str(), e.what());
      }
    }
  }
  if (hollows)
    for (const auto& [name, mesh] : scans) {
      try {
        out.push_back({"hollow", name, cached_hollow(cache, name, cached_solid(cache, name, mesh))});
      } catch (const SolidifyError& e) {
        std::fprintf(stderr, "Hollow refuses %s: %s\n", name.c_str(), e.what());
      }
    }
  if (raw) {
    for (const auto& [name, mesh] : scans) out.push_back({"raw", name, mesh});
    for (const auto& [name, mesh] : shapes) out.push_back({"raw", name, mesh});
    // Every case of the defect corpus as it stands, the CAD-like ones too.
    for (const CaseEntry& entry : CASES) out.push_back({"raw", std::string(entry.name), entry.build().mesh});
    out.push_back({"raw", "fragments_44", fragmented_scan()});
  }
  if (large) {
    out.push_back({"large", "torus_scan_500k", remesh_bench::scan_like()});
    out.push_back({"large", "icosphere_500k", geodesic_sphere(158)});
    out.push_back({"large", "uv_sphere_500k", testing::large_sphere(500000)});
  }
  return out;
}

// What is measured on a mesh itself.
struct Measured {
  bool closed = false;
  std::int64_t parts = 0, euler = 0, holes = 0, crossings = 0;
  std::int64_t triangles = 0;
};

Measured measure_shape(const MeshBuffers& mesh) {
  Measured m;
  m.triangles = mesh.triangles.rows();
  if (m.triangles == 0) return m;
  const IdArray weld = welded_ids(mesh.points);
  TriangleArray welded = mesh.triangles;
  for (Eigen::Index i = 0; i < welded.size(); ++i) welded.data()[i] = weld[welded.data()[i]];
  const EdgeStats stats = edge_stats(welded, mesh.points.rows());
  m.closed = stats.boundary.rows() == 0 && stats.non_manifold == 0 && stats.consistent;
  const Topology topology = Topology::of(mesh.points, welded);
  m.parts = topology.parts;
  m.euler = topology.euler;
  m.holes = topology.holes;
  m.crossings = self_intersections(mesh.points, mesh.triangles).size();
  return m;
}

// What is measured on a result against its input.
struct Compared {
  Measured shape;
  double spread = 0.0, deviation = 0.0;
};

Compared measure(const MeshBuffers& source, const MeshBuffers& result, double length) {
  Compared c;
  c.shape = measure_shape(result);
  if (c.shape.triangles == 0) return c;
  c.spread = _edge_statistics(edge_lengths(result.points, result.triangles)).second;
  c.deviation = deviation(mesh_from_buffers(source), mesh_from_buffers(result)).first / length;
  return c;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// "closed 1 part g0 x0": closed or open, parts, genus and crossing triangles. The
// genus is (2 · parts − holes − χ) / 2, summed over the parts; a half (a pinch or
// other non-manifold vertex, or a one-sided surface) is written as such.
std::string shape(const Measured& m) {
  const std::int64_t twice = 2 * m.parts - m.holes - m.euler;
  char genus[32];
  if (twice % 2 == 0) std::snprintf(genus, sizeof genus, "g%lld", static_cast<long long>(twice / 2));
  else std::snprintf(genus, sizeof genus, "g%.1f", static_cast<double>(twice) / 2.0);
  char text[128];
  std::snprintf(text, sizeof text, "%s %lld part%s%s %s x%lld", m.closed ? "closed" : "open",
                static_cast<long long>(m.parts), m.parts == 1 ? "" : "s",
                m.holes ? (" " + std::to_string(m.holes) + (m.holes == 1 ? " hole" : " holes")).c_str() : "", genus,
                static_cast<long long>(m.crossings));
  return text;
}

std::vector<double> factors_of(const std::string& text) {
  std::vector<double> out;
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ',');)
    if (!item.empty()) out.push_back(std::stod(item));
  return out;
}

// One cell per column; a refusal's text takes the place of the measures.
std::string ours_cells(const RemeshResult& ours, double seconds, const MeshBuffers& source, double length) {
  char text[640];
  if (!ours.ok()) {
    std::snprintf(text, sizeof text, "refused: %s | %.3g | | | | ", ours.error.c_str(), seconds);
    return text;
  }
  const Compared c = measure(source, to_buffers(ours.mesh), length);
  std::snprintf(text, sizeof text, "remeshed | %.3g | %lld | %.3f | %.3f | %s", seconds,
                static_cast<long long>(c.shape.triangles), c.spread, c.deviation, shape(c.shape).c_str());
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string set = "all", only;
  int repeat = 1;
  std::vector<double> factors{0.5, 1.0, 2.0};
  bool with_cgal = true;
  std::filesystem::path cache = "remesh-table-cache";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--set") set = value();
    else if (arg == "--only") only = value();
    else if (arg == "--repeat") repeat = std::max(1, std::stoi(value()));
    else if (arg == "--factor") factors = factors_of(value());
    else if (arg == "--ours") with_cgal = false;
    else if (arg == "--cache") cache = value();
    else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (factors.empty() || std::any_of(factors.begin(), factors.end(), [](double f) { return !(f > 0.0); })) {
    std::fprintf(stderr, "--factor takes positive numbers separated by commas\n");
    return 2;
  }
  if (set != "all" && set != "solids" && set != "hollow" && set != "raw" && set != "large") {
    std::fprintf(stderr, "unknown set %s (solids, hollow, raw, large or all)\n", set.c_str());
    return 2;
  }
  std::printf("| set | mesh | triangles | input | × | L | ours | s | triangles | spread | dev/L | result | CGAL s | "
              "triangles | spread | dev/L | result | ours/CGAL |\n"
              "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Input& input : inputs(set, cache)) {
    if (!only.empty() && input.name.find(only) == std::string::npos) continue;
    prepare_for_sharing(input.mesh);
    const MeshBuffers source = to_buffers(input.mesh);
    const std::string input_shape = shape(measure_shape(source));
    const double mean_edge = edge_lengths(input.mesh).mean();
    for (const double factor : factors) {
      const double length = factor * mean_edge;
      // The two sides take turns, so that a change in the machine's speed during the
      // repeats falls on both alike; each side's time is of its remesh alone (the
      // result of the run before is let go outside it, as CGAL's surface is).
      std::vector<double> ours_times, cgal_times;
      RemeshResult ours;
      bench::IsotropicRun run;
      for (int r = 0; r < repeat; ++r) {
        RemeshResult result;
        ours_times.push_back(bench::seconds_of([&] { result = remesh(input.mesh, length); }));
        ours = std::move(result);
        if (with_cgal) {
          run = bench::isotropic_remesh(source, length, 3);
          cgal_times.push_back(run.seconds);
        }
      }
      const double ours_s = median(ours_times);
      std::string cgal_cells = " | | | | | ";
      if (with_cgal) {
        const double cgal_s = median(cgal_times);
        const Compared c = measure(source, run.mesh, length);
        char text[320];
        std::snprintf(text, sizeof text, "%.3g | %lld | %.3f | %.3f | %s%s | %.2f", cgal_s,
                      static_cast<long long>(c.shape.triangles), c.spread, c.deviation, shape(c.shape).c_str(),
                      run.dropped ? (" (" + std::to_string(run.dropped) + " input triangles not taken)").c_str() : "",
                      cgal_s > 0 ? ours_s / cgal_s : 0.0);
        cgal_cells = text;
      }
      std::printf("| %s | %s | %lld | %s | %g | %.4g | %s | %s |\n", input.set.c_str(), input.name.c_str(),
                  static_cast<long long>(source.triangles.rows()), input_shape.c_str(), factor, length,
                  ours_cells(ours, ours_s, source, length).c_str(), cgal_cells.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
