#include "common/pending_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace tarn {

namespace {

// Hidden names tried before giving up: each is new with odds of 2^48 to one.
constexpr int kHiddenNameTries = 16;

// A hidden name that no other run picks: twelve random hexadecimal digits.
std::string hiddenName() {
  std::uint64_t random = 0;
  if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    random ^=
        static_cast<std::uint64_t>(getpid()) << 20 ^ reinterpret_cast<std::uintptr_t>(&random);
  }
  char name[32];
  std::snprintf(name, sizeof name, ".tarn-%012llx",
                static_cast<unsigned long long>(random & 0xFFFFFFFFFFFFull));
  return name;
}

bool exists(int folderFd, const std::string& name, int& error) {
  struct stat status {};
  if (fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return true;
  error = errno;
  return false;
}

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) close(fd_);
}

EnteredFolder enterFolder(int parentFd, const std::string& name) {
  // O_PATH: a folder that may be searched and written but not read is still entered.
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(parentFd, name.c_str(), kFlags);
  // Made only where missing: a folder that is there is entered without writing its parent.
  if (fd < 0 && errno == ENOENT) {
    if (mkdirat(parentFd, name.c_str(), 0777) != 0 && errno != EEXIST) {
      return {EnteredFolder::Status::failed, Descriptor(), errno};
    }
    fd = openat(parentFd, name.c_str(), kFlags);
  }
  if (fd >= 0) return {EnteredFolder::Status::entered, Descriptor(fd)};
  const int error = errno;
  // With O_DIRECTORY the system refuses a link as not a folder (ENOTDIR); without, as a link
  // (ELOOP): either way, what is there tells which.
  struct stat status {};
  if ((error == ENOTDIR || error == ELOOP) &&
      fstatat(parentFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(status.st_mode)) {
    return {EnteredFolder::Status::link, Descriptor(), ELOOP};
  }
  return {EnteredFolder::Status::failed, Descriptor(), error};
}

PendingFile::PendingFile(std::shared_ptr<const Descriptor> folder, Descriptor file,
                         std::string name, std::string hiddenName, UnfinishedFile hold)
    : folder_(std::move(folder)),
      file_(std::move(file)),
      name_(std::move(name)),
      hiddenName_(std::move(hiddenName)),
      hold_(std::move(hold)) {}

MadeFile PendingFile::make(std::shared_ptr<const Descriptor> folder, const std::string& name,
                           UnfinishedRecord& record, Naming naming) {
  int error = 0;
  if (exists(folder->get(), name, error)) return {MadeFile::Status::exists};
  if (error != ENOENT) return {MadeFile::Status::failed, error};

  if (naming == Naming::unnamed) {
    const int fd = openat(folder->get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
      return {MadeFile::Status::created, 0,
              PendingFile(std::move(folder), Descriptor(fd), name, "", UnfinishedFile())};
    }
    // Only a file system without such files falls back to a hidden name; EISDIR comes from a
    // kernel that does not know the flag.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return {MadeFile::Status::failed, errno};
    }
  }
  for (int attempt = 0; attempt < kHiddenNameTries; ++attempt) {
    std::string hidden = hiddenName();
    // No signal between the creation and the hold, which would leave the file behind.
    const SignalsHeldBack heldBack;
    const int fd = openat(folder->get(), hidden.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return {MadeFile::Status::failed, errno};
    }
    UnfinishedFile hold(record, folder->get(), hidden, fd);
    if (!hold.held()) {
      // A file that a failed run could not remove is not made at all.
      unlinkat(folder->get(), hidden.c_str(), 0);
      close(fd);
      return {MadeFile::Status::failed, EMFILE};
    }
    return {
        MadeFile::Status::created, 0,
        PendingFile(std::move(folder), Descriptor(fd), name, std::move(hidden), std::move(hold))};
  }
  return {MadeFile::Status::failed, EEXIST};
}

SplitPath splitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

MadeFile makePendingFile(const std::string& path, UnfinishedRecord& record) {
  const SplitPath split = splitPath(path);
  if (split.name.empty()) {
    struct stat status {};
    if (lstat(path.c_str(), &status) == 0) return {MadeFile::Status::exists};
    return {MadeFile::Status::failed, path.empty() ? ENOENT : EISDIR};
  }
  const int fd = open(split.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {MadeFile::Status::failed, errno};
  return PendingFile::make(std::make_shared<const Descriptor>(fd), split.name, record);
}

std::unique_ptr<ByteSink> PendingFile::openStream() const {
  const int fd = fcntl(file_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  return fileSink(fd);
}

PendingFile::~PendingFile() {
  if (!file_.valid()) return;
  dropHiddenName();
}

void PendingFile::dropHiddenName() {
  if (hiddenName_.empty()) return;
  hold_.remove();
  hiddenName_.clear();
}

PendingFile::Named PendingFile::giveName(int& error) {
  if (hiddenName_.empty()) {
    // Linking a file without a name by its descriptor needs a capability that most users lack;
    // its entry in /proc serves them.
    if (linkat(file_.get(), "", folder_->get(), name_.c_str(), AT_EMPTY_PATH) == 0) {
      return Named::named;
    }
    if (errno == ENOENT || errno == EPERM) {
      const std::string self = "/proc/self/fd/" + std::to_string(file_.get());
      if (linkat(AT_FDCWD, self.c_str(), folder_->get(), name_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return Named::named;
      }
    }
    error = errno;
    return error == EEXIST ? Named::taken : Named::failed;
  }

  if (renameat2(folder_->get(), hiddenName_.c_str(), folder_->get(), name_.c_str(),
                RENAME_NOREPLACE) == 0) {
    hold_.letGo();
    hiddenName_.clear();
    return Named::named;
  }
  // A file system that cannot rename without replacing can still link, which never replaces;
  // the hidden name goes afterwards.
  if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
    if (linkat(folder_->get(), hiddenName_.c_str(), folder_->get(), name_.c_str(), 0) == 0) {
      dropHiddenName();
      return Named::named;
    }
  }
  error = errno;
  dropHiddenName();
  return error == EEXIST ? Named::taken : Named::failed;
}

}  // namespace tarn
