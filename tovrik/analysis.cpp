/*
 * Measures a mesh step by step and words the result: analyze_mesh fills a MeshReport from the
 * topology helpers' edge, area and region results, and summary formats the stored counts without
 * seeing the mesh, so a default report reads as zeros and "yes".
 */
#include "tovrik/analysis.h"

#include "tovrik/core/selection.h"
#include "tovrik/numbers.h"
#include "tovrik/topology.h"

namespace tovrik {

std::string MeshReport::summary() const {
  return "Vertices: " + format_count(vertices) + "\n" +
         "Triangles: " + format_count(triangles) + "\n" +
         "Connected regions: " + format_count(regions) + "\n" +
         "Open (boundary) edges: " + format_count(boundary_edges) + "\n" +
         "Non-manifold edges: " + format_count(non_manifold_edges) + "\n" +
         "Degenerate (zero-area) triangles: " + format_count(degenerate_triangles) + "\n" +
         "Closed and manifold: " + (watertight() ? "yes" : "no");
}

MeshReport analyze_mesh(JobContext& context, const MeshBuffers& mesh) {
  MeshReport report;
  const std::int64_t n = mesh.points.rows();
  report.vertices = n;
  report.triangles = mesh.triangles.rows();

  context.progress(0.05, "Counting edges");
  const EdgeStats edges = edge_stats(mesh.triangles, n);
  // One row per boundary edge, so the row count is the total: a lone triangle gives 3 and is not
  // watertight.
  report.boundary_edges = edges.boundary.rows();
  report.non_manifold_edges = edges.non_manifold;

  context.progress(0.4, "Checking triangle areas");
  report.degenerate_triangles = degenerate_faces(mesh.points, mesh.triangles).count();

  context.progress(0.6, "Finding connected regions");
  // Labels run from 0 without gaps over the regions that hold a triangle, so the
  // count is one more than the largest; unused vertices form no region.
  const IdArray labels = face_region_labels(mesh.triangles, n);
  // Eigen's maxCoeff needs at least one coefficient, so a mesh without triangles takes the 0
  // branch; labels 0, 0, 1 give 1 + 1 = 2 regions.
  report.regions = labels.size() ? labels.maxCoeff() + 1 : 0;

  context.progress(1.0, "Done");
  return report;
}

}  // namespace tovrik
