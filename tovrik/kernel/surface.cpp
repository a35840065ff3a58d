#include "tovrik/kernel/surface_internal.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>

#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkIdList.h>
#include <vtkNew.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkTriangleFilter.h>
#include <vtkUnsignedCharArray.h>

#include "tovrik/parallel.h"
#include "tovrik/scratch.h"
#include "tovrik/union_find.h"

namespace tovrik {

namespace {

// A value computed by the first thread that asks for it and read by all after; a
// failed computation (an exception) leaves it to be tried again. Held by shared
// pointer so that surfaces with the same triangles (or points) can share one.
template <class T>
class Lazy {
 public:
  template <class Make>
  const T& get(Make&& make) {
    std::call_once(once_, [&] {
      value_.emplace(make());
      ready_.store(true, std::memory_order_release);
    });
    return *value_;
  }
  // The value when some thread has computed it, else null.
  const T* peek() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  void seed(T value) {
    std::call_once(once_, [&] {
      value_.emplace(std::move(value));
      ready_.store(true, std::memory_order_release);
    });
  }

 private:
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

template <class T>
using Shared = std::shared_ptr<Lazy<T>>;

template <class T>
Shared<T> fresh() {
  return std::make_shared<Lazy<T>>();
}

}  // namespace

// What every surface holds. The points and triangles are shared between surfaces
// made from one another where they are the same; the derived tables are shared
// where they depend only on what is shared.
struct Surface::Data {
  std::shared_ptr<const PointArray> points;
  std::shared_ptr<const TriangleArray> faces;

  // The mesh whose arrays the surface carries (none: no arrays), and per vertex the
  // row of its point arrays (none: row v for vertex v).
  vtkSmartPointer<vtkPolyData> source;
  std::shared_ptr<const std::vector<std::int64_t>> rows;
  // The positions are the source's own rows (none moved or added).
  bool source_positions = false;
  // The triangles are the source's own cells, in order (its per-triangle arrays fit).
  bool source_cells = false;

