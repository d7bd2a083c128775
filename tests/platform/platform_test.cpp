// What differs between systems in the platform layer: the names a user's path is stored under,
// the components that lead elsewhere, names compared as the system compares them, sizes past
// 4 GiB as the system tells them, and scratch files that leave nothing behind.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/tarn_runner.h"

namespace tarn {
namespace {

using testing::kWindows;

// A user's path as the entry name it gives: on Windows with '/' and without a drive or share,
// absolute paths keeping their root; on POSIX the path itself.
TEST(StoredName, IsWhatTheSameTreeGivesOnEverySystem) {
  const struct {
    const char* path;
    const char* windows;
  } kCases[] = {
      {"a/b.txt", "a/b.txt"},
      {"a\\b.txt", "a/b.txt"},
      {"/abs/x", "/abs/x"},
      {"C:\\data\\tree\\a.txt", "/data/tree/a.txt"},
      {"C:data\\x", "data/x"},
      {"c:/mixed\\seps", "/mixed/seps"},
      {"\\\\server\\share\\dir\\x", "/dir/x"},
      {"\\\\server\\share", "/"},
      {"\\\\?\\C:\\long\\x", "/long/x"},
      {"\\\\?\\UNC\\server\\share\\x", "/x"},
      {"..\\up", "../up"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(platform::storedName(c.path), kWindows ? c.windows : c.path) << c.path;
  }
}

// The components that would name something else than a file of that name in its folder: on
// Windows a drive or stream, a separator, a device with any extension, a trailing dot or space.
TEST(UnsafeComponent, OnWindowsTheNamesThatLeadElsewhere) {
  for (const char* name : {"C:", "x:stream", "a\\b", "CON", "con", "Nul", "aux.txt", "PRN.tar.gz",
                           "COM1", "lpt9.log", "CONIN$", "CON .txt", "trail.", "trail ", "a. "}) {
    EXPECT_EQ(platform::unsafeComponent(name), kWindows) << name;
  }
  for (const char* name : {"a", "a.txt", ".hidden", "CONSOLE", "com", "COM10", "LPT", "aux_1",
                           "nul-file", "x.y.z", "日本.txt", ".", "..", ""}) {
    EXPECT_FALSE(platform::unsafeComponent(name)) << name;
  }
}

TEST(FoldedName, NamesTheSameFileAsTheSystemDoes) {
  EXPECT_TRUE(platform::sameName("a.txt", "a.txt"));
  EXPECT_EQ(platform::sameName("A.txt", "a.txt"), kWindows);
  EXPECT_EQ(platform::sameName("\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"), kWindows);  // ÉTÉ, été
  EXPECT_FALSE(platform::sameName("a.txt", "b.txt"));
}

// A file of 3 GiB (sparse, where the file system allows) has its size, which a 32-bit size would
// make negative.
TEST(FileInfo, ASizePast4GiBIsExact) {
  testing::TempDir dir;
  const std::filesystem::path path = dir / "large";
  testing::writeFile(path, "");
  const std::int64_t size = std::int64_t{3} << 30;
  std::error_code ec;
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size), ec);
  if (ec) GTEST_SKIP() << "no room for a file of 3 GiB here: " << ec.message();
  platform::Handle folder;
  ASSERT_EQ(platform::openFolder(testing::utf8(dir.path()), folder), 0);
  platform::FileInfo info;
  ASSERT_EQ(platform::infoAt(folder, "large", info), 0);
  EXPECT_EQ(info.kind, platform::FileKind::regular);
  EXPECT_EQ(info.size, size);
  ASSERT_EQ(platform::infoOfPath(testing::utf8(path), info), 0);
  EXPECT_EQ(info.size, size);
}

// A scratch file, in a folder or (given none) in the system's folder for temporary files, reads
// back what was written at any offset, also after the space of another stretch went back, and
// leaves no name once closed (on POSIX none at any time).
TEST(ScratchFile, HoldsItsBytesAndLeavesNothingBehind) {
  testing::TempDir dir;
  platform::Handle folder;
  ASSERT_EQ(platform::openFolder(testing::utf8(dir.path()), folder), 0);
  platform::Handle none;
  for (platform::Handle* in : {&folder, &none}) {
    SCOPED_TRACE(in == &folder ? "in the folder" : "in the system's temporary folder");
    platform::Handle scratch;
    ASSERT_EQ(platform::createScratch(*in, scratch), 0);
    const testing::Bytes first = testing::randomBytes(70000, 1);
    const testing::Bytes second = testing::randomBytes(5000, 2);
    const std::int64_t secondAt = std::int64_t{1} << 20;
    ASSERT_EQ(platform::writeAt(scratch, 0, first.data(), first.size()), 0);
    ASSERT_EQ(platform::writeAt(scratch, secondAt, second.data(), second.size()), 0);
    platform::releaseSpace(scratch, 0, static_cast<std::int64_t>(first.size()));
    testing::Bytes back(second.size() + 10, '\0');
    int error = 0;
    ASSERT_EQ(platform::readAt(scratch, secondAt, back.data(), back.size(), error),
              static_cast<std::ptrdiff_t>(second.size()));
    EXPECT_EQ(back.substr(0, second.size()), second);
    EXPECT_EQ(platform::readAt(scratch, secondAt + 5000, back.data(), back.size(), error), 0);
    if (!kWindows) {
      EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
    EXPECT_EQ(scratch.close(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

}  // namespace
}  // namespace tarn
