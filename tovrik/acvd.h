#pragma once
// Uniform surface clustering by approximated centroidal Voronoi diagrams (ACVD).
//
// The surface's vertices are grouped into connected clusters of about equal area
// that are as round as possible, then one point per cluster and one triangle per
// place where three clusters meet give a mesh of evenly sized triangles. Clusters
// need several vertices each to take a good shape, so a coarse surface is first
// subdivided (every triangle split into four at its edge midpoints, as often as
// asked).
//
// Clustering, in order: every vertex gets a mass of a third of the area of its
// triangles; seeds are placed along a space-filling order of each connected part so
// that each seed stands for an equal share of the part's area; clusters grow from
// their seeds over the edges in rounds, each new vertex joining the lightest cluster
// next to it; then vertices on cluster borders move to a neighbouring cluster while
// that lowers the energy Σ mass · |position − cluster centroid|². A move never splits
// a cluster, never closes a ring in one, and never takes a cluster's last vertex, so
// clusters keep the shape class they have.
//
// The cluster mesh is a valid surface of the input's topology only when every
// cluster is one disk whose neighbours each meet it along one stretch of border. So
// the clustering is mended before it is returned: each cluster is checked (one
// connected piece, Euler characteristic 1, and the triangles of the cluster mesh
// around its point forming one fan: a closed ring inside the surface, an open one
// at an open border); pieces cut off from their cluster become clusters of their own
// when large enough and otherwise join the neighbour they share most edges with;
// other failing clusters are split in two, or merged into a neighbour when small
// or when they meet the others at fewer than three triangles of the cluster mesh
// (such a cluster lies inside one or two neighbours, as the halves of a split would
// again); the energy is then lowered again on the changed clusters and their
// neighbours, and the checks repeated, a few rounds. What still fails then is
// refined by splits alone: a cluster in pieces gives each piece a cluster of its own,
// a failing cluster is split in two (across its bend when its normals spread, as
// where it wraps around a part thinner than a cluster), and a failing cluster of one
// vertex has its neighbours split; the energy is lowered again over the refined
// region (twice at most) and the checks repeated. Nothing is merged in these rounds,
// so they end: at worst every vertex of a region is a cluster of its own, whose
// cluster mesh there is the surface itself. So on a manifold surface every cluster
// ends a disk with one fan, and the cluster mesh has the surface's topology, finer
// only where the surface is narrower than a cluster. Clusters around vertices on
// edges of more than two triangles are not judged (the surface itself is not a disk
// there). What still fails is counted in `unresolved`.
//
// Last, where two clusters of the cluster mesh fold against each other and the
// surface turns sharply between them (a horn, a tail or a fin narrower than a
// cluster), both are split and the clustering refined again, a few rounds at most,
// so that such a part is drawn with smaller triangles instead of folding; folds on
// a surface that does not turn there (noise) are left to the caller.
//
// The cluster mesh has, as the point of each cluster, the point of the cluster's own
// part of the surface nearest its feature point (so a thin wall's two sides never
// swap their points): the point that lies closest to the planes of the cluster's
// triangles, nearest the centroid where they leave it free, so that a cluster across
// a sharp edge or a thin wall's rim keeps its point on the edge. And one triangle per input triangle whose three corners lie in
// three different clusters, in that triangle's winding, each set of three clusters
// once.
//
// Notation: n points (n×3 doubles), m triangles (m×3 vertex ids) as in topology.h.
// Everything is deterministic: the same input gives the same output bit for bit,
// whatever the number of threads (moves are chosen in parallel from the state at the
// start of a pass and applied in a fixed order). The border moves, the growth and the
// checks spread over all cores. Pure functions; ids outside the points are an
// out-of-range error, and more than 2^31 − 1 points or triangles an invalid-value
// error.
#include <cstdint>
#include <functional>
#include <string>

#include "tovrik/mesh.h"
#include "tovrik/topology.h"

