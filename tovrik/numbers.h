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

// A fixed number of decimals, as %.<decimals>f in the C locale.
std::string format_fixed(double value, int decimals);

// The shortest text that reads back to the same double (for files and settings).
std::string format_roundtrip(double value);

// Parses a whole text as a decimal number with a point; none when it is not one.
std::optional<double> parse_double(std::string_view text);

}  // namespace tovrik
