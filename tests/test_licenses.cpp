/*
 * Checks how licence expressions are judged, where a library's licence is read from, and which
 * libraries count as run-time dependencies. Most tests build small libraries by hand; an index
 * walks their requirements from a root, and the audit turns what it reaches into rows with a
 * licence and a status. The last test runs the same audit on the real table of the build, so it
 * can fail when a dependency changes although the code did not.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tovrik/licenses.h"

using namespace tovrik::licenses;

namespace {

// An empty expression makes declared_license look at its other sources; the default MIT keeps the
// requirement tests free of licence questions.
Library library(std::string name, std::vector<Requirement> requirements = {},
                std::string expression = "MIT") {
  Library l;
  l.name = std::move(name);
  l.version = "1.0";
  l.requirements = std::move(requirements);
  l.license_expression = std::move(expression);
  return l;
}

std::vector<std::string> names(const std::vector<Library>& libraries) {
  std::vector<std::string> out;
  for (const auto& l : libraries) out.push_back(l.name);
  return out;
}

}  // namespace

// An OR takes its best branch and an AND its worst. An unknown name beside a refused one gives
// REVIEW, since the unknown branch might still be acceptable. Identifiers match by exact case, and
// a broken expression such as "MIT AND" goes to REVIEW instead of raising an error.
TEST(Licenses, Classify) {
  struct Case {
    const char* expression;
    std::string_view status;
  } cases[] = {
      {"MIT", COMPATIBLE},
      {"MIT OR GPL-2.0-only", COMPATIBLE},
      {"MIT AND GPL-2.0-only", INCOMPATIBLE},
      {"GPL-2.0-only", INCOMPATIBLE},
      {"LGPL-2.1-only", REVIEW},
      {"Apache-2.0 WITH LLVM-exception", REVIEW},
      {"mit or bsd-3-clause", REVIEW},
      {"(MIT OR Apache-2.0) AND BSD-3-Clause", COMPATIBLE},
      {"UNKNOWN", REVIEW},
      // The C++ run-time libraries' own licences.
      {"GPL-3.0-or-later WITH GCC-exception-3.1", COMPATIBLE},
      {"LGPL-2.1-or-later", COMPATIBLE},
      {"LGPL-3.0-only OR GPL-2.0-only", COMPATIBLE},
      {"BSL-1.0", COMPATIBLE},
      {"GPL-2.0-only OR EPL-1.0", INCOMPATIBLE},
      {"GPL-2.0-only OR Foo-1.0", REVIEW},
      {"MIT AND", REVIEW},
      {"", REVIEW},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.expression), c.status) << c.expression;
}

// The sources are tried in order: declared expression, fallback table by name, short licence text,
// then classifiers. The second part of the pair is a note on where the answer came from, empty for
// a plain declaration.
TEST(Licenses, DeclaredLicense) {
  Library own = library("Eigen", {}, "  BSD-3-Clause ");
  EXPECT_EQ(declared_license(own), std::make_pair(std::string("BSD-3-Clause"), std::string()))
      << "a declared expression wins over a row of the fallback table";

  Library known = library("nlohmann_json", {}, "");
  known.license_text = "Some long text";
  EXPECT_EQ(declared_license(known).first, "MIT") << "the fallback table wins over free text";
  EXPECT_FALSE(declared_license(known).second.empty());

  Library text = library("other", {}, "");
  text.license_text = " Zlib ";
  EXPECT_EQ(declared_license(text), std::make_pair(std::string("Zlib"), std::string()));

  Library classified = library("other", {}, "");
  // Text of 80 characters is taken for a full licence text, not a name, so the classifier decides.
  // At 79 characters, below, the text itself is returned although the classifier is still set.
  classified.license_text = std::string(80, 'x');
  classified.classifiers = {"Topic :: Science", "License :: OSI Approved :: MIT License"};
  EXPECT_EQ(declared_license(classified),
            std::make_pair(std::string("MIT"), std::string("from the package classifier")));
  classified.license_text = "MIT\nsecond line";
  EXPECT_EQ(declared_license(classified).first, "MIT");
  classified.license_text = std::string(79, 'x');
  EXPECT_EQ(declared_license(classified).first, std::string(79, 'x'));

  Library unlabelled = library("other", {}, "");
  // Neither entry counts: one is not under "OSI Approved", the other lacks the "License ::"
  // prefix.
  unlabelled.classifiers = {"License :: Other/Proprietary License", "MIT License"};
  EXPECT_EQ(declared_license(unlabelled),
            std::make_pair(std::string("UNKNOWN"), std::string("no license metadata")));
  // The root gets no row of its own, so the single row is the unlabelled library, whose UNKNOWN
  // must end as REVIEW.
  const auto rows = audit(TableIndex({library("root", {{"other", ""}}), unlabelled}), "root");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, REVIEW);
}

TEST(Licenses, CanonicalNames) {
  // Each run of underscores, dots and hyphens becomes one hyphen, so "__" and ".-" both shrink to
  // "-".
  EXPECT_EQ(canonical_name("Foo__Bar.-baz"), "foo-bar-baz");
  EXPECT_EQ(canonical_name("libvtk9.1"), "libvtk9-1");
}

TEST(Licenses, RuntimeLibrariesWalkRequirements) {
  // "B_lib" finds "b.lib" through the canonical name, and "c" is reached only through it. "a"
  // requires the root again, so the walk must survive a cycle, and "missing" has no entry and is
  // skipped. "unix" passes because no extra is selected, which makes extra != 'x' true.
  const TableIndex index({
      library("root", {{"B_lib", ""}, {"a", ""}, {"missing", ""}}),
      library("b.lib", {{"c", ""}, {"a", ""}}),
      library("a", {{"root", ""}}),
      library("c", {{"docs-only", "extra == 'docs'"}, {"win", "os == 'windows'"},
                    {"unix", "os != 'windows' and extra != 'x'"}}),
      library("docs-only"),
      library("win"),
      library("unix"),
      library("unrelated"),
  });
  // Sorted by canonical name, each once, never the root, no optional or foreign ones.
  EXPECT_EQ(names(runtime_distributions(index, "root")),
            (std::vector<std::string>{"a", "b.lib", "c", "unix"}));
  EXPECT_TRUE(runtime_distributions(index, "nothing").empty());
}

// The expected answers are those of a Linux build with no extra selected.
TEST(Licenses, Conditions) {
  EXPECT_TRUE(condition_holds(""));
  EXPECT_TRUE(condition_holds("os == 'linux'"));
  EXPECT_FALSE(condition_holds("os == \"windows\""));
  EXPECT_TRUE(condition_holds("os == 'windows' or os == 'linux'"));
  EXPECT_FALSE(condition_holds("os == 'linux' and extra == 'gui'"));
  EXPECT_FALSE(condition_holds("python_version < '3.8'")) << "an unreadable condition is false";
}

TEST(Licenses, MarkdownHasHeaderAndOneLinePerRow) {
  const std::vector<Dependency> rows = {{"a", "1", "MIT", "compatible", ""},
                                        {"b", "2.0", "GPL-2.0-only", "incompatible", ""}};
  EXPECT_EQ(markdown(rows),
            "| Package | Version | License | GPL-3.0 |\n|---|---|---|---|\n"
            "| a | 1 | MIT | compatible |\n| b | 2.0 | GPL-2.0-only | incompatible |");
  // With no rows the header still comes out, and neither form ends in a newline.
  EXPECT_EQ(markdown({}), "| Package | Version | License | GPL-3.0 |\n|---|---|---|---|");
}

TEST(Licenses, TableOfThisBuild) {
  const auto rows = audit();
  // An empty table would let the loop below pass without checking a row.
  ASSERT_GE(rows.size(), 10u);
  // Every library of this build is compatible with the program's licence.
  for (const auto& row : rows) {
    EXPECT_NE(row.name, "tovrik");
    EXPECT_FALSE(row.version.empty()) << row.name;
    EXPECT_EQ(row.status, COMPATIBLE) << row.name << ": " << row.license;
  }
  auto find = [&](const std::string& name) {
    return std::find_if(rows.begin(), rows.end(), [&](const Dependency& r) { return r.name == name; });
  };
  // Compared with the row's name as written, so "libvtk9.1" keeps its dot here.
  for (const char* name : {"libqt6core6", "libvtk9.1", "libstdc++6", "libc6", "libpolyclipping22"}) {
    const auto it = find(name);
    ASSERT_NE(it, rows.end()) << name;
    EXPECT_EQ(it->status, COMPATIBLE) << name;
  }
}
