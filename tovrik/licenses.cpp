/*
 * Finds the libraries a program needs at run time and judges whether each one's licence fits
 * GPL-3.0. An audit walks the requirements from a root library, dropping those whose condition
 * fails here, then settles on one licence expression per library and grades it; the rows can be
 * printed as a Markdown table. Library names are compared in canonical form throughout. The text
 * helpers return views into their argument, so that text must outlive the result. The table of
 * installed libraries is built once, on first use.
 */
#include "tovrik/licenses.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace tovrik::licenses {

// The names must be in canonical form (lower case, single hyphens), because declared_license
// compares them with canonical_name's result as they stand.
const KnownLicense KNOWN[12] = {
    {"cgal", "GPL-3.0-or-later AND LGPL-3.0-or-later",
     "CGAL: its packages are under the GPL or the LGPL, version 3 or later"},
    {"eigen", "MPL-2.0", "Eigen: Mozilla Public License 2.0"},
    {"expat", "MIT", "Expat: MIT licence"},
    {"fontconfig", "HPND", "fontconfig: historical permission notice"},
    {"freetype", "FTL OR GPL-2.0-or-later", "dual licensed"},
    {"gmp", "LGPL-3.0-or-later OR GPL-2.0-or-later", "dual licensed"},
    {"libzip", "BSD-3-Clause", "libzip: BSD 3-clause licence"},
    {"nlohmann-json", "MIT", "JSON for Modern C++: MIT licence"},
    {"openssl", "Apache-2.0", "OpenSSL 3: Apache License 2.0"},
    {"qt", "LGPL-3.0-only OR GPL-2.0-only OR GPL-3.0-only", "Qt: LGPL-3.0, GPL-2.0 or GPL-3.0"},
    {"vtk", "BSD-3-Clause", "VTK: BSD 3-clause licence"},
    {"zlib", "Zlib", "zlib licence"},
};

// Labels are matched exactly, case included, against the last part of a classifier.
const LicenseLabel LICENSE_LABELS[6] = {
    {"MIT License", "MIT"},
    {"BSD License", "BSD-3-Clause"},
    {"Apache Software License", "Apache-2.0"},
    {"Mozilla Public License 2.0 (MPL 2.0)", "MPL-2.0"},
    {"GNU General Public License v3 or later with GCC Runtime Library Exception 3.1",
     "GPL-3.0-or-later WITH GCC-exception-3.1"},
    {"ISC License (ISCL)", "ISC"},
};

namespace {

constexpr std::string_view BLANKS = " \t\r\n";

// The result is a view into `text`, empty when nothing but `characters` is there. "  MIT " gives
// first = 2 and last = 4, so three characters are kept.
std::string_view trim(std::string_view text, std::string_view characters = BLANKS) {
  const auto first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(characters);
  return text.substr(first, last - first + 1);
}

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, hence the cast for characters beyond
  // ASCII.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_blank(char c) { return BLANKS.find(c) != std::string_view::npos; }

// Splits at every occurrence of `word` that has white space on both sides.
std::vector<std::string_view> split_at_word(std::string_view text, std::string_view word) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  std::size_t at = text.find(word);
  while (at != std::string_view::npos) {
    const std::size_t end = at + word.size();
    // The bounds come first, so a word at either end of the text is never a separator and neither
    // neighbour is read out of range. Requiring blanks keeps the "or" in "GPL-3.0-or-later" from
    // splitting it.
    if (at > 0 && end < text.size() && is_blank(text[at - 1]) && is_blank(text[end])) {
      parts.push_back(text.substr(start, at - start));
      start = end;
    }
    at = text.find(word, at + 1);
  }
  // What follows the last separator, or the whole text when there was none, so the result has at
  // least one part. Parts keep their outer blanks; callers trim them.
  parts.push_back(text.substr(start));
  return parts;
}

template <std::size_t N>
bool contains(const std::string_view (&set)[N], std::string_view id) {
  return std::find(std::begin(set), std::end(set), id) != std::end(set);
}

// Judges licences joined by AND, which all apply at once: one incompatible id decides the result,
// even after an unlisted one, and an unlisted id otherwise lowers it to REVIEW.
std::string_view judge_choice(std::string_view choice) {
  bool all_compatible = true;
  for (std::string_view part : split_at_word(choice, "AND")) {
    const std::string id = lower(trim(part, " \t\r\n()"));
    if (contains(INCOMPATIBLE_IDS, id)) return INCOMPATIBLE;
    if (!contains(GPL3_COMPATIBLE, id)) all_compatible = false;
  }
  return all_compatible ? COMPATIBLE : REVIEW;
}

std::string_view running_os() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

// One clause `key == 'value'` or `key != 'value'`; none when it cannot be read.
std::optional<bool> clause_holds(std::string_view clause) {
  clause = trim(clause);
  std::size_t op = clause.find("==");
  bool equal = true;
  if (op == std::string_view::npos) {
    op = clause.find("!=");
    equal = false;
  }
  if (op == std::string_view::npos) return std::nullopt;
  const std::string_view key = trim(clause.substr(0, op));
  std::string_view value = trim(clause.substr(op + 2));
  // The length test refuses a lone quote, which would match itself as both ends and make size() -
  // 2 wrap around.
  if (value.size() < 2 || (value.front() != '\'' && value.front() != '"') ||
      value.back() != value.front())
    return std::nullopt;
  value = value.substr(1, value.size() - 2);
  bool matches;
  if (key == "os")
    matches = value == running_os();
  else if (key == "extra")
    matches = false;  // no optional feature is chosen
  else
    return std::nullopt;
  return equal ? matches : !matches;
}

}  // namespace

