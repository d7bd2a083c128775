// The model: the probability of every bit, learnt from every bit.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <memory>

#include "common/alloc.h"
#include "model/adaptive_map.h"
#include "model/history_table.h"
#include "model/logistic_mixer.h"
#include "model/match_predictor.h"
#include "model/model_memory.h"
#include "model/state_table.h"

namespace tarn {

// Predicts each bit from six bit-history contexts (order 1, the last 2, 3, 4 and 6 bytes, and the
// current word), a match predictor and a learnt mixture of these, refined twice.
//
// One instance carries a whole run: it is never reset, so every compressed block continues the
// model that the blocks before it left, and compressor and decompressor stay identical only by
// feeding it the same bits in the same order. Its tables (about 386 MiB, almost all in the
// history table and the match predictor) are created by the first update, so a run that codes
// nothing allocates nothing.
class ContextPredictor {
 public:
  static constexpr int kContexts = 6;
  static constexpr int kMixerInputs = kContexts + 1;  // the match predictor is input 0
  static constexpr int kSelectorClasses = 10;
  static constexpr int kWeightSets = kSelectorClasses * 8;  // times the previous byte's top bits
  static constexpr std::int32_t kHistoryTableSize = 2 * modelMemory;
  static constexpr int kOrder1TableSize = 1 << 16;
  static constexpr int kOrder0Contexts = 256;
  static constexpr int kOrder1Contexts = 1 << 14;
  static_assert(kHistoryTableSize == 1 << 28);
  static_assert(kWeightSets == 80);

  // The selector class of a running match: 5 up to length 7, then 6 from 8, 7 from 12, 8 from 16
  // and 9 from 32. Without a match the class counts the known contexts instead (0..4).
  static constexpr std::array<std::uint8_t, MatchPredictor::kMaxLength + 1> kMatchClass = [] {
    std::array<std::uint8_t, MatchPredictor::kMaxLength + 1> table{};
    for (int length = 1; length <= MatchPredictor::kMaxLength; ++length) {
      table[length] = static_cast<std::uint8_t>(5 + (length >= 8) + (length >= 12) +
                                                (length >= 16) + (length >= 32));
    }
    return table;
  }();

  ContextPredictor();
  ~ContextPredictor();
  ContextPredictor(const ContextPredictor&) = delete;
  ContextPredictor& operator=(const ContextPredictor&) = delete;

  // The probability, 0..4095 scaled by 4096, that the next bit is 1.
  int probability() const { return prediction_; }

  // Learns `bit` (0 or 1), the bit just coded, and computes the probability of the next one.
  //
  // Per bit, in this order (each learning component first learns the bit, then predicts):
  //
  //   step the 6 slot states ─> mixer.train ─> bit position ─┬─ byte done:   new contexts,
  //                                                           │               5 lookups
  //                                                           ├─ nibble done: 5 lookups
  //                                                           └─ otherwise:   move in bucket
  //   order-1 slot ─> match.update (input 0) ─> selector class
  //   ─> 6 x (slotMap.update, slotMap.predict = inputs 1..6) ─> mixer.mix
  //   ─> order0Refiner (3:1 blend) ─> order1Refiner (3:1 blend) ─> prediction
  void update(int bit) {
    assert(bit == 0 || bit == 1);
    if (!parts_) [[unlikely]]
      createComponents();
    Components& c = *parts_;

    // A byte that two slots designate is stepped once for each.
    for (std::uint8_t* s : slot_) *s = kNextState[*s][bit];
    c.mixer.train(bit);

    ++bitCount_;
    const int x = partialByte_ * 2 + bit;
    if (x <= 255) {
      partialByte_ = x;
      if (bitCount_ == 4) {
        lookupHashedContexts(c, static_cast<std::uint32_t>(partialByte_));
      } else {
        // To the bucket byte of the nibble prefix seen so far; the earliest bit is the lowest.
        const int step = (bit + 1) << ((bitCount_ & 3) - 1);
        for (int k = 1; k < kContexts; ++k) slot_[k] += step;
      }
    } else {
      completeByte(c, static_cast<std::uint32_t>(x - 256));
    }
    slot_[0] = &c.order1Table[static_cast<std::uint32_t>(prevByte_ * 256 + partialByte_)];

    const int matchLength = c.match.update(bit, c.mixer);
    const int selectorClass =
        matchLength > 0 ? kMatchClass[static_cast<std::size_t>(matchLength)]
                        : (*slot_[1] != 0) + (*slot_[2] != 0) + (*slot_[3] != 0) + (*slot_[4] != 0);
    for (int k = 0; k < kContexts; ++k) {
      c.slotMap[k].update(bit);
      c.mixer.setInput(k + 1, c.slotMap[k].predict(*slot_[k]));
    }
    prediction_ = c.mixer.mix(selectorClass + kSelectorClasses * (prevByte_ >> 5));

    c.order0Refiner.update(bit);
    prediction_ = (prediction_ + 3 * c.order0Refiner.refine(prediction_, partialByte_)) >> 2;
    c.order1Refiner.update(bit);
    prediction_ =
        (prediction_ + 3 * c.order1Refiner.refine(prediction_, partialByte_ ^ (prevByte_ << 6))) >>
        2;
  }

