// Scene display: object actors, selection overlays, panel surfaces, reduced copies.
#include "tovrik/main_window_internal.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <QAction>
#include <QTimer>
#include <vtkActor.h>
#include <vtkCellArray.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkGenericRenderWindowInteractor.h>
#include <vtkMatrix4x4.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>
#include <vtkScalarBarActor.h>

#include "tovrik/view.h"

namespace tovrik {

// ==== Scene display: actors, overlays, followers, reduced copies ====

namespace {

// The object's selected triangles as a mesh of their own on the object's points (the
// points are shared, not copied: scene meshes are never changed in place).
Mesh faces_mesh(vtkPolyData* mesh, const IdArray& faces) {
  // Each selected face is expected to be a triangle, so ten faces reserve room for ten cells and
  // 10 * 3 = 30 point ids.
  auto cells = vtkSmartPointer<vtkCellArray>::New();
  cells->AllocateExact(faces.size(), faces.size() * 3);
  vtkIdType n = 0;
  const vtkIdType* points = nullptr;
  for (const std::int64_t face : faces) {
    mesh->GetCellPoints(static_cast<vtkIdType>(face), n, points);
    // The pointer from GetCellPoints is only good until the next call, so the ids are copied into
    // the new cell array at once. They keep their meaning because the result uses the same points
    // object.
    cells->InsertNextCell(n, points);
  }
  auto cut = Mesh::New();
  cut->SetPoints(mesh->GetPoints());
  cut->SetPolys(cells);
  return cut;
}

}  // namespace

Mesh _orbit_copy(JobContext& context, LodCache& cache, const LodKey& key, const Mesh& mesh) {
  try {
    return cache.get(key, mesh, &context);
  } catch (const JobCancelled&) {
    // Cancelling must reach the job system as a cancellation, so it is passed on before the
    // catch-all below can turn it into an ordinary null result.
    throw;
  } catch (...) {
    // The object is simply drawn in full detail.
    return nullptr;
  }
}

// Bounds hold a low and high pair for each axis, so {0, 10, -2, 3, 1, 4} gives the side lengths
// {10, 5, 3}.
std::array<double, 3> _extent(const Bounds& bounds) {
  return {bounds[1] - bounds[0], bounds[3] - bounds[2], bounds[5] - bounds[4]};
}

// The units are worked out afresh from the objects on each call, so adding, changing or removing
// one object can change how all the others are scaled. _sync_display_units compares the result
// with the last one applied.
Units MainWindow::display_units() const { return tovrik::display_units(scene.objects()); }

Matrix4 MainWindow::display_matrix(const SceneObject& object) const {
  return tovrik::display_matrix(object, display_units());
}

Matrix4 MainWindow::from_display(const SceneObject& object, const Matrix4& view_matrix) const {
  return object_matrix(object, display_units(), view_matrix);
}

// Two independent conditions must hold: the object's own visibility, and no entry in _tool_hidden.
// The second lets a panel hide the actor without changing the scene object.
bool MainWindow::_drawn(const SceneObject& object) const {
  return object.visible() && _tool_hidden.count(object.id()) == 0;
}

void MainWindow::_on_scene_event(const SceneEvent& event) {
  const std::string& id = event.object_id;
  ++_edits;
  _update_title();
  // This runs before the object's own sync because a change of units moves the whole scene. It
  // returns at once when the units are the same.
  _sync_display_units();
  _welcome_follow_scene();
  if (event.kind == EventKind::removed) {
    if (_actors.erase(id) != 0) plotter->remove_actor(id);
    _proxies.erase(id);
    _proxy_asked.erase(id);
    _tool_hidden.erase(id);
    // The object has left the scene by now, so this call finds it absent and only takes its
    // overlay down.
    _sync_overlay(id);
  } else {
    _sync_actor(id);
    // Passing false keeps the existing overlay when the mesh is unchanged, so a move or a rename
    // does not rebuild the selected faces.
    _sync_overlay(id, false);
  }
  if (event.kind == EventKind::changed || event.kind == EventKind::relabelled)
    _update_list_item(id);
  else
    _list_changed();
  // While _redraw_later is set, the grid and the render are skipped, but actors, list and panels
  // are still brought up to date for each event.
  if (!_redraw_later) _update_grid(false);
  for (ToolPanel* panel : tool_panels) panel->on_scene_event(event.kind, id);
  if (!_redraw_later) _render();
}

void MainWindow::_sync_display_units() {
  const Units now = display_units();
  if (now == _shown_units) return;
  const Units previous = _shown_units;
  // The new units are stored before the panels are told, and the old ones are kept aside because
  // the panels receive them as the previous units.
  _shown_units = now;
  for (const auto& object : scene.objects()) {
    _sync_actor(object->id());
    _sync_overlay(object->id());
  }
  for (ToolPanel* panel : tool_panels) panel->on_display_units_changed(previous);
  // The display matrices of all objects have just changed scale, so the old camera position would
  // no longer suit them.
  if (!scene.empty()) fit_view();
}

void MainWindow::_sync_actor(const std::string& object_id) {
  if (!scene.contains(object_id)) return;
  const ObjectPtr object = scene.get(object_id);
  vtkPolyData* mesh = object->mesh();
  auto found = _actors.find(object_id);
  if (auto proxy = _proxies.find(object_id); proxy != _proxies.end()) {
    // The actor may be wearing the reduced copy's mapper from a moving frame. Its own mapper has
    // to go back first, or the SetInputData below would load the full mesh into the wrong mapper.
    // An entry made from another mesh is then dropped.
    if (found != _actors.end()) found->second->SetMapper(proxy->second.own);
    if (proxy->second.mesh.Get() != mesh) _proxies.erase(proxy);
  }
  vtkActor* actor = nullptr;
  if (found == _actors.end()) {
    DrawStyle style;
    style.color = QColor(MESH_COLOR);
    style.show_edges = _show_edges;
    actor = plotter->add_mesh(mesh, object_id, style);
    _actors[object_id] = actor;
  } else {
    actor = found->second;
    auto* mapper = vtkPolyDataMapper::SafeDownCast(actor->GetMapper());
    // The input is replaced only when the object holds a different mesh, so plain moves and colour
    // changes leave the mapper's data alone.
    if (mapper != nullptr && mapper->GetInput() != mesh) mapper->SetInputData(mesh);
  }
  actor->SetUserMatrix(to_vtk_matrix(display_matrix(*object)));
  actor->SetVisibility(_drawn(*object));
  set_color(actor, QColor(selection.active_id() == object_id ? ACTIVE_COLOR : MESH_COLOR));
  _place_followers(object_id);
}

void MainWindow::_place_followers(const std::string& object_id) {
  // An entry whose actor is gone reads as null, so such entries are removed before the loop below
  // uses the pointers.
  std::erase_if(_followers, [](const Follower& f) { return f.actor == nullptr; });
  if (!scene.contains(object_id)) return;
  const ObjectPtr object = scene.get(object_id);
  const Matrix4 placed = display_matrix(*object);
  for (const Follower& follower : _followers) {
    if (follower.object_id != object_id) continue;
    // A follower's own matrix is relative to the object: it is applied first, then the object's
    // placement. Without one, the follower sits exactly where the object does. The Matrix4 around
    // the product gives both branches the same type.
    follower.actor->SetUserMatrix(to_vtk_matrix(follower.matrix ? Matrix4(placed * *follower.matrix) : placed));
    // This uses the object's own visibility and not _drawn, so followers stay in view while a tool
    // hides the object's actor.
    follower.actor->SetVisibility(object->visible());
  }
}

vtkProp3D* MainWindow::follow(vtkProp3D* actor, const std::string& object_id,
                              const std::optional<Matrix4>& matrix) {
  // Removing any earlier entry for this actor means it follows one object at a time; following
  // again replaces both object and matrix.
  std::erase_if(_followers, [actor](const Follower& f) { return f.actor == nullptr || f.actor == actor; });
  _followers.push_back({actor, object_id, matrix});
  _place_followers(object_id);
  return actor;
}

vtkActor* MainWindow::add_surface(vtkPolyData* mesh, const SurfaceStyle& style) {
  // The check comes before anything is added to the view, so a bad style leaves no half-made
  // surface behind.
  if (style.scalar_bar && (!style.color_by || style.color_by->colors.empty()))
    throw std::invalid_argument("A scalar bar needs a surface coloured through a colour map");
  DrawStyle draw = style;
  draw.show_edges = _show_edges;
  // An unnamed surface gets a fresh name from the counter: if the count stands at 4, the next one
  // is surface_5. A named surface does not advance it.
  const std::string name = style.name.empty() ? "surface_" + std::to_string(++_surface_count) : style.name;
  vtkActor* actor = plotter->add_mesh(mesh, name, draw);
  std::erase_if(_surfaces, [](const vtkWeakPointer<vtkActor>& a) { return a == nullptr; });
  // The list holds weak pointers, so it does not keep a removed surface alive. It exists so that
  // toggle_wireframe can reach the surfaces later.
  _surfaces.emplace_back(actor);
  if (style.scalar_bar) plotter->add_scalar_bar(actor->GetMapper()->GetLookupTable(), *style.scalar_bar);
  if (style.reset_camera) plotter->reset_camera();
  if (style.render) _render();
  return actor;
}

void MainWindow::toggle_wireframe(bool on) {
  _show_edges = on;
  for (const auto& [id, actor] : _actors) actor->GetProperty()->SetEdgeVisibility(on);
  std::erase_if(_surfaces, [](const vtkWeakPointer<vtkActor>& a) { return a == nullptr; });
  for (const auto& surface : _surfaces) surface->GetProperty()->SetEdgeVisibility(on);
  _render();
}

// Hiding an unknown id is ignored so that _tool_hidden does not collect ids without an object,
// while showing clears the entry either way. An object that is itself invisible stays hidden even
// when visible is true.
void MainWindow::set_object_actor_visible(const std::string& object_id, bool visible) {
  if (visible)
    _tool_hidden.erase(object_id);
  else if (scene.contains(object_id))
    _tool_hidden.insert(object_id);
  if (scene.contains(object_id)) {
    const bool drawn = _drawn(*scene.get(object_id));
    if (auto it = _actors.find(object_id); it != _actors.end()) it->second->SetVisibility(drawn);
    if (auto it = _overlays.find(object_id); it != _overlays.end()) it->second->SetVisibility(drawn);
  }
  _render();
}

void MainWindow::_sync_overlay(const std::string& object_id, bool rebuild) {
  const bool present = scene.contains(object_id);
  auto found = _overlays.find(object_id);
  // The order of these tests matters: the overlay is known to exist before operator[] is used, so
  // no empty entry is created, and the object is known to be present before scene.get.
  if (!rebuild && found != _overlays.end() && present &&
      _overlay_meshes[object_id].Get() == scene.get(object_id)->mesh()) {
    const ObjectPtr object = scene.get(object_id);
    found->second->SetUserMatrix(to_vtk_matrix(display_matrix(*object)));
    found->second->SetVisibility(_drawn(*object));
    return;
  }
  if (found != _overlays.end()) {
    // The overlay's pointer is needed to take it out of the plotter, so this comes before the map
    // entry is erased. Both maps are cleared together to stay in step.
    plotter->remove_actor(found->second.Get());
    _overlays.erase(found);
    _overlay_meshes.erase(object_id);
  }
  if (!present) return;
  const IdArray faces = selection.selected_faces(object_id);
  if (faces.size() == 0) return;
  const ObjectPtr object = scene.get(object_id);
  DrawStyle style;
  style.color = QColor(FACE_SELECTION_COLOR);
  // Picks pass through the overlay to the object beneath it.
  style.pickable = false;
  vtkActor* overlay = plotter->add_mesh(faces_mesh(object->mesh(), faces), "selection_" + object_id, style);
  // Drawn over the object's own coincident surface.
  vtkMapper* mapper = overlay->GetMapper();
  // This is a static VTK setting shared by all mappers; the relative offset on the next line
  // belongs to this mapper alone, and its negative values pull the overlay towards the viewer.
  vtkMapper::SetResolveCoincidentTopologyToPolygonOffset();
  mapper->SetRelativeCoincidentTopologyPolygonOffsetParameters(-2, -2);
  overlay->SetUserMatrix(to_vtk_matrix(display_matrix(*object)));
  overlay->SetVisibility(_drawn(*object));
  _overlays[object_id] = overlay;
  _overlay_meshes[object_id] = object->mesh_ref();
}

// VTK raises the window's desired update rate during interaction and lowers it to the still rate
// afterwards. With its usual defaults that is 15 against 0.0001 while dragging.
bool MainWindow::_view_moving() const {
  return plotter->render_window()->GetDesiredUpdateRate() > plotter->interactor()->GetStillUpdateRate();
}

void MainWindow::_on_render_start(vtkObject*, unsigned long, void*) {
  // Called from inside VTK's render: nothing may escape into it.
  try {
    _choose_detail();
  } catch (const std::exception& error) {
    qWarning("Choosing the level of detail failed: %s", error.what());
  } catch (...) {
    qWarning("Choosing the level of detail failed");
  }
}

// Runs at the start of a render and picks a mapper for each object: its own when full detail is
// wanted, the reduced copy when one matches the current mesh. Otherwise a copy is requested and
// the actor keeps the mapper it has.
void MainWindow::_choose_detail() {
  const bool moving = _view_moving();
  // The panel that works on its object inside the view keeps that object's own actor.
  const ToolPanel* owner = _view_owner();
  const std::optional<std::string> owned = owner != nullptr ? owner->object_id() : std::nullopt;
  for (const auto& object : scene.objects()) {
    const std::string& id = object->id();
    auto actor = _actors.find(id);
    if (actor == _actors.end()) continue;
    auto proxy = _proxies.find(id);
    // An object with exactly ORBIT_LOD_THRESHOLD polygons still counts as small enough for full
    // detail.
    const bool full = !moving || !_drawn(*object) || owned == id ||
                      object->mesh()->GetNumberOfPolys() <= ORBIT_LOD_THRESHOLD;
    if (full) {
      if (proxy != _proxies.end()) actor->second->SetMapper(proxy->second.own);
    } else if (proxy != _proxies.end() && proxy->second.mesh.Get() == object->mesh()) {
      actor->second->SetMapper(proxy->second.proxy);
    } else {
      auto asked = _proxy_asked.find(id);
      // One request is made per mesh revision. A job still running, or one that ended without a
      // copy, is therefore not submitted again on every moving frame.
      if (asked == _proxy_asked.end() || asked->second != scene.mesh_revision(id)) _make_proxy(id);
    }
  }
}

// No list means all objects. The change lasts until a later render, when _choose_detail may put a
// reduced copy back.
void MainWindow::_full_detail(const std::optional<std::vector<std::string>>& object_ids) {
  for (const auto& [id, proxy] : _proxies) {
    if (object_ids && std::find(object_ids->begin(), object_ids->end(), id) == object_ids->end()) continue;
    if (auto actor = _actors.find(id); actor != _actors.end()) actor->second->SetMapper(proxy.own);
  }
}

void MainWindow::_make_proxy(const std::string& object_id) {
  const ObjectPtr object = scene.get(object_id);
  // The object must be in the scene with a known revision, since value() throws otherwise. The
  // same number goes into the cache key and _proxy_asked.
  const std::uint64_t revision = scene.mesh_revision(object_id).value();
  // The scene's own mesh goes to the job uncopied: the scene never changes it in
  // place, and it was made safe for concurrent reads when it entered the scene.
  const Mesh mesh = object->mesh_ref();
  JobOptions options;
  options.inputs = {object_id};
  options.ignore_placement = true;
  options.on_done = [this, object_id, mesh](const JobPtr& job) { _adopt_proxy(object_id, mesh, job); };
  try {
    jobs.submit(
        "Orbit view of " + object->name(),
        [cache = &lod_cache, key = LodKey{object_id, revision}, mesh](JobContext& context) -> std::any {
          return _orbit_copy(context, *cache, key, mesh);
        },
        std::move(options));
  } catch (const JobQueueFull&) {
    return;  // asked again on a later moving frame
  }
  // Recorded only after the submit succeeded, so a full queue leaves the object eligible for
  // another request.
  _proxy_asked[object_id] = revision;
  _job_timer->start();
}

void MainWindow::_adopt_proxy(const std::string& object_id, const Mesh& source, const JobPtr& job) {
  const auto* copy = std::any_cast<Mesh>(&job->result());
  // A null mesh is what _orbit_copy returns after a failure, and the pointer form of any_cast
  // gives null for any other result type. In either case the actor stays as it is.
  if (copy == nullptr || !*copy) return;
  auto actor = _actors.find(object_id);
  // The mesh may have been replaced while the job ran. The callback's reference keeps the source
  // alive, so its address cannot be reused and comparing pointers is enough to reject an outdated
  // copy.
  if (actor == _actors.end() || !scene.contains(object_id) || scene.get(object_id)->mesh() != source.Get())
    return;
  vtkMapper* own = actor->second->GetMapper();
  // If a copy is already in place, the actor may be wearing it right now, so the full-detail
  // mapper is taken from the stored entry instead.
  if (auto existing = _proxies.find(object_id); existing != _proxies.end()) own = existing->second.own;
  // A mapper of the same kind and settings; swapping the two per frame uploads nothing.
  auto proxy = vtk::TakeSmartPointer(own->NewInstance());
  auto* poly = vtkPolyDataMapper::SafeDownCast(proxy);
  if (poly == nullptr) return;
  // The polygonal mapper's own copy: the OpenGL subclass would also copy its custom
  // shader code through accessors that only warn.
  poly->vtkPolyDataMapper::ShallowCopy(own);
  // The input is set after the settings are copied, so that the mapper ends up with the reduced
  // mesh. The actor is not switched here; _choose_detail does that on a moving frame.
  poly->SetInputData(*copy);
  _proxies[object_id] = Proxy{source, proxy, own};
}

void MainWindow::_connect_display_actions() {
  connect(edges_action, &QAction::triggered, this, [this](bool on) { toggle_wireframe(on); });
}

// ==== end of display ====

}  // namespace tovrik
