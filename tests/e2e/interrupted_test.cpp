// Runs ended by a signal at known moments, reached through the run's test pauses or a fifo that
// the test feeds: what stays under a name the run was given is complete, or it is refused as not
// an archive; never a shorter archive, never a file cut short. A signal ignored from the start
// changes nothing.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/e2e_case.h"

namespace tarn::testing {
namespace {

// ThreadSanitizer holds a signal back until the thread it lands on leaves the call it is in, and
// a run that waits to read a fifo does not leave it: there, such a signal would never act.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSignalsWaitOutReads = true;
#elif defined(__has_feature)
constexpr bool kSignalsWaitOutReads = __has_feature(thread_sanitizer);
#else
constexpr bool kSignalsWaitOutReads = false;
#endif

const Bytes kNoise = randomBytes(300000, 51);    // several compressed blocks
const Bytes kStored = randomBytes(3 << 19, 52);  // one stored block and half of another
const Bytes kPair = readFile(testDataDir() / "e2e/pair.trn");  // "first", then "second"
const Bytes kFirst = readFile(testDataDir() / "e2e/first");

// The folder of every create run below; "pipe" is fed by the test when a run reads it, where the
// system has fifos.
std::vector<Node> inputs() {
  std::vector<Node> nodes = {{"d/a", "alpha"}, {"d/b", "beta"}, {"noise", kNoise}};
  if (fifosHere()) nodes.push_back(fifo("pipe"));
  return nodes;
}
const std::vector<Node> kInputs = inputs();
// Its messages: "d/a ", "\n", "d/b ", "\n", "noise ", a progress line per block, "\n", the size.
const std::vector<std::string> kAdd = {"a", "arch.trn", "-s", "d", "-c", "noise"};
const std::vector<std::string> kAddPipe = {"a", "arch.trn", "-s", "d", "pipe"};

struct Moment {
  std::string name;
  std::vector<std::string> arguments;
  int pauseAt;  // the message before which the run stops; from the end if negative; 0: the fifo
  const char* threads = nullptr;
  bool complete = false;  // whether the archive is complete there
};

void PrintTo(const Moment& moment, std::ostream* os) { *os << moment.name; }

const Moment kMoments[] = {
    {"at the start", kAdd, 1},
    {"in the folder walk", kAdd, 3},
    {"in a compressed file on one thread", kAdd, 6, "1"},
    {"in a compressed file on the default threads", kAdd, 6},
    {"in a stored file", kAddPipe, 0},
    {"just before the end", kAdd, -2},
    {"once the archive is complete", kAdd, -1, nullptr, true},
};

// The arguments of a create run in format 1 or, with -p, 3.
std::vector<std::string> inFormat(std::vector<std::string> arguments, int format) {
  if (format == 3) arguments.insert(arguments.begin() + 1, "-p");
  return arguments;
}

// The archive and standard output of kAdd in each format, run to its end. The inputs have fixed
// times, which format 3 keeps.
struct Reference {
  Bytes archive;
  std::string out;
  int messages;
};

const Reference& reference(int format = 1) {
  static const Reference made[2] = {
      [] {
        TempDir dir;
        makeNodes(dir.path(), kInputs, true);
        const RunResult result = runTarn(dir.path(), kAdd, {.threads = "1"});
        EXPECT_EQ(result.status, 0) << result.out;
        int blocks = 0;
        const std::string progressEnd(28, '\b');
        for (std::size_t at = 0; (at = result.out.find(progressEnd, at)) != std::string::npos;) {
          ++blocks;
          at += progressEnd.size();
        }
        EXPECT_GE(blocks, 2) << "the pause in the compressed file falls between blocks";
        return Reference{readFile(dir / "arch.trn"), result.out, 7 + blocks};
      }(),
      [] {
        TempDir dir;
        makeNodes(dir.path(), kInputs, true);
        const RunResult result = runTarn(dir.path(), inFormat(kAdd, 3), {.threads = "1"});
        EXPECT_EQ(result.status, 0) << result.out;
        // Format 3 prints the lines of format 1 but the progress of blocks: its moments are all
        // in the planning pass but the last, once the archive is complete.
        EXPECT_EQ(result.out.substr(0, result.out.rfind("-> ")), "d/a \nd/b \nnoise \n");
        return Reference{readFile(dir / "arch.trn"), result.out, 7};
      }()};
  return made[format == 1 ? 0 : 1];
}

class Interrupted : public ::testing::TestWithParam<std::tuple<Moment, int, int>> {};

TEST_P(Interrupted, LeavesTheCompleteArchiveOrNone) {
  const auto& [moment, signal, format] = GetParam();
  if (moment.pauseAt == 0 && signal != SIGKILL && kSignalsWaitOutReads) {
    GTEST_SKIP() << "a signal to a run waiting in a read waits under ThreadSanitizer";
  }
  if (moment.pauseAt == 0 && !fifosHere()) GTEST_SKIP() << "not on this system: a fifo";
  TempDir dir;
  MAKE_NODES_OR_SKIP(dir.path(), kInputs, true);
  RunOptions options{.threads = moment.threads, .signal = signal};
  const std::string pause = std::to_string(
      moment.pauseAt > 0 ? moment.pauseAt : reference(format).messages + 1 + moment.pauseAt);
  if (moment.pauseAt != 0) {
    options.pauseAt = pause.c_str();
  } else {
    options.fifo = "pipe";
    options.fifoBytes = &kStored;
  }
  const RunResult result = runTarn(dir.path(), inFormat(moment.arguments, format), options);
  EXPECT_EQ(result.status, 128 + signal) << result.out;
  EXPECT_EQ(result.err, "");
  if (moment.complete) {
    EXPECT_EQ(readFile(dir / "arch.trn"), reference(format).archive);
  } else {
    // No archive, after SIGKILL too, and nothing else changed.
    expectNodes(dir.path(), kInputs);
  }
}

INSTANTIATE_TEST_SUITE_P(Create, Interrupted,
                         ::testing::Combine(::testing::ValuesIn(kMoments),
                                            ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGKILL),
                                            ::testing::Values(1, 3)),
                         [](const auto& info) {
                           return testName(std::get<0>(info.param).name) + "_" +
                                  signalName(std::get<1>(info.param)) +
                                  (std::get<2>(info.param) == 3 ? "_Format3" : "");
                         });

// The compressed archive is the one of the run without a signal, on any number of threads.
TEST(Interrupted, AnIgnoredSignalInACompressedFileChangesNothing) {
  for (const char* threads : {"1", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(threads != nullptr ? threads : "default");
    TempDir dir;
    MAKE_NODES_OR_SKIP(dir.path(), kInputs);
    const RunResult result =
        runTarn(dir.path(), kAdd,
                {.threads = threads, .pauseAt = "6", .signal = SIGTERM, .signalIgnored = true});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.substr(0, result.out.rfind(" in ")),
              reference().out.substr(0, reference().out.rfind(" in ")));
    EXPECT_EQ(readFile(dir / "arch.trn"), reference().archive);
  }
}

// Cases whose run ends by a signal: standard output is left unchecked, since what its buffer
// held is lost with the process.
void runEndedCase(const E2ECase& c) {
  SCOPED_TRACE(c.name);
  if (c.options.fifo != nullptr && kSignalsWaitOutReads) {
    GTEST_SKIP() << "a signal to a run waiting in a read waits under ThreadSanitizer";
  }
  // Format 2 names the file whose line the pause comes before right after that line, its segment
  // being decoded whole by then; a signal that ThreadSanitizer holds back acts only later.
  if (c.format == 2 && c.options.pauseAt != nullptr && c.options.signal != SIGKILL &&
      kSignalsWaitOutReads) {
    GTEST_SKIP() << "a signal at a pause acts late under ThreadSanitizer";
  }
  TempDir dir;
  MAKE_NODES_OR_SKIP(dir.path(), c.given, c.format != 1);
  const RunResult result = runTarn(dir.path(), c.arguments, c.options);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.err, c.err);
  std::vector<Node> after = c.given;
  after.insert(after.end(), c.created.begin(), c.created.end());
  expectNodes(dir.path(), after);
}

