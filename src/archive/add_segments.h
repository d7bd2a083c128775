// The create command for format 2: the steps of a run cut into segments, each coded by a model
// of its own on a thread of its own, and written in order.
#pragma once

#include <cstdint>
#include <memory>

#include "archive/input_walk.h"
#include "archive/segments.h"
#include "common/byte_stream.h"
#include "common/session.h"
#include "model/model_memory.h"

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
void addSegments(AddSource& source, ByteWriter& archive, Session& session, int threads,
                 std::int64_t segmentBytes = kSegmentInputBytes, const ModelSizes& sizes = {});

}  // namespace tarn
