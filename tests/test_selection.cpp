/*
 * Runs a Selection against a Scene and checks which faces end up chosen and what its subscribers
 * hear. The fixture adds a cube and a grid and records notifications in heard; a test makes its
 * set-up calls, usually clears heard, then does the step it is about and compares ids. Bad face
 * indices and unknown objects must be refused before any state changes, and edits made on the
 * scene must reach the selection by themselves. The first test needs no scene: it checks the
 * region labels.
 */
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "tovrik/core/commands.h"
#include "tovrik/core/selection.h"

using namespace tovrik;
using namespace tovrik::testing;

namespace {

std::vector<std::int64_t> v(const IdArray& a) { return {a.data(), a.data() + a.size()}; }

struct SelectionTest : ::testing::Test {
  // Members are built in the order written: the selection refers to the scene, and heard must
  // exist before the subscription below can push into it.
  Scene scene;
  Selection selection{scene};
  std::vector<std::optional<std::string>> heard;
  // An id means that this object's faces changed, an empty entry that the active object changed.
  // Adding the objects below notifies nobody, so a test starts with heard empty.
  Unsubscribe off = selection.subscribe([this](const std::optional<std::string>& id) { heard.push_back(id); });
  std::string cube = scene.add("cube", closed_cube())->id();
  std::string grid_id = scene.add("grid", grid(4))->id();  // 32 triangles

  void select(const std::string& id, std::vector<std::int64_t> faces, SelectMode mode = SelectMode::REPLACE) {
    selection.select_faces(id, faces, mode);
  }
};

}  // namespace

