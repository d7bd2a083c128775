// The bit histories of the model's six contexts.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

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
  template <int kBitCount>
  void update(int bit, const Position<kBitCount>& position, SlotStates& states) {
    if constexpr (kBitCount == 3) {
      // The nibble's last bit is still to come: fetch the groups of both lookups that it may
      // lead to, so that a decoder, which learns the bit only once it has decoded it, waits
      // less for them (2026-12-22, decoding 4 MiB of text: 3.92 -> 3.61 s). The same at the byte
      // boundary measured slower (docs/performance.md).
      for (std::uint32_t last = 0; last < 2; ++last) {
        prefetchGroups(contexts_, static_cast<std::uint32_t>(position.partialByte) * 2 + last);
      }
    }
    step(bit, position, states, [&](std::uint32_t nibble, int) {
      forEachHashedContext([&](int k, std::uint32_t value) {
        slot_[static_cast<std::size_t>(k)] = historyTable_.lookup(value + nibble);
      });
    });
  }

  // The hashes of the ten lookups that a byte leads to: at its nibble boundary (0..4) and after
  // it (5..9), the five hashed contexts in slot order each time.
  struct ByteLookups {
    std::array<std::uint32_t, 10> hashes;
  };

  // Works out the lookups of bytes still to come, for a coder that knows them in advance: it
  // follows the context values on its own, from where the slots stood when it was made.
  class LookupPlanner {
   public:
    explicit LookupPlanner(const ContextSlots& slots)
        : recentBytes_(slots.recentBytes_), contexts_(slots.contexts_) {}

    // The lookups of `byte`, the next byte.
    ByteLookups plan(std::uint32_t byte) {
      ByteLookups lookups;
      forEachValue(contexts_, [&](int k, std::uint32_t value) {
        lookups.hashes[static_cast<std::size_t>(k - 1)] =
            HistoryTable::hash(value + 16 + (byte >> 4));
      });
      recentBytes_ = (recentBytes_ << 8) | byte;
      contexts_ = contexts_.after(recentBytes_, byte);
      forEachValue(contexts_, [&](int k, std::uint32_t value) {
        lookups.hashes[static_cast<std::size_t>(k + 4)] = HistoryTable::hash(value);
      });
      return lookups;
    }

   private:
    std::uint32_t recentBytes_;
    HashedContexts contexts_;
  };

  // Starts fetching the groups of the ten lookups of `lookups`.
  [[gnu::always_inline]] void prefetchLookups(const ByteLookups& lookups) const {
    for (const std::uint32_t h : lookups.hashes) historyTable_.prefetchGroup(h);
  }

  // How many bytes ahead of its lookups the planned update() fetches a byte's groups. The table
  // is far larger than any cache, and a stage that waits for its groups bounds the pipeline; six
  // was the best of the distances tried, from four bits to sixteen bytes (2026-12-22, compressing
  // 16 MiB of text on 7 threads: 3.07 s four bits ahead, 2.53 s six bytes; docs/performance.md).
  static constexpr int kFetchAheadBytes = 6;

  // update() for a byte whose lookups `lookups` were planned ahead; `ahead` those of the byte
  // kFetchAheadBytes after it, if known, whose groups it fetches. No hash is worked out here.
  template <int kBitCount>
  void update(int bit, const Position<kBitCount>& position, SlotStates& states,
              const ByteLookups& lookups, const ByteLookups* ahead) {
    if constexpr (kBitCount == 0) {
      if (ahead != nullptr) prefetchLookups(*ahead);
    }
    step(bit, position, states, [&](std::uint32_t, int first) {
      for (int k = 1; k < kSlots; ++k) {
        slot_[static_cast<std::size_t>(k)] =
            historyTable_.lookupHashed(lookups.hashes[static_cast<std::size_t>(first + k - 1)]);
      }
    });
  }

  // Starts fetching the groups of the lookups that `byte` would lead to as the next byte: at its
  // nibble boundary and after it; prefetchAfter() only those after it.
  [[gnu::always_inline]] void prefetchByte(std::uint32_t byte) const {
    prefetchGroups(contexts_, 16 + (byte >> 4));
    prefetchAfter(byte);
  }
  [[gnu::always_inline]] void prefetchAfter(std::uint32_t byte) const {
    prefetchGroups(contexts_.after((recentBytes_ << 8) | byte, byte), 0);
  }

  // Has the tables take `pages` from now on; any thread may ask.
  void usePages(Pages pages) const {
    historyTable_.usePages(pages);
    advisePages(order1Table_, pages);
  }
  // The tables are on huge pages from now on: for the thread that runs the stage.
  void pagesBecameHuge() { historyTable_.pagesBecameHuge(); }

  // For tests: the order-1 state of `prevByte * 256 + partialByte`.
  int order1State(int index) const {
    return number(order1Table_[static_cast<std::uint32_t>(index)]);
  }
  std::uint32_t wordHash() const { return contexts_.wordHash; }
  const HistoryTable& historyTable() const { return historyTable_; }

 private:
  // Calls `visit(k, value)` with the value of each hashed context k (1..5), in slot order.
  template <class Visit>
  [[gnu::always_inline]] static void forEachValue(const HashedContexts& contexts, Visit&& visit) {
    visit(1, contexts.order2Hash);
    visit(2, contexts.order3Hash);
    visit(3, contexts.order4Hash);
    visit(4, contexts.order6Hash);
    visit(5, contexts.wordHash);
  }
  // Fetches the groups of the lookups of `contexts` at `nibble` (see step()). Not through
  // forEachValue: the compiler does not inline a lambda that only prefetches, and then drops it.
  [[gnu::always_inline]] void prefetchGroups(const HashedContexts& contexts,
                                             std::uint32_t nibble) const {
    for (const std::uint32_t value : {contexts.order2Hash, contexts.order3Hash, contexts.order4Hash,
                                      contexts.order6Hash, contexts.wordHash}) {
      historyTable_.prefetchGroup(HistoryTable::hash(value + nibble));
    }
  }
  template <class Visit>
  [[gnu::always_inline]] void forEachHashedContext(Visit&& visit) const {
    forEachValue(contexts_, visit);
  }

  // The work of update() but the lookups, which `lookUp(nibble, first)` does: at the nibble
  // boundary nibble is the partial byte (16..31) and first 0, at the byte boundary 0 and 5.
  //
  //   step the 6 states ─┬─ byte done:   new context values, 5 lookups
  //                      ├─ nibble done: 5 lookups
  //                      └─ otherwise:   slots 1..5 move inside their buckets
  //   ─> order-1 slot ─> the 6 states
  template <int kBitCount, class LookUp>
  [[gnu::always_inline]] void step(int bit, const Position<kBitCount>& position, SlotStates& states,
                                   LookUp&& lookUp) {
    // A byte that two slots designate is stepped once for each.
    for (BitState* s : slot_) *s = nextState(*s, bit);
    if constexpr (kBitCount == 0) {
      const auto byte = static_cast<std::uint32_t>(position.prevByte);
      recentBytes_ = (recentBytes_ << 8) | byte;
      contexts_ = contexts_.after(recentBytes_, byte);
      lookUp(0, 5);
    } else if constexpr (kBitCount == 4) {
      lookUp(static_cast<std::uint32_t>(position.partialByte), 0);
    } else {
      // To the bucket byte of the nibble prefix seen so far; the earliest bit is the lowest.
      constexpr int kShift = (kBitCount & 3) - 1;
      const int step = (bit + 1) << kShift;
      for (int k = 1; k < kSlots; ++k) slot_[k] += step;
    }
    slot_[0] =
        &order1Table_[static_cast<std::uint32_t>(position.prevByte * 256 + position.partialByte)];
    for (int k = 0; k < kSlots; ++k) states.state[k] = *slot_[k];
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
