#pragma once
// The Auto Repair panel: the safe repairs of one object in their fixed order (cleanup,
// small parts, holes up to a size limit). Dry run shows the log and the measures
// before and after without changing anything; Apply records the repair as one undo
// step, reusing the dry run's result while the settings are unchanged and the object
// has changed only by a move or turn.
//
// The repair always runs as a job on a copy of the mesh. Its lengths are in the
// object's own coordinates, shown as placed; the max hole size is sized from the
// object and carried through a change of its unit.
#include <array>
#include <optional>
#include <string>

#include "tovrik/autorepair.h"
#include "tovrik/panels.h"
#include "tovrik/repair_tool.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTextBrowser;

namespace tovrik {

class SpinBox;

class AutoRepairTool : public RepairTool {
  Q_OBJECT

 public:
  static constexpr int PANEL_WIDTH = 400;
  // The log's mark by action status ("done", "skipped", "info").
  struct Mark {
    const char* status;
    const char* mark;
  };
  static constexpr std::array<Mark, 3> MARKS{{{DONE, "✔"}, {SKIPPED, "⚠"}, {INFO, "·"}}};

  explicit AutoRepairTool(ToolHost* window);

  // The AutoRepairSettings of the fields (the max hole size in object coordinates).
  AutoRepairSettings settings() const;
  void dry_run();
  void apply();
  // The last result, readable.
  const std::optional<AutoRepairResult>& result() const { return result_; }
  const JobSlot& job() const { return job_; }
  // The rich text the log shows.
  const QString& log_html() const { return log_html_; }

  QLabel* target_label = nullptr;
  QCheckBox* cleanup_box = nullptr;
  QCheckBox* islands_box = nullptr;
  QCheckBox* holes_box = nullptr;
  SpinBox* island_field = nullptr;
  SpinBox* hole_field = nullptr;
  QPushButton* dry_run_button = nullptr;
  QPushButton* done_button = nullptr;
  QPushButton* apply_button = nullptr;
  QTextBrowser* log_view = nullptr;

  // ---- Internal: for the panel's own source and its tests ----
  // The before/after table of two measures, as rich text.
  static QString _stats_table(const MeshStats& before, const MeshStats& after);

 protected:
  void started() override;
  void closing() override;
  void object_changed() override;

 private:
  void size_holes();
  void run(std::function<void(const AutoRepairResult&)> follow_up);
  void commit_result(AutoRepairResult result);
  void invalidate();
  void show_log(const AutoRepairResult& result, bool applied);
  void set_log(const QString& html);

  std::optional<Sizing> sized_;
  std::optional<AutoRepairResult> result_;
  std::optional<AutoRepairSettings> result_settings_;
  JobSlot job_;
  QString log_html_;
};

}  // namespace tovrik
