/*
 * Creates a file out of sight and gives it its final name only when it is complete.
 * makePendingFile splits the path and opens the folder, PendingFile::make creates the file there
 * without a name or under a hidden one, and giveName later puts it at the wanted name. Whether
 * hiddenName_ is empty tells giveName and the destructor which kind they have. A hidden file also
 * has a hold in the run's record, which is let go once the file is named. System errors travel as
 * errno values.
 */
#include "common/pending_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace tarn {

namespace {

// Hidden names tried before giving up: each is new with odds of 2^48 to one.
constexpr int kHiddenNameTries = 16;

// A hidden name that no other run picks: twelve random hexadecimal digits.
std::string hiddenName() {
  char name[32];
  // The mask keeps 48 bits, so the padded number fills exactly twelve digits: 0xABC gives
  // ".tarn-000000000abc", 18 characters plus the ending zero in a 32-byte buffer.
  std::snprintf(name, sizeof name, ".tarn-%012llx",
                static_cast<unsigned long long>(platform::randomBits() & 0xFFFFFFFFFFFFull));
  return name;
}

}  // namespace

EnteredFolder enterFolder(const Descriptor& parent, const std::string& name) {
  Descriptor folder;
  const int error = platform::enterFolder(parent, name, folder);
  if (error == 0) return {EnteredFolder::Status::entered, std::move(folder)};
  if (error == ELOOP) return {EnteredFolder::Status::link, Descriptor(), ELOOP};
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
  platform::FileInfo info;
  // Only ENOENT lets the work go on. The name may still be taken after this check, which giveName
  // reports.
  if (const int error = platform::infoAt(*folder, name, info); error != ENOENT) {
    if (error == 0) return {MadeFile::Status::exists};
    return {MadeFile::Status::failed, error};
  }

  if (naming == Naming::unnamed) {
    Descriptor file;
    const int error = platform::createUnnamed(*folder, file);
    if (error == 0) {
      return {MadeFile::Status::created, 0,
              PendingFile(std::move(folder), std::move(file), name, "", UnfinishedFile())};
    }
    // Only a system without such files falls back to a hidden name.
    if (error != EOPNOTSUPP) return {MadeFile::Status::failed, error};
  }
  for (int attempt = 0; attempt < kHiddenNameTries; ++attempt) {
    std::string hidden = hiddenName();
    // No signal between the creation and the hold, which would leave the file behind.
    const SignalsHeldBack heldBack;
    Descriptor file;
    if (const int error = platform::createHidden(*folder, hidden, file); error != 0) {
      // A hidden name already in use costs one attempt, and the next one draws new digits.
      if (error == EEXIST) continue;
      return {MadeFile::Status::failed, error};
    }
    UnfinishedFile hold(record, *folder, hidden, file);
    if (!hold.held()) {
      // A file that a failed run could not remove is not made at all.
      platform::FileInfo made;
      if (platform::infoOf(file, made) == 0) {
        platform::removeIfSame(folder->native(), hidden.c_str(), made.id);
      }
      return {MadeFile::Status::failed, EMFILE};
    }
    // The record keeps only the folder's native handle, so the file shares ownership of the folder
    // to keep it open while the hold lasts.
    return {
        MadeFile::Status::created, 0,
        PendingFile(std::move(folder), std::move(file), name, std::move(hidden), std::move(hold))};
  }
  return {MadeFile::Status::failed, EEXIST};
}

SplitPath splitPath(const std::string& path) {
  const std::size_t slash = path.find_last_of(platform::kSeparators);
  if (slash == std::string::npos) return {".", path};
  // The root keeps its separator: "/a" is in "/", and "C:\a" in "C:\" (not in C:'s own working
  // folder).
  const bool root = slash == 0 || path[slash - 1] == ':';
  // "a/b" gives "a" and "b"; "a/" gives "a" and an empty name.
  return {path.substr(0, root ? slash + 1 : slash), path.substr(slash + 1)};
}

MadeFile makePendingFile(const std::string& path, UnfinishedRecord& record) {
  const SplitPath split = splitPath(path);
  if (split.name.empty()) {
    platform::FileInfo info;
    if (platform::infoOfPath(path, info, false) == 0) return {MadeFile::Status::exists};
    // An empty path gives ENOENT; "new/" with nothing there gives EISDIR.
    return {MadeFile::Status::failed, path.empty() ? ENOENT : EISDIR};
  }
  auto folder = std::make_shared<Descriptor>();
  if (const int error = platform::openFolder(split.folder, *folder); error != 0) {
    return {MadeFile::Status::failed, error};
  }
  return PendingFile::make(std::move(folder), split.name, record);
}

std::unique_ptr<ByteSink> PendingFile::openStream() const {
  Descriptor copy;
  if (const int error = platform::duplicate(file_, copy); error != 0) {
    errno = error;
    return nullptr;
  }
  return fileSink(std::move(copy));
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
    // On failure there is nothing to remove here, as no name leads to the file.
    error = platform::nameUnnamed(file_, *folder_, name_);
    if (error == 0) return Named::named;
    return error == EEXIST ? Named::taken : Named::failed;
  }
  error = platform::nameHidden(file_, *folder_, hiddenName_, name_);
  if (error == 0) {
    // The file is complete now, so its slot is freed and a failed run no longer removes it.
    hold_.letGo();
    hiddenName_.clear();
    return Named::named;
  }
  dropHiddenName();
  return error == EEXIST ? Named::taken : Named::failed;
}

}  // namespace tarn
