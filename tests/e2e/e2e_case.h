// End-to-end cases as data: the folder before, the command, and what must follow.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/messages.h"
#include "support/tarn_runner.h"

namespace tarn::testing {

// One thing in the test folder. Files have content; folders, symbolic links and fifos are
// marked.
struct Node {
  enum class Kind { file, folder, link, anyFile, fifo };
  std::string path;
  Bytes content;  // a file's bytes, or a link's target
  Kind kind = Kind::file;
  bool locked = false;    // made without any permissions, once every node is in place
  bool readOnly = false;  // a folder that may be read and searched but not written
};

// A file whose content is not checked, such as one cut short by a write error.
inline Node anyFile(std::string path) { return {std::move(path), "", Node::Kind::anyFile}; }
inline Node folder(std::string path) { return {std::move(path), "", Node::Kind::folder}; }
inline Node symbolicLink(std::string path, std::string target) {
  return {std::move(path), std::move(target), Node::Kind::link};
}
inline Node fifo(std::string path) { return {std::move(path), "", Node::Kind::fifo}; }
inline Node locked(Node node) {
  node.locked = true;
  return node;
}
inline Node readOnly(Node node) {
  node.readOnly = true;
  return node;
}

struct E2ECase {
  std::string name;
  std::vector<Node> given;             // the folder before the run
  std::vector<std::string> arguments;  // after the program name
  std::string out;                     // exact standard output; "<sec>" stands for a time
  int status;
  std::vector<Node> created = {};  // new or changed nodes; everything else stays as given
  RunOptions options = {};
  std::string err = "";  // exact standard error
  // 2: the case in format 2 (see inFormat2); 3: in format 3 (see inFormat3). Its inputs then have
  // kFixedTime and mode 0644.
  int format = 1;
};

// The modification time and mode that the inputs of a case of format 2 or 3 have, so that the
// archive written of them is known.
inline constexpr std::int64_t kFixedTime = 1767323045;

// For test names and failure messages: the case's name.
inline void PrintTo(const E2ECase& c, std::ostream* os) { *os << c.name; }
// A description as a test name: "a folder among the inputs" -> AFolderAmongTheInputs.
std::string testName(const std::string& description);
inline std::string caseName(const ::testing::TestParamInfo<E2ECase>& info) {
  return testName(info.param.name);
}

// Runs `c` in a fresh folder and checks its output, status and the whole folder afterwards.
void runCase(const E2ECase& c);

// The format 2 column of a table of format 1 cases: each case of extraction and test again, every
// archive of format 1 among the given and created files the same entries in one segment of
// format 2 (their blocks unchanged). Standard output, status and files are expected the same.
// Listings, whose sizes are the format's own, are left out, and so are the cases of `a`, which
// writes formats 1 and 3 (see inFormat3; format 2's writer is the library's, tested in process).
std::vector<E2ECase> inFormat2(const std::vector<E2ECase>& cases);
// The archive of format 1 `archive` in format 2: its entries, in order, in one segment, each with
// mode 0644 and kFixedTime, and its blocks as they are.
Bytes toFormat2(const Bytes& archive);

// The format 3 column of a table of format 1 cases: each case of `a` again as `a -p`, which writes
// format 3. Format 3 reads every input before it writes anything but the header, and prints each
// entry's line as it reads the file, with no progress of blocks (it codes the stream later): so
// the progress lines go, and an entry's line that a write error cut short is ended before the
// error's (the cases with write errors add one file). When the case runs, every archive of
// format 1 among the created files becomes the library's archive of the same entries in format 3
// (toFormat3), and the size that `a` prints and a limit on the archive's size past its header
// follow the difference.
std::vector<E2ECase> inFormat3(const std::vector<E2ECase>& cases);

// An archive's entries, as the library reads them.
struct StoredEntry {
  std::string name;
  Bytes content;
  int mode;  // TARN_STORE or TARN_COMPRESS
};
std::vector<StoredEntry> entriesOf(const Bytes& archive);
// The archive that the library's writer of `format` makes of `entries`, added one after another
// as buffers, in formats 2 and 3 each with mode 0644 and kFixedTime.
Bytes writtenByLibrary(const std::vector<StoredEntry>& entries, int format);
// The archive of format 1 `archive` in format 3: writtenByLibrary of its entries.
Bytes toFormat3(const Bytes& archive);

// The archive of format 3 that tarn's writer makes of `files` (their names and contents, each
// compressed, with mode 0644 and kFixedTime) with segments of `segmentBytes` stream bytes: small
// ones put files across many segments, where writtenByLibrary() gives one.
Bytes format3Archive(const std::vector<Node>& files, std::int64_t segmentBytes);

// Makes `nodes` below `root`, then takes every permission from the locked ones and the write
// permissions from the read-only ones. `fixedTimes`: files also get mode 0644 and kFixedTime
// first.
void makeNodes(const std::filesystem::path& root, const std::vector<Node>& nodes,
               bool fixedTimes = false);
// makeNodes() in a test's body, which the test skips where the system cannot make a node (a fifo
// or a locked folder on Windows, a link wine would not see).
#define MAKE_NODES_OR_SKIP(...)                              \
  do {                                                       \
    try {                                                    \
      ::tarn::testing::makeNodes(__VA_ARGS__);               \
    } catch (const ::tarn::testing::CannotMake& what) {      \
      GTEST_SKIP() << "not on this system: " << what.what(); \
    }                                                        \
  } while (0)

// Gives the locked and read-only ones of `nodes` their permissions back: rwx for folders, rw for
// files, for the owner and read (and search) for everyone.
void unlockNodes(const std::filesystem::path& root, const std::vector<Node>& nodes);
// Checks that `root` holds exactly `nodes` and the folders above them; of two nodes with one
// path, the later counts.
void expectNodes(const std::filesystem::path& root, const std::vector<Node>& nodes);

// Archive-building helpers: the bytes of the format, written out by hand.
Bytes be32(std::uint32_t value);
Bytes header();
// A block with explicit sizes; the payload is given separately so sizes can lie.
Bytes block(char mode, std::uint32_t usize, std::uint32_t csize, const Bytes& payload);
// A whole stored entry, cut into blocks of at most 1048576 bytes as the writer does.
Bytes storedEntry(const std::string& name, const Bytes& content);
// `archive` of format 2 with the checks of the segment whose header is at `at` made again, so
// that bytes changed in the header or its body pass them: damage that only a forger makes.
Bytes resealed(Bytes archive, std::size_t at);
// The progress line of one compressed block.
std::string progress(long long in, long long out);

// The usage text, from the one file that holds every message.
inline constexpr const char* kUsage = msg::kUsage;

}  // namespace tarn::testing
