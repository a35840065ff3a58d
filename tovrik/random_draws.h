#pragma once
// Random draws that every standard library makes alike.
//
// std::mt19937_64's output sequence is fixed by the standard, but the standard
// library's distributions are not: the same seed gives other numbers under another
// library. Units whose results must be reproducible everywhere draw through these
// helpers, which use only the engine's raw output and IEEE arithmetic.
#include <random>

namespace tovrik {

// Uniform in [0, 1) from the top 53 bits of one engine output.
inline double uniform_draw(std::mt19937_64& engine) { return static_cast<double>(engine() >> 11) * 0x1.0p-53; }

}  // namespace tovrik
