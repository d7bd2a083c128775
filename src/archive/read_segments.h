// Reading format 2: the listing from the headers alone, and the extract and test commands, which
// check every segment and decode the segments on threads.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "archive/extract.h"
#include "archive/list.h"
#include "common/byte_stream.h"
#include "common/session.h"
#include "model/model_memory.h"

namespace tarn {

// Walks the archive of `archiveSize` bytes that `archive` reads, positioned behind its header,
// from the segment headers and the entries' block headers, skipping every payload, and calls
// `onEntry` for every entry, once all its parts are known; its archiveSize counts its name and
// blocks. A damaged header or layout throws a Failure once the entries before it are given
// (TARN_E_TRUNCATED for a cut, TARN_E_CORRUPT with its damage and segment). Returns the totals,
// the whole file counted.
// Format 2: where a segment's body lies, and what its header says of it.
struct SegmentPlace {
  std::int64_t body;  // its offset in the archive
  std::uint64_t length;
  std::uint32_t crc;
  std::uint64_t continuedAt;
};

// With `places`, each segment's place is added there, and each entry lists its parts.
Listing walkSegments(ByteReader& archive, std::int64_t archiveSize,
                     const std::function<void(const ListedEntry&)>& onEntry,
                     std::vector<SegmentPlace>* places = nullptr);

// Extracts the archive that `archive` reads, positioned behind its header, into `folder`, or,
// when that writes nothing (NoFolder), tests it: every check, every block decoded. `threads`
// segments are decoded at once. `session` hears what one thread would report: the entries in order
// as each segment is done, and for a damaged segment the damage and every entry that holds bytes
// of it, none of which is left on the disk. Returns whether the archive is whole and whether every
// entry was extracted or kept an existing file; a write error throws. `sizes`: the models'
// tables, the format's but in tests and the fuzz targets.
ExtractOutcome readSegments(ByteReader& archive, std::int64_t archiveSize,
                            std::span<const std::string> newNames, OutputFolder& folder,
                            Session& session, int threads, const ModelSizes& sizes = {});

}  // namespace tarn
