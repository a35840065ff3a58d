#pragma once
// The Print Check panel: the printability check of one object, measured in
// millimetres at its placed size and orientation, against the minimum wall and the
// build volume set in the panel. It shows a coloured verdict, one framed row per
// finding (errors, then warnings, then info) with a button that selects the affected
// triangles and one that opens the tool that repairs that kind of problem, and a
// footer with the size and the checks run and not run.
//
// The panel never changes the mesh, so it also opens on a locked object. The check
// always runs as a job on a copy of the mesh with the placement as a matrix; every
// change of the object (a move included) or of a field drops the result, and the
// user checks again.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrik/autorepair.h"
#include "tovrik/printcheck.h"
#include "tovrik/repair_tool.h"

class QFrame;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace tovrik {

class SpinBox;

class PrintCheckTool : public RepairTool {
  Q_OBJECT

 public:
  static constexpr int PANEL_WIDTH = 380;

  // The mark and colour of a finding by its severity.
  struct Icon {
    const char* severity;
    const char* icon;
    const char* colour;
  };
  static constexpr std::array<Icon, 3> ICONS{
      {{ERROR, "✖", "#e05656"}, {WARNING, "⚠", "#f0a04b"}, {INFO, "ℹ", "#8fb3d9"}}};

  // The Fix button's text by the finding's action.
  struct FixLabel {
    std::string_view action;
    const char* text;
  };
  static constexpr std::array<FixLabel, 6> FIX_LABELS{{{FILL_HOLES, "Fill holes…"},
                                                       {CLEAN_UP, "Clean up…"},
                                                       {REMOVE_ISLANDS, "Remove islands…"},
                                                       {AUTO_REPAIR, "Auto repair…"},
                                                       {TRANSFORM, "Transform…"},
                                                       {FIX_INTERSECTIONS, "Fix self-intersections…"}}};

  // The verdict's colour when nothing is wrong.
  static constexpr const char* PASS_COLOR = "#7fc8a9";

  // One row of the findings list.
  struct Row {
    QFrame* frame = nullptr;
    QLabel* label = nullptr;
    QPushButton* show_button = nullptr;  // none when the finding cannot be shown
    QPushButton* fix_button = nullptr;   // none without a tool for it
    Finding finding;
  };

  explicit PrintCheckTool(ToolHost* window);

  // The inch echo follows the display unit.
  void on_display_units_changed(Units previous) override;

  // The fields as check settings (millimetres); the smallest size keeps its default.
  PrintSettings settings() const;
  // Checks the object again; a running check is replaced.
  void run_check();
  // Selects the finding's triangles that the object's mesh still has.
  void show_faces(const Finding& finding);
  // Opens the tool that repairs the finding on the checked object.
  void fix(const Finding& finding);

  // The last report, or none.
  const std::optional<PrintReport>& report() const { return report_; }
  const JobSlot& job() const { return job_; }
  // The rows of the findings list, in their order on screen.
  const std::vector<Row>& rows() const { return rows_; }
  // The footer under the rows, or none while no report is shown.
  QLabel* footer() const { return footer_; }

  // The Fix button text for an action, or none.
  static const char* fix_label(const std::optional<std::string>& action);

  QLabel* target_label = nullptr;
  SpinBox* wall_field = nullptr;
  std::array<SpinBox*, 3> volume_fields{};
  QLabel* inch_label = nullptr;
  QPushButton* done_button = nullptr;
  QPushButton* check_button = nullptr;
  QLabel* verdict_label = nullptr;
  QScrollArea* findings_area = nullptr;

 protected:
  void started() override;
  void closing() override;
  void object_changed() override { _outdated("The object changed"); }

 private:
  void _outdated(const QString& reason);
  void _show_report();
  void _show_inches();
  void _clear_findings();
  void _finding_row(const Finding& finding, bool can_show);

  std::optional<PrintReport> report_;
  JobSlot job_;
  QWidget* findings_ = nullptr;
  QVBoxLayout* findings_layout_ = nullptr;
  std::vector<Row> rows_;
  QLabel* footer_ = nullptr;
};

}  // namespace tovrik
