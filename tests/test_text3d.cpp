#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "tovrik/text3d.h"

using namespace tovrik;
using tovrik::testing::closed_and_consistent;
using tovrik::testing::signed_volume;
using tovrik::testing::bounds_of;
using Bounds = std::array<double, 6>;

namespace {
void expect_refused(const TextSettings& settings, const char* message) {
  try {
    make_text(settings);
    FAIL() << settings.text;
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), message);
  }
}
}  // namespace

TEST(Text3d, TovrikIsClosedAndOutwardInEveryFont) {
  for (const FontFamily& font : FONTS) {
    for (bool bold : {false, true}) {
      SCOPED_TRACE(std::string(font.key) + (bold ? " bold" : " regular"));
      Mesh mesh = make_text({"Tovrik", 10, 2, font.key, bold});
      EXPECT_GT(mesh->GetNumberOfCells(), 100);
      EXPECT_TRUE(closed_and_consistent(mesh));
      EXPECT_GT(signed_volume(mesh), 0);
      const auto b = bounds_of(mesh);
      EXPECT_NEAR(b[0] + b[1], 0, 1e-9);
      EXPECT_NEAR(b[2] + b[3], 0, 1e-9);
      EXPECT_NEAR(b[4], 0, 1e-12);
      EXPECT_NEAR(b[5], 2, 1e-12);
      EXPECT_GT(b[1] - b[0], 30);  // six letters read along X
    }
  }
}

TEST(Text3d, TouchingGlyphsStayClosed) {
  // Neighbouring glyphs whose outlines meet at points once gave edges of four faces.
  for (const FontFamily& font : FONTS) {
    for (const char* text : {"@#&%$!?()[]{}<>/\\|~^*+=-_.,;:'\"", "€£¥©®°±µ¶§", "/\\/\\ VA ff"}) {
      SCOPED_TRACE(std::string(font.key) + " " + text);
      for (bool bold : {false, true}) {
        Mesh mesh = make_text({text, 10, 2, font.key, bold});
        EXPECT_TRUE(closed_and_consistent(mesh));
        EXPECT_GT(signed_volume(mesh), 0);
      }
    }
  }
}

TEST(Text3d, LetterHeightIsTheCapHeight) {
  Mesh h = make_text({"H", 10, 2});
  const auto b = bounds_of(h);
  EXPECT_NEAR(b[3] - b[2], 10, 1e-9);
  // Six rectangles' worth of H: the solid fills its outline.
  EXPECT_TRUE(closed_and_consistent(h));
  // The counter of an "O" stays open: its volume is well below that of its box.
  Mesh o = make_text({"O", 10, 1, "mono", false});
  const auto ob = bounds_of(o);
  EXPECT_TRUE(closed_and_consistent(o));
  EXPECT_LT(signed_volume(o), 0.6 * (ob[1] - ob[0]) * (ob[3] - ob[2]));
}

TEST(Text3d, LinesStackDownwards) {
  const auto one = bounds_of(make_text({"AB", 10, 2}));
  const auto two = bounds_of(make_text({"AB\nCD", 10, 2}));
  const auto gap = bounds_of(make_text({"AB\r\n\nCD", 10, 2}));
  // The second line's baseline lies 15 below the first, the third's 30.
  const double h_one = one[3] - one[2];
  EXPECT_NEAR((two[3] - two[2]) - h_one, 15, 0.5);
  EXPECT_NEAR((gap[3] - gap[2]) - h_one, 30, 0.5);
}

TEST(Text3d, UnknownFontFallsBackToSans) {
  Mesh sans = make_text({"Tovrik", 10, 2, "sans", true});
  Mesh other = make_text({"Tovrik", 10, 2, "gothic", true});
  EXPECT_EQ(sans->GetNumberOfCells(), other->GetNumberOfCells());
  EXPECT_EQ(bounds_of(sans), bounds_of(other));
}

TEST(Text3d, Refusals) {
  expect_refused({"", 10, 2}, "Type some text first");
  expect_refused({" \t\n  ", 10, 2}, "Type some text first");
  expect_refused({"A", 0, 2}, "The letter height and depth must be larger than zero");
  expect_refused({"A", 10, -1}, "The letter height and depth must be larger than zero");
  // A zero-width space has no outline in any of the fonts.
  expect_refused({"\u200B", 10, 2}, "These characters have no outline to make solid");
}

TEST(Text3d, Names) {
  EXPECT_EQ(text_name({"  Hello\nWorld"}), "Text “Hello”");
  EXPECT_EQ(text_name({"abcdefghijklmnopqrstuvw xyz1234"}), "Text “abcdefghijklmnopqrstuvw…”");
  EXPECT_EQ(text_name({"Länge über 24 Zeichen ÄÖÜ ist"}), "Text “Länge über 24 Zeichen ÄÖ…”");
  EXPECT_EQ(text_name({"   "}), "Text “”");
}
