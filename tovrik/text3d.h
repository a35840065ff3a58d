#pragma once
// Solid lettering from a font, for labelling prints: the outline of each line of
// text, made one planar region and extruded upwards from Z = 0. The result is a
// closed manifold solid facing outwards, centred on the origin in X and Y.
#include <array>
#include <string>

#include "tovrik/mesh.h"

namespace tovrik {

struct FontFamily {
  const char* key;
  const char* family;
};
// The fonts by key, in the order the text dialog offers them.
inline constexpr std::array<FontFamily, 3> FONTS{{
    {"sans", "DejaVu Sans"},
    {"serif", "DejaVu Serif"},
    {"mono", "DejaVu Sans Mono"},
}};

// The distance between the baselines of consecutive lines, in letter heights.
inline constexpr double LINE_SPACING = 1.5;

// height: of a capital letter ("H" measures exactly this); depth: how far the
// letters stand up; font: a key of FONTS (an unknown key uses "sans").
struct TextSettings {
  std::string text;
  double height = 0.0;
  double depth = 0.0;
  std::string font = "sans";
  bool bold = true;
};

// The lettering's mesh. Invalid-value errors: "Type some text first" (empty or only
// blanks), "The letter height and depth must be larger than zero", "These characters
// have no outline to make solid". A font that cannot be found or read is a runtime
// error.
Mesh make_text(const TextSettings& settings);

// The object name: Text “first line”, the line cut to 24 characters with "…".
std::string text_name(const TextSettings& settings);

}  // namespace tovrik
