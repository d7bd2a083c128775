// Reading format 3: the catalogue found from the end record, a segment's body decoded to its
// stream bytes in memory, and extraction and test: every segment checked and decoded on a thread
// of its own, each decoded byte written to every place the catalogue maps it to.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <span>
#include <string>

#include "archive/extract.h"
#include "archive/format3/catalogue.h"
#include "common/byte_stream.h"
#include "model/context_predictor.h"

namespace tarn {

struct Format3Layout {
  Catalogue catalogue;
  std::vector<std::int64_t> segmentAt;  // each segment's header, in the archive
  std::vector<std::uint64_t> streamAt;  // each segment's first stream offset
  std::int64_t catalogueAt = 0;
};

// Reads the end record, then the catalogue's header and body, checks them and decodes the
// catalogue with `model`, renewed for it. `archive` can seek; `size` is its length. Damage throws
// a Failure: TARN_E_TRUNCATED where the archive is too short for its records, TARN_E_CORRUPT
// otherwise.
Format3Layout readCatalogue(ByteReader& archive, std::int64_t size, LazyModel& model);

// The stream bytes of a segment's body of `streamBytes` bytes, decoded with `model`, fresh for
// it; none where a block is out of place or does not decode.
std::optional<std::vector<std::uint8_t>> decodeStreamBody(const std::vector<std::uint8_t>& body,
                                                          std::uint64_t streamBytes,
                                                          ContextPredictor& model);

// x and t of format 3 (`folder` writes nothing for t), `archive` seekable, of `size` bytes. Each
// file is created when the first segment that holds its bytes is decoded, and named once its last
// one is, every segment of it checked; a damaged segment is reported, and so is each file with
// bytes in it, which is never named. Files whose bytes lie in several segments are held open
// from their first to their last, at most kOpenAcross at once (and a quarter of the descriptors
// the process may open): the others wait for a further pass over the segments they need; every
// other file is named as soon as its last piece is written, so one is open at a time. A damaged end
// record or catalogue throws, as nothing can be named.
inline constexpr std::size_t kOpenAcross = 128;
ExtractOutcome readFormat3(ByteReader& archive, std::int64_t size,
                           std::span<const std::string> newNames, OutputFolder& folder,
                           Session& session, int threads, const ModelSizes& sizes);

}  // namespace tarn
