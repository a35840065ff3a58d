/*
 * Converts triangle meshes between VTK's form and plain arrays, copies them and readies them for
 * reading by several threads. Both conversions check or build cells of exactly three corners, so
 * the arrays can be copied as flat blocks. Copies, reads and writes each raise a process-wide
 * counter that callers can query. The counters are the only state shared between calls.
 */
#include "tovrik/mesh.h"

#include <atomic>
#include <stdexcept>

#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkIdTypeArray.h>
#include <vtkPointData.h>
#include <vtkPoints.h>

#include "tovrik/scratch.h"

namespace tovrik {

namespace {
// Atomic because conversions may run on several threads. Relaxed order is enough, as each counter
// is only a tally and guards no other data.
std::atomic<std::uint64_t> g_copies{0}, g_reads{0}, g_writes{0};

// Asks for the range of each component, and of the vector length (component -1) when there are
// several, only so that VTK stores the answers; the values themselves are dropped. GetArray()
// gives null for arrays that are not numeric, and those are skipped.
void prepare_ranges(vtkDataSetAttributes* attributes) {
  for (int i = 0; i < attributes->GetNumberOfArrays(); ++i) {
    vtkDataArray* array = attributes->GetArray(i);
    if (!array) continue;
    double range[2];
    for (int c = 0; c < array->GetNumberOfComponents(); ++c) array->GetRange(range, c);
    if (array->GetNumberOfComponents() > 1) array->GetRange(range, -1);
  }
}
}  // namespace

Mesh mesh_from_buffers(const PointArray& points, const TriangleArray& triangles) {
  detail::count_mesh_write();
  auto coords = vtkSmartPointer<vtkDoubleArray>::New();
  coords->SetNumberOfComponents(3);
  coords->SetNumberOfTuples(points.rows());
  // The row-major matrix has the same x, y, z order in memory as a three-component VTK array, so
  // one flat copy is enough. The triangles below rely on the same layout.
  std::copy(points.data(), points.data() + points.size(), coords->GetPointer(0));
  auto pts = vtkSmartPointer<vtkPoints>::New();
  pts->SetData(coords);

  const vtkIdType m = triangles.rows();
  auto offsets = vtkSmartPointer<vtkIdTypeArray>::New();
  offsets->SetNumberOfTuples(m + 1);
  vtkIdType* off = offsets->GetPointer(0);
  // Cell i covers the ids from off[i] up to off[i + 1], hence one entry more than there are
  // triangles: two triangles give 0, 3, 6.
  for (vtkIdType i = 0; i <= m; ++i) off[i] = 3 * i;
  auto connectivity = vtkSmartPointer<vtkIdTypeArray>::New();
  connectivity->SetNumberOfTuples(3 * m);
  std::copy(triangles.data(), triangles.data() + triangles.size(), connectivity->GetPointer(0));
  auto cells = vtkSmartPointer<vtkCellArray>::New();
  cells->SetData(offsets, connectivity);

  auto mesh = Mesh::New();
  mesh->SetPoints(pts);
  mesh->SetPolys(cells);
  return mesh;
}

Mesh mesh_from_buffers(const MeshBuffers& buffers) {
  return mesh_from_buffers(buffers.points, buffers.triangles);
}

MeshBuffers to_buffers(vtkPolyData* mesh) {
  detail::count_mesh_read();
  MeshBuffers out;
  const vtkIdType n = mesh->GetNumberOfPoints();
  resize_for_fill(out.points, n, vtkIdType{3});
  // An empty mesh may have no vtkPoints at all, so GetPoints() is only followed when there are
  // points to read.
  if (n > 0) {
    vtkDataArray* data = mesh->GetPoints()->GetData();
    if (auto* d = vtkDoubleArray::FastDownCast(data)) {
      std::copy(d->GetPointer(0), d->GetPointer(0) + 3 * n, out.points.data());
    } else if (auto* f = vtkFloatArray::FastDownCast(data)) {
      std::copy(f->GetPointer(0), f->GetPointer(0) + 3 * n, out.points.data());
    } else {
      for (vtkIdType i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) out.points(i, c) = data->GetComponent(i, c);
    }
  }
  vtkCellArray* polys = mesh->GetPolys();
  const vtkIdType m = polys ? polys->GetNumberOfCells() : 0;
  resize_for_fill(out.triangles, m, vtkIdType{3});
  if (m == 0) return out;
  // Checked before any id is copied, so that reading 3 * m ids stays within the connectivity array
  // and fills the output exactly.
  if (polys->GetNumberOfConnectivityIds() != 3 * m)
    throw std::invalid_argument("The mesh has polygons that are not triangles");
  // Offsets are a multiple of three exactly when every cell is a triangle, which the
  // connectivity count above already guarantees for non-decreasing offsets.
  vtkDataArray* conn = polys->GetConnectivityArray();
  if (polys->IsStorage64Bit()) {
    // Cell arrays keep 64-bit ids as vtkTypeInt64Array, whatever array they were given.
    const vtkTypeInt64* src = polys->GetConnectivityArray64()->GetPointer(0);
    std::copy(src, src + 3 * m, out.triangles.data());
    const vtkTypeInt64* off = polys->GetOffsetsArray64()->GetPointer(0);
    // The total alone does not prove that each cell is a triangle: a cell of two corners and one
    // of four also add up to six ids. Each cell's size is therefore tested as well.
    for (vtkIdType i = 0; i < m; ++i)
      if (off[i + 1] - off[i] != 3) throw std::invalid_argument("The mesh has polygons that are not triangles");
    return out;
  } else {
    // With 32-bit storage the ids cannot be block-copied into 64-bit integers, so they are
    // converted one by one; the cell sizes are tested after this loop.
    for (vtkIdType i = 0; i < 3 * m; ++i)
      out.triangles.data()[i] = static_cast<std::int64_t>(conn->GetComponent(i, 0));
  }
  for (vtkIdType i = 0; i < m; ++i) {
    if (polys->GetCellSize(i) != 3)
      throw std::invalid_argument("The mesh has polygons that are not triangles");
  }
  return out;
}

// A null mesh gives a new empty vtkPolyData, and that call counts as a copy too.
Mesh deep_copy(vtkPolyData* mesh) {
  auto copy = Mesh::New();
  if (mesh) copy->DeepCopy(mesh);
  g_copies.fetch_add(1, std::memory_order_relaxed);
  return copy;
}

std::uint64_t mesh_copy_count() { return g_copies.load(std::memory_order_relaxed); }
std::uint64_t mesh_read_count() { return g_reads.load(std::memory_order_relaxed); }
std::uint64_t mesh_write_count() { return g_writes.load(std::memory_order_relaxed); }

namespace detail {
void count_mesh_read() { g_reads.fetch_add(1, std::memory_order_relaxed); }
void count_mesh_write() { g_writes.fetch_add(1, std::memory_order_relaxed); }
}  // namespace detail

Mesh empty_mesh() {
  auto mesh = Mesh::New();
  mesh->SetPoints(vtkSmartPointer<vtkPoints>::New());
  mesh->SetPolys(vtkSmartPointer<vtkCellArray>::New());
  return mesh;
}

// Call it before another thread can see the mesh, as it fills the caches without any locking. Null
// is accepted and ignored.
void prepare_for_sharing(vtkPolyData* mesh) {
  if (!mesh) return;
  double bounds[6];
  mesh->GetBounds(bounds);
  // vtkPoints keeps bounds of its own, apart from those of the mesh, so both are asked for.
  if (mesh->GetPoints()) mesh->GetPoints()->GetBounds();
  // The cell map that GetCellPoints/GetCellType read; BuildCells is a no-op once built.
  if (mesh->GetNumberOfCells() > 0 && mesh->NeedToBuildCells()) mesh->BuildCells();
  prepare_ranges(mesh->GetPointData());
  prepare_ranges(mesh->GetCellData());
  if (mesh->GetPoints()) {
    double range[2];
    vtkDataArray* coords = mesh->GetPoints()->GetData();
    for (int c = 0; c < 3; ++c) coords->GetRange(range, c);
  }
}

// An array that is designated but has no name gives the same empty text as no array at all.
std::string texture_coordinates_name(vtkPolyData* mesh) {
  if (!mesh) return {};
  vtkDataArray* tc = mesh->GetPointData()->GetTCoords();
  if (!tc || !tc->GetName()) return {};
  return tc->GetName();
}

}  // namespace tovrik
