#pragma once
// The Auto-Fit panel: refines a rough placement of a moving part over a fixed one as a
// background job, shows the part at the suggested place over a faint ghost of where it
// is now, with the movement, the error, the overlap and a verdict. Nothing moves until
// Apply (one undo step); an uncertain fit needs the user's tick first.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <vtkSmartPointer.h>

#include "tovrik/autofit.h"
#include "tovrik/tool_host.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class vtkActor;

namespace tovrik {

class AutoFitTool : public ToolPanel {
  Q_OBJECT

 public:
  static constexpr int PANEL_WIDTH = 360;
  static constexpr const char* FITTED_COLOR = "#7fc8a9";
  static constexpr const char* GHOST_COLOR = "#a5b9ca";
  static constexpr const char* GOOD = "#7fc8a9";
  static constexpr const char* CAUTION = "#f0a04b";

  explicit AutoFitTool(ToolHost* window);

  bool active() const override { return open_; }
  // Opens with the given object as the moving part (the second object without one).
  void start(const std::optional<std::string>& object_id);
  void close_tool() override;
  void on_scene_event(EventKind kind, const std::string& object_id) override;

  // The Fit button and the Apply button.
  void run_fit();
  void apply();

  const std::optional<FitResult>& result() const { return result_; }
  std::optional<std::string> fixed_id() const;
  std::optional<std::string> moving_id() const;

  QLabel* hint = nullptr;
  QComboBox* fixed_box = nullptr;
  QComboBox* moving_box = nullptr;
  QPushButton* fit_button = nullptr;
  QPushButton* cancel_button = nullptr;
  QPushButton* apply_button = nullptr;
  QLabel* verdict = nullptr;
  QLabel* report = nullptr;
  QCheckBox* checked_box = nullptr;
  // The ghost and the fitted surface while shown.
  std::vector<vtkSmartPointer<vtkActor>> drawn;

 private:
  using Key = std::vector<std::tuple<std::string, std::uint64_t, std::array<double, 16>>>;
  Key _key() const;
  bool _valid() const;
  bool _current() const;
  void _changed();
  void _update_apply();
  void _report();
  void _draw();
  void _clear();
  void _refill();

  bool open_ = false;
  std::optional<FitResult> result_;
  Key result_key_;
  JobPtr job_;
  std::optional<std::string> hidden_;
};

}  // namespace tovrik
