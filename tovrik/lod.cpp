#include "tovrik/lod.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

#include <Eigen/Eigenvalues>

#include <nanoflann.hpp>
#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkDoubleArray.h>
#include <vtkPointData.h>
#include <vtkPoints.h>

#include "tovrik/parallel.h"

namespace tovrik {

namespace {

using KdTree = nanoflann::KDTreeEigenMatrixAdaptor<PointArray, 3, nanoflann::metric_L2_Simple>;

PointArray points_of(vtkPolyData* mesh) {
  PointArray points(mesh->GetNumberOfPoints(), 3);
  if (points.rows() == 0) return points;
  vtkDataArray* data = mesh->GetPoints()->GetData();
  if (auto* d = vtkDoubleArray::FastDownCast(data)) {
    std::copy(d->GetPointer(0), d->GetPointer(0) + points.size(), points.data());
  } else {
    for (Eigen::Index i = 0; i < points.rows(); ++i)
      for (int c = 0; c < 3; ++c) points(i, c) = data->GetComponent(i, c);
  }
  return points;
}

vtkSmartPointer<vtkPoints> points_from(const PointArray& points) {
  auto coords = vtkSmartPointer<vtkDoubleArray>::New();
  coords->SetNumberOfComponents(3);
  coords->SetNumberOfTuples(points.rows());
  std::copy(points.data(), points.data() + points.size(), coords->GetPointer(0));
  auto out = vtkSmartPointer<vtkPoints>::New();
  out->SetData(coords);
  return out;
}

// For every query point, the index of its nearest point of `tree`.
std::vector<Eigen::Index> nearest(const KdTree& tree, const PointArray& queries) {
  std::vector<Eigen::Index> out(static_cast<std::size_t>(queries.rows()));
#pragma omp parallel for schedule(dynamic, 4096) if (queries.rows() >= 20000)
  for (Eigen::Index i = 0; i < queries.rows(); ++i) {
    const double q[3] = {queries(i, 0), queries(i, 1), queries(i, 2)};
    Eigen::Index index = 0;
    double distance = 0;
    tree.query(q, 1, &index, &distance);
    out[static_cast<std::size_t>(i)] = index;
  }
  return out;
}

// ---- Quadric clustering over a sparse grid ------------------------------------
//
// Lindstrom's clustering: the bounding box is cut into d bins along each axis; every
// triangle pushes its plane quadric (weighted by its squared area) into the bins of its three
// corners, and a triangle whose corners lie in three different bins becomes an output
// triangle between those bins (each set of three bins once, in the orientation of the
// first triangle that spans it). Each bin used by an output triangle gets the point
// that minimises its quadric. Only occupied bins are stored: a hash table from bin
// number to a dense slot, so memory follows the mesh, not d³.

// The mesh's triangles as a flat corner list: the connectivity itself when every
// cell is a triangle in 64-bit storage, otherwise a fan split of each polygon.
struct Corners {
  const std::int64_t* data = nullptr;
  std::int64_t triangles = 0;
  std::vector<std::int64_t> owned;
};

Corners corners_of(vtkPolyData* mesh) {
  Corners out;
  vtkCellArray* polys = mesh->GetPolys();
  if (!polys || polys->GetNumberOfCells() == 0) return out;
  const vtkIdType cells = polys->GetNumberOfCells();
  if (polys->IsStorage64Bit() && polys->GetNumberOfConnectivityIds() == 3 * cells) {
    out.data = reinterpret_cast<const std::int64_t*>(polys->GetConnectivityArray64()->GetPointer(0));
    out.triangles = cells;
    return out;
  }
  vtkIdType n = 0;
  const vtkIdType* ids = nullptr;
  for (polys->InitTraversal(); polys->GetNextCell(n, ids);)
    for (vtkIdType k = 1; k + 1 < n; ++k) {
      out.owned.push_back(ids[0]);
      out.owned.push_back(ids[k]);
      out.owned.push_back(ids[k + 1]);
    }
  out.data = out.owned.data();
  out.triangles = static_cast<std::int64_t>(out.owned.size() / 3);
  return out;
}

// Bin number to slot. A grid of no more bins than a few per point is indexed
// directly (the slot is the bin number); a finer one goes through an open-addressing
// table filled in parallel (compare and swap on the key), then read only. Either way
// the memory follows the mesh, not the grid.
class BinTable {
 public:
  BinTable(std::int64_t points, std::int64_t bins) {
    if (bins <= std::max<std::int64_t>(4 * points, std::int64_t{1} << 16)) {
      dense_ = static_cast<std::size_t>(bins);
      return;
    }
    std::size_t size = 64;
    while (size < static_cast<std::size_t>(2 * std::max<std::int64_t>(points, 1))) size <<= 1;
    mask_ = size - 1;
    keys_ = std::make_unique<std::atomic<std::int64_t>[]>(size);
    for (std::size_t i = 0; i < size; ++i) keys_[i].store(-1, std::memory_order_relaxed);
  }
  std::size_t size() const { return dense_ > 0 ? dense_ : mask_ + 1; }
  // Whether the slot of a bin is the bin number itself.
  bool direct() const { return dense_ > 0; }
  std::int64_t key(std::size_t slot) const {
    return dense_ > 0 ? static_cast<std::int64_t>(slot) : keys_[slot].load(std::memory_order_relaxed);
  }

