/*
 * Exercises whole-file replacement on a real file system: each fixture test works in its own
 * temporary folder and checks the outcome from outside. Content goes in either through the
 * one-call atomic_write or through an AtomicWriter, which has its temporary file from
 * construction, takes data by stream or by offset, and changes the target only at commit. Leaving
 * scope without a commit must discard the temporary file. So the tests mostly look at three things
 * afterwards: the bytes of the target, its mode, and whether stray names remain in the folder.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include <sys/stat.h>

#include "support/file_limit.h"
#include "support/fixtures.h"
#include "tovrik/atomic.h"

namespace fs = std::filesystem;
using namespace tovrik;

namespace {

// The mask drops the file type bits and keeps the permissions with the set-user-ID, set-group-ID
// and sticky bits, so 02750 comes back whole. The struct starts zeroed, so a failed stat gives
// mode 0 instead of garbage.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// The names in the folder other than the given ones: leftovers of a failed write.
std::vector<std::string> leftovers(const fs::path& folder, std::vector<std::string> expected) {
  std::vector<std::string> extra;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // Only unexpected names are collected. An expected file that is missing goes unnoticed here,
    // so tests check its content separately.
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) extra.push_back(name);
  }
  return extra;
}

class Atomic : public ::testing::Test {
 protected:
  void SetUp() override { dir = tovrik::testing::make_temp_dir("atomic"); }
  // Owner rights are added back first, because a folder without them could not be emptied. Both
  // calls report into ec instead of throwing, so a cleanup problem does not turn into a test
  // failure.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

}  // namespace

TEST_F(Atomic, NewFileFollowsTheUmaskAndExistingModesAreKept) {
  // umask can only be read by setting it, so a throwaway value goes in and the real one is put
  // back at once. With a mask of 022 the new file is expected to have 0666 & ~022 = 0644.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  const fs::path fresh = dir / "fresh.stl";
  atomic_write(fresh, std::string_view("new"));
  EXPECT_EQ(tovrik::testing::read_bytes(fresh), "new");
  EXPECT_EQ(mode_of(fresh), 0666 & ~mask);

  const fs::path existing = dir / "private.tovrik";
  tovrik::testing::write_bytes(existing, "old");
  ::chmod(existing.c_str(), 0600);
  atomic_write(existing, std::string_view("replaced"));
  EXPECT_EQ(tovrik::testing::read_bytes(existing), "replaced");
  EXPECT_EQ(mode_of(existing), 0600u);

  ::chmod(existing.c_str(), 02750);
  // The set-group-ID bit lies outside the usual nine permission bits, so this catches a
  // replacement that copies only 0777 of the old mode.
  atomic_write(existing, std::string_view("again"));
  EXPECT_EQ(mode_of(existing), 02750u);
  EXPECT_TRUE(leftovers(dir, {"fresh.stl", "private.tovrik"}).empty());
}

TEST_F(Atomic, SymbolicLinksAreFollowedAndStayLinks) {
  const fs::path real = dir / "real.obj";
  tovrik::testing::write_bytes(real, "old");
  fs::create_directory(dir / "links");
  // The link sits in another folder than its target and uses a relative path, which has to be
  // resolved from links/ and not from the working directory.
  const fs::path link = dir / "links" / "link.obj";
  fs::create_symlink("../real.obj", link);
  AtomicWriter writer(link);
  EXPECT_EQ(writer.resolved_target(), fs::canonical(real));
  // The temporary file belongs beside the real file, not beside the link. Both sides are canonical
  // because the temporary folder's own path may pass through a link.
  EXPECT_EQ(writer.temporary_path().parent_path(), fs::canonical(dir));
  writer.stream() << "through the link";
  writer.commit();
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(tovrik::testing::read_bytes(real), "through the link");
}

TEST_F(Atomic, TemporaryFileIsHiddenOwnerOnlyAndBesideTheTarget) {
  AtomicWriter writer(dir / "part.ply");
  const std::string name = writer.temporary_path().filename().string();
  // rfind with position 0 is a prefix test: the name must begin with a dot, the target's name and
  // another dot. The leading dot is what hides it.
  EXPECT_EQ(name.rfind(".part.ply.", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
  EXPECT_EQ(mode_of(writer.temporary_path()), 0600u);
  // Opening a writer must not create the target; that name appears only with a commit, which this
  // test never makes.
  EXPECT_FALSE(fs::exists(dir / "part.ply"));
}

TEST_F(Atomic, WriteProtectedTargetIsRefusedEvenForRoot) {
  // As root access() allows writing anything; the missing write bits must still
  // make the file write-protected.
  const fs::path target = dir / "locked.stl";
  tovrik::testing::write_bytes(target, "keep me");
  ::chmod(target.c_str(), 0444);
  // A try block is used instead of EXPECT_THROW because the message is compared too. It names the
  // file without its folder.
  try {
    atomic_write(target, std::string_view("lost"));
    FAIL() << "no refusal";
  } catch (const PermissionError& e) {
    EXPECT_STREQ(e.what(), "locked.stl is write-protected, so Tovrik did not replace it");
  }
  EXPECT_EQ(tovrik::testing::read_bytes(target), "keep me");
  EXPECT_TRUE(leftovers(dir, {"locked.stl"}).empty());
}

TEST_F(Atomic, FailureInsideTheBlockLeavesTheOldFileByteForByte) {
  const fs::path target = dir / "scan.stl";
  std::string old(100000, '\0');
  // Since 7 is odd, i * 7 runs through all 256 byte values, including zero and line ends, so
  // truncation or text conversion would show.
  for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>(i * 7);
  tovrik::testing::write_bytes(target, old);
  EXPECT_THROW(atomic_write(target,
                            [](std::ostream& out) {
                              out << std::string(150000, 'x');  // past the buffer: on disk already
                              throw std::runtime_error("interrupted");
                            }),
               std::runtime_error);
  EXPECT_EQ(tovrik::testing::read_bytes(target), old);
  EXPECT_TRUE(leftovers(dir, {"scan.stl"}).empty());

  // An uncommitted scoped writer behaves the same.
  { AtomicWriter writer(target); writer.stream() << "half"; }
  // Reached after the writer's scope has closed, so its destructor has already run without a
  // commit.
  EXPECT_EQ(tovrik::testing::read_bytes(target), old);
  EXPECT_TRUE(leftovers(dir, {"scan.stl"}).empty());
}

TEST_F(Atomic, FailedWriteOfAFullDiskReachesTheCallerAndCleansUp) {
  const fs::path target = dir / "big.ply";
  tovrik::testing::write_bytes(target, "old content");
  // A file size limit stands in for the full disk. The content is five times the 200000 bytes
  // given, so the write cannot complete, and the error has to come out of atomic_write instead of
  // being lost in the stream.
  EXPECT_TRUE(tovrik::testing::fails_beyond_file_size(200000,
                                                      [&] { atomic_write(target, std::string(1000000, 'y')); }));
  EXPECT_EQ(tovrik::testing::read_bytes(target), "old content");
  EXPECT_TRUE(leftovers(dir, {"big.ply"}).empty());
}

TEST_F(Atomic, MissingFolderIsAnOperatingSystemError) {
  // Parent folders are not created on the way; the caller gets the system error.
  EXPECT_THROW(atomic_write(dir / "no" / "such" / "folder.stl", std::string_view("x")), std::system_error);
}

TEST_F(Atomic, StreamIsSeekable) {
  const fs::path target = dir / "archive.3mf";
  atomic_write(target, [](std::ostream& out) {
    out << "HEADER??";
    out << std::string(70000, 'b');  // beyond one buffer
    // 8 header bytes plus 70000 give 70008, so the position must count bytes already flushed as
    // well as those still buffered.
    const auto end = out.tellp();
    EXPECT_EQ(static_cast<long>(end), 70008);
    // Offset 6 is the first question mark, so OK replaces bytes 6 and 7 without changing the
    // length.
    out.seekp(6);
    out << "OK";
    // Without this seek, tail would overwrite bytes 8 to 11 and the size would stay 70008 instead
    // of reaching 70012.
    out.seekp(0, std::ios_base::end);
    out << "tail";
  });
  const std::string content = tovrik::testing::read_bytes(target);
  ASSERT_EQ(content.size(), 70012u);
  EXPECT_EQ(content.substr(0, 8), "HEADEROK");
  EXPECT_EQ(content.substr(content.size() - 4), "tail");
}

TEST_F(Atomic, CommitTwiceIsALogicError) {
  AtomicWriter writer(dir / "once.obj");
  writer.stream() << "x";
  writer.commit();
  // A writer is good for one commit. The second must throw and leave the file from the first as it
  // was.
  EXPECT_THROW(writer.commit(), std::logic_error);
  EXPECT_EQ(tovrik::testing::read_bytes(dir / "once.obj"), "x");
}

TEST_F(Atomic, FlushingEarlyWhileWritingKeepsTheWholeContentOrNothing) {
  // Pieces written out of order with their write-back started as they come (the
  // writer then flushes in the background while more is written) give the whole
  // content; a writer dropped after starting write-backs leaves the old file and
  // no temporary file, however far its background flush got.
  const fs::path target = dir / "rows.ply";
  tovrik::testing::write_bytes(target, "old content");
  const std::size_t piece = 300000, pieces = 12;
  std::string expected(piece * pieces, '\0');
  // The pattern does not line up with the pieces: piece 0 starts with byte 0 and piece 1 with 87,
  // so swapped pieces would be noticed.
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>((i * 131) >> 7);
  {
    AtomicWriter writer(target);
    for (std::size_t k = 0; k < pieces; ++k) {
      // 5 and 12 share no factor, so k * 5 mod 12 visits 0, 5, 10, 3, 8, 1 and so on without
      // repeats. The second write already lands at 1500000, past the current end, and the gap is
      // filled later.
      const std::size_t at = ((k * 5) % pieces) * piece;  // every piece once, out of order
      writer.write_at(at, expected.data() + at, piece);
      writer.start_write_back(at, piece);
    }
    writer.commit();
  }
  // Wrapped in EXPECT_TRUE so that a mismatch does not print two strings of 3.6 million bytes.
  EXPECT_TRUE(tovrik::testing::read_bytes(target) == expected);
  EXPECT_TRUE(leftovers(dir, {"rows.ply"}).empty());

  // The same with the writer dropped before its commit: the old file stays.
  tovrik::testing::write_bytes(target, "old content");
  {
    AtomicWriter writer(target);
    // All the content is written this time, so only the missing commit separates this from a
    // successful replacement.
    writer.write_at(0, expected.data(), expected.size());
    writer.start_write_back(0, expected.size());
  }
  EXPECT_EQ(tovrik::testing::read_bytes(target), "old content");
  EXPECT_TRUE(leftovers(dir, {"rows.ply"}).empty());
}
