// Trees compressed on threads: one pipeline run carries the whole command, and whatever the walk
// meets between the compressed files (links, fifos, empty and unreadable folders, missing
// arguments, the archive itself, stored and empty files, a file that ends where a block ends, a
// read or a write error) comes out exactly as on one thread: standard output, archive and status;
// in format 3 (`a -p`) too, whose plan depends on the inputs alone.
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/e2e_case.h"

namespace tarn::testing {
namespace {

namespace fs = std::filesystem;

struct TreeCase {
  std::string name;
  std::vector<std::string> arguments;  // after "a"
  int status;
  RunOptions options = {};
};

void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

std::vector<Node> tree() {
  const fs::path golden = testDataDir() / "golden/inputs";
  // First in the walk, so that a fresh model codes it: its last byte fills a block. It is large
  // enough to start the pipeline at once.
  std::vector<Node> nodes = {{"proj/a-block-end", readFile(golden / "noise-cut.bin")},
                             {"proj/b-empty", ""},
                             symbolicLink("proj/c-link", "a-block-end"),
                             fifo("proj/d-fifo"),
                             folder("proj/e-empty"),
                             locked(folder("proj/f-locked")),
                             {"proj/f-locked/unseen", "unseen"},
                             {"proj/h-prose", readFile(golden / "prose.txt")}};
  for (int i = 0; i < 60; ++i) {
    std::string name = "proj/g/file";
    name += std::to_string(100 + i);
    nodes.push_back({name, textLike(4000, static_cast<std::uint32_t>(i))});
  }
  return nodes;
}

// Format 1, or format 3 (`a -p`), whose segments take the threads.
class TreeOnThreads : public ::testing::TestWithParam<std::tuple<TreeCase, int>> {};

TEST_P(TreeOnThreads, EndsAsTheSerialRunDoes) {
  // Named one by one: clang 14 lets no lambda capture a structured binding.
  const TreeCase& c = std::get<0>(GetParam());
  const int format = std::get<1>(GetParam());
  RunOptions unprivileged = c.options;
  unprivileged.unprivileged = true;
  SKIP_UNLESS_RUNS_HERE(unprivileged);
  TempDir dir;
  const std::vector<Node> nodes = tree();
  MAKE_NODES_OR_SKIP(dir.path(), nodes);
  const std::string archive = c.arguments[0];
  std::vector<std::string> arguments = {"a"};
  if (format == 3) arguments.push_back("-p");
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  const auto run = [&](const char* threads) {
    fs::remove(dir / archive);
    RunOptions options = c.options;
    options.threads = threads;
    options.unprivileged = true;
    RunResult result = runTarn(dir.path(), arguments, options);
    const Bytes bytes = fs::exists(dir / archive) ? readFile(dir / archive) : "<none>";
    // The closing line's time varies.
    const std::size_t timing = result.out.rfind(" in ");
    if (result.status == 0 && timing != std::string::npos) result.out.resize(timing);
    return std::make_pair(result, bytes);
  };
  const auto [serial, serialArchive] = run("1");
  EXPECT_EQ(serial.status, c.status) << serial.out;
  EXPECT_NE(serial.out.find("Not a regular file, skipping: proj/c-link"), std::string::npos);
  for (const char* threads : {"2", "3", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(threads == nullptr ? "default" : threads);
    const auto [result, bytes] = run(threads);
    EXPECT_EQ(result.out, serial.out);
    EXPECT_EQ(result.err, serial.err);
    EXPECT_EQ(result.status, serial.status);
    EXPECT_EQ(bytes, serialArchive);
  }
  unlockNodes(dir.path(), nodes);
}

const TreeCase kCases[] = {
    {"tree with the archive inside it",
     {"proj/arch.trn", "proj", "missing", "-s", "proj/h-prose", "proj/g/file101", "-c", "proj/g"},
     0},
    {"read error after the tree", {"arch.trn", "proj", "/proc/self/mem", "proj/h-prose"}, 1},
    {"write error in the tree", {"arch.trn", "proj"}, 1, {.fileSizeLimit = 150000}},
};

INSTANTIATE_TEST_SUITE_P(Threads, TreeOnThreads,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(1, 3)),
                         [](const auto& info) {
                           return testName(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == 3 ? "_Format3" : "");
                         });

}  // namespace
}  // namespace tarn::testing
