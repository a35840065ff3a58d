#pragma once
// Morton (Z-order) codes: interleaved coordinate bits, so that points near each
// other in space mostly sit near each other in the order of their codes.
#include <cstdint>

namespace tovrik {

// The 21 low bits of x spread to every third bit (bit i moves to bit 3i); three
// such values shifted by 0, 1 and 2 and or-ed together give a 63-bit code.
inline std::uint64_t morton_spread(std::uint64_t x) {
  x &= 0x1fffff;
  x = (x | x << 32) & 0x1f00000000ffffULL;
  x = (x | x << 16) & 0x1f0000ff0000ffULL;
  x = (x | x << 8) & 0x100f00f00f00f00fULL;
  x = (x | x << 4) & 0x10c30c30c30c30c3ULL;
  x = (x | x << 2) & 0x1249249249249249ULL;
  return x;
}

}  // namespace tovrik
