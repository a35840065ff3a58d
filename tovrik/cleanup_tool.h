#pragma once
// The Clean Up panel: the topology cleanup of one object in steps the user switches
// on or off. Check lists what would change without changing it; Apply records the
// cleanup as one undo step, reusing the checked result while its key still matches.
//
// A result is keyed by the object's revision stamp, its transform and the five
// settings, so a result computed for another state of the object or the fields is
// never committed. Meshes up to SCAN_INLINE triangles are cleaned at once, larger
// ones as a job (a move of the object makes that job stale). The merge tolerance is a
// length as placed, sized from the object and carried through a change of its unit.
#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tovrik/cleanup.h"
#include "tovrik/panels.h"
#include "tovrik/repair_tool.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace tovrik {

class SpinBox;

class CleanupTool : public RepairTool {
  Q_OBJECT

 public:
  static constexpr int PANEL_WIDTH = 360;

  // What a computation was made for.
  struct Key {
    std::uint64_t revision = 0;
    Matrix4 transform = Matrix4::Identity();
    bool merge = true;
    double tolerance = 0.0;
    bool zero_area = true;
    bool duplicates = true;
    bool winding = true;
    bool operator==(const Key& other) const;
  };

  explicit CleanupTool(ToolHost* window);

  // Computes (or reuses) the cleanup and shows it as not applied; the report when it
  // was computed or reused at once, none when a job computes it.
  std::optional<CleanupReport> check();
  // Computes, reuses or takes over the cleanup and commits it.
  void apply();

  const JobSlot& job() const { return job_; }
  bool applying() const { return applying_; }
  bool has_checked_result() const { return checked_.has_value(); }

  QLabel* target_label = nullptr;
  QCheckBox* merge_box = nullptr;
  SpinBox* tolerance_field = nullptr;
  QLabel* unit_label = nullptr;
  QCheckBox* zero_area_box = nullptr;
  QCheckBox* duplicates_box = nullptr;
  QCheckBox* winding_box = nullptr;
  QPushButton* check_button = nullptr;
  QPushButton* done_button = nullptr;
  QPushButton* apply_button = nullptr;
  QLabel* report_label = nullptr;

  // ---- Internal: for the panel's own source and its tests ----
  // The job function of the panel.
  static CleanupResult _cleanup(JobContext& context, vtkPolyData* mesh, const CleanupSettings& options);

 protected:
  void started() override;
  void closing() override;
  void object_changed() override;

 private:
  struct Checked {
    Key key;
    CleanupResult result;
  };
  using FollowUp = std::function<void(const CleanupResult&)>;

  Key key() const;
  // The mesh's own bounding-box diagonal times the placed scale, at least 1e-30.
  double placed_diagonal() const;
  void size_tolerance();
  // True when the follow-up ran at once.
  bool run(FollowUp follow_up, bool applying);
  void commit_result(CleanupResult result);
  void invalidate();
  void show_report(const CleanupReport& report, bool applied);

  std::optional<Sizing> sized_;
  std::optional<Checked> checked_;
  JobSlot job_;
  Key job_key_;
  FollowUp follow_up_;
  bool applying_ = false;
};

}  // namespace tovrik
