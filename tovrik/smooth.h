#pragma once
// Smoothing of triangle surfaces, and the neighbour helpers the seam joins share.
//
// smooth evens out the whole mesh or the surface inside chosen triangles by Taubin
// smoothing (a shrinking step λ then an inflating step μ per pass, which removes
// noise with very little shrinkage) or plain Laplacian smoothing (λ steps only,
// which shrinks). All work happens in welded ids (welded_ids): the coincident copies
// on the two sides of a texture seam are one vertex, so they move together and the
// seam is not an open border; in the result they stay separate vertices with their
// own per-vertex data. Each pass moves every free vertex at once towards the mean of
// its neighbours; the passes cost the chosen region, not the whole mesh.
//
// Notation: n points, m triangles (m×3 vertex ids, as in topology.h). A row of a
// neighbour matrix belongs to one vertex; its entries are that vertex's distinct
// edge neighbours, each weighted 1 / (their number), so row i times the positions
// is the mean of vertex i's neighbours.
//
// Every function is pure: it never changes its arguments, so any number may run at
// once on any threads. Vertex ids outside 0 … n−1 are an out-of-range error.
#include <cstdint>
#include <optional>
#include <string>

#include <Eigen/SparseCore>

#include "tovrik/mesh.h"
#include "tovrik/topology.h"

namespace tovrik {

class JobContext;

// Method names; every method text other than TAUBIN runs the Laplacian method.
inline const std::string TAUBIN = "taubin";
inline const std::string LAPLACIAN = "laplacian";
// Degrees: the default feature angle.
inline constexpr double DEFAULT_FEATURE_ANGLE = 45.0;
// The pass band k of Taubin smoothing (1/λ + 1/μ = k).
inline constexpr double TAUBIN_PASS_BAND = 0.1;
// The upper bound of the Taubin shrinking factor λ.
inline constexpr double TAUBIN_MAX_LAMBDA = 0.65;

struct SmoothSettings {
  // Passes; 0 or less moves nothing.
  int iterations = 10;
  // The factor λ before clipping to 0 … 1 (and to TAUBIN_MAX_LAMBDA for Taubin).
  double strength = 0.5;
  // TAUBIN, or any other text for the Laplacian method.
  std::string method = TAUBIN;
  // Vertices on open borders stay fixed.
  bool preserve_boundary = true;
  // Vertices on feature edges stay fixed.
  bool preserve_features = false;
  // Degrees: an edge is a feature edge when its two triangles' normals differ by more.
  double feature_angle = DEFAULT_FEATURE_ANGLE;

  bool operator==(const SmoothSettings&) const = default;
};

struct SmoothResult {
  // The smoothed mesh: a deep copy of the input with new vertex positions only.
  Mesh mesh;
  // The vertices allowed to move, counting each copy of a texture-seam vertex.
  std::int64_t moved_vertices = 0;
  // The largest distance any vertex moved, in the mesh's own unit.
  double max_displacement = 0.0;
  // The mean distance moved over the free vertices (one per welded position).
  double mean_displacement = 0.0;
  // (|volume after| − |volume before|) / |volume before|; none unless the input is
  // closed in welded ids with a non-zero volume.
  std::optional<double> volume_change;
  // (area after − area before) / area before; an input of zero area divides by 1.
  double area_change = 0.0;
  // The triangle count of the reduced copy a preview ran on; none for a full run.
  std::optional<std::int64_t> preview_triangles;
  // The free vertices (one per welded position) kept where they were because their
  // smoothed places would have made the surface cross itself where it did not.
  std::int64_t held_vertices = 0;
  // False when the moved region was too large to search for new crossings (more
  // than SELF_INTERSECTION_LIMIT triangles): nothing was held, and nothing is known.
  bool crossings_checked = true;
};

// The step factors of the settings: λ = strength clipped to 0 … 1 (a strength that
// is not a number moves nothing), for Taubin further limited to TAUBIN_MAX_LAMBDA
// with μ = −λ / (1 − TAUBIN_PASS_BAND·λ); no μ for the Laplacian method.
struct SmoothFactors {
  double lambda = 0.0;
  std::optional<double> mu;
};
SmoothFactors smooth_factors(const SmoothSettings& settings);

// The smoothed copy of the mesh and how far it moved. faces_to_smooth: none for the
// whole mesh, or triangle indices of this mesh (an index outside it is an
// out-of-range error); only the corners of chosen triangles that no unchosen
// triangle shares can move, so the rim of the choice stays exactly in place. With a
// context, every pass begins with progress k / iterations and "pass {k}" (1-based),
// a cancellation point. Never refuses: nothing to move gives an unchanged copy; a
// coordinate that is not finite is an invalid-value error (validate_coordinates).
// Smoothing never makes the surface cross itself where the input did not: after the
// passes, the moved region is searched for triangles that cross anew
// (self_intersections, printcheck.h), and the moved vertices that cause them go
// back where they were (held_vertices counts them); crossings the input already had
// stay. A moved region of more than SELF_INTERSECTION_LIMIT triangles is not
// searched, and the result says so (crossings_checked).
SmoothResult smooth(vtkPolyData* mesh, const SmoothSettings& settings = {},
                    const std::optional<IdArray>& faces_to_smooth = std::nullopt, JobContext* ctx = nullptr);

// The job entry: smooth with the job's context. Hand it a copy of the scene's mesh
// or a mesh nobody changes while it runs.
SmoothResult smooth_job(JobContext& ctx, const Mesh& mesh, const SmoothSettings& settings,
                        const std::optional<IdArray>& faces_to_smooth);

// The vertex ids (ascending, each once) at the ends of feature edges: edges whose
// two triangles' normals differ by more than `angle` degrees, by vertex id as stored
// (so a crease along a texture seam, being two open borders, is no feature).
IdArray feature_vertices(vtkPolyData* mesh, double angle);

}  // namespace tovrik