  // Derived on first use. Those of the triangles alone (edges, stats, shells'
  // labels) or of the points alone (coincident) may be shared.
  Shared<IdArray> coincident = fresh<IdArray>();
  Shared<std::shared_ptr<const EdgeUses>> edges = fresh<std::shared_ptr<const EdgeUses>>();
  Shared<EdgeStats> stats = fresh<EdgeStats>();
  Shared<std::shared_ptr<const WeldedTopology>> topology = fresh<std::shared_ptr<const WeldedTopology>>();
  Shared<SurfaceParts> parts = fresh<SurfaceParts>();
  Shared<std::pair<IdArray, std::int64_t>> shell_labels = fresh<std::pair<IdArray, std::int64_t>>();
  Shared<Shells> shells = fresh<Shells>();
  Shared<double> volume = fresh<double>();
  Shared<SurfaceBox> box = fresh<SurfaceBox>();
};

namespace {

std::shared_ptr<Surface::Data> body(PointArray points, TriangleArray faces) {
  auto d = std::make_shared<Surface::Data>();
  d->points = std::make_shared<const PointArray>(std::move(points));
  d->faces = std::make_shared<const TriangleArray>(std::move(faces));
  return d;
}

// The body of a surface made from `from`, carrying its arrays through `rows` (per
// new vertex the old vertex it takes them from; none: the same vertices).
std::shared_ptr<Surface::Data> made_from(const Surface::Data& from, const std::vector<std::int64_t>* rows) {
  auto d = std::make_shared<Surface::Data>();
  d->source = from.source;
  if (!from.source) return d;
  if (!rows) {
    d->rows = from.rows;
  } else if (!from.rows) {
    d->rows = std::make_shared<const std::vector<std::int64_t>>(*rows);
  } else {
    auto composed = std::make_shared<std::vector<std::int64_t>>(rows->size());
    const std::vector<std::int64_t>& old = *from.rows;
    for (std::size_t i = 0; i < rows->size(); ++i) (*composed)[i] = old[static_cast<std::size_t>((*rows)[i])];
    d->rows = std::move(composed);
  }
  return d;
}

}  // namespace

Surface::Surface() : data_(body(PointArray(0, 3), TriangleArray(0, 3))) {}

Surface::Surface(PointArray points, TriangleArray faces) : data_(body(std::move(points), std::move(faces))) {}

Surface::Surface(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

const PointArray& Surface::points() const { return *data_->points; }

const TriangleArray& Surface::faces() const { return *data_->faces; }

const IdArray& Surface::coincident() const {
  return data_->coincident->get([&] { return welded_ids(points()); });
}

namespace {

// The edge table of a body's triangles, built on first use.
const std::shared_ptr<const EdgeUses>& edge_table(const Surface::Data& d) {
  return d.edges->get([&] {
    validate_faces(*d.faces, d.points->rows());
    return std::make_shared<const EdgeUses>(*d.faces, d.points->rows());
  });
}

}  // namespace

const EdgeUses& Surface::edges() const { return *edge_table(*data_); }

const EdgeStats& Surface::edge_stats() const {
  return data_->stats->get([&] { return tovrik::edge_stats(edges()); });
}

const WeldedTopology& Surface::topology() const {
  return *data_->topology->get([&] {
    const EdgeStats& stats = edge_stats();
    // The seam search of a table with many open edges (a soup's are all open) welds
    // every point; the surface keeps that welding for the tools that ask for it next.
    const std::int64_t open = stats.boundary.rows();
    const IdArray* welded = data_->coincident->peek();
    if (!welded && open >= 2 && 8 * open >= vertex_count()) welded = &coincident();
    return std::make_shared<const WeldedTopology>(points(), data_->faces, edge_table(*data_), stats, welded);
  });
}

const SurfaceParts& Surface::parts() const {
  return data_->parts->get([&] { return edge_parts(topology()); });
}

const Shells& Surface::shells() const {
  return data_->shells->get([&] {
    Shells out;
    const auto& [labels, count] = data_->shell_labels->get([&] {
      std::int64_t k = 0;
      IdArray l = vertex_parts(faces(), vertex_count(), &k);
      return std::make_pair(std::move(l), k);
    });
    out.labels = labels;
    out.count = count;
    out.boxes = part_boxes(points(), faces(), labels, count);
    return out;
  });
}

double Surface::volume() const {
  return data_->volume->get([&] { return centred_signed_volume(points(), faces()); });
}

const SurfaceBox& Surface::box() const {
  return data_->box->get([&] {
    SurfaceBox out;
    if (vertex_count() == 0) return out;
    out.low = points().colwise().minCoeff().transpose();
    out.high = points().colwise().maxCoeff().transpose();
    return out;
  });
}

Surface Surface::with_faces(TriangleArray faces) const {
  auto d = made_from(*data_, nullptr);
  d->points = data_->points;
  d->faces = std::make_shared<const TriangleArray>(std::move(faces));
  d->source_positions = data_->source_positions;
  d->coincident = data_->coincident;
  d->box = data_->box;
  return Surface(std::move(d));
}

Surface Surface::with_points(PointArray points) const {
  if (points.rows() != vertex_count())
    throw std::invalid_argument("A surface's moved points must be as many as its points");
  auto d = made_from(*data_, nullptr);
  d->points = std::make_shared<const PointArray>(std::move(points));
  d->faces = data_->faces;
  d->source_cells = data_->source_cells;
  d->edges = data_->edges;
  d->stats = data_->stats;
  d->shell_labels = data_->shell_labels;
  return Surface(std::move(d));
}

Surface Surface::on_points(std::span<const std::int64_t> origin, TriangleArray faces) const {
  PointArray gathered;
  resize_for_fill(gathered, static_cast<Eigen::Index>(origin.size()), Eigen::Index{3});
  const PointArray& p = points();
  for (std::size_t i = 0; i < origin.size(); ++i) gathered.row(static_cast<Eigen::Index>(i)) = p.row(origin[i]);
  return on_points(origin, std::move(gathered), std::move(faces));
}

Surface Surface::on_points(std::span<const std::int64_t> origin, PointArray points, TriangleArray faces) const {
  const std::vector<std::int64_t> rows(origin.begin(), origin.end());
  auto d = made_from(*data_, &rows);
  d->points = std::make_shared<const PointArray>(std::move(points));
  d->faces = std::make_shared<const TriangleArray>(std::move(faces));
  d->source_positions = data_->source_positions;
  return Surface(std::move(d));
}

Surface Surface::extended(PointArray points, std::span<const std::int64_t> sources, TriangleArray faces) const {
  const std::int64_t n = vertex_count();
  if (points.rows() != n + static_cast<std::int64_t>(sources.size()))
    throw std::invalid_argument("An extended surface needs one source per new point");
  std::vector<std::int64_t> rows(static_cast<std::size_t>(points.rows()));
  std::iota(rows.begin(), rows.begin() + n, std::int64_t{0});
  std::copy(sources.begin(), sources.end(), rows.begin() + n);
  auto d = made_from(*data_, &rows);
  d->points = std::make_shared<const PointArray>(std::move(points));
  d->faces = std::make_shared<const TriangleArray>(std::move(faces));
  return Surface(std::move(d));
}

Surface Surface::without_arrays() const {
  if (!data_->source) return *this;
  auto d = std::make_shared<Data>(*data_);
  d->source = nullptr;
  d->rows.reset();
  d->source_positions = d->source_cells = false;
  return Surface(std::move(d));
}

VertexArrays Surface::vertex_arrays() const {
  VertexArrays out;
  vtkPolyData* source = data_->source;
  if (!source) return out;
  out.rows = data_->rows;
  vtkPointData* pd = source->GetPointData();
  for (int i = 0; i < pd->GetNumberOfArrays(); ++i) {
    vtkDataArray* a = pd->GetArray(i);
    if (a && a->GetNumberOfTuples() == source->GetNumberOfPoints()) out.arrays.push_back(a);
  }
  return out;
}

void Surface::adopt(std::shared_ptr<const WeldedTopology> topology) const {
  if (!topology || topology->faces().rows() != triangle_count() || topology->points() != vertex_count())
    throw std::invalid_argument("The topology is not this surface's");
  data_->topology->seed(std::move(topology));
}

// ---- reading and writing meshes --------------------------------------------------

namespace {

// The mesh's points as doubles.
PointArray read_points(vtkPolyData* mesh) {
  PointArray out;
  const vtkIdType n = mesh->GetNumberOfPoints();
  resize_for_fill(out, n, vtkIdType{3});
  if (n == 0) return out;
  vtkDataArray* data = mesh->GetPoints()->GetData();
  if (auto* d = vtkDoubleArray::FastDownCast(data)) {
    std::copy(d->GetPointer(0), d->GetPointer(0) + 3 * n, out.data());
  } else if (auto* f = vtkFloatArray::FastDownCast(data)) {
    std::copy(f->GetPointer(0), f->GetPointer(0) + 3 * n, out.data());
  } else {
    for (vtkIdType i = 0; i < n; ++i)
      for (int c = 0; c < 3; ++c) out(i, c) = data->GetComponent(i, c);
  }
  return out;
}

// The polygon cells when every one is a triangle; none otherwise.
std::optional<TriangleArray> read_triangles(vtkCellArray* polys) {
  TriangleArray out;
  const vtkIdType m = polys ? polys->GetNumberOfCells() : 0;
  resize_for_fill(out, m, vtkIdType{3});
  if (m == 0) return out;
  if (polys->GetNumberOfConnectivityIds() != 3 * m) return std::nullopt;
  if (polys->IsStorage64Bit()) {
    // Cell arrays keep 64-bit ids as vtkTypeInt64Array, whatever array they were given.
    const vtkTypeInt64* off = polys->GetOffsetsArray64()->GetPointer(0);
    for (vtkIdType i = 0; i < m; ++i)
      if (off[i + 1] - off[i] != 3) return std::nullopt;
    const vtkTypeInt64* src = polys->GetConnectivityArray64()->GetPointer(0);
    std::copy(src, src + 3 * m, out.data());
    return out;
  }
  for (vtkIdType i = 0; i < m; ++i)
    if (polys->GetCellSize(i) != 3) return std::nullopt;
  vtkDataArray* conn = polys->GetConnectivityArray();
  for (vtkIdType i = 0; i < 3 * m; ++i) out.data()[i] = static_cast<std::int64_t>(conn->GetComponent(i, 0));
  return out;
}

// The triangle cells of offsets and connectivity arrays, the others left out.
template <class Ids>
void triangles_of(const Ids* offsets, const Ids* connectivity, vtkIdType m, std::vector<std::int64_t>& ids) {
  for (vtkIdType c = 0; c < m; ++c)
    if (offsets[c + 1] - offsets[c] == 3)
      for (Ids k = offsets[c]; k < offsets[c] + 3; ++k) ids.push_back(static_cast<std::int64_t>(connectivity[k]));
}

// The triangle cells alone, the others left out. Reads the cell storage directly:
// the cell array's own cursor and scratch cell are state that concurrent readers of
// a shared mesh would share.
TriangleArray triangle_cells(vtkCellArray* polys) {
  std::vector<std::int64_t> ids;
  const vtkIdType m = polys ? polys->GetNumberOfCells() : 0;
  ids.reserve(static_cast<std::size_t>(3 * m));
  if (m > 0) {
    if (polys->IsStorage64Bit())
      triangles_of(polys->GetOffsetsArray64()->GetPointer(0), polys->GetConnectivityArray64()->GetPointer(0), m, ids);
    else
      triangles_of(polys->GetOffsetsArray32()->GetPointer(0), polys->GetConnectivityArray32()->GetPointer(0), m, ids);
  }
  TriangleArray out(static_cast<Eigen::Index>(ids.size() / 3), 3);
  std::copy(ids.begin(), ids.end(), out.data());
  return out;
}

// A mesh over the same storage as `mesh` (points, cells and arrays by reference)
// for a VTK filter to read. The filter registers itself with its input, walks the
// cell lists with their traversal cursor and reads points through the point array's
// tuple buffer: all state of the objects, not of the storage. A mesh shared with
// other threads (a scene's mesh read by a job and the user-interface thread at
// once) must see none of it, so the view has cell lists and a point array of its
// own, sharing only the values.
vtkSmartPointer<vtkPolyData> private_view(vtkPolyData* mesh) {
  auto view = vtkSmartPointer<vtkPolyData>::New();
  view->ShallowCopy(mesh);
  const auto own_cells = [](vtkCellArray* cells) {
    auto copy = vtkSmartPointer<vtkCellArray>::New();
    if (cells) copy->ShallowCopy(cells);
    return copy;
  };
  view->SetVerts(own_cells(mesh->GetVerts()));
  view->SetLines(own_cells(mesh->GetLines()));
  view->SetPolys(own_cells(mesh->GetPolys()));
  view->SetStrips(own_cells(mesh->GetStrips()));
  if (vtkPoints* points = mesh->GetPoints()) {
    vtkSmartPointer<vtkDataArray> data;
    data.TakeReference(points->GetData()->NewInstance());
    data->ShallowCopy(points->GetData());
    auto own = vtkSmartPointer<vtkPoints>::New();
    own->SetData(data);
    view->SetPoints(own);
  }
  return view;
}

vtkSmartPointer<vtkCellArray> cells_of(const TriangleArray& faces) {
  const vtkIdType m = faces.rows();
  auto offsets = vtkSmartPointer<vtkIdTypeArray>::New();
  offsets->SetNumberOfTuples(m + 1);
  vtkIdType* off = offsets->GetPointer(0);
  auto connectivity = vtkSmartPointer<vtkIdTypeArray>::New();
  connectivity->SetNumberOfTuples(3 * m);
  vtkIdType* ids = connectivity->GetPointer(0);
  const std::int64_t* from = faces.data();
  parallel_for(m + 1, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) off[i] = 3 * i;
    const std::int64_t last = std::min<std::int64_t>(e, m);
    if (b < last) std::copy(from + 3 * b, from + 3 * last, ids + 3 * b);
  }, {}, ParallelOptions{65536, 200000, 4});
  auto cells = vtkSmartPointer<vtkCellArray>::New();
  cells->SetData(offsets, connectivity);
  return cells;
}

vtkSmartPointer<vtkDataArray> doubles_of(const PointArray& points) {
  auto coords = vtkSmartPointer<vtkDoubleArray>::New();
  coords->SetNumberOfComponents(3);
  coords->SetNumberOfTuples(points.rows());
  std::copy(points.data(), points.data() + points.size(), coords->GetPointer(0));
  return coords;
}

// Copies the rows `rows` of a plain value array into `to`, on every core.
template <class Array>
bool gather_values(vtkAbstractArray* source, vtkAbstractArray* target, const std::vector<std::int64_t>& rows) {
  auto* from = Array::FastDownCast(source);
  auto* to = Array::FastDownCast(target);
  if (!from || !to) return false;
  const int c = from->GetNumberOfComponents();
  const auto* in = from->GetPointer(0);
  auto* out = to->GetPointer(0);
  parallel_for(static_cast<std::int64_t>(rows.size()), [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) std::copy(in + c * rows[static_cast<std::size_t>(i)], in + c * (rows[static_cast<std::size_t>(i)] + 1), out + c * i);
  }, {}, ParallelOptions{16384, 65536, 4});
  return true;
}

// The rows `rows` of an array, in that order, as a new array of the same kind; a
// copy of the whole array without rows.
vtkSmartPointer<vtkAbstractArray> rows_of(vtkAbstractArray* source, const std::vector<std::int64_t>* rows) {
  vtkSmartPointer<vtkAbstractArray> out;
  out.TakeReference(source->NewInstance());
  if (!rows) {
    out->DeepCopy(source);
    return out;
  }
  out->SetNumberOfComponents(source->GetNumberOfComponents());
  out->SetName(source->GetName());
  out->SetNumberOfTuples(static_cast<vtkIdType>(rows->size()));
  if (gather_values<vtkFloatArray>(source, out, *rows) || gather_values<vtkDoubleArray>(source, out, *rows) ||
      gather_values<vtkUnsignedCharArray>(source, out, *rows))
    return out;
  auto ids = vtkSmartPointer<vtkIdList>::New();
  ids->SetNumberOfIds(static_cast<vtkIdType>(rows->size()));
  std::copy(rows->begin(), rows->end(), ids->GetPointer(0));
  source->GetTuples(ids, out);
  return out;
}

}  // namespace

