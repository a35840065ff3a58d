// 3MF reading and writing.
//
// Reading: the package's directory is checked against MAX_UNCOMPRESSED, the model
// part is found through the package relationships and streamed through expat in
// chunks. The parse keeps only compact records: per object its vertex coordinates,
// vertex ids and raw colour references; per colour resource its parsed colours; the
// components and the build items. No tree of the document is ever built. After the
// parse each build item is resolved into one mesh; assemblies are checked for depth,
// loops and size first (a pass memoised per object), so that a hostile file cannot
// make the resolution run or allocate beyond the limits.
//
// Notation: m triangles, n points; corner colours are 3m rows, row 3t + k being
// corner k of triangle t.
#include "tovrik/threemf.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include <expat.h>
#include <vtkCellArray.h>
#include <vtkNew.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>
#include <vtkTriangleFilter.h>
#include <vtkUnsignedCharArray.h>

#include "tovrik/atomic.h"
#include "tovrik/attributes.h"
#include "tovrik/attributes_internal.h"
#include "tovrik/numbers.h"
#include "tovrik/topology.h"
#include "tovrik/zip_archive.h"

namespace tovrik {

namespace {

namespace fs = std::filesystem;

// Namespace and relationship names are identifiers compared byte for byte, never fetched. The
// writer puts the same constants into the files it makes, so a changed character breaks both the
// reading of existing files and the reading back of new ones.
constexpr const char* CORE_NS = "http://schemas.microsoft.com/3dmanufacturing/core/2015/02";
constexpr const char* MATERIAL_NS = "http://schemas.microsoft.com/3dmanufacturing/material/2015/02";
constexpr const char* CONTENT_TYPES_NS = "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr const char* RELATIONSHIPS_NS = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* MODEL_RELATIONSHIP =
    "http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel";

// expat joins a namespace and a local name with this character; namespace names
// are URIs, which never contain a blank.
constexpr char NS_SEP = ' ';

// The deepest element nesting accepted. A 3MF model needs six levels; the bound
// keeps a stream of nested start tags (which deflate shrinks a thousandfold) from
// making the parser hold one open element per few input bytes.
constexpr int MAX_XML_DEPTH = 256;

// Marked noreturn because value-returning functions such as open_package and model_part_name end
// in a call to it, with no return statement after it.
[[noreturn]] void refuse(const std::string& text) { throw ThreeMFError(text); }

// ---- numbers ------------------------------------------------------------------

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Narrows the view without copying, so the result is valid only as long as the caller's text.
// Blank or empty text gives an empty view, which the number parsers treat as no number.
std::string_view strip(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// A decimal number (surrounding blanks and a leading "+" allowed; "inf" and "nan"
// are numbers, refused later as coordinates).
bool parse_number(std::string_view text, double& out) {
  text = strip(text);
  // std::from_chars accepts a leading minus but not a plus, so the plus is taken off by hand. The
  // check after it stops "+-5", which would otherwise read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return false;
  }
  if (text.empty()) return false;
  // from_chars ignores the locale, so a decimal point is read the same everywhere. It stops at the
  // first character it can't use, hence the comparison of end with the end of the text: "1.5mm"
  // stops at "m" and is refused.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as an infinite value, underflow as zero, as strtod does.
    out = std::strtod(std::string(text).c_str(), nullptr);
    return end == text.data() + text.size();
  }
  return ec == std::errc() && end == text.data() + text.size();
}

// A whole number with optional blanks and sign. Values beyond 64 bits saturate:
// they are out of every range that is checked later.
bool parse_whole(std::string_view text, std::int64_t& out) {
  text = strip(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // The bound leaves room for any next digit: if value is at most (max - 9) / 10, then value *
    // 10 + 9 still fits. The loop goes on after an overflow so that a stray letter later in a very
    // long number still makes the text invalid.
    if (value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10)
      overflow = true;
    else
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (overflow || value > MAX) value = MAX;
  // The magnitude has been cut to the largest signed value before this line, so both the cast and
  // the negation are defined.
  out = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
  return true;
}

// Appends like printf's %.9g but without the locale, so the decimal separator is a point on every
// system. Nine significant digits bring a single-precision value back exactly. The longest result,
// such as -1.23456789e-308, has 16 characters and fits the buffer.
void append_g9(std::string& out, double value) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 9);
  out.append(buffer, result.ptr);
}

