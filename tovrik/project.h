#pragma once
// The .tovrik project file: the whole document in one ZIP archive.
//
// Layout, entries stored without ZIP compression, in this order:
//   meshes/{i}.vtp     object i's mesh, VTK XML PolyData, binary with zlib
//   selection/{i}.npy  object i's selected triangles (NPY 1.0, little-endian int64),
//                      only when it has some
//   manifest.json      last, so a file cut short during a save has none
// The manifest records names, units, placements, flags, source paths, the SHA-256
// of every mesh entry, the active object and the window's view settings. Older
// format versions are upgraded on reading; newer ones are refused.
//
// Saving goes through atomic_write: a failed or cancelled save leaves the old file
// byte for byte and no temporary files. Meshes are encoded through a hidden
// temporary file beside the target and copied into the archive in CHUNK pieces;
// reading decodes each mesh straight from one buffer, never from a file on disk.
//
// Every refusal is a ProjectError with one sentence for the user (no final full
// stop), except operating-system errors on opening a file, which reach the caller
// as they are.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovrik/core/scene.h"
#include "tovrik/mesh.h"

namespace tovrik {

class JobContext;

namespace project {
// The manifest's format tag.
inline constexpr const char* FORMAT = "tovrik-project";
// The format version every save writes.
inline constexpr int VERSION = 1;
// The project file suffix (also used by the autosave).
inline constexpr const char* SUFFIX = ".tovrik";
// The piece size for copying meshes into and out of the archive.
inline constexpr std::size_t CHUNK = 1'048'576;
// One upgrade step: changes the manifest in place and sets its new "version".
using Migration = std::function<void(nlohmann::ordered_json&)>;
// The upgrade steps, keyed by the version they upgrade from.
const std::map<int, Migration>& MIGRATIONS();
}  // namespace project

// A file is not a usable project or could not be written as one. A general error
// kind (not std::invalid_argument), so handlers of refused edits do not catch it.
class ProjectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One object of a project.
struct ObjectRecord {
  std::string name;
  Mesh mesh;  // object coordinates; shared with the scene, never changed
  Units units = Units::MILLIMETER;
  Matrix4 transform = Matrix4::Identity();
  bool visible = true;
  bool locked = false;
  std::optional<std::string> source_path;
  // Selected triangles; none instead of an empty list.
  std::optional<std::vector<std::int64_t>> selection;
};

// The document as saved or loaded.
struct Project {
  std::vector<ObjectRecord> objects;
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  std::optional<std::size_t> active;
  std::string saved_at;     // filled on load
  std::string app_version;  // filled on load
};

using SelectionMap = std::unordered_map<std::string, std::vector<std::int64_t>>;

// The scene as a Project, cheap enough for the user-interface thread: meshes are
// shared, not copied. `active_id` names the active object; `selections` maps object
// ids to their selected triangles (empty lists count as none).
Project snapshot(const Scene& scene,
                 const nlohmann::ordered_json& settings = nlohmann::ordered_json::object(),
                 const std::optional<std::string>& active_id = std::nullopt,
                 const SelectionMap& selections = {});

// New scene objects (new ids) for a loaded project, in its order, with placement,
// visibility and lock set directly. Selections are left to the caller.
std::vector<ObjectPtr> build_objects(const Project& project);

// The usable indices of a stored selection: those in 0 … triangle_count-1, sorted,
// each once. None gives an empty list.
std::vector<std::int64_t> valid_selection(const std::optional<std::vector<std::int64_t>>& stored,
                                          std::int64_t triangle_count);

// Saves. A path whose suffix is not ".tovrik" (in any case) gets it appended; the
// folder is created. With a context: progress "saving {name}" per object (each a
// cancellation point) and the commit point before the old file is replaced.
// Returns the path written.
std::filesystem::path write_project(const std::filesystem::path& path, const Project& project,
                                    JobContext* context = nullptr);

// The job function of a save: write_project with the job's context.
std::filesystem::path save_job(JobContext& context, const std::filesystem::path& path,
                               const Project& project);

// The time now in UTC, ISO 8601 to the second with the offset "+00:00", as the
// manifest's "saved_at" and the autosave info file carry it.
std::string utc_timestamp();

// Upgrades a manifest to the current version and returns it.
nlohmann::ordered_json migrate(nlohmann::ordered_json manifest);

// Opens and checks a project file. With a context: progress "loading {name}" per
// object.
Project read_project(const std::filesystem::path& path, JobContext* context = nullptr);

// The job function of a load: read_project, then progress 1.0 "loaded".
Project load_job(JobContext& context, const std::filesystem::path& path);

}  // namespace tovrik
