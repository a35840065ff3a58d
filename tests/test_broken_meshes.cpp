// Every algorithm entry over every broken mesh: each run ends in a result whose
// claims hold on the mesh it returns (closed means closed by edge_stats, finite
// coordinates, vertex ids inside the point table) or in a refusal whose text is a
// sentence. No run may crash, read outside its arrays, allocate without bound or
// hang; the sanitizer build of this program (label "long") catches what a plain
// build does not.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/broken_meshes.h"
#include "support/fixtures.h"
#include "tovrik/adaptive.h"
#include "tovrik/autofit.h"
#include "tovrik/autorepair.h"
#include "tovrik/blend.h"
#include "tovrik/booleans.h"
#include "tovrik/cleanup.h"
#include "tovrik/compare.h"
#include "tovrik/core/jobs.h"
#include "tovrik/decimate.h"
#include "tovrik/drains.h"
#include "tovrik/fill.h"
#include "tovrik/holes.h"
#include "tovrik/intersections.h"
#include "tovrik/islands.h"
#include "tovrik/printcheck.h"
#include "tovrik/remesh.h"
#include "tovrik/sculpt.h"
#include "tovrik/smooth.h"
#include "tovrik/solidify.h"

namespace tovrik {
namespace {

using testing::BrokenMesh;

// ---- what a run gave --------------------------------------------------------------

// A mesh a result hands back and what the result says of it.
struct Claim {
  std::string what;
  Mesh mesh;
  bool closed = false;   // no open or non-manifold edge, consistent winding
  // Read only together with closed: mesh_faults measures the volume after the edges have passed,
  // because an open surface encloses none.
  bool outward = false;  // and a positive volume
};

// What one run hands to run_table for judging. An entry adds to it as it goes, so when the entry
// later throws a refusal, the meshes, texts and faults gathered before the throw are still judged
// along with the exception's text.
struct Outcome {
  std::vector<Claim> meshes;
  // Refusal texts: sentences (raised errors, capitalised) or clauses (result records).
  std::vector<std::string> sentences;
  std::vector<std::string> clauses;
  // Claims of the record that do not hold, in words.
  std::vector<std::string> faults;

