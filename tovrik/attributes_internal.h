#pragma once
// The appearance readers behind the file writers, declared for the unit's source,
// its tests, and the mesh and 3MF writers that take colours and texture
// coordinates as plain tables. The unit's interface is attributes.h.
#include "tovrik/attributes.h"

namespace tovrik {

// The colours as n×3 (or n×4 with alpha asked and present) 8-bit values; none
// without a colour array.
std::optional<ColorTable> _colors(vtkPolyData* mesh, bool alpha = false);

// An array as 8-bit colour values: floating-point arrays with no value above 1 are
// scaled by 255; then values are rounded half to even and clipped to 0..255.
// Integer arrays are clipped to 0..255 without scaling.
ColorTable _color_values(vtkDataArray* array);

// The first two columns of the texture coordinates; none without them.
std::optional<UvTable> _uvs(vtkPolyData* mesh);

}  // namespace tovrik
