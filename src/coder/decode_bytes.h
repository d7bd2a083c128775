// The decoding loop of a compressed block, shared by the extraction and the library's reader.
#pragma once

#include <cstdint>

#include "coder/binary_coder.h"
#include "coder/block_stream.h"
#include "common/session.h"
#include "model/context_predictor.h"

namespace tarn {

// Decodes `count` bytes, handing each to `emit`. A function of its own, so that the compiler lays
// out this loop as the hot path it is, apart from the block's rare failures (2026-12-22: 537 ->
// 521 instructions per decoded bit; docs/performance.md). The progress is counted down in a
// register and told to `session` every Session::kProgressPollBytes bytes.
template <class Emit>
[[gnu::noinline]] inline void decodeBytes(BinaryCoder<CoderMode::decompress, PayloadReader>& coder,
                                          ContextPredictor& model, Session& session,
                                          std::int32_t count, Emit emit) {
  std::int32_t countdown = session.progressCountdown;
  for (std::int32_t i = 0; i < count; ++i) {
    emit(coder.codeByte(model, 0));
    if (--countdown <= 0) [[unlikely]] {
      session.poll();
      countdown = session.progressCountdown;
    }
  }
  session.progressCountdown = countdown;
}

}  // namespace tarn
