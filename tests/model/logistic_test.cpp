/*
 * Pins the logistic curve, interpolated between 33 knots, and the logit table that inverts it. The
 * inverse is defined by a search, which relies on the curve never decreasing.
 */
#include "model/logistic.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

namespace tarn {
namespace {

TEST(Logistic, KnotsFollowTheirFormula) {
  for (int i = 0; i <= 32; ++i) {
    const double d = 128.0 * (i - 16);
    const int formula = static_cast<int>(std::floor(4096 / (1 + std::exp(-d / 256))));
    SCOPED_TRACE(i);
    // The middle knot is one below the formula's 2048, so that 0 maps below one half.
    EXPECT_EQ(kLogisticKnots[i], i == 16 ? 2047 : formula);
  }
}

// The end knots are never returned: by the formula they are 1 and 4094, but the clamps give 0 and
// 4095 at -2048 and 2048.
TEST(Logistic, ValuesAndClamps) {
  const struct {
    int d;
    int p;
  } kCases[] = {{INT_MIN, 0}, {-1000000, 0},   {-2048, 0},     {-2047, 1},  {-128, 1546},
                {-1, 2043},   {0, 2047},       {1, 2051},      {128, 2549}, {2047, 4094},
                {2048, 4095}, {1000000, 4095}, {INT_MAX, 4095}};
  for (const auto& c : kCases) EXPECT_EQ(logistic(c.d), c.p) << "d=" << c.d;
  // Inside the clamps, the knots themselves come back exactly.
  for (int i = 1; i <= 31; ++i) EXPECT_EQ(logistic(128 * (i - 16)), kLogisticKnots[i]);
}

TEST(Logistic, NeverDecreases) {
  for (int d = -2100; d < 2100; ++d) ASSERT_LE(logistic(d), logistic(d + 1)) << d;
}

TEST(LogitTable, HoldsTheSmallestLogitReachingEachProbability) {
  // The search stops by 2047, where the curve gives 4094. Only the upper clamp yields 4095, so
  // that entry is checked apart.
  for (int p = 0; p <= 4094; ++p) {
    int smallest = -2047;
    while (logistic(smallest) < p) ++smallest;
    ASSERT_EQ(logit(p), smallest) << "p=" << p;
  }
  EXPECT_EQ(logit(4095), 2047);
}

TEST(LogitTable, PinnedEntries) {
  EXPECT_EQ(logit(0), -2047);
  EXPECT_EQ(logit(1), -2047);
  EXPECT_EQ(logit(2046), 0);
  EXPECT_EQ(logit(2047), 0);
  EXPECT_EQ(logit(2048), 1);
  EXPECT_EQ(logit(4094), -logit(2));
  EXPECT_EQ(logistic(logit(4095)), 4094);
}

// The curve skips values: logistic(-1) is 2043 and logistic(0) is 2047, so 2045 has logit 0 and
// comes back as 2047, never lower.
TEST(LogitTable, RoundTripsStayOnTheirSide) {
  for (int x = -2047; x <= 2047; ++x) ASSERT_LE(logit(logistic(x)), x) << x;
  for (int p = 0; p <= 4094; ++p) ASSERT_GE(logistic(logit(p)), p) << p;
  for (int p = 0; p < 4095; ++p) ASSERT_LE(logit(p), logit(p + 1)) << p;
}

}  // namespace
}  // namespace tarn
