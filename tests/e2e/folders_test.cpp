// Folders as inputs of `tarn a`: the order of the walk, the names it gives and what it skips.
// Each archive is then listed and extracted into an empty folder, where the tree of regular
// files comes back as it was.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e_case.h"

namespace tarn::testing {
namespace {

namespace fs = std::filesystem;

// An entry that the archive holds, in archive order. Its content is the file of that name in the
// folder where the archive was made.
struct Entry {
  std::string name;
  char mode = 's';
  long long payload = 0;  // mode 'c': the payload bytes of its one block
};

struct FolderCase {
  std::string name;
  std::vector<Node> given;             // the folder in which `tarn a` runs
  std::vector<std::string> arguments;  // after "a" and the archive's name
  std::string out;                     // what `tarn a` prints before its closing size line
  std::vector<Entry> entries;
  std::string archive = "arch.trn";
  RunOptions options = {};
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

// A folder path of exactly `length` bytes below proj, through short folders.
std::string folderOfLength(std::size_t length) {
  std::string path = "proj";
  while (path.size() + 10 < length) path += "/abcdefgh";
  return path + "/" + std::string(length - path.size() - 1, 'g');
}

std::string formatSizes(const char* format, double a, double b) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

void runFolderCase(const FolderCase& c) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  const fs::path in = dir / "in";
  const fs::path out = dir / "out";
  fs::create_directories(in);
  fs::create_directories(out);
  MAKE_NODES_OR_SKIP(in, c.given);

  std::vector<std::string> add = {"a", c.archive};
  add.insert(add.end(), c.arguments.begin(), c.arguments.end());
  const RunResult added = runTarn(in, add, c.options);
  unlockNodes(in, c.given);
  const RunResult listed = runTarn(in, {"l", c.archive});
  const RunResult extracted = runTarn(out, {"x", utf8(in / c.archive)});
  if (std::getenv("TARN_SHOW_ACTUAL") != nullptr) {
    std::printf("---- %s\n%s\n%s\n%s----\n", c.name.c_str(), added.out.c_str(), listed.out.c_str(),
                extracted.out.c_str());
  }

  // What the three commands must print and what the extraction must make, from the entries and
  // the files they were made from.
  constexpr double kBlock = 1 << 20;
  double dataTotal = 0;
  double archiveTotal = 4;
  std::string listing;
  std::string echoes = "\n";
  std::vector<Node> files;
  for (const Entry& entry : c.entries) {
    const Bytes content = readFile(in / utf8Path(entry.name));
    const auto size = static_cast<double>(content.size());
    const double blocks = entry.mode == 's' ? std::max(1.0, std::ceil(size / kBlock)) : 1;
    const double archived = static_cast<double>(entry.name.size()) + 10 * blocks +
                            (entry.mode == 's' ? size : static_cast<double>(entry.payload));
    listing +=
        formatSizes("%10.0f -> %10.0f ", size, archived) + entry.mode + " " + entry.name + "\n";
    echoes += entry.name + " \n";
    dataTotal += size;
    archiveTotal += archived;
    files.push_back({utf8(utf8Path(entry.name).lexically_normal()), content});
  }
  listing += formatSizes("%10.0f -> %10.0f total\n", dataTotal, archiveTotal);

  EXPECT_TRUE(matchesWithTiming(
      added.out,
      c.out + "-> " + std::to_string(static_cast<long long>(archiveTotal)) + " in <sec> sec\n"))
      << "tarn a:\n"
      << added.out;
  EXPECT_EQ(added.status, 0);
  EXPECT_EQ(added.err, "");
  std::vector<Node> inputs = c.given;
  inputs.push_back(anyFile(c.archive));
  expectNodes(in, inputs);  // nothing else changed

  EXPECT_EQ(listed.out, listing);
  EXPECT_EQ(listed.status, 0);

