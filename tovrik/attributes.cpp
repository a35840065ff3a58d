/*
 * Tells which kinds of appearance data a mesh carries, which of them a file type or an edit would
 * lose, and reads colours and texture coordinates out as plain tables. attributes_of() scans the
 * point data once into an Attributes value; its kinds() turns that into a set of kind names, and
 * the loss checks are differences between such sets. FORMATS is the table that both
 * formats_keeping() and export_losses() consult. The choice of the colour array and the
 * texture-coordinate array sits in two helpers shared by the scan and the table readers, so what
 * is reported and what is read out come from the same arrays.
 */
#include "tovrik/attributes_internal.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <vtkPointData.h>

namespace tovrik {

// OTHER stands only in the last row, so a single extra per-vertex array is enough to make the
// first four file types lossy. The NORMALS entries do not affect export_losses(), because
// Attributes::kinds() does not report normals.
const std::array<FormatKeeps, 5> FORMATS = {{
    {".stl", {}},
    {".obj", {COLORS, UVS, NORMALS}},
    {".ply", {COLORS, ALPHA, UVS, NORMALS}},
    {".3mf", {COLORS, ALPHA}},
    {".tovrik", {COLORS, ALPHA, UVS, NORMALS, OTHER}},
}};

namespace {

// Three names give "a, b and c", two give "a and b", one stands alone and none gives an empty
// text.
std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += (i + 1 == names.size()) ? " and " : ", ";
    out += names[i];
  }
  return out;
}

vtkDataArray* point_array(vtkPolyData* mesh, const std::string& name) {
  return mesh ? mesh->GetPointData()->GetArray(name.c_str()) : nullptr;
}

// The order of COLOR_ARRAYS decides: a mesh with both arrays is read through RGBA, so its
// transparency is not overlooked.
std::optional<std::string> colour_name(vtkPolyData* mesh) {
  for (const std::string& name : COLOR_ARRAYS)
    if (point_array(mesh, name)) return name;
  return std::nullopt;
}

// The designated texture coordinates (any width), else the first recognised name
// of an array with exactly two columns.
std::optional<std::string> _uv_name(vtkPolyData* mesh) {
  if (!mesh) return std::nullopt;
  // The result is a name that callers look up again, so a designated array without a name cannot
  // be used and the search by name goes on.
  if (vtkDataArray* tc = mesh->GetPointData()->GetTCoords(); tc && tc->GetName())
    return std::string(tc->GetName());
  for (const std::string& name : UV_NAMES) {
    vtkDataArray* array = point_array(mesh, name);
    if (array && array->GetNumberOfComponents() == 2) return name;
  }
  return std::nullopt;
}

// The bounds are tested before the cast because converting a double outside the range of the byte
// type is undefined. For example 126.5 gives 126 and 127.5 gives 128.
std::uint8_t to_byte(double value) {
  if (!(value > 0.0)) return 0;  // also NaN
  if (value >= 255.0) return 255;
  return static_cast<std::uint8_t>(std::nearbyint(value));  // default rounding: half to even
}

}  // namespace

std::string format_name(std::string_view suffix) {
  for (const auto& [s, name] : FORMAT_NAMES)
    if (s == suffix) return name;
  return {};
}

Kinds Attributes::kinds() const {
  Kinds out;
  if (colors) out.insert(COLORS);
  if (alpha) out.insert(ALPHA);
  if (uvs) out.insert(UVS);
  if (!other.empty()) out.insert(OTHER);
  return out;
}

Attributes attributes_of(vtkPolyData* mesh) {
  Attributes a;
  if (!mesh) return a;
  a.colors = colour_name(mesh);
  a.uvs = _uv_name(mesh);
  vtkPointData* pd = mesh->GetPointData();
  for (int i = 0; i < pd->GetNumberOfArrays(); ++i) {
    const char* raw = pd->GetArrayName(i);
    // GetArray() gives null for arrays that are not numeric, such as string arrays; these are
    // passed over like unnamed ones.
    if (!raw || !pd->GetArray(i)) continue;
    const std::string name = raw;
    // An empty optional equals no string, so a mesh without colours or texture coordinates needs
    // no extra test here. An RGB array beside a chosen RGBA one lands in `other`.
    if (IGNORED.count(name) || name == a.colors || name == a.uvs) continue;
    a.other.push_back(name);
  }
  std::sort(a.other.begin(), a.other.end());
  // std::unique removes only neighbouring duplicates, so it relies on the sort just before.
  a.other.erase(std::unique(a.other.begin(), a.other.end()), a.other.end());
  // Four columns alone do not count as transparency: at least one vertex must have a fourth value
  // below 255. The test runs on converted values, so floating-point and byte arrays are judged on
  // the same scale, and the loop ends at the first hit.
  if (a.colors && point_array(mesh, *a.colors)->GetNumberOfComponents() >= 4) {
    const ColorTable values = _color_values(point_array(mesh, *a.colors));
    if (values.cols() >= 4)
      for (Eigen::Index r = 0; r < values.rows() && !a.alpha; ++r) a.alpha = values(r, 3) < 255;
  }
  a.normals = point_array(mesh, "Normals") != nullptr;
  return a;
}

