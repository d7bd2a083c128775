/*
 * Finds entries and their sizes from block headers, reading payloads only to discard them. Each
 * byte the loop takes is either a block marker, which continues the current entry, or the first
 * byte of a new name, which closes the one before. One reused entry gathers the sizes and goes to
 * the callback when it closes.
 */
#include "archive/list.h"

#include <array>
#include <cstdint>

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

Listing walkEntries(ByteReader& archive, const std::function<void(const ListedEntry&)>& onEntry) {
  Listing listing;
  listing.archiveSize = kArchiveHeaderSize;
  ListedEntry entry{"", 0, 0, 0};
  bool anyBlock = false;
  const auto finishEntry = [&] {
    // The first name arrives before any block; the entry is still zero then, so only the callback
    // must be held back.
    if (anyBlock) onEntry(entry);
    listing.dataSize += entry.dataSize;
    listing.archiveSize += entry.archiveSize;
  };

  for (int c; (c = archive.get()) >= 0;) {
    if (c != kBlockMarker) {
      finishEntry();
      entry.name.assign(1, static_cast<char>(c));
      while ((c = archive.get()) > 0) {
        if (entry.name.size() < static_cast<std::size_t>(kMaxNameLength)) {
          entry.name += static_cast<char>(c);
        }
      }
      entry.dataSize = 0;
      entry.archiveSize = static_cast<double>(entry.name.size());
    }
    // A name cut by the end of the archive leads here too, and fails as a bad mode byte.
    entry.mode = archive.get();
    const std::int32_t usize = readBE32(archive);
    const std::int32_t csize = readBE32(archive);
    anyBlock = true;
    entry.dataSize += usize;
    // Ten bytes frame a block: the name's closing zero or the marker, the mode, and two four-byte
    // sizes. A five-byte name with one block of csize 100 counts 5 + 10 + 100 = 115.
    entry.archiveSize += static_cast<double>(csize) + kBlockHeaderSize;
    if (usize < 0 || csize < 0 || (entry.mode != kStoredMode && entry.mode != kCompressedMode)) {
      fatal(msg::kArchiveCorrupted, usize, csize, entry.mode,
            static_cast<long long>(archive.position()));
    }
    // For a csize of 0 skipPayload reads nothing and succeeds, so the end must be tested
    // separately. The declared sizes are already added, and the entry is still listed.
    if (archive.reachedEnd() || !skipPayload(archive, csize)) {
      listing.cut = true;
      break;
    }
  }
  finishEntry();
  return listing;
}

void listArchive(ByteReader& archive) {
  const Listing listing = walkEntries(archive, [](const ListedEntry& entry) {
    say(msg::kListEntry, entry.dataSize, entry.archiveSize, entry.mode,
        shownName(entry.name).c_str());
  });
  say(msg::kListTotal, listing.dataSize, listing.archiveSize);
  // The sizes in the headers still made a listing; the damage is reported after it.
  if (listing.cut) fatal(msg::kUnexpectedEnd);
}

}  // namespace tarn
