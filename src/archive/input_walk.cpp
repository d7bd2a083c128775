#include "archive/input_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/block_format.h"
#include "common/pending_file.h"
#include "common/tarn_api.h"

namespace tarn {

namespace {

void setMessage(AddStep& step, int reason, const std::string& name, int error = 0) {
  step.kind = AddStep::Kind::message;
  step.reason = reason;
  step.name = name;
  step.error = error;
  step.input.reset();
}

// The message on a name that cannot be opened for the reason `error`: one that does not exist
// is not found; one that exists has the system's reason.
void setOpenFailure(AddStep& step, const std::string& name, int error) {
  if (error == ENOENT) {
    setMessage(step, TARN_REASON_NOT_FOUND, name);
  } else {
    setMessage(step, TARN_REASON_CANNOT_OPEN, name, error);
  }
}

void setEntry(AddStep& step, const std::string& name, std::uint8_t mode,
              std::unique_ptr<ByteSource> file) {
  step.kind = AddStep::Kind::entry;
  step.reason = 0;
  step.name = name;
  step.error = 0;
  step.mode = mode;
  step.input.emplace(std::move(file));
}

bool tooLong(const std::string& name) {
  return name.size() > static_cast<std::size_t>(kMaxNameLength);
}

// Moves `from` into `to`: an open file cannot be assigned, only moved into place.
void moveStep(AddStep& from, AddStep& to) {
  to.kind = from.kind;
  to.reason = from.reason;
  to.name = std::move(from.name);
  to.error = from.error;
  to.mode = from.mode;
  to.input.reset();
  if (from.input) to.input.emplace(std::move(*from.input));
}

}  // namespace

std::int64_t AddStep::compressedBytes() const {
  if (kind != Kind::entry || mode != kCompressedMode) return 0;
  return std::max<std::int64_t>(input->fileSize(), 0);
}

bool StepsAhead::next(AddStep& step) {
  if (ahead_.empty()) return source_.next(step);
  moveStep(ahead_.front(), step);
  ahead_.pop_front();
  return true;
}

std::int64_t StepsAhead::compressedBytesAhead(std::int64_t enough) {
  std::int64_t bytes = 0;
  for (const AddStep& step : ahead_) bytes += step.compressedBytes();
  while (bytes < enough && ahead_.size() < kMaxAhead) {
    AddStep step;
    if (!source_.next(step)) break;
    bytes += step.compressedBytes();
    ahead_.push_back(std::move(step));
  }
  return bytes;
}

bool StepList::next(AddStep& step) {
  if (next_ == steps_.size()) return false;
  moveStep(steps_[next_++], step);
  return true;
}

InputWalk::InputWalk(std::span<const AddOperand> operands, const ArchivePlace* archive)
    : operands_(operands) {
  if (archive != nullptr) archive_ = *archive;
}

InputWalk::~InputWalk() {
  for (const Level& level : levels_) closedir(level.folder);
}

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool InputWalk::isArchive(const struct stat& status) const {
  return archive_ && sameFile(status, archive_->file);
}

bool InputWalk::isArchiveFolder(const struct stat& status) const {
  return archive_ && sameFile(status, archive_->folder);
}

bool InputWalk::namesArchive(const std::string& name) const {
  if (!archive_) return false;
  const SplitPath split = splitPath(name);
  if (split.name != archive_->name) return false;
  struct stat status {};
  return stat(split.folder.c_str(), &status) == 0 && isArchiveFolder(status);
}

int InputWalk::enter(int fd, const std::string& path) {
  if (fd < 0) return errno;
  DIR* const folder = fdopendir(fd);
  if (folder == nullptr) {
    const int error = errno;
    close(fd);
    return error;
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* const entry = readdir(folder);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  if (errno != 0) {
    const int error = errno;
    closedir(folder);
    return error;
  }
  // The archive is listed where it will be named, as if it were there already.
  struct stat status {};
  const bool holdsArchive = fstat(dirfd(folder), &status) == 0 && isArchiveFolder(status);
  if (holdsArchive && std::find(names.begin(), names.end(), archive_->name) == names.end()) {
    names.push_back(archive_->name);
  }
  // std::string compares its characters as unsigned bytes, whatever the locale.
  std::sort(names.begin(), names.end());
  // One slash between the folder and the name below it, also after "proj/" or "/".
  levels_.push_back({folder, std::move(names), 0,
                     path.substr(0, path.find_last_not_of('/') + 1) + '/', holdsArchive});
  return 0;
}

void InputWalk::openBelow(const std::string& entry, const std::string& name, AddStep& step) const {
  // O_NONBLOCK: a fifo that has taken the file's place since the folder was read is not waited
  // on (on a regular file it changes nothing).
  const int fd = openat(dirfd(levels_.back().folder), entry.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A link that has taken the file's place since the folder was read.
    if (errno == ELOOP) {
      setMessage(step, TARN_REASON_NOT_REGULAR, name);
    } else {
      setOpenFailure(step, name, errno);
    }
    return;
  }
  struct stat status {};
  const int error = fstat(fd, &status) == 0 ? 0 : errno;
  if (error != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    if (error != 0) {
      setOpenFailure(step, name, error);
    } else {
      setMessage(step, TARN_REASON_NOT_REGULAR, name);
    }
    return;
  }
  setEntry(step, name, mode_, fileSource(fd));
}

void InputWalk::openArgument(const std::string& name, AddStep& step) const {
  struct stat status {};
  if (namesArchive(name) || (stat(name.c_str(), &status) == 0 && isArchive(status))) {
    setMessage(step, TARN_REASON_ARCHIVE_ITSELF, name);
    return;
  }
  // An empty name fails here too, so no entry name is ever empty.
  std::unique_ptr<ByteSource> file = openFileSource(name);
  if (file == nullptr) {
    setOpenFailure(step, name, errno);
    return;
  }
  setEntry(step, name, mode_, std::move(file));
}

bool InputWalk::next(AddStep& step) {
  for (;;) {
    if (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.next == level.names.size()) {
        closedir(level.folder);
        levels_.pop_back();
        continue;
      }
      // A copy: `level` and its names may move once a level below it is added.
      const std::string entry = level.names[level.next++];
      const std::string name = level.prefix + entry;
      if (tooLong(name)) {
        setMessage(step, TARN_REASON_NAME_TOO_LONG, name);
        return true;
      }
      if (level.holdsArchive && entry == archive_->name) {
        setMessage(step, TARN_REASON_ARCHIVE_ITSELF, name);
        return true;
      }
      const int folderFd = dirfd(level.folder);
      struct stat status {};
      if (fstatat(folderFd, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        // Vanished since the folder was read, or cannot be examined, so cannot be opened either.
        setOpenFailure(step, name, errno);
        return true;
      }
      if (S_ISDIR(status.st_mode)) {
        const int fd =
            openat(folderFd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (const int error = enter(fd, name); error != 0) {
          setMessage(step, TARN_REASON_CANNOT_READ_FOLDER, name, error);
          return true;
        }
        continue;
      }
      if (S_ISREG(status.st_mode)) {
        // The archive under the hidden name that the system made it take meanwhile: told of
        // under its own name.
        if (isArchive(status)) continue;
        openBelow(entry, name, step);
        return true;
      }
      // A link, fifo, socket or device: neither followed nor read.
      setMessage(step, TARN_REASON_NOT_REGULAR, name);
      return true;
    }

    if (nextOperand_ == operands_.size()) return false;
    const std::string& operand = operands_[nextOperand_].path;
    mode_ = operands_[nextOperand_++].mode;
    if (tooLong(operand)) {
      setMessage(step, TARN_REASON_NAME_TOO_LONG, operand);
      return true;
    }
    // A folder argument is followed if it is a link.
    struct stat status {};
    if (stat(operand.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      const int fd = open(operand.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (const int error = enter(fd, operand); error != 0) {
        setMessage(step, TARN_REASON_CANNOT_READ_FOLDER, operand, error);
        return true;
      }
      continue;
    }
    openArgument(operand, step);
    return true;
  }
}

}  // namespace tarn
