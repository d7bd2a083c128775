/*
 * Allocates a mixer's inputs and weights zeroed, so each set's sum starts at 0 whatever the
 * inputs.
 */
#include "model/logistic_mixer.h"

namespace tarn {

LogisticMixer::LogisticMixer(int inputCount, int setCount)
    : inputCount_(inputCount),
      setCount_(setCount),
      inputs_(allocZeroed<std::int32_t>(inputCount)),
      weights_(allocZeroed<std::int32_t>(static_cast<std::size_t>(inputCount) * setCount)) {
  assert(inputCount > 0 && setCount > 0);
}

}  // namespace tarn
