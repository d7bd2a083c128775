// Conversions between the model's two number domains.
//
// A probability is 12 bits: the chance that the next bit is 1, times 4096, 0..4095. A logit is the
// log-odds of a probability (natural logarithm) times 256, -2047..2047; mixer inputs are logits.
// Both conversions are pure integer functions, because compressor and decompressor must agree on
// every value.
#pragma once

#include <array>
#include <cstdint>

namespace tarn {

// 4096 / (1 + e^(-d/256)) rounded down at d = 128 * (i - 16), except the middle knot, which is
// 2047 where the formula gives 2048. The format fixes these values as listed.
inline constexpr std::array<std::int32_t, 33> kLogisticKnots = {
    1,    2,    3,    6,    10,   16,   27,   45,   73,   120,  194,
    310,  488,  747,  1101, 1546, 2047, 2549, 2994, 3348, 3607, 3785,
    3901, 3975, 4022, 4050, 4068, 4079, 4085, 4089, 4092, 4093, 4094};

// Probability of logit `d`, for any d: linear interpolation between the two neighbouring knots,
// rounded to nearest (halves up), clamped to 0 below -2047 and to 4095 above 2047.
constexpr int logistic(int d) {
  if (d > 2047) return 4095;
  if (d < -2047) return 0;
  const int i = (d >> 7) + 16;  // arithmetic shift: rounds towards minus infinity
  const int w = d & 127;
  return ((128 - w) * kLogisticKnots[i] + w * kLogisticKnots[i + 1] + 64) >> 7;
}

// logistic() of every logit that it does not clamp, and of one step past each end: the mixer's
// output for every bit is one clamped index into this table, without the branches that a
// confident model's saturated sums would mispredict (2026-12-22: 3 of 7 mispredicted branches a
// byte of text were these).
struct SquashTable {
  static constexpr int kLowest = -2048;
  static constexpr int kHighest = 2048;
  std::array<std::int16_t, kHighest - kLowest + 1> entries{};
};

constexpr SquashTable buildSquashTable() {
  SquashTable table;
  for (int d = SquashTable::kLowest; d <= SquashTable::kHighest; ++d) {
    table.entries[static_cast<std::size_t>(d - SquashTable::kLowest)] =
        static_cast<std::int16_t>(logistic(d));
  }
  return table;
}

inline constexpr SquashTable squashTable = buildSquashTable();

// d moved into the squash table's range, where logistic() gives the same probability.
inline int clampToSquash(int d) {
  d = d < SquashTable::kLowest ? SquashTable::kLowest : d;
  return d > SquashTable::kHighest ? SquashTable::kHighest : d;
}

// logistic(d) from the table. Requires: kLowest <= d <= kHighest (clampToSquash(d) is).
inline int squash(int d) {
  return squashTable.entries[static_cast<std::uint32_t>(d - SquashTable::kLowest)];
}

// Entry p holds the smallest logit x in -2047..2047 with logistic(x) >= p; entry 4095, which no
// logit reaches, holds 2047. 16 bits hold every logit, and 4096 of them fit in 8 KiB of cache.
struct LogitTable {
  std::array<std::int16_t, 4096> entries{};
};

constexpr LogitTable buildLogitTable() {
  LogitTable table;
  int next = 0;
  for (int x = -2047; x <= 2047; ++x) {
    const int v = logistic(x);
    for (int p = next; p <= v; ++p) table.entries[p] = static_cast<std::int16_t>(x);
    next = v + 1;
  }
  table.entries[4095] = 2047;
  return table;
}

// Built by the compiler, so no start-up order can see it unfilled.
inline constexpr LogitTable logitTable = buildLogitTable();

// Logit of probability `p`. Requires: 0 <= p <= 4095 (every caller passes a 12-bit value).
inline int logit(int p) { return logitTable.entries[static_cast<std::uint32_t>(p)]; }

}  // namespace tarn
