#include "tovrik/corpus.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <vtkAppendPolyData.h>
#include <vtkCleanPolyData.h>
#include <vtkConeSource.h>
#include <vtkCubeSource.h>
#include <vtkCylinderSource.h>
#include <vtkNew.h>
#include <vtkPolyDataAlgorithm.h>
#include <vtkSphereSource.h>
#include <vtkTessellatedBoxSource.h>
#include <vtkTriangleFilter.h>

#include "tovrik/geometry.h"
#include "tovrik/numbers.h"
#include "tovrik/random_draws.h"

namespace tovrik {

namespace {

using Json = nlohmann::ordered_json;
using Vec3 = Eigen::Vector3d;

// ---- random numbers ----------------------------------------------------------
// std::mt19937_64's output sequence is fixed by the standard; the draws below use
// only that sequence and IEEE arithmetic, so every platform draws the same numbers.
class _Random {
 public:
  explicit _Random(std::uint64_t seed) : engine_(seed) {}

  // Uniform in [0, 1) from the top 53 bits of one engine output.
  double uniform() { return uniform_draw(engine_); }

  // Uniform whole number in [0, bound); outputs of the incomplete last block of
  // `bound` values are drawn again, so there is no modulo bias.
  std::uint64_t below(std::uint64_t bound) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t limit = max - (max % bound + 1) % bound;
    std::uint64_t x = engine_();
    while (x > limit) x = engine_();
    return x % bound;
  }

  // Standard normal samples by Marsaglia's polar method; each accepted pair gives
  // two samples, the second kept for the next call.
  double normal() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    double u, v, s;
    do {
      u = 2.0 * uniform() - 1.0;
      v = 2.0 * uniform() - 1.0;
      s = u * u + v * v;
    } while (s >= 1.0 || s == 0.0);
    const double factor = std::sqrt(-2.0 * std::log(s) / s);
    spare_ = v * factor;
    has_spare_ = true;
    return u * factor;
  }

 private:
  std::mt19937_64 engine_;
  double spare_ = 0.0;
  bool has_spare_ = false;
};

// ---- mesh sources ------------------------------------------------------------
// Every source computes in double precision; the shapes are taken through VTK's
// triangle filter and, unless a case says otherwise, its clean filter (exactly
// coincident points merged, unused points dropped). Point and cell arrays of the
// sources (normals, texture coordinates) are not kept.

// VTK's clean filter: points that coincide exactly (or, with a tolerance, within
// that absolute distance) merged, unused points dropped.
vtkSmartPointer<vtkCleanPolyData> _cleaner(double tolerance = 0.0) {
  auto cleaner = vtkSmartPointer<vtkCleanPolyData>::New();
  cleaner->SetOutputPointsPrecision(vtkAlgorithm::DOUBLE_PRECISION);
  if (tolerance > 0.0) {
    cleaner->ToleranceIsAbsoluteOn();
    cleaner->SetAbsoluteTolerance(tolerance);
  }
  return cleaner;
}

MeshBuffers _triangulated(vtkPolyDataAlgorithm* source) {
  vtkNew<vtkTriangleFilter> triangles;
  triangles->SetInputConnection(source->GetOutputPort());
  auto cleaner = _cleaner();
  cleaner->SetInputConnection(triangles->GetOutputPort());
  cleaner->Update();
  return to_buffers(cleaner->GetOutput());
}

MeshBuffers _sphere(const Vec3& centre, double radius, int theta, int phi, bool clean = true) {
  vtkNew<vtkSphereSource> source;
  source->SetCenter(centre.x(), centre.y(), centre.z());
  source->SetRadius(radius);
  source->SetThetaResolution(theta);
  source->SetPhiResolution(phi);
  source->GenerateNormalsOff();
  source->SetOutputPointsPrecision(vtkAlgorithm::DOUBLE_PRECISION);
  if (clean) return _triangulated(source);
  // The sphere source emits triangles only, which the triangle filter would copy
  // unchanged (to_buffers refuses anything else); the copy is worth saving on the
  // large scans.
  source->Update();
  return to_buffers(source->GetOutput());
}

