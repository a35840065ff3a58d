/*
 * Checks the 3MF reader and writer against each other, against hand-made packages and against
 * lib3mf. Small helpers assemble model XML as text, write_package zips it together with its
 * relationships part, and read_3mf turns it back into items whose points, winding, colours,
 * placements and warnings are compared with known values. Refusals go through error_of, which
 * turns a ThreeMFError into its message so that the wording itself is tested. Where a ZIP header
 * has to disagree with its data, or the data is too large to compress honestly, raw_zip builds the
 * archive instead of ZipWriter. Files are written to a directory owned by the fixture, so every
 * ThreeMF test starts with its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <vtkPointData.h>
#include <vtkUnsignedCharArray.h>
#include <zlib.h>

#include <Model/COM/NMR_DLLInterfaces.h>

#include "support/fixtures.h"
#include "support/zip_bytes.h"
#include "tovrik/threemf.h"
#include "tovrik/topology.h"
#include "tovrik/zip_archive.h"

using namespace tovrik;
namespace fs = std::filesystem;

namespace {

// Both namespaces serve twice: model_xml puts them into hand-made input, and
// WritesThePackageLayout expects them in the writer's output. A model whose root has another
// default namespace is refused as not being a 3MF core model.
const char* CORE = "http://schemas.microsoft.com/3dmanufacturing/core/2015/02";
const char* MATERIAL = "http://schemas.microsoft.com/3dmanufacturing/material/2015/02";

// GoogleTest builds a new fixture object for each test, so dir is never shared between two tests.
// WriteRefusals counts the entries of dir, so SetUp must not leave anything else in it.
class ThreeMF : public ::testing::Test {
 protected:
  void SetUp() override { dir = tovrik::testing::make_temp_dir("threemf"); }
  // This runs even when an ASSERT has left the test body early, so files of a failed test are
  // removed too.
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

// The default target starts with a slash although the ZIP entry is named without one, so reading
// any package made here also tests that the slash is dropped before the lookup.
std::string rels_xml(const std::string& target = "/3D/3dmodel.model") {
  return "<?xml version=\"1.0\"?>\n<Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Target=\"" + target + "\" Id=\"rel0\" "
         "Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/></Relationships>";
}

// A model document around the given resources and build contents.
std::string model_xml(const std::string& resources, const std::string& build,
                      const std::string& unit_attr = "unit=\"millimeter\"") {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model ") + unit_attr +
         " xmlns=\"" + CORE + "\" xmlns:m=\"" + MATERIAL + "\"><resources>" + resources +
         "</resources><build>" + build + "</build></model>";
}

// The mesh element of a cube of edge s at the origin, outward facing.
std::string cube_mesh_xml(double s = 1.0, bool inward = false) {
  // Numbers go out with the stream's default six significant digits, which is exact for the edges
  // used here, such as 1 and 20000. An edge like 1/3 would be rounded in the text and would need a
  // higher precision first.
  Mesh cube = tovrik::testing::closed_cube(s);
  MeshBuffers b = to_buffers(cube);
  std::ostringstream out;
  out << "<mesh><vertices>";
  for (Eigen::Index i = 0; i < b.points.rows(); ++i)
    out << "<vertex x=\"" << b.points(i, 0) << "\" y=\"" << b.points(i, 1) << "\" z=\""
        << b.points(i, 2) << "\"/>";
  out << "</vertices><triangles>";
  for (Eigen::Index t = 0; t < b.triangles.rows(); ++t) {
    auto a = b.triangles(t, 0), c = b.triangles(t, 2);
    // Exchanging the first and last corner reverses the winding and keeps the middle one: the
    // cube's first triangle 0 2 1 becomes 1 2 0, the same form write_3mf gives to mirrored items.
    if (inward) std::swap(a, c);
    out << "<triangle v1=\"" << a << "\" v2=\"" << b.triangles(t, 1) << "\" v3=\"" << c << "\"/>";
  }
  out << "</triangles></mesh>";
  return out.str();
}

// The body and the extra attributes are inserted as they are, without escaping, which lets a test
// pass an entity reference as a name. Extra attributes must begin with a space, because none is
// added before them.
std::string object_xml(const std::string& id, const std::string& body,
                       const std::string& extra = "") {
  return "<object id=\"" + id + "\" type=\"model\"" + extra + ">" + body + "</object>";
}

// A lone triangle is an open surface, so it has no inside from which an outward direction could be
// told. The mirroring tests depend on that; elsewhere it is simply the smallest mesh that can be
// built.
const std::string ONE_TRIANGLE =
    "<mesh><vertices><vertex x=\"0\" y=\"0\" z=\"0\"/><vertex x=\"1\" y=\"0\" z=\"0\"/>"
    "<vertex x=\"0\" y=\"1\" z=\"0\"/></vertices><triangles><triangle v1=\"0\" v2=\"1\" "
    "v3=\"2\"/></triangles></mesh>";

// The entries are a vector of pairs and not a map, so they enter the archive in the order the test
// lists them. The archive is closed before the path is returned, since callers read the file
// straight away.
fs::path write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  ZipWriter zip(path);
  for (const auto& [name, bytes] : entries) zip.add(name, bytes, ZipMethod::DEFLATED);
  zip.close();
  return path;
}

fs::path write_package(const fs::path& path, const std::string& model) {
  return write_zip(path, {{"_rels/.rels", rels_xml()}, {"3D/3dmodel.model", model}});
}

// The constant needs its ULL suffix: shifting a 32-bit int by 32 is undefined.
std::string read_entry(const fs::path& path, const std::string& name) {
  ZipReader zip = ZipReader::from_file(path);
  return zip.read_all(name, 1ULL << 32);
}

// Only ThreeMFError is caught, so an action that throws another type fails the test instead of
// matching by its text. When nothing is thrown the marker string comes back, and the comparison
// then shows that the refusal did not happen.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const ThreeMFError& error) {
    return error.what();
  }
  return "(no error)";
}

// The units come before the transform in the parameters but after it in the struct, so the braces
// must keep the order name, mesh, transform, units.
ThreeMFItem item_of(const std::string& name, Mesh mesh, Units units = Units::MILLIMETER,
                    Matrix4 transform = Matrix4::Identity()) {
  return {name, mesh, transform, units};
}

// Every point gets a colour of its own, so a mixed-up index shows in the comparison: point i has
// red 10 * i, green 200 and blue 255 - i, which makes point 7 (70, 200, 248). Red wraps around
// from point 26 on, which the eight points of a cube do not reach. With alpha, point 0 alone is
// translucent, enough to call for an RGBA array.
Mesh colored(Mesh mesh, bool with_alpha) {
  // Colouring a copy leaves the caller's mesh without the array.
  Mesh copy = deep_copy(mesh);
  vtkNew<vtkUnsignedCharArray> colors;
  colors->SetName("RGBA");
  // The component count has to be set before the first insert, because each inserted tuple
  // advances by that many values. Tuples are appended in point order, so tuple i belongs to point
  // i.
  colors->SetNumberOfComponents(4);
  for (vtkIdType i = 0; i < copy->GetNumberOfPoints(); ++i) {
    unsigned char alpha = with_alpha && i == 0 ? 128 : 255;
    unsigned char c[4] = {static_cast<unsigned char>(10 * i), 200, static_cast<unsigned char>(255 - i), alpha};
    colors->InsertNextTypedTuple(c);
  }
  copy->GetPointData()->AddArray(colors);
  return copy;
}

// Builds translation * rotation about Z * mirror along X, so a point is mirrored first, then
// turned, then moved. With 90 degrees and a shift of (0, 0, 7), the point (1, 0, 0) lands on (0,
// 1, 7). A mirror_x of -1 makes the determinant negative, which is what the winding tests need.
Matrix4 placement(double angle_deg, Eigen::Vector3d t, double mirror_x = 1.0) {
  Matrix4 m = Matrix4::Identity();
  const double a = angle_deg * M_PI / 180.0;
  Eigen::Matrix3d r;
  r << std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1;
  // The diagonal factor stands on the right, so it scales the columns of the rotation: -1 negates
  // the image of the X axis and leaves the other two alone. On the left it would mirror after the
  // turn instead.
  m.topLeftCorner<3, 3>() = r * Eigen::DiagonalMatrix<double, 3>(mirror_x, 1, 1);
  m.block<3, 1>(0, 3) = t;
  return m;
}

// Returns null when the mesh has no array of that name. The tests use this to tell whether a mesh
// came back with RGB or with RGBA colours.
vtkDataArray* colors_of(const Mesh& mesh, const char* name) {
  return mesh->GetPointData()->GetArray(name);
}

bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

// ---- helpers ---------------------------------------------------------------------

TEST(ThreeMFColor, ParsesAndRefuses) {
  // Each pair of hex digits is one channel, so 88 gives 8 * 16 + 8 = 136, and a missing fourth
  // pair means an alpha of 255. Surrounding blanks, upper case, a missing # and a doubled # are
  // all accepted.
  EXPECT_EQ(parse_color("#ff8800"), (Rgba{255, 136, 0, 255}));
  EXPECT_EQ(parse_color("#FF880080"), (Rgba{255, 136, 0, 128}));
  EXPECT_EQ(parse_color(" ff8800 "), (Rgba{255, 136, 0, 255}));
  EXPECT_EQ(parse_color("##00ff00"), (Rgba{0, 255, 0, 255}));
  // What is left after the # must be six or eight hex digits: the three-digit shorthand, seven
  // digits and nothing at all are refused. The message quotes the text as it was given, with its
  // #.
  for (const char* bad : {"#f80", "#ff88001", "#gg8800", "", "#"})
    EXPECT_EQ(error_of([&] { parse_color(bad); }), std::string("Invalid colour '") + bad + "'");
}

TEST(ThreeMFTransform, ParseAndFormat) {
  // A missing attribute and a blank one both mean no movement, so neither may end in the error for
  // a wrong count of numbers.
  EXPECT_EQ(parse_transform(std::nullopt), Matrix4::Identity());
  EXPECT_EQ(parse_transform(std::string_view("  ")), Matrix4::Identity());
  EXPECT_EQ(format_transform(Matrix4::Identity()), "1 0 0 0 1 0 0 0 1 0 0 0");
  // Row-vector form: the fourth row of numbers is the translation.
  Matrix4 m = parse_transform(std::string_view("0 1 0 -1 0 0 0 0 2 10 20 30"));
  // Counting from 0, number k goes to row k % 3 and column k / 3. So number 1, a 1, lands in m(1,
  // 0), number 8, a 2, in m(2, 2), and number 9, a 10, in m(0, 3). Filling the matrix row by row
  // would transpose the rotation.
  EXPECT_EQ(m(0, 3), 10);
  EXPECT_EQ(m(2, 3), 30);
  EXPECT_EQ(m(1, 0), 1);  // the X axis maps to +Y
  EXPECT_EQ(m(2, 2), 2);
  // The round trip mixes a mirrored rotation with a negative and a very small offset, so lost
  // signs or too few written digits show up.
  Matrix4 p = placement(33, {1.5, -2.25, 1e-3}, -1);
  EXPECT_TRUE(parse_transform(format_transform(p)).isApprox(p, 1e-9));
  // Exactly twelve finite numbers are needed: eleven, thirteen, a letter and nan each fail. A nan
  // has to be refused by name, since it can be parsed as a number.
  for (const char* bad : {"1 0 0 0 1 0 0 0 1 0 0", "1 0 0 0 1 0 0 0 1 0 0 0 0", "1 0 0 0 1 0 0 0 1 0 0 x",
                          "1 0 0 0 1 0 0 0 1 0 0 nan"})
    EXPECT_EQ(error_of([&] { parse_transform(std::string_view(bad)); }),
              std::string("Invalid transform '") + bad + "'");
  Matrix4 perspective = Matrix4::Identity();
  perspective(3, 0) = 0.1;
  EXPECT_EQ(error_of([&] { format_transform(perspective); }),
            "3MF can only store affine placements (no perspective)");
  perspective(3, 0) = 5e-9;  // within the tolerance
  // The corner entry is off by 1e-5 here and must still pass, together with the tiny perspective
  // term above. Rounding left by earlier matrix products should not block an export.
  perspective(3, 3) = 1.00001;
  EXPECT_NO_THROW(format_transform(perspective));
}

TEST(ThreeMFColor, VertexColorsBlendAndRoundHalfToEven) {
  TriangleArray faces(2, 3);
  faces << 0, 1, 2, 2, 1, 3;
  // Row 3 * t + k of the table is corner k of triangle t. Row 3 is therefore the first corner of
  // the second triangle, which is point 2, and row 4 is point 1. Both points also belong to the
  // red triangle, so they receive two different colours.
  ColorTable corners(6, 4);
  for (int r = 0; r < 3; ++r) corners.row(r) << 255, 0, 0, 255;
  for (int r = 3; r < 6; ++r) corners.row(r) << 0, 0, 255, 255;
  corners.row(3) << 0, 0, 254, 255;  // point 2: (255+0)/2 = 127.5 -> 128; (0+254)/2 = 127
  // The 5 is the number of points, one more than the triangles use. Point 4 has no corner to take
  // a colour from and gets the neutral 200 grey, yet it does not count as blended.
  auto [colors, blended] = vertex_colors(faces, 5, corners);
  EXPECT_EQ(blended, 2);  // points 1 and 2 lie on the border
  EXPECT_EQ(colors.row(0), (Eigen::Matrix<std::uint8_t, 1, 4>(255, 0, 0, 255)));
  EXPECT_EQ(colors.row(2), (Eigen::Matrix<std::uint8_t, 1, 4>(128, 0, 127, 255)));
  EXPECT_EQ(colors.row(3), (Eigen::Matrix<std::uint8_t, 1, 4>(0, 0, 255, 255)));
  EXPECT_EQ(colors.row(4), (Eigen::Matrix<std::uint8_t, 1, 4>(200, 200, 200, 255)));  // unused
}

TEST(ThreeMFUnits, SizeWarnings) {
  struct Case {
    double size;
    Units units;
    std::string warning;
  };
  // The limits apply to the size in millimetres whatever the item's unit: 600 cm is 6000 mm and
  // warns, while 0.05 in is 1.27 mm and does not. The message keeps the item's own unit and
  // shortens the number, so 12000 appears as 1.2e+04. The sizes 0.5 and 5000 must still pass
  // without a warning.
  const std::vector<Case> cases = {
      {0.2, Units::MILLIMETER,
       "The model is only 0.2 mm across. If it should be bigger, it was probably saved with the "
       "wrong unit; use Transform \u2192 Units to fix it."},
      {12000, Units::MILLIMETER,
       "The model is 1.2e+04 mm across. If it should be smaller, it was probably saved with the "
       "wrong unit; use Transform \u2192 Units to fix it."},
      {0.5, Units::MILLIMETER, ""},
      {5000, Units::MILLIMETER, ""},
      {600, Units::CENTIMETER,
       "The model is 600 cm across. If it should be smaller, it was probably saved with the "
       "wrong unit; use Transform \u2192 Units to fix it."},
      {0.05, Units::INCH, ""},
  };
  for (const auto& c : cases) {
    auto warnings = unit_warnings({item_of("a", tovrik::testing::closed_cube(c.size), c.units)});
    if (c.warning.empty())
      EXPECT_TRUE(warnings.empty()) << c.size;
    else
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
  }
  // The size is that of the placed points of all items together.
  Matrix4 far = Matrix4::Identity();
  // Each cube is only 1 mm across and would raise no warning by itself. Placed 6000 apart they
  // span 0 to 6001 along X, which is printed as 6e+03.
  far(0, 3) = 6000;
  auto warnings = unit_warnings({item_of("a", tovrik::testing::closed_cube(1)),
                                 item_of("b", tovrik::testing::closed_cube(1), Units::MILLIMETER, far)});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("6e+03 mm"), std::string::npos);
}

// ---- writing -----------------------------------------------------------------------

TEST_F(ThreeMF, WritesThePackageLayout) {
  Mesh cube = colored(tovrik::testing::closed_cube(), false);
  // The name holds the characters that XML needs escaped, and the directory sub does not exist
  // yet, so the writer has to create it. The extension is added when it is missing: model becomes
  // model.3mf and scan.stl becomes scan.stl.3mf, while UP.3MF already counts as having it.
  fs::path written = write_3mf(dir / "sub" / "model", {item_of("A & <B> \"c\"", cube)}, Units::CENTIMETER);
  EXPECT_EQ(written, dir / "sub" / "model.3mf");
  EXPECT_EQ(write_3mf(dir / "scan.stl", {item_of("a", cube)}, Units::MILLIMETER), dir / "scan.stl.3mf");
  EXPECT_EQ(write_3mf(dir / "UP.3MF", {item_of("a", cube)}, Units::MILLIMETER), dir / "UP.3MF");

  ZipReader zip = ZipReader::from_file(written);
  ASSERT_EQ(zip.entries().size(), 3u);
  EXPECT_EQ(zip.entries()[0].name, "[Content_Types].xml");
  EXPECT_EQ(zip.entries()[1].name, "_rels/.rels");
  EXPECT_EQ(zip.entries()[2].name, "3D/3dmodel.model");
  for (const auto& entry : zip.entries()) EXPECT_EQ(entry.method, ZipMethod::DEFLATED);
  EXPECT_EQ(zip.read_all(0, 1 << 20),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
            "  <Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
            "  <Default Extension=\"model\" ContentType=\"application/vnd.ms-package.3dmanufacturing-3dmodel+xml\"/>\n"
            "</Types>\n");
  EXPECT_EQ(zip.read_all(1, 1 << 20),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
            "  <Relationship Target=\"/3D/3dmodel.model\" Id=\"rel0\" "
            "Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/>\n"
            "</Relationships>\n");
  std::string model = zip.read_all(2, 1 << 20);
  std::vector<std::string> lines;
  std::istringstream in(model);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // getline drops line ends, so the final newline can only be checked on the whole text. The line
  // count is asserted because the fixed indices below would otherwise run past the end of the
  // vector.
  ASSERT_EQ(model.back(), '\n');
  ASSERT_EQ(lines.size(), 33u);
  EXPECT_EQ(lines[0], "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  EXPECT_EQ(lines[1], std::string("<model unit=\"centimeter\" xml:lang=\"en-US\" xmlns=\"") + CORE +
                          "\" xmlns:m=\"" + MATERIAL + "\">");
  EXPECT_EQ(lines[2], "<metadata name=\"Application\">Tovrik</metadata>");
  EXPECT_EQ(lines[3], "<resources>");
  // rfind with position 0 can only match at the very start, so this is a prefix test. Point 0 is
  // (0, 200, 255), written 00C8FF, and point 1 is (10, 200, 254), written 0AC8FE. The alpha pair
  // is left out for these opaque colours.
  EXPECT_EQ(lines[4].rfind("<m:colorgroup id=\"2\"><m:color color=\"#00C8FF\"/><m:color color=\"#0AC8FE\"/>", 0), 0u);
  const std::string last = "<m:color color=\"#46C8F8\"/></m:colorgroup>";
  EXPECT_EQ(lines[4].substr(lines[4].size() - last.size()), last);
  EXPECT_EQ(lines[5], "<object id=\"1\" type=\"model\" name=\"A &amp; &lt;B&gt; &quot;c&quot;\" pid=\"2\" "
                      "pindex=\"0\"><mesh><vertices>");
  EXPECT_EQ(lines[6], "<vertex x=\"0\" y=\"0\" z=\"0\"/>");
  EXPECT_EQ(lines[12], "<vertex x=\"0.1\" y=\"0.1\" z=\"0.1\"/>");  // 1 mm in cm, not 0.100000001
  EXPECT_EQ(lines[14], "</vertices><triangles>");
  // The colour group has one entry per point here, in point order, so p1 to p3 repeat v1 to v3.
  // The closing match on 46C8F8 above is point 7, the last entry.
  EXPECT_EQ(lines[15], "<triangle v1=\"0\" v2=\"2\" v3=\"1\" pid=\"2\" p1=\"0\" p2=\"2\" p3=\"1\"/>");
  EXPECT_EQ(lines[27], "</triangles></mesh></object>");
  EXPECT_EQ(lines[28], "</resources>");
  EXPECT_EQ(lines[29], "<build>");
  EXPECT_EQ(lines[30], "<item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 0 0 0\"/>");
  EXPECT_EQ(lines[31], "</build>");
  EXPECT_EQ(lines[32], "</model>");
}

TEST_F(ThreeMF, WriteRefusals) {
  EXPECT_EQ(error_of([&] { write_3mf(dir / "a.3mf", {}, Units::MILLIMETER); }), "There is nothing to export");
  EXPECT_EQ(error_of([&] { write_3mf(dir / "a.3mf", {item_of("Empty", empty_mesh())}, Units::MILLIMETER); }),
            "'Empty' has no triangles");
  Matrix4 perspective = Matrix4::Identity();
  perspective(3, 2) = 1;
  // A refused write leaves the previous file as it was.
  fs::path target = write_3mf(dir / "a.3mf", {item_of("a", tovrik::testing::closed_cube())}, Units::MILLIMETER);
  const auto before = fs::file_size(target);
  // The first item is fine and the second one fails, so the refusal comes with part of the work
  // possibly done. The old file must survive that as well, not just a refusal of the first item.
  EXPECT_EQ(error_of([&] {
              write_3mf(target, {item_of("a", tovrik::testing::closed_cube()),
                                 item_of("b", tovrik::testing::open_cube(), Units::MILLIMETER, perspective)},
                        Units::MILLIMETER);
            }),
            "3MF can only store affine placements (no perspective)");
  EXPECT_EQ(fs::file_size(target), before);
  // Exactly one entry may remain in the directory: the finished a.3mf, with no partial or
  // temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(ThreeMF, RoundTripKeepsUnitsPlacementsNamesWindingAndColours) {
  for (Units units : {Units::MILLIMETER, Units::CENTIMETER, Units::METER, Units::INCH}) {
    // An edge of 1/3 has no finite decimal form, so the comparison further down depends on how
    // many digits the writer puts out.
    Mesh cube = colored(tovrik::testing::closed_cube(1.0 / 3.0), false);
    Mesh open = colored(tovrik::testing::open_cube(), true);
    Matrix4 p = placement(30, {1.0 / 7.0, 0.5, -0.3});
    Matrix4 q = placement(-75, {0.4, 0.25, 0}, -1);  // mirrored
    // Items and file share one unit here, so nothing is rescaled and both points and transforms
    // can be compared directly with the originals.
    fs::path path = write_3mf(dir / "round.3mf", {item_of("Cube", cube, units, p), item_of("Open", open, units, q)}, units);
    ThreeMFImport back = read_3mf(path);
    ASSERT_EQ(back.items.size(), 2u);
    EXPECT_EQ(back.unit, TO_3MF(units));
    const std::vector<Mesh> originals = {cube, open};
    const std::vector<Matrix4> placements = {p, q};
    for (int i = 0; i < 2; ++i) {
      const ThreeMFItem& item = back.items[i];
      EXPECT_EQ(item.name, i == 0 ? "Cube" : "Open");
      EXPECT_EQ(item.units, units);
      EXPECT_TRUE(item.transform.isApprox(placements[i], 1e-8));
      MeshBuffers want = to_buffers(originals[i]), got = to_buffers(item.mesh);
      EXPECT_TRUE(got.points.isApprox(want.points, 1e-8));
      EXPECT_EQ(got.triangles, want.triangles);  // winding restored, also for the open mirrored mesh
    }
    // An opaque mesh comes back with a three-component RGB array and no RGBA one. The open mesh
    // has one translucent point, and that alone turns its whole array into RGBA.
    EXPECT_NE(colors_of(back.items[0].mesh, "RGB"), nullptr);
    EXPECT_EQ(colors_of(back.items[0].mesh, "RGBA"), nullptr);
    ASSERT_NE(colors_of(back.items[1].mesh, "RGBA"), nullptr);
    EXPECT_EQ(colors_of(back.items[1].mesh, "RGBA")->GetComponent(0, 3), 128);
    // These values follow from colored: point 3 has red 30, and point 7 has blue 255 - 7 = 248.
    // They also show that points keep their order through the file.
    EXPECT_EQ(colors_of(back.items[1].mesh, "RGBA")->GetComponent(3, 0), 30);
    EXPECT_EQ(colors_of(back.items[0].mesh, "RGB")->GetComponent(7, 2), 248);
    // The open cube warns; nothing else does.
    EXPECT_EQ(back.warnings, std::vector<std::string>{
        "'Open' is not a closed, consistently oriented solid, as 3MF requires; check it with Repair."});
  }
}

// An inch is 25.4 mm, and both the points and the offset must be scaled by it: the unit cube grows
// to 25.4 and the shift of 2 becomes 50.8. Scaling just one of them would leave the part in the
// wrong place or at the wrong size.
TEST_F(ThreeMF, WritingConvertsEveryItemIntoTheFileUnit) {
  Matrix4 t = Matrix4::Identity();
  t(0, 3) = 2;
  fs::path path = write_3mf(dir / "mixed.3mf",
                            {item_of("mm", tovrik::testing::closed_cube(1), Units::MILLIMETER, t),
                             item_of("in", tovrik::testing::closed_cube(1), Units::INCH, t)},
                            Units::MILLIMETER);
  ThreeMFImport back = read_3mf(path);
  ASSERT_EQ(back.items.size(), 2u);
  EXPECT_EQ(back.items[1].units, Units::MILLIMETER);
  EXPECT_DOUBLE_EQ(back.items[0].transform(0, 3), 2);
  EXPECT_DOUBLE_EQ(back.items[1].transform(0, 3), 50.8);
  EXPECT_DOUBLE_EQ(to_buffers(back.items[1].mesh).points.maxCoeff(), 25.4);
}

TEST_F(ThreeMF, MirroredItemsAreWrittenReversed) {
  Matrix4 mirror = placement(0, {0, 0, 0}, -1);
  fs::path path = write_3mf(dir / "m.3mf", {item_of("a", tovrik::testing::closed_cube(), Units::MILLIMETER, mirror)},
                            Units::MILLIMETER);
  std::string model = read_entry(path, "3D/3dmodel.model");
  // The unmirrored cube begins with 0 2 1, so the reversed triangle reads 1 2 0. A mirror turns a
  // surface inside out; reversing the corners cancels this, and the placed solid faces outward. No
  // pid appears because the cube has no colours.
  EXPECT_NE(model.find("<triangle v1=\"1\" v2=\"2\" v3=\"0\"/>"), std::string::npos);
}

// ---- reading -----------------------------------------------------------------------

TEST_F(ThreeMF, ReadsUnits) {
  struct Case {
    std::string attr;
    Units units;
    double scale;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"unit=\"micron\"", Units::MILLIMETER, 0.001, "The file is in microns; it was converted to mm."},
      {"unit=\"foot\"", Units::INCH, 12, "The file is in feet; it was converted to in."},
      {"", Units::MILLIMETER, 1, ""},
      {"unit=\"centimeter\"", Units::CENTIMETER, 1, ""},
      {"unit=\"meter\"", Units::METER, 1, ""},
      {"unit=\"inch\"", Units::INCH, 1, ""},
  };
  // The edge of 20000 keeps even the micron case at 20 mm. The points and the shift of 10 must
  // share one factor, so in feet the shift becomes 120 in.
  for (const auto& c : cases) {
    fs::path path = write_package(
        dir / "u.3mf", model_xml(object_xml("1", cube_mesh_xml(20000)),
                                 "<item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 10 0 0\"/>", c.attr));
    ThreeMFImport read = read_3mf(path);
    ASSERT_EQ(read.items.size(), 1u) << c.attr;
    EXPECT_EQ(read.items[0].units, c.units);
    EXPECT_DOUBLE_EQ(to_buffers(read.items[0].mesh).points.maxCoeff(), 20000 * c.scale);
    EXPECT_DOUBLE_EQ(read.items[0].transform(0, 3), 10 * c.scale);
    // For a case without a warning the search is for an empty string, so this line checks that no
    // blank entry got into the list. For the others it checks that the conversion is reported, and
    // the next line that it comes first.
    EXPECT_EQ(!c.warning.empty(), contains(read.warnings, c.warning)) << c.attr;
    if (!c.warning.empty()) EXPECT_EQ(read.warnings[0], c.warning);
  }
  fs::path path = write_package(dir / "y.3mf", model_xml(object_xml("1", ONE_TRIANGLE), "<item objectid=\"1\"/>",
                                                         "unit=\"yard\""));
  EXPECT_EQ(error_of([&] { read_3mf(path); }), "Unknown unit 'yard' in the file");
}

TEST_F(ThreeMF, NamesAreDeduplicatedAndDefaulted) {
  fs::path path = write_package(
      dir / "bracket.3mf",
      model_xml(object_xml("1", ONE_TRIANGLE, " name=\"Part\"") + object_xml("2", ONE_TRIANGLE) +
                    object_xml("3", "<mesh><vertices/><triangles/></mesh>"),
                "<item objectid=\"1\"/><item objectid=\"2\"/><item objectid=\"3\"/><item objectid=\"1\"/>"
                "<item objectid=\"1\"/>"));
  ThreeMFImport read = read_3mf(path);
  std::vector<std::string> names;
  for (const auto& item : read.items) names.push_back(item.name);
  // The second object has no name and takes the file's stem with a 2 appended. The empty object 3
  // yields no item. Repeated use of object 1 is numbered from (2) on, so every item ends up with a
  // name of its own.
  EXPECT_EQ(names, (std::vector<std::string>{"Part", "bracket 2", "Part (2)", "Part (3)"}));
  EXPECT_TRUE(contains(read.warnings, "Object 3 is empty and was skipped."));
}

TEST_F(ThreeMF, MirroringBuildItemsFlipOnlyWhatIsNotOutward) {
  const std::string mirror = " transform=\"-1 0 0 0 1 0 0 0 1 0 0 0\"";
  // Closed and already outward: kept. Closed and inward (as write_3mf writes it): flipped.
  // Open: flipped, since it cannot be known to face outward.
  fs::path path = write_package(
      dir / "m.3mf", model_xml(object_xml("1", cube_mesh_xml(1, false)) + object_xml("2", cube_mesh_xml(1, true)) +
                                   object_xml("3", ONE_TRIANGLE),
                               "<item objectid=\"1\"" + mirror + "/><item objectid=\"2\"" + mirror +
                                   "/><item objectid=\"3\"" + mirror + "/>"));
  ThreeMFImport read = read_3mf(path);
  ASSERT_EQ(read.items.size(), 3u);
  MeshBuffers cube = to_buffers(tovrik::testing::closed_cube());
  // The transform stays on the item, so the triangles are compared in the object's own
  // coordinates. The outward cube comes back unchanged, and the inward one is reversed into
  // exactly the same triangles, so both end up facing outward before the mirror is applied.
  EXPECT_EQ(to_buffers(read.items[0].mesh).triangles, cube.triangles);
  EXPECT_EQ(to_buffers(read.items[1].mesh).triangles, cube.triangles);
  // The reader reverses 0 1 2 to 2 1 0. This undoes the reversal write_3mf applies to mirrored
  // items, which is how an open mesh gets its winding back in the round trip.
  EXPECT_EQ(to_buffers(read.items[2].mesh).triangles, (TriangleArray(1, 3) << 2, 1, 0).finished());
}

TEST_F(ThreeMF, ComponentsAreJoinedAndPlaced) {
  const std::string mirror = "-1 0 0 0 1 0 0 0 1 0 0 0";
  // Object 3: a cube shifted by 5 along X, the same cube under a mirror and an open
  // triangle under a mirror.
  fs::path path = write_package(
      dir / "c.3mf",
      model_xml(object_xml("1", cube_mesh_xml(1, false)) + object_xml("2", ONE_TRIANGLE) +
                    object_xml("3", "<components><component objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 5 0 0\"/>"
                                    "<component objectid=\"1\" transform=\"" + mirror + "\"/>"
                                    "<component objectid=\"2\" transform=\"" + mirror + "\"/></components>"),
                "<item objectid=\"3\"/>"));
  ThreeMFImport read = read_3mf(path);
  ASSERT_EQ(read.items.size(), 1u);
  MeshBuffers b = to_buffers(read.items[0].mesh);
  // The parts are appended in component order without merging points: cube points 0 to 7, mirrored
  // cube 8 to 15, triangle 16 to 18. The triangle rows follow in the same order, so the single one
  // is row 24.
  ASSERT_EQ(b.points.rows(), 8 + 8 + 3);
  ASSERT_EQ(b.triangles.rows(), 12 + 12 + 1);
  // Component transforms are applied to the points themselves, unlike the transform of a build
  // item. The shifted cube reaches from 5 to 6 along X and the mirrored parts from -1 to 0, which
  // gives the two extremes.
  EXPECT_DOUBLE_EQ(b.points.col(0).maxCoeff(), 6);
  EXPECT_DOUBLE_EQ(b.points.col(0).minCoeff(), -1);
  MeshBuffers cube = to_buffers(tovrik::testing::closed_cube());
  EXPECT_EQ(b.triangles.topRows(12), cube.triangles);
  // The mirrored outward cube faces inward once mapped: flipped back out.
  TriangleArray flipped = cube.triangles;
  // Reversing swaps the outer corners and keeps the middle one. Adding 8 below moves the indices
  // past the points of the first cube.
  flipped.col(0).swap(flipped.col(2));
  EXPECT_EQ(b.triangles.middleRows(12, 12), (flipped.array() + 8).matrix());
  // The open part under a mirror is not known to face inward: kept.
  EXPECT_EQ(b.triangles.row(24), (Eigen::Matrix<std::int64_t, 1, 3>(16, 17, 18)));
}

TEST_F(ThreeMF, ComponentDepthIsLimited) {
  // Object 0 is the mesh and object i holds nothing but object i - 1, so building the top object
  // passes through that many component levels. Each call overwrites chain.3mf, so one chain has to
  // be read before the next is made.
  auto chain = [&](int levels) {
    std::string resources = object_xml("0", ONE_TRIANGLE);
    for (int i = 1; i <= levels; ++i)
      resources += object_xml(std::to_string(i), "<components><component objectid=\"" +
                                                     std::to_string(i - 1) + "\"/></components>");
    return write_package(dir / "chain.3mf",
                         model_xml(resources, "<item objectid=\"" + std::to_string(levels) + "\"/>"));
  };
  ThreeMFImport read = read_3mf(chain(32));
  EXPECT_EQ(read.items.size(), 1u);
  // 32 levels are accepted and 33 are not, and the message is the same as for an object that
  // contains itself. A very deep chain without any loop is thus reported as one.
  EXPECT_EQ(error_of([&] { read_3mf(chain(33)); }), "Components refer to each other in a loop");
  fs::path self = write_package(
      dir / "self.3mf",
      model_xml(object_xml("1", "<components><component objectid=\"1\"/></components>"), "<item objectid=\"1\"/>"));
  EXPECT_EQ(error_of([&] { read_3mf(self); }), "Components refer to each other in a loop");
}

TEST_F(ThreeMF, SharedSubassembliesAreCheckedOnceAndBounded) {
  // Each level uses the one below twice: 2^32 copies of one triangle if expanded.
  std::string resources = object_xml("0", ONE_TRIANGLE);
  // Object i stands for 2^i triangles. 2^25 is about 33.6 million and still within the limit,
  // while 2^26 is about 67.1 million and beyond it. The refusal has to come from counting, because
  // joining 2^32 copies would exhaust memory first.
  for (int i = 1; i <= 32; ++i) {
    std::string below = std::to_string(i - 1);
    resources += object_xml(std::to_string(i), "<components><component objectid=\"" + below +
                                                   "\"/><component objectid=\"" + below + "\"/></components>");
  }
  fs::path path = write_package(dir / "wide.3mf", model_xml(resources, "<item objectid=\"32\"/>"));
  EXPECT_EQ(error_of([&] { read_3mf(path); }), "A mesh has more than 50,000,000 triangles");
  // 2^10 copies are fine and share one parsed mesh.
  fs::path small = write_package(dir / "ok.3mf", model_xml(resources, "<item objectid=\"10\"/>"));
  // The file holds the same 33 objects, but only object 10 is built, so the larger ones above it
  // do not count towards the limit. The result has 2^10 = 1024 triangles.
  EXPECT_EQ(to_buffers(read_3mf(small).items[0].mesh).triangles.rows(), 1024);
}

TEST_F(ThreeMF, TriangleColoursBecomeVertexColours) {
  const std::string groups =
      "<m:colorgroup id=\"5\"><m:color color=\"#FF0000\"/><m:color color=\"#0000FF\"/></m:colorgroup>"
      "<basematerials id=\"6\"><base name=\"g\" displaycolor=\"#00FF0080\"/></basematerials>";
  const std::string quad =
      "<mesh><vertices><vertex x=\"0\" y=\"0\" z=\"0\"/><vertex x=\"1\" y=\"0\" z=\"0\"/>"
      "<vertex x=\"1\" y=\"1\" z=\"0\"/><vertex x=\"0\" y=\"1\" z=\"0\"/><vertex x=\"2\" y=\"0\" z=\"0\"/>"
      "<vertex x=\"3\" y=\"0\" z=\"0\"/><vertex x=\"3\" y=\"1\" z=\"0\"/></vertices><triangles>"
      "<triangle v1=\"0\" v2=\"1\" v3=\"2\"/>"                           // object default: red
      "<triangle v1=\"0\" v2=\"2\" v3=\"3\" p1=\"1\"/>"                  // blue
      "<triangle v1=\"4\" v2=\"5\" v3=\"6\" pid=\"99\"/>"                // no such resource: grey
      "</triangles></mesh>";
  fs::path path = write_package(dir / "col.3mf",
                                model_xml(groups + object_xml("1", quad, " name=\"Q\" pid=\"5\" pindex=\"0\""),
                                          "<item objectid=\"1\"/>"));
  ThreeMFImport read = read_3mf(path);
  vtkDataArray* rgb = colors_of(read.items[0].mesh, "RGB");
  ASSERT_NE(rgb, nullptr);
  // Points 0 and 2 are shared by the red and the blue triangle, which makes the two blended
  // vertices of the warning. Each mixed channel is 255 / 2 = 127.5 and rounds to 128. Point 3 is
  // pure blue although its triangle gives only p1, so the missing p3 follows p1.
  auto color = [&](int p) {
    return std::array<double, 3>{rgb->GetComponent(p, 0), rgb->GetComponent(p, 1), rgb->GetComponent(p, 2)};
  };
  EXPECT_EQ(color(1), (std::array<double, 3>{255, 0, 0}));
  EXPECT_EQ(color(3), (std::array<double, 3>{0, 0, 255}));
  EXPECT_EQ(color(0), (std::array<double, 3>{128, 0, 128}));  // the border: purple
  EXPECT_EQ(color(5), (std::array<double, 3>{200, 200, 200}));
  EXPECT_TRUE(contains(read.warnings, "'Q' is coloured per triangle; Tovrik keeps one colour per vertex, "
                                      "so 2 vertices on colour borders were blended."));

  // Base materials with transparency give RGBA; a triangle's own pid overrides the object's.
  fs::path base = write_package(
      dir / "base.3mf",
      model_xml(groups + object_xml("1", "<mesh><vertices><vertex x=\"0\" y=\"0\" z=\"0\"/><vertex x=\"1\" y=\"0\" "
                                         "z=\"0\"/><vertex x=\"0\" y=\"1\" z=\"0\"/></vertices><triangles>"
                                         "<triangle v1=\"0\" v2=\"1\" v3=\"2\" pid=\"6\"/></triangles></mesh>",
                                    " pid=\"5\" pindex=\"1\""),
                "<item objectid=\"1\"/>"));
  ThreeMFImport based = read_3mf(base);
  vtkDataArray* rgba = colors_of(based.items[0].mesh, "RGBA");
  ASSERT_NE(rgba, nullptr);
  // The object's default index is 1, but group 6 has a single entry. A triangle that names its own
  // pid without an index therefore takes entry 0; using the object's index would point at a colour
  // that does not exist.
  EXPECT_EQ(rgba->GetComponent(0, 1), 255);
  EXPECT_EQ(rgba->GetComponent(0, 3), 128);
}

TEST_F(ThreeMF, TexturesAreReportedAndPlainColoursRead) {
  fs::path path = write_package(
      dir / "t.3mf",
      model_xml("<m:texture2d id=\"7\" path=\"/3D/Textures/a.png\" contenttype=\"image/png\"/>"
                "<m:texture2dgroup id=\"8\" texid=\"7\"><m:tex2coord u=\"0\" v=\"0\"/></m:texture2dgroup>"
                "<m:colorgroup id=\"5\"><m:color color=\"#FF0000\"/></m:colorgroup>" +
                    object_xml("1", ONE_TRIANGLE, " pid=\"5\""),
                "<item objectid=\"1\"/>"));
  ThreeMFImport read = read_3mf(path);
  // No triangle uses the texture group, so its presence alone causes the warning. The object gives
  // a pid without a pindex, and colour 0 is taken.
  EXPECT_EQ(read.warnings[0], "Textures and composite materials in the file are not imported; plain colours are.");
  EXPECT_NE(colors_of(read.items[0].mesh, "RGB"), nullptr);
}

TEST_F(ThreeMF, ModelPartIsFoundThroughTheRelationships) {
  const std::string model = model_xml(object_xml("1", ONE_TRIANGLE), "<item objectid=\"1\"/>");
  // The doubled slash must resolve to the entry other/part.model, so more than one leading slash
  // is dropped.
  write_zip(dir / "r.3mf", {{"_rels/.rels", rels_xml("//other/part.model")}, {"other/part.model", model}});
  EXPECT_EQ(read_3mf(dir / "r.3mf").items.size(), 1u);
  // Relationships that are not XML fall back to the usual name.
  write_zip(dir / "f.3mf", {{"_rels/.rels", "<oops"}, {"3D/3dmodel.model", model}});
  EXPECT_EQ(read_3mf(dir / "f.3mf").items.size(), 1u);
  // The relationships are readable here and name a part that is absent. That is an error even
  // though the usual model part is there: the fallback is for relationships that cannot be parsed,
  // not for a wrong target.
  write_zip(dir / "n.3mf", {{"_rels/.rels", rels_xml("/elsewhere.model")}, {"3D/3dmodel.model", model}});
  EXPECT_EQ(error_of([&] { read_3mf(dir / "n.3mf"); }), "The model part 'elsewhere.model' is missing");
  write_zip(dir / "e.3mf", {{"readme.txt", "hello"}});
  EXPECT_EQ(error_of([&] { read_3mf(dir / "e.3mf"); }), "The file has no 3D model part");
}

TEST_F(ThreeMF, RefusalsNameTheProblem) {
  const std::string item = "<item objectid=\"1\"/>";
  struct Case {
    std::string model;
    std::string error;
  };
  // Leaves the triangles element open, so each case adds its own triangle and closing tags. With
  // three vertices the valid indices are 0 to 2, which makes 3 the first one out of range.
  const std::string tri_prefix =
      "<mesh><vertices><vertex x=\"0\" y=\"0\" z=\"0\"/><vertex x=\"1\" y=\"0\" z=\"0\"/>"
      "<vertex x=\"0\" y=\"1\" z=\"0\"/></vertices><triangles>";
  // The group has a single colour, so index 1 is already out of range.
  const std::string group = "<m:colorgroup id=\"5\"><m:color color=\"#FF0000\"/></m:colorgroup>";
  // Text that is no whole number, such as 1.5, makes a triangle invalid, while -1 and a number too
  // long for any integer type count as a vertex that does not exist. A coordinate of inf can be
  // read as a number and is refused by a later message than the letter a. The colour red is
  // refused even though no triangle uses its group.
  const std::vector<Case> cases = {
      {"<model", "The model is not valid XML (unclosed token: line 1, column 0)"},
      {std::string("<model xmlns=\"urn:other\"><resources/><build/></model>"), "The model part is not a 3MF core model"},
      {std::string("<model xmlns=\"") + CORE + "\"><resources/></model>", "The model has no resources or no build"},
      {model_xml("", "<item objectid=\"1\" xmlns:p=\"urn:p\" p:path=\"/3D/other.model\"/>"),
       "Build items in other model files (the Production extension) are not supported"},
      {model_xml(object_xml("1", "<components><component objectid=\"2\" xmlns:p=\"urn:p\" p:path=\"/x\"/></components>"), item),
       "Components in other model files (the Production extension) are not supported"},
      {model_xml(object_xml("1", ONE_TRIANGLE), "<item objectid=\"4\"/>"),
       "An item refers to object 4, which does not exist"},
      {model_xml(object_xml("1", "<components><component objectid=\"9\"/></components>"), item),
       "An item refers to object 9, which does not exist"},
      {model_xml(object_xml("1", ""), item), "Object 1 has neither a mesh nor components"},
      {model_xml(object_xml("1", "<mesh><vertices/></mesh>"), item), "A mesh object has no vertices or triangles"},
      {model_xml(object_xml("1", tri_prefix + "<triangle v1=\"0\" v2=\"1\"/></triangles></mesh>"), item),
       "A mesh object has an invalid vertex or triangle"},
      {model_xml(object_xml("1", tri_prefix + "<triangle v1=\"0\" v2=\"1\" v3=\"1.5\"/></triangles></mesh>"), item),
       "A mesh object has an invalid vertex or triangle"},
      {model_xml(object_xml("1", "<mesh><vertices><vertex x=\"a\" y=\"0\" z=\"0\"/></vertices><triangles/></mesh>"), item),
       "A mesh object has an invalid vertex or triangle"},
      {model_xml(object_xml("1", "<mesh><vertices><vertex x=\"inf\" y=\"0\" z=\"0\"/><vertex x=\"1\" y=\"0\" z=\"0\"/>"
                                 "<vertex x=\"0\" y=\"1\" z=\"0\"/></vertices><triangles><triangle v1=\"0\" v2=\"1\" "
                                 "v3=\"2\"/></triangles></mesh>"), item),
       "A mesh has vertices with invalid coordinates"},
      {model_xml(object_xml("1", tri_prefix + "<triangle v1=\"0\" v2=\"1\" v3=\"3\"/></triangles></mesh>"), item),
       "A triangle refers to a vertex that does not exist"},
      {model_xml(object_xml("1", tri_prefix + "<triangle v1=\"0\" v2=\"1\" v3=\"-1\"/></triangles></mesh>"), item),
       "A triangle refers to a vertex that does not exist"},
      {model_xml(object_xml("1", tri_prefix + "<triangle v1=\"0\" v2=\"1\" v3=\"99999999999999999999999\"/></triangles></mesh>"), item),
       "A triangle refers to a vertex that does not exist"},
      {model_xml(group + object_xml("1", tri_prefix + "<triangle v1=\"0\" v2=\"1\" v3=\"2\" pid=\"5\" p1=\"x\"/></triangles></mesh>"), item),
       "A triangle has an invalid colour index"},
      {model_xml(group + object_xml("1", tri_prefix + "<triangle v1=\"0\" v2=\"1\" v3=\"2\" pid=\"5\" p2=\"1\"/></triangles></mesh>"), item),
       "A triangle refers to a colour that does not exist"},
      {model_xml(group + object_xml("1", ONE_TRIANGLE, " pid=\"5\" pindex=\"9999999999999999999999\""), item),
       "A triangle refers to a colour that does not exist"},
      {model_xml("<m:colorgroup id=\"5\"><m:color color=\"#FF0000\"/><m:color color=\"red\"/></m:colorgroup>" +
                     object_xml("1", ONE_TRIANGLE), item),
       "Invalid colour 'red'"},
      {model_xml(object_xml("1", ONE_TRIANGLE), "<item objectid=\"1\" transform=\"1 0 0\"/>"),
       "Invalid transform '1 0 0'"},
      {model_xml(object_xml("1", "<mesh><vertices/><triangles/></mesh>"), item), "case.3mf has nothing to build"},
      {model_xml("", ""), "case.3mf has nothing to build"},
  };
  for (const auto& c : cases) {
    // The name is the same for all cases because some of the expected messages contain it.
    fs::path path = write_package(dir / "case.3mf", c.model);
    EXPECT_EQ(error_of([&] { read_3mf(path); }), c.error) << c.model;
  }
}

TEST_F(ThreeMF, FileLevelRefusals) {
  EXPECT_EQ(error_of([&] { read_3mf(dir / "none.3mf"); }), "File not found: " + (dir / "none.3mf").string());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(dir / "text.3mf") << "solid cube\nendsolid\n";
  EXPECT_EQ(error_of([&] { read_3mf(dir / "text.3mf"); }), "text.3mf is not a 3MF file (it is not a ZIP package)");
  fs::create_directories(dir / "folder.3mf");
  // The text in the brackets comes with the particular failure, so only the part before it is
  // compared.
  EXPECT_EQ(error_of([&] { read_3mf(dir / "folder.3mf"); }).rfind("folder.3mf cannot be read (", 0), 0u);
}

TEST_F(ThreeMF, EntityDeclarationsAreRefusedNotExpanded) {
  // "Billion laughs": nine levels of ten references each.
  std::string dtd = "<!DOCTYPE model [<!ENTITY l0 \"ha\">";
  // Each entity repeats the one before it ten times, so l9 would expand to 10^9 copies of the two
  // letters, about 2 GB. The name attribute refers to l9, so a parser that expanded entities would
  // have to build all of it.
  for (int i = 1; i < 10; ++i) {
    dtd += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) dtd += "&l" + std::to_string(i - 1) + ";";
    dtd += "\">";
  }
  dtd += "]>\n";
  std::string model = model_xml(object_xml("1", ONE_TRIANGLE, " name=\"&l9;\""), "<item objectid=\"1\"/>");
  model.insert(model.find('\n') + 1, dtd);
  fs::path path = write_package(dir / "laughs.3mf", model);
  EXPECT_EQ(error_of([&] { read_3mf(path); }),
            "The model is not valid XML (entity declarations are not allowed: line 2)");
  // An external entity is never fetched either: its declaration is refused.
  std::string external = model_xml(object_xml("1", ONE_TRIANGLE, " name=\"&x;\""), "<item objectid=\"1\"/>");
  external.insert(external.find('\n') + 1, "<!DOCTYPE model [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n");
  fs::path ext = write_package(dir / "ext.3mf", external);
  EXPECT_EQ(error_of([&] { read_3mf(ext); }).rfind("The model is not valid XML (entity declarations", 0), 0u);
}

// ---- hostile packages ---------------------------------------------------------------

namespace {

using tovrik::testing::raw_zip;
using tovrik::testing::RawEntry;
using tovrik::testing::repeated_deflate;
using tovrik::testing::stored_entry;

// Binary mode keeps the bytes as they are, where text mode may translate line ends on some
// platforms. The stream is closed before the path is returned.
fs::path save(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

}  // namespace

TEST_F(ThreeMF, ZipBombIsRefusedBeforeInflating) {
  // Five entries of 1 GiB of blanks each, about 1 MB apiece in the archive.
  const std::string unit(1 << 20, ' ');
  std::uint32_t crc = 0;
  // 1024 repeats of 1 MiB give the 1 GiB that each entry declares, so the sizes here are honest.
  // The four pad entries are not part of the model; they raise the declared total to 5 GiB.
  const std::string data = repeated_deflate(unit, 1024, crc);
  std::vector<RawEntry> entries = {stored_entry("_rels/.rels", rels_xml())};
  for (int i = 0; i < 5; ++i)
    entries.push_back({i == 0 ? "3D/3dmodel.model" : "3D/pad" + std::to_string(i), data, crc, 1u << 30, 8});
  fs::path path = save(dir / "bomb.3mf", raw_zip(entries));
  EXPECT_LT(fs::file_size(path), 8u << 20);
  EXPECT_EQ(error_of([&] { read_3mf(path); }), "bomb.3mf is too large to read safely");
}

TEST_F(ThreeMF, EntryLargerThanItsDeclaredSizeIsDamage) {
  // The model inflates to 1 MiB of blanks but claims 1,000 bytes.
  std::uint32_t crc = 0;
  // The data really inflates to 65,536 * 16 = 1,048,576 bytes, about a thousand times the size
  // claimed below. The reader must stop and report damage instead of growing its buffer to fit.
  const std::string data = repeated_deflate(std::string(1 << 16, ' '), 16, crc);
  fs::path path = save(dir / "lie.3mf", raw_zip({stored_entry("_rels/.rels", rels_xml()),
                                                  {"3D/3dmodel.model", data, crc, 1000, 8}}));
  EXPECT_EQ(error_of([&] { read_3mf(path); }).rfind("lie.3mf is damaged and cannot be read (", 0), 0u);
}

TEST_F(ThreeMF, BillionDeclaredVerticesInOneKilobyte) {
  // A 1 KB file whose model claims 4,000,000,000 bytes (10^9 vertex rows would need
  // more still): the claim exceeds what its compressed bytes can hold, so it is
  // refused before anything is inflated.
  std::string rows;
  for (int i = 0; i < 30; ++i) rows += "<vertex x=\"1\" y=\"2\" z=\"3\"/>";
  std::uint32_t crc = 0;
  const std::string data = repeated_deflate(rows, 20, crc);
  fs::path path = save(dir / "vertices.3mf", raw_zip({stored_entry("_rels/.rels", rels_xml()),
                                                       {"3D/3dmodel.model", data, crc, 4000000000u, 8}}));
  // Deflate cannot expand data by more than about 1032 to 1, so a file under 2048 bytes holds
  // roughly 2 MB at most. This check keeps the claim of 4,000,000,000 bytes impossible on its
  // face.
  EXPECT_LT(fs::file_size(path), 2048u);
  const std::string error = error_of([&] { read_3mf(path); });
  EXPECT_EQ(error.rfind("vertices.3mf is damaged and cannot be read (", 0), 0u) << error;
}

TEST_F(ThreeMF, ManyVerticesStreamWithinTheTriangleLimit) {
  // A real stream of 500,000 vertex rows (about 18 MB of text from a small file)
  // parses to a mesh without triangles: nothing to build, no tree kept.
  const std::string row = "<vertex x=\"1.5\" y=\"2.5\" z=\"3.5\"/>\n";
  std::string block;
  for (int i = 0; i < 1000; ++i) block += row;
  const std::string head = std::string("<?xml version=\"1.0\"?>\n<model xmlns=\"") + CORE +
                           "\"><resources><object id=\"1\"><mesh><vertices>";
  const std::string tail = "</vertices><triangles/></mesh></object></resources><build><item objectid=\"1\"/></build></model>";
  std::uint32_t crc_block = 0;
  std::string body = repeated_deflate(block, 500, crc_block);
  // head + body + tail as one deflate stream: stored blocks around the repeated part.
  auto stored_block = [](const std::string& text) {
    std::string out;
    // A stored deflate block opens with three header bits, all zero for a block that is neither
    // final nor compressed, and is then padded to a whole byte. One zero byte is a valid header
    // only when the stream stands at a byte boundary, which holds for the head at the very start.
    out += char(0);  // not final, stored
    // A stored block gives its length in 16 bits, so a text over 65,535 bytes would be cut short
    // here. The head and the tail are far below that.
    const auto n = static_cast<std::uint16_t>(text.size());
    // The length is followed by its bitwise complement, both with the low byte first. For n = 300,
    // which is 0x012C, the bytes are 2C 01 D3 FE.
    out += char(n & 255); out += char(n >> 8); out += char(~n & 255); out += char((~n >> 8) & 255);
    return out + text;
  };
  // A decoder stops at the block marked final, so with these two bytes left in place the tail
  // would never be read. The same two bytes are put back after the tail, with an explicit length
  // because the second one is a null.
  body.resize(body.size() - 2);  // drop the empty final block, closed again after the tail
  std::string data = stored_block(head) + body + stored_block(tail) + std::string("\x03\x00", 2);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
  // The last argument is the length of the second piece, so the pieces must be combined in file
  // order: head, repeated part, tail. crc_block is used as the checksum of all 500 repeats, which
  // is why the length here is that of the whole repeated part.
  crc = crc32_combine(crc, crc_block, static_cast<z_off_t>(block.size()) * 500);
  crc = crc32_combine(crc, crc32(0, reinterpret_cast<const Bytef*>(tail.data()), static_cast<uInt>(tail.size())),
                      static_cast<z_off_t>(tail.size()));
  // The size and checksum match the real content, so the refusal below can only come from the mesh
  // having no triangles.
  const auto size = static_cast<std::uint32_t>(head.size() + block.size() * 500 + tail.size());
  fs::path path = save(dir / "many.3mf", raw_zip({stored_entry("_rels/.rels", rels_xml()),
                                                   {"3D/3dmodel.model", data, static_cast<std::uint32_t>(crc), size, 8}}));
  EXPECT_EQ(error_of([&] { read_3mf(path); }), "many.3mf has nothing to build");
}

// ---- interoperability with lib3mf ----------------------------------------------------

namespace {

using namespace NMR;

// Despite its name this is an ASSERT: the first call that does not return 0 ends the test, since
// the calls after it would work on handles that were never filled. ASSERT returns from the
// enclosing function, so the macro fits only functions that return void.
#define EXPECT_3MF(call) ASSERT_EQ((call), 0) << #call

// Releases a lib3mf handle at the end of its scope.
struct Handle {
  // Stays null until a lib3mf call fills it through out(), and the destructor skips it in that
  // case. Fill a handle once only: a second call would overwrite the first pointer, which then is
  // never released.
  PLib3MFBase* ptr = nullptr;
  ~Handle() {
    if (ptr) lib3mf_release(ptr);
  }
  PLib3MFBase** out() { return &ptr; }
};

std::string lib3mf_name(PLib3MFModelObjectResource* object) {
  // The first call passes no buffer and only asks for the length. The second one gets room for
  // that many bytes plus the closing null, which the resize then cuts off again.
  ULONG needed = 0;
  lib3mf_object_getnameutf8(object, nullptr, 0, &needed);
  std::string name(needed + 1, '\0');
  lib3mf_object_getnameutf8(object, name.data(), needed + 1, &needed);
  name.resize(needed);
  return name;
}

// A 3MF transform as a placement (lib3mf keeps three rows of four, column-vector form).
Matrix4 lib3mf_matrix(const MODELTRANSFORM& t) {
  // lib3mf stores just the three upper rows, so the fourth row 0 0 0 1 comes from the identity.
  Matrix4 m = Matrix4::Identity();
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) m(r, c) = t.m_fFields[r][c];
  return m;
}

// The fourth row is dropped, so this suits affine placements only. Values shrink to single
// precision, and for that reason transforms that passed through lib3mf are compared with a
// tolerance of 1e-6.
MODELTRANSFORM lib3mf_transform(const Matrix4& m) {
  MODELTRANSFORM t;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) t.m_fFields[r][c] = static_cast<FLOAT>(m(r, c));
  return t;
}

}  // namespace

TEST_F(ThreeMF, Lib3mfReadsWhatWeWrite) {
  Mesh cube = colored(tovrik::testing::closed_cube(2), true);
  Mesh open = tovrik::testing::open_cube();
  Matrix4 p = placement(30, {1, 2, 3});
  Matrix4 q = placement(0, {4, 0, 0}, -1);
  fs::path path = write_3mf(dir / "ours.3mf", {item_of("Colour cube", cube, Units::INCH, p),
                                                item_of("Open", open, Units::INCH, q)}, Units::INCH);

  Handle model, reader, items;
  EXPECT_3MF(lib3mf_createmodel(model.out()));
  EXPECT_3MF(lib3mf_model_queryreader(model.ptr, "3mf", reader.out()));
  // Strict mode is switched on before the file is read, so that it applies to the parsing.
  // Together with the warning count of zero below it shows that lib3mf finds nothing to object to.
  EXPECT_3MF(lib3mf_reader_setstrictmodeactive(reader.ptr, true));
  EXPECT_3MF(lib3mf_reader_readfromfileutf8(reader.ptr, path.c_str()));
  // Starts at 1 so that a call which left the variable untouched could not pass for zero warnings.
  DWORD warnings = 1;
  EXPECT_3MF(lib3mf_reader_getwarningcount(reader.ptr, &warnings));
  EXPECT_EQ(warnings, 0u);
  DWORD unit = 0;
  EXPECT_3MF(lib3mf_model_getunit(model.ptr, &unit));
  EXPECT_EQ(unit, static_cast<DWORD>(MODELUNIT_INCH));
  DWORD metadata = 0;
  EXPECT_3MF(lib3mf_model_getmetadatacount(model.ptr, &metadata));
  ASSERT_EQ(metadata, 1u);
  char key[64], value[64];
  ULONG needed = 0;
  EXPECT_3MF(lib3mf_model_getmetadatakeyutf8(model.ptr, 0, key, sizeof key, &needed));
  EXPECT_3MF(lib3mf_model_getmetadatavalueutf8(model.ptr, 0, value, sizeof value, &needed));
  EXPECT_STREQ(key, "Application");
  EXPECT_STREQ(value, "Tovrik");

  EXPECT_3MF(lib3mf_model_getbuilditems(model.ptr, items.out()));
  // Meshes, placements and names are listed in the order the items were written, and the iterator
  // is expected to return them in that order.
  const std::vector<Mesh> meshes = {cube, open};
  const std::vector<Matrix4> placements = {p, q};
  const std::vector<std::string> names = {"Colour cube", "Open"};
  for (int i = 0; i < 2; ++i) {
    BOOL has_next = false;
    EXPECT_3MF(lib3mf_builditemiterator_movenext(items.ptr, &has_next));
    ASSERT_TRUE(has_next);
    // Declared inside the loop so that both handles are released after every pass and start out
    // null for the next.
    Handle item, object;
    EXPECT_3MF(lib3mf_builditemiterator_getcurrent(items.ptr, item.out()));
    EXPECT_3MF(lib3mf_builditem_getobjectresource(item.ptr, object.out()));
    EXPECT_EQ(lib3mf_name(object.ptr), names[i]);
    MODELTRANSFORM t;
    EXPECT_3MF(lib3mf_builditem_getobjecttransform(item.ptr, &t));
    EXPECT_TRUE(lib3mf_matrix(t).isApprox(placements[i], 1e-6));
    DWORD vertices = 0, triangles = 0;
    EXPECT_3MF(lib3mf_meshobject_getvertexcount(object.ptr, &vertices));
    EXPECT_3MF(lib3mf_meshobject_gettrianglecount(object.ptr, &triangles));
    EXPECT_EQ(vertices, static_cast<DWORD>(meshes[i]->GetNumberOfPoints()));
    EXPECT_EQ(triangles, static_cast<DWORD>(meshes[i]->GetNumberOfCells()));
    if (i == 1) {
      // The mirrored item is stored with reversed corners.
      MODELMESHTRIANGLE first;
      EXPECT_3MF(lib3mf_meshobject_gettriangle(object.ptr, 0, &first));
      EXPECT_EQ(first.m_nIndices[0], 1u);
      EXPECT_EQ(first.m_nIndices[2], 0u);
      // The open mesh was written without colours, so there is nothing to compare for it.
      continue;
    }
    Handle properties;
    EXPECT_3MF(lib3mf_meshobject_createpropertyhandler(object.ptr, properties.out()));
    std::vector<MODELMESH_TRIANGLECOLOR_SRGB> colors(triangles);
    EXPECT_3MF(lib3mf_propertyhandler_getcolorarray(properties.ptr, colors.data()));
    MeshBuffers b = to_buffers(cube);
    vtkDataArray* rgba = colors_of(cube, "RGBA");
    for (DWORD tri = 0; tri < triangles; ++tri)
      for (int k = 0; k < 3; ++k) {
        // lib3mf gives one colour per triangle corner, while our mesh has one per point. The
        // corner is looked up in the cube's own triangles, which works because this item is not
        // mirrored and kept its corner order.
        const auto v = b.triangles(tri, k);
        const MODELMESHCOLOR_SRGB& c = colors[tri].m_Colors[k];
        EXPECT_EQ(c.m_Red, rgba->GetComponent(v, 0));
        EXPECT_EQ(c.m_Blue, rgba->GetComponent(v, 2));
        EXPECT_EQ(c.m_Alpha, rgba->GetComponent(v, 3));
      }
  }
}

TEST_F(ThreeMF, WeReadWhatLib3mfWrites) {
  fs::path path = dir / "theirs.3mf";
  MeshBuffers cube = to_buffers(tovrik::testing::closed_cube());
  {
    // The inner block releases the writer and the model before the file is read back.
    Handle model, mesh, triangle, components, writer;
    EXPECT_3MF(lib3mf_createmodel(model.out()));
    EXPECT_3MF(lib3mf_model_setunit(model.ptr, MODELUNIT_CENTIMETER));
    EXPECT_3MF(lib3mf_model_addmeshobject(model.ptr, mesh.out()));
    EXPECT_3MF(lib3mf_object_setnameutf8(mesh.ptr, "Cube"));
    std::vector<MODELMESHVERTEX> vertices(8);
    for (int i = 0; i < 8; ++i)
      for (int c = 0; c < 3; ++c) vertices[i].m_fPosition[c] = static_cast<FLOAT>(cube.points(i, c));
    std::vector<MODELMESHTRIANGLE> triangles(12);
    for (int t = 0; t < 12; ++t)
      for (int c = 0; c < 3; ++c) triangles[t].m_nIndices[c] = static_cast<DWORD>(cube.triangles(t, c));
    EXPECT_3MF(lib3mf_meshobject_setgeometry(mesh.ptr, vertices.data(), 8, triangles.data(), 12));
    {
      // Triangles 0..5 red, 6..11 blue, each corner alike.
      Handle properties;
      EXPECT_3MF(lib3mf_meshobject_createpropertyhandler(mesh.ptr, properties.out()));
      for (DWORD t = 0; t < 12; ++t) {
        MODELMESHCOLOR_SRGB color{static_cast<BYTE>(t < 6 ? 255 : 0), 0, static_cast<BYTE>(t < 6 ? 0 : 255), 255};
        EXPECT_3MF(lib3mf_propertyhandler_setsinglecolor(properties.ptr, t, &color));
      }
      Handle defaults;
      MODELMESHCOLOR_SRGB red{255, 0, 0, 255};
      EXPECT_3MF(lib3mf_object_createdefaultpropertyhandler(mesh.ptr, defaults.out()));
      EXPECT_3MF(lib3mf_defaultpropertyhandler_setcolor(defaults.ptr, &red));
    }
    MODELMESHVERTEX tri_vertices[3] = {{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}};
    MODELMESHTRIANGLE tri_indices[1] = {{{0, 1, 2}}};
    EXPECT_3MF(lib3mf_model_addmeshobject(model.ptr, triangle.out()));
    EXPECT_3MF(lib3mf_meshobject_setgeometry(triangle.ptr, tri_vertices, 3, tri_indices, 1));
    EXPECT_3MF(lib3mf_model_addcomponentsobject(model.ptr, components.out()));
    EXPECT_3MF(lib3mf_object_setnameutf8(components.ptr, "Assembly"));
    Matrix4 shift = Matrix4::Identity();
    shift(0, 3) = 5;
    MODELTRANSFORM shifted = lib3mf_transform(shift);
    // The cube is shifted by 5 along X and the triangle gets no transform. Joined, they should
    // have 8 + 3 = 11 points and 12 + 1 = 13 triangles, and reach X = 6.
    Handle c1, c2, item1, item2;
    EXPECT_3MF(lib3mf_componentsobject_addcomponent(components.ptr, mesh.ptr, &shifted, c1.out()));
    EXPECT_3MF(lib3mf_componentsobject_addcomponent(components.ptr, triangle.ptr, nullptr, c2.out()));
    MODELTRANSFORM placed = lib3mf_transform(placement(90, {0, 0, 7}));
    EXPECT_3MF(lib3mf_model_addbuilditem(model.ptr, components.ptr, &placed, item1.out()));
    EXPECT_3MF(lib3mf_model_addbuilditem(model.ptr, mesh.ptr, nullptr, item2.out()));
    EXPECT_3MF(lib3mf_model_querywriter(model.ptr, "3mf", writer.out()));
    // Checked by hand instead of with the macro, so that a failure shows lib3mf's own error text.
    // The message may be null and is replaced by an empty string.
    if (lib3mf_writer_writetofileutf8(writer.ptr, path.c_str()) != 0) {
      DWORD code = 0;
      LPCSTR message = nullptr;
      lib3mf_getlasterror(writer.ptr, &code, &message);
      FAIL() << "lib3mf could not write: " << code << " " << (message ? message : "");
    }
  }
  // lib3mf stores the triangle colours as a colour group of the materials extension.
  EXPECT_NE(read_entry(path, "3D/3dmodel.model").find("colorgroup"), std::string::npos);
  ThreeMFImport read = read_3mf(path);
  EXPECT_EQ(read.unit, "centimeter");
  ASSERT_EQ(read.items.size(), 2u);
  const ThreeMFItem& assembly = read.items[0];
  EXPECT_EQ(assembly.name, "Assembly");
  EXPECT_EQ(assembly.units, Units::CENTIMETER);
  EXPECT_TRUE(assembly.transform.isApprox(placement(90, {0, 0, 7}), 1e-6));
  MeshBuffers joined = to_buffers(assembly.mesh);
  ASSERT_EQ(joined.points.rows(), 11);
  ASSERT_EQ(joined.triangles.rows(), 13);
  // The largest X is 1 + 5 = 6 although the item itself is turned by 90 degrees. The component's
  // shift is applied to the points, while the item's placement stays in its transform.
  EXPECT_DOUBLE_EQ(joined.points.col(0).maxCoeff(), 6);
  // The cube part is coloured, the plain triangle neutral.
  vtkDataArray* rgb = colors_of(assembly.mesh, "RGB");
  ASSERT_NE(rgb, nullptr);
  // Points 8 to 10 are those of the triangle, which follows the cube's eight. It has no colour in
  // the file and gets the neutral 200 because the joined mesh has one colour array for all its
  // points.
  EXPECT_EQ(rgb->GetComponent(10, 0), 200);
  const ThreeMFItem& plain = read.items[1];
  EXPECT_EQ(plain.name, "Cube");
  EXPECT_EQ(to_buffers(plain.mesh).triangles, cube.triangles);
  vtkDataArray* colors = colors_of(plain.mesh, "RGB");
  ASSERT_NE(colors, nullptr);
  // Every point of the cube touches both red and blue triangles or one of them.
  int blended = 0;
  // With only red and blue in the file, a red channel strictly between 0 and 255 means that the
  // point was blended from both.
  for (vtkIdType i = 0; i < 8; ++i) blended += colors->GetComponent(i, 0) != 255 && colors->GetComponent(i, 0) != 0;
  EXPECT_GT(blended, 0);
  // Only the start of the message is compared, because the rest includes the number of blended
  // vertices, which depends on how the cube is split into triangles.
  EXPECT_TRUE(std::any_of(read.warnings.begin(), read.warnings.end(), [](const std::string& w) {
    return w.rfind("'Cube' is coloured per triangle;", 0) == 0;
  }));
}

TEST_F(ThreeMF, NestingAndItemCountsAreBounded) {
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<x>";
  for (int i = 0; i < 300; ++i) deep += "</x>";
  // The object after the nested elements is complete and would build by itself, so the nesting
  // alone is what gets the file refused.
  fs::path nested = write_package(dir / "deep.3mf", model_xml(deep + object_xml("1", ONE_TRIANGLE), "<item objectid=\"1\"/>"));
  EXPECT_EQ(error_of([&] { read_3mf(nested); }),
            "The model is not valid XML (elements nested too deeply: line 2)");
  std::string items;
  // The loop includes MAX_ITEMS itself and so writes one item more than is allowed. All of them
  // refer to the same single triangle, which keeps the input small and leaves the item count as
  // the limit that is passed.
  for (std::int64_t i = 0; i <= MAX_ITEMS; ++i) items += "<item objectid=\"1\"/>";
  fs::path many = write_package(dir / "items.3mf", model_xml(object_xml("1", ONE_TRIANGLE), items));
  EXPECT_EQ(error_of([&] { read_3mf(many); }), "The file has more than 100,000 build items");
}
