// The library as a program outside the project uses it: the archives it writes beside the
// command line's, the codes that damage maps to and what it leaves, cancels, a starved address
// space, and handles on several threads at once.
#include <fcntl.h>
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <time.h>
#endif
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "archive/extract.h"
#include "common/tarn_api.h"
#include "e2e/e2e_case.h"
#include "platform/platform.h"
#include "support/tarn_runner.h"

namespace tarn::testing {
namespace {

namespace fs = std::filesystem;

// A handle freed with its owner.
struct Handle {
  explicit Handle(tarn_handle* t) : t(t) {}
  ~Handle() { tarn_free(t); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  tarn_handle* t;
};

// The golden archives' entries, as the fixtures' README records how each was made: names as
// given to tarn a, each with its mode.
struct GoldenEntries {
  std::string name;
  std::vector<std::pair<std::string, int>> entries;
};
const GoldenEntries kGolden[] = {
    {"worked", {{"worked.txt", 'c'}}},
    {"example", {{"ab", 's'}}},
    {"mixed",
     {{"ab", 's'},
      {"prose.txt", 's'},
      {"prose.txt", 'c'},
      {"empty", 'c'},
      {"records.bin", 'c'},
      {"UPPER lower.txt", 'c'},
      {"prose.txt", 'c'},
      {"empty", 's'}}},
    {"noise", {{"noise.bin", 'c'}}},
    {"flushend", {{"noise-cut.bin", 'c'}}},
    {"zeros", {{"zeros-then-text", 'c'}}},
    {"big", {{"big-prose.txt", 'c'}}},
};

// A writer given the same entries, names and modes as tarn a writes the same bytes, entry by
// entry, on one thread and on the default threads.
class LibraryGolden : public ::testing::TestWithParam<GoldenEntries> {};
TEST_P(LibraryGolden, WritesTheArchiveOfTheCommandLine) {
  const fs::path fixtures = testDataDir() / "golden";
  {
    const GoldenEntries& golden = GetParam();
    const Bytes expected = readFile(fixtures / (golden.name + ".trn"));
    for (const int threads : {1, 0}) {
      SCOPED_TRACE(golden.name + (threads == 1 ? " on one thread" : " on the default threads"));
      TempDir dir;
      const std::string path = (dir / "out.trn").string();
      Handle w(tarn_writer_new());
      ASSERT_EQ(tarn_writer_set_threads(w.t, threads), TARN_OK);
      ASSERT_EQ(tarn_writer_open_path(w.t, path.c_str()), TARN_OK);
      for (const auto& [name, mode] : golden.entries) {
        const std::string input = (fixtures / "inputs" / name).string();
        ASSERT_EQ(tarn_writer_add_file(w.t, name.c_str(), input.c_str(), mode), TARN_OK);
      }
      std::int64_t size = 0;
      ASSERT_EQ(tarn_writer_close(w.t, &size), TARN_OK);
      EXPECT_EQ(size, static_cast<std::int64_t>(expected.size()));
      EXPECT_EQ(readFile(path), expected) << "archive bytes differ";
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Golden, LibraryGolden, ::testing::ValuesIn(kGolden),
                         [](const auto& info) { return info.param.name; });

std::map<std::string, Bytes> filesIn(const fs::path& folder);

// Format 3 from the library: the bytes of tarn a -p given the same entries (the command line
// walks its operands, the library is given each file), on one thread and on the default ones.
TEST(Library, WritesFormatThreeAsTheCommandLineDoes) {
  const fs::path fixtures = testDataDir() / "golden";
  TempDir dir;
  fs::copy(fixtures / "inputs", dir / "inputs");
  const std::vector<std::pair<std::string, int>>& entries = kGolden[2].entries;  // mixed
  std::vector<std::string> arguments = {"a", "-p", "cli.trn"};
  int mode = 'c';
  for (const auto& [name, entryMode] : entries) {
    if (entryMode != mode) arguments.push_back(entryMode == 's' ? "-s" : "-c");
    mode = entryMode;
    arguments.push_back(name);
  }
  const RunResult cli = runTarn(dir / "inputs", arguments);
  ASSERT_EQ(cli.status, 0) << cli.out;
  const Bytes expected = readFile(dir / "inputs/cli.trn");
  for (const int threads : {1, 0}) {
    SCOPED_TRACE(threads);
    const std::string path = (dir / ("lib" + std::to_string(threads) + ".trn")).string();
    Handle w(tarn_writer_new());
    ASSERT_EQ(tarn_writer_set_format(w.t, TARN_FORMAT_3), TARN_OK);
    ASSERT_EQ(tarn_writer_set_threads(w.t, threads), TARN_OK);
    ASSERT_EQ(tarn_writer_open_path(w.t, path.c_str()), TARN_OK);
    for (const auto& [name, entryMode] : entries) {
      const std::string input = (dir / "inputs" / name).string();
      ASSERT_EQ(tarn_writer_add_file(w.t, name.c_str(), input.c_str(), entryMode), TARN_OK);
    }
    ASSERT_EQ(tarn_writer_close(w.t, nullptr), TARN_OK);
    EXPECT_EQ(readFile(path), expected) << "archive bytes differ";
  }
}

// A limit on the descriptors a process may hold open, for as long as it lives. Windows has none
// such: there it limits nothing, and a test checks the rest.
#if defined(_WIN32)
class DescriptorLimit {
 public:
  explicit DescriptorLimit(unsigned) {}
  bool set() const { return true; }
};
#else
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t most) {
    getrlimit(RLIMIT_NOFILE, &before_);
    const rlimit tight{most, before_.rlim_max};
    set_ = setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &before_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  bool set() const { return set_; }

 private:
  rlimit before_{};
  bool set_ = false;
};
#endif

// Format 2's writer reads each file at its add, format 3's only at the close, opening each again
// there: neither holds a file open between the adds. 3,000 adds of files of their own, and some
// empty buffers, under a limit of 256 descriptors. An entry is never what is put at its path after
// its add: format 2 keeps the file as it was at its add, format 3 reports it changed and leaves it
// out.
TEST(Library, AddsHoldNoFileOpen) {
  constexpr int kAdds = 3000;
  const auto nameOf = [](int i) { return std::string("f").append(std::to_string(i)); };
  const auto contentOf = [](int i) {
    return std::string("file ").append(std::to_string(i)) + '\n';
  };
  TempDir dir;
  for (int i = 0; i < kAdds; ++i) writeFile(dir / nameOf(i), contentOf(i));
  const fs::path last = dir / nameOf(kAdds - 1);
  for (const int format : {TARN_FORMAT_2, TARN_FORMAT_3}) {
    SCOPED_TRACE(format);
    writeFile(last, contentOf(kAdds - 1));
    const std::string archive = (dir / ("arch" + std::to_string(format) + ".trn")).string();
    std::vector<std::string> changed;
    {
      const DescriptorLimit limit(256);
      ASSERT_TRUE(limit.set());
      Handle w(tarn_writer_new());
      ASSERT_EQ(tarn_writer_set_format(w.t, format), TARN_OK);
      ASSERT_EQ(tarn_writer_set_threads(w.t, 2), TARN_OK);
      tarn_set_event_callback(
          w.t,
          [](void* user, const tarn_event* event) {
            if (event->type == TARN_EVENT_SKIPPED && event->reason == TARN_REASON_CHANGED) {
              static_cast<std::vector<std::string>*>(user)->push_back(event->name);
            }
          },
          &changed);
      ASSERT_EQ(tarn_writer_open_path(w.t, archive.c_str()), TARN_OK);
      for (int i = 0; i < kAdds; ++i) {
        const std::string name = nameOf(i);
        ASSERT_EQ(tarn_writer_add_file(w.t, name.c_str(), utf8(dir / name).c_str(),
                                       i % 2 == 0 ? TARN_COMPRESS : TARN_STORE),
                  TARN_OK)
            << i << ": " << tarn_error_string(w.t);
        if (i % 1000 == 0) {
          ASSERT_EQ(tarn_writer_add_buffer(w.t, ("e" + name).c_str(), nullptr, 0, TARN_STORE),
                    TARN_OK);
        }
      }
      writeFile(last, "put there after the last add\n");
      EXPECT_EQ(tarn_writer_close(w.t, nullptr), format == TARN_FORMAT_2 ? TARN_OK : TARN_PARTIAL)
          << tarn_error_string(w.t);
    }
    EXPECT_EQ(changed, format == TARN_FORMAT_2 ? std::vector<std::string>{}
                                               : std::vector<std::string>{utf8(last.filename())});
    Handle r(tarn_reader_new());
    ASSERT_EQ(tarn_reader_open_path(r.t, archive.c_str()), TARN_OK);
    tarn_entry entry{};
    int files = 0;
    while (tarn_reader_next(r.t, &entry) == TARN_OK) {
      if (entry.name[0] == 'e') continue;
      Bytes content(64, '\0');
      const ptrdiff_t n = tarn_reader_read(r.t, content.data(), content.size());
      ASSERT_GT(n, 0);
      content.resize(static_cast<std::size_t>(n));
      ASSERT_EQ(content, contentOf(files)) << entry.name;
      ++files;
    }
    EXPECT_EQ(files, format == TARN_FORMAT_2 ? kAdds : kAdds - 1);
  }
}

// Format 2 keeps a buffer's entry as a new file's (0644, the time of its add), a file's as the
// file is, and either as its writer was told instead; the reader gives them back, and
// extraction restores them. Format 1 keeps neither.
// What the system records of a file of 0640 and of the time 1600000000 s and 42 ns: Windows, a
// writable file (0644) and its 100 ns steps.
#if defined(_WIN32)
constexpr unsigned kInputPermissions = 0644;
constexpr long kInputNanoseconds = 0;
#else
constexpr unsigned kInputPermissions = 0640;
constexpr long kInputNanoseconds = 42;
#endif

// The time now, as seconds and nanoseconds since 1970.
std::pair<std::int64_t, long> timeNow() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  return {seconds.count(),
          static_cast<long>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count())};
}

TEST(Library, FormatTwoKeepsEachEntrysPermissionsAndTime) {
  TempDir dir;
  const fs::path input = dir / "input";
  writeFile(input, "a file of its own\n");
  fs::permissions(input, static_cast<fs::perms>(0640));
  setModificationTime(input, {1600000000, 42});
  const std::string archive = (dir / "arch.trn").string();
  const std::pair<std::int64_t, long> before = timeNow();
  {
    Handle w(tarn_writer_new());
    ASSERT_EQ(tarn_writer_set_format(w.t, TARN_FORMAT_2), TARN_OK);
    ASSERT_EQ(tarn_writer_open_path(w.t, archive.c_str()), TARN_OK);
    ASSERT_EQ(tarn_writer_add_buffer(w.t, "buffer", "abc", 3, TARN_COMPRESS), TARN_OK);
    ASSERT_EQ(tarn_writer_add_file(w.t, "file", utf8(input).c_str(), TARN_STORE), TARN_OK);
    // Out of range: refused, and nothing is set.
    EXPECT_EQ(tarn_writer_set_attributes(w.t, 010000, 0, 0), TARN_E_INVALID);
    EXPECT_EQ(tarn_writer_set_attributes(w.t, 0600, 0, 1000000000), TARN_E_INVALID);
    EXPECT_EQ(tarn_writer_set_attributes(w.t, 0600, 0, -1), TARN_E_INVALID);
    ASSERT_EQ(tarn_writer_set_attributes(w.t, 0750, 1000000000, 7), TARN_OK);
    ASSERT_EQ(tarn_writer_add_buffer(w.t, "given", "de", 2, TARN_STORE), TARN_OK);
    // Once: the entry after it has its own again.
    ASSERT_EQ(tarn_writer_set_attributes(w.t, 0604, -5, 0), TARN_OK);
    ASSERT_EQ(tarn_writer_add_file(w.t, "given file", utf8(input).c_str(), TARN_COMPRESS), TARN_OK);
    ASSERT_EQ(tarn_writer_add_file(w.t, "file again", utf8(input).c_str(), TARN_COMPRESS), TARN_OK);
    ASSERT_EQ(tarn_writer_close(w.t, nullptr), TARN_OK);
  }
  const std::pair<std::int64_t, long> after = timeNow();
  struct Kept {
    unsigned permissions;
    std::int64_t seconds;
    std::int32_t nanoseconds;
  };
  std::vector<std::pair<std::string, Kept>> kept;
  Handle r(tarn_reader_new());
  ASSERT_EQ(tarn_reader_open_path(r.t, archive.c_str()), TARN_OK);
  tarn_entry entry{};
  EXPECT_EQ(tarn_reader_attributes(r.t, nullptr, nullptr, nullptr), TARN_E_INVALID);
  while (tarn_reader_next(r.t, &entry) == TARN_OK) {
    Kept k{};
    ASSERT_EQ(tarn_reader_attributes(r.t, &k.permissions, &k.seconds, &k.nanoseconds), TARN_OK);
    kept.emplace_back(entry.name, k);
  }
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(kept[0].first, "buffer");
  EXPECT_EQ(kept[0].second.permissions, 0644u);
  const auto at = [](const Kept& k) {
    return std::pair{k.seconds, static_cast<long>(k.nanoseconds)};
  };
  EXPECT_GE(at(kept[0].second), before);
  EXPECT_LE(at(kept[0].second), after);
  for (const std::size_t i : {1, 4}) {
    EXPECT_EQ(kept[i].second.permissions, kInputPermissions) << kept[i].first;
    EXPECT_EQ(at(kept[i].second), std::pair(std::int64_t{1600000000}, kInputNanoseconds))
        << kept[i].first;
  }
  EXPECT_EQ(kept[2].second.permissions, 0750u);
  EXPECT_EQ(at(kept[2].second), std::pair(std::int64_t{1000000000}, 7L));
  EXPECT_EQ(kept[3].second.permissions, 0604u);
  EXPECT_EQ(at(kept[3].second), std::pair(std::int64_t{-5}, 0L));

  // Extracted, a buffer's file is one its owner can read and write.
  const fs::path out = dir / "out";
  fs::create_directory(out);
  Handle x(tarn_reader_new());
  ASSERT_EQ(tarn_reader_open_path(x.t, archive.c_str()), TARN_OK);
  ASSERT_EQ(tarn_reader_extract_all(x.t, utf8(out).c_str(), nullptr, 0), TARN_OK);
  const auto mode = static_cast<unsigned>(fs::status(out / "buffer").permissions()) & 07777;
#if defined(_WIN32)
  EXPECT_EQ(mode, 0666u);  // writable, as Windows tells it
#else
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(mode, 0644u & ~mask);
#endif
  EXPECT_EQ(readFile(out / "buffer"), "abc");
}

// Every format through the calls: buffers, a file and a folder written, listed, tested and
// extracted again; a buffer given to a writer of format 2 or 3 is its own once the call returns.
TEST(Library, EveryFormatRoundTrips) {
  const Bytes text = textLike(200000, 12);
  TempDir dir;
  writeFile(dir / "tree/a.txt", text.substr(0, 5000));
  writeFile(dir / "tree/sub/b.bin", randomBytes(3000, 13));
  const std::map<std::string, Bytes> expected = {
      {"text", text},
      {"kept", "stored"},
      {"empty", ""},
      // As stored (without a drive, with '/'), without the leading slash.
      {platform::storedName(utf8(dir / "tree/a.txt")).substr(1), text.substr(0, 5000)},
      {platform::storedName(utf8(dir / "tree/sub/b.bin")).substr(1), randomBytes(3000, 13)}};
  for (const int format : {TARN_FORMAT_1, TARN_FORMAT_2, TARN_FORMAT_3}) {
    SCOPED_TRACE(format);
    const std::string archive = (dir / ("arch" + std::to_string(format) + ".trn")).string();
    {
      Handle w(tarn_writer_new());
      ASSERT_EQ(tarn_writer_set_format(w.t, format), TARN_OK);
      ASSERT_EQ(tarn_writer_open_path(w.t, archive.c_str()), TARN_OK);
      Bytes scratch = text;
      ASSERT_EQ(tarn_writer_add_buffer(w.t, "text", scratch.data(), scratch.size(), TARN_COMPRESS),
                TARN_OK);
      scratch.assign(scratch.size(), 'x');  // the caller's again
      ASSERT_EQ(tarn_writer_add_buffer(w.t, "kept", "stored", 6, TARN_STORE), TARN_OK);
      ASSERT_EQ(tarn_writer_add_buffer(w.t, "empty", nullptr, 0, TARN_COMPRESS), TARN_OK);
      const std::string tree = (dir / "tree").string();
      const char* const paths[] = {tree.c_str()};
      const int modes[] = {TARN_COMPRESS};
      ASSERT_EQ(tarn_writer_add_paths(w.t, paths, modes, 1), TARN_OK);
      ASSERT_EQ(tarn_writer_close(w.t, nullptr), TARN_OK);
    }
    Handle listed(tarn_reader_new());
    ASSERT_EQ(tarn_reader_open_path(listed.t, archive.c_str()), TARN_OK);
    EXPECT_EQ(tarn_reader_format(listed.t), format);
    std::map<std::string, std::int64_t> sizes;
    tarn_entry entry{};
    // Listed as stored, the leading slash of the folder's path too; extracted without it.
    while (tarn_reader_next(listed.t, &entry) == TARN_OK) {
      sizes[*safeOutputPath(entry.name)] = entry.size;
      // Formats 2 and 3 keep a buffer's permissions: a new file's.
      unsigned permissions = 0;
      if (format != TARN_FORMAT_1 && std::string(entry.name) == "text") {
        ASSERT_EQ(tarn_reader_attributes(listed.t, &permissions, nullptr, nullptr), TARN_OK);
        EXPECT_EQ(permissions, 0644u);
      }
    }
    EXPECT_EQ(sizes.size(), expected.size());
    for (const auto& [name, content] : expected) {
      EXPECT_EQ(sizes[name], static_cast<std::int64_t>(content.size())) << name;
    }
    // Read back entry by entry, every other one skipped, then all of them in small pieces: the
    // model catches up on what was skipped.
    for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{777}}) {
      Handle read(tarn_reader_new());
      ASSERT_EQ(tarn_reader_open_path(read.t, archive.c_str()), TARN_OK);
      int index = 0;
      while (tarn_reader_next(read.t, &entry) == TARN_OK) {
        if (piece > 1000 && index++ % 2 == 0) continue;
        Bytes content;
        std::vector<char> buffer(piece);
        ptrdiff_t n = 0;
        while ((n = tarn_reader_read(read.t, buffer.data(), buffer.size())) > 0) {
          content.append(buffer.data(), static_cast<std::size_t>(n));
        }
        EXPECT_EQ(n, 0) << tarn_error_string(read.t);
        EXPECT_EQ(content, expected.at(*safeOutputPath(entry.name))) << entry.name;
      }
    }
    Handle tested(tarn_reader_new());
    ASSERT_EQ(tarn_reader_open_path(tested.t, archive.c_str()), TARN_OK);
    EXPECT_EQ(tarn_reader_test(tested.t), TARN_OK);
    const fs::path out = dir / ("out" + std::to_string(format));
    fs::create_directory(out);
    Handle extracted(tarn_reader_new());
    ASSERT_EQ(tarn_reader_open_path(extracted.t, archive.c_str()), TARN_OK);
    EXPECT_EQ(tarn_reader_extract_all(extracted.t, out.string().c_str(), nullptr, 0), TARN_OK);
    EXPECT_EQ(filesIn(out), expected);
  }
}

