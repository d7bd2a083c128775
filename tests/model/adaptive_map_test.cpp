#include "model/adaptive_map.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarn {
namespace {

int probability12(std::uint32_t entry) { return static_cast<int>(entry >> 20); }
int count(std::uint32_t entry) { return static_cast<int>(entry & 1023); }

TEST(ReciprocalTable, FollowsItsRule) {
  for (int n = 0; n < 1024; ++n) ASSERT_EQ(reciprocalTable.entries[n], 16384 / (2 * n + 3));
  EXPECT_EQ(reciprocalTable.entries[0], 5461);
  EXPECT_EQ(reciprocalTable.entries[1023], 7);
}

// The learning step works the error out of the whole entry, count bits and all; it must round
// exactly as the rule does from the probability alone, for every probability an entry can hold at
// each count (count 0 only at one half: an entry learns from there).
TEST(LearningStep, RoundsAsTheRuleForEveryProbability) {
  const auto rule = [](std::uint32_t e, int bit) {
    const std::uint32_t n = e & 1023;
    const std::int32_t error = ((bit << 22) - static_cast<std::int32_t>(e >> 10)) >> 3;
    return e + ((static_cast<std::uint32_t>(error * reciprocalTable.entries[n]) & ~1023u) |
                (n < 1023 ? 1u : 0u));
  };
  for (int bit = 0; bit < 2; ++bit) {
    ASSERT_EQ(learnedEntry<1023>(0x80000000u, bit), rule(0x80000000u, bit));
    for (const std::uint32_t n : {1u, 6u, 254u, 255u, 511u, 1022u, 1023u}) {
      for (std::uint32_t p = 0; p < (1u << 22); ++p) {
        const std::uint32_t e = (p << 10) | n;
        ASSERT_EQ(learnedEntry<1023>(e, bit), rule(e, bit))
            << "p " << p << " count " << n << " bit " << bit;
      }
    }
  }
}

TEST(AdaptiveMap, FreshEntriesPredictOneHalf) {
  AdaptiveMap map(256);
  for (int context = 0; context < 256; ++context) EXPECT_EQ(map.predict(context), 1);
}

TEST(AdaptiveMap, FirstStepMovesTwoThirdsOfTheWay) {
  AdaptiveMap up(1);
  up.predict(0);
  up.update(1);
  EXPECT_EQ(count(up.entry(0)), 1);
  EXPECT_EQ(up.predict(0), 416);

  AdaptiveMap down(1);
  down.predict(0);
  down.update(0);
  EXPECT_EQ(count(down.entry(0)), 1);
  EXPECT_EQ(probability12(down.entry(0)), 682);
  EXPECT_EQ(down.predict(0), -416);
}

TEST(AdaptiveMap, LearningRateFallsWithTheCount) {
  AdaptiveMap map(1);
  std::vector<int> seen;
  for (int i = 0; i < 12; ++i) {
    map.update(0);
    seen.push_back(probability12(map.entry(0)));
  }
  EXPECT_EQ(seen, (std::vector<int>{682, 409, 292, 227, 186, 157, 136, 120, 107, 97, 89, 81}));
}

TEST(AdaptiveMap, CountStopsAt1023AndRoundingIsOneSided) {
  AdaptiveMap zeros(1);
  for (int i = 0; i < 5000; ++i) zeros.update(0);
  EXPECT_EQ(zeros.entry(0), 1023u);  // probability exactly 0

  AdaptiveMap ones(1);
  for (int i = 0; i < 5000; ++i) ones.update(1);
  EXPECT_EQ(count(ones.entry(0)), 1023);
  EXPECT_EQ(probability12(ones.entry(0)), 4094);  // a step below 1024 moves nothing
}

TEST(AdaptiveMap, FirstUpdateTeachesEntryZero) {
  AdaptiveMap map(4);
  map.update(1);  // before any prediction: entry 0 learns, whatever context comes later
  EXPECT_EQ(count(map.entry(0)), 1);
  EXPECT_EQ(map.predict(3), 1);
  map.update(1);
  EXPECT_EQ(count(map.entry(3)), 1);
  EXPECT_EQ(count(map.entry(0)), 1);
}

TEST(RefineMap, FreshMapInterpolatesTheStartingKnots) {
  RefineMap map(4);
  const struct {
    int probability;
    int result;
    int knot;
  } kCases[] = {{2048, 2048, 12}, {0, 2, 0}, {4095, 4092, 23}, {100, 118, 6}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.probability);
    EXPECT_EQ(map.refine(c.probability, 2), c.result);
    EXPECT_EQ(map.selectedIndex(), 2 * RefineMap::kKnots + c.knot);
  }
  int previous = 0;
  for (int p = 0; p < 4096; ++p) {
    const int r = map.refine(p, 3);
    ASSERT_GE(r, previous) << p;
    previous = r;
  }
}

// The mixer hands the first refinement its logit, which picks the same knots as its probability.
TEST(RefineMap, RefiningALogitIsRefiningItsProbability) {
  RefineMap byLogit(2);
  RefineMap byProbability(2);
  for (int i = 0; i < 300; ++i) {  // knots apart from the starting ones
    byLogit.refine(i * 13 % 4096, 1);
    byLogit.update(i % 3 == 0);
    byProbability.refine(i * 13 % 4096, 1);
    byProbability.update(i % 3 == 0);
  }
  for (int d = SquashTable::kLowest; d <= SquashTable::kHighest; ++d) {
    ASSERT_EQ(byLogit.refineLogit(d, 1), byProbability.refine(squash(d), 1)) << d;
    ASSERT_EQ(byLogit.selectedIndex(), byProbability.selectedIndex()) << d;
  }
}

TEST(RefineMap, FirstUpdatesOfKnotZero) {
  RefineMap up(1);
  EXPECT_EQ(probability12(up.entry(0)), 2);
  EXPECT_EQ(count(up.entry(0)), 6);
  up.update(1);
  EXPECT_EQ(probability12(up.entry(0)), 547);
  EXPECT_EQ(count(up.entry(0)), 7);

  RefineMap down(1);
  down.update(0);
  EXPECT_EQ(probability12(down.entry(0)), 1);
  EXPECT_EQ(count(down.entry(0)), 7);
}

TEST(RefineMap, CountStopsAt255) {
  RefineMap map(1);
  map.refine(2048, 0);
  for (int i = 0; i < 400; ++i) map.update(i & 1);
  EXPECT_EQ(count(map.entry(12)), 255);
}

TEST(RefineMap, StartingKnots) {
  RefineMap map(2);
  EXPECT_EQ(probability12(map.entry(1)), 3);
  EXPECT_EQ(probability12(map.entry(2)), 7);
  EXPECT_EQ(probability12(map.entry(23)), 4093);
  // Every context starts alike, however many there are: the knots are copied in runs that double,
  // the last one partial unless the count is a power of two.
  for (const int contexts : {1, 2, 3, 5, 1 << 14}) {
    SCOPED_TRACE(contexts);
    const RefineMap many(contexts);
    for (int i = 0; i < contexts * RefineMap::kKnots; ++i) {
      ASSERT_EQ(many.entry(i), map.entry(i % RefineMap::kKnots)) << i;
    }
  }
}

}  // namespace
}  // namespace tarn
