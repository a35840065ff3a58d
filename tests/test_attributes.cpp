/*
 * Pins down how per-vertex arrays on a mesh are classified, converted for writers and reported as
 * lost. Each test starts from a plain cube, attaches arrays with chosen names, column counts and
 * values, and compares the answer with a fixed expectation. Classification is the base: colours,
 * transparency, texture coordinates and other data are told apart by name, shape, content and
 * VTK's texture coordinate designation. Loss reports then compare these kinds between two meshes
 * or against a file format.
 */
#include <gtest/gtest.h>

#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkIdTypeArray.h>
#include <vtkIntArray.h>
#include <vtkPointData.h>
#include <vtkUnsignedCharArray.h>

#include "support/fixtures.h"
#include "tovrik/attributes.h"
#include "tovrik/attributes_internal.h"

using namespace tovrik;

namespace {

// Adds a per-vertex array with the given columns, every row holding `row` (cycled
// when the mesh has more points than values given).
template <class ArrayT>
ArrayT* add_array(vtkPolyData* mesh, const char* name, int columns, std::vector<double> values) {
  // Values are read row by row and wrap around, so four values in four columns repeat the same row
  // and a single value fills the array. The list must not be empty, as its size is the divisor.
  // The mesh holds its own reference after AddArray, which keeps the returned raw pointer valid
  // once the local smart pointer is gone.
  auto array = vtkSmartPointer<ArrayT>::New();
  array->SetName(name);
  array->SetNumberOfComponents(columns);
  const vtkIdType n = mesh->GetNumberOfPoints();
  array->SetNumberOfTuples(n);
  for (vtkIdType r = 0; r < n; ++r)
    for (int c = 0; c < columns; ++c)
      array->SetComponent(r, c, values[(r * columns + c) % values.size()]);
  mesh->GetPointData()->AddArray(array);
  return array;
}

// The checks below count on eight points, so rows run from 0 to 7.
Mesh cube() { return tovrik::testing::closed_cube(); }

}  // namespace

TEST(Attributes, KindsOfMeshes) {
  {
    Mesh m = cube();
    add_array<vtkFloatArray>(m, "Normals", 3, {0, 0, 1});
    const Attributes a = attributes_of(m);
    EXPECT_TRUE(a.normals);
    // Normals are detected but are not a kind, so dropping them does not count as a loss either.
    EXPECT_TRUE(a.kinds().empty());
    EXPECT_TRUE(lost_attributes(m, cube()).empty());
  }
  {
    Mesh m = cube();
    vtkUnsignedCharArray* rgba = add_array<vtkUnsignedCharArray>(m, "RGBA", 4, {10, 20, 30, 255});
    EXPECT_EQ(attributes_of(m).kinds(), Kinds{COLORS});
    // A fully opaque fourth column is not transparency; one point at 254 instead of 255 is enough
    // to make it so.
    rgba->SetComponent(5, 3, 254);
    EXPECT_EQ(attributes_of(m).kinds(), (Kinds{COLORS, ALPHA}));
    // Only one array serves as the colours. RGBA wins over RGB, which is then listed as other data
    // instead of vanishing.
    add_array<vtkUnsignedCharArray>(m, "RGB", 3, {1, 2, 3});
    const Attributes a = attributes_of(m);
    EXPECT_EQ(a.colors, "RGBA");
    EXPECT_EQ(a.other, std::vector<std::string>{"RGB"});
  }
  {
    Mesh m = cube();
    add_array<vtkFloatArray>(m, "TCoords", 2, {0.5, 0.25});
    EXPECT_EQ(attributes_of(m).uvs, "TCoords");
    Mesh three = cube();
    // By name alone, TCoords counts only with two columns; with three it becomes other data.
    add_array<vtkFloatArray>(three, "TCoords", 3, {0.5});
    EXPECT_FALSE(attributes_of(three).uvs);
    EXPECT_EQ(attributes_of(three).other, std::vector<std::string>{"TCoords"});
    Mesh designated = cube();
    // An explicit designation overrides both the name and the column rule, so a three-column uvw
    // is accepted.
    designated->GetPointData()->SetTCoords(add_array<vtkFloatArray>(designated, "uvw", 3, {0.5}));
    EXPECT_EQ(attributes_of(designated).uvs, "uvw");
    EXPECT_EQ(attributes_of(designated).kinds(), Kinds{UVS});
  }
  {
    Mesh m = cube();
    add_array<vtkFloatArray>(m, "zeta", 1, {1});
    add_array<vtkFloatArray>(m, "Alpha", 1, {1});
    // VTK's bookkeeping ids are left out of the other data. The remaining names come back sorted,
    // not in the order they were added.
    add_array<vtkIdTypeArray>(m, "vtkOriginalPointIds", 1, {1});
    EXPECT_EQ(attributes_of(m).other, (std::vector<std::string>{"Alpha", "zeta"}));
  }
}