// The code each damaged fixture ends with when extracted, by the kind of damage its name gives.
// Format 2's checks go on past damage, which events report: the call then ends TARN_DAMAGED.
int expectedCode(const std::string& fixture) {
  if (fixture.starts_with("good-")) return TARN_OK;
  if (fixture == "bad-v2-as-version-1.trn") return TARN_E_MODE;  // a segment read as a block
  if (fixture.starts_with("bad-v2-") || fixture == "bad-header-version-2.trn") return TARN_DAMAGED;
  // Format 3: a damaged segment is reported and the others read; a damaged end record or
  // catalogue names nothing.
  if (fixture.ends_with("-body-hit.trn") || fixture.ends_with("-header-hit.trn")) {
    return TARN_DAMAGED;
  }
  if (fixture == "bad-header-version-3.trn") return TARN_E_CORRUPT;  // format 3's end record
  if (fixture.starts_with("bad-header-")) return TARN_E_NOT_ARCHIVE;
  if (fixture.starts_with("bad-mode-")) return TARN_E_MODE;
  if (fixture.starts_with("bad-cut-")) return TARN_E_TRUNCATED;
  return TARN_E_CORRUPT;  // bad-stored-*, bad-compressed-*
}

// The files of `folder` and their bytes, the folders below it walked.
std::map<std::string, Bytes> filesIn(const fs::path& folder) {
  std::map<std::string, Bytes> files;
  for (const auto& [path, kind] : treeBelow(folder)) {
    if (kind == TreeKind::file) files[utf8(path)] = readFile(folder / path);
  }
  return files;
}

