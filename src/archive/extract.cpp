#include "archive/extract.h"

#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

#include "archive/add.h"
#include "archive/format2/segments.h"
#include "coder/binary_coder.h"
#include "coder/block_stream.h"
#include "common/block_format.h"
#include "common/failure.h"
#include "common/unfinished_file.h"
#include "platform/platform.h"

namespace tarn {

namespace {

constexpr std::size_t kCopyBufferSize = 4096;

// Copies one stored block to `output` (none: drops it); `archive` is just behind its mode byte.
void copyStoredBlock(ByteReader& archive, ByteWriter* output, Session& session) {
  const std::int32_t usize = readBE32(archive);
  const std::int32_t csize = readBE32(archive);
  if (archive.reachedEnd()) failTruncated();
  if (usize < 0 || csize < 0) {
    failDamaged(TARN_E_CORRUPT, usize, csize, kStoredMode, archive.position());
  }
  // The payload length is csize, whatever usize says.
  if (usize != csize) {
    tarn_event event{};
    event.type = TARN_EVENT_STORED_SIZES;
    event.bytes_in = usize;
    event.bytes_out = csize;
    session.report(event);
  }
  std::array<std::uint8_t, kCopyBufferSize> buffer;
  for (std::int32_t remaining = csize; remaining > 0;) {
    const std::size_t piece = remaining < static_cast<std::int32_t>(kCopyBufferSize)
                                  ? static_cast<std::size_t>(remaining)
                                  : kCopyBufferSize;
    if (archive.read(buffer.data(), piece) < piece) failTruncated();
    if (output != nullptr) output->write(buffer.data(), piece);
    remaining -= static_cast<std::int32_t>(piece);
    session.countProgress(static_cast<std::int32_t>(piece));
  }
}

// Whether a component of `path` leads out of the folder: "..", or one that would name something
// else on this system than a file of that name inside it (on Windows a drive, a stream, a
// device).
bool leavesFolder(const std::string& path) {
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view component = std::string_view(path).substr(start, end - start);
    if (component == ".." || platform::unsafeComponent(component)) return true;
    start = end + 1;
  }
  return false;
}

// A file on disk, written through a stream of its own on the pending file's descriptor.
class DiskOutput final : public OutputFile {
 public:
  DiskOutput(PendingFile file, std::unique_ptr<ByteSink> stream, const std::string& path)
      : file_(std::move(file)), writer_(std::move(stream), path) {}
  ByteWriter& writer() override { return writer_; }
  const Descriptor* descriptor() const override { return &file_.file(); }
  PendingFile::Named finish(int& error) override {
    writer_.close();
    return file_.giveName(error);
  }

 private:
  PendingFile file_;
  ByteWriter writer_;
};

// Makes the file `leaf` in `folder`; `path` is its name for messages.
CreatedOutput createIn(const std::shared_ptr<const Descriptor>& folder, const std::string& leaf,
                       const std::string& path, UnfinishedRecord& record) {
  MadeFile made = PendingFile::make(folder, leaf, record);
  switch (made.status) {
    case MadeFile::Status::exists:
      return {CreatedOutput::Status::exists};
    case MadeFile::Status::failed:
      return {CreatedOutput::Status::failed, made.error};
    case MadeFile::Status::created:
      break;
  }
  std::unique_ptr<ByteSink> stream = made.file->openStream();
  if (stream == nullptr) return {CreatedOutput::Status::failed, errno};
  return {CreatedOutput::Status::created, 0,
          std::make_unique<DiskOutput>(std::move(*made.file), std::move(stream), path)};
}

}  // namespace

// A folder entered for its names alone, so it need not be readable.
WorkingFolder::WorkingFolder(UnfinishedRecord& record, const std::string& path)
    : record_(record), prefix_(path == "." ? "" : path + "/") {
  auto folder = std::make_shared<Descriptor>();
  error_ = platform::openFolder(path, *folder);
  folder_ = std::move(folder);
}