Surface surface_of(vtkPolyData* mesh, NonTriangles polygons) {
  detail::count_mesh_read();
  if (!mesh) return Surface();
  auto d = std::make_shared<Surface::Data>();
  std::optional<TriangleArray> triangles = read_triangles(mesh->GetPolys());
  vtkSmartPointer<vtkPolyData> source = mesh;
  bool as_read = triangles.has_value();
  if (!triangles) {
    switch (polygons) {
      case NonTriangles::refuse:
        throw std::invalid_argument("The mesh has polygons that are not triangles");
      case NonTriangles::skip:
        triangles = triangle_cells(mesh->GetPolys());
        break;
      case NonTriangles::triangulate: {
        vtkNew<vtkTriangleFilter> filter;
        filter->SetInputData(private_view(mesh));
        filter->PassVertsOff();
        filter->PassLinesOff();
        filter->Update();
        source = filter->GetOutput();
        triangles = read_triangles(source->GetPolys());
        if (!triangles) triangles = triangle_cells(source->GetPolys());
        break;
      }
    }
  }
  d->points = std::make_shared<const PointArray>(read_points(source));
  d->faces = std::make_shared<const TriangleArray>(std::move(*triangles));
  d->source = source;
  d->source_positions = true;
  d->source_cells = as_read;
  return Surface(std::move(d));
}