  // The slot of `bin`, inserting it when absent.
  std::size_t insert(std::int64_t bin) {
    if (dense_ > 0) return static_cast<std::size_t>(bin);
    for (std::size_t slot = hash(bin);; slot = (slot + 1) & mask_) {
      std::int64_t found = keys_[slot].load(std::memory_order_relaxed);
      if (found == bin) return slot;
      if (found == -1) {
        if (keys_[slot].compare_exchange_strong(found, bin, std::memory_order_relaxed)) return slot;
        if (found == bin) return slot;
      }
    }
  }

 private:
  std::size_t hash(std::int64_t bin) const {
    std::uint64_t h = static_cast<std::uint64_t>(bin) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> 17) & mask_;
  }
  std::size_t dense_ = 0;
  std::size_t mask_ = 0;
  std::unique_ptr<std::atomic<std::int64_t>[]> keys_;
};

// The axis-aligned box of a point set (empty without points).
struct Bounds {
  Eigen::Vector3d lo = Eigen::Vector3d::Zero(), hi = Eigen::Vector3d::Zero();
  bool empty = true;
};

// Of n points stored as x, y, z one after the other.
Bounds bounds_of(const double* xyz, std::int64_t n) {
  Bounds out;
  if (n == 0) return out;
  constexpr std::int64_t grain = 1 << 16;
  const std::int64_t chunks = (n + grain - 1) / grain;
  std::vector<Bounds> parts(static_cast<std::size_t>(chunks));
  parallel_for(n, [&](std::int64_t begin, std::int64_t end) {
    double lo[3], hi[3];
    for (int c = 0; c < 3; ++c) lo[c] = hi[c] = xyz[3 * begin + c];
    for (std::int64_t i = begin; i < end; ++i) {
      const double* p = xyz + 3 * i;
      for (int c = 0; c < 3; ++c) {
        lo[c] = std::min(lo[c], p[c]);
        hi[c] = std::max(hi[c], p[c]);
      }
    }
    Bounds& part = parts[static_cast<std::size_t>(begin / grain)];
    part.lo = Eigen::Vector3d(lo[0], lo[1], lo[2]);
    part.hi = Eigen::Vector3d(hi[0], hi[1], hi[2]);
    part.empty = false;
  }, {}, ParallelOptions{grain, 4 * grain});
  for (const Bounds& part : parts) {
    if (part.empty) continue;
    out.lo = out.empty ? part.lo : Eigen::Vector3d(out.lo.cwiseMin(part.lo));
    out.hi = out.empty ? part.hi : Eigen::Vector3d(out.hi.cwiseMax(part.hi));
    out.empty = false;
  }
  return out;
}

Bounds bounds_of(const PointArray& points) { return bounds_of(points.data(), points.rows()); }

// The mesh's points as 64-bit floats less `centre`, the midpoint of their box, and
// the box of the centred points. Subtracting a constant keeps the order of the
// coordinates, so that box is the mesh's box less the centre, exactly.
PointArray centred_points(vtkPolyData* mesh, Eigen::RowVector3d& centre, Bounds& box) {
  centre.setZero();
  const std::int64_t n = mesh->GetNumberOfPoints();
  auto* doubles = n > 0 ? vtkDoubleArray::FastDownCast(mesh->GetPoints()->GetData()) : nullptr;
  PointArray points;
  const double* from = nullptr;
  if (doubles && doubles->GetNumberOfComponents() == 3) {
    from = doubles->GetPointer(0);
    points.resize(n, 3);
  } else {
    points = points_of(mesh);
    from = points.data();
  }
  box = bounds_of(from, n);
  if (box.empty) return points;
  centre = 0.5 * (box.lo + box.hi).transpose();
  double* to = points.data();
  parallel_for(n, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = 3 * begin; i < 3 * end; i += 3)
      for (int c = 0; c < 3; ++c) to[i + c] = from[i + c] - centre[c];
  });
  box.lo -= centre.transpose();
  box.hi -= centre.transpose();
  return points;
}

struct Grid {
  Eigen::Vector3d origin = Eigen::Vector3d::Zero();
  Eigen::Vector3d step = Eigen::Vector3d::Zero();  // bins per unit length (0 on a flat axis)
  Eigen::Vector3d size = Eigen::Vector3d::Zero();  // bin edge length
  std::int64_t divisions = 1;

  Grid(const PointArray& points, int d) : Grid(bounds_of(points), d) {}
  Grid(const Bounds& box, int d) : divisions(d) {
    if (box.empty) return;
    origin = box.lo;
    const Eigen::Vector3d extent = box.hi - origin;
    for (int c = 0; c < 3; ++c) {
      size[c] = extent[c] / d;
      step[c] = extent[c] > 0 ? d / extent[c] : 0.0;
    }
  }
  std::int64_t bin(const double* p) const {
    std::int64_t id = 0, scale = 1;
    for (int c = 0; c < 3; ++c) {
      const auto k = std::clamp<std::int64_t>(static_cast<std::int64_t>((p[c] - origin[c]) * step[c]), 0, divisions - 1);
      id += k * scale;
      scale *= divisions;
    }
    return id;
  }
  // The bin's coordinates along the three axes, clamped to the grid.
  std::array<std::int64_t, 3> cell(const double* p) const {
    std::array<std::int64_t, 3> out{};
    for (int c = 0; c < 3; ++c)
      out[c] = std::clamp<std::int64_t>(static_cast<std::int64_t>((p[c] - origin[c]) * step[c]), 0, divisions - 1);
    return out;
  }
  Eigen::Vector3d centre(std::int64_t id) const {
    Eigen::Vector3d out;
    for (int c = 0; c < 3; ++c) {
      out[c] = origin[c] + (static_cast<double>(id % divisions) + 0.5) * size[c];
      id /= divisions;
    }
    return out;
  }
};

