/*
 * Turns finished edits into labelled steps on the undo stack. A commit function looks up its
 * object in the stack's scene, works out the new mesh, placement or unit, and pushes one command,
 * or a transaction where several commands belong together. Requests that make no sense, such as an
 * empty selection or a tool result without effect, are mostly refused by an exception before
 * anything is pushed. A few helpers, among them compute_cut and fitted_transform, only calculate
 * and leave the stack alone; their results are meant to be handed to a commit function afterwards.
 */
#include "tovrik/operations.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include <Eigen/Dense>
#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkDoubleArray.h>
#include <vtkIdList.h>
#include <vtkPointData.h>
#include <vtkPoints.h>

#include "tovrik/autorepair.h"
#include "tovrik/cleanup.h"
#include "tovrik/core/selection.h"
#include "tovrik/decimate.h"
#include "tovrik/fill.h"
#include "tovrik/numbers.h"
#include "tovrik/placement.h"
#include "tovrik/remesh.h"
#include "tovrik/smooth.h"
#include "tovrik/topology.h"

namespace tovrik {

namespace {

std::string plural(std::int64_t count, const std::string& noun) {
  return format_count(count) + " " + noun + (count > 1 ? "s" : "");
}

// ---- choosing triangles --------------------------------------------------------

// The chosen triangles as flags, with the refusals of delete and extract.
FaceFlags chosen_faces(std::int64_t n_faces, FaceIndices faces) {
  // An empty choice, an index outside the mesh and a choice of all triangles each throw, so
  // callers get flags with at least one triangle on either side. An index listed twice sets the
  // same flag again and counts once.
  if (faces.empty()) throw std::invalid_argument("No triangles are selected");
  FaceFlags flags = FaceFlags::Constant(n_faces, false);
  for (const std::int64_t f : faces) {
    if (f < 0 || f >= n_faces) throw std::out_of_range("Selected triangle index out of range");
    flags[f] = true;
  }
  if (flags.all()) throw std::invalid_argument("Every triangle is selected; remove the whole object instead");
  return flags;
}

// Counts polygon cells only; a missing mesh or missing cell array counts as zero.
std::int64_t face_count(vtkPolyData* mesh) {
  return mesh && mesh->GetPolys() ? mesh->GetPolys()->GetNumberOfCells() : 0;
}

// Adds an object with the units and source path of `source`, at its placement, at
// the list index `index` (clamped by the scene). Inside an open transaction.
std::string add_beside(Transaction& transaction, const SceneObject& source, const std::string& name,
                       vtkPolyData* mesh, std::int64_t index) {
  // The push comes first because the id is read from the object that the command holds afterwards,
  // and the next two commands need that id. They place the object like its source and move it to
  // its spot in the list.
  auto add = transaction.push(std::make_shared<AddObjectCommand>(name, mesh, source.units(), source.source_path()));
  const std::string id = add->object->id();
  transaction.push(std::make_shared<SetTransformCommand>(id, source.transform()));
  transaction.push(std::make_shared<MoveObjectCommand>(id, index));
  return id;
}

// The shared way to replace an object's mesh as a single undo step. Null is refused here, so
// callers may pass on a tool's mesh unchecked.
void push_mesh(UndoStack& stack, const std::string& object_id, vtkPolyData* mesh, const std::string& label) {
  if (!mesh) throw std::invalid_argument("No mesh given");
  stack.push(std::make_shared<ReplaceMeshCommand>(object_id, mesh, label));
}

}  // namespace

// ---- mesh steps ---------------------------------------------------------------------

std::string name_stem(const std::string& name) {
  // Removes one suffix at most. A name no longer than the suffix is left alone, so the stem never
  // ends up empty. Only the name's letters are lowered for the comparison, which means the entries
  // of MESH_SUFFIXES have to be in lower case.
  for (const std::string_view suffix : MESH_SUFFIXES) {
    if (name.size() <= suffix.size()) continue;
    const std::string_view tail = std::string_view(name).substr(name.size() - suffix.size());
    const bool same = std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == b;
    });
    if (same) return name.substr(0, name.size() - suffix.size());
  }
  return name;
}

