#pragma once
// Booleans of closed triangle solids: the input checks (check_solid names every
// problem in words that say what to do), the analysis and merging of meshes made of
// several shells, and union, difference and intersection through the Boolean
// kernel (kernel_cgal.h), with one source label per result triangle (0 from A, 1
// from B, −1 unknown).
//
// Notation: points n×3 doubles, triangles m×3 vertex ids; "size" is the diagonal of
// an axis-aligned bounding box. Signed volume: Σ a · (b × c) / 6 over the triangles,
// positive for a closed surface facing outward.
//
// Nothing here changes the meshes it is given, and no per-vertex data goes through
// the kernel. Bad inputs are refused with BooleanInputError (an invalid-value
// error) whose text is a sentence for the user; the job entry turns it into the
// outcome's error text.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tovrik/kernel_cgal.h"
#include "tovrik/mesh.h"
#include "tovrik/seam.h"
#include "tovrik/topology.h"

namespace tovrik {

class JobContext;

enum class Operation { UNION, DIFFERENCE, INTERSECTION };

// "union", "difference" or "intersection".
std::string operation_text(Operation operation);

// The most pairs of parts with overlapping boxes that the part analysis examines.
inline constexpr std::int64_t MAX_PART_PAIRS = 200;
// B's vertices nearer than SNAP × size to an A vertex are moved onto it.
inline constexpr double SNAP = 1e-6;
// A result thinner on average (2 × volume ÷ area) than SLIVER × size is paper-thin.
inline constexpr double SLIVER = 1e-5;
// The crossing clean-up collapses edges shorter than this × the result's own size,
inline constexpr double CROSSING_EDGE = 0.001;
// in at most this many rounds,
inline constexpr int CROSSING_ROUNDS = 8;
// and is kept only when the volume changes by at most this relative amount.
inline constexpr double CROSSING_VOLUME = 0.0001;
// Growth steps of the band searched for crossings around the seam.
inline constexpr int SEAM_RINGS = 3;

// An input that cannot be used: "{name} cannot be used in a Boolean: {clauses}."
class BooleanInputError : public std::invalid_argument {
 public:
  BooleanInputError(std::string name, std::vector<std::string> problems);
  std::string name;
  std::vector<std::string> problems;
};

// How the closed parts (shells) of a mesh lie relative to each other.
struct PartAnalysis {
  IdArray labels;                       // per triangle its part, from 0
  Eigen::VectorXd volumes;              // per part; below 0 it faces inward
  IdArray container;                    // per part the smallest part wholly around it, or −1
  Eigen::Array<bool, Eigen::Dynamic, 1> crossing;  // its surface crosses another part's
  // The parts must be united before the kernel sees them: some part crosses
  // another, or an outward part lies inside another part.
  bool merged() const;
  // The surface analysed and the part solids the analysis built (each an original;
  // none where the kernel refused a part), when it examined any pair: merging the
  // parts of that surface takes them instead of building them again.
  std::optional<Surface> analysed;
  std::vector<std::optional<kernel::Manifold>> solids;
};

struct SolidCheck {
  std::int64_t boundary_edges = 0;
  std::int64_t non_manifold_edges = 0;
  bool oriented = true;
  double volume = 0.0;
  std::vector<std::string> problems;
  // Set only when no other problem was found and two or more parts were analysed.
  std::optional<PartAnalysis> parts;
  bool ok() const { return problems.empty(); }
};

// The input kinds a Boolean accepts, read as points and triangles: a mesh
// (triangulated first when it holds other polygons) or plain buffers. A null mesh
// is refused ("Unsupported mesh type: null").
class SolidInput {
 public:
  SolidInput(vtkPolyData* mesh);           // NOLINT: implicit on purpose
  SolidInput(const Mesh& mesh);            // NOLINT
  SolidInput(const MeshBuffers& buffers);  // NOLINT
  SolidInput(const Surface& surface);      // NOLINT
  const PointArray& points() const { return surface_.points(); }
  const TriangleArray& faces() const { return surface_.faces(); }
  // The welded surface, whose tables the check and the solid share.
  const Surface& surface() const { return surface_; }