// The clustering of one run: output triangles over slots, and the slot of each point.
struct Binned {
  std::vector<std::uint32_t> slot_of_point;  // slot index per point
  std::vector<std::int64_t> kept;            // kept triangles, as input triangle indices
};

// Of the candidate triangles (in triangle order, list by list), the first of each
// unordered set of three bins, by the bin ids of their corners.
std::vector<std::int64_t> first_of_each_set(const std::vector<std::vector<std::int64_t>>& found,
                                            const std::uint32_t* bin_of_point, const Corners& corners) {
  std::size_t total = 0;
  for (const auto& list : found) total += list.size();
  std::size_t size = 64;
  while (size < 2 * total) size <<= 1;
  struct Key { std::uint32_t a = 0, b = 0, c = 0; bool used = false; };
  std::vector<Key> seen(size);
  std::vector<std::int64_t> kept;
  kept.reserve(total);
  for (const auto& list : found)
    for (const std::int64_t t : list) {
      const std::int64_t* v = corners.data + 3 * t;
      std::uint32_t s[3] = {bin_of_point[v[0]], bin_of_point[v[1]], bin_of_point[v[2]]};
      std::sort(s, s + 3);
      std::uint64_t h = (static_cast<std::uint64_t>(s[0]) * 0x9E3779B97F4A7C15ull) ^ (static_cast<std::uint64_t>(s[1]) * 0xC2B2AE3D27D4EB4Full) ^
                        (static_cast<std::uint64_t>(s[2]) * 0x165667B19E3779F9ull);
      for (std::size_t k = (h >> 20) & (size - 1);; k = (k + 1) & (size - 1)) {
        Key& key = seen[k];
        if (!key.used) {
          key = Key{s[0], s[1], s[2], true};
          kept.push_back(t);
          break;
        }
        if (key.a == s[0] && key.b == s[1] && key.c == s[2]) break;
      }
    }
  return kept;
}

// Bins every point and picks the triangles spanning three bins, each set of three
// bins once (first triangle wins).
Binned bin_triangles(const PointArray& points, const Corners& corners, const Grid& grid, BinTable& table) {
  Binned out;
  const std::int64_t n = points.rows(), m = corners.triangles;
  out.slot_of_point.resize(static_cast<std::size_t>(n));
  parallel_for(n, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i)
      out.slot_of_point[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(table.insert(grid.bin(points.row(i).data())));
  });

  // Candidates in triangle order, chunk by chunk.
  constexpr std::int64_t grain = 1 << 16;
  const std::int64_t chunks = (m + grain - 1) / grain;
  std::vector<std::vector<std::int64_t>> found(static_cast<std::size_t>(chunks));
  parallel_for(chunks, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t c = begin; c < end; ++c) {
      auto& list = found[static_cast<std::size_t>(c)];
      for (std::int64_t t = c * grain; t < std::min(m, (c + 1) * grain); ++t) {
        const std::int64_t* v = corners.data + 3 * t;
        const std::uint32_t a = out.slot_of_point[v[0]], b = out.slot_of_point[v[1]], d = out.slot_of_point[v[2]];
        if (a != b && b != d && a != d) list.push_back(t);
      }
    }
  }, {}, ParallelOptions{1, 2});

  out.kept = first_of_each_set(found, out.slot_of_point.data(), corners);
  return out;
}

// Triangles of one run over the grid, counted only.
std::int64_t cluster_count(const PointArray& points, const Corners& corners, const Grid& grid) {
  const std::int64_t divisions = grid.divisions;
  BinTable table(points.rows(), std::int64_t{divisions} * divisions * divisions);
  return static_cast<std::int64_t>(bin_triangles(points, corners, grid, table).kept.size());
}

// The point minimising a bin's quadric, found around the bin's centre with the small
// directions of the quadric left out (a flat or straight bin keeps its centre there).
Eigen::Vector3d representative(const double* q, const Eigen::Vector3d& centre) {
  Eigen::Matrix3d a;
  a << q[0], q[1], q[2], q[1], q[3], q[4], q[2], q[4], q[5];
  const Eigen::Vector3d b(-q[6], -q[7], -q[8]);
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(a);
  const Eigen::Vector3d w = eigen.eigenvalues();
  const double largest = w.cwiseAbs().maxCoeff();
  if (!(largest > 0)) return centre;
  const Eigen::Matrix3d& v = eigen.eigenvectors();
  const Eigen::Vector3d r = v.transpose() * (b - a * centre);
  Eigen::Vector3d y = Eigen::Vector3d::Zero();
  for (int i = 0; i < 3; ++i)
    if (std::abs(w[i]) >= 1e-3 * largest) y[i] = r[i] / w[i];
  return centre + v * y;
}

