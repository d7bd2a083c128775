// Whole files to compressed blocks, and compressed blocks back to bytes.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "coder/binary_coder.h"
#include "common/byte_stream.h"
#include "common/session.h"
#include "model/context_predictor.h"
#include "model/predictor_pipeline.h"

namespace tarn {

// What compression keeps across the files of a run: the one model, the block buffer and, with
// more than one thread, the pipeline that runs the model's stages on them. Each is created when
// the run first codes a byte.
class Compressor {
 public:
  // How many bytes the serial path reads at a time, ahead of the model.
  static constexpr std::size_t kSerialReadBytes = 1 << 16;

  // `threads` in all, 1 for the serial path; above PredictorPipeline::kMaxThreads, the rest
  // would find nothing to do. `session`, if given, hears of every block and is asked for a
  // cancel; a segment coded on a thread of its own has none.
  Compressor(LazyModel& model, int threads, Session* session = nullptr)
      : model_(model), threads_(threads), session_(session) {}

  LazyModel& model() { return model_; }
  Session* session() { return session_; }
  BlockBuffer& buffer() { return buffer_; }
  // 1 for the serial path; also once the system has refused the pipeline's threads.
  int threads() const { return threads_; }
  // The pipeline, or none for the serial path: fewer threads than asked for where the system
  // refuses some, and none, from then on, where it refuses all but the caller's.
  PredictorPipeline* pipeline() {
    if (threads_ > 1 && !pipeline_) [[unlikely]]
      createPipeline();
    return pipeline_.get();
  }
  // Ends the pipeline's threads, once the run has nothing more to compress. The model stays.
  void finish() { pipeline_.reset(); }

 private:
  [[gnu::noinline, gnu::cold]] void createPipeline();

  LazyModel& model_;
  BlockBuffer buffer_;
  int threads_;
  Session* session_;
  std::unique_ptr<PredictorPipeline> pipeline_;
};

// Codes the rest of `input` as compressed blocks on `archive`, eight bits a byte, most
// significant first, on the caller's thread, reporting each block. A block is
// closed after a whole byte once the buffer holds more than BlockBuffer::kFlushThreshold bytes, and
// once more at the end of the input, so an empty input gives one empty block. Returns false, before
// the last block, if reading `input` failed other than at its end.
// `Input`: a file (ByteReader) or a segment's input in memory (MemoryInput); `Out`: the archive
// (ByteWriter) or a segment's body (BodyWriter).
template <class Input, class Out>
bool compressFile(Input& input, Out& archive, Compressor& compressor);

// A segment's body, written in memory on the thread that codes it; each compressed block it
// receives is reported to `onBlock`, for the progress line that the archive's writer prints once
// the segments before it are out.
class BodyWriter {
 public:
  explicit BodyWriter(std::function<void(std::int32_t usize, std::int32_t csize)> onBlock)
      : onBlock_(std::move(onBlock)) {}

  void put(std::uint8_t byte) { bytes_.push_back(byte); }
  void write(const std::uint8_t* data, std::size_t count) {
    bytes_.insert(bytes_.end(), data, data + count);
  }
  void writeBE32(std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) put(static_cast<std::uint8_t>(value >> shift));
  }
  void blockWritten(std::int32_t usize, std::int32_t csize) { onBlock_(usize, csize); }

  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::function<void(std::int32_t, std::int32_t)> onBlock_;
};

// Bytes in memory, read as compressFile reads a file: a segment's part, on the thread that codes
// it. No stream of the C library: such a thread may still run while the process exits, which
// closes every stream. `onRead`, if given, hears how many bytes each read() takes (a chunk of
// the serial path's): the progress of the coding.
class MemoryInput {
 public:
  MemoryInput(const std::uint8_t* data, std::size_t size,
              const std::function<void(std::size_t)>* onRead = nullptr)
      : data_(data), size_(size), onRead_(onRead) {}
  int get() { return at_ < size_ ? data_[at_++] : -1; }
  std::size_t read(std::uint8_t* out, std::size_t count) {
    const std::size_t n = std::min(count, size_ - at_);
    std::copy(data_ + at_, data_ + at_ + n, out);
    at_ += n;
    if (onRead_ != nullptr) (*onRead_)(n);
    return n;
  }
  std::int64_t fileSize() const { return static_cast<std::int64_t>(size_); }
  bool failed() const { return false; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  const std::function<void(std::size_t)>* onRead_;
};

extern template bool compressFile<ByteReader, ByteWriter>(ByteReader&, ByteWriter&, Compressor&);
extern template bool compressFile<MemoryInput, BodyWriter>(MemoryInput&, BodyWriter&, Compressor&);

// The blocks of the files whose bytes a pipeline run learns one after another: the coder takes the
// probabilities that the pipeline hands back and closes each file's blocks where compressFile
// closes them, so the archive is the same. `Out`: the archive, or a segment's body.
template <class Out = ByteWriter>
class PipelinedBlocks {
 public:
  PipelinedBlocks(Out& archive, Compressor& compressor)
      : archive_(archive), compressor_(compressor) {}

