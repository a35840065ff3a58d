#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include <vtkCellArray.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkIntArray.h>
#include <vtkPointData.h>
#include <vtkUnsignedCharArray.h>

#include "support/fixtures.h"
#include "support/remesh_shapes.h"
#include "tovrik/acvd.h"
#include "tovrik/booleans.h"
#include "tovrik/core/jobs.h"
#include "tovrik/core/selection.h"
#include "tovrik/decimate.h"
#include "tovrik/fill.h"
#include "tovrik/fill_internal.h"
#include "tovrik/geometry.h"
#include "tovrik/holes.h"
#include "tovrik/printcheck.h"
#include "tovrik/remesh.h"
#include "tovrik/remesh_internal.h"
#include "tovrik/corpus.h"
#include "tovrik/solidify.h"
#include "tovrik/surface_distance.h"
#include "tovrik/topology.h"

using namespace tovrik;
using namespace tovrik::testing;

namespace {

// The corpus case of that name, built (none when there is no such case).
Mesh corpus_mesh(const std::string& name) {
  for (const CaseEntry& entry : CASES)
    if (entry.name == name) return entry.build().mesh;
  return {};
}

// The area of an equilateral triangle of unit side, a hair more so that counts of
// exactly N triangles do not round down to N − 1.
constexpr double EQ = 0.4330127018922193 * (1.0 + 1e-12);

Mesh flipped_one(Mesh mesh) {
  MeshBuffers b = to_buffers(mesh);
  std::swap(b.triangles(0, 1), b.triangles(0, 2));
  return mesh_from_buffers(b);
}

// The place a refusal for a part too thin or too sharp names, if it names one.
std::optional<Eigen::Vector3d> named_place(const std::string& error) {
  const std::string named = "; the shape is too thin or too sharp for this length near (";
  const std::size_t at = error.find(named);
  Eigen::Vector3d place;
  if (at == std::string::npos ||
      std::sscanf(error.c_str() + at + named.size(), "%lf, %lf, %lf", &place[0], &place[1], &place[2]) != 3)
    return std::nullopt;
  return place;
}

}  // namespace

TEST(RemeshSizes, ClustersResultAndWorkingCounts) {
  struct Case {
    double area;
    std::int64_t cells, points;
    double length;
    std::int64_t clusters, triangles, working;
  };
  const std::vector<Case> cases = {
      // 100 result triangles, 50 clusters over 30 vertices: two levels of 1→4.
      {EQ * 100, 50, 30, 1.0, 50, 100, 800},
      // Fewer clusters than vertices but more than a quarter: one level, so that
      // every cluster has at least four vertices.
      {EQ * 100, 50, 60, 1.0, 50, 100, 200},
      // At most a quarter: the input itself is clustered.
      {EQ * 100, 50, 200, 1.0, 50, 100, 50},
      // A length so large that fewer than 4 clusters would be asked for.
      {EQ * 2, 7, 3, 1.0, 4, 2, 7 * 16},
      {EQ * 2, 7, 100, 1.0, 4, 2, 7},
      // Counts saturate instead of overflowing.
      {1.0, 10, 10, 1e-30, std::int64_t{1} << 62, std::int64_t{1} << 62, std::int64_t{1} << 62},
  };
  for (const Case& c : cases) {
    const RemeshSizes s = _sizes(c.area, c.cells, c.points, c.length);
    EXPECT_EQ(s.clusters, c.clusters) << c.area << " " << c.length;
    EXPECT_EQ(s.triangles, c.triangles) << c.area << " " << c.length;
    EXPECT_EQ(s.working, c.working) << c.area << " " << c.length;
  }
}

