// The walk of the create command's inputs while the tree changes under it, and what it holds
// open.
#include "archive/input_walk.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "common/tarn_api.h"
#include "platform/platform.h"
#include "support/tarn_runner.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;

// The entry name of the path `path`, as the walk stores it: on Windows without its drive and
// with '/' alone.
std::string stored(const fs::path& path) { return platform::storedName(path.string()); }

// What a step says, as a line: the reason with its name, or "entry NAME".
std::string describe(const AddStep& step) {
  if (step.kind == AddStep::Kind::entry) return "entry " + step.name;
  return (step.reason == TARN_REASON_NOT_REGULAR ? "not regular: " : "skipped: ") + step.name;
}

// Operands as the command line gives them: -s and -c set the mode of the paths after them.
std::vector<AddOperand> operandsOf(const std::vector<std::string>& arguments) {
  std::vector<AddOperand> operands;
  std::uint8_t mode = TARN_COMPRESS;
  for (const std::string& argument : arguments) {
    if (argument == "-s" || argument == "-c") {
      mode = argument == "-s" ? TARN_STORE : TARN_COMPRESS;
    } else {
      operands.push_back({argument, mode});
    }
  }
  return operands;
}

TEST(InputWalk, NeverFollowsWhatBecameALinkAfterItsFolderWasRead) {
  testing::TempDir dir;
  testing::writeFile(dir / "outside/secret", "secret");
  testing::writeFile(dir / "proj/a", "a");
  testing::writeFile(dir / "proj/b", "b");
  testing::writeFile(dir / "proj/c/d", "d");
  const std::string archive = (dir / "arch.trn").string();
  testing::writeFile(archive, "");
  const std::vector<std::string> operands = {(dir / "proj").string()};
  const std::vector<AddOperand> walkOperands = operandsOf(operands);
  InputWalk walk(walkOperands, nullptr);
  AddStep step;
  ASSERT_TRUE(walk.next(step));
  EXPECT_EQ(describe(step), "entry " + stored(dir / "proj/a"));
  // proj has been read; its file b and its folder c are replaced by links to outside. Where the
  // system would not see b's link as one (a link to a file under wine), b stays a file.
  fs::rename(dir / "proj/b", dir / "b");
  const bool fileLink = testing::makeLink((dir / "outside/secret").string(), dir / "proj/b");
  if (!fileLink) {
    fs::remove(dir / "proj/b");
    fs::rename(dir / "b", dir / "proj/b");
  }
  fs::remove_all(dir / "proj/c");
  ASSERT_TRUE(testing::makeLink((dir / "outside").string(), dir / "proj/c"));
  std::vector<std::string> rest;
  while (walk.next(step)) rest.push_back(describe(step));
  EXPECT_EQ(rest, (std::vector<std::string>{
                      (fileLink ? "not regular: " : "entry ") + stored(dir / "proj/b"),
                      "not regular: " + stored(dir / "proj/c")}));
}

TEST(InputWalk, HoldsOneDescriptorPerLevelOfDepth) {
  testing::TempDir dir;
  std::string path = "proj";
  for (int depth = 1; depth <= 6; ++depth) {
    testing::writeFile(dir / (path + "/file"), "x");
    path += "/sub";
  }
  const std::string archive = (dir / "arch.trn").string();
  testing::writeFile(archive, "");
  const std::vector<std::string> operands = {(dir / "proj").string()};
  const std::size_t before = testing::openDescriptors();
  if (before == 0) GTEST_SKIP() << "the system counts no handles (wine)";
  const std::vector<AddOperand> walkOperands = operandsOf(operands);
  InputWalk walk(walkOperands, nullptr);
  AddStep step;
  int depth = 0;
  while (walk.next(step)) {
    ASSERT_EQ(step.kind, AddStep::Kind::entry) << describe(step);
    ++depth;
    // The folders from proj down to this file's, and the file itself.
    EXPECT_EQ(testing::openDescriptors(), before + static_cast<std::size_t>(depth) + 1)
        << step.name;
  }
  EXPECT_EQ(depth, 6);
  step.input.reset();  // the last file
  EXPECT_EQ(testing::openDescriptors(), before);
}

// Every step of `source`, described, each entry with the bytes read from its file.
std::vector<std::string> drain(AddSource& source) {
  std::vector<std::string> steps;
  AddStep step;
  while (source.next(step)) {
    std::string line = describe(step);
    if (step.input) {
      std::uint8_t bytes[64];
      line += ' ';
      line += std::to_string(step.input->read(bytes, sizeof bytes));
    }
    steps.push_back(line);
  }
  return steps;
}

// The create command sums the sizes of the files to come before it makes the model: it takes
// only as many steps ahead as it needs, holds no more than kMaxAhead files open, and hands every
// step on in order, each file unread, as the walk alone would.
TEST(StepsAhead, TakesStepsUntilEnoughBytesAndHandsThemOnAsTheWalkWould) {
  testing::TempDir dir;
  testing::writeFile(dir / "stored", std::string(10000, 's'));
  testing::writeFile(dir / "proj/a", std::string(3000, 'a'));
  testing::writeFile(dir / "proj/c", "");
  testing::writeFile(dir / "proj/d", std::string(2000, 'd'));
  testing::writeFile(dir / "proj/e", std::string(5000, 'e'));
  for (int i = 0; i < 100; ++i) testing::writeFile(dir / "many" / std::to_string(1000 + i), "m");
  // A link to a folder, which every system sees as a link.
  ASSERT_TRUE(testing::makeLink((dir / "many").string(), dir / "proj/b"));
  struct Case {
    std::vector<std::string> operands;
    std::int64_t enough;
    std::int64_t bytes;       // what compressedBytesAhead gives
    std::size_t descriptors;  // then open: the files taken ahead, and the walk's folder
  };
  const std::vector<Case> kCases = {
      // Stored files and messages count for nothing; 5000 bytes are enough.
      {{"-s", (dir / "stored").string(), "-c", (dir / "proj").string()}, 4000, 5000, 4 + 1},
      {{(dir / "proj").string()}, 1 << 20, 10000, 4},    // the source ends
      {{(dir / "many").string()}, 1 << 20, 64, 64 + 1},  // kMaxAhead
      {{(dir / "proj").string()}, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.operands.back() + " " + std::to_string(c.enough));
    const std::vector<AddOperand> plainOperands = operandsOf(c.operands);
    InputWalk plain(plainOperands, nullptr);
    const std::vector<std::string> expected = drain(plain);
    const std::size_t before = testing::openDescriptors();
    const std::vector<AddOperand> walkOperands = operandsOf(c.operands);
    InputWalk walk(walkOperands, nullptr);
    StepsAhead ahead(walk);
    EXPECT_EQ(ahead.compressedBytesAhead(c.enough), c.bytes);
    // Where the system counts them (not wine).
    if (before != 0) {
      EXPECT_EQ(testing::openDescriptors(), before + c.descriptors);
    }
    EXPECT_EQ(drain(ahead), expected);
  }
}

}  // namespace
}  // namespace tarn
