/*
 * Checks how the self-test runs its checks and words its report. run_checks takes named functions,
 * writes a line for each and a verdict to out, the causes of a failure to err, and returns 0 or 1;
 * small checks written here pass, throw or open a message box to reach these outcomes. The list of
 * real checks is built and compared by name, without running it. A Qt application has to exist for
 * the message box and for that list.
 */
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <regex>
#include <sstream>
#include <stdexcept>

#include <QMessageBox>
#include <QTimer>

#include "support/qt_app.h"
#include "tovrik/selftest.h"
#include "tovrik/selftest_internal.h"

using namespace tovrik::selftest;

// Without an application qApp is null, and _checks(*qApp) below would dereference it.
TOVRIK_QT_TEST_APPLICATION();

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A newline at the end adds no empty line, so the size is the number of lines written.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Check passing(const std::string& name, const std::string& detail) {
  return {name, [detail] { return detail; }};
}

// An error four levels deep: "outer" caused by "middle" caused by "inner" caused by
// "deepest".
[[noreturn]] void nested_failure() {
  try {
    try {
      try {
        throw std::invalid_argument("deepest");
      } catch (...) {
        // throw_with_nested keeps the exception being handled, so it is called inside a catch
        // block; a plain throw would lose the causes below it.
        std::throw_with_nested(std::runtime_error("inner"));
      }
    } catch (...) {
      std::throw_with_nested(std::runtime_error("middle"));
    }
  } catch (...) {
    std::throw_with_nested(std::runtime_error("outer"));
  }
}

}  // namespace

TEST(SelfTestRunner, EveryCheckPassingGivesOkLinesAndPassed) {
  std::ostringstream out, err;
  const int code = run_checks({passing("Qt", "fine"), passing("rendering", "VTK drew")}, out, err);
  EXPECT_EQ(code, 0);
  const auto lines = lines_of(out.str());
  ASSERT_EQ(lines.size(), 3u) << out.str();
  // The time changes from run to run, so the pattern fixes just its form: digits, a point and two
  // decimals.
  const std::regex ok_line(R"(  ok    (\w+): (.+) \((\d+\.\d\d) s\))");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, ok_line)) << lines[0];
  EXPECT_EQ(match[1], "Qt");
  EXPECT_EQ(match[2], "fine");
  ASSERT_TRUE(std::regex_match(lines[1], match, ok_line)) << lines[1];
  EXPECT_EQ(match[2], "VTK drew");
  EXPECT_EQ(lines[2], "SELF-TEST PASSED");
  EXPECT_EQ(err.str(), "");
}

TEST(SelfTestRunner, FailuresAreCountedReportedAndTheRunGoesOn) {
  std::ostringstream out, err;
  bool last_ran = false;
  const std::vector<Check> checks{
      passing("first", "fine"),
      {"nested", []() -> std::string { nested_failure(); }},
      {"odd", []() -> std::string { throw 42; }},
      {"last",
       [&] {
         last_ran = true;
         return std::string("still run");
       }},
  };
  // The code is 1 although two checks fail; the count stands in the last line.
  EXPECT_EQ(run_checks(checks, out, err), 1);
  EXPECT_TRUE(last_ran);
  const auto lines = lines_of(out.str());
  ASSERT_EQ(lines.size(), 5u) << out.str();
  EXPECT_EQ(lines[1], "  FAIL  nested: outer");
  // An int has no what(), so a fixed text takes its place.
  EXPECT_EQ(lines[2], "  FAIL  odd: an unknown error");
  EXPECT_TRUE(lines[3].starts_with("  ok    last: still run (")) << lines[3];
  EXPECT_EQ(lines[4], "SELF-TEST FAILED (2 check(s))");
  // Three levels of the cause, outermost first; the fourth is left out.
  const std::string trace = err.str();
  const auto outer = trace.find("in nested: std::runtime_error: outer");
  const auto middle = trace.find("caused by std::runtime_error: middle");
  const auto inner = trace.find("caused by std::runtime_error: inner");
  ASSERT_NE(outer, std::string::npos) << trace;
  ASSERT_NE(middle, std::string::npos) << trace;
  ASSERT_NE(inner, std::string::npos) << trace;
  EXPECT_LT(outer, middle);
  EXPECT_LT(middle, inner);
  EXPECT_EQ(trace.find("deepest"), std::string::npos) << trace;
}

TEST(SelfTestRunner, BoxOpenedByACheckIsClosedAndFailsIt) {
  std::ostringstream out, err;
  const std::vector<Check> checks{
      {"asks",
       [] {
         // warning() blocks until somebody answers, so the runner has to close the box for the run
         // to go on. The check then returns its text as usual and still counts as failed.
         QMessageBox::warning(nullptr, "Quit Tovrik", "Discard the unsaved changes?");
         return std::string("answered");
       }},
      passing("after", "fine"),
  };
  EXPECT_EQ(run_checks(checks, out, err), 1);
  const auto lines = lines_of(out.str());
  ASSERT_EQ(lines.size(), 3u) << out.str();
  EXPECT_EQ(lines[0], "  FAIL  asks: a box that waits for an answer opened and was closed: "
                      "'Quit Tovrik': Discard the unsaved changes?");
  EXPECT_TRUE(lines[1].starts_with("  ok    after: fine")) << lines[1];
  EXPECT_EQ(lines[2], "SELF-TEST FAILED (1 check(s))");
}

TEST(SelfTestReport, HeaderNamesThePlatformQtAndTheCompiler) {
  utsname system{};
  ASSERT_EQ(::uname(&system), 0);
  const std::string expected_platform =
      std::string(system.sysname) + " " + system.release + " " + system.machine;
  const std::string text = header();
  // The version is written out here and has to follow the program's own.
  EXPECT_TRUE(text.starts_with("Tovrik 0.1.1 self-test on " + expected_platform + ", Qt ")) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(, Qt 6\.\d+\.\d+, built with (GCC|Clang) \d)"))) << text;
  // A development build is not a packaged one.
  EXPECT_EQ(text.find("(packaged)"), std::string::npos) << text;
}

TEST(SelfTestReport, TheChecksInTheirOrder) {
  std::vector<std::string> names;
  // The order is part of the expectation, so a check added, moved or renamed needs the list below
  // changed too.
  for (const Check& check : _checks(*qApp)) names.push_back(check.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Qt", "rendering", "main window", "repair", "Booleans", "remeshing",
                                             "solids", "file formats", "tools", "placing", "screenshot", "projects",
                                             "closing", "licenses"}));
}