const Bytes kSmallThenStored = header() + storedEntry("small", "abc") + storedEntry("big", kStored);
// All of "small" and most of "big".
const Bytes kFedPart = kSmallThenStored.substr(0, kSmallThenStored.size() - 100000);

// Extraction ended by each signal that ends a run, SIGKILL too: the file being written has no
// name yet, and goes; the ones before it stay exact.
std::vector<E2ECase> extractEnded() {
  std::vector<E2ECase> cases;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
    const std::string name = std::string(" by ") + signalName(signal);
    cases.push_back({"extract, as the second file is created" + name,
                     {{"arch.trn", kPair}},
                     {"x", "arch.trn"},
                     "",
                     128 + signal,
                     {{"first", kFirst}},
                     {.pauseAt = "2", .signal = signal}});
    cases.push_back({"extract, inside a stored file" + name,
                     {fifo("pipe")},
                     {"x", "pipe"},
                     "",
                     128 + signal,
                     {{"small", "abc"}},
                     {.fifo = "pipe", .fifoBytes = &kFedPart, .signal = signal}});
  }
  return cases;
}

// The archive's name, taken by someone else's file while the run writes the archive under no name.
void takeArchiveName(const std::filesystem::path& cwd) {
  writeFile(cwd / "arch.trn", "someone else's");
}

