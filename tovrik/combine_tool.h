#pragma once
// The Combine panel: joins two objects A and B by union, difference or intersection.
// Preview runs the Boolean as a background job and draws the result in place of A
// and B, with the shared volume in translucent red, the seam in yellow and the seam
// band (the triangles within a distance of the seam, along the surface) tinted. The
// seam's join is Sharp (the Boolean as it is), Smooth blend or Adaptive; a blended
// join is a second job on the Boolean result, so the band and the strength never
// rerun the Boolean. Apply replaces A by the result and, unless asked to keep it,
// removes B, as one undo step, and can leave the seam band selected.
//
// Everything is worked out in A's unit: B is converted into it, and the band is
// measured as A is placed. The seam band of a large result is found on the worker.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <vtkSmartPointer.h>

#include "tovrik/adaptive.h"
#include "tovrik/blend.h"
#include "tovrik/booleans.h"
#include "tovrik/seam.h"
#include "tovrik/tool_host.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QTimer;
class vtkActor;

namespace tovrik {

class SpinBox;

class CombineTool : public ToolPanel {
  Q_OBJECT

 public:
  static constexpr int PANEL_WIDTH = 360;
  static constexpr const char* RESULT_COLOR = "#a5b9ca";
  static constexpr const char* OVERLAP_COLOR = "#e05656";
  static constexpr const char* BAND_COLOR = "#d9b65c";
  static constexpr const char* SEAM_COLOR = "#ffd166";
  static constexpr const char* SHARP = "sharp";
  static constexpr const char* SMOOTH = "smooth";
  static constexpr const char* ADAPTIVE = "adaptive";
  // Join key and label, in the order of the drop-down.
  static constexpr std::array<std::pair<const char*, const char*>, 3> JOINS{
      {{SHARP, "Sharp"}, {SMOOTH, "Smooth blend"}, {ADAPTIVE, "Adaptive (remesh and fair)"}}};
  // Operation and label, in the order of the radio buttons.
  static constexpr std::array<std::pair<Operation, const char*>, 3> OPERATION_NAMES{
      {{Operation::UNION, "Union"}, {Operation::DIFFERENCE, "Difference"}, {Operation::INTERSECTION, "Intersection"}}};
  // The timers that hold back the Boolean and the join while settings change.
  static constexpr int DELAY_MS = 250;

  // What a Boolean result was computed for: A, B, the operation and the two
  // revision stamps (none for an object not in the scene).
  struct OutcomeKey {
    std::string a, b;
    Operation operation = Operation::UNION;
    std::optional<std::uint64_t> a_revision, b_revision;
    bool operator==(const OutcomeKey&) const = default;
  };
  // What a join result was computed for.
  struct JoinKey {
    OutcomeKey outcome;
    std::string join;
    double radius = 0.0;
    double strength = 0.0;
    bool operator==(const JoinKey&) const = default;
  };
  using Joined = std::variant<BlendResult, AdaptiveResult>;
  // The surface shown now: the Boolean result or the join result, with its labels
  // (null when it has none).
  struct Shown {
    Mesh mesh;
    const Labels* labels = nullptr;
    bool adaptive = false;
  };

  explicit CombineTool(ToolHost* window);
  ~CombineTool() override;

  bool active() const override { return open_; }
  // Opens with the given object as A (the first object without one in the scene).
  void start(const std::optional<std::string>& object_id);
  void close_tool() override;
  void on_scene_event(EventKind kind, const std::string& object_id) override;

  // The Apply button.
  void apply();

  std::optional<std::string> a_id() const;
  std::optional<std::string> b_id() const;
  Operation operation() const;
  std::string join() const;
  // The join is not Sharp.
  bool blending() const;
  double radius() const;
  double strength() const;
  std::optional<Shown> shown() const;
  // The seam and band of the shown result for the band radius; null when nothing
  // with labels is shown, or while the band of a large result is found on the worker.
  const SeamRegion* region();

  // The last Boolean result delivered, and the last join result.
  const std::optional<BooleanOutcome>& outcome() const { return outcome_; }
  const std::optional<Joined>& blended() const { return blended_; }

  QComboBox* a_box = nullptr;
  QComboBox* b_box = nullptr;
  QButtonGroup* operation_group = nullptr;
  std::array<QRadioButton*, 3> operation_buttons{};
  QCheckBox* remove_b_box = nullptr;
  SpinBox* band_box = nullptr;
  QComboBox* join_box = nullptr;
  SpinBox* strength_box = nullptr;
  QCheckBox* sharp_box = nullptr;
  QCheckBox* select_band_box = nullptr;
  QPushButton* preview_button = nullptr;
  QPushButton* cancel_button = nullptr;
  QPushButton* apply_button = nullptr;
  QLabel* report = nullptr;
  // The panel's drawings while shown: result, overlap and seam lines.
  std::vector<vtkSmartPointer<vtkActor>> drawn;

 private:
  bool _valid() const;
  OutcomeKey _key() const;
  JoinKey _join_key() const;
  std::string _step_name() const;
  void _size_band(const SceneObject& a);
  void _enable_join_fields();
  void _changed();
  void _blend_changed();
  void _band_changed();
  void _refill();
  void _preview_due();
  void _join_due();
  void _start_boolean(std::function<void()> action);
  void _start_join(std::function<void()> action);
  void _go_on();
  void _commit_join();
  void _commit(const Mesh& mesh, const Labels* labels);
  void _stopped(const JobPtr& job);
  QString _report_text();
  void _report();
  void _draw();
  void _show_hidden(const std::vector<std::string>& keep);

  bool open_ = false;
  bool applying_ = false;
  // Set while a commit runs: its own scene events are not changes to react to.
  bool committing_ = false;
  std::optional<BooleanOutcome> outcome_;
  std::optional<OutcomeKey> outcome_key_;
  std::optional<Joined> blended_;
  std::optional<JoinKey> blended_key_;
  JobPtr boolean_job_;
  OutcomeKey boolean_key_;
  std::function<void()> boolean_action_;
  JobPtr join_job_;
  JoinKey join_key_;
  std::function<void()> join_action_;
  // The region of a shown mesh (held, so its identity stays unique) for a radius.
  Mesh region_mesh_;
  double region_radius_ = 0.0;
  std::optional<SeamRegion> region_;
  // The worker finding the region of a large result, and what it was asked for.
  JobPtr region_job_;
  Mesh region_job_mesh_;
  double region_job_radius_ = 0.0;
  std::optional<Sizing> sized_;
  QTimer* preview_timer_ = nullptr;
  QTimer* join_timer_ = nullptr;
  std::vector<std::string> hidden_;
};

}  // namespace tovrik
