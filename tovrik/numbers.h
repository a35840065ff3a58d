#pragma once
// Numbers in user texts, independent of the process locale.
//
// General notation with d significant digits is what the C format %.<d>g writes in
// the C locale: plain decimals from 0.0001 up to below 10^d, otherwise one digit, a
// point, the other digits, "e" and a signed exponent of at least two digits; trailing
// zeros and a trailing point dropped. Counts carry a comma between groups of three.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovrik {

// "12,345"; negative counts keep their sign ("-1,000").
std::string format_count(std::int64_t value);

// %.<digits>g in the C locale; with thousands, the integer part of a plain decimal
// gets comma separators ("1,235"). "nan", "inf" and "-inf" for non-finite values.
std::string format_general(double value, int digits, bool thousands = false);

// The shorthands the texts use most: %.3g, %.4g and %g (six digits).
inline std::string format_g3(double value) { return format_general(value, 3); }
inline std::string format_g4(double value) { return format_general(value, 4); }
inline std::string format_g(double value) { return format_general(value, 6); }

// A number a user reads: `digits` significant digits, never in exponent form. From
// 10^digits up the whole number ("1,003", "3,922,125"), below 0.0001 as many decimals
// as the digits need ("0.0000574"); commas between groups of three in the integer
// part, trailing zeros and a trailing point dropped. "nan", "inf" and "-inf" for
// non-finite values.
std::string format_plain(double value, int digits);

// A length with its unit, as a user reads it: format_plain of the value followed by a
// blank and the unit text ("12.5 mm", "1,003 mm"). A length under a hundredth of a
// metric unit goes down to the next smaller step, millimetres for metres and
// centimetres, micrometres for millimetres ("5.74e-05 m" reads "0.0574 mm", 0.004 mm
// reads "4 µm"); inches and unknown texts keep their unit. `power` 2 or 3 writes an
// area or a volume ("mm²", "mm³"), which never changes step. An empty unit gives the
// number alone.
std::string format_length(double value, std::string_view unit, int digits = 3, int power = 1);

// How an algorithm writes the lengths of its sentences for the user: each length is
// multiplied by `scale` (the object's placed scale, say) and written by
// format_length in `unit`, or as the number alone while the unit is empty. Made from
// a scale alone, it writes numbers without a unit.
struct ShownLength {
  double scale = 1.0;
  std::string unit;

  ShownLength(double scale = 1.0, std::string unit = {}) : scale(scale), unit(std::move(unit)) {}  // NOLINT
  std::string operator()(double value, int digits = 3) const { return format_length(value * scale, unit, digits); }
  // The same unit with the scale multiplied by `factor`.
  ShownLength scaled(double factor) const { return {scale * factor, unit}; }
};

// A fixed number of decimals, as %.<decimals>f in the C locale.
std::string format_fixed(double value, int decimals);

// The shortest text that reads back to the same double (for files and settings).
std::string format_roundtrip(double value);

// Parses a whole text as a decimal number with a point; none when it is not one.
std::optional<double> parse_double(std::string_view text);

}  // namespace tovrik