CreatedOutput WorkingFolder::create(const std::string& path, bool chosen) {
  const std::size_t slash = path.find_last_of(platform::kSeparators);
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  // Before any folder of it is made.
  if (!namesAFile(path)) return {CreatedOutput::Status::notAFile};
  // The folder that could not be opened, for the reason it could not.
  if (!folder_->valid()) return {CreatedOutput::Status::failed, error_};
  if (chosen) {
    // The user's own path: its folders are made as it says, through links if it has them, from
    // the folder unless it is absolute.
    if (slash == std::string::npos) return createIn(folder_, leaf, path, record_);
    const std::string folders =
        (platform::absolutePath(path) ? "" : prefix_) + path.substr(0, slash + 1);
    auto folder = std::make_shared<Descriptor>();
    if (const int error = platform::openMadeFolder(folders, *folder); error != 0) {
      return {CreatedOutput::Status::failed, error};
    }
    return createIn(folder, leaf, path, record_);
  }
  // A stored path: one folder at a time from this one, never through a link. The entries of a
  // folder come one after another, so the last folder entered serves them all: a descriptor
  // stays on the folder it was opened on, whatever is put in its path's place meanwhile.
  const std::string folders = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  if (folders.empty()) return createIn(folder_, leaf, path, record_);
  if (!last_ || folders != lastFolders_) {
    last_.reset();
    Descriptor folder;
    const Descriptor* at = folder_.get();
    for (std::size_t start = 0; start < folders.size();) {
      const std::size_t end = folders.find('/', start);
      if (end > start) {  // "a//b" has an empty component, which is no folder
        EnteredFolder entered = enterFolder(*at, folders.substr(start, end - start));
        if (entered.status == EnteredFolder::Status::link) return {CreatedOutput::Status::link};
        if (entered.status == EnteredFolder::Status::failed) {
          return {CreatedOutput::Status::failed, entered.error};
        }
        folder = std::move(entered.folder);
        at = &folder;
      }
      start = end + 1;
    }
    // "/" alone, and "//", name no folder: the working one.
    if (!folder.valid()) return createIn(folder_, leaf, path, record_);
    last_ = std::make_shared<const Descriptor>(std::move(folder));
    lastFolders_ = folders;
  }
  return createIn(last_, leaf, path, record_);
}

Descriptor WorkingFolder::scratchFile() {
  Descriptor scratch;
  if (platform::createScratch(*folder_, scratch) != 0) return Descriptor();
  return scratch;
}

std::optional<std::string> safeOutputPath(const std::string& storedName) {
  // Leading slashes and ".." components, in any mix, are dropped: what a tree added from below
  // ("../d") holds comes back inside the folder.
  std::size_t start = 0;
  for (;;) {
    if (storedName.compare(start, 1, "/") == 0) {
      ++start;
    } else if (storedName.compare(start, 3, "../") == 0) {
      start += 3;
    } else {
      break;
    }
  }
  std::string path = storedName.substr(start);
  if (path.empty() || leavesFolder(path)) return std::nullopt;
  return path;
}

bool namesAFile(const std::string& path) {
  const std::size_t slash = path.find_last_of(platform::kSeparators);
  const std::string_view leaf =
      std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  return !leaf.empty() && leaf != "." && leaf != "..";
}

bool extractableName(const std::string& name) {
  const std::optional<std::string> path = safeOutputPath(name);
  return path && namesAFile(*path);
}

// Reports an entry that is not extracted, why, and the system's reason where there is one.
void reportNotExtracted(Session& session, const std::string& name, const std::string* path,
                        int reason, int error) {
  tarn_event event{};
  event.type = TARN_EVENT_NOT_EXTRACTED;
  event.name = name.c_str();
  event.path = path != nullptr ? path->c_str() : nullptr;
  event.reason = reason;
  event.system_error = error;
  session.report(event);
}

// Reports a file at `path` that is kept: the entry `name` is not written there.
void reportKept(Session& session, const std::string& name, const std::string& path) {
  tarn_event event{};
  event.type = TARN_EVENT_KEPT;
  event.name = name.c_str();
  event.path = path.c_str();
  session.report(event);
}

EntryFiles::EntryFiles(OutputFolder& folder, Session& session,
                       std::span<const std::string> newNames, bool attributes)
    : folder_(folder), session_(session), newNames_(newNames) {
  if (attributes) attributes_.emplace();
}

EntryFiles::~EntryFiles() { session_.trackOutput(nullptr); }

