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
#pragma omp parallel for schedule(static)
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

struct Grid {
  Eigen::Vector3d origin = Eigen::Vector3d::Zero();
  Eigen::Vector3d step = Eigen::Vector3d::Zero();  // bins per unit length (0 on a flat axis)
  Eigen::Vector3d size = Eigen::Vector3d::Zero();  // bin edge length
  std::int64_t divisions = 1;

  Grid(const PointArray& points, int d) : divisions(d) {
    if (points.rows() == 0) return;
    origin = points.colwise().minCoeff().transpose();
    const Eigen::Vector3d extent = points.colwise().maxCoeff().transpose() - origin;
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

  // Each unordered set of three slots once.
  std::size_t total = 0;
  for (const auto& list : found) total += list.size();
  std::size_t size = 64;
  while (size < 2 * total) size <<= 1;
  struct Key { std::uint32_t a = 0, b = 0, c = 0; bool used = false; };
  std::vector<Key> seen(size);
  out.kept.reserve(total);
  for (const auto& list : found)
    for (const std::int64_t t : list) {
      const std::int64_t* v = corners.data + 3 * t;
      std::uint32_t s[3] = {out.slot_of_point[v[0]], out.slot_of_point[v[1]], out.slot_of_point[v[2]]};
      std::sort(s, s + 3);
      std::uint64_t h = (static_cast<std::uint64_t>(s[0]) * 0x9E3779B97F4A7C15ull) ^ (static_cast<std::uint64_t>(s[1]) * 0xC2B2AE3D27D4EB4Full) ^
                        (static_cast<std::uint64_t>(s[2]) * 0x165667B19E3779F9ull);
      for (std::size_t k = (h >> 20) & (size - 1);; k = (k + 1) & (size - 1)) {
        Key& key = seen[k];
        if (!key.used) {
          key = Key{s[0], s[1], s[2], true};
          out.kept.push_back(t);
          break;
        }
        if (key.a == s[0] && key.b == s[1] && key.c == s[2]) break;
      }
    }
  return out;
}

// Triangles of one run with `divisions` bins per axis, counted only.
std::int64_t cluster_count(const PointArray& points, const Corners& corners, int divisions) {
  const Grid grid(points, divisions);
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

// One full run: the reduced mesh's points (centred coordinates) and triangles.
MeshBuffers cluster_mesh(const PointArray& points, const Corners& corners, const Grid& grid) {
  const int divisions = static_cast<int>(grid.divisions);
  BinTable table(points.rows(), std::int64_t{divisions} * divisions * divisions);
  const Binned binned = bin_triangles(points, corners, grid, table);

  // Output points in order of first use by the kept triangles.
  constexpr std::uint32_t kUnused = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> out_of_slot(table.size(), kUnused);
  std::vector<std::uint32_t> slot_of_out;
  MeshBuffers out;
  out.triangles.resize(static_cast<Eigen::Index>(binned.kept.size()), 3);
  for (std::size_t k = 0; k < binned.kept.size(); ++k) {
    const std::int64_t* v = corners.data + 3 * binned.kept[k];
    for (int c = 0; c < 3; ++c) {
      const std::uint32_t s = binned.slot_of_point[v[c]];
      std::uint32_t& o = out_of_slot[s];
      if (o == kUnused) {
        o = static_cast<std::uint32_t>(slot_of_out.size());
        slot_of_out.push_back(s);
      }
      out.triangles(static_cast<Eigen::Index>(k), c) = o;
    }
  }
  const std::int64_t used = static_cast<std::int64_t>(slot_of_out.size());

  // Quadrics of the used bins: every triangle adds its area-weighted plane quadric to
  // the bins of its corners. The triangles are summed in a fixed number of ranges
  // whose partial sums are added in order, so the result does not depend on the
  // number of threads.
  constexpr int kRanges = 8;
  const std::int64_t m = corners.triangles;
  std::vector<std::vector<double>> partial(kRanges);
  parallel_for(kRanges, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      auto& sums = partial[static_cast<std::size_t>(r)];
      sums.assign(static_cast<std::size_t>(9 * used), 0.0);
      const std::int64_t first = m * r / kRanges, last = m * (r + 1) / kRanges;
      for (std::int64_t t = first; t < last; ++t) {
        const std::int64_t* v = corners.data + 3 * t;
        std::uint32_t o[3];
        bool any = false;
        for (int c = 0; c < 3; ++c) {
          o[c] = out_of_slot[binned.slot_of_point[v[c]]];
          any = any || o[c] != kUnused;
        }
        if (!any) continue;
        const Eigen::Vector3d p0 = points.row(v[0]).transpose(), p1 = points.row(v[1]).transpose(),
                              p2 = points.row(v[2]).transpose();
        // The plane of the triangle with its unnormalised normal: the quadric weighs
        // each triangle by its squared area, as VTK's clustering does.
        const Eigen::Vector3d n = (p1 - p0).cross(p2 - p0);
        const double d = -n.dot(p0);
        const double q[9] = {n[0] * n[0], n[0] * n[1], n[0] * n[2], n[1] * n[1], n[1] * n[2],
                             n[2] * n[2], n[0] * d,    n[1] * d,    n[2] * d};
        for (int c = 0; c < 3; ++c) {
          if (o[c] == kUnused) continue;
          double* s = sums.data() + 9 * static_cast<std::size_t>(o[c]);
          for (int k = 0; k < 9; ++k) s[k] += q[k];
        }
      }
    }
  }, {}, ParallelOptions{1, 2});