Mesh mesh_of(const Surface& surface) {
  detail::count_mesh_write();
  const Surface::Data& d = *surface.data_;
  vtkPolyData* source = d.source;
  // Unchanged: the source's own content, cells of every kind and all arrays.
  if (source && d.source_cells && d.source_positions && !d.rows && source->GetNumberOfPoints() == surface.vertex_count()) {
    auto copy = Mesh::New();
    copy->DeepCopy(source);
    return copy;
  }
  if (surface.vertex_count() == 0) return empty_mesh();
  auto out = Mesh::New();
  const std::vector<std::int64_t>* ids = d.rows.get();
  auto points = vtkSmartPointer<vtkPoints>::New();
  if (source && d.source_positions && source->GetPoints())
    points->SetData(vtkDataArray::SafeDownCast(rows_of(source->GetPoints()->GetData(), ids)));
  else
    points->SetData(doubles_of(surface.points()));
  out->SetPoints(points);
  out->SetPolys(cells_of(surface.faces()));
  if (!source) return out;
  const vtkIdType n = source->GetNumberOfPoints();
  vtkPointData* from = source->GetPointData();
  vtkPointData* to = out->GetPointData();
  for (int i = 0; i < from->GetNumberOfArrays(); ++i) {
    vtkAbstractArray* array = from->GetAbstractArray(i);
    if (!array || array->GetNumberOfTuples() != n) continue;
    to->AddArray(rows_of(array, ids));
  }
  for (int attribute = 0; attribute < vtkDataSetAttributes::NUM_ATTRIBUTES; ++attribute) {
    vtkAbstractArray* active = from->GetAbstractAttribute(attribute);
    if (active && active->GetName() && to->GetAbstractArray(active->GetName()))
      to->SetActiveAttribute(active->GetName(), attribute);
  }
  if (d.source_cells) {
    const vtkIdType m = surface.triangle_count();
    vtkCellData* cells_from = source->GetCellData();
    for (int i = 0; i < cells_from->GetNumberOfArrays(); ++i) {
      vtkAbstractArray* array = cells_from->GetAbstractArray(i);
      if (!array || array->GetNumberOfTuples() != m) continue;
      out->GetCellData()->AddArray(rows_of(array, nullptr));
    }
  }
  return out;
}

