/*
 * Picks the triangles of a mesh whose centres fall inside a lasso or circle on the screen,
 * optionally only those not hidden behind other surfaces. A ViewSnapshot freezes one frame's
 * matrices and its depth image, converted to camera z, so that later tests need no rendering.
 * select_faces first discards whole groups of faces by their projected boxes, then projects the
 * remaining centres, applies the hit test, and last checks the accepted ones against the depth
 * image. The groups are cached per mesh and rebuilt when its modification time changes. Display
 * coordinates start at the bottom left, while rows of the depth image start at the top.
 */
#include "tovrik/screen_select_internal.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <stdexcept>

#include <Eigen/Geometry>
#include <vtkCamera.h>
#include <vtkCellArray.h>
#include <vtkDataArray.h>
#include <vtkMatrix4x4.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkProp.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkWeakPointer.h>

#include "tovrik/display.h"

namespace tovrik {

namespace {

// The neutral start for minima and, negated, for maxima: pixels without a surface and boxes
// without corners then do not affect the result.
constexpr float INF = std::numeric_limits<float>::infinity();

// The block length of the point loop in points_in_polygon. The blocks run one after another, so
// the value does not change the result.
constexpr std::int64_t POLYGON_CHUNK = 65536;

// Minimum (or maximum) over each pixel's 3 × 3 neighbourhood, edges repeated.
template <class Pick>
std::vector<float> filter3(const std::vector<float>& in, int rows, int columns, Pick pick) {
  // Minimum and maximum can be taken along rows first and then along columns, so each pixel costs
  // four picks instead of eight. With the minimum, a row 5 2 9 becomes 2 2 2 in the first pass.
  std::vector<float> across(in.size()), out(in.size());
  for (int r = 0; r < rows; ++r) {
    const float* row = in.data() + static_cast<std::size_t>(r) * columns;
    float* dst = across.data() + static_cast<std::size_t>(r) * columns;
    for (int c = 0; c < columns; ++c) {
      float v = row[c];
      if (c > 0) v = pick(v, row[c - 1]);
      if (c + 1 < columns) v = pick(v, row[c + 1]);
      dst[c] = v;
    }
  }
  for (int r = 0; r < rows; ++r) {
    const float* mid = across.data() + static_cast<std::size_t>(r) * columns;
    // At the first and last row the missing neighbour is the row itself, which leaves a minimum or
    // maximum unchanged.
    const float* up = r > 0 ? mid - columns : mid;
    const float* down = r + 1 < rows ? mid + columns : mid;
    float* dst = out.data() + static_cast<std::size_t>(r) * columns;
    for (int c = 0; c < columns; ++c) dst[c] = pick(pick(mid[c], up[c]), down[c]);
  }
  return out;
}

// The triangle table straight from the mesh's connectivity when every cell is a
// triangle; a copy otherwise.
struct TriangleView {
  // At most one of the two pointers is set. It borrows from the mesh or from this object's own
  // copy, so pass the view by reference and do not keep it longer than the mesh.
  const std::int64_t* ids64 = nullptr;
  const std::int32_t* ids32 = nullptr;
  TriangleArray copy;
  std::int64_t count = 0;

  explicit TriangleView(vtkPolyData* mesh) {
    vtkCellArray* polys = mesh->GetPolys();
    count = polys ? polys->GetNumberOfCells() : 0;
    if (count == 0) return;
    if (polys->GetNumberOfConnectivityIds() == 3 * count) {
      if (polys->IsStorage64Bit())
        ids64 = reinterpret_cast<const std::int64_t*>(polys->GetConnectivityArray64()->GetPointer(0));
      else
        ids32 = reinterpret_cast<const std::int32_t*>(polys->GetConnectivityArray32()->GetPointer(0));
    } else {
      copy = faces_of(mesh);
      ids64 = copy.data();
    }
  }
  // Needs a face below count: for a mesh without cells both pointers are null.
  std::int64_t operator()(std::int64_t face, int corner) const {
    return ids64 ? ids64[3 * face + corner] : ids32[3 * face + corner];
  }
};

// Reads the mesh's points as they are stored (float or double).
struct PointView {
  // Either f or d is set, or neither if the mesh has no point object; reading a coordinate is then
  // not allowed. The pointers borrow the mesh's storage or the copy below.
  const float* f = nullptr;
  const double* d = nullptr;
  std::vector<double> copy;

