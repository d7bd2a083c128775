/*
 * Checks how a context value gets its 16-byte bucket: a check byte followed by 15 history states.
 * Helpers recompute a value's home and check byte from its hash, so tests can plant bytes directly
 * and predict what a lookup returns. A lookup may claim and clear a bucket, so planted bytes must
 * be in place before it runs.
 */
#include "model/history_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <utility>

namespace tarn {
namespace {

// A table of one group: four buckets.
constexpr std::int32_t kOneGroup = 64;

// The shift turns a bucket number into a byte offset, and the mask needs a power-of-two size: for
// 64 bytes it is 48, giving homes 0, 16, 32 and 48.
std::uint32_t homeOf(std::uint32_t value, std::int32_t size) {
  return (HistoryTable::hash(value) << 4) & static_cast<std::uint32_t>(size - 16);
}
std::uint8_t checkOf(std::uint32_t value) { return HistoryTable::hash(value) >> 24; }

// The table's bytes, to set and read its states as numbers.
std::uint8_t* bytes(BitState* p) { return reinterpret_cast<std::uint8_t*>(p); }

std::ptrdiff_t bucketOf(const HistoryTable& table, const std::uint8_t* state) {
  return state - 1 - bytes(table.data());
}

TEST(HistoryTable, GroupsAreCacheLineAligned) {
  HistoryTable table(1 << 12);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(table.data()) % 64, 0u);
}

TEST(HistoryTable, ZeroHashesToBucketZeroAndFindsTheEmptyBucket) {
  EXPECT_EQ(HistoryTable::hash(0), 0u);
  HistoryTable table(1 << 12);
  bytes(table.data())[5] = 7;  // a state the lookup must leave alone
  EXPECT_EQ(table.lookup(0), table.data() + 1);
  EXPECT_EQ(bytes(table.data())[5], 7);
}

TEST(HistoryTable, ClaimsHomeInAnEmptyTableThenFindsIt) {
  HistoryTable table(1 << 12);
  // Empty buckets have check 0, so a value with that check would be found at once and nothing
  // claimed.
  std::uint32_t value = 1;
  while (checkOf(value) == 0) ++value;
  std::uint8_t* const first = bytes(table.lookup(value));
  EXPECT_EQ(bucketOf(table, first), homeOf(value, 1 << 12));
  EXPECT_EQ(first[-1], checkOf(value));
  first[3] = 42;
  EXPECT_EQ(bytes(table.lookup(value)), first);
  EXPECT_EQ(first[3], 42);
}

// The lowest state does not always lose its bucket: the first and last rows put it at home ^ 48,
// yet 16 and 32 are claimed. On a tie, home wins over 48 and 16 over 32.
TEST(HistoryTable, ClaimTakesTheLowestPriorityItMayReach) {
  const struct {
    int home, home16, home32, home48;  // byte-1 states, the buckets' priorities
    std::uint32_t claimed;             // as an offset from home: 0, 16, 32 or 48
  } kCases[] = {{5, 3, 3, 1, 16}, {2, 3, 4, 1, 48}, {2, 3, 4, 2, 0}, {5, 4, 3, 0, 32}};
  // Check 0xFF is skipped too, as adding 1 below would wrap to 0, the check of an empty bucket.
  std::uint32_t value = 1;
  while (checkOf(value) == 0 || checkOf(value) == 0xFF) ++value;
  const std::uint32_t home = homeOf(value, kOneGroup);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.claimed);
    HistoryTable table(kOneGroup);
    std::uint8_t* const t = bytes(table.data());
    const int priorities[4] = {c.home, c.home16, c.home32, c.home48};
    for (std::uint32_t k = 0; k < 4; ++k) {
      std::uint8_t* const bucket = t + (home ^ (16 * k));
      bucket[0] = checkOf(value) + 1;  // owned by some other value
      bucket[1] = static_cast<std::uint8_t>(priorities[k]);
      bucket[9] = 99;
    }
    std::uint8_t* const state = bytes(table.lookup(value));
    EXPECT_EQ(static_cast<std::uint32_t>(bucketOf(table, state)), home ^ c.claimed);
    EXPECT_EQ(state[-1], checkOf(value));
    for (int i = 0; i < 15; ++i) EXPECT_EQ(state[i], 0) << i;  // cleared
  }
}

TEST(HistoryTable, ValuesWithOneHomeAndCheckShareABucket) {
  std::map<std::pair<std::uint32_t, std::uint8_t>, std::uint32_t> seen;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  // The map keeps the earliest value for a home and check, so a failed insertion yields two
  // distinct values that the table cannot tell apart.
  for (std::uint32_t v = 1; b == 0; ++v) {
    const auto [it, fresh] = seen.emplace(std::make_pair(homeOf(v, kOneGroup), checkOf(v)), v);
    if (!fresh && checkOf(v) != 0) {
      a = it->second;
      b = v;
    }
  }
  HistoryTable table(kOneGroup);
  std::uint8_t* const first = bytes(table.lookup(a));
  first[0] = 17;
  EXPECT_EQ(bytes(table.lookup(b)), first);
  EXPECT_EQ(first[0], 17);
}

}  // namespace
}  // namespace tarn