// The longest 64-bit value has 19 digits and a sign, so 24 bytes are enough and the error code of
// to_chars needs no check.
void append_int(std::string& out, std::int64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

std::string plural_unit(const std::string& word) {
  if (word == "inch") return "inches";
  if (word == "foot") return "feet";
  return word + "s";
}

// Exact, case-sensitive lookup of a unit word. The pointer refers to a row of the table itself, so
// nobody owns or frees it; null means the word is unknown, and read_3mf turns that into a refusal.
const ThreeMFUnit* find_unit(std::string_view word) {
  for (const auto& row : FROM_3MF)
    if (word == row.word) return &row;
  return nullptr;
}

// ---- the parsed model ---------------------------------------------------------

// Raw colour references of a triangle corner: absent, an empty text, text that is
// not a whole number, or the value.
constexpr std::int64_t P_ABSENT = std::numeric_limits<std::int64_t>::min();
// The marks share the value range of the indices and are large negative numbers, so code that
// looks at a raw index has to test for them before any range check. corner_colors tests P_BAD
// before asking whether the index is negative.
constexpr std::int64_t P_EMPTY = P_ABSENT + 1;
constexpr std::int64_t P_BAD = P_ABSENT + 2;

// Classifies without throwing, since it runs inside the parser's callbacks. A bad index becomes an
// error only if a triangle that uses it resolves to a resource with colours; otherwise it goes
// unnoticed.
std::int64_t raw_index(const char* text) {
  std::string_view view(text);
  if (strip(view).empty()) return P_EMPTY;
  std::int64_t value = 0;
  if (!parse_whole(view, value)) return P_BAD;
  return value;
}

// The flat arrays run in parallel: triangle t owns corners 3t to 3t + 2 and, if has_properties is
// set, pids[t] and indices 3t to 3t + 2. bad_number and non_finite only record trouble; mesh_part
// raises the error, so a defective mesh that no build item reaches does not stop the import.
struct MeshRecord {
  bool has_vertices = false;
  bool has_triangles = false;
  bool bad_number = false;
  bool non_finite = false;
  std::int64_t triangle_count = 0;
  std::vector<double> points;         // 3 per vertex
  std::vector<std::int64_t> corners;  // 3 per triangle
  // Colour references, kept once some triangle carries one: per triangle the
  // interned pid (-1 when absent) and three raw indices.
  bool has_properties = false;
  // Interned numbers replace the resource id strings, so a triangle costs four bytes here however
  // long its pid is, and the resource is later found by array index instead of by a string lookup.
  std::vector<std::int32_t> pids;
  std::vector<std::int64_t> indices;
};

// A reference to an object with a placement: a component or a build item.
struct Reference {
  // Kept as text and looked up only after the parse, because an object may be referred to before
  // or after the place where it is defined.
  std::string object_id;
  // Absent and present are kept apart, and the text is parsed only during resolution. A malformed
  // transform in an assembly that no build item uses therefore raises no error.
  std::optional<std::string> transform;
  bool has_path = false;  // names a part of another model file
};

struct ObjectRecord {
  std::string id;
  std::string name;
  std::int32_t pid = -1;  // interned
  std::optional<std::string> pindex;
  // Null until a mesh element is met. If an object has both a mesh and components, the mesh
  // decides and the components are ignored by both check and build.
  std::unique_ptr<MeshRecord> mesh;
  bool has_components = false;
  std::vector<Reference> components;
};

struct ColorResource {
  std::string id;
  bool is_group = true;  // a colour group, else base materials
  std::vector<Rgba> colors;
  // Set once, after which further colours of this resource are skipped and the list stays empty.
  // read_3mf refuses the file when it finds this set, whether or not an object uses the resource.
  std::optional<std::string> first_bad;  // the first colour text that is not a colour
};

struct ParsedModel {
  bool root_ok = false;
  std::optional<std::string> unit;
  bool has_resources = false;
  bool has_build = false;
  bool textures = false;
  bool too_many_items = false;  // more than MAX_ITEMS, the rest not kept
  std::vector<ColorResource> colors;  // document order
  // Held by pointer so that an ObjectRecord keeps its address while the vector grows; the Resolver
  // stores raw pointers to these records and uses them as cache keys.
  std::vector<std::unique_ptr<ObjectRecord>> objects;
  std::vector<Reference> items;
  std::unordered_map<std::string, std::int32_t> pid_names;  // interned resource ids

  // Gives ids dense numbers in order of first appearance: the first distinct id gets 0, the next
  // 1, and a repeat gets its old number. The numbers index by_pid_ in the Resolver, which is sized
  // once, so no id may be interned after the Resolver is built.
  std::int32_t intern(const char* id) {
    auto [it, inserted] = pid_names.try_emplace(id, static_cast<std::int32_t>(pid_names.size()));
    return it->second;
  }
};

// ---- XML --------------------------------------------------------------------

// An expat parser that resolves namespaces, never loads a document type or an
// external entity, and refuses every entity declaration, so that entity expansion
// ("billion laughs") cannot happen at all.
class XmlParser {
 public:
  XmlParser() : parser_(XML_ParserCreateNS(nullptr, NS_SEP)) {
    if (!parser_) throw std::bad_alloc();
    // Expat hands this pointer to the static handlers, which cast it back to XmlParser. Copying is
    // deleted because a copy would leave the handlers pointing at the old object and free the same
    // parser twice.
    XML_SetUserData(parser_, this);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetEntityDeclHandler(parser_, &XmlParser::on_entity_decl);
    XML_SetElementHandler(parser_, &XmlParser::on_start, &XmlParser::on_end);
  }
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;
  virtual ~XmlParser() { XML_ParserFree(parser_); }

  // Feeds a chunk; false with error() set when the document is not well-formed.
  bool feed(const char* data, std::size_t size, bool last) {
    // XML_Parse takes an int length, so larger buffers go in pieces of at most 1 GiB. The "or
    // last" part lets an empty final call through: feed(nullptr, 0, true) still has to tell expat
    // that the document ended, or a truncated file would pass as complete. An empty call that
    // isn't final does nothing.
    while (size > 0 || last) {
      int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
      bool final_chunk = last && static_cast<std::size_t>(chunk) == size;
      if (XML_Parse(parser_, data, chunk, final_chunk) != XML_STATUS_OK) {
        record_error();
        return false;
      }
      data += chunk;
      size -= static_cast<std::size_t>(chunk);
      if (final_chunk) break;
    }
    return true;
  }

  const std::string& error() const { return error_; }

 protected:
  virtual void start(const char* name, const char** attrs) = 0;
  virtual void end() = 0;

 private:
  void record_error() {
    // If a handler stopped the parse, its reason is already stored and expat only reports that
    // parsing was aborted. Keeping the first text preserves the useful message.
    if (error_.empty()) {
      std::ostringstream text;
      text << XML_ErrorString(XML_GetErrorCode(parser_)) << ": line "
           << XML_GetCurrentLineNumber(parser_) << ", column "
           << XML_GetCurrentColumnNumber(parser_);
      error_ = text.str();
    }
  }

  static void on_start(void* self, const char* name, const char** attrs) {
    auto* parser = static_cast<XmlParser*>(self);
    // expat may still report an element after a stop; the handlers ignore it.
    if (!parser->error_.empty()) return;
    // Counted here and not in the derived classes, so the limit holds for both kinds of parser and
    // is reached before a derived start() can push anything. With a limit of 256, the 257th open
    // element stops the parse.
    if (++parser->depth_ > MAX_XML_DEPTH) {
      parser->stop("elements nested too deeply");
      return;
    }
    parser->start(name, attrs);
  }
  static void on_end(void* self, const char*) {
    auto* parser = static_cast<XmlParser*>(self);
    if (!parser->error_.empty()) return;
    // Runs only while no error is set, exactly as in on_start, so each start() passed on is
    // matched by at most one end() and the derived stack can't be popped below empty.
    --parser->depth_;
    parser->end();
  }

  void stop(const std::string& reason) {
    error_ = reason + ": line " + std::to_string(XML_GetCurrentLineNumber(parser_));
    // The false argument makes the stop final instead of a pause. XML_Parse then returns an error
    // status, which feed reports as false, and the text set just before survives record_error.
    XML_StopParser(parser_, XML_FALSE);
  }
  static void on_entity_decl(void* self, const XML_Char*, int, const XML_Char*, int,
                             const XML_Char*, const XML_Char*, const XML_Char*,
                             const XML_Char*) {
    static_cast<XmlParser*>(self)->stop("entity declarations are not allowed");
  }

  XML_Parser parser_;
  std::string error_;
  int depth_ = 0;
};

// Namespace-qualified names as expat reports them: "namespace local".
std::string qualified(const char* ns, const char* local) {
  return std::string(ns) + NS_SEP + local;
}

// Splits at the last separator, so a name without a namespace comes back whole. The view points
// into expat's buffer and is valid only during the callback.
std::string_view local_part(const char* name) {
  const char* sep = std::strrchr(name, NS_SEP);
  return sep ? std::string_view(sep + 1) : std::string_view(name);
}

bool is_qualified(const char* name) { return std::strchr(name, NS_SEP) != nullptr; }

// Expat passes attributes as name, value, name, value and a closing null. Unprefixed attributes
// carry no namespace, so a plain name such as "id" matches only the unprefixed attribute. Null
// means absent, which callers treat differently from an empty value.
const char* attribute(const char** attrs, const char* name) {
  for (int i = 0; attrs[i]; i += 2)
    if (std::strcmp(attrs[i], name) == 0) return attrs[i + 1];
  return nullptr;
}

// Looks for "path" in any namespace, whatever prefix the file chose. A plain path attribute does
// not count.
bool has_qualified_path(const char** attrs) {
  for (int i = 0; attrs[i]; i += 2)
    if (is_qualified(attrs[i]) && local_part(attrs[i]) == "path") return true;
  return false;
}

// Copies the strings because expat's attribute array is gone once the callback returns. A missing
// objectid leaves object_id empty, and the lookup in check then decides, as for any other id.
Reference reference_of(const char** attrs) {
  Reference reference;
  if (const char* id = attribute(attrs, "objectid")) reference.object_id = id;
  if (const char* transform = attribute(attrs, "transform")) reference.transform = transform;
  reference.has_path = has_qualified_path(attrs);
  return reference;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The first relationship to a 3D model in a package's relationships part.
class RelationshipsParser : public XmlParser {
 public:
  std::optional<std::string> target;

 protected:
  void start(const char* name, const char** attrs) override {
    ++depth_;
    // Depth 2 means a direct child of the root element. Once a target is found the rest of the
    // part is still parsed, so a later syntax error still makes parse_entry return false.
    if (depth_ != 2 || target) return;
    const char* type = attribute(attrs, "Type");
    const char* value = attribute(attrs, "Target");
    if (type && value && std::strcmp(type, MODEL_RELATIONSHIP) == 0 && *value) target = value;
  }
  void end() override { --depth_; }

 private:
  int depth_ = 0;
};

// The streaming reader of the model part.
class ModelParser : public XmlParser {
 public:
  // The qualified names are built once here, so matching an element is a plain string comparison
  // with no allocation, which matters with millions of vertices and triangles.
  ModelParser()
      : model_(qualified(CORE_NS, "model")),
        resources_(qualified(CORE_NS, "resources")),
        build_(qualified(CORE_NS, "build")),
        object_(qualified(CORE_NS, "object")),
        mesh_(qualified(CORE_NS, "mesh")),
        vertices_(qualified(CORE_NS, "vertices")),
        vertex_(qualified(CORE_NS, "vertex")),
        triangles_(qualified(CORE_NS, "triangles")),
        triangle_(qualified(CORE_NS, "triangle")),
        components_(qualified(CORE_NS, "components")),
        component_(qualified(CORE_NS, "component")),
        item_(qualified(CORE_NS, "item")),
        basematerials_(qualified(CORE_NS, "basematerials")),
        base_(qualified(CORE_NS, "base")),
        colorgroup_(qualified(MATERIAL_NS, "colorgroup")),
        color_(qualified(MATERIAL_NS, "color")) {}

  ParsedModel model;

 protected:
  // The state on the stack says which children are meaningful. Anything unknown or misplaced
  // becomes "other", and so do all its descendants: a vertex inside an unknown wrapper element is
  // ignored even if its name is right.
  enum class El : std::uint8_t {
    other, model, resources, build, colorgroup, basematerials, object, mesh, vertices,
    triangles, components
  };

  void start(const char* name, const char** attrs) override {
    El parent = stack_.empty() ? El::other : stack_.back();
    El el = El::other;
    if (stack_.empty()) {
      if (model_ == name) {
        model.root_ok = true;
        el = El::model;
        if (const char* unit = attribute(attrs, "unit")) model.unit = unit;
      }
    } else {
      switch (parent) {
        case El::model:
          // Only the first resources element counts, and the same goes for build, mesh,
          // components, vertices and triangles. A second one is pushed as "other", so its content
          // is skipped and not merged.
          if (resources_ == name && !model.has_resources) {
            model.has_resources = true;
            el = El::resources;
          } else if (build_ == name && !model.has_build) {
            model.has_build = true;
            el = El::build;
          }
          break;
        case El::resources: el = start_resource(name, attrs); break;
        case El::colorgroup:
          if (color_ == name) add_color(attribute(attrs, "color"));
          break;
        case El::basematerials:
          if (base_ == name) add_color(attribute(attrs, "displaycolor"));
          break;
        case El::object: {
          // Objects are recognised only directly under resources and so can't nest. The last
          // record in the list is therefore the object now open, and the same holds for the mesh
          // cases below.
          ObjectRecord& object = *model.objects.back();
          if (mesh_ == name && !object.mesh) {
            object.mesh = std::make_unique<MeshRecord>();
            el = El::mesh;
          } else if (components_ == name && !object.has_components) {
            object.has_components = true;
            el = El::components;
          }
          break;
        }
        case El::mesh: {
          MeshRecord& mesh = *model.objects.back()->mesh;
          if (vertices_ == name && !mesh.has_vertices) {
            mesh.has_vertices = true;
            el = El::vertices;
          } else if (triangles_ == name && !mesh.has_triangles) {
            mesh.has_triangles = true;
            el = El::triangles;
          }
          break;
        }
        case El::vertices:
          if (vertex_ == name) add_vertex(*model.objects.back()->mesh, attrs);
          break;
        case El::triangles:
          if (triangle_ == name) add_triangle(*model.objects.back(), attrs);
          break;
        case El::components:
          if (component_ == name) model.objects.back()->components.push_back(reference_of(attrs));
          break;
        case El::build:
          // Further items are counted as a flag and dropped, so the list can't grow past
          // MAX_ITEMS. read_3mf refuses the file afterwards.
          if (item_ == name && model.items.size() >= static_cast<std::size_t>(MAX_ITEMS)) {
            model.too_many_items = true;
          } else if (item_ == name) {
            model.items.push_back(reference_of(attrs));
          }
          break;
        case El::other: break;
      }
    }
    // Pushed for every element, leaf and unknown ones included, because end() pops without looking
    // at the name. An early return above this line would put the stack out of step with the
    // document.
    stack_.push_back(el);
  }

  void end() override { stack_.pop_back(); }

 private:
  El start_resource(const char* name, const char** attrs) {
    std::string_view local = local_part(name);
    // Matches on the end of the local name in any namespace, and only sets a flag that leads to a
    // warning. The element itself falls through and is skipped as "other".
    if (ends_with(local, "texture2d") || ends_with(local, "texture2dgroup") ||
        ends_with(local, "compositematerials") || ends_with(local, "multiproperties"))
      model.textures = true;
    if (colorgroup_ == name || basematerials_ == name) {
      ColorResource resource;
      const char* id = attribute(attrs, "id");
      resource.id = id ? id : "";
      resource.is_group = colorgroup_ == name;
      // add_color later writes to the last resource in the list. That works because the elements
      // that add colours are accepted only inside the group opened here, and groups don't nest.
      model.colors.push_back(std::move(resource));
      return resource.is_group ? El::colorgroup : El::basematerials;
    }
    if (object_ == name) {
      auto object = std::make_unique<ObjectRecord>();
      const char* id = attribute(attrs, "id");
      object->id = id ? id : "";
      if (const char* text = attribute(attrs, "name")) object->name = text;
      if (const char* pid = attribute(attrs, "pid")) object->pid = model.intern(pid);
      if (const char* pindex = attribute(attrs, "pindex")) object->pindex = pindex;
      model.objects.push_back(std::move(object));
      return El::object;
    }
    return El::other;
  }

  void add_color(const char* text) {
    ColorResource& resource = model.colors.back();
    if (resource.first_bad) return;
    // The exception is caught here because it must not travel through expat's C code. The bad text
    // is stored, and read_3mf throws the error once the parse is over.
    try {
      resource.colors.push_back(parse_color(text ? text : ""));
    } catch (const ThreeMFError&) {
      resource.first_bad = text ? text : "";
      resource.colors.clear();
      resource.colors.shrink_to_fit();
    }
  }

  void add_vertex(MeshRecord& mesh, const char** attrs) {
    // After the first bad vertex or triangle the mesh can only be refused, so the remaining rows
    // are skipped and no memory is collected for them.
    if (mesh.bad_number) return;
    double xyz[3] = {0, 0, 0};
    bool seen[3] = {false, false, false};
    for (int i = 0; attrs[i]; i += 2) {
      const char* key = attrs[i];
      // Accepts exactly the one-letter names x, y and z; the terminator check keeps a longer name
      // that begins with one of them out. Other attributes are ignored.
      if (key[0] >= 'x' && key[0] <= 'z' && key[1] == 0) {
        int axis = key[0] - 'x';
        // A failed parse leaves the axis marked as not seen, so a missing coordinate and an
        // unreadable one end the same way below.
        seen[axis] = parse_number(attrs[i + 1], xyz[axis]);
        if (!seen[axis]) break;
      }
    }
    if (!(seen[0] && seen[1] && seen[2])) {
      drop_mesh_data(mesh);
      mesh.bad_number = true;
      return;
    }
    // Infinite and NaN values parse as numbers, so they are noted apart from bad ones: the vertex
    // is kept, and mesh_part reports a different error. It does so only if the mesh has both
    // vertices and triangles.
    if (!std::isfinite(xyz[0]) || !std::isfinite(xyz[1]) || !std::isfinite(xyz[2]))
      mesh.non_finite = true;
    mesh.points.insert(mesh.points.end(), xyz, xyz + 3);
  }

  void add_triangle(ObjectRecord& object, const char** attrs) {
    MeshRecord& mesh = *object.mesh;
    if (mesh.bad_number) return;
    std::int64_t v[3] = {0, 0, 0};
    bool seen[3] = {false, false, false};
    const char* pid = nullptr;
    const char* p[3] = {nullptr, nullptr, nullptr};
    for (int i = 0; attrs[i]; i += 2) {
      const char* key = attrs[i];
      // The tests run left to right and stop at the first failure, so key[2] is read only when
      // key[1] is a digit from 1 to 3 and the name therefore has at least three bytes with its
      // terminator.
      if ((key[0] == 'v' || key[0] == 'p') && key[1] >= '1' && key[1] <= '3' && key[2] == 0) {
        int slot = key[1] - '1';
        if (key[0] == 'v') {
          seen[slot] = parse_whole(attrs[i + 1], v[slot]);
          if (!seen[slot]) break;
        } else {
          p[slot] = attrs[i + 1];
        }
      } else if (std::strcmp(key, "pid") == 0) {
        pid = attrs[i + 1];
      }
    }
    if (!(seen[0] && seen[1] && seen[2])) {
      drop_mesh_data(mesh);
      mesh.bad_number = true;
      return;
    }
    ++mesh.triangle_count;
    if (mesh.triangle_count > MAX_TRIANGLES) {
      // Refused when resolved; the numbers are still checked so that a bad number
      // later in the element is reported first, as it would be after a full parse.
      if (!mesh.corners.empty()) drop_mesh_data(mesh);
      return;
    }
    // Vertex ids aren't checked against the vertex count here, since the triangles may come before
    // the vertices in the file. mesh_part checks them when both are complete.
    mesh.corners.insert(mesh.corners.end(), v, v + 3);
    if (pid || p[0] || p[1] || p[2]) {
      if (!mesh.has_properties) {
        mesh.has_properties = true;
        // The earlier triangles had no colour references, so the arrays are filled up for them. If
        // the fifth triangle is the first with one, before is 4: pids gets four times -1 and
        // indices twelve times P_ABSENT, and the pushes below bring them to 5 and 15 entries.
        std::size_t before = static_cast<std::size_t>(mesh.triangle_count - 1);
        mesh.pids.assign(before, -1);
        mesh.indices.assign(before * 3, P_ABSENT);
      }
    }
    if (mesh.has_properties) {
      mesh.pids.push_back(pid ? model.intern(pid) : -1);
      for (int k = 0; k < 3; ++k) mesh.indices.push_back(p[k] ? raw_index(p[k]) : P_ABSENT);
    }
  }

  // Swapping with an empty vector gives the memory back at once; clear() would keep the capacity.
  // triangle_count and the flags stay, because mesh_part needs them to choose its error.
  static void drop_mesh_data(MeshRecord& mesh) {
    std::vector<double>().swap(mesh.points);
    std::vector<std::int64_t>().swap(mesh.corners);
    std::vector<std::int32_t>().swap(mesh.pids);
    std::vector<std::int64_t>().swap(mesh.indices);
    mesh.has_properties = false;
  }

  const std::string model_, resources_, build_, object_, mesh_, vertices_, vertex_, triangles_,
      triangle_, components_, component_, item_, basematerials_, base_, colorgroup_, color_;
  std::vector<El> stack_;
};

// ---- resolution -----------------------------------------------------------------

// One resolved mesh: points, triangles and, when coloured, 3m corner colours.
struct Part {
  // Shared as const between components and build items, so code that wants to change a part copies
  // it first.
  PointArray points;
  TriangleArray triangles;
  std::optional<ColorTable> corners;
};
using PartPtr = std::shared_ptr<const Part>;

// Swapping corners 0 and 2 turns the triangle over. The colours sit per corner, so rows 3t and 3t
// + 2 must be swapped along with the ids or two corners would trade colours; row 3t + 1 stays.
void reverse_winding(Part& part) {
  for (Eigen::Index t = 0; t < part.triangles.rows(); ++t) {
    std::swap(part.triangles(t, 0), part.triangles(t, 2));
    if (part.corners) part.corners->row(3 * t).swap(part.corners->row(3 * t + 2));
  }
}

// Whether a closed, consistently oriented surface encloses negative volume; none
// when the surface is not such a surface (or has no triangles).
std::optional<bool> _inside_out(const PointArray& points, const TriangleArray& triangles) {
  // The three-way result matters: callers compare with "== true" or "!= false" to decide what
  // happens to open surfaces. A test by plain truth would only ask whether a value is present.
  if (triangles.rows() == 0) return std::nullopt;
  auto [boundary, non_manifold, consistent] = edge_stats(triangles, points.rows());
  if (boundary.rows() > 0 || non_manifold > 0 || !consistent) return std::nullopt;
  double six_volume = 0.0;
  for (Eigen::Index t = 0; t < triangles.rows(); ++t) {
    Eigen::Vector3d a = points.row(triangles(t, 0)).transpose();
    Eigen::Vector3d b = points.row(triangles(t, 1)).transpose();
    Eigen::Vector3d c = points.row(triangles(t, 2)).transpose();
    // Each term is six times the signed volume of the tetrahedron between the triangle and the
    // origin. On a closed surface the sum doesn't depend on where the origin lies. For the unit
    // tetrahedron with outward faces, three faces touch the origin and give 0 and the fourth gives
    // 1, so the sum is 1; with all faces reversed it is -1 and the result is true.
    six_volume += a.dot(b.cross(c));
  }
  return six_volume < 0.0;
}

bool is_closed_and_oriented(const TriangleArray& triangles, std::int64_t n) {
  auto [boundary, non_manifold, consistent] = edge_stats(triangles, n);
  return boundary.rows() == 0 && non_manifold == 0 && consistent;
}

// The determinant of the linear part only; negative means the placement mirrors. The translation
// has no influence.
double determinant3(const Matrix4& m) { return m.topLeftCorner<3, 3>().determinant(); }

// For counts, so neither argument may be negative: with a negative b the subtraction itself would
// overflow. A sum that reaches the maximum stays there, which still exceeds the limits it is
// compared with.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  return a > MAX - b ? MAX : a + b;
}

// Order of use per build item: check first, then build. check proves that the references exist,
// end within the depth limit and have valid transforms, and gives the size; build relies on that
// and repeats none of the tests. The resolver keeps pointers into the parsed model, so the model
// must outlive it and its object and colour lists must not change.
class Resolver {
 public:
  explicit Resolver(ParsedModel& model) : model_(model) {
    // Of several objects with the same id, the last one in the file wins.
    for (auto& object : model_.objects) objects_[object->id] = object.get();
    // Colour resources by id, a later one replacing an earlier one; only those
    // with colours count.
    std::unordered_map<std::string, const ColorResource*> by_id;
    for (const auto& resource : model_.colors) by_id[resource.id] = &resource;
    // A table from interned pid to resource. Null stands for an id that names no colour resource
    // or one without colours, for example a texture, and corner_colors gives such triangles the
    // neutral colour.
    by_pid_.assign(model_.pid_names.size(), nullptr);
    for (const auto& [id, index] : model_.pid_names) {
      auto it = by_id.find(id);
      if (it != by_id.end() && !it->second->colors.empty()) by_pid_[index] = it->second;
    }
    any_colors_ = std::any_of(by_id.begin(), by_id.end(),
                              [](const auto& entry) { return !entry.second->colors.empty(); });
  }

  struct Size {
    std::int64_t triangles = 0;
    std::int64_t points = 0;
    int height = 0;  // levels of components below the object
  };

  // Checks an object as resolution does (depth, missing objects,
  // components in other parts, every mesh) and returns the size it resolves to.
  // Memoised per object, so a shared sub-assembly is checked once.
  Size check(const std::string& id, int depth) {
    // Loops are found through the depth alone. An object in a loop never finishes its components
    // and so is never memoised, which means the recursion goes deeper until it passes the limit
    // here.
    if (depth > MAX_COMPONENT_DEPTH) refuse("Components refer to each other in a loop");
    auto found = objects_.find(id);
    if (found == objects_.end()) refuse("An item refers to object " + id + ", which does not exist");
    if (auto memo = sizes_.find(id); memo != sizes_.end()) {
      // The stored result was obtained at another depth, so the levels below are added to the
      // present one. With a limit L, an object of height 3 is fine at depth L - 3 but refused at L
      // - 2, even if it passed earlier. Without this test build could recurse deeper than the
      // limit.
      if (depth + memo->second.height > MAX_COMPONENT_DEPTH)
        refuse("Components refer to each other in a loop");
      return memo->second;
    }
    ObjectRecord& object = *found->second;
    Size size;
    if (object.mesh) {
      // Reads the whole mesh, not only its counts, so defects are reported now, before build
      // allocates anything for an assembly. The part stays cached and build gets it at no further
      // cost.
      PartPtr part = mesh_part(object);
      size.triangles = part->triangles.rows();
      size.points = part->points.rows();
    } else if (object.has_components) {
      for (const auto& component : object.components) {
        if (component.has_path)
          refuse("Components in other model files (the Production extension) are not supported");
        Size child = check(component.object_id, depth + 1);
        parse_transform(component.transform);  // refused here, in resolution order
        size.triangles = saturating_add(size.triangles, child.triangles);
        size.points = saturating_add(size.points, child.points);
        // An object whose components are all meshes has height 1, an assembly of such objects 2.
        // An empty components list leaves height and size at zero, and read_3mf then skips the
        // item with a warning.
        size.height = std::max(size.height, child.height + 1);
      }
    } else {
      refuse("Object " + id + " has neither a mesh nor components");
    }
    // Stored only once the whole subtree has passed. Storing it earlier would make an object
    // inside a loop look finished and hide the loop.
    sizes_[id] = size;
    return size;
  }

  // The resolved part of a checked object.
  PartPtr build(const std::string& id) {
    ObjectRecord& object = *objects_.at(id);
    if (object.mesh) return mesh_part(object);
    std::vector<std::pair<PartPtr, Matrix4>> parts;
    std::int64_t n = 0, m = 0;
    bool colored = false;
    for (const auto& component : object.components) {
      PartPtr child = build(component.object_id);
      // Empty parts add no rows, and leaving them out spares the zero-row matrix work below.
      if (child->points.rows() == 0 && child->triangles.rows() == 0) continue;
      parts.emplace_back(child, parse_transform(component.transform));
      n += child->points.rows();
      m += child->triangles.rows();
      colored = colored || child->corners.has_value();
    }
    auto joined = std::make_shared<Part>();
    joined->points.resize(n, 3);
    joined->triangles.resize(m, 3);
    // One coloured child is enough to give the joined part a colour table. The table isn't
    // initialised, so each child's rows must be filled in the loop, with its own colours or with
    // the neutral one.
    if (colored) joined->corners = ColorTable(3 * m, 4);
    Eigen::Index point_at = 0, triangle_at = 0;
    for (const auto& [child, transform] : parts) {
      Part mapped;
      const Eigen::Matrix3d r = transform.topLeftCorner<3, 3>();
      const Eigen::RowVector3d t = transform.block<3, 1>(0, 3).transpose();
      // Points are rows, so the column form R p + t becomes p times the transpose of R, plus t as
      // a row. Dropping the transpose would rotate the other way.
      mapped.points = (child->points * r.transpose()).rowwise() + t;
      mapped.triangles = child->triangles;
      mapped.corners = child->corners;
      // A mirroring placement turns an outward surface inside out. Only a closed surface that
      // measurably ended up with negative volume is turned back; open or inconsistent ones keep
      // their order. read_3mf treats mirrored build items differently and flips those unclear
      // cases as well.
      if (determinant3(transform) < 0.0 && _inside_out(mapped.points, mapped.triangles) == true)
        reverse_winding(mapped);
      const Eigen::Index cn = mapped.points.rows(), cm = mapped.triangles.rows();
      joined->points.middleRows(point_at, cn) = mapped.points;
      // Vertex ids are local to the child and shift by the points already placed: after a first
      // child with 8 points, vertex 0 of the second becomes 8. The colour rows move by three per
      // triangle in the same way.
      joined->triangles.middleRows(triangle_at, cm) = mapped.triangles.array() + point_at;
      if (colored) {
        if (mapped.corners)
          joined->corners->middleRows(3 * triangle_at, 3 * cm) = *mapped.corners;
        else
          for (Eigen::Index r = 3 * triangle_at; r < 3 * (triangle_at + cm); ++r)
            for (int c = 0; c < 4; ++c) (*joined->corners)(r, c) = NEUTRAL_COLOR[c];
      }
      point_at += cn;
      triangle_at += cm;
    }
    return joined;
  }

  // For ids that check has accepted; an unknown id makes at() throw std::out_of_range, not a
  // ThreeMFError.
  const ObjectRecord& object(const std::string& id) const { return *objects_.at(id); }

 private:
  // The mesh element of an object, read once per object.
  PartPtr mesh_part(ObjectRecord& object) {
    // The cache is needed for correctness as well as speed. Reading a mesh empties its record, so
    // a second reading would find no points and return an empty part.
    if (auto memo = parts_.find(&object); memo != parts_.end()) return memo->second;
    MeshRecord& mesh = *object.mesh;
    if (!mesh.has_vertices || !mesh.has_triangles) refuse("A mesh object has no vertices or triangles");
    if (mesh.bad_number) refuse("A mesh object has an invalid vertex or triangle");
    // Must come before the corners are used: add_triangle threw the data away when the limit was
    // passed, while the count kept rising. Past this line and the bad_number test, corners holds
    // exactly 3 * triangle_count ids.
    if (mesh.triangle_count > MAX_TRIANGLES) refuse("A mesh has more than 50,000,000 triangles");
    auto part = std::make_shared<Part>();
    const auto n = static_cast<Eigen::Index>(mesh.points.size() / 3);
    const auto m = static_cast<Eigen::Index>(mesh.triangle_count);
    // A mesh with no vertices or no triangles resolves to an empty part, and its coordinates and
    // vertex ids are not looked at. read_3mf skips an empty item with a warning.
    if (n > 0 && m > 0) {
      if (mesh.non_finite) refuse("A mesh has vertices with invalid coordinates");
      for (std::int64_t id : mesh.corners)
        if (id < 0 || id >= n) refuse("A triangle refers to a vertex that does not exist");
      part->points = Eigen::Map<const PointArray>(mesh.points.data(), n, 3);
      // Each source array is released as soon as it has been copied, so a large mesh is held twice
      // only one array at a time.
      std::vector<double>().swap(mesh.points);
      part->triangles = Eigen::Map<const TriangleArray>(mesh.corners.data(), m, 3);
      std::vector<std::int64_t>().swap(mesh.corners);
      // Has to run before the pid and index arrays are released below, and after the range checks,
      // so that a bad vertex id is reported ahead of a bad colour.
      part->corners = corner_colors(object, m);
    } else {
      part->points.resize(0, 3);
      part->triangles.resize(0, 3);
    }
    std::vector<std::int32_t>().swap(mesh.pids);
    std::vector<std::int64_t>().swap(mesh.indices);
    parts_[&object] = part;
    return part;
  }

  // Returns colours for all corners or none at all. None means that no triangle uses a colour
  // resource, so an uncoloured mesh carries no table of neutral values.
  std::optional<ColorTable> corner_colors(const ObjectRecord& object, Eigen::Index m) {
    if (!any_colors_) return std::nullopt;
    const MeshRecord& mesh = *object.mesh;
    const ColorResource* object_resource = object.pid >= 0 ? by_pid_[object.pid] : nullptr;
    if (!object_resource && !mesh.has_properties) return std::nullopt;
    std::int64_t object_index = P_ABSENT;
    if (object.pindex) object_index = raw_index(object.pindex->c_str());

    ColorTable corners(3 * m, 4);
    bool invalid = false, out_of_range = false, any = false;
    for (Eigen::Index t = 0; t < m; ++t) {
      std::int32_t pid = mesh.has_properties ? mesh.pids[t] : -1;
      // A triangle without its own pid takes the object's; -1 is left only if neither has one.
      if (pid < 0) pid = object.pid;
      const ColorResource* resource = pid >= 0 ? by_pid_[pid] : nullptr;
      if (!resource) {
        for (int k = 0; k < 3; ++k)
          for (int c = 0; c < 4; ++c) corners(3 * t + k, c) = NEUTRAL_COLOR[c];
        continue;
      }
      std::int64_t raw[3] = {P_ABSENT, P_ABSENT, P_ABSENT};
      if (mesh.has_properties)
        for (int k = 0; k < 3; ++k) raw[k] = mesh.indices[3 * t + k];
      std::int64_t first = raw[0];
      // An absent p1 takes the object's pindex, but only if the triangle uses the object's own
      // resource, since that index means nothing in another one. Say the object has pid 5 and
      // pindex 2. A triangle with no attributes gets 2, 2, 2. One with pid 6 and p2 = 1 gets 0, 1,
      // 0. An empty p1 gives 0 and does not fall back to pindex.
      if (first == P_ABSENT) first = pid == object.pid ? object_index : 0;
      if (first == P_ABSENT || first == P_EMPTY) first = 0;
      std::int64_t index[3] = {first, raw[1], raw[2]};
      for (int k = 1; k < 3; ++k)
        if (index[k] == P_ABSENT || index[k] == P_EMPTY) index[k] = first;
      const auto size = static_cast<std::int64_t>(resource->colors.size());
      for (std::int64_t i : index) {
        // The loop goes on through all triangles after a problem, because an index that isn't a
        // number is reported in preference to one out of range, wherever each occurs. Colour rows
        // are no longer written from then on, as the table will be discarded.
        if (i == P_BAD) {
          invalid = true;
        } else if (i < 0 || i >= size) {
          out_of_range = true;
        } else if (!invalid && !out_of_range) {
          any = true;
        }
      }
      if (invalid || out_of_range) continue;
      for (int k = 0; k < 3; ++k) {
        const Rgba& color = resource->colors[static_cast<std::size_t>(index[k])];
        for (int c = 0; c < 4; ++c) corners(3 * t + k, c) = color[c];
      }
    }
    if (invalid) refuse("A triangle has an invalid colour index");
    if (out_of_range) refuse("A triangle refers to a colour that does not exist");
    // Each triangle fell back to the neutral colour, for instance because their pids name
    // textures. The part then counts as uncoloured.
    if (!any) return std::nullopt;
    return corners;
  }

  ParsedModel& model_;
  std::unordered_map<std::string, ObjectRecord*> objects_;
  std::vector<const ColorResource*> by_pid_;
  bool any_colors_ = false;
  std::unordered_map<std::string, Size> sizes_;
  std::unordered_map<const ObjectRecord*, PartPtr> parts_;
};

// ---- the package ----------------------------------------------------------------

std::string file_name_of(const fs::path& path) { return path.filename().string(); }

// A mesh of the part's points and triangles, with colours when it has them.
Mesh mesh_of(const Part& part) { return mesh_from_buffers(part.points, part.triangles); }

void add_colors(vtkPolyData* mesh, const ColorTable& colors) {
  // Fully opaque colours are stored with three components and the name "RGB"; one alpha below 255
  // makes the whole array "RGBA". The name and the width have to change together.
  bool opaque = (colors.col(3).array() == 255).all();
  const int width = opaque ? 3 : 4;
  vtkNew<vtkUnsignedCharArray> array;
  array->SetName(opaque ? "RGB" : "RGBA");
  array->SetNumberOfComponents(width);
  array->SetNumberOfTuples(colors.rows());
  // The tuples are allocated beforehand and then filled through the raw pointer, one byte per
  // component with the components of a point side by side. The table must have one row per mesh
  // point, in the same order.
  unsigned char* out = array->GetPointer(0);
  for (Eigen::Index i = 0; i < colors.rows(); ++i)
    for (int c = 0; c < width; ++c) out[i * width + c] = colors(i, c);
  mesh->GetPointData()->AddArray(array);
}

}  // namespace

