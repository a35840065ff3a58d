#pragma once
// The self-test's list of checks, declared for its source and its tests (which
// run single checks). The unit's interface is selftest.h.
#include "tovrik/selftest.h"

namespace tovrik::selftest {

// The fourteen checks of an installation, in their fixed order. They share one new
// temporary folder ("tovrik-selftest-…", left in place afterwards), the main window,
// the sample mesh and the repaired mesh; a check that needs what a failed earlier
// check did not leave fails as well.
std::vector<Check> _checks(QApplication& app);

}  // namespace tovrik::selftest
