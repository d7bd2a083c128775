#include "coder/block_stream.h"

#include <algorithm>
#include <array>
#include <vector>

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
// (2026-12-22: 537 -> 521 instructions per decoded bit; docs/performance.md).
// `kCountProgress`: the extract command's progress line counts the bytes, which only the thread
// that runs the command may do.
template <bool kCountProgress, class Payload, class Output>
[[gnu::noinline]] void decodeBytes(BinaryCoder<CoderMode::decompress, Payload>& coder,
                                   ContextPredictor& model, Output* output, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    const int b = coder.codeByte(model, 0);
    if (output != nullptr) output->put(static_cast<std::uint8_t>(b));
    if constexpr (kCountProgress) countProgress(1);
  }
}

// A segment's payload in memory: reading past it gives zeros and is remembered.
class MemoryPayload {
 public:
  MemoryPayload(const std::uint8_t* begin, std::int32_t size) : at_(begin), end_(begin + size) {}
  std::uint32_t nextByte() {
    if (at_ == end_) [[unlikely]] {
      overrun_ = true;
      return 0;
    }
    return *at_++;
  }
  bool overrun() const { return overrun_; }
  bool consumedExactly() const { return !overrun_ && at_ == end_; }

 private:
  const std::uint8_t* at_;
  const std::uint8_t* end_;
  bool overrun_ = false;
};

// Compresses `first` and the rest of `input` on this thread. The bytes are read ahead, so that
// the history-table lookups of each are planned, and fetched, a few bytes before the model
// needs them, as the pipeline's context stage does.
template <class Coder>
void compressSerially(ByteReader& input, int first, Coder& coder, ContextPredictor& predictor) {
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
    count = input.read(bytes.data(), kChunk);
  }
}

}  // namespace

void Compressor::createPipeline() {
  ContextPredictor& model = model_.get();
  pipeline_ = std::make_unique<PredictorPipeline>(
      model, threads_ < PredictorPipeline::kMaxThreads ? threads_ : PredictorPipeline::kMaxThreads);
}

template <class Out>
bool compressFile(ByteReader& input, Out& archive, Compressor& compressor) {
  BinaryCoder<CoderMode::compress, Out> coder(archive, compressor.buffer());
  // The model comes into being with the first byte, so an empty file needs none.
  const int first = input.get();
  if (first >= 0) {
    ContextPredictor& model = compressor.model().get();
    model.expectBytes(input.fileSize());
    compressSerially(input, first, coder, model);
  }
  if (input.failed()) return false;
  coder.flushBlock();
  return true;
}

template bool compressFile<ByteWriter>(ByteReader&, ByteWriter&, Compressor&);
template bool compressFile<BodyWriter>(ByteReader&, BodyWriter&, Compressor&);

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
    decodeBytes<true>(coder, predictor, output, count);
  }
  if (count < usize) return false;  // the budget ran out
  payload.checkConsumed();
  return true;
}

bool decodeSegmentBlock(const std::uint8_t* payload, std::int32_t usize, std::int32_t csize,
                        ContextPredictor& model, OffsetWriter* output) {
  MemoryPayload source(payload, csize);
  BinaryCoder<CoderMode::decompress, MemoryPayload> coder(source);
  model.countBytes(usize);
  // In pieces, so that a block whose usize lies stops soon after its payload runs out.
  constexpr std::int32_t kPiece = 1 << 12;
  for (std::int32_t left = usize; left > 0; left -= kPiece) {
    decodeBytes<false>(coder, model, output, std::min(left, kPiece));
    if (source.overrun()) return false;
  }
  return source.consumedExactly();
}

}  // namespace tarn