// Format 3's entries come in the order of their adds, their bytes where similar bytes are: here
// they take turns between two halves of the stream, each across five segments. Read entry by
// entry, each segment is read from the archive once, not again at each turn.
TEST(Library, Format3EntriesTakingTurnsBetweenSegmentsReadEachSegmentOnce) {
  const Bytes first = randomBytes(20000, 31);
  const Bytes second = randomBytes(20000, 32);
  std::vector<Node> files;
  for (int i = 0; i < 10; ++i)
    files.push_back({std::string("f").append(std::to_string(i)), i % 2 ? second : first});
  const Bytes archive = format3Archive(files, 4096);
  TempDir dir;
  writeFile(dir / "arch.trn", archive);
  // The bytes this process has read from files so far.
  const auto bytesRead = [] {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::int64_t value = 0;
    while (io >> key >> value) {
      if (key == "rchar:") return value;
    }
    return std::int64_t{-1};
  };
  Handle r(tarn_reader_new());
  ASSERT_EQ(tarn_reader_open_path(r.t, utf8(dir / "arch.trn").c_str()), TARN_OK);
  const std::int64_t before = bytesRead();
  // Under wine the count takes in wine's own reads, which its other processes make vary.
  if (kWindows || before < 0) GTEST_SKIP() << "no count of the bytes this process reads";
  tarn_entry entry{};
  int index = 0;
  while (tarn_reader_next(r.t, &entry) == TARN_OK) {
    Bytes content(30000, '\0');
    const ptrdiff_t n = tarn_reader_read(r.t, content.data(), content.size());
    ASSERT_EQ(n, 20000) << tarn_error_string(r.t);
    content.resize(20000);
    EXPECT_TRUE(content == (index++ % 2 ? second : first)) << entry.name;
  }
  EXPECT_EQ(index, 10) << tarn_error_string(r.t);
  // Once each, with what a seek makes the reader read again: well under the 5 times of a segment
  // decoded again at each turn.
  EXPECT_LT(bytesRead() - before, 2 * static_cast<std::int64_t>(archive.size()));
}

