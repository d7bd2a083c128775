// Where the coded bits stand inside their byte.
#pragma once

#include <cassert>
#include <cstdint>

namespace tarn {

// The position that every part of the model follows: the bits of the current byte seen so far
// and the last whole byte. Each part that runs on its own thread keeps its own copy; all copies
// move in step because they see the same bits.
struct BitPosition {
  std::int32_t partialByte = 1;  // the bits of the current byte so far, behind a leading 1
  std::int32_t bitCount = 0;     // how many of them, 0..7
  std::int32_t prevByte = 0;     // the last whole byte

  // Moves past `bit`. When it completes a byte, that byte becomes prevByte and the next byte
  // starts: bitCount is then 0, which it is after no other bit.
  void advance(int bit) {
    assert(bit == 0 || bit == 1);
    const std::int32_t x = partialByte * 2 + bit;
    if (x >= 256) {
      prevByte = x - 256;
      partialByte = 1;
      bitCount = 0;
    } else {
      partialByte = x;
      ++bitCount;
    }
  }

  // After advance(): whether that bit completed a byte (prevByte).
  bool byteCompleted() const { return bitCount == 0; }
};

}  // namespace tarn
