/*
 * Tests mesh import and export through real files: most cases build a small file in memory, write
 * it to a temporary directory, and compare what import_mesh gives back or the exact text with
 * which it refuses. The helpers at the top assemble raw bytes, so a wrong count, a cut record or a
 * bad index can be placed precisely. The Geometry fixture makes the directory before a test,
 * removes it afterwards and turns an import error into a string. Export tests call export_surface
 * or write_obj, then either inspect the written bytes or send the file back through the importer.
 * Where values have to agree with VTK, its own STL reader and normals filter supply the reference.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>

#include <omp.h>
#include <sys/stat.h>

#include <vtkCellData.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyDataNormals.h>
#include <vtkSTLReader.h>
#include <vtkUnsignedCharArray.h>

#include "support/file_limit.h"
#include "support/fixtures.h"
#include "tovrik/atomic.h"
#include "tovrik/attributes.h"
#include "tovrik/attributes_internal.h"
#include "tovrik/geometry.h"

namespace fs = std::filesystem;
using namespace tovrik;

namespace {

// Copies the bytes as they lie in memory, so the result is little-endian only on a little-endian
// host. The type of the argument decides how many bytes are written: callers pass std::uint16_t{0}
// or 0.0f, not a plain 0, to get the field width the format needs.
template <class T>
void append(std::string& s, T value) {
  s.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Reverses the bytes in memory, which gives big-endian data on a little-endian host: the double
// 1.0 ends in F0 3F in memory and starts with 3F F0 in the string.
template <class T>
void append_big(std::string& s, T value) {
  char b[sizeof value];
  std::memcpy(b, &value, sizeof value);
  std::reverse(b, b + sizeof value);
  s.append(b, sizeof value);
}

// A binary STL of the given triangles (corners as 9 floats each).
std::string binary_stl(const std::vector<std::array<float, 9>>& triangles, std::uint32_t count_field) {
  // The layout is 80 header bytes, a 4-byte count and 50 bytes for each triangle (twelve floats
  // and a 2-byte field), so two triangles make 184 bytes. The tests that cut files short rely on
  // these sizes. Spaces also keep the header from starting with "solid", the opening word of an
  // ASCII STL.
  std::string s(80, ' ');
  // Taken from the caller and not from triangles.size(), so a file can declare more or fewer
  // records than it holds.
  append(s, count_field);
  for (const auto& t : triangles) {
    // Every facet normal is zero, so no expected result may depend on the normals stored in these
    // files.
    for (int k = 0; k < 3; ++k) append(s, 0.0f);
    for (float v : t) append(s, v);
    append(s, std::uint16_t{0});
  }
  return s;
}

// The refusal test replaces 16 characters at offset 4 of this text, which is exactly "format ascii
// 1.0". A change to the first two lines has to be matched there.
const char* PLY_TRIANGLE_HEADER =
    "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
    "element face 1\nproperty list uchar int vertex_indices\nend_header\n";

// The face line goes in unchecked, so the caller can name a missing vertex ("3 0 1 3"), a word in
// place of a number or a face of two corners. The valid indices are 0 to 2.
std::string ascii_ply_triangle(const std::string& face_line) {
  return std::string(PLY_TRIANGLE_HEADER) + "0 0 0\n1 0 0\n0 1 0\n" + face_line + "\n";
}

// A binary little-endian PLY with `declared` faces of which `held` are present.
std::string binary_ply_faces(int declared, int held) {
  // The body has 36 bytes of vertices and 13 bytes for each face, one for the length and three
  // times four for the indices. With 8 declared and 7 held the file is therefore exactly one face,
  // 13 bytes, too short.
  std::string s = "ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                  "property float z\nelement face " + std::to_string(declared) +
                  "\nproperty list uchar int vertex_indices\nend_header\n";
  for (float v : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f}) append(s, v);
  for (int f = 0; f < held; ++f) {
    append(s, std::uint8_t{3});
    for (int i : {0, 1, 2}) append(s, std::int32_t{i});
  }
  return s;
}

// Builds a cube with both colours and texture coordinates, with values that differ from corner to
// corner, so a round trip that mixes up points is noticed and not only one that loses an array.
Mesh coloured_cube() {
  Mesh m = tovrik::testing::closed_cube();
  auto rgba = vtkSmartPointer<vtkUnsignedCharArray>::New();
  rgba->SetName("RGBA");
  rgba->SetNumberOfComponents(4);
  rgba->SetNumberOfTuples(8);
  for (int i = 0; i < 8; ++i) {
    // Blue runs from 0 to 210 in steps of 30 and tells the corners apart. Only corner 3 is
    // translucent, which is enough to make the alpha channel matter on export.
    const double row[4] = {255.0, 128.0, static_cast<double>(i * 30), i == 3 ? 128.0 : 255.0};
    rgba->SetTuple(i, row);
  }
  m->GetPointData()->AddArray(rgba);
  auto uv = vtkSmartPointer<vtkFloatArray>::New();
  uv->SetName("uv");
  uv->SetNumberOfComponents(2);
  uv->SetNumberOfTuples(8);
  for (int i = 0; i < 8; ++i) {
    // Eighths are exact in binary, so storing them as 32-bit floats adds no rounding.
    const double row[2] = {i / 8.0, 1.0 - i / 8.0};
    uv->SetTuple(i, row);
  }
  // SetTCoords also marks the array as the active texture coordinates, while AddArray would merely
  // store it under its name.
  m->GetPointData()->SetTCoords(uv);
  return m;
}

// The point normals of VTK's normals filter without splitting, reordering or
// orienting: what the OBJ and PLY writers give.
vtkSmartPointer<vtkDataArray> vtk_point_normals(vtkPolyData* mesh) {
  auto filter = vtkSmartPointer<vtkPolyDataNormals>::New();
  filter->SetInputData(mesh);
  // Splitting would duplicate points along sharp edges, and entry i of the result would no longer
  // belong to point i of the mesh. The tests compare the two by index.
  filter->SplittingOff();
  // Consistency may reverse triangles, and with them the sign of normals. With it off, the winding
  // of the input alone decides the direction.
  filter->ConsistencyOff();
  filter->AutoOrientNormalsOff();
  filter->ComputeCellNormalsOff();
  filter->ComputePointNormalsOn();
  filter->Update();
  // The smart pointer in the return type takes a reference of its own, so the array outlives the
  // filter that goes out of scope here.
  return filter->GetOutput()->GetPointData()->GetNormals();
}

// The directory exists only between SetUp and TearDown, so paths from file() must not be kept
// beyond one test. Names are shared within a test: writing the same name again replaces the
// earlier file.
class Geometry : public ::testing::Test {
 protected:
  void SetUp() override { dir = tovrik::testing::make_temp_dir("geometry"); }
  void TearDown() override {
    // With an error code remove_all reports a failure instead of throwing, so a leftover file
    // cannot turn a passed test into a failed one.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path file(const std::string& name, const std::string& bytes) {
    const fs::path p = dir / name;
    tovrik::testing::write_bytes(p, bytes);
    return p;
  }
  // Returns the message of a MeshImportError, or "(imported)" when nothing was thrown, so a file
  // accepted by mistake shows up as a readable difference. An exception of another type is not
  // caught and fails the test.
  std::string refusal(const fs::path& path) {
    try {
      import_mesh(path);
    } catch (const MeshImportError& e) {
      return e.what();
    }
    return "(imported)";
  }
  fs::path dir;
};

}  // namespace

// Pins the complete sentence a user sees for each kind of bad file. The file name is part of the
// expected text, so renaming a case means changing its text as well.
TEST_F(Geometry, RefusalTexts) {
  struct Case {
    std::string name, bytes, text;
  };
  // The comment line alone holds 1048576 characters, which puts end_header beyond the first MiB.
  // The header is otherwise well formed, so its position is what gets it refused.
  std::string header_late = "ply\nformat ascii 1.0\ncomment " + std::string(1048576, 'x') + "\nend_header\n";
  // The order of the checks shows in the texts. An unsupported suffix is reported without a look
  // at the content and keeps its upper case. An unknown format word passes as a header and fails
  // as a body that does not match it. In inf.obj, 1e999 is too large for a double and counts as
  // infinite, and a point count of 1234 is printed with a thousands separator.
  const std::vector<Case> cases = {
      {"part.OFF", "x", "Unsupported file type '.OFF'. Supported: OBJ, PLY, STL."},
      {"part", "x", "Unsupported file type ''. Supported: OBJ, PLY, STL."},
      {"empty.stl", "", "empty.stl is empty (0 bytes)."},
      {"magic.ply", "PLY\nformat ascii 1.0\nend_header\n", "magic.ply is damaged: its PLY header is incomplete or invalid."},
      {"nofeed.ply", "ply\nformat ascii 1.0\nend_header", "nofeed.ply is damaged: its PLY header is incomplete or invalid."},
      {"late.ply", header_late, "late.ply is damaged: its PLY header is incomplete or invalid."},
      {"negative.ply", "ply\nformat ascii 1.0\nelement vertex -1\nend_header\n",
       "negative.ply is damaged: its PLY header is incomplete or invalid."},
      {"int64.ply", "ply\nformat ascii 1.0\nelement vertex 1\nproperty int64 x\nend_header\n",
       "int64.ply is damaged: its PLY header is incomplete or invalid."},
      {"orphan.ply", "ply\nformat ascii 1.0\nproperty float x\nelement vertex 1\nend_header\n",
       "orphan.ply is damaged: its PLY header is incomplete or invalid."},
      {"count.ply", "ply\nformat ascii 1.0\nelement vertex 1.5\nend_header\n",
       "count.ply is damaged: its PLY header is incomplete or invalid."},
      {"short.ply", binary_ply_faces(8, 7), "short.ply is damaged: it is cut short or does not match its PLY header."},
      {"format.ply", std::string(PLY_TRIANGLE_HEADER).replace(4, 16, "format binary_middle 1.0") + "0 0 0\n",
       "format.ply is damaged: it is cut short or does not match its PLY header."},
      {"word.ply", ascii_ply_triangle("3 0 1 two"), "word.ply is damaged: it is cut short or does not match its PLY header."},
      {"listneg.ply",
       "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
       "element face 2\nproperty list char int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n-1\n",
       "listneg.ply is damaged: it is cut short or does not match its PLY header."},
      // Counts far beyond the file's size are refused before anything is allocated.
      {"huge.ply", "ply\nformat binary_little_endian 1.0\nelement vertex 4000000000000000000\nproperty float x\n"
                   "end_header\n0000",
       "huge.ply is damaged: it is cut short or does not match its PLY header."},
      {"longlist.ply",
       "ply\nformat binary_little_endian 1.0\nelement face 1\nproperty list uint int vertex_indices\n"
       "end_header\n\xff\xff\xff\x7f\1\0\0\0",
       "longlist.ply is damaged: it is cut short or does not match its PLY header."},
      {"index.ply", ascii_ply_triangle("3 0 1 3"), "index.ply is damaged: a face refers to a vertex that does not exist."},
      {"minus.ply", ascii_ply_triangle("3 0 -1 2"), "minus.ply is damaged: a face refers to a vertex that does not exist."},
      {"index.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n", "index.obj is damaged: a face refers to a vertex that does not exist."},
      {"zero.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n", "zero.obj is damaged: a face refers to a vertex that does not exist."},
      {"nothing.stl", "solid x\nendsolid x\n",
       "Could not read any geometry from nothing.stl. The file may be damaged or not a valid STL file."},
      {"nothing.obj", "# just a comment\n",
       "Could not read any geometry from nothing.obj. The file may be damaged or not a valid OBJ file."},
      {"lines.obj", "v 0 0 0\nv 1 0 0\nl 1 2\n", "lines.obj contains only lines, no surface faces."},
      {"cloud.ply", "ply\nformat ascii 1.0\nelement vertex 1234\nproperty float x\nproperty float y\nproperty float z\n"
                    "end_header\n" + [] { std::string s; for (int i = 0; i < 1234; ++i) s += "1 2 3\n"; return s; }(),
       "cloud.ply contains only points (1,234 vertices, no faces). Point-cloud processing is not supported yet."},
      {"nan.stl", binary_stl({{0, 0, 0, 1, 0, 0, 0, NAN, 0}}, 1),
       "nan.stl has vertices with invalid (NaN or infinite) coordinates."},
      {"inf.obj", "v 0 0 0\nv 1 0 0\nv 0 1e999 0\nf 1 2 3\n",
       "inf.obj has vertices with invalid (NaN or infinite) coordinates."},
      {"garbage.stl", "solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 zero\n",
       "Could not read garbage.stl: line 4 has a number that cannot be read ('zero')"},
  };
  // EXPECT_EQ and not ASSERT_EQ, so one wrong text does not hide the cases after it.
  for (const Case& c : cases) EXPECT_EQ(refusal(file(c.name, c.bytes)), c.text) << c.name;

  // Binary STL: a count of 0 or one below the records held reads every complete
  // record; a file that holds fewer records than it declares, or ends inside a
  // record, lost its end and is refused.
  const std::vector<std::array<float, 9>> two = {{0, 0, 0, 1, 0, 0, 0, 1, 0}, {1, 0, 0, 1, 1, 0, 0, 1, 0}};
  EXPECT_EQ(import_mesh(file("unknown.stl", binary_stl(two, 0))).mesh->GetNumberOfPolys(), 2);
  // The file has 188 bytes: 104 after the header make two whole records and 4 spare bytes. The
  // declared count of 1 is more than met, so the remainder is tolerated.
  EXPECT_EQ(import_mesh(file("fewer.stl", binary_stl(two, 1) + "tail")).mesh->GetNumberOfPolys(), 2);
  const std::string cut_text = " is damaged: it is cut short or does not match its STL header.";
  const std::string whole = binary_stl(two, 2);
  // Cutting 30 of 184 bytes leaves one whole record and 20 bytes of the second. The next case cuts
  // exactly between records, where only the declared count of 2 reveals the loss.
  EXPECT_EQ(refusal(file("head.stl", whole.substr(0, whole.size() - 30))), "head.stl" + cut_text);
  EXPECT_EQ(refusal(file("record.stl", whole.substr(0, 84 + 50))), "record.stl" + cut_text);
  // Here the count is 0 and gives no hint, so the 20 bytes after the first record are the only
  // sign that the end is gone.
  EXPECT_EQ(refusal(file("partial.stl", binary_stl(two, 0).substr(0, 84 + 70))), "partial.stl" + cut_text);
  // Sixty bytes do not even hold the 84 bytes of header and count.
  EXPECT_EQ(refusal(file("stub.stl", whole.substr(0, 60))), "stub.stl" + cut_text);

  // This text names the whole path, unlike the refusals above, which give only the file name.
  EXPECT_EQ(refusal(dir / "missing.stl"), "File not found: " + (dir / "missing.stl").string());
  // A folder with a supported suffix passes the type check, so it has to be turned away as
  // something that is not a file.
  fs::create_directory(dir / "folder.obj");
  EXPECT_EQ(refusal(dir / "folder.obj"), "File not found: " + (dir / "folder.obj").string());
}

TEST_F(Geometry, PlyHeaderAndBodyVariantsThatAreRead) {
  std::string crlf = ascii_ply_triangle("3 0 1 2");
  // Only the last header line gets the Windows ending, 11 characters replaced by 12. The body has
  // to start after the line feed; a reader that looks for "end_header\n" alone would not find the
  // end of the header.
  crlf.replace(crlf.find("end_header\n"), 11, "end_header\r\n");
  EXPECT_EQ(import_mesh(file("crlf.ply", crlf)).mesh->GetNumberOfPolys(), 1);
  // Bytes after the last declared face are ignored, in contrast to a body that is too short, which
  // is refused.
  EXPECT_EQ(import_mesh(file("extra.ply", binary_ply_faces(2, 2) + "trailing bytes")).mesh->GetNumberOfPolys(), 2);

  // Faces of three and four corners: the rows differ in length.
  const std::string mixed =
      "ply\nformat ascii 1.0\nelement vertex 5\nproperty float x\nproperty float y\nproperty float z\n"
      "element face 2\nproperty list uchar int vertex_indices\nend_header\n"
      "0 0 0\n1 0 0\n1 1 0\n0 1 0\n2 2 0\n4 0 1 2 3\n3 1 4 2\n";
  const ImportResult r = import_mesh(file("mixed.ply", mixed));
  // The quad gives two triangles and the triangle stays as it is. Vertex 4 is used only by the
  // second face, so reading the rows with a fixed length would go wrong.
  EXPECT_EQ(r.mesh->GetNumberOfPolys(), 3);
  EXPECT_EQ(r.warnings, std::vector<std::string>{"Polygons with more than three sides were split into triangles."});

  // Big-endian binary with double coordinates keeps them at full precision.
  std::string big = "ply\nformat binary_big_endian 1.0\nelement vertex 3\nproperty double x\nproperty double y\n"
                    "property double z\nelement face 1\nproperty list uchar uint vertex_indices\nend_header\n";
  for (double v : {1234567.123456789, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0}) append_big(big, v);
  // The list length is a single byte, so byte order does not matter to it, but the indices that
  // follow are four bytes each and do need reversing.
  big += '\3';
  for (std::uint32_t i : {0u, 1u, 2u}) append_big(big, i);
  const Mesh precise = import_mesh(file("big.ply", big)).mesh;
  double p[3];
  precise->GetPoint(0, p);
  // Rounded to a 32-bit float the value would be 1234567.125, so exact equality shows that it was
  // never narrowed on the way.
  EXPECT_EQ(p[0], 1234567.123456789);

  // Float coordinates stay the 32-bit values.
  const Mesh narrow = import_mesh(file("floats.ply", binary_ply_faces(1, 1))).mesh;
  EXPECT_EQ(narrow->GetPoints()->GetDataType(), VTK_FLOAT);
}

TEST_F(Geometry, ImportWarnings) {
  const ImportResult strays =
      import_mesh(file("strays.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 5 5 5\nf 1 2 3\np 4\nl 1 4\nl 2 4\n"));
  // One p and two l lines make the 3 elements of the warning. They share one message and are not
  // reported one by one.
  ASSERT_EQ(strays.warnings.size(), 1u);
  EXPECT_EQ(strays.warnings[0], "Ignored 3 stray point/line elements; only surface faces were imported.");
  EXPECT_EQ(strays.mesh->GetNumberOfPoints(), 4);  // the point of the dropped elements stays
  EXPECT_EQ(strays.mesh->GetNumberOfCells(), 1);

  const ImportResult quads =
      import_mesh(file("quad.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n"));
  EXPECT_EQ(quads.warnings, std::vector<std::string>{"Polygons with more than three sides were split into triangles."});
  EXPECT_EQ(quads.mesh->GetNumberOfPolys(), 2);

  const std::string face_colours =
      "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
      "element face 2\nproperty list uchar int vertex_indices\nproperty uchar red\nproperty uchar green\n"
      "property uchar blue\nend_header\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n3 0 1 2 10 0 255\n3 1 3 2 21 100 0\n";
  const ImportResult fc = import_mesh(file("faces.ply", face_colours));
  // The order matters too: first what was changed on import, then the note that vertex colours are
  // kept.
  ASSERT_EQ(fc.warnings.size(), 2u);
  EXPECT_EQ(fc.warnings[0],
            "Per-triangle colours were converted to vertex colours; where triangles of different colours meet, "
            "their colours blend.");
  EXPECT_EQ(fc.warnings[1],
            "The vertex colours are kept. OBJ, PLY, 3MF and Tovrik projects preserve them; STL cannot, and Tovrik "
            "asks before an export or edit would drop them.");
  EXPECT_TRUE(fc.has_colors);
  EXPECT_FALSE(fc.has_uvs);
  vtkDataArray* rgb = fc.mesh->GetPointData()->GetArray("RGB");
  ASSERT_NE(rgb, nullptr);
  // The per-triangle array has to go once it is converted, or the mesh would carry two sets of
  // colours under one name.
  EXPECT_EQ(fc.mesh->GetCellData()->GetArray("RGB"), nullptr);
  EXPECT_EQ(rgb->GetComponent(0, 0), 10);   // one face
  EXPECT_EQ(rgb->GetComponent(1, 0), 16);   // (10 + 21) / 2 = 15.5, half to even
  // Points 1 and 2 belong to both faces and get the mean, here (0 + 100) / 2. Points 0 and 3
  // belong to one face each and take its colour unchanged.
  EXPECT_EQ(rgb->GetComponent(1, 1), 50);
  EXPECT_EQ(rgb->GetComponent(2, 2), 128);  // (255 + 0) / 2 = 127.5
  EXPECT_EQ(rgb->GetComponent(3, 1), 100);

  const ImportResult plain = import_mesh(file("plain.ply", ascii_ply_triangle("3 0 1 2")));
  // An ordinary triangle without colours must import silently, so that a warning always tells the
  // user something.
  EXPECT_TRUE(plain.warnings.empty());
}

// Polygons whose outline twists out of its plane (a "bow-tie" quad as scans
// exported as quads hold them) give no triangles to an ear cut; they must still
// give n - 2 triangles each, in every format with polygon faces.
TEST_F(Geometry, EveryPolygonGivesAllItsTriangles) {
  // One vertex on each line, in the form a PLY body takes. The loop below turns the same lines
  // into OBJ vertices, so both formats test identical coordinates.
  const std::string twisted_points =
      "12.88 236.295 43.7352\n12.8192 236.279 43.7921\n12.945 236.357 42.9725\n12.8839 236.198 42.9103\n";
  std::string obj;
  // Each line has to end in a newline. Without one, find gives npos, e + 1 wraps round to 0 and
  // the loop would begin again from the start.
  for (std::size_t at = 0; at < twisted_points.size();) {
    const std::size_t e = twisted_points.find('\n', at);
    obj += "v " + twisted_points.substr(at, e - at + 1);
    at = e + 1;
  }
  const std::string ply_head =
      "ply\nformat ascii 1.0\nelement vertex 7\nproperty float x\nproperty float y\nproperty float z\n"
      "element face 3\nproperty list uchar int vertex_indices\nend_header\n";
  struct Case {
    std::string name, bytes;
    vtkIdType triangles;
  };
  // The expected count is the sum of n - 2 over the faces: 2 + 1 for the quad and triangle of
  // twisted.obj, 6 - 2 for the hexagon and 2 + 1 + 2 for the PLY, whose last face is the first
  // quad in reverse order. OBJ counts its vertices from 1 and PLY from 0.
  const std::vector<Case> cases = {
      {"twisted.obj", obj + "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3 4\nf 5 6 7\n", 3},
      {"only.obj", obj + "f 1 2 3 4\n", 2},
      // A hexagon whose corners 2, 3 and 4 lie on one line, and a twisted pentagon.
      {"collinear.obj", "v 0 0 0\nv 1 0 0\nv 2 0 0\nv 3 0 0\nv 3 1 0\nv 0 1 0\nf 1 2 3 4 5 6\n", 4},
      {"pentagon.obj", obj + "v 12.9 236.3 43.2\nf 1 2 3 4 5\n", 3},
      {"twisted.ply", ply_head + twisted_points + "0 0 0\n1 0 0\n0 1 0\n4 0 1 2 3\n3 4 5 6\n4 3 2 1 0\n", 5},
  };
  for (const Case& c : cases) {
    const ImportResult r = import_mesh(file(c.name, c.bytes));
    EXPECT_EQ(r.mesh->GetNumberOfPolys(), c.triangles) << c.name;
    EXPECT_EQ(r.warnings, std::vector<std::string>{"Polygons with more than three sides were split into triangles."})
        << c.name;
    // Every triangle uses three distinct corners of its polygon.
    for (vtkIdType t = 0; t < r.mesh->GetNumberOfPolys(); ++t) {
      vtkIdType size;
      const vtkIdType* ids;
      // ids points to memory the mesh manages, so it is read before the next call and not kept.
      r.mesh->GetCellPoints(t, size, ids);
      ASSERT_EQ(size, 3);
      EXPECT_TRUE(ids[0] != ids[1] && ids[0] != ids[2] && ids[1] != ids[2]) << c.name;
    }
  }

  // Faces of fewer than three corners cannot be split: they are counted, and the
  // colours of the faces that remain stay with their triangles.
  const std::string small =
      "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
      "element face 3\nproperty list uchar int vertex_indices\nproperty uchar red\nproperty uchar green\n"
      "property uchar blue\nend_header\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n2 0 1 9 9 9\n4 0 1 2 3 40 40 40\n"
      "1 2 9 9 9\n";
  // The file holds faces of two, four and one corners. The quad gives the two triangles expected,
  // and the other two faces are the ones counted as left out.
  const ImportResult r = import_mesh(file("small.ply", small));
  EXPECT_EQ(r.mesh->GetNumberOfPolys(), 2);
  // An assertion, because the next lines index the warnings. The message about colours follows the
  // two that are compared.
  ASSERT_GE(r.warnings.size(), 3u);
  EXPECT_EQ(r.warnings[0], "Polygons with more than three sides were split into triangles.");
  EXPECT_EQ(r.warnings[1], "Left out 2 faces with fewer than three corners, which do not span a surface.");
  vtkDataArray* rgb = r.mesh->GetPointData()->GetArray("RGB");
  ASSERT_NE(rgb, nullptr);
  // The dropped faces carry colour 9 and touch points 0, 1 and 2. Had they been averaged in, or
  // had the colours slipped by one face, those points would show something other than 40.
  for (vtkIdType i = 0; i < 4; ++i) EXPECT_EQ(rgb->GetComponent(i, 0), 40) << i;
  // The only face is dropped as too small, which leaves a file without faces, so it is refused as
  // a point cloud with the 3 vertices it declares.
  EXPECT_EQ(refusal(file("pair.ply", ascii_ply_triangle("2 0 1"))),
            "pair.ply contains only points (3 vertices, no faces). Point-cloud processing is not supported yet.");
}

// Triangle strips as the Stanford scanning repository stores its scans: -1 starts a
// new strip, the winding alternates, and joining triangles that repeat a corner are
// dropped.
TEST_F(Geometry, PlyTriangleStrips) {
  // The six points form two columns, even indices at x = 0 and odd ones at x = 1, so every window
  // of three consecutive indices is a proper triangle.
  const std::string head =
      "ply\nformat ascii 1.0\nelement vertex 6\nproperty float x\nproperty float y\nproperty float z\n"
      "element tristrips 1\nproperty list int int vertex_indices\nend_header\n"
      "0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 2 0\n1 2 0\n";
  struct Case {
    std::string name, strip;
    std::vector<std::array<vtkIdType, 3>> triangles;
  };
  // Window t covers the strip entries t, t + 1 and t + 2, and for odd t the first two are swapped:
  // 1 2 3 becomes {2, 1, 3}. After -1 the count starts again, so 3 2 1 stays unswapped. In the
  // joined strip windows 2 to 5 repeat a corner and are dropped but still counted, so 2 3 4 is
  // window 6, even, and 3 4 5 is window 7, odd.
  const std::vector<Case> cases = {
      {"four.ply", "4 0 1 2 3", {{0, 1, 2}, {2, 1, 3}}},
      {"six.ply", "6 0 1 2 3 4 5", {{0, 1, 2}, {2, 1, 3}, {2, 3, 4}, {4, 3, 5}}},
      {"restart.ply", "7 0 1 2 -1 3 2 1", {{0, 1, 2}, {3, 2, 1}}},
      // Repeated corners join two strips; their triangles are dropped, the parity kept.
      {"joined.ply", "10 0 1 2 3 3 2 2 3 4 5", {{0, 1, 2}, {2, 1, 3}, {2, 3, 4}, {4, 3, 5}}},
  };
  for (const Case& c : cases) {
    const ImportResult r = import_mesh(file(c.name, head + c.strip + "\n"));
    // Stops the test on a wrong count, since the loop below would otherwise ask for cells that do
    // not exist.
    ASSERT_EQ(r.mesh->GetNumberOfPolys(), static_cast<vtkIdType>(c.triangles.size())) << c.name;
    for (std::size_t t = 0; t < c.triangles.size(); ++t) {
      vtkIdType size;
      const vtkIdType* ids;
      r.mesh->GetCellPoints(static_cast<vtkIdType>(t), size, ids);
      // Compares the corners in order, so a triangle with the right points but the wrong winding
      // or starting corner fails.
      EXPECT_EQ((std::array<vtkIdType, 3>{ids[0], ids[1], ids[2]}), c.triangles[t]) << c.name << " " << t;
    }
    EXPECT_TRUE(r.warnings.empty()) << c.name;
  }
  // Binary strips, and indices that name no vertex.
  std::string binary = head;
  binary.replace(binary.find("ascii"), 5, "binary_little_endian");
  // Keeps the header through the newline of end_header, 11 characters, and drops the ASCII
  // vertices that follow it in head.
  binary = binary.substr(0, binary.find("end_header\n") + 11);
  // Yields the same grid as the ASCII text: i = 3 gives (1, 1, 0) and i = 4 gives (0, 2, 0).
  for (int i = 0; i < 6; ++i)
    for (float v : {static_cast<float>(i % 2), static_cast<float>(i / 2), 0.0f}) append(binary, v);
  // The length counts every entry including the -1, so it is 5, although only four of the entries
  // name a vertex.
  append(binary, std::int32_t{5});
  for (std::int32_t i : {0, 1, 2, -1, 3}) append(binary, i);
  EXPECT_EQ(refusal(file("binary.ply", binary)), "(imported)");
  // The single 3 after the restart is too short for a triangle and adds nothing, without being an
  // error.
  EXPECT_EQ(import_mesh(file("binary.ply", binary)).mesh->GetNumberOfPolys(), 1);
  // With six vertices 6 is the first index out of range. Only -1 restarts a strip, so -2 is
  // treated as a bad reference.
  for (const char* strip : {"4 0 1 2 6", "4 0 1 -2 3"})
    EXPECT_EQ(refusal(file("index.ply", head + strip + "\n")),
              "index.ply is damaged: a face refers to a vertex that does not exist.")
        << strip;
}

TEST_F(Geometry, ObjCornerWelding) {
  // A flat-shaded cube: every face corner names the normal of its face.
  std::string flat = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\nv 1 0 1\nv 1 1 1\nv 0 1 1\n"
                     "vn 0 0 -1\nvn 0 0 1\nvn 0 -1 0\nvn 0 1 0\nvn 1 0 0\nvn -1 0 0\n";
  const int faces[12][3] = {{1, 3, 2}, {1, 4, 3}, {5, 6, 7}, {5, 7, 8}, {1, 2, 6}, {1, 6, 5},
                            {3, 4, 8}, {3, 8, 7}, {2, 3, 7}, {2, 7, 6}, {4, 1, 5}, {4, 5, 8}};
  const int normal_of[12] = {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6};
  for (int f = 0; f < 12; ++f) {
    flat += "f";
    // The form v//n leaves the texture index out. Each cube corner appears with three different
    // normals, which makes 24 distinct pairs for 8 positions.
    for (int k = 0; k < 3; ++k) flat += " " + std::to_string(faces[f][k]) + "//" + std::to_string(normal_of[f]);
    flat += "\n";
  }
  const Mesh welded = import_mesh(file("flat.obj", flat)).mesh;
  EXPECT_EQ(welded->GetNumberOfPoints(), 8);
  EXPECT_EQ(welded->GetNumberOfPolys(), 12);
  // A welded corner has three face normals and a point can hold just one, so the array is dropped
  // and not filled with an arbitrary choice.
  EXPECT_EQ(welded->GetPointData()->GetArray("Normals"), nullptr);
  // Ordered by key: the origin first, then (0,0,1), …
  double p[3];
  welded->GetPoint(0, p);
  EXPECT_EQ(p[2], 0.0);
  welded->GetPoint(1, p);
  EXPECT_EQ(p[2], 1.0);

  // Shared indices: the file's points as they are, normals included.
  const std::string smooth = "v 0 0 1\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nvn 0 0 1\nvn 0 0 1\nf 1//1 2//2 3//3\n";
  const Mesh as_read = import_mesh(file("smooth.obj", smooth)).mesh;
  EXPECT_EQ(as_read->GetNumberOfPoints(), 3);
  as_read->GetPoint(0, p);
  EXPECT_EQ(p[2], 1.0);
  EXPECT_NE(as_read->GetPointData()->GetArray("Normals"), nullptr);

  // Texture seams stay split: two triangles share an edge in position but not in UV.
  const std::string seams = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nvt 0.5 0.5\n"
                            "f 1/1 2/2 3/3\nf 2/2 4/4 3/4\n";
  const ImportResult seam = import_mesh(file("seam.obj", seams));
  EXPECT_EQ(seam.mesh->GetNumberOfPoints(), 5);  // vertex 3 appears with two UVs
  EXPECT_TRUE(seam.has_uvs);
  // The OBJ import names its texture coordinates "TCoords", a name other code can look up through
  // this function.
  EXPECT_EQ(texture_coordinates_name(seam.mesh), "TCoords");
}

TEST_F(Geometry, ObjColoursAndGroups) {
  const std::string text = "g one\nv 0 0 0 1 0.5 0\nv 1 0 0 0 0 1\nv 0 1 0 1 1 1\nf 1 2 3\ng two\nf 3 2 1\n";
  const ImportResult r = import_mesh(file("colours.obj", text));
  vtkDataArray* rgb = r.mesh->GetPointData()->GetArray("RGB");
  ASSERT_NE(rgb, nullptr);
  EXPECT_EQ(rgb->GetDataType(), VTK_UNSIGNED_CHAR);
  // OBJ colours run from 0 to 1, so 0.5 * 255 = 127.5 is rounded up to 128 and not cut to 127.
  EXPECT_EQ(rgb->GetComponent(0, 1), 128);
  EXPECT_EQ(rgb->GetComponent(1, 2), 255);
  vtkDataArray* groups = r.mesh->GetCellData()->GetArray("GroupIds");
  ASSERT_NE(groups, nullptr);
  EXPECT_EQ(groups->GetComponent(0, 0), 0);
  // Groups are numbered from 0 in the order of the file. The second face is the first one
  // reversed, yet it remains a cell of its own.
  EXPECT_EQ(groups->GetComponent(1, 0), 1);
  EXPECT_EQ(r.warnings.back(),
            "The vertex colours are kept. OBJ, PLY, 3MF and Tovrik projects preserve them; STL cannot, and Tovrik "
            "asks before an export or edit would drop them.");
}

TEST_F(Geometry, StlReaderMatchesVtk) {
  // A sphere with a degenerate (collapsing) triangle and a -0 coordinate; ASCII and
  // binary files must give what VTK's merging reader gives.
  const MeshBuffers b = to_buffers(tovrik::testing::sphere(12));
  std::vector<std::array<float, 9>> triangles;
  for (Eigen::Index t = 0; t < b.triangles.rows(); ++t) {
    std::array<float, 9> tri;
    for (int k = 0; k < 3; ++k)
      for (int c = 0; c < 3; ++c) tri[3 * k + c] = static_cast<float>(b.points(b.triangles(t, k), c));
    triangles.push_back(tri);
  }
  // Two corners are the same point. After merging, this triangle has only two distinct points, and
  // both readers must treat it alike.
  triangles.push_back({0, 0, 0, 0, 0, 0, 1, 0, 0});
  // -0 equals 0 in a comparison but has different bits, so merging points by their raw bytes would
  // keep two origins.
  triangles.push_back({-0.0f, 0, 0, 2, 0, 0, 0, 2, 0});
  std::string ascii = "solid test\n";
  for (const auto& t : triangles) {
    ascii += " facet normal 0 0 0\n  outer loop\n";
    for (int k = 0; k < 3; ++k) {
      char line[128];
      // Nine significant digits are enough to restore any 32-bit float exactly, so the text file
      // carries the same coordinates as the binary one.
      std::snprintf(line, sizeof line, "   vertex %.9g %.9g %.9g\n", t[3 * k], t[3 * k + 1], t[3 * k + 2]);
      ascii += line;
    }
    ascii += "  endloop\n endfacet\n";
  }
  ascii += "endsolid test\n";
  for (const auto& [name, bytes] : {std::pair{std::string("bin.stl"), binary_stl(triangles, 0)},
                                    std::pair{std::string("text.stl"), ascii}}) {
    const fs::path path = file(name, bytes);
    const MeshBuffers ours = to_buffers(import_mesh(path).mesh);
    auto reader = vtkSmartPointer<vtkSTLReader>::New();
    reader->SetFileName(path.c_str());
    reader->Update();
    const MeshBuffers theirs = to_buffers(reader->GetOutput());
    // An exact comparison of the tables covers the order of points and triangles as well as their
    // values.
    EXPECT_EQ(ours.points, theirs.points) << name;
    EXPECT_EQ(ours.triangles, theirs.triangles) << name;
  }
}

TEST_F(Geometry, RoundTripsOfEveryFormat) {
  const Mesh source = coloured_cube();
  const MeshBuffers b = to_buffers(source);
  for (const std::string suffix : {".stl", ".obj", ".ply"}) {
    const fs::path path = dir / ("cube" + suffix);
    export_surface(source, path);
    const ImportResult r = import_mesh(path);
    const MeshBuffers back = to_buffers(r.mesh);
    ASSERT_EQ(back.points.rows(), 8) << suffix;
    ASSERT_EQ(back.triangles.rows(), 12) << suffix;
    // The triangles are compared by coordinates, because the merged points may be numbered
    // differently from those of the source. The other two formats store an index table and must
    // return it unchanged.
    if (suffix == ".stl") {
      // STL has no shared points; the reader's merge gives them back in first-use order.
      for (Eigen::Index t = 0; t < 12; ++t)
        for (int k = 0; k < 3; ++k)
          EXPECT_EQ(back.points.row(back.triangles(t, k)), b.points.row(b.triangles(t, k)));
      EXPECT_FALSE(r.has_colors);
      continue;
    }
    EXPECT_EQ(back.points, b.points) << suffix;
    EXPECT_EQ(back.triangles, b.triangles) << suffix;
    EXPECT_TRUE(r.has_colors) << suffix;
    EXPECT_TRUE(r.has_uvs) << suffix;
    const ColorTable in = *_colors(source, true), out = *_colors(r.mesh, true);
    // Compares red, green and blue alone, so the same check serves OBJ, which returns three
    // columns, and PLY, which returns four.
    EXPECT_EQ(out.leftCols(3), in.leftCols(3)) << suffix;
    EXPECT_EQ(out.cols(), suffix == ".ply" ? 4 : 3);  // OBJ keeps no transparency
    if (suffix == ".ply") EXPECT_EQ(out, in);
    const UvTable uv_in = *_uvs(source), uv_out = *_uvs(r.mesh);
    EXPECT_TRUE(uv_out.isApprox(uv_in, 1e-7)) << suffix;
    vtkDataArray* normals = r.mesh->GetPointData()->GetArray("Normals");
    ASSERT_NE(normals, nullptr) << suffix;
    // Vertex normals are unit vectors pointing out of the cube at the corner.
    double n6[3];
    normals->GetTuple(6, n6);
    EXPECT_NEAR(std::hypot(n6[0], n6[1], n6[2]), 1.0, 1e-6);
    // Each cube face has two equal triangles, so it reaches a corner with one or two of them. The
    // most uneven sum, (2, 2, 1), has length 3 and a smallest component of 0.333, so 0.3 holds for
    // every way of cutting the faces.
    for (double c : n6) EXPECT_GT(c, 0.3) << suffix;
  }
}

TEST_F(Geometry, ObjTextIsExact) {
  PointArray points(3, 3);
  // Filled row by row: (0.1, 0, 0), (1, 1e-5, 0) and (0, 1, 123456789.5). They cover a decimal
  // fraction, a value small enough for an exponent and one large enough to lose its last digits.
  points << 0.1, 0, 0, 1, 1e-5, 0, 0, 1, 123456789.5;
  TriangleArray tri(1, 3);
  tri << 0, 1, 2;
  Mesh mesh = mesh_from_buffers(points, tri);
  auto rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
  rgb->SetName("RGB");
  rgb->SetNumberOfComponents(3);
  for (int i = 0; i < 3; ++i) rgb->InsertNextTuple3(255, 128, 0);
  mesh->GetPointData()->AddArray(rgb);
  PointArray normals = PointArray::Zero(3, 3);
  normals.col(2).setOnes();
  // The coordinates, triangles and normals come from the tables, while the mesh contributes its
  // colours. 128 / 255 is written as 0.502. A channel of 0 becomes 3.92157e-05, which times 255 is
  // 0.01 and so rounds back to 0 on import.
  write_obj(dir / "a.obj", mesh, points, tri, normals);
  EXPECT_EQ(tovrik::testing::read_bytes(dir / "a.obj"),
            "# Tovrik\n"
            "v 0.1 0 0 1 0.502 3.92157e-05\n"
            "v 1 1e-05 0 1 0.502 3.92157e-05\n"
            "v 0 1 123456790 1 0.502 3.92157e-05\n"
            "vn 0 0 1\nvn 0 0 1\nvn 0 0 1\n"
            "f 1//1 2//2 3//3\n");

  auto uv = vtkSmartPointer<vtkFloatArray>::New();
  uv->SetName("TCoords");
  uv->SetNumberOfComponents(2);
  for (int i = 0; i < 3; ++i) uv->InsertNextTuple2(0.25 * i, 0.5);
  Mesh textured = mesh_from_buffers(points, tri);
  textured->GetPointData()->AddArray(uv);
  write_obj(dir / "b.obj", textured, points, tri, normals);
  const std::string text = tovrik::testing::read_bytes(dir / "b.obj");
  EXPECT_NE(text.find("\nvt 0 0.5\nvt 0.25 0.5\nvt 0.5 0.5\n"), std::string::npos) << text;
  // With texture coordinates present a corner has three indices, v/vt/vn, and all three are equal
  // because each table has one row for each point.
  EXPECT_NE(text.find("\nf 1/1/1 2/2/2 3/3/3\n"), std::string::npos) << text;
}

TEST_F(Geometry, PlyLayoutIsExact) {
  const Mesh cube = tovrik::testing::closed_cube();
  export_surface(cube, dir / "mm.ply", std::nullopt, 1000.0);
  const std::string small = tovrik::testing::read_bytes(dir / "mm.ply");
  const std::string expected_header =
      "ply\nformat binary_little_endian 1.0\ncomment Tovrik\nelement vertex 8\n"
      "property float x\nproperty float y\nproperty float z\n"
      "property float nx\nproperty float ny\nproperty float nz\n"
      "element face 12\nproperty list uchar int vertex_indices\nend_header\n";
  ASSERT_EQ(small.substr(0, expected_header.size()), expected_header);
  // A vertex takes 24 bytes, six floats for position and normal, and a face 13, so 192 + 156 = 348
  // bytes follow the header. An exact size also rules out padding and trailing data.
  EXPECT_EQ(small.size(), expected_header.size() + 8 * 24 + 12 * 13);
  float x6;
  // Copied with memcpy, since the offset depends on the header length and need not be aligned for
  // a float. Point 6 has x = 1, which the scale of 1000 turns into 1000.
  std::memcpy(&x6, small.data() + expected_header.size() + 6 * 24, 4);
  EXPECT_EQ(x6, 1000.0f);
  const char* face0 = small.data() + expected_header.size() + 8 * 24;
  EXPECT_EQ(face0[0], 3);
  std::int32_t corner;
  // Offset 5 skips the length byte and the first index, so this is the second corner of triangle
  // (0, 2, 1).
  std::memcpy(&corner, face0 + 5, 4);
  EXPECT_EQ(corner, 2);

  // A scale of 10001 takes the coordinates past 10000, and the position columns change from float
  // to double.
  export_surface(cube, dir / "wide.ply", std::nullopt, 10001.0);
  const std::string wide = tovrik::testing::read_bytes(dir / "wide.ply");
  EXPECT_NE(wide.find("property double x\nproperty double y\nproperty double z\n"), std::string::npos);

  // Colours: no alpha property while every alpha is 255.
  Mesh coloured = tovrik::testing::closed_cube();
  auto rgba = vtkSmartPointer<vtkUnsignedCharArray>::New();
  rgba->SetName("RGBA");
  rgba->SetNumberOfComponents(4);
  for (int i = 0; i < 8; ++i) rgba->InsertNextTuple4(1, 2, 3, 255);
  coloured->GetPointData()->AddArray(rgba);
  export_surface(coloured, dir / "opaque.ply");
  std::string text = tovrik::testing::read_bytes(dir / "opaque.ply");
  EXPECT_NE(text.find("property uchar blue\nelement face"), std::string::npos);
  // The mesh holds a reference to this array and not a copy, so the change reaches it without
  // another AddArray. A single alpha below 255 is enough to bring the property into the file.
  rgba->SetComponent(4, 3, 128);
  export_surface(coloured, dir / "clear.ply");
  text = tovrik::testing::read_bytes(dir / "clear.ply");
  EXPECT_NE(text.find("property uchar blue\nproperty uchar alpha\nelement face"), std::string::npos);
}

TEST_F(Geometry, PlyOfUnplacedPointsHasTheirValuesAndVtksNormals) {
  // Unplaced points are written from the mesh's own array, 64-bit or 32-bit floats,
  // as floats or, beyond 10000, as doubles.
  const MeshBuffers sphere = to_buffers(tovrik::testing::sphere(40, 50.0));
  struct Case {
    bool floats;
    double scale;
  };
  // The scale of 300 takes the coordinates past 10000 and that of 1 leaves them below, so the four
  // cases cover each source type with each type in the file.
  for (const Case& c : {Case{false, 1.0}, Case{true, 1.0}, Case{false, 300.0}, Case{true, 300.0}}) {
    Mesh mesh = mesh_from_buffers(sphere.points * c.scale, sphere.triangles);
    if (c.floats) {
      auto points = vtkSmartPointer<vtkPoints>::New();
      // The type is set before the copy so that the values are converted to float on the way in.
      // The assertion below confirms that the narrower type survived.
      points->SetDataTypeToFloat();
      points->DeepCopy(mesh->GetPoints());
      mesh->SetPoints(points);
    }
    ASSERT_EQ(mesh->GetPoints()->GetDataType(), c.floats ? VTK_FLOAT : VTK_DOUBLE);
    const fs::path path = dir / "sphere.ply";
    export_surface(mesh, path);
    const std::string text = tovrik::testing::read_bytes(path);
    EXPECT_EQ(text.find("property double x") != std::string::npos, c.scale > 1) << c.scale;
    const Mesh back = load_surface(path);
    ASSERT_EQ(back->GetNumberOfPoints(), mesh->GetNumberOfPoints());
    const MeshBuffers written = to_buffers(back), source = to_buffers(mesh);
    // Columns of doubles hold either source exactly. Columns of floats round each value once to 32
    // bits, which changes nothing for a mesh that already has float points.
    if (c.scale > 1)
      EXPECT_EQ(written.points, source.points);
    else
      EXPECT_EQ(written.points, source.points.cast<float>().cast<double>());
    const vtkSmartPointer<vtkDataArray> expected = vtk_point_normals(mesh);
    vtkDataArray* normals = back->GetPointData()->GetArray("Normals");
    ASSERT_NE(normals, nullptr);
    // Keeps the largest deviation over all components, so a mismatch gives one message instead of
    // one for each point.
    double worst = 0;
    for (vtkIdType i = 0; i < mesh->GetNumberOfPoints(); ++i)
      for (int k = 0; k < 3; ++k)
        worst = std::max(worst, std::abs(normals->GetComponent(i, k) - expected->GetComponent(i, k)));
    EXPECT_LT(worst, 1e-6) << c.scale << (c.floats ? " floats" : " doubles");
  }
}

TEST_F(Geometry, LargePlyIsTheSameWhateverTheThreadCount) {
  // Large meshes get their rows and normals from several threads. Each point's
  // normal must add its triangles in the same order as one thread does, so the
  // files are the same byte for byte; the normals are VTK's. The shuffled copy
  // numbers its points without locality, which takes the other way of summing.
  const MeshBuffers sphere = to_buffers(tovrik::testing::sphere(130, 50.0));
  // Guards the premise of the test: a smaller sphere could pass without several threads having had
  // any work.
  ASSERT_GT(sphere.triangles.rows(), 65536);
  std::vector<std::int64_t> order(static_cast<std::size_t>(sphere.points.rows()));
  std::iota(order.begin(), order.end(), 0);
  // The fixed seed repeats the same shuffle on each run, so a failure can be reproduced.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  PointArray shuffled_points(sphere.points.rows(), 3);
  // Old point i moves to row order[i], and the triangles below are renumbered with the same table.
  // If order[0] is 5, point 0 goes to row 5 and each corner 0 becomes 5, so the surface itself is
  // unchanged.
  for (std::size_t i = 0; i < order.size(); ++i)
    shuffled_points.row(order[i]) = sphere.points.row(static_cast<Eigen::Index>(i));
  TriangleArray shuffled_triangles = sphere.triangles;
  for (Eigen::Index t = 0; t < shuffled_triangles.rows(); ++t)
    for (int k = 0; k < 3; ++k) shuffled_triangles(t, k) = order[static_cast<std::size_t>(sphere.triangles(t, k))];
  const std::pair<const char*, Mesh> meshes[] = {
      {"numbered", mesh_from_buffers(sphere.points, sphere.triangles)},
      {"shuffled", mesh_from_buffers(shuffled_points, shuffled_triangles)}};
  // The thread count belongs to the process, so it is kept here and put back after each pair of
  // exports.
  const int threads = omp_get_max_threads();
  for (const auto& [name, mesh] : meshes) {
    omp_set_num_threads(1);
    export_surface(mesh, dir / "one.ply");
    // At least four threads are requested even on a machine with a single core, where the default
    // would compare one thread with itself.
    omp_set_num_threads(std::max(threads, 4));
    export_surface(mesh, dir / "many.ply");
    omp_set_num_threads(threads);
    const std::string one = tovrik::testing::read_bytes(dir / "one.ply");
    // Comparing inside EXPECT_TRUE keeps a failure message short; EXPECT_EQ would print both
    // binary files.
    EXPECT_TRUE(one == tovrik::testing::read_bytes(dir / "many.ply")) << name;

    const vtkSmartPointer<vtkDataArray> expected = vtk_point_normals(mesh);
    const std::size_t start = one.find("end_header\n") + 11;
    double worst = 0;
    for (vtkIdType i = 0; i < mesh->GetNumberOfPoints(); ++i)
      for (int k = 0; k < 3; ++k) {
        float written;
        // A row has 24 bytes with the normal after 12 bytes of position: component 1 of point 2
        // lies at 48 + 12 + 4 = 64 from the start. This holds only while positions are floats,
        // that is, for coordinates up to 10000.
        std::memcpy(&written, one.data() + start + 24 * i + 12 + 4 * k, 4);
        worst = std::max(worst, std::abs(written - expected->GetComponent(i, k)));
      }
    EXPECT_LT(worst, 1e-6) << name;
  }
}

TEST_F(Geometry, FailedLargePlyWriteReachesTheCallerAndLeavesTheOldFile) {
  // A write that fails in one of the threads writing rows (here a file-size limit,
  // as a full disk fails it) reaches the caller; the old file stays and no
  // temporary file is left.
  const fs::path target = dir / "big.ply";
  tovrik::testing::write_bytes(target, "old content");
  const Mesh mesh = tovrik::testing::sphere(130, 50.0);
  // More than 65536 faces of 13 bytes make over 850,000 bytes, so the limit of 300000 is hit while
  // rows are being written and not when the file is opened.
  EXPECT_TRUE(tovrik::testing::fails_beyond_file_size(300000, [&] { export_surface(mesh, target); }));
  EXPECT_EQ(tovrik::testing::read_bytes(target), "old content");
  // The one entry is the old target. A temporary file left beside it would make the count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(Geometry, BinaryStlLayout) {
  Matrix4 move = Matrix4::Identity();
  // The translation sits in the fourth column. It is applied before the scale: x = 0 becomes (0 +
  // 5) * 2 = 10, where the reverse order would give 5.
  move(0, 3) = 5.0;
  export_surface(tovrik::testing::closed_cube(), dir / "part.STL", move, 2.0);
  const std::string bytes = tovrik::testing::read_bytes(dir / "part.STL");
  ASSERT_EQ(bytes.size(), 84u + 12 * 50);
  // Readers take a file that begins with "solid" for ASCII STL, so a binary header must not start
  // with that word.
  EXPECT_NE(bytes.substr(0, 5), "solid");
  std::uint32_t count;
  std::memcpy(&count, bytes.data() + 80, 4);
  EXPECT_EQ(count, 12u);
  float facet[12];
  // The 48 bytes are twelve floats, the normal first and then the three corners, so index 3 is x
  // of the first corner and index 6 x of the second.
  std::memcpy(facet, bytes.data() + 84, 48);  // triangle (0, 2, 1): the bottom, facing -Z
  EXPECT_EQ(facet[2], -1.0f);
  EXPECT_EQ(facet[3], 10.0f);  // (0 + 5) * 2
  EXPECT_EQ(facet[6], 12.0f);  // corner 2: (1 + 5) * 2
}

// A mirror has a negative determinant and turns every triangle inside out, so the writers have to
// reverse the corner order to keep the surface facing outward.
TEST_F(Geometry, MirroringReversesTrianglesInEveryFormat) {
  Matrix4 mirror = Matrix4::Identity();
  mirror(0, 0) = -1.0;
  const Mesh cube = tovrik::testing::closed_cube();
  for (const std::string suffix : {".stl", ".obj", ".ply"}) {
    const fs::path path = dir / ("mirror" + suffix);
    export_surface(cube, path, mirror);
    const Mesh back = import_mesh(path).mesh;
    // Every triangle still faces away from the cube's centre (-0.5, 0.5, 0.5).
    const MeshBuffers b = to_buffers(back);
    for (Eigen::Index t = 0; t < b.triangles.rows(); ++t) {
      const Eigen::Vector3d p0 = b.points.row(b.triangles(t, 0)), p1 = b.points.row(b.triangles(t, 1)),
                            p2 = b.points.row(b.triangles(t, 2));
      const Eigen::Vector3d centre(-0.5, 0.5, 0.5);
      // The cross product follows the winding, and its dot product with the vector from the cube's
      // centre to the triangle's centre is positive only when the triangle faces outward.
      EXPECT_GT((p1 - p0).cross(p2 - p0).dot((p0 + p1 + p2) / 3 - centre), 0) << suffix << " triangle " << t;
    }
    if (suffix != ".stl") {
      vtkDataArray* normals = back->GetPointData()->GetArray("Normals");
      ASSERT_NE(normals, nullptr);
      double n[3];
      normals->GetTuple(0, n);  // the corner at the origin: outward is (+x, -y, -z) after the mirror
      EXPECT_GT(n[0], 0) << suffix;
      EXPECT_LT(n[1], 0) << suffix;
    }
  }
}

TEST_F(Geometry, ExportRefusals) {
  const Mesh cube = tovrik::testing::closed_cube();
  // Hides the fixture's function of the same name, which imports. Only MeshExportError is caught,
  // so the write-protected case below needs its own handler for PermissionError.
  auto refusal = [&](vtkPolyData* mesh, const fs::path& path) -> std::string {
    try {
      export_surface(mesh, path);
    } catch (const MeshExportError& e) {
      return e.what();
    }
    return "(written)";
  };
  EXPECT_EQ(refusal(cube, dir / "part.off"), "Unsupported file type '.off'");
  EXPECT_EQ(refusal(empty_mesh(), dir / "empty.stl"), "Cannot export an empty mesh");
  // The refusal has to come before the output is created, so that no empty file is left behind.
  EXPECT_FALSE(fs::exists(dir / "empty.stl"));

  const fs::path locked = dir / "locked.obj";
  // The mode 0444 set next protects the content, but renaming another file over this one needs
  // only write access to the folder. The refusal therefore depends on the exporter looking at the
  // target's own permissions.
  tovrik::testing::write_bytes(locked, "old");
  ::chmod(locked.c_str(), 0444);
  try {
    export_surface(cube, locked);
    FAIL() << "write-protected file replaced";
  } catch (const PermissionError& e) {
    EXPECT_STREQ(e.what(), "locked.obj is write-protected, so Tovrik did not replace it");
  }
  EXPECT_EQ(tovrik::testing::read_bytes(locked), "old");
}

TEST_F(Geometry, NumbersIgnoreTheProcessLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied at once, because later setlocale calls may overwrite the string it returned.
  const std::string saved = previous ? previous : "C";
  bool switched = false;
  // Systems spell the same locale differently, so several names are tried and the first one
  // installed is used.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
    if (std::setlocale(LC_NUMERIC, name)) {
      switched = true;
      break;
    }
  if (!switched) GTEST_SKIP() << "no locale with a decimal comma is installed";
  export_surface(tovrik::testing::closed_cube(0.5), dir / "half.obj");
  tovrik::testing::write_bytes(dir / "read.obj", "v 0 0 0\nv 0.5 0 0\nv 0 0.25 0\nf 1 2 3\n");
  const Mesh read = import_mesh(dir / "read.obj").mesh;
  // The locale applies to the whole process, so it is restored before the checks and the other
  // tests run under the usual one.
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_NE(tovrik::testing::read_bytes(dir / "half.obj").find("v 0.5 0 0\n"), std::string::npos);
  double p[3];
  read->GetPoint(2, p);
  // A parser that follows the locale would stop at the point in "0.25" and return 0.
  EXPECT_EQ(p[1], 0.25);
}

TEST(FormatRows, TemplatesAndRows) {
  RowTable values(2, 3);
  values << 1, 0.5, 1e-5, 2, 100, 12345678;
  // The template is applied once to each row and the results are joined by newlines, with none at
  // the end. The cells are doubles, so %d has to convert them, and %% gives a single percent sign.
  EXPECT_EQ(format_rows("%d: %g %.3g%%", values), "1: 0.5 1e-05%\n2: 100 1.23e+07%");
  EXPECT_EQ(format_rows("%d %.2f %g", values, "|"), "1 0.50 1e-05|2 100.00 1.23457e+07");
  // No rows give an empty string and not a template without values.
  EXPECT_EQ(format_rows("%g %g %g", RowTable(0, 3)), "");
}

TEST(GeometryRegressions, DamagedFilesAreRefusedCleanly) {
  // Inputs that the fuzzers flagged (crashes, timeouts, slow units); each must be
  // imported or refused with a sentence, quickly and without a crash.
  const fs::path folder = fs::path(TOVRIK_SOURCE_DIR) / "tests" / "data" / "geometry";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "no regression files";
  // Each file in the folder is a case, so a new input is added by placing it there, without a
  // change to the code.
  for (const auto& entry : fs::directory_iterator(folder)) {
    try {
      const ImportResult r = import_mesh(entry.path());
      // A successful import has to hold at least one polygon. An empty mesh returned without an
      // exception would count as a failure.
      EXPECT_GT(r.mesh->GetNumberOfPolys(), 0) << entry.path();
    } catch (const MeshImportError& e) {
      EXPECT_GT(std::strlen(e.what()), 0u) << entry.path();
    }
  }
}
