// The create command for format 3: a planning pass over the inputs, then a coding pass that reads
// each stored chunk again and codes the stream's segments on threads of their own.
#pragma once

#include <cstdint>

#include "archive/format3/catalogue.h"
#include "archive/input_walk.h"
#include "common/byte_stream.h"
#include "common/session.h"
#include "model/model_memory.h"

namespace tarn {

// Appends every step of `source` to `archive`, whose header is reserved, as format 3's segments,
// catalogue and end record. The plan depends on the inputs alone, so the archive is the same on
// any number of threads; `threads` segments are coded at once, or fewer where the memory does not
// hold as many models. `session` hears the walk's messages and each entry's beginning and end in
// the planning pass, and each file that changed before the coding pass read it again
// (TARN_EVENT_SKIPPED, TARN_REASON_CHANGED), which the catalogue leaves out. A read error of the
// planning pass throws once everything before it is reported. Returns false if a file changed.
// `segmentBytes` and `sizes`: kStreamSegmentBytes and the format's but in tests and the fuzz
// targets; `planBudget`: what the plan may hold (Plan::setBudget()), negative for what the
// system's limits leave beside the caller and one coding thread.
bool addFormat3(AddSource& source, ByteWriter& archive, Session& session, int threads,
                std::int64_t segmentBytes = kStreamSegmentBytes, const ModelSizes& sizes = {},
                std::int64_t planBudget = -1);

}  // namespace tarn