// ---- public helpers -------------------------------------------------------------

std::string TO_3MF(Units units) {
  switch (units) {
    case Units::MILLIMETER: return "millimeter";
    case Units::CENTIMETER: return "centimeter";
    case Units::METER: return "meter";
    case Units::INCH: return "inch";
  }
  return "millimeter";
}

// Reads RRGGBB or RRGGBBAA, in either case, after dropping blanks around it and "#" signs in
// front. "#FF8000" gives 255, 128, 0 and the preset alpha 255; with "80" added, alpha is 128.
// Other text is refused with its original spelling in the message.
Rgba parse_color(std::string_view text) {
  std::string_view body = strip(text);
  while (!body.empty() && body.front() == '#') body.remove_prefix(1);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Rgba color{0, 0, 0, 255};
  // Only lengths 6 and 8 get into the loop, both even, so body[i + 1] always exists.
  bool ok = body.size() == 6 || body.size() == 8;
  for (std::size_t i = 0; ok && i < body.size(); i += 2) {
    int high = hex(body[i]), low = hex(body[i + 1]);
    ok = high >= 0 && low >= 0;
    if (ok) color[i / 2] = static_cast<std::uint8_t>(high * 16 + low);
  }
  if (!ok) refuse("Invalid colour '" + std::string(text) + "'");
  return color;
}

