/*
 * Pins the text that the number formatters produce and the values that the parser accepts. Several
 * tests walk a table of inputs and compare exact strings; the general notation is compared with
 * printf's %g instead. The locale test changes process-wide state, so it saves the numeric locale
 * first and puts it back at the end.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

#include "tovrik/numbers.h"

using namespace tovrik;

TEST(Numbers, Counts) {
  struct Case {
    std::int64_t value;
    const char* text;
  } cases[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {12345, "12,345"}, {1234567, "1,234,567"},
               {-1000, "-1,000"}, {-999, "-999"}};
  for (const auto& c : cases) EXPECT_EQ(format_count(c.value), c.text) << c.value;
}

TEST(Numbers, GeneralNotationMatchesPrintfG) {
  const double values[] = {0.0, 0.5, 12.3, 1234.5, 0.0001, 0.00012345, 0.00001234, 2.771, 99999.0,
                           1e20, -0.75, 1.0 / 3.0, 100.0, 1e-300};
  for (int digits : {3, 4, 6}) {
    for (double v : values) {
      char expected[64];
      std::snprintf(expected, sizeof expected, "%.*g", digits, v);
      EXPECT_EQ(format_general(v, digits), expected) << v << " digits " << digits;
    }
  }
  // With three digits, exponent 3 reaches the precision, which is where %g changes to exponent
  // form; 0.001234 below has exponent -3 and stays plain.
  EXPECT_EQ(format_g3(1234.0), "1.23e+03");
  EXPECT_EQ(format_g4(0.001234), "0.001234");
  EXPECT_EQ(format_general(std::nan(""), 3), "nan");
}

TEST(Numbers, GeneralWithThousands) {
  EXPECT_EQ(format_general(1234.6, 4, true), "1,235");
  EXPECT_EQ(format_general(12.35, 4, true), "12.35");
  // 12345 has exponent 4, which is not below the four digits, so no separators apply; the tie
  // 1.2345 goes to the even 1.234.
  EXPECT_EQ(format_general(12345.0, 4, true), "1.234e+04");
  EXPECT_EQ(format_general(-9876.0, 4, true), "-9,876");
  EXPECT_EQ(format_general(123456.0, 6, true), "123,456");
}

TEST(Numbers, IndependentOfTheProcessLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because a later setlocale call may overwrite the string behind the returned pointer.
  std::string saved = previous ? previous : "C";
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no German locale installed";
  EXPECT_EQ(format_g4(1.5), "1.5");
  // 2.25 is exact in binary, so this is a true tie and goes to the even digit: 2.2, not 2.3.
  EXPECT_EQ(format_fixed(2.25, 1), "2.2");
  EXPECT_EQ(parse_double("3.75"), 3.75);
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(Numbers, ParseAndFixed) {
  EXPECT_EQ(parse_double(" 1.5 "), 1.5);
  EXPECT_EQ(parse_double("+2"), 2.0);
  EXPECT_EQ(parse_double("-1e3"), -1000.0);
  EXPECT_FALSE(parse_double("1,5").has_value());
  EXPECT_FALSE(parse_double("").has_value());
  EXPECT_FALSE(parse_double("abc").has_value());
  EXPECT_EQ(format_fixed(0.125, 2), "0.12");
  EXPECT_EQ(format_fixed(3.0, 0), "3");
  EXPECT_EQ(*parse_double(format_roundtrip(0.1 + 0.2)), 0.1 + 0.2);
}

TEST(Numbers, PlainNotationNeverWritesAnExponent) {
  struct Case {
    double value;
    int digits;
    const char* text;
  } cases[] = {
      {0.0, 3, "0"},           {-0.0, 3, "0"},          {12.5, 3, "12.5"},         {0.25, 3, "0.25"},
      {999.4, 3, "999"},       {1003.4, 3, "1,003"},    {1234.0, 3, "1,234"},      {1234.6, 4, "1,235"},
      {12345.0, 4, "12,345"},  {3.922125e6, 4, "3,922,125"}, {-98765.4, 3, "-98,765"}, {1e20, 3, "100,000,000,000,000,000,000"},
      {0.0001, 3, "0.0001"},   {5.74e-05, 3, "0.0000574"}, {0.00001234, 4, "0.00001234"}, {1e-05, 3, "0.00001"},
      {-2.5e-06, 3, "-0.0000025"}, {9.996e-05, 3, "0.0001"}, {123.0, 2, "123"},   {0.00076, 2, "0.00076"},
  };
  // The digit count never shortens the whole part: 12345 with 4 digits stays 12,345. Fractions are
  // rounded to it, so 9.996e-05 with 3 digits becomes 0.0001 with its trailing zeros dropped.
  for (const Case& c : cases) EXPECT_EQ(format_plain(c.value, c.digits), c.text) << c.value << " digits " << c.digits;
  EXPECT_EQ(format_plain(std::nan(""), 3), "nan");
  EXPECT_EQ(format_plain(-HUGE_VAL, 3), "-inf");
}

TEST(Numbers, LengthsTakeASmallerMetricStepWhenTiny) {
  struct Case {
    double value;
    const char* unit;
    int digits;
    int power;
    const char* text;
  } cases[] = {
      // Ordinary lengths keep the object's unit, with thousands separators.
      {12.5, "mm", 3, 1, "12.5 mm"},
      {1003.4, "mm", 3, 1, "1,003 mm"},
      {0.0574, "mm", 3, 1, "0.0574 mm"},
      {0.01, "mm", 3, 1, "0.01 mm"},
      {0, "mm", 3, 1, "0 mm"},
      // Under a hundredth of the unit: the next smaller metric step.
      {0.004, "mm", 3, 1, "4 µm"},
      {0.00999, "mm", 3, 1, "9.99 µm"},
      {-0.0025, "mm", 3, 1, "-2.5 µm"},
      {5.74e-05, "m", 3, 1, "0.0574 mm"},
      {5.74e-08, "m", 3, 1, "0.0574 µm"},
      {0.0057, "m", 3, 1, "5.7 mm"},
      {0.005, "cm", 3, 1, "0.05 mm"},
      {2e-06, "cm", 3, 1, "0.02 µm"},
      {7.6e-07, "m", 2, 1, "0.76 µm"},
      {0.0007416, "m", 4, 1, "0.7416 mm"},
      // Inches stay inches; plain decimals instead of an exponent.
      {0.00012, "in", 3, 1, "0.00012 in"},
      {2500.0, "in", 3, 1, "2,500 in"},
      // Areas and volumes never change step.
      {3.922125e6, "mm", 4, 3, "3,922,125 mm³"},
      {0.0004, "mm", 3, 2, "0.0004 mm²"},
      {1e-7, "mm", 3, 3, "0.0000001 mm³"},
      // No unit: the number alone.
      {0.00076, "", 2, 1, "0.00076"},
  };
  // The step repeats until the value reaches a hundredth: 5.74e-08 m is 5.74e-05 mm, still too
  // small, so it becomes 0.0574 µm. Exactly 0.01 mm stays in millimetres, and so does 0.
  for (const Case& c : cases)
    EXPECT_EQ(format_length(c.value, c.unit, c.digits, c.power), c.text) << c.value << " " << c.unit;
}
