#pragma once
// The Smooth panel: Taubin or Laplacian smoothing of the whole mesh or the selected
// triangles, previewed in place of the object and applied as one undo step.
#include <optional>
#include <utility>

#include "tovrik/preview_tool.h"
#include "tovrik/smooth.h"

class QCheckBox;
class QComboBox;
class QSpinBox;

namespace tovrik {

class SpinBox;

class SmoothTool : public PreviewTool {
 public:
  explicit SmoothTool(ToolHost* window);

  // The settings of the current fields.
  SmoothSettings settings() const;
  // The last delivered result, or none.
  const SmoothResult* smooth_result() const;

  QComboBox* method_box = nullptr;
  QSpinBox* passes_field = nullptr;
  SpinBox* strength_field = nullptr;
  QCheckBox* boundary_box = nullptr;
  QCheckBox* features_box = nullptr;
  SpinBox* angle_field = nullptr;

 protected:
  // (settings, selected triangles ascending or none).
  using Key = std::pair<SmoothSettings, std::optional<IdArray>>;

  std::any key() const override;
  bool same_key(const std::any& a, const std::any& b) const override;
  JobFunction full_job(const Mesh& copy, const std::optional<IdArray>& faces) const override;
  JobFunction copy_job(LodCache& cache, const LodKey& lod_key, const LodSource& source) const override;
  QString result_report(const std::any& result) const override;
  std::int64_t preview_triangles(const std::any& result) const override;
  QString commit(const std::any& result) override;
  Mesh drawn_mesh(const std::any& result) const override;
  void write_opening(const SceneObject& object) override;
  void update_enabling() override;
};

}  // namespace tovrik
