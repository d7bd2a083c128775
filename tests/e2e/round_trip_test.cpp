// Generated files of every kind through one run of `tarn a` and one of `tarn x`, in both formats:
// they come back byte for byte, and the listing agrees with them. The archive is the same
// whatever the number of threads compression runs on. Format 3 also restores each file's
// permission bits and modification time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <array>
#include <filesystem>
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

class RoundTrip : public ::testing::TestWithParam<int> {};

// Permission bits and times, nanoseconds included, that differ from file to file.
std::uint32_t modeOf(std::size_t i) {
  return std::array<std::uint32_t, 5>{0644, 0640, 0755, 0600, 0444}[i % 5];
}
FileTime timeOf(std::size_t i) {
  return {1500000000 + 86400 * static_cast<std::int64_t>(i),
          static_cast<std::uint32_t>(123456789 * (i % 8))};
}

// What comes back of `mode` and `time` after a round trip: on Windows a file is writable or not,
// and its time has 100 ns steps; on POSIX the bits less the umask, unless the run is root's, as
// tar restores them, and the time to the nanosecond.
#if defined(_WIN32)
std::uint32_t restored(std::uint32_t mode) { return (mode & 0200) != 0 ? 0666 : 0444; }
FileTime restored(FileTime time) { return {time.seconds, time.nanoseconds / 100 * 100}; }
#else
std::uint32_t restored(std::uint32_t mode) {
  const mode_t mask = umask(0);
  umask(mask);
  return geteuid() == 0 ? mode : mode & ~mask;
}
FileTime restored(FileTime time) { return time; }
#endif

TEST_P(RoundTrip, ManyKindsOfFilesInOneArchive) {
  const int format = GetParam();
  const std::vector<Input> inputs = generatedInputs();
  TempDir dir;
  std::vector<std::string> add = {"a", "arch.trn"};
  if (format == 3) add.insert(add.begin() + 1, "-p");
  bool stored = false;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Input& input = inputs[i];
    writeFile(dir / ("in/" + input.name), input.content);
    const std::filesystem::path path = dir / ("in/" + input.name);
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(modeOf(i)));
    setModificationTime(path, timeOf(i));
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
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Input& input = inputs[i];
    const std::filesystem::path out = dir / ("out/" + input.name);
    EXPECT_EQ(readFile(out), input.content) << input.name;
    if (format == 1) continue;
    const auto mode = static_cast<std::uint32_t>(std::filesystem::status(out).permissions());
    EXPECT_EQ(mode & 07777, restored(modeOf(i))) << input.name;
    const FileTime time = modificationTime(out);
    EXPECT_EQ(time.seconds, restored(timeOf(i)).seconds) << input.name;
    EXPECT_EQ(time.nanoseconds, restored(timeOf(i)).nanoseconds) << input.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip, ::testing::Values(1, 3),
                         [](const auto& info) { return "Format" + std::to_string(info.param); });

}  // namespace
}  // namespace tarn::testing
