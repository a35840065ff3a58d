/*
 * Fits a moving mesh onto a fixed one, starting from where the user placed it, by iterated closest
 * points against the fixed surface's tangent planes. fit() brings both meshes into world
 * coordinates, samples the moving one, crops the fixed one to the neighbourhood and samples that,
 * then lets icp() find the pose and judges it by overlap, error and undetermined directions. If
 * nothing is undetermined, turned starts look for other poses that fit as well. One seeded
 * generator supplies the draws, moving part first, so changing the order of sampling changes the
 * result for a given seed.
 */
#include "tovrik/autofit_internal.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>

#include "tovrik/core/jobs.h"
#include "tovrik/kdtree.h"
#include "tovrik/numbers.h"
#include "tovrik/parallel.h"
#include "tovrik/random_draws.h"
#include "tovrik/topology.h"

namespace tovrik {
namespace autofit {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// Normals agree when their dot product exceeds this (60 degrees).
constexpr double AGREE = 0.5;
// An ICP iteration needs at least this many agreeing pairs.
constexpr std::int64_t MIN_PAIRS = 12;

// Both vectors run parallel to the placed points. An unmatched point keeps id -1 and an infinite
// distance, so the id must be tested before it is used as an index.
struct Nearest {
  std::vector<std::int64_t> id;  // -1: unmatched
  std::vector<double> distance;
};

// Each placed point's nearest fixed sample, within `limit` (infinite: no limit).
Nearest nearest_of(const PointArray& placed, const PointTree& tree, double limit) {
  const std::int64_t n = placed.rows();
  Nearest out{std::vector<std::int64_t>(n, -1), std::vector<double>(n, INF)};
  parallel_for(
      n,
      [&](std::int64_t begin, std::int64_t end) {
        // A worker writes only the entries of its own range, so the shared vectors need no lock.
        for (std::int64_t i = begin; i < end; ++i) {
          const auto [id, d] = tree.nearest(placed.row(i).transpose());
          if (id >= 0 && d <= limit) {
            out.id[i] = id;
            out.distance[i] = d;
          }
        }
      },
      {}, ParallelOptions{512, 2048, 2});
  return out;
}

// Points are stored as rows, so the rotation is applied from the right and transposed.
PointArray place(const PointArray& points, const Eigen::Matrix3d& r, const Eigen::Vector3d& t) {
  PointArray out = points * r.transpose();
  out.rowwise() += t.transpose();
  return out;
}

std::string whole_percent(double share) { return format_fixed(share * 100.0, 0) + "%"; }

const char* axis_letter(const Eigen::Vector3d& v) {
  Eigen::Index k = 0;
  v.cwiseAbs().maxCoeff(&k);  // the first of equal ones
  return k == 0 ? "X" : k == 1 ? "Y" : "Z";
}

}  // namespace

MeshBuffers _world(vtkPolyData* mesh, const Eigen::Matrix4d& transform) {
  MeshBuffers b = to_buffers(mesh);
  const Eigen::Matrix3d r = transform.topLeftCorner<3, 3>();
  b.points = place(b.points, r, transform.topRightCorner<3, 1>());
  // A mirroring transform has a negative determinant and reverses the winding of the triangles.
  // Swapping two corners turns it back, so normals computed from the corners keep pointing to the
  // same side of the surface.
  if (r.determinant() < 0.0) b.triangles.col(1).swap(b.triangles.col(2));
  return b;
}

// Rodrigues' formula: the direction of `w` is the axis and its length the angle in radians. A
// vanishing `w` has no direction to divide out, so it gives the identity.
Eigen::Matrix3d _rotation(const Eigen::Vector3d& w) {
  const double angle = w.norm();
  if (angle < 1e-15) return Eigen::Matrix3d::Identity();
  const Eigen::Vector3d k = w / angle;
  Eigen::Matrix3d K;
  K << 0, -k.z(), k.y(), k.z(), 0, -k.x(), -k.y(), k.x(), 0;
  return Eigen::Matrix3d::Identity() + std::sin(angle) * K + (1.0 - std::cos(angle)) * K * K;
}

// The trace of a rotation is 1 + 2 cos(angle), so a trace of 1 means 90 degrees. Rounding can push
// the cosine slightly past 1, where acos gives NaN, hence the clamp. The result is 0 to 180
// degrees without a sign: quarter turns either way both give 90.
double _angle(const Eigen::Matrix3d& r) {
  return std::acos(std::clamp((r.trace() - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / M_PI;
}

Eigen::Matrix4d _matrix(const Eigen::Matrix3d& r, const Eigen::Vector3d& t) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = r;
  m.topRightCorner<3, 1>() = t;
  return m;
}

// Draws points evenly over the surface: a triangle is chosen with a chance proportional to its
// area, then a point inside it. The second table holds the triangle's unit normal for each point.
// Both are empty when no triangle has area or `count` is not positive.
std::pair<PointArray, PointArray> sample_surface(const PointArray& points, const TriangleArray& triangles,
                                                 int count, std::mt19937_64& random) {
  const std::int64_t m = triangles.rows();
  std::vector<std::int64_t> usable;
  std::vector<double> cumulative;
  std::vector<Eigen::Vector3d> normal;
  double total = 0.0;
  for (std::int64_t t = 0; t < m; ++t) {
    const Eigen::Vector3d a = points.row(triangles(t, 0)), b = points.row(triangles(t, 1)),
                          c = points.row(triangles(t, 2));
    const Eigen::Vector3d cross = (b - a).cross(c - a);
    // This is twice the area; the factor is the same for all triangles and does not change the
    // chances. `usable`, `cumulative` and `normal` grow together and share one index, so a skipped
    // triangle must be left out of all three.
    const double length = cross.norm();
    if (!(length > 0.0) || !std::isfinite(length)) continue;
    usable.push_back(t);
    total += length;
    cumulative.push_back(total);
    normal.push_back(cross / length);
  }
  if (usable.empty() || count <= 0) return {PointArray(0, 3), PointArray(0, 3)};
  std::vector<std::size_t> chosen(count);
  for (int i = 0; i < count; ++i) {
    const double x = uniform_draw(random) * total;
    // With lengths 2 and 3 the running sums are 2 and 5: a draw of 1.9 picks the first triangle,
    // 2.0 the second. The min() covers a draw that rounding brings up to the total.
    const auto it = std::upper_bound(cumulative.begin(), cumulative.end(), x);
    chosen[i] = std::min<std::size_t>(static_cast<std::size_t>(it - cumulative.begin()), usable.size() - 1);
  }
  std::vector<double> u(count), v(count);
  // All of `u` is drawn before any of `v`; merging the loops would give other samples for the same
  // seed.
  for (int i = 0; i < count; ++i) u[i] = uniform_draw(random);
  for (int i = 0; i < count; ++i) v[i] = uniform_draw(random);
  PointArray out(count, 3), normals(count, 3);
  for (int i = 0; i < count; ++i) {
    double a_u = u[i], a_v = v[i];
    // The two draws cover a parallelogram; its far half is folded back onto the triangle, which
    // keeps the spread even without redrawing. For example (0.8, 0.6) becomes (0.2, 0.4).
    if (a_u + a_v > 1.0) {
      a_u = 1.0 - a_u;
      a_v = 1.0 - a_v;
    }
    const std::int64_t t = usable[chosen[i]];
    const Eigen::Vector3d a = points.row(triangles(t, 0)), b = points.row(triangles(t, 1)),
                          c = points.row(triangles(t, 2));
    out.row(i) = (a + a_u * (b - a) + a_v * (c - a)).transpose();
    normals.row(i) = normal[chosen[i]].transpose();
  }
  return {out, normals};
}

// Each round pairs the placed samples with their nearest fixed samples, drops pairs whose normals
// disagree, keeps the closest share and solves for the small turn and shift that best bring the
// samples onto the fixed tangent planes. `start` must hold a pure rotation and a shift, since its
// rotation also turns the normals. The overlap and rms are measured afterwards over all samples,
// not over the kept pairs.
Icp icp(const PointArray& moving, const PointArray& moving_normals, const PointTree& fixed_tree,
        const PointArray& fixed_normals, double reach, double scale, const Eigen::Matrix4d& start) {
  Icp run;
  Eigen::Matrix3d r = start.topLeftCorner<3, 3>();
  Eigen::Vector3d t = start.topRightCorner<3, 1>();
  const PointArray& fixed = fixed_tree.points();
  const std::int64_t n = moving.rows();
  std::vector<std::int64_t> agreeing;
  for (int k = 1; k <= MAX_ITERATIONS; ++k) {
    run.iterations = k;
    const PointArray q = place(moving, r, t);
    const PointArray qn = moving_normals * r.transpose();
    const Nearest near = nearest_of(q, fixed_tree, 4.0 * reach);
    agreeing.clear();
    for (std::int64_t i = 0; i < n; ++i)
      if (near.id[i] >= 0 && qn.row(i).dot(fixed_normals.row(near.id[i])) > AGREE) agreeing.push_back(i);
    // Stopping here keeps the pose reached so far. In the first round that is the start pose, with
    // no hessian computed.
    if (static_cast<std::int64_t>(agreeing.size()) < MIN_PAIRS) break;
    const std::int64_t keep =
        std::max<std::int64_t>(MIN_PAIRS, static_cast<std::int64_t>(std::floor(KEEP * agreeing.size())));
    // Only the closest `keep` pairs are needed, not their order, so a partial sort is enough.
    std::nth_element(agreeing.begin(), agreeing.begin() + (keep - 1), agreeing.end(),
                     [&](std::int64_t a, std::int64_t b) { return near.distance[a] < near.distance[b]; });
    const Eigen::RowVector3d c = q.colwise().mean();
    Eigen::MatrixXd j(keep, 6);
    Eigen::VectorXd residual(keep);
    for (std::int64_t row = 0; row < keep; ++row) {
      const std::int64_t i = agreeing[row];
      const Eigen::RowVector3d p = fixed.row(near.id[i]);
      const Eigen::RowVector3d nf = fixed_normals.row(near.id[i]);
      const Eigen::RowVector3d qi = q.row(i);
      // A small turn w about the centre moves the sample along the normal by w · ((qi - c) × nf).
      // Dividing by `scale` makes the turning unknowns lengths like the shifts, so that both can
      // be compared in the solve, in the stopping test and in _slides().
      j.block<1, 3>(row, 0) = (qi - c).cross(nf) / scale;
      j.block<1, 3>(row, 3) = nf;
      residual[row] = (p - qi).dot(nf);
    }
    run.hessian = j.transpose() * j;
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(j, Eigen::ComputeThinU | Eigen::ComputeThinV);
    // Singular values below the threshold count as zero, and the solver then returns the shortest
    // solution. A direction the surface does not determine, such as sliding within a plane,
    // therefore gets no arbitrary movement.
    svd.setThreshold(std::numeric_limits<double>::epsilon() * static_cast<double>(std::max<Eigen::Index>(keep, 6)));
    const Eigen::Matrix<double, 6, 1> x = svd.solve(residual);
    const Eigen::Matrix3d turn = _rotation(x.head<3>() / scale);
    const Eigen::Vector3d cv = c.transpose();
    r = turn * r;
    // The step turns about the samples' centre `c`, not the origin, and then shifts. Using a true
    // rotation instead of the linearised one keeps `r` a rotation over many rounds.
    t = turn * (t - cv) + cv + x.tail<3>();
    // Tested after the pose is updated, so the last small step still counts. With a scale of 50
    // the loop ends once a step is shorter than 0.000005.
    if (x.norm() < 1e-7 * scale) break;
  }
  run.rotation = r;
  run.translation = t;

  const PointArray q = place(moving, r, t);
  const Nearest near = nearest_of(q, fixed_tree, INF);
  std::int64_t on = 0;
  double sum = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    if (near.id[i] < 0) continue;
    const Eigen::RowVector3d p = fixed.row(near.id[i]);
    const double along = std::abs((q.row(i) - p).dot(fixed_normals.row(near.id[i])));
    const double d = near.distance[i];
    // Splits the distance into the part along the normal and the rest: a distance of 5 with 3
    // along the normal leaves 4 sideways. A sample beyond the fixed part's edge can lie exactly in
    // the tangent plane, and only the sideways part shows that it has no counterpart. The max()
    // guards the root against rounding below zero.
    const double sideways = std::sqrt(std::max(d * d - along * along, 0.0));
    if (along < reach && sideways < reach) {
      ++on;
      sum += along * along;
    }
  }
  run.overlap = n > 0 ? static_cast<double>(on) / static_cast<double>(n) : 0.0;
  run.rms = on > 0 ? std::sqrt(sum / static_cast<double>(on)) : INF;
  return run;
}

// An eigenvector with a very small eigenvalue is a motion that hardly changes the distances to the
// tangent planes, so the surface does not hold the part against it. The side of a cylinder, for
// instance, leaves both a turn about its axis and a slide along it.
std::vector<std::string> _slides(const Eigen::Matrix<double, 6, 6>& hessian) {
  std::vector<std::string> out;
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>> eigen(hessian);
  const auto& values = eigen.eigenvalues();  // ascending
  const double largest = values[5];
  if (!(largest > 0.0)) return out;
  for (int k = 0; k < 6; ++k) {
    if (!(values[k] <= SLIDE_RATIO * largest)) continue;
    const Eigen::Matrix<double, 6, 1> v = eigen.eigenvectors().col(k);
    const Eigen::Vector3d turn = v.head<3>(), shift = v.tail<3>();
    // The turning half is scaled to lengths in icp(), so the longer half tells which kind of
    // motion dominates.
    if (turn.norm() >= shift.norm()) {
      out.push_back(std::string("turn about an axis near ") + axis_letter(turn));
    } else {
      out.push_back(std::string("slide along ") + axis_letter(shift));
    }
  }
  return out;
}

}  // namespace autofit

using namespace autofit;

// Problems with the input meshes that are found here end the fit early with `error` set, while
// doubts about a finished fit only add warnings. The delta applies in world coordinates, on top of
// `transform_moving`, because the samples are already placed. `ctx` may be null, which only skips
// the progress reports.
FitResult fit(vtkPolyData* mesh_fixed, const Eigen::Matrix4d& transform_fixed, vtkPolyData* mesh_moving,
              const Eigen::Matrix4d& transform_moving, bool check_symmetry, std::uint64_t seed, JobContext* ctx) {
  FitResult result;
  validate_cells(mesh_fixed);
  validate_cells(mesh_moving);
  for (const auto& [mesh, part] : {std::pair{mesh_fixed, "The fixed part"}, std::pair{mesh_moving, "The moving part"}})
    if (!finite_points(mesh)) {
      result.error = invalid_coordinates(part);
      return result;
    }
  std::mt19937_64 random(seed);
  const MeshBuffers fixed = _world(mesh_fixed, transform_fixed);
  const MeshBuffers moving = _world(mesh_moving, transform_moving);
  if (fixed.triangles.rows() == 0 || moving.triangles.rows() == 0) {
    result.error = "Both parts need triangles to fit";
    return result;
  }
  auto [samples, normals] = sample_surface(moving.points, moving.triangles, SAMPLES_MOVING, random);
  if (samples.rows() == 0) {
    result.error = "One of the parts has no surface area";
    return result;
  }

  // The moving part's centre and radius, over the vertices its triangles use.
  std::vector<std::uint8_t> used(moving.points.rows(), 0);
  // Vertices no triangle uses are left out, as a stray one far away would shift the centre and
  // inflate the radius. At least one triangle has area at this point, so the count divided by
  // below is not zero.
  for (Eigen::Index k = 0; k < moving.triangles.size(); ++k) used[moving.triangles.data()[k]] = 1;
  Eigen::Vector3d centre = Eigen::Vector3d::Zero();
  std::int64_t used_count = 0;
  for (std::size_t v = 0; v < used.size(); ++v)
    if (used[v]) {
      centre += moving.points.row(v).transpose();
      ++used_count;
    }
  centre /= static_cast<double>(used_count);
  double radius = 0.0;
  for (std::size_t v = 0; v < used.size(); ++v)
    if (used[v]) radius = std::max(radius, (moving.points.row(v).transpose() - centre).norm());
  const double reach_out = REACH * radius;

  // The fixed part cropped to the triangles whose box meets the cube around it.
  std::vector<std::int64_t> kept;
  double area = 0.0;
  for (Eigen::Index t = 0; t < fixed.triangles.rows(); ++t) {
    Eigen::Vector3d lo = Eigen::Vector3d::Constant(INF), hi = -lo;
    for (int c = 0; c < 3; ++c) {
      const Eigen::Vector3d p = fixed.points.row(fixed.triangles(t, c));
      lo = lo.cwiseMin(p);
      hi = hi.cwiseMax(p);
    }
    // The boxes are compared rather than the corners, so a large triangle that spans the cube with
    // all its corners outside is kept. Triangles are kept whole, and samples on them may lie
    // outside the cube.
    if (((lo.array() <= (centre.array() + reach_out)) && (hi.array() >= (centre.array() - reach_out))).all()) {
      kept.push_back(t);
      const Eigen::Vector3d a = fixed.points.row(fixed.triangles(t, 0)), b = fixed.points.row(fixed.triangles(t, 1)),
                            c = fixed.points.row(fixed.triangles(t, 2));
      area += 0.5 * (b - a).cross(c - a).norm();
    }
  }
  TriangleArray cropped(static_cast<Eigen::Index>(kept.size()), 3);
  for (std::size_t i = 0; i < kept.size(); ++i) cropped.row(i) = fixed.triangles.row(kept[i]);
  auto [fixed_samples, fixed_normals] = sample_surface(fixed.points, cropped, SAMPLES_FIXED, random);
  if (fixed_samples.rows() == 0) {
    result.error = "The parts share too little surface to fit (0% overlap); place the moving part closer by hand first";
    return result;
  }

  // The side of a square holding one sample's share of the cropped area, used as the typical
  // distance between fixed samples.
  result.spacing = std::sqrt(area / SAMPLES_FIXED);
  const Eigen::RowVector3d box = samples.colwise().maxCoeff() - samples.colwise().minCoeff();
  const double scale = 0.5 * box.norm();
  // The floor of 1% of the part's half diagonal keeps the reach usable on densely sampled
  // surfaces: spacing 0.1 and scale 50 give 0.5 rather than 0.3.
  const double reach = std::max(3.0 * result.spacing, 0.01 * scale);
  const PointTree tree(fixed_samples);

  // Parts that face opposite ways (one inside out) are fitted with turned normals.
  bool opposite = false;
  {
    const Nearest near = nearest_of(samples, tree, 4.0 * reach);
    std::int64_t below = 0, above = 0;
    for (Eigen::Index i = 0; i < samples.rows(); ++i) {
      if (near.id[i] < 0) continue;
      const double dot = normals.row(i).dot(fixed_normals.row(near.id[i]));
      below += dot < -AGREE;
      above += dot > AGREE;
    }
    // A majority vote over the close pairs; those within 30 degrees of perpendicular count for
    // neither side. Without the turned normals icp() would reject the pairs that face opposite
    // ways. Only the sampled normals change, not the mesh.
    if (below > above) {
      opposite = true;
      normals = -normals;
    }
  }

  if (ctx) ctx->progress(0.05, "fitting from your placement");
  const Icp best = icp(samples, normals, tree, fixed_normals, reach, scale);
  const Eigen::Matrix3d& r = best.rotation;
  const Eigen::Vector3d& t = best.translation;
  const Eigen::Vector3d m = samples.colwise().mean().transpose();
  result.delta = _matrix(r, t);
  result.rms = best.rms;
  result.overlap = best.overlap;
  result.iterations = best.iterations;
  result.rotation = _angle(r);
  // How far the samples' centre moves. The length of `t` alone would depend on the distance to the
  // origin: a slight turn of a part far from it needs a large `t` although the part barely moves.
  result.translation = (t + r * m - m).norm();
  // An all-zero hessian means that no direction was constrained, so the overlap is set to 0 before
  // it is tested against the minimum, even if samples happen to lie close.
  if (best.hessian.isZero(0.0)) result.overlap = 0.0;

  if (opposite)
    result.warnings.push_back(
        "the parts face opposite ways (one of them is inside out — run Clean up on it); they were fitted regardless");
  if (result.overlap < MIN_OVERLAP) {
    result.error = "The parts share too little surface to fit (" + whole_percent(result.overlap) +
                   " overlap); place the moving part closer by hand first";
    return result;
  }
  if (result.overlap < GOOD_OVERLAP)
    result.warnings.push_back("only " + whole_percent(result.overlap) +
                              " of the moving part overlaps the fixed one, so the fit rests on little shared surface");
  if (result.rms > 2.0 * result.spacing)
    result.warnings.push_back("the parts still differ by " + format_g3(result.rms) +
                              " on average where they overlap; they may not be the same surface");
  result.slides = _slides(best.hessian);
  if (!result.slides.empty()) {
    std::string text = "the shared surface cannot pin the part down: it could still ";
    for (std::size_t i = 0; i < result.slides.size(); ++i) text += (i ? " or " : "") + result.slides[i];
    result.warnings.push_back(text);
  }

  // Skipped when the part can still slide or turn, since neighbouring poses would then fit equally
  // well and say nothing about symmetry.
  if (check_symmetry && result.slides.empty()) {
    // Turned starts about the samples' principal axes, ascending.
    const PointArray centred = samples.rowwise() - m.transpose();
    const Eigen::Matrix3d covariance = centred.transpose() * centred / static_cast<double>(samples.rows());
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> axes(covariance);
    // Where the fit puts the samples' centre. The turned starts rotate about this point, so the
    // part stays in place and only its orientation changes.
    const Eigen::Vector3d c_fit = r * m + t;
    const double angles[3] = {M_PI / 2.0, M_PI, -M_PI / 2.0};
    int i = 0;
    for (int a = 0; a < 3; ++a)
      for (double angle : angles) {
        // Three axes with three angles make nine starts, hence the division by 9.
        if (ctx) ctx->progress(0.1 + 0.85 * i / 9.0, "checking for symmetric fits");
        ++i;
        const Eigen::Matrix3d turn = _rotation(axes.eigenvectors().col(a) * angle);
        const Eigen::Matrix4d start = _matrix(turn * r, turn * (t - c_fit) + c_fit);
        const Icp other = icp(samples, normals, tree, fixed_normals, reach, scale, start);
        const double apart = _angle(other.rotation * r.transpose());
        // A start that falls back to the first fit has an angle near 0 and is dropped. The others
        // must reach over 80% of its overlap at a comparable error. The floor of half a spacing
        // keeps a nearly perfect first fit from ruling out poses that are just as good within the
        // sampling.
        if (apart > ALTERNATIVE_ANGLE && other.overlap > 0.8 * result.overlap &&
            other.rms < ALTERNATIVE_ERROR * std::max(result.rms, 0.5 * result.spacing))
          result.alternatives.push_back(apart);
      }
    if (!result.alternatives.empty()) {
      // The message shows whole degrees once each, in ascending order: 89.8 and 90.1 both read 90.
      // `alternatives` itself keeps the unrounded angles, repeats included.
      std::set<long long> distinct;
      for (double a : result.alternatives) distinct.insert(static_cast<long long>(std::nearbyint(a)));
      std::string text = "the shapes are (nearly) symmetric: turned by ";
      bool first = true;
      for (long long a : distinct) {
        text += (first ? "" : ", ") + std::to_string(a) + "°";
        first = false;
      }
      text += " they fit about as well; the pose closest to your placement is shown";
      result.warnings.push_back(text);
    }
  }
  if (ctx) ctx->progress(1.0, "done");
  return result;
}

// The seed is fixed at 0, so running the job again on the same input draws the same samples.
FitResult autofit_job(JobContext& ctx, vtkPolyData* mesh_fixed, const Eigen::Matrix4d& transform_fixed,
                      vtkPolyData* mesh_moving, const Eigen::Matrix4d& transform_moving) {
  return fit(mesh_fixed, transform_fixed, mesh_moving, transform_moving, true, 0, &ctx);
}

}  // namespace tovrik