// One full run: the reduced mesh's points (centred coordinates) and triangles, with
// the grouping it made of the full mesh's points, which the colour carry reuses: the
// occupied bins, numbered in order of their first point.
struct ClusterRun {
  MeshBuffers out;
  std::vector<std::uint32_t> group_of_point;
  std::vector<std::uint32_t> slot_of_group;
  std::vector<std::uint32_t> out_of_group;  // output point of each group, or kUnused
  bool direct = false;                      // slots are bin numbers
};

constexpr std::uint32_t kUnused = std::numeric_limits<std::uint32_t>::max();

ClusterRun cluster_run(const PointArray& points, const Corners& corners, const Grid& grid) {
  const int divisions = static_cast<int>(grid.divisions);
  const std::int64_t n = points.rows(), m = corners.triangles;
  BinTable table(n, std::int64_t{divisions} * divisions * divisions);
  ClusterRun run;
  run.direct = table.direct();
  std::vector<std::uint32_t>& group = run.group_of_point;
  group.resize(static_cast<std::size_t>(n));
  parallel_for(n, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i)
      group[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(table.insert(grid.bin(points.row(i).data())));
  });
  {
    std::vector<std::uint32_t> group_of_slot(table.size(), kUnused);
    for (std::uint32_t& g : group) {
      std::uint32_t& of_slot = group_of_slot[g];
      if (of_slot == kUnused) {
        of_slot = static_cast<std::uint32_t>(run.slot_of_group.size());
        run.slot_of_group.push_back(g);
      }
      g = of_slot;
    }
  }
  const auto groups = static_cast<std::int64_t>(run.slot_of_group.size());

  // One pass over the triangles: every triangle adds its area-weighted plane quadric
  // to the groups of its corners, and those spanning three groups are candidates, in
  // triangle order. The triangles go in a fixed number of ranges whose partial sums
  // are added in order, so the result does not depend on the number of threads.
  constexpr int kRanges = 8;
  std::vector<std::vector<double>> partial(kRanges);
  std::vector<std::vector<std::int64_t>> found(kRanges);
  parallel_for(kRanges, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      auto& sums = partial[static_cast<std::size_t>(r)];
      auto& list = found[static_cast<std::size_t>(r)];
      sums.assign(static_cast<std::size_t>(9 * groups), 0.0);
      const std::int64_t first = m * r / kRanges, last = m * (r + 1) / kRanges;
      for (std::int64_t t = first; t < last; ++t) {
        const std::int64_t* v = corners.data + 3 * t;
        const std::uint32_t g[3] = {group[v[0]], group[v[1]], group[v[2]]};
        if (g[0] != g[1] && g[1] != g[2] && g[0] != g[2]) list.push_back(t);
        const Eigen::Vector3d p0 = points.row(v[0]).transpose(), p1 = points.row(v[1]).transpose(),
                              p2 = points.row(v[2]).transpose();
        // The plane of the triangle with its unnormalised normal: the quadric weighs
        // each triangle by its squared area, as VTK's clustering does.
        const Eigen::Vector3d normal = (p1 - p0).cross(p2 - p0);
        const double d = -normal.dot(p0);
        const double q[9] = {normal[0] * normal[0], normal[0] * normal[1], normal[0] * normal[2],
                             normal[1] * normal[1], normal[1] * normal[2], normal[2] * normal[2],
                             normal[0] * d,         normal[1] * d,         normal[2] * d};
        // Once per group, times the corners it holds: most triangles lie in one.
        auto add = [&](std::uint32_t to, double times) {
          double* into = sums.data() + 9 * static_cast<std::size_t>(to);
          for (int k = 0; k < 9; ++k) into[k] += times * q[k];
        };
        if (g[0] == g[1] && g[1] == g[2]) {
          add(g[0], 3.0);
        } else if (g[0] == g[1]) {
          add(g[0], 2.0);
          add(g[2], 1.0);
        } else if (g[1] == g[2]) {
          add(g[0], 1.0);
          add(g[1], 2.0);
        } else if (g[0] == g[2]) {
          add(g[0], 2.0);
          add(g[1], 1.0);
        } else {
          for (int c = 0; c < 3; ++c) add(g[c], 1.0);
        }
      }
    }
  }, {}, ParallelOptions{1, 2});
  const std::vector<std::int64_t> kept = first_of_each_set(found, group.data(), corners);
  found = {};

  // Output points in order of first use by the kept triangles.
  run.out_of_group.assign(static_cast<std::size_t>(groups), kUnused);
  std::vector<std::uint32_t> group_of_out;
  MeshBuffers& out = run.out;
  out.triangles.resize(static_cast<Eigen::Index>(kept.size()), 3);
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const std::int64_t* v = corners.data + 3 * kept[k];
    for (int c = 0; c < 3; ++c) {
      const std::uint32_t g = group[v[c]];
      std::uint32_t& o = run.out_of_group[g];
      if (o == kUnused) {
        o = static_cast<std::uint32_t>(group_of_out.size());
        group_of_out.push_back(g);
      }
      out.triangles(static_cast<Eigen::Index>(k), c) = o;
    }
  }
  const auto used = static_cast<std::int64_t>(group_of_out.size());
  out.points.resize(used, 3);
  parallel_for(used, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      const std::uint32_t g = group_of_out[static_cast<std::size_t>(i)];
      double q[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
      for (const auto& sums : partial)
        for (int k = 0; k < 9; ++k) q[k] += sums[9 * static_cast<std::size_t>(g) + k];
      const Eigen::Vector3d centre = grid.centre(table.key(run.slot_of_group[g]));
      out.points.row(i) = representative(q, centre).transpose();
    }
  });
  return run;
}