// No text or a blank text means no placement, the identity. Otherwise exactly twelve finite
// numbers separated by blanks are required. check calls this only for the refusal and ignores the
// matrix.
Matrix4 parse_transform(std::optional<std::string_view> text) {
  Matrix4 matrix = Matrix4::Identity();
  if (!text || strip(*text).empty()) return matrix;
  double values[12];
  int count = 0;
  std::string_view rest = *text;
  bool ok = true;
  while (ok) {
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) break;
    std::size_t end = 0;
    while (end < rest.size() && !is_blank(rest[end])) ++end;
    double value = 0;
    // The count is tested first, so a thirteenth number ends the loop before anything is written
    // past the array. Too few numbers leave the loop normally and are caught by the test after it.
    ok = count < 12 && parse_number(rest.substr(0, end), value) && std::isfinite(value);
    if (ok) values[count++] = value;
    rest.remove_prefix(end);
  }
  if (!ok || count != 12) refuse("Invalid transform '" + std::string(*text) + "'");
  // Row-vector form: rows 0..2 hold the images of the axes, row 3 the translation.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) matrix(c, r) = values[3 * r + c];
  // The file multiplies row vectors and this program column vectors, so the 3 by 3 part was
  // transposed above and the last three numbers go into the last column. "1 0 0 0 1 0 0 0 1 5 6 7"
  // is a pure shift by 5, 6, 7.
  for (int c = 0; c < 3; ++c) matrix(c, 3) = values[9 + c];
  return matrix;
}