std::string describe(const Kinds& kinds) {
  std::vector<std::string> names;
  // A fixed list sets the order in the message; iterating the set would give the kinds
  // alphabetically.
  for (const std::string* kind : {&COLORS, &ALPHA, &UVS, &OTHER})
    if (kinds.count(*kind)) names.push_back(*kind == OTHER ? "other per-vertex data" : *kind);
  return join_names(names);
}

std::pair<std::string, std::string> formats_keeping(const Kinds& kinds) {
  std::vector<std::string> keep, lose;
  for (const FormatKeeps& row : FORMATS) {
    // With no kinds the test holds for each row, so all types land in the first text. Vertex
    // colours plus texture coordinates give "OBJ, PLY and Tovrik projects" and "STL and 3MF".
    const bool keeps = std::all_of(kinds.begin(), kinds.end(),
                                   [&](const std::string& k) { return row.kinds.count(k) > 0; });
    (keeps ? keep : lose).push_back(format_name(row.suffix));
  }
  return {join_names(keep), join_names(lose)};
}

// Compares kinds rather than array names, so colours that move from RGB to RGBA are not a loss.
Kinds lost_attributes(const Attributes& before, const Attributes& after) {
  Kinds lost;
  const Kinds kept = after.kinds();
  for (const std::string& kind : before.kinds())
    if (!kept.count(kind)) lost.insert(kind);
  return lost;
}

Kinds lost_attributes(vtkPolyData* before, vtkPolyData* after) {
  return lost_attributes(attributes_of(before), attributes_of(after));
}

Kinds export_losses(vtkPolyData* mesh, std::string_view suffix) {
  std::string lower(suffix);
  // std::tolower is undefined for negative char values, hence the unsigned parameter.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  Kinds kept;
  for (const FormatKeeps& row : FORMATS)
    if (row.suffix == lower) kept = row.kinds;
  Kinds lost;
  for (const std::string& kind : attributes_of(mesh).kinds())
    if (!kept.count(kind)) lost.insert(kind);
  return lost;
}

void restore_designations(vtkPolyData* before, vtkPolyData* after) {
  if (!before || !after) return;
  const std::optional<std::string> name = _uv_name(before);
  // A designation already present in `after` wins, even when it names another array.
  if (!name || after->GetPointData()->GetTCoords()) return;
  if (vtkDataArray* array = point_array(after, *name)) after->GetPointData()->SetTCoords(array);
}

ColorTable _color_values(vtkDataArray* array) {
  if (!array) return ColorTable(0, 0);
  const vtkIdType n = array->GetNumberOfTuples();
  const int k = array->GetNumberOfComponents();
  ColorTable out(n, k);
  const bool floating = array->GetDataType() == VTK_FLOAT || array->GetDataType() == VTK_DOUBLE;
  if (floating) {
    // The scale is decided once for the whole array, so that channels stay comparable: with no
    // value above 1, 0.5 becomes 127.5 and then 128, but a single 200 in any column turns scaling
    // off and the same 0.5 becomes 0.
    bool unit_scale = true;
    for (int c = 0; c < k && unit_scale; ++c) {
      double range[2];
      array->GetRange(range, c);
      if (range[1] > 1.0) unit_scale = false;
    }
    const double factor = unit_scale ? 255.0 : 1.0;
    for (vtkIdType r = 0; r < n; ++r)
      for (int c = 0; c < k; ++c) out(r, c) = to_byte(array->GetComponent(r, c) * factor);
  } else {
    for (vtkIdType r = 0; r < n; ++r)
      for (int c = 0; c < k; ++c) out(r, c) = to_byte(array->GetComponent(r, c));
  }
  return out;
}

std::optional<ColorTable> _colors(vtkPolyData* mesh, bool alpha) {
  const std::optional<std::string> name = colour_name(mesh);
  if (!name) return std::nullopt;
  ColorTable all = _color_values(point_array(mesh, *name));
  // Four columns only when asked for and present, otherwise at most three. Narrower arrays are
  // padded below, so callers get three or four columns and nothing else.
  const Eigen::Index cols = (alpha && all.cols() >= 4) ? 4 : std::min<Eigen::Index>(3, all.cols());
  ColorTable out = all.leftCols(cols);
  if (out.cols() < 3) {
    // A colour array with fewer than three columns: the missing channels are 0.
    ColorTable padded = ColorTable::Zero(out.rows(), 3);
    padded.leftCols(out.cols()) = out;
    return padded;
  }
  return out;
}

std::optional<UvTable> _uvs(vtkPolyData* mesh) {
  const std::optional<std::string> name = _uv_name(mesh);
  if (!name) return std::nullopt;
  vtkDataArray* array = point_array(mesh, *name);
  if (!array) array = mesh->GetPointData()->GetTCoords();
  const vtkIdType n = array->GetNumberOfTuples();
  const int k = array->GetNumberOfComponents();
  // Starting from zeros leaves the second coordinate 0 when the array has just one column.
  UvTable out = UvTable::Zero(n, 2);
  for (vtkIdType r = 0; r < n; ++r)
    for (int c = 0; c < std::min(k, 2); ++c) out(r, c) = array->GetComponent(r, c);
  return out;
}

}  // namespace tovrik
