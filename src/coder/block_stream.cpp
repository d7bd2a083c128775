#include "coder/block_stream.h"

#include <algorithm>
#include <array>
#include <vector>

#include "coder/compress_file.h"
#include "common/block_format.h"
#include "common/messages.h"
#include "common/progress.h"
#include "common/report.h"

namespace tarn {

namespace {

// The smallest payload: the four closing bytes.
constexpr std::int32_t kMinCompressedSize = 4;

// Hands the decoder the payload of one block and holds it to the block's csize.
class PayloadReader {
 public:
  PayloadReader(ByteReader& archive, std::int32_t usize, std::int32_t csize)
      : archive_(archive), usize_(usize), csize_(csize), remaining_(csize) {}

  std::uint32_t nextByte() {
    if (remaining_ == 0) [[unlikely]]
      corrupted();  // needs more than the block holds
    --remaining_;
    const int c = archive_.get();
    if (c < 0) [[unlikely]]
      fatal(msg::kUnexpectedEnd);
    return static_cast<std::uint32_t>(c);
  }

  // Requires: the block has been decoded in full.
  void checkConsumed() const {
    if (remaining_ != 0) corrupted();  // leaves payload bytes unread
  }

 private:
  [[noreturn]] void corrupted() const {
    fatal(msg::kArchiveCorrupted, usize_, csize_, kCompressedMode,
          static_cast<long long>(archive_.position()));
  }

  ByteReader& archive_;
  std::int32_t usize_;
  std::int32_t csize_;
  std::int32_t remaining_;
};

// Decodes `count` bytes to `output` (none: drops them). A function of its own, so that the
// compiler lays out this loop as the hot path it is, apart from the block's rare failures
// (2026-12-22: 537 -> 521 instructions per decoded bit; docs/performance.md). Format 2's blocks
// have a loop of their own (segment_block.cpp): as one template for both, this one took 539
// instructions a bit, the compiler inlining otherwise (2026-12-24).
[[gnu::noinline]] void decodeBytes(BinaryCoder<CoderMode::decompress, PayloadReader>& coder,
                                   ContextPredictor& model, ByteWriter* output,
                                   std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    const int b = coder.codeByte(model, 0);
    if (output != nullptr) output->put(static_cast<std::uint8_t>(b));
    countProgress(1);
  }
}

}  // namespace

void Compressor::createPipeline() {
  ContextPredictor& model = model_.get();
  pipeline_ = std::make_unique<PredictorPipeline>(
      model, threads_ < PredictorPipeline::kMaxThreads ? threads_ : PredictorPipeline::kMaxThreads);
}

template bool compressFile<ByteReader, ByteWriter>(ByteReader&, ByteWriter&, Compressor&);

bool decompressBlock(ByteReader& archive, ByteWriter* output, LazyModel& model,
                     std::int64_t* budget) {
  const std::int32_t usize = readBE32(archive);
  const std::int32_t csize = readBE32(archive);
  if (archive.reachedEnd()) fatal(msg::kUnexpectedEnd);
  if (usize < 0 || csize < kMinCompressedSize) {
    fatal(msg::kArchiveCorrupted, usize, csize, kCompressedMode,
          static_cast<long long>(archive.position()));
  }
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
    decodeBytes(coder, predictor, output, count);
  }
  if (count < usize) return false;  // the budget ran out
  payload.checkConsumed();
  return true;
}

}  // namespace tarn
