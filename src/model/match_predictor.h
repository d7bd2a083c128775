// Prediction from the most recent repeat of the last few bytes.
#pragma once

#include <cassert>
#include <cstdint>

#include "common/alloc.h"
#include "common/hints.h"
#include "model/adaptive_map.h"
#include "model/bit_position.h"

namespace tarn {

// Keeps every coded byte in a circular history of memory/2 bytes and, in a table of memory/8
// positions shared by two rolling hashes (of the last 8 and the last 5 bytes), where each context
// last occurred. While a match runs it predicts the next bit of the byte that followed the match;
// `lengthMap` learns how far to trust it, by match length, expected bit and last byte. It learns
// one step late, like every part of the model.
// What the match predictor gives the mixer for the next bit: its input and the match length.
struct MatchInput {
  std::int32_t logit;
  std::int32_t length;  // 0 (no match) to MatchPredictor::kMaxLength
};

class MatchPredictor {
 public:
  static constexpr int kMaxLength = 62;
  // Contexts of lengthMap: 56 length buckets (with the expected bit) times 256 last bytes.
  static constexpr int kLengthContexts = 56 * 256;

  // `memory` is the model's budget; a test may pass a smaller power of two, at least 2^4.
  explicit MatchPredictor(std::int32_t memory);

  // Learns `bit`, the bit just coded, and predicts the next one. `position` is already past
  // `bit`.
  template <int kBitCount>
  MatchInput update(int bit, const Position<kBitCount>& position) {
    assert(bit == 0 || bit == 1);
    if constexpr (kBitCount == 0) {
      completeByte(position.prevByte);
      // While a match runs, the length map's context of every bit of the byte is one of two,
      // known now; fetch both, as the map (56 KiB) does not stay in a core's first cache
      // (2026-12-22, decoding 4 MiB of text: 3.11 -> 3.04 s; docs/performance.md).
      if (matchLength_ > 0) {
        for (int expectedBit = 0; expectedBit < 2; ++expectedBit) {
          lengthMap_.prefetchContext(lengthBucket(matchLength_, expectedBit) * 256 +
                                     position.prevByte);
        }
      }
    }
    if constexpr (kBitCount == kFetchAtBitCount) {
      if (matchLength_ == 0) prefetchLookups(position.partialByte);
    }

    const int expected = historyBuffer_[static_cast<std::uint32_t>(matchPos_)];
    constexpr int bitCount = kBitCount;
    int context;
    if (matchLength_ > 0 && ((expected + 256) >> (8 - bitCount)) == position.partialByte) {
      const int expectedBit = (expected >> (7 - bitCount)) & 1;
      context = lengthBucket(matchLength_, expectedBit) * 256 +
                historyBuffer_[static_cast<std::uint32_t>((writePos_ - 1) & bufferMask_)];
    } else {
      matchLength_ = 0;  // a failed match is given up for the rest of the byte
      context = position.partialByte;
    }
    lengthMap_.update(bit);
    const int logit = lengthMap_.predict(context);

    if constexpr (kBitCount == 0) {
      // After the lookups, so that a lookup finds the previous occurrence, never this one.
      positionTable_[static_cast<std::uint32_t>(longHash_)] = writePos_;
      positionTable_[static_cast<std::uint32_t>(shortHash_)] = writePos_;
    }
    return {logit, matchLength_};
  }

  // Joins the match length and the expected bit: lengths up to 15 one by one, longer ones in
  // fours.
  static int lengthBucket(int length, int expectedBit) {
    return (length < 16 ? 2 * length : 2 * (length >> 2) + 24) + expectedBit;
  }

  // Has the tables take `pages` from now on; any thread may ask.
  void usePages(Pages pages) const {
    advisePages(historyBuffer_, pages);
    advisePages(positionTable_, pages);
  }
  // The tables are on huge pages from now on: for the thread that runs the stage.
  void pagesBecameHuge() { smallPages_.becameHuge(); }

