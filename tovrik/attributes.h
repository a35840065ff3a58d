#pragma once
// Appearance data of a mesh and which file type keeps which kind of it.
//
// The kinds are texts that messages show as they stand. The import note, the
// export question and the undo guard all word their messages through describe()
// and formats_keeping(), and the writers take their colours and texture
// coordinates through _colors() and _uvs(), so these rules live here only.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <vtkDataArray.h>
#include <vtkPolyData.h>

namespace tovrik {

// The kinds of appearance data.
inline const std::string COLORS = "vertex colours";
inline const std::string ALPHA = "colour transparency";
inline const std::string UVS = "texture coordinates (UVs)";
inline const std::string NORMALS = "normals";
inline const std::string OTHER = "other";

using Kinds = std::set<std::string>;

// Per-vertex colour array names, in the order they are looked for.
inline const std::array<std::string, 2> COLOR_ARRAYS = {"RGBA", "RGB"};
// Names of texture-coordinate arrays recognised without a designation, in order.
inline const std::array<std::string, 3> UV_NAMES = {"Texture Coordinates", "TCoords",
                                                    "TextureCoordinates"};
// Per-vertex arrays that are not appearance data.
inline const std::set<std::string> IGNORED = {"Normals", "vtkOriginalCellIds",
                                              "vtkOriginalPointIds"};

struct FormatKeeps {
  std::string suffix;  // lower case, with its point
  Kinds kinds;
};
// What each file type keeps, in the order every list of file types follows.
extern const std::array<FormatKeeps, 5> FORMATS;
// The display name of each suffix of FORMATS, in the same order.
inline const std::array<std::pair<std::string, std::string>, 5> FORMAT_NAMES = {{
    {".stl", "STL"}, {".obj", "OBJ"}, {".ply", "PLY"}, {".3mf", "3MF"}, {".tovrik", "Tovrik projects"},
}};
// The display name of a suffix of FORMATS, "" for any other.
std::string format_name(std::string_view suffix);

// The appearance data a mesh carries.
struct Attributes {
  std::optional<std::string> colors;  // "RGBA" or "RGB"
  std::optional<std::string> uvs;     // the texture-coordinate array
  bool normals = false;               // a per-vertex "Normals" array exists
  std::vector<std::string> other;     // remaining per-vertex arrays, sorted
  bool alpha = false;                 // the colours hold transparency

  // The kinds present; NORMALS is never among them.
  Kinds kinds() const;
};

using ColorTable = Eigen::Matrix<std::uint8_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using UvTable = Eigen::Matrix<double, Eigen::Dynamic, 2, Eigen::RowMajor>;

Attributes attributes_of(vtkPolyData* mesh);

// "vertex colours, colour transparency and texture coordinates (UVs)"; OTHER is
// written "other per-vertex data", NORMALS is left out, no kinds give "".
std::string describe(const Kinds& kinds);

// The display names of the file types that keep every given kind, and of those that
// do not, each joined as describe() joins.
std::pair<std::string, std::string> formats_keeping(const Kinds& kinds);

// The kinds of `before` that `after` lacks.
Kinds lost_attributes(const Attributes& before, const Attributes& after);
Kinds lost_attributes(vtkPolyData* before, vtkPolyData* after);

// The kinds of the mesh that a file with this suffix (any case) cannot keep; an
// unknown suffix keeps nothing.
Kinds export_losses(vtkPolyData* mesh, std::string_view suffix);

// Designates in `after` the texture-coordinate array of `before` when `after`
// designates none and has an array of that name. Changes only that designation.
void restore_designations(vtkPolyData* before, vtkPolyData* after);

}  // namespace tovrik
