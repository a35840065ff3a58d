#pragma once
// The number field of every panel and dialog, and the rules that size it.
//
// Numbers are written and read in the C locale whatever the user's locale: a point
// as the decimal sign and no thousands separators. A typed comma is a decimal point.
#include <QDoubleSpinBox>
#include <QLocale>

namespace tovrik {

// The bounds of the number of decimals fit_decimals gives a field.
inline constexpr int MIN_DECIMALS = 3;
inline constexpr int MAX_DECIMALS = 12;

// Qt's C locale, the default locale of the application and of every SpinBox.
inline const QLocale NUMBERS{QLocale::C};

class SpinBox : public QDoubleSpinBox {
  Q_OBJECT

 public:
  explicit SpinBox(QWidget* parent = nullptr);

  // The value with the field's decimals, trailing zeros and point dropped, never "-0".
  QString textFromValue(double value) const override;
  // Both read every comma as a decimal point.
  double valueFromText(const QString& text) const override;
  QValidator::State validate(QString& text, int& position) const override;
};

// The value rounded to `digits` significant digits (ties to even on the exact
// decimal value); 0, negative and non-finite values are returned unchanged.
double round_default(double value, int digits = 2);

// Gives the field enough decimals to show `typical` with about three significant
// digits (3 to 12); with positive the minimum becomes one unit of the last decimal.
// Call before setting the value: Qt rounds a value to the decimals it has then.
void fit_decimals(QDoubleSpinBox* field, double typical, bool positive = false);

}  // namespace tovrik