// The inverse of parse_transform, to nine significant digits. The bottom row isn't written, so it
// must be 0 0 0 1 within a small tolerance; a NaN there fails the comparison and is refused too.
std::string format_transform(const Matrix4& matrix) {
  auto near = [](double value, double expected) {
    return std::abs(value - expected) <= 1e-8 + 1e-5 * std::abs(expected);
  };
  if (!near(matrix(3, 0), 0) || !near(matrix(3, 1), 0) || !near(matrix(3, 2), 0) ||
      !near(matrix(3, 3), 1))
    refuse("3MF can only store affine placements (no perspective)");
  std::string text;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 3; ++c) {
      if (!text.empty()) text += ' ';
      // For r below 3 the indices are swapped, which writes the matrix column by column; the
      // fourth round writes the translation.
      append_g9(text, r < 3 ? matrix(c, r) : matrix(c, 3));
    }
  return text;
}

// Reduces corner colours to one colour per point by averaging the corners that meet there, alpha
// included. The second result counts the points whose corners disagreed, the ones that lost
// information. The vertex ids in faces must lie in 0 to n - 1, as nothing here checks them.
std::pair<ColorTable, std::int64_t> vertex_colors(const TriangleArray& faces, std::int64_t n,
                                                  const ColorTable& corners) {
  std::vector<std::array<std::uint64_t, 4>> sums(static_cast<std::size_t>(n), {0, 0, 0, 0});
  std::vector<std::uint32_t> counts(static_cast<std::size_t>(n), 0);
  // Per point the first corner colour seen, and whether a different one followed.
  std::vector<Rgba> first(static_cast<std::size_t>(n));
  std::vector<std::uint8_t> mixed(static_cast<std::size_t>(n), 0);
  for (Eigen::Index t = 0; t < faces.rows(); ++t)
    for (int k = 0; k < 3; ++k) {
      const auto p = static_cast<std::size_t>(faces(t, k));
      Rgba color{corners(3 * t + k, 0), corners(3 * t + k, 1), corners(3 * t + k, 2),
                 corners(3 * t + k, 3)};
      if (counts[p] == 0)
        first[p] = color;
      else if (color != first[p])
        mixed[p] = 1;
      ++counts[p];
      for (int c = 0; c < 4; ++c) sums[p][c] += color[c];
    }
  ColorTable colors(n, 4);
  std::int64_t blended = 0;
  for (std::size_t p = 0; p < static_cast<std::size_t>(n); ++p) {
    if (counts[p] == 0) {
      // A point that no triangle uses has no colour to average and gets the neutral one; this also
      // avoids a division by zero below.
      for (int c = 0; c < 4; ++c) colors(p, c) = NEUTRAL_COLOR[c];
      continue;
    }
    blended += mixed[p];
    const std::uint64_t count = counts[p];
    for (int c = 0; c < 4; ++c) {
      // The mean rounded to the nearest whole number, halves to the even neighbour.
      std::uint64_t q = sums[p][c] / count, r = sums[p][c] % count;
      if (2 * r > count || (2 * r == count && (q & 1))) ++q;
      colors(p, c) = static_cast<std::uint8_t>(q);
    }
  }
  return {colors, blended};
}