std::string keep_mode_text(KeepMode keep) {
  switch (keep) {
    case KeepMode::FRONT: return "front";
    case KeepMode::BACK: return "back";
    case KeepMode::BOTH: return "both";
  }
  throw std::invalid_argument("Unknown keep mode");
}

KeepMode keep_mode_from_text(const std::string& text) {
  // Compares against the texts of keep_mode_text, so the two functions stay inverse to each other.
  // The match is exact, including case.
  for (const KeepMode keep : {KeepMode::FRONT, KeepMode::BACK, KeepMode::BOTH})
    if (keep_mode_text(keep) == text) return keep;
  throw std::invalid_argument("Unknown keep mode: " + text);
}

// True only when both sides hold triangles; a plane that misses the object leaves one side empty.
bool CutOutcome::crosses() const { return face_count(front) > 0 && face_count(back) > 0; }

// For BOTH the front part comes first. commit_cut takes the first entry when a single side is
// kept.
std::vector<Mesh> CutOutcome::kept(KeepMode keep) const {
  switch (keep) {
    case KeepMode::FRONT: return {front};
    case KeepMode::BACK: return {back};
    case KeepMode::BOTH: return {front, back};
  }
  return {};
}

Mesh CutOutcome::removed(KeepMode keep) const {
  switch (keep) {
    case KeepMode::FRONT: return back;
    case KeepMode::BACK: return front;
    case KeepMode::BOTH: return nullptr;
  }
  return nullptr;
}

// Splits the mesh and closes the cut on the sides that are to be kept. A side that is dropped
// stays open and has no cap report, so commit_cut should be given the same keep mode as this call.
CutOutcome compute_cut(vtkPolyData* mesh, const CutPlane& plane, KeepMode keep, bool cap) {
  const CutResult split = split_mesh(mesh, plane);
  CutOutcome outcome{split.front, split.back, std::nullopt, std::nullopt};
  // Without a real division there is no opening to close, so the parts are returned as split and
  // both reports stay unset.
  if (!cap || !split.crosses()) return outcome;
  if (keep != KeepMode::BACK) {
    CappedPart capped = cap_part(split.front, plane, true);
    outcome.front = capped.mesh;
    outcome.front_cap = std::move(capped.report);
  }
  if (keep != KeepMode::FRONT) {
    CappedPart capped = cap_part(split.back, plane, false);
    outcome.back = capped.mesh;
    outcome.back_cap = std::move(capped.report);
  }
  return outcome;
}

// The unit factor is applied after the placement, so it scales the translation too: from mm to cm
// a shift of 20 becomes 2, and the result maps the mesh's own coordinates straight into the wanted
// unit.
Matrix4 world_transform_in_units(const SceneObject& object, Units units) {
  const double f = unit_scale(object.units(), units);
  Matrix4 scale = Matrix4::Identity();
  scale.diagonal().head<3>().setConstant(f);
  return scale * object.transform();
}

// ---- edits of objects, triangles, placement and units ------------------------------

std::vector<std::string> commit_cut(UndoStack& stack, const std::string& object_id, const CutOutcome& outcome,
                                    KeepMode keep) {
  const ObjectPtr object = stack.scene.get(object_id);
  if (!outcome.crosses()) throw std::invalid_argument("The cut plane does not divide the object");
  // Keeping one side changes only the mesh; the object keeps its id, name and place in the list.
  if (keep != KeepMode::BOTH) {
    push_mesh(stack, object_id, outcome.kept(keep).front(), "Plane cut");
    return {object_id};
  }
  // The stem is taken before the rename below, so both halves are named after the original: "cup"
  // gives "cup A" and "cup B".
  const std::string stem = name_stem(object->name());
  std::vector<std::string> ids = {object_id};
  stack.transaction("Plane cut (keep both)", [&](Transaction& t) {
    t.push(std::make_shared<ReplaceMeshCommand>(object_id, outcome.front));
    t.push(std::make_shared<RenameCommand>(object_id, stem + " A"));
    // The front half stays in the original object, and the back half becomes a new one directly
    // after it in the list.
    const auto index = static_cast<std::int64_t>(stack.scene.index_of(object_id));
    ids.push_back(add_beside(t, *object, stem + " B", outcome.back, index + 1));
  });
  return ids;
}