Mesh query_mesh(const PointArray& points, const TriangleArray& faces) {
  auto mesh = Mesh::New();
  auto coords = vtkSmartPointer<vtkPoints>::New();
  coords->SetData(doubles_of(points));
  mesh->SetPoints(coords);
  mesh->SetPolys(cells_of(faces));
  return mesh;
}

void validate_surface(const Surface& surface, const std::string& subject) {
  validate_faces(surface.faces(), surface.vertex_count());
  if (!surface.points().allFinite()) throw std::invalid_argument(invalid_coordinates(subject));
}

Surface welded_surface(const Surface& surface) {
  const WeldedTopology& topology = surface.topology();
  if (!topology.joined()) return surface;
  const std::int64_t n = surface.vertex_count();
  TriangleArray faces = topology.faces();
  std::vector<std::int64_t> index(static_cast<std::size_t>(n), -1);
  for (Eigen::Index i = 0; i < faces.size(); ++i) index[static_cast<std::size_t>(faces.data()[i])] = 0;
  std::vector<std::int64_t> used;
  for (std::int64_t v = 0; v < n; ++v)
    if (index[static_cast<std::size_t>(v)] == 0) {
      index[static_cast<std::size_t>(v)] = static_cast<std::int64_t>(used.size());
      used.push_back(v);
    }
  for (Eigen::Index i = 0; i < faces.size(); ++i)
    faces.data()[i] = index[static_cast<std::size_t>(faces.data()[i])];
  return surface.on_points(used, std::move(faces)).without_arrays();
}

