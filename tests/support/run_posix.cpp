// Running the built tarn on POSIX: fork and exec, with pipes, a pseudo-terminal, limits and
// signals.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/tarn_runner.h"

namespace tarn::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarn-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave folders without write access; give it back before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

namespace {

// A pseudo-terminal that passes bytes through unchanged: the test reads `master`, the run writes
// to `slave`.
struct Terminal {
  int master = -1;
  int slave = -1;
};

Terminal openTerminal(unsigned short columns) {
  Terminal t;
  t.master = posix_openpt(O_RDWR | O_NOCTTY);
  if (t.master < 0 || grantpt(t.master) != 0 || unlockpt(t.master) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  t.slave = open(ptsname(t.master), O_RDWR | O_NOCTTY);
  if (t.slave < 0) throw std::runtime_error("cannot open the pseudo-terminal");
  termios mode{};
  tcgetattr(t.slave, &mode);
  cfmakeraw(&mode);
  tcsetattr(t.slave, TCSANOW, &mode);
  const winsize size{24, columns, 0, 0};
  ioctl(t.slave, TIOCSWINSZ, &size);
  return t;
}

// Reads each of `fds` into its text until it ends (a terminal ends with an error once the run
// has closed it), all at once so that no pipe fills up. Between reads calls `watch`, every
// millisecond for as long as it returns true.
template <class Watch>
void drain(std::vector<std::pair<int, std::string*>> fds, Watch watch) {
  std::vector<pollfd> polls;
  for (const auto& [fd, text] : fds) polls.push_back({fd, POLLIN, 0});
  bool watching = true;
  for (std::size_t open = polls.size(); open > 0;) {
    if (poll(polls.data(), polls.size(), watching ? 1 : -1) < 0) continue;
    for (std::size_t i = 0; i < polls.size(); ++i) {
      if (polls[i].fd < 0 || polls[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(polls[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        fds[i].second->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(polls[i].fd);
        polls[i].fd = -1;
        --open;
      }
    }
    watching = watching && watch();
  }
}

}  // namespace

const char* unsupportedHere(const RunOptions&) { return nullptr; }

std::filesystem::path longPath(const std::filesystem::path& path) { return path; }

std::vector<std::pair<std::filesystem::path, TreeKind>> treeBelow(
    const std::filesystem::path& root) {
  std::vector<std::pair<std::filesystem::path, TreeKind>> tree;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::filesystem::path relative = it->path().lexically_relative(root);
    if (it->is_symlink()) {
      tree.emplace_back(relative, TreeKind::link);
      it.disable_recursion_pending();
    } else if (it->is_fifo()) {
      tree.emplace_back(relative, TreeKind::fifo);
    } else {
      tree.emplace_back(relative, it->is_directory() ? TreeKind::folder : TreeKind::file);
    }
  }
  return tree;
}

FileTime modificationTime(const std::filesystem::path& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) throw std::runtime_error("cannot stat " + path.string());
  return {static_cast<std::int64_t>(status.st_mtim.tv_sec),
          static_cast<std::uint32_t>(status.st_mtim.tv_nsec)};
}

void setModificationTime(const std::filesystem::path& path, FileTime time) {
  const timespec times[2] = {
      {static_cast<time_t>(time.seconds), static_cast<long>(time.nanoseconds)},
      {static_cast<time_t>(time.seconds), static_cast<long>(time.nanoseconds)}};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    throw std::runtime_error("cannot set the time of " + path.string());
  }
}

bool isLink(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec));
}

std::string linkTarget(const std::filesystem::path& path) {
  return std::filesystem::read_symlink(path).string();
}