// A box with bounds (xmin, xmax, ymin, ymax, zmin, zmax); level L divides every
// edge into L + 1 equal segments.
MeshBuffers _box(const std::array<double, 6>& bounds, int level) {
  vtkNew<vtkTessellatedBoxSource> source;
  source->SetBounds(bounds.data());
  source->SetLevel(level);
  source->QuadsOff();
  source->SetOutputPointsPrecision(vtkAlgorithm::DOUBLE_PRECISION);
  return _triangulated(source);
}

enum class _Axis { X, Z };

// A capped cylinder around an axis through `centre`, half its height on each side.
// VTK builds cylinders along Y; the turn onto X or Z swaps coordinates exactly (a
// proper rotation, so the winding still faces outward).
MeshBuffers _cylinder(const Vec3& centre, _Axis axis, double radius, double height, int sides) {
  vtkNew<vtkCylinderSource> source;
  source->SetRadius(radius);
  source->SetHeight(height);
  source->SetResolution(sides);
  source->CappingOn();
  source->SetOutputPointsPrecision(vtkAlgorithm::DOUBLE_PRECISION);
  MeshBuffers mesh = _triangulated(source);
  for (Eigen::Index i = 0; i < mesh.points.rows(); ++i) {
    const double x = mesh.points(i, 0), y = mesh.points(i, 1), z = mesh.points(i, 2);
    const Vec3 p = axis == _Axis::X ? Vec3(y, -x, z) : Vec3(x, -z, y);
    mesh.points.row(i) = (p + centre).transpose();
  }
  return mesh;
}

// A capped cone whose tip lies at centre + height/2 × direction.
MeshBuffers _cone(const Vec3& centre, const Vec3& direction, double height, double radius, int sides) {
  vtkNew<vtkConeSource> source;
  source->SetCenter(centre.x(), centre.y(), centre.z());
  source->SetDirection(direction.x(), direction.y(), direction.z());
  source->SetHeight(height);
  source->SetRadius(radius);
  source->SetResolution(sides);
  source->CappingOn();
  source->SetOutputPointsPrecision(vtkAlgorithm::DOUBLE_PRECISION);
  return _triangulated(source);
}

// VTK's cube source with its defaults: edge 1, centred on the origin.
MeshBuffers _cube() {
  vtkNew<vtkCubeSource> source;
  source->SetOutputPointsPrecision(vtkAlgorithm::DOUBLE_PRECISION);
  return _triangulated(source);
}

// ---- whole-mesh edits --------------------------------------------------------

PointArray _centres(const MeshBuffers& mesh) {
  const Eigen::Index m = mesh.triangles.rows();
  PointArray centres(m, 3);
  const double* p = mesh.points.data();
  const std::int64_t* f = mesh.triangles.data();
  double* out = centres.data();
  for (Eigen::Index t = 0; t < 3 * m; t += 3)
    for (int axis = 0; axis < 3; ++axis)
      out[t + axis] = (p[3 * f[t] + axis] + p[3 * f[t + 1] + axis] + p[3 * f[t + 2] + axis]) / 3.0;
  return centres;
}

// Per triangle (1 or 0) whether its centre lies within `radius` of any of the points.
std::vector<char> _centres_near(const PointArray& centres, const std::vector<Vec3>& points, double radius) {
  const Eigen::Index m = centres.rows();
  std::vector<char> near(static_cast<std::size_t>(m), 0);
  const double r2 = radius * radius;
  const double* c = centres.data();
  for (Eigen::Index t = 0; t < m; ++t)
    for (const Vec3& q : points) {
      const double dx = c[3 * t] - q.x(), dy = c[3 * t + 1] - q.y(), dz = c[3 * t + 2] - q.z();
      if (dx * dx + dy * dy + dz * dz <= r2) {
        near[static_cast<std::size_t>(t)] = 1;
        break;
      }
    }
  return near;
}

