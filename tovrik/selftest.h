#pragma once
// The self-test: `tovrik --self-test` checks that an installation works. It drives
// the parts most likely to be missing from a package (the Qt platform plugin, VTK's
// OpenGL rendering, the geometry libraries, the file formats, project files, every
// tool panel and the licence data) and prints one line per check:
//
//   Tovrik 0.1.1 self-test on Linux 6.1.0 x86_64, Qt 6.4.2, built with GCC 12.2.0
//     ok    Qt: Qt platform 'xcb', Qt 6.4.2 (0.00 s)
//     FAIL  rendering: the rendered image is blank
//   SELF-TEST FAILED (1 check(s))
//
// with the failure's causes (at most three levels, outermost first) on standard
// error. The exit code is 0 only when every check passed.
//
// Everything runs on the user-interface thread without the Qt event loop: the
// checks process pending events themselves and poll the window's job runner while
// they wait. A box that opens during a check (which would wait for an answer no one
// gives) is closed and fails that check. A failed check never ends the run.
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

class QApplication;

namespace tovrik::selftest {

// How long a check waits for a panel's result, in seconds.
inline constexpr double RESULT_WAIT = 30.0;
// The voxel rebuilds of the solids check run at this detail.
inline constexpr int SOLIDS_DETAIL = 80;

// One check: returns a one-line detail text on success; raises an error with a
// lower-case message on failure.
struct Check {
  std::string name;
  std::function<std::string()> run;
};

// The first line of the report: "Tovrik {version} self-test on {system release
// machine}, Qt {version}, built with {compiler}", and " (packaged)" for an
// installed program.
std::string header();

// Runs the checks in order, one line each on `out` ("  ok    {name}: {detail} ({s} s)"
// or "  FAIL  {name}: {error}", with the error's causes on `err`), then the summary
// "SELF-TEST PASSED" or "SELF-TEST FAILED ({n} check(s))". Returns 0 when every
// check passed, else 1. Every line is flushed as it is written.
int run_checks(const std::vector<Check>& checks, std::ostream& out, std::ostream& err);

// The header, the checks and the summary on standard output; the exit code.
int run(QApplication& app);

// Whether a display can be used: on X11 systems, whether the X server that DISPLAY
// names accepts a connection. Without one Qt cannot start its usual platform and VTK
// cannot render, so the start-up runs the self-test on Qt's off-screen platform and
// the checks that need a display fail.
bool display_available();

}  // namespace tovrik::selftest