// Judges all items together by the longest side of their common bounding box, so a tiny part
// beside a large one raises no warning. At most one warning comes back, and none if no item has
// points.
std::vector<std::string> unit_warnings(const std::vector<ThreeMFItem>& items) {
  if (items.empty()) return {};
  const Units unit = items.front().units;
  // The box starts inverted, low at plus and high at minus infinity, so the first point sets both.
  // The any flag keeps an untouched box from being measured.
  Eigen::RowVector3d low = Eigen::RowVector3d::Constant(std::numeric_limits<double>::infinity());
  Eigen::RowVector3d high = -low;
  bool any = false;
  for (const auto& item : items) {
    if (!item.mesh || item.mesh->GetNumberOfPoints() == 0) continue;
    const double f = unit_scale(item.units, unit);
    const Eigen::Matrix3d r = item.transform.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = item.transform.block<3, 1>(0, 3);
    vtkPoints* points = item.mesh->GetPoints();
    for (vtkIdType i = 0; i < points->GetNumberOfPoints(); ++i) {
      double p[3];
      points->GetPoint(i, p);
      // The item's placement is in the item's own unit, so the scale comes after rotation and
      // shift. Scaling the point first would leave the translation in the wrong unit.
      Eigen::RowVector3d placed = ((r * Eigen::Vector3d(p[0], p[1], p[2]) + t) * f).transpose();
      low = low.cwiseMin(placed);
      high = high.cwiseMax(placed);
      any = true;
    }
  }
  if (!any) return {};
  const double size = (high - low).maxCoeff();
  const double size_mm = size * unit_scale(unit, Units::MILLIMETER);
  // The text gives the size in the first item's unit, while the comparison below is made in
  // millimetres.
  const std::string amount = format_g3(size) + " " + units_text(unit);
  if (size_mm < PLAUSIBLE_MM.first)
    return {"The model is only " + amount +
            " across. If it should be bigger, it was probably saved with the wrong unit; use "
            "Transform \u2192 Units to fix it."};
  if (size_mm > PLAUSIBLE_MM.second)
    return {"The model is " + amount +
            " across. If it should be smaller, it was probably saved with the wrong unit; use "
            "Transform \u2192 Units to fix it."};
  return {};
}

// ---- reading --------------------------------------------------------------------

namespace {

// Raised inside a streaming read to stop it once the parser has failed.
struct ParseStopped {};

// The what() text of a filesystem_error also contains the paths involved. The callers have already
// named the file, so only the system's reason is taken.
std::string reason_of(const std::exception& error) {
  if (const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&error))
    return fs_error->code().message();
  return error.what();
}

// Turns the failures of opening into ThreeMFError with a text for the user. The filesystem_error
// handler must stand before the system_error one, which is its base class and would catch it
// first.
ZipReader open_package(const fs::path& path, const std::string& name) {
  try {
    return ZipReader::from_file(path);
  } catch (const ZipError& error) {
    if (error.kind() == ZipErrorKind::NOT_ZIP)
      refuse(name + " is not a 3MF file (it is not a ZIP package)");
    refuse(name + " is damaged and cannot be read (" + error.what() + ")");
  } catch (const fs::filesystem_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) refuse("File not found: " + path.string());
    refuse(name + " cannot be read (" + reason_of(error) + ")");
  } catch (const std::system_error& error) {
    refuse(name + " cannot be read (" + error.code().message() + ")");
  }
}

