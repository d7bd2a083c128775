#include "coder/block_stream.h"

#include <algorithm>
#include <array>
#include <vector>

#include "coder/decode_bytes.h"
#include "common/block_format.h"
#include "common/failure.h"

namespace tarn {

namespace {

// The smallest payload: the four closing bytes.
constexpr std::int32_t kMinCompressedSize = 4;

// Compresses `first` and the rest of `input` on this thread. The bytes are read ahead, so that
// the history-table lookups of each are planned, and fetched, a few bytes before the model
// needs them, as the pipeline's context stage does.
void compressSerially(ByteReader& input, int first,
                      BinaryCoder<CoderMode::compress, ByteWriter>& coder,
                      ContextPredictor& predictor, Session& session) {
  constexpr std::size_t kAhead = ContextSlots::kFetchAheadBytes;
  constexpr std::size_t kChunk = Compressor::kSerialReadBytes;
  std::vector<std::uint8_t> bytes(kChunk);
  // The lookups of the bytes from the one being coded up to kAhead after it, by position modulo
  // the ring's size.
  std::array<ContextSlots::ByteLookups, kAhead + 1> planned;
  ContextSlots::LookupPlanner planner(predictor.slots());
  bytes[0] = static_cast<std::uint8_t>(first);
  std::size_t count = 1 + input.read(bytes.data() + 1, kChunk - 1);
  while (count > 0) {
    for (std::size_t j = 0; j < kAhead && j < count; ++j) {
      planned[j] = planner.plan(bytes[j]);
      predictor.slots().prefetchLookups(planned[j]);
    }
    for (std::size_t i = 0; i < count; ++i) {
      const ContextSlots::ByteLookups* ahead = nullptr;
      if (i + kAhead < count) {
        ContextSlots::ByteLookups& next = planned[(i + kAhead) % planned.size()];
        next = planner.plan(bytes[i + kAhead]);
        ahead = &next;
      }
      coder.countByte();
      predictor.countBytes(1);
      coder.codeByte(predictor, bytes[i], planned[i % planned.size()], ahead);
      if (coder.blockFull()) coder.flushBlock();
    }
    session.poll();  // once a chunk: a cancel is seen within a few milliseconds
    count = input.read(bytes.data(), kChunk);
  }
}

}  // namespace

void Compressor::createPipeline() {
  ContextPredictor& model = model_.get();
  pipeline_ = std::make_unique<PredictorPipeline>(
      model, threads_ < PredictorPipeline::kMaxThreads ? threads_ : PredictorPipeline::kMaxThreads);
}

bool compressFile(ByteReader& input, ByteWriter& archive, Compressor& compressor) {
  BinaryCoder<CoderMode::compress, ByteWriter> coder(archive, compressor.buffer(),
                                                     &compressor.session());
  // The model comes into being with the first byte, so an empty file needs none.
  const int first = input.get();
  if (first >= 0) {
    ContextPredictor& model = compressor.model().get();
    model.expectBytes(input.fileSize());
    compressSerially(input, first, coder, model, compressor.session());
  }
  if (input.failed()) return false;
  coder.flushBlock();
  return true;
}

void PayloadReader::corrupted() const {
  failDamaged(TARN_E_CORRUPT, usize_, csize_, kCompressedMode, archive_.position());
}

void checkCompressedSizes(std::int32_t usize, std::int32_t csize, std::int64_t offset) {
  if (usize < 0 || csize < kMinCompressedSize) {
    failDamaged(TARN_E_CORRUPT, usize, csize, kCompressedMode, offset);
  }
}

bool decompressBlock(ByteReader& archive, ByteWriter* output, LazyModel& model, Session& session,
                     std::int64_t* budget) {
  const std::int32_t usize = readBE32(archive);
  const std::int32_t csize = readBE32(archive);
  if (archive.reachedEnd()) failTruncated();
  checkCompressedSizes(usize, csize, archive.position());
  PayloadReader payload(archive, usize, csize);
  BinaryCoder<CoderMode::decompress, PayloadReader> coder(payload);
  std::int32_t count = usize;
  if (budget != nullptr) {
    // Debited before decoding, which may end the process midway (in the fuzz targets: unwind).
    const std::int64_t allowed = *budget;
    *budget = std::max<std::int64_t>(allowed - usize, 0);
    if (usize > allowed) count = static_cast<std::int32_t>(allowed);
  }
  if (count > 0) {
    ContextPredictor& predictor = model.get();
    predictor.countBytes(count);
    decodeBytes(coder, predictor, session, count, [output](int b) {
      if (output != nullptr) output->put(static_cast<std::uint8_t>(b));
    });
  }
  if (count < usize) return false;  // the budget ran out
  payload.checkConsumed();
  return true;
}

}  // namespace tarn
