#pragma once
// Choosing triangles by a shape drawn on the screen, without any user interface.
//
// A `ViewSnapshot` freezes one rendered frame: the renderer's size, its world-to-clip
// and world-to-camera matrices and a depth image of camera-space z. Against it a
// triangle counts as hit when the display position of its centre passes a hit test
// (a lasso polygon or a brush circle) and, for visible-only selection, no surface is
// drawn in front of that centre. Large meshes stay fast: their triangles are grouped
// by position once per mesh version, and only the groups whose screen box comes near
// the shape are projected.
//
// Display coordinates are pixels with the origin at the bottom left, continuous: the
// pixel of column c and row r from the bottom covers [c, c + 1) × [r, r + 1). "World"
// is the view's space; an object reaches it through its display matrix.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "tovrik/mesh.h"
#include "tovrik/topology.h"
#include "tovrik/transform.h"

class vtkProp;
class vtkRenderer;

namespace tovrik {

inline constexpr double DEPTH_PRECISION = 0.0001;  // relative depth allowance
inline constexpr int GROUP_FACES = 256;            // faces per grid cell aimed at
inline constexpr int GROUP_CELLS = 40;             // most grid cells per axis
inline constexpr double GROUP_MARGIN = 1.0;        // pixels added around hit bounds
inline constexpr std::array<double, 3> OUTLINE_COLOR{1.0, 0.55, 0.26};
inline constexpr int CIRCLE_SEGMENTS = 48;

// n display or other 2D points, one per row.
using Points2 = Eigen::Matrix<double, Eigen::Dynamic, 2, Eigen::RowMajor>;
// n world points, one per row.
using Points3 = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;
// n homogeneous points, one per row.
using Points4 = Eigen::Matrix<double, Eigen::Dynamic, 4, Eigen::RowMajor>;

// One value per pixel, row 0 at the top: the camera-space z of the nearest surface
// drawn there (negative in front of the camera), NaN where nothing is drawn.
struct DepthImage {
  int rows = 0;
  int columns = 0;
  std::vector<float> z;  // rows × columns, row-major

  float at(int row, int column) const { return z[static_cast<std::size_t>(row) * columns + column]; }
};

// Renders the view and returns its z-buffer as OpenGL reads it: values 0 (near) to 1
// (far), row 0 at the bottom; width and height receive its size. Empty on failure.
using DepthReader = std::function<std::vector<float>(int& width, int& height)>;

// A frozen record of one rendered frame, valid until the camera moves.
class ViewSnapshot {
 public:
  int width = 0;
  int height = 0;
  Matrix4 projection = Matrix4::Identity();  // world to clip (depth range −1 to 1)
  Matrix4 view = Matrix4::Identity();        // world to camera
  std::shared_ptr<const DepthImage> depth;   // none: every point counts as visible

  // A snapshot of the renderer's current view. The actors of `leave_out` that are
  // visible are hidden for the depth image and shown again afterwards, whatever
  // happens; the view is rendered once more then. `read_depth` renders and reads
  // the z-buffer, `render` renders (both default to the renderer's own window).
  static ViewSnapshot capture(vtkRenderer* renderer, const std::vector<vtkProp*>& leave_out = {},
                              const DepthReader& read_depth = {},
                              const std::function<void()>& render = {});
  // The snapshot of a camera's matrices and a z-buffer read as `DepthReader` gives
  // it. `projection_only` is the camera-to-clip part of `projection`; it converts
  // the z-buffer to camera-space z.
  static ViewSnapshot from_frame(int width, int height, const Matrix4& projection,
                                 const Matrix4& view, const Matrix4& projection_only,
                                 const std::vector<float>& zbuffer, int zbuffer_width,
                                 int zbuffer_height);

  // Display positions of world points, and of clip-space points.
  Points2 project(const Points3& world) const;
  Points2 project_clip(const Points4& clip) const;
  // The depth image's value at a display point; NaN where nothing is drawn or
  // without a depth image.
  double depth_at(double x, double y) const;
  // Per point: not hidden behind something else. The allowance is DEPTH_PRECISION
  // times the surface's depth, or `tolerance` as a distance, plus the depth spread
  // of the pixel's 3 × 3 neighbourhood.
  Mask visible(const Points3& world, const Points2& display,
               std::optional<double> tolerance = std::nullopt) const;

  // The pixel of a display point, clamped into the depth image (row 0 at the top).
  std::pair<int, int> pixel_of(double x, double y) const;

 private:
  struct Range {
    std::vector<float> farthest;  // −∞ where nothing is drawn
    std::vector<float> spread;
  };
  const Range& range() const;
  mutable std::shared_ptr<const Range> range_;
};

// Per point, whether it lies inside the closed polygon by the even-odd rule. Fewer
// than 3 corners or no points: every flag false.
Mask points_in_polygon(const Points2& points, const Points2& polygon);

// A hit test on display points, with the screen box every accepted point lies in.
struct ScreenHitTest {
  std::function<Mask(const Points2&)> test;
  std::optional<std::pair<Eigen::Vector2d, Eigen::Vector2d>> bounds;  // low, high corner

  Mask operator()(const Points2& points) const { return test(points); }
};

// Inside the lasso polygon (edges of its bounding box included).
ScreenHitTest in_lasso(const Points2& polygon);
// Within `radius` of the centre.
ScreenHitTest in_circle(const Eigen::Vector2d& centre, double radius);

// The ascending indices of the mesh's triangles whose centres, placed by `matrix`
// (object to view) and projected, the hit test accepts, in front of the camera and,
// with `visible_only`, not hidden in the snapshot.
IdArray select_faces(vtkPolyData* mesh, const Matrix4& matrix, const ViewSnapshot& snapshot,
                     const ScreenHitTest& hit, bool visible_only = true);

}  // namespace tovrik
