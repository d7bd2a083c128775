// The walk of the create command's inputs while the tree changes under it, and what it holds
// open.
#include "archive/input_walk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/messages.h"
#include "support/tarn_runner.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;

std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// What a step says, as a line: the message with its name, or "entry NAME".
std::string describe(const AddStep& step) {
  if (step.kind == AddStep::Kind::entry) return "entry " + step.name;
  char text[256];
  std::snprintf(text, sizeof text, step.format, step.name.c_str());
  return text;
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
  InputWalk walk(operands, archive);
  AddStep step;
  ASSERT_TRUE(walk.next(step));
  EXPECT_EQ(describe(step), "entry " + (dir / "proj/a").string());
  // proj has been read; its file b and its folder c are replaced by links to outside.
  fs::remove(dir / "proj/b");
  fs::create_symlink(dir / "outside/secret", dir / "proj/b");
  fs::remove_all(dir / "proj/c");
  fs::create_directory_symlink(dir / "outside", dir / "proj/c");
  std::vector<std::string> rest;
  while (walk.next(step)) rest.push_back(describe(step));
  EXPECT_EQ(rest, (std::vector<std::string>{
                      "Not a regular file, skipping: " + (dir / "proj/b").string() + "\n",
                      "Not a regular file, skipping: " + (dir / "proj/c").string() + "\n"}));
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
  const std::size_t before = openDescriptors();
  InputWalk walk(operands, archive);
  AddStep step;
  int depth = 0;
  while (walk.next(step)) {
    ASSERT_EQ(step.kind, AddStep::Kind::entry) << describe(step);
    ++depth;
    // The folders from proj down to this file's, and the file itself.
    EXPECT_EQ(openDescriptors(), before + static_cast<std::size_t>(depth) + 1) << step.name;
  }
  EXPECT_EQ(depth, 6);
  step.input.reset();  // the last file
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace tarn
