#pragma once
// Closed solids from a few settings: box, cylinder and sphere. Each result is a
// closed manifold surface facing outwards, standing on Z = 0 with its X and Y extent
// centred on the origin, measured in the units of its settings.
#include <array>
#include <string>
#include <string_view>

#include "tovrik/mesh.h"

namespace tovrik {

inline constexpr const char* BOX = "box";
inline constexpr const char* CYLINDER = "cylinder";
inline constexpr const char* SPHERE = "sphere";

struct ShapeKind {
  const char* key;
  const char* label;
};
// The shape kinds in the order the shape dialog offers them.
inline constexpr std::array<ShapeKind, 3> SHAPES{{
    {BOX, "Box"},
    {CYLINDER, "Cylinder"},
    {SPHERE, "Sphere"},
}};

// Sizes in the shape's units. The box takes width (X), depth (Y) and height (Z); the
// cylinder its diameter from the width and its height; the sphere its diameter from
// the width. The box ignores the segments; a cylinder has at least 3 and a sphere at
// least 8 (rounded down to a multiple of 4).
struct ShapeSize {
  double width = 0.0;
  double depth = 0.0;
  double height = 0.0;
  int segments = 64;
};

// The shape's mesh. A size the kind needs that is 0 or less is an invalid-value
// error "Every size must be larger than zero"; then an unknown kind is one with
// "Unknown shape: {kind}".
Mesh make_shape(std::string_view kind, const ShapeSize& size);

// The object name, such as "Cylinder 10 × 20 mm".
std::string shape_name(std::string_view kind, const ShapeSize& size, std::string_view unit);

}  // namespace tovrik
