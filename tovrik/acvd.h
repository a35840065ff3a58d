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
// their seeds over the edges, the lightest cluster always taking the next vertex;
// then vertices on cluster borders move to a neighbouring cluster while that lowers
// the energy Σ mass · |position − cluster centroid|² (a cluster never gives up its
// last vertex); finally every cluster keeps only its heaviest connected piece and
// the other pieces join the neighbouring cluster they share most edges with.
//
// The cluster mesh has the mass-weighted centroid of each cluster as its point (not
// moved onto the surface: callers project it) and one triangle per input triangle
// whose three corners lie in three different clusters, in that triangle's winding,
// each set of three clusters once.
//
// Notation: n points (n×3 doubles), m triangles (m×3 vertex ids) as in topology.h.
// Everything is deterministic: the same input gives the same output bit for bit,
// whatever the number of threads. Pure functions; ids outside the points are an
// out-of-range error.
#include <cstdint>
#include <functional>
#include <string>

#include "tovrik/mesh.h"
#include "tovrik/topology.h"

namespace tovrik {

// What the clusterer is called where the program names it.
inline const std::string ACVD_NAME = "built-in ACVD clustering";

// The most passes of border moves before the clustering stops improving.
inline constexpr int ACVD_MAX_PASSES = 60;

// Each level splits every triangle into four through its edge midpoints (one new
// vertex per distinct undirected edge, appended after the existing vertices in
// ascending edge-key order); triangle t becomes 4t … 4t+3. Edges used by more than
// two triangles are split once, so non-manifold input stays joined.
MeshBuffers subdivide_midpoints(const PointArray& points, const TriangleArray& faces, int levels);

struct Clustering {
  // Per vertex its cluster 0 … clusters−1; −1 for a vertex no triangle uses.
  IdArray labels;
  std::int64_t clusters = 0;
  // Mass-weighted centroid of each cluster.
  PointArray centroids;
  // Passes of border moves run and vertices moved in all.
  int passes = 0;
  std::int64_t moves = 0;
};

// Clusters the used vertices into min(clusters, used vertices) connected clusters
// (at least one per connected part). `checkpoint` is called between passes and may
// throw to stop the work (a job's cancellation).
Clustering cluster_vertices(const PointArray& points, const TriangleArray& faces, std::int64_t clusters,
                            const std::function<void()>& checkpoint = {});

// The mesh of a clustering: points are the centroids of the clusters that some
// triangle uses, in ascending cluster order.
MeshBuffers cluster_mesh(const TriangleArray& faces, const Clustering& clustering);

// Subdivides `levels` times, clusters and builds the cluster mesh.
MeshBuffers acvd_remesh(const PointArray& points, const TriangleArray& faces, std::int64_t clusters, int levels,
                        const std::function<void()>& checkpoint = {});

}  // namespace tovrik
