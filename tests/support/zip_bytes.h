#pragma once
// ZIP archives written byte by byte, so that a test can make one whose directory
// says what the test needs (lying sizes, bombs).
#include <cstdint>
#include <string>
#include <vector>

namespace tovrik::testing {

// Raw deflate data that inflates to `copies` repetitions of `unit`; `crc` receives
// the CRC-32 of the inflated bytes.
std::string repeated_deflate(const std::string& unit, std::uint64_t copies, std::uint32_t& crc);

struct RawEntry {
  std::string name;
  std::string data;  // as stored in the archive
  std::uint32_t crc = 0;
  std::uint32_t declared_size = 0;
  std::uint16_t method = 8;
};

std::string raw_zip(const std::vector<RawEntry>& entries);

// An entry stored without compression.
RawEntry stored_entry(const std::string& name, const std::string& text);

}  // namespace tovrik::testing