// Streams one entry through a parser; false when the XML is not well-formed.
bool parse_entry(ZipReader& zip, std::size_t index, XmlParser& parser, const std::string& name) {
  try {
    zip.read(index, [&](const char* data, std::size_t size) {
      // The reader's callback has no return value to stop with, so an exception private to this
      // file breaks off the read. The rest of the entry isn't decompressed after an XML error.
      if (!parser.feed(data, size, false)) throw ParseStopped{};
    });
    // The closing call reports a document that ends too early, which no single chunk can reveal.
    return parser.feed(nullptr, 0, true);
  } catch (const ParseStopped&) {
    return false;
  } catch (const ZipError& error) {
    // A damaged entry is refused at once, unlike bad XML, which returns false. For the
    // relationships part the caller can then fall back to the usual model name; for the model part
    // it refuses with the parser's message.
    refuse(name + " is damaged and cannot be read (" + error.what() + ")");
  }
}

// The model part's name from the package relationships, else the usual name.
std::string model_part_name(ZipReader& zip, const std::string& name) {
  if (auto rels = zip.find("_rels/.rels")) {
    RelationshipsParser parser;
    if (parse_entry(zip, *rels, parser, name) && parser.target) {
      std::string target = *parser.target;
      // Targets are written from the package root, as in "/3D/3dmodel.model", while the ZIP entry
      // has no leading slash. A target that names a missing entry is not replaced by the usual
      // name; read_3mf refuses it.
      target.erase(0, target.find_first_not_of('/'));
      return target;
    }
  }
  if (zip.find(MODEL_PATH)) return MODEL_PATH;
  refuse("The file has no 3D model part");
}

void fill_neutral(ColorTable& table, Eigen::Index from, Eigen::Index to) {
  for (Eigen::Index r = from; r < to; ++r)
    for (int c = 0; c < 4; ++c) table(r, c) = NEUTRAL_COLOR[c];
}

}  // namespace

// Errors throw ThreeMFError; losses and conversions that leave a usable result become warnings.
// The order of the checks fixes which message a file with several defects gives: package, XML,
// root, unit, sections, colours, number of items, and then the items one by one in build order.
ThreeMFImport read_3mf(const fs::path& path) {
  const std::string name = file_name_of(path);
  {
    std::error_code ec;
    // If the existence test itself fails, for instance on access rights, the file isn't called
    // missing; opening it then gives the real reason.
    if (!fs::exists(path, ec) && !ec) refuse("File not found: " + path.string());
  }
  ZipReader zip = open_package(path, name);
  // Uses the total of the ZIP directory, so an oversized package is refused before any entry is
  // decompressed.
  if (zip.total_size() > MAX_UNCOMPRESSED) refuse(name + " is too large to read safely");

  const std::string part_name = model_part_name(zip, name);
  const auto part_index = zip.find(part_name);
  if (!part_index) refuse("The model part '" + part_name + "' is missing");

  ModelParser parser;
  if (!parse_entry(zip, *part_index, parser, name))
    refuse("The model is not valid XML (" + parser.error() + ")");
  ParsedModel& model = parser.model;
  if (!model.root_ok) refuse("The model part is not a 3MF core model");

  ThreeMFImport result;
  // A missing unit attribute means millimetres, but a present and unknown one is refused, because
  // a guess would give the model a wrong size.
  result.unit = model.unit.value_or("millimeter");
  const ThreeMFUnit* unit = find_unit(result.unit);
  if (!unit) refuse("Unknown unit '" + result.unit + "' in the file");
  if (unit->factor != 1.0)
    result.warnings.push_back("The file is in " + plural_unit(result.unit) +
                              "; it was converted to " + units_text(unit->units) + ".");
  if (!model.has_resources || !model.has_build) refuse("The model has no resources or no build");
  if (model.textures)
    result.warnings.push_back(
        "Textures and composite materials in the file are not imported; plain colours are.");
  // Two passes, so that a bad colour in a colour group is reported before one in base materials,
  // whatever their order in the file.
  for (bool groups : {true, false})
    for (const auto& resource : model.colors)
      if (resource.is_group == groups && resource.first_bad)
        refuse("Invalid colour '" + *resource.first_bad + "'");

  if (model.too_many_items)
    refuse("The file has more than " + format_count(MAX_ITEMS) + " build items");

  Resolver resolver(model);
  std::unordered_map<std::string, int> name_uses;
  std::int64_t total_triangles = 0, total_points = 0;
  int k = 0;
  for (const auto& record : model.items) {
    ++k;
    if (record.has_path)
      refuse("Build items in other model files (the Production extension) are not supported");
    // The size is added and compared before build allocates, so repeats can't multiply memory. A
    // mesh of 1,000,000 triangles placed 51 times passes a limit of 50,000,000 at the last
    // placement, before that item is built.
    const Resolver::Size size = resolver.check(record.object_id, 0);
    // Assemblies and repeated items multiply what the file holds: the whole import
    // is held to the triangle limit, and its points to three per allowed triangle.
    total_triangles = saturating_add(total_triangles, size.triangles);
    total_points = saturating_add(total_points, size.points);
    if (total_triangles > MAX_TRIANGLES || total_points > 3 * MAX_TRIANGLES)
      refuse("A mesh has more than 50,000,000 triangles");
    PartPtr resolved = resolver.build(record.object_id);
    if (resolved->triangles.rows() == 0) {
      result.warnings.push_back("Object " + record.object_id + " is empty and was skipped.");
      continue;
    }
    const ObjectRecord& object = resolver.object(record.object_id);
    // Unnamed objects take the file's name and the item's position. k also counts skipped items,
    // so in cube.3mf with an empty first item the second is still "cube 2".
    std::string base =
        object.name.empty() ? path.stem().string() + " " + std::to_string(k) : object.name;
    // Repeats of a name get a number: "Gear", "Gear (2)", "Gear (3)". The count is kept per
    // original name, in build order.
    const int uses = ++name_uses[base];
    std::string item_name = uses == 1 ? base : base + " (" + std::to_string(uses) + ")";

    Matrix4 transform = parse_transform(record.transform);
    // write_3mf reverses the triangles of mirrored items; undo that unless the
    // surface is known to face outward already.
    const bool flip =
        determinant3(transform) < 0.0 && _inside_out(resolved->points, resolved->triangles) != false;
    // In the common case of an unmirrored item with factor 1, the cached part is used as it is and
    // no copy is made.
    if (flip || unit->factor != 1.0) {
      // The resolved part may serve later items too: change a copy.
      auto changed = std::make_shared<Part>(*resolved);
      if (flip) reverse_winding(*changed);
      changed->points *= unit->factor;
      // Only the translation is a length; the 3 by 3 part has no unit. With factor f the result is
      // R(f p) + f t = f (R p + t), so points and shift must be scaled together or the items would
      // drift apart.
      transform.block<3, 1>(0, 3) *= unit->factor;
      resolved = changed;
    }
    const Part& part = *resolved;
    Mesh mesh = mesh_of(part);
    if (part.corners) {
      // Uses the triangles after a possible flip. That fits because reverse_winding moved the
      // corner colours too.
      auto [colors, blended] = vertex_colors(part.triangles, part.points.rows(), *part.corners);
      add_colors(mesh, colors);
      if (blended > 0)
        result.warnings.push_back("'" + item_name +
                                  "' is coloured per triangle; Tovrik keeps one colour per vertex, "
                                  "so " + format_count(blended) +
                                  " vertices on colour borders were blended.");
    }
    // A warning, not a refusal, so that open meshes can be imported and repaired.
    if (!is_closed_and_oriented(part.triangles, part.points.rows()))
      result.warnings.push_back("'" + item_name +
                                "' is not a closed, consistently oriented solid, as 3MF requires; "
                                "check it with Repair.");
    result.items.push_back({item_name, mesh, transform, unit->units});
  }
  // Reached when the build is empty or each of its items was skipped as empty.
  if (result.items.empty()) refuse(name + " has nothing to build");
  for (auto& warning : unit_warnings(result.items)) result.warnings.push_back(std::move(warning));
  return result;
}

// ---- writing --------------------------------------------------------------------

namespace {

// Attribute text: the four markup characters as entities (the ampersand first);
// tab, line feed and carriage return as character references so that readers do
// not fold them into blanks; other control characters, which XML 1.0 cannot hold
// at all, are left out.
std::string escape_attribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default:
        // The cast matters: bytes of UTF-8 sequences are negative where char is signed and would
        // be dropped as control characters without it.
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
  return out;
}

void append_hex(std::string& out, std::uint8_t value) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  out += DIGITS[value >> 4];
  out += DIGITS[value & 15];
}

