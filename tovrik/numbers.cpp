/*
 * Writes numbers as text for users and files, and reads them back, through std::to_chars and
 * std::from_chars, which ignore the locale. The user-facing forms build on each other:
 * format_length picks a unit and calls format_plain, which tries format_general and falls back to
 * format_fixed when an exponent appears. Non-finite values are turned into words before any digits
 * are written. No state is kept between calls.
 */
#include "tovrik/numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>
#include <system_error>

namespace tovrik {

namespace {
// Expects bare digits without sign or point. A comma goes in wherever the number of digits left is
// a multiple of three: for "12345" that is before the 3, giving "12,345".
std::string group_thousands(std::string_view digits) {
  std::string out;
  const std::size_t n = digits.size();
  out.reserve(n + n / 3);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string non_finite(double value) {
  if (std::isnan(value)) return "nan";
  return value < 0 ? "-inf" : "inf";
}
}  // namespace

std::string format_count(std::int64_t value) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  // The sign is taken off first; grouped along with the digits, "-100" would become "-,100".
  if (!text.empty() && text.front() == '-') return "-" + group_thousands(text.substr(1));
  return group_thousands(text);
}

std::string format_general(double value, int digits, bool thousands) {
  if (!std::isfinite(value)) return non_finite(value);
  if (digits < 1) digits = 1;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, digits);
  std::string text(buf, static_cast<std::size_t>(end - buf));
  // Text with an exponent is returned ungrouped, which also lets format_plain find the "e" and
  // take its other path.
  if (!thousands || text.find('e') != std::string::npos) return text;
  std::size_t start = (!text.empty() && text.front() == '-') ? 1 : 0;
  std::size_t point = text.find('.');
  std::size_t int_end = point == std::string::npos ? text.size() : point;
  return text.substr(0, start) + group_thousands(std::string_view(text).substr(start, int_end - start)) +
         text.substr(int_end);
}

std::string format_plain(double value, int digits) {
  if (!std::isfinite(value)) return non_finite(value);
  if (value == 0.0) return "0";
  if (digits < 1) digits = 1;
  const std::string general = format_general(value, digits, true);
  if (general.find('e') == std::string::npos) return general;
  std::string text;
  if (std::abs(value) >= 1.0) {
    // With three digits 1003 first comes out as "1e+03"; written without decimals it is "1003",
    // and the grouping below makes it "1,003".
    text = format_fixed(value, 0);
  } else {
    // The leading digit sits at 10^exponent; the last significant one `digits - 1`
    // places further right.
    const int exponent = static_cast<int>(std::floor(std::log10(std::abs(value))));
    // For 0.0000574 and three digits the exponent is -5, so 3 - 1 + 5 = 7 decimals are written.
    // The cap of 340 keeps the text within the buffer of format_fixed.
    text = format_fixed(value, std::min(digits - 1 - exponent, 340));
    if (text.find('.') != std::string::npos) {
      while (text.back() == '0') text.pop_back();
      if (text.back() == '.') text.pop_back();
    }
  }
  const std::size_t start = (!text.empty() && text.front() == '-') ? 1 : 0;
  const std::size_t point = text.find('.');
  const std::size_t int_end = point == std::string::npos ? text.size() : point;
  text = text.substr(0, start) + group_thousands(std::string_view(text).substr(start, int_end - start)) +
         text.substr(int_end);
  return text;
}

std::string format_length(double value, std::string_view unit, int digits, int power) {
  if (unit.empty()) return format_plain(value, digits);
  // The smaller steps of each metric unit, largest first, with their size in it.
  struct Step {
    std::string_view unit;
    double size;
  };
  static constexpr Step MM[] = {{"µm", 0.001}};
  static constexpr Step CM[] = {{"mm", 0.1}, {"µm", 0.0001}};
  static constexpr Step M[] = {{"mm", 0.001}, {"µm", 0.000001}};
  std::span<const Step> steps;
  if (unit == "mm") steps = MM;
  else if (unit == "cm") steps = CM;
  else if (unit == "m") steps = M;
  std::string_view shown = unit;
  double number = value;
  if (power == 1 && std::isfinite(value) && value != 0.0) {
    // Each step divides the original value, not the last result, as the sizes refer to the
    // starting unit. 0.000004 m becomes 0.004 mm, still below 0.01, and then 4 µm. The last step
    // is kept however small the number is.
    for (const Step& step : steps) {
      if (std::abs(number) >= 0.01) break;
      number = value / step.size;
      shown = step.unit;
    }
  }
  std::string text = format_plain(number, digits) + " " + std::string(shown);
  if (power == 2) text += "²";
  if (power == 3) text += "³";
  return text;
}

std::string format_fixed(double value, int decimals) {
  if (!std::isfinite(value)) return non_finite(value);
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  // When the text does not fit the buffer, the value is written with 17 significant digits
  // instead.
  if (ec != std::errc()) return format_general(value, 17);
  return std::string(buf, static_cast<std::size_t>(end - buf));
}

std::string format_roundtrip(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, static_cast<std::size_t>(end - buf));
}

// Blanks and tabs around the number are allowed, but anything left after it, as in "12 mm", makes
// the whole text invalid. A number too large for a double gives none as well.
std::optional<double> parse_double(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // std::from_chars does not accept a leading plus sign, so it is removed here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace tovrik
