#pragma once
// Reduced copies of large meshes for previews and for drawing while the view turns.
//
// A tool preview of a mesh above LOD_THRESHOLD triangles computes on a copy of about
// LOD_TRIANGLES triangles, made once per object version by quadric clustering and
// kept in a small cache keyed by (object id, stamp): previews use the revision stamp,
// the window's drawing copies the mesh revision. A new stamp is a new key, so copies
// of old versions are never looked up again and simply age out. The panel tells the
// user that the preview ran on a copy and computes again on the full mesh on Apply.
//
// Threads: needs_lod, has and source run on the user-interface thread, get on the
// compute worker. The lock guards only the map; clustering runs outside it. Cached
// copies are never changed by anybody, so every thread may read them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tovrik/mesh.h"

namespace tovrik {

class JobContext;

// A mesh with more triangles than this (strictly) gets a reduced copy for previews.
inline constexpr std::int64_t LOD_THRESHOLD = 300'000;
// The triangle count aimed at for a reduced copy.
inline constexpr std::int64_t LOD_TRIANGLES = 150'000;

// (object id, stamp).
using LodKey = std::pair<std::string, std::uint64_t>;

// No reduced copy under the key and no mesh to build one from: a lookup error that
// carries the key.
class LodMissingError : public std::out_of_range {
 public:
  explicit LodMissingError(LodKey key);
  const LodKey& key() const { return key_; }

 private:
  LodKey key_;
};

// What a preview job reduces, fixed when it is submitted: the cached copy itself when
// the cache held one then, so that an eviction before the job starts cannot take it
// away, otherwise the full mesh to reduce. A source made from a mesh alone (or none)
// is the plain form: the job looks the key up when it runs.
struct LodSource {
  LodSource() = default;
  LodSource(Mesh full) : full(std::move(full)) {}  // NOLINT: a mesh (or none) is the plain form
  LodSource(std::nullptr_t) {}                      // NOLINT
  Mesh reduced;
  Mesh full;
};

class LodCache {
 public:
  explicit LodCache(std::int64_t threshold = LOD_THRESHOLD, std::int64_t triangles = LOD_TRIANGLES,
                    std::size_t capacity = 4);

  const std::int64_t threshold;
  const std::int64_t triangles;
  const std::size_t capacity;

  // Whether the mesh has more than `threshold` triangles.
  bool needs_lod(vtkPolyData* mesh) const;
  bool has(const LodKey& key) const;
  // The cached copy, or none.
  Mesh find(const LodKey& key) const;
  // What to hand a preview job for this key: the cached copy when there is one (the
  // job then needs no mesh), else `mesh` to build from. Pass a mesh nobody changes
  // while the job runs: a scene mesh or the job's own copy.
  LodSource source(const LodKey& key, const Mesh& mesh) const;

  // The reduced copy: from the cache when present; otherwise, without a mesh, a
  // LodMissingError; otherwise built by cluster(mesh, triangles), stored (evicting
  // the oldest inserted entries beyond `capacity`) and returned. With a job context,
  // the build is announced first through its progress, a cancellation point.
  Mesh get(const LodKey& key, const Mesh& mesh = nullptr) { return get_or_build(key, mesh, {}); }
  template <class Context>
  Mesh get(const LodKey& key, const Mesh& mesh, Context* context) {
    return get_or_build(key, mesh, [context] {
      if (context) context->progress(0.0, "building a preview-resolution mesh");
    });
  }

  // The cached keys, oldest inserted first.
  std::vector<LodKey> keys() const;

 private:
  Mesh get_or_build(const LodKey& key, const Mesh& mesh, const std::function<void()>& before_build);

  mutable std::mutex mutex_;
  std::vector<std::pair<LodKey, Mesh>> entries_;  // in insertion order
};

// A new reduced mesh of about `target` triangles by quadric clustering around the
// centre of the mesh's bounding box; per-vertex arrays (but "Normals") are carried
// from the nearest full-mesh points, per-triangle arrays are not. The mesh is not
// changed.
Mesh cluster(vtkPolyData* mesh, std::int64_t target);

// One clustering run with `divisions` bins along each axis of the mesh's bounding
// box, in the mesh's own coordinates: the triangles spanning three bins (each set of
// three bins once) between the points that minimise the bins' quadrics. Only
// occupied bins take memory. An invalid-value error for fewer than 1 division.
MeshBuffers cluster_grid(vtkPolyData* mesh, int divisions);

// The division count of the second clustering run after a probe at 64 divisions gave
// `probe_triangles` triangles.
int lod_divisions(std::int64_t probe_triangles, std::int64_t target);

// An argument of a preview computation that can only be made from the reduced copy
// (a target triangle count scaled to the copy, say): `make` receives the copy.
template <class Make>
struct ForPreview {
  Make make;
};
template <class Make>
ForPreview<std::decay_t<Make>> for_preview(Make&& make) {
  return {std::forward<Make>(make)};
}

namespace lod_detail {
template <class T>
struct is_for_preview : std::false_type {};
template <class Make>
struct is_for_preview<ForPreview<Make>> : std::true_type {};

template <class Arg>
decltype(auto) resolve(const Mesh& reduced, Arg&& arg) {
  if constexpr (is_for_preview<std::decay_t<Arg>>::value)
    return std::invoke(arg.make, reduced);
  else
    return std::forward<Arg>(arg);
}
}  // namespace lod_detail

// A job function that runs `compute` (a job function taking the context, a mesh and
// `args`) on the reduced copy: the copy comes from the source, else from the cache or
// a build; every ForPreview among the arguments becomes its make(copy); the result
// record's `preview_triangles` is set to the copy's triangle count. Errors of the
// computation pass out unchanged.
template <class Context, class Compute, class... Args>
auto preview_job(Context& context, LodCache& cache, const LodKey& key, const LodSource& source, Compute&& compute,
                 Args&&... args) {
  const Mesh reduced = source.reduced ? source.reduced : cache.get(key, source.full, &context);
  auto result = std::invoke(std::forward<Compute>(compute), context, reduced,
                            lod_detail::resolve(reduced, std::forward<Args>(args))...);
  result.preview_triangles = static_cast<std::int64_t>(reduced->GetNumberOfPolys());
  return result;
}

}  // namespace tovrik
