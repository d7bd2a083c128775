/*
 * Checks, in memory and without touching the disk, the four bytes that open an archive and the
 * mapping from stored entry names to relative output paths.
 */
#include "archive/format.h"

#include <gtest/gtest.h>

#include <optional>

#include "archive/extract.h"
#include "support/memory_stream.h"

namespace tarn {
namespace {

TEST(ArchiveHeader, WritesTheLettersAndVersion) {
  testing::MemoryWriter out;
  writeArchiveHeader(out.writer());
  EXPECT_EQ(out.contents(), std::string("tRn\x01"));
}

TEST(ArchiveHeader, CheckAcceptsOnlyTheLettersAndVersionOne) {
  const struct {
    // The "tRn\x00" case needs its explicit length: built from the bare literal, the string would
    // end at the zero byte and hold three bytes.
    std::string bytes;
    bool valid;
    std::int64_t read;  // bytes the check consumed
  } kCases[] = {
      {std::string("tRn\x01", 4), true, 4},
      {std::string("tRn\x01"
                   "more",
                   8),
       true, 4},
      {std::string("tRn\x00", 4), false, 4},
      {std::string("tRn\x02", 4), false, 4},
      {"tRn", false, 3},
      {"", false, 0},
      {"trn\x01", false, 2},  // stops at the first letter that differs
      {"xRn\x01", false, 1},
  };
  for (const auto& c : kCases) {
    // A new reader for each case, so that the position below counts from zero.
    testing::MemoryReader in(c.bytes);
    EXPECT_EQ(checkHeader(in.reader()), c.valid) << c.bytes;
    EXPECT_EQ(in.reader().position(), c.read) << c.bytes;
  }
}

TEST(SafeOutputPath, KeepsStoredNamesInsideTheOutputFolder) {
  const struct {
    std::string stored;
    // Leading slashes and ".." parts are dropped, so "..//./x" gives "./x". A ".." part after a
    // kept one, or nothing left over, gives nullopt; dots within a longer part, as in "a..b", are
    // ordinary characters.
    std::optional<std::string> path;
  } kCases[] = {
      {"file", "file"},
      {"dir/sub/file", "dir/sub/file"},
      {"/abs/x", "abs/x"},
      {"//x", "x"},
      {"a..b/..c", "a..b/..c"},
      {"./x", "./x"},
      {"../x", "x"},
      {"../../x", "x"},
      {"/../x", "x"},
      {"..//./x", "./x"},
      {"../a/../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a/..", std::nullopt},
      {"..", std::nullopt},
      {"../..", std::nullopt},
      {"/..", std::nullopt},
      {"../", std::nullopt},
      {"/", std::nullopt},
      {"///", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(safeOutputPath(c.stored), c.path) << c.stored;
}

}  // namespace
}  // namespace tarn
