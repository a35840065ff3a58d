#pragma once
// The window's own free helpers, declared for the window's source files and its
// tests. The window's interface is main_window.h; the steps of the window itself
// that its tests drive are the marked internal section of MainWindow there.
#include "tovrik/main_window.h"

namespace tovrik {

// The reduced copy an object is drawn from while the view moves: the cache's copy
// for the key, built from the mesh when it is not cached yet. None when it cannot be
// made; a cancellation passes on.
Mesh _orbit_copy(JobContext& context, LodCache& cache, const LodKey& key, const Mesh& mesh);

// The side lengths (x, y, z) of axis-aligned bounds.
std::array<double, 3> _extent(const Bounds& bounds);

// The autosave's job function: autosave_job, with every failure but a cancellation
// turned into its result (the error's text), so a failing autosave opens no box.
std::optional<std::string> _quiet_autosave(JobContext& context, AutosaveStore& store,
                                           const Project& project,
                                           const std::optional<std::string>& project_path);

}  // namespace tovrik