  explicit PointView(vtkPolyData* mesh) {
    vtkPoints* points = mesh->GetPoints();
    if (points == nullptr) return;
    vtkDataArray* data = points->GetData();
    if (data->GetDataType() == VTK_FLOAT && data->GetNumberOfComponents() == 3) {
      f = static_cast<const float*>(data->GetVoidPointer(0));
    } else if (data->GetDataType() == VTK_DOUBLE && data->GetNumberOfComponents() == 3) {
      d = static_cast<const double*>(data->GetVoidPointer(0));
    } else {
      // Any other storage type is converted to double once, so that the reader below has just two
      // cases.
      const vtkIdType n = points->GetNumberOfPoints();
      copy.resize(static_cast<std::size_t>(n) * 3);
      for (vtkIdType i = 0; i < n; ++i) points->GetPoint(i, copy.data() + 3 * i);
      d = copy.data();
    }
  }
  double operator()(std::int64_t point, int axis) const {
    return f ? static_cast<double>(f[3 * point + axis]) : d[3 * point + axis];
  }
};

// The mean of a triangle's three corners, in object coordinates.
inline Eigen::Vector3d centre_of(const TriangleView& tris, const PointView& pts, std::int64_t face) {
  const std::int64_t a = tris(face, 0), b = tris(face, 1), c = tris(face, 2);
  return {(pts(a, 0) + pts(b, 0) + pts(c, 0)) / 3.0, (pts(a, 1) + pts(b, 1) + pts(c, 1)) / 3.0,
          (pts(a, 2) + pts(b, 2) + pts(c, 2)) / 3.0};
}

// The mesh is held weakly: the cache does not keep it alive, and the pointer turns null when the
// mesh is deleted.
struct GroupEntry {
  vtkWeakPointer<vtkPolyData> mesh;
  vtkMTimeType mtime = 0;
  std::shared_ptr<const FaceGroups> groups;
};

// Keyed by address, which a new mesh may get after an old one is deleted; _face_groups therefore
// also checks the weak pointer and the modification time. The map has no lock, so it must not be
// used from two threads at once.
std::map<const vtkPolyData*, GroupEntry>& group_cache() {
  static std::map<const vtkPolyData*, GroupEntry> cache;
  return cache;
}

// Sorts the faces into a grid of n by n by n cells over the box of their centres and keeps one
// group per occupied cell. The group boxes enclose centres, not whole triangles, which suffices
// because select_faces judges a triangle by its centre alone.
std::shared_ptr<const FaceGroups> build_groups(vtkPolyData* mesh) {
  auto groups = std::make_shared<FaceGroups>();
  const TriangleView tris(mesh);
  const PointView pts(mesh);
  const std::int64_t m = tris.count;
  Points3 centres(m, 3);
  for (std::int64_t f = 0; f < m; ++f) centres.row(f) = centre_of(tris, pts, f).transpose();
  Eigen::RowVector3d low = Eigen::RowVector3d::Zero(), high = Eigen::RowVector3d::Zero();
  if (m > 0) {
    low = centres.colwise().minCoeff();
    high = centres.colwise().maxCoeff();
  }
  // A surface passes through roughly n² of the n³ cells, so the square root aims at about
  // GROUP_FACES faces per occupied cell. With 16 times GROUP_FACES triangles n is 4, if
  // GROUP_CELLS allows it.
  const int n = static_cast<int>(
      std::clamp(std::floor(std::sqrt(static_cast<double>(m) / GROUP_FACES)), 1.0,
                 static_cast<double>(GROUP_CELLS)));
  groups->cells = n;
  Eigen::RowVector3d size;
  // A flat mesh has no extent along one axis; the tiny floor turns 0 / 0 into 0 / 1e-300, so all
  // its centres land in cell 0 there.
  for (int k = 0; k < 3; ++k) size[k] = std::max((high[k] - low[k]) / n, 1e-300);

  std::vector<std::int32_t> keys(static_cast<std::size_t>(m));
  for (std::int64_t f = 0; f < m; ++f) {
    int cell[3];
    for (int k = 0; k < 3; ++k) {
      const double t = std::floor((centres(f, k) - low[k]) / size[k]);
      // The centre at the upper end would fall one cell too far. With n = 4 over 0 to 8 the size
      // is 2: centre 5 gives cell 2, and centre 8 gives 4, clamped to 3.
      cell[k] = static_cast<int>(std::clamp(t, 0.0, static_cast<double>(n - 1)));
    }
    // With n = 4, cell (1, 2, 3) gets the key (1 * 4 + 2) * 4 + 3 = 27.
    keys[f] = (cell[0] * n + cell[1]) * n + cell[2];
  }
  // Counting sort by key keeps ascending face order among equal keys.
  const std::size_t n_keys = static_cast<std::size_t>(n) * n * n;
  // Counted one place further on, so that after the running sum counts[k] is where key k begins
  // and counts[k + 1] where it ends.
  std::vector<std::int64_t> counts(n_keys + 1, 0);
  for (std::int64_t f = 0; f < m; ++f) ++counts[keys[f] + 1];
  std::partial_sum(counts.begin(), counts.end(), counts.begin());
  groups->faces.resize(static_cast<std::size_t>(m));
  {
    // The write positions advance in a copy, because counts is needed unchanged for the group
    // limits below.
    std::vector<std::int64_t> next(counts.begin(), counts.end() - 1);
    for (std::int64_t f = 0; f < m; ++f) groups->faces[next[keys[f]]++] = f;
  }
  // Empty cells get no group, so group numbers are positions in this list and not keys.
  std::vector<std::size_t> used;
  for (std::size_t k = 0; k < n_keys; ++k)
    if (counts[k + 1] > counts[k]) used.push_back(k);
  groups->low.resize(static_cast<Eigen::Index>(used.size()), 3);
  groups->high.resize(static_cast<Eigen::Index>(used.size()), 3);
  for (std::size_t g = 0; g < used.size(); ++g) {
    const std::int64_t begin = counts[used[g]], end = counts[used[g] + 1];
    groups->starts.push_back(begin);
    Eigen::RowVector3d lo = centres.row(groups->faces[begin]), hi = lo;
    for (std::int64_t i = begin + 1; i < end; ++i) {
      lo = lo.cwiseMin(centres.row(groups->faces[i]));
      hi = hi.cwiseMax(centres.row(groups->faces[i]));
    }
    groups->low.row(static_cast<Eigen::Index>(g)) = lo;
    groups->high.row(static_cast<Eigen::Index>(g)) = hi;
  }
  // The closing entry lets group g span starts[g] to starts[g + 1] for the last group too.
  groups->starts.push_back(m);
  return groups;
}

// Marks the faces of the groups that may hold hits: wholly ahead of the camera and
// with a screen box near the bounds, or partly behind the camera.
std::vector<std::uint8_t> candidate_mask(const FaceGroups& groups, const Matrix4& to_clip,
                                         const ViewSnapshot& snapshot,
                                         const std::pair<Eigen::Vector2d, Eigen::Vector2d>& bounds,
                                         std::int64_t m) {
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(m), 0);
  const Eigen::Index n_groups = groups.low.rows();
  // The bounds grow by GROUP_MARGIN on each side, so that rounding at the border does not cost a
  // group that holds hits.
  const Eigen::Vector2d lo = bounds.first.array() - GROUP_MARGIN;
  const Eigen::Vector2d hi = bounds.second.array() + GROUP_MARGIN;
  for (Eigen::Index g = 0; g < n_groups; ++g) {
    int ahead = 0;
    Eigen::Vector2d box_lo(INF, INF), box_hi(-INF, -INF);
    for (int corner = 0; corner < 8; ++corner) {
      // The three bits of the corner number choose between low and high per axis: corner 5 (binary
      // 101) takes high x, low y and high z.
      const Eigen::Vector4d p((corner & 1 ? groups.high : groups.low)(g, 0),
                              (corner & 2 ? groups.high : groups.low)(g, 1),
                              (corner & 4 ? groups.high : groups.low)(g, 2), 1.0);
      const Eigen::Vector4d clip = to_clip * p;
      // Dividing by a w of zero or less would give infinite or mirrored positions, so only corners
      // ahead of the camera widen the screen box.
      if (clip[3] > 0) {
        ++ahead;
        const Eigen::Vector2d d((clip[0] / clip[3] + 1.0) / 2.0 * snapshot.width,
                                (clip[1] / clip[3] + 1.0) / 2.0 * snapshot.height);
        box_lo = box_lo.cwiseMin(d);
        box_hi = box_hi.cwiseMax(d);
      }
    }
    bool keep;
    // With all eight corners ahead, everything inside the group's box projects within the screen
    // box, and the overlap test loses no hit. With only some ahead the screen box bounds nothing,
    // so the group is kept. With none ahead, no centre in it can be ahead either.
    if (ahead == 8)
      keep = box_lo[0] <= hi[0] && box_hi[0] >= lo[0] && box_lo[1] <= hi[1] && box_hi[1] >= lo[1];
    else
      keep = ahead > 0;
    if (!keep) continue;
    for (std::int64_t i = groups.starts[g]; i < groups.starts[g + 1]; ++i) mask[groups.faces[i]] = 1;
  }
  return mask;
}

}  // namespace