// Callbacks tell no archive's size, which format 3 is found from: with a seek, its entries are
// listed, read and extracted all the same.
TEST(Library, Format3ThroughCallbacksWithASeek) {
  const std::vector<Node> files = {{"a", randomBytes(9000, 41)}, {"b", "bee"}, {"c", ""}};
  const Bytes archive = format3Archive(files, 4096);
  struct Source {
    const Bytes* archive;
    std::size_t at = 0;
  };
  const tarn_read_fn read = [](void* user, void* data, size_t n) -> ptrdiff_t {
    auto& s = *static_cast<Source*>(user);
    const std::size_t k = std::min(n, s.archive->size() - s.at);
    std::copy_n(s.archive->data() + s.at, k, static_cast<char*>(data));
    s.at += k;
    return static_cast<ptrdiff_t>(k);
  };
  const tarn_seek_fn seek = [](void* user, std::int64_t offset) {
    static_cast<Source*>(user)->at = static_cast<std::size_t>(offset);
    return 0;
  };
  Source listed{&archive};
  Handle r(tarn_reader_new());
  ASSERT_EQ(tarn_reader_open_callbacks(r.t, read, seek, &listed), TARN_OK);
  tarn_entry entry{};
  for (const Node& file : files) {
    ASSERT_EQ(tarn_reader_next(r.t, &entry), TARN_OK) << tarn_error_string(r.t);
    EXPECT_EQ(entry.name, file.path);
    Bytes content(20000, '\0');
    const ptrdiff_t n = tarn_reader_read(r.t, content.data(), content.size());
    ASSERT_GE(n, 0) << tarn_error_string(r.t);
    content.resize(static_cast<std::size_t>(n));
    EXPECT_TRUE(content == file.content) << file.path;
  }
  EXPECT_EQ(tarn_reader_next(r.t, &entry), TARN_EOF);
  TempDir dir;
  Source extracted{&archive};
  Handle x(tarn_reader_new());
  ASSERT_EQ(tarn_reader_open_callbacks(x.t, read, seek, &extracted), TARN_OK);
  ASSERT_EQ(tarn_reader_extract_all(x.t, utf8(dir.path()).c_str(), nullptr, 0), TARN_OK)
      << tarn_error_string(x.t);
  for (const Node& file : files)
    EXPECT_TRUE(readFile(dir / file.path) == file.content) << file.path;
}

