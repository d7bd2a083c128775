#include "archive/extract.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "archive/format.h"
#include "archive/read_segments.h"
#include "archive/segments.h"
#include "coder/block_stream.h"
#include "common/block_format.h"
#include "common/messages.h"
#include "common/progress.h"
#include "common/report.h"
#include "common/unfinished_file.h"

namespace tarn {

namespace {

constexpr std::size_t kCopyBufferSize = 4096;

// Copies one stored block to `output` (none: drops it); `archive` is just behind its mode byte.
void copyStoredBlock(ByteReader& archive, ByteWriter* output) {
  const std::int32_t usize = readBE32(archive);
  const std::int32_t csize = readBE32(archive);
  if (archive.reachedEnd()) fatal(msg::kUnexpectedEnd);
  if (usize < 0 || csize < 0) {
    fatal(msg::kArchiveCorrupted, usize, csize, kStoredMode,
          static_cast<long long>(archive.position()));
  }
  // The payload length is csize, whatever usize says.
  if (usize != csize) say(msg::kStoredSizeMismatch, usize, csize);
  std::array<std::uint8_t, kCopyBufferSize> buffer;
  for (std::int32_t remaining = csize; remaining > 0;) {
    const std::size_t piece = remaining < static_cast<std::int32_t>(kCopyBufferSize)
                                  ? static_cast<std::size_t>(remaining)
                                  : kCopyBufferSize;
    if (archive.read(buffer.data(), piece) < piece) fatal(msg::kUnexpectedEnd);
    if (output != nullptr) output->write(buffer.data(), piece);
    remaining -= static_cast<std::int32_t>(piece);
    countProgress(static_cast<std::int32_t>(piece));
  }
}

// Whether a ".." component is anywhere in `path`.
bool hasParentComponent(const std::string& path) {
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

// A file on disk, written through a stream of its own on the pending file's descriptor.
class DiskOutput final : public OutputFile {
 public:
  DiskOutput(PendingFile file, std::FILE* stream, const std::string& path)
      : file_(std::move(file)), writer_(stream, msg::kCannotWriteFile, path) {}
  ByteWriter& writer() override { return writer_; }
  int descriptor() const override { return file_.fd(); }
  PendingFile::Named finish(int& error) override {
    writer_.close();
    return file_.giveName(error);
  }

 private:
  PendingFile file_;
  ByteWriter writer_;
};

// Makes the file `leaf` in `folder`.
CreatedOutput createIn(const std::shared_ptr<const Descriptor>& folder, const std::string& leaf,
                       const std::string& path) {
  // A path that ends in a slash names the folder itself, which is there.
  if (leaf.empty()) return {CreatedOutput::Status::exists};
  MadeFile made = PendingFile::make(folder, leaf);
  switch (made.status) {
    case NewFile::Status::exists:
      return {CreatedOutput::Status::exists};
    case NewFile::Status::failed:
      return {CreatedOutput::Status::failed, made.error};
    case NewFile::Status::created:
      break;
  }
  const int fd = fcntl(made.file->fd(), F_DUPFD_CLOEXEC, 0);
  std::FILE* const stream = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (stream == nullptr) {
    const int error = errno;
    if (fd >= 0) close(fd);
    return {CreatedOutput::Status::failed, error};
  }
  return {CreatedOutput::Status::created, 0,
          std::make_unique<DiskOutput>(std::move(*made.file), stream, path)};
}

}  // namespace

// O_PATH: a folder is entered for its names alone, so it need not be readable.
WorkingFolder::WorkingFolder()
    : folder_(std::make_shared<const Descriptor>(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC))) {}

CreatedOutput WorkingFolder::create(const std::string& path, bool chosen) {
  const std::size_t slash = path.rfind('/');
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!folder_->valid()) return {CreatedOutput::Status::failed, EBADF};
  if (chosen) {
    // The user's own path: its folders are made as it says, through links if it has them.
    if (slash == std::string::npos) return createIn(folder_, leaf, path);
    const std::string folders = path.substr(0, slash + 1);
    std::error_code ec;
    std::filesystem::create_directories(folders, ec);
    if (ec) return {CreatedOutput::Status::failed, ec.value()};
    const auto folder =
        std::make_shared<const Descriptor>(open(folders.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder->valid()) return {CreatedOutput::Status::failed, errno};
    return createIn(folder, leaf, path);
  }
  // A stored path: one folder at a time from this one, never through a link. The entries of a
  // folder come one after another, so the last folder entered serves them all: a descriptor
  // stays on the folder it was opened on, whatever is put in its path's place meanwhile.
  const std::string folders = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  if (folders.empty()) return createIn(folder_, leaf, path);
  if (!last_ || folders != lastFolders_) {
    last_.reset();
    Descriptor folder;
    int at = folder_->get();
    for (std::size_t start = 0; start < folders.size();) {
      const std::size_t end = folders.find('/', start);
      if (end > start) {  // "a//b" has an empty component, which is no folder
        EnteredFolder entered = enterFolder(at, folders.substr(start, end - start));
        if (entered.status == EnteredFolder::Status::link) return {CreatedOutput::Status::link};
        if (entered.status == EnteredFolder::Status::failed) {
          return {CreatedOutput::Status::failed, entered.error};
        }
        folder = std::move(entered.folder);
        at = folder.get();
      }
      start = end + 1;
    }
    // "/" alone, and "//", name no folder: the working one.
    if (!folder.valid()) return createIn(folder_, leaf, path);
    last_ = std::make_shared<const Descriptor>(std::move(folder));
    lastFolders_ = folders;
  }
  return createIn(last_, leaf, path);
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
  if (path.empty() || hasParentComponent(path)) return std::nullopt;
  return path;
}

ExtractOutcome extractArchive(std::span<const std::string> arguments, LazyModel& model, int threads,
                              bool test) {
  int version = 0;
  ByteReader archive = openArchive(arguments[1], version);
  WorkingFolder working;
  NoFolder none;
  OutputFolder& folder = test ? static_cast<OutputFolder&>(none) : working;
  if (version == kFormatVersion2) {
    return readSegments(archive, archive.fileSize(), arguments.subspan(2), folder, threads);
  }
  startProgress(archive, archive.fileSize());
  // Known before any byte is decoded: an archive of more than a small job has the model's tables
  // start on huge pages, as most of it is compressed bytes, fewer than what they decode to.
  model.expectBytes(archive.fileSize());
  const bool everyEntry = extractEntries(archive, arguments.subspan(2), folder, model);
  stopProgress();
  return {true, everyEntry};
}

bool extractEntries(ByteReader& archive, std::span<const std::string> newNames,
                    OutputFolder& folder, LazyModel& model, std::int64_t* decodeBudget) {
  bool everyEntry = true;
  std::unique_ptr<OutputFile> output;
  std::string outputPath;
  const auto finishOutput = [&] {
    trackOutput(nullptr);  // while its count of bytes can still be read
    if (!output) return;
    int error = 0;
    const PendingFile::Named named = output->finish(error);
    output.reset();
    if (named == PendingFile::Named::taken) {
      // Someone else's file has come to the name meanwhile: it stays, as one that was there.
      say(msg::kCannotOverwriteFile, shownName(outputPath).c_str());
    } else if (named == PendingFile::Named::failed) {
      say(msg::kCannotCreateFile, shownName(outputPath).c_str(), reasonOf(error));
      everyEntry = false;
    }
  };
  std::size_t nextName = 0;
  std::string name;
  for (int c; (c = archive.get()) >= 0;) {
    // The first byte of a name ends the entry before it: its file is complete, and is named
    // before anything after it can fail.
    if (c > 0) finishOutput();
    name.clear();
    for (; c > 0; c = archive.get()) {
      if (name.size() < static_cast<std::size_t>(kMaxNameLength)) name += static_cast<char>(c);
    }
    if (c < 0) fatal(msg::kUnexpectedEnd);  // the archive ends inside a name

    if (!name.empty() && !folder.writes()) {
      say(msg::kExtractEcho, shownName(name).c_str());
    } else if (!name.empty()) {
      // A new entry; every one takes a new name from the list while there is one.
      const bool renamed = nextName < newNames.size();
      const std::optional<std::string> path =
          renamed ? std::optional<std::string>(newNames[nextName++]) : safeOutputPath(name);
      if (!path) {
        say(msg::kUnsafeName, shownName(name).c_str());
        everyEntry = false;
      } else {
        CreatedOutput created = folder.create(*path, renamed);
        switch (created.status) {
          case CreatedOutput::Status::exists:
            say(msg::kCannotOverwriteFile, shownName(*path).c_str());
            break;
          case CreatedOutput::Status::failed:
            say(msg::kCannotCreateFile, shownName(*path).c_str(), reasonOf(created.error));
            everyEntry = false;
            break;
          case CreatedOutput::Status::link:
            say(msg::kLinkOnPath, shownName(*path).c_str());
            everyEntry = false;
            break;
          case CreatedOutput::Status::created:
            output = std::move(created.file);
            outputPath = *path;
            trackOutput(&output->writer());
            if (renamed || *path != name) {
              say(msg::kExtractRenamedEcho, shownName(name).c_str(), shownName(*path).c_str());
            } else {
              say(msg::kExtractEcho, shownName(name).c_str());
            }
            break;
        }
      }
      // Archives of many small entries may give the byte loops little to count.
      pollProgress();
    }

    ByteWriter* const writer = output ? &output->writer() : nullptr;
    const int mode = archive.get();
    if (mode == kStoredMode) {
      copyStoredBlock(archive, writer);
    } else if (mode == kCompressedMode) {
      if (!decompressBlock(archive, writer, model, decodeBudget)) break;
    } else {
      fatal(msg::kUnsupportedMode, mode, mode, static_cast<long long>(archive.position()));
    }
  }
  finishOutput();
  say("\n");
  return everyEntry;
}

}  // namespace tarn
