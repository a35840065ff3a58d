#pragma once
// The triangle selection: which object is active and, per object, which of its
// triangles are selected.
//
// Each object's selection is a mask over the triangles of the very mesh instance it
// was made on. It counts only while that object is in the scene and still holds that
// instance; a mask found invalid on lookup is dropped on the spot. The selection
// follows the scene through its events, so it subscribes before any window or panel.
// Not undoable; used on the user-interface thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tovrik/core/scene.h"
#include "tovrik/topology.h"

namespace tovrik {

enum class SelectMode { REPLACE, ADD, REMOVE };

// "replace", "add", "remove".
std::string select_mode_text(SelectMode mode);

// Per triangle the number of its connected region, regions numbered from 0 without
// gaps in the order of their first triangle. Triangles are connected through shared
// vertex ids, so a texture seam of duplicated vertices separates regions. Ids outside
// the point table are an out-of-range error.
IdArray face_region_labels(vtkPolyData* mesh);
IdArray face_region_labels(const TriangleArray& faces, std::int64_t n_points);

// Receives the id of the object whose triangle selection changed, or none when only
// the active object changed.
using SelectionListener = std::function<void(const std::optional<std::string>&)>;

class Selection {
 public:
  explicit Selection(Scene& scene);
  ~Selection();
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;

  Scene& scene() { return scene_; }
  Unsubscribe subscribe(SelectionListener listener);

  const std::optional<std::string>& active_id() const { return active_; }
  // A given id must name an object of the scene (lookup error otherwise). Listeners
  // hear none only when the active object really changes.
  void set_active(const std::optional<std::string>& id);

  // Ascending triangle ids; empty without a valid selection.
  IdArray selected_faces(const std::string& id);
  std::int64_t count(const std::string& id);
  std::vector<std::string> objects_with_faces();

  // Lookup error for an unknown id; out-of-range error "Face index out of range for a
  // mesh with N faces" for an index outside the mesh, and nothing changes then.
  void select_faces(const std::string& id, std::span<const std::int64_t> faces,
                    SelectMode mode = SelectMode::REPLACE);
  // Every triangle of the seed triangle's region (labels cached per mesh instance).
  void select_region(const std::string& id, std::int64_t seed, SelectMode mode = SelectMode::REPLACE);
  // Flips every triangle; without a selection, selects every triangle.
  void invert(const std::string& id);
  // Adds every triangle that shares a vertex with a selected one; nothing without a
  // selection.
  void grow(const std::string& id);
  // Keeps the selected triangles that share no vertex with an unselected one.
  void shrink(const std::string& id);
  // Drops the object's selection, or every object's without an id; listeners hear
  // each id that had one (valid or not).
  void clear_faces(const std::optional<std::string>& id = std::nullopt);

 private:
  struct Entry {
    Mesh mesh;
    Mask mask;
  };
  struct Regions {
    Mesh mesh;
    IdArray labels;
  };

  void on_scene_event(const SceneEvent& event);
  Entry* valid_entry(const std::string& id);
  void apply(const std::string& id, Mask hit, SelectMode mode);
  void spread(const std::string& id, bool grow);
  void store(const std::string& id, const Mesh& mesh, Mask mask);
  void notify(const std::optional<std::string>& id);

  Scene& scene_;
  Unsubscribe scene_subscription_;
  std::optional<std::string> active_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, Regions> regions_;
  std::vector<std::pair<std::uint64_t, SelectionListener>> listeners_;
  std::uint64_t next_listener_ = 0;
};

}  // namespace tovrik
