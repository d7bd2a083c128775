// Reading format 3: the catalogue found from the end record, and a segment's body decoded to its
// stream bytes in memory. (Extraction on these, on the bounded reading code of format 2, is to
// come.)
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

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

}  // namespace tarn