  // For tests: the order-1 state of `prevByte * 256 + partialByte`; 0 before the first update.
  int order1State(int index) const;
  std::uint32_t wordHash() const { return contexts_.wordHash; }

 private:
  struct Components {
    Components();
    // Creation order, which only the order of allocation shows.
    HistoryTable historyTable;
    std::array<AdaptiveMap, kContexts> slotMap;
    RefineMap order0Refiner;
    RefineMap order1Refiner;
    LogisticMixer<kMixerInputs> mixer;
    MatchPredictor match;
    ZeroedArray<std::uint8_t> order1Table;
  };

  [[gnu::noinline, gnu::cold]] void createComponents();

  // The five hashed context values. They change only at byte boundaries and wrap modulo 2^32.
  struct HashedContexts {
    std::uint32_t order2Hash = 0;
    std::uint32_t order3Hash = 0;
    std::uint32_t order4Hash = 0;
    std::uint32_t order6Hash = 0;
    std::uint32_t wordHash = 0;

    // The values after `byte`; `recent` holds the last four bytes, `byte` among them.
    HashedContexts after(std::uint32_t recent, std::uint32_t byte) const {
      // Words are case-folded ASCII letters; any other byte ends the word.
      const std::uint32_t folded = (byte >= 'A' && byte <= 'Z') ? byte + 32 : byte;
      return {((recent & 0xFFFF) << 5) | 0x57000000,
              recent * 768,  // the oldest byte's part vanishes modulo 2^32
              recent * 5, (order6Hash * 352 + byte * 13) & 0x3FFFFFFF,
              (folded >= 'a' && folded <= 'z') ? (wordHash + folded) * 56 : 0};
    }
  };

  void completeByte(Components& c, std::uint32_t byte) {
    prevByte_ = static_cast<int>(byte);
    recentBytes_ = (recentBytes_ << 8) | byte;
    contexts_ = contexts_.after(recentBytes_, byte);
    lookupHashedContexts(c, 0);
    partialByte_ = 1;
    bitCount_ = 0;
  }

  // `nibble` is 0 at a byte boundary and the partial byte (16..31) at the nibble boundary.
  void lookupHashedContexts(Components& c, std::uint32_t nibble) {
    slot_[1] = c.historyTable.lookup(contexts_.order2Hash + nibble);
    slot_[2] = c.historyTable.lookup(contexts_.order3Hash + nibble);
    slot_[3] = c.historyTable.lookup(contexts_.order4Hash + nibble);
    slot_[4] = c.historyTable.lookup(contexts_.order6Hash + nibble);
    slot_[5] = c.historyTable.lookup(contexts_.wordHash + nibble);
  }

  std::unique_ptr<Components> parts_;
  // Each slot designates the state byte that applies to the next bit of its context: a byte of
  // order1Table or of a history table bucket. Before the first update there is no table, and the
  // first update points all six at byte 0 of order1Table, which no context index reaches.
  std::array<std::uint8_t*, kContexts> slot_{};
  std::int32_t prediction_ = 2048;
  std::int32_t partialByte_ = 1;  // the bits of the current byte behind a leading 1
  std::int32_t bitCount_ = 0;
  std::int32_t prevByte_ = 0;
  std::uint32_t recentBytes_ = 0;  // the last four whole bytes, newest in the low 8 bits
  HashedContexts contexts_;
};

}  // namespace tarn
