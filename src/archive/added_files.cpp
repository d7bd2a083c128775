/*
 * Keeps adds in a list and plays them back as the steps of an AddSource. addFile() and addBytes()
 * append to the list; next() walks it once, in order, and opens each input only when its turn
 * comes. An empty path marks an add whose bytes are held in memory. The entries given are noted by
 * index, for reopen().
 */
#include "archive/added_files.h"

#include <cerrno>

#include "common/failure.h"
#include "common/tarn_api.h"

namespace tarn {

FileIdentity identityOf(const ByteReader& input) {
  platform::FileInfo info;
  if (input.file() == nullptr || platform::infoOf(*input.file(), info) != 0) return {};
  return {info.id, info.size, info.seconds, info.nanoseconds, true};
}

EntryAttributes attributesOf(const ByteReader& input, std::int64_t now) {
  platform::FileInfo info;
  if (input.file() == nullptr || platform::infoOf(*input.file(), info) != 0) return {0644, now, 0};
  return {info.permissions, info.seconds, info.nanoseconds};
}

void AddedFiles::addFile(std::string name, std::uint8_t mode, std::string path,
                         const ByteReader& input, std::optional<EntryAttributes> attributes) {
  std::string full;
  // Throws before anything is appended, so a failed add leaves the list as it was.
  if (const int error = platform::fullPath(path, full); error != 0) {
    throw Failure{TARN_E_OPEN, error, path};
  }
  added_.push_back({std::move(name),
                    mode,
                    attributes ? *attributes : attributesOf(input, 0),
                    std::move(full),
                    identityOf(input),
                    {}});
}

void AddedFiles::addBytes(std::string name, std::uint8_t mode, std::string bytes,
                          const EntryAttributes& attributes) {
  added_.push_back({std::move(name), mode, attributes, {}, {}, std::move(bytes)});
}

std::optional<ByteReader> AddedFiles::open(Added& added) const {
  if (added.path.empty()) {
    return std::optional<ByteReader>(std::in_place,
                                     memorySource(added.bytes.data(), added.bytes.size()));
  }
  std::unique_ptr<ByteSource> file = openFileSource(added.path);
  if (file == nullptr) return std::nullopt;
  return std::optional<ByteReader>(std::in_place, std::move(file));
}

bool AddedFiles::next(AddStep& step) {
  if (next_ == added_.size()) return false;
  Added& added = added_[next_++];
  step.name = added.name;
  step.error = 0;
  std::optional<ByteReader> input = open(added);
  // Compares the file just opened, not its path, so the identity checked is that of the very file
  // to be read.
  if (input && !added.path.empty() && identityOf(*input) != added.identity) {
    input.reset();
  }
  if (!input) {
    step.kind = AddStep::Kind::message;
    step.reason = TARN_REASON_CHANGED;
    // The caller may pass the same step again, so what an earlier entry left in it is cleared.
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
  // Messages take no entry number: if the second of three adds has changed, entries_ is {0, 2} and
  // reopen(1) opens the third.
  entries_.push_back(next_ - 1);
  return true;
}

std::optional<ByteReader> AddedFiles::reopen(std::size_t entry, const std::string&) {
  if (entry >= entries_.size()) return std::nullopt;
  return open(added_[entries_[entry]]);
}

}  // namespace tarn
