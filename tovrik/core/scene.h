#pragma once
// The document: an ordered collection of mesh objects with stable ids, units,
// placements, visibility and locks, and the change events with revision stamps.
//
// Every change is an operation of the Scene: it checks its arguments and the lock,
// changes the state, stamps the object and then tells the listeners. Meshes that
// enter the scene are never changed in place afterwards (see tovrik/mesh.h for how
// they are made safe to share with worker threads).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>

#include "tovrik/core/listeners.h"
#include "tovrik/mesh.h"

namespace tovrik {

enum class Units { MILLIMETER, CENTIMETER, METER, INCH };

// "mm", "cm", "m", "in".
std::string units_text(Units units);
// The unit of a text; an unknown text is an invalid-value error.
Units units_from_text(const std::string& text);
// Millimetres per unit: 1, 10, 1000, 25.4.
double mm_per_unit(Units units);
// The factor that converts a length in `from` into `to`.
double unit_scale(Units from, Units to);
double unit_scale(const std::string& from, const std::string& to);

using Matrix4 = Eigen::Matrix4d;

// An edit of a locked object: removal, unit change, transform change, mesh replacement.
// Its text is "'name' is locked"; callers that show it append ". Unlock it first.".
class ObjectLockedError : public std::runtime_error {
 public:
  explicit ObjectLockedError(const std::string& name);
};

// No object has this id. A lookup error (std::out_of_range) carrying the id.
class ObjectNotFoundError : public std::out_of_range {
 public:
  explicit ObjectNotFoundError(const std::string& id);
  const std::string& id() const { return id_; }

 private:
  std::string id_;
};

class Scene;

// One mesh instance of the scene. Its state changes only through the Scene (and,
// before it is first inserted, through the project loader's load_state).
class SceneObject {
 public:
  SceneObject(std::string name, vtkPolyData* mesh, Units units = Units::MILLIMETER,
              std::optional<std::string> source_path = std::nullopt);

  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  Units units() const { return units_; }
  const std::optional<std::string>& source_path() const { return source_path_; }
  // The held instance; never change it.
  vtkPolyData* mesh() const { return mesh_; }
  const Mesh& mesh_ref() const { return mesh_; }
  Matrix4 transform() const { return transform_; }
  bool visible() const { return visible_; }
  bool locked() const { return locked_; }

  // Placement and flags of an object the project loader has just built. Refused
  // (runtime error) once the object has been in a scene.
  void load_state(const Matrix4& transform, bool visible, bool locked);

  // Key-value summary without mesh data.
  nlohmann::json to_dict() const;

 private:
  friend class Scene;
  std::string id_;
  std::string name_;
  Units units_;
  std::optional<std::string> source_path_;
  Mesh mesh_;
  Matrix4 transform_ = Matrix4::Identity();
  bool visible_ = true;
  bool locked_ = false;
  bool ever_inserted_ = false;
};

using ObjectPtr = std::shared_ptr<SceneObject>;

enum class EventKind { added, removed, moved, changed, relabelled };
std::string event_kind_text(EventKind kind);

struct SceneEvent {
  EventKind kind;
  std::string object_id;
  bool operator==(const SceneEvent&) const = default;
};

using Listener = std::function<void(const SceneEvent&)>;

inline constexpr int SCENE_FORMAT_VERSION = 1;

class Scene {
 public:
  Scene() = default;
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  bool contains(const std::string& id) const;
  // A copy of the order, so callers may change the scene while they iterate.
  std::vector<ObjectPtr> objects() const { return order_; }
  std::vector<std::string> ids() const;

  Unsubscribe subscribe(Listener listener);

  ObjectPtr get(const std::string& id) const;
  std::size_t index_of(const std::string& id) const;
  std::optional<std::uint64_t> revision(const std::string& id) const;
  std::optional<std::uint64_t> mesh_revision(const std::string& id) const;

  ObjectPtr add(const std::string& name, vtkPolyData* mesh, Units units = Units::MILLIMETER,
                std::optional<std::string> source_path = std::nullopt);
  // Puts an existing object into the order; no index means the end, an index is
  // clamped to 0 … size.
  void insert(const ObjectPtr& object, std::optional<std::int64_t> index = std::nullopt);
  ObjectPtr remove(const std::string& id);
  void clear();
  void move(const std::string& id, std::int64_t index);
  void rename(const std::string& id, const std::string& name);
  void set_visible(const std::string& id, bool visible);
  void set_locked(const std::string& id, bool locked);
  void set_units(const std::string& id, Units units);
  void set_units(const std::string& id, const std::string& units);
  // Takes a matrix of any shape; only 4×4 with finite entries is accepted.
  void set_transform(const std::string& id, const Eigen::MatrixXd& matrix);
  // Replaces the mesh with a deep copy of the given one.
  void replace_mesh(const std::string& id, vtkPolyData* mesh);

  nlohmann::json to_dict() const;

  // ---- Internal: for the undo commands and the scene's tests ----
  // Adopts the given mesh without copying. Reserved to the undo commands, which own
  // the meshes they swap in and never change them.
  void _set_mesh(const std::string& id, const Mesh& mesh);

 private:
  struct Stamps {
    std::uint64_t revision = 0;
    std::uint64_t mesh_revision = 0;
  };
  std::size_t position(const std::string& id) const;
  SceneObject& editable(const std::string& id);
  void emit(EventKind kind, const std::string& id, bool placement_only = false);

  std::vector<ObjectPtr> order_;
  ListenerList<Listener> listeners_;
  std::uint64_t next_listener_ = 0;
  std::unordered_map<std::string, Stamps> stamps_;
  std::uint64_t counter_ = 0;
};

// 32 lowercase hexadecimal digits of a random version-4 UUID.
std::string new_object_id();

}  // namespace tovrik
