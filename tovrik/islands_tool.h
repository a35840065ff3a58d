#pragma once
// The Islands panel: the separate parts of one object's mesh, biggest first, marked
// for removal by ticking them or by a size threshold, painted red over the object and
// removed in one undo step.
//
// The largest part (while protected) and every part holding selected triangles cannot
// be marked. The table lists at most MAX_ROWS parts; marking by size, the counts and
// the removal cover them all. Every change of the object's mesh or placement lists
// the parts again and drops the marks.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tovrik/islands.h"
#include "tovrik/repair_tool.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTableWidget;
class QTableWidgetItem;
class vtkActor;

namespace tovrik {

class SpinBox;

class IslandsTool : public RepairTool {
  Q_OBJECT

 public:
  static constexpr int PANEL_WIDTH = 400;
  static constexpr int MAX_ROWS = 1000;
  static constexpr const char* REMOVE_COLOR = "#e05656";
  static constexpr double REMOVE_OPACITY = 0.75;

  explicit IslandsTool(ToolHost* window);

  // The triangle selection or the active object changed: the protection follows.
  void on_selection_changed() override;

  // Scans the object's mesh again; the list and the marks are made anew.
  void refresh();
  // Marks every small part (share field / 100 of the largest) that is not protected;
  // earlier marks are replaced.
  void mark_small();
  void clear_marks();
  // The marked parts in ascending index order.
  std::vector<Component> marked_components() const;
  void apply();
  void zoom_to_current();

  const Islands& islands() const { return islands_; }
  const std::set<std::int64_t>& marked() const { return marked_; }
  const std::set<std::int64_t>& protected_parts() const { return protected_; }
  const JobSlot& scan_job() const { return scan_job_; }

  QLabel* summary_label = nullptr;
  QTableWidget* table = nullptr;
  QPushButton* mark_button = nullptr;
  SpinBox* share_field = nullptr;
  QPushButton* clear_button = nullptr;
  QCheckBox* protect_box = nullptr;
  QLabel* hint_label = nullptr;
  QLabel* detail_label = nullptr;
  QPushButton* zoom_button = nullptr;
  QPushButton* done_button = nullptr;
  QPushButton* remove_button = nullptr;

  // ---- Internal: for the panel's own source and its tests ----
  // The background scan's job function.
  static Islands _find_islands(JobContext& context, vtkPolyData* mesh);
  // A measured value: whole with thousands separators from 1,000 on, else four
  // significant digits.
  static QString _number(double value);

 protected:
  void started() override { refresh(); }
  void closing() override;
  void object_changed() override { refresh(); }

 private:
  void list(Islands islands);
  void update_protection();
  void sync_rows();
  void item_changed(QTableWidgetItem* item);
  void changed();
  void draw_overlay();

  Islands islands_;
  std::set<std::int64_t> marked_;
  std::set<std::int64_t> protected_;
  JobSlot scan_job_;
  bool updating_ = false;
};

}  // namespace tovrik
