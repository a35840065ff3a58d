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
  EXPECT_EQ(format_g3(1234.0), "1.23e+03");
  EXPECT_EQ(format_g4(0.001234), "0.001234");
  EXPECT_EQ(format_general(std::nan(""), 3), "nan");
}

TEST(Numbers, GeneralWithThousands) {
  EXPECT_EQ(format_general(1234.6, 4, true), "1,235");
  EXPECT_EQ(format_general(12.35, 4, true), "12.35");
  EXPECT_EQ(format_general(12345.0, 4, true), "1.234e+04");
  EXPECT_EQ(format_general(-9876.0, 4, true), "-9,876");
  EXPECT_EQ(format_general(123456.0, 6, true), "123,456");
}

TEST(Numbers, IndependentOfTheProcessLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  std::string saved = previous ? previous : "C";
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no German locale installed";
  EXPECT_EQ(format_g4(1.5), "1.5");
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
