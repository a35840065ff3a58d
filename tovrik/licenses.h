#pragma once
// The licence audit: every installed library the program needs at run time, the
// licence expression it declares, and how that expression rates against the
// program's own licence, GPL-3.0-only.
//
// The libraries come from an index of installed libraries (`LibraryIndex`). The
// program's own index is a table written at configure time from the Debian package
// database (see cmake/licenses.cmake); tests hand in tables of their own. Headless.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrik::licenses {

inline constexpr std::string_view PROJECT_LICENSE = "GPL-3.0-only";

// The three ratings, which are also their display texts.
inline constexpr std::string_view COMPATIBLE = "compatible";
inline constexpr std::string_view REVIEW = "review";
inline constexpr std::string_view INCOMPATIBLE = "incompatible";

// SPDX identifiers, in lower case, counted as compatible with GPL-3.0. The one with
// the GCC exception is the licence of the C++ runtime (libstdc++, libgcc, libgomp);
// glibc's LGPL-2.1-or-later is among the others.
inline constexpr std::string_view GPL3_COMPATIBLE[] = {
    "isc",
    "mit",
    "0bsd",
    "hpnd",
    "zlib",
    "unlicense",
    "cc0-1.0",
    "mit-cmu",
    "mpl-2.0",
    "apache-2.0",
    "bsd-2-clause",
    "bsd-3-clause",
    "gpl-3.0-only",
    "lgpl-3.0-only",
    "gpl-2.0-or-later",
    "gpl-3.0-or-later",
    "lgpl-2.1-or-later",
    "lgpl-3.0-or-later",
    "gpl-3.0-or-later with gcc-exception-3.1",
    // The Boost Software License, which the FSF lists as GPL-compatible: the outline
    // union library that the 3D text runs on (libpolyclipping) is under it.
    "bsl-1.0",
};

// SPDX identifiers, in lower case, counted as incompatible.
inline constexpr std::string_view INCOMPATIBLE_IDS[] = {
    "proprietary", "epl-1.0", "agpl-1.0", "cddl-1.0", "gpl-2.0-only",
};

// The fallback licence of a library whose metadata declares no expression, keyed
// by canonical name.
struct KnownLicense {
  std::string_view name;
  std::string_view expression;
  std::string_view note;
};
extern const KnownLicense KNOWN[12];

// Licence labels of the libraries' classification metadata and the SPDX identifier
// each stands for.
struct LicenseLabel {
  std::string_view label;
  std::string_view identifier;
};
extern const LicenseLabel LICENSE_LABELS[6];

// One run-time requirement of a library: the name of the library required and a
// condition on the platform ("" for always; see `condition_holds`).
struct Requirement {
  std::string name;
  std::string condition;
};

// What the index records of one installed library.
struct Library {
  std::string name;  // as the library's metadata spells it
  std::string version;
  std::vector<Requirement> requirements;
  std::string license_expression;        // the declared SPDX expression; may be empty
  std::string license_text;              // a free-text licence field; may be empty
  std::vector<std::string> classifiers;  // e.g. "License :: OSI Approved :: MIT License"
};

// The record of installed libraries.
class LibraryIndex {
 public:
  virtual ~LibraryIndex() = default;
  // The installed library of that name (compared in canonical form); none when it
  // is not installed.
  virtual std::optional<Library> find(std::string_view name) const = 0;
};

// An index over a fixed list of records.
class TableIndex : public LibraryIndex {
 public:
  explicit TableIndex(std::vector<Library> libraries) : libraries_(std::move(libraries)) {}
  std::optional<Library> find(std::string_view name) const override;
  const std::vector<Library>& libraries() const { return libraries_; }

 private:
  std::vector<Library> libraries_;
};

// The libraries of this build, read from the Debian package database when the build
// was configured; the program's own record is named "tovrik".
const TableIndex& installed_libraries();

// One audit row.
struct Dependency {
  std::string name;
  std::string version;
  std::string license;
  std::string status;  // one of the three ratings
  std::string note;

  bool operator==(const Dependency&) const = default;
};

// The name in lower case, every run of '-', '_' and '.' made one '-'.
std::string canonical_name(std::string_view name);

// Whether a requirement's condition holds on the running platform with no optional
// feature chosen. A condition is empty (always) or clauses `key == 'value'` and
// `key != 'value'` joined by "and" and "or" ("and" binding closer); the keys are
// "os" ("linux", "macos" or "windows") and "extra" (an optional feature, of which
// none is chosen). A clause that cannot be read is false.
bool condition_holds(std::string_view condition);

// Every library reachable from `root` through run-time requirements, without the
// root, each once, sorted by canonical name. Libraries that are not installed and
// requirements whose condition does not hold are left out.
std::vector<Library> runtime_distributions(const LibraryIndex& index,
                                           std::string_view root = "tovrik");

// The licence expression of a library and a note on where it came from.
std::pair<std::string, std::string> declared_license(const Library& library);

// The rating of a licence expression against GPL-3.0-only.
std::string classify(std::string_view expression);

// The audit rows of `runtime_distributions`, in its order.
std::vector<Dependency> audit(const LibraryIndex& index, std::string_view root = "tovrik");
// The audit of this build.
std::vector<Dependency> audit();

// A Markdown table with the columns Package, Version, License and GPL-3.0; no final
// line break.
std::string markdown(const std::vector<Dependency>& rows);

}  // namespace tovrik::licenses
