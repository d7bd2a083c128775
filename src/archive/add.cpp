#include "archive/add.h"

#include <filesystem>
#include <system_error>

#include "coder/block_stream.h"
#include "common/block_format.h"
#include "common/messages.h"
#include "common/report.h"

namespace tarn {

std::uint8_t* AddContext::transferBuffer() {
  if (!transferBuffer_) transferBuffer_ = allocZeroed<std::uint8_t>(kStoredBlockSize);
  return transferBuffer_.get();
}

void addFile(const std::string& name, std::uint8_t mode, AddContext& context) {
  const char* const text = name.c_str();
  std::error_code ec;
  if (name.size() > static_cast<std::size_t>(kMaxNameLength)) {
    say(msg::kNameTooLong, text);
    return;
  }
  if (std::filesystem::is_directory(name, ec)) {
    say(msg::kIsADirectory, text);
    return;
  }
  if (std::filesystem::equivalent(name, context.archive().name(), ec)) {
    say(msg::kArchiveIntoItself, text);
    return;
  }
  // An empty name fails here too, so no entry name is ever empty.
  std::FILE* const file = std::fopen(text, "rb");
  if (file == nullptr) {
    say(msg::kFileNotFound, text);
    return;
  }
  ByteReader input(file);
  if (!writeEntry(name, input, mode, context)) fatal(msg::kCannotReadFile, text);
}

bool writeEntry(const std::string& name, ByteReader& input, std::uint8_t mode,
                AddContext& context) {
  ByteWriter& archive = context.archive();
  archive.write(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  say(msg::kAddEcho, name.c_str());
  const bool complete = mode == kStoredMode
                            ? storeFile(input, archive, context.transferBuffer())
                            : compressFile(input, archive, context.model(), context.blockBuffer());
  if (!complete) return false;
  say("\n");
  return true;
}

bool storeFile(ByteReader& input, ByteWriter& archive, std::uint8_t* transferBuffer) {
  for (bool first = true;; first = false) {
    const std::size_t n = input.read(transferBuffer, AddContext::kStoredBlockSize);
    if (input.failed()) return false;
    if (!first && n == 0) return true;
    const auto size = static_cast<std::uint32_t>(n);
    writeBlockHeader(archive, kStoredMode, size, size);
    archive.write(transferBuffer, n);
  }
}

}  // namespace tarn
