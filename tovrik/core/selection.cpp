/*
 * Keeps one flag per triangle for objects with a selection, tied to a mesh instance by pointer
 * comparison. Selecting faces or a region builds a mask of hits that apply combines with the
 * stored one; invert, grow and shrink compute a complete mask themselves. Both routes end in
 * store, which saves the mask and notifies. Scene events discard masks and cached region labels
 * whose object or mesh has gone, and valid_entry repeats that check for masks on lookup.
 */
#include "tovrik/core/selection.h"

#include <algorithm>
#include <stdexcept>

#include <vtkCellArray.h>

namespace tovrik {

namespace {

std::int64_t _triangle_count(vtkPolyData* mesh) {
  // A missing mesh or polygon array counts as 0 triangles, so every face index is then out of
  // range.
  vtkCellArray* polys = mesh ? mesh->GetPolys() : nullptr;
  return polys ? polys->GetNumberOfCells() : 0;
}

std::out_of_range _face_out_of_range(std::int64_t triangles) {
  return std::out_of_range("Face index out of range for a mesh with " + std::to_string(triangles) +
                           " faces");
}

// One flag per vertex: used by a triangle whose flag equals `wanted`.
Mask _vertices_of(const TriangleArray& faces, std::int64_t n_points, const Mask& flags, bool wanted) {
  // Expects one flag per face and vertex ids below n_points; the caller must have checked the ids,
  // as they are used as indexes here.
  Mask marked = Mask::Constant(n_points, false);
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    if (flags[t] == wanted)
      for (int c = 0; c < 3; ++c) marked[faces(t, c)] = true;
  return marked;
}

}  // namespace

std::string select_mode_text(SelectMode mode) {
  switch (mode) {
    case SelectMode::REPLACE: return "replace";
    case SelectMode::ADD: return "add";
    case SelectMode::REMOVE: return "remove";
  }
  return "";
}

IdArray face_region_labels(const TriangleArray& faces, std::int64_t n_points) {
  return vertex_parts(faces, n_points);
}

IdArray face_region_labels(vtkPolyData* mesh) {
  return face_region_labels(faces_of(mesh), mesh ? mesh->GetNumberOfPoints() : 0);
}

// ---- Selection ------------------------------------------------------------------

Selection::Selection(Scene& scene) : scene_(scene) {
  // The callback captures this, so the destructor has to unsubscribe and the scene must outlive
  // the selection.
  scene_subscription_ = scene_.subscribe([this](const SceneEvent& e) { on_scene_event(e); });
}

Selection::~Selection() {
  if (scene_subscription_) scene_subscription_();
}

Unsubscribe Selection::subscribe(SelectionListener listener) {
  return add_listener(listeners_, next_listener_, std::move(listener));
}

void Selection::notify(const std::optional<std::string>& id) {
  // Iterates over a copy so that a listener may subscribe or unsubscribe while it is being called.
  const auto listeners = listeners_;
  for (const auto& entry : listeners) entry.second(id);
}

void Selection::set_active(const std::optional<std::string>& id) {
  if (id && !scene_.contains(*id)) throw ObjectNotFoundError(*id);
  if (id == active_) return;
  active_ = id;
  notify(std::nullopt);
}

Selection::Entry* Selection::valid_entry(const std::string& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  // Another instance invalidates the mask even if its triangles are equal. This also covers a
  // lookup made after a scene edit but before on_scene_event has run. The entry is dropped without
  // notifying; a returned pointer lasts until this id's entry is erased.
  if (!scene_.contains(id) || scene_.get(id)->mesh() != it->second.mesh.Get()) {
    entries_.erase(it);
    return nullptr;
  }
  return &it->second;
}

IdArray Selection::selected_faces(const std::string& id) {
  const Entry* entry = valid_entry(id);
  if (!entry) return IdArray(0);
  // Counting first gives the exact length: flags 0 1 0 1 yield the ids 1 and 3.
  IdArray out(entry->mask.count());
  Eigen::Index k = 0;
  for (Eigen::Index t = 0; t < entry->mask.size(); ++t)
    if (entry->mask[t]) out[k++] = t;
  return out;
}

std::int64_t Selection::count(const std::string& id) {
  const Entry* entry = valid_entry(id);
  return entry ? entry->mask.count() : 0;
}

std::vector<std::string> Selection::objects_with_faces() {
  std::vector<std::string> ids;
  // The ids are copied first because count may erase an invalid entry, which would break a loop
  // over the map. The result is sorted by id, not in scene order.
  for (const auto& [id, entry] : entries_) ids.push_back(id);
  std::vector<std::string> out;
  for (const std::string& id : ids)
    if (count(id) > 0) out.push_back(id);
  return out;
}

void Selection::store(const std::string& id, const Mesh& mesh, Mask mask) {
  // An all-false mask is stored as an entry too, and listeners are told even if the mask equals
  // the old one.
  entries_[id] = Entry{mesh, std::move(mask)};
  notify(id);
}

void Selection::apply(const std::string& id, Mask hit, SelectMode mode) {
  const Mesh mesh = scene_.get(id)->mesh_ref();
  // Replacing also clears the selections of the other objects, whereas adding and removing leave
  // them alone. Their ids are gathered first because clear_faces erases from the map being read.
  if (mode == SelectMode::REPLACE) {
    std::vector<std::string> others;
    for (const auto& [other, entry] : entries_)
      if (other != id) others.push_back(other);
    for (const std::string& other : others) clear_faces(other);
    store(id, mesh, std::move(hit));
    return;
  }
  const Entry* entry = valid_entry(id);
  Mask current = entry ? entry->mask : Mask::Constant(hit.size(), false);
  // With current 1100 and hit 0110, adding gives 1110 and removing gives 1000. The Mask
  // conversions give both branches one type, as the Eigen expressions differ.
  store(id, mesh, mode == SelectMode::ADD ? Mask(current || hit) : Mask(current && !hit));
}

void Selection::select_faces(const std::string& id, std::span<const std::int64_t> faces,
                             SelectMode mode) {
  const std::int64_t m = _triangle_count(scene_.get(id)->mesh());
  Mask hit = Mask::Constant(m, false);
  for (const std::int64_t f : faces) {
    // Throws before apply runs, so a bad index leaves the selection as it was. Repeated indices
    // just set the same flag again.
    if (f < 0 || f >= m) throw _face_out_of_range(m);
    hit[f] = true;
  }
  apply(id, std::move(hit), mode);
}

void Selection::select_region(const std::string& id, std::int64_t seed, SelectMode mode) {
  const Mesh mesh = scene_.get(id)->mesh_ref();
  const std::int64_t m = _triangle_count(mesh);
  if (seed < 0 || seed >= m) throw _face_out_of_range(m);
  auto it = regions_.find(id);
  // Labels are computed again only when the object has none cached or holds another mesh instance.
  if (it == regions_.end() || it->second.mesh != mesh) {
    Regions regions{mesh, face_region_labels(mesh)};
    it = regions_.insert_or_assign(id, std::move(regions)).first;
  }
  const IdArray& labels = it->second.labels;
  // With labels 0 0 1 0 and seed 3 the hits are 1101.
  apply(id, Mask(labels.array() == labels[seed]), mode);
}

void Selection::invert(const std::string& id) {
  const Mesh mesh = scene_.get(id)->mesh_ref();
  const Entry* entry = valid_entry(id);
  // Bypasses apply, so other objects keep their selections.
  Mask flipped = entry ? Mask(!entry->mask) : Mask::Constant(_triangle_count(mesh), true);
  store(id, mesh, std::move(flipped));
}

void Selection::grow(const std::string& id) { spread(id, true); }

void Selection::shrink(const std::string& id) { spread(id, false); }

void Selection::spread(const std::string& id, bool grow) {
  const Mesh mesh = scene_.get(id)->mesh_ref();
  const Entry* entry = valid_entry(id);
  // With nothing selected, neither direction changes or announces anything.
  if (!entry || !entry->mask.any()) return;
  const TriangleArray faces = faces_of(mesh);
  const std::int64_t n = mesh->GetNumberOfPoints();
  // Must precede _vertices_of, which indexes an array of n flags with these vertex ids.
  validate_faces(faces, n);
  // Growing marks the vertices of selected triangles and takes every triangle that
  // touches one; shrinking marks those of unselected triangles and keeps the selected
  // triangles that touch none.
  const Mask marked = _vertices_of(faces, n, entry->mask, grow);
  Mask out(faces.rows());
  for (Eigen::Index t = 0; t < faces.rows(); ++t) {
    const bool touches = marked[faces(t, 0)] || marked[faces(t, 1)] || marked[faces(t, 2)];
    // Take triangles (0,1,2), (2,3,4) and (4,5,6). Growing from the first marks vertices 0 to 2
    // and adds the second through vertex 2. Shrinking the first two marks 4 to 6 and drops the
    // second through vertex 4. A mesh's open border does not shrink by itself: a fully selected
    // mesh stays selected.
    out[t] = grow ? touches : entry->mask[t] && !touches;
  }
  store(id, mesh, std::move(out));
}

void Selection::clear_faces(const std::optional<std::string>& id) {
  std::vector<std::string> ids;
  if (id) {
    if (entries_.count(*id)) ids.push_back(*id);
  } else {
    for (const auto& [other, entry] : entries_) ids.push_back(other);
  }
  // Erases everything before the first notification, so a listener sees the whole clear finished.
  // An id without an entry causes no notification.
  for (const std::string& other : ids) entries_.erase(other);
  for (const std::string& other : ids) notify(other);
}

void Selection::on_scene_event(const SceneEvent& event) {
  const std::string& id = event.object_id;
  if (event.kind == EventKind::removed) {
    regions_.erase(id);
    if (entries_.erase(id)) notify(id);
    if (active_ == id) {
      active_.reset();
      notify(std::nullopt);
    }
  } else if (event.kind == EventKind::changed) {
    // Unit and transform edits arrive here as well, but they keep the mesh instance, so mask and
    // labels survive them. If an earlier listener has already removed the object, current is null
    // and both are dropped.
    vtkPolyData* current = scene_.contains(id) ? scene_.get(id)->mesh() : nullptr;
    auto region = regions_.find(id);
    if (region != regions_.end() && region->second.mesh.Get() != current) regions_.erase(region);
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.mesh.Get() != current) {
      entries_.erase(it);
      notify(id);
    }
  }
}

}  // namespace tovrik
