#pragma once
// What the tool panels have in common: shared report texts, the orange warning and
// refusal line, whether to scan a mesh in the background, an object chooser that
// survives scene changes, an object's placed scale, and the rules by which length
// settings follow an object through a change of unit. Keeps no state.
// The tool-panel contract itself (ToolPanel) and the window's services are in
// tool_host.h, which includes this kit.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "tovrik/core/scene.h"

class QComboBox;
class QDoubleSpinBox;
class QLabel;

namespace tovrik {

class ToolHost;

inline constexpr const char* QUEUE_FULL =
    "Too many jobs are running. Try again when one has finished. Nothing was changed.";
inline constexpr const char* APPLY_CANCELLED =
    "Apply cancelled: the settings changed. Nothing was changed.";
inline constexpr const char* NOTHING_SELECTED =
    "No triangles are selected. Select some with Lasso or Brush on the right-hand strip, or "
    "choose Whole mesh.";
// The largest triangle count a panel always scans at once, on the user-interface thread.
inline constexpr std::int64_t SCAN_INLINE = 200000;

// The orange warning colour of panels.
inline constexpr const char* WARNING_COLOR = "#f0a04b";

// A length (power 1), area (2) or volume (3) in the unit, as panels show it: the
// shared number formatting with thousands separators and no exponent, tiny lengths
// in a smaller metric step ("57.4 µm"), the unit written after the number.
QString length_text(double value, Units units, int digits = 3, int power = 1);

// "<span style='color:#f0a04b'>⚠ {text}</span>".
QString warning(const QString& text);

// Appends "Not applied: {reason}." as a warning under the label's text (after a line
// break when the label is not empty); the reason's own trailing full stops go.
void show_refusal(QLabel* label, const QString& reason);
void show_refusal(QLabel* label, const std::exception& reason);

// True when the object's mesh is to be scanned as a background job: more than
// SCAN_INLINE triangles and room in the window's compute queue.
bool scan_in_background(const ToolHost& window, const SceneObject& object);
// The same rule given the compute jobs now active and the runner's bound.
bool scan_in_background(std::int64_t triangles, std::size_t active_compute_jobs,
                        std::size_t max_pending);

// Refills an object chooser (names shown, ids as item data) without change signals,
// keeping the chosen id when it is still there, else choosing the first item.
void fill_object_box(QComboBox* box, const std::vector<ObjectPtr>& objects);

// The partner a two-object panel offers for object `a` (Combine's B, Compare's
// reference, Auto-Fit's fixed part): among the other objects the visible ones come
// first, and among those the one nearest to `a` by the gap between their placed
// boxes in millimetres; objects that touch or overlap `a` equally come in scene
// order. A hidden object is offered only when no other is visible; none when `a` is
// alone (or not in the scene and the scene is empty).
std::optional<std::string> default_partner(const Scene& scene, const std::string& a);

// The uniform scale of the object's placement: the cube root of |det| of its 3×3
// block, 1.0 when that is 0.
double placed_scale(const SceneObject& object);

// True when the object's latest change only placed it and its placed scale is still
// `scale` (relative tolerance 1e-9). False without a scale or for a removed object.
bool moved_only(const Scene& scene, const std::string& object_id, std::optional<double> scale);

// What a panel's length settings were made for.
struct Sizing {
  std::string object_id;
  Units units = Units::MILLIMETER;
  double diagonal = 1.0;  // of the mesh's own bounding box; 1.0 when that is 0
};

Sizing sizing(const SceneObject& object);

// How much the settings made for `sized` must change for the object now: none for no
// record or another object, 1.0 for the same unit or a relabelled one, the unit
// factor when the mesh was converted with the unit.
std::optional<double> resize_factor(const SceneObject& object, const std::optional<Sizing>& sized);

// Multiplies a length field's value (to 4 significant digits) and step by the factor,
// without emitting a value change; nothing at all for a factor of 1.0.
void scale_length(QDoubleSpinBox* field, double factor);

}  // namespace tovrik
