/*
 * Turns text into an extruded solid and builds a display name for it. make_text decodes the bytes
 * to code points, has fontconfig locate a font file, walks each line's glyphs through FreeType
 * into flattened contours, unites them in Clipper's integer plane, then scales, extrudes and
 * centres the result. Coordinates stay in font units until the union is done, and the scale comes
 * from the measured height of the letter H. Font objects live for one call, so nothing is kept
 * between calls. Unusable settings, fonts or characters end in an exception.
 */
#include "tovrik/text3d.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <polyclipping/clipper.hpp>

#include "tovrik/triangulate.h"

namespace tovrik {

namespace {
// Outline coordinates in font units are multiplied by this before the union, so the
// flattened curves keep sub-unit detail in Clipper's integer plane.
constexpr double GRID = 64.0;

// ---- text as code points ------------------------------------------------------

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The top bits of the lead byte give the count of continuation bytes; −1 marks a byte that
    // cannot begin a sequence, such as a stray 0x80.
    int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
    // Rejects a sequence cut off by the end of the text before its bytes are read below.
    if (extra < 0 || i + extra >= text.size() + (extra == 0 ? 1 : 0)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // Keeps the payload bits of the lead byte. For E2 82 AC, extra is 2 and the mask 0x0F leaves
    // 2; two shifts by 6 then add 0x02 and 0x2C, giving U+20AC.
    char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    bool valid = true;
    for (int k = 1; k <= extra; ++k) {
      const unsigned char d = static_cast<unsigned char>(text[i + k]);
      if ((d >> 6) != 0x2) valid = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // One byte is consumed, not the whole sequence, so good characters after a broken lead
    // survive: E2 'A' 'B' decodes to U+FFFD, A, B.
    if (!valid) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t cp : text) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Includes every character that is_line_break accepts, so strip also removes leading and trailing
// line breaks.
bool is_blank(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 ||
         c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// The result is a view into the caller's string, which must outlive it.
std::u32string_view strip(std::u32string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_line_break(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) || c == 0x85 ||
         c == 0x2028 || c == 0x2029;
}

// Lines split at every kind of line break, a carriage return and line feed together
// counting as one; a break at the very end opens no further line.
std::vector<std::u32string> split_lines(const std::u32string& text) {
  // "A\r\n\nB" gives "A", "" and "B". The empty middle line is kept because make_text derives the
  // vertical position from the line's index.
  std::vector<std::u32string> lines;
  std::u32string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (!is_line_break(c)) {
      line.push_back(c);
      continue;
    }
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    lines.push_back(std::move(line));
    // A moved-from string has unspecified content, so it is cleared before the next line is
    // collected.
    line.clear();
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// ---- the font facility --------------------------------------------------------

using Outline = std::vector<std::vector<Point2>>;

struct FreeTypeLibrary {
  FT_Library library = nullptr;
  FreeTypeLibrary() {
    if (FT_Init_FreeType(&library)) throw std::runtime_error("The font engine could not be started");
  }
  ~FreeTypeLibrary() { FT_Done_FreeType(library); }
  FreeTypeLibrary(const FreeTypeLibrary&) = delete;
  FreeTypeLibrary& operator=(const FreeTypeLibrary&) = delete;
};

// The face belongs to the library it was opened from and must be destroyed first; make_text
// ensures this by declaring it after the library.
struct FontFace {
  FT_Face face = nullptr;
  FontFace(FT_Library library, const std::string& path) {
    if (FT_New_Face(library, path.c_str(), 0, &face))
      throw std::runtime_error("The font file " + path + " could not be read");
  }
  ~FontFace() { FT_Done_Face(face); }
  FontFace(const FontFace&) = delete;
  FontFace& operator=(const FontFace&) = delete;
};

// The file of the family in upright normal-width style, found by fontconfig. A match
// of another family (fontconfig substitutes freely) is refused.
std::string font_file(const std::string& family, bool bold) {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) throw std::runtime_error("The font configuration could not be loaded");
  std::unique_ptr<FcConfig, void (*)(FcConfig*)> config_owner(config, FcConfigDestroy);
  FcPattern* pattern = FcPatternCreate();
  std::unique_ptr<FcPattern, void (*)(FcPattern*)> pattern_owner(pattern, FcPatternDestroy);
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
  FcPatternAddInteger(pattern, FC_WIDTH, FC_WIDTH_NORMAL);
  FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
  // FcFontMatch expects both substitutions to have been applied to the pattern beforehand.
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pattern, &result);
  if (!match) throw std::runtime_error("The font " + family + " is not installed");
  std::unique_ptr<FcPattern, void (*)(FcPattern*)> match_owner(match, FcPatternDestroy);
  FcChar8* found_family = nullptr;
  FcChar8* file = nullptr;
  // The strings obtained here belong to the match pattern. The family is compared exactly,
  // including case, and the path is copied into the returned string before the owners release the
  // patterns and the configuration.
  if (FcPatternGetString(match, FC_FAMILY, 0, &found_family) != FcResultMatch ||
      FcPatternGetString(match, FC_FILE, 0, &file) != FcResultMatch ||
      family != reinterpret_cast<const char*>(found_family))
    throw std::runtime_error("The font " + family + " is not installed");
  return reinterpret_cast<const char*>(file);
}

// Collects the contours of one glyph, curves flattened, offset by the pen position.
struct OutlineSink {
  Outline* contours;
  Point2 pen;
  // The previous point without the pen offset, unlike the stored vertices, because the curve
  // formulas work in the glyph's own coordinates.
  Point2 last;
  double tolerance;  // the largest allowed distance of a chord from its curve

  void move_to(const Point2& p) {
    contours->emplace_back();
    add(p);
  }
  void add(const Point2& p) {
    contours->back().push_back(p + pen);
    last = p;
  }
  // Splitting a curve into n equal parameter steps shrinks the chord error by n², hence the square
  // root. With a tolerance of 0.5 and a deviation of 40, √80 ≈ 8.94 gives 9 steps. The cap of 64
  // takes precedence over the tolerance on very large curves.
  int steps(double deviation) const {
    return std::clamp(static_cast<int>(std::ceil(std::sqrt(deviation / tolerance))), 1, 64);
  }
  void conic(const Point2& c, const Point2& to) {
    // A copy is needed, since add overwrites last while the curve is still being evaluated.
    const Point2 from = last;
    // A quarter of this second difference is the largest distance between a quadratic curve and
    // its single chord.
    const int n = steps((from - 2 * c + to).norm() / 4);
    // Starts at 1 because the start point is already in the contour; the final step, t = 1, lands
    // on the end point.
    for (int i = 1; i <= n; ++i) {
      const double t = double(i) / n, u = 1 - t;
      add(u * u * from + 2 * u * t * c + t * t * to);
    }
  }
  void cubic(const Point2& c1, const Point2& c2, const Point2& to) {
    const Point2 from = last;
    // An upper bound, not the exact deviation: a cubic's second derivative is at most 6 times the
    // larger second difference, and the chord error is at most an eighth of that derivative.
    const double deviation =
        std::max((from - 2 * c1 + c2).norm(), (c1 - 2 * c2 + to).norm()) * 0.75;
    const int n = steps(deviation);
    for (int i = 1; i <= n; ++i) {
      const double t = double(i) / n, u = 1 - t;
      add(u * u * u * from + 3 * u * u * t * c1 + 3 * u * t * t * c2 + t * t * t * to);
    }
  }
};

Point2 vec(const FT_Vector* v) { return {static_cast<double>(v->x), static_cast<double>(v->y)}; }

// The outline of one line of text at font size 1 em, in font units, starting at the
// origin and reading along +X with Y up: closed polygons, curves flattened. Glyphs
// the font lacks are skipped.
Outline line_outline(FT_Face face, const std::u32string& line) {
  Outline contours;
  // Zero initialisation leaves FreeType's shift and delta at 0, so coordinates arrive unchanged.
  // The callbacks return 0 because any other value stops the decomposition.
  FT_Outline_Funcs funcs{};
  funcs.move_to = [](const FT_Vector* to, void* user) {
    static_cast<OutlineSink*>(user)->move_to(vec(to));
    return 0;
  };
  funcs.line_to = [](const FT_Vector* to, void* user) {
    static_cast<OutlineSink*>(user)->add(vec(to));
    return 0;
  };
  funcs.conic_to = [](const FT_Vector* c, const FT_Vector* to, void* user) {
    static_cast<OutlineSink*>(user)->conic(vec(c), vec(to));
    return 0;
  };
  funcs.cubic_to = [](const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    static_cast<OutlineSink*>(user)->cubic(vec(c1), vec(c2), vec(to));
    return 0;
  };
  OutlineSink sink{&contours, Point2::Zero(), Point2::Zero(), face->units_per_EM * 5e-4};
  double pen_x = 0.0;
  FT_UInt previous = 0;
  const bool kerning = FT_HAS_KERNING(face);
  for (char32_t c : line) {
    const FT_UInt glyph = FT_Get_Char_Index(face, c);
    // Glyph index 0 means the font lacks the character, so no kerning is applied on either side of
    // one.
    if (kerning && previous && glyph) {
      FT_Vector delta{};
      if (!FT_Get_Kerning(face, previous, glyph, FT_KERNING_UNSCALED, &delta)) pen_x += delta.x;
    }
    if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING))
      continue;
    // A missing character draws nothing, but the advance of the font's placeholder glyph is still
    // added below, leaving a gap. A space likewise only moves the pen.
    if (glyph && face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
      sink.pen = {pen_x, 0.0};
      FT_Outline_Decompose(&face->glyph->outline, &funcs, &sink);
    }
    pen_x += static_cast<double>(face->glyph->advance.x);
    previous = glyph;
  }
  return contours;
}

// Drops a repeated closing vertex and keeps contours of three vertices or more.
void tidy(Outline& contours) {
  Outline kept;
  for (auto& ring : contours) {
    if (ring.size() >= 2) {
      const Point2& first = ring.front();
      const Point2& last = ring.back();
      bool same = true;
      for (int k = 0; k < 2; ++k)
        same = same && std::abs(last[k] - first[k]) <= 1e-8 + 1e-5 * std::abs(first[k]);
      if (same) ring.pop_back();
    }
    if (ring.size() >= 3) kept.push_back(std::move(ring));
  }
  contours = std::move(kept);
}
}  // namespace

