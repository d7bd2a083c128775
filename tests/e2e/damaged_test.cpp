// The damaged-archive fixtures: good-* files are accepted, bad-* files rejected with a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "support/tarn_runner.h"

namespace tarn::testing {
namespace {

const std::filesystem::path kFolder = testDataDir() / "damaged";

std::vector<std::string> fixtureNames() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(kFolder)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".trn")) names.push_back(name);
  }
  // A directory is read in no set order; sorting keeps the order of the tests the same from run to
  // run.
  std::sort(names.begin(), names.end());
  return names;
}

class DamagedArchive : public ::testing::TestWithParam<std::string> {};

TEST_P(DamagedArchive, IsAcceptedOrRejectedWithAMessage) {
  const std::string name = GetParam();
  // The name alone decides what is expected: a fixture that does not start with "good-" has to
  // fail.
  const bool good = name.starts_with("good-");
  const std::string path = (kFolder / name).string();
  TempDir dir;
  const RunResult extracted = runTarn(dir.path(), {"x", path});
  EXPECT_EQ(extracted.status, good ? 0 : 1) << extracted.out;
  EXPECT_EQ(extracted.err, "");
  // The message is looked for on standard output, since standard error must stay empty in both
  // cases.
  if (!good) {
    EXPECT_TRUE(extracted.out.ends_with("\n")) << extracted.out;
    EXPECT_EQ(extracted.out.find(" sec\n"), std::string::npos) << "no timing line after a failure";
  }
  const RunResult listed = runTarn(dir.path(), {"l", path});
  EXPECT_EQ(listed.err, "");
  if (good) {
    EXPECT_EQ(listed.status, 0) << listed.out;
  }
  // A bad archive may still list without an error, so either status passes here, but a failure
  // must be status 1 and end its message with a newline.
  if (listed.status != 0) {
    EXPECT_EQ(listed.status, 1);
    EXPECT_TRUE(listed.out.ends_with("\n")) << listed.out;
  }
}

// Looks for the name as a whole table cell, so a mention in running text does not count.
TEST(DamagedArchives, EachIsDescribed) {
  const std::string readme = readFile(kFolder / "README.md");
  for (const std::string& name : fixtureNames()) {
    EXPECT_NE(readme.find("| " + name + " |"), std::string::npos) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DamagedArchive, ::testing::ValuesIn(fixtureNames()),
                         [](const auto& info) {
                           // Drops the four characters of ".trn", then replaces what a test name
                           // cannot hold: "bad-x.trn" becomes "bad_x". Names that differ only in
                           // punctuation would clash.
                           std::string name = info.param.substr(0, info.param.size() - 4);
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace tarn::testing