  out.points.resize(used, 3);
  parallel_for(used, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      double q[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
      for (const auto& sums : partial)
        for (int k = 0; k < 9; ++k) q[k] += sums[static_cast<std::size_t>(9 * i + k)];
      const Eigen::Vector3d centre = grid.centre(table.key(slot_of_out[static_cast<std::size_t>(i)]));
      out.points.row(i) = representative(q, centre).transpose();
    }
  });
  return out;
}

bool carried(vtkAbstractArray* array, vtkIdType n_points) {
  if (!array || !array->GetName() || std::string(array->GetName()) == "Normals") return false;
  // Numeric arrays only: floating point, signed and unsigned whole numbers, bits.
  if (!vtkDataArray::SafeDownCast(array)) return false;
  return array->GetNumberOfTuples() == n_points;
}

bool whole_numbers(int type) { return type != VTK_FLOAT && type != VTK_DOUBLE; }

// Exact nearest target of many query points, through the bins of a clustering grid:
// each query searches the rings of bins around its own until no unsearched bin can
// hold a closer target. The bins are indexed directly, so this serves grids of at
// most a few bins per query point; ties go to the lower target index.
class BinNearest {
 public:
  BinNearest(const Grid& grid, const PointArray& targets) : grid_(grid), targets_(targets) {
    const auto d = static_cast<std::size_t>(grid.divisions);
    head_.assign(d * d * d, -1);
    next_.assign(static_cast<std::size_t>(targets.rows()), -1);
    for (Eigen::Index t = targets.rows() - 1; t >= 0; --t) {
      const auto c = grid.cell(targets.row(t).data());
      std::int32_t& h = head_[index(c[0], c[1], c[2])];
      next_[static_cast<std::size_t>(t)] = h;
      h = static_cast<std::int32_t>(t);
    }
    gap_ = std::numeric_limits<double>::infinity();
    for (int c = 0; c < 3; ++c)
      if (grid.divisions > 1 && grid.size[c] > 0) gap_ = std::min(gap_, grid.size[c]);
  }

  static bool fits(const Grid& grid, std::int64_t queries, std::int64_t targets) {
    const std::int64_t d = grid.divisions;
    return targets < (std::int64_t{1} << 31) && d <= 2048 && d * d * d <= std::max<std::int64_t>(4 * queries, 1 << 16);
  }

  Eigen::Index nearest(const double* p) const {
    const auto c = grid_.cell(p);
    const std::int64_t d = grid_.divisions;
    double best = std::numeric_limits<double>::infinity();
    Eigen::Index found = -1;
    auto visit = [&](std::int64_t x, std::int64_t y, std::int64_t z) {
      for (std::int32_t t = head_[index(x, y, z)]; t >= 0; t = next_[static_cast<std::size_t>(t)]) {
        const double* q = targets_.row(t).data();
        const double dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
        const double dd = dx * dx + dy * dy + dz * dz;
        if (dd < best || (dd == best && t < found)) {
          best = dd;
          found = t;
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
      // Every bin not yet searched lies at least r whole bins away.
      if (found >= 0 && best <= (r * gap_) * (r * gap_)) break;
    }
    return found;
  }

 private:
  std::size_t index(std::int64_t x, std::int64_t y, std::int64_t z) const {
    const auto d = static_cast<std::size_t>(grid_.divisions);
    return static_cast<std::size_t>(x) + d * (static_cast<std::size_t>(y) + d * static_cast<std::size_t>(z));
  }
  const Grid& grid_;
  const PointArray& targets_;
  std::vector<std::int32_t> head_, next_;
  double gap_ = 0;
};

// The per-vertex arrays of `mesh` rebuilt on `reduced`: every target (reduced point)
// takes the mean of the sources (full-mesh points) whose nearest target it is, or,
// owning none, the value of its own nearest source.
void carry_point_data(vtkPolyData* mesh, const PointArray& sources, vtkPolyData* reduced,
                      const PointArray& targets, const Grid& grid) {
  const Eigen::Index n_sources = sources.rows(), n_targets = targets.rows();
  std::vector<Eigen::Index> owner;
  if (BinNearest::fits(grid, n_sources, n_targets)) {
    const BinNearest bins(grid, targets);
    owner.resize(static_cast<std::size_t>(n_sources));
    parallel_for(n_sources, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t s = begin; s < end; ++s) owner[static_cast<std::size_t>(s)] = bins.nearest(sources.row(s).data());
    });
  } else {
    const KdTree target_tree(3, std::cref(targets), 16);
    owner = nearest(target_tree, sources);
  }
  std::vector<std::int64_t> owned(static_cast<std::size_t>(n_targets), 0);
  for (const Eigen::Index t : owner) ++owned[static_cast<std::size_t>(t)];

