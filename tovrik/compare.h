#pragma once
// Compare: how far each point of one object lies from the surface of another.
//
// Distances are signed (negative inside, positive outside) when the reference is a
// closed, consistently facing solid (`can_sign`), and sizes only otherwise. The
// points and the reference must be in one coordinate system; the panel hands both
// placed in world coordinates of the display unit. Nothing here changes its inputs.
#include <Eigen/Core>

#include "tovrik/mesh.h"
#include "tovrik/topology.h"

namespace tovrik {

class JobContext;

// The share of the points the reported `within` distance covers.
inline constexpr double COVERAGE = 0.95;

// The record of one comparison.
struct Deviation {
  // Per point its signed distance when `is_signed`, else its size.
  Eigen::VectorXd distances;
  // Whether the distances carry a sign (`signed` itself is a C++ keyword).
  bool is_signed = false;
  double largest = 0.0;  // the largest size
  double mean = 0.0;     // the mean size
  double rms = 0.0;      // the root mean square of the sizes
  double within = 0.0;   // the COVERAGE quantile of the sizes

  // The furthest point outside the reference (the largest size when unsigned).
  double outside() const;
  // The furthest point inside, as a positive number (0 when unsigned).
  double inside() const;
};

// Distances of the n×3 points from the reference surface. With `measured` (one flag
// per point), only the marked points are measured and summed up: the others get a
// distance of 0 and count nowhere, as the vertices that no triangle of the compared
// mesh uses, which are not on its surface. An invalid-value error "The reference has
// no triangles" when it has none, and invalid_coordinates() of "The reference" or
// "The compared mesh" for a coordinate that is not finite; a vertex id outside the
// reference's points is an out-of-range error, and so is a mask of another length
// than the points. Progress, with a context: "measuring distances" at 0.1 and "done"
// at 1.0.
Deviation deviation(const PointArray& points, vtkPolyData* reference, bool want_signed = true,
                    JobContext* ctx = nullptr, const Mask* measured = nullptr);

// The background job: `deviation` of arrays the caller built for it.
Deviation deviation_job(JobContext& ctx, const PointArray& points, vtkPolyData* reference, bool want_signed,
                        const Mask* measured = nullptr);

// Per vertex of the mesh whether one of its triangles uses it: the vertices Compare
// measures.
Mask surface_vertices(vtkPolyData* mesh);

// Whether inside and outside are defined for the reference: its solid check passes.
bool can_sign(vtkPolyData* reference);

// The mesh in the matrix's coordinates, facing as it does in its own: a mirroring
// matrix reverses every triangle's corner order.
Mesh placed_reference(vtkPolyData* mesh, const Eigen::Matrix4d& matrix);

// The linear-interpolation quantile q of the values (sorted ascending, position
// q × (n − 1)); 0 for no values.
double quantile(Eigen::VectorXd values, double q);

}  // namespace tovrik
