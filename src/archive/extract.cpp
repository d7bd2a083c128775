#include "archive/extract.h"

#include <array>
#include <filesystem>
#include <system_error>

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

bool hasParentComponent(const std::string& path) {
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

NewFile WorkingFolder::create(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return {NewFile::Status::failed, nullptr};
  }
  return createNewFile(path);
}

std::optional<std::string> safeOutputPath(const std::string& storedName) {
  const std::size_t start = storedName.find_first_not_of('/');
  if (start == std::string::npos) return std::nullopt;
  std::string path = storedName.substr(start);
  if (hasParentComponent(path)) return std::nullopt;
  return path;
}

bool extractArchive(std::span<const std::string> arguments, LazyModel& model, int threads,
                    bool test) {
  int version = 0;
  ByteReader archive = openArchive(arguments[1], version);
  if (version == kFormatVersion2) {
    OutputFiles output;
    return readSegments(archive, archive.fileSize(), arguments.subspan(2), test ? nullptr : &output,
                        threads);
  }
  WorkingFolder working;
  NoFolder none;
  OutputFolder& folder = test ? static_cast<OutputFolder&>(none) : working;
  startProgress(archive, archive.fileSize());
  extractEntries(archive, arguments.subspan(2), folder, model);
  stopProgress();
  return true;
}

void extractEntries(ByteReader& archive, std::span<const std::string> newNames,
                    OutputFolder& folder, LazyModel& model, std::int64_t* decodeBudget) {
  std::unique_ptr<ByteWriter> output;
  const auto closeOutput = [&output] {
    trackOutput(nullptr);  // while its count of bytes can still be read
    if (output) {
      const SignalsHeldBack heldBack;  // a complete file is never removed
      output->close();
      finishUnfinished();
    }
    output.reset();
  };
  std::size_t nextName = 0;
  std::string name;
  for (int c; (c = archive.get()) >= 0;) {
    name.clear();
    for (; c > 0; c = archive.get()) {
      if (name.size() < static_cast<std::size_t>(kMaxNameLength)) name += static_cast<char>(c);
    }
    if (c < 0) fatal(msg::kUnexpectedEnd);  // the archive ends inside a name

    if (!name.empty() && !folder.writes()) {
      say(msg::kExtractEcho, name.c_str());
    } else if (!name.empty()) {
      // A new entry; every one takes a new name from the list while there is one.
      closeOutput();
      const bool renamed = nextName < newNames.size();
      const std::optional<std::string> path =
          renamed ? std::optional<std::string>(newNames[nextName++]) : safeOutputPath(name);
      if (!path) {
        say(msg::kUnsafeName, name.c_str());
      } else {
        const NewFile file = folder.create(*path);
        switch (file.status) {
          case NewFile::Status::exists:
            say(msg::kCannotOverwriteFile, path->c_str());
            break;
          case NewFile::Status::failed:
            say(msg::kCannotCreateFile, path->c_str());
            break;
          case NewFile::Status::created:
            output = std::make_unique<ByteWriter>(file.file, msg::kCannotWriteFile, *path);
            trackOutput(output.get());
            if (renamed || *path != name) {
              say(msg::kExtractRenamedEcho, name.c_str(), path->c_str());
            } else {
              say(msg::kExtractEcho, name.c_str());
            }
            break;
        }
      }
      // Archives of many small entries may give the byte loops little to count.
      pollProgress();
    }

    const int mode = archive.get();
    if (mode == kStoredMode) {
      copyStoredBlock(archive, output.get());
    } else if (mode == kCompressedMode) {
      if (!decompressBlock(archive, output.get(), model, decodeBudget)) break;
    } else {
      fatal(msg::kUnsupportedMode, mode, mode, static_cast<long long>(archive.position()));
    }
  }
  say("\n");
  closeOutput();
}

}  // namespace tarn
