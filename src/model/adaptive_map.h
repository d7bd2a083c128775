// Context-indexed probabilities that learn from every coded bit.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>

#include "common/alloc.h"
#include "common/hints.h"
#include "model/logistic.h"

namespace tarn {

// Entry n is the learning rate of an entry that has learnt n times: 16384 / (2n + 3), which
// moves a probability by 1 / (n + 1.5) of its error without a division while coding.
struct ReciprocalTable {
  std::array<std::int32_t, 1024> entries{};
};

constexpr ReciprocalTable buildReciprocalTable() {
  ReciprocalTable table;
  for (int n = 0; n < 1024; ++n) table.entries[n] = 16384 / (2 * n + 3);
  return table;
}

inline constexpr ReciprocalTable reciprocalTable = buildReciprocalTable();

// An entry is one 32-bit word: the probability of a 1 in bits 31..10 (scaled by 2^22) and a
// learning count in bits 9..0. Its 12-bit probability is the word's top 12 bits.
inline constexpr int kEntryCountBits = 10;
inline constexpr std::uint32_t kEntryCountMask = (1u << kEntryCountBits) - 1;
inline constexpr int kEntryProbabilityShift = 20;

// What an entry's count selects for its learning step: the rate of reciprocalTable and the
// count's own increment, 1 below the limit and 0 at it. Side by side, so that one load brings
// both and the increment joins the step with an OR (2026-12-22: 599 -> 563 instructions per
// decoded bit).
struct LearningStep {
  std::int32_t rate;
  std::uint32_t countIncrement;
};

template <std::uint32_t kCountLimit>
inline constexpr std::array<LearningStep, 1024> kLearningSteps = [] {
  std::array<LearningStep, 1024> steps{};
  for (std::uint32_t n = 0; n < 1024; ++n) {
    steps[n] = {reciprocalTable.entries[n], n < kCountLimit ? 1u : 0u};
  }
  return steps;
}();

// The one learning step of both kinds of map: teaches `bit` to entry `e`, whose count stops at
// `kCountLimit`. The rounding binds exactly: the step is rounded down to a multiple of 1024, so
// runs of zeros reach probability 0 while runs of ones stop short of the top.
// Requires: the count of `e` is at most kCountLimit (counts only ever grow by one up to it), and
// an entry of count 0 holds one half (where every entry starts).
template <std::uint32_t kCountLimit>
inline std::uint32_t learnedEntry(std::uint32_t e, int bit) {
  const LearningStep& step = kLearningSteps<kCountLimit>[e & kEntryCountMask];
  // The error (bit << 22) - p of the probability p = e >> 10, divided by 8 and rounded towards
  // minus infinity, straight from the whole entry: with the count c in the low bits, e = 1024p + c,
  // and (bit << 32) + 1023 - e = 1024 * error + (1023 - c) rounds down alike. Needs 33 bits, and
  // saves the shift and the copy that taking p out of e takes, in each of the nine steps of a
  // bit (2026-12-22: 547 -> 531 instructions a decoded bit).
  const std::int64_t scaled = (std::int64_t{bit} << 32) + kEntryCountMask - std::int64_t{e};
  auto d = static_cast<std::int32_t>(scaled >> 13);
  // Fits: from count 1 on the rate is at most 3276 and the error at most 2^22 >> 3; at count 0
  // (rate 5461) an entry still holds one half, so the error is at most 2^21 >> 3.
  d *= step.rate;
  // The step keeps clear of the count, whose increment fills its place; at the limit the count
  // field already holds the limit and stays.
  return e + ((static_cast<std::uint32_t>(d) & ~kEntryCountMask) | step.countIncrement);
}

// The members and the learning step shared by AdaptiveMap and RefineMap. Owns `entryCount`
// 32-bit entries, which the derived class's constructor sets, every one. It learns one step late:
// update() teaches the bit just coded to the entry that the previous prediction selected (entry 0
// right after construction).
template <std::uint32_t kCountLimit>
class LearningMap {
 public:
  // Teaches `bit` (0 or 1) to the selected entry.
  void update(int bit) {
    assert(bit == 0 || bit == 1);
    *selected_ = learnedEntry<kCountLimit>(*selected_, bit);
  }

  std::uint32_t entry(int index) const { return entries_[static_cast<std::uint32_t>(index)]; }
  int selectedIndex() const { return static_cast<int>(selected_ - entries_.get()); }
  int entryCount() const { return entryCount_; }

 protected:
  explicit LearningMap(int entryCount)
      : entryCount_(entryCount), entries_(allocToFill<std::uint32_t>(entryCount)) {
    assert(entryCount > 0);
  }

  void select(std::uint32_t index) { selected_ = &entries_[index]; }

