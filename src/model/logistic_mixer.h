// The learnt weighted sum of the model's predictions.
#pragma once

#include <cassert>
#include <cstdint>

#include "common/alloc.h"
#include "model/logistic.h"

namespace tarn {

// Combines `inputCount` logits with one of `setCount` weight sets into a 12-bit probability.
// Owns the inputs (inputCount values) and the weights (inputCount * setCount values, set s at
// s * inputCount). Weights have 16 fraction bits and no bounds; the sum wraps modulo 2^32, so all
// weight arithmetic is done unsigned and read back as two's complement.
//
// It learns one step late: train() teaches the bit just coded to the set, inputs and output of
// the last mix(). Per bit: train, then exactly inputCount add() calls, then mix.
class LogisticMixer {
 public:
  // The learning rate, a fixed factor on the output's error.
  static constexpr int kLearningRate = 7;

  LogisticMixer(int inputCount, int setCount);

  // Moves the weights of the last set towards `bit` and empties the input list.
  void train(int bit) {
    assert(bit == 0 || bit == 1);
    const std::int32_t err = ((bit << 12) - lastOutput_) * kLearningRate;
    std::int32_t* const w = &weights_[static_cast<std::uint32_t>(selectedSet_ * inputCount_)];
    for (int i = 0; i < inputCount_; ++i) {
      // Rounded to nearest, halves towards plus infinity; the product fits in 32 bits.
      const std::int32_t step = (inputs_[i] * err + 32768) >> 16;
      w[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(w[i]) +
                                       static_cast<std::uint32_t>(step));
    }
    addedCount_ = 0;
  }

  // Appends one input, a logit. Requires: fewer than inputCount added since the last train().
  void add(int input) {
    assert(addedCount_ < inputCount_);
    inputs_[addedCount_++] = input;
  }

  // Returns the probability that the weights of `set` give the inputs.
  // Requires: 0 <= set < setCount.
  int mix(int set) {
    assert(set >= 0 && set < setCount_);
    selectedSet_ = set;
    const std::int32_t* const w = &weights_[static_cast<std::uint32_t>(set * inputCount_)];
    std::uint32_t dot = 0;
    for (int i = 0; i < inputCount_; ++i) {
      dot += static_cast<std::uint32_t>(w[i]) * static_cast<std::uint32_t>(inputs_[i]);
    }
    lastOutput_ = logistic(static_cast<std::int32_t>(dot) >> 16);  // arithmetic shift
    return lastOutput_;
  }

  int weight(int set, int input) const { return weights_[set * inputCount_ + input]; }
  // For tests: weights are otherwise reached only by learning.
  void setWeight(int set, int input, int value) { weights_[set * inputCount_ + input] = value; }
  int lastOutput() const { return lastOutput_; }
  int setCount() const { return setCount_; }

 private:
  std::int32_t inputCount_;
  std::int32_t setCount_;
  ZeroedArray<std::int32_t> inputs_;
  ZeroedArray<std::int32_t> weights_;
  std::int32_t selectedSet_ = 0;
  std::int32_t addedCount_ = 0;
  std::int32_t lastOutput_ = 2048;
};

}  // namespace tarn
