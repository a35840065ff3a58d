#pragma once
// Automatic rigid alignment of two scans: the suggestion record.
#include <Eigen/Core>

namespace tovrik {

// An Auto-Fit suggestion.
struct FitResult {
  // A rigid motion in world space, in the fixed object's units, applied after the
  // moving object's placement expressed in those units (see fitted_transform).
  Eigen::Matrix4d delta = Eigen::Matrix4d::Identity();
};

}  // namespace tovrik
