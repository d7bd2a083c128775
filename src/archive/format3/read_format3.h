// Reading format 3: the catalogue found from the end record, a segment's body checked and decoded
// to its stream bytes in memory, and extraction and test: every segment checked and decoded once,
// on a thread of its own, each decoded byte written to every place the catalogue maps it to.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/extract.h"
#include "archive/format3/catalogue.h"
#include "common/byte_stream.h"
#include "common/session.h"
#include "model/context_predictor.h"

namespace tarn {

struct Format3Layout {
  Catalogue catalogue;
  std::vector<std::int64_t> segmentAt;  // each segment's header, in the archive
  std::vector<std::uint64_t> streamAt;  // each segment's first stream offset
  std::int64_t catalogueAt = 0;
  // The segment that holds stream offset `at`, which lies inside the stream.
  std::size_t segmentOf(std::uint64_t at) const;
};

// Reads the end record, then the catalogue's header and body, checks them and decodes the
// catalogue with `model`, renewed for it. `archive` can seek; `size` is its length. Damage throws
// a Failure: TARN_E_TRUNCATED where the archive is too short for its records, TARN_E_CORRUPT
// otherwise.
Format3Layout readCatalogue(ByteReader& archive, std::int64_t size, LazyModel& model);

// Reads segment `index`'s header and body into `body` and checks them against the catalogue and
// the body's check: 0, or the TARN_DAMAGE_... found (`body` then empty). A cut throws.
int readStreamSegment(ByteReader& archive, const Format3Layout& layout, std::size_t index,
                      std::vector<std::uint8_t>& body);

// Who hears of a body's decoding, block by block: a request to stop (the body is then given up
// as though it did not decode), and a count of the archive's bytes decoded (each block's header
// and payload), both read and added to from any thread.
struct DecodeWatch {
  const std::atomic<bool>* stop = nullptr;
  std::atomic<std::int64_t>* done = nullptr;
  std::int64_t* counted = nullptr;  // with `done`: the same count, the decoding thread's own
  Session* poll = nullptr;          // polled after each block: only on the thread that owns it
};

// The stream bytes of a segment's body of `streamBytes` bytes, decoded with `model`, fresh for
// it; none where a block is out of place or does not decode.
std::optional<std::vector<std::uint8_t>> decodeStreamBody(const std::vector<std::uint8_t>& body,
                                                          std::uint64_t streamBytes,
                                                          ContextPredictor& model,
                                                          const DecodeWatch& watch = {});

// What a reader of format 3 holds: the format's tables, and in memory at most this many stream
// bytes that files still to be named need from segments already decoded (the rest in a scratch
// file without a name), but in tests.
struct Format3Limits {
  ModelSizes sizes = {};
  std::int64_t keptInMemory = std::int64_t{64} << 20;
};

// x and t of format 3 (`folder` writes nothing for t), `archive` seekable, of `size` bytes. Every
// segment is read and checked in order on the caller's thread and decoded once, `threads` at
// once. Each file is made, written and named once the last segment it needs is decoded, every
// one of them checked (a later copy of a name once the earlier one is done with), one file at a
// time on the caller's thread, in the order of the segments where they complete and the
// catalogue's within one: so `session` hears what one thread would report. The stream bytes that
// later files need are kept meanwhile (StreamKeep). A damaged segment is reported, and so is each
// file with bytes in it, which is never named. A damaged end record or catalogue throws, as
// nothing can be named; so does a write error.
ExtractOutcome readFormat3(ByteReader& archive, std::int64_t size,
                           std::span<const std::string> newNames, OutputFolder& folder,
                           Session& session, int threads, const Format3Limits& limits = {});

}  // namespace tarn
