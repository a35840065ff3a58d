/*
 * Runs the mesh analysis on small fixture meshes and compares the complete report, or the text
 * built from it, with counts worked out by hand. Most tests call analyze_mesh directly with a
 * context whose job is never started. One submits it through a JobRunner, so the normal route from
 * job to typed result is covered too.
 */
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "tovrik/analysis.h"

using namespace tovrik;
using namespace tovrik::testing;

namespace {

MeshReport report_of(const Mesh& mesh) {
  Job job(1, "Analyze", {}, {}, [](JobContext&) { return std::any(); });
  JobContext context(job);
  return analyze_mesh(context, to_buffers(mesh));
}

}  // namespace

TEST(Analysis, ClosedCubeReport) {
  const MeshReport r = report_of(closed_cube());
  EXPECT_EQ(r, (MeshReport{8, 12, 1, 0, 0, 0}));
  EXPECT_TRUE(r.watertight());
  EXPECT_EQ(r.summary(),
            "Vertices: 8\nTriangles: 12\nConnected regions: 1\nOpen (boundary) edges: 0\n"
            "Non-manifold edges: 0\nDegenerate (zero-area) triangles: 0\nClosed and manifold: yes");
}

TEST(Analysis, DefectsAreCounted) {
  struct Case {
    const char* name;
    Mesh mesh;
    MeshReport expected;
  };
  // The open cube plus three unused points and a zero-area triangle on a new point.
  MeshBuffers b = to_buffers(open_cube());
  b.points.conservativeResize(12, 3);
  // conservativeResize leaves new rows unset, so all four are filled here. Point 11 is (0.5, 0,
  // 0), on the line between points 0 and 1.
  b.points.bottomRows(4) << 5, 5, 5, 6, 6, 6, 7, 7, 7, 0.5, 0, 0;
  b.triangles.conservativeResize(11, 3);
  // This triangle lays a third face on edge 0-1, making it the one non-manifold edge, and adds
  // open edges 0-11 and 1-11, so the open count goes from 4 to 6. The unused points 8 to 10 add no
  // region.
  b.triangles.row(10) << 0, 1, 11;
  const Case cases[] = {
      {"open cube", open_cube(), {8, 10, 1, 4, 0, 0}},
      {"fin", fin(), {5, 3, 1, 6, 1, 0}},
      {"soup", soup(), {6, 2, 2, 6, 0, 0}},
      {"two parts", two_parts(), {16, 24, 2, 0, 0, 0}},
      {"unused points and a sliver", mesh_from_buffers(b), {12, 11, 1, 6, 1, 1}},
      {"empty", empty_mesh(), {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const MeshReport r = report_of(c.mesh);
    EXPECT_EQ(r, c.expected) << c.name << "\n" << r.summary();
  }
  EXPECT_TRUE(report_of(empty_mesh()).watertight());
  EXPECT_NE(report_of(open_cube()).summary().rfind("Closed and manifold: no"), std::string::npos);
}

TEST(Analysis, CountsCarryThousandsSeparators) {
  MeshReport r;
  r.triangles = 1234567;
  r.vertices = 1000;
  EXPECT_NE(r.summary().find("Triangles: 1,234,567\n"), std::string::npos);
  EXPECT_EQ(r.summary().rfind("Vertices: 1,000\n", 0), 0u);
}

TEST(Analysis, RunsAsAJobAndStopsAtItsProgressPoints) {
  Scene scene;
  JobRunner runner(scene);
  JobPtr job = runner.submit("Analyze sphere", {}, analyze_mesh, to_buffers(sphere(24)));
  runner.wait(std::chrono::seconds(10));
  ASSERT_EQ(job->state(), JobState::DONE);
  EXPECT_TRUE(job->result_as<MeshReport>().watertight());
  EXPECT_EQ(job->message(), "Done");

  Job cancelled(2, "Analyze", {}, {}, [](JobContext&) { return std::any(); });
  JobContext context(cancelled);
  // Cancelling before the call makes the outcome certain, with no race against a running analysis.
  cancelled.cancel();
  EXPECT_THROW(analyze_mesh(context, to_buffers(closed_cube())), JobCancelled);
}

TEST(Analysis, BadTrianglesAreAClearError) {
  MeshBuffers b = to_buffers(closed_cube());
  // The cube has points 0 to 7, so 8 is the first index past the end; -3 below covers the other
  // side of the range.
  b.triangles(4, 1) = 8;
  Job job(1, "Analyze", {}, {}, [](JobContext&) { return std::any(); });
  JobContext context(job);
  EXPECT_THROW(analyze_mesh(context, b), std::out_of_range);
  b.triangles(4, 1) = -3;
  EXPECT_THROW(analyze_mesh(context, b), std::out_of_range);
}
