#pragma once
// The program's resource files (the icon "tovrik.png" and "dock-close.png"): the
// folder "resources" beside the program when installed, the source tree's in a
// development run. Shared by the start-up, the splash and the self-test.
#include <QString>

namespace tovrik {

// The absolute path of a file in the program's resources folder ("tovrik.png").
QString resource_path(const QString& name);

}  // namespace tovrik