// The mesh without the triangles marked in `remove`: the others keep their order,
// and only the vertices they use are kept, renumbered in ascending id order.
MeshBuffers _without(const MeshBuffers& mesh, const std::vector<char>& remove) {
  const Eigen::Index n = mesh.points.rows(), m = mesh.triangles.rows();
  const std::int64_t* f = mesh.triangles.data();
  std::vector<std::int64_t> new_id(static_cast<std::size_t>(n), -1);
  Eigen::Index kept = 0;
  for (Eigen::Index t = 0; t < m; ++t) {
    if (remove[static_cast<std::size_t>(t)]) continue;
    ++kept;
    for (int c = 0; c < 3; ++c) new_id[static_cast<std::size_t>(f[3 * t + c])] = 0;
  }
  std::int64_t used = 0;
  for (auto& id : new_id)
    if (id == 0) id = used++;

  MeshBuffers out;
  out.points.resize(used, 3);
  const double* p = mesh.points.data();
  double* q = out.points.data();
  for (Eigen::Index i = 0; i < n; ++i) {
    const std::int64_t id = new_id[static_cast<std::size_t>(i)];
    if (id >= 0) std::copy(p + 3 * i, p + 3 * i + 3, q + 3 * id);
  }
  out.triangles.resize(kept, 3);
  std::int64_t* g = out.triangles.data();
  for (Eigen::Index t = 0; t < m; ++t) {
    if (remove[static_cast<std::size_t>(t)]) continue;
    for (int c = 0; c < 3; ++c) *g++ = new_id[static_cast<std::size_t>(f[3 * t + c])];
  }
  return out;
}

// b's points and triangles after a's, b's ids shifted past a's points.
MeshBuffers _append(const MeshBuffers& a, const MeshBuffers& b) {
  MeshBuffers out;
  out.points.resize(a.points.rows() + b.points.rows(), 3);
  out.points.topRows(a.points.rows()) = a.points;
  out.points.bottomRows(b.points.rows()) = b.points;
  out.triangles.resize(a.triangles.rows() + b.triangles.rows(), 3);
  out.triangles.topRows(a.triangles.rows()) = a.triangles;
  out.triangles.bottomRows(b.triangles.rows()) = b.triangles.array() + a.points.rows();
  return out;
}

// Reverses the corner order (a, b, c) → (c, b, a) of triangle t.
void _reverse(MeshBuffers& mesh, Eigen::Index t) { std::swap(mesh.triangles(t, 0), mesh.triangles(t, 2)); }

MeshBuffers _stone(int resolution, double noise, std::uint64_t seed, double radius) {
  MeshBuffers mesh = _sphere(Vec3::Zero(), 1.0, resolution, std::max(resolution / 2, 8));
  _Random random(seed);
  for (Eigen::Index i = 0; i < mesh.points.rows(); ++i) {
    const double x = mesh.points(i, 0), y = mesh.points(i, 1), z = mesh.points(i, 2);
    double f = 1.0 + 0.18 * std::sin(3.0 * x + 1.0) * std::cos(2.0 * y) + 0.12 * x * y +
               0.1 * std::sin(4.0 * z + 0.5);
    if (noise != 0.0) f += noise * random.normal();
    mesh.points.row(i) *= f * radius;
  }
  return mesh;
}

Case _case(std::string name, std::string description, const MeshBuffers& mesh, Json expected,
           const MeshBuffers* other = nullptr) {
  Case c;
  c.name = std::move(name);
  c.description = std::move(description);
  c.mesh = mesh_from_buffers(mesh);
  c.expected = std::move(expected);
  if (other) c.other = mesh_from_buffers(*other);
  return c;
}

// ---- the cases -----------------------------------------------------------------

Case planar_hole() {
  const MeshBuffers base = _stone(80, 0.0, 0, 20.0);
  const PointArray centres = _centres(base);
  std::vector<char> remove(static_cast<std::size_t>(centres.rows()));
  for (Eigen::Index t = 0; t < centres.rows(); ++t) remove[static_cast<std::size_t>(t)] = centres(t, 2) > 15.0;
  return _case("planar_hole", "A flat cut through the scan leaves one planar hole.", _without(base, remove),
               {{"holes", 1},
                {"simple_holes", 1},
                {"flat_holes", 1},
                {"boundary", true},
                {"non_manifold_edges", 0},
                {"auto_repair", "keeps"}});
}