// Returns the number of distinct triangles removed, which can be lower than the length of the
// given list.
std::int64_t commit_delete_faces(UndoStack& stack, const std::string& object_id, FaceIndices faces) {
  const ObjectPtr object = stack.scene.get(object_id);
  const FaceFlags chosen = chosen_faces(face_count(object->mesh()), faces);
  const std::int64_t count = chosen.count();
  push_mesh(stack, object_id, subset_faces(object->mesh(), !chosen), "Delete " + format_count(count) + " triangles");
  return count;
}

std::string commit_extract_faces(UndoStack& stack, const std::string& object_id, FaceIndices faces) {
  const ObjectPtr object = stack.scene.get(object_id);
  const Mesh before = object->mesh_ref();
  const FaceFlags chosen = chosen_faces(face_count(before), faces);
  // Both parts are cut from the same unchanged mesh before the transaction opens. Together they
  // hold each triangle once, and an exception here leaves the stack untouched.
  const Mesh rest = subset_faces(before, !chosen);
  const Mesh extract = subset_faces(before, chosen);
  const std::string stem = name_stem(object->name());
  std::string new_id;
  stack.transaction("Extract " + format_count(chosen.count()) + " triangles", [&](Transaction& t) {
    t.push(std::make_shared<ReplaceMeshCommand>(object_id, rest));
    const auto index = static_cast<std::int64_t>(stack.scene.index_of(object_id));
    new_id = add_beside(t, *object, stem + " extract", extract, index + 1);
  });
  return new_id;
}

std::vector<std::string> commit_split(UndoStack& stack, const std::string& object_id) {
  const ObjectPtr object = stack.scene.get(object_id);
  const std::vector<Mesh> parts = split_parts(object->mesh());
  // A mesh in one piece is no error: nothing is pushed, and the caller sees a single id.
  if (parts.size() < 2) return {object_id};
  const std::string stem = name_stem(object->name());
  std::vector<std::string> ids = {object_id};
  stack.transaction("Split " + object->name() + " into " + std::to_string(parts.size()) + " parts",
                    [&](Transaction& t) {
                      t.push(std::make_shared<ReplaceMeshCommand>(object_id, parts[0]));
                      t.push(std::make_shared<RenameCommand>(object_id, stem + " part 1"));
                      // Read once, before the new objects are added. Each one is put at index + i,
                      // so with the original at 3 the second and third parts land at 4 and 5, in
                      // the order of their names.
                      const auto index = static_cast<std::int64_t>(stack.scene.index_of(object_id));
                      for (std::size_t i = 1; i < parts.size(); ++i)
                        ids.push_back(add_beside(t, *object, stem + " part " + std::to_string(i + 1), parts[i],
                                                 index + static_cast<std::int64_t>(i)));
                    });
  return ids;
}

// Changes the unit alone and leaves the numbers as they are, so a length of 10 mm then reads 10
// cm. commit_convert_units is the one that keeps the real size.
void commit_relabel_units(UndoStack& stack, const std::string& object_id, Units units) {
  stack.push(std::make_shared<SetUnitsCommand>(object_id, units));
}

void commit_relabel_units(UndoStack& stack, const std::string& object_id, const std::string& units) {
  commit_relabel_units(stack, object_id, units_from_text(units));
}

