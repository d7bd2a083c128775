// The platform on POSIX systems (Linux): descriptors, *at() calls relative to folders, O_TMPFILE
// and renameat2() for pending files, signals.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/platform.h"

namespace tarn::platform {

namespace {

int fdOf(const Handle& h) { return static_cast<int>(h.native()); }

// The error of the call that just failed.
int lastError() { return errno != 0 ? errno : EIO; }

// `fd` as a handle, or the reason it is not one.
int adopt(int fd, Handle& handle) {
  if (fd < 0) return lastError();
  handle = Handle(fd);
  return 0;
}

FileInfo infoFrom(const struct stat& status) {
  FileInfo info;
  if (S_ISREG(status.st_mode)) {
    info.kind = FileKind::regular;
  } else if (S_ISDIR(status.st_mode)) {
    info.kind = FileKind::folder;
  } else if (S_ISLNK(status.st_mode)) {
    info.kind = FileKind::link;
  } else {
    info.kind = FileKind::other;
  }
  info.id = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  info.size = static_cast<std::int64_t>(status.st_size);
  info.permissions = static_cast<std::uint32_t>(status.st_mode & 07777);
  info.seconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
  info.nanoseconds = static_cast<std::uint32_t>(status.st_mtim.tv_nsec);
  return info;
}

// A "Name:  123 kB" line of a /proc file, in bytes; -1 if not there.
std::int64_t procKilobytes(const char* path, const char* name) {
  std::FILE* const file = std::fopen(path, "r");
  if (file == nullptr) return -1;
  char line[256];
  std::int64_t bytes = -1;
  const std::size_t length = std::strlen(name);
  while (std::fgets(line, sizeof line, file) != nullptr) {
    long long kilobytes = 0;
    if (std::strncmp(line, name, length) == 0 &&
        std::sscanf(line + length, " %lld", &kilobytes) == 1) {
      bytes = static_cast<std::int64_t>(kilobytes) * 1024;
      break;
    }
  }
  std::fclose(file);
  return bytes;
}

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t endingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kEndingSignals) sigaddset(&set, signal);
  return set;
}

std::atomic<void (*)()> endingHandler{nullptr};
static_assert(std::atomic<void (*)()>::is_always_lock_free, "read by signal handlers");

void onEndingSignal(int signal) {
  if (void (*const handler)() = endingHandler.load()) handler();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  // Blocked until the handler returns; then, with the default action, it ends the process.
  raise(signal);
}

}  // namespace

// ---- Handles

void Handle::reset() {
  if (valid()) ::close(static_cast<int>(release()));
}

int Handle::close() {
  if (!valid()) return 0;
  // The descriptor is gone whatever close() says: it is never closed twice.
  return ::close(static_cast<int>(release())) == 0 ? 0 : lastError();
}

const std::string_view kSeparators = "/";

std::string storedName(const std::string& path) { return path; }

bool unsafeComponent(std::string_view) { return false; }

std::string foldedName(std::string_view name) { return std::string(name); }

bool absolutePath(std::string_view path) { return path.starts_with('/'); }

int fullPath(const std::string& path, std::string& full) {
  if (absolutePath(path)) {
    full = path;
    return 0;
  }
  std::string folder(256, '\0');
  while (getcwd(folder.data(), folder.size()) == nullptr) {
    if (errno != ERANGE) return lastError();
    folder.resize(folder.size() * 2);
  }
  folder.resize(folder.find('\0'));
  full = folder + (folder.ends_with('/') ? "" : "/") + path;
  return 0;
}

// ---- Opening

int openFolder(const std::string& path, Handle& folder, FolderUse use) {
  // O_PATH: a folder is entered for its names alone, so it need not be readable.
  const int access = use == FolderUse::names ? O_PATH : O_RDONLY;
  return adopt(open(path.c_str(), access | O_DIRECTORY | O_CLOEXEC), folder);
}

int openMadeFolder(const std::string& path, Handle& folder) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return ec.value();
  return openFolder(path, folder);
}

int openForReading(const std::string& path, Handle& file) {
  return adopt(open(path.c_str(), O_RDONLY | O_CLOEXEC), file);
}

