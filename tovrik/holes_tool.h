#pragma once
// The Fill Holes panel: the holes of one object in a table and as coloured rims in
// the view, chosen in the table or by clicking a rim, their Plane or Curved Fill
// previewed on the full mesh and applied, all chosen holes together, as one undo step.
//
// Holes are found with find_holes (at once up to SCAN_INLINE triangles, else as a
// job) and filled by fill_job on a copy of the mesh. Everything depends on the mesh
// alone, so a move or turn of the object keeps the list, the choice and the preview;
// lengths are shown as placed. A run of quick option changes starts one preview,
// PREVIEW_DELAY_MS after the last, and an Apply whose settings match the preview's
// records the preview without computing again.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "tovrik/fill.h"
#include "tovrik/holes.h"
#include "tovrik/repair_tool.h"
#include "tovrik/screen_select.h"

class QComboBox;
class QFormLayout;
class QLabel;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QTimer;
class QWidget;

namespace tovrik {

class SpinBox;

class HolesTool : public RepairTool {
  Q_OBJECT

 public:
  static constexpr int PANEL_WIDTH = 380;
  // The rim colours: hole i uses colour i mod 8.
  static constexpr std::array<std::array<unsigned char, 3>, 8> HOLE_COLORS{{{78, 154, 241},
                                                                            {241, 124, 78},
                                                                            {92, 200, 138},
                                                                            {217, 108, 214},
                                                                            {241, 196, 78},
                                                                            {78, 209, 216},
                                                                            {224, 86, 86},
                                                                            {160, 140, 242}}};
  static constexpr const char* CHOSEN_COLOR = "#ffe14d";
  // Pixels (times the device pixel ratio) within which a click hits a rim.
  static constexpr double PICK_TOLERANCE = 10.0;
  static constexpr const char* PATCH_COLOR = "#5cc88a";
  static constexpr const char* PATCH_EDGE_COLOR = "#2f7a52";
  static constexpr int PREVIEW_DELAY_MS = 250;
  // The plane choices: their texts and world normals (none: each hole's own plane).
  struct PlaneChoice {
    const char* text;
    std::optional<Eigen::Vector3d> normal;
  };
  static const std::array<PlaneChoice, 4> PLANES;

  explicit HolesTool(ToolHost* window);

  // Fill Holes takes the clicks in the view while open.
  bool takes_clicks() const override { return active(); }
  // Flips whether the hole hit at (x, y) (device pixels, origin bottom left) is
  // chosen and scrolls to its row; false, changing nothing, when none is hit.
  bool toggle_at(int x, int y) override;

  // Scans the object's mesh again and lists its holes; every choice is dropped.
  void refresh();
  // The holes of the selected rows, in ascending row order.
  std::vector<Hole> chosen_holes() const;
  // Exactly these rows selected, then one report of the change.
  void choose(const std::vector<std::int64_t>& rows);
  void choose_all();
  void choose_all_but_largest();
  void choose_none();
  // The view without the panel's drawings and the grid in its depth image.
  ViewSnapshot capture_view();
  // The hole whose rim passes within the tolerance of (x, y) or whose opening holds
  // it; rims beat openings, then the nearer hole, except that of two openings that
  // hold the click the one whose rim lies inside the other's on screen wins. None
  // when no hole is hit. Without a snapshot the rims' screen positions and
  // visibility come from one snapshot per camera, drawn scene and hole listing, so
  // repeated clicks on a still view render nothing.
  std::optional<Hole> hole_at(double x, double y, const std::optional<ViewSnapshot>& snapshot = std::nullopt);
  // The FillSettings of the fields; a world-axis plane turned into object coordinates.
  FillSettings settings() const;
  void apply_fill();
  void zoom_to_chosen();

  const std::vector<Hole>& holes() const { return holes_; }
  const std::optional<FillResult>& preview() const { return preview_; }
  const JobSlot& scan_job() const { return scan_job_; }
  const JobSlot& preview_job() const { return preview_job_; }
  const JobSlot& apply_job() const { return apply_job_; }
  QTimer* preview_timer() const { return preview_timer_; }

  QLabel* summary_label = nullptr;
  QWidget* holes_section = nullptr;
  QTableWidget* table = nullptr;
  QPushButton* all_button = nullptr;
  QPushButton* all_but_largest_button = nullptr;
  QPushButton* none_button = nullptr;
  QLabel* detail_label = nullptr;
  QComboBox* method_box = nullptr;
  QComboBox* plane_box = nullptr;
  SpinBox* deviation_field = nullptr;
  QSpinBox* curvature_field = nullptr;
  QSpinBox* blend_field = nullptr;
  QLabel* curved_note = nullptr;
  QPushButton* preview_button = nullptr;
  QPushButton* apply_button = nullptr;
  QLabel* fill_label = nullptr;
  QPushButton* zoom_button = nullptr;
  QPushButton* done_button = nullptr;

  // ---- Internal: for the panel's own source and its tests ----
  // The background scan's job function.
  static std::vector<Hole> _find_holes(JobContext& context, vtkPolyData* mesh);

 protected:
  void started() override;
  void closing() override;
  void object_changed() override;

 private:
  void list(std::vector<Hole> holes);
  void chosen_changed();
  void method_changed();
  void options_changed();
  void start_preview();
  JobPtr start_fill(std::function<void(const JobPtr&)> on_done, JobSlot& slot);
  void commit_result(const FillResult& result, const FillSettings& settings, const std::string& object_id);
  QString report(const FillResult& result) const;
  void draw_overlay();
  std::vector<std::int64_t> chosen_rows() const;

  // The largest side of the box of the object's placed points, for the depth
  // tolerance of a click; kept for the mesh instance and display matrix it was
  // measured on (scene meshes are never changed in place).
  double placed_size(vtkPolyData* mesh, const Matrix4& matrix);
  struct PlacedSize {
    Mesh mesh;
    Matrix4 matrix;
    double size = 1.0;
  };
  std::optional<PlacedSize> placed_size_;

  // One listed hole as the view shows it: where its rim is on screen and which of
  // its edges can be seen.
  struct RimOnScreen {
    Points2 screen;          // its vertices' display positions, in loop order
    double nearest_z = 0.0;  // camera-space z of its vertex nearest the camera
    std::vector<std::array<Eigen::Index, 2>> seen_edges;  // local ends; one at least visible
    Eigen::Vector2d low, high;                            // the box of `screen`
  };
  // What decides whether the screen lookup still fits the view: the camera, the
  // view's size, the object's mesh and placement, the hole listing, and every other
  // drawn prop with its modification times.
  struct LookupKey {
    std::vector<double> numbers;
    std::vector<std::uintptr_t> drawn;
    bool operator==(const LookupKey&) const = default;
  };
  struct ScreenLookup {
    LookupKey key;
    ViewSnapshot snapshot;
    double depth_tolerance = 0.0;
    std::vector<RimOnScreen> rims;  // one per listed hole, in list order
  };
  LookupKey lookup_key() const;
  ScreenLookup build_lookup(const ViewSnapshot& snapshot);
  const ScreenLookup& current_lookup();
  std::optional<ScreenLookup> lookup_;
  std::uint64_t listing_ = 0;  // counts the listings, for the lookup's key

  std::vector<Hole> holes_;
  JobSlot scan_job_;
  JobSlot preview_job_;
  JobSlot apply_job_;
  std::optional<FillResult> preview_;
  std::optional<FillSettings> preview_settings_;
  std::optional<FillSettings> pending_settings_;
  QTimer* preview_timer_ = nullptr;
  QFormLayout* form_ = nullptr;
};

}  // namespace tovrik
