// The list command: one line per entry with its sizes, mode and name, then the totals.
#pragma once

#include <functional>
#include <string>

#include "common/byte_stream.h"

namespace tarn {

// One entry as the listing sees it. Sizes are doubles, so that sums pass 2^32 without loss.
struct ListedEntry {
  std::string name;    // at most 1023 bytes of the stored name
  double dataSize;     // the sum of the blocks' usize
  double archiveSize;  // the name bytes kept, plus 10 + csize for each block
  int mode;            // the mode byte of the entry's last block
};

struct Listing {
  double dataSize = 0;
  double archiveSize = 0;  // the header included
  bool cut = false;        // the archive ended inside a block
};

// Walks the archive that `archive` reads, positioned just behind its header, and calls `onEntry`
// for every entry. Reads only block headers and skips payloads, so no model is needed. A block
// header with a negative size or a mode other than 's' and 'c' (also the end of the archive in
// its place) ends the process with "Archive corrupted ...".
Listing walkEntries(ByteReader& archive, const std::function<void(const ListedEntry&)>& onEntry);

// Prints the listing: a line per entry and the totals. An archive cut inside a block is listed
// from its headers and then reported, with exit status 1.
void listArchive(ByteReader& archive);

}  // namespace tarn
