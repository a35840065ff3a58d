#pragma once
// Automatic rigid alignment of two overlapping scans.
//
// The user places the moving part roughly over the fixed one; `fit` refines that
// placement by trimmed point-to-plane ICP over area-weighted surface samples, where
// only the surface the two parts share pulls, and reports how far the suggestion
// can be trusted: the remaining error along the fixed surface's normal, the share
// of the moving part lying on the fixed one, the directions the overlap cannot pin
// down (read from the fit's own normal matrix) and other poses, reached from turned
// starts, that fit about as well. Nothing is applied: the result is a suggestion.
//
// All lengths are in one common unit (the fixed object's, as placed). The sampling
// is seeded and draws its own numbers from std::mt19937_64, so the same inputs give
// the same suggestion on every run and standard library. The input meshes are never
// changed; `fit` raises nothing of its own: refusals are the result's `error`.
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tovrik/mesh.h"

namespace tovrik {

class JobContext;
class PointTree;

namespace autofit {

inline constexpr int SAMPLES_MOVING = 4000;      // points sampled on the moving part
inline constexpr int SAMPLES_FIXED = 40000;      // points sampled on the cropped fixed part
inline constexpr double REACH = 1.5;             // crop cube half-size, in moving radii
inline constexpr int MAX_ITERATIONS = 60;        // iterations of one ICP run at most
inline constexpr double KEEP = 0.8;              // share of agreeing pairs kept per iteration
inline constexpr double MIN_OVERLAP = 0.05;      // below this there is no fit
inline constexpr double GOOD_OVERLAP = 0.15;     // below this the fit gets a warning
inline constexpr double SLIDE_RATIO = 0.002;     // eigenvalue share marking a free direction
inline constexpr double ALTERNATIVE_ERROR = 1.3; // a turned fit about as good: error below this multiple
inline constexpr double ALTERNATIVE_ANGLE = 10.0;  // degrees apart for a turned fit to be another pose

// One ICP run: the pose reached, its error and overlap, and the 6×6 normal matrix of
// the last iteration that formed pairs (all zeros when none did).
struct Icp {
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
  double rms = 0.0;
  double overlap = 0.0;
  int iterations = 0;
  Eigen::Matrix<double, 6, 6> hessian = Eigen::Matrix<double, 6, 6>::Zero();
};

// `count` points drawn on the surface, area-weighted with replacement, and their
// triangles' unit normals; two empty tables when no triangle has an area. Draws the
// triangles first, then every u, then every v.
std::pair<PointArray, PointArray> sample_surface(const PointArray& points, const TriangleArray& triangles,
                                                 int count, std::mt19937_64& random);

// One trimmed point-to-plane run from `start` (the identity: the samples as given).
Icp icp(const PointArray& moving, const PointArray& moving_normals, const PointTree& fixed_tree,
        const PointArray& fixed_normals, double reach, double scale,
        const Eigen::Matrix4d& start = Eigen::Matrix4d::Identity());

}  // namespace autofit

// An Auto-Fit suggestion.
struct FitResult {
  // A rigid motion in world space, in the fixed object's units, applied after the
  // moving object's placement expressed in those units (see fitted_transform);
  // the identity for the early errors.
  Eigen::Matrix4d delta = Eigen::Matrix4d::Identity();
  // Point-to-plane error of the moving samples lying on the fixed part (infinite
  // when none does), and their share of all moving samples.
  double rms = 0.0;
  double overlap = 0.0;
  // Typical distance between fixed samples.
  double spacing = 0.0;
  // Iterations of the first ICP run.
  int iterations = 0;
  // The suggested turn in degrees and how far the moving samples' centroid moves.
  double rotation = 0.0;
  double translation = 0.0;
  // The free directions ("turn about an axis near X", "slide along Z").
  std::vector<std::string> slides;
  // Angles (degrees from the suggestion) of turned starts that fit about as well.
  std::vector<double> alternatives;
  // Lower-case clauses without a final full stop.
  std::vector<std::string> warnings;
  // Why there is no fit (a capitalised sentence without a final full stop).
  std::string error;

  bool ok() const { return error.empty(); }
  bool confident() const { return ok() && warnings.empty(); }
};

// Suggests how to move `mesh_moving`, placed by `transform_moving`, onto
// `mesh_fixed`, placed by `transform_fixed` (object-to-world, in one unit).
// Progress reports, when a context is given, are its cancellation points. A part
// with a coordinate that is not finite is an error of the result; a vertex id
// outside a part's points is validate_cells' out-of-range error.
FitResult fit(vtkPolyData* mesh_fixed, const Eigen::Matrix4d& transform_fixed, vtkPolyData* mesh_moving,
              const Eigen::Matrix4d& transform_moving, bool check_symmetry = true, std::uint64_t seed = 0,
              JobContext* ctx = nullptr);

// The background job: `fit` with the symmetric search on and seed 0, on copies the
// caller hands over.
FitResult autofit_job(JobContext& ctx, vtkPolyData* mesh_fixed, const Eigen::Matrix4d& transform_fixed,
                      vtkPolyData* mesh_moving, const Eigen::Matrix4d& transform_moving);

}  // namespace tovrik
