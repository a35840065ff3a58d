/*
 * These tests drive an undo stack over a live scene: commands are pushed, undone and redone, and
 * the scene, the labels, the held bytes and the number of notifications are checked against each
 * other. Objects enter through the fixture's add(), itself an undoable push, so a history that
 * looks fresh already holds one step per object. Locks and moves made directly on the scene bypass
 * the stack, which lets a test set up a conflict that no undo will clear. The later tests group
 * commands into transactions, which must end as one step or as none.
 */
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "tovrik/core/commands.h"

using namespace tovrik;
using tovrik::testing::closed_cube;
using tovrik::testing::sphere;

namespace {

// Member order matters here: the scene exists before the stack that is built on it, and the
// counter is initialised before the subscription whose callback increments it.
struct Fixture : ::testing::Test {
  Scene scene;
  UndoStack stack{scene};
  int notified = 0;
  Unsubscribe off = stack.subscribe([this] { ++notified; });

  // Goes through the stack rather than the scene, so each call leaves an "Import ..." step and one
  // notification. Tests that expect an undo count of 1 after a failure are counting this step. The
  // id is read after the push, once the command has its object.
  std::string add(const std::string& name, Mesh mesh = closed_cube()) {
    auto command = stack.push(std::make_shared<AddObjectCommand>(name, mesh));
    return command->object->id();
  }
};

using Commands = Fixture;
using History = Fixture;
using Transactions = Fixture;

}  // namespace