// ---- snapshot --------------------------------------------------------------------------

ViewSnapshot ViewSnapshot::from_frame(int width, int height, const Matrix4& projection,
                                      const Matrix4& view, const Matrix4& projection_only,
                                      const std::vector<float>& zbuffer, int zbuffer_width,
                                      int zbuffer_height) {
  ViewSnapshot snapshot;
  snapshot.width = width;
  snapshot.height = height;
  snapshot.projection = projection;
  snapshot.view = view;
  // Without a usable buffer the snapshot keeps its matrices but has no depth: visible() then
  // accepts every point and depth_at() gives NaN.
  if (zbuffer_width <= 0 || zbuffer_height <= 0 ||
      zbuffer.size() != static_cast<std::size_t>(zbuffer_width) * zbuffer_height)
    return snapshot;
  // Camera-to-clip maps z to ndc z = (A z + B) / (C z + D); solved for z.
  const double A = projection_only(2, 2), B = projection_only(2, 3);
  const double C = projection_only(3, 2), D = projection_only(3, 3);
  auto image = std::make_shared<DepthImage>();
  image->rows = zbuffer_height;
  image->columns = zbuffer_width;
  image->z.resize(zbuffer.size());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int r = 0; r < zbuffer_height; ++r) {
    const float* src = zbuffer.data() + static_cast<std::size_t>(r) * zbuffer_width;
    // The depth buffer starts with the bottom row and the image with the top one; pixel_of makes
    // the matching flip.
    float* dst = image->z.data() + static_cast<std::size_t>(zbuffer_height - 1 - r) * zbuffer_width;
    for (int c = 0; c < zbuffer_width; ++c) {
      const double d = src[c];
      // A depth of 1 is the cleared background, where nothing was drawn. Written as negated
      // comparisons, the test catches NaN as well.
      if (!(d < 1.0) || !(d >= 0.0)) {
        dst[c] = nan;
        continue;
      }
      // From ndc (C z + D) = A z + B follows z = (B - ndc D) / (ndc C - A). With A = -2, B = -3, C
      // = -1, D = 0 (near 1, far 3), d = 0.75 gives ndc 0.5 and z = -3 / 1.5 = -2. Camera z is
      // negative ahead of the camera, so a larger value is nearer.
      const double ndc = 2.0 * d - 1.0;
      const double denominator = ndc * C - A;
      dst[c] = denominator == 0.0 ? nan : static_cast<float>((B - ndc * D) / denominator);
    }
  }
  snapshot.depth = std::move(image);
  return snapshot;
}

