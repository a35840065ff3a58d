#pragma once
// Import and export of STL, OBJ and PLY meshes.
//
// Import never repairs geometry silently: a damaged file is refused with one
// sentence (MeshImportError), and every change the import does make (dropping
// stray points and lines, splitting polygons, turning face colours into vertex
// colours) is reported as a warning. The readers work on a read-only mapping of the
// file and check every count against the file's size before allocating, so a
// hostile header cannot make them read past the end or allocate beyond the file.
//
// Export writes binary STL, OBJ and binary little-endian PLY with the placement and
// unit factor baked in, through atomic_write, with numbers written the same way in
// every locale.
#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "tovrik/mesh.h"

namespace tovrik {

// Suffixes (lower case) that import_mesh and export_surface accept.
inline const std::array<std::string, 3> SUPPORTED_FORMATS = {".obj", ".ply", ".stl"};

// A file that cannot be imported; the text is one sentence for the user.
class MeshImportError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A mesh or target that cannot be exported; the text is one sentence for the user.
class MeshExportError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct ImportResult {
  Mesh mesh;                          // in the file's coordinates (files state no unit)
  std::vector<std::string> warnings;  // sentences for the user, in the order they arose
  bool has_colors = false;            // a per-vertex "RGBA" or "RGB" array
  bool has_uvs = false;               // designated texture coordinates
};

// Reads an STL (ASCII or binary), OBJ or PLY (ASCII or binary, either byte order).
ImportResult import_mesh(const std::filesystem::path& path);
// The mesh of import_mesh, without its warnings.
Mesh load_surface(const std::filesystem::path& path);

using Matrix4 = Eigen::Matrix4d;  // the same placement matrix type as the scene's
using RowTable = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Writes the mesh to path by its suffix (".stl", ".obj", ".ply", any case). Every
// point p is written as scale·(R·p + t) with R and t of the object-to-world
// transform; a mirroring transform reverses every triangle's corners so that the
// surface faces outward again. Refusals are MeshExportError; a write-protected
// target is refused by atomic_write (PermissionError), other file-system errors
// pass through; an existing file stays as it was on any failure.
void export_surface(vtkPolyData* mesh, const std::filesystem::path& path,
                    const std::optional<Matrix4>& transform = std::nullopt, double scale = 1.0);

// The writers of the placed geometry: points n×3, triangles m×3, vertex normals
// n×3; `mesh` is the unplaced source, read only for its colours and texture
// coordinates, with the same number of points.
void write_obj(const std::filesystem::path& path, vtkPolyData* mesh, const PointArray& points,
               const TriangleArray& faces, const PointArray& normals);
void write_ply(const std::filesystem::path& path, vtkPolyData* mesh, const PointArray& points,
               const TriangleArray& faces, const PointArray& normals);

// The printf-style template (conversions %d, %g, %.<n>g, %f, %.<n>f and %%) filled
// once per row of values, all columns of a row in order, rows joined by the
// separator with none after the last. Numbers are written as the C locale writes
// them.
std::string format_rows(std::string_view templ, const RowTable& values,
                        std::string_view separator = "\n");

}  // namespace tovrik