bool carried(vtkAbstractArray* array, vtkIdType n_points) {
  if (!array || !array->GetName() || std::string(array->GetName()) == "Normals") return false;
  // Numeric arrays only: floating point, signed and unsigned whole numbers, bits.
  if (!vtkDataArray::SafeDownCast(array)) return false;
  return array->GetNumberOfTuples() == n_points;
}

bool whole_numbers(int type) { return type != VTK_FLOAT && type != VTK_DOUBLE; }

// Point ids grouped by the grid cell they lie in (points outside the grid count in
// the border cell they are clamped to): compressed rows over the d³ cells, each row
// in ascending id order. Serves grids of at most a few cells per point.
class CellIndex {
 public:
  // `cell_of` gives each point's cell number (Grid::bin).
  CellIndex(const Grid& grid, const PointArray& points, const std::vector<std::uint32_t>& cell_of)
      : grid_(grid), points_(points) {
    const auto d = static_cast<std::size_t>(grid.divisions);
    start_.assign(d * d * d + 1, 0);
    for (const std::uint32_t c : cell_of) ++start_[c + 1];
    for (std::size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
    ids_.resize(cell_of.size());
    std::vector<std::uint32_t> fill(start_.begin(), start_.end() - 1);
    for (std::size_t i = 0; i < cell_of.size(); ++i) ids_[fill[cell_of[i]]++] = static_cast<std::uint32_t>(i);
    gap_ = std::numeric_limits<double>::infinity();
    for (int c = 0; c < 3; ++c)
      if (grid.divisions > 1 && grid.size[c] > 0) gap_ = std::min(gap_, grid.size[c]);
  }

  static bool fits(const Grid& grid, std::int64_t points) {
    const std::int64_t d = grid.divisions;
    return points < (std::int64_t{1} << 31) && d <= 2048 && d * d * d <= std::max<std::int64_t>(4 * points, 1 << 16);
  }

  std::size_t cells() const { return start_.size() - 1; }
  const std::uint32_t* begin(std::size_t cell) const { return ids_.data() + start_[cell]; }
  const std::uint32_t* end(std::size_t cell) const { return ids_.data() + start_[cell + 1]; }
  std::size_t index(std::int64_t x, std::int64_t y, std::int64_t z) const {
    const auto d = static_cast<std::size_t>(grid_.divisions);
    return static_cast<std::size_t>(x) + d * (static_cast<std::size_t>(y) + d * static_cast<std::size_t>(z));
  }

  // The nearest point to p, ties to the lower id, -1 when there are none: the rings
  // of cells around p's own are searched until no unsearched cell can hold a closer
  // point.
  std::int64_t nearest(const double* p) const {
    const auto c = grid_.cell(p);
    const std::int64_t d = grid_.divisions;
    double best = std::numeric_limits<double>::infinity();
    std::int64_t found = -1;
    auto visit = [&](std::int64_t x, std::int64_t y, std::int64_t z) {
      const std::size_t cell = index(x, y, z);
      for (const std::uint32_t* t = begin(cell); t != end(cell); ++t) {
        const double* q = points_.row(*t).data();
        const double dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
        const double dd = dx * dx + dy * dy + dz * dz;
        if (dd < best || (dd == best && *t < found)) {
          best = dd;
          found = *t;
        }
      }
    };
    for (std::int64_t r = 0; r < d; ++r) {
      const std::int64_t x0 = std::max<std::int64_t>(c[0] - r, 0), x1 = std::min(c[0] + r, d - 1);
      const std::int64_t y0 = std::max<std::int64_t>(c[1] - r, 0), y1 = std::min(c[1] + r, d - 1);
      const std::int64_t z0 = std::max<std::int64_t>(c[2] - r, 0), z1 = std::min(c[2] + r, d - 1);
      for (std::int64_t z = z0; z <= z1; ++z)
        for (std::int64_t y = y0; y <= y1; ++y) {
          const bool inner = std::abs(z - c[2]) < r && std::abs(y - c[1]) < r;
          if (!inner) {
            for (std::int64_t x = x0; x <= x1; ++x) visit(x, y, z);
          } else {
            // Only the two ends of the row lie on the ring.
            if (c[0] - r >= 0) visit(c[0] - r, y, z);
            if (c[0] + r <= d - 1) visit(c[0] + r, y, z);
          }
        }
      // Every cell not yet searched lies at least r whole cells away.
      if (found >= 0 && best <= (r * gap_) * (r * gap_)) break;
    }
    return found;
  }

 private:
  const Grid& grid_;
  const PointArray& points_;
  std::vector<std::uint32_t> start_, ids_;
  double gap_ = 0;
};

// For every source its nearest target (ties to the lower target index). Any one
// target t0 bounds the distance from every source in a box to its nearest target by
// U, the distance from t0 to the box's farthest corner, so only the targets within U
// of the box can be nearest. The sources are grouped by the clustering bin they lie
// in: each group's box gets its few candidates once (t0 being the bin's own output
// point where it has one), and then every source, in its own order, is compared with
// its group's candidates, whose coordinates are stored with them.
std::vector<std::uint32_t> owners(const Grid& grid, const PointArray& sources, const ClusterRun& run,
                                  const CellIndex& by_target, const PointArray& targets) {
  const std::int64_t n = sources.rows();
  const auto groups = static_cast<std::int64_t>(run.slot_of_group.size());
  std::vector<std::array<double, 6>> boxes(static_cast<std::size_t>(groups));
  std::vector<std::uint8_t> seen(static_cast<std::size_t>(groups), 0);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::uint32_t g = run.group_of_point[static_cast<std::size_t>(i)];
    const double* p = sources.row(i).data();
    auto& box = boxes[g];
    if (!seen[g]) {
      seen[g] = 1;
      box = {p[0], p[1], p[2], p[0], p[1], p[2]};
      continue;
    }
    for (int c = 0; c < 3; ++c) {
      box[c] = std::min(box[c], p[c]);
      box[3 + c] = std::max(box[3 + c], p[c]);
    }
  }

