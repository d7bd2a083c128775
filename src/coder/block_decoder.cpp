// One compressed block decoded a piece at a time, for the library's reader. Apart from
// block_stream.cpp, whose decoding loop for extraction the compiler inlines the model into less
// fully when the file holds these loops too (2026-12-24, tarn x on 1 MiB of text: 536 -> 520
// instructions a decoded bit; docs/performance.md).
#include <algorithm>

#include "coder/block_stream.h"
#include "coder/decode_bytes.h"

namespace tarn {

std::int32_t BlockDecoder::decode(std::uint8_t* out, std::int32_t count, ContextPredictor& model,
                                  Session& session) {
  const std::int32_t n = std::min(count, remaining_);
  if (n > 0) {
    model.countBytes(n);
    if (out != nullptr) {
      decodeBytes(coder_, model, session, n,
                  [&out](int b) { *out++ = static_cast<std::uint8_t>(b); });
    } else {
      decodeBytes(coder_, model, session, n, [](int) {});
    }
    remaining_ -= n;
  }
  if (remaining_ == 0) payload_.checkConsumed();
  return n;
}

}  // namespace tarn
