/*
 * Builds new meshes from an existing one along two routes. Cutting out triangles or connected
 * parts renumbers the points in use, rewrites the triangles in that numbering and hands both to
 * one shared step, which gathers coordinates and per-vertex arrays by the same id list so that
 * they stay aligned. Turning or mirroring triangles instead deep-copies the whole mesh, swaps
 * first and third corners, installs the new triangle table and drops the stored normals. Corner
 * ids are validated before the cutting routes use them as array indices.
 */
#include "tovrik/kernel/mesh_builders.h"

#include <algorithm>
#include <stdexcept>

#include <Eigen/Dense>
#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkDoubleArray.h>
#include <vtkIdList.h>
#include <vtkPointData.h>
#include <vtkPoints.h>

#include "tovrik/core/selection.h"
#include "tovrik/topology.h"

namespace tovrik {

namespace {

vtkSmartPointer<vtkIdList> id_list(std::span<const vtkIdType> ids) {
  auto list = vtkSmartPointer<vtkIdList>::New();
  list->SetNumberOfIds(static_cast<vtkIdType>(ids.size()));
  std::copy(ids.begin(), ids.end(), list->GetPointer(0));
  return list;
}

// The rows `ids` of an array, in that order, as a new array of the same kind.
vtkSmartPointer<vtkAbstractArray> gather(vtkAbstractArray* source, vtkIdList* ids) {
  // NewInstance hands back a reference the caller owns; TakeReference adopts it without adding a
  // count, so the array is freed with its last user. The instance has the source's concrete class,
  // which keeps float data float.
  vtkSmartPointer<vtkAbstractArray> out;
  out.TakeReference(source->NewInstance());
  out->SetNumberOfComponents(source->GetNumberOfComponents());
  out->SetName(source->GetName());
  // The component count and the tuple count must both be set before GetTuples, which writes into
  // storage that already exists.
  out->SetNumberOfTuples(ids->GetNumberOfIds());
  source->GetTuples(ids, out);
  return out;
}

// A mesh on the points `point_ids` of `mesh` (renumbered 0 … k−1 in that order) with
// the triangles `local` (already in the new numbering); per-vertex arrays follow.
Mesh build_part(vtkPolyData* mesh, std::span<const vtkIdType> point_ids, const TriangleArray& local) {
  auto ids = id_list(point_ids);
  // Only the triangle table comes from this call. The points are set below from a gathered copy of
  // the source's own coordinate array, so they keep its number type.
  auto part = mesh_from_buffers(PointArray(0, 3), local);
  auto points = vtkSmartPointer<vtkPoints>::New();
  vtkDataArray* source_coords = mesh->GetPoints()->GetData();
  points->SetData(vtkDataArray::SafeDownCast(gather(source_coords, ids)));
  part->SetPoints(points);

  vtkPointData* from = mesh->GetPointData();
  vtkPointData* to = part->GetPointData();
  const vtkIdType n = mesh->GetNumberOfPoints();
  for (int i = 0; i < from->GetNumberOfArrays(); ++i) {
    vtkAbstractArray* array = from->GetAbstractArray(i);
    // An array with another tuple count does not run one row per point, so gathering it by point
    // id would read wrong or absent rows.
    if (!array || array->GetNumberOfTuples() != n) continue;
    to->AddArray(gather(array, ids));
  }
  // Colours and normals keep their role; the texture-coordinate designation is left
  // to the scene, which restores it when it adopts a replacing mesh.
  if (vtkDataArray* scalars = from->GetScalars(); scalars && scalars->GetName())
    to->SetActiveScalars(scalars->GetName());
  // Roles are assigned by name on the new mesh, so an unnamed array is still copied but gets no
  // role.
  if (vtkDataArray* normals = from->GetNormals(); normals && normals->GetName())
    to->SetActiveNormals(normals->GetName());
  return part;
}

// A copy of the mesh with a new triangle table (points and all arrays kept).
Mesh with_triangles(vtkPolyData* mesh, const TriangleArray& triangles) {
  Mesh copy = deep_copy(mesh);
  copy->SetPolys(mesh_from_buffers(PointArray(0, 3), triangles)->GetPolys());
  return copy;
}

// Point and cell normals both depend on the winding, so every caller that reverses triangles must
// call this on its result.
void drop_normals(vtkPolyData* mesh) {
  mesh->GetPointData()->RemoveArray("Normals");
  mesh->GetCellData()->RemoveArray("Normals");
}

}  // namespace

Mesh mesh_on_points(vtkPolyData* mesh, std::span<const vtkIdType> point_ids, const TriangleArray& local) {
  return build_part(mesh, point_ids, local);
}

Mesh subset_faces(vtkPolyData* mesh, const FaceFlags& keep) {
  const TriangleArray faces = faces_of(mesh);
  const std::int64_t m = faces.rows();
  if (keep.size() != m) throw std::invalid_argument("subset_faces needs one flag per triangle");
  const vtkIdType n = mesh->GetNumberOfPoints();
  // Must come before the loops below, which index new_index with corner ids directly.
  validate_faces(faces, n);

  const std::int64_t kept = keep.count();
  if (kept == 0) return empty_mesh();

  // New index of every used point, in ascending old order.
  std::vector<vtkIdType> new_index(static_cast<std::size_t>(n), -1);
  // Zero only marks a point as used here; the next loop replaces it with the final number. One
  // kept triangle (5, 2, 7) gives point_ids 2, 5, 7 and the local triangle (1, 0, 2).
  for (std::int64_t f = 0; f < m; ++f)
    if (keep[f])
      for (int c = 0; c < 3; ++c) new_index[faces(f, c)] = 0;
  std::vector<vtkIdType> point_ids;
  // Kept triangles use at most three points each, and never more than the mesh has.
  point_ids.reserve(static_cast<std::size_t>(std::min<std::int64_t>(n, 3 * kept)));
  for (vtkIdType v = 0; v < n; ++v) {
    if (new_index[v] < 0) continue;
    new_index[v] = static_cast<vtkIdType>(point_ids.size());
    point_ids.push_back(v);
  }
  TriangleArray local(kept, 3);
  std::int64_t row = 0;
  for (std::int64_t f = 0; f < m; ++f) {
    if (!keep[f]) continue;
    for (int c = 0; c < 3; ++c) local(row, c) = new_index[faces(f, c)];
    ++row;
  }
  return build_part(mesh, point_ids, local);
}

std::vector<Mesh> split_parts(vtkPolyData* mesh) {
  const TriangleArray faces = faces_of(mesh);
  const std::int64_t m = faces.rows();
  // Leaving here also protects maxCoeff below, which needs at least one label.
  if (m == 0) return {};
  const vtkIdType n = mesh->GetNumberOfPoints();
  validate_faces(faces, n);
  const IdArray labels = face_region_labels(faces, n);
  const std::int64_t k = labels.maxCoeff() + 1;

  // Counting sorts by label: triangles in their order, and the points of each part
  // in ascending old index (a point belongs to the one region of its triangles).
  std::vector<std::int64_t> tri_start(static_cast<std::size_t>(k + 1), 0), point_label(static_cast<std::size_t>(n), -1);
  for (std::int64_t f = 0; f < m; ++f) {
    // Counting one slot ahead lets the running sum turn counts into start offsets: parts of 2 and
    // 3 triangles give 0, 2, 3 and then 0, 2, 5.
    ++tri_start[labels[f] + 1];
    for (int c = 0; c < 3; ++c) point_label[faces(f, c)] = labels[f];
  }
  std::vector<std::int64_t> point_start(static_cast<std::size_t>(k + 1), 0);
  // Points that no triangle uses keep label −1 and end up in no part.
  for (vtkIdType v = 0; v < n; ++v)
    if (point_label[v] >= 0) ++point_start[point_label[v] + 1];
  for (std::int64_t r = 0; r < k; ++r) {
    tri_start[r + 1] += tri_start[r];
    point_start[r + 1] += point_start[r];
  }
  std::vector<vtkIdType> point_ids(static_cast<std::size_t>(point_start[k]));
  std::vector<vtkIdType> local(static_cast<std::size_t>(n), -1);
  {
    std::vector<std::int64_t> next(point_start.begin(), point_start.end() - 1);
    for (vtkIdType v = 0; v < n; ++v) {
      const std::int64_t r = point_label[v];
      if (r < 0) continue;
      // The position inside its own part becomes the point's new number; it must be taken before
      // next[r] advances on the following line.
      local[v] = next[r] - point_start[r];
      point_ids[next[r]++] = v;
    }
  }
  std::vector<std::int64_t> order(static_cast<std::size_t>(m));
  {
    std::vector<std::int64_t> next(tri_start.begin(), tri_start.end() - 1);
    for (std::int64_t f = 0; f < m; ++f) order[next[labels[f]]++] = f;
  }

  std::vector<std::int64_t> by_size(static_cast<std::size_t>(k));
  for (std::int64_t r = 0; r < k; ++r) by_size[r] = r;
  // The comparison is strict and the sort stable, so parts of equal size stay in label order.
  std::stable_sort(by_size.begin(), by_size.end(), [&](std::int64_t a, std::int64_t b) {
    return tri_start[a + 1] - tri_start[a] > tri_start[b + 1] - tri_start[b];
  });
  std::vector<Mesh> parts;
  parts.reserve(static_cast<std::size_t>(k));
  for (const std::int64_t r : by_size) {
    TriangleArray tris(tri_start[r + 1] - tri_start[r], 3);
    for (std::int64_t i = 0; i < tris.rows(); ++i)
      for (int c = 0; c < 3; ++c) tris(i, c) = local[faces(order[tri_start[r] + i], c)];
    parts.push_back(build_part(
        mesh, std::span<const vtkIdType>(point_ids).subspan(point_start[r], point_start[r + 1] - point_start[r]), tris));
  }
  return parts;
}

Mesh flipped_faces(vtkPolyData* mesh, std::optional<FaceIndices> faces) {
  TriangleArray triangles = faces_of(mesh);
  const std::int64_t m = triangles.rows();
  if (faces) {
    // Flags are collected first because swapping at once would let a repeated index undo its own
    // reversal.
    FaceFlags flip = FaceFlags::Constant(m, false);
    for (const std::int64_t f : *faces) {
      if (f < 0 || f >= m) throw std::out_of_range("Selected triangle index out of range");
      flip[f] = true;
    }
    for (std::int64_t f = 0; f < m; ++f)
      if (flip[f]) std::swap(triangles(f, 0), triangles(f, 2));
  } else {
    triangles.col(0).swap(triangles.col(2));
  }
  Mesh out = with_triangles(mesh, triangles);
  drop_normals(out);
  return out;
}

Mesh mirrored(vtkPolyData* mesh, const Matrix4& matrix, int axis) {
  if (axis < 0 || axis > 2) throw std::invalid_argument("Mirror axis must be 0 (X), 1 (Y) or 2 (Z)");
  const Eigen::Matrix3d linear = matrix.topLeftCorner<3, 3>();
  const Eigen::Vector3d translation = matrix.topRightCorner<3, 1>();
  // Reflecting happens in the world; coming back needs the inverse placement, which a
  // flat (singular) placement does not have: it would turn every vertex into NaN.
  const Eigen::Vector3d sv = linear.jacobiSvd().singularValues();
  // Singular values come in descending order, so this compares the smallest with the largest: 1000
  // and 1e-10 are refused, since the limit is 1e-9. The negated test also rejects an all-zero
  // matrix.
  if (!linear.allFinite() || !(sv[2] > 1e-12 * sv[0]))
    throw std::invalid_argument("The object's placement flattens it, so it cannot be mirrored");

  MeshBuffers buffers = to_buffers(mesh);
  PointArray& points = buffers.points;
  if (points.rows() > 0) {
    // Points are rows, so the placement multiplies from the right with its transpose.
    PointArray world = (points * linear.transpose()).rowwise() + translation.transpose();
    const double centre = 0.5 * (world.col(axis).minCoeff() + world.col(axis).maxCoeff());
    // With extremes 2 and 10 the centre is 6 and a coordinate of 3 becomes 9, so the box keeps its
    // extent.
    world.col(axis) = (2.0 * centre - world.col(axis).array()).matrix();
    points = (world.rowwise() - translation.transpose()) * linear.inverse().transpose();
  }
  // A reflection reverses orientation; swapping two corners restores it.
  buffers.triangles.col(0).swap(buffers.triangles.col(2));

  Mesh out = with_triangles(mesh, buffers.triangles);
  if (points.rows() > 0) {
    vtkDataArray* coords = out->GetPoints()->GetData();
    if (auto* d = vtkDoubleArray::FastDownCast(coords)) {
      std::copy(points.data(), points.data() + points.size(), d->GetPointer(0));
    } else {
      for (vtkIdType i = 0; i < points.rows(); ++i)
        for (int c = 0; c < 3; ++c) coords->SetComponent(i, c, points(i, c));
    }
    // Writing through the raw pointer does not update VTK's modification time, and bounds cached
    // from the old coordinates would otherwise stay in use.
    coords->Modified();
    out->GetPoints()->Modified();
  }
  drop_normals(out);
  return out;
}

}  // namespace tovrik