  // The candidates of each group: ids and coordinates.
  struct Candidate {
    double x, y, z;
    double gap2;  // squared distance from the group's box
    std::uint32_t id;
  };
  // The groups go in the order of their bins, so that neighbouring groups look at
  // the same cells of the target index one after the other; each chunk of them fills
  // a list of its own.
  std::vector<std::uint32_t> order(static_cast<std::size_t>(groups));
  for (std::int64_t g = 0; g < groups; ++g) order[static_cast<std::size_t>(g)] = static_cast<std::uint32_t>(g);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return run.slot_of_group[a] < run.slot_of_group[b]; });
  constexpr std::int64_t grain = 1024;
  std::vector<std::vector<Candidate>> found(static_cast<std::size_t>((groups + grain - 1) / grain));
  std::vector<std::uint32_t> first_of(static_cast<std::size_t>(groups)), count_of(static_cast<std::size_t>(groups));
  parallel_for(groups, [&](std::int64_t begin, std::int64_t end) {
    auto& list = found[static_cast<std::size_t>(begin / grain)];
    for (std::int64_t k = begin; k < end; ++k) {
      const std::uint32_t g = order[static_cast<std::size_t>(k)];
      const std::size_t first = list.size();
      const double* lo = boxes[static_cast<std::size_t>(g)].data();
      const double* hi = lo + 3;
      std::int64_t t0 = run.out_of_group[static_cast<std::size_t>(g)];
      if (t0 == kUnused) {
        const double middle[3] = {0.5 * (lo[0] + hi[0]), 0.5 * (lo[1] + hi[1]), 0.5 * (lo[2] + hi[2])};
        t0 = by_target.nearest(middle);
      }
      const double* q0 = targets.row(t0).data();
      double reach2 = 0.0;
      for (int c = 0; c < 3; ++c) {
        const double far = std::max(std::abs(q0[c] - lo[c]), std::abs(q0[c] - hi[c]));
        reach2 += far * far;
      }
      reach2 *= 1 + 1e-9;  // rounding must never drop the nearest target
      const double reach = std::sqrt(reach2);
      const double wide_lo[3] = {lo[0] - reach, lo[1] - reach, lo[2] - reach};
      const double wide_hi[3] = {hi[0] + reach, hi[1] + reach, hi[2] + reach};
      const auto c0 = grid.cell(wide_lo), c1 = grid.cell(wide_hi);
      for (std::int64_t z = c0[2]; z <= c1[2]; ++z)
        for (std::int64_t y = c0[1]; y <= c1[1]; ++y)
          for (std::int64_t x = c0[0]; x <= c1[0]; ++x) {
            const std::size_t c = by_target.index(x, y, z);
            for (const std::uint32_t* t = by_target.begin(c); t != by_target.end(c); ++t) {
              const double* q = targets.row(*t).data();
              double gap2 = 0.0;
              for (int k = 0; k < 3; ++k) {
                const double below = lo[k] - q[k], above = q[k] - hi[k];
                const double gap = below > 0 ? below : (above > 0 ? above : 0.0);
                gap2 += gap * gap;
              }
              if (gap2 <= reach2) list.push_back({q[0], q[1], q[2], gap2, *t});
            }
          }
      // Nearest the box first: a source stops at the first candidate farther from
      // the box than its best so far.
      std::sort(list.begin() + first, list.end(), [](const Candidate& a, const Candidate& b) {
        return a.gap2 < b.gap2 || (a.gap2 == b.gap2 && a.id < b.id);
      });
      first_of[g] = static_cast<std::uint32_t>(first);  // within the chunk's list, for now
      count_of[g] = static_cast<std::uint32_t>(list.size() - first);
    }
  }, {}, ParallelOptions{grain, 4 * grain});
  std::vector<Candidate> candidates;
  for (std::size_t chunk = 0; chunk < found.size(); ++chunk) {
    const auto offset = static_cast<std::uint32_t>(candidates.size());
    for (std::int64_t k = static_cast<std::int64_t>(chunk) * grain; k < std::min(groups, static_cast<std::int64_t>(chunk + 1) * grain); ++k)
      first_of[order[static_cast<std::size_t>(k)]] += offset;
    candidates.insert(candidates.end(), found[chunk].begin(), found[chunk].end());
    found[chunk] = {};
  }

  std::vector<std::uint32_t> owner(static_cast<std::size_t>(n), 0);
  parallel_for(n, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      const std::uint32_t g = run.group_of_point[static_cast<std::size_t>(i)];
      const double* p = sources.row(i).data();
      double best = std::numeric_limits<double>::infinity();
      std::uint32_t nearest = 0;
      const Candidate* c = candidates.data() + first_of[g];
      for (const Candidate* last = c + count_of[g]; c != last; ++c) {
        if (c->gap2 > best) break;
        const double dx = c->x - p[0], dy = c->y - p[1], dz = c->z - p[2];
        const double dd = dx * dx + dy * dy + dz * dz;
        if (dd < best || (dd == best && c->id < nearest)) {
          best = dd;
          nearest = c->id;
        }
      }
      owner[static_cast<std::size_t>(i)] = nearest;
    }
  });
  return owner;
}

