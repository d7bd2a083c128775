// The bit histories of the model's six contexts.
#pragma once

#include <array>
#include <cstdint>

#include "common/alloc.h"
#include "model/bit_position.h"
#include "model/history_table.h"
#include "model/state_table.h"

namespace tarn {

// The six contexts' states for the next bit: slot 0 is order 1, slots 1..4 the last 2, 3, 4 and
// 6 bytes, slot 5 the current word. Eight bytes, so that a record is one load.
struct SlotStates {
  static constexpr int kSlots = 6;
  std::array<BitState, 8> state{};

  // How many of the hashed byte contexts (slots 1..4) have been seen before.
  int knownContexts() const {
    return (state[1] != BitState{}) + (state[2] != BitState{}) + (state[3] != BitState{}) +
           (state[4] != BitState{});
  }
};

// Finds, for every bit, the bit-history state of each context, and steps those states with the
// bit once it is known. Owns the order-1 table (2^16 states, indexed directly) and the history
// table of the five hashed contexts (`historyTableSize` bytes), whose buckets are looked up at
// byte and nibble boundaries; in between, each slot moves inside its bucket.
class ContextSlots {
 private:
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

 public:
  static constexpr int kSlots = SlotStates::kSlots;
  static constexpr int kOrder1TableSize = 1 << 16;

  explicit ContextSlots(std::int32_t historyTableSize);

  // Steps every slot's state with `bit`, the bit just coded, then moves the slots to the states
  // of the next bit and gives those in `states`. `position` is already past `bit`.
  //
  //   step the 6 states ─┬─ byte done:   new context values, 5 lookups
  //                      ├─ nibble done: 5 lookups
  //                      └─ otherwise:   slots 1..5 move inside their buckets
  //   ─> order-1 slot ─> the 6 states
  template <int kBitCount>
  void update(int bit, const Position<kBitCount>& position, SlotStates& states) {
    // A byte that two slots designate is stepped once for each.
    for (BitState* s : slot_) *s = nextState(*s, bit);
    if constexpr (kBitCount == 0) {
      const auto byte = static_cast<std::uint32_t>(position.prevByte);
      recentBytes_ = (recentBytes_ << 8) | byte;
      contexts_ = contexts_.after(recentBytes_, byte);
      lookUpHashedContexts(0);
    } else if constexpr (kBitCount == 4) {
      lookUpHashedContexts(static_cast<std::uint32_t>(position.partialByte));
    } else {
      if constexpr (kBitCount == 3) {
        // The nibble's last bit is still to come: fetch the groups of both lookups that it may
        // lead to, so that a decoder, which learns the bit only once it has decoded it, waits
        // less for them. 2026-12-22, decoding 4 MiB of text, median of 5 alternating runs,
        // twice: 3.92 -> 3.61 s and 3.65 -> 3.45 s. The same for the byte boundary, which takes
        // the context values of both possible bytes, measured slower: 3.47 -> 3.61 s.
        for (std::uint32_t last = 0; last < 2; ++last) {
          prefetchGroups(static_cast<std::uint32_t>(position.partialByte) * 2 + last);
        }
      }
      // To the bucket byte of the nibble prefix seen so far; the earliest bit is the lowest.
      constexpr int kShift = (kBitCount & 3) - 1;
      const int step = (bit + 1) << kShift;
      for (int k = 1; k < kSlots; ++k) slot_[k] += step;
    }
    slot_[0] =
        &order1Table_[static_cast<std::uint32_t>(position.prevByte * 256 + position.partialByte)];
    for (int k = 0; k < kSlots; ++k) states.state[k] = *slot_[k];
  }

  // For tests: the order-1 state of `prevByte * 256 + partialByte`.
  int order1State(int index) const {
    return number(order1Table_[static_cast<std::uint32_t>(index)]);
  }
  std::uint32_t wordHash() const { return contexts_.wordHash; }

 private:
  // Starts fetching the groups that lookUpHashedContexts(nibble) will touch.
  [[gnu::always_inline]] void prefetchGroups(std::uint32_t nibble) const {
    historyTable_.prefetchGroup(contexts_.order2Hash + nibble);
    historyTable_.prefetchGroup(contexts_.order3Hash + nibble);
    historyTable_.prefetchGroup(contexts_.order4Hash + nibble);
    historyTable_.prefetchGroup(contexts_.order6Hash + nibble);
    historyTable_.prefetchGroup(contexts_.wordHash + nibble);
  }

  // `nibble` is 0 at a byte boundary and the partial byte (16..31) at the nibble boundary.
  void lookUpHashedContexts(std::uint32_t nibble) {
    slot_[1] = historyTable_.lookup(contexts_.order2Hash + nibble);
    slot_[2] = historyTable_.lookup(contexts_.order3Hash + nibble);
    slot_[3] = historyTable_.lookup(contexts_.order4Hash + nibble);
    slot_[4] = historyTable_.lookup(contexts_.order6Hash + nibble);
    slot_[5] = historyTable_.lookup(contexts_.wordHash + nibble);
  }

  HistoryTable historyTable_;
  ZeroedArray<BitState> order1Table_;
  // Each slot designates the state byte that applies to the next bit of its context: a byte of
  // order1Table or of a history table bucket. At first all six designate byte 0 of order1Table,
  // which no context index reaches, and the first bit of the first nibble moves slots 1..5 on
  // inside order1Table, as if it were a bucket.
  std::array<BitState*, kSlots> slot_;
  std::uint32_t recentBytes_ = 0;  // the last four whole bytes, newest in the low 8 bits
  HashedContexts contexts_;
};

}  // namespace tarn