ViewSnapshot ViewSnapshot::capture(vtkRenderer* renderer, const std::vector<vtkProp*>& leave_out,
                                   const DepthReader& read_depth,
                                   const std::function<void()>& render) {
  // Hides the given props, reads the depth of a frame without them, shows them again and draws
  // once more. Both the reader and the second render can be replaced by the caller.
  const int* size = renderer->GetSize();
  const int width = size[0], height = size[1];
  vtkRenderWindow* window = renderer->GetRenderWindow();
  // The built-in reader draws and then reads only this renderer's rectangle of the window. It
  // reports failure by an empty buffer, although the size is already set by then.
  const DepthReader reader = read_depth ? read_depth : DepthReader([&](int& w, int& h) {
    window->Render();
    const int* origin = renderer->GetOrigin();
    w = width;
    h = height;
    std::vector<float> z(static_cast<std::size_t>(std::max(0, w)) * std::max(0, h));
    if (z.empty() || window->GetZbufferData(origin[0], origin[1], origin[0] + w - 1,
                                            origin[1] + h - 1, z.data()) == 0)
      z.clear();
    return z;
  });
  const std::function<void()> again = render ? render : std::function<void()>([&] { window->Render(); });

  // Only props that were visible are noted, so restoring does not show one that the caller had
  // already hidden.
  std::vector<vtkProp*> hidden;
  for (vtkProp* prop : leave_out) {
    if (prop != nullptr && prop->GetVisibility()) {
      prop->VisibilityOff();
      hidden.push_back(prop);
    }
  }
  std::vector<float> z;
  int zw = 0, zh = 0;
  try {
    z = reader(zw, zh);
  } catch (...) {
    // A failing reader must not leave props hidden: they are shown and redrawn before the error
    // goes on to the caller.
    for (vtkProp* prop : hidden) prop->VisibilityOn();
    again();
    throw;
  }
  for (vtkProp* prop : hidden) prop->VisibilityOn();
  // The matrices of the frame just drawn (its clipping range included).
  vtkCamera* camera = renderer->GetActiveCamera();
  const double aspect = height > 0 ? static_cast<double>(width) / height : 1.0;
  // The arguments -1 and 1 ask for the depth range that from_frame assumes when it forms 2d - 1.
  // The matrices are read before the second render, so that they belong to the same frame as the
  // depths.
  const Matrix4 projection = from_vtk_matrix(camera->GetCompositeProjectionTransformMatrix(aspect, -1, 1));
  const Matrix4 view = from_vtk_matrix(camera->GetViewTransformMatrix());
  const Matrix4 projection_only = from_vtk_matrix(camera->GetProjectionTransformMatrix(aspect, -1, 1));
  again();
  if (z.empty()) {
    ViewSnapshot snapshot;
    snapshot.width = width;
    snapshot.height = height;
    snapshot.projection = projection;
    snapshot.view = view;
    return snapshot;
  }
  return from_frame(width, height, projection, view, projection_only, z, zw, zh);
}

