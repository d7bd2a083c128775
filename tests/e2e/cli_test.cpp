// The three commands as a user sees them: output, exit status and the folder afterwards.
#include <string>

#include "e2e/e2e_case.h"

namespace tarn::testing {
namespace {

// Four header bytes, two of name, ten of block head and three of content make the 19. The tables
// below use this and the other constants while they are being built, and initialization within a
// source file goes from top to bottom, so the constants must stay above the tables.
const Bytes kExample = header() + storedEntry("ab", "xyz");  // the 19-byte archive
// Exactly what storedEntry puts into one block. One byte more, as in kMiB + "!", takes a second
// block while the name is still written just once: 2 + 2 * 10 + 1048577 = 1048599 bytes under the
// name m1.
const Bytes kMiB = textLike(1 << 20, 11);
// 2097153 bytes, cut into blocks of 1048576, 1048576 and 1. Under the name big that makes 3 + 3 *
// 10 + 2097153 = 2097186 bytes, the size the list table expects, and 2097190 with the archive
// header, as in the create table.
const Bytes kTwoMiBAndOne = textLike((2 << 20) + 1, 12);
// A name the readers cut: 1023 bytes are kept.
const std::string kLongName = [] {
  // Steps of nine bytes stop at 1107, and the last letter makes 1108. Byte 1023 falls inside a
  // part of the path (113 * 9 = 1017, plus six), so the kept name ends in abcdef and can still be
  // made as a file; a cut just after a slash would name a folder. The slashes also hold the parts
  // to eight letters, since file systems limit the length of a single part.
  std::string name;
  while (name.size() < 1100) name += "abcdefgh/";
  return name + "f";
}();

// Three stored entries a, b and c holding 1, 2 and 3.
const Bytes kThree =
    header() + storedEntry("a", "1") + storedEntry("b", "2") + storedEntry("c", "3");

class Commands : public ::testing::TestWithParam<E2ECase> {};
// The tables below share this body: runCase makes the folder, runs the command and compares, so a
// new case needs just a new row.
TEST_P(Commands, Behave) { runCase(GetParam()); }

// A row gives the case's name, the files there beforehand, the arguments, the expected output and
// the exit status, then the nodes the run should add, if there are some. These rows give and add
// nothing, so they also fail when a refused command leaves a file behind. The options --help and
// --version are answered only when they stand alone; with another argument beside them the answer
// is the usage text and status 1.
const E2ECase kAcceptance[] = {
    {"no arguments", {}, {}, kUsage, 1},
    {"command only", {}, {"a"}, kUsage, 1},
    {"create without files", {}, {"a", "arch.trn"}, kUsage, 1},
    {"empty command", {}, {"", "arch.trn", "f"}, kUsage, 1},
    {"two-letter command", {}, {"ab", "arch.trn", "f"}, kUsage, 1},
    {"upper-case command", {}, {"A", "arch.trn", "f"}, kUsage, 1},
    {"unknown command", {}, {"q", "arch.trn"}, kUsage, 1},
    {"create, hyphen archive", {}, {"a", "-arch", "f"}, kUsage, 1},
    {"extract, hyphen archive", {}, {"x", "-arch"}, kUsage, 1},
    {"list, hyphen archive", {}, {"l", "-arch"}, kUsage, 1},
    {"help", {}, {"--help"}, msg::kHelp, 0},
    {"help, short", {}, {"-h"}, msg::kHelp, 0},
    {"version", {}, {"--version"}, msg::kVersion, 0},
    {"help with more arguments", {}, {"--help", "x"}, kUsage, 1},
    {"version with more arguments", {}, {"--version", "x"}, kUsage, 1},
    {"help as an archive name", {}, {"l", "--help"}, kUsage, 1},
};
// The first argument becomes a prefix of the test names and keeps the tables apart: the 19-byte
// example is a case of the create, extract and list tables alike, and googletest wants full names
// to be unique.
INSTANTIATE_TEST_SUITE_P(Acceptance, Commands, ::testing::ValuesIn(kAcceptance), caseName);

// The README's usage block is what --help prints.
TEST(Help, IsTheTextTheReadmeQuotes) {
  // README.md is looked for two folders above the test data, so moving either of them breaks this
  // test.
  const Bytes readme = readFile(testDataDir() / "../../README.md");
  const std::string opening = "## Usage\n\n```\n";
  const std::size_t start = readme.find(opening);
  // Stops here when the block is not found: npos plus the length of the opening would wrap around
  // to a small offset and compare the wrong text.
  ASSERT_NE(start, std::string::npos);
  const std::size_t text = start + opening.size();
  // The text runs up to the closing fence and takes in the line break before it, so msg::kHelp has
  // to end with one too.
  EXPECT_EQ(readme.substr(text, readme.find("```", text) - text), msg::kHelp);
}

// The size in the last line is the whole archive's, while a progress line counts block bytes
// without header or name. In the switches case alpha, stored, takes 5 + 10 + 4 = 19 bytes and
// beta, compressed, 4 + 10 + 5 = 19, so the archive has 4 + 19 + 19 = 42, and beta's progress
// shows 10 + 5 = 15. A missing file is reported and passed over with status 0, and -x, being no
// known switch, is looked for as a file. The existing archive must stay as it was, since that row
// adds no node.
const E2ECase kCreate[] = {
    {"switch alone",
     {},
     {"a", "arch.trn", "-s"},
     "-> 4 in <sec> sec\n",
     0,
     {{"arch.trn", header()}}},
    {"only a missing file",
     {},
     {"a", "arch.trn", "missing"},
     "File not found: missing\n-> 4 in <sec> sec\n",
     0,
     {{"arch.trn", header()}}},
    {"switches govern what follows",
     {{"alpha", "AAAA"}, {"beta", "BB"}},
     {"a", "arch.trn", "-s", "alpha", "-c", "beta", "-x"},
     "alpha \nbeta " + progress(2, 15) + "\nFile not found: -x\n-> 42 in <sec> sec\n",
     0,
     {{"arch.trn", header() + storedEntry("alpha", "AAAA") + "beta" +
                       block('c', 2, 5, Bytes("\xbd\xaa\xff\xff\xff", 5))}}},
    {"existing archive",
     {{"arch.trn", "precious"}},
     {"a", "arch.trn", "-s", "x"},
     "Cannot overwrite archive arch.trn\n",
     1},
    {"archive in a missing folder",
     {},
     {"a", "nowhere/arch.trn", "f"},
     "Cannot create archive nowhere/arch.trn: No such file or directory\n",
     1},
    {"missing file between good ones",
     {{"one", "1"}, {"two", "22"}},
     {"a", "arch.trn", "-s", "one", "missing", "two"},
     "one \nFile not found: missing\ntwo \n-> 33 in <sec> sec\n",
     0,
     {{"arch.trn", header() + storedEntry("one", "1") + storedEntry("two", "22")}}},
    {"same file twice",
     {{"f", "abc"}},
     {"a", "arch.trn", "-s", "f", "f"},
     "f \nf \n-> 32 in <sec> sec\n",
     0,
     {{"arch.trn", header() + storedEntry("f", "abc") + storedEntry("f", "abc")}}},
    {"name with a folder part",
     {{"dir/file", "abc"}},
     {"a", "arch.trn", "-s", "dir/file"},
     "dir/file \n-> 25 in <sec> sec\n",
     0,
     {{"arch.trn", header() + storedEntry("dir/file", "abc")}}},
    {"stored sizes 0, 2^20, 2^20 + 1",
     {{"e", ""}, {"m", kMiB}, {"m1", kMiB + "!"}},
     {"a", "arch.trn", "-s", "e", "m", "m1"},
     "e \nm \nm1 \n-> 2097201 in <sec> sec\n",
     0,
     {{"arch.trn",
       header() + storedEntry("e", "") + storedEntry("m", kMiB) + storedEntry("m1", kMiB + "!")}}},
    {"stored size 2 * 2^20 + 1: three blocks",
     {{"big", kTwoMiBAndOne}},
     {"a", "arch.trn", "-s", "big"},
     "big \n-> 2097190 in <sec> sec\n",
     0,
     {{"arch.trn", header() + storedEntry("big", kTwoMiBAndOne)}}},
    {"the 19-byte example",
     {{"ab", "xyz"}},
     {"a", "arch.trn", "-s", "ab"},
     "ab \n-> 19 in <sec> sec\n",
     0,
     {{"arch.trn", kExample}}},
    {"an empty file compressed",
     {{"empty", ""}},
     {"a", "arch.trn", "empty"},
     "empty " + progress(0, 14) + "\n-> 23 in <sec> sec\n",
     0,
     {{"arch.trn", header() + "empty" + block('c', 0, 4, Bytes("\x00\xff\xff\xff", 4))}}},
};
INSTANTIATE_TEST_SUITE_P(Create, Commands, ::testing::ValuesIn(kCreate), caseName);
// The same rows again through inFormat3, which adds -p to the command and takes the progress lines
// out; runCase then exchanges the expected archives and their sizes. A row added to kCreate
// therefore has to hold in format 3 as well.
INSTANTIATE_TEST_SUITE_P(CreateFormat3, Commands,
                         ::testing::ValuesIn(inFormat3({std::begin(kCreate), std::end(kCreate)})),
                         caseName);

// Format 2's writer, which `a` no longer reaches, is the library's: given the entries of each
// archive of the create table, it writes them in one segment, blocks unchanged, as format 2 lays
// them out.
TEST(CreateFormat2, TheLibraryWritesTheCreateTablesArchivesInFormat2) {
  // Both sides start from the same format 1 bytes: one reads the entries out and writes them anew
  // with the library, the other copies the blocks into format 2's framing. They match only if the
  // library compresses the same content to the same block again.
  for (const E2ECase& c : kCreate) {
    for (const Node& node : c.created) {
      if (!node.content.starts_with(header())) continue;
      SCOPED_TRACE(c.name);
      // Header-only archives are compared too. Without entries there is no segment, just the
      // header and the end record, 4 + 32 = 36 bytes.
      EXPECT_EQ(writtenByLibrary(entriesOf(node.content), TARN_FORMAT_2), toFormat2(node.content));
    }
  }
}

// New names are paired with entries by position. One is used up even when its entry is skipped
// because the file exists, an entry left without one keeps its stored name, and surplus names are
// ignored. Skipped files and stored blocks of unequal sizes still end in status 0, a bad mode byte
// in 1. The offset in that message is where reading stopped: 4 header bytes, ab, the zero byte and
// the mode make 8, or 7 when the archive ends before the mode, which then shows as -1.
const E2ECase kExtract[] = {
    {"the 19-byte example",
     {{"arch.trn", kExample}},
     {"x", "arch.trn"},
     "\nab \n<sec> sec\n",
     0,
     {{"ab", "xyz"}}},
    {"header only", {{"arch.trn", header()}}, {"x", "arch.trn"}, "\n<sec> sec\n", 0},
    {"fewer new names than entries",
     {{"arch.trn", kThree}},
     {"x", "arch.trn", "one"},
     "\na -> one \nb \nc \n<sec> sec\n",
     0,
     {{"one", "1"}, {"b", "2"}, {"c", "3"}}},
    {"more new names than entries",
     {{"arch.trn", kThree}},
     {"x", "arch.trn", "n1", "n2", "n3", "n4", "n5"},
     "\na -> n1 \nb -> n2 \nc -> n3 \n<sec> sec\n",
     0,
     {{"n1", "1"}, {"n2", "2"}, {"n3", "3"}}},
    {"new name equal to the stored one",
     {{"arch.trn", kThree}},
     {"x", "arch.trn", "a"},
     "\na -> a \nb \nc \n<sec> sec\n",
     0,
     {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
    {"new name onto an existing file uses it up",
     {{"arch.trn", kThree}, {"n1", "keep"}},
     {"x", "arch.trn", "n1", "n2", "-n3"},
     "\nCannot overwrite file, skipping: n1 \nb -> n2 \nc -> -n3 \n<sec> sec\n",
     0,
     {{"n2", "2"}, {"-n3", "3"}}},
    {"two entries of one name",
     {{"arch.trn", header() + storedEntry("a", "first") + storedEntry("a", "second")}},
     {"x", "arch.trn"},
     "\na \nCannot overwrite file, skipping: a \n<sec> sec\n",
     0,
     {{"a", "first"}}},
    {"several stored blocks make one file",
     {{"arch.trn", header() + storedEntry("big", kTwoMiBAndOne)}},
     {"x", "arch.trn"},
     "\nbig \n<sec> sec\n",
     0,
     {{"big", kTwoMiBAndOne}}},
    {"stored sizes that differ",
     {{"arch.trn", header() + "ab" + block('s', 5, 3, "xyz") + storedEntry("c", "3")}},
     {"x", "arch.trn"},
     "\nab Bad archive format: usize=5 csize=3\n\nc \n<sec> sec\n",
     0,
     {{"ab", "xyz"}, {"c", "3"}}},
    {"bad mode byte",
     {{"arch.trn", header() + "ab" + block('q', 3, 3, "xyz")}},
     {"x", "arch.trn"},
     "\nab \nUnsupported compression mode q 113 at 8\n",
     1,
     {}},  // "ab", cut short, is removed
    // Shown escaped, as names are: neither can drive the terminal.
    {"a mode byte that is a control character",
     {{"arch.trn", header() + "ab" + block('\x1b', 3, 3, "xyz")}},
     {"x", "arch.trn"},
     "\nab \nUnsupported compression mode \\x1b 27 at 8\n",
     1,
     {}},
    {"a mode byte past ASCII",
     {{"arch.trn", header() + "ab" + block('\x9b', 3, 3, "xyz")}},
     {"x", "arch.trn"},
     "\nab \nUnsupported compression mode \\x9b 155 at 8\n",
     1,
     {}},
    {"end of archive in place of the mode byte",
     {{"arch.trn", header() + "ab" + Bytes(1, '\0')}},
     {"x", "arch.trn"},
     "\nab \nUnsupported compression mode \\xff -1 at 7\n",
     1,
     {}},  // "ab", cut short, is removed
    {"missing archive", {}, {"x", "nothere"}, "Cannot find archive nothere\n", 1},
    {"wrong letters",
     {{"arch.trn", "tRx\x01"}},
     {"x", "arch.trn"},
     "arch.trn: Not a tarn archive\n",
     1},
    {"version 0",
     {{"arch.trn", Bytes("tRn\x00", 4)}},
     {"x", "arch.trn"},
     "arch.trn: Not a tarn archive\n",
     1},
    {"version 4",
     {{"arch.trn", "tRn\x04"}},
     {"x", "arch.trn"},
     "arch.trn: Not a tarn archive\n",
     1},
    {"version 3 without its records",
     {{"arch.trn", "tRn\x03"}},
     {"x", "arch.trn"},
     "Unexpected end of archive\n",
     1},
    {"version 2 without its end record",
     {{"arch.trn", "tRn\x02"}},
     {"x", "arch.trn"},
     "\nUnexpected end of archive\n\n",
     1},
    {"three bytes", {{"arch.trn", "tRn"}}, {"x", "arch.trn"}, "arch.trn: Not a tarn archive\n", 1},
    {"empty file", {{"arch.trn", ""}}, {"x", "arch.trn"}, "arch.trn: Not a tarn archive\n", 1},
    {"name longer than 1023 bytes",
     {{"arch.trn", header() + storedEntry(kLongName, "long")}},
     {"x", "arch.trn"},
     "\n" + kLongName.substr(0, 1023) + " \n<sec> sec\n",
     0,
     {{kLongName.substr(0, 1023), "long"}}},
};
// Given files must still be there afterwards with the same content, so these rows also check that
// extraction leaves the archive, and the file already at n1, alone.
INSTANTIATE_TEST_SUITE_P(Extract, Commands, ::testing::ValuesIn(kExtract), caseName);

// An entry's second figure counts its name, block heads and payloads, 2 + 10 + 3 = 15 for ab, and
// the total adds the 4 header bytes. A cut name counts as cut: 1023 + 10 + 4 = 1037. The bad mode
// is reported once the whole block head is read, at 19 + 1 + 10 = 30, whereas extraction stops
// right after the mode byte.
const E2ECase kList[] = {
    {"the 19-byte example",
     {{"arch.trn", kExample}},
     {"l", "arch.trn"},
     "         3 ->         15 s ab\n         3 ->         19 total\n",
     0},
    {"extra arguments ignored",
     {{"arch.trn", kExample}},
     {"l", "arch.trn", "x", "-y"},
     "         3 ->         15 s ab\n         3 ->         19 total\n",
     0},
    {"header only",
     {{"arch.trn", header()}},
     {"l", "arch.trn"},
     "         0 ->          4 total\n",
     0},
    {"several blocks and an empty file",
     {{"arch.trn", header() + storedEntry("big", kTwoMiBAndOne) + storedEntry("empty", "")}},
     {"l", "arch.trn"},
     "   2097153 ->    2097186 s big\n         0 ->         15 s empty\n"
     "   2097153 ->    2097205 total\n",
     0},
    {"bad mode byte",
     {{"arch.trn", kExample + "c" + block('q', 3, 3, "xyz")}},
     {"l", "arch.trn"},
     "         3 ->         15 s ab\nArchive corrupted usize=3 csize=3 mode=113 at 30\n",
     1},
    {"missing archive", {}, {"l", "nothere"}, "Cannot find archive nothere\n", 1},
    {"not an archive",
     {{"arch.trn", "PK\x03\x04"}},
     {"l", "arch.trn"},
     "arch.trn: Not a tarn archive\n",
     1},
    {"name longer than 1023 bytes",
     {{"arch.trn", header() + storedEntry(kLongName, "long")}},
     {"l", "arch.trn"},
     "         4 ->       1037 s " + kLongName.substr(0, 1023) +
         "\n         4 ->       1041 total\n",
     0},
};
INSTANTIATE_TEST_SUITE_P(List, Commands, ::testing::ValuesIn(kList), caseName);

// The test command on format 1: every entry named as x names it, nothing written; damage ends it
// as it ends x. (Format 2's are in safety_test.cpp.)
const E2ECase kTest[] = {
    {"test, the 19-byte example",
     {{"arch.trn", kExample}},
     {"t", "arch.trn"},
     "\nab \n<sec> sec\n",
     0},
    {"test, compressed entries",
     {{"arch.trn", readFile(testDataDir() / "e2e/pair.trn")}},
     {"t", "arch.trn"},
     "\nfirst \nsecond \n<sec> sec\n",
     0},
    {"test, a payload that decodes past its block",
     {{"arch.trn", readFile(testDataDir() / "damaged/bad-compressed-csize-one-less.trn")}},
     {"t", "arch.trn"},
     "\nfirst Archive corrupted usize=401 csize=128 mode=99 at 147\n",
     1},
    {"test, cut inside a stored block",
     {{"arch.trn", kExample.substr(0, kExample.size() - 1)}},
     {"t", "arch.trn"},
     "\nab Unexpected end of archive\n",
     1},
    {"test, a missing archive", {}, {"t", "arch.trn"}, "Cannot find archive arch.trn\n", 1},
    {"test, not an archive",
     {{"arch.trn", "tRn\x04"}},
     {"t", "arch.trn"},
     "arch.trn: Not a tarn archive\n",
     1},
};
// No row names an added node, so runCase fails if t writes something. The two archives from the
// test data are loaded while the table is built, before a test runs.
INSTANTIATE_TEST_SUITE_P(Test, Commands, ::testing::ValuesIn(kTest), caseName);

}  // namespace
}  // namespace tarn::testing
