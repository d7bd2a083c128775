// Adding files to a new archive: the entries of the create command.
#pragma once

#include <cstdint>
#include <string>

#include "archive/input_walk.h"
#include "coder/block_stream.h"
#include "common/alloc.h"
#include "common/byte_stream.h"
#include "common/session.h"
#include "model/context_predictor.h"

namespace tarn {

// What a writer keeps across all the files it adds: the archive, the one model of the run, the
// session that hears of every entry and the buffers, each allocated on first use.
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
  AddContext(ByteWriter& archive, LazyModel& model, Session& session, int threads = 1,
             std::int64_t pipelineAfter = kPipelineAfter)
      : archive_(archive),
        session_(session),
        compressor_(model, threads, &session),
        pipelineAfter_(pipelineAfter) {}

  ByteWriter& archive() { return archive_; }
  Session& session() { return session_; }
  Compressor& compressor() { return compressor_; }
  std::uint8_t* transferBuffer();
  std::int64_t pipelineAfter() const { return pipelineAfter_; }
  // Compressed bytes coded on the caller's thread so far, by every call of addInputs().
  std::int64_t& compressedSerially() { return compressedSerially_; }

 private:
  ByteWriter& archive_;
  Session& session_;
  Compressor compressor_;
  std::int64_t pipelineAfter_;
  std::int64_t compressedSerially_ = 0;
  ZeroedArray<std::uint8_t> transferBuffer_;
};

// Adds every step of `source` in order: a message becomes an event, an entry is appended, stored
// or compressed, its beginning, blocks and end reported. With threads, the files are read ahead
// of the coder and their bytes go through one pipeline run as one stream, and the events, the
// archive and the failures are those of the serial path, in the same order. A read error throws
// a Failure of TARN_E_READ.
void addInputs(AddSource& source, AddContext& context);

// Appends an entry named `name` with the rest of `input`, on the caller's thread; returns false if
// reading failed.
bool writeEntry(const std::string& name, ByteReader& input, std::uint8_t mode, AddContext& context);

// Reports an input that is skipped (TARN_EVENT_SKIPPED), why, and the system's reason where there
// is one.
void reportSkipped(Session& session, int reason, const std::string& name, int error);

// Reports a file that changed while it was read (TARN_EVENT_CHANGED): its entry holds the bytes
// read, complete.
void reportChanged(Session& session, const std::string& name);

// Throws the Failure of a failed read of the file `name`, with the system's reason.
[[noreturn]] void failReading(const std::string& name, int error);

// Writes the rest of `input` as stored blocks; an empty input still gets one empty block. Asks
// `session` for a cancel before each block. Returns false if reading failed.
bool storeFile(ByteReader& input, ByteWriter& archive, std::uint8_t* transferBuffer,
               Session& session);

}  // namespace tarn
