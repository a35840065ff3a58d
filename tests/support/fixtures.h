#pragma once
// Small meshes shared by the tests: each shows one kind of topology.
#include <array>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "tovrik/mesh.h"
#include "tovrik/topology.h"

namespace tovrik::testing {

// Literal tables for small hand-made fixtures.
TriangleArray table(std::initializer_list<std::array<std::int64_t, 3>> rows);
PointArray points_of(std::initializer_list<std::array<double, 3>> rows);
// The points and triangles of several meshes in one (each part's ids shifted past the
// points before it).
MeshBuffers joined(const std::vector<MeshBuffers>& parts);

// A closed unit cube [0,1]^3, 8 points, 12 outward-facing triangles.
Mesh closed_cube(double size = 1.0);
// The cube without its top (+Z) face: 10 triangles, one square hole.
Mesh open_cube();
// Three triangles sharing one edge: a non-manifold fin.
Mesh fin();
// Two triangles that share no vertex ids (a triangle soup).
Mesh soup();
// Every triangle of the mesh on its own three points, as an STL file stores it.
MeshBuffers soup_of(const MeshBuffers& mesh);
// Two disjoint closed cubes, the second shifted by 3 along X.
Mesh two_parts();
// A closed UV sphere with about 2·segments·(segments-1) triangles (radius 1).
Mesh sphere(int segments = 16, double radius = 1.0);
// The closed, outward-facing box [xs₀, xsₗₐₛₜ] × [ys…] × [zs…] whose six faces are
// grids cut at the given coordinates (each list ascending, at least two values),
// two triangles per cell. Unevenly spaced cuts give long triangles beside short
// ones, as a reducer leaves them on the flat faces of a CAD part.
Mesh gridded_box(const std::vector<double>& xs, const std::vector<double>& ys, const std::vector<double>& zs);
// A flat grid of 2·n·n triangles over [0,1]^2 at Z = 0.
Mesh grid(int n);
// The triangles of an (n + 1) × (n + 1) grid of points numbered row by row (x
// fastest), two per cell, as grid(n) has them.
TriangleArray grid_triangles(int n);

// A mesh with about `triangles` triangles (a tessellated sphere), for benchmarks.
Mesh large_sphere(long triangles);
// A mesh of exactly `triangles` triangles (at least one), for tests of triangle-count
// thresholds: a UV sphere of radius 50, topped up with copies of its first triangle.
Mesh sized_mesh(long triangles);

// xmin, xmax, ymin, ymax, zmin, zmax of the points.
std::array<double, 6> bounds_of(vtkPolyData* mesh);
// The volume enclosed by a triangle surface (positive when it faces outwards).
using tovrik::signed_volume;
// True when every edge is used by exactly two triangles that run it in opposite
// directions (ids as given, no welding).
bool closed_and_consistent(vtkPolyData* mesh);

// Texture seams, as OBJ import leaves them: coincident vertices that no triangle
// shares, with their own texture coordinates (the point array "TCoords", designated).
//
// A closed unit cube in six texture charts: each face on its own four vertices, 24
// in all, outward-facing.
Mesh textured_box();
// The mesh with every chart (one label per triangle) on its own copies of the
// vertices it shares with a chart of lower label, as if the texture were cut along
// the charts' borders. The copies take the texture coordinates of their originals
// (none are made up when the mesh has none) shifted by 0.5 per chart label, so they
// differ in their per-vertex data only; every point array follows its points.
Mesh split_charts(vtkPolyData* mesh, const std::vector<int>& chart);
// The closed textured cow of the shared data (spot.obj as imported), or none when
// the data folder is not there.
std::optional<Mesh> cow();

// Same points, same triangles and the same values in every point array (by name).
bool same_mesh(vtkPolyData* a, vtkPolyData* b);

struct NamedMesh {
  std::string name;
  Mesh mesh;
};
// Closed textured models, each one closed, outward-facing part in space though cut
// into charts by vertex ids: the textured box; a closed corpus scan cut into eight
// charts along three planes, with planar texture coordinates (like a scan textured
// in many charts); and, when the shared data is there, the cow as imported, the cow
// with its head split off into a chart of its own, and the cow whose six triangles
// round one vertex have their own copies of that ring with other texture
// coordinates (a 6-triangle chart).
std::vector<NamedMesh> closed_textured_models();

// A file of the shared test data, or none when the folder is not there.
std::optional<std::filesystem::path> data_file(const std::string& name);

// The whole content of a file as bytes ("" when it cannot be read), and a file
// written with exactly these bytes.
std::string read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::string& bytes);

// A fresh empty temporary folder, removed by the caller.
std::filesystem::path make_temp_dir(const std::string& tag);

// The whole content of a file (empty when it cannot be read).
std::string file_bytes(const std::filesystem::path& path);

}  // namespace tovrik::testing