namespace tovrik {

// What the clusterer is called where the program names it.
inline const std::string ACVD_NAME = "built-in ACVD clustering";

// The most passes of border moves in one minimisation.
inline constexpr int ACVD_MAX_PASSES = 60;
// The most rounds of checking and mending a clustering (a refinement by splits
// counts as one, however many splits it takes).
inline constexpr int ACVD_MEND_ROUNDS = 24;

// Each level splits every triangle into four through its edge midpoints; `levels`
// levels at once cut every triangle into a grid of f² triangles, f = 2^levels, whose
// points are the original vertices (same ids, same positions), then for each
// distinct undirected edge in ascending edge-key order its f − 1 inner points from
// the lower id to the higher, then for each triangle its inner points. Triangle t
// becomes t·f² … t·f² + f² − 1, wound as t is (for one level: (a, ab, ca),
// (ab, bc, ca), (ab, b, bc), (ca, bc, c)). Edges used by more than two triangles are
// split once, so non-manifold input stays joined.
MeshBuffers subdivide_midpoints(const PointArray& points, const TriangleArray& faces, int levels);

// Splits every edge longer than `longest` until none is, pass after pass while the
// triangles stay within `max_triangles`: a triangle with all three edges split into
// four at their midpoints, one with fewer by longest-edge bisection, so the triangles
// stay joined edge to edge and wound as before. The points keep their ids and
// positions; the new midpoints follow them.
MeshBuffers split_long_edges(const PointArray& points, const TriangleArray& faces, double longest,
                             std::int64_t max_triangles);

struct Clustering {
  // Per vertex its cluster 0 … clusters−1; −1 for a vertex no triangle uses.
  IdArray labels;
  std::int64_t clusters = 0;
  // Mass-weighted centroid of each cluster.
  PointArray centroids;
  // The point of each cluster in the cluster mesh: the nearest point to its feature
  // point (above) on the triangles whose corners all lie in the cluster (on those
  // that touch it when there are none).
  PointArray sites;
  // Passes of border moves run and vertices moved in all.
  int passes = 0;
  std::int64_t moves = 0;
  // Rounds of mending run, and the clusters split, created from cut-off pieces and
  // merged away on the way.
  int mend_rounds = 0;
  std::int64_t splits = 0;
  std::int64_t merges = 0;
  // Clusters that the mending could not make one disk with a single fan of
  // triangles (0 when the cluster mesh is a valid surface wherever it is judged;
  // on a manifold surface always 0).
  std::int64_t unresolved = 0;
  // The mending by merges and splits needed more clusters than it may add, so the
  // refinement by splits alone finished it.
  bool short_of_clusters = false;
};

// Clusters the used vertices into about min(clusters, used vertices) connected
// clusters (at least one per connected part; mending may add or remove a few) and
// mends the clustering as above. `checkpoint` is called between passes and rounds
// and may throw to stop the work (a job's cancellation).
Clustering cluster_vertices(const PointArray& points, const TriangleArray& faces, std::int64_t clusters,
                            const std::function<void()>& checkpoint = {});

// The mesh of a clustering: points are the sites of the clusters that some triangle
// uses, in ascending cluster order.
MeshBuffers cluster_mesh(const TriangleArray& faces, const Clustering& clustering);

struct AcvdResult {
  MeshBuffers mesh;
  // Clusters of the final clustering, and those the mending left failing.
  std::int64_t clusters = 0;
  std::int64_t unresolved = 0;
  // As in Clustering.
  bool short_of_clusters = false;
  // Triangles of the surface that was clustered (after splitting).
  std::int64_t working = 0;
};

// Splits every edge longer than 3/4 of the cluster spacing √(area / (√3/2 ·
// clusters)) (a triangle with all three edges split into four at their midpoints,
// one with fewer by longest-edge bisection, pass after pass while the triangles stay
// within `max_triangles`), so that every cluster gets several vertices, also where
// large triangles lie beside fine ones; then clusters and builds the cluster mesh.
AcvdResult acvd_remesh(const PointArray& points, const TriangleArray& faces, std::int64_t clusters,
                       std::int64_t max_triangles, const std::function<void()>& checkpoint = {});

}  // namespace tovrik