// Every damaged fixture gives its code; extraction leaves exactly the entries that reading them
// one by one gives whole, and nothing of the entry the damage is in.
TEST(Library, DamagedArchivesGiveTheirCodesAndLeaveNothingBehind) {
  const fs::path fixtures = testDataDir() / "damaged";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fixtures)) {
    if (entry.path().extension() == ".trn") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  ASSERT_GT(names.size(), 40u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string path = (fixtures / name).string();
    const int expected = expectedCode(name);
    TempDir dir;
    Handle extracting(tarn_reader_new());
    int code = tarn_reader_open_path(extracting.t, path.c_str());
    if (code == TARN_OK)
      code = tarn_reader_extract_all(extracting.t, dir.path().string().c_str(), nullptr, 0);
    EXPECT_EQ(code, expected) << tarn_error_string(extracting.t);

    // Entry by entry from memory: the whole ones, by their safe names. Format 2's entries are
    // extracted or tested, not read one by one: only its codes are checked.
    const Bytes bytes = readFile(fixtures / name);
    if (code == TARN_DAMAGED || tarn_reader_format(extracting.t) == TARN_FORMAT_2) {
      for (const auto& [path, content] : filesIn(dir.path())) {
        EXPECT_FALSE(fs::path(path).filename().string().starts_with(".tarn-")) << path;
      }
      continue;
    }
    Handle reading(tarn_reader_new());
    std::map<std::string, Bytes> whole;
    if (tarn_reader_open_memory(reading.t, bytes.data(), bytes.size()) == TARN_OK) {
      tarn_entry entry{};
      while (tarn_reader_next(reading.t, &entry) == TARN_OK) {
        std::string name = entry.name;
        Bytes content;
        char buffer[1000];
        ptrdiff_t n = 0;
        while ((n = tarn_reader_read(reading.t, buffer, sizeof buffer)) > 0)
          content.append(buffer, n);
        if (n < 0) break;
        // Where extraction puts it, and only the first of two entries of one name.
        const std::optional<std::string> safe = safeOutputPath(name);
        if (!name.empty() && safe && !whole.count(*safe)) whole[*safe] = content;
      }
    }
    EXPECT_EQ(filesIn(dir.path()), whole);
  }
}

