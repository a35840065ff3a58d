/*
 * Saves projects to real files, reads them back, and checks both what survives and which message a
 * damaged or odd file produces. The usual path is to write a known two-object project into a
 * temporary directory, optionally take the archive apart and change its manifest or entries in
 * place, then load it and compare fields or error text. Because those changes overwrite the file,
 * a case has to start from a new save or it would inherit the damage of the one before. The last
 * two tests send the same save and load through a job runner, including a cancel in the middle of
 * a save. Tests share no state beyond the helper functions.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <vtkCellData.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkPointData.h>
#include <vtkUnsignedCharArray.h>

#include "support/fixtures.h"
#include "tovrik/core/jobs.h"
#include "tovrik/project.h"
#include "tovrik/version.h"
#include "tovrik/zip_archive.h"

using namespace tovrik;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// A cube with colours, designated texture coordinates, normals and a cell array.
Mesh decorated_cube() {
  // The loops below count on a cube of 8 points and 12 triangles: a point array needs one tuple
  // per point and a cell array one per triangle.
  Mesh mesh = tovrik::testing::closed_cube(2.0);
  auto colours = vtkSmartPointer<vtkUnsignedCharArray>::New();
  colours->SetName("RGBA");
  colours->SetNumberOfComponents(4);
  // Point 3 gets (90, 252, 7, 255). The largest first component is 7 × 30 = 210, so the values
  // stay within a byte.
  for (int i = 0; i < 8; ++i) colours->InsertNextTuple4(i * 30, 255 - i, 7, 255);
  mesh->GetPointData()->SetScalars(colours);
  auto uv = vtkSmartPointer<vtkFloatArray>::New();
  uv->SetName("UVMap");
  uv->SetNumberOfComponents(2);
  for (int i = 0; i < 8; ++i) uv->InsertNextTuple2(i / 8.0, 1.0 - i / 8.0);
  mesh->GetPointData()->AddArray(uv);
  // Adding an array does not make it the texture coordinates. This designates it by name, so the
  // array has to be attached first.
  mesh->GetPointData()->SetActiveTCoords("UVMap");
  auto labels = vtkSmartPointer<vtkDoubleArray>::New();
  labels->SetName("label");
  // Halves are exact in binary, so the last value, 11 × 0.5 = 5.5, can be compared without a
  // tolerance after loading.
  for (int i = 0; i < 12; ++i) labels->InsertNextValue(i * 0.5);
  mesh->GetCellData()->AddArray(labels);
  return mesh;
}

// Creates its directory on construction and deletes it with its contents on destruction, which
// also covers a test that an ASSERT ends early. Where a test has a job runner too, this is
// declared before it, so the runner is destroyed while the directory still exists.
struct TempDir {
  fs::path path = tovrik::testing::make_temp_dir("project");
  ~TempDir() { fs::remove_all(path); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to make them comparable
    // with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string slurp(const fs::path& path) { return tovrik::testing::file_bytes(path); }

// The two objects differ in nearly every field, so that a value swapped between them or replaced
// by a default shows up. The first is hidden, placed and has a source path; the second is locked,
// has a selection and keeps the identity placement.
Project two_object_project() {
  Project project;
  ObjectRecord a;
  a.name = "Cube \xc3\xa9";
  a.mesh = decorated_cube();
  a.units = Units::CENTIMETER;
  // One third has no exact binary or short decimal form, so it returns unchanged only if the
  // manifest stores enough digits.
  a.transform(0, 3) = 1.0 / 3.0;
  a.transform(1, 1) = -2.5;
  a.visible = false;
  a.source_path = "/scans/cube.ply";
  ObjectRecord b;
  b.name = "Sphere";
  b.mesh = tovrik::testing::sphere(8);
  b.locked = true;
  // Unsorted: the archive keeps 5, 1, 3 as given, while loading returns 1, 3, 5.
  b.selection = std::vector<std::int64_t>{5, 1, 3};
  project.objects = {a, b};
  project.settings = json{{"display_units", "cm"}, {"grid", true}};
  // The active object is an index into the list, so 1 means the sphere.
  project.active = 1;
  return project;
}

// Rewrites a project file with its manifest changed by `edit` and the entries
// changed by `entries` (name → bytes; an empty optional removes one).
void rewrite(const fs::path& file, const std::function<void(json&)>& edit,
             const std::map<std::string, std::optional<std::string>>& entries = {}) {
  // Everything is read into memory first, because the same path is truncated and rewritten at the
  // end.
  std::string bytes = slurp(file);
  ZipReader reader = ZipReader::from_memory(bytes);
  // A vector rather than a map keeps the archive's entry order, in which the manifest comes last.
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i < reader.entries().size(); ++i)
    out.emplace_back(reader.entries()[i].name, reader.read_all(i, 1u << 30));
  for (const auto& [name, content] : entries) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == name; });
    // Removing a name that the archive does not hold does nothing.
    if (!content) {
      if (it != out.end()) out.erase(it);
    } else if (it != out.end()) {
      it->second = *content;
    } else {
      // New entries go in front of the last one, so the manifest stays at the end. This needs at
      // least one entry in the list, since there is no position before the end of an empty vector.
      out.insert(out.end() - 1, {name, *content});
    }
  }
  // The edit is skipped when the caller supplies or removes the manifest itself, so text that is
  // not JSON is passed through without being parsed. Checksums are not recomputed: a caller that
  // replaces a mesh must also erase its sha256, or the reader stops at the checksum instead of at
  // the mesh.
  for (auto& [name, content] : out)
    if (name == "manifest.json" && !entries.count("manifest.json")) {
      // The ordered JSON type keeps the key order, so the manifest differs from the saved one just
      // where the edit changed it.
      json manifest = json::parse(content);
      edit(manifest);
      content = manifest.dump(2);
    }
  // The writer refuses "../x"; such names are written as "..-x" and patched after.
  std::stringstream stream;
  ZipWriter writer(stream);
  for (auto& [name, content] : out)
    writer.add(name == "../x" ? "..-x" : name, content, ZipMethod::STORED);
  // The writer must be closed before the stream is read, since a ZIP archive ends with the
  // directory that lists its entries.
  writer.close();
  std::string archive = stream.str();
  // A ZIP stores a name twice, in front of the data and in the directory at the end, so the search
  // goes on after the first hit. Both spellings have four characters, so no offset moves, and the
  // CRC covers an entry's data and not its name.
  for (std::size_t p = archive.find("..-x"); p != std::string::npos; p = archive.find("..-x", p + 1))
    archive[p + 2] = '/';
  // The temporary stream is flushed and closed at the end of the statement, so a read that follows
  // sees the whole file.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << archive;
}

// Turns the outcome of a load into text that can be compared. Just ProjectError is caught: an
// exception of another type passes through and fails the test. A load that succeeds gives a text
// that no expected message equals.
std::string read_error(const fs::path& file) {
  try {
    read_project(file);
  } catch (const ProjectError& e) {
    return e.what();
  }
  return "(opened)";
}

// Builds an NPY 1.0 file by hand. Shape, type and data are not checked against each other, which
// lets a test declare three values and supply two.
std::string npy(const std::string& descr, const std::string& shape, const std::string& data) {
  std::string header = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
  // Pads with spaces so that the 10 bytes in front, the header and its newline end on a multiple
  // of 64. For '<i8' and (3,) the header has 57 characters: 67 % 64 = 3, so 60 spaces and the
  // newline bring the total to 128, where the data begins.
  header.append(63 - (10 + header.size()) % 64, ' ');
  header += '\n';
  // The explicit length keeps the final zero byte, at which a plain C string would end.
  std::string out("\x93NUMPY\x01\x00", 8);
  // The header length takes two bytes, low byte first: 118 is written as 0x76, 0x00.
  out += static_cast<char>(header.size() & 0xff);
  out += static_cast<char>(header.size() >> 8);
  return out + header + data;
}

// Writes the low byte first whatever the machine's own byte order. 5 becomes 05 and seven zero
// bytes; -2 becomes FE and seven FF bytes, as the cast to unsigned makes the shift work on the
// two's complement pattern.
std::string int64_bytes(std::initializer_list<std::int64_t> values) {
  std::string out;
  for (std::int64_t v : values)
    for (int i = 0; i < 8; ++i) out += static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff);
  return out;
}

}  // namespace

TEST(Project, RoundTripKeepsEverything) {
  TempDir dir;
  Project saved = two_object_project();
  fs::path written = write_project(dir.path / "model", saved);
  EXPECT_EQ(written, dir.path / "model.tovrik");
  // One name in the directory also shows that the save left no temporary file behind.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"model.tovrik"});

  Project loaded = read_project(written);
  // An ASSERT, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(loaded.objects.size(), 2u);
  const ObjectRecord& a = loaded.objects[0];
  EXPECT_EQ(a.name, "Cube \xc3\xa9");
  EXPECT_EQ(a.units, Units::CENTIMETER);
  EXPECT_EQ(a.transform, saved.objects[0].transform);  // bit for bit, 1/3 included
  EXPECT_FALSE(a.visible);
  EXPECT_FALSE(a.locked);
  EXPECT_EQ(a.source_path, "/scans/cube.ply");
  EXPECT_FALSE(a.selection);
  EXPECT_EQ(to_buffers(a.mesh).points, to_buffers(saved.objects[0].mesh).points);
  EXPECT_EQ(to_buffers(a.mesh).triangles, to_buffers(saved.objects[0].mesh).triangles);
  // The cast gives null if the colours came back with another element type, so this checks the
  // byte type as well as their role as scalars.
  auto* colours = vtkUnsignedCharArray::SafeDownCast(a.mesh->GetPointData()->GetScalars());
  ASSERT_NE(colours, nullptr);
  EXPECT_STREQ(colours->GetName(), "RGBA");
  // Values are stored point after point with four components, so index 12 is the first component
  // of point 3: 3 × 30 = 90.
  EXPECT_EQ(colours->GetValue(4 * 3), 90);
  EXPECT_EQ(texture_coordinates_name(a.mesh), "UVMap");
  ASSERT_NE(a.mesh->GetCellData()->GetArray("label"), nullptr);
  EXPECT_EQ(a.mesh->GetCellData()->GetArray("label")->GetComponent(11, 0), 5.5);

  const ObjectRecord& b = loaded.objects[1];
  EXPECT_TRUE(b.locked);
  EXPECT_TRUE(b.visible);
  EXPECT_FALSE(b.source_path);
  // Saved as 5, 1, 3: the reader sorts a selection.
  EXPECT_EQ(b.selection, (std::vector<std::int64_t>{1, 3, 5}));
  EXPECT_EQ(loaded.active, 1u);
  EXPECT_EQ(loaded.settings, saved.settings);
  // The version and the time were not set in the project that was saved; they are filled in by the
  // save. The time has to be UTC in whole seconds.
  EXPECT_EQ(loaded.app_version, APP_VERSION);
  EXPECT_TRUE(std::regex_match(loaded.saved_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)")))
      << loaded.saved_at;
}

TEST(Project, ArchiveLayoutAndManifest) {
  TempDir dir;
  Project project = two_object_project();
  project.objects[0].selection = std::vector<std::int64_t>{};  // empty counts as none
  fs::path file = write_project(dir.path / "m.tovrik", project);
  std::string bytes = slurp(file);
  ZipReader zip = ZipReader::from_memory(bytes);
  std::vector<std::string> names;
  for (const auto& e : zip.entries()) {
    names.push_back(e.name);
    EXPECT_EQ(e.method, ZipMethod::STORED) << e.name;
  }
  // Entries are numbered by object index. There is no selection/0.npy because the first object's
  // list is empty, and the manifest follows the entries it refers to.
  EXPECT_EQ(names, (std::vector<std::string>{"meshes/0.vtp", "meshes/1.vtp", "selection/1.npy", "manifest.json"}));

  const std::string text = zip.read_all("manifest.json", 1 << 20);
  EXPECT_EQ(text.find("\xc3"), std::string::npos) << "non-ASCII must be escaped";
  EXPECT_NE(text.find("\"Cube \\u00e9\""), std::string::npos);
  EXPECT_NE(text.find("\n  \"version\": 1,"), std::string::npos) << "two-space indentation";
  json manifest = json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : manifest.items()) keys.push_back(key);
  // Comparing the order works because the ordered JSON type keeps keys as they stand in the text.
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "app_version", "saved_at", "active", "settings", "objects"}));
  EXPECT_EQ(manifest["format"], "tovrik-project");
  keys.clear();
  for (const auto& [key, value] : manifest["objects"][0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "units", "transform", "visible", "locked", "source_path",
                                            "mesh", "sha256", "selection"}));
  // An object without a selection still has the key, with null as its value.
  EXPECT_TRUE(manifest["objects"][0]["selection"].is_null());
  EXPECT_EQ(manifest["objects"][1]["selection"], "selection/1.npy");
  EXPECT_EQ(manifest["objects"][0]["transform"][0][3].get<double>(), 1.0 / 3.0);

  // The checksum is the SHA-256 of the entry's bytes; the mesh is binary zlib VTK XML.
  const std::string mesh = zip.read_all("meshes/0.vtp", 1 << 24);
  EXPECT_NE(mesh.find("<VTKFile type=\"PolyData\""), std::string::npos);
  EXPECT_NE(mesh.find("compressor=\"vtkZLibDataCompressor\""), std::string::npos);
  EXPECT_NE(mesh.find("format=\"binary\""), std::string::npos);
  // A SHA-256 has 32 bytes, which make 64 hexadecimal digits.
  EXPECT_EQ(manifest["objects"][0]["sha256"].get<std::string>().size(), 64u);

  // The selection is NPY 1.0, little-endian int64, one dimension.
  const std::string sel = zip.read_all("selection/1.npy", 1 << 20);
  EXPECT_EQ(sel.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
  EXPECT_NE(sel.find("'descr': '<i8'"), std::string::npos);
  EXPECT_NE(sel.find("'shape': (3,)"), std::string::npos);
  // Three 8-byte values take the last 24 bytes. What precedes them must be a multiple of 64, so
  // the data starts at an aligned offset.
  EXPECT_EQ((sel.size() - 24) % 64, 0u);
  // The file holds the order given by the caller; sorting happens on loading.
  EXPECT_EQ(sel.substr(sel.size() - 24), int64_bytes({5, 1, 3}));
}

// The suffix is appended rather than put in place of another one, so a.zip becomes a.zip.tovrik.
// An existing suffix counts in capitals too, and missing parent directories are created.
TEST(Project, SuffixRule) {
  TempDir dir;
  Project empty;
  EXPECT_EQ(write_project(dir.path / "a.zip", empty), dir.path / "a.zip.tovrik");
  EXPECT_EQ(write_project(dir.path / "b.TOVRIK", empty), dir.path / "b.TOVRIK");
  EXPECT_EQ(write_project(dir.path / "new" / "deeper" / "c", empty), dir.path / "new" / "deeper" / "c.tovrik");
  // A project without objects is valid. Settings that were not set come back as an empty object,
  // not as null.
  Project loaded = read_project(dir.path / "b.TOVRIK");
  EXPECT_TRUE(loaded.objects.empty());
  EXPECT_FALSE(loaded.active);
  EXPECT_TRUE(loaded.settings.is_object() && loaded.settings.empty());
}

TEST(Project, SnapshotSharesMeshesAndBuildObjectsMakesNewOnes) {
  Scene scene;
  auto a = scene.add("A", tovrik::testing::closed_cube(), Units::INCH, "/x/a.stl");
  auto b = scene.add("B", tovrik::testing::grid(2));
  Matrix4 m = Matrix4::Identity();
  m(2, 3) = 4;
  scene.set_transform(b->id(), m);
  scene.set_locked(b->id(), true);
  scene.set_visible(a->id(), false);

  const auto copies = mesh_copy_count();
  // Selections are given by object id. The empty list becomes no selection, while 2, 0 is kept in
  // its order.
  Project p = snapshot(scene, json{{"k", 1}}, b->id(), {{a->id(), {}}, {b->id(), {2, 0}}});
  EXPECT_EQ(mesh_copy_count(), copies) << "a snapshot copies no mesh";
  ASSERT_EQ(p.objects.size(), 2u);
  // Compares addresses, not values: the snapshot refers to the very point array that the scene's
  // object uses.
  EXPECT_EQ(p.objects[0].mesh->GetPoints()->GetData(), a->mesh()->GetPoints()->GetData());
  EXPECT_FALSE(p.objects[0].selection);
  EXPECT_EQ(p.objects[1].selection, (std::vector<std::int64_t>{2, 0}));
  EXPECT_EQ(p.active, 1u);
  EXPECT_EQ(p.settings["k"], 1);
  // The time and program version stay empty in a snapshot, since it is the save that fills them
  // in.
  EXPECT_TRUE(p.saved_at.empty() && p.app_version.empty());
  // An id that the scene does not hold gives no active object rather than an error.
  EXPECT_FALSE(snapshot(scene, {}, std::string("nobody")).active);

  auto objects = build_objects(p);
  ASSERT_EQ(objects.size(), 2u);
  // The rebuilt objects get ids of their own, so they do not clash with the objects the snapshot
  // came from.
  EXPECT_NE(objects[0]->id(), a->id());
  EXPECT_EQ(objects[0]->name(), "A");
  EXPECT_EQ(objects[0]->units(), Units::INCH);
  EXPECT_EQ(objects[0]->source_path(), "/x/a.stl");
  EXPECT_FALSE(objects[0]->visible());
  EXPECT_EQ(objects[1]->transform(), m);
  EXPECT_TRUE(objects[1]->locked());
}

TEST(Project, WriterLeavesSharedArraysUntouched) {
  // The file thread writes while the user-interface thread reads the same arrays:
  // the writer must not fill caches (ranges, information keys) on them.
  Mesh mesh = decorated_cube();
  vtkDataArray* colours = mesh->GetPointData()->GetScalars();
  vtkDataArray* points = mesh->GetPoints()->GetData();
  // The times are taken before the save, because VTK raises an array's modification time when it
  // is marked as changed.
  const auto colours_time = colours->GetMTime();
  const auto points_time = points->GetMTime();
  // Without this precondition the same check after the save would prove nothing: the information
  // could have been there from the start.
  ASSERT_FALSE(colours->HasInformation());
  Project project;
  project.objects.push_back({"c", mesh});
  TempDir dir;
  write_project(dir.path / "c", project);
  EXPECT_FALSE(colours->HasInformation());
  EXPECT_FALSE(points->HasInformation());
  EXPECT_EQ(colours->GetMTime(), colours_time);
  EXPECT_EQ(points->GetMTime(), points_time);
}

TEST(Project, ValidSelection) {
  EXPECT_TRUE(valid_selection(std::nullopt, 10).empty());
  // For 10 triangles the valid indices are 0 to 9, so -1, 10 and 12 go. The second 3 is dropped
  // and the rest is sorted.
  EXPECT_EQ(valid_selection(std::vector<std::int64_t>{9, -1, 3, 3, 10, 0, 12}, 10),
            (std::vector<std::int64_t>{0, 3, 9}));
}

TEST(Project, ManifestCases) {
  TempDir dir;
  const fs::path file = dir.path / "p.tovrik";
  // Edits pile up in the file, so a case calls this first to start from an unchanged project.
  auto fresh = [&] { write_project(file, two_object_project()); };
  // The return type has to be a reference: with a copy, the edits would be lost and the cases
  // would test an unchanged manifest.
  auto object = [](json& m, int i) -> json& { return m["objects"][static_cast<std::size_t>(i)]; };

  // No checksum: no test. A wrong one names the object.
  fresh();
  // A missing checksum and an empty one both skip the comparison.
  rewrite(file, [&](json& m) { object(m, 0).erase("sha256"); object(m, 1)["sha256"] = ""; });
  EXPECT_EQ(read_project(file).objects.size(), 2u);
  fresh();
  // The right length and alphabet but the wrong value, so the comparison itself has to fail.
  rewrite(file, [&](json& m) { object(m, 1)["sha256"] = std::string(64, 'a'); });
  EXPECT_EQ(read_error(file), "The mesh of 'Sphere' is damaged (its checksum does not match)");

  // Versions.
  const std::string invalid = "The project's version is missing or invalid";
  // The version must be a non-negative JSON integer. 1.0 is refused although it equals 1, because
  // it is written as a floating-point number.
  for (json v : {json(-1), json(1.0), json("1"), json(nullptr)}) {
    fresh();
    rewrite(file, [&](json& m) { m["version"] = v; });
    EXPECT_EQ(read_error(file), invalid) << v.dump();
  }
  fresh();
  rewrite(file, [&](json& m) { m.erase("version"); });
  EXPECT_EQ(read_error(file), invalid);
  fresh();
  rewrite(file, [&](json& m) { m["version"] = 2; });
  EXPECT_EQ(read_error(file),
            "This project was saved by a newer Tovrik (format version 2); this version reads up to 1. "
            "Update Tovrik to open it");

  // Version 0 is upgraded.
  fresh();
  // Rebuilds an old manifest from a new one: the fields listed here are taken out, and objects
  // carry a separate scale.
  rewrite(file, [&](json& m) {
    m["version"] = 0;
    m.erase("settings");
    m.erase("active");
    for (int i = 0; i < 2; ++i)
      for (const char* key : {"units", "locked", "visible", "selection"}) object(m, i).erase(key);
    object(m, 0)["scale"] = 2;
    object(m, 1)["scale"] = nullptr;
  });
  // Missing fields get defaults. The first object was saved in centimetres and hidden, and the
  // second was locked, so millimetres, visible and unlocked can come only from the upgrade.
  Project upgraded = read_project(file);
  EXPECT_EQ(upgraded.objects[0].units, Units::MILLIMETER);
  EXPECT_TRUE(upgraded.objects[0].visible);
  EXPECT_FALSE(upgraded.objects[1].locked);
  EXPECT_FALSE(upgraded.objects[1].selection);
  Matrix4 expected = two_object_project().objects[0].transform;
  // The scale is folded into the upper left 3 × 3 part and leaves the offset alone: -2.5 becomes
  // -5, and the shift of 1/3 stays.
  expected.topLeftCorner<3, 3>() *= 2.0;
  EXPECT_EQ(upgraded.objects[0].transform, expected);
  EXPECT_EQ(upgraded.objects[1].transform, Matrix4::Identity());
  EXPECT_FALSE(upgraded.active);

  // Active object and settings that do not fit are dropped.
  for (json active : {json(2), json("0"), json(-1), json(0.5)}) {
    fresh();
    rewrite(file, [&](json& m) { m["active"] = active; m["settings"] = json::array({1}); });
    Project p = read_project(file);
    EXPECT_FALSE(p.active) << active.dump();
    EXPECT_TRUE(p.settings.is_object() && p.settings.empty());
  }

  // Refusals with sentences of their own.
  struct Case {
    // The message is compared in full, so a change of wording in the reader has to be repeated
    // here.
    std::function<void(json&)> edit;
    std::string message;
  } cases[] = {
      {[](json& m) { m["format"] = "other"; }, "p.tovrik is not a Tovrik project"},
      {[&](json& m) { object(m, 0).erase("mesh"); }, "The mesh of 'Cube \xc3\xa9' is missing"},
      {[&](json& m) { object(m, 0)["mesh"] = "meshes/7.vtp"; }, "The mesh of 'Cube \xc3\xa9' is missing"},
      {[&](json& m) { object(m, 1)["transform"] = json::array({json::array({1, 0, 0}), json::array({0, 1, 0}),
                                                               json::array({0, 0, 1})}); },
       "The placement of 'Sphere' is invalid"},
      {[&](json& m) { object(m, 1)["transform"] = json::array({1, 0, 0, 0}); }, "The placement of 'Sphere' is invalid"},
      {[&](json& m) { object(m, 1)["name"] = 5; },
       "p.tovrik is damaged and cannot be opened (type fault: object 1 has a wrongly typed name, path or flag)"},
      {[&](json& m) { object(m, 0)["locked"] = "no"; },
       "p.tovrik is damaged and cannot be opened (type fault: object 0 has a wrongly typed name, path or flag)"},
      {[&](json& m) { object(m, 0)["source_path"] = 3; },
       "p.tovrik is damaged and cannot be opened (type fault: object 0 has a wrongly typed name, path or flag)"},
  };
  for (const auto& c : cases) {
    fresh();
    rewrite(file, c.edit);
    EXPECT_EQ(read_error(file), c.message);
  }

  // Damage of every other kind shares one form.
  std::function<void(json&)> damaged[] = {
      [&](json& m) { object(m, 0).erase("visible"); },
      [&](json& m) { object(m, 0).erase("name"); },
      [&](json& m) { object(m, 0)["units"] = "ft"; },
      [&](json& m) { object(m, 0)["units"] = 1; },
      [&](json& m) { object(m, 0).erase("transform"); },
      [&](json& m) { object(m, 0)["transform"] = json::array({json::array({1, "a"})}); },
      [&](json& m) { object(m, 0)["transform"] = json::array({json::array({1, 2}), json::array({3})}); },
      [&](json& m) { m["objects"] = "none"; },
      [&](json& m) { m["objects"][0] = 7; },
  };
  for (const auto& edit : damaged) {
    fresh();
    rewrite(file, edit);
    // Just the beginning is compared, as the reason in brackets differs from case to case.
    EXPECT_TRUE(read_error(file).starts_with("p.tovrik is damaged and cannot be opened (")) << read_error(file);
  }
}

TEST(Project, SelectionsThatDoNotFitAreDropped) {
  TempDir dir;
  const fs::path file = dir.path / "s.tovrik";
  // Counted from the mesh rather than written as a number, because the limit for a selection is
  // the sphere's triangle count.
  const int triangles = static_cast<int>(tovrik::testing::sphere(8)->GetNumberOfPolys());
  struct Case {
    // An empty entry removes the selection from the archive while the manifest still names it.
    std::optional<std::string> entry;
    std::optional<std::vector<std::int64_t>> expected;
  } cases[] = {
      {npy("<i8", "(2, 2)", int64_bytes({1, 2, 3, 4})), std::nullopt},
      {npy("<f8", "(2,)", std::string(16, '\0')), std::nullopt},
      {npy("<i8", "(3,)", int64_bytes({1, 2})), std::nullopt},  // too short
      {std::string("garbage"), std::nullopt},
      {std::nullopt, std::nullopt},  // entry missing
      {npy("<i8", "(5,)", int64_bytes({4, -2, triangles, 4, 0})), std::vector<std::int64_t>{0, 4}},
      {npy("<i4", "(2,)", std::string("\x07\0\0\0\x02\0\0\0", 8)), std::vector<std::int64_t>{2, 7}},
      {npy("<i8", "(1,)", int64_bytes({triangles + 5})), std::nullopt},  // nothing left
  };
  for (const auto& c : cases) {
    write_project(file, two_object_project());
    // The manifest is left as it is, so it goes on pointing at selection/1.npy whatever that entry
    // now holds.
    rewrite(file, [](json&) {}, {{"selection/1.npy", c.entry}});
    Project p = read_project(file);
    // A bad selection does not stop the load. From 4, -2, the triangle count, 4 and 0, the
    // negative value, the index one past the end and the duplicate go, which leaves 0, 4.
    // Four-byte integers are accepted and widened: 7, 2 gives 2, 7.
    EXPECT_EQ(p.objects[1].selection, c.expected);
  }
}

TEST(Project, FilesThatAreNotProjects) {
  TempDir dir;
  EXPECT_EQ(read_error(dir.path / "none.tovrik"), "none.tovrik does not exist");
  // A directory raises a file system error, not a ProjectError, so the helper that catches the
  // latter cannot be used here.
  EXPECT_THROW(read_project(dir.path), fs::filesystem_error);
  std::ofstream(dir.path / "text.tovrik") << "hello there, this is plain text";
  EXPECT_EQ(read_error(dir.path / "text.tovrik"), "text.tovrik is not a Tovrik project (or it is damaged)");

  // Cut short during a save: the directory at the end is gone.
  fs::path file = write_project(dir.path / "cut", two_object_project());
  std::string bytes = slurp(file);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() / 2);
  EXPECT_EQ(read_error(file), "cut.tovrik is not a Tovrik project (or it is damaged)");

  // A ZIP without a manifest is incomplete, not damaged.
  write_project(file, two_object_project());
  rewrite(file, [](json&) {}, {{"manifest.json", std::nullopt}});
  EXPECT_EQ(read_error(file),
            "cut.tovrik is incomplete: it has no manifest (the save may have been interrupted)");

  write_project(file, two_object_project());
  // Because the manifest is supplied here, the edit is not run and the broken text reaches the
  // file as it is.
  rewrite(file, [](json&) {}, {{"manifest.json", std::string("{ not json")}});
  EXPECT_EQ(read_error(file), "cut.tovrik has a damaged manifest");
}

TEST(Project, DamagedMeshesAndHostileNames) {
  TempDir dir;
  const fs::path file = dir.path / "d.tovrik";
  // A mesh that is not VTK XML, without a checksum to stop it first.
  write_project(file, two_object_project());
  rewrite(file, [](json& m) { m["objects"][0].erase("sha256"); },
          {{"meshes/0.vtp", std::string("<VTKFile type=\"PolyData\"><broken")}});
  EXPECT_EQ(read_error(file), "A mesh in the project is damaged");

  // Counts that the data could never fill are refused before the reader allocates.
  write_project(file, two_object_project());
  {
    std::string mesh = ZipReader::from_file(file).read_all("meshes/0.vtp", 1 << 24);
    std::size_t at = mesh.find("NumberOfPoints=\"8\"");
    ASSERT_NE(at, std::string::npos);
    // The 18 characters of the original attribute are replaced by a longer text. That is fine for
    // the archive, since the rewrite stores the entry again with its new size and CRC.
    mesh.replace(at, 18, "NumberOfPoints=\"999999999999\"");
    rewrite(file, [](json& m) { m["objects"][0].erase("sha256"); }, {{"meshes/0.vtp", mesh}});
    EXPECT_EQ(read_error(file), "A mesh in the project is damaged");
  }

  // Counts the decoded mesh does not reach: points of two components (which VTK's
  // reader leaves empty), or pieces that declare more than their data holds.
  struct Edit {
    std::string from, to;
  };
  // The cube has 8 points and 12 triangles, so 9 and 13 are one more than the data holds, and x is
  // no number at all.
  for (const Edit& e : std::vector<Edit>{{"NumberOfComponents=\"3\"", "NumberOfComponents=\"2\""},
                                         {"NumberOfPoints=\"8\"", "NumberOfPoints=\"9\""},
                                         {"NumberOfPolys=\"12\"", "NumberOfPolys=\"13\""},
                                         {"NumberOfPolys=\"12\"", "NumberOfPolys=\"x\""}}) {
    write_project(file, two_object_project());
    std::string mesh = ZipReader::from_file(file).read_all("meshes/0.vtp", 1 << 24);
    const std::size_t at = mesh.find(e.from);
    ASSERT_NE(at, std::string::npos) << e.from;
    mesh.replace(at, e.from.size(), e.to);
    rewrite(file, [](json& m) { m["objects"][0].erase("sha256"); }, {{"meshes/0.vtp", mesh}});
    EXPECT_EQ(read_error(file), "A mesh in the project is damaged") << e.to;
  }

  // A mesh entry named "../x" is only a key in the archive: it loads, and nothing is
  // written anywhere.
  write_project(file, two_object_project());
  std::string mesh = ZipReader::from_file(file).read_all("meshes/0.vtp", 1 << 24);
  // The mesh bytes move to the new name unchanged, so the checksum in the manifest still matches
  // and need not be erased.
  rewrite(file, [](json& m) { m["objects"][0]["mesh"] = "../x"; }, {{"../x", mesh}, {"meshes/0.vtp", std::nullopt}});
  // Listed after the rewrite and before the load, so a difference could come only from reading.
  auto before = dir.names();
  EXPECT_EQ(read_project(file).objects.size(), 2u);
  EXPECT_EQ(dir.names(), before);
  EXPECT_FALSE(fs::exists(dir.path.parent_path() / "x"));

  // A flipped byte inside a stored mesh fails the entry's CRC: damage.
  write_project(file, two_object_project());
  std::string bytes = slurp(file);
  std::size_t at = bytes.find("<PolyData>");
  ASSERT_NE(at, std::string::npos);
  // Turns <PolyData> into <PoXyData>. The text can be found in the file because entries are stored
  // uncompressed, and the bytes are written back directly: a rewrite would compute a new CRC and
  // hide the damage.
  bytes[at + 3] = 'X';
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_TRUE(read_error(file).starts_with("d.tovrik is damaged and cannot be opened (damaged archive: "))
      << read_error(file);
}

TEST(Project, DeflatedEntriesAreReadButBombsAreRefused) {
  TempDir dir;
  const fs::path file = dir.path / "z.tovrik";
  write_project(file, two_object_project());
  // The same project zipped again with deflate still opens.
  std::string bytes = slurp(file);
  ZipReader reader = ZipReader::from_memory(bytes);
  std::stringstream stream;
  ZipWriter writer(stream);
  // The manifest is copied unchanged, checksums included. They still match because they cover an
  // entry's uncompressed bytes.
  for (std::size_t i = 0; i < reader.entries().size(); ++i)
    writer.add(reader.entries()[i].name, reader.read_all(i, 1u << 30), ZipMethod::DEFLATED);
  writer.close();
  std::ofstream(file, std::ios::binary | std::ios::trunc) << stream.str();
  EXPECT_EQ(read_project(file).objects.size(), 2u);

  // A manifest padded with 50 MB of spaces deflates to almost nothing.
  write_project(file, two_object_project());
  std::string manifest = ZipReader::from_file(file).read_all("manifest.json", 1 << 20);
  // The spaces go in after the opening brace, where JSON allows them. The manifest stays valid, so
  // it is its size that has to cause the refusal.
  manifest.insert(1, std::string(50'000'000, ' '));
  std::stringstream bomb;
  ZipWriter bomb_writer(bomb);
  bomb_writer.add("manifest.json", manifest, ZipMethod::DEFLATED);
  bomb_writer.close();
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bomb.str();
  // Confirms that the file itself is small, so a limit on the file's size could not explain the
  // refusal.
  EXPECT_LT(fs::file_size(file), 1'000'000u);
  EXPECT_TRUE(read_error(file).starts_with("z.tovrik is damaged and cannot be opened (damaged archive: "))
      << read_error(file);
}

TEST(Project, FailedSaveLeavesTheOldFile) {
  TempDir dir;
  fs::path file = write_project(dir.path / "keep", two_object_project());
  const std::string before = slurp(file);
  Project bad = two_object_project();
  // The object without a mesh comes last, behind two that can be saved, so the failure falls on a
  // save with valid objects in front of it.
  bad.objects.push_back({"nothing", nullptr});
  EXPECT_THROW(write_project(file, bad), ProjectError);
  EXPECT_EQ(slurp(file), before);
  // The failed save must also clean up: the old file is the one name left in the directory.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"keep.tovrik"});
}

TEST(Project, SaveAndLoadRunAsFileJobs) {
  TempDir dir;
  Scene scene;
  JobRunner runner(scene);
  JobOptions options;
  options.io = true;
  // The function and its arguments are handed over separately. The path has no suffix, and the
  // job's result is the path actually written.
  JobPtr save = runner.submit("Save", options, save_job, dir.path / "jobbed", two_object_project());
  runner.wait(std::chrono::seconds(60));
  ASSERT_EQ(save->state(), JobState::DONE) << save->error_message();
  EXPECT_EQ(save->result_as<fs::path>(), dir.path / "jobbed.tovrik");
  EXPECT_TRUE(save->committed());

  JobPtr load = runner.submit("Open", options, load_job, dir.path / "jobbed.tovrik");
  runner.wait(std::chrono::seconds(60));
  ASSERT_EQ(load->state(), JobState::DONE) << load->error_message();
  EXPECT_EQ(load->message(), "loaded");
  EXPECT_EQ(load->progress(), 1.0);
  EXPECT_EQ(load->result_as<Project>().objects.size(), 2u);

  // The exception from the reader does not leave the job: it ends in the failed state, and its
  // message gets the job's label in front.
  JobPtr missing = runner.submit("Open", options, load_job, dir.path / "gone.tovrik");
  runner.wait(std::chrono::seconds(60));
  EXPECT_EQ(missing->state(), JobState::FAILED);
  EXPECT_EQ(missing->error_message(), "Open failed: gone.tovrik does not exist");
}

TEST(Project, CancelledSaveLeavesTheOldFileAndNoTemporaries) {
  TempDir dir;
  const fs::path file = write_project(dir.path / "old", two_object_project());
  const std::string before = slurp(file);
  Project big;
  // Large meshes and several objects make the save last long enough for the cancel to arrive while
  // work is left.
  for (int i = 0; i < 4; ++i) big.objects.push_back({"part " + std::to_string(i), tovrik::testing::sphere(120)});

  Scene scene;
  JobRunner runner(scene);
  JobOptions options;
  options.io = true;
  JobPtr save = runner.submit("Save", options, save_job, file, big);
  // Cancel once the first object is being written: later objects and the commit
  // point are still ahead.
  for (int i = 0; i < 200000 && save->message().empty(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(20));
  // The polling gives up after 200000 pauses of 20 µs, at least 4 seconds. An empty message or one
  // for a later part fails here, so the cancel below is known to follow the start of the first of
  // four objects.
  ASSERT_EQ(save->message(), "saving part 0");
  save->cancel();
  // Cancelling is a request, so the job has to end before its state and the directory are
  // examined.
  runner.wait(std::chrono::seconds(60));
  EXPECT_EQ(save->state(), JobState::CANCELLED);
  EXPECT_FALSE(save->committed());
  // The save was aimed at an existing file, which must keep its old bytes because the job stopped
  // before its commit.
  EXPECT_EQ(slurp(file), before);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"old.tovrik"});
}