int openFolderBelow(const Handle& parent, const std::string& name, Handle& folder) {
  return adopt(openat(fdOf(parent), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
               folder);
}

int enterFolder(const Handle& parent, const std::string& name, Handle& folder) {
  // O_PATH: a folder that may be searched and written but not read is still entered.
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(fdOf(parent), name.c_str(), kFlags);
  // Made only where missing: a folder that is there is entered without writing its parent.
  if (fd < 0 && errno == ENOENT) {
    if (mkdirat(fdOf(parent), name.c_str(), 0777) != 0 && errno != EEXIST) return lastError();
    fd = openat(fdOf(parent), name.c_str(), kFlags);
  }
  if (fd >= 0) return adopt(fd, folder);
  const int error = errno;
  // With O_DIRECTORY the system refuses a link as not a folder (ENOTDIR); without, as a link
  // (ELOOP): either way, what is there tells which.
  struct stat status {};
  if ((error == ENOTDIR || error == ELOOP) &&
      fstatat(fdOf(parent), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(status.st_mode)) {
    return ELOOP;
  }
  return error == ELOOP ? ENOTDIR : error;
}

int openBelow(const Handle& folder, const std::string& name, Handle& file) {
  // O_NONBLOCK: a fifo that has taken the file's place since the folder was read is not waited
  // on (on a regular file it changes nothing).
  return adopt(openat(fdOf(folder), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC),
               file);
}

int infoAt(const Handle& folder, const std::string& name, FileInfo& info) {
  struct stat status {};
  if (fstatat(fdOf(folder), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
  info = infoFrom(status);
  return 0;
}

int infoOfPath(const std::string& path, FileInfo& info, bool follow) {
  struct stat status {};
  if ((follow ? stat(path.c_str(), &status) : lstat(path.c_str(), &status)) != 0) {
    return lastError();
  }
  info = infoFrom(status);
  return 0;
}

int infoOf(const Handle& file, FileInfo& info) {
  struct stat status {};
  if (fstat(fdOf(file), &status) != 0) return lastError();
  info = infoFrom(status);
  return 0;
}

int listFolder(const Handle& folder, std::vector<std::string>& names) {
  // The listing takes a descriptor of its own, so that the folder's stays for the names below.
  const int fd = fcntl(fdOf(folder), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return lastError();
  DIR* const listing = fdopendir(fd);
  if (listing == nullptr) {
    const int error = lastError();
    ::close(fd);
    return error;
  }
  for (;;) {
    errno = 0;
    const dirent* const entry = readdir(listing);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  const int error = errno;
  closedir(listing);
  return error;
}

// ---- Reading and writing

std::ptrdiff_t read(const Handle& file, void* data, std::size_t count, int& error) {
  for (;;) {
    const ssize_t n = ::read(fdOf(file), data, count);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    error = lastError();
    return -1;
  }
}

int write(const Handle& file, const void* data, std::size_t count) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (count > 0) {
    const ssize_t n = ::write(fdOf(file), bytes, count);
    if (n < 0 && errno == EINTR) continue;
    // A regular file that takes no byte is full.
    if (n <= 0) return n < 0 ? lastError() : ENOSPC;
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
  return 0;
}

int writeAt(const Handle& file, std::int64_t offset, const void* data, std::size_t count) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (count > 0) {
    const ssize_t n = pwrite(fdOf(file), bytes, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? lastError() : ENOSPC;
    bytes += n;
    count -= static_cast<std::size_t>(n);
    offset += n;
  }
  return 0;
}

std::ptrdiff_t readAt(const Handle& file, std::int64_t offset, void* data, std::size_t count,
                      int& error) {
  for (;;) {
    const ssize_t n = pread(fdOf(file), data, count, static_cast<off_t>(offset));
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    error = lastError();
    return -1;
  }
}

int sync(const Handle& file) { return fsync(fdOf(file)) == 0 ? 0 : lastError(); }

int seek(const Handle& file, std::int64_t offset) {
  return lseek(fdOf(file), static_cast<off_t>(offset), SEEK_SET) >= 0 ? 0 : lastError();
}

bool seekable(const Handle& file) {
  struct stat status {};
  return fstat(fdOf(file), &status) == 0 && S_ISREG(status.st_mode) &&
         lseek(fdOf(file), 0, SEEK_CUR) >= 0;
}

int duplicate(const Handle& file, Handle& copy) {
  return adopt(fcntl(fdOf(file), F_DUPFD_CLOEXEC, 0), copy);
}

AttributeSetter::AttributeSetter() : mask_(::umask(0)), root_(geteuid() == 0) {
  ::umask(static_cast<mode_t>(mask_));
}

int AttributeSetter::apply(const Handle& file, std::uint32_t permissions, std::int64_t seconds,
                           std::uint32_t nanoseconds) const {
  const auto mode = static_cast<mode_t>(root_ ? permissions : permissions & 0777 & ~mask_);
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
  if (fchmod(fdOf(file), mode) != 0 || futimens(fdOf(file), times) != 0) return lastError();
  return 0;
}

// ---- Scratch files

int createScratch(const Handle& folder, Handle& file) {
  constexpr int kScratch = O_TMPFILE | O_RDWR | O_CLOEXEC;
  int fd = folder.valid() ? openat(fdOf(folder), ".", kScratch, 0600) : -1;
  if (fd < 0) {
    const char* const temporary = std::getenv("TMPDIR");
    fd = open(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp", kScratch, 0600);
  }
  if (fd < 0) return lastError();
  file = Handle(fd);
  return 0;
}

void releaseSpace(const Handle& file, std::int64_t offset, std::int64_t count) {
  fallocate(fdOf(file), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
            static_cast<off_t>(count));
}

// ---- Pending files

int createUnnamed(const Handle& folder, Handle& file) {
  const int fd = openat(fdOf(folder), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) return adopt(fd, file);
  // EISDIR comes from a kernel that does not know the flag.
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return EOPNOTSUPP;
  return lastError();
}

int createHidden(const Handle& folder, const std::string& name, Handle& file) {
  return adopt(openat(fdOf(folder), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666),
               file);
}

int nameUnnamed(const Handle& file, const Handle& folder, const std::string& name) {
  // Linking a file without a name by its descriptor needs a capability that most users lack;
  // its entry in /proc serves them.
  if (linkat(fdOf(file), "", fdOf(folder), name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno == ENOENT || errno == EPERM) {
    const std::string self = "/proc/self/fd/" + std::to_string(fdOf(file));
    if (linkat(AT_FDCWD, self.c_str(), fdOf(folder), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return 0;
    }
  }
  return lastError();
}

int nameHidden(const Handle& file, const Handle& folder, const std::string& hidden,
               const std::string& name) {
  if (renameat2(fdOf(folder), hidden.c_str(), fdOf(folder), name.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  // A file system that cannot rename without replacing can still link, which never replaces;
  // the hidden name goes afterwards.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return lastError();
  if (linkat(fdOf(folder), hidden.c_str(), fdOf(folder), name.c_str(), 0) != 0) return lastError();
  FileInfo info;
  if (infoOf(file, info) == 0) removeIfSame(folder.native(), hidden.c_str(), info.id);
  return 0;
}

void removeIfSame(Handle::Native folder, const char* name, const FileId& id) {
  struct stat status {};
  const int fd = static_cast<int>(folder);
  if (fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      static_cast<std::uint64_t>(status.st_dev) == id.volume &&
      static_cast<std::uint64_t>(status.st_ino) == id.file) {
    unlinkat(fd, name, 0);
  }
}

static_assert(sizeof(sigset_t) <= 128, "EndingSignalsHeld keeps the mask in its own bytes");

EndingSignalsHeld::EndingSignalsHeld() {
  const sigset_t set = endingSignals();
  pthread_sigmask(SIG_BLOCK, &set, reinterpret_cast<sigset_t*>(before_));
}

EndingSignalsHeld::~EndingSignalsHeld() {
  pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(before_), nullptr);
}

// ---- The machine

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

std::int64_t availableMemory() { return procKilobytes("/proc/meminfo", "MemAvailable:"); }

std::int64_t addressSpaceLeft() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  const std::int64_t used =
      std::max<std::int64_t>(procKilobytes("/proc/self/status", "VmSize:"), 0);
  return std::max<std::int64_t>(static_cast<std::int64_t>(limit.rlim_cur) - used, 0);
}

std::uint64_t randomBits() {
  std::uint64_t random = 0;
  if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    random ^=
        static_cast<std::uint64_t>(getpid()) << 20 ^ reinterpret_cast<std::uintptr_t>(&random);
  }
  return random;
}

void* mapPages(std::size_t size, std::size_t alignment) {
  void* const raw =
      mmap(nullptr, size + alignment, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto first = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t start = (first + alignment - 1) & ~(alignment - 1);
  if (start > first) munmap(raw, start - first);
  const std::uintptr_t tail = first + alignment - start;  // what is left past start + size
  if (tail > 0) munmap(reinterpret_cast<void*>(start + size), tail);
  return reinterpret_cast<void*>(start);
}

void unmapPages(void* p, std::size_t size) { munmap(p, size); }

void discardPages(void* p, std::size_t size) { madvise(p, size, MADV_DONTNEED); }

void advisePages(void* p, std::size_t size, PageAdvice advice) {
#if defined(MADV_HUGEPAGE)
#if defined(MADV_COLLAPSE)
  constexpr int kCollapse = MADV_COLLAPSE;
#else
  // Copies a range's small pages over to huge ones at once (Linux 6.1 on; an older kernel
  // declines with EINVAL). Debian 12's C library headers lack it, the kernel's own give 25.
  constexpr int kCollapse = 25;
#endif
  madvise(p, size, advice == PageAdvice::small ? MADV_NOHUGEPAGE : MADV_HUGEPAGE);
  if (advice == PageAdvice::hugeWithTouched) madvise(p, size, kCollapse);
#else
  static_cast<void>(p);
  static_cast<void>(size);
  static_cast<void>(advice);
#endif
}

// ---- The process

void startProcess() {}

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

const char* reasonOf(int error) { return std::strerror(error); }

bool errorIsTerminal(int& columns) {
  columns = 0;
  if (isatty(STDERR_FILENO) == 0) return false;
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) columns = size.ws_col;
  return true;
}

bool outputIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

void writeErrorInHandler(const char* text, std::size_t size) {
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text, size);
}

void onEndingSignals(void (*handler)()) {
  endingHandler.store(handler);
  // A write past the file-size limit (ulimit -f) fails then with the system's reason ("File too
  // large"), reported and cleaned up as any failed write, instead of killing the run unannounced.
  signal(SIGXFSZ, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = onEndingSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : kEndingSignals) sigaddset(&action.sa_mask, signal);  // one at a time
  action.sa_flags = SA_RESTART;
  for (const int signal : kEndingSignals) {
    struct sigaction before {};
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
      sigaction(signal, &action, nullptr);
    }
  }
}

void pauseForTest() { raise(SIGSTOP); }

}  // namespace tarn::platform
