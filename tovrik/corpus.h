#pragma once
// A reproducible corpus of scanner-like meshes with known defects.
//
// Every case is generated from fixed parameters and seeds, so every machine builds
// the same meshes: random numbers come from std::mt19937_64 through this unit's own
// uniform and normal draws (the standard library's distributions differ between
// implementations). Each case states what a correct analysis of it must find; the
// statements are read by test and benchmark runs, never by the application.
//
// The case `many_holes` with its default seed is also the sample scan that the
// welcome panel opens and the self-test works on.
//
// Nothing here is cached and nothing touches the file system except write_corpus.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tovrik/mesh.h"

namespace tovrik {

// One corpus case.
struct Case {
  std::string name;         // the case key, also the base of its file names
  std::string description;  // one sentence
  Mesh mesh;                // the main mesh
  // Expectation key → value, in a fixed order (see the case list in corpus.cpp).
  nlohmann::ordered_json expected = nlohmann::ordered_json::object();
  Mesh other;  // the second mesh of a Boolean case; null for every other case
};

// A case key and the function that builds the case.
struct CaseEntry {
  std::string_view name;
  Case (*build)();
};

// The 17 cases, in writing order.
extern const std::array<CaseEntry, 17> CASES;

// The scan-like base solid of most cases: a unit sphere of `resolution` points
// around and max(resolution / 2, 8) from pole to pole, bent by a smooth irregular
// shape factor, optionally roughened by `noise` times a standard normal sample per
// vertex, and scaled to `radius`. Closed and outward-facing; the default has 3,042
// vertices and 6,080 triangles.
Mesh stone(int resolution = 80, double noise = 0.0, std::uint64_t seed = 0, double radius = 20.0);

// The sample scan: a noisy stone with six separate small holes, the same mesh on
// every call with the same seed.
Case many_holes(std::uint64_t seed = 3);

// A noisy sphere of about `millions` million triangles with three holes, for
// benchmarks ("scan_1M" has 1,000,000 triangles before the holes are cut).
Case large_scan(double millions = 1.0, std::uint64_t seed = 0);

// Writes every case into `folder` (created with its parents) as "{key}.stl" and
// "{key}.ply", the second mesh of a Boolean case as "{key}_other.stl", and the
// expectations as "manifest.json"; with `large` also the 1M and 5M scans. Returns
// the manifest's path. Export and file-system errors pass through; files already
// written stay.
std::filesystem::path write_corpus(const std::filesystem::path& folder, bool large = false);

}  // namespace tovrik