TEST(RemeshSizes, RefusalSuggestsTheShortestLengthThatFits) {
  struct Case {
    double area;
    std::int64_t cells, points;
    double length;
    std::string error;
  };
  const std::string head = "the edge length is too small: the result would have about ";
  const std::string mid = " triangles (at most 20,000,000 can be made); use an edge length of at least ";
  const std::vector<Case> cases = {
      // The result limit alone would pass at √2; eight subdivision levels of 1,000
      // triangles exceed the working limit there, so the length rises by 10 % steps
      // until seven levels suffice: √2 · 1.1^5.
      {EQ * 4e7, 1000, 1000, 1.0, head + "40,000,000" + mid + "2.28"},
      // Only the result limit (the patch remesher's call).
      {EQ * 4e7, 0, 1, 1.0, head + "40,000,000" + mid + "1.41"},
      {EQ * 4e7, 0, 1, 2.0, ""},
      // The result fits but the working copy does not.
      {EQ * 4e7, 1000, 1000, 2.0, head + "10,000,000" + mid + "2.28"},
      // No length brings an input of more than 50,000,000 triangles under the working
      // limit; the refusal still comes and names the length that needs no subdivision.
      {EQ * 1e6, 60'000'000, 30'000'000, 1.0, head + "1,000,000" + mid + "0.271"},
      {EQ * 1e6, 60'000'000, 1000, 1.0, head + "1,000,000" + mid + "46.5"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_size_error(c.area, c.cells, c.points, c.length), c.error) << c.area << " " << c.length;
}

TEST(RemeshTopology, SignatureOfFixtures) {
  // A seam split through a sheet: two charts whose coincident rows are no hole; in
  // space they are one sheet with one rim.
  MeshBuffers left = to_buffers(grid(2));
  MeshBuffers right = left;
  right.points.col(0).array() += 1.0;
  const Mesh seamed = mesh_from_buffers(joined({left, right}));
  struct Case {
    const char* name;
    Mesh mesh;
    Topology expected;
  };
  const std::vector<Case> cases = {
      {"closed cube", closed_cube(), {2, 0, 1, 0, true}},
      {"open cube", open_cube(), {1, 1, 1, 0, true}},
      {"two parts", two_parts(), {4, 0, 2, 0, true}},
      {"fin", fin(), {1, 1, 1, 1, false}},
      {"one triangle flipped", flipped_one(closed_cube()), {2, 0, 1, 0, false}},
      {"seamed sheet", seamed, {2, 1, 1, 0, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(Topology::of(c.mesh), c.expected) << c.name;
}

TEST(RemeshEdges, LengthsOfDistinctEdgesAndTheirSpread) {
  const Mesh cube = closed_cube(2.0);
  const Eigen::VectorXd all = edge_lengths(cube);
  ASSERT_EQ(all.size(), 18);
  EXPECT_EQ((all.array() == 2.0).count(), 12);
  EXPECT_EQ(((all.array() - 2.0 * std::sqrt(2.0)).abs() < 1e-12).count(), 6);
  // Two triangles sharing an edge: five distinct edges.
  const TriangleArray two = to_buffers(cube).triangles.topRows(2);
  EXPECT_EQ(edge_lengths(cube, two).size(), 5);

  const auto [mean, spread] = _edge_statistics(Eigen::Vector3d(1.0, 2.0, 3.0));
  EXPECT_DOUBLE_EQ(mean, 2.0);
  EXPECT_DOUBLE_EQ(spread, std::sqrt(2.0 / 3.0) / 2.0);
  EXPECT_EQ(_edge_statistics(Eigen::VectorXd()), std::make_pair(0.0, 0.0));
}

TEST(RemeshCarry, NearestVertexValuesWithTheirTypes) {
  Mesh source = grid(1);  // corners (0,0), (1,0), (0,1), (1,1) in some order
  const vtkIdType n = source->GetNumberOfPoints();
  auto ids = vtkSmartPointer<vtkIntArray>::New();
  ids->SetName("id");
  auto rgba = vtkSmartPointer<vtkUnsignedCharArray>::New();
  rgba->SetName("RGBA");
  rgba->SetNumberOfComponents(4);
  auto uv = vtkSmartPointer<vtkFloatArray>::New();
  uv->SetName("uv");
  uv->SetNumberOfComponents(2);
  for (vtkIdType i = 0; i < n; ++i) {
    ids->InsertNextValue(static_cast<int>(100 + i));
    const unsigned char c = static_cast<unsigned char>(10 * i);
    rgba->InsertNextTuple4(c, c, c, 255);
    const double* p = source->GetPoint(i);
    uv->InsertNextTuple2(p[0], p[1]);
  }
  source->GetPointData()->AddArray(ids);
  source->GetPointData()->SetScalars(rgba);
  source->GetPointData()->AddArray(uv);
  source->GetPointData()->SetActiveTCoords("uv");

  // Target points near each source corner, in reverse order.
  PointArray near(n, 3);
  for (vtkIdType i = 0; i < n; ++i) {
    const double* p = source->GetPoint(n - 1 - i);
    near.row(i) << 0.9 * p[0] + 0.05, 0.9 * p[1] + 0.05, 0.01;
  }
  Mesh target = mesh_from_buffers(near, TriangleArray(0, 3));
  _carry_point_data(source, target);
  vtkPointData* out = target->GetPointData();
  ASSERT_NE(vtkIntArray::SafeDownCast(out->GetArray("id")), nullptr);
  ASSERT_NE(vtkUnsignedCharArray::SafeDownCast(out->GetScalars()), nullptr);
  ASSERT_NE(vtkFloatArray::SafeDownCast(out->GetTCoords()), nullptr);
  for (vtkIdType i = 0; i < n; ++i) {
    EXPECT_EQ(out->GetArray("id")->GetComponent(i, 0), 100 + (n - 1 - i));
    EXPECT_EQ(out->GetScalars()->GetComponent(i, 0), 10 * (n - 1 - i));
    EXPECT_EQ(out->GetTCoords()->GetComponent(i, 1), source->GetPoint(n - 1 - i)[1]);
  }

  Mesh bare = mesh_from_buffers(near, TriangleArray(0, 3));
  _carry_point_data(grid(1), bare);
  EXPECT_EQ(bare->GetPointData()->GetNumberOfArrays(), 0);
}

namespace {

// The icosahedron subdivided `levels` times with every vertex pushed onto the
// sphere: 20 · 4^levels triangles of nearly equal size, facing outward.
Mesh icosphere(int levels, double radius = 1.0) {
  const double t = (1.0 + std::sqrt(5.0)) / 2.0;
  const PointArray corners = points_of({{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0},
                                        {0, -1, t}, {0, 1, t}, {0, -1, -t}, {0, 1, -t},
                                        {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}});
  const TriangleArray faces = table({{0, 11, 5}, {0, 5, 1}, {0, 1, 7}, {0, 7, 10}, {0, 10, 11},
                                     {1, 5, 9}, {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                     {3, 9, 4}, {3, 4, 2}, {3, 2, 6}, {3, 6, 8}, {3, 8, 9},
                                     {4, 9, 5}, {2, 4, 11}, {6, 2, 10}, {8, 6, 7}, {9, 8, 1}});
  MeshBuffers b = subdivide_midpoints(corners, faces, levels);
  b.points.rowwise().normalize();
  b.points *= radius;
  return mesh_from_buffers(b);
}

double mean_edge(vtkPolyData* mesh) { return edge_lengths(mesh).mean(); }

// A torus of `rings` × `sides` quads split into triangles, facing outward.
Mesh torus(int rings, int sides, double big = 1.0, double small = 0.35) {
  PointArray p(rings * sides, 3);
  TriangleArray f(2 * rings * sides, 3);
  const double tau = 2.0 * std::acos(-1.0);
  for (int i = 0; i < rings; ++i)
    for (int j = 0; j < sides; ++j) {
      const double u = tau * i / rings, v = tau * j / sides;
      p.row(i * sides + j) << (big + small * std::cos(v)) * std::cos(u), (big + small * std::cos(v)) * std::sin(u),
          small * std::sin(v);
      const int a = i * sides + j, b = ((i + 1) % rings) * sides + j, c = ((i + 1) % rings) * sides + (j + 1) % sides,
                d = i * sides + (j + 1) % sides;
      f.row(2 * (i * sides + j)) << a, b, c;
      f.row(2 * (i * sides + j) + 1) << a, c, d;
    }
  return mesh_from_buffers(p, f);
}

// A flat disk of radius 1 at Z = 0 from rings of points, facing +Z.
Mesh disk(int rings) {
  std::vector<std::array<double, 3>> pts = {{0, 0, 0}};
  std::vector<std::array<std::int64_t, 3>> tris;
  const double tau = 2.0 * std::acos(-1.0);
  std::int64_t previous_start = 0, previous_count = 1;
  for (int r = 1; r <= rings; ++r) {
    const std::int64_t count = 6 * r, start = static_cast<std::int64_t>(pts.size());
    for (std::int64_t k = 0; k < count; ++k) {
      const double a = tau * static_cast<double>(k) / static_cast<double>(count);
      pts.push_back({static_cast<double>(r) / rings * std::cos(a), static_cast<double>(r) / rings * std::sin(a), 0.0});
    }
    // Join each point of this ring to the nearest ones of the previous ring.
    for (std::int64_t k = 0; k < count; ++k) {
      const std::int64_t here = start + k, next = start + (k + 1) % count;
      const std::int64_t below = previous_start + (k * previous_count / count) % previous_count;
      const std::int64_t below_next = previous_start + ((k + 1) * previous_count / count) % previous_count;
      tris.push_back({here, next, below_next});
      if (below != below_next || previous_count == 1) {
        if (below != below_next) tris.push_back({here, below_next, below});
      }
    }
    previous_start = start;
    previous_count = count;
  }
  MeshBuffers b;
  b.points.resize(static_cast<Eigen::Index>(pts.size()), 3);
  for (std::size_t i = 0; i < pts.size(); ++i) b.points.row(static_cast<Eigen::Index>(i)) << pts[i][0], pts[i][1], pts[i][2];
  b.triangles.resize(static_cast<Eigen::Index>(tris.size()), 3);
  for (std::size_t i = 0; i < tris.size(); ++i)
    b.triangles.row(static_cast<Eigen::Index>(i)) << tris[i][0], tris[i][1], tris[i][2];
  // Wind every triangle to face +Z.
  for (Eigen::Index t = 0; t < b.triangles.rows(); ++t) {
    const Eigen::Vector3d a = b.points.row(b.triangles(t, 0)), c1 = b.points.row(b.triangles(t, 1)),
                          c2 = b.points.row(b.triangles(t, 2));
    if ((c1 - a).cross(c2 - a).z() < 0) std::swap(b.triangles(t, 1), b.triangles(t, 2));
  }
  return mesh_from_buffers(b);
}

// The sphere cut open along the meridian at X > 0, Y = 0: the vertices there are
// split into two coincident copies, each side with its own texture coordinates, as
// textured files store them.
Mesh seamed_sphere(int levels) {
  MeshBuffers b = to_buffers(icosphere(levels));
  const double tau = 2.0 * std::acos(-1.0);
  const Eigen::Index n = b.points.rows();
  std::vector<Eigen::Index> twin(static_cast<std::size_t>(n), -1);
  std::vector<Eigen::Vector3d> extra;
  for (Eigen::Index t = 0; t < b.triangles.rows(); ++t) {
    // Triangles touching the seam from the side Y < 0 use the copies.
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    for (int s = 0; s < 3; ++s) centre += b.points.row(b.triangles(t, s)).transpose() / 3.0;
    if (!(centre.y() < 0 && centre.x() > 0)) continue;
    for (int s = 0; s < 3; ++s) {
      const Eigen::Index v = b.triangles(t, s);
      const Eigen::Vector3d p = b.points.row(v);
      if (std::abs(p.y()) > 1e-12 || p.x() <= 1e-12) continue;
      if (twin[v] < 0) {
        twin[v] = n + static_cast<Eigen::Index>(extra.size());
        extra.push_back(p);
      }
      b.triangles(t, s) = twin[v];
    }
  }
  PointArray all(n + static_cast<Eigen::Index>(extra.size()), 3);
  all.topRows(n) = b.points;
  for (std::size_t i = 0; i < extra.size(); ++i) all.row(n + static_cast<Eigen::Index>(i)) = extra[i].transpose();
  Mesh mesh = mesh_from_buffers(all, b.triangles);
  auto uv = vtkSmartPointer<vtkFloatArray>::New();
  uv->SetName("uv");
  uv->SetNumberOfComponents(2);
  for (Eigen::Index v = 0; v < all.rows(); ++v) {
    double u = std::atan2(all(v, 1), all(v, 0)) / tau;
    if (u < 0) u += 1.0;
    if (v >= n) u = 1.0;  // the copies close the chart at u = 1
    uv->InsertNextTuple2(u, 0.5 + std::asin(std::clamp(all(v, 2), -1.0, 1.0)) / tau * 2.0);
  }
  mesh->GetPointData()->AddArray(uv);
  mesh->GetPointData()->SetActiveTCoords("uv");
  return mesh;
}

// A CAD-like part: a 20 × 20 × `height` box with a round hole of radius 4 through
// it, its flat faces made of long thin triangles from the hole's rim out to the box's
// sides (each ray of 48 from the centre meets the rim and the sides; the box corners
// lie on rays), and the walls of the sides and of the hole of one quad per ray.
// Closed, outward-facing, genus 1.
Mesh box_with_hole(double height = 6.0) {
  constexpr int rays = 48;
  const double tau = 2.0 * std::acos(-1.0);
  MeshBuffers b;
  b.points.resize(4 * rays, 3);
  for (int i = 0; i < rays; ++i) {
    const double a = tau * i / rays, c = std::cos(a), d = std::sin(a);
    const double reach = 10.0 / std::max(std::abs(c), std::abs(d));
    for (int level = 0; level < 2; ++level) {
      const double z = height * level;
      b.points.row(4 * i + 2 * level) << 4.0 * c, 4.0 * d, z;          // rim
      b.points.row(4 * i + 2 * level + 1) << reach * c, reach * d, z;  // side
    }
  }
  std::vector<std::array<std::int64_t, 3>> tris;
  auto quad = [&](std::int64_t p, std::int64_t q, std::int64_t r, std::int64_t s) {
    tris.push_back({p, q, r});
    tris.push_back({p, r, s});
  };
  for (int i = 0; i < rays; ++i) {
    const std::int64_t j = (i + 1) % rays;
    auto rim = [](std::int64_t k, int level) { return 4 * k + 2 * level; };
    auto side = [](std::int64_t k, int level) { return 4 * k + 2 * level + 1; };
    quad(rim(i, 1), side(i, 1), side(j, 1), rim(j, 1));  // top, facing +Z
    quad(rim(i, 0), rim(j, 0), side(j, 0), side(i, 0));  // bottom, facing −Z
    quad(side(i, 0), side(j, 0), side(j, 1), side(i, 1));  // outer wall, facing out
    quad(rim(i, 0), rim(i, 1), rim(j, 1), rim(j, 0));      // hole wall, facing the axis
  }
  b.triangles.resize(static_cast<Eigen::Index>(tris.size()), 3);
  for (std::size_t t = 0; t < tris.size(); ++t) b.triangles.row(static_cast<Eigen::Index>(t)) << tris[t][0], tris[t][1], tris[t][2];
  return mesh_from_buffers(b);
}

double area_of(vtkPolyData* mesh) {
  const MeshBuffers b = to_buffers(mesh);
  return surface_area(b.points, b.triangles);
}

// The distance from p to the nearest open edge of the mesh.
double distance_to_border(vtkPolyData* mesh, const Eigen::Vector3d& p) {
  const MeshBuffers b = to_buffers(mesh);
  const EdgeArray rim = edge_stats(b.triangles, b.points.rows()).boundary;
  double best = std::numeric_limits<double>::infinity();
  for (Eigen::Index e = 0; e < rim.rows(); ++e) {
    const Eigen::Vector3d a = b.points.row(rim(e, 0)), d = b.points.row(rim(e, 1)) - b.points.row(rim(e, 0));
    const double t = std::clamp((p - a).dot(d) / d.squaredNorm(), 0.0, 1.0);
    best = std::min(best, (a + t * d - p).norm());
  }
  return best;
}

}  // namespace

TEST(Remesh, ClosedSurfacesKeepTopologyShapeAndWinding) {
  const Mesh sphere = icosphere(3);
  const double l = mean_edge(sphere);
  struct Case {
    const char* name;
    Mesh mesh;
    double length;
  };
  const std::vector<Case> cases = {
      {"sphere at its mean edge", sphere, l},
      {"sphere, coarser", sphere, 2.0 * l},
      {"sphere, finer (subdivided first)", sphere, 0.5 * l},
      {"torus", torus(48, 16), 0.15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Topology before = Topology::of(c.mesh);
    const RemeshResult r = remesh(c.mesh, c.length);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.triangles_before, c.mesh->GetNumberOfPolys());
    EXPECT_EQ(r.triangles_after, r.mesh->GetNumberOfPolys());
    EXPECT_EQ(Topology::of(r.mesh), before);
    EXPECT_NEAR(r.edge_mean / c.length, 1.0, 0.15);
    EXPECT_LT(r.edge_spread, 0.35);
    EXPECT_GT(r.max_deviation, 0.0);
    EXPECT_LT(r.max_deviation, 0.25 * c.length);
    EXPECT_LE(r.mean_deviation, r.max_deviation);
    // Winding as the input's: the enclosed volume stays positive and close.
    EXPECT_NEAR(signed_volume(r.mesh) / signed_volume(c.mesh), 1.0, 0.05);
  }
}

TEST(Remesh, OpenDiskKeepsItsRimOnTheBorder) {
  const Mesh flat = disk(12);
  const RemeshResult r = remesh(flat, 0.12);
  ASSERT_TRUE(r.ok()) << r.error;
  const MeshBuffers out = to_buffers(r.mesh);
  const EdgeArray rim = edge_stats(out.triangles, out.points.rows()).boundary;
  ASSERT_GT(rim.rows(), 0);
  for (Eigen::Index e = 0; e < rim.rows(); ++e)
    for (int s = 0; s < 2; ++s)
      EXPECT_LT(distance_to_border(flat, out.points.row(rim(e, s)).transpose()), 1e-9);
  // The rim does not shrink: the area stays within the polygon's.
  EXPECT_NEAR(area_of(r.mesh) / area_of(flat), 1.0, 0.02);
  for (Eigen::Index t = 0; t < out.triangles.rows(); ++t) {
    const Eigen::Vector3d a = out.points.row(out.triangles(t, 0)), b = out.points.row(out.triangles(t, 1)),
                          c = out.points.row(out.triangles(t, 2));
    EXPECT_GT((b - a).cross(c - a).z(), 0.0);
  }
}

TEST(Remesh, PartsAreKeptAndTooFewClustersAreRefused) {
  // Two spheres apart stay two parts.
  MeshBuffers a = to_buffers(icosphere(3)), b = a;
  b.points.col(0).array() += 3.0;
  const Mesh pair = mesh_from_buffers(joined({a, b}));
  const RemeshResult kept = remesh(pair, 1.5 * mean_edge(pair));
  ASSERT_TRUE(kept.ok()) << kept.error;
  EXPECT_EQ(Topology::of(kept.mesh).parts, 2);

  // Fewer clusters than a torus needs: 4 are asked for, and the clusters that wrap
  // around the ring are split until the ring keeps its hole, so the result is the
  // coarsest one of the torus's topology rather than a refusal.
  const Mesh ring = torus(24, 8);
  const RemeshResult coarse = remesh(ring, 50.0);
  ASSERT_TRUE(coarse.ok()) << coarse.error;
  EXPECT_EQ(Topology::of(coarse.mesh), Topology::of(ring));
  EXPECT_TRUE(closed_and_consistent(coarse.mesh));
  EXPECT_LT(coarse.mesh->GetNumberOfPoints(), ring->GetNumberOfPoints());
}

TEST(Remesh, TooSmallALengthIsRefusedWithTheInputUntouched) {
  const Mesh sphere = icosphere(2);
  const RemeshResult r = remesh(sphere, 1e-5);
  EXPECT_EQ(r.error.rfind("the edge length is too small: the result would have about ", 0), 0u) << r.error;
  EXPECT_NE(r.error.find("use an edge length of at least "), std::string::npos);
  EXPECT_NE(r.mesh.Get(), sphere.Get());
  EXPECT_EQ(r.mesh->GetNumberOfPoints(), sphere->GetNumberOfPoints());
  EXPECT_EQ(r.triangles_before, sphere->GetNumberOfPolys());
  EXPECT_EQ(r.triangles_after, sphere->GetNumberOfPolys());
  EXPECT_EQ(r.edge_mean, 0.0);

  for (const double bad : {0.0, -1.0, std::nan("")})
    EXPECT_THROW(
        {
          try {
            remesh(sphere, bad);
          } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Edge length must be positive and the mesh non-empty");
            throw;
          }
        },
        std::invalid_argument);
  EXPECT_THROW(remesh(empty_mesh(), 1.0), std::invalid_argument);
}

TEST(Remesh, TexturedSphereWithASplitSeamRemeshes) {
  const Mesh textured = seamed_sphere(3);
  ASSERT_GT(textured->GetNumberOfPoints(), icosphere(3)->GetNumberOfPoints());
  const RemeshResult r = remesh(textured, mean_edge(textured));
  ASSERT_TRUE(r.ok()) << r.error;
  // One closed surface: no crack where the seam was.
  EXPECT_TRUE(closed_and_consistent(r.mesh));
  vtkDataArray* uv = r.mesh->GetPointData()->GetTCoords();
  ASSERT_NE(uv, nullptr);
  EXPECT_EQ(std::string(uv->GetName()), "uv");
  EXPECT_EQ(uv->GetNumberOfTuples(), r.mesh->GetNumberOfPoints());
}

TEST(Remesh, FarFromTheOriginGivesTheSameResultShifted) {
  const Mesh here = icosphere(3);
  MeshBuffers b = to_buffers(here);
  const Eigen::RowVector3d offset(1e4, -2e4, 5e3);
  b.points.rowwise() += offset;
  const Mesh there = mesh_from_buffers(b);
  const double l = 1.3 * mean_edge(here);
  const RemeshResult near = remesh(here, l), far = remesh(there, l);
  ASSERT_TRUE(near.ok() && far.ok());
  const MeshBuffers p = to_buffers(near.mesh), q = to_buffers(far.mesh);
  // Rounding of the far coordinates may break a few ties differently: the same
  // shape with nearly the same triangles.
  EXPECT_NEAR(static_cast<double>(q.triangles.rows()) / static_cast<double>(p.triangles.rows()), 1.0, 0.02);
  EXPECT_NEAR(far.edge_mean / near.edge_mean, 1.0, 0.01);
  EXPECT_EQ(Topology::of(far.mesh), Topology::of(near.mesh));
  const Mesh back = mesh_from_buffers(q.points.rowwise() - offset, q.triangles);
  EXPECT_LT(deviation(near.mesh, back).first, 0.1 * l);
}

TEST(Remesh, QuadsAreTriangulatedAndTheInputIsNeverChanged) {
  const Mesh quads = mesh_from_buffers(to_buffers(torus(32, 12)));
  // Rebuild as quads: every pair of triangles (a, b, c), (a, c, d) is one quad.
  const MeshBuffers tb = to_buffers(quads);
  auto cells = vtkSmartPointer<vtkCellArray>::New();
  for (Eigen::Index t = 0; t < tb.triangles.rows(); t += 2) {
    const vtkIdType quad[4] = {tb.triangles(t, 0), tb.triangles(t, 1), tb.triangles(t, 2), tb.triangles(t + 1, 2)};
    cells->InsertNextCell(4, quad);
  }
  quads->SetPolys(cells);
  const vtkIdType before = quads->GetNumberOfCells();
  const RemeshResult r = remesh(quads, 0.2);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.triangles_before, 2 * before);
  EXPECT_EQ(quads->GetNumberOfCells(), before);
}

TEST(Remesh, ProgressAndCancellationThroughTheContext) {
  const Mesh sphere = icosphere(3);
  {
    Job job(1, "Remesh", {}, {}, {});
    JobContext context(job);
    const RemeshResult r = remesh(sphere, mean_edge(sphere), &context);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(job.message(), "evening out the triangles");
    EXPECT_DOUBLE_EQ(job.progress(), 0.9);
  }
  Job job(2, "Remesh", {}, {}, {});
  JobContext context(job);
  job.cancel();
  EXPECT_THROW(remesh(sphere, mean_edge(sphere), &context), JobCancelled);
}

TEST(Remesh, TexturedScanFromAFileRemeshes) {
  // The cow's texture charts are split at their seams into 13 regions by vertex id;
  // in space it is one part.
  const auto path = data_file("spot.obj");
  if (!path) GTEST_SKIP() << "no shared test data";
  const Mesh cow = load_surface(*path);
  ASSERT_EQ(face_region_labels(cow).maxCoeff() + 1, 13);
  ASSERT_EQ(Topology::of(cow).parts, 1);
  const double l = 2.0 * mean_edge(cow);
  const RemeshResult r = remesh(cow, l);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_NEAR(r.edge_mean / l, 1.0, 0.1);
  EXPECT_LT(r.edge_spread, 0.35);
  EXPECT_TRUE(closed_and_consistent(r.mesh));
  EXPECT_GT(signed_volume(r.mesh), 0.0);
  ASSERT_NE(r.mesh->GetPointData()->GetTCoords(), nullptr);
}

TEST(Remesh, NoisySphereAtItsMeanEdgeIsPlacedOnTheNoisyInput) {
  // A sphere with radial noise of ±0.7 edge lengths, at its own mean edge.
  MeshBuffers b = to_buffers(sphere(24));
  std::mt19937 random(2);
  std::uniform_real_distribution<double> off(-1.0, 1.0);
  const double spacing = edge_lengths(b.points, b.triangles).mean();
  for (Eigen::Index i = 0; i < b.points.rows(); ++i) b.points.row(i) *= 1.0 + 0.7 * spacing * off(random);
  const Eigen::RowVector3d centre = 0.5 * (b.points.colwise().minCoeff() + b.points.colwise().maxCoeff());
  b.points.rowwise() -= centre;
  const double l = edge_lengths(b.points, b.triangles).mean();

  const SurfaceDistance surface(b.points, b.triangles);

  // Every vertex of the result lies on the noisy input (where the noise folds it,
  // the triangles follow its folds): one closed sphere again.
  const Mesh noisy = mesh_from_buffers(b);
  const RemeshResult r = remesh(noisy, l);
  ASSERT_TRUE(r.ok()) << r.error;
  const MeshBuffers out = to_buffers(r.mesh);
  EXPECT_LT(surface.distances(out.points, false).maxCoeff(), 1e-9);
  EXPECT_GT(r.max_deviation, 0.0);
  EXPECT_TRUE(closed_and_consistent(r.mesh));
  EXPECT_EQ(Topology::of(r.mesh), Topology::of(noisy));
  EXPECT_GT(signed_volume(r.mesh), 0.0);
}

TEST(Remesh, ClosedSolidsAtTheirMeanEdgeGiveOneClosedPartOfTheSameGenus) {
  // The CAD-like box and a scan of the corpus made solid (coarsely, to stay quick),
  // each at its own mean edge.
  const Mesh scan = many_holes().mesh;
  const double voxel = spacing_for(scan, 60);
  double widest = 0.0;
  for (const Hole& hole : find_holes(scan)) widest = std::max(widest, hole.diameter);
  const Mesh solid = make_solid(scan, voxel, std::max(1.2 * widest, 2.0 * voxel)).mesh;
  struct Case {
    const char* name;
    Mesh mesh;
    std::int64_t euler;
  };
  const std::vector<Case> cases = {
      {"box with a round hole", box_with_hole(), 0},
      {"made-solid scan", solid, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(closed_and_consistent(c.mesh));
    ASSERT_EQ(Topology::of(c.mesh).euler, c.euler);
    const double l = mean_edge(c.mesh);
    const RemeshResult r = remesh(c.mesh, l);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(closed_and_consistent(r.mesh));
    const Topology after = Topology::of(r.mesh);
    EXPECT_EQ(after.parts, 1);
    EXPECT_EQ(after.euler, c.euler);
    EXPECT_GT(signed_volume(r.mesh), 0.0);
    EXPECT_NEAR(r.edge_mean / l, 1.0, 0.2);
    EXPECT_LT(r.max_deviation, l);
  }
}

TEST(Remesh, ThinPlatesOfLongSliversGiveAClosedPartWithoutFoldsOrCrossings) {
  // Flat faces of long slivers beside walls thinner than the length: the clusters
  // line up along the slivers and the rims, and their own triangles overturn in the
  // flat faces and fold over the rims until edges are flipped.
  struct Case {
    const char* name;
    double height, length;
  };
  const std::vector<Case> cases = {
      {"plate 0.4 thick at length 0.45", 0.4, 0.45},
      {"plate 0.6 thick at length 0.8", 0.6, 0.8},
      {"plate 1 thick at length 1", 1.0, 1.0},
      {"plate 1 thick at length 1.5", 1.0, 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mesh plate = box_with_hole(c.height);
    const RemeshResult r = remesh(plate, c.length);
    ASSERT_TRUE(r.ok()) << r.error;
    const MeshBuffers b = to_buffers(r.mesh);
    EXPECT_TRUE(closed_and_consistent(r.mesh));
    EXPECT_EQ(Topology::of(r.mesh), Topology::of(plate));
    EXPECT_FALSE(_folded(b.points, b.triangles));
    EXPECT_EQ(self_intersections(b.points, b.triangles).size(), 0);
    EXPECT_GT(signed_volume(r.mesh), 0.0);
    EXPECT_LT(r.max_deviation, c.length);
  }
}

TEST(Remesh, ASurfaceThatAlreadyCrossesItselfMayCrossAfterwardsOnlyWhereItDid) {
  // Two balls through each other, one mesh: the result crosses itself where the
  // input does, and is kept. Beside them, a cup with a wall thinner than the length:
  // a result whose two sides of that wall cross is refused, as for the cup alone,
  // although the input crosses itself elsewhere.
  const Mesh cup = made_solid(thin_cup());
  const MeshBuffers cup_buffers = to_buffers(cup);
  const double l = mean_edge(cup);
  const Eigen::Vector3d lo = cup_buffers.points.colwise().minCoeff().transpose();
  const Eigen::Vector3d hi = cup_buffers.points.colwise().maxCoeff().transpose();
  const double radius = 0.2 * (hi - lo).norm();
  MeshBuffers a = to_buffers(icosphere(4)), b;
  a.points *= radius;
  a.points.rowwise() += (Eigen::Vector3d(hi.x() + 2.0 * radius, 0.5 * (lo.y() + hi.y()), 0.5 * (lo.z() + hi.z()))).transpose();
  b = a;
  b.points.col(0).array() += radius;
  const MeshBuffers balls = joined({a, b});
  ASSERT_GT(self_intersections(balls.points, balls.triangles).size(), 0);
  const Mesh both = mesh_from_buffers(joined({balls, cup_buffers}));

  // Each result is kept with its crossings on the balls alone, or refused with a
  // place on the cup.
  struct Case {
    const char* name;
    const Mesh mesh;
    double length;
  };
  const std::vector<Case> cases = {{"two balls", mesh_from_buffers(balls), l},
                                   {"two balls and the cup", both, l},
                                   {"two balls and the cup at twice the length", both, 2.0 * l}};
  const SurfaceDistance on_balls(balls.points, balls.triangles), on_cup(cup_buffers.points, cup_buffers.triangles);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RemeshResult r = remesh(c.mesh, c.length);
    if (!r.ok()) {
      const std::optional<Eigen::Vector3d> place = named_place(r.error);
      ASSERT_TRUE(place) << r.error;
      EXPECT_LT(on_cup.distance(*place), 2.0 * c.length);
      continue;
    }
    EXPECT_EQ(Topology::of(r.mesh), Topology::of(c.mesh));
    const MeshBuffers out = to_buffers(r.mesh);
    const IdArray crossing = self_intersections(out.points, out.triangles);
    EXPECT_GT(crossing.size(), 0);
    for (Eigen::Index i = 0; i < crossing.size(); ++i)
      for (int k = 0; k < 3; ++k)
        EXPECT_LT(on_balls.distance(out.points.row(out.triangles(crossing[i], k)).transpose()), c.length);
  }
}

TEST(Remesh, ATubeThinnerThanTheLengthIsClusteredFinerThereInsteadOfRefused) {
  // Rings whose tube is thinner than the length: every patch of that size wraps
  // around the tube, so the clusters there are split until each is a disk, down to
  // the surface's own vertices if need be, and the ring keeps its hole.
  struct Case {
    int sides;
    double radius;
  };
  for (const Case& c : {Case{6, 0.03}, Case{8, 0.05}}) {
    SCOPED_TRACE(c.sides);
    const Mesh ring = torus(60, c.sides, 1.0, c.radius);
    const RemeshResult r = remesh(ring, 0.1);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(closed_and_consistent(r.mesh));
    EXPECT_EQ(Topology::of(r.mesh), Topology::of(ring));
    const MeshBuffers out = to_buffers(r.mesh);
    EXPECT_EQ(self_intersections(out.points, out.triangles).size(), 0);
    EXPECT_GT(signed_volume(r.mesh), 0.0);
  }
}


TEST(Remesh, EveryClusteringOfAManifoldEndsInSimplePatches) {
  // Clusters far wider than a tube, or far too few for a handle: the mending splits
  // what fails until every cluster is a disk with one fan, so the cluster mesh is a
  // closed manifold of the input's Euler characteristic at any count.
  struct Case {
    const char* name;
    Mesh mesh;
    std::int64_t clusters;
  };
  const std::vector<Case> cases = {
      {"thin ring, 4 clusters", torus(60, 4, 1.0, 0.02), 4},
      {"thin ring, 40 clusters", torus(60, 4, 1.0, 0.02), 40},
      {"thin ring of 3 sides, 30 clusters", torus(60, 3, 1.0, 0.02), 30},
      {"torus, 4 clusters", torus(24, 8), 4},
      {"sphere, 4 clusters", icosphere(3), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MeshBuffers b = to_buffers(c.mesh);
    const AcvdResult r = acvd_remesh(b.points, b.triangles, c.clusters, 4 * b.triangles.rows());
    EXPECT_EQ(r.unresolved, 0);
    const EdgeStats stats = edge_stats(r.mesh.triangles, r.mesh.points.rows());
    EXPECT_EQ(stats.boundary.rows(), 0);
    EXPECT_EQ(stats.non_manifold, 0);
    EXPECT_TRUE(stats.consistent);
    EXPECT_EQ(Topology::of(r.mesh.points, r.mesh.triangles).euler, Topology::of(c.mesh).euler);
  }
}

TEST(Remesh, AReducedCadSolidOfLongSliversIsClusteredIntoSimplePatches) {
  // A cube cut by a sphere, made solid and reduced as the Make solid panel does: its
  // flat faces are long slivers beside bands of tiny triangles along the edges, so
  // clusters there can end up inside one or two neighbours. Splitting such a cluster
  // gives halves that lie inside them again, round after round; merging it mends
  // the clustering, at every cluster count the remesh asks for here.
  const Mesh cad = corpus_mesh("cad_cube_sphere");
  ASSERT_TRUE(cad);
  // The panel's defaults for a closed input: gaps of two voxels, rounded to two
  // digits, and about 20,000 triangles.
  const double voxel = spacing_for(cad);
  char gap[32];
  std::snprintf(gap, sizeof gap, "%.1e", 2.0 * voxel);
  const Mesh solid = make_solid(cad, voxel, std::strtod(gap, nullptr), true, 20000).mesh;
  const MeshBuffers b = to_buffers(solid);
  ASSERT_TRUE(closed_and_consistent(solid));
  const double l = mean_edge(solid);
  const double area = surface_area(b.points, b.triangles);
  // The cluster count of the sizes, then the count corrected by the mean edge of its
  // cluster mesh, as the remesh asks for them.
  std::int64_t clusters = _sizes(area, b.triangles.rows(), b.points.rows(), l).clusters;
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(clusters);
    const int levels = _subdivision_levels(clusters, b.points.rows());
    const AcvdResult r = acvd_remesh(b.points, b.triangles, clusters, _working_budget(b.triangles.rows(), clusters, levels));
    EXPECT_EQ(r.unresolved, 0);
    const EdgeStats stats = edge_stats(r.mesh.triangles, r.mesh.points.rows());
    EXPECT_EQ(stats.boundary.rows(), 0);
    EXPECT_EQ(stats.non_manifold, 0);
    EXPECT_EQ(Topology::of(r.mesh.points, r.mesh.triangles).euler, 2);
    const double ratio = edge_lengths(r.mesh.points, r.mesh.triangles).mean() / l;
    clusters = static_cast<std::int64_t>(static_cast<double>(clusters) * ratio * ratio);
  }
  // The whole remesh: one closed part of the same genus that does not cross itself,
  // its strips of clusters along the edges evened out (their spread is near 0.7).
  const RemeshResult r = remesh(solid, l);
  ASSERT_TRUE(r.ok()) << r.error;
  const MeshBuffers out = to_buffers(r.mesh);
  EXPECT_TRUE(closed_and_consistent(r.mesh));
  EXPECT_EQ(Topology::of(r.mesh), Topology::of(solid));
  EXPECT_EQ(self_intersections(out.points, out.triangles).size(), 0);
  EXPECT_GT(signed_volume(r.mesh), 0.0);
  EXPECT_LT(r.edge_spread, 0.4);
}

namespace {

// One closed part of the solid's genus, consistently wound outward, that does not
// cross itself.
void expect_one_closed_part_like(const RemeshResult& r, vtkPolyData* solid) {
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(closed_and_consistent(r.mesh));
  const Topology after = Topology::of(r.mesh);
  EXPECT_EQ(after.parts, 1);
  EXPECT_EQ(after, Topology::of(solid));
  const MeshBuffers out = to_buffers(r.mesh);
  EXPECT_EQ(self_intersections(out.points, out.triangles).size(), 0);
  EXPECT_GT(signed_volume(r.mesh), 0.0);
}

}  // namespace

TEST(Remesh, TheTwoRimsOfAPlateThinnerThanTheLengthStandStaggeredAndKeepTheSpreadEven) {
  // A 0.5 plate at its mean edge (about 4.7): the rim vertices of the top and of the
  // bottom face stood one above the other, joined by 32 edges of 0.5 (spread 0.275).
  // Staggered, only the four corners' own upright edges and a few near them stay
  // that short, and the rim stays where it is; the same with the plate turned off
  // the axes, where its faces' normals are no longer exact.
  for (const double angle : {0.0, 0.7}) {
    SCOPED_TRACE(angle);
    MeshBuffers b = to_buffers(thin_plate());
    const Eigen::Matrix3d turn =
        Eigen::AngleAxisd(angle, Eigen::Vector3d(1.0, 2.0, 3.0).normalized()).toRotationMatrix();
    b.points = (b.points * turn.transpose()).eval();
    b.points.rowwise() += Eigen::RowVector3d(100.0, -50.0, 7.0);
    const Mesh plate = mesh_from_buffers(b.points, b.triangles);
    const double l = mean_edge(plate);
    const RemeshResult r = remesh(plate, l);
    ASSERT_NO_FATAL_FAILURE(expect_one_closed_part_like(r, plate));
    EXPECT_LT(r.max_deviation, 0.01 * l);
    EXPECT_LE(r.edge_spread, 0.25);
    const Eigen::VectorXd lengths = edge_lengths(r.mesh);
    const auto as_short_as_the_band = (lengths.array() < 2.0 * PLATE_THICKNESS).count();
    EXPECT_GE(as_short_as_the_band, 4);
    EXPECT_LE(as_short_as_the_band, 8);
  }
}

TEST(Remesh, TheClassicCowMadeSolidRemeshesIntoOneClosedPart) {
  // Horns, ears and a tail thinner than a cluster at these lengths.
  const auto path = data_file("cow.obj");
  if (!path) GTEST_SKIP() << "no shared test data";
  const Mesh solid = made_solid(load_surface(*path));
  ASSERT_TRUE(closed_and_consistent(solid));
  ASSERT_EQ(Topology::of(solid).parts, 1);
  const double l = mean_edge(solid);
  for (const double factor : {1.0, 0.5}) {
    SCOPED_TRACE(factor);
    const RemeshResult r = remesh(solid, factor * l);
    expect_one_closed_part_like(r, solid);
    EXPECT_LT(r.edge_spread, 0.25);
    EXPECT_LT(r.max_deviation, 2.0 * factor * l);
    EXPECT_NEAR(signed_volume(r.mesh), signed_volume(solid), 0.01 * signed_volume(solid));
    // The result is a solid the next tool takes: joined with a ball through its
    // body, it gives one closed part.
    const MeshBuffers body = to_buffers(solid);
    const Eigen::RowVector3d low = body.points.colwise().minCoeff(), high = body.points.colwise().maxCoeff();
    MeshBuffers placed = to_buffers(sphere(32, 0.2 * (high - low).norm()));
    placed.points.rowwise() += 0.5 * (low + high);
    const BooleanResult joined = boolean(r.mesh, placed, Operation::UNION);
    ASSERT_FALSE(joined.empty);
    EXPECT_TRUE(closed_and_consistent(joined.mesh));
    EXPECT_EQ(Topology::of(joined.mesh).parts, 1);
    EXPECT_GT(joined.volume, signed_volume(r.mesh));
  }
}

TEST(Remesh, ABodyWithHornsThinnerThanTheLengthKeepsThemAsOneClosedPart) {
  // A ball with two horns and a tail, each a spheroid 0.1 across pushed into the
  // ball, joined by Make solid, remeshed at twice the horns' width.
  std::vector<MeshBuffers> pieces = {to_buffers(sphere(24, 1.0))};
  const std::vector<Eigen::Vector3d> tips = {{0.5, 0.3, 1.6}, {-0.5, 0.3, 1.6}, {0.0, -1.8, -0.3}};
  for (const Eigen::Vector3d& tip : tips) {
    MeshBuffers horn = to_buffers(sphere(16, 1.0));
    const Eigen::Vector3d base = 0.8 * tip.normalized();
    const Eigen::Vector3d axis = (tip - base).normalized(), side = axis.unitOrthogonal(), up = axis.cross(side);
    const double half = 0.5 * (tip - base).norm() + 0.1;
    for (Eigen::Index v = 0; v < horn.points.rows(); ++v) {
      const Eigen::Vector3d p = horn.points.row(v);
      horn.points.row(v) = (0.5 * (tip + base) + half * p.z() * axis + 0.05 * p.x() * side + 0.05 * p.y() * up).transpose();
    }
    pieces.push_back(std::move(horn));
  }
  const Mesh body = made_solid(mesh_from_buffers(joined(pieces)), 120);
  ASSERT_TRUE(closed_and_consistent(body));
  ASSERT_EQ(Topology::of(body).euler, 2);
  const RemeshResult r = remesh(body, 0.2);
  expect_one_closed_part_like(r, body);
  // The horns are still there: the result reaches out to each tip.
  const MeshBuffers out = to_buffers(r.mesh);
  for (const Eigen::Vector3d& tip : tips) {
    double nearest = std::numeric_limits<double>::infinity();
    for (Eigen::Index v = 0; v < out.points.rows(); ++v)
      nearest = std::min(nearest, (out.points.row(v).transpose() - tip).norm());
    EXPECT_LT(nearest, 0.2);
  }
}

TEST(Remesh, TheRawClassicCowRemeshesWithItsPinchSplit) {
  // Closed, with one vertex where two sheets of the surface meet: the surface is
  // split there, as Clean up splits it, and the result keeps the split surface's
  // parts and holes. The scan folds sharply in places (and crosses itself there);
  // the triangles around those folds still come out at the length, so the edges
  // stay even at twice the mean edge too.
  const auto path = data_file("cow.obj");
  if (!path) GTEST_SKIP() << "no shared test data";
  const Mesh cow = load_surface(*path);
  const MeshBuffers b = to_buffers(cow);
  const PinchSplit split = split_pinched_vertices(b.triangles, b.points.rows());
  ASSERT_EQ(split.origin.size(), b.points.rows() + 1);
  const Topology unpinched = Topology::of(split_points(split, b.points), split.faces);
  const double l = mean_edge(cow);
  for (const double factor : {0.5, 1.0, 2.0}) {
    SCOPED_TRACE(factor);
    const RemeshResult r = remesh(cow, factor * l);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(Topology::of(r.mesh), unpinched);
    EXPECT_GT(signed_volume(r.mesh), 0.0);
    EXPECT_LE(r.edge_spread, 0.25);
  }
}

TEST(Remesh, ANonManifoldOrInconsistentlyWoundSurfaceIsSentToCleanUp) {
  struct Case {
    const char* name;
    Mesh mesh;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"fin on an edge of two triangles", fin(),
       "the surface has edges shared by more than two triangles, which a remesh cannot follow; run Clean up first"},
      {"one triangle turned over", flipped_one(icosphere(2)),
       "the surface's triangles are not wound consistently, so its sides cannot be told apart; run Clean up first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RemeshResult r = remesh(c.mesh, mean_edge(c.mesh));
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(same_mesh(r.mesh, c.mesh));
    EXPECT_EQ(r.triangles_before, c.mesh->GetNumberOfPolys());
  }
}

TEST(Remesh, AnOpenScanKeepsItsHoles) {
  // The bunny as scanned, with the holes in its base, at its mean edge.
  const auto path = data_file("stanford-bunny.obj");
  if (!path) GTEST_SKIP() << "no shared test data";
  const Mesh bunny = load_surface(*path);
  const Topology before = Topology::of(bunny);
  ASSERT_GT(before.holes, 0);
  const RemeshResult r = remesh(bunny, mean_edge(bunny));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(Topology::of(r.mesh), before);
  EXPECT_LT(r.edge_spread, 0.25);
}

TEST(Remesh, AThinCupRemeshesAtItsMeanEdgeAndSaysWhereItIsTooThinAtTwice) {
  // A wall thinner than the length round a wide opening, made solid. At its mean
  // edge the wall comes out finer where it must and the result neither folds nor
  // crosses itself; at twice that, no refining undoes the crossings of the two sides
  // of the wall, and the refusal names a place on the cup.
  const Mesh cup = made_solid(thin_cup());
  ASSERT_TRUE(closed_and_consistent(cup));
  const double l = mean_edge(cup);
  const RemeshResult r = remesh(cup, l);
  expect_one_closed_part_like(r, cup);
  const MeshBuffers out = to_buffers(r.mesh);
  EXPECT_FALSE(_folded(out.points, out.triangles));

  const RemeshResult coarse = remesh(cup, 2.0 * l);
  ASSERT_FALSE(coarse.ok());
  EXPECT_EQ(coarse.error.rfind("the result would ", 0), 0u) << coarse.error;
  const std::optional<Eigen::Vector3d> place = named_place(coarse.error);
  ASSERT_TRUE(place) << coarse.error;
  const MeshBuffers b = to_buffers(cup);
  EXPECT_LT(SurfaceDistance(b.points, b.triangles).distance(*place), 2.0 * l);
  EXPECT_NE(coarse.error.find("; try a smaller edge length"), std::string::npos);
}

TEST(Remesh, ACadPartKeepsItsSharpEdgesAndCorners) {
  // The box with a round hole at lengths finer and coarser than its own edges: the
  // box's edges and the hole's rims are creases, so the corners stay where they are
  // and the result follows the edges instead of rounding them off.
  const Mesh part = box_with_hole(6.0);
  for (const double length : {0.5, 1.5}) {
    SCOPED_TRACE(length);
    const RemeshResult r = remesh(part, length);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(closed_and_consistent(r.mesh));
    EXPECT_EQ(Topology::of(r.mesh), Topology::of(part));
    EXPECT_LT(r.max_deviation, 0.05 * length);
    EXPECT_LT(r.edge_spread, 0.3);
    const MeshBuffers out = to_buffers(r.mesh);
    for (const double x : {-10.0, 10.0})
      for (const double y : {-10.0, 10.0})
        for (const double z : {0.0, 6.0}) {
          double nearest = std::numeric_limits<double>::infinity();
          for (Eigen::Index v = 0; v < out.points.rows(); ++v)
            nearest = std::min(nearest, (out.points.row(v).transpose() - Eigen::Vector3d(x, y, z)).norm());
          EXPECT_LT(nearest, 1e-9) << x << " " << y << " " << z;
        }
  }
}

TEST(Remesh, AnOpenRimKeepsItsOutline) {
  // A scan cut flat, whose rim has the teeth of the triangles the cut removed: the
  // tips of the teeth stay, so the input's rim lies on the result at any length.
  const Mesh cut = corpus_mesh("planar_hole");
  ASSERT_TRUE(cut);
  const double l = mean_edge(cut);
  for (const double factor : {0.5, 2.0}) {
    SCOPED_TRACE(factor);
    const RemeshResult r = remesh(cut, factor * l);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(Topology::of(r.mesh), Topology::of(cut));
    EXPECT_LT(r.max_deviation, 0.25 * factor * l);
  }
}

TEST(RemeshEvening, SplitsReachEveryLongEdgeOfAnOpenSurface) {
  // An open disk at a quarter of its edge length: every edge is split down to the
  // length, the border ones and those beside the border too, in one round.
  const MeshBuffers flat = to_buffers(disk(12));
  const double l = 0.25 * edge_lengths(flat.points, flat.triangles).mean();
  const RemeshTarget onto(flat);
  const EvenOutcome even = _even_out(flat, onto, l, 1);
  EXPECT_LT(edge_lengths(even.mesh.points, even.mesh.triangles).maxCoeff(), 2.0 * l);
  EXPECT_EQ(Topology::of(even.mesh.points, even.mesh.triangles), Topology::of(flat.points, flat.triangles));
  EXPECT_EQ(edge_stats(even.mesh.triangles, even.mesh.points.rows()).non_manifold, 0);
}
