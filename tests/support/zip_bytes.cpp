/*
 * Builds ZIP archives in memory, with zlib supplying compression and checksums. A caller prepares
 * entries first, either through stored_entry or by putting the bytes and CRC from repeated_deflate
 * into a RawEntry, and raw_zip then lays them out. Sizes, methods and checksums are copied from
 * the entries as given, so an archive can claim an inflated size its data does not have.
 */
#include "support/zip_bytes.h"

#include <zlib.h>

namespace tovrik::testing {

// Raw deflate data that inflates to `copies` repetitions of `unit`: the unit is
// compressed once with a full flush (so the block stands alone, byte-aligned and
// with no references before it), repeated, and closed by an empty final block.
std::string repeated_deflate(const std::string& unit, std::uint64_t copies, std::uint32_t& crc) {
  // Negative window bits select raw deflate without a zlib header or trailer, the form a ZIP entry
  // holds.
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string block(deflateBound(&z, unit.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(unit.data()));
  z.avail_in = static_cast<uInt>(unit.size());
  z.next_out = reinterpret_cast<Bytef*>(block.data());
  z.avail_out = static_cast<uInt>(block.size());
  deflate(&z, Z_FULL_FLUSH);
  block.resize(block.size() - z.avail_out);
  // Finishing the same stream with no input left yields the closing block on its own, apart from
  // the repeated part.
  std::string tail(64, '\0');
  z.next_out = reinterpret_cast<Bytef*>(tail.data());
  z.avail_out = static_cast<uInt>(tail.size());
  deflate(&z, Z_FINISH);
  tail.resize(tail.size() - z.avail_out);
  deflateEnd(&z);
  std::string out;
  out.reserve(block.size() * copies + tail.size());
  const uLong unit_crc = crc32(0, reinterpret_cast<const Bytef*>(unit.data()), static_cast<uInt>(unit.size()));
  uLong total = 0;
  // The CRC is joined from the unit's CRC, so nothing is inflated to get it: a 1,000-byte unit and
  // 3 copies give the CRC of 3,000 bytes. Zero copies leave CRC 0 and just the closing block.
  for (std::uint64_t i = 0; i < copies; ++i) {
    out += block;
    total = crc32_combine(total, unit_crc, static_cast<z_off_t>(unit.size()));
  }
  out += tail;
  crc = static_cast<std::uint32_t>(total);
  return out;
}

// A ZIP archive written byte by byte, so that its directory can say what the tests need.
std::string raw_zip(const std::vector<RawEntry>& entries) {
  std::string out, directory;
  // Low byte first: 0x0102 is written as 02 then 01.
  auto u16 = [](std::string& s, std::uint32_t v) { s += char(v & 255); s += char((v >> 8) & 255); };
  auto u32 = [&](std::string& s, std::uint32_t v) { u16(s, v & 0xFFFF); u16(s, v >> 16); };
  for (const auto& e : entries) {
    // Taken before the local header is written, since the directory must point at that header.
    // With a 1-byte name and 3 data bytes, the first entry starts at 0 and the second at 30 + 1 +
    // 3 = 34.
    const auto offset = static_cast<std::uint32_t>(out.size());
    u32(out, 0x04034b50); u16(out, 20); u16(out, 0); u16(out, e.method); u16(out, 0); u16(out, 0x21);
    u32(out, e.crc); u32(out, static_cast<std::uint32_t>(e.data.size())); u32(out, e.declared_size);
    u16(out, static_cast<std::uint32_t>(e.name.size())); u16(out, 0);
    out += e.name;
    out += e.data;
    u32(directory, 0x02014b50); u16(directory, 20); u16(directory, 20); u16(directory, 0); u16(directory, e.method);
    u16(directory, 0); u16(directory, 0x21); u32(directory, e.crc);
    u32(directory, static_cast<std::uint32_t>(e.data.size())); u32(directory, e.declared_size);
    u16(directory, static_cast<std::uint32_t>(e.name.size())); u16(directory, 0); u16(directory, 0);
    u16(directory, 0); u16(directory, 0); u32(directory, 0); u32(directory, offset);
    directory += e.name;
  }
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  u32(out, 0x06054b50); u16(out, 0); u16(out, 0);
  u16(out, static_cast<std::uint32_t>(entries.size())); u16(out, static_cast<std::uint32_t>(entries.size()));
  u32(out, static_cast<std::uint32_t>(directory.size())); u32(out, directory_offset); u16(out, 0);
  return out;
}

RawEntry stored_entry(const std::string& name, const std::string& text) {
  // Method 0 means the data is the text itself, so both sizes agree: "abc" gives 3 and 3.
  RawEntry e{name, text, 0, static_cast<std::uint32_t>(text.size()), 0};
  e.crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  return e;
}

}  // namespace tovrik::testing
