/*
 * Tests the reduced copies of large meshes used for previews: when one is needed, how the
 * clustering builds it, how the cache keeps it and how a job runs on it. The clustering is held
 * against VTK's own quadric clustering and against brute-force colour means. A preview job takes
 * the copy from the cache under a key, building and storing it first if it is absent, then hands
 * it to the compute function. Several tests compare mesh pointers, not contents, to show that a
 * copy was reused rather than rebuilt.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>

#include <vtkCellData.h>
#include <vtkPointData.h>
#include <vtkFloatArray.h>
#include <vtkQuadricClustering.h>
#include <vtkUnsignedCharArray.h>

#include "support/fixtures.h"
#include "tovrik/corpus.h"
#include "tovrik/lod.h"
#include "tovrik/smooth.h"

using namespace tovrik;
using tovrik::testing::sphere;

namespace {

// Records what a job function tells its context; cancels on request.
struct RecordingContext {
  std::vector<std::string> messages;
  bool cancel = false;
  void progress(double, const std::string& message) {
    // Throws before recording, so a cancelled step leaves no message behind.
    if (cancel) throw std::runtime_error("cancelled");
    messages.push_back(message);
  }
};

// Every corner is vertex 0 at the origin: the threshold test needs just a triangle count, not a
// shape.
Mesh with_triangles(std::int64_t m) {
  return mesh_from_buffers(PointArray::Zero(3, 3), TriangleArray::Zero(m, 3));
}

// A compute function in the form the shaping jobs have.
SmoothResult fake_smooth(RecordingContext&, vtkPolyData* mesh, std::int64_t moved) {
  SmoothResult r;
  // Hands the input back as the result, so a test can tell by pointer which mesh the job worked
  // on.
  r.mesh = mesh;
  r.moved_vertices = moved;
  return r;
}

LodKey key(int n) { return {"object", static_cast<std::uint64_t>(n)}; }

}  // namespace

TEST(LodCache, NeedsACopyOnlyAboveTheThreshold) {
  LodCache cache;
  EXPECT_FALSE(cache.needs_lod(with_triangles(300'000)));
  EXPECT_TRUE(cache.needs_lod(with_triangles(300'001)));
  EXPECT_FALSE(LodCache(10).needs_lod(with_triangles(10)));
}

TEST(LodCache, EvictsTheOldestInsertedNotTheLeastRecentlyRead) {
  LodCache cache(100, 200);
  const Mesh mesh = sphere(12);
  std::vector<Mesh> copies;
  // Passing a mesh lets get build a missing copy; without one it can only return what is stored.
  // The cache holds four copies by default, so these fill it and the fifth key pushes out key 1.
  for (int i = 1; i <= 4; ++i) copies.push_back(cache.get(key(i), mesh));
  EXPECT_EQ(cache.get(key(1)), copies[0]);  // a read does not refresh
  cache.get(key(2), mesh);                  // nor does storing a present key
  cache.get(key(5), mesh);
  EXPECT_EQ(cache.keys(), (std::vector<LodKey>{key(2), key(3), key(4), key(5)}));
  EXPECT_FALSE(cache.has(key(1)));
  EXPECT_EQ(cache.get(key(4)), copies[3]);
  try {
    cache.get(key(1));
    ADD_FAILURE() << "an evicted key without a mesh must be a lookup error";
  } catch (const LodMissingError& e) {
    EXPECT_EQ(e.key(), key(1));
  }
  // The same miss must also be catchable as a std::out_of_range, for callers that do not know the
  // specific type.
  EXPECT_THROW(cache.get(key(1)), std::out_of_range);
}

// The first argument is the triangle count of a probe at 64 divisions, the second the target.
// Triangles grow with the square of the divisions, so the result is 64 · sqrt(target / probe),
// held between 8 and 4096: 600,000 against 150,000 is four times too many and halves 64 to 32. One
// triangle would ask for about 24,800 divisions and is capped.
TEST(Cluster, DivisionCountFollowsTheProbe) {
  EXPECT_EQ(lod_divisions(150'000, 150'000), 64);
  EXPECT_EQ(lod_divisions(600'000, 150'000), 32);
  EXPECT_EQ(lod_divisions(1'000'000'000, 150'000), 8);
  // A probe without triangles asks for the most divisions.
  EXPECT_EQ(lod_divisions(0, 150'000), 4096);
  EXPECT_EQ(lod_divisions(1, 150'000), 4096);
}

// The clustering gives the cells VTK's quadric clustering gives on the same grid: the
// same triangles between the same bins, each bin's point where VTK puts it.
TEST(Cluster, SameCellsAsQuadricClusteringOnTheSameGrid) {
  struct Case {
    const char* name;
    Mesh mesh;
    std::int64_t target;
  };
  MeshBuffers shifted = to_buffers(sphere(48));
  shifted.points.rowwise() += Eigen::RowVector3d(3.0, -1.0, 0.5);
  const Case cases[] = {
      {"sphere", sphere(64), 3000},
      {"coarse sphere", sphere(64), 300},
      {"shifted sphere", mesh_from_buffers(shifted), 1500},
      {"fine sphere", tovrik::testing::large_sphere(60000), 4000},
      {"flat sheet", tovrik::testing::grid(40), 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeshBuffers centred = to_buffers(c.mesh);
    // The clustering works around the centre of the bounding box, so VTK gets the mesh centred the
    // same way; otherwise rounding could put points on a bin border into different bins.
    const Eigen::RowVector3d centre = 0.5 * (centred.points.colwise().minCoeff() + centred.points.colwise().maxCoeff());
    centred.points.rowwise() -= centre;
    const Mesh input = mesh_from_buffers(centred);
    auto run = [&](int d) {
      auto filter = vtkSmartPointer<vtkQuadricClustering>::New();
      filter->SetInputData(input);
      // With adjustment on, VTK may lower the requested divisions for a small input, and the two
      // grids would no longer match.
      filter->AutoAdjustNumberOfDivisionsOff();
      filter->SetNumberOfDivisions(d, d, d);
      filter->Update();
      return to_buffers(filter->GetOutput());
    };
    // Repeats the probe and formula that cluster is expected to use, so both sides end up with the
    // same number of divisions.
    const int d = lod_divisions(run(64).triangles.rows(), c.target);
    const MeshBuffers expected = run(d);
    MeshBuffers ours = to_buffers(cluster(c.mesh, c.target));
    // Back into the centred frame, where VTK's points lie.
    ours.points.rowwise() -= centre;
    // The triangle loop below reads both meshes with one index, so it relies on these equal
    // counts.
    ASSERT_EQ(ours.triangles.rows(), expected.triangles.rows());
    ASSERT_EQ(ours.points.rows(), expected.points.rows());
    const double size = (centred.points.colwise().maxCoeff() - centred.points.colwise().minCoeff()).maxCoeff();
    // Points may be numbered in another order: match each of ours to VTK's nearest.
    std::vector<std::int64_t> match(static_cast<std::size_t>(ours.points.rows()));
    for (Eigen::Index i = 0; i < ours.points.rows(); ++i) {
      Eigen::Index j = 0;
      const double gap = (expected.points.rowwise() - ours.points.row(i)).rowwise().norm().minCoeff(&j);
      // The tolerance scales with the longest side of the box, so meshes of different sizes are
      // held to the same relative precision.
      ASSERT_LT(gap, 1e-6 * size) << "point " << i;
      match[static_cast<std::size_t>(i)] = j;
    }
    // Oriented triangles, each started at its smallest corner.
    auto canonical = [](std::array<std::int64_t, 3> t) {
      // Rotating keeps the orientation: (5, 2, 9) becomes (2, 9, 5), while the flipped (9, 2, 5)
      // becomes (2, 5, 9). Sorting the corners would hide a flipped triangle.
      std::rotate(t.begin(), std::min_element(t.begin(), t.end()), t.end());
      return t;
    };
    std::set<std::array<std::int64_t, 3>> mine, theirs;
    for (Eigen::Index k = 0; k < ours.triangles.rows(); ++k) {
      mine.insert(canonical({match[static_cast<std::size_t>(ours.triangles(k, 0))], match[static_cast<std::size_t>(ours.triangles(k, 1))],
                             match[static_cast<std::size_t>(ours.triangles(k, 2))]}));
      theirs.insert(canonical({expected.triangles(k, 0), expected.triangles(k, 1), expected.triangles(k, 2)}));
    }
    EXPECT_EQ(mine, theirs);
  }
}

TEST(Cluster, ReducesAroundTheBoxCentreAndLeavesTheMeshWhereItIs) {
  MeshBuffers b = to_buffers(sphere(64));
  // So far out, single precision is too coarse: near 2e6 neighbouring floats lie 0.125 apart, more
  // than the 0.1 allowed for the bounds below. The reduction has to shift to the centre and back
  // in double precision.
  b.points.rowwise() += Eigen::RowVector3d(1e6, -2e6, 5e5);
  const Mesh mesh = mesh_from_buffers(b);
  const Mesh copy = cluster(mesh, 2000);
  const std::int64_t m = copy->GetNumberOfPolys();
  // The target is only aimed at, so a factor of four either way is accepted.
  EXPECT_GT(m, 500);
  EXPECT_LT(m, 8000);
  EXPECT_LT(m, mesh->GetNumberOfPolys());
  double box[6], full[6];
  copy->GetBounds(box);
  mesh->GetBounds(full);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(box[i], full[i], 0.1) << i;
  EXPECT_EQ(copy->GetPoints()->GetDataType(), VTK_DOUBLE);
  // The shift to the centre must happen on a copy, not on the caller's points.
  EXPECT_EQ(to_buffers(mesh).points, b.points);
}

TEST(Cluster, CarriesRoundedMeansOfTheNearestFullMeshColours) {
  struct Case {
    const char* name;
    Mesh mesh;
    std::int64_t target;
  };
  // A smooth sphere; a noisy stone, whose bin points stray from their bins; a flat
  // sheet, whose grid has no depth; a sphere reduced so far that some copy points
  // own no full-mesh point.
  const Case cases[] = {
      {"sphere", sphere(24), 300},
      {"noisy stone", many_holes().mesh, 400},
      {"flat sheet", tovrik::testing::grid(40), 200},
      {"coarse sphere", sphere(40), 60},
  };
  // Counts copy points that own no full-mesh point, over the whole set of cases, so that the
  // special branch for them is known to have run.
  std::int64_t orphans = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mesh& mesh = c.mesh;
    const vtkIdType n = mesh->GetNumberOfPoints();
    auto rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
    rgb->SetName("RGB");
    rgb->SetNumberOfComponents(3);
    rgb->SetNumberOfTuples(n);
    // Neighbouring indices get clearly different colours, (0, 101, 202) for point 0 and (37, 138,
    // 239) for point 1, so assigning a point to the wrong owner shows up in the mean.
    for (vtkIdType i = 0; i < n; ++i)
      for (int k = 0; k < 3; ++k) rgb->SetComponent(i, k, (i * 37 + k * 101) % 256);
    mesh->GetPointData()->SetScalars(rgb);
    // This array and the cell array below are there to be dropped: clustering makes new points and
    // cells, to which the old values no longer belong.
    auto normals = vtkSmartPointer<vtkFloatArray>::New();
    normals->SetName("Normals");
    normals->SetNumberOfComponents(3);
    normals->SetNumberOfTuples(n);
    mesh->GetPointData()->AddArray(normals);
    auto cell = vtkSmartPointer<vtkFloatArray>::New();
    cell->SetName("quality");
    cell->SetNumberOfTuples(mesh->GetNumberOfCells());
    mesh->GetCellData()->AddArray(cell);

    const Mesh copy = cluster(mesh, c.target);
    auto* out = vtkUnsignedCharArray::SafeDownCast(copy->GetPointData()->GetArray("RGB"));
    // SafeDownCast gives null for an absent array and for one of another type, so this covers
    // both.
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(copy->GetPointData()->GetScalars(), out);
    EXPECT_EQ(copy->GetPointData()->GetArray("Normals"), nullptr);
    EXPECT_EQ(copy->GetCellData()->GetNumberOfArrays(), 0);

    // Brute force: each full-mesh point belongs to its nearest copy point.
    const PointArray full = to_buffers(mesh).points, reduced = to_buffers(copy).points;
    Eigen::MatrixXd sums = Eigen::MatrixXd::Zero(reduced.rows(), 3);
    Eigen::VectorXd counts = Eigen::VectorXd::Zero(reduced.rows());
    for (Eigen::Index s = 0; s < full.rows(); ++s) {
      Eigen::Index t;
      (reduced.rowwise() - full.row(s)).rowwise().squaredNorm().minCoeff(&t);
      for (int k = 0; k < 3; ++k) sums(t, k) += rgb->GetComponent(s, k);
      counts[t] += 1;
    }
    int checked = 0;
    for (Eigen::Index t = 0; t < reduced.rows(); ++t) {
      // A mean over no points would divide zero by zero. Such a point takes the colour of its
      // nearest full-mesh point instead.
      if (counts[t] == 0) {
        Eigen::Index s;
        (full.rowwise() - reduced.row(t)).rowwise().squaredNorm().minCoeff(&s);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(out->GetComponent(t, k), rgb->GetComponent(s, k)) << t;
        ++orphans;
        continue;
      }
      // nearbyint rounds halves to the even number in the default rounding mode, so a mean of
      // 100.5 must be stored as 100; rounding halves up would fail here.
      for (int k = 0; k < 3; ++k) EXPECT_EQ(out->GetComponent(t, k), std::nearbyint(sums(t, k) / counts[t])) << t;
      ++checked;
    }
    EXPECT_GT(checked, 0);
  }
  EXPECT_GT(orphans, 0) << "no case has a copy point that owns nothing";
}

TEST(PreviewJob, ComputesOnTheCopyAndSaysSo) {
  LodCache cache(100, 300);
  RecordingContext context;
  const Mesh mesh = sphere(32);
  Mesh seen;
  // for_preview wraps an argument that must be worked out from the reduced mesh. The job calls it
  // once it has the copy and passes the result on as scaled, which is why moved_vertices equals
  // the copy's point count.
  auto result = preview_job(
      context, cache, key(1), mesh,
      [&](RecordingContext& c, vtkPolyData* m, std::int64_t scaled) {
        seen = m;
        return fake_smooth(c, m, scaled);
      },
      for_preview([](const Mesh& copy) { return static_cast<std::int64_t>(copy->GetNumberOfPoints()); }));
  ASSERT_TRUE(result.preview_triangles.has_value());
  EXPECT_EQ(*result.preview_triangles, cache.get(key(1))->GetNumberOfPolys());
  EXPECT_EQ(seen, cache.get(key(1)));  // the very instance the cache holds
  EXPECT_EQ(result.moved_vertices, seen->GetNumberOfPoints());
  EXPECT_EQ(context.messages, std::vector<std::string>{"building a preview-resolution mesh"});

  // A second preview of the same version reuses the copy without announcing a build.
  preview_job(context, cache, key(1), nullptr, fake_smooth, std::int64_t{0});
  // The null mesh shows the reuse as well: had the copy been gone, the job would have thrown
  // LodMissingError.
  EXPECT_EQ(context.messages.size(), 1u);
}

TEST(PreviewJob, AJobHandedTheCopyRunsEvenWhenItWasEvictedMeanwhile) {
  // The third argument is the number of copies held; with one, storing a second key evicts the
  // first.
  LodCache cache(100, 300, 1);
  const Mesh mesh = sphere(32);
  cache.get(key(1), mesh);
  // The source carries either the reduced copy or the full mesh to build from. Its smart pointer
  // keeps the copy alive after the cache has let go of it.
  const LodSource handed = cache.source(key(1), mesh);
  ASSERT_NE(handed.reduced, nullptr);
  EXPECT_EQ(handed.full, nullptr);  // no mesh needs to travel with the job
  cache.get(key(2), mesh);          // evicts key 1 before the job starts
  ASSERT_FALSE(cache.has(key(1)));

  RecordingContext context;
  auto result = preview_job(context, cache, key(1), handed, fake_smooth, std::int64_t{3});
  EXPECT_EQ(result.mesh.Get(), handed.reduced.Get());
  EXPECT_TRUE(context.messages.empty());
  // The plain form, with no mesh, has lost its copy.
  EXPECT_THROW(preview_job(context, cache, key(1), nullptr, fake_smooth, std::int64_t{3}), LodMissingError);
  // Without a cached copy the source carries the mesh, and the job builds.
  EXPECT_EQ(cache.source(key(3), mesh).full, mesh);
}

TEST(PreviewJob, CancellingBeforeTheBuildStoresNothingAndComputationErrorsPassOut) {
  LodCache cache(100, 300);
  RecordingContext context;
  // The job reports progress before it builds, and that call throws here, so the cache must still
  // be empty afterwards.
  context.cancel = true;
  EXPECT_THROW(preview_job(context, cache, key(1), sphere(16), fake_smooth, std::int64_t{0}), std::runtime_error);
  EXPECT_TRUE(cache.keys().empty());

  RecordingContext fine;
  auto failing = [](RecordingContext&, vtkPolyData*) -> SmoothResult { throw std::invalid_argument("bad input"); };
  EXPECT_THROW(preview_job(fine, cache, key(1), sphere(16), failing), std::invalid_argument);
  // The copy is stored before the computation starts, so a failing computation does not cost the
  // next preview a rebuild.
  EXPECT_TRUE(cache.has(key(1)));
}
