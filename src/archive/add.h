// Adding files to a new archive: the entries of the create command.
#pragma once

#include <cstdint>
#include <string>

#include "archive/input_walk.h"
#include "coder/block_stream.h"
#include "common/alloc.h"
#include "common/byte_stream.h"
#include "model/context_predictor.h"

namespace tarn {

// What the create command keeps across all the files it adds: the archive, the one model of the
// run and the buffers, each allocated on first use.
class AddContext {
 public:
  // Stored files are cut into blocks of at most this size and copied through one buffer of it.
  static constexpr int kStoredBlockSize = 1 << 20;
  // With threads, compressed files are coded on the caller's thread alone until the run meets one
  // that would take it past this many bytes, and from there to the end on the pipeline: a small
  // job gains nothing from threads that cost it more to start than its bytes take (2026-12-24: a
  // 1 KB file 14 -> 13 ms; docs/performance.md).
  static constexpr std::int64_t kPipelineAfter = 64 << 10;

  // `threads` for compression in all: 1 for the serial path. `pipelineAfter`: kPipelineAfter but
  // in tests, which reach the pipeline with small inputs.
  AddContext(ByteWriter& archive, LazyModel& model, int threads = 1,
             std::int64_t pipelineAfter = kPipelineAfter)
      : archive_(archive), compressor_(model, threads), pipelineAfter_(pipelineAfter) {}

  ByteWriter& archive() { return archive_; }
  Compressor& compressor() { return compressor_; }
  std::uint8_t* transferBuffer();
  std::int64_t pipelineAfter() const { return pipelineAfter_; }

 private:
  ByteWriter& archive_;
  Compressor compressor_;
  std::int64_t pipelineAfter_;
  ZeroedArray<std::uint8_t> transferBuffer_;
};

// Adds every step of `source` in order: a message is printed, an entry appended, stored or
// compressed, with its name echoed. With threads, the files are read ahead of the coder and their
// bytes go through one pipeline run as one stream, and standard output, the archive and the
// failures are those of the serial path, in the same order. A read error ends the process.
void addInputs(AddSource& source, AddContext& context);

// Appends an entry named `name` with the rest of `input`, on the caller's thread; returns false if
// reading failed.
bool writeEntry(const std::string& name, ByteReader& input, std::uint8_t mode, AddContext& context);

// Prints the message of a step: its format with the name, and the reason where there is one.
void sayMessage(const char* format, const std::string& name, int error);

// Ends the process on a failed read of the file `name`, with the system's reason.
[[noreturn]] void failReading(const std::string& name, int error);

// Writes the rest of `input` as stored blocks; an empty input still gets one empty block.
// Returns false if reading failed.
bool storeFile(ByteReader& input, ByteWriter& archive, std::uint8_t* transferBuffer);

}  // namespace tarn
