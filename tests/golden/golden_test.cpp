// The golden archives: each must be reproduced byte for byte from its inputs, print the recorded
// add and list output, and extract back to its inputs.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "support/tarn_runner.h"

namespace tarn::testing {
namespace {

struct GoldenCase {
  std::string name;
  std::vector<std::string> arguments;  // after "a NAME.trn"
};

// As the fixtures' README records how each archive was made.
const GoldenCase kGoldenCases[] = {
    {"worked", {"worked.txt"}},
    {"example", {"-s", "ab"}},
    {"mixed",
     {"-s", "ab", "prose.txt", "-c", "prose.txt", "empty", "records.bin", "UPPER lower.txt",
      "prose.txt", "-s", "empty"}},
    {"noise", {"noise.bin"}},
    {"flushend", {"noise-cut.bin"}},
    {"zeros", {"zeros-then-text"}},
    {"big", {"big-prose.txt"}},
};

// The entry names of a listing, in order.
std::vector<std::string> listedNames(const std::string& listing) {
  std::vector<std::string> names;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 27 && line.compare(line.size() - 6, 6, " total") != 0) {
      names.push_back(line.substr(27));  // behind "%10.0f -> %10.0f %c "
    }
  }
  return names;
}

class GoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenTest, Reproduces) {
  const GoldenCase& golden = GetParam();
  const std::filesystem::path fixtures = testDataDir() / "golden";
  const std::string archiveName = golden.name + ".trn";
  const Bytes expectedArchive = readFile(fixtures / archiveName);
  TempDir work;
  const std::filesystem::path inputs = work / "inputs";
  std::filesystem::copy(fixtures / "inputs", inputs);

  std::vector<std::string> add = {"a", archiveName};
  add.insert(add.end(), golden.arguments.begin(), golden.arguments.end());
  // The same archive whatever the number of threads compression runs on; null is the default.
  for (const char* threads : {"1", "2", "3", "4", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(threads != nullptr ? threads : "default");
    std::filesystem::remove(inputs / archiveName);
    const RunResult added = runTarn(inputs, add, {.threads = threads});
    EXPECT_EQ(added.status, 0);
    EXPECT_EQ(added.err, "");
    EXPECT_TRUE(matchesWithTiming(added.out, readFile(fixtures / (golden.name + ".add.out")) +
                                                 "-> " + std::to_string(expectedArchive.size()) +
                                                 " in <sec> sec\n"))
        << added.out;
    ASSERT_EQ(readFile(inputs / archiveName), expectedArchive) << "archive bytes differ";
  }

  const RunResult listed = runTarn(inputs, {"l", archiveName});
  EXPECT_EQ(listed.status, 0);
  const Bytes expectedListing = readFile(fixtures / (golden.name + ".list.out"));
  EXPECT_EQ(listed.out, expectedListing);

  // Extracting gives back every listed file; a name that occurs again is skipped, since the
  // first copy exists by then.
  std::filesystem::create_directory(work / "out");
  const RunResult extracted = runTarn(work / "out", {"x", (fixtures / archiveName).string()});
  EXPECT_EQ(extracted.status, 0);
  std::string expectedEcho = "\n";
  std::set<std::string> names;
  for (const std::string& name : listedNames(expectedListing)) {
    expectedEcho += names.insert(name).second ? name + " \n"
                                              : "Cannot overwrite file, skipping: " + name + " \n";
  }
  EXPECT_TRUE(matchesWithTiming(extracted.out, expectedEcho + "<sec> sec\n")) << extracted.out;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(work / "out")) {
    ++files;
    const std::string name = entry.path().filename().string();
    ASSERT_TRUE(names.count(name)) << "unexpected file " << name;
    EXPECT_EQ(readFile(entry.path()), readFile(fixtures / "inputs" / name)) << name;
  }
  EXPECT_EQ(files, names.size());
}

INSTANTIATE_TEST_SUITE_P(Golden, GoldenTest, ::testing::ValuesIn(kGoldenCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarn::testing
