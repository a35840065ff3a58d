#pragma once
// The Compare panel: colours the compared object by how far each of its vertices lies
// from another object's surface (signed when that object is a closed solid), with a
// legend and a report. Both objects are measured as placed, in the display unit.
// Nothing in the document changes; closing the panel puts the objects' own drawings
// back.
#include <optional>
#include <string>
#include <vector>

#include <vtkSmartPointer.h>

#include "tovrik/compare.h"
#include "tovrik/tool_host.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class vtkActor;

namespace tovrik {

class SpinBox;

class CompareTool : public ToolPanel {
  Q_OBJECT

 public:
  static constexpr int PANEL_WIDTH = 360;
  static constexpr const char* INSIDE = "#3987e5";
  static constexpr const char* NEUTRAL = "#f0efec";
  static constexpr const char* OUTSIDE = "#e66767";
  // Inside through on the surface to outside, and on the surface to away from it.
  static const std::vector<QColor>& diverging();
  static const std::vector<QColor>& sequential();

  explicit CompareTool(ToolHost* window);

  bool active() const override { return object_id_.has_value(); }
  std::optional<std::string> object_id() const override { return object_id_; }
  // Opens on the compared object and measures at once against the first other object.
  void start(const std::string& object_id);
  void close_tool() override;
  void on_scene_event(EventKind kind, const std::string& object_id) override;
  void on_display_units_changed(Units previous) override;

  // The last measurement, none until one is delivered or after it was dropped.
  const std::optional<Deviation>& result() const { return result_; }
  // The object chosen in the reference list; none when the list is empty.
  std::optional<std::string> reference_id() const;
  // The Compare button: measures the compared object against the chosen reference.
  void run();
  // The colour range drawn now (Auto: from the result).
  double range() const;

  QLabel* heading = nullptr;
  QComboBox* reference_box = nullptr;
  QCheckBox* signed_box = nullptr;
  SpinBox* range_box = nullptr;
  QCheckBox* auto_box = nullptr;
  QPushButton* done_button = nullptr;
  QPushButton* compare_button = nullptr;
  QLabel* report = nullptr;
  // The coloured copy drawn now and its scalar bar's title.
  vtkSmartPointer<vtkActor> drawing;
  std::string bar_title;

 private:
  void _reference_changed();
  void _invalidate();
  void _range();
  void _report();
  void _draw();
  void _clear();
  void _delivered(const JobPtr& job);
  void _abandoned(const JobPtr& job);

  std::optional<std::string> object_id_;
  std::optional<Deviation> result_;
  JobPtr job_;
  std::vector<std::string> hidden_;
};

}  // namespace tovrik
