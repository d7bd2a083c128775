/*
 * Creates each file unnamed in its destination folder, then links it to its path in finish(),
 * which needs the descriptor still open: closing an unlinked file discards it. Paths given out are
 * remembered, because an unnamed file cannot be found by looking at the disk.
 */
#include "archive/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace tarn {

OutputFile::~OutputFile() { close(fd_); }

// The mask can be read only by setting it, so it is zero for a moment; no other thread may be
// creating files then.
OutputFiles::OutputFiles() : umask_(::umask(0)), root_(geteuid() == 0) { ::umask(umask_); }

NewFile::Status OutputFiles::create(const std::string& path, std::shared_ptr<OutputFile>& file) {
  struct stat status {};
  if (claimed_.count(path) != 0 ||
      fstatat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    return NewFile::Status::exists;
  }
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return NewFile::Status::failed;
  }
  const int fd =
      open(parent.empty() ? "." : parent.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return NewFile::Status::failed;
  claimed_.insert(path);
  file = std::make_shared<OutputFile>(fd, path);
  return NewFile::Status::created;
}

NewFile::Status OutputFiles::finish(OutputFile& file, const EntryAttributes& attributes) {
  const int fd = file.descriptor();
  // fchmod ignores the umask, so it is applied by hand: 04775 under umask 022 becomes 0755.
  const mode_t mode = root_ ? attributes.permissions : attributes.permissions & 0777 & ~umask_;
  const timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(attributes.seconds), static_cast<long>(attributes.nanoseconds)}};
  if (fchmod(fd, mode) != 0 || futimens(fd, times) != 0) return NewFile::Status::failed;
  // A descriptor's unnamed file is linked through its /proc name; the call by descriptor alone
  // needs a privilege that only root has.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // EEXIST is final; after another error the second call is tried, and its errno decides the
  // result.
  if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, file.path().c_str(), AT_SYMLINK_FOLLOW) == 0 ||
      (errno != EEXIST && linkat(fd, "", AT_FDCWD, file.path().c_str(), AT_EMPTY_PATH) == 0)) {
    return NewFile::Status::created;
  }
  return errno == EEXIST ? NewFile::Status::exists : NewFile::Status::failed;
}

}  // namespace tarn
