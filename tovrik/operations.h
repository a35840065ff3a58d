#pragma once
// The undoable operations through which computed edits reach the document, and the
// mesh steps they are built from.
//
// Every commit_ operation takes the undo stack first and works on its scene. It
// validates, refuses with an invalid-value error (a sentence without a final full
// stop) before anything reaches the stack, and otherwise records exactly one undo
// step: one command, or one transaction that reverts every applied step when a later
// one fails (a lock, the stack's guard). Geometry is computed by the caller or by the
// mesh steps below; no operation changes a mesh it is given or one the scene holds.
//
// The mesh steps the operations are built from (subset_faces, split_parts,
// flipped_faces, mirrored) are the kernel's mesh builders (kernel/mesh_builders.h):
// they touch no shared state and may run inside background jobs on meshes the scene
// never changes.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "tovrik/core/commands.h"
#include "tovrik/core/scene.h"
#include "tovrik/cut.h"
#include "tovrik/kernel/mesh_builders.h"
#include "tovrik/mesh.h"

namespace tovrik {

// The results the tools hand to their commit_ operations; each is defined by its
// tool, which builds on this unit.
struct AutoRepairResult;
struct CleanupReport;
struct DecimateResult;
struct FillResult;
struct RemeshResult;
struct SmoothResult;

// The mesh file suffixes stripped from derived names, tried in this order.
inline constexpr std::array<std::string_view, 4> MESH_SUFFIXES = {".stl", ".obj", ".ply", ".3mf"};

// Which side or sides of a plane cut remain: FRONT "front" (the side the plane's
// normal points to), BACK "back", BOTH "both".
enum class KeepMode { FRONT, BACK, BOTH };
std::string keep_mode_text(KeepMode keep);
// An unknown text is an invalid-value error.
KeepMode keep_mode_from_text(const std::string& text);

// Both halves of a plane cut in object coordinates, capped where asked, ready to
// preview or commit. Either half may have no triangles.
struct CutOutcome {
  Mesh front;
  Mesh back;
  // The report of each half that was capped; none for an uncapped half.
  std::optional<CapReport> front_cap;
  std::optional<CapReport> back_cap;

  // Both halves have triangles.
  bool crosses() const;
  // FRONT: the front half; BACK: the back half; BOTH: the front, then the back half.
  std::vector<Mesh> kept(KeepMode keep) const;
  // The half the mode throws away; none for BOTH.
  Mesh removed(KeepMode keep) const;
};

// ---- mesh steps ---------------------------------------------------------------

// The name without one mesh file suffix (compared without regard to case, and only
// when something is left before it). Nothing else is cut: names are not file names.
std::string name_stem(const std::string& name);

// The object's placement followed by a conversion into the given units.
Matrix4 world_transform_in_units(const SceneObject& object, Units units);

// ---- edits of objects, triangles, placement and units --------------------------

// Splits by a plane in object coordinates; when capping is asked and the plane crosses
// the mesh, the halves that remain are capped. The scene is not touched.
CutOutcome compute_cut(vtkPolyData* mesh, const CutPlane& plane, KeepMode keep, bool cap);

// FRONT or BACK: the kept half replaces the mesh ("Plane cut"). BOTH: the object keeps
// the front half as "{stem} A" and the back half follows it as "{stem} B" ("Plane cut
// (keep both)"). Returns the object's id, then the new one for BOTH.
std::vector<std::string> commit_cut(UndoStack& stack, const std::string& object_id, const CutOutcome& outcome,
                                    KeepMode keep);
// Returns the number of distinct triangles deleted. "Delete {count} triangles".
std::int64_t commit_delete_faces(UndoStack& stack, const std::string& object_id, FaceIndices faces);
// Moves the chosen triangles into a new object "{stem} extract" right after the
// object; returns its id. "Extract {count} triangles".
std::string commit_extract_faces(UndoStack& stack, const std::string& object_id, FaceIndices faces);
// Splits into connected parts; the object's own id first. The id alone, with nothing
// recorded, when there are fewer than two parts.
std::vector<std::string> commit_split(UndoStack& stack, const std::string& object_id);
// Changes the unit and keeps the coordinates (the physical size changes).
void commit_relabel_units(UndoStack& stack, const std::string& object_id, Units units);
void commit_relabel_units(UndoStack& stack, const std::string& object_id, const std::string& units);
// Changes the unit and keeps the physical size and place; returns the factor applied
// to the coordinates (exactly 1.0, with nothing recorded, for the same unit).
double commit_convert_units(UndoStack& stack, const std::string& object_id, Units units);
double commit_convert_units(UndoStack& stack, const std::string& object_id, const std::string& units);
// A visible, unlocked copy "{stem} copy" placed beside the object, right after it.
std::string commit_duplicate(UndoStack& stack, const std::string& object_id);
// A new object at the end of the list, translated to `position` when that is not the
// origin; returns its id.
std::string commit_add_shape(UndoStack& stack, const std::string& name, vtkPolyData* mesh, Units units,
                             const Eigen::Vector3d& position = Eigen::Vector3d::Zero());
// One placement step "{label} {name}"; false, with nothing recorded, when every entry
// is within 1e-9 of the current placement.
bool commit_place(UndoStack& stack, const std::string& object_id, const Matrix4& matrix,
                  const std::string& label);
// Reverses the winding of the given triangles (all when none); returns how many.
std::int64_t commit_flip(UndoStack& stack, const std::string& object_id,
                         std::optional<FaceIndices> faces = std::nullopt);
// "Mirror X", "Mirror Y" or "Mirror Z"; the placement never changes.
void commit_mirror(UndoStack& stack, const std::string& object_id, int axis);

// ---- committing tool results ----------------------------------------------------

// Returns the number of holes filled. "{method} {n} hole(s)".
std::int64_t commit_fill(UndoStack& stack, const std::string& object_id, const FillResult& result,
                         const std::string& method = "Plane fill");
void commit_cleanup(UndoStack& stack, const std::string& object_id, vtkPolyData* mesh,
                    const CleanupReport& report);
void commit_remove_islands(UndoStack& stack, const std::string& object_id, vtkPolyData* mesh,
                           std::int64_t removed);
// Returns the number of actions done.
std::int64_t commit_auto_repair(UndoStack& stack, const std::string& object_id,
                                const AutoRepairResult& result);
void commit_decimate(UndoStack& stack, const std::string& object_id, const DecimateResult& result);
void commit_smooth(UndoStack& stack, const std::string& object_id, const SmoothResult& result,
                   const std::string& method);
void commit_remesh(UndoStack& stack, const std::string& object_id, const RemeshResult& result);
void commit_stroke(UndoStack& stack, const std::string& object_id, vtkPolyData* mesh, const std::string& brush);
// Replaces A's mesh with the result and, unless asked to leave it, removes B, as one
// step "{operation} {A} and {B}".
void commit_boolean(UndoStack& stack, const std::string& a_id, const std::string& b_id, vtkPolyData* mesh,
                    const std::string& operation, bool remove_b = true);
// The moving object's new placement after an Auto-Fit delta: a rigid motion in world
// space in the fixed object's units, acting on the moving object as placed, which
// keeps its own units.
Matrix4 fitted_transform(const SceneObject& fixed, const SceneObject& moving, const Matrix4& delta);
void commit_autofit(UndoStack& stack, const std::string& moving_id, const Matrix4& matrix);
// The caller's label, unchanged.
void commit_rebuild(UndoStack& stack, const std::string& object_id, vtkPolyData* mesh, const std::string& label);

}  // namespace tovrik
