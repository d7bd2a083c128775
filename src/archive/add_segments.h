// The create command for format 2: the steps of a run cut into segments, each coded by a model
// of its own on a thread of its own, and written in order.
#pragma once

#include <cstdint>

#include "archive/input_walk.h"
#include "archive/segments.h"
#include "coder/block_stream.h"
#include "common/byte_stream.h"
#include "common/session.h"
#include "model/model_memory.h"

namespace tarn {

// Appends every step of `source` to `archive`, whose header is reserved, as format 2's segments
// and end record. Where a segment ends depends on the inputs alone (kSegmentInputBytes), so the
// archive is the same on any number of threads; `threads` segments are coded at once, or fewer
// where the memory does not hold as many models. `session` hears the events of the serial path
// for format 1, in the same order, with the progress of format 2's blocks. A read error throws
// once everything before it is reported.
// `segmentBytes` and `sizes` (the models' tables): kSegmentInputBytes and the format's but in
// tests, which cut small inputs into several segments, and the fuzz targets.
// Writes stored bytes to a segment's body as blocks of 1 MiB but the last, and one even for no
// bytes.
void storeBytes(const std::uint8_t* bytes, std::size_t length, BodyWriter& body);

void addSegments(AddSource& source, ByteWriter& archive, Session& session, int threads,
                 std::int64_t segmentBytes = kSegmentInputBytes, const ModelSizes& sizes = {});

}  // namespace tarn
