#pragma once
// The Hollow / Thicken panel, a rebuild panel with two modes.
//
// Hollow keeps the outside of a closed model and adds an inner wall at the wall
// thickness, with drain holes so resin can run out: automatic ones at the bottom as
// the model sits (the object's placement says where up is), and holes the user
// places by clicking the model while the panel is in hollow mode. Thicken turns a
// surface, open or closed, into a closed solid of the given total thickness.
//
// Any change of the object, a move too, drops the result: the drains' up direction
// follows the placement. Placed drains are kept in the object's own coordinates from
// one start of the panel to the next (closing keeps them, starting empties them).
#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "tovrik/drains.h"
#include "tovrik/rebuild_tool.h"

class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace tovrik {

class SpinBox;

class HollowTool : public RebuildTool {
  Q_OBJECT

 public:
  static constexpr const char* HOLLOW = "hollow";
  static constexpr const char* THICKEN = "thicken";
  // Segments round a drain marker.
  static constexpr int MARKER_SEGMENTS = 24;

  explicit HollowTool(ToolHost* window);

  // HOLLOW while the Hollow button is checked, else THICKEN.
  std::string mode() const;
  // The drains placed by clicking, in object coordinates, in the order placed.
  const std::vector<Drain>& placed_drains() const { return placed_; }

  bool accepts_clicks() const override;
  // Adds a drain where the click hit the object's triangle (position in view
  // coordinates); false when clicks are not accepted, the hit is another object's,
  // or the triangle has no area.
  bool add_drain_at(const std::string& object_id, std::int64_t face, const Vector3& position) override;
  void clear_drains();

  // The drain settings of a hollow run, in object coordinates; none in thicken mode,
  // while inactive, or with no automatic and no placed drain.
  std::optional<DrainSettings> _drain_settings() const;

  QRadioButton* hollow_button = nullptr;
  QRadioButton* thicken_button = nullptr;
  QLabel* thickness_label = nullptr;
  SpinBox* thickness_box = nullptr;
  QSpinBox* detail_box = nullptr;
  QCheckBox* keep_count_box = nullptr;
  QComboBox* drains_box = nullptr;
  SpinBox* diameter_box = nullptr;
  QLabel* placed_line = nullptr;
  QPushButton* clear_button = nullptr;

 protected:
  void _set_defaults(const SceneObject& object) override;
  void _rescale(const SceneObject& object, double factor) override;
  Key _key() const override;
  JobArgs _job_args(const SceneObject& object) const override;
  QString _report(const std::any& result) const override;
  Mesh _result_mesh(const std::any& result) const override;
  QString _undo_label(const std::any& result) const override;
  QString _grid_text(const SceneObject& object) const override;
  std::vector<PreviewPart> _preview_parts(const std::any& result) const override;
  void _draw() override;

 private:
  // The grid's pad at a detail, in the mesh's own coordinates: a voxel for Hollow,
  // half the thickness for Thicken.
  double _pad(const SceneObject& object, int detail) const;
  void _mode_changed();
  void _update_placed_line();

  std::vector<Drain> placed_;
};

}  // namespace tovrik