  // With both flags left false, the mesh is still held to the basic claims: present, all
  // triangles, finite coordinates and ids within the point table.
  void mesh(std::string what, Mesh m, bool closed = false, bool outward = false) {
    meshes.push_back({std::move(what), std::move(m), closed, outward});
  }
  // Notes the fault and carries on, so one run can report several broken claims. A check inside a
  // loop adds its words once per failing element.
  void check(bool holds, const std::string& fault) {
    if (!holds) faults.push_back(fault);
  }
};

using Entry = std::function<void(vtkPolyData*, Outcome&)>;

// The entry's name is more than a label: it heads each failure message and, paired with a mesh's
// name, is the key looked up in left_out.
struct Row {
  std::string entry;
  Entry run;
};

// Whether the text reads as words for the user rather than a library's internals.
std::string text_fault(const std::string& text, bool sentence) {
  // Comes first because text[0] and text.back() below need at least one character.
  if (text.empty()) return "an empty refusal";
  // The character functions take values of unsigned char; a plain char may be negative for a byte
  // above 127, which makes the call undefined.
  const unsigned char first = static_cast<unsigned char>(text[0]);
  if (!std::isalnum(first)) return "a refusal that does not begin with a word: " + text;
  // Tests for lower case instead of demanding upper case, so a sentence that opens with a number,
  // such as "3 holes were left", passes.
  if (sentence && std::islower(first)) return "a sentence that begins in lower case: " + text;
  if (std::isspace(static_cast<unsigned char>(text.back()))) return "a refusal ending in white space: " + text;
  if (text.find(' ') == std::string::npos) return "a one-word refusal: " + text;
  // Plain substring search that minds case: "vectors" is caught through "vector", while "Vector"
  // is not. An entry's wording must therefore avoid these words even in ordinary use.
  for (const char* internal : {"std::", "vector", "basic_string", "_M_", "bad_alloc", "Eigen", "vtk"})
    if (text.find(internal) != std::string::npos) return "a refusal in a library's words: " + text;
  return "";
}

// The volume summed part by part, each about its own centre: a result of parts far
// apart (one near the origin, one 1e12 away) keeps its precision.
double volume_of(const MeshBuffers& b) {
  // Without points or triangles there are no parts to sum, and the answer is 0, which the callers'
  // tests for a volume above 0 count as a failure.
  if (b.points.rows() == 0 || b.triangles.rows() == 0) return 0.0;
  // find_islands takes a mesh, so the buffers are turned into one with the same triangle order;
  // that is why the row numbers from faces_of can index b.triangles below.
  const Islands islands = find_islands(mesh_from_buffers(b.points, b.triangles));
  double total = 0.0;
  for (const Component& part : islands.components) {
    const std::vector<std::int64_t> rows = islands.faces_of({part});
    // The part's triangles keep their ids into the whole point table, so b.points is passed
    // unchanged and no renumbering is needed.
    TriangleArray faces(static_cast<Eigen::Index>(rows.size()), 3);
    for (std::size_t i = 0; i < rows.size(); ++i) faces.row(static_cast<Eigen::Index>(i)) = b.triangles.row(rows[i]);
    // The parts add with their signs. A cube of volume 1 around a separate inward-facing cube of
    // side 0.5 gives 1 - 0.125 = 0.875, so a cavity lowers the total as it should.
    total += centred_signed_volume(b.points, faces);
  }
  return total;
}

// What is wrong with one returned mesh, in words; empty when its claims hold.
std::vector<std::string> mesh_faults(const Claim& claim) {
  std::vector<std::string> out;
  // Ends here because the steps below read the mesh.
  if (!claim.mesh) return {claim.what + " is missing"};
  MeshBuffers b;
  // The run is over by now, so an exception here is a fault of the returned mesh and not a
  // refusal. mesh_faults is called outside run_table's try block; letting the exception out would
  // end the table with its remaining rows unrun.
  try {
    b = to_buffers(claim.mesh);
  } catch (const std::exception& e) {
    return {claim.what + ": " + e.what()};
  }
  const std::int64_t n = b.points.rows();
  // Does not return, so a mesh with both bad coordinates and bad ids gets both faults reported.
  if (!b.points.allFinite()) out.push_back(claim.what + " has coordinates that are not finite");
  // minCoeff and maxCoeff need a non-empty array, hence the size test in front. With 8 points the
  // ids 0 to 7 pass and 8 fails; with no points, no id can pass.
  if (b.triangles.size() > 0 && (b.triangles.minCoeff() < 0 || b.triangles.maxCoeff() >= n)) {
    out.push_back(claim.what + " has vertex ids outside its " + std::to_string(n) + " points");
    // Nothing below may run with such ids, since the volume looks points up by them.
    return out;
  }
  if (claim.closed) {
    const EdgeStats stats = edge_stats(b.triangles, n);
    // An empty triangle table has no open edge and would pass as closed, so it is ruled out first.
    // Only the first failing test of this chain is reported. The volume test is written as "not
    // above 0" so that a volume that is not a number fails too.
    if (b.triangles.rows() == 0)
      out.push_back(claim.what + " is said to be closed but has no triangles");
    else if (stats.boundary.rows() > 0 || stats.non_manifold > 0 || !stats.consistent)
      out.push_back(claim.what + " is said to be closed but has " + std::to_string(stats.boundary.rows()) +
                    " open and " + std::to_string(stats.non_manifold) + " non-manifold edges" +
                    (stats.consistent ? "" : " and an inconsistent winding"));
    else if (claim.outward && !(volume_of(b) > 0.0))
      out.push_back(claim.what + " is said to face outward but encloses a volume of " + std::to_string(volume_of(b)));
  }
  return out;
}

// Ends the process with a message when a run outlives its time: a hang is a fault
// of its own, and reporting it beats waiting for the test's timeout.
class Watchdog {
 public:
  // The thread starts in the body, when the members it uses have been built; a start in the
  // initialiser list would depend on the order of declaration. The limit is captured by value
  // because the parameter is gone once the constructor returns.
  Watchdog(std::string what, std::chrono::seconds limit) : what_(std::move(what)) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      // Gives false only when the time has passed with done_ still unset. Testing done_ as a
      // condition covers a wake-up without a notification, and also a run that finished before
      // this thread began to wait: it then returns at once.
      if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
        std::fprintf(stderr, "HANG: %s ran longer than %lld s\n", what_.c_str(),
                     static_cast<long long>(limit.count()));
        // _Exit is not bound to flush open streams, so the message is pushed out first.
        std::fflush(stderr);
        // Leaves without running destructors or exit handlers, which could block on whatever the
        // hung run still holds. The status is not 0, so the program counts as failed; the rows
        // still to come are not run.
        std::_Exit(3);
      }
    });
  }
  // Runs on each way out of the block in run_table, including a handler's continue. The thread
  // must be joined here: destroying a joinable std::thread terminates the program.
  ~Watchdog() {
    {
      // Setting the flag under the mutex keeps the change from falling between the waiter's test
      // and its sleep, where the notification would be missed. The inner scope frees the mutex
      // before the join, as the waiter needs it again to wake up; holding it would deadlock.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::string what_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  // Read and written only under mutex_.
  bool done_ = false;
  std::thread thread_;
};

// The longest a run may take: `seconds`, or TOVRIK_TABLE_SECONDS when set (a run
// under the sanitizers is several times slower than a plain one).
std::chrono::seconds time_limit(int seconds) {
  const char* limit = std::getenv("TOVRIK_TABLE_SECONDS");
  // The variable can lengthen the limit but not shorten it: for a limit of 120, a value of 600
  // gives 600 and a value of 60 leaves 120. Text that is no number reads as 0 and so also leaves
  // the limit as it was.
  return std::chrono::seconds(limit ? std::max(std::atoi(limit), seconds) : seconds);
}

void run_table(const std::vector<Row>& rows, const std::vector<BrokenMesh>& meshes,
               const std::set<std::pair<std::string, std::string>>& left_out = {}, int seconds = 120) {
  // The same mesh object is handed to row after row, so an entry that changed its input would
  // change what later rows are tested on. Failures are recorded with ADD_FAILURE, which does not
  // stop the test, so the table goes on after one.
  for (const Row& row : rows) {
    for (const BrokenMesh& broken : meshes) {
      // Both names must match exactly; renaming an entry or a mesh silently puts the pair back in
      // the table.
      if (left_out.count({row.entry, broken.name})) continue;
      const std::string what = row.entry + " on " + broken.name;
      SCOPED_TRACE(what);
      // Being set is enough, even to an empty value. The name is printed before the run, so after
      // a crash the last RUN line tells which pair was at work.
      const bool trace = std::getenv("TOVRIK_TABLE_TRACE") != nullptr;
      if (trace) std::fprintf(stderr, "RUN %s\n", what.c_str());
      const auto started = std::chrono::steady_clock::now();
      Outcome outcome;
      {
        // Lives only for this inner block: the limit covers the run itself, not the judging of its
        // result further down.
        Watchdog watchdog(what, time_limit(seconds));
        // The handlers for single types stand before std::exception, which is their fallback; in
        // the other order a bad_alloc or length_error would pass for a refusal. Their continue
        // leaves the block, stops the watchdog and skips the judging, as there is no complete
        // outcome to judge.
        try {
          row.run(broken.mesh, outcome);
        } catch (const std::bad_alloc&) {
          ADD_FAILURE() << what << " ran out of memory";
          continue;
        } catch (const std::length_error& e) {
          ADD_FAILURE() << what << " asked for an impossible size: " << e.what();
          continue;
        } catch (const JobCancelled&) {
          ADD_FAILURE() << what << " ended cancelled without being cancelled";
          continue;
        } catch (const std::exception& e) {
          // Any other standard exception counts as a refusal, provided its text passes text_fault
          // as a full sentence.
          outcome.sentences.push_back(e.what());
        }
      }
      if (trace)
        std::fprintf(stderr, "  %.2f s\n",
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      for (const std::string& text : outcome.sentences)
        if (const std::string fault = text_fault(text, true); !fault.empty()) ADD_FAILURE() << what << ": " << fault;
      for (const std::string& text : outcome.clauses)
        if (const std::string fault = text_fault(text, false); !fault.empty()) ADD_FAILURE() << what << ": " << fault;
      for (const std::string& fault : outcome.faults) ADD_FAILURE() << what << ": " << fault;
      for (const Claim& claim : outcome.meshes)
        for (const std::string& fault : mesh_faults(claim)) ADD_FAILURE() << what << ": " << fault;
    }
  }
}

// ---- measures of the inputs the entries are given -----------------------------------

// The diagonal of the box around the finite points (1 when there are none), so that
// sizes passed to the entries stay sensible for every mesh.
double size_of(vtkPolyData* mesh) {
  // Starting from an inverted box, the first finite point sets both corners. Without one, the
  // difference stays infinite and the final test turns it into 1. A single point gives a diagonal
  // of 0, which also becomes 1, so callers may divide the size into lengths above 0.
  Eigen::Vector3d lo = Eigen::Vector3d::Constant(INFINITY), hi = -lo;
  for (vtkIdType i = 0; i < mesh->GetNumberOfPoints(); ++i) {
    Eigen::Vector3d p;
    mesh->GetPoint(i, p.data());
    // One bad coordinate drops the whole point, as a value that is not finite would spoil the box
    // for the rest.
    if (!p.allFinite()) continue;
    lo = lo.cwiseMin(p);
    hi = hi.cwiseMax(p);
  }
  const double d = (hi - lo).norm();
  return std::isfinite(d) && d > 0 ? d : 1.0;
}

// A point of the mesh with finite coordinates (the origin when there is none).
Eigen::Vector3d some_point(vtkPolyData* mesh) {
  // Takes the first such point by index, so repeated calls on an unchanged mesh give the same
  // place.
  for (vtkIdType i = 0; i < mesh->GetNumberOfPoints(); ++i) {
    Eigen::Vector3d p;
    mesh->GetPoint(i, p.data());
    if (p.allFinite()) return p;
  }
  return Eigen::Vector3d::Zero();
}

// The raw triangle table, or none when the cells are not all triangles.
std::optional<MeshBuffers> raw(vtkPolyData* mesh) {
  // Only invalid_argument means "not all triangles". Other exceptions go on to run_table, so
  // running out of memory is still reported as such.
  try {
    return to_buffers(mesh);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

// Ids inside the point table and finite points: the inputs whose own measures the
// tables can compare a result with.
bool well_formed(vtkPolyData* mesh) {
  const std::optional<MeshBuffers> b = raw(mesh);
  // A mesh without points or triangles counts as well formed: it has nothing that is not finite
  // and no id to be out of range.
  if (!b || !b->points.allFinite()) return false;
  return b->triangles.size() == 0 ||
         (b->triangles.minCoeff() >= 0 && b->triangles.maxCoeff() < b->points.rows());
}

// The triangles on the lowest id of each position (welded_ids), as the reducer sees
// them.
TriangleArray welded_faces(const MeshBuffers& b) {
  // The ids index weld directly, so they must lie inside the point table; callers make sure with
  // well_formed first. If points 0 and 3 share a position, the triangle (3, 4, 5) becomes (0, 4,
  // 5). The point table keeps its length, so b.points.rows() remains the right count to pass
  // along.
  const IdArray weld = welded_ids(b.points);
  TriangleArray out = b.triangles;
  for (Eigen::Index i = 0; i < out.size(); ++i) out.data()[i] = weld[out.data()[i]];
  return out;
}

// Closed by edge_stats; with `welded`, in the ids of welded_faces.
bool closed_input(vtkPolyData* mesh, bool welded = false) {
  // Also guards the next lines: to_buffers does not throw for non-triangles after it, and the ids
  // can be used as indices.
  if (!well_formed(mesh)) return false;
  const MeshBuffers b = to_buffers(mesh);
  // The choice of ids decides the answer. A cube whose six faces each have their own four corners
  // has 24 open edges by its own ids and none once welded.
  const EdgeStats stats = edge_stats(welded ? welded_faces(b) : b.triangles, b.points.rows());
  return b.triangles.rows() > 0 && stats.boundary.rows() == 0 && stats.non_manifold == 0 && stats.consistent;
}

// A null mesh counts as 0, so comparisons of counts need no null test of their own. The count is
// of polygon cells, whatever their number of corners.
std::int64_t triangles_of(vtkPolyData* mesh) { return mesh ? mesh->GetNumberOfPolys() : 0; }

// First half of the triangles from A, the rest from B: a stand-in for the labels of
// a Boolean result.
Labels halves(vtkPolyData* mesh) {
  const std::int64_t m = triangles_of(mesh);
  Labels labels(m);
  // The half is rounded down: of 5 triangles, 2 get label 0 and 3 get label 1. A single triangle
  // gets 1, so label 0 may be absent altogether.
  for (std::int64_t t = 0; t < m; ++t) labels[t] = t < m / 2 ? 0 : 1;
  return labels;
}

// A closed cube that overlaps every broken mesh's unit-cube corner.
Mesh partner() {
  MeshBuffers b = to_buffers(testing::closed_cube());
  // Adds 0.5 to x, y and z alike, which moves the cube along its diagonal.
  b.points.array() += 0.5;
  return mesh_from_buffers(b);
}

// Lets an entry call a job function directly, on the test's own thread. The order of the members
// matters: ctx is built from job, so job must be declared first. The job's own work function does
// nothing and only completes the record.
struct Context {
  Job job{1, "table", {}, {}, [](JobContext&) { return std::any(); }};
  JobContext ctx{job};
};

// ---- the repair family ------------------------------------------------------------

void fill_claims(vtkPolyData* input, const std::vector<Hole>& holes, const FillResult& result, Outcome& out) {
  out.check(result.fills.size() == holes.size(), "one fill per hole was not returned");
  // With nothing filled, each hole's error has to stand as a refusal. A mesh without holes gives
  // no clauses and claims nothing.
  if (result.filled().empty()) {
    for (const HoleFill& fill : result.fills) out.clauses.push_back(fill.error);
    return;
  }
  out.mesh("the filled mesh", result.mesh);
  // Filling may only add triangles; a lower count means part of the input surface was dropped.
  out.check(triangles_of(result.mesh) >= triangles_of(input), "the filled mesh lost triangles");
}

// The holes a fill is asked for: all of a small mesh's, the largest 64 of a soup's
// million, as a user picks them from the panel's table.
std::vector<Hole> chosen_holes(vtkPolyData* mesh) {
  std::vector<Hole> holes = find_holes(mesh);
  // Keeps the front of the list, so these are the largest holes only as long as find_holes returns
  // them largest first.
  if (holes.size() > 64) holes.resize(64);
  return holes;
}

// The entries carry nothing from one run to the next: each builds its settings and its Context
// inside the lambda, so no mesh's run can affect another's through them.
std::vector<Row> repair_rows() {
  std::vector<Row> rows;
  rows.push_back({"find_holes", [](vtkPolyData* mesh, Outcome& out) {
                    const std::int64_t n = mesh->GetNumberOfPoints();
                    for (const Hole& hole : find_holes(mesh)) {
                      for (Eigen::Index i = 0; i < hole.vertices.size(); ++i)
                        out.check(hole.vertices[i] >= 0 && hole.vertices[i] < n, "a hole has a vertex outside the points");
                      // size() and data() run over the whole edge table, so both ends of each edge
                      // are tested.
                      for (Eigen::Index i = 0; i < hole.edges.size(); ++i)
                        out.check(hole.edges.data()[i] >= 0 && hole.edges.data()[i] < n,
                                  "a hole has an edge outside the points");
                    }
                  }});
  rows.push_back({"plane_fill", [](vtkPolyData* mesh, Outcome& out) {
                    const std::vector<Hole> holes = chosen_holes(mesh);
                    fill_claims(mesh, holes, plane_fill(mesh, holes), out);
                  }});
  rows.push_back({"curved_fill", [](vtkPolyData* mesh, Outcome& out) {
                    const std::vector<Hole> holes = chosen_holes(mesh);
                    fill_claims(mesh, holes, curved_fill(mesh, holes, DEFAULT_CURVATURE, 1), out);
                  }});
  rows.push_back({"fill_job", [](vtkPolyData* mesh, Outcome& out) {
                    Context c;
                    const std::vector<Hole> holes = chosen_holes(mesh);
                    FillSettings settings;
                    settings.method = std::string(CURVED);
                    fill_claims(mesh, holes, fill_job(c.ctx, mesh, holes, settings), out);
                  }});
  rows.push_back({"cleanup", [](vtkPolyData* mesh, Outcome& out) {
                    const CleanupResult result = cleanup(mesh);
                    out.mesh("the cleaned mesh", result.mesh);
                    const std::optional<MeshBuffers> b = raw(result.mesh);
                    // Nothing is lost by stopping: mesh_faults reports a returned mesh that is not
                    // all triangles.
                    if (!b) return;
                    const CleanupReport& report = result.report;
                    out.check(report.vertices_after == b->points.rows(), "the report's vertex count is not the mesh's");
                    out.check(report.faces_after == b->triangles.rows(), "the report's triangle count is not the mesh's");
                    // The two counts above need only the sizes of the tables, while edge_stats
                    // needs usable ids, so the guard stands between them.
                    if (!well_formed(result.mesh)) return;
                    const EdgeStats stats = edge_stats(b->triangles, b->points.rows());
                    out.check(report.non_manifold_after == stats.non_manifold,
                              "the report's non-manifold count is not the mesh's");
                    out.check(report.oriented_after == stats.consistent, "the report's winding is not the mesh's");
                  }});
  rows.push_back({"islands", [](vtkPolyData* mesh, Outcome& out) {
                    const Islands islands = find_islands(mesh);
                    // The parts must divide the mesh: their triangle counts add up to the number
                    // of labels, and each label names an existing part.
                    std::int64_t counted = 0;
                    const std::int64_t parts = static_cast<std::int64_t>(islands.components.size());
                    for (const Component& c : islands.components) {
                      counted += c.triangles;
                      out.check(c.label >= 0 && c.label < parts, "a part's label is outside the parts");
                      out.check(std::isfinite(c.area) && std::isfinite(c.size) && c.center.allFinite(),
                                "a part's measures are not finite");
                    }
                    out.check(counted == islands.labels.size(), "the parts' triangle counts do not add up to the labels");
                    for (Eigen::Index t = 0; t < islands.labels.size(); ++t)
                      out.check(islands.labels[t] >= 0 && islands.labels[t] < parts, "a triangle's label is outside the parts");
                    const std::vector<Component> small = small_components(islands);
                    const Mesh kept = remove_components(mesh, islands, small);
                    out.mesh("the mesh without small parts", kept);
                    std::int64_t removed = 0;
                    for (const Component& c : small) removed += c.triangles;
                    // Compares exact numbers: with 13 labelled triangles and one small part of 1,
                    // the mesh kept must have 12.
                    out.check(triangles_of(kept) == static_cast<std::int64_t>(islands.labels.size()) - removed,
                              "removing parts did not remove exactly their triangles");
                    // Called only to see that it ends or refuses; its answer is not judged.
                    enclosed_components(mesh, islands, islands.components);
                  }});
  rows.push_back({"check_printability", [](vtkPolyData* mesh, Outcome& out) {
                    Context c;
                    const Mesh copy = deep_copy(mesh);
                    const PrintReport report = printcheck_job(c.ctx, copy, Eigen::Matrix4d::Identity(), {});
                    out.check(!report.verdict().empty(), "the report has no verdict");
                    for (double s : report.size_mm) out.check(std::isfinite(s), "the report's size is not finite");
                    // The check runs on a copy, but its triangle numbers are held against the
                    // input, which has the same triangles.
                    const std::int64_t m = triangles_of(mesh);
                    for (const Finding& f : report.findings) {
                      // A finding may concern the mesh as a whole and name no triangles.
                      if (!f.faces) continue;
                      for (std::int64_t t : *f.faces)
                        out.check(t >= 0 && t < m, "a finding names a triangle outside the mesh");
                    }
                  }});
  rows.push_back({"auto_repair", [](vtkPolyData* mesh, Outcome& out) {
                    Context c;
                    const AutoRepairResult result = auto_repair_job(c.ctx, mesh);
                    // The mesh is held to being closed only when the repair's own measures say so.
                    // The triangle count is part of the condition because mesh_faults rejects an
                    // empty mesh that claims to be closed.
                    out.mesh("the repaired mesh", result.mesh, result.after.watertight() && result.after.triangles > 0);
                    for (const RepairAction& a : result.log)
                      out.check(text_fault(a.detail, true).empty(), "a log line is not a sentence: " + a.detail);
                    // The measures are taken afresh from the returned mesh, so stale or estimated
                    // numbers in the record show up. That needs ids inside the point table.
                    if (well_formed(result.mesh))
                      out.check(result.after == MeshStats::of(result.mesh), "the measures after are not the mesh's");
                  }});
  return rows;
}

TEST(RepairTable, EveryEntryRefusesOrReturnsWhatItClaims) {
  run_table(repair_rows(), testing::broken_meshes());
}

// ---- the shaping family -----------------------------------------------------------

void remesh_claims(vtkPolyData* input, const RemeshResult& result, Outcome& out) {
  // The error is a clause, unlike the Boolean and fit errors further down, so it may begin in
  // lower case.
  if (!result.ok()) {
    out.clauses.push_back(result.error);
    return;
  }
  out.mesh("the remeshed mesh", result.mesh);
  out.check(result.triangles_after == triangles_of(result.mesh), "the triangle count is not the mesh's");
  out.check(std::isfinite(result.max_deviation) && std::isfinite(result.edge_mean), "the measures are not finite");
  // A remesh keeps the topology of the surface with its split seams joined and
  // each sheet that meets another only at a vertex given a copy of it.
  auto joined = [](vtkPolyData* mesh) {
    const MeshBuffers b = to_buffers(mesh);
    // The order matters: pinched vertices are looked for in the joined ids, and the faces of the
    // split then index the points from split_points. Both meshes go through the same steps, so a
    // seam joined or a pinched vertex copied by the remesh does not count as a change.
    const TriangleArray welded = weld_seams(b.points, b.triangles);
    const PinchSplit split = split_pinched_vertices(welded, b.points.rows());
    return Topology::of(split_points(split, b.points), split.faces);
  };
  // Both meshes need usable ids for this comparison; when the input has none, only the claims
  // above are tested.
  if (well_formed(result.mesh) && well_formed(input))
    out.check(joined(result.mesh) == joined(input), "the topology changed");
}

std::vector<Row> shaping_rows() {
  std::vector<Row> rows;
  rows.push_back({"smooth", [](vtkPolyData* mesh, Outcome& out) {
                    Context c;
                    const SmoothResult result = smooth_job(c.ctx, mesh, {}, std::nullopt);
                    out.mesh("the smoothed mesh", result.mesh);
                    out.check(result.moved_vertices <= mesh->GetNumberOfPoints(), "more vertices moved than there are");
                    out.check(std::isfinite(result.max_displacement), "the displacement is not finite");
                    out.check(triangles_of(result.mesh) == triangles_of(mesh), "smoothing changed the triangles");
                  }});
  rows.push_back({"smooth chosen triangles", [](vtkPolyData* mesh, Outcome& out) {
                    // At most the first three triangles. A mesh without triangles gives an empty
                    // choice, which is not the same input as the std::nullopt of the row above.
                    IdArray chosen(std::min<std::int64_t>(triangles_of(mesh), 3));
                    for (Eigen::Index t = 0; t < chosen.size(); ++t) chosen[t] = t;
                    const SmoothResult result = smooth(mesh, {}, chosen);
                    out.mesh("the smoothed mesh", result.mesh);
                    out.check(std::isfinite(result.max_displacement), "the displacement is not finite");
                  }});
  rows.push_back({"decimate", [](vtkPolyData* mesh, Outcome& out) {
                    Context c;
                    DecimateSettings settings;
                    // Half the triangles, but at least 1: 12 gives 6, while 1 and 0 both give 1,
                    // so the target is never 0.
                    settings.target_triangles = std::max<std::int64_t>(triangles_of(mesh) / 2, 1);
                    const DecimateResult result = decimate_job(c.ctx, mesh, settings);
                    out.mesh("the reduced mesh", result.mesh);
                    out.check(result.triangles_after == triangles_of(result.mesh), "the triangle count is not the mesh's");
                    out.check(std::isfinite(result.max_deviation), "the deviation is not finite");
                    // The reducer works on coincident vertices joined, so a surface
                    // closed in those ids stays free of non-manifold edges.
                    if (closed_input(mesh, true) && well_formed(result.mesh)) {
                      // Measured in welded ids on both sides. In the result's own ids, two copies
                      // of one position would hide an edge shared by more than two triangles.
                      const MeshBuffers b = to_buffers(result.mesh);
                      out.check(edge_stats(welded_faces(b), b.points.rows()).non_manifold == 0,
                                "reducing a closed surface gave non-manifold edges");
                    }
                  }});
  rows.push_back({"remesh", [](vtkPolyData* mesh, Outcome& out) {
                    Context c;
                    // The edge length follows the mesh's size, which keeps the number of new
                    // triangles in bounds for a huge mesh: a diagonal of 6 asks for edges of 1.
                    remesh_claims(mesh, remesh_job(c.ctx, mesh, size_of(mesh) / 6), out);
                  }});
  rows.push_back({"remesh_patch", [](vtkPolyData* mesh, Outcome& out) {
                    Context c;
                    std::vector<std::int64_t> patch;
                    // The first half of the triangles, rounded up: 5 gives 3 and 1 gives 1, so the
                    // patch is empty only for a mesh without triangles.
                    for (std::int64_t t = 0; t < (triangles_of(mesh) + 1) / 2; ++t) patch.push_back(t);
                    remesh_claims(mesh, remesh_job(c.ctx, mesh, size_of(mesh) / 6, patch), out);
                  }});
  for (const std::string& kind : {sculpt::SMOOTH, sculpt::INFLATE, sculpt::FLATTEN}) {
    // kind is captured by value because the list it refers to is gone by the time run_table calls
    // the row.
    rows.push_back({"sculpt " + kind, [kind](vtkPolyData* mesh, Outcome& out) {
                      sculpt::Brush brush;
                      brush.kind = kind;
                      brush.radius = size_of(mesh) / 2;
                      sculpt::Stroke stroke(mesh, brush);
                      // Both dabs land on the same point, once without and once with the optional
                      // direction, so the second works on a surface the first has already changed.
                      stroke.dab(some_point(mesh));
                      stroke.dab(some_point(mesh), Eigen::Vector3d::UnitZ());
                      out.mesh("the sculpted mesh", stroke.result());
                    }});
  }
  rows.push_back({"sculpt move", [](vtkPolyData* mesh, Outcome& out) {
                    sculpt::Brush brush;
                    brush.kind = sculpt::MOVE;
                    brush.radius = size_of(mesh) / 2;
                    sculpt::Stroke stroke(mesh, brush);
                    // The grab comes before the drag, which has nothing to move otherwise. The
                    // drag is a fixed step of about 0.22, while the radius follows the mesh's
                    // size.
                    stroke.grab(some_point(mesh));
                    stroke.drag(Eigen::Vector3d(0.1, 0.0, 0.2));
                    out.mesh("the sculpted mesh", stroke.result());
                  }});
  return rows;
}

TEST(ShapingTable, EveryEntryRefusesOrReturnsWhatItClaims) {
  run_table(shaping_rows(), testing::broken_meshes());
}

// ---- the combining family ---------------------------------------------------------

void boolean_claims(const BooleanOutcome& outcome, Outcome& out) {
  if (!outcome.ok()) {
    out.sentences.push_back(outcome.error);
    return;
  }
  const BooleanResult& result = *outcome.result;
  // An empty result is a valid answer, for instance when two solids do not meet. It must leave
  // before the claim below, since a closed mesh without triangles is a fault.
  if (result.empty) return;
  out.mesh("the Boolean result", result.mesh, true, true);
  if (result.source) out.check(result.source->size() == triangles_of(result.mesh), "one label per triangle was not given");
  if (well_formed(result.mesh)) {
    const MeshBuffers b = to_buffers(result.mesh);
    const double measured = volume_of(b);
    // The tolerance is relative for volumes above 1 and absolute below: 1000 allows 0.001, while
    // 0.01 still allows 1e-6, so tiny volumes are not held to rounding error.
    out.check(std::abs(measured - result.volume) <= 1e-6 * std::max(1.0, std::abs(result.volume)),
              "the volume " + std::to_string(result.volume) + " is not the mesh's " + std::to_string(measured));
  }
}

// points is the number of points measured, not of the surface. Points that are not finite get no
// exception here: the entry must give finite distances or refuse.
void deviation_claims(const Deviation& d, std::int64_t points, Outcome& out) {
  out.check(d.distances.size() == points, "one distance per point was not given");
  out.check(d.distances.allFinite(), "a distance is not finite");
  out.check(std::isfinite(d.largest) && std::isfinite(d.rms) && std::isfinite(d.within), "the measures are not finite");
}

void fit_claims(const FitResult& fit, Outcome& out) {
  if (!fit.ok()) {
    out.sentences.push_back(fit.error);
    return;
  }
  // The rotation part. Its transpose times itself is the identity only without scale or shear: a
  // scale of 1.001 is already off by about 0.003. A mirror passes that test, so the determinant
  // must be positive as well.
  const Eigen::Matrix3d r = fit.delta.topLeftCorner<3, 3>();
  out.check(fit.delta.allFinite(), "the suggested motion is not finite");
  out.check((r.transpose() * r - Eigen::Matrix3d::Identity()).norm() < 1e-6 && r.determinant() > 0,
            "the suggested motion is not rigid");
  for (const std::string& w : fit.warnings) out.check(text_fault(w, false).empty(), "a warning is not words: " + w);
}

std::vector<Row> combining_rows() {
  std::vector<Row> rows;
  rows.push_back({"check_solid", [](vtkPolyData* mesh, Outcome& out) {
                    const SolidCheck check = check_solid(mesh);
                    for (const std::string& p : check.problems) out.clauses.push_back(p);
                    // The problems gathered above are the refusal; what follows tests only a solid
                    // that was accepted.
                    if (!check.ok()) return;
                    // The check judges the surface with copies of one position joined (a
                    // Boolean keeps no per-vertex data), so the claim is measured there.
                    const MeshBuffers b = welded_surface(to_buffers(mesh));
                    const EdgeStats stats = edge_stats(b.triangles, b.points.rows());
                    out.check(stats.boundary.rows() == 0 && stats.non_manifold == 0 && stats.consistent,
                              "an accepted solid is not closed");
                    out.check(volume_of(b) > 0, "an accepted solid has no volume");
                  }});
  for (Operation op : {Operation::UNION, Operation::DIFFERENCE, Operation::INTERSECTION}) {
    // As with the sculpt rows, op is copied into the lambda, which runs after the loop has ended.
    rows.push_back({"Boolean " + operation_text(op) + " as A", [op](vtkPolyData* mesh, Outcome& out) {
                      Context c;
                      boolean_claims(boolean_job(c.ctx, mesh, partner(), op, std::nullopt, std::nullopt), out);
                    }});
  }
  // Of the three operations only the difference depends on which solid comes first, so the broken
  // mesh also gets a turn as the one taken away.
  rows.push_back({"Boolean difference as B", [](vtkPolyData* mesh, Outcome& out) {
                    Context c;
                    boolean_claims(boolean_job(c.ctx, partner(), mesh, Operation::DIFFERENCE, std::nullopt, std::nullopt),
                                   out);
                  }});
  rows.push_back({"Smooth Union", [](vtkPolyData* mesh, Outcome& out) {
                    Context c;
                    const Labels labels = halves(mesh);
                    const BlendResult result = blend_job(c.ctx, mesh, labels, size_of(mesh) / 4, 0.5);
                    if (!result.ok()) {
                      out.sentences.push_back(result.error);
                      return;
                    }
                    // A volume change is read as a claim to be closed, because a volume has a
                    // meaning only for a closed surface. Without one, only the basic claims are
                    // tested.
                    out.mesh("the blended mesh", result.mesh, result.volume_change.has_value());
                    out.check(result.source.size() == triangles_of(result.mesh), "one label per triangle was not given");
                    out.check(std::isfinite(result.max_displacement), "the displacement is not finite");
                  }});
  rows.push_back({"Adaptive Union", [](vtkPolyData* mesh, Outcome& out) {
                    Context c;
                    const Labels labels = halves(mesh);
                    const AdaptiveResult result = adaptive_job(c.ctx, mesh, labels, size_of(mesh) / 4);
                    if (!result.ok()) {
                      out.sentences.push_back(result.error);
                      return;
                    }
                    // The join must not open a surface: whatever is closed in its own, unwelded
                    // ids has to come back closed.
                    out.mesh("the joined mesh", result.mesh, closed_input(mesh));
                    out.check(result.source.size() == triangles_of(result.mesh), "one label per triangle was not given");
                    out.check(std::isfinite(result.max_displacement), "the displacement is not finite");
                  }});
  rows.push_back({"compare to it", [](vtkPolyData* mesh, Outcome& out) {
                    Context c;
                    const PointArray points = to_buffers(partner()).points;
                    const Deviation d = deviation_job(c.ctx, points, mesh, true);
                    deviation_claims(d, points.rows(), out);
                    // Unsigned distances pass for any mesh; signed ones need a surface that
                    // can_sign accepts, since inside and outside are not defined otherwise.
                    out.check(!d.is_signed || can_sign(mesh), "the distances are signed to a surface that is no solid");
                  }});
  rows.push_back({"compare its points", [](vtkPolyData* mesh, Outcome& out) {
                    Context c;
                    const std::optional<MeshBuffers> b = raw(mesh);
                    // There are no points to measure from when the table cannot be read. Bad
                    // vertex ids do not stop this row, which uses the points alone.
                    if (!b) return;
                    const Mesh reference = partner();
                    deviation_claims(deviation_job(c.ctx, b->points, reference, true), b->points.rows(), out);
                  }});
  rows.push_back({"Auto-Fit as fixed", [](vtkPolyData* mesh, Outcome& out) {
                    Context c;
                    fit_claims(autofit_job(c.ctx, mesh, Eigen::Matrix4d::Identity(), partner(), Eigen::Matrix4d::Identity()),
                               out);
                  }});
  rows.push_back({"Auto-Fit as moving", [](vtkPolyData* mesh, Outcome& out) {
                    Context c;
                    fit_claims(autofit_job(c.ctx, partner(), Eigen::Matrix4d::Identity(), mesh, Eigen::Matrix4d::Identity()),
                               out);
                  }});
  return rows;
}

TEST(CombiningTable, EveryEntryRefusesOrReturnsWhatItClaims) {
  run_table(combining_rows(), testing::broken_meshes());
}

// ---- the rebuild family -----------------------------------------------------------

void solid_claims(const SolidResult& result, Outcome& out) {
  // There is no error field to look at here: the rebuild entries refuse by throwing, and run_table
  // collects the text. A result that arrives is held to the strongest claim, closed and facing
  // outward.
  out.mesh("the rebuilt solid", result.mesh, true, true);
  for (const std::string& note : result.notes) out.check(text_fault(note, true).empty(), "a note is not a sentence: " + note);
  if (result.drains) {
    // A drain may be refused while the solid is still returned, so its reason is judged next to
    // the mesh and not in place of it.
    for (const auto& [drain, reason] : result.drains->refused) out.clauses.push_back(reason);
    out.check(result.drains->mesh.Get() != nullptr, "the drill result has no mesh");
  }
  if (result.volume_after) out.check(std::isfinite(*result.volume_after), "the volume left is not finite");
}

// No side of the box is longer than its diagonal, so a grid of this spacing has about 12 cells at
// most along each side, whatever the mesh's scale.
double voxel(vtkPolyData* mesh) { return size_of(mesh) / 12; }

std::vector<Row> rebuild_rows() {
  std::vector<Row> rows;
  rows.push_back({"crossing_faces", [](vtkPolyData* mesh, Outcome& out) {
                    const std::int64_t m = triangles_of(mesh);
                    const IdArray crossing = crossing_faces(mesh);
                    for (Eigen::Index i = 0; i < crossing.size(); ++i)
                      out.check(crossing[i] >= 0 && crossing[i] < m, "a crossing triangle is outside the mesh");
                  }});
  rows.push_back({"fix_self_intersections", [](vtkPolyData* mesh, Outcome& out) {
                    Context c;
                    const IntersectionResult result = fix_intersections_job(c.ctx, mesh);
                    out.mesh("the mended mesh", result.mesh);
                    for (const RepairAction& a : result.log)
                      out.check(text_fault(a.detail, true).empty(), "a log line is not a sentence: " + a.detail);
                    // Edges can be counted on both sides only with usable ids. The claim is
                    // relative: a broken input may stay open, but mending may not add open or
                    // non-manifold edges.
                    if (!well_formed(mesh) || !well_formed(result.mesh)) return;
                    const MeshBuffers before = to_buffers(mesh), after = to_buffers(result.mesh);
                    const EdgeStats b = edge_stats(before.triangles, before.points.rows());
                    const EdgeStats a = edge_stats(after.triangles, after.points.rows());
                    out.check(a.boundary.rows() <= b.boundary.rows() && a.non_manifold <= b.non_manifold,
                              "the mended mesh has more open or non-manifold edges than the input");
                    out.check(result.crossing_after == crossing_faces(result.mesh).size(),
                              "the crossing count after is not the mesh's");
                  }});
  rows.push_back({"bottom_drains", [](vtkPolyData* mesh, Outcome& out) {
                    for (const Drain& d : bottom_drains(mesh, Eigen::Vector3d::UnitZ(), 2, size_of(mesh) / 10))
                      out.check(d.point.allFinite() && d.normal.allFinite(), "a drain is not at a finite place");
                  }});
  rows.push_back({"drill", [](vtkPolyData* mesh, Outcome& out) {
                    // The cavity: a small inward-facing cube inside the unit-cube corner.
                    MeshBuffers cavity = to_buffers(testing::closed_cube(0.5));
                    // For a cube that starts at the origin this gives a cavity from 0.25 to 0.75
                    // on each axis.
                    cavity.points.array() += 0.25;
                    // Swapping two corners reverses each triangle's winding, so the surface faces
                    // inward, as the wall of a cavity does.
                    cavity.triangles.col(1).swap(cavity.triangles.col(2));
                    const Mesh inner = mesh_from_buffers(cavity);
                    std::vector<Drain> drains = {{Eigen::Vector3d(0.5, 0.5, 0.0), -Eigen::Vector3d::UnitZ()}};
                    const DrillResult result = drill(mesh, mesh, inner, drains, 0.1);
                    for (const auto& [drain, reason] : result.refused) out.clauses.push_back(reason);
                    // The solid is held to being closed only if at least one drain was drilled;
                    // when each was refused, the reasons are all there is to judge.
                    if (!result.drilled.empty()) out.mesh("the drilled solid", result.mesh, true);
                  }});
  rows.push_back({"make_solid", [](vtkPolyData* mesh, Outcome& out) {
                    const double spacing = voxel(mesh);
                    solid_claims(make_solid(mesh, spacing, 2 * spacing), out);
                  }});
  rows.push_back({"make_solid reduced", [](vtkPolyData* mesh, Outcome& out) {
                    const double spacing = voxel(mesh);
                    solid_claims(make_solid(mesh, spacing, 0.0, false, 100), out);
                  }});
  rows.push_back({"hollow", [](vtkPolyData* mesh, Outcome& out) {
                    // All lengths follow the mesh: a diagonal of 2 gives a spacing of 0.1 and, for
                    // both the length passed before it and the drain's diameter, 0.2.
                    const double spacing = size_of(mesh) / 20;
                    DrainSettings drains;
                    drains.diameter = size_of(mesh) / 10;
                    solid_claims(hollow(mesh, 2 * spacing, spacing, std::nullopt, drains), out);
                  }});
  rows.push_back({"thicken", [](vtkPolyData* mesh, Outcome& out) {
                    const double spacing = voxel(mesh);
                    solid_claims(thicken(mesh, 2 * spacing, spacing), out);
                  }});
  return rows;
}

TEST(RebuildTable, EveryEntryRefusesOrReturnsWhatItClaims) {
  run_table(rebuild_rows(), testing::broken_meshes());
}

// ---- a large soup -----------------------------------------------------------------

TEST(BrokenMeshesLong, EveryEntryOnAMillionTriangleSoup) {
  // Built once and shared by the four tables below. With a base limit of 1800 seconds,
  // TOVRIK_TABLE_SECONDS has an effect here only above that value.
  const std::vector<BrokenMesh> soup = {{"a soup of 1,000,000 triangles", testing::triangle_soup(1'000'000)}};
  // A soup of a million parts and as many holes is slow work for the repairs, not
  // endless work: each run may take half an hour on a busy machine.
  for (const auto& rows : {repair_rows(), shaping_rows(), combining_rows(), rebuild_rows()})
    run_table(rows, soup, {}, 1800);
}

}  // namespace
}  // namespace tovrik