void makeFifo(const std::filesystem::path& path) {
  if (mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
}

std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

bool fifosHere() { return true; }

bool makeLink(const std::string& target, const std::filesystem::path& path) {
  std::filesystem::create_symlink(target, path);
  return true;
}

RunResult runTarn(const std::filesystem::path& cwd, const std::vector<std::string>& arguments,
                  const RunOptions& options) {
  int outPipe[2];
  int errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
  const Terminal terminal =
      options.terminalColumns > 0 ? openTerminal(options.terminalColumns) : Terminal{};
  // The child's environment, made before the fork: this one without TARN_THREADS, and the
  // run's own setting of it.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "TARN_THREADS=", 13) != 0 &&
        std::strncmp(*entry, "TARN_TEST_PAUSE=", 16) != 0) {
      environment.emplace_back(*entry);
    }
  }
  if (options.threads != nullptr)
    environment.push_back(std::string("TARN_THREADS=") + options.threads);
  if (options.pauseAt != nullptr)
    environment.push_back(std::string("TARN_TEST_PAUSE=") + options.pauseAt);
  // In a coverage build, a run that may not write past a few bytes would rewrite the counter
  // files only up to its limit and leave them inconsistent for every later reader: its own
  // counters go where nothing reads them. Other builds have no counters and ignore the setting.
  if (options.fileSizeLimit != 0) {
    environment.push_back("GCOV_PREFIX=" +
                          (std::filesystem::temp_directory_path() / "tarn-limited-runs").string());
  }
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (options.stdoutToFull) {
      const int full = open("/dev/full", O_WRONLY);
      dup2(full, 1);
    } else {
      dup2(options.stdoutOnTerminal ? terminal.slave : outPipe[1], 1);
    }
    dup2(terminal.slave >= 0 ? terminal.slave : errPipe[1], 2);
    close(outPipe[0]);
    close(outPipe[1]);
    close(errPipe[0]);
    close(errPipe[1]);
    if (terminal.slave >= 0) {
      close(terminal.master);
      close(terminal.slave);
    }
    // The run starts with standard input, output and error alone, as from a shell, whatever the
    // test runner has open: a limit on descriptors then leaves the run the same number.
    close_range(3, ~0U, 0);
    if (options.unprivileged && geteuid() == 0) {
      // Out of the bounding set, they are not in the program that execv starts.
      if (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
          prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0) {
        _exit(125);
      }
    }
    if (options.fileSizeLimit != 0) {
      const rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.signalIgnored) signal(options.signal, SIG_IGN);
    if (options.addressSpaceLimit != 0) {
      const rlimit limit{options.addressSpaceLimit, options.addressSpaceLimit};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (options.openFilesLimit != 0) {
      const rlimit limit{options.openFilesLimit, options.openFilesLimit};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
    }
    if (options.stackLimit != 0) {
      const rlimit limit{options.stackLimit, options.stackLimit};
      if (setrlimit(RLIMIT_STACK, &limit) != 0) _exit(125);
    }
    std::vector<char*> argv;
    std::string program = TARN_BINARY;
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  RunResult result;
  std::vector<std::pair<int, std::string*>> outputs = {{outPipe[0], &result.out},
                                                       {errPipe[0], &result.err}};
  if (terminal.slave >= 0) {
    close(terminal.slave);
    outputs.push_back({terminal.master, &result.terminal});
  }
  bool paused = options.pauseOnceExists == nullptr;
  const auto watchPath = [&] {
    if (paused) return false;
    if (std::filesystem::exists(cwd / options.pauseOnceExists)) {
      paused = true;
      kill(pid, SIGSTOP);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      kill(pid, SIGCONT);
    }
    return !paused;
  };
  const auto sendSignal = [&] {
    if (options.atMoment != nullptr) options.atMoment(cwd);
    if (options.signal != 0) kill(pid, options.signal);
  };
  // The run's stops at its pauses; a stop is seen by waiting for it, which may find the run ended.
  int status = 0;
  bool reaped = false;
  const std::string pauseList = options.pauseAt != nullptr ? options.pauseAt : "";
  const long pauses =
      pauseList.empty() ? 0 : 1 + std::count(pauseList.begin(), pauseList.end(), ',');
  long stops = 0;
  const auto watchPauses = [&] {
    if (stops == pauses || reaped) return false;
    int waited = 0;
    if (waitpid(pid, &waited, WNOHANG | WUNTRACED) == pid) {
      if (!WIFSTOPPED(waited)) {
        reaped = true;
        status = waited;
        return false;
      }
      if (++stops == pauses) {
        sendSignal();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
      }
      kill(pid, SIGCONT);
    }
    return stops < pauses;
  };
  int fifo = -1;
  std::size_t fed = 0;
  bool fifoDone = options.fifo == nullptr;
  const auto watchFifo = [&] {
    if (fifoDone) return false;
    if (fifo < 0) {
      // Fails until the run has opened the fifo for reading.
      fifo = open((cwd / options.fifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return true;
    }
    if (fed < options.fifoBytes->size()) {
      const ssize_t n =
          write(fifo, options.fifoBytes->data() + fed, options.fifoBytes->size() - fed);
      if (n > 0) fed += static_cast<std::size_t>(n);
      return true;
    }
    int unread = 0;
    if (ioctl(fifo, FIONREAD, &unread) != 0 || unread > 0) return true;
    fifoDone = true;
    sendSignal();
    if (options.signalIgnored) {
      close(fifo);
      fifo = -1;
    }
    return false;
  };
  drain(outputs, [&] {
    const bool path = watchPath();
    const bool stopsLeft = watchPauses();
    const bool fifoLeft = watchFifo();
    return path || stopsLeft || fifoLeft;
  });
  if (!reaped) waitpid(pid, &status, 0);
  if (fifo >= 0) close(fifo);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace tarn::testing