  int matchPos() const { return matchPos_; }
  // The byte that the running match expects next, or -1 with no match running.
  int expectedByte() const {
    return matchLength_ > 0 ? historyBuffer_[static_cast<std::uint32_t>(matchPos_)] : -1;
  }
  const AdaptiveMap& lengthMap() const { return lengthMap_; }

 private:
  // The factors of the rolling hashes of the last 8 and the last 5 bytes.
  static constexpr std::uint32_t kLongHashFactor = 24;
  static constexpr std::uint32_t kShortHashFactor = 160;

  // The hash after `byte`, from `hash`, with the factor of its kind. Unsigned, so the products
  // wrap before the mask; 24^8 and 160^5 are multiples of the table size, so older bytes drop
  // out.
  std::int32_t hashAfter(std::int32_t hash, std::uint32_t factor, int byte) const {
    const int x = byte + 256;  // the hashes take the byte with its leading 1
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(hash) * factor + x) &
                                     static_cast<std::uint32_t>(tableMask_));
  }

  // With no match running, the byte's end looks up the position table, far larger than any
  // cache, and the next bit's prediction waits for it: a decoder, which learns each bit only once
  // it is decoded, starts fetching the entries of all four bytes that the last two bits may
  // complete. Inlined: the compiler drops a call to a function that only prefetches.
  static constexpr int kFetchAtBitCount = 6;
  [[gnu::always_inline]] void prefetchLookups(int partialByte) const {
    for (int last = 0; last < 4; ++last) {
      const int byte = (partialByte * 4 + last) & 0xFF;
      prefetchForRead(
          &positionTable_[static_cast<std::uint32_t>(hashAfter(longHash_, kLongHashFactor, byte))]);
      prefetchForRead(&positionTable_[static_cast<std::uint32_t>(
          hashAfter(shortHash_, kShortHashFactor, byte))]);
    }
  }

  void completeByte(int byte) {
    longHash_ = hashAfter(longHash_, kLongHashFactor, byte);
    shortHash_ = hashAfter(shortHash_, kShortHashFactor, byte);
    historyBuffer_[static_cast<std::uint32_t>(writePos_)] = static_cast<std::uint8_t>(byte);
    writePos_ = (writePos_ + 1) & bufferMask_;

    if (matchLength_ > 0) {
      // The completed byte is not compared with the predicted one: only the checks within the
      // first seven bits end a match.
      matchPos_ = (matchPos_ + 1) & bufferMask_;
      if (matchLength_ < kMaxLength) ++matchLength_;
      return;
    }
    // Both entries read here are written at the end of the byte.
    smallPages_.touch(&positionTable_[static_cast<std::uint32_t>(longHash_)]);
    matchPos_ = positionTable_[static_cast<std::uint32_t>(longHash_)];
    if (matchPos_ != writePos_) verify();
    if (matchLength_ <= 1) {
      matchLength_ = 0;
      smallPages_.touch(&positionTable_[static_cast<std::uint32_t>(shortHash_)]);
      matchPos_ = positionTable_[static_cast<std::uint32_t>(shortHash_)];
      if (matchPos_ != writePos_) verify();
    }
  }

  // Counts how many bytes before matchPos equal those before writePos, up to kMaxLength; the
  // candidate side stops short of writePos, where the oldest byte is overwritten next.
  void verify() {
    while (matchLength_ < kMaxLength) {
      const int a = (matchPos_ - matchLength_ - 1) & bufferMask_;
      if (a == writePos_) break;
      if (historyBuffer_[static_cast<std::uint32_t>(a)] !=
          historyBuffer_[static_cast<std::uint32_t>((writePos_ - matchLength_ - 1) & bufferMask_)])
        break;
      ++matchLength_;
    }
  }

  std::int32_t bufferMask_;
  std::int32_t tableMask_;
  AdaptiveMap lengthMap_;
  ZeroedArray<std::uint8_t> historyBuffer_;
  ZeroedArray<std::int32_t> positionTable_;
  std::int32_t writePos_ = 0;
  std::int32_t matchPos_ = 0;
  std::int32_t matchLength_ = 0;
  std::int32_t longHash_ = 0;
  std::int32_t shortHash_ = 0;
  SmallPages smallPages_;
};

}  // namespace tarn
