// Whole files to compressed blocks, and compressed blocks back to bytes.
#pragma once

#include <optional>

#include "coder/binary_coder.h"
#include "common/byte_stream.h"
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
  // would find nothing to do.
  Compressor(LazyModel& model, int threads) : model_(model), threads_(threads) {}

  LazyModel& model() { return model_; }
  BlockBuffer& buffer() { return buffer_; }
  int threads() const { return threads_; }
  // The pipeline, or none for the serial path.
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
  std::unique_ptr<PredictorPipeline> pipeline_;
};

// Codes the rest of `input` as compressed blocks on `archive`, eight bits a byte, most
// significant first, on the caller's thread, printing a progress line after each block. A block is
// closed after a whole byte once the buffer holds more than BlockBuffer::kFlushThreshold bytes, and
// once more at the end of the input, so an empty input gives one empty block. Returns false, before
// the last block, if reading `input` failed other than at its end.
bool compressFile(ByteReader& input, ByteWriter& archive, Compressor& compressor);

// The blocks of the files whose bytes a pipeline run learns one after another: the coder takes the
// probabilities that the pipeline hands back and closes each file's blocks where compressFile
// closes them, so the archive is the same.
class PipelinedBlocks {
 public:
  PipelinedBlocks(ByteWriter& archive, Compressor& compressor)
      : archive_(archive), compressor_(compressor) {}

  // The next file's blocks begin.
  void beginFile() { coder_.emplace(archive_, compressor_.buffer()); }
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
  ByteWriter& archive_;
  Compressor& compressor_;
  std::optional<BinaryCoder<CoderMode::compress, ByteWriter>> coder_;
};

// Decodes one compressed block; `archive` is just behind its mode byte. Writes the bytes to
// `output` unless it is null; either way `model` learns them, since every later block needs that.
// A damaged block ends the process: a cut one with "Unexpected end of archive", one whose sizes
// are impossible or whose decoding does not consume exactly its payload with "Archive corrupted".
// A sound block's decoding consumes exactly csize bytes, which also bounds the work that a
// crafted usize can cause.
//
// `budget`, when given, is the number of bytes that decoding may still produce, and the block's
// usize is taken from it. A block that declares more is decoded up to the budget only, those
// bytes checked like any others, and the rest of it is left unread: the result is then false,
// and the archive cannot be read on. The commands give no budget; the fuzz targets do, since a
// confident model decodes thousands of bytes from one payload byte.
bool decompressBlock(ByteReader& archive, ByteWriter* output, LazyModel& model,
                     std::int64_t* budget = nullptr);

}  // namespace tarn
