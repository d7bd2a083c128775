/*
 * Sizes the match predictor's two zeroed tables and derives their index masks.
 */
#include "model/match_predictor.h"

namespace tarn {

MatchPredictor::MatchPredictor(std::int32_t memory)
    : bufferMask_(memory / 2 - 1),
      tableMask_(memory / 8 - 1),
      lengthMap_(kLengthContexts),
      historyBuffer_(allocZeroed<std::uint8_t>(static_cast<std::size_t>(memory / 2))),
      positionTable_(allocZeroed<std::int32_t>(static_cast<std::size_t>(memory / 8))) {
  // The masks wrap indexes correctly only for powers of two; 16 gives masks 7 and 1.
  assert(memory >= 16 && (memory & (memory - 1)) == 0);
}

}  // namespace tarn
