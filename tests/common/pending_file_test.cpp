// Files named only once complete, both ways they are made: no name holds any of them before,
// nothing replaces what came to their name meanwhile, several can be unfinished at once and a
// failed run removes every hidden name; and folders entered without following links.
#include "common/pending_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/tarn_runner.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// The names in `folder`.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Six characters of prefix and twelve lowercase hex digits make up the 18.
bool isHiddenName(const std::string& name) {
  return name.size() == 18 && name.starts_with(".tarn-") &&
         name.find_first_not_of("0123456789abcdef", 6) == std::string::npos;
}

void writeAll(const Descriptor& file, const std::string& bytes) {
  ASSERT_EQ(platform::write(file, bytes.data(), bytes.size()), 0);
}

// Whether this system makes files without a name (O_TMPFILE); elsewhere (Windows) the unnamed
// way falls back to a hidden name.
bool makesUnnamedFiles() {
  static const bool unnamed = [] {
    TempDir dir;
    Descriptor folder;
    Descriptor file;
    return platform::openFolder(dir.path().string(), folder) == 0 &&
           platform::createUnnamed(folder, file) == 0;
  }();
  return unnamed;
}

// Whether a file marked for removal keeps its name until its last handle closes (Windows).
#if defined(_WIN32)
constexpr bool kNamesGoWithTheirHandles = true;
#else
constexpr bool kNamesGoWithTheirHandles = false;
#endif

std::shared_ptr<const Descriptor> openFolder(const TempDir& dir) {
  auto folder = std::make_shared<Descriptor>();
  EXPECT_EQ(platform::openFolder(dir.path().string(), *folder), 0);
  return folder;
}

// Each test runs once for each way of naming. `folder` is declared after `dir` because its
// initializer opens that path, and a file made inside a test body is gone before `record` is.
class PendingFiles : public ::testing::TestWithParam<PendingFile::Naming> {
 protected:
  UnfinishedRecord record;
  TempDir dir;
  std::shared_ptr<const Descriptor> folder = openFolder(dir);
};

TEST_P(PendingFiles, NoNameHoldsTheFileUntilItIsComplete) {
  MadeFile made = PendingFile::make(folder, "out", record, GetParam());
  ASSERT_EQ(made.status, MadeFile::Status::created);
  writeAll(made.file->file(), "first half, ");
  // Written at an offset, as a thread of its own would.
  ASSERT_EQ(platform::writeAt(made.file->file(), 12, "second half", 11), 0);
  const std::set<std::string> before = namesIn(dir.path());
  if (GetParam() == PendingFile::Naming::hidden || !makesUnnamedFiles()) {
    ASSERT_EQ(before.size(), 1u);
    EXPECT_TRUE(isHiddenName(*before.begin())) << *before.begin();
  } else {
    EXPECT_TRUE(before.empty());
  }
  int error = 0;
  EXPECT_EQ(made.file->giveName(error), PendingFile::Named::named);
  made.file.reset();
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"out"});
  EXPECT_EQ(readFile(dir / "out"), "first half, second half");
}

TEST_P(PendingFiles, AFileNotNamedLeavesNothing) {
  MadeFile made = PendingFile::make(folder, "out", record, GetParam());
  ASSERT_EQ(made.status, MadeFile::Status::created);
  writeAll(made.file->file(), "cut short");
  made.file.reset();
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST_P(PendingFiles, WhatCameToTheNameMeanwhileStays) {
  MadeFile made = PendingFile::make(folder, "out", record, GetParam());
  ASSERT_EQ(made.status, MadeFile::Status::created);
  writeAll(made.file->file(), "ours");
  writeFile(dir / "out", "someone else's");
  int error = 0;
  EXPECT_EQ(made.file->giveName(error), PendingFile::Named::taken);
  EXPECT_EQ(error, EEXIST);
  made.file.reset();
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"out"});
  EXPECT_EQ(readFile(dir / "out"), "someone else's");
}

TEST_P(PendingFiles, AnythingAtTheNameIsThereAlready) {
  writeFile(dir / "file", "x");
  fs::create_directory(dir / "folder");
  std::set<std::string> names = {"file", "folder"};
  // A link to nothing, where the system shows one (not under wine).
  if (testing::makeLink("nowhere", dir / "dangling")) names.insert("dangling");
  for (const std::string& name : names) {
    EXPECT_EQ(PendingFile::make(folder, name, record, GetParam()).status, MadeFile::Status::exists)
        << name;
  }
  EXPECT_EQ(namesIn(dir.path()), names);
}

