// What a user meets on real folders and in bad situations, and must get right: a damaged end
// that costs no complete file, links planted in the target folder, names stored with "../",
// names that would drive the terminal, folders that cannot be written, files that cannot be read,
// a full disk, and the exit status that tells whether every entry came out.
#include <fcntl.h>
#include <sys/stat.h>

#if !defined(_WIN32)
#include <sched.h>
#include <sys/mount.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "e2e/e2e_case.h"

namespace tarn::testing {
namespace {

namespace fs = std::filesystem;

// Two compressed entries, "first" (401 bytes) and "second" (300 bytes), made by tarn itself.
const Bytes kPair = readFile(testDataDir() / "e2e/pair.trn");
const Bytes kFirst = readFile(testDataDir() / "e2e/first");
const Bytes kSecond = readFile(testDataDir() / "e2e/second");

class Mishaps : public ::testing::TestWithParam<E2ECase> {};
TEST_P(Mishaps, Behave) { runCase(GetParam()); }

// Damage after the last block of a file costs no more than what follows it.
const E2ECase kDamageAfterAFile[] = {
    {"a byte appended to a compressed archive",
     {{"arch.trn", kPair + "\n"}},
     {"x", "arch.trn"},
     "\nfirst \nsecond Unexpected end of archive\n",
     1,
     {{"first", kFirst}, {"second", kSecond}}},
    {"a byte appended to a stored archive",
     {{"arch.trn", header() + storedEntry("a", "abc") + "\n"}},
     {"x", "arch.trn"},
     "\na Unexpected end of archive\n",
     1,
     {{"a", "abc"}}},
    {"a name cut after a stored file",
     {{"arch.trn", header() + storedEntry("a", "abc") + "next"}},
     {"x", "arch.trn"},
     "\na Unexpected end of archive\n",
     1,
     {{"a", "abc"}}},
    // A zero byte after a file's last block reads as the start of a further block of that file.
    {"a zero byte appended to a compressed archive",
     {{"arch.trn", kPair + Bytes(1, '\0')}},
     {"x", "arch.trn"},
     "\nfirst \nsecond \nUnsupported compression mode \\xff -1 at " +
         std::to_string(kPair.size() + 1) + "\n",
     1,
     {{"first", kFirst}, {"second", kSecond}}},
    {"zeros appended to a stored archive, as padding",
     {{"arch.trn", header() + storedEntry("a", "abc") + Bytes(4, '\0')}},
     {"x", "arch.trn"},
     "\na \nUnsupported compression mode \\x00 0 at 20\n",
     1,
     {{"a", "abc"}}},
    {"a further block's header cut after the last block of a file",
     {{"arch.trn", header() + storedEntry("a", "abc") + Bytes("\0s\0\0", 4)}},
     {"x", "arch.trn"},
     "\na Unexpected end of archive\n",
     1,
     {{"a", "abc"}}},
    {"a bad mode byte in the next entry",
     {{"arch.trn", header() + storedEntry("a", "abc") + "b" + block('q', 3, 3, "xyz")}},
     {"x", "arch.trn"},
     "\na \nb \nUnsupported compression mode q 113 at 21\n",
     1,
     {{"a", "abc"}}},  // "b", cut short, never had its name
};
INSTANTIATE_TEST_SUITE_P(DamageAfterAFile, Mishaps, ::testing::ValuesIn(kDamageAfterAFile),
                         caseName);

const Bytes kPlanted = header() + storedEntry("sub/planted", "abc") + storedEntry("after", "ok");

// A link in the target folder never takes a stored name out of it or anywhere else.
const E2ECase kLinks[] = {
    {"a link to a folder where a stored folder goes",
     {{"arch.trn", kPlanted}, symbolicLink("sub", "out"), folder("out")},
     {"x", "arch.trn"},
     "\nLink on the path, skipping: sub/planted \nafter \n<sec> sec\n",
     1,
     {{"after", "ok"}}},
    {"a link deeper on the path",
     {{"arch.trn", header() + storedEntry("a/sub/planted", "abc")}, symbolicLink("a/sub", "..")},
     {"x", "arch.trn"},
     "\nLink on the path, skipping: a/sub/planted \n<sec> sec\n",
     1},
    {"a dangling link where a stored folder goes",
     {{"arch.trn", kPlanted}, symbolicLink("sub", "nowhere")},
     {"x", "arch.trn"},
     "\nLink on the path, skipping: sub/planted \nafter \n<sec> sec\n",
     1,
     {{"after", "ok"}}},
    {"a new name through a link is the user's choice",
     {{"arch.trn", kPlanted}, symbolicLink("sub", "out"), folder("out")},
     {"x", "arch.trn", "sub/new"},
     "\nsub/planted -> sub/new \nafter \n<sec> sec\n",
     0,
     {{"out/new", "abc"}, {"after", "ok"}}},
};
INSTANTIATE_TEST_SUITE_P(Links, Mishaps, ::testing::ValuesIn(kLinks), caseName);
INSTANTIATE_TEST_SUITE_P(LinksFormat2, Mishaps,
                         ::testing::ValuesIn(inFormat2({std::begin(kLinks), std::end(kLinks)})),
                         caseName);

// A tree added from below as "../d": what `cd p/d && tarn a ../up.trn ../d` stores.
const E2ECase kParentNames[] = {
    {"a tree added as ../d",
     {{"up.trn", header() + storedEntry("../d/f", "abc") + storedEntry("../d/g/h", "gh")}},
     {"x", "up.trn"},
     "\n../d/f -> d/f \n../d/g/h -> d/g/h \n<sec> sec\n",
     0,
     {{"d/f", "abc"}, {"d/g/h", "gh"}}},
};
INSTANTIATE_TEST_SUITE_P(ParentNames, Mishaps, ::testing::ValuesIn(kParentNames), caseName);
INSTANTIATE_TEST_SUITE_P(
    ParentNamesFormat2, Mishaps,
    ::testing::ValuesIn(inFormat2({std::begin(kParentNames), std::end(kParentNames)})), caseName);

// Every control character, escaped: carriage return, tab, newline, escape, bell and delete.
const std::string kControls = "c\r\t\n\x1b[31m\a\x7f";
const std::string kShown = "c\\r\\t\\n\\x1b[31m\\x07\\x7f";
const Bytes kControlArchive = header() + storedEntry(kControls, "x");

const E2ECase kControlNames[] = {
    {"list",
     {{"arch.trn", kControlArchive}},
     {"l", "arch.trn"},
     "         1 ->         22 s " + kShown + "\n         1 ->         26 total\n",
     0},
    {"extract",
     {{"arch.trn", kControlArchive}},
     {"x", "arch.trn"},
     "\n" + kShown + " \n<sec> sec\n",
     0,
     {{kControls, "x"}}},
    {"extract onto an existing file",
     {{"arch.trn", kControlArchive}, {kControls, "old"}},
     {"x", "arch.trn"},
     "\nCannot overwrite file, skipping: " + kShown + " \n<sec> sec\n",
     0},
    {"extract an unsafe name",
     {{"arch.trn", header() + storedEntry("a/../" + kControls, "x")}},
     {"x", "arch.trn"},
     "\nUnsafe file name, skipping: a/../" + kShown + " \n<sec> sec\n",
     1},
    {"create",
     {{kControls, "x"}},
     {"a", "arch.trn", "-s", kControls, "missing\r"},
     kShown + " \nFile not found: missing\\r\n-> 26 in <sec> sec\n",
     0,
     {{"arch.trn", kControlArchive}}},
    {"an archive name",
     {{"arch\a", "not one"}},
     {"l", "arch\a"},
     "arch\\x07: Not a tarn archive\n",
     1},
};
INSTANTIATE_TEST_SUITE_P(ControlNames, Mishaps, ::testing::ValuesIn(kControlNames), caseName);
INSTANTIATE_TEST_SUITE_P(
    ControlNamesFormat2, Mishaps,
    ::testing::ValuesIn(inFormat2({std::begin(kControlNames), std::end(kControlNames)})), caseName);
INSTANTIATE_TEST_SUITE_P(
    ControlNamesFormat3, Mishaps,
    ::testing::ValuesIn(inFormat3({std::begin(kControlNames), std::end(kControlNames)})), caseName);

const RunOptions kUnprivileged = {.unprivileged = true};

// What cannot be made, opened or read gives the system's reason; an entry not extracted makes
// the status 1.
const E2ECase kReasons[] = {
    // Without the capabilities by which root passes permissions, as most users are: where the
    // kernel asks for one to link a file by its descriptor, it is named through /proc.
    {"extract as an unprivileged user",
     {{"arch.trn", kPair}},
     {"x", "arch.trn"},
     "\nfirst \nsecond \n<sec> sec\n",
     0,
     {{"first", kFirst}, {"second", kSecond}},
     kUnprivileged},
    {"extract into a read-only folder",
     {{"arch.trn", header() + storedEntry("ro/a", "abc") + storedEntry("b", "b")},
      readOnly(folder("ro"))},
     {"x", "arch.trn"},
     "\nCannot create file: ro/a: Permission denied \nb \n<sec> sec\n",
     1,
     {{"b", "b"}},
     kUnprivileged},
    {"extract a new name into a read-only folder",
     {{"arch.trn", header() + storedEntry("a", "abc")}, readOnly(folder("ro"))},
     {"x", "arch.trn", "ro/a"},
     "\nCannot create file: ro/a: Permission denied \n<sec> sec\n",
     1,
     {},
     kUnprivileged},
    {"an existing file kept is a warning",
     {{"arch.trn", header() + storedEntry("a", "abc")}, {"a", "mine"}},
     {"x", "arch.trn"},
     "\nCannot overwrite file, skipping: a \n<sec> sec\n",
     0},
    {"add a file that cannot be read",
     {locked({"secret", "x"}), {"open", "y"}},
     {"a", "arch.trn", "-s", "secret", "open"},
     "Cannot open file secret: Permission denied\nopen \n-> 19 in <sec> sec\n",
     0,
     {{"arch.trn", header() + storedEntry("open", "y")}},
     kUnprivileged},
    {"add a loop of links",
     {symbolicLink("loop", "loop")},
     {"a", "arch.trn", "-s", "loop"},
     "Cannot open file loop: Too many levels of symbolic links\n-> 4 in <sec> sec\n",
     0,
     {{"arch.trn", header()}}},
    {"add a file used as a folder",
     {{"f", "x"}},
     {"a", "arch.trn", "-s", "f/g", "nothere"},
     "Cannot open file f/g: Not a directory\nFile not found: nothere\n-> 4 in <sec> sec\n",
     0,
     {{"arch.trn", header()}}},
    {"list an archive that cannot be read",
     {locked({"arch.trn", "tRn\x01"})},
     {"l", "arch.trn"},
     "Cannot open archive arch.trn: Permission denied\n",
     1,
     {},
     kUnprivileged},
    {"extract a loop of links",
     {symbolicLink("arch.trn", "arch.trn")},
     {"x", "arch.trn"},
     "Cannot open archive arch.trn: Too many levels of symbolic links\n",
     1},
    {"list a folder",
     {folder("arch.trn")},
     {"l", "arch.trn"},
     "Cannot open archive arch.trn: Is a directory\n",
     1},
    {"create in a read-only folder",
     {{"f", "x"}, readOnly(folder("ro"))},
     {"a", "ro/arch.trn", "f"},
     "Cannot create archive ro/arch.trn: Permission denied\n",
     1,
     {},
     kUnprivileged},
};
INSTANTIATE_TEST_SUITE_P(Reasons, Mishaps, ::testing::ValuesIn(kReasons), caseName);
INSTANTIATE_TEST_SUITE_P(ReasonsFormat2, Mishaps,
                         ::testing::ValuesIn(inFormat2({std::begin(kReasons), std::end(kReasons)})),
                         caseName);
INSTANTIATE_TEST_SUITE_P(ReasonsFormat3, Mishaps,
                         ::testing::ValuesIn(inFormat3({std::begin(kReasons), std::end(kReasons)})),
                         caseName);

// A file written to while it is read, between its opening and its first byte (at its echo, the
// first message): the entry holds what was read, at most the size the file had when it was
// opened, and the run says so and ends with status 1, its archive complete.
void shrinkF(const fs::path& cwd) { fs::resize_file(cwd / "f", 3); }
void growF(const fs::path& cwd) { writeFile(cwd / "f", "abcdef and more"); }
void rewriteF(const fs::path& cwd) {
  writeFile(cwd / "f", "ABCDEF");
  setModificationTime(cwd / "f", {1000000000, 0});
}

const Bytes kCut = header() + storedEntry("f", "abc");
const Bytes kWhole = header() + storedEntry("f", "abcdef");
const Bytes kRewritten = header() + storedEntry("f", "ABCDEF");
const E2ECase kChangedWhileRead[] = {
    {"a file cut short while it is read",
     {{"f", "abcdef"}},
     {"a", "arch.trn", "-s", "f"},
     "f \nFile changed while reading: f\n-> " + std::to_string(kCut.size()) + " in <sec> sec\n",
     1,
     {{"f", "abc"}, {"arch.trn", kCut}},
     {.pauseAt = "1", .atMoment = shrinkF}},
    {"a file that grows while it is read",
     {{"f", "abcdef"}},
     {"a", "arch.trn", "-s", "f"},
     "f \nFile changed while reading: f\n-> " + std::to_string(kWhole.size()) + " in <sec> sec\n",
     1,
     {{"f", "abcdef and more"}, {"arch.trn", kWhole}},
     {.pauseAt = "1", .atMoment = growF}},
    {"a file rewritten in place while it is read",
     {{"f", "abcdef"}},
     {"a", "arch.trn", "-s", "f"},
     "f \nFile changed while reading: f\n-> " + std::to_string(kRewritten.size()) +
         " in <sec> sec\n",
     1,
     {{"f", "ABCDEF"}, {"arch.trn", kRewritten}},
     {.pauseAt = "1", .atMoment = rewriteF}},
    {"a file that changes, then one that does not",
     {{"f", "abcdef"}, {"g", "g"}},
     {"a", "arch.trn", "-s", "f", "g"},
     "f \nFile changed while reading: f\ng \n-> " +
         std::to_string(kCut.size() + storedEntry("g", "g").size()) + " in <sec> sec\n",
     1,
     {{"f", "abc"}, {"arch.trn", kCut + storedEntry("g", "g")}},
     {.pauseAt = "1", .atMoment = shrinkF}},
};
INSTANTIATE_TEST_SUITE_P(ChangedWhileRead, Mishaps, ::testing::ValuesIn(kChangedWhileRead),
                         caseName);

// The same where the reading runs ahead of the coder: a compressed file on threads, whose rest is
// cut short once the run has begun, holds what was read, as the same run over those bytes writes
// it. Format 3 reads every file before it stores any, and a file cut short while its planning pass
// read it is not the file it reads again: it is left out, said so, and the archive is whole
// without it.
void cutTo(const fs::path& cwd, std::size_t size) { fs::resize_file(cwd / "f", size); }
void cutOnThreads(const fs::path& cwd) { cutTo(cwd, 100000); }
void cutInSecondSegment(const fs::path& cwd) { cutTo(cwd, (16 << 20) + 300000); }

TEST(Mishaps, AFileChangedWhileReadAheadIsSaidAndKeptAsRead) {
  TempDir changed;
  TempDir plain;
  const Bytes content = textLike(300000, 71);
  makeNodes(changed.path(), {{"f", content}});
  const std::vector<std::string> arguments = {"a", "arch.trn", "f"};
  const RunOptions options{.threads = "4", .pauseAt = "1", .atMoment = cutOnThreads};
  const RunResult result = runTarn(changed.path(), arguments, options);
  makeNodes(plain.path(), {{"f", content.substr(0, 100000)}});
  const RunResult expected = runTarn(plain.path(), arguments, {.threads = "4"});
  ASSERT_EQ(expected.status, 0) << expected.out;
  EXPECT_EQ(result.out.substr(0, result.out.rfind("-> ")),
            expected.out.substr(0, expected.out.rfind("-> ")) + "File changed while reading: f\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(readFile(changed / "arch.trn") == readFile(plain / "arch.trn"));
}

TEST(Mishaps, AFileChangedWhilePlannedIsLeftOutOfFormat3) {
  TempDir dir;
  makeNodes(dir.path(), {{"f", randomBytes((17 << 20) + 5, 72)}, {"g", "kept"}}, true);
  const RunResult result =
      runTarn(dir.path(), {"a", "-p", "arch.trn", "-s", "f", "g"},
              {.threads = "1", .pauseAt = "1", .atMoment = cutInSecondSegment});
  const Bytes expected = toFormat3(header() + storedEntry("g", "kept"));
  EXPECT_TRUE(matchesWithTiming(result.out, "f \nFile changed while reading, left out: f\ng \n-> " +
                                                std::to_string(expected.size()) +
                                                " in <sec> sec\n"))
      << result.out;
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(readFile(dir / "arch.trn") == expected) << "the stream holds none of f";
}

// Files of one segment of format 2 are made, written and named one at a time: 120 of them come
// out under a limit of 24 open descriptors, in either command. Format 3's writer reads each file
// of a folder twice and keeps none open between its readings: the same 120 files go in under the
// same limit.
std::vector<E2ECase> manyFilesUnderALimit() {
  Bytes archive = header();
  Bytes inFolder = header();  // the same files in a folder d
  std::string echo = "\n";
  std::string added;
  std::vector<Node> files;
  std::vector<Node> folderFiles;
  for (int i = 1000; i < 1120; ++i) {
    const std::string name = std::to_string(i);
    const Bytes content = std::to_string(i * 7);
    archive += storedEntry(name, content);
    inFolder += storedEntry("d/" + name, content);
    echo.append(name).append(" \n");
    added.append("d/" + name).append(" \n");
    files.push_back({name, content});
    folderFiles.push_back({"d/" + name, content});
  }
  const RunOptions limited = {.openFilesLimit = 24};
  const Bytes format2 = toFormat2(archive);
  return {{"format 2, 120 files of a segment extracted under a limit of 24 descriptors",
           {{"arch.trn", format2}},
           {"x", "arch.trn"},
           echo + "<sec> sec\n",
           0,
           files,
           limited},
          {"format 2, 120 files of a segment tested under a limit of 24 descriptors",
           {{"arch.trn", format2}},
           {"t", "arch.trn"},
           echo + "<sec> sec\n",
           0,
           {},
           limited},
          {"format 3, 120 files of a folder added under a limit of 24 descriptors",
           folderFiles,
           {"a", "-p", "arch.trn", "-s", "d"},
           added + "-> " + std::to_string(inFolder.size()) + " in <sec> sec\n",
           0,
           {{"arch.trn", inFolder}},
           limited,
           "",
           3}};
}
INSTANTIATE_TEST_SUITE_P(Descriptors, Mishaps, ::testing::ValuesIn(manyFilesUnderALimit()),
                         caseName);

// Format 3's catalogue is at its end, which a pipe cannot seek to: `x`, `l` and `t` of one read
// from a pipe say so, and write nothing.
const Bytes kFormat3InPipe = toFormat3(header() + storedEntry("a", "abc"));
const char kFromPipe[] =
    "Cannot read archive pipe: format 3 is read from a file, not from a pipe\n";
std::vector<E2ECase> format3FromAPipe() {
  std::vector<E2ECase> cases;
  for (const char* command : {"x", "l", "t"}) {
    cases.push_back({std::string("format 3 from a pipe, ") + command,
                     {fifo("pipe")},
                     {command, "pipe"},
                     kFromPipe,
                     1,
                     {},
                     {.fifo = "pipe", .fifoBytes = &kFormat3InPipe}});
  }
  return cases;
}
INSTANTIATE_TEST_SUITE_P(Format3FromAPipe, Mishaps, ::testing::ValuesIn(format3FromAPipe()),
                         caseName);

// Format 3 makes each file once the last segment of its bytes is decoded, one at a time, and
// keeps meanwhile the bytes that files still to come need: 40 files, nearly every one across
// segments, come out under a limit of 16 open descriptors, in either command. (The archive is made
// here, not in a table, so that only this test pays for writing it.)
TEST(Mishaps, Format3FilesAcrossSegmentsUnderALimitOfDescriptors) {
  std::string echo = "\n";
  std::vector<Node> files;
  for (int i = 100; i < 140; ++i) {
    files.push_back({std::to_string(i), randomBytes(3000, static_cast<std::uint32_t>(i))});
    echo.append(files.back().path).append(" \n");
  }
  const Bytes archive = format3Archive(files, 4096);
  const RunOptions limited = {.openFilesLimit = 16};
  runCase({"extracted",
           {{"arch.trn", archive}},
           {"x", "arch.trn"},
           echo + "<sec> sec\n",
           0,
           files,
           limited});
  runCase(
      {"tested", {{"arch.trn", archive}}, {"t", "arch.trn"}, echo + "<sec> sec\n", 0, {}, limited});
}

// Someone else's file at the name, made while the run writes the file (before its echo, the
// second message): it stays, and the data goes, reported as a file that was there.
void takeSecond(const fs::path& cwd) { writeFile(cwd / "second", "someone else's"); }

TEST(Mishaps, ANameTakenWhileItsFileIsWrittenIsKept) {
  runCase({"a name taken while its file is written",
           {{"arch.trn", kPair}},
           {"x", "arch.trn"},
           "\nfirst \nsecond \nCannot overwrite file, skipping: second \n<sec> sec\n",
           0,
           {{"first", kFirst}, {"second", "someone else's"}},
           {.pauseAt = "2", .atMoment = takeSecond}});
}

// The archive takes the last descriptor: the working folder cannot be opened, and each entry says
// why. A sanitizer's run-time needs descriptors of its own (a pipe to test memory), so the limit
// is left to plain builds.
TEST(Mishaps, NoDescriptorLeftForTheFolderGivesTheReason) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a limit of four descriptors under a sanitizer";
#endif
#if defined(TARN_TESTS_COUNT_COVERAGE)
  GTEST_SKIP() << "a limit of four descriptors leaves none for the coverage counts";
#endif
  const E2ECase c = {"extract with no descriptor left for the folder",
                     {{"arch.trn", header() + storedEntry("a", "abc")}},
                     {"x", "arch.trn"},
                     "\nCannot create file: a: Too many open files \n<sec> sec\n",
                     1,
                     {},
                     {.openFilesLimit = 4}};
  runCase(c);
  for (const E2ECase& inFormat : inFormat2({c})) runCase(inFormat);
}

// A file made without a name gets the permissions that a file created under its name would:
// 0666 less the umask.
TEST(Mishaps, AnExtractedFileIsANewFileOfTheUmask) {
  TempDir dir;
  writeFile(dir / "arch.trn", kPair);
  const RunResult result = runTarn(dir.path(), {"x", "arch.trn"});
  EXPECT_EQ(result.status, 0) << result.out;
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(dir / "first").permissions()), 0666 & ~mask);
  EXPECT_EQ(readFile(dir / "second"), kSecond);
}