// The table's commands are never pushed, so their labels must be complete from construction alone.
// Removal is the exception: it is built from an id and has only a generic label until its push
// finds the object's name.
TEST_F(Commands, LabelsAsTheyAreShown) {
  const std::string id = add("cube");
  struct Case {
    CommandPtr command;
    std::string label;
  };
  std::vector<Case> cases = {
      {std::make_shared<AddObjectCommand>("part.stl", closed_cube()), "Import part.stl"},
      {std::make_shared<RemoveObjectCommand>(id), "Remove object"},
      {std::make_shared<MoveObjectCommand>(id, 0), "Reorder"},
      {std::make_shared<SetTransformCommand>(id, Matrix4::Identity()), "Transform"},
      {std::make_shared<ReplaceMeshCommand>(id, closed_cube()), "Edit mesh"},
      {std::make_shared<ReplaceMeshCommand>(id, closed_cube(), "Fill 2 holes"), "Fill 2 holes"},
      {std::make_shared<SetLockedCommand>(id, true), "Lock"},
      {std::make_shared<SetLockedCommand>(id, false), "Unlock"},
      {std::make_shared<SetUnitsCommand>(id, Units::INCH), "Set units to in"},
      {std::make_shared<RenameCommand>(id, "x"), "Rename"},
      {std::make_shared<CompositeCommand>("Split", std::vector<CommandPtr>{}), "Split"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.command->label, c.label);

  auto remove = stack.push(std::make_shared<RemoveObjectCommand>(id));
  EXPECT_EQ(remove->label, "Remove cube");
  EXPECT_EQ(stack.undo_label(), "Remove cube");
}

TEST_F(Commands, AddUndoRedoKeepsTheSameObjectAndIndex) {
  const std::string first = add("first");
  auto command = stack.push(std::make_shared<AddObjectCommand>("second", closed_cube()));
  const std::string second = command->object->id();
  add("third");
  // This move is made on the scene, so no undo reverts it. The order becomes second, first, third;
  // the two undos leave only first, and the redo must put second at index 0, where it stood when
  // it was undone, not at index 1, where it was first added.
  scene.move(second, 0);
  EXPECT_EQ(command->nbytes(), 0u);

  // Undo of "third", then of "second".
  stack.undo();
  stack.undo();
  EXPECT_FALSE(scene.contains(second));
  // An add command counts bytes only while its object is out of the scene. While the object is in
  // the scene the count is 0, so the same mesh is not charged to the history as well.
  EXPECT_GT(command->nbytes(), 0u);
  stack.redo();
  EXPECT_TRUE(scene.contains(second));
  EXPECT_EQ(scene.index_of(second), 0u);
  EXPECT_EQ(command->object->id(), second);
  EXPECT_EQ(command->nbytes(), 0u);
  EXPECT_EQ(scene.index_of(first), 1u);
}

// The removed object is the middle one of three, so a return to either end would show up as a
// wrong index. The byte count runs opposite to an add: the command holds the object after the push
// and nothing after the undo.
TEST_F(Commands, RemoveUndoPutsTheObjectBackWithItsId) {
  add("a");
  const std::string b = add("b");
  add("c");
  auto remove = stack.push(std::make_shared<RemoveObjectCommand>(b));
  EXPECT_FALSE(scene.contains(b));
  EXPECT_GT(remove->nbytes(), 0u);
  stack.undo();
  EXPECT_EQ(scene.index_of(b), 1u);
  EXPECT_EQ(remove->nbytes(), 0u);
  EXPECT_EQ(scene.get(b)->name(), "b");
}

// A replacement owns two meshes but counts the one the scene is not using: the new one before the
// push, the original after it, and the new one again after an undo. Undo and redo swap the same
// two pointers, so identity is compared and not just shape.
TEST_F(Commands, ReplaceMeshCountsTheMeshItHoldsForUndo) {
  const std::string id = add("a", closed_cube());
  Mesh original = scene.get(id)->mesh_ref();
  Mesh big = sphere(40);
  auto replace = std::make_shared<ReplaceMeshCommand>(id, big);
  EXPECT_NE(replace->new_mesh.Get(), big.Get());  // its own copy
  EXPECT_EQ(replace->nbytes(), mesh_nbytes(replace->new_mesh));
  stack.push(replace);
  EXPECT_EQ(scene.get(id)->mesh(), replace->new_mesh.Get());
  EXPECT_EQ(replace->nbytes(), mesh_nbytes(original));
  stack.undo();
  EXPECT_EQ(scene.get(id)->mesh(), original.Get());
  EXPECT_EQ(replace->nbytes(), mesh_nbytes(replace->new_mesh));
  stack.redo();
  EXPECT_EQ(scene.get(id)->mesh(), replace->new_mesh.Get());
}

TEST_F(Commands, OnlyConstructionCopiesAMesh) {
  const std::string id = add("a", sphere(8));
  // The baseline is read after the add, so any copying done there stays out of the count. The
  // single extra copy belongs to the replacement's constructor; push, undo, redo and a removal
  // with its undo must add none.
  const auto before = mesh_copy_count();
  auto replace = std::make_shared<ReplaceMeshCommand>(id, sphere(9));
  EXPECT_EQ(mesh_copy_count(), before + 1);
  stack.push(replace);
  stack.undo();
  stack.redo();
  stack.push(std::make_shared<RemoveObjectCommand>(id));
  stack.undo();
  EXPECT_EQ(mesh_copy_count(), before + 1);
}

TEST_F(Commands, TransformUnitsRenameLockRoundTrip) {
  const std::string id = add("a");
  Matrix4 m = Matrix4::Identity();
  m(0, 3) = 7;
  stack.push(std::make_shared<SetTransformCommand>(id, m));
  stack.push(std::make_shared<SetUnitsCommand>(id, Units::INCH));
  stack.push(std::make_shared<RenameCommand>(id, "renamed"));
  stack.push(std::make_shared<MoveObjectCommand>(id, 0));
  // The lock is pushed last because a locked object refuses edits such as a unit change. Undo runs
  // in reverse and so lifts the lock first, and redo sets it again only after the other edits are
  // back.
  stack.push(std::make_shared<SetLockedCommand>(id, true));
  auto obj = scene.get(id);
  EXPECT_TRUE(obj->locked());
  EXPECT_EQ(obj->name(), "renamed");
  EXPECT_EQ(obj->units(), Units::INCH);
  EXPECT_EQ(obj->transform()(0, 3), 7);
  for (int i = 0; i < 5; ++i) stack.undo();
  EXPECT_FALSE(obj->locked());
  EXPECT_EQ(obj->name(), "a");
  EXPECT_EQ(obj->units(), Units::MILLIMETER);
  EXPECT_TRUE(obj->transform().isIdentity());
  for (int i = 0; i < 5; ++i) stack.redo();
  EXPECT_TRUE(obj->locked());
  EXPECT_EQ(obj->transform()(0, 3), 7);
}

TEST_F(History, BasicListsAndNotifications) {
  EXPECT_FALSE(stack.can_undo());
  // With nothing recorded, undo and redo return quietly and notify nobody. From here the count
  // goes up by one for the add, the rename, the undo, the second rename and the clear, which gives
  // 5.
  stack.undo();
  stack.redo();
  EXPECT_EQ(notified, 0);
  const std::string id = add("a");
  EXPECT_EQ(notified, 1);
  stack.push(std::make_shared<RenameCommand>(id, "b"));
  stack.undo();
  EXPECT_TRUE(stack.can_redo());
  EXPECT_EQ(stack.redo_label(), "Rename");
  EXPECT_EQ(notified, 3);
  stack.push(std::make_shared<RenameCommand>(id, "c"));
  EXPECT_FALSE(stack.can_redo());
  stack.clear();
  EXPECT_FALSE(stack.can_undo());
  EXPECT_EQ(notified, 5);
}

TEST_F(History, FailingApplyRecordsNothing) {
  const std::string id = add("a");
  // Locked directly on the scene, so the lock is no step of its own and the undo count stays at
  // the one import.
  scene.set_locked(id, true);
  const int before = notified;
  EXPECT_THROW(stack.push(std::make_shared<SetUnitsCommand>(id, Units::INCH)), ObjectLockedError);
  EXPECT_THROW(stack.push(std::make_shared<RenameCommand>("nope", "x")), ObjectNotFoundError);
  EXPECT_EQ(stack.undo_count(), 1u);
  EXPECT_EQ(notified, before);
}

// A step that cannot be reverted stays where it is: the failed undo keeps its label on the undo
// side, puts nothing on the redo side and sends no notification. After unlocking, the same step
// can be undone, and a failed redo behaves the same way in the other direction.
TEST_F(History, UndoMeetingALockStaysOnItsStack) {
  const std::string id = add("a");
  stack.push(std::make_shared<SetUnitsCommand>(id, Units::INCH));
  scene.set_locked(id, true);
  const int before = notified;
  EXPECT_THROW(stack.undo(), ObjectLockedError);
  EXPECT_EQ(stack.undo_label(), "Set units to in");
  EXPECT_FALSE(stack.can_redo());
  EXPECT_EQ(notified, before);
  scene.set_locked(id, false);
  stack.undo();
  scene.set_locked(id, true);
  EXPECT_THROW(stack.redo(), ObjectLockedError);
  EXPECT_EQ(stack.redo_label(), "Set units to in");
}

TEST_F(History, BudgetDropsOldestStepsAndKeepsTheNewest) {
  const std::string id = add("a", sphere(10));
  // One byte is less than any mesh step needs, yet the newest step is always kept. The second
  // replacement therefore pushes out the first, and a single undo leads back to sphere(12) with
  // nothing older to undo.
  stack.memory_budget = 1;
  stack.push(std::make_shared<ReplaceMeshCommand>(id, sphere(12)));
  stack.push(std::make_shared<ReplaceMeshCommand>(id, sphere(14)));
  EXPECT_EQ(stack.undo_count(), 1u);
  stack.undo();
  EXPECT_FALSE(stack.can_undo());
  EXPECT_EQ(scene.get(id)->mesh()->GetNumberOfCells(), sphere(12)->GetNumberOfCells());
}

TEST_F(History, BudgetKeepsWhatFitsAndAHugeStepAlone) {
  const std::string id = add("a", sphere(20));
  // Four replacements of the same size; a budget of 2.5 steps keeps the newest two.
  Mesh m = sphere(20);
  // Measured on a deep copy because the command stores a copy of its own, whose size is what the
  // budget will see.
  const std::size_t step = mesh_nbytes(deep_copy(m));
  // Multiplied before dividing so that the half step survives integer arithmetic. Two steps fit
  // into 2.5, a third would make 3, so four pushes leave two.
  stack.memory_budget = step * 5 / 2;
  for (int i = 0; i < 4; ++i) stack.push(std::make_shared<ReplaceMeshCommand>(id, m));
  EXPECT_EQ(stack.undo_count(), 2u);
  EXPECT_LE(stack.nbytes(), stack.memory_budget);

  // One step larger than the budget on its own drops every older step.
  stack.push(std::make_shared<RenameCommand>(id, "small"));
  stack.push(std::make_shared<ReplaceMeshCommand>(id, sphere(120)));
  // This push is the one that exceeds the budget, not the one before it: a replacement counts the
  // mesh it took out, so the large sphere(120) weighs on the step that replaces it.
  stack.push(std::make_shared<ReplaceMeshCommand>(id, sphere(20)));
  EXPECT_EQ(stack.undo_count(), 1u);
  EXPECT_GT(stack.nbytes(), stack.memory_budget);
}

TEST_F(History, UndoAndRedoDoNotEnforceTheBudget) {
  const std::string id = add("a", sphere(20));
  const std::size_t step = mesh_nbytes(scene.get(id)->mesh());
  stack.memory_budget = step * 3;
  stack.push(std::make_shared<ReplaceMeshCommand>(id, sphere(20)));
  stack.push(std::make_shared<ReplaceMeshCommand>(id, sphere(20)));
  const auto steps = stack.undo_count();
  stack.undo();
  stack.undo();
  // The third undo takes the object itself out, so the add command now holds a mesh as well: about
  // three meshes in the history where two were held after the last push. Nothing may be dropped
  // for that, or the redo count would fall short.
  stack.undo();
  EXPECT_EQ(stack.redo_count(), steps);
  for (std::size_t i = 0; i < steps; ++i) stack.redo();
  EXPECT_EQ(stack.undo_count(), steps);
}

TEST_F(History, GuardRefusesWithOperationCancelled) {
  const std::string id = add("a");
  int asked = 0;
  // Set after the add, so the import is not among the questions counted. Returning false refuses a
  // command before it changes the scene.
  stack.guard = [&](const Command& c) {
    ++asked;
    return c.label != "Rename";
  };
  try {
    stack.push(std::make_shared<RenameCommand>(id, "x"));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Cancelled — nothing was changed");
  }
  EXPECT_EQ(scene.get(id)->name(), "a");
  stack.push(std::make_shared<SetUnitsCommand>(id, Units::CENTIMETER));
  EXPECT_EQ(asked, 2);
  stack.undo();
  stack.redo();
  EXPECT_EQ(asked, 2);  // not asked on undo or redo
}

// Each push inside the block takes effect at once, which is why the rename can address the object
// added just before it. The three commands still make one step and one notification. Redo brings
// the added object back under the same id, so the stored id is still valid at the end.
TEST_F(Transactions, RecordOneCompositeStep) {
  const std::string id = add("a");
  const int before = notified;
  std::string created;
  stack.transaction("Split into parts", [&](Transaction& t) {
    auto cmd = t.push(std::make_shared<AddObjectCommand>("b", closed_cube()));
    created = cmd->object->id();  // known right after its push
    t.push(std::make_shared<RenameCommand>(created, "b renamed"));
    t.push(std::make_shared<RemoveObjectCommand>(id));
  });
  EXPECT_EQ(notified, before + 1);
  EXPECT_EQ(stack.undo_label(), "Split into parts");
  EXPECT_EQ(scene.size(), 1u);
  stack.undo();
  EXPECT_EQ(scene.ids(), std::vector<std::string>{id});
  stack.redo();
  EXPECT_EQ(scene.get(created)->name(), "b renamed");
}

TEST_F(Transactions, EmptyOrCancelledRecordNothing) {
  const std::string id = add("a");
  const int before = notified;
  stack.transaction("Nothing", [](Transaction&) {});
  // Cancelling reverts the rename already made and closes the transaction to further pushes, but
  // the block itself still returns normally and no exception reaches the caller.
  stack.transaction("Cancelled", [&](Transaction& t) {
    t.push(std::make_shared<RenameCommand>(id, "b"));
    t.cancel();
    EXPECT_THROW(t.push(std::make_shared<RenameCommand>(id, "c")), std::runtime_error);
  });
  EXPECT_EQ(scene.get(id)->name(), "a");
  EXPECT_EQ(notified, before);
  EXPECT_EQ(stack.undo_label(), "Import a");
}

// The rollback must not depend on the type of the error: both a standard exception and an
// unrelated struct have to leave the block unchanged in type, with the name and the units restored
// and the stack no longer in a transaction.
TEST_F(Transactions, AnEscapingErrorRevertsEveryStep) {
  const std::string id = add("a");
  const auto revision_before = scene.get(id)->name();
  struct Foreign {};  // an error that is not a std::exception
  auto run = [&](auto thrower) {
    stack.transaction("Edit", [&](Transaction& t) {
      t.push(std::make_shared<RenameCommand>(id, "b"));
      t.push(std::make_shared<SetUnitsCommand>(id, Units::INCH));
      thrower();
    });
  };
  EXPECT_THROW(run([] { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_THROW(run([] { throw Foreign{}; }), Foreign);
  EXPECT_EQ(scene.get(id)->name(), "a");
  EXPECT_EQ(scene.get(id)->units(), Units::MILLIMETER);
  EXPECT_EQ(stack.undo_count(), 1u);
  EXPECT_FALSE(stack.in_transaction());
}

// The rename passes the guard and is applied before the unit change is refused, so this checks
// that a refusal also takes back work already done.
TEST_F(Transactions, GuardRefusingTheSecondRevertsTheFirst) {
  const std::string id = add("a");
  stack.guard = [](const Command& c) { return c.label != "Set units to in"; };
  EXPECT_THROW(stack.transaction("Edit",
                                 [&](Transaction& t) {
                                   t.push(std::make_shared<RenameCommand>(id, "b"));
                                   t.push(std::make_shared<SetUnitsCommand>(id, Units::INCH));
                                 }),
               OperationCancelled);
  EXPECT_EQ(scene.get(id)->name(), "a");
  EXPECT_EQ(stack.undo_count(), 1u);
}

// The unlocked object comes first on purpose: its transform is already applied when the locked one
// throws, and must return to identity.
TEST_F(Transactions, LockedStepRevertsTheOthers) {
  const std::string a = add("a");
  const std::string b = add("b");
  scene.set_locked(b, true);
  EXPECT_THROW(stack.transaction("Drop to bed",
                                 [&](Transaction& t) {
                                   Matrix4 m = Matrix4::Identity();
                                   m(2, 3) = -1;
                                   t.push(std::make_shared<SetTransformCommand>(a, m));
                                   t.push(std::make_shared<SetTransformCommand>(b, m));
                                 }),
               ObjectLockedError);
  EXPECT_TRUE(scene.get(a)->transform().isIdentity());
  EXPECT_EQ(stack.undo_label(), "Import b");
}

// Both misuses throw inside the outer block, and the error escaping from it is what reverts the
// rename to "b". The last push shows that the stack is not left stuck: the import and the rename
// to "d" make 2 steps.
TEST_F(Transactions, MisuseIsRefusedAndRevertsTheOpenOne) {
  const std::string id = add("a");
  try {
    stack.transaction("Outer", [&](Transaction& t) {
      t.push(std::make_shared<RenameCommand>(id, "b"));
      stack.transaction("Inner", [](Transaction&) {});
    });
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Transactions cannot be nested");
  }
  try {
    stack.transaction("Outer", [&](Transaction& t) {
      t.push(std::make_shared<RenameCommand>(id, "b"));
      stack.push(std::make_shared<RenameCommand>(id, "c"));
    });
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Push to the open transaction instead");
  }
  EXPECT_EQ(scene.get(id)->name(), "a");
  EXPECT_EQ(stack.undo_count(), 1u);
  // The stack takes pushes again once the block has left.
  stack.push(std::make_shared<RenameCommand>(id, "d"));
  EXPECT_EQ(stack.undo_count(), 2u);
}

// The guard is asked once per inner command, in push order, and never sees the label "Both", so a
// guard that filters by label works the same inside and outside a transaction.
TEST_F(Transactions, GuardSeesEachCommandNotTheComposite) {
  const std::string id = add("a");
  std::vector<std::string> seen;
  stack.guard = [&](const Command& c) {
    seen.push_back(c.label);
    return true;
  };
  stack.transaction("Both", [&](Transaction& t) {
    t.push(std::make_shared<RenameCommand>(id, "b"));
    t.push(std::make_shared<SetUnitsCommand>(id, Units::CENTIMETER));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"Rename", "Set units to cm"}));
  auto composite = std::make_shared<CompositeCommand>("x", std::vector<CommandPtr>{});
  EXPECT_EQ(composite->nbytes(), 0u);
}
