#pragma once
// The remesh unit's own steps, declared for its two sources (remesh.cpp with the
// whole-mesh remesh, remesh_patch.cpp with the patch remesh), for its tests and for
// the remesh benchmarks: the sizes and the size test, the edge statistics, the
// refused result and the carrying of per-vertex data. The unit's interface is
// remesh.h; nothing here is for the panels.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <Eigen/Core>

#include "tovrik/remesh.h"
#include "tovrik/surface_distance.h"
#include "tovrik/topology.h"

namespace tovrik {

// The sizes of a remesh of a surface of this area, input triangle and vertex count
// at edge length L.
struct RemeshSizes {
  // max(⌊min(T / 2, 2^62)⌋, 4), T = area / (√3/4 · L²).
  std::int64_t clusters = 4;
  // ⌊min(T, 2^62)⌋.
  std::int64_t triangles = 0;
  // The triangles the clustering works on: n_cells, times 4 per subdivision level
  // when there are more than a quarter as many clusters as vertices (saturating at
  // 2^62).
  std::int64_t working = 0;
};
RemeshSizes _sizes(double area, std::int64_t n_cells, std::int64_t n_points, double edge_length);

// The subdivision levels the clustering needs for this many clusters on this many
// vertices, so that each cluster gets at least four: ⌈log2(clusters / max(n_points,
// 1)) / 2⌉ + 1 when clusters > n_points / 4, else 0.
int _subdivision_levels(std::int64_t clusters, std::int64_t n_points);

// The most triangles the clustering may split a surface of n_cells triangles into
// for this many clusters: the copy subdivided `levels` times that the size test
// counts, but at least four times the surface and 32 per cluster (so that regions of
// large triangles beside fine ones can still be split), within the working limit
// (never below the surface itself).
std::int64_t _working_budget(std::int64_t n_cells, std::int64_t clusters, int levels);

// The refusal text of a remesh that would be too large ("the edge length is too
// small: …" with the shortest length that passes both limits), or "" when it fits.
// With n_cells 0 and n_points 1 only the result limit applies.
std::string _size_error(double area, std::int64_t n_cells, std::int64_t n_points, double edge_length);

// (mean, population standard deviation / mean) of edge lengths; (0, 0) for none.
std::pair<double, double> _edge_statistics(const Eigen::VectorXd& lengths);

// A refused result: a deep copy of the mesh, both counts its triangle count, zero
// statistics and the error text.
RemeshResult _refused(vtkPolyData* mesh, const std::string& error);

// Gives every vertex of `target` the per-vertex values of the nearest vertex of
// `source`, for every per-vertex array of `source`, element types and the texture
// coordinate designation kept. Nothing when `source` has no per-vertex arrays.
void _carry_point_data(vtkPolyData* source, vtkPolyData* target);

// What a remesh puts its vertices onto: the input surface (the closest point of the
// triangles that face the vertex's way, so that the two sides of a wall thinner
// than a triangle stay apart) and the input's open edges. Immutable once built; the
// queries may run on any number of threads at once. `source` must outlive it.
class PointTree;
class RemeshTarget {
 public:
  explicit RemeshTarget(const MeshBuffers& source);
  ~RemeshTarget();
  RemeshTarget(const RemeshTarget&) = delete;
  RemeshTarget& operator=(const RemeshTarget&) = delete;

