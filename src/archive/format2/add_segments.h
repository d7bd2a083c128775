// The create command for format 2: the steps of a run cut into segments, each coded by a model
// of its own on a thread of its own, and written in order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "archive/format2/segments.h"
#include "archive/input_walk.h"
#include "coder/block_stream.h"
#include "common/byte_stream.h"
#include "common/session.h"
#include "model/model_memory.h"
#include "model/predictor_pipeline.h"

namespace tarn {

class SegmentedRun;

// Writes format 2's segments and end record to `archive`, whose header is reserved, from the
// steps of one add after another. Each add reads its files to their ends before it returns, so
// that no file stays open after its add, however many there are; the segments it fills are
// coded meanwhile, and written with their events once coded, in order, so the events of an add's
// entries come during that add or a later one, or finish(). Where a segment ends depends on the
// inputs alone (kSegmentInputBytes), so the archive is the same on any number of threads and
// however the adds cut the steps; `threads` segments are coded at once, or fewer where the memory
// does not hold as many models. `session` hears the events of the serial path for format 1, in
// the same order, with the progress of format 2's blocks. A read error throws once everything
// before it is reported.
// `segmentBytes` and `sizes` (the models' tables): kSegmentInputBytes and the format's but in
// tests, which cut small inputs into several segments, and the fuzz targets.
// Writes stored bytes to a segment's body as blocks of 1 MiB but the last, and one even for no
// bytes; `coded` counts them, for the progress of the run.
void storeBytes(const std::uint8_t* bytes, std::size_t length, BodyWriter& body,
                std::atomic<std::int64_t>& coded);

class SegmentWriter {
 public:
  SegmentWriter(ByteWriter& archive, Session& session, int threads,
                std::int64_t segmentBytes = kSegmentInputBytes, const ModelSizes& sizes = {});
  // Unwinding (a read or write error, a cancel): waits for the segments still being coded.
  ~SegmentWriter();
  SegmentWriter(const SegmentWriter&) = delete;
  SegmentWriter& operator=(const SegmentWriter&) = delete;

  // Reads every step of `source` into the segments.
  void add(AddSource& source);
  // Writes the segments left and the end record.
  void finish();

 private:
  std::unique_ptr<SegmentedRun> run_;
};

// One SegmentWriter for the steps of `source`: add, then finish.
// Codes the compressed `parts` (their bytes and lengths) through one run of `pipeline`, one
// stream as the serial path learns them, each part's blocks closed by `blocks` where
// compressFile closes a file's: `left` is the bytes of the part being coded still to code, which
// `partEnded` sets for the next part once a part's last block is closed; `onRead` hears the bytes
// the fill takes.
void codePartsOnPipeline(PredictorPipeline& pipeline, PipelinedBlocks<BodyWriter>& blocks,
                         const std::vector<std::pair<const std::uint8_t*, std::size_t>>& parts,
                         std::size_t& left, const std::function<void()>& partEnded,
                         const std::function<void(std::size_t)>& onRead);

void addSegments(AddSource& source, ByteWriter& archive, Session& session, int threads,
                 std::int64_t segmentBytes = kSegmentInputBytes, const ModelSizes& sizes = {});

}  // namespace tarn