Points2 ViewSnapshot::project(const Points3& world) const {
  Points4 clip(world.rows(), 4);
  clip.leftCols<3>() = world;
  clip.col(3).setOnes();
  // Points are rows here, so the matrix is applied transposed and from the right.
  clip = (clip * projection.transpose()).eval();
  return project_clip(clip);
}

Points2 ViewSnapshot::project_clip(const Points4& clip) const {
  Points2 out(clip.rows(), 2);
  for (Eigen::Index i = 0; i < clip.rows(); ++i) {
    // Clip x / w runs from -1 at the left edge to 1 at the right: with a width of 800, a ratio of
    // 0.5 lands at 600. Points behind the camera are not filtered out, and a w of zero gives a
    // non-finite position.
    out(i, 0) = (clip(i, 0) / clip(i, 3) + 1.0) / 2.0 * width;
    out(i, 1) = (clip(i, 1) / clip(i, 3) + 1.0) / 2.0 * height;
  }
  return out;
}

// Needs a depth image with at least one pixel and finite coordinates; both callers check this.
// Image and view may differ in size: with 1600 columns for a width of 800, x = 10.5 falls in
// column 21. Positions outside the view are clamped to the nearest edge pixel.
std::pair<int, int> ViewSnapshot::pixel_of(double x, double y) const {
  const int rows = depth->rows, columns = depth->columns;
  const double cx = std::floor(x * columns / std::max(width, 1));
  const double cy = std::floor(y * rows / std::max(height, 1));
  const int column = static_cast<int>(std::clamp(cx, 0.0, static_cast<double>(columns - 1)));
  const int row = static_cast<int>(std::clamp(rows - 1 - cy, 0.0, static_cast<double>(rows - 1)));
  return {row, column};
}

double ViewSnapshot::depth_at(double x, double y) const {
  // NaN is also the answer where the pixel shows only background, so callers need one check for
  // both cases.
  if (!depth || depth->rows == 0 || depth->columns == 0 || !std::isfinite(x) || !std::isfinite(y))
    return std::numeric_limits<double>::quiet_NaN();
  const auto [row, column] = pixel_of(x, y);
  return depth->at(row, column);
}

const ViewSnapshot::Range& ViewSnapshot::range() const {
  // Built at the first call and kept, since the filters run over the whole image. The depth image
  // must exist by then.
  if (range_) return *range_;
  auto range = std::make_shared<Range>();
  const int rows = depth->rows, columns = depth->columns;
  std::vector<float> as_far(depth->z.size()), as_near(depth->z.size());
  for (std::size_t i = 0; i < depth->z.size(); ++i) {
    const float v = depth->z[i];
    const bool empty = std::isnan(v);
    // Empty pixels take the value that loses each comparison, so they count neither as farthest
    // nor as nearest beside a real surface.
    as_far[i] = empty ? INF : v;
    as_near[i] = empty ? -INF : v;
  }
  // As larger camera z is nearer, the minimum is the farthest surface. Neighbours at -10 and -12
  // give a farthest of -12 and a spread of 2.
  range->farthest = filter3(as_far, rows, columns, [](float a, float b) { return std::min(a, b); });
  const std::vector<float> nearest =
      filter3(as_near, rows, columns, [](float a, float b) { return std::max(a, b); });
  range->spread.assign(depth->z.size(), 0.0f);
  for (std::size_t i = 0; i < depth->z.size(); ++i) {
    if (std::isfinite(range->farthest[i]))
      range->spread[i] = nearest[i] - range->farthest[i];
    else
      range->farthest[i] = -INF;
  }
  range_ = std::move(range);
  return *range_;
}

