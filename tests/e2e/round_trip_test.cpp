// Generated files of every kind through one run of `tarn a` and one of `tarn x`: they come back
// byte for byte, and the listing agrees with them. The archive is the same whatever the number of
// threads compression runs on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tarn_runner.h"

namespace tarn::testing {
namespace {

struct Input {
  std::string name;
  Bytes content;
  bool stored;
};

std::vector<Input> generatedInputs() {
  std::vector<Input> inputs = {
      {"text.txt", textLike(200000, 31), false},
      {"noise.bin", randomBytes(300000, 32), false},  // incompressible, several blocks
      {"zeros.bin", Bytes(500000, '\0'), false},
      {"run.txt", Bytes(70000, 'a'), false},
      {"empty", "", false},
      {"stored-text.txt", textLike(5000, 33), true},
      {"text-again.txt", textLike(200000, 31), false},  // the model has seen it
      // Its last byte fills a block: a full block, then an empty one.
      {"noise-cut.bin", readFile(testDataDir() / "golden/inputs/noise-cut.bin"), false},
      {"empty-stored", "", true},
  };
  Bytes records;
  for (int i = 0; i < 5000; ++i) {
    records += std::string("\x01\x00", 2) + static_cast<char>(i & 0xFF) +
               static_cast<char>(i >> 8) + "rec" + std::to_string(i % 97) + '\0';
  }
  inputs.push_back({"records.bin", records, false});
  for (int i = 0; i < 40; ++i) {
    inputs.push_back({"small/" + std::to_string(i), textLike(1 + i * 7, 100 + i), i % 3 == 0});
  }
  return inputs;
}

TEST(RoundTrip, ManyKindsOfFilesInOneArchive) {
  const std::vector<Input> inputs = generatedInputs();
  TempDir dir;
  std::vector<std::string> add = {"a", "arch.trn"};
  bool stored = false;
  for (const Input& input : inputs) {
    writeFile(dir / ("in/" + input.name), input.content);
    if (input.stored != stored) add.push_back(input.stored ? "-s" : "-c");
    stored = input.stored;
    add.push_back(input.name);
  }
  const RunResult added = runTarn(dir / "in", add, {.threads = "1"});
  ASSERT_EQ(added.status, 0) << added.out;
  const Bytes archive = readFile(dir / "in/arch.trn");
  for (const char* threads : {"2", "3", "4", "8", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(threads != nullptr ? threads : "default");
    std::filesystem::remove(dir / "in/arch.trn");
    const RunResult again = runTarn(dir / "in", add, {.threads = threads});
    EXPECT_EQ(again.status, 0);
    EXPECT_TRUE(matchesWithTiming(
        again.out, added.out.substr(0, added.out.rfind(" in ")) + " in <sec> sec\n"));
    EXPECT_EQ(readFile(dir / "in/arch.trn"), archive);
  }

  const RunResult listed = runTarn(dir / "in", {"l", "arch.trn"});
  ASSERT_EQ(listed.status, 0);
  std::size_t total = 0;
  for (const Input& input : inputs) {
    char line[64];
    std::snprintf(line, sizeof line, "%10zu -> ", input.content.size());
    const std::string tail =
        std::string(" ") + (input.stored ? 's' : 'c') + " " + input.name + "\n";
    const std::size_t at = listed.out.find(tail);
    ASSERT_NE(at, std::string::npos) << input.name;
    EXPECT_EQ(listed.out.rfind(line, at), listed.out.rfind('\n', at) + 1) << input.name;
    total += input.content.size();
  }
  EXPECT_NE(listed.out.find(std::to_string(total) + " ->"), std::string::npos);

  std::filesystem::create_directories(dir / "out");
  const RunResult extracted = runTarn(dir / "out", {"x", (dir / "in/arch.trn").string()});
  ASSERT_EQ(extracted.status, 0) << extracted.out;
  for (const Input& input : inputs) {
    EXPECT_EQ(readFile(dir / ("out/" + input.name)), input.content) << input.name;
  }
}

}  // namespace
}  // namespace tarn::testing
