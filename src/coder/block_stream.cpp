/*
 * Decodes a compressed block from an archive and starts the compressor's pipeline. A block's two
 * big-endian sizes are checked first; then the coder pulls the payload through PayloadReader,
 * whose failures report both sizes and the archive position. The model and session carry over from
 * block to block, so blocks must be decoded in archive order.
 */
#include "coder/block_stream.h"

#include <algorithm>
#include <array>
#include <vector>

#include "coder/compress_file.h"
#include "coder/decode_bytes.h"
#include "common/block_format.h"
#include "common/failure.h"

namespace tarn {

namespace {

// The smallest payload: the four closing bytes.
constexpr std::int32_t kMinCompressedSize = 4;

}  // namespace

void Compressor::createPipeline() {
  ContextPredictor& model = model_.get();
  // A failed start sets threads_ to 1, which also keeps pipeline() from trying again at its next
  // call.
  pipeline_ = PredictorPipeline::start(
      model, threads_ < PredictorPipeline::kMaxThreads ? threads_ : PredictorPipeline::kMaxThreads);
  // Where not even two threads start, the run goes on serially: the archive is the same.
  if (!pipeline_) threads_ = 1;
}

template bool compressFile<ByteReader, ByteWriter>(ByteReader&, ByteWriter&, Compressor&);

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
  // Tested before the sizes are judged, so that a cut header fails as truncated, not as corrupt.
  if (archive.reachedEnd()) failTruncated();
  checkCompressedSizes(usize, csize, archive.position());
  PayloadReader payload(archive, usize, csize);
  BinaryCoder<CoderMode::decompress, PayloadReader> coder(payload);
  std::int32_t count = usize;
  if (budget != nullptr) {
    // Debited before decoding, which may throw midway.
    const std::int64_t allowed = *budget;
    *budget = std::max<std::int64_t>(allowed - usize, 0);
    // With usize 1000 and a budget of 300, count becomes 300 and the budget 0; the cast fits,
    // since allowed is below usize.
    if (usize > allowed) count = static_cast<std::int32_t>(allowed);
  }
  if (count > 0) {
    ContextPredictor& predictor = model.get();
    predictor.countBytes(count);
    decodeBytes(coder, predictor, session, count, [output](int b) {
      if (output != nullptr) output->put(static_cast<std::uint8_t>(b));
    });
  }
  // Returns ahead of checkConsumed(), which requires a block decoded in full.
  if (count < usize) return false;  // the budget ran out
  payload.checkConsumed();
  return true;
}

}  // namespace tarn