Mask ViewSnapshot::visible(const Points3& world, const Points2& display,
                           std::optional<double> tolerance) const {
  const Eigen::Index n = world.rows();
  Mask out = Mask::Constant(n, true);
  // Without depths nothing can be shown to be hidden, so every point counts as visible.
  if (!depth || depth->rows == 0 || depth->columns == 0) return out;
  const Range& r = range();
  const Eigen::RowVector4d third = view.row(2);
  for (Eigen::Index i = 0; i < n; ++i) {
    if (!std::isfinite(display(i, 0)) || !std::isfinite(display(i, 1))) {
      out[i] = false;
      continue;
    }
    const auto [row, column] = pixel_of(display(i, 0), display(i, 1));
    const std::size_t at = static_cast<std::size_t>(row) * depth->columns + column;
    const double surface = r.farthest[at];
    // A point with no drawn surface in its pixel or the eight around it counts as not visible.
    if (!std::isfinite(surface)) {
      out[i] = false;
      continue;
    }
    const double z = third[0] * world(i, 0) + third[1] * world(i, 1) + third[2] * world(i, 2) + third[3];
    // The spread widens the allowance where depth changes steeply between neighbouring pixels.
    // With a farthest surface at -12, a spread of 2 and a tolerance of 0.1, a point at z = -13
    // passes (limit -14.1) and one at -15 does not. Points nearer than the surface pass in any
    // case.
    const double allowance =
        (tolerance ? *tolerance : DEPTH_PRECISION * std::abs(surface)) + r.spread[at];
    out[i] = z >= surface - allowance;
  }
  return out;
}

// ---- even-odd test -----------------------------------------------------------------------

Mask points_in_polygon(const Points2& points, const Points2& polygon) {
  // Cuts the polygon into horizontal strips between its vertex heights, lists the edges that cross
  // each strip, and tests a point only against the edges of its own strip. Fewer than three
  // vertices enclose nothing.
  const Eigen::Index n = points.rows();
  Mask inside = Mask::Constant(n, false);
  const Eigen::Index k = polygon.rows();
  if (k < 3 || n == 0) return inside;

  struct Edge {
    double x1, y1, x2, y2, lower, upper;
  };
  std::vector<Edge> edges;
  edges.reserve(static_cast<std::size_t>(k));
  std::vector<double> levels;
  levels.reserve(static_cast<std::size_t>(2 * k));
  for (Eigen::Index i = 0; i < k; ++i) {
    // The last vertex is joined to the first, so the polygon need not repeat its start.
    const Eigen::Index j = (i + 1) % k;
    Edge e{polygon(i, 0), polygon(i, 1), polygon(j, 0), polygon(j, 1), 0, 0};
    e.lower = std::min(e.y1, e.y2);
    e.upper = std::max(e.y1, e.y2);
    edges.push_back(e);
    levels.push_back(e.lower);
    levels.push_back(e.upper);
  }
  std::sort(levels.begin(), levels.end());
  // Vertex heights 0, 2 and 5 make the strips [0, 2) and [2, 5). No edge begins or ends inside a
  // strip, so an edge listed for it spans its full height.
  levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  const std::size_t n_strips = levels.size() > 0 ? levels.size() - 1 : 0;
  if (n_strips == 0) return inside;

  // Per strip i (level i ≤ y < level i + 1) the edges crossing it: lower ≤ level i
  // and upper > level i. Horizontal edges cross none.
  std::vector<std::size_t> first(n_strips + 1, 0);
  // Each edge's heights are themselves levels, so the searches find exact positions. With levels
  // 0, 2 and 5, an edge from 0 to 5 gives strips 0 and 1, and a horizontal edge gives an empty
  // span.
  auto strip_span = [&](const Edge& e) {
    const std::size_t from = static_cast<std::size_t>(
        std::lower_bound(levels.begin(), levels.end(), e.lower) - levels.begin());
    const std::size_t to = static_cast<std::size_t>(
        std::lower_bound(levels.begin(), levels.end(), e.upper) - levels.begin());
    return std::pair{from, to};  // strips [from, to)
  };
  for (const Edge& e : edges) {
    const auto [from, to] = strip_span(e);
    for (std::size_t s = from; s < to; ++s) ++first[s + 1];
  }
  std::partial_sum(first.begin(), first.end(), first.begin());
  // One flat list for all strips: strip s owns the entries from first[s] up to first[s + 1].
  std::vector<std::uint32_t> crossing(first.back());
  {
    std::vector<std::size_t> next(first.begin(), first.end() - 1);
    for (std::size_t e = 0; e < edges.size(); ++e) {
      const auto [from, to] = strip_span(edges[e]);
      for (std::size_t s = from; s < to; ++s) crossing[next[s]++] = static_cast<std::uint32_t>(e);
    }
  }

  for (Eigen::Index begin = 0; begin < n; begin += POLYGON_CHUNK) {
    const Eigen::Index end = std::min(n, begin + POLYGON_CHUNK);
    for (Eigen::Index i = begin; i < end; ++i) {
      const double x = points(i, 0), y = points(i, 1);
      // With levels 0, 2 and 5, y = 2 belongs to the upper strip, while y = 5 lies past the last
      // strip and is outside. A NaN height also ends past the last strip.
      const std::size_t at_or_below = static_cast<std::size_t>(
          std::upper_bound(levels.begin(), levels.end(), y) - levels.begin());
      if (at_or_below == 0 || at_or_below > n_strips) continue;
      const std::size_t strip = at_or_below - 1;
      bool odd = false;
      for (std::size_t c = first[strip]; c < first[strip + 1]; ++c) {
        const Edge& e = edges[crossing[c]];
        // The height where x is wanted lies on the edge, and y2 - y1 is not zero because
        // horizontal edges are in no strip. The edge from (0, 0) to (4, 2) is met at x = 2 for y =
        // 1.
        const double cross = e.x1 + (y - e.y1) * (e.x2 - e.x1) / (e.y2 - e.y1);
        // Counts the edges to the right of the point; an odd number means inside. Where a lasso
        // overlaps itself twice, the count is even and the area is outside.
        if (x < cross) odd = !odd;
      }
      inside[i] = odd;
    }
  }
  return inside;
}

