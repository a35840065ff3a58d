/*
 * Changes the scene in steps that can be undone. A command's apply() saves what its revert()
 * needs; UndoStack applies it, records it, and then passes it between undo_ and redo_. A
 * Transaction applies several commands one by one and either rolls them back or has them recorded
 * as one CompositeCommand. nbytes() counts the meshes that steps hold outside the scene, by which
 * record() drops the oldest steps when the memory budget is exceeded.
 */
#include "tovrik/core/commands.h"

#include <algorithm>

namespace tovrik {

std::size_t mesh_nbytes(vtkPolyData* mesh) {
  // VTK reports the size in units of 1024 bytes.
  return mesh ? static_cast<std::size_t>(mesh->GetActualMemorySize()) * 1024 : 0;
}

// ---- AddObjectCommand -------------------------------------------------------

AddObjectCommand::AddObjectCommand(std::string name, vtkPolyData* mesh, Units units,
                                   std::optional<std::string> source_path)
    : name_(std::move(name)), mesh_(mesh), units_(units), source_path_(std::move(source_path)) {
  label = "Import " + name_;
}

void AddObjectCommand::apply(Scene& scene) {
  if (!object) {
    object = scene.add(name_, mesh_, units_, source_path_);
    mesh_ = nullptr;  // the scene holds its own copy now
  } else {
    // A redo inserts the same object again instead of adding a new one, so later steps that name
    // it by its id still find it.
    scene.insert(object, index_);
  }
  in_scene_ = true;
}

void AddObjectCommand::revert(Scene& scene) {
  // The place must be read while the object is still in the scene; a redo inserts it there.
  index_ = static_cast<std::int64_t>(scene.index_of(object->id()));
  scene.remove(object->id());
  in_scene_ = false;
}

std::size_t AddObjectCommand::nbytes() const {
  // While the object is in the scene its mesh is not a cost of the undo history. Only an undone
  // import counts.
  return (object && !in_scene_) ? mesh_nbytes(object->mesh()) : 0;
}

// ---- RemoveObjectCommand ----------------------------------------------------

RemoveObjectCommand::RemoveObjectCommand(std::string object_id) : object_id(std::move(object_id)) {
  label = "Remove object";
}

void RemoveObjectCommand::apply(Scene& scene) {
  // The index is read before the removal, which would make it unobtainable, and stored only after
  // the removal has succeeded.
  const auto index = static_cast<std::int64_t>(scene.index_of(object_id));
  removed_ = scene.remove(object_id);
  index_ = index;
  // The name is known only now, as the constructor gets no more than an id.
  label = "Remove " + removed_->name();
}

void RemoveObjectCommand::revert(Scene& scene) {
  scene.insert(removed_, index_);
  removed_ = nullptr;
}

std::size_t RemoveObjectCommand::nbytes() const { return removed_ ? mesh_nbytes(removed_->mesh()) : 0; }

// ---- MoveObjectCommand ------------------------------------------------------

MoveObjectCommand::MoveObjectCommand(std::string object_id, std::int64_t index)
    : object_id(std::move(object_id)), index(index) {
  label = "Reorder";
}

void MoveObjectCommand::apply(Scene& scene) {
  previous_ = static_cast<std::int64_t>(scene.index_of(object_id));
  scene.move(object_id, index);
}

void MoveObjectCommand::revert(Scene& scene) { scene.move(object_id, previous_); }

// ---- SetTransformCommand ----------------------------------------------------

SetTransformCommand::SetTransformCommand(std::string object_id, const Matrix4& matrix)
    : object_id(std::move(object_id)), matrix(matrix) {
  label = "Transform";
}

void SetTransformCommand::apply(Scene& scene) {
  // Read first but stored last: if set_transform() throws, previous_ keeps the value it had.
  // SetUnitsCommand and RenameCommand follow the same order.
  const Matrix4 previous = scene.get(object_id)->transform();
  scene.set_transform(object_id, matrix);
  previous_ = previous;
}

void SetTransformCommand::revert(Scene& scene) { scene.set_transform(object_id, previous_); }

// ---- ReplaceMeshCommand -----------------------------------------------------

ReplaceMeshCommand::ReplaceMeshCommand(std::string object_id, vtkPolyData* mesh, std::string label_text)
    : object_id(std::move(object_id)), new_mesh(deep_copy(mesh)) {
  // new_mesh is a deep copy, so what the caller later does to its own mesh does not reach the
  // history.
  label = std::move(label_text);
  prepare_for_sharing(new_mesh);
}

void ReplaceMeshCommand::apply(Scene& scene) {
  Mesh old = scene.get(object_id)->mesh_ref();
  scene._set_mesh(object_id, new_mesh);
  old_mesh_ = old;
  applied_ = true;
}

void ReplaceMeshCommand::revert(Scene& scene) {
  scene._set_mesh(object_id, old_mesh_);
  applied_ = false;
}

std::size_t ReplaceMeshCommand::nbytes() const {
  // Counts whichever mesh the scene is not using: the old one after apply(), the new one after
  // revert().
  return applied_ ? mesh_nbytes(old_mesh_) : mesh_nbytes(new_mesh);
}

// ---- SetLockedCommand, SetUnitsCommand, RenameCommand ------------------------

SetLockedCommand::SetLockedCommand(std::string object_id, bool locked)
    : object_id(std::move(object_id)), locked(locked) {
  label = locked ? "Lock" : "Unlock";
}

void SetLockedCommand::apply(Scene& scene) { scene.set_locked(object_id, locked); }
void SetLockedCommand::revert(Scene& scene) { scene.set_locked(object_id, !locked); }

SetUnitsCommand::SetUnitsCommand(std::string object_id, Units units)
    : object_id(std::move(object_id)), units(units) {
  label = "Set units to " + units_text(units);
}

void SetUnitsCommand::apply(Scene& scene) {
  const Units previous = scene.get(object_id)->units();
  scene.set_units(object_id, units);
  previous_ = previous;
}

void SetUnitsCommand::revert(Scene& scene) { scene.set_units(object_id, previous_); }

RenameCommand::RenameCommand(std::string object_id, std::string name)
    : object_id(std::move(object_id)), name(std::move(name)) {
  label = "Rename";
}

void RenameCommand::apply(Scene& scene) {
  std::string previous = scene.get(object_id)->name();
  scene.rename(object_id, name);
  previous_ = std::move(previous);
}

void RenameCommand::revert(Scene& scene) { scene.rename(object_id, previous_); }

// ---- CompositeCommand -------------------------------------------------------

CompositeCommand::CompositeCommand(std::string label_text, std::vector<CommandPtr> commands)
    : commands(std::move(commands)) {
  label = std::move(label_text);
}

void CompositeCommand::apply(Scene& scene) {
  for (const auto& c : commands) c->apply(scene);
}

void CompositeCommand::revert(Scene& scene) {
  // Backwards, because a later command may build on an earlier one. After an add and a rename, the
  // rename has to be reverted while the object is still in the scene.
  for (auto it = commands.rbegin(); it != commands.rend(); ++it) (*it)->revert(scene);
}

std::size_t CompositeCommand::nbytes() const {
  std::size_t total = 0;
  for (const auto& c : commands) total += c->nbytes();
  return total;
}

// ---- Transaction ------------------------------------------------------------

void Transaction::push_command(const CommandPtr& command) {
  if (cancelled) throw std::runtime_error("Transaction was cancelled");
  // The guard is asked before the scene is touched, so a refusal leaves nothing to roll back for
  // this command.
  stack_.check(*command);
  command->apply(stack_.scene);
  // Listed only after apply() has returned, so cancel() reverts only commands that took effect.
  commands.push_back(command);
}

void Transaction::cancel() {
  for (auto it = commands.rbegin(); it != commands.rend(); ++it) (*it)->revert(stack_.scene);
  commands.clear();
  // From here on push_command() throws, and UndoStack::transaction() records nothing.
  cancelled = true;
}

// ---- UndoStack --------------------------------------------------------------

UndoStack::UndoStack(Scene& scene, std::size_t memory_budget) : scene(scene), memory_budget(memory_budget) {}

void UndoStack::check(const Command& command) const {
  // Without a guard every command passes.
  if (guard && !guard(command)) throw OperationCancelled();
}

Unsubscribe UndoStack::subscribe(StackListener listener) {
  return add_listener(listeners_, next_listener_, std::move(listener));
}

std::optional<std::string> UndoStack::undo_label() const {
  if (undo_.empty()) return std::nullopt;
  return undo_.back()->label;
}

std::optional<std::string> UndoStack::redo_label() const {
  if (redo_.empty()) return std::nullopt;
  return redo_.back()->label;
}

std::size_t UndoStack::nbytes() const {
  std::size_t total = 0;
  for (const auto& c : undo_) total += c->nbytes();
  for (const auto& c : redo_) total += c->nbytes();
  return total;
}

void UndoStack::push_command(const CommandPtr& command) {
  // While a transaction is open, a command pushed here would be recorded on its own, ahead of the
  // step that encloses it.
  if (open_) throw std::runtime_error("Push to the open transaction instead");
  check(*command);
  command->apply(scene);
  record(command);
}

void UndoStack::transaction(const std::string& label, const std::function<void(Transaction&)>& block) {
  if (open_) throw std::runtime_error("Transactions cannot be nested");
  Transaction transaction(*this, label);
  // Has to be reset on both ways out, or each later push would be refused.
  open_ = true;
  try {
    block(transaction);
  } catch (...) {
    // The block may have cancelled the transaction itself before it threw.
    if (!transaction.cancelled) {
      try {
        transaction.cancel();
      } catch (...) {
        // The original error is the one worth reporting.
      }
    }
    open_ = false;
    throw;
  }
  open_ = false;
  // The commands have already been applied, so the composite is recorded without another apply().
  // An empty or cancelled transaction adds no step and leaves redo_ as it was.
  if (!transaction.cancelled && !transaction.commands.empty())
    record(std::make_shared<CompositeCommand>(transaction.label, std::move(transaction.commands)));
}

void UndoStack::record(const CommandPtr& command) {
  undo_.push_back(command);
  // The undone steps belong to a state that the new command has left. With redo_ empty, the total
  // below covers undo_ alone.
  redo_.clear();
  // Oldest steps go first; the newest is always kept, however large.
  std::size_t total = nbytes();
  std::size_t drop = 0;
  // With a budget of 100 and steps of 60, 50 and 30, the total is 140; dropping the first leaves
  // 80 and the loop ends.
  while (undo_.size() - drop > 1 && total > memory_budget) {
    total -= undo_[drop]->nbytes();
    ++drop;
  }
  undo_.erase(undo_.begin(), undo_.begin() + static_cast<std::ptrdiff_t>(drop));
  notify();
}

void UndoStack::undo() {
  if (undo_.empty()) return;
  CommandPtr step = undo_.back();
  undo_.pop_back();
  try {
    step->revert(scene);
  } catch (...) {
    // A failed step returns to the list it came from. The listeners are not called, since both
    // lists are as before.
    undo_.push_back(step);
    throw;
  }
  redo_.push_back(step);
  notify();
}

void UndoStack::redo() {
  if (redo_.empty()) return;
  CommandPtr step = redo_.back();
  redo_.pop_back();
  try {
    step->apply(scene);
  } catch (...) {
    redo_.push_back(step);
    throw;
  }
  // Pushed directly rather than through record(), which would clear the steps still waiting in
  // redo_.
  undo_.push_back(step);
  notify();
}

void UndoStack::clear() {
  undo_.clear();
  redo_.clear();
  notify();
}

void UndoStack::notify() {
  // The loop runs over a copy, so a listener may subscribe or unsubscribe during its call without
  // disturbing it.
  const auto listeners = listeners_;
  for (const auto& entry : listeners) entry.second();
}

}  // namespace tovrik
