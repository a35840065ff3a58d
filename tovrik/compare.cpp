/*
 * Measures how far points lie from a triangle surface and sums the distances up. deviation()
 * checks both inputs, asks can_sign() whether a sign has meaning, queries a SurfaceDistance built
 * from the reference and derives the totals from the sizes. placed_reference() and
 * surface_vertices() prepare its inputs: a reference in the points' coordinates and a mask of the
 * vertices to measure. No state is kept between calls.
 */
#include "tovrik/compare.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "tovrik/booleans.h"
#include "tovrik/core/jobs.h"
#include "tovrik/surface_distance.h"
#include "tovrik/topology.h"

namespace tovrik {

double Deviation::outside() const {
  if (!is_signed) return largest;
  // The clamp covers points that all lie inside: for distances -3 and -1 the maximum is -1 and the
  // answer 0.
  return distances.size() > 0 ? std::max(0.0, distances.maxCoeff()) : 0.0;
}

double Deviation::inside() const {
  if (!is_signed || distances.size() == 0) return 0.0;
  return std::max(0.0, -distances.minCoeff());
}

double quantile(Eigen::VectorXd values, double q) {
  const Eigen::Index n = values.size();
  if (n == 0) return 0.0;
  std::sort(values.data(), values.data() + n);
  const double position = q * static_cast<double>(n - 1);
  const Eigen::Index below = static_cast<Eigen::Index>(std::floor(position));
  // At q = 1 `below` is already the last index, so the upper neighbour is held there. For 1, 2, 3,
  // 10 and q = 0.5 the position is 1.5 and the result 2 + 0.5 × (3 − 2) = 2.5.
  const Eigen::Index above = std::min<Eigen::Index>(below + 1, n - 1);
  const double share = position - static_cast<double>(below);
  return values[below] + share * (values[above] - values[below]);
}

bool can_sign(vtkPolyData* reference) {
  if (!reference) return false;
  return check_solid(SolidInput(reference)).ok();
}

Mesh placed_reference(vtkPolyData* mesh, const Eigen::Matrix4d& matrix) {
  MeshBuffers b = to_buffers(mesh);
  const Eigen::Matrix3d r = matrix.topLeftCorner<3, 3>();
  // Points are rows here, so the rotation is applied from the right and transposed.
  PointArray placed = b.points * r.transpose();
  placed.rowwise() += matrix.topRightCorner<3, 1>().transpose();
  if (r.determinant() < 0.0) b.triangles.col(1).swap(b.triangles.col(2));
  return mesh_from_buffers(placed, b.triangles);
}

Deviation deviation(const PointArray& points, vtkPolyData* reference, bool want_signed, JobContext* ctx,
                    const Mask* measured) {
  MeshBuffers surface = reference ? to_buffers(reference) : MeshBuffers{};
  // A null reference gives empty buffers and so ends in this same error.
  if (surface.triangles.rows() == 0) throw std::invalid_argument("The reference has no triangles");
  validate_faces(surface.triangles, surface.points.rows());
  if (!surface.points.allFinite()) throw std::invalid_argument(invalid_coordinates("The reference"));
  if (measured && measured->size() != points.rows())
    throw std::out_of_range("The mask of measured points does not match the points");
  // The points measured, by their rows; every row without a mask.
  std::vector<Eigen::Index> rows;
  if (measured) {
    for (Eigen::Index r = 0; r < points.rows(); ++r)
      if ((*measured)[r]) rows.push_back(r);
  }
  const Eigen::Index count = measured ? static_cast<Eigen::Index>(rows.size()) : points.rows();
  PointArray chosen;
  if (measured) {
    chosen.resize(count, 3);
    for (Eigen::Index i = 0; i < count; ++i) chosen.row(i) = points.row(rows[static_cast<std::size_t>(i)]);
  }
  const PointArray& queried = measured ? chosen : points;
  // Only the chosen rows must be finite: a masked-out vertex with a NaN coordinate does not stop
  // the comparison.
  if (!queried.allFinite()) throw std::invalid_argument(invalid_coordinates("The compared mesh"));
  Deviation out;
  out.is_signed = want_signed && can_sign(reference);
  out.distances = Eigen::VectorXd::Zero(points.rows());
  // This return also keeps maxCoeff() below from running on an empty vector.
  if (count == 0) return out;
  if (ctx) ctx->progress(0.1, "measuring distances");
  const SurfaceDistance distance(std::move(surface.points), std::move(surface.triangles));
  const Eigen::VectorXd found = distance.distances(queried, out.is_signed);
  if (measured) {
    // With rows {0, 2}, found[1] goes to distances[2] and distances[1] stays 0.
    for (Eigen::Index i = 0; i < count; ++i) out.distances[rows[static_cast<std::size_t>(i)]] = found[i];
  } else {
    out.distances = found;
  }
  // The totals come from `found`, not `out.distances`, whose zeros for unmeasured points would
  // lower the mean.
  const Eigen::VectorXd sizes = found.cwiseAbs();
  out.largest = sizes.maxCoeff();
  out.mean = sizes.mean();
  out.rms = std::sqrt(sizes.squaredNorm() / static_cast<double>(sizes.size()));
  out.within = quantile(sizes, COVERAGE);
  if (ctx) ctx->progress(1.0, "done");
  return out;
}

Deviation deviation_job(JobContext& ctx, const PointArray& points, vtkPolyData* reference, bool want_signed,
                        const Mask* measured) {
  return deviation(points, reference, want_signed, &ctx, measured);
}

Mask surface_vertices(vtkPolyData* mesh) {
  Mask used = Mask::Constant(mesh ? mesh->GetNumberOfPoints() : 0, false);
  if (!mesh) return used;
  const TriangleArray faces = faces_of(mesh);
  validate_faces(faces, used.size());
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    for (int j = 0; j < 3; ++j) used[faces(t, j)] = true;
  return used;
}

}  // namespace tovrik
