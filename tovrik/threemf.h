#pragma once
// 3MF packages: reading and writing the core model with components, build items,
// units, base materials and colour groups.
//
// The reader streams the model part through expat (no tree of the whole document)
// and turns each build item into one mesh in object coordinates with its placement
// and unit. Colours given per triangle corner become per-vertex colours. Everything
// the reader had to change is reported as a warning sentence; everything it cannot
// read is refused with one ThreeMFError sentence, and nothing is partly returned.
//
// The writer puts every item into one object and one build item of a single file in
// one unit chosen by the caller, with per-vertex colours as one colour group per
// object, and writes the package atomically.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tovrik/attributes.h"
#include "tovrik/core/scene.h"
#include "tovrik/mesh.h"

namespace tovrik {

// A refused 3MF read or write; its text is one sentence for the user without a
// final full stop.
class ThreeMFError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// One object of a 3MF file: its mesh in object coordinates and its placement, whose
// translation is in the item's unit.
struct ThreeMFItem {
  std::string name;
  Mesh mesh;
  Matrix4 transform = Matrix4::Identity();
  Units units = Units::MILLIMETER;
};

// What read_3mf returns: the items in build order, the file's own unit word
// ("micron") and the warnings in the order in which they arose.
struct ThreeMFImport {
  std::vector<ThreeMFItem> items;
  std::string unit;
  std::vector<std::string> warnings;
};

// The model part's usual name.
inline constexpr const char* MODEL_PATH = "3D/3dmodel.model";
// The largest sum of uncompressed entry sizes the reader accepts (4 GiB).
inline constexpr std::uint64_t MAX_UNCOMPRESSED = 4294967296ULL;
// The most triangles one mesh may have.
inline constexpr std::int64_t MAX_TRIANGLES = 50'000'000;
// The most build items a file may have: every item becomes an object of its own,
// and an item takes only a few bytes of a file.
inline constexpr std::int64_t MAX_ITEMS = 100'000;
// The most levels of components below a build item's object.
inline constexpr int MAX_COMPONENT_DEPTH = 32;
// The overall model size in millimetres outside which the reader suspects a wrong unit.
inline constexpr std::pair<double, double> PLAUSIBLE_MM{0.5, 5000.0};
// Given to corners and points without a colour when other parts of a mesh are coloured.
inline constexpr std::array<std::uint8_t, 4> NEUTRAL_COLOR{200, 200, 200, 255};

// A 3MF unit word that is read, the unit the objects get and the factor that
// converts the file's numbers into it.
struct ThreeMFUnit {
  const char* word;
  Units units;
  double factor;
};
inline constexpr std::array<ThreeMFUnit, 6> FROM_3MF{{
    {"micron", Units::MILLIMETER, 0.001},
    {"millimeter", Units::MILLIMETER, 1.0},
    {"centimeter", Units::CENTIMETER, 1.0},
    {"meter", Units::METER, 1.0},
    {"inch", Units::INCH, 1.0},
    {"foot", Units::INCH, 12.0},
}};
// The unit word written for a unit: "millimeter", "centimeter", "meter", "inch".
std::string TO_3MF(Units units);

// One colour: red, green, blue, alpha, each 0 to 255.
using Rgba = std::array<std::uint8_t, 4>;

// Writes the items as one 3MF package in `units` and returns the path written: a
// name without the suffix ".3mf" (any case) gets it appended, and a missing parent
// folder is created. Every item's coordinates are converted from its own unit.
std::filesystem::path write_3mf(const std::filesystem::path& path,
                                const std::vector<ThreeMFItem>& items, Units units);

// Reads a 3MF package, or throws ThreeMFError.
ThreeMFImport read_3mf(const std::filesystem::path& path);

// The placement of a 3MF transform text (twelve numbers, row-vector form); the
// identity for an absent or empty text. Anything else is refused.
Matrix4 parse_transform(std::optional<std::string_view> text);
// The 3MF transform text of a placement; a placement with perspective is refused.
std::string format_transform(const Matrix4& matrix);

// "#RRGGBB" or "#RRGGBBAA" (surrounding blanks and any leading "#" ignored).
Rgba parse_color(std::string_view text);

// Per-vertex colours (n×4) from corner colours (3m×4, row 3t + k is corner k of
// triangle t):
// the rounded mean of each point's corners, the neutral colour for unused points,
// and the number of used points whose corners differ.
std::pair<ColorTable, std::int64_t> vertex_colors(const TriangleArray& faces, std::int64_t n,
                                                  const ColorTable& corners);

// The wrong-unit warning for a model implausibly small or large, or nothing.
std::vector<std::string> unit_warnings(const std::vector<ThreeMFItem>& items);

}  // namespace tovrik