 private:
  Surface surface_;
};

// The check of one Boolean input; bad geometry and topology become clauses.
SolidCheck check_solid(const SolidInput& mesh);

// A kernel solid from a mesh: _placed, then _build.
kernel::Manifold to_manifold(const SolidInput& mesh,
                             const std::optional<Eigen::Matrix4d>& transform = std::nullopt,
                             const std::string& name = "Mesh");
// The mesh of a kernel solid, mapped back by the inverse of the transform.
Mesh from_manifold(const kernel::Manifold& solid,
                   const std::optional<Eigen::Matrix4d>& transform = std::nullopt);

struct BooleanResult {
  Mesh mesh;            // in A's own coordinates; empty when the result is empty
  double volume = 0.0;  // the kernel's volume, as placed
  bool empty = true;
  std::optional<Labels> source;
  std::vector<std::string> warnings;
};

struct BooleanOutcome {
  std::optional<BooleanResult> result;
  double overlap_volume = 0.0;
  Mesh overlap;  // the shared volume in A's own coordinates; null when empty
  std::string error;
  bool ok() const { return result.has_value() && error.empty(); }
};

// A operation B, placed by the transforms; the result in A's coordinates.
BooleanResult boolean(const SolidInput& mesh_a, const SolidInput& mesh_b, Operation operation,
                      const std::optional<Eigen::Matrix4d>& transform_a = std::nullopt,
                      const std::optional<Eigen::Matrix4d>& transform_b = std::nullopt,
                      const std::string& name_a = "A", const std::string& name_b = "B");

// The Combine panel's job: progress and cancellation through ctx; input refusals
// and kernel failures become the outcome's error, never an exception.
BooleanOutcome boolean_job(JobContext& ctx, const SolidInput& mesh_a, const SolidInput& mesh_b,
                           Operation operation, const std::optional<Eigen::Matrix4d>& transform_a,
                           const std::optional<Eigen::Matrix4d>& transform_b,
                           const std::string& name_a = "A", const std::string& name_b = "B");

// Collapses the short edges around seam crossings (up to CROSSING_ROUNDS rounds) on
// arrays, in place: true when the mended table replaced them (only when no crossing
// is left and the volume moved by at most CROSSING_VOLUME); the crossing triangles
// left (the first count found) in crossing.
bool without_crossings(PointArray& points, TriangleArray& faces, Labels& source, std::int64_t& crossing);
bool without_crossings(Surface& surface, Labels& source, std::int64_t& crossing);
// Triangles from B that lie on A's surface, facing as A's there, credited to A (0).
Labels credit_shared_surface(const PointArray& result_points, const TriangleArray& result_faces,
                             const Labels& source, const PointArray& a_points,
                             const TriangleArray& a_faces);

// ---- every closed result is a valid Boolean input ----------------------------------
//
// The promise of every tool that returns a closed solid (the Booleans, Smooth Union,
// Adaptive Union, Fix Self-Intersections, Make Solid, Hollow and Thicken): its
// result can be combined again. A valid Boolean input is closed, manifold at every
// edge and vertex, consistently wound, faces outward around some volume, has no
// triangle whose corners lie on one line, and has no two triangles that pass
// through each other, judged exactly on its double coordinates with the kernel's
// own predicates (self_intersections, kernel::collinear).
//
// Exact results rounded to doubles can break that where they were sound: two
// intersection points that round to one position, a corner that rounds onto the
// line of the opposite edge, a needle that turns over. mend_solid checks a result
// where it is made and mends what rounding broke, in this order:
// 1. A vertex where separate fans of triangles meet (a flagged one, when `near` is
//    given) gets one vertex per fan (no position changes): shells that touch there
//    stay touching, as two shells.
// 2. Up to MEND_ROUNDS rounds of local repairs of the flat and crossing triangles:
//    an edge of no length collapses (no position changes), a flat triangle's
//    longest edge is flipped (its middle corner lies on that edge, so the two new
//    triangles exactly halve the neighbour), and a crossing triangle loses its
//    shortest edge to a collapse onto one of its ends, or its longest edge to a
//    flip when it is a wide cap (largest angle above 120°); these two move the
//    surface by at most CROSSING_EDGE × the mesh's size (the edge, or the cap's
//    height). Each change keeps the surface closed and manifold (the link
//    condition holds, no edge is doubled) and turns no triangle over.
// The mended mesh is kept only when nothing flat or crossing is left and its volume
// moved by at most CROSSING_VOLUME (relative); otherwise the mesh comes back as it
// was given, with `valid` false and the problems in words. Open, non-manifold or
// inconsistently wound meshes are reported, never mended.
//
// `near` (one flag per vertex) limits the search for flat and crossing triangles to
// the triangles with a flagged corner: where a tool changed only a band (a Boolean's
// seam), the rest is as valid as its inputs were. Without it the whole mesh is
// searched. The edge, vertex and winding checks always cover the whole mesh.
// Labels, when given, follow every triangle (a flipped flat triangle takes its
// neighbour's). Pure; the search spreads over all processor cores.
inline constexpr int MEND_ROUNDS = 8;

struct SolidMend {
  PointArray points;
  TriangleArray faces;
  Labels source;                      // one per triangle when labels were given
  Mask near;                          // the flags given, carried to the mended vertices
  bool valid = false;                 // a valid Boolean input as it stands
  bool changed = false;               // points or triangles differ from those given
  std::int64_t found = 0;             // flat or crossing triangles found at first
  std::int64_t left = 0;              // flat or crossing triangles left when not mended
  std::vector<std::string> problems;  // lower-case clauses, empty when valid
  Mesh mesh() const;
};

SolidMend mend_solid(const PointArray& points, const TriangleArray& faces,
                     const Labels* source = nullptr, const Mask* near = nullptr);
SolidMend mend_solid(vtkPolyData* mesh, const Mask* near = nullptr);

// The last step of a rebuild that returns a closed solid (Make Solid, Hollow,
// Thicken): mend_solid of the mesh (of the flagged vertices' triangles with
// `near`), giving the mended mesh, or the mesh itself when nothing changed or the
// mending failed; then the note "The result cannot be used in a Boolean: …." with
// the problems when it is still not a valid input.
Mesh mended_result(vtkPolyData* mesh, std::vector<std::string>& notes, const Mask* near = nullptr);

}  // namespace tovrik
