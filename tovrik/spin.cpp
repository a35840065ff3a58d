/*
 * Formats, parses and checks the numbers of a spin box, and picks how many decimals a field gets.
 * Parsing and checking both pass through with_points, so a text the check accepts is read the same
 * way.
 */
#include "tovrik/spin.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "tovrik/numbers.h"

namespace tovrik {

namespace {

QString with_points(QString text) {
  text.replace(QLatin1Char(','), QLatin1Char('.'));
  return text;
}

}  // namespace

SpinBox::SpinBox(QWidget* parent) : QDoubleSpinBox(parent) { setLocale(NUMBERS); }

QString SpinBox::textFromValue(double value) const {
  std::string text = format_fixed(value, decimals());
  // Only a text with a point is trimmed, so 100 without decimals keeps its zeros.
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  if (text == "-0") text = "0";
  return QString::fromStdString(text);
}

double SpinBox::valueFromText(const QString& text) const {
  return QDoubleSpinBox::valueFromText(with_points(text));
}

QValidator::State SpinBox::validate(QString& text, int& position) const {
  // The text is replaced in the caller's string, one character for another, so the cursor position
  // still fits.
  text = with_points(text);
  return QDoubleSpinBox::validate(text, position);
}

double round_default(double value, int digits) {
  if (!std::isfinite(value) || value <= 0 || digits < 1) return value;
  // Scientific notation with digits − 1 decimals is correctly rounded from the
  // exact binary value, ties to even, which is the rounding asked for.
  char buffer[64];
  auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific,
                               digits - 1);
  if (written.ec != std::errc()) return value;
  double rounded = value;
  std::from_chars(buffer, written.ptr, rounded, std::chars_format::scientific);
  return rounded;
}

void fit_decimals(QDoubleSpinBox* field, double typical, bool positive) {
  int decimals = MIN_DECIMALS;
  if (std::isfinite(typical) && typical > 0) {
    // For 0.004 the floor of the logarithm is −3, giving 5 decimals; 25.4 gives 1, raised to 3.
    const double wanted = 2.0 - std::floor(std::log10(typical));
    decimals = static_cast<int>(std::clamp(wanted, double(MIN_DECIMALS), double(MAX_DECIMALS)));
  }
  field->setDecimals(decimals);
  // Set after the decimals, because Qt rounds a minimum to them.
  if (positive) field->setMinimum(std::pow(10.0, -decimals));
}

}  // namespace tovrik