Case curved_hole() {
  const MeshBuffers base = _stone(80, 0.0, 0, 20.0);
  const PointArray centres = _centres(base);
  Eigen::Index rightmost = 0;
  centres.col(0).maxCoeff(&rightmost);
  const std::vector<char> remove = _centres_near(centres, {centres.row(rightmost).transpose()}, 9.0);
  return _case("curved_hole", "A patch missing from a curved region: a non-flat hole.", _without(base, remove),
               {{"holes", 1},
                {"simple_holes", 1},
                {"flat_holes", 0},
                {"boundary", true},
                {"non_manifold_edges", 0},
                {"auto_repair", "keeps"}});
}

Case branched_hole() {
  // Level 11 puts 12 grid squares across the 20-wide top face, with grid lines
  // through X = 0 and Y = 0; the two removed 2 × 2 blocks touch at the origin.
  const MeshBuffers base = _box({-10, 10, -10, 10, -4, 0}, 11);
  const double step = 1.6666666666666667;
  const PointArray centres = _centres(base);
  std::vector<char> remove(static_cast<std::size_t>(centres.rows()));
  for (Eigen::Index t = 0; t < centres.rows(); ++t) {
    const double x = centres(t, 0), y = centres(t, 1);
    const bool top = std::abs(centres(t, 2)) <= 1e-8;
    const bool low_block = -2 * step < x && x < 0 && -2 * step < y && y < 0;
    const bool high_block = 0 < x && x < 2 * step && 0 < y && y < 2 * step;
    remove[static_cast<std::size_t>(t)] = top && (low_block || high_block);
  }
  return _case("branched_hole", "Two holes meeting at one vertex (a branched boundary).", _without(base, remove),
               {{"holes", 2},
                {"simple_holes", 2},
                {"boundary", true},
                {"non_manifold_edges", 0},
                {"non_manifold_vertices", 1},
                {"auto_repair", "keeps"}});
}

Case degenerate_and_duplicates() {
  MeshBuffers mesh = _stone(40, 0.0, 0, 20.0);
  // Moving the first triangle's second corner onto its first flattens both
  // triangles on that edge.
  mesh.points.row(mesh.triangles(0, 1)) = mesh.points.row(mesh.triangles(0, 0)).eval();
  const Eigen::Index m = mesh.triangles.rows();
  TriangleArray triangles(m + 3, 3);
  triangles.topRows(m) = mesh.triangles;
  triangles.bottomRows(3) = mesh.triangles.middleRows(10, 3);
  mesh.triangles = std::move(triangles);
  return _case("degenerate_and_duplicates", "Duplicate triangles and zero-area slivers, as merged scans produce.",
               mesh, {{"duplicate_faces", 3}, {"degenerate_faces", 2}, {"auto_repair", "closes"}});
}

Case flipped_region() {
  MeshBuffers mesh = _stone(40, 0.0, 0, 20.0);
  const PointArray centres = _centres(mesh);
  for (Eigen::Index t = 0; t < centres.rows(); ++t)
    if (centres(t, 1) > 12.0) _reverse(mesh, t);
  return _case("flipped_region", "Part of the surface has its triangles wound backwards.", mesh,
               {{"oriented", false}, {"boundary", false}, {"auto_repair", "closes"}});
}

Case inside_out() {
  MeshBuffers mesh = _stone(40, 0.0, 0, 20.0);
  for (Eigen::Index t = 0; t < mesh.triangles.rows(); ++t) _reverse(mesh, t);
  return _case("inside_out", "The whole solid's normals point inward.", mesh,
               {{"oriented", true}, {"volume_sign", -1}, {"auto_repair", "closes"}});
}

Case non_manifold_fin() {
  const MeshBuffers base = _stone(40, 0.0, 0, 20.0);
  const std::int64_t a = base.triangles(0, 0), b = base.triangles(0, 1);
  MeshBuffers mesh;
  mesh.points.resize(base.points.rows() + 1, 3);
  mesh.points.topRows(base.points.rows()) = base.points;
  // The tip lies outside the surface, beyond the middle of the edge a–b.
  mesh.points.row(base.points.rows()) = 1.4 * 0.5 * (base.points.row(a) + base.points.row(b));
  mesh.triangles.resize(base.triangles.rows() + 1, 3);
  mesh.triangles.topRows(base.triangles.rows()) = base.triangles;
  mesh.triangles.row(base.triangles.rows()) << a, b, base.points.rows();
  return _case("non_manifold_fin", "A stray triangle on an edge: three faces share it.", mesh,
               {{"non_manifold_edges", 1}, {"boundary", true}, {"auto_repair", "keeps"}});
}

