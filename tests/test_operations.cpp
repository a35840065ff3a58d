/*
 * Tests mesh edits at two levels: functions that compute a mesh or a matrix, and commit functions
 * that put such a result into a scene through an undo stack. The fixture holds a scene with two
 * objects, a stack bound to it and a guard that counts its calls. Tests take a snapshot with
 * document(), run an edit, and compare snapshots to show that undo, redo, a refusal or a rollback
 * gives back exactly the same state. Many commits receive a small grid as a ready result, because
 * only the recording is under test there.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <Eigen/Geometry>
#include <vtkCellData.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkPointData.h>
#include <vtkUnsignedCharArray.h>

#include "support/fixtures.h"
#include "tovrik/autorepair.h"
#include "tovrik/cleanup.h"
#include "tovrik/decimate.h"
#include "tovrik/fill.h"
#include "tovrik/operations.h"
#include "tovrik/placement.h"
#include "tovrik/remesh.h"
#include "tovrik/smooth.h"

using namespace tovrik;
using tovrik::testing::closed_cube;
using tovrik::testing::grid;
using tovrik::testing::two_parts;

namespace {

// A computed fill with these triangles, or refused with this reason.
HoleFill fill_of(std::optional<TriangleArray> faces, const std::string& error = "") {
  HoleFill fill;
  fill.faces = std::move(faces);
  fill.error = error;
  return fill;
}

// Everything of one object that an edit may touch, compared exactly.
struct ObjectState {
  std::string id, name;
  Units units;
  Matrix4 transform;
  bool visible, locked;
  MeshBuffers mesh;
  std::vector<std::string> point_arrays;

  bool operator==(const ObjectState& o) const {
    // Compares bytes instead of values, so an undo that recomputed a coordinate and missed by one
    // bit would show. The row counts come first and keep memcmp from reading past the shorter
    // buffer.
    const auto same_bits = [](const auto& a, const auto& b) {
      return a.rows() == b.rows() && std::memcmp(a.data(), b.data(), sizeof(*a.data()) * a.size()) == 0;
    };
    return id == o.id && name == o.name && units == o.units && transform == o.transform &&
           visible == o.visible && locked == o.locked && same_bits(mesh.points, o.mesh.points) &&
           same_bits(mesh.triangles, o.mesh.triangles) && point_arrays == o.point_arrays;
  }
};

// Objects are listed in scene order, so two snapshots also differ when an object comes back at
// another position. Point arrays are recorded by name only, not by content.
std::vector<ObjectState> document(const Scene& scene) {
  std::vector<ObjectState> out;
  for (const auto& o : scene.objects()) {
    ObjectState s{o->id(), o->name(), o->units(), o->transform(), o->visible(), o->locked(),
                  to_buffers(o->mesh()), {}};
    for (int i = 0; i < o->mesh()->GetPointData()->GetNumberOfArrays(); ++i)
      s.point_arrays.emplace_back(o->mesh()->GetPointData()->GetArrayName(i));
    out.push_back(std::move(s));
  }
  return out;
}

vtkSmartPointer<vtkUnsignedCharArray> colours(vtkIdType n) {
  auto rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
  rgb->SetName("RGB");
  rgb->SetNumberOfComponents(3);
  rgb->SetNumberOfTuples(n);
  // Each value tells which vertex it came from: component 1 of vertex 6 is 61. The eight cube
  // vertices reach 72 at most, well inside an unsigned char.
  for (vtkIdType i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) rgb->SetComponent(i, c, static_cast<double>(10 * i + c));
  return rgb;
}

// Carries one array of each kind that the edits treat differently: active point colours, point
// normals and a cell array. The normals are all zero, since the tests ask only whether the array
// survives.
Mesh coloured_cube() {
  Mesh mesh = closed_cube();
  mesh->GetPointData()->SetScalars(colours(mesh->GetNumberOfPoints()));
  auto normals = vtkSmartPointer<vtkFloatArray>::New();
  normals->SetName("Normals");
  normals->SetNumberOfComponents(3);
  normals->SetNumberOfTuples(mesh->GetNumberOfPoints());
  normals->Fill(0.0);
  mesh->GetPointData()->AddArray(normals);
  auto ids = vtkSmartPointer<vtkDoubleArray>::New();
  ids->SetName("face_id");
  ids->SetNumberOfTuples(mesh->GetNumberOfCells());
  mesh->GetCellData()->AddArray(ids);
  return mesh;
}

// The turn of 0.3 radians is about a slanted axis, so no world axis lines up with a mesh axis and
// code that mixes the two up gives a visibly wrong result.
Matrix4 placement(double x, double y, double z, double scale = 1.0) {
  Matrix4 m = Matrix4::Identity();
  m.topLeftCorner<3, 3>() = scale * Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  m.topRightCorner<3, 1>() << x, y, z;
  return m;
}

// Adds the signed tetrahedra between the origin and each placed triangle. For a closed mesh the
// sum is the volume, positive when the faces point outward and negative when they point inward.
double signed_volume(const MeshBuffers& b, const Matrix4& m) {
  double v = 0;
  for (Eigen::Index f = 0; f < b.triangles.rows(); ++f) {
    Eigen::Vector3d p[3];
    for (int c = 0; c < 3; ++c)
      p[c] = m.topLeftCorner<3, 3>() * b.points.row(b.triangles(f, c)).transpose() + m.topRightCorner<3, 1>();
    v += p[0].dot(p[1].cross(p[2])) / 6.0;
  }
  return v;
}

// Two objects: a coloured, placed cube in millimetres and two cubes in centimetres.
struct Doc {
  Scene scene;
  // Bound to the scene, so the scene must stay declared above it: members are constructed in the
  // order of declaration.
  UndoStack stack{scene};
  int guard_calls = 0;
  std::string cube, other;

  Doc() {
    // Lets every command pass and counts it. The lambda keeps a pointer to this object, so a Doc
    // has to stay where it was constructed.
    stack.guard = [this](const Command&) {
      ++guard_calls;
      return true;
    };
    // Both objects are added to the scene directly, which leaves the undo stack empty and the
    // guard uncalled when a test begins.
    cube = scene.add("bracket.stl", coloured_cube())->id();
    scene.set_transform(cube, placement(1, 2, 3));
    other = scene.add("other", two_parts(), Units::CENTIMETER)->id();
  }

  std::string object_name(const std::string& id) const { return scene.get(id)->name(); }
  MeshBuffers buffers(const std::string& id) const { return to_buffers(scene.get(id)->mesh()); }
};

// Combines the test base with the document, so a test reaches scene, stack and ids as its own
// members and starts with new ones. The aliases below only give the groups of tests separate
// names.
struct Document : ::testing::Test, Doc {};

// Halfway up the unit cube, front side up.
CutPlane middle() { return CutPlane(Vector3(0, 0, 0.5), Vector3(0, 0, 1)); }

using Operations = Document;
using Refusals = Document;
using Locks = Document;
using ToolResults = Document;

// The counts are whatever the caller states and need not match the mesh, a grid of 2 × 2 squares
// with 8 triangles.
DecimateResult reduced(std::int64_t before, std::int64_t after) {
  DecimateResult r;
  r.mesh = grid(2);
  r.triangles_before = before;
  r.triangles_after = after;
  return r;
}

}  // namespace

// ---- mesh steps -------------------------------------------------------------

TEST(NameStem, CutsOneKnownSuffixOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"part.STL", "part"},       {"scan.stl.obj", "scan.stl"}, {".stl", ".stl"},
      {"Box 12.5 mm", "Box 12.5 mm"}, {"a/b.ply", "a/b"},        {"model.3MF", "model"},
      {"x.obj.stl", "x.obj"},    {"mesh.vtp", "mesh.vtp"},     {"", ""},
  };
  // One suffix goes, in either case: scan.stl.obj keeps its inner .stl. An unknown ending stays,
  // as in mesh.vtp, and so does a name that is nothing but a suffix.
  for (const auto& [name, stem] : cases) EXPECT_EQ(name_stem(name), stem) << name;
}

TEST(SubsetFaces, KeepsUsedPointsInOrderWithTheirArrays) {
  Mesh cube = coloured_cube();
  FaceFlags keep = FaceFlags::Constant(12, false);
  keep[2] = keep[3] = true;  // top: {4, 5, 6}, {4, 6, 7}
  keep[8] = true;            // right: {1, 2, 6}
  Mesh part = subset_faces(cube, keep);
  MeshBuffers b = to_buffers(part);
  // Vertices 0 and 3 belong to none of the three triangles and drop out. The others keep their
  // order and close the gaps, so old vertex 4 becomes 2 and old 6 becomes 4.
  const std::vector<int> old = {1, 2, 4, 5, 6, 7};
  ASSERT_EQ(b.points.rows(), 6);
  const MeshBuffers full = to_buffers(cube);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(b.points.row(i), full.points.row(old[i]));
  TriangleArray expected(3, 3);
  // The kept triangles in new numbers: {4, 5, 6} turns into {2, 3, 4}, {4, 6, 7} into {2, 4, 5}
  // and {1, 2, 6} into {0, 1, 4}.
  expected << 2, 3, 4, 2, 4, 5, 0, 1, 4;
  EXPECT_EQ(b.triangles, expected);
  auto* rgb = vtkUnsignedCharArray::SafeDownCast(part->GetPointData()->GetArray("RGB"));
  ASSERT_NE(rgb, nullptr);
  EXPECT_EQ(part->GetPointData()->GetScalars(), rgb);
  // The colour has to travel with its vertex: new vertex 4 is old vertex 6, so its second
  // component must be 61.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(rgb->GetComponent(i, 1), 10 * old[i] + 1);
  EXPECT_NE(part->GetPointData()->GetArray("Normals"), nullptr);
  // Cell arrays are not carried over, so the face_id array of the input is gone.
  EXPECT_EQ(part->GetCellData()->GetNumberOfArrays(), 0);
  EXPECT_EQ(to_buffers(cube).points.rows(), 8);  // the input is untouched
}

TEST(SubsetFaces, NothingKeptGivesAnEmptyMesh) {
  Mesh part = subset_faces(coloured_cube(), FaceFlags::Constant(12, false));
  EXPECT_EQ(part->GetNumberOfPoints(), 0);
  EXPECT_EQ(part->GetNumberOfCells(), 0);
  EXPECT_EQ(part->GetPointData()->GetNumberOfArrays(), 0);
  // One flag per triangle is required: eleven flags for twelve triangles throw, even though each
  // of them is true.
  EXPECT_THROW(subset_faces(closed_cube(), FaceFlags::Constant(11, true)), std::invalid_argument);
}

TEST(FlippedFaces, ReversesChosenCornersOnceAndDropsNormals) {
  Mesh cube = coloured_cube();
  auto cell_normals = vtkSmartPointer<vtkFloatArray>::New();
  cell_normals->SetName("Normals");
  cell_normals->SetNumberOfComponents(3);
  cell_normals->SetNumberOfTuples(12);
  cube->GetCellData()->AddArray(cell_normals);
  // Triangle 1 is named twice and must still be reversed once, since a second reversal would put
  // it back.
  const std::vector<std::int64_t> chosen = {1, 1, 4};
  Mesh out = flipped_faces(cube, FaceIndices(chosen));
  const TriangleArray before = to_buffers(cube).triangles, after = to_buffers(out).triangles;
  for (int f = 0; f < 12; ++f) {
    const bool flipped = f == 1 || f == 4;
    // The eval() turns the reversed view into a plain row, which gives both branches of the
    // conditional a common type.
    EXPECT_EQ(after.row(f), flipped ? before.row(f).reverse().eval() : before.row(f)) << f;
  }
  // Normals would point the wrong way after the flip, so the result drops them from points and
  // cells while colours stay. The input mesh keeps its own.
  EXPECT_EQ(out->GetPointData()->GetArray("Normals"), nullptr);
  EXPECT_EQ(out->GetCellData()->GetArray("Normals"), nullptr);
  EXPECT_NE(out->GetPointData()->GetArray("RGB"), nullptr);
  EXPECT_NE(cube->GetPointData()->GetArray("Normals"), nullptr);

  Mesh all = flipped_faces(cube);
  EXPECT_EQ(to_buffers(all).triangles.col(0), before.col(2));
  const std::vector<std::int64_t> bad = {12};
  // Valid indices run from 0 to 11, so 12 is the first one outside.
  EXPECT_THROW(flipped_faces(cube, FaceIndices(bad)), std::out_of_range);
}

TEST(Mirrored, TwiceRestoresAndKeepsThePlacedBoxAndOutwardFaces) {
  Mesh cube = coloured_cube();
  const Matrix4 m = placement(5, -2, 7, 2.5);
  for (int axis = 0; axis < 3; ++axis) {
    Mesh once = mirrored(cube, m, axis);
    const MeshBuffers a = to_buffers(cube), b = to_buffers(once);
    // A reflection alone turns the faces inward and makes the volume negative, so a positive one
    // shows that the corner order was reversed as well.
    EXPECT_GT(signed_volume(b, m), 0.0);
    EXPECT_NEAR(signed_volume(b, m), signed_volume(a, m), 1e-9);
    // The placed box is the same; the chosen world coordinate is reflected through it.
    const auto placed = [&](const MeshBuffers& x) {
      // The points are rows here, so the matrix is applied transposed from the right; this is the
      // same as matrix times point plus translation.
      return PointArray((x.points * m.topLeftCorner<3, 3>().transpose()).rowwise() +
                        m.topRightCorner<3, 1>().transpose());
    };
    const PointArray wa = placed(a), wb = placed(b);
    EXPECT_NEAR(wa.colwise().minCoeff()(axis), wb.colwise().minCoeff()(axis), 1e-9);
    EXPECT_NEAR(wa.colwise().maxCoeff()(axis), wb.colwise().maxCoeff()(axis), 1e-9);
    EXPECT_EQ(once->GetPointData()->GetArray("Normals"), nullptr);

    const MeshBuffers twice = to_buffers(mirrored(once, m, axis));
    // Coordinates go through the placement and its inverse twice, so they agree only within
    // rounding, while the reversed corner order comes back exactly.
    EXPECT_TRUE(twice.points.isApprox(a.points, 1e-12)) << axis;
    EXPECT_EQ(twice.triangles, a.triangles);
  }
}

TEST(Mirrored, RefusesAFlatPlacementInsteadOfMakingNaN) {
  Matrix4 flat = Matrix4::Identity();
  // A zero scale along Z makes the placement impossible to invert, and mirroring along a world
  // axis needs that inverse.
  flat(2, 2) = 0.0;
  EXPECT_THROW(mirrored(closed_cube(), flat, 0), std::invalid_argument);
  Matrix4 tiny = Matrix4::Identity();
  // Not exactly zero, but so small that the placement is refused as flat all the same.
  tiny(1, 1) = 1e-14;
  EXPECT_THROW(mirrored(closed_cube(), tiny, 0), std::invalid_argument);
  EXPECT_THROW(mirrored(closed_cube(), Matrix4::Identity(), 3), std::invalid_argument);
}

TEST(WorldTransformInUnits, ScalesThePlacementIntoTheUnits) {
  SceneObject object("a", closed_cube(), Units::CENTIMETER);
  Matrix4 m = placement(1, 2, 3, 2.0);
  object.load_state(m, true, false);
  const Matrix4 mm = world_transform_in_units(object, Units::MILLIMETER);
  // One centimetre is ten millimetres, so rotation, scale and translation all grow by 10, while
  // the last row has to stay 0, 0, 0, 1.
  EXPECT_TRUE(mm.topRows<3>().isApprox(10.0 * m.topRows<3>()));
  EXPECT_EQ(mm.row(3), m.row(3));
}

// ---- one undo step per commit ------------------------------------------------------

TEST_F(Operations, EachCommitRecordsOneLabelledStepThatUndoesAndRedoesExactly) {
  struct Case {
    std::string label;
    std::function<void(Doc&)> run;
  };
  // Triangle 5 is listed twice, so the commits given this list must report 2 triangles, not 3.
  const std::vector<std::int64_t> one = {3}, two = {0, 5, 5};
  const std::vector<Case> cases = {
      {"Plane cut", [](Doc& d) {
         const CutOutcome cut = compute_cut(d.scene.get(d.cube)->mesh(), middle(), KeepMode::BACK, true);
         EXPECT_EQ(commit_cut(d.stack, d.cube, cut, KeepMode::BACK), std::vector<std::string>{d.cube});
       }},
      {"Plane cut (keep both)", [](Doc& d) {
         // Keeping both halves changes the original and adds a second object, yet it must still
         // count as one step.
         const CutOutcome cut = compute_cut(d.scene.get(d.cube)->mesh(), middle(), KeepMode::BOTH, false);
         EXPECT_EQ(commit_cut(d.stack, d.cube, cut, KeepMode::BOTH).size(), 2u);
       }},
      {"Split other into 2 parts", [](Doc& d) { commit_split(d.stack, d.other); }},
      {"Delete 1 triangles", [&](Doc& d) { EXPECT_EQ(commit_delete_faces(d.stack, d.cube, one), 1); }},
      {"Delete 2 triangles", [&](Doc& d) { EXPECT_EQ(commit_delete_faces(d.stack, d.cube, two), 2); }},
      {"Extract 2 triangles", [&](Doc& d) { commit_extract_faces(d.stack, d.cube, two); }},
      {"Set units to mm", [](Doc& d) { commit_relabel_units(d.stack, d.cube, "mm"); }},
      {"Set units to in", [](Doc& d) { commit_relabel_units(d.stack, d.cube, Units::INCH); }},
      {"Convert bracket.stl to cm", [](Doc& d) { commit_convert_units(d.stack, d.cube, "cm"); }},
      {"Duplicate bracket.stl", [](Doc& d) { commit_duplicate(d.stack, d.cube); }},
      {"Add Box 10 mm", [](Doc& d) {
         commit_add_shape(d.stack, "Box 10 mm", closed_cube(10), Units::MILLIMETER, {1, 0, 0});
       }},
      {"Drop bracket.stl", [](Doc& d) {
         EXPECT_TRUE(commit_place(d.stack, d.cube, placement(0, 0, 0), "Drop"));
       }},
      {"Flip 1 triangle", [&](Doc& d) { EXPECT_EQ(commit_flip(d.stack, d.cube, FaceIndices(one)), 1); }},
      {"Flip 2 triangles", [&](Doc& d) { EXPECT_EQ(commit_flip(d.stack, d.cube, FaceIndices(two)), 2); }},
      {"Flip 12 triangles", [](Doc& d) { EXPECT_EQ(commit_flip(d.stack, d.cube), 12); }},
      {"Mirror X", [](Doc& d) { commit_mirror(d.stack, d.cube, 0); }},
      {"Mirror Z", [](Doc& d) { commit_mirror(d.stack, d.cube, 2); }},
      {"Plane fill 1 hole", [](Doc& d) {
         // Two holes were tried and one has no triangles, so both the label and the returned count
         // say 1.
         FillResult r{grid(1), {fill_of(TriangleArray::Zero(1, 3)), fill_of(std::nullopt, "too big")}};
         EXPECT_EQ(commit_fill(d.stack, d.cube, r), 1);
       }},
      {"Curved fill 2 holes", [](Doc& d) {
         FillResult r{grid(1), {fill_of(TriangleArray::Zero(1, 3)), fill_of(TriangleArray::Zero(2, 3))}};
         EXPECT_EQ(commit_fill(d.stack, d.cube, r, "Curved fill"), 2);
       }},
      {"Clean up (merge duplicate vertices, fix triangle winding)", [](Doc& d) {
         // Steps that changed nothing are left out of the label, which is why the removal of
         // duplicate triangles does not appear in it.
         CleanupReport report{{{"Merge duplicate vertices", 4},
                               {"Remove duplicate triangles", 0},
                               {"Fix triangle winding", 1}}};
         commit_cleanup(d.stack, d.cube, grid(1), report);
       }},
      {"Remove 1 island", [](Doc& d) { commit_remove_islands(d.stack, d.cube, grid(1), 1); }},
      {"Remove 3 islands", [](Doc& d) { commit_remove_islands(d.stack, d.cube, grid(1), 3); }},
      {"Auto repair (2 actions)", [](Doc& d) {
         // Only entries marked "done" count: two of the three, although the log also holds a
         // skipped one.
         AutoRepairResult r{.mesh = grid(1), .log = {{"a", "done", ""}, {"b", "skipped", ""}, {"c", "done", ""}}};
         EXPECT_EQ(commit_auto_repair(d.stack, d.cube, r), 2);
       }},
      {"Reduce to 1,500 triangles", [](Doc& d) { commit_decimate(d.stack, d.cube, reduced(3000, 1500)); }},
      {"Smooth (Taubin)", [](Doc& d) { commit_smooth(d.stack, d.cube, {grid(2), 5, 0.25, {}}, "Taubin"); }},
      {"Remesh (12,000 triangles)", [](Doc& d) {
         commit_remesh(d.stack, d.cube, {.mesh = grid(2), .triangles_after = 12000});
       }},
      {"Sculpt (Inflate)", [](Doc& d) { commit_stroke(d.stack, d.cube, grid(2), "Inflate"); }},
      {"Union bracket.stl and other", [](Doc& d) {
         commit_boolean(d.stack, d.cube, d.other, grid(2), "Union");
       }},
      {"Smooth union bracket.stl and other", [](Doc& d) {
         commit_boolean(d.stack, d.cube, d.other, grid(2), "Smooth union", false);
       }},
      {"Auto-Fit other", [](Doc& d) { commit_autofit(d.stack, d.other, placement(4, 4, 4)); }},
      {"Make solid", [](Doc& d) { commit_rebuild(d.stack, d.cube, grid(2), "Make solid"); }},
  };
  for (const Case& c : cases) {
    // A new document for each case, so that the counts and snapshots do not depend on the cases
    // before it.
    Doc d;
    const auto before = document(d.scene);
    c.run(d);
    EXPECT_EQ(d.stack.undo_count(), 1u) << c.label;
    EXPECT_EQ(d.stack.undo_label(), c.label);
    const auto after = document(d.scene);
    // Relabelling to the current unit is the one step that changes nothing.
    if (c.label != "Set units to mm") EXPECT_FALSE(after == before) << c.label;
    d.stack.undo();
    // The state before the edit must return bit for bit, and redo must then reproduce the state
    // after it in the same way.
    EXPECT_TRUE(document(d.scene) == before) << c.label;
    d.stack.redo();
    EXPECT_TRUE(document(d.scene) == after) << c.label;
  }
}

TEST(ComputeCut, CapsOnlyTheHalvesThatRemain) {
  const Mesh cube = closed_cube();
  // Each pair says whether the front and the back half get a cap. Closing a half that is about to
  // be thrown away would be wasted work.
  const std::vector<std::pair<KeepMode, std::pair<bool, bool>>> cases = {
      {KeepMode::FRONT, {true, false}}, {KeepMode::BACK, {false, true}}, {KeepMode::BOTH, {true, true}}};
  for (const auto& [keep, capped] : cases) {
    const CutOutcome cut = compute_cut(cube, middle(), keep, true);
    EXPECT_TRUE(cut.crosses());
    EXPECT_EQ(cut.front_cap.has_value(), capped.first) << keep_mode_text(keep);
    EXPECT_EQ(cut.back_cap.has_value(), capped.second) << keep_mode_text(keep);
    if (cut.front_cap) EXPECT_TRUE(cut.front_cap->closed());
    if (cut.back_cap) EXPECT_TRUE(cut.back_cap->closed());
    EXPECT_EQ(cut.kept(keep).size(), keep == KeepMode::BOTH ? 2u : 1u);
    // There is a removed half only when one side is dropped, so with both kept the pointer is
    // null.
    EXPECT_EQ(cut.removed(keep) == nullptr, keep == KeepMode::BOTH);
    EXPECT_EQ(keep_mode_from_text(keep_mode_text(keep)), keep);
  }
  const CutOutcome uncapped = compute_cut(cube, middle(), KeepMode::BOTH, false);
  EXPECT_FALSE(uncapped.front_cap || uncapped.back_cap);
  // The capped front half has extra triangles over the cut, so the open one must have fewer.
  EXPECT_LT(uncapped.front->GetNumberOfPolys(), compute_cut(cube, middle(), KeepMode::FRONT, true).front->GetNumberOfPolys());
  EXPECT_THROW(keep_mode_from_text("left"), std::invalid_argument);
}

TEST_F(Operations, CutKeepingBothNamesTheHalvesAAndB) {
  const auto before = document(scene);
  const CutOutcome cut = compute_cut(scene.get(cube)->mesh(), middle(), KeepMode::BOTH, true);
  const std::vector<std::string> ids = commit_cut(stack, cube, cut, KeepMode::BOTH);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], cube);
  // The original keeps its id and becomes the front half; the new object is inserted right behind
  // it, not at the end of the scene.
  EXPECT_EQ(scene.ids(), (std::vector<std::string>{cube, ids[1], other}));
  // The .stl ending is cut before the letter is added, so bracket.stl gives bracket A.
  EXPECT_EQ(object_name(cube), "bracket A");
  EXPECT_EQ(object_name(ids[1]), "bracket B");
  EXPECT_EQ(scene.get(ids[1])->transform(), scene.get(cube)->transform());
  EXPECT_EQ(scene.get(ids[1])->units(), scene.get(cube)->units());
  EXPECT_EQ(buffers(cube).triangles.rows(), cut.front->GetNumberOfPolys());
  EXPECT_EQ(buffers(ids[1]).triangles.rows(), cut.back->GetNumberOfPolys());
  stack.undo();
  EXPECT_TRUE(document(scene) == before);
}

TEST(SplitParts, LargestFirstAndSeamsSeparate) {
  MeshBuffers a = to_buffers(two_parts());
  // Drop two triangles of the first cube so the second is the larger part.
  TriangleArray t(22, 3);
  // Rows 2 to 11 are what remains of the first cube and the last 12 rows are the second, which
  // makes 10 + 12 = 22.
  t << a.triangles.middleRows(2, 10), a.triangles.bottomRows(12);
  const std::vector<Mesh> parts = split_parts(mesh_from_buffers(a.points, t));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]->GetNumberOfPolys(), 12);
  EXPECT_EQ(parts[1]->GetNumberOfPolys(), 10);
  // Only the second cube starts at X = 3, so this shows that the larger part came first although
  // it was last in the input.
  EXPECT_EQ(to_buffers(parts[0]).points.col(0).minCoeff(), 3.0);
  EXPECT_TRUE(split_parts(empty_mesh()).empty());
  // The soup's triangles share positions but no vertex ids: two parts.
  EXPECT_EQ(split_parts(tovrik::testing::soup()).size(), 2u);
  EXPECT_EQ(split_parts(closed_cube()).size(), 1u);
}

TEST_F(Operations, SplitNamesThePartsAndRecordsNothingForOnePart) {
  // With a single part the commit returns the object's own id and leaves scene and history alone.
  EXPECT_EQ(commit_split(stack, cube), std::vector<std::string>{cube});
  EXPECT_EQ(stack.undo_count(), 0u);
  const std::vector<std::string> ids = commit_split(stack, other);
  ASSERT_EQ(ids.size(), 2u);
  // The first part stays in the original object under its id, and the other part follows it.
  EXPECT_EQ(scene.ids(), (std::vector<std::string>{cube, other, ids[1]}));
  EXPECT_EQ(object_name(other), "other part 1");
  EXPECT_EQ(object_name(ids[1]), "other part 2");
  EXPECT_EQ(scene.get(ids[1])->units(), Units::CENTIMETER);
}

TEST_F(Operations, ExtractAddsTheChosenTrianglesBesideTheObject) {
  const std::vector<std::int64_t> chosen = {2, 3};
  const std::string id = commit_extract_faces(stack, cube, chosen);
  ASSERT_EQ(scene.ids(), (std::vector<std::string>{cube, id, other}));
  EXPECT_EQ(object_name(id), "bracket extract");
  EXPECT_EQ(buffers(id).triangles.rows(), 2);
  EXPECT_EQ(buffers(cube).triangles.rows(), 10);
  // With equal transform and units the extracted piece stays exactly where it was in the world.
  EXPECT_EQ(scene.get(id)->transform(), scene.get(cube)->transform());
  EXPECT_EQ(scene.get(id)->units(), scene.get(cube)->units());
  EXPECT_NE(scene.get(id)->mesh()->GetPointData()->GetArray("RGB"), nullptr);
}

TEST_F(Operations, DuplicateIsAnUnlockedCopyBesideTheObject) {
  // Locked and hidden on purpose: the copy must come out unlocked and visible, and a locked object
  // may still be duplicated.
  scene.set_locked(cube, true);
  scene.set_visible(cube, false);
  const std::string copy = commit_duplicate(stack, cube);
  ASSERT_EQ(scene.ids(), (std::vector<std::string>{cube, copy, other}));
  const ObjectPtr c = scene.get(copy);
  EXPECT_EQ(c->name(), "bracket copy");
  EXPECT_TRUE(c->visible());
  EXPECT_FALSE(c->locked());
  EXPECT_TRUE(to_buffers(c->mesh()).points == buffers(cube).points);
  EXPECT_EQ(c->transform(), beside(scene.get(cube)->mesh(), scene.get(cube)->transform()));
  EXPECT_NE(c->mesh(), scene.get(cube)->mesh());

  // A flat object (zero placed width) moves by 1 along X.
  MeshBuffers wall = to_buffers(grid(2));
  // Swapping X and Z stands the flat grid upright, so its extent along X becomes zero.
  wall.points.col(0).swap(wall.points.col(2));
  const std::string flat = scene.add("flat", mesh_from_buffers(wall))->id();
  const Matrix4 moved = scene.get(commit_duplicate(stack, flat))->transform();
  EXPECT_NEAR(moved(0, 3), 1.0, 1e-12);
}

TEST_F(Operations, ConvertUnitsKeepsTheWorldSize) {
  // Converting to the unit the object already has returns a factor of 1 and records no step.
  EXPECT_EQ(commit_convert_units(stack, cube, Units::MILLIMETER), 1.0);
  EXPECT_EQ(stack.undo_count(), 0u);

  const Matrix4 before = scene.get(cube)->transform();
  const MeshBuffers old = buffers(cube);
  EXPECT_DOUBLE_EQ(commit_convert_units(stack, cube, Units::CENTIMETER), 0.1);
  const Matrix4 after = scene.get(cube)->transform();
  EXPECT_EQ(scene.get(cube)->units(), Units::CENTIMETER);
  // The factor 0.1 goes into the vertices and the translation only. Scaling this block as well
  // would shrink the object twice.
  EXPECT_TRUE((after.topLeftCorner<3, 3>() == before.topLeftCorner<3, 3>()));
  EXPECT_TRUE((after.topRightCorner<3, 1>().isApprox(0.1 * before.topRightCorner<3, 1>())));
  EXPECT_TRUE(buffers(cube).points.isApprox(0.1 * old.points));
  // Placed in millimetres, every vertex stays where it was.
  const Matrix4 mm_before = before, mm_after = world_transform_in_units(*scene.get(cube), Units::MILLIMETER);
  const Eigen::Vector3d p = old.points.row(6).transpose();
  const Eigen::Vector3d q = buffers(cube).points.row(6).transpose();
  EXPECT_TRUE((mm_before.topLeftCorner<3, 3>() * p + mm_before.topRightCorner<3, 1>())
                  .isApprox(mm_after.topLeftCorner<3, 3>() * q + mm_after.topRightCorner<3, 1>()));
}

TEST_F(Operations, PlaceRecordsNothingWithinTheTolerance) {
  Matrix4 near = scene.get(cube)->transform();
  // A shift of 1e-10 counts as no move. The further 1e-8 added below is enough to be recorded, so
  // the tolerance lies between the two.
  near(0, 3) += 1e-10;
  EXPECT_FALSE(commit_place(stack, cube, near, "Lay flat"));
  EXPECT_FALSE(commit_place(stack, cube, scene.get(cube)->transform(), "Drop"));
  EXPECT_EQ(stack.undo_count(), 0u);
  near(0, 3) += 1e-8;
  EXPECT_TRUE(commit_place(stack, cube, near, "Lay flat"));
  EXPECT_EQ(stack.undo_label(), "Lay flat bracket.stl");
}

TEST_F(Operations, AddShapeSetsATranslationOnlyAwayFromTheOrigin) {
  const std::string at_origin = commit_add_shape(stack, "Box", closed_cube(), Units::INCH);
  // Without a position argument the new object keeps the identity transform.
  EXPECT_EQ(scene.get(at_origin)->transform(), Matrix4::Identity());
  EXPECT_EQ(scene.get(at_origin)->units(), Units::INCH);
  EXPECT_FALSE(scene.get(at_origin)->source_path().has_value());
  // New shapes go to the end, behind the two objects the document starts with.
  EXPECT_EQ(scene.index_of(at_origin), 2u);
  stack.undo();
  EXPECT_EQ(scene.size(), 2u);

  const std::string moved = commit_add_shape(stack, "Box", closed_cube(), Units::MILLIMETER, {0, 0, -4});
  EXPECT_EQ(scene.get(moved)->transform()(2, 3), -4.0);
  stack.undo();
  EXPECT_FALSE(scene.contains(moved));
  // Redo must bring the shape back under the same id and with its translation, since later steps
  // may refer to that id.
  stack.redo();
  EXPECT_EQ(scene.get(moved)->transform()(2, 3), -4.0);
}

TEST_F(Operations, BooleanRemovesBAndOneUndoBringsItBackInPlace) {
  const std::string third = scene.add("third", closed_cube())->id();
  const auto before = document(scene);
  commit_boolean(stack, third, cube, grid(3), "Difference");
  EXPECT_EQ(scene.ids(), (std::vector<std::string>{other, third}));
  // A grid of 3 × 3 squares has 18 triangles, so the first object now holds the result and not its
  // old cube.
  EXPECT_EQ(buffers(third).triangles.rows(), 18);
  stack.undo();
  // The snapshot is ordered, so the removed object must be back at the front of the scene, not
  // appended.
  EXPECT_TRUE(document(scene) == before);

  // The last argument keeps B in the scene, and only A is replaced.
  commit_boolean(stack, third, cube, grid(3), "Intersection", false);
  EXPECT_TRUE(scene.contains(cube));
}

TEST_F(Operations, FittedTransformActsInTheFixedObjectsUnits) {
  // The moving object is in centimetres, the fixed one in millimetres: a shift of
  // 10 mm is 1 cm.
  Matrix4 delta = Matrix4::Identity();
  delta(0, 3) = 10.0;
  const Matrix4 start = scene.get(other)->transform();
  const Matrix4 fitted = fitted_transform(*scene.get(cube), *scene.get(other), delta);
  EXPECT_NEAR(fitted(0, 3) - start(0, 3), 1.0, 1e-12);
  EXPECT_TRUE((fitted.topLeftCorner<3, 3>().isApprox(start.topLeftCorner<3, 3>())));
  commit_autofit(stack, other, fitted);
  // The commit stores the matrix as given, already in the object's own unit, and leaves that unit
  // alone.
  EXPECT_EQ(scene.get(other)->transform(), fitted);
  EXPECT_EQ(scene.get(other)->units(), Units::CENTIMETER);

  // A rotation in world space acts about the world origin in the fixed unit.
  Matrix4 turn = Matrix4::Identity();
  turn.topLeftCorner<3, 3>() = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  const Matrix4 turned = fitted_transform(*scene.get(cube), *scene.get(other), turn);
  // Scaling by 10 expresses the centimetre placement in millimetres. Turning there must equal the
  // turned result scaled up, so both sides are compared in the fixed object's unit.
  const Matrix4 in_mm = Eigen::Vector4d(10, 10, 10, 1).asDiagonal() * turned;
  const Matrix4 expected = turn * Eigen::Vector4d(10, 10, 10, 1).asDiagonal() * fitted;
  EXPECT_TRUE(in_mm.isApprox(expected));
}

// ---- refusals ----------------------------------------------------------------------

TEST_F(Refusals, LeaveTheDocumentUntouchedAndNeverReachTheGuard) {
  struct Case {
    std::string message;
    std::function<void(Doc&)> run;
  };
  // Thirteen entries name twelve different triangles; the repeated 11 must not hide that the whole
  // mesh is selected.
  const std::vector<std::int64_t> none, all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 11};
  // The last argument of each commit is chosen to have no effect: nothing selected, nothing
  // filled, equal counts or an empty result. One Union case uses ids that do not exist, so the
  // empty result must be noticed before the objects are looked up.
  std::vector<Case> cases = {
      {"No triangles are selected", [&](Doc& d) { commit_delete_faces(d.stack, d.cube, none); }},
      {"No triangles are selected", [&](Doc& d) { commit_extract_faces(d.stack, d.cube, none); }},
      {"Every triangle is selected; remove the whole object instead",
       [&](Doc& d) { commit_delete_faces(d.stack, d.cube, all); }},
      {"Every triangle is selected; remove the whole object instead",
       [&](Doc& d) { commit_extract_faces(d.stack, d.cube, all); }},
      {"There are no triangles to flip", [&](Doc& d) { commit_flip(d.stack, d.cube, FaceIndices(none)); }},
      {"There are no triangles to flip", [](Doc& d) {
         const std::string empty = d.scene.add("empty", empty_mesh())->id();
         commit_flip(d.stack, empty);
       }},
      {"The object's placement flattens it, so it cannot be mirrored", [](Doc& d) {
         Matrix4 flat = Matrix4::Identity();
         flat(0, 0) = 0.0;
         d.scene.set_transform(d.cube, flat);
         commit_mirror(d.stack, d.cube, 1);
       }},
      {"None of the chosen holes could be filled", [](Doc& d) {
         commit_fill(d.stack, d.cube, FillResult{grid(1), {fill_of(std::nullopt, "crosses itself")}});
       }},
      {"The cleanup would not change anything", [](Doc& d) {
         commit_cleanup(d.stack, d.cube, grid(1), CleanupReport{{{"Merge duplicate vertices", 0}}});
       }},
      {"No parts are marked for removal", [](Doc& d) { commit_remove_islands(d.stack, d.cube, grid(1), 0); }},
      {"Auto repair found nothing it could safely change", [](Doc& d) {
         commit_auto_repair(d.stack, d.cube, AutoRepairResult{.mesh = grid(1), .log = {{"holes", "skipped", ""}}});
       }},
      {"The reduction would not remove any triangles",
       [](Doc& d) { commit_decimate(d.stack, d.cube, reduced(1500, 1500)); }},
      {"Smoothing would not move any vertex",
       [](Doc& d) { commit_smooth(d.stack, d.cube, {grid(1), 4, 0.0, {}}, "Laplacian"); }},
      {"Smoothing would not move any vertex",
       [](Doc& d) { commit_smooth(d.stack, d.cube, {grid(1), 0, 0.5, {}}, "Laplacian"); }},
      {"Remeshing was refused: the mesh has no triangles",
       [](Doc& d) { commit_remesh(d.stack, d.cube, {.mesh = grid(1), .error = "the mesh has no triangles"}); }},
      {"The result is empty; nothing would be left of A",
       [](Doc& d) { commit_boolean(d.stack, d.cube, d.other, empty_mesh(), "Union"); }},
      {"The result is empty; nothing would be left of A",
       [](Doc& d) { commit_boolean(d.stack, "0123", "4567", empty_mesh(), "Union"); }},
      {"The result has no triangles",
       [](Doc& d) { commit_rebuild(d.stack, d.cube, empty_mesh(), "Hollow bracket.stl"); }},
  };
  for (const KeepMode keep : {KeepMode::FRONT, KeepMode::BACK, KeepMode::BOTH})
    cases.push_back({"The cut plane does not divide the object", [keep](Doc& d) {
                       // The unit cube ends at Z = 1, so a plane at Z = 2 leaves one side empty,
                       // whichever half was to be kept.
                       const CutPlane above(Vector3(0, 0, 2), Vector3(0, 0, 1));
                       commit_cut(d.stack, d.cube, compute_cut(d.scene.get(d.cube)->mesh(), above, keep, true), keep);
                     }});
  for (const Case& c : cases) {
    Doc d;
    try {
      c.run(d);
      // Reached only when the commit did not throw; the checks after the try block still run.
      ADD_FAILURE() << "not refused: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      // The messages are written without a closing full stop, so a caller can place them inside a
      // longer text.
      EXPECT_NE(c.message.back(), '.');
    }
    EXPECT_EQ(d.stack.undo_count(), 0u) << c.message;
    // The refusal has to come before a command is offered to the stack, because the guard would
    // otherwise be asked about an edit that cannot happen.
    EXPECT_EQ(d.guard_calls, 0) << c.message;
  }
}

TEST_F(Refusals, ProgrammingErrorsAreNotRefusals) {
  const std::vector<std::int64_t> outside = {12};
  // A wrong index throws std::out_of_range, which is not a std::invalid_argument, so code that
  // catches refusals does not swallow it.
  EXPECT_THROW(commit_delete_faces(stack, cube, outside), std::out_of_range);
  EXPECT_THROW(commit_flip(stack, cube, FaceIndices(outside)), std::out_of_range);
  EXPECT_THROW(commit_boolean(stack, cube, "missing", grid(1), "Union"), ObjectNotFoundError);
  EXPECT_THROW(commit_decimate(stack, "missing", reduced(2, 1)), ObjectNotFoundError);
  EXPECT_EQ(stack.undo_count(), 0u);
}

// ---- locks and transactions --------------------------------------------------------

TEST_F(Locks, EveryEditOfALockedObjectIsRefusedAndChangesNothing) {
  scene.set_locked(cube, true);
  const std::vector<std::int64_t> some = {1, 2};
  // Computing a cut only reads the mesh and works on a locked object; it is the commit that has to
  // be refused.
  const CutOutcome cut = compute_cut(scene.get(cube)->mesh(), middle(), KeepMode::BOTH, true);
  const std::vector<std::function<void()>> edits = {
      [&] { commit_cut(stack, cube, cut, KeepMode::FRONT); },
      [&] { commit_cut(stack, cube, cut, KeepMode::BOTH); },
      [&] { commit_delete_faces(stack, cube, some); },
      [&] { commit_extract_faces(stack, cube, some); },
      [&] { commit_relabel_units(stack, cube, Units::INCH); },
      [&] { commit_convert_units(stack, cube, Units::INCH); },
      [&] { commit_place(stack, cube, Matrix4::Identity(), "Drop"); },
      [&] { commit_flip(stack, cube); },
      [&] { commit_mirror(stack, cube, 0); },
      [&] { commit_stroke(stack, cube, grid(1), "Grab"); },
      [&] { commit_decimate(stack, cube, reduced(12, 2)); },
      [&] { commit_boolean(stack, cube, other, grid(1), "Union"); },
      [&] { commit_rebuild(stack, cube, grid(1), "Thicken"); },
  };
  const auto before = document(scene);
  for (const auto& edit : edits) {
    EXPECT_THROW(edit(), ObjectLockedError);
    // Compared after each edit, so that a change slipping through is reported at the edit that
    // caused it.
    EXPECT_TRUE(document(scene) == before);
    EXPECT_EQ(stack.undo_count(), 0u);
  }
}

TEST_F(Locks, ATransactionRollsBackWhenTheSecondObjectIsLocked) {
  scene.set_locked(other, true);
  const auto before = document(scene);
  // The first object is unlocked and could take the new mesh, but the second cannot be removed.
  // Both changes belong to one transaction, so the first object must be left with its old mesh.
  EXPECT_THROW(commit_boolean(stack, cube, other, grid(2), "Union"), ObjectLockedError);
  EXPECT_TRUE(document(scene) == before);
  EXPECT_EQ(stack.undo_count(), 0u);
  // Leaving B touches only A, so the lock on B does not matter.
  commit_boolean(stack, cube, other, grid(2), "Union", false);
  EXPECT_EQ(stack.undo_count(), 1u);
}

TEST_F(Locks, TheGuardsRefusalInsideATransactionRevertsEveryStep) {
  // The cast gives null for any other command, so only the change of units is turned down and the
  // remaining steps of the conversion may run.
  stack.guard = [](const Command& c) { return dynamic_cast<const SetUnitsCommand*>(&c) == nullptr; };
  const auto before = document(scene);
  EXPECT_THROW(commit_convert_units(stack, cube, Units::METER), OperationCancelled);
  // Vertices scaled without the matching unit would change the object's real size, so a refusal of
  // one step must take back those already made.
  EXPECT_TRUE(document(scene) == before);
  EXPECT_EQ(stack.undo_count(), 0u);
}
