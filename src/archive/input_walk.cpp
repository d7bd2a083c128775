#include "archive/input_walk.h"

#include <algorithm>
#include <cerrno>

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
  step.attributes.reset();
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
  step.input->watchForChanges();
  step.attributes.reset();
}

// Marks a file argument among the entries' operands.
constexpr std::uint32_t kArgument = std::uint32_t{1} << 31;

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
  to.attributes = from.attributes;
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

void StepList::release(std::size_t entry, ByteReader&& input) {
  if (!input.seekable()) return;
  if (kept_.size() <= entry) kept_.resize(entry + 1);
  kept_[entry].emplace(std::move(input));
}

std::optional<ByteReader> StepList::reopen(std::size_t entry, const std::string&) {
  if (entry >= kept_.size() || !kept_[entry] || !kept_[entry]->seek(0)) return std::nullopt;
  std::optional<ByteReader> input(std::move(*kept_[entry]));
  kept_[entry].reset();
  return input;
}

InputWalk::InputWalk(std::span<const AddOperand> operands, const ArchivePlace* archive)
    : operands_(operands) {
  if (archive != nullptr) archive_ = *archive;
}

InputWalk::~InputWalk() = default;

bool InputWalk::isArchive(const platform::FileInfo& info) const {
  return archive_ && info.id == archive_->file;
}

bool InputWalk::isArchiveFolder(const platform::FileInfo& info) const {
  return archive_ && info.id == archive_->folder;
}

bool InputWalk::namesArchive(const std::string& name) const {
  if (!archive_) return false;
  const SplitPath split = splitPath(name);
  if (!platform::sameName(split.name, archive_->name)) return false;
  platform::FileInfo info;
  return platform::infoOfPath(split.folder, info) == 0 && isArchiveFolder(info);
}

int InputWalk::enter(int opened, Descriptor folder, const std::string& path) {
  if (opened != 0) return opened;
  std::vector<std::string> names;
  if (const int error = platform::listFolder(folder, names); error != 0) return error;
  // The archive is listed where it will be named, as if it were there already.
  platform::FileInfo info;
  const bool holdsArchive = platform::infoOf(folder, info) == 0 && isArchiveFolder(info);
  if (holdsArchive && std::none_of(names.begin(), names.end(), [&](const std::string& name) {
        return platform::sameName(name, archive_->name);
      })) {
    names.push_back(archive_->name);
  }
  // std::string compares its characters as unsigned bytes, whatever the locale.
  std::sort(names.begin(), names.end());
  // One slash between the folder and the name below it, also after "proj/" or "/".
  levels_.push_back({std::move(folder), std::move(names), 0,
                     path.substr(0, path.find_last_not_of('/') + 1) + '/', holdsArchive});
  return 0;
}

void InputWalk::openBelow(const std::string& entry, const std::string& name, AddStep& step) const {
  Descriptor file;
  if (const int error = platform::openBelow(levels_.back().folder, entry, file); error != 0) {
    // A link that has taken the file's place since the folder was read.
    if (error == ELOOP) {
      setMessage(step, TARN_REASON_NOT_REGULAR, name);
    } else {
      setOpenFailure(step, name, error);
    }
    return;
  }
  platform::FileInfo info;
  const int error = platform::infoOf(file, info);
  if (error != 0 || info.kind != platform::FileKind::regular) {
    if (error != 0) {
      setOpenFailure(step, name, error);
    } else {
      setMessage(step, TARN_REASON_NOT_REGULAR, name);
    }
    return;
  }
  setEntry(step, name, mode_, fileSource(std::move(file)));
}

void InputWalk::openArgument(const std::string& name, AddStep& step) const {
  platform::FileInfo info;
  if (namesArchive(name) || (platform::infoOfPath(name, info) == 0 && isArchive(info))) {
    setMessage(step, TARN_REASON_ARCHIVE_ITSELF, name);
    return;
  }
  // An empty name fails here too, so no entry name is ever empty.
  std::unique_ptr<ByteSource> file = openFileSource(name);
  if (file == nullptr) {
    setOpenFailure(step, name, errno);
    return;
  }
  setEntry(step, platform::storedName(name), mode_, std::move(file));
}

bool InputWalk::next(AddStep& step) {
  for (;;) {
    if (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.next == level.names.size()) {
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
      if (level.holdsArchive && platform::sameName(entry, archive_->name)) {
        setMessage(step, TARN_REASON_ARCHIVE_ITSELF, name);
        return true;
      }
      platform::FileInfo info;
      if (const int error = platform::infoAt(level.folder, entry, info); error != 0) {
        // Vanished since the folder was read, or cannot be examined, so cannot be opened either.
        setOpenFailure(step, name, error);
        return true;
      }
      if (info.kind == platform::FileKind::folder) {
        Descriptor folder;
        const int opened = platform::openFolderBelow(level.folder, entry, folder);
        if (const int error = enter(opened, std::move(folder), name); error != 0) {
          setMessage(step, TARN_REASON_CANNOT_READ_FOLDER, name, error);
          return true;
        }
        continue;
      }
      if (info.kind == platform::FileKind::regular) {
        // The archive under the hidden name that the system made it take meanwhile: told of
        // under its own name.
        if (isArchive(info)) continue;
        openBelow(entry, name, step);
        if (step.kind == AddStep::Kind::entry) {
          entryOperands_.push_back(static_cast<std::uint32_t>(nextOperand_ - 1));
        }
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
    platform::FileInfo info;
    if (platform::infoOfPath(operand, info) == 0 && info.kind == platform::FileKind::folder) {
      Descriptor folder;
      const int opened = platform::openFolder(operand, folder, platform::FolderUse::listing);
      if (const int error = enter(opened, std::move(folder), platform::storedName(operand));
          error != 0) {
        setMessage(step, TARN_REASON_CANNOT_READ_FOLDER, operand, error);
        return true;
      }
      continue;
    }
    openArgument(operand, step);
    if (step.kind == AddStep::Kind::entry) {
      entryOperands_.push_back(static_cast<std::uint32_t>(nextOperand_ - 1) | kArgument);
    }
    return true;
  }
}

std::optional<ByteReader> InputWalk::reopen(std::size_t entry, const std::string& name) {
  if (entry >= entryOperands_.size()) return std::nullopt;
  const std::uint32_t origin = entryOperands_[entry];
  if ((origin & kArgument) != 0) {
    // As the user named it, not as it is stored.
    std::unique_ptr<ByteSource> file = openFileSource(operands_[origin & ~kArgument].path);
    if (file == nullptr) return std::nullopt;
    return std::optional<ByteReader>(std::in_place, std::move(file));
  }
  const std::string& operand = operands_[origin].path;
  const std::string stored = platform::storedName(operand);
  const std::string prefix = stored.substr(0, stored.find_last_not_of('/') + 1) + '/';
  if (name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  Descriptor folder;
  if (platform::openFolder(operand, folder) != 0) return std::nullopt;
  std::size_t at = prefix.size();
  for (std::size_t slash; (slash = name.find('/', at)) != std::string::npos; at = slash + 1) {
    Descriptor below;
    if (platform::openFolderBelow(folder, name.substr(at, slash - at), below) != 0) {
      return std::nullopt;
    }
    folder = std::move(below);
  }
  Descriptor file;
  platform::FileInfo info;
  if (platform::openBelow(folder, name.substr(at), file) != 0 ||
      platform::infoOf(file, info) != 0 || info.kind != platform::FileKind::regular) {
    return std::nullopt;
  }
  return std::optional<ByteReader>(std::in_place, fileSource(std::move(file)));
}

}  // namespace tarn