INSTANTIATE_TEST_SUITE_P(BothWays, PendingFiles,
                         ::testing::Values(PendingFile::Naming::unnamed,
                                           PendingFile::Naming::hidden),
                         [](const auto& info) {
                           // Becomes the last part of the test's name, so the two ways need
                           // different words.
                           return info.param == PendingFile::Naming::hidden ? "Hidden" : "Unnamed";
                         });

// A failed run removes every hidden name held at the time, and the holds let go of nothing
// that comes after.
TEST(PendingFile, AFailedRunRemovesEveryHiddenName) {
  UnfinishedRecord record;
  TempDir dir;
  const std::shared_ptr<const Descriptor> folder = openFolder(dir);
  std::vector<PendingFile> files;
  for (int i = 0; i < 3; ++i) {
    MadeFile made =
        PendingFile::make(folder, "out" + std::to_string(i), record, PendingFile::Naming::hidden);
    ASSERT_EQ(made.status, MadeFile::Status::created);
    files.push_back(std::move(*made.file));
  }
  EXPECT_EQ(namesIn(dir.path()).size(), 3u);
  record.removeAll();
  if (!kNamesGoWithTheirHandles) {
    EXPECT_TRUE(namesIn(dir.path()).empty());
  }
  // A file made now takes a slot freed above; the holds of the removed ones leave it held.
  MadeFile next = PendingFile::make(folder, "next", record, PendingFile::Naming::hidden);
  ASSERT_EQ(next.status, MadeFile::Status::created);
  files.clear();
  record.removeAll();
  if (kNamesGoWithTheirHandles) next.file.reset();
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST(PendingFile, TheRecordHoldsASetNumberOfHiddenNames) {
  UnfinishedRecord record;
  TempDir dir;
  const std::shared_ptr<const Descriptor> folder = openFolder(dir);
  std::vector<PendingFile> files;
  // Fills the record to its limit by keeping all the files unfinished at once; letting one go
  // inside the loop could free its place and the limit would not be reached.
  for (int i = 0; i < kMaxUnfinished; ++i) {
    MadeFile made =
        PendingFile::make(folder, "out" + std::to_string(i), record, PendingFile::Naming::hidden);
    ASSERT_EQ(made.status, MadeFile::Status::created) << i;
    files.push_back(std::move(*made.file));
  }
  // One more could not be removed by a failed run, so it is not made.
  const MadeFile over = PendingFile::make(folder, "over", record, PendingFile::Naming::hidden);
  EXPECT_EQ(over.status, MadeFile::Status::failed);
  // The count is still the limit, so the refused file left no hidden name of its own.
  EXPECT_EQ(namesIn(dir.path()).size(), static_cast<std::size_t>(kMaxUnfinished));
  files.clear();
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST(EnterFolder, MakesMissingFoldersAndFollowsNoLink) {
  TempDir dir;
  const std::shared_ptr<const Descriptor> folder = openFolder(dir);
  const Descriptor& root = *folder;
  fs::create_directory(dir / "there");
  ASSERT_TRUE(testing::makeLink("there", dir / "link"));
  const bool dangling = testing::makeLink("nowhere", dir / "dangling");
  writeFile(dir / "file", "x");

  EXPECT_EQ(enterFolder(root, "there").status, EnteredFolder::Status::entered);
  const EnteredFolder made = enterFolder(root, "new");
  EXPECT_EQ(made.status, EnteredFolder::Status::entered);
  EXPECT_TRUE(fs::is_directory(dir / "new"));
  EXPECT_EQ(enterFolder(made.folder, "below").status, EnteredFolder::Status::entered);
  EXPECT_TRUE(fs::is_directory(dir / "new/below"));

  EXPECT_EQ(enterFolder(root, "link").status, EnteredFolder::Status::link);
  if (dangling) {
    EXPECT_EQ(enterFolder(root, "dangling").status, EnteredFolder::Status::link);
  }
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  const EnteredFolder file = enterFolder(root, "file");
  EXPECT_EQ(file.status, EnteredFolder::Status::failed);
  EXPECT_EQ(file.error, ENOTDIR);
}

}  // namespace
}  // namespace tarn