Mesh make_text(const TextSettings& settings) {
  const std::u32string text = decode_utf8(settings.text);
  if (strip(text).empty()) throw std::invalid_argument("Type some text first");
  // Written as !(x > 0) so that NaN is refused too.
  if (!(settings.height > 0) || !(settings.depth > 0) || !std::isfinite(settings.height) ||
      !std::isfinite(settings.depth))
    throw std::invalid_argument("The letter height and depth must be larger than zero");

  std::string family = FONTS[0].family;
  for (const FontFamily& font : FONTS)
    if (settings.font == font.key) family = font.family;
  FreeTypeLibrary library;
  FontFace font(library.library, font_file(family, settings.bold));

  // Measured without tidy, as a repeated closing vertex cannot change the extremes. If H has no
  // outline, low stays above high and the check below throws.
  Outline h = line_outline(font.face, U"H");
  double low = INFINITY, high = -INFINITY;
  for (const auto& ring : h)
    for (const Point2& p : ring) low = std::min(low, p.y()), high = std::max(high, p.y());
  if (!(high > low)) throw std::runtime_error("The font " + family + " has no letter H to measure");
  const double cap_height = high - low;  // in font units
  const double scale = settings.height / cap_height;

  // All lines in font units on the integer grid; line k lies k × spacing lower.
  ClipperLib::Paths paths;
  const std::vector<std::u32string> lines = split_lines(text);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    // A blank line adds no contours but still uses up its index k, so the lines after it keep
    // their distance.
    if (strip(lines[k]).empty()) continue;
    Outline contours = line_outline(font.face, lines[k]);
    tidy(contours);
    const double down = static_cast<double>(k) * LINE_SPACING * cap_height;
    for (const auto& ring : contours) {
      ClipperLib::Path path;
      path.reserve(ring.size());
      for (const Point2& p : ring)
        path.emplace_back(static_cast<ClipperLib::cInt>(std::llround(p.x() * GRID)),
                          static_cast<ClipperLib::cInt>(std::llround((p.y() - down) * GRID)));
      paths.push_back(std::move(path));
    }
  }
  if (paths.empty()) throw std::invalid_argument("These characters have no outline to make solid");

  // One region with the non-zero rule: overlapping contours merge, counters stay open.
  ClipperLib::Clipper clipper;
  // Asks for polygons that do not touch themselves at a vertex; extruded, such a point would
  // become an upright edge shared by four walls.
  clipper.StrictlySimple(true);
  clipper.AddPaths(paths, ClipperLib::ptSubject, true);
  ClipperLib::Paths region;
  // Winding numbers add up: an outer contour with an oppositely wound counter gives 0, a hole,
  // while two overlapping strokes give 2, still filled.
  clipper.Execute(ClipperLib::ctUnion, region, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
  Polygons rings;
  for (const auto& path : region) {
    if (path.size() < 3) continue;
    Ring ring;
    ring.reserve(path.size());
    for (const auto& p : path) ring.emplace_back(p.X / GRID * scale, p.Y / GRID * scale);
    rings.push_back(std::move(ring));
  }
  // Checked again because contours without area can vanish in the union.
  if (rings.empty()) throw std::invalid_argument("These characters have no outline to make solid");

  MeshBuffers solid = extrude(rings, settings.depth);
  // Centres the bounding box rather than the centroid: X from 0 to 30 shifts by 15. Z is left as
  // extruded.
  const Eigen::RowVector3d lo = solid.points.colwise().minCoeff();
  const Eigen::RowVector3d hi = solid.points.colwise().maxCoeff();
  solid.points.col(0).array() -= (lo.x() + hi.x()) / 2;
  solid.points.col(1).array() -= (lo.y() + hi.y()) / 2;
  return mesh_from_buffers(solid);
}

std::string text_name(const TextSettings& settings) {
  const std::u32string text = decode_utf8(settings.text);
  // The views below point into text, which therefore stays alive to the end. Stripping first makes
  // the name come from the first line that is not blank.
  const std::u32string_view all = strip(text);
  std::size_t end = 0;
  while (end < all.size() && !is_line_break(all[end])) ++end;
  std::u32string_view line = strip(all.substr(0, end));
  std::string name;
  // Counts code points rather than bytes, so the cut cannot split an encoded character. Blanks
  // exposed at the cut are dropped before the ellipsis is added.
  if (line.size() > 24) {
    std::u32string_view cut = line.substr(0, 24);
    while (!cut.empty() && is_blank(cut.back())) cut.remove_suffix(1);
    name = encode_utf8(cut) + "…";
  } else {
    name = encode_utf8(line);
  }
  return "Text “" + name + "”";
}

}  // namespace tovrik