// Format 2's damage, and format 3's in its catalogue, met by a listing or by reading an entry, in
// the library's code, figures and words: the segment or the catalogue and what is wrong with it; a
// cut is TARN_E_TRUNCATED, as for format 1.
TEST(Library, FormatTwosDamageIsNamedInCodesAndWords) {
  struct Case {
    const char* fixture;
    bool read;  // the first entry read, not only listed
    int code;
    int damage;
    std::int64_t segment;
    const char* words;
  };
  const Case cases[] = {
      {"bad-v2-body-flipped.trn", true, TARN_E_CORRUPT, TARN_DAMAGE_BODY, 0,
       "damaged archive: segment 0 at byte 4: its body fails its check"},
      {"bad-v2-segment-header.trn", false, TARN_E_CORRUPT, TARN_DAMAGE_HEADER, 0,
       "damaged archive: segment 0 at byte 4: its header fails its check"},
      {"bad-v2-too-long.trn", false, TARN_E_TRUNCATED, TARN_DAMAGE_TOO_LONG, 0,
       "the archive ends early, in segment 0 at byte 4"},
      {"bad-v2-cut-in-body.trn", false, TARN_E_TRUNCATED, TARN_DAMAGE_TOO_LONG, 0,
       "the archive ends early, in segment 0 at byte 4"},
      {"bad-v2-cut-at-boundary.trn", false, TARN_E_TRUNCATED, 0, -1, "the archive ends early"},
      {"bad-v2-end-lies.trn", false, TARN_E_CORRUPT, TARN_DAMAGE_END, -1,
       "damaged archive: the end record at byte 77"},
      {"bad-v3-catalogue-hit.trn", false, TARN_E_CORRUPT, TARN_DAMAGE_CATALOGUE, -1,
       "damaged archive: the catalogue at byte 94"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string path = (testDataDir() / "damaged" / c.fixture).string();
    Handle r(tarn_reader_new());
    ASSERT_EQ(tarn_reader_open_path(r.t, path.c_str()), TARN_OK);
    tarn_entry entry{};
    int code = TARN_OK;
    while ((code = tarn_reader_next(r.t, &entry)) == TARN_OK && !c.read) {
    }
    char byte = 0;
    if (code == TARN_OK) code = static_cast<int>(tarn_reader_read(r.t, &byte, 1));
    EXPECT_EQ(code, c.code);
    tarn_error_info info{};
    ASSERT_EQ(tarn_error_details(r.t, &info), TARN_OK);
    EXPECT_EQ(info.code, c.code);
    EXPECT_EQ(info.damage, c.damage);
    EXPECT_EQ(info.segment, c.segment);
    EXPECT_STREQ(tarn_error_string(r.t), c.words);
  }
}

// Cancelled mid-run, from its own callback or from another thread: a writer leaves no archive,
// an extraction no file of the entry it was in.
TEST(Library, CancellingMidRunLeavesNothing) {
  TempDir dir;
  const Bytes noise = randomBytes(600000, 7);  // compressed blocks of about 128 KiB each
  writeFile(dir / "noise", noise);
  const std::string archive = (dir / "arch.trn").string();
  const std::string input = (dir / "noise").string();
  for (const auto& [format, threads] :
       {std::pair{TARN_FORMAT_1, 1}, {TARN_FORMAT_1, 3}, {TARN_FORMAT_2, 3}}) {
    SCOPED_TRACE(::testing::Message() << "format " << format << ", " << threads << " threads");
    Handle w(tarn_writer_new());
    tarn_writer_set_format(w.t, format);
    tarn_writer_set_threads(w.t, threads);
    // Once the second block is out, the writer waits in its callback until another thread has
    // cancelled it.
    struct Handshake {
      int blocks = 0;
      std::atomic<bool> due{false};
      std::atomic<bool> cancelled{false};
    } handshake;
    tarn_set_event_callback(
        w.t,
        [](void* user, const tarn_event* event) {
          auto& h = *static_cast<Handshake*>(user);
          if (event->type != TARN_EVENT_BLOCK || ++h.blocks != 2) return;
          h.due.store(true);
          while (!h.cancelled.load()) std::this_thread::yield();
        },
        &handshake);
    std::thread canceller([&] {
      while (!handshake.due.load()) std::this_thread::yield();
      tarn_cancel(w.t);
      handshake.cancelled.store(true);
    });
    ASSERT_EQ(tarn_writer_open_path(w.t, archive.c_str()), TARN_OK);
    // Format 2 writes its last segment, and reports its blocks, at the close.
    int code = tarn_writer_add_file(w.t, "noise", input.c_str(), TARN_COMPRESS);
    if (code == TARN_OK) code = tarn_writer_close(w.t, nullptr);
    EXPECT_EQ(code, TARN_E_CANCELED);
    handshake.due.store(true);  // should the writer have ended before
    canceller.join();
    EXPECT_EQ(handshake.blocks, 2);
    EXPECT_FALSE(fs::exists(archive));
  }

  // An archive of a small file, then the noise: cancelled once the noise begins, the extraction
  // leaves the small file whole and nothing of the noise (format 2 names each file after its
  // line, so the cancel comes before the name).
  for (const int format : {TARN_FORMAT_1, TARN_FORMAT_2}) {
    SCOPED_TRACE(::testing::Message() << "extracting format " << format);
    const std::string extracted = (dir / ("extracted" + std::to_string(format) + ".trn")).string();
    {
      Handle w(tarn_writer_new());
      ASSERT_EQ(tarn_writer_set_format(w.t, format), TARN_OK);
      ASSERT_EQ(tarn_writer_open_path(w.t, extracted.c_str()), TARN_OK);
      ASSERT_EQ(tarn_writer_add_buffer(w.t, "small", "abc", 3, TARN_COMPRESS), TARN_OK);
      ASSERT_EQ(tarn_writer_add_file(w.t, "big", input.c_str(), TARN_COMPRESS), TARN_OK);
      ASSERT_EQ(tarn_writer_close(w.t, nullptr), TARN_OK);
    }
    const fs::path out = dir / ("out" + std::to_string(format));
    fs::create_directory(out);
    Handle r(tarn_reader_new());
    tarn_set_event_callback(
        r.t,
        [](void* user, const tarn_event* event) {
          if (event->type == TARN_EVENT_ENTRY && std::string(event->name) == "big") {
            tarn_cancel(static_cast<tarn_handle*>(user));
          }
        },
        r.t);
    ASSERT_EQ(tarn_reader_open_path(r.t, extracted.c_str()), TARN_OK);
    EXPECT_EQ(tarn_reader_extract_all(r.t, out.string().c_str(), nullptr, 0), TARN_E_CANCELED);
    EXPECT_EQ(filesIn(out), (std::map<std::string, Bytes>{{"small", "abc"}}));
  }
}

// AddressSanitizer reserves far more address space than any limit that would starve the model;
// Windows has no limit on a process's own address space (a job's limit is another test's).
#if defined(__SANITIZE_ADDRESS__) || defined(_WIN32)
constexpr bool kAddressSpaceLimitWorks = false;
#else
constexpr bool kAddressSpaceLimitWorks = true;
#endif

// Under an address-space limit that the model does not fit in, a code comes back, the handle is
// dead and the archive gone; storing, which needs no model, still works.
TEST(Library, AStarvedAddressSpaceGivesACode) {
  if (!kAddressSpaceLimitWorks) {
    GTEST_SKIP() << "no limit on the address space (AddressSanitizer's reserve, or Windows)";
  }
  // In a process of its own, which has made no model: blocks kept for reuse would not count.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const std::string archive = (dir / "arch.trn").string();
  const auto starved = [&archive] {
#if !defined(_WIN32)
    const rlimit limit{128 << 20, 128 << 20};
    setrlimit(RLIMIT_AS, &limit);
#endif
    tarn_handle* w = tarn_writer_new();
    tarn_writer_set_threads(w, 1);
    bool right = tarn_writer_open_path(w, archive.c_str()) == TARN_OK &&
                 tarn_writer_add_buffer(w, "f", "some text", 9, TARN_COMPRESS) == TARN_E_NOMEM &&
                 tarn_writer_add_buffer(w, "g", "x", 1, TARN_STORE) == TARN_E_NOMEM &&
                 !fs::exists(archive);
    tarn_free(w);
    w = tarn_writer_new();
    right = right && tarn_writer_open_path(w, archive.c_str()) == TARN_OK &&
            tarn_writer_add_buffer(w, "g", "x", 1, TARN_STORE) == TARN_OK &&
            tarn_writer_close(w, nullptr) == TARN_OK;
    tarn_free(w);
    std::_Exit(right ? 0 : 1);
  };
  EXPECT_EXIT(starved(), ::testing::ExitedWithCode(0), "");
}

// Two writers and two readers on four threads at once, each with its own model and pipeline:
// every archive is the one a writer alone writes, every entry read back whole.
TEST(LibraryThreads, TwoWritersAndTwoReadersAtOnce) {
  TempDir dir;
  const Bytes text = textLike(150000, 9);
  const Bytes noise = randomBytes(90000, 10);
  const auto write = [&](const std::string& path, const Bytes& content, int threads) {
    Handle w(tarn_writer_new());
    tarn_writer_set_threads(w.t, threads);
    EXPECT_EQ(tarn_writer_open_path(w.t, path.c_str()), TARN_OK);
    EXPECT_EQ(tarn_writer_add_buffer(w.t, "a", content.data(), content.size(), TARN_COMPRESS),
              TARN_OK);
    EXPECT_EQ(tarn_writer_add_buffer(w.t, "b", text.data(), 5000, TARN_STORE), TARN_OK);
    EXPECT_EQ(tarn_writer_close(w.t, nullptr), TARN_OK);
  };
  const auto readBack = [](const Bytes& archive, const Bytes& first, std::string* failure) {
    Handle r(tarn_reader_new());
    tarn_entry entry{};
    Bytes content(first.size() + 1, '\0');
    if (tarn_reader_open_memory(r.t, archive.data(), archive.size()) != TARN_OK ||
        tarn_reader_next(r.t, &entry) != TARN_OK ||
        tarn_reader_read(r.t, content.data(), content.size()) !=
            static_cast<ptrdiff_t>(first.size()) ||
        content.substr(0, first.size()) != first) {
      *failure = tarn_error_string(r.t);
    }
  };
  // The archives to read, and the ones the writers must match, written first alone.
  write((dir / "text.trn").string(), text, 1);
  write((dir / "noise.trn").string(), noise, 1);
  const Bytes textArchive = readFile(dir / "text.trn");
  const Bytes noiseArchive = readFile(dir / "noise.trn");
  std::string failures[2];
  std::vector<std::thread> threads;
  threads.emplace_back([&] { write((dir / "text2.trn").string(), text, 2); });
  threads.emplace_back([&] { write((dir / "noise2.trn").string(), noise, 3); });
  threads.emplace_back([&] { readBack(textArchive, text, &failures[0]); });
  threads.emplace_back([&] { readBack(noiseArchive, noise, &failures[1]); });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures[0], "");
  EXPECT_EQ(failures[1], "");
  EXPECT_EQ(readFile(dir / "text2.trn"), textArchive);
  EXPECT_EQ(readFile(dir / "noise2.trn"), noiseArchive);
}

}  // namespace
}  // namespace tarn::testing