// ---- hit tests -----------------------------------------------------------------------------

ScreenHitTest in_lasso(const Points2& polygon) {
  ScreenHitTest hit;
  // An empty lasso has no smallest or largest corner to take, so it gets no bounds and a test that
  // rejects every point.
  if (polygon.rows() == 0) {
    hit.test = [](const Points2& p) { return Mask::Constant(p.rows(), false); };
    return hit;
  }
  const Eigen::Vector2d low = polygon.colwise().minCoeff().transpose();
  const Eigen::Vector2d high = polygon.colwise().maxCoeff().transpose();
  hit.bounds = std::pair{low, high};
  // The polygon is captured by value, so the test stays valid after the caller's array is gone.
  hit.test = [polygon, low, high](const Points2& p) {
    Mask within = (p.col(0).array() >= low[0]) && (p.col(0).array() <= high[0]) &&
                  (p.col(1).array() >= low[1]) && (p.col(1).array() <= high[1]);
    return Mask(within && points_in_polygon(p, polygon));
  };
  return hit;
}

ScreenHitTest in_circle(const Eigen::Vector2d& centre, double radius) {
  ScreenHitTest hit;
  hit.bounds = std::pair{Eigen::Vector2d(centre.array() - radius), Eigen::Vector2d(centre.array() + radius)};
  hit.test = [centre, radius](const Points2& p) {
    const Eigen::ArrayXd dx = p.col(0).array() - centre[0];
    const Eigen::ArrayXd dy = p.col(1).array() - centre[1];
    // The rim counts as inside: for centre (10, 10) and radius 5, the point (13, 14) gives 9 + 16
    // = 25 and is accepted.
    return Mask(dx * dx + dy * dy <= radius * radius);
  };
  return hit;
}

// ---- face groups ---------------------------------------------------------------------------

std::shared_ptr<const FaceGroups> _face_groups(vtkPolyData* mesh) {
  auto& cache = group_cache();
  // Entries of deleted meshes are swept out at each call, which keeps the cache from growing with
  // meshes that no longer exist.
  for (auto it = cache.begin(); it != cache.end();)
    it = it->second.mesh == nullptr ? cache.erase(it) : std::next(it);
  const vtkMTimeType mtime = mesh->GetMTime();
  auto it = cache.find(mesh);
  if (it != cache.end() && it->second.mesh.GetPointer() == mesh && it->second.mtime == mtime)
    return it->second.groups;
  GroupEntry entry;
  entry.mesh = mesh;
  entry.groups = build_groups(mesh);
  // Building read the mesh only; its modification time is taken afterwards in case a
  // lazily built cache touched it.
  entry.mtime = mesh->GetMTime();
  auto groups = entry.groups;
  // Replaces a stale entry of the same mesh. Callers that still hold the old groups keep them
  // alive through their shared pointer.
  cache[mesh] = std::move(entry);
  return groups;
}