// Declares the content types by file extension. The two extensions cover the parts write_3mf adds
// next to this one, so a new kind of part needs its own line here.
std::string content_types_xml() {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Types xmlns=\"") + CONTENT_TYPES_NS +
         "\">\n"
         "  <Default Extension=\"rels\" "
         "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
         "  <Default Extension=\"model\" "
         "ContentType=\"application/vnd.ms-package.3dmanufacturing-3dmodel+xml\"/>\n"
         "</Types>\n";
}

// The target must name the entry that write_3mf adds as MODEL_PATH, with a slash in front;
// model_part_name takes the slash off when reading.
std::string relationships_xml() {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships xmlns=\"") +
         RELATIONSHIPS_NS +
         "\">\n"
         "  <Relationship Target=\"/3D/3dmodel.model\" Id=\"rel0\" Type=\"" +
         MODEL_RELATIONSHIP + "\"/>\n</Relationships>\n";
}

// One object of the package, ready to be written.
struct WriteItem {
  // A snapshot independent of the caller's mesh, already in the output unit, with its winding
  // settled and its transform as text.
  std::string name;
  PointArray points;
  TriangleArray triangles;
  std::optional<ColorTable> colors;  // n×3 or n×4
  std::string transform;
};

WriteItem prepare_item(const ThreeMFItem& item, Units units) {
  WriteItem out;
  out.name = item.name;
  Mesh triangulated = empty_mesh();
  if (item.mesh && item.mesh->GetNumberOfCells() > 0) {
    // Splits polygons and strips into triangles, since the writer knows no other cells. An item
    // without cells skips the filter and is refused below for having no triangles.
    vtkNew<vtkTriangleFilter> filter;
    filter->SetInputData(item.mesh);
    filter->Update();
    triangulated = filter->GetOutput();
  }
  out.triangles = faces_of(triangulated);
  if (out.triangles.rows() == 0) refuse("'" + item.name + "' has no triangles");
  const double f = unit_scale(item.units, units);
  const vtkIdType n = triangulated->GetNumberOfPoints();
  out.points.resize(n, 3);
  for (vtkIdType i = 0; i < n; ++i) {
    double p[3];
    triangulated->GetPoint(i, p);
    out.points.row(i) << p[0] * f, p[1] * f, p[2] * f;
  }
  Matrix4 transform = item.transform;
  // Scaled with the same factor as the points, for the reason that holds on reading: the rotation
  // and scale part has no unit, the translation has.
  transform.block<3, 1>(0, 3) *= f;
  out.transform = format_transform(transform);
  // A mirroring transform turns the surface inside out when a reader applies it, so the order is
  // reversed beforehand. read_3mf undoes this for mirrored items. Colours belong to points here
  // and stay where they are.
  if (determinant3(transform) < 0.0) out.triangles.col(0).swap(out.triangles.col(2));
  out.colors = _colors(triangulated, true);
  // If each alpha is 255 the column is dropped and colours are written as RRGGBB. The wrapped
  // expression builds a separate table first, as leftCols is only a view into the table being
  // replaced.
  if (out.colors && out.colors->cols() == 4 && (out.colors->col(3).array() == 255).all())
    out.colors = ColorTable(out.colors->leftCols(3));
  return out;
}

// Appends to one growing string. The colour group holds one colour per vertex in vertex order,
// without merging equal ones, so a colour index is the same number as its vertex index.
void append_object(std::string& model, const WriteItem& item, std::size_t id, std::size_t group) {
  const bool colored = item.colors.has_value();
  if (colored) {
    const ColorTable& colors = *item.colors;
    model += "<m:colorgroup id=\"";
    append_int(model, static_cast<std::int64_t>(group));
    model += "\">";
    for (Eigen::Index i = 0; i < colors.rows(); ++i) {
      model += "<m:color color=\"#";
      for (Eigen::Index c = 0; c < colors.cols(); ++c) append_hex(model, colors(i, c));
      model += "\"/>";
    }
    model += "</m:colorgroup>\n";
  }
  model += "<object id=\"";
  append_int(model, static_cast<std::int64_t>(id));
  model += "\" type=\"model\" name=\"" + escape_attribute(item.name) + "\"";
  std::string group_text = std::to_string(group);
  // The object names the group as a default with colour 0; the triangles below override it with
  // their own references.
  if (colored) model += " pid=\"" + group_text + "\" pindex=\"0\"";
  model += "><mesh><vertices>\n";
  for (Eigen::Index i = 0; i < item.points.rows(); ++i) {
    model += "<vertex x=\"";
    append_g9(model, item.points(i, 0));
    model += "\" y=\"";
    append_g9(model, item.points(i, 1));
    model += "\" z=\"";
    append_g9(model, item.points(i, 2));
    model += "\"/>\n";
  }
  model += "</vertices><triangles>\n";
  for (Eigen::Index t = 0; t < item.triangles.rows(); ++t) {
    for (int k = 0; k < 3; ++k) {
      // Each piece closes the quote of the value before it and opens the next, so the line is
      // well-formed only if the last piece, after the loops, closes the final quote.
      model += k == 0 ? "<triangle v1=\"" : k == 1 ? "\" v2=\"" : "\" v3=\"";
      append_int(model, item.triangles(t, k));
    }
    if (colored) {
      model += "\" pid=\"" + group_text;
      for (int k = 0; k < 3; ++k) {
        model += k == 0 ? "\" p1=\"" : k == 1 ? "\" p2=\"" : "\" p3=\"";
        // The colour index repeats the vertex index because colour i of the group belongs to
        // vertex i.
        append_int(model, item.triangles(t, k));
      }
    }
    model += "\"/>\n";
  }
  model += "</triangles></mesh></object>\n";
}

}  // namespace

// Prepares all items before touching the disk, so an item that can't be stored is refused without
// a folder or file being made. The returned path may differ from the one given and is the one to
// show to the user.
fs::path write_3mf(const fs::path& path, const std::vector<ThreeMFItem>& items, Units units) {
  if (items.empty()) refuse("There is nothing to export");
  fs::path target = path;
  std::string suffix = path.extension().string();
  std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The ending is added, not exchanged: "part.stl" becomes "part.stl.3mf", while "PART.3MF" is
  // kept as it is thanks to the lower-case comparison.
  if (suffix != ".3mf") target += ".3mf";

  std::vector<WriteItem> prepared;
  prepared.reserve(items.size());
  std::size_t bytes = 0;
  for (const auto& item : items) {
    prepared.push_back(prepare_item(item, units));
    // Room for the longest rows, so that the text is never copied while it grows.
    const WriteItem& last = prepared.back();
    const std::size_t color_bytes = last.colors ? 28 : 0;
    // The 80 bytes cover a vertex row: 25 of markup and three numbers of up to 16 make 73. A
    // colour takes 17 bytes of markup, 8 digits and 3 to close, which is the 28. An estimate that
    // falls short costs time only, since the string can still grow.
    bytes += (80 + color_bytes) * static_cast<std::size_t>(last.points.rows()) +
             (60 + 2 * color_bytes) * static_cast<std::size_t>(last.triangles.rows());
  }

  const std::size_t n = prepared.size();
  std::string model;
  model.reserve(bytes + 1024);
  model += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  model += "<model unit=\"" + TO_3MF(units) + "\" xml:lang=\"en-US\" xmlns=\"" + CORE_NS +
           "\" xmlns:m=\"" + MATERIAL_NS + "\">\n";
  model += "<metadata name=\"Application\">Tovrik</metadata>\n";
  model += "<resources>\n";
  // Objects and colour groups share one id space. With n = 3 the objects are 1 to 3 and the groups
  // 4 to 6; an uncoloured item leaves its group number unused.
  for (std::size_t i = 1; i <= n; ++i) append_object(model, prepared[i - 1], i, n + i);
  model += "</resources>\n<build>\n";
  for (std::size_t i = 1; i <= n; ++i)
    model += "<item objectid=\"" + std::to_string(i) + "\" transform=\"" +
             prepared[i - 1].transform + "\"/>\n";
  model += "</build>\n</model>\n";
  // The text now holds everything, so the point, triangle and colour tables are released before
  // compression starts.
  prepared.clear();

  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  atomic_write(target, [&](std::ostream& out) {
    ZipWriter zip(out);
    // Level 4 compresses model text about eightfold, within 2 % of the smallest
    // setting, in a tenth of its time.
    zip.set_deflate_level(4);
    zip.add("[Content_Types].xml", content_types_xml(), ZipMethod::DEFLATED);
    zip.add("_rels/.rels", relationships_xml(), ZipMethod::DEFLATED);
    zip.add(MODEL_PATH, std::move(model), ZipMethod::DEFLATED);
    // Must happen inside the callback, while the stream the writer holds a reference to is still
    // open for output.
    zip.close();
  });
  return target;
}

}  // namespace tovrik