  std::int32_t entryCount_;
  ZeroedArray<std::uint32_t> entries_;
  // The entry that the next update changes, entry 0 at first. A pointer rather than an index:
  // the compiler then knows that no table store can change it.
  std::uint32_t* selected_ = entries_.get();
};

// One entry per context; predicts the logit of the context's probability. Every entry starts at
// one half with count 0; the count stops at 1023.
class AdaptiveMap : public LearningMap<1023> {
 public:
  explicit AdaptiveMap(int contexts);

  // Starts fetching the entry of `context`.
  [[gnu::always_inline]] void prefetchContext(int context) const {
    prefetchForRead(&entries_[static_cast<std::uint32_t>(context)]);
  }

  // Selects `context` for the next update and returns its logit.
  // Requires: 0 <= context < entryCount().
  int predict(int context) {
    assert(context >= 0 && context < entryCount_);
    select(static_cast<std::uint32_t>(context));
    return logit(
        static_cast<int>(entries_[static_cast<std::uint32_t>(context)] >> kEntryProbabilityShift));
  }
};

// Where a probability falls among the 24 knots of a refine map's context, from its logit s:
// (s + 2048) * 23, 23..94185, whose top bits are the lower knot and whose low 12 bits the weight
// of the upper one. A table of it takes a load and a multiplication off a decoder's path from one
// bit to the next, which the two refinements lie on.
struct KnotPlaceTable {
  std::array<std::uint32_t, 4096> entries{};
};

constexpr KnotPlaceTable buildKnotPlaceTable() {
  KnotPlaceTable table;
  for (int p = 0; p < 4096; ++p) {
    table.entries[static_cast<std::size_t>(p)] =
        static_cast<std::uint32_t>((logitTable.entries[static_cast<std::size_t>(p)] + 2048) * 23);
  }
  return table;
}

inline constexpr KnotPlaceTable kKnotPlaces = buildKnotPlaceTable();

// The knot place of the probability of each logit of the squash table's range: for a refine map
// that corrects the mixer's output, one load from the mixer's logit instead of two in a row on a
// decoder's path from one bit to the next (2026-12-22, decoding 4 MiB of x86 code: 4.01 ->
// 3.66 s; docs/performance.md).
struct LogitKnotPlaceTable {
  std::array<std::uint32_t, SquashTable::kHighest - SquashTable::kLowest + 1> entries{};
};

constexpr LogitKnotPlaceTable buildLogitKnotPlaceTable() {
  LogitKnotPlaceTable table;
  for (int d = SquashTable::kLowest; d <= SquashTable::kHighest; ++d) {
    table.entries[static_cast<std::size_t>(d - SquashTable::kLowest)] =
        kKnotPlaces.entries[static_cast<std::size_t>(logistic(d))];
  }
  return table;
}

inline constexpr LogitKnotPlaceTable kLogitKnotPlaces = buildLogitKnotPlaceTable();

// 24 knots per context that correct a probability: the input's logit falls between two knots and
// the result interpolates their probabilities; the nearer knot learns. Counts start at 6 and stop
// at 255.
class RefineMap : public LearningMap<255> {
 public:
  static constexpr int kKnots = 24;

  explicit RefineMap(int contexts);

  // Starts fetching the knots of `context`.
  [[gnu::always_inline]] void prefetchContext(int context) const {
    const auto* const knots =
        reinterpret_cast<const char*>(&entries_[kKnots * static_cast<std::uint32_t>(context)]);
    prefetchForRead(knots);
    prefetchForRead(knots + 64);
    prefetchForRead(knots + kKnots * sizeof(std::uint32_t) - 1);
  }

  // Returns the corrected probability of `probability` in `context` and selects the nearer knot.
  // Requires: 0 <= probability <= 4095, 0 <= context < entryCount() / 24.
  int refine(int probability, int context) {
    assert(probability >= 0 && probability <= 4095);
    return refineAt(kKnotPlaces.entries[static_cast<std::uint32_t>(probability)], context);
  }

  // refine() of the probability of `mixed`, a logit of the squash table's range.
  int refineLogit(int mixed, int context) {
    assert(mixed >= SquashTable::kLowest && mixed <= SquashTable::kHighest);
    return refineAt(
        kLogitKnotPlaces.entries[static_cast<std::uint32_t>(mixed - SquashTable::kLowest)],
        context);
  }

 private:
  // refine() of the probability whose knot place is `u`.
  int refineAt(std::uint32_t u, int context) {
    assert(context >= 0 && context < entryCount_ / kKnots);
    const std::uint32_t lo = kKnots * static_cast<std::uint32_t>(context) + (u >> 12);
    const std::uint32_t w = u & 4095;  // weight of the upper knot, in 4096ths
    // 19 bits of each knot, so both products and their sum stay below 2^31.
    const std::uint32_t r =
        ((entries_[lo] >> 13) * (4096 - w) + (entries_[lo + 1] >> 13) * w) >> 19;
    select(lo + (w >> 11));  // the nearer knot; a tie goes to the upper one
    return static_cast<int>(r);
  }
};

}  // namespace tarn
