/*
 * Keeps an ordered list of mesh objects, applies edits to them and tells listeners what changed.
 * An edit finds its object by a linear search on the id, checks its arguments (and, for unit,
 * transform, mesh and removal edits, the lock), changes the state and calls emit last, so
 * listeners read the finished state. emit takes revision numbers from one counter shared by the
 * whole scene, so numbers can be compared across objects. Unit names and factors come from a
 * single table.
 */
#include "tovrik/core/scene.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <nlohmann/json.hpp>
#include <vtkPointData.h>

namespace tovrik {

namespace {
struct UnitRow {
  Units units;
  const char* text;
  double mm;
};
// Texts and factors are both looked up here; a unit without a row makes row_of throw.
constexpr UnitRow _MM_PER_UNIT[] = {
    {Units::MILLIMETER, "mm", 1.0},
    {Units::CENTIMETER, "cm", 10.0},
    {Units::METER, "m", 1000.0},
    {Units::INCH, "in", 25.4},
};

const UnitRow& row_of(Units units) {
  for (const auto& row : _MM_PER_UNIT)
    if (row.units == units) return row;
  throw std::invalid_argument("Unknown unit");
}
}  // namespace

std::string units_text(Units units) { return row_of(units).text; }

Units units_from_text(const std::string& text) {
  for (const auto& row : _MM_PER_UNIT)
    if (text == row.text) return row.units;
  throw std::invalid_argument("Unknown unit '" + text + "'");
}

double mm_per_unit(Units units) { return row_of(units).mm; }

// Multiply a length by the result: from inches to centimetres it is 25.4 / 10 = 2.54.
double unit_scale(Units from, Units to) { return mm_per_unit(from) / mm_per_unit(to); }

double unit_scale(const std::string& from, const std::string& to) {
  return unit_scale(units_from_text(from), units_from_text(to));
}

ObjectLockedError::ObjectLockedError(const std::string& name)
    : std::runtime_error("'" + name + "' is locked") {}

ObjectNotFoundError::ObjectNotFoundError(const std::string& id)
    : std::out_of_range("No object with id " + id), id_(id) {}

std::string new_object_id() {
  // One generator per thread, seeded from the system's entropy source.
  thread_local std::mt19937_64 generator{[] {
    // Runs on a thread's first call only. The seed sequence spreads six device values over the
    // generator's much larger state, and since no thread shares a generator, no lock is needed.
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  std::uint64_t hi = generator(), lo = generator();
  // Clears bits 12 to 15 and sets them to 4, which the loop below writes as id[12]. The next line
  // fixes the top two bits of lo to binary 10, so id[16] is 8, 9, a or b.
  hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string id(32, '0');
  // Nibble 0 is the lowest one and goes to id[15], so each half reads with its most significant
  // digit first.
  for (int i = 0; i < 16; ++i) id[15 - i] = hex[(hi >> (4 * i)) & 0xf];
  for (int i = 0; i < 16; ++i) id[31 - i] = hex[(lo >> (4 * i)) & 0xf];
  return id;
}

std::string event_kind_text(EventKind kind) {
  switch (kind) {
    case EventKind::added: return "added";
    case EventKind::removed: return "removed";
    case EventKind::moved: return "moved";
    case EventKind::changed: return "changed";
    case EventKind::relabelled: return "relabelled";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new kind lacks a text.
  return "";
}

// ---- SceneObject ------------------------------------------------------------

SceneObject::SceneObject(std::string name, vtkPolyData* mesh, Units units,
                         std::optional<std::string> source_path)
    : id_(new_object_id()),
      name_(std::move(name)),
      units_(units),
      source_path_(std::move(source_path)),
      mesh_(deep_copy(mesh)) {
  // Meshes enter the scene here and in _set_mesh: both fill VTK's lazy read caches
  // once, so workers may read a scene mesh concurrently (see tovrik/mesh.h).
  prepare_for_sharing(mesh_);
}

void SceneObject::load_state(const Matrix4& transform, bool visible, bool locked) {
  // This writes state without an event or a stamp, so it is closed once a scene may have listeners
  // watching the object. The flag stays set after removal, so a removed object is refused too.
  if (ever_inserted_) throw std::runtime_error("Only a new object's state can be loaded");
  transform_ = transform;
  visible_ = visible;
  locked_ = locked;
}

nlohmann::json SceneObject::to_dict() const {
  nlohmann::json rows = nlohmann::json::array();
  for (int r = 0; r < 4; ++r) {
    nlohmann::json row = nlohmann::json::array();
    for (int c = 0; c < 4; ++c) row.push_back(transform_(r, c));
    rows.push_back(row);
  }
  return {
      {"id", id_},
      {"name", name_},
      {"source_path", source_path_ ? nlohmann::json(*source_path_) : nlohmann::json(nullptr)},
      {"units", units_text(units_)},
      {"visible", visible_},
      {"locked", locked_},
      {"transform", rows},
  };
}

// ---- Scene --------------------------------------------------------------------

bool Scene::contains(const std::string& id) const {
  return std::any_of(order_.begin(), order_.end(), [&](const ObjectPtr& o) { return o->id_ == id; });
}

std::vector<std::string> Scene::ids() const {
  std::vector<std::string> out;
  out.reserve(order_.size());
  for (const auto& o : order_) out.push_back(o->id_);
  return out;
}

Unsubscribe Scene::subscribe(Listener listener) {
  return add_listener(listeners_, next_listener_, std::move(listener));
}

std::size_t Scene::position(const std::string& id) const {
  for (std::size_t i = 0; i < order_.size(); ++i)
    if (order_[i]->id_ == id) return i;
  throw ObjectNotFoundError(id);
}

ObjectPtr Scene::get(const std::string& id) const { return order_[position(id)]; }

std::size_t Scene::index_of(const std::string& id) const { return position(id); }

std::optional<std::uint64_t> Scene::revision(const std::string& id) const {
  // Stamps outlive removal, so the map alone would still answer for a removed object. The
  // membership check makes that none; inserting the object again gives it a new, higher number.
  if (!contains(id)) return std::nullopt;
  auto it = stamps_.find(id);
  if (it == stamps_.end()) return std::nullopt;
  return it->second.revision;
}

std::optional<std::uint64_t> Scene::mesh_revision(const std::string& id) const {
  if (!contains(id)) return std::nullopt;
  auto it = stamps_.find(id);
  if (it == stamps_.end()) return std::nullopt;
  return it->second.mesh_revision;
}

SceneObject& Scene::editable(const std::string& id) {
  SceneObject& object = *order_[position(id)];
  // The lookup runs first, so an unknown id is reported as not found, not as locked.
  if (object.locked_) throw ObjectLockedError(object.name_);
  return object;
}

void Scene::emit(EventKind kind, const std::string& id, bool placement_only) {
  // Only additions and changes are stamped; order, label and removal events leave the numbers
  // alone. For example, add gives revision 1 and mesh revision 1, a following set_transform gives
  // 2 and 1, and a following set_units gives 3 and 3.
  if (kind == EventKind::added || kind == EventKind::changed) {
    Stamps& stamps = stamps_[id];
    stamps.revision = ++counter_;
    if (!placement_only) stamps.mesh_revision = stamps.revision;
  }
  // The event owns a copy of the id, so it stays readable if a listener drops the object the
  // reference came from.
  const SceneEvent event{kind, id};
  // Over a copy: a listener that subscribes or unsubscribes changes nothing for this event.
  const auto listeners = listeners_;
  // A listener that edits the scene triggers a nested event, which is delivered in full before the
  // remaining listeners hear this one. An exception reaches the editing caller with the change
  // already made, and later listeners are skipped.
  for (const auto& entry : listeners) entry.second(event);
}

ObjectPtr Scene::add(const std::string& name, vtkPolyData* mesh, Units units,
                     std::optional<std::string> source_path) {
  auto object = std::make_shared<SceneObject>(name, mesh, units, std::move(source_path));
  object->ever_inserted_ = true;
  order_.push_back(object);
  emit(EventKind::added, object->id_);
  return object;
}

void Scene::insert(const ObjectPtr& object, std::optional<std::int64_t> index) {
  if (!object) throw std::invalid_argument("No object to insert");
  if (contains(object->id_))
    throw std::invalid_argument("Object " + object->id_ + " is already in the scene");
  const auto n = static_cast<std::int64_t>(order_.size());
  // With 3 objects, index -1 becomes 0 and 7 becomes 3, which is the end position and still valid
  // for the insertion.
  const std::int64_t at = index ? std::clamp<std::int64_t>(*index, 0, n) : n;
  object->ever_inserted_ = true;
  order_.insert(order_.begin() + at, object);
  emit(EventKind::added, object->id_);
}

ObjectPtr Scene::remove(const std::string& id) {
  // Called for its lookup and lock check only.
  editable(id);
  const std::size_t at = position(id);
  // Holding the pointer keeps the object alive past the erase, even when id refers to the object's
  // own string, and hands it to the caller, who can insert it again under the same id.
  ObjectPtr object = order_[at];
  order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(at));
  emit(EventKind::removed, id);
  return object;
}

void Scene::clear() {
  while (!order_.empty()) {
    // The id is copied because pop_back may destroy the object that owns it. Locks are not
    // consulted here, so locked objects go as well, last one first, with one event each.
    const std::string id = order_.back()->id_;
    order_.pop_back();
    emit(EventKind::removed, id);
  }
}

void Scene::move(const std::string& id, std::int64_t index) {
  const std::size_t from = position(id);
  // At least 0, because position has thrown if the scene holds no such object.
  const auto last = static_cast<std::int64_t>(order_.size()) - 1;
  const auto to = static_cast<std::size_t>(std::clamp<std::int64_t>(index, 0, last));
  if (to == from) return;
  ObjectPtr object = order_[from];
  // The target index counts in the list after this erase: moving A to 2 in A B C D gives B C D,
  // then B C A D.
  order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(from));
  order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(to), object);
  emit(EventKind::moved, id);
}

void Scene::rename(const std::string& id, const std::string& name) {
  SceneObject& object = *get(id);
  // Rejects empty and whitespace-only names; spaces around other text are kept as given.
  if (name.find_first_not_of(" \t\n\r\f\v") == std::string::npos)
    throw std::invalid_argument("Object name cannot be empty");
  if (name == object.name_) return;
  object.name_ = name;
  emit(EventKind::relabelled, id);
}

void Scene::set_visible(const std::string& id, bool visible) {
  SceneObject& object = *get(id);
  if (object.visible_ == visible) return;
  object.visible_ = visible;
  emit(EventKind::relabelled, id);
}

void Scene::set_locked(const std::string& id, bool locked) {
  // Uses get instead of editable, since a locked object could otherwise not be unlocked.
  SceneObject& object = *get(id);
  if (object.locked_ == locked) return;
  object.locked_ = locked;
  emit(EventKind::relabelled, id);
}

void Scene::set_units(const std::string& id, Units units) {
  SceneObject& object = editable(id);
  if (object.units_ == units) return;
  // Vertices and transform keep their numbers; only the unit they are read in changes. The event
  // is not marked as placement only, so the mesh revision advances too.
  object.units_ = units;
  emit(EventKind::changed, id);
}

void Scene::set_units(const std::string& id, const std::string& units) {
  // Checked before the text is parsed, so a missing or locked object is reported ahead of an
  // unknown unit.
  editable(id);
  set_units(id, units_from_text(units));
}

void Scene::set_transform(const std::string& id, const Eigen::MatrixXd& matrix) {
  SceneObject& object = editable(id);
  if (matrix.rows() != 4 || matrix.cols() != 4)
    throw std::invalid_argument("Transform must be 4x4, got (" + std::to_string(matrix.rows()) + ", " +
                                std::to_string(matrix.cols()) + ")");
  // Both checks come before the assignment, so a refused matrix leaves the old transform in place.
  // An accepted one is announced even when it equals the current transform.
  if (!matrix.allFinite()) throw std::invalid_argument("Transform contains non-finite values");
  object.transform_ = matrix;
  emit(EventKind::changed, id, /*placement_only=*/true);
}

void Scene::replace_mesh(const std::string& id, vtkPolyData* mesh) {
  // Refuses a missing or locked object before paying for the deep copy.
  editable(id);
  _set_mesh(id, deep_copy(mesh));
}

void Scene::_set_mesh(const std::string& id, const Mesh& mesh) {
  SceneObject& object = editable(id);
  if (!mesh) throw std::invalid_argument("No mesh given");
  // Keep the texture-coordinate designation of the mesh being replaced when the
  // incoming one designates none but has an array of that name.
  const std::string designated = texture_coordinates_name(object.mesh_);
  // If the old mesh designates "uv" and the new one has an array "uv" but no active texture
  // coordinates, "uv" becomes active. A designation the new mesh brings along wins.
  if (!designated.empty() && !mesh->GetPointData()->GetTCoords() &&
      mesh->GetPointData()->GetArray(designated.c_str())) {
    mesh->GetPointData()->SetActiveTCoords(designated.c_str());
  }
  // Comes after the last write to the mesh and before the object exposes it, so readers meet it
  // with its caches filled.
  prepare_for_sharing(mesh);
  object.mesh_ = mesh;
  emit(EventKind::changed, id);
}

nlohmann::json Scene::to_dict() const {
  nlohmann::json objects = nlohmann::json::array();
  // The array follows the scene order, which is how the order is recorded.
  for (const auto& o : order_) objects.push_back(o->to_dict());
  return {{"version", SCENE_FORMAT_VERSION}, {"objects", objects}};
}

}  // namespace tovrik
