// Reading format 2: the listing from the headers alone, and the extract and test commands, which
// check every segment and decode the segments on threads.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "archive/extract.h"
#include "archive/format2/segments.h"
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

// What a reader of format 2 holds: the format's tables, and in memory as many decoded bytes as the
// writer puts in a segment, but in tests and the fuzz targets.
struct SegmentLimits {
  ModelSizes sizes = {};  // the models' tables
  // The decoded bytes of a segment's compressed parts that a thread keeps in memory for the
  // caller's thread to write; a segment whose parts decode to more (which the writer never
  // makes) is decoded again at its turn, into its files.
  std::int64_t decodedBytesInMemory = kSegmentInputBytes;
};

// Extracts the archive that `archive` reads, positioned behind its header, into `folder`, or,
// when that writes nothing (NoFolder), tests it: every check, every block decoded. `threads`
// segments are decoded at once. The caller's thread then makes, writes and names the files of
// each segment in archive order, one at a time: only a file that goes on in the next segment stays
// open until that one's turn. `session` hears what one thread would report, at the moments it
// would: the entries in order, and for a damaged segment the damage and every entry that holds
// bytes of it, none of which is left on the disk; its progress counts the archive's bytes decoded.
// Returns whether the archive is whole and whether every entry was extracted or kept an existing
// file; a write error throws.
ExtractOutcome readSegments(ByteReader& archive, std::int64_t archiveSize,
                            std::span<const std::string> newNames, OutputFolder& folder,
                            Session& session, int threads, const SegmentLimits& limits = {});

}  // namespace tarn
