// The learnt weighted sum of the model's predictions.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/alloc.h"
#include "model/logistic.h"

namespace tarn {

// Combines kInputs logits with one of `setCount` weight sets into a 12-bit probability. Owns the
// inputs and the weights (kInputs per set). Weights have 16 fraction bits and no bounds; the sum
// wraps modulo 2^32, so all weight arithmetic is done unsigned and read back as two's complement.
//
// The input count is a template argument, rounded up internally to a multiple of 4 (kLanes) so
// that the per-bit loops have a fixed length the compiler can vectorise. The extra lanes hold
// input 0 and weight 0 for ever: they add nothing to a sum, and training leaves them at 0.
//
// It learns one step late: train() teaches the bit just coded to the set, inputs and output of
// the last mix(). Per bit: train, then every input set once, then mix.
template <int kInputs>
class LogisticMixer {
 public:
  static constexpr int kLanes = (kInputs + 3) / 4 * 4;
  // The learning rate, a fixed factor on the output's error.
  static constexpr int kLearningRate = 7;

  // The logits of one prediction, input i at index i; the padding lanes stay 0.
  struct Inputs {
    alignas(16) std::array<std::int32_t, kLanes> logit{};
  };

  explicit LogisticMixer(int setCount)
      : setCount_(setCount),
        weights_(allocZeroed<std::int32_t>(static_cast<std::size_t>(kLanes) * setCount)) {
    static_assert(kInputs > 0);
    assert(setCount > 0);
  }

  // Moves the weights of the last set towards `bit`: each by (input * err + 32768) >> 16, which
  // rounds to nearest with halves towards plus infinity. Inputs (logits) and err (at most
  // 4096 * 7) both fit in 16 bits, so the products fit in 32.
  void train(int bit) {
    assert(bit == 0 || bit == 1);
    const std::int32_t err = ((bit << 12) - lastOutput_) * kLearningRate;
    std::int32_t* const w = selectedWeights_;
#if defined(__SSE2__)
    // One 16 x 16 -> 32 multiply-add per lane: input in the low half and err beside a zero, so
    // the high half (the input's sign) meets the zero. 2026-12-22: 4815 -> 4629 instructions
    // per byte of text.
    const __m128i factor = _mm_set1_epi32(err & 0xFFFF);
    const __m128i half = _mm_set1_epi32(32768);
    for (int i = 0; i < kLanes; i += 4) {
      const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(&inputs_.logit[i]));
      const __m128i step = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(x, factor), half), 16);
      __m128i* const weights = reinterpret_cast<__m128i*>(&w[i]);
      _mm_storeu_si128(weights, _mm_add_epi32(_mm_loadu_si128(weights), step));
    }
#else
    for (int i = 0; i < kLanes; ++i) {
      const std::int32_t step = (inputs_.logit[i] * err + 32768) >> 16;
      w[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(w[i]) +
                                       static_cast<std::uint32_t>(step));
    }
#endif
  }

  // Sets input `index` to `input`, a logit. Requires: 0 <= index < kInputs, |input| <= 2047.
  void setInput(int index, int input) {
    assert(index >= 0 && index < kInputs);
    assert(input >= -2047 && input <= 2047);
    inputs_.logit[static_cast<std::size_t>(index)] = input;
  }

  // One bit's whole turn: learns `bit`, the bit just coded, then mixes `inputs` with `set` and
  // returns the mixed logit (see mixLogit).
  int update(int bit, const Inputs& inputs, int set) {
    train(bit);
    inputs_ = inputs;
    return mixLogit(set);
  }

  // Returns the probability that the weights of `set` give the inputs.
  // Requires: 0 <= set < setCount.
  int mix(int set) {
    mixLogit(set);
    return lastOutput_;
  }

  // mix() as the logit whose probability it is, clamped to the squash table's range
  // (SquashTable::kLowest..kHighest): what comes after the mixer can look up more than the
  // probability by it, without waiting for the probability first.
  int mixLogit(int set) {
    const std::int32_t* const w = selectSet(set);
    // One lane at a time, in scalar code: the inputs were stored one by one a moment ago, and a
    // vector load over several stores waits until they have reached the cache (2026-12-22,
    // decoding 4 MiB of text: 3.40 -> 3.04 s; docs/performance.md).
    // The padding lanes add nothing, so the sum leaves them out.
    std::uint32_t dot = 0;
    for (int i = 0; i < kInputs; ++i) dot += term(w, i, inputs_.logit[i]);
    return finishLogit(dot);
  }

  // mixLogit() in steps, for a caller that has each input in hand as it sets it: selectSet(set)
  // gives the weights of `set`, the sum of term(weights, i, input i) over every input goes to
  // finishLogit(). The sum wraps modulo 2^32, so the order of its terms does not matter.
  const std::int32_t* selectSet(int set) {
    assert(set >= 0 && set < setCount_);
    selectedWeights_ = &weights_[static_cast<std::uint32_t>(set * kLanes)];
    return selectedWeights_;
  }
  static std::uint32_t term(const std::int32_t* weights, int index, int input) {
    return static_cast<std::uint32_t>(weights[index]) * static_cast<std::uint32_t>(input);
  }
  int finishLogit(std::uint32_t dot) {
    const int mixed = clampToSquash(static_cast<std::int32_t>(dot) >> 16);  // arithmetic shift
    lastOutput_ = squash(mixed);
    return mixed;
  }

  int weight(int set, int input) const { return weights_[set * kLanes + input]; }
  // For tests: weights are otherwise reached only by learning.
  void setWeight(int set, int input, int value) { weights_[set * kLanes + input] = value; }

 private:
  Inputs inputs_;
  [[maybe_unused]] std::int32_t setCount_;  // for the checks of mix()
  ZeroedArray<std::int32_t> weights_;
  std::int32_t* selectedWeights_ = weights_.get();  // set 0 until the first mix
  std::int32_t lastOutput_ = 2048;
};

}  // namespace tarn