TEST(Attributes, ColourValues) {
  struct Case {
    std::vector<double> floats;
    std::vector<int> bytes;
  };
  // The largest value decides the scale. Up to 1.0 the floats are fractions, so 0.5 * 255 = 127.5
  // rounds to 128. In the second row 300 shows the 0..255 scale is in use, so 127.6 is only
  // rounded and 300 is cut to 255.
  const std::vector<Case> cases = {
      {{0.0, 0.5, 1.0}, {0, 128, 255}},
      {{0.0, 127.6, 300.0}, {0, 128, 255}},
      {{2.5, 127.5, -4.0}, {2, 128, 0}},  // halves to even on the 0..255 scale
      {{}, {}},
  };
  for (const Case& c : cases) {
    auto array = vtkSmartPointer<vtkDoubleArray>::New();
    for (double v : c.floats) array->InsertNextValue(v);
    const ColorTable t = _color_values(array);
    // Has to be an ASSERT, since the loop below indexes the table by the expected size. The empty
    // case ends here with an empty table.
    ASSERT_EQ(t.size(), static_cast<Eigen::Index>(c.bytes.size()));
    for (std::size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(t(i, 0), c.bytes[i]) << c.floats[i];
  }
  // A double 1.0 could mean full intensity, but an integer 1 stays 1. Clamping still applies: 300
  // becomes 255 and -5 becomes 0.
  auto ints = vtkSmartPointer<vtkIntArray>::New();
  for (int v : {0, 1, 200, 300, -5}) ints->InsertNextValue(v);
  const ColorTable t = _color_values(ints);
  EXPECT_EQ(t(1, 0), 1);  // integers are never scaled
  EXPECT_EQ(t(2, 0), 200);
  EXPECT_EQ(t(3, 0), 255);
  EXPECT_EQ(t(4, 0), 0);
}

TEST(Attributes, ColoursAndUvsForWriters) {
  Mesh m = cube();
  // Both lookups return an empty optional when there is nothing to write, so callers must test
  // before dereferencing.
  EXPECT_FALSE(_colors(m));
  EXPECT_FALSE(_uvs(m));
  add_array<vtkFloatArray>(m, "RGBA", 4, {1.0, 0.5, 0.0, 0.5});
  // Transparency is left out unless asked for with the second argument, even when the array has a
  // fourth column.
  const ColorTable rgb = *_colors(m);
  EXPECT_EQ(rgb.cols(), 3);
  EXPECT_EQ(rgb(7, 1), 128);
  const ColorTable rgba = *_colors(m, true);
  EXPECT_EQ(rgba.cols(), 4);
  EXPECT_EQ(rgba(0, 3), 128);
  // The designated array has three columns; the first two are u and v, and the 9 in the third
  // belongs to neither. Unlike colours, the values are not scaled.
  m->GetPointData()->SetTCoords(add_array<vtkDoubleArray>(m, "uv3", 3, {0.25, 0.75, 9}));
  const UvTable uv = *_uvs(m);
  EXPECT_EQ(uv.rows(), 8);
  EXPECT_EQ(uv(3, 0), 0.25);
  EXPECT_EQ(uv(3, 1), 0.75);
}

TEST(Attributes, DescribeAndFormatsKeeping) {
  // The wording has a fixed order, colours before transparency before UVs, whatever order the
  // kinds are given in. Normals give no text, like an empty set.
  EXPECT_EQ(describe({UVS, ALPHA, COLORS}),
            "vertex colours, colour transparency and texture coordinates (UVs)");
  EXPECT_EQ(describe({OTHER}), "other per-vertex data");
  EXPECT_EQ(describe({COLORS, OTHER}), "vertex colours and other per-vertex data");
  EXPECT_EQ(describe({NORMALS}), "");
  EXPECT_EQ(describe({}), "");

  using P = std::pair<std::string, std::string>;
  // The first text names formats that keep all the given kinds, the second those that lose at
  // least one.
  EXPECT_EQ(formats_keeping({COLORS}), (P{"OBJ, PLY, 3MF and Tovrik projects", "STL"}));
  EXPECT_EQ(formats_keeping({COLORS, ALPHA}), (P{"PLY, 3MF and Tovrik projects", "STL and OBJ"}));
  EXPECT_EQ(formats_keeping({UVS}), (P{"OBJ, PLY and Tovrik projects", "STL and 3MF"}));
  // Requirements add up: transparency rules out OBJ, UVs rule out 3MF and STL keeps neither, which
  // leaves PLY and projects.
  EXPECT_EQ(formats_keeping({COLORS, ALPHA, UVS}), (P{"PLY and Tovrik projects", "STL, OBJ and 3MF"}));
  EXPECT_EQ(formats_keeping({OTHER}), (P{"Tovrik projects", "STL, OBJ, PLY and 3MF"}));
}

TEST(Attributes, LossesOfEditsAndExports) {
  Mesh before = cube();
  add_array<vtkFloatArray>(before, "a", 1, {1});
  add_array<vtkFloatArray>(before, "b", 1, {1});
  Mesh after = cube();
  add_array<vtkFloatArray>(after, "c", 1, {1});
  // Losses are counted by kind, not by array name: a and b are gone, but c still provides other
  // data. Only a mesh with no such array at all reports OTHER.
  EXPECT_TRUE(lost_attributes(before, after).empty());
  EXPECT_EQ(lost_attributes(before, cube()), Kinds{OTHER});

  Mesh m = cube();
  add_array<vtkUnsignedCharArray>(m, "RGBA", 4, {1, 2, 3, 100});
  add_array<vtkFloatArray>(m, "TCoords", 2, {0.5});
  // The extension is matched without regard to case.
  EXPECT_EQ(export_losses(m, ".PLY"), export_losses(m, ".ply"));
  EXPECT_TRUE(export_losses(m, ".ply").empty());
  EXPECT_EQ(export_losses(m, ".obj"), Kinds{ALPHA});
  EXPECT_EQ(export_losses(m, ".3mf"), Kinds{UVS});
  // A format with no known support is taken to lose everything the mesh carries.
  EXPECT_EQ(export_losses(m, ".off"), (Kinds{COLORS, ALPHA, UVS}));
}

TEST(Attributes, RestoreDesignations) {
  Mesh before = cube();
  before->GetPointData()->SetTCoords(add_array<vtkFloatArray>(before, "uv", 2, {0.5}));
  Mesh after = cube();
  add_array<vtkFloatArray>(after, "uv", 2, {0.5});
  // The array is present but uv is not a name recognised by itself, so without the designation it
  // does not count as texture coordinates.
  EXPECT_EQ(attributes_of(after).uvs, std::nullopt);
  // The designation is carried over by name: before points at uv, so the array called uv in after
  // is marked.
  restore_designations(before, after);
  EXPECT_EQ(texture_coordinates_name(after), "uv");

  // An existing designation is left alone; a missing array is not invented.
  Mesh other = cube();
  other->GetPointData()->SetTCoords(add_array<vtkFloatArray>(other, "mine", 2, {0.5}));
  // Both arrays are present here, so the restore has a candidate and must still leave mine in
  // place.
  add_array<vtkFloatArray>(other, "uv", 2, {0.5});
  restore_designations(before, other);
  EXPECT_EQ(texture_coordinates_name(other), "mine");
  Mesh bare = cube();
  restore_designations(before, bare);
  EXPECT_EQ(texture_coordinates_name(bare), "");
}
