// Walking an archive by its block headers alone, for the listing and for a reader that finds each
// entry's blocks before it decodes them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive/format2/segments.h"
#include "common/byte_stream.h"

namespace tarn {

// One entry as the listing sees it. Sizes are doubles, so that sums pass 2^32 without loss.
// Format 2: where a part of an entry lies, its segment's number and its own in that body.
struct PartPlace {
  std::uint32_t segment;
  std::uint32_t part;
};

struct ListedEntry {
  std::string name;                   // at most 1023 bytes of the stored name
  double dataSize;                    // the sum of the blocks' usize
  double archiveSize;                 // the name bytes kept, plus 10 + csize for each block
  int mode;                           // the mode byte of the entry's last block
  std::vector<PartPlace> parts = {};  // format 2: each of its parts, in order
  EntryAttributes attributes = {};    // format 2: its permission bits and time
};

// A block of an entry: its header and where its payload begins.
struct BlockPlace {
  int mode;
  std::int32_t usize;
  std::int32_t csize;
  std::int64_t payload;  // offset in the archive
};

struct Listing {
  double dataSize = 0;
  double archiveSize = 0;  // the header included
  bool cut = false;        // the archive ended inside a block
};

// The entries of an archive one at a time, from their block headers; payloads are skipped, so no
// model is needed.
class HeaderWalk {
 public:
  // `archive` is positioned just behind the header.
  explicit HeaderWalk(ByteReader& archive) : archive_(archive) {}

  enum class Step { entry, end, cut };
  // The next entry, every block header of it read: `entry`, with its blocks in `blocks` if given;
  // `end` after the last; `cut` once the archive has ended inside a block, after the entry of
  // that block (listed with the sizes it declares). A block header with a negative size or a
  // mode other than 's' and 'c' (also the end of the archive in its place) throws a Failure of
  // TARN_E_CORRUPT or TARN_E_MODE.
  Step next(ListedEntry& entry, std::vector<BlockPlace>* blocks = nullptr);

  // Where the walk stands, for a reader that reads elsewhere in between: the archive's position
  // to go back to before the next call.
  std::int64_t position() const { return position_; }

 private:
  ByteReader& archive_;
  std::int64_t position_ = 0;
  int pending_ = -2;  // the byte read after the last block, -2 before the first entry
  bool cut_ = false;
};

// Walks the archive that `archive` reads, positioned just behind its header, and calls `onEntry`
// for every entry; throws as HeaderWalk::next() does.
Listing walkEntries(ByteReader& archive, const std::function<void(const ListedEntry&)>& onEntry);

}  // namespace tarn