const E2ECase kTakenOver[] = {
    {"create, the archive's name taken, then a signal",
     {{"d/a", "alpha"}, {"d/b", "beta"}},
     {"a", "arch.trn", "-s", "d"},
     "",
     128 + SIGTERM,
     {{"arch.trn", "someone else's"}},
     {.pauseAt = "3", .atMoment = takeArchiveName, .signal = SIGTERM}},
    {"create, the archive's name taken before the archive is complete",
     {{"d/a", "alpha"}, {"d/b", "beta"}},
     {"a", "arch.trn", "-s", "d"},
     "",
     1,
     {{"arch.trn", "someone else's"}},
     {.pauseAt = "3", .atMoment = takeArchiveName}},
};

class Ended : public ::testing::TestWithParam<E2ECase> {};
TEST_P(Ended, LeavesNoFileCutShort) { runEndedCase(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Extract, Ended, ::testing::ValuesIn(extractEnded()), caseName);
// Format 2 writes a file under no name until it is whole, so a signal leaves the same files. Not
// the case fed by a fifo: format 2 writes no file of a segment before all of it is read.
std::vector<E2ECase> extractEndedByPause() {
  std::vector<E2ECase> cases;
  for (const E2ECase& c : extractEnded()) {
    if (c.options.fifo == nullptr) cases.push_back(c);
  }
  return inFormat2(cases);
}
INSTANTIATE_TEST_SUITE_P(ExtractFormat2, Ended, ::testing::ValuesIn(extractEndedByPause()),
                         caseName);
// What the run did not create stays, whatever the name.
INSTANTIATE_TEST_SUITE_P(TakenOver, Ended, ::testing::ValuesIn(kTakenOver), caseName);

const Bytes kFolderArchive = header() + storedEntry("d/a", "alpha") + storedEntry("d/b", "beta");
const Bytes kPipeArchive = kFolderArchive + storedEntry("pipe", kStored);

// A signal ignored from the start, as under nohup, stays ignored: the run completes.
const E2ECase kIgnored[] = {
    {"create, SIGHUP ignored, in a stored file",
     kInputs,
     kAddPipe,
     "d/a \nd/b \npipe \n-> " + std::to_string(kPipeArchive.size()) + " in <sec> sec\n",
     0,
     {{"arch.trn", kPipeArchive}},
     {.fifo = "pipe", .fifoBytes = &kStored, .signal = SIGHUP, .signalIgnored = true}},
    {"create, SIGINT ignored, in the folder walk",
     {{"d/a", "alpha"}, {"d/b", "beta"}},
     {"a", "arch.trn", "-s", "d"},
     "d/a \nd/b \n-> " + std::to_string(kFolderArchive.size()) + " in <sec> sec\n",
     0,
     {{"arch.trn", kFolderArchive}},
     {.pauseAt = "3", .signal = SIGINT, .signalIgnored = true}},
    {"extract, SIGTERM ignored, as the second file is created",
     {{"arch.trn", kPair}},
     {"x", "arch.trn"},
     "\nfirst \nsecond \n<sec> sec\n",
     0,
     {{"first", kFirst}, {"second", readFile(testDataDir() / "e2e/second")}},
     {.pauseAt = "2", .signal = SIGTERM, .signalIgnored = true}},
};

// After SIGKILL in the middle of a file, no name holds any of it: a second run extracts it whole,
// and keeps the file completed before.
TEST(Ended, ARunAfterSigkillExtractsTheFileCutShort) {
  TempDir dir;
  MAKE_NODES_OR_SKIP(dir.path(), {fifo("pipe")});
  const RunResult killed = runTarn(dir.path(), {"x", "pipe"},
                                   {.fifo = "pipe", .fifoBytes = &kFedPart, .signal = SIGKILL});
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  expectNodes(dir.path(), {fifo("pipe"), {"small", "abc"}});
  writeFile(dir / "arch.trn", kSmallThenStored);
  const RunResult again = runTarn(dir.path(), {"x", "arch.trn"});
  EXPECT_TRUE(
      matchesWithTiming(again.out, "\nCannot overwrite file, skipping: small \nbig \n<sec> sec\n"))
      << again.out;
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(readFile(dir / "big"), kStored);
}

class Ignored : public ::testing::TestWithParam<E2ECase> {};
TEST_P(Ignored, RunCompletes) { runCase(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Signals, Ignored, ::testing::ValuesIn(kIgnored), caseName);
INSTANTIATE_TEST_SUITE_P(SignalsFormat2, Ignored,
                         ::testing::ValuesIn(inFormat2({std::begin(kIgnored), std::end(kIgnored)})),
                         caseName);
// Not the one fed by a fifo, whose time the writes change and format 3 keeps.
INSTANTIATE_TEST_SUITE_P(
    SignalsFormat3, Ignored,
    ::testing::ValuesIn(inFormat3({std::begin(kIgnored) + 1, std::end(kIgnored)})), caseName);

}  // namespace
}  // namespace tarn::testing
