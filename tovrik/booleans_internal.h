#pragma once
// The Boolean unit's own steps, declared for its source, its tests and the two units
// that reuse one of them (the fix of self-intersections reads kernel results with
// their source labels; the solid scans' table labels parts). The unit's interface
// is booleans.h; the notation is the same.
#include <memory>

#include "tovrik/booleans.h"

namespace tovrik {

class PointTree;

// ---- inputs and solids -------------------------------------------------------------

struct PlacedSolid {
  // The input's welded surface, placed (the surface itself without a transform).
  Surface surface;
  SolidCheck check;
};

// The checked input placed by the optional object-to-world transform (winding
// reversed under a mirror); raises BooleanInputError(name, problems) when not ok.
PlacedSolid _placed(const SolidInput& mesh, const std::optional<Eigen::Matrix4d>& transform,
                    const std::string& name);
// One kernel solid marked as an original, parts merged first when the check says so.
kernel::Manifold _build(const PointArray& points, const TriangleArray& faces,
                        const SolidCheck& check, const std::string& name);
kernel::Manifold _build(const Surface& surface, const SolidCheck& check, const std::string& name);
// Part analysis of a closed, oriented mesh; none for fewer than two parts or more
// than MAX_PART_PAIRS box-overlapping pairs.
std::optional<PartAnalysis> _parts(const PointArray& points, const TriangleArray& faces);
std::optional<PartAnalysis> _parts(const Surface& surface);
std::vector<std::string> _part_problems(const PartAnalysis& parts);
kernel::Manifold _merged(const PointArray& points, const TriangleArray& faces,
                         const PartAnalysis& parts, const std::string& name);
// Per triangle its part (joined through shared vertices), and the number of parts.
std::pair<IdArray, std::int64_t> _part_labels(const TriangleArray& faces, std::int64_t n);
// One outward-facing kernel solid per part, or none where the kernel refuses it.
std::vector<std::optional<kernel::Manifold>> _part_solids(const PointArray& points,
                                                          const TriangleArray& faces,
                                                          const IdArray& labels,
                                                          const Eigen::VectorXd& volumes);

// from_manifold, with per triangle the position of its original id in original_ids
// (−1 where it is not among them).
std::pair<Mesh, Labels> _from_manifold(const kernel::Manifold& solid,
                                       const std::optional<Eigen::Matrix4d>& transform,
                                       const std::vector<std::int64_t>& original_ids = {});

// ---- the steps of a Boolean --------------------------------------------------------

PointArray _snap(const PointArray& points_b, const PointArray& points_a, double tolerance);
struct Solids {
  kernel::Manifold a, b;
  double size = 0.0;
  // The tree of A's placed vertices that the snap searched; none when not built.
  std::shared_ptr<const PointTree> a_tree;
};
Solids _solids(const SolidInput& mesh_a, const SolidInput& mesh_b,
               const std::optional<Eigen::Matrix4d>& transform_a,
               const std::optional<Eigen::Matrix4d>& transform_b, const std::string& name_a,
               const std::string& name_b);
std::vector<std::string> _warnings(const kernel::Manifold& result, double size,
                                   std::int64_t crossing = 0);
// The triangles near the seam (SEAM_RINGS rings of vertices around it) that cross
// or overlap another triangle of that band sharing no vertex with it, ascending.
IdArray _crossing_near_seam(const PointArray& points, const TriangleArray& faces,
                            const Labels& source);
struct CrossingCleanup {
  Mesh mesh;
  Labels source;
  std::int64_t crossing = 0;  // crossing triangles left (the first count found)
};
// Collapses the short edges around seam crossings (up to CROSSING_ROUNDS rounds);
// the cleaned mesh is kept only when no crossing is left and the volume moved by at
// most CROSSING_VOLUME, otherwise the mesh comes back as it was, with the count.
CrossingCleanup _without_crossings(vtkPolyData* mesh, const Labels& source);
// Triangles from B that lie on A's surface, facing as A's there, credited to A (0).
Labels _credit_shared_surface(vtkPolyData* mesh, const Labels& source, vtkPolyData* mesh_a);
double _size(const PointArray& points);
double _volume(const PointArray& points, const TriangleArray& faces);

}  // namespace tovrik