bool EntryFiles::begin(const std::string& name, std::optional<std::size_t> entry) {
  tarn_event event{};
  event.name = name.c_str();
  const auto report = [&](int type, int reason = 0, int error = 0) {
    event.type = type;
    event.reason = reason;
    event.system_error = error;
    session_.report(event);
    // Archives of many small entries may give the byte loops little to count.
    session_.poll();
    return type == TARN_EVENT_ENTRY;
  };
  if (!folder_.writes()) return report(TARN_EVENT_TESTED);
  const std::size_t index = entry ? *entry : nextName_;
  const bool renamed = index < newNames_.size();
  if (renamed && !entry) ++nextName_;
  const std::optional<std::string> path =
      renamed ? std::optional<std::string>(newNames_[index]) : safeOutputPath(name);
  if (!path) {
    everyEntry_ = false;
    return report(TARN_EVENT_NOT_EXTRACTED, TARN_REASON_UNSAFE_NAME);
  }
  name_ = name;
  path_ = *path;
  event.path = path_.c_str();
  CreatedOutput created = folder_.create(path_, renamed);
  switch (created.status) {
    case CreatedOutput::Status::exists:
      return report(TARN_EVENT_KEPT);
    case CreatedOutput::Status::failed:
      everyEntry_ = false;
      return report(TARN_EVENT_NOT_EXTRACTED, TARN_REASON_CANNOT_CREATE, created.error);
    case CreatedOutput::Status::link:
      everyEntry_ = false;
      return report(TARN_EVENT_NOT_EXTRACTED, TARN_REASON_LINK_ON_PATH);
    case CreatedOutput::Status::notAFile:
      everyEntry_ = false;
      return report(TARN_EVENT_NOT_EXTRACTED, TARN_REASON_NOT_A_FILE_NAME);
    case CreatedOutput::Status::created:
      break;
  }
  file_ = std::move(created.file);
  session_.trackOutput(&file_->writer());
  event.renamed = renamed || path_ != name;
  return report(TARN_EVENT_ENTRY);
}

void EntryFiles::finish(const EntryAttributes* attributes) {
  session_.trackOutput(nullptr);  // while its count of bytes can still be read
  if (!file_) return;
  int error = 0;
  if (attributes != nullptr) {
    file_->writer().flush();  // before its time is set
    // A file in memory (the fuzz targets') has no handle, and none of either.
    if (const Descriptor* handle = file_->descriptor()) {
      error = restoreAttributes(*attributes_, *handle, *attributes);
    }
  }
  const PendingFile::Named named = error == 0 ? file_->finish(error) : PendingFile::Named::failed;
  file_.reset();
  if (named == PendingFile::Named::taken) {
    // Someone else's file has come to the name meanwhile: it stays, as one that was there.
    reportKept(session_, name_, path_);
  } else if (named == PendingFile::Named::failed) {
    reportNotExtracted(session_, name_, &path_, TARN_REASON_CANNOT_CREATE, error);
    everyEntry_ = false;
  }
}

void EntryFiles::drop() {
  if (!file_) return;
  session_.trackOutput(nullptr);
  file_.reset();  // never named, so gone with its descriptors
}

namespace {

// Whether a block of `mode` that took `bytes` of the archive after its mode byte can only be the
// last of its file: every stored block but the last holds kStoredBlockSize bytes, and every
// compressed block but the last was closed once its payload passed the flush threshold, with
// four closing bytes after.
bool onlyALastBlock(int mode, std::int64_t bytes) {
  const std::int64_t payload = bytes - 8;  // after usize and csize
  if (mode == kStoredMode) return payload < AddContext::kStoredBlockSize;
  return payload <= BlockBuffer::kFlushThreshold + 4;
}

}  // namespace

bool extractEntries(ByteReader& archive, std::span<const std::string> newNames,
                    OutputFolder& folder, LazyModel& model, Session& session,
                    std::int64_t* decodeBudget) {
  EntryFiles files(folder, session, newNames, false);
  std::string name;
  bool lastBlockEnds = false;
  for (int c; (c = archive.get()) >= 0;) {
    // The first byte of a name ends the entry before it: its file is complete, and is named
    // before anything after it can fail.
    if (c > 0) files.finish();
    const bool furtherBlock = c == 0;
    name.clear();
    for (; c > 0; c = archive.get()) {
      if (name.size() < static_cast<std::size_t>(kMaxNameLength)) name += static_cast<char>(c);
    }
    if (c < 0) failTruncated();  // the archive ends inside a name
    // A new entry; every one takes a new name from the list while there is one.
    if (!name.empty()) files.begin(name);

    ByteWriter* const writer = files.writer();
    // A further block after one that can only be a last one is damage; the file is complete
    // without it, and stays so if the damage shows before anything of it is written.
    const bool complete = furtherBlock && lastBlockEnds;
    const std::int64_t written = writer != nullptr ? writer->position() : 0;
    const int mode = archive.get();
    const std::int64_t start = archive.position();
    try {
      if (mode == kStoredMode) {
        copyStoredBlock(archive, writer, session);
      } else if (mode == kCompressedMode) {
        if (!decompressBlock(archive, writer, model, session, decodeBudget)) break;
      } else {
        failDamaged(TARN_E_MODE, 0, 0, mode, archive.position());
      }
    } catch (const Failure&) {
      if (complete && writer != nullptr && writer->position() == written) files.finish();
      throw;
    }
    lastBlockEnds = onlyALastBlock(mode, archive.position() - start);
  }
  files.finish();
  return files.everyEntry();
}

}  // namespace tarn