// Adds each source's row of `values` (n_sources × components, any layout VTK's
// tuple access gives) to its owner's row of `sums`.
template <class T>
void add_rows(const T* values, int components, const std::vector<std::uint32_t>& owner, std::vector<double>& sums) {
  for (std::size_t s = 0; s < owner.size(); ++s) {
    double* to = sums.data() + static_cast<std::size_t>(owner[s]) * components;
    const T* from = values + s * components;
    for (int c = 0; c < components; ++c) to[c] += static_cast<double>(from[c]);
  }
}

// The per-vertex arrays of `mesh` rebuilt on `reduced`: every target (reduced point)
// takes the mean of the sources (full-mesh points) whose nearest target it is, or,
// owning none, the value of its own nearest source.
void carry_point_data(vtkPolyData* mesh, const PointArray& sources, vtkPolyData* reduced, const ClusterRun& run,
                      const Grid& grid) {
  const PointArray& targets = run.out.points;
  const Eigen::Index n_sources = sources.rows(), n_targets = targets.rows();
  std::vector<std::uint32_t> owner;
  std::vector<Eigen::Index> orphan_targets, orphan_source;
  std::vector<std::int64_t> owned(static_cast<std::size_t>(n_targets), 0);
  auto count_owned = [&] {
    for (const std::uint32_t t : owner) ++owned[t];
    for (Eigen::Index t = 0; t < n_targets; ++t)
      if (owned[static_cast<std::size_t>(t)] == 0) orphan_targets.push_back(t);
    orphan_source.resize(orphan_targets.size());
  };
  if (run.direct && CellIndex::fits(grid, n_sources) && n_targets < (std::int64_t{1} << 31)) {
    // The clustering binned the sources into the grid's cells already.
    std::vector<std::uint32_t> target_cell(static_cast<std::size_t>(n_targets));
    for (Eigen::Index t = 0; t < n_targets; ++t)
      target_cell[static_cast<std::size_t>(t)] = static_cast<std::uint32_t>(grid.bin(targets.row(t).data()));
    const CellIndex by_target(grid, targets, target_cell);
    owner = owners(grid, sources, run, by_target, targets);
    count_owned();
    if (!orphan_targets.empty()) {
      std::vector<std::uint32_t> cell_of(static_cast<std::size_t>(n_sources));
      for (Eigen::Index i = 0; i < n_sources; ++i)
        cell_of[static_cast<std::size_t>(i)] = run.slot_of_group[run.group_of_point[static_cast<std::size_t>(i)]];
      const CellIndex by_source(grid, sources, cell_of);
      parallel_for(static_cast<std::int64_t>(orphan_targets.size()), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i)
          orphan_source[static_cast<std::size_t>(i)] =
              by_source.nearest(targets.row(orphan_targets[static_cast<std::size_t>(i)]).data());
      }, {}, ParallelOptions{16, 64});
    }
  } else {
    const KdTree target_tree(3, std::cref(targets), 16);
    const std::vector<Eigen::Index> found = nearest(target_tree, sources);
    owner.assign(found.begin(), found.end());
    count_owned();
    if (!orphan_targets.empty()) {
      PointArray orphans(static_cast<Eigen::Index>(orphan_targets.size()), 3);
      for (std::size_t i = 0; i < orphan_targets.size(); ++i) orphans.row(static_cast<Eigen::Index>(i)) = targets.row(orphan_targets[i]);
      const KdTree source_tree(3, std::cref(sources), 16);
      orphan_source = nearest(source_tree, orphans);
    }
  }

  vtkPointData* from = mesh->GetPointData();
  vtkPointData* to = reduced->GetPointData();
  for (int a = 0; a < from->GetNumberOfArrays(); ++a) {
    vtkAbstractArray* abstract = from->GetAbstractArray(a);
    if (!carried(abstract, n_sources)) continue;
    vtkDataArray* source = vtkDataArray::SafeDownCast(abstract);
    const int components = source->GetNumberOfComponents();
    std::vector<double> sums(static_cast<std::size_t>(n_targets) * components, 0.0);
    bool summed = false;
    if (source->HasStandardMemoryLayout()) {
      switch (source->GetDataType()) {
        vtkTemplateMacro(add_rows(static_cast<const VTK_TT*>(source->GetVoidPointer(0)), components, owner, sums);
                         summed = true);
        default:
          break;
      }
    }
    if (!summed)
      for (Eigen::Index s = 0; s < n_sources; ++s) {
        double* row = sums.data() + static_cast<std::size_t>(owner[static_cast<std::size_t>(s)]) * components;
        for (int c = 0; c < components; ++c) row[c] += source->GetComponent(s, c);
      }
    const bool whole = whole_numbers(source->GetDataType());
    vtkSmartPointer<vtkDataArray> values;
    values.TakeReference(source->NewInstance());
    values->SetName(source->GetName());
    values->SetNumberOfComponents(components);
    values->SetNumberOfTuples(n_targets);
    for (Eigen::Index t = 0; t < n_targets; ++t) {
      const double count = static_cast<double>(std::max<std::int64_t>(owned[static_cast<std::size_t>(t)], 1));
      for (int c = 0; c < components; ++c) {
        const double mean = sums[static_cast<std::size_t>(t) * components + c] / count;
        // Halves go to the even neighbour (the default rounding mode).
        values->SetComponent(t, c, whole ? std::nearbyint(mean) : mean);
      }
    }
    for (std::size_t i = 0; i < orphan_targets.size(); ++i)
      for (int c = 0; c < components; ++c)
        values->SetComponent(orphan_targets[i], c, source->GetComponent(orphan_source[i], c));
    to->AddArray(values);
  }
  if (vtkDataArray* scalars = from->GetScalars(); scalars && scalars->GetName() && to->GetArray(scalars->GetName()))
    to->SetActiveScalars(scalars->GetName());
}

}  // namespace