  EXPECT_TRUE(matchesWithTiming(extracted.out, echoes + "<sec> sec\n")) << "tarn x:\n"
                                                                        << extracted.out;
  EXPECT_EQ(extracted.status, 0);
  expectNodes(out, files);
}

class Folders : public ::testing::TestWithParam<FolderCase> {};
TEST_P(Folders, RoundTrip) { runFolderCase(GetParam()); }

const Bytes kThreeBlocks = randomBytes((2 << 20) + 1, 41);
// The long names below sit in one deep folder, whose path is 1021 bytes long.
const std::string kDeep = folderOfLength(1021);

const FolderCase kCases[] = {
    {"a nested tree in byte order",
     {{"proj/a.txt", "alpha"},
      {"proj/B.txt", "upper case sorts first by byte"},
      {"proj/empty", ""},
      {"proj/x/deep/three-blocks.bin", kThreeBlocks},
      {"proj/x/y.txt", "inside x"},
      {"proj/x-1", "x's folder comes first, and all of it"},
      {"proj/\xc3\xa9t\xc3\xa9.txt", "bytes above 0x7F sort last"}},
     {"-s", "proj"},
     "proj/B.txt \nproj/a.txt \nproj/empty \nproj/x/deep/three-blocks.bin \nproj/x/y.txt \n"
     "proj/x-1 \nproj/\xc3\xa9t\xc3\xa9.txt \n",
     {{"proj/B.txt"},
      {"proj/a.txt"},
      {"proj/empty"},
      {"proj/x/deep/three-blocks.bin"},
      {"proj/x/y.txt"},
      {"proj/x-1"},
      {"proj/\xc3\xa9t\xc3\xa9.txt"}}},
    {"links, a fifo and empty folders are skipped",
     {{"proj/a.txt", "alpha"},
      symbolicLink("proj/file-link", "a.txt"),
      symbolicLink("proj/folder-link", "sub"),
      symbolicLink("proj/outside-link", "../outside.txt"),
      {"outside.txt", "not below proj"},
      fifo("proj/pipe"),
      {"proj/sub/b.txt", "beta"},
      folder("proj/void/deeper"),
      folder("proj/zero")},
     {"-s", "proj"},
     "proj/a.txt \nNot a regular file, skipping: proj/file-link\n"
     "Not a regular file, skipping: proj/folder-link\n"
     "Not a regular file, skipping: proj/outside-link\n"
     "Not a regular file, skipping: proj/pipe\nproj/sub/b.txt \n",
     {{"proj/a.txt"}, {"proj/sub/b.txt"}}},
    {"the archive inside the folder it archives",
     {{"proj/a.txt", "alpha"}, {"proj/b.txt", "beta"}},
     {"-s", "proj"},
     "proj/a.txt \nCannot add the archive to itself: proj/arch.trn\nproj/b.txt \n",
     {{"proj/a.txt"}, {"proj/b.txt"}},
     "proj/arch.trn"},
    {"trailing slashes",
     {{"proj/a.txt", "alpha"}, {"proj/sub/b.txt", "beta"}},
     {"-s", "proj//"},
     "proj/a.txt \nproj/sub/b.txt \n",
     {{"proj/a.txt"}, {"proj/sub/b.txt"}}},
    {"a mode switch before the folder",
     {{"note", "stored"}, {"proj/a.txt", "BB"}, {"proj/sub/empty", ""}},
     {"-s", "note", "-c", "proj"},
     "note \nproj/a.txt " + progress(2, 15) + "\nproj/sub/empty " + progress(0, 14) + "\n",
     {{"note"}, {"proj/a.txt", 'c', 5}, {"proj/sub/empty", 'c', 4}}},
    {"a link to a folder as the argument is followed, links inside it are not",
     {{"proj/a.txt", "alpha"}, symbolicLink("proj/self", "."), symbolicLink("alias", "proj")},
     {"-s", "alias"},
     "alias/a.txt \nNot a regular file, skipping: alias/self\n",
     {{"alias/a.txt"}}},
    {"the current folder",
     {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}},
     {"-s", "."},
     "./a.txt \nCannot add the archive to itself: ./arch.trn\n./sub/b.txt \n",
     {{"./a.txt"}, {"./sub/b.txt"}}},
    {"names over 1023 bytes, of files and of folders",
     {{kDeep + "/f", "1023 bytes"},
      {kDeep + "/ff", "1024 bytes"},
      {kDeep + "/ffff/inside.txt", "below a folder of 1026 bytes"}},
     {"-s", "proj"},
     kDeep + "/f \nFile name too long: " + kDeep + "/ff\nFile name too long: " + kDeep + "/ffff\n",
     {{kDeep + "/f"}}},
    {"a folder that cannot be read, a file that cannot be opened",
     {{"proj/a.txt", "alpha"},
      locked(folder("proj/locked")),
      {"proj/locked/hidden.txt", "unseen"},
      locked({"proj/secret.txt", "unread"}),
      {"proj/z.txt", "the walk goes on"}},
     {"-s", "proj"},
     "proj/a.txt \nCannot read folder proj/locked: Permission denied\n"
     "Cannot open file proj/secret.txt: Permission denied\n"
     "proj/z.txt \n",
     {{"proj/a.txt"}, {"proj/z.txt"}},
     "arch.trn",
     {.unprivileged = true}},
};
INSTANTIATE_TEST_SUITE_P(Walk, Folders, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FolderCase>& info) {
                           return testName(info.param.name);
                         });

}  // namespace
}  // namespace tarn::testing