// Entries of meshes deleted since the last _face_groups call are still counted.
std::size_t _face_group_cache_size() { return group_cache().size(); }

// ---- selecting -----------------------------------------------------------------------------

IdArray select_faces(vtkPolyData* mesh, const Matrix4& matrix, const ViewSnapshot& snapshot,
                     const ScreenHitTest& hit, bool visible_only) {
  // The matrix takes object to world coordinates. A triangle is chosen by its centre alone, so one
  // that only reaches into the shape with a corner is left out. The returned ids are in ascending
  // order.
  if (mesh == nullptr) return IdArray(0);
  const TriangleView tris(mesh);
  const std::int64_t m = tris.count;
  if (m == 0 || mesh->GetNumberOfPoints() == 0) return IdArray(0);
  const PointView pts(mesh);

  std::vector<std::int64_t> candidates;
  // Bounds only save work here: the groups they rule out hold no hits, and every remaining face
  // still goes through the exact test below.
  if (hit.bounds) {
    const auto groups = _face_groups(mesh);
    const std::vector<std::uint8_t> mask =
        candidate_mask(*groups, snapshot.projection * matrix, snapshot, *hit.bounds, m);
    candidates.reserve(static_cast<std::size_t>(std::count(mask.begin(), mask.end(), 1)));
    for (std::int64_t f = 0; f < m; ++f)
      if (mask[f]) candidates.push_back(f);
  } else {
    candidates.resize(static_cast<std::size_t>(m));
    std::iota(candidates.begin(), candidates.end(), 0);
  }
  const Eigen::Index n = static_cast<Eigen::Index>(candidates.size());
  if (n == 0) return IdArray(0);

  const Matrix4 to_clip = snapshot.projection * matrix;
  // The third row of the view matrix gives camera z; combined with the object matrix it works
  // directly on object points.
  const Eigen::RowVector4d to_camera_z = snapshot.view.row(2) * matrix;
  Points2 display(n, 2);
  std::vector<std::uint8_t> ahead(static_cast<std::size_t>(n));
  for (Eigen::Index i = 0; i < n; ++i) {
    const Eigen::Vector3d c = centre_of(tris, pts, candidates[i]);
    const Eigen::Vector4d p(c[0], c[1], c[2], 1.0);
    const Eigen::Vector4d clip = to_clip * p;
    display(i, 0) = (clip[0] / clip[3] + 1.0) / 2.0 * snapshot.width;
    display(i, 1) = (clip[1] / clip[3] + 1.0) / 2.0 * snapshot.height;
    // The camera looks along negative z. This check drops centres behind it, whose projected
    // position can fall inside the shape by mirroring.
    ahead[i] = to_camera_z.dot(p) < 0;
  }
  Mask accepted = hit(display);
  for (Eigen::Index i = 0; i < n; ++i) accepted[i] = accepted[i] && ahead[i];
  // Without a depth image the request for visible faces only has no effect.
  if (visible_only && snapshot.depth) {
    // Only the accepted centres need the depth test.
    std::vector<Eigen::Index> keep;
    for (Eigen::Index i = 0; i < n; ++i)
      if (accepted[i]) keep.push_back(i);
    const Eigen::Index k = static_cast<Eigen::Index>(keep.size());
    Points3 w(k, 3);
    Points2 d(k, 2);
    for (Eigen::Index j = 0; j < k; ++j) {
      const Eigen::Vector3d c = centre_of(tris, pts, candidates[keep[j]]);
      // The fourth coordinate is dropped without dividing, which holds for matrices that move,
      // turn, scale or shear but do not project.
      w.row(j) = (matrix * c.homogeneous()).head<3>().transpose();
      d.row(j) = display.row(keep[j]);
    }
    const Mask seen = snapshot.visible(w, d);
    // keep leads back from the shortened list to the position among the candidates.
    for (Eigen::Index j = 0; j < k; ++j) accepted[keep[j]] = seen[j];
  }
  std::vector<std::int64_t> out;
  for (Eigen::Index i = 0; i < n; ++i)
    if (accepted[i]) out.push_back(candidates[i]);
  // The map only views the local vector; returning it as an IdArray copies the ids out before the
  // vector is destroyed.
  return Eigen::Map<IdArray>(out.data(), static_cast<Eigen::Index>(out.size()));
}

}  // namespace tovrik