// Rescales the coordinates so that the object keeps its real size in the new unit, and returns the
// factor used. With equal units it returns 1 and pushes nothing.
double commit_convert_units(UndoStack& stack, const std::string& object_id, Units units) {
  const ObjectPtr object = stack.scene.get(object_id);
  const double factor = unit_scale(object->units(), units);
  if (factor == 1.0) return 1.0;

  // The scene's meshes must not be changed in place, since earlier undo steps may hold the same
  // instance; the scaling therefore works on a copy.
  Mesh scaled = deep_copy(object->mesh());
  if (vtkPoints* points = scaled->GetPoints(); points && points->GetNumberOfPoints() > 0) {
    vtkDataArray* coords = points->GetData();
    if (auto* d = vtkDoubleArray::FastDownCast(coords)) {
      double* p = d->GetPointer(0);
      std::transform(p, p + 3 * points->GetNumberOfPoints(), p, [factor](double x) { return x * factor; });
    } else {
      for (vtkIdType i = 0; i < points->GetNumberOfPoints(); ++i)
        for (int c = 0; c < 3; ++c) coords->SetComponent(i, c, coords->GetComponent(i, c) * factor);
    }
    // Writing through the raw pointer does not tell VTK that the data changed. Without these
    // calls, bounds and ranges cached from the old coordinates could still be used.
    coords->Modified();
    points->Modified();
  }
  Matrix4 placement = object->transform();
  // Only the translation is scaled. The vertices already carry the factor, so scaling the rotation
  // part as well would apply it twice. From mm to cm a vertex at 10 goes to 1 and a shift of 20 to
  // 2, and the placed point moves from 30 mm to 3 cm.
  placement.topRightCorner<3, 1>() *= factor;

  // Mesh, placement and unit must change together, as any one of them alone would show the object
  // at a wrong size or position.
  stack.transaction("Convert " + object->name() + " to " + units_text(units), [&](Transaction& t) {
    t.push(std::make_shared<ReplaceMeshCommand>(object_id, scaled));
    t.push(std::make_shared<SetTransformCommand>(object_id, placement));
    t.push(std::make_shared<SetUnitsCommand>(object_id, units));
  });
  return factor;
}

double commit_convert_units(UndoStack& stack, const std::string& object_id, const std::string& units) {
  return commit_convert_units(stack, object_id, units_from_text(units));
}

std::string commit_duplicate(UndoStack& stack, const std::string& object_id) {
  const ObjectPtr object = stack.scene.get(object_id);
  // Worked out from the original's mesh and placement, so the copy gets a position of its own. The
  // mesh itself is passed on without a deep copy being made here.
  const Matrix4 placement = beside(object->mesh(), object->transform());
  std::string id;
  stack.transaction("Duplicate " + object->name(), [&](Transaction& t) {
    auto add = t.push(std::make_shared<AddObjectCommand>(name_stem(object->name()) + " copy", object->mesh(),
                                                         object->units(), object->source_path()));
    id = add->object->id();
    t.push(std::make_shared<SetTransformCommand>(id, placement));
    t.push(std::make_shared<MoveObjectCommand>(id, static_cast<std::int64_t>(stack.scene.index_of(object_id)) + 1));
  });
  return id;
}

std::string commit_add_shape(UndoStack& stack, const std::string& name, vtkPolyData* mesh, Units units,
                             const Eigen::Vector3d& position) {
  std::string id;
  stack.transaction("Add " + name, [&](Transaction& t) {
    auto add = t.push(std::make_shared<AddObjectCommand>(name, mesh, units));
    id = add->object->id();
    // A shape at the origin needs no placement command, and the transaction then holds just the
    // addition.
    if (position != Eigen::Vector3d::Zero()) {
      Matrix4 placement = Matrix4::Identity();
      placement.topRightCorner<3, 1>() = position;
      t.push(std::make_shared<SetTransformCommand>(id, placement));
    }
  });
  return id;
}

