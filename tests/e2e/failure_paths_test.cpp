// Failures that no other table reaches and that must not pass for success: a decoded file whose
// writes fail in the middle of an entry, and the files of a folder that can be listed but not
// searched, which can be neither examined nor opened.
#include <filesystem>

#include "e2e/e2e_case.h"

namespace tarn::testing {
namespace {

namespace fs = std::filesystem;

// One compressed entry, "zeros-then-text", of 155400 bytes: the decoder writes them a byte at a
// time, so a limit of 100000 bytes fails a write in the middle of the entry, not at its close,
// and the file cut short is removed.
TEST(FailurePaths, DecodedOutputCutInTheMiddleEndsWithAMessage) {
  runCase({"decoded output cut in the middle",
           {{"zeros.trn", readFile(testDataDir() / "golden/zeros.trn")}},
           {"x", "zeros.trn"},
           "\nzeros-then-text \nCannot write file: zeros-then-text: File too large\n",
           1,
           {},
           {.fileSizeLimit = 100000}});
}

// The walk learns the names but cannot examine them: each is reported, none is added, and the
// command completes with an archive of its header alone.
TEST(FailurePaths, FilesOfAFolderThatCannotBeSearchedAreReported) {
  SKIP_UNLESS_RUNS_HERE({.unprivileged = true});
  TempDir dir;
  MAKE_NODES_OR_SKIP(dir.path(), {{"proj/a.txt", "alpha"}, {"proj/b.txt", "beta"}});
  fs::permissions(dir / "proj", fs::perms::owner_read | fs::perms::group_read);
  const RunResult result =
      runTarn(dir.path(), {"a", "arch.trn", "-s", "proj"}, {.unprivileged = true});
  fs::permissions(dir / "proj", fs::perms::owner_all);
  EXPECT_TRUE(matchesWithTiming(result.out,
                                "Cannot open file proj/a.txt: Permission denied\n"
                                "Cannot open file proj/b.txt: Permission denied\n"
                                "-> 4 in <sec> sec\n"))
      << result.out;
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(readFile(dir / "arch.trn"), header());
}

// A folder named on the command line that cannot be read is reported, not taken for an empty
// one, and the files after it are still added.
TEST(FailurePaths, AFolderArgumentThatCannotBeReadIsReported) {
  TempDir dir;
  MAKE_NODES_OR_SKIP(dir.path(), {locked(folder("proj")), {"after", "after"}});
  const RunResult result =
      runTarn(dir.path(), {"a", "arch.trn", "-s", "proj", "after"}, {.unprivileged = true});
  unlockNodes(dir.path(), {locked(folder("proj"))});
  EXPECT_TRUE(matchesWithTiming(
      result.out, "Cannot read folder proj: Permission denied\nafter \n-> 24 in <sec> sec\n"))
      << result.out;
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(readFile(dir / "arch.trn"), header() + storedEntry("after", "after"));
}

}  // namespace
}  // namespace tarn::testing