Case bowtie() {
  // Both tips lie at the origin; the tolerant clean makes them one vertex.
  const MeshBuffers down = _cone({0, 0, 5}, {0, 0, -1}, 10.0, 4.0, 24);
  const MeshBuffers up = _cone({0, 0, -5}, {0, 0, 1}, 10.0, 4.0, 24);
  const MeshBuffers both = _append(down, up);
  const Mesh joined = mesh_from_buffers(both);
  auto cleaner = _cleaner(1e-9);
  cleaner->SetInputData(joined);
  cleaner->Update();
  return _case("bowtie", "Two solids touching at a single vertex.", to_buffers(cleaner->GetOutput()),
               {{"non_manifold_edges", 0}, {"boundary", false}, {"non_manifold_vertices", 1}});
}

Case debris() {
  MeshBuffers mesh = _stone(50, 0.0, 0, 20.0);
  for (const Vec3& centre : {Vec3(30, 0, 0), Vec3(0, 32, 4), Vec3(-5, -5, 31)})
    mesh = _append(mesh, _sphere(centre, 0.4, 6, 6));
  return _case("debris", "A scan with three tiny floating fragments.", mesh,
               {{"islands", 4}, {"debris", 3}, {"auto_repair", "closes"}});
}

Case thin_wall() {
  return _case("thin_wall", "A 0.4 mm plate: too thin for a 0.8 mm minimum wall.", _box({0, 40, 0, 30, 0, 0.4}, 8),
               {{"thin_wall_under", 0.8}, {"boundary", false}});
}

Case boolean_overlap() {
  const MeshBuffers peg = _cylinder({18, 0, 0}, _Axis::X, 6.0, 24.0, 48);
  return _case("boolean_overlap", "A scan with a peg pushed into it.", _stone(60, 0.0, 0, 20.0),
               {{"union_closed", true}}, &peg);
}

Case boolean_coplanar() {
  const MeshBuffers second = _box({5, 15, 2, 8, 0, 10}, 0);
  return _case("boolean_coplanar", "Two boxes with coincident faces (a hard Boolean case).",
               _box({0, 10, 0, 10, 0, 10}, 0), {{"union_closed", true}, {"union_volume", 1300.0}}, &second);
}

Case cad_plate_post() {
  // The post reaches 0.05 into the plate.
  const MeshBuffers post = _cylinder({0, 0, 1.15}, _Axis::Z, 1.0, 2.0, 40);
  return _case("cad_plate_post", "A post standing on a thin plate (coarse, flat CAD faces).",
               _box({-5, 5, -5, 5, 0, 0.2}, 8),
               {{"union_closed", true}, {"adaptive", {{"0.3", "ok"}, {"0.6", "ok"}}}}, &post);
}

Case cad_box_sphere() {
  const MeshBuffers ball = _sphere({1, 0, 0}, 0.6, 40, 30);
  return _case("cad_box_sphere", "A ball pushed into the face of a box.", _box({-1, 1, -1, 1, -1, 1}, 6),
               {{"union_closed", true}, {"adaptive", {{"0.1", "ok"}, {"0.25", "ok"}}}}, &ball);
}

Case cad_box_peg_edge() {
  const MeshBuffers peg = _cylinder({1.2, 0.6, 0}, _Axis::X, 0.2, 1.0, 40);
  return _case("cad_box_peg_edge", "A peg near a sharp edge of a box: large bands reach it.",
               _box({-1, 1, -1, 1, -1, 1}, 6),
               {{"union_closed", true}, {"adaptive", {{"0.12", "ok"}, {"0.3", "reaches a sharp edge"}}}}, &peg);
}

Case cad_cube_sphere() {
  const MeshBuffers ball = _sphere(Vec3::Zero(), 0.7, 50, 40);
  return _case("cad_cube_sphere", "A cube intersected with a sphere: six seams almost touch.", _cube(),
               {{"operation", "intersection"},
                {"union_closed", true},
                {"adaptive", {{"0.05", "seams come too close"}}}},
               &ball);
}

Case _many_holes_default() { return many_holes(); }

