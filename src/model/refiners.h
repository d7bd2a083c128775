// The two corrections of the mixed probability.
#pragma once

#include "model/adaptive_map.h"
#include "model/bit_position.h"

namespace tarn {

// Corrects the mixer's probability twice, by the position in the byte (order 0: 256 contexts)
// and then by that and the previous byte, as partialByte ^ prevByte << 6 (16384 contexts),
// blending each correction 3 : 1 into the probability it corrects. Owns the two refine maps.
class Refiners {
 public:
  static constexpr int kOrder0Contexts = 256;
  static constexpr int kOrder1Contexts = 1 << 14;

  Refiners() : order0Refiner_(kOrder0Contexts), order1Refiner_(kOrder1Contexts) {}

  // Learns `bit` and corrects the mixer's output for the next bit, whose logit (clamped to the
  // squash table's range) is `mixed`; `position` is already past `bit`.
  template <int kBitCount>
  int update(int bit, int mixed, const Position<kBitCount>& position) {
    return refineOrder1(bit, refineOrder0(bit, mixed, position), position);
  }

  // Starts fetching the knots that the order-1 refinement of the bit after `position` reads.
  // Their context is known as soon as the bit is, well before the probability that picks two
  // knots of it, and its 1.5 MiB of knots do not stay in a core's own cache: a decoder that
  // fetches them first waits for them less (2026-12-22, decoding 4 MiB of text: 3.68 -> 3.48 s).
  template <int kBitCount>
  [[gnu::always_inline]] void prefetch(const Position<kBitCount>& position) const {
    order1Refiner_.prefetchContext(position.partialByte ^ (position.prevByte << 6));
  }

  // The two halves of update(), for a schedule that runs them apart.
  template <int kBitCount>
  int refineOrder0(int bit, int mixed, const Position<kBitCount>& position) {
    order0Refiner_.update(bit);
    return blend(squash(mixed), order0Refiner_.refineLogit(mixed, position.partialByte));
  }
  template <int kBitCount>
  int refineOrder1(int bit, int p, const Position<kBitCount>& position) {
    order1Refiner_.update(bit);
    return blend(p, order1Refiner_.refine(p, position.partialByte ^ (position.prevByte << 6)));
  }

 private:
  // Three parts correction to one part input, rounded down: both are 0..4095, so is the blend.
  static int blend(int p, int r) { return (p + 3 * r) >> 2; }

  RefineMap order0Refiner_;
  RefineMap order1Refiner_;
};

}  // namespace tarn
