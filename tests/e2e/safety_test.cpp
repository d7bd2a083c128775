// Where tarn protects the user's files and reports what went wrong: names that would leave the
// output folder, existing paths in any form, write and read errors, and damaged archives.
#include <set>
#include <string>

#include "e2e/e2e_case.h"

namespace tarn::testing {
namespace {

// Two compressed entries, "first" (401 bytes) and "second" (300 bytes), made by tarn itself.
const Bytes kPair = readFile(testDataDir() / "e2e/pair.trn");
// The plain bytes the archive's first entry must give back, whatever name a case stores it under.
// Globals of one source file are set up in the order they are written, so the archive and both
// contents must stay above the tables that copy them.
const Bytes kFirst = readFile(testDataDir() / "e2e/first");
// No case renames the second entry or touches its header, so finding it extracted shows that the
// run went on after trouble with the first one.
const Bytes kSecond = readFile(testDataDir() / "e2e/second");
// Where the first block's csize (129) is, and where its payload begins.
constexpr std::size_t kFirstCsizeAt = 4 + 5 + 6;
// The name starts at 4 and ends at 9; a zero byte, the mode and a usize of 4 bytes lead to the
// csize at 15, and its own 4 bytes put the payload at 19.
constexpr std::size_t kFirstPayloadAt = kFirstCsizeAt + 4;
// The payload therefore ends at 19 + 129 = 148, where the second entry's name begins. The damage
// cases compute their expected positions from this number, so it must agree with the fixture.
constexpr std::uint32_t kFirstCsize = 129;

// The pair with the first entry's stored name replaced; its compressed blocks are unchanged.
Bytes pairNamed(const std::string& name) { return header() + name + kPair.substr(4 + 5); }

// The pair with the first block's csize replaced.
Bytes pairWithFirstCsize(std::uint32_t csize) {
  // A copy is edited, because the shared pair is read by later cases too.
  Bytes archive = kPair;
  // Four bytes replace four, so nothing behind them moves: with 130 for 129 the last of them goes
  // from 0x81 to 0x82, and the header disagrees with a payload that is itself intact.
  archive.replace(kFirstCsizeAt, 4, be32(csize));
  return archive;
}

// It begins with the newline that ends the first entry's line, so a case writes only that line, up
// to its trailing space. The time differs from run to run, hence the placeholder.
const std::string kTail = "\nsecond \n<sec> sec\n";
// The file that remains to be extracted when the first entry is skipped.
const Node kSecondOut = {"second", kSecond};

// A path of exactly `length` bytes through short folders.
std::string pathOfLength(std::size_t length) {
  // Folders of 8 letters keep each part of the path far below the 255 bytes that common file
  // systems allow for one name, so that only the total length is put to the test.
  std::string path;
  while (path.size() + 9 < length) path += "abcdefgh/";
  // The loop adds a folder only while more than 9 bytes are wanted, so for any length above 0
  // between 1 and 9 remain here: the subtraction can't wrap and the path never ends in a slash.
  // For 1023 the folders take 113 * 9 = 1017 bytes and 6 letters follow; for 1024, 7 do.
  return path + std::string(length - path.size(), 'f');
}

// One fixture without state serves every table below; each table is attached to it under a prefix
// of its own, and each row becomes a separate test.
class Safety : public ::testing::TestWithParam<E2ECase> {};
// A row gives, in order, its name, the files present beforehand, the arguments, the expected
// output, the status and the files the run adds, then optionally the run's limits and the expected
// standard error. Files that were there before, such as the old "first" of the overwrite cases,
// are not listed again among the results.
TEST_P(Safety, Behaves) { runCase(GetParam()); }

const E2ECase kNames[] = {
    {"absolute name",
     {{"arch.trn", pairNamed("/abs/x")}},
     {"x", "arch.trn"},
     "\n/abs/x -> abs/x " + kTail,
     0,
     {{"abs/x", kFirst}, kSecondOut}},
    {"double slash",
     {{"arch.trn", pairNamed("//x")}},
     {"x", "arch.trn"},
     "\n//x -> x " + kTail,
     0,
     {{"x", kFirst}, kSecondOut}},
    {"parent at the start is dropped",
     {{"arch.trn", pairNamed("../x")}},
     {"x", "arch.trn"},
     "\n../x -> x " + kTail,
     0,
     {{"x", kFirst}, kSecondOut}},
    {"parents and slashes at the start are dropped",
     {{"arch.trn", pairNamed("/../..//../d/x")}},
     {"x", "arch.trn"},
     "\n/../..//../d/x -> d/x " + kTail,
     0,
     {{"d/x", kFirst}, kSecondOut}},
    {"parent in the middle",
     {{"arch.trn", pairNamed("../a/../x")}},
     {"x", "arch.trn"},
     "\nUnsafe file name, skipping: ../a/../x " + kTail,
     1,
     {kSecondOut}},
    {"parent at the end",
     {{"arch.trn", pairNamed("a/..")}},
     {"x", "arch.trn"},
     "\nUnsafe file name, skipping: a/.. " + kTail,
     1,
     {kSecondOut}},
    {"parent alone",
     {{"arch.trn", pairNamed("..")}},
     {"x", "arch.trn"},
     "\nUnsafe file name, skipping: .. " + kTail,
     1,
     {kSecondOut}},
    {"only slashes",
     {{"arch.trn", pairNamed("///")}},
     {"x", "arch.trn"},
     "\nUnsafe file name, skipping: /// " + kTail,
     1,
     {kSecondOut}},
    // A name that names no file is skipped before any folder of it is made.
    {"a name that ends in a slash",
     {{"arch.trn", pairNamed("d/x/")}},
     {"x", "arch.trn"},
     "\nNot a file name, skipping: d/x/ " + kTail,
     1,
     {kSecondOut}},
    {"a name that ends in a dot",
     {{"arch.trn", pairNamed("d/.")}},
     {"x", "arch.trn"},
     "\nNot a file name, skipping: d/. " + kTail,
     1,
     {kSecondOut}},
    {"an empty new name",
     {{"arch.trn", kPair}},
     {"x", "arch.trn", ""},
     "\nNot a file name, skipping:  " + kTail,
     1,
     {kSecondOut}},
    {"a new name that ends in a slash",
     {{"arch.trn", kPair}},
     {"x", "arch.trn", "out/"},
     "\nNot a file name, skipping: out/ " + kTail,
     1,
     {kSecondOut}},
    {"new name for an unsafe entry is honoured",
     {{"arch.trn", pairNamed("../x")}},
     {"x", "arch.trn", "renamed"},
     "\n../x -> renamed " + kTail,
     0,
     {{"renamed", kFirst}, kSecondOut}},
    {"folders are created",
     {{"arch.trn", header() + storedEntry("dir/sub/file", "abc")}},
     {"x", "arch.trn"},
     "\ndir/sub/file \n<sec> sec\n",
     0,
     {{"dir/sub/file", "abc"}}},
    {"a file where a folder must go",
     {{"arch.trn", header() + storedEntry("dir/sub/file", "abc")}, {"dir", "plain"}},
     {"x", "arch.trn"},
     "\nCannot create file: dir/sub/file: Not a directory \n<sec> sec\n",
     1},
};
// caseName makes the test's name from the row, so a failure names its case and not just an index.
INSTANTIATE_TEST_SUITE_P(Names, Safety, ::testing::ValuesIn(kNames), caseName);
// The array is copied into a vector for the conversion, and ValuesIn keeps its own copy of the
// result, so the temporaries may go. GoogleTest wants a different prefix for each instantiation of
// a suite, hence the suffix.
INSTANTIATE_TEST_SUITE_P(NamesFormat2, Safety,
                         ::testing::ValuesIn(inFormat2({std::begin(kNames), std::end(kNames)})),
                         caseName);

const E2ECase kNoOverwrite[] = {
    {"existing file",
     {{"arch.trn", kPair}, {"first", "old"}},
     {"x", "arch.trn"},
     "\nCannot overwrite file, skipping: first " + kTail,
     0,
     {kSecondOut}},
    {"dangling link",
     {{"arch.trn", kPair}, symbolicLink("first", "nowhere")},
     {"x", "arch.trn"},
     "\nCannot overwrite file, skipping: first " + kTail,
     0,
     {kSecondOut}},
    {"link to a file",
     {{"arch.trn", kPair}, symbolicLink("first", "target"), {"target", "keep"}},
     {"x", "arch.trn"},
     "\nCannot overwrite file, skipping: first " + kTail,
     0,
     {kSecondOut}},
    {"folder",
     {{"arch.trn", kPair}, folder("first")},
     {"x", "arch.trn"},
     "\nCannot overwrite file, skipping: first " + kTail,
     0,
     {kSecondOut}},
    {"archive path is a dangling link",
     {symbolicLink("arch.trn", "nowhere"), {"f", "x"}},
     {"a", "arch.trn", "f"},
     "Cannot overwrite archive arch.trn\n",
     1},
    {"archive path is a folder",
     {folder("arch.trn"), {"f", "x"}},
     {"a", "arch.trn", "f"},
     "Cannot overwrite archive arch.trn\n",
     1},
};
INSTANTIATE_TEST_SUITE_P(NoOverwrite, Safety, ::testing::ValuesIn(kNoOverwrite), caseName);
INSTANTIATE_TEST_SUITE_P(
    NoOverwriteFormat2, Safety,
    ::testing::ValuesIn(inFormat2({std::begin(kNoOverwrite), std::end(kNoOverwrite)})), caseName);
INSTANTIATE_TEST_SUITE_P(
    NoOverwriteFormat3, Safety,
    ::testing::ValuesIn(inFormat3({std::begin(kNoOverwrite), std::end(kNoOverwrite)})), caseName);

// Random bytes don't compress, so both the stored and the compressed archive of them exceed the
// 100000 bytes that the write error cases allow.
const Bytes kBig = randomBytes(300000, 21);

const E2ECase kInputs[] = {
    {"an empty folder among the inputs adds nothing",
     {folder("d"), {"f", "x"}},
     {"a", "arch.trn", "-s", "d", "f"},
     "f \n-> 16 in <sec> sec\n",
     0,
     {{"arch.trn", header() + storedEntry("f", "x")}}},
    {"the archive among the inputs",
     {{"f", "x"}},
     {"a", "arch.trn", "-s", "f", "arch.trn", "./arch.trn"},
     "f \nCannot add the archive to itself: arch.trn\n"
     "Cannot add the archive to itself: ./arch.trn\n-> 16 in <sec> sec\n",
     0,
     {{"arch.trn", header() + storedEntry("f", "x")}}},
    {"a name of 1024 bytes",
     {{pathOfLength(1024), "x"}},
     {"a", "arch.trn", "-s", pathOfLength(1024)},
     "File name too long: " + pathOfLength(1024) + "\n-> 4 in <sec> sec\n",
     0,
     {{"arch.trn", header()}}},
    {"a name of 1023 bytes",
     {{pathOfLength(1023), "x"}},
     {"a", "arch.trn", "-s", pathOfLength(1023)},
     pathOfLength(1023) + " \n-> 1038 in <sec> sec\n",
     0,
     {{"arch.trn", header() + storedEntry(pathOfLength(1023), "x")}}},
    {"an input that fails to read",
     {},
     {"a", "arch.trn", "-s", "/proc/self/mem"},
     "/proc/self/mem \nCannot read file /proc/self/mem: Input/output error\n",
     1,
     {}},
};
INSTANTIATE_TEST_SUITE_P(Inputs, Safety, ::testing::ValuesIn(kInputs), caseName);
INSTANTIATE_TEST_SUITE_P(InputsFormat3, Safety,
                         ::testing::ValuesIn(inFormat3({std::begin(kInputs), std::end(kInputs)})),
                         caseName);

// The largest file the run may write. An archive of "f" holding "x" takes 16 bytes, so a limit of
// 2 fails within the 4-byte header, 15 fails on the very last byte and 16 just fits.
RunOptions limit(std::uint64_t bytes) { return {.fileSizeLimit = bytes}; }
// Every write to standard output fails in such a run. The work itself is still carried out, so the
// archive or the extracted files are expected in full, but the status is 1 because the user never
// saw the report.
const RunOptions kStdoutFull = {.stdoutToFull = true};
// This goes to standard error, the one stream left to tell of it; the cases expect an empty
// standard output beside it.
const std::string kStdoutFailed = "tarn: cannot write to standard output\n";

// A write error leaves no archive, and no file cut short; the files written before it stay.
const E2ECase kWriteErrors[] = {
    {"archive header",
     {{"f", "x"}},
     {"a", "arch.trn", "-s", "f"},
     "f \n\nCannot write archive arch.trn: File too large\n",
     1,
     {},
     limit(2)},
    {"the archive's last byte",
     {{"f", "x"}},
     {"a", "arch.trn", "-s", "f"},
     "f \n\nCannot write archive arch.trn: File too large\n",
     1,
     {},
     limit(15)},
    {"none, the archive just fits",
     {{"f", "x"}},
     {"a", "arch.trn", "-s", "f"},
     "f \n-> 16 in <sec> sec\n",
     0,
     {{"arch.trn", header() + storedEntry("f", "x")}},
     limit(16)},
    {"stored block",
     {{"big", kBig}},
     {"a", "arch.trn", "-s", "big"},
     "big \nCannot write archive arch.trn: File too large\n",
     1,
     {},
     limit(100000)},
    {"compressed block",
     {{"big", kBig}},
     {"a", "arch.trn", "big"},
     "big \nCannot write archive arch.trn: File too large\n",
     1,
     {},
     limit(100000)},
    {"stored output",
     {{"arch.trn", header() + storedEntry("big", kBig)}},
     {"x", "arch.trn"},
     "\nbig \nCannot write file: big: File too large\n",
     1,
     {},
     limit(100000)},
    {"compressed output",
     {{"arch.trn", kPair}},
     {"x", "arch.trn"},
     "\nfirst \nCannot write file: first: File too large\n",
     1,
     {},
     limit(100)},
    {"a later output",
     {{"arch.trn", header() + storedEntry("small", "abc") + storedEntry("big", kBig)}},
     {"x", "arch.trn"},
     "\nsmall \nbig \nCannot write file: big: File too large\n",
     1,
     {{"small", "abc"}},
     limit(100000)},
    {"standard output, list",
     {{"arch.trn", kPair}},
     {"l", "arch.trn"},
     "",
     1,
     {},
     kStdoutFull,
     kStdoutFailed},
    {"standard output, create",
     {{"f", "x"}},
     {"a", "arch.trn", "-s", "f"},
     "",
     1,
     {{"arch.trn", header() + storedEntry("f", "x")}},
     kStdoutFull,
     kStdoutFailed},
    {"standard output, extract",
     {{"arch.trn", kPair}},
     {"x", "arch.trn"},
     "",
     1,
     {{"first", kFirst}, kSecondOut},
     kStdoutFull,
     kStdoutFailed},
};
INSTANTIATE_TEST_SUITE_P(WriteErrors, Safety, ::testing::ValuesIn(kWriteErrors), caseName);
INSTANTIATE_TEST_SUITE_P(
    WriteErrorsFormat2, Safety,
    ::testing::ValuesIn(inFormat2({std::begin(kWriteErrors), std::end(kWriteErrors)})), caseName);
INSTANTIATE_TEST_SUITE_P(
    WriteErrorsFormat3, Safety,
    ::testing::ValuesIn(inFormat3({std::begin(kWriteErrors), std::end(kWriteErrors)})), caseName);

// 19 bytes: the header at 0, "ab" at 4, a zero byte at 6, the mode at 7, usize at 8, csize at 12
// and the payload from 16 to 18. A cut to 12 bytes thus ends just before the csize, and a cut to
// 17 keeps one byte of the three stored.
const Bytes kExample = header() + storedEntry("ab", "xyz");

// AddressSanitizer and ThreadSanitizer reserve far more address space than any limit that would
// starve the model.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAddressSpaceLimitWorks = false;
#elif defined(__has_feature)
// This has a branch of its own because a preprocessor that doesn't know __has_feature couldn't
// parse the call, even behind a defined() in the same condition.
constexpr bool kAddressSpaceLimitWorks = !__has_feature(thread_sanitizer);
#else
// With no sign of a sanitizer the limit is taken to work, and the tests below run.
constexpr bool kAddressSpaceLimitWorks = true;
#endif

TEST(OutOfMemory, TheModelThatDoesNotFitIsReported) {
  if (!kAddressSpaceLimitWorks) GTEST_SKIP() << "address space limit under AddressSanitizer";
  SKIP_UNLESS_RUNS_HERE({.addressSpaceLimit = 1});
  runCase({"compressing with too little memory",
           {{"f", "some text"}},
           {"a", "arch.trn", "f"},
           "f Out of memory\n",
           1,
           {},
           {.addressSpaceLimit = 128 << 20}});
  // Storing needs no model.
  runCase({"storing with little memory",
           {{"f", "some text"}},
           {"a", "arch.trn", "-s", "f"},
           "f \n-> 24 in <sec> sec\n",
           0,
           {{"arch.trn", header() + storedEntry("f", "some text")}},
           {.addressSpaceLimit = 128 << 20}});
}

TEST(OutOfMemory, FormatTwoRunsOnTheThreadsWhoseModelsFit) {
  if (!kAddressSpaceLimitWorks) GTEST_SKIP() << "address space limit under a sanitizer";
  SKIP_UNLESS_RUNS_HERE({.addressSpaceLimit = 1});
  // Format 2 under an address space that holds two of its threads' models, not fifteen: it runs
  // on fewer threads. Three segments (two of stored bytes), so that several threads are wanted.
  const Bytes stored = randomBytes(40 << 20, 61);
  const RunOptions tight = {.addressSpaceLimit = std::uint64_t{1536} << 20, .threads = "15"};
  TempDir dir;
  writeFile(dir / "big", stored);
  writeFile(dir / "small", "small text");
  const RunResult added =
      runTarn(dir.path(), {"a", "-p", "arch.trn", "-s", "big", "-c", "small"}, tight);
  EXPECT_EQ(added.status, 0) << added.out;
  std::filesystem::create_directory(dir / "out");
  for (const char* command : {"t", "x"}) {
    const RunResult read = runTarn(dir / "out", {command, "../arch.trn"}, tight);
    EXPECT_TRUE(matchesWithTiming(read.out, "\nbig \nsmall \n<sec> sec\n")) << read.out;
    EXPECT_EQ(read.status, 0);
  }
  EXPECT_EQ(readFile(dir / "out/big"), stored);
  EXPECT_EQ(readFile(dir / "out/small"), "small text");
}

TEST(OutOfMemory, ThreadsTheSystemRefusesLeaveFewer) {
  if (!kAddressSpaceLimitWorks) GTEST_SKIP() << "address space limit under a sanitizer";
  SKIP_UNLESS_RUNS_HERE({.addressSpaceLimit = 1, .stackLimit = 1});
  // Each new thread's stack as large as the address space left beside one model, so that the
  // system refuses every thread but the caller's, as a tight limit does once the stacks no longer
  // fit: the run goes on with fewer threads and writes what it writes on any number of them.
  // Text past the 64 KiB after which format 1 starts its pipeline.
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  struct Limits {
    const char* name;
    std::vector<std::string> arguments;
    std::uint64_t addressSpace;
    std::uint64_t stack;
  };
  const Limits cases[] = {
      {"format 1: the pipeline's threads", {"a", "arch.trn", "f"}, kGiB, kGiB},
      {"format 2: the pipeline of a segment", {"a", "-p", "arch.trn", "f"}, kGiB, kGiB},
      // Room for several models: the threads of the segments are refused.
      {"format 2: the segments' threads", {"a", "-p", "arch.trn", "f"}, 2 * kGiB, kGiB * 7 / 4},
  };
  TempDir dir;
  writeFile(dir / "f", textLike(200 << 10, 71));
  for (const Limits& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult free = runTarn(dir.path(), c.arguments, {.threads = "4"});
    const Bytes expected = readFile(dir / "arch.trn");
    std::filesystem::remove(dir / "arch.trn");
    const RunResult tight =
        runTarn(dir.path(), c.arguments,
                {.addressSpaceLimit = c.addressSpace, .stackLimit = c.stack, .threads = "4"});
    const std::size_t timing = free.out.rfind(" in ");
    ASSERT_NE(timing, std::string::npos) << free.out;
    EXPECT_TRUE(matchesWithTiming(tight.out, free.out.substr(0, timing) + " in <sec> sec\n"))
        << tight.out;
    EXPECT_EQ(tight.status, 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "arch.trn") &&
                readFile(dir / "arch.trn") == expected);
    std::filesystem::remove(dir / "arch.trn");
  }
}

// A damaged archive ends extraction without the file being written; the ones before it stay.
const E2ECase kDamage[] = {
    {"extract, cut inside a name",
     {{"arch.trn", header() + "ab"}},
     {"x", "arch.trn"},
     "Unexpected end of archive\n",
     1},
    {"extract, cut inside a block header",
     {{"arch.trn", kExample.substr(0, 12)}},
     {"x", "arch.trn"},
     "\nab Unexpected end of archive\n",
     1,
     {}},
    {"extract, cut inside a stored payload",
     {{"arch.trn", kExample.substr(0, 17)}},
     {"x", "arch.trn"},
     "\nab Unexpected end of archive\n",
     1,
     {}},
    {"extract, cut inside a compressed payload",
     {{"arch.trn", kPair.substr(0, 100)}},
     {"x", "arch.trn"},
     "\nfirst Unexpected end of archive\n",
     1,
     {}},
    {"extract, cut inside the second entry",
     {{"arch.trn", kPair.substr(0, kPair.size() - 50)}},
     {"x", "arch.trn"},
     "\nfirst \nsecond Unexpected end of archive\n",
     1,
     {{"first", kFirst}}},
    {"extract, negative usize",
     {{"arch.trn", header() + "ab" + block('s', 0x80000000, 3, "xyz")}},
     {"x", "arch.trn"},
     "\nab Archive corrupted usize=-2147483648 csize=3 mode=115 at 16\n",
     1,
     {}},
    {"extract, negative csize",
     {{"arch.trn", header() + "ab" + block('c', 3, 0xFFFFFFFF, "xyz")}},
     {"x", "arch.trn"},
     "\nab Archive corrupted usize=3 csize=-1 mode=99 at 16\n",
     1,
     {}},
    {"extract, compressed csize below 4",
     {{"arch.trn", header() + "ab" + block('c', 0, 3, Bytes("\x00\xff\xff", 3))}},
     {"x", "arch.trn"},
     "\nab Archive corrupted usize=0 csize=3 mode=99 at 16\n",
     1,
     {}},
    {"extract, compressed csize one too large",
     {{"arch.trn", pairWithFirstCsize(kFirstCsize + 1)}},
     {"x", "arch.trn"},
     "\nfirst Archive corrupted usize=401 csize=130 mode=99 at " +
         std::to_string(kFirstPayloadAt + kFirstCsize) + "\n",
     1,
     {}},
    {"extract, compressed csize one too small",
     {{"arch.trn", pairWithFirstCsize(kFirstCsize - 1)}},
     {"x", "arch.trn"},
     "\nfirst Archive corrupted usize=401 csize=128 mode=99 at " +
         std::to_string(kFirstPayloadAt + kFirstCsize - 1) + "\n",
     1,
     {}},
    {"list, cut inside a payload",
     {{"arch.trn", kExample.substr(0, 17)}},
     {"l", "arch.trn"},
     "         3 ->         15 s ab\n         3 ->         19 total\nUnexpected end of archive\n",
     1},
    {"list, cut inside a csize that stays positive",
     {{"arch.trn", header() + "ab" + Bytes("\0s", 2) + be32(3) + "\x01"}},
     {"l", "arch.trn"},
     "         3 ->   16711435 s ab\n         3 ->   16711439 total\nUnexpected end of archive\n",
     1},
    {"list, cut inside a name",
     {{"arch.trn", kExample + "cd"}},
     {"l", "arch.trn"},
     "         3 ->         15 s ab\n"
     "Archive corrupted usize=-16843009 csize=-16843009 mode=-1 at 21\n",
     1},
};
// The odd numbers expected of cut listings come from counting each missing byte as -1. A csize cut
// after its first byte, 0x01, becomes 16777216 - 65536 - 256 - 1 = 16711423; with 2 bytes of name
// and 10 of block header the entry shows 16711435. Four missing bytes give -16843009. The cuts and
// positions are those of format 1, so this table is not converted.
INSTANTIATE_TEST_SUITE_P(Damage, Safety, ::testing::ValuesIn(kDamage), caseName);

// Format 2's checks: a damaged segment is reported with every file that holds bytes of it, none
// of which is left; the files of other segments are kept. The fixtures are described in
// tests/data/damaged/README.md.
Bytes damaged(const std::string& name) { return readFile(testDataDir() / "damaged" / name); }
// "ab" (xy, then z in the second segment) and "cd" (w), with a bit of the first header's index
// changed: the body still matches its check, so the second segment is found.
const Bytes kFirstHeaderHit = [] {
  Bytes archive = damaged("good-v2-continued.trn");
  archive[4 + 5] = static_cast<char>(archive[4 + 5] ^ 1);
  return archive;
}();

// `two2` (a: one, b: two, stored) with a's csize one more: the walk of the damaged body takes a's
// block over b's name, to b's attributes block, which no name stands before.
const Bytes kNameSwallowed = [] {
  Bytes archive = damaged("bad-v2-appended.trn");
  archive.pop_back();
  archive[72] = 5;
  return archive;
}();
// `across2` with its second segment header's tag changed to that of an end record: with room for
// segments behind it, a header that fails its check, and the segments after it are read.
const Bytes kTagAsEnd = [] {
  Bytes archive = damaged("good-v2-across.trn");
  archive[78 + 1] = 'E';
  return archive;
}();

// `pair2` whose first block says, with checks made again to match, that it holds one byte more.
const Bytes kUsizeForged = [] {
  Bytes archive = damaged("good-v2-compressed.trn");
  archive[72] = static_cast<char>(archive[72] ^ 1);
  return resealed(archive, 4);
}();
// Fed to a fifo, which has no size to look up.
const Bytes kContinued = damaged("good-v2-continued.trn");

const E2ECase kFormat2Damage[] = {
    {"format 2, a damaged segment header",
     {{"arch.trn", damaged("bad-v2-segment-header.trn")}},
     {"x", "arch.trn"},
     "\nDamaged segment 0 at 4: header check failed\nDamaged, not extracted: ab\n\n",
     1},
    {"format 2, a check record that lies",
     {{"arch.trn", damaged("bad-v2-check-lies.trn")}},
     {"x", "arch.trn"},
     "\nDamaged segment 0 at 4: data check failed\nDamaged, not extracted: ab\n\n",
     1},
    {"format 2, a segment longer than the file",
     {{"arch.trn", damaged("bad-v2-too-long.trn")}},
     {"x", "arch.trn"},
     "\nDamaged segment 0 at 4: longer than the archive\nDamaged, not extracted: ab\n\n",
     1},
    {"format 2 labelled version 3: no end record of format 3",
     {{"arch.trn", damaged("bad-header-version-3.trn")}},
     {"x", "arch.trn"},
     "\nDamaged end record at 292\n",
     1},
    {"format 2, a header hit alone, the file after it kept",
     {{"arch.trn", kFirstHeaderHit}},
     {"x", "arch.trn"},
     "\nDamaged segment 0 at 4: header check failed\nDamaged, not extracted: ab\n\ncd \n",
     1,
     {{"cd", "w"}}},
    {"format 2, a header hit alone, tested",
     {{"arch.trn", kFirstHeaderHit}},
     {"t", "arch.trn"},
     "\nDamaged segment 0 at 4: header check failed\nDamaged: ab\n\ncd \n",
     1},
    {"format 2, cut between segments",
     {{"arch.trn", damaged("bad-v2-cut-at-boundary.trn")}},
     {"x", "arch.trn"},
     "\nab \ncd \nUnexpected end of archive\nDamaged, not extracted: cd\n\n",
     1,
     {{"ab", "xyz"}}},
    {"format 2, compressed entries hit",
     {{"arch.trn", damaged("bad-v2-compressed-flipped.trn")}},
     {"x", "arch.trn"},
     "\nDamaged segment 0 at 4: data check failed\nDamaged, not extracted: first\n"
     "Damaged, not extracted: second\n\n",
     1},
    // The end record's count of the files' bytes is not compared with a damaged segment's.
    {"format 2, a payload that does not decode its usize",
     {{"arch.trn", kUsizeForged}},
     {"x", "arch.trn"},
     "\nDamaged segment 0 at 4: payload does not decode\nDamaged, not extracted: first\n"
     "Damaged, not extracted: second\n\n",
     1},
    {"format 2, a file across segments, tested",
     {{"arch.trn", damaged("good-v2-continued.trn")}},
     {"t", "arch.trn"},
     "\nab \ncd \n<sec> sec\n",
     0},
    // The listing walks the segment headers alone, and stops at the first that is damaged.
    {"format 2, a damaged segment header, listed",
     {{"arch.trn", damaged("bad-v2-segment-header.trn")}},
     {"l", "arch.trn"},
     "\nDamaged segment 0 at 4: header check failed\n",
     1},
    {"format 2, a segment out of order, listed",
     {{"arch.trn", damaged("bad-v2-out-of-order.trn")}},
     {"l", "arch.trn"},
     "\nDamaged segment 0 at 4: out of order\n",
     1},
    // The listing checks that a continuation goes on from the bytes before it, as reading does.
    {"format 2, a continuation from the wrong byte, listed",
     {{"arch.trn", damaged("bad-v2-continued-at-wrong.trn")}},
     {"l", "arch.trn"},
     "         2 ->         40 s ab\n\nDamaged segment 1 at 76: blocks out of place\n",
     1},
    {"format 2, an end record that lies, listed",
     {{"arch.trn", damaged("bad-v2-end-lies.trn")}},
     {"l", "arch.trn"},
     "         3 ->         41 s ab\n\nDamaged end record at 77\n",
     1},
    {"format 2, a header that says, with a matching check, that it continues nothing",
     {{"arch.trn", damaged("bad-v2-continues-nothing.trn")}},
     {"x", "arch.trn"},
     "\none \nDamaged segment 1 at 78: blocks out of place\nDamaged, not extracted: one\n"
     "Damaged, not extracted: two\n\nthree \n",
     1,
     {{"three", "hello\n"}}},
    {"format 2, a continued block's usize hit, the good segment after it kept",
     {{"arch.trn", damaged("bad-v2-continued-usize-hit.trn")}},
     {"x", "arch.trn"},
     "\none \nDamaged segment 1 at 78: data check failed\nDamaged, not extracted: one\n"
     "Damaged, not extracted: two\n\nthree \n",
     1,
     {{"three", "hello\n"}}},
    {"format 2, a continued block's usize hit, tested",
     {{"arch.trn", damaged("bad-v2-continued-usize-hit.trn")}},
     {"t", "arch.trn"},
     "\none \nDamaged segment 1 at 78: data check failed\nDamaged: one\nDamaged: two\n\nthree \n",
     1},
    {"format 2, an attributes block's csize hit: the names behind it still given",
     {{"arch.trn", damaged("bad-v2-attributes-csize-hit.trn")}},
     {"x", "arch.trn"},
     "\nDamaged segment 0 at 4: data check failed\nDamaged, not extracted: a\n"
     "Damaged, not extracted: b\n\n",
     1},
    {"format 2, a body length hit: the names from a walk of the blocks",
     {{"arch.trn", damaged("bad-v2-length-hit.trn")}},
     {"t", "arch.trn"},
     "\nDamaged segment 0 at 4: header check failed\nDamaged: a\nDamaged: b\n\n",
     1},
    {"format 2, a name swallowed by the block before it: its file said to have no name",
     {{"arch.trn", kNameSwallowed}},
     {"x", "arch.trn"},
     "\nDamaged segment 0 at 4: data check failed\nDamaged, not extracted: a\n"
     "Damaged, not extracted: the files of segment 0 from offset 78, names unknown\n\n",
     1},
    {"format 2, a segment header's tag read as an end record's: the segments after it kept",
     {{"arch.trn", kTagAsEnd}},
     {"x", "arch.trn"},
     "\none \nDamaged segment 1 at 78: header check failed\nDamaged, not extracted: one\n"
     "Damaged, not extracted: two\n\nthree \n",
     1,
     {{"three", "hello\n"}}},
    {"format 2, segments out of order: no name can be given",
     {{"arch.trn", damaged("bad-v2-out-of-order.trn")}},
     {"x", "arch.trn"},
     "\nDamaged segment 0 at 4: out of order\n"
     "Damaged, not extracted: the files of segment 0 from offset 4, names unknown\n\n",
     1},
    // What tells that the last file ended: an end record that stands where it belongs, or its
    // place, the file's last 32 bytes, where no segment fits.
    {"format 2, a byte appended: every file kept",
     {{"arch.trn", damaged("bad-v2-appended.trn")}},
     {"x", "arch.trn"},
     "\na \nb \nDamaged end record at 118\n\n",
     1,
     {{"a", "one\n"}, {"b", "two\n"}}},
    {"format 2, a byte of the end record changed: every file kept",
     {{"arch.trn", damaged("bad-v2-end-hit.trn")}},
     {"x", "arch.trn"},
     "\na \nb \nDamaged end record at 118\n\n",
     1,
     {{"a", "one\n"}, {"b", "two\n"}}},
    // No file is there: the first copy of the name was never named.
    {"format 2, a later copy of a name whose first copy was damaged",
     {{"arch.trn", damaged("bad-v2-later-copy.trn")}},
     {"x", "arch.trn"},
     "\nab \nDamaged segment 1 at 76: data check failed\nDamaged, not extracted: ab\n\nab \n",
     1,
     {{"ab", "new"}}},
    // A header that passes its check for a body that none can be says nothing of the file before.
    {"format 2, a header with a matching check and an empty body",
     {{"arch.trn", damaged("bad-v2-empty-body.trn")}},
     {"x", "arch.trn"},
     "\nab \nDamaged segment 1 at 76: blocks out of place\nDamaged, not extracted: ab\n"
     "Damaged, not extracted: cd\n\n",
     1},
    {"format 2, a file across segments, listed",
     {{"arch.trn", damaged("good-v2-continued.trn")}},
     {"l", "arch.trn"},
     "         3 ->         51 s ab\n         1 ->         39 s cd\n         4 ->        190 "
     "total\n",
     0},
    // The total counts the bytes read, as a file's size would.
    {"format 2, a file across segments, listed from a pipe",
     {fifo("pipe")},
     {"l", "pipe"},
     "         3 ->         51 s ab\n         1 ->         39 s cd\n         4 ->        190 "
     "total\n",
     0,
     {},
     {.fifo = "pipe", .fifoBytes = &kContinued, .signalIgnored = true}},
};
// The fixtures are binary files made for format 2, so the table runs as it is, without the
// conversion.
INSTANTIATE_TEST_SUITE_P(Format2Damage, Safety, ::testing::ValuesIn(kFormat2Damage), caseName);

// Format 3's checks: a damaged segment costs exactly the files with bytes in it, each named and
// none made; every other file is kept, the one named after the damage too.
const E2ECase kFormat3Damage[] = {
    {"format 3, the first segment's body hit",
     {{"arch.trn", damaged("bad-v3-first-body-hit.trn")}},
     {"x", "arch.trn"},
     "\nDamaged segment 0 at 4: data check failed\nDamaged, not extracted: one\n"
     "Damaged, not extracted: two\n\nthree \n",
     1,
     {{"three", "de"}}},
    {"format 3, the first segment's body hit, tested",
     {{"arch.trn", damaged("bad-v3-first-body-hit.trn")}},
     {"t", "arch.trn"},
     "\nDamaged segment 0 at 4: data check failed\nDamaged: one\nDamaged: two\n\nthree \n",
     1},
    {"format 3, the second segment's header hit: a file across both damaged",
     {{"arch.trn", damaged("bad-v3-second-header-hit.trn")}},
     {"x", "arch.trn"},
     "\none \nDamaged segment 1 at 49: header check failed\nDamaged, not extracted: two\n"
     "Damaged, not extracted: three\n\n",
     1,
     {{"one", "abc"}}},
};
INSTANTIATE_TEST_SUITE_P(Format3Damage, Safety, ::testing::ValuesIn(kFormat3Damage), caseName);

// Every cut of a small archive: a cut between entries is a shorter, valid archive; any other cut
// is reported by both readers with status 1.
TEST(Damage, EveryCutOfASmallArchive) {
  // The pair's own 4-byte header is left out, so the archive has one header and three entries:
  // "ab" stored, "first" and "second" compressed. The cuts thus pass through both kinds of block.
  const Bytes archive = kExample + kPair.substr(4);
  // These are 4, a header with no entries; 19, after "ab"; 19 + 5 + 10 + 129 = 163, after "first";
  // and the full length.
  const std::set<std::size_t> between = {4, kExample.size(), kExample.size() + 5 + 10 + kFirstCsize,
                                         archive.size()};
  // Which message appears depends on where the cut falls and on the command, so any one of them is
  // accepted.
  const std::string messages[] = {"Unexpected end of archive\n", "Archive corrupted",
                                  "Unsupported compression mode"};
  // It starts at 4 because a shorter cut would damage the archive header itself, and it includes
  // the full length as a case that must succeed.
  for (std::size_t cut = 4; cut <= archive.size(); ++cut) {
    SCOPED_TRACE(cut);
    // A new folder for each cut: files left by an earlier extraction would be skipped as existing,
    // and the output would no longer depend on the cut alone.
    TempDir dir;
    writeFile(dir / "arch.trn", archive.substr(0, cut));
    // One folder does for both commands, since the listing reads only the archive and isn't
    // disturbed by what extraction left.
    for (const char* command : {"x", "l"}) {
      const RunResult result = runTarn(dir.path(), {command, "arch.trn"});
      // Status 0 at an entry's end is as much part of the check: the format has no end mark there,
      // so a reader can't tell such a cut from a complete archive.
      EXPECT_EQ(result.status, between.count(cut) ? 0 : 1) << command << "\n" << result.out;
      if (!between.count(cut)) {
        // Checked separately from the status, so that a run which fails without saying why is
        // caught too.
        bool reported = false;
        for (const std::string& m : messages) reported |= result.out.find(m) != std::string::npos;
        EXPECT_TRUE(reported) << command << "\n" << result.out;
      }
      // Damage is reported on standard output along with the rest, so standard error stays empty
      // for every cut, valid or not.
      EXPECT_EQ(result.err, "");
    }
  }
}

}  // namespace
}  // namespace tarn::testing
