#include "archive/list.h"

#include <array>
#include <cstdint>
#include <string>

#include "archive/format.h"
#include "common/block_format.h"
#include "common/messages.h"
#include "common/report.h"

namespace tarn {

namespace {

constexpr std::size_t kSkipBufferSize = 4096;

// Skips `count` payload bytes; false if the archive ends first.
bool skipPayload(ByteReader& archive, std::int64_t count) {
  std::array<std::uint8_t, kSkipBufferSize> buffer;
  while (count > 0) {
    const std::size_t piece = count < static_cast<std::int64_t>(kSkipBufferSize)
                                  ? static_cast<std::size_t>(count)
                                  : kSkipBufferSize;
    if (archive.read(buffer.data(), piece) < piece) return false;
    count -= static_cast<std::int64_t>(piece);
  }
  return true;
}

}  // namespace

void listArchive(ByteReader& archive) {
  // Doubles, so that sums pass 2^32 without loss and print with "%10.0f".
  double entryData = 0;
  double entryArchive = 0;
  double totalData = 0;
  double totalArchive = kArchiveHeaderSize;
  bool anyBlock = false;
  int mode = 0;
  bool cut = false;
  std::string name;

  for (int c; (c = archive.get()) >= 0;) {
    if (c != kBlockMarker) {
      if (anyBlock) say(msg::kListEntry, entryData, entryArchive, mode, name.c_str());
      name.assign(1, static_cast<char>(c));
      while ((c = archive.get()) > 0) {
        if (name.size() < static_cast<std::size_t>(kMaxNameLength)) name += static_cast<char>(c);
      }
      totalData += entryData;
      totalArchive += entryArchive;
      entryData = 0;
      entryArchive = static_cast<double>(name.size());
    }
    // A name cut by the end of the archive leads here too, and fails as a bad mode byte.
    mode = archive.get();
    const std::int32_t usize = readBE32(archive);
    const std::int32_t csize = readBE32(archive);
    anyBlock = true;
    entryData += usize;
    entryArchive += static_cast<double>(csize) + kBlockHeaderSize;
    if (usize < 0 || csize < 0 || (mode != kStoredMode && mode != kCompressedMode)) {
      fatal(msg::kArchiveCorrupted, usize, csize, mode, static_cast<long long>(archive.position()));
    }
    if (archive.reachedEnd() || !skipPayload(archive, csize)) {
      // The sizes in the headers still make a listing; the damage is reported after it.
      cut = true;
      break;
    }
  }
  if (anyBlock) say(msg::kListEntry, entryData, entryArchive, mode, name.c_str());
  totalData += entryData;
  totalArchive += entryArchive;
  say(msg::kListTotal, totalData, totalArchive);
  if (cut) fatal(msg::kUnexpectedEnd);
}

}  // namespace tarn
