#include "model/adaptive_map.h"

#include <algorithm>

namespace tarn {

namespace {
constexpr std::uint32_t kOneHalf = 0x80000000u;  // probability 2^21 of 2^22, count 0
constexpr std::uint32_t kRefineStartCount = 6;
}  // namespace

AdaptiveMap::AdaptiveMap(int contexts) : LearningMap(contexts) {
  // Through the raw pointer, so that the fill is one loop the compiler can widen, also in the
  // sanitised builds, which build a model per fuzz input.
  std::fill_n(entries_.get(), entryCount_, kOneHalf);
}

RefineMap::RefineMap(int contexts) : LearningMap(contexts * kKnots) {
  // Knot j starts at the probability of a logit between its neighbours' positions: -2048 + 85
  // for knot 0, then steps of 170 or 171. Every context starts with the same knots.
  std::array<std::uint32_t, kKnots> start{};
  for (int j = 0; j < kKnots; ++j) {
    const int x = (j * 8192 + 4096) / 48 - 2048;
    start[j] =
        (static_cast<std::uint32_t>(logistic(x)) << kEntryProbabilityShift) + kRefineStartCount;
  }
  // Copied in runs that double, not entry by entry: a fresh model spends most of its set-up here,
  // and the fuzz targets build one per input (2026-12-22, sanitised build: 3.2 -> 1.4 ms a model).
  std::uint32_t* const table = entries_.get();
  std::copy(start.begin(), start.end(), table);
  for (int filled = kKnots; filled < entryCount_; filled *= 2) {
    std::copy_n(table, std::min(filled, entryCount_ - filled), table + filled);
  }
}

}  // namespace tarn