TEST(FaceRegionLabels, NumbersRegionsThroughSharedVertexIds) {
  std::vector<std::int64_t> two(24, 0);
  std::fill(two.begin() + 12, two.end(), 1);
  EXPECT_EQ(v(face_region_labels(two_parts())), two);
  EXPECT_EQ(v(face_region_labels(soup())), (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(v(face_region_labels(fin())), (std::vector<std::int64_t>{0, 0, 0}));
  EXPECT_EQ(face_region_labels(empty_mesh()).size(), 0);
  // Regions numbered without gaps in the order of their first triangle; two parts
  // that share one vertex are one region.
  TriangleArray f(4, 3);
  // Triangles 0 and 2 share vertices 1 and 2, and triangle 3 hangs on triangle 2 by vertex 6
  // alone; triangle 1 touches none of them, hence 0, 1, 0, 0.
  f << 0, 1, 2, 3, 4, 5, 1, 2, 6, 6, 7, 8;
  EXPECT_EQ(v(face_region_labels(f, 9)), (std::vector<std::int64_t>{0, 1, 0, 0}));
  // With 9 points the valid ids are 0 to 8, so 9 is the first one refused.
  f(3, 0) = 9;
  EXPECT_THROW(face_region_labels(f, 9), std::out_of_range);
}

TEST_F(SelectionTest, ModesCombineAndReplaceClearsOthers) {
  select(cube, {3, 1, 3});
  EXPECT_EQ(v(selection.selected_faces(cube)), (std::vector<std::int64_t>{1, 3}));
  select(cube, {5}, SelectMode::ADD);
  EXPECT_EQ(v(selection.selected_faces(cube)), (std::vector<std::int64_t>{1, 3, 5}));
  // Face 7 was not selected, so removing it does nothing; 3 goes, and 1 and 5 stay.
  select(cube, {3, 7}, SelectMode::REMOVE);
  EXPECT_EQ(v(selection.selected_faces(cube)), (std::vector<std::int64_t>{1, 5}));
  select(grid_id, {0}, SelectMode::ADD);
  EXPECT_EQ(selection.objects_with_faces().size(), 2u);
  heard.clear();
  // An empty replacing selection clears the cube and leaves the grid an empty entry.
  select(grid_id, {});
  // The cleared object is reported before the one being selected.
  EXPECT_EQ(heard, (std::vector<std::optional<std::string>>{cube, grid_id}));
  EXPECT_EQ(selection.count(cube), 0);
  EXPECT_EQ(selection.count(grid_id), 0);
  EXPECT_TRUE(selection.objects_with_faces().empty());
  EXPECT_EQ(select_mode_text(SelectMode::REMOVE), "remove");
}

TEST_F(SelectionTest, RefusalsChangeNothing) {
  select(cube, {2});
  heard.clear();
  try {
    // The cube has faces 0 to 11, so 12 is the first bad index. The message is compared too, which
    // is why the throw is caught by hand.
    select(cube, {12});
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Face index out of range for a mesh with 12 faces");
  }
  EXPECT_THROW(select(cube, {-1}, SelectMode::ADD), std::out_of_range);
  EXPECT_THROW(selection.select_region(cube, 12), std::out_of_range);
  EXPECT_THROW(select("nope", {0}), ObjectNotFoundError);
  EXPECT_THROW(selection.invert("nope"), ObjectNotFoundError);
  EXPECT_THROW(selection.grow("nope"), ObjectNotFoundError);
  // Queries about an unknown object answer with nothing, where changes to it throw.
  EXPECT_EQ(selection.count("nope"), 0);
  EXPECT_EQ(selection.selected_faces("nope").size(), 0);
  EXPECT_EQ(v(selection.selected_faces(cube)), (std::vector<std::int64_t>{2}));
  EXPECT_TRUE(heard.empty());
}

TEST_F(SelectionTest, InvertGrowAndShrink) {
  selection.invert(cube);
  EXPECT_EQ(selection.count(cube), 12);
  select(cube, {0, 4});
  selection.invert(cube);
  selection.invert(cube);
  EXPECT_EQ(v(selection.selected_faces(cube)), (std::vector<std::int64_t>{0, 4}));

  heard.clear();
  select(grid_id, {}, SelectMode::ADD);
  heard.clear();
  selection.grow(grid_id);
  selection.shrink(grid_id);
  EXPECT_TRUE(heard.empty());  // nothing selected: nobody hears anything

  // Grid triangle 0 is (0, 1, 6): the triangles touching vertices 0, 1 or 6.
  select(grid_id, {0});
  selection.grow(grid_id);
  const TriangleArray f = faces_of(scene.get(grid_id)->mesh());
  // Built by brute force in ascending triangle order, the order the selection keeps; the break
  // lists a triangle once even when several corners match.
  std::vector<std::int64_t> expected;
  for (Eigen::Index t = 0; t < f.rows(); ++t)
    for (int c = 0; c < 3; ++c)
      if (f(t, c) == 0 || f(t, c) == 1 || f(t, c) == 6) {
        expected.push_back(t);
        break;
      }
  EXPECT_EQ(v(selection.selected_faces(grid_id)), expected);
  selection.shrink(grid_id);
  // Only the first triangle touches no triangle outside the grown set.
  EXPECT_EQ(v(selection.selected_faces(grid_id)), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(heard.back(), grid_id);
}

TEST_F(SelectionTest, ShrinkKeepsAWholeSeparatePart) {
  const std::string parts = scene.add("parts", two_parts())->id();
  std::vector<std::int64_t> first(12);
  for (int i = 0; i < 12; ++i) first[i] = i;
  select(parts, first);
  // No triangle of the first part shares a vertex with the second, so there is no rim to shrink
  // from and nothing to grow into.
  selection.shrink(parts);
  EXPECT_EQ(selection.count(parts), 12);
  selection.grow(parts);
  EXPECT_EQ(selection.count(parts), 12);
}

TEST_F(SelectionTest, RegionsJoinThroughIdsNotPositions) {
  // soup(): two triangles meeting at duplicated vertices with equal positions.
  const std::string s = scene.add("soup", soup())->id();
  selection.select_region(s, 1);
  EXPECT_EQ(v(selection.selected_faces(s)), (std::vector<std::int64_t>{1}));
  const std::string parts = scene.add("parts", two_parts())->id();
  // Triangle 20 lies in the second part, triangles 12 to 23.
  selection.select_region(parts, 20);
  EXPECT_EQ(selection.count(parts), 12);
  EXPECT_EQ(selection.selected_faces(parts)[0], 12);
  EXPECT_EQ(selection.count(s), 0);  // the replacing region cleared the soup
  selection.select_region(parts, 0, SelectMode::ADD);
  EXPECT_EQ(selection.count(parts), 24);
  selection.select_region(parts, 3, SelectMode::REMOVE);
  EXPECT_EQ(v(selection.selected_faces(parts)).front(), 12);
}

TEST_F(SelectionTest, FollowsTheSceneAndUndo) {
  UndoStack stack(scene);
  select(cube, {1, 2});
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m(2, 3) = 4;
  // A new transform, unit or name leaves the triangle indices valid, so the two faces stay chosen.
  scene.set_transform(cube, m);
  scene.set_units(cube, Units::CENTIMETER);
  scene.rename(cube, "box");
  EXPECT_EQ(selection.count(cube), 2);
  heard.clear();
  // Indices mean nothing on another mesh, so a replacement drops the chosen faces; undo brings the
  // mesh back but not the selection.
  stack.push(std::make_shared<ReplaceMeshCommand>(cube, closed_cube(2)));
  EXPECT_EQ(heard, (std::vector<std::optional<std::string>>{cube}));
  EXPECT_EQ(selection.count(cube), 0);
  stack.undo();
  EXPECT_EQ(selection.count(cube), 0);
  EXPECT_TRUE(selection.objects_with_faces().empty());
}

TEST_F(SelectionTest, RemovingTheActiveObjectNotifiesItsIdThenNone) {
  selection.set_active(cube);
  select(cube, {0});
  heard.clear();
  scene.remove(cube);
  EXPECT_EQ(heard, (std::vector<std::optional<std::string>>{cube, std::nullopt}));
  EXPECT_FALSE(selection.active_id());
}

TEST_F(SelectionTest, ActiveObject) {
  EXPECT_THROW(selection.set_active(std::string("nope")), ObjectNotFoundError);
  selection.set_active(std::nullopt);
  EXPECT_TRUE(heard.empty());
  selection.set_active(cube);
  selection.set_active(cube);
  // Setting none on none and setting the cube a second time are silent: one entry for three calls.
  EXPECT_EQ(heard, (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_EQ(selection.active_id(), cube);
  selection.set_active(grid_id);
  EXPECT_EQ(heard.size(), 2u);
}

TEST_F(SelectionTest, ClearFaces) {
  select(cube, {0});
  select(grid_id, {1}, SelectMode::ADD);
  heard.clear();
  selection.clear_faces(cube);
  selection.clear_faces(cube);  // no entry any more: nobody hears
  EXPECT_EQ(heard, (std::vector<std::optional<std::string>>{cube}));
  select(cube, {0}, SelectMode::ADD);
  heard.clear();
  selection.clear_faces();
  EXPECT_EQ(heard.size(), 2u);
  EXPECT_TRUE(selection.objects_with_faces().empty());
}