// ---- the welded topology ---------------------------------------------------------

SurfaceParts edge_parts(const WeldedTopology& topology) {
  SurfaceParts out;
  const std::int64_t m = topology.faces().rows();
  out.labels.resize(m);
  if (m == 0) return out;
  // Triangles joined across every edge they share (non-manifold ones too), with the
  // copies along split seams joined: a texture chart is not a part of its own.
  const EdgeUses& uses = topology.edges();
  UnionFind sets(m);
  std::vector<char> open(static_cast<std::size_t>(m), 0);
  for_each_edge(uses, [&](std::int64_t, std::int64_t, std::int64_t first, std::int64_t count) {
    if (count == 1) open[static_cast<std::size_t>(uses.face(first))] = 1;
    for (std::int64_t i = first + 1; i < first + count; ++i) sets.unite(uses.face(first), uses.face(i));
  });
  out.labels = sets.labels(&out.count);
  out.closed = Mask::Constant(out.count, true);
  for (std::int64_t t = 0; t < m; ++t)
    if (open[static_cast<std::size_t>(t)]) out.closed[out.labels[t]] = false;
  return out;
}

void _check_edges(const EdgeArray& edges, std::int64_t n_points) {
  for (Eigen::Index i = 0; i < edges.rows(); ++i)
    for (int c = 0; c < 2; ++c)
      if (edges(i, c) < 0 || edges(i, c) >= n_points)
        throw std::out_of_range("Edge vertex index " + std::to_string(edges(i, c)) +
                                " is out of range for a mesh with " + std::to_string(n_points) +
                                " points");
}

namespace {

// The seam edges among a list of edges, with what the weld needs next. Two forms:
// for many edges (a triangle soup's boundary is every edge) the welded ids of all
// points, for a few the edges' distinct vertex ids (ascending) and, per id, the place
// of the lowest of them at its position. Both weld by the same exact positions, so
// they flag the same edges.
struct SeamScan {
  Mask seam;
  // Many edges: welded_ids of all points (borrowed or owned).
  const IdArray* point_welded = nullptr;
  IdArray owned;
  // A few edges.
  std::vector<std::int64_t> ids;
  IdArray welded;  // per place in ids, the place of the lowest id at its position