bool commit_place(UndoStack& stack, const std::string& object_id, const Matrix4& matrix, const std::string& label) {
  const ObjectPtr object = stack.scene.get(object_id);
  // Entries are compared one by one with an absolute tolerance of 1e-9. A placement that equals
  // the current one within it adds no undo step, and the caller learns this from the result false.
  if (((matrix - object->transform()).array().abs() <= 1e-9).all()) return false;
  auto command = std::make_shared<SetTransformCommand>(object_id, matrix);
  command->label = label + " " + object->name();
  stack.push(command);
  return true;
}

// No list at all means the whole mesh, while a list that is present but empty is refused. The
// return value is the number of triangles flipped.
std::int64_t commit_flip(UndoStack& stack, const std::string& object_id, std::optional<FaceIndices> faces) {
  const ObjectPtr object = stack.scene.get(object_id);
  const std::int64_t m = face_count(object->mesh());
  std::int64_t count = m;
  if (faces) {
    if (faces->empty()) throw std::invalid_argument("There are no triangles to flip");
    // A triangle listed twice is flipped once, and counted once.
    std::vector<std::int64_t> distinct(faces->begin(), faces->end());
    std::sort(distinct.begin(), distinct.end());
    // std::unique only drops neighbouring duplicates, hence the sort before it: 7, 4, 4 becomes 4,
    // 4, 7 and counts as two.
    count = std::unique(distinct.begin(), distinct.end()) - distinct.begin();
  } else if (m == 0) {
    throw std::invalid_argument("There are no triangles to flip");
  }
  push_mesh(stack, object_id, flipped_faces(object->mesh(), faces), "Flip " + plural(count, "triangle"));
  return count;
}

// The axis must be 0, 1 or 2; it also picks the letter X, Y or Z for the label.
void commit_mirror(UndoStack& stack, const std::string& object_id, int axis) {
  const ObjectPtr object = stack.scene.get(object_id);
  const Mesh result = mirrored(object->mesh(), object->transform(), axis);
  push_mesh(stack, object_id, result, std::string("Mirror ") + "XYZ"[axis]);
}

// ---- committing tool results -------------------------------------------------------

std::int64_t commit_fill(UndoStack& stack, const std::string& object_id, const FillResult& result,
                         const std::string& method) {
  const auto n = static_cast<std::int64_t>(result.filled().size());
  // Counts the holes that were really filled, not those asked for, so a partly successful result
  // is still committed.
  if (n == 0) throw std::invalid_argument("None of the chosen holes could be filled");
  push_mesh(stack, object_id, result.mesh, method + " " + plural(n, "hole"));
  return n;
}

void commit_cleanup(UndoStack& stack, const std::string& object_id, vtkPolyData* mesh,
                    const CleanupReport& report) {
  if (!report.changed()) throw std::invalid_argument("The cleanup would not change anything");
  std::string names;
  // The label lists the steps that changed something, in lower case and joined by commas; steps
  // without effect are left out.
  for (const StepReport& step : report.steps) {
    if (step.changed == 0) continue;
    std::string name = step.name;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    names += (names.empty() ? "" : ", ") + name;
  }
  push_mesh(stack, object_id, mesh, "Clean up (" + names + ")");
}

void commit_remove_islands(UndoStack& stack, const std::string& object_id, vtkPolyData* mesh,
                           std::int64_t removed) {
  if (removed == 0) throw std::invalid_argument("No parts are marked for removal");
  push_mesh(stack, object_id, mesh, "Remove " + plural(removed, "island"));
}

std::int64_t commit_auto_repair(UndoStack& stack, const std::string& object_id, const AutoRepairResult& result) {
  const auto n = static_cast<std::int64_t>(result.done().size());
  if (n == 0) throw std::invalid_argument("Auto repair found nothing it could safely change");
  push_mesh(stack, object_id, result.mesh, "Auto repair (" + plural(n, "action") + ")");
  return n;
}

void commit_decimate(UndoStack& stack, const std::string& object_id, const DecimateResult& result) {
  // A result with as many triangles as before is refused too, so each committed reduction makes
  // the mesh smaller.
  if (!(result.triangles_after < result.triangles_before))
    throw std::invalid_argument("The reduction would not remove any triangles");
  push_mesh(stack, object_id, result.mesh, "Reduce to " + format_count(result.triangles_after) + " triangles");
}

