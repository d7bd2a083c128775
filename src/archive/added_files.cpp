#include "archive/added_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "common/failure.h"
#include "common/tarn_api.h"

namespace tarn {

FileIdentity identityOf(int fd) {
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) return {};
  return {status.st_dev,         status.st_ino,          status.st_size,
          status.st_mtim.tv_sec, status.st_mtim.tv_nsec, true};
}

EntryAttributes attributesOf(int fd, std::int64_t now) {
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) return {0644, now, 0};
  return {static_cast<std::uint32_t>(status.st_mode & 07777),
          static_cast<std::int64_t>(status.st_mtim.tv_sec),
          static_cast<std::uint32_t>(status.st_mtim.tv_nsec)};
}

void AddedFiles::addFile(std::string name, std::uint8_t mode, std::string path, int fd,
                         std::optional<EntryAttributes> attributes) {
  if (!path.starts_with('/')) {
    std::string folder(256, '\0');
    while (getcwd(folder.data(), folder.size()) == nullptr) {
      if (errno != ERANGE) throw Failure{TARN_E_OPEN, errno, path};
      folder.resize(folder.size() * 2);
    }
    folder.resize(folder.find('\0'));
    path = folder + (folder.ends_with('/') ? "" : "/") + path;
  }
  added_.push_back({std::move(name),
                    mode,
                    attributes ? *attributes : attributesOf(fd, 0),
                    std::move(path),
                    identityOf(fd),
                    {}});
}

void AddedFiles::addBytes(std::string name, std::uint8_t mode, std::string bytes,
                          const EntryAttributes& attributes) {
  added_.push_back({std::move(name), mode, attributes, {}, {}, std::move(bytes)});
}

std::optional<ByteReader> AddedFiles::open(Added& added) const {
  std::FILE* file = nullptr;
  if (added.path.empty()) {
    // fmemopen refuses a zero size: no bytes read as an empty file.
    file = added.bytes.empty() ? std::fopen("/dev/null", "rb")
                               : fmemopen(added.bytes.data(), added.bytes.size(), "rb");
    if (file == nullptr) throw std::bad_alloc();
  } else {
    file = std::fopen(added.path.c_str(), "rb");
    if (file == nullptr) return std::nullopt;
  }
  return std::optional<ByteReader>(std::in_place, file);
}

bool AddedFiles::next(AddStep& step) {
  if (next_ == added_.size()) return false;
  Added& added = added_[next_++];
  step.name = added.name;
  step.error = 0;
  std::optional<ByteReader> input = open(added);
  if (input && !added.path.empty() && identityOf(input->descriptor()) != added.identity) {
    input.reset();
  }
  if (!input) {
    step.kind = AddStep::Kind::message;
    step.reason = TARN_REASON_CHANGED;
    step.input.reset();
    step.attributes.reset();
    return true;
  }
  step.kind = AddStep::Kind::entry;
  step.reason = 0;
  step.mode = added.mode;
  step.input.emplace(std::move(*input));
  step.input->watchForChanges();
  step.attributes = added.attributes;
  entries_.push_back(next_ - 1);
  return true;
}

std::optional<ByteReader> AddedFiles::reopen(std::size_t entry, const std::string&) {
  if (entry >= entries_.size()) return std::nullopt;
  return open(added_[entries_[entry]]);
}

}  // namespace tarn