  // The place in ids of an edge's vertex.
  std::int64_t at(std::int64_t v) const { return std::lower_bound(ids.begin(), ids.end(), v) - ids.begin(); }
};

// Marks, among edges given by their welded ends, those whose (lower, higher) pair
// occurs at least twice and whose ends differ. The pairs are counted in a hash table
// of 64-bit slots filled by every core at once: each slot holds a pair's key plus
// one (0 is empty) and a mark once the key was met a second time, so the flags do
// not depend on the order of the inserts.
template <class End>
void mark_repeated_pairs(Eigen::Index k, End&& end, Mask& out) {
  constexpr std::uint64_t TWICE = std::uint64_t{1} << 63;
  std::size_t size = 1024;
  while (size < 2 * static_cast<std::size_t>(k)) size <<= 1;
  int bits = 0;
  while ((std::size_t{1} << bits) < size) ++bits;
  const std::size_t mask = size - 1;
  ScratchArray<std::uint64_t> table(size);
  const ParallelOptions options{16384, 65536, 4};
  parallel_for(
      static_cast<std::int64_t>(size),
      [&](std::int64_t b, std::int64_t e) { std::fill(table.data() + b, table.data() + e, std::uint64_t{0}); }, {},
      options);
  // Ids lie below 2^31, so a pair's key takes 62 bits.
  auto key_of = [&](Eigen::Index i, std::uint64_t& key) {
    const std::int64_t a = end(i, 0), b = end(i, 1);
    if (a == b) return false;
    key = (static_cast<std::uint64_t>(std::min(a, b)) << 31 | static_cast<std::uint64_t>(std::max(a, b))) + 1;
    return true;
  };
  auto slot_of = [&](std::uint64_t key) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits)) & mask;
  };
  parallel_for(
      k,
      [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) {
          std::uint64_t key;
          if (!key_of(i, key)) continue;
          for (std::size_t h = slot_of(key);; h = (h + 1) & mask) {
            std::atomic_ref<std::uint64_t> slot(table[h]);
            std::uint64_t held = slot.load(std::memory_order_relaxed);
            if (held == 0 && slot.compare_exchange_strong(held, key, std::memory_order_relaxed)) break;
            // held is now the slot's key (a failed exchange reloads it).
            if ((held & ~TWICE) == key) {
              if (!(held & TWICE)) slot.fetch_or(TWICE, std::memory_order_relaxed);
              break;
            }
          }
        }
      },
      {}, options);
  parallel_for(
      k,
      [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) {
          std::uint64_t key;
          if (!key_of(i, key)) continue;
          std::size_t h = slot_of(key);
          while ((table[h] & ~TWICE) != key) h = (h + 1) & mask;
          out[i] = (table[h] & TWICE) != 0;
        }
      },
      {}, options);
}

SeamScan seam_scan(const PointArray& points, const EdgeArray& edges, const IdArray* point_welded) {
  SeamScan scan;
  const Eigen::Index k = edges.rows();
  const std::int64_t n = points.rows();
  scan.seam = Mask::Constant(k, false);
  Mask& out = scan.seam;
  if (k < 2) return scan;
  _check_edges(edges, n);
  if (point_welded || 8 * k >= n) {
    // Many edges: weld all points once, and count the edges by their welded ends.
    if (!point_welded) {
      scan.owned = welded_ids(points);
      point_welded = &scan.owned;
    }
    scan.point_welded = point_welded;
    const IdArray& welded = *point_welded;
    mark_repeated_pairs(k, [&](Eigen::Index i, int c) { return welded[edges(i, c)]; }, out);
    return scan;
  }
  // A few edges: the distinct ids of the edges, ascending, welded among themselves.
  std::vector<std::int64_t>& ids = scan.ids;
  ids.assign(edges.data(), edges.data() + edges.size());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const std::int64_t count = static_cast<std::int64_t>(ids.size());
  PointArray positions(count, 3);
  for (std::int64_t i = 0; i < count; ++i) positions.row(i) = points.row(ids[i]);
  scan.welded = welded_ids(positions);
  const IdArray& welded = scan.welded;
  mark_repeated_pairs(k, [&](Eigen::Index i, int c) { return welded[scan.at(edges(i, c))]; }, out);
  return scan;
}

}  // namespace

