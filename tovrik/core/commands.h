#pragma once
// Undoable edits and the linear undo history with its memory budget.
//
// A command keeps, when applied, what its revert puts back; reverting reads nothing
// else from the scene. Commands hold meshes by reference: the scene never changes a
// mesh in place, so each version of a mesh exists once in memory.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tovrik/core/scene.h"

namespace tovrik {

// The memory size VTK reports for the mesh, in bytes.
std::size_t mesh_nbytes(vtkPolyData* mesh);

class Command {
 public:
  virtual ~Command() = default;
  // Shown in the Undo and Redo menu entries; callers may overwrite it before pushing.
  std::string label = "Edit";
  virtual void apply(Scene& scene) = 0;
  virtual void revert(Scene& scene) = 0;
  // Bytes held only for undo or redo.
  virtual std::size_t nbytes() const { return 0; }
};

using CommandPtr = std::shared_ptr<Command>;

class AddObjectCommand : public Command {
 public:
  AddObjectCommand(std::string name, vtkPolyData* mesh, Units units = Units::MILLIMETER,
                   std::optional<std::string> source_path = std::nullopt);
  void apply(Scene& scene) override;
  void revert(Scene& scene) override;
  std::size_t nbytes() const override;
  // None before the first apply, the created object afterwards (same through undo/redo).
  ObjectPtr object;

 private:
  std::string name_;
  Mesh mesh_;
  Units units_;
  std::optional<std::string> source_path_;
  std::int64_t index_ = 0;
  bool in_scene_ = false;
};

class RemoveObjectCommand : public Command {
 public:
  explicit RemoveObjectCommand(std::string object_id);
  void apply(Scene& scene) override;
  void revert(Scene& scene) override;
  std::size_t nbytes() const override;
  const std::string object_id;

 private:
  ObjectPtr removed_;
  std::int64_t index_ = 0;
};

class MoveObjectCommand : public Command {
 public:
  MoveObjectCommand(std::string object_id, std::int64_t index);
  void apply(Scene& scene) override;
  void revert(Scene& scene) override;
  const std::string object_id;
  const std::int64_t index;

 private:
  std::int64_t previous_ = 0;
};

class SetTransformCommand : public Command {
 public:
  SetTransformCommand(std::string object_id, const Matrix4& matrix);
  void apply(Scene& scene) override;
  void revert(Scene& scene) override;
  const std::string object_id;
  const Matrix4 matrix;

 private:
  Matrix4 previous_ = Matrix4::Identity();
};

class ReplaceMeshCommand : public Command {
 public:
  // Takes a deep copy of the mesh, so the caller may go on using its own.
  ReplaceMeshCommand(std::string object_id, vtkPolyData* mesh, std::string label = "Edit mesh");
  void apply(Scene& scene) override;
  void revert(Scene& scene) override;
  std::size_t nbytes() const override;
  const std::string object_id;
  const Mesh new_mesh;
  // The mesh that apply replaced (none before the first apply).
  const Mesh& old_mesh() const { return old_mesh_; }

 private:
  Mesh old_mesh_;
  bool applied_ = false;
};

class SetLockedCommand : public Command {
 public:
  SetLockedCommand(std::string object_id, bool locked);
  void apply(Scene& scene) override;
  void revert(Scene& scene) override;
  const std::string object_id;
  const bool locked;
};

class SetUnitsCommand : public Command {
 public:
  SetUnitsCommand(std::string object_id, Units units);
  void apply(Scene& scene) override;
  void revert(Scene& scene) override;
  const std::string object_id;
  const Units units;

 private:
  Units previous_ = Units::MILLIMETER;
};

class RenameCommand : public Command {
 public:
  RenameCommand(std::string object_id, std::string name);
  void apply(Scene& scene) override;
  void revert(Scene& scene) override;
  const std::string object_id;
  const std::string name;

 private:
  std::string previous_;
};

class CompositeCommand : public Command {
 public:
  CompositeCommand(std::string label, std::vector<CommandPtr> commands);
  void apply(Scene& scene) override;
  void revert(Scene& scene) override;
  std::size_t nbytes() const override;
  std::vector<CommandPtr> commands;
};

// The guard's refusal; an invalid-value error, caught with the other refusals.
class OperationCancelled : public std::invalid_argument {
 public:
  OperationCancelled() : std::invalid_argument("Cancelled — nothing was changed") {}
};

class UndoStack;

// A group of commands applied at once and recorded as one step.
class Transaction {
 public:
  template <class C>
  std::shared_ptr<C> push(std::shared_ptr<C> command) {
    push_command(command);
    return command;
  }
  void push_command(const CommandPtr& command);
  // Reverts what was applied so far, in reverse order; nothing will be recorded.
  void cancel();

  std::string label;
  std::vector<CommandPtr> commands;
  bool cancelled = false;

 private:
  friend class UndoStack;
  Transaction(UndoStack& stack, std::string label) : label(std::move(label)), stack_(stack) {}
  UndoStack& stack_;
};

inline constexpr std::size_t DEFAULT_MEMORY_BUDGET = 536'870'912;

class UndoStack {
 public:
  using Guard = std::function<bool(const Command&)>;
  using StackListener = std::function<void()>;

  explicit UndoStack(Scene& scene, std::size_t memory_budget = DEFAULT_MEMORY_BUDGET);
  UndoStack(const UndoStack&) = delete;
  UndoStack& operator=(const UndoStack&) = delete;

  Scene& scene;
  std::size_t memory_budget;
  // Asked before every command; false refuses it with OperationCancelled.
  Guard guard;

  void check(const Command& command) const;
  Unsubscribe subscribe(StackListener listener);

  bool can_undo() const { return !undo_.empty(); }
  bool can_redo() const { return !redo_.empty(); }
  std::optional<std::string> undo_label() const;
  std::optional<std::string> redo_label() const;
  std::size_t nbytes() const;
  std::size_t undo_count() const { return undo_.size(); }
  std::size_t redo_count() const { return redo_.size(); }
  bool in_transaction() const { return open_; }

  template <class C>
  std::shared_ptr<C> push(std::shared_ptr<C> command) {
    push_command(command);
    return command;
  }
  void push_command(const CommandPtr& command);

  // Runs the block with an open transaction; the commands it pushes become one step.
  // An error escaping the block reverts them all, records nothing and passes on.
  void transaction(const std::string& label, const std::function<void(Transaction&)>& block);

  void undo();
  void redo();
  void clear();

 private:
  void record(const CommandPtr& command);
  void notify();

  std::vector<CommandPtr> undo_;  // oldest first
  std::vector<CommandPtr> redo_;  // most recently undone last
  std::vector<std::pair<std::uint64_t, StackListener>> listeners_;
  std::uint64_t next_listener_ = 0;
  bool open_ = false;
};

}  // namespace tovrik