  PointArray orphans(0, 3);
  std::vector<Eigen::Index> orphan_targets;
  for (Eigen::Index t = 0; t < n_targets; ++t)
    if (owned[static_cast<std::size_t>(t)] == 0) orphan_targets.push_back(t);
  std::vector<Eigen::Index> orphan_source;
  if (!orphan_targets.empty()) {
    orphans.resize(static_cast<Eigen::Index>(orphan_targets.size()), 3);
    for (std::size_t i = 0; i < orphan_targets.size(); ++i) orphans.row(static_cast<Eigen::Index>(i)) = targets.row(orphan_targets[i]);
    const KdTree source_tree(3, std::cref(sources), 16);
    orphan_source = nearest(source_tree, orphans);
  }

  vtkPointData* from = mesh->GetPointData();
  vtkPointData* to = reduced->GetPointData();
  for (int a = 0; a < from->GetNumberOfArrays(); ++a) {
    vtkAbstractArray* abstract = from->GetAbstractArray(a);
    if (!carried(abstract, n_sources)) continue;
    vtkDataArray* source = vtkDataArray::SafeDownCast(abstract);
    const int components = source->GetNumberOfComponents();
    Eigen::MatrixXd sums = Eigen::MatrixXd::Zero(n_targets, components);
    for (Eigen::Index s = 0; s < n_sources; ++s) {
      const Eigen::Index t = owner[static_cast<std::size_t>(s)];
      for (int c = 0; c < components; ++c) sums(t, c) += source->GetComponent(s, c);
    }
    for (Eigen::Index t = 0; t < n_targets; ++t)
      sums.row(t) /= static_cast<double>(std::max<std::int64_t>(owned[static_cast<std::size_t>(t)], 1));
    for (std::size_t i = 0; i < orphan_targets.size(); ++i)
      for (int c = 0; c < components; ++c) sums(orphan_targets[i], c) = source->GetComponent(orphan_source[i], c);
    // Halves go to the even neighbour (the default rounding mode).
    if (whole_numbers(source->GetDataType())) sums = sums.array().unaryExpr([](double v) { return std::nearbyint(v); });

    vtkSmartPointer<vtkDataArray> values;
    values.TakeReference(source->NewInstance());
    values->SetName(source->GetName());
    values->SetNumberOfComponents(components);
    values->SetNumberOfTuples(n_targets);
    for (Eigen::Index t = 0; t < n_targets; ++t)
      for (int c = 0; c < components; ++c) values->SetComponent(t, c, sums(t, c));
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
  const AdaptiveTeams teams;
  const PointArray points = points_of(mesh);
  return cluster_mesh(points, corners_of(mesh), Grid(points, divisions));
}

Mesh cluster(vtkPolyData* mesh, std::int64_t target) {
  const AdaptiveTeams teams;
  PointArray points = points_of(mesh);
  // Slots are 32-bit: the bin table holds at most four times the point count.
  if (points.rows() >= (std::int64_t{1} << 30)) throw std::length_error("The mesh has too many points to reduce.");
  Eigen::RowVector3d centre = Eigen::RowVector3d::Zero();
  if (points.rows() > 0) centre = 0.5 * (points.colwise().minCoeff() + points.colwise().maxCoeff());
  points.rowwise() -= centre;
  const Corners corners = corners_of(mesh);
  const int divisions = lod_divisions(cluster_count(points, corners, 64), target);
  const Grid grid(points, divisions);
  MeshBuffers buffers = cluster_mesh(points, corners, grid);
  Mesh reduced = mesh_from_buffers(buffers);

  if (buffers.points.rows() > 0 && mesh->GetPointData()->GetNumberOfArrays() > 0)
    carry_point_data(mesh, points, reduced, buffers.points, grid);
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
