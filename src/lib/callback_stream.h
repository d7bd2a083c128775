// The archive's bytes through the caller's callbacks, as a source or a sink of a byte stream.
#pragma once

#include <memory>

#include "common/byte_stream.h"
#include "common/tarn_api.h"

namespace tarn::lib {

// Reads through `read`; seeks through `seek` where the caller gave one (NULL: it cannot seek).
std::unique_ptr<ByteSource> callbackSource(tarn_read_fn read, tarn_seek_fn seek, void* user);
// Writes through `write`, which must take every byte it is given.
std::unique_ptr<ByteSink> callbackSink(tarn_write_fn write, void* user);

}  // namespace tarn::lib
