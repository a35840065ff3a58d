/*
 * Pins down the rules of the scene model: units, object ids, revision stamps, events, locks,
 * refusals and the dictionary form. Most tests build a small scene of cubes, subscribe a listener,
 * make edits and compare the events and stamps with exact values. The stamps come from one counter
 * shared by the objects of a scene, so the expected numbers depend on the order of the edits, and
 * inserting an edit in a test shifts the numbers after it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vtkFloatArray.h>
#include <vtkPointData.h>

#include "support/fixtures.h"
#include "tovrik/core/scene.h"

using namespace tovrik;
using tovrik::testing::closed_cube;

namespace {

// Collects the events sent after its construction, so tests create it once their setup edits are
// done. The listener captures this, so a copied or moved Recorder would not receive events; they
// would still go to the original address.
struct Recorder {
  std::vector<SceneEvent> events;
  Unsubscribe off;
  explicit Recorder(Scene& scene) {
    off = scene.subscribe([this](const SceneEvent& e) { events.push_back(e); });
  }
};

// Gives a cube a two-component array with one tuple per point. SetTCoords() also marks the array
// as the mesh's texture coordinates, while AddArray() merely stores it under its name. That
// difference is what the designation test needs.
Mesh with_uv(const char* name, bool designate) {
  Mesh mesh = closed_cube();
  auto uv = vtkSmartPointer<vtkFloatArray>::New();
  uv->SetName(name);
  uv->SetNumberOfComponents(2);
  uv->SetNumberOfTuples(mesh->GetNumberOfPoints());
  uv->Fill(0.5);
  if (designate)
    mesh->GetPointData()->SetTCoords(uv);
  else
    mesh->GetPointData()->AddArray(uv);
  return mesh;
}

}  // namespace

TEST(Units, ScaleAndText) {
  EXPECT_DOUBLE_EQ(unit_scale("in", "mm"), 25.4);
  // The reverse factor is the reciprocal, so 25.4 mm times 1 / 25.4 is 1 in.
  EXPECT_DOUBLE_EQ(unit_scale("mm", "in"), 1 / 25.4);
  EXPECT_DOUBLE_EQ(unit_scale("cm", "m"), 0.01);
  EXPECT_DOUBLE_EQ(unit_scale(Units::METER, Units::CENTIMETER), 100.0);
  // Text and enum must convert both ways without loss, as units are written out as text by
  // to_dict().
  for (Units u : {Units::MILLIMETER, Units::CENTIMETER, Units::METER, Units::INCH})
    EXPECT_EQ(units_from_text(units_text(u)), u);
  EXPECT_THROW(units_from_text("ft"), std::invalid_argument);
  EXPECT_THROW(unit_scale("mm", "yd"), std::invalid_argument);
}

// An id is 32 lowercase hex digits without dashes. In a version 4 UUID the digit at index 12 is
// the version, hence the '4'.
TEST(SceneObject, IdsAreRandomVersion4Hex) {
  SceneObject a("a", closed_cube()), b("b", closed_cube());
  EXPECT_EQ(a.id().size(), 32u);
  EXPECT_EQ(a.id().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a.id()[12], '4');
  EXPECT_NE(a.id(), b.id());
}

TEST(SceneObject, CopiesTheMeshAndStartsPlain) {
  Mesh mesh = closed_cube();
  SceneObject object("cube", mesh, Units::INCH, std::string("/tmp/cube.stl"));
  EXPECT_NE(object.mesh(), mesh.Get());
  // Six sides of two triangles each.
  EXPECT_EQ(object.mesh()->GetNumberOfCells(), 12);
  EXPECT_TRUE(object.transform().isIdentity());
  EXPECT_TRUE(object.visible());
  EXPECT_FALSE(object.locked());
  auto dict = object.to_dict();
  EXPECT_EQ(dict["units"], "in");
  EXPECT_EQ(dict["source_path"], "/tmp/cube.stl");
  // The matrix is nested by row and then column, so [3][3] is the bottom right 1 of the identity.
  EXPECT_EQ(dict["transform"][3][3], 1.0);
  EXPECT_FALSE(dict.contains("mesh"));
}

// Follows the counter through a series of edits. A placement change renews just the revision,
// while a change of units or mesh renews both stamps with the same number.
TEST(Scene, RevisionStampsFollowTheRules) {
  Scene scene;
  auto a = scene.add("a", closed_cube());
  auto b = scene.add("b", closed_cube());
  EXPECT_EQ(scene.revision(a->id()), 1u);
  EXPECT_EQ(scene.mesh_revision(a->id()), 1u);
  // The second object gets 2 and not 1, because the counter belongs to the scene and not to the
  // object.
  EXPECT_EQ(scene.revision(b->id()), 2u);
  EXPECT_EQ(scene.mesh_revision(b->id()), 2u);

  Matrix4 m = Matrix4::Identity();
  m(0, 3) = 5;
  scene.set_transform(a->id(), m);
  EXPECT_EQ(scene.revision(a->id()), 3u);
  // The mesh stamp stays at 1, so work that depends on the mesh alone remains valid after a move.
  EXPECT_EQ(scene.mesh_revision(a->id()), 1u);

  scene.set_units(a->id(), Units::CENTIMETER);
  EXPECT_EQ(scene.revision(a->id()), 4u);
  // New units change what the coordinates mean, so the mesh stamp jumps from 1 to 4 although the
  // points are untouched.
  EXPECT_EQ(scene.mesh_revision(a->id()), 4u);

  Recorder rec(scene);
  // The text "cm" names the unit already set, so this is a no-op with no event and no new stamp.
  scene.set_units(a->id(), "cm");
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(scene.revision(a->id()), 4u);

  // The same matrix again still counts as a change of placement.
  scene.set_transform(a->id(), m);
  EXPECT_EQ(scene.revision(a->id()), 5u);
  EXPECT_EQ(rec.events, (std::vector<SceneEvent>{{EventKind::changed, a->id()}}));

  // Renaming, visibility, locking and reordering renew nothing.
  scene.rename(a->id(), "renamed");
  scene.set_visible(a->id(), false);
  scene.set_locked(a->id(), true);
  scene.move(a->id(), 1);
  EXPECT_EQ(scene.revision(a->id()), 5u);
  EXPECT_EQ(scene.mesh_revision(a->id()), 4u);

  scene.replace_mesh(b->id(), closed_cube(2.0));
  // The counter had reached 5 through edits of the other object, so this one goes from 2 straight
  // to 6.
  EXPECT_EQ(scene.revision(b->id()), 6u);
  EXPECT_EQ(scene.mesh_revision(b->id()), 6u);
}

// Stamps 1 and 2 go to the two additions. Unlocking an unlocked object and removing one use up no
// number, so the reinserted object gets 3. It must not get its old stamp back, or results computed
// before the removal would look current.
TEST(Scene, RemovedObjectsHideTheirStampsAndGetNewOnesBack) {
  Scene scene;
  auto a = scene.add("a", closed_cube());
  scene.add("b", closed_cube());
  scene.set_locked(a->id(), false);
  auto removed = scene.remove(a->id());
  EXPECT_EQ(removed, a);
  EXPECT_FALSE(scene.revision(a->id()).has_value());
  EXPECT_FALSE(scene.mesh_revision(a->id()).has_value());
  // An index below zero is clamped to the front, so -7 puts the object at 0.
  scene.insert(a, -7);
  EXPECT_EQ(scene.index_of(a->id()), 0u);
  EXPECT_EQ(scene.revision(a->id()), 3u);
  EXPECT_EQ(scene.mesh_revision(a->id()), 3u);
}

// Each entry reads kind, scene size and the object's revision, taken inside the listener. This
// shows that the change is complete before listeners run.
TEST(Scene, EventsCarryKindAndIdAfterTheChange) {
  Scene scene;
  std::vector<std::string> seen;
  auto off = scene.subscribe([&](const SceneEvent& e) {
    // Listeners see the new state and the new stamps.
    seen.push_back(event_kind_text(e.kind) + ":" + std::to_string(scene.size()) + ":" +
                   (scene.revision(e.object_id) ? std::to_string(*scene.revision(e.object_id)) : "-"));
  });
  auto a = scene.add("a", closed_cube());
  scene.add("b", closed_cube());
  scene.move(a->id(), 5);
  scene.rename(a->id(), "x");
  scene.remove(a->id());
  // At "removed:1:-" the size has already dropped to 1 and the object has no revision any more.
  // The move and the rename still show revision 1, since neither renews it.
  EXPECT_EQ(seen, (std::vector<std::string>{"added:1:1", "added:2:2", "moved:2:1", "relabelled:2:1",
                                            "removed:1:-"}));
}

TEST(Scene, NoOpsEmitNothing) {
  Scene scene;
  auto a = scene.add("a", closed_cube());
  scene.add("b", closed_cube());
  Recorder rec(scene);
  scene.move(a->id(), 0);
  // Clamped to 0, where the object already is, so nothing moves.
  scene.move(a->id(), -3);
  scene.rename(a->id(), "a");
  scene.set_visible(a->id(), true);
  scene.set_locked(a->id(), false);
  EXPECT_TRUE(rec.events.empty());
  // Clamped to the last position, index 1 of two objects. This is a real move and gives the single
  // event.
  scene.move(a->id(), 99);
  EXPECT_EQ(scene.index_of(a->id()), 1u);
  EXPECT_EQ(rec.events.size(), 1u);
}

TEST(Scene, LockRefusesExactlyTheFourEdits) {
  Scene scene;
  auto a = scene.add("Part", closed_cube());
  scene.set_locked(a->id(), true);
  Recorder rec(scene);
  const auto revision = scene.revision(a->id());

  // Just ObjectLockedError is caught. An edit that is accepted is recorded as a failure and the
  // remaining edits are still tried, while another exception type ends the test.
  auto expect_locked = [&](const std::function<void()>& edit) {
    try {
      edit();
      ADD_FAILURE() << "edit of a locked object was accepted";
    } catch (const ObjectLockedError& e) {
      EXPECT_STREQ(e.what(), "'Part' is locked");
    }
  };
  expect_locked([&] { scene.remove(a->id()); });
  expect_locked([&] { scene.set_units(a->id(), Units::INCH); });
  expect_locked([&] { scene.set_units(a->id(), "bogus"); });  // the lock is checked first
  expect_locked([&] { scene.set_transform(a->id(), Matrix4::Identity()); });
  expect_locked([&] { scene.replace_mesh(a->id(), closed_cube()); });
  expect_locked([&] { scene._set_mesh(a->id(), closed_cube()); });
  EXPECT_TRUE(rec.events.empty());
  // A refused edit must not use up a stamp, or cached results for the untouched object would be
  // discarded.
  EXPECT_EQ(scene.revision(a->id()), revision);
  EXPECT_EQ(scene.size(), 1u);

  // Renaming, hiding, reordering and unlocking stay allowed.
  scene.rename(a->id(), "Renamed");
  scene.set_visible(a->id(), false);
  scene.move(a->id(), 0);
  scene.set_locked(a->id(), false);
  // Rename, hide and unlock give three events. The move to 0 gives none, as the scene's single
  // object is already there.
  EXPECT_EQ(rec.events.size(), 3u);
  EXPECT_FALSE(a->locked());
}

// The second object is locked, which would make remove() throw, yet clear() takes it out as well.
// Going from the end means the events name b before a.
TEST(Scene, ClearRemovesEverythingLastFirst) {
  Scene scene;
  auto a = scene.add("a", closed_cube());
  auto b = scene.add("b", closed_cube());
  scene.set_locked(b->id(), true);
  Recorder rec(scene);
  scene.clear();
  EXPECT_EQ(scene.size(), 0u);
  EXPECT_EQ(rec.events, (std::vector<SceneEvent>{{EventKind::removed, b->id()}, {EventKind::removed, a->id()}}));
}

// Each refused call must throw std::invalid_argument and leave the object and the event log
// untouched. A null message in the table means that the type of the exception is checked and its
// text is not.
TEST(Scene, Refusals) {
  Scene scene;
  auto a = scene.add("a", closed_cube());
  Recorder rec(scene);
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* message;
  };
  // A matrix of dynamic size, so that the wrong shape is found at run time and not by the
  // compiler.
  Eigen::MatrixXd three = Eigen::MatrixXd::Identity(3, 3);
  Matrix4 nan = Matrix4::Identity();
  nan(1, 2) = std::nan("");
  // The name "  \t" shows that a name of nothing but white space counts as empty.
  std::vector<Case> cases = {
      {"duplicate insert", [&] { scene.insert(a); }, nullptr},
      {"empty name", [&] { scene.rename(a->id(), "  \t"); }, "Object name cannot be empty"},
      {"3x3", [&] { scene.set_transform(a->id(), three); }, "Transform must be 4x4, got (3, 3)"},
      {"nan", [&] { scene.set_transform(a->id(), nan); }, "Transform contains non-finite values"},
      {"unit", [&] { scene.set_units(a->id(), "furlong"); }, nullptr},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const std::invalid_argument& e) {
      if (c.message) EXPECT_STREQ(e.what(), c.message) << c.what;
    }
  }
  // This message contains the generated id, so it cannot be a literal in the table above.
  try {
    scene.insert(a);
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Object " + a->id() + " is already in the scene");
  }
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(a->name(), "a");
  EXPECT_TRUE(a->transform().isIdentity());
}

TEST(Scene, UnknownIdsAreLookupErrorsCarryingTheId) {
  Scene scene;
  scene.add("a", closed_cube());
  // Has the length and alphabet of a real id but a 'c' at index 12, where generated ids have a
  // '4', so it can never match the cube's.
  const std::string id = "0123456789abcdef0123456789abcdef";
  std::vector<std::function<void()>> calls = {
      [&] { scene.get(id); },          [&] { scene.index_of(id); },
      [&] { scene.remove(id); },       [&] { scene.move(id, 0); },
      [&] { scene.rename(id, "x"); },  [&] { scene.set_visible(id, false); },
      [&] { scene.set_locked(id, true); }, [&] { scene.set_units(id, Units::INCH); },
      [&] { scene.set_transform(id, Matrix4::Identity()); }, [&] { scene.replace_mesh(id, closed_cube()); },
  };
  for (auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "unknown id accepted";
    } catch (const ObjectNotFoundError& e) {
      EXPECT_EQ(e.id(), id);
    }
  }
  // The stamp queries and contains() answer for an unknown id instead of throwing, so callers can
  // use them to ask whether an object is still there.
  EXPECT_FALSE(scene.revision(id).has_value());
  EXPECT_FALSE(scene.contains(id));
}

// The copy counter is compared with its value at the start, because meshes copied earlier in the
// process may have raised it already.
TEST(Scene, MeshesAreCopiedOnlyOnAddAndReplace) {
  Scene scene;
  Mesh mesh = closed_cube();
  const auto before = mesh_copy_count();
  auto a = scene.add("a", mesh);
  EXPECT_EQ(mesh_copy_count(), before + 1);
  EXPECT_NE(a->mesh(), mesh.Get());
  scene.replace_mesh(a->id(), mesh);
  EXPECT_EQ(mesh_copy_count(), before + 2);
  Mesh adopted = closed_cube(3.0);
  // _set_mesh() takes over the given mesh without copying. The caller's pointer and the object's
  // are then the same, so a later edit through one shows in the other.
  scene._set_mesh(a->id(), adopted);
  EXPECT_EQ(mesh_copy_count(), before + 2);
  EXPECT_EQ(a->mesh(), adopted.Get());
  scene.set_transform(a->id(), Matrix4::Identity());
  auto copied = a->transform();
  copied(0, 0) = 9;
  EXPECT_EQ(a->transform()(0, 0), 1.0);
}

// A new mesh often carries the old coordinates as a plain array. The scene then designates the
// array again by its name, if the new mesh has one of that name.
TEST(Scene, SetMeshKeepsTheTextureCoordinateDesignation) {
  Scene scene;
  auto a = scene.add("a", with_uv("UV", true));
  ASSERT_EQ(texture_coordinates_name(a->mesh()), "UV");

  scene._set_mesh(a->id(), with_uv("UV", false));
  EXPECT_EQ(texture_coordinates_name(a->mesh()), "UV");

  // No array is called "UV" here, so nothing is designated. "Other" is not picked as a substitute.
  scene._set_mesh(a->id(), with_uv("Other", false));
  EXPECT_EQ(texture_coordinates_name(a->mesh()), "");

  // A mesh that designates its own array keeps it.
  scene._set_mesh(a->id(), with_uv("UV", true));
  scene._set_mesh(a->id(), with_uv("Mine", true));
  EXPECT_EQ(texture_coordinates_name(a->mesh()), "Mine");
}

// On the first event the first listener leaves and the second adds a third. The round under way
// keeps to its own list, so "late" is heard from the second event on and "first" no longer is.
TEST(Scene, ListenerChangesDuringAnEventApplyToTheNextOne) {
  Scene scene;
  std::vector<std::string> calls;
  // Declared before the subscription so that the listener can capture it by reference and remove
  // itself.
  Unsubscribe off_first;
  off_first = scene.subscribe([&](const SceneEvent&) {
    calls.push_back("first");
    off_first();
  });
  auto off_second = scene.subscribe([&](const SceneEvent&) {
    calls.push_back("second");
    static bool added = false;
    // Without the flag the second event would subscribe yet another listener.
    if (!added) {
      added = true;
      scene.subscribe([&](const SceneEvent&) { calls.push_back("late"); });
    }
  });
  scene.add("a", closed_cube());
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
  calls.clear();
  scene.add("b", closed_cube());
  EXPECT_EQ(calls, (std::vector<std::string>{"second", "late"}));
}

// An exception from a listener does not roll the edit back. It skips the listeners after it and
// reaches the caller of add(), who finds the object in the scene with its stamp.
TEST(Scene, ListenerErrorPropagatesAfterTheChange) {
  Scene scene;
  bool after_called = false;
  scene.subscribe([](const SceneEvent&) { throw std::runtime_error("listener failed"); });
  scene.subscribe([&](const SceneEvent&) { after_called = true; });
  EXPECT_THROW(scene.add("a", closed_cube()), std::runtime_error);
  EXPECT_EQ(scene.size(), 1u);
  EXPECT_FALSE(after_called);
  EXPECT_EQ(scene.revision(scene.ids()[0]), 1u);
}

TEST(Scene, IterationIsOverACopy) {
  Scene scene;
  scene.add("a", closed_cube());
  scene.add("b", closed_cube());
  int seen = 0;
  // The loop runs over a list taken before the first removal. Iterating over the live list would
  // skip objects or use invalid iterators.
  for (const auto& object : scene.objects()) {
    scene.remove(object->id());
    ++seen;
  }
  EXPECT_EQ(seen, 2);
  EXPECT_TRUE(scene.empty());
}

// Stored state is applied while the object is still on its own, which sends no events and meets no
// lock. Once the object is in a scene, changes have to go through the scene, so load_state()
// throws.
TEST(Scene, LoadStateOnlyBeforeInsertion) {
  Scene scene;
  auto object = std::make_shared<SceneObject>("loaded", closed_cube());
  Matrix4 m = Matrix4::Identity();
  m(2, 3) = 4;
  object->load_state(m, false, true);
  scene.insert(object);
  EXPECT_EQ(object->transform()(2, 3), 4);
  EXPECT_FALSE(object->visible());
  // Being locked did not stop the insertion.
  EXPECT_TRUE(object->locked());
  EXPECT_THROW(object->load_state(m, true, false), std::runtime_error);
}

TEST(Scene, ToDict) {
  Scene scene;
  scene.add("a", closed_cube());
  scene.add("b", closed_cube(), Units::INCH);
  auto dict = scene.to_dict();
  EXPECT_EQ(dict["version"], SCENE_FORMAT_VERSION);
  ASSERT_EQ(dict["objects"].size(), 2u);
  // The array keeps the scene's order, so b is at index 1.
  EXPECT_EQ(dict["objects"][1]["name"], "b");
  EXPECT_EQ(dict["objects"][1]["units"], "in");
  // Without a source path the key is still written, with a null value.
  EXPECT_TRUE(dict["objects"][0]["source_path"].is_null());
}