  // The next file's blocks begin.
  void beginFile() { coder_.emplace(archive_, compressor_.buffer(), compressor_.session()); }
  // Codes `count` bytes of the file, probabilities[8 * j + k] being the probability that bit k
  // (most significant first) of byte j is 1.
  void code(const std::uint8_t* bytes, std::int32_t count, const std::int16_t* probabilities) {
    for (std::int32_t j = 0; j < count; ++j) {
      coder_->countByte();
      coder_->codeByte(bytes[j], probabilities + 8 * j);
      if (coder_->blockFull()) coder_->flushBlock();
    }
  }
  // Closes the file's last block.
  void endFile() {
    coder_->flushBlock();
    coder_.reset();
  }

 private:
  Out& archive_;
  Compressor& compressor_;
  std::optional<BinaryCoder<CoderMode::compress, Out>> coder_;
};

// Decodes one compressed block; `archive` is just behind its mode byte. Writes the bytes to
// `output` unless it is null; either way `model` learns them, since every later block needs that.
// `session` counts them for its progress. A damaged block throws a Failure: TARN_E_TRUNCATED for a
// cut one, TARN_E_CORRUPT for one whose sizes are impossible or whose decoding does not consume
// exactly its payload. A sound block's decoding consumes exactly csize bytes, which also bounds
// the work that a crafted usize can cause.
//
// `budget`, when given, is the number of bytes that decoding may still produce, and the block's
// usize is taken from it. A block that declares more is decoded up to the budget only, those
// bytes checked like any others, and the rest of it is left unread: the result is then false,
// and the archive cannot be read on. The commands give no budget; the fuzz targets do, since a
// confident model decodes thousands of bytes from one payload byte.
bool decompressBlock(ByteReader& archive, ByteWriter* output, LazyModel& model, Session& session,
                     std::int64_t* budget = nullptr);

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
      failTruncated();
    return static_cast<std::uint32_t>(c);
  }

  // Requires: the block has been decoded in full.
  void checkConsumed() const {
    if (remaining_ != 0) corrupted();  // leaves payload bytes unread
  }

 private:
  [[noreturn]] void corrupted() const;

  ByteReader& archive_;
  std::int32_t usize_;
  std::int32_t csize_;
  std::int32_t remaining_;
};

// Throws TARN_E_CORRUPT for a compressed block's sizes that no block can have; `offset` is just
// behind them.
void checkCompressedSizes(std::int32_t usize, std::int32_t csize, std::int64_t offset);

// One compressed block decoded a piece at a time, for a reader that takes an entry's bytes as it
// asks for them. `archive` stands at the block's payload, whose sizes are known.
class BlockDecoder {
 public:
  BlockDecoder(ByteReader& archive, std::int32_t usize, std::int32_t csize)
      : payload_(archive, usize, csize), coder_(payload_), remaining_(usize) {}
  BlockDecoder(const BlockDecoder&) = delete;
  BlockDecoder& operator=(const BlockDecoder&) = delete;

  // Decodes up to `count` bytes to `out` (none: drops them) and returns how many; after the
  // block's last byte, checks that it consumed exactly its payload.
  std::int32_t decode(std::uint8_t* out, std::int32_t count, ContextPredictor& model,
                      Session& session);
  std::int32_t remaining() const { return remaining_; }

 private:
  PayloadReader payload_;
  BinaryCoder<CoderMode::decompress, PayloadReader> coder_;
  std::int32_t remaining_;
};

// Decodes one compressed block of a segment whose body is in memory: `payload` is its csize
// bytes, whose layout the reader has checked (usize >= 0, csize >= 4). Writes its usize bytes to
// `output` unless it is null. True if the block decodes consuming exactly its payload. Never ends
// the process and touches nothing shared, so that segments decode on threads of their own.
bool decodeSegmentBlock(const std::uint8_t* payload, std::int32_t usize, std::int32_t csize,
                        ContextPredictor& model, std::uint8_t* output);

// One compressed block of a segment in memory decoded a piece at a time, for the library's
// reader, which takes an entry's bytes as it asks for them. `payload` as decodeSegmentBlock's.
class SegmentBlockDecoder {
 public:
  SegmentBlockDecoder(const std::uint8_t* payload, std::int32_t usize, std::int32_t csize);
  ~SegmentBlockDecoder();
  SegmentBlockDecoder(const SegmentBlockDecoder&) = delete;
  SegmentBlockDecoder& operator=(const SegmentBlockDecoder&) = delete;

  // Decodes up to `count` bytes to `out` (none: drops them) and returns how many; false in
  // `sound` once the block has read past its payload or, at its end, not consumed all of it.
  std::int32_t decode(std::uint8_t* out, std::int32_t count, ContextPredictor& model, bool& sound);
  std::int32_t remaining() const { return remaining_; }

 private:
  struct Coder;
  std::unique_ptr<Coder> coder_;
  std::int32_t remaining_;
};

}  // namespace tarn
