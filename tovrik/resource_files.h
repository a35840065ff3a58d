#pragma once
// The program's resource files (the icon "tovrik.png" and "dock-close.png"): the
// folder "resources" beside the program when installed, the source tree's in a
// development run. Shared by the start-up, the splash and the self-test.
#include <filesystem>

#include <QString>

namespace tovrik {

// The absolute path of a file in the program's resources folder ("tovrik.png").
QString resource_path(const QString& name);

// Whether the program at this path is an installed one: its resources folder lies
// beside it (a development run takes them from the source tree).
bool packaged_build(const std::filesystem::path& program);

}  // namespace tovrik