void commit_smooth(UndoStack& stack, const std::string& object_id, const SmoothResult& result,
                   const std::string& method) {
  // Written as a negated comparison so that a displacement that is not a number is refused along
  // with zero.
  if (result.moved_vertices == 0 || !(result.max_displacement > 0.0))
    throw std::invalid_argument("Smoothing would not move any vertex");
  push_mesh(stack, object_id, result.mesh, "Smooth (" + method + ")");
}

void commit_remesh(UndoStack& stack, const std::string& object_id, const RemeshResult& result) {
  if (!result.ok()) throw std::invalid_argument("Remeshing was refused: " + result.error);
  push_mesh(stack, object_id, result.mesh, "Remesh (" + format_count(result.triangles_after) + " triangles)");
}

// Checks nothing but that a mesh is given; whether the stroke changed anything is left to the
// caller.
void commit_stroke(UndoStack& stack, const std::string& object_id, vtkPolyData* mesh, const std::string& brush) {
  push_mesh(stack, object_id, mesh, "Sculpt (" + brush + ")");
}

// The result takes the place of A, which keeps its id and name. B is looked up even when it stays,
// because its name goes into the label. All refusals come before the transaction opens.
void commit_boolean(UndoStack& stack, const std::string& a_id, const std::string& b_id, vtkPolyData* mesh,
                    const std::string& operation, bool remove_b) {
  if (!mesh || face_count(mesh) == 0)
    throw std::invalid_argument("The result is empty; nothing would be left of A");
  const ObjectPtr a = stack.scene.get(a_id);
  const ObjectPtr b = stack.scene.get(b_id);
  // Removing B would then remove the result itself.
  if (a_id == b_id) throw std::invalid_argument("A and B must be two different objects");
  stack.transaction(operation + " " + a->name() + " and " + b->name(), [&](Transaction& t) {
    t.push(std::make_shared<ReplaceMeshCommand>(a_id, mesh));
    // Sharing one transaction with the new mesh of A means that undoing the step brings B back as
    // well.
    if (remove_b) t.push(std::make_shared<RemoveObjectCommand>(b_id));
  });
}

// Combines a correction, given in the fixed object's unit, with the placement of the moving one,
// and returns a placement in the moving object's unit. With the moving object in cm and the fixed
// one in mm, f is 10: a shift of 2 cm becomes 20, a correction of 5 mm makes it 25, and the way
// back gives 2.5 cm. The two scalings cancel in the rotation part.
Matrix4 fitted_transform(const SceneObject& fixed, const SceneObject& moving, const Matrix4& delta) {
  const double f = unit_scale(moving.units(), fixed.units());
  Matrix4 scale = Matrix4::Identity();
  Matrix4 unscale = Matrix4::Identity();
  scale.diagonal().head<3>().setConstant(f);
  unscale.diagonal().head<3>().setConstant(1.0 / f);
  return unscale * delta * scale * moving.transform();
}

// Expects the finished placement, as fitted_transform returns it, not the correction. Unlike
// commit_place it pushes a step even when the placement stays the same.
void commit_autofit(UndoStack& stack, const std::string& moving_id, const Matrix4& matrix) {
  const ObjectPtr moving = stack.scene.get(moving_id);
  auto command = std::make_shared<SetTransformCommand>(moving_id, matrix);
  command->label = "Auto-Fit " + moving->name();
  stack.push(command);
}

// Refuses an empty result, so a rebuild cannot leave an object without triangles in the scene.
void commit_rebuild(UndoStack& stack, const std::string& object_id, vtkPolyData* mesh, const std::string& label) {
  if (!mesh || face_count(mesh) == 0) throw std::invalid_argument("The result has no triangles");
  push_mesh(stack, object_id, mesh, label);
}

}  // namespace tovrik