LodMissingError::LodMissingError(LodKey key)
    : std::out_of_range("No reduced copy of " + key.first + " at stamp " + std::to_string(key.second)),
      key_(std::move(key)) {}

int lod_divisions(std::int64_t probe_triangles, std::int64_t target) {
  const double p = static_cast<double>(std::max<std::int64_t>(probe_triangles, 1));
  const double d = std::clamp(64.0 * std::sqrt(static_cast<double>(std::max<std::int64_t>(target, 0)) / p), 8.0, 4096.0);
  return static_cast<int>(d);
}

MeshBuffers cluster_grid(vtkPolyData* mesh, int divisions) {
  if (divisions < 1) throw std::invalid_argument("The division count must be at least 1.");
  const PointArray points = points_of(mesh);
  return cluster_run(points, corners_of(mesh), Grid(points, divisions)).out;
}

Mesh cluster(vtkPolyData* mesh, std::int64_t target) {
  // Slots are 32-bit: the bin table holds at most four times the point count.
  if (mesh->GetNumberOfPoints() >= (std::int64_t{1} << 30)) throw std::length_error("The mesh has too many points to reduce.");
  Eigen::RowVector3d centre;
  Bounds box;
  const PointArray points = centred_points(mesh, centre, box);
  const Corners corners = corners_of(mesh);
  const int divisions = lod_divisions(cluster_count(points, corners, Grid(box, 64)), target);
  const Grid grid(box, divisions);
  ClusterRun run = cluster_run(points, corners, grid);
  MeshBuffers& buffers = run.out;
  Mesh reduced = mesh_from_buffers(buffers);

  if (buffers.points.rows() > 0 && mesh->GetPointData()->GetNumberOfArrays() > 0)
    carry_point_data(mesh, points, reduced, run, grid);
  buffers.points.rowwise() += centre;
  reduced->SetPoints(points_from(buffers.points));
  return reduced;
}

LodCache::LodCache(std::int64_t threshold, std::int64_t triangles, std::size_t capacity)
    : threshold(threshold), triangles(triangles), capacity(capacity) {}

bool LodCache::needs_lod(vtkPolyData* mesh) const {
  return mesh && mesh->GetNumberOfPolys() > threshold;
}

bool LodCache::has(const LodKey& key) const { return find(key) != nullptr; }

Mesh LodCache::find(const LodKey& key) const {
  std::lock_guard lock(mutex_);
  for (const auto& [k, reduced] : entries_)
    if (k == key) return reduced;
  return nullptr;
}

LodSource LodCache::source(const LodKey& key, const Mesh& mesh) const {
  LodSource source;
  source.reduced = find(key);
  if (!source.reduced) source.full = mesh;
  return source;
}

std::vector<LodKey> LodCache::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<LodKey> out;
  for (const auto& entry : entries_) out.push_back(entry.first);
  return out;
}

Mesh LodCache::get_or_build(const LodKey& key, const Mesh& mesh, const std::function<void()>& before_build) {
  if (Mesh hit = find(key)) return hit;
  if (!mesh) throw LodMissingError(key);
  if (before_build) before_build();
  // The build runs outside the lock so that has() on the user-interface thread never
  // waits for it. Two jobs missing one key both build; the later store wins.
  Mesh reduced = cluster(mesh, triangles);
  prepare_for_sharing(reduced);

  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
  if (it != entries_.end()) {
    it->second = reduced;  // keeps its place: eviction goes by first insertion
  } else {
    entries_.emplace_back(key, reduced);
  }
  while (entries_.size() > capacity) entries_.erase(entries_.begin());
  return reduced;
}

}  // namespace tovrik
