#pragma once
// The Reduce panel: reduction of the whole mesh to a share of its triangles (or a
// triangle count), previewed with its triangle edges and applied as one undo step.
// "Keep:" and "Target:" are linked through the object's triangle count; the share
// is what persists when the count changes.
#include <cstdint>

#include "tovrik/decimate.h"
#include "tovrik/preview_tool.h"

class QCheckBox;
class QSpinBox;

namespace tovrik {

class SpinBox;

class ReduceTool : public PreviewTool {
 public:
  explicit ReduceTool(ToolHost* window);

  // The settings of the current fields.
  DecimateSettings settings() const;
  // The last delivered result, or none.
  const DecimateResult* reduce_result() const;
  // The object's triangle count as last counted.
  std::int64_t triangle_count() const { return triangles_; }

  SpinBox* keep_field = nullptr;
  QSpinBox* target_field = nullptr;
  QCheckBox* boundary_box = nullptr;
  QCheckBox* sharp_box = nullptr;
  SpinBox* angle_field = nullptr;

 protected:
  std::any key() const override;
  bool same_key(const std::any& a, const std::any& b) const override;
  JobFunction full_job(const Mesh& copy, const std::optional<IdArray>& faces) const override;
  JobFunction copy_job(LodCache& cache, const LodKey& lod_key, const LodSource& source) const override;
  QString result_report(const std::any& result) const override;
  std::int64_t preview_triangles(const std::any& result) const override;
  QString commit(const std::any& result) override;
  Mesh drawn_mesh(const std::any& result) const override;
  bool draws_edges() const override { return true; }
  void write_opening(const SceneObject& object) override;
  void mesh_changed(const SceneObject& object) override;
  void update_enabling() override;

 private:
  void count_triangles(const SceneObject& object);
  void keep_changed();
  void target_changed();

  std::int64_t triangles_ = 0;
  bool syncing_ = false;
};

}  // namespace tovrik
