#pragma once
// The Remesh panel: remeshing of the whole mesh or of the selected triangles to a
// target edge length, previewed with its triangle edges and applied as one undo
// step. The length field is in the object's unit as placed; it is sized from the
// object's sampled mean edge at the first opening on an object and keeps its
// physical size through a conversion of the object's unit.
#include <optional>
#include <utility>

#include "tovrik/panels.h"
#include "tovrik/preview_tool.h"
#include "tovrik/remesh.h"

namespace tovrik {

class SpinBox;

// The mean edge length over a sample of every s-th triangle (s = max(1, m div
// 200,000)), in the mesh's own units; none for a mesh without triangles.
std::optional<double> sampled_mean_edge(vtkPolyData* mesh);

class RemeshTool : public PreviewTool {
 public:
  explicit RemeshTool(ToolHost* window);

  const RemeshResult* remesh_result() const;

  SpinBox* length_field = nullptr;

 protected:
  using Key = std::pair<double, std::optional<IdArray>>;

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

 private:
  void size_length(const SceneObject& object, std::optional<double> mean);
  // The edge length in the mesh's own units.
  double own_length() const;

  std::optional<Sizing> sized_;
};

}  // namespace tovrik
