#include "archive/list.h"

#include <array>
#include <cstdint>

#include "archive/format.h"
#include "common/block_format.h"
#include "common/failure.h"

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

HeaderWalk::Step HeaderWalk::next(ListedEntry& entry, std::vector<BlockPlace>* blocks) {
  if (cut_) return Step::cut;
  if (blocks != nullptr) blocks->clear();
  int c = pending_ == -2 ? archive_.get() : pending_;
  if (c < 0) return Step::end;
  entry.name.clear();
  entry.dataSize = 0;
  entry.archiveSize = 0;
  if (c != kBlockMarker) {
    entry.name.assign(1, static_cast<char>(c));
    while ((c = archive_.get()) > 0) {
      if (entry.name.size() < static_cast<std::size_t>(kMaxNameLength)) {
        entry.name += static_cast<char>(c);
      }
    }
    entry.archiveSize = static_cast<double>(entry.name.size());
  }
  // Blocks until the next name or the end. A name cut by the end of the archive leads here too,
  // and fails as a bad mode byte.
  for (;;) {
    entry.mode = archive_.get();
    const std::int32_t usize = readBE32(archive_);
    const std::int32_t csize = readBE32(archive_);
    entry.dataSize += usize;
    entry.archiveSize += static_cast<double>(csize) + kBlockHeaderSize;
    if (entry.mode != kStoredMode && entry.mode != kCompressedMode) {
      failDamaged(TARN_E_MODE, usize, csize, entry.mode, archive_.position());
    }
    if (usize < 0 || csize < 0) {
      failDamaged(TARN_E_CORRUPT, usize, csize, entry.mode, archive_.position());
    }
    if (blocks != nullptr) blocks->push_back({entry.mode, usize, csize, archive_.position()});
    if (archive_.reachedEnd() || !skipPayload(archive_, csize)) {
      cut_ = true;
      position_ = archive_.position();
      return Step::entry;
    }
    c = archive_.get();
    if (c != kBlockMarker) break;
  }
  pending_ = c;
  position_ = archive_.position();
  return Step::entry;
}

Listing walkEntries(ByteReader& archive, const std::function<void(const ListedEntry&)>& onEntry) {
  Listing listing;
  listing.archiveSize = kArchiveHeaderSize;
  HeaderWalk walk(archive);
  ListedEntry entry;
  for (;;) {
    const HeaderWalk::Step step = walk.next(entry);
    if (step == HeaderWalk::Step::end) break;
    if (step == HeaderWalk::Step::cut) {
      listing.cut = true;
      break;
    }
    onEntry(entry);
    listing.dataSize += entry.dataSize;
    listing.archiveSize += entry.archiveSize;
  }
  return listing;
}

}  // namespace tarn
