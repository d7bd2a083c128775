// Running the built tarn in a fresh folder, and the file helpers the tests share.
#pragma once

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

// The POSIX signals that the tests name, where the system's C library lacks them (Windows).
#ifndef SIGHUP
#define SIGHUP 1
#endif
#ifndef SIGKILL
#define SIGKILL 9
#endif
#ifndef SIGSTOP
#define SIGSTOP 19
#endif

namespace tarn::testing {

using Bytes = std::string;

// Whether the tests run on Windows, where some outcomes are its own.
#if defined(_WIN32)
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// The short name of a signal that ends a run, for test names: "INT", "TERM", "HUP", "KILL".
inline const char* signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "INT";
    case SIGTERM:
      return "TERM";
    case SIGHUP:
      return "HUP";
    case SIGKILL:
      return "KILL";
    default:
      return "SIGNAL";
  }
}

// A fresh, empty folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct RunOptions {
  // Largest file the process may write, in bytes (RLIMIT_FSIZE, as `ulimit -f` sets); 0: none.
  std::uint64_t fileSizeLimit = 0;
  // Standard output goes to /dev/full instead of being captured.
  bool stdoutToFull = false;
  // Most descriptors the process may have open at once (RLIMIT_NOFILE, as `ulimit -n` sets); 0:
  // as inherited.
  unsigned openFilesLimit = 0;
  // Largest address space of the process, in bytes (RLIMIT_AS); 0: none.
  std::uint64_t addressSpaceLimit = 0;
  // The stack limit (RLIMIT_STACK, as `ulimit -s` sets), which the C library gives each new
  // thread as its stack, in address space; 0: as inherited.
  std::uint64_t stackLimit = 0;
  // Runs without the two capabilities by which root reads and searches past permissions, so
  // that a locked file or folder is locked for a run under root too.
  bool unprivileged = false;
  // Positive: standard error goes to a pseudo-terminal of this many columns, which passes bytes
  // unchanged; RunResult::terminal holds what it received.
  unsigned short terminalColumns = 0;
  // With terminalColumns: standard output goes to that terminal too.
  bool stdoutOnTerminal = false;
  // TARN_THREADS for the run; null: not set, so that tarn picks its default whatever the
  // environment of the tests says.
  const char* threads = nullptr;
  // Once this path, relative to the run's folder, exists, the process is stopped for a moment
  // and then continued, so that a run of any speed lasts long enough to show its progress.
  const char* pauseOnceExists = nullptr;
  // TARN_TEST_PAUSE for the run: message numbers, as "3" or "1,4", before each of which the run
  // stops itself. At the last the test acts (sends `signal`, if any); at those before it, it lets
  // the run stand still long enough for the progress display to be due. Then it continues the run.
  const char* pauseAt = nullptr;
  // A fifo, relative to the run's folder, that the test opens for writing once the run opens it
  // for reading, and writes `*fifoBytes` to. It stays open, so the run then waits for more; once
  // the run has read every byte, the test sends `signal`.
  const char* fifo = nullptr;
  const Bytes* fifoBytes = nullptr;
  // Called with the run's folder at the moment that pauseAt or fifo make, before the signal.
  void (*atMoment)(const std::filesystem::path& cwd) = nullptr;
  // The signal sent at the moment that pauseAt or fifo make; 0: none.
  int signal = 0;
  // The run starts with `signal` ignored, as under nohup; with a fifo, the test closes it once the
  // signal is sent, so that the run can complete.
  bool signalIgnored = false;
};

struct RunResult {
  std::string out;
  std::string err;
  std::string terminal;
  int status = -1;  // the exit status, or 128 + signal
};

// The POSIX setting of `options` that this system has no form of, or null: on Windows a
// file-size or stack limit, /dev/full, dropped capabilities, a pseudo-terminal, a stop from
// outside, a fifo, a signal ignored from the start. A test skips such a run (tests/README lists
// each).
const char* unsupportedHere(const RunOptions& options);

// Skips the test where this system cannot make a run with the options given (a RunOptions, or
// its fields in braces).
#define SKIP_UNLESS_RUNS_HERE(...)                                      \
  do {                                                                  \
    const ::tarn::testing::RunOptions runsHere_ = __VA_ARGS__;          \
    if (const char* what = ::tarn::testing::unsupportedHere(runsHere_)) \
      GTEST_SKIP() << "not on this system: " << what;                   \
  } while (0)

// Runs the built tarn with `arguments` in folder `cwd`. On Windows a signal is a console event
// (SIGKILL: TerminateProcess) and the status of a run it ends 128 + the signal, as on POSIX.
RunResult runTarn(const std::filesystem::path& cwd, const std::vector<std::string>& arguments,
                  const RunOptions& options = {});

// Makes `path` a symbolic link to `target`. False where this system would not see it as a link,
// and the test then skips what needs one: under wine, which makes none itself, the host's link
// is made, and wine sees one to a folder as a link, but not one to a file or to nothing.
bool makeLink(const std::string& target, const std::filesystem::path& path);

// What this system cannot make for a test (a fifo on Windows, a link wine would not see): the
// test skips what needs it.
struct CannotMake : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A path from its UTF-8 name, and back: the encoding that the archive's names and tarn's own
// paths have on every system (a std::string's path on Windows takes the code page instead).
inline std::filesystem::path utf8Path(const std::string& name) {
  return std::filesystem::path(std::u8string(name.begin(), name.end()));
}
inline std::string utf8(const std::filesystem::path& path) {
  const std::u8string name = path.generic_u8string();
  return std::string(name.begin(), name.end());
}

// `path` as the system takes it whatever its length: on Windows absolute, with "\\?\" first.
std::filesystem::path longPath(const std::filesystem::path& path);

// What is below `root`, each as its path relative to `root` and its kind; a link is not
// followed.
enum class TreeKind { file, folder, link, fifo };
std::vector<std::pair<std::filesystem::path, TreeKind>> treeBelow(
    const std::filesystem::path& root);

// Whether `path` is a link itself (on Windows any reparse point), not followed.
bool isLink(const std::filesystem::path& path);
// The target of the link `path` (on Windows, as makeLink() was given it).
std::string linkTarget(const std::filesystem::path& path);
// Makes the fifo `path`, or throws CannotMake.
void makeFifo(const std::filesystem::path& path);
// Whether this system has fifos that a test can make (not Windows).
bool fifosHere();

// A file's modification time, as seconds since 1970 and nanoseconds (Windows keeps 100 ns).
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};
FileTime modificationTime(const std::filesystem::path& path);
void setModificationTime(const std::filesystem::path& path, FileTime time);

Bytes readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const Bytes& content);

// Deterministic test inputs.
Bytes randomBytes(std::size_t size, std::uint32_t seed);
// The descriptors (Windows: handles) this process holds open now; 0 where the system counts
// none (wine).
std::size_t openDescriptors();
Bytes textLike(std::size_t size, std::uint32_t seed);

// Where the checked-in test data lives.
std::filesystem::path testDataDir();

// The flags the system keeps for the mapping of this process that holds `address`: the VmFlags of
// /proc/self/smaps, each between spaces, as " rd wr mr mw me ac hg " (" hg " marks huge pages
// advised, " nh " small ones); empty if no mapping holds it.
std::string mappingFlags(const void* address);

// Replaces every "<sec>" in `expected` with a pattern for a timing figure such as 0.25, and
// tells whether `actual` matches.
bool matchesWithTiming(const std::string& actual, const std::string& expected);

}  // namespace tarn::testing