  const MeshBuffers& source() const { return source_; }
  const SurfaceDistance& surface() const { return surface_; }
  // The closest point of the surface among the triangles facing `facing` (of all
  // triangles when none does or `facing` is zero).
  Eigen::Vector3d on_surface(const Eigen::Vector3d& p, const Eigen::Vector3d& facing) const;
  // Where the line through p along the unit `normal` meets the surface near p: p
  // moved along the normal by its distance to the closest facing point, a few
  // times (the closest point where the line runs along the surface). Unlike the
  // closest point, it does not gather the points around a convex corner of the
  // surface onto that corner. With `triangle`, the source triangle it ends on; the
  // triangle id it holds on the way in (−1: none), such as the one p stood on
  // before it moved, starts the search nearby.
  Eigen::Vector3d along_normal(const Eigen::Vector3d& p, const Eigen::Vector3d& normal,
                               std::int64_t* triangle = nullptr) const;
  // The source triangle closest to p among those facing `facing`, the search
  // starting from `hint` (−1: none).
  std::int64_t triangle_near(const Eigen::Vector3d& p, const Eigen::Vector3d& facing, std::int64_t hint = -1) const;
  // The unit normal of a source triangle (zero for one without area).
  Eigen::Vector3d normal(std::int64_t triangle) const { return normals_.row(triangle).transpose(); }
  // The closest point of the nearest open edges (the RIM_CANDIDATES with the nearest
  // midpoints); p itself when the source has no open edge.
  Eigen::Vector3d on_border(const Eigen::Vector3d& p) const;
  // The closest point of the nearest edges of one crease run of the source (p itself
  // when none of the CREASE_CANDIDATES nearest crease edges is of it). Creases are
  // the edges between two source triangles whose normals' dot product is below
  // CREASE_COSINE; a run is a chain of them through vertices of exactly two.
  Eigen::Vector3d on_crease(const Eigen::Vector3d& p, std::int64_t run) const;
  // The run of the source edge (a, b), -1 when it is no crease.
  std::int64_t crease_run(std::int64_t a, std::int64_t b) const;
  // Whether a crease passes within `reach` of p (never without creases). Points
  // whose nearest crease midpoints lie farther than the reach and half the longest
  // crease edge are answered without measuring any edge.
  bool crease_within(const Eigen::Vector3d& p, double reach) const;
  // Whether a source triangle lies where the source folds: it, or a triangle that
  // shares a corner with it, faces against a neighbour across an edge (normals'
  // dot product below INPUT_FOLD_COSINE).
  bool near_fold(std::int64_t triangle) const { return triangle >= 0 && (near_fold_[triangle] & 1) != 0; }
  // The same with the dot product below FOLD_COSINE, the bound of the result tests:
  // where the source folds as a result may not elsewhere.
  bool near_sharp_fold(std::int64_t triangle) const { return triangle >= 0 && (near_fold_[triangle] & 2) != 0; }

  static constexpr std::int64_t RIM_CANDIDATES = 8;
  static constexpr std::int64_t CREASE_CANDIDATES = 16;
  static constexpr int NORMAL_STEPS = 4;
  // Two triangles meet at a crease when their normals are more than 60 degrees apart.
  static constexpr double CREASE_COSINE = 0.5;
  static constexpr double INPUT_FOLD_COSINE = -0.1;

 private:
  const MeshBuffers& source_;
  SurfaceDistance surface_;
  PointArray normals_;
  EdgeArray rim_, creases_;
  // Per source triangle: 1 near a fold, 3 near a sharp one (near_fold, near_sharp_fold).
  std::vector<char> near_fold_;
  std::vector<std::int64_t> crease_run_;
  std::unique_ptr<PointTree> rim_tree_, crease_tree_;
  double crease_half_longest_ = 0.0;
};

struct EvenOutcome {
  MeshBuffers mesh;
  // The bad triangles left.
  std::int64_t bad = 0;
  // With bad triangles left, the centre of the one with the most bad triangles
  // around it: where the surface is too thin or too sharp for the length.
  Eigen::Vector3d worst = Eigen::Vector3d::Zero();
};

// Evens out a manifold surface wound consistently and placed on `onto`, as an
// isotropic remesher does, `rounds` times: edges longer than 4/3 of their target
// are split (the new points put onto the surface), edges shorter than 4/5 of it
// collapsed where that keeps the topology, turns no triangle over or against the
// surface and leaves no longer edge, edges between triangles that lie flat
// together flipped towards six edges a vertex, and every vertex moved towards the
// centre of its neighbours within its tangent plane and back onto the surface (a
// border vertex along the border). The target is a length per triangle of the
// input surface, the edge length at first; where `bad_triangles` (ids of the
// outcome's triangles) finds any, it is halved on the input around them and the
// rounds run again, a few times at most, keeping the outcome with the fewest bad
// triangles (and telling where they gather). When `start` is the source itself,
// its creases stay: their vertices move and go only along them, and the corners
// where they meet or end stay put. Every step keeps the topology of
// `start`. `checkpoint` is called between steps and may throw; `progress` is
// given the share of the work done after each round.
EvenOutcome _even_out(const MeshBuffers& start, const RemeshTarget& onto, double edge_length, int rounds,
                      const std::function<IdArray(const MeshBuffers&)>& bad_triangles = {},
                      const std::function<void()>& checkpoint = {},
                      const std::function<void(double)>& progress = {});

}  // namespace tovrik
