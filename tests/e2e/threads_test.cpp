// Compression on several threads as a user sees it: the TARN_THREADS setting, and failures that
// end a run with threads exactly as they end it on one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_case.h"

namespace tarn::testing {
namespace {

const Bytes kText = textLike(400000, 41);      // several compressed blocks
const Bytes kNoise = randomBytes(300000, 42);  // several blocks, and no two alike

class ThreadSetting : public ::testing::TestWithParam<const char*> {};

// A setting that is not a whole number from 1 up is reported on standard error, and the run goes
// on with the default: standard output and the archive as without it.
TEST_P(ThreadSetting, NotAWholeNumberWarnsAndTakesTheDefault) {
  TempDir dir;
  writeFile(dir / "f", kText);
  const RunResult plain = runTarn(dir.path(), {"a", "plain.trn", "f"});
  const RunResult set = runTarn(dir.path(), {"a", "set.trn", "f"}, {.threads = GetParam()});
  EXPECT_EQ(set.status, 0);
  const std::string warning =
      "tarn: TARN_THREADS=" + std::string(GetParam()) + " is not a whole number from 1 up; using ";
  EXPECT_EQ(set.err.compare(0, warning.size(), warning), 0) << set.err;
  EXPECT_EQ(set.err.find('\n'), set.err.size() - 1) << "one line";
  EXPECT_EQ(set.out.substr(0, set.out.rfind(" in ")), plain.out.substr(0, plain.out.rfind(" in ")));
  EXPECT_EQ(readFile(dir / "set.trn"), readFile(dir / "plain.trn"));
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadSetting,
                         ::testing::Values("0", "-1", "", "two", "2x", " 3", "+4", "1.5", "00"));

TEST(ThreadSetting, LargeCountsAreAccepted) {
  TempDir dir;
  writeFile(dir / "f", kText);
  const RunResult one = runTarn(dir.path(), {"a", "one.trn", "f"}, {.threads = "1"});
  for (const char* threads : {"9", "64", "99999999999999999999"}) {
    SCOPED_TRACE(threads);
    std::filesystem::remove(dir / "many.trn");
    const RunResult many = runTarn(dir.path(), {"a", "many.trn", "f"}, {.threads = threads});
    EXPECT_EQ(many.status, 0);
    EXPECT_EQ(many.err, "");
    EXPECT_EQ(readFile(dir / "many.trn"), readFile(dir / "one.trn"));
  }
}

// A failure during compression with threads: the same standard output and status as on one
// thread, and no archive left, but after a failure of standard output alone, when the archive is
// complete.
struct Failure {
  std::string name;
  std::vector<std::string> arguments;
  RunOptions options;
};

void PrintTo(const Failure& failure, std::ostream* os) { *os << failure.name; }

class ThreadFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(ThreadFailure, EndsAsTheSerialRunDoes) {
  const Failure& failure = GetParam();
  SKIP_UNLESS_RUNS_HERE(failure.options);
  TempDir dir;
  writeFile(dir / "text", kText);
  writeFile(dir / "noise", kNoise);
  const auto run = [&](const char* threads) {
    std::filesystem::remove(dir / "arch.trn");
    RunOptions options = failure.options;
    options.threads = threads;
    RunResult result = runTarn(dir.path(), failure.arguments, options);
    const Bytes archive =
        std::filesystem::exists(dir / "arch.trn") ? readFile(dir / "arch.trn") : "<none>";
    return std::make_pair(result, archive);
  };
  const auto [serial, serialArchive] = run("1");
  EXPECT_EQ(serial.status, 1);
  if (!failure.options.stdoutToFull) {
    EXPECT_EQ(serialArchive, "<none>");
  }
  for (const char* threads : {"2", "3", "4", "8"}) {
    SCOPED_TRACE(threads);
    const auto [result, archive] = run(threads);
    EXPECT_EQ(result.out, serial.out);
    EXPECT_EQ(result.err, serial.err);
    EXPECT_EQ(result.status, serial.status);
    EXPECT_EQ(archive, serialArchive);
  }
}

RunOptions limit(std::uint64_t bytes) { return {.fileSizeLimit = bytes}; }

const Failure kFailures[] = {
    {"write error in the first block", {"a", "arch.trn", "noise"}, limit(5000)},
    {"write error in a later block", {"a", "arch.trn", "noise"}, limit(200000)},
    {"write error in a later file", {"a", "arch.trn", "text", "noise", "text"}, limit(300000)},
    {"write error after a stored file",
     {"a", "arch.trn", "-s", "noise", "-c", "text"},
     limit(310000)},
    {"read error", {"a", "arch.trn", "text", "/proc/self/mem", "noise"}, {}},
    {"standard output closed", {"a", "arch.trn", "text", "noise"}, {.stdoutToFull = true}},
};

INSTANTIATE_TEST_SUITE_P(Threads, ThreadFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& c : name)
                             c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace tarn::testing