Mask coincident_edges(const PointArray& points, const EdgeArray& edges, const IdArray* welded) {
  return seam_scan(points, edges, welded).seam;
}

WeldedTopology::WeldedTopology(const PointArray& points, TriangleArray faces, const IdArray* welded) {
  const std::int64_t n = points.rows();
  validate_faces(faces, n);
  edges_ = std::make_shared<const EdgeUses>(faces, n);
  faces_ = std::make_shared<const TriangleArray>(std::move(faces));
  stats_ = edge_stats(*edges_);
  join(points, welded);
}

WeldedTopology::WeldedTopology(const PointArray& points, std::shared_ptr<const TriangleArray> faces,
                               std::shared_ptr<const EdgeUses> edges, const EdgeStats& stats, const IdArray* welded)
    : faces_(std::move(faces)), edges_(std::move(edges)), stats_(stats) {
  join(points, welded);
}

void WeldedTopology::join(const PointArray& points, const IdArray* welded) {
  const std::int64_t n = points.rows();
  const SeamScan scan = seam_scan(points, stats_.boundary, welded);
  if (!scan.seam.any()) return;
  // Every vertex of a seam edge goes to the lowest-numbered seam vertex at its
  // position; all others stay.
  const EdgeArray& boundary = stats_.boundary;
  auto joined = std::make_shared<TriangleArray>(*faces_);
  std::int64_t* v = joined->data();
  const std::int64_t size = joined->size();
  const ParallelOptions options{65536, 200000, 4};
  if (scan.point_welded) {
    // Seam vertices in ascending id order: the first one met at a position (by its
    // welded id) is the lowest there.
    const IdArray& at = *scan.point_welded;
    ScratchArray<char> on_seam(static_cast<std::size_t>(n));
    std::fill(on_seam.begin(), on_seam.end(), char{0});
    for (Eigen::Index i = 0; i < scan.seam.size(); ++i)
      if (scan.seam[i]) on_seam[static_cast<std::size_t>(boundary(i, 0))] = on_seam[static_cast<std::size_t>(boundary(i, 1))] = 1;
    ScratchArray<std::int64_t> lowest(static_cast<std::size_t>(n));
    std::fill(lowest.begin(), lowest.end(), std::int64_t{-1});
    for (std::int64_t p = 0; p < n; ++p) {
      if (!on_seam[static_cast<std::size_t>(p)]) continue;
      std::int64_t& first = lowest[static_cast<std::size_t>(at[p])];
      if (first < 0) first = p;
    }
    parallel_for(
        size,
        [&](std::int64_t b, std::int64_t e) {
          for (std::int64_t i = b; i < e; ++i)
            if (on_seam[static_cast<std::size_t>(v[i])]) v[i] = lowest[static_cast<std::size_t>(at[v[i]])];
        },
        {}, options);
  } else {
    // The scan's places are in ascending id order, so the first seam vertex met in
    // each group of one position is its lowest.
    const std::int64_t count = static_cast<std::int64_t>(scan.ids.size());
    std::vector<char> on_seam(static_cast<std::size_t>(count), 0);
    for (Eigen::Index i = 0; i < scan.seam.size(); ++i)
      if (scan.seam[i])
        for (int c = 0; c < 2; ++c) on_seam[static_cast<std::size_t>(scan.at(boundary(i, c)))] = 1;
    std::vector<std::int64_t> lowest(static_cast<std::size_t>(count), -1);
    std::vector<std::int64_t> to(static_cast<std::size_t>(n));
    std::iota(to.begin(), to.end(), std::int64_t{0});
    for (std::int64_t i = 0; i < count; ++i) {
      if (!on_seam[static_cast<std::size_t>(i)]) continue;
      std::int64_t& first = lowest[static_cast<std::size_t>(scan.welded[i])];
      if (first < 0) first = i;
      to[static_cast<std::size_t>(scan.ids[static_cast<std::size_t>(i)])] = scan.ids[static_cast<std::size_t>(first)];
    }
    for (std::int64_t i = 0; i < size; ++i) v[i] = to[static_cast<std::size_t>(v[i])];
  }
  joined_ = true;
  edges_ = std::make_shared<const EdgeUses>(*joined, n);
  faces_ = std::move(joined);
  stats_ = edge_stats(*edges_);
}

}  // namespace tovrik