void _write_manifest(const std::filesystem::path& path, const Json& manifest) {
  const std::string text = manifest.dump(2);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (out) out.close();
  if (!out)
    throw std::filesystem::filesystem_error("Could not write the corpus manifest", path,
                                            std::error_code(errno, std::generic_category()));
}

}  // namespace

const std::array<CaseEntry, 17> CASES = {{
    {"planar_hole", planar_hole},
    {"curved_hole", curved_hole},
    {"branched_hole", branched_hole},
    {"many_holes", _many_holes_default},
    {"degenerate_and_duplicates", degenerate_and_duplicates},
    {"flipped_region", flipped_region},
    {"inside_out", inside_out},
    {"non_manifold_fin", non_manifold_fin},
    {"bowtie", bowtie},
    {"debris", debris},
    {"thin_wall", thin_wall},
    {"boolean_overlap", boolean_overlap},
    {"boolean_coplanar", boolean_coplanar},
    {"cad_plate_post", cad_plate_post},
    {"cad_box_sphere", cad_box_sphere},
    {"cad_box_peg_edge", cad_box_peg_edge},
    {"cad_cube_sphere", cad_cube_sphere},
}};

Mesh stone(int resolution, double noise, std::uint64_t seed, double radius) {
  return mesh_from_buffers(_stone(resolution, noise, seed, radius));
}

Case many_holes(std::uint64_t seed) {
  const MeshBuffers base = _stone(80, 0.003, seed, 20.0);
  const PointArray centres = _centres(base);
  // A generator of its own, seeded afresh, picks six hole centres that lie more
  // than 14 apart; every triangle whose centre lies within 3 of one goes.
  _Random pick(seed);
  std::vector<Vec3> accepted;
  while (accepted.size() < 6) {
    const Vec3 c = centres.row(static_cast<Eigen::Index>(pick.below(static_cast<std::uint64_t>(centres.rows())))).transpose();
    bool apart = true;
    for (const Vec3& a : accepted) apart = apart && (c - a).norm() > 14.0;
    if (apart) accepted.push_back(c);
  }
  return _case("many_holes", "A noisy scan with six separate small holes.",
               _without(base, _centres_near(centres, accepted, 3.0)),
               {{"holes", 6}, {"simple_holes", 6}, {"boundary", true}, {"non_manifold_edges", 0}, {"auto_repair", "closes"}});
}

Case large_scan(double millions, std::uint64_t seed) {
  const int theta = static_cast<int>(std::floor(std::sqrt(millions * 1'000'000.0)));
  MeshBuffers mesh = _sphere(Vec3::Zero(), 50.0, theta, theta / 2 + 2, /*clean=*/false);
  _Random random(seed);
  double* p = mesh.points.data();
  for (Eigen::Index i = 0, count = mesh.points.size(); i < count; ++i) p[i] += 0.02 * random.normal();
  const PointArray centres = _centres(mesh);
  mesh = _without(mesh, _centres_near(centres, {Vec3(50, 0, 0), Vec3(0, 50, 0), Vec3(0, 0, -50)}, 4.0));
  const std::string amount = format_g(millions);
  return _case("scan_" + amount + "M", "A noisy " + amount + "M-triangle scan with three holes.", mesh,
               {{"holes", 3}, {"boundary", true}});
}

std::filesystem::path write_corpus(const std::filesystem::path& folder, bool large) {
  std::filesystem::create_directories(folder);
  Json manifest = Json::object();
  auto write = [&](const Case& c) {
    export_surface(c.mesh, folder / (c.name + ".stl"));
    export_surface(c.mesh, folder / (c.name + ".ply"));
    Json entry = {{"description", c.description},
                  {"triangles", c.mesh->GetNumberOfPolys()},
                  {"expected", c.expected}};
    if (c.other) {
      const std::string other = c.name + "_other.stl";
      export_surface(c.other, folder / other);
      entry["other"] = other;
    }
    manifest[c.name] = std::move(entry);
  };
  for (const CaseEntry& entry : CASES) write(entry.build());
  if (large) {
    write(large_scan(1.0));
    write(large_scan(5.0));
  }
  const std::filesystem::path path = folder / "manifest.json";
  _write_manifest(path, manifest);
  return path;
}

}  // namespace tovrik