// A tmpfs of 64 KiB mounted on `folder` in a mount namespace of this test's own, so that nothing
// outside sees it; false, with the reason, where the machine allows neither.
bool mountSmallTmpfs(const fs::path& folder, std::string& reason) {
#if defined(_WIN32)
  static_cast<void>(folder);
  reason = "no small disk of its own on Windows";
  return false;
#else
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0) {
    reason = std::strerror(errno);
    return false;
  }
  return true;
#endif
}

// A full disk, in either direction: the system's reason, and nothing left on it.
TEST(Mishaps, AFullDiskGivesTheReason) {
  TempDir dir;
  const Bytes big = randomBytes(300000, 61);
  MAKE_NODES_OR_SKIP(
      dir.path(), {{"big", big}, {"arch.trn", header() + storedEntry("big", big)}, folder("full")});
  std::string reason;
  if (!mountSmallTmpfs(dir / "full", reason)) {
    GTEST_SKIP() << "no tmpfs can be mounted here: " << reason;
  }
  const RunResult add = runTarn(dir.path(), {"a", "full/arch.trn", "-s", "big"});
  EXPECT_EQ(add.out, "big \nCannot write archive full/arch.trn: No space left on device\n");
  EXPECT_EQ(add.status, 1);
  EXPECT_TRUE(fs::is_empty(dir / "full"));

  const RunResult extract = runTarn(dir / "full", {"x", "../arch.trn"});
  EXPECT_EQ(extract.out, "\nbig \nCannot write file: big: No space left on device\n");
  EXPECT_EQ(extract.status, 1);
  EXPECT_TRUE(fs::is_empty(dir / "full"));
#if !defined(_WIN32)
  umount2((dir / "full").c_str(), MNT_DETACH);
#endif
}

}  // namespace
}  // namespace tarn::testing
