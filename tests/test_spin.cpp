/*
 * Checks how numbers are written, read and rounded for number fields, plus the mark on a primary
 * button. The SpinBox tests go both ways, value to text and text to value, while the tables run
 * fit_decimals and round_default over ordinary, zero, negative and non-finite input. Each test
 * builds its own widgets; the state they share is the default QLocale, which the first test
 * changes and puts back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <QLineEdit>
#include <QTest>

#include "support/qt_app.h"
#include "tovrik/buttons.h"
#include "tovrik/spin.h"

using namespace tovrik;

TOVRIK_QT_TEST_APPLICATION();

namespace {
constexpr double INF = std::numeric_limits<double>::infinity();
}

TEST(SpinBox, WritesTheCLocaleWithoutTrailingZeros) {
  // Set before the box exists, because a widget takes up the default locale when it is built.
  // German writes a decimal comma, so the points expected below show that the box ignores the
  // default.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  SpinBox box;
  box.setRange(-1e6, 1e6);
  box.setDecimals(3);
  EXPECT_EQ(box.locale(), NUMBERS);
  struct Case {
    double value;
    const char* text;
  };
  // At 3 decimals -0.0001 rounds to zero and must lose its sign too: "0", not "-0".
  for (const Case& c : {Case{1.0, "1"}, Case{2.5, "2.5"}, Case{1234.5, "1234.5"},
                        Case{-0.0001, "0"}, Case{1.25, "1.25"}, Case{-3.1, "-3.1"}, Case{100, "100"}})
    EXPECT_EQ(box.textFromValue(c.value).toStdString(), c.text) << c.value;
  QLocale::setDefault(NUMBERS);
}

TEST(SpinBox, ReadsACommaAsTheDecimalPoint) {
  SpinBox box;
  box.setRange(0, 10000);
  box.setDecimals(3);
  EXPECT_DOUBLE_EQ(box.valueFromText("2,5"), 2.5);
  // A comma is not a thousands separator: the range would admit 1000, but the text reads as 1.
  EXPECT_DOUBLE_EQ(box.valueFromText("1,000"), 1.0);
  QString text = "2,5";
  int position = 3;
  EXPECT_NE(box.validate(text, position), QValidator::Invalid);
  EXPECT_EQ(text, "2.5");

  // Typed into the field, the comma turns into a point.
  box.show();
  QLineEdit* edit = box.findChild<QLineEdit*>();
  ASSERT_NE(edit, nullptr);
  edit->selectAll();
  QTest::keyClicks(edit, "2,5");
  EXPECT_EQ(edit->text(), "2.5");
  box.interpretText();
  EXPECT_DOUBLE_EQ(box.value(), 2.5);
}

TEST(FitDecimals, Table) {
  struct Case {
    double typical;
    int decimals;
  };
  // The positive finite rows fit 2 - floor(log10(typical)) held between 3 and 12: 0.05 gives 2 + 2
  // = 4, and 1e-15 would give 17 but stops at 12. Zero, negative and non-finite values get 3.
  const Case cases[] = {{5, 3},    {0.5, 3},   {0.05, 4},    {1e-9, 11},   {1e-12, 12},
                        {1e-15, 12}, {0, 3},   {-1, 3},      {INF, 3},     {NAN, 3},
                        {1234, 3}};
  for (const auto& c : cases) {
    QDoubleSpinBox box;
    fit_decimals(&box, c.typical);
    EXPECT_EQ(box.decimals(), c.decimals) << c.typical;
  }
  QDoubleSpinBox positive;
  fit_decimals(&positive, 0.05, true);
  // With the third argument true, the minimum is one unit of the last decimal: 4 decimals give
  // 0.0001.
  EXPECT_DOUBLE_EQ(positive.minimum(), 0.0001);
  QDoubleSpinBox fallback;
  fit_decimals(&fallback, NAN, true);
  EXPECT_DOUBLE_EQ(fallback.minimum(), 0.001);
}

TEST(RoundDefault, Table) {
  struct Case {
    double value;
    int digits;
    double rounded;
  };
  // Digits are significant ones, so 12345 keeps 12 and 9.96 carries over to 10. 0.25 is exact in
  // binary, a true tie, and goes to the even digit, 0.2.
  const Case cases[] = {{3.14159, 2, 3.1}, {0.0456, 2, 0.046}, {9.96, 2, 10},   {12345, 2, 12000},
                        {3.14159, 3, 3.14}, {0.999999, 4, 1},  {2.771, 2, 2.8}, {0.25, 1, 0.2},
                        {0.35, 1, 0.3}};  // 0.35 is just below 0.35 in binary
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(round_default(c.value, c.digits), c.rounded) << c.value;
  EXPECT_EQ(round_default(0), 0);
  EXPECT_EQ(round_default(-2), -2);
  EXPECT_EQ(round_default(INF), INF);
  EXPECT_TRUE(std::isnan(round_default(NAN)));
}

TEST(Primary, MarksAndReturnsTheButton) {
  QPushButton button("Apply");
  EXPECT_EQ(primary(&button), &button);
  EXPECT_TRUE(button.property("primary").toBool());
}