// Each run of '-', '_' and '.' becomes one hyphen and letters become lower case: "Foo_.Bar" gives
// "foo-bar". Applying it twice changes nothing, so names already converted can be passed in again.
std::string canonical_name(std::string_view name) {
  std::string out;
  bool in_run = false;
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      if (!in_run) out += '-';
      in_run = true;
    } else {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      in_run = false;
    }
  }
  return out;
}

std::optional<Library> TableIndex::find(std::string_view name) const {
  const std::string wanted = canonical_name(name);
  for (const Library& library : libraries_)
    if (canonical_name(library.name) == wanted) return library;
  return std::nullopt;
}

// "and" binds tighter than "or", and an empty condition holds. On Linux, "os == 'windows' or os !=
// 'macos'" fails in its first alternative and holds by its second. Alternatives are read from the
// left, so one that holds settles the answer before later ones are read.
bool condition_holds(std::string_view condition) {
  if (trim(condition).empty()) return true;
  for (std::string_view alternative : split_at_word(condition, "or")) {
    bool all = true;
    for (std::string_view clause : split_at_word(alternative, "and")) {
      const auto holds = clause_holds(clause);
      if (!holds) return false;  // unreadable: leave the requirement out
      all = all && *holds;
    }
    if (all) return true;
  }
  return false;
}

// Walks the requirements with a stack instead of recursion. Names the index does not know are
// passed over.
std::vector<Library> runtime_distributions(const LibraryIndex& index, std::string_view root) {
  std::vector<std::string> pending{std::string(root)};
  std::map<std::string, Library> found;
  while (!pending.empty()) {
    const std::string name = canonical_name(pending.back());
    pending.pop_back();
    // A library reached by several paths is taken once, which also ends the walk when requirements
    // form a cycle.
    if (found.count(name) != 0) continue;
    std::optional<Library> library = index.find(name);
    if (!library) continue;
    for (const Requirement& requirement : library->requirements)
      if (condition_holds(requirement.condition)) pending.push_back(requirement.name);
    // The move comes after the loop, which still reads the library's requirements.
    found.emplace(name, std::move(*library));
  }
  // The root was gathered like the others, but only what it depends on is reported.
  found.erase(canonical_name(root));
  std::vector<Library> libraries;
  for (auto& [name, library] : found) libraries.push_back(std::move(library));
  std::stable_sort(libraries.begin(), libraries.end(), [](const Library& a, const Library& b) {
    return canonical_name(a.name) < canonical_name(b.name);
  });
  return libraries;
}

// Sources are tried in order: the library's own expression, the KNOWN table, a short licence text,
// then the classifiers. The second string says where the answer came from or adds a note, and is
// empty when the library's own words were used.
std::pair<std::string, std::string> declared_license(const Library& library) {
  const std::string_view expression = trim(library.license_expression);
  if (!expression.empty()) return {std::string(expression), ""};
  const std::string name = canonical_name(library.name);
  for (const KnownLicense& known : KNOWN)
    if (known.name == name) return {std::string(known.expression), std::string(known.note)};
  const std::string_view text = trim(library.license_text);
  // One line under 80 characters is taken as a licence's name; anything longer is taken as its
  // full text and passed over.
  if (!text.empty() && text.size() < 80 && text.find_first_of("\r\n") == std::string_view::npos)
    return {std::string(text), ""};
  for (const std::string& classifier : library.classifiers) {
    if (classifier.rfind("License ::", 0) != 0) continue;
    // "License :: OSI Approved :: MIT License" leaves "MIT License", which maps to MIT. A label
    // not in the table moves on to the next classifier.
    const auto last = classifier.rfind("::");
    const std::string_view label = trim(std::string_view(classifier).substr(last + 2));
    for (const LicenseLabel& known : LICENSE_LABELS)
      if (known.label == label) return {std::string(known.identifier), "from the package classifier"};
  }
  return {"UNKNOWN", "no license metadata"};
}

// OR offers a choice, so the best alternative counts: one compatible choice is enough, and the
// result is INCOMPATIBLE only when every choice is.
std::string classify(std::string_view expression) {
  bool any_review = false;
  for (std::string_view choice : split_at_word(expression, "OR")) {
    const std::string_view verdict = judge_choice(trim(choice, " \t\r\n()"));
    if (verdict == COMPATIBLE) return std::string(COMPATIBLE);
    if (verdict == REVIEW) any_review = true;
  }
  return std::string(any_review ? REVIEW : INCOMPATIBLE);
}

std::vector<Dependency> audit(const LibraryIndex& index, std::string_view root) {
  std::vector<Dependency> rows;
  for (const Library& library : runtime_distributions(index, root)) {
    auto [expression, note] = declared_license(library);
    // Must run before the row is built, since that moves `expression` away.
    const std::string status = classify(expression);
    rows.push_back({library.name, library.version, std::move(expression), status, std::move(note)});
  }
  return rows;
}

std::vector<Dependency> audit() { return audit(installed_libraries()); }

// The header and separator are written even without rows, and the text has no closing line break.
std::string markdown(const std::vector<Dependency>& rows) {
  std::string text = "| Package | Version | License | GPL-3.0 |\n|---|---|---|---|";
  for (const Dependency& row : rows)
    text += "\n| " + row.name + " | " + row.version + " | " + row.license + " | " + row.status + " |";
  return text;
}

const TableIndex& installed_libraries() {
  // The included file expands inside the initializer list, so it must hold Library initializers
  // separated by commas. The static is initialised once, even with several threads calling, and
  // the returned reference stays valid until the program exits.
  static const TableIndex index(std::vector<Library>{
#include "tovrik/installed_libraries.inc"
  });
  return index;
}

}  // namespace tovrik::licenses
