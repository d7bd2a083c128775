// Where the coded bits stand inside their byte.
#pragma once

#include <cassert>
#include <cstdint>
#include <utility>

namespace tarn {

// The position right after a bit, as every part of the model sees it. How many bits of the byte
// are known is a constant, so the parts' per-bit work compiles to straight code for each of the
// eight bits of a byte: the nibble and byte boundaries, the moves inside a bucket and the match
// predictor's shifts are all decided by the compiler.
template <int kBitCount>
struct Position {
  static_assert(kBitCount >= 0 && kBitCount < 8);
  // Bits of the current byte known, 1..7; 0 right after the bit that completed a byte.
  static constexpr int bitCount = kBitCount;
  static constexpr bool byteCompleted = kBitCount == 0;

  std::int32_t partialByte;  // the bits of the current byte so far, behind a leading 1
  std::int32_t prevByte;     // the last whole byte
};

// The position of a model that learns one bit at a time: the bits of the current byte so far
// and the last whole byte.
struct BitPosition {
  std::int32_t partialByte = 1;  // the bits of the current byte so far, behind a leading 1
  std::int32_t bitCount = 0;     // how many of them, 0..7
  std::int32_t prevByte = 0;     // the last whole byte

  // Moves past `bit` and returns the position as a Position<kBitCount>, which the caller names:
  // kBitCount must be the bit count that `bit` leads to.
  template <int kBitCount>
  Position<kBitCount> advance(int bit) {
    assert(bit == 0 || bit == 1);
    assert(bitCount == (kBitCount + 7) % 8);
    const std::int32_t x = partialByte * 2 + bit;
    if constexpr (kBitCount == 0) {
      prevByte = x - 256;
      partialByte = 1;
    } else {
      partialByte = x;
    }
    bitCount = kBitCount;
    return {partialByte, prevByte};
  }

  // Moves past `bit` and calls `step.template operator()<kBitCount>(position)` with the position
  // past it, for a caller that does not know the bit count at compile time.
  template <class Step>
  void advance(int bit, Step&& step) {
    switch (bitCount) {
      case 0:
        step(advance<1>(bit));
        break;
      case 1:
        step(advance<2>(bit));
        break;
      case 2:
        step(advance<3>(bit));
        break;
      case 3:
        step(advance<4>(bit));
        break;
      case 4:
        step(advance<5>(bit));
        break;
      case 5:
        step(advance<6>(bit));
        break;
      case 6:
        step(advance<7>(bit));
        break;
      default:
        step(advance<0>(bit));
        break;
    }
  }
};

// Calls `step.template operator()<kBitCount>(bit, position)` for each of the eight bits of
// `byte`, most significant first, with the position right after that bit; `prevByte` is the byte
// before `byte`.
template <class Step>
[[gnu::always_inline]] inline void forEachBit(std::int32_t byte, std::int32_t prevByte,
                                              Step&& step) {
  const std::int32_t marked = byte | 256;  // the byte behind its leading 1
  [&]<int... kBits>(std::integer_sequence<int, kBits...>) {
    (step.template operator()<(kBits + 1) % 8>(
         (byte >> (7 - kBits)) & 1, Position<(kBits + 1) % 8>{kBits < 7 ? marked >> (7 - kBits) : 1,
                                                              kBits < 7 ? prevByte : byte}),
     ...);
  }
  (std::make_integer_sequence<int, 8>{});
}

}  // namespace tarn
