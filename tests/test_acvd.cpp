#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <vector>

#include "support/fixtures.h"
#include "tovrik/acvd.h"
#include "tovrik/topology.h"
#include "tovrik/union_find.h"

using namespace tovrik;
using namespace tovrik::testing;

namespace {

// Per cluster, whether its vertices are joined through edges inside the cluster.
bool clusters_connected(const TriangleArray& faces, const Clustering& c) {
  const std::int64_t n = c.labels.size();
  UnionFind pieces(n);
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    for (int s = 0; s < 3; ++s) {
      const std::int64_t a = faces(t, s), b = faces(t, (s + 1) % 3);
      if (c.labels[a] == c.labels[b]) pieces.unite(a, b);
    }
  std::vector<std::int64_t> root(static_cast<std::size_t>(c.clusters), -1);
  for (std::int64_t v = 0; v < n; ++v) {
    if (c.labels[v] < 0) continue;
    std::int64_t& r = root[c.labels[v]];
    if (r < 0) r = pieces.find(v);
    if (r != pieces.find(v)) return false;
  }
  return true;
}

}  // namespace

TEST(AcvdSubdivide, SplitsEveryTriangleIntoFourAtSharedMidpoints) {
  struct Case {
    const char* name;
    Mesh mesh;
    int levels;
    std::int64_t points, triangles;
  };
  const std::vector<Case> cases = {
      // 8 + 18 edges; then 26 + 72 edges (each level: 3 per triangle over 2).
      {"closed cube", closed_cube(), 1, 26, 48},
      {"closed cube twice", closed_cube(), 2, 98, 192},
      // The fin's shared edge gets one midpoint: 5 + 7 points.
      {"fin", fin(), 1, 12, 12},
      {"no levels", open_cube(), 0, 8, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MeshBuffers in = to_buffers(c.mesh);
    const MeshBuffers out = subdivide_midpoints(in.points, in.triangles, c.levels);
    EXPECT_EQ(out.points.rows(), c.points);
    EXPECT_EQ(out.triangles.rows(), c.triangles);
    // The old points keep their ids and positions; the area and the topology stay.
    EXPECT_EQ(out.points.topRows(in.points.rows()), in.points);
    EXPECT_NEAR(surface_area(out.points, out.triangles), surface_area(in.points, in.triangles), 1e-12);
    const EdgeStats before = edge_stats(in.triangles, in.points.rows());
    const EdgeStats after = edge_stats(out.triangles, out.points.rows());
    EXPECT_EQ(after.non_manifold, before.non_manifold << (c.levels));
    EXPECT_EQ(after.consistent, before.consistent);
  }
  // A corner of the first triangle, the midpoint and the winding of its first child.
  const MeshBuffers in = to_buffers(closed_cube());
  const MeshBuffers out = subdivide_midpoints(in.points, in.triangles, 1);
  const Eigen::RowVector3d a = in.points.row(in.triangles(0, 0)), b = in.points.row(in.triangles(0, 1));
  EXPECT_EQ(out.triangles(0, 0), in.triangles(0, 0));
  EXPECT_EQ(out.points.row(out.triangles(0, 1)), 0.5 * (a + b));
}

TEST(AcvdClustering, BalancedConnectedAndDeterministic) {
  const MeshBuffers g = to_buffers(grid(40));  // 3,200 triangles, 1,681 vertices
  for (const std::int64_t wanted : {20, 200}) {
    SCOPED_TRACE(wanted);
    const Clustering c = cluster_vertices(g.points, g.triangles, wanted);
    EXPECT_EQ(c.clusters, wanted);
    EXPECT_EQ((c.labels.array() < 0).count(), 0);
    EXPECT_EQ(c.labels.maxCoeff(), wanted - 1);
    EXPECT_TRUE(clusters_connected(g.triangles, c));
    EXPECT_GT(c.moves, 0);
    // Equal shares of the area: vertex counts within a factor of 2 of the mean
    // (the grid's vertices carry nearly equal masses).
    std::vector<std::int64_t> count(static_cast<std::size_t>(wanted), 0);
    for (Eigen::Index v = 0; v < c.labels.size(); ++v) ++count[c.labels[v]];
    const double mean = static_cast<double>(g.points.rows()) / static_cast<double>(wanted);
    EXPECT_GT(*std::min_element(count.begin(), count.end()), 0.5 * mean);
    EXPECT_LT(*std::max_element(count.begin(), count.end()), 2.0 * mean);
    // The same input gives the same clusters.
    const Clustering again = cluster_vertices(g.points, g.triangles, wanted);
    EXPECT_EQ(again.labels, c.labels);
    EXPECT_EQ(again.centroids, c.centroids);
  }
  // More clusters than vertices: one per used vertex; an unused vertex gets none.
  MeshBuffers tiny = to_buffers(grid(1));
  tiny.points.conservativeResize(tiny.points.rows() + 1, 3);
  tiny.points.row(tiny.points.rows() - 1) << 9, 9, 9;
  const Clustering all = cluster_vertices(tiny.points, tiny.triangles, 100);
  EXPECT_EQ(all.clusters, 4);
  EXPECT_EQ(all.labels[tiny.points.rows() - 1], -1);
}

TEST(AcvdClustering, EveryPartGetsItsOwnClusters) {
  const MeshBuffers two = to_buffers(two_parts());
  const Clustering c = cluster_vertices(two.points, two.triangles, 4);
  // Four asked for over two cubes of equal area: each still gets six.
  std::set<std::int64_t> first, second;
  for (Eigen::Index v = 0; v < c.labels.size(); ++v) (two.points(v, 0) < 2 ? first : second).insert(c.labels[v]);
  EXPECT_EQ(first.size(), 6u);
  EXPECT_EQ(second.size(), 6u);
  for (const std::int64_t l : first) EXPECT_EQ(second.count(l), 0u);
}

TEST(AcvdClustering, SitesOfClustersAcrossACreaseLieOnIt) {
  // A finely gridded cube of side 2 about the origin: a cluster that covers a fair
  // share of two faces has its point on their shared edge (two coordinates at ±1),
  // one that lies on a single face has it on that face.
  std::vector<double> ticks;
  for (int i = 0; i <= 16; ++i) ticks.push_back(-1.0 + i / 8.0);
  const MeshBuffers cube = to_buffers(gridded_box(ticks, ticks, ticks));
  const Clustering c = cluster_vertices(cube.points, cube.triangles, 60);
  ASSERT_GT(c.clusters, 0);
  int on_two_faces = 0;
  for (std::int64_t k = 0; k < c.clusters; ++k) {
    // Members per face (a vertex on an edge counts for both faces).
    std::array<int, 6> per_face{};
    int members = 0;
    for (Eigen::Index v = 0; v < c.labels.size(); ++v) {
      if (c.labels[v] != k) continue;
      ++members;
      for (int axis = 0; axis < 3; ++axis) {
        if (cube.points(v, axis) == -1.0) ++per_face[2 * axis];
        if (cube.points(v, axis) == 1.0) ++per_face[2 * axis + 1];
      }
    }
    std::vector<int> faces;
    for (int f = 0; f < 6; ++f)
      if (per_face[f] >= members / 4) faces.push_back(f);
    const Eigen::Vector3d site = c.sites.row(k);
    SCOPED_TRACE(k);
    for (const int f : faces) EXPECT_NEAR(std::abs(site[f / 2]), 1.0, 1e-9);
    if (faces.size() == 2 && faces[0] / 2 != faces[1] / 2) ++on_two_faces;
  }
  EXPECT_GT(on_two_faces, 0);
}

TEST(AcvdClusterMesh, OneTrianglePerMeetingOfThreeClustersEachOnce) {
  // A strip of four triangles over six vertices.
  const TriangleArray faces = table({{0, 1, 2}, {1, 3, 2}, {2, 3, 4}, {3, 5, 4}});
  struct Case {
    const char* name;
    std::vector<std::int64_t> labels;
    std::vector<std::array<std::int64_t, 3>> triangles;
  };
  const std::vector<Case> cases = {
      // Every vertex its own cluster: the triangles themselves.
      {"identity", {0, 1, 2, 3, 4, 5}, {{0, 1, 2}, {1, 3, 2}, {2, 3, 4}, {3, 5, 4}}},
      // Clusters {0,1}, {2}, {3}, {4,5}: triangles 1 and 2 remain.
      {"two merged", {0, 0, 1, 2, 3, 3}, {{0, 2, 1}, {1, 2, 3}}},
      // Triangles 0 and 2 span the same three clusters: the first is kept.
      {"duplicate", {0, 1, 2, 0, 1, 1}, {{0, 1, 2}}},
      // An unused cluster gets no point: ids are compacted.
      {"gap", {0, 0, 0, 2, 2, 3}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clustering clustering;
    clustering.labels = Eigen::Map<const IdArray>(c.labels.data(), static_cast<Eigen::Index>(c.labels.size()));
    clustering.clusters = clustering.labels.maxCoeff() + 1;
    clustering.sites = PointArray::Zero(clustering.clusters, 3);
    for (std::int64_t k = 0; k < clustering.clusters; ++k) clustering.sites(k, 0) = static_cast<double>(k);
    const MeshBuffers out = cluster_mesh(faces, clustering);
    ASSERT_EQ(out.triangles.rows(), static_cast<Eigen::Index>(c.triangles.size()));
    for (std::size_t t = 0; t < c.triangles.size(); ++t)
      for (int s = 0; s < 3; ++s) EXPECT_EQ(out.triangles(static_cast<Eigen::Index>(t), s), c.triangles[t][s]);
  }
  Clustering gap;
  gap.labels = (IdArray(6) << 0, 1, 1, 3, 2, 2).finished();
  gap.clusters = 4;
  gap.sites = PointArray::Zero(4, 3);
  gap.sites.col(0) << 0, 1, 2, 3;
  const MeshBuffers out = cluster_mesh(faces, gap);
  // Only triangle 2 spans three clusters (1, 3, 2); cluster 0 is left out and the
  // others are renumbered in ascending order with their sites.
  ASSERT_EQ(out.points.rows(), 3);
  EXPECT_EQ(out.points.col(0), Eigen::Vector3d(1, 2, 3));
  ASSERT_EQ(out.triangles.rows(), 1);
  EXPECT_EQ(out.triangles.row(0), Eigen::RowVector3<std::int64_t>(0, 2, 1));
}

TEST(AcvdRemesh, ClosedSurfaceGivesAClosedMeshOfAboutTheClusterCount) {
  const MeshBuffers ball = to_buffers(sphere(24));
  const MeshBuffers out = acvd_remesh(ball.points, ball.triangles, 300, 16 * ball.triangles.rows()).mesh;
  EXPECT_NEAR(static_cast<double>(out.points.rows()), 300.0, 3.0);
  const EdgeStats stats = edge_stats(out.triangles, out.points.rows());
  EXPECT_EQ(stats.boundary.rows(), 0);
  EXPECT_EQ(stats.non_manifold, 0);
  // Euler characteristic 2 of a sphere.
  EXPECT_EQ(out.points.rows() - out.triangles.rows() / 2, 2);
  // The cluster points stay where the clustering put them: inside the sphere.
  EXPECT_LT(out.points.rowwise().norm().maxCoeff(), 1.0);
}
