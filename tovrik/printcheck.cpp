/*
 * Checks a placed mesh for printing problems and collects them as findings, along with lists of
 * the checks that ran and those that were skipped. check_printability places the points, joins the
 * seams and then runs its checks on that one joined triangle table. Order matters: the nesting
 * depth found for the normals check also sorts the loose parts, and the wall check runs only when
 * the edge, winding and self-intersection results allow it. The verdict is worked out afterwards
 * from the severities of the findings. The small helpers turn masks, labels and edges into the
 * triangle lists that findings carry.
 */
#include "tovrik/printcheck_internal.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <vtkCellArray.h>
#include <vtkDoubleArray.h>
#include <vtkGenericCell.h>
#include <vtkNew.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkStaticCellLocator.h>
#include <vtkTriangleFilter.h>

#include "tovrik/cleanup.h"
#include "tovrik/core/jobs.h"
#include "tovrik/holes.h"
#include "tovrik/islands.h"
#include "tovrik/kernel_cgal.h"
#include "tovrik/morton.h"
#include "tovrik/numbers.h"
#include "tovrik/parallel.h"
#include "tovrik/random_draws.h"
#include "tovrik/union_find.h"

namespace tovrik {

// ---- the print check --------------------------------------------------------------

namespace {

using Vec3 = Eigen::Vector3d;
constexpr double INF = std::numeric_limits<double>::infinity();

// Samples measured between two progress reports of the wall check.
constexpr std::int64_t WALL_REPORT_EVERY = 500;
// A sampled surface share above this is reported as thin.
constexpr double THIN_SHARE = 0.001;

// "{n} {word}" with the plural unless n is 1, n with thousands separators.
std::string counted(std::int64_t n, const std::string& word, const std::string& plural = "") {
  // An empty plural means adding "s", so 2 and "hole" give "2 holes"; a word such as "vertex"
  // needs its plural passed in.
  return format_count(n) + " " + (n == 1 ? word : plural.empty() ? word + "s" : plural);
}

std::string joined(const std::vector<std::string>& parts, const std::string& between) {
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? between : "") + parts[k];
  return out;
}

std::vector<std::int64_t> flagged(const Mask& mask) {
  std::vector<std::int64_t> out;
  for (Eigen::Index k = 0; k < mask.size(); ++k)
    if (mask[k]) out.push_back(k);
  return out;
}

// The triangles whose part label is flagged.
std::vector<std::int64_t> faces_of_parts(const IdArray& labels, const std::vector<char>& chosen) {
  std::vector<std::int64_t> out;
  // A negative label belongs to no part and is skipped before it could be used as an index into
  // chosen.
  for (Eigen::Index t = 0; t < labels.size(); ++t)
    if (labels[t] >= 0 && chosen[static_cast<std::size_t>(labels[t])]) out.push_back(t);
  return out;
}

// Of each set of triangles on the same three ids (any order), all but the
// lowest-numbered.
std::vector<std::int64_t> duplicate_copies(const TriangleArray& faces) {
  const std::int64_t m = faces.rows();
  std::vector<std::array<std::int64_t, 4>> rows(static_cast<std::size_t>(m));
  for (std::int64_t t = 0; t < m; ++t) {
    std::array<std::int64_t, 3> v = {faces(t, 0), faces(t, 1), faces(t, 2)};
    // Sorting the corners makes the winding and the starting corner irrelevant: (5, 2, 9) and (9,
    // 5, 2) both become 2, 5, 9.
    std::sort(v.begin(), v.end());
    // The triangle number comes last, so equal triples sort by it and the first of each run is the
    // lowest-numbered, which the loop below leaves out.
    rows[static_cast<std::size_t>(t)] = {v[0], v[1], v[2], t};
  }
  std::sort(rows.begin(), rows.end());
  std::vector<std::int64_t> out;
  for (std::size_t k = 1; k < rows.size(); ++k)
    if (rows[k][0] == rows[k - 1][0] && rows[k][1] == rows[k - 1][1] && rows[k][2] == rows[k - 1][2])
      out.push_back(rows[k][3]);
  // The rows were ordered by vertex ids, so the result is sorted again to list triangles in
  // ascending order.
  std::sort(out.begin(), out.end());
  return out;
}

// Whether the mesh holds exactly these points and, as its only cells, these
// triangles, so that its cell ids are the table's rows.
bool holds(vtkPolyData* mesh, const PointArray& points, const TriangleArray& faces) {
  // Requiring the polygon count to equal the cell count rules out vertex, line and strip cells,
  // which would make cell ids differ from the rows of faces.
  if (!mesh || mesh->GetNumberOfPoints() != points.rows() || mesh->GetNumberOfCells() != faces.rows() ||
      mesh->GetNumberOfPolys() != faces.rows())
    return false;
  if (points.rows() > 0) {
    // Points stored in another type, such as float, fail this cast and count as a mismatch, even
    // where the values would agree after conversion.
    auto* data = vtkDoubleArray::FastDownCast(mesh->GetPoints()->GetData());
    if (!data || !std::equal(points.data(), points.data() + points.size(), data->GetPointer(0))) return false;
  }
  try {
    return to_buffers(mesh).triangles == faces;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

}  // namespace

// Reads the mesh directly when to_buffers accepts it, and only otherwise runs the triangle filter.
// A refusal of the filtered mesh is not caught here and reaches the caller.
MeshBuffers triangle_buffers(vtkPolyData* mesh) {
  try {
    return to_buffers(mesh);
  } catch (const std::invalid_argument&) {
    vtkNew<vtkTriangleFilter> triangles;
    triangles->SetInputData(mesh);
    // Vertex and line cells are dropped, so that the output holds nothing but triangles cut from
    // the polygons and strips.
    triangles->PassVertsOff();
    triangles->PassLinesOff();
    triangles->Update();
    return to_buffers(triangles->GetOutput());
  }
}

// Returns copies in the order the checks added them. Findings of severity INFO appear neither here
// nor in warnings().
std::vector<Finding> PrintReport::errors() const {
  std::vector<Finding> out;
  for (const Finding& f : findings)
    if (f.severity == ERROR) out.push_back(f);
  return out;
}

std::vector<Finding> PrintReport::warnings() const {
  std::vector<Finding> out;
  for (const Finding& f : findings)
    if (f.severity == WARNING) out.push_back(f);
  return out;
}

// INFO findings do not affect the verdict: a report that only notes separate parts still reads as
// having no problems. Skipped checks are mentioned only when there are no errors and no warnings.
std::string PrintReport::verdict() const {
  const std::size_t e = errors().size(), w = warnings().size();
  if (e > 0)
    return std::to_string(e) + " problem(s) to fix before printing, " + std::to_string(w) + " to review.";
  if (w > 0) return "No blocking problems found; " + std::to_string(w) + " to review.";
  std::string out = "No problems found by these checks.";
  if (!skipped.empty()) out += " Some checks could not run (see below).";
  return out + " Your slicer's settings still decide whether it prints well.";
}

// Returns the triangles that have at least one of the given edges, in ascending order. With no
// edges it returns nullopt rather than an empty list, so the finding then carries no triangle list
// at all.
std::optional<std::vector<std::int64_t>> _faces_with_edges(const TriangleArray& faces, std::int64_t n,
                                                           const EdgeArray& edges) {
  if (edges.rows() == 0) return std::nullopt;
  // An edge is packed into one number as lower id × base + higher id, so its direction does not
  // matter: with n = 100, both (7, 3) and (3, 7) give 307. Keys are unique as long as the ids stay
  // below base.
  const std::int64_t base = std::max<std::int64_t>(n, 1);
  std::vector<std::int64_t> keys(static_cast<std::size_t>(edges.rows()));
  for (Eigen::Index k = 0; k < edges.rows(); ++k)
    keys[static_cast<std::size_t>(k)] =
        std::min(edges(k, 0), edges(k, 1)) * base + std::max(edges(k, 0), edges(k, 1));
  std::sort(keys.begin(), keys.end());
  std::vector<std::int64_t> out;
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    for (int s = 0; s < 3; ++s) {
      const std::int64_t a = faces(t, s), b = faces(t, (s + 1) % 3);
      if (std::binary_search(keys.begin(), keys.end(), std::min(a, b) * base + std::max(a, b))) {
        out.push_back(t);
        // One matching edge is enough; going on would list the triangle again for a second match.
        break;
      }
    }
  return out;
}

namespace {

// Groups triangle corners into fans with a union-find: triangles sharing an edge have their
// corners at both of its ends united. A vertex whose corners end up in several groups is held
// together by the point alone, as where two cones touch at their tips.
IdArray _non_manifold_vertices(const TriangleArray& faces, std::int64_t n, const EdgeUses& uses) {
  const std::int64_t m = faces.rows();
  if (m == 0) return IdArray(0);
  // Corner 3f + k is corner k of triangle f; a triangle's corner at a vertex is the
  // first of its corners holding it.
  const auto corner = [&](std::int64_t f, std::int64_t v) {
    for (int k = 0; k < 3; ++k)
      if (faces(f, k) == v) return 3 * f + k;
    return 3 * f;
  };
  UnionFind fans(3 * m);
  for_each_edge(uses, [&](std::int64_t lo, std::int64_t hi, std::int64_t first, std::int64_t count) {
    // Pairing each use with the one before it links the whole run: an edge with four triangles
    // takes three pairings. All of its triangles therefore join one fan, and a non-manifold edge
    // does not by itself get its end vertices reported.
    for (std::int64_t i = first + 1; i < first + count; ++i) {
      const std::int64_t f = uses.face(i - 1);
      const std::int64_t g = uses.face(i);
      fans.unite(corner(f, lo), corner(g, lo));
      fans.unite(corner(f, hi), corner(g, hi));
    }
  });
  // A vertex is non-manifold when its corners lie in more than one fan. A repeated
  // corner of a degenerate triangle is not a fan of its own.
  std::vector<std::int64_t> fan(static_cast<std::size_t>(n), -1);
  // fan holds the first root met at each vertex, with -1 for none yet; split is set once a
  // different root turns up at the same vertex. Roots are compared only after all unions are done,
  // because a later union could still change them.
  std::vector<char> split(static_cast<std::size_t>(n), 0);
  for (std::int64_t f = 0; f < m; ++f)
    for (int k = 0; k < 3; ++k) {
      const std::int64_t v = faces(f, k);
      if (corner(f, v) != 3 * f + k) continue;
      const std::int64_t root = fans.find(3 * f + k);
      std::int64_t& seen = fan[static_cast<std::size_t>(v)];
      if (seen < 0)
        seen = root;
      else if (seen != root)
        split[static_cast<std::size_t>(v)] = 1;
    }
  std::vector<std::int64_t> out;
  for (std::int64_t v = 0; v < n; ++v)
    if (split[static_cast<std::size_t>(v)]) out.push_back(v);
  return Eigen::Map<const IdArray>(out.data(), static_cast<Eigen::Index>(out.size()));
}

}  // namespace

// The ids are validated first because the inner function uses them as indexes without checking.
// check_printability calls that inner function directly, since it has already validated its faces
// and can pass the edge table it shares between checks.
IdArray non_manifold_vertices(const TriangleArray& faces, std::int64_t n) {
  validate_faces(faces, n);
  return _non_manifold_vertices(faces, n, EdgeUses(faces, n));
}

// Casts a ray inwards from the centroid of each sampled triangle and calls the triangle thin when
// the ray meets another one within min_wall. The faces must be wound outwards, since inward is
// taken as against the normal, and min_wall is in the units of the points. Only sampled triangles
// can appear in the result.
ThinWalls thin_wall_faces(vtkPolyData* mesh, const PointArray& points, const TriangleArray& faces,
                          double min_wall, std::mt19937_64& rng, JobContext* ctx) {
  validate_faces(faces, points.rows());
  const std::int64_t m = faces.rows();
  ThinWalls out;
  out.faces.resize(0);
  // Twice the area of each usable triangle, and its unit normal.
  std::vector<std::int64_t> usable;
  std::vector<double> weight;
  std::vector<Vec3> normal;
  for (std::int64_t t = 0; t < m; ++t) {
    const Vec3 a = points.row(faces(t, 0)), b = points.row(faces(t, 1)), c = points.row(faces(t, 2));
    const Vec3 cross = (b - a).cross(c - a);
    const double length = cross.norm();
    // Triangles without area have no normal to aim along. The negated comparison also drops NaN
    // lengths, and the second test drops infinite ones.
    if (!(length > 0.0) || !std::isfinite(length)) continue;
    usable.push_back(t);
    weight.push_back(length);
    normal.push_back(cross / length);
  }
  if (usable.empty()) return out;

  // The samples: indices into `usable` with their weights.
  std::vector<std::size_t> sample;
  std::vector<double> sample_weight;
  // A small mesh has every usable triangle measured once, weighted by area. A larger one gets
  // WALL_SAMPLES random draws in proportion to area instead, so that the number of rays stays
  // bounded.
  if (static_cast<std::int64_t>(usable.size()) <= WALL_SAMPLES) {
    sample.resize(usable.size());
    for (std::size_t k = 0; k < usable.size(); ++k) sample[k] = k;
    sample_weight = weight;
  } else {
    std::vector<double> cumulative(usable.size());
    double total = 0.0;
    // The running totals turn a random number into a triangle: weights 1, 3 and 4 give totals 1, 4
    // and 8, and a draw of x = 2 lands on index 1, whose range is 1 to 4.
    for (std::size_t k = 0; k < usable.size(); ++k) cumulative[k] = total += weight[k];
    std::vector<std::int64_t> drawn(usable.size(), 0);
    for (std::int64_t i = 0; i < WALL_SAMPLES; ++i) {
      const double x = uniform_draw(rng) * total;
      const auto it = std::upper_bound(cumulative.begin(), cumulative.end(), x);
      // The limit to the last index covers a draw that reaches the total, for which upper_bound
      // returns the end.
      ++drawn[std::min<std::size_t>(static_cast<std::size_t>(it - cumulative.begin()), usable.size() - 1)];
    }
    // A triangle drawn several times is measured once and weighted by its number of draws. Its
    // area is not applied again, because the draws already favoured large triangles.
    for (std::size_t k = 0; k < usable.size(); ++k)
      if (drawn[k] > 0) {
        sample.push_back(k);
        sample_weight.push_back(static_cast<double>(drawn[k]));
      }
  }

  // The rays meet exactly the given triangles, in the given placement.
  Mesh own;
  vtkPolyData* surface = mesh;
  // The hit cell id is compared with a row of faces further down, so a mesh that differs in any
  // way is replaced by one built from the tables. own must outlive the locator's use of it.
  if (!holds(mesh, points, faces)) {
    own = mesh_from_buffers(points, faces);
    surface = own;
  }
  vtkNew<vtkStaticCellLocator> locator;
  locator->SetDataSet(surface);
  locator->BuildLocator();
  // The ray starts slightly below the surface so that it does not begin on its own triangle. The
  // offset scales with the largest extent of the points: 100 mm gives 0.0001 mm.
  const double start = 1e-6 * (points.colwise().maxCoeff() - points.colwise().minCoeff()).maxCoeff();

  vtkNew<vtkGenericCell> cell;
  std::vector<std::int64_t> thin;
  double thin_weight = 0.0, all_weight = 0.0;
  const std::int64_t samples = static_cast<std::int64_t>(sample.size());
  for (std::int64_t k = 0; k < samples; ++k) {
    // Progress runs from 0.1 towards 0.45: sample 500 of 2000 reports 0.1875. Without a context
    // the measuring is the same, only silent.
    if (ctx && k % WALL_REPORT_EVERY == 0)
      ctx->progress(0.1 + 0.35 * static_cast<double>(k) / static_cast<double>(samples), "measuring wall thickness");
    const std::size_t u = sample[static_cast<std::size_t>(k)];
    const std::int64_t t = usable[u];
    const Vec3 c = (points.row(faces(t, 0)) + points.row(faces(t, 1)) + points.row(faces(t, 2))).transpose() / 3.0;
    const Vec3 p0 = c - start * normal[u], p1 = c - min_wall * normal[u];
    double along = 0.0, x[3], pcoords[3];
    int sub = 0;
    vtkIdType hit = -1;
    const int found = locator->IntersectWithLine(p0.data(), p1.data(), 0.0, along, x, pcoords, sub, hit, cell);
    // The weight counts before the hit is tested, so samples without a hit are part of the total
    // that the thin share is divided by.
    all_weight += sample_weight[static_cast<std::size_t>(k)];
    // Meeting the sample's own triangle says nothing about the far side of the wall and is not
    // counted.
    if (found && hit >= 0 && hit != t) {
      thin.push_back(t);
      thin_weight += sample_weight[static_cast<std::size_t>(k)];
    }
  }
  out.faces = Eigen::Map<const IdArray>(thin.data(), static_cast<Eigen::Index>(thin.size()));
  out.share = thin.empty() || !(all_weight > 0.0) ? 0.0 : thin_weight / all_weight;
  return out;
}

// transform_mm must take the mesh to millimetres, as the size and wall limits are compared with
// the placed points directly. ctx may be null; seed fixes the random wall samples.
PrintReport check_printability(vtkPolyData* mesh, const Eigen::Matrix4d& transform_mm,
                               const PrintSettings& settings, std::uint64_t seed, JobContext* ctx) {
  PrintReport report;
  validate_mesh(mesh);
  MeshBuffers placed = mesh ? triangle_buffers(mesh) : MeshBuffers{};
  // With no triangles the report ends here with a single error, and both the checked and the
  // skipped list stay empty.
  if (placed.triangles.rows() == 0) {
    report.findings.push_back({std::string(ERROR), "Empty mesh", "There is nothing to print.", std::nullopt,
                               std::nullopt, 0});
    return report;
  }
  const std::int64_t n = placed.points.rows(), m = placed.triangles.rows();
  validate_faces(placed.triangles, n);
  const Eigen::Matrix3d r = transform_mm.topLeftCorner<3, 3>();
  // Points are rows here, so the rotation and scale are applied from the right as the transpose;
  // the translation is then added to every row.
  PointArray points = placed.points * r.transpose();
  points.rowwise() += transform_mm.topRightCorner<3, 1>().transpose();
  // A mirroring placement turns the winding inside out; reversing every triangle
  // keeps outward outward.
  if (r.determinant() < 0.0) placed.triangles.col(1).swap(placed.triangles.col(2));

  if (ctx) ctx->progress(0.02, "checking edges");
  // Texture and colour seams are closed in space: every check sees them joined, and
  // reads the one edge table of the joined triangles.
  const WeldedTopology topology(points, std::move(placed.triangles));
  // Read the triangles from here on through this reference: placed.triangles was moved into the
  // topology and no longer holds them.
  const TriangleArray& faces = topology.faces();
  // Built from the same points and faces that are later passed to thin_wall_faces, which looks for
  // exactly that match before it reuses a mesh.
  const Mesh joined_mesh = mesh_from_buffers(points, faces);
  const EdgeStats& stats = topology.stats();
  const std::int64_t open_edges = stats.boundary.rows();
  // Stores the action as its own string. A missing action or triangle list stays nullopt, and a
  // count of 0 is passed for findings about the object as a whole, such as its size.
  const auto add = [&](std::string_view severity, std::string title, std::string detail,
                       std::optional<std::string_view> action, std::optional<std::vector<std::int64_t>> ids,
                       std::int64_t count) {
    report.findings.push_back({std::string(severity), std::move(title), std::move(detail),
                               action ? std::optional<std::string>(std::string(*action)) : std::nullopt,
                               std::move(ids), count});
  };

  // 1. Open edges and holes.
  report.checked.emplace_back("open edges and holes");
  if (open_edges > 0) {
    const auto holes = static_cast<std::int64_t>(find_holes(points, topology).size());
    // Open edges that close no loop (triangles touching only at a corner, or a
    // triangle with a repeated corner) are counted as edges rather than as no hole.
    std::string title = holes > 0 ? "Open surface: " + counted(holes, "hole")
                                  : "Open surface: " + counted(open_edges, "open edge");
    add(ERROR, std::move(title),
        counted(open_edges, "open edge") +
            ". A slicer has to guess what is inside; the result can have missing walls or no infill. "
            "Fill the holes (or use Auto Repair).",
        FILL_HOLES, _faces_with_edges(faces, n, stats.boundary), holes > 0 ? holes : open_edges);
  }

  // 2. Non-manifold edges.
  report.checked.emplace_back("non-manifold edges");
  if (stats.non_manifold > 0) {
    const EdgeUses& uses = topology.edges();
    // The count in stats does not say which edges are meant, so they are gathered from the edge
    // table to find the triangles to show.
    std::vector<std::array<std::int64_t, 2>> shared;
    for_each_edge(uses, [&](std::int64_t lo, std::int64_t hi, std::int64_t, std::int64_t count) {
      if (count > 2) shared.push_back({lo, hi});
    });
    EdgeArray edges(static_cast<Eigen::Index>(shared.size()), 2);
    for (std::size_t k = 0; k < shared.size(); ++k)
      edges.row(static_cast<Eigen::Index>(k)) << shared[k][0], shared[k][1];
    add(ERROR, counted(stats.non_manifold, "non-manifold edge"),
        "Three or more triangles meet at one edge, so inside and outside are ambiguous there.", AUTO_REPAIR,
        _faces_with_edges(faces, n, edges), stats.non_manifold);
  }

  // 3. Non-manifold vertices.
  report.checked.emplace_back("non-manifold vertices");
  const IdArray pinched = _non_manifold_vertices(faces, n, topology.edges());
  if (pinched.size() > 0) {
    // Flagging the vertices first lets one pass over the triangles find those touching them, each
    // listed once even when two of its corners are flagged.
    std::vector<char> at(static_cast<std::size_t>(n), 0);
    for (Eigen::Index k = 0; k < pinched.size(); ++k) at[static_cast<std::size_t>(pinched[k])] = 1;
    std::vector<std::int64_t> ids;
    for (std::int64_t t = 0; t < m; ++t)
      if (at[faces(t, 0)] || at[faces(t, 1)] || at[faces(t, 2)]) ids.push_back(t);
    add(WARNING, counted(pinched.size(), "non-manifold vertex", "non-manifold vertices"),
        "Separate parts of the surface touch at a single point. Slicers may join or split them there "
        "unpredictably; move them apart or merge them with a Boolean.",
        std::nullopt, std::move(ids), pinched.size());
  }

  // 4. Normals, after finding the parts and how deeply each is nested.
  if (ctx) ctx->progress(0.05, "counting parts");
  const Islands islands = find_islands(points, topology);
  const auto parts = static_cast<std::int64_t>(islands.components.size());
  // Indexed by part label, as are depth, inverted and cavity below, so that one label reads the
  // same part in all of them.
  Mask closed = Mask::Constant(parts, false);
  for (const Component& c : islands.components) closed[c.label] = c.closed;
  const IdArray depth = nesting_depth(points, faces, islands.labels, closed);
  report.checked.emplace_back("normals (triangle winding)");
  // Inward or outward has a meaning only once neighbouring triangles agree and the surface is
  // closed. Inconsistent winding is therefore reported alone, and inverted parts are looked for
  // only without open or non-manifold edges.
  if (!stats.consistent) {
    add(ERROR, "Inconsistent normals",
        "Some triangles face the wrong way, so the slicer cannot tell inside from outside everywhere. "
        "Clean up fixes the winding.",
        CLEAN_UP, std::nullopt, 0);
  } else if (open_edges == 0 && stats.non_manifold == 0) {
    const Mask inverted = inverted_parts(points, faces, islands.labels, closed, depth);
    const auto wrong = static_cast<std::int64_t>(inverted.count());
    // When every part is wrong, one finding covers the whole object without a triangle list; when
    // 2 of 3 are wrong, the triangles of those two are listed with a count of 2.
    if (wrong > 0 && wrong == parts) {
      add(ERROR, "Inside out", "All normals point inward, so the solid is inverted. Clean up flips it.", CLEAN_UP,
          std::nullopt, 0);
    } else if (wrong > 0) {
      std::vector<char> chosen(static_cast<std::size_t>(parts), 0);
      for (std::int64_t k = 0; k < parts; ++k) chosen[static_cast<std::size_t>(k)] = inverted[k];
      add(ERROR, "Inside out",
          format_count(wrong) + " of " + format_count(parts) + " closed parts " + (wrong == 1 ? "faces" : "face") +
              " the wrong way: a solid facing inward or a cavity facing outward, so the slicer reads it as the "
              "opposite of what it is. Clean up flips it.",
          CLEAN_UP, faces_of_parts(islands.labels, chosen), wrong);
    }
  }

  // 5. Degenerate and duplicate triangles.
  report.checked.emplace_back("degenerate and duplicate triangles");
  const std::vector<std::int64_t> degenerate = flagged(degenerate_faces(points, faces));
  if (!degenerate.empty())
    add(WARNING, counted(static_cast<std::int64_t>(degenerate.size()), "degenerate triangle"),
        "Triangles with no area can confuse slicers and repairs. Clean up removes them.", CLEAN_UP, degenerate,
        static_cast<std::int64_t>(degenerate.size()));
  // Works on the joined triangles, so copies that had separate vertices at the same seam are found
  // as well.
  const std::vector<std::int64_t> copies = duplicate_copies(faces);
  if (!copies.empty())
    add(WARNING, counted(static_cast<std::int64_t>(copies.size()), "duplicate triangle"),
        "The same triangle is stored more than once (often from merged scans). Clean up removes the copies.",
        CLEAN_UP, copies, static_cast<std::int64_t>(copies.size()));

  // 6. Loose parts: debris (small and not inside anything), cavities (inside an odd
  // number of closed parts) and the separate solids that remain.
  report.checked.emplace_back("loose parts");
  if (parts > 1) {
    std::vector<Component> debris;
    // Only small parts at depth 0 count as debris; a small part inside another one may be a
    // cavity, and deleting it would fill the hollow.
    for (const Component& c : small_components(islands, DEBRIS_FRACTION))
      if (depth[c.label] == 0) debris.push_back(c);
    std::vector<char> cavity(static_cast<std::size_t>(parts), 0);
    std::int64_t cavities = 0;
    // Odd depth means a hollow and even depth a solid: a shell inside one closed part is at depth
    // 1, and a solid inside that hollow is at depth 2.
    for (std::int64_t k = 0; k < parts; ++k)
      if (depth[k] % 2 == 1) {
        cavity[static_cast<std::size_t>(k)] = 1;
        ++cavities;
      }
    if (!debris.empty())
      add(WARNING, counted(static_cast<std::int64_t>(debris.size()), "tiny loose part"),
          "Small separate fragments (scan debris) print as specks or fail. Remove Islands deletes them.",
          REMOVE_ISLANDS, islands.faces_of(debris), static_cast<std::int64_t>(debris.size()));
    // The largest part is counted apart; when it is itself a cavity (a wrinkled inner
    // shell larger in area than its container) it must not be subtracted twice.
    const std::int64_t others =
        std::max<std::int64_t>(0, parts - 1 - static_cast<std::int64_t>(debris.size()) - cavities);
    // The largest part is added back for the text: 5 parts with 1 piece of debris and 1 cavity
    // leave others = 2, reported as 3 separate parts.
    if (others > 0)
      add(INFO, counted(others + 1, "separate part"),
          "The object consists of several separate solids; they print as separate pieces unless they touch or "
          "overlap.",
          std::nullopt, std::nullopt, others + 1);
    if (cavities > 0)
      add(INFO, counted(cavities, "enclosed cavity", "enclosed cavities"),
          "The solid is hollow with no way out. That is fine for filament, but a resin print traps uncured resin "
          "inside: add drain holes (Hollow can drill them).",
          std::nullopt, faces_of_parts(islands.labels, cavity), cavities);
  }

  // 7. Size: the extents of the placed triangles (points no triangle uses are not
  // printed and do not count).
  report.checked.emplace_back("size and build volume");
  {
    // The infinite start values are replaced by the first corner; an empty mesh has already
    // returned, so at least one triangle sets them.
    Eigen::RowVector3d lo = Eigen::RowVector3d::Constant(INF), hi = Eigen::RowVector3d::Constant(-INF);
    for (std::int64_t t = 0; t < m; ++t)
      for (int k = 0; k < 3; ++k) {
        lo = lo.cwiseMin(points.row(faces(t, k)));
        hi = hi.cwiseMax(points.row(faces(t, k)));
      }
    std::array<double, 3> extent;
    std::vector<std::string> dims;
    for (int k = 0; k < 3; ++k) {
      extent[k] = hi[k] - lo[k];
      dims.push_back(format_plain(extent[k], 3));
    }
    report.size_mm = extent;
    std::array<double, 3> sorted = extent, sides = settings.build_volume;
    // Sorting both sets of sides tries the best axis-aligned fit: 200 × 50 × 180 fits a volume of
    // 180 × 180 × 200, because 50, 180 and 200 are compared with 180, 180 and 200. extent and dims
    // keep their X, Y, Z order for the report.
    std::sort(sorted.begin(), sorted.end());
    std::sort(sides.begin(), sides.end());
    // sorted[2] is the longest side, so a thin but long object is not called very small.
    if (sorted[2] < settings.min_size) {
      add(ERROR, "Very small: " + joined(dims, " × ") + " mm",
          "Smaller than a nozzle can draw. If it should be bigger, the units are probably wrong (for example inches "
          "read as millimetres); fix them with Transform → Units.",
          TRANSFORM, std::nullopt, 0);
    } else if (sorted[0] > sides[0] || sorted[1] > sides[1] || sorted[2] > sides[2]) {
      std::vector<std::string> volume;
      for (double side : settings.build_volume) volume.push_back(format_g(side));
      add(WARNING, "Larger than the build volume: " + joined(dims, " × ") + " mm",
          "It does not fit a " + joined(volume, " × ") +
              " mm printer in any axis-aligned orientation. Scale it, check its units, or cut it into parts (Plane "
              "cut).",
          TRANSFORM, std::nullopt, 0);
    }
  }

  // 8. Self-intersections.
  bool crossings_ruled_out = false;
  // Skipping this check leaves crossings_ruled_out false, which makes the wall check below skip
  // itself too.
  if (m > SELF_INTERSECTION_LIMIT) {
    report.skipped.emplace_back("self-intersections (over 600,000 triangles; reduce the mesh to check)");
  } else {
    report.checked.emplace_back("self-intersections");
    const IdArray crossing = self_intersections(points, faces, ctx);
    crossings_ruled_out = crossing.size() == 0;
    if (!crossings_ruled_out)
      add(WARNING, counted(crossing.size(), "self-intersecting triangle"),
          "The surface passes through itself. Most slicers cope with overlapping parts, but crossings inside one "
          "surface can leave gaps or extra walls. Fix self-intersections joins overlapping parts and repairs folds.",
          FIX_INTERSECTIONS, std::vector<std::int64_t>(crossing.data(), crossing.data() + crossing.size()),
          crossing.size());
  }

  // 9. Wall thickness, only on a closed, consistently wound surface known to be free
  // of crossings: elsewhere an inward ray can leave the solid through a hole or a
  // fold and the measure means nothing.
  if (open_edges > 0 || stats.non_manifold > 0 || !stats.consistent) {
    report.skipped.emplace_back(
        "wall thickness (needs a closed, consistently oriented solid; fix the errors above first)");
  } else if (!crossings_ruled_out) {
    report.skipped.emplace_back(
        "wall thickness (unreliable while the surface intersects itself or was not checked for that)");
  } else {
    const std::string wall = format_g(settings.min_wall);
    report.checked.push_back("wall thickness (at least " + wall + " mm, sampled)");
    // A generator made anew from the seed gives the same samples for the same mesh on every run,
    // so a repeated check does not change its answer.
    std::mt19937_64 rng(seed);
    const ThinWalls walls = thin_wall_faces(joined_mesh, points, faces, settings.min_wall, rng, ctx);
    if (walls.share > THIN_SHARE) {
      // Small shares are not rounded to a misleading 0%: 0.034 reads "about 3%", while 0.004 reads
      // "under 1 %".
      const std::string share =
          walls.share >= 0.01 ? "about " + format_fixed(walls.share * 100.0, 0) + "%" : "under 1 %";
      add(WARNING, "Thin walls: " + share + " of the surface",
          "Walls thinner than " + wall +
              " mm may not print or may break. Thicken them in your design, scale the model, or use a finer nozzle.",
          std::nullopt, std::vector<std::int64_t>(walls.faces.data(), walls.faces.data() + walls.faces.size()),
          walls.faces.size());
    }
  }

  if (ctx) ctx->progress(1.0, "done");
  return report;
}

// The seed is fixed at 0, so running the job again on an unchanged mesh, placement and settings
// draws the same wall samples.
PrintReport printcheck_job(JobContext& ctx, const Mesh& mesh, const Eigen::Matrix4d& transform_mm,
                           const PrintSettings& settings) {
  return check_printability(mesh, transform_mm, settings, 0, &ctx);
}

}  // namespace tovrik
