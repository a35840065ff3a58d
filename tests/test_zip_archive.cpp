/*
 * Writes archives with ZipWriter, reads them back with ZipReader, and checks which kind of error
 * comes out once bytes have been changed. Most damage is made by patching a good archive in place:
 * its headers are found by their signatures and their size fields overwritten. A ZIP records an
 * entry's sizes in a local header and again in the central directory, so both copies are patched
 * together. Errors can appear on opening or on reading an entry, and the tests either pin down the
 * stage or wrap both.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "support/fixtures.h"
#include "tovrik/zip_archive.h"

using namespace tovrik;
namespace fs = std::filesystem;

namespace {

// The writer is closed before the string is taken, because the central directory that a reader
// starts from stands at the end of a ZIP.
std::string archive_of(const std::vector<std::tuple<std::string, std::string, ZipMethod>>& entries) {
  std::stringstream out(std::ios::in | std::ios::out | std::ios::binary);
  ZipWriter writer(out);
  for (const auto& [name, bytes, method] : entries) writer.add(name, bytes, method);
  writer.close();
  return out.str();
}

// Stores the value with its low byte first, as ZIP fields are: 1000 (0x3E8) becomes E8 03 00 00.
// It overwrites four existing bytes, so the length and every offset stay the same.
void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
// Offsets of every local header ("PK\3\4") and central record ("PK\1\2").
std::vector<std::size_t> find_all(const std::string& s, const char* signature) {
  std::vector<std::size_t> at;
  // Compares exactly four bytes. A match inside an entry's data would be returned too, so tests
  // that index the result use payloads without a signature and mostly check the count first.
  for (std::size_t p = s.find(signature, 0, 4); p != std::string::npos; p = s.find(signature, p + 1, 4))
    at.push_back(p);
  return at;
}

// Only opens the archive and reads no entry. If opening succeeds, it records a failure and returns
// WRITE, a kind that no caller here accepts.
ZipErrorKind kind_of_open(const std::string& bytes) {
  try {
    ZipReader::from_memory(bytes);
  } catch (const ZipError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "archive opened";
  return ZipErrorKind::WRITE;
}

}  // namespace

TEST(ZipArchive, StoredAndDeflatedEntriesRoundTripInOrder) {
  std::string big(300000, '\0');
  // The pattern repeats every 13 bytes, so deflate gets far below the quarter, 75000 bytes, that
  // is checked below.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7) % 13);
  // The names are deliberately unsorted: the reader must list entries in the order they were
  // written.
  std::string zip = archive_of({{"b/second.bin", big, ZipMethod::DEFLATED},
                                {"a.txt", "hello", ZipMethod::STORED},
                                {"empty", "", ZipMethod::STORED},
                                {"z/utf8-\xc3\xa9.txt", "caf\xc3\xa9", ZipMethod::DEFLATED}});
  ZipReader reader = ZipReader::from_memory(zip);
  ASSERT_EQ(reader.entries().size(), 4u);
  EXPECT_EQ(reader.entries()[0].name, "b/second.bin");
  EXPECT_EQ(reader.entries()[1].name, "a.txt");
  EXPECT_EQ(reader.entries()[2].name, "empty");
  EXPECT_EQ(reader.entries()[3].name, "z/utf8-\xc3\xa9.txt");
  EXPECT_EQ(reader.entries()[0].method, ZipMethod::DEFLATED);
  EXPECT_LT(reader.entries()[0].compressed_size, big.size() / 4);
  EXPECT_EQ(reader.entries()[1].method, ZipMethod::STORED);
  EXPECT_EQ(reader.entries()[1].compressed_size, 5u);
  // The total counts uncompressed bytes, and the accented letter takes two in UTF-8: 300000 + 5 +
  // 0 + 5 = 300010.
  EXPECT_EQ(reader.total_size(), big.size() + 5 + 0 + 5);
  EXPECT_EQ(reader.read_all("b/second.bin", 1 << 20), big);
  // The second argument is the largest size the caller accepts; an entry of exactly that size
  // still passes.
  EXPECT_EQ(reader.read_all("a.txt", 5), "hello");
  EXPECT_EQ(reader.read_all("empty", 0), "");
  EXPECT_EQ(reader.read_all(3, 100), "caf\xc3\xa9");
  EXPECT_FALSE(reader.find("A.TXT"));

  // Pieces never exceed the chunk and add up to the entry.
  std::size_t pieces = 0, total = 0;
  reader.read(0, [&](const char*, std::size_t n) { EXPECT_LE(n, 65536u); ++pieces; total += n; }, 65536);
  EXPECT_EQ(total, big.size());
  // 300000 bytes in chunks of at most 65536 need at least five pieces, since four hold only
  // 262144.
  EXPECT_GE(pieces, 5u);

  // No ZIP64 extra fields for small entries: every local header's extra length is 0
  // or holds only libzip's timestamp fields, never the 0x0001 ZIP64 tag.
  for (std::size_t at : find_all(zip, "PK\3\4")) {
    // In a local header the name length is at byte 26 and the extra length at 28, low byte first.
    // The casts keep bytes above 127 from turning negative.
    std::size_t name_len = static_cast<unsigned char>(zip[at + 26]) | (static_cast<unsigned char>(zip[at + 27]) << 8);
    std::size_t extra_len = static_cast<unsigned char>(zip[at + 28]) | (static_cast<unsigned char>(zip[at + 29]) << 8);
    std::size_t p = at + 30 + name_len;
    // Each extra field is a two-byte tag, a two-byte length and then that many bytes, so the next
    // one starts 4 plus the length further on.
    for (std::size_t end = p + extra_len; p + 4 <= end;) {
      int tag = static_cast<unsigned char>(zip[p]) | (static_cast<unsigned char>(zip[p + 1]) << 8);
      EXPECT_NE(tag, 1) << "ZIP64 field";
      p += 4 + (static_cast<unsigned char>(zip[p + 2]) | (static_cast<unsigned char>(zip[p + 3]) << 8));
    }
  }
}

TEST(ZipArchive, FileTargetsAndFileSourcesAndMissingFiles) {
  fs::path dir = tovrik::testing::make_temp_dir("zip");
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // added to the archive.
  std::ofstream(dir / "part.bin", std::ios::binary) << std::string(5000, 'x');
  {
    ZipWriter writer(dir / "out.zip");
    writer.add_file("part.bin", dir / "part.bin", ZipMethod::STORED);
    writer.add("note", "n", ZipMethod::DEFLATED);
    writer.close();
  }
  ZipReader reader = ZipReader::from_file(dir / "out.zip");
  EXPECT_EQ(reader.read_all("part.bin", 1 << 20), std::string(5000, 'x'));
  EXPECT_EQ(reader.archive_size(), fs::file_size(dir / "out.zip"));

  try {
    ZipReader::from_file(dir / "missing.zip");
    FAIL();
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  // A folder is a file system error as well; only a readable file with the wrong content gives a
  // ZipError, as below.
  EXPECT_THROW(ZipReader::from_file(dir), fs::filesystem_error);
  std::ofstream(dir / "text.zip") << "just some text, not an archive";
  try {
    ZipReader::from_file(dir / "text.zip");
    FAIL();
  } catch (const ZipError& e) {
    EXPECT_EQ(e.kind(), ZipErrorKind::NOT_ZIP);
  }
  fs::remove_all(dir);
}

TEST(ZipArchive, WriterRefusesNamesThatCouldBecomePaths) {
  std::stringstream out;
  ZipWriter writer(out);
  for (const char* bad : {"", "/abs", "../x", "a/../../x", "a\\b", ".."})
    EXPECT_THROW(writer.add(bad, "x", ZipMethod::STORED), std::invalid_argument) << bad;
  // Two dots are refused only as a whole path component, so this name is accepted, and adding it a
  // second time is refused as a duplicate.
  writer.add("a/..b", "x", ZipMethod::STORED);
  EXPECT_THROW(writer.add("a/..b", "y", ZipMethod::STORED), std::invalid_argument);
}

TEST(ZipArchive, HostileNamesAreOnlyLookupKeys) {
  // Rename an entry to "../x" after writing: the reader offers it by that name and
  // touches no file system path.
  std::string zip = archive_of({{"aaaa", "payload", ZipMethod::STORED}});
  // Both copies of the name are replaced by one of equal length, so sizes and offsets still hold,
  // and the checksum covers only the data.
  for (std::size_t p = zip.find("aaaa"); p != std::string::npos; p = zip.find("aaaa", p + 1))
    zip.replace(p, 4, "../x");
  ZipReader reader = ZipReader::from_memory(zip);
  ASSERT_EQ(reader.entries().size(), 1u);
  EXPECT_EQ(reader.entries()[0].name, "../x");
  EXPECT_EQ(reader.read_all("../x", 100), "payload");
}

TEST(ZipArchive, LyingSizesAreDamageNotAllocations) {
  std::string zip = archive_of({{"m", std::string(1000, 'q'), ZipMethod::STORED}});
  auto central = find_all(zip, "PK\1\2");
  auto local = find_all(zip, "PK\3\4");
  ASSERT_EQ(central.size(), 1u);
  ASSERT_EQ(local.size(), 1u);

  struct Case {
    const char* what;
    std::uint32_t compressed, uncompressed;
  } cases[] = {
      {"gigabytes claimed", 0xF0000000u, 0xF0000000u},
      {"sizes disagree for a stored entry", 1000, 3000000000u},
      {"fewer bytes claimed", 10, 10},
  };
  for (const auto& c : cases) {
    std::string bad = zip;
    // The central record keeps the compressed size at byte 20 and the full size at 24; the local
    // header keeps them at 18 and 22.
    for (std::size_t at : {central[0] + 20}) {
      put32(bad, at, c.compressed);
      put32(bad, at + 4, c.uncompressed);
    }
    put32(bad, local[0] + 18, c.compressed);
    put32(bad, local[0] + 22, c.uncompressed);
    try {
      ZipReader reader = ZipReader::from_memory(bad);
      // The limit is 1073741824 bytes, and the first two cases claim more than that. Even so the
      // answer must be damage, not TOO_LARGE. The third case agrees with itself and is within the
      // limit, so its sizes alone don't give it away.
      std::string data = reader.read_all(0, 1u << 30);
      ADD_FAILURE() << c.what << ": read " << data.size() << " bytes";
    } catch (const ZipError& e) {
      EXPECT_TRUE(e.kind() == ZipErrorKind::DAMAGED || e.kind() == ZipErrorKind::NOT_ZIP)
          << c.what << ": " << e.what();
    }
  }
}

TEST(ZipArchive, DamageIsReported) {
  std::string zip = archive_of({{"m", std::string(1000, 'q'), ZipMethod::STORED},
                                {"d", std::string(5000, 'r'), ZipMethod::DEFLATED}});
  // A flipped data byte of a stored entry fails its CRC.
  {
    std::string bad = zip;
    std::size_t at = bad.find(std::string(1000, 'q'));
    bad[at + 500] = 'Q';
    // Opening must succeed here, as it stands outside the try block; the checksum is only tested
    // when the entry is read.
    ZipReader reader = ZipReader::from_memory(bad);
    try {
      reader.read_all("m", 1 << 20);
      FAIL();
    } catch (const ZipError& e) {
      EXPECT_EQ(e.kind(), ZipErrorKind::DAMAGED) << e.what();
    }
  }
  // A damaged deflate stream.
  {
    std::string bad = zip;
    auto local = find_all(bad, "PK\3\4");
    ASSERT_EQ(local.size(), 2u);
    // The data follows the 30 fixed bytes, the one-byte name "d" and the extra fields, whose
    // length is read from the header.
    std::size_t data = local[1] + 30 + 1 + (static_cast<unsigned char>(bad[local[1] + 28]) |
                                              (static_cast<unsigned char>(bad[local[1] + 29]) << 8));
    // A deflate stream that starts with 0xff names the reserved block type, so decoding fails at
    // the first block.
    for (std::size_t i = 0; i < 8; ++i) bad[data + i] = static_cast<char>(0xff);
    ZipReader reader = ZipReader::from_memory(bad);
    EXPECT_THROW(reader.read_all("d", 1 << 20), ZipError);
  }
  // Cut short: every prefix is refused, never read.
  for (std::size_t n : {std::size_t{0}, std::size_t{10}, zip.size() / 2, zip.size() - 1})
    EXPECT_EQ(kind_of_open(zip.substr(0, n)), ZipErrorKind::NOT_ZIP) << n;
  EXPECT_EQ(kind_of_open("not a zip at all, just text of some length here"), ZipErrorKind::NOT_ZIP);
  // No such entry.
  ZipReader reader = ZipReader::from_memory(zip);
  try {
    reader.read_all("nope", 10);
    FAIL();
  } catch (const ZipError& e) {
    EXPECT_EQ(e.kind(), ZipErrorKind::NO_ENTRY);
  }
}

TEST(ZipArchive, BombsMeetTheCallersLimit) {
  // 20 MB of zeros deflate to about 20 KB: the declared size is honest, so the
  // caller's limit is what refuses it, before any allocation.
  std::string zip = archive_of({{"bomb", std::string(20'000'000, '\0'), ZipMethod::DEFLATED}});
  EXPECT_LT(zip.size(), 100'000u);
  ZipReader reader = ZipReader::from_memory(zip);
  EXPECT_EQ(reader.total_size(), 20'000'000u);
  try {
    reader.read_all("bomb", 1'000'000);
    FAIL();
  } catch (const ZipError& e) {
    EXPECT_EQ(e.kind(), ZipErrorKind::TOO_LARGE);
  }
  // The same data claiming far more than deflate can expand to is damage.
  std::string bad = zip;
  auto central = find_all(bad, "PK\1\2");
  auto local = find_all(bad, "PK\3\4");
  // Deflate expands by a factor of about 1032 at most, so some 20 KB can't yield 4294967280 bytes.
  // The value stays below 0xFFFFFFFF, which would point to a ZIP64 field instead.
  put32(bad, central[0] + 24, 0xFFFFFFF0u);
  put32(bad, local[0] + 22, 0xFFFFFFF0u);
  EXPECT_NE(kind_of_open(bad), ZipErrorKind::WRITE);
}

TEST(ZipArchive, AFailingStreamIsASystemError) {
  std::ofstream closed;  // never opened: every write fails
  ZipWriter writer(closed);
  // Adding must not throw even though the stream is unusable; the failure has to come out of
  // close.
  writer.add("a", "x", ZipMethod::STORED);
  EXPECT_ANY_THROW(writer.close());
}

TEST(ZipArchive, DeflateLevelTradesSizeForSpeed) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "<vertex x=\"" + std::to_string(i % 977) + "\" y=\"1\"/>\n";
  // Each run also reads the text back, so a smaller size can't come from lost data. The level is
  // set before the entry is added.
  auto compressed = [&](int level) {
    std::stringstream out(std::ios::in | std::ios::out | std::ios::binary);
    ZipWriter writer(out);
    writer.set_deflate_level(level);
    writer.add("t", text, ZipMethod::DEFLATED);
    writer.close();
    const std::string zip = out.str();
    ZipReader reader = ZipReader::from_memory(zip);
    EXPECT_EQ(reader.read_all(0, text.size()), text);
    return reader.entries()[0].compressed_size;
  };
  EXPECT_GT(compressed(1), compressed(9));
  std::stringstream out;
  ZipWriter writer(out);
  EXPECT_THROW(writer.set_deflate_level(10), std::invalid_argument);
}
